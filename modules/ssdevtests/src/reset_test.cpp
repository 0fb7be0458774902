// TD 9.23: the SuperSpeed link of the device under test goes away and comes
// back. With its SuperSpeed port disabled the device must connect on the
// paired USB 2 port; enabling the link again (Rx.Detect) and resetting the
// USB 2 port must bring it back at SuperSpeed. Three cycles, each going one
// enumeration stage further on USB 2; the last one also checks what the
// device reports there (bcdUSB 2.10, a BOS with the SuperSpeed capability).
// On a rig of two controllers the USB 2 steps run on the high-speed one.
#include <cstring>

#include <benchcore/Helper.h>
#include <checkkit/helper_check_log.h>
#include <platform/clock.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/port_helpers.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/host_controller.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include "parent_port.h"
#include "ssdevtests/exports.h"
#include "ssdevtests/frame.h"
#include "ssdevtests/reset_checks.h"
#include "test_frame.h"

using rigservices::kGeneralFailure;

namespace ssdev {

// Moves a device between its SuperSpeed port and a USB 2 port and judges speeds and descriptors on
// each side. HighestUsb2Speed takes the highest of three mask bits, so 0x6 gives 2 and 0 gives
// nothing. ResetRun::Run first collects the ports and the expected speed, then hands over to
// FirstCycle and NextCycle, whose third stage ends in LastCycle. The cycles share speed_, usb2_
// and the port pointers, and the first two leave the SuperSpeed port disabled for their successor.
// ResetStatus turns a negative result into a failed test and re-enumerates at the end.
std::optional<uint32_t> HighestUsb2Speed(uint16_t speedsSupported) {
  if (speedsSupported & 0x4) return 2u;
  if (speedsSupported & 0x2) return 1u;
  if (speedsSupported & 0x1) return 0u;
  return std::nullopt;
}

// Polls until the port shows connection and enable together, and resets a connected but disabled
// port at most once. The speed is written only when both bits are seen. A return of 0 after the
// reset can therefore come with the caller's old speed, which is why callers check the speed as
// well as the code.
RETURN_CODE WaitForPortConnectAndEnable(CheckLog& log, CPort& port, uint32_t& speed,
                                        const std::function<void(uint32_t ms)>& wait) {
  const int number = port.GetPortNumber();
  wait(100);
  bool resetDone = false;
  // Passes 0 to 50 make 51 looks with 100 ms between them. With the first wait, a port that never
  // connects fails after about 5.1 seconds.
  for (uint32_t pass = 0;; ++pass) {
    if (PortBitSet(port, portfeature::kConnection)) {
      wait(100);
      log.Info("\tPort %d Connect bit set\n", number);
      // A USB 2 port becomes enabled only through a reset, so a connected port without the enable
      // bit needs one before its speed can be read.
      if (!PortBitSet(port, portfeature::kEnable)) {
        log.Info("\tPort %d Resetting device because enable bit was not set\n", number);
        port.Reset(false);
        wait(100);
        resetDone = true;
      }
      // Both bits are read afresh, because the device may have dropped off during the wait or the
      // reset.
      if (PortBitSet(port, portfeature::kConnection) && PortBitSet(port, portfeature::kEnable)) {
        log.Info("\tPort %d Both Connect and Enable bits set.\n", number);
        speed = static_cast<uint32_t>(port.GetDeviceSpeed());
        return 0;
      }
    }
    if (pass == 50) return resetDone ? 0 : kGeneralFailure;
    wait(100);
    // The one reset ends the wait: the caller looks at the speed it kept.
    if (resetDone) return 0;
  }
}

// Code and speed must both be good. A failed wait leaves the earlier USB 2 speed in place, so both
// lines can be logged for one failure; a wait of 0 with speed 2 logs only the second.
bool CheckSuperSpeedReconnect(CheckLog& log, RETURN_CODE wait, uint32_t speed, const char* dutSpeedText) {
  constexpr uint32_t kSuperSpeed = 3;
  if (wait >= 0 && speed >= kSuperSpeed) return true;
  if (wait < 0) log.Line(TEST_STATUS_FAIL, "Did not detect connect on %s port\n", dutSpeedText);
  if (speed < kSuperSpeed) {
    log.Line(TEST_STATUS_FAIL, "Device connected at %s, expected %s or higher", SpeedName(speed), "SuperSpeed");
  }
  return false;
}

// The speeds must be equal, not merely good enough: a device that lists high speed (2) but
// connects at full speed (1) fails. firstCycle affects only the wording.
bool CheckUsb2ConnectSpeed(CheckLog& log, uint32_t speed, uint32_t expected, bool firstCycle) {
  if (speed == expected) return true;
  if (firstCycle) {
    log.Error("Invalid device speed\n");
  } else {
    log.Line(TEST_STATUS_FAIL, "Device is connected on port at %s.", SpeedName(speed));
  }
  return false;
}

// Both checks run whatever the first one finds, and their failures are merged into one code. An
// empty optional means the capability was absent, which is told apart from one whose SuperSpeed
// bit is clear. For example, 0x0210 with speeds 0x000E returns 0, while 0x0200 fails on the
// release alone.
RETURN_CODE CheckUsb2Report(CheckLog& log, uint16_t bcdUSB, std::optional<uint16_t> superSpeedSpeeds) {
  constexpr uint16_t kUsb2Release = 0x0210;
  constexpr uint16_t kSuperSpeedSupported = 0x08;
  RETURN_CODE fails = 0;
  log.Info("2.0 device version reported %04x\n", bcdUSB);
  if (bcdUSB != kUsb2Release) {
    log.Line(TEST_STATUS_FAIL,
             "Device reported incorrect BCD version.  USB 3.0 devices must report version 2.10 in HS/FS/LS\n");
    fails |= kGeneralFailure;
  }
  log.Info(
      "Checking for presence of SuperSpeed USB Device Capability Descriptor when device is operating at 2.0 "
      "speed.\n");
  if (!superSpeedSpeeds) {
    log.Error("DUT did not have a SuperSpeed USB Device Capability Descriptor when operating at USB 2.0 speed.\n");
    log.AssertUsb3(176);
    fails |= kGeneralFailure;
  } else if ((*superSpeedSpeeds & kSuperSpeedSupported) == 0) {
    log.Error("SuperSpeed USB Device Capability does not indicate SS Support.\n");
    fails |= kGeneralFailure;
  }
  return fails;
}

}  // namespace ssdev

using namespace ssdev;

namespace {

constexpr RETURN_CODE kOperatorAbort = rigservices::kAborted;
// Used both as the link state to request and as the state expected when the link is read back.
constexpr uint8_t kRxDetect = 5;
constexpr uint8_t kSuperSpeedCapability = 3;
constexpr uint8_t kDeviceCapabilityType = 0x10;
constexpr uint32_t kSuperSpeed = 3;

void Wait(uint32_t ms) { kx::platform::SleepMs(ms); }

// The USB 2 connection the device came up on.
struct Usb2Connection {
  // Not owned: the port comes from a host controller or a hub, and nothing here frees it.
  CPort* port = nullptr;
  // For a root port this is the plain port number; for a port on a hub it is built by
  // Usb2RouteString.
  uint32_t routeString = 0;
};

// One run of the body: the ports, the speeds and the rig's interfaces.
class ResetRun {
 public:
  // The test services are dereferenced here, so the helper must have them; ResetStatus checks that
  // before it constructs a run.
  ResetRun(CXhciHelper& helper, bool twoHosts)
      : helper_(helper), log_(helper), services_(*helper.GetTestServices()), twoHosts_(twoHosts) {}

  RETURN_CODE Run();

 private:
  RETURN_CODE HighestUsb2SpeedOfDevice();
  std::optional<Usb2Connection> FindUsb2Connection();
  RETURN_CODE FirstCycle();
  RETURN_CODE NextCycle(uint8_t stage);
  RETURN_CODE LastCycle();
  void ReturnToSuperSpeed();
  // True when the device is back at SuperSpeed; otherwise `result` ends the body.
  bool Reconnected(RETURN_CODE& result);
  // Reconnected, with the lines that tell it.
  bool BackAtSuperSpeed(RETURN_CODE& result);
  RETURN_CODE DisableSuperSpeedPort();
  // The end of the first two cycles: the SuperSpeed port disabled again.
  RETURN_CODE DisableAgain();
  RETURN_CODE Usb2EnumerationFailed(RETURN_CODE code, const char* line);
  RETURN_CODE Enumerate(uint8_t stage, uint16_t& bcdUSB, UCharArrayPtr& bos);
  RETURN_CODE CheckUsb2Report(RETURN_CODE result, uint16_t bcdUSB, const CBOSDescriptor& bos);
  // Does nothing on a single controller, so the cycles can call it, and its SuperSpeed
  // counterpart, without asking how many hosts there are.
  void UseHighSpeedHost() {
    if (twoHosts_) services_.SetHSDualTSInterface();
  }
  void UseSuperSpeedHost() {
    if (twoHosts_) services_.SetSSOnlyDualTSInterface();
  }
  const char* DutSpeed() const { return SpeedName(dutSpeed_); }
  const char* ExpectedSpeed() const { return SpeedName(expected_); }

  CXhciHelper& helper_;
  checkkit::HelperCheckLog log_;
  CXhciTestServices& services_;
  const bool twoHosts_;
  // The speed before the link is first taken down. After that it serves as the name of the
  // SuperSpeed side in log lines.
  uint32_t dutSpeed_ = kSuperSpeed;
  // The speed number required on USB 2. HighestUsb2SpeedOfDevice replaces this default from the
  // device's own capability before any cycle runs.
  uint32_t expected_ = 2;
  // Every connect wait of the body writes here; a wait that fails, or ends
  // after its reset, leaves it as it was.
  uint32_t speed_ = kSuperSpeed;
  // Run fills in both port pointers and stops if either is null, so the cycles use them unchecked.
  CPort* superSpeedPort_ = nullptr;
  CPort* rootPort_ = nullptr;
  Usb2Connection usb2_;
};

// Reads the device's capabilities while it is still connected at SuperSpeed and stores the fastest
// USB 2 speed they list in expected_. It has to run before the port is disabled and the helper's
// device is cleared. A negative result ends the whole run.
RETURN_CODE ResetRun::HighestUsb2SpeedOfDevice() {
  _USB_DEVICE_DESCRIPTOR device{};
  const RETURN_CODE read = KXCommon_GetDeviceDescriptor(device, helper_.GetDevice(), kDeviceDescriptorLength);
  if (read < 0) {
    log_.AbortLine("Couldn't get Device Descriptor");
    return read;
  }
  // bcdUSB is binary coded decimal, so 0x0310 is printed as 3.10.
  log_.Info("USB Version number of device:  %X.%02x", device.bcdUSB >> 8, device.bcdUSB & 0xFF);
  _USB_BOS_DESCRIPTOR* set = nullptr;
  const RETURN_CODE bos = helper_.GetFullBOSDescriptor(&set, device.bcdUSB, nullptr, nullptr);
  // The descriptor set must be released on every way out. Each path below calls this exactly once,
  // after copying what it still needs.
  const auto release = [&set] {
    if (set != nullptr) KXHelper::ReleaseMemory(set);
  };
  if (bos < 0 || set == nullptr) {
    log_.Error("Could not get the Full BOS Descriptor.");
    release();
    // A null set with a good code is turned into a failure, because Run stops only on a negative
    // result.
    return bos < 0 ? bos : kGeneralFailure;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(set);
  const uint16_t total = set->wTotalLength;
  // A bLength below 2 or one that reaches past the set ends the walk.
  for (uint32_t at = 0; at + 2 <= total;) {
    // The walk starts at the BOS header itself, which is not a device capability and is stepped
    // over by its own length.
    const uint8_t length = bytes[at];
    // A length of 0 would leave the offset unchanged and the loop would never end.
    if (length < 2 || at + length > total) break;
    // The length is tested before the capability type is read, and six bytes are needed because
    // the speeds occupy offsets 4 and 5.
    if (bytes[at + 1] == kDeviceCapabilityType && length >= 6 && bytes[at + 2] == kSuperSpeedCapability) {
      // The field is little-endian: bytes 0E 00 give 0x000E, whose highest USB 2 bit is 0x4, so
      // the expected speed becomes 2.
      const uint16_t speeds = static_cast<uint16_t>(bytes[at + 4] | bytes[at + 5] << 8);
      release();
      const std::optional<uint32_t> highest = HighestUsb2Speed(speeds);
      if (!highest) {
        log_.Line(TEST_STATUS_FAIL, "Device does not report supporting any 2.0 speeds\n");
        return kGeneralFailure;
      }
      expected_ = *highest;
      return bos;
    }
    at += length;
  }
  release();
  log_.Line(TEST_STATUS_FAIL, "Did not find BOS SuperSpeed Capability descriptor\n");
  return kGeneralFailure;
}

// Looks for a port with both the connection and the connection change bit set; the second tells a
// new arrival from a device that was already attached. Root ports are searched first and win over
// hub ports.
std::optional<Usb2Connection> ResetRun::FindUsb2Connection() {
  const auto newlyConnected = [](CPort* port) {
    return port != nullptr && PortBitSet(*port, portfeature::kConnection) && PortBitSet(*port, portfeature::kCConnection);
  };
  // A pass without a find takes 300 ms of waiting, so the search gives up after about 1.5 seconds.
  for (int pass = 0; pass < 5; ++pass) {
    Wait(100);
    CHostController* controller = services_.GetCurrentHostController();
    // Without a controller the root port loop is skipped, but the hubs are still searched.
    const unsigned ports = controller != nullptr ? controller->GetNumberHostPorts() : 0;
    for (unsigned n = 1; n <= ports; ++n) {
      CPort* port = controller->GetHostPort(n);
      if (newlyConnected(port)) {
        Wait(200);
        return Usb2Connection{port, n};
      }
    }
    std::optional<Usb2Connection> onHub;
    for (CHubDevice* hub = services_.FindFirstHub(); hub != nullptr; hub = services_.FindNextHub()) {
      const CDeviceNode* node = hub->GetDeviceNode();
      const uint8_t tier = node != nullptr ? node->m_Depth : 0;
      for (unsigned n = 1; n <= hub->GetNoOfPorts(); ++n) {
        CPort* port = hub->GetHubPort(n);
        // The search goes on after a match, so if several hub ports qualify, the last one is used.
        if (newlyConnected(port)) onHub = Usb2Connection{port, Usb2RouteString(hub->GetRouteString(), n, tier)};
      }
    }
    Wait(200);
    if (onHub) return onHub;
  }
  return std::nullopt;
}

// The speed passed on is speed_, so this must follow the connect wait on the USB 2 port and come
// before the SuperSpeed wait, which can overwrite it.
RETURN_CODE ResetRun::Enumerate(uint8_t stage, uint16_t& bcdUSB, UCharArrayPtr& bos) {
  CTSInterface* iface = services_.GetTSInterface();
  if (iface == nullptr) return kGeneralFailure;
  return iface->EnumerateDeviceForResetTest(usb2_.port, rootPort_->GetPortNumber(), usb2_.port->GetPortNumber(),
                                            static_cast<_USB_DEVICE_SPEED>(speed_), stage, bcdUSB, usb2_.routeString,
                                            bos);
}

RETURN_CODE ResetRun::DisableSuperSpeedPort() {
  const RETURN_CODE disabled = superSpeedPort_->Disable();
  if (disabled < 0) log_.Line(TEST_STATUS_FAIL, "Failure disabling %s Port\n", DutSpeed());
  // Positive codes are folded to 0, so callers see either 0 or a negative failure.
  return disabled < 0 ? disabled : 0;
}

// Order matters: the SuperSpeed link has to be listening before the USB 2 port is reset, because
// that reset is what makes the device try SuperSpeed again. Nothing is returned; the connect wait
// that follows decides whether the device came back.
void ResetRun::ReturnToSuperSpeed() {
  superSpeedPort_->SetPortFeature(PortFeature(portfeature::kLinkState), kRxDetect, 0, nullptr);
  Wait(1);
  KXHelper_WaitForPortStatusBit(superSpeedPort_, portfeature::kRawLinkState, kRxDetect, 1000, 100);
  const RETURN_CODE link = superSpeedPort_->GetPortStatusBitState(PortFeature(portfeature::kRawLinkState));
  // The call returns the link state or an error in one value, so both cases end up here. They only
  // warn, since the reconnect check gives the verdict.
  if (link != kRxDetect) {
    log_.Warning("%s Link is not in Rx.Detect (Link State = 0x%x)\n", DutSpeed(), static_cast<uint32_t>(link));
  }
  // The change bits are cleared on both ports before the reset, so that a change seen afterwards
  // belongs to the reconnect.
  superSpeedPort_->ClearPortFeature(PortFeature(portfeature::kCConnection), static_cast<unsigned char>(0));
  usb2_.port->ClearPortFeature(PortFeature(portfeature::kCConnection), static_cast<unsigned char>(0));
  log_.Info("Resetting 2.0 Port so device will re-connect at %s\n", DutSpeed());
  RefreshDisplay();
  if (usb2_.port->Reset(false) < 0) log_.Line(TEST_STATUS_FAIL, "Failure Resetting 2.0 Port\n");
}

// Can return false with a result of 0: the wait ended after its reset and speed_ still holds the
// USB 2 speed.
bool ResetRun::Reconnected(RETURN_CODE& result) {
  result = WaitForPortConnectAndEnable(log_, *superSpeedPort_, speed_, Wait);
  return CheckSuperSpeedReconnect(log_, result, speed_, DutSpeed());
}

// Expects the SuperSpeed port disabled and usb2_ filled in. On success it leaves the SuperSpeed
// port disabled again, ready for the second cycle.
RETURN_CODE ResetRun::FirstCycle() {
  log_.Info("Device should connect on port at %s.", ExpectedSpeed());
  RefreshDisplay();
  const RETURN_CODE wait = WaitForPortConnectAndEnable(log_, *usb2_.port, speed_, Wait);
  if (wait < 0) {
    log_.Line(TEST_STATUS_FAIL, "Device is not connected on port \n");
    return wait;
  }
  if (!CheckUsb2ConnectSpeed(log_, speed_, expected_, true)) return kGeneralFailure;
  log_.Info("Device is connected on 2.0 port\n");
  log_.Info("Issuing GetDescriptor\n");
  RefreshDisplay();
  uint16_t bcdUSB = 0;
  UCharArrayPtr bos;
  // The descriptor outputs are required by the call, but only the last cycle looks at them.
  const RETURN_CODE enumerated = Enumerate(1, bcdUSB, bos);
  // An operator stop is tested before the enumeration result, so it takes precedence over a
  // failure that came with it.
  if (RefreshDisplay() == kOperatorAbort) return kOperatorAbort;
  if (enumerated < 0) return Usb2EnumerationFailed(enumerated, "2.0 enumeration failure\n");
  UseSuperSpeedHost();
  log_.Info("Enabling %s Port\n", DutSpeed());
  log_.Info("Enabling %s Port by setting link state to Rx.Detect\n", DutSpeed());
  RefreshDisplay();
  ReturnToSuperSpeed();
  RETURN_CODE result = 0;
  if (!BackAtSuperSpeed(result)) return result;
  return DisableAgain();
}

// Cycles 2 and 3 start alike: the device must come back on USB 2 at the speed expected.
RETURN_CODE ResetRun::NextCycle(uint8_t stage) {
  // The cycle before left the SuperSpeed interface selected, so the USB 2 steps have to switch
  // back first.
  UseHighSpeedHost();
  log_.Info("Device should connect on port at %s.", ExpectedSpeed());
  RefreshDisplay();
  const RETURN_CODE wait = WaitForPortConnectAndEnable(log_, *usb2_.port, speed_, Wait);
  if (wait < 0) {
    log_.Line(TEST_STATUS_FAIL, "Device is not connected on port\n");
    return wait;
  }
  if (!CheckUsb2ConnectSpeed(log_, speed_, expected_, false)) return kGeneralFailure;
  // The third stage shares only the connect and speed checks above; its enumeration, return and
  // final checks are in LastCycle.
  if (stage == 3) return LastCycle();
  log_.Info("Issuing GetDescriptor and SetAddress\n");
  RefreshDisplay();
  uint16_t bcdUSB = 0;
  UCharArrayPtr bos;
  const RETURN_CODE enumerated = Enumerate(2, bcdUSB, bos);
  if (enumerated < 0) return Usb2EnumerationFailed(enumerated, "2.0 enumeration failure\n");
  log_.Info("Enabling %s Port by setting link state to Rx.Detect\n", DutSpeed());
  ReturnToSuperSpeed();
  UseSuperSpeedHost();
  RETURN_CODE result = 0;
  if (!BackAtSuperSpeed(result)) return result;
  return DisableAgain();
}

bool ResetRun::BackAtSuperSpeed(RETURN_CODE& result) {
  if (!Reconnected(result)) return false;
  log_.Info("Device has re-connected on %s port\n", DutSpeed());
  log_.Line(TEST_STATUS_INFO, "%s", "");
  return true;
}

RETURN_CODE ResetRun::DisableAgain() {
  log_.Info("Disabling %s Port\n", DutSpeed());
  RefreshDisplay();
  return DisableSuperSpeedPort();
}

// Returns the code unchanged, so a caller can log and leave in one statement. The line is passed
// as an argument to %s and is never read as a format.
RETURN_CODE ResetRun::Usb2EnumerationFailed(RETURN_CODE code, const char* line) {
  log_.Line(TEST_STATUS_FAIL, "%s", line);
  helper_.PrintErrorDetail(code, TEST_STATUS_ERROR);
  return code;
}

// Collects the USB 2 report first but judges it only once the device is back at SuperSpeed, so a
// failed reconnect is returned without the report checks. Unlike the earlier cycles it does not
// disable the SuperSpeed port again.
RETURN_CODE ResetRun::LastCycle() {
  log_.Info("Issuing GetDescriptor and SetAddress and SetConfiguration\n");
  RefreshDisplay();
  uint16_t bcdUSB = 0;
  UCharArrayPtr bytes;
  const RETURN_CODE enumerated = Enumerate(3, bcdUSB, bytes);
  if (enumerated < 0) return Usb2EnumerationFailed(enumerated, "2.0 enumeration failure.");
  CBOSDescriptor bos(helper_);
  // A missing buffer counts as a parse failure even when the enumeration succeeded. The buffer is
  // declared before the parser and so outlives it.
  const RETURN_CODE parsed = bytes ? bos.SetDescriptors(bytes.get(), nullptr) : kGeneralFailure;
  if (parsed < 0) {
    log_.Error("Error parsing BOS descriptor.\n");
    return parsed;
  }
  log_.Info("Enabling %s Port by setting link state to Rx.Detect\n", DutSpeed());
  ReturnToSuperSpeed();
  UseSuperSpeedHost();
  RETURN_CODE result = 0;
  if (!BackAtSuperSpeed(result)) return result;
  return CheckUsb2Report(result, bcdUSB, bos);
}

RETURN_CODE ResetRun::CheckUsb2Report(RETURN_CODE result, uint16_t bcdUSB, const CBOSDescriptor& bos) {
  const _USB_DEVICE_CAPABILITY_SUPERSPEED_USB_DESCRIPTOR* capability = bos.GetSSDesc();
  const std::optional<uint16_t> speeds =
      capability ? std::optional<uint16_t>(capability->wSpeedsSupported) : std::nullopt;
  // The qualification is needed, because inside the class the plain name finds this member instead
  // of the free function. Its failure bits are merged into the reconnect result.
  result |= ssdev::CheckUsb2Report(log_, bcdUSB, speeds);
  RefreshDisplay();
  return result;
}

RETURN_CODE ResetRun::Run() {
  CDevice* dut = helper_.GetDevice();
  // 0xFF takes the place of a speed that cannot be determined.
  dutSpeed_ = DeviceSpeed(dut).value_or(0xFF);
  speed_ = dutSpeed_;
  superSpeedPort_ = ParentPortOfDut(helper_);
  if (superSpeedPort_ == nullptr) {
    log_.Error("Cannot get parent port of connected device\n");
    return kGeneralFailure;
  }
  // Only the existence of this root port matters here; the one the cycles use is looked up from
  // the USB 2 port later.
  if (services_.GetRootPortForDevice(dut) == nullptr) {
    log_.Error("Cannot get host port of connected device\n");
    return kGeneralFailure;
  }
  if (const RETURN_CODE highest = HighestUsb2SpeedOfDevice(); highest < 0) return highest;
  // The device is about to leave the bus, so the helper lets go of it first. Nothing below uses
  // dut, and ResetStatus finds the device again at the end.
  helper_.SetDevice(nullptr);
  log_.Line(TEST_STATUS_INFO, "%s", "");
  log_.Info("Disabling %s Port\n", DutSpeed());
  if (RefreshDisplay() == kOperatorAbort) return kOperatorAbort;
  if (const RETURN_CODE disabled = DisableSuperSpeedPort(); disabled < 0) return disabled;
  UseHighSpeedHost();
  const std::optional<Usb2Connection> found = FindUsb2Connection();
  if (!found) {
    log_.Error("Device did not connect on 2.0 port\n");
    return kGeneralFailure;
  }
  usb2_ = *found;
  // Can only be looked up now, because the USB 2 port is not known until the device has connected
  // there.
  rootPort_ = services_.GetRootPortForPort(usb2_.port);
  if (rootPort_ == nullptr) {
    log_.Error("Cannot get host port of connected device (2.0)\n");
    return kGeneralFailure;
  }
  // The speed is tested as well because a cycle can return 0 without reaching SuperSpeed. The next
  // cycle must not start from there, so the run ends with the code it has.
  if (const RETURN_CODE first = FirstCycle(); first < 0 || speed_ < kSuperSpeed) return first;
  if (const RETURN_CODE second = NextCycle(2); second < 0 || speed_ < kSuperSpeed) return second;
  return NextCycle(3);
}

TEST_STATUS ResetStatus(CXhciHelper& helper, uint8_t index, bool twoHosts) {
  checkkit::HelperCheckLog log(helper);
  tagTS_DEVICE_TYPE type{};
  CDevice* dut = helper.GetDevice();
  if (dut == nullptr || dut->GetDeviceType(type) < 0) {
    log.Error("Could not get device type\n");
    return TEST_STATUS_SUCCESS;
  }
  // A hub is skipped with a success status before any port is touched.
  if (dut->IsHubDevice()) {
    log.Info("Skipping test because this is a hub.\n");
    return TEST_STATUS_SUCCESS;
  }
  RefreshDisplay();
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  // The null test must come first, since constructing a ResetRun dereferences the services.
  if (helper.GetTestServices() == nullptr || ResetRun(helper, twoHosts).Run() < 0) {
    if (CXhciTestServices* services = helper.GetTestServices()) services->SetHSDualTSInterface();
    status = kFailed;
  }
  // Done after success and failure alike, because the run cleared the helper's device and
  // disturbed its ports. A failure here is logged and leaves the status as it was.
  if (helper.ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_ERROR) < 0) {
    log.AbortLine("Unable to re-enumerate device at end of test.");
  }
  return status;
}

}  // namespace

KX_EXTERN_C TEST_STATUS DFW_9_23_ResetTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, uint8_t twoHosts) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  const char* title = twoHosts ? "TD 9.23 Reset Device Test on two host controllers" : "TD 9.23 Reset Device Test";
  const RETURN_CODE started = Start(helper, index, value, state, title, kAnyDevice);
  if (started < 0) {
    // One bit of the start code tells an aborted start from a failed one. The cast to unsigned
    // makes this a plain bit test on a negative code.
    return helper.StopTest((static_cast<uint32_t>(started) & 0x10000000u) != 0 ? kAbortedStart : kFailed);
  }
  return helper.StopTest(ResetStatus(helper, index, twoHosts != 0));
}
