// What the format and frame test bodies share: the view of the interface
// under test, the rule helpers, the frame lists of the format tests and the
// frame walks of the frame tests, the frame length rule and the interval
// fields. Each body checks one format descriptor of its kind and gives
// back the descriptor the format walk goes on from. The format and frame
// fields are read at their fixed offsets whatever bLength says (within the
// configuration; a field past its end is not judged).
#pragma once

#include <cstdint>
#include <optional>

#include "videotests/interval_rules.h"
#include "videotests/vs_walk.h"

namespace uvc::format_body {

inline constexpr uint8_t kStillFrame = 0x03;
inline constexpr uint8_t kColourMatching = 0x0D;

// What a body sees of the interface under test.
struct Scope {
  StreamingJudge& j;
  Position header;
  uint16_t& budget;  // of the header's block, counting from the walk's position
  bool& found;
  uint8_t version;

  Position Next(Position d) { return NextDescriptor(j.block, d, budget); }
  const BlockView& Block() const { return j.block; }
  // A frame may announce still images: the interface has an IN endpoint and
  // uses still capture method 1.
  bool Still() const { return j.block.Field(header, 6) != 0 && j.block.Field(header, 9) == 1; }
};

using Body = Position (*)(Scope& s, Position format);

// One rule's outcome: the passed line (with its value, or none) or the
// failed line and its row.
void Outcome(StreamingJudge& j, bool passed, uint32_t tag, const char* failed, const char* good, unsigned value);

// A byte field, checked only when the descriptor holds it.
template <typename Rule>
void ByteRule(StreamingJudge& j, Position d, size_t offset, Rule rule, uint32_t tag, const char* failed,
              const char* good) {
  if (!j.block.HasField(d, offset)) return;
  const uint8_t value = j.block.Field(d, offset);
  Outcome(j, rule(value), tag, failed, good, value);
}

void LengthRule(StreamingJudge& j, Position d, uint8_t expected, uint32_t tag, const char* failed, const char* good);
// bDefaultFrameIndex at `offset` not above bNumFrameDescriptors (0 passes).
void DefaultIndexRule(StreamingJudge& j, Position d, size_t offset, uint32_t tag, const char* failed, const char* good);

struct FrameListRule {
  uint8_t frameSubtype;
  bool endsAtAnyFormat;  // else only at a format of another subtype
  const char* indexLine;
  const char* duplicate;
  uint32_t duplicateTag;
  const char* invalid;  // may show the descriptor's type and subtype
  uint32_t invalidTag;
  const char* count;
  uint32_t countTag;
};

// The frames of a format, numbered from 1 in order and counted against
// bNumFrameDescriptors; still image frames and colour matching descriptors
// may stand between them.
Position WalkFrameList(Scope& s, Position format, const FrameListRule& rule);

struct FrameTestRule {
  uint8_t frameSubtype;
  bool endsAtAnyFormat;
  const char* invalid;
  uint32_t invalidTag;
  void (*check)(Scope& s, Position frame);
};

// The frames of a format, each checked by the test's rules.
Position WalkFrames(Scope& s, Position format, const FrameTestRule& rule);

// bLength of a frame: `first` + 4 n for n discrete intervals (the count at
// `countAt`), `first` + 12 for a continuous range.
bool FrameLengthHolds(const BlockView& b, Position frame, size_t countAt, size_t first);
// The interval fields of a frame, when it holds all of them.
std::optional<FrameIntervals> IntervalsOf(const BlockView& b, Position frame, size_t defaultAt, size_t countAt,
                                          size_t first);

// ---- the bodies of each kind

Position UncompressedFormat(Scope& s, Position format);
Position MjpegFormat(Scope& s, Position format);
Position UncompressedFrames(Scope& s, Position format);
Position MjpegFrames(Scope& s, Position format);
Position FrameBasedFormat(Scope& s, Position format);
Position FrameBasedFrames(Scope& s, Position format);
Position H264Format(Scope& s, Position format);
Position H264Frames(Scope& s, Position format);
Position VendorFormat(Scope& s, Position format);
Position VendorFrames(Scope& s, Position format);
Position StreamBasedFormat(Scope& s, Position format);
Position DvFormat(Scope& s, Position format);
Position Mpeg1SystemStreamFormat(Scope& s, Position format);
Position Mpeg2ProgramStreamFormat(Scope& s, Position format);
Position Mpeg2TransportStreamFormat(Scope& s, Position format);

}  // namespace uvc::format_body
