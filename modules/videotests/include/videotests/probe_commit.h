// The probe and commit controls of a VideoStreaming interface: the 34-byte
// block every probe and commit request carries, the record of the four
// fields that GET_MIN, GET_MAX, GET_DEF and GET_RES yield, the attribute
// reads and one negotiation step (probe SET_CUR, probe GET_CUR, commit
// SET_CUR). The helpers log lines, never numbered assertions, and leave
// the verdict to their caller.
#pragma once

#include <array>
#include <cstdint>

#include <platform/export.h>

#include "videotests/requests.h"

// The probe/commit data block as it goes on the wire: little-endian, packed.
struct VS_PROBE_COMMIT_DATA {
  static constexpr uint16_t kWireLength = 34;
  std::array<uint8_t, kWireLength> bytes{};

  // Offsets of the fields the test reads or writes.
  static constexpr size_t kHint = 0;
  static constexpr size_t kFormatIndex = 2;
  static constexpr size_t kFrameIndex = 3;
  static constexpr size_t kFrameInterval = 4;
  static constexpr size_t kKeyFrameRate = 8;
  static constexpr size_t kPFrameRate = 10;
  static constexpr size_t kCompQuality = 12;
  static constexpr size_t kCompWindowSize = 14;
  static constexpr size_t kMaxVideoFrameSize = 18;
  static constexpr size_t kMaxPayloadTransferSize = 22;

  uint16_t Word(size_t offset) const { return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8); }
  uint32_t Dword(size_t offset) const {
    return static_cast<uint32_t>(Word(offset)) | static_cast<uint32_t>(Word(offset + 2)) << 16;
  }
  void SetWord(size_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
  }
  void SetDword(size_t offset, uint32_t value) {
    SetWord(offset, static_cast<uint16_t>(value));
    SetWord(offset + 2, static_cast<uint16_t>(value >> 16));
  }
};

// What one GET_MIN, GET_MAX, GET_DEF or GET_RES of the probe control yields:
// the words at offsets 8, 10, 12 and 14 of the answer.
struct VS_PROBE_FIELDS {
  uint16_t wKeyFrameRate = 0;
  uint16_t wPFrameRate = 0;
  uint16_t wCompQuality = 0;
  uint16_t wCompWindowSize = 0;
};

namespace uvc {

inline constexpr uint8_t kProbeControl = 1;
inline constexpr uint8_t kCommitControl = 2;

// Where the probe and commit controls are: the VideoStreaming interface
// they belong to and the function's VideoControl interface, whose Request
// Error Code Control explains a STALL.
struct ProbeTarget {
  uint8_t streamingInterface = 0;
  uint8_t controlInterface = 0;
};

// The four values of a field record by position (0 wKeyFrameRate .. 3 wCompWindowSize).
KX_EXPORT uint16_t FieldAt(const VS_PROBE_FIELDS& fields, int index);

KX_EXPORT void ClearProbeData(VS_PROBE_COMMIT_DATA& block);
KX_EXPORT void SetProbeFormatFrame(VS_PROBE_COMMIT_DATA& block, uint8_t formatIndex, uint8_t frameIndex,
                                   uint32_t frameInterval);

// GET_MIN (led by a SET_CUR of the block), GET_MAX, GET_RES or GET_DEF of
// the control into `answer` (all 0 unless the read succeeded). A STALL whose
// Request Error Code can be read is a success with zeros. A length above 34
// is refused (0x80008009, nothing sent).
KX_EXPORT RETURN_CODE GetProbeAttribute(const RequestServices& services, const VS_PROBE_COMMIT_DATA& block,
                                        VS_PROBE_FIELDS& answer, uint8_t request, const ProbeTarget& target,
                                        uint8_t selector, uint16_t length = VS_PROBE_COMMIT_DATA::kWireLength);

// The field values one negotiation step proposes, with the bmHint that gives one of them priority.
struct ProbeProposal {
  uint16_t bmHint = 0;
  VS_PROBE_FIELDS fields;
};

// One step: the proposal written into the block, probe SET_CUR, probe
// GET_CUR (whose answer replaces the block), commit SET_CUR of the block.
// The result reports the commit alone. A length above 34 is refused
// (0x80008009, nothing sent).
KX_EXPORT RETURN_CODE NegotiateProbeCommit(const RequestServices& services, VS_PROBE_COMMIT_DATA& block,
                                           const ProbeTarget& target, uint8_t selector, uint16_t length,
                                           const ProbeProposal& proposal);

}  // namespace uvc
