/*
 * Supplies fixed descriptors of a SuperSpeed hub to stand in for those of a real device, with the
 * switches that say when to use them. One shared object reads the switches when it is constructed
 * and is published through an atomic pointer; a janitor can tie its creation and removal to a
 * scope. Callers ask whether a type needs a fixed descriptor and then fetch it, through the object
 * or the free functions, most of which fall back to real-device answers without an object. The
 * descriptor bytes are static constants, so returned pointers outlive the object.
 */
#include "desckit/debug_caps.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "internal.h"

// Owns the object; null before set-up and after cleanup. Readers get a plain pointer without a
// reference count, so cleanup must wait until no thread still uses it.
std::atomic<CUSBDebugCapabilities*> CUSBDebugCapabilities::s_pInstance{nullptr};

namespace {

// ---- the fixed descriptors: a SuperSpeed hub ----

const uint8_t kDevice[18] = {0x12, 0x01, 0x20, 0x03, 0x09, 0x00, 0x20, 0x09, 0x87,
                             0x28, 0x01, 0x00, 0x00, 0x01, 0x02, 0x01, 0x00, 0x01};

// Reached only through GetDevQualDesc; GetFakeDesc has no case for the qualifier type.
const uint8_t kDeviceQualifier[10] = {0x0a, 0x06, 0x01, 0x02, 0x09, 0x00, 0x00, 0x40, 0x01, 0x00};

// The block's length is 9 + 9 + 7 = 25. Adding a descriptor means changing the array size and the
// total length in the configuration header together.
const uint8_t kConfiguration[25] = {
    0x09, 0x02, 0x19, 0x00, 0x05, 0x01, 0x00, 0xe0, 0x00,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00,  // interface
    0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x04,              // endpoint
};

// The header and its capabilities add up to 5 + 7 + 10 + 20 + 28 + 3 + 18 + 24 + 12 = 127. Keep
// the header's total length and capability count in step with any change.
const uint8_t kBos[127] = {
    0x05, 0x0f, 0x7f, 0x00, 0x08,  // BOS header, eight capabilities
    0x07, 0x10, 0x02, 0x06, 0x00, 0x00, 0x00,  // USB 2.0 extension
    0x0a, 0x10, 0x03, 0x00, 0x0e, 0x00, 0x01, 0x04, 0xe7, 0x00,  // SuperSpeed
    0x14, 0x10, 0x04, 0x00, 0x5c, 0xf3, 0xee, 0x30, 0xd5, 0x07, 0x49, 0x25, 0xb0, 0x01, 0x80, 0x2d, 0x79, 0x43,
    0x4c, 0x30,  // container ID
    0x1c, 0x10, 0x0a, 0x00, 0x23, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x30, 0x00, 0x05, 0x00, 0xb0, 0x00,
    0x05, 0x00, 0x31, 0x40, 0x0a, 0x00, 0xb1, 0x40, 0x0a, 0x00,  // SuperSpeedPlus
    0x03, 0x10, 0x0b,  // precision time measurement
    0x12, 0x10, 0x06, 0x00, 0x5c, 0x01, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03, 0x30,
    0x01,  // power delivery
    0x18, 0x10, 0x08, 0x00, 0x06, 0x00, 0x32, 0x00, 0x96, 0x00, 0x00, 0x00, 0xc2, 0x01, 0x00, 0x00, 0xc2, 0x01,
    0x00, 0x00, 0xff, 0xff, 0x00, 0x00,  // power delivery consumer port
    0x0c, 0x10, 0x09, 0x00, 0x06, 0x00, 0x01, 0x00, 0x2c, 0x91, 0x01, 0x3e,  // power delivery provider port
};

// The USB 2.0 hub descriptor is 9 bytes long; it is kept in a whole record so
// that a caller reading the record's port masks stays inside it.
const std::array<uint8_t, sizeof(_USB_HUB_DESCRIPTOR)> kUsb2Hub = {0x09, 0x29, 0x04, 0x00, 0x00,
                                                                   0x00, 0x00, 0x1e, 0x1e};

const uint8_t kUsb3Hub[12] = {0x0c, 0x2a, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Index 0 of the string table is the list of language IDs, not text: a two-byte header and one
// 16-bit ID.
const uint8_t kLanguageIds[4] = {0x04, 0x03, 0x09, 0x04};

// A string descriptor of ASCII text as UTF-16LE.
template <size_t N>
struct StringDescriptor {
  // N includes the literal's terminator, which is left out: "Battery 1" has N = 10 and takes 2 + 2
  // * 9 = 20 bytes.
  uint8_t bytes[2 + 2 * (N - 1)];
  explicit constexpr StringDescriptor(const char (&text)[N]) : bytes{} {
    // The length must fit in one byte, so a text may have at most 126 characters (254 bytes); 127
    // would give 256, stored as 0.
    bytes[0] = static_cast<uint8_t>(sizeof bytes);
    bytes[1] = usbdesc::kString;
    // Writes only the low byte of each code unit; the high bytes keep the zero from the
    // initialiser, which is correct only for ASCII.
    for (size_t i = 0; i + 1 < N; ++i) bytes[2 + 2 * i] = static_cast<uint8_t>(text[i]);
  }
};

constexpr StringDescriptor kString1("Enhanced SuperSpeed MA USB Virtual Hub");
constexpr StringDescriptor kString2("Tamberlux");
constexpr StringDescriptor kString3("Battery 1");
constexpr StringDescriptor kString4("Serial 1");
constexpr StringDescriptor kString5("Manufacturer 1");
constexpr StringDescriptor kString6("Battery 2");
constexpr StringDescriptor kString7("Serial 2");
constexpr StringDescriptor kString8("Manufacturer 2");

// The position is the string index that other descriptors refer to, so reordering or inserting
// entries changes which text they name.
const uint8_t* const kStrings[] = {kLanguageIds,     kString1.bytes, kString2.bytes, kString3.bytes, kString4.bytes,
                                   kString5.bytes,   kString6.bytes, kString7.bytes, kString8.bytes};

// Does no length check: the array must hold at least the fields the caller will read. The records'
// alignment of 1 makes the cast fit any byte array.
template <class T>
const T* As(const uint8_t* bytes) {
  return reinterpret_cast<const T*>(bytes);
}

}  // namespace

// ---------------------------------------------------------------- object

CUSBDebugCapabilities::CUSBDebugCapabilities() { Initialize(); }

// Runs from the constructor, so a switch changed later is not seen through that object unless this
// runs again.
void CUSBDebugCapabilities::Initialize() {
  m_NoUsbInteraction = desckit::DebugSwitchOn("NoUsbInteraction");
  m_AllDescriptorsHardCoded = m_NoUsbInteraction;
  // Without USB traffic nothing can be read from a device, so every kind is forced on and the
  // single switches are not consulted.
  if (m_AllDescriptorsHardCoded) {
    m_DevDescHardCoded = m_BOSDescHardCoded = m_ConfigDescHardCoded = m_HubDescHardCoded = m_StringDescHardCoded =
        true;
    return;
  }
  m_DevDescHardCoded = desckit::DebugSwitchOn("DevDescHardCoded");
  m_BOSDescHardCoded = desckit::DebugSwitchOn("BOSDescHardCoded");
  m_ConfigDescHardCoded = desckit::DebugSwitchOn("ConfigDescHardCoded");
  m_HubDescHardCoded = desckit::DebugSwitchOn("HubDescHardCoded");
  m_StringDescHardCoded = desckit::DebugSwitchOn("StringDescHardCoded");
}

CUSBDebugCapabilities* CUSBDebugCapabilities::Create() {
  auto* fresh = new CUSBDebugCapabilities();
  CUSBDebugCapabilities* expected = nullptr;
  // The strong form fails only if an object is already installed. A spurious failure would delete
  // the fresh object and leave none. Null therefore means that this call installed nothing, not
  // that no object exists.
  if (s_pInstance.compare_exchange_strong(expected, fresh)) return fresh;
  delete fresh;  // another one was made meanwhile
  return nullptr;
}

void CUSBDebugCapabilities::SetupUsbDebugCapabilities() {
  // Only saves building a spare object; if two threads both see null here, the exchange in Create
  // still lets just one win.
  if (s_pInstance.load() == nullptr) Create();
}

// The pointer is cleared before the delete, so later callers find null instead of a dying object,
// and a second cleanup deletes null, which does nothing.
void CUSBDebugCapabilities::CleanupUsbDebugCapabilities() { delete s_pInstance.exchange(nullptr); }

CUSBDebugCapabilities* CUSBDebugCapabilities::GetUsbDebugCapabilities() {
  CUSBDebugCapabilities* caps = s_pInstance.load();
  // For callers that cannot work without the object; Current hands back null instead.
  if (caps == nullptr) desckit::ThrowRunTime("Internal Error: NULL USBDebugCapabilities object.");
  return caps;
}

CUSBDebugCapabilities* CUSBDebugCapabilities::Current() { return s_pInstance.load(); }

bool CUSBDebugCapabilities::NeedFakeDescriptor(unsigned char type) const {
  // True even for types that GetFakeDesc has no bytes for, such as an endpoint, so a caller must
  // still handle a null descriptor.
  if (m_AllDescriptorsHardCoded) return true;
  switch (type) {
    case usbdesc::kDevice: return m_DevDescHardCoded;
    case usbdesc::kConfiguration: return m_ConfigDescHardCoded;
    case usbdesc::kString: return m_StringDescHardCoded;
    case usbdesc::kBos: return m_BOSDescHardCoded;
    case usbdesc::kUsb20Hub:
    case usbdesc::kUsb30Hub: return m_HubDescHardCoded;
    default: return false;
  }
}

// Does not look at the switches; NeedFakeDescriptor answers that. Null means a type without a
// table or an index out of range.
const _USB_COMMON_DESCRIPTOR* CUSBDebugCapabilities::GetFakeDesc(unsigned char type, unsigned char index,
                                                                 unsigned short languageId) const {
  switch (type) {
    case usbdesc::kDevice: return As<_USB_COMMON_DESCRIPTOR>(kDevice);
    case usbdesc::kConfiguration: return reinterpret_cast<const _USB_COMMON_DESCRIPTOR*>(GetConfigDesc(index, false));
    case usbdesc::kString: return reinterpret_cast<const _USB_COMMON_DESCRIPTOR*>(GetStringDesc(index, languageId));
    case usbdesc::kBos: return As<_USB_COMMON_DESCRIPTOR>(kBos);
    case usbdesc::kUsb20Hub: return As<_USB_COMMON_DESCRIPTOR>(kUsb2Hub.data());
    case usbdesc::kUsb30Hub: return As<_USB_COMMON_DESCRIPTOR>(kUsb3Hub);
    default: return nullptr;
  }
}

const _USB_DEVICE_DESCRIPTOR* CUSBDebugCapabilities::GetDevDesc() { return As<_USB_DEVICE_DESCRIPTOR>(kDevice); }

const _USB_DEVICE_QUALIFIER_DESCRIPTOR* CUSBDebugCapabilities::GetDevQualDesc() {
  return As<_USB_DEVICE_QUALIFIER_DESCRIPTOR>(kDeviceQualifier);
}

const _USB_BOS_DESCRIPTOR* CUSBDebugCapabilities::GetBOSDesc() { return As<_USB_BOS_DESCRIPTOR>(kBos); }

const _USB_HUB_DESCRIPTOR* CUSBDebugCapabilities::GetUsb2HubDesc() {
  return As<_USB_HUB_DESCRIPTOR>(kUsb2Hub.data());
}

const _USB_30_HUB_DESCRIPTOR* CUSBDebugCapabilities::GetUsb3HubDesc() { return As<_USB_30_HUB_DESCRIPTOR>(kUsb3Hub); }

// The result heads the whole 25-byte block, so the interface and endpoint behind it can be walked
// as in a real configuration.
const _USB_CONFIGURATION_DESCRIPTOR* CUSBDebugCapabilities::GetConfigDesc(unsigned char index, bool) {
  // Both tables (normal and other speed) hold one entry, index 0.
  return index == 0 ? As<_USB_CONFIGURATION_DESCRIPTOR>(kConfiguration) : nullptr;
}

// Indexes 0 to 8 exist and 9 gives null; the language ID is ignored, so every language gets the
// same text.
const _USB_STRING_DESCRIPTOR* CUSBDebugCapabilities::GetStringDesc(unsigned char index, unsigned short) {
  return index < std::size(kStrings) ? As<_USB_STRING_DESCRIPTOR>(kStrings[index]) : nullptr;
}

// ---------------------------------------------------------------- janitor

CUSBDebugCapabilitiesJanitor::CUSBDebugCapabilitiesJanitor(bool create) : m_Create(create) {
  if (m_Create) CUSBDebugCapabilities::SetupUsbDebugCapabilities();
}

CUSBDebugCapabilitiesJanitor::~CUSBDebugCapabilitiesJanitor() {
  // Deletes whichever object is current, even one that existed before this janitor. A creating
  // janitor should therefore not be nested inside another's scope.
  if (m_Create) CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
}

// ---------------------------------------------------------------- free functions

CUSBDebugCapabilities* GetUsbDebugCaps() { return CUSBDebugCapabilities::GetUsbDebugCapabilities(); }

namespace {
// Loads the pointer once, so the null test and the question use the same object; `without` is the
// answer when there is none.
template <class F>
bool Ask(F question, bool without) {
  const CUSBDebugCapabilities* caps = CUSBDebugCapabilities::Current();
  return caps ? question(*caps) : without;
}
}  // namespace

bool DebugCapNoUsb() { return Ask([](const auto& c) { return c.NoUsbInteraction(); }, false); }
// The default is true, the reverse of DebugCapNoUsb, so the two stay opposites when no object
// exists.
bool DebugCapRequiresUsb() { return Ask([](const auto& c) { return !c.NoUsbInteraction(); }, true); }
bool DebugCapAllDescHardCoded() { return Ask([](const auto& c) { return c.AllDescriptorsHardCoded(); }, false); }
bool DebugCapDevDescHardCoded() { return Ask([](const auto& c) { return c.DevDescHardCoded(); }, false); }
bool DebugCapBOSDescHardCoded() { return Ask([](const auto& c) { return c.BOSDescHardCoded(); }, false); }
bool DebugCapConfigDescHardCoded() { return Ask([](const auto& c) { return c.ConfigDescHardCoded(); }, false); }
bool DebugCapStringDescHardCoded() { return Ask([](const auto& c) { return c.StringDescHardCoded(); }, false); }
bool DebugCapHubDescHardCoded() { return Ask([](const auto& c) { return c.HubDescHardCoded(); }, false); }

bool DebugCapNeedFakeDescriptor(unsigned char type) {
  return Ask([type](const auto& c) { return c.NeedFakeDescriptor(type); }, false);
}

// Null can mean either that there is no object or that the object has no such descriptor.
const _USB_COMMON_DESCRIPTOR* DebugCapGetFakeDesc(unsigned char type, unsigned char index,
                                                  unsigned short languageId) {
  const CUSBDebugCapabilities* caps = CUSBDebugCapabilities::Current();
  return caps ? caps->GetFakeDesc(type, index, languageId) : nullptr;
}

const _USB_CONFIGURATION_DESCRIPTOR* DebugCapGetFakeConfigDesc(unsigned char index, bool otherSpeed) {
  // GetConfigDesc is static and needs no object; the test makes the fixed configuration available
  // only while one is set up.
  return CUSBDebugCapabilities::Current() ? CUSBDebugCapabilities::GetConfigDesc(index, otherSpeed) : nullptr;
}

// Fixed to suit the SuperSpeed hub described above; it does not depend on the object or its
// switches.
_USB_DEVICE_SPEED DebugCapGetDeviceSpeed() { return UsbSuperSpeed; }
