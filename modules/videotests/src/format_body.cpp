// The rule helpers, frame lists and frame walks the format and frame test
// bodies share.
#include "format_body.h"

namespace uvc::format_body {

// One rule's outcome: the passed line (with its value, or none) or the
// failed line and its row.
void Outcome(StreamingJudge &j, bool passed, uint32_t tag, const char *failed, const char *good, unsigned value) {
  if (passed) {
    if (good != nullptr) j.log.Info(good, value);
    return;
  }
  j.log.Error("%s", failed);
  j.Fail(tag);
}

void LengthRule(StreamingJudge &j, Position d, uint8_t expected, uint32_t tag, const char *failed, const char *good) {
  const uint8_t length = j.block.At(d, 0);
  Outcome(j, length == expected, tag, failed, good, length);
}

// bDefaultFrameIndex at `offset` not above bNumFrameDescriptors (0 passes).
void DefaultIndexRule(StreamingJudge &j, Position d, size_t offset, uint32_t tag, const char *failed,
                      const char *good) {
  if (!j.block.Holds(d, offset) || !j.block.Holds(d, 4)) return;
  const uint8_t index = j.block.At(d, offset);
  Outcome(j, index <= j.block.At(d, 4), tag, failed, good, index);
}

namespace {

bool EndsList(const BlockView &block, Position d, Position format, bool atAnyFormat) {
  return atAnyFormat ? IsFormatDescriptor(block, d) : IsOtherFormatDescriptor(block, d, block.At(format, 2));
}

}  // namespace

// The frames of a format, numbered from 1 in order and counted against
// bNumFrameDescriptors; still image frames and colour matching descriptors
// may stand between them.
Position WalkFrameList(Scope &s, Position format, const FrameListRule &rule) {
  const BlockView &b = s.Block();
  uint8_t counter = 0;
  Position d = s.Next(format);
  for (; d != nullptr && !EndsList(b, d, format, rule.endsAtAnyFormat); d = s.Next(d)) {
    const uint8_t subtype = b.At(d, 2);
    if (subtype == kStillFrame || subtype == kColourMatching) continue;
    if (subtype != rule.frameSubtype) {
      s.j.log.Error(rule.invalid, b.At(d, 1), subtype);
      s.j.Fail(rule.invalidTag);
      continue;
    }
    ++counter;
    const uint8_t index = b.At(d, 3);
    if (index == counter) {
      s.j.log.Info(rule.indexLine, index);
    } else {
      s.j.log.Error("%s", rule.duplicate);
      s.j.Fail(rule.duplicateTag);
    }
  }
  if (b.Holds(format, 4) && counter != b.At(format, 4)) {
    s.j.log.Error("%s", rule.count);
    s.j.Fail(rule.countTag);
  }
  return d;
}

// The frames of a format, each checked by the test's rules.
Position WalkFrames(Scope &s, Position format, const FrameTestRule &rule) {
  const BlockView &b = s.Block();
  Position d = s.Next(format);
  for (; d != nullptr && !EndsList(b, d, format, rule.endsAtAnyFormat); d = s.Next(d)) {
    const uint8_t subtype = b.At(d, 2);
    if (subtype == kStillFrame || subtype == kColourMatching) continue;
    if (subtype != rule.frameSubtype) {
      s.j.log.Error("%s", rule.invalid);
      s.j.Fail(rule.invalidTag);
      continue;
    }
    s.found = true;
    rule.check(s, d);
  }
  return d;
}

// bLength of a frame: 26 + 4 n for n discrete intervals, 38 for a
// continuous range (the interval count at `countAt`).
bool FrameLengthHolds(const BlockView &b, Position frame, size_t countAt, size_t first) {
  if (!b.Holds(frame, countAt)) return false;
  const size_t n = b.At(frame, countAt);
  return b.At(frame, 0) == (n > 0 ? first + 4 * n : first + 12);
}

// The interval fields of a frame, when it holds all of them.
std::optional<FrameIntervals> IntervalsOf(const BlockView &b, Position frame, size_t defaultAt, size_t countAt,
                                          size_t first) {
  if (!b.Holds(frame, countAt)) return std::nullopt;
  FrameIntervals f;
  f.defaultInterval = b.Dword(frame, defaultAt);
  const size_t n = b.At(frame, countAt);
  const size_t fields = n > 0 ? n : 3;
  if (!b.Holds(frame, first + 4 * fields - 1)) return std::nullopt;
  for (size_t i = 0; i < fields; ++i) f.values.push_back(b.Dword(frame, first + 4 * i));
  f.continuous = n == 0;
  return f;
}

}  // namespace uvc::format_body
