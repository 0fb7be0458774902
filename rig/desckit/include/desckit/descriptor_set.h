// Descriptor sets: descriptor ranges that own a private copy of their bytes,
// with typed questions on top (BOS capabilities, interfaces, functions).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "desckit/descriptor_range.h"
#include "desckit/usb_descriptors.h"

class CUsbHelper;

template <class T>
class KX_EXPORT CDescriptorSet : public CDescriptorRange {
 public:
  explicit CDescriptorSet(CUsbHelper& helper);
  CDescriptorSet(const CDescriptorSet& other);
  CDescriptorSet(CDescriptorSet&& other) noexcept;
  CDescriptorSet& operator=(const CDescriptorSet& other);
  CDescriptorSet& operator=(CDescriptorSet&& other) noexcept;
  ~CDescriptorSet() override;

  using CDescriptorRange::Reset;
  void Reset() override;
  void Reset(void* data, unsigned short length) override;

  // Copies the bytes into a new buffer of exactly that size, then releases the
  // old one (so data may point into this set's own bytes). Null data or length
  // 0 empties the set.
  void SetDescriptor(const unsigned char* data, unsigned short length);
  // The first record of the set, or null when the set holds fewer bytes than
  // the record needs.
  const T* Descriptor() const;

 protected:
  void SyncPointers(unsigned short length);
  // Hook through which a derived set would read its bytes from a device; here
  // it reports the general failure 0x80000000 and changes nothing.
  virtual RETURN_CODE DoReadDescriptor();
  CUsbHelper& Helper() const { return *m_helper; }

 private:
  void ReleaseBuffer();

  std::unique_ptr<uint8_t[]> m_buffer;
  CUsbHelper* m_helper;
};

template <class T>
class KX_EXPORT CCompoundDescriptorSet : public CDescriptorSet<T> {
 public:
  explicit CCompoundDescriptorSet(CUsbHelper& helper);
  CCompoundDescriptorSet(const CCompoundDescriptorSet& other);
  CCompoundDescriptorSet(CCompoundDescriptorSet&& other) noexcept;
  CCompoundDescriptorSet& operator=(const CCompoundDescriptorSet& other);
  CCompoundDescriptorSet& operator=(CCompoundDescriptorSet&& other) noexcept;
  ~CCompoundDescriptorSet() override;

  using CDescriptorSet<T>::Reset;
  // Both also forget the device descriptor copy.
  void Reset() override;
  void Reset(void* data, unsigned short length) override;

 protected:
  // Hook through which a derived set would read the device descriptor; here it
  // reports 0x80000000 and changes nothing.
  virtual RETURN_CODE DoGetDeviceDescriptor();
  void ForgetDeviceDescriptor();

  _USB_DEVICE_DESCRIPTOR m_DeviceDescriptor{};
  bool m_bDeviceDescriptorValid = false;
};

extern template class KX_EXPORT CDescriptorSet<_USB_BOS_DESCRIPTOR>;
extern template class KX_EXPORT CDescriptorSet<_USB_CONFIGURATION_DESCRIPTOR>;
extern template class KX_EXPORT CCompoundDescriptorSet<_USB_BOS_DESCRIPTOR>;
extern template class KX_EXPORT CCompoundDescriptorSet<_USB_CONFIGURATION_DESCRIPTOR>;

// One predicate selector: runs that begin at a device capability descriptor of
// one capability type and reach up to the next one.
class KX_EXPORT capability_type_selector : public CRangeSelector {
 public:
  explicit capability_type_selector(unsigned char capabilityType);
};

// Cuts a configuration into functions: an interface association with the
// interfaces it names, or one interface (all its alternate settings).
class KX_EXPORT function_selector : public CRangeSelector {
 public:
  function_selector();

 private:
  explicit function_selector(std::pair<Finder, Finder> finders);
};

class KX_EXPORT CBOSDescriptorSet : public CCompoundDescriptorSet<_USB_BOS_DESCRIPTOR> {
 public:
  explicit CBOSDescriptorSet(CUsbHelper& helper);

  const CDescriptorRange& GetRange() const { return *this; }
  // The BOS descriptor, or null when the set holds fewer than its 5 bytes.
  const _USB_BOS_DESCRIPTOR* GetBOS() const { return Descriptor(); }
  // True when the set holds no bytes (as IsEmpty()).
  bool HasBOS() const { return IsEmpty(); }
  unsigned short VID() const;
  unsigned short PID() const;
  std::pair<bool, unsigned short> BcdUsb() const;

  RangeVector GetDescriptorsOfType(unsigned char capabilityType) const;
  // The first capability of each type, or null when there is none or it is
  // shorter than its record.
  const _USB_DEVICE_CAPABILITY_USB20_EXTENSION_DESCRIPTOR* Get20ExtensionDesc() const;
  const _USB_DEVICE_CAPABILITY_SUPERSPEED_USB_DESCRIPTOR* GetSSDesc() const;
  const _USB_DEVICE_CAPABILITY_CONTAINER_ID_DESCRIPTOR* GetContainer() const;
  const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2* GetPDCap() const;
  const _USB_BATTERY_INFO_CAPABILITY_DESCRIPTOR* GetBattery() const;
  const _USB_PD_CONSUMER_PORT_DESCRIPTOR* GetConsumer() const;
  // Also null when bLength does not cover the power data objects it counts.
  const _USB_PD_PROVIDER_PORT_DESCRIPTOR* GetProvider() const;
  const uint8_t* ContainerID() const;
  bool SupportsSuperSpeed() const;

 private:
  // First capability of the type, when its record of recordLength bytes lies
  // inside the set.
  const uint8_t* FirstCapability(unsigned char capabilityType, size_t recordLength) const;
  // Whether count bytes from `from` lie inside the set.
  bool HoldsBytes(const uint8_t* from, size_t count) const;
};

class KX_EXPORT CConfigDescriptorSet : public CCompoundDescriptorSet<_USB_CONFIGURATION_DESCRIPTOR> {
 public:
  CConfigDescriptorSet(CUsbHelper& helper, unsigned char configIndex);

  unsigned char ConfigIndex() const { return m_configIndex; }
  void ConfigIndex(unsigned char index) { m_configIndex = index; }
  bool OtherSpeed() const { return m_otherSpeed; }
  void OtherSpeed(bool otherSpeed) { m_otherSpeed = otherSpeed; }

  // One sub-range per interface (with all its alternate settings, endpoints
  // and class-specific descriptors).
  RangeVector GetInterfaceList() const;
  // One sub-range per function.
  RangeVector GetFunctionList() const;

 private:
  unsigned char m_configIndex;
  bool m_otherSpeed = false;
};
