// How the probe/commit test judges a VideoStreaming interface's probe
// control: the range check of its MIN, MAX, DEF and RES field by field,
// the flags a stream-based format must not raise, and the negotiation
// cycles that give one parameter priority, step it down and check that the
// bandwidth the device then asks for fits an alternate setting and does not
// grow. What differs between the cycles of the format and frame kinds
// (start line, error line, whether the stream is started, strictness and
// payload lines) is a table of rows.
#pragma once

#include <cstdint>
#include <span>

#include <platform/export.h>

#include "videotests/device_state.h"
#include "videotests/frame.h"
#include "videotests/probe_commit.h"
#include "videotests/requests.h"

namespace uvc {

enum class ProbeFormatKind : uint8_t {
  kDv,
  kMpeg2Ts,
  kMjpegContinuous,
  kMjpegDiscrete,
  kUncompressedContinuous,
  kUncompressedDiscrete,
};

// The parameter a cycle gives priority to; the fields in their record order.
enum class ProbeCycle : uint8_t { kKeyFrameRate, kPFrameRate, kCompQuality, kCompWindowSize, kFrameInterval };

// Everything the checks of one streaming interface share: the requests, the
// log, SET_INTERFACE, the configuration with the interface and what remains
// of its function, and the block and the four records the test owns.
struct ProbeSession {
  const RequestServices& services;
  VideoLog& log;
  const DeviceStateServices& state;
  BlockView view;
  Position interface = nullptr;
  uint16_t remaining = 0;
  bool fullSpeed = false;
  ProbeTarget target;
  TEST_STATUS& status;

  VS_PROBE_COMMIT_DATA block;
  VS_PROBE_FIELDS min, max, def, res;
};

// The four reads at (format, frame, interval) and the checks of each field.
KX_EXPORT void ProbeRangeCheck(ProbeSession& session, uint8_t formatIndex, uint8_t frameIndex, uint32_t interval);
// D0 and D1 of a DV or MPEG-2 TS format's bmaControls byte.
KX_EXPORT void CheckStreamBasedFlags(ProbeSession& session, ProbeFormatKind kind, uint8_t bmaControls);
// A stream-based format after its cleared block: range check, flags, and
// the wCompQuality and wCompWindowSize cycles its D2 and D3 ask for.
KX_EXPORT void NegotiateStreamBasedFormat(ProbeSession& session, ProbeFormatKind kind, uint8_t formatIndex,
                                          uint8_t bmaControls);
// One frame of a frame-based format after its cleared block: the
// frame-interval cycle over `intervals`, then the field pass.
KX_EXPORT void NegotiateFrame(ProbeSession& session, ProbeFormatKind kind, uint8_t formatIndex, uint8_t frameIndex,
                              uint8_t bmaControls, std::span<const uint32_t> intervals);
// One cycle over a field from MAX down by RES (MIN itself is never
// negotiated); `interval` is shown for frame-based formats.
KX_EXPORT void RunFieldCycle(ProbeSession& session, ProbeFormatKind kind, ProbeCycle field, const uint32_t* interval);

}  // namespace uvc
