// TD 6.01: four rules about the traffic a controller puts on a USB 2.0 bus,
// each confirmed by the operator from an analyzer trace. Address Device with
// BSR 1 sends no SET_ADDRESS; a running controller sends SOFs (or ITPs) and
// a halted one none; and a bulk OUT to an endpoint that answers every try
// with NAK is no longer tried once Reset Device, and once Disable Slot, has
// ended the slot's traffic.
#include "hostctl/bus_analyzer_tests.h"

#include "command_steps.h"
#include "transfer_trbs.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/control_transfer.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/primitive_transfer.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <platform/clock.h>

namespace hostctl {

namespace {

using namespace primitive;

constexpr uint32_t kEventTrbs = 16;
constexpr uint32_t kCommandTrbs = 32;
constexpr uint32_t kNakBufferBytes = 24;
constexpr uint32_t kAfterDoorbellMs = 50;
constexpr uint32_t kAfterHaltMs = 10;
constexpr TEST_STATUS kFailOrAbort = kLevelFail | kLevelAbort;

constexpr uint32_t kAssertNoSetAddressWithBsr = 77;
constexpr uint32_t kAssertNoSofsWhileHalted = 532;

constexpr const char* kNoLongerTried = "User reported that the host is no longer attempting the transaction.\n";

// Address Device with BSR 1 must leave the bus without a SET_ADDRESS, even
// with endpoint contexts full of 0xFF bytes the command has to ignore.
void AddressWithBlockSetAddress(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device) {
  command_steps::FillUnaddedEndpoints(*device.input, state.csz);
  ShowInstruction("Start the USB trace and then press OK to perform an address device command with the BSR flag set "
                  "to 1.");
  LogInfoText("Address device BSR = 1.\n");
  CXHCIEventTrb event;
  HostAddressDevice(state, event, device.slotId, *device.input, 1);
  if (event.CompletionCode() != completion_code::kSuccess) {
    LogFailMessage(CurrentSuite(), "The device was not addressed properly with BSR = 1.");
    ThrowTestFailure();
  }
  FailUnlessAssert(!AskYesNo("Stop the analyzer.\nWas a Set Address packet present on the bus?"),
                   kAssertNoSetAddressWithBsr);
}

void CheckFramesWhileRunning() {
  ShowInstruction("The host is running.\nStart the USB trace and then press OK to record traffic.");
  if (!AskYesNo("Stop the analyzer.\nIs the host sending SOFs or ITPs?")) {
    LogFailMessage(CurrentSuite(), "The host did not send SOFs or ITPs");
    ThrowTestFailure();
  }
  LogInfoText("User reported that SOFs/ITPs are being sent by the host.\n");
}

void CheckNoFramesWhileHalted() {
  StopHC();
  LogInfoText("Stopping the host controller.\n");
  kx::platform::SleepMs(kAfterHaltMs);
  ShowInstruction("The host has been stopped. Start the USB trace and then press OK to record traffic.");
  FailUnlessAssert(AskYesNo("Stop the analyzer.\nDid the host stop sending SOFs/ITPs?"), kAssertNoSofsWhileHalted);
  LogInfoText("User reported that the SOF/ITPs stopped.\n");
}

// The first part: a high-speed device's slot taken to Default with BSR 1,
// then the frames of the running and of the halted controller.
TEST_STATUS RunFrameChecks(HOST_CONTROLLER_STATE& state) {
  BringUpController(state, kEventTrbs, kCommandTrbs);
  ShowInstruction("Connect a HS compliance device to the host behind an analyzer and press OK.");
  const command_steps::OperatorDevice chosen = command_steps::AttachedDevice(state, kSpeedTypeHigh);
  if (!IsTestStatusSuccess(chosen.status)) return chosen.status;
  LogInfoText("Enable slot.\n");
  PrimitiveDevice device = BringUpDeviceOn(state, *chosen.port, chosen.portSpeed, TtFields::None);
  AddressWithBlockSetAddress(state, device);
  CheckFramesWhileRunning();
  CheckNoFramesWhileHalted();
  return chosen.status;
}

// The compliance device's first bulk OUT endpoint, configured with a ring
// of 256 TRBs and set to answer every transaction with NAK.
TestEndpoint ConfigureNakingBulkOut(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device, uint16_t maxPacket) {
  CXHCITransferRing& control = TakeControlRing(device);
  const TestEndpoint endpoint = FindEndpoint(control, *device.port, kBulk, 0);
  PrepareEndpointAdd(*device.input, endpoint.dci);
  EndpointSetup setup;
  setup.dci = endpoint.dci;
  setup.epType = kEpTypeBulkOut;
  setup.maxPacket = maxPacket;
  setup.cerr = 3;
  AddEndpoint(*device.input, setup);
  ConfigureEndpoints(state, device);
  VenChangeEp(control, EndpointChangeInfo(kBulk, false, maxPacket, kAlwaysNak), endpoint.index);
  PingComplianceDevice(control, IsSuperMuttDevice(control));
  LogInfoText("Endpoint set to always NAK\n");
  return endpoint;
}

// The case's command, and the operator's reading of what the bulk OUT did
// after it.
void EndSlotTrafficAndAsk(HOST_CONTROLLER_STATE& state, const BusTrafficNakCase& nakCase, uint8_t slotId) {
  CXHCICommandTrb command(nakCase.commandType);
  command.words[3] |= uint32_t{slotId} << 24;
  CXHCIEventTrb event;
  HostExecuteCommand(state, event, command, kCommandTimeoutMs);  // its completion is not what is judged
  LogInfoText(nakCase.commandLine);
  FailUnlessAssert(AskYesNo(nakCase.question), nakCase.assertion);
  LogInfoText(kNoLongerTried);
}

}  // namespace

std::optional<BusTrafficNakCase> BusTrafficNakCaseOf(uint32_t selector) {
  switch (selector) {
    case 1:
      return BusTrafficNakCase{17, "Resetting device.\n",
                               "Stop the analyzer.\nDid the host stop attempting the Bulk OUT transaction after the "
                               "device was reset?",
                               147};
    case 0:
      return BusTrafficNakCase{10, "Disabling the slot.\n",
                               "Stop the analyzer.\nDid the host stop attempting the Bulk OUT transaction after the "
                               "slot was disabled?",
                               69};
    default: return std::nullopt;
  }
}

TEST_STATUS RunBusTrafficNakCase(uint32_t selector) {
  // A selector that names no case is a set-up error, found before the
  // controller is touched: there is no command to end the traffic with.
  const std::optional<BusTrafficNakCase> nakCase = BusTrafficNakCaseOf(selector);
  if (!nakCase) {
    LogInfoText("Test setup error\n");
    return kLevelFail;
  }
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  StopAndForget(state);
  BringUpController(state, kEventTrbs, kCommandTrbs);
  const command_steps::OperatorDevice chosen = command_steps::AttachedDevice(state, kSpeedTypeUsb2);
  if ((chosen.status & kFailOrAbort) != 0) return chosen.status;
  const uint16_t maxPacket = GetBulkMaxPacketSize(chosen.portSpeed);
  PrimitiveDevice device = BringUpDeviceOn(state, *chosen.port, chosen.portSpeed, TtFields::LowAndFullSpeed);
  AddressDevice(state, device, 0, "Address Device Command failed.");
  const TestEndpoint endpoint = ConfigureNakingBulkOut(state, device, maxPacket);

  // Freed on every way out, a failed check's included.
  transfer::ScopedDriverBuffer buffer;
  CXHCITestSuite::AllocateBuffer(buffer.buffer, kNakBufferBytes, 1);
  ThrowUnless(buffer.buffer.handle != nullptr);
  CXHCITransferRing& ring = EndpointRing(device, endpoint.dci);
  transfer::PlaceTrb(ring, kTrbNormal, GetBufferPhysicalAddress(buffer.buffer), kNakBufferBytes, transfer::kIoc);
  LogInfoText("Placing a bulk transaction on the transfer ring.\n");
  ShowInstruction("Start the USB trace and then press OK to issue a Bulk OUT transaction with the endpoint set to NAK "
                  "mode.");
  ring.RingDoorbell();
  kx::platform::SleepMs(kAfterDoorbellMs);
  EndSlotTrafficAndAsk(state, *nakCase, device.slotId);
  return chosen.status;
}

TEST_STATUS BusTrafficAnalyzerCallback(void* /*record*/) {
  const TEST_STATUS frames = RunFrameChecks(CurrentHostState());
  if (!IsTestStatusSuccess(frames)) return frames;
  // A Reset Device case that fails ends the test (its exception); what it
  // returns otherwise is the port choice's, which the second case repeats.
  (void)RunBusTrafficNakCase(1);
  return RunBusTrafficNakCase(0);
}

}  // namespace hostctl

TEST_STATUS TD_6_01_BusTrafficAnalyzerTest(CXHCITestSuite* suite) {
  if (suite != nullptr) {
    const TEST_STATUS checked = suite->ValidatePointers();
    if (!IsTestStatusSuccess(checked)) return checked;
  }
  return RunXhciTest(suite, "TD.6.01 Bus Traffic Analyzer Test", hostctl::BusTrafficAnalyzerCallback, nullptr);
}
