// TD 10.01: a hub plugged in afresh reports no change bit; TD 10.16: a hot
// reset, a warm reset and a power cycle clear the remote wake masks of every
// downstream port.
#include <array>
#include <string>

#include <corekit/exceptions.h>

#include "format.h"
#include "re_enumerate.h"
#include "sshubtests/reset_tests.h"
#include "wire.h"

namespace sshub {

namespace {

// Runs two operator-assisted checks on a USB 3 hub, reaching hardware, clock and prompts through
// callbacks the caller supplies. RunFreshAttachTest and RunWakeMaskResetTest each wrap a body
// function. A failed precondition throws and ends the body, while a wrong hub reaction is logged
// and the body goes on. The wake test depends on its order: port masks set, hub reset, function
// wake enabled, upstream link suspended, and only then port events, with silence as the passing
// result. Both entry points catch the run-time exception, print it and return the result of
// s.stop().
constexpr uint8_t kWakeOnEveryEvent = 7;  // connect, disconnect and over-current
constexpr uint8_t kResume = 15;
constexpr uint8_t kRemoteWakeupAttribute = 0x20;
constexpr uint16_t kFunctionRemoteWakeEnabled = 0x0002;
constexpr uint32_t kOverCurrentModeFirstBit = 3;
constexpr uint16_t kNoOverCurrentProtection = 2;
constexpr uint32_t kLinkWaitMs = 100;
constexpr uint32_t kLinkPollMs = 10;

// Ports count from 1 and mask bits from 0, so port 3 is bit 2 and a mask of 0x0004 excludes just
// that port. The port must be at least 1, because port - 1 is unsigned and would wrap for 0.
bool Accessible(uint16_t inaccessible, uint32_t port) { return GetMaskBits(inaccessible, port - 1, 1) == 0; }

// The change bits a freshly enumerated hub must show clear, in the order they are named.
struct ChangeBit {
  uint32_t bit;  // of wPortChange
  const char* name;
};
// Entries hold bit positions, not masks, because the status loop passes each one to GetMaskBits.
constexpr std::array<ChangeBit, 6> kFreshChangeBits{{{0, "C_PORT_CONNECTION"},
                                                     {3, "C_PORT_OVER_CURRENT"},
                                                     {4, "C_PORT_RESET"},
                                                     {5, "C_PORT_BH_RESET"},
                                                     {6, "C_PORT_LINK_STATE"},
                                                     {7, "C_PORT_CONFIG_ERROR"}}};

// The update callback may be unset, so callers go through here rather than testing it themselves.
// An abort of the run can throw out of this call.
void Refresh(const OperatorPrompts& prompts) {
  if (prompts.update) prompts.update(false, false);
}

// Waits until the very hub that was unplugged is back at its place; only an
// abort of the run (thrown by the refresh) ends the wait otherwise.
void WaitForSameHub(checkkit::CheckLog& log, const FreshAttachServices& s, const HubLocation& at,
                    const HubIdentity& saved) {
  // There is no time limit. A different hub at the right place is reported and then polled again,
  // so its error line repeats once per pass until the saved hub returns.
  while (true) {
    if (s.findHub(at)) {
      log.Info("Found hub at location: Root Port: %u, Route String: 0x%05X.", static_cast<uint32_t>(at.rootPort),
               at.routeString);
      HubIdentity found;
      if (!s.foundIdentity(found)) ThrowRunTime("Couldn't get hub ID for DUT.");
      if (found == saved) {
        // Adoption comes only after the identities match, so a wrong hub is never taken over for
        // the rest of the test.
        s.adoptFound();
        return;
      }
      log.Error("You must continue testing with the same hub.");
    }
    Refresh(s.prompts);
    s.clock.sleepMs(kReattachPollMs);
  }
}

// Records the hub's identity and location while it is still attached, has the operator empty the
// ports and replug the hub, then reads the change bits of each accessible port.
void FreshAttachBody(checkkit::CheckLog& log, const FreshAttachServices& s, uint16_t inaccessible, uint8_t embedded) {
  if (const RETURN_CODE started = s.initialize(); started < 0) {
    ThrowRunTime("Test initialization failed.  Exiting test:  Error = 0x%08X.", static_cast<uint32_t>(started));
  }
  if (!s.isHub()) ThrowRunTime("Device Under Test is not a hub.");
  // This is a normal return, not a throw, so the caller prints no exception lines and still
  // returns s.stop().
  if (embedded == 1) {
    log.Info("HUT is embedded.  Skipping...");
    return;
  }
  uint8_t ports = 0;
  uint16_t characteristics = 0;
  if (const RETURN_CODE read = s.hubDescriptor(ports, characteristics); IsFailure(read)) {
    ThrowRunTime("Couldn't get hub descriptor.  Error = 0x%08x", static_cast<uint32_t>(read));
  }
  HubIdentity saved;
  if (!s.identity(saved)) ThrowRunTime("Couldn't get hub ID for DUT.");

  Refresh(s.prompts);
  if (IsFailure(s.deviceConfiguration(0, inaccessible, false))) {
    ThrowRunTime("User failed to remove all devices from DS ports\n");
  }
  bool anyAccessible = false;
  // Stops at the first accessible port; a hub reporting zero ports leaves the flag false.
  for (uint32_t p = 1; p <= ports && !anyAccessible; ++p) anyAccessible = Accessible(inaccessible, p);
  if (anyAccessible) {
    // The last argument selects the wanted state: true for devices attached, false for ports
    // empty. The attach and detach pass gives the ports real connection changes before the replug,
    // and is skipped when the operator can reach no port.
    if (IsFailure(s.deviceConfiguration(0, inaccessible, true))) {
      ThrowRunTime("User failed to attach device to Hub Under Test.");
    }
    // Unlike the failures around it, this one is logged without a throw, so the replug part still
    // runs.
    if (IsFailure(s.deviceConfiguration(0, inaccessible, false))) {
      log.AbortLine("Not all devices disconnected from Hub Under Test.");
    } else {
      log.Info("Devices disconnected from all ports.");
    }
  }

  // The location must be read before the operator unplugs the hub, since the wait below searches
  // for it there.
  const HubLocation at = s.location();
  ShowMessage(s.prompts,
              "Disconnect Hub Under Test.  Leave external power attached, if hub is self-powered.\n\nPress 'OK' when "
              "done.");
  // This prompt has to stay up while the wait polls, so it has no timeout and is closed explicitly
  // once the hub is back.
  s.prompts.open("Re-attach Hub Under Test to the same port.", wire::kNoTimeout, nullptr);
  WaitForSameHub(log, s, at, saved);
  s.prompts.close();
  Refresh(s.prompts);

  // A USB hub serves port requests only once it is configured, so this has to precede the status
  // loop.
  if (const RETURN_CODE configured = s.setConfiguration(); IsFailure(configured)) {
    ThrowRunTime("Unable to configure hub. (Status = 0x%08X)", static_cast<uint32_t>(configured));
  }
  for (uint32_t p = 1; p <= ports; ++p) {
    if (!Accessible(inaccessible, p)) {
      log.Info("User declares inaccessible port %d.  Skipping...", p);
      continue;
    }
    log.Info("Getting status for port #%u.", p);
    // The upper half of the status word is wPortChange. A word of 0x00110203 gives 0x0011, so bits
    // 0 and 4 are set and C_PORT_CONNECTION and C_PORT_RESET are each reported.
    const auto change = static_cast<uint16_t>(s.portStatus(static_cast<uint8_t>(p)) >> 16);
    bool anySet = false;
    for (const ChangeBit& bit : kFreshChangeBits) {
      if (GetMaskBits(change, bit.bit, 1) == 0) continue;
      anySet = true;
      log.Error("%s bit should be 0 directly after Enumeration.", bit.name);
      log.AssertUsb3(980);
    }
    if (!anySet) log.Info("All change bits for port #%u are cleared. (as expected)", p);
  }
}

// ---- TD 10.16 ----

struct ResetRound {
  const char* kind;
  bool warm;
  // Takes precedence over warm, which is not read in a power cycle round.
  bool powerCycle;
};
// The power cycle must stay last, because an embedded hub runs just the first two rows.
constexpr std::array<ResetRound, 3> kResetRounds{{{"Hot reset", false, false},
                                                  {"Warm reset", true, false},
                                                  {"Disconnect and power cycle", false, true}}};

// Indexed by a two-bit field, so the four entries cover each possible value from 0 to 3.
constexpr std::array<const char*, 4> kOverCurrentModes{{"Global", "By Port", "NONE", "<Not Specified>"}};

// After an event on a downstream port: a hub whose link left U3 woke the
// host for it, which the reset should have made impossible.
void CheckNoWake(checkkit::CheckLog& log, const WakeMaskServices& s, const ParentPort& parent, const char* line,
                 const char* kind) {
  // Zero means the link did change state. Any other result means the hub stayed quiet, which is
  // the pass and logs nothing here.
  if (WaitForLinkStateChange(log, parent, s.clock) != 0) return;
  // A resume pending on the root port is completed first. Its return value is not needed, since
  // the link change alone already counts as the failure.
  CheckRootPortWake(log, s);
  log.AssertUsb3(1012);
  log.Error(line, kind);
}

// Arms the wake masks, applies one kind of reset, then provokes connect, disconnect and, where
// supported, over-current events under a suspended link. Any throw ends the remaining rounds as
// well.
void RunResetRound(checkkit::CheckLog& log, const WakeMaskServices& s, const ResetRound& round, uint8_t ports,
                   uint16_t characteristics, uint16_t inaccessible) {
  log.Info("\n");
  for (uint32_t p = 1; p <= ports; ++p) {
    if (!Accessible(inaccessible, p)) {
      log.Info("User declares Port %d is inaccessible.  Skipping for this test iteration.", p);
      continue;
    }
    log.Info("Sending SetPortFeature(PORT_REMOTE_WAKE_MASK) request to port %d.", p);
    // All three wake sources are armed before the reset; otherwise a quiet hub afterwards would
    // not show that the reset cleared anything.
    s.setWakeMask(static_cast<uint8_t>(p), kWakeOnEveryEvent);
    Refresh(s.prompts);
  }

  log.Info("\n%s and re-enumerate the hub.", round.kind);
  if (round.powerCycle) {
    // Taken before the prompt, while the hub is still connected, so it can be found again at the
    // same place.
    const HubLocation at = s.location();
    ShowMessage(s.prompts, "Disconnect and cycle power and reconnect the hub.\n\nPress OK to continue.");
    if (const RETURN_CODE found = s.findHubAt(at); found < 0) {
      ThrowRunTime("Couldn't find hub at location: Root Port: %u, Route String: 0x%05X. Status=0x%08X.",
                   static_cast<uint32_t>(at.rootPort), at.routeString, static_cast<uint32_t>(found));
    }
  } else if (const RETURN_CODE reset = s.reset(round.warm); reset < 0) {
    ThrowRunTime(round.warm ? "Unable to find Hub Under Test after warm reset. Status=0x%08X."
                            : "Unable to find Hub Under Test after hot reset. Status=0x%08X.",
                 static_cast<uint32_t>(reset));
  }

  if (!s.isHub()) ThrowRunTime("Device Under Test is not a hub.");
  log.Info("Enabling Function Remote wake on hub.");
  // Function wake is enabled after the reset, because a hub with it off could stay quiet whatever
  // its port masks hold and the round would prove nothing.
  if (IsFailure(s.enableHubWake())) ThrowRunTime("EnableFunctionRemoteWakeup for the device failed.");
  uint16_t interface = 0;
  if (IsFailure(s.interfaceStatus(interface))) ThrowRunTime("GetStatus for the Interface failed.");
  // Bit 1 is the enabled state: 0x0003 passes, while 0x0001 has only bit 0 set and throws.
  if ((interface & kFunctionRemoteWakeEnabled) == 0) ThrowRunTime("Function Remote wake bit is not set");

  log.Info("Suspending UFP of hub\n");
  const ParentPort parent = s.parent();
  // CheckNoWake looks for the link leaving its state, so U3 must be confirmed by the wait below
  // before the operator touches a port.
  SetParentPortFeature(parent, feature::kPortLinkState, kU3);
  if (const RETURN_CODE waited = WaitForParentLinkState(log, parent, kU3, kLinkWaitMs, kLinkPollMs, s.clock);
      IsFailure(waited)) {
    ThrowRunTime("Could not enter port link state U3 on the Hub UFP.  Error = 0x%08x", static_cast<uint32_t>(waited));
  }

  for (uint32_t p = 1; p <= ports; ++p) {
    if (!Accessible(inaccessible, p)) {
      log.Info("User declares Port %d is inaccessible.  Excluding for this test iteration.", p);
      continue;
    }
    ShowPortMessage(s.prompts, "Connect Enhanced SS Device to DS port %d.\n\nPress OK to continue.", p);
    CheckNoWake(log, s, parent, "UFP resumed to U0 on DFP connect.  Conn_RWEnable was not cleared by %s\n", round.kind);
    ShowPortMessage(s.prompts, "Disconnect Enhanced SS Device from DS port %d.\n\nPress OK to continue.", p);
    CheckNoWake(log, s, parent, "UFP resumed to U0 on DFP disconnect.  Disconn_RWEnable was not cleared by %s.",
                round.kind);
    Refresh(s.prompts);
  }
  // Bits 3 and 4 hold the protection mode. Characteristics of 0x0010 give 2, no protection, and
  // skip this part; 0x0008 gives 1, per port, and runs it.
  if (GetMaskBits(characteristics, kOverCurrentModeFirstBit, 2) != kNoOverCurrentProtection) {
    for (uint32_t p = 1; p <= ports; ++p) {
      if (!Accessible(inaccessible, p)) {
        log.Info("User declares Port %d is inaccessible.  Excluding for this test iteration.", p);
        continue;
      }
      ShowMessage(s.prompts, Printf("Generate overcurrent to DS port %d.\n\nPress OK to continue.", p));
      CheckNoWake(log, s, parent, "UFP resumed to U0 on DFP disconnect.  OC_RWEnable was not cleared by %s.",
                  round.kind);
      Refresh(s.prompts);
    }
  }

  // Each round ends with a hot reset, whatever its own kind, and with empty ports, so the next
  // round starts from the same state.
  if (s.reset(false) < 0 || !s.isHub()) ThrowRunTime("Failed to reset and re-enumerate hub.");
  Refresh(s.prompts);
  if (IsFailure(s.deviceConfiguration(0, inaccessible, false))) ThrowRunTime("Device not disconnected.");
  log.Info("There are no devices connected on any DS ports of HUT.");
}

void WakeMaskBody(checkkit::CheckLog& log, const WakeMaskServices& s, uint16_t inaccessible, uint8_t embedded) {
  if (const RETURN_CODE started = s.initialize(); started < 0) {
    ThrowRunTime("Test initialization failed.  Exiting test:  Error = 0x%08x", static_cast<uint32_t>(started));
  }
  if (!s.isHub()) ThrowRunTime("Device Under Test is not a hub.");
  uint8_t ports = 0;
  uint16_t characteristics = 0;
  if (const RETURN_CODE read = s.hubDescriptor(ports, characteristics); IsFailure(read)) {
    ThrowRunTime("Couldn't get hub descriptor.  Error = 0x%08X", static_cast<uint32_t>(read));
  }
  bool anyAccessible = false;
  for (uint32_t p = 1; p <= ports && !anyAccessible; ++p) anyAccessible = Accessible(inaccessible, p);
  if (!anyAccessible) {
    log.Info("User Declares HUT has no accessible ports.");
    return;
  }
  uint8_t attributes = 0;
  if (const RETURN_CODE read = s.configurationAttributes(attributes); IsFailure(read)) {
    log.AssertUsb3(52);
    log.AssertUsb3(69);
    ThrowRunTime("Couldn't get Config Descriptor.  Exiting test:  Error = 0x%08x", static_cast<uint32_t>(read));
  }
  log.Info("ConfigDescriptor.bmAttributes = 0x%x\n", attributes);
  // Remote wakeup is bit 5: attributes of 0xE0 pass, while 0xC0 end the test with an abort line
  // and no exception.
  if ((attributes & kRemoteWakeupAttribute) == 0) {
    log.AbortLine("HUT does not report Remote Wake support.  Cannot run test.");
    return;
  }
  log.Info("HubDescriptor.wHubCharacteristics = 0x%x\n", characteristics);
  log.Info("Overcurrent protection = %s\n", kOverCurrentModes[GetMaskBits(characteristics, kOverCurrentModeFirstBit, 2)]);
  log.Info("\nTesting that port remote wake mask of all DS ports are cleared by hub reset:");
  if (IsFailure(s.deviceConfiguration(0, inaccessible, false))) ThrowRunTime("Downstream device(s) not disconnected\n");
  log.Info("Verified that there are no removable devices connected on DS ports of HUT.");

  // An embedded hub gets the hot and warm resets but not the round in which the operator
  // disconnects it.
  const size_t rounds = embedded == 1 ? 2 : kResetRounds.size();
  for (size_t r = 0; r < rounds; ++r) RunResetRound(log, s, kResetRounds[r], ports, characteristics, inaccessible);
}

}  // namespace

TEST_STATUS RunFreshAttachTest(checkkit::CheckLog& log, const FreshAttachServices& s, uint16_t inaccessible,
                               uint8_t embedded) {
  // Declared outside the try block, this guard is destroyed after s.stop() has been evaluated,
  // also when the body threw.
  const ReEnumerateOnExit again(s.reEnumerate);
  try {
    FreshAttachBody(log, s, inaccessible, embedded);
  } catch (const KXRunTimeException& e) {
    // A throw during the replug wait skips the body's own close, so the prompt is taken down here.
    s.prompts.close();
    s.exceptionLines(e.what());
  }
  return s.stop();
}

// The span points at an array with static storage, so it stays valid for the whole run.
std::span<const char* const> OverCurrentModeNames() { return kOverCurrentModes; }

// The format needs exactly one integer conversion, which receives the port number.
void ShowPortMessage(const OperatorPrompts& prompts, const char* format, uint32_t port) {
  ShowMessage(prompts, Printf(format, port));
}

// Returns true only when the root port was in Resume and has been brought back to U0. Having no
// root port, or one in another state, gives false and logs nothing; failing to reach U0 throws.
bool CheckRootPortWake(checkkit::CheckLog& log, const WakeMaskServices& s) {
  const std::optional<ParentPort> root = s.rootUpstream();
  if (!root) return false;
  if (GetParentPortLinkState(*root) != kResume) return false;
  log.Line(TEST_STATUS_FAIL, "Wakeup signal detected on root port.");
  // On a USB 3 root port the host finishes a device-initiated resume by writing U0; until then the
  // port stays in Resume.
  SetParentPortFeature(*root, feature::kPortLinkState, kU0);
  if (const RETURN_CODE waited = WaitForParentLinkState(log, *root, kU0, kLinkWaitMs, kLinkPollMs, s.clock);
      IsFailure(waited)) {
    ThrowRunTime("Could not enter port link state U0 on the Hub UFP.  Error = 0x%08x", static_cast<uint32_t>(waited));
  }
  return true;
}

TEST_STATUS RunWakeMaskResetTest(checkkit::CheckLog& log, const WakeMaskServices& s, uint16_t inaccessible,
                                 uint8_t embedded) {
  try {
    WakeMaskBody(log, s, inaccessible, embedded);
  } catch (const KXRunTimeException& e) {
    s.exceptionLines(e.what());
  }
  return s.stop();
}

}  // namespace sshub
