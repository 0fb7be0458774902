// The power delivery test helper and what it knows of vendor info files
// (VIFs): the split of a device's VIF into one VIF per port component, the
// port each component describes, the count of upstream facing ports (UFPs)
// and the power type a port declares.
//
// The operations are free functions over a PdLog, so a unit table runs them
// without a rig; CPDXhciHelper offers them to a running test over its own
// logger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchcore/TestStatus.h>
#include <benchcore/TextFormat.h>
#include <benchcore/xml/VendorInfoFile.h>
#include <corekit/exceptions.h>
#include <platform/export.h>
#include <probeservices/device_capabilities.h>
#include <probeservices/xhci_helper.h>

#include "plugtests/pd_log.h"

// One VIF component seen as a port.
struct PortInfo {
  int32_t connectorType = -1;  // Connector_Type; -1 when the VIF has none
  std::string portLabel;       // Port_Label; empty when absent or empty
  int32_t hubPortNumber = -1;  // Hub_Port_Number; -1 when absent
  int32_t deviceSpeed = -1;    // upstream speed (a _USB_DEVICE_SPEED) from Device_Speed; -1 when not known
  int32_t hostSpeed = -1;      // downstream speed from Host_Speed; -1 when not known
  bool hasUpstreamData = false;    // the port carries upstream USB data: a UFP
  bool hasDownstreamData = false;  // the port carries downstream USB data
};

// The split of a VIF: entry k of both lists describes component k + 1.
struct VifPorts {
  std::vector<PortInfo> ports;
  std::vector<CVendorInfoFile> vifs;
};

struct UfpCount {
  uint32_t count = 0;
  bool ok = false;
};

// The UFP a descriptor test examines: its index into both lists (-1 when
// none), the lists, and whether the test goes on.
struct UfpSelection {
  int32_t ufpIndex = -1;
  std::vector<PortInfo> ports;
  std::vector<CVendorInfoFile> vifs;
  bool goOn = false;

  // The UFP's own VIF; null when no UFP was selected.
  const CVendorInfoFile* Ufp() const {
    return ufpIndex >= 0 && static_cast<size_t>(ufpIndex) < vifs.size() ? &vifs[static_cast<size_t>(ufpIndex)]
                                                                          : nullptr;
  }
};

namespace plug {

// The names of the VIF fields the module reads, each anchored to the whole
// name (the model matches them as ECMAScript patterns, case ignored).
namespace field {
inline constexpr const char* kVifProductType = "^VIF_Product_Type$";
inline constexpr const char* kConnectorType = "^Connector_Type$";
inline constexpr const char* kPortLabel = "^Port_Label$";
inline constexpr const char* kHubPortNumber = "^Hub_Port_Number$";
inline constexpr const char* kHostSpeed = "^Host_Speed$";
inline constexpr const char* kDeviceSpeed = "^Device_Speed$";
inline constexpr const char* kUsbPdSupport = "^USB_PD_Support$";
inline constexpr const char* kPdSpecificationRevision = "^PD_Specification_Revision$";
inline constexpr const char* kPdPortType = "^PD_Port_Type$";
inline constexpr const char* kBc12Support = "^BC_1_2_Support$";
inline constexpr const char* kTypeCStateMachine = "^Type_C_State_Machine$";
inline constexpr const char* kTypeCPowerSource = "^Type_C_Power_Source$";
inline constexpr const char* kUnconstrainedPower = "^Unconstrained_Power$";
inline constexpr const char* kNumFixedBatteries = "^Num_Fixed_Batteries$";
inline constexpr const char* kNumSwappableBatterySlots = "^Num_Swappable_Battery_Slots$";
}  // namespace field

// The whole names the field patterns stand for, compiled once: a pattern
// that is not anchored, or names another field, fails this.
KX_EXPORT bool FieldPatternMatches(const char* pattern, const char* name);

// The one field of that name anywhere in the VIF: (the field, found).
KX_EXPORT VifSingleField SingleField(const CVendorInfoFile& vif, const char* pattern);
// The one field of that name; KXRunTimeException when there is none or
// several.
KX_EXPORT CVIFField UniqueField(const CVendorInfoFile& vif, const char* pattern);

// The number a VIF field holds. A value that is no number, or one that the
// field's 32-bit numeric value would cut short, throws KXRunTimeException
// with a line naming the field and its text, never a stand-in value that a
// sum or a scaling would carry on with.
KX_EXPORT uint64_t VifNumber(const CVIFField& field);

KX_EXPORT VifPorts SplitVifIntoPorts(PdLog& log, const CVendorInfoFile& vif);
KX_EXPORT PortInfo ReadPortInfo(const CVendorInfoFile& portVif);
KX_EXPORT std::vector<PortInfo> MakePortInfos(PdLog& log, const std::vector<CVendorInfoFile>& portVifs);
KX_EXPORT void LogPortInfo(PdLog& log, const PortInfo& port);
// `style` null: the default format of `status`.
KX_EXPORT UfpCount CheckUfpCount(PdLog& log, const std::vector<PortInfo>& ports, bool embedded, TEST_STATUS status,
                                 const CFormatInfo* style);
// Empty with `skip`, or when the VIF does not describe a port product.
KX_EXPORT std::optional<TS_POWER_TYPE> GetSupportedPowerType(const CVendorInfoFile& portVif, bool skip);
// A type outside 1 to 3 throws KXRunTimeException.
KX_EXPORT void LogPowerType(PdLog& log, uint8_t type, bool embedded, bool supports);
// PD_Specification_Revision, -1 when the VIF has none.
KX_EXPORT int32_t GetPDSpecificationRevision(const CVendorInfoFile& vif);

// The speed name of a _USB_DEVICE_SPEED value; null outside 0 to 6.
KX_EXPORT const char* SpeedName(int32_t speed);

}  // namespace plug

class KX_EXPORT CPDXhciHelper : public CXhciHelper {
 public:
  explicit CPDXhciHelper(tagKX_IOPTRS* context);
  ~CPDXhciHelper() override;

  // Row `row` of the PD assertion table, logged as a failure.
  void LogAssertPD(uint32_t row);

  VifPorts SplitVifIntoPorts(const CVendorInfoFile& vif);
  UfpCount CheckUfpCount(const std::vector<PortInfo>& ports, bool embedded, TEST_STATUS status,
                         const CFormatInfo* style);
  std::vector<PortInfo> MakePortInfos(const std::vector<CVendorInfoFile>& portVifs);
  void LogPortInfo(const PortInfo& port);
  std::optional<TS_POWER_TYPE> GetSupportedPowerType(const CVendorInfoFile& portVif, bool skip);
  void LogPowerType(uint8_t type, bool embedded, bool supports);
};
