// TD 10.23: an over-current the operator creates on one downstream port and
// then removes. With per-port protection the port under test flags
// C_PORT_OVER_CURRENT and is powered off while the hub-wide bits stay clear;
// with global protection C_HUB_OVER_CURRENT is set, every port is off and no
// port shows a port over-current bit; after the removal no over-current bit
// remains. A self-powered hub without protection fails. The restore powers
// every port of both halves on again, whatever happened.
#include <array>

#include <corekit/exceptions.h>

#include "format.h"
#include "wire.h"
#include "sshubtests/port_condition_tests.h"
#include "sshubtests/upstream_link.h"

namespace sshub {

namespace {

// Reads the hub's over-current mode from its descriptor, prompts for the fault, judges one reading
// of the hub and port status words, then does the same after the fault is removed.
// RunOverCurrentTest drives this: WaitForOverCurrentNotification and RemoveOverCurrent fill a hub
// word and a StatusSnapshot, whose entry i belongs to port i+1, and the check functions for the
// mode read them. The checks clear the over-current change bits they find, so that the second
// reading shows new events. RestorePortPower is a separate entry, which reports failures in the
// log because it runs while the test is being left.
constexpr uint8_t kClassToHub = 0x20;       // class, hub, host to device
constexpr uint8_t kClassFromHub = 0xA0;     // class, hub, device to host
constexpr uint16_t kCHubOverCurrentFeature = 1;
constexpr uint16_t kHubStatusBytes = 4;
constexpr uint8_t kSsDisabled = 4;
constexpr uint8_t kRxDetectState = 5;
// PORT_CONNECTION, PORT_ENABLED, PORT_RESET, PORT_POWER.
constexpr uint32_t kPoweredOffMask = 0x213;
// The top bit makes this code negative, so the caller's test for < 0 sees an abort or a timeout
// just like a failed request.
constexpr RETURN_CODE kGaveUp = static_cast<RETURN_CODE>(0x90000000u);
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;
constexpr uint8_t kPortPower = 8;
// Bit 6 of bmAttributes in the configuration descriptor: 0xC0 has it set, 0x80 does not.
constexpr uint8_t kSelfPoweredAttribute = 1u << 6;
constexpr uint32_t kFailedReadPauseMs = 10;

void Refresh(const OperatorPrompts& prompts) {
  if (prompts.update) prompts.update(true, false);
}

void Diagnostic(const std::function<void(const std::string&)>& out, const std::string& line) {
  if (out) out(line);
}

bool Has(uint32_t word, uint32_t bit) { return (word & bit) != 0; }

RETURN_CODE Control(const HubAccess& hub, const Setup& setup, std::span<uint8_t> data, uint32_t timeoutMs) {
  return hub.control ? hub.control(setup, data, timeoutMs) : kNoHub;
}

// Returns the raw code because its two users differ: the test turns a failure into an exception
// through ClearPortOverCurrent, while the restore logs it and goes on to the next port.
RETURN_CODE ClearPortOverCurrentRequest(const HubAccess& hub, uint8_t port) {
  return Control(hub, Setup{wire::kPortRequestOut, wire::kClearFeature, feature::kCPortOverCurrent, port, 0}, {},
                 kPortRequestTimeoutMs);
}

RETURN_CODE ClearHubOverCurrentRequest(const HubAccess& hub) {
  return Control(hub, Setup{kClassToHub, wire::kClearFeature, kCHubOverCurrentFeature, 0, 0}, {},
                 kPortRequestTimeoutMs);
}

// The reply is four bytes, little-endian, with the state bits in the low half and the change bits
// in the high half. Bytes 00 00 02 00 give 0x00020000, the hub over-current change bit.
RETURN_CODE HubStatusRequest(const HubAccess& hub, uint32_t& word) {
  std::array<uint8_t, kHubStatusBytes> bytes{};
  const RETURN_CODE result = checkkit::RequireBytes(
      Control(hub, Setup{kClassFromHub, wire::kGetStatus, 0, 0, kHubStatusBytes}, bytes, kPortRequestTimeoutMs),
      kHubStatusBytes);
  word = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 | static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
  return result;
}

void ClearPortOverCurrent(const HubAccess& hub, uint8_t port) {
  if (const RETURN_CODE cleared = ClearPortOverCurrentRequest(hub, port); cleared < 0) {
    ThrowRunTime("ClearPortFeature(C_PORT_OVER_CURRENT) for port %d failed. Error=0x%08X.", static_cast<int>(port),
                 static_cast<uint32_t>(cleared));
  }
}

void ClearHubOverCurrent(checkkit::CheckLog& log, const HubAccess& hub) {
  log.Info("Clearing hub over-current change bit.");
  if (const RETURN_CODE cleared = ClearHubOverCurrentRequest(hub); cleared < 0) {
    ThrowRunTime("ClearHubFeature(C_HUB_OVER_CURRENT) failed. Error=0x%08X.", static_cast<uint32_t>(cleared));
  }
}

// Port numbers start at 1, so a four-port hub refuses both 0 and 5. Callers run this before
// showing a prompt that names the port.
void RequireHubAndPort(const OverCurrentServices& s, uint8_t port) {
  if (!s.hub.control) ThrowRunTime("Invalid hub pointer:  NULL.");
  if (port == 0 || port > s.hub.ports) ThrowRunTime("Invalid port number: %d", static_cast<int>(port));
}

// The hub-wide checks of a hub with per-port protection.
void CheckNoHubOverCurrent(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const HubAccess& hub,
                           uint32_t hubWord) {
  log.Info("Checking C_HUB_OVER_CURRENT.");
  if (Has(hubWord, ocbit::kHubOverCurrent)) {
    status.Fail();
    log.Error("Hub over-current bit is set, but hub does not have per-hub over-current protection.");
    log.AssertUsb3(918);
  }
  // The state bit and the change bit are tested separately, since either can be set without the
  // other, and each has its own assertion.
  if (Has(hubWord, ocbit::kHubOverCurrentChange)) {
    status.Fail();
    log.Error("Hub over-current change bit is set, but hub does not have per-hub over-current protection.");
    log.AssertUsb3(920);
    // Cleared even though it counts as a failure; otherwise the check after the removal would find
    // the same bit and report it again.
    ClearHubOverCurrent(log, hub);
  }
}

// A global over-current names no port: a port bit set fails with row 759.
void CheckNoPortOverCurrent(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const HubAccess& hub, uint8_t port,
                            uint32_t word) {
  if (!Has(word, ocbit::kOverCurrent) && !Has(word, ocbit::kOverCurrentChange)) return;
  status.Fail();
  log.Error("Over-current or Over-current change bit set on port %d (Port Status=0x%08X)", static_cast<int>(port),
            word);
  log.AssertUsb3(759);
  if (Has(word, ocbit::kOverCurrentChange)) ClearPortOverCurrent(hub, port);
}

// A port other than the one under test may flag an over-current without failing for it, but a port
// with the change bit set must also be powered off. If the port under test lacks the bit, it fails
// for that and its power is not examined, as the power test sits in the change branch.
void CheckPerPortCondition(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OverCurrentServices& s,
                           uint8_t port, uint32_t hubWord, const StatusSnapshot& snapshot) {
  log.Info("Checking C_PORT_OVER_CURRENT for all ports.");
  for (size_t i = 0; i < snapshot.size(); ++i) {
    const int p = static_cast<int>(i + 1);
    const uint32_t word = snapshot[i];
    if (Has(word, ocbit::kOverCurrent)) log.Info("Port %d over-current bit is SET.", p);
    // The one missing bit goes against three assertions, so three are logged with a single error
    // line.
    if (p == port && !Has(word, ocbit::kOverCurrentChange)) {
      status.Fail();
      log.Error("Over-current change bit not set on Port Under Test (port %d: Port Status=0x%08X)", p, word);
      log.AssertUsb3(735);
      log.AssertUsb3(737);
      log.AssertUsb3(963);
    }
    if (Has(word, ocbit::kOverCurrentChange)) {
      if (!CheckPoweredOff(log, word)) {
        status.Fail();
        log.Error("Port %d is not powered off (Port Status=0x%08X).", p, word);
        log.AssertUsb3(736);
      }
      log.Info("Clearing C_PORT_OVER_CURRENT bit on port %d.", p);
      ClearPortOverCurrent(s.hub, static_cast<uint8_t>(p));
    }
  }
  CheckNoHubOverCurrent(log, status, s.hub, hubWord);
}

// With global protection the change bit decides; the state bit is merely logged, so a condition
// that has already gone again is not a failure. The ports in the snapshot must be free of
// over-current bits of their own and powered off, because the hub cuts power as a whole.
void CheckGlobalCondition(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OverCurrentServices& s,
                          uint32_t hubWord, const StatusSnapshot& snapshot) {
  log.Info(Has(hubWord, ocbit::kHubOverCurrent) ? "Hub over-current bit is SET." : "Hub over-current bit is NOT set.");
  if (Has(hubWord, ocbit::kHubOverCurrentChange)) {
    ClearHubOverCurrent(log, s.hub);
  } else {
    status.Fail();
    log.Error("Hub over-current change bit is not set.");
    log.AssertUsb3(920);
  }
  for (size_t i = 0; i < snapshot.size(); ++i) {
    const uint8_t p = static_cast<uint8_t>(i + 1);
    CheckNoPortOverCurrent(log, status, s.hub, p, snapshot[i]);
    if (!CheckPoweredOff(log, snapshot[i])) {
      status.Fail();
      log.Error("Port %d is not powered off (Port Status=0x%08X).", static_cast<int>(p), snapshot[i]);
      log.AssertUsb3(758);
    }
  }
}

// After the removal a set over-current bit means the condition is still there, and it fails. A
// change bit is no failure, since the end of the condition is a change too; it is just cleared.
void CheckPerPortRemoved(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OverCurrentServices& s,
                         uint32_t hubWord, const StatusSnapshot& snapshot) {
  log.Info("Checking C_PORT_OVER_CURRENT for all ports.");
  const size_t count = std::min<size_t>(snapshot.size(), s.hub.ports);
  for (size_t i = 0; i < count; ++i) {
    const int p = static_cast<int>(i + 1);
    if (Has(snapshot[i], ocbit::kOverCurrent)) {
      status.Fail();
      log.Error("Over-current bit is set on port %d, after over-current condition has been removed.", p);
      log.AssertUsb3(935);
      log.AssertUsb3(936);
    }
    if (Has(snapshot[i], ocbit::kOverCurrentChange)) {
      log.Info("Clearing C_PORT_OVER_CURRENT bit on port %d.", p);
      ClearPortOverCurrent(s.hub, static_cast<uint8_t>(p));
    }
  }
  CheckNoHubOverCurrent(log, status, s.hub, hubWord);
}

// The hub's change bit is accepted here for the same reason as a port's in CheckPerPortRemoved,
// whereas a port bit still fails, as this mode does not report by port.
void CheckGlobalRemoved(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OverCurrentServices& s,
                        uint32_t hubWord, const StatusSnapshot& snapshot) {
  if (Has(hubWord, ocbit::kHubOverCurrent)) {
    status.Fail();
    log.Line(TEST_STATUS_FAIL, "Hub over-current bit is set after over-current condition is removed.");
  }
  if (Has(hubWord, ocbit::kHubOverCurrentChange)) ClearHubOverCurrent(log, s.hub);
  for (size_t i = 0; i < snapshot.size(); ++i) {
    CheckNoPortOverCurrent(log, status, s.hub, static_cast<uint8_t>(i + 1), snapshot[i]);
  }
}

}  // namespace

// Bits 3 and 4 of the hub characteristics hold the mode: 0x0000 gives 0, global, and 0x0008 gives
// 1, per port. 0x0010 and 0x0018 give 2 and 3, which RunOverCurrentTest both treats as no
// protection.
int OverCurrentMode(uint16_t characteristics) { return (characteristics >> 3) & 0x3; }

const char* OverCurrentModeName(int mode) {
  static constexpr std::array<const char*, 4> kNames{"Global", "By Port", "NONE", "<Not Specified>"};
  return mode >= 0 && mode < 4 ? kNames[static_cast<size_t>(mode)] : "<Not Specified>";
}

// Three conditions must hold: no connection, enable, reset or power bit, a link in one of the two
// accepted states, and no change bit from the table. The over-current change bit is not in the
// table, since the callers judge it themselves. For example, 0x00080080 passes: link state 4, mask
// bits clear and just the over-current change set. 0x000002A0 has link state 5 but fails on the
// power bit 0x200.
bool CheckPoweredOff(checkkit::CheckLog& log, uint32_t word) {
  struct ChangeRow {
    uint32_t bit;
    uint32_t tag;
  };
  static constexpr std::array<ChangeRow, 5> kRows{{{ocbit::kConnectionChange, 962},
                                                   {ocbit::kResetChange, 968},
                                                   {ocbit::kBhResetChange, 972},
                                                   {ocbit::kLinkStateChange, 977},
                                                   {ocbit::kConfigErrorChange, 979}}};
  bool changed = false;
  // The loop runs on after a hit, so that each change bit found logs its own assertion.
  for (const ChangeRow& row : kRows) {
    if (Has(word, row.bit)) {
      log.AssertUsb3(row.tag);
      changed = true;
    }
  }
  const uint32_t link = (word >> 5) & 0xF;
  return (word & kPoweredOffMask) == 0 && (link == kSsDisabled || link == kRxDetectState) && !changed;
}

// Reads the status once and sends a clear request just for the bits found set, so a quiet port
// costs a single request.
void ClearPortChangeBits(checkkit::CheckLog& log, const HubAccess& hub, uint8_t port) {
  struct ChangeBit {
    uint32_t bit;
    uint8_t selector;
  };
  static constexpr std::array<ChangeBit, 5> kOrder{{{ocbit::kConnectionChange, feature::kCPortConnection},
                                                    {ocbit::kResetChange, feature::kCPortReset},
                                                    {ocbit::kBhResetChange, feature::kCBhPortReset},
                                                    {ocbit::kLinkStateChange, feature::kCPortLinkState},
                                                    {ocbit::kOverCurrentChange, feature::kCPortOverCurrent}}};
  uint32_t word = 0;
  GetPortStatus(log, hub, 0, word, port);
  for (const ChangeBit& change : kOrder) {
    if (Has(word, change.bit)) ClearPortFeature(log, hub, change.selector, port);
  }
}

// Appends to the snapshot, so the caller must pass it empty; entry 0 is then port 1. A failed hub
// status read throws, since the checks cannot judge anything without the hub word.
RETURN_CODE ReadHubAndPortStatus(checkkit::CheckLog& log, const OverCurrentServices& s, uint32_t& hubWord,
                                 StatusSnapshot& snapshot) {
  if (!s.hub.control) ThrowRunTime("Invalid hub pointer:  NULL.");
  RETURN_CODE result = HubStatusRequest(s.hub, hubWord);
  if (result < 0) ThrowRunTime("GetHubStatus() request failed.");
  log.Info(" Hub status: 0x%08X.\n", hubWord);
  for (uint32_t p = 1; p <= s.hub.ports; ++p) {
    uint32_t word = 0;
    result = GetPortStatus(log, s.hub, kPortRequestTimeoutMs, word, static_cast<uint8_t>(p));
    log.Info("  Port %d status: 0x%08X.\n", static_cast<int>(p), word);
    snapshot.push_back(word);
  }
  return result;
}

// Success needs a good read whose bitmap has the target bit; an abort or a timeout gives kGaveUp.
// The status words are read after success only, so hubWord and snapshot stay untouched when the
// wait is given up.
RETURN_CODE WaitForOverCurrentNotification(checkkit::CheckLog& log, const OverCurrentServices& s, uint8_t port, int mode,
                                           uint16_t& bitmap, uint32_t& hubWord, StatusSnapshot& snapshot) {
  RequireHubAndPort(s, port);
  s.prompts.open(Printf("Generate over-current condition on port %d", static_cast<int>(port)), kNoTimeout, "Abort");
  uint16_t target = 0;
  if (mode == kGlobalProtection) target = 1;
  // In the status change bitmap bit 0 stands for the hub and bit n for port n, so port 3 gives
  // 0x0008. This differs from the set-up's masks, where port n has bit n-1.
  if (mode == kPerPortProtection) SetMaskBit(target, port);
  uint16_t lastSeen = 0;
  RETURN_CODE result = 0;
  // An exception from the loop must still close the prompt, or it would stay open; it then travels
  // on to the caller.
  try {
    while (true) {
      Refresh(s.prompts);
      const RETURN_CODE read = s.readStatusChange(bitmap, kPortRequestTimeoutMs);
      const bool readOk = read >= 0;
      // An endpoint that fails at once would turn the loop into a spin: the
      // round waits on the prompt instead.
      if (!readOk && s.prompts.wait) s.prompts.wait(kFailedReadPauseMs);
      if (readOk) {
        if (bitmap != lastSeen) {
          log.Info("Change Notification received: 0x%04X.\n", static_cast<uint32_t>(bitmap));
          lastSeen = bitmap;
        }
        // A mode without protection leaves target at 0, so the first good read lands in this
        // branch and throws.
        if ((bitmap & target) == 0) {
          if (mode == kGlobalProtection) {
            Diagnostic(s.diagnostic, "No status change on hub.\n");
          } else if (mode == kPerPortProtection) {
            Diagnostic(s.diagnostic, Printf("No status change on port %d.\n", static_cast<int>(port)));
          } else if (mode == kNoProtection) {
            ThrowRunTime("Invalid over-current protection mode: NONE");
          } else {
            ThrowRunTime("Unknown over-current protection mode: %d", mode);
          }
          Refresh(s.prompts);
        }
      }
      // Tested before the bitmap, so an abort in the same round wins over a notification.
      if (s.prompts.pressed()) {
        log.Error("Over-current condition not generated: aborted by user.");
        result = kGaveUp;
        break;
      }
      if (s.prompts.timedOut()) {
        log.Error("Over-current condition not generated: timed out.");
        result = kGaveUp;
        break;
      }
      Diagnostic(s.diagnostic, Printf("statusWord = 0x%04X, targetBit = 0x%04X\n", static_cast<uint32_t>(bitmap),
                                      static_cast<uint32_t>(target)));
      if (readOk && (bitmap & target) != 0) {
        result = read;
        break;
      }
    }
  } catch (...) {
    s.prompts.close();
    throw;
  }
  s.prompts.close();
  Refresh(s.prompts);
  if (result >= 0 && (bitmap & target) != 0) result = ReadHubAndPortStatus(log, s, hubWord, snapshot);
  Refresh(s.prompts);
  return result;
}

RETURN_CODE RemoveOverCurrent(checkkit::CheckLog& log, const OverCurrentServices& s, uint8_t port, uint16_t& bitmap,
                              uint32_t& hubWord, StatusSnapshot& snapshot) {
  RequireHubAndPort(s, port);
  ShowMessage(s.prompts,
              Printf("Remove over-current condition from port %d\n\nPress OK to continue", static_cast<int>(port)));
  Refresh(s.prompts);
  // The result of this read is not examined: the verdict rests on the status words read next,
  // which show the present state whether or not a notification came.
  s.readStatusChange(bitmap, kPortRequestTimeoutMs);
  const RETURN_CODE result = ReadHubAndPortStatus(log, s, hubWord, snapshot);
  Refresh(s.prompts);
  return result;
}

// The port is validated before a request names it, and the checks that can end the test early come
// before the operator is asked to act. powerOnToGood is handed back to the caller, which can pass
// it to RestorePortPower for its wait.
void RunOverCurrentTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OverCurrentServices& s,
                        uint8_t& powerOnToGood, uint8_t portArgument, uint8_t ports, uint16_t inaccessible) {
  const uint8_t port = s.selectPort(portArgument, ports);
  RequireSelectedPort(port, ports);
  log.Info("Testing port %d.", static_cast<int>(port));
  if (!s.isHub) ThrowRunTime("Device Under Test is not a hub\n");
  if (s.deviceConfiguration(0, inaccessible) < 0) ThrowRunTime("Aborted by user.");
  // An old over-current change bit could otherwise satisfy the wait before the operator has done
  // anything.
  ClearPortChangeBits(log, s.hub, port);

  uint16_t characteristics = 0;
  if (s.hubDescriptor(powerOnToGood, characteristics) < 0) {
    status.Abort();
    ThrowRunTime("Failed to get hub descriptor\n");
  }
  // The skip comes after the descriptor read, so powerOnToGood is set even when the port is not
  // tested.
  if (PortMarked(inaccessible, port)) {
    log.Info("User declares Port %d is inaccessible, skipping this test.", static_cast<int>(port));
    return;
  }
  uint8_t attributes = 0;
  if (s.configuration(attributes) < 0) {
    status.Abort();
    ThrowRunTime("Failed to get configuration descriptor\n");
  }
  const bool selfPowered = (attributes & kSelfPoweredAttribute) != 0;
  log.Info(selfPowered ? "Hub Under Test is SELF-POWERED." : "Hub Under Test is BUS-POWERED.");

  const int mode = OverCurrentMode(characteristics);
  if (mode == kGlobalProtection) {
    log.Info("Hub Under Test has PER HUB (GLOBAL) Over-Current Protection.");
  } else if (mode == kPerPortProtection) {
    log.Info("Hub Under Test has PER PORT Over-Current Protection.");
  } else {
    log.Info("Hub Under Test does not support Over-Current Protection.");
    // A bus-powered hub without protection leaves here without a failure, and neither kind gets a
    // prompt.
    if (selfPowered) {
      status.Fail();
      log.AssertUsb3(760);
    }
    return;
  }

  log.Info("+ Prompt user to generate over-current condition on port %d.", static_cast<int>(port));
  Refresh(s.prompts);
  uint16_t bitmap = 0;
  uint32_t hubWord = 0;
  StatusSnapshot snapshot;
  if (WaitForOverCurrentNotification(log, s, port, mode, bitmap, hubWord, snapshot) < 0) {
    ThrowRunTime("Over-Current condition not generated on port %d.", static_cast<int>(port));
  }
  if (mode == kPerPortProtection) {
    CheckPerPortCondition(log, status, s, port, hubWord, snapshot);
  } else {
    CheckGlobalCondition(log, status, s, hubWord, snapshot);
  }

  log.Info("+ Prompt user to remove over-current condition from port %d", static_cast<int>(port));
  Refresh(s.prompts);
  bitmap = 0;
  hubWord = 0;
  // ReadHubAndPortStatus appends, so a snapshot kept from the first reading would hold eight
  // entries on a four-port hub, the first four from before the removal.
  snapshot.clear();
  RemoveOverCurrent(log, s, port, bitmap, hubWord, snapshot);
  if (mode == kPerPortProtection) {
    CheckPerPortRemoved(log, status, s, hubWord, snapshot);
  } else {
    CheckGlobalRemoved(log, status, s, hubWord, snapshot);
  }
}

// ---- the restore ----

namespace {

// Failed requests are logged, not thrown, so trouble on one port does not keep the loop from the
// ports after it.
void RestoreUsb2Half(checkkit::CheckLog& log, const HubAccess& usb2) {
  uint32_t hubWord = 0;
  if (const RETURN_CODE read = HubStatusRequest(usb2, hubWord); read < 0) {
    log.Error("GetHubStatus() failed for high speed hub.  (Error code = 0x%08X)", static_cast<uint32_t>(read));
  } else if (Has(hubWord, ocbit::kHubOverCurrentChange)) {
    log.Info("Clearing C_HUB_OVER_CURRENT for high speed hub.");
    if (const RETURN_CODE cleared = ClearHubOverCurrentRequest(usb2); cleared < 0) {
      log.Error("ClearHubFeature(C_HUB_OVER_CURRENT) failed for high speed hub.  (Error code = 0x%08X)",
                static_cast<uint32_t>(cleared));
    }
  }
  log.Info("Clearing C_PORT_OVER_CURRENT bit for all high speed ports.");
  log.Info("Restoring power on all high speed ports.");
  for (uint32_t p = 1; p <= usb2.ports; ++p) {
    const uint8_t n = static_cast<uint8_t>(p);
    std::array<uint8_t, 4> bytes{};
    const RETURN_CODE read = checkkit::RequireBytes(
        Control(usb2, Setup{wire::kPortRequestIn, wire::kGetStatus, 0, n, 4}, bytes, kPortRequestTimeoutMs), 4);
    if (read < 0) {
      log.Error("Couldn't get status for high speed port %d.  (Error code = 0x%08X)", static_cast<int>(p),
                static_cast<uint32_t>(read));
      continue;
    }
    // Byte 2 holds the low change bits; 0x08 there is bit 19 of the status word,
    // C_PORT_OVER_CURRENT.
    if ((bytes[2] & 0x08) != 0) {
      if (const RETURN_CODE cleared = ClearPortOverCurrentRequest(usb2, n); cleared < 0) {
        log.Error("ClearPortFeature(C_PORT_OVER_CURRENT) failed on high speed port %d.  (Error code = 0x%08X)",
                  static_cast<int>(p), static_cast<uint32_t>(cleared));
        continue;
      }
    }
    const RETURN_CODE on =
        Control(usb2, Setup{wire::kPortRequestOut, wire::kSetFeature, kPortPower, n, 0}, {}, kPortRequestTimeoutMs);
    if (on < 0) {
      log.Error("SetPortFeature(PORT_POWER) failed on high speed port %d. (Error code = 0x%08X)", static_cast<int>(p),
                static_cast<uint32_t>(on));
    }
  }
}

// Switches the ports on first and then waits once for them together, rather than port by port. The
// status is read after the wait because power needs time to become good; a port still without it
// gets a warning.
void RestoreSuperSpeedHalf(checkkit::CheckLog& log, const RestoreServices& s, uint8_t powerOnToGood) {
  log.Info("Restoring power to all Enhanced SuperSpeed ports.");
  for (uint32_t p = 1; p <= s.hub.ports; ++p) {
    const RETURN_CODE on = Control(s.hub, Setup{wire::kPortRequestOut, wire::kSetFeature, kPortPower,
                                                static_cast<uint16_t>(p), 0},
                                   {}, kPortRequestTimeoutMs);
    if (on < 0) log.Error("SetPortFeature(PORT_POWER) failed on Enhanced SuperSpeed port %d.", static_cast<int>(p));
  }
  if (powerOnToGood != 0) {
    // The hub descriptor gives this time in units of 2 ms, so a value of 50 waits 100 ms.
    const uint32_t ms = 2u * powerOnToGood;
    log.Info("Waiting %dms for Enhanced SuperSpeed port power to change.", static_cast<int>(ms));
    Refresh(s.prompts);
    s.clock.sleepMs(ms);
  }
  for (uint32_t p = 1; p <= s.hub.ports; ++p) {
    uint32_t word = 0;
    GetPortStatus(log, s.hub, kPortRequestTimeoutMs, word, static_cast<uint8_t>(p));
    Diagnostic(s.diagnostic,
               Printf("Checking port status on Enhanced SuperSpeed port %d: 0x%08X.\n", static_cast<int>(p), word));
    if (!Has(word, ocbit::kPower)) log.Warning("Enhanced SuperSpeed Port %d: power not switched on", static_cast<int>(p));
  }
}

}  // namespace

void RestorePortPower(checkkit::CheckLog& log, const RestoreServices& s, uint8_t powerOnToGood) {
  // A two-host rig ends with the SuperSpeed-only controller current, also
  // when a step below throws.
  const SuperSpeedOnlyOnExit back(s.twoHosts && s.selectController ? std::function<void()>([&s] {
    s.selectController(false);
  })
                                                                   : std::function<void()>());
  try {
    // Leaving here still runs the guard above, so the controller selection is put back on this
    // path as well.
    if (!s.isHub) return;
    log.Info("Getting high speed hub that corresponds to Hub Under Test.");
    const HubAccess usb2 = s.findUsb2Half();
    if (!usb2.control) ThrowRunTime("Couldn't retrieve corresponding High Speed and Enhanced SuperSpeed hubs.");
    // On a two-host rig the high speed half needs the other controller, so that one is selected
    // around RestoreUsb2Half and given up again before the SuperSpeed half. With one host, or
    // without the callback, both calls are skipped.
    if (s.twoHosts && s.selectController) s.selectController(true);
    RestoreUsb2Half(log, usb2);
    if (s.twoHosts && s.selectController) s.selectController(false);
    RestoreSuperSpeedHalf(log, s, powerOnToGood);
  } catch (const std::exception& e) {
    // The restore runs while the test is left: nothing may escape it, not
    // even an abort seen while the exception's lines are written.
    try {
      if (s.exceptionLines) {
        s.exceptionLines(e);
      } else {
        log.AbortLine("%s", e.what());
      }
    } catch (const std::exception&) {
    }
  }
}

}  // namespace sshub
