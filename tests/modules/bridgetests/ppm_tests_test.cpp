// The PPM command tests and TD 3.2 on simulated bridges, each run alone: what
// every test leaves behind (the PPM reset last, no read pending on the
// status endpoint, whatever the PPM did), and the lines and rows of the
// waits a misbehaving PPM can stretch.
#include <bridgetests/exports.h>
#include <bridgetests/policy_manager.h>
#include <bridgetests/response_checks.h>

#include <corekit/exceptions.h>
#include <rigsim/bench.h>
#include <rigsim/controller.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

using TestFunction = TEST_STATUS (*)(tagKX_IOPTRS*, uint8_t, uint8_t);

// Gives the capability test the three-argument shape of the others by passing 0 for its last two
// arguments, so that all four fit in one table.
TEST_STATUS CapabilityTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex) {
  return Bridge_TD_3_02_BridgeCapabilityDescriptorTest(context, state, configIndex, 0, 0);
}

struct TestEntry {
  const char* name;
  TestFunction run;
};
const TestEntry kTests[] = {{"td_3_2", CapabilityTest},
                       {"td_4_1", Bridge_TD_4_01_PPMResetCommandTest},
                       {"td_4_2", Bridge_TD_4_02_CancelCommandTest},
                       {"td_4_3", Bridge_TD_4_03_ACK_PCR_PANCommandTest}};
// Apart from the plain bridge these profiles misbehave at different points, so the tests leave by
// different paths. The closing reset has to follow on each of them.
const char* const kProfiles[] = {"bridge-hs", "bridge-hs-silent", "bridge-answer-after-reset",
                                 "bridge-cancel-not-reported", "bridge-hs-silent-acknowledge"};

// Runs each test against each profile: four tests on five profiles give twenty cases, each on its
// own freshly plugged bridge.
class PpmTestEndTest : public BridgeBenchFixture,
                       public ::testing::WithParamInterface<std::tuple<TestEntry, const char*>> {};

TEST_P(PpmTestEndTest, EndsWithAResetAndNoReadPending) {
  const auto& [test, profile] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Plug(profile));
  // The returned status is ignored on purpose. It may differ from profile to profile, while the
  // two checks below must hold for any outcome.
  test.run(&context, 2, 0);
  // Collects the log so that a failure message can show how far the test got.
  std::string lines;
  for (const auto& line : logger.lines) lines += line.text + "\n";
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(Codes().empty()) << lines;
  EXPECT_EQ(Codes().back(), kPpmReset) << "the closing reset";
  // A read still pending here could take the answer meant for the next test and would refer to
  // buffers of the one that has ended.
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u) << "a read left pending";
}

INSTANTIATE_TEST_SUITE_P(Runs, PpmTestEndTest, ::testing::Combine(::testing::ValuesIn(kTests), ::testing::ValuesIn(kProfiles)),
                         [](const auto& info) {
                           // Dashes are not allowed in test names. An example of the result is
                           // td_3_2_bridge_hs_silent.
                           std::string name = std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(BridgeBenchFixture, APpmThatDoesNotAnswerItsResetEndsTheCapabilityChecksThere) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs-silent"));
  CapabilityTest(&context, 2, 0);
  // Looks for the text anywhere in a line and whatever its status, so that the absence checked
  // below is not merely a difference in prefix or level.
  const auto contains = [&](const std::string& text) {
    return std::any_of(logger.lines.begin(), logger.lines.end(),
                       [&](const auto& line) { return line.text.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(contains("PPM Reset Command did not respond correctly. Skipping."));
  // This line belongs to the step after the reset, so its absence shows that the test stopped
  // there.
  EXPECT_FALSE(contains("Enabling Command Completed notifications."));
}

TEST_F(BridgeBenchFixture, ABridgeWithoutAPpmIsSkippedWithoutACommand) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-cap-neither-ppm-nor-billboard"));
  // The four tests run one after the other on the same bridge. A single command from any of them,
  // even a closing reset, would show in the list.
  for (const TestEntry& test : kTests) test.run(&context, 2, 0);
  EXPECT_TRUE(Codes().empty());
  EXPECT_TRUE(logger.Has(kInfo, "Bridge Interface does not support PPM.  Skipping."));
}

// A PPM that never gives the awaited answer but keeps answering: each wait
// ends after eight answers, as if it had timed out.
TEST_F(BridgeBenchFixture, EndlessAnswersEndTheWaitsAfterEight) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-endless-answers"));
  Bridge_TD_4_01_PPMResetCommandTest(&context, 2, 0);
  // The eighth answer is reported as a timeout although the PPM is still talking. Without such a
  // limit the wait would go on as long as the PPM does.
  EXPECT_TRUE(logger.Has(kError, "PPM Response #8: timed out, No PPM Reset Response received."));
  EXPECT_FALSE(logger.HasText("PPM Response #9: received non-Reset PPM Response"));
  // A non-zero count is enough here, as a row may be logged more than once.
  for (unsigned row : {421u, 458u, 459u}) EXPECT_NE(std::count(tags.begin(), tags.end(), row), 0) << row;
  // The second test's rows have to be judged alone, so those of the first are dropped. The logged
  // lines are kept, and the text looked for next belongs to the cancel test.
  tags.clear();
  Bridge_TD_4_02_CancelCommandTest(&context, 2, 0);
  EXPECT_TRUE(logger.Has(kError, "PPM Response #8: timed out, No Cancel received."));
  for (unsigned row : {454u, 455u}) EXPECT_NE(std::count(tags.begin(), tags.end(), row), 0) << row;
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

// A CANCEL with nothing outstanding must STALL: one that is answered is
// reported as such, with its row.
TEST_F(BridgeBenchFixture, AnAnsweredCancelWithNothingOutstandingIsReported) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-cancel-when-idle"));
  Bridge_TD_4_02_CancelCommandTest(&context, 2, 0);
  EXPECT_TRUE(logger.Has(kError, "Cancel Command Request succeeded (expected STALL)."));
  // Exactly one: the same fault must not be reported twice.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 499u), 1);
}

// TD 4.6 sends GET_CONNECTOR_CAPABILITY with a Data Length of 0 but for the
// one malformed command, whose Data Length of 1 the PPM must refuse.
TEST_F(BridgeBenchFixture, OnlyTheMalformedConnectorCapabilityHasADataLength) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs"));
  Bridge_TD_4_06_GetConnectorCapabilityCommandTest(&context, 2, 0, 1);
  size_t withLength = 0, sent = 0;
  for (const auto& block : model->Commands()) {
    // The first byte of a block is the command code and the second its Data Length. The reset,
    // enable and acknowledgement commands are passed over.
    if (block[0] != 0x07) continue;
    ++sent;
    if (block[1] != 0) ++withLength;
  }
  // Guards the count below: with too few commands sent, a single one with a length would say
  // little about the well-formed ones.
  EXPECT_GE(sent, 3u);
  EXPECT_EQ(withLength, 1u);
}

// A PPM whose answers to one command carry a CCI bit they must not: the
// test of that command logs the field's own row of its table.
struct AnswerBitCase {
  // A command code paired with the CCI bits to put into its answers, and the row that the test of
  // that command must log for them.
  const char* name;
  TestFunction run;
  const char* answerBits;
  unsigned row;
};
std::ostream& operator<<(std::ostream& os, const AnswerBitCase& c) { return os << c.name; }

class AnswerBitTest : public BridgeBenchFixture, public ::testing::WithParamInterface<AnswerBitCase> {};

TEST_P(AnswerBitTest, LogsTheFieldsRow) {
  const AnswerBitCase& c = GetParam();
  // The case's text is spliced in as the value of answerBits. For "cancel_error" the PPM gets {
  // "connectors": 2, "answerBits": { "0x02": "0x40000000" } }.
  ASSERT_NO_FATAL_FAILURE(
      Plug("bridge-hs", kUsb2Port, std::string(R"({ "connectors": 2, "answerBits": )") + c.answerBits + " }"));
  c.run(&context, 2, 0);
  // Other rows may be logged as well, since a wrong bit can break more than one rule; the field's
  // own row must be among them.
  EXPECT_NE(std::find(tags.begin(), tags.end(), c.row), tags.end()) << testing::PrintToString(tags);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, AnswerBitTest,
    ::testing::Values(
        // The Error Indicator (bit 30) in the CANCEL's answer.
        AnswerBitCase{"cancel_error", Bridge_TD_4_02_CancelCommandTest, R"({ "0x02": "0x40000000" })", 150},
        // Command Completed (bit 31) in the acknowledgement's answer.
        AnswerBitCase{"acknowledge_command_completed", Bridge_TD_4_03_ACK_PCR_PANCommandTest,
                      R"({ "0x04": "0x80000000" })", 169}),
    [](const auto& info) { return std::string(info.param.name); });

// A PPM that fails one command of a test (the n-th of its code since the
// bridge was plugged in; the frame's initialisation sends the first reset,
// enable and acknowledgement): the step's own outcome, its rows, and what
// the test no longer does after a step that ends it.
struct StepFailureCase {
  // Pairs a fault given to the PPM with what it does to the log. `line` must appear with `status`,
  // and `notReached` is a line from a later step that shows whether the test went on.
  const char* name;
  TestFunction run;
  const char* ppm;
  TEST_STATUS status;  // of `line`
  const char* line;
  const char* notReached;  // nullptr: the test goes on
  // The complete list in ascending order, repeats included. An empty list says that the failure is
  // logged as a line without any row.
  std::vector<unsigned> rows;
};
std::ostream& operator<<(std::ostream& os, const StepFailureCase& c) { return os << c.name; }

class StepFailureTest : public BridgeBenchFixture, public ::testing::WithParamInterface<StepFailureCase> {};

TEST_P(StepFailureTest, EndsOrGoesOnWithTheStepsOutcome) {
  const StepFailureCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs", kUsb2Port, c.ppm));
  c.run(&context, 2, 0);
  std::string lines;
  // Puts the top byte of the status before the text, so that a line logged with an unexpected
  // status can be told apart in the failure message.
  for (const auto& line : logger.lines) lines += std::to_string(line.status >> 24) + ":" + line.text + "\n";
  EXPECT_TRUE(Logged(logger, c.status, c.line)) << c.line << "\n" << lines;
  // A null pointer marks the cases where the test continues, so there is nothing whose absence
  // could be checked.
  if (c.notReached != nullptr) { EXPECT_FALSE(logger.HasText(c.notReached)) << c.notReached; }
  // Sorted in a copy, because the order in which rows are logged is not part of what is tested.
  // Repeats stay, so a row logged twice has to stand twice in the case, as 458 does in one of
  // them.
  std::vector<unsigned> rows = tags;
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, c.rows);
  ASSERT_FALSE(Codes().empty());
  // Holds even where the failing command was itself a reset: the fault hits one occurrence of the
  // code, and the closing reset is a later one.
  EXPECT_EQ(Codes().back(), kPpmReset) << "the closing reset";
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u) << "a read left pending";
}

// Builds the JSON for one failing command by joining adjacent string literals, so `code` and `how`
// must be literals and `at` a bare number. KX_FAIL("0x01", 2, "stall") gives { "failCommands": [ {
// "command": "0x01", "at": 2, "as": "stall" } ] }.
#define KX_FAIL(code, at, how) R"({ "failCommands": [ { "command": ")" code R"(", "at": )" #at R"(, "as": ")" how R"(" } ] })"

// The initialisation uses up the first 0x01, 0x05 and 0x04, so a test's own first use of these is
// number 2. It sends no 0x06 or 0x02, and those start at 1. In the acknowledge test, 0x04 number 2
// therefore answers the first capability command, number 3 the second, and number 4 is the
// repeated one. Adding a command to the initialisation shifts these numbers.
INSTANTIATE_TEST_SUITE_P(
    Steps, StepFailureTest,
    ::testing::Values(
        StepFailureCase{"reset_first_reset", Bridge_TD_4_01_PPMResetCommandTest, KX_FAIL("0x01", 2, "stall"), kAbort,
                        "PPM Reset Command did not respond correctly. Skipping.",
                        "Enabling Command Completed notifications.", {421}},
        StepFailureCase{"reset_enable", Bridge_TD_4_01_PPMResetCommandTest, KX_FAIL("0x05", 2, "stall"), kAbort,
                        "Set Notification Enable Command did not respond correctly.  Skipping.",
                        "Confirming that Reset Completed Indicator is cleared.", {}},
        StepFailureCase{"reset_second_reset", Bridge_TD_4_01_PPMResetCommandTest, KX_FAIL("0x01", 3, "stall"), kAbort,
                        "PPM Reset Command did not succeed.  Skipping.",
                        "Sending Set Notification Enable Command immediately followed by a PPM Reset Command.", {}},
        StepFailureCase{"reset_back_to_back_enable", Bridge_TD_4_01_PPMResetCommandTest, KX_FAIL("0x05", 3, "stall"),
                        kAbort, "PPM Set Notification Enable Command failed. (status: 0x00000000, 0x80004008)",
                        "PPM Response #1: received PPM Reset Response.", {}},
        StepFailureCase{"reset_back_to_back_reset", Bridge_TD_4_01_PPMResetCommandTest, KX_FAIL("0x01", 4, "stall"),
                        kAbort, "PPM Reset Command failed. (status: 0x00000000, 0x80004008)",
                        "PPM Response #1: received non-Reset PPM Response", {421}},
        // Neither Reset Completed nor alone: only the missing bit is reported.
        StepFailureCase{"reset_answer_busy_without_reset_completed", Bridge_TD_4_01_PPMResetCommandTest,
                        R"({ "faults": [ "resetWithoutResetCompleted", "resetWithBusy" ] })", kError,
                        "PPM Response #2: timed out, No PPM Reset Response received.", nullptr,
                        {111, 114, 131, 133, 421, 458, 458, 459}},
        StepFailureCase{"cancel_capability_start", Bridge_TD_4_02_CancelCommandTest, KX_FAIL("0x06", 1, "stall"),
                        kAbort, "PPM Get Capability Command failed. (status: 0x00000000, 0x80004008)",
                        "Sending Cancel Command after acknowledging PPM Response.  (Expecting STALL.)", {}},
        StepFailureCase{"cancel_cancel_start", Bridge_TD_4_02_CancelCommandTest, KX_FAIL("0x02", 1, "stall"), kAbort,
                        "Cancel Command failed. (status: 0x00000000, 0x80004008)",
                        "PPM Response #1: received Cancel Response.", {}},
        StepFailureCase{"cancel_acknowledgement_stalls", Bridge_TD_4_02_CancelCommandTest, KX_FAIL("0x04", 2, "stall"),
                        kAbort, "ACK_PCR_PAN Command STALLed.  (Expected Success)", "  ACK_PCR_PAN Succeeded.", {}},
        StepFailureCase{"cancel_acknowledgement_error", Bridge_TD_4_02_CancelCommandTest, KX_FAIL("0x04", 2, "error"),
                        kAbort, "ACK_PCR_PAN Command did not succeed.  (status = 0x00000000, 0x80004004, 0x80000000)",
                        "  ACK_PCR_PAN Succeeded.", {}},
        StepFailureCase{"cancel_initialization", Bridge_TD_4_02_CancelCommandTest, KX_FAIL("0x01", 2, "stall"), kAbort,
                        "Initialization failed.  Skipping...",
                        "Sending Cancel Command after acknowledging PPM Response.  (Expecting STALL.)", {}},
        StepFailureCase{"cancel_idle_cancel_error", Bridge_TD_4_02_CancelCommandTest, KX_FAIL("0x02", 2, "error"),
                        kError, "Cancel Command Request failed, but did not STALL. (status = 0x80004004)", nullptr,
                        {499}},
        // Taken, never answered: not stalled, and no failure of the request.
        StepFailureCase{"cancel_idle_cancel_taken_unanswered", Bridge_TD_4_02_CancelCommandTest,
                        R"({ "faults": [ "cancelWhenIdle" ], "failCommands": [ { "command": 2, "at": 2, "as": "unanswered" } ] })",
                        kError, "Cancel Command Request succeeded (expected STALL).", nullptr, {499}},
        StepFailureCase{"acknowledge_first_capability", Bridge_TD_4_03_ACK_PCR_PANCommandTest, KX_FAIL("0x06", 1, "stall"),
                        kAbort, "Get Capability Command did not respond correctly. Skipping.",
                        "Calling ACK_PCR_PAN to acknowledge Get Capability Command.", {}},
        StepFailureCase{"acknowledge_first_acknowledgement", Bridge_TD_4_03_ACK_PCR_PANCommandTest,
                        KX_FAIL("0x04", 2, "stall"), kAbort, "ACK_PCR_PAN Command did not respond correctly. Skipping",
                        "Calling Get Capability again.", {}},
        StepFailureCase{"acknowledge_second_capability", Bridge_TD_4_03_ACK_PCR_PANCommandTest,
                        KX_FAIL("0x06", 2, "stall"), kAbort, "Get Capability Command did not respond correctly. Skipping.",
                        "Calling ACK_PCR_PAN to acknowledge previous ACK_PCR_PAN Command (STALL expected)", {}},
        StepFailureCase{"acknowledge_second_acknowledgement", Bridge_TD_4_03_ACK_PCR_PANCommandTest,
                        KX_FAIL("0x04", 3, "stall"), kAbort, "ACK_PCR_PAN Command did not respond correctly. Skipping",
                        "Calling ACK_PCR_PAN to acknowledge previous ACK_PCR_PAN Command (STALL expected)", {}},
        // Neither stalled nor completed: reported, and the test goes on.
        StepFailureCase{"acknowledge_repeated_acknowledgement", Bridge_TD_4_03_ACK_PCR_PANCommandTest,
                        KX_FAIL("0x04", 4, "error"), kAbort, "ACK_PCR_PAN Command did not respond correctly. Skipping",
                        nullptr, {}},
        StepFailureCase{"acknowledge_reset", Bridge_TD_4_03_ACK_PCR_PANCommandTest, KX_FAIL("0x01", 2, "stall"), kAbort,
                        "PPM Reset Command failed.",
                        "Calling ACK_PCR_PAN to acknowledge PPM Reset Command (STALL expected)", {}}),
    [](const auto& info) { return std::string(info.param.name); });
#undef KX_FAIL

// After the CANCEL that must STALL comes the next initialisation's reset; a
// CANCEL answered instead is acknowledged first.
class IdleCancelTest : public BridgeBenchFixture,
                       public ::testing::WithParamInterface<std::pair<const char*, uint8_t>> {};

// Tells the two outcomes apart by the code that directly follows the second CANCEL. The first
// CANCEL is sent with a command outstanding, the second with none.
TEST_P(IdleCancelTest, AnAnsweredCancelIsAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(Plug(GetParam().first));
  Bridge_TD_4_02_CancelCommandTest(&context, 2, 0);
  // A copy, so that the iterators below stay valid and refer to one list.
  const std::vector<uint8_t> codes = Codes();
  const auto first = std::find(codes.begin(), codes.end(), kPpmCancel);
  // Has to be fatal, because the next search starts one past this position.
  ASSERT_NE(first, codes.end());
  const auto second = std::find(first + 1, codes.end(), kPpmCancel);
  ASSERT_NE(second, codes.end());
  // Also fatal: the following check reads the element after the second CANCEL.
  ASSERT_NE(second + 1, codes.end());
  EXPECT_EQ(second[1], GetParam().second);
}

// bridge-hs refuses the idle CANCEL, so there is nothing to acknowledge and a reset comes next.
// The other profile answers it, and that answer must be acknowledged before anything else is sent.
INSTANTIATE_TEST_SUITE_P(Profiles, IdleCancelTest,
                         ::testing::Values(std::pair{"bridge-hs", kPpmReset},
                                           std::pair{"bridge-cancel-when-idle", kPpmAckPcrPan}),
                         [](const auto& info) {
                           std::string name = info.param.first;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(SharedProcedureTest, APowerDeliveryQuestionWithoutAnAnswerEndsTheTest) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({ "connectors": 2 }, "silent": true)", false));
  // The failure has to arrive as an exception, since the return value can merely say yes or no
  // about Power Delivery. ADD_FAILURE catches a call that returns normally.
  try {
    manager->CheckPowerDeliverySupport();
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    // The full text is compared because it is what the operator gets to read.
    EXPECT_STREQ(e.what(), "Get Capability Command did not succeed. Skipping.");
  }
}

// What the PPM reports as its capability, the answer expected from it and the line that tells the
// operator.
struct PdCase {
  const char* name;
  const char* ppm;
  bool supported;
  const char* line;
};
std::ostream& operator<<(std::ostream& os, const PdCase& c) { return os << c.name; }

class PowerDeliveryTest : public SharedProcedureTest, public ::testing::WithParamInterface<PdCase> {};

TEST_P(PowerDeliveryTest, ReadsTheCapability) {
  // Start must have succeeded before the capability is asked for, since the manager used below
  // comes from it.
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().ppm));
  EXPECT_EQ(manager->CheckPowerDeliverySupport(), GetParam().supported);
  EXPECT_TRUE(logger.Has(kInfo, GetParam().line)) << GetParam().line;
}

// The first two cases differ in one byte, which moves the version in the line from 3.00 to 3.20.
// The last two differ in the first byte alone: with 00 there the answer is no, although the
// version bytes still read the same as in the 3.20 case.
INSTANTIATE_TEST_SUITE_P(
    Capabilities, PowerDeliveryTest,
    ::testing::Values(
        PdCase{"pd_3_00", R"({ "capability": "04 00 00 00 02 00 00 00 00 00 20 01 00 03 00 02" })", true,
               "Device Under Test supports Power Delivery version 3.00"},
        PdCase{"pd_3_20", R"({ "capability": "04 00 00 00 02 00 00 00 00 00 20 01 20 03 00 02" })", true,
               "Device Under Test supports Power Delivery version 3.20"},
        PdCase{"no_pd", R"({ "capability": "00 00 00 00 02 00 00 00 00 00 20 01 20 03 00 02" })", false,
               "Device Under Test does not support Power Delivery."}),
    [](const auto& info) { return std::string(info.param.name); });

// A connector's capability and the operator's simulated answer, with the roles and the line that
// must follow from the two together.
struct RolesCase {
  const char* name;
  const char* connectorCapability;  // operation mode, then provider (bit 0) and consumer (bit 1)
  // The position in the offered list, counted from 0, so its meaning depends on the list: 1 is the
  // source for a provider and the sink for a consumer.
  uint32_t choice;
  std::vector<std::string> offered;  // empty: nothing asked
  // The roles returned, which are false for both when nothing was asked or the choice was not
  // usable.
  bool sink, source;
  const char* line;
};
std::ostream& operator<<(std::ostream& os, const RolesCase& c) { return os << c.name; }

class PdRolesTest : public SharedProcedureTest, public ::testing::WithParamInterface<RolesCase> {};

TEST_P(PdRolesTest, OffersTheRolesTheConnectorCanTake) {
  const RolesCase& c = GetParam();
  // Puts the two capability bytes into the PPM's description, for example { "connectors": 2,
  // "connectorCapability": "04 03" }.
  const std::string ppm = std::string("{ \"connectors\": 2, \"connectorCapability\": \"") +
                          c.connectorCapability + "\" }";
  ASSERT_NO_FATAL_FAILURE(Start(ppm));
  // The answer has to be in place before the call, because the question is asked inside it.
  userInput.choice = c.choice;
  const PDRoles roles = GetConnectorPDRoles(*helper, *manager, 1);
  // Compares the texts and their order, since the operator's choice is turned into a role by its
  // position.
  EXPECT_EQ(userInput.offered, c.offered);
  // With nothing offered, no question was put and there is no text to compare.
  if (!c.offered.empty()) { EXPECT_EQ(userInput.asked, "Select the PD Modes that Connector 1 supports."); }
  EXPECT_EQ(roles.sink, c.sink);
  EXPECT_EQ(roles.source, c.source);
  EXPECT_TRUE(logger.Has(kInfo, c.line)) << c.line;
  // Expected in every case, also where the connector can take no role: the device's support is
  // logged apart from the connector's.
  EXPECT_TRUE(logger.Has(kInfo, "  Device Under Test supports USB Power Delivery 3.00."));
}

// The order carries meaning: choice 2 is the sink, choice 3 both roles and choice 0 none.
const std::vector<std::string> kAllRoles = {"Does not support PD", "Supports PD as Source", "Supports PD as Sink",
                                            "Supports PD as Source and Sink"};
// A role is offered when the operation mode and the provider or consumer bit both allow it. "04
// 03" allows both roles, "01 03" just the source, and "02 01" neither, so there no question is
// asked. In "no_valid_choice" the list has entries 0 and 1, and the choice of 2 past its end is
// treated like the answer that PD is not supported.
INSTANTIATE_TEST_SUITE_P(
    Connectors, PdRolesTest,
    ::testing::Values(
        RolesCase{"dual_role_chooses_sink", "04 03", 2, kAllRoles, true, false, "Connector 1 CAN act as a PD Sink."},
        RolesCase{"dual_role_chooses_both", "04 03", 3, kAllRoles, true, true, "Connector 1 CAN act as a PD Source."},
        RolesCase{"rp_only_provider", "01 01", 1, {"Does not support PD", "Supports PD as Source"}, false, true,
                  "Connector 1 can NOT act as a PD Sink"},
        RolesCase{"rd_only_consumer", "02 02", 1, {"Does not support PD", "Supports PD as Sink"}, true, false,
                  "Connector 1 can NOT act as a PD Source"},
        // Rp only makes no sink, Consumer or not.
        RolesCase{"rp_only_provider_and_consumer", "01 03", 1, {"Does not support PD", "Supports PD as Source"}, false,
                  true, "Connector 1 can NOT act as a PD Sink"},
        RolesCase{"rd_only_provider_is_neither", "02 01", 1, {}, false, false,
                  "Connector 1 of Device Under Test cannot support USB Power Delivery:  Skipping test."},
        RolesCase{"operator_says_none", "04 03", 0, kAllRoles, false, false,
                  "User declares that Connector 1 of Device Under Test does not support USB Power Delivery:  "
                  "Skipping test."},
        RolesCase{"no_valid_choice", "01 01", 2, {"Does not support PD", "Supports PD as Source"}, false, false,
                  "User declares that Connector 1 of Device Under Test does not support USB Power Delivery:  "
                  "Skipping test."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedProcedureTest, ACommandThatFailsEndsTheRolesWithItsOutcome) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({ "connectors": 2, "silentAcknowledge": true })", false));
  SPPMCommonResponse response{};
  // The set-up is done by hand because this PPM leaves acknowledgements unanswered, and an
  // initialisation that waits for one would fail. Reset and enable themselves are answered and
  // have to succeed.
  ASSERT_TRUE(AsyncTransferCompleted(device->PPMCommandPPMReset(0, response)));
  ASSERT_TRUE(AsyncTransferCompleted(device->PPMCommandSetNotificationEnable(0, response, uint16_t{1})));
  // The enable's answer must be acknowledged before the next command. The result is not checked,
  // as the missing answer is expected.
  device->PPMCommandACKCommandResponse(0, response);  // taken, never answered
  try {
    // The capability read inside gets its answer but not that of its acknowledgement, which makes
    // the command fail and the call throw.
    GetConnectorPDRoles(*helper, *manager, 1);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    // Just this part of the message is looked for; the text before it, which names the failed
    // command, is left open.
    EXPECT_NE(std::string(e.what()).find("\n  Transfer Acknowledgement did not succeed."), std::string::npos)
        << e.what();
  }
}

TEST_F(SharedProcedureTest, AFailedStepResetsThePpmOrSaysItCannot) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The commands of Start are already in the list. What the two calls below add is measured from
  // here.
  const size_t before = Codes().size();
  manager->HandleTestException(KXRunTimeException("Step failed."), false);
  EXPECT_EQ(Codes().size(), before) << "without the flag nothing is sent";
  manager->HandleTestException(KXRunTimeException("Step failed."), true);
  EXPECT_TRUE(logger.Has(kError, "Attempting to reset PPM...."));
  // Fatal, because the next line indexes the list at `before`. At least two commands are wanted,
  // as a bare reset would leave notifications off.
  ASSERT_GE(Codes().size(), before + 2);
  EXPECT_EQ(Codes()[before], kPpmReset);
  // The reset clears the enable, so a mask of 0x0001 afterwards shows that the PPM was initialised
  // again and is ready for the next step.
  EXPECT_EQ(model->NotificationEnable(), 0x0001);
}

TEST_F(SharedProcedureTest, AnyChangeNeedsNoStatusAndAnUnknownTypeThrows) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The first value marks a PPM notification. The last one is the CCI, which has the connector
  // number from bit 1 upwards: 2 shifted by 1 is 4, and the log must name Connector 2.
  SPPMCommonResponse notification{0x01, 0, 0, 0, 2u << 1};
  SFullGetConnectorStatusResponse status{};
  const size_t before = Codes().size();
  // The last argument is the kind of change expected: 0 attach, 1 detach, 2 either one. With 2 the
  // notification itself is the proof, so the connector's status need not be read.
  EXPECT_TRUE(CheckConnectionChangeNotification(*manager, notification, status, 2, 2));
  EXPECT_EQ(Codes().size(), before) << "no status read, nothing acknowledged";
  EXPECT_TRUE(logger.Has(kInfo, "PPM Notification for Connector 2 received."));
  try {
    // Type 3 is none of the known kinds. It has to end in an exception, since false would read as
    // a change that did not happen.
    CheckConnectionChangeNotification(*manager, notification, status, 2, 3);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "INTERNAL ERROR - Unexpected Connection Change Type: 3.");
  }
  // Not a PPM notification: no status is read.
  const SPPMCommonResponse billboard{0x03, 0, 0, 0, 2u << 1};
  // The connector number is the same and only the first value differs, so the refusal comes from
  // the type of the notification.
  EXPECT_FALSE(CheckConnectionChangeNotification(*manager, billboard, status, 2, 0));
  EXPECT_EQ(Codes().size(), before);
  // Attach expected, nothing attached: the status read says so.
  EXPECT_FALSE(CheckConnectionChangeNotification(*manager, notification, status, 2, 0));
  // The same notification and the same detached connector give opposite results here and below:
  // false when an attach was expected, true when a detach was.
  EXPECT_TRUE(logger.Has(kAbort, "The device is still detached from Connector 2."));
  EXPECT_TRUE(CheckConnectionChangeNotification(*manager, notification, status, 2, 1));
  EXPECT_TRUE(logger.Has(kInfo, "The device has been detached from Connector 2."));
}

}  // namespace
}  // namespace bridgetest
