// The unacknowledged connect scenario: a device plugged into the port under
// test and its connect change left standing, the port's remote wake on
// connect armed and the hub's function remote wake enabled, the hub's link
// suspended; the hub must wake the host by itself. The device tree is
// enumerated again on every way out.
#include <string>

#include <checkkit/frame.h>
#include <corekit/exceptions.h>

#include "format.h"
#include "re_enumerate.h"
#include "sshubtests/scenarios.h"

namespace sshub {

namespace {

constexpr uint8_t kRemoteWakeMaskSelector = 27;
constexpr uint8_t kWakeOnConnect = 1;
constexpr uint8_t kCPortLinkState = 25;
constexpr uint8_t kLinkStateChange = 37;
constexpr uint8_t kLinkStateSelector = 36;
constexpr uint32_t kResume = 15;
// Bit 22 of the whole status word is bit 6 of its change half, the C_PORT_LINK_STATE entry of the
// table below.
constexpr uint32_t kPlc = 1u << 22;
constexpr uint32_t kSuspendRounds = 1000;
// 500 rounds of 10 ms make the 5 seconds that the failure message in WaitForHubRemoteWake states
// as fixed numbers. Change them together.
constexpr uint32_t kWakeRounds = 500;
constexpr uint32_t kWakeRoundMs = 10;
constexpr uint32_t kNotificationRounds = 50;
constexpr uint32_t kNotificationWaitMs = 100;
constexpr size_t kNotificationRequests = 3;
constexpr uint8_t kDeviceNotificationSubtype = 6;
constexpr uint8_t kFunctionWakeType = 1;

// The link state is bits 5 to 8 of the status word. For example 0x0263 >> 5 = 0x13, and the low
// four bits give 3; 0x01E3 gives 15, which is kResume.
uint32_t LinkOf(uint32_t word) { return (word >> 5) & 0xF; }

// The other ports' change bits that must be clear, in the order they are named.
struct ChangeBit {
  // Counted from the start of the upper half, so the caller must shift the status word right by 16
  // before testing it.
  uint32_t bit;  // of wPortChange
  const char* name;
};
// Bits 1 and 2 of the change half are not listed, so they are not tested.
constexpr std::array<ChangeBit, 6> kChangeBits{{{0, "C_PORT_CONNECTION"},
                                                {3, "C_PORT_OVER_CURRENT"},
                                                {4, "C_PORT_RESET"},
                                                {5, "C_PORT_BH_RESET"},
                                                {6, "C_PORT_LINK_STATE"},
                                                {7, "C_PORT_CONFIG_ERROR"}}};

// The notification requests are cancelled however the wait ends.
class CancelOnExit {
 public:
  // Keeps a reference, so the requests must outlive this object. Copying is deleted because each
  // copy would cancel once more.
  explicit CancelOnExit(const NotificationRequests& requests) : requests_(requests) {}
  ~CancelOnExit() {
    if (requests_.cancel) requests_.cancel();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  const NotificationRequests& requests_;
};

void LogReEnumerating(checkkit::CheckLog& log) { log.Info("Re-enumerating device tree."); }

void PrintStatus(const UpstreamPort& parent, uint32_t word, int verbosity) {
  if (parent.printStatus) parent.printStatus(word, verbosity);
}

// Hands the raw result back for the caller to act on. An error code is logged as an error and does
// not throw; callers compare with kBitSet, so for them a failed read counts as not set.
RETURN_CODE CheckLinkStateChangeBit(checkkit::CheckLog& log, const UpstreamPort& parent) {
  const RETURN_CODE state = parent.bitState(kLinkStateChange);
  uint32_t word = 0;
  parent.status(word);  // a failed read leaves the word of zeros, printed as it is
  const char* name = state == kBitSet ? "SET" : state == kBitClear ? "RESET" : state == 0x2002 ? "UNDEFINED" : "UNKNOWN";
  log.Line(state >= 0 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Bit State = %s (0x%08X).", name,
           static_cast<uint32_t>(state));
  PrintStatus(parent, word, 3);
  return state;
}

// Returns true when the parent port was seen suspended, or in a state it could have reached by a
// quick wake. It gives up after 1000 rounds of at least 1 ms each, and the caller then fails the
// scenario.
bool WaitForParentSuspend(checkkit::CheckLog& log, const ScenarioServices& s, const UpstreamPort& parent) {
  log.Info(
      "\nWaiting for either a Suspend (U3) or Resume (possible if Hub Under Test leaves Suspend too fast) on parent "
      "port.");
  for (uint32_t round = 0; round < kSuspendRounds; ++round) {
    s.clock.sleepMs(1);
    uint32_t word = 0;
    bool done = false;
    const bool read = !IsFailure(parent.status(word));  // a failed read is not done: the polling goes on
    const uint32_t link = LinkOf(word);
    if (read && parent.isRoot) {
      // Resume counts for a root port if the link change bit is set with it, as in 0x004001E3,
      // where the link field is 15 and bit 22 is set. Without that bit the polling goes on.
      done = link == kU3 || (link == kResume && (word & kPlc) != 0);
    } else if (read && link == kU3) {
      done = true;
    } else if (read && link == kU0) {
      log.Warning(
          "Parent port reports that it is in U0 state. KX cannot confirm whether port transitioned there from U3.");
      done = true;
    }
    PrintStatus(parent, word, 4);
    if (done) return true;
  }
  return false;
}

}  // namespace

// Expects the parent port to be suspended already. A link that stays down or a missing
// notification is recorded and the later checks still run; a user abort in the first wait or a
// failed resume returns early. The result is ORed into the scenario's status by the caller.
TEST_STATUS WaitForHubRemoteWake(checkkit::CheckLog& log, const ScenarioServices& s, const UpstreamPort& parent) {
  log.Info("\nWaiting for Hub Under Test to generate a remote wake.");
  checkkit::TestStatusWord local;
  // Set up before the requests are issued, so that they are cancelled on the early returns and on
  // an exception too.
  const CancelOnExit cancel(s.notifications);
  // Issued before the link is watched, so that a notification sent right at the wake finds a
  // request waiting for it.
  s.notifications.issue(kNotificationRequests);

  std::optional<uint32_t> leftIn;
  for (uint32_t round = 0; round < kWakeRounds; ++round) {
    uint32_t word = 0;
    // A failed read counts as not done: the wait goes on.
    const bool read = !IsFailure(parent.status(word));
    // A failed read can leave the word at zero, whose link field is that of U0. The read test
    // below keeps this from passing as a wake.
    const uint32_t link = LinkOf(word);
    // A root port may be held in Resume until the host completes the resume, so this already
    // counts as having left U3. Below another hub, U0 is required.
    if (read && (link == kU0 || (parent.isRoot && link == kResume))) {
      log.Info("Port link state change detected.");
      PrintStatus(parent, word, 3);
      leftIn = round;
      break;
    }
    if (s.verboseLine) s.verboseLine("Checked Link State on parent port.");
    PrintStatus(parent, word, 4);
    s.clock.sleepMs(kWakeRoundMs);
    if (s.abortRequested && s.abortRequested()) {
      log.AbortLine("User aborted test: link state of Port Under Test did not leave U3.");
      return TEST_STATUS_ABORT | TEST_STATUS_SUCCESS;
    }
  }
  if (leftIn) {
    // The round is counted as if it had ended: round 0 is logged as 0.010 seconds and round 99 as
    // 1.000 second, without the plural. The figure counts the sleeps and not the time spent on
    // reads.
    const uint32_t ms = (*leftIn + 1) * kWakeRoundMs;
    log.Info("Parent Port has left U3 in %d.%03d second%s.", ms / 1000, ms % 1000, ms == 1000 ? "" : "s");
  } else {
    local.Fail();
    log.Line(TEST_STATUS_FAIL, "Parent Port has not left U3 after %d.%03d second%s.", 5, 0, "s");
  }

  log.Info("Resuming the parent port...");
  // Requested whether or not the hub woke by itself, because the checks below need the link up. If
  // it fails they would have nothing to test, so the function ends with an abort.
  if (IsFailure(parent.resume())) {
    log.AbortLine("Request to resume the parent port failed.");
    local.Abort();
    return local.Value();
  }
  log.Info("Resumed the parent port.");
  log.Info("Checking PortLinkStateChange bit.");
  if (CheckLinkStateChangeBit(log, parent) == kBitSet) {
    log.Info("Clearing Port Link State Change bit.");
    // A change bit that cannot be cleared is logged and does not affect the verdict.
    if (const RETURN_CODE cleared = parent.clearFeature(kCPortLinkState); cleared < 0) {
      log.Error("Unable to Clear Port Link State Change bit. (status=0x%08X)", static_cast<uint32_t>(cleared));
    }
  }

  log.Info("\nChecking for DEV_NOTIFICATION.  This may take up to 5 seconds.\n");
  bool woke = false;
  const NotificationRequests& requests = s.notifications;
  for (uint32_t round = 0; round < kNotificationRounds; ++round) {
    // An abort here leaves woke false, so it ends up as the failure for a missing wake event and
    // the link checks still run.
    if (s.prompts.update && s.prompts.update(false, false) == kAborted) {
      log.Error("User aborted test: did not receive DEV_NOTIFICATION.");
      break;
    }
    std::optional<size_t> done;
    // The requests are waited for in turn, and the first one found complete is handled. If none
    // is, the next round starts again at request 0.
    for (size_t i = 0; i < kNotificationRequests && !done; ++i) {
      if (requests.wait(i, kNotificationWaitMs)) done = i;
    }
    if (!done) continue;
    const HostNotification n = requests.take(*done);
    log.Info("Received notification from host controller: %s\n", requests.kindName(n.kind));
    if (n.kind != 0) {
      log.Info("\tSkipping this notification since it is not DEV_NOTIFICATION\n");
      // The completed request is issued again so that all three stay open. A run of other
      // notifications uses up rounds but cannot use up the requests.
      requests.reissue(*done);
      continue;
    }
    // Both fields share the first byte: 0x16 gives subtype 6 from the low half and type 1 from the
    // high half, the pair accepted below.
    const auto subtype = static_cast<uint8_t>(n.firstByte & 0xF);
    const auto type = static_cast<uint8_t>(n.firstByte >> 4);
    log.Info("Notification SubType = %d %s  (should be DEV_NOTIFICATION) \n", subtype, requests.subtypeName(subtype));
    log.Info("Notification Type = %d %s (should be FUNCTION_REMOTE_WAKE) \n", type, requests.typeName(type));
    if (subtype != kDeviceNotificationSubtype) {
      log.Error("Incorrect SubType\n");
    } else if (type != kFunctionWakeType) {
      log.Error("Incorrect Type\n");
    } else {
      log.Info("Parent port saw remote wakeup\n");
      woke = true;
    }
    // The first device notification decides. One with the wrong subtype or type is not followed by
    // a wait for a better one.
    break;
  }
  // CancelOnExit cancels again when the function returns, so cancel has to stand being called
  // twice.
  requests.cancel();

  const auto logWakeRows = [&log] {
    for (uint32_t tag : {37u, 111u, 145u}) log.AssertUsb3(tag);
  };
  if (!woke) {
    log.Error("Did not receive a wakeup event or the event was incorrect\n");
    logWakeRows();
    log.Info(
        "\nA failure to generate Function Remote Wake may be waived if the Device Under Test meets these "
        "requirements:\n\t* Device requires the client driver to be loaded to generate the wake event.\n\t* Device "
        "demonstrates remote wake from S3 during Interoperability testing.\n");
    local.Fail();
  }
  // Gives the link 200 ms to settle before its state is judged.
  s.clock.sleepMs(200);
  const RETURN_CODE state = parent.bitState(kLinkStateSelector);
  const uint32_t link = static_cast<uint32_t>(state) & 0xFFFFFFu;
  // The sign has to be tested on the unmasked result: cut to 24 bits, an error code would look
  // like some link state.
  if (state < 0 || link != kU0) {
    log.Error("Expected link to be at U0\n");
    if (parent.printLinkState) parent.printLinkState(link);
    logWakeRows();
    local.Fail();
  } else {
    log.Info("Link went into U0 (as expected).");
  }
  // A link in U0 does not prove that the hub answers, so one descriptor read is made to show that
  // it takes requests again.
  if (IsFailure(s.readDeviceDescriptor())) {
    log.Line(TEST_STATUS_FAIL, "Attempt to get device descriptor failed after parent port resumed\n");
    local.Fail();
  }
  return local.Value();
}

// Works in a fixed order: plug, check the change bits, arm the wake, suspend the parent port, then
// hand over to WaitForHubRemoteWake. Nothing here clears the connect change of the port under
// test, since that standing change is what the hub has to wake for.
TEST_STATUS UnacknowledgedConnectAndRemoteWake(checkkit::CheckLog& log, const ScenarioServices& s, uint8_t port,
                                               uint32_t timeoutMs, uint16_t inaccessible) {
  checkkit::TestStatusWord status;
  status.Set(s.pointers);
  // Declared outside the try block, so it acts after the handler as well. The return value is
  // worked out before its destructor runs, so enumerating again does not alter the verdict.
  const ReEnumerateOnExit again(s.reEnumerate);
  try {
    if (!PointersUsable(s.pointers)) ThrowRunTime("Error initializing objects.");
    if (!s.isHub) ThrowRunTime("Device Under Test is not a hub\n");
    uint8_t ports = 0;
    uint16_t removable = 0;
    if (const RETURN_CODE read = s.hubDescriptor(ports, removable); IsFailure(read)) {
      ThrowRunTime("Couldn't get hub descriptor.  Status = 0x%08X", static_cast<uint32_t>(read));
    }
    bool anyOpen = false;
    // A hub that reports no ports leaves anyOpen false and is skipped as a success. With two
    // ports, mask 0x0003 does the same, while 0x0001 leaves port 2 open.
    for (uint32_t p = 1; p <= ports; ++p) anyOpen = anyOpen || GetMaskBits(inaccessible, p - 1, 1) == 0;
    if (!anyOpen) {
      log.Info("User reports that there are no open ports on Hub Under Test.  Skipping this test.");
      LogReEnumerating(log);
      return TEST_STATUS_SUCCESS;
    }
    if (port >= 1 && GetMaskBits(inaccessible, port - 1u, 1) != 0) {
      log.Info("User reports that port %u is inaccessible.  Skipping this test.", static_cast<uint32_t>(port));
      LogReEnumerating(log);
      return TEST_STATUS_SUCCESS;
    }
    s.modal(Printf("Please plug in device to port %u. Hit 'OK' when done.", static_cast<uint32_t>(port)), timeoutMs);
    s.clock.sleepMs(100);

    for (uint32_t p = 1; p <= ports; ++p) {
      if (GetMaskBits(inaccessible, p - 1, 1) != 0) {
        log.Info("User declares inaccessible port %d.  Skipping...", p);
        continue;
      }
      if (s.prompts.update) s.prompts.update(false, false);
      const auto n = static_cast<uint8_t>(p);
      if (!s.ports.hasPort(n)) ThrowRunTime("Couldn't get downstream port #%u from Hub Under Test.", p);
      uint32_t word = 0;
      if (const RETURN_CODE read = s.ports.status(n, word); IsFailure(read)) {
        ThrowRunTime("Couldn't get port status for port #%u. (status=0x%08X)", p, static_cast<uint32_t>(read));
      }
      const auto change = static_cast<uint16_t>(word >> 16);
      // The port under test is judged by its connection bit and its connect change alone. Both are
      // looked at even if the first is missing, and a failure does not end the scenario.
      if (p == port) {
        if ((word & 1u) != 0) {
          log.Info("PORT_CONNECTION on port %u (Port Under Test) is set.", p);
        } else {
          log.Error("PORT_CONNECTION on port %u (Port Under Test) is not set.", p);
          log.AssertUsb3(929);
          status.Fail();
        }
        if ((change & 1u) != 0) {
          log.Info("C_PORT_CONNECTION on port %u (Port Under Test) is set.", p);
        } else {
          log.Error("C_PORT_CONNECTION on port %u (Port Under Test) is not set.", p);
          log.AssertUsb3(959);
          status.Fail();
        }
        continue;
      }
      bool anySet = false;
      for (const ChangeBit& bit : kChangeBits) anySet = anySet || GetMaskBits(change, bit.bit, 1) != 0;
      if (!anySet) {
        log.Info("All change bits for port #%u are cleared.  (as expected)", p);
        continue;
      }
      log.Error("Unexpected change bit set on port #%u.", p);
      // A second pass names each bit that is set; the first pass just chose between the two
      // outcomes.
      for (const ChangeBit& bit : kChangeBits) {
        if (GetMaskBits(change, bit.bit, 1) == 0) continue;
        status.Fail();
        log.Error("%s bit should be 0 directly after Enumeration.", bit.name);
        log.AssertUsb3(980);
      }
    }

    // The loop does not prove this port exists: a number of 0 or one above the descriptor's count
    // is not visited there.
    if (!s.ports.hasPort(port)) {
      ThrowRunTime("Couldn't get port %u of Hub Under Test: NULL pointer.", static_cast<uint32_t>(port));
    }
    log.Info("\nEnabling Remote Wake on Connect for port %u of Hub Under Test.", static_cast<uint32_t>(port));
    // Arming has to come before the parent port is suspended, as the hub takes no requests while
    // its own link is in U3.
    if (IsFailure(s.setFeature(port, kRemoteWakeMaskSelector, kWakeOnConnect))) {
      ThrowRunTime("SetPortFeature(PORT_REMOTE_WAKE_MASK) on port %u failed.", static_cast<uint32_t>(port));
    }
    log.Info("\nEnabling Function Remote Wake on Hub Under Test.");
    if (const RETURN_CODE enabled = s.enableHubFunctionWake(); IsFailure(enabled)) {
      ThrowRunTime("Function Remote Wake failed. (status = 0x%08X)", static_cast<uint32_t>(enabled));
    }
    s.clock.sleepMs(100);
    const std::optional<UpstreamPort> parent = s.parent();
    if (!parent) ThrowRunTime("Couldn't get parent port object: NULL pointer.");
    log.Info("\nSuspending parent port.");
    if (const RETURN_CODE suspended = parent->suspend(); IsFailure(suspended)) {
      ThrowRunTime("Unable to suspend parent port of Device Under Test. (status = 0x%08X)",
                   static_cast<uint32_t>(suspended));
    }
    // A parent port that does not suspend is a failure of the scenario and not an abort, so it
    // returns here without an exception.
    if (!WaitForParentSuspend(log, s, *parent)) {
      status.Fail();
      log.Error("Could not suspend the parent port for testing\n");
      log.AssertUsb2(131);
      LogReEnumerating(log);
      return status.Value();
    }
    log.Info("Suspended the parent port of the device.");
    if (parent->printLinkState) parent->printLinkState(static_cast<uint32_t>(parent->bitState(kLinkStateSelector)) & 0xFFFFFFu);
    // Cleared so that a link change found after the wake is a new one and not left over from this
    // suspend.
    if (CheckLinkStateChangeBit(log, *parent) == kBitSet) {
      log.Info("Clearing Port Link State Change bit.");
      parent->clearFeature(kCPortLinkState);
    }
    // ORed in, so that failures recorded while checking the ports survive a good wake.
    status.Set(status.Value() | WaitForHubRemoteWake(log, s, *parent));
  } catch (const KXRunTimeException& e) {
    // Errors thrown on the way count as aborts here, on top of what was already recorded. The
    // message goes through "%s" so that a percent sign in it is not read as a format.
    status.Abort();
    s.prompts.close();
    log.AbortLine("%s", e.what());
  }
  LogReEnumerating(log);
  return status.Value();
}

}  // namespace sshub
