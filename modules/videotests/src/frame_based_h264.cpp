// The frame-based and H.264 bodies. A frame-based format is 28 bytes (its
// bVariableSize closes it) and its frames share the interval rules of the
// MJPEG frames; an H.264 format keeps its reserved bits clear and names a
// macroblock rate for one resolution only, and an H.264 frame has even
// dimensions, a reduced sample aspect ratio, a bit rate range and discrete
// intervals, strictly increasing, the default among them.
#include "format_body.h"
#include "videotests/vs_formats.h"

namespace uvc::format_body {

namespace {
namespace frame_based_h264 {

// ---- frame-based

constexpr uint8_t kFrameBasedLength = 28;

// The initialisers are positional: apart from the index line, a message is followed by its own
// tag. Tag 755, for an invalid frame descriptor, is shared with kFrameBasedFrames, so the format
// test and the frame test report that case under the same number.
constexpr FrameListRule kFrameBasedList{0x11,
                                        true,
                                        "Frame Based Video Frame bFrameIndex : %d.",
                                        "Frame Based Video Format Descriptor found duplicate Frame Indexes.",
                                        756,
                                        "Frame Based Video Format found an invalid Video Frame Descriptor\n",
                                        755,
                                        "Frame Based Video Format Descriptor bNumFrameDescriptors does not match "
                                        "the number of Frame Descriptors found.",
                                        757};

// Marks the format as found before any rule runs, so a descriptor that breaks the rules still
// counts as present. The rules are independent and none returns early, which lets one descriptor
// collect several failures. The frame list walk comes last, because its result is the position
// from which the format walk goes on.
Position FrameBasedFormatBody(Scope &s, Position d) {
  StreamingJudge &j = s.j;
  s.found = true;
  const uint8_t length = j.block.At(d, 0);
  if (length == kFrameBasedLength) {
    j.log.Info("Frame Based Video Format bLength : %u.", length);
  } else {
    j.log.Error("Frame Based Video Format Descriptor bLength is not %u.", kFrameBasedLength);
    j.Fail(748);
  }
  ByteRule(
      j, d, 4, [](uint8_t v) { return v != 0; }, 749, "Frame Based Video Format Descriptor bNumFrameDescriptors is 0.",
      "Frame Based Video Format bNumFrameDescriptors : %d.");
  // The default index lies at 22 here but at 5 in an H.264 format, because a frame-based format
  // carries a 16-byte GUID and a bits-per-pixel byte before it.
  DefaultIndexRule(j, d, 22, 752,
                   "Frame Based Video Format Descriptor bDefaultFrameIndex is "
                   "larger than bNumFrameDescriptors.",
                   "Frame Based Video Format bDefaultFrameIndex : %d.");
  // This rule and the next read the same byte under separate tags: 0x08 fails here alone, 0x40
  // fails the next one alone, and 0x48 fails both.
  ByteRule(
      j, d, 25, [](uint8_t v) { return (v & 0x08) == 0; }, 751,
      "Frame Based Video Format Descriptor bmInterlaceFlags, the reserved bit "
      "D3 is set.",
      "Frame Based Video Format bmInterlaceFlags : 0x%02X.");
  ByteRule(
      j, d, 25, [](uint8_t v) { return (v & 0xC0) == 0; }, 750,
      "Frame Based Video Format Descriptor bmInterlaceFlags, the display Mode "
      "D7..6 is non-zero.",
      "Frame Based Video Format bmInterlaceFlags : 0x%02X.");
  ByteRule(
      j, d, 26, [](uint8_t v) { return v <= 1; }, 753,
      "Frame Based Video Format Descriptor bCopyProtect is greater than 1.",
      "Frame Based Video Format bCopyProtect : 0x%02X.");
  return WalkFrameList(s, d, kFrameBasedList);
}

// The style at the end decides how CheckCommonIntervals uses these strings, so their conversions
// must fit it. With kFrameBased the interval line receives an int, an unsigned long and a 32-bit
// value, and the order text receives two ints, the later interval's number first.
constexpr IntervalTexts kFrameBasedIntervals{
    "Frame Based Video Frame Descriptor dwMinFrameInterval is greater than "
    "dwMaxFrameInterval.",
    763,
    "Frame Based Video Frame dwMinFrameInterval : 0x%08X and "
    "dwMaxFrameInterval : 0x%08X.",
    "Frame Based Video Frame Descriptor dwFrameIntervalStep > "
    "(dwMaxFrameInterval - dwMinFrameInterval).",
    764,
    "Frame Based Video Frame dwFrameIntervalStep: 0x%08X.",
    "Frame Based Video Frame dwFrameInterval(1) : 0x%08X.",
    "Frame Based Video Frame dwFrameInterval(%d) : %lu (0x%08X).",
    "Frame Based Video Frame Descriptor dwFrameInterval(%d) is less than "
    "dwFrameInterval(%d).",
    765,
    "Frame Based Video Frame dwDefaultFrameInterval : 0x%08X.",
    "Frame Based Video Frame Descriptor dwDefaultFrameInterval is not "
    "consistent with supported intervals.",
    762,
    IntervalStyle::kFrameBased};

constexpr size_t kFrameBasedDefaultAt = 17;
constexpr size_t kFrameBasedCountAt = 21;
// The intervals do not follow the count byte directly: the four bytes of dwBytesPerLine occupy 22
// to 25, so the first interval starts at 26 and not at 22.
constexpr size_t kFrameBasedFirstAt = 26;

// bmCapabilities D0 (still image) is set only where still capture method 1
// serves the interface's IN endpoint; D1 is the fixed frame rate; D7..2
// are reserved.
void FrameBasedFrame(Scope &s, Position d) {
  StreamingJudge &j = s.j;
  const BlockView &b = j.block;
  // Three discrete intervals need 26 + 4 * 3 = 38 bytes, and a continuous range needs 26 + 12 = 38
  // as well. The count byte, not the length, tells the two apart.
  Outcome(j, FrameLengthHolds(b, d, kFrameBasedCountAt, kFrameBasedFirstAt), 758,
          "Frame Based Video Frame Descriptor bLength is invalid.", "Frame Based Video Frame bLength: %d.", b.At(d, 0));
  if (b.HasField(d, 4)) {
    const uint8_t caps = b.Field(d, 4);
    if (s.Still()) {
      Outcome(j, caps != 0, 759,
              "Frame Based Video Frame Descriptor bmCapabilities is 0 while "
              "the VS interface has an IN Endpoint and uses "
              "Still Image Capture Method 1.",
              "Frame Based Video Frame bmCapabilities: 0x%02X.", caps);
    } else {
      // The test in this branch looks at D0 alone, so a frame that sets just the fixed frame rate
      // bit (0x02) passes, while 0x01 and 0x03 fail.
      Outcome(j, (caps & 0x01) == 0, 759,
              "Frame Based Video Frame Descriptor bmCapabilities is not 0 "
              "while the VS interface has no IN Endpoint or "
              "does not use Still Image Capture Method 1.",
              "Frame Based Video Frame bmCapabilities: 0x%02X.", caps);
    }
    // The mask leaves D0 and D1 free: 0x03 passes and 0x04 fails. It runs in addition to the still
    // image rule, so one value can fail both.
    Outcome(j, (caps & 0xFC) == 0, 760, "Frame Based Video Frame Descriptor bmCapabilities is greater than 1.",
            "Frame Based Video Frame bmCapabilities: 0x%02X.", caps);
  }
  // The result is empty when the frame does not hold all its interval fields. The interval rules
  // are then skipped, so they never judge bytes beyond the descriptor.
  const std::optional<FrameIntervals> f =
      IntervalsOf(b, d, kFrameBasedDefaultAt, kFrameBasedCountAt, kFrameBasedFirstAt);
  if (f) CheckCommonIntervals(j, *f, kFrameBasedIntervals);
}

constexpr FrameTestRule kFrameBasedFrames{
    0x11, true, "Frame Based Video Format found an invalid Video Frame Descriptor\n", 755, FrameBasedFrame};

// ---- H.264 format

constexpr FrameListRule kH264List{0x14,
                                  true,
                                  "H264 Video Frame bFrameIndex : %d.",
                                  "H264 Video Format Descriptor found duplicate Frame Indexes.",
                                  770,
                                  "H264 Video Format found an invalid Video Frame Descriptor.",
                                  769,
                                  "H264 Video Format Descriptor bNumFrameDescriptors does not match the "
                                  "number of Frame Descriptors found.",
                                  771};

// The wMaxMBPerSec fields for two, three and four resolutions; the first
// of each group of four (one resolution) may be set.
constexpr size_t kMultiResolutionRates[] = {14, 16, 18, 22, 24, 26, 30, 32, 34, 38, 40, 42, 46, 48, 50};

// The caller must first make sure that byte 51 is present, since the last word starts at 50 and
// ends there. One non-zero rate settles the answer, so the loop stops at the first.
bool OnlySingleResolutionRates(const BlockView &b, Position d) {
  for (size_t at : kMultiResolutionRates)
    if (b.Word(d, at) != 0) return false;
  return true;
}

// Follows the same course as the frame-based body: found is set first, the field rules run
// independently of one another, and the frame list walk supplies the returned position. Several
// rules pass a null good text because they have no line to write for a passing value.
Position H264FormatBody(Scope &s, Position d) {
  StreamingJudge &j = s.j;
  s.found = true;
  // The length agrees with the rate table: the last rate is a word at offset 50, and 50 + 2 = 52.
  LengthRule(j, d, 52, 766, "H264 Video Format Descriptor bLength is not 52.", "H264 Video Format bLength : %d.");
  ByteRule(
      j, d, 4, [](uint8_t v) { return v != 0; }, 767, "H264 Video Format Descriptor bNumFrameDescriptors is 0.",
      "H264 Video Format bNumFrameDescriptors : %d.");
  DefaultIndexRule(j, d, 5, 768,
                   "H264 Video Format Descriptor bDefaultFrameIndex is larger "
                   "than bNumFrameDescriptors.",
                   "H264 Video Format bDefaultFrameIndex : %d.");
  ByteRule(
      j, d, 7, [](uint8_t v) { return (v & 0xF0) == 0; }, 772,
      "H.264 Video Format Descriptor bmSupportedSliceModes bits D4-D7,!= 0.", nullptr);
  ByteRule(
      j, d, 8, [](uint8_t v) { return (v & 0x80) == 0; }, 773,
      "H.264 Video Format Descriptor bmSupportedSyncFrameTypes bits D7,!= 0.", nullptr);
  // A range check, not a bit mask: 4 is the highest value accepted and 5 fails.
  ByteRule(
      j, d, 9, [](uint8_t v) { return v <= 4; }, 774, "H.264 Video Format Descriptor bResolutionScaling > 4.", nullptr);
  ByteRule(
      j, d, 10, [](uint8_t v) { return v == 0; }, 775, "H.264 Video Format Descriptor Reserved1 != 0.", nullptr);
  ByteRule(
      j, d, 11, [](uint8_t v) { return (v & 0xC0) == 0; }, 776,
      "H.264 Video Format Descriptor bmRateControlModes bits D6-D7,!= 0.", nullptr);
  // The rates are judged together under one tag, so the rule needs the whole table up to its last
  // byte. A shorter descriptor gets no verdict here.
  if (j.block.HasField(d, 51))
    Outcome(j, OnlySingleResolutionRates(j.block, d), 777,
            "H.264 Video Format Descriptor bDescriptorSubtype != "
            "VS_FORMAT_H264_SIMULCAST and any wMaxMBPerSecXX field "
            "that supports more than one resolution != 0.",
            nullptr, 0);
  return WalkFrameList(s, d, kH264List);
}

// ---- H.264 frame

constexpr size_t kH264CountAt = 43;
// The intervals start right after the count byte, so a frame with two of them is 44 + 4 * 2 = 52
// bytes long.
constexpr size_t kH264FirstAt = 44;

// Both dimensions share one verdict and one tag: 1920 x 1080 passes, while 853 x 480 fails because
// of its width. Zero counts as even and passes.
void CheckDimensions(StreamingJudge &j, Position d) {
  // Byte 7 is the upper half of the height, the last byte read here, so its presence covers both
  // words.
  if (!j.block.HasField(d, 7)) return;
  const uint16_t width = j.block.Word(d, 4);
  const uint16_t height = j.block.Word(d, 6);
  if (width % 2 == 0 && height % 2 == 0) {
    j.log.Info("H264 Video Frame wWidth  : %d.", width);
    j.log.Info("H264 Video Frame wHeight : %d.", height);
  } else {
    j.log.Error(
        "H264 Video Frame Descriptor wWidth is not even or wHeight is "
        "not even.");
    j.Fail(781);
  }
}

// The sample aspect ratio in lowest terms (the divisor 1; 0 : 1 passes,
// 0 : 0 does not).
void CheckAspectRatio(StreamingJudge &j, Position d) {
  if (!j.block.HasField(d, 11)) return;
  const uint16_t width = j.block.Word(d, 8);
  const uint16_t height = j.block.Word(d, 10);
  const uint16_t divisor = GreatestCommonDivisor(width, height);
  if (divisor == 1) {
    j.log.Info("H264 Video Frame wSARwidth : %d.", width);
    j.log.Info("H264 Video Frame wSARheight : %d.", height);
    return;
  }
  // The guard keeps a divisor of 0 out of the divisions. For 40 : 30 the divisor is 10 and the
  // line names 4 : 3 as the equivalent; the failure below is recorded with or without this line.
  if (divisor > 1)
    j.log.Error("Aspect ratio %d : %d is equivalent to %d : %d.", width, height, width / divisor, height / divisor);
  j.log.Error(
      "H264 Video Frame Descriptor greatest common "
      "denominator(wSARwidth, wSARheight) != 1");
  j.Fail(782);
}

// Equal rates pass, which allows a frame with a single fixed bit rate. Both values are compared as
// unsigned 32-bit numbers.
void CheckBitRates(StreamingJudge &j, Position d) {
  // The maximum occupies bytes 35 to 38, so this one test also covers the minimum at 31 to 34.
  if (!j.block.HasField(d, 38)) return;
  const uint32_t min = j.block.Dword(d, 31);
  const uint32_t max = j.block.Dword(d, 35);
  if (min <= max) {
    j.log.Info("H264 Video Frame dwMinBitRate : %d.", static_cast<int>(min));
    j.log.Info("H264 Video Frame dwMaxBitRate : %d.", static_cast<int>(max));
  } else {
    j.log.Error(
        "H264 Video Frame Descriptor dwMinBitRate is greater than "
        "dwMaxBitRate.");
    j.Fail(780);
  }
}

// Discrete only: at least one interval, the default among them, strictly
// increasing (one row per frame however many pairs are out of order).
void CheckH264Intervals(StreamingJudge &j, Position d) {
  const BlockView &b = j.block;
  if (!b.HasField(d, kH264CountAt)) return;
  const size_t n = b.Field(d, kH264CountAt);
  // A count of 0 denotes a continuous range in the frame-based frames, but here it is a failure of
  // its own. The return keeps the default rule from failing as well on an empty list.
  if (n == 0) {
    j.log.Error("H264 Video Frame Descriptor bNumFrameIntervals==0.");
    j.Fail(783);
    return;
  }
  // This is the last byte of the last interval: for n = 2 it is 44 + 8 - 1 = 51. If it is absent,
  // no interval is judged, not even those that are present.
  if (!b.HasField(d, kH264FirstAt + 4 * n - 1)) return;
  const uint32_t def = b.Dword(d, 39);
  bool defaultFound = false;
  bool increasing = true;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = b.Dword(d, kH264FirstAt + 4 * i);
    defaultFound = defaultFound || v == def;
    // Testing i + 1 < n first stops the last interval from being compared with bytes after the
    // list. Equal neighbours count as out of order because the increase must be strict.
    if (i + 1 < n && v >= b.Dword(d, kH264FirstAt + 4 * (i + 1))) increasing = false;
  }
  // The default and the order are judged separately, so one frame can fail both: with intervals 5,
  // 3 and a default of 4, tags 784 and 779 are both recorded.
  if (!defaultFound) {
    j.log.Error(
        "6.10.256, H.264 Video Frame Descriptor dwDefaultFrameInterval "
        "is not equal to any of the supported "
        "frame intervals for this Frame Descriptor.");
    j.Fail(784);
  }
  if (!increasing) {
    j.log.Error(
        "H264 Video Frame Descriptor dwFrameInterval(1)..dwFrameInterval(n) "
        "not in increasing order.");
    j.Fail(779);
  }
}

// A 16- or 32-bit field with none of `mask`'s bits set (or, with `nonZero`,
// not 0), checked only when the frame holds it.
void MaskRule(StreamingJudge &j, Position d, size_t offset, size_t size, uint32_t mask, uint32_t tag,
              const char *failed) {
  // Tests the last byte of the field, so a field that is cut in half is skipped, not judged on a
  // partial value.
  if (!j.block.HasField(d, offset + size - 1)) return;
  const uint32_t value = size == 2 ? j.block.Word(d, offset) : j.block.Dword(d, offset);
  Outcome(j, (value & mask) == 0, tag, failed, nullptr, 0);
}

// Runs the frame's rules one after another without stopping at a failure. They can all run on a
// short frame because each rule after the length rule first checks that its fields are present;
// the length rule itself treats a missing count byte as a failure.
void H264Frame(Scope &s, Position d) {
  StreamingJudge &j = s.j;
  const BlockView &b = j.block;
  // The count byte must be present before it enters the sum. As bLength is one byte, the largest
  // count that can match is 52, giving 44 + 4 * 52 = 252.
  const bool lengthHolds = b.HasField(d, kH264CountAt) && b.At(d, 0) == kH264FirstAt + 4 * b.Field(d, kH264CountAt);
  Outcome(j, lengthHolds, 778, "H264 Video Frame Descriptor bLength is invalid.", "H264 Video Frame bLength : %d.",
          b.At(d, 0));
  CheckDimensions(j, d);
  CheckAspectRatio(j, d);
  CheckBitRates(j, d);
  CheckH264Intervals(j, d);
  // The mask covers the whole word, so any non-zero value fails.
  MaskRule(j, d, 15, 2, 0xFFFF, 785, "H264 Video Frame Descriptor wConstrainedToolset != 0.");
  if (b.HasField(d, 20))
    Outcome(j, b.Dword(d, 17) != 0, 786, "H264 Video Frame Descriptor bmSupportedUsages == 0", nullptr, 0);
  // Applies to the same field as the rule above it, but catches a different error: 0 fails only
  // the rule above, 0x20 (D5) fails only this one, and 0x01 passes both.
  MaskRule(j, d, 17, 4, 0xFCF800E0u, 787,
           "H264 Video Frame Descriptor any of bmSupportedUsages bits D5-D7, "
           "D19-D23, and D26-D31 != 0");
  MaskRule(j, d, 21, 2, 0xFF80, 788, "H264 Video Frame Descriptor any of bmCapabilities bits D7-D15  != 0");
  // D4 requires D3: of the four combinations only 0x10 fails, while 0x00, 0x08 and 0x18 pass.
  if (b.HasField(d, 22))
    Outcome(j, (b.Word(d, 21) & 0x18) != 0x10, 789,
            "H264 Video Frame Descriptor bmCapabilities bits D4 == 1 and D3 == 0", nullptr, 0);
  MaskRule(j, d, 23, 4, 0xFFFFC000u, 790, "H264 Video Frame Descriptor bmSVCCapabilities bits D14 - D31 != 0");
  MaskRule(j, d, 27, 4, 0xFFFFF800u, 791, "H264 Video Frame Descriptor bmMVCCapabilities bits D11 - D31 != 0");
}

// The second field is false, so this walk ends only at a format of another subtype, whereas the
// walk with kH264List ends at any format.
constexpr FrameTestRule kH264Frames{0x14, false, "H264 Video Format found an invalid Video Frame Descriptor.", 769,
                                    H264Frame};

}  // namespace frame_based_h264
}  // namespace

Position FrameBasedFormat(Scope &s, Position format) { return frame_based_h264::FrameBasedFormatBody(s, format); }
// The frame tests have no body function of their own: the shared walk finds the frames and calls
// the check named in the rule for them.
Position FrameBasedFrames(Scope &s, Position format) {
  return WalkFrames(s, format, frame_based_h264::kFrameBasedFrames);
}
Position H264Format(Scope &s, Position format) { return frame_based_h264::H264FormatBody(s, format); }
Position H264Frames(Scope &s, Position format) { return WalkFrames(s, format, frame_based_h264::kH264Frames); }

}  // namespace uvc::format_body
