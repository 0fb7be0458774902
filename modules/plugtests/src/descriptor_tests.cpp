// The bodies of the descriptor tests TD 9.1 to TD 9.3 over the checks: the
// configuration against the power connection, the PD capability's fields,
// and the Battery Info capabilities.
#include <map>

#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <probeservices/bos_descriptor.h>

#include "plugtests/assertions.h"
#include "plugtests/checks.h"

namespace plug {

namespace {

// Holds the bodies of the configuration, PD capability and Battery Info descriptor tests, along
// with the start and stop helpers they share. Each body first settles the VIF selection and the
// BOS data, then looks for the PD capability, and ends early with a log line when it is absent.
// Field checks are independent of each other: a wrong value logs its assertion row and the next
// field is still examined. For the PD capability, the operator is asked about the power sources
// when the VIF cannot answer.
constexpr uint8_t kConfigurationAttributesOffset = 7;
// The higher of the two offsets read from the configuration descriptor, so one length check
// against it covers both.
constexpr uint8_t kMaxPowerOffset = 8;
constexpr uint8_t kSelfPowered = 0x40;

// Checks each field on its own without returning early, so a single run can log several rows. The
// caller has already turned away the short layout.
void CheckPowerDeliveryFields(PdLog& log, const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2& pdCap) {
  const uint32_t a = pdCap.bmAttributes;
  if (pdCap.bDescriptorType != kDeviceCapabilityType) log.Assert(kRowCapDescriptorType);
  if (pdCap.bDevCapabilityType != kCapPowerDelivery) log.Assert(kRowCapCapabilityType);
  if (pdCap.bReserved != 0) log.Assert(kRowCapReserved);
  // Covers bit 0, bit 7 and bits 16 to 31. The row is logged once, however many of these bits are
  // set.
  if ((a & 0x1u) != 0 || (a & 0x80u) != 0 || (a & 0xFFFF0000u) != 0) log.Assert(kRowCapReservedBits);
  // At least one of the three power sources has to be declared.
  if ((a & (kAttrAcSupply | kAttrBattery | kAttrUsesVbus)) == 0) log.Assert(kRowPowerSourceNone);
  if ((a & kAttrPowerSourceReserved) != 0) log.Assert(kRowPowerSourceReserved);
  // A device that declares battery power must also give a battery count above zero.
  if ((a & kAttrBattery) != 0 && NumBatteries(a) == 0) log.Assert(kRowNumBatteries);

  // Each version field is examined only if its capability bit is set, so an unused field may hold
  // any value. The versions are binary-coded decimal: 0x0120 is 1.2.
  if ((a & kAttrBatteryCharging) != 0 && pdCap.bcdBCVersion != 0x0120) {
    log.Abort("Certification is not offered for devices that support this version of USB Battery Charging.  Only "
              "version 1.2 is supported.");
  }
  if ((a & kAttrPowerDelivery) != 0 && pdCap.bcdPDVersion != 0x0200 && pdCap.bcdPDVersion != 0x0300) {
    log.Abort("Certification is not offered for devices that support this version of USB Power Delivery.  Only "
              "versions 2.0 and 3.0 is supported.");
  }
  if ((a & kAttrTypeCCurrent) != 0 && pdCap.bcdUSBTypeCVersion != 0x0130) {
    log.Abort("Certification is not offered for devices that support this version of USB Type-C\u2122.  Only version "
              "1.3 is supported.");
  }
}

// Without an operator the answer is false, which the callers then log and compare as a "no".
bool Ask(const DescriptorServices& services, const char* question) {
  return services.yesNo ? services.yesNo(question) : false;
}

}  // namespace

std::optional<UfpSelection> StartBody(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, CBOSDescriptor& bos,
                                      const DescriptorServices& services, bool logPowerType) {
  const CVendorInfoFile empty;
  UfpSelection selection = SelectUfp(log, ufpVif != nullptr ? *ufpVif : empty, bos, embedded, logPowerType, true,
                                     services.readBos);
  // An empty result tells the caller to return at once.
  if (!selection.goOn) return std::nullopt;
  // Covers an embedded device whose BOS has not been read by the time the selection is made.
  // Callers must still check for a BOS, since the read need not produce one.
  if (embedded && !bos.HasBOS()) ReadBosDescriptor(log, bos, services.readBos);
  return selection;
}

std::optional<_USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2> PdCapabilityOrEnd(PdLog& log,
                                                                                const CBOSDescriptor& bos) {
  if (!bos.HasBOS()) {
    log.Info("Device Under Test does not have a BOS descriptor and so does not support PD.");
    return std::nullopt;
  }
  // An empty result always has a log line behind it, so callers can simply return without
  // explaining why.
  auto pdCap = FindPdCapability(bos);
  if (!pdCap) log.Info("Device Under Test does not have a PD Capability Descriptor.");
  return pdCap;
}

bool StopsAtPdLayout(PdLog& log, const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2& pdCap, bool only18) {
  // With only18 set, any length but the expected one stops the test. Without it only the short
  // layout does, so a length of 20 stops in the first case and passes in the second.
  const bool stops = only18 ? pdCap.bLength != kPdCapabilityLength : pdCap.bLength == kPdCapabilityShortLength;
  if (!stops) return false;
  log.Error("Unexpected PD Capability Descriptor length: %u. (%u expected)", pdCap.bLength, kPdCapabilityLength);
  log.Abort("Unsupported PD Capability Descriptor format.");
  return true;
}

// Reads the configuration descriptor and judges it against the power connection in use. Failed or
// short reads are thrown and caught within the function, so the caller sees no KXRunTimeException
// and the log gets the abort.
void CheckConfiguration(PdLog& log, uint8_t configIndex, uint8_t powerState, const DescriptorServices& services) {
  try {
    std::vector<uint8_t> set;
    const RETURN_CODE rc = services.readConfiguration ? services.readConfiguration(configIndex, set) : kFailed;
    if (rc < 0) {
      ThrowFormattedException<KXRunTimeException>("Unable to get configuration descriptor. (status = %08Xh)",
                                                  static_cast<uint32_t>(rc));
    }
    // Offset 8 must exist, so nine bytes are the minimum: a size of 8 throws and 9 passes.
    if (set.size() <= kMaxPowerOffset) {
      ThrowFormattedException<KXRunTimeException>("Configuration descriptor too short: %u bytes.",
                                                  static_cast<unsigned>(set.size()));
    }
    // Tests bit 6 alone: 0xC0 counts as self-powered, 0x80 does not.
    const bool selfPowered = (set[kConfigurationAttributesOffset] & kSelfPowered) != 0;
    log.Info(selfPowered ? "Configuration descriptor bmAttributes reports Device is SELF-POWERED."
                         : "Configuration descriptor bmAttributes reports Device is not SELF-POWERED.");
    const uint8_t maxPower = set[kMaxPowerOffset];
    log.Info("MaxPower = %d.", maxPower);
    // The descriptor's values are logged for any power state, but the two rules below apply only
    // to Type-C current and Power Delivery.
    if (powerState != TS_POWER_TYPE_C_CURRENT && powerState != TS_POWER_DELIVERY) {
      log.Info("Device Under Test is not currently operating via PD Power or Type-C power.  Skipping test.");
      return;
    }
    const bool pd = powerState == TS_POWER_DELIVERY;
    if (!selfPowered) {
      log.Error("All peripherals using Type-C power or Power Delivery must report as self-powered (bmAttributes bit 6 "
                "must be set).\n");
      // Only Power Delivery has an assertion row for this rule; for Type-C current a plain failure
      // line is logged instead.
      if (pd)
        log.Assert(kRowSelfPowered);
      else
        log.Fail("See USB 3.2 Specification for details.\n");
    }
    // Independent of the self-powered rule, so a descriptor can fail both.
    if (maxPower != 0) {
      log.Error("All peripherals using Type-C power or PD must set bMaxPower to 0.\n");
      if (pd)
        log.Assert(kRowMaxPowerZero);
      else
        log.Fail("See USB 3.2 specification for details.\n");
    }
  } catch (const KXRunTimeException& e) {
    log.Exception(e);
  }
}

void RunConfigurationDescriptorTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, uint8_t powerState,
                                    uint8_t configIndex, CBOSDescriptor& bos, const DescriptorServices& services) {
  const std::optional<UfpSelection> selection = StartBody(log, ufpVif, embedded, bos, services, false);
  if (!selection) return;
  if (!bos.HasBOS()) log.Info("Device Under Test does not have a BOS descriptor and so does not support PD.");
  if (!FindPdCapability(bos)) {
    log.Info("Device Under Test does not support PD.");
    return;
  }
  // An embedded device ends here, before the power type comparison and the configuration read.
  if (embedded) return;
  const CVendorInfoFile* ufp = selection->Ufp();
  // No selected VIF, or one from which no power type can be derived, is logged as TS_POWER_NONE.
  const std::optional<TS_POWER_TYPE> supported = ufp != nullptr ? GetSupportedPowerType(*ufp, false) : std::nullopt;
  LogPowerType(log, supported ? *supported : TS_POWER_NONE, false, true);
  // Checked before the configuration is read, because its rules depend on a known power type.
  if (powerState == TS_POWER_NONE) {
    log.Error("Device not operating at a defined power type.");
    return;
  }
  LogPowerType(log, powerState, false, false);
  CheckConfiguration(log, configIndex, powerState, services);
}

void RunPdCapabilityDescriptorTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, CBOSDescriptor& bos,
                                   const DescriptorServices& services) {
  const std::optional<UfpSelection> selection = StartBody(log, ufpVif, embedded, bos, services, false);
  if (!selection) return;
  const auto pdCap = PdCapabilityOrEnd(log, bos);
  if (!pdCap) return;
  // Declared at function level because the reference below may refer to it until the end of the
  // function.
  const CVendorInfoFile empty;
  const CVendorInfoFile& ufp = selection->Ufp() != nullptr ? *selection->Ufp() : empty;
  if (!embedded) {
    const VifSingleField connector = SingleField(ufp, field::kConnectorType);
    if (connector.second && connector.first.GetNumericValue() == 2)
      log.Warning("Orvane recommends that PDUSB devices NOT provide PD descriptors at this time.");
  }
  // The short layout ends the test before any field is judged. Any other unexpected length is
  // logged as a failure, but the fields are still checked.
  if (pdCap->bLength == kPdCapabilityShortLength) {
    log.Error("Unsupported PD Capability Descriptor format.  Use the old PD 2.0 18-byte format.");
    log.Fail("Unexpected bLength field: %u. (expected %u)", pdCap->bLength, kPdCapabilityLength);
    return;
  }
  if (pdCap->bLength != kPdCapabilityLength)
    log.Fail("Unexpected bLength field: %u. (expected %u)", pdCap->bLength, kPdCapabilityLength);
  CheckPowerDeliveryFields(log, *pdCap);
  if (!embedded) CheckPdCapabilityDescriptorConsistency(log, ufp, bos, services);

  bool askOperator = embedded;
  if (!embedded) {
    const VifSingleField pd = SingleField(ufp, field::kUsbPdSupport);
    // The operator is asked when the VIF lacks the field or holds 0 in it. Any other value ends
    // the test here, as the VIF comparison above has already been made.
    askOperator = !pd.second || pd.first.GetNumericValue() == 0;
  }
  if (!askOperator) return;
  const uint32_t a = pdCap->bmAttributes;
  const bool ac = Ask(services, "Does this device use AC Power?");
  log.Info("User reported AC Power = %s\n", ac ? "true" : "false");
  // A mismatch in either direction logs the row: bit set with the answer "no", or bit clear with
  // the answer "yes".
  if (((a & kAttrAcSupply) != 0) != ac) log.Assert(kRowAcSupply);
  const bool battery = Ask(services, "Does this device use Battery Power?");
  log.Info("User reported Battery Power = %s\n", battery ? "true" : "false");
  if (((a & kAttrBattery) != 0) != battery) log.Assert(kRowBattery);
  // Not put to the operator: on this path the VBUS bit is simply required.
  if ((a & kAttrUsesVbus) == 0) log.Assert(kRowUsesVbus);
}

void RunBatteryInfoDescriptorTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, CBOSDescriptor& bos,
                                  const DescriptorServices& services) {
  if (!StartBody(log, ufpVif, embedded, bos, services, false)) return;
  const auto pdCap = PdCapabilityOrEnd(log, bos);
  if (!pdCap) return;
  if (StopsAtPdLayout(log, *pdCap, false)) return;
  const uint32_t count = bos.Count(kCapBatteryInfo);
  const uint32_t batteries = NumBatteries(pdCap->bmAttributes);
  const bool batteryBit = (pdCap->bmAttributes & kAttrBattery) != 0;
  // A mismatch does not end the test. With two descriptors and a reported count of one, the row is
  // logged and both descriptors are still examined.
  if (count != batteries) {
    log.Error("Number of Battery Capability descriptors does not match number reported in PD Capability descriptor.");
    log.Error("Battery count: %d, Battery Capability Descriptor count: %d", static_cast<int>(batteries),
              static_cast<int>(count));
    log.Assert(kRowBatteryInfoPerBattery);
  } else {
    log.Info("Number of Batteries (Battery Capability Descriptor count): %d", static_cast<int>(count));
  }
  // The battery bit and the descriptors must appear together. With no descriptors a set bit logs
  // the row, and with some a clear bit does.
  if (count == 0) {
    if (batteryBit) log.Assert(kRowBatteryInfoPresent);
    return;
  }
  if (!batteryBit) log.Assert(kRowBatteryInfoPresent);
  // Maps each battery ID to the zero-based position of the descriptor that used it first.
  std::map<uint8_t, uint32_t> seen;
  const CDescriptorRange::RangeVector descriptors = bos.GetDescriptorsOfType(kCapBatteryInfo);
  uint32_t position = 0;
  for (const CDescriptorRange& range : *descriptors) {
    const auto battery = HeldRecord<_USB_BATTERY_INFO_CAPABILITY_DESCRIPTOR>(range.begin());
    PrintBatteryInfoCapabilityDescriptor(log, &battery, services.checkString);
    // Inserting an ID that is already there keeps the first entry. For IDs 1, 2, 1 the third
    // descriptor is reported as a duplicate of descriptor 0.
    const auto [first, added] = seen.emplace(battery.bBatteryId, position);
    if (!added) {
      log.Error("Battery Id %u is not unique: it was already used in battery descriptor %u.", battery.bBatteryId,
                first->second);
      log.Assert(kRowBatteryIdUnique);
    }
    if (battery.bLength != kBatteryInfoLength) log.Assert(kRowBatteryLength);
    if (battery.bDescriptorType != kDeviceCapabilityType) log.Assert(kRowBatteryDescriptorType);
    if (battery.bDevCapabilityType != kCapBatteryInfo) log.Assert(kRowBatteryCapabilityType);
    if (battery.bReserved != 0) log.Assert(kRowBatteryReserved);
    ++position;
  }
}

}  // namespace plug
