/*
 * Makes the devices attached to the host controller match what a test asks for, and reports the
 * keys of the ports they sit on. The checks scan the port map of the current host state, compare
 * the result with the wanted speed type and count, and on a mismatch switch the device's speed or
 * prompt the operator. AttachCheck and DetachCheck do the waiting: root ports are followed through
 * events on the primary event ring, hub ports by polling. A prompt ending tells only that
 * something changed, so ConnectCheck scans again after it. An operator's abort leaves as a test
 * failure of abort level.
 */
#include "hostctl/connect_checks.h"

#include "hostctl/access.h"
#include "hostctl/attached_device.h"
#include "hostctl/commands.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/suite.h"

#include "port_events.h"

#include <algorithm>
#include <corekit/formatting.h>
#include <platform/clock.h>
#include <promptkit/gui_event.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pev = hostctl::port_events;

namespace {

constexpr uint32_t kNoDevicePauseMs = 1000;
constexpr uint32_t kWarmResetPauseMs = 110;
constexpr uint32_t kTwoEventsWaitMs = 100;
constexpr uint32_t kLinkInactive = 6;
constexpr uint32_t kAttachPromptTimeout = 0;
constexpr uint32_t kPromptNoTimeout = 0xFFFFFFFFu;
constexpr const char* kOneDeviceOnly =
    "This test requires one attached device only.  Please remove all other devices from the xHC under test.";

// Ids 4 and 5 are the Gen1x1 and Gen2x1 entries of GetPortSpeedName; the two-lane ids 6 and 7 do
// not count here.
bool IsSuperSpeedId(uint32_t speedId) { return speedId == 4 || speedId == 5; }

// Being noreturn, it can end the default branch of a switch in a function that must return a
// value.
[[noreturn]] void FailWithNumber(const char* format, uint32_t value) {
  LogSuiteFormatted(kLevelError, format, static_cast<int>(value));
  ThrowTestFailure();
}

// Two Port Status Change Events taken (or their waits run out).
void DrainTwoPortEvents(HOST_CONTROLLER_STATE& state) {
  // With no event pending this takes about 200 ms, two waits of 100 ms.
  for (int i = 0; i < 2; ++i) {
    CXHCIEventTrb event;
    HostWaitForEventType(state, event, kTwoEventsWaitMs, kTrbPortStatusChangeEvent);
  }
}

// A device found on an exposed port by a scan.
struct Found {
  // Points into the port map, which keeps ownership; the entry is usable only as long as the map
  // holds that port.
  CXHCIPortRegs* port;
  uint32_t speed;
};

// A root port a hub of the map sits on: the devices there are the hub's
// ports' (in the map themselves), and a reset would drop the hub's address.
bool HoldsKnownHub(const PORT_REGS_MAP& map, CXHCIPortRegs& port) {
  // Hub ports are not filtered out here, so a device behind a known hub is still found through its
  // own map entry.
  if (!port.IsRootPort()) return false;
  return std::any_of(map.hubs.begin(), map.hubs.end(),
                     [&](const auto& hub) { return hub->rootPortNumber == port.GetRootPortNumber(); });
}

// Every port in key order has its changes cleared, and a SuperSpeed root
// port whose link sits in SS.Inactive with its change reported is
// warm-reset. Every exposed root or hub port with a device is then reset
// (unless SuperSpeed), its changes cleared and the device taken, but for
// an exposed root port that a hub of the map sits on.
std::vector<Found> ScanExposedPorts(PORT_REGS_MAP& map) {
  std::vector<Found> found;
  for (auto& [key, port] : map.ports) {
    // Read before the change bits are cleared, because the link test below needs to see whether a
    // link state change was reported.
    uint32_t portsc = port->ReadPortSC();
    if (portsc & pev::kChangeBits) port->ClearChangeBits();
    // Bits 5 to 8 of PORTSC hold the link state: a value of 0xC0 in that field shifts down to 6,
    // the inactive state.
    if (port->IsRootPort() && (port->Gen1Support() || port->Gen2Support()) && (portsc & portsc_bits::kPlc) &&
        ((portsc >> 5) & 0xF) == kLinkInactive) {
      // PED is cleared by writing a one to it, so it is masked out of the value written back;
      // otherwise this write would disable the port along with starting the warm reset.
      port->WritePortSC((portsc & ~portsc_bits::kPed) | portsc_bits::kWpr);
      kx::platform::SleepMs(kWarmResetPauseMs);
      portsc = port->ReadPortSC();
    }
    if (!port->IsConnected() || !port->IsRemovable() || HoldsKnownHub(map, *port)) continue;
    // High speed is settled by the handshake during a USB 2 reset, so the speed recorded below is
    // read again after the reset and not taken from this test.
    if (!IsSuperSpeedId(port->GetPortSpeed())) {
      port->ResetPort();
      kx::platform::SleepMs(pev::kPortSettleMs);
    }
    port->ClearChangeBits();
    found.push_back({port.get(), port->GetPortSpeed()});
  }
  // ConnectCheck scans in a loop, so testing here lets a stopped run end between prompts too; the
  // devices found are then dropped.
  if (pev::RunAborted()) ThrowTestFailure(kLevelAbort);
  return found;
}

// The exposed hub ports with a device, in key order.
std::vector<Found> ScanExposedHubPorts(PORT_REGS_MAP& map) {
  std::vector<Found> found;
  for (auto& [key, port] : map.ports) {
    // Root ports are left out altogether, so a device plugged straight into the controller does
    // not count towards the number wanted.
    if (port->IsRootPort() || !port->IsConnected() || !port->IsRemovable()) continue;
    // Unlike ScanExposedPorts, this leaves an enabled port alone, so a device that is already
    // running is not reset by a repeated scan.
    if (!port->IsEnabled()) {
      if (port->GetPortSpeed() < kSpeedSuper) {
        port->ResetPort();
        kx::platform::SleepMs(pev::kPortSettleMs);
      }
    }
    port->ClearChangeBits();
    found.push_back({port.get(), port->GetPortSpeed()});
  }
  return found;
}

// The outcome of asking the device on a port for another speed.
struct SpeedChange {
  // Null when the speed was not accepted and the operator was prompted, which tells ConnectCheck
  // to scan again.
  CXHCIPortRegs* port;  // where the device ended up
  uint8_t speedId;      // its speed there
};

// Enumerates the device, asks it for the speed index and gives it back;
// when the speed is not `acceptedSpeedId` afterwards, the operator is asked
// (`prompt`) before the release. `onlySwitchable` leaves an ordinary device
// as it is.
SpeedChange ChangeSpeed(CXHCIPortRegs& port, uint32_t speedIndex, uint8_t acceptedSpeedId, const char* prompt,
                        uint32_t target, bool onlySwitchable) {
  ATTACHED_DEVICE device = AttachedDeviceFor(port);
  // The guard is in place before enumeration, so it also covers an exception from enumerating,
  // from the speed change or from the prompt.
  AttachedDeviceGuard guard(device);
  AttachedDeviceEnumerate(device);
  SpeedChange change{device.port, device.speedId};
  const bool switchable = device.kind != kDeviceKindOther;
  if (!onlySwitchable || switchable) {
    // Changing speed can move the device to another port, so the port returned replaces the one
    // the device was found on.
    change.port = AttachedDeviceSetSpeed(device, speedIndex);
    change.speedId = device.speedId;
  }
  // Asked for speed id 4, a device that ends up at 4 is accepted, and one that stays at 5 brings
  // the prompt. With `onlySwitchable` an ordinary device is refused whatever its speed.
  const bool accepted = change.speedId == acceptedSpeedId && (!onlySwitchable || switchable);
  if (!accepted) AttachCheck(prompt, target);
  guard.Release();
  if (!accepted) change.port = nullptr;
  return change;
}

// The per-device rule of the type-9 check; true when accepted.
bool SuperSpeedPlusAccepted(CXHCIPortRegs& port, uint32_t speed) {
  // A hub port reporting 4 may hold a device of either kind, so 4 is enough there. On a root port
  // 4 is refused and 5 is required.
  if (!port.IsRootPort() && speed == 4) {
    LogSuiteText(kLevelInfo, "Device attached to hub port is either SuperSpeed or SuperSpeed Plus\n");
    return true;
  }
  if (port.IsRootPort() && speed == 5) {
    LogSuiteText(kLevelInfo, "Device attached to root port is SuperSpeed Plus\n");
    return true;
  }
  return false;
}

// The root ports a walk of a speed type tests: those a device of the type
// connects to.
enum class RootPortKind { Usb2, SuperSpeed, Any };

std::optional<RootPortKind> WalkedRootPorts(SPEED_TYPE type) {
  switch (type) {
    case kSpeedTypeFull: case kSpeedTypeLow: case kSpeedTypeHigh: case kSpeedTypeUsb2:
      return RootPortKind::Usb2;
    case kSpeedTypeSuper:
      return RootPortKind::SuperSpeed;
    case kSpeedTypeAny: case kSpeedTypeNotLow:
      return RootPortKind::Any;
    // No device and SuperSpeed Plus end up here: they have no set of root ports to walk, which
    // ConnectCheckNextPort turns into a failure.
    default:
      return std::nullopt;
  }
}

std::set<uint32_t> ExposedRootPortKeys(PORT_REGS_MAP& map, RootPortKind kind) {
  std::set<uint32_t> keys;
  for (auto& [key, port] : map.ports) {
    if (!port->IsRootPort() || !port->IsRemovable()) continue;
    // USB 2 ports are told by their major revision and SuperSpeed ports by Gen1 support. Hub ports
    // were skipped above, since a walk covers the controller's own ports.
    const bool fits = kind == RootPortKind::Any ||
                      (kind == RootPortKind::Usb2 ? port->GetMajorRevision() == 2 : port->Gen1Support());
    if (fits) keys.insert(port->GetPortKey());
  }
  return keys;
}

}  // namespace

// The names are worded to fit the prompts: High with the word "a" gives "Please attach a HIGH
// Speed device." An unknown type fails the test instead of returning.
const char* GetSpeedTypeName(uint32_t speedType) {
  switch (speedType) {
    case kSpeedTypeNone: return "No";
    case kSpeedTypeFull: return "FULL Speed";
    case kSpeedTypeLow: return "LOW Speed";
    case kSpeedTypeHigh: return "HIGH Speed";
    case kSpeedTypeSuper: return "SUPER Speed";
    case kSpeedTypeUsb2: return "USB 2.0";
    case kSpeedTypeAny: return "USB";
    case kSpeedTypeNotLow: return "USB (not Low Speed)";
    case kSpeedTypeSuperPlus: return "SUPER Speed Plus";
    default: FailWithNumber("Invalid port speed type %d\n", speedType);
  }
}

const char* GetPortSpeedName(uint32_t speedId) {
  static constexpr const char* kNames[] = {"FULL Speed",        "LOW Speed",         "HIGH Speed",
                                           "SuperSpeed Gen1x1", "SuperSpeed Gen2x1", "SuperSpeed Gen1x2",
                                           "SuperSpeed Gen2x2"};
  // Ids start at 1 and the table at 0, so id 4 picks entry 3, "SuperSpeed Gen1x1"; 0 and 8 fail
  // the test.
  if (speedId < 1 || speedId > 7) FailWithNumber("Invalid port speed %d\n", speedId);
  return kNames[speedId - 1];
}

const char* GetOrdinalNumberString(uint32_t n) {
  static constexpr const char* kOrdinals[] = {"1st",  "2nd",  "3rd",  "4th",  "5th",  "6th",  "7th",
                                              "8th",  "9th",  "10th", "11th", "12th", "13th", "14th",
                                              "15th", "16th", "17th", "18th", "19th", "20th"};
  // Accepts 1 to 20, where 3 gives "3rd"; other values fail the test, so the table is not read
  // past its ends.
  if (n < 1 || n > 20) {
    LogSuiteText(kLevelError, "Internal error:  GetOrdinalNumberString\n");
    ThrowTestFailure();
  }
  return kOrdinals[n - 1];
}

// Low speed has no bulk endpoints in USB, so it falls into the failing default, while
// GetInterruptMaxPacketSize accepts it with 8 bytes.
uint16_t GetBulkMaxPacketSize(uint32_t speedId) {
  switch (speedId) {
    case kSpeedFull: return 64;
    case kSpeedHigh: return 512;
    case 4: case 5: return 1024;
    default: FailWithNumber("Invalid bulk port speed (%d)\n", speedId);
  }
}

uint16_t GetInterruptMaxPacketSize(uint32_t speedId) {
  switch (speedId) {
    case kSpeedFull: return 64;
    case kSpeedLow: return 8;
    case kSpeedHigh: return 512;
    case 4: case 5: return 1024;
    default: FailWithNumber("Invalid interrupt port speed (%d)\n", speedId);
  }
}

// Returns once a device is connected to an exposed port, or to `targetPort` when that is not 0. It
// does not look at the device's speed, which is left to the caller.
void AttachCheck(const char* text, uint32_t targetPort) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  // Old connect changes are cleared before the prompt appears, so that a device plugged in earlier
  // is not taken for the operator's answer.
  for (auto& [key, port] : map.ports) port->ClearChangeBits();
  CTUGuiEvent prompt;
  const DialogCloser closeOnExit;
  ShowUserMessageWithAbort(text, kAttachPromptTimeout, &prompt);
  CXHCIEventRing& ring = pev::PrimaryEventRing(state);
  for (;;) {
    bool found = false;
    const CXHCIEventTrb event = ring.WaitForEvent(pev::kEventPollMs);
    // An empty event means the poll ran out. Ports of external hubs raise no Port Status Change
    // Event on the controller, so their connect change is looked up in these pauses.
    if (event.IsEmpty()) {
      for (auto& [key, port] : map.ports) {
        if (port->IsRootPort() || !port->IsRemovable() || (targetPort != 0 && key != targetPort)) continue;
        if (port->IsConnectChanged() && port->IsConnected()) {
          port->ClearChangeBits();
          found = true;
          break;
        }
      }
    } else if (event.Type() == kTrbPortStatusChangeEvent) {
      const uint32_t id = pev::PortIdOf(event);
      CXHCIPortRegs* port = GetPortRegs(map, id, false);
      if (port->IsRemovable()) {
        // Read ahead of ConnectedAfterClear so that the connect change is still visible. A plug-in
        // shows it set with the port connected and ends the wait; a change without a connect
        // change, such as a finished reset, does not.
        const uint32_t changed = port->ReadPortSC();
        const bool connected = pev::ConnectedAfterClear(*port, ring, id);
        if (targetPort == 0 || id == targetPort) found = (changed & portsc_bits::kCsc) != 0 && connected;
      }
    }
    if (prompt.IsEventSet()) {
      LogSuiteText(kLevelInfo, "Attach Aborted!\n");
      CloseUserDialogs();
      ThrowTestFailure(kLevelAbort);
    }
    // A run stopped while the prompt is up ends the wait, which has no time-out of its own.
    const bool aborted = pev::RunAborted();
    // When a device arrives in the same round in which the run is stopped, the abort wins.
    if (found || aborted) {
      CloseUserDialogs();
      if (aborted) ThrowTestFailure(kLevelAbort);
      return;
    }
  }
}

// The counterpart of AttachCheck: it returns after one matching removal, even if other devices are
// still attached, so callers that need an empty or smaller set have to scan again.
void DetachCheck(const char* text, uint32_t targetPort) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  for (auto& [key, port] : map.ports) port->ClearChangeBits();
  CTUGuiEvent prompt;
  const DialogCloser closeOnExit;
  ShowUserMessageWithAbort(text, kPromptNoTimeout, &prompt);
  CXHCIEventRing& ring = pev::PrimaryEventRing(state);
  for (;;) {
    bool found = false;
    const CXHCIEventTrb event = ring.WaitForEvent(pev::kEventPollMs);
    if (!event.IsEmpty() && event.Type() == kTrbPortStatusChangeEvent) {
      const uint32_t id = pev::PortIdOf(event);
      CXHCIPortRegs* port = GetPortRegs(map, id, false);
      // Done before the filters below, so changes on built-in ports and on ports other than the
      // target are acknowledged too. The connect status tested afterwards is a live state, not a
      // change bit, and survives the clearing.
      port->ClearChangeBits();
      if (!port->IsRemovable()) continue;
      // A root port's detach ends the wait at once.
      if ((targetPort == 0 || id == targetPort) && (port->ReadPortSC() & portsc_bits::kCcs) == 0) {
        CloseUserDialogs();
        return;
      }
    } else {
      // Reached when the poll ran out and also after an event of another type, so unrelated events
      // do not hold up the look at the hub ports.
      for (auto& [key, port] : map.ports) {
        if (port->IsRootPort() || !port->IsRemovable() || (targetPort != 0 && key != targetPort)) continue;
        if (port->IsConnectChanged() && !port->IsConnected()) {
          port->ClearChangeBits();
          found = true;
          break;
        }
      }
    }
    // A hub port's detach, seen by polling, counts once the abort checks passed.
    if (prompt.IsEventSet()) {
      LogSuiteText(kLevelInfo, "Detach Aborted!\n");
      CloseUserDialogs();
      ThrowTestFailure(kLevelAbort);
    }
    if (pev::RunAborted()) {
      CloseUserDialogs();
      ThrowTestFailure(kLevelAbort);
    }
    if (found) {
      CloseUserDialogs();
      return;
    }
  }
}

// Loops until the attached devices fit `type` and then returns 1; giving up means an exception.
// The key is that of the accepted port, and `portKey` may be null.
uint32_t ConnectCheck(SPEED_TYPE type, bool askNextPort, uint32_t* portKey, uint32_t targetPort, const char* word) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  kx::platform::SleepMs(type == kSpeedTypeNone ? kNoDevicePauseMs : pev::kPortSettleMs);
  // A prompt for the next port and a demand for one given port contradict each other, so a caller
  // may use one of them at most.
  ThrowUnless(!(askNextPort && targetPort != 0));
  if (word == nullptr) word = "a";
  if (askNextPort) {
    const std::string next(
        CFormattedString().Format("Please attach %s %s device to next port.", word, GetSpeedTypeName(type)));
    // Comes before the first scan, so the call waits for a fresh connection even if a suitable
    // device is already attached.
    AttachCheck(next.c_str(), 0);
  }
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  for (;;) {
    const std::vector<Found> found = ScanExposedPorts(map);
    const std::string prompt(targetPort != 0 ? CFormattedString().Format("Please attach %s %s device to same port.",
                                                                         word, GetSpeedTypeName(type))
                                             : CFormattedString().Format("Please attach %s %s device.", word,
                                                                         GetSpeedTypeName(type)));
    if (found.empty()) {
      // With no device wanted and none found the check is met, and `portKey` is left as the caller
      // set it.
      if (type == kSpeedTypeNone) {
        DrainTwoPortEvents(state);
        return 1;
      }
      AttachCheck(prompt.c_str(), targetPort);
      continue;
    }
    // Asks for one removal on any exposed port and scans again, so with three devices attached the
    // operator is prompted twice.
    if (found.size() > 1) {
      DetachCheck(kOneDeviceOnly, 0);
      continue;
    }
    if (type == kSpeedTypeNone) {
      DetachCheck("Please remove all attached devices.", 0);
      continue;
    }
    CXHCIPortRegs* port = found[0].port;
    const uint32_t s = found[0].speed;
    // A device on another port than the one asked for: after the prompt the
    // ports are scanned again, so the key reported is that of the device found.
    if (targetPort != 0 && port->GetPortKey() != targetPort) {
      AttachCheck(prompt.c_str(), targetPort);
      continue;
    }
    // Stays null when the device did not fit, and the loop then starts over with a new scan.
    CXHCIPortRegs* accepted = nullptr;
    switch (type) {
      case kSpeedTypeAny:
        accepted = port;
        break;
      case kSpeedTypeFull:
        if (s == kSpeedFull) {
          accepted = port;
        } else {
          // The result is not used: a device that did switch is found by the next scan, which then
          // sees it at full speed and accepts it on whatever port it came back.
          ChangeSpeed(*port, kSpeedIndexFull, kSpeedFull, prompt.c_str(), targetPort, false);
        }
        break;
      case kSpeedTypeLow:
        if (s == kSpeedLow) {
          accepted = port;
        } else {
          AttachCheck(prompt.c_str(), targetPort);
        }
        break;
      case kSpeedTypeHigh:
        // Takes the port the device ended up on, which may differ from the scanned one, or null if
        // the operator had to be prompted.
        accepted = s == kSpeedHigh ? port
                                   : ChangeSpeed(*port, kSpeedIndexHigh, kSpeedHigh, prompt.c_str(), targetPort, false).port;
        break;
      case kSpeedTypeSuper:
        accepted = s == 4 ? port : ChangeSpeed(*port, kSpeedIndexSuper, 4, prompt.c_str(), targetPort, false).port;
        break;
      case kSpeedTypeUsb2:
        // Three speeds satisfy this type. A faster device is asked for high speed only if it is a
        // switchable kind; an ordinary one is left as it is and the operator is prompted.
        accepted = (s == kSpeedFull || s == kSpeedLow || s == kSpeedHigh)
                       ? port
                       : ChangeSpeed(*port, kSpeedIndexHigh, kSpeedHigh, prompt.c_str(), targetPort, true).port;
        break;
      case kSpeedTypeNotLow:
        if (s != kSpeedLow) {
          accepted = port;
        } else {
          AttachCheck(prompt.c_str(), targetPort);
        }
        break;
      case kSpeedTypeSuperPlus:
        if (SuperSpeedPlusAccepted(*port, s)) {
          accepted = port;
        } else {
          AttachCheck(prompt.c_str(), targetPort);
        }
        break;
      default:
        ThrowTestFailure();
    }
    if (accepted == nullptr) continue;
    // Read from the accepted port and not from the scan entry, so a device that moved while
    // changing speed is reported where it is now.
    if (portKey != nullptr) *portKey = accepted->GetPortKey();
    return 1;
  }
}

// Counts devices behind hubs only. `portKeys` must have room for `count` keys, which are written
// in key order; a null pointer is logged and the call returns without checking.
void MultipleConnectCheck(SPEED_TYPE type, uint32_t count, uint32_t* portKeys, const char* word) {
  if (portKeys == nullptr) {
    LogSuiteText(kLevelError, "Internal error:  MultipleConnectCheck called with NULL pTargetPort\n");
    return;
  }
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  kx::platform::SleepMs(pev::kPortSettleMs);
  // Empty here, not "a", because the prompt carries a number. Two high-speed devices give "Please
  // attach 2 HIGH Speed devices or MUTTs." and one gives "Please attach 1 HIGH Speed device or
  // MUTT."
  if (word == nullptr) word = "";
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  for (;;) {
    const std::vector<Found> found = ScanExposedHubPorts(map);
    const char* plural = count != 1 ? "s" : "";
    const std::string prompt(CFormattedString().Format("Please attach %d %s%s%s device%s or MUTT%s.",
                                                       static_cast<int>(count), word, *word != '\0' ? " " : "",
                                                       GetSpeedTypeName(type), plural, plural));
    // For no device, a `count` of 1 with nothing attached ends here with `portKeys` untouched. For
    // the other types the operator adds a device and the ports are scanned again.
    if (found.size() < count) {
      if (type == kSpeedTypeNone) {
        DrainTwoPortEvents(state);
        return;
      }
      AttachCheck(prompt.c_str(), 0);
      continue;
    }
    if (found.size() > count) {
      const std::string extra(CFormattedString().Format(
          "This portion of the test requires %d attached device(s) downstream of the hub.  Please remove extra "
          "devices.",
          static_cast<int>(count)));
      DetachCheck(extra.c_str(), 0);
      continue;
    }
    // Reached when the number found equals `count`. The prompt waits for the first device's port,
    // and the new scan then deals with the rest.
    if (type == kSpeedTypeNone && !found.empty()) {
      DetachCheck("Please remove all attached devices downstream of the hub.", found[0].port->GetPortKey());
      continue;
    }
    for (const Found& device : found) {
      const uint32_t s = device.speed;
      switch (type) {
        case kSpeedTypeNone:
        case kSpeedTypeAny:
          break;
        case kSpeedTypeFull:
          if (s != kSpeedFull) ChangeSpeed(*device.port, kSpeedIndexFull, kSpeedFull, prompt.c_str(), 0, false);
          break;
        case kSpeedTypeHigh:
          if (s != kSpeedHigh) ChangeSpeed(*device.port, kSpeedIndexHigh, kSpeedHigh, prompt.c_str(), 0, false);
          break;
        case kSpeedTypeSuper:
          if (s != 4) ChangeSpeed(*device.port, kSpeedIndexSuper, 4, prompt.c_str(), 0, false);
          break;
        case kSpeedTypeLow:
          if (s != kSpeedLow) AttachCheck(prompt.c_str(), 0);
          break;
        case kSpeedTypeUsb2:
          if (s != kSpeedFull && s != kSpeedLow && s != kSpeedHigh)
            ChangeSpeed(*device.port, kSpeedIndexHigh, kSpeedHigh, prompt.c_str(), 0, true);
          break;
        case kSpeedTypeNotLow:
          if (s == kSpeedLow) AttachCheck(prompt.c_str(), 0);
          break;
        case kSpeedTypeSuperPlus:
          if (!SuperSpeedPlusAccepted(*device.port, s)) AttachCheck(prompt.c_str(), 0);
          break;
        default:
          ThrowTestFailure();
      }
    }
    // The smaller and larger cases have returned or started over by now, so exactly `count` keys
    // are written.
    for (size_t i = 0; i < found.size(); ++i) portKeys[i] = found[i].port->GetPortKey();
    return;
  }
}

// Walks a device over the exposed root ports, one per call. With ports 1 and 2, the first call
// fills the set with both; a device on 1 leaves port 2 and sets the next-of-series flag, and a
// device on 2 in the second call empties the set and clears the flags.
uint32_t ConnectCheckNextPort(NEXT_PORT_CURSOR& cursor, uint32_t* portKey, const char* word) {
  CXHCITestSuite* suite = CurrentSuite();
  ThrowUnless(suite != nullptr);
  // A type the walk does not serve fails once its check has run.
  const std::optional<RootPortKind> kind = WalkedRootPorts(cursor.type);
  // Held by the suite per speed type and not by the cursor, so the remaining ports outlast a
  // cursor and are shared by cursors of the same type.
  std::set<uint32_t>& left = suite->portsLeftToWalk[cursor.type];
  if (cursor.flags & kCursorForgetLastPort) {
    cursor.flags = static_cast<uint8_t>(cursor.flags & ~kCursorForgetLastPort);
    cursor.lastPort = 0;
  }
  bool askNextPort = false;
  if (cursor.flags & kCursorFirstOfSeries) {
    cursor.flags = static_cast<uint8_t>(cursor.flags & ~kCursorFirstOfSeries);
    cursor.lastPort = 0;
    // Refilled only at the start of a series; later calls work on what the earlier ones left.
    if (kind) left = ExposedRootPortKeys(GetPortRegsMap(CurrentHostState()), *kind);
    askNextPort = true;
  } else if (cursor.flags & kCursorNextOfSeries) {
    askNextPort = true;
  }
  uint32_t port = 0;
  const uint32_t status = ConnectCheck(cursor.type, askNextPort, &port, 0, word);
  if (!kind) ThrowTestFailure();
  cursor.lastPort = port;
  // A port tested twice, or a hub port's key, is not in the set; erasing it changes nothing and
  // the walk goes on.
  left.erase(port);
  // A port still to test brings the next call's prompt for it.
  cursor.flags = left.empty() ? 0 : kCursorNextOfSeries;
  if (portKey != nullptr) *portKey = port;
  return status | 1u;
}

uint32_t RequireOneHsHub() {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  for (;;) {
    const uint32_t hubs = AddTransientHubs(map);
    if (hubs == 1) return 1;
    // Taken out of the map before prompting, so the next round counts the hubs afresh. On success
    // the one hub stays in the map for the caller to use.
    RemoveTransientHubs(map);
    if (hubs > 1) {
      DetachCheck("Remove all but 1 HS hub", 0);
    } else {
      AttachCheck("Connect 1 HS hub", 0);
    }
  }
}

// Returns once no exposed port holds a device. With `stop` set, the controller is also halted and
// then its state is reset, in that order.
void RequireNoDeviceAttached(bool stop) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  if (!stop) return;
  if (!SetRunStop(0)) {
    LogSuiteText(kLevelError, "StopHC timeout.\n");
    ThrowTestFailure();
  }
  HostResetState(state);
}

// The scans above skip ports that are not removable, so a built-in device does not disturb their
// counts; this is how a caller learns that one is there.
bool HasDeviceOnNonRemovableRootPort() {
  for (auto& [key, port] : GetPortRegsMap(CurrentHostState()).ports)
    if (port->IsRootPort() && port->IsConnected() && !port->IsRemovable()) return true;
  return false;
}
