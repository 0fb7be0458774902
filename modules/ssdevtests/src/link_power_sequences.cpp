// U1/U2 entry and exit (TD 9.24), deferred packets (TD 9.25) and the link
// steps of the current measurement, over the rig of the device and its port.
#include "ssdevtests/link_power.h"

#include <initializer_list>

namespace ssdev {

namespace {

// Results are gathered by OR-ing these bits in, so a later step adds to earlier findings and does
// not replace them.
constexpr TEST_STATUS kFailBit = TEST_STATUS_FAIL;
constexpr TEST_STATUS kAbortBit = TEST_STATUS_ABORT;
constexpr const char* kBadStatusAnswer = "The device responded incorrectly to the valid Get_Status request\n";
constexpr uint32_t kLinkWaitMs = 520;

bool ByFeature(EntryMethod method) { return method == EntryMethod::SetFeature; }
// The answer is also passed as the last argument of setPortFeature, where true asks for the
// time-out together with the force-accept bit.
bool Forced(EntryMethod method) { return method == EntryMethod::ForceLinkPmAccept; }

void LogU1U2EntryMethod(CheckLog& log, EntryMethod method) {
  switch (method) {
    case EntryMethod::SetFeature: log.Info("Device will be enabled for U1/U2 entry by SetFeature()\n"); break;
    case EntryMethod::ForceLinkPmAccept: log.Info("Device will be enabled for U1/U2 entry by Force Link PM Accept\n"); break;
    // Any other method neither enables the state on the device nor forces acceptance, because both
    // predicates above are false for it.
    default: log.Info("Device U1/U2 entry disabled\n"); break;
  }
}

// A low-power link state as the requests and the catalogue name it.
struct LowPowerState {
  const char* name;  // "U1", "U2"
  uint16_t feature;
  uint16_t statusBit;
  uint16_t timeout;
  uint16_t query;
  int timeoutUs;  // as the log shows the shortest time-out
  // Assertion numbers for three different faults: the enable request failed, the bit is still
  // clear after enabling, and the bit is still set after the clean-up. For U1 these are 137, 86
  // and 85.
  uint32_t setFeatureTag, stillDisabledTag, leftEnabledTag;
};

// The sequences program the time-out value 1 for both states. One step is 1 us for U1 but 256 us
// for U2, hence the two logged figures.
constexpr LowPowerState kU1State{"U1", kU1Enable, kStatusU1Enabled, kPortU1Timeout, kQueryLinkInU1, 1, 137, 86, 85};
constexpr LowPowerState kU2State{"U2", kU2Enable, kStatusU2Enabled, kPortU2Timeout, kQueryLinkInU2, 256, 138, 88, 87};

// SET_FEATURE of the state's enable, read back with GET_STATUS. A status
// read that fails and a bit still clear are judged at `level`; false ends
// the caller's sequence with the bit added to `result`.
bool EnableStateOnDevice(CheckLog& log, const LinkPowerServices& rig, const LowPowerState& s, TEST_STATUS level,
                         TEST_STATUS& result) {
  log.Info("Sending a Set_Feature(%s_ENABLE)\n", s.name);
  // A refused SET_FEATURE aborts whatever `level` says; the caller's level applies only to the
  // read-back.
  if (rig.setDeviceFeature(s.feature) < 0) {
    result |= kAbortBit;
    log.AbortLine("Set_Feature(%s_ENABLE) failed\n", s.name);
    log.AssertUsb3(s.setFeatureTag);
    return false;
  }
  log.Info("Sending a Get_Status to the device\n");
  uint16_t status = 0;
  if (rig.readDeviceStatus(status) < 0) {
    result |= level;
    log.Line(level, "%s", kBadStatusAnswer);
    return false;
  }
  // Accepting the request is not enough: the device must also show the enable in its status word
  // before the caller goes on to the port.
  if ((status & s.statusBit) == 0) {
    result |= level;
    log.Line(level, "The device reported that %s is disabled\n", s.name);
    log.AssertUsb3(s.stillDisabledTag);
    return false;
  }
  log.Info("The device reported that %s is enabled\n", s.name);
  log.Info("SetFeature(%s_ENABLE) succeeded\n", s.name);
  return true;
}

// One U1 or U2 sub-test of TD 9.24. Each step is a named check: false ends
// the sub-test, with its bit already added to `result`.
class LowPowerStateSubTest {
 public:
  // Takes the result of the sub-tests before it and adds to it, so the value handed back is
  // cumulative. The log, rig and state are held by reference and must outlive the object.
  LowPowerStateSubTest(CheckLog& log, const LinkPowerServices& rig, const LowPowerState& state, EntryMethod method,
                     TEST_STATUS result)
      : result(result), log_(log), rig_(rig), s_(state), method_(method) {}

  // Refreshes the rig before the first step, so call it ahead of every other method.
  void Begin(const char* heading) {
    log_.Info("%s", heading);
    LogU1U2EntryMethod(log_, method_);
    rig_.refresh();
  }

  // Serves both ends of the sub-test: 1 arms the timers of the downstream ports and 0 clears them.
  // The value also picks the failure text.
  bool DownstreamTimers(uint8_t value) {
    if (rig_.setDownstreamTimers(s_.timeout, value) >= 0) return true;
    log_.Line(kFailBit, value != 0 ? "Failure setting U timers for downstream ports\n"
                                   : "Failure clearing U timers for downstream ports\n");
    return End(kFailBit);
  }

  // Step 3 (SET_FEATURE only): the device's enable, read back.
  bool EnableOnDevice(TEST_STATUS level) {
    // A step that does not apply to the method counts as passed, so the callers can chain all
    // steps with || whatever the method is.
    return !ByFeature(method_) || EnableStateOnDevice(log_, rig_, s_, level, result);
  }

  // Steps 4 and 5: the port initiates the state (and forces acceptance in method 2).
  bool InitiateAtPort() {
    log_.Info("Setting the parent port of the device to initiate the Link State %s with %dus timeout.\n", s_.name,
              s_.timeoutUs);
    // In method 2 the flag sends force-accept along with the time-out, and the separate request
    // that follows sets it again by its own feature.
    if (rig_.setPortFeature(s_.timeout, 1, Forced(method_)) < 0) {
      log_.AbortLine("Setting the parent port of the device to initiate the Link State %s failed\n", s_.name);
      return End(kAbortBit);
    }
    return ForceAcceptWhenForced();
  }

  bool ForceAcceptWhenForced() {
    if (!Forced(method_)) return true;
    log_.Info("Setting FORCE_LINKPM_ACCEPT.");
    if (rig_.setPortFeature(kForceLinkPmAccept, 0, false) >= 0) return true;
    log_.AbortLine("Failure setting FORCE_LINK_PM_ACCEPT on hub port\n");
    return End(kAbortBit);
  }

  // Step 6: the link entered the state; a link that did not fails the
  // sub-test, which goes on to take the settings back.
  void CheckEntered(const char* reached, const char* notReached) {
    // The wait only gives the link time; whether the state was reached is decided by portHolds
    // below.
    rig_.waitForPort(s_.query, kLinkWaitMs);
    rig_.printLinkState();
    if (rig_.portHolds(s_.query)) {
      log_.Info("%s", reached);
      return;
    }
    log_.Line(kFailBit, "%s", notReached);
    // Adds the bit directly and not through End, because the exit and clean-up steps must still
    // run after a link that stayed out of the state.
    result |= kFailBit;
  }

  // Step 7: the port asks the link for U0; the device completes the exit.
  bool RequestU0() {
    rig_.sleep(200);
    log_.Info("Set Parent Port Link State = U0\n");
    // The value 0 stands for U0 as the target link state.
    if (rig_.setPortFeature(kPortLinkState, 0, false) >= 0) return true;
    log_.AbortLine("SetPortFeature() failed\n");
    return End(kAbortBit);
  }

  // Step 8: the port rejects the state again.
  bool RejectAtPort(const char* failure) {
    // A time-out of 0 makes the port reject the state, and without it the port could send the idle
    // link back there after the exit. Force-accept is left out here in either method.
    if (rig_.setPortFeature(s_.timeout, 0, false) >= 0) return true;
    log_.AbortLine("%s", failure);
    return End(kAbortBit);
  }

  // Step 9: a no-op in method 1, as the line says.
  bool ClearForceAccept() {
    // Sent in both methods, unlike the setting of the feature, so the port leaves the sub-test in
    // the same condition each time.
    log_.Info("Clearing FORCE_LINKPM_ACCEPT%s.", Forced(method_) ? "" : " (should be treated as a no-op)");
    if (rig_.clearPortFeature(kForceLinkPmAccept) >= 0) return true;
    log_.AbortLine("Failure to clear Force Link PM Accept \n");
    return End(kAbortBit);
  }

  // Step 10 (SET_FEATURE only).
  bool DisableOnDevice() {
    if (!ByFeature(method_)) return true;
    log_.Info("Sending a Clear_Feature(%s_ENABLE)\n", s_.name);
    if (rig_.clearDeviceFeature(s_.feature) >= 0) return true;
    log_.AbortLine("Clear_Feature(%s_ENABLE) failed\n", s_.name);
    return End(kAbortBit);
  }

  // Steps 12 and 13: one more U0 request when the link is not there yet, then
  // the device's bit of the state must be clear.
  bool CheckDisabledOnDevice(bool sayDisabled) {
    // The outcome of this extra request is not looked at. The status read below also needs the
    // link, and CheckBackInU0 gives the verdict on U0.
    if (!rig_.portHolds(kQueryLinkInU0)) rig_.setPortFeature(kPortLinkState, 0, false);
    uint16_t status = 0;
    if (rig_.readDeviceStatus(status) < 0) {
      log_.AbortLine("%s", kBadStatusAnswer);
      return End(kAbortBit);
    }
    // Applies to both methods: a device enabled by SET_FEATURE must have taken the clear, and one
    // driven by force-accept was not enabled by this sub-test.
    if ((status & s_.statusBit) != 0) {
      log_.AbortLine("The device reported that %s is enabled\n", s_.name);
      log_.AssertUsb3(s_.leftEnabledTag);
      return End(kAbortBit);
    }
    if (sayDisabled) log_.Info("The device reported that %s is disabled\n", s_.name);
    return true;
  }

  // Step 14: the device brought its link back to U0.
  TEST_STATUS CheckBackInU0() {
    rig_.printLinkState();
    if (rig_.portHolds(kQueryLinkInU0)) {
      log_.Info("Port resumed to U0\n");
      return result;
    }
    log_.Line(kFailBit, "Port did not return to U0.\n");
    return result | kFailBit;
  }

  // Public because a caller whose chain breaks returns it directly.
  TEST_STATUS result;

 private:
  // The constant false lets a step record its bit and break the caller's || chain in one return
  // statement.
  bool End(TEST_STATUS bit) {
    result |= bit;
    return false;
  }

  CheckLog& log_;
  const LinkPowerServices& rig_;
  const LowPowerState& s_;
  EntryMethod method_;
};

// Step 3 of the combined sub-test: its failures are errors without a row.
bool EnableBothOnDevice(CheckLog& log, const LinkPowerServices& rig) {
  for (const LowPowerState* s : {&kU1State, &kU2State}) {
    log.Info("Sending a Set_Feature(%s_ENABLE)\n", s->name);
    if (rig.setDeviceFeature(s->feature) < 0) {
      log.Error("Set_Feature(%s_ENABLE) failed\n", s->name);
      return false;
    }
    log.Info("Sending a Get_Status to the device\n");
    uint16_t status = 0;
    if (rig.readDeviceStatus(status) < 0) {
      log.Error("%s", kBadStatusAnswer);
      return false;
    }
    if ((status & s->statusBit) == 0) {
      log.Error("The device reported that %s is disabled\n", s->name);
      return false;
    }
    log.Info("The device reported that %s is enabled\n", s->name);
    log.Info("SetFeature(%s_ENABLE) succeeded\n", s->name);
  }
  return true;
}

// Steps 10 to 14 of the combined sub-test.
TEST_STATUS LeaveBothStates(CheckLog& log, const LinkPowerServices& rig, TEST_STATUS result, EntryMethod method) {
  if (ByFeature(method)) {
    // Takes the enables back in the reverse of the order in which they were set.
    for (const LowPowerState* s : {&kU2State, &kU1State}) {
      log.Info("Sending a Clear_Feature(%s_ENABLE)\n", s->name);
      if (rig.clearDeviceFeature(s->feature) < 0) {
        log.AbortLine("Clear_Feature(%s_ENABLE) failed\n", s->name);
        return result | kFailBit;
      }
    }
  } else {
    log.Info("Clearing FORCE_LINKPM_ACCEPT.");
    // Sent only when the method did not use SET_FEATURE, whereas the single-state sub-tests send
    // it in both methods.
    if (rig.clearPortFeature(kForceLinkPmAccept) < 0) {
      log.AbortLine("Failure to clear Force Link PM Accept \n");
      return result | kAbortBit;
    }
  }
  // The caller armed only the U2 timers on the downstream ports, so only those are cleared.
  if (rig.setDownstreamTimers(kPortU2Timeout, 0) < 0) {
    log.Line(kFailBit, "Failure clearing U timers for downstream ports\n");
    return result | kFailBit;
  }
  // Asks for U0 once more if the link is not there yet; the check at the end judges whether it
  // worked.
  if (!rig.portHolds(kQueryLinkInU0)) rig.setPortFeature(kPortLinkState, 0, false);
  uint16_t status = 0;
  if (rig.readDeviceStatus(status) < 0) {
    log.AbortLine("%s", kBadStatusAnswer);
    return result | kAbortBit;
  }
  // Only told: this sub-test does not judge the bits it leaves.
  for (const LowPowerState* s : {&kU2State, &kU1State}) {
    if ((status & s->statusBit) != 0) {
      log.Info("The device reported that %s is enabled\n", s->name);
    } else {
      log.Info("The device reported that %s is disabled\n", s->name);
      log.Info("Clear_Feature(%s_ENABLE) succeeded\n", s->name);
    }
  }
  rig.printLinkState();
  if (rig.portHolds(kQueryLinkInU0)) {
    log.Info("Port resumed to U0\n\n");
    return result;
  }
  log.Line(kFailBit, "Port did not return to U0.\n");
  return result | kFailBit;
}

}  // namespace

// The U2 sub-test, step by step; the U1 one differs where its comments say.
TEST_STATUS TestLinkStateU2(CheckLog& log, const LinkPowerServices& rig, TEST_STATUS result, EntryMethod method) {
  LowPowerStateSubTest t(log, rig, kU2State, method, result);
  t.Begin("\nTesting the Link State U2\n");
  // The order matters and || keeps it: downstream timers, then the device's enable, then the port.
  // The first step that returns false skips the others, and its bit is already in t.result.
  if (!t.DownstreamTimers(1) || !t.EnableOnDevice(kFailBit) || !t.InitiateAtPort()) return t.result;
  t.CheckEntered("Link State is U2\n", "The link did not go to U2.\n");
  if (!t.RequestU0()) return t.result;
  log.Info("Clearing U1 and U2 settings\n");
  // The port stops initiating U2 before force-accept and the device's enable are taken back, and
  // the device's status is read only after both.
  if (!t.RejectAtPort("SetPortFeature failed\n") || !t.ClearForceAccept() || !t.DisableOnDevice() ||
      !t.DownstreamTimers(0) || !t.CheckDisabledOnDevice(true))
    return t.result;
  log.Info("Verifying that Link State is U0\n");
  return t.CheckBackInU0();
}

// Runs the same steps as U2 with another state, other texts and a stricter level for the
// read-back.
TEST_STATUS TestLinkStateU1(CheckLog& log, const LinkPowerServices& rig, TEST_STATUS result, EntryMethod method) {
  LowPowerStateSubTest t(log, rig, kU1State, method, result);
  t.Begin("\nTesting the Link State U1\n");
  // A failed read-back aborts here (U2: fails).
  if (!t.DownstreamTimers(1) || !t.EnableOnDevice(kAbortBit)) return t.result;
  log.Info("Parent port will be configured to initiate U1\n");
  // Stands apart from the chain above so that the log line about the parent port appears only once
  // the device is enabled.
  if (!t.InitiateAtPort()) return t.result;
  t.CheckEntered("The Link State is U1.\n", "The Link did not go to U1.\n");
  // No line before the port rejects U1; its bit is checked without a line when clear.
  if (!t.RequestU0() || !t.RejectAtPort("Setting the parent port of the device to reject Link State U1 failed\n") ||
      !t.ClearForceAccept() || !t.DisableOnDevice() || !t.DownstreamTimers(0) || !t.CheckDisabledOnDevice(false))
    return t.result;
  return t.CheckBackInU0();
}

// Arms both time-outs and expects the idle link to end up in U2. Being in U1 on the way is waited
// for and printed but not judged.
TEST_STATUS TestU1AndU2Together(CheckLog& log, const LinkPowerServices& rig, TEST_STATUS result, EntryMethod method) {
  log.Info("\nTesting U1 and U2 enabled at the same time.\n");
  LogU1U2EntryMethod(log, method);
  rig.refresh();
  if (rig.setDownstreamTimers(kPortU2Timeout, 1) < 0) {
    log.Line(kFailBit, "Failure setting U timers for downstream ports\n");
    return result | kFailBit;
  }
  if (ByFeature(method) && !EnableBothOnDevice(log, rig)) return kFailBit;
  // A refused time-out is only logged here and adds no bit; a link that then fails to reach U2 is
  // caught by the check further down.
  for (const LowPowerState* s : {&kU1State, &kU2State}) {
    log.Info("Enable %s for parent port\n", s->name);
    if (rig.setPortFeature(s->timeout, 1, Forced(method)) < 0)
      log.Info("Setting the parent port of the device to initiate the Link State %s failed\n", s->name);
  }
  if (Forced(method)) {
    log.Info("Setting FORCE_LINKPM_ACCEPT.");
    if (rig.setPortFeature(kForceLinkPmAccept, 0, false) < 0) {
      log.AbortLine("Failure setting FORCE_LINK_PM_ACCEPT on hub port\n");
      return result | kAbortBit;
    }
  }
  // Gives the link time for U1 first, then a fixed sleep and a second wait for U2, printing the
  // state after each so that the log shows the path taken.
  rig.waitForPort(kQueryLinkInU1, kLinkWaitMs);
  rig.printLinkState();
  log.Info("Sleeping for 520ms\n");
  rig.sleep(520);
  rig.printLinkState();
  rig.waitForPort(kQueryLinkInU2, kLinkWaitMs);
  rig.printLinkState();
  if (rig.portHolds(kQueryLinkInU2)) {
    log.Info("Link State is U2\n");
  } else {
    log.Line(kFailBit, "The link did not go to U2.\n");
    // Continues after the failure, since the port and the device still have to be taken out of
    // both states.
    result |= kFailBit;
  }
  log.Info("Resuming parent port\n");
  log.Info("Set Parent Port Link State = U0\n");
  if (rig.setPortFeature(kPortLinkState, 0, false) < 0) {
    log.AbortLine("SetPortFeature() failed\n");
    return result | kAbortBit;
  }
  // A port that will not reject U1 is still told to reject U2, so the loop records the failure and
  // goes on.
  for (const LowPowerState* s : {&kU1State, &kU2State}) {
    log.Info("Setting the parent port of the device to reject Link State %s\n", s->name);
    if (rig.setPortFeature(s->timeout, 0, false) < 0) {
      log.AbortLine("Setting the parent port of the device to reject Link State %s failed\n", s->name);
      result |= kFailBit;
    }
  }
  log.Info("Sending a Get_Status to the device so link will return to U0\n");
  return LeaveBothStates(log, rig, result, method);
}

// Runs three sub-tests per method, all by SET_FEATURE before any by force-accept. Each one
// receives the result so far as its starting value, which is why the returned value is assigned
// and not OR-ed.
TEST_STATUS RunU1U2SubTests(CheckLog& log, const LinkPowerServices& rig) {
  TEST_STATUS result = 1;
  for (EntryMethod method : {EntryMethod::SetFeature, EntryMethod::ForceLinkPmAccept}) {
    result = TestLinkStateU2(log, rig, result, method);
    result = TestLinkStateU1(log, rig, result, method);
    result = TestU1AndU2Together(log, rig, result, method);
  }
  return result;
}

// ---------------------------------------------------------------- deferred packets

namespace {

// Steps 5 and 6: the port and any downstream ports initiate the state.
bool InitiateForCycle(CheckLog& log, const LinkPowerServices& rig, const LowPowerState& s, TEST_STATUS& status) {
  log.Info("Setting the parent port of the device to initiate the Link State %s with %dus timeout.\n", s.name,
           s.timeoutUs);
  // Force-accept is never asked for in these cycles; the device always takes part through its own
  // enable.
  if (rig.setPortFeature(s.timeout, 1, false) < 0) {
    status |= kAbortBit;
    log.AbortLine("Setting the parent port of the device to initiate the Link State %s failed\n", s.name);
    return false;
  }
  if (rig.setDownstreamTimers(s.timeout, 1) < 0) {
    log.Line(kFailBit, "Failure setting U timers for downstream ports\n");
    status |= kFailBit;
    return false;
  }
  return true;
}

// Steps 10, 11 and the first half of 13: the port rejects the state again.
bool RejectForCycle(CheckLog& log, const LinkPowerServices& rig, const LowPowerState& s, TEST_STATUS& status, bool downstream) {
  // `downstream` is false when only the parent port has to be told again because the timers below
  // it were already cleared.
  if (rig.setPortFeature(s.timeout, 0, false) < 0) {
    status |= kAbortBit;
    log.AbortLine("Setting the parent port of the device to reject Link State %s failed\n", s.name);
    return false;
  }
  if (downstream && rig.setDownstreamTimers(s.timeout, 0) < 0) {
    log.Line(kFailBit, "Failure clearing U timers for downstream ports\n");
    status |= kFailBit;
    return false;
  }
  return true;
}

// Steps 12 and 13: the device's enable cleared and seen clear.
bool DisableForCycle(CheckLog& log, const LinkPowerServices& rig, const LowPowerState& s, TEST_STATUS& status) {
  // Needs the link to be usable, as both the clear and the read-back go to the device itself. A
  // refused request, a failed read and a bit still set all abort.
  log.Info("Sending a Clear_Feature(%s_ENABLE)\n", s.name);
  if (rig.clearDeviceFeature(s.feature) < 0) {
    status |= kAbortBit;
    log.AbortLine("Clear_Feature(%s_ENABLE) failed\n", s.name);
    return false;
  }
  uint16_t answer = 0;
  if (rig.readDeviceStatus(answer) < 0) {
    status |= kAbortBit;
    log.AbortLine("%s", kBadStatusAnswer);
    return false;
  }
  if ((answer & s.statusBit) != 0) {
    status |= kAbortBit;
    log.AbortLine("The device reported that %s is enabled\n", s.name);
    log.AssertUsb3(s.leftEnabledTag);
    return false;
  }
  return true;
}

// Records the failure without ending the cycle, so the status request and the clean-up still
// follow.
void WrongUState(CheckLog& log, TEST_STATUS& status) {
  status |= kFailBit;
  log.Error("The Link did not go to correct U-state.\n");
  log.AssertUsb3(26);
}

}  // namespace

// Mode 0 covers U1, mode 1 covers U2 and mode 2 both together. The enables go to the device first
// and to the ports second, then the link is left idle, woken by a status request and taken back to
// U0.
TEST_STATUS TestDeferredPacketCycle(CheckLog& log, const LinkPowerServices& rig, TEST_STATUS status, int mode) {
  const bool u1 = mode == 0 || mode == 2;
  const bool u2 = mode == 1 || mode == 2;
  static constexpr const char* kHeadings[] = {"\nEnabling U1\n", "\nEnabling U2\n", "\nEnabling U1 and U2\n"};
  // The bounds test keeps any other mode from indexing outside the three headings.
  log.Info("%s", kHeadings[mode >= 0 && mode <= 2 ? mode : 2]);
  rig.refresh();
  // The levels match the TD 9.24 sub-tests: a bad read-back aborts for U1 and fails for U2.
  if (u1 && !EnableStateOnDevice(log, rig, kU1State, kAbortBit, status)) return status;
  if (u2 && !EnableStateOnDevice(log, rig, kU2State, kFailBit, status)) return status;
  log.Info("Enable parent port\n");
  if (u1 && !InitiateForCycle(log, rig, kU1State, status)) return status;
  if (u2 && !InitiateForCycle(log, rig, kU2State, status)) return status;

  // Nothing may be sent to the device during this pause, because traffic would keep the link out
  // of its low-power state.
  rig.sleep(520);
  rig.printLinkState();
  const bool inU1 = rig.portHolds(kQueryLinkInU1);
  const bool inU2 = rig.portHolds(kQueryLinkInU2);
  if (!inU1 && !inU2) WrongUState(log, status);
  // The exact state matters only when a single one was enabled. In mode 0 a link found in U2
  // passes the check above but fails here, while in mode 2 either state will do.
  if ((mode == 0 && !inU1) || (mode == 1 && !inU2)) WrongUState(log, status);

  rig.sleep(200);
  log.Info("Sending GetStatus request to device.\nThis must generate a deferred packet.\n");
  uint16_t answer = 0;
  // Reaches a link that is still in low power, since no U0 request was made; that is what makes
  // the packet a deferred one. A failed answer ends the cycle.
  if (rig.readDeviceStatus(answer) < 0) {
    status |= kAbortBit;
    log.AbortLine("%s", kBadStatusAnswer);
    return status;
  }
  // Both states are rejected at the ports before either is disabled on the device, so the link is
  // not sent back to sleep between the requests that follow.
  if (u1 && !RejectForCycle(log, rig, kU1State, status, true)) return status;
  if (u2 && !RejectForCycle(log, rig, kU2State, status, true)) return status;
  if (u1 && !DisableForCycle(log, rig, kU1State, status)) return status;
  // For U2 the parent port is told a second time just before the device is, without repeating the
  // downstream timers.
  if (u2 && (!RejectForCycle(log, rig, kU2State, status, false) || !DisableForCycle(log, rig, kU2State, status)))
    return status;

  rig.printLinkState();
  if (rig.portHolds(kQueryLinkInU0)) {
    log.Info("Port resumed to U0\n");
    return status;
  }
  status |= kFailBit;
  log.Info("Port did not return to U0.\n");
  log.AssertUsb3(26);
  return status;
}

TEST_STATUS RunDeferredPacketCycles(CheckLog& log, const LinkPowerServices& rig) {
  TEST_STATUS status = 1;
  // Each mode runs even if an earlier one failed or aborted. The status goes in and is OR-ed again
  // on return, so no bit can get lost.
  for (int mode = 0; mode <= 2; ++mode) status |= TestDeferredPacketCycle(log, rig, status, mode);
  return status;
}

// ---------------------------------------------------------------- current measurement

RETURN_CODE MoveLinkForMeasurement(CheckLog& log, const LinkPowerServices& rig, uint8_t kind, LinkDirection direction) {
  // Rejects an unknown kind before any request is sent, because the choices below treat every
  // value other than 1 and 3 as U2.
  if (kind < 1 || kind > 3) {
    log.AbortLine("Unknown link state kind %u: 1 (U1), 2 (U2) or 3 (Suspend) expected.\n", kind);
    return static_cast<RETURN_CODE>(TEST_STATUS_FAIL);
  }
  // For kind 3 these two hold the U2 values but go unused: suspend and resume have their own
  // calls, and the message names Suspend itself.
  const char* name = kind == 1 ? "U1" : "U2";
  const uint16_t timeout = kind == 1 ? kPortU1Timeout : kPortU2Timeout;
  RETURN_CODE result = 0;
  // U0 is the state to expect after a resume; the Set branch replaces it with the state it asked
  // for.
  uint16_t query = kQueryLinkInU0;
  if (direction == LinkDirection::Set) {
    if (kind == 3) {
      log.Info("Suspending parent port\n");
      result = rig.suspendPort();
    } else {
      log.Info("Setting parent port %s timeout to %d with ForceLinkPMAccept bit set.\n", name, 1);
      // Forces acceptance so that the link can enter the state without the device's own enable,
      // which this function does not set.
      result = rig.setPortFeature(timeout, 1, true);
    }
    if (result < 0) {
      log.AbortLine("Setting the parent port of the device to %s failed.\n", kind == 3 ? "Suspend" : name);
      return result;
    }
    query = kind == 1 ? kQueryLinkInU1 : kind == 2 ? kQueryLinkInU2 : kPortSuspend;
  } else {
    log.Info("Resuming parent port\n");
    if (kind == 3) {
      result = rig.resumePort();
    } else {
      // The result of this request is not examined; the status read that follows decides whether
      // the resume counts as failed.
      rig.setPortFeature(timeout, 0, false);
      // The status request's traffic brings the link back to U0.
      uint16_t status = 0;
      result = rig.readDeviceStatus(status);
    }
    if (result < 0) {
      log.AbortLine("Resuming parent port failed.\n");
      return result;
    }
  }
  // Gives the link time to settle before the one check that decides. An accepted request therefore
  // still ends in TEST_STATUS_FAIL if the port does not hold the expected state, while a refused
  // one returns the service's negative code.
  rig.sleep(200);
  if (rig.portHolds(query)) return result;
  log.Info("Link state is incorrect\n");
  return static_cast<RETURN_CODE>(TEST_STATUS_FAIL);
}

}  // namespace ssdev
