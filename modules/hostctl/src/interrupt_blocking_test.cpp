// TD 2.15: interrupt blocking. One loop-back device on a root port; for each
// interrupter under test and each kind of stalling endpoint (bulk, then
// interrupt) a cycle on a slot of its own: isochronous TDs of one, two and
// three TRBs with BEI 1 and then BEI 0, each judged by CheckIsochInterrupts,
// and a transfer with BEI 1 to an endpoint that always STALLs, whose error
// event must interrupt anyway. The slot's events go to the interrupter below
// the one under test, so completions and slot-directed events part ways.
#include "hostctl/interrupt_blocking_test.h"

#include "command_steps.h"
#include "port_events.h"
#include "ring_steps.h"
#include "transfer_trbs.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/endpoint_command_tests.h"
#include "hostctl/event_ring.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <algorithm>
#include <array>

namespace hostctl {

namespace {

using completion_code::kSuccess;
using completion_code::kStallError;
using completion_code::kBandwidthError;
using completion_code::kRingUnderrun;
// Compared with the value from GetHciVersion; InterruptBlockingTestBody skips the whole test below
// it, because BEI (Block Event Interrupt) is not defined for controllers older than xHCI 1.0.
constexpr uint16_t kFirstVersionWithBei = 0x100;
// Two events are due when completions and slot-directed events share a ring: the isochronous
// completion and the Ring Underrun.
constexpr uint32_t kSameInterrupterDequeue = 2;
// Bounds the interrupt loops in CheckIsochInterrupts and InterruptFromTarget. With
// kInterruptWaitMs, 16 silent waits of 100 ms make about 1.6 s.
constexpr uint32_t kMaxInterruptWaits = 16;
constexpr uint32_t kInterruptWaitMs = 100;
constexpr uint32_t kEventWaitMs = 1000;
constexpr uint32_t kCompletionWaitMs = 10;
constexpr uint32_t kFlushMs = 2000;
constexpr uint32_t kDrainWaitMs = 100;
constexpr uint32_t kMaxDrainedEvents = 256;
constexpr uint32_t kEventRingTrbs = 256;
// Data length of each isochronous or Normal TRB in a test TD. The Event Data TRB carries no data
// and so no length.
constexpr uint32_t kIsochTrbBytes = 4;
// Transfer TRB fields: TD Size and Interrupter Target in the status word.
constexpr uint32_t kTdSizeShift = 17;
// The Interrupter Target fills bits 31:22 of the status word, ten bits, which is why IsochTdTrbs
// masks the interrupter with 0x3FF before shifting.
constexpr uint32_t kTargetShift = 22;
using transfer::kSia;

// An empty event stands for a wait that brought nothing, so it is ruled out before its type is
// read.
bool IsTransferEvent(const CXHCIEventTrb& event) { return !event.IsEmpty() && event.Type() == kTrbTransferEvent; }

}  // namespace

// ---------------------------------------------------------------- rules

uint32_t IsochSchedulingDelay(uint32_t hcsParams2) {
  return (hcsParams2 & 0x8u) ? (hcsParams2 & 0xFu) : (hcsParams2 & 0x7u) * 8;
}

uint32_t IsochFrameIdBits(uint32_t mfindex, uint32_t hcsParams2) {
  const uint32_t target = mfindex + 1 + IsochSchedulingDelay(hcsParams2);
  return ((target >> 3) & 0xFFu) << 23;
}

// With fewer vectors than interrupters a vector cannot be tied to one interrupter, so only
// interrupter 0 is tried. Otherwise the list starts at 1, which leaves a lower neighbour for the
// slot's events: 4 interrupters and 4 vectors give 1, 2, 3, while 4 interrupters and 1 vector give
// just 0.
std::vector<uint16_t> InterruptersUnderTest(uint16_t maxInterrupters, uint16_t vectors) {
  if (vectors < maxInterrupters) return {0};
  std::vector<uint16_t> interrupters;
  for (uint16_t i = 1; i < maxInterrupters; ++i) interrupters.push_back(i);
  return interrupters;
}

// Serves the cycle's log line only, so an unknown type yields a placeholder text and does not fail
// the test.
const char* EndpointTypeName(uint32_t transferType) {
  switch (transferType) {
    case kTransferControl: return "Control";
    case kTransferIsochronous: return "Isochronous";
    case kTransferBulk: return "Bulk";
    case kTransferInterrupt: return "Interrupt";
    default: return "<Unknown EP Type>";
  }
}

namespace {

// What one CheckIsochInterrupts call has gathered over its waits. `interrupts` counts every vector
// received, also those that match neither interrupter; `completions` counts isochronous
// completions taken in the loop, and its staying 0 makes the caller look for the event afterwards.
struct IsochObservation {
  bool gotIsochInterrupt = false;
  bool underrun = false;
  uint32_t interrupts = 0;
  uint32_t completions = 0;
};

// BEI 1 on the interrupter that also gets the slot's events: the one
// interrupt expected is the underrun's, and both events are taken with it.
void TakeSameInterrupterEvents(const IsochInterruptServices& services, uint16_t interrupter, IsochObservation& seen,
                               uint32_t& k) {
  // Both events are taken at one go because a single interrupt announces them: with BEI 1 the
  // completion arrives silently and is found only when the underrun signals.
  const std::vector<CXHCIEventTrb> events = services.dequeueEvents(interrupter, kSameInterrupterDequeue);
  LogSuiteFormatted(kLevelInfo, "Dequeued %d events on ER %d\n", static_cast<int>(events.size()),
                    static_cast<int>(interrupter));
  for (const CXHCIEventTrb& event : events) {
    if (!IsTransferEvent(event)) continue;
    event.Dump(kLevelInfo);
    if (event.CompletionCode() == kRingUnderrun) {
      seen.underrun = true;
      LogInfoText("Got Underrun interrupt and event (same interrupter)\n");
    } else if (event.CompletionCode() == kSuccess) {
      LogInfoText("Got Isoch event (same interrupter)\n");
      seen.gotIsochInterrupt = true;
      ++seen.completions;
      // `k` is the caller's wait counter, so each completion found here uses up one of its 16
      // waits. One completion at k = 0 leaves k at 1, and the loop then goes on with 2.
      ++k;
    }
  }
}

// Any other interrupt: one event from the ring of the interrupter that
// signalled. Returns whether the interrupt counted (underrun or isoch).
bool TakeSignalledEvent(const IsochInterruptServices& services, uint16_t vector, uint16_t slotInterrupter,
                        uint16_t trbInterrupter, IsochObservation& seen) {
  // The wait is on the ring of the vector that signalled, not on a fixed one, since completions
  // and underruns may arrive on different interrupters.
  const CXHCIEventTrb event = services.waitForEvent(vector, kEventWaitMs);
  if (!event.IsEmpty()) event.Dump(kLevelInfo);
  // The underrun is tested first. When both interrupters are the same and BEI is 0, its vector
  // also equals `trbInterrupter`, and without this early return it would be booked as an
  // isochronous interrupt.
  if (vector == slotInterrupter && IsTransferEvent(event) && event.CompletionCode() == kRingUnderrun) {
    seen.underrun = true;
    LogInfoText("Got Underrun interrupt and event\n");
    return true;
  }
  // From here on the vector alone decides. A vector that belongs to neither role returns false,
  // and the caller then waits again without looking at its exit condition.
  if (vector != trbInterrupter) return false;
  LogInfoText("Got Isoch interrupt\n");
  seen.gotIsochInterrupt = true;
  ++seen.completions;
  return true;
}

}  // namespace

// Judges one isochronous TD in two stages. The loop collects interrupts and the events behind
// them; the checks after it demand no isochronous interrupt for BEI 1, one for BEI 0, and in both
// cases a completion event and a Ring Underrun. The TD must already be on its ring with the
// doorbell rung.
TEST_STATUS CheckIsochInterrupts(const IsochInterruptServices& services, uint16_t slotInterrupter,
                                 uint16_t trbInterrupter, uint8_t bei) {
  LogSuiteFormatted(kLevelInfo,
                    "CheckingEvents: SlotContextInterrupter=%d TransferInterrupter=%d NumTransferCompletionEvents=%d\n",
                    static_cast<int>(slotInterrupter), static_cast<int>(trbInterrupter), 1);
  // True only when interrupter 0 is under test, as InterruptBlockingCycle otherwise puts the
  // slot's events one interrupter lower.
  const bool same = slotInterrupter == trbInterrupter;
  IsochObservation seen;
  for (uint32_t k = 0; k < kMaxInterruptWaits; ++k) {
    const uint16_t vector = services.waitForInterrupt(kInterruptWaitMs);
    // A timeout uses up one wait but does not end the loop, so a late interrupt is still noticed;
    // this matters for BEI 1, where the absence of an interrupt is the thing to prove.
    if (vector == kNoInterrupt) continue;
    LogSuiteFormatted(kLevelInfo, "Interrupt received on %d\n", static_cast<int>(vector));
    ++seen.interrupts;
    if (same && bei == 1) {
      TakeSameInterrupterEvents(services, trbInterrupter, seen, k);
    } else if (!TakeSignalledEvent(services, vector, slotInterrupter, trbInterrupter, seen)) {
      continue;
    }
    // An early underrun does not end the collection. If it comes at k = 1 the loop waits on,
    // giving an isochronous interrupt time to show up; only a counted interrupt at k = 3 or later
    // can leave early.
    if (k >= 3 && seen.underrun) break;
  }

  // On a shared interrupter the underrun's own interrupt is the one expected.
  const bool gotInterruptForIsoch = same && seen.interrupts == 1 ? false : seen.gotIsochInterrupt;
  LogSuiteFormatted(kLevelInfo, "DEBUG:  GotInterruptForIsoch = %d\n", gotInterruptForIsoch ? 1 : 0);
  // Example for a shared interrupter: with BEI 1 a single interrupt brings completion and underrun
  // together, so the flag is forced to false and the check passes. With BEI 0 the completion and
  // the underrun each interrupt, the count is 2, and the flag keeps what was seen.
  if (bei == 1) {
    LogInfoText("Testing that Interrupt shall not be received for BEI=1\n");
    FailUnlessAssert(!gotInterruptForIsoch, 740);
  } else {
    LogInfoText("Testing that Interrupt shall be received for BEI=0\n");
    FailUnlessAssert(gotInterruptForIsoch, 739);
  }
  // BEI holds back the interrupt, not the event. With BEI 1 and separate interrupters nothing
  // signalled the completion, so it is still waiting on its ring and has to be fetched here
  // without an interrupt.
  if (seen.completions == 0) {
    LogSuiteFormatted(kLevelInfo,
                      "Testing for Completion Events:  expect %d Isoch completion events and 1 underrun event\n\n", 0);
    const CXHCIEventTrb completion = services.waitForTransferEvent(kCompletionWaitMs);
    if (!completion.IsEmpty()) completion.Dump(kLevelInfo);
    FailUnlessAssert(!completion.IsEmpty(), 739);
  }
  // Required in each pass: the TD is the only one on the ring, so the controller finds the ring
  // empty at the next service opportunity and reports Ring Underrun.
  if (!seen.underrun) {
    LogSuiteText(kLevelError, "No Underrun event generated\n");
    FailUnlessAssert(false, 365);
  }
  return TEST_STATUS_SUCCESS;
}

// Builds the TRBs of one TD as data; PlaceIsochTd puts them on the ring. `trbs` must be 1 to 3.
// For 3 TRBs, interrupter 2 and BEI 1 the status words are 0x840004 (Isoch, TD Size 2), 0x820004
// (Normal, TD Size 1) and 0x800000 (Event Data, target only).
std::vector<ISOCH_TD_TRB> IsochTdTrbs(uint32_t trbs, uint16_t interrupter, uint32_t bei, uint32_t frameIdBits) {
  const uint32_t target = (uint32_t{interrupter} & 0x3FFu) << kTargetShift;
  // Only the last TRB asks for an event, so a TD gives one completion whatever its length. Every
  // earlier TRB carries the chain bit instead, which holds the TD together; BEI sits beside IOC
  // because it only affects the event that IOC raises.
  const auto endFlags = [bei](bool last) {
    return last ? (transfer::kIoc | (bei ? transfer::kBei : 0u)) : transfer::kCh;
  };
  std::vector<ISOCH_TD_TRB> td;
  td.push_back({kTrbIsoch, kIsochTrbBytes | ((trbs - 1) << kTdSizeShift) | target,
                kSia | frameIdBits | endFlags(trbs == 1), true});
  if (trbs >= 2)
    td.push_back({kTrbNormal, kIsochTrbBytes | ((trbs - 2) << kTdSizeShift) | target, endFlags(trbs == 2), true});
  // The final false marks a TRB without a data buffer; PlaceIsochTd then writes 0 where the buffer
  // address would go.
  if (trbs == 3) td.push_back({kTrbEventData, target, endFlags(true), false});
  return td;
}

// Waits for a given interrupter's vector and skips those of others, such as the slot's. Unlike
// CheckIsochInterrupts it gives up at the first silent wait. It reads no event ring, so the events
// stay there for DrainForStall.
bool InterruptFromTarget(const IsochInterruptServices& services, uint16_t interrupter) {
  for (uint32_t n = 0; n < kMaxInterruptWaits; ++n) {
    const uint16_t vector = services.waitForInterrupt(kInterruptWaitMs);
    if (vector == kNoInterrupt) {
      LogSuiteText(kLevelWarning, "Wait for interrupt timed out.\n");
      return false;
    }
    LogSuiteFormatted(kLevelInfo, "Interrupt received from interrupter %d (expecting %d)\n", static_cast<int>(vector),
                      static_cast<int>(interrupter));
    if (vector == interrupter) return true;
  }
  // Sixteen interrupts, all from other interrupters, count as no interrupt from the target.
  return false;
}

// Keeps reading after a STALL has been found, so that events of this transfer do not stay behind.
// It ends at the first 100 ms without an event, or after 256 events should they keep coming.
bool DrainForStall(const IsochInterruptServices& services) {
  bool stalled = false;
  for (uint32_t n = 0; n < kMaxDrainedEvents; ++n) {
    const CXHCIEventTrb event = services.waitForAnyEvent(kDrainWaitMs);
    if (event.IsEmpty()) break;
    if (event.CompletionCode() == kStallError) stalled = true;
    LogInfoText("Event received:\n");
    event.Dump(kLevelInfo);
  }
  return stalled;
}

// The values are, in order, whether to send a change record, the response mode in it, and whether
// to set the STALL rate. Revision 3 still sends a change record, with response mode 0, and leaves
// the stalling to the rate. ChooseEndpoints has already thrown for other revisions by the time a
// cycle gets here.
StallRequests StallRequestsFor(uint8_t majorRevision) {
  if (majorRevision == 2) return {true, 1, false};
  if (majorRevision == 3) return {true, 0, true};
  return {};
}

// A missing STALL asks for a retry even if the interrupt came, since without the error event the
// interrupt proves nothing. When no retry is allowed, the interrupt alone decides between Passed
// and Assertion.
StallVerdict JudgeStallTransfer(bool stalled, bool interruptFromTarget, bool retryAllowed) {
  if (!stalled && retryAllowed) return StallVerdict::Retry;
  return interruptFromTarget ? StallVerdict::Passed : StallVerdict::Assertion;
}

// ---------------------------------------------------------------- the test

namespace {

using command_steps::SpeedArgument;
using transfer::kBei;
using transfer::kIoc;
using transfer::PlaceTrb;
using transfer::ScopedDriverBuffer;
namespace ep = context_fields::endpoint;
namespace sl = context_fields::slot;

// EP Type codes of the xHCI Endpoint Context, which combine transfer type and direction. They are
// not interchangeable with the kTransfer values that the endpoint tables and ModeFlags work with.
constexpr uint32_t kEpTypeIsochOut = 1;
constexpr uint32_t kEpTypeBulkOut = 2;
constexpr uint32_t kEpTypeInterruptOut = 3;
constexpr uint32_t kIsochRingTrbs = 256;
constexpr uint32_t kStallRingTrbs = 16;
constexpr uint32_t kAverageTrbLengthLimit = 4096;
constexpr uint32_t kPortSpeedSuper = 4;
constexpr uint32_t kHcsParams2 = 0x08;

// The isochronous endpoint the test asks for.
struct ISOCH_PARAMS {
  // Burst and mult are plain counts and must be at least 1, because the set-up subtracts 1 for the
  // zero-based context fields and 0 would wrap. The interval goes into the context unchanged,
  // where it is an exponent: 1 means 2 x 125 us = 250 us.
  uint16_t maxPacketSize = 8;
  uint8_t burstCount = 1;
  uint8_t multCount = 1;
  uint8_t interval = 1;
};

// The DCIs select contexts and rings on the host side; the indices are positions in the device's
// own endpoint table, which the vendor requests expect. Mixing the two up would reconfigure the
// wrong endpoint.
struct SetUpResult {
  uint8_t slotId = 0;
  uint8_t isochDci = 0;
  uint8_t stallDci = 0;
  uint8_t stallIndex = 0;
  uint8_t isochIndex = 0;
  bool superMutt = false;
};

struct CycleContext {
  HOST_CONTROLLER_STATE& state;
  uint32_t hcsParams2;
};

uint8_t DciOf(uint8_t address) { return static_cast<uint8_t>(EndpointDci(address)); }

// The endpoint change record: mode flags in byte 0, the packet size in bytes
// 2 and 3, the response mode in byte 13.
std::array<uint8_t, 16> ChangeRecord(uint8_t flags, uint16_t packet, uint8_t responseMode = 0) {
  // The packet size is stored low byte first: 512 (0x0200) gives 0 in byte 2 and 2 in byte 3.
  // Bytes not set here stay 0.
  std::array<uint8_t, 16> data{};
  data[0] = flags;
  data[2] = static_cast<uint8_t>(packet);
  data[3] = static_cast<uint8_t>(packet >> 8);
  data[13] = responseMode;
  return data;
}

// Sets bit 0 and puts the transfer type in the bits from bit 2 up, so a type of 2 gives 9.
uint8_t ModeFlags(uint32_t transferType) { return static_cast<uint8_t>(transferType * 4 + 1); }

// Disable Slot, the Device Context freed and the port reset, however the
// cycle ends. On the way out of an exception nothing more may throw, so a
// release that fails there is dropped; called on the normal path it throws.
class SlotReleaseGuard {
 public:
  SlotReleaseGuard(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint8_t slotId)
      : state_(state), port_(port), slotId_(slotId) {}
  // A copy would disable the same slot a second time.
  SlotReleaseGuard(const SlotReleaseGuard&) = delete;
  SlotReleaseGuard& operator=(const SlotReleaseGuard&) = delete;
  ~SlotReleaseGuard() {
    try {
      Release();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the exception in flight says what failed
    }
  }
  void Release() {
    if (released_) return;
    // Set before the work starts: if a step below throws, the destructor that runs next must not
    // repeat the release.
    released_ = true;
    CXHCIEventTrb event;
    // The slot is disabled before its Device Context is freed, because the controller may write to
    // that context for as long as the slot is enabled.
    HostDisableSlot(state_, event, slotId_);
    XHCI_DCBAA* dcbaa = GetDcbaa(state_);
    ThrowUnless(dcbaa != nullptr);
    DcbaaFreeDeviceContext(*dcbaa, slotId_);
    port_.ResetPort();
  }

 private:
  HOST_CONTROLLER_STATE& state_;
  CXHCIPortRegs& port_;
  const uint8_t slotId_;
  bool released_ = false;
};

// Finds an endpoint's ring through the input context and throws if either is missing. Calls that
// drop the result use it as a check that the ring exists before the work goes on.
CXHCITransferRing& EndpointRing(HOST_CONTROLLER_STATE& state, XHCI_CONTEXT_BUFFER& input, uint32_t dci) {
  CXHCIEndpointContext* context = ContextBufferGetEndpointContext(input, dci, state.csz);
  ThrowUnless(context != nullptr && context->GetTransferRing() != nullptr);
  return *context->GetTransferRing();
}

// The isochronous OUT entry and the stalling one, from two different
// entries of a USB 2 table (the first lookup marks its entry).
void ChooseEndpoints(CXHCIPortRegs& port, CXHCITransferRing& control, uint8_t stallType, SetUpResult& out) {
  if (port.GetMajorRevision() == 2) {
    const std::vector<EP_TABLE_ENTRY> table = VenGetEpTable(control);
    // One mark per table entry, shared by both lookups, so the second cannot return the entry the
    // first one took.
    std::vector<uint8_t> marks(table.size(), 0);
    const uint32_t isoch = FindLoopbackEndpoint(table, kTransferIsochronous, 0, &marks);
    const uint32_t stall = FindLoopbackEndpoint(table, stallType, 0, &marks);
    // The bounds-checked `at` turns an index outside the table into an exception before any
    // endpoint is configured from it.
    out.isochDci = DciOf(table.at(isoch).EpAddress());
    out.stallDci = DciOf(table.at(stall).EpAddress());
    out.stallIndex = static_cast<uint8_t>(stall);
    out.isochIndex = static_cast<uint8_t>(isoch);
  } else if (port.GetMajorRevision() == 3) {
    const std::vector<USB3_EP_TABLE_ENTRY> table = VenGetUsb3EpTable(control);
    const uint32_t isoch = FindUsb3EndpointIndex(table, kTransferIsochronous, 0);
    const uint32_t stall = FindUsb3EndpointIndex(table, stallType, 0);
    out.isochDci = DciOf(table.at(isoch).EpAddress());
    out.stallDci = DciOf(table.at(stall).EpAddress());
    out.stallIndex = static_cast<uint8_t>(stall);
    out.isochIndex = static_cast<uint8_t>(isoch);
  } else {
    // Without a table format for this revision there are no endpoints to test.
    ThrowTestFailure();
  }
}

// Brings the device on `port` up on a new slot whose events go to
// `slotInterrupter`, with an isochronous OUT endpoint and a bulk or
// interrupt OUT one on both sides. false: Configure Endpoint ended in
// Bandwidth Error (the endpoints are not there); other failures throw.
bool InterruptBlockingSetUpDevice(CXHCIPortRegs& port, const ISOCH_PARAMS& isoch, uint16_t slotInterrupter,
                                  uint8_t stallType, SetUpResult& out) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const uint32_t speed = port.GetPortSpeed() & 0xFF;
  const uint16_t bulkPacket = GetBulkMaxPacketSize(speed);
  const uint16_t interruptPacket = GetInterruptMaxPacketSize(speed);

  CXHCIEventTrb event;
  // Stored in `out` straight away, since the caller needs the slot ID for the release even when
  // this function returns false.
  out.slotId = command_steps::EnableSlotJudged(state, event);
  XHCI_DCBAA* dcbaa = GetDcbaa(state);
  ThrowUnless(dcbaa != nullptr);
  // Called for its effect, as the result is dropped: Address Device needs a Device Context behind
  // the slot's DCBAA entry.
  DcbaaGetDeviceContext(*dcbaa, out.slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, out.slotId, state.csz);

  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(sl::kSpeed, speed);
  // Only the default control endpoint exists at this point; the value is raised below once the two
  // test endpoints are known.
  slot->Set(sl::kContextEntries, 1);
  slot->Set(sl::kRootHubPortNumber, port.GetRootPortNumber());
  // Directs events that belong to no particular TRB, Ring Underrun among them, to this
  // interrupter. Completions follow the target in their TRB instead, and the test relies on that
  // split.
  slot->Set(sl::kInterrupterTarget, slotInterrupter);
  SlotContextWrite(*slot);
  ring_steps::SetUpControlEndpoint(input, speed, 256);
  HostAddressDevice(state, event, out.slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command failed.");
  CXHCITransferRing& control = EndpointRing(state, input, 1);

  out.superMutt = IsSuperMuttDevice(control);
  if (out.superMutt) {
    LogInfoText("Testing with Microsoft SuperMUTT\n");
    SetConfiguration(control, 1);
  } else if (speed == kPortSpeedSuper) {
    // The condition is a literal false, so a SuperSpeed device that is not a SuperMUTT ends the
    // test here, before any endpoint is chosen.
    FailUnless(false, "This test will only work with the SuperMUTT (SS)");
  }
  ChooseEndpoints(port, control, stallType, out);

  // Drops the flags left from addressing, so that Configure Endpoint names just the slot and the
  // two new endpoints. It has to come before InputContextAddSlot, whose flag it would otherwise
  // clear too.
  InputContextClearControlFlags(input);
  slot = InputContextAddSlot(input);
  // Context Entries must reach the highest DCI in use: with DCIs 6 and 4 it is 6, and a lower
  // value would leave an endpoint outside the slot's range.
  slot->Set(sl::kContextEntries, std::max(out.isochDci, out.stallDci));
  SlotContextWrite(*slot);

  CXHCIEndpointContext* iso = InputContextAddEndpoint(input, out.isochDci, state.csz);
  iso->Set(ep::kEpType, kEpTypeIsochOut);
  iso->Set(ep::kCErr, 3);
  iso->Set(ep::kMaxPacketSize, isoch.maxPacketSize);
  iso->Set(ep::kMaxBurstSize, isoch.burstCount - 1u);
  iso->Set(ep::kMult, isoch.multCount - 1u);
  iso->Set(ep::kInterval, isoch.interval);
  iso->Set(ep::kMaxEsitPayloadLo, uint32_t{isoch.multCount} * isoch.burstCount * 8);
  // With the default parameters this is 1 x 1 x 8 = 8, far below the limit, which only takes
  // effect for large bursts.
  iso->Set(ep::kAverageTrbLength,
           std::min<uint32_t>(uint32_t{isoch.multCount} * isoch.burstCount * isoch.maxPacketSize,
                              kAverageTrbLengthLimit));
  iso->CreateTransferRing({kIsochRingTrbs});
  iso->Write();
  EndpointRing(state, input, out.isochDci);
  // The device's side has to follow the host's: its table entry gets the same packet size that the
  // endpoint context has just been given.
  VenChangeEp(control, ChangeRecord(ModeFlags(kTransferIsochronous), isoch.maxPacketSize), out.isochIndex);

  const bool bulk = stallType == kTransferBulk;
  const uint16_t stallPacket = bulk ? bulkPacket : interruptPacket;
  CXHCIEndpointContext* stall = InputContextAddEndpoint(input, out.stallDci, state.csz);
  stall->Set(ep::kEpType, bulk ? kEpTypeBulkOut : kEpTypeInterruptOut);
  stall->Set(ep::kMaxPacketSize, stallPacket);
  stall->Set(ep::kCErr, 3);
  stall->Set(ep::kAverageTrbLength, stallPacket);
  // A small ring is enough, as StallTransfer places a single TRB on it.
  stall->CreateTransferRing({kStallRingTrbs});
  stall->Write();

  HostConfigureEndpoint(state, event, out.slotId, input, 0);
  // Leaves before the vendor request for the second endpoint. The slot is still enabled at this
  // point, and the caller has to release it.
  if (event.CompletionCode() == kBandwidthError) return false;
  FailUnless(event.CompletionCode() == kSuccess, "Configure Endpoint Command failed.");
  EndpointRing(state, input, out.stallDci);
  VenChangeEp(control, ChangeRecord(ModeFlags(stallType), bulkPacket), out.stallIndex);
  PingComplianceDevice(control, out.superMutt);
  return true;
}

// Connects the judging functions to the real controller. The returned functions hold a reference
// to `state`, which must outlive them, and each owns a copy of the local `ring` helper, which
// would otherwise be gone after the return.
IsochInterruptServices ControllerServices(HOST_CONTROLLER_STATE& state) {
  const auto ring = [&state](uint16_t interrupter) -> CXHCIEventRing& {
    // Checked first so that a vector outside the interrupter range throws instead of being used
    // for the lookup.
    ThrowUnless(interrupter < GetMaxInterrupters());
    CXHCIEventRing* events = GetInterrupter(state, interrupter).eventRing;
    ThrowUnless(events != nullptr);
    return *events;
  };
  IsochInterruptServices services;
  services.waitForInterrupt = [](uint32_t ms) { return CXHCITestSuite::WaitForInterrupt(ms); };
  services.dequeueEvents = [ring](uint16_t interrupter, uint32_t count) { return ring(interrupter).DequeueEvents(count); };
  services.waitForEvent = [ring](uint16_t interrupter, uint32_t ms) { return ring(interrupter).WaitForEvent(ms); };
  services.waitForTransferEvent = [&state](uint32_t ms) {
    CXHCIEventTrb event;
    HostWaitForEventType(state, event, ms, kTrbTransferEvent);
    return event;
  };
  services.waitForAnyEvent = [&state](uint32_t ms) {
    CXHCIEventTrb event;
    HostWaitForEvent(state, event, ms);
    return event;
  };
  return services;
}

// Each data TRB points at the same buffer start, as the content does not matter to the test. The
// doorbell is left to the caller, who rings it once the whole TD is in place.
void PlaceIsochTd(CXHCITransferRing& ring, uint64_t buffer, uint32_t trbs, uint16_t interrupter, uint32_t bei,
                  uint32_t frameIdBits) {
  for (const ISOCH_TD_TRB& trb : IsochTdTrbs(trbs, interrupter, bei, frameIdBits))
    PlaceTrb(ring, trb.type, trb.dataBuffer ? buffer : 0, trb.status, trb.flags);
}

// The operator window brought up to date; an abort is judged at the
// cycle's end.
void UiRefresh() { CUIUpdate::DoUpdate(false, false); }

TEST_STATUS RunIsochPasses(const CycleContext& cycle, CXHCITransferRing& ring, uint64_t buffer,
                           uint16_t slotInterrupter, uint16_t interrupter) {
  const IsochInterruptServices services = ControllerServices(cycle.state);
  TEST_STATUS result = TEST_STATUS_SUCCESS;
  // Six passes: BEI 1 with one, two and three TRBs, then the same with BEI 0. Each TD is judged
  // before the next is placed, so the ring runs empty every time and each pass gets its own
  // underrun.
  for (uint32_t bei : {1u, 0u}) {
    for (uint32_t n = 1; n <= 3; ++n) {
      UiRefresh();
      LogSuiteFormatted(kLevelInfo, "\n  [Creating Isoch TD with %d TRBs  TransferLength=%d  BEI=%d]\n%s",
                        static_cast<int>(n), static_cast<int>(kIsochTrbBytes), static_cast<int>(bei),
                        n == 3 ? "\n" : " ");
      // MFINDEX is a 14-bit microframe counter at the start of the runtime registers. It is read
      // anew for every TD, since the previous check may have taken more than a second.
      const uint32_t mfindex = CXHCITestSuite::ReadRegister32(kRuntimeSpace, 0) & 0x3FFF;
      PlaceIsochTd(ring, buffer, n, interrupter, bei, IsochFrameIdBits(mfindex, cycle.hcsParams2));
      ring.RingDoorbell();
      result |= CheckIsochInterrupts(services, slotInterrupter, interrupter, static_cast<uint8_t>(bei));
    }
  }
  return result;
}

// Makes the second endpoint STALL for ever: a change record with the STALL
// response on a USB 2 port, the STALL rate on a USB 3 one.
void MakeEndpointStall(CXHCIPortRegs& port, CXHCITransferRing& control, const SetUpResult& device, uint8_t stallType,
                       uint16_t packet) {
  const StallRequests requests = StallRequestsFor(port.GetMajorRevision());
  if (requests.changeRecord)
    VenChangeEp(control, ChangeRecord(ModeFlags(stallType), packet, requests.responseMode), device.stallIndex);
  if (requests.stallRate) VenSetStallRate(control, device.stallIndex, 1);
  PingComplianceDevice(control, device.superMutt);
}

// `stallBuffer` belongs to the caller: a TD the device never STALLs stays on
// its ring, so its buffer must outlive the slot's release.
TEST_STATUS StallTransfer(const CycleContext& cycle, CXHCIPortRegs& port, XHCI_CONTEXT_BUFFER& input,
                          const SetUpResult& device, uint8_t stallType, uint16_t interrupter, uint8_t* retryFlag,
                          ScopedDriverBuffer& stallBuffer) {
  HOST_CONTROLLER_STATE& state = cycle.state;
  const uint32_t speed = port.GetPortSpeed() & 0xFF;
  const uint16_t bulkPacket = GetBulkMaxPacketSize(speed);
  CXHCITransferRing& stallRing = EndpointRing(state, input, device.stallDci);

  UiRefresh();
  CXHCITransferRing& control = EndpointRing(state, input, 1);
  const bool bulk = stallType == kTransferBulk;
  MakeEndpointStall(port, control, device, stallType, bulk ? bulkPacket : GetInterruptMaxPacketSize(speed));
  LogSuiteFormatted(kLevelInfo,
                    bulk ? "\nIssue Bulk Transfer of %d bytes to EP that will always STALL; interrupter %d\nExpect "
                           "interrupt even though BEI=1"
                         : "\nIssue Interrupt Transfer of %d bytes to EP that will always STALL; interrupter %d\n"
                           "Expect interrupt even though BEI=1",
                    static_cast<int>(bulkPacket * 2), static_cast<int>(interrupter));
  ThrowUnless(stallBuffer.buffer.handle != nullptr);
  // The length is two bulk packets and the target sits above it: 512-byte packets and interrupter
  // 2 give 1024 | 0x800000 = 0x800400.
  PlaceTrb(stallRing, kTrbNormal, GetBufferPhysicalAddress(stallBuffer.buffer),
           (bulkPacket * 2u) | (uint32_t{interrupter} << kTargetShift), kIoc | kBei);
  stallRing.RingDoorbell();
  LogInfoText("Testing that Interrupt shall be received specified by the interrupter target field\n");

  const IsochInterruptServices services = ControllerServices(state);
  // The interrupt is awaited before the events are drained; draining first would use up time and
  // events while the vector is still unchecked.
  const bool fromTarget = InterruptFromTarget(services, interrupter);
  const bool stalled = DrainForStall(services);
  if (stalled) LogInfoText("Transfer STALLed as expected\n");
  else LogSuiteText(kLevelWarning, "Transfer did not STALL\n");
  // A non-null `retryFlag` is what permits a retry, so the Retry case can write through it without
  // a further test.
  switch (JudgeStallTransfer(stalled, fromTarget, retryFlag != nullptr)) {
    case StallVerdict::Retry:
      LogInfoText("Retrying because SuperMUTT did not STALL.\n");
      *retryFlag = 1;
      break;
    case StallVerdict::Assertion: FailUnlessAssert(false, 366); break;
    case StallVerdict::Passed: break;
  }
  return TEST_STATUS_SUCCESS;
}

// One complete run on a fresh slot: set up, isochronous passes, stalling transfer, release. A null
// `retryFlag` marks the second attempt, in which a missing STALL no longer leads to a retry.
TEST_STATUS InterruptBlockingCycle(const CycleContext& cycle, CXHCIPortRegs& port, uint8_t stallType,
                                   uint16_t interrupter, uint8_t* retryFlag) {
  HOST_CONTROLLER_STATE& state = cycle.state;
  LogSuiteFormatted(kLevelInfo, "\n[Endpoint type: %s  Interrupter: %d]\n", EndpointTypeName(stallType),
                    static_cast<int>(interrupter));
  TEST_STATUS result = TEST_STATUS_SUCCESS;
  // Interrupter 3 puts the slot's events on 2. Interrupter 0 has no lower neighbour and shares its
  // own ring, the case CheckIsochInterrupts handles separately.
  const uint16_t slotInterrupter = interrupter == 0 ? 0 : static_cast<uint16_t>(interrupter - 1);
  const uint32_t speed = port.GetPortSpeed() & 0xFF;
  const uint16_t bulkPacket = GetBulkMaxPacketSize(speed);

  SetUpResult device;
  const bool configured = InterruptBlockingSetUpDevice(port, ISOCH_PARAMS{}, slotInterrupter, stallType, device);
  // Declared ahead of the guard: the slot is disabled, however the cycle
  // ends, before the buffers its rings may still point at are freed.
  ScopedDriverBuffer isochBuffer;
  ScopedDriverBuffer stallBuffer;
  SlotReleaseGuard guard(state, port, device.slotId);
  if (!configured) {
    // Without its two endpoints the cycle would judge TDs on endpoints the
    // controller does not have.
    guard.Release();
    // The slot has been released explicitly just above, so the guard's destructor does nothing
    // when this failure unwinds the cycle.
    FailUnless(false, "Configure Endpoint Command failed.");
  }
  // Set-up commands and control transfers raise interrupts too; any left pending would be counted
  // in the first isochronous pass.
  FlushInterrupts(kFlushMs);

  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(state, device.slotId, state.csz);
  XHCI_DCBAA* dcbaa = GetDcbaa(state);
  ThrowUnless(input != nullptr && dcbaa != nullptr && DcbaaFindDeviceContext(*dcbaa, device.slotId) != nullptr);
  CXHCITransferRing& isochRing = EndpointRing(state, *input, device.isochDci);

  CXHCITestSuite::AllocateBuffer(isochBuffer.buffer, bulkPacket * 8u, 4096);
  ThrowUnless(isochBuffer.buffer.handle != nullptr);
  const std::vector<uint8_t> ones(bulkPacket * 8u, 0x01);
  CXHCITestSuite::WriteBuffer(isochBuffer.buffer, 0, static_cast<uint32_t>(ones.size()), ones.data());
  CXHCITestSuite::AllocateBuffer(stallBuffer.buffer, bulkPacket * 2u, 1);
  // Checks that the second ring exists before the isochronous passes start, not after they have
  // run.
  EndpointRing(state, *input, device.stallDci);

  result |= RunIsochPasses(cycle, isochRing, GetBufferPhysicalAddress(isochBuffer.buffer), slotInterrupter,
                           interrupter);
  result |= StallTransfer(cycle, port, *input, device, stallType, interrupter, retryFlag, stallBuffer);

  // The refreshes in between do not act on an abort. If this throws, the guard's destructor still
  // releases the slot.
  ring_steps::ThrowOnOperatorAbort();
  // Called explicitly so that a failing release is reported; in the destructor the exception would
  // be swallowed.
  guard.Release();
  return result;
}

TEST_STATUS InterruptBlockingTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  ResetHC();
  const uint16_t version = GetHciVersion();
  // This return comes before any ring is created or the controller started, so there is nothing to
  // stop, unlike the exit for missing root ports.
  if (version < kFirstVersionWithBei) {
    LogSuiteFormatted(kLevelInfo, "Skipping this test because HCI version = %x\n", static_cast<unsigned>(version));
    return TEST_STATUS_SUCCESS;
  }
  const uint16_t interrupters = GetMaxInterrupters();
  // Every interrupter gets an event ring and is enabled, not just those under test, because the
  // slot's events go to a neighbour of the tested one.
  for (uint32_t i = 0; i < interrupters; ++i) {
    InterrupterSetEventRing(GetInterrupter(state, i), {kEventRingTrbs});
    ring_steps::EnableInterrupterInterrupt(i);
  }
  // Sets Interrupter Enable, bit 2 of USBCMD, and keeps the other bits as read. Without it no
  // interrupter could signal the host, whatever its own enable bit says.
  CXHCITestSuite::WriteRegister32(kOperationalSpace, 0, CXHCITestSuite::ReadRegister32(kOperationalSpace, 0) | (1u << 2));
  // The command ring and the slot count are put in place while the controller is still halted;
  // StartHC comes after both.
  CreateCommandRing(state, {4});
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  StartHC();
  if (!HostHasExposedRootPorts(state, speed)) {
    LogInfoText("No root ports for this device speed.  Exiting test.\n");
    command_steps::StopAndForget(state);
    return TEST_STATUS_SUCCESS;
  }
  uint32_t portKey = 0;
  TEST_STATUS result = ConnectCheck(speed, false, &portKey, 0, nullptr) | TEST_STATUS_SUCCESS;
  CXHCIPortRegs& port = *GetPortRegs(GetPortRegsMap(state), portKey, false);

  // The capability register is constant, so one read serves all cycles.
  const CycleContext cycle{state, CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHcsParams2)};
  for (uint16_t interrupter : InterruptersUnderTest(interrupters, GetInterruptVectorCount())) {
    for (uint8_t stallType : {static_cast<uint8_t>(kTransferBulk), static_cast<uint8_t>(kTransferInterrupt)}) {
      uint8_t retry = 0;
      result |= InterruptBlockingCycle(cycle, port, stallType, interrupter, &retry);
      // A second and last attempt on a new slot, made only if the first saw no STALL. Its status
      // is combined with the first one's and does not replace it.
      if (retry != 0) result |= InterruptBlockingCycle(cycle, port, stallType, interrupter, nullptr);
    }
  }
  return result;
}

}  // namespace

}  // namespace hostctl

// `argument` lives in this call's frame, so the body may use the pointer only while RunXhciTest is
// running; it copies the speed out at its start.
TEST_STATUS TD_2_15_InterruptBlockingTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.2.15 Interrupt Blocking Test", hostctl::InterruptBlockingTestBody, &argument);
}
