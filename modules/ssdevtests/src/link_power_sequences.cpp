// U1/U2 entry and exit (TD 9.24), deferred packets (TD 9.25) and the link
// steps of the current measurement, over the rig of the device and its port.
#include "ssdevtests/link_power.h"

#include <initializer_list>

namespace ssdev {

LinkPowerRig::~LinkPowerRig() = default;

namespace {

constexpr TEST_STATUS kFailBit = TEST_STATUS_FAIL;
constexpr TEST_STATUS kAbortBit = TEST_STATUS_ABORT;
constexpr const char* kBadStatusAnswer = "The device responded incorrectly to the valid Get_Status request\n";

bool ByFeature(EntryMethod method) { return method == EntryMethod::SetFeature; }
bool Forced(EntryMethod method) { return method == EntryMethod::ForceLinkPmAccept; }

void LogU1U2EntryMethod(CheckLog& log, EntryMethod method) {
  switch (method) {
    case EntryMethod::SetFeature: log.Info("Device will be enabled for U1/U2 entry by SetFeature()\n"); break;
    case EntryMethod::ForceLinkPmAccept: log.Info("Device will be enabled for U1/U2 entry by Force Link PM Accept\n"); break;
    default: log.Info("Device U1/U2 entry disabled\n"); break;
  }
}

// What differs between the U1 and the U2 sub-test of TD 9.24: the state's
// feature, bit, time-out and rows, and the levels and lines of a few steps.
struct SingleState {
  const char* name;  // "U1", "U2"
  uint16_t feature;
  uint16_t statusBit;
  uint16_t timeout;
  uint16_t query;
  int timeoutUs;  // as the log shows the shortest time-out
  uint32_t setFeatureTag, stillDisabledTag, leftEnabledTag;
  TEST_STATUS enableCheckLevel;  // status read and bit check after SET_FEATURE
  const char* heading;
  const char* configurePreface;  // logged before the port is set up, or null
  const char* reached;
  const char* notReached;
  const char* rejectLine;        // before the time-out goes back to 0, or null
  const char* rejectFailure;
  bool logDisabledAtEnd;
  bool logVerifyingU0;
};

constexpr SingleState kU1State{"U1", kU1Enable, kStatusU1Enabled, kPortU1Timeout, kQueryLinkInU1, 1, 137, 86, 85,
                               kAbortBit, "\nTesting the Link State U1\n",
                               "Parent port will be configured to initiate U1\n", "The Link State is U1.\n",
                               "The Link did not go to U1.\n", nullptr,
                               "Setting the parent port of the device to reject Link State U1 failed\n", false, false};
constexpr SingleState kU2State{"U2", kU2Enable, kStatusU2Enabled, kPortU2Timeout, kQueryLinkInU2, 256, 138, 88, 87,
                               kFailBit, "\nTesting the Link State U2\n", nullptr, "Link State is U2\n",
                               "The link did not go to U2.\n", "Clearing U1 and U2 settings\n",
                               "SetPortFeature failed\n", true, true};

// The abort line for an abort, the fail line for a failure.
void LevelLine(CheckLog& log, TEST_STATUS level, const char* text) { log.Line(level, "%s", text); }

// Steps 3: enable the state on the device and see that it says so. Nothing
// when the port forces acceptance instead.
bool EnableOnDevice(CheckLog& log, LinkPowerRig& rig, const SingleState& s, TEST_STATUS& result) {
  log.Info("Sending a Set_Feature(%s_ENABLE)\n", s.name);
  if (rig.SetDeviceFeature(s.feature) < 0) {
    log.AbortLine("Set_Feature(%s_ENABLE) failed\n", s.name);
    log.AssertUsb3(s.setFeatureTag);
    result |= kAbortBit;
    return false;
  }
  log.Info("Sending a Get_Status to the device\n");
  uint16_t status = 0;
  if (rig.ReadDeviceStatus(status) < 0) {
    LevelLine(log, s.enableCheckLevel, kBadStatusAnswer);
    result |= s.enableCheckLevel;
    return false;
  }
  if ((status & s.statusBit) == 0) {
    log.Line(s.enableCheckLevel, "The device reported that %s is disabled\n", s.name);
    log.AssertUsb3(s.stillDisabledTag);
    result |= s.enableCheckLevel;
    return false;
  }
  log.Info("The device reported that %s is enabled\n", s.name);
  log.Info("SetFeature(%s_ENABLE) succeeded\n", s.name);
  return true;
}

// Steps 7 to 14: back to U0, the settings taken back, the device's bit and
// the link checked.
TEST_STATUS LeaveSingleState(CheckLog& log, LinkPowerRig& rig, const SingleState& s, TEST_STATUS result,
                             EntryMethod method) {
  rig.Sleep(200);
  log.Info("Set Parent Port Link State = U0\n");
  if (rig.SetPortFeature(kPortLinkState, 0, false) < 0) {
    log.AbortLine("SetPortFeature() failed\n");
    return result | kAbortBit;
  }
  if (s.rejectLine) log.Info("%s", s.rejectLine);
  if (rig.SetPortFeature(s.timeout, 0, false) < 0) {
    log.AbortLine("%s", s.rejectFailure);
    return result | kAbortBit;
  }
  log.Info("Clearing FORCE_LINKPM_ACCEPT%s.", Forced(method) ? "" : " (should be treated as a no-op)");
  if (rig.ClearPortFeature(kForceLinkPmAccept) < 0) {
    log.AbortLine("Failure to clear Force Link PM Accept \n");
    return result | kAbortBit;
  }
  if (ByFeature(method)) {
    log.Info("Sending a Clear_Feature(%s_ENABLE)\n", s.name);
    if (rig.ClearDeviceFeature(s.feature) < 0) {
      log.AbortLine("Clear_Feature(%s_ENABLE) failed\n", s.name);
      return result | kAbortBit;
    }
  }
  if (rig.SetDownstreamTimers(s.timeout, 0) < 0) {
    log.Line(kFailBit, "Failure clearing U timers for downstream ports\n");
    return result | kFailBit;
  }
  if (!rig.PortHolds(kQueryLinkInU0)) rig.SetPortFeature(kPortLinkState, 0, false);
  uint16_t status = 0;
  if (rig.ReadDeviceStatus(status) < 0) {
    log.AbortLine("%s", kBadStatusAnswer);
    return result | kAbortBit;
  }
  if ((status & s.statusBit) != 0) {
    log.AbortLine("The device reported that %s is enabled\n", s.name);
    log.AssertUsb3(s.leftEnabledTag);
    return result | kAbortBit;
  }
  if (s.logDisabledAtEnd) log.Info("The device reported that %s is disabled\n", s.name);
  if (s.logVerifyingU0) log.Info("Verifying that Link State is U0\n");
  rig.PrintLinkState();
  if (rig.PortHolds(kQueryLinkInU0)) {
    log.Info("Port resumed to U0\n");
    return result;
  }
  log.Line(kFailBit, "Port did not return to U0.\n");
  return result | kFailBit;
}

TEST_STATUS TestSingleState(CheckLog& log, LinkPowerRig& rig, const SingleState& s, TEST_STATUS result,
                            EntryMethod method) {
  log.Info("%s", s.heading);
  LogU1U2EntryMethod(log, method);
  rig.Refresh();
  if (rig.SetDownstreamTimers(s.timeout, 1) < 0) {
    log.Line(kFailBit, "Failure setting U timers for downstream ports\n");
    return result | kFailBit;
  }
  if (ByFeature(method) && !EnableOnDevice(log, rig, s, result)) return result;
  if (s.configurePreface) log.Info("%s", s.configurePreface);
  log.Info("Setting the parent port of the device to initiate the Link State %s with %dus timeout.\n", s.name,
           s.timeoutUs);
  if (rig.SetPortFeature(s.timeout, 1, Forced(method)) < 0) {
    log.AbortLine("Setting the parent port of the device to initiate the Link State %s failed\n", s.name);
    return result | kAbortBit;
  }
  if (Forced(method)) {
    log.Info("Setting FORCE_LINKPM_ACCEPT.");
    if (rig.SetPortFeature(kForceLinkPmAccept, 0, false) < 0) {
      log.AbortLine("Failure setting FORCE_LINK_PM_ACCEPT on hub port\n");
      return result | kAbortBit;
    }
  }
  rig.WaitForPort(s.query);
  rig.PrintLinkState();
  if (rig.PortHolds(s.query)) {
    log.Info("%s", s.reached);
  } else {
    log.Line(kFailBit, "%s", s.notReached);
    result |= kFailBit;
  }
  return LeaveSingleState(log, rig, s, result, method);
}

// Step 3 of the combined sub-test: its failures are errors without a row.
bool EnableBothOnDevice(CheckLog& log, LinkPowerRig& rig) {
  for (const SingleState* s : {&kU1State, &kU2State}) {
    log.Info("Sending a Set_Feature(%s_ENABLE)\n", s->name);
    if (rig.SetDeviceFeature(s->feature) < 0) {
      log.Error("Set_Feature(%s_ENABLE) failed\n", s->name);
      return false;
    }
    log.Info("Sending a Get_Status to the device\n");
    uint16_t status = 0;
    if (rig.ReadDeviceStatus(status) < 0) {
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
TEST_STATUS LeaveBothStates(CheckLog& log, LinkPowerRig& rig, TEST_STATUS result, EntryMethod method) {
  if (ByFeature(method)) {
    for (const SingleState* s : {&kU2State, &kU1State}) {
      log.Info("Sending a Clear_Feature(%s_ENABLE)\n", s->name);
      if (rig.ClearDeviceFeature(s->feature) < 0) {
        log.AbortLine("Clear_Feature(%s_ENABLE) failed\n", s->name);
        return result | kFailBit;
      }
    }
  } else {
    log.Info("Clearing FORCE_LINKPM_ACCEPT.");
    if (rig.ClearPortFeature(kForceLinkPmAccept) < 0) {
      log.AbortLine("Failure to clear Force Link PM Accept \n");
      return result | kAbortBit;
    }
  }
  if (rig.SetDownstreamTimers(kPortU2Timeout, 0) < 0) {
    log.Line(kFailBit, "Failure clearing U timers for downstream ports\n");
    return result | kFailBit;
  }
  if (!rig.PortHolds(kQueryLinkInU0)) rig.SetPortFeature(kPortLinkState, 0, false);
  uint16_t status = 0;
  if (rig.ReadDeviceStatus(status) < 0) {
    log.AbortLine("%s", kBadStatusAnswer);
    return result | kAbortBit;
  }
  // Only told: this sub-test does not judge the bits it leaves.
  for (const SingleState* s : {&kU2State, &kU1State}) {
    if ((status & s->statusBit) != 0) {
      log.Info("The device reported that %s is enabled\n", s->name);
    } else {
      log.Info("The device reported that %s is disabled\n", s->name);
      log.Info("Clear_Feature(%s_ENABLE) succeeded\n", s->name);
    }
  }
  rig.PrintLinkState();
  if (rig.PortHolds(kQueryLinkInU0)) {
    log.Info("Port resumed to U0\n\n");
    return result;
  }
  log.Line(kFailBit, "Port did not return to U0.\n");
  return result | kFailBit;
}

}  // namespace

TEST_STATUS TestLinkStateU2(CheckLog& log, LinkPowerRig& rig, TEST_STATUS result, EntryMethod method) {
  return TestSingleState(log, rig, kU2State, result, method);
}

TEST_STATUS TestLinkStateU1(CheckLog& log, LinkPowerRig& rig, TEST_STATUS result, EntryMethod method) {
  return TestSingleState(log, rig, kU1State, result, method);
}

TEST_STATUS TestU1AndU2Together(CheckLog& log, LinkPowerRig& rig, TEST_STATUS result, EntryMethod method) {
  log.Info("\nTesting U1 and U2 enabled at the same time.\n");
  LogU1U2EntryMethod(log, method);
  rig.Refresh();
  if (rig.SetDownstreamTimers(kPortU2Timeout, 1) < 0) {
    log.Line(kFailBit, "Failure setting U timers for downstream ports\n");
    return result | kFailBit;
  }
  if (ByFeature(method) && !EnableBothOnDevice(log, rig)) return kFailBit;
  for (const SingleState* s : {&kU1State, &kU2State}) {
    log.Info("Enable %s for parent port\n", s->name);
    if (rig.SetPortFeature(s->timeout, 1, Forced(method)) < 0)
      log.Info("Setting the parent port of the device to initiate the Link State %s failed\n", s->name);
  }
  if (Forced(method)) {
    log.Info("Setting FORCE_LINKPM_ACCEPT.");
    if (rig.SetPortFeature(kForceLinkPmAccept, 0, false) < 0) {
      log.AbortLine("Failure setting FORCE_LINK_PM_ACCEPT on hub port\n");
      return result | kAbortBit;
    }
  }
  rig.WaitForPort(kQueryLinkInU1);
  rig.PrintLinkState();
  log.Info("Sleeping for 520ms\n");
  rig.Sleep(520);
  rig.PrintLinkState();
  rig.WaitForPort(kQueryLinkInU2);
  rig.PrintLinkState();
  if (rig.PortHolds(kQueryLinkInU2)) {
    log.Info("Link State is U2\n");
  } else {
    log.Line(kFailBit, "The link did not go to U2.\n");
    result |= kFailBit;
  }
  log.Info("Resuming parent port\n");
  log.Info("Set Parent Port Link State = U0\n");
  if (rig.SetPortFeature(kPortLinkState, 0, false) < 0) {
    log.AbortLine("SetPortFeature() failed\n");
    return result | kAbortBit;
  }
  for (const SingleState* s : {&kU1State, &kU2State}) {
    log.Info("Setting the parent port of the device to reject Link State %s\n", s->name);
    if (rig.SetPortFeature(s->timeout, 0, false) < 0) {
      log.AbortLine("Setting the parent port of the device to reject Link State %s failed\n", s->name);
      result |= kFailBit;
    }
  }
  log.Info("Sending a Get_Status to the device so link will return to U0\n");
  return LeaveBothStates(log, rig, result, method);
}

TEST_STATUS RunU1U2SubTests(CheckLog& log, LinkPowerRig& rig) {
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

struct CycleState {
  const SingleState& s;
  TEST_STATUS enableFailureLevel;  // status read failure and bit still clear after SET_FEATURE
};

// Steps 2 and 3 of a cycle; false ends the cycle with `status` as it is.
bool EnableForCycle(CheckLog& log, LinkPowerRig& rig, const CycleState& c, TEST_STATUS& status) {
  log.Info("Sending a Set_Feature(%s_ENABLE)\n", c.s.name);
  if (rig.SetDeviceFeature(c.s.feature) < 0) {
    status |= kAbortBit;
    log.AbortLine("Set_Feature(%s_ENABLE) failed\n", c.s.name);
    log.AssertUsb3(c.s.setFeatureTag);
    return false;
  }
  log.Info("Sending a Get_Status to the device\n");
  uint16_t answer = 0;
  if (rig.ReadDeviceStatus(answer) < 0) {
    status |= c.enableFailureLevel;
    LevelLine(log, c.enableFailureLevel, kBadStatusAnswer);
    return false;
  }
  if ((answer & c.s.statusBit) == 0) {
    status |= c.enableFailureLevel;
    log.Line(c.enableFailureLevel, "The device reported that %s is disabled\n", c.s.name);
    log.AssertUsb3(c.s.stillDisabledTag);
    return false;
  }
  log.Info("The device reported that %s is enabled\n", c.s.name);
  log.Info("SetFeature(%s_ENABLE) succeeded\n", c.s.name);
  return true;
}

// Steps 5 and 6: the port and any downstream ports initiate the state.
bool InitiateForCycle(CheckLog& log, LinkPowerRig& rig, const SingleState& s, TEST_STATUS& status) {
  log.Info("Setting the parent port of the device to initiate the Link State %s with %dus timeout.\n", s.name,
           s.timeoutUs);
  if (rig.SetPortFeature(s.timeout, 1, false) < 0) {
    status |= kAbortBit;
    log.AbortLine("Setting the parent port of the device to initiate the Link State %s failed\n", s.name);
    return false;
  }
  if (rig.SetDownstreamTimers(s.timeout, 1) < 0) {
    log.Line(kFailBit, "Failure setting U timers for downstream ports\n");
    status |= kFailBit;
    return false;
  }
  return true;
}

// Steps 10, 11 and the first half of 13: the port rejects the state again.
bool RejectForCycle(CheckLog& log, LinkPowerRig& rig, const SingleState& s, TEST_STATUS& status, bool downstream) {
  if (rig.SetPortFeature(s.timeout, 0, false) < 0) {
    status |= kAbortBit;
    log.AbortLine("Setting the parent port of the device to reject Link State %s failed\n", s.name);
    return false;
  }
  if (downstream && rig.SetDownstreamTimers(s.timeout, 0) < 0) {
    log.Line(kFailBit, "Failure clearing U timers for downstream ports\n");
    status |= kFailBit;
    return false;
  }
  return true;
}

// Steps 12 and 13: the device's enable cleared and seen clear.
bool DisableForCycle(CheckLog& log, LinkPowerRig& rig, const SingleState& s, TEST_STATUS& status) {
  log.Info("Sending a Clear_Feature(%s_ENABLE)\n", s.name);
  if (rig.ClearDeviceFeature(s.feature) < 0) {
    status |= kAbortBit;
    log.AbortLine("Clear_Feature(%s_ENABLE) failed\n", s.name);
    return false;
  }
  uint16_t answer = 0;
  if (rig.ReadDeviceStatus(answer) < 0) {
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

void WrongUState(CheckLog& log, TEST_STATUS& status) {
  status |= kFailBit;
  log.Error("The Link did not go to correct U-state.\n");
  log.AssertUsb3(26);
}

}  // namespace

TEST_STATUS TestDeferredPacketCycle(CheckLog& log, LinkPowerRig& rig, TEST_STATUS status, int mode) {
  const bool u1 = mode == 0 || mode == 2;
  const bool u2 = mode == 1 || mode == 2;
  static constexpr const char* kHeadings[] = {"\nEnabling U1\n", "\nEnabling U2\n", "\nEnabling U1 and U2\n"};
  log.Info("%s", kHeadings[mode >= 0 && mode <= 2 ? mode : 2]);
  rig.Refresh();
  if (u1 && !EnableForCycle(log, rig, {kU1State, kAbortBit}, status)) return status;
  if (u2 && !EnableForCycle(log, rig, {kU2State, kFailBit}, status)) return status;
  log.Info("Enable parent port\n");
  if (u1 && !InitiateForCycle(log, rig, kU1State, status)) return status;
  if (u2 && !InitiateForCycle(log, rig, kU2State, status)) return status;

  rig.Sleep(520);
  rig.PrintLinkState();
  const bool inU1 = rig.PortHolds(kQueryLinkInU1);
  const bool inU2 = rig.PortHolds(kQueryLinkInU2);
  if (!inU1 && !inU2) WrongUState(log, status);
  if ((mode == 0 && !inU1) || (mode == 1 && !inU2)) WrongUState(log, status);

  rig.Sleep(200);
  log.Info("Sending GetStatus request to device.\nThis must generate a deferred packet.\n");
  uint16_t answer = 0;
  if (rig.ReadDeviceStatus(answer) < 0) {
    status |= kAbortBit;
    log.AbortLine("%s", kBadStatusAnswer);
    return status;
  }
  if (u1 && !RejectForCycle(log, rig, kU1State, status, true)) return status;
  if (u2 && !RejectForCycle(log, rig, kU2State, status, true)) return status;
  if (u1 && !DisableForCycle(log, rig, kU1State, status)) return status;
  if (u2 && (!RejectForCycle(log, rig, kU2State, status, false) || !DisableForCycle(log, rig, kU2State, status)))
    return status;

  rig.PrintLinkState();
  if (rig.PortHolds(kQueryLinkInU0)) {
    log.Info("Port resumed to U0\n");
    return status;
  }
  status |= kFailBit;
  log.Info("Port did not return to U0.\n");
  log.AssertUsb3(26);
  return status;
}

TEST_STATUS RunDeferredPacketCycles(CheckLog& log, LinkPowerRig& rig) {
  TEST_STATUS status = 1;
  for (int mode = 0; mode <= 2; ++mode) status |= TestDeferredPacketCycle(log, rig, status, mode);
  return status;
}

// ---------------------------------------------------------------- current measurement

RETURN_CODE MoveLinkForMeasurement(CheckLog& log, LinkPowerRig& rig, uint8_t kind, LinkDirection direction) {
  if (kind < 1 || kind > 3) {
    log.AbortLine("Unknown link state kind %u: 1 (U1), 2 (U2) or 3 (Suspend) expected.\n", kind);
    return static_cast<RETURN_CODE>(TEST_STATUS_FAIL);
  }
  const char* name = kind == 1 ? "U1" : "U2";
  const uint16_t timeout = kind == 1 ? kPortU1Timeout : kPortU2Timeout;
  RETURN_CODE result = 0;
  uint16_t query = kQueryLinkInU0;
  if (direction == LinkDirection::Set) {
    if (kind == 3) {
      log.Info("Suspending parent port\n");
      result = rig.SuspendPort();
    } else {
      log.Info("Setting parent port %s timeout to %d with ForceLinkPMAccept bit set.\n", name, 1);
      result = rig.SetPortFeature(timeout, 1, true);
    }
    if (result < 0) {
      log.AbortLine("Setting the parent port of the device to %s failed.\n", kind == 3 ? "Suspend" : name);
      return result;
    }
    query = kind == 1 ? kQueryLinkInU1 : kind == 2 ? kQueryLinkInU2 : kPortSuspend;
  } else {
    log.Info("Resuming parent port\n");
    if (kind == 3) {
      result = rig.ResumePort();
    } else {
      rig.SetPortFeature(timeout, 0, false);
      // The status request's traffic brings the link back to U0.
      uint16_t status = 0;
      result = rig.ReadDeviceStatus(status);
    }
    if (result < 0) {
      log.AbortLine("Resuming parent port failed.\n");
      return result;
    }
  }
  rig.Sleep(200);
  if (rig.PortHolds(query)) return result;
  log.Info("Link state is incorrect\n");
  return static_cast<RETURN_CODE>(TEST_STATUS_FAIL);
}

}  // namespace ssdev
