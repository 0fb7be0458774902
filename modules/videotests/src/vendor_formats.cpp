// The vendor format and frame bodies. A vendor format with frame-based
// payload (bPayloadClass 0) announces its frames, one with stream-based
// payload (1) none; its frames have the uncompressed frame's layout and the
// MJPEG frames' interval rules.
#include "format_body.h"

namespace uvc::format_body {

namespace {
namespace vendor_formats {

constexpr uint8_t kFramePayload = 0;
constexpr uint8_t kStreamPayload = 1;

// The initialisers are positional, and each number is the tag of the text before it.
constexpr FrameListRule kVendorList{0x0F,
                                    true,
                                    "Vendor Video Frame bFrameIndex : %d.",
                                    "Vendor Video Format Descriptor found duplicate Frame Indexes.",
                                    736,
                                    "Vendor Video Format found an invalid Video Frame Descriptor\n",
                                    735,
                                    "Vendor Video Format Descriptor bNumFrameDescriptors does not match the "
                                    "number of frame Descriptors found.",
                                    737};

// Ties bNumFrameDescriptors at offset 4 to bPayloadClass at 53. Class 0 with no frames gives 730,
// class 1 with 2 frames gives 731, and any class above 1 gives 733 whatever the count.
void CheckPayload(StreamingJudge &j, Position d) {
  // A descriptor too short for this byte is left to the length rule in VendorFormatBody. Once byte
  // 53 is held, the earlier byte 4 needs no test of its own.
  if (!j.block.Holds(d, 53)) return;
  const uint8_t payload = j.block.At(d, 53);
  const uint8_t frames = j.block.At(d, 4);
  if (payload == kFramePayload) {
    Outcome(j, frames != 0, 730,
            "Vendor Video Format Descriptor bNumFrameDescriptors is 0 while "
            "bPayloadClass is 0 (Frame based payload).",
            "Vendor Video Format bNumFrameDescriptors : %d.", frames);
  } else if (payload == kStreamPayload) {
    Outcome(j, frames == 0, 731,
            "Vendor Video Format Descriptor bNumFrameDescriptors is not 0 "
            "while bPayloadClass is 1 (Stream Based "
            "Payload).",
            "Vendor Video Format bNumFrameDescriptors : %d.", frames);
  } else {
    // The condition is constantly false, so there is no passing line to supply.
    Outcome(j, false, 733, "Vendor Video Format Descriptor bPayloadClass is greater than 1.", nullptr, 0);
  }
}

// Judges the format descriptor itself and then hands over to the frame list, whose resulting
// position is returned. A failed rule does not end the sequence, so one bad format can log several
// failures.
Position VendorFormatBody(Scope &s, Position d) {
  StreamingJudge &j = s.j;
  // Set before any rule is applied, so a malformed vendor format counts as found too.
  s.found = true;
  // 56 bytes means offsets 0 to 55, so the bCopyProtect byte judged below is the last one.
  LengthRule(j, d, 56, 729, "Vendor Video Format Descriptor bLength is not 56.", "Vendor Video Format bLength : %d.");
  CheckPayload(j, d);
  DefaultIndexRule(j, d, 54, 732,
                   "Vendor Video Format Descriptor bDefaultFrameIndex is "
                   "larger than bNumFrameDescriptors.",
                   "Vendor Video Format bDefaultFrameIndex : %d.");
  ByteRule(
      j, d, 55, [](uint8_t v) { return v <= 1; }, 734, "Vendor Video Format Descriptor bCopyProtect is greater than 1.",
      "Vendor Video Format bCopyProtect : 0x%02X.");
  return WalkFrameList(s, d, kVendorList);
}

constexpr IntervalTexts kVendorIntervals{
    "Vendor Video Frame Descriptor dwMinFrameInterval is greater than "
    "dwMaxFrameInterval.",
    742,
    "Vendor Video Frame dwMinFrameInterval : 0x%08X and dwMaxFrameInterval : "
    "0x%08X.",
    "Vendor Video Frame Descriptor dwFrameIntervalStep > (dwMaxFrameInterval - "
    "dwMinFrameInterval).",
    743,
    "Vendor Video Frame dwFrameIntervalStep : 0x%08X.",
    "Vendor Video Frame dwFrameInterval(1) : 0x%08X.",
    "Vendor Video Frame dwFrameInterval(%d) : 0x%08X.",
    "Vendor Video Frame Descriptor dwFrameInterval(1)..dwFrameInterval(n) are "
    "not in increasing order.",
    744,
    "Vendor Video Frame dwDefaultFrameInterval : 0x%08X.",
    "Vendor Video Frame Descriptor dwDefaultFrameInterval is not consequent "
    "with supported intervals.",
    741,
    IntervalStyle::kPlain};

// The default interval takes the four bytes 21 to 24, the interval count the byte at 25, and the
// interval data starts at 26. In the uncompressed frame layout, two discrete intervals therefore
// make a frame of 26 + 2 * 4 = 34 bytes.
constexpr size_t kDefaultAt = 21;
constexpr size_t kCountAt = 25;
constexpr size_t kFirstAt = 26;

// bmCapabilities: 1 (still images) exactly where still capture method 1
// serves the interface's IN endpoint, 0 elsewhere.
void VendorFrame(Scope &s, Position d) {
  StreamingJudge &j = s.j;
  const BlockView &b = j.block;
  Outcome(j, FrameLengthHolds(b, d, kCountAt, kFirstAt), 738, "Vendor Video Frame Descriptor bLength is invalid.",
          "Vendor Video Frame bLength: %d.", b.At(d, 0));
  // Shorter frames skip both capability rules; their length has been judged just before.
  if (b.Holds(d, 4)) {
    const uint8_t caps = b.At(d, 4);
    // The expected value depends on s.Still(), so the same byte can pass in one interface and fail
    // in another: 1 passes where it is true and gives 739 where it is false.
    if (s.Still()) {
      Outcome(j, caps != 0, 739,
              "Vendor Video Frame Descriptor bmCapabilities is 0 while the VS "
              "interface has an IN Endpoint and uses "
              "Still Image Capture Method 1.",
              "Vendor Video Frame bmCapabilities: 0x%02X.", caps);
    } else {
      Outcome(j, caps == 0, 739,
              "Vendor Video Frame Descriptor bmCapabilities is not 0 while the "
              "VS interface has no IN Endpoint or does "
              "not use Still Image Capture Method 1.",
              "Vendor Video Frame bmCapabilities : 0x%02X.", caps);
    }
    // Applied in addition to the rule above. A value of 2 passes the first rule under still
    // capture and fails only here with 740; without still capture it fails both.
    Outcome(j, caps <= 1, 740, "Vendor Video Frame Descriptor bmCapabilities is greater than 1.",
            "Vendor Video Frame bmCapabilities : 0x%02X.", caps);
  }
  const std::optional<FrameIntervals> f = IntervalsOf(b, d, kDefaultAt, kCountAt, kFirstAt);
  // When no intervals could be obtained from the frame, the interval rules are skipped.
  if (f) CheckCommonIntervals(j, *f, kVendorIntervals);
}

// Subtype 0x0F, the text for an invalid frame and tag 735 also stand in kVendorList; a change to
// one has to be made in both.
constexpr FrameTestRule kVendorFrames{0x0F, false, "Vendor Video Format found an invalid Video Frame Descriptor\n", 735,
                                      VendorFrame};

}  // namespace vendor_formats
}  // namespace

// These two wrappers are the only way in from other sources, as the code above has internal
// linkage. This one checks the format and its frame list, while VendorFrames applies VendorFrame
// to the frames themselves.
Position VendorFormat(Scope &s, Position format) { return vendor_formats::VendorFormatBody(s, format); }
Position VendorFrames(Scope &s, Position format) { return WalkFrames(s, format, vendor_formats::kVendorFrames); }

}  // namespace uvc::format_body
