// The probe and commit controls of a simulated video function's
// VideoStreaming interfaces (UVC 1.1 4.3.1.1): what a probe SET_CUR
// negotiates from the formats and frames the configuration declares, the
// ranges GET_MIN/MAX/RES/DEF answer, the commit, and the bandwidth the
// device then asks for.
//
// Request rules (selector 1 probe, 2 commit; entity 0; the Request Error
// Code of the function's VideoControl interface is left after each):
//   GET_LEN                 the block length of the function's version
//                           (26 UVC 1.0, 34 UVC 1.1, 48 UVC 1.5), 2 bytes
//   GET_INFO                0x03
//   SET_CUR                 wLength 26 to 48, missing bytes read as 0
//                           (strictLength: only the length); else STALL, 7
//   GET_CUR                 min(wLength, length) bytes of the probe or commit
//   GET_MIN/MAX/RES/DEF     (probe only) the format's ranges; the commit STALLs, 7
// A probe SET_CUR negotiates: format and frame indexes clamped to existing
// ones, the interval moved to the nearest supported one, the field values
// clamped to their ranges; dwMaxVideoFrameSize from the frame (w·h·bpp/8
// uncompressed, scaled by wCompQuality/10 compressed) and
// dwMaxPayloadTransferSize = ceil(frame size × service period / interval),
// capped at the largest alternate setting's capacity (maximum packet size
// times transactions per microframe, the packet size alone at full speed).
//
// Faulty knobs ("probe" in the "uvc" section):
//   "strictLength": true      SET_CUR refuses every wLength but the version's
//   "payloadAboveAlternates"  the payload goes past every alternate setting
//   "payloadRisesWith": "frameInterval" | "wKeyFrameRate" | "wPFrameRate" |
//       "wCompQuality" | "wCompWindowSize"   the payload grows as that
//       parameter falls (frameInterval: as the interval of a continuous
//       frame grows)
//   "timeout": "GET_MIN" | ..  that request of the probe control is not answered
//   "stall": { "GET_DEF": 7 } that request STALLs with that code
//   "getLen": 27              GET_LEN answers that length
//   "ranges": { "wKeyFrameRate": [min, max, res, def] }  the field's ranges in every format
#pragma once

#include <rigsim/usb.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace rigsim {

struct UvcFieldRange {
  uint16_t min = 0, max = 0, res = 0, def = 0;
};

struct UvcProbeSetup {
  bool strictLength = false;
  bool payloadAboveAlternates = false;
  std::optional<int> payloadRisesWith;  // 0..3 a field, 4 the frame interval
  std::map<uint8_t, bool> timeouts;     // bRequest -> not answered
  std::map<uint8_t, uint8_t> stalls;    // bRequest -> Request Error Code
  std::optional<uint16_t> getLen;
  std::map<int, UvcFieldRange> ranges;  // field 0..3 -> its ranges everywhere
};

inline constexpr int kUvcFrameIntervalParameter = 4;

class KX_EXPORT UvcProbeModel {
 public:
  struct Frame {
    uint8_t index = 0;
    uint16_t width = 0, height = 0;
    std::vector<uint32_t> intervals;                  // discrete
    std::optional<std::array<uint32_t, 3>> continuous;  // min, max, step
  };
  struct Format {
    uint8_t index = 0;
    uint8_t subtype = 0;
    uint8_t bitsPerPixel = 16;
    std::vector<Frame> frames;
  };
  struct Streaming {
    uint8_t interface = 0;
    uint8_t controlInterface = 0;
    uint16_t length = 34;
    std::vector<Format> formats;
    std::vector<uint16_t> alternates;  // wMaxPacketSize of each alternate setting's endpoint
    std::vector<uint8_t> probe, commit;
  };
  // One request it took, for the order a test sent them in.
  struct Record {
    uint8_t bRequest;
    uint8_t selector;
    uint8_t interface;
    uint16_t wLength;
  };

  UvcProbeModel() = default;
  UvcProbeModel(UvcProbeSetup setup, std::span<const uint8_t> configuration);

  bool Owns(const SetupPacket& setup) const;
  // The reply and the Request Error Code to leave on `controlInterface`.
  DeviceReply Request(const SetupPacket& setup, std::span<uint8_t> data, bool fullSpeed, uint8_t& controlInterface,
                      uint8_t& code);
  const std::vector<Record>& Requests() const { return record_; }
  void ClearRequests() { record_.clear(); }
  // A power cycle: probe and commit as made.
  void Restore();
  const Streaming* Find(uint8_t interface) const;
  // The frame length the commit control holds for `interface`
  // (dwMaxVideoFrameSize; 0 for an interface it does not serve).
  uint32_t CommittedFrameSize(uint8_t interface) const;

 private:
  Streaming* FindMutable(uint8_t interface);
  std::vector<uint8_t> Negotiate(const Streaming& s, std::span<const uint8_t> proposal, bool fullSpeed) const;
  std::vector<uint8_t> Ranges(const Streaming& s, uint8_t bRequest) const;
  UvcFieldRange RangeOf(const Format& format, int field) const;

  UvcProbeSetup setup_;
  std::vector<Streaming> streaming_;
  std::vector<Record> record_;
};

}  // namespace rigsim
