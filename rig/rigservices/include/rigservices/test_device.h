// The compliance test device and the MUTT test devices: a device the rig can
// program. The compliance test device is a loop-back device whose firmware
// the rig downloads from HEX image files on every attach; once its test
// firmware runs, its endpoint table gives the test endpoints. Each vendor
// request of the test firmware is one operation here.
//
// The device owns its endpoints; like every device it is not copyable.
#pragma once

#include <rigservices/device.h>
#include <rigservices/hex_image.h>
#include <rigservices/test_device_endpoint.h>

#include <platform/export.h>

#include <cstdint>
#include <string>
#include <vector>

// 0 and 1: MUTT kinds carrying their own firmware; 2: the compliance test device.
enum ComplianceDeviceType : int32_t {
  COMPLIANCE_MUTT = 0,
  COMPLIANCE_SUPER_MUTT = 1,
  COMPLIANCE_TEST_DEVICE = 2,
};


class KX_EXPORT CTestDevice : public CDevice {
 public:
  static constexpr uint8_t kRecordLengthUsb2 = 20;
  static constexpr uint8_t kRecordLengthSuperSpeed = 36;
  static constexpr uint32_t kEndpointTableBytes = 1024;

  CTestDevice(CTSInterface* iface, unsigned char address, const _USB_DEVICE_DESCRIPTOR* descriptor,
              _USB_DEVICE_SPEED speed, uint32_t routeString, unsigned char rootPort, unsigned char parentHubAddress,
              unsigned char parentHubPort, unsigned char slotId, void* ep0Handle);
  ~CTestDevice() override;

  CEndPoint* GetEndPoint(unsigned char index) override;
  RETURN_CODE ControlVendorReadWrite(unsigned short length, void* data, _UsbDirection direction,
                                     uint32_t flags) override;

  ComplianceDeviceType Type() const { return m_Type; }
  bool IsMuttType() const { return m_Type == COMPLIANCE_MUTT || m_Type == COMPLIANCE_SUPER_MUTT; }
  uint16_t GetMUTTFirmwareRev() const { return m_MuttFirmwareRevision; }
  bool IsSpeedSupportedForMuttType(_USB_DEVICE_SPEED speed) const;
  size_t NumberOfEndPoints() const { return m_EndPoints.size(); }
  void CloseAllEndPoints();

  RETURN_CODE DisconnectReconnect(unsigned char a, unsigned char b);
  RETURN_CODE SetPID(unsigned short productId);
  RETURN_CODE EnableAutomaticRemoteWakeup(unsigned char value);
  RETURN_CODE GetTransferCount(unsigned char endpoint, uint32_t* count);
  RETURN_CODE GetVersion(uint32_t* version);
  RETURN_CODE SetLPM(unsigned char a, unsigned char b);
  RETURN_CODE SetLGOODLatency(unsigned short value);
  RETURN_CODE SetLCRDLatency(unsigned short value);
  RETURN_CODE SetLBADRate(unsigned short value);
  RETURN_CODE SetNRDYRate(unsigned short rate, unsigned char endpoint);
  RETURN_CODE SetTORate(unsigned short rate, unsigned char endpoint);
  RETURN_CODE SetStallRate(unsigned short rate, unsigned char endpoint);
  RETURN_CODE SetLCWCRCError(unsigned short value);
  RETURN_CODE SetHPCRCError(unsigned short value);
  RETURN_CODE SetLUPRate(unsigned short value);
  RETURN_CODE SetNumPValue(unsigned short value, unsigned char byte);
  RETURN_CODE SetRTYRate(unsigned short rate, unsigned char endpoint);
  RETURN_CODE SetLTMValue(unsigned short value);
  RETURN_CODE SetRecoveryTO(unsigned short value);
  RETURN_CODE SetERDYRate(unsigned short rate, unsigned char endpoint);
  RETURN_CODE SetDEFERRate(unsigned short value);
  RETURN_CODE GetTestDeviceStatus(unsigned char a, unsigned char* status);
  RETURN_CODE SetMUTTSpeed(_USB_DEVICE_SPEED speed);
  RETURN_CODE Reconnect();
  RETURN_CODE GetVENIsochInterruptIntValidation(unsigned short* values, unsigned short n);
  RETURN_CODE SetVENIsochInterruptIntValidation(unsigned short value);
  RETURN_CODE ChangeEndPoint(unsigned char index, const _TEST_EP_CHANGE_INFO& change);
  RETURN_CODE GetEndPointResourceTable(char* buffer, uint32_t length);

 protected:
  // True when the device is one that needs the download, whether or not it
  // could be done.
  bool LoadFirmware(CTSInterface* iface, _USB_DEVICE_SPEED speed, uint16_t vendorId, uint16_t productId);
  // One image file's text (at most its first 64 KB): external memory first,
  // then, with the 8051 held in reset, internal memory.
  RETURN_CODE DownloadImage(const std::string& image, uint16_t cpucs, uint16_t lastInternal);
  // Sends the data records `external` selects (above or at most `lastInternal`).
  RETURN_CODE SendRecords(const std::vector<rigservices::HexRecord>& records, bool external, uint8_t request,
                          uint16_t index, uint16_t lastInternal);
  RETURN_CODE sendHexRec2Dev(unsigned char request, unsigned short index, unsigned short address,
                             const unsigned char* data, uint32_t length);
  RETURN_CODE do8051Reset(unsigned char value, unsigned short cpucs);
  void CreateEndpoints(_USB_DEVICE_SPEED speed);
  RETURN_CODE VendorRequest(bool in, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, void* data = nullptr,
                            uint16_t length = 0, tagTS_RECIPIENT recipient = TS_RECIPIENT_DEVICE,
                            uint32_t timeout = kRequestTimeoutMs, uint32_t flags = 0);

  std::vector<CEndPoint*> m_EndPoints;
  ComplianceDeviceType m_Type = COMPLIANCE_TEST_DEVICE;
  uint16_t m_MuttFirmwareRevision = 0;
};
