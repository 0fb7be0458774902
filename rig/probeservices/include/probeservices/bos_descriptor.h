// The Binary device Object Store of a device: the BOS descriptor and the device
// capabilities that follow it (wTotalLength bytes), with a copy of the device
// descriptor that tells the USB release number. Keeps a pointer to the first
// capability of each kind tests ask for, and searches by capability type.
#pragma once

#include <desckit/descriptor_range.h>
#include <desckit/usb_descriptors.h>
#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <utility>

class CDevice;
class CXhciHelper;

class KX_EXPORT CBOSDescriptor {
 public:
  explicit CBOSDescriptor(CXhciHelper& helper);
  // Nothing copies a BOS set: a copy would have to duplicate both owned blocks.
  CBOSDescriptor(const CBOSDescriptor&) = delete;
  CBOSDescriptor& operator=(const CBOSDescriptor&) = delete;
  virtual ~CBOSDescriptor();

  void SetDevice(CDevice* device);
  CDevice* GetDevice() const { return m_pDevice; }
  void Clear();

  RETURN_CODE ReadDescriptors();
  // Copies wTotalLength bytes of the caller's set (which must hold them).
  RETURN_CODE SetDescriptors(const void* set, const _USB_DEVICE_DESCRIPTOR* device);

  const _USB_BOS_DESCRIPTOR* GetBOS() const { return reinterpret_cast<const _USB_BOS_DESCRIPTOR*>(m_pBytes); }
  bool HasBOS() const { return m_pBytes != nullptr; }
  uint16_t Length() const { return m_Length; }
  const CDescriptorRange& GetRange() const { return m_Range; }

  const _USB_DEVICE_CAPABILITY_USB20_EXTENSION_DESCRIPTOR* Get20ExtensionDesc() const { return m_pUsb20Extension; }
  const _USB_DEVICE_CAPABILITY_SUPERSPEED_USB_DESCRIPTOR* GetSSDesc() const { return m_pSuperSpeed; }
  const _USB_DEVICE_CAPABILITY_CONTAINER_ID_DESCRIPTOR* GetContainer() const { return m_pContainerId; }
  const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2* GetPDCap() const { return m_pPowerDelivery; }
  const _USB_BATTERY_INFO_CAPABILITY_DESCRIPTOR* GetBattery() const { return m_pBattery; }
  const _USB_PD_CONSUMER_PORT_DESCRIPTOR* GetConsumer() const { return m_pConsumer; }
  const _USB_PD_PROVIDER_PORT_DESCRIPTOR* GetProvider() const { return m_pProvider; }
  const uint8_t* ContainerID() const;
  bool SupportsSuperSpeed() const;
  uint16_t VID() const;
  uint16_t PID() const;
  std::pair<bool, uint16_t> BcdUsb() const;

  uint8_t Count(uint8_t type) const;
  CDescriptorRangeIterator FindFirst(uint8_t type) const;
  CDescriptorRangeIterator FindNext(CDescriptorRangeIterator position, uint8_t type) const;
  CDescriptorRange::RangeVector GetDescriptorsOfType(uint8_t type) const;

 protected:
  void ParseBOSDescriptors();

 private:
  void ResetCapabilities();
  void ResetBOS();
  void ResetAll();
  void FindCapabilities();

  CXhciHelper* m_pHelper;
  CDevice* m_pDevice = nullptr;
  _USB_DEVICE_DESCRIPTOR* m_pDeviceDescriptor = nullptr;
  uint8_t* m_pBytes = nullptr;
  uint16_t m_Length = 0;
  const _USB_DEVICE_CAPABILITY_USB20_EXTENSION_DESCRIPTOR* m_pUsb20Extension = nullptr;
  const _USB_DEVICE_CAPABILITY_SUPERSPEED_USB_DESCRIPTOR* m_pSuperSpeed = nullptr;
  const _USB_DEVICE_CAPABILITY_CONTAINER_ID_DESCRIPTOR* m_pContainerId = nullptr;
  const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2* m_pPowerDelivery = nullptr;
  const _USB_BATTERY_INFO_CAPABILITY_DESCRIPTOR* m_pBattery = nullptr;
  const _USB_PD_CONSUMER_PORT_DESCRIPTOR* m_pConsumer = nullptr;
  const _USB_PD_PROVIDER_PORT_DESCRIPTOR* m_pProvider = nullptr;
  CDescriptorRange m_Range;
};
