// TD 2.20: a bulk IN TD whose Normal TRB has ENT is followed by a Link TRB
// and then its Event Data TRB: evaluating the next TRB, the controller must
// follow the Link TRB to it.
// TD 2.21 and TD 2.22: a bulk IN TD of a loop-back pair gets a packet one
// byte short of the packet size. TD 2.21 judges what the controller parses
// of the rest of the TD, by its Parse All Event Data capability; TD 2.22
// stops the endpoint before the TD's end and judges the Stopped event, by
// its Stopped Short Packet capability: a TD of one chained TRB with nothing
// after it, then a TD of sixteen chained TRBs looped by a Link TRB.
#include "hostctl/td_parsing_tests.h"

#include "command_steps.h"
#include "port_events.h"
#include "ring_steps.h"
#include "transfer_trbs.h"

#include "hostctl/commands.h"
#include "hostctl/compliance_bringup.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/endpoint_command_tests.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <platform/clock.h>

#include <algorithm>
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
using completion_code::kShortPacket;
using completion_code::kSuccess;

constexpr uint32_t kAssertStoppedInProgress = 109;
constexpr uint32_t kAssertStopCompletion = 120;
constexpr uint32_t kAssertStoppedLengthInvalid = 125;
constexpr uint32_t kAssertPaeParsesAll = 218;
constexpr uint32_t kAssertNoPaeParsesNone = 219;
constexpr uint32_t kAssertStoppedShortLength = 309;
constexpr uint32_t kAssertEntFollowsLink = 325;

// Completion codes for an endpoint stopped inside a TD. Without the SPC capability both cases of
// TD 2.22 must report 26; with it the first must report 27 and the second 28.
constexpr uint32_t kStopped = 26;
constexpr uint32_t kStoppedLengthInvalid = 27;
constexpr uint32_t kStoppedShortPacket = 28;

constexpr uint32_t kEpTypeBulkIn = 6;
constexpr uint32_t kHccParams1 = 0x10;
constexpr uint32_t kPaeBit = 1u << 8;
constexpr uint32_t kSpcBit = 1u << 9;
constexpr uint32_t kEdFlag = 1u << 2;
constexpr uint32_t kCommandWaitMs = 1000;
constexpr uint32_t kEventWaitMs = 100;
constexpr uint32_t kStopSettleMs = 100;
// One segment of 256 TRBs, far more than a test here queues, so the bulk rings do not reach the
// Link TRB that Place would add in the last slot.
constexpr uint32_t kRingTrbs = 256;
constexpr uint32_t kLoopedTrbs = 16;
constexpr uint32_t kEntOutBytes = 2000;
constexpr uint32_t kEntInBytes = 4096;
constexpr uint32_t kEntWaitMs = 1000;

uint32_t EventLength(const CXHCIEventTrb& event) { return event.words[2] & 0xFFFFFFu; }
uint32_t EventEndpoint(const CXHCIEventTrb& event) { return (event.words[3] >> 16) & 0x1Fu; }
bool HasEd(const CXHCIEventTrb& event) { return (event.words[3] & kEdFlag) != 0; }

// An Event Data event of the IN TD: Short Packet, the ED flag, `length`
// bytes, the IN endpoint.
bool IsShortEventData(const CXHCIEventTrb& event, uint32_t length, uint32_t inDci) {
  // For an event with the ED flag the length counts the bytes moved, not the bytes left over, so a
  // packet of 1023 bytes must read 1023.
  return event.CompletionCode() == kShortPacket && EventLength(event) == length && HasEd(event) &&
         EventEndpoint(event) == inDci;
}

bool CapabilityBit(uint32_t bit) { return (CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams1) & bit) != 0; }

// ---------------------------------------------------------------- the device

// What both tests set up on the device: its slot, rings and loop-back pair.
struct LoopbackPair {
  // Filled by EnableSlot and used by each later command for the device.
  uint8_t slotId = 0;
  uint32_t portSpeed = 0;
  uint8_t revision = 0;
  XHCI_CONTEXT_BUFFER* input = nullptr;
  // Must be set before FindBulkPair runs, which reads the device's endpoint table over this ring.
  CXHCITransferRing* control = nullptr;
  // Positions in the device's endpoint table, not endpoint numbers: VenChangeEp takes these, while
  // the contexts and the judged events use the DCIs below.
  uint32_t outIndex = 0;
  uint32_t inIndex = 0;
  uint32_t outDci = 0;
  uint32_t inDci = 0;
  uint16_t maxPacket = 0;
  // Valid after ConfigureFoundBulkPair, which sets them again each time because it gives both
  // endpoints new rings.
  CXHCITransferRing* outRing = nullptr;
  CXHCITransferRing* inRing = nullptr;
  bool usb3Table = false;     // the USB 3 endpoint table whatever the port
  uint8_t changeModes = 0x0B;  // byte 0 of the VEN_Change_EP record
};

// Runs Enable Slot and takes the slot number from its completion; a failed code fails with a text,
// while a wrong event type or an absent DCBAA throws without one.
uint8_t EnableSlot(HOST_CONTROLLER_STATE& state) {
  CXHCICommandTrb enable(kTrbEnableSlotCommand);
  CXHCIEventTrb event;
  HostExecuteCommand(state, event, enable, kCommandWaitMs);
  FailUnless(event.CompletionCode() == kSuccess, "Enable Slot Command failed.");
  ThrowUnless(event.Type() == kTrbCommandCompletionEvent);
  ThrowUnless(state.structures.dcbaa != nullptr);
  // The Slot ID is the top byte of the last word: 0x02008401 means slot 2.
  const auto slotId = static_cast<uint8_t>(event.words[3] >> 24);
  // The result is not needed here, but Address Device requires the slot's DCBAA entry to point at
  // a device context, so this comes before it.
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  return slotId;
}

CXHCITransferRing& ControlRing(XHCI_CONTEXT_BUFFER& input) {
  CXHCIEndpointContext* context = ContextBufferEndpoint(input, 1, CurrentHostState().csz);
  ThrowUnless(context != nullptr);
  // The context is read again before its ring is taken; an endpoint without a ring throws instead
  // of returning a null reference.
  context->Read();
  ThrowUnless(context->GetTransferRing() != nullptr);
  return *context->GetTransferRing();
}

bool RequestSucceeded(const CONTROL_TRANSFER_RESULT& result) {
  // Both stages must end in Success, so a Data Stage that ends in Short Packet counts as a failed
  // request.
  return result.data.CompletionCode() == kSuccess && result.status.CompletionCode() == kSuccess;
}

CONTROL_TRANSFER_RESULT GetDescriptor(CXHCITransferRing& ring, uint16_t wValue, std::span<uint8_t> data) {
  // 0x80 with request 6 is the standard GET_DESCRIPTOR. The upper byte of wValue is the descriptor
  // type, so 0x0100 is the device descriptor and 0x0200 the first configuration; the span's size
  // is the length asked for.
  return ControlTransfer(ring, 0x80, 6, wValue, 0, static_cast<uint16_t>(data.size()), data);
}

// The configuration descriptor's first 9 bytes ("GetConfigDescriptor
// failed" when the request fails), then SET_CONFIGURATION with its value.
void ConfigureDevice(CXHCITransferRing& control) {
  std::array<uint8_t, 9> configuration{};
  FailUnless(RequestSucceeded(GetDescriptor(control, 0x0200, configuration)), "GetConfigDescriptor failed");
  // Byte 5 of a configuration descriptor is the value SET_CONFIGURATION expects, which is why the
  // 9-byte header is enough.
  SetConfiguration(control, configuration[5]);
}

// The first bulk OUT loop-back entry and its IN partner: on a USB 2 port
// from the endpoint table, else from the USB 3 table. None: abort.
void FindBulkPair(LoopbackPair& pair) {
  if (pair.revision == 2 && !pair.usb3Table) {
    const std::vector<EP_TABLE_ENTRY> table = VenGetEpTable(*pair.control);
    for (uint32_t i = 0; i < table.size(); ++i) {
      const EP_TABLE_ENTRY& entry = table[i];
      // Bit 7 of the address marks an IN endpoint. The search wants the OUT side, because the IN
      // side follows from that entry's loop-back index.
      if ((entry.EpAddress() & 0x80) != 0 || (entry.SupportedModes() & 0x02) == 0) continue;
      if (EpTableEntryModes(entry, kTransferBulk)[0] == 0) continue;
      // A partner index outside the table ends the search at once, without trying later entries,
      // and the test aborts below.
      if (entry.LoopbackIndex() >= table.size()) break;
      pair.outIndex = i;
      pair.inIndex = entry.LoopbackIndex();
      // A DCI is twice the endpoint number, plus one for IN: address 0x01 gives 2 and 0x81 gives
      // 3.
      pair.outDci = EndpointDci(entry.EpAddress());
      pair.inDci = EndpointDci(table[pair.inIndex].EpAddress());
      return;
    }
    LogLoopbackEndpointNotFound(kTransferBulk);
    ThrowTestFailure(kLevelAbort);
  }
  const std::vector<USB3_EP_TABLE_ENTRY> table = VenGetUsb3EpTable(*pair.control);
  // Both start out of range, so an index the search leaves unset is caught by the size check
  // below.
  uint32_t index = UINT32_MAX;
  uint32_t loopback = UINT32_MAX;
  FindUsb3LoopbackEndpoint(table, kTransferBulk, index, loopback);
  // A test that insists on the USB 3 table fails when the pair is absent; otherwise the absence
  // aborts.
  if (index >= table.size() || loopback >= table.size()) ThrowTestFailure(pair.usb3Table ? kLevelFail : kLevelAbort);
  pair.outIndex = index;
  pair.inIndex = loopback;
  pair.outDci = EndpointDci(table[index].EpAddress());
  pair.inDci = EndpointDci(table[loopback].EpAddress());
}

// Does for any DCI what ControlRing does for DCI 1, and throws when the endpoint has no context or
// no ring.
CXHCITransferRing& RingOf(XHCI_CONTEXT_BUFFER& input, uint32_t dci) {
  CXHCIEndpointContext* context = ContextBufferEndpoint(input, dci, CurrentHostState().csz);
  ThrowUnless(context != nullptr);
  context->Read();
  ThrowUnless(context->GetTransferRing() != nullptr);
  return *context->GetTransferRing();
}

void SetUpBulkEndpoint(CXHCIEndpointContext& context, uint32_t type, uint16_t maxPacket) {
  context.Set(ep::kEpType, type);
  context.Set(ep::kMaxPacketSize, maxPacket);
  context.Set(ep::kCErr, 3);
  // The ring comes before Write because the endpoint context carries the ring's dequeue pointer,
  // which has to be known when the context is written. A ring the context held before is released
  // here.
  context.CreateTransferRing({kRingTrbs});
  context.Write();
}

// The bulk pair found by FindBulkPair configured and handed to the device's loop-back.
void ConfigureFoundBulkPair(LoopbackPair& pair) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  // DCI 0 is the slot context and DCI 1 the control endpoint, so a bulk endpoint starts at 2.
  ThrowUnless(pair.outDci >= 2 && pair.inDci >= 2);
  pair.maxPacket = GetBulkMaxPacketSize(pair.portSpeed);
  XHCI_CONTEXT_BUFFER& input = *pair.input;
  // Flags left by the previous command would otherwise add or drop contexts in this one.
  InputContextClearControlFlags(input);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  ThrowUnless(slot != nullptr);
  // Context Entries must reach the highest DCI in use: with OUT at 2 and IN at 3 it is 3.
  slot->Set(sc::kContextEntries, std::max(pair.outDci, pair.inDci));
  SlotContextWrite(*slot);
  CXHCIEndpointContext* out = InputContextAddEndpoint(input, pair.outDci, state.csz);
  CXHCIEndpointContext* in = InputContextAddEndpoint(input, pair.inDci, state.csz);
  ThrowUnless(out != nullptr && in != nullptr);
  SetUpBulkEndpoint(*out, kEpTypeBulkOut, pair.maxPacket);
  SetUpBulkEndpoint(*in, kEpTypeBulkIn, pair.maxPacket);
  CXHCIEventTrb event;
  HostConfigureEndpoint(state, event, pair.slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Configure Endpoint Command failed.");

  std::array<uint8_t, 16> record{};
  record[0] = pair.changeModes;
  // The packet size goes in little-endian: 1024 gives 0x00 in byte 2 and 0x04 in byte 3.
  record[2] = static_cast<uint8_t>(pair.maxPacket);
  record[3] = static_cast<uint8_t>(pair.maxPacket >> 8);
  // One record serves both endpoints, so the device and both controller contexts agree on the
  // packet size.
  VenChangeEp(*pair.control, record, static_cast<uint16_t>(pair.outIndex));
  VenChangeEp(*pair.control, record, static_cast<uint16_t>(pair.inIndex));
  PingComplianceDevice(*pair.control, IsSuperMuttDevice(*pair.control));
  pair.outRing = &RingOf(input, pair.outDci);
  pair.inRing = &RingOf(input, pair.inDci);
}

// The bulk pair found, configured and handed to the device's loop-back.
void ConfigureBulkPair(LoopbackPair& pair) {
  FindBulkPair(pair);
  ConfigureFoundBulkPair(pair);
}

// A driver buffer of the test, freed however the test ends.
struct TestBuffer {
  explicit TestBuffer(uint32_t bytes) {
    CXHCITestSuite::AllocateBuffer(held.buffer, bytes, 1);
    // If this throws, `held` is already constructed and its destructor still runs.
    ThrowUnless(held.buffer.handle != nullptr);
  }
  uint64_t Address() const { return GetBufferPhysicalAddress(held.buffer); }
  ScopedDriverBuffer held;
};

// The OUT TD: M - 1 bytes and an Event Data TRB with IOC.
void QueueShortOutTd(const LoopbackPair& pair, const TestBuffer& out) {
  // With a packet size of 1024 this sends 1023 bytes, one short packet, which ends the IN TD
  // early. The chain bit joins the Event Data TRB to the TD, and as only that TRB has IOC, the TD
  // posts one event. The caller rings the doorbell.
  PlaceTrb(*pair.outRing, kTrbNormal, out.Address(), pair.maxPacket - 1u, kCh);
  PlaceTrb(*pair.outRing, kTrbEventData, 0, 0, kIoc);
}

// ---------------------------------------------------------------- TD 2.21

// Address Device with BSR 1, the device descriptor's first 8 bytes (the
// default endpoint's packet size evaluated when it differs), the control
// ring rewound, Address Device with BSR 0, then the device configured.
void AddressInTwoSteps(LoopbackPair& pair, CXHCIPortRegs& port) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  XHCI_CONTEXT_BUFFER& input = *pair.input;
  InputContextSetUpSlot(input, port, pair.portSpeed);
  InputContextSetUpControlEndpoint(input, pair.portSpeed);
  CXHCIEndpointContext* controlContext = ContextBufferEndpoint(input, 1, state.csz);
  ThrowUnless(controlContext != nullptr && controlContext->GetTransferRing() != nullptr);
  CXHCITransferRing* rewound = controlContext->GetTransferRing();
  ThrowUnless(rewound->cursor != nullptr);
  // A copy by value, taken before a TRB is queued: this is the position the ring is rewound to
  // later.
  const RingCursor start = *rewound->cursor;

  CXHCIEventTrb event;
  // With BSR 1 the controller sends no SET_ADDRESS, so the device still answers at its default
  // address while its descriptor is read.
  HostAddressDevice(state, event, pair.slotId, input, 1);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command failed.");
  CXHCITransferRing& control = ControlRing(input);
  std::array<uint8_t, 8> device{};
  FailUnless(RequestSucceeded(GetDescriptor(control, 0x0100, device)), "GET_DESCRIPTOR request failed");
  // Byte 7 is the control packet size. SuperSpeed devices give it as an exponent, so 9 means 512;
  // a value such as 64 is taken as it is.
  const uint16_t packet = device[7] == 9 ? 512 : device[7];
  CXHCIEndpointContext* context = ContextBufferEndpoint(input, 1, state.csz);
  ThrowUnless(context != nullptr);
  // A context that holds 8 while the device reports 64 goes through Evaluate Context; equal sizes
  // skip the command.
  if (packet != context->Get(ep::kMaxPacketSize)) {
    context->Set(ep::kMaxPacketSize, device[7]);
    context->Write();
    HostEvaluateContext(state, event, pair.slotId, input);
    FailUnless(!event.IsEmpty(), "Evalute Context failed");
  }

  // The ring starts again where it started: the Set Address the controller
  // sends with BSR 0 takes the device's default address.
  ThrowUnless(&control == rewound && start.ring == rewound->cursor->ring);
  CXHCIRingSegment& first = control.Segment(0);
  // A TRB takes 16 bytes. Old TRBs still carry a cycle bit the controller would accept once it
  // starts from the beginning again, so they are wiped before the cursor goes back and before the
  // next Address Device.
  CXHCITestSuite::ZeroBuffer(first.buffer, first.trbCount * 16);
  *control.cursor = start;

  HostAddressDevice(state, event, pair.slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command failed.");
  // The result is not looked at; a device that does not answer at its new address fails in
  // ConfigureDevice.
  GetDescriptor(control, 0x0100, device);
  ConfigureDevice(control);
  // Set last, for ConfigureBulkPair, which talks to the device over it.
  pair.control = &control;
}

// The three events: the OUT TD's, then the IN TD's two Event Data TRBs.
void WaitForPaeEvents(CXHCIEventTrb& e1, CXHCIEventTrb& e2) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  CXHCIEventTrb write;
  // The OUT TD's event must be taken first, or it would be judged as the first IN event. It is
  // logged and not judged.
  HostWaitForEventType(state, write, kEventWaitMs, kTrbTransferEvent);
  LogInfoText("\nEvent generated by Write TD:\n");
  write.Dump(kLevelInfo);
  HostWaitForEventType(state, e1, kEventWaitMs, kTrbTransferEvent);
  LogInfoText("\nEvent generated by 1st Read Event Data TRB:");
  e1.Dump(kLevelInfo);
  // With the PAE capability clear this wait is expected to run out and leave e2 empty, which is
  // what JudgePaeEvents then requires.
  HostWaitForEventType(state, e2, kEventWaitMs, kTrbTransferEvent);
  LogInfoText("\nEvent generated by 2nd Read Event Data TRB:");
  e2.Dump(kLevelInfo);
}

// Only describes the TDs; the text has to be kept in step with QueueShortOutTd and the PlaceTrb
// calls of the test body.
void LogPaeTds(uint32_t maxPacket) {
  const int m = static_cast<int>(maxPacket);
  LogInfoText("IN TD is:\n");
  LogSuiteFormatted(kLevelInfo, "1 Bulk TRB with TRBTransferLength of %d bytes ChainBit = 1\n", m);
  LogInfoText("1 Event Data TRB with IOC = 1  ChainBit = 1\n");
  LogSuiteFormatted(kLevelInfo, "1 Bulk TRB with TRBTransferLength of %d bytes ChainBit = 1\n", m);
  LogInfoText("1 Event Data TRB with IOC = 1  ChainBit = 0\n");
  LogInfoText("OUT TD is:\n");
  LogSuiteFormatted(kLevelInfo, "1 Bulk TRB with TRBTransferLength of %d bytes\n", m - 1);
  LogInfoText("1 Event Data TRB with IOC = 1  ChainBit = 0\n");
}

TEST_STATUS ShortPacketPaeTestBody(void* argument) {
  // The argument must be the SpeedArgument that RunChecked passes; another type would be misread
  // here.
  const SPEED_TYPE speed = static_cast<const command_steps::SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  command_steps::BringUp(state, 8, 4, GetMaxDeviceSlots());
  StartHC();
  if (command_steps::NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;
  if (speed == kSpeedTypeFull) EnumerateFsComplianceDevice();
  const command_steps::OperatorDevice device = command_steps::AttachedDevice(state, speed);

  LoopbackPair pair;
  pair.portSpeed = device.portSpeed;
  pair.revision = device.port->GetMajorRevision();
  pair.slotId = EnableSlot(state);
  pair.input = HostGetInputContext(state, pair.slotId, state.csz);
  ThrowUnless(pair.input != nullptr);
  // Addressing must come before ConfigureBulkPair, since it sets the control ring the endpoint
  // table is read over.
  AddressInTwoSteps(pair, *device.port);
  ConfigureBulkPair(pair);
  const bool pae = CapabilityBit(kPaeBit);
  LogSuiteFormatted(kLevelInfo, "PAE = %d\n", pae ? 1 : 0);

  LogPaeTds(pair.maxPacket);
  const TestBuffer out(2u * pair.maxPacket);
  // Each of the IN TD's two Normal TRBs gets its own half, so the buffer holds two packets; at
  // 1024 that is 2048 bytes.
  const TestBuffer in(2u * pair.maxPacket);
  QueueShortOutTd(pair, out);
  // The OUT doorbell goes first, so the OUT TD's event precedes the IN events, the order
  // WaitForPaeEvents relies on.
  pair.outRing->RingDoorbell();
  PlaceTrb(*pair.inRing, kTrbNormal, in.Address(), pair.maxPacket, kCh);
  // The chain bit keeps the TD open past the first Event Data TRB. Without it the second half
  // would be a TD of its own and the short packet would say nothing about it.
  PlaceTrb(*pair.inRing, kTrbEventData, 0, 0, kIoc | kCh);
  // The short packet ends the TD in the first Normal TRB, so this one is there to be parsed and
  // not to receive data.
  PlaceTrb(*pair.inRing, kTrbNormal, in.Address() + pair.maxPacket, pair.maxPacket, kCh);
  PlaceTrb(*pair.inRing, kTrbEventData, 0, 0, kIoc);
  pair.inRing->RingDoorbell();

  CXHCIEventTrb e1, e2;
  WaitForPaeEvents(e1, e2);
  // The capability read above selects the verdict: two events wanted with PAE, exactly one
  // without.
  ThrowOnFinding(JudgePaeEvents(pae, e1, e2, pair.maxPacket, pair.inDci));
  return device.status | TEST_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- TD 2.22

// Address Device with BSR 0, the configuration descriptor read twice (8,
// then 9 bytes) and the device configured.
void AddressAndConfigure(LoopbackPair& pair, CXHCIPortRegs& port) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  XHCI_CONTEXT_BUFFER& input = *pair.input;
  InputContextSetUpSlot(input, port, pair.portSpeed);
  if (XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input)) {
    // Route string 0 means the device sits directly on a root port, with no hub between.
    slot->Set(sc::kRouteString, 0);
    SlotContextWrite(*slot);
  }
  InputContextSetUpControlEndpoint(input, pair.portSpeed);
  CXHCIEventTrb event;
  HostAddressDevice(state, event, pair.slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command failed.");
  pair.control = &ControlRing(input);
  std::array<uint8_t, 8> head{};
  // This first read is not judged; the 9-byte read in ConfigureDevice decides whether the device
  // answers.
  GetDescriptor(*pair.control, 0x0200, head);
  ConfigureDevice(*pair.control);
}

// Names the completion code a controller with the SPC capability must give; the choice also shapes
// the IN TD and decides whether the length is judged.
enum class StopCase : uint8_t { LengthInvalid, ShortPacket };

// The IN TD of the case: one chained TRB with nothing after it, or sixteen
// closed into a loop by a Link TRB back to the first (written, not
// enqueued).
void QueueStoppedCaseInTd(const LoopbackPair& pair, const TestBuffer& in, StopCase which) {
  const int m = static_cast<int>(pair.maxPacket);
  const int dci = static_cast<int>(pair.inDci);
  if (which == StopCase::LengthInvalid) {
    LogSuiteFormatted(kLevelInfo, "Creating Bulk In TRB length %d with IOC=0 Chain=1 DCI = %d\n", m, dci);
    // The chain bit promises another TRB, but the next slot is not owned by the controller, so the
    // TD stays unfinished until the endpoint is stopped.
    PlaceTrb(*pair.inRing, kTrbNormal, in.Address(), pair.maxPacket, kCh);
    return;
  }
  LogSuiteFormatted(kLevelInfo, "Creating %ld Bulk In TRBs length %d with IOC=0 Chain=1 DCI = %d\n",
                    static_cast<long>(kLoopedTrbs), m, dci);
  LogInfoText("Creating link TRB on Bulk IN ring with Chain=1, ToggleCycle=0, that points back to the first TRB\n");
  // All sixteen TRBs share one buffer of a single packet; the only data that arrives is one packet
  // of M - 1 bytes.
  for (uint32_t n = 0; n < kLoopedTrbs; ++n) PlaceTrb(*pair.inRing, kTrbNormal, in.Address(), pair.maxPacket, kCh);
  CXHCITransferTrb link(kTrbLink);
  // ConfigureFoundBulkPair has just made this ring, so the first Normal TRB is at index 0 of
  // segment 0.
  const uint64_t first = pair.inRing->Segment(0).GetTrbAddress(0);
  link.words[0] = static_cast<uint32_t>(first);
  link.words[1] = static_cast<uint32_t>(first >> 32);
  // Toggle Cycle stays 0 because the sixteen TRBs keep the cycle bit they were written with;
  // toggling would make the controller take them for unowned and leave the loop.
  link.words[3] |= kCh;
  uint64_t address = 0;
  // Written at index 16 without moving the enqueue position. `address` stays 0, since Place does
  // not fill it for a Link TRB.
  pair.inRing->WriteTrbAtEnqueue(link, address);
}

// Logs and does not throw, so the endpoints can still be dropped and the next case can run;
// RunStoppedCase turns the assertions into its status. Without a suite the texts are logged and
// the assertions are not.
void LogStopFindings(const StopEventFindings& found) {
  CXHCITestSuite* suite = CurrentSuite();
  if (found.first != nullptr) LogSuiteText(kLevelWarning, found.first);
  if (found.firstAssertion != 0 && suite != nullptr) suite->LogAssertXHCI(kLevelAbort, found.firstAssertion);
  if (found.second != nullptr) LogSuiteText(kLevelWarning, found.second);
  if (found.secondAssertion != 0 && suite != nullptr) suite->LogAssertXHCI(kLevelAbort, found.secondAssertion);
}

// One case on the configured device; its status (abort when an assertion
// was logged at that level).
TEST_STATUS RunStoppedCase(LoopbackPair& pair, StopCase which) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const bool shortCase = which == StopCase::ShortPacket;
  LogInfoText(shortCase ? "\nTest case for Stopped - Short Packet\n" : "\nTest case for Stopped - Invalid Length\n");
  FindBulkPair(pair);
  const bool spc = CapabilityBit(kSpcBit);
  LogSuiteFormatted(kLevelInfo, "SPC = %d\n", spc ? 1 : 0);
  ConfigureFoundBulkPair(pair);

  const TestBuffer out(pair.maxPacket);
  const TestBuffer in(pair.maxPacket);
  LogSuiteFormatted(kLevelInfo, "Creating Bulk Out TRB length %d with Event Data TRB  DCI = %d\n",
                    static_cast<int>(pair.maxPacket) - 1, static_cast<int>(pair.outDci));
  LogInfoText("Ringing doorbells on transfer rings\n");
  QueueShortOutTd(pair, out);
  // The OUT data is sent before the IN TD exists, so the short packet can be waiting when the IN
  // endpoint starts.
  pair.outRing->RingDoorbell();
  QueueStoppedCaseInTd(pair, in, which);
  pair.inRing->RingDoorbell();

  LogInfoText("Issuing Stop Endpoint command\n");
  if (port_events::RunAborted()) ThrowTestFailure(kLevelAbort);
  // Time for the short packet to arrive, so that the stop falls after the data and inside the open
  // TD.
  kx::platform::SleepMs(kStopSettleMs);
  CXHCIEventTrb completion, transfer;
  // One command gives two events: `transfer` reports where the endpoint stopped, and `completion`
  // ends the command itself.
  HostStopEndpointCollectEvents(state, pair.slotId, pair.inDci, completion, transfer);
  LogInfoText("Transfer Completion Event:");
  transfer.Dump(kLevelInfo);
  LogInfoText("Stop Endpoint Command Event:");
  completion.Dump(kLevelInfo);

  TEST_STATUS status = TEST_STATUS_SUCCESS;
  // The third argument matters only when the SPC capability is set; without it both cases are held
  // to plain Stopped.
  const StopEventFindings found =
      JudgeStoppedShortEvent(spc, transfer, shortCase ? kStoppedShortPacket : kStoppedLengthInvalid);
  LogStopFindings(found);
  if (found.firstAssertion != 0 || found.secondAssertion != 0) status |= kLevelAbort;
  ThrowOnFinding(JudgeStoppedShortCompletion(transfer, completion));
  // The invalid-length case makes no claim about the byte count, so only the short-packet case
  // checks it.
  if (shortCase) {
    const RingFinding length = JudgeStoppedShortLength(transfer, pair.maxPacket);
    // A silent finding means the event was not a Transfer Event at all, so there is no length to
    // judge and the test ends here.
    ThrowUnless(!length.silent);
    if (length.assertion != 0) {
      if (CXHCITestSuite* suite = CurrentSuite()) suite->LogAssertXHCI(kLevelAbort, length.assertion);
      status |= kLevelAbort;
    }
  }

  XHCI_CONTEXT_BUFFER& input = *pair.input;
  // Clearing first removes the add flags of the earlier Configure Endpoint; this command then only
  // drops. The next case adds the same two endpoints again with new rings.
  InputContextClearControlFlags(input);
  InputContextDropEndpoint(input, pair.outDci);
  InputContextDropEndpoint(input, pair.inDci);
  CXHCIEventTrb event;
  HostConfigureEndpoint(state, event, pair.slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Deconfigure Endpoint Command failed.");
  return status;
}

TEST_STATUS StoppedShortPacketTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const command_steps::SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  command_steps::BringUp(state, 32, 4, GetMaxDeviceSlots());
  StartHC();
  const command_steps::OperatorDevice device = command_steps::AttachedDevice(state, speed);
  LoopbackPair pair;
  pair.portSpeed = device.portSpeed;
  pair.revision = device.port->GetMajorRevision();
  pair.slotId = EnableSlot(state);
  pair.input = HostGetInputContext(state, pair.slotId, state.csz);
  ThrowUnless(pair.input != nullptr);
  AddressAndConfigure(pair, *device.port);
  // Both cases share the slot and its address; the statuses are ORed, so an abort in the first
  // case is still there after the second one passes.
  TEST_STATUS status = device.status | TEST_STATUS_SUCCESS;
  status |= RunStoppedCase(pair, StopCase::LengthInvalid);
  status |= RunStoppedCase(pair, StopCase::ShortPacket);
  return status;
}

// ---------------------------------------------------------------- TD 2.20

void LogEntTd() {
  LogInfoText("Generating the following TD:");
  // The length in this text is fixed; it has to change together with kEntInBytes.
  LogInfoText("Normal TRB           (Length = 4096, IOC = 0, CH = 1, ENT = 1)");
  LogInfoText("Link TRB                (CH = 1)");
  LogInfoText("Event Data TRB    (IOC = 1, CH = 0) \n \n");
}

// The Link TRB placed at the enqueue position and pointing at the slot that
// follows it, so the TD goes on right behind it.
void PlaceLinkToNextSlot(CXHCITransferRing& ring) {
  ThrowUnless(ring.cursor != nullptr);
  // A copy is advanced to find the following slot, leaving the ring's own cursor alone. With the
  // Normal TRB at index 0, the Link TRB goes to index 1 and points at index 2, 32 bytes into the
  // segment.
  RingCursor after = *ring.cursor;
  RingCursorAdvance(after);
  const uint64_t next = ring.Segment(after.segmentIndex).GetTrbAddress(after.trbIndex);
  CXHCITransferTrb link(kTrbLink);
  link.words[0] = static_cast<uint32_t>(next);
  link.words[1] = static_cast<uint32_t>(next >> 32);
  link.words[3] |= kCh;
  uint64_t address = 0;
  // Enqueue moves on to the very slot the Link TRB names, so the next PlaceTrb lands at its
  // target. This needs a position short of the segment's last slot, where Place would first insert
  // a Link TRB of its own.
  ring.Enqueue(link, address);
}

TEST_STATUS EvaluateNextTrbTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const command_steps::SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  command_steps::BringUp(state, 8, 4, GetMaxDeviceSlots());
  StartHC();
  if (command_steps::NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;
  const command_steps::OperatorDevice device = command_steps::AttachedDevice(state, speed);

  LoopbackPair pair;
  pair.portSpeed = device.portSpeed;
  pair.revision = device.port->GetMajorRevision();
  // Besides selecting the table, this makes a missing loop-back pair a failure instead of an
  // abort.
  pair.usb3Table = true;
  pair.changeModes = 0x09;
  pair.slotId = EnableSlot(state);
  pair.input = HostGetInputContext(state, pair.slotId, state.csz);
  ThrowUnless(pair.input != nullptr);
  InputContextSetUpSlot(*pair.input, *device.port, pair.portSpeed);
  InputContextSetUpControlEndpoint(*pair.input, pair.portSpeed);
  CXHCIEventTrb event;
  HostAddressDevice(state, event, pair.slotId, *pair.input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command failed.");
  pair.control = &ControlRing(*pair.input);
  ConfigureBulkPair(pair);

  const TestBuffer out(kEntOutBytes);
  // IOC is on the Normal TRB itself, so this event has no ED flag and its length counts the bytes
  // left over: 0 when all 2000 went out.
  PlaceTrb(*pair.outRing, kTrbNormal, out.Address(), kEntOutBytes, kIoc);
  pair.outRing->RingDoorbell();
  const TestBuffer in(kEntInBytes);
  // The IN TD has room for more than is sent. At a packet size of 1024 the 2000 bytes arrive as
  // 1024 and 976, and the second, short packet ends the TD.
  PlaceTrb(*pair.inRing, kTrbNormal, in.Address(), kEntInBytes, kCh | transfer::kEnt);
  // The order of the three TRBs is the test: the Link TRB must stand between the TRB with ENT and
  // the Event Data TRB.
  PlaceLinkToNextSlot(*pair.inRing);
  PlaceTrb(*pair.inRing, kTrbEventData, 0, 0, kIoc);
  LogEntTd();
  pair.inRing->RingDoorbell();

  CXHCIEventTrb first;
  HostWaitForEventType(state, first, kEntWaitMs, kTrbTransferEvent);
  LogInfoText("Event:");
  first.Dump(kLevelInfo);
  // The OUT TD's completion comes first; the IN TD's Event Data event is
  // the one the ENT flag decides.
  CXHCIEventTrb inEvent = first;
  // An empty first event, or one from the IN endpoint, skips the second wait and is judged in both
  // roles. It cannot pass in both, because the first role needs length 0 and the second a length
  // above 0.
  if (!first.IsEmpty() && EventEndpoint(first) != pair.inDci) {
    HostWaitForEventType(state, inEvent, kEntWaitMs, kTrbTransferEvent);
    LogInfoText("Event:");
    inEvent.Dump(kLevelInfo);
  }
  ThrowOnFinding(JudgeEntEvents(first, inEvent, pair.inDci, kEntInBytes));
  return device.status | TEST_STATUS_SUCCESS;
}

// The suite's own check first: a suite that cannot run the test gets that
// check's result as it is.
TEST_STATUS RunChecked(CXHCITestSuite* suite, const char* title, TEST_STATUS (*body)(void*), SPEED_TYPE speed) {
  if (suite != nullptr) {
    const TEST_STATUS checked = suite->ValidatePointers();
    if (!IsTestStatusSuccess(checked)) return checked;
  }
  // Lives on this stack frame, which is enough because RunXhciTest runs the body before it
  // returns.
  command_steps::SpeedArgument argument{speed};
  // A null suite skips the check above and is turned away by RunXhciTest.
  return RunXhciTest(suite, title, body, &argument);
}

}  // namespace

RingFinding JudgeEntEvents(const CXHCIEventTrb& first, const CXHCIEventTrb& inEvent, uint32_t inDci,
                           uint32_t tdBytes) {
  // The first event is the OUT TD's: Success with nothing left over shows that the data for the IN
  // side was sent.
  if (first.CompletionCode() != kSuccess || EventLength(first) != 0) return RingFinding::Assertion(kAssertEntFollowsLink);
  if (first.Type() != kTrbTransferEvent) return RingFinding::Silent();
  // The Event Data TRB behind the Link TRB ends the IN TD: it reports the
  // code of the Normal TRB and the bytes it moved (a TD that ended at the
  // Link TRB leaves it a TD of its own, with nothing moved).
  const uint32_t code = inEvent.CompletionCode();
  // A TD of 4096 bytes accepts lengths 1 to 4096, so 2000 passes with Short Packet. The length is
  // not tied to the bytes sent, and 0 is refused because it means the Event Data TRB was handled
  // apart from the Normal TRB.
  const bool inTdEnded = inEvent.Type() == kTrbTransferEvent && EventEndpoint(inEvent) == inDci && HasEd(inEvent) &&
                         (code == kSuccess || code == kShortPacket) && EventLength(inEvent) != 0 &&
                         EventLength(inEvent) <= tdBytes;
  if (!inTdEnded) return RingFinding::Assertion(kAssertEntFollowsLink);
  return {};
}

RingFinding JudgePaeEvents(bool pae, const CXHCIEventTrb& e1, const CXHCIEventTrb& e2, uint32_t maxPacket,
                           uint32_t inDci) {
  // At a packet size of 1024 the expected count is 1023, the size QueueShortOutTd sends.
  const uint32_t shortLength = maxPacket - 1;
  if (pae) {
    // With the capability, both Event Data TRBs must report even though the short packet came in
    // the first Normal TRB; a missing one gives the assertion together with the text.
    if (e1.IsEmpty() || e2.IsEmpty()) return {kAssertPaeParsesAll, "Expecting 2 Event Data Transfer Events"};
    if (e1.Type() != kTrbTransferEvent) return RingFinding::Silent();
    if (!IsShortEventData(e1, shortLength, inDci)) return RingFinding::Line("First event data parameters are incorrect");
    if (e2.Type() != kTrbTransferEvent) return RingFinding::Silent();
    // The byte count starts again after the first Event Data TRB and nothing more moved, so the
    // second must read 0, still with the Short Packet code.
    if (e2.CompletionCode() != kShortPacket || !HasEd(e2) || EventLength(e2) != 0)
      return RingFinding::Line("Second event data parameters are incorrect");
    return {};
  }
  // Without the capability the rest of the TD is skipped, so a second event is as wrong as a
  // missing first one.
  if (e1.IsEmpty() || !e2.IsEmpty()) return {kAssertNoPaeParsesNone, "Expecting 1 Event Data Transfer Event"};
  if (e1.Type() != kTrbTransferEvent) return RingFinding::Silent();
  if (!IsShortEventData(e1, shortLength, inDci)) return RingFinding::Line("Read event data parameters are incorrect");
  return {};
}

// Returns up to two findings instead of throwing, so the caller can log them both and still clean
// up.
StopEventFindings JudgeStoppedShortEvent(bool spc, const CXHCIEventTrb& transfer, uint32_t spcCode) {
  StopEventFindings found;
  const bool missing = transfer.IsEmpty() || transfer.Type() != kTrbTransferEvent;
  if (spc) {
    if (missing) {
      found.first = "Transfer Event not generated for Stop Endpoint command";
      found.firstAssertion = kAssertStoppedLengthInvalid;
    }
    // Not an alternative to the check above: a missing event is also held to the code, so both
    // findings can be reported.
    if (transfer.CompletionCode() != spcCode) {
      found.second = "Transfer Event Completion code was not StoppedShortPacket";
      found.secondAssertion = kAssertStoppedLengthInvalid;
    }
    return found;
  }
  // Absence adds only a text on this path; an assertion can come from the code check that follows.
  if (missing) found.first = "No Transfer Event generated for Stop Endpoint command";
  if (transfer.CompletionCode() != kStopped) {
    found.second = "Transfer Event completion code was not Stopped";
    found.secondAssertion = kAssertStoppedInProgress;
  }
  return found;
}

// Checks the stop event's interrupter, then the command's code, then the command's interrupter.
// The first that fails decides, and only the code has an assertion number.
RingFinding JudgeStoppedShortCompletion(const CXHCIEventTrb& transfer, const CXHCIEventTrb& completion) {
  if (transfer.interrupter != 0) return RingFinding::Line("Incorrect interrupter for Transfer completion event");
  if (completion.CompletionCode() != kSuccess)
    return {kAssertStopCompletion, "Incorrect completion code for Command Completion event."};
  if (completion.interrupter != 0) return RingFinding::Line("Incorrect interrupter for Command completion event");
  return {};
}

RingFinding JudgeStoppedShortLength(const CXHCIEventTrb& transfer, uint32_t maxPacket) {
  if (transfer.Type() != kTrbTransferEvent) return RingFinding::Silent();
  // This event counts the bytes received: at a packet size of 1024 it must read 1023, not the 1
  // byte left over.
  if (EventLength(transfer) != maxPacket - 1) return RingFinding::Assertion(kAssertStoppedShortLength);
  return {};
}

}  // namespace hostctl

// The entry points differ only in title and test body; RunChecked does the rest for them alike.
TEST_STATUS TD_2_20_EvaluateNextTRBTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  return hostctl::RunChecked(suite, "TD.2.20 Evaluate Next TRB Test", hostctl::EvaluateNextTrbTestBody, speed);
}

TEST_STATUS TD_2_21_ShortPacketPAETest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  return hostctl::RunChecked(suite, "TD.2.21 Short Packet PAE Test", hostctl::ShortPacketPaeTestBody, speed);
}

TEST_STATUS TD_2_22_StoppedShortPacketTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  return hostctl::RunChecked(suite, "TD.2.22 Stopped Short Packet Test", hostctl::StoppedShortPacketTestBody, speed);
}
