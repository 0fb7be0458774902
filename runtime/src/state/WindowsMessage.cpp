// Window messages and their log descriptions.
#include <benchcore/WindowsMessage.h>

#include <benchcore/AppState.h>
#include <benchcore/Helper.h>

#include <corekit/formatting.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Turns raw window messages into objects that can describe themselves in the log.
// QueueWindowMessageIfFiltered lets through just the code the application state is filtering for,
// builds the matching object on the heap and queues it there. For device changes, lParam is the
// address of a record, which is copied while the object is built, so descriptions made later never
// touch the sender's memory. All detail text is read from that copy, with the record's own size
// field and the offsets below as limits.
constexpr size_t kHeaderSize = 12;        // size, device type, reserved
constexpr size_t kInterfaceGuidOffset = 12;
// Follows from the GUID before it: offset 12 plus 16 bytes.
constexpr size_t kInterfaceNameOffset = 28;
// The handle fields follow the 64-bit layout: an 8-byte handle must be aligned, so the first
// starts at 16 and not right after the header at 12. The second follows at 24, the GUID at 32, the
// name offset at 48 and the data at 52.
constexpr size_t kHandleOffset = 16;
constexpr size_t kNotifyHandleOffset = 24;
constexpr size_t kEventGuidOffset = 32;
constexpr size_t kNameOffsetOffset = 48;
constexpr size_t kHandleDataOffset = 52;
constexpr size_t kDumpLimit = 100;

constexpr uint32_t kDevTypeOem = 0;
constexpr uint32_t kDevTypeVolume = 2;
constexpr uint32_t kDevTypePort = 3;
constexpr uint32_t kDevTypeInterface = 5;
constexpr uint32_t kDevTypeHandle = 6;
constexpr uint32_t kEventCustom = 32774;
constexpr uint32_t kEventUserDefined = 65535;

template <typename T>
struct NamedValue {
  const char* name;
  T value;
};

// The name tables are constant data: built at compile time, read by any thread.
constexpr NamedValue<uint32_t> kMouseKeys[] = {
    {"MK_LBUTTON", 1}, {"MK_RBUTTON", 2},   {"MK_SHIFT", 4},       {"MK_CONTROL", 8},
    {"MK_MBUTTON", 16}, {"MK_XBUTTON1", 32}, {"MK_XBUTTON2", 64},
};

constexpr NamedValue<uint64_t> kDeviceEvents[] = {
    {"DBT_DEVNODES_CHANGED", 7},
    {"DBT_QUERYCHANGECONFIG", 23},
    {"DBT_CONFIGCHANGED", 24},
    {"DBT_CONFIGCHANGECANCELED", 25},
    {"DBT_DEVICEARRIVAL", 32768},
    {"DBT_DEVICEQUERYREMOVE", 32769},
    {"DBT_DEVICEQUERYREMOVEFAILED", 32770},
    {"DBT_DEVICEREMOVEPENDING", 32771},
    {"DBT_DEVICEREMOVECOMPLETE", 32772},
    {"DBT_DEVICETYPESPECIFIC", 32773},
    {"DBT_CUSTOMEVENT", 32774},
    {"DBT_USERDEFINED", 65535},
};

constexpr NamedValue<uint32_t> kDeviceTypes[] = {
    {"DBT_DEVTYP_OEM", 0}, {"DBT_DEVTYP_VOLUME", 2}, {"DBT_DEVTYP_PORT", 3},
    {"DBT_DEVTYP_DEVICEINTERFACE", 5}, {"DBT_DEVTYP_HANDLE", 6},
};

struct InterfaceClass {
  const char* name;
  KXGUID guid;
};

constexpr InterfaceClass kInterfaceClasses[] = {
    {"USB Device", {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}}},
    {"USB Hub", {0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}}},
    {"USB Host Controller", {0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}}},
};

// Gives null for a value that is not in the table, so callers choose their own substitute before
// the name reaches a "%s".
template <typename T, size_t N>
const char* NameOf(const NamedValue<T> (&table)[N], T value) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return nullptr;
}

std::string Format(const char* format, auto... args) {
  CFormattedString text;
  // The text is converted to std::string on return, so it does not depend on the local formatter,
  // which is destroyed here.
  return text.Format(format, args...);
}

// Copies field by field because the bytes in a record need not be aligned for a KXGUID. The caller
// must have made sure that 16 bytes are present.
KXGUID ReadGuid(const uint8_t* data) {
  KXGUID guid{};
  std::memcpy(&guid.Data1, data, 4);
  std::memcpy(&guid.Data2, data + 4, 2);
  std::memcpy(&guid.Data3, data + 6, 2);
  std::memcpy(guid.Data4, data + 8, 8);
  return guid;
}

std::string GuidText(const KXGUID& guid) {
  // Room for 32 hexadecimal digits, 4 hyphens, 2 braces and the terminating NUL.
  char text[39];
  KXHelper::GetUUIDDisplayString(guid, text);
  return text;
}

const char* InterfaceClassName(const KXGUID& guid) {
  for (const InterfaceClass& entry : kInterfaceClasses) {
    // Comparing raw bytes works because the fields of 4, 2, 2 and 8 bytes leave no padding between
    // them.
    if (std::memcmp(&entry.guid, &guid, sizeof(KXGUID)) == 0) return entry.name;
  }
  return nullptr;
}

std::string ByteDump(const char* name, const uint8_t* bytes, size_t count) {
  std::string out = Format("      %s: %zu byte%s\n", name, count, count == 1 ? "" : "s");
  // The first line gives the full count and the second shows at most the limit: 150 bytes are
  // reported as 150, followed by the first 100 in hexadecimal.
  const size_t shown = std::min(count, kDumpLimit);
  CSafeString hex;
  KXHelper::BytesToString(hex, bytes, shown, "%02x", " ", false);
  const std::string note = count > kDumpLimit ? Format(" (first %zu byte%s)", kDumpLimit, "s") : std::string();
  out += Format("      %s%s: %s\n", name, note.c_str(), hex.c_str());
  return out;
}

// A text field that runs from `offset` to the end of the record, cut at its
// first NUL.
std::string TextField(const uint8_t* record, size_t size, size_t offset) {
  // Must come before the subtraction below, which would wrap to a huge length if the offset lay
  // past the end.
  if (offset >= size) return std::string();
  const char* start = reinterpret_cast<const char*>(record + offset);
  return std::string(start, strnlen(start, size - offset));
}

}  // namespace

// ---- CWindowsMessage ----

CWindowsMessage::CWindowsMessage(void* window, uint32_t code, KXWPARAM wParam, KXLPARAM lParam, const char* name)
    : m_Window(window), m_Code(code), m_WParam(wParam), m_LParam(lParam), m_Name(name) {}

CWindowsMessage::~CWindowsMessage() = default;

CSafeString CWindowsMessage::GetDescriptionStr() const {
  const std::string namePart = m_Name.empty() ? std::string() : " (" + std::string(m_Name.c_str()) + ")";
  const auto window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_Window));
  // Both parameters are cut to their low 32 bits and then padded with zeros to 16 digits, so a
  // WPARAM of 0x8000 appears as 0000000000008000.
  return CSafeString(Format("\n0x%04X%s message received: hWnd=%u,WPARAM=%0*X, LPARAM=%0*X.", m_Code,
                            namePart.c_str(), window, 16, static_cast<uint32_t>(m_WParam), 16,
                            static_cast<uint32_t>(m_LParam))
                         .c_str());
}

// A plain message has no details; the specific message classes replace this with their own text.
CSafeString CWindowsMessage::GetDetailsStr() const { return CSafeString(); }

// ---- CWMLButtonDown ----

CWMLButtonDown::CWMLButtonDown(void* window, uint32_t code, KXWPARAM wParam, KXLPARAM lParam)
    : CWindowsMessage(window, code, wParam, lParam, "WM_LBUTTONDOWN") {}

CSafeString CWMLButtonDown::GetDetailsStr() const {
  std::string flags;
  for (const auto& key : kMouseKeys) {
    // Several keys can be set at once: a WPARAM of 5 gives "MK_LBUTTON,MK_SHIFT".
    if ((WParam() & key.value) == 0) continue;
    if (!flags.empty()) flags += ',';
    flags += key.name;
  }
  const auto l = static_cast<uint64_t>(LParam());
  // The position is packed into the low 32 bits, x in the lower half and y in the upper:
  // 0x00140032 gives x=50, y=20.
  const auto x = static_cast<unsigned>(l & 0xFFFF);
  const auto y = static_cast<unsigned>((l >> 16) & 0xFFFF);
  return CSafeString(Format("  [%s]\n  x=%u, y=%u", flags.c_str(), x, y).c_str());
}

// ---- CWMDeviceChange ----

CWMDeviceChange::CWMDeviceChange(void* window, uint32_t code, KXWPARAM wParam, KXLPARAM lParam,
                                 std::span<const uint8_t> broadcast)
    : CWindowsMessage(window, code, wParam, lParam, "WM_DEVICECHANGE") {
  // Leaves the copy empty, without even the closing 0 byte, which is how BroadcastDetails
  // recognizes that there was no record.
  if (broadcast.empty()) return;
  if (broadcast.size() >= 4) std::memcpy(&m_SizeField, broadcast.data(), 4);
  // Keep what the record says it holds, never more than is there.
  const size_t kept = broadcast.size() >= 4 ? std::min<size_t>(m_SizeField, broadcast.size()) : broadcast.size();
  // A record that claims 200 bytes while 64 are present is stored as 64. The size field keeps its
  // 200, so HeaderValid later rejects the record.
  m_Broadcast.assign(broadcast.begin(), broadcast.begin() + static_cast<std::ptrdiff_t>(kept));
  m_Broadcast.push_back(0);
}

CWMDeviceChange::~CWMDeviceChange() = default;

// The header can be read only when the record is at least as long as the
// header and its size field does not claim more than was present.
bool CWMDeviceChange::HeaderValid() const {
  return DBTBufferSize() >= kHeaderSize && m_SizeField >= kHeaderSize && m_SizeField <= DBTBufferSize();
}

uint32_t CWMDeviceChange::ReadU32(size_t offset) const {
  uint32_t value = 0;
  // A read that would pass the end of the record gives 0 instead, so callers that must tell a
  // missing field from a zero one have to check the size first.
  if (offset + 4 <= DBTBufferSize()) std::memcpy(&value, m_Broadcast.data() + offset, 4);
  return value;
}

bool CWMDeviceChange::DevType(uint32_t& type) const {
  if (!HeaderValid()) return false;
  type = ReadU32(4);
  return true;
}

const uint8_t* CWMDeviceChange::DevInterfaceGuid() const {
  uint32_t type = 0;
  // The whole GUID must lie inside the record, which takes 12 + 16 = 28 bytes. The returned
  // pointer refers to this object's copy and ends with it.
  if (!DevType(type) || type != kDevTypeInterface || m_SizeField < kInterfaceGuidOffset + 16) return nullptr;
  return m_Broadcast.data() + kInterfaceGuidOffset;
}

const char* CWMDeviceChange::DevInterfaceDevName() const {
  uint32_t type = 0;
  // A size of exactly 28 is enough: the pointer then lands on the added 0 byte and the name is
  // empty.
  if (!DevType(type) || type != kDevTypeInterface || m_SizeField < kInterfaceNameOffset) return nullptr;
  // The stored copy ends with a 0 byte, so the name is always terminated.
  return reinterpret_cast<const char*>(m_Broadcast.data() + kInterfaceNameOffset);
}

CSafeString CWMDeviceChange::BroadcastDetails() const {
  if (m_Broadcast.empty()) return CSafeString("<NULL pointer: no device broadcast info.>\n");
  if (!HeaderValid()) {
    return CSafeString(Format("    <Malformed device broadcast info: structure length=%u, %zu byte%s present>\n",
                              m_SizeField, DBTBufferSize(), DBTBufferSize() == 1 ? "" : "s")
                           .c_str());
  }
  const uint8_t* record = m_Broadcast.data();
  // HeaderValid has shown that this size is at least the header and no more than what is stored,
  // so it can serve as the limit for the reads below.
  const size_t size = m_SizeField;
  const uint32_t type = ReadU32(4);
  const char* typeName = NameOf(kDeviceTypes, type);
  std::string out = Format("    Device event struct length=%u, type=%s\n", m_SizeField,
                           typeName != nullptr ? typeName : "<unknown device type>");
  // Adds its line to the text collected so far, so the log still shows the length and the type of
  // a record that is too short.
  auto tooShort = [&](size_t needed) {
    out += Format("    <Structure too short for its type: %zu bytes needed>\n", needed);
    return CSafeString(out.c_str());
  };

  // Tested before the device type because the data of a user-defined event follows the header
  // directly, whatever type is given. The subtraction cannot wrap, as the size is at least 12.
  if (EventType() == kEventUserDefined) {
    out += ByteDump("user defined data", record + kHeaderSize, size - kHeaderSize);
    return CSafeString(out.c_str());
  }
  switch (type) {
    case kDevTypeOem:
      if (size < 20) return tooShort(20);
      out += Format("    id=%u, function=0x%X\n", ReadU32(12), ReadU32(16));
      break;
    case kDevTypeVolume: {
      // 12 header bytes, 4 for the unit mask and 2 for the flags.
      if (size < 18) return tooShort(18);
      const uint32_t unitMask = ReadU32(12);
      uint16_t flags = 0;
      std::memcpy(&flags, record + 16, 2);
      out += Format("    Unit mask=0x%08X, flags=0x%04X\n", unitMask, static_cast<unsigned>(flags));
      out += "      Drive letters:  ";
      bool first = true;
      for (unsigned bit = 0; bit < 32; ++bit) {
        // Bit 0 stands for drive A, so a mask of 0x0000000C lists "C, D".
        if ((unitMask & (1u << bit)) == 0) continue;
        if (!first) out += ", ";
        out += static_cast<char>('A' + bit);
        first = false;
      }
      out += "\n";
      out += Format("      %s\n", (flags & 1) != 0 ? "Change affects media in drive" : "Change affects physical device");
      out += Format("      Volume %s a network drive\n", (flags & 2) != 0 ? "is" : "is not");
      break;
    }
    case kDevTypePort:
      // Needs no minimum size: a record that ends with its header simply gives an empty name.
      out += Format("    Name=%s\n", TextField(record, size, 12).c_str());
      break;
    case kDevTypeInterface: {
      if (size < kInterfaceNameOffset) return tooShort(kInterfaceNameOffset);
      const KXGUID guid = ReadGuid(record + kInterfaceGuidOffset);
      const char* className = InterfaceClassName(guid);
      const std::string classPart = className != nullptr ? " (" + std::string(className) + ")" : std::string();
      out += Format("      Device Interface class GUID: %s%s\n", GuidText(guid).c_str(), classPart.c_str());
      out += Format("      Device name: %s", TextField(record, size, kInterfaceNameOffset).c_str());
      break;
    }
    case kDevTypeHandle: {
      // The two handles end at 32 and are enough for most events; the longer minimum of 52 applies
      // just to the custom event, which alone uses the fields after them.
      if (size < kEventGuidOffset) return tooShort(kEventGuidOffset);
      out += Format("      Device Handle=%u\n", ReadU32(kHandleOffset));
      out += Format("      Device Notification Handle=0x%0*X\n", 16, ReadU32(kNotifyHandleOffset));
      if (EventType() == kEventCustom) {
        if (size < kHandleDataOffset) return tooShort(kHandleDataOffset);
        out += Format("      Event GUID: %s\n", GuidText(ReadGuid(record + kEventGuidOffset)).c_str());
        // Printed as a signed number, so a stored 0xFFFFFFFF appears as -1.
        out += Format("      Name offset=%d\n", static_cast<int32_t>(ReadU32(kNameOffsetOffset)));
        out += ByteDump("data field", record + kHandleDataOffset, size - kHandleDataOffset);
      }
      break;
    }
    default:
      out += Format("    <Unknown device type: %u>\n", type);
  }
  return CSafeString(out.c_str());
}

CSafeString CWMDeviceChange::GetDetailsStr() const {
  const uint64_t event = WParam();
  const char* eventName = NameOf(kDeviceEvents, event);
  std::string out = "  Event: ";
  out += eventName != nullptr ? eventName : "<unknown event>";
  out += "\n";
  // These events come without a record, so the name is the whole description and lParam is not
  // mentioned.
  if (event == 7 || (event >= 23 && event <= 25)) return CSafeString(out.c_str());
  if ((event >= 32768 && event <= kEventCustom) || event == kEventUserDefined) {
    out += BroadcastDetails().c_str();
    return CSafeString(out.c_str());
  }
  // Reached for codes outside the known groups; 99, for example, is shown as 99 (63h).
  out += Format("    <Unknown event: %u (%Xh)>\n", static_cast<uint32_t>(event), static_cast<uint32_t>(event));
  return CSafeString(out.c_str());
}

// ---- construction on the heap ----

KXWindowsMessagePtr ConstructWindowsMessageOnHeap(void* window, uint32_t code, KXWPARAM wParam, KXLPARAM lParam,
                                                  std::span<const uint8_t> broadcast) {
  if (code == KX_WM_LBUTTONDOWN) {
    // The pointer carries its own delete function, so the object is released by the code that
    // allocated it, wherever the queue drops it.
    return KXWindowsMessagePtr(new CWMLButtonDown(window, code, wParam, lParam), &DeleteWindowsMessageFromHeap);
  }
  if (code == KX_WM_DEVICECHANGE) {
    return KXWindowsMessagePtr(new CWMDeviceChange(window, code, wParam, lParam, broadcast),
                               &DeleteWindowsMessageFromHeap);
  }
  // A code without a class of its own is named by its number, for example "0x0113". The name is a
  // local, so the message has to keep its own copy of the text.
  const std::string name = Format("0x%04X", code);
  return KXWindowsMessagePtr(new CWindowsMessage(window, code, wParam, lParam, name.c_str()),
                             &DeleteWindowsMessageFromHeap);
}

// Deletes through the base class, so the base destructor must be virtual for the stored record of
// a device change to be released.
void DeleteWindowsMessageFromHeap(CWindowsMessage* message) { delete message; }

std::span<const uint8_t> DeviceBroadcastAt(KXLPARAM lParam) {
  if (lParam == 0) return {};
  // Takes lParam as an address in this process. Any nonzero value must point to a readable record,
  // since the size field is read before anything can be checked.
  const auto* record = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(lParam));
  uint32_t size = 0;
  std::memcpy(&size, record, sizeof size);
  if (size < 12) return {};  // not even the header (size, device type, reserved)
  // The view only borrows the sender's memory, up to a fixed limit, so it must be copied before
  // the message handler returns.
  return {record, std::min<size_t>(size, KX_MAX_DEVICE_BROADCAST_SIZE)};
}

bool QueueWindowMessageIfFiltered(void* window, uint32_t code, KXWPARAM wParam, KXLPARAM lParam) {
  // Code 0 is refused outright, so a filter value of 0 matches nothing.
  if (code == 0 || code != CAppState::MessageToFilter()) return false;
  // Only for a device change is lParam an address. Other messages pack plain values into it, such
  // as the mouse position, which must not be followed as a pointer.
  const std::span<const uint8_t> broadcast =
      code == KX_WM_DEVICECHANGE ? DeviceBroadcastAt(lParam) : std::span<const uint8_t>();
  CAppState::PushWindowsMessage(ConstructWindowsMessageOnHeap(window, code, wParam, lParam, broadcast));
  return true;
}
