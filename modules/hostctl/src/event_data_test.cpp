// TD 2.10: Event Data TRBs. One loop-back device the operator attaches is
// addressed and given a bulk OUT endpoint; then two control TDs read its
// device descriptor with an Event Data TRB after the Data Stage and another
// after the Status Stage (once asking for more than the device sends), a TD
// of one Event Data TRB runs on the control ring, and a bulk OUT TD carries
// two Event Data TRBs. Each event is judged by the rules of ring_tests.h;
// the first that fails ends the test.
#include "hostctl/ring_tests.h"

#include "command_steps.h"
#include "ring_steps.h"
#include "transfer_trbs.h"

#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/endpoint_command_tests.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <array>
#include <utility>
#include <vector>

namespace hostctl {

namespace {

using command_steps::SpeedArgument;
using ring_steps::kEpTypeBulkOut;
using ring_steps::ThrowOnFinding;
using transfer::kCh;
using transfer::kDirIn;
using transfer::kEnt;
using transfer::kIdt;
using transfer::kIoc;
using transfer::PlaceTrb;
using transfer::ScopedDriverBuffer;
namespace ep = context_fields::endpoint;

using completion_code::kSuccess;
constexpr uint32_t kBulkTrbBytes = 1024;
constexpr uint32_t kEventWaitMs = 1000;  // for a transfer event

// Ring sizes (TRBs): no ring is filled, so none is a limit.
// mutants: not limits
constexpr uint32_t kEventRingTrbs = 8;
constexpr uint32_t kCommandRingTrbs = 4;
constexpr uint32_t kTransferRingTrbs = 256;

constexpr uint32_t kTdSizeShift = 17;  // the Normal TRB's TD Size field

// GET_DESCRIPTOR of the device descriptor; the Event Data of the control
// TD's two Event Data TRBs.
constexpr uint8_t kGetDescriptorType = 0x80;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint16_t kDeviceDescriptor = 0x0100;
constexpr uint64_t kDataStageEventData = 0x89ABCDEF01234567ull;
constexpr uint64_t kStatusStageEventData = 0x13579BDF02468ACEull;

// What VEN_Change_EP tells the device: mode flags 9 and the packet size.
std::array<uint8_t, 16> ChangeEpData(uint16_t packet) {
  std::array<uint8_t, 16> data{};
  data[0] = 9;
  data[2] = static_cast<uint8_t>(packet);
  data[3] = static_cast<uint8_t>(packet >> 8);
  return data;
}

void WaitForTransferEvent(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& event) {
  HostWaitForEventType(state, event, kEventWaitMs, kTrbTransferEvent);
}

// Setup, Data (IN, `length` bytes, ISP 0), Event Data, Status, Event Data:
// both events judged once both waits are over.
TEST_STATUS EventDataControlTransfer(HOST_CONTROLLER_STATE& state, CXHCITransferRing& ring, uint32_t length) {
  ScopedDriverBuffer data;
  CXHCITestSuite::AllocateBuffer(data.buffer, length, 1);
  PlaceTrb(ring, kTrbSetupStage,
           transfer::SetupPacket(kGetDescriptorType, kGetDescriptor, kDeviceDescriptor, 0,
                                 static_cast<uint16_t>(length)),
           8, kIdt);
  ThrowUnless(data.buffer.handle != nullptr);
  PlaceTrb(ring, kTrbDataStage, GetBufferPhysicalAddress(data.buffer), length & 0x1FFFFu, kDirIn | kCh | kEnt);
  PlaceTrb(ring, kTrbEventData, kDataStageEventData, 0, kIoc);
  PlaceTrb(ring, kTrbStatusStage, 0, 0, kCh | kEnt);
  PlaceTrb(ring, kTrbEventData, kStatusStageEventData, 0, kIoc);
  ring.RingDoorbell();
  CXHCIEventTrb first, second;
  WaitForTransferEvent(state, first);
  WaitForTransferEvent(state, second);
  ThrowOnFinding(JudgeEventDataControlEvents(first, second, length));
  return TEST_STATUS_SUCCESS;
}

// A TD of one Event Data TRB on the control ring.
void LoneEventData(HOST_CONTROLLER_STATE& state, CXHCITransferRing& control) {
  PlaceTrb(control, kTrbEventData, 0, 0, kIoc);
  control.RingDoorbell();
  CXHCIEventTrb event;
  WaitForTransferEvent(state, event);
  ThrowOnFinding(JudgeLoneEventData(event));
}

// Normal, Event Data, Normal, Event Data on the bulk OUT ring, one TD.
void BulkEventData(HOST_CONTROLLER_STATE& state, CXHCITransferRing& bulk) {
  ScopedDriverBuffer data;
  CXHCITestSuite::AllocateBuffer(data.buffer, kBulkTrbBytes, 1);
  ThrowUnless(data.buffer.handle != nullptr);
  const uint64_t buffer = GetBufferPhysicalAddress(data.buffer);
  PlaceTrb(bulk, kTrbNormal, buffer, kBulkTrbBytes | (1u << kTdSizeShift), kEnt | kCh);
  PlaceTrb(bulk, kTrbEventData, 0, 0, kIoc | kCh);
  PlaceTrb(bulk, kTrbNormal, buffer, kBulkTrbBytes, kEnt | kCh);
  PlaceTrb(bulk, kTrbEventData, 0, 0, kIoc);
  bulk.RingDoorbell();
  CXHCIEventTrb first, second;
  WaitForTransferEvent(state, first);
  WaitForTransferEvent(state, second);
  ThrowOnFinding(JudgeBulkEventData(first, second));
}

// The first bulk OUT entry of the device's endpoint table: its index and
// endpoint address. A device on a SuperSpeed port answers with the USB 3
// table of 36-byte entries: read as 20-byte entries it would name the
// wrong endpoints, the default pipe's control entries among them.
std::pair<uint32_t, uint8_t> FirstBulkOutEntry(CXHCITransferRing& control, uint32_t portSpeed) {
  if (portSpeed >= kSpeedSuper) {
    const std::vector<USB3_EP_TABLE_ENTRY> table = VenGetUsb3EpTable(control);
    const uint32_t index = FindUsb3EndpointIndex(table, kTransferBulk, 0);
    return {index, table.at(index).EpAddress()};
  }
  const std::vector<EP_TABLE_ENTRY> table = VenGetEpTable(control);
  const uint32_t index = FindLoopbackEndpoint(table, kTransferBulk, 0, nullptr);
  return {index, table.at(index).EpAddress()};
}

TEST_STATUS EventDataTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  command_steps::BringUp(state, kEventRingTrbs, kCommandRingTrbs, GetMaxDeviceSlots());
  StartHC();
  if (command_steps::NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;

  uint32_t portKey = 0;
  const TEST_STATUS status = ConnectCheck(speed, false, &portKey, 0, nullptr);
  CXHCIPortRegs& port = *GetPortRegs(GetPortRegsMap(state), portKey, false);
  const uint32_t portSpeed = port.GetPortSpeed() & 0xFF;
  const uint16_t bulkPacket = GetBulkMaxPacketSize(portSpeed);

  CXHCIEventTrb event;
  const uint8_t slotId = command_steps::EnableSlotJudged(state, event);
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  InputContextSetUpSlot(input, port, portSpeed);
  InputContextSetUpControlEndpoint(input, portSpeed);
  HostAddressDevice(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command failed.");
  CXHCITransferRing* controlRing = ContextBufferGetEndpointContext(input, 1, state.csz)->GetTransferRing();
  ThrowUnless(controlRing != nullptr);
  CXHCITransferRing& control = *controlRing;
  InputContextClearControlFlags(input);

  // At SuperSpeed only a SuperMUTT runs the loop-back this test needs.
  const bool superMutt = IsSuperMuttDevice(control);
  if (superMutt) {
    SetConfiguration(control, 1);
  } else if (portSpeed == kSpeedSuper) {
    FailUnless(false, "This test will only work with the SuperMUTT (SS)");
  }

  const auto [index, address] = FirstBulkOutEntry(control, portSpeed);
  const uint32_t dci = EndpointDci(address);
  ThrowUnless(dci >= 2);  // an endpoint address names DCI 31 at most
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(context_fields::slot::kContextEntries, dci);
  SlotContextWrite(*slot);
  CXHCIEndpointContext* out = InputContextAddEndpoint(input, dci, state.csz);
  out->Set(ep::kEpType, kEpTypeBulkOut);
  out->Set(ep::kMaxPacketSize, bulkPacket);
  out->Set(ep::kCErr, 3);
  out->CreateTransferRing({kTransferRingTrbs});
  out->Write();
  HostConfigureEndpoint(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Configure Endpoint Command failed.");
  CXHCITransferRing* bulkRing = ContextBufferGetEndpointContext(input, dci, state.csz)->GetTransferRing();
  ThrowUnless(bulkRing != nullptr);
  CXHCITransferRing& bulk = *bulkRing;
  VenChangeEp(control, ChangeEpData(bulkPacket), static_cast<uint16_t>(index));
  PingComplianceDevice(control, superMutt);

  TEST_STATUS result = status | TEST_STATUS_SUCCESS;
  result |= EventDataControlTransfer(state, control, 4096);
  result |= EventDataControlTransfer(state, control, 18);
  LoneEventData(state, control);
  BulkEventData(state, bulk);
  return result;
}

}  // namespace

}  // namespace hostctl

// Its own pointer check first: a suite that cannot run the test gets that
// check's result as it is, before the test is started at all.
TEST_STATUS TD_2_10_EventDataTRBTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  if (suite != nullptr) {
    const TEST_STATUS checked = suite->ValidatePointers();
    if (!IsTestStatusSuccess(checked)) return checked;
  }
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.2.10 Event Data TRB Test", hostctl::EventDataTestBody, &argument);
}
