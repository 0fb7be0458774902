// The configurable test endpoints of the compliance test device: the host
// tells the firmware, per endpoint, the transfer type, packet size,
// direction, data pattern, loop-back and response behaviour it wants
// (vendor request 0x51), then moves data through the endpoint.
#pragma once

#include <rigservices/endpoint.h>

#include <platform/export.h>

#include <cstdint>

class CTestDevice;

#pragma pack(push, 1)
// Data of vendor request 0x51.
struct _TEST_EP_CHANGE_INFO {
  uint8_t flags;  // bit 0 enabled, bit 1 loop-back, bits 2-3 type, bits 4-5 transactions
  uint8_t address;
  uint16_t maxPacketSize;
  uint32_t pattern;
  uint32_t modifier;
  uint8_t period;
  uint8_t responseMode;
  uint8_t maxBurst;
  uint8_t mult;
};
static_assert(sizeof(_TEST_EP_CHANGE_INFO) == 16);

struct _TEST_USB2_EP_TYPE_CAPABILITIES {
  uint8_t supported;
  uint8_t unused;
  uint16_t maxPacketSize;
};
// One entry of a USB 2 device's endpoint table (20 bytes).
struct _TEST_USB2_EP_GEN_CAPABILITIES {
  uint8_t address;
  uint8_t partnerIndex;
  uint8_t flags;
  uint8_t responseModes;
  _TEST_USB2_EP_TYPE_CAPABILITIES bulk, interrupt, isochronous, control;
};
static_assert(sizeof(_TEST_USB2_EP_GEN_CAPABILITIES) == 20);

struct _TEST_EP_TYPE_CAPABILITIES {
  uint8_t supported;
  uint8_t unused;
  uint16_t maxPacketSize;
  uint8_t maxBurst;
  uint8_t maxLast;
  uint16_t unused2;
};
// One entry of a SuperSpeed device's endpoint table (36 bytes).
struct _TEST_EP_GEN_CAPABILITIES {
  uint8_t address;
  uint8_t partnerIndex;
  uint8_t flags;
  uint8_t unused;
  _TEST_EP_TYPE_CAPABILITIES bulk, interrupt, isochronous, control;
};
static_assert(sizeof(_TEST_EP_GEN_CAPABILITIES) == 36);
#pragma pack(pop)

// Per transfer type (0 control, 1 isochronous, 2 bulk, 3 interrupt).
struct TestEndpointTypeCaps {
  bool supported = false;
  uint16_t maxPacketSize = 0;
  uint8_t maxBurst = 0;
  uint8_t maxLast = 0;
};

class KX_EXPORT CTestDeviceEndPoint : public CEndPoint {
 public:
  // Response-mode bits.
  static constexpr uint8_t kRespondStall = 0x01;
  static constexpr uint8_t kRespondNrdy = 0x02;
  static constexpr uint8_t kRespondTimeout = 0x04;
  static constexpr uint8_t kRespondErdy = 0x08;
  static constexpr uint8_t kRespondErdy2 = 0x10;

  explicit CTestDeviceEndPoint(CTSInterface* iface);
  CTestDeviceEndPoint(CTSInterface* iface, CDevice* parent, unsigned char index, bool checks);
  CTestDeviceEndPoint(CTSInterface* iface, CDevice* parent, const _TEST_USB2_EP_GEN_CAPABILITIES& caps,
                      unsigned char index, bool checks);
  // One stream of an opened streamed endpoint: transfers run on the stream's
  // handle (which the parent's stream set owns, so it is never closed here);
  // the transfer type, packet size, address, host interface and device come
  // from the parent.
  CTestDeviceEndPoint(void* streamHandle, CTestDeviceEndPoint* parent);

  using CEndPoint::DoTransfer;
  RETURN_CODE DoTransfer(void* buffer, uint32_t length, CTSEvent* event, uint32_t timeout, unsigned char option,
                         uint32_t flags) override;
  RETURN_CODE SetMaxBurst(unsigned char burst) override;
  RETURN_CODE GetLoopBackPartner(CEndPoint** partner) override;
  RETURN_CODE CheckRequirements(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed, unsigned char direction,
                                uint32_t flags, unsigned char burst, unsigned char last) override;
  RETURN_CODE SetTransferType(tagTS_USB_ENDPOINT_TYPE type) override;
  RETURN_CODE SetMaxPacketSize(uint32_t size) override;
  RETURN_CODE EnableLoopBack() override;
  RETURN_CODE CommitChanges(bool commitA, bool commitB) override;
  /* 18 */ virtual RETURN_CODE GetParentDevice(CTestDevice** parent);
  /* 19 */ virtual RETURN_CODE CommitChangesBurstWorkaround(unsigned char burst);
  /* 20 */ virtual RETURN_CODE UpdateRespondMode();
  /* 21 */ virtual RETURN_CODE ClearRespondMode();
  /* 22 */ virtual RETURN_CODE GetTestDeviceStatus(unsigned char a, unsigned char* status);

  // The time-out a transfer really gets: the firmware answers 10 ms late, so
  // it is taken off; "no limit" (0xFFFFFFFF) stays no limit.
  static uint32_t EffectiveTimeout(uint32_t timeout);

  RETURN_CODE SetIsoPacketSize(uint32_t size);
  RETURN_CODE SetIsoBaseBuffer(uint32_t n);
  RETURN_CODE SetIsoStartTime(uint32_t t);
  RETURN_CODE SetResponse(unsigned char mode);
  RETURN_CODE GetResponse(unsigned char& mode) const;
  RETURN_CODE SetDirection(unsigned char direction);
  RETURN_CODE SetEndPointNumber(unsigned char number);
  RETURN_CODE SetEndPointAddress(tagTS_ENDPOINT_ADDRESS address);
  RETURN_CODE DisableLoopBack();
  RETURN_CODE SetPattern(uint32_t pattern);
  RETURN_CODE SetModifier(uint32_t modifier);
  RETURN_CODE EnableEndPoint();
  RETURN_CODE DisableEndPoint();
  RETURN_CODE EnableHighBandwidth(bool on);
  // The endpoint context's error count (CErr), stored as it is given.
  RETURN_CODE SetCError(unsigned char count);
  RETURN_CODE SetPeriod(unsigned char period, unsigned char second);
  bool IsMUTT() const;
  _USB_DEVICE_SPEED GetDeviceSpeed() const { return m_DeviceSpeed; }
  unsigned char GetEndPointIndex() const { return m_EndpointIndex; }
  RETURN_CODE GetTransferCount(uint32_t* count);
  RETURN_CODE ReOpenEndpoint();
  void SuperMUTTWorkaroundForTimeout();
  void SuperMUTTWorkaroundForTimeoutRestore();
  RETURN_CODE AddToSchedule(bool flag);
  // The change record of request 0x51 as the endpoint stands.
  virtual _TEST_EP_CHANGE_INFO ChangeRecord() const;

 protected:
  /* 23 */ virtual void SetDefaultValues();
  void TakeParentAddressing(CDevice* parent);
  CTestDevice* ParentTestDevice() const;
  // Request 0x51 with the resends of the firmware protocol.
  RETURN_CODE SendChange(bool pauses);
  const TestEndpointTypeCaps* CapsOf(tagTS_USB_ENDPOINT_TYPE type) const;

  uint8_t m_EndpointIndex = 0;
  uint8_t m_SMask = 0;
  uint8_t m_CMask = 0;
  uint8_t m_IBitMask = 0;
  bool m_bIBit = false;
  uint8_t m_SecondPeriod = 0;
  uint8_t m_DataToggleSource = 0xFF;
  uint8_t m_NakCountReload = 0;
  bool m_bEnabled = true;
  bool m_bLoopBack = false;
  uint32_t m_Pattern = 0;
  uint32_t m_Modifier = 0;
  uint8_t m_PartnerIndex = 0;
  uint32_t m_RequirementCaps = 0;
  uint8_t m_SupportedResponseModes = 0;
  uint8_t m_ResponseMode = 0;
  bool m_bChecks = false;
  TestEndpointTypeCaps m_TypeCaps[4];
  uint8_t m_CapabilityFlags = 0;
  uint8_t m_SavedAddress = 0;
  uint32_t m_IsoPacketSize = 0;
  uint32_t m_IsoBaseBuffer = 0;
  uint32_t m_IsoStartTime = 0;
  bool m_bHighBandwidth = false;
};

class KX_EXPORT CUSB3TestDeviceEndPoint : public CTestDeviceEndPoint {
 public:
  CUSB3TestDeviceEndPoint(CTSInterface* iface, CTestDevice* parent, const _TEST_EP_GEN_CAPABILITIES& caps,
                          unsigned char index, bool checks);

  using CEndPoint::SetBytesPerInterval;
  RETURN_CODE SetMaxBurst(unsigned char burst) override;
  RETURN_CODE SetBytesPerInterval() override;
  RETURN_CODE CheckRequirements(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed, unsigned char direction,
                                uint32_t flags, unsigned char burst, unsigned char last) override;
  RETURN_CODE CommitChanges(bool commitA, bool commitB) override;
  RETURN_CODE UpdateRespondMode() override;
  RETURN_CODE ClearRespondMode() override;
  _TEST_EP_CHANGE_INFO ChangeRecord() const override;

 protected:
  void SetDefaultValues() override;
  RETURN_CODE SendRespondRates(unsigned short rate);
};
