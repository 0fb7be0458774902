// TD 4.15 end to end on the simulated bench, through the suite harness: the
// group suite `suites/endpoints.kxtests` cut down to its TD 4.15 group (the
// four cases with the low-speed compliance device and with a SuperMUTT at
// full, high and SuperSpeed). The good controllers (0.96 with and without
// Force Stopped Event, 1.0 without SPC), one knob per check failing its
// case with its assertion or line while the others keep their verdicts, the
// retry of case 4, and the edges of the test body. Every run ends with the
// driver buffers it began with.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace force_stopped_runs {

namespace fs = std::filesystem;
using command_runs::BenchOptions;
using command_runs::Call;
using command_runs::Count;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::ReadWhole;
using command_runs::WriteBench;

constexpr const char* kSpeeds[] = {"LOW", "FULL", "HIGH", "SUPER"};

std::string Label(int caseNumber, const char* speed) {
  char label[80];
  std::snprintf(label, sizeof label, "TD.4.15.%02d Force Stopped Event Test (%s Speed)", caseNumber, speed);
  return label;
}

std::vector<std::string> AllLabels() {
  std::vector<std::string> labels;
  for (const char* speed : kSpeeds)
    for (int c = 1; c <= 4; ++c) labels.push_back(Label(c, speed));
  return labels;
}

// The TD 4.15 group of the endpoint group suite alone, with the calls of
// `keep` (all when empty).
fs::path ForceStoppedSuite(const std::string& name, const std::vector<std::string>& keep) {
  std::string text = ReadWhole(command_runs::kCommandsHere / "suites/endpoints.kxtests");
  const size_t at = text.find("  <Group name=\"TD 4 Endpoint state commands\">");
  if (at == std::string::npos) throw std::runtime_error("the suite has no endpoint state group");
  text.erase(at, text.find("\n  </Group>", at) + 11 - at);
  text = command_runs::KeepOnlyTests(text, keep);
  const fs::path suite = kxtest::HarnessFolder() / ("force-stopped-" + name + ".kxtests");
  std::ofstream(suite) << text;
  return suite;
}

// The command tests' bench with SuperMUTTs at full, high and SuperSpeed
// (the USB 3 port shares its connector with USB 2 root port 1) and the
// low-speed compliance device instead of the plain one; `lsKnobs` and
// `ssKnobs` are members of the low-speed and the SuperSpeed device's knobs.
fs::path ForceStoppedBench(const std::string& name, BenchOptions options, const std::string& lsKnobs) {
  if (options.xhci.find("maxIntrs") == std::string::npos)
    options.xhci += std::string(options.xhci.empty() ? "" : ", ") + R"("maxIntrs": 4)";
  const fs::path bench = WriteBench("force-stopped-" + name, options);
  std::string text = ReadWhole(bench);
  const auto replace = [&text](const std::string& from, const std::string& to) {
    const size_t found = text.find(from);
    if (found == std::string::npos) throw std::runtime_error("the bench has no " + from);
    text.replace(found, from.size(), to);
  };
  // The model's "mutt" identity is the device the module knows as the SuperMUTT.
  const std::string mutt = R"(, "identity": "mutt")";
  replace(R"("fs": { "speed": "FS", "model": "compliance")", R"("fs": { "speed": "FS", "model": "compliance")" + mutt);
  replace(R"("hs": { "speed": "HS", "model": "compliance")", R"("hs": { "speed": "HS", "model": "compliance")" + mutt);
  replace(R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt")",
          R"("ss": { "speed": "SS", "model": "compliance")" + mutt);
  if (options.usb3)
    replace(R"({ "protocol": "usb3", "maxSpeed": "SSP" })", R"({ "protocol": "usb3", "maxSpeed": "SSP", "usb2Pair": "0:1" })");
  const size_t ls = text.find(R"("ls": )");
  const size_t ssp = text.find(R"("ssp": )");
  if (ls == std::string::npos || ssp == std::string::npos) throw std::runtime_error("the bench has no ls device");
  text.replace(ls, ssp - ls,
               std::string(R"("ls": { "speed": "LS", "model": "compliance")") +
                   (lsKnobs.empty() ? "" : R"(, "knobs": { )" + lsKnobs + " }") + " },\n        ");
  std::ofstream(bench) << text;
  return bench;
}

struct ForceStoppedRun {
  kxtest::SuiteRunResult result;
  size_t dmaFaults = 0;
  size_t buffersLeft = 0;
};

ForceStoppedRun RunForceStopped(const std::string& name, const BenchOptions& options, const std::vector<std::string>& keep,
                    const std::string& lsKnobs = {}, const std::string& abortWhenShown = {}) {
  kxtest::SuiteRunRequest request;
  request.abortWhenShown = abortWhenShown;  // the operator presses the run's Abort when the output shows it
  request.suite = ForceStoppedSuite(name, keep);
  request.bench = ForceStoppedBench(name, options, lsKnobs);
  ForceStoppedRun run;
  request.afterRun = [&](rigsim::Bench& b) {
    run.dmaFaults = b.Controller(0).DmaFaults().size();
    run.buffersLeft = b.Controller(0).DriverBufferCount();
    };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

// The call failed with exactly these catalogue rows.
void ExpectFailedWithRows(const kxtest::SuiteRunResult& run, const std::string& label,
                          const std::vector<uint32_t>& rows) {
  const kxtest::CallOutcome& call = Call(run, label.c_str());
  EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << label << " " << call.RowsText() << "\n" << run.output;
  EXPECT_EQ(call.rows.size(), rows.size()) << label << " " << call.RowsText();
  for (uint32_t row : rows) EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, row)) << label << " " << row;
}

// ---- the verdict table ----

struct VerdictCase {
  const char* name;
  BenchOptions bench;
  std::vector<std::string> calls;   // the calls run (all when empty)
  std::vector<std::string> failing; // the calls that fail
  std::vector<uint32_t> rows;       // their catalogue rows (none: their line only)
  std::vector<const char*> lines;   // lines the run logs
  std::string lsKnobs = {};
  std::vector<const char*> absent = {};  // lines the run must not log
  size_t removals = 0;                    // the operator's device removals (0: not counted)
};

class ForceStoppedVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(ForceStoppedVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const ForceStoppedRun run = RunForceStopped(c.name, c.bench, c.calls, c.lsKnobs);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const std::vector<std::string> labels = c.calls.empty() ? AllLabels() : c.calls;
  EXPECT_EQ(run.result.testsRun, labels.size()) << run.result.output;
  for (const std::string& label : labels) {
    if (std::find(c.failing.begin(), c.failing.end(), label) != c.failing.end()) {
      ExpectFailedWithRows(run.result, label, c.rows);
    } else {
      ExpectNotFailed(run.result, label.c_str());
    }
  }
  for (const char* line : c.lines) EXPECT_TRUE(Has(run.result, line)) << line << "\n" << run.result.output;
  for (const char* line : c.absent) EXPECT_FALSE(Has(run.result, line)) << line << "\n" << run.result.output;
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
  EXPECT_EQ(run.buffersLeft, 0u) << "driver buffers left after the run";
  if (c.removals != 0) {
    const std::u16string removal = u"Please remove all attached devices.";
    const auto removals = std::count_if(run.result.prompts.begin(), run.result.prompts.end(),
                                        [&](const promptkit::PromptRecord& p) { return p.text.starts_with(removal); });
    EXPECT_EQ(static_cast<size_t>(removals), c.removals) << "after each attempt (none is plugged in before)";
  }
}

BenchOptions Knob(const char* knob) { return command_runs::Knob(knob); }

BenchOptions SsKnobs(const char* knobs) {
  BenchOptions o;
  o.ssKnobs = knobs;
  return o;
}

const std::string kCase1Ls = Label(1, "LOW");
const std::string kCase1Ss = Label(1, "SUPER");
const std::string kCase2Ls = Label(2, "LOW");
const std::string kCase2Hs = Label(2, "HIGH");
const std::string kCase3Ls = Label(3, "LOW");
const std::string kCase3Fs = Label(3, "FULL");
const std::string kCase3Ss = Label(3, "SUPER");
const std::string kCase4Ls = Label(4, "LOW");
const std::string kCase4Hs = Label(4, "HIGH");
const std::string kCase4Ss = Label(4, "SUPER");

INSTANTIATE_TEST_SUITE_P(
    Profiles, ForceStoppedVerdictTest,
    testing::Values(
        // Every case at every speed; cases 2 and 3 on each of four
        // interrupters; nothing to retry.
        VerdictCase{"Good", {}, {}, {}, {}, {"\nTesting interrupter 3\n", "TrbContextStateError generated.\n",
                                             "No event generated for invalidated TRB (correct behavior)\n"},
                    {}, {"Retrying test case\n", "Retry failed, quitting test."}},
        VerdictCase{"Version096Fse", command_runs::Xhci(R"("hciVersion": "0x0096", "fse": 1)"), {}, {}, {},
                    {"Host Version 0x96\n", "Testing FSE = 1\n"}},
        // A 0.96 controller without Force Stopped Event raises no event
        // between TDs: case 1 cannot pass there.
        VerdictCase{"Version096NoFse", command_runs::Xhci(R"("hciVersion": "0x0096", "fse": 0)"),
                    {kCase1Ls, kCase2Ls, kCase4Ls}, {kCase1Ls}, {132},
                    {"Testing FSE = 0\n", "No Transfer Event generated by Stop Endpoint"}},
        VerdictCase{"Version100NoSpc", command_runs::Xhci(R"("hciVersion": "0x0100", "spc": 0)"),
                    {kCase1Ss, kCase2Hs, kCase4Hs}, {}, {}, {"SPC = 0\n"}},
        // One knob per check.
        VerdictCase{"NoForcedStopEvent", Knob("noForcedStopEvent"), {kCase1Ls, kCase1Ss, kCase2Hs}, {kCase1Ls, kCase1Ss},
                    {132}, {"No Transfer Event generated by Stop Endpoint"}},
        VerdictCase{"ForcedStopPointerAhead", Knob("forcedStopPointerAhead"), {kCase1Ls, kCase1Ss, kCase2Hs},
                    {kCase1Ls, kCase1Ss}, {132}, {"TransferEvent.TRBPointerLo != EnqueuePtr.Lo  "}},
        // Stopped (26) in place of 27: the line and 132, and the pointer,
        // length and completion checks still made.
        VerdictCase{"ForcedStopEventStopped", Knob("forcedStopEventStopped"), {kCase1Ls, kCase2Hs}, {kCase1Ls}, {132},
                    {"Transfer Event completion code is not Stopped - Invalid Length\n"},
                    {}, {"TransferEvent.TRBPointerLo", "Invalid Command Completion event", "Transfer length is not 0"}},
        // One byte more than the TRB has left: 241 of 240 fails, 9 of the
        // low-speed device's 16 does not; case 3 wants exactly 8 (low speed)
        // or at most 8 (SuperMUTT). The check lets the case go on: once per
        // interrupter.
        VerdictCase{"StoppedResidueOneMore", Knob("stoppedResidueOneMore"), {kCase2Ls, kCase2Hs, kCase3Ls, kCase3Fs},
                    {kCase2Hs, kCase3Ls, kCase3Fs}, {123, 123, 123, 123},
                    {"Residual transfer length is greater than 240.\n", "Transfer length is not 8\n",
                     "Transfer length is not less than 8\n"},
                    {}, {"Residual transfer length is greater than 16."}},
        VerdictCase{"StoppedEventOnPrimary", Knob("stoppedEventOnPrimary"), {kCase1Ss, kCase2Ls, kCase2Hs},
                    {kCase2Ls, kCase2Hs}, {}, {"Incorrect interrupter for transfer event"}},
        VerdictCase{"StoppedEventRepeated", Knob("stoppedEventRepeated"), {kCase2Ls, kCase2Hs, kCase4Ls},
                    {kCase2Ls, kCase2Hs}, {118, 182}, {"Event generated after StopEndpoint Command"}},
        VerdictCase{"StoppedEventRepeatedQueued", Knob("stoppedEventRepeated"), {kCase3Ls, kCase3Fs},
                    {kCase3Ls, kCase3Fs}, {118, 143}, {"Event generated after StopEndpoint Command.\n"}},
        // A device that takes the whole TD: the kept read-ahead runs the
        // invalidated second TD.
        VerdictCase{"ReadAheadKeptAfterStop", Knob("readAheadKeptAfterStop"), {kCase3Ls, kCase1Ls}, {kCase3Ls}, {114},
                    {"xHC must invalidate TRB cache after Stop Endpoint:"}, R"("interruptBufferBytes": 64)"},
        VerdictCase{"ReadAheadDropped", {}, {kCase3Ls}, {}, {}, {"No event generated for invalidated TRB (correct behavior)\n"},
                    R"("interruptBufferBytes": 64)", {"Second event after ringing doorbell:\n"}},
        // A halted endpoint's stop taken: the forced event's code is judged
        // first, by HCIVERSION, FSE and SPC.
        VerdictCase{"StopHaltedSucceeds", command_runs::Knob("stopHaltedSucceeds", R"("spc": 0)"),
                    {kCase4Ls, kCase4Hs, kCase1Ls}, {kCase4Ls, kCase4Hs}, {115}, {}},
        VerdictCase{"StopHaltedSucceeds096Fse", command_runs::Knob("stopHaltedSucceeds", R"("hciVersion": "0x0096", "fse": 1)"),
                    {kCase4Ls}, {kCase4Ls}, {116}, {}},
        VerdictCase{"StopHaltedSucceedsSpc", Knob("stopHaltedSucceeds"), {kCase4Hs}, {kCase4Hs}, {133}, {}},
        // The stop refused, but the output context read back shows the
        // halted endpoint Running.
        VerdictCase{"StopHaltedShownRunning", Knob("stopHaltedShownRunning"), {kCase4Ls, kCase4Hs, kCase1Ls},
                    {kCase4Ls, kCase4Hs}, {111}, {"TrbContextStateError generated.\n"}},
        VerdictCase{"StopHaltedSucceeds096NoFse",
                    command_runs::Knob("stopHaltedSucceeds", R"("hciVersion": "0x0096", "fse": 0)"), {kCase4Ls},
                    {kCase4Ls}, {}, {"Stop Endpoint Command succeeded on STALLed endpoint."}},
        // A SuperMUTT that drops its first STALL request ever: case 4 runs
        // again once (the device unplugged and back) and passes.
        VerdictCase{"StallFromSecondAttempt", SsKnobs(R"("stallFromSecondAttempt": true)"), {kCase4Ss}, {}, {},
                    {"No stall event returned\n", "Retrying test case\n"}, {}, {"Retry failed, quitting test."}, 2},
        // One that drops the first request of each bus session never stalls
        // here: the retry misses too.
        VerdictCase{"NeverStalls", SsKnobs(R"("firstStallIgnored": true)"), {kCase4Ss}, {kCase4Ss}, {},
                    {"Retrying test case\n", "Retry failed, quitting test."}, {}, {}, 2},
        // A STALL reported as a transaction error.
        VerdictCase{"StallAsTransactionError", Knob("stallAsTransactionError"), {kCase4Ls, kCase1Ls}, {kCase4Ls}, {},
                    {"Completion code incorrect\n", "xHC must return STALL"}},
        // A halted endpoint's stop taken with a forced event that says
        // Stopped, as a stop during a TD would: only the taken stop fails.
        VerdictCase{"StopHaltedSucceedsStoppedEvent",
                    command_runs::Xhci(R"("faults": ["stopHaltedSucceeds", "forcedStopEventStopped"], "spc": 0)"),
                    {kCase4Ls}, {kCase4Ls}, {}, {"Stop Endpoint Command succeeded on STALLed endpoint."}, {},
                    {"Incorrect interrupter for Transfer event completion"}},
        // No Stopped event for a TD in progress: case 2 ends at once, case 3
        // once it has said so, on either device.
        VerdictCase{"StoppedEventMissing", Knob("stoppedEventMissing"), {kCase2Ls, kCase3Ls, kCase3Fs, kCase1Ls},
                    {kCase2Ls, kCase3Ls, kCase3Fs}, {},
                    {"No stopped Transfer event generated", "Did not receive transfer completion event\n"}, {},
                    {"Completion code is not Stopped"}},
        // The queued form alone: its own line says the stopped event is missing.
        VerdictCase{"StoppedEventMissingQueued", Knob("stoppedEventMissing"), {kCase3Fs}, {kCase3Fs}, {},
                    {"Did not receive transfer completion event\n"}},
        // A doorbell that leaves the stopped endpoint stopped raises no event
        // after case 3's second doorbell at all: the invalidated TD did not
        // run, which is what case 3 asks (other tests judge the doorbell).
        VerdictCase{"NoEventAfterTheSecondDoorbell", Knob("doorbellKeepsStopped"), {kCase3Ls}, {}, {},
                    {"No event generated for invalidated TRB (correct behavior)\n"}, {},
                    {"Event after ringing doorbell:\n"}},
        // The stop done, its completion an error: case 1 says so with 132,
        // case 2 with its line.
        VerdictCase{"StopCompletesWithError", Knob("stopCompletesWithError"), {kCase1Ls, kCase4Ls}, {kCase1Ls}, {132},
                    {"Invalid Command Completion event"}},
        VerdictCase{"StopCompletesWithErrorMidTd", Knob("stopCompletesWithError"), {kCase2Hs}, {kCase2Hs}, {},
                    {"Stop Endpoint Command failed."}},
        // A SuperMUTT whose buffer takes all twelve TDs: their events and
        // the forced one fill the thirteen the case collects, and the
        // command's completion is not among them.
        VerdictCase{"SuperMuttTakesEveryTd", SsKnobs(R"("interruptBufferBytes": 96)"), {kCase3Ss}, {kCase3Ss}, {},
                    {"Did not receive command completion event\n"}},
        // A stop during a TD reported as Stopped - Length Invalid: 115, then
        // 135 (SPC 1) or 109 (SPC 0), and the case goes on, on each interrupter.
        VerdictCase{"StoppedEventLengthInvalid", Knob("stoppedEventLengthInvalid"), {kCase2Hs, kCase3Ls},
                    {kCase2Hs, kCase3Ls}, {115, 135, 115, 135, 115, 135, 115, 135},
                    {"Completion code was not Stopped.\n", "Completion code is not Stopped\n"}},
        VerdictCase{"StoppedEventLengthInvalidNoSpc", command_runs::Knob("stoppedEventLengthInvalid", R"("spc": 0)"),
                    {kCase2Ls}, {kCase2Ls}, {115, 109, 115, 109, 115, 109, 115, 109}, {}},
        // A table whose loop-back partner is endpoint 0 IN: no pair to test.
        VerdictCase{"TableNamesEndpointZero", {}, {kCase1Ls}, {kCase1Ls}, {}, {}, R"("tableAddresses": [1, 128])",
                    {"Configure Endpoint Command failed.", "Transfer Event:\n"}},
        // The restart after the stop brings the Stopped event again: the
        // low-speed case ends at the second event, the SuperMUTT's counts
        // it on each interrupter.
        VerdictCase{"RestartRepeatsStoppedEvent", Knob("restartRepeatsStoppedEvent"), {kCase3Ls, kCase2Ls}, {kCase3Ls},
                    {114}, {"Second event after ringing doorbell:\n"}},
        VerdictCase{"RestartRepeatsStoppedEventQueued", Knob("restartRepeatsStoppedEvent"), {kCase3Fs}, {kCase3Fs},
                    {114, 114, 114, 114}, {"Event generated:  xHC must invalidate TRB cache after Stop Endpoint"}},
        // A 0.96 controller without FSE that raises the event all the same.
        VerdictCase{"ForcedEventWithoutFse",
                    command_runs::Xhci(R"("faults": ["stopHaltedSucceeds", "forcedEventWithoutFse"], "hciVersion": "0x0096", "fse": 0)"),
                    {kCase4Ls}, {kCase4Ls}, {117}, {}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// The operator aborts the run while case 2 runs on interrupter 1 (the test
// shows no prompt there): the port test's abort check after Enable Slot
// ends the call aborted before it addresses the device, interrupter 2 is
// never tried, the call before it keeps its verdict and none runs after it.
TEST(ForceStoppedEdgeTest, AnAbortBetweenInterruptersEndsTheCallAborted) {
  const std::vector<std::string> calls = {Label(1, "SUPER"), Label(2, "SUPER"), Label(3, "SUPER")};
  const ForceStoppedRun run = RunForceStopped("abort", {}, calls, {}, "\nTesting interrupter 1\n");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(Call(run.result, calls[0].c_str()).verdict, kxtest::Verdict::Passed) << run.result.output;
  const kxtest::CallOutcome& aborted = Call(run.result, calls[1].c_str());
  EXPECT_EQ(aborted.verdict, kxtest::Verdict::Aborted) << run.result.output;
  EXPECT_NE(aborted.status & TEST_STATUS_FAIL, 0u) << "returned as failed (the logger keeps the abort in the entry)" << std::hex << aborted.status;
  EXPECT_TRUE(aborted.rows.empty()) << aborted.RowsText();
  EXPECT_EQ(run.result.Find(calls[2]), nullptr);
  const std::string& out = run.result.output;
  const size_t at = out.find("\nTesting interrupter 1\n");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("Address Device.\n", at), std::string::npos) << out;
  EXPECT_FALSE(Has(run.result, "\nTesting interrupter 2\n")) << out;
  EXPECT_EQ(run.buffersLeft, 0u);
  EXPECT_EQ(run.dmaFaults, 0u);
}

}  // namespace force_stopped_runs

namespace force_stopped_runs {

// ---- edge cases ----

// A bench without a USB 3 port: the SuperSpeed calls have no port, say so
// and pass without asking for a device.
TEST(ForceStoppedEdgeTest, NoPortOfTheSpeedPassesWithoutAConnectCheck) {
  BenchOptions options;
  options.usb3 = false;
  std::vector<std::string> calls;
  for (int c = 1; c <= 4; ++c) calls.push_back(Label(c, "SUPER"));
  const ForceStoppedRun run = RunForceStopped("no-usb3", options, calls);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const std::string& label : calls) EXPECT_EQ(Call(run.result, label.c_str()).verdict, kxtest::Verdict::Passed);
  EXPECT_EQ(Count(run.result, "No exposed root hub ports or exposed embedded hub ports for SUPER Speed.  Exiting test.\n"),
            4u);
  EXPECT_TRUE(run.result.prompts.empty()) << "a connect check asked for a device";
  EXPECT_FALSE(Has(run.result, "\nTesting interrupter ")) << run.result.output;
}

// Cases 2 and 3 run once per interrupter (four here), cases 1 and 4 once.
TEST(ForceStoppedEdgeTest, CasesTwoAndThreeRunOnEachInterrupter) {
  std::vector<std::string> calls;
  for (int c = 1; c <= 4; ++c) calls.push_back(Label(c, "HIGH"));
  const ForceStoppedRun run = RunForceStopped("interrupters", {}, calls);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(Count(run.result, "\nTesting interrupter "), 10u) << run.result.output;
  EXPECT_EQ(Count(run.result, "\nTesting interrupter 3\n"), 2u);
  EXPECT_TRUE(run.result.NotPassed().empty()) << run.result.NotPassed().front();
}

// Each case's description, by case and speed type: the low-speed device
// moves 16 bytes in case 2 and queues two TDs in case 3, a SuperMUTT 240
// bytes and twelve TDs.
struct DescriptionCase {
  const char* name;
  int caseNumber;
  const char* speed;
  std::vector<const char*> lines;
  std::vector<const char*> absent;
};

class ForceStoppedDescriptionTest : public testing::TestWithParam<DescriptionCase> {};

TEST_P(ForceStoppedDescriptionTest, LogsTheCaseDescription) {
  const DescriptionCase& c = GetParam();
  const ForceStoppedRun run = RunForceStopped(std::string("description-") + c.name, {}, {Label(c.caseNumber, c.speed)});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* line : c.lines) EXPECT_TRUE(Has(run.result, line)) << line << "\n" << run.result.output;
  for (const char* line : c.absent) EXPECT_FALSE(Has(run.result, line)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForceStoppedDescriptionTest,
    testing::Values(
        DescriptionCase{"Case1", 1, "FULL",
                        {"\nTest Case 1:  Test Stop Endpoint Command between TDs - no transfers have been initiated "
                         "yet.\n\tIssue Stop EP Command\n\tExpecting Command Completion and TransferEvent "
                         "Completion(StoppedLengthInvalid)\n",
                         "\nTesting FULL Speed\n"},
                        {"Test Case 2"}},
        DescriptionCase{"Case2Low", 2, "LOW",
                        {"\nTest Case 2:  Test Stop Endpoint Command during normal transfer\n\tSend 16 bytes on "
                         "interrupt Out EP (normal device response)\n\tIssue Stop EP Command\n\tExpecting Command "
                         "Completion and TransferEvent Completion (Stopped) with transfer length <= 16\n",
                         "Do interrupt OUT transfer with TRBTransferLength = 16.\n"},
                        {"240"}},
        DescriptionCase{"Case2SuperMutt", 2, "SUPER",
                        {"\tSend 240 bytes on interrupt Out EP (normal device response)\n",
                         "with transfer length <= 240\n", "Do interrupt OUT transfer with TRBTransferLength = 240.\n",
                         "Stopped Transfer Event generated.  TRBTransferLength=240.\n"},
                        {}},
        DescriptionCase{"Case3Low", 3, "LOW",
                        {"\nTest Case 3:  Test Stop Endpoint Command with 2 TDs\n\tFirst TD is 8 bytes.  Second TD is "
                         "32 bytes. (NAK device response)\n\tRing Doorbell\n\tIssue Stop EP Command\n\tExpecting "
                         "Command Completion and TransferEvent Completion (Stopped) with transfer length = 8\n\tChange "
                         "device to NO NAK response\n\tInvalidate 2nd TD\n\tRing doorbell\n\tExpect no completion "
                         "event (invalidated TRBs)\n"},
                        {"several TDs"}},
        DescriptionCase{"Case3SuperMutt", 3, "HIGH",
                        {"\nTest Case 3:  Test Stop Endpoint Command with several TDs\n\tQueue 12 TDs of size 8 "
                         "\n\tRing Doorbell\n\tIssue Stop EP Command\n\tExpecting Command Completion and "
                         "TransferEvent Completion (Stopped) with transfer length = 8\n\tInvalidate next TD\n\tRing "
                         "doorbell\n\tExpect no completion event (invalidated TRBs)\n"},
                        {"with 2 TDs", "NO NAK"}},
        DescriptionCase{"Case4", 4, "LOW",
                        {"\nTest Case 4:  Test Stop Endpoint Command for stalled endpoint\n\tQueue 3- 32 byte TDs on "
                         "interrupt EP\n\tExpect transfer completion (StallError)\n\tStop EP Command\n\tExpect Command "
                         "Completion (Context State Error)\n",
                         "TrbContextStateError generated.\n"},
                        {}}),
    [](const testing::TestParamInfo<DescriptionCase>& info) { return std::string(info.param.name); });

// A suite that asks for a fifth case: no description, the device set up,
// then the internal error as a standard exception.
TEST(ForceStoppedEdgeTest, CaseIndexFourIsAnInternalError) {
  const std::string label = Label(1, "LOW");
  const fs::path suite = ForceStoppedSuite("case-index-4", {label});
  std::string text = ReadWhole(suite);
  const std::string define = "<Define name=\"StopCase1\" type=\"BYTE\" value=\"0\"/>";
  const size_t at = text.find(define);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, define.size(), "<Define name=\"StopCase1\" type=\"BYTE\" value=\"4\"/>");
  std::ofstream(suite) << text;
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = ForceStoppedBench("case-index-4", {}, {});
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  ExpectFailedWith(run, label.c_str(), 0);
  EXPECT_TRUE(Has(run, "TD.4.15.05 Force Stopped Event Test")) << run.output;
  EXPECT_TRUE(Has(run, "TD 4.15 internal error!\n")) << run.output;
  EXPECT_TRUE(Has(run, "\nTesting interrupter 0\n"));
  EXPECT_FALSE(Has(run, "Test Case ")) << run.output;
}

// A full-speed compliance device that is no SuperMUTT is refused; the
// low-speed one is taken. (The bench has no SuperMUTT at all: the operator
// would plug one in at "attach a MUTT or Full speed device".)
TEST(ForceStoppedEdgeTest, OnlyASuperMuttOrTheLowSpeedDeviceWillDo) {
  kxtest::SuiteRunRequest request;
  request.suite = ForceStoppedSuite("not-a-supermutt", {Label(1, "FULL"), Label(1, "LOW")});
  request.bench = ForceStoppedBench("not-a-supermutt", {}, {});
  std::string bench = ReadWhole(request.bench);
  for (const std::string device : {"fs", "hs", "ss"}) {
    const std::string speed = device == "fs" ? "FS" : device == "hs" ? "HS" : "SS";
    const std::string mutt =
        "\"" + device + R"(": { "speed": ")" + speed + R"(", "model": "compliance", "identity": ")";
    const size_t at = bench.find(mutt + "mutt\"");
    ASSERT_NE(at, std::string::npos) << device;
    bench.replace(at, mutt.size() + 5, mutt + "superMutt\"");
  }
  std::ofstream(request.bench) << bench;
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  ExpectFailedWith(run, Label(1, "FULL").c_str(), 0);
  EXPECT_TRUE(Has(run, "This test will only work with the SuperMUTT (FS/HS/SS)\n")) << run.output;
  ExpectNotFailed(run, Label(1, "LOW").c_str());
}

}  // namespace force_stopped_runs

namespace force_stopped_runs {

// The TD 4.15 entries of a shipped suite, in their order.
std::string ShippedEntries(const char* file) {
  const std::string text = ReadWhole(kxtest::BinDir() / file);
  const std::string entry = "    <Function name=\"TD_4_15_";
  std::string entries;
  for (size_t at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1))
    entries += text.substr(at, text.find("</Function>\n", at) + 12 - at);
  return entries;
}

// Both forms run the four cases at low, full, high and SuperSpeed, and none
// fails on the good bench.
TEST(ForceStoppedShippedTest, BothFormsPassOnTheGoodBench) {
  for (const char* file : {"HostCtlTestsCompliance.kxtests", "HostCtlTestsDebug.kxtests"}) {
    SCOPED_TRACE(file);
    const std::string entries = ShippedEntries(file);
    const fs::path suite = ForceStoppedSuite(std::string("shipped-") + file, {});
    std::string text = ReadWhole(suite);
    const std::string open = "<Group name=\"TD 4.15 Force Stopped Event\">\n";
    const size_t from = text.find(open) + open.size();
    text.replace(from, text.find("  </Group>", from) - from, entries);
    std::ofstream(suite) << text;
    kxtest::SuiteRunRequest request;
    request.suite = suite;
    request.bench = ForceStoppedBench(std::string("shipped-") + file, {}, {});
    const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
    ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
    EXPECT_EQ(run.testsRun, 16u) << run.output;
    for (const std::string& label : AllLabels()) {
      EXPECT_EQ(run.FindAll(label).size(), 1u) << label;
      ExpectNotFailed(run, label.c_str());
    }
  }
}

}  // namespace force_stopped_runs
