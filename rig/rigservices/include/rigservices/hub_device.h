// A hub on the bus under test and its downstream ports. The hub reads its
// hub descriptor at construction, makes one CHubPort per downstream port,
// opens its status-change interrupt endpoint and keeps the first part of its
// configuration descriptor. Hub ports send hub-class requests to their hub
// and translate between the USB 2 and SuperSpeed status formats.
//
// The hub owns its ports and its status-change endpoint; not copyable.
#pragma once

#include <rigservices/device.h>
#include <rigservices/port.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <vector>

// Models a hub as one device object and a set of port objects that point back to it. A port
// operation becomes a hub-class request whose index carries the port number, and the hub object is
// the way to the bus. Port state comes back as a 4-byte status and change pair, from which the bit
// queries answer. Since a port holds only a plain pointer to its hub, it must not be used once the
// hub is gone.
class CHubDevice;

#pragma pack(push, 1)
// Packed to match the 4 bytes a hub returns, status first, both little-endian. Bytes 01 01 01 00
// read as status 0x0101 and change 0x0001 on a little-endian host.
struct _FW_USB_PORT_STATUS_AND_CHANGE {
  uint16_t wPortStatus;
  uint16_t wPortChange;
};
struct _FW_USB_HUB_STATUS_AND_CHANGE {
  uint16_t wHubStatus;
  uint16_t wHubChange;
};
#pragma pack(pop)

using tagTS_TT_RETURN_FLAGS = uint32_t;

class KX_EXPORT CHubPort : public CPort {
 public:
  CHubPort(CHubDevice* hub, unsigned char portNumber);
  // Copies the hub pointer, not the hub: the copy addresses the same physical port and must not
  // outlive that hub either.
  CHubPort(const CHubPort&) = default;
  CHubPort& operator=(const CHubPort&) = default;
  ~CHubPort() override = default;

  RETURN_CODE Resume() override;
  RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector, void* status) override;
  RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector) override;
  RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char a, unsigned char b,
                             unsigned char* result) override;
  RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, tagTS_TEST_MODE_SELECTOR test,
                             tagTS_PORT_INDICATOR_MODE indicator) override;
  RETURN_CODE ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned short value, void* data) override;
  RETURN_CODE ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char value) override;
  CDevice* ReEnumerate(bool configure, RETURN_CODE* result, bool warmReset, bool skipReset) override;
  RETURN_CODE L1Suspend(unsigned char, unsigned char hird, unsigned char high, unsigned char* result,
                        unsigned char flag) override;
  RETURN_CODE L1Resume(unsigned char value) override;
  RETURN_CODE GetPortStatus(unsigned char type, unsigned short length, void* buffer) override;
  RETURN_CODE GetPortStatus(void* buffer) override;
  _USB_DEVICE_SPEED GetDeviceSpeed() override;
  RETURN_CODE GetLinkPartnerDescriptor() override;
  RETURN_CODE SupportsL1C(bool& supported) override;
  RETURN_CODE SetAndTestPortFeature(unsigned char* result, unsigned short hird, unsigned char high,
                                    unsigned char flag) override;
  /* 28 */ virtual RETURN_CODE GetPortSSStatusBitState(_FW_USB_PORT_STATUS_AND_CHANGE& status,
                                                       tagFW_HUB_PORT_FEATURE_SELECTOR selector);
  /* 29 */ virtual RETURN_CODE GetPortNonSSStatusBitState(_FW_USB_PORT_STATUS_AND_CHANGE& status,
                                                          tagFW_HUB_PORT_FEATURE_SELECTOR selector);

  CHubDevice* GetHubDevice() const { return m_pHub; }
  // One-way: the flag starts false, and the class declares no call that clears it.
  void SetL1CSupport() { m_bL1Capable = true; }

 private:
  // GetPortStatus's word, all 4 bytes of it, or a failure (a short answer
  // gives Transfer insufficient data) and a word of zeros.
  RETURN_CODE ReadStatusWord(_FW_USB_PORT_STATUS_AND_CHANGE& status);
  // The defaults suit requests without a data stage. With data, the caller's buffer must hold
  // `length` bytes.
  RETURN_CODE SendToHub(bool in, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, void* data = nullptr,
                        uint16_t length = 0);
  // Packs the port number into the low byte and a request-specific value into the high byte: port
  // 3 with high 0x02 gives 0x0203.
  uint16_t PortIndex(uint8_t high) const { return static_cast<uint16_t>(high << 8 | m_PortNumber); }

  CHubDevice* m_pHub = nullptr;
  bool m_bL1Capable = false;
};

class KX_EXPORT CHubDevice : public CDevice {
 public:
  CHubDevice(CTSInterface* iface, unsigned char address, const _USB_DEVICE_DESCRIPTOR* descriptor,
             const _USB_ENDPOINT_DESCRIPTOR* statusEndpoint,
             const _USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR* companion, _USB_DEVICE_SPEED speed,
             uint32_t routeString, unsigned char rootPort, unsigned char parentHubAddress,
             unsigned char parentHubPort, unsigned char slotId, void* ep0Handle);
  // Takes the port count from the caller and carries no status endpoint descriptor, so check
  // StatusChangeEndpointOpened() before relying on status-change reads.
  CHubDevice(CTSInterface* iface, unsigned char address, const _USB_DEVICE_DESCRIPTOR* descriptor,
             _USB_DEVICE_SPEED speed, uint32_t routeString, unsigned char rootPort, unsigned char parentHubAddress,
             unsigned char parentHubPort, unsigned char slotId, void* ep0Handle, unsigned char portCount);
  // The ports and the status endpoint are held by raw pointers, which their members do not free,
  // so releasing them rests on this destructor.
  ~CHubDevice() override;

  unsigned char GetNoOfPorts() const { return m_NumberOfPorts; }
  CHubPort* GetHubPort(unsigned char n) const;
  CDevice* GetDeviceOnPort(unsigned char n) const;
  bool IsPortIndicatorSupported() const { return m_bPortIndicators; }
  bool IsHubSingleGangPowered() const { return m_bGangPowered; }
  bool IsHubGangOvercurrent() const { return m_bGangOverCurrent; }
  bool IsMultiTT() const { return m_bMultiTT; }
  bool StatusChangeEndpointOpened() const { return m_bStatusEndpointOpened; }
  // Tests bit 6 of the configuration's attributes byte: 0xE0 gives true, 0x80 false. It is also
  // false while the stored descriptor is still zeros.
  bool IsSelfPowered() const { return (m_ConfigDescriptor[7] & 0x40) != 0; }
  // The raw descriptor byte, not milliamperes. USB counts it in 2 mA units below SuperSpeed and 8
  // mA units at SuperSpeed, so 50 means 100 mA or 400 mA.
  uint8_t GetMaxPower() const { return m_ConfigDescriptor[8]; }
  // Self-powered yet still drawing from the bus: attributes 0xE0 with power 50 gives true, with
  // power 0 false.
  bool IsHybridPowered() const { return IsSelfPowered() && GetMaxPower() != 0; }
  static unsigned char CalculateFSHubInterval(unsigned char bInterval);

  // USB reports changes as a bitmap, bit 0 for the hub and bit n for port n. A 7-port hub fits in
  // one byte; an 8-port hub needs two.
  RETURN_CODE ReadStatusChangeEndpoint(void* buffer, uint32_t length, uint32_t timeout);
  // Replaces the branch on downstream port `port` by a fresh enumeration
  // (the flags as CPort::ReEnumerate takes them); null without a node.
  CDevice* ReEnumeratePort(unsigned char port, bool configure, RETURN_CODE* result, bool warmReset, bool skipReset);

  RETURN_CODE GetHubStatus(_FW_USB_HUB_STATUS_AND_CHANGE* status);
  RETURN_CODE GetHubDeviceStatus(void* status);
  // Endpoint, address, type and direction together identify the buffer to clear. For a hub with a
  // single TT, USB 2.0 expects port 1; IsMultiTT() tells the two kinds apart.
  RETURN_CODE ClearTT(unsigned char port, unsigned char endpoint, unsigned char deviceAddress,
                      tagTS_USB_ENDPOINT_TYPE type, unsigned char direction, void* handle);
  RETURN_CODE ResetTT(unsigned char port, void* handle);
  // USB 2.0 requires the TT to be stopped with StopTT first, and ResetTT is what starts it again
  // afterwards.
  RETURN_CODE GetTTState(unsigned char port, tagTS_TT_RETURN_FLAGS* state);
  RETURN_CODE StopTT(unsigned char port, void* handle);

  // One hub-class request to the hub's ports or TTs (recipient other).
  RETURN_CODE PortRequest(bool in, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, void* data, uint16_t length,
                          void* handle = nullptr);

 private:
  void CreatePorts(unsigned char count);
  // The endpoint is a reference, so a null descriptor pointer must be ruled out before the call.
  // The companion stays a pointer because USB 2 endpoints have none.
  void OpenStatusEndpoint(const _USB_ENDPOINT_DESCRIPTOR& endpoint,
                          const _USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR* companion);
  void TakeHubKind();
  // Relies on the order of the speed enum: a value added after UsbSuperSpeedPlusGen2x2 is not
  // counted until this bound moves.
  bool IsSuperSpeedSpeed() const { return m_DeviceSpeed >= UsbSuperSpeed && m_DeviceSpeed <= UsbSuperSpeedPlusGen2x2; }

  CEndPoint* m_pStatusEndpoint = nullptr;
  bool m_bPortIndicators = false;
  bool m_bGangPowered = false;
  bool m_bGangOverCurrent = false;
  bool m_bMultiTT = false;
  uint8_t m_NumberOfPorts = 0;
  std::vector<CHubPort*> m_Ports;
  bool m_bStatusEndpointOpened = false;
  // Exactly the 9-byte configuration header. The power queries index bytes 7 and 8, so it cannot
  // shrink.
  std::array<uint8_t, 9> m_ConfigDescriptor{};
};
