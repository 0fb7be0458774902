// The vendor info file seen as ports: the split into one VIF per component,
// the port each describes, the UFP count and the power type of a port.
#include "plugtests/pd_helper.h"

#include <map>
#include <regex>
#include <string>

#include <benchcore/Logger.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>

#include "plugtests/assertions.h"

namespace plug {

namespace {

// Passed for location levels that should not narrow the search, so a field is found wherever it
// stands in the file.
constexpr VifLocationIndex kAnywhere = CVIFField::UNSPECIFIED_INDEX;
constexpr const char* kEveryName = nullptr;

// A numeric value read from a field: -1 (no value) reads as absent.
std::optional<uint32_t> NumericField(const CVendorInfoFile& vif, const char* pattern) {
  const VifSingleField found = SingleField(vif, pattern);
  if (!found.second) return std::nullopt;
  const uint32_t value = found.first.GetNumericValue();
  // Without this test the no-value marker would go on as a real number, and ReadPortInfo would
  // mark a port as having data on the strength of an empty field.
  if (value == 0xFFFFFFFFu) return std::nullopt;
  return value;
}

// VIF speed values (0 to 4) to _USB_DEVICE_SPEED values (2 to 6).
int32_t MapSpeed(uint32_t vifSpeed) { return vifSpeed <= 4 ? static_cast<int32_t>(vifSpeed) + 2 : -1; }

const char* ConnectorName(int32_t type) {
  switch (type) {
    case 0: return "Type-A";
    case 1: return "Type-B";
    case 2: return "Type-C";
    case 3: return "Type-A/B";
    default: return "<undefined>";
  }
}

// "\n  Upstream Port:  data: speed = SuperSpeed", or the prefix and "NO"
// when the speed is not known; empty without data that way.
std::string DataText(bool data, const char* direction, int32_t speed) {
  if (!data) return {};
  const std::string prefix = std::string(direction) + " Port: ";
  const char* name = SpeedName(speed);
  // MapSpeed turns an unknown VIF speed into -1, for which SpeedName has no name; that is how the
  // "NO" form comes about.
  if (name == nullptr) return prefix + "NO";
  return "\n  " + prefix + " data: speed = " + name;
}

}  // namespace

// Patterns are looked up by their exact text, so one that is not in the list below gives false
// rather than an error. A new field pattern to be matched here has to be added to that list.
bool FieldPatternMatches(const char* pattern, const char* name) {
  // Every pattern of the module, compiled once.
  static const std::map<std::string, std::regex> kCompiled = [] {
    std::map<std::string, std::regex> compiled;
    for (const char* each :
         {field::kVifProductType, field::kConnectorType, field::kPortLabel, field::kHubPortNumber, field::kHostSpeed,
          field::kDeviceSpeed, field::kUsbPdSupport, field::kPdSpecificationRevision, field::kPdPortType,
          field::kBc12Support, field::kTypeCStateMachine, field::kTypeCPowerSource, field::kUnconstrainedPower,
          field::kNumFixedBatteries, field::kNumSwappableBatterySlots})
      compiled.emplace(each, std::regex(each, std::regex::ECMAScript | std::regex::icase));
    return compiled;
  }();
  if (pattern == nullptr || name == nullptr) return false;
  const auto found = kCompiled.find(pattern);
  // The search accepts a hit anywhere in the name; a pattern that should cover the whole name must
  // carry its own ^ and $.
  return found != kCompiled.end() && std::regex_search(name, found->second);
}

// The second member of the result tells whether a field was found, and callers test it before they
// use the first.
VifSingleField SingleField(const CVendorInfoFile& vif, const char* pattern) {
  return vif.GetSingleField(pattern, kAnywhere, kAnywhere, kAnywhere);
}

CVIFField UniqueField(const CVendorInfoFile& vif, const char* pattern) {
  return vif.GetUniqueField(pattern, kAnywhere, kAnywhere, kAnywhere);
}

// The strict way to read a number: where NumericField reports a missing value as absent, this
// throws and names the field. The result is 64 bits wide although it fits in 32, so callers can
// add two of them or scale one to millivolts without overflow.
uint64_t VifNumber(const CVIFField& field) {
  if (!field.IsNumeric() || field.GetULongNumericValue() == CVIFField::INDEX_NOT_SPECIFIED)
    ThrowFormattedException<KXRunTimeException>("VIF field %s holds \"%s\", which is not a number.", field.Name(),
                                                field.Value());
  const uint64_t value = field.GetULongNumericValue();
  // Callers narrow the number later. 4294967296 would become 0 there, so it is refused here.
  if (value > UINT32_MAX)
    ThrowFormattedException<KXRunTimeException>("VIF field %s is %s, which does not fit its 32 bits.", field.Name(),
                                                field.Value());
  return value;
}

// The index is the speed as MapSpeed returns it: VIF speed 1 becomes 3, "SuperSpeed". Values
// outside 0 to 6, including the -1 for unknown, give a null pointer that the caller must test.
const char* SpeedName(int32_t speed) {
  static constexpr const char* kNames[] = {"Low Speed",  "Full Speed",           "High Speed",
                                           "SuperSpeed", "SuperSpeedPlus Gen2x1", "SuperSpeedPlus Gen1x2",
                                           "SuperSpeedPlus Gen2x2"};
  return speed >= 0 && speed <= 6 ? kNames[speed] : nullptr;
}

// Makes one self-contained VIF for each component, so that later lookups can search a single port
// without seeing the fields of its neighbours. Components are numbered from 1 while the vectors
// start at 0: component 1 lands in vifs[0] and its description in ports[0]. A file without
// components gives two empty vectors.
VifPorts SplitVifIntoPorts(PdLog& log, const CVendorInfoFile& vif) {
  const uint32_t components = vif.ComponentCount();
  log.Info("VIF contains %u component%s.", components, components == 1 ? "" : "s");
  // The product and top-level fields belong to no component. They are fetched once here and
  // appended to every port's VIF, since lookups such as the one for the product type in
  // GetSupportedPowerType run on a port's VIF alone.
  const VifFieldList product = vif.GetFields(kEveryName, VifLocationIndex{eVifLocProduct, 0}, kAnywhere, kAnywhere);
  const VifFieldList top = vif.GetFields(kEveryName, VifLocationIndex{eVifLocVIF, 0}, kAnywhere, kAnywhere);
  VifPorts split;
  for (uint32_t component = 1; component <= components; ++component) {
    // The list is copied because the shared fields are added to it; the list that GetFields
    // returned must stay as it is.
    VifFieldVector fields = *vif.GetFields(kEveryName, VifLocationIndex{eVifLocComponent, component}, kAnywhere, kAnywhere);
    fields.insert(fields.end(), product->begin(), product->end());
    fields.insert(fields.end(), top->begin(), top->end());
    split.vifs.emplace_back(fields);
  }
  // MakePortInfos keeps the order, so ports[i] describes vifs[i], and an index chosen in one
  // vector is valid in the other. It also logs each port.
  split.ports = MakePortInfos(log, split.vifs);
  return split;
}

// A field that is missing leaves the PortInfo default in place; nothing is thrown for an
// incomplete port.
PortInfo ReadPortInfo(const CVendorInfoFile& portVif) {
  PortInfo port;
  if (const auto type = NumericField(portVif, field::kConnectorType)) port.connectorType = static_cast<int32_t>(*type);
  if (const VifSingleField label = SingleField(portVif, field::kPortLabel); label.second)
    port.portLabel = label.first.Value();
  // The hub port number, not the host speed, decides whether the port has downstream data.
  if (const auto number = NumericField(portVif, field::kHubPortNumber)) {
    port.hubPortNumber = static_cast<int32_t>(*number);
    port.hasDownstreamData = true;
  }
  if (const auto speed = NumericField(portVif, field::kHostSpeed)) port.hostSpeed = MapSpeed(*speed);
  // The presence of a device speed marks the port as upstream facing, which is what CheckUfpCount
  // counts. A speed of 7 still sets the flag, but deviceSpeed becomes -1.
  if (const auto speed = NumericField(portVif, field::kDeviceSpeed)) {
    port.hasUpstreamData = true;
    port.deviceSpeed = MapSpeed(*speed);
  }
  return port;
}

std::vector<PortInfo> MakePortInfos(PdLog& log, const std::vector<CVendorInfoFile>& portVifs) {
  std::vector<PortInfo> ports;
  for (const CVendorInfoFile& portVif : portVifs) {
    ports.push_back(ReadPortInfo(portVif));
    LogPortInfo(log, ports.back());
  }
  return ports;
}

void LogPortInfo(PdLog& log, const PortInfo& port) {
  // Built by concatenation: the label comes from the file and is never a format.
  const std::string downstream =
      port.hasDownstreamData ? "Downstream data: YES (" + std::to_string(port.hubPortNumber) + ")" : "Downstream data: NO";
  const std::string summary = "Port" + (port.portLabel.empty() ? std::string() : " " + port.portLabel) +
                              ": (Upstream data: " + (port.hasUpstreamData ? "YES" : "NO") + "; " + downstream +
                              ")\n  Connector Type: " + ConnectorName(port.connectorType);
  // The abort status only marks the line for a port whose connector type or label is unknown; the
  // function returns normally and the caller carries on.
  const TEST_STATUS status =
      port.connectorType == -1 || port.portLabel.empty() ? TEST_STATUS_ABORT : TEST_STATUS_INFO;
  log.Line(status, "%s%s%s", summary.c_str(), DataText(port.hasUpstreamData, "Upstream", port.deviceSpeed).c_str(),
           DataText(port.hasDownstreamData, "Downstream", port.hostSpeed).c_str());
}

// An embedded device must have no upstream port and any other device exactly one. Two upstream
// ports on a device that is not embedded give ok = false, count = 2 and three lines: the count,
// the rule, and the note that only the first is used. The caller's status applies to the last two;
// the count line is always an error.
UfpCount CheckUfpCount(PdLog& log, const std::vector<PortInfo>& ports, bool embedded, TEST_STATUS status,
                       const CFormatInfo* style) {
  UfpCount result;
  for (const PortInfo& port : ports)
    if (port.hasUpstreamData) ++result.count;
  result.ok = embedded ? result.count == 0 : result.count == 1;
  const char* plural = result.count == 1 ? "" : "s";
  if (result.ok) {
    log.Styled(TEST_STATUS_INFO, &DefaultInfoFormat(), "VIF has %u Upstream Facing Port%s.", result.count, plural);
    return result;
  }
  // Kept in a named local because used may point to it until the last line is written.
  const CFormatInfo fallback = KXLogger::GetDefaultFormat(status);
  const CFormatInfo* used = style != nullptr ? style : &fallback;
  log.Styled(TEST_STATUS_ERROR, used, "VIF has %u Upstream Facing Port%s.", result.count, plural);
  if (embedded)
    log.Styled(status, used, "A%s USB Device should have %u Upstream Facing USB data Port%s.", "n embedded", 0u, "s");
  else
    log.Styled(status, used, "A%s USB Device should have %u Upstream Facing USB data Port%s.", " non-embedded", 1u, "");
  if (result.count >= 2) log.Styled(status, used, "Connector Type tests will be run only the first UFP in the VIF only.");
  return result;
}

// No value means that the power type is not to be judged from this port: the caller asked to skip
// it, or the product type is not 0. Otherwise PD support 1 gives power delivery, connector 2
// without it gives Type-C current, and the rest is standard USB.
std::optional<TS_POWER_TYPE> GetSupportedPowerType(const CVendorInfoFile& portVif, bool skip) {
  if (skip) return std::nullopt;
  if (UniqueField(portVif, field::kVifProductType).GetNumericValue() != 0) return std::nullopt;
  const uint32_t connector = UniqueField(portVif, field::kConnectorType).GetNumericValue();
  const uint32_t pd = UniqueField(portVif, field::kUsbPdSupport).GetNumericValue();
  // Tested before the connector, because a Type-C port with PD would otherwise be reported as
  // plain Type-C current.
  if (pd == 1) return TS_POWER_DELIVERY;
  if (connector == 2) return TS_POWER_TYPE_C_CURRENT;
  return TS_POWER_STANDARD_USB;
}

void LogPowerType(PdLog& log, uint8_t type, bool embedded, bool supports) {
  // Handled first, so the type is not looked at for an embedded port and an unexpected value does
  // not throw there.
  if (embedded) {
    log.Info("Port is embedded and does not independently support any specific power type.");
    return;
  }
  const char* verb = supports ? "supports" : "is connected via";
  switch (type) {
    case TS_POWER_STANDARD_USB: log.Info("DUT %s Standard USB Power.\n", verb); return;
    case TS_POWER_TYPE_C_CURRENT: log.Info("DUT %s USB Type-C\u2122 (no PD).\n", verb); return;
    case TS_POWER_DELIVERY: log.Info("DUT %s USB Power Delivery.\n", verb); return;
    default: ThrowFormattedException<KXRunTimeException>("Unexpected power type: %u.%s", type, " (internal error)");
  }
}

// Gives -1 when the file has no such field, so a comparison with a particular revision code simply
// fails for it.
int32_t GetPDSpecificationRevision(const CVendorInfoFile& vif) {
  const VifSingleField found = SingleField(vif, field::kPdSpecificationRevision);
  return found.second ? static_cast<int32_t>(found.first.GetNumericValue()) : -1;
}

}  // namespace plug

CPDXhciHelper::CPDXhciHelper(tagKX_IOPTRS* context) : CXhciHelper(context) {}

CPDXhciHelper::~CPDXhciHelper() = default;

void CPDXhciHelper::LogAssertPD(uint32_t row) {
  // The row selects an entry in the two assertion tables, so one past their end is dropped without
  // a line.
  if (row >= plug::kPdAssertionRows) return;
  DoLogAssert(TEST_STATUS_FAIL, row, PDAssertionNumbers_A, PDAssertionDescriptionStrings, true);
}

// This and the logging methods below wrap the helper in a log that lives for the one call and pass
// it to the free function. The plug:: prefix is required, as the bare name would find the member
// itself.
VifPorts CPDXhciHelper::SplitVifIntoPorts(const CVendorInfoFile& vif) {
  plug::HelperPdLog log(*this);
  return plug::SplitVifIntoPorts(log, vif);
}

UfpCount CPDXhciHelper::CheckUfpCount(const std::vector<PortInfo>& ports, bool embedded, TEST_STATUS status,
                                      const CFormatInfo* style) {
  plug::HelperPdLog log(*this);
  return plug::CheckUfpCount(log, ports, embedded, status, style);
}

std::vector<PortInfo> CPDXhciHelper::MakePortInfos(const std::vector<CVendorInfoFile>& portVifs) {
  plug::HelperPdLog log(*this);
  return plug::MakePortInfos(log, portVifs);
}

void CPDXhciHelper::LogPortInfo(const PortInfo& port) {
  plug::HelperPdLog log(*this);
  plug::LogPortInfo(log, port);
}

// Needs no log, because the free function writes nothing.
std::optional<TS_POWER_TYPE> CPDXhciHelper::GetSupportedPowerType(const CVendorInfoFile& portVif, bool skip) {
  return plug::GetSupportedPowerType(portVif, skip);
}

void CPDXhciHelper::LogPowerType(uint8_t type, bool embedded, bool supports) {
  plug::HelperPdLog log(*this);
  plug::LogPowerType(log, type, embedded, supports);
}
