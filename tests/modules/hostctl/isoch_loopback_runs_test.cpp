// The isochronous loop-back tests TD 5.04 and TD 5.08 end to end: the group
// suite `suites/isoch.kxtests` on the loop-back benches, the good devices
// and one faulty profile per verdict-changing check.
#include "loopback_runs.h"

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace loopback_runs;

const fs::path kRootBench = BenchFile(kShippedLoopbackBench);
constexpr const char* kOutHigh = "TD.5.04 Isochronous OUT Loopback Test (HIGH Speed)";
constexpr const char* kInHigh = "TD.5.04 Isochronous IN Loopback Test (HIGH Speed)";
constexpr const char* kFull = "TD.5.04 Isochronous Loopback Test (FULL Speed)";
constexpr const char* kOutSuper = "TD.5.04 Isochronous OUT Loopback Test (SUPER Speed)";
constexpr const char* kInSuper = "TD.5.04 Isochronous IN Loopback Test (SUPER Speed)";
constexpr const char* kSettings = "Software\\Korrin\\TestServices";

// The SuperSpeed sweeps start near their top: the last burst of each mult
// and the last packet size.
class SuperSpeedStarts {
 public:
  SuperSpeedStarts() {
    PointAtShippedFirmware();  // the harness's settings store
    TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kSettings, "IsochMaxBurstStart", 15);
    TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kSettings, "IsochMaxPacketStart", 1024);
  }
  ~SuperSpeedStarts() {
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kSettings, "IsochMaxBurstStart");
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kSettings, "IsochMaxPacketStart");
  }
};

// The root bench whose SuperMUTT holds a whole service interval's burst in
// its loop-back buffer (burst 16 x mult 3 x 1024 bytes and more).
fs::path SuperMuttBench(const std::string& knobs, const std::string& name) {
  return BenchWith(kShippedLoopbackBench,
                   {{kShippedSuperMuttKnobs,
                     R"("knobs": { "maxBurst": 15, "loopBackBufferBytes": 131072)" + knobs + " } }"}},
                   name);
}

// The group suite without the streaming and mixed-traffic groups, which
// their own program runs (isoch_streaming_run_test.cpp).
std::string LoopbackGroupsOf(const fs::path& file) {
  std::string text = ReadAll(file);
  for (const char* group : {"  <Group name=\"TD 5.04 Isochronous streaming\"", "  <Group name=\"TD 5.19 Mixed traffic\""}) {
    const size_t at = text.find(group);
    if (at != std::string::npos) text.erase(at, text.find("\n  </Group>", at) + 11 - at);
  }
  return text;
}

// The isochronous group suite with only the tests whose labels contain one of `keep`.
fs::path IsochSuite(const std::vector<std::string>& keep, const std::string& name,
                    const char* file = "suites/isoch.kxtests") {
  return WriteSuite(KeepLoopbackFunctions(LoopbackGroupsOf(kLoopbackHere / file), keep), "isoch-" + name);
}

fs::path RootBenchWithStackFault(const std::string& fault, const std::string& name) {
  return BenchWith(kShippedLoopbackBench,
                   {{"\"slots\": 32,", "\"slots\": 32, \"xhci\": { \"faults\": [\"" + fault + "\"] },"}}, name);
}

TEST(HostCtlIsochLoopbackRunTest, FullSpeedPassesNearTheTopOfItsSweep) {
  const kxtest::SuiteRunResult run = RunLoopback(IsochSuite({kFull}, "full"), kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::Verdict verdict = CallOf(run, kFull).verdict;  // a warning only for an underrun on MFINDEX 0
  EXPECT_TRUE(verdict == kxtest::Verdict::Passed || verdict == kxtest::Verdict::Warning) << run.output;
  // The operator starts the sweep at its top, 1023: with the prompt options
  // set one loop-back of half the packet size plus one.
  EXPECT_EQ(Occurrences(run.output, "Total underrun or overrun errors:  0/1  0 percentage error\n"), 2u) << run.output;
  EXPECT_EQ(Occurrences(run.output, "iterations at MaxPacketSize of 1023  TransferSize of 512 \n"), 2u);
}

// The full-speed sweep is short enough to run whole: every packet size from
// 1 to 1023, two loop-backs each.
TEST(HostCtlIsochLoopbackRunTest, FullSpeedSweepRunsEveryPacketSize) {
  const kxtest::SuiteRunResult run =
      RunLoopback(IsochSuite({kFull}, "full-sweep", "suites/isoch_sweeps.kxtests"), kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  // A Ring Underrun that falls on MFINDEX 0 after a wrap reads as unrecorded:
  // the check then warns and judges it by the index read, so a sweep this
  // long may end with a warning, never worse.
  const kxtest::Verdict verdict = CallOf(run, kFull).verdict;
  EXPECT_TRUE(verdict == kxtest::Verdict::Passed || verdict == kxtest::Verdict::Warning) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Total underrun or overrun errors:  0/2046  0 percentage error\n"), 2u);
  EXPECT_EQ(Occurrences(run.output, "iterations at MaxPacketSize of 1  TransferSize of 1 \n"), 4u);
}

TEST(HostCtlIsochLoopbackRunTest, SuperSpeedPassesBothDirectionsAtTheTopBursts) {
  const SuperSpeedStarts starts;
  const kxtest::SuiteRunResult run = RunLoopback(IsochSuite({"SUPER Speed"}, "super"), SuperMuttBench("", "super"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kOutSuper).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  EXPECT_EQ(CallOf(run, kInSuper).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  // Two methods, three mults, burst 15 only; each run its report.
  EXPECT_EQ(Occurrences(run.output, "Mult [2]  Burst[15]  Method[IOC]\n"), 2u);
  EXPECT_EQ(Occurrences(run.output, "Burst[14]"), 0u);
  EXPECT_EQ(Occurrences(run.output, "Short Packet generated for Isoch Read"), 0u);  // every read came whole
  EXPECT_EQ(Occurrences(run.output, "Total underrun or overrun errors:  0/"), 12u);
}

TEST(HostCtlIsochLoopbackRunTest, SuperSpeedOutAgainstAFailingDeviceEndsAtTheErrorBudget) {
  const SuperSpeedStarts starts;
  const kxtest::SuiteRunResult run = RunLoopback(
      IsochSuite({kOutSuper}, "super-failing"),
      SuperMuttBench(R"(, "corruptOffset": 0, "corruptLoopBack": 1, "corruptAlways": true)", "super-failing"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kOutSuper).verdict, kxtest::Verdict::Failed);
  EXPECT_EQ(Occurrences(run.output, "Too many errors.  Aborting test\n"), 6u);  // each run of the sweep
  // Each run gives up at its fiftieth failed loop-back, not before.
  EXPECT_EQ(Occurrences(run.output, "Read failed with buffer mismatch.\n"), 6u * 50);
  EXPECT_TRUE(run.prompts.empty() || run.PromptTexts().front().rfind("Doing OUTs", 0) == 0);
}

TEST(HostCtlIsochLoopbackRunTest, BehindAHubFullAndHighSpeedPass) {
  const kxtest::SuiteRunResult run =
      RunLoopback(IsochSuite({"TD.5.08"}, "hubs"), kLoopbackHere / "bench/loopback_hubs.json");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  for (const char* label : {"TD.5.08 Isochronous Loopback Test behind HS Hub (FULL Speed)",
                            "TD.5.08 Isochronous OUT Loopback Test behind HS Hub (HIGH Speed)",
                            "TD.5.08 Isochronous IN Loopback Test behind HS Hub (HIGH Speed)"}) {
    EXPECT_EQ(CallOf(run, label).verdict, kxtest::Verdict::Passed) << label << "\n" << run.output;
  }
}

// The complete sweeps are a suite of their own, too long for a CI run: the
// same calls as the group suite, none of them asking where to start.
TEST(HostCtlIsochSweepSuiteTest, HoldsTheGroupSuitesCallsWithoutPrompts) {
  const std::string group = LoopbackGroupsOf(kLoopbackHere / "suites/isoch.kxtests");
  const std::string sweeps = ReadAll(kLoopbackHere / "suites/isoch_sweeps.kxtests");
  const std::string label = "label=\"";
  size_t calls = 0;
  for (size_t at = group.find(label); at != std::string::npos; at = group.find(label, at + 1)) {
    const std::string name = group.substr(at, group.find('"', at + label.size()) - at);
    EXPECT_NE(sweeps.find(name), std::string::npos) << name;
    ++calls;
  }
  EXPECT_EQ(calls, 8u);
  EXPECT_EQ(Occurrences(sweeps, R"(value="Prompt" passed)"), 0u);
  EXPECT_EQ(Occurrences(sweeps, R"(value="NoPrompt" passed)"), 2 * calls);
}

TEST(HostCtlIsochLoopbackRunTest, HighSpeedPassesBothDirections) {
  const kxtest::SuiteRunResult run = RunLoopback(IsochSuite({"HIGH Speed"}, "high"), kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kOutHigh).verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_EQ(CallOf(run, kInHigh).verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_NE(run.output.find("Total underrun or overrun errors:  0/"), std::string::npos) << run.output;
}

// The root bench with knobs on one of its devices (`device` is its name).
fs::path RootBenchWithKnobs(const std::string& device, const std::string& knobs, const std::string& name) {
  return BenchWith(kShippedLoopbackBench, {ShippedDeviceKnobsEdit(device, knobs)}, name);
}

// One faulty profile per check: the label it runs, the catalogue row it
// logs (0 or -1: none), the verdict, and the line that shows the check at work.
struct FaultRow {
  const char* name;
  const char* stackFault;   // a controller fault, or null
  const char* deviceKnobs;  // knobs of the compliance device of the label's speed, or null
  const char* label;
  int assertion;
  kxtest::Verdict verdict;
  const char* line;
  bool reported = true;  // the closing report has a transfer to grade
  bool bootLoader = false;  // the high-speed device a boot loader that takes its firmware from the host
};

class HostCtlIsochFaultTest : public testing::TestWithParam<FaultRow> {};
TEST_P(HostCtlIsochFaultTest, EachFaultGivesItsRow) {
  const FaultRow row = GetParam();
  const char* device = row.label == std::string(kFull) ? "fs" : "hs";
  const fs::path bench =
      row.stackFault != nullptr ? RootBenchWithStackFault(row.stackFault, row.name)
      : row.bootLoader ? BenchWith(kShippedLoopbackBench,
                                   {{kShippedHsDevice, std::string(R"("hs": { "speed": "HS", "model": "compliance", )"
                                                                   R"("knobs": { )") + row.deviceKnobs + " } }"}},
                                   row.name)
                       : RootBenchWithKnobs(device, row.deviceKnobs, row.name);
  const kxtest::SuiteRunResult run = RunLoopback(IsochSuite({row.label}, row.name), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& call = CallOf(run, row.label);
  EXPECT_EQ(call.verdict, row.verdict) << call.RowsText() << "\n" << run.output;
  // Only the check's own row, however often it was logged.
  for (uint32_t assertion : {250u, 251u}) {
    EXPECT_EQ(call.Logged(kxtest::kXhciCatalogue, assertion), row.assertion == static_cast<int>(assertion))
        << assertion << " " << call.RowsText();
  }
  if (row.assertion <= 0) {
    EXPECT_TRUE(call.rows.empty()) << call.RowsText();
  }
  EXPECT_NE(run.output.find(row.line), std::string::npos) << run.output;
  // Whatever ended the run after a transfer, its closing report was written.
  EXPECT_EQ(run.output.find("Total underrun or overrun errors:  ") != std::string::npos, row.reported) << run.output;
}
INSTANTIATE_TEST_SUITE_P(
    Faults, HostCtlIsochFaultTest,
    testing::Values(
        FaultRow{"no-underrun", "stackNoRingUnderrun", nullptr, kOutHigh, 251, kxtest::Verdict::Failed, "No Underrun generated. \n"},
        FaultRow{"no-underrun-full", "stackNoRingUnderrun", nullptr, kFull, 251, kxtest::Verdict::Failed,
                 "No Underrun generated. \n"},
        FaultRow{"stopped-full", "stackIsochEndpointStopped", nullptr, kFull, 0, kxtest::Verdict::Failed,
                 "EP State = 3.  Should be Running (1)\n"},
        FaultRow{"counters-refused-full", "stackIsochCountersRefused", nullptr, kFull, 0, kxtest::Verdict::Failed,
                 "Cannot clear Isoch counters\n", false},
        FaultRow{"state-refused-full", "stackEndpointStateRefused", nullptr, kFull, 0, kxtest::Verdict::Failed,
                 "Unable to get endpoint status\n"},
        FaultRow{"counters-refused", "stackIsochCountersRefused", nullptr, kInHigh, 0, kxtest::Verdict::Failed,
                 "Cannot clear Isoch counters\n", false},
        FaultRow{"state-refused", "stackEndpointStateRefused", nullptr, kOutHigh, 0, kxtest::Verdict::Failed,
                 "Unable to get endpoint status\n"},
        FaultRow{"write-never-completes-full", nullptr, "\"writesNeverComplete\": true", kFull, 0,
                 kxtest::Verdict::Failed, "Retry #2\n"},
        FaultRow{"no-underrun-in", "stackNoRingUnderrun", nullptr, kInHigh, -1, kxtest::Verdict::Passed, "Starting Loopback of Isochronous"},
        FaultRow{"no-overrun", "stackNoRingOverrun", nullptr, kInHigh, 250, kxtest::Verdict::Failed, "No Overrun generated. \n"},
        FaultRow{"late-underrun", "stackLateRingUnderrun", nullptr, kOutHigh, 251, kxtest::Verdict::Failed,
                 "MFIndex of Underrun was too late.  Expected within "},
        FaultRow{"missed-interval", "stackMissedServiceInterval", nullptr, kOutHigh, 0, kxtest::Verdict::Failed,
                 "Host reported missed service interval for this transfer. Will Retry.\n"},
        FaultRow{"stopped", "stackIsochEndpointStopped", nullptr, kOutHigh, 0, kxtest::Verdict::Failed, "EP State = 3.  Should be Running (1)\n"},
        FaultRow{"corrupt-once", nullptr, "\"corruptOffset\": 0, \"corruptLoopBack\": 5", kInHigh, -1, kxtest::Verdict::Warning,
                 "Read failed with buffer mismatch.\n"},
        FaultRow{"corrupt-always", nullptr, "\"corruptOffset\": 0, \"corruptLoopBack\": 1, \"corruptAlways\": true",
                 kOutHigh, 0, kxtest::Verdict::Aborted, "Restart device retry #2\n"},
        FaultRow{"bulk-write-fails", nullptr, "\"writesNeverComplete\": true", kInHigh, 0, kxtest::Verdict::Aborted,
                 "Write (bulk) failed\n"},
        FaultRow{"short-read", nullptr, "\"shortIsochRead\": true", kInHigh, 0, kxtest::Verdict::Aborted,
                 " bytes Isoch read completed\n"},
        FaultRow{"lost-in-restart", nullptr,
                 "\"corruptOffset\": 0, \"corruptLoopBack\": 1, \"corruptAlways\": true, \"productIdAfterReset\": 4660",
                 kOutHigh, 0, kxtest::Verdict::Failed, "Restart device retry #1\n", true, true}),
    [](const testing::TestParamInfo<FaultRow>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

}  // namespace

namespace {

using namespace loopback_runs;

// The root bench with a SuperMUTT at high speed in place of the compliance
// device, `knobs` on it.
fs::path HighSpeedMuttBench(const std::string& knobs, const std::string& name, const char* stackFault = nullptr) {
  const std::string xhci = stackFault == nullptr ? "" : std::string(R"( "xhci": { "faults": [")") + stackFault + "\"] },";
  return BenchWith(kShippedLoopbackBench,
                   {{kShippedHsDevice,
                     R"("hs": { "speed": "HS", "model": "compliance", "identity": "superMutt", "knobs": { "loopBackBufferBytes": 131072)" +
                         knobs + " } }"},
                    {"\"slots\": 32,", "\"slots\": 32," + xhci}},
                   name);
}

TEST(HostCtlIsochLoopbackRunTest, HighSpeedSuperMuttPassesBothDirections) {
  const kxtest::SuiteRunResult run =
      RunLoopback(IsochSuite({"Loopback Test (HIGH Speed)"}, "mutt-high"), HighSpeedMuttBench("", "mutt-high"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kOutHigh).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  EXPECT_EQ(CallOf(run, kInHigh).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  // The operator starts each sweep at 3072: three transactions of 1024.
  EXPECT_EQ(Occurrences(run.output, "1 iterations at MaxPacketSize[1024]  HighBandwidthValue[3] TransferSize [0 to 3072] \n"), 2u)
      << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "1 iterations at MaxPacketSize[1024]  HighBandwidthValue[3] TransferSize [2049 to 3072] \n"), 2u);
  EXPECT_EQ(Occurrences(run.output, "Total underrun or overrun errors:  0/3073  0 percentage error\n"), 2u);
  EXPECT_EQ(Occurrences(run.output, "Total underrun or overrun errors:  0/1024  0 percentage error\n"), 2u);
}

// The SuperMUTT runs against one faulty profile each: a SuperMUTT retries
// a failed loop-back until it passes, so a device that keeps failing ends
// the run at its error budget.
class HostCtlIsochMuttFaultTest : public testing::TestWithParam<FaultRow> {};
TEST_P(HostCtlIsochMuttFaultTest, EachFaultGivesItsRow) {
  const FaultRow row = GetParam();
  const kxtest::SuiteRunResult run =
      RunLoopback(IsochSuite({row.label}, row.name),
                  HighSpeedMuttBench(row.deviceKnobs == nullptr ? "" : std::string(", ") + row.deviceKnobs, row.name,
                                     row.stackFault));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& call = CallOf(run, row.label);
  EXPECT_EQ(call.verdict, row.verdict) << call.RowsText() << "\n" << run.output.substr(0, 30000);
  for (uint32_t assertion : {250u, 251u}) {
    EXPECT_EQ(call.Logged(kxtest::kXhciCatalogue, assertion), row.assertion == static_cast<int>(assertion))
        << assertion << " " << call.RowsText();
  }
  if (row.assertion <= 0) {
    EXPECT_TRUE(call.rows.empty()) << call.RowsText();
  }
  EXPECT_NE(run.output.find(row.line), std::string::npos) << run.output.substr(0, 30000);
  EXPECT_NE(run.output.find("Total underrun or overrun errors:  "), std::string::npos) << run.output;
}
INSTANTIATE_TEST_SUITE_P(
    Faults, HostCtlIsochMuttFaultTest,
    testing::Values(
        FaultRow{"mutt-no-underrun", "stackNoRingUnderrun", nullptr, kOutHigh, 251, kxtest::Verdict::Failed,
                 "No Underrun generated. \n"},
        FaultRow{"mutt-no-overrun", "stackNoRingOverrun", nullptr, kInHigh, 250, kxtest::Verdict::Failed,
                 "No Overrun generated. \n"},
        FaultRow{"mutt-stopped-out", "stackIsochEndpointStopped", nullptr, kOutHigh, 0, kxtest::Verdict::Failed,
                 "EP State = 3.  Should be Running (1)\n"},
        FaultRow{"mutt-stopped-in", "stackIsochEndpointStopped", nullptr, kInHigh, 0, kxtest::Verdict::Failed,
                 "EP State = 3.  Should be Running (1)\n"},
        FaultRow{"mutt-missed-interval-out", "stackMissedServiceInterval", nullptr, kOutHigh, 0,
                 kxtest::Verdict::Failed, "Host reported missed service interval for this transfer. Will Retry.\n"},
        FaultRow{"mutt-corrupt-once", nullptr, "\"corruptOffset\": 0, \"corruptLoopBack\": 5", kOutHigh, -1,
                 kxtest::Verdict::Warning, "Succesfully retried transfer\n"},
        FaultRow{"mutt-corrupt-always", nullptr, "\"corruptOffset\": 0, \"corruptLoopBack\": 1, \"corruptAlways\": true",
                 kOutHigh, 0, kxtest::Verdict::Failed, "Too many errors.  Aborting test\n"},
        FaultRow{"mutt-bulk-write-fails", nullptr, "\"writesNeverComplete\": true", kInHigh, 0,
                 kxtest::Verdict::Failed, "Write (bulk) failed\n"},
        FaultRow{"mutt-short-read", nullptr, "\"shortIsochRead\": true", kInHigh, 0, kxtest::Verdict::Failed,
                 " bytes Isoch read completed\n"},
        FaultRow{"mutt-lost-in-restart", nullptr, "\"shortIsochRead\": true, \"productIdAfterReset\": 4660",
                 kInHigh, 0, kxtest::Verdict::Failed, "Restart device retry #1\n"}),
    [](const testing::TestParamInfo<FaultRow>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

// The SuperSpeed runs against one faulty profile each, on the SuperMUTT of
// the root bench: `deviceKnobs` are its knobs (a loop-back buffer that holds
// a service interval's burst unless they name one).
fs::path SuperSpeedFaultBench(const FaultRow& row) {
  std::string knobs = R"("maxBurst": 15)";
  const std::string given = row.deviceKnobs == nullptr ? "" : row.deviceKnobs;
  if (given.find("loopBackBufferBytes") == std::string::npos) knobs += R"(, "loopBackBufferBytes": 131072)";
  if (!given.empty()) knobs += ", " + given;
  std::vector<std::pair<std::string, std::string>> edits = {
      {std::string(R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt", )") + kShippedSuperMuttKnobs,
       R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt", "knobs": { )" + knobs + " } }"}};
  if (row.stackFault != nullptr)
    edits.emplace_back("\"slots\": 32,", std::string("\"slots\": 32, \"xhci\": { \"faults\": [\"") + row.stackFault + "\"] },");
  return BenchWith(kShippedLoopbackBench, edits, row.name);
}

class HostCtlIsochSuperSpeedFaultTest : public testing::TestWithParam<FaultRow> {};
TEST_P(HostCtlIsochSuperSpeedFaultTest, EachFaultGivesItsRow) {
  const FaultRow row = GetParam();
  const SuperSpeedStarts starts;
  const kxtest::SuiteRunResult run = RunLoopback(IsochSuite({row.label}, row.name), SuperSpeedFaultBench(row));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& call = CallOf(run, row.label);
  EXPECT_EQ(call.verdict, row.verdict) << call.RowsText() << "\n" << run.output.substr(0, 30000);
  for (uint32_t assertion : {250u, 251u}) {
    EXPECT_EQ(call.Logged(kxtest::kXhciCatalogue, assertion), row.assertion == static_cast<int>(assertion))
        << assertion << " " << call.RowsText();
  }
  EXPECT_NE(run.output.find(row.line), std::string::npos) << run.output.substr(0, 30000);
}
INSTANTIATE_TEST_SUITE_P(
    Faults, HostCtlIsochSuperSpeedFaultTest,
    testing::Values(
        FaultRow{"ss-open-refused-out", "stackIsochOpenRefused", nullptr, kOutSuper, 0, kxtest::Verdict::Failed,
                 "Cannot open Write endpoint ("},
        FaultRow{"ss-open-refused-in", "stackIsochOpenRefused", nullptr, kInSuper, 0, kxtest::Verdict::Failed,
                 "Cannot open Read endpoint ("},
        FaultRow{"ss-small-buffer-out", nullptr, "\"loopBackBufferBytes\": 512", kOutSuper, 0,
                 kxtest::Verdict::Failed, "LoopBack Read (Bulk) Failed ("},
        FaultRow{"ss-small-buffer-in", nullptr, "\"loopBackBufferBytes\": 4096", kInSuper, 0,
                 kxtest::Verdict::Failed, "Write (bulk) failed\n"},
        FaultRow{"ss-short-read-in", nullptr, "\"shortIsochRead\": true", kInSuper, 0, kxtest::Verdict::Failed,
                 "Short Packet generated for Isoch Read (0x4000400e)"},
        FaultRow{"ss-counters-refused-out", "stackIsochCountersRefused", nullptr, kOutSuper, 0,
                 kxtest::Verdict::Failed, "Cannot clear Isoch counters\n"},
        FaultRow{"ss-counters-refused-in", "stackIsochCountersRefused", nullptr, kInSuper, 0,
                 kxtest::Verdict::Failed, "Cannot clear Isoch counters\n"},
        FaultRow{"ss-state-refused-out", "stackEndpointStateRefused", nullptr, kOutSuper, 0,
                 kxtest::Verdict::Failed, "Unable to get endpoint status\n"},
        FaultRow{"ss-state-refused-in", "stackEndpointStateRefused", nullptr, kInSuper, 0,
                 kxtest::Verdict::Failed, "Unable to get endpoint status\n"},
        FaultRow{"ss-stopped-in", "stackIsochEndpointStopped", nullptr, kInSuper, 0, kxtest::Verdict::Failed,
                 "EP State = 3.  Should be Running (1)\n"},
        FaultRow{"ss-no-overrun", "stackNoRingOverrun", nullptr, kInSuper, 250, kxtest::Verdict::Failed,
                 "No Overrun generated. \n"},
        FaultRow{"ss-no-underrun", "stackNoRingUnderrun", nullptr, kOutSuper, 251, kxtest::Verdict::Failed,
                 "No Underrun generated. \n"}),
    [](const testing::TestParamInfo<FaultRow>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

}  // namespace

namespace {

using namespace loopback_runs;

// Two passes of each high-speed run, the compliance device's and the
// SuperMUTT's: 3069 bytes (three transactions of 1023) and 3072; the pair is
// closed after a pass and opened again for the next.
class TwoHighSpeedPasses {
 public:
  TwoHighSpeedPasses() {
    PointAtShippedFirmware();
    TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kSettings, "IsochMaxPacketStart", 3069);
  }
  ~TwoHighSpeedPasses() { TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kSettings, "IsochMaxPacketStart"); }
};

TEST(HostCtlIsochLoopbackRunTest, HighSpeedRunsOpenThePairAgainForEachPass) {
  const TwoHighSpeedPasses start;
  for (const bool mutt : {false, true}) {
    const std::string name = mutt ? "two-passes-mutt" : "two-passes";
    const kxtest::SuiteRunResult run =
        RunLoopback(IsochSuite({kOutHigh, kInHigh}, name, "suites/isoch_sweeps.kxtests"),
                    mutt ? HighSpeedMuttBench("", name) : kRootBench);
    ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
    EXPECT_EQ(CallOf(run, kOutHigh).verdict, kxtest::Verdict::Passed) << mutt << run.output.substr(0, 20000);
    EXPECT_EQ(CallOf(run, kInHigh).verdict, kxtest::Verdict::Passed) << mutt << run.output.substr(0, 20000);
    EXPECT_EQ(Occurrences(run.output, "at MaxPacketSize[1023]  HighBandwidthValue[3]"), 4u) << mutt;
    EXPECT_EQ(Occurrences(run.output, "at MaxPacketSize[1024]  HighBandwidthValue[3]"), 4u) << mutt;
  }
}

}  // namespace
