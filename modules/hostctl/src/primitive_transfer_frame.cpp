/*
 * Brings an attached USB device from an enabled slot to endpoints ready for transfers, in small
 * steps that a test can run one by one. A PrimitiveDevice carries the port, slot id, input context
 * and control ring from step to step. The usual order is slot and contexts, Address Device,
 * control ring, endpoint table read over that ring, endpoint contexts added to the input context,
 * then one Configure Endpoint command; BringUpBulkPair runs this whole path. Steps that find a
 * null context, a failed command or an unusable table entry leave by exception, so callers get no
 * error code to test.
 */
#include "hostctl/primitive_transfer.h"

#include "command_steps.h"
#include "transfer_trbs.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/connect_checks.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/register_tests.h"
#include "hostctl/suite.h"

#include <benchcore/UserInput.h>
#include <corekit/formatting.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hostctl::primitive {

namespace {

namespace ep = context_fields::endpoint;
namespace sc = context_fields::slot;

constexpr uint32_t kEpTypeControl = 4;
constexpr uint32_t kErrorCount = 3;
constexpr uint32_t kRingTrbs = 256;
constexpr uint16_t kSuperSpeedControlPacket = 512;
// SuperSpeed devices give bMaxPacketSize0 as a power of two: 2^9 = 512, the packet size above.
constexpr uint8_t kSuperSpeedPacketExponent = 9;
constexpr uint8_t kEndpointEnabled = 0x01;
constexpr uint8_t kLoopbackEnabled = 0x02;
constexpr uint8_t kLoopbackCapable = 0x02;  // the supported-mode byte of a 20-byte entry
// Larger than the size of a real table, so an index that a search leaves untouched fails the range
// check in FindLoopbackPair.
constexpr uint32_t kNoEntry = 0xFFFFFFFFu;
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

// The input context is null once DisableSlotAndResetPort has freed it, so a step run on a released
// device throws here instead of following the pointer.
XHCI_CONTEXT_BUFFER& InputOf(PrimitiveDevice& device) {
  ThrowUnless(device.input != nullptr);
  return *device.input;
}

// A CXHCIEndpointContext of the input context, refreshed, with its ring.
CXHCITransferRing& RingOfInput(XHCI_CONTEXT_BUFFER& input, uint32_t dci) {
  CXHCIEndpointContext* context = ContextBufferEndpoint(input, dci, CurrentHostState().csz);
  ThrowUnless(context != nullptr);
  context->Read();
  ThrowUnless(context->GetTransferRing() != nullptr);
  return *context->GetTransferRing();
}

void FillSlotContext(XHCI_CONTEXT_BUFFER& input, CXHCIPortRegs& port, uint32_t portSpeed, TtFields tt) {
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  // The route string is a 20-bit field: five hub tiers of 4 bits each.
  slot->Set(sc::kRouteString, port.GetRouteString() & 0xFFFFF);
  slot->Set(sc::kSpeed, portSpeed);
  // The transaction translator fields concern low-speed and full-speed devices only, and are
  // filled just when the caller asked for them.
  if (tt == TtFields::LowAndFullSpeed && (portSpeed == kSpeedFull || portSpeed == kSpeedLow)) {
    slot->Set(sc::kTtHubSlotId, port.GetHubSlotId());
    slot->Set(sc::kTtPortNumber, port.GetRouteString() & 0xFF);
  }
  // Only the default control endpoint, DCI 1, exists at this point. PrepareEndpointAdd raises the
  // value when further endpoints are added.
  slot->Set(sc::kContextEntries, 1);
  slot->Set(sc::kRootHubPortNumber, port.GetRootPortNumber());
  SlotContextWrite(*slot);
}

// The packet size is taken from the port speed because the device descriptor has not been read
// yet. MatchControlPacketSize corrects it once the device has reported its own.
void AddControlEndpoint(XHCI_CONTEXT_BUFFER& input, uint32_t portSpeed) {
  CXHCIEndpointContext* ep0 = InputContextAddEndpoint(input, 1, CurrentHostState().csz);
  ep0->Set(ep::kCErr, kErrorCount);
  ep0->Set(ep::kEpType, kEpTypeControl);
  ep0->Set(ep::kMaxPacketSize, GetControlMaxPacketSize(portSpeed));
  ep0->CreateTransferRing({kRingTrbs});
  ep0->Write();
}

}  // namespace

void BringUpController(HOST_CONTROLLER_STATE& state, uint32_t eventTrbs, uint32_t commandTrbs) {
  command_steps::BringUp(state, eventTrbs, commandTrbs, GetMaxDeviceSlots());
  StartHC();
}

bool NoExposedPortFor(HOST_CONTROLLER_STATE& state, SPEED_TYPE speedType) {
  return command_steps::NoPortForSpeed(state, speedType);
}

PrimitiveDevice BringUpDevice(HOST_CONTROLLER_STATE& state, SPEED_TYPE speedType, TtFields tt) {
  const command_steps::OperatorDevice chosen = command_steps::AttachedDevice(state, speedType);
  ThrowUnless(chosen.port != nullptr);
  PrimitiveDevice device = BringUpDeviceOn(state, *chosen.port, chosen.portSpeed, tt);
  // ORed in, so that the bits the connect step left in the status survive beside the success bit.
  // BringUpDeviceOn does not set this field.
  device.connectStatus = chosen.status | TEST_STATUS_SUCCESS;
  return device;
}

// Stops short of addressing: on return the slot is enabled and the input context describes the
// slot and endpoint 0, but no Address Device command has been issued. The caller must still call
// AddressDevice before using the control ring.
PrimitiveDevice BringUpDeviceOn(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint32_t portSpeed, TtFields tt) {
  PrimitiveDevice device;
  device.port = &port;
  device.portSpeed = portSpeed;
  CXHCIEventTrb event;
  device.slotId = command_steps::EnableSlotJudged(state, event);
  // The result is dropped because the call is made for its effect on the DCBAA: the slot's entry
  // has to point to an output context before Address Device, as the controller writes its state
  // there.
  DcbaaGetDeviceContext(*GetDcbaa(state), device.slotId, state.csz);
  device.input = HostGetInputContext(state, device.slotId, state.csz);
  ThrowUnless(device.input != nullptr);
  FillSlotContext(*device.input, *device.port, device.portSpeed, tt);
  AddControlEndpoint(*device.input, device.portSpeed);
  return device;
}

// With bsr 1 the controller sets up the slot without sending SET_ADDRESS to the device; with 0 it
// sends the request too.
void AddressDevice(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device, uint32_t bsr, const char* failure) {
  CXHCIEventTrb event;
  HostAddressDevice(state, event, device.slotId, InputOf(device), bsr);
  FailUnless(event.CompletionCode() == completion_code::kSuccess, failure);
}

// Keeps the ring in the device as well as returning it. The pointer is good only as long as the
// input context, and DisableSlotAndResetPort clears both.
CXHCITransferRing& TakeControlRing(PrimitiveDevice& device) {
  device.control = &RingOfInput(InputOf(device), 1);
  return *device.control;
}

// The value 9 becomes 512; other values are already byte counts, so 64 stays 64.
uint16_t ControlPacketSizeOf(uint8_t bMaxPacketSize0) {
  return bMaxPacketSize0 == kSuperSpeedPacketExponent ? kSuperSpeedControlPacket : bMaxPacketSize0;
}

void MatchControlPacketSize(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device, uint8_t bMaxPacketSize0) {
  CXHCIEndpointContext* ep0 = ContextBufferEndpoint(InputOf(device), 1, state.csz);
  ThrowUnless(ep0 != nullptr);
  ep0->Read();
  // Both sides are compared in bytes. A reported 9 against a context holding 512 returns without a
  // command, while a reported 8 against 64 goes on to Evaluate Context.
  if (ControlPacketSizeOf(bMaxPacketSize0) == ep0->Get(ep::kMaxPacketSize)) return;
  ep0->Set(ep::kMaxPacketSize, bMaxPacketSize0);
  ep0->Write();
  CXHCIEventTrb event;
  HostEvaluateContext(state, event, device.slotId, InputOf(device));
  FailUnless(event.CompletionCode() != 0, "Evalute Context failed");
}

// Turns a table entry into an endpoint whose DCI can be used as a context index. Address 0x81
// gives 2 * 1 + 1 = 3 and 0x02 gives 4, while 0x00 and 0x80 give 0 and 1 and are refused.
TestEndpoint TestEndpointAt(uint16_t index, uint8_t address) {
  // An address names DCI 31 at most; 0 and 1 are the default endpoint's.
  const uint32_t dci = EndpointAddressToDci(address);
  if (dci < 2) {
    FailUnless(false, CFormattedString().Format("The device's endpoint table gives no test endpoint at entry %u "
                                                "(address 0x%02X).",
                                                static_cast<unsigned>(index), static_cast<unsigned>(address)));
  }
  return {index, address, dci};
}

TestEndpoint FindOutEndpoint(CXHCITransferRing& control, CXHCIPortRegs& port, uint32_t transferType) {
  return FindEndpoint(control, port, transferType, 0);
}

namespace {

// The table entry of the first endpoint of the type and direction: its index
// and the address it names, not yet checked.
struct TableEntry {
  uint16_t index = 0;
  uint8_t address = 0;
};

// The port's major revision picks the vendor request and the entry layout, as USB 2 and USB 3
// devices have different tables. An index outside the table makes at() throw.
TableEntry FindTableEntry(CXHCITransferRing& control, CXHCIPortRegs& port, uint32_t transferType,
                          uint32_t direction) {
  switch (port.GetMajorRevision()) {
    case 2: {
      const std::vector<EP_TABLE_ENTRY> table = VenGetEpTable(control);
      const uint32_t index = FindLoopbackEndpoint(table, transferType, direction, nullptr);
      return {static_cast<uint16_t>(index), table.at(index).EpAddress()};
    }
    case 3: {
      const std::vector<USB3_EP_TABLE_ENTRY> table = VenGetUsb3EpTable(control);
      const uint32_t index = FindUsb3EndpointIndex(table, transferType, direction);
      return {static_cast<uint16_t>(index), table.at(index).EpAddress()};
    }
    default: ThrowUnless(false);
  }
  return {};
}

}  // namespace

// Skips the address check of TestEndpointAt, so an entry that names the default endpoint still
// yields its index here, whereas FindEndpoint would fail on it.
uint16_t FindOutEndpointIndex(CXHCITransferRing& control, CXHCIPortRegs& port, uint32_t transferType) {
  return FindTableEntry(control, port, transferType, 0).index;
}

TestEndpoint FindEndpoint(CXHCITransferRing& control, CXHCIPortRegs& port, uint32_t transferType, uint32_t direction) {
  const TableEntry entry = FindTableEntry(control, port, transferType, direction);
  return TestEndpointAt(entry.index, entry.address);
}

namespace {

// The first OUT entry that loops back and serves the type; its partner is
// the entry its byte 1 names.
LoopbackPair FindUsb2Pair(const std::vector<EP_TABLE_ENTRY>& table, uint32_t transferType) {
  for (size_t i = 0; i < table.size(); ++i) {
    const EP_TABLE_ENTRY& entry = table[i];
    // Bit 7 of an endpoint address marks IN, so 0x81 is passed over and 0x01 is considered.
    if ((entry.EpAddress() & 0x80) != 0 || (entry.SupportedModes() & kLoopbackCapable) == 0) continue;
    if (EpTableEntryModes(entry, transferType)[0] == 0) continue;
    const uint8_t partner = entry.LoopbackIndex();
    // The partner index comes from the device, so it is checked before it indexes the table. An
    // entry with a bad partner is skipped and the search goes on.
    if (partner >= table.size()) continue;
    return {TestEndpointAt(static_cast<uint16_t>(i), entry.EpAddress()),
            TestEndpointAt(partner, table[partner].EpAddress())};
  }
  LogLoopbackEndpointNotFound(transferType);
  // A device without a suitable pair ends the test at the abort level, not as a failure.
  throw CXHCITestException(kLevelAbort);
}

}  // namespace

LoopbackPair FindLoopbackPair(CXHCITransferRing& control, CXHCIPortRegs& port, uint32_t transferType) {
  switch (port.GetMajorRevision()) {
    case 2: return FindUsb2Pair(VenGetEpTable(control), transferType);
    case 3: {
      const std::vector<USB3_EP_TABLE_ENTRY> table = VenGetUsb3EpTable(control);
      uint32_t out = kNoEntry, in = kNoEntry;
      FindUsb3LoopbackEndpoint(table, transferType, out, in);
      // The search logged its line already when it found nothing.
      if (out >= table.size() || in >= table.size()) throw CXHCITestException(kLevelAbort);
      return {TestEndpointAt(static_cast<uint16_t>(out), table.at(out).EpAddress()),
              TestEndpointAt(static_cast<uint16_t>(in), table.at(in).EpAddress())};
    }
    default: ThrowUnless(false);
  }
  return {};
}

// Builds the 16-byte record sent with VenChangeEp; bytes not set here stay 0. Type 2 with loopback
// gives byte 0 as 8 | 1 | 2 = 0x0B, and the packet size goes low byte first, so 1024 (0x0400)
// becomes 0x00 in byte 2 and 0x04 in byte 3.
std::array<uint8_t, 16> EndpointChangeInfo(uint32_t transferType, bool loopback, uint16_t maxPacket, uint8_t answer) {
  std::array<uint8_t, 16> record{};
  record[0] = static_cast<uint8_t>((transferType << 2) | kEndpointEnabled | (loopback ? kLoopbackEnabled : 0));
  record[2] = static_cast<uint8_t>(maxPacket);
  record[3] = static_cast<uint8_t>(maxPacket >> 8);
  record[13] = answer;
  return record;
}

// Must run before the AddEndpoint calls, since it clears the control flags, including those left
// from addressing the device. The entries value has to be the highest DCI in use, or the
// controller would treat the endpoints above it as absent.
void PrepareEndpointAdd(XHCI_CONTEXT_BUFFER& input, uint32_t entries) {
  InputContextClearControlFlags(input);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(sc::kContextEntries, entries);
  SlotContextWrite(*slot);
}

// Changes the input context only; the controller learns of the endpoint when ConfigureEndpoints
// issues its command.
void AddEndpoint(XHCI_CONTEXT_BUFFER& input, const EndpointSetup& setup) {
  CXHCIEndpointContext* context = InputContextAddEndpoint(input, setup.dci, CurrentHostState().csz);
  ThrowUnless(context != nullptr);
  context->Set(ep::kEpType, setup.epType);
  context->Set(ep::kMaxPacketSize, setup.maxPacket);
  context->Set(ep::kCErr, setup.cerr);
  context->Set(ep::kInterval, setup.interval);
  context->Set(ep::kAverageTrbLength, setup.averageTrbLength);
  context->Set(ep::kMaxEsitPayloadLo, setup.maxEsitPayload);
  // The endpoint context holds the ring's dequeue pointer, so the ring has to exist before the
  // context is written.
  context->CreateTransferRing({setup.ringTrbs});
  context->Write();
}

// One command covers the endpoints added since PrepareEndpointAdd, so it is called once after the
// last AddEndpoint.
void ConfigureEndpoints(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device) {
  CXHCIEventTrb event;
  HostConfigureEndpoint(state, event, device.slotId, InputOf(device), 0);
  FailUnless(event.CompletionCode() == completion_code::kSuccess, "Configure Endpoint Command failed.");
}

CXHCITransferRing& EndpointRing(PrimitiveDevice& device, uint32_t dci) { return RingOfInput(InputOf(device), dci); }

BulkPairDevice BringUpBulkPair(HOST_CONTROLLER_STATE& state, SPEED_TYPE speedType, uint8_t answer) {
  BulkPairDevice bulk;
  bulk.device = BringUpDevice(state, speedType, TtFields::None);
  PrimitiveDevice& device = bulk.device;
  LogSuiteFormatted(kLevelInfo, "PortSpeed=%u\n", static_cast<unsigned>(device.portSpeed));
  AddressDevice(state, device, 0, "Address Device Command with the BSR bit set to 0 failed.");
  bulk.maxPacket = GetBulkMaxPacketSize(device.portSpeed);
  CXHCITransferRing& control = TakeControlRing(device);
  const bool superMutt = IsSuperMuttDevice(control);
  bulk.pair = FindLoopbackPair(control, *device.port, kBulk);
  const std::array<uint8_t, 16> change = EndpointChangeInfo(kBulk, true, bulk.maxPacket, answer);
  // The device's side of both endpoints is changed over the control ring, with the same record,
  // before the host configures its own side with the same packet size.
  VenChangeEp(control, change, bulk.pair.out.index);
  VenChangeEp(control, change, bulk.pair.in.index);
  PingComplianceDevice(control, superMutt);
  // Either endpoint may have the higher DCI: OUT 0x02 is DCI 4 and IN 0x81 is DCI 3, so 4 is
  // passed.
  PrepareEndpointAdd(*device.input, std::max(bulk.pair.out.dci, bulk.pair.in.dci));
  EndpointSetup out;
  out.dci = bulk.pair.out.dci;
  out.epType = kEpTypeBulkOut;
  out.maxPacket = bulk.maxPacket;
  AddEndpoint(*device.input, out);
  // Copied so that both directions share the packet size and remaining settings; only the DCI and
  // the type differ.
  EndpointSetup in = out;
  in.dci = bulk.pair.in.dci;
  in.epType = kEpTypeBulkIn;
  AddEndpoint(*device.input, in);
  ConfigureEndpoints(state, device);
  return bulk;
}

// The doorbell rings after each TRB, so the controller may start on it at once. TRBs that must be
// seen together cannot be queued one by one through this function.
void QueueTrb(CXHCITransferRing& ring, uint32_t type, uint64_t parameter, uint32_t status, uint32_t flags) {
  transfer::PlaceTrb(ring, type, parameter, status, flags);
  ring.RingDoorbell();
}

// The event's completion code is not judged here; that is left to the caller.
CXHCIEventTrb WaitTransferEvent(HOST_CONTROLLER_STATE& state, uint32_t timeoutMs) {
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, timeoutMs, kTrbTransferEvent);
  return event;
}

// Reads the output context, which the controller maintains, and not the input context the other
// steps fill. A slot without an output context throws.
uint32_t OutputEpState(HOST_CONTROLLER_STATE& state, uint8_t slotId, uint32_t dci) {
  XHCI_DCBAA* dcbaa = GetDcbaa(state);
  ThrowUnless(dcbaa != nullptr);
  XHCI_CONTEXT_BUFFER* output = DcbaaFindDeviceContext(*dcbaa, slotId);
  ThrowUnless(output != nullptr);
  ContextBufferGetSlotContext(*output);
  CXHCIEndpointContext* context = ContextBufferGetEndpointContext(*output, dci, state.csz);
  ThrowUnless(context != nullptr);
  return context->Get(ep::kEpState);
}

void ShowInstruction(const char* text) {
  ShowUserMessage(text);
  CloseUserDialogs();
}

bool AskYesNo(const char* question) {
  CXHCITestSuite* suite = CurrentSuite();
  // Without a current suite there is nobody to ask, and the check below fails the test instead of
  // assuming an answer.
  CUserInput* input = suite ? suite->UserInput() : nullptr;
  FailUnless(input != nullptr, "The operator cannot be asked a question.");
  bool yes = false;
  const RETURN_CODE result = input->GetBooleanDecision(question, "Yes", "No", &yes, kNoTimeout, nullptr, nullptr);
  // A question closed unanswered (or never shown) proves nothing: the test
  // fails, saying so.
  if (ReturnCodeFailed(result)) {
    FailUnless(false,
               CFormattedString().Format("The question got no answer (status 0x%08X).", static_cast<uint32_t>(result)));
  }
  return yes;
}

void StopAndForget(HOST_CONTROLLER_STATE& state) { command_steps::StopAndForget(state); }

// The order matters: the controller may use the slot's contexts until Disable Slot succeeds, so
// they are freed only after that. The port reset then returns the device to its unaddressed
// default state, ready to be enumerated again.
void DisableSlotAndResetPort(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device) {
  CXHCIEventTrb event;
  HostDisableSlot(state, event, device.slotId);
  FailUnless(event.CompletionCode() == completion_code::kSuccess, "Disable Slot Command failed.");
  XHCI_DCBAA* dcbaa = GetDcbaa(state);
  ThrowUnless(dcbaa != nullptr);
  DcbaaFreeDeviceContext(*dcbaa, device.slotId);
  ThrowUnless(state.inputContexts.at(device.slotId) != nullptr);
  HostFreeInputContext(state, device.slotId);
  // Both pointers refer to what was just freed; once they are null, InputOf throws on a later use.
  // The slot id keeps its old value and must not be used again.
  device.input = nullptr;
  device.control = nullptr;
  ThrowUnless(device.port != nullptr);
  device.port->ResetPort();
}

// The pointer has to refer to a SpeedRecord: the cast cannot check the type, and only null is
// caught.
SPEED_TYPE SpeedTypeOf(const void* record) {
  ThrowUnless(record != nullptr);
  return static_cast<const SpeedRecord*>(record)->speedType;
}

}  // namespace hostctl::primitive
