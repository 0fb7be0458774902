// One configuration descriptor set of a device (the configuration descriptor
// and every descriptor that follows it, wTotalLength bytes), with the index it
// was read for and whether it is the other-speed configuration. Tests walk it
// as a descriptor range and cut it into interfaces and functions (the units
// that interface association descriptors define).
#pragma once

#include <desckit/descriptor_range.h>
#include <desckit/usb_descriptors.h>
#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <utility>

class CDevice;
class CXhciHelper;

class KX_EXPORT CConfigDescriptor {
 public:
  using Iterator = CDescriptorRangeIterator;
  using FindResult = std::pair<bool, CDescriptorRangeIterator>;
  using InterfacePredicate = CDescriptorRange::Predicate;

  // Which descriptors the interface finders stop at; shared by the whole
  // process. Starts as: an interface descriptor (long enough for its fields)
  // with bAlternateSetting 0. An empty predicate makes the finders throw
  // std::bad_function_call.
  static InterfacePredicate m_InterfacePredicate;

  CConfigDescriptor(CXhciHelper& helper, uint8_t index, bool otherSpeed);
  CConfigDescriptor(const CConfigDescriptor& other);
  CConfigDescriptor& operator=(const CConfigDescriptor& other);
  virtual ~CConfigDescriptor();

  // Each setting drops what is held when the value changes.
  void ConfigIndex(uint8_t index);
  uint8_t ConfigIndex() const { return m_Index; }
  void OtherSpeed(bool otherSpeed);
  bool OtherSpeed() const { return m_OtherSpeed; }
  void SetDevice(CDevice* device);
  CDevice* GetDevice() const { return m_pDevice; }
  void Clear();

  // Length 0 reads the whole set; another length reads exactly that many bytes.
  RETURN_CODE ReadDescriptors(uint16_t length);
  // Copies wTotalLength bytes of the caller's set (which must hold them).
  RETURN_CODE SetDescriptors(const void* set, const _USB_DEVICE_DESCRIPTOR* device);
  RETURN_CODE SetDescriptors(const _USB_CONFIGURATION_DESCRIPTOR* set, const _USB_DEVICE_DESCRIPTOR* device);

  const CDescriptorRange& GetRange() const { return m_Range; }
  Iterator Begin() const { return m_Range.begin(); }
  Iterator End() const { return m_Range.end(); }
  // The configuration descriptor; null unless at least its 9 bytes are held.
  const _USB_CONFIGURATION_DESCRIPTOR* GetConfigDescriptor() const;

  static FindResult FindFirstInterface(Iterator begin, Iterator end);
  static FindResult FindNextInterface(Iterator position, Iterator end);
  static uint16_t InterfaceCount(Iterator begin, Iterator end);
  uint16_t InterfaceCount() const;
  uint16_t FunctionCount() const;
  // The range of the first interface from position, and the first position at
  // or after it that holds an IAD or an alternate-setting-0 interface.
  std::pair<CDescriptorRange, FindResult> InterfaceRange(Iterator position) const;
  static CDescriptorRange::RangeVector GetInterfaceList(const CDescriptorRange& range);
  CDescriptorRange::RangeVector GetInterfaceList() const;
  CDescriptorRange::RangeVector GetFunctionList() const;

 private:
  void Reset();
  void ReleaseDeviceDescriptor();
  void KeepDeviceDescriptor(const _USB_DEVICE_DESCRIPTOR* device);
  // Takes a copy of `count` bytes and points the range and function start at it.
  void TakeBytes(const uint8_t* bytes, uint16_t count);
  void CopyFrom(const CConfigDescriptor& other);
  std::pair<CDescriptorRange::Finder, CDescriptorRange::Finder> FunctionFinders() const;

  CXhciHelper* m_pHelper;
  CDescriptorRange m_Range;
  _USB_DEVICE_DESCRIPTOR* m_pDeviceDescriptor = nullptr;
  uint8_t* m_pBytes = nullptr;
  uint8_t m_Index;
  bool m_OtherSpeed;
  CDevice* m_pDevice = nullptr;
  // Scratch of the function walk: the descriptor that began the current function.
  mutable const uint8_t* m_pFunctionStart = nullptr;
};
