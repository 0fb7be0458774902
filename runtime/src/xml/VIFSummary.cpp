/*
 * Condenses one vendor info file into the few facts that describe a USB port: display name,
 * connector type, speed and hub port number. The constructor picks the route by USB type; devices
 * and hubs share InitializeFromFile, which clears the summary, reads the file into a
 * CVendorInfoFile, looks the values up by field name, lets Fits judge whether the port suits the
 * type, and stores the result through Set. Connector and speed numbers are indexes into the text
 * tables here. A KXRunTimeException on that route leaves m_valid false instead of reaching the
 * caller.
 */
#include <benchcore/xml/VIFSummary.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <benchcore/xml/VendorInfoFile.h>
#include <corekit/conversions.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <platform/utf.h>

namespace {

// Endings a vendor info file name may carry, tried in this order.
constexpr std::string_view kKnownExtensions[] = {".txt", ".xml"};

constexpr const char* kConnectorTypes[] = {"Type-A", "Type-B", "Type-C"};
constexpr const char* kSpeeds[] = {"USB 2", "USB 3 gen 1x1", "USB 3 gen 2x1", "USB 3 gen 1x2", "USB 3 gen 2x2"};

constexpr uint32_t kTypeA = 0;
constexpr uint32_t kTypeB = 1;
constexpr uint32_t kTypeC = 2;
constexpr uint32_t kUsb2Speed = 0;
constexpr uint32_t kMaxUsb2HubPort = 255;
constexpr uint32_t kMaxUsb3HubPort = 15;

const VifIndexPath kAnywhere{CVIFField::UNSPECIFIED_INDEX, CVIFField::UNSPECIFIED_INDEX, CVIFField::UNSPECIFIED_INDEX};

// Relies on GetUniqueField to throw when the name is missing or occurs more than once, so callers
// need no check of their own.
uint32_t NumericValueOf(const CVendorInfoFile& model, const char* name) {
  return model.GetUniqueField(name, kAnywhere).GetNumericValue();
}

}  // namespace

// The bool of the Initialize calls is dropped, so a device or hub file that does not fit yields an
// object with m_valid false, while an unknown type throws. A null path counts as empty, which
// CVendorInfoFile turns into a model without fields.
CVIFSummary::CVIFSummary(EUsbType type, const char* path) : m_usbType(type) {
  const char* text = path != nullptr ? path : "";
  switch (type) {
    case eUsbDevice: InitializeDevice(text); break;
    case eUsbHub: InitializeHub(text); break;
    case eUsbHost: InitializeHost(text); break;
    default: ThrowFormattedException<KXRunTimeException>("<Unknown USB Type: %d>", static_cast<int32_t>(type));
  }
}

// The temporary UTF-8 string lives until the delegated constructor has returned, so the raw
// pointer stays valid throughout.
CVIFSummary::CVIFSummary(EUsbType type, const char16_t* path)
    : CVIFSummary(type, kx::platform::Utf16ToUtf8(path != nullptr ? path : u"").c_str()) {}

CVIFSummary::CVIFSummary(const CVIFSummary& other) = default;
CVIFSummary::CVIFSummary(CVIFSummary&& other) noexcept = default;
CVIFSummary& CVIFSummary::operator=(const CVIFSummary& other) = default;
CVIFSummary& CVIFSummary::operator=(CVIFSummary&& other) noexcept = default;
CVIFSummary::~CVIFSummary() = default;

// m_usbType is kept, because InitializeFromFile clears first and still needs the type for the
// speed field and for Fits.
void CVIFSummary::Clear() {
  m_valid = false;
  m_path.clear();
  m_display.clear();
  m_connectorType.clear();
  m_speed.clear();
}

CSafeString CVIFSummary::MakeDisplayText(const char* path) {
  CSafeString display = GetFileName(path);
  StripExtension(display);
  return display;
}

// The folder separator of this platform ends a folder, and so does the one of
// names written on Windows.
CSafeString CVIFSummary::GetFileName(const char* path) {
  const std::string_view text(path != nullptr ? path : "");
  const std::size_t separator = text.find_last_of("\\/");
  return CSafeString(basic_sv_wrapper<char>(separator == std::string_view::npos ? text : text.substr(separator + 1)));
}

void CVIFSummary::StripExtension(CSafeString& text) {
  std::string lower(static_cast<std::string_view>(text));
  ToLower(lower);
  for (const std::string_view extension : kKnownExtensions) {
    // Lower case is used for comparing only, the cut is made in the original: "Dock.XML" has 8
    // characters, loses 4 and becomes "Dock". A name that is nothing but ".xml" stays whole.
    if (extension.size() < lower.size() && std::string_view(lower).ends_with(extension)) {
      text = text.substr(0, lower.size() - extension.size());
      return;
    }
  }
}

std::pair<uint32_t, CSafeString> CVIFSummary::GetConnectorType(const CVendorInfoFile& model) {
  const uint32_t value = NumericValueOf(model, "Connector_Type");
  // The value is checked before it indexes the table: 2 gives "Type-C", 3 throws.
  if (value >= std::size(kConnectorTypes)) {
    ThrowFormattedException<KXRunTimeException>("<Invalid Connector Type: %u>", value);
  }
  return {value, CSafeString(kConnectorTypes[value])};
}

std::pair<uint32_t, CSafeString> CVIFSummary::GetSpeedString(const CVendorInfoFile& model, EUsbType type) {
  const char* field = nullptr;
  switch (type) {
    case eUsbDevice: field = "Device_Speed"; break;
    case eUsbHub:
    case eUsbHost: field = "Host_Speed"; break;
    default: ThrowFormattedException<KXRunTimeException>("Invalid device type: %u.", static_cast<uint32_t>(type));
  }
  const uint32_t value = NumericValueOf(model, field);
  if (value >= std::size(kSpeeds)) ThrowFormattedException<KXRunTimeException>("Invalid Device_Speed: %u.", value);
  return {value, CSafeString(kSpeeds[value])};
}

uint32_t CVIFSummary::GetPortNumber(const CVendorInfoFile& model) { return NumericValueOf(model, "Hub_Port_Number"); }

void CVIFSummary::Set(const char* path, const CSafeString& display, const CSafeString& connectorType,
                      const CSafeString& speed, uint32_t portNumber) {
  m_path = CSafeString(path);
  m_display = display;
  m_connectorType = connectorType;
  m_speed = speed;
  m_portNumber = portNumber;
}

bool CVIFSummary::InitializeDevice(const char* path) { return InitializeFromFile(path); }

bool CVIFSummary::InitializeHub(const char* path) { return InitializeFromFile(path); }

bool CVIFSummary::InitializeHost(const char* path) {
  ThrowFormattedException<KXRunTimeException>("%s: Not implemented yet: path = %s", "CVIFSummary::InitializeHost",
                                              path);
}

bool CVIFSummary::Fits(const CVendorInfoFile& model, uint32_t connector, uint32_t speed, uint32_t& portNumber) const {
  if (m_usbType == eUsbDevice) {
    portNumber = 0;
    // The Type-C field is read only for connector 2, so a Type-B device file may lack it.
    return connector == kTypeB ||
           (connector == kTypeC && NumericValueOf(model, "Type_C_Can_Act_As_Device") == 1);
  }
  const bool connectorFits =
      connector == kTypeA || (connector == kTypeC && NumericValueOf(model, "Type_C_Can_Act_As_Host") == 1 &&
                              NumericValueOf(model, "Type_C_Port_On_Hub") == 1);
  // Throws when the file has no Hub_Port_Number, which makes the summary invalid whatever the
  // connector is.
  portNumber = GetPortNumber(model);
  // Port 20 is in range at speed 0, where the limit is 255, but not at speed 1, where it is 15.
  const uint32_t highestPort = speed == kUsb2Speed ? kMaxUsb2HubPort : kMaxUsb3HubPort;
  const bool portInRange = portNumber >= 1 && portNumber <= highestPort;
  return connectorFits || portInRange;
}

bool CVIFSummary::InitializeFromFile(const char* path) {
  Clear();
  try {
    // The braces matter: with parentheses this line would declare a function.
    const CVendorInfoFile model{std::filesystem::path(path)};
    const CSafeString display = MakeDisplayText(path);
    const auto [connector, connectorText] = GetConnectorType(model);
    const auto [speed, speedText] = GetSpeedString(model, m_usbType);
    uint32_t portNumber = 0;
    if (!Fits(model, connector, speed, portNumber)) return false;
    Set(path, display, connectorText, speedText, portNumber);
    // Set last, so that m_valid is true only once all the values are stored.
    m_valid = true;
  } catch (const KXRunTimeException&) {
    // An unreadable file, a missing or repeated field, or a value outside
    // the tables: the summary stays invalid.
    Clear();
  }
  return m_valid;
}
