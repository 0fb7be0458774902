// The TD parsing tests end to end on the simulated bench, through the suite
// harness: the group suite `suites/tdparsing.kxtests` on the good
// controllers, one knob per verdict-changing check failing exactly its test
// with its assertion or line, and the edges of each test. Every run ends
// with the driver buffers it began with.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace td_parsing_runs {

namespace fs = std::filesystem;
using command_runs::BenchOptions;
using command_runs::Call;
using command_runs::Count;
using command_runs::ExpectEndedWith;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::Knob;
using command_runs::WriteBench;
using command_runs::Xhci;

const char* const kCalls[] = {"TD.2.16 Partial TD Test (HIGH Speed)", "TD.2.16 Partial TD Test (SUPER Speed)"};

bool StartsWith(const std::string& label, const char* prefix) { return label.rfind(prefix, 0) == 0; }

struct ParsingRun {
  kxtest::SuiteRunResult result;
  size_t dmaFaults = 0;
  size_t buffersLeft = 0;
};

ParsingRun RunParsing(const fs::path& bench) {
  kxtest::SuiteRunRequest request;
  request.suite = command_runs::kCommandsHere / "suites/tdparsing.kxtests";
  request.bench = bench;
  ParsingRun run;
  request.afterRun = [&](rigsim::Bench& b) {
    run.dmaFaults = b.Controller(0).DmaFaults().size();
    run.buffersLeft = b.Controller(0).DriverBufferCount();
  };
  run.result = kxtest::RunSuiteFile(request);
  return run;
}

// The command tests' bench with loop-back devices that run their test
// firmware from the start, the USB 3 root port sharing its connector with
// USB 2 root port 1: SuperMUTTs, or, with `superMutt` false, the
// speed-switchable compliance device that is not one.
fs::path ParsingBench(const std::string& name, const BenchOptions& options, bool superMutt = true) {
  const fs::path bench = WriteBench("td-parsing-" + name, options);
  std::string text = command_runs::ReadWhole(bench);
  const auto replace = [&text](const std::string& from, const std::string& to) {
    const size_t found = text.find(from);
    if (found == std::string::npos) throw std::runtime_error("the bench has no " + from);
    text.replace(found, from.size(), to);
  };
  const std::string identity = std::string(R"(, "identity": ")") + (superMutt ? "mutt" : "superMutt") + "\"";
  replace(R"("fs": { "speed": "FS", "model": "compliance")", R"("fs": { "speed": "FS", "model": "compliance")" + identity);
  replace(R"("hs": { "speed": "HS", "model": "compliance")", R"("hs": { "speed": "HS", "model": "compliance")" + identity);
  replace(R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt")",
          R"("ss": { "speed": "SS", "model": "compliance")" + identity);
  if (options.usb3)
    replace(R"({ "protocol": "usb3", "maxSpeed": "SSP" })", R"({ "protocol": "usb3", "maxSpeed": "SSP", "usb2Pair": "0:1" })");
  std::ofstream(bench) << text;
  return bench;
}

// ---- the verdict table ----

struct VerdictCase {
  const char* name;
  BenchOptions bench;
  const char* failing;           // the test (label prefix) whose calls fail, or null
  uint32_t assertion;            // their row, or 0: no row
  const char* line;              // a line the run logs, or null
  bool superMutt = true;
};

class TdParsingVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(TdParsingVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const ParsingRun run = RunParsing(ParsingBench(c.name, c.bench, c.superMutt));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* label : kCalls) {
    if (c.failing != nullptr && StartsWith(label, c.failing)) {
      ExpectFailedWith(run.result, label, c.assertion);
    } else {
      ExpectEndedWith(run.result, label, kxtest::Verdict::Passed);
    }
  }
  if (c.line != nullptr) { EXPECT_TRUE(Has(run.result, c.line)) << c.line << "\n" << run.result.output; }
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
  EXPECT_EQ(run.buffersLeft, 0u) << "a driver buffer was not freed";
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, TdParsingVerdictTest,
    testing::Values(
        VerdictCase{"Good", {}, nullptr, 0, "2nd transfer event received"},
        VerdictCase{"GoodCompliance", {}, nullptr, 0, "1st transfer event received", false},
        VerdictCase{"PartialTdDequeueBack", Knob("partialTdStopDequeueBack"), "TD.2.16", 190, nullptr},
        VerdictCase{"ChainedIocNoEvent", Knob("chainedIocEventMissing"), "TD.2.16", 0, "Transfer event not received"}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// ---- edges ----

// No USB 3 root port: the SuperSpeed call passes with its line and asks for
// no device.
TEST(TdParsingEdgeTest, NoPortOfTheSpeedPassesWithoutPrompt) {
  BenchOptions o;
  o.usb3 = false;
  const ParsingRun run = RunParsing(ParsingBench("usb2-only", o));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  ExpectEndedWith(run.result, "TD.2.16 Partial TD Test (SUPER Speed)", kxtest::Verdict::Passed);
  EXPECT_EQ(Count(run.result, "No exposed root hub ports or exposed embedded hub ports for SUPER Speed.  Exiting test."),
            1u)
      << run.result.output;
  for (const promptkit::PromptRecord& prompt : run.result.prompts)
    EXPECT_EQ(prompt.text.find(u"SUPER Speed"), std::u16string::npos) << "no SuperSpeed device asked for";
}

}  // namespace td_parsing_runs
