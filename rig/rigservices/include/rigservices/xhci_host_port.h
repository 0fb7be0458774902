// A root port of an xHCI controller on the test stack: reads and writes the
// port's own operational registers (PORTSC, PORTPMSC, PORTLI) and decodes
// them into the hub-class vocabulary the tests use.
#pragma once

#include <rigservices/port.h>

#include <platform/export.h>

#include <cstdint>

using _PORTPMSCn = uint32_t;
using _PORTLI = uint32_t;

// Turns a root port number into the selectors of that port's registers and puts the CHostPort
// operations on top of them. The selector helpers return the register space and offset in the form
// the interface's ReadRegister and WriteRegister take. Status goes out through the caller's
// pointers, while the return value carries the result code. The protocol version is held beside
// this as two plain bytes with their own setters.
class KX_EXPORT CXHCIHostPort : public CHostPort {
 public:
  static constexpr uint32_t kOperationalSpace = 1;
  static constexpr uint32_t kResumeSignalMs = 50;
  static constexpr uint32_t kL1PollMs = 2;

  CXHCIHostPort(CTSInterface* iface, CDeviceNode** topologyRoot, unsigned char portNumber);

  RETURN_CODE Resume() override;
  RETURN_CODE Reset(bool warm) override;
  RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector, void* status) override;
  RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector) override;
  RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char a, unsigned char b,
                             unsigned char* result) override;
  RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, tagTS_TEST_MODE_SELECTOR test,
                             tagTS_PORT_INDICATOR_MODE indicator) override;
  using CHostPort::ClearPortFeature;
  using CHostPort::GetPortStatus;
  RETURN_CODE L1Suspend(unsigned char deviceSlot, unsigned char besl, unsigned char, unsigned char* l1Status,
                        unsigned char remoteWake) override;
  RETURN_CODE L1Resume(unsigned char value) override;
  // Declaring this name here would hide the other GetPortStatus overloads of CHostPort, so the
  // using-declaration above has to stay.
  RETURN_CODE GetPortStatus(void* status) override;
  _USB_DEVICE_SPEED GetDeviceSpeed() override;
  RETURN_CODE GetLinkPartnerDescriptor() override;
  RETURN_CODE SetPortStatus(tagFW_HOST_PORT_STATUS value) override;
  /* 28 */ virtual RETURN_CODE GetPortPMStatus(_PORTPMSCn* value);
  /* 29 */ virtual RETURN_CODE GetPortLI(_PORTLI* value);
  /* 30 */ virtual RETURN_CODE SetPortPMFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector,
                                                tagTS_TEST_MODE_SELECTOR test, tagTS_PORT_INDICATOR_MODE indicator,
                                                unsigned char deviceSlot, unsigned char besl,
                                                unsigned char remoteWake);

  unsigned char GetMajorVersion() const { return m_MajorVersion; }
  unsigned char GetMinorVersion() const { return m_MinorVersion; }
  // Stores the byte unchecked; nothing is written to the controller.
  void SetMajorVersion(unsigned char version) { m_MajorVersion = version; }
  void SetMinorVersion(unsigned char version) { m_MinorVersion = version; }

  // Port numbers count from 1: xHCI places PORTSC at 0x400 + 16 * (n - 1), folded here into 0x3F0
  // + 16 * n. Port 1 gives 0x400 and port 2 gives 0x410; port 0 would land at 0x3F0, before the
  // first port's registers.
  tagRegSelector PortSC() const { return {kOperationalSpace, 0x3F0u + 16u * m_PortNumber}; }
  tagRegSelector PortPMSC() const { return {kOperationalSpace, 0x3F4u + 16u * m_PortNumber}; }
  // Third register of the same 16-byte set, so port 2 gives 0x3F8 + 32 = 0x418.
  tagRegSelector PortLI() const { return {kOperationalSpace, 0x3F8u + 16u * m_PortNumber}; }

 private:
  uint8_t m_MajorVersion = 0;
  uint8_t m_MinorVersion = 0;
};
