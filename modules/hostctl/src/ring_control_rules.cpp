// The rules of the command ring, event ring and interrupter tests (TD 2.01
// to TD 2.04): what an event, a CRCR value or a capability dword must be,
// each naming the first check it fails.
#include "hostctl/ring_control_tests.h"

#include "command_steps.h"

namespace hostctl {

namespace {

using completion_code::kSuccess;
constexpr uint32_t kCommandRingStopped = 24;
constexpr uint32_t kCrcrRcs = 1u << 0;
constexpr uint64_t kFirstPointerBit = 64;  // bit 6, the lowest Command Ring Pointer bit
constexpr uint32_t kSmiOnEventInterrupt = 1u << 16;

}  // namespace

// Emptiness is tested first, here and in the other checks that do so, because an empty event has
// no fields worth judging. The order also decides what is reported: a wrong code hides a wrong
// pointer.
RingFinding JudgeNoOpCompletion(const CXHCIEventTrb& event, uint64_t address) {
  if (event.IsEmpty()) return RingFinding::Line("A Command Completion Event shall be received within 100 ms.");
  if (event.CompletionCode() != kSuccess) return RingFinding::Assertion(64);
  if (event.TrbPointer() != address) return RingFinding::Assertion(53);
  if (command_steps::CompletionParameter(event) != 0) return RingFinding::Assertion(744);
  return {};
}

// Only arrival and the TRB pointer are judged; the completion code is not looked at.
RingFinding JudgeBatchCompletion(const CXHCIEventTrb& event, uint64_t address) {
  if (event.IsEmpty()) return RingFinding::Assertion(50);
  if (event.TrbPointer() != address) return RingFinding::Assertion(51);
  return {};
}

RingFinding JudgeWrapEventWithEwe(const CXHCIEventTrb& event) {
  if (event.IsEmpty()) return RingFinding::Assertion(486);
  if (event.CompletionCode() != kSuccess) return RingFinding::Assertion(749);
  return {};
}

// The reverse of the check with EWE: here the arrival of any event is the failure, whatever it
// contains.
RingFinding JudgeWrapEventWithoutEwe(const CXHCIEventTrb& event) {
  if (!event.IsEmpty()) return RingFinding::Assertion(487);
  return {};
}

RingFinding JudgeSmiOnEventInterrupt(uint32_t legacyControl) {
  if ((legacyControl & kSmiOnEventInterrupt) == 0) return RingFinding::Assertion(763);
  return {};
}

// Gives a silent finding when no TRB follows in the segment: with a count of 4, index 2 passes and
// index 3 is silent. The sum is 64 bits wide so that the largest index cannot wrap to 0.
RingFinding JudgeNextTrbInSegment(uint32_t index, uint32_t count) {
  RingFinding finding;
  finding.silent = uint64_t{index} + 1 >= count;
  return finding;
}

// The cycle state bit is judged before the pointer, so 0x41 gives 541 and 0x40 gives 553. Bits 1
// to 5 are not judged: 0x08 passes.
RingFinding JudgeCrcrBeforeRun(uint64_t crcr) {
  if (crcr & kCrcrRcs) return RingFinding::Assertion(541);
  if (crcr >= kFirstPointerBit) return RingFinding::Assertion(553);
  return {};
}

// An assertion of 0 means the caller has no number for a wrong code, and a text line is reported
// instead.
RingFinding JudgeStopCompletion(const CXHCIEventTrb& event, uint32_t wrongCodeAssertion) {
  if (event.IsEmpty()) return RingFinding::Line("Command Stop timeout.");
  if (event.CompletionCode() == kCommandRingStopped) return {};
  if (wrongCodeAssertion != 0) return RingFinding::Assertion(wrongCodeAssertion);
  return RingFinding::Line("Completion Code was not Command Ring Stopped.");
}

// The completion code is not judged; the pointer alone shows whether the ring resumed at the
// expected TRB.
RingFinding JudgeRestartCompletion(const CXHCIEventTrb& event, uint64_t address, uint32_t assertion) {
  if (event.IsEmpty()) return RingFinding::Line("Command execution timeout.");
  if (event.TrbPointer() != address) return RingFinding::Assertion(assertion);
  return {};
}

// The pointer expected is one 16-byte TRB past the ring's base, so a base of 0x1000 calls for
// 0x1010.
RingFinding JudgeStopAfterNewPointer(const CXHCIEventTrb& event, uint64_t next) {
  if (event.CompletionCode() != kCommandRingStopped) return RingFinding::Line("The Completion Code was not Command Ring Stopped.");
  if (event.TrbPointer() != next) return RingFinding::Line("TRB Pointer was not the base address of the command ring + 16.");
  return {};
}

}  // namespace hostctl
