// TD 10.12: the hub behaves as the power operating mode its configuration
// declares (bMaxPower and the self-powered bit): a self-powered-only hub
// reports self power and leaves the bus when its local power goes; a hub
// that can also be bus-powered stays configured without it, reports the loss
// and its change, powers off its ports and refuses to power them until the
// power is back; a bus-powered-only hub reports no self power and its local
// power as lost. A hub reporting neither power source is invalid.
#include <corekit/exceptions.h>

#include "format.h"
#include "sshubtests/power_tests.h"

namespace sshub {

namespace {

// Judges a hub by comparing its status answers, and its parent port's, with what the declared
// power sources call for, before and after the user pulls the external supply. RunPowerModeTest
// reads the hub status and the configuration, then takes one of four branches. A wrong answer from
// the hub is mostly recorded in the shared status word and the checks go on, while a request the
// test cannot do without throws and ends the body. The reattach flag carries the state of the
// supply from the checks to EndPowerModeTest, which runs after a caught abort too.
constexpr uint8_t kSelfPoweredAttribute = 0x40;
// Bit numbers, not masks: ParentShows passes them on as the selector of one bit in the parent
// port's status, the connection itself or its change.
constexpr uint8_t kParentConnection = 0;
constexpr uint8_t kParentConnectChange = 16;
constexpr uint32_t kHubStatusOtherBits = 0xFFFCu;  // wHubStatus and wHubChange bits 2 to 15

const char* const kRemovePrompt = "Remove the external power source of the HUT.\n\nPress OK to continue.";

bool Has(uint32_t word, uint32_t bit) { return (word & bit) != 0; }

// The word carries the hub status in its low half and the change bits in its high half. The
// failure text is used as a format string with one 32-bit value, so it needs exactly one matching
// conversion such as 0x%08X. Where no hubStatus service is set, kNoHub stands in for the result of
// the read.
uint32_t ReadHubStatus(const PowerModeServices& s, const char* failure) {
  uint32_t word = 0;
  const RETURN_CODE read = s.hubStatus ? s.hubStatus(word) : kNoHub;
  if (read < 0) ThrowRunTime(failure, static_cast<uint32_t>(read));
  return word;
}

// The self-powered check: self power reported, local power not lost, then
// the change bit condition the caller names.
void SelfPoweredCheck(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint16_t flags, bool changeFails,
                      uint32_t changeTag) {
  if (!Has(flags, powerflag::kSelfPowered)) {
    log.AssertUsb3(770);
    status.Fail();
  }
  if (Has(flags, powerflag::kLocalPowerLost)) {
    log.AssertUsb3(908);
    status.Fail();
  }
  if (changeFails) {
    log.AssertUsb3(changeTag);
    status.Fail();
  }
}

// Only kBitSet counts as shown; whatever else parentBit answers is taken as not shown.
bool ParentShows(const PowerModeServices& s, uint8_t selector) { return s.parentBit(selector) == kBitSet; }

}  // namespace

// Merges two requests into one set of flags: bit 0 of the device status is self power, bits 0 and
// 16 of the hub status are local power lost and its change. A device status of 0x0001 with a hub
// status of 0x00010000 gives kSelfPowered and kLocalPowerChange. It clears nothing, so a change is
// still there for the next reader.
uint16_t GetPowerStatusFlags(checkkit::CheckLog& log, const PowerModeServices& s) {
  log.Info("Check power statuses ...");
  uint16_t device = 0;
  if (const RETURN_CODE read = s.deviceStatus(device); read < 0) {
    if (s.logTsStatus) s.logTsStatus(read);
    ThrowRunTime("Get status for the device failed.");
  }
  const uint32_t hub = ReadHubStatus(s, "  Unable to get Power Statuses: GetHubStatus() failed - Error = 0x%08X.");
  uint16_t flags = 0;
  if (Has(device, 1u)) flags |= powerflag::kSelfPowered;
  if (Has(hub, 1u)) flags |= powerflag::kLocalPowerLost;
  if (Has(hub, 1u << 16)) flags |= powerflag::kLocalPowerChange;
  return flags;
}

// Checks the three flags with the supply attached, then asks for its removal and looks only at the
// parent port, since a hub that has left the bus cannot answer for itself. With skipRemoval it
// stops before the prompt and leaves reattach as it was.
void CheckSelfPoweredOnlyHub(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const PowerModeServices& s,
                             bool skipRemoval, bool& reattach) {
  log.Info("Hub Configuration Descriptor reported Power operation mode :\n  bMaxPower=0 and SelfPower=1 (Self Power "
           "mode Only)");
  log.Info("NOTE: This state is USB 3.1 spec, Table 10-4, Row 3");
  const uint16_t flags = GetPowerStatusFlags(log, s);
  if (!Has(flags, powerflag::kSelfPowered)) {
    log.AssertUsb3(765);
    status.Fail();
  }
  if (Has(flags, powerflag::kLocalPowerLost)) {
    log.AssertUsb3(908);
    status.Fail();
  }
  if (Has(flags, powerflag::kLocalPowerChange)) {
    log.AssertUsb3(910);
    status.Fail();
  }
  if (skipRemoval) return;
  log.Info("+ Prompt user to remove the external power source of the HUT.");
  ShowMessage(s.prompts, kRemovePrompt);
  // The power is gone from here on: the closing step must ask for it back.
  reattach = true;
  log.Info("NOTE: This state is USB 3.1 spec, Table 10-4, Row 2");
  log.Info("After local power is removed, hub should disconnect.\n");
  if (!s.hasParent()) ThrowRunTime("Unable to get parent port of hub\n");
  if (ParentShows(s, kParentConnection)) {
    log.Error("Hub reports it does not support bus-power.  However, it is still connected after local power is removed.");
    status.Fail();
  } else {
    log.Info("Hub parent port reported Hub Under Test disconnected (as expected).");
  }
}

// Follows the supply through a full cycle: attached, removed, attached again, then a warm reset.
// The order matters, because each stage judges change bits that the stage before has left set or
// cleared.
void CheckDualPoweredHub(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const PowerModeServices& s,
                         bool skipRemoval, bool& reattach) {
  log.Info("Hub Configuration Descriptor reported Power operation mode :\n  bMaxPower>0 and SelfPower=1 (Both Power "
           "modes supported).");
  log.Info("NOTE: This state is USB 3.2 spec, Table 10-4, Row 6");
  uint16_t flags = GetPowerStatusFlags(log, s);
  SelfPoweredCheck(log, status, flags, Has(flags, powerflag::kLocalPowerChange), 910);
  if (skipRemoval) return;

  // Looked up before the prompt, so that a missing parent ends the test while the supply is still
  // attached and reattach is still untouched.
  if (!s.hasParent()) ThrowRunTime("Unable to get parent port of Hub Under Test.\n");
  log.Info("+ Prompt user to remove the external power source of the HUT.");
  ShowMessage(s.prompts, kRemovePrompt);
  // The power is gone from here on: the closing step must ask for it back.
  reattach = true;
  log.Info("NOTE: This state is USB 3.2 spec, Table 10-4, Row 5");
  // The change bit is read rather than the connection, because a hub that dropped off and came
  // back would show as connected again and only the change would tell.
  if (ParentShows(s, kParentConnectChange)) {
    log.Line(TEST_STATUS_FAIL,
             "Parent port of hub reported connect change.  Hub should not have disconnected on removal of local power.");
    status.Fail();
  }
  log.Info("After local power is removed, hub should remain configured and power off DS ports.\n");

  uint8_t configuration = 0;
  if (const RETURN_CODE read = s.getConfiguration(configuration); read < 0) {
    log.Line(TEST_STATUS_FAIL,
             "Hub is self-powered, but can be bus-powered.\nTest FAILED because the hub reported an error on a "
             "GetConfiguration() request. Error=0x%08x.",
             static_cast<uint32_t>(read));
    status.Fail();
    // Puts back 0 in case the failed call wrote something, so a failed read also goes through the
    // check for an unconfigured hub below.
    configuration = 0;
  }
  if (configuration == 0) {
    status.Fail();
    log.Error("GetConfiguration returned 0.  Hub should still be configured after removing local power.");
    log.AssertUsb3(772);
  }

  // Without the supply the expected picture is reversed: self power clear, loss and change both
  // set. A device status of 0 with a hub status of 0x00010001 passes all three checks.
  flags = GetPowerStatusFlags(log, s);
  // Every row logged below is a failure line; the status says so too.
  if (Has(flags, powerflag::kSelfPowered)) {
    log.AssertUsb3(769);
    status.Fail();
  }
  if (Has(flags, powerflag::kLocalPowerLost)) {
    log.Info("LocalPowerSource bit is 1 (Lost), as expected.\n");
  } else {
    log.AssertUsb3(909);
    status.Fail();
  }
  if (Has(flags, powerflag::kLocalPowerChange)) {
    log.Info("LocalPowerSourceChanged bit is 1, as expected\n");
  } else {
    log.AssertUsb3(910);
    status.Fail();
  }

  log.Info("Issuing GetHubStatus again.\n");
  // The flags above already came from one GetHubStatus; this second read shows that reading does
  // not clear the change bit. Assertion 749 tells this finding apart from the 910 of the first
  // read.
  uint32_t hub = ReadHubStatus(s, "  GetHubStatus() failed - Error = 0x%08X.");
  if (Has(hub, 1u << 16)) {
    log.Info("LocalPowerSourceChanged bit is 1, as expected\n");
  } else {
    log.AssertUsb3(749);
    status.Fail();
  }

  // Bit 0 of the bitmap stands for the hub itself and the higher bits for its ports, so 0x0003
  // passes and 0x0002 fails. This has to be read before the change is cleared below, as it is that
  // pending change which sets bit 0.
  uint16_t bitmap = 0;
  if (s.readStatusChange(bitmap) < 0) {
    log.Error("Interrrup IN read failed.\n");
    log.AssertUsb3(753);
    status.Fail();
  } else {
    log.Info("Hub Status Change bitmap = 0x%x", static_cast<uint32_t>(bitmap));
    if (!Has(bitmap, 1u)) {
      log.AssertUsb3(753);
      status.Fail();
    }
  }

  log.Info("Issuing ClearHubFeature(C_HUB_LOCAL_POWER)\n");
  if (s.clearLocalPowerChange() < 0) ThrowRunTime("  ClearHubFeature() failed.");
  log.Info("Issuing GetHubStatus.\n");
  // Clearing the change must not touch the state: the word should now be 0x00000001, with power
  // still lost and no change pending.
  hub = ReadHubStatus(s, "  GetHubStatus() failed - Error = 0x%08X.");
  if (Has(hub, 1u)) {
    log.Info("LocalPowerSource bit is 1, as expected\n");
  } else {
    log.AssertUsb3(909);
    status.Fail();
  }
  if (Has(hub, 1u << 16)) {
    log.AssertUsb3(890);
    status.Fail();
  } else {
    log.Info("LocalPowerSourceChanged bit is 0, as expected\n");
  }

  // Without local power the ports stay off.
  const uint8_t count = s.portCount();
  // The counter is wider than the port number so that the loop also ends for a count of 255, where
  // a uint8_t would wrap to 0.
  for (uint32_t n = 1; n <= count; ++n) {
    // The sense is turned round here: a negative code is the refusal that is wanted, and success
    // is the failure.
    if (s.powerOnPort(static_cast<uint8_t>(n)) >= 0) {
      log.Error("Hub responded to SetPortFeature(PORT_POWER) with external power removed.");
      log.AssertUsb3(774);
      status.Fail();
    }
  }
  log.Info("Make sure all DS ports report PP=0\n");
  // A second pass, made after all the power requests, so that a port switched on by a request
  // naming another port is found as well.
  for (uint32_t n = 1; n <= count; ++n) {
    const auto p = static_cast<uint8_t>(n);
    if (!s.hasPort(p)) ThrowRunTime("Could not get hub DS port object\n");
    uint32_t word = 0;
    if (s.portStatus(p, word) < 0) ThrowRunTime("Error getting port status on DS port %d\n", static_cast<int>(n));
    if (Has(word, portbit::kPower)) {
      status.Fail();
      log.Error("Port %d showed PP=1 after removing local power\n", static_cast<int>(n));
      log.AssertUsb3(772);
    }
    if (Has(word, portbit::kConnection)) {
      status.Fail();
      log.Error("Port %d showed CCS=1 after removing local power\n", static_cast<int>(n));
      log.AssertUsb3(773);
    }
  }

  log.Info("  + Prompt : Attach the external power source of the HUT.");
  ShowMessage(s.prompts, "Attach the external power source of the HUT.\n\nPress OK to continue.");
  if (ParentShows(s, kParentConnectChange)) {
    log.Line(TEST_STATUS_FAIL, "Parent port of hub reported connect change.  Hub should not have disconnected when "
                               "local power was reattached.\n");
    status.Fail();
  }
  log.Info("NOTE: This state is USB 3.2 spec, Table 10-4, Row 6");
  flags = GetPowerStatusFlags(log, s);
  // The change is now required, not forbidden: it was cleared while the supply was off, so its
  // return must have set it anew.
  SelfPoweredCheck(log, status, flags, !Has(flags, powerflag::kLocalPowerChange), 910);

  log.Info("Warm reset, Re-enumerate, and configure the hub.");
  s.warmReset();
  if (!s.isHub()) ThrowRunTime("Device did not re-enumerate as a hub.");
  flags = GetPowerStatusFlags(log, s);
  // After the reset the change must be clear again, although nothing here cleared it by request;
  // assertion 922 marks this case.
  SelfPoweredCheck(log, status, flags, Has(flags, powerflag::kLocalPowerChange), 922);
}

// The prompt comes first because a hub that runs only on its own supply would not be on the bus to
// be found by the re-enumeration.
void EndPowerModeTest(checkkit::CheckLog& log, const PowerModeServices& s, bool reattach) {
  if (reattach) {
    log.Info("+ Prompt user to re-attach the external power source to the HUT.");
    ShowMessage(s.prompts, "Re-attach external power source to the HUT.\n\nPress OK to continue.");
  }
  if (s.releaseConfiguration) s.releaseConfiguration();
  log.Info("Re-enumerating all devices.\n");
  s.reEnumerateAll();
}

TEST_STATUS RunPowerModeTest(checkkit::CheckLog& log, const FrameServices& frame, const PowerModeServices& s,
                             uint8_t skipRemoval) {
  checkkit::TestStatusWord status;
  const bool skip = skipRemoval != 0;
  bool reattach = false;
  const auto body = [&] {
    if (!s.isHub()) ThrowRunTime("Device Under Test is not a hub\n");
    if (const RETURN_CODE started = frame.initialize(); started < 0) {
      status.Abort();
      ThrowRunTime("Test initialization failed.  Exiting test:  Error = 0x%08x", static_cast<uint32_t>(started));
    }
    const uint32_t hub = ReadHubStatus(s, "Couldn't get Hub Status.  Exiting test:  Error = 0x%08x");
    // The same mask serves both halves once they are split. A word of 0x00010001 passes, since
    // only bit 0 is set in each; 0x00040000 has bit 2 set in the change half and logs 921.
    if (Has(hub & 0xFFFFu, kHubStatusOtherBits)) {
      log.AssertUsb3(919);
      status.Fail();
    }
    if (Has(hub >> 16, kHubStatusOtherBits)) {
      log.AssertUsb3(921);
      status.Fail();
    }
    uint8_t maxPower = 0;
    uint8_t attributes = 0;
    if (const RETURN_CODE read = s.configuration(maxPower, attributes); read < 0) {
      log.AssertUsb3(52);
      log.AssertUsb3(69);
      status.Fail();
      ThrowRunTime("Couldn't get Config Descriptor.  Exiting test:  Error = 0x%08x", static_cast<uint32_t>(read));
    }
    // With the self-powered bit, 0xC0 and a maxPower of 0 lead to the self-powered-only check, and
    // 0xC0 with 50 to the dual one. Without it, 0x80 with 50 is bus power only and 0x80 with 0 is
    // invalid.
    const bool selfPowered = Has(attributes, kSelfPoweredAttribute);
    if (maxPower == 0 && !selfPowered) {
      log.Info("Hub Configuration Descriptor reported Power operation mode :\n  bMaxPower=0 and Self-powered=0 "
               "(Invalid)");
      log.Info("NOTE: This state is USB 3.1 spec, Table 10-4, Row 1");
      status.Fail();
      log.AssertUsb3(764);
    } else if (maxPower == 0) {
      CheckSelfPoweredOnlyHub(log, status, s, skip, reattach);
      // Agrees with what the check leaves on a normal return. If the check throws, this line is
      // not reached and the value it had set by then decides about the prompt.
      reattach = !skip;
    } else if (selfPowered) {
      CheckDualPoweredHub(log, status, s, skip, reattach);
      reattach = !skip;
    } else {
      log.Info("Hub Configuration Descriptor reported Power operation mode :\n  bMaxPower>0 and Self-powered=0 (Bus "
               "Power mode Only)");
      log.Info("NOTE: This state is USB 3.1 spec, Table 10-4, Row 4");
      // A hub without a supply of its own reports local power as lost from the start, and with no
      // change: a device status of 0 and a hub status of 0x00000001 pass.
      const uint16_t flags = GetPowerStatusFlags(log, s);
      if (Has(flags, powerflag::kSelfPowered)) {
        log.AssertUsb3(767);
        status.Fail();
      }
      if (!Has(flags, powerflag::kLocalPowerLost)) {
        log.AssertUsb3(909);
        status.Fail();
      }
      if (Has(flags, powerflag::kLocalPowerChange)) {
        log.AssertUsb3(910);
        status.Fail();
      }
    }
  };
  // Turns a KXRunTimeException into an aborted status and a log line, so that the next step still
  // runs; other exceptions pass through. The message goes in as an argument of "%s", so percent
  // signs in it are not read as conversions.
  const auto guarded = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (const KXRunTimeException& e) {
      status.Abort();
      log.AbortLine("%s", e.what());
    }
  };
  guarded(body);
  // The closing step runs however the body ended; an abort there is logged
  // and the test still ends.
  guarded([&] { EndPowerModeTest(log, s, reattach); });
  // Taken only after the closing step, so that an abort there counts too. The pointer given to
  // frame.stop is to a local and is good only during that call.
  const TEST_STATUS word = status.Value();
  return frame.stop(&word);
}

}  // namespace sshub
