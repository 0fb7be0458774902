/*
 * Holds BOS and configuration descriptors in buffers of its own and looks up records, interfaces
 * and functions in them. CDescriptorSet copies the bytes and points its inherited range at the
 * copy, so the range functions work on it unchanged; SyncPointers has to follow each change of the
 * buffer. CCompoundDescriptorSet adds a device descriptor with a valid flag, which Reset clears.
 * Lookups pass a selector to GetSubRanges and return ranges or pointers into the buffer, so these
 * are void once the set is reset, assigned to or destroyed.
 */
#include "desckit/descriptor_set.h"

#include <cstdio>
#include <cstring>

#include "internal.h"

// ---------------------------------------------------------------- CDescriptorSet

template <class T>
CDescriptorSet<T>::CDescriptorSet(CUsbHelper& helper) : m_helper(&helper) {}

template <class T>
CDescriptorSet<T>::CDescriptorSet(const CDescriptorSet& other) : CDescriptorRange(), m_helper(other.m_helper) {
  // Copies the bytes, so the two sets never share a buffer. An empty source has a null buffer and
  // gives an empty set.
  SetDescriptor(other.m_buffer.get(), other.Length());
}

template <class T>
CDescriptorSet<T>::CDescriptorSet(CDescriptorSet&& other) noexcept
    : CDescriptorRange(), m_buffer(std::move(other.m_buffer)), m_helper(other.m_helper) {
  // Moving the buffer left the other set's length in place, so it can still be read here. The
  // other set is emptied only afterwards; in the reverse order the length would be lost.
  SyncPointers(other.Length());
  other.SyncPointers(0);
}

template <class T>
CDescriptorSet<T>& CDescriptorSet<T>::operator=(const CDescriptorSet& other) {
  // Only the bytes are taken over; this set keeps the helper it was built with. The move
  // assignment does the same.
  if (this != &other) SetDescriptor(other.m_buffer.get(), other.Length());
  return *this;
}

template <class T>
CDescriptorSet<T>& CDescriptorSet<T>::operator=(CDescriptorSet&& other) noexcept {
  if (this != &other) {
    const unsigned short length = other.Length();
    // This frees the old bytes while the range still points at them, so SyncPointers has to come
    // next, before anything reads the range.
    m_buffer = std::move(other.m_buffer);
    SyncPointers(length);
    other.SyncPointers(0);
  }
  return *this;
}

template <class T>
CDescriptorSet<T>::~CDescriptorSet() = default;

// The range must be cleared along with the buffer, or Bytes() would still point at freed memory.
template <class T>
void CDescriptorSet<T>::ReleaseBuffer() {
  m_buffer.reset();
  SyncPointers(0);
}

template <class T>
void CDescriptorSet<T>::Reset() {
  ReleaseBuffer();
}

// Unlike the base range's function of the same form, which only points at the caller's bytes, this
// one copies them. The caller may free its data afterwards.
template <class T>
void CDescriptorSet<T>::Reset(void* data, unsigned short length) {
  SetDescriptor(static_cast<const unsigned char*>(data), length);
}

template <class T>
void CDescriptorSet<T>::SetDescriptor(const unsigned char* data, unsigned short length) {
  if (data == nullptr || length == 0) {
    ReleaseBuffer();
    return;
  }
  // The data may lie within this set's own buffer, which is why it is copied before that buffer
  // goes. If the allocation throws, the set is left unchanged.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
  std::memcpy(copy.get(), data, length);
  m_buffer = std::move(copy);  // the old bytes go only after the copy
  SyncPointers(length);
}

// Null when the set holds fewer bytes than the fixed part of T, so the result has to be checked
// before its fields are read.
template <class T>
const T* CDescriptorSet<T>::Descriptor() const {
  return Length() >= sizeof(T) ? reinterpret_cast<const T*>(Bytes()) : nullptr;
}

// The one place where the inherited range is tied to m_buffer. The length must not exceed what was
// allocated, since it is taken as given.
template <class T>
void CDescriptorSet<T>::SyncPointers(unsigned short length) {
  // Always the whole buffer, or nothing.
  if (m_buffer == nullptr) length = 0;
  Assign(length ? m_buffer.get() : nullptr, length);
}

template <class T>
RETURN_CODE CDescriptorSet<T>::DoReadDescriptor() {
  return static_cast<RETURN_CODE>(0x80000000u);
}

// ---------------------------------------------------------------- CCompoundDescriptorSet

template <class T>
CCompoundDescriptorSet<T>::CCompoundDescriptorSet(CUsbHelper& helper) : CDescriptorSet<T>(helper) {}

template <class T>
CCompoundDescriptorSet<T>::CCompoundDescriptorSet(const CCompoundDescriptorSet& other)
    : CDescriptorSet<T>(other),
      m_DeviceDescriptor(other.m_DeviceDescriptor),
      m_bDeviceDescriptorValid(other.m_bDeviceDescriptorValid) {}

// Reading the other object's own members after the move is fine, because only its base part was
// moved from. It ends with no bytes but keeps its device descriptor and flag.
template <class T>
CCompoundDescriptorSet<T>::CCompoundDescriptorSet(CCompoundDescriptorSet&& other) noexcept
    : CDescriptorSet<T>(std::move(other)),
      m_DeviceDescriptor(other.m_DeviceDescriptor),
      m_bDeviceDescriptorValid(other.m_bDeviceDescriptorValid) {}

template <class T>
CCompoundDescriptorSet<T>& CCompoundDescriptorSet<T>::operator=(const CCompoundDescriptorSet& other) {
  CDescriptorSet<T>::operator=(other);
  m_DeviceDescriptor = other.m_DeviceDescriptor;
  m_bDeviceDescriptorValid = other.m_bDeviceDescriptorValid;
  return *this;
}

template <class T>
CCompoundDescriptorSet<T>& CCompoundDescriptorSet<T>::operator=(CCompoundDescriptorSet&& other) noexcept {
  if (this != &other) {
    m_DeviceDescriptor = other.m_DeviceDescriptor;
    m_bDeviceDescriptorValid = other.m_bDeviceDescriptorValid;
    CDescriptorSet<T>::operator=(std::move(other));
  }
  return *this;
}

template <class T>
CCompoundDescriptorSet<T>::~CCompoundDescriptorSet() = default;

// Clears the contents and the flag together. VID() and PID() then return 0 until a device
// descriptor is stored again.
template <class T>
void CCompoundDescriptorSet<T>::ForgetDeviceDescriptor() {
  m_DeviceDescriptor = _USB_DEVICE_DESCRIPTOR{};
  m_bDeviceDescriptorValid = false;
}

template <class T>
void CCompoundDescriptorSet<T>::Reset() {
  CDescriptorSet<T>::Reset();
  ForgetDeviceDescriptor();
}

// New bytes make the stored device descriptor void, as it described the device of the old ones.
// SetDescriptor called directly does not clear it.
template <class T>
void CCompoundDescriptorSet<T>::Reset(void* data, unsigned short length) {
  CDescriptorSet<T>::Reset(data, length);
  ForgetDeviceDescriptor();
}

template <class T>
RETURN_CODE CCompoundDescriptorSet<T>::DoGetDeviceDescriptor() {
  return static_cast<RETURN_CODE>(0x80000000u);
}

// The member functions are defined in this source file, so other files can link only against the
// types instantiated here. A further T needs its own line for both classes.
template class CDescriptorSet<_USB_BOS_DESCRIPTOR>;
template class CDescriptorSet<_USB_CONFIGURATION_DESCRIPTOR>;
template class CCompoundDescriptorSet<_USB_BOS_DESCRIPTOR>;
template class CCompoundDescriptorSet<_USB_CONFIGURATION_DESCRIPTOR>;

// ---------------------------------------------------------------- selectors

namespace {

// The cast is checked before byte 2 is read, so a capability descriptor without its full header
// never matches.
bool IsCapabilityOfType(const CDescriptorRangeIterator& it, unsigned char capabilityType) {
  return it.Type() == usbdesc::kDeviceCapability && it.As<_USB_DEVICE_CAPABILITY_DESCRIPTOR>() != nullptr &&
         it.Byte(2) == capabilityType;
}

// Null for another type and also when the cast yields null, so one null test covers both cases for
// the callers.
const _USB_INTERFACE_DESCRIPTOR* AsInterface(const CDescriptorRangeIterator& it) {
  return it.Type() == usbdesc::kInterface ? it.As<_USB_INTERFACE_DESCRIPTOR>() : nullptr;
}

const _USB_INTERFACE_ASSOCIATION_DESCRIPTOR* AsAssociation(const CDescriptorRangeIterator& it) {
  return it.Type() == usbdesc::kInterfaceAssociation ? it.As<_USB_INTERFACE_ASSOCIATION_DESCRIPTOR>() : nullptr;
}

// Alternate setting 0 marks the start of an interface; higher settings are further forms of the
// same one and open nothing new.
bool IsFirstSetting(const CDescriptorRangeIterator& it) {
  const auto* interface = AsInterface(it);
  return interface != nullptr && interface->bAlternateSetting == 0;
}

// What start_function recorded about the descriptor that opened the function.
struct FunctionStart {
  // True only while the last start search found something; a search without a match resets the
  // whole record.
  bool recorded = false;
  uint8_t type = 0;
  uint8_t nextInterface = 0;  // the number that follows the function (8-bit sum)
};

}  // namespace

// Each run starts at a matching capability and lasts to the next match or the end. For capability
// types 2, 3, 2 a search for 2 gives two runs, the first of which also covers the 3.
capability_type_selector::capability_type_selector(unsigned char capabilityType)
    : CRangeSelector(Predicate([capabilityType](CDescriptorRangeIterator it) {
        return IsCapabilityOfType(it, capabilityType);
      })) {}

namespace {

// Each call makes a new slot, so separate selectors don't disturb each other. With one selector,
// each finish search must directly follow its start search, and two walks must not be interleaved.
std::pair<CDescriptorRange::Finder, CDescriptorRange::Finder> FunctionFinders() {
  // start_function and end_function share one slot: the descriptor that
  // started the current function decides where it ends.
  auto slot = std::make_shared<FunctionStart>();
  auto startFunction = [slot](CDescriptorRangeIterator from, CDescriptorRangeIterator to)
      -> std::pair<bool, CDescriptorRangeIterator> {
    for (CDescriptorRangeIterator it = from; it != to; ++it) {
      // An association with first interface 0 and count 2 records 2 as the next number, so
      // interfaces 0 and 1 stay inside the function.
      if (const auto* iad = AsAssociation(it)) {
        *slot = {true, usbdesc::kInterfaceAssociation,
                 static_cast<uint8_t>(iad->bFirstInterface + iad->bInterfaceCount)};
        return {true, it};
      }
      // An interface outside any association is a function by itself: number 3 records 4.
      // Alternate settings above 0 never open one.
      if (const auto* interface = AsInterface(it); interface != nullptr && interface->bAlternateSetting == 0) {
        *slot = {true, usbdesc::kInterface, static_cast<uint8_t>(interface->bInterfaceNumber + 1)};
        return {true, it};
      }
    }
    *slot = FunctionStart{};
    return {true, to};
  };
  auto endFunction = [slot](CDescriptorRangeIterator from, CDescriptorRangeIterator to)
      -> std::pair<bool, CDescriptorRangeIterator> {
    // Without a recorded start there is no number to look for. SubRange calls the finish finder
    // only after a successful start, so this is hit when the finder is called out of order.
    if (!slot->recorded ||
        (slot->type != usbdesc::kInterface && slot->type != usbdesc::kInterfaceAssociation)) {
      char text[80];
      std::snprintf(text, sizeof text, "Descriptor has type 0x%02X: not valid for USB Function.",
                    static_cast<unsigned>(slot->type));
      desckit::ThrowRunTime(text);
    }
    // An association ends the function whatever its numbers are. An interface ends it only with
    // alternate setting 0 and exactly the recorded number; others stay inside. Without either, the
    // function runs to the end of the search.
    for (CDescriptorRangeIterator it = from; it != to; ++it) {
      if (AsAssociation(it) != nullptr) return {true, it};
      if (const auto* interface = AsInterface(it); interface != nullptr && interface->bAlternateSetting == 0 &&
                                                   interface->bInterfaceNumber == slot->nextInterface) {
        return {true, it};
      }
    }
    return {true, to};
  };
  return {startFunction, endFunction};
}

}  // namespace

// Delegates so that both finders come from a single FunctionFinders call; two calls would give
// them different slots, and the finish finder would never see a start.
function_selector::function_selector() : function_selector(FunctionFinders()) {}

function_selector::function_selector(std::pair<Finder, Finder> finders)
    : CRangeSelector(finders.first, finders.second) {}

// ---------------------------------------------------------------- CBOSDescriptorSet

CBOSDescriptorSet::CBOSDescriptorSet(CUsbHelper& helper) : CCompoundDescriptorSet(helper) {}

// Returns 0 when no device descriptor is stored, as PID() does. BcdUsb() returns the flag as well,
// so there a missing value can be told from a real 0.
unsigned short CBOSDescriptorSet::VID() const {
  return m_bDeviceDescriptorValid ? m_DeviceDescriptor.idVendor : 0;
}

unsigned short CBOSDescriptorSet::PID() const {
  return m_bDeviceDescriptorValid ? m_DeviceDescriptor.idProduct : 0;
}

std::pair<bool, unsigned short> CBOSDescriptorSet::BcdUsb() const {
  return {m_bDeviceDescriptorValid, m_bDeviceDescriptorValid ? m_DeviceDescriptor.bcdUSB : uint16_t{0}};
}

CDescriptorRange::RangeVector CBOSDescriptorSet::GetDescriptorsOfType(unsigned char capabilityType) const {
  return GetSubRanges(capability_type_selector(capabilityType));
}

// Compares with the bytes left instead of adding the count to the pointer, which could run past
// the buffer. The start must not lie behind the end of the set. With 30 bytes and a start at
// offset 20, a count of 10 fits and 11 does not.
bool CBOSDescriptorSet::HoldsBytes(const uint8_t* from, size_t count) const {
  return from >= Bytes() && count <= static_cast<size_t>(Bytes() + Length() - from);
}

const uint8_t* CBOSDescriptorSet::FirstCapability(unsigned char capabilityType, size_t recordLength) const {
  // The list is gone on return, but its ranges only pointed into the set's buffer, so the pointer
  // handed out stays good as long as that buffer.
  const RangeVector ranges = GetDescriptorsOfType(capabilityType);
  if (ranges->empty()) return nullptr;
  // The record is read whole by the caller: a capability whose record would
  // run past the end of the set is not handed out, since reading it would
  // leave the set's bytes. One that is merely shorter than its record is the
  // caller's to judge by its bLength.
  const uint8_t* first = ranges->front().Bytes();
  return HoldsBytes(first, recordLength) ? first : nullptr;
}

// Null when the set has no such capability or the first one does not fit as a whole; a later one
// of the same type is not tried. The getters below work the same way.
const _USB_DEVICE_CAPABILITY_USB20_EXTENSION_DESCRIPTOR* CBOSDescriptorSet::Get20ExtensionDesc() const {
  using R = _USB_DEVICE_CAPABILITY_USB20_EXTENSION_DESCRIPTOR;
  return reinterpret_cast<const R*>(FirstCapability(usbdesc::kCapUsb20Extension, sizeof(R)));
}

const _USB_DEVICE_CAPABILITY_SUPERSPEED_USB_DESCRIPTOR* CBOSDescriptorSet::GetSSDesc() const {
  using R = _USB_DEVICE_CAPABILITY_SUPERSPEED_USB_DESCRIPTOR;
  return reinterpret_cast<const R*>(FirstCapability(usbdesc::kCapSuperSpeed, sizeof(R)));
}

const _USB_DEVICE_CAPABILITY_CONTAINER_ID_DESCRIPTOR* CBOSDescriptorSet::GetContainer() const {
  using R = _USB_DEVICE_CAPABILITY_CONTAINER_ID_DESCRIPTOR;
  return reinterpret_cast<const R*>(FirstCapability(usbdesc::kCapContainerId, sizeof(R)));
}

const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2* CBOSDescriptorSet::GetPDCap() const {
  using R = _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2;
  return reinterpret_cast<const R*>(FirstCapability(usbdesc::kCapPowerDelivery, sizeof(R)));
}

const _USB_BATTERY_INFO_CAPABILITY_DESCRIPTOR* CBOSDescriptorSet::GetBattery() const {
  using R = _USB_BATTERY_INFO_CAPABILITY_DESCRIPTOR;
  return reinterpret_cast<const R*>(FirstCapability(usbdesc::kCapBatteryInfo, sizeof(R)));
}

const _USB_PD_CONSUMER_PORT_DESCRIPTOR* CBOSDescriptorSet::GetConsumer() const {
  using R = _USB_PD_CONSUMER_PORT_DESCRIPTOR;
  return reinterpret_cast<const R*>(FirstCapability(usbdesc::kCapPdConsumerPort, sizeof(R)));
}

const _USB_PD_PROVIDER_PORT_DESCRIPTOR* CBOSDescriptorSet::GetProvider() const {
  using R = _USB_PD_PROVIDER_PORT_DESCRIPTOR;
  const auto* provider = reinterpret_cast<const R*>(FirstCapability(usbdesc::kCapPdProviderPort, sizeof(R)));
  // Callers read bNumOfPDObjects power data objects after the fixed part.
  if (provider != nullptr &&
      !HoldsBytes(reinterpret_cast<const uint8_t*>(provider), sizeof(R) + 4u * provider->bNumOfPDObjects)) {
    return nullptr;
  }
  return provider;
}

// Points into the set's buffer and is null without a container capability; the caller gets no
// copy.
const uint8_t* CBOSDescriptorSet::ContainerID() const {
  const auto* container = GetContainer();
  return container ? container->ContainerID : nullptr;
}

bool CBOSDescriptorSet::SupportsSuperSpeed() const {
  const auto* superSpeed = GetSSDesc();
  // Tests bit 3 of the speed mask: 0x000E gives true and 0x0006 false. A missing capability counts
  // as no support.
  return superSpeed != nullptr && (superSpeed->wSpeedsSupported & 0x0008u) != 0;
}

// ---------------------------------------------------------------- CConfigDescriptorSet

CConfigDescriptorSet::CConfigDescriptorSet(CUsbHelper& helper, unsigned char configIndex)
    : CCompoundDescriptorSet(helper), m_configIndex(configIndex) {}

// Each range starts at an interface with alternate setting 0 and takes in its further settings,
// endpoints and class-specific descriptors. The configuration header before the first interface is
// in none of them.
CDescriptorRange::RangeVector CConfigDescriptorSet::GetInterfaceList() const {
  const Finder start = [](CDescriptorRangeIterator from, CDescriptorRangeIterator to)
      -> std::pair<bool, CDescriptorRangeIterator> {
    for (CDescriptorRangeIterator it = from; it != to; ++it) {
      if (IsFirstSetting(it)) return {true, it};
    }
    return {true, to};
  };
  const Finder finish = [](CDescriptorRangeIterator from, CDescriptorRangeIterator to)
      -> std::pair<bool, CDescriptorRangeIterator> {
    for (CDescriptorRangeIterator it = from; it != to; ++it) {
      // An association also ends the run, since it introduces the interfaces after it. The start
      // finder does not accept it, so it appears in no range of this list.
      if (AsAssociation(it) != nullptr || IsFirstSetting(it)) return {true, it};
    }
    return {true, to};
  };
  return GetSubRanges(start, finish);
}

// For an association over interfaces 0 and 1 this gives one range beginning at the association,
// where GetInterfaceList gives two. The temporary selector lives until the call returns, and the
// ranges don't depend on it.
CDescriptorRange::RangeVector CConfigDescriptorSet::GetFunctionList() const {
  return GetSubRanges(function_selector());
}
