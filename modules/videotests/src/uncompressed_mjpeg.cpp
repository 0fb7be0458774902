// The uncompressed and MJPEG bodies: the formats' fields (an uncompressed
// format's GUID is a YUV variant of the table, two of them under UVC 1.5
// only) and frame lists, and their frames (one layout) with the still bit,
// the frame length and the interval rules.
#include <cstdio>
#include <string>

#include "format_body.h"

namespace uvc::format_body {

namespace {
namespace uncompressed_mjpeg {

// HasYuvBase compares these with descriptor offsets 13 to 20 in this order, so they stand as the
// raw bytes of the GUID's tail, not as a number.
constexpr uint8_t kYuvData4[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// One GUID accepted by CheckYuvGuid: the first dword that selects it, the line logged for it, and
// whether it is limited to UVC 1.5.
struct YuvVariant {
  uint32_t data1;
  // Used as a format string with the GUID text as its one argument, so a new row needs exactly one
  // %s. The same text serves the accepted and the refused case; just the log level differs.
  const char *line;
  bool uvc15Only;
};

// The search takes the first row whose data1 matches. The values are distinct, so the order of the
// rows doesn't matter as long as a new row keeps it that way.
constexpr YuvVariant kYuvVariants[] = {
    {0x32595559, "Uncompressed Video Format Compression Format is YUY2 (%s).", false},
    {0x3231564E, "Uncompressed Video Format Compression Format is NV12 (%s).", false},
    {0x00000032, "Uncompressed Video Format Compression Format is L8 (%s).", false},
    {0x00000050, "Uncompressed Video Format Compression Format is D16 (%s).", false},
    {0x00000051, "Uncompressed Video Format Compression Format is L16_IR (%s).", false},
    {0x30323449, "Uncompressed Video Format Compression Format is I420 (%s).", true},
    {0x3032344D, "Uncompressed Video Format Compression Format is M420 (%s).", true},
};

// Prints the GUID's first three groups as integers and its last eight bytes in descriptor order.
// It reads up to offset 20, so the caller must first make sure that the block holds that byte, as
// CheckYuvGuid does.
std::string GuidText(const BlockView &b, Position d) {
  // The text is always 38 characters: 32 hex digits, four hyphens and two braces. With the
  // terminator that makes 39, which fits.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b.Dword(d, 5), b.Word(d, 9),
                b.Word(d, 11), b.At(d, 13), b.At(d, 14), b.At(d, 15), b.At(d, 16), b.At(d, 17), b.At(d, 18),
                b.At(d, 19), b.At(d, 20));
  return text;
}

// Tests the part of the GUID that the table rows share, leaving the first dword to the table
// search. Like GuidText, it needs offset 20 to be present.
bool HasYuvBase(const BlockView &b, Position d) {
  for (size_t i = 0; i < 8; ++i)
    if (b.At(d, 13 + i) != kYuvData4[i]) return false;
  // Masking out bit 1 lets the word at offset 9 be 0x0000 or 0x0002; 0x0001 or 0x0003 leaves a bit
  // standing and is refused.
  return b.Word(d, 11) == 0x0010 && (b.Word(d, 9) & ~0x0002u) == 0;
}

// Only logs. The caller records failure 682 itself after this returns.
void NotRecognised(Scope &s, const std::string &guid) {
  s.j.log.Error(
      "Uncompressed Video Format Descriptor guidFormat is not a "
      "recognized YUV variant (%s).",
      guid.c_str());
  s.j.log.Error(
      "KX does not recognize this GUID as a variant of YUV.  If you "
      "believe that you have received this "
      "message in error, Please contact %s.",
      SupportAddress().c_str());
}

// Judges the GUID in two stages: first the shared base, then the first dword against the table. A
// wrong base, an unknown dword and a 1.5-only format under another version all end in failure 682,
// and a GUID gets that failure at most once.
void CheckYuvGuid(Scope &s, Position d) {
  const BlockView &b = s.Block();
  // Without offset 20 the GUID can't be read whole, so it is neither logged nor failed here; the
  // length is judged by the caller's LengthRule.
  if (!b.Holds(d, 20)) return;
  constexpr uint32_t kTagGuid = 682;
  const std::string guid = GuidText(b, d);
  if (!HasYuvBase(b, d)) {
    s.j.log.Error(
        "Uncompressed Video Format Descriptor guidFormat is not a "
        "recognized YUV variant (%s).",
        guid.c_str());
    // The failure is recorded between the two messages here, whereas the unknown-dword path logs
    // both through NotRecognised and then fails. Sharing that function here would change the order
    // of the calls.
    s.j.Fail(kTagGuid);
    s.j.log.Error(
        "KX does not recognize this GUID as a variant of YUV.  If "
        "you believe that you have received this "
        "message in error, Please contact %s.",
        SupportAddress().c_str());
    return;
  }
  for (const YuvVariant &v : kYuvVariants) {
    if (v.data1 != b.Dword(d, 5)) continue;
    // A row marked uvc15Only passes just when the version is kUvc15. For example, I420 under
    // another version logs its own line as an error and fails 682, rather than being called
    // unrecognised.
    if (!v.uvc15Only || s.version == kUvc15) {
      s.j.log.Info(v.line, guid.c_str());
    } else {
      s.j.log.Error(v.line, guid.c_str());
      s.j.Fail(kTagGuid);
    }
    // A matching row settles the GUID either way, so the code after the loop runs only when no row
    // matched.
    return;
  }
  NotRecognised(s, guid);
  s.j.Fail(kTagGuid);
}

// What WalkFrameList needs for this format: frame subtype 0x05, then the texts, each followed by
// its failure number. 688 also stands in kUncompressedFrames, so the two walks must keep using the
// same number for an invalid frame descriptor.
constexpr FrameListRule kUncompressedList{0x05,
                                          true,
                                          "Uncompressed Video Frame bFrameIndex : %d.",
                                          "Uncompressed Video Format Descriptor found duplicate Frame Indexes.",
                                          689,
                                          "Uncompressed Video Format found an invalid Video Frame Descriptor : "
                                          "type=0x%02X, subtype=0x%02X\n",
                                          688,
                                          "Uncompressed Video Format Descriptor bNumFrameDescriptors does not match "
                                          "the number of Frame Descriptors found.",
                                          690};

// Checks the format's own fields, then hands over to the frame list walk and returns the position
// that walk gives. The rules don't stop one another: a failed length still lets the later fields
// be judged.
Position CheckUncompressedFormat(Scope &s, Position d) {
  StreamingJudge &j = s.j;
  // Set before any rule runs, so a malformed descriptor still counts as a format that was found.
  s.found = true;
  // The last field checked below, bCopyProtect, is at offset 26, which is why the full length is
  // 27.
  LengthRule(j, d, 27, 681, "Uncompressed Video Format Descriptor bLength is not 27.",
             "Uncompressed Video Format bLength : %d.");
  CheckYuvGuid(s, d);
  ByteRule(
      j, d, 4, [](uint8_t v) { return v != 0; }, 683, "Uncompressed Video Format Descriptor bNumFrameDescriptors is 0.",
      "Uncompressed Video Format bNumFrameDescriptors : %d.");
  DefaultIndexRule(j, d, 22, 684,
                   "Uncompressed Video Format Descriptor bDefaultFrameIndex is "
                   "larger than bNumFrameDescriptors.",
                   "Uncompressed Video Format bDefaultFrameIndex : %d.");
  // Offset 25 is judged twice, once per failure number. A value of 0xC8 breaks both rules and 0x08
  // just this one.
  ByteRule(
      j, d, 25, [](uint8_t v) { return (v & 0x08) == 0; }, 685,
      "Uncompressed Video Format Descriptor bmInterlaceFlags, the reserved bit "
      "D3 is set.",
      "Uncompressed Video Format bmInterlaceFlags : 0x%02X.");
  // Only both top bits together are refused: 0x40 and 0x80 pass, 0xC0 fails 686.
  ByteRule(
      j, d, 25, [](uint8_t v) { return (v & 0xC0) != 0xC0; }, 686,
      "Uncompressed Video Format Descriptor bmInterlaceFlags, the dipslay Mode "
      "D7..6 is 11.",
      "Uncompressed Video Format bmInterlaceFlags : 0x%02X.");
  ByteRule(
      j, d, 26, [](uint8_t v) { return v <= 1; }, 687,
      "Uncompressed Video Format Descriptor bCopyProtect is greater than 1.",
      "Uncompressed Video Format bCopyProtect : 0x%02X.");
  return WalkFrameList(s, d, kUncompressedList);
}

// ---- MJPEG

constexpr FrameListRule kMjpegList{0x07,
                                   false,
                                   "MJPEG Video Frame bFrameIndex : %d.",
                                   "MJPEG Video Format Descriptor found duplicate Frame Indexes.",
                                   707,
                                   "MJPEG Video Format found an invalid Video Frame Descriptor\n",
                                   706,
                                   "MJPEG Video Format Descriptor bNumFrameDescriptors does not match the "
                                   "number of frame Descriptors found.",
                                   708};

// Follows the same course as CheckUncompressedFormat, with its own offsets and no GUID, since this
// descriptor's fields go straight from the frame count at 4 to the flags at 5.
Position CheckMjpegFormat(Scope &s, Position d) {
  StreamingJudge &j = s.j;
  s.found = true;
  // The last field checked, bCopyProtect, sits at offset 10, hence 11 bytes.
  LengthRule(j, d, 11, 699, "MJPEG Video Format Descriptor bLength is not 11.", "MJPEG Video Format bLength : %d.");
  ByteRule(
      j, d, 4, [](uint8_t v) { return v != 0; }, 700, "MJPEG Video Format Descriptor bNumFrameDescriptors is 0.",
      "MJPEG Video Format bNumFrameDescriptors : %d.");
  DefaultIndexRule(j, d, 6, 703,
                   "MJPEG Video Format Descriptor bDefaultFrameIndex is larger "
                   "than bNumFrameDescriptors.",
                   "MJPEG Video Format bDefaultFrameIndex : %d.");
  // At most 1 means that D7..1 are all clear; 0x02 already fails 701.
  ByteRule(
      j, d, 5, [](uint8_t v) { return v <= 1; }, 701,
      " MJPEG Video Format Descriptor bmFlags, some of the reserved bits D7..1 "
      "are set.",
      "MJPEG Video Format bmFlags : 0x%02X.");
  // Logs the raw value whatever the rule below decides. At is reached only when the block holds
  // offset 9.
  if (j.block.Holds(d, 9)) j.log.Info("MJPEG Video Format bmInterlaceFlags : 0x%02X.", j.block.At(d, 9));
  // Comparing with 0xBF is the same test as "D7..6 are not both set": 0xBF is 10111111 in binary
  // and passes, and all values from 0xC0 up have both bits.
  ByteRule(
      j, d, 9, [](uint8_t v) { return v <= 0xBF; }, 704,
      "MJPEG Video Format Descriptor bmInterlaceFlags, the dipslay Mode D7..6 "
      "is 11.",
      "MJPEG Video Format bmInterlaceFlags : 0x%02X.");
  ByteRule(
      j, d, 10, [](uint8_t v) { return v <= 1; }, 705, "MJPEG Video Format Descriptor bCopyProtect is greater than 1.",
      "MJPEG Video Format bCopyProtect : 0x%02X.");
  return WalkFrameList(s, d, kMjpegList);
}

// ---- uncompressed and MJPEG frames (one layout)

constexpr size_t kDefaultAt = 21;
// The default interval is a dword at 21 to 24, so the count byte follows at 25 and the interval
// fields begin at 26. Both frame checks pass these three offsets on, so a change here affects both
// formats.
constexpr size_t kCountAt = 25;
constexpr size_t kFirstAt = 26;

// Reads the intervals and judges them if IntervalsOf yields a value; otherwise no interval rule
// runs and nothing is failed here.
void UncompressedIntervals(Scope &s, Position frame) {
  const std::optional<FrameIntervals> f = IntervalsOf(s.Block(), frame, kDefaultAt, kCountAt, kFirstAt);
  if (f) CheckUncompressedIntervals(s.j, *f);
}

// Called by WalkFrames through kUncompressedFrames. Length, capabilities and intervals are judged
// independently, so one bad frame can collect several failures.
void UncompressedFrame(Scope &s, Position d) {
  StreamingJudge &j = s.j;
  const BlockView &b = j.block;
  // In this layout 26 bytes come before the intervals. Three discrete intervals of 4 bytes give 26
  // + 12 = 38, and so does a continuous range with its minimum, maximum and step.
  Outcome(j, FrameLengthHolds(b, d, kCountAt, kFirstAt), 692, "Uncompressed Video Frame Descriptor bLength is invalid.",
          "Uncompressed Video Frame bLength : %d.", b.At(d, 0));
  if (b.Holds(d, 4)) {
    const uint8_t caps = b.At(d, 4);
    const bool stillBit = (caps & 0x01) != 0;
    // The value is logged as information only if the still bit agrees with s.Still() and no
    // reserved bit is set. With Still() true, 0x03 is information, while 0x02 and 0x05 are errors.
    j.log.Line(stillBit == s.Still() && caps <= 3 ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
               "Uncompressed Video Frame bmCapabilities : 0x%02X.", caps);
    // The still bit must match in both directions: missing when needed and set when not needed
    // share failure 693.
    if (s.Still() && !stillBit) {
      j.log.Error("Uncompressed Video Frame Descriptor bmCapabilities D0 is not set.");
      j.Fail(693);
    } else if (!s.Still() && stillBit) {
      j.log.Error("Uncompressed Video Frame Descriptor bmCapabilities D0 is set.");
      j.Fail(693);
    }
    // Separate from the still bit test, so 0x04 with Still() true fails 693 and 694.
    if ((caps & 0xFC) != 0) {
      j.log.Error("Invalid bmCapabilities settings: 0x%02X.  Bits D7..2 are reserved.", caps);
      j.Fail(694);
    }
  }
  UncompressedIntervals(s, d);
}

// Texts and failure numbers that CheckCommonIntervals uses for MJPEG frames. The (%d) text takes
// an index and a value, so its placeholders must stay in that order.
constexpr IntervalTexts kMjpegIntervals{
    "MJPEG Video Frame Descriptor dwMinFrameInterval is greater than "
    "dwMaxFrameInterval.",
    713,
    "MJPEG Video Frame dwMinFrameInterval : 0x%08X and dwMaxFrameInterval : "
    "0x%08X.",
    "MJPEG Video Frame Descriptor dwFrameIntervalStep > (dwMaxFrameInterval - "
    "dwMinFrameInterval).",
    714,
    "MJPEG Video Frame dwFrameIntervalStep: 0x%08X.",
    "MJPEG Video Frame dwFrameInterval(1) : 0x%08X.",
    "MJPEG Video Frame dwFrameInterval(%d) : 0x%08X.",
    "MJPEG Video Frame Descriptor dwFrameInterval(1)..dwFrameInterval(n) are "
    "not in increasing order.",
    715,
    "MJPEG Video Frame dwDefaultFrameInterval : 0x%08X.",
    "MJPEG Video Frame Descriptor dwDefaultFrameInterval is not consequent "
    "with supported intervals.",
    712,
    IntervalStyle::kPlain};

// bmCapabilities D0 (still image) is set only where still capture method 1
// serves the interface's IN endpoint; D1 is the fixed frame rate; D7..2
// are reserved.
void MjpegFrame(Scope &s, Position d) {
  StreamingJudge &j = s.j;
  const BlockView &b = j.block;
  Outcome(j, FrameLengthHolds(b, d, kCountAt, kFirstAt), 709, "MJPEG Video Frame Descriptor bLength is invalid.",
          "MJPEG Video Frame bLength : %d.", b.At(d, 0));
  if (b.Holds(d, 4)) {
    const uint8_t caps = b.At(d, 4);
    if (s.Still() && caps == 0) {
      j.log.Error(
          "MJPEG Video Frame Descriptor bmCapabilities is 0 while the "
          "VS interface has an IN Endpoint and uses "
          "Still Image Capture Method 1.");
      j.Fail(710);
    } else if (!s.Still() && (caps & 0x01) != 0) {
      // Any value with D0 set ends here when Still() is false, so 0x03 is reported as this error
      // and never reaches the fixed frame rate line.
      j.log.Error(
          "MJPEG Video Frame Descriptor bmCapabilities is not 0 while "
          "the VS interface has no IN Endpoint or "
          "does not use Still Image Capture Method 1.");
      j.Fail(710);
    } else if (!s.Still() && caps == 2) {
      j.log.Info(
          "MJPEG Video Frame the Devcie uses Fixed Frame rate, "
          "bmCapabilities : 0x%02X.",
          caps);
    } else {
      j.log.Info("MJPEG Video Frame bmCapabilities : 0x%02X.", caps);
    }
    // Looks at D7..2 alone and runs after whichever branch was taken above. Without Still(), 0x05
    // fails 710 for D0 and then 711 for D2.
    Outcome(j, (caps & 0xFC) == 0, 711, "MJPEG Video Frame Descriptor bmCapabilities is greater than 2.",
            "MJPEG Video Frame bmCapabilities : 0x%02X.", caps);
  }
  // The same reading as in UncompressedIntervals, but judged by the common rules with the MJPEG
  // texts. No value means no interval rule is run.
  const std::optional<FrameIntervals> f = IntervalsOf(b, d, kDefaultAt, kCountAt, kFirstAt);
  if (f) CheckCommonIntervals(j, *f, kMjpegIntervals);
}

// Names UncompressedFrame as the check for a frame of subtype 0x05. The subtype and 688 repeat
// those in kUncompressedList and have to change together with them.
constexpr FrameTestRule kUncompressedFrames{
    0x05, true, "Uncompressed Video Format found an invalid Video Frame Descriptor.", 688, UncompressedFrame};
constexpr FrameTestRule kMjpegFrames{0x07, false, "MJPEG Video Format found an invalid Video Frame Descriptor\n", 706,
                                     MjpegFrame};

}  // namespace uncompressed_mjpeg
}  // namespace

// Entry for the format pass, which judges the format's fields and its frame list. The contents of
// the frames are left to UncompressedFrames.
Position UncompressedFormat(Scope &s, Position format) {
  return uncompressed_mjpeg::CheckUncompressedFormat(s, format);
}
Position MjpegFormat(Scope &s, Position format) { return uncompressed_mjpeg::CheckMjpegFormat(s, format); }
// Entry for the frame pass. It starts from the same format position and has UncompressedFrame
// judge the frames.
Position UncompressedFrames(Scope &s, Position format) {
  return WalkFrames(s, format, uncompressed_mjpeg::kUncompressedFrames);
}
Position MjpegFrames(Scope &s, Position format) { return WalkFrames(s, format, uncompressed_mjpeg::kMjpegFrames); }

}  // namespace uvc::format_body
