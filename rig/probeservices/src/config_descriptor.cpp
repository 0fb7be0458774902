// The configuration descriptor set: reading, copying and the interface and
// function walks.
#include <probeservices/config_descriptor.h>
#include <probeservices/xhci_helper.h>

#include <corekit/simple_buffer.h>
#include <desckit/debug_caps.h>
#include <rigservices/device.h>

#include <algorithm>
#include <cstring>

#include "probe_internal.h"

using namespace probe;

namespace {

// An interface association descriptor long enough for its fields.
// An association that holds bFirstInterface and bInterfaceCount, whatever its
// bLength says: one of the wrong length still starts its function, so that a
// test can judge its length.
bool IsAssociation(const CDescriptorRangeIterator& it) {
  constexpr uint64_t kCountsEnd = 4;
  return it.Type() == usbdesc::kInterfaceAssociation && it.Readable() >= kCountsEnd;
}

// An interface descriptor with alternate setting 0. Its bInterfaceNumber and
// bAlternateSetting (bytes 2 and 3) are read within its bLength; one shorter
// than its record is an interface all the same, for a test to judge.
constexpr size_t kInterfaceNumberAt = 2;
constexpr size_t kAlternateSettingAt = 3;

bool IsFirstAlternate(const CDescriptorRangeIterator& it) {
  return it.Type() == usbdesc::kInterface && it.Readable() > kAlternateSettingAt && it.Byte(kAlternateSettingAt) == 0;
}

// What ends an interface range: the next IAD or alternate-setting-0 interface.
std::pair<bool, CDescriptorRangeIterator> FindInterfaceFinish(CDescriptorRangeIterator from,
                                                              CDescriptorRangeIterator to) {
  for (CDescriptorRangeIterator it = from; it != to; ++it)
    if (IsAssociation(it) || IsFirstAlternate(it)) return {true, it};
  return {true, to};
}

uint16_t TotalLengthOf(const void* set) {
  return Le16(static_cast<const uint8_t*>(set) + 2);
}

}  // namespace

CConfigDescriptor::InterfacePredicate CConfigDescriptor::m_InterfacePredicate = [](CDescriptorRangeIterator it) {
  return IsFirstAlternate(it);
};

CConfigDescriptor::CConfigDescriptor(CXhciHelper& helper, uint8_t index, bool otherSpeed)
    : m_pHelper(&helper), m_Index(index), m_OtherSpeed(otherSpeed) {
  LogLineAt(helper.Log(), kInfo, KX_VERBOSITY_VERBOSE,
            "Created Configuration Descriptor Object: index = 0x%02X, other speed = %s", index,
            otherSpeed ? "TRUE" : "FALSE");
}

CConfigDescriptor::CConfigDescriptor(const CConfigDescriptor& other)
    : m_pHelper(other.m_pHelper), m_Index(other.m_Index), m_OtherSpeed(other.m_OtherSpeed),
      m_pDevice(other.m_pDevice) {
  CopyFrom(other);
}

CConfigDescriptor& CConfigDescriptor::operator=(const CConfigDescriptor& other) {
  if (this == &other) return *this;
  Reset();
  m_pHelper = other.m_pHelper;
  m_pDevice = other.m_pDevice;
  m_Index = other.m_Index;
  m_OtherSpeed = other.m_OtherSpeed;
  CopyFrom(other);
  return *this;
}

CConfigDescriptor::~CConfigDescriptor() { Reset(); }

void CConfigDescriptor::CopyFrom(const CConfigDescriptor& other) {
  if (other.m_pBytes == nullptr) return;
  // Only the bytes the source holds are copied: after a short read they are
  // fewer than its wTotalLength.
  const uint16_t held = other.m_Range.Length();
  const uint16_t total = held >= 4 ? TotalLengthOf(other.m_pBytes) : held;
  TakeBytes(other.m_pBytes, std::min(held, total));
}

void CConfigDescriptor::ReleaseDeviceDescriptor() {
  CMemWrapper::ReleaseMemory(m_pDeviceDescriptor);
  m_pDeviceDescriptor = nullptr;
}

void CConfigDescriptor::KeepDeviceDescriptor(const _USB_DEVICE_DESCRIPTOR* device) {
  if (device == nullptr) return;
  m_pDeviceDescriptor = static_cast<_USB_DEVICE_DESCRIPTOR*>(CMemWrapper::AllocateMemory(sizeof *device, true));
  std::memcpy(m_pDeviceDescriptor, device, sizeof *device);
}

void CConfigDescriptor::Reset() {
  ReleaseDeviceDescriptor();
  CMemWrapper::ReleaseMemory(m_pBytes);
  m_pBytes = nullptr;
  m_pFunctionStart = nullptr;
  m_Range.Reset();
}

void CConfigDescriptor::TakeBytes(const uint8_t* bytes, uint16_t count) {
  if (count == 0) return;
  m_pBytes = static_cast<uint8_t*>(CMemWrapper::AllocateMemory(count, true));
  std::memcpy(m_pBytes, bytes, count);
  m_Range.Reset(m_pBytes, count);
  m_pFunctionStart = m_pBytes;
}

void CConfigDescriptor::ConfigIndex(uint8_t index) {
  if (index != m_Index) Reset();
  m_Index = index;
}

void CConfigDescriptor::OtherSpeed(bool otherSpeed) {
  if (otherSpeed != m_OtherSpeed) Reset();
  m_OtherSpeed = otherSpeed;
}

void CConfigDescriptor::SetDevice(CDevice* device) {
  if (device != m_pDevice) Reset();
  m_pDevice = device;
}

void CConfigDescriptor::Clear() {
  if (m_pDevice) Reset();
  m_pDevice = nullptr;
}

RETURN_CODE CConfigDescriptor::SetDescriptors(const void* set, const _USB_DEVICE_DESCRIPTOR* device) {
  Reset();
  KeepDeviceDescriptor(device);
  if (set == nullptr) return kGeneralFailure;
  TakeBytes(static_cast<const uint8_t*>(set), TotalLengthOf(set));
  return 0;
}

RETURN_CODE CConfigDescriptor::SetDescriptors(const _USB_CONFIGURATION_DESCRIPTOR* set,
                                              const _USB_DEVICE_DESCRIPTOR* device) {
  return SetDescriptors(static_cast<const void*>(set), device);
}

RETURN_CODE CConfigDescriptor::ReadDescriptors(uint16_t length) {
  Reset();
  KXLogger* logger = m_pHelper->Log();
  if (DebugCapRequiresUsb() && m_pDevice == nullptr) {
    LogLine(logger, kError, "No Device has been set.");
    return kNullPointer;
  }
  m_pDeviceDescriptor = static_cast<_USB_DEVICE_DESCRIPTOR*>(CMemWrapper::AllocateMemory(18, true));
  const RETURN_CODE device = CDevice::GetDescriptor(m_pDevice, usbdesc::kDevice, 0, 0, m_pDeviceDescriptor, 18);
  if (Failed(device)) {
    LogLine(logger, kError, "Failure getting device descriptor. (Status = 0x%08X)", static_cast<uint32_t>(device));
    Reset();
    return device;
  }

  RETURN_CODE read;
  // The whole-set read hands out a block of wTotalLength bytes; a read of a
  // given length gets at least the 4 bytes that hold wTotalLength, so the
  // length check below never reads outside the block.
  uint32_t allocated;
  if (length == 0) {
    _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
    read = m_pHelper->DoGetFullConfigDescriptor(m_Index, &set, m_OtherSpeed);
    m_pBytes = reinterpret_cast<uint8_t*>(set);
    allocated = set ? set->wTotalLength : 0;
  } else {
    allocated = std::max<uint32_t>(length, 4);
    m_pBytes = static_cast<uint8_t*>(CMemWrapper::AllocateMemory(allocated, true));
    const uint8_t type = m_OtherSpeed ? usbdesc::kOtherSpeedConfiguration : usbdesc::kConfiguration;
    read = m_pDevice || DebugCapConfigDescHardCoded()
               ? CDevice::GetDescriptor(m_pDevice, type, m_Index, 0, m_pBytes, length)
               : kNullPointer;
  }
  const char* speedText = m_OtherSpeed ? "Other Speed " : "";
  if (Failed(read)) {
    Reset();
    LogLine(logger, kError, "Failure getting %sConfiguration descriptor. (Status = 0x%08X)", speedText,
            static_cast<uint32_t>(read));
    return read;
  }
  LogLineAt(logger, kInfo, KX_VERBOSITY_VERBOSE, "Read %sConfiguration descriptor.", speedText);

  const uint32_t count = static_cast<uint32_t>(read) & 0xFFFF;
  const uint16_t total = m_pBytes ? TotalLengthOf(m_pBytes) : 0;
  const bool lengthOk = length == 0 ? count == total : count <= total;
  if (!lengthOk) {
    LogLine(logger, kError, "Invalid descriptor length: expected=%u, bytes returned=%u", total, count);
    Reset();
    return kGeneralFailure;
  }
  const auto held = static_cast<uint16_t>(std::min(count, allocated));
  if (held != 0) {
    m_Range.Reset(m_pBytes, held);
    m_pFunctionStart = m_pBytes;
  }
  return read;
}

const _USB_CONFIGURATION_DESCRIPTOR* CConfigDescriptor::GetConfigDescriptor() const {
  if (m_Range.Length() < sizeof(_USB_CONFIGURATION_DESCRIPTOR)) return nullptr;
  return reinterpret_cast<const _USB_CONFIGURATION_DESCRIPTOR*>(m_Range.Bytes());
}

CConfigDescriptor::FindResult CConfigDescriptor::FindFirstInterface(Iterator begin, Iterator end) {
  for (Iterator it = begin; it != end; ++it)
    if (m_InterfacePredicate(it)) return {true, it};
  return {true, end};
}

CConfigDescriptor::FindResult CConfigDescriptor::FindNextInterface(Iterator position, Iterator end) {
  if (position == end) return {true, end};
  if (m_InterfacePredicate(position)) ++position;
  return FindFirstInterface(position, end);
}

uint16_t CConfigDescriptor::InterfaceCount(Iterator begin, Iterator end) {
  uint16_t count = 0;
  for (Iterator it = begin; it != end; ++it)
    if (m_InterfacePredicate(it)) ++count;
  return count;
}

uint16_t CConfigDescriptor::InterfaceCount() const { return InterfaceCount(Begin(), End()); }

std::pair<CDescriptorRange::Finder, CDescriptorRange::Finder> CConfigDescriptor::FunctionFinders() const {
  const uint8_t** start = &m_pFunctionStart;
  CDescriptorRange::Finder startFinder = [start](Iterator from, Iterator to) -> FindResult {
    for (Iterator it = from; it != to; ++it) {
      if (IsAssociation(it) || IsFirstAlternate(it)) {
        *start = it.Bytes();
        return {true, it};
      }
    }
    return {true, to};
  };
  CDescriptorRange::Finder finishFinder = [start](Iterator from, Iterator to) -> FindResult {
    // The interface number that begins the next function, from the recorded start.
    unsigned expected = 255;
    if (*start != nullptr && (*start)[1] == usbdesc::kInterface) {
      expected = ((*start)[2] + 1) & 0xFF;
    } else if (*start != nullptr && (*start)[1] == usbdesc::kInterfaceAssociation) {
      expected = ((*start)[2] + (*start)[3]) & 0xFF;
    }
    for (Iterator it = from; it != to; ++it) {
      if (IsAssociation(it)) return {true, it};
      if (IsFirstAlternate(it) && it.Byte(kInterfaceNumberAt) == expected) return {true, it};
    }
    return {true, to};
  };
  return {startFinder, finishFinder};
}

uint16_t CConfigDescriptor::FunctionCount() const {
  const auto finders = FunctionFinders();
  return m_Range.Count(finders.first, finders.second);
}

CDescriptorRange::RangeVector CConfigDescriptor::GetFunctionList() const {
  const auto finders = FunctionFinders();
  return m_Range.GetSubRanges(finders.first, finders.second);
}

CDescriptorRange::RangeVector CConfigDescriptor::GetInterfaceList(const CDescriptorRange& range) {
  return range.GetSubRanges(&CConfigDescriptor::FindFirstInterface, &FindInterfaceFinish);
}

CDescriptorRange::RangeVector CConfigDescriptor::GetInterfaceList() const { return GetInterfaceList(m_Range); }

std::pair<CDescriptorRange, CConfigDescriptor::FindResult> CConfigDescriptor::InterfaceRange(Iterator position) const {
  const CDescriptorRange interface =
      CDescriptorRange::SubRange(position, End(), &CConfigDescriptor::FindFirstInterface, &FindInterfaceFinish);
  return {interface, FindInterfaceFinish(position, End())};
}
