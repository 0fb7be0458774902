// TD 3.12, 3.13, 3.14 and 3.17: what PORTSC, PORTPMSC, PORTLI and the USB
// 2.0 Supported Protocol capability of the root ports report, judged by
// register reads and, for the link answers and the kind of hub, by the
// operator.
#include "hostctl/port_register_tests.h"

#include "command_steps.h"
#include "register_layout.h"

#include "hostctl/access.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/port_walk_tests.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <benchcore/UserInput.h>
#include <platform/clock.h>

#include <cstdio>
#include <memory>

namespace hostctl {

namespace {

using namespace ::portsc_bits;
using layout::kUsbCmd;

// PORTSC bits the port-walk header does not name.
constexpr uint32_t kOca = 1u << 3;
constexpr uint32_t kOcc = 1u << 20;
constexpr uint32_t kCec = 1u << 23;
constexpr uint32_t kWce = 1u << 25;
constexpr uint32_t kWde = 1u << 26;
constexpr uint32_t kWoe = 1u << 27;
constexpr uint32_t kPicShift = 14;

constexpr uint32_t kHccParams1 = 0x10;
constexpr uint32_t kPind = 1u << 4;
constexpr uint32_t kHostControllerReset = 1u << 1;

constexpr uint32_t kRxLaneShift = 16;
constexpr uint32_t kTxLaneShift = 20;
constexpr uint32_t kLaneMask = 0xFu;

// Port speed ids: 1 to 3 are the USB 2.0 speeds, 4 SuperSpeed.
constexpr uint32_t kSuperSpeedId = 4;

// The values TD 3.12 writes to PORTSC: 0x200, 0x103E0 (PLS 15, LWS),
// 0x208 (OCA), 0x102A0 (PLS 5, LWS), 0x2200 (Port Speed 8), 0x4200 and
// 0x4000 (PIC 1, with and without PP), 0x8200 (PIC 2), 0x0E000200 (WCE,
// WDE, WOE).
constexpr uint32_t kResumeLinkState = 15;
constexpr uint32_t kRxDetectLinkState = 5;
constexpr uint32_t kPowerOnly = kPp;
constexpr uint32_t kResumeWithLws = kLws | kPp | (kResumeLinkState << kPlsShift);
constexpr uint32_t kOcaWrite = kPp | kOca;
constexpr uint32_t kRxDetectWithLws = kLws | kPp | (kRxDetectLinkState << kPlsShift);
constexpr uint32_t kPortSpeedWrite = kPp | (8u << kSpeedShift);
constexpr uint32_t kPic1Unpowered = 1u << kPicShift;
constexpr uint32_t kPic1 = kPp | kPic1Unpowered;
constexpr uint32_t kPic2 = kPp | (2u << kPicShift);
constexpr uint32_t kWakeEnables = kPp | kWce | kWde | kWoe;
static_assert(kResumeWithLws == 0x103E0 && kRxDetectWithLws == 0x102A0 && kPic2 == 0x8200 &&
              kWakeEnables == 0x0E000200);

constexpr uint32_t kHcrstLimitMs = 200;
constexpr uint32_t kDetectLimitMs = 1000;
constexpr uint32_t kLinkU0LimitMs = 327;
constexpr uint32_t kResetWaitMs = 1000;
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

constexpr const char* kNoPortChange = "No Port Status Change Event was detected.";
constexpr const char* kCcsOne = "The xHC shall set the CCS flag to 1 in the PORTSC register.";
constexpr const char* kLinkNotU0 = "The port link state must be zero";

uint32_t LinkStateOf(uint32_t portsc) { return (portsc & kPls) >> kPlsShift; }
uint32_t PicOf(uint32_t portsc) { return (portsc & kPic) >> kPicShift; }
uint32_t SpeedOf(uint32_t portsc) { return (portsc & kSpeed) >> kSpeedShift; }
bool IsSuperSpeedId(uint32_t speedId) { return speedId == kSuperSpeedId; }
bool Has(uint32_t portsc, uint32_t bit) { return (portsc & bit) != 0; }

uint32_t ReadUsbCmd() { return CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbCmd); }
void WriteUsbCmd(uint32_t value) { CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbCmd, value); }

// A loop that reads "without pausing" still gives the clock a millisecond
// between reads: in logical time a loop that never waits holds time still.
// Each read comes after the deadline check, so the limits hold exactly.
template <typename Done>
bool PollFor(uint32_t limitMs, Done done) {
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    if (kx::platform::MonotonicMs() - start >= limitMs) return false;
    if (done()) return true;
    kx::platform::SleepMs(1);
  }
}

CUserInput* OperatorInput() {
  CXHCITestSuite* suite = CurrentSuite();
  return suite != nullptr ? suite->UserInput() : nullptr;
}

// An instruction the operator closes with OK.
void ShowAndWait(const char* text) {
  CUserInput* input = OperatorInput();
  if (input == nullptr) return;
  input->DisplayInfoToUser(text, kx::platform::kInfinite, true, nullptr, "OK", nullptr);
  input->TerminateDialog();
}

// The operator's answer; without an operator, or unanswered, it stays false.
bool Ask(const char* question, const char* positive, const char* negative) {
  bool answer = false;
  if (CUserInput* input = OperatorInput()) {
    input->GetBooleanDecision(question, positive, negative, &answer, kNoTimeout, nullptr, nullptr);
  }
  return answer;
}

// ---------------------------------------------------------------- TD 3.17

TEST_STATUS LaneCountFieldTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<command_steps::SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  ResetHC();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  if (GetHciVersion() < 0x110) {
    LogSuiteText(kLevelInfo, "Skipping test because xHC version <= 1.0\n");
    return 1;
  }
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  if (speed == kSpeedTypeSuper && !HasExposedGen1RootPort(map)) {
    LogSuiteText(kLevelInfo, "This host controller doesn't have any exposed gen1 ports.  Skipping test.\n");
    return 1;
  }
  if (speed == kSpeedTypeSuperPlus) {
    if (!HasExposedGen2RootPort(map)) {
      LogSuiteText(kLevelInfo, "This host controller doesn't have any exposed gen2 ports.  Skipping test.\n");
      return 1;
    }
    // MaxUSB32Speed 0 (Gen1x1) and 1 (Gen1x2) leave no SuperSpeed Plus to test.
    if (GetMaxUsb32Speed() < 2) {
      LogSpeedNotAvailableSkip();
      StopHC();
      HostResetState(state);
      return 1;
    }
  }
  uint32_t key = 0;
  const TEST_STATUS status = ConnectCheck(speed, false, &key, 0, nullptr);
  CXHCIPortRegs& port = *GetPortRegs(map, key, false);
  const uint32_t before = port.ReadPortLI();
  port.WritePortLI(WithNextRxLaneCount(before));
  const uint32_t afterRx = port.ReadPortLI();
  FailUnlessAssert(RxLaneCount(afterRx) == RxLaneCount(before), 666);
  port.WritePortLI(WithNextTxLaneCount(afterRx));
  FailUnlessAssert(TxLaneCount(port.ReadPortLI()) == TxLaneCount(afterRx), 667);
  return status | 1;
}

// ---------------------------------------------------------------- TD 3.14

// The hub entries of the map on root port `number`, asked about one by one;
// the last answer counts. False when no hub hangs from the port.
bool AskAboutHubsOn(PORT_REGS_MAP& map, uint32_t number, bool& integrated) {
  bool found = false;
  for (const std::unique_ptr<EXTERNAL_HUB>& hub : map.hubs) {
    if (hub == nullptr || hub->rootPortNumber != number) continue;
    found = true;
    LogSuiteText(kLevelInfo, "\tHub is connected to this port.\n");
    char question[96];
    std::snprintf(question, sizeof question, "Is the 2.0 hub attached to port %d Integrated or Embedded?",
                  static_cast<int>(number));
    integrated = Ask(question, "Integrated", "Embedded");
    LogSuiteFormatted(kLevelInfo, "User specified that 2.0 hub on root port #%d is %s.\n", static_cast<int>(number),
                      integrated ? "Integrated" : "Embedded");
  }
  return found;
}

TEST_STATUS IntegratedHubTestBody(void*) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  command_steps::BringUp(state, 8, 4, GetMaxDeviceSlots());
  StartHC();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  for (const auto& [key, port] : map.ports) {
    if (port == nullptr || port->GetMajorRevision() != 2 || !port->IsRootPort()) continue;
    const uint32_t number = port->GetPortNumber();
    const bool ihi = port->HasIntegratedHub();
    LogSuiteFormatted(kLevelInfo, "Testing 2.0 root port %d.  IHI = %d\n", static_cast<int>(number), ihi ? 1 : 0);
    bool integrated = false;
    const bool hub = AskAboutHubsOn(map, number, integrated);
    const uint32_t failed = IntegratedHubVerdict(ihi, hub, integrated);
    FailUnlessAssert(failed == 0, failed);
  }
  return 1;
}

// ---------------------------------------------------------------- TD 3.13

constexpr const char* kBeginTrace = "Begin trace and then press OK.";

TEST_STATUS U1U2TestBody(void* argument) {
  PortWalkArgument& walk = WalkArgumentOf(argument);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  command_steps::BringUp(state, 8, 4, GetMaxDeviceSlots());
  StartHC();
  uint32_t key = 0;
  NEXT_PORT_CURSOR cursor{walk.speed, *walk.flags, *walk.lastPort};
  const TEST_STATUS status = ConnectCheckNextPort(cursor, &key, nullptr) | 1u;
  return status | U1U2PortTest(*GetPortRegs(GetPortRegsMap(state), key, false));
}

// ---------------------------------------------------------------- TD 3.12

bool Usb2Speed(uint32_t speedId) { return speedId >= 1 && speedId <= 3; }

// Interrupter 0 with a 256-TRB event ring, a command ring of `commandTrbs`,
// every slot, run.
void RestartController(HOST_CONTROLLER_STATE& state, uint32_t commandTrbs) {
  command_steps::BringUp(state, 256, commandTrbs, GetMaxDeviceSlots());
  StartHC();
}

// The rings and slots again on a controller the test has just reset itself.
void StartAfterOwnReset(HOST_CONTROLLER_STATE& state, uint32_t commandTrbs) {
  command_steps::SetUpAfterReset(state, 256, commandTrbs, GetMaxDeviceSlots());
  StartHC();
}

// HCRST written alone, judged by how soon the controller clears it.
void TimedControllerReset() {
  WriteUsbCmd(kHostControllerReset);
  FailUnlessAssert(PollFor(kHcrstLimitMs, [] { return (ReadUsbCmd() & kHostControllerReset) == 0; }), 479);
}

// The controller stopped, forgotten and brought up again; PORTSC read after.
uint32_t PortscAfterHostReset(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port) {
  StopHC();
  HostResetState(state);
  HostInitialize(state);
  return port.ReadPortSC();
}

// A hot reset: PR written. (ResetPort resets a SuperSpeed port with WPR.)
void HotReset(CXHCIPortRegs& port) {
  const uint32_t portsc = port.ReadPortSC();
  port.WritePortSC((portsc & ~(kPed | kChangeBits)) | kPr);
  FailUnless(port.WaitForPortStatusChange(kResetWaitMs), "Port Reset timeout.\n");
  port.ClearChangeBits();
}

// Steps 3 to 9: the HCRST, the device detected again, the link back in U0.
void ResetAndRedetect(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, bool usb2) {
  TimedControllerReset();
  StartAfterOwnReset(state, 4);
  if (usb2) {
    FailUnlessAssert(!Has(port.ReadPortSC(), kPec), 599);
  }
  port.WritePortSC(kPowerOnly);
  uint32_t portsc = 0;
  FailUnless(PollFor(kDetectLimitMs, [&] { return Has(portsc = port.ReadPortSC(), kCsc); }), kNoPortChange);
  FailUnless(Has(portsc, kCcs), kCcsOne);
  kx::platform::SleepMs(1000);
  port.WritePortSC((port.ReadPortSC() & ~kPed) | kCsc);
  portsc = port.ReadPortSC();
  if (usb2) {
    FailUnlessAssert(!Has(portsc, kPed), 569);
  }
  FailUnlessAssert(!Has(portsc, kPr), 572);
  if (usb2) port.ResetPort();
  portsc = port.ReadPortSC();
  if (Has(portsc, kPrc)) port.WritePortSC(portsc & ~kPed);
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    kx::platform::SleepMs(10);
    portsc = port.ReadPortSC();
    FailUnless(kx::platform::MonotonicMs() - start < kLinkU0LimitMs, kLinkNotU0);
    if (LinkStateOf(portsc) == 0) break;
  }
}

// Steps 10 to 13: writes the port must not take.
void CheckIgnoredWrites(CXHCIPortRegs& port, bool usb2, bool superSpeed) {
  if (usb2) {
    port.WritePortSC(kResumeWithLws);
    FailUnlessAssert(LinkStateOf(port.ReadPortSC()) == 0, 574);
  }
  port.WritePortSC(kOcaWrite);
  FailUnlessAssert(!Has(port.ReadPortSC(), kOca), 570);
  if (superSpeed) {
    port.WritePortSC(kRxDetectWithLws);
    FailUnlessAssert(LinkStateOf(port.ReadPortSC()) == 0, 573);
  }
  const uint32_t speed = SpeedOf(port.ReadPortSC());
  port.WritePortSC(kPortSpeedWrite);
  FailUnlessAssert(SpeedOf(port.ReadPortSC()) == speed, 582);
}

// Step 14: PIC as HCCPARAMS1.PIND says; with indicators, kept over a hot
// and a warm reset once the device is back after the power cycle, and
// cleared by HCRST. The controller runs again after that HCRST: the resets
// to come wait for their Port Status Change Events.
TEST_STATUS CheckPortIndicators(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, bool superSpeed) {
  const bool pind = (CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams1) & kPind) != 0;
  if (!pind) {
    port.WritePortSC(kPic1);
    FailUnlessAssert(PicOf(port.ReadPortSC()) == 0, 584);
    return 1;
  }
  // With indicators the port map is built before PIC is written: building
  // it resets every port that holds a device, which would come between the
  // writes and the hot reset they are judged over.
  GetPortRegsMap(state);
  port.WritePortSC(kPic1Unpowered);
  FailUnlessAssert(PicOf(port.ReadPortSC()) == 0, 585);
  port.WritePortSC(kPic1);
  const TEST_STATUS status = ConnectCheck(kSpeedTypeAny, false, nullptr, port.GetPortKey(), nullptr);
  HotReset(port);
  FailUnlessAssert(PicOf(port.ReadPortSC()) == 1, 586);
  if (superSpeed) {
    port.WritePortSC(kPic1);
    port.WarmResetPort();
    FailUnlessAssert(PicOf(port.ReadPortSC()) == 1, 587);
  }
  port.WritePortSC(kPic2);
  ResetHC();
  FailUnlessAssert(PicOf(port.ReadPortSC()) == 0, 588);
  HostResetState(state);
  RestartController(state, 4);
  return status;
}

// Steps 17 and 18: CCS and the wake enables over a warm and a hot reset.
void CheckKeptOverResets(CXHCIPortRegs& port, bool superSpeed) {
  uint32_t portsc = port.ReadPortSC();
  const bool wrc = Has(portsc, kWrc);
  if (superSpeed) {
    const bool ccs = Has(portsc, kCcs);
    port.WarmResetPort();
    portsc = port.ReadPortSC();
    FailUnlessAssert(Has(portsc, kCcs) == ccs, 596);
    FailUnlessAssert(Has(portsc, kWce), 617);
    FailUnlessAssert(Has(portsc, kWde), 622);
    FailUnlessAssert(Has(portsc, kWoe), 625);
  }
  port.ResetPort();
  portsc = port.ReadPortSC();
  FailUnlessAssert(Has(portsc, kCcs), 595);
  FailUnlessAssert(Has(portsc, kWce), 616);
  FailUnlessAssert(Has(portsc, kWde), 621);
  FailUnlessAssert(Has(portsc, kWoe), 624);
  if (superSpeed) {
    FailUnlessAssert(Has(portsc, kWrc) == wrc, 603);
  }
}

// Step 20: what an HCRST clears on an empty port.
void CheckClearedByHostReset(uint32_t portsc) {
  FailUnlessAssert(!Has(portsc, kCsc), 597);
  FailUnlessAssert(!Has(portsc, kWce), 618);
  FailUnlessAssert(!Has(portsc, kWde), 623);
  FailUnlessAssert(!Has(portsc, kWoe), 626);
  FailUnlessAssert(!Has(portsc, kWrc), 604);
  FailUnlessAssert(!Has(portsc, kPrc), 607);
  FailUnlessAssert(SpeedOf(portsc) == 0, 638);
}

TEST_STATUS PortscRegisterTestBody(void*) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  RestartController(state, 256);
  uint32_t key = 0;
  const TEST_STATUS status = ConnectCheck(kSpeedTypeAny, false, &key, 0, nullptr);
  return status | 1u | PortscRegisterPortTest(*GetPortRegs(GetPortRegsMap(state), key, false));
}

}  // namespace

// ---------------------------------------------------------------- the rules

uint32_t RxLaneCount(uint32_t portli) { return (portli >> kRxLaneShift) & kLaneMask; }
uint32_t TxLaneCount(uint32_t portli) { return (portli >> kTxLaneShift) & kLaneMask; }

uint32_t WithNextRxLaneCount(uint32_t portli) {
  return (portli & ~(kLaneMask << kRxLaneShift)) | (((RxLaneCount(portli) + 1) & kLaneMask) << kRxLaneShift);
}

uint32_t WithNextTxLaneCount(uint32_t portli) {
  return (portli & ~(kLaneMask << kTxLaneShift)) | (((TxLaneCount(portli) + 1) & kLaneMask) << kTxLaneShift);
}

uint32_t IntegratedHubVerdict(bool ihi, bool hubOnPort, bool answeredIntegrated) {
  if (hubOnPort && answeredIntegrated) return ihi ? 0 : 418;
  return ihi ? 419 : 0;
}

uint32_t WithU1Timeout(uint32_t portpmsc, uint8_t timeout) { return (portpmsc & ~0xFFu) | timeout; }

// ---------------------------------------------------------------- the port procedures

TEST_STATUS U1U2PortTest(CXHCIPortRegs& port) {
  ShowAndWait(kBeginTrace);
  port.WritePortPMSC(WithU1Timeout(port.ReadPortPMSC(), 1));
  kx::platform::SleepMs(100);
  FailUnlessAssert(Ask("Stop the Trace.\n\nDoes the captured trace the xHC returned LXU upon reception of LGO U1?",
                       "Yes", "No"),
                   394);
  ShowAndWait(kBeginTrace);
  kx::platform::SleepMs(100);
  port.WritePortPMSC(WithU1Timeout(port.ReadPortPMSC(), 0xFF));
  kx::platform::SleepMs(1000);
  FailUnlessAssert(Ask("Stop the Trace.\n\nDoes the captured trace the xHC returned LAU upon reception of LGO U1?",
                       "Yes", "No"),
                   393);
  return 1;
}

TEST_STATUS PortscRegisterPortTest(CXHCIPortRegs& port) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  port.WritePortSC(kPowerOnly);
  uint32_t key = 0;
  TEST_STATUS status = ConnectCheck(kSpeedTypeAny, false, &key, 0, nullptr);
  // A port object of its own: every host reset below frees the map's.
  const CXHCIPortRegs& mapped = *GetPortRegs(GetPortRegsMap(state), key, false);
  CXHCIPortRegs device(key, mapped.ProtocolName(), mapped.GetMajorRevision(), mapped.GetMinorRevision(),
                       mapped.IsL1Capable(), mapped.IsHighSpeedOnly(), mapped.HasIntegratedHub(), mapped.Gen1Support(),
                       mapped.Gen2Support());
  const uint32_t speedId = device.GetPortSpeed();
  const bool usb2 = Usb2Speed(speedId);
  const bool superSpeed = IsSuperSpeedId(speedId);
  if (usb2) device.ResetPort();
  StopHC();
  HostResetState(state);

  ResetAndRedetect(state, device, usb2);
  CheckIgnoredWrites(device, usb2, superSpeed);
  status |= CheckPortIndicators(state, device, superSpeed);

  status |= ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  status |= ConnectCheck(kSpeedTypeAny, false, nullptr, key, nullptr);
  device.WritePortSC(kWakeEnables);
  CheckKeptOverResets(device, superSpeed);
  status |= ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);

  CheckClearedByHostReset(PortscAfterHostReset(state, device));
  FailUnlessAssert(!Has(PortscAfterHostReset(state, device), kOcc), 605);
  FailUnlessAssert(!Has(PortscAfterHostReset(state, device), kPlc), 612);
  FailUnlessAssert(!Has(PortscAfterHostReset(state, device), kCec), 613);
  return status | 1u;
}

}  // namespace hostctl

TEST_STATUS TD_3_12_PORTSCRegisterTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.3.12 PORTSCRegisterTest", hostctl::PortscRegisterTestBody, nullptr);
}

TEST_STATUS TD_3_13_U1U2Test(CXHCITestSuite* suite, uint8_t* portWalkFlags, uint32_t* lastPort) {
  return hostctl::RunPortWalkTest(suite, "TD.3.13 U1/U2 Test", hostctl::U1U2TestBody, kSpeedTypeSuper, portWalkFlags,
                                  lastPort);
}

TEST_STATUS TD_3_14_IntegratedHubTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.3.14 Integrated Hub Test", hostctl::IntegratedHubTestBody, nullptr);
}

TEST_STATUS TD_3_17_LaneCountFieldTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.3.17 LaneCountFieldTest", hostctl::LaneCountFieldTestBody, &argument);
}
