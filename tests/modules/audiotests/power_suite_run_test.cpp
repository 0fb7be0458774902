// The power domain suite end to end on the audio bench, in virtual time: the
// operator confirms the current meter and types the meter's reading at each
// power domain state. The good profiles pass TD 4.34 and TD 4.41; "Abort" at
// the meter question ends the suite before any test; each faulty power
// domain fails exactly the test that judges it with its rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <kxtest/suite_ran.h>

namespace power_suite_cases {

using kxtest::Verdict;

// Every test here follows one path: a device profile is turned into a run request, the harness
// runs the compiled suite on the simulated bench, and the returned result is judged by its list of
// calls and its output text. Good profiles are compared by which tests ran, in which order, and by
// lines that must appear. Faulty profiles name the one test that must fail and the rows it must
// log. The two labels below are compared whole with the label of a call, so they must match the
// suite's own text to the letter.
const char* const kBaddDomains = "TD 4.34 BADD Power Domain Control Test";
const char* const kFullDomains = "TD 4.41 Power Domain Control Request Response Test";

// The request carries no responder, so prompts are left to the harness's own answering; the abort
// test adds one to the returned copy.
kxtest::SuiteRunRequest PowerRequest(const std::string& profile) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "AudioTestsPower.kxtests";
  request.bench = kxtest::SourceDir() / "data/benches/uac3.json";
  request.benchActions = {"attach 0:1 " + profile};
  request.runType = RUN_TYPE_COMPLIANCE;
  return request;
}

// A plain substring search, so an expected text may stop before a value that varies, as "D1 = "
// does, and "D0: 20" would also match "D0: 200".
bool Says(const kxtest::SuiteRunResult& run, const std::string& text) {
  return run.output.find(text) != std::string::npos;
}

// Keeps run order and skips calls not flagged as pass/fail tests, so comparing the list catches a
// missing, an extra or a reordered test at once.
std::vector<std::string> TestLabels(const kxtest::SuiteRunResult& run) {
  std::vector<std::string> labels;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest) labels.push_back(call.label);
  return labels;
}

// Order and duplicates are kept: the interrupt faults expect the same four tags twice, once for
// each of two power domains.
std::vector<uint32_t> RowsOf(const kxtest::CallOutcome& call) {
  std::vector<uint32_t> rows;
  for (const kxtest::AssertionRow& row : call.rows) rows.push_back(row.tag);
  return rows;
}

// Recovery times in the expected lines pair the raw value with its time in steps of 50 µs: 256
// gives 12800, 600 gives 30000 and 6000 gives 300000. The µ is spelled as its two UTF-8 bytes.
struct GoodCase {
  const char* profile;
  std::vector<std::string> tests;
  std::vector<std::string> lines;  // lines the run must show
};

class AudioPowerSuiteTest : public testing::TestWithParam<GoodCase> {};

TEST_P(AudioPowerSuiteTest, ContinueRunsThePowerTestsAndTheyPass) {
  const GoodCase& c = GetParam();
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(PowerRequest(c.profile));
  // Stops here on a broken run, because the checks below would then only repeat the same failure
  // in a less readable form.
  ASSERT_TRUE(run.loadError.empty() && run.runError.empty() && run.benchError.empty())
      << run.loadError << run.runError << run.benchError;
  EXPECT_EQ(TestLabels(run), c.tests) << run.output;
  // Needed beside the label check: a test that never ran would not show up as not passed, and a
  // label alone says nothing of the verdict.
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_TRUE(Says(run, "User chose to run the Power Domain test suite.")) << run.output;
  for (const std::string& line : c.lines) EXPECT_TRUE(Says(run, line)) << line << "\n" << run.output;
  // Passing verdicts do not by themselves show that the currents were compared, so the line saying
  // they could not be must be absent.
  EXPECT_FALSE(Says(run, "Could not compare current")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, AudioPowerSuiteTest,
    testing::Values(
        // The headset (domains 10, 11) and the full function's domains 50 and
        // 51 with their descriptors' recovery times.
        GoodCase{"uac3-multi",
                 {kBaddDomains, kFullDomains},
                 {"Testing BADD Profile: Headset.", "Audio Function 0 has 2 Power Domains.",
                  "Running power domain test: Config Index: 2, Power Domain ID: 51",
                  "Maximum Recovery time from D1 to D0: 256 (12800 \xC2\xB5s).",
                  "Maximum Recovery time from D2 to D0: 600", "Audio Control Interrupt Endpoint timed out (as expected)."}},
        GoodCase{"uac3-badd",
                 {kBaddDomains},
                 {"Testing BADD Profile: Headset Adaptor.", "Maximum Recovery time from D1 to D0: 600 (30000 \xC2\xB5s).",
                  "Maximum Recovery time from D2 to D0: 6000 (300000 \xC2\xB5s).",
                  "Audio Control Interrupt Endpoint timed out (as expected)."}},
        GoodCase{"uac3-badd-generic-in",
                 {kBaddDomains},
                 {"Testing BADD Profile: Generic I/O: In.",
                  "Running power domain test: Config Index: 1, Power Domain ID: 11",
                  "USB Audio 3.0 Function does not have an Audio Control Interrupt Endpoint."}}),
    [](const testing::TestParamInfo<GoodCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so
      // "uac3-badd" becomes "uac3_badd".
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// Shares its suite name with the parameterized tests without clashing, since those are registered
// under the "Profiles/" prefix.
TEST(AudioPowerSuiteTest, AbortAtTheMeterQuestionEndsTheSuiteBeforeAnyTest) {
  kxtest::SuiteRunRequest request = PowerRequest("uac3-multi");
  // Copied out first and captured by value, so the responder stored in the request holds no
  // reference back into that request.
  const std::vector<std::string> actions = request.benchActions;
  request.responder = [actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    // Both the kind and the text must match, so other prompts still get the usual operator's
    // answer and the suite reaches the meter question normally.
    if (prompt.kind == promptkit::PromptKind::YesNo &&
        prompt.text.find(u"you must measure the upstream current") != std::u16string::npos)
      return promptkit::ScriptStep::No();
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  // Unlike the other two tests, this one demands nothing of runError, because the suite is meant
  // to stop early.
  ASSERT_TRUE(run.loadError.empty() && run.benchError.empty()) << run.loadError << run.benchError;
  EXPECT_TRUE(TestLabels(run).empty()) << run.output;
  EXPECT_TRUE(Says(run, "User chose not to run the Power Domain test suite.")) << run.output;
  EXPECT_FALSE(Says(run, "Re-enumerating Device Under Test")) << run.output;
}

// The rows are the owner's complete list in logged order, while the text may come from anywhere in
// the run's output.
struct FaultCase {
  const char* profile;
  const char* owner;
  std::vector<uint32_t> rows;
  const char* says;
};

class AudioPowerFaultSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(AudioPowerFaultSuiteTest, OnlyTheOwningTestFailsWithItsRows) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(PowerRequest(c.profile));
  ASSERT_TRUE(run.loadError.empty() && run.runError.empty() && run.benchError.empty())
      << run.loadError << run.runError << run.benchError;
  // Without this flag a run that never reached the owning test would pass, since the loop would
  // simply find nothing to compare.
  bool judged = false;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const std::string context = std::string(c.profile) + ": " + call.label + " [" + call.RowsText() + "]";
    // The other tests must still pass, which shows that the fault does not spill over into a test
    // that does not judge it.
    if (call.label != c.owner) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << context;
      continue;
    }
    judged = true;
    EXPECT_EQ(call.verdict, Verdict::Failed) << context;
    // Compares the whole list, so an additional row fails the case just as a missing one does.
    EXPECT_EQ(RowsOf(call), c.rows) << context;
  }
  EXPECT_TRUE(judged) << run.output;
  EXPECT_TRUE(Says(run, c.says)) << c.says << "\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, AudioPowerFaultSuiteTest,
    testing::Values(
        FaultCase{"uac3-domain-slow-d1", kFullDomains, {62}, "Recovery time from D1 to D0: 20"},
        FaultCase{"uac3-domain-slow-d2", kFullDomains, {63}, "Recovery time from D2 to D0: 40"},
        FaultCase{"uac3-domain-reads-3", kFullDomains, {344}, "Invalid Power Domain State: 3."},
        FaultCase{"uac3-domain-range", kFullDomains, {342, 39, 43},
                  "Request was expected to STALL, but succeeded instead."},
        FaultCase{"uac3-meter-d1-equal", kFullDomains, {61}, "D1 current is is equal to D0 current: D1 = "},
        // Each power domain's interrupt check reads a message.
        FaultCase{"uac3-interrupt-after-set", kFullDomains, {590, 609, 39, 43, 590, 609, 39, 43},
                  "Audio Control Interrupt Endpoint returned data (timeout expected)."},
        FaultCase{"uac3-badd-interrupt-after-set", kBaddDomains, {590, 609, 39, 43, 590, 609, 39, 43},
                  "Audio Control Interrupt Endpoint returned data (timeout expected)."},
        FaultCase{"uac3-badd-domain-slow", kBaddDomains, {62}, "Recovery time from D1 to D0: 35"}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace power_suite_cases
