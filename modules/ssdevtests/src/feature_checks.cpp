// TD 9.19, TD 9.20, TD 9.22, TD 9.26 and TD 9.27: what the tests judge,
// written over the services their exports hand in.
#include "ssdevtests/feature_checks.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <corekit/exceptions.h>

#include "ssdevtests/frame.h"

namespace ssdev {
namespace {

// These values are cast to tagKX_DEVICE_STATE by the initializeState service, so they have to keep
// matching that enumeration.
constexpr uint8_t kStateDefault = 0;
constexpr uint8_t kStateAddressed = 1;
constexpr uint8_t kStateConfigured = 2;
constexpr uint32_t kMicrosecondsPerMicroframe = 125;
constexpr TEST_STATUS kTestFailed = 0x80000001u;

// ---- the feature tables, as the tests look them up ----

uint8_t MaskOf(uint8_t selector) {
  // An unknown selector throws here instead of returning a mask of 0. With a mask of 0 the test
  // (bytes[0] & mask) == mask would hold for any answer and report every bit as set. The 9.22
  // export catches the exception and logs it.
  const std::optional<uint8_t> mask = FeatureStatusMask(selector);
  if (!mask) throw std::out_of_range("FeatureStatusMask: no feature selector " + std::to_string(selector));
  return *mask;
}

// Throws like MaskOf, because the result goes straight into %s formats, where a null pointer must
// not arrive.
const char* NameOf(uint8_t selector) {
  const char* name = FeatureSelectorName(selector);
  if (name == nullptr) throw std::out_of_range("FeatureSelectorName: no feature selector " + std::to_string(selector));
  return name;
}

// The index of a selector in the per-selector tag rows.
std::optional<size_t> TagColumn(uint8_t selector) {
  // The numbers are positions in each FeatureTags row, so a row's entries have to stand in the
  // order U1, U2, LTM, LDM. A selector outside the four yields no column, which
  // LogFeatureAssertion turns into an abort line instead of indexing past the row.
  switch (selector) {
    case kFeatureU1Enable: return 0;
    case kFeatureU2Enable: return 1;
    case kFeatureLtmEnable: return 2;
    case kFeatureLdmEnable: return 3;
    default: return std::nullopt;
  }
}

// The name the "did not succeed" line gives a selector.
const char* SetClearFailureName(uint8_t selector) {
  // The default branch serves LDM_ENABLE. That holds because PlannedSelectors supplies no
  // selectors beyond these four; a fifth one added there would be logged under the LDM name.
  switch (selector) {
    case kFeatureU1Enable: return "U1_ENABLE";
    case kFeatureU2Enable: return "U2_ENABLE";
    case kFeatureLtmEnable: return "TS_LTM_ENABLE";
    default: return "TS_LDM_ENABLE";
  }
}

// LDM_ENABLE is the one selector here whose expected default is set; U1, U2 and LTM start out
// clear. The checks below therefore use this result both to choose the request and as the expected
// value of the bit.
bool IsLdm(uint8_t selector) { return selector == kFeatureLdmEnable; }

// LDM checks count as failures only on a host that supports LDM.
bool StrictFor(const FeatureTestServices& services, uint8_t selector) {
  // For U1, U2 and LTM this is true whatever the host is. For LDM it follows hostSupportsLdm, so
  // on a host without LDM a wrong bit is logged as a warning.
  return !IsLdm(selector) || services.hostSupportsLdm;
}

// An unset refresh is allowed and does nothing. The other services are called without such a test,
// so whoever fills FeatureTestServices must set them.
void Refresh(const FeatureTestServices& services) {
  if (services.refresh) services.refresh();
}

// The two requests of the set/clear check: away from the default, then back.
RETURN_CODE MoveAwayFromDefault(const FeatureTestServices& services, uint8_t selector) {
  // LDM_ENABLE defaults to set, so leaving the default means clearing it; for the other selectors
  // it means setting the bit. MoveBackToDefault is the exact mirror, and the two have to change
  // together.
  return IsLdm(selector) ? services.clearFeature(selector) : services.setFeature(selector);
}
RETURN_CODE MoveBackToDefault(const FeatureTestServices& services, uint8_t selector) {
  return IsLdm(selector) ? services.setFeature(selector) : services.clearFeature(selector);
}

// A status answer must be exactly the length asked for, and a plain success.
bool ExactLength(RETURN_CODE result, uint16_t length) {
  // The low 24 bits carry the byte count and the top byte must be zero. For a length of 2,
  // 0x00000002 passes, 0x00000001 fails as a short answer, and 0x01000002 fails although its count
  // is right, because its top byte is not zero.
  const auto word = static_cast<uint32_t>(result);
  return (word & 0xFF000000u) == 0 && (word & 0x00FFFFFFu) == length;
}

// The PTM status read of the after-reset check of LDM_ENABLE: every bit must
// be clear once LDM_ENABLE has been cleared.
void CheckPtmStatusCleared(CheckLog& log, const FeatureTestServices& services) {
  // Zeroed first, so that bytes a failed or short read leaves untouched count as clear and do not
  // raise tag 121 on top of the read's own tags.
  uint8_t bytes[4] = {};
  // True asks for the PTM status, which is 4 bytes long where the standard status has 2. Nothing
  // is returned to the caller: problems are logged and the reset check carries on.
  const RETURN_CODE read = services.getStatus(true, bytes, 4);
  if (RequestFailed(read)) {
    log.AbortLine("CheckFeatureStatus: GET_STATUS failed.");
    log.AssertUsb3(79);
    log.AssertUsb3(116);
  } else if (!ExactLength(read, 4)) {
    log.AbortLine("CheckFeatureStatus: GET_STATUS returned %d bytes (expected %d)", static_cast<int32_t>(read), 4);
    log.AssertUsb3(116);
  }
  // Puts the bytes together with the lowest first, so 01 00 00 00 gives 1. The last byte is
  // widened to unsigned before the shift, because a value of 0x80 or more shifted by 24 would not
  // fit a signed int. A wrong length does not stop this look at the bytes.
  const uint32_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  if (value != 0) log.AssertUsb3(121);
}

}  // namespace

// ---------------------------------------------------------------- TD 9.19

uint32_t ElapsedMicroframes(uint32_t start, uint32_t end) {
  constexpr uint32_t kWrapAddend = 0x3FFF;
  return end >= start ? end - start : end - start + kWrapAddend;
}

// Runs one control transfer as three separate steps, numbered 0 for setup, 1 for data and 2 for
// status, and they must run in that order. start and end are shared by the steps and passed for
// the runner to fill, so each elapsed time has to be worked out before the next step is run.
RETURN_CODE TimeControlTransferStages(CheckLog& log, const StageRunner& runStage) {
  // A local copy, since the runner is given a pointer it could write through and the packet
  // constant must stay as it is.
  std::array<uint8_t, 8> setup = kTimedSetupPacket;
  uint32_t start = 0;
  uint32_t end = 0;
  const RETURN_CODE setupResult = runStage(setup.data(), static_cast<uint32_t>(setup.size()), 0, start, end);
  if (setupResult < 0) return setupResult;
  uint32_t elapsed = ElapsedMicroframes(start, end);
  // Logs the time in microframes and then in microseconds: 8 microframes are printed as "8 1000
  // us".
  log.Info("Control Setup Stage Complete %u %u us\n", elapsed, elapsed * kMicrosecondsPerMicroframe);

  std::array<uint8_t, 18> descriptor{};
  runStage(descriptor.data(), static_cast<uint32_t>(descriptor.size()), 1, start, end);
  elapsed = ElapsedMicroframes(start, end);
  log.Info("Control Data Stage Complete %u %u us\n", elapsed, elapsed * kMicrosecondsPerMicroframe);

  // The status stage moves no data, hence the null buffer and the length of 0. Its result is also
  // the result of the whole function when all goes well.
  const RETURN_CODE statusResult = runStage(nullptr, 0, 2, start, end);
  if (statusResult < 0) return statusResult;
  elapsed = ElapsedMicroframes(start, end);
  log.Info("Control Status Stage Complete %u %u us\n", elapsed, elapsed * kMicrosecondsPerMicroframe);
  return statusResult;
}

// ---------------------------------------------------------------- TD 9.20

bool IsDeviceNotification(const NotificationWords& record) {
  // The low four bits of the packet word hold the notification type and are compared only when
  // kind is 0; a record of another kind is rejected whatever its packet word holds.
  constexpr uint32_t kDevNotification = 6;
  return record.kind == 0 && (record.packetWord & 0x0F) == kDevNotification;
}

bool IsLatencyToleranceMessage(const NotificationWords& record) {
  // The next four bits tell the notifications apart. A packet word ending in 0x26 matches, with 6
  // in the low digit and 2 in the high one; one ending in 0x16 is a device notification too, but
  // not a latency tolerance message.
  return IsDeviceNotification(record) && (record.packetWord & 0xF0) == 0x20;
}

// Returns 0 when the bit is as expected and otherwise one of two codes, for an unreadable status
// and for a wrong bit. Callers test for a result below zero, so both codes have to stay negative.
RETURN_CODE CheckLTMStatus(CheckLog& log, const DeviceStatusRead& read, bool expectedSet) {
  uint8_t status[2] = {};
  if (read(status) < 0) {
    log.AbortLine("CheckLTMStatus: GET_STATUS failed.");
    log.AssertUsb3(79);
    return kCheckNotRead;
  }
  constexpr uint8_t kLtmEnable = 0x10;
  // LTM_Enable is bit 4 of the first status byte. A first byte of 0x13 gives 0x10 after masking
  // and counts as set; 0x03 gives 0 and counts as clear.
  const bool set = (status[0] & kLtmEnable) != 0;
  if (set == expectedSet) {
    log.Info("  CheckLTMStatus:  LTM_Enable is%s set (as expected)", expectedSet ? "" : " NOT");
    return 0;
  }
  // The NOT sits on the opposite branch from the line above: if the bit was expected to be set and
  // the check failed, it was found clear.
  log.Line(TEST_STATUS_FAIL, "CheckLTMStatus:  LTM_Enable is%s set (unexpected result)", expectedSet ? " NOT" : "");
  return kCheckNotAsExpected;
}

// Expects a request to be posted already, since it waits before it posts. Returns true on the
// first latency tolerance message and false once the prompt has ended.
bool WaitForLtm(CheckLog& log, const LtmNotificationServices& wait) {
  constexpr uint32_t kPassMs = 500;
  for (;;) {
    // The event is looked at before the prompt, so a message that is already there still counts
    // when the operator has pressed the button in the meantime.
    if (const std::optional<NotificationWords> record = wait.arrived(kPassMs)) {
      log.Info("Got notification from host controller.");
      if (IsLatencyToleranceMessage(*record)) {
        log.Info("Received Latency Tolerance Message.");
        return true;
      }
      // The reset has to come before the new post; the other way round it could wipe out the
      // signal of the request just posted.
      if (record->kind != 0) wait.resetEvent();
      // A posted request delivers one record, so after an unrelated notification another has to be
      // posted, or the remaining wait could not see anything.
      wait.post();
    }
    if (wait.promptEnded()) return false;
    if (wait.refresh) wait.refresh();
  }
}

// Here true is the bad outcome: a latency tolerance message came although LTM has been disabled.
// ReportLtmAfterDisable turns it into the failure line.
bool LtmAfterDisable(CheckLog& log, const LtmNotificationServices& wait) {
  constexpr uint32_t kPassMs = 100;
  // Only a prompt already timed out looks at nothing; after a press the
  // event is still looked at once.
  if (wait.promptTimedOut()) return false;
  for (;;) {
    if (const std::optional<NotificationWords> record = wait.arrived(kPassMs)) {
      log.Info("Got notification from host controller\n");
      if (record->kind == 0) {
        log.Info("Got DEV_NOTIFICATION\n");
        if (IsLatencyToleranceMessage(*record)) {
          log.Error("Received Latency Tolerance Message.");
          return true;
        }
      }
      wait.post();
    }
    if (wait.refresh) wait.refresh();
    // The button is tested before the pause, so a press ends the wait at once, while a time-out is
    // tested after the pause, which may have used up the remaining time.
    if (wait.promptAnswered()) return false;
    wait.pause(kPassMs);
    if (wait.promptTimedOut()) return false;
  }
}

void ReportLtmAfterDisable(CheckLog& log, bool received) {
  if (received) {
    log.Line(TEST_STATUS_FAIL, "Received LTM Notification (not expected).");
  } else {
    log.Info("Did not receive LTM Notification (as expected).");
  }
}

// ---------------------------------------------------------------- TD 9.22

RETURN_CODE LogFeatureAssertion(CheckLog& log, uint8_t selector, const FeatureTags& tags, bool strict) {
  // Chooses the tag for this selector from a row that belongs to one particular failure. The
  // severity is a warning only for LDM with strict false; U1, U2 and LTM fail whatever strict
  // says.
  const std::optional<size_t> column = TagColumn(selector);
  if (!column) {
    log.AbortLine("Unknown Feature Selector: %u.", selector);
    return kCheckNotAsExpected;
  }
  log.AssertUsb3(IsLdm(selector) && !strict ? TEST_STATUS_WARNING : TEST_STATUS_FAIL, tags[*column]);
  return 0;
}

RETURN_CODE CheckFeatureStatus(CheckLog& log, const FeatureTestServices& services, uint8_t selector, bool expectedSet,
                               bool strict) {
  // Both lookups come before the request, so an unknown selector throws without anything being
  // sent to the device.
  const uint8_t mask = MaskOf(selector);
  const char* name = NameOf(selector);
  const bool ldm = IsLdm(selector);
  // LDM_ENABLE is read from the 4-byte PTM status, the other bits from the 2-byte standard status.
  // Buffer, requested length and length tag all follow from this choice.
  const uint16_t length = ldm ? 4 : 2;
  const uint32_t lengthTag = ldm ? 116 : 115;
  uint8_t bytes[4] = {};
  const RETURN_CODE read = services.getStatus(ldm, bytes, length);
  if (RequestFailed(read)) {
    log.AbortLine("CheckFeatureStatus: GET_STATUS failed.");
    log.AssertUsb3(79);
    log.AssertUsb3(lengthTag);
    return kCheckNotRead;
  }
  if (!ExactLength(read, length)) {
    log.AbortLine("CheckFeatureStatus: GET_STATUS returned %d bytes (expected %d)", static_cast<int32_t>(read),
                  static_cast<int32_t>(length));
    log.AssertUsb3(lengthTag);
    // A wrong length ends the check before any bit is judged, because a short answer may not
    // contain the byte that holds the bit.
    return kCheckNotRead;
  }
  // Compares with the whole mask, so a mask of several bits would count as set only with all of
  // them present.
  const bool set = (bytes[0] & mask) == mask;
  if (set == expectedSet) {
    log.Info("  CheckFeatureStatus:  %s is%s set (as expected)", name, expectedSet ? "" : " NOT");
    return 0;
  }
  // A lenient LDM check softens just the log line. The return value is still negative, and the
  // caller decides whether to go on.
  const TEST_STATUS severity = ldm && !strict ? TEST_STATUS_WARNING : TEST_STATUS_FAIL;
  log.Line(severity, "CheckFeatureStatus:  %s is%s set (unexpected result)", name, expectedSet ? " NOT" : "");
  return kCheckNotAsExpected;
}

// Walks the bit through default, opposite and default again, reading the status at each stop.
// Passing ldm as the expected value covers both cases: LDM goes set, clear, set and the others go
// clear, set, clear.
RETURN_CODE TestFeatureSetClear(CheckLog& log, const FeatureTestServices& services, uint8_t selector) {
  const bool ldm = IsLdm(selector);
  const bool strict = StrictFor(services, selector);
  const char* name = NameOf(selector);
  if (ldm) log.Info("Host port %s support LDM\n", services.hostSupportsLdm ? "does" : "does not");
  log.Info("\nChecking %s feature bit.", name);

  if (CheckFeatureStatus(log, services, selector, ldm, strict) < 0) {
    // On a host without LDM a wrong or unreadable starting value is a warning and the requests are
    // still tried. In all other cases the check ends here.
    if (ldm && !services.hostSupportsLdm) {
      log.AssertUsb3(TEST_STATUS_WARNING, 24);
    } else {
      log.AssertUsb3(24);
      return kCheckNotAsExpected;
    }
  }
  log.Info(" %s bit is %s.", name, ldm ? "SET" : "CLEAR");

  const char* away = ldm ? "CLEAR" : "SET";
  const char* back = ldm ? "SET" : "CLEAR";
  log.Info("%s_FEATURE %s.", away, name);
  if (MoveAwayFromDefault(services, selector) < 0) {
    log.Error("Unable to %s_FEATURE %s.", away, name);
    LogFeatureAssertion(log, selector, kFirstRequestFailedTags, true);
    return kCheckNotAsExpected;
  }
  // The expected value is now the inverse of the default. A mismatch ends the check on every host,
  // as the lenient treatment covers the first read alone.
  if (CheckFeatureStatus(log, services, selector, !ldm, strict) < 0) {
    LogFeatureAssertion(log, selector, kWrongAfterFirstRequestTags, true);
    return kCheckNotAsExpected;
  }

  log.Info("%s_FEATURE %s.", back, name);
  if (MoveBackToDefault(services, selector) < 0) {
    log.AbortLine("Unable to %s_FEATURE %s.", back, name);
    LogFeatureAssertion(log, selector, kSecondRequestFailedTags, true);
    return kCheckNotRead;
  }
  const RETURN_CODE last = CheckFeatureStatus(log, services, selector, ldm, strict);
  if (last >= 0) return last;
  LogFeatureAssertion(log, selector, kWrongAfterSecondRequestTags, true);
  return kCheckNotAsExpected;
}

// A rejected SET_FEATURE is the pass for U1, U2 and LTM, and an accepted one is the pass for LDM.
RETURN_CODE TestFeatureInAddressedState(CheckLog& log, const FeatureTestServices& services, uint8_t selector) {
  const char* name = NameOf(selector);
  log.Info("\nTesting %s functionality in Addressed state", name);
  const RETURN_CODE addressed = services.initializeState(kStateAddressed);
  if (addressed < 0) {
    log.AbortLine("Failed Initializing the device to the %s state\n", "Addressed");
    log.AssertUsb3(15);
    return addressed;
  }
  log.Info("  Device Under Test is in Addressed state.");
  // Reduces the answer to accepted or not, so any error code counts as a rejection, not just a
  // stall.
  const bool accepted = services.setFeature(selector) >= 0;
  if (IsLdm(selector)) {
    if (!accepted) {
      log.Error("SET_FEATURE(%s) failed (should have succeeded).", name);
      log.AssertUsb3(146);
      return kCheckNotAsExpected;
    }
    log.Info("  SET_FEATURE(%s) succeeded (as expected).", name);
  } else if (accepted) {
    log.Error("SET_FEATURE(%s) succeeded (should have failed).", name);
    log.AssertUsb3(136);
    return kCheckNotAsExpected;
  } else {
    log.Info("  SET_FEATURE(%s) failed (as expected).", name);
  }
  // Brings the device back to Configured so that the next selector starts from the same state. If
  // that fails, the negative result makes the caller stop.
  const RETURN_CODE configured = services.initializeState(kStateConfigured);
  if (configured < 0) {
    log.AbortLine("Failed Initializing the device to the %s state\n", "Configured");
    log.AssertUsb3(15);
  } else {
    log.Info("  Device Under Test returned to Configured state.");
  }
  return configured;
}

void TestFeatureAfterReset(CheckLog& log, const FeatureTestServices& services, uint8_t selector) {
  const bool ldm = IsLdm(selector);
  const char* name = NameOf(selector);
  log.Info("\nChecking %s bit after device reset.", name);
  // The bit must first be moved off its default. Otherwise it would already hold the value
  // expected after the reset, and the check would pass without showing that the reset restored
  // anything.
  if (MoveAwayFromDefault(services, selector) < 0) {
    log.AssertUsb3(ldm ? 61 : 133);
    LogFeatureAssertion(log, selector, kRequestBeforeResetFailedTags, true);
    return;
  }
  log.Info(ldm ? "  CLEAR_FEATURE:  %s succeeded." : "  SET_FEATURE:  %s succeeded.", name);
  if (ldm) CheckPtmStatusCleared(log, services);

  services.initializeState(kStateDefault);  // the reset below brings the device back whatever this did
  log.Info("    Device Under Test in Default State.");
  Refresh(services);
  // Without a device nothing more can be tested, so this throws past the remaining selectors up to
  // the 9.22 export, which prints the message as an abort.
  if (!services.resetAndReEnumerate()) throw KXRunTimeException("Unable to re-enumerate device after reset\n");
  log.Info("  Reset port of Device Under Test completed");
  log.Info("    Device Under Test in Configured State.");
  Refresh(services);

  const bool strict = StrictFor(services, selector);
  if (CheckFeatureStatus(log, services, selector, ldm, strict) >= 0) {
    Refresh(services);
    return;
  }
  log.Error("%s should not be %s after device reset.", name, ldm ? "cleared" : "set");
  // Uses the same strictness as the status check, so on a host without LDM the tag is a warning
  // like the line before it.
  LogFeatureAssertion(log, selector, kNotDefaultAfterResetTags, strict);
  Refresh(services);
}

namespace {

// The selectors the plan tests, in the order the test takes them.
std::vector<uint8_t> PlannedSelectors(const FeaturePlan& plan, bool withLdm) {
  // U1 and U2 are tested for every device; LTM and LDM join only when the plan names them.
  std::vector<uint8_t> selectors{kFeatureU1Enable, kFeatureU2Enable};
  if (plan.ltm) selectors.push_back(kFeatureLtmEnable);
  if (withLdm && plan.ldm) selectors.push_back(kFeatureLdmEnable);
  return selectors;
}

}  // namespace

// Runs set/clear for all planned selectors before any Addressed state check. The first failing
// selector ends the run, and the false result makes the caller skip the reset checks too.
bool RunFeatureSetClearAndAddressedChecks(CheckLog& log, const FeatureTestServices& services, const FeaturePlan& plan) {
  log.Info("\nTESTING FEATURE SET/CLEAR.\n  (Feature bit should be set after SET_FEATURE and cleared after "
           "CLEAR_FEATURE.)");
  Refresh(services);
  for (uint8_t selector : PlannedSelectors(plan, true)) {
    const RETURN_CODE result = TestFeatureSetClear(log, services, selector);
    Refresh(services);
    if (result < 0) {
      log.AbortLine("Check Feature Status Bit check for %s did not succeed.", SetClearFailureName(selector));
      return false;
    }
  }

  log.Info("\n\nTESTING FEATURE IN ADDRESSED STATE.\n  (%s)",
           plan.ldm ? "LDM_ENABLE should succeed.  All other Features should fail." : "Features should fail.");
  Refresh(services);
  for (uint8_t selector : PlannedSelectors(plan, true)) {
    const RETURN_CODE result = TestFeatureInAddressedState(log, services, selector);
    Refresh(services);
    if (result < 0) return false;
  }
  return true;
}

void RunFeatureAfterResetChecks(CheckLog& log, const FeatureTestServices& services, const FeaturePlan& plan) {
  log.Info("\n\nTESTING FEATURE BEHAVIOR AFTER RESET.\n  (U1/U2_ENABLE%s should be cleared)",
           plan.ltm ? " and LTM_ENABLE" : "");
  Refresh(services);
  // LDM is left out of this list because it expects the opposite outcome and gets its own heading
  // below. The check returns nothing, so a failure on U1 does not keep U2 from being tested.
  for (uint8_t selector : PlannedSelectors(plan, false)) TestFeatureAfterReset(log, services, selector);
  if (plan.ldm) {
    log.Info("\n\nTESTING FEATURE BEHAVIOR AFTER RESET.\n  (LDM_ENABLE should be set)");
    TestFeatureAfterReset(log, services, kFeatureLdmEnable);
  }
}

// ---------------------------------------------------------------- TD 9.26 and TD 9.27

TEST_STATUS JudgeIsochDelayResult(CheckLog& log, RETURN_CODE result) {
  if (result < 0) {
    // A stall gets an extra line to tell it from other errors, but both end with the same tag and
    // the same failed status.
    if (result == kStallError) log.Error("Device responded with a STALL");
    log.AssertUsb3(149);
    return kTestFailed;
  }
  log.Info("Set isochronous delay with value %dns succeeded\n", static_cast<int32_t>(kIsochDelayNs));
  return TEST_STATUS_SUCCESS;
}

void LogSetSelRequest(CheckLog& log, const SelValues& values) {
  log.Info("Sending Set SEL Request:\n    U1SEL=0x%02x, U1PEL=0x%02x\n    U2SEL=0x%04x, U2PEL=0x%04x.", values.u1Sel,
           values.u1Pel, values.u2Sel, values.u2Pel);
}

TEST_STATUS JudgeSetSelResult(CheckLog& log, RETURN_CODE result) {
  if (result < 0) {
    log.Error("Set SEL request failed.");
    log.AssertUsb3(150);
    return kTestFailed;
  }
  log.Info("Set SEL request succeeded.");
  return TEST_STATUS_SUCCESS;
}

}  // namespace ssdev
