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

uint64_t TrbPointer(const CXHCIEventTrb& event) { return uint64_t{event.words[1]} << 32 | event.words[0]; }

RingFinding Assertion(uint32_t id) {
  RingFinding finding;
  finding.assertion = id;
  return finding;
}

RingFinding Line(const char* text) {
  RingFinding finding;
  finding.text = text;
  return finding;
}

}  // namespace

RingFinding JudgeNoOpCompletion(const CXHCIEventTrb& event, uint64_t address) {
  if (event.IsEmpty()) return Line("A Command Completion Event shall be received within 100 ms.");
  if (event.CompletionCode() != kSuccess) return Assertion(64);
  if (TrbPointer(event) != address) return Assertion(53);
  if (command_steps::CompletionParameter(event) != 0) return Assertion(744);
  return {};
}

RingFinding JudgeBatchCompletion(const CXHCIEventTrb& event, uint64_t address) {
  if (event.IsEmpty()) return Assertion(50);
  if (TrbPointer(event) != address) return Assertion(51);
  return {};
}

RingFinding JudgeWrapEventWithEwe(const CXHCIEventTrb& event) {
  if (event.IsEmpty()) return Assertion(486);
  if (event.CompletionCode() != kSuccess) return Assertion(749);
  return {};
}

RingFinding JudgeWrapEventWithoutEwe(const CXHCIEventTrb& event) {
  if (!event.IsEmpty()) return Assertion(487);
  return {};
}

RingFinding JudgeSmiOnEventInterrupt(uint32_t legacyControl) {
  if ((legacyControl & kSmiOnEventInterrupt) == 0) return Assertion(763);
  return {};
}

RingFinding JudgeNextTrbInSegment(uint32_t index, uint32_t count) {
  RingFinding finding;
  finding.silent = uint64_t{index} + 1 >= count;
  return finding;
}

RingFinding JudgeCrcrBeforeRun(uint64_t crcr) {
  if (crcr & kCrcrRcs) return Assertion(541);
  if (crcr >= kFirstPointerBit) return Assertion(553);
  return {};
}

RingFinding JudgeStopCompletion(const CXHCIEventTrb& event, uint32_t wrongCodeAssertion) {
  if (event.IsEmpty()) return Line("Command Stop timeout.");
  if (event.CompletionCode() == kCommandRingStopped) return {};
  if (wrongCodeAssertion != 0) return Assertion(wrongCodeAssertion);
  return Line("Completion Code was not Command Ring Stopped.");
}

RingFinding JudgeRestartCompletion(const CXHCIEventTrb& event, uint64_t address, uint32_t assertion) {
  if (event.IsEmpty()) return Line("Command execution timeout.");
  if (TrbPointer(event) != address) return Assertion(assertion);
  return {};
}

RingFinding JudgeStopAfterNewPointer(const CXHCIEventTrb& event, uint64_t next) {
  if (event.CompletionCode() != kCommandRingStopped) return Line("The Completion Code was not Command Ring Stopped.");
  if (TrbPointer(event) != next) return Line("TRB Pointer was not the base address of the command ring + 16.");
  return {};
}

}  // namespace hostctl
