// TD 4.37: isochronous audio moved for real. Packets captured from the IN
// data endpoints of the settings that declare auxiliary protocols have their
// service interval packet (SIP) framing checked; one packet goes to the
// first OUT data endpoint of the configuration, which must take it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "audiotests/checks.h"

namespace uac3 {

enum CaptureRows : uint32_t {
  UAC3_FMT_2_3_1_1_1_1 = 1007,
  UAC3_FMT_2_4_1 = 1020,
  UAC3_FMT_2_4_3 = 1022,
  UAC3_FMT_2_4_4 = 1023,
  UAC3_FMT_2_4_5 = 1024,
  UAC3_FMT_2_4_6 = 1025,
  UAC3_FMT_2_4_8 = 1027,
  UAC3_FMT_2_4_1_1 = 1028,
  UAC3_FMT_3_1_1 = 1047,
  UAC3_FMT_3_1_2 = 1048,
  UAC3_FMT_3_1_3 = 1049,
};

// The SIP framing at the start of one captured packet. Result 0, or
// 0x80000000 when a row was logged. Every packet checked counts toward the
// module's checked-SIP count, which only the module's unloading ends: a
// packet without a Header is judged against the packets before it.
KX_EXPORT RETURN_CODE CheckSipDescriptor(Uac3Log& log, std::span<const uint8_t> captured);

// Test-only: the checked-SIP count as the module keeps it, and its reset to
// the state of a freshly loaded module.
KX_EXPORT uint32_t CheckedSipCount();
KX_EXPORT void ResetCheckedSipCountForTesting();

// One isochronous data endpoint of the device under test, built on the
// rig's host-controller interface; closed and freed when destroyed.
class KX_EXPORT CaptureEndpoint {
 public:
  virtual ~CaptureEndpoint();
  // Isochronous transfer type, endpoint address (number and direction),
  // wMaxPacketSize and high bandwidth: steps whose results the test does
  // not examine.
  virtual void Configure(uint8_t endpointAddress, uint16_t maxPacketSize) = 0;
  virtual RETURN_CODE SetBInterval(uint8_t bInterval) = 0;
  virtual RETURN_CODE CommitChanges() = 0;
  virtual RETURN_CODE Open() = 0;
  // One transfer of `buffer` (an IN endpoint fills it), waited on for at
  // most `timeout` (the rig's services wait 90 ms for any value below 100).
  virtual RETURN_CODE Transfer(std::span<uint8_t> buffer, uint32_t timeout) = 0;
};

struct CaptureServices {
  std::function<RETURN_CODE(uint8_t interfaceNumber, uint8_t alternateSetting)> setInterface;
  // A closed endpoint object for the device under test, built with the
  // endpoint descriptor's bEndpointAddress.
  std::function<std::unique_ptr<CaptureEndpoint>(uint8_t bEndpointAddress)> newEndpoint;
};

// TD 4.37 after the common frame.
KX_EXPORT void AudioCaptureTest(Uac3Log& log, const CaptureServices& device, std::span<const uint8_t> set);

}  // namespace uac3
