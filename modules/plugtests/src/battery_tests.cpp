// The battery status test, the PD remote wake test and the CHARGING_POLICY
// test over the device, the operator and the rig as the actions give them.
#include "plugtests/battery_tests.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <probeservices/bos_descriptor.h>

#include "plugtests/assertions.h"
#include "plugtests/descriptors.h"
#include "plugtests/port_checks.h"

namespace plug {

namespace {

// Runs the battery status, remote wake and charging policy tests by combining descriptor data,
// status reads, operator prompts and re-enumeration. The shared start picks the VIF selection and
// ends a test early when there is no PD capability or its layout is the short one. The two battery
// tests then compare the battery counts, collect the IDs from the Battery Info descriptors and use
// those IDs for each status read and prompt. Findings go to the log while the test continues,
// whereas a read that makes further testing pointless throws KXRunTimeException. The battery
// status test catches this per battery, while the other two let it reach their caller.
constexpr size_t kBatteryIdOffset = 6;
// The three event bits serve twice: as the mask sent to the device and as the bit looked for in
// the wake status read back. Together with kWakeReserved they cover the whole byte: 0x01 | 0x02 |
// 0x04 | 0xF8 = 0xFF.
constexpr uint8_t kWakeBatteryPresent = 0x01;
constexpr uint8_t kWakeChargingFlow = 0x02;
constexpr uint8_t kWakeBatteryError = 0x04;
constexpr uint8_t kWakeReserved = 0xF8;

// A prompt's text filled in.
[[gnu::format(printf, 1, 2)]] std::string Printed(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // The size limit cuts a longer text at 255 characters plus the terminator, so a new prompt has
  // to fit in that or the buffer must grow.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The fields of a battery status record.
struct BatteryStatus {
  uint8_t attributes;
  uint8_t soc;
  uint8_t status;
  // The low three bits hold the wake events, and the upper five are reserved.
  uint8_t wakeStatus;
  uint16_t operatingMinutes;
  uint16_t chargeMinutes;
};

// Assembles the two 16-bit times from single bytes, low byte first, so the result does not depend
// on the host's byte order or on alignment. Bytes 0x2C, 0x01 give 0x2C | 0x0100 = 300.
BatteryStatus Fields(const _FW_USB_PD_BATTERY_STATUS_STRUCTURE& record) {
  const uint8_t* b = record.bytes;
  return {b[0], b[1], b[2], b[3], static_cast<uint16_t>(b[4] | b[5] << 8), static_cast<uint16_t>(b[6] | b[7] << 8)};
}

// The VIF the battery tests read: none for an embedded device.
const CVendorInfoFile& BatteryVif(const UfpSelection& selection, bool embedded) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const CVendorInfoFile kEmpty;
  if (embedded || selection.Ufp() == nullptr) return kEmpty;
  return *selection.Ufp();
}

// The start of the bodies that read the PD capability and stop at the
// 14-byte layout: empty when the body ends.
std::optional<UfpSelection> StartPdBody(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, CBOSDescriptor& bos,
                                        const DescriptorServices& services) {
  std::optional<UfpSelection> selection = StartBody(log, ufpVif, embedded, bos, services, true);
  if (!selection) return std::nullopt;
  // This step logs its own reason when it finds no PD capability. Passing false to the layout
  // check stops only at the short layout, so another unexpected length goes on. A caller that gets
  // a selection back can therefore rely on a PD capability being present.
  const auto pdCap = PdCapabilityOrEnd(log, bos);
  if (!pdCap || StopsAtPdLayout(log, *pdCap, false)) return std::nullopt;
  return selection;
}

// The battery count as the battery tests take it: false when the body ends
// because there are no batteries; an inconsistent count is reported and the
// test goes on with the descriptors.
bool HasBatteries(PdLog& log, const CBOSDescriptor& bos, const CVendorInfoFile& vif, bool embedded,
                  const DescriptorServices& services) {
  try {
    // The embedded flag is passed as the ask-the-operator argument, because an embedded device has
    // no VIF to take the count from.
    if (DetermineBatteryCount(log, bos, vif, embedded, services) == 0) {
      log.Info("Device Under Test does not have any batteries.");
      return false;
    }
  } catch (const KXRunTimeException& e) {
    // A disagreement between the sources still yields true, so the callers must check for
    // themselves that the list of battery IDs is not empty.
    log.Exception(e);
  }
  return true;
}

// The IDs of the Battery Info descriptors, in BOS order.
std::vector<uint8_t> BatteryIds(const CBOSDescriptor& bos) {
  std::vector<uint8_t> ids;
  const CDescriptorRange::RangeVector descriptors = bos.GetDescriptorsOfType(kCapBatteryInfo);
  // IDs are not made unique here: two descriptors with the same ID put it in the list twice, and
  // that battery is then tested twice.
  for (const CDescriptorRange& range : *descriptors) ids.push_back(range.begin().Byte(kBatteryIdOffset));
  return ids;
}

// True means the first answer was chosen. Without an operator callback the result is false, the
// second answer, so the order of the answers decides the default.
bool Decide(const DeviceActions& actions, const std::string& question, const char* first, const char* second) {
  return actions.decide ? actions.decide(question.c_str(), first, second) : false;
}
void Inform(const DeviceActions& actions, const std::string& text) {
  if (actions.inform) actions.inform(text.c_str());
}
// For this and the next two queries, a callback that is not set counts as "no".
bool NoUsb(const DeviceActions& actions) { return actions.noUsb && actions.noUsb(); }
bool HasDevice(const DeviceActions& actions) { return actions.hasDevice && actions.hasDevice(); }
bool Reenumerate(const DeviceActions& actions) { return actions.reenumerate && actions.reenumerate(); }

// Whether the battery can be taken out while the device stays on the bus;
// the operator's answers, with their lines.
bool Removable(PdLog& log, const DeviceActions& actions, uint8_t id) {
  // "Fixed" is the first answer, so true means the battery stays in. With no operator both
  // questions yield false: the battery passes as detachable here but is then refused by the next
  // question, so no removal is attempted.
  if (Decide(actions, Printed("Is the battery with ID %u fixed or detachable?", id), "Fixed", "detachable")) {
    log.Info("Battery %u is not detachable.", id);
    return false;
  }
  if (!Decide(actions,
              Printed("Will the Device Under Test remain accessible to the USB Host if battery %u is detached?", id),
              "Yes", "No")) {
    log.Info("Removing battery %u will render the Device Under Test inoperable.", id);
    return false;
  }
  return true;
}

// The status of a battery through the checked read; throws `failure` unless
// the whole record came back.
BatteryStatus ReadStatus(PdLog& log, const DescriptorServices& services, uint8_t id, const std::string& failure) {
  // The record starts zeroed, and its fields are taken only after the completeness check, so a
  // short read never reaches the callers as data.
  _FW_USB_PD_BATTERY_STATUS_STRUCTURE record{};
  if (!BatteryStatusComplete(GetBatteryStatusChecked(log, services, id, record)))
    throw KXRunTimeException(failure.c_str());
  return Fields(record);
}

void LogTimes(PdLog& log, const BatteryStatus& status) {
  log.Info("bBatterySOC: %d%%", status.soc);
  log.Info("wRemainingOperatingTime: %d.", status.operatingMinutes);
  log.Info("wRemainingChargeTime: %d.", status.chargeMinutes);
}

// Checks one battery in two phases, attached and then removed, with a re-enumeration after each
// change the operator makes. Wrong field values are logged and the checks go on, while an
// incomplete read throws out of the function. A battery that cannot be removed ends after the
// first phase.
void TestBattery(PdLog& log, const DescriptorServices& services, const DeviceActions& actions, uint8_t id) {
  log.Info("Testing battery: id=%u", id);
  log.Info("Getting Battery Status: battery attached.");
  const std::string failure = Printed("Cannot continue testing battery %u.", id);
  const BatteryStatus attached = ReadStatus(log, services, id, failure);
  if (attached.attributes == 0) {
    log.Error("Battery %d declares that it is absent, although battery is attached.", id);
    log.Assert(kRowBatteryPresence);
  }
  if (attached.attributes > 3) {
    log.Error("Invalid battery attribute value: %d.", attached.attributes);
    log.Assert(kRowBatteryAttributes);
  }
  LogTimes(log, attached);
  // Values 0 to 7 are accepted; 8 is the first to be logged as an error with its row.
  log.Line(attached.status > 7 ? TEST_STATUS_ERROR : TEST_STATUS_INFO, "bBatteryStatus: %d.", attached.status);
  if (attached.status > 7) log.Assert(kRowBatteryStatusValue);
  log.Line(attached.wakeStatus != 0 ? TEST_STATUS_ERROR : TEST_STATUS_INFO, "bBatteryStatus: 0x%x.", attached.status);
  // One read can log both rows: 0x09 has 0x01 in the event bits and 0x08 in the reserved bits.
  if ((attached.wakeStatus & 0x07) != 0) log.Assert(kRowWakeEventsDefault);
  if ((attached.wakeStatus & kWakeReserved) != 0) log.Assert(kRowWakeReserved);
  if (!Removable(log, actions, id)) return;

  Inform(actions, Printed("Remove battery with battery ID %d.\n\nClick 'OK' to continue.", id));
  log.Info("Re-enumerating device in case battery removal changed device state.\n");
  if (!Reenumerate(actions)) {
    // Logged rather than thrown, so the operator is still asked to put the battery back.
    log.Abort("Re-enumeration of DUT failed.");
  } else {
    log.Info("Getting Battery Status: battery unattached.");
    const BatteryStatus removed = ReadStatus(log, services, id, failure);
    if (removed.attributes != 0) {
      log.Error("Battery %d declares that it is present, although battery is absent.", id);
      log.Assert(kRowBatteryPresence);
    }
    LogTimes(log, removed);
    log.Line(removed.wakeStatus != 0 ? TEST_STATUS_ERROR : TEST_STATUS_INFO, "bBatteryStatus: %d.", removed.status);
    if (removed.wakeStatus != 0) log.Assert(kRowWakeEventsDefault);
  }
  Inform(actions, Printed("Reattach battery with battery ID %d.\n\nClick 'OK' to continue.", id));
  // At this point a failure throws, because neither this battery nor the next one can be tested on
  // a device that did not come back.
  if (!Reenumerate(actions)) throw KXRunTimeException("Re-enumeration of DUT failed.");
}

// Sets the wake mask; false (after the line and the row) when the request
// failed, the first failure an error and the later ones failures.
bool SetWakeMask(PdLog& log, const DeviceActions& actions, uint8_t mask, TEST_STATUS failure) {
  // A missing callback gives the kNoDevice code and takes the same path as a refused request: the
  // line, the row and false.
  const RETURN_CODE rc = actions.setWakeMask ? actions.setWakeMask(mask) : kNoDevice;
  if (rc >= 0) return true;
  log.Line(failure, "SetPDFeature failed. (status=0x%08X)", static_cast<uint32_t>(rc));
  log.Assert(kRowSetPdFeature);
  return false;
}

// Every battery's status reports the wake event `bit` as enabled.
void CheckWakeEvent(PdLog& log, const CBOSDescriptor& bos, const DescriptorServices& services, uint8_t bit,
                    const char* mismatch) {
  for (const uint8_t id : BatteryIds(bos)) {
    _FW_USB_PD_BATTERY_STATUS_STRUCTURE record{};
    // Calls the service directly instead of using the checked read, so a failed read logs no rows
    // of its own; it only throws, which ends the whole remote wake test.
    const RETURN_CODE rc = services.batteryStatus ? services.batteryStatus(id, record) : kNoDevice;
    if (!BatteryStatusComplete(rc)) throw KXRunTimeException("Cannot continue testing.");
    const uint8_t wake = Fields(record).wakeStatus;
    log.Info("Battery Status field bBatteryWakeCapStat = 0x%x", wake);
    // Only the requested bit is tested. With bit 0x02, a status of 0x06 passes and 0x01 logs the
    // row.
    if ((wake & bit) == 0) {
      log.Error("%s", mismatch);
      log.Assert(kRowWakeMask);
    }
  }
}

}  // namespace

void RunBatteryStatusTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, CBOSDescriptor& bos,
                          const DescriptorServices& services, const DeviceActions& actions) {
  const std::optional<UfpSelection> selection = StartPdBody(log, ufpVif, embedded, bos, services);
  if (!selection) return;
  if (!HasBatteries(log, bos, BatteryVif(*selection, embedded), embedded, services)) return;
  const std::vector<uint8_t> ids = BatteryIds(bos);
  // Needed even after the battery count was accepted, since a count that could not be settled also
  // lets the test go on.
  if (ids.empty()) {
    log.Info("Device Under Test does has no battery capability descriptors.");
    return;
  }
  // Descriptor checks come before this point, so a simulated device still gets them; everything
  // after needs prompts and a real bus.
  if (NoUsb(actions)) {
    log.Info("Operating in device simulation mode:  the remainder of thi test requires a real device.");
    return;
  }
  Inform(actions,
         "If the Device Under Test supports battery power, ensure that all batteries are attached to Device Under "
         "Test. In addition, if AC power is supported, ensure that it is attached.\n\nClick 'OK' to continue.");
  log.Info("Re-enumerating device in case battery or power configuration changed.\n");
  // Outside the loop's try block, so a failure here ends the test before any battery is read.
  if (!Reenumerate(actions)) throw KXRunTimeException("Re-enumeration of DUT failed.");
  for (size_t i = 0; i < ids.size(); ++i) {
    try {
      TestBattery(log, services, actions, ids[i]);
    } catch (const KXRunTimeException& e) {
      log.Exception(e);
      // After an exception the next battery is worth trying only if the device is still there;
      // otherwise each further read would fail as well.
      if (!HasDevice(actions)) break;
      log.Error("Aborted on battery with ID %u.%s", ids[i], i + 1 < ids.size() ? "  Continuing to next battery." : "");
    }
  }
}

void RunRemoteWakeTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, bool remoteWakeEnabled,
                       CBOSDescriptor& bos, const DescriptorServices& services, const DeviceActions& actions) {
  // Simulation mode is asked first, so a run without USB passes this check and ends later, after
  // the descriptor checks.
  if (!NoUsb(actions) && !HasDevice(actions)) throw KXRunTimeException("Internal error - can't find device\n");
  const std::optional<UfpSelection> selection = StartPdBody(log, ufpVif, embedded, bos, services);
  if (!selection) return;
  if (NoUsb(actions)) {
    log.Info("Operating in device simulation mode:  the remainder of this test requires a real device.");
    return;
  }
  // A callback that is not set counts as a device without remote wake, and the test ends without a
  // failure.
  if (!actions.remoteWakeCapable || !actions.remoteWakeCapable()) {
    log.Info("Device Under Test does not support Remote Wake.  Ending Test.");
    return;
  }
  log.Info("Device Under Test supports Remote Wake.");
  const bool superSpeed = actions.superSpeed && actions.superSpeed();
  if (!HasBatteries(log, bos, BatteryVif(*selection, embedded), embedded, services)) return;
  const std::vector<uint8_t> ids = BatteryIds(bos);
  if (ids.empty()) {
    log.Info("Device Under Test does not have any battery capability descriptors.");
    return;
  }
  Inform(actions, "Ensure that all batteries in the Device Under Test are attached.\n\nClick 'OK' to continue.");
  // The battery-present event must be enabled before a battery is taken out, because the loop
  // looks for that bit in the status and expects the reinsertion to wake the device.
  if (!SetWakeMask(log, actions, kWakeBatteryPresent, TEST_STATUS_ERROR)) return;
  for (const uint8_t id : ids) {
    // Skips only the removal steps for this battery; the other batteries and the two later wake
    // events are still tested.
    if (!Removable(log, actions, id)) continue;
    Inform(actions, Printed("Remove the battery with ID %u.\n\nClick 'OK' to continue.", id));
    const BatteryStatus removed = ReadStatus(log, services, id, Printed("Cannot continue testing battery %u.", id));
    log.Info("Battery Status field bBatteryWakeCapStat = 0x%x", removed.wakeStatus);
    if ((removed.wakeStatus & kWakeBatteryPresent) == 0) {
      log.Error("bBatteryWakeCapStat is not 0x01\n");
      log.Assert(kRowWakeMask);
    }
    const std::string action = Printed("by inserting battery with ID %u", id);
    bool behaved = false;
    // The action text tells how the wake is to be triggered, here by putting the battery back. A
    // missing callback counts as a failed wake.
    if (superSpeed) {
      behaved = actions.remoteWake && actions.remoteWake(remoteWakeEnabled, action.c_str());
    } else {
      // The USB 2 procedure is not finished for a battery's wake event: a
      // device below SuperSpeed is reported for each such battery.
      log.Fail("Internal error - USB 2.0 remote wake not finished");
      behaved = actions.remoteWake && actions.remoteWake(remoteWakeEnabled, nullptr);
    }
    if (!behaved) {
      log.Error("Unable to trigger a Remote Wake by attaching a battery.");
      log.Assert(kRowWakeMask);
    }
  }
  // The last two events are checked only through the status read back, so all batteries take part,
  // including those that cannot be removed.
  if (!SetWakeMask(log, actions, kWakeChargingFlow, TEST_STATUS_FAIL)) return;
  CheckWakeEvent(log, bos, services, kWakeChargingFlow, "bBatteryWakeCapStat is not 0x02.");
  if (!SetWakeMask(log, actions, kWakeBatteryError, TEST_STATUS_FAIL)) return;
  CheckWakeEvent(log, bos, services, kWakeBatteryError, "bBatteryWakeCapStat is not 0x04\n");
}

void RunChargingPolicyTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, CBOSDescriptor& bos,
                           const DescriptorServices& services) {
  if (!StartPdBody(log, ufpVif, embedded, bos, services)) return;
  // Can be dereferenced without a check because StartPdBody has already ended the test for a
  // device without this capability.
  const auto pdCap = FindPdCapability(bos);
  const uint32_t supported = (pdCap->bmAttributes & kAttrChargingPolicy) != 0 ? 1 : 0;
  log.Info("Examining USB Power Delivery Capability Descriptor:\n  bmAttributes bit 5 (CHARGING_POLICY support) = %u.",
           supported);
  if (supported == 0) {
    log.Info("Optional CHARGING_POLICY feature not supported.");
    return;
  }
  // The requests need a device under test; without one none is sent.
  if (!services.chargingPolicy) throw KXRunTimeException("Internal error - no Device Under Test.");
  // Sends the four policies 0 to 3 in turn. A refused request logs its line and row and the loop
  // goes on, so one run shows the result of each policy.
  for (uint16_t policy = 0; policy <= 3; ++policy) {
    log.Info("Sending SetPDFeature(CHARGING_POLICY: %s) (wIndex = %u).", ChargingPolicyNames.at(policy).c_str(), policy);
    const RETURN_CODE rc = services.chargingPolicy(policy);
    if (rc < 0) {
      log.Error("SetPDFeature Request failed. (status = 0x%08X)", static_cast<uint32_t>(rc));
      log.Assert(kRowSetPdFeature);
    }
  }
}

}  // namespace plug
