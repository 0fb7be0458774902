// The bodies of the formats that carry no frame descriptors: stream-based,
// DV, MPEG-1 system stream, MPEG-2 program stream and MPEG-2 transport
// stream. Each checks its length and the few fields its format defines.
// An MPEG pack is of fixed size (bPackDataType 0, wPackLength its size) or
// variable (1, wPackLength 0); a transport stream of packets alone has a
// stride of one packet, one with other data between packets a longer one.
#include "format_body.h"

namespace uvc::format_body {

namespace {
namespace stream_formats {

// The MPEG-1 system stream and MPEG-2 program stream rules, one set with
// their own texts and rows.
struct PackTexts {
  // The passed texts are formats that take the value judged, while the failed texts take none. The
  // fixed and variable rules fail with their own text and tag but share packLengthPassed.
  const char *lengthFailed;
  const char *lengthPassed;
  uint32_t lengthTag;
  const char *typeFailed;
  const char *typePassed;
  uint32_t typeTag;
  const char *fixedFailed;
  uint32_t fixedTag;
  const char *variableFailed;
  uint32_t variableTag;
  const char *packLengthPassed;
};

// Values are matched to PackTexts by position, so the order here must follow the struct: two texts
// swapped would still compile and report the wrong rule.
constexpr PackTexts kMpeg1{"M1PEGSS Video Format Descriptor bLength is not 9.",
                           "MPEG1SS Video Format bLength : %d.",
                           716,
                           "MPEG1SS Video Format Descriptor bPackDataType is greater than 1.",
                           "MPEG1SS Video Format bPackDataType : 0x%02X.",
                           717,
                           "MPEG1SS Video Format Descriptor wbPackLength is 0 but we have a fixed "
                           "Pack Data size.",
                           718,
                           "MPEG1SS Video Format Descriptor wbPackLength is not 0 but we have a "
                           "variable Pack Data size.",
                           719,
                           "MPEG1SS Video Format wPackLength : %d."};
// Same layout as kMpeg1 with its own tags, 720 to 723, so a result tells which of the two formats
// was judged.
constexpr PackTexts kMpeg2Ps{"MPEG2PS Video Format Descriptor bLength is not 9.",
                             "MPEG2PS Video Format bLength : %d.",
                             720,
                             "MPEG2PS Video Format Descriptor bPackDataType is greater than 1.",
                             "MPEG2PS Video Format bPackDataType : 0x%02X.",
                             721,
                             "MPEG2PS Video Format Descriptor wbPackLength is 0 but we have a fixed "
                             "Pack Data size.",
                             722,
                             "MPEG2PS Video Format Descriptor wbPackLength is not 0 but we have a "
                             "variable Pack Data size.",
                             723,
                             "MPEG2PS Video Format wPackLength : %d."};

// Only this exact value selects the variable rule. A bPackDataType of 2 fails the type rule and is
// then judged as fixed.
constexpr uint8_t kVariablePacks = 1;

// Judges bLength, then bPackDataType at offset 8, then wPackLength at offset 6 according to that
// type. A failed rule is reported and the rest still run.
Position PackFormat(Scope &s, Position d, const PackTexts &t) {
  StreamingJudge &j = s.j;
  // Set before any rule, so a malformed descriptor still counts as a format that was found.
  s.found = true;
  LengthRule(j, d, 9, t.lengthTag, t.lengthFailed, t.lengthPassed);
  ByteRule(
      j, d, 8, [](uint8_t v) { return v <= 1; }, t.typeTag, t.typeFailed, t.typePassed);
  // A descriptor too short for offset 8 skips this rule. The one test also covers wPackLength,
  // which lies before it at offsets 6 and 7.
  if (j.block.HasField(d, 8)) {
    const uint16_t packLength = j.block.Word(d, 6);
    // Type 1 with length 0 passes, and so does type 0 with length 2048. For MPEG-1, type 0 with
    // length 0 fails under tag 718, and type 1 with length 2048 under tag 719.
    if (j.block.Field(d, 8) == kVariablePacks) {
      Outcome(j, packLength == 0, t.variableTag, t.variableFailed, t.packLengthPassed, packLength);
    } else {
      Outcome(j, packLength != 0, t.fixedTag, t.fixedFailed, t.packLengthPassed, packLength);
    }
  }
  return s.Next(d);
}

// 7 bytes, or 23 with the guidStrideFormat that UVC 1.1 added.
constexpr uint8_t kTransportLength = 7;
// The 7 basic bytes plus a 16-byte GUID.
constexpr uint8_t kTransportLengthWithStrideFormat = 23;

// Judges the length, then compares bStrideLength with bPacketLength; bDataOffset decides whether
// they should be equal or differ. Both comparisons report under tag 726.
Position TransportStream(Scope &s, Position d) {
  StreamingJudge &j = s.j;
  const BlockView &b = j.block;
  s.found = true;
  const uint8_t length = b.At(d, 0);
  Outcome(j, length == kTransportLength || length == kTransportLengthWithStrideFormat, 725,
          "MPEG2TS Video Format Descriptor bLength is not 7.", "MPEG2TS Video Format bLength: %d.", length);
  // Offset 6 is the last field used, so this one test covers the reads at 4, 5 and 6. Without it
  // the stride rule is skipped, not failed.
  if (!b.HasField(d, 6)) return s.Next(d);
  const uint8_t packet = b.Field(d, 5);
  const uint8_t stride = b.Field(d, 6);
  // An offset of 0 means packets alone: packet 188 with stride 188 passes and stride 192 fails.
  // With an offset of 4 it is the reverse, 192 passing and 188 failing.
  if (b.Field(d, 4) == 0) {
    Outcome(j, stride == packet, 726,
            "MPEG2TS Video Format Descriptor, we have only TSP Packet and "
            "bStrideLength is not equal to bPacketLength.",
            "MPEG2TS Video Format bStrideLength and we have only TSP Packet : %d.", stride);
  } else {
    Outcome(j, stride != packet, 726,
            "MPEG2TS Video Format Descriptor,we have not only TSP Packet and "
            "bStrideLength is equal to bPacketLength.",
            "MPEG2TS Video Format bStrideLength : %d.", stride);
  }
  return s.Next(d);
}

// Only the length and the reserved bits of bFormatType at offset 8 are judged; the other fields
// are not looked at.
Position Dv(Scope &s, Position d) {
  s.found = true;
  LengthRule(s.j, d, 9, 727, "DV Video Format Descriptor bLength is not 9.", "DV Video Format bLength: %d.");
  // The mask 0x78 covers bits 6 to 3. A value of 0x81 passes, since bits 7 and 0 lie outside it,
  // while 0x08 fails.
  ByteRule(
      s.j, d, 8, [](uint8_t v) { return (v & 0x78) == 0; }, 728,
      "DV Video Format Descriptor some reserved bits D6..3 are set\n", "DV Video Format bFormatType : 0x%02X.");
  return s.Next(d);
}

// The length is the only rule for this format; the GUID and packet length it carries are not
// checked.
Position StreamBased(Scope &s, Position d) {
  s.found = true;
  LengthRule(s.j, d, 24, 745, "Stream Based Video Format Descriptor bLength is not 24.",
             "Stream Based Video Format bLength : %d.");
  return s.Next(d);
}

}  // namespace stream_formats
}  // namespace

Position StreamBasedFormat(Scope &s, Position format) { return stream_formats::StreamBased(s, format); }
Position DvFormat(Scope &s, Position format) { return stream_formats::Dv(s, format); }
// Both pack formats run the same rules, so a change in PackFormat affects the two; what differs
// belongs in their tables.
Position Mpeg1SystemStreamFormat(Scope &s, Position format) {
  return stream_formats::PackFormat(s, format, stream_formats::kMpeg1);
}
Position Mpeg2ProgramStreamFormat(Scope &s, Position format) {
  return stream_formats::PackFormat(s, format, stream_formats::kMpeg2Ps);
}
Position Mpeg2TransportStreamFormat(Scope &s, Position format) { return stream_formats::TransportStream(s, format); }

}  // namespace uvc::format_body
