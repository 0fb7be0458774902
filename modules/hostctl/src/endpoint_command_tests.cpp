// TD 4.03, TD 4.04, TD 4.19 and TD 4.20: Configure Endpoint, Evaluate
// Context, every endpoint of a slot, and the Sublink Speed Device
// Notifications of an Address Device. Each body brings the controller up
// with rings of its own sizes, issues its commands one by one and judges
// every completion and every context the controller wrote back; the first
// check that fails logs its line or assertion and abandons the body.
#include "hostctl/endpoint_command_tests.h"

#include "command_steps.h"

#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/port_register_tests.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <platform/clock.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace hostctl {

namespace {

using namespace command_steps;
namespace ep = context_fields::endpoint;
namespace sc = context_fields::slot;

// Completion codes.
using completion_code::kSuccess;
using completion_code::kResourceError;
using completion_code::kBandwidthError;
using completion_code::kNoSlotsAvailable;

// Slot and EP State values; EP Type values.
constexpr uint32_t kSlotAddressed = 2;
constexpr uint32_t kSlotConfigured = 3;
constexpr uint32_t kEpDisabled = 0;
constexpr uint32_t kEpRunning = 1;
constexpr uint32_t kIsochOut = 1;
constexpr uint32_t kBulkOut = 2;
constexpr uint32_t kInterruptOut = 3;
constexpr uint32_t kIsochIn = 5;
constexpr uint32_t kBulkIn = 6;

// The version numbers are compared as plain integers in the register's BCD form, so 0x0096 sorts
// below 0x0100 and 0x0100 below 0x0110.
constexpr uint16_t kVersion100 = 0x0100;
constexpr uint16_t kVersion110 = 0x0110;
constexpr uint32_t kDeviceNotificationEvent = 38;
constexpr uint32_t kSublinkSpeedNotification = 5;
constexpr uint32_t kDnctrl = 0x14;
// The register holds one enable bit per notification type, so bit 5 here goes with notification
// type 5 above; the two have to change together.
constexpr uint32_t kDnctrlSublinkSpeed = 1u << 5;

// These numbers go to FailUnlessAssert as the identity of the failed check. None may be 0:
// FirstFieldDifference returns 0 for "no difference", and ThrowOnFinding takes 0 as "text only".
constexpr uint32_t kAssertNotUpdatedOnFailure = 5;
constexpr uint32_t kAssertUnaddedIgnored = 9;
constexpr uint32_t kAssertConfiguredState = 30;
constexpr uint32_t kAssertDeconfiguredAddressed = 38;
constexpr uint32_t kAssertEvaluateKeepsSlotState = 39;
constexpr uint32_t kAssertSlotIdEchoed = 52;
constexpr uint32_t kAssertSuccessCode = 54;
constexpr uint32_t kAssertDeconfigureEntries = 83;
constexpr uint32_t kAssertDroppedDisabled = 84;
constexpr uint32_t kAssertAddedRunning = 85;
constexpr uint32_t kAssertAllDroppedAddressed = 86;
constexpr uint32_t kAssertDeconfigureDisables = 87;
constexpr uint32_t kAssertDeconfigureIgnoresPointer = 88;
constexpr uint32_t kAssertBandwidthError = 89;
constexpr uint32_t kAssertEvaluateUpdatesSlot = 96;
constexpr uint32_t kAssertEvaluateUnflaggedKept = 98;
constexpr uint32_t kAssertEvaluateSuccess = 99;
constexpr uint32_t kAssertEvaluateKeepsEpState = 286;
constexpr uint32_t kAssertCompletionParameter = 744;
constexpr uint32_t kAssertNotificationSlotId = 748;

// Ring sizes (TRBs) and waits.
constexpr uint32_t kEventRingTrbs = 8;
// Far smaller than the number of commands a body can place: TD 4.19 alone issues 120 Configure
// Endpoint Commands, so the command ring has to wrap many times in one run.
constexpr uint32_t kCommandRingTrbs = 4;
constexpr uint32_t kTransferRingTrbs = 256;
constexpr uint32_t kWideTransferRingTrbs = 512;
// Applied to each notification that has not arrived yet, so a device that sends neither costs two
// waits, 200 ms in all.
constexpr uint32_t kNotificationWaitMs = 100;
constexpr uint32_t kPortSettleMs = 100;

constexpr uint32_t kPacket = 1024;
// DCI 0 is the Slot Context and DCI 1 the control endpoint, which leaves 2 to 31 for the endpoints
// these tests add and drop.
constexpr uint32_t kLastDci = kDeviceContextIndexCount - 1;

// Rows of the comparisons. The TR Dequeue Pointer is bits 4-63 of dwords
// 2-3, DCS bit 0 of dword 2.
constexpr TrbField kDequeueLow{2, 4, 28};
constexpr TrbField kDequeueHigh{3, 0, 32};
// Takes dword 2 whole, so a wrong pointer and a wrong DCS fail under the same row number; tables
// that report DCS apart use kDequeueLow and kDcs instead.
constexpr TrbField kDequeueLowWithDcs{2, 0, 32};
constexpr TrbField kDcs{2, 0, 1};

// The FE row logs 717 below 1.0; from 1.0 on the bit must read 0 and the
// row logs 730 instead.
constexpr uint32_t kFeRow = 717;
constexpr uint32_t kFeRowFrom100 = 730;

// The EP Type row has to stay first: AddBulkPair judges rows.first(1) alone, before it dumps the
// two contexts, and the remaining rows after that.
constexpr ContextFieldCheck kBulkOutAdded[] = {{ep::kEpType, 719},    {ep::kCErr, 718}, {ep::kMaxPacketSize, 722},
                                               {kDequeueLow, 724},    {kDequeueHigh, 724}, {kDcs, 723},
                                               {ep::kFe, kFeRow}};
// EP Type is first here for the same reason as in kBulkOutAdded. The last three rows cover the
// stream fields, which AddBulkPairContexts sets to 1 on the IN endpoint.
constexpr ContextFieldCheck kBulkInAdded[] = {{ep::kEpType, 719},         {ep::kCErr, 718}, {ep::kMaxPacketSize, 722},
                                              {kDequeueLowWithDcs, 724},  {kDequeueHigh, 724},
                                              {ep::kMaxPStreams, 714},    {ep::kLsa, 715},  {ep::kHid, 720}};
// Exactly the five fields MakeInterruptOut sets. It creates no ring, and accordingly no Dequeue
// Pointer or DCS row appears here.
constexpr ContextFieldCheck kInterruptOutAdded[] = {{ep::kEpType, 719},
                                                    {ep::kMaxPacketSize, 722},
                                                    {ep::kInterval, 716},
                                                    {ep::kMaxEsitPayloadLo, 726},
                                                    {ep::kAverageTrbLength, 725}};
// Shared by the fitted endpoint of TD 4.03 and both isochronous directions of TD 4.19. Interval
// and the payload fields are set by those steps but not compared.
constexpr ContextFieldCheck kIsochAdded[] = {{ep::kEpType, 719}, {ep::kMaxPacketSize, 722}, {ep::kMaxBurstSize, 721},
                                             {ep::kMult, 713},   {kDequeueLow, 724},         {kDequeueHigh, 724},
                                             {kDcs, 723}};
constexpr ContextFieldCheck kEveryBulkOut[] = {{ep::kEpType, 719},        {ep::kCErr, 718},
                                               {ep::kMaxPacketSize, 722}, {kDequeueHigh, 724},
                                               {kDequeueLowWithDcs, 724}, {ep::kFe, kFeRow}};
// A MaxPStreams difference of this round logs 724, as the Dequeue Pointer's.
constexpr ContextFieldCheck kEveryBulkIn[] = {{ep::kEpType, 719},        {ep::kCErr, 718},
                                              {ep::kMaxPacketSize, 722}, {kDequeueHigh, 724},
                                              {kDequeueLowWithDcs, 724}, {ep::kMaxPStreams, 724},
                                              {ep::kLsa, 715},           {ep::kHid, 720}};
// Read the other way round from the other tables: OverbookIsoch wants a difference between input
// and output, so a nonzero result from these rows is the pass.
constexpr ContextFieldCheck kRefusedConfigure[] = {
    {ep::kMult, 5},         {ep::kMaxPStreams, 5},   {ep::kLsa, 5},           {ep::kInterval, 5},
    {ep::kFe, 5},           {ep::kCErr, 5},          {ep::kEpType, 5},        {ep::kHid, 5},
    {ep::kMaxBurstSize, 5}, {ep::kMaxPacketSize, 5}, {kDcs, 5},               {kDequeueLow, 5},
    {kDequeueHigh, 5},      {ep::kAverageTrbLength, 5}, {ep::kMaxEsitPayloadLo, 5}};
constexpr ContextFieldCheck kEvaluatedSlot[] = {{sc::kMaxExitLatency, kAssertEvaluateUpdatesSlot}};
// Used when the controller has more than one interrupter, since the test changes Interrupter
// Target only then; otherwise kEvaluatedSlot applies.
constexpr ContextFieldCheck kEvaluatedSlotTarget[] = {{sc::kMaxExitLatency, kAssertEvaluateUpdatesSlot},
                                                    {sc::kInterrupterTarget, kAssertEvaluateUpdatesSlot}};
constexpr ContextFieldCheck kEvaluatedEndpoint0[] = {{ep::kMaxPacketSize, 97}};

// The rows of the two version families.
template <size_t N>
struct VersionedRows {
  // The rows as written, for interface versions below 0x0100.
  std::array<ContextFieldCheck, N> v096;
  // The same rows in the same order for 0x0100 and later, with the FE row's number replaced.
  std::array<ContextFieldCheck, N> v100;
};
// Copies the table twice at compile time and alters one number in the second copy: {kFe, 717}
// becomes {kFe, 730}, while a row such as {kCErr, 718} is the same in both. The field compared
// does not change, just the number logged. A table without a 717 row would give two equal copies.
template <size_t N>
constexpr VersionedRows<N> Versioned(const ContextFieldCheck (&rows)[N]) {
  VersionedRows<N> out{};
  for (size_t i = 0; i < N; ++i) {
    out.v096[i] = rows[i];
    out.v100[i] = rows[i];
    if (rows[i].assertion == kFeRow) out.v100[i].assertion = kFeRowFrom100;
  }
  return out;
}
constexpr auto kBulkOutAddedRows = Versioned(kBulkOutAdded);
constexpr auto kEveryBulkOutRows = Versioned(kEveryBulkOut);

// Version 0x0096 gets v096; 0x0100 and 0x0110 get v100. The span points into `rows`, so the
// argument must outlive it; the callers pass namespace-scope constants.
template <size_t N>
std::span<const ContextFieldCheck> ByVersion(const VersionedRows<N>& rows, uint16_t hciVersion) {
  return hciVersion < kVersion100 ? std::span<const ContextFieldCheck>(rows.v096)
                                  : std::span<const ContextFieldCheck>(rows.v100);
}

// ---------------------------------------------------------------- shared steps

void ThrowOnFinding(const CheckFinding& finding) {
  if (!finding.Failed()) return;
  // The number decides the route. A finding such as {748, nullptr} ends here, so its null text
  // never reaches the plain-text FailUnless below, while {0, "LSE must be 3"} skips this line and
  // is reported by its text.
  if (finding.assertion != 0) FailUnlessAssert(false, finding.assertion, finding.text);
  FailUnless(false, finding.text);
}

// A private copy of one context's dwords. Several fields can then be judged from a single reading,
// even if the controller writes the shared context again in between.
struct Context {
  ContextWords words{};
  uint32_t Get(TrbField field) const { return ContextField(words, field); }
};

// Fetches the Slot Context through the buffer and copies it out. The buffer must already hold a
// context, as it does after AddressedSlot; call again after a command, because an earlier copy
// does not follow the controller's writes.
Context ReadSlot(XHCI_CONTEXT_BUFFER& buffer) {
  Context c;
  const XHCI_SLOT_CONTEXT* read = ContextBufferGetSlotContext(buffer);
  std::copy(std::begin(read->words), std::end(read->words), c.words);
  return c;
}

// The context size flag of the current host state goes along because contexts are 32 or 64 bytes
// apart depending on the controller; a wrong flag would read another endpoint's data. `dci` runs
// from 1 to 31.
Context ReadEndpoint(XHCI_CONTEXT_BUFFER& buffer, uint32_t dci) {
  Context c;
  const CXHCIEndpointContext* read = ContextBufferGetEndpointContext(buffer, dci, CurrentHostState().csz);
  std::copy(std::begin(read->words), std::end(read->words), c.words);
  return c;
}

// The comparison of one endpoint, output against input, both read fresh.
void JudgeCopy(FieldChecks which, uint16_t version, XHCI_CONTEXT_BUFFER& input, XHCI_CONTEXT_BUFFER& output,
               uint32_t dci) {
  // The result serves as both verdict and number: 0 means every row agrees, and any other value is
  // the assertion of the first row that differs. A bulk OUT endpoint whose Max Packet Size was not
  // copied fails with 722.
  const uint32_t assertion =
      FirstFieldDifference(FieldChecksOf(which, version), ReadEndpoint(input, dci).words, ReadEndpoint(output, dci).words);
  FailUnlessAssert(assertion == 0, assertion);
}

// Every output Endpoint Context from `first` to 31 but `skip` (a DCI mask)
// still zero.
void JudgeUntouched(XHCI_CONTEXT_BUFFER& output, uint32_t first, uint32_t skip, uint32_t assertion) {
  // With the pair at DCIs 2 and 3 the mask is 0xC, and the loop judges 4 to 31. A `first` of 32,
  // which TD 4.19 passes in its last round, judges nothing. The shift stays within 32 bits because
  // the loop ends at 31.
  for (uint32_t dci = first; dci <= kLastDci; ++dci)
    if (!(skip & (1u << dci))) FailUnlessAssert(ContextUntouched(ReadEndpoint(output, dci).words), assertion);
}

// A0 with Context Entries `entries`, the other flags as they are.
void SetEntries(XHCI_CONTEXT_BUFFER& input, uint32_t entries) {
  // Context Entries names the highest DCI in use, so callers pass the larger DCI of a pair. The
  // slot context has to be written back with SlotContextWrite after the field is set.
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(sc::kContextEntries, entries);
  SlotContextWrite(*slot);
}

// Drop and Add flags cleared, A0 with Context Entries `entries`.
void AddSlotWithEntries(XHCI_CONTEXT_BUFFER& input, uint32_t entries) {
  // The clear has to come first: SetEntries sets A0, which a later clear would remove again. Flags
  // of the previous command are still in the input context at this point and would otherwise be
  // repeated.
  InputContextClearControlFlags(input);
  SetEntries(input, entries);
}

// Issues the command with the last argument 0, the configuring form; the deconfigure stage calls
// HostConfigureEndpoint with 1 itself. The code is returned unjudged because callers differ in
// what they expect: most want Success, OverbookIsoch wants Bandwidth Error.
uint32_t Configure(HOST_CONTROLLER_STATE& state, uint8_t slotId, XHCI_CONTEXT_BUFFER& input) {
  CXHCIEventTrb event;
  HostConfigureEndpoint(state, event, slotId, input, 0);
  return event.CompletionCode();
}

// Enable Slot, the slot's contexts for the device on `port`, and Address
// Device with BSR 0. Returns the Slot ID.
uint8_t AddressedSlot(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint32_t portSpeed) {
  CXHCIEventTrb event;
  const uint8_t slotId = EnableSlotJudged(state, event);
  // The slot's entry in the device context array must exist before Address Device, since the
  // controller writes the output Slot and Endpoint 0 Contexts through it. The bodies later find
  // the same context with DcbaaFindDeviceContext.
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  InputContextSetUpSlot(input, port, portSpeed);
  InputContextSetUpControlEndpoint(input, portSpeed);
  HostAddressDevice(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command with the BSR bit set to 0 failed.");
  return slotId;
}

// The standard bring-up of these tests, running.
void BringUpRunning(HOST_CONTROLLER_STATE& state) {
  BringUp(state, kEventRingTrbs, kCommandRingTrbs, GetMaxDeviceSlots());
  StartHC();
}

// ---------------------------------------------------------------- TD 4.03

// One Configure Endpoint Command that adds an isochronous OUT endpoint at
// `dci`: Max Burst Size `maxBurst`, Mult `mult`, a new ring, DCS 1 and a
// payload of (Mult + 1) x (Max Burst Size + 1) x 1024.
void ConfigureIsochOutEndpoint(CXHCIEventTrb& event, HOST_CONTROLLER_STATE& state, XHCI_CONTEXT_BUFFER& input,
                               uint8_t slotId, uint32_t maxBurst, uint32_t mult, uint32_t dci) {
  // Starting from cleared flags makes each call a complete command of its own, so FitIsochOut can
  // repeat it after a refusal without carrying anything over from the refused attempt.
  AddSlotWithEntries(input, dci);
  CXHCIEndpointContext* e = InputContextAddEndpoint(input, dci, state.csz);
  e->Set(ep::kEpType, kIsochOut);
  e->Set(ep::kMaxPacketSize, kPacket);
  e->Set(ep::kMaxBurstSize, maxBurst);
  // Mult is a two-bit field; the same mask is applied in the payload sum below so that both agree.
  e->Set(ep::kMult, mult & 3u);
  e->Set(ep::kInterval, 0);
  e->CreateTransferRing({kTransferRingTrbs});
  // With DCS 1 the controller takes a TRB as its own when the TRB's cycle bit is 1, which is how
  // the first pass over a new ring is written.
  e->Set(kDcs, 1);
  // For Max Burst Size 15 and Mult 2 this is 3 x 16 x 1024 = 49152, which fits the 16-bit fields.
  // Mult 3 with burst 15 would give 65536, and the masks below would turn that into 0; the callers
  // go no higher than Mult 2.
  const uint32_t payload = ((mult & 3u) + 1) * (maxBurst + 1) * kPacket;
  e->Set(ep::kAverageTrbLength, payload & 0xFFFF);
  e->Set(ep::kMaxEsitPayloadLo, payload & 0xFFFF);
  e->Write();
  HostConfigureEndpoint(state, event, slotId, input, 0);
}

// The endpoint setting VEN_Change_EP gets for each loop-back endpoint.
constexpr std::array<uint8_t, 16> kChangeEpData = {0x0B, 0, kPacket & 0xFF, kPacket >> 8};

void JudgeAddedRunning(XHCI_CONTEXT_BUFFER& output, uint32_t dci) {
  FailUnlessAssert(ReadEndpoint(output, dci).Get(ep::kEpState) == kEpRunning, kAssertAddedRunning);
}

void JudgeSlotState(XHCI_CONTEXT_BUFFER& output, uint32_t state, uint32_t assertion) {
  FailUnlessAssert(ReadSlot(output).Get(sc::kSlotState) == state, assertion);
}

void JudgeSuccess(uint32_t code) { FailUnlessAssert(code == kSuccess, kAssertSuccessCode); }

// The bulk OUT and bulk IN contexts of a loop-back pair added to the input
// context, every other endpoint filled but not added.
void AddBulkPairContexts(const HOST_CONTROLLER_STATE& state, XHCI_CONTEXT_BUFFER& input, uint32_t dciOut,
                         uint32_t dciIn, uint16_t version) {
  CXHCIEndpointContext* out = InputContextAddEndpoint(input, dciOut, state.csz);
  out->Set(ep::kCErr, 3);
  out->Set(ep::kEpType, kBulkOut);
  out->Set(ep::kMaxPacketSize, kPacket);
  out->CreateTransferRing({kTransferRingTrbs});
  // FE is set just for controllers below 1.0. This matches the row numbers of Versioned: there the
  // set bit must be copied (717), and later versions are judged under 730.
  if (version < kVersion100) out->Set(ep::kFe, 1);
  out->Write();
  CXHCIEndpointContext* in = InputContextAddEndpoint(input, dciIn, state.csz);
  in->Set(ep::kCErr, 3);
  in->Set(ep::kEpType, kBulkIn);
  in->Set(ep::kMaxPacketSize, kPacket);
  // Nonzero stream values make the copy visible. With zeros, an output context the controller
  // never wrote would still pass rows 714, 715 and 720.
  in->Set(ep::kMaxPStreams, 1);
  in->Set(ep::kLsa, 1);
  in->Set(ep::kHid, 1);
  in->Write();
  // Gives the controller data it must ignore: these contexts are filled while their Add flags stay
  // clear. Without the fill, JudgeUntouched would find zeros even if the controller had copied
  // contexts nobody added. The mask keeps the pair itself, 0xC for DCIs 2 and 3, from being
  // overwritten.
  FillUnaddedEndpoints(input, state.csz, (1u << dciOut) | (1u << dciIn));
}

// Stage 1: the loop-back pair added and compared.
void AddBulkPair(HOST_CONTROLLER_STATE& state, uint8_t slotId, XHCI_CONTEXT_BUFFER& input,
                 XHCI_CONTEXT_BUFFER& output, uint32_t dciOut, uint32_t dciIn, uint16_t version) {
  AddBulkPairContexts(state, input, dciOut, dciIn, version);

  const uint32_t code = Configure(state, slotId, input);
  // The code is logged before JudgeSuccess abandons the body, because the assertion alone does not
  // tell which completion code came back.
  if (code != kSuccess) {
    LogSuiteFormatted(kLevelInfo, "CompletionCode = %d\n", static_cast<int>(code));
    JudgeSuccess(code);
  }
  JudgeSlotState(output, kSlotConfigured, kAssertConfiguredState);
  // OUT is judged completely before IN, so when both are wrong the OUT endpoint's row is the one
  // reported.
  for (const auto& [dci, which] : {std::pair{dciOut, FieldChecks::BulkOutAdded}, std::pair{dciIn, FieldChecks::BulkInAdded}}) {
    const std::span<const ContextFieldCheck> rows = FieldChecksOf(which, version);
    const Context o = ReadEndpoint(output, dci), i = ReadEndpoint(input, dci);
    // The EP Type first; the two contexts are shown once it matches.
    const uint32_t typeRow = FirstFieldDifference(rows.first(1), i.words, o.words);
    FailUnlessAssert(typeRow == 0, typeRow);
    LogSuiteText(kLevelInfo, "Output EP Context:\n");
    ContextBufferGetEndpointContext(output, dci, state.csz)->Dump();
    LogSuiteText(kLevelInfo, "Input EP Context:\n");
    ContextBufferGetEndpointContext(input, dci, state.csz)->Dump();
    // Skips the EP Type row, which was judged above, and goes through the rest in table order.
    const uint32_t row = FirstFieldDifference(rows.subspan(1), i.words, o.words);
    FailUnlessAssert(row == 0, row);
    JudgeAddedRunning(output, dci);
  }
  // Starts at 2 because Address Device has already filled the control endpoint's output context at
  // DCI 1.
  JudgeUntouched(output, 2, (1u << dciOut) | (1u << dciIn), kAssertUnaddedIgnored);
}

// The OUT endpoint turned into an interrupt endpoint (its flags and the
// Drop flags set by the caller), added and compared.
void MakeInterruptOut(HOST_CONTROLLER_STATE& state, uint8_t slotId, XHCI_CONTEXT_BUFFER& input,
                      XHCI_CONTEXT_BUFFER& output, uint32_t dciOut, uint16_t version) {
  CXHCIEndpointContext* e = InputContextAddEndpoint(input, dciOut, state.csz);
  e->Set(ep::kEpType, kInterruptOut);
  e->Set(ep::kMaxPacketSize, kPacket);
  // Interval is an exponent of 125 microsecond units: 3 means 8 x 125 microseconds, one service
  // opportunity per millisecond.
  e->Set(ep::kInterval, 3);
  e->Set(ep::kAverageTrbLength, kPacket);
  e->Set(ep::kMaxEsitPayloadLo, kPacket);
  e->Write();
  JudgeSuccess(Configure(state, slotId, input));
  JudgeSlotState(output, kSlotConfigured, kAssertConfiguredState);
  JudgeAddedRunning(output, dciOut);
  JudgeCopy(FieldChecks::InterruptOutAdded, version, input, output, dciOut);
}

// Stage 6: an isochronous OUT endpoint that fits, Mult lowered first, then
// Max Burst Size.
void FitIsochOut(HOST_CONTROLLER_STATE& state, uint8_t slotId, XHCI_CONTEXT_BUFFER& input, uint32_t dciOut) {
  constexpr uint32_t kMaxBurst = 15;
  CXHCIEventTrb event;
  // Traced for a controller that refuses everything with Bandwidth Error: Mult 2 and 1 are tried
  // at burst 15, then Mult reaches 0 and the loop ends without a command. The second loop tries
  // Mult 0 with bursts 15 down to 0. The last refusal then fails the stage.
  uint32_t mult = 2;
  ConfigureIsochOutEndpoint(event, state, input, slotId, kMaxBurst, mult, dciOut);
  while (event.CompletionCode() == kBandwidthError) {
    LogSuiteFormatted(kLevelWarning, "Configure Endpoint Command failed with Bandwidth Error (MaxBurstSize=%d, Mult=%d)\n",
                      static_cast<int>(kMaxBurst), static_cast<int>(mult));
    // Leaves before a command with Mult 0 is sent. `event` still holds the refusal for Mult 1,
    // which is what leads into the burst loop; that loop begins with the untried pair of burst 15
    // and Mult 0.
    if (--mult == 0) break;
    ConfigureIsochOutEndpoint(event, state, input, slotId, kMaxBurst, mult, dciOut);
  }
  // Resource Error counts as a refusal here but does not keep the Mult loop above going. If the
  // first command gets it, the burst loop runs with Mult still at 2.
  const auto refusedForRoom = [](uint32_t code) { return code == kResourceError || code == kBandwidthError; };
  if (refusedForRoom(event.CompletionCode())) {
    // The counter is signed so that the step below 0 ends the loop; an unsigned one would wrap and
    // never fail the test. Burst 0 is a valid last attempt, meaning one packet per burst.
    for (int32_t burst = kMaxBurst; burst >= 0; --burst) {
      ConfigureIsochOutEndpoint(event, state, input, slotId, static_cast<uint32_t>(burst), mult, dciOut);
      const uint32_t code = event.CompletionCode();
      // Stops on Success and equally on an unexpected code, which the check after the loop then
      // reports.
      if (!refusedForRoom(code)) break;
      LogSuiteFormatted(kLevelWarning, "Configure Endpoint Command failed with %s Error (MaxBurstSize=%d, Mult=%d)\n",
                        code == kResourceError ? "Resource" : "Bandwidth", static_cast<int>(burst),
                        static_cast<int>(mult));
    }
  }
  if (event.CompletionCode() != kSuccess) {
    LogSuiteFormatted(kLevelFail, "Configure Endpoint Command failed with Completion Code = %d\n",
                      static_cast<int>(event.CompletionCode()));
    JudgeSuccess(event.CompletionCode());
  }
}

// Stage 7: thirty isochronous endpoints of 49152 bytes per interval must be
// refused with Bandwidth Error and leave every output context alone.
void OverbookIsoch(HOST_CONTROLLER_STATE& state, uint8_t slotId, XHCI_CONTEXT_BUFFER& input,
                   XHCI_CONTEXT_BUFFER& output, uint32_t dciOut) {
  AddSlotWithEntries(input, kLastDci);
  // FitIsochOut left this endpoint configured. Setting its Drop flag along with the Add flag from
  // the loop replaces it in one command; the other endpoints are plain additions.
  InputContextDropEndpoint(input, dciOut);
  for (uint32_t dci = 2; dci <= kLastDci; ++dci) {
    CXHCIEndpointContext* e = InputContextAddEndpoint(input, dci, state.csz);
    // An odd DCI is an IN endpoint and an even one OUT, so DCIs 2 to 31 give fifteen of each.
    e->Set(ep::kEpType, dci % 2 ? kIsochIn : kIsochOut);
    e->Set(ep::kMaxPacketSize, kPacket);
    e->Set(ep::kMaxBurstSize, 15);
    e->Set(ep::kMult, 2);
    e->CreateTransferRing({kWideTransferRingTrbs});
    e->Set(kDcs, 1);
    e->Set(ep::kAverageTrbLength, 4096);
    // 3 x 16 x 1024 = 49152 bytes. Interval 0 means every 125 microseconds, so the thirty
    // endpoints together ask for 1,474,560 bytes in that time, about 94 Gbit/s.
    e->Set(ep::kMaxEsitPayloadLo, (2 + 1) * (15 + 1) * kPacket);
    e->Set(ep::kInterval, 0);
    // Stage 1 filled the contexts outside the loop-back pair and set streams on the IN endpoint.
    // EP State and MaxPStreams are therefore put back to 0, as streams do not belong to an
    // isochronous endpoint.
    e->Set(ep::kEpState, 0);
    e->Set(ep::kMaxPStreams, 0);
    e->Write();
  }
  FailUnlessAssert(Configure(state, slotId, input) == kBandwidthError, kAssertBandwidthError,
                   "Bandwidth Error did not occur.");
  const std::span<const ContextFieldCheck> rows = FieldChecksOf(FieldChecks::RefusedConfigure, GetHciVersion());
  // The comparison is inverted: 0 would mean that the output agrees with the refused input in all
  // fifteen fields, that is, that the controller copied it. One differing field is enough to pass.
  for (uint32_t dci = 3; dci <= kLastDci; ++dci)
    FailUnlessAssert(FirstFieldDifference(rows, ReadEndpoint(input, dci).words, ReadEndpoint(output, dci).words) != 0,
                     kAssertNotUpdatedOnFailure);
}

TEST_STATUS ConfigureEndpointTestBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpRunning(state);
  // Without a port of this speed there is nothing to judge, and the run ends as a success before
  // the operator's device is looked for.
  if (NoPortForSpeed(state, kSpeedTypeSuper)) return TEST_STATUS_SUCCESS;
  const OperatorDevice device = AttachedDevice(state, kSpeedTypeSuper);
  const uint16_t version = GetHciVersion();
  const uint8_t slotId = AddressedSlot(state, *device.port, device.portSpeed);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  XHCI_CONTEXT_BUFFER& output = *DcbaaFindDeviceContext(*GetDcbaa(state), slotId);

  // The loop-back pair of the device's endpoint table. Without one the test
  // cannot go on: the search's line, then fail.
  CXHCITransferRing* control = ContextBufferGetEndpointContext(input, 1, state.csz)->GetTransferRing();
  // The vendor requests below travel over the control endpoint, so its ring, set up by
  // AddressedSlot, is needed before the endpoint table can be read.
  ThrowUnless(control != nullptr);
  const std::vector<USB3_EP_TABLE_ENTRY> table = VenGetUsb3EpTable(*control);
  // As an index this is beyond any table, so the one range check after the search catches both
  // "not found" and a partner index the table does not hold.
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  uint32_t outIndex = kNone, inIndex = kNone;
  FindUsb3LoopbackEndpoint(table, kTransferBulk, outIndex, inIndex);
  ThrowUnless(outIndex < table.size() && inIndex < table.size());
  const uint32_t dciOut = EndpointDci(table[outIndex].EpAddress());
  const uint32_t dciIn = EndpointDci(table[inIndex].EpAddress());
  // The later steps rely on this: the DCIs become shift counts in the skip masks, DCI 0 and 1
  // belong to the slot and the control endpoint, and two equal DCIs would make the pair overwrite
  // itself.
  ThrowUnless(dciOut >= 2 && dciOut <= kLastDci && dciIn >= 2 && dciIn <= kLastDci && dciOut != dciIn);
  AddSlotWithEntries(input, std::max(dciOut, dciIn));
  // The device's endpoints are switched to 1024-byte packets before the host adds them, so that
  // they match the Max Packet Size of kPacket in the endpoint contexts. The request names an
  // endpoint by its table index, not by its DCI.
  VenChangeEp(*control, kChangeEpData, static_cast<uint16_t>(outIndex));
  VenChangeEp(*control, kChangeEpData, static_cast<uint16_t>(inIndex));
  PingComplianceDevice(*control, IsSuperMuttDevice(*control));

  AddBulkPair(state, slotId, input, output, dciOut, dciIn, version);

  // Stage 2: the IN endpoint dropped, the OUT endpoint an interrupt endpoint.
  AddSlotWithEntries(input, dciOut);
  InputContextDropEndpoint(input, dciIn);
  // Dropped and added in the same command: the Drop flag set here and the Add flag set in
  // MakeInterruptOut make the controller replace the bulk endpoint with the interrupt one. The IN
  // endpoint has a Drop flag alone and goes away, which is why Context Entries above is the OUT
  // endpoint's DCI.
  InputContextDropEndpoint(input, dciOut);
  MakeInterruptOut(state, slotId, input, output, dciOut, version);

  // Stage 3: the last endpoint dropped.
  AddSlotWithEntries(input, 1);
  // No Add flag but A0 is set, so after this command only the control endpoint is left. That is
  // what must take the slot from Configured back to Addressed with Context Entries 1.
  InputContextDropEndpoint(input, dciOut);
  JudgeSuccess(Configure(state, slotId, input));
  JudgeSlotState(output, kSlotAddressed, kAssertAllDroppedAddressed);
  FailUnless(ReadSlot(output).Get(sc::kContextEntries) == 1,
             "Context Entries field in the Output Slot Context shall be 1.");
  FailUnlessAssert(ReadEndpoint(output, dciOut).Get(ep::kEpState) == kEpDisabled, kAssertDroppedDisabled);

  // Stages 4 and 5: the bulk OUT endpoint again, then a deconfigure.
  AddSlotWithEntries(input, dciOut);
  // Adds an endpoint again so that the deconfigure below has something to disable and a Configured
  // slot to take back; stage 3 had left neither.
  CXHCIEndpointContext* out = InputContextAddEndpoint(input, dciOut, state.csz);
  out->Set(ep::kEpType, kBulkOut);
  out->Set(ep::kMaxPacketSize, kPacket);
  out->CreateTransferRing({kTransferRingTrbs});
  out->Write();
  JudgeSuccess(Configure(state, slotId, input));
  CXHCIEventTrb event;
  // The final 1 selects the deconfigure form. The command still carries the input context, whose
  // flags ask for the bulk OUT endpoint to be added; a controller that acted on it would leave the
  // endpoint enabled and fail the checks below.
  HostConfigureEndpoint(state, event, slotId, input, 1);
  FailUnlessAssert(event.CompletionCode() == kSuccess, kAssertDeconfigureIgnoresPointer);
  JudgeSlotState(output, kSlotAddressed, kAssertDeconfiguredAddressed);
  FailUnlessAssert(ReadSlot(output).Get(sc::kContextEntries) == 1, kAssertDeconfigureEntries);
  FailUnlessAssert(ReadEndpoint(output, dciOut).Get(ep::kEpState) == kEpDisabled, kAssertDeconfigureDisables);

  FitIsochOut(state, slotId, input, dciOut);
  // The input context still holds the attempt that was accepted, whatever Mult and Max Burst Size
  // that was, so the comparison needs no values from FitIsochOut.
  JudgeCopy(FieldChecks::IsochAdded, version, input, output, dciOut);
  // Has to follow FitIsochOut, since it drops the endpoint configured there. It also leaves the
  // input context describing thirty refused endpoints, so a stage added after it must set its
  // contexts up anew.
  OverbookIsoch(state, slotId, input, output, dciOut);
  return device.status;
}

// ---------------------------------------------------------------- TD 4.04

TEST_STATUS EvaluateContextTest(SPEED_TYPE speed) {
  const uint16_t version = GetHciVersion();
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpRunning(state);
  if (NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;
  const OperatorDevice device = AttachedDevice(state, speed);
  const uint8_t slotId = AddressedSlot(state, *device.port, device.portSpeed);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  XHCI_CONTEXT_BUFFER& output = *DcbaaFindDeviceContext(*GetDcbaa(state), slotId);
  // Read over the control endpoint while its context is still as Address Device set it; the packet
  // size in it goes into the Evaluate Context Command below.
  const USB_DEVICE_DESCRIPTOR_BYTES prefix = GetDeviceDescriptorPrefix(input);
  // Both states are taken before the command, as the checks at the end ask that Evaluate Context
  // leaves them unchanged, not that they have a particular value.
  const uint32_t slotState = ReadSlot(output).Get(sc::kSlotState);
  const uint32_t ep0State = ReadEndpoint(output, 1).Get(ep::kEpState);

  InputContextClearControlFlags(input);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(sc::kMaxExitLatency, 10);
  // Interrupters are numbered from 0, so target 1 exists only when there are at least two. The
  // flag also picks the comparison table later, so that an unchanged target is not judged.
  const bool targetChanged = GetMaxInterrupters() > 1;
  if (targetChanged) slot->Set(sc::kInterrupterTarget, 1);
  SlotContextWrite(*slot);
  CXHCIEndpointContext* ep0 = InputContextAddEndpoint(input, 1, state.csz);
  ep0->Set(ep::kMaxPacketSize, Endpoint0PacketSize(device.portSpeed, prefix.bMaxPacketSize0()));
  ep0->Write();
  // Called without a mask, after endpoint 0 is written. The filled contexts have no Add flag, so
  // the JudgeUntouched call at the end shows whether the controller kept its hands off them.
  FillUnaddedEndpoints(input, state.csz);

  LogSuiteFormatted(kLevelInfo, "Sending evaluate context with SlotID = %d\n", static_cast<int>(slotId));
  CXHCIEventTrb event;
  HostEvaluateContext(state, event, slotId, input);
  FailUnlessAssert(event.CompletionCode() == kSuccess, kAssertEvaluateSuccess);
  if (CompletionParameterJudged(version)) {
    ThrowUnless(IsCompletionEvent(event));
    FailUnlessAssert(CompletionParameter(event) == 0, kAssertCompletionParameter);
  }
  // Repeated outside the version branch because the Slot ID is read from the event on every
  // version, and reading it is meaningful just for a completion event.
  ThrowUnless(IsCompletionEvent(event));
  if (EventSlotId(event) != slotId) {
    LogSuiteFormatted(kLevelInfo, "Expect SlotID = %d, returned SlotID = %d\n", static_cast<int>(slotId),
                      static_cast<int>(EventSlotId(event)));
    FailUnlessAssert(false, kAssertSlotIdEchoed);
  }

  const Context outSlot = ReadSlot(output);
  const uint32_t slotRow =
      FirstFieldDifference(FieldChecksOf(targetChanged ? FieldChecks::EvaluatedSlotTarget : FieldChecks::EvaluatedSlot,
                                         version),
                           ReadSlot(input).words, outSlot.words);
  FailUnlessAssert(slotRow == 0, slotRow);
  FailUnlessAssert(outSlot.Get(sc::kSlotState) == slotState, kAssertEvaluateKeepsSlotState);

  const Context in0 = ReadEndpoint(input, 1), out0 = ReadEndpoint(output, 1);
  LogSuiteFormatted(kLevelInfo, "InputContext.MaxPacketSize = %d  OutputContext.MaxPacketSize = %d\n",
                    static_cast<int>(in0.Get(ep::kMaxPacketSize)), static_cast<int>(out0.Get(ep::kMaxPacketSize)));
  const uint32_t ep0Row = FirstFieldDifference(FieldChecksOf(FieldChecks::EvaluatedEndpoint0, version), in0.words,
                                               out0.words);
  FailUnlessAssert(ep0Row == 0, ep0Row);
  FailUnlessAssert(out0.Get(ep::kEpState) == ep0State, kAssertEvaluateKeepsEpState);
  // No endpoint beyond the control endpoint has been configured in this body, so all of DCIs 2 to
  // 31 must still be zero and nothing is skipped.
  JudgeUntouched(output, 2, 0, kAssertEvaluateUnflaggedKept);
  StopAndForget(state);
  return device.status;
}

// `argument` must point to the SpeedArgument that TD_4_04_EvaluateContextCommandTest passes to
// RunXhciTest. The success bit is added to whatever the body returns.
TEST_STATUS EvaluateContextTestBody(void* argument) {
  return EvaluateContextTest(static_cast<const SpeedArgument*>(argument)->speed) | TEST_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- TD 4.19

// One Configure Endpoint Command adding an isochronous endpoint at `dci`
// (IN for an odd DCI): one 1024-byte packet per interval.
void ConfigureIsochEndpoint(CXHCIEventTrb& event, HOST_CONTROLLER_STATE& state, XHCI_CONTEXT_BUFFER& input,
                            uint8_t slotId, uint32_t dci) {
  AddSlotWithEntries(input, dci);
  CXHCIEndpointContext* e = InputContextAddEndpoint(input, dci, state.csz);
  // Wipes what the preceding bulk and interrupt steps left in these two dwords, for example
  // Interval 3 or the stream fields, before the fields are set. Max Burst Size and Mult thus stay
  // 0, which gives the payload of 1 x 1 x 1024 bytes. Clearing later would erase the EP Type and
  // packet size.
  e->words[0] = 0;
  e->words[1] = 0;
  e->Set(ep::kEpType, dci % 2 ? kIsochIn : kIsochOut);
  e->Set(ep::kMaxPacketSize, kPacket);
  e->CreateTransferRing({kTransferRingTrbs});
  e->Set(kDcs, 1);
  e->Set(ep::kAverageTrbLength, kPacket);
  e->Set(ep::kMaxEsitPayloadLo, kPacket);
  e->Write();
  HostConfigureEndpoint(state, event, slotId, input, 0);
}

void DropEndpoints(HOST_CONTROLLER_STATE& state, uint8_t slotId, XHCI_CONTEXT_BUFFER& input,
                   std::initializer_list<uint32_t> dcis) {
  // An ordinary Configure Endpoint Command with Drop flags and no Add flags, not the deconfigure
  // form, whatever the failure text says. The flags are still set on return: the interrupt step of
  // EndpointRound builds on them, and other steps clear them through AddSlotWithEntries.
  InputContextClearControlFlags(input);
  for (const uint32_t dci : dcis) InputContextDropEndpoint(input, dci);
  FailUnless(Configure(state, slotId, input) == kSuccess, "Deconfigure endpoint command failed");
}

void IsochRound(HOST_CONTROLLER_STATE& state, uint8_t slotId, XHCI_CONTEXT_BUFFER& input, XHCI_CONTEXT_BUFFER& output,
                uint32_t dci, uint16_t version) {
  CXHCIEventTrb event;
  ConfigureIsochEndpoint(event, state, input, slotId, dci);
  if (event.CompletionCode() != kSuccess) {
    LogSuiteFormatted(kLevelFail, "Configure Endpoint Command failed with Completion Code = %d\n",
                      static_cast<int>(event.CompletionCode()));
    JudgeSuccess(event.CompletionCode());
  }
  JudgeCopy(FieldChecks::IsochAdded, version, input, output, dci);
}

void EndpointRound(HOST_CONTROLLER_STATE& state, uint8_t slotId, XHCI_CONTEXT_BUFFER& input,
                   XHCI_CONTEXT_BUFFER& output, uint32_t n, uint16_t version) {
  // Endpoint number n has its OUT side at DCI 2n and its IN side at 2n + 1: round 1 uses 2 and 3,
  // round 15 uses 30 and 31.
  const uint32_t v = 2 * n, w = 2 * n + 1;
  LogSuiteFormatted(kLevelInfo, "\nTesting EP%d In and EP%d Out.\n", static_cast<int>(n), static_cast<int>(n));
  AddSlotWithEntries(input, w);
  LogSuiteText(kLevelInfo, "Configuring bulk endpoints\n");
  ThrowUnless(ContextBufferGetEndpointContext(input, 1, state.csz)->GetTransferRing() != nullptr);
  AddBulkPairContexts(state, input, v, w, version);
  JudgeSuccess(Configure(state, slotId, input));
  JudgeSlotState(output, kSlotConfigured, kAssertConfiguredState);
  JudgeCopy(FieldChecks::EveryBulkOut, version, input, output, v);
  JudgeAddedRunning(output, v);
  JudgeCopy(FieldChecks::EveryBulkIn, version, input, output, w);
  JudgeAddedRunning(output, w);
  // Looks only above the pair, because the contexts below it were in use in earlier rounds and
  // need not be zero. In round 15 the start is 32 and nothing is left to judge.
  JudgeUntouched(output, w + 1, 0, kAssertUnaddedIgnored);
  DropEndpoints(state, slotId, input, {v, w});

  // The Drop flags of the pair stay set under the interrupt endpoint.
  SetEntries(input, v);
  LogSuiteText(kLevelInfo, "Configuring interrupt endpoints\n");
  MakeInterruptOut(state, slotId, input, output, v, version);
  DropEndpoints(state, slotId, input, {v, w});

  LogSuiteText(kLevelInfo, "Configuring Isoch Out endpoints\n");
  IsochRound(state, slotId, input, output, v, version);
  DropEndpoints(state, slotId, input, {v});
  LogSuiteText(kLevelInfo, "Configuring Isoch In endpoint\n");
  IsochRound(state, slotId, input, output, w, version);
  AddSlotWithEntries(input, w);
  DropEndpoints(state, slotId, input, {w});

  // Blanks what this round and FillUnaddedEndpoints wrote, so the next round starts from empty
  // input contexts. DCI 1 is spared: it holds the control endpoint, whose ring the next round
  // checks for.
  for (uint32_t dci = 2; dci <= kLastDci; ++dci) {
    CXHCIEndpointContext* e = ContextBufferEndpoint(input, dci, state.csz);
    std::fill(std::begin(e->words), std::end(e->words), 0u);
    e->Write();
  }
}

TEST_STATUS ConfigureAllEndpointsTestBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpRunning(state);
  if (NoPortForSpeed(state, kSpeedTypeSuper)) return TEST_STATUS_SUCCESS;
  const OperatorDevice device = AttachedDevice(state, kSpeedTypeSuper);
  const uint8_t slotId = AddressedSlot(state, *device.port, device.portSpeed);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  XHCI_CONTEXT_BUFFER& output = *DcbaaFindDeviceContext(*GetDcbaa(state), slotId);
  const uint16_t version = GetHciVersion();
  // 31 / 2 is 15, so the rounds cover DCIs 2 to 31. Each round issues eight Configure Endpoint
  // Commands, four that add and four that drop, and the first failure ends the whole test.
  for (uint32_t n = 1; n <= kLastDci / 2; ++n) EndpointRound(state, slotId, input, output, n, version);
  return device.status;
}

// ---------------------------------------------------------------- TD 4.20

// The Address Device of TD 4.20, placed by hand so that the first two other
// events are kept as they come.
void AddressKeepingEvents(HOST_CONTROLLER_STATE& state, uint8_t slotId, const XHCI_CONTEXT_BUFFER& input,
                          CXHCIEventTrb& first, CXHCIEventTrb& second) {
  // The controller reads the input context by DMA, so the TRB carries its physical address, split
  // into the low and high dwords.
  const uint64_t pointer = GetBufferPhysicalAddress(input.buffer);
  CXHCICommandTrb trb(kTrbAddressDeviceCommand);
  trb.words[0] = static_cast<uint32_t>(pointer);
  trb.words[1] = static_cast<uint32_t>(pointer >> 32);
  // Slot 1 becomes 0x01000000. The value is OR-ed in because the same dword already carries the
  // TRB type, and BSR in it stays 0, so the device really gets its address.
  trb.words[3] |= uint32_t{slotId} << 24;
  CXHCIEventTrb event;
  HostExecuteCommandKeepEvents(state, event, trb, first, second);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command with the BSR bit set to 0 failed.");
}

// The port reset, Disable Slot (a failure logged, the clean-up goes on) and
// the slot's contexts freed.
void ReleaseSlot(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint8_t slotId) {
  port.ResetPort();
  kx::platform::SleepMs(kPortSettleMs);
  CXHCIEventTrb event;
  HostDisableSlot(state, event, slotId);
  if (event.CompletionCode() != kSuccess) {
    LogDisableSlotFailure(slotId, event.CompletionCode(), event.CompletionCode());
    event.Dump(kLevelInfo);
  }
  ThrowUnless(state.structures.dcbaa != nullptr);
  // Freed only after the Disable Slot Command has completed; until then the controller may still
  // write to the slot's output context.
  DcbaaFreeDeviceContext(*state.structures.dcbaa, slotId);
  HostFreeInputContext(state, slotId);
}

// Returns the body's status; a run without a free slot returns at once with
// fail added (no slot to disable, the controller left running).
TEST_STATUS SlotSpeedTestBody(SPEED_TYPE speed) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  CXHCIEventRing* ring = BringUp(state, kEventRingTrbs, kCommandRingTrbs, GetMaxDeviceSlots());
  StartHC();
  // Decided before the operator's device is asked for, as an older controller cannot send the
  // notifications this test is about.
  if (GetHciVersion() < kVersion110) {
    LogInfoText("This test only applies to xHC 1.10 or greater.");
    return TEST_STATUS_SUCCESS;
  }
  if (NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;
  if (speed == kSpeedTypeSuperPlus && !SuperSpeedPlusRunApplies(static_cast<int32_t>(GetMaxUsb32Speed()))) {
    LogSpeedNotAvailableSkip();
    StopAndForget(state);
    return TEST_STATUS_SUCCESS;
  }
  const OperatorDevice device = AttachedDevice(state, speed);
  LogSuiteFormatted(kLevelInfo, "Test requires a %s attached device.\n", GetSpeedTypeName(speed));
  LogSuiteFormatted(kLevelInfo, "Testing with Port Speed %d\n", static_cast<int>(device.portSpeed));

  CXHCIEventTrb event;
  // Issued directly rather than through EnableSlotJudged, because running out of slots has its own
  // log line and result here instead of abandoning the body.
  HostEnableSlot(state, event);
  if (event.CompletionCode() == kNoSlotsAvailable) {
    LogSuiteText(kLevelError, "No available slots\n");
    return device.status | kLevelFail;
  }
  FailUnless(event.CompletionCode() == kSuccess, "Enable Slot Command failed.");
  ThrowUnless(IsCompletionEvent(event));
  const uint8_t slotId = EventSlotId(event);
  ThrowUnless(state.structures.dcbaa != nullptr);
  DcbaaGetDeviceContext(*state.structures.dcbaa, slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(sc::kSpeed, device.portSpeed);
  slot->Set(sc::kContextEntries, 1);
  slot->Set(sc::kRootHubPortNumber, device.port->GetRootPortNumber());
  slot->Set(sc::kRouteString, device.port->GetRouteString());
  SlotContextWrite(*slot);
  InputContextSetUpControlEndpoint(input, device.portSpeed);

  // Must come before Address Device: a notification whose enable bit is clear raises no event, and
  // the ones wanted here may arrive while that command is still running. Reading first keeps the
  // other enable bits as they were.
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kDnctrl,
                                  CXHCITestSuite::ReadRegister32(kOperationalSpace, kDnctrl) | kDnctrlSublinkSpeed);
  LogInfoText("Issuing SetAddress\n");
  std::array<CXHCIEventTrb, 2> notices;
  AddressKeepingEvents(state, slotId, input, notices[0], notices[1]);

  LogInfoText("Checking for Sublink Speed Dev Notifications\n");
  uint32_t received = 0;
  for (CXHCIEventTrb& notice : notices) {
    // Fills the gaps left by AddressKeepingEvents in place. If one notification came during the
    // command, notices[0] is kept and just notices[1] is waited for, so the arrival order is
    // preserved for the judgement below.
    if (notice.IsEmpty()) notice = ring->WaitForEvent(kNotificationWaitMs);
    if (notice.IsEmpty()) continue;
    // Any other event type at this point abandons the test, so `received` counts Device
    // Notification Events alone.
    ThrowUnless(notice.Type() == kDeviceNotificationEvent);
    ++received;
  }
  if (speed == kSpeedTypeSuper) {
    if (received != 0) FailUnless(false, "SuperSpeed Gen1 devices cannot send Sublink Speed Dev Notification");
    LogInfoText("No events received (expected behavior)\n");
  } else {
    LogSuiteFormatted(kLevelInfo, "Received %d events.", static_cast<int>(received));
    if (received != 2) {
      // The one check that does not end the test: its fail-level line is
      // the report, and the clean-up runs.
      LogFailMessage(CurrentSuite(), "2 events should have been received for SuperSpeed Plus device attach.");
    } else {
      const uint32_t target = ContextBufferGetSlotContext(input)->Get(sc::kInterrupterTarget);
      // The order of arrival matters: the first event is judged as the receive direction and the
      // second as the transmit direction.
      ThrowOnFinding(JudgeSublinkSpeedNotifications(notices[0], notices[1], target, slotId, LanesOfPort(*device.port)));
    }
  }
  ReleaseSlot(state, *device.port, slotId);
  LogInfoText("\n");
  return device.status;
}

TEST_STATUS SlotSpeedTestFrame(void* argument) {
  return SlotSpeedTestBody(static_cast<const SpeedArgument*>(argument)->speed) | TEST_STATUS_SUCCESS;
}

// Sublink Speed notification fields: dword 0 bits 4-7 the notification
// type; dword 1 the sublink speed attribute; dword 3 bits 24-31 the slot.
constexpr TrbField kNotificationType{0, 4, 4};
// In the sublink speed attribute, LSE gives the unit of the speed, 3 being Gb/s, and LSM the
// number of those units. Lane Count is zero-based: 0 stands for one lane.
constexpr TrbField kLse{1, 4, 2};
constexpr TrbField kAsymmetric{1, 6, 1};
constexpr TrbField kTransmit{1, 7, 1};
constexpr TrbField kLaneCount{1, 10, 4};
constexpr TrbField kLinkProtocol{1, 14, 2};
constexpr TrbField kLsm{1, 16, 16};

uint32_t Field(const CXHCIEventTrb& event, TrbField field) { return EventField(event, field); }

// A notification names the lanes of its direction as the link runs them:
// none beyond the first on a single-lane link ("Lane Count must be 0"),
// the port's count on a multi-lane one.
CheckFinding LaneCountFinding(uint32_t stated, uint32_t running) {
  // The texts are static because the finding keeps a bare pointer to one of them after the
  // function returns.
  static constexpr const char* kTexts[] = {
      "Lane Count must be 0",  "Lane Count must be 1",  "Lane Count must be 2",  "Lane Count must be 3",
      "Lane Count must be 4",  "Lane Count must be 5",  "Lane Count must be 6",  "Lane Count must be 7",
      "Lane Count must be 8",  "Lane Count must be 9",  "Lane Count must be 10", "Lane Count must be 11",
      "Lane Count must be 12", "Lane Count must be 13", "Lane Count must be 14", "Lane Count must be 15"};
  if (stated == running) return {};
  // The text names the lane count the port reports, not the one the device stated: stated 1
  // against running 0 gives "Lane Count must be 0". The mask keeps the index within the sixteen
  // texts.
  return {0, kTexts[running & 0xFu]};
}

}  // namespace

// The returned spans point at constant tables, so callers may keep them. The version matters just
// for the two bulk OUT tables, the ones with an FE row.
std::span<const ContextFieldCheck> FieldChecksOf(FieldChecks which, uint16_t hciVersion) {
  switch (which) {
    case FieldChecks::BulkOutAdded: return ByVersion(kBulkOutAddedRows, hciVersion);
    case FieldChecks::BulkInAdded: return kBulkInAdded;
    case FieldChecks::InterruptOutAdded: return kInterruptOutAdded;
    case FieldChecks::IsochAdded: return kIsochAdded;
    case FieldChecks::EveryBulkOut: return ByVersion(kEveryBulkOutRows, hciVersion);
    case FieldChecks::EveryBulkIn: return kEveryBulkIn;
    case FieldChecks::RefusedConfigure: return kRefusedConfigure;
    case FieldChecks::EvaluatedSlot: return kEvaluatedSlot;
    case FieldChecks::EvaluatedSlotTarget: return kEvaluatedSlotTarget;
    case FieldChecks::EvaluatedEndpoint0: return kEvaluatedEndpoint0;
  }
  // An empty span makes FirstFieldDifference return 0, which most callers read as "all fields
  // agree". A new FieldChecks value therefore needs its own case above, or its comparisons would
  // pass without looking at anything.
  return {};
}

// The rows are tried in table order and the first mismatch wins, so the order of a table decides
// which number is logged when several fields are wrong. If Max Packet Size and CErr both differ in
// a bulk OUT endpoint, 718 is returned and 722 is not.
uint32_t FirstFieldDifference(std::span<const ContextFieldCheck> rows, const ContextWords& input,
                              const ContextWords& output) {
  for (const ContextFieldCheck& row : rows)
    if (ContextField(input, row.field) != ContextField(output, row.field)) return row.assertion;
  return 0;
}

SublinkLanes LanesOfPort(CXHCIPortRegs& port) {
  // The link information register is read for root ports alone; for another port the default lane
  // counts are what the notifications are compared with.
  if (!port.IsRootPort()) return {};
  const uint32_t portli = port.ReadPortLI();
  return {RxLaneCount(portli), TxLaneCount(portli)};
}

CheckFinding JudgeSublinkSpeedNotifications(const CXHCIEventTrb& first, const CXHCIEventTrb& second,
                                            uint32_t interrupterTarget, uint8_t slotId, SublinkLanes lanes) {
  const CXHCIEventTrb* both[] = {&first, &second};
  // Applies one condition to both events and yields a single finding if either breaks it; the
  // finding does not say which of the two it was.
  const auto each = [&](auto&& holds, uint32_t assertion, const char* text) -> CheckFinding {
    for (const CXHCIEventTrb* e : both)
      if (!holds(*e)) return {assertion, text};
    return {};
  };
  const auto when = [](bool holds, const char* text) { return holds ? CheckFinding{} : CheckFinding{0, text}; };
  // All entries are evaluated while the array is built, and the loop below returns the first
  // failed one, so the order here is the order of reporting. The interrupter and notification type
  // come ahead of the fields that make sense just for a Sublink Speed notification. The slot check
  // is last and is the one entry with an assertion number.
  const CheckFinding findings[] = {
      each([&](const CXHCIEventTrb& e) { return e.interrupter == interrupterTarget; }, 0, "Failed assertion"),
      each([](const CXHCIEventTrb& e) { return Field(e, kNotificationType) == kSublinkSpeedNotification; }, 0,
           "Failed assertion"),
      each([](const CXHCIEventTrb& e) { return Field(e, kAsymmetric) == 0; }, 0, "Link must be symmetric"),
      when(Field(first, kTransmit) == 0, "Direction must be 0"),
      when(Field(second, kTransmit) == 1, "Direction must be 1"),
      each([](const CXHCIEventTrb& e) { return Field(e, kLse) == 3; }, 0, "LSE must be 3"),
      LaneCountFinding(Field(first, kLaneCount), lanes.receive),
      LaneCountFinding(Field(second, kLaneCount), lanes.transmit),
      each([](const CXHCIEventTrb& e) { return Field(e, kLinkProtocol) == 1; }, 0, "LP must be 1"),
      when(Field(first, kLsm) == Field(second, kLsm), "LSM must be the same for both Rx and Tx"),
      each([&](const CXHCIEventTrb& e) { return Field(e, event_fields::kSlotId) == slotId; }, kAssertNotificationSlotId,
           nullptr),
  };
  for (const CheckFinding& finding : findings)
    if (finding.Failed()) return finding;
  return {};
}

// The caller casts an unsigned register value to this signed type, so an all-ones value arrives as
// -1 and the run does not apply; 1 is refused as well, 2 is accepted.
bool SuperSpeedPlusRunApplies(int32_t maxUsb32Speed) { return maxUsb32Speed >= 2; }

// Up to high speed the descriptor gives the size in bytes, so 64 stays 64. From SuperSpeed on it
// is an exponent: 9 gives 1 << 9 = 512. Exponents of 16 and above return 0, since the result would
// not fit the 16-bit Max Packet Size field.
uint32_t Endpoint0PacketSize(uint32_t portSpeed, uint8_t bMaxPacketSize0) {
  if (portSpeed == kSpeedFull || portSpeed == kSpeedLow || portSpeed == kSpeedHigh) return bMaxPacketSize0;
  return bMaxPacketSize0 < 16 ? 1u << bMaxPacketSize0 : 0;
}

// Bits 0-3 are the endpoint number and bit 7 the direction: 0x02 gives 4, 0x81 gives 3 and 0x8F
// gives 31. Address 0x00 gives 0, the Slot Context's index, so callers have to check for at least
// 2 before using the result for a data endpoint.
uint32_t EndpointDci(uint8_t endpointAddress) { return (endpointAddress & 0x0Fu) * 2u + (endpointAddress >> 7); }

}  // namespace hostctl

TEST_STATUS TD_4_03_ConfigureEndpointCommandTest(CXHCITestSuite* suite) {
  // The argument is null because the body ignores it and looks for a SuperSpeed device itself.
  return RunXhciTest(suite, "TD.4.03 Configure Endpoint Command Test", hostctl::ConfigureEndpointTestBody, nullptr);
}

TEST_STATUS TD_4_04_EvaluateContextCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  // Lives on this stack frame and is handed on by address, so the body must be done with it before
  // RunXhciTest returns.
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.4.04 Evaluate Context Command Test", hostctl::EvaluateContextTestBody, &argument);
}

TEST_STATUS TD_4_19_ConfigureAllEndpointCommandTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.4.19 Configure All Endpoints Test", hostctl::ConfigureAllEndpointsTestBody, nullptr);
}

TEST_STATUS TD_4_20_SlotSpeedTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  // SlotSpeedTestFrame casts the pointer back to SpeedArgument; the function and the argument type
  // have to be changed together, as the void pointer hides a mismatch from the compiler.
  return RunXhciTest(suite, "TD.4.20   Slot Speed Test", hostctl::SlotSpeedTestFrame, &argument);
}
