// The rules of the command abort, event ring and transfer ring tests (TD 2.05
// to TD 2.09): what an event, a segment index or a vector must be, each
// naming the first check it fails; and the two steps whose result the tests
// judge (the event ring shrunk by a segment, the vectors of the PCI
// capabilities).
#include "hostctl/ring_event_tests.h"

#include "hostctl/access.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include "register_layout.h"

namespace hostctl {

namespace {

constexpr uint32_t kCommandRingStopped = 24;
constexpr uint32_t kEventRingFullError = 21;
constexpr uint32_t kTrbHostControllerEvent = 37;
constexpr uint32_t kTrbBytes = 16;
constexpr uint32_t kFloodSlots = 15;  // a 16-TRB ring holds 15 events and the Event Ring Full Error
constexpr uint8_t kMsiId = 5;
constexpr uint8_t kMsixId = 17;

bool IsTransferEvent(const CXHCIEventTrb& event) { return !event.IsEmpty() && event.Type() == kTrbTransferEvent; }

}  // namespace

uint8_t& AbortTestSlotId() {
  static uint8_t slotId = 0xFF;
  return slotId;
}

// ---------------------------------------------------------------- TD 2.05

RingFinding JudgeAbortStop(const CXHCIEventTrb& event, uint64_t start) {
  if (event.IsEmpty()) return RingFinding::Line("Command Stop timeout.");
  if (event.CompletionCode() != kCommandRingStopped) return RingFinding::Line("Completion Code was not Command Ring Stopped.");
  if (event.TrbPointer() != start + kTrbBytes) return RingFinding::Line("TRB Pointer was not the base address of the command ring + 16.");
  return {};
}

// ---------------------------------------------------------------- TD 2.06

RingFinding JudgeGrownSegment(uint32_t segment) {
  if (segment != 1) return RingFinding::Line("The Event shall be received in the segment 1.");
  return {};
}

RingFinding JudgeCutOffSegment(uint32_t segment) {
  if (segment != 1) return RingFinding::Assertion(200);
  return {};
}

RingFinding JudgeWrappedSegment(uint32_t j, uint32_t segment) {
  if (j == 16 && segment != 0) return RingFinding::Line("The Event shall be received in the segment 0.");
  return {};
}

uint32_t ShrinkEventRing(CXHCIEventRing& ring) {
  uint32_t index = ring.SegmentCount();
  ThrowUnless(index != 0);
  // From the last segment towards segment 0, past those already on their way out.
  do {
    --index;
  } while (index > 0 && ring.Segment(index).pendingRemoval);
  ThrowUnless(index != 0);
  ring.Segment(index).pendingRemoval = true;
  if (ring.interrupter != nullptr)
    CXHCITestSuite::WriteRegister32(kRuntimeSpace,
                                    layout::kErstszBase + layout::kInterrupterStride * ring.interrupter->number, index);
  return index;
}

// ---------------------------------------------------------------- TD 2.07

RingFinding JudgeFloodCompletions(const std::vector<CXHCIEventTrb>& events, uint32_t discarded) {
  // Slots the integrated devices' events took count against the 15; more of
  // them than that leave no completion to look at.
  for (uint32_t i = 0; uint64_t{i} + discarded < kFloodSlots; ++i)
    if (events.at(i).Type() != kTrbCommandCompletionEvent) return RingFinding::Assertion(199);
  return {};
}

RingFinding JudgeRingFullError(const CXHCIEventTrb& event, bool typeChecked) {
  if (event.CompletionCode() != kEventRingFullError) return RingFinding::Assertion(198);
  if (typeChecked && event.Type() != kTrbHostControllerEvent) return RingFinding::Assertion(198);
  return {};
}

RingFinding JudgeLastNoOpCompletion(const CXHCIEventTrb& event, uint64_t last) {
  if (event.IsEmpty() || event.Type() != kTrbCommandCompletionEvent)
    return RingFinding::Line("A Command Completion Event shall be received.");
  if (event.TrbPointer() != last) return RingFinding::Line("The received Command Completion Event shall be for the last No Op Command.");
  return {};
}

// ---------------------------------------------------------------- TD 2.08

RingFinding JudgeIocTransferEvent(const CXHCIEventTrb& event) {
  if (!IsTransferEvent(event)) return RingFinding::Assertion(206);
  return {};
}

RingFinding JudgeEventWithoutIoc(const CXHCIEventTrb& event) {
  if (IsTransferEvent(event)) return RingFinding::Assertion(209);
  return {};
}

RingFinding JudgeBatchTransferEvent(const CXHCIEventTrb& event, uint64_t address) {
  if (!IsTransferEvent(event)) return RingFinding::Assertion(196);
  if (event.TrbPointer() != address) return RingFinding::Assertion(188);
  return {};
}

// ---------------------------------------------------------------- TD 2.09

InterruptVectors ScanInterruptVectors(const ConfigReader& read) {
  InterruptVectors vectors;
  LogProcessingPciCaps();
  const uint8_t first = static_cast<uint8_t>(read(kCapabilitiesPointerOffset, 1));
  // The walk is bounded: a list that points back ends with the walker's line.
  const PciCapabilityWalk walk = WalkPciCapabilities(read, first, [&](uint8_t at, uint8_t id) {
    if (id == kMsiId) {
      const uint32_t control = read(at + 2u, 2) & 0xFFFFu;
      const uint32_t enabled = control & 1u;
      const uint32_t enable = (control >> 4) & 7u;
      vectors.msiEnabled += enabled;
      vectors.count = 1u << enable;
      LogSuiteFormatted(kLevelInfo,
                        "MSI Cap found:  MessageControl=0x%x  MSIEnabled=%d MultipleMessageCapable = 0x%x "
                        "MultipleMessageEnable = 0x%x (%d)\n",
                        control, static_cast<int>(enabled), (control >> 1) & 7u, enable,
                        static_cast<int>(vectors.count));
    } else if (id == kMsixId) {
      const uint16_t tableSize = static_cast<uint16_t>(read(at + 2u, 2) & 0x7FFu);
      vectors.count = tableSize + 1u;
      LogMsiXCapFound(tableSize, tableSize, static_cast<uint16_t>(vectors.count));
    }
  });
  FailUnless(walk.ended, walk.problem.c_str());
  return vectors;
}

uint32_t ExpectedVector(uint32_t n, uint32_t count) {
  ThrowUnless(count != 0);
  return count - 1 < n ? n % count : n;
}

RingFinding JudgeInterruptVector(uint32_t vector, uint32_t expected) {
  if (vector != expected)
    return RingFinding::Line("xHC shall generate an interrupt from the interrupter specified by the Interrupter Target field.");
  return {};
}

RingFinding JudgeSecondaryTransferEvent(const CXHCIEventTrb& event) {
  if (!IsTransferEvent(event)) return RingFinding::Assertion(201);
  return {};
}

RingFinding JudgePrimaryTransferEvent(const CXHCIEventTrb& event) {
  if (!IsTransferEvent(event)) return RingFinding::Assertion(202);
  return {};
}

RingFinding JudgePrimaryCommandCompletion(const CXHCIEventTrb& event) {
  if (event.IsEmpty() || event.Type() != kTrbCommandCompletionEvent) return RingFinding::Assertion(49);
  return {};
}

}  // namespace hostctl
