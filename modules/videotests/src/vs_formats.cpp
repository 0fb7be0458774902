// The format and frame descriptor tests. Each looks at the block behind
// every input header (its wTotalLength, counted from the header) for the
// format descriptors of its kind: a format test checks the format's fields
// and numbers its frames 1, 2, 3 against bNumFrameDescriptors; a frame test
// checks each frame of the format, its length against its interval count
// and its intervals (strictly increasing, the default among them, or a
// continuous range with a step that fits). A field the descriptor is too
// short for fails its bLength check and is not read.
#include "videotests/vs_formats.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "videotests/interval_rules.h"
#include "videotests/vs_walk.h"

namespace uvc {

namespace {
namespace formats {

constexpr uint32_t kTagInputMisplaced = 630;

constexpr uint8_t kInputHeader = 0x01;
constexpr uint8_t kOutputHeader = 0x02;
constexpr uint8_t kStillFrame = 0x03;
constexpr uint8_t kColourMatching = 0x0D;

// ---- the walk: what differs between the tests

struct WalkRow {
  const char* separator;
  TEST_STATUS noStreamingStatus;
  const char* misplacedBlock;
  const char* noInputHeader;
  const char* headerMisplaced;
};

constexpr const char* kSeparator = "----------------------------------------\n";
constexpr WalkRow kPlainWalk{
    kSeparator, TEST_STATUS_ERROR, "The Class Specific VS Interface Descriptor is misplaced\n",
    "There is no Input Header (If there is no Input header, then there will be an Output Header) or it is misplaced\n",
    "Input Header misplaced\n"};
constexpr WalkRow kUncompressedFrameWalk{
    kSeparator, TEST_STATUS_FAIL, "The Class Specific VS Interface Descriptor is misplaced.",
    "There is no Input Header (If there is no Input header, then there will be an Output Header) or it is misplaced.",
    "Input Header misplaced."};
constexpr WalkRow kH264Walk{
    "----------------------------------------", TEST_STATUS_ABORT,
    "The Class Specific VS Interface Descriptor is misplaced.",
    "There is no Input Header (If there is no Input header, then there will be an Output Header) or it is misplaced.",
    "Input Header misplaced."};
constexpr WalkRow kVendorFrameWalk{
    kSeparator, TEST_STATUS_ERROR, "The Class Specific Video Streaming Interface Descriptor is misplaced\n",
    "There is no Input Header (If there is no Input header, then there will be an Output Header) or it is misplaced\n",
    "Input Header misplaced\n"};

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

// Checks one format descriptor of the test's kind; the descriptor the walk
// goes on from (dispatched afresh).
using Body = Position (*)(Scope& s, Position format);

// ---- shared pieces of the bodies

// One rule's outcome: the passed line (with its value, or none) or the
// failed line and its row.
void Outcome(StreamingJudge& j, bool passed, uint32_t tag, const char* failed, const char* good, unsigned value) {
  if (passed) {
    if (good != nullptr) j.log.Info(good, value);
    return;
  }
  j.log.Error("%s", failed);
  j.Fail(tag);
}

// A byte field, checked only when the descriptor holds it.
template <typename Rule>
void ByteRule(StreamingJudge& j, Position d, size_t offset, Rule rule, uint32_t tag, const char* failed,
              const char* good) {
  if (!j.block.HasField(d, offset)) return;
  const uint8_t value = j.block.Field(d, offset);
  Outcome(j, rule(value), tag, failed, good, value);
}

void LengthRule(StreamingJudge& j, Position d, uint8_t expected, uint32_t tag, const char* failed, const char* good) {
  const uint8_t length = j.block.At(d, 0);
  Outcome(j, length == expected, tag, failed, good, length);
}

// bDefaultFrameIndex at `offset` not above bNumFrameDescriptors (0 passes).
void DefaultIndexRule(StreamingJudge& j, Position d, size_t offset, uint32_t tag, const char* failed,
                      const char* good) {
  if (!j.block.HasField(d, offset) || !j.block.HasField(d, 4)) return;
  const uint8_t index = j.block.Field(d, offset);
  Outcome(j, index <= j.block.Field(d, 4), tag, failed, good, index);
}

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

bool EndsList(const BlockView& block, Position d, Position format, bool atAnyFormat) {
  return atAnyFormat ? IsFormatDescriptor(block, d) : IsOtherFormatDescriptor(block, d, block.Field(format, 2));
}

// The frames of a format, numbered from 1 in order and counted against
// bNumFrameDescriptors; still image frames and colour matching descriptors
// may stand between them.
Position WalkFrameList(Scope& s, Position format, const FrameListRule& rule) {
  const BlockView& b = s.Block();
  uint8_t counter = 0;
  Position d = s.Next(format);
  for (; d != nullptr && !EndsList(b, d, format, rule.endsAtAnyFormat); d = s.Next(d)) {
    const uint8_t subtype = b.Field(d, 2);
    if (subtype == kStillFrame || subtype == kColourMatching) continue;
    if (subtype != rule.frameSubtype) {
      s.j.log.Error(rule.invalid, b.At(d, 1), subtype);
      s.j.Fail(rule.invalidTag);
      continue;
    }
    ++counter;
    const uint8_t index = b.Field(d, 3);
    if (index == counter) {
      s.j.log.Info(rule.indexLine, index);
    } else {
      s.j.log.Error("%s", rule.duplicate);
      s.j.Fail(rule.duplicateTag);
    }
  }
  if (b.HasField(format, 4) && counter != b.Field(format, 4)) {
    s.j.log.Error("%s", rule.count);
    s.j.Fail(rule.countTag);
  }
  return d;
}

struct FrameTestRule {
  uint8_t frameSubtype;
  bool endsAtAnyFormat;
  const char* invalid;
  uint32_t invalidTag;
  void (*check)(Scope& s, Position frame);
};

// The frames of a format, each checked by the test's rules.
Position WalkFrames(Scope& s, Position format, const FrameTestRule& rule) {
  const BlockView& b = s.Block();
  Position d = s.Next(format);
  for (; d != nullptr && !EndsList(b, d, format, rule.endsAtAnyFormat); d = s.Next(d)) {
    const uint8_t subtype = b.Field(d, 2);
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
bool FrameLengthHolds(const BlockView& b, Position frame, size_t countAt, size_t first) {
  if (!b.HasField(frame, countAt)) return false;
  const size_t n = b.Field(frame, countAt);
  return b.At(frame, 0) == (n > 0 ? first + 4 * n : first + 12);
}

// The interval fields of a frame, when it holds all of them.
std::optional<FrameIntervals> IntervalsOf(const BlockView& b, Position frame, size_t defaultAt, size_t countAt,
                                          size_t first) {
  if (!b.HasField(frame, countAt)) return std::nullopt;
  FrameIntervals f;
  f.defaultInterval = b.Dword(frame, defaultAt);
  const size_t n = b.Field(frame, countAt);
  const size_t fields = n > 0 ? n : 3;
  if (!b.HasField(frame, first + 4 * fields - 1)) return std::nullopt;
  for (size_t i = 0; i < fields; ++i) f.values.push_back(b.Dword(frame, first + 4 * i));
  f.continuous = n == 0;
  return f;
}

// ---- uncompressed

constexpr uint8_t kYuvData4[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct YuvVariant {
  uint32_t data1;
  const char* line;
  bool uvc15Only;
};

constexpr YuvVariant kYuvVariants[] = {
    {0x32595559, "Uncompressed Video Format Compression Format is YUY2 (%s).", false},
    {0x3231564E, "Uncompressed Video Format Compression Format is NV12 (%s).", false},
    {0x00000032, "Uncompressed Video Format Compression Format is L8 (%s).", false},
    {0x00000050, "Uncompressed Video Format Compression Format is D16 (%s).", false},
    {0x00000051, "Uncompressed Video Format Compression Format is L16_IR (%s).", false},
    {0x30323449, "Uncompressed Video Format Compression Format is I420 (%s).", true},
    {0x3032344D, "Uncompressed Video Format Compression Format is M420 (%s).", true},
};

std::string GuidText(const BlockView& b, Position d) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b.Dword(d, 5), b.Word(d, 9),
                b.Word(d, 11), b.At(d, 13), b.At(d, 14), b.At(d, 15), b.At(d, 16), b.At(d, 17), b.At(d, 18),
                b.At(d, 19), b.At(d, 20));
  return text;
}

bool HasYuvBase(const BlockView& b, Position d) {
  for (size_t i = 0; i < 8; ++i)
    if (b.At(d, 13 + i) != kYuvData4[i]) return false;
  return b.Word(d, 11) == 0x0010 && (b.Word(d, 9) & ~0x0002u) == 0;
}

void NotRecognised(Scope& s, const std::string& guid) {
  s.j.log.Error("Uncompressed Video Format Descriptor guidFormat is not a recognized YUV variant (%s).", guid.c_str());
  s.j.log.Error("KX does not recognize this GUID as a variant of YUV.  If you believe that you have received this "
                "message in error, Please contact %s.",
                SupportAddress().c_str());
}

void CheckYuvGuid(Scope& s, Position d) {
  const BlockView& b = s.Block();
  if (!b.HasField(d, 20)) return;
  constexpr uint32_t kTagGuid = 682;
  const std::string guid = GuidText(b, d);
  if (!HasYuvBase(b, d)) {
    s.j.log.Error("Uncompressed Video Format Descriptor guidFormat is not a recognized YUV variant (%s).",
                  guid.c_str());
    s.j.Fail(kTagGuid);
    s.j.log.Error("KX does not recognize this GUID as a variant of YUV.  If you believe that you have received this "
                  "message in error, Please contact %s.",
                  SupportAddress().c_str());
    return;
  }
  for (const YuvVariant& v : kYuvVariants) {
    if (v.data1 != b.Dword(d, 5)) continue;
    if (!v.uvc15Only || s.version == kUvc15) {
      s.j.log.Info(v.line, guid.c_str());
    } else {
      s.j.log.Error(v.line, guid.c_str());
      s.j.Fail(kTagGuid);
    }
    return;
  }
  NotRecognised(s, guid);
  s.j.Fail(kTagGuid);
}

constexpr FrameListRule kUncompressedList{
    0x05,
    true,
    "Uncompressed Video Frame bFrameIndex : %d.",
    "Uncompressed Video Format Descriptor found duplicate Frame Indexes.",
    689,
    "Uncompressed Video Format found an invalid Video Frame Descriptor : type=0x%02X, subtype=0x%02X\n",
    688,
    "Uncompressed Video Format Descriptor bNumFrameDescriptors does not match the number of Frame Descriptors found.",
    690};

Position UncompressedFormat(Scope& s, Position d) {
  StreamingJudge& j = s.j;
  s.found = true;
  LengthRule(j, d, 27, 681, "Uncompressed Video Format Descriptor bLength is not 27.",
             "Uncompressed Video Format bLength : %d.");
  CheckYuvGuid(s, d);
  ByteRule(j, d, 4, [](uint8_t v) { return v != 0; }, 683, "Uncompressed Video Format Descriptor bNumFrameDescriptors is 0.",
           "Uncompressed Video Format bNumFrameDescriptors : %d.");
  DefaultIndexRule(j, d, 22, 684,
                   "Uncompressed Video Format Descriptor bDefaultFrameIndex is larger than bNumFrameDescriptors.",
                   "Uncompressed Video Format bDefaultFrameIndex : %d.");
  ByteRule(j, d, 25, [](uint8_t v) { return (v & 0x08) == 0; }, 685,
           "Uncompressed Video Format Descriptor bmInterlaceFlags, the reserved bit D3 is set.",
           "Uncompressed Video Format bmInterlaceFlags : 0x%02X.");
  ByteRule(j, d, 25, [](uint8_t v) { return (v & 0xC0) != 0xC0; }, 686,
           "Uncompressed Video Format Descriptor bmInterlaceFlags, the dipslay Mode D7..6 is 11.",
           "Uncompressed Video Format bmInterlaceFlags : 0x%02X.");
  ByteRule(j, d, 26, [](uint8_t v) { return v <= 1; }, 687,
           "Uncompressed Video Format Descriptor bCopyProtect is greater than 1.",
           "Uncompressed Video Format bCopyProtect : 0x%02X.");
  return WalkFrameList(s, d, kUncompressedList);
}

// ---- MJPEG

constexpr FrameListRule kMjpegList{
    0x07,
    false,
    "MJPEG Video Frame bFrameIndex : %d.",
    "MJPEG Video Format Descriptor found duplicate Frame Indexes.",
    707,
    "MJPEG Video Format found an invalid Video Frame Descriptor\n",
    706,
    "MJPEG Video Format Descriptor bNumFrameDescriptors does not match the number of frame Descriptors found.",
    708};

Position MjpegFormat(Scope& s, Position d) {
  StreamingJudge& j = s.j;
  s.found = true;
  LengthRule(j, d, 11, 699, "MJPEG Video Format Descriptor bLength is not 11.", "MJPEG Video Format bLength : %d.");
  ByteRule(j, d, 4, [](uint8_t v) { return v != 0; }, 700, "MJPEG Video Format Descriptor bNumFrameDescriptors is 0.",
           "MJPEG Video Format bNumFrameDescriptors : %d.");
  DefaultIndexRule(j, d, 6, 703, "MJPEG Video Format Descriptor bDefaultFrameIndex is larger than bNumFrameDescriptors.",
                   "MJPEG Video Format bDefaultFrameIndex : %d.");
  ByteRule(j, d, 5, [](uint8_t v) { return v <= 1; }, 701,
           " MJPEG Video Format Descriptor bmFlags, some of the reserved bits D7..1 are set.",
           "MJPEG Video Format bmFlags : 0x%02X.");
  if (j.block.HasField(d, 9)) j.log.Info("MJPEG Video Format bmInterlaceFlags : 0x%02X.", j.block.Field(d, 9));
  ByteRule(j, d, 9, [](uint8_t v) { return v <= 0xBF; }, 704,
           "MJPEG Video Format Descriptor bmInterlaceFlags, the dipslay Mode D7..6 is 11.",
           "MJPEG Video Format bmInterlaceFlags : 0x%02X.");
  ByteRule(j, d, 10, [](uint8_t v) { return v <= 1; }, 705, "MJPEG Video Format Descriptor bCopyProtect is greater than 1.",
           "MJPEG Video Format bCopyProtect : 0x%02X.");
  return WalkFrameList(s, d, kMjpegList);
}

// ---- uncompressed and MJPEG frames (one layout)

constexpr size_t kDefaultAt = 21;
constexpr size_t kCountAt = 25;
constexpr size_t kFirstAt = 26;

void UncompressedIntervals(Scope& s, Position frame) {
  const std::optional<FrameIntervals> f = IntervalsOf(s.Block(), frame, kDefaultAt, kCountAt, kFirstAt);
  if (f) CheckUncompressedIntervals(s.j, *f);
}

void UncompressedFrame(Scope& s, Position d) {
  StreamingJudge& j = s.j;
  const BlockView& b = j.block;
  Outcome(j, FrameLengthHolds(b, d, kCountAt, kFirstAt), 692, "Uncompressed Video Frame Descriptor bLength is invalid.",
          "Uncompressed Video Frame bLength : %d.", b.At(d, 0));
  if (b.HasField(d, 4)) {
    const uint8_t caps = b.Field(d, 4);
    const bool stillBit = (caps & 0x01) != 0;
    j.log.Line(stillBit == s.Still() && caps <= 3 ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
               "Uncompressed Video Frame bmCapabilities : 0x%02X.", caps);
    if (s.Still() && !stillBit) {
      j.log.Error("Uncompressed Video Frame Descriptor bmCapabilities D0 is not set.");
      j.Fail(693);
    } else if (!s.Still() && stillBit) {
      j.log.Error("Uncompressed Video Frame Descriptor bmCapabilities D0 is set.");
      j.Fail(693);
    }
    if ((caps & 0xFC) != 0) {
      j.log.Error("Invalid bmCapabilities settings: 0x%02X.  Bits D7..2 are reserved.", caps);
      j.Fail(694);
    }
  }
  UncompressedIntervals(s, d);
}

constexpr IntervalTexts kMjpegIntervals{
    "MJPEG Video Frame Descriptor dwMinFrameInterval is greater than dwMaxFrameInterval.",
    713,
    "MJPEG Video Frame dwMinFrameInterval : 0x%08X and dwMaxFrameInterval : 0x%08X.",
    "MJPEG Video Frame Descriptor dwFrameIntervalStep > (dwMaxFrameInterval - dwMinFrameInterval).",
    714,
    "MJPEG Video Frame dwFrameIntervalStep: 0x%08X.",
    "MJPEG Video Frame dwFrameInterval(1) : 0x%08X.",
    "MJPEG Video Frame dwFrameInterval(%d) : 0x%08X.",
    "MJPEG Video Frame Descriptor dwFrameInterval(1)..dwFrameInterval(n) are not in increasing order.",
    715,
    "MJPEG Video Frame dwDefaultFrameInterval : 0x%08X.",
    "MJPEG Video Frame Descriptor dwDefaultFrameInterval is not consequent with supported intervals.",
    712,
    IntervalStyle::kPlain};

// bmCapabilities D0 (still image) is set only where still capture method 1
// serves the interface's IN endpoint; D1 is the fixed frame rate; D7..2
// are reserved.
void MjpegFrame(Scope& s, Position d) {
  StreamingJudge& j = s.j;
  const BlockView& b = j.block;
  Outcome(j, FrameLengthHolds(b, d, kCountAt, kFirstAt), 709, "MJPEG Video Frame Descriptor bLength is invalid.",
          "MJPEG Video Frame bLength : %d.", b.At(d, 0));
  if (b.HasField(d, 4)) {
    const uint8_t caps = b.Field(d, 4);
    if (s.Still() && caps == 0) {
      j.log.Error("MJPEG Video Frame Descriptor bmCapabilities is 0 while the VS interface has an IN Endpoint and uses "
                  "Still Image Capture Method 1.");
      j.Fail(710);
    } else if (!s.Still() && (caps & 0x01) != 0) {
      j.log.Error("MJPEG Video Frame Descriptor bmCapabilities is not 0 while the VS interface has no IN Endpoint or "
                  "does not use Still Image Capture Method 1.");
      j.Fail(710);
    } else if (caps == 2) {
      j.log.Info("MJPEG Video Frame the Devcie uses Fixed Frame rate, bmCapabilities : 0x%02X.", caps);
    } else {
      j.log.Info("MJPEG Video Frame bmCapabilities : 0x%02X.", caps);
    }
    Outcome(j, (caps & 0xFC) == 0, 711, "MJPEG Video Frame Descriptor bmCapabilities is greater than 2.",
            "MJPEG Video Frame bmCapabilities : 0x%02X.", caps);
  }
  const std::optional<FrameIntervals> f = IntervalsOf(b, d, kDefaultAt, kCountAt, kFirstAt);
  if (f) CheckCommonIntervals(j, *f, kMjpegIntervals);
}

constexpr FrameTestRule kUncompressedFrames{0x05, true, "Uncompressed Video Format found an invalid Video Frame Descriptor.",
                                            688, UncompressedFrame};
constexpr FrameTestRule kMjpegFrames{0x07, false, "MJPEG Video Format found an invalid Video Frame Descriptor\n", 706,
                                     MjpegFrame};

Position UncompressedFrames(Scope& s, Position format) { return WalkFrames(s, format, kUncompressedFrames); }
Position MjpegFrames(Scope& s, Position format) { return WalkFrames(s, format, kMjpegFrames); }

// ---- the table of the tests

struct TestRow {
  FormatTest test;
  uint8_t formatSubtype;
  const WalkRow* walk;
  const char* absence;
  Body body;
};

constexpr TestRow kTests[] = {
    {FormatTest::kUncompressedFormat, 0x04, &kPlainWalk, "There is no Uncompressed Video Format.", UncompressedFormat},
    {FormatTest::kMjpegFormat, 0x06, &kPlainWalk, "There is no MJPEG Video Format.", MjpegFormat},
    {FormatTest::kUncompressedFrame, 0x04, &kUncompressedFrameWalk, "There is no Uncompressed Video Frame.",
     UncompressedFrames},
    {FormatTest::kMjpegFrame, 0x06, &kPlainWalk, "There is no MJPEG Video Frame.", MjpegFrames},
};

const TestRow* RowOf(FormatTest test) {
  for (const TestRow& row : kTests)
    if (row.test == test) return &row;
  return nullptr;
}

// ---- one interface under test

void WalkHeaderBlock(StreamingJudge& j, const TestRow& row, Position header, bool& found, uint8_t version) {
  uint16_t budget = j.block.Word(header, 4);
  Scope s{j, header, budget, found, version};
  Position d = s.Next(header);
  while (d != nullptr) {
    const uint8_t type = j.Type(d);
    if (type == kInterfaceType || type == kEndpointType) break;
    d = j.IsClassSubtype(d, row.formatSubtype) ? row.body(s, d) : s.Next(d);
  }
}

void CheckInterface(StreamingJudge& j, const TestRow& row, Position interface, uint16_t remaining, bool& found,
                    uint8_t version) {
  const WalkRow& walk = *row.walk;
  const Position d = NextDescriptor(j.block, interface, remaining);
  if (d == nullptr) return;
  if (j.Type(d) != kClassInterfaceType) {
    j.log.Error("%s", walk.misplacedBlock);
    return;
  }
  const uint8_t subtype = j.Subtype(d);
  if (subtype == kOutputHeader) {
    j.log.Info("%s", walk.noInputHeader);
    return;
  }
  if (subtype != kInputHeader) {
    j.log.Error("%s", walk.headerMisplaced);
    j.Fail(kTagInputMisplaced);
    return;
  }
  WalkHeaderBlock(j, row, d, found, version);
  if (!found) j.log.Info("%s", row.absence);
}

}  // namespace formats
}  // namespace

void CheckFormatDescriptors(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength,
                            FormatTest test, uint8_t version) {
  using namespace formats;
  const TestRow* row = RowOf(test);
  if (row == nullptr) throw std::invalid_argument("no such format test");
  StreamingJudge judge{log, status, block};
  StreamingWalkRules rules;
  rules.separator = row->walk->separator;
  rules.noStreamingStatus = row->walk->noStreamingStatus;
  bool found = false;
  WalkStreamingInterfaces(log, status, block, totalLength, rules, [&](Position interface, uint16_t remaining) {
    CheckInterface(judge, *row, interface, remaining, found, version);
    return true;
  });
}

uint16_t GreatestCommonDivisor(uint16_t a, uint16_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  while (a != b) {
    if (a > b) {
      a = static_cast<uint16_t>(a - b);
    } else {
      b = static_cast<uint16_t>(b - a);
    }
  }
  return a;
}

}  // namespace uvc
