// TD 2.23 and TD 3.07 to 3.11: a root port's link taken to U3 and back by
// software, woken by its device, and taken to L1 by the controller's own
// USB 2.0 hardware LPM; each step judged by PORTSC, PORTPMSC and the Port
// Status Change Events the controller posts.
#include "hostctl/link_power_tests.h"

#include "command_steps.h"
#include "port_events.h"
#include "register_layout.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/extended_capabilities.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/port_walk_tests.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <platform/clock.h>

#include <cstring>
#include <optional>

namespace hostctl {

namespace {

namespace pev = port_events;
using namespace ::portsc_bits;
using layout::kUsbSts;

// CONFIG also holds the number of enabled device slots in its low byte, so U3E (bit 8) is changed
// only by read-modify-write.
constexpr uint32_t kConfig = 0x38;
constexpr uint32_t kU3e = 1u << 8;
// Offset in the capability space, not the operational one. Its U3C bit tells whether the
// controller honours U3E at all.
constexpr uint32_t kHccParams2 = 0x1C;
constexpr uint32_t kU3c = 1u << 0;
constexpr uint32_t kPcd = 1u << 4;

// Link states.
constexpr uint32_t kU0 = 0, kL1 = 2, kU3 = 3, kResume = 15;

// The values the tests write to PORTSC.
constexpr uint32_t kU3WithoutLws = 0x260;
// 0x10260 is LWS (bit 16), PP (bit 9) and PLS 3 (3 << 5 = 0x60). The PORTSC values are written
// whole instead of being built from a read: a 1 written back to PED would disable the port, and 1s
// written back to the change bits would clear them. PP stays 1 in each, or the port would lose
// power.
constexpr uint32_t kU3Write = 0x10260;
// PLS 15 is 15 << 5 = 0x1E0; with PP and LWS that makes 0x103E0.
constexpr uint32_t kResumeWrite = 0x103E0;
constexpr uint32_t kU0Write = 0x10200;
// PLC (bit 22) is cleared by writing 1. LWS is 0 here, so the zero in the PLS field is not taken
// as a request for U0.
constexpr uint32_t kClearPlcWrite = 0x400200;
// PP alone writes 0 to PLC, which must leave a set PLC as it is.
constexpr uint32_t kPowerOnlyWrite = 0x200;

constexpr uint32_t kPortChangeEventType = 34;
// A fixed sleep after most link writes, but in U3EntryRound also the longest wait for the event of
// the suspend.
constexpr uint32_t kWriteSettleMs = 300;
// Has to outlast the 3 s wake timer that SetUpWakingDevice gives the device.
constexpr uint32_t kWakeWaitMs = 10000;
constexpr uint32_t kResumeEventWaitMs = 1000;
// A controller that never stops posting events cannot hold the drain forever.
constexpr uint32_t kMostDrainedEvents = 1024;

constexpr const char* kPpOne = "The xHC shall set the PP flag to 1 in the PORTSC register.";
constexpr const char* kCcsOne = "The xHC shall set the CCS flag to 1 in the PORTSC register.";
constexpr const char* kPedOne = "The xHC shall set the PED flag to 1 in the PORTSC register.";
constexpr const char* kPrZero = "The xHC shall set the PR flag to 0 in the PORTSC register.";
constexpr const char* kPcdOne = "The xHC shall set the PCD flag to 1 in the USBSTS register.";
constexpr const char* kPlsZero = "The xHC shall set the PLS field to 0 in the PORTSC register";
constexpr const char* kPlcOne = "The xHC shall set the PLC flag to 1 in the PORTSC register";

// A PORTSC that holds 0x260 gives 0x60 >> 5 = 3, which is U3.
uint32_t LinkStateOf(uint32_t portsc) { return (portsc & kPls) >> kPlsShift; }
bool PlcOf(uint32_t portsc) { return (portsc & kPlc) != 0; }

uint32_t ReadOperational(uint32_t offset) { return CXHCITestSuite::ReadRegister32(kOperationalSpace, offset); }
void WriteOperational(uint32_t offset, uint32_t value) {
  CXHCITestSuite::WriteRegister32(kOperationalSpace, offset, value);
}

// The other fields of CONFIG are written back as read, so the slot count set at bring-up survives.
void WriteU3EntryEnable(bool on) {
  const uint32_t config = ReadOperational(kConfig);
  WriteOperational(kConfig, on ? (config | kU3e) : (config & ~kU3e));
}

void LogPortsc(uint32_t portsc) { LogSuiteFormatted(kLevelInfo, "PORTSC=0x%x\n", portsc); }

// The writes of TD 3.07 are each announced with the value and whether LWS is set.
void AnnouncedWrite(CXHCIPortRegs& port, uint32_t value) {
  // The text follows the LWS bit of the value itself: 0x260 is logged as without LWS, 0x10260 as
  // with it.
  LogSuiteFormatted(kLevelInfo, (value & kLws) ? "Writing 0x%x to port - write with LWS\n"
                                               : "Writing 0x%x to port - write without LWS\n",
                    value);
  port.WritePortSC(value);
}

// The logged value is also the returned one, so a check judges exactly the reading that stands in
// the log.
uint32_t ReadLogged(CXHCIPortRegs& port) {
  const uint32_t portsc = port.ReadPortSC();
  LogPortsc(portsc);
  return portsc;
}

// A port that holds an enabled device, with no reset running.
void CheckEnabledPort(uint32_t portsc) {
  FailUnless((portsc & kPp) != 0, kPpOne);
  FailUnless((portsc & kCcs) != 0, kCcsOne);
  FailUnless((portsc & kPed) != 0, kPedOne);
  FailUnless((portsc & kPr) == 0, kPrZero);
}

// USBSTS.PCD must be set by the change; writing it back clears it.
void CheckAndClearPcd() {
  // PCD is one flag for the whole controller, so it shows that some port changed, not which one.
  // The callers pair it with checks of the port's own PORTSC. Writing back the full value also
  // acknowledges any other write-1-to-clear bit that was set in this reading.
  const uint32_t status = ReadOperational(kUsbSts);
  FailUnless((status & kPcd) != 0, kPcdOne);
  WriteOperational(kUsbSts, status);
}

// A PLC written 1 must clear.
void ClearPlcJudged(CXHCIPortRegs& port) {
  // Callers clear PLC between two link changes because only a 0 to 1 step of the flag counts as a
  // new change; a PLC left set would hide the next one.
  port.WritePortSC(kClearPlcWrite);
  FailUnlessAssert(!PlcOf(port.ReadPortSC()), 610);
}

// The port-walk bring-up: reset, an 8-TRB event ring with its interrupt,
// a 4-TRB command ring, every slot, run.
void WalkBringUp(HOST_CONTROLLER_STATE& state) {
  command_steps::BringUp(state, 8, 4, GetMaxDeviceSlots());
  StartHC();
}

// A bring-up failure kept, so that the operator is still asked for the device.
std::optional<TEST_STATUS> GuardedWalkBringUp(HOST_CONTROLLER_STATE& state) {
  // Only CXHCITestException is turned into a status; any other exception passes through. An empty
  // optional means the controller came up.
  try {
    WalkBringUp(state);
  } catch (const CXHCITestException& failure) {
    return StatusOfCaughtFailure(CurrentSuite(), failure);
  }
  return std::nullopt;
}

// The port of the walk's next device; a kept bring-up failure is thrown
// once the operator has been asked.
CXHCIPortRegs& NextPortOfWalk(HOST_CONTROLLER_STATE& state, PortWalkArgument& walk, const char* word,
                              std::optional<TEST_STATUS> failure, TEST_STATUS& status) {
  // ConnectCheckNextPort fills in the key, and the port registers are then looked up by it.
  // walk.flags and walk.lastPort are both dereferenced here, so neither may be null.
  uint32_t key = 0;
  NEXT_PORT_CURSOR cursor{walk.speed, *walk.flags, *walk.lastPort};
  // The 1 matches what the test bodies return on success; other status bits of the connect check
  // stay beside it and are or'ed into the body's result.
  status = ConnectCheckNextPort(cursor, &key, word) | 1u;
  if (failure) throw CXHCITestException(*failure);
  return *GetPortRegs(GetPortRegsMap(state), key, false);
}

// Port Status Change Events of interrupter 0 read until a read brings none.
void DrainPrimaryRing(HOST_CONTROLLER_STATE& state) {
  // The type of an event is not looked at, so events of any kind are consumed. Reaching the bound
  // of 1024 reads ends the drain quietly, without a failure.
  CXHCIEventRing& ring = pev::PrimaryEventRing(state);
  for (uint32_t read = 0; read < kMostDrainedEvents; ++read)
    if (ring.WaitForEvent(100).IsEmpty()) return;
}

// ---------------------------------------------------------------- TD 2.23

TEST_STATUS SoftFailure(const char* format, uint32_t value) {
  // Returns the failure level instead of throwing, so the caller can or it into its status and
  // still finish its cleanup.
  LogSuiteFormatted(kLevelFail, format, static_cast<int>(value));
  return kLevelFail;
}

// One suspend with U3E as given, judged, and the resume after it.
TEST_STATUS U3EntryRound(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, bool u3e) {
  // U3E decides whether the port's entry into U3 is reported. The same suspend is therefore judged
  // in opposite ways: silence is required when the bit is 0, an event and PLC when it is 1.
  WriteU3EntryEnable(u3e);
  LogSuiteFormatted(kLevelInfo, "\n\nTesting U3EntryEnable = %d on port #%d\n", u3e ? 1 : 0,
                    static_cast<int>(port.GetPortNumber()));
  LogSuiteText(kLevelInfo, "Suspending device\n");
  port.SuspendPort();
  CXHCIEventTrb event;
  // Waits for the event and gives the link time to settle in one step. In the round with U3E 0 no
  // event should come, so the whole 300 ms are expected to pass before the suspend is judged.
  HostWaitForEventType(state, event, kWriteSettleMs, kPortChangeEventType);
  FailUnless(port.IsSuspended(), "The device was not in suspend state.");
  if (!event.IsEmpty()) {
    LogSuiteText(kLevelInfo, "Port status change event generated:");
    event.Dump(kLevelInfo);
  }
  if (!u3e) {
    if (!event.IsEmpty()) {
      LogSuiteText(kLevelInfo, "Event generated:\n");
      event.Dump(kLevelInfo);
      FailUnless(false, "Should not have received port status change when device entered suspend state\n");
    }
    LogSuiteText(kLevelInfo, "No event generated (correct behavior)\n");
  } else {
    FailUnlessAssert(!event.IsEmpty() && event.Type() == kPortChangeEventType, 469,
                     "No Port Status Change Event generated when device transitioned to U3");
    // The event alone is not enough: PLC must be set as well. It is then cleared before the
    // resume, since a flag that is already 1 cannot make the 0 to 1 step that reports the return
    // to U0.
    FailUnlessAssert(port.IsLinkStateChanged(), 560, "PLC bit is not set");
    port.WritePortSC(kClearPlcWrite);
    FailUnless(!port.IsLinkStateChanged(),
               "The xHC shall set the PLC flag to 0 in the PORTSC register after being cleared.");
  }

  uint32_t portsc = port.ReadPortSC();
  LogSuiteFormatted(kLevelInfo, "Before resuming port:  PORTSC = 0x%x PLC=%d PLS=%d\n", portsc,
                    PlcOf(portsc) ? 1 : 0, static_cast<int>(LinkStateOf(portsc)));
  LogSuiteText(kLevelInfo, "Resuming the port\n");
  // A USB 2.0 port needs software to drive the resume for at least 20 ms before U0 ends it, and
  // the 300 ms sleep covers that. SsSuspendResumePortTest shows the shorter way of a SuperSpeed
  // port, which goes from U3 to U0 with one write.
  port.WritePortSC(kResumeWrite);
  kx::platform::SleepMs(kWriteSettleMs);
  port.ReadPortSC();
  port.WritePortSC(kU0Write);
  HostWaitForEventType(state, event, kResumeEventWaitMs, kPortChangeEventType);

  TEST_STATUS status = 1;
  // A missing event after the resume is only logged, not counted against the port; the link state
  // read below decides. An event that did come must still have the right type and name this port.
  if (event.IsEmpty()) {
    LogSuiteFormatted(kLevelInfo, "No port status change event after %dms\n", static_cast<int>(kResumeEventWaitMs));
  } else {
    ThrowUnless(event.Type() == kPortChangeEventType);
    // Interrupter 0 gets the changes of other root ports too, so the port number in the event has
    // to be compared.
    if (pev::PortIdOf(event) != port.GetPortNumber()) {
      status |= SoftFailure("Port status change for wrong port (%d)\n", port.GetPortNumber());
    } else {
      LogSuiteText(kLevelInfo, "Received port status change event\n");
    }
  }
  portsc = port.ReadPortSC();
  LogSuiteFormatted(kLevelInfo, "PORTSC = 0x%x\n", portsc);
  // This and the wrong-port case are soft failures, so the PLC and U3E cleanup below still runs
  // and the status reports both.
  if (LinkStateOf(portsc) != kU0) {
    status |= SoftFailure("Port did not resume to U0.  Current state is %d\n", LinkStateOf(portsc));
  } else {
    LogSuiteText(kLevelInfo, "Port resumed to U0.\n");
  }
  // Leaves PLC at 0 for the next round, whose U3 entry could not be told from this resume
  // otherwise.
  if (PlcOf(portsc)) port.WritePortSC(kClearPlcWrite);
  if (u3e) WriteU3EntryEnable(false);
  return status;
}

// Leaving without a test: the controller stopped and the host state cleared.
TEST_STATUS LeaveU3EntryTest(HOST_CONTROLLER_STATE& state) {
  // The controller is stopped first, because while it runs it may still write to the rings that
  // the host state keeps track of.
  StopHC();
  HostResetState(state);
  return 1;
}

// The argument must be a SpeedArgument, unlike the other bodies here, which take a
// PortWalkArgument. After the skips for version, ports and speed, the round with U3E 0 runs on
// every controller; the round with U3E 1 is added only when U3C is set.
TEST_STATUS U3EntryCapabilityTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<command_steps::SpeedArgument*>(argument)->speed;
  LogSuiteFormatted(kLevelInfo, "\nTesting %s\n", GetSpeedTypeName(speed));
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  // The event ring gets 256 TRBs here, where the port walks make do with 8.
  command_steps::BringUp(state, 256, 4, GetMaxDeviceSlots());
  StartHC();
  // The version is binary coded decimal: 0x100 is 1.0 and 0x110 is 1.1, so a 1.0 controller is
  // skipped for SuperSpeed Plus.
  if (GetHciVersion() < 0x110 && speed == kSpeedTypeSuperPlus) {
    LogSuiteText(kLevelInfo, "Gen 2 device speed not available on xHC 1.0.");
    return 1;
  }
  if (!HostHasExposedRootPorts(state, speed)) {
    LogSuiteText(kLevelInfo, "No root ports for this device speed.  Exiting test.\n");
    return LeaveU3EntryTest(state);
  }
  // MaxUSB32Speed 0 (Gen1x1) and 1 (Gen1x2) leave no SuperSpeed Plus to test.
  if (speed == kSpeedTypeSuperPlus && GetMaxUsb32Speed() < 2) {
    LogSpeedNotAvailableSkip();
    return LeaveU3EntryTest(state);
  }

  uint32_t key = 0;
  TEST_STATUS status = ConnectCheck(speed, false, &key, 0, nullptr);
  CXHCIPortRegs& port = *GetPortRegs(GetPortRegsMap(state), key, false);
  LogSuiteText(kLevelInfo, "Clearing PORTSC change bits and any pending status change event notifications\n");
  // The round with U3E 0 fails on any Port Status Change Event, so one left over from the connect
  // would fail a good controller. The change bits are cleared first and the events they had
  // already posted are drained after that.
  port.ClearChangeBits();
  FlushInterrupts(100);
  DrainPrimaryRing(state);

  const bool u3c = (CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams2) & kU3c) != 0;
  LogSuiteFormatted(kLevelInfo, "U3C capability = %d\n", u3c ? 1 : 0);
  status |= U3EntryRound(state, port, false);
  // Without U3C the result rests on the first round alone.
  if (u3c) status |= U3EntryRound(state, port, true);
  return status;
}

// ---------------------------------------------------------------- TD 3.07

TEST_STATUS SsSuspendResumeTestBody(void* argument) {
  PortWalkArgument& walk = WalkArgumentOf(argument);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const std::optional<TEST_STATUS> failure = GuardedWalkBringUp(state);
  if (!HostHasExposedRootPorts(state, kSpeedTypeSuper)) {
    LogSuiteText(kLevelInfo, "No exposed root ports.  Exiting test.\n");
    return 1;
  }
  TEST_STATUS status = 1;
  CXHCIPortRegs& port = NextPortOfWalk(state, walk, nullptr, failure, status);
  return status | SsSuspendResumePortTest(port);
}

// ---------------------------------------------------------------- TD 3.08

TEST_STATUS Usb2SuspendResumeTestBody(void* argument) {
  PortWalkArgument& walk = WalkArgumentOf(argument);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  // Not guarded as in TD 3.07 and TD 3.10: an exception from the bring-up leaves the body here,
  // before the operator is asked for a device.
  WalkBringUp(state);
  if (!HasExposedUsb2RootPort(GetPortRegsMap(state))) {
    command_steps::StopAndForget(state);
    *walk.flags = 0;
    LogSuiteText(kLevelInfo, "No exposed 2.0 ports to test.\n");
    return 1;
  }
  TEST_STATUS status = 1;
  CXHCIPortRegs& port = NextPortOfWalk(state, walk, nullptr, std::nullopt, status);
  return status | Usb2SuspendResumePortTest(port);
}

// ---------------------------------------------------------------- TD 3.09 and 3.10

// The compliance device on the port addressed, told to wake 3 s after it is suspended.
void SetUpWakingDevice(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, bool highSpeedTest) {
  // The reset enables a USB 2.0 port and settles its speed, so GetPortSpeed is read only
  // afterwards; the slot context and the control endpoint's packet size both depend on it.
  port.ResetPort();
  kx::platform::SleepMs(100);
  const uint32_t speed = port.GetPortSpeed();
  CXHCIEventTrb event;
  const uint8_t slotId = command_steps::EnableSlotJudged(state, event);
  // Called for its effect on the DCBAA. Address Device makes the controller write the output
  // context through the slot's entry there, so the entry has to exist before the command is
  // issued.
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  // The route string too: a device behind a hub is only reached by it.
  InputContextSetUpSlot(input, port, speed);
  {
    namespace ep = context_fields::endpoint;
    // Context index 1 is the default control endpoint: type 4 is Control, and CErr 3 allows three
    // tries per transfer. Write comes after the fields and the ring are set, so that the
    // controller reads a complete context.
    CXHCIEndpointContext* control = InputContextAddEndpoint(input, 1, state.csz);
    control->Set(ep::kCErr, 3);
    control->Set(ep::kEpType, 4);
    control->Set(ep::kMaxPacketSize, GetControlMaxPacketSize(speed));
    control->CreateTransferRing({16});
    control->Write();
  }
  // The final 0 is the BSR bit, so the command also sends SET_ADDRESS to the device. Completion
  // code 1, checked next, is Success.
  HostAddressDevice(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == 1, "Address Device Command is failed.");
  if (highSpeedTest) LogSuiteText(kLevelInfo, "Set device sleep time for 3 seconds.\n");
  CXHCIEndpointContext* control = ContextBufferEndpoint(input, 1, state.csz);
  control->Read();
  CXHCITransferRing* ring = control->GetTransferRing();
  ThrowUnless(ring != nullptr);
  // The device must learn its wake delay while the link is still in U0, so this comes before the
  // caller suspends the port. The request goes over the control endpoint's ring, hence the null
  // check above.
  VenSetRemoteWakeTimeout(*ring);
  // Last, so that the change bits left by connect and reset are gone and the callers see only the
  // changes of the suspend and the wake.
  port.ClearChangeBits();
}

void AnnounceWake() {
  LogSuiteText(kLevelInfo, "3 seconds later, Device generate Remote Wake Up.\n");
  // An abort is caught here, before the caller starts a wait of up to 10 s.
  if (pev::RunAborted()) ThrowTestFailure(kLevelAbort);
}

// The port shows the device's resume: Resume with PLC; PLC written 1 clears.
void CheckWakeSeen(CXHCIPortRegs& port) {
  // Both checks use one reading, taken before software writes anything, so Resume can only come
  // from the device. Clearing PLC afterwards lets the later step to U0 set it anew.
  const uint32_t portsc = port.ReadPortSC();
  FailUnlessAssert(LinkStateOf(portsc) == kResume, 350);
  FailUnlessAssert(PlcOf(portsc), 351);
  ClearPlcJudged(port);
}

TEST_STATUS SsRemoteWakeupTestBody(void* argument) {
  PortWalkArgument& walk = WalkArgumentOf(argument);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  WalkBringUp(state);
  TEST_STATUS status = 1;
  CXHCIPortRegs& port = NextPortOfWalk(state, walk, nullptr, std::nullopt, status);
  return status | SsRemoteWakeupPortTest(port);
}

TEST_STATUS Usb2RemoteWakeupTestBody(void* argument) {
  PortWalkArgument& walk = WalkArgumentOf(argument);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const std::optional<TEST_STATUS> failure = GuardedWalkBringUp(state);
  // walk.speed is High Speed here, as TD 3.10 passes it; the other walks name the speed in this
  // check themselves.
  if (!HostHasExposedRootPorts(state, walk.speed)) {
    LogSuiteText(kLevelInfo, "No root ports for this device speed.  Exiting test.\n");
    command_steps::StopAndForget(state);
    return 1;
  }
  TEST_STATUS status = 1;
  CXHCIPortRegs& port = NextPortOfWalk(state, walk, "a compliance", failure, status);
  return status | Usb2RemoteWakeupPortTest(port);
}

// ---------------------------------------------------------------- TD 3.11

constexpr uint32_t kSupportedProtocolId = 2;
// HLC and BLC are bits of the dword at offset 8 of a Supported Protocol capability.
constexpr uint32_t kHlc = 1u << 19;
constexpr uint32_t kBlc = 1u << 20;
constexpr uint32_t kPortpmscBase = 0x404;
constexpr uint32_t kPorthlpmcBase = 0x40C;
constexpr uint32_t kPortStride = 0x10;
constexpr uint32_t kHle = 1u << 16;

// A plain function, so that it can be passed as the reader that NoteUsb2LpmClaims takes; that
// function never touches the hardware itself.
uint32_t ReadCapabilityDword(uint32_t offset) { return CXHCITestSuite::ReadRegister32(kCapabilitySpace, offset); }

Usb2LpmClaims WalkUsb2LpmClaims() {
  Usb2LpmClaims claims;
  WalkControllerExtendedCapabilities(
      [&claims](uint32_t offset, uint32_t dword0) { NoteUsb2LpmClaims(claims, offset, dword0, ReadCapabilityDword); });
  return claims;
}

// Port numbers start at 1 and each port's registers take 0x10 bytes: PORTPMSC of port 3 is at
// 0x404 + 0x10 * 2 = 0x424.
uint32_t PortRegister(uint32_t base, const CXHCIPortRegs& port) { return base + kPortStride * (port.GetPortNumber() - 1); }

TEST_STATUS HardwareLpmTestBody(void* argument) {
  PortWalkArgument& walk = WalkArgumentOf(argument);
  const uint16_t version = GetHciVersion();
  LogSuiteFormatted(kLevelInfo, "HCI = %x\n", version);
  if (version < 0x100) {
    LogSuiteFormatted(kLevelInfo, "Skipping this test because HCI version = %x\n", version);
    return 1;
  }
  // The capabilities can be read without a running controller, so a skip or a failed claim is
  // settled before the bring-up and before the operator is asked for a device.
  const Usb2LpmClaims claims = WalkUsb2LpmClaims();
  LogSuiteFormatted(kLevelInfo, "HLC = %d  BLC = %d\n", claims.hlc ? 1 : 0, claims.blc ? 1 : 0);
  const uint32_t verdict = HardwareLpmCapabilityVerdict(version, claims);
  if (verdict == 1) {
    LogSuiteText(kLevelInfo, "Skipping this test because hardware LPM is not supported\n");
    return 1;
  }
  // Any verdict but 0 and 1 is itself the number of the assertion that fails, for example 417 for
  // a missing BLC.
  FailUnlessAssert(verdict == 0, verdict);

  HOST_CONTROLLER_STATE& state = CurrentHostState();
  WalkBringUp(state);
  if (!HostHasExposedRootPorts(state, kSpeedTypeUsb2)) {
    *walk.flags = 0;
    LogSuiteText(kLevelInfo, "2.0 ports are not supported on this xHC\n");
    return 1;
  }
  TEST_STATUS status = 1;
  CXHCIPortRegs& port = NextPortOfWalk(state, walk, "an LPM capable", std::nullopt, status);
  return status | HardwareLpmPortTest(port);
}

}  // namespace

// ---------------------------------------------------------------- the checks

void NoteUsb2LpmClaims(Usb2LpmClaims& claims, uint32_t offset, uint32_t dword0, uint32_t (*read)(uint32_t offset)) {
  // The low byte is the capability ID, the top byte the major revision and the byte below it the
  // minor. 0x02000402 gives ID 2 and revision 2.0 and is taken; 0x03000802 has major 3 and is
  // passed over. The minor must be exactly 0. The name dword is read only once these match.
  const bool usb20 = (dword0 & 0xFF) == kSupportedProtocolId && (dword0 >> 24) == 2 && ((dword0 >> 16) & 0xFF) == 0;
  if (!usb20 || read(offset + 4) != layout::kProtocolNameUsb) return;
  const uint32_t defined = read(offset + 8);
  // Must come before found is set, as that flag marks the first match. With two USB 2.0
  // capabilities, the first without HLC and the second with it, firstHlc is false while hlc is
  // true: the controller passes the verdict, yet HardwareLpmPortTest ends early.
  if (!claims.found) claims.firstHlc = (defined & kHlc) != 0;
  claims.found = true;
  // HLC and BLC are gathered over all matching capabilities, so the two may come from different
  // ones.
  claims.hlc = claims.hlc || (defined & kHlc) != 0;
  claims.blc = claims.blc || (defined & kBlc) != 0;
}

// Above version 0x100 both claims are required and HLC is looked at first, so a controller with
// neither gets 823 and one with HLC alone gets 417. At 0x100 hardware LPM is optional: no HLC
// gives 1, a skip, and BLC is not considered.
uint32_t HardwareLpmCapabilityVerdict(uint16_t hciVersion, const Usb2LpmClaims& claims) {
  if (hciVersion > 0x100) {
    if (!claims.hlc) return 823;
    if (!claims.blc) return 417;
    return 0;
  }
  return claims.hlc ? 0 : 1;
}

TEST_STATUS SsSuspendResumePortTest(CXHCIPortRegs& port) {
  port.ClearChangeBits();
  ReadLogged(port);

  // Without LWS the controller must ignore the PLS field, so the link has to be in U0 still. Doing
  // this before the real suspend shows that the later change is due to the strobe.
  AnnouncedWrite(port, kU3WithoutLws);
  kx::platform::SleepMs(kWriteSettleMs);
  FailUnlessAssert(LinkStateOf(ReadLogged(port)) == kU0, 348);

  AnnouncedWrite(port, kU3Write);
  kx::platform::SleepMs(kWriteSettleMs);
  uint32_t portsc = ReadLogged(port);
  CheckEnabledPort(portsc);
  FailUnlessAssert(LinkStateOf(portsc) == kU3, 390);
  // LWS is a strobe and must read back as 0, even straight after a write that set it.
  FailUnlessAssert((portsc & kLws) == 0, 589);

  // A SuperSpeed port returns from U3 with this single write; the Resume step of the USB 2.0 test
  // is not needed.
  AnnouncedWrite(port, kU0Write);
  FailUnless(port.WaitForPortStatusChange(kResumeEventWaitMs),
             "The xHC shall generate a Port Status Change Event when the PLC flag transitions to 1 in the PORTSC "
             "register.");
  portsc = port.ReadPortSC();
  LogSuiteFormatted(kLevelInfo, "After resuming to U0, PORTSC=0x%x\n", portsc);
  // Up to two more events may come before PLC shows.
  for (int more = 0; more < 2 && !PlcOf(portsc); ++more) {
    // When no further event comes, the loop ends and the checks below judge the last PORTSC that
    // was read.
    if (!port.WaitForPortStatusChange(kResumeEventWaitMs)) break;
    LogSuiteText(kLevelInfo, "Got another port status change\n ");
    portsc = ReadLogged(port);
  }
  CheckEnabledPort(portsc);
  FailUnlessAssert(LinkStateOf(portsc) == kU0, 352);
  FailUnlessAssert(PlcOf(portsc), 353);
  FailUnlessAssert((portsc & kLws) == 0, 589);

  CheckAndClearPcd();
  // PLC is tested both ways, and the order matters: first a 0 is written and the flag must stay,
  // then ClearPlcJudged writes a 1 and it must go. The other way round there would be no set flag
  // left to keep.
  port.WritePortSC(kPowerOnlyWrite);
  FailUnlessAssert(PlcOf(port.ReadPortSC()), 611);
  ClearPlcJudged(port);
  port.WaitForDetach();
  return 1;
}

TEST_STATUS Usb2SuspendResumePortTest(CXHCIPortRegs& port) {
  LogSuiteFormatted(kLevelInfo, "\nPort %08x\n", port.GetPortKey());
  if (!port.IsRootPort()) {
    LogSuiteText(kLevelInfo, "    Skipping this port because it is not a root port.\n");
    return 1;
  }
  if (!port.IsRemovable()) {
    LogSuiteText(kLevelInfo, "    Skipping this port because it is not exposed.\n");
    return 1;
  }
  port.ClearChangeBits();
  const uint32_t before = port.ReadPortSC();
  // A connected USB 2.0 port becomes enabled only through a reset, and only an enabled port can be
  // suspended. With no device connected nothing is reset, and CheckEnabledPort reports the missing
  // CCS later.
  if ((before & kCcs) != 0 && (before & kPed) == 0) {
    LogSuiteText(kLevelInfo, "Reset port\n");
    port.ResetPort();
    kx::platform::SleepMs(10);
  }

  LogSuiteText(kLevelInfo, "Set PLS = 3, WriteStrobe = 0\n");
  port.WritePortSC(kU3WithoutLws);
  kx::platform::SleepMs(kWriteSettleMs);
  FailUnlessAssert(LinkStateOf(port.ReadPortSC()) == kU0, 348);

  LogSuiteText(kLevelInfo, "Set PLS = 3, WriteStrobe = 1\n");
  port.WritePortSC(kU3Write);
  kx::platform::SleepMs(kWriteSettleMs);
  uint32_t portsc = port.ReadPortSC();
  CheckEnabledPort(portsc);
  FailUnless(LinkStateOf(portsc) == kU3, "The xHC shall set the PLS field to 3 in the PORTSC register.");
  FailUnlessAssert((portsc & kLws) == 0, 589);

  LogSuiteText(kLevelInfo, "Set PLS = 15, WriteStrobe = 1\n");
  // On USB 2.0 software runs the resume: PLS 15 starts the signalling and the U0 write further
  // down ends it.
  port.WritePortSC(kResumeWrite);
  kx::platform::SleepMs(kWriteSettleMs);
  portsc = port.ReadPortSC();
  CheckEnabledPort(portsc);
  if (GetHciVersion() == 0x0096) {
    // A 0.96 controller may go on showing U3 until software writes U0.
    LogSuiteText(kLevelInfo, "0.96 xHC check PLS == 3 or 15\n");
    // Only the 0.96 branch also demands PLC 0 at this point; for other versions PLC is judged
    // after the return to U0.
    FailUnless(LinkStateOf(portsc) == kU3 || LinkStateOf(portsc) == kResume,
               "The xHC shall set the PLS field to 3 or 15 in the PORTSC register.");
    FailUnless(!PlcOf(portsc), "The xHC shall set the PLC flag to 0 in the PORTSC register.");
  } else {
    LogSuiteText(kLevelInfo, "1.0 xHC check PLS == 15\n");
    FailUnless(LinkStateOf(portsc) == kResume, "The xHC shall set the PLS field to 15 in the PORTSC register.");
  }
  FailUnlessAssert((portsc & kLws) == 0, 589);

  // Together with the settle time above, the port is held in Resume for about 1.3 s, far longer
  // than the 20 ms a device needs.
  kx::platform::SleepMs(1000);
  LogSuiteText(kLevelInfo, "Set PLS = 0, WriteStrobe = 1\n");
  port.WritePortSC(kU0Write);
  FailUnlessAssert(port.WaitForPortStatusChange(kResumeEventWaitMs), 354);
  portsc = port.ReadPortSC();
  CheckEnabledPort(portsc);
  FailUnlessAssert(LinkStateOf(portsc) == kU0, 352);
  FailUnlessAssert(PlcOf(portsc), 353);
  FailUnlessAssert((portsc & kLws) == 0, 589);

  CheckAndClearPcd();
  ClearPlcJudged(port);
  port.WaitForDetach();
  return 1;
}

TEST_STATUS SsRemoteWakeupPortTest(CXHCIPortRegs& port) {
  // The false only leaves out the log line about the sleep time; the device is set up just as for
  // USB 2.0.
  SetUpWakingDevice(CurrentHostState(), port, false);
  port.WritePortSC(kU3Write);
  kx::platform::SleepMs(kWriteSettleMs);
  FailUnless(LinkStateOf(port.ReadPortSC()) == kU3, "The device was not suspend state.");
  AnnounceWake();
  // The result of the wait is not used. A timeout shows in CheckWakeSeen, which finds the port
  // still in U3.
  port.WaitForPortStatusChange(kWakeWaitMs);
  CheckWakeSeen(port);

  // The device's wake brings the port only as far as Resume; software has to finish the return to
  // U0, which sets PLC a second time.
  port.WritePortSC(kU0Write);
  port.WaitForPortStatusChange(kWakeWaitMs);
  const uint32_t portsc = port.ReadPortSC();
  FailUnless(LinkStateOf(portsc) == kU0, kPlsZero);
  FailUnless(PlcOf(portsc), kPlcOne);
  ClearPlcJudged(port);
  return 1;
}

TEST_STATUS Usb2RemoteWakeupPortTest(CXHCIPortRegs& port) {
  SetUpWakingDevice(CurrentHostState(), port, true);
  LogSuiteText(kLevelInfo, "Suspend port.\n");
  port.SuspendPort();
  kx::platform::SleepMs(kWriteSettleMs);
  FailUnless(port.IsSuspended(), "The device was not in suspend state.");
  AnnounceWake();
  port.WaitForPortStatusChange(kWakeWaitMs);
  LogSuiteText(kLevelInfo, "Resume port.\n");

  // The compliance device may sit behind a hub. The root port's PORTSC steps are then left out,
  // and the only verdict on the wake is that the hub port is no longer suspended.
  const bool root = port.IsRootPort();
  if (root) {
    CheckWakeSeen(port);
    // USB 2.0 asks for at least 20 ms of resume signalling before the link goes back to U0.
    kx::platform::SleepMs(20);
    port.WritePortSC(kU0Write);
  } else {
    LogSuiteText(kLevelInfo, "Skipping link state check, this device is behind a 2.0 hub.\n");
  }
  port.WaitForPortStatusChange(kWakeWaitMs);
  if (!root) {
    FailUnless(!port.IsSuspended(), "The hub port is still suspended");
    LogSuiteText(kLevelInfo, "Skipping link state change check, this device is behind a 2.0 hub.\n");
    return 1;
  }
  FailUnless(LinkStateOf(port.ReadPortSC()) == kU0, kPlsZero);
  FailUnless(port.IsLinkStateChanged(), kPlcOne);
  port.ClearChangeBits();
  FailUnlessAssert(!port.IsLinkStateChanged(), 610);
  return 1;
}

TEST_STATUS HardwareLpmPortTest(CXHCIPortRegs& port) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  CXHCIEventTrb event;
  const uint8_t slotId = command_steps::EnableSlotJudged(state, event);
  // The output context is kept because the controller reports the evaluated Max Exit Latency
  // there, which is read back near the end.
  XHCI_CONTEXT_BUFFER& output = *DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  const uint32_t speed = port.GetPortSpeed();
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  InputContextSetUpSlot(input, port, speed);
  {
    namespace ep = context_fields::endpoint;
    CXHCIEndpointContext* control = InputContextAddEndpoint(input, 1, state.csz);
    control->Set(ep::kCErr, 3);
    control->Set(ep::kEpType, 4);
    control->Set(ep::kMaxPacketSize, GetControlMaxPacketSize(speed));
    control->CreateTransferRing({256});
    control->Write();
  }
  HostAddressDevice(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == 1, "Address Device Command with the BSR bit set to 0 failed.");

  // Only the first USB 2.0 capability's HLC counts for the port.
  const Usb2LpmClaims claims = WalkUsb2LpmClaims();
  // The port counts as passed without an LPM attempt when the first capability lacks HLC, even if
  // a later one claims it.
  if (!claims.found || !claims.firstHlc) return 1;

  const uint32_t hlpmc = PortRegister(kPorthlpmcBase, port);
  // The cleared bits 0x27EE and the set bits 0x1811 together make 0x3FFF, so the three fields are
  // replaced whole and the bits above them kept. In 0x1811, bit 0 is HIRDM 1, 0x10 >> 2 is L1
  // Timeout 4 and 0x1800 >> 10 is BESLD 6.
  WriteOperational(hlpmc, (ReadOperational(hlpmc) & ~0x27EEu) | 0x1811u);  // HIRDM 1, L1 Timeout 4, BESLD 6
  // HLE is switched on only after the timing values above are in place. The mask 0xFFE8 leaves out
  // bit 4, which the or sets anyway as BESL 1. For slot 1 the fields come to 0x100 | 0x10010 =
  // 0x10110, plus whatever L1S held.
  const uint32_t pmsc = PortRegister(kPortpmscBase, port);
  // RWE 0, BESL 1, the slot in the L1 Device Slot, HLE 1; L1S kept.
  WriteOperational(pmsc, (uint32_t{slotId} << 8) | (ReadOperational(pmsc) & ~0xFFE8u) | 0x10010u);
  FailUnlessAssert((ReadOperational(pmsc) & kHle) != 0, 416, "HLE bit is 0 after writing a 1 to the register.");

  // Drops the add flags left from Address Device, so that Evaluate Context is asked to look at the
  // slot context alone.
  InputContextClearControlFlags(input);
  {
    namespace sc = context_fields::slot;
    XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
    slot->Set(sc::kMaxExitLatency, 10);
    SlotContextWrite(*slot);
  }
  for (uint32_t dci = 1; dci < kDeviceContextIndexCount; ++dci) {
    CXHCIEndpointContext* endpoint = ContextBufferEndpoint(input, dci, state.csz);
    // The endpoint contexts are filled with ones although their add flags are clear. A controller
    // that wrongly used one of them would take in invalid values.
    std::memset(endpoint->words, 0xFF, sizeof endpoint->words);
    endpoint->Write();
  }
  HostEvaluateContext(state, event, slotId, input);
  FailUnlessAssert(event.CompletionCode() == 1, 99);
  // Read from the output context, not the input one: it shows what the controller took over.
  // SlotContextRead fetches it first, and any value but 0 passes.
  XHCI_SLOT_CONTEXT* evaluated = ContextBufferGetSlotContext(output);
  SlotContextRead(*evaluated);
  FailUnlessAssert(evaluated->Get(context_fields::slot::kMaxExitLatency) != 0, 705, "Max Exit Latency is zero");

  // The bus is left idle so that the controller can start L1 by itself. No PLS value is written in
  // this test, so L1 can only be the work of the hardware.
  kx::platform::SleepMs(100);
  ReadOperational(pmsc);
  FailUnlessAssert(LinkStateOf(port.ReadPortSC()) == kL1, 821,
                   "PortLinkState should be 2 indicating the USB2 link has entered L1");
  return 1;
}

}  // namespace hostctl

TEST_STATUS LogSpeedNotAvailableSkip() {
  return LogSuiteText(kLevelInfo,
                               "Skipping this test iteration because this speed not available on xHC implementation.");
}

// The argument lives in this stack frame, so the body may use it only until RunXhciTest returns.
TEST_STATUS TD_2_23_U3EntryCapabilityTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.2.23 U3 Entry Capability Test", hostctl::U3EntryCapabilityTestBody, &argument);
}

// flags and lastPort belong to the caller and must not be null, since NextPortOfWalk reads through
// both.
TEST_STATUS TD_3_07_SuperSpeedPortSuspendAndResumeTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort) {
  return hostctl::RunPortWalkTest(suite, "TD.3.07 SuperSpeed Port Suspend and Resume Test",
                                  hostctl::SsSuspendResumeTestBody, kSpeedTypeSuper, flags, lastPort);
}

TEST_STATUS TD_3_08_Usb20PortSuspendAndResumeTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort) {
  return hostctl::RunPortWalkTest(suite, "TD.3.08  USB 2.0 Port Suspend and Resume Test",
                                  hostctl::Usb2SuspendResumeTestBody, kSpeedTypeUsb2, flags, lastPort);
}

TEST_STATUS TD_3_09_SuperSpeedPortRemoteWakeupTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort) {
  return hostctl::RunPortWalkTest(suite, "TD.3.09 SuperSpeed Port Remote Wakeup Test", hostctl::SsRemoteWakeupTestBody,
                                  kSpeedTypeSuper, flags, lastPort);
}

// Passes High Speed, where TD 3.08 and TD 3.11 pass the general USB 2.0 type; the body uses it
// both to look for exposed ports and to ask for the device.
TEST_STATUS TD_3_10_Usb20PortRemoteWakeupTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort) {
  return hostctl::RunPortWalkTest(suite, "TD.3.10 USB 2.0 Port Remote Wakeup Test", hostctl::Usb2RemoteWakeupTestBody,
                                  kSpeedTypeHigh, flags, lastPort);
}

TEST_STATUS TD_3_11_Usb20HardwareLPMTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort) {
  return hostctl::RunPortWalkTest(suite, "TD.3.11 USB 2.0 Hardware LPM Test", hostctl::HardwareLpmTestBody,
                                  kSpeedTypeUsb2, flags, lastPort);
}
