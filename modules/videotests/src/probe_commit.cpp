/*
 * Carries out the control requests by which a host and a video device agree on streaming
 * parameters. A caller fills a block with format, frame and interval, reads the device's limits
 * for it with GetProbeAttribute, and then lets NegotiateProbeCommit propose values, read back the
 * device's answer and commit it. The block is the shared state: a successful read back replaces
 * its bytes, so later steps work on what the device answered. Stalled requests are followed by a
 * read of the Request Error Code from the control interface, and its result becomes the result of
 * the call where the stalled request decides it.
 */
#include "videotests/probe_commit.h"

#include <algorithm>

namespace uvc {

namespace {

using Scratch = std::array<uint8_t, VS_PROBE_COMMIT_DATA::kWireLength>;

constexpr bool LengthFits(uint16_t length) { return length <= VS_PROBE_COMMIT_DATA::kWireLength; }

// The length must have passed LengthFits, since the block holds only kWireLength bytes. The cast
// is needed because the request's buffer pointer is not const.
RETURN_CODE SendSet(const RequestServices& services, const ProbeTarget& target, uint8_t selector, uint16_t length,
                    const VS_PROBE_COMMIT_DATA& block) {
  tagTS_CONTROL_REQUEST control = ClassRequest(kSetCur, selector, 0, target.streamingInterface);
  control.pOutBuffer = const_cast<uint8_t*>(block.bytes.data());
  control.outLength = length;
  control.inLength = length;
  return services.send(control);
}

RETURN_CODE SendGet(const RequestServices& services, const ProbeTarget& target, uint8_t request, uint8_t selector,
                    uint16_t length, Scratch& answer) {
  // Cleared first, so that bytes the device does not send read as 0.
  answer.fill(0);
  tagTS_CONTROL_REQUEST control = ClassRequest(request, selector, 0, target.streamingInterface);
  control.pInBuffer = answer.data();
  control.inLength = length;
  control.outLength = length;
  return services.send(control);
}

// The Request Error Code after a STALL: 0 when it cannot be read. The
// result is the read's own code.
RETURN_CODE ReadErrorCode(const RequestServices& services, const ProbeTarget& target, uint8_t& code) {
  code = 0;
  uint8_t read = 0;
  // The code is read from the control interface, although the stalled request went to the
  // streaming interface.
  const RETURN_CODE rc = services.send(RequestErrorCodeRequest(target.controlInterface, &read));
  if (rc >= 0) code = read;
  return rc;
}

// The format must take exactly one unsigned value. The result tells whether the error code could
// be read, not that a request stalled, so callers that pass it on can return a success after a
// stall.
RETURN_CODE LogStall(const RequestServices& services, const ProbeTarget& target, const char* format) {
  uint8_t code = 0;
  const RETURN_CODE rc = ReadErrorCode(services, target, code);
  LogAt(services, TEST_STATUS_ERROR, 0, format, static_cast<unsigned>(code));
  return rc;
}

VS_PROBE_FIELDS FieldsOf(const Scratch& answer) {
  // Words are little-endian: bytes 0x10 0x27 give 0x2710, which is 10000.
  const auto word = [&](size_t offset) { return static_cast<uint16_t>(answer[offset] | answer[offset + 1] << 8); };
  return {word(VS_PROBE_COMMIT_DATA::kKeyFrameRate), word(VS_PROBE_COMMIT_DATA::kPFrameRate),
          word(VS_PROBE_COMMIT_DATA::kCompQuality), word(VS_PROBE_COMMIT_DATA::kCompWindowSize)};
}

// Only the hint and the four fields are written. Format, frame, interval and the payload size keep
// what the block held before.
void WriteProposal(VS_PROBE_COMMIT_DATA& block, const ProbeProposal& proposal) {
  block.SetWord(VS_PROBE_COMMIT_DATA::kHint, proposal.bmHint);
  block.SetWord(VS_PROBE_COMMIT_DATA::kKeyFrameRate, proposal.fields.wKeyFrameRate);
  block.SetWord(VS_PROBE_COMMIT_DATA::kPFrameRate, proposal.fields.wPFrameRate);
  block.SetWord(VS_PROBE_COMMIT_DATA::kCompQuality, proposal.fields.wCompQuality);
  block.SetWord(VS_PROBE_COMMIT_DATA::kCompWindowSize, proposal.fields.wCompWindowSize);
}

}  // namespace

// The order matches the columns of the cycle table and the names in probe_cycles.cpp. An index
// outside 0 to 2 gives wCompWindowSize.
uint16_t FieldAt(const VS_PROBE_FIELDS& fields, int index) {
  switch (index) {
    case 0: return fields.wKeyFrameRate;
    case 1: return fields.wPFrameRate;
    case 2: return fields.wCompQuality;
    default: return fields.wCompWindowSize;
  }
}

void ClearProbeData(VS_PROBE_COMMIT_DATA& block) { block.bytes.fill(0); }

void SetProbeFormatFrame(VS_PROBE_COMMIT_DATA& block, uint8_t formatIndex, uint8_t frameIndex,
                         uint32_t frameInterval) {
  block.bytes[VS_PROBE_COMMIT_DATA::kFormatIndex] = formatIndex;
  block.bytes[VS_PROBE_COMMIT_DATA::kFrameIndex] = frameIndex;
  block.SetDword(VS_PROBE_COMMIT_DATA::kFrameInterval, frameInterval);
}

RETURN_CODE GetProbeAttribute(const RequestServices& services, const VS_PROBE_COMMIT_DATA& block,
                              VS_PROBE_FIELDS& answer, uint8_t request, const ProbeTarget& target, uint8_t selector,
                              uint16_t length) {
  // Cleared before anything can fail, so a caller that carries on after a failure works with zeros
  // and not with an older answer.
  answer = {};
  if (!LengthFits(length)) return kValueOutOfRange;
  // The minimum is asked of the block as proposed, so it is proposed first.
  if (request == kGetMin && SendSet(services, target, selector, length, block) == kStalled)
    LogStall(services, target, "The SET_CUR request to Commit control Stalled with Error Code: 0x%02X.");
  Scratch scratch{};
  const RETURN_CODE rc = SendGet(services, target, request, selector, length, scratch);
  if (rc >= 0) {
    answer = FieldsOf(scratch);
    return rc;
  }
  // Other failures go back unlogged; only a stall has an error code worth reading.
  if (rc != kStalled) return rc;
  const RETURN_CODE codeRead =
      LogStall(services, target, "The GET_CUR request to Commit control Stalled with Error Code: 0x%02X.");
  LogAt(services, TEST_STATUS_ERROR, 0,
        "The request to Probe control Stalled, consequently the value will be 0 and not be accurate.");
  return codeRead;
}

RETURN_CODE NegotiateProbeCommit(const RequestServices& services, VS_PROBE_COMMIT_DATA& block,
                                 const ProbeTarget& target, uint8_t selector, uint16_t length,
                                 const ProbeProposal& proposal) {
  // Checked before the block is touched, so a refused length leaves it unchanged.
  if (!LengthFits(length)) return kValueOutOfRange;
  WriteProposal(block, proposal);
  LogAt(services, TEST_STATUS_INFO, 0, "Probe and Commit Negotiation for Format: %x , Frame: %x and FrameInterval: %d.",
        block.bytes[VS_PROBE_COMMIT_DATA::kFormatIndex], block.bytes[VS_PROBE_COMMIT_DATA::kFrameIndex],
        static_cast<int>(block.Dword(VS_PROBE_COMMIT_DATA::kFrameInterval)));
  LogAt(services, TEST_STATUS_INFO, 0,
        "Probe and Commit Negotiation with bmHint: %x , wKeyFrameRate: %x , wPFrameRate: %x , wCompQuality: %x and "
        "wCompWindowSize: %x.",
        proposal.bmHint, proposal.fields.wKeyFrameRate, proposal.fields.wPFrameRate, proposal.fields.wCompQuality,
        proposal.fields.wCompWindowSize);

  // Neither a failed SET_CUR nor a failed GET_CUR on the probe control ends the negotiation; the
  // result depends on the commit alone.
  const RETURN_CODE probeSet = SendSet(services, target, selector, length, block);
  if (probeSet >= 0)
    LogAt(services, TEST_STATUS_INFO, 0, "SET_CUR to Probe Control succeeded.");
  else if (probeSet == kStalled)
    LogStall(services, target, "The SET_CUR request to Probe control Stalled with Error Code: 0x%02X.");

  Scratch scratch{};
  const RETURN_CODE probeGet = SendGet(services, target, kGetCur, selector, length, scratch);
  if (probeGet >= 0) {
    LogAt(services, TEST_STATUS_INFO, 0, "GET_CUR to Probe Control succeeded.");
    // From here on the block holds the device's answer, including its payload size. When the read
    // fails, the proposal stays in place and is what gets committed.
    block.bytes = scratch;
  } else if (probeGet == kStalled) {
    LogStall(services, target, "The GET_CUR request to Commit control Stalled with Error Code: 0x%02X.");
  }

  // The commit goes to kCommitControl whatever selector the probe requests used.
  const RETURN_CODE commit = SendSet(services, target, kCommitControl, length, block);
  if (commit >= 0) {
    LogAt(services, TEST_STATUS_INFO, 0, "SET_CUR to Commit Control succeeded.");
    return commit;
  }
  if (commit != kStalled) return commit;
  return LogStall(services, target, "The SET_CUR request to Commit control Stalled with Error Code: 0x%02X.");
}

}  // namespace uvc
