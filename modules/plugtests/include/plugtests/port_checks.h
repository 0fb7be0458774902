// The checks the port, battery and wake tests share: the battery status
// request with its result rule, one capability bit of a consumer or provider
// port against the PD capability and the VIF, the number of batteries as the
// VIF (or the operator), the PD capability and the Battery Info descriptors
// give it, and the consumer and provider port descriptors against the
// device's VIF (the sink PDOs' voltage range, the source PDOs field by
// field).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <benchcore/TestStatus.h>
#include <benchcore/xml/VendorInfoFile.h>
#include <platform/export.h>
#include <rigservices/device.h>

#include "plugtests/checks.h"
#include "plugtests/pd_log.h"

class CBOSDescriptor;

namespace plug {

inline constexpr RETURN_CODE kNoDevice = static_cast<RETURN_CODE>(0x90000000u);

// A battery status read is good when no failure or warning bit is set and
// exactly the eight bytes of the record came back.
KX_EXPORT bool BatteryStatusComplete(RETURN_CODE rc);

// The status of battery `id` through `services.batteryStatus` (an empty
// function stands for "no device under test": 0x90000000, no request, no
// line). A read that is not complete logs its line and rows 80 to 83.
KX_EXPORT RETURN_CODE GetBatteryStatusChecked(PdLog& log, const DescriptorServices& services, uint8_t id,
                                              _FW_USB_PD_BATTERY_STATUS_STRUCTURE& status);

// One capability bit (0 Battery Charging, 1 Power Delivery, 2 USB Type-C
// current) of a port descriptor's bmCapabilities against the device's PD
// capability and, with `compareWithVif`, the VIF. An index above 2 or a set
// without a PD capability throws KXRunTimeException.
KX_EXPORT void CheckPortCapabilityBit(PdLog& log, const CBOSDescriptor& bos, uint16_t capabilities, bool vifSupports,
                                      uint8_t index, const char* role, const char* name, uint32_t row,
                                      bool compareWithVif);

// The number of Battery Info descriptors when the VIF (PD 3 files, unless
// `askOperator`) or the operator, the PD capability's NumBatteries and the
// descriptors agree; KXRunTimeException otherwise, after the lines and rows
// that explain it.
KX_EXPORT uint8_t DetermineBatteryCount(PdLog& log, const CBOSDescriptor& bos, const CVendorInfoFile& vif,
                                        bool askOperator, const DescriptorServices& services);

// The sink PDOs 1 to n of a VIF, each PDO's voltage in mV under the voltage
// field `pattern` (a fixed supply is 5000 mV).
KX_EXPORT std::vector<uint64_t> GetSinkPdoVoltages(const CVendorInfoFile& vif, const char* pattern, uint32_t n);
// (the highest maximum, the lowest minimum) of the sink PDOs 1 to n, in mV.
KX_EXPORT std::pair<uint64_t, uint64_t> GetSinkPdoVoltageRange(const CVendorInfoFile& vif, uint32_t n);

// The consumer port descriptor against the VIF, or the operator's voltages
// for a device without PD; true only when the PD comparisons held.
KX_EXPORT bool CheckConsumerDescriptorConsistency(PdLog& log, const CVendorInfoFile& ufpVif, const CBOSDescriptor& bos,
                                                  const DescriptorServices& services);
// The provider port descriptor's PDO count and PDOs against the VIF; true
// when the counts agree.
KX_EXPORT bool CheckProducerDescriptorConsistency(PdLog& log, const CVendorInfoFile& ufpVif,
                                                  const CBOSDescriptor& bos);
// Every PDO of the provider port descriptor's bytes `held` (only those that
// lie wholly inside) against the VIF's source PDO of the same number.
KX_EXPORT void CheckSourcePdos(PdLog& log, const CVendorInfoFile& ufpVif, std::span<const uint8_t> held);

// The power data objects of a provider port descriptor's readable bytes:
// as many as bNumOfPDObjects claims, but only those wholly inside.
KX_EXPORT std::vector<uint32_t> HeldPdos(std::span<const uint8_t> held);

// "(msb) 0000 0000 ... 0000 (lsb)" of a PDO, bit 31 first.
KX_EXPORT std::string PdoBits(uint32_t pdo);
// The name of a PD_Port_Type value; "unknown" above 4.
KX_EXPORT const char* PdPortTypeName(uint32_t type);

}  // namespace plug

namespace plug {

// The bodies of the port descriptor tests; `ufpVif` may be null (no VIF
// was loaded), which reads as an empty VIF. `bos` is the test's reader.
KX_EXPORT void RunConsumerPortDescriptorTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded,
                                             CBOSDescriptor& bos, const DescriptorServices& services);
KX_EXPORT void RunProviderPortDescriptorTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded,
                                             CBOSDescriptor& bos, const DescriptorServices& services);
// The PDO lines of a provider port descriptor's power data object (its
// number from 1) with the reserved-bit checks of its kind.
KX_EXPORT void LogPowerDataObject(PdLog& log, uint32_t pdo, uint32_t number);

}  // namespace plug
