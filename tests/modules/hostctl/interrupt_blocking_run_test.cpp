// TD 2.15 end to end on the simulated bench, through the suite harness: the
// ring group suite `suites/rings.kxtests` cut down to its TD 2.15 calls (a
// full-speed, a high-speed and a SuperSpeed device). The good controllers
// with vectors for every interrupter and with one vector for all, a 0.96
// controller, one knob per check failing every call with its assertion, a
// device that STALLs only from its second request (one retry), one that
// never STALLs, and a controller without the bandwidth for the endpoints.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace ring_runs {
// ring_runs_test.cpp: the command tests' bench with loop-back devices that
// run their test firmware from the start.
std::filesystem::path RingBench(const std::string& name, const command_runs::BenchOptions& options, bool superMutt);
}  // namespace ring_runs

namespace interrupt_blocking_runs {

namespace fs = std::filesystem;
using command_runs::BenchOptions;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::Call;
using command_runs::Count;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::Knob;
using command_runs::Xhci;

const char* const kTd215Calls[] = {"TD.2.15 Interrupt Blocking Test (FULL Speed)",
                                   "TD.2.15 Interrupt Blocking Test (HIGH Speed)",
                                   "TD.2.15 Interrupt Blocking Test (SUPER Speed)"};

// The ring group with its TD 2.15 calls alone.
fs::path Td215Suite() {
  std::string text = command_runs::ReadWhole(command_runs::kCommandsHere / "suites/rings.kxtests");
  for (size_t at = text.find("<Function name=\"TD_2_1"); at != std::string::npos;
       at = text.find("<Function name=\"TD_2_1", at)) {
    const size_t end = text.find("</Function>", at) + 11;
    const std::string kept = "<Function name=\"TD_2_15_";
    if (text.compare(at, kept.size(), kept) == 0) {
      at = end;
      continue;
    }
    text.erase(at, end - at);
  }
  const fs::path suite = kxtest::HarnessFolder() / "interrupt-blocking.kxtests";
  std::ofstream(suite) << text;
  return suite;
}

struct Td215Run {
  kxtest::SuiteRunResult result;
  size_t dmaFaults = 0;
  size_t usb3WarmResets = 0;  // PORTSC writes with WPR to the USB 3 root port (3)
};

// The bench with `deviceKnobs` (members of "knobs") on every loop-back
// device: the connect checks switch one device from speed to speed, so any
// of them may serve a call. `abortWhenShown`: the operator aborts the run
// when the output shows it.
Td215Run RunTd215(const std::string& name, const BenchOptions& bench, const char* deviceKnobs,
                  const std::string& abortWhenShown = {}) {
  kxtest::SuiteRunRequest request;
  request.abortWhenShown = abortWhenShown;
  request.suite = Td215Suite();
  request.bench = ring_runs::RingBench("interrupt-blocking-" + name, bench, true);
  if (deviceKnobs != nullptr) {
    std::string text = command_runs::ReadWhole(request.bench);
    const std::string identity = R"("identity": "mutt")";
    const std::string with = identity + R"(, "knobs": { )" + deviceKnobs + " }";
    for (size_t at = text.find(identity); at != std::string::npos; at = text.find(identity, at + with.size()))
      text.replace(at, identity.size(), with);
    std::ofstream(request.bench) << text;
  }
  Td215Run run;
  request.afterRun = [&](rigsim::Bench& b) {
    run.dmaFaults = b.Controller(0).DmaFaults().size();
    for (const rigsim::PortAction& a : b.PortActions().Entries())
      if (a.kind == rigsim::PortActionKind::RegisterWrite && a.port.rootPort == 3 && a.request == 0 &&
          (a.value & (1u << 31)) != 0)
        ++run.usb3WarmResets;
  };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

struct VerdictCase {
  const char* name;
  BenchOptions bench;
  const char* failing;           // part of the labels of the calls that fail, or null: all pass
  uint32_t assertion;            // their row, or 0: none
  const char* line;              // a line the run logs, or null
  size_t lineCount = 0;          // how often (0: at least once)
  const char* absent = nullptr;  // a line the run must not log, or null
  const char* deviceKnobs = nullptr;  // knobs of every loop-back device, or null
  const char* cycleLine = nullptr;    // a line each cycle logs once, or null
  size_t cycles = 0;                  // how often it comes
};

class Td215VerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(Td215VerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const Td215Run run = RunTd215(c.name, c.bench, c.deviceKnobs);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  EXPECT_EQ(run.result.testsRun, std::size(kTd215Calls));
  for (const char* label : kTd215Calls) {
    if (c.failing != nullptr && std::string(label).find(c.failing) != std::string::npos) {
      ExpectFailedWith(run.result, label, c.assertion);
    } else {
      ExpectNotFailed(run.result, label);
    }
  }
  if (c.line != nullptr && c.lineCount == 0) { EXPECT_TRUE(Has(run.result, c.line)) << c.line << "\n" << run.result.output; }
  if (c.line != nullptr && c.lineCount != 0) { EXPECT_EQ(Count(run.result, c.line), c.lineCount) << c.line << "\n" << run.result.output; }
  if (c.cycleLine != nullptr) { EXPECT_EQ(Count(run.result, c.cycleLine), c.cycles) << c.cycleLine << "\n" << run.result.output; }
  if (c.absent != nullptr) { EXPECT_FALSE(Has(run.result, c.absent)) << c.absent << "\n" << run.result.output; }
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
}

constexpr const char* kFourVectors = R"("maxIntrs": 4, "interrupts": "msix", "msixTableSize": 3, "msiCapability": 0)";
constexpr const char* kOneVector = R"("maxIntrs": 4, "msiMmc": 0, "msiMme": 0)";

INSTANTIATE_TEST_SUITE_P(
    Profiles, Td215VerdictTest,
    testing::Values(
        // Eight interrupters and eight vectors: interrupters 1 to 7, bulk and
        // interrupt, each call.
        VerdictCase{"Good", {}, nullptr, 0,
                    "\nIssue Interrupt Transfer of 128 bytes to EP that will always STALL; interrupter 7\nExpect "
                    "interrupt even though BEI=1",
                    1, "Interrupter: 0]", nullptr, "[Endpoint type: Bulk  Interrupter: 1]\n", 3},
        VerdictCase{"FourVectors", Xhci(kFourVectors), nullptr, 0, "CheckingEvents: SlotContextInterrupter=2 TransferInterrupter=3", 36,
                    "Interrupter: 4]"},
        // One vector for four interrupters: interrupter 0 alone, which gets
        // the completions and the underruns both.
        VerdictCase{"OneVector", Xhci(kOneVector), nullptr, 0,
                    "CheckingEvents: SlotContextInterrupter=0 TransferInterrupter=0", 36, "Interrupter: 1]"},
        // Below 1.0 there is no BEI to test.
        VerdictCase{"Version096", Xhci(R"("hciVersion": 150)"), nullptr, 0, "Skipping this test because HCI version = 96\n",
                    3, "[Endpoint type"},
        // One knob per check.
        VerdictCase{"BeiIgnored", Knob("beiIgnored"), "TD.2.15", 740, nullptr},
        VerdictCase{"BeiIgnoredOneVector", Knob("beiIgnored", kOneVector), "TD.2.15", 740, nullptr},
        VerdictCase{"IsochEventsSilent", Knob("isochEventsSilent"), "TD.2.15", 739, nullptr},
        VerdictCase{"NoRingUnderrun", Knob("noRingUnderrun"), "TD.2.15", 365, "No Underrun event generated\n"},
        VerdictCase{"ErrorEventsBlocked", Knob("errorEventsBlocked"), "TD.2.15", 366, "Transfer STALLed as expected\n"},
        // Devices that STALL from their second request on: the first cycle
        // that asks is run again, then everything passes.
        VerdictCase{"StallFromSecondRequest", {}, nullptr, 0, "Retrying because SuperMUTT did not STALL.\n", 1,
                    nullptr, R"("stallFromSecondRequest": true)", "[Endpoint type: Bulk  Interrupter: 1]\n", 4},
        // Devices that ignore a bus session's first request: the repeat
        // judges by the interrupt, which never comes.
        VerdictCase{"NeverStalls", {}, "TD.2.15", 366, "Retrying because SuperMUTT did not STALL.\n", 3, nullptr,
                    R"("firstStallIgnored": true)", "[Endpoint type: Bulk  Interrupter: 1]\n", 6},
        // Address Device refused: the set-up ends with its line.
        VerdictCase{"AddressRefused", Knob("addressDeviceTransactionError"), "TD.2.15", 0,
                    "Address Device Command failed.", 3},
        // No room for the endpoints: Configure Endpoint fails with its line.
        VerdictCase{"NoEndpointResources", Xhci(R"("endpointResources": 2)"), "TD.2.15", 0,
                    "Configure Endpoint Command failed.", 3}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// No bandwidth for the endpoints at SuperSpeed: the cycle ends with its
// line once it has released the slot, whose port is reset (warmly, at
// SuperSpeed) once, as the connect check resets it once before.
TEST(Td215EdgeTest, BandwidthErrorReleasesTheSlotThenFails) {
  const Td215Run run = RunTd215("no-bandwidth", Xhci(R"("superSpeedIntervalBudget": 4)"), nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const kxtest::CallOutcome& ss = Call(run.result, "TD.2.15 Interrupt Blocking Test (SUPER Speed)");
  EXPECT_EQ(ss.verdict, kxtest::Verdict::Failed) << run.result.output;
  EXPECT_TRUE(ss.rows.empty()) << ss.RowsText();
  EXPECT_EQ(Count(run.result, "Configure Endpoint Command failed."), 1u) << run.result.output;
  EXPECT_EQ(run.usb3WarmResets, 2u) << "the connect check's and the slot release's";
  for (const char* label : {"TD.2.15 Interrupt Blocking Test (FULL Speed)", "TD.2.15 Interrupt Blocking Test (HIGH Speed)"})
    EXPECT_NE(Call(run.result, label).verdict, kxtest::Verdict::Failed) << label;
}

// Room at SuperSpeed for the isochronous endpoint beside a bulk one but not
// beside an interrupt one, which reserves its 1,024 bytes an interval as
// every periodic endpoint does: the SuperSpeed call's first bulk cycle
// passes, its interrupt cycle then fails with the line, and the calls at
// the other speeds keep their verdicts.
TEST(Td215EdgeTest, NoBandwidthBesideAnInterruptEndpointFailsItsCycle) {
  const Td215Run run = RunTd215("no-interrupt-bandwidth", Xhci(R"("superSpeedIntervalBudget": 1000)"), nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const kxtest::CallOutcome& ss = Call(run.result, "TD.2.15 Interrupt Blocking Test (SUPER Speed)");
  EXPECT_EQ(ss.verdict, kxtest::Verdict::Failed) << run.result.output;
  EXPECT_TRUE(ss.rows.empty()) << ss.RowsText();
  const std::string& out = run.result.output;
  const size_t failed = out.find("Configure Endpoint Command failed.");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_EQ(Count(run.result, "Configure Endpoint Command failed."), 1u) << out;
  const size_t header = out.rfind("[Endpoint type: ", failed);
  ASSERT_NE(header, std::string::npos) << out;
  EXPECT_EQ(out.compare(header, 42, "[Endpoint type: Interrupt  Interrupter: 1]"), 0) << out.substr(header, 60);
  for (const char* label : {"TD.2.15 Interrupt Blocking Test (FULL Speed)", "TD.2.15 Interrupt Blocking Test (HIGH Speed)"})
    ExpectNotFailed(run.result, label);
}

// The operator aborts the run as the first isochronous TD is made, on a
// controller that holds back the STALL's interrupt: the cycle runs on to
// its end, where an abort is judged, and the STALL check on the way logs
// its assertion first.
TEST(Td215EdgeTest, AnAbortDuringTheCycleIsJudgedAtItsEnd) {
  const Td215Run run =
      RunTd215("abort-in-cycle", Knob("errorEventsBlocked"), nullptr, "[Creating Isoch TD with 1 TRBs");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const kxtest::CallOutcome& fs = Call(run.result, "TD.2.15 Interrupt Blocking Test (FULL Speed)");
  EXPECT_TRUE(fs.Logged(kxtest::kXhciCatalogue, 366)) << fs.RowsText() << "\n" << run.result.output;
  EXPECT_NE(fs.verdict, kxtest::Verdict::Passed);
}

// Each cycle sends the transfer of its own kind of stalling endpoint: in
// every call the bulk cycle a bulk transfer, the interrupt cycle an
// interrupt one, each right after its header.
TEST(Td215EdgeTest, EachCycleIssuesItsOwnKindOfTransfer) {
  const Td215Run run = RunTd215("kinds", {}, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const std::string& out = run.result.output;
  size_t headers = 0;
  for (const char* kind : {"Bulk", "Interrupt"}) {
    const std::string header = std::string("[Endpoint type: ") + kind + "  Interrupter: ";
    for (size_t at = out.find(header); at != std::string::npos; at = out.find(header, at + 1)) {
      ++headers;
      const size_t issue = out.find("\nIssue ", at);
      ASSERT_NE(issue, std::string::npos);
      EXPECT_EQ(out.compare(issue, 7 + std::strlen(kind), std::string("\nIssue ") + kind), 0)
          << out.substr(at, 80) << " ... " << out.substr(issue, 40);
    }
  }
  EXPECT_EQ(headers, 3u * 2 * 7) << "three calls, two cycles for each of interrupters 1 to 7";
}

}  // namespace interrupt_blocking_runs
