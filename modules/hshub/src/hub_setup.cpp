// The set-up of the hub under test: power its reachable ports, have the
// operator plug and unplug until exactly the wanted ports are occupied, make
// sure the device on the port under test is of the wanted speed and can wake
// the bus, re-enumerate, and put the other ports into the wanted state.
#include <array>
#include <bit>

#include "hshub/checks.h"

namespace hshub {

namespace {

// Time for the ports to settle after power-on before the connection bits are read.
constexpr uint32_t kSettleMs = 150;
constexpr uint32_t kResetSettleMs = 100;
// Size and timeout of the read at the end of Run whose data is thrown away.
constexpr uint32_t kDrainBytes = 8;
constexpr uint32_t kDrainMs = 100;
// The polls that wait for the operator read, then pause this long, so that
// time moves for the operator and the bus.
constexpr uint32_t kPollPauseMs = 1;
// Wanted shifts 1u by the port count, and a shift by 32 would be undefined for a 32-bit value.
constexpr uint8_t kMaxPorts = 31;  // bitmaps of 32 bits
constexpr uint32_t kOneToEmpty = 1;

// An empty speed means that the kind asks for none; CheckDevice returns for those kinds before it
// compares speeds. The speed word starts with a space so that it can be inserted into a sentence
// or left empty.
struct KindRow {
  uint32_t kind;
  const char* speedWord;
  std::optional<uint32_t> speed;  // _USB_DEVICE_SPEED
};

constexpr std::array<KindRow, 5> kKinds{{
    {kind::kNoDevice, "", std::nullopt},
    {kind::kHighSpeed, " High speed", 2},
    {kind::kFullSpeed, " Full speed", 1},
    {kind::kLowSpeed, " Low speed", 0},
    {kind::kAnyDevice, "", std::nullopt},
}};

// Returns null for a kind that is not in the table, which Run refuses.
const KindRow* FindKind(uint32_t value) {
  for (const KindRow& row : kKinds)
    if (row.kind == value) return &row;
  return nullptr;
}

// Here port n is bit n - 1, so port 3 gives 0x4, unlike the hub's change bitmap, where port n is
// bit n. Port 0 and ports above 32 give 0, which avoids an invalid shift and matches no port.
uint32_t PortBit(uint8_t port) { return port >= 1 && port <= 32 ? 1u << (port - 1) : 0; }

bool Embedded(const Population& p, uint8_t port) { return (p.embeddedMask & PortBit(port)) != 0; }

// Puts a space before each number, so 0x5 appends " 1 3" directly after the colon of a prompt.
void AppendPorts(std::string& text, uint32_t bitmap) {
  for (uint8_t port = 1; port <= 32; ++port)
    if ((bitmap & PortBit(port)) != 0) text += " " + std::to_string(port);
}

// Runs the work and updates the user interface once on every way out.
class Setup {
 public:
  Setup(checkkit::CheckLog& log, const SetupServices& services, const Population& wanted)
      : log_(log), s_(services), hub_(services.hub), p_(wanted) {}
  ~Setup() {
    if (hub_.refresh) hub_.refresh();
  }

  RETURN_CODE Run();

 private:
  RETURN_CODE PowerPorts();
  uint32_t Connected() const;
  uint32_t Wanted() const;
  RETURN_CODE Populate(uint32_t wanted);
  RETURN_CODE CheckDevice();
  RETURN_CODE ReEnumerate();
  bool Replace(const std::string& first, const std::string& second);
  bool WaitForConnection(uint32_t state);
  void MissingPort(uint8_t port) {
    log_.Error("Could not get the hub port object for port number : %d\n", port);
  }
  // Returns false every time so that WaitForConnection can log, close the prompt and give up in
  // one statement.
  bool FailedToPopulate() {
    s_.prompt.close();
    log_.Error("User failed to populate ports correctly\n");
    return false;
  }

  checkkit::CheckLog& log_;
  const SetupServices& s_;
  const HubServices& hub_;
  const Population& p_;
  // Set by Run before any step uses it; Populate and CheckDevice dereference it without a check.
  const KindRow* kind_ = nullptr;
};

// Refuses bad requests before it touches the hub. After that the order matters: ports need power
// before connections can be read, and the right ports must be occupied before the device is
// checked.
RETURN_CODE Setup::Run() {
  if (p_.devicesOnOtherPorts != kind::kNoDevice && p_.devicesOnOtherPorts != kind::kAnyDevice) {
    log_.AbortLine("Bad value for enDevicesOnRestOfThePorts parameter in KXHub_InitializeHubPorts\n");
    log_.Error("Must be TS_ANY_DEVICE or TS_NO_DEVICE\n");
    return kRefused;
  }
  kind_ = FindKind(p_.deviceOnPortUnderTest);
  if (kind_ == nullptr) {
    log_.AbortLine("Bad value for enDeviceOnPortUnderTest parameter in KXHub_InitializeHubPorts\n");
    log_.Info("Must not be TS_HOST_CONTROLLER or TS_HIGH_SPEED_HUB or TS_FULL_SPEED_HUB\n");
    return kRefused;
  }
  // Must come before Wanted, whose mask relies on this limit.
  if (p_.portCount > kMaxPorts) {
    log_.AbortLine("A hub of %u ports cannot be set up: port bitmaps hold at most %u ports.\n", p_.portCount,
                   kMaxPorts);
    return kRefused;
  }
  if (const RETURN_CODE powered = PowerPorts(); powered != 0) return powered;
  hub_.sleep(kSettleMs);
  const uint32_t wanted = Wanted();
  // The operator is prompted only if the ports are not already occupied as wanted.
  if (Connected() != wanted) {
    if (const RETURN_CODE populated = Populate(wanted); populated != 0) return populated;
  }
  // With full access the hub is re-enumerated and its device examined. Without it, the connected
  // ports are just reset and their change bits cleared, and the device's speed and wake ability
  // are not checked.
  if (s_.fullDeviceAccess) {
    if (const RETURN_CODE checked = CheckDevice(); checked != 0) return checked;
  } else {
    ResetConnectedPorts(log_, hub_);
    // Every port is tried before the result is judged, so one failure does not leave the later
    // ports uncleared.
    bool cleared = true;
    const uint8_t count = hub_.portCount();
    for (unsigned port = 1; port <= count; ++port)
      if (Failed(ClearPortChangeBits(log_, hub_, port))) cleared = false;
    if (!cleared) {
      log_.Error("Unable to clear change bits for downstream hub ports\n");
      return kFailure;
    }
  }
  std::array<uint8_t, kDrainBytes> drained{};
  // Takes a change notification left over from the set-up off the endpoint, so that a scenario
  // does not mistake it for its own event. The result is ignored, because having nothing to read
  // is fine.
  hub_.readChange(drained, kDrainMs);
  // The chosen action applies only when the other ports may hold devices; otherwise they are left
  // powered and empty.
  if (p_.devicesOnOtherPorts != kind::kAnyDevice) return 0;
  for (unsigned port = 1; port <= p_.portCount; ++port) {
    if (Embedded(p_, port) || port == p_.portUnderTest) continue;
    if (!hub_.hasPort(port)) {
      MissingPort(port);
      return kFailure;
    }
    // 0 powers the port off, 1 disables it and 3 suspends it; with any other value the port stays
    // as it is.
    switch (p_.otherPortsAction) {
      case 0: hub_.request(port, PortRequest::PowerOff); break;
      case 1: hub_.request(port, PortRequest::Disable); break;
      case 3: hub_.request(port, PortRequest::Suspend); break;
      default: break;
    }
  }
  return 0;
}

// A refused power request does not end the set-up by itself. With full access the hub is
// re-enumerated, with one retry, and only a second failure returns, passing on the code of that
// attempt. Embedded ports are skipped.
RETURN_CODE Setup::PowerPorts() {
  for (unsigned port = 1; port <= p_.portCount; ++port) {
    if (Embedded(p_, port)) continue;
    if (!hub_.hasPort(port)) {
      MissingPort(port);
      return kFailure;
    }
    const RETURN_CODE powered = hub_.request(port, PortRequest::PowerOn);
    if (!Failed(powered)) continue;
    log_.Warning("Error powering on hub port %u (status = 0x%08X).", port, static_cast<uint32_t>(powered));
    if (s_.fullDeviceAccess) {
      log_.Info("Re-enumerating Hub Under Test.");
      RETURN_CODE found = s_.reEnumerate();
      if (Failed(found)) {
        log_.Warning("Re-enumeration failed (status = 0x%08X).  Trying again...", static_cast<uint32_t>(found));
        hub_.refresh();
        found = s_.reEnumerate();
        if (Failed(found)) {
          log_.AbortLine("Second re-enumeration failed. Exiting.");
          return found;
        }
      }
    } else {
      log_.Error("Unable to enumerate downstream devices.");
    }
    hub_.refresh();
  }
  return 0;
}

// Reads the hub afresh on each call, which is what lets Populate use it for polling. Anything but
// a set bit counts as not connected; devices in ports 1 and 3 give 0x5.
uint32_t Setup::Connected() const {
  uint32_t connected = 0;
  for (unsigned port = 1; port <= p_.portCount; ++port)
    if (!Embedded(p_, port) && hub_.bitState(port, selector::kConnection) == kBitSet) connected |= PortBit(port);
  return connected;
}

// With 4 ports, port 2 under test, any device elsewhere but none in port 2, all ones lose bit 1
// and the mask 0xF leaves 0xD: ports 1, 3 and 4. If port 4 is embedded, 0x5 remains.
uint32_t Setup::Wanted() const {
  uint32_t wanted = p_.devicesOnOtherPorts == kind::kAnyDevice ? ~0u : PortBit(p_.portUnderTest);
  if (p_.deviceOnPortUnderTest == kind::kNoDevice) wanted &= ~PortBit(p_.portUnderTest);
  wanted &= ~p_.embeddedMask;
  return wanted & ((1u << p_.portCount) - 1u);
}

// With 0x5 connected and 0x2 wanted, the prompt asks to empty ports 1 and 3 and to fill port 2.
// The text is made once and does not follow the operator's progress; the loop ends on an exact
// match or when the prompt ends.
RETURN_CODE Setup::Populate(uint32_t wanted) {
  const uint32_t connected = Connected();
  // The speed is named only when the port under test is the one port that can need filling, so the
  // word cannot be taken to apply to another port.
  const bool speedShown =
      p_.devicesOnOtherPorts == kind::kNoDevice && p_.deviceOnPortUnderTest != kind::kAnyDevice;
  s_.prompt.show(PopulationPromptText(connected & ~wanted, wanted & ~connected, speedShown ? kind_->speedWord : ""), 0,
                 "ABORT");
  for (;;) {
    if (Connected() == wanted) {
      s_.prompt.close();
      return 0;
    }
    if (s_.prompt.ended()) {
      FailedToPopulate();
      return kFailure;
    }
    hub_.sleep(kPollPauseMs);
  }
}

// Tries twice and turns every success code into 0, so that callers can test for nonzero.
RETURN_CODE Setup::ReEnumerate() {
  log_.Info("Re-enumerating Hub Under Test.");
  RETURN_CODE found = s_.reEnumerate();
  if (!Failed(found)) return 0;
  log_.Warning("Re-enumeration failed (status = 0x%08X).  Trying again...", static_cast<uint32_t>(found));
  found = s_.reEnumerate();
  if (!Failed(found)) return 0;
  log_.Error("Second re-enumeration failed. Exiting.");
  return kFailure;
}

// Loops until the device fits. Each replacement is enumerated and checked from the start, so a new
// device that can wake the bus may still be turned down for its speed.
RETURN_CODE Setup::CheckDevice() {
  const uint8_t port = p_.portUnderTest;
  for (;;) {
    if (ReEnumerate() != 0) return kFailure;
    // Comes after the re-enumeration on purpose: a port that should be empty still gets a freshly
    // enumerated hub.
    if (p_.deviceOnPortUnderTest == kind::kNoDevice) return 0;
    const std::optional<DeviceFacts> device = s_.deviceOnPort(port);
    if (!device) {
      log_.Error("Could not get device object of device connected to port under test [%d]\n", port);
      return kFailure;
    }
    const std::string number = std::to_string(port);
    // Checked before the early return for any device, because the wake requirement holds whatever
    // the speed.
    if (p_.needRemoteWakeDevice && !device->remoteWakeCapable) {
      if (!Replace("Device in port " + number + " must be remote wakeup capable.  Please replace with such a device.",
                   "Please plug in remote wake capable device in port " + number + "\n"))
        return kFailure;
      continue;
    }
    if (p_.deviceOnPortUnderTest == kind::kAnyDevice) return 0;
    if (!device->speed) {
      log_.Error("Could not get device speed\n");
      return kFailure;
    }
    // The table's speed has a value here, since the two kinds without one have already returned.
    if (*device->speed == kind_->speed) return 0;
    const std::string word = kind_->speedWord;
    if (!Replace("Device in port " + number + " must be" + word + ".  Please replace with such a device\n",
                 "Please plug" + word + " device in port " + number + "\n"))
      return kFailure;
  }
}

// Waits until the connection bit of the port under test equals `state`. The bit is read before the
// prompt is checked, so a change that is already visible wins over an ended prompt.
bool Setup::WaitForConnection(uint32_t state) {
  for (;;) {
    if (hub_.bitState(p_.portUnderTest, selector::kConnection) == state) {
      s_.prompt.close();
      return true;
    }
    if (s_.prompt.ended()) return FailedToPopulate();
    hub_.sleep(kPollPauseMs);
  }
}

// The port must be seen empty before the second prompt; otherwise the old device, still plugged
// in, would satisfy the wait for a connection at once.
bool Setup::Replace(const std::string& first, const std::string& second) {
  s_.prompt.show(first, 0, nullptr);
  if (!WaitForConnection(kBitClear)) return false;
  s_.prompt.show(second, 0, nullptr);
  return WaitForConnection(kBitSet);
}

}  // namespace

// For 0x5 to empty, 0x2 to fill and " High speed", the text is "Please remove devices from ports:
// 1 3", a line break, then "Please add High speed device to port: 2". A null speed word counts as
// empty, and two empty bitmaps give an empty text.
std::string PopulationPromptText(uint32_t toEmpty, uint32_t toFill, const char* speedWord) {
  std::string text;
  if (toEmpty != 0) {
    text += std::popcount(toEmpty) == kOneToEmpty ? "Please remove device from port:" : "Please remove devices from ports:";
    AppendPorts(text, toEmpty);
    text += "\n";
  }
  if (toFill != 0) {
    // The speed word goes in only for a single port; the plural sentence never carries it.
    if (std::popcount(toFill) == 1)
      text += std::string("Please add") + (speedWord != nullptr ? speedWord : "") + " device to port:";
    else
      text += "Please add devices to ports:";
    AppendPorts(text, toFill);
  }
  return text;
}

RETURN_CODE InitializeHubPorts(checkkit::CheckLog& log, const SetupServices& services, const Population& wanted) {
  Setup setup(log, services, wanted);
  return setup.Run();
}

// Resets just the ports that have a device but are not enabled. A missing port object ends the
// work at once, while a port whose status cannot be read is logged and skipped.
RETURN_CODE ResetConnectedPorts(checkkit::CheckLog& log, const HubServices& hub) {
  RETURN_CODE last = 0;
  const uint8_t count = hub.portCount();
  // The counter is wider than the count: an 8-bit one would wrap at 255 and never end the loop.
  for (unsigned port = 1; port <= count; ++port) {
    if (!hub.hasPort(port)) {
      log.AbortLine("Could not get the hub port object for port number : [%d]\n", port);
      log.Error("Could not get port object for port %d\n", port);
      return kFailure;
    }
    uint32_t status = 0;
    last = hub.readStatus(port, status);
    if (Failed(last)) {
      log.AbortLine("Unable to get port status of port %d\n", port);
      continue;
    }
    // A status of 0x101, connected and powered, is reset; 0x103 is already enabled and is left
    // alone.
    if ((status & bit::kConnection) != 0 && (status & bit::kEnable) == 0) hub.request(port, PortRequest::Reset);
  }
  // One wait serves all the resets issued above.
  hub.sleep(kResetSettleMs);
  return last;
}

// Clears only the changes that the status word shows. For 0x10101 that is the connect change
// alone; with none set, nothing is sent and the result of the read is returned.
RETURN_CODE ClearPortChangeBits(checkkit::CheckLog& log, const HubServices& hub, uint8_t port) {
  if (!hub.hasPort(port)) {
    log.AbortLine("Could not get the hub port object for port number : [%d]\n", port);
    log.Error("Could not get port object for port %d\n", port);
    return kFailure;
  }
  uint32_t status = 0;
  RETURN_CODE last = hub.readStatus(port, status);
  if (Failed(last)) return last;
  // Pairs a change's mask in the status word with the selector that clears it; the two are
  // different numbers.
  struct Change {
    uint32_t bit;
    uint8_t selector;
  };
  static constexpr std::array<Change, 4> kOrder{{{bit::kCConnection, selector::kCConnection},
                                                 {bit::kCReset, selector::kCReset},
                                                 {bit::kCEnable, selector::kCEnable},
                                                 {bit::kCSuspend, selector::kCSuspend}}};
  for (const Change& change : kOrder)
    if ((status & change.bit) != 0) last = hub.clearFeature(port, change.selector);
  return last;
}

}  // namespace hshub
