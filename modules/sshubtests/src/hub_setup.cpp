// The hub under test brought into the port configuration a scenario needs:
// ports powered, exactly the wanted ports holding devices, the device on the
// port under test of the speed (and wake capability) asked for, the change
// bits cleared and the other ports in the state asked for.
#include <bit>

#include "format.h"
#include "wire.h"
#include "sshubtests/port_procedures.h"

namespace sshub {
namespace {

using namespace wire;

// Checks the arguments first, then powers the ports, compares the connected ports with the wanted
// set and prompts the operator until both match, and finally verifies the device itself.
// InitializeHubPorts builds one SetUp for a call and runs it; the steps share its members, and the
// first non-zero code ends the run and goes back to the caller. Port sets travel as 16-bit masks,
// so wanted, connected and inaccessible ports combine with plain bit operations.
constexpr uint32_t kSettleMs = 150;
constexpr uint32_t kPopulatePollMs = 10;
// The set-up's replace prompts test the event between two readings; a wait
// of 1 ms lets virtual time move.
constexpr uint32_t kReplacePollMs = 1;

// The text starts with a space so that it drops straight into a prompt: "Please add" plus " Low
// speed" plus " device to port:". An empty text leaves the sentence whole.
struct Wanted {
  bool refused = false;
  uint32_t speed = 0;  // _USB_DEVICE_SPEED
  const char* text = "";
};

// Maps a device kind to the speed code compared in CheckDeviceUnderTest. For kNone and kAny the 0
// is a filler, although it equals the low speed code, because that method returns before comparing
// speeds for both.
Wanted WantedSpeed(int kind) {
  switch (kind) {
    case devkind::kNone:
    case devkind::kAny: return {false, 0, ""};
    case devkind::kHostController:
    case devkind::kHighSpeedHub:
    case devkind::kFullSpeedHub: return {true, 0, ""};
    case devkind::kHighSpeed: return {false, 2, " High speed"};
    case devkind::kFullSpeed: return {false, 1, " Full speed"};
    case devkind::kLowSpeed: return {false, 0, " Low speed"};
    case devkind::kSuperSpeed: return {false, 3, " Super speed"};
    case devkind::kSuperSpeedPlus: return {false, 4, " Super speed Plus"};
    default: return {false, 0, ""};
  }
}

// Bit n-1 of the set-up's masks stands for port n.
bool InMask(uint16_t mask, uint32_t port) { return port >= 1 && GetMaskBits(mask, port - 1, 1) != 0; }

// Puts a space before each number so the list can follow a colon; mask 0x0012 gives " 2 5".
std::string PortList(uint16_t mask) {
  std::string list;
  for (uint32_t port = 1; port <= 16; ++port) {
    if (InMask(mask, port)) list += Printf(" %u", port);
  }
  return list;
}

class SetUp {
 public:
  SetUp(checkkit::CheckLog& log, const SetUpServices& services, uint8_t portUnderTest, uint8_t ports, int onPort,
        int onRest, int otherState, uint16_t inaccessible, bool remoteWake)
      : log_(log),
        s_(services),
        put_(portUnderTest),
        ports_(ports),
        onPort_(onPort),
        onRest_(onRest),
        otherState_(otherState),
        inaccessible_(inaccessible),
        remoteWake_(remoteWake) {}

  // Both arguments are checked before the hub is touched, so a bad value costs no request and no
  // prompt.
  RETURN_CODE Run() {
    if (onRest_ != devkind::kNone && onRest_ != devkind::kAny) {
      log_.AbortLine(
          "Bad value for enDevicesOnRestOfThePorts parameter in SSHub_InitializeHubPorts: must be TS_ANY_DEVICE or "
          "TS_NO_DEVICE.");
      return kAborted;
    }
    wanted_ = WantedSpeed(onPort_);
    if (wanted_.refused) {
      log_.AbortLine(
          "Bad value for enDeviceOnPortUnderTest parameter in SSHub_InitializeHubPorts: must not be TS_HOST_CONTROLLER "
          "or TS_HIGH_SPEED_HUB or TS_FULL_SPEED_HUB\n");
      return kAborted;
    }
    if (!s_.isHub()) return NotAHub();
    if (const RETURN_CODE powered = PowerOn(); powered != 0) return powered;
    // PowerOn may have re-enumerated the hub, so the earlier answer no longer counts.
    if (!s_.isHub()) return NotAHub();
    s_.clearAllChangeBits();
    s_.clock.sleepMs(kSettleMs);
    if (const RETURN_CODE populated = Populate(); populated != 0) return populated;
    if (const RETURN_CODE checked = CheckDeviceUnderTest(); checked != 0) return checked;
    s_.readStatusChange();
    s_.clearAllChangeBits();
    if (onRest_ == devkind::kAny) return SetOtherPorts();
    return 0;
  }

 private:
  RETURN_CODE NotAHub() {
    log_.Error("Device Under Test is not a hub\n");
    return kFailure;
  }

  RETURN_CODE NoPortObject(uint32_t port) {
    log_.Error("Could not get the hub port object for port number : %u\n", port);
    return kFailure;
  }

  bool Accessible(uint32_t port) const { return !InMask(inaccessible_, port); }

  // A failed power-on does not end the set-up by itself: it leads to a re-enumeration, and two
  // failed re-enumerations in a row return the code. An accessible port without a port object
  // stops the loop.
  RETURN_CODE PowerOn() {
    for (uint32_t n = 1; n <= ports_; ++n) {
      if (!Accessible(n)) continue;
      const auto port = static_cast<uint8_t>(n);
      if (!s_.hasPort(port)) return NoPortObject(n);
      if (!IsFailure(s_.powerOn(port))) continue;
      if (!IsFailure(s_.reEnumerate())) continue;
      log_.Info("Re-enumeration failed.  Trying again...");
      if (s_.prompts.update) s_.prompts.update(false, false);
      if (const RETURN_CODE again = s_.reEnumerate(); IsFailure(again)) return again;
    }
    return 0;
  }

  // The connected ports (bit n-1), or a missing port object.
  RETURN_CODE Connected(uint16_t& connected) {
    connected = 0;
    for (uint32_t n = 1; n <= ports_; ++n) {
      if (!Accessible(n)) continue;
      const auto port = static_cast<uint8_t>(n);
      if (!s_.hasPort(port)) return NoPortObject(n);
      // Results other than kBitSet, failures included, count as not connected.
      if (s_.connection(port) == kBitSet) SetMaskBit(connected, n - 1);
    }
    return 0;
  }

  // With four ports, port 2 under test for a high speed device and nothing on the rest, wanted is
  // 0x0002. If ports 1 and 3 are occupied, connected and toRemove are 0x0005 and toAdd is 0x0002,
  // so the prompt reads "Please remove devices from ports: 1 3" and then "Please add High speed
  // device to port: 2".
  RETURN_CODE Populate() {
    uint16_t connected = 0;
    if (const RETURN_CODE read = Connected(connected); read != 0) return read;
    uint16_t wanted = 0;
    if (onRest_ == devkind::kAny) {
      wanted = 0xFFFF;
    } else if (put_ >= 1) {
      SetMaskBit(wanted, put_ - 1u);
    }
    if (onPort_ == devkind::kNone && put_ >= 1) {
      uint16_t portUnderTest = 0;
      SetMaskBit(portUnderTest, put_ - 1u);
      wanted = static_cast<uint16_t>(wanted & ~portUnderTest);
    }
    // Connected skips inaccessible ports, so a bit left here for one of them could not be matched
    // and the prompt would stay open.
    wanted = static_cast<uint16_t>(wanted & ~inaccessible_);
    wanted = GetMaskBits(wanted, 0, ports_);
    const auto toRemove = static_cast<uint16_t>(connected & ~wanted);
    const auto toAdd = static_cast<uint16_t>(wanted & ~connected);
    if (toRemove == 0 && toAdd == 0) return 0;

    std::string text;
    if (toRemove != 0) {
      text += std::popcount(toRemove) == 1 ? "Please remove device from port:" : "Please remove devices from ports:";
      text += PortList(toRemove) + "\n";
    }
    if (toAdd != 0) {
      if (std::popcount(toAdd) == 1) {
        text += "Please add";
        // The speed is named when the single missing port must be the port under test; if the rest
        // take devices too, it could be another one.
        if (onRest_ == devkind::kNone && onPort_ != devkind::kAny) text += wanted_.text;
        text += " device to port:";
      } else {
        text += "Please add devices to ports:";
      }
      text += PortList(toAdd);
    }
    s_.prompts.open(text, kNoTimeout, "ABORT");
    while (true) {
      if (const RETURN_CODE read = Connected(connected); read != 0) {
        s_.prompts.close();
        return read;
      }
      // The match must be exact: an extra device keeps the prompt open just as a missing one does.
      if (connected == wanted) {
        s_.prompts.close();
        return 0;
      }
      if (s_.prompts.wait(kPopulatePollMs) != kWaitTimeout) return GaveUp();
      s_.clearAllChangeBits();
    }
  }

  RETURN_CODE GaveUp() {
    s_.prompts.close();
    log_.Error("User failed to populate ports correctly\n");
    return kFailure;
  }

  // Tries a second time after a failure and turns success into 0, as the caller treats a non-zero
  // code as a reason to stop.
  RETURN_CODE ReEnumerate() {
    const RETURN_CODE first = s_.reEnumerate();
    if (!IsFailure(first)) return 0;
    const RETURN_CODE second = s_.reEnumerate();
    return IsFailure(second) ? second : 0;
  }

  // Asks for the device on the port under test to be replaced: watches the
  // port until it empties, then until a device is back.
  RETURN_CODE Replace(const std::string& first, const std::string& second) {
    s_.prompts.open(first, kNoTimeout, nullptr);
    bool unplugged = false;
    while (true) {
      const RETURN_CODE bit = s_.connection(put_);
      // Seeing the port empty first proves that the device was taken out; without the flag, the
      // device still plugged in would end the wait at the first reading.
      if (!unplugged && bit == kBitClear) {
        s_.prompts.close();
        s_.prompts.open(second, kNoTimeout, nullptr);
        unplugged = true;
      } else if (unplugged && bit == kBitSet) {
        s_.prompts.close();
        return 0;
      }
      if (s_.prompts.wait(kReplacePollMs) != kWaitTimeout) return GaveUp();
    }
  }

  // A replacement is not taken on trust: after Replace returns 0, the loop enumerates again and
  // repeats the tests. Remote wake-up is tested before speed, so a device lacking both is replaced
  // for wake-up first. For a full speed request the wanted code is 1; a device reporting 2 brings
  // up the replace prompt, and the loop ends once 1 is read.
  RETURN_CODE CheckDeviceUnderTest() {
    while (true) {
      if (const RETURN_CODE again = ReEnumerate(); again != 0) return again;
      if (!s_.isHub()) {
        log_.Error("Attached device is not hub\n");
        return kAborted;
      }
      // A port meant to be empty has no device object to look up.
      if (onPort_ == devkind::kNone) return 0;
      if (!s_.deviceOnPort(put_)) {
        log_.Error("Could not get device object of device connected to port under test [%d]\n", put_);
        return kFailure;
      }
      RETURN_CODE replaced = 0;
      if (remoteWake_ && !s_.remoteWakeCapable(put_)) {
        replaced = Replace(
            Printf("Device in port %d must be remote wakeup capable.Please replace with such a device\n", put_),
            Printf("Please plug in remote wake capable device in port %d\n", put_));
      } else {
        if (onPort_ == devkind::kAny) return 0;
        uint32_t speed = 0;
        if (IsFailure(s_.deviceSpeed(put_, speed))) {
          log_.Error("Could not get device speed\n");
          return kFailure;
        }
        if (speed == wanted_.speed) return 0;
        replaced = Replace(Printf("Device in port %d must be%s.  Please replace with such a device\n", put_, wanted_.text),
                           Printf("Please plug%s device in port %d\n", wanted_.text, put_));
      }
      if (replaced != 0) return replaced;
    }
  }

  RETURN_CODE SetOtherPorts() {
    for (uint32_t n = 1; n <= ports_; ++n) {
      if (n == put_ || !Accessible(n)) continue;
      const auto port = static_cast<uint8_t>(n);
      if (!s_.hasPort(port)) return NoPortObject(n);
      // Values other than 0, 1 and 3 leave the other ports as they are.
      if (otherState_ == 0 || otherState_ == 1 || otherState_ == 3) s_.setPortState(port, otherState_);
    }
    return 0;
  }

  checkkit::CheckLog& log_;
  const SetUpServices& s_;
  uint8_t put_;
  uint8_t ports_;
  int onPort_;
  int onRest_;
  int otherState_;
  uint16_t inaccessible_;
  bool remoteWake_;
  Wanted wanted_;
};

}  // namespace

RETURN_CODE InitializeHubPorts(checkkit::CheckLog& log, const SetUpServices& services, uint8_t portUnderTest,
                               uint8_t ports, int deviceOnPortUnderTest, int devicesOnRest, int otherState,
                               uint16_t inaccessible, bool remoteWake) {
  SetUp setUp(log, services, portUnderTest, ports, deviceOnPortUnderTest, devicesOnRest, otherState, inaccessible,
              remoteWake);
  return setUp.Run();
}

}  // namespace sshub
