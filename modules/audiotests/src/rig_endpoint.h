// An endpoint of the device under test on the rig's host-controller
// interface, built as for any device (zeroed generator capabilities), behind
// whichever of the module's endpoint interfaces a test takes. The set-up steps
// are the same for every kind; only the transfer type and the name of the
// transfer call differ, which each user supplies.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <rigservices/test_device_endpoint.h>

namespace uac3 {

template <class Interface>
class RigEndpoint : public Interface {
 public:
  RigEndpoint(CTSInterface* iface, CDevice* device, uint8_t bEndpointAddress)
      : m_endpoint(std::make_unique<CTestDeviceEndPoint>(iface, device, _TEST_USB2_EP_GEN_CAPABILITIES{},
                                                         bEndpointAddress, false)) {}

  RETURN_CODE SetBInterval(uint8_t bInterval) override { return m_endpoint->SetBInterval(bInterval); }
  RETURN_CODE Open() override { return m_endpoint->Open(); }

 protected:
  void Setup(tagTS_USB_ENDPOINT_TYPE transferType, uint8_t endpointAddress, uint16_t maxPacketSize, bool highBandwidth) {
    (void)m_endpoint->SetTransferType(transferType);
    (void)m_endpoint->SetEndPointAddress(endpointAddress);
    (void)m_endpoint->SetMaxPacketSize(maxPacketSize);
    if (highBandwidth) (void)m_endpoint->EnableHighBandwidth(true);
  }
  RETURN_CODE Commit() { return m_endpoint->CommitChanges(false, true); }
  // One IN transfer into `buffer`, waited on for at most `timeout`.
  RETURN_CODE ReadInto(std::span<uint8_t> buffer, uint32_t timeout) {
    return m_endpoint->DoTransfer(buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr, timeout, 0xFF, 0x80);
  }

 private:
  std::unique_ptr<CTestDeviceEndPoint> m_endpoint;
};

}  // namespace uac3
