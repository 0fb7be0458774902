// The memory-space requests of a full UAC 3.0 function: the Interrupt
// Enable attribute of every AudioControl entity (TD 4.62) and, with a
// Memory request to an entity that does not exist and a watch on the
// status interrupt endpoint, TD 4.59.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "audiotests/checks.h"
#include "audiotests/requests.h"

namespace uac3 {

inline constexpr uint8_t kRequestInterruptEnable = 0x04;

// TD 4.62: INTEN of every entity of every AudioControl interface, addressed
// to that interface. Returns when the walk is done or the test ended.
KX_EXPORT void InterruptEnableTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                   uint8_t configurationIndex);

// The status interrupt endpoint of the AudioControl interface, built on the
// rig's host-controller interface; closed and freed when destroyed.
class KX_EXPORT StatusEndpoint {
 public:
  virtual ~StatusEndpoint();
  // Interrupt transfer type, endpoint address, wMaxPacketSize and high
  // bandwidth: steps whose results the test does not examine.
  virtual void Configure(uint8_t endpointAddress, uint16_t maxPacketSize) = 0;
  virtual RETURN_CODE SetBInterval(uint8_t bInterval) = 0;
  virtual RETURN_CODE CommitChanges() = 0;
  virtual RETURN_CODE Open() = 0;
  // One read into `buffer`, waited on for at most `timeout` (the rig's
  // services wait 90 ms for any value below 100); 0x80004000 when nothing
  // arrived.
  virtual RETURN_CODE Read(std::span<uint8_t> buffer, uint32_t timeout) = 0;
};

struct MemoryRequestServices {
  RequestServices requests;
  // A closed endpoint object for the device under test, built with the
  // endpoint descriptor's bEndpointAddress.
  std::function<std::unique_ptr<StatusEndpoint>(uint8_t bEndpointAddress)> newStatusEndpoint;
};

// TD 4.59: the Memory request to entity 0x63 on interface 0x63, then INTEN
// of every entity (addressed to interface 0) with the interrupt endpoint
// watched after each supported sequence.
KX_EXPORT void MemoryRequestTest(Uac3Log& log, const MemoryRequestServices& device, std::span<const uint8_t> set,
                                 uint8_t configurationIndex);

}  // namespace uac3
