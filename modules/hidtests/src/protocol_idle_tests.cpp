// The set-up TD 1.03 to TD 1.05 share, TD 1.03 (GET/SET_PROTOCOL on each
// boot interface) and TD 1.04 (GET/SET_IDLE for the input reports a report
// descriptor declares).
#include <algorithm>

#include "hidtests/checks.h"

namespace hid {

namespace {

// Compared with byte 6 of the interface descriptor, bInterfaceSubClass.
constexpr uint8_t kBootSubClass = 1;
// Protocol values as GET_PROTOCOL returns them: 0 for boot, 1 for report.
constexpr uint8_t kBootProtocol = 0;
constexpr uint8_t kReportProtocol = 1;


// The rates each input report is tried with, in order.
constexpr uint8_t kIdleRates[] = {0x7F, 0xFF, 0x00};
// Used once, with report ID 0, when the descriptor walk tried no numbered input report.
constexpr uint8_t kReportZeroRate = 0x7F;

// GET_PROTOCOL, judged against the protocol expected: a failed read or
// another protocol gives `result` its code.
void ProtocolReads(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface, uint8_t expected,
                   RETURN_CODE& result) {
  uint8_t protocol = 0;
  const RETURN_CODE rc = checkkit::RequireBytes(hid.getProtocol(interface, protocol), 1);
  // Returns before the comparison because protocol may still hold its initial 0, which equals
  // kBootProtocol and would let a failed read pass as boot.
  if (checkkit::RequestFailed(rc)) {
    result = rc;
    log.AssertUsb2(455);
    return;
  }
  if (protocol != expected) {
    result = kFailed;
    log.AssertUsb2(472);
    return;
  }
  log.Info("GetProtocol request passed\n");
}

// Success leaves result untouched, so a failure recorded by an earlier step survives.
void SetReportProtocol(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface, RETURN_CODE& result) {
  const RETURN_CODE rc = hid.setReportProtocol(interface);
  if (checkkit::RequestFailed(rc)) {
    result = rc;
    log.AssertUsb2(454);
  } else {
    log.Info("SetProtocol(Report) request passed\n");
  }
}

// The report ID a Report ID item gives: its first data byte; an item
// without data bytes gives 0.
uint8_t ReportIdOf(const std::vector<uint8_t>& descriptor, size_t at) {
  // ItemSize counts the prefix byte too, so a size of 1 means there is no data byte to read.
  return ItemSize(descriptor.at(at)) > 1 ? descriptor.at(at + 1) : 0;
}

// The first item at or after `at` whose tag is `tag`; the end when none.
size_t NextItem(const std::vector<uint8_t>& descriptor, size_t at, uint8_t tag) {
  while (at < descriptor.size() && (descriptor.at(at) & kItemTagMask) != tag) at += ItemSize(descriptor.at(at));
  // A truncated last item can carry the position past the end: in a 10-byte descriptor, a 3-byte
  // item at 9 leads to 12, and 10 is returned.
  return std::min(at, descriptor.size());
}

}  // namespace

// Configures the device and runs the procedure on each HID interface it finds. Nothing is
// returned: failures go into status, and a failure in the set-up steps ends the run before any
// interface is tried.
void RunOverHidInterfaces(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index, SetUpForm form,
                          const ConfigurationServices& config,
                          const std::function<RETURN_CODE(const checkkit::DescriptorView& interface)>& procedure) {
  const bool protocolForm = form == SetUpForm::Protocol;
  uint8_t value = 0;
  // SET_CONFIGURATION takes the configuration's value, which need not equal its index, so it is
  // looked up first.
  if (checkkit::RequestFailed(config.configurationValue(index, value))) {
    log.Error(protocolForm ? "Could not get configuration value for configuration index %x\n"
                           : "Could not get configuration value for configuration index 0x%X\n",
              index);
    log.AssertUsb2(0);
    status.Fail();
    return;
  }
  if (checkkit::RequestFailed(config.setConfiguration(value))) {
    log.Error(protocolForm ? "SetConfiguration with configuration value : %x failed\n"
                           : "SetConfiguration with configuration value : 0x%X failed\n",
              value);
    log.AssertUsb2(6);
    status.Fail();
    return;
  }
  std::vector<uint8_t> set;
  if (checkkit::RequestFailed(config.readSet(index, false, set))) {
    log.AssertUsb2(4);
    status.Fail();
    return;
  }
  bool anyHid = false;
  for (const checkkit::DescriptorView& d : SetDescriptors(set)) {
    if (d.Type() != kInterfaceType || d.U8(5) != kHidInterfaceClass) continue;
    anyHid = true;
    // Only alternate setting 0 is run, so an interface with settings 0 and 1 is tested once. A
    // failure is recorded and the loop goes on to the next interface.
    if (d.U8(3) == 0) status.FailIf(checkkit::RequestFailed(procedure(d)));
  }
  // Finding no HID interface is only logged; status is left as it was.
  if (!anyHid) log.Info("Current Configuration (index=%u) does not support HID.", index);
}

RETURN_CODE ProtocolTestOfInterface(checkkit::CheckLog& log, const HidServices& hid,
                                    const checkkit::DescriptorView& interface) {
  const uint8_t number = interface.U8(2);
  log.Info("Starting GET/SET protocol tests for interface : %x\n", number);
  // The protocol requests are required of boot interfaces only; others return 0, which counts as
  // passed.
  if (interface.U8(6) == kBootSubClass) return RunProtocolSequence(log, hid, number);
  log.Info("GET/SET protocol request is optional. Skipping tests\n");
  return 0;
}

// Sets report, boot and report protocol again, reading back after each. A failed step does not
// stop the sequence, and result keeps the code of the last failure.
RETURN_CODE RunProtocolSequence(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface) {
  RETURN_CODE result = 0;
  SetReportProtocol(log, hid, interface, result);
  ProtocolReads(log, hid, interface, kReportProtocol, result);
  if (const RETURN_CODE rc = hid.setBootProtocol(interface); checkkit::RequestFailed(rc)) {
    result = rc;
    log.AssertUsb2(456);
  } else {
    log.Info("SetProtocol(Boot) request passed\n");
  }
  ProtocolReads(log, hid, interface, kBootProtocol, result);
  // Besides testing the way back from boot, this leaves the interface in report protocol when the
  // request succeeds.
  SetReportProtocol(log, hid, interface, result);
  ProtocolReads(log, hid, interface, kReportProtocol, result);
  return result;
}

// A stall of either request is only a warning, since the device may not support it. Other
// failures, or a different rate read back, give kFailed.
RETURN_CODE CheckSetGetIdle(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface, uint8_t reportId,
                            uint8_t rate) {
  RETURN_CODE result = 0;
  const RETURN_CODE set = hid.setIdle(interface, rate, reportId);
  const bool setTaken = !checkkit::RequestFailed(set);
  if (set == checkkit::kStallError) {
    log.Warning("Device does not support SetIdle command\n");
  } else if (!setTaken) {
    log.Error("SetIdle command failed\n");
    log.AssertUsb2(458);
    result = kFailed;
  }
  uint8_t duration = 0;
  const RETURN_CODE get = checkkit::RequireBytes(hid.getIdle(interface, reportId, duration), 1);
  if (get == checkkit::kStallError) {
    log.Warning("Device does not support GetIdle command\n");
    // Returns result rather than 0, so that a SET_IDLE failure is still reported when GET_IDLE
    // stalls.
    return result;
  }
  if (checkkit::RequestFailed(get)) {
    log.Error("GetIdle command failed\n");
    log.AssertUsb2(459);
    return kFailed;
  }
  // After a failed SET_IDLE the rate read back is not compared.
  if (setTaken && duration != rate) {
    log.AssertUsb2(475);
    return kFailed;
  }
  return result;
}

// Picks the report IDs to try from the report descriptor, falling back to report ID 0 when no
// Input item follows a Report ID item.
RETURN_CODE RunIdleTestsForInterface(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface) {
  std::vector<uint8_t> descriptor;
  uint32_t items = 0;
  if (checkkit::RequestFailed(ReadReportDescriptor(log, hid, interface, descriptor, items, {}))) return kFailed;
  uint32_t inputs = 0;
  uint32_t reportIds = 0;
  CountInputAndReportIdItems(log, descriptor, inputs, reportIds);
  RETURN_CODE result = 0;
  bool reportZero = true;
  if (reportIds == 0) {
    log.Info("No report IDs found in report descriptor for Interface : 0x%X\n", interface);
  } else if (inputs == 0) {
    log.Info("No input report IDs found in report descriptor for interface : 0x%X\n", interface);
  } else {
    // Each Input item after a Report ID item is tried with the last report
    // ID before it.
    size_t at = NextItem(descriptor, 0, kReportIdItem);
    while (at < descriptor.size()) {
      uint8_t reportId = ReportIdOf(descriptor, at);
      at += ItemSize(descriptor[at]);
      // A further Report ID item before the Input item replaces the earlier one: with ID 2, ID 3,
      // Input, only 3 is tried.
      while (at < descriptor.size() && (descriptor[at] & kItemTagMask) != kInputItem) {
        if ((descriptor[at] & kItemTagMask) == kReportIdItem) reportId = ReportIdOf(descriptor, at);
        at += ItemSize(descriptor[at]);
      }
      if (at >= descriptor.size()) break;
      // Set only here, so a descriptor whose Input items all precede its first Report ID still
      // gets the report ID 0 test.
      reportZero = false;
      for (const uint8_t rate : kIdleRates) {
        log.Info("GET/SETIdle test for report ID 0x%X. Setting idle rate to : 0x%X\n", reportId, rate);
        const RETURN_CODE rc = CheckSetGetIdle(log, hid, interface, reportId, rate);
        // The remaining rates and reports still run after a failure; the last failing code is
        // returned.
        if (checkkit::RequestFailed(rc)) result = rc;
      }
      // Skips to the next Report ID item, so further Input items under the same ID are not tried
      // again: ID 1, Input, Input gives one round of the three rates.
      at = NextItem(descriptor, at + ItemSize(descriptor[at]), kReportIdItem);
    }
  }
  if (reportZero) {
    log.Info("GET/SETIdle test for report ID 0. Setting Idle rate to : 0x%X\n", kReportZeroRate);
    const RETURN_CODE rc = CheckSetGetIdle(log, hid, interface, 0, kReportZeroRate);
    if (checkkit::RequestFailed(rc)) result = rc;
  }
  return result;
}

}  // namespace hid
