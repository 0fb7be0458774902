// The rules of TD 4.09, TD 4.10 and TD 4.12, without the rig: the slot
// loop's steps, the Negotiate Bandwidth judgement over its Bandwidth Request
// Events, the Set LTV and Force Header completions (each broken in one way
// at a time, and the first rule that breaks decides), the BELT values, what
// a finding logs, and when the Force Header walk goes on.
#include <gtest/gtest.h>
#include <hostctl/controller_command_tests.h>
#include <hostctl/port_walk_tests.h>
#include <hostctl/trb.h>

#include <set>
#include <string>
#include <vector>

#include "suite_fixture.h"

namespace controller_command_rules {

using hostctl::CommandFinding;
using hostctl::SlotLoopStep;

// Checks the rule functions behind the controller command tests by calling them directly with
// event TRBs built by hand, so each rule can be broken without a controller. Parameterised tables
// pair input with the expected loop step, finding or walk flag. The judging functions return a
// CommandFinding, a plain value that records a failure, up to two assertion rows, a text and a
// warning. EnforceFinding then turns such a finding into log lines and a thrown status, which is
// why its tests feed it findings from the same judging functions and read the fixture's captured
// log.
CXHCIEventTrb Event(uint32_t type, uint32_t code, uint32_t slot, uint32_t parameter = 0, uint16_t interrupter = 0) {
  CXHCIEventTrb e;
  // The parameter shares this word with the completion code and is not masked, so it must fit in
  // 24 bits; 0xFFFFFF is the largest that leaves the code intact. Completion(5, 3, 1) gives
  // 0x05000001 here.
  e.words[2] = code << 24 | parameter;
  // The type starts at bit 10 and the slot takes the top byte, with bit 0 set as the cycle bit.
  // For type 33 and slot 3 the word is 0x03008401.
  e.words[3] = type << 10 | slot << 24 | 1u;
  // The interrupter is kept beside the TRB words, since the event itself does not say which ring
  // it arrived on.
  e.interrupter = interrupter;
  return e;
}
// Type 33 is the Command Completion Event; the interrupter stays at its default of 0.
CXHCIEventTrb Completion(uint32_t code, uint32_t slot = 0, uint32_t parameter = 0) {
  return Event(33, code, slot, parameter);
}
// Type 35 is the Bandwidth Request Event. The code defaults to 1, Success, so a table row names a
// code only when it wants that rule broken.
CXHCIEventTrb Request(uint32_t slot, uint16_t interrupter, uint32_t code = 1) {
  return Event(35, code, slot, 0, interrupter);
}

// ---------------------------------------------------------------- the slot loop

struct StepCase {
  uint32_t code;
  // Reaches only the Configure Endpoint rule; the Address Device result must be the same for both
  // values.
  bool nonRemovable;
  SlotLoopStep address;
  SlotLoopStep configure;
};

class SlotLoopStepTest : public testing::TestWithParam<StepCase> {};

TEST_P(SlotLoopStepTest, CompletionCodesSteerTheLoop) {
  const StepCase& c = GetParam();
  EXPECT_EQ(hostctl::AddressDeviceStep(c.code), c.address) << c.code;
  EXPECT_EQ(hostctl::ConfigureEndpointStep(c.code, c.nonRemovable), c.configure) << c.code << " " << c.nonRemovable;
}

constexpr SlotLoopStep kGoOn = SlotLoopStep::GoOn;
constexpr SlotLoopStep kLeave = SlotLoopStep::Leave;
constexpr SlotLoopStep kFail = SlotLoopStep::Fail;

// Most codes of interest appear with both values of nonRemovable, to show where it matters: code
// 35 turns from Fail into Leave for Configure Endpoint, while 7 and 8 do not change. Codes 7 and 8
// also swap roles between the two commands, so one shared mapping could not serve both.
INSTANTIATE_TEST_SUITE_P(
    Codes, SlotLoopStepTest,
    testing::Values(StepCase{1, false, kGoOn, kGoOn}, StepCase{1, true, kGoOn, kGoOn},
                    // Resource Error: no room for the device; for an endpoint a failure.
                    StepCase{7, false, kLeave, kFail}, StepCase{7, true, kLeave, kFail},
                    // Bandwidth Error ends the loop whatever the ports.
                    StepCase{8, false, kFail, kLeave}, StepCase{8, true, kFail, kLeave},
                    // Secondary Bandwidth Error only with built-in devices.
                    StepCase{35, false, kFail, kFail}, StepCase{35, true, kFail, kLeave},
                    StepCase{0, true, kFail, kFail}, StepCase{4, true, kFail, kFail},
                    StepCase{9, true, kFail, kFail}, StepCase{6, true, kFail, kFail}));

// The count must equal slots minus built-in devices exactly: with 4 slots and 1 built-in device, 3
// is used up but 4 is not. In the last check 1 - 2 would wrap to 0xFFFFFFFF in 32 bits and match
// the count, so a bare unsigned subtraction would wrongly answer true.
TEST(SlotsUsedUpTest, TheBuiltInDevicesKeepTheirSlots) {
  EXPECT_TRUE(hostctl::SlotsUsedUp(4, 4, 0));
  EXPECT_FALSE(hostctl::SlotsUsedUp(3, 4, 0));
  EXPECT_TRUE(hostctl::SlotsUsedUp(3, 4, 1));
  EXPECT_FALSE(hostctl::SlotsUsedUp(4, 4, 1));
  EXPECT_FALSE(hostctl::SlotsUsedUp(2, 4, 1));
  // More built-in devices than slots: never used up.
  EXPECT_FALSE(hostctl::SlotsUsedUp(0xFFFFFFFFu, 1, 2));
}

// ---------------------------------------------------------------- Negotiate Bandwidth

struct NegotiateCase {
  const char* name;
  CXHCIEventTrb completion;
  std::vector<CXHCIEventTrb> requests;
  // The slots that may be asked to give up bandwidth, each at most once. A candidate that gets no
  // request is no failure, as with slots 2 and 4 in SomeCandidatesUnasked.
  std::set<uint8_t> candidates;
  // The interrupter on which the requests have to arrive.
  uint32_t target;
  bool failed;
  // Zero means no row, which holds for a pass but also for the failure in OtherType, so the failed
  // flag has to be compared on its own.
  uint32_t assertion;
};

class NegotiateJudgementTest : public testing::TestWithParam<NegotiateCase> {};

TEST_P(NegotiateJudgementTest, FirstBrokenRuleDecides) {
  const NegotiateCase& c = GetParam();
  const CommandFinding f = hostctl::JudgeNegotiateBandwidth(c.completion, c.requests, c.candidates, c.target);
  EXPECT_EQ(f.failed, c.failed);
  EXPECT_EQ(f.assertion, c.assertion);
  // This judgement names one row at most and no text, whichever rule breaks.
  EXPECT_EQ(f.alsoAssertion, 0u);
  EXPECT_EQ(f.text, nullptr);
}

// CommandRefused carries a valid request and still gets 287, so the completion is judged before
// the events. LaterOneOnAnotherInterrupter has a good first request for target 1 and a second on
// interrupter 2, which proves that judging does not stop at the first event.
INSTANTIATE_TEST_SUITE_P(
    Events, NegotiateJudgementTest,
    testing::Values(
        NegotiateCase{"OneEachForTwo", Completion(1, 1), {Request(3, 2), Request(2, 2)}, {2, 3}, 2, false, 0},
        NegotiateCase{"SomeCandidatesUnasked", Completion(1, 1), {Request(3, 1)}, {2, 3, 4}, 1, false, 0},
        NegotiateCase{"CommandRefused", Completion(5, 1), {Request(2, 0)}, {2}, 0, true, 287},
        NegotiateCase{"NoCompletionCode", Completion(0, 1), {Request(2, 0)}, {2}, 0, true, 287},
        NegotiateCase{"NoRequest", Completion(1, 1), {}, {2}, 0, true, 152},
        NegotiateCase{"NoCandidates", Completion(1, 1), {}, {}, 0, true, 152},
        NegotiateCase{"OtherType", Completion(1, 1), {Event(33, 1, 2, 0, 0)}, {2}, 0, true, 0},
        NegotiateCase{"ForTheCommandedSlot", Completion(1, 1), {Request(1, 0)}, {2}, 0, true, 153},
        NegotiateCase{"SameSlotTwice", Completion(1, 1), {Request(2, 0), Request(2, 0)}, {2, 3}, 0, true, 153},
        NegotiateCase{"NotSuccess", Completion(1, 1), {Request(2, 3, 8)}, {2}, 3, true, 154},
        // The slot is judged before the code, the code before the interrupter.
        NegotiateCase{"WrongSlotAndCode", Completion(1, 1), {Request(9, 0, 8)}, {2}, 0, true, 153},
        NegotiateCase{"WrongCodeAndTarget", Completion(1, 1), {Request(2, 0, 8)}, {2}, 1, true, 154},
        NegotiateCase{"OnInterrupter0", Completion(1, 1), {Request(2, 0)}, {2}, 1, true, 203},
        NegotiateCase{"LaterOneOnAnotherInterrupter", Completion(1, 1), {Request(2, 1), Request(3, 2)}, {2, 3}, 1,
                      true, 203}),
    [](const testing::TestParamInfo<NegotiateCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- Set LTV and Force Header

struct CompletionCase {
  const char* name;
  CXHCIEventTrb event;
  // HCIVERSION as the controller reports it; the Completion Parameter is judged from 0x110
  // upwards, so 0x10F with parameter 1 passes both commands.
  uint16_t version;
  bool ltvFailed;
  uint32_t ltvAssertion;     // Set LTV's row
  bool ltvWarning;           // Set LTV only warns of the Slot ID
  uint32_t headerAssertion;  // Force Header's rows
  // The second row of a Force Header failure, used when a Slot ID breaks two rules at once; 0 when
  // there is none.
  uint32_t headerAlso;
  const char* headerText;
  bool headerFailed;
};

// Has no line end: the finding holds the bare text, and the newline appears only in the logged
// line.
constexpr const char* kNotSuccess = "Completion Code isn't Success.";

class ControllerCompletionTest : public testing::TestWithParam<CompletionCase> {};

TEST_P(ControllerCompletionTest, SetLtvAndForceHeaderJudgeInOrder) {
  const CompletionCase& c = GetParam();
  const CommandFinding ltv = hostctl::JudgeSetLtvCompletion(c.event, c.version);
  EXPECT_EQ(ltv.failed, c.ltvFailed) << "Set LTV";
  EXPECT_EQ(ltv.assertion, c.ltvAssertion) << "Set LTV";
  EXPECT_EQ(ltv.slotIdWarning, c.ltvWarning) << "Set LTV";
  // Set LTV failures carry no text even for a bad completion code, unlike Force Header.
  EXPECT_EQ(ltv.text, nullptr);
  const CommandFinding header = hostctl::JudgeForceHeaderCompletion(c.event, c.version);
  EXPECT_EQ(header.failed, c.headerFailed) << "Force Header";
  EXPECT_EQ(header.assertion, c.headerAssertion) << "Force Header";
  EXPECT_EQ(header.alsoAssertion, c.headerAlso) << "Force Header";
  // A null text becomes an empty string first, because constructing std::string from a null
  // pointer is undefined.
  EXPECT_EQ(header.text == nullptr ? std::string() : std::string(header.text),
            c.headerText == nullptr ? std::string() : std::string(c.headerText));
  EXPECT_FALSE(header.slotIdWarning);
}

// ErrorWithSlotAndParameter breaks three rules and reports only the code's row. In
// SlotIdAndParameter the commands part: Set LTV keeps its Slot ID warning and goes on to fail with
// 744, whereas Force Header stops at the Slot ID and never reports 744.
INSTANTIATE_TEST_SUITE_P(
    Events, ControllerCompletionTest,
    testing::Values(
        CompletionCase{"Good", Completion(1), 0x120, false, 0, false, 0, 0, nullptr, false},
        CompletionCase{"TrbError", Completion(5), 0x120, true, 288, false, 54, 0, kNotSuccess, true},
        CompletionCase{"NoEvent", Completion(0), 0x120, true, 288, false, 54, 0, kNotSuccess, true},
        CompletionCase{"ErrorWithSlotAndParameter", Completion(5, 3, 1), 0x120, true, 288, false, 54, 0, kNotSuccess, true},
        CompletionCase{"NotACompletionEvent", Event(32, 1, 0), 0x120, true, 0, false, 0, 0, nullptr, true},
        // Set LTV only warns of a Slot ID; Force Header fails with both rows.
        CompletionCase{"SlotId", Completion(1, 3), 0x120, false, 0, true, 161, 743, nullptr, true},
        CompletionCase{"SlotIdAndParameter", Completion(1, 1, 2), 0x120, true, 744, true, 161, 743, nullptr, true},
        CompletionCase{"Parameter", Completion(1, 0, 0x800000), 0x120, true, 744, false, 744, 0, nullptr, true},
        CompletionCase{"ParameterAt110", Completion(1, 0, 1), 0x110, true, 744, false, 744, 0, nullptr, true},
        CompletionCase{"ParameterBelow110", Completion(1, 0, 1), 0x10F, false, 0, false, 0, 0, nullptr, false},
        CompletionCase{"ParameterAt100", Completion(1, 0, 0xFFFFFF), 0x100, false, 0, false, 0, 0, nullptr, false}),
    [](const testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.name); });

// Each pass covers 1024 values starting at 0x400 * (pass + 1), so pass 1 with j 0x155 gives 0x800
// + 0x155 = 0x955.
TEST(BeltValueTest, ThreePassesFrom0x400To0xFFF) {
  EXPECT_EQ(hostctl::BeltValue(0, 0), 0x400u);
  EXPECT_EQ(hostctl::BeltValue(0, 1023), 0x7FFu);
  EXPECT_EQ(hostctl::BeltValue(1, 0), 0x800u);
  EXPECT_EQ(hostctl::BeltValue(1, 0x155), 0x955u);
  EXPECT_EQ(hostctl::BeltValue(2, 0), 0xC00u);
  EXPECT_EQ(hostctl::BeltValue(2, 1023), 0xFFFu);
  // A set drops duplicates, so 3072 entries between 0x400 and 0xFFF, a range of exactly 3072
  // values, prove that no value is missing or repeated.
  std::set<uint32_t> all;
  for (uint32_t pass = 0; pass < 3; ++pass)
    for (uint32_t j = 0; j < 1024; ++j) all.insert(hostctl::BeltValue(pass, j));
  EXPECT_EQ(all.size(), 3072u);
  EXPECT_EQ(*all.begin(), 0x400u);
  EXPECT_EQ(*all.rbegin(), 0xFFFu);
}

TEST(ForceHeaderPacketsTest, LmpTpThenDphWithASlot) {
  const auto packets = hostctl::ForceHeaderPackets();
  // Has to be an ASSERT, as the lines below index three elements.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_STREQ(packets[0].name, "LMP");
  EXPECT_EQ(packets[0].type, 0u);
  EXPECT_FALSE(packets[0].withSlot);
  EXPECT_STREQ(packets[1].name, "TP");
  EXPECT_EQ(packets[1].type, 4u);
  EXPECT_FALSE(packets[1].withSlot);
  EXPECT_STREQ(packets[2].name, "DPH");
  EXPECT_EQ(packets[2].type, 8u);
  EXPECT_TRUE(packets[2].withSlot);
}

// ---------------------------------------------------------------- what a finding logs

class EnforceFindingTest : public hostctltest::SuiteFixture {};

// A default finding is a pass, and a Slot ID warning alone must neither throw nor write a line
// here.
TEST_F(EnforceFindingTest, PassesAndWarningsLogNothing) {
  CommandFinding warned;
  warned.slotIdWarning = true;
  EXPECT_EQ(Thrown([&] { hostctl::EnforceFinding({}); }), 0u);
  EXPECT_EQ(Thrown([&] { hostctl::EnforceFinding(warned); }), 0u);
  EXPECT_TRUE(log->lines.empty()) << log->All();
}

// The text comes before the row, and the thrown status is also the one recorded with the text
// line.
TEST_F(EnforceFindingTest, AFailureLogsItsTextThenItsRowsAndThrowsFail) {
  CXHCIEventTrb event = Completion(5);
  EXPECT_EQ(Thrown([&] { hostctl::EnforceFinding(hostctl::JudgeForceHeaderCompletion(event, 0x120)); }), 0x80000000u);
  ASSERT_EQ(log->lines.size(), 2u) << log->All();
  EXPECT_EQ(log->lines[0].text, "Completion Code isn't Success.\n");
  EXPECT_EQ(log->lines[0].status, 0x80000000u);
  EXPECT_NE(log->lines[1].text.find("4.6.1.5"), std::string::npos) << log->lines[1].text;
}

// Slot 1 with a Success code gives rows 161 and 743 and no text, so the log holds two lines, in
// that order.
TEST_F(EnforceFindingTest, BothSlotIdRowsAreLogged) {
  CXHCIEventTrb event = Completion(1, 1);
  EXPECT_EQ(Thrown([&] { hostctl::EnforceFinding(hostctl::JudgeForceHeaderCompletion(event, 0x120)); }), 0x80000000u);
  ASSERT_EQ(log->lines.size(), 2u) << log->All();
  EXPECT_NE(log->lines[0].text.find("4.6.16.1"), std::string::npos) << log->lines[0].text;
  EXPECT_NE(log->lines[1].text.find("6.4.2.2.1"), std::string::npos) << log->lines[1].text;
}

TEST_F(EnforceFindingTest, ARowAloneAndAFailureWithoutALine) {
  CXHCIEventTrb parameter = Completion(1, 0, 1);
  EXPECT_EQ(Thrown([&] { hostctl::EnforceFinding(hostctl::JudgeSetLtvCompletion(parameter, 0x110)); }), 0x80000000u);
  ASSERT_EQ(log->lines.size(), 1u) << log->All();
  EXPECT_NE(log->lines[0].text.find("6.4.2.2.2"), std::string::npos) << log->lines[0].text;
  // The second half expects an empty log, so the line from the first failure has to go.
  log->lines.clear();
  // A wrong event type fails without row or text: the throw is then the only sign of the failure.
  CXHCIEventTrb transfer = Event(32, 1, 0);
  EXPECT_EQ(Thrown([&] { hostctl::EnforceFinding(hostctl::JudgeSetLtvCompletion(transfer, 0x110)); }), 0x80000000u);
  EXPECT_TRUE(log->lines.empty()) << log->All();
}

// ---------------------------------------------------------------- the walk

struct WalkCase {
  TEST_STATUS status;
  bool goesOn;
};

class ForceHeaderWalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(ForceHeaderWalkTest, FlagsKeptOnlyWhileTheCallsPass) {
  // Starts non-zero so that a cleared flag can be told from an untouched one.
  uint8_t flags = 0x02;
  // The status must come back unchanged in either case; the walk is steered through the flags
  // alone.
  EXPECT_EQ(hostctl::EndPortWalkCall(GetParam().status, &flags), GetParam().status);
  EXPECT_EQ(flags, GetParam().goesOn ? 0x02 : 0x00) << std::hex << GetParam().status;
}

// Keeping the flags takes more than one accepted bit: 0x08000000 keeps them, but 0x48000000, which
// adds 0x40000000, clears them. A status of 0 clears them too, so the absence of failure bits is
// not enough.
INSTANTIATE_TEST_SUITE_P(Statuses, ForceHeaderWalkTest,
                         testing::Values(WalkCase{0x00000001u, true}, WalkCase{0x08000000u, true},
                                         WalkCase{0x04000000u, true}, WalkCase{0x08000001u, true},
                                         WalkCase{0x40000001u, false}, WalkCase{0x80000001u, false},
                                         WalkCase{0x48000000u, false}, WalkCase{0x00000000u, false},
                                         WalkCase{0x10000000u, false}));

}  // namespace controller_command_rules
