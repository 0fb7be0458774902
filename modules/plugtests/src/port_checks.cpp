// The battery, port capability and port consistency checks shared by the
// port, battery and wake tests.
#include "plugtests/port_checks.h"

#include <algorithm>
#include <map>
#include <string>

#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <probeservices/bos_descriptor.h>

#include "plugtests/assertions.h"
#include "plugtests/descriptors.h"
#include "plugtests/pd_helper.h"

namespace plug {

namespace {

constexpr VifLocationIndex kAnyPlace = CVIFField::UNSPECIFIED_INDEX;
// Limits a search to fields that belong to a component, with the component number left open.
constexpr VifLocationIndex kAnyComponent{eVifLocComponent, CVIFField::INDEX_NOT_SPECIFIED};
// The voltage fields of the consumer descriptor and most PDO voltages count in these steps: 100
// steps are 5000 mV.
constexpr uint32_t kMilliVoltsPerStep = 50;
// The bytes of a provider descriptor before its first PDO. Byte 6, inside this part, holds the
// number of PDOs.
constexpr uint32_t kProviderFixedPart = 8;
constexpr uint32_t kPdoSize = 4;

// The port capability bit of a port descriptor to the bmAttributes bit of
// the PD capability that announces it for the whole device.
const std::map<uint8_t, uint32_t>& CapabilityMap() {
  static const std::map<uint8_t, uint32_t> map = {{0, kAttrBatteryCharging}, {1, kAttrPowerDelivery},
                                                  {2, kAttrTypeCCurrent}};
  return map;
}

const char* Plural(uint32_t n, const char* one, const char* many) { return n == 1 ? one : many; }
const char* FlagWord(bool yes) { return yes ? "YES" : "NO"; }

// Both bit numbers are inclusive. For the PDO 0x0001912C, bits 19 to 10 give 100 and bits 9 to 0
// give 300. The field must be narrower than 32 bits, or the shift that builds the mask is
// undefined.
uint32_t PdoField(uint32_t value, unsigned high, unsigned low) {
  return (value >> low) & ((1u << (high - low + 1)) - 1u);
}

uint32_t UniqueNumber(const CVendorInfoFile& vif, const char* pattern) {
  return vif.GetUniqueField(pattern, kAnyPlace, kAnyPlace, kAnyPlace).GetNumericValue();
}

// The fields of one PDO of a list: at any component and at list item `n`.
CVendorInfoFile PdoVif(const CVendorInfoFile& vif, const char* pattern, EVifLocation list, uint64_t n) {
  return CVendorInfoFile(*vif.GetFields(pattern, kAnyComponent, VifLocationIndex{list, n}, kAnyPlace));
}

// The percentage of a peak current code, or "unknown" for a code the
// table does not hold.
std::string PeakText(uint32_t code) {
  return code <= 3 ? std::to_string(GetPeakCurrentPercent(code)) : std::string("unknown");
}

// One field of a PDO against the VIF; true when they differ (after the line).
bool FieldDiffers(PdLog& log, const CVendorInfoFile& pdoVif, const char* pattern, uint32_t pdoValue, uint32_t number,
                  const char* what, const char* unit, uint32_t scale) {
  // Raw codes are compared; the scale only serves the log line, where a VIF value of 300 with
  // scale 10 is shown as 3000.
  const uint32_t vifValue = UniqueNumber(pdoVif, pattern);
  if (vifValue == pdoValue) return false;
  log.Error("Mismatch in PDO %d: VIF reports %s=%u (%u %s).", static_cast<int>(number), what, vifValue,
            vifValue * scale, unit);
  return true;
}

// Every field is checked even after one differs, because |= does not short-circuit; the log then
// lists all mismatches of the PDO.
bool CheckFixedFields(PdLog& log, const CVendorInfoFile& pdoVif, uint32_t pdo, uint32_t number) {
  bool differs = FieldDiffers(log, pdoVif, "^Src_PDO_Max_Current$", PdoField(pdo, 9, 0), number, "Max Current", "mA", 10);
  differs |= FieldDiffers(log, pdoVif, "^Src_PDO_Voltage$", PdoField(pdo, 19, 10), number, "Voltage", "mA", 50);
  // Compared here rather than through FieldDiffers because its code stands for a percentage from a
  // table, not for a multiple of a step.
  const uint32_t peak = UniqueNumber(pdoVif, "^Src_PDO_Peak_Current$");
  if (peak != PdoField(pdo, 21, 20)) {
    log.Error("Mismatch in PDO %d: VIF reports Peak Current=%u (%s%% IOC).", static_cast<int>(number), peak,
              PeakText(peak).c_str());
    differs = true;
  }
  return differs;
}

// Raises the assertion once for a PDO, however many of its fields differ.
void Conclude(PdLog& log, bool differs, uint32_t number, bool verbose) {
  if (differs)
    log.Assert(kRowSourcePdo);
  else if (verbose)
    log.Info("PDO %u matches the Vendor Information File.", number);
}

// The first PDO also carries flags in bits 24 to 29 that describe the port as a whole, so it gets
// more checks than the others. Field and flag mismatches are gathered apart and can each raise the
// assertion, and the closing match line needs both to be free of differences. The VIF passed in
// must already hold the flag fields that CheckSourcePdos appends.
void CheckFirstSourcePdo(PdLog& log, const CVendorInfoFile& pdoVif, const CVendorInfoFile& ufpVif, uint32_t pdo) {
  const bool fieldsDiffer = CheckFixedFields(log, pdoVif, pdo, 1);
  if (fieldsDiffer) log.Assert(kRowSourcePdo);
  bool flagsDiffer = false;
  // The format must take the PDO number and then a YES/NO word. The comparison is on numbers, so a
  // VIF value other than 0 or 1 differs from the bit whatever the bit holds.
  auto flag = [&](const char* pattern, unsigned bit, const char* format) {
    const uint32_t value = UniqueNumber(pdoVif, pattern);
    if (value != PdoField(pdo, bit, bit)) {
      log.Error(format, 1, FlagWord(value != 0));
      flagsDiffer = true;
    }
  };
  // Bit 24 is compared only when the VIF's revision field holds 2; with another value or no field
  // it is left unchecked.
  if (GetPDSpecificationRevision(ufpVif) == 2)
    flag("^Unchunked_Extended_Messages_Supported$", 24,
         "Mismatch in PDO %d: VIF reports Unchunked Extended Messages Suported bit = %s");
  // Support for a data role swap in either direction is enough for the bit to be expected, and the
  // second field is only looked up when the first is not 1.
  bool dualRoleData = UniqueNumber(pdoVif, "^DR_Swap_To_DFP_Supported$") == 1;
  if (!dualRoleData) dualRoleData = UniqueNumber(pdoVif, "^DR_Swap_To_UFP_Supported$") == 1;
  if (dualRoleData != (PdoField(pdo, 25, 25) != 0)) {
    log.Error("Mismatch in PDO %d: VIF reports Dual Role Data bit = %s", 1, FlagWord(dualRoleData));
    flagsDiffer = true;
  }
  flag("^USB_Comms_Capable$", 26, "Mismatch in PDO %d: VIF reports USB Communications Capable bit = %s");
  flag("^Unconstrained_Power$", 27, "Mismatch in PDO %d: VIF reports Unconstrained Power bit = %s");
  const uint32_t portType = UniqueNumber(pdoVif, "^PD_Port_Type$");
  // These are the port types that can act both as consumer and as provider: "Consumer/Provider",
  // "Provider/Consumer" and "DRP". Types 0 and 3 have a single role and expect bit 29 to be clear.
  const bool dualRolePower = portType == 1 || portType == 2 || portType == 4;
  if (dualRolePower != (PdoField(pdo, 29, 29) != 0)) {
    log.Error("Mismatch in PDO %d: VIF reports PD Port Type=%u (%s), but Dual Role Power bit = %s", 1, portType,
              PdPortTypeName(portType), FlagWord(PdoField(pdo, 29, 29) != 0));
    flagsDiffer = true;
  }
  if (flagsDiffer) log.Assert(kRowSourcePdo);
  if (!flagsDiffer && !fieldsDiffer) log.Info("PDO %u matches the Vendor Information File.", 1u);
}

}  // namespace

// Writes the bits in groups of four: 0x0001912C becomes "(msb) 0000 0000 0000 0001 1001 0001 0010
// 1100 (lsb)".
std::string PdoBits(uint32_t pdo) {
  std::string text = "(msb) ";
  for (int bit = 31; bit >= 0; --bit) {
    text += ((pdo >> bit) & 1u) != 0 ? '1' : '0';
    // The space follows bits 28, 24 and so on down to 4; bit 0 is left out so that the text does
    // not end in a double space.
    if (bit != 0 && bit % 4 == 0) text += ' ';
  }
  return text + " (lsb)";
}

const char* PdPortTypeName(uint32_t type) {
  static const char* const names[] = {"Consumer Only", "Consumer/Provider", "Provider/Consumer", "Provider Only",
                                      "DRP"};
  return type < std::size(names) ? names[type] : "unknown";
}

// A successful call returns the number of bytes read, with the top byte clear. Only the exact size
// of the structure counts, so a short read is incomplete although its code is not negative.
bool BatteryStatusComplete(RETURN_CODE rc) {
  const auto value = static_cast<uint32_t>(rc);
  return (value & 0xFF000000u) == 0 && (value & 0x00FFFFFFu) == sizeof(_FW_USB_PD_BATTERY_STATUS_STRUCTURE);
}

// Callers should test the result with BatteryStatusComplete and not by its sign, since a short
// read comes back as its byte count. Without a battery service the result is kNoDevice, and
// nothing is logged or asserted.
RETURN_CODE GetBatteryStatusChecked(PdLog& log, const DescriptorServices& services, uint8_t id,
                                    _FW_USB_PD_BATTERY_STATUS_STRUCTURE& status) {
  if (!services.batteryStatus) return kNoDevice;
  const RETURN_CODE rc = services.batteryStatus(id, status);
  if (BatteryStatusComplete(rc)) return rc;
  if (rc < 0)
    log.Error("GetBatteryStatus() failed: Battery ID=%u, status = %08Xh", id, static_cast<uint32_t>(rc));
  else
    log.Error("GetBatteryStatus() returned unexpected amount of data:  Battery ID=%u, byte count = %u", id,
              static_cast<uint32_t>(rc));
  // With no complete status none of the battery status rules can be confirmed, so each row in the
  // range is raised.
  for (uint32_t row = kRowBatteryStatusFirst; row <= kRowBatteryStatusLast; ++row) log.Assert(row);
  return rc;
}

// Compares three views of one capability: the port descriptor's bit, the bit for the whole device,
// and the VIF. Take index 1 with capabilities 0x0002, so the port bit is set. If the device does
// not announce power delivery, that is a failure; if it does and the VIF says no, the given row is
// asserted, provided compareWithVif is set. An index outside the map or a missing PD capability
// throws.
void CheckPortCapabilityBit(PdLog& log, const CBOSDescriptor& bos, uint16_t capabilities, bool vifSupports,
                            uint8_t index, const char* role, const char* name, uint32_t row, bool compareWithVif) {
  const auto mapped = CapabilityMap().find(index);
  if (mapped == CapabilityMap().end())
    ThrowFormattedException<KXRunTimeException>("Invalid Capability Index: %u.", static_cast<unsigned>(index));
  const auto pdCap = FindPdCapability(bos);
  if (!pdCap) throw KXRunTimeException("Internal Error: NULL PD Cap Descriptor.");
  const bool portBit = ((capabilities >> index) & 1u) != 0;
  if ((pdCap->bmAttributes & mapped->second) != 0) {
    // The VIF is consulted only when the device announces the capability; otherwise the port bit
    // alone decides the outcome.
    if (compareWithVif && vifSupports != portBit) {
      log.Error("Mismatch: %s Descriptor claims that %s is %ssupported, but VIF disagrees.", role, name,
                portBit ? "" : "not ");
      log.Assert(row);
      return;
    }
    log.Info("When acting as a %s, Upstream Facing Port %s %s", role, vifSupports ? "supports" : "does not support",
             name);
    return;
  }
  // A port may lack what the device has, but not the other way round.
  if (portBit) {
    log.Error("%s bit is set in %s Capabilities Descriptor but not set in PD Capabilities Descriptor.", name, role);
    log.Fail("A port acting as a %s shall not have %s capability when device does not have it.", role, name);
  } else {
    log.Info("When acting as a %s, Port does not support %s", role, name);
  }
}

// Brings together the count of battery info descriptors, the count in the PD capability, and the
// claim of the VIF or the operator. A caller gets a number only when all three agree and do not
// contradict the battery bit; otherwise this throws. Mismatches are noted in a flag first, so the
// log shows every count before the exception.
uint8_t DetermineBatteryCount(PdLog& log, const CBOSDescriptor& bos, const CVendorInfoFile& vif, bool askOperator,
                              const DescriptorServices& services) {
  log.Info("Getting number of batteries...");
  const uint32_t descriptors = bos.Count(kCapBatteryInfo);
  const auto pdCap = FindPdCapability(bos);
  if (!pdCap) throw KXRunTimeException("Invalid Power Delivery Capability descriptor: NULL pointer");
  bool inconsistent = false;
  const bool batteryBit = (pdCap->bmAttributes & kAttrBattery) != 0;
  if (!batteryBit) {
    log.Info("USB PD Capability Descriptor indicates that device does not support batteries as a power source.");
    log.Line(descriptors != 0 ? TEST_STATUS_ERROR : TEST_STATUS_INFO,
             "Device Under Test reports %d battery capability descriptor%s.", static_cast<int>(descriptors),
             Plural(descriptors, "", "s"));
    if (descriptors != 0) {
      log.Assert(kRowBatteryInfoPresent);
      inconsistent = true;
    }
  }
  const char* source = "VIF";
  uint8_t claimed = 0;
  // The VIF is used only when the caller does not insist on the operator and the revision field
  // holds 2. Any other revision, or none, leads to the question.
  if (!askOperator && GetPDSpecificationRevision(vif) == 2) {
    if (vif.Count() != 0) {
      const VifSingleField fixed = SingleField(vif, field::kNumFixedBatteries);
      const VifSingleField swappable = SingleField(vif, field::kNumSwappableBatterySlots);
      // A missing field counts as no batteries of that kind, while a field that is present but not
      // a number makes VifNumber throw.
      const uint64_t nFixed = fixed.second ? VifNumber(fixed.first) : 0;
      const uint64_t nSwappable = swappable.second ? VifNumber(swappable.first) : 0;
      const uint64_t sum = nFixed + nSwappable;
      claimed = static_cast<uint8_t>(sum);
      log.Info("VIF claims that Device Under Test has %d batter%s (fixed: %d, swappable: %d).", static_cast<int>(sum),
               Plural(sum, "y", "ies"), static_cast<int>(nFixed), static_cast<int>(nSwappable));
    }
  } else {
    source = "User";
    // The descriptor count is the preset answer. When no input service is there it stands as the
    // claim, and the comparison then rests on the count in the PD capability.
    uint32_t answer = descriptors;
    if (services.integerIn)
      services.integerIn("How many batteries does the Device Under Test have?", "Number of batteries [0-8]:", answer,
                         0, 8);
    claimed = static_cast<uint8_t>(answer);
    log.Info("User claims that Device Under Test has %d batter%s.", static_cast<int>(answer),
             Plural(answer, "y", "ies"));
  }
  const uint32_t declared = NumBatteries(pdCap->bmAttributes);
  log.Info("Power Delivery Capability descriptor claims that Device Under Test has %d batter%s.",
           static_cast<int>(declared), Plural(declared, "y", "ies"));
  log.Info("There %s %d Battery Capability Descriptor%s.", Plural(descriptors, "is", "are"),
           static_cast<int>(descriptors), Plural(descriptors, "", "s"));
  // The claim is held against both other counts separately. With 2 declared, 2 claimed and 1
  // descriptor only the second test reports; with 1 claimed and 2 in both other places the same
  // row is asserted twice.
  if (declared != claimed) {
    inconsistent = true;
    log.Error("Battery count mismatch. %s claims: %u, Device Under Test claims: %u.", source, claimed, declared);
    log.Assert(kRowBatteryInfoPerBattery);
  }
  if (claimed != descriptors) {
    log.Error("Battery count mismatch. %s claims: %u, Number of Battery Capability descriptors: %u.", source, claimed,
              descriptors);
    log.Assert(kRowBatteryInfoPerBattery);
    inconsistent = true;
  }
  if (inconsistent) throw KXRunTimeException("Inconsistent numbers of batteries reported.  Cannot continue.");
  // The battery bit without a single battery anywhere: the device claims a
  // power source it does not describe, which no battery test can examine.
  if (batteryBit && descriptors == 0)
    throw KXRunTimeException("Batteries are supported as a power source, but Device Under Test has no battery "
                             "descriptors.");
  // The cast loses nothing: this line is reached only when the count equals claimed, which is
  // itself 8 bits wide.
  return static_cast<uint8_t>(descriptors);
}

std::vector<uint64_t> GetSinkPdoVoltages(const CVendorInfoFile& vif, const char* pattern, uint32_t n) {
  std::vector<uint64_t> voltages;
  // The alternation lets one lookup accept either a plain voltage field or the minimum or maximum
  // field the caller asked for.
  const std::string either = std::string("^Snk_PDO_Voltage([0-9]*)$|") + pattern;
  for (uint32_t i = 1; i <= n; ++i) {
    const CVendorInfoFile pdo = PdoVif(vif, nullptr, eVifLocSnkPdo, i);
    const uint64_t type =
        VifNumber(pdo.GetUniqueField("^Snk_PDO_Supply_Type([0-9]*)$", kAnyPlace, kAnyPlace, kAnyPlace));
    if (type == 0) {
      voltages.push_back(5000);
      continue;
    }
    // Type 3 counts voltage in steps of 100 mV and types 1 and 2 in steps of 50 mV, so a value of
    // 100 means 10000 mV for the one and 5000 mV for the others.
    const bool augmented = type == 3;
    const uint64_t value = VifNumber(pdo.GetUniqueField(either.c_str(), kAnyPlace, kAnyPlace, kAnyPlace));
    voltages.push_back(value * (augmented ? 100u : kMilliVoltsPerStep));
  }
  return voltages;
}

// The highest voltage comes first in the pair and the lowest second, and callers must unpack them
// in that order. With n = 0 both are 0. The list is read twice because a PDO can have different
// minimum and maximum fields.
std::pair<uint64_t, uint64_t> GetSinkPdoVoltageRange(const CVendorInfoFile& vif, uint32_t n) {
  const std::vector<uint64_t> minima = GetSinkPdoVoltages(vif, "^Snk_PDO_Min_Voltage([0-9]*)$", n);
  const std::vector<uint64_t> maxima = GetSinkPdoVoltages(vif, "^Snk_PDO_Max_Voltage([0-9]*)$", n);
  const uint64_t highest = maxima.empty() ? 0 : *std::max_element(maxima.begin(), maxima.end());
  const uint64_t lowest = minima.empty() ? 0 : *std::min_element(minima.begin(), minima.end());
  return {highest, lowest};
}

// When the VIF reports PD support, the descriptor's voltage range is checked against the sink PDOs
// of the VIF; otherwise the operator is asked for the voltages. A KXRunTimeException, including
// those thrown by VifNumber in the lookups, does not leave this method: it is logged, followed by
// a failure line and a false result.
bool CheckConsumerDescriptorConsistency(PdLog& log, const CVendorInfoFile& ufpVif, const CBOSDescriptor& bos,
                                        const DescriptorServices& services) {
  try {
    if (!FindPdCapability(bos)) throw KXRunTimeException("Internal Error: NULL PD Cap Descriptor.");
    const CDescriptorRangeIterator at = bos.FindFirst(kCapConsumerPort);
    if (at.Readable() == 0) throw KXRunTimeException("Internal Error: NULL Consumer Cap Descriptor");
    const auto consumer = HeldRecord<_USB_PD_CONSUMER_PORT_DESCRIPTOR>(at);
    const uint32_t minStep = consumer.wMinVoltage;
    const uint32_t maxStep = consumer.wMaxVoltage;
    if (UniqueNumber(ufpVif, field::kUsbPdSupport) == 1) {
      // An absent count and a count of 0 are refused alike, as there would be no PDO to take a
      // range from.
      const VifSingleField count = SingleField(ufpVif, "^Num_Snk_PDOs$");
      if (!count.second || VifNumber(count.first) == 0)
        throw KXRunTimeException("A PD Consumer must have at least one Snk PDO.");
      const CVendorInfoFile sinks(*ufpVif.GetFields(
          "^Snk_PDO_Supply_Type([0-9]*)$|^Snk_PDO_Voltage([0-9]*)$|^Snk_PDO_Min_Voltage([0-9]*)$|"
          "^Snk_PDO_Max_Voltage([0-9]*)$",
          kAnyPlace, kAnyPlace, kAnyPlace));
      // The count can be read as a plain 32-bit number here because VifNumber has already checked
      // it above.
      const auto [maxV, minV] = GetSinkPdoVoltageRange(sinks, count.first.GetNumericValue());
      log.Info("Per the VIF, the minimum voltage given in any PDO = %llu mV.", static_cast<unsigned long long>(minV));
      log.Info("Per the VIF, the maximum voltage given in any PDO = %llu mV.", static_cast<unsigned long long>(maxV));
      bool good = true;
      // The descriptor's range has to enclose the PDOs. With a lowest PDO voltage of 5000 mV, a
      // wMinVoltage of 100 (5000 mV) passes and 120 (6000 mV) fails. The upper end is still tested
      // after a failure, so both can be reported.
      if (minV < uint64_t{minStep} * kMilliVoltsPerStep) {
        log.Error("Invalid wMinVoltage value in Consumer Descriptor: %u (%umV)", minStep, minStep * kMilliVoltsPerStep);
        log.Fail("wMinVoltage must be less than or equal to the minimum voltage supported in any Sink PDO.");
        good = false;
      }
      // With a highest PDO voltage of 20000 mV, a wMaxVoltage of 400 passes and 300 (15000 mV)
      // fails.
      if (maxV > uint64_t{maxStep} * kMilliVoltsPerStep) {
        log.Error("Invalid wMaxVoltage value in Consumer Descriptor: %u (%umV)", maxStep, maxStep * kMilliVoltsPerStep);
        log.Fail("wMaxVoltage must be greater than or equal to the maximum voltage supported in any Sink PDO.");
        good = false;
      }
      return good;
    }
    auto ask = [&](const char* prompt) {
      // Stays 0 when there is no input service, which then counts as the operator's answer.
      uint32_t value = 0;
      if (services.integerIn) services.integerIn(prompt, "Voltage", value, 0, 0xFFFFFFFFu);
      return value;
    };
    const uint32_t minEntered = ask("Enter the minimum voltage the Device Under Test is capable of operating at.");
    // The division drops the remainder, so an entry from 5000 to 5049 mV matches a descriptor
    // value of 100.
    if (minEntered / kMilliVoltsPerStep != minStep)
      log.Error("Field mismatch: wMinVoltage= %u (%umV), but the user entered %umV.", minStep,
                minStep * kMilliVoltsPerStep, minEntered);
    const uint32_t maxEntered = ask("Enter the maximum voltage the Device Under Test is capable of operating at.");
    if (maxEntered / kMilliVoltsPerStep != maxStep)
      log.Error("Field mismatch: wMaxVoltage= %u (%umV), but the user entered %umV.", maxStep,
                maxStep * kMilliVoltsPerStep, maxEntered);
    return false;
  } catch (const KXRunTimeException& e) {
    log.Exception(e);
    log.Fail("The VIF does not match the PD Consumer Capabilities Descriptor for the Device Under Test.");
    return false;
  }
}

// The count in the descriptor is limited by the bytes that are really there. With 16 bytes held
// and a count of 3, (16 - 8) / 4 leaves room for 2, and 2 are returned; a partial PDO at the end
// is dropped.
std::vector<uint32_t> HeldPdos(std::span<const uint8_t> held) {
  std::vector<uint32_t> pdos;
  // Must come before the subtraction, which would wrap for a shorter span, and before byte 6 is
  // read.
  if (held.size() < kProviderFixedPart) return pdos;
  const size_t inside = (held.size() - kProviderFixedPart) / kPdoSize;
  const size_t count = std::min<size_t>(held[6], inside);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kProviderFixedPart + i * kPdoSize;
    // The bytes are stored lowest first: 2C 91 01 00 becomes 0x0001912C. Each is widened before
    // its shift, so a high bit in the last one does not run into a sign bit.
    pdos.push_back(static_cast<uint32_t>(held[at]) | static_cast<uint32_t>(held[at + 1]) << 8 |
                   static_cast<uint32_t>(held[at + 2]) << 16 | static_cast<uint32_t>(held[at + 3]) << 24);
  }
  return pdos;
}

// Goes through the PDOs one at a time and compares each with the list item of the same number in
// the VIF. The top two bits, the supply type, decide how the remaining bits are laid out. Results
// go only to the log; a PDO that cannot be compared does not keep the next ones from being
// checked.
void CheckSourcePdos(PdLog& log, const CVendorInfoFile& ufpVif, std::span<const uint8_t> held) {
  const std::vector<uint32_t> pdos = HeldPdos(held);
  const CFormatInfo bold(KX_TEXT_BOLD);
  for (uint32_t i = 0; i < pdos.size(); ++i) {
    const uint32_t pdo = pdos[i];
    const uint32_t number = i + 1;
    log.Styled(TEST_STATUS_INFO, &bold, "\nChecking PDO %u:\n %s", number, PdoBits(pdo).c_str());
    const uint32_t type = PdoField(pdo, 31, 30);
    // The checks for PDO 1 assume the fixed layout, so with another type its bits would be
    // misread; it is reported and skipped.
    if (i == 0 && type != 0) {
      log.Error("Invalid Supply Type %u: PDO 1 must have Fixed Supply Type.", type);
      log.Assert(kRowSourcePdo);
      continue;
    }
    try {
      // List items in the VIF start at 1, so the one-based number is used here and not i.
      CVendorInfoFile pdoVif = PdoVif(ufpVif, "^Src_PDO_.*$", eVifLocSrcPdo, number);
      if (i == 0) {
        // The flag fields do not match the Src_PDO_ pattern and so are not in pdoVif yet. They are
        // taken from the whole port VIF, because CheckFirstSourcePdo looks them up in pdoVif.
        pdoVif.Append(*ufpVif.GetFields(
            "^Unchunked_Extended_Messages_Supported$|^DR_Swap_To_DFP_Supported$|^DR_Swap_To_UFP_Supported$|"
            "^USB_Comms_Capable$|^Unconstrained_Power$|^PD_Port_Type$",
            kAnyPlace, kAnyPlace, kAnyPlace));
        CheckFirstSourcePdo(log, pdoVif, ufpVif, pdo);
        continue;
      }
      bool differs = false;
      switch (type) {
        case 0:
          differs = CheckFixedFields(log, pdoVif, pdo, number);
          break;
        case 1:
          // Here the lowest ten bits are a power in steps of 250 mW, so a code of 60 means 15000
          // mW. The two voltages take ten bits each above it.
          differs = FieldDiffers(log, pdoVif, "^Src_PDO_Max_Power$", PdoField(pdo, 9, 0), number, "Max Allowable Power",
                                 "mW", 250);
          differs |= FieldDiffers(log, pdoVif, "^Src_PDO_Min_Voltage$", PdoField(pdo, 19, 10), number, "Minimum Voltage",
                                  "mA", 50);
          differs |= FieldDiffers(log, pdoVif, "^Src_PDO_Max_Voltage$", PdoField(pdo, 29, 20), number, "Maximum Voltage",
                                  "mA", 50);
          break;
        case 2:
          // The same bit layout as type 1, but the lowest ten bits are a current in steps of 10
          // mA.
          differs = FieldDiffers(log, pdoVif, "^Src_PDO_Max_Current$", PdoField(pdo, 9, 0), number, "Max Current", "mA", 10);
          differs |= FieldDiffers(log, pdoVif, "^Src_PDO_Min_Voltage$", PdoField(pdo, 19, 10), number, "Minimum Voltage",
                                  "mA", 50);
          differs |= FieldDiffers(log, pdoVif, "^Src_PDO_Max_Voltage$", PdoField(pdo, 29, 20), number, "Maximum Voltage",
                                  "mA", 50);
          break;
        default:
          // Two bits leave only type 3 for this case. Its fields are narrower and its steps
          // coarser: a current code of 60 is 3000 mA here but 600 mA for type 2. Reusing the bit
          // ranges of the other types would mix neighbouring fields.
          differs = FieldDiffers(log, pdoVif, "^Src_PDO_Max_Current$", PdoField(pdo, 6, 0), number, "Max Current", "mA", 50);
          differs |= FieldDiffers(log, pdoVif, "^Src_PDO_Min_Voltage$", PdoField(pdo, 15, 8), number, "Minimum Voltage",
                                  "mA", 100);
          differs |= FieldDiffers(log, pdoVif, "^Src_PDO_Max_Voltage$", PdoField(pdo, 24, 17), number, "Maximum Voltage",
                                  "mA", 100);
          break;
      }
      Conclude(log, differs, number, true);
    } catch (const KXRunTimeException& e) {
      // Caught inside the loop so that one badly filled entry costs only its own comparison; the
      // loop goes on with the next PDO.
      log.Error("PDO #%u was improperly filled out in the VIF.", number);
      log.Exception(e);
    }
  }
}

// True says that the PDO counts agree and the comparison was run; differences within single PDOs
// are reported by CheckSourcePdos through the log and do not change the result. A count mismatch
// or a KXRunTimeException gives false.
bool CheckProducerDescriptorConsistency(PdLog& log, const CVendorInfoFile& ufpVif, const CBOSDescriptor& bos) {
  static const char* const kWhere = "CPDXhciHelper::CheckProducerDescriptorConsistency";
  try {
    log.Info("\nChecking whether Provider Capability Descriptor matches VIF.");
    if (!FindPdCapability(bos))
      ThrowFormattedException<KXRunTimeException>("%s: Internal Error: NULL PD Cap Descriptor.", kWhere);
    const CDescriptorRangeIterator at = bos.FindFirst(kCapProviderPort);
    // The whole fixed part has to be readable, since byte 6 is read from it below.
    if (at.Readable() < kProviderFixedPart)
      ThrowFormattedException<KXRunTimeException>("%s: Internal Error: NULL Provider Cap Descriptor", kWhere);
    const std::span<const uint8_t> held(at.Bytes(), static_cast<size_t>(at.Readable()));
    const uint32_t n = UniqueNumber(ufpVif, "^Num_Src_PDOs$");
    const uint32_t objects = held[6];
    // The PDOs are matched by position, so they are compared only when both sides have the same
    // number of them.
    if (n == objects) {
      CheckSourcePdos(log, ufpVif, held);
      return true;
    }
    log.Error("Src PDO Count mismatch: VIF reports %u PDO%s, but bNumOfPDObjects=%u", n, Plural(n, "", "s"), objects);
    log.Assert(kRowPdoCount);
    return false;
  } catch (const KXRunTimeException& e) {
    log.Exception(e);
    log.Fail("The VIF does not match the PD Provider Capabilities Descriptor for the Device Under Test.");
    return false;
  }
}

}  // namespace plug
