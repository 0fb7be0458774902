// TD 5.23, TD 5.25 and TD 5.28: primitive-mode tests whose verdict rests
// on what the operator reads in a bus-analyzer trace, beside the events the
// controller writes for the transfers the test places.
#include "hostctl/analyzer_transfer_tests.h"

#include "cerr_retries_steps.h"
#include "command_steps.h"
#include "transfer_trbs.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/loopback.h"
#include "hostctl/port_regs.h"
#include "hostctl/primitive_transfer.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <platform/clock.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace hostctl {

namespace {

using namespace primitive;
using completion_code::kSuccess;
using completion_code::kTrbError;

using cerr_steps::Allocate;
using cerr_steps::kRetriedLine;
using cerr_steps::kRetriedQuestionAfterControl;
using cerr_steps::kTransactionError;
constexpr uint32_t kUsbstsHce = 1u << 12;
constexpr uint32_t kUsbstsOffset = 0x04;
constexpr uint32_t kTrbIsochType = 5;

constexpr uint32_t kAssertSetupTdTrbError = 46;
constexpr uint32_t kAssertSetAddressTrbError = 80;
constexpr uint32_t kAssertEventOnError = 213;
constexpr uint32_t kAssertUsb2Timeout = 237;
constexpr uint32_t kAssertInvalidPid = 238;
using cerr_steps::kAssertHighSpeedSetupNyet;
constexpr uint8_t kAnswerInvalidPid = 8;  // the change record's response mode for a garbled PID

TEST_STATUS StatusSoFar() {
  CXHCITestSuite* suite = CurrentSuite();
  return suite != nullptr ? suite->TestStatus() : kLevelFail;
}

// ---------------------------------------------------------------- TD 5.25

constexpr uint32_t kSetAddressWaitMs = 100;

TEST_STATUS RunSetAddressTest(SPEED_TYPE speedType) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 8, 4);
  ShowInstruction("Connect an Analyzer to a port and then press OK.");
  const command_steps::OperatorDevice chosen = command_steps::AttachedDevice(state, speedType);
  ThrowUnless(chosen.port != nullptr);
  LogSuiteFormatted(kLevelInfo, "\nEnumerate device to Default State on port %d\n",
                    static_cast<int>(chosen.port->GetPortNumber() & 0xFFFF));
  PrimitiveDevice device = BringUpDeviceOn(state, *chosen.port, chosen.portSpeed, TtFields::LowAndFullSpeed);
  // BSR 1: the device stays at the default address, so no SET_ADDRESS of
  // the controller's own shows in the trace either.
  AddressDevice(state, device, 1, "Address Device Command failed.");
  ShowInstruction("Begin trace and then press OK.");
  CXHCITransferRing& control = TakeControlRing(device);
  transfer::PlaceTrb(control, kTrbSetupStage, transfer::SetupPacket(0x00, 0x05, 0x0001, 0, 0), 8, transfer::kIdt);
  transfer::PlaceTrb(control, kTrbStatusStage, 0, 0, transfer::kDirIn);
  control.RingDoorbell();
  CXHCIEventTrb event;
  HostWaitForEvent(state, event, kSetAddressWaitMs);
  const uint32_t usbsts = CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbstsOffset);
  switch (JudgeSetAddressTd(event.CompletionCode(), usbsts)) {
    case SetAddressOutcome::HostControllerError: LogInfoText("HCE detected\n"); break;
    case SetAddressOutcome::TrbError: break;
    case SetAddressOutcome::Executed: FailUnlessAsserts(false, kAssertSetAddressTrbError, kAssertSetupTdTrbError);
  }
  if (AskYesNo("Stop the Trace.\n\nDoes the captured trace show a SetAddress control transfer on the bus? (4.6.5#12) "
               "(4.5.4.1#2)")) {
    LogSuiteText(kLevelFail, "User Reported that a SetAddress control transfer was seen on the bus.\n");
    return StatusSoFar();
  }
  LogInfoText("User Reported that a SetAddress control transfer was not seen on the bus.\n");
  return TEST_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- TD 5.28

constexpr uint32_t kEpTypeIsochOut = 1;
constexpr uint32_t kIsochronous = 1;
constexpr uint16_t kIsochPacket = 8;
constexpr uint16_t kIsochAverageTrbLength = 4096;

// A controller takes an isochronous TD for a Frame ID only within its
// scheduling window, at most 895 frames ahead of the current frame; one
// further away counts as already past. Wait (at most one wrap of the 11-bit
// frame number) until the frame lies ahead within the window.
void WaitUntilFrameSchedulable(uint32_t frameId) {
  constexpr uint32_t kFrameIdFrames = 2048;
  constexpr uint32_t kScheduleWindowFrames = 895;
  constexpr uint32_t kLeadFrames = 8;  // room for the doorbell before the frame comes
  const uint64_t start = kx::platform::MonotonicMs();
  while (kx::platform::MonotonicMs() - start < kFrameIdFrames) {
    const uint32_t frame = (CXHCITestSuite::ReadRegister32(kRuntimeSpace, 0) >> 3) & (kFrameIdFrames - 1);
    const uint32_t ahead = (frameId + kFrameIdFrames - frame) % kFrameIdFrames;
    if (ahead > kLeadFrames && ahead <= kScheduleWindowFrames) return;
    kx::platform::SleepMs(1);
  }
}

TEST_STATUS RunIsochronousAnalyzerTest(SPEED_TYPE speedType) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 8, 4);
  PrimitiveDevice device = BringUpDevice(state, speedType, TtFields::LowAndFullSpeed);
  AddressDevice(state, device, 0, "Address Device Command failed.");
  CXHCITransferRing& control = TakeControlRing(device);
  const TestEndpoint endpoint = FindEndpoint(control, *device.port, kIsochronous, 0);
  VenChangeEp(control, EndpointChangeInfo(kIsochronous, false, kIsochPacket, kAnswerNormally), endpoint.index);
  PingComplianceDevice(control, IsSuperMuttDevice(control));

  PrepareEndpointAdd(*device.input, endpoint.dci);
  EndpointSetup setup;
  setup.dci = endpoint.dci;
  setup.epType = kEpTypeIsochOut;
  setup.maxPacket = kIsochPacket;
  setup.cerr = 3;
  setup.interval = 1;
  setup.averageTrbLength = kIsochAverageTrbLength;
  AddEndpoint(*device.input, setup);
  ConfigureEndpoints(state, device);
  ShowInstruction("Begin trace and then press OK.");

  CXHCITransferRing& ring = EndpointRing(device, endpoint.dci);
  transfer::ScopedDriverBuffer buffer;
  Allocate(buffer, kIsochPacket);
  WaitUntilFrameSchedulable(kAnalyzerIsochFrame);
  transfer::PlaceTrb(ring, kTrbIsochType, GetBufferPhysicalAddress(buffer.buffer), kIsochPacket,
                     IsochFrameFlags(kAnalyzerIsochFrame));
  ring.RingDoorbell();
  // IOC is clear: an event is an error the operator's trace judges anyway.
  (void)WaitTransferEvent(state);

  char question[128];
  std::snprintf(question, sizeof question,
                "Stop the Trace.\n\nDoes the captured trace show that the transaction executed with Frame # %d?",
                static_cast<int>(kAnalyzerIsochFrame));
  if (AskYesNo(question)) {
    LogSuiteFormatted(kLevelInfo, "User Reported that the transaction did execute with Frame # %d.\n",
                      static_cast<int>(kAnalyzerIsochFrame));
  } else {
    LogSuiteFormatted(kLevelFail, "User Reported that the transaction didn't execute with Frame # %d.\n",
                      static_cast<int>(kAnalyzerIsochFrame));
  }
  return StatusSoFar();
}


// ---------------------------------------------------------------- TD 5.23

using cerr_steps::ConfigureSilentIn;
using cerr_steps::kControlEntry;
using cerr_steps::PlaceDescriptorRead;
using cerr_steps::RestartControlRing;
constexpr uint32_t kControlSettleMs = 1000;

// The operator's No: the case ends failed; its slot goes and the port is
// reset so that the next case finds the device at the default address.
TEST_STATUS EndCaseOnNo(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device, const char* line) {
  LogSuiteText(kLevelFail, line);
  const TEST_STATUS status = StatusSoFar();
  DisableSlotAndResetPort(state, device);
  return status;
}


// The Transfer Event of the TRB at `trb` within the wait (events of other
// TRBs, arriving late, are passed over); an empty event when none came.
CXHCIEventTrb WaitEventOfTrb(HOST_CONTROLLER_STATE& state, uint64_t trb) {
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    const uint64_t spent = std::min<uint64_t>(kx::platform::MonotonicMs() - start, kTransferWaitMs);
    const CXHCIEventTrb event = WaitTransferEvent(state, static_cast<uint32_t>(kTransferWaitMs - spent));
    if (event.IsEmpty() || event.TrbPointer() == trb) return event;
  }
}

// Third check: the default pipe answering with an invalid PID. The record
// sets the pipe's mode; a Normal TRB (one byte, immediate) is the data
// packet the device garbles its answer to, and its own event is judged.
// Returns false when the operator said No (the case is over).
bool InvalidPidCheck(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device, CXHCITransferRing& ep0,
                     uint32_t transferType, bool usb2, bool superMutt) {
  RestartControlRing(state, device, ep0);
  if (usb2) {
    VenChangeEp(ep0, EndpointChangeInfo(transferType, false, GetControlMaxPacketSize(device.portSpeed), kAnswerInvalidPid),
                kControlEntry);
  }
  PingComplianceDevice(ep0, superMutt);
  ShowInstruction("Begin trace and then press OK.");
  const uint64_t trb = transfer::PlaceTrb(ep0, kTrbNormal, 0, 1, transfer::kIdt | transfer::kIoc);
  ep0.RingDoorbell();
  const CXHCIEventTrb event = WaitEventOfTrb(state, trb);
  if (!AskYesNo(kRetriedQuestionAfterControl)) return false;
  LogInfoText(kRetriedLine);
  FailUnlessAssert(event.CompletionCode() == kTransactionError, kAssertInvalidPid);
  return true;
}

}  // namespace

TEST_STATUS RunCErrRetriesCase(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint32_t portSpeed,
                               uint32_t transferType) {
  // Both buffers go on every way out, a failed check's included.
  transfer::ScopedDriverBuffer controlBuffer;
  transfer::ScopedDriverBuffer inBuffer;
  Allocate(controlBuffer, 8);
  PrimitiveDevice device = BringUpDeviceOn(state, port, portSpeed, TtFields::None);
  AddressDevice(state, device, 0, "Address Device Command with the BSR bit set to 0 failed.");
  CXHCITransferRing& control = TakeControlRing(device);
  const uint16_t maxPacket = GetBulkMaxPacketSize(portSpeed);
  const TestEndpoint endpoint = ConfigureSilentIn(state, device, transferType, maxPacket);
  CXHCITransferRing& ring = EndpointRing(device, endpoint.dci);
  const bool usb2 = port.GetMajorRevision() == 2;
  if (usb2) VenChangeEp(control, EndpointChangeInfo(transferType, false, maxPacket, kNeverAnswer), endpoint.index);
  const bool superMutt = IsSuperMuttDevice(control);
  PingComplianceDevice(control, superMutt);

  // First check: an IN endpoint that never answers.
  Allocate(inBuffer, maxPacket);
  QueueTrb(ring, kTrbNormal, GetBufferPhysicalAddress(inBuffer.buffer), maxPacket, transfer::kIoc);
  const CXHCIEventTrb in = WaitTransferEvent(state);
  FailUnlessAssert(!in.IsEmpty(), kAssertEventOnError);
  FailUnlessAssert(in.CompletionCode() == kTransactionError,
                   portSpeed == kSpeedHigh ? kAssertUsb2Timeout : kAssertInvalidPid);
  CXHCIEventTrb reset;
  HostResetEndpoint(state, reset, device.slotId, endpoint.dci, 1);
  reset.Dump(kLevelInfo);
  FailUnless(reset.CompletionCode() == kSuccess, "Reset Endpoint Command failed.");
  // The same TD once more: a controller that kept its state retries it again.
  ring.RingDoorbell();
  if (!AskYesNo("Stop the Trace.\n\nDoes the captured trace show that the last transaction has been retried CErr times?"))
    return EndCaseOnNo(state, device, "User Reported that the transaction DID NOT retry CErr times\n");
  LogInfoText(kRetriedLine);

  // Second check: a control transfer whose SETUP the device does not answer.
  CXHCITransferRing& ep0 = TakeControlRing(device);
  if (usb2) {
    VenChangeEp(ep0, EndpointChangeInfo(transferType, false, GetControlMaxPacketSize(portSpeed), kAlwaysNak),
                kControlEntry);
  }
  PingComplianceDevice(ep0, superMutt);
  PlaceDescriptorRead(ep0, GetBufferPhysicalAddress(controlBuffer.buffer));
  LogInfoText("Control transfer\n");
  ShowInstruction("Begin trace and then press OK.");
  ep0.RingDoorbell();
  // The IN TD's second failure was taken (and dropped) by the control
  // requests before; the next event is the control transfer's.
  CXHCIEventTrb setup;
  HostWaitForEvent(state, setup, kTransferWaitMs);
  FailUnlessAssert(!setup.IsEmpty(), kAssertHighSpeedSetupNyet);
  kx::platform::SleepMs(kControlSettleMs);
  if (!AskYesNo(kRetriedQuestionAfterControl))
    return EndCaseOnNo(state, device, "User Reported that the transaction did not retry CErr times\n");
  LogInfoText(kRetriedLine);
  FailUnlessAssert(setup.CompletionCode() == kTransactionError, kAssertHighSpeedSetupNyet);

  if (!InvalidPidCheck(state, device, ep0, transferType, usb2, superMutt))
    return EndCaseOnNo(state, device, "User Reported that the transaction did not retry CErr times\n");

  // The first device leaves the bus here; the last two checks plug devices
  // of their own, and the last one's slot goes at the end. A No ends the
  // case with its line logged.
  CXHCIPortRegs* fullSpeedPort = nullptr;
  if (!cerr_steps::FullSpeedBelowHubCheck(state, device, controlBuffer, fullSpeedPort)) return StatusSoFar();
  if (!cerr_steps::SuperSpeedCheck(state, *fullSpeedPort, transferType, controlBuffer)) return StatusSoFar();
  return TEST_STATUS_SUCCESS;
}

TEST_STATUS RunCErrRetriesTest(SPEED_TYPE speedType) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 8, 4);
  const command_steps::OperatorDevice chosen = command_steps::AttachedDevice(state, speedType);
  ThrowUnless(chosen.port != nullptr);
  TEST_STATUS result = chosen.status | TEST_STATUS_SUCCESS;
  ShowInstruction("Begin trace and then press OK.");
  result |= RunCErrRetriesCase(state, *chosen.port, chosen.portSpeed, kBulk);
  // A case that ran its last checks left a SuperSpeed device where the
  // tested one was: the device of the speed type is plugged again.
  command_steps::OperatorDevice next = chosen;
  if (!next.port->IsConnected()) next = command_steps::AttachedDevice(state, speedType);
  result |= next.status | RunCErrRetriesCase(state, *next.port, next.portSpeed, kInterrupt);
  // The next run brings the controller up from nothing again.
  StopAndForget(state);
  return result;
}

TEST_STATUS CErrRetriesCallback(void* record) {
  const SPEED_TYPE speedType = SpeedTypeOf(record);
  return RunCErrRetriesTest(speedType) | RunCErrRetriesTest(kSpeedTypeHigh) | TEST_STATUS_SUCCESS;
}

namespace {
}  // namespace

SetAddressOutcome JudgeSetAddressTd(uint32_t completionCode, uint32_t usbsts) {
  if (completionCode == 0 && (usbsts & kUsbstsHce) != 0) return SetAddressOutcome::HostControllerError;
  if (completionCode == kTrbError) return SetAddressOutcome::TrbError;
  return SetAddressOutcome::Executed;
}

uint32_t IsochFrameFlags(uint32_t frameId) { return (frameId & 0x7FF) << 20; }

TEST_STATUS SetAddressCallback(void* record) { return RunSetAddressTest(SpeedTypeOf(record)); }

TEST_STATUS IsochronousAnalyzerCallback(void* record) { return RunIsochronousAnalyzerTest(SpeedTypeOf(record)); }

}  // namespace hostctl

using hostctl::primitive::SpeedRecord;

TEST_STATUS TD_5_25_SetAddressTest(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  SpeedRecord record{speedType};
  const TEST_STATUS status = RunXhciTest(suite, "TD.5.25 Set Address Test", hostctl::SetAddressCallback, &record);
  (void)SetUpNormalMode(suite);
  return status;
}

TEST_STATUS TD_5_28_IsochronousAnalyzerTest(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  SpeedRecord record{speedType};
  const TEST_STATUS status =
      RunXhciTest(suite, "TD.5.28 Isochronous Analyzer Test", hostctl::IsochronousAnalyzerCallback, &record);
  (void)SetUpNormalMode(suite);
  return status;
}

TEST_STATUS TD_5_23_CErrRetriesTest(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  SpeedRecord record{speedType};
  return RunXhciTest(suite, "TD.5.11 USB Transaction Error Test", hostctl::CErrRetriesCallback, &record);
}
