// The BOS descriptor set: reading, the first capability of each kind, and the
// searches by capability type.
#include <probeservices/bos_descriptor.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/TextFormat.h>
#include <corekit/simple_buffer.h>
#include <desckit/debug_caps.h>
#include <rigservices/device.h>

#include <cstring>

#include "bos_walk.h"
#include "probe_internal.h"

using namespace probe;

namespace {

// A device capability (long enough for its head) of that capability type.
CDescriptorRange::Predicate CapabilityOfType(uint8_t type) {
  // The order of the tests matters: byte 2 is read only after Readable() has shown that at least 3
  // bytes are there. The type is captured by value, so the predicate stays usable after this
  // function returns.
  return [type](CDescriptorRangeIterator it) {
    return it.Type() == usbdesc::kDeviceCapability && it.Readable() >= 3 && it.Byte(2) == type;
  };
}

// The first capability of its type, when its whole record lies inside the
// set's bytes (up to `end`): one shorter than its record is still the
// capability, for the checks to judge by its bLength.
template <class Record>
void KeepFirst(const Record*& slot, const uint8_t* capability, const uint8_t* end) {
  // A filled slot is left alone, so a later duplicate never replaces the first. The room is
  // measured to the end of the set, not by bLength: a 20-byte record with 12 bytes left leaves the
  // slot null.
  if (slot == nullptr && static_cast<size_t>(end - capability) >= sizeof(Record)) {
    slot = reinterpret_cast<const Record*>(capability);
  }
}

}  // namespace

CBOSDescriptor::CBOSDescriptor(CXhciHelper& helper) : m_pHelper(&helper) {}

CBOSDescriptor::~CBOSDescriptor() { ResetAll(); }

// These pointers own nothing. KeepFirst aims them into m_pBytes, so they must be cleared whenever
// that block is released or replaced.
void CBOSDescriptor::ResetCapabilities() {
  m_pUsb20Extension = nullptr;
  m_pSuperSpeed = nullptr;
  m_pContainerId = nullptr;
  m_pPowerDelivery = nullptr;
  m_pBattery = nullptr;
  m_pConsumer = nullptr;
  m_pProvider = nullptr;
}

// Leaves the device descriptor in place, so VID(), PID() and BcdUsb() still answer after a failed
// or unsupported BOS read.
void CBOSDescriptor::ResetBOS() {
  ResetCapabilities();
  KXHelper::ReleaseMemory(m_pBytes);
  m_pBytes = nullptr;
  m_Length = 0;
  m_Range.Reset();
}

// The two blocks come from different allocators: the device descriptor goes back through
// CMemWrapper, the set through KXHelper in ResetBOS().
void CBOSDescriptor::ResetAll() {
  CMemWrapper::ReleaseMemory(m_pDeviceDescriptor);
  m_pDeviceDescriptor = nullptr;
  ResetBOS();
}

// Setting the same device again keeps what was read; a different one, null included, drops it, so
// descriptors of one device are not reported for another.
void CBOSDescriptor::SetDevice(CDevice* device) {
  if (device != m_pDevice) ResetAll();
  m_pDevice = device;
}

void CBOSDescriptor::Clear() {
  if (m_pDevice) ResetAll();
  m_pDevice = nullptr;
}

// On success the return value is the helper's own result, whose low 16 bits carry the byte count,
// so callers should test it with Failed() rather than compare it with 0.
RETURN_CODE CBOSDescriptor::ReadDescriptors() {
  ResetAll();
  KXLogger* logger = m_pHelper->Log();
  if (m_pDevice == nullptr && !DebugCapNoUsb()) {
    LogLine(logger, kError, "Internal error - device pointer is NULL.");
    return kGeneralFailure;
  }
  m_pDeviceDescriptor = static_cast<_USB_DEVICE_DESCRIPTOR*>(CMemWrapper::AllocateMemory(18, true));
  // A null device gets this far only under DebugCapNoUsb(), and then still needs the hard-coded
  // descriptor; otherwise the read ends as kNullPointer.
  const RETURN_CODE device = m_pDevice || DebugCapDevDescHardCoded()
                                 ? CDevice::GetDescriptor(m_pDevice, usbdesc::kDevice, 0, 0, m_pDeviceDescriptor, 18)
                                 : kNullPointer;
  if (Failed(device)) {
    ResetAll();
    LogLine(logger, kError, "Failure getting device descriptor. (Status = 0x%08X)", static_cast<uint32_t>(device));
    return device;
  }
  const uint16_t bcdUSB = m_pDeviceDescriptor->bcdUSB;
  // bcdUSB is binary-coded decimal, hence the %X in the messages: 0x0200 prints as 2.00 and stops
  // here, while 0x0210 prints as 2.10 and goes on.
  if (bcdUSB <= 0x0200) {
    const CFormatInfo colour(KXColor{191, 0, 0, 255});
    probeservices::LogLine(logger, kInfo, &colour, "BOS descriptors not supported for USB version %X.%02X devices.",
                           bcdUSB >> 8, bcdUSB & 0xFF);
    ResetBOS();
    return kGeneralFailure;
  }
  _USB_BOS_DESCRIPTOR* set = nullptr;
  const RETURN_CODE read = m_pHelper->GetFullBOSDescriptor(&set, bcdUSB, m_pDevice, nullptr);
  if (Failed(read)) {
    LogLine(logger, kError, "Failure getting BOS descriptor for USB version %X.%02X device. (Status = 0x%08X)",
            bcdUSB >> 8, bcdUSB & 0xFF, static_cast<uint32_t>(read));
    // The block is not yet in m_pBytes, so ResetBOS() would not release it.
    KXHelper::ReleaseMemory(set);
    ResetBOS();
    return read;
  }
  // From here the object owns the block, and ResetBOS() releases it.
  m_pBytes = reinterpret_cast<uint8_t*>(set);
  // The block holds wTotalLength bytes, whatever the request's count says.
  const uint16_t total = set ? set->wTotalLength : 0;
  const auto count = static_cast<uint16_t>(read & 0xFFFF);
  // The smaller value wins: a count of 22 against a total of 42 gives 22, so bytes that never
  // arrived are not parsed. A null set gives 0.
  m_Length = count < total ? count : total;
  ParseBOSDescriptors();
  return read;
}

// Both inputs are copied, so the caller keeps its own. They must not point into this object's
// blocks, which are released first, and the set must hold as many bytes as its wTotalLength says.
// A null set fails, but the device descriptor is kept.
RETURN_CODE CBOSDescriptor::SetDescriptors(const void* set, const _USB_DEVICE_DESCRIPTOR* device) {
  ResetAll();
  if (device) {
    m_pDeviceDescriptor = static_cast<_USB_DEVICE_DESCRIPTOR*>(CMemWrapper::AllocateMemory(18, true));
    std::memcpy(m_pDeviceDescriptor, device, 18);
  }
  if (set == nullptr) return kGeneralFailure;
  // wTotalLength is little-endian at offset 2: bytes 2A 00 give 42. A total of 0 allocates nothing
  // and still returns 0, with an empty set.
  const uint16_t total = Le16(static_cast<const uint8_t*>(set) + 2);
  if (total != 0) {
    m_pBytes = static_cast<uint8_t*>(KXHelper::AllocateMemory(total));
    std::memcpy(m_pBytes, set, total);
  }
  m_Length = total;
  ParseBOSDescriptors();
  return 0;
}

// m_pBytes and m_Length must both be final before this call, since the range and the capability
// pointers are derived from them.
void CBOSDescriptor::ParseBOSDescriptors() {
  m_Range.Reset(m_pBytes, m_Length);
  FindCapabilities();
}

void CBOSDescriptor::FindCapabilities() {
  ResetCapabilities();
  const uint8_t* end = m_pBytes + m_Length;
  // With no set, or fewer than 4 bytes held, BosWalkLength() gives 0 and nothing is visited, so
  // the slots stay null.
  WalkBosCapabilities(m_pBytes, BosWalkLength(m_pBytes, m_Length), [this, end](const uint8_t* capability, uint8_t) {
    if (end - capability < 3) return;
    switch (capability[2]) {
      case usbdesc::kCapUsb20Extension: KeepFirst(m_pUsb20Extension, capability, end); break;
      case usbdesc::kCapSuperSpeed: KeepFirst(m_pSuperSpeed, capability, end); break;
      case usbdesc::kCapContainerId: KeepFirst(m_pContainerId, capability, end); break;
      case usbdesc::kCapPowerDelivery: KeepFirst(m_pPowerDelivery, capability, end); break;
      case usbdesc::kCapBatteryInfo: KeepFirst(m_pBattery, capability, end); break;
      case usbdesc::kCapPdConsumerPort: KeepFirst(m_pConsumer, capability, end); break;
      case usbdesc::kCapPdProviderPort: KeepFirst(m_pProvider, capability, end); break;
      default: break;
    }
  });
}

// The result points into the held set and is valid only until the next reset or read.
const uint8_t* CBOSDescriptor::ContainerID() const {
  return m_pContainerId ? m_pContainerId->ContainerID : nullptr;
}

bool CBOSDescriptor::SupportsSuperSpeed() const {
  // Bit 3 marks SuperSpeed: 0x000E passes, 0x0006 does not.
  return m_pSuperSpeed != nullptr && (m_pSuperSpeed->wSpeedsSupported & 0x0008) != 0;
}

// 0 also stands for no device descriptor held; BcdUsb() tells the two apart through its flag.
uint16_t CBOSDescriptor::VID() const { return m_pDeviceDescriptor ? m_pDeviceDescriptor->idVendor : 0; }
uint16_t CBOSDescriptor::PID() const { return m_pDeviceDescriptor ? m_pDeviceDescriptor->idProduct : 0; }

std::pair<bool, uint16_t> CBOSDescriptor::BcdUsb() const {
  if (m_pDeviceDescriptor == nullptr) return {false, 0};
  return {true, m_pDeviceDescriptor->bcdUSB};
}

// Duplicates count too, as do capabilities too short for their record, since the predicate asks
// for just 3 readable bytes.
uint8_t CBOSDescriptor::Count(uint8_t type) const {
  const CDescriptorRange::Predicate matches = CapabilityOfType(type);
  uint8_t count = 0;
  for (CDescriptorRangeIterator it = m_Range.begin(); it != m_Range.end(); ++it)
    if (matches(it)) ++count;
  return count;
}

CDescriptorRangeIterator CBOSDescriptor::FindFirst(uint8_t type) const {
  const CDescriptorRange::Predicate matches = CapabilityOfType(type);
  for (CDescriptorRangeIterator it = m_Range.begin(); it != m_Range.end(); ++it)
    if (matches(it)) return it;
  return m_Range.end();
}

CDescriptorRangeIterator CBOSDescriptor::FindNext(CDescriptorRangeIterator position, uint8_t type) const {
  const CDescriptorRangeIterator end = m_Range.end();
  // The end position must be turned away before the predicate reads from it.
  if (position == end) return end;
  const CDescriptorRange::Predicate matches = CapabilityOfType(type);
  // Only a match is stepped over, so passing back each result moves on to the next one, while a
  // position on another descriptor is simply where the search starts.
  if (matches(position)) ++position;
  for (CDescriptorRangeIterator it = position; it != end; ++it)
    if (matches(it)) return it;
  return end;
}

CDescriptorRange::RangeVector CBOSDescriptor::GetDescriptorsOfType(uint8_t type) const {
  const CDescriptorRange::Finder selector = GenerateSelector(CapabilityOfType(type));
  return m_Range.GetSubRanges(selector, selector);
}
