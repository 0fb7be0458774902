// The rules of TD 2.01 to TD 2.04 on tables: each case is what the
// controller gave (an event, a CRCR value, a capability dword, a dequeue
// index) and the line or assertion it must give, the good value first.
#include <gtest/gtest.h>

#include <hostctl/ring_control_tests.h>

#include <functional>
#include <string>

namespace command_ring_rules {

using hostctl::RingFinding;

struct Ev {
  uint32_t type = 33;
  uint32_t code = 1;
  uint32_t parameter = 0;  // Command Completion Parameter
  uint64_t pointer = 0;
};

CXHCIEventTrb Event(const Ev& s) {
  CXHCIEventTrb e;
  e.words[0] = static_cast<uint32_t>(s.pointer);
  e.words[1] = static_cast<uint32_t>(s.pointer >> 32);
  e.words[2] = s.code << 24 | (s.parameter & 0xFFFFFF);
  e.words[3] = (s.type & 0x3F) << 10 | 1u;
  return e;
}

const CXHCIEventTrb kNone;  // what a wait that ran out hands back

std::string Said(const RingFinding& f) {
  if (!f.Failed()) return "";
  if (f.assertion != 0) return (f.text ? std::string(f.text) + " + " : std::string()) + "assertion " + std::to_string(f.assertion);
  if (f.text != nullptr) return std::string("text: ") + f.text;
  return "silent";
}

// A TRB address above 4 GB, so that a rule that compares the low dword alone shows.
constexpr uint64_t kAt = 0x1'2345'6780ull;

struct RuleCase {
  const char* name;
  std::function<RingFinding()> rule;
  const char* said;
};

class CommandRingRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(CommandRingRuleTest, SaysWhatTheControllerDidWrong) {
  EXPECT_EQ(Said(GetParam().rule()), GetParam().said);
}

using namespace hostctl;

INSTANTIATE_TEST_SUITE_P(
    Rules, CommandRingRuleTest,
    testing::Values(
        // TD 2.01, a No Op awaited alone: empty, code, pointer, parameter, in that order.
        RuleCase{"NoOpGood", [] { return JudgeNoOpCompletion(Event({33, 1, 0, kAt}), kAt); }, ""},
        RuleCase{"NoOpNone", [] { return JudgeNoOpCompletion(kNone, kAt); },
                 "text: A Command Completion Event shall be received within 100 ms."},
        RuleCase{"NoOpCode", [] { return JudgeNoOpCompletion(Event({33, 5, 1, kAt + 16}), kAt); }, "assertion 64"},
        RuleCase{"NoOpPointer", [] { return JudgeNoOpCompletion(Event({33, 1, 1, kAt + 16}), kAt); }, "assertion 53"},
        RuleCase{"NoOpPointerHigh",
                 [] { return JudgeNoOpCompletion(Event({33, 1, 0, kAt & 0xFFFFFFFFu}), kAt); }, "assertion 53"},
        RuleCase{"NoOpParameter", [] { return JudgeNoOpCompletion(Event({33, 1, 1, kAt}), kAt); }, "assertion 744"},
        RuleCase{"NoOpParameterTop", [] { return JudgeNoOpCompletion(Event({33, 1, 0x800000, kAt}), kAt); },
                 "assertion 744"},
        // TD 2.01, a batch: empty, then pointer; the code is not looked at.
        RuleCase{"BatchGood", [] { return JudgeBatchCompletion(Event({33, 1, 0, kAt}), kAt); }, ""},
        RuleCase{"BatchOtherCode", [] { return JudgeBatchCompletion(Event({33, 5, 1, kAt}), kAt); }, ""},
        RuleCase{"BatchNone", [] { return JudgeBatchCompletion(kNone, kAt); }, "assertion 50"},
        RuleCase{"BatchOrder", [] { return JudgeBatchCompletion(Event({33, 1, 0, kAt + 16}), kAt); }, "assertion 51"},
        // TD 2.01, MFINDEX Wrap Events.
        RuleCase{"WrapGood", [] { return JudgeWrapEventWithEwe(Event({39, 1})); }, ""},
        RuleCase{"WrapMissing", [] { return JudgeWrapEventWithEwe(kNone); }, "assertion 486"},
        RuleCase{"WrapCode", [] { return JudgeWrapEventWithEwe(Event({39, 5})); }, "assertion 749"},
        RuleCase{"NoWrapGood", [] { return JudgeWrapEventWithoutEwe(kNone); }, ""},
        RuleCase{"NoWrapCame", [] { return JudgeWrapEventWithoutEwe(Event({39, 1})); }, "assertion 487"},
        // TD 2.02, the SMI on Event Interrupt flag (bit 16) alone counts.
        RuleCase{"SmiSet", [] { return JudgeSmiOnEventInterrupt(1u << 16); }, ""},
        RuleCase{"SmiClear", [] { return JudgeSmiOnEventInterrupt(0xFFFEFFFFu); }, "assertion 763"},
        // TD 2.02, the TRB after the dequeue position in its segment.
        RuleCase{"NextInSegment", [] { return JudgeNextTrbInSegment(62, 64); }, ""},
        RuleCase{"NextPastSegment", [] { return JudgeNextTrbInSegment(63, 64); }, "silent"},
        RuleCase{"NextFarPastSegment", [] { return JudgeNextTrbInSegment(0xFFFFFFFFu, 64); }, "silent"},
        // TD 2.03, CRCR before the run: RCS first, then any pointer bit.
        RuleCase{"CrcrZero", [] { return JudgeCrcrBeforeRun(0); }, ""},
        RuleCase{"CrcrCrrOnly", [] { return JudgeCrcrBeforeRun(0x8); }, ""},
        RuleCase{"CrcrLowBits", [] { return JudgeCrcrBeforeRun(0x3E); }, ""},
        RuleCase{"CrcrRcs", [] { return JudgeCrcrBeforeRun(1); }, "assertion 541"},
        RuleCase{"CrcrRcsAndPointer", [] { return JudgeCrcrBeforeRun(0x1'0000'0041ull); }, "assertion 541"},
        RuleCase{"CrcrPointer", [] { return JudgeCrcrBeforeRun(0x40); }, "assertion 553"},
        RuleCase{"CrcrPointerHigh", [] { return JudgeCrcrBeforeRun(0x1'0000'0000ull); }, "assertion 553"},
        // TD 2.04, stops.
        RuleCase{"StopGood", [] { return JudgeStopCompletion(Event({33, 24, 0, kAt}), 0); }, ""},
        RuleCase{"StopNone", [] { return JudgeStopCompletion(kNone, 0); }, "text: Command Stop timeout."},
        RuleCase{"StopCode", [] { return JudgeStopCompletion(Event({33, 1, 0, kAt}), 0); },
                 "text: Completion Code was not Command Ring Stopped."},
        RuleCase{"CycleStopNone", [] { return JudgeStopCompletion(kNone, 540); }, "text: Command Stop timeout."},
        RuleCase{"CycleStopCode", [] { return JudgeStopCompletion(Event({33, 23, 0, kAt}), 540); }, "assertion 540"},
        RuleCase{"CycleStopGood", [] { return JudgeStopCompletion(Event({33, 24, 0, kAt}), 540); }, ""},
        // TD 2.04, restarts: empty, then pointer; the code is not looked at.
        RuleCase{"RestartGood", [] { return JudgeRestartCompletion(Event({33, 5, 0, kAt}), kAt, 56); }, ""},
        RuleCase{"RestartNone", [] { return JudgeRestartCompletion(kNone, kAt, 56); },
                 "text: Command execution timeout."},
        RuleCase{"RestartElsewhere", [] { return JudgeRestartCompletion(Event({33, 1, 0, kAt + 16}), kAt, 56); },
                 "assertion 56"},
        RuleCase{"ContinueElsewhere",
                 [] { return JudgeRestartCompletion(Event({33, 1, 0, kAt & 0xFFFFFFFFu}), kAt, 55); }, "assertion 55"},
        // TD 2.04, the stop after the command at the new pointer.
        RuleCase{"SecondStopGood", [] { return JudgeStopAfterNewPointer(Event({33, 24, 0, kAt + 16}), kAt + 16); }, ""},
        RuleCase{"SecondStopNone", [] { return JudgeStopAfterNewPointer(kNone, kAt + 16); },
                 "text: The Completion Code was not Command Ring Stopped."},
        RuleCase{"SecondStopCode", [] { return JudgeStopAfterNewPointer(Event({33, 1, 0, kAt + 16}), kAt + 16); },
                 "text: The Completion Code was not Command Ring Stopped."},
        RuleCase{"SecondStopPointer", [] { return JudgeStopAfterNewPointer(Event({33, 24, 0, kAt}), kAt + 16); },
                 "text: TRB Pointer was not the base address of the command ring + 16."}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

}  // namespace command_ring_rules
