// The isochronous video streams of a simulated camera's VideoStreaming
// interfaces. While an alternate setting other than 0 is selected, each read
// of its isochronous IN endpoint returns one payload (UVC 1.1 2.4.3.3): a
// two-byte header (bHeaderLength 2; bmHeaderInfo with EOH, the frame ID that
// toggles with every new frame, and EOF on the payload that ends a frame)
// followed by filler bytes of the frame. A payload is as long as the read,
// at most the alternate setting's bytes per service interval; a frame is the
// committed dwMaxVideoFrameSize long. Selecting an alternate setting starts
// the stream afresh.
//
// Faulty knob ("stream" in the "uvc" section):
//   "failRead": n   the n-th read after an alternate setting was selected
//                   (counting from 1) ends with a transaction error
#pragma once

#include <rigsim/usb.h>

#include <platform/export.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rigsim {

struct UvcStreamSetup {
  uint32_t failRead = 0;  // 0: every read succeeds
};

class KX_EXPORT UvcStreamModel {
 public:
  // One alternate setting (not 0) of a VideoStreaming interface with an
  // isochronous IN endpoint.
  struct Alternate {
    uint8_t interface = 0;
    uint8_t alternate = 0;
    uint8_t endpoint = 0;
    uint32_t bytesPerInterval = 0;
  };

  UvcStreamModel() = default;
  // `superSpeed`: the capacity comes from the endpoint's SuperSpeed companion.
  UvcStreamModel(UvcStreamSetup setup, std::span<const uint8_t> configuration, bool superSpeed);

  // The alternate setting that `endpoint` streams from while `alternateOf`
  // says which setting each interface has selected; null when none does.
  template <typename AlternateOf>
  const Alternate* Streaming(uint8_t endpoint, AlternateOf alternateOf) const {
    for (const Alternate& a : alternates_)
      if (a.endpoint == endpoint && alternateOf(a.interface) == a.alternate) return &a;
    return nullptr;
  }
  // A new alternate setting of `interface`: its stream starts afresh.
  void Select(uint8_t interface);
  // One read of `data.size()` bytes: the payload, with `frameSize` the
  // committed frame length (0: each payload ends a frame).
  DeviceReply Read(const Alternate& alternate, std::span<uint8_t> data, uint32_t frameSize);
  const std::vector<Alternate>& Alternates() const { return alternates_; }

 private:
  struct State {
    uint8_t interface = 0;
    uint32_t reads = 0;
    uint32_t frameLeft = 0;  // bytes of the current frame still to send; 0 before a frame starts
    uint8_t frameId = 1;     // the first frame carries FID 0
  };
  State& StateOf(uint8_t interface);

  UvcStreamSetup setup_;
  std::vector<Alternate> alternates_;
  std::vector<State> states_;
};

// The capacity of an isochronous endpoint per service interval: without a
// companion wMaxPacketSize bits 0-10 times one plus bits 11-12 (USB 2.0
// 9.6.6); with one the companion's wBytesPerInterval.
KX_EXPORT uint32_t UvcIsochCapacity(uint16_t wMaxPacketSize, std::optional<uint16_t> companionBytesPerInterval);

}  // namespace rigsim
