// TD 2.18: isochronous IN data the device sends damaged must complete its
// TRB with USB Transaction Error and leave the endpoint Running.
// TD 2.16: a partial TD. Two chained TRBs of a four-TRB bulk OUT TD are
// queued and run (the second with IOC); the endpoint is stopped while the
// TD waits for the rest, and its TR Dequeue Pointer must then be the
// software enqueue position; the last two TRBs queued then complete the TD.
#include "hostctl/td_parsing_tests.h"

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
#include <vector>

namespace hostctl {

namespace {

using ring_steps::kEpTypeBulkOut;
using ring_steps::ThrowOnFinding;
using transfer::kCh;
using transfer::kIoc;
using transfer::PlaceTrb;
using transfer::ScopedDriverBuffer;
namespace ep = context_fields::endpoint;
namespace sc = context_fields::slot;
using completion_code::kSuccess;

constexpr uint32_t kAssertPartialTdDequeue = 190;
constexpr uint32_t kAssertIsochNotHalted = 227;
constexpr uint32_t kAssertIsochCrcError = 241;
constexpr uint32_t kAssertIsochDppError = 242;
constexpr uint32_t kEpTypeIsochIn = 5;
constexpr uint32_t kUsbTransactionError = 4;
constexpr uint32_t kIsochEventWaitMs = 1000;

constexpr uint32_t kPartialTdBytes = 1024;
constexpr uint32_t kTdSizeShift = 17;  // the Normal TRB's TD Size field
constexpr uint32_t kPartialEventWaitMs = 100;
constexpr uint32_t kCommandWaitMs = 1000;
constexpr uint32_t kRingTrbs = 256;
constexpr uint32_t kDirectionOut = 0;

// The count goes above the 17-bit transfer length in the same word: TdSize(3) is 0x60000, and with
// 1024 bytes the word is 0x60400. Nothing is masked, and the field is five bits wide, so a count
// above 31 would run into the Interrupter Target.
uint32_t TdSize(uint32_t packets) { return packets << kTdSizeShift; }

// The VEN_Change_EP record of the partial TD's endpoint: loop-back modes
// (bit 1 but on a SuperMUTT), the packet size.
std::array<uint8_t, 16> PartialTdChangeEp(uint16_t packet, bool superMutt) {
  std::array<uint8_t, 16> data{};
  // Gives 0x0B for an ordinary device and 0x09 for a SuperMUTT. The packet size follows with its
  // low byte first, so 512 is stored as 0x00, 0x02 in bytes 2 and 3.
  data[0] = static_cast<uint8_t>(0x01 | (superMutt ? 0 : 0x02) | 0x08);
  data[2] = static_cast<uint8_t>(packet);
  data[3] = static_cast<uint8_t>(packet >> 8);
  return data;
}

// A failed Address Device leaves both contexts and its event in the log.
[[noreturn]] void FailAddressDevice(XHCI_CONTEXT_BUFFER& input, XHCI_CONTEXT_BUFFER* output, const CXHCIEventTrb& event,
                                    bool csz) {
  // Contexts that cannot be found are skipped, so a missing one does not keep the event and the
  // failure message from being logged. Index 1 in the endpoint lookups is the default control
  // endpoint. The function ends by throwing and does not return to the setup.
  LogInfoText("Device Input context:\n");
  if (XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input)) SlotContextDump(*slot);
  LogInfoText("Device Output context:\n");
  if (output != nullptr)
    if (XHCI_SLOT_CONTEXT* slot = ContextBufferGetSlotContext(*output)) SlotContextDump(*slot);
  event.Dump(kLevelInfo);
  if (CXHCIEndpointContext* in = ContextBufferEndpoint(input, 1, csz)) in->Dump();
  if (output != nullptr)
    if (CXHCIEndpointContext* out = ContextBufferEndpoint(*output, 1, csz)) out->Dump();
  LogFailMessage(CurrentSuite(), "TD 2.16 Address Device Command failed.");
  ThrowTestFailure();
}

// The first bulk OUT loop-back endpoint of the device's table: its table
// index and endpoint address.
void FindBulkOut(CXHCITransferRing& control, uint32_t portSpeed, uint32_t& index, uint8_t& address) {
  // The table is chosen by port speed here, while FindIsochIn chooses by the port's protocol
  // revision. The index returned counts entries in the table that was read, so it is meaningful
  // only with that table.
  if (portSpeed == kSpeedSuper) {
    const std::vector<USB3_EP_TABLE_ENTRY> table = VenGetUsb3EpTable(control);
    index = FindUsb3EndpointIndex(table, kTransferBulk, kDirectionOut);
    // Checked before the table is indexed, because an index equal to the table size would read
    // past its end.
    ThrowUnless(index < table.size());
    address = table[index].EpAddress();
    return;
  }
  const std::vector<EP_TABLE_ENTRY> table = VenGetEpTable(control);
  index = FindLoopbackEndpoint(table, kTransferBulk, kDirectionOut, nullptr);
  ThrowUnless(index < table.size());
  address = table[index].EpAddress();
}

// The ring's enqueue position: the TRB software writes next.
uint64_t EnqueuePosition(const CXHCITransferRing& ring) {
  ThrowUnless(ring.cursor != nullptr);
  // The cursor holds a segment and a TRB index; they are turned into an address because the
  // controller's TR Dequeue Pointer, which this is compared with, is an address too.
  return ring.Segment(ring.cursor->segmentIndex).GetTrbAddress(ring.cursor->trbIndex);
}

TEST_STATUS PartialTdTestBody(void* argument) {
  // The argument is a SpeedArgument on the stack of the exported test function, which stays valid
  // until RunXhciTest returns.
  const SPEED_TYPE speed = static_cast<const command_steps::SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  command_steps::BringUp(state, kRingTrbs, 4, GetMaxDeviceSlots());
  StartHC();
  // Without a port for this speed there is nothing to test, and the body ends with success before
  // the operator's device is asked for.
  if (command_steps::NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;
  const command_steps::OperatorDevice device = command_steps::AttachedDevice(state, speed);

  uint8_t slotId = 0;
  uint32_t dci = 0;
  // The setup hands back only the slot id and the context index; the contexts themselves stay in
  // the host state and are looked up again from those two below.
  PartialTdSetUpBulkOutDevice(*device.port, slotId, dci);
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(state, slotId, state.csz);
  ThrowUnless(input != nullptr && state.structures.dcbaa != nullptr);
  XHCI_CONTEXT_BUFFER* output = DcbaaFindDeviceContext(*GetDcbaa(state), slotId);
  ThrowUnless(output != nullptr);
  CXHCIEndpointContext* context = ContextBufferEndpoint(*input, dci, state.csz);
  ThrowUnless(context != nullptr);
  context->Read();
  CXHCITransferRing* ring = context->GetTransferRing();
  ThrowUnless(ring != nullptr);

  ScopedDriverBuffer data;
  CXHCITestSuite::AllocateBuffer(data.buffer, kPartialTdBytes, 1);
  ThrowUnless(data.buffer.handle != nullptr);
  const uint64_t buffer = GetBufferPhysicalAddress(data.buffer);
  LogInfoText("Issue partial TD for bulk OUT transfer\n");
  // The TRBs of the TD share one buffer, since the test judges events and the dequeue pointer but
  // not the data. TD Size counts down 3, 2, 1, 0 over the four TRBs, one step for each TRB still
  // to come.
  PlaceTrb(*ring, kTrbNormal, buffer, kPartialTdBytes | TdSize(3), kCh);
  // The chain bit promises a further TRB that is not on the ring yet, which is what keeps the TD
  // open. IOC makes the controller report that it got this far; without it there would be no event
  // to wait for before the stop.
  PlaceTrb(*ring, kTrbNormal, buffer, kPartialTdBytes | TdSize(2), kCh | kIoc);
  ring->RingDoorbell();
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kPartialEventWaitMs, kTrbTransferEvent);
  ThrowOnFinding(JudgePartialTdEvent(event));
  LogInfoText("1st transfer event received\n");

  // The controller brings the TR Dequeue Pointer in the output context up to date when the
  // endpoint stops. Reading it while the endpoint still runs could give an old value.
  HostStopEndpoint(state, event, slotId, dci);
  CXHCIEndpointContext* stopped = ContextBufferEndpoint(*output, dci, state.csz);
  ThrowUnless(stopped != nullptr);
  stopped->Read();
  // Compared before any further TRB is placed, since PlaceTrb moves the enqueue position on and
  // the two would no longer agree.
  ThrowOnFinding(JudgePartialTdDequeue(stopped->TrDequeuePointer(), EnqueuePosition(*ring)));

  LogInfoText("Enqueue remaining TRBs\n");
  PlaceTrb(*ring, kTrbNormal, buffer, kPartialTdBytes | TdSize(1), kCh);
  // The last TRB has no chain bit, which closes the TD, and its IOC flag asks for the second
  // event.
  PlaceTrb(*ring, kTrbNormal, buffer, kPartialTdBytes | TdSize(0), kIoc);
  // The doorbell also restarts the stopped endpoint, which goes on from its dequeue pointer, that
  // is, from the third TRB.
  ring->RingDoorbell();
  HostWaitForEventType(state, event, kPartialEventWaitMs, kTrbTransferEvent);
  ThrowOnFinding(JudgePartialTdCompletion(event));
  LogInfoText("2nd transfer event received\n");

  device.port->WaitForDetach();
  // The status that came with the attached device is kept in the result of a passed test.
  return device.status | TEST_STATUS_SUCCESS;
}

// The isochronous IN entry of the device's table (USB 2 or USB 3 table by
// the port's protocol): its index and endpoint address.
void FindIsochIn(CXHCITransferRing& control, uint8_t revision, uint32_t& index, uint8_t& address) {
  if (revision == 2) {
    const std::vector<EP_TABLE_ENTRY> table = VenGetEpTable(control);
    index = FindLoopbackEndpoint(table, kTransferIsochronous, 1, nullptr);  // throws when there is none
    address = table[index].EpAddress();
    return;
  }
  // Only protocol revisions 2 and 3 are handled; any other value ends the test.
  ThrowUnless(revision == 3);
  const std::vector<USB3_EP_TABLE_ENTRY> table = VenGetUsb3EpTable(control);
  index = FindUsb3EndpointIndex(table, kTransferIsochronous, 1);  // throws when there is none
  address = table[index].EpAddress();
}

TEST_STATUS IsochErrorCompletionTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const command_steps::SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  command_steps::BringUp(state, 8, 4, GetMaxDeviceSlots());
  StartHC();
  const command_steps::OperatorDevice device = command_steps::AttachedDevice(state, speed);
  CXHCIEventTrb event;
  const uint8_t slotId = command_steps::EnableSlotJudged(state, event);
  // Fetched before Address Device, because the controller writes the device's state to the context
  // that the slot's DCBAA entry points to. The stored endpoint state is read from it at the end.
  XHCI_CONTEXT_BUFFER* output = DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  InputContextSetUpSlot(input, *device.port, device.portSpeed);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  ThrowUnless(slot != nullptr);
  // A route string of 0 means that the device sits directly on a root port, with no hub between.
  slot->Set(sc::kRouteString, 0);
  SlotContextWrite(*slot);
  InputContextSetUpControlEndpoint(input, device.portSpeed);
  HostAddressDevice(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command failed.");
  CXHCIEndpointContext* controlContext = ContextBufferEndpoint(input, 1, state.csz);
  ThrowUnless(controlContext != nullptr);
  controlContext->Read();
  ThrowUnless(controlContext->GetTransferRing() != nullptr);
  CXHCITransferRing& control = *controlContext->GetTransferRing();

  uint32_t index = 0;
  uint8_t address = 0;
  FindIsochIn(control, device.port->GetMajorRevision(), index, address);
  // The context index is twice the endpoint number, plus one for IN: address 0x83 gives 7. The
  // check on the next line keeps the slot and control contexts from being overwritten as if they
  // were the data endpoint.
  const uint32_t dci = EndpointDci(address);
  ThrowUnless(IsDataEndpointDci(dci));
  // Damaged data (response mode 8) in 8-byte packets.
  std::array<uint8_t, 16> record{};
  record[0] = 0x05;
  record[2] = 8;
  record[13] = 0x08;
  // The device has to be switched to damaged data before the doorbell rings, because the first
  // transfer event is the one judged. The request takes the index in the device's table, not the
  // context index.
  VenChangeEp(control, record, static_cast<uint16_t>(index));
  PingComplianceDevice(control, IsSuperMuttDevice(control));

  // Only the new endpoint is added (A1 set is a Parameter Error) and the
  // slot's Context Entries cover it.
  InputContextClearControlFlags(input);
  slot = InputContextAddSlot(input);  // A0 again
  ThrowUnless(slot != nullptr);
  slot->Set(sc::kContextEntries, dci);
  SlotContextWrite(*slot);
  CXHCIEndpointContext* isoch = InputContextAddEndpoint(input, dci, state.csz);
  ThrowUnless(isoch != nullptr);
  isoch->Set(ep::kMult, 0);
  // The period is 125 microseconds times two to this power, so 1 means 250 microseconds.
  isoch->Set(ep::kInterval, 1);
  isoch->Set(ep::kCErr, 3);
  isoch->Set(ep::kEpType, kEpTypeIsochIn);
  // Has to agree with the packet size given to the device in record[2].
  isoch->Set(ep::kMaxPacketSize, 8);
  isoch->Set(ep::kAverageTrbLength, 4096);
  // Comes before Write, so the context that Configure Endpoint reads already refers to the new
  // ring.
  isoch->CreateTransferRing({kRingTrbs});
  isoch->Write();
  HostConfigureEndpoint(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Configure Endpoint Command failed.");
  isoch->Read();
  ThrowUnless(isoch->GetTransferRing() != nullptr);
  CXHCITransferRing& ring = *isoch->GetTransferRing();
  // Three TDs; only the first event is judged. Each starts as soon as it
  // can (SIA): a Frame ID of 0 with SIA clear names a frame that is past or
  // beyond the scheduling window most of the time, and a controller reports
  // such a TD with Missed Service Error without asking the device for data.
  PlaceTrb(ring, kTrbIsoch, 0, 0, transfer::kSia);
  PlaceTrb(ring, kTrbIsoch, 0, 0, transfer::kSia);
  PlaceTrb(ring, kTrbIsoch, 0, 0, transfer::kSia);
  // None of the three TRBs is given IOC; the transaction error itself is what makes the controller
  // report an event.
  ring.RingDoorbell();

  HostWaitForEventType(state, event, kIsochEventWaitMs, kTrbTransferEvent);
  ThrowUnless(output != nullptr);
  CXHCIEndpointContext* stored = ContextBufferEndpoint(*output, dci, state.csz);
  ThrowUnless(stored != nullptr);
  // Read after the event, so a halt caused by the error would show here. The output context is
  // used because the controller keeps the endpoint state there and not in the input context.
  stored->Read();
  ThrowOnFinding(JudgeIsochErrorEvent(event, ContextField(stored->words, ep::kEpState), device.portSpeed));
  return device.status | TEST_STATUS_SUCCESS;
}

}  // namespace

// The checks run from no event, to the wrong code, to the wrong state, and the first that fails is
// reported. Code 1 (Success) gives assertion 241 on a high-speed port and 242 on any other speed.
// Code 4 with endpoint state 2 (Halted) gives 227, because an isochronous endpoint must not halt
// on an error. Code 4 with state 1 gives an empty finding.
RingFinding JudgeIsochErrorEvent(const CXHCIEventTrb& event, uint32_t epState, uint32_t portSpeed) {
  constexpr uint32_t kEpRunning = 1;
  if (event.CompletionCode() == 0) return RingFinding::Line("The Transfer Event is invalid.");
  if (event.CompletionCode() != kUsbTransactionError)
    return RingFinding::Assertion(portSpeed == kSpeedHigh ? kAssertIsochCrcError : kAssertIsochDppError);
  if (epState != kEpRunning) return RingFinding::Assertion(kAssertIsochNotHalted);
  return {};
}

RingFinding JudgePartialTdEvent(const CXHCIEventTrb& event) {
  // Completion code 0 is the invalid code and stands for an event that did not arrive. Any other
  // code passes here.
  if (event.CompletionCode() == 0) return RingFinding::Line("Transfer event not received");
  return {};
}

RingFinding JudgePartialTdDequeue(uint64_t storedDequeue, uint64_t enqueue) {
  // The low four bits of the stored word hold the cycle state and reserved bits, not address. With
  // a ring at 0x1000, two TRBs of 16 bytes put the enqueue position at 0x1020; a stored 0x1021
  // matches it after masking.
  if ((storedDequeue & ~uint64_t{0xF}) != enqueue) return RingFinding::Assertion(kAssertPartialTdDequeue);
  return {};
}

RingFinding JudgePartialTdCompletion(const CXHCIEventTrb& event) {
  if (event.CompletionCode() == 0) return RingFinding::Line("Transfer event not received (2)");
  return {};
}

// Takes an attached device to a configured bulk OUT endpoint in the order the controller needs:
// slot, address, endpoint. Failures leave as exceptions, so a return is always true. slotId is
// written early and dci only once the endpoint is found, so neither should be used after a throw.
bool PartialTdSetUpBulkOutDevice(CXHCIPortRegs& port, uint8_t& slotId, uint32_t& dci) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const uint32_t portSpeed = port.GetPortSpeed() & 0xFF;
  const uint32_t portsc = port.ReadPortSC();
  // The link state is bits 5 to 8 of PORTSC: 0x1203 gives 0, which is U0.
  LogSuiteFormatted(kLevelInfo, "Before enable slot PORTSC = 0x%x link state=%d\n", portsc,
                    static_cast<int>((portsc >> 5) & 0xF));

  CXHCICommandTrb enable(kTrbEnableSlotCommand);
  CXHCIEventTrb event;
  HostExecuteCommand(state, event, enable, kCommandWaitMs);
  FailUnless(event.CompletionCode() == kSuccess, "Enable Slot Command failed.");
  ThrowUnless(event.Type() == kTrbCommandCompletionEvent);
  // The slot id is the top byte of the event's last word, so 0x03008401 means slot 3. It is valid
  // only after the two checks above.
  slotId = static_cast<uint8_t>(event.words[3] >> 24);
  ThrowUnless(state.structures.dcbaa != nullptr);
  // The output context has to be in the DCBAA before Address Device runs, since the controller
  // fills it during that command.
  XHCI_CONTEXT_BUFFER* output = DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);

  InputContextSetUpSlot(input, port, portSpeed);
  if (XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input)) {
    slot->Set(sc::kInterrupterTarget, 0);
    SlotContextWrite(*slot);
    SlotContextDump(*slot);
  }
  InputContextSetUpControlEndpoint(input, portSpeed);
  HostAddressDevice(state, event, slotId, input, 0);
  if (event.CompletionCode() != kSuccess) FailAddressDevice(input, output, event, state.csz);
  CXHCIEndpointContext* controlContext = ContextBufferEndpoint(input, 1, state.csz);
  ThrowUnless(controlContext != nullptr && controlContext->GetTransferRing() != nullptr);
  CXHCITransferRing& control = *controlContext->GetTransferRing();

  uint32_t index = 0;
  uint8_t address = 0;
  FindBulkOut(control, portSpeed, index, address);
  dci = EndpointDci(address);
  // Index 0 is the slot context and 1 the default control endpoint, so a data endpoint starts at
  // 2.
  ThrowUnless(dci >= 2);

  InputContextClearControlFlags(input);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  ThrowUnless(slot != nullptr);
  slot->Set(sc::kContextEntries, dci);
  SlotContextWrite(*slot);
  const uint16_t bulkPacket = GetBulkMaxPacketSize(portSpeed);
  CXHCIEndpointContext* out = InputContextAddEndpoint(input, dci, state.csz);
  ThrowUnless(out != nullptr);
  out->Set(ep::kEpType, kEpTypeBulkOut);
  out->Set(ep::kMaxPacketSize, bulkPacket);
  // Each TRB the test queues carries exactly this many bytes, so the average is exact.
  out->Set(ep::kAverageTrbLength, kPartialTdBytes);
  out->Set(ep::kCErr, 3);
  out->CreateTransferRing({kRingTrbs});
  out->Write();
  HostConfigureEndpoint(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Configure Endpoint Command failed.");

  const bool superMutt = IsSuperMuttDevice(control);
  // Sent after the host side is configured but before the caller queues any bulk TRB, with the
  // same packet size as the endpoint context. A SuperMUTT gets a record without bit 1.
  VenChangeEp(control, PartialTdChangeEp(bulkPacket, superMutt), static_cast<uint16_t>(index));
  PingComplianceDevice(control, superMutt);
  return true;
}

}  // namespace hostctl

TEST_STATUS TD_2_18_IsochErrorCompletionTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.2.18 Isoch Error Completion Test", hostctl::IsochErrorCompletionTestBody, &argument);
}

TEST_STATUS TD_2_16_PartialTDTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.2.16 Partial TD Test", hostctl::PartialTdTestBody, &argument);
}
