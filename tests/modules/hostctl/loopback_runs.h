// The control loop-back runs through the suite harness: the group suite
// `suites/loopback.kxtests` (normal mode, no question about root ports) cut
// to the groups a case wants, on a bench of `bench/` or one written with
// extra members, and the checks every run makes.
#pragma once

#include "command_runs.h"

#include <benchcore/Registry.h>
#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <kxtest/trace_questions.h>
#include <rigsim/bench.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loopback_runs {

namespace fs = std::filesystem;

inline const fs::path kLoopbackHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A suite text with only the loop-back tests (functions TD_5_*) whose entries
// contain one of `keep`; other entries stay as they are.
inline std::string KeepLoopbackFunctions(std::string text, const std::vector<std::string>& keep) {
  const std::string open = "    <Function name=\"TD_5_";
  const std::string close = "    </Function>\n";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const size_t end = text.find(close, at) + close.size();
    const std::string_view entry = std::string_view(text).substr(at, end - at);
    bool kept = false;
    for (const std::string& k : keep) kept = kept || entry.find(k) != std::string_view::npos;
    if (kept) {
      at = end;
    } else {
      text.erase(at, end - at);
    }
  }
  return text;
}

// `text` written to the harness folder as `name`.kxtests.
inline fs::path WriteSuite(const std::string& text, const std::string& name) {
  const fs::path out = kxtest::HarnessFolder() / (name + ".kxtests");
  std::ofstream(out) << text;
  return out;
}

// The group suite (`file`, the control loop-back one by default) with only
// the tests whose labels contain one of `keep`.
inline fs::path LoopbackSuite(const std::vector<std::string>& keep, const std::string& name,
                              const char* file = "suites/loopback.kxtests") {
  return WriteSuite(KeepLoopbackFunctions(ReadAll(kLoopbackHere / file), keep), "loopback-" + name);
}

// The loop-back bench is the one the product ships for the module's suites
// (data/benches/hostctl.json); the others are the tests' own, in bench/.
inline constexpr const char* kShippedLoopbackBench = "hostctl.json";
// The shipped SuperMUTTs' knobs as the bench writes them (the SuperSpeed one
// first), for a bench that changes them.
inline constexpr const char* kShippedSuperMuttKnobs = R"("knobs": { "maxBurst": 15, "loopBackBufferBytes": 131072 } })";
// The shipped high-speed compliance device as the bench writes it (its test
// firmware runs from power-up), and the same with more knobs ("name": value, ...).
inline constexpr const char* kShippedHsDevice =
    R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })";
inline std::string ShippedHsDeviceWith(const std::string& knobs) {
  return R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true, )" + knobs + " } }";
}
// The edit that gives a device of the shipped bench (by name) more knobs:
// those of the high-speed device join the knobs it has, another device
// gets its own.
inline std::pair<std::string, std::string> ShippedDeviceKnobsEdit(const std::string& device, const std::string& knobs) {
  if (device == "hs") return {kShippedHsDevice, ShippedHsDeviceWith(knobs)};
  return {"\"" + device + "\": { \"speed\": ", "\"" + device + "\": { \"knobs\": { " + knobs + " }, \"speed\": "};
}
inline fs::path BenchFile(const char* file) {
  if (std::string_view(file) == kShippedLoopbackBench) return fs::path(KX_SOURCE_ROOT) / "data/benches" / file;
  return kLoopbackHere / "bench" / file;
}

// A bench (BenchFile) with each `from` replaced by its `to` (a knob added, a
// device moved).
inline fs::path BenchWith(const char* file, const std::vector<std::pair<std::string, std::string>>& changes,
                          const std::string& name) {
  std::string text = ReadAll(BenchFile(file));
  for (const auto& [from, to] : changes) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + file);
    text.replace(at, from.size(), to);
  }
  const fs::path out = kxtest::HarnessFolder() / (name + ".json");
  std::ofstream(out) << text;
  return out;
}

// A group suite of suites/ with only the tests whose labels `keep` names
// (command_runs::KeepOnlyTests), written to the harness folder as `name`.
inline fs::path GroupSuiteKeeping(const char* file, const std::vector<std::string>& keep, const std::string& name) {
  return WriteSuite(command_runs::KeepOnlyTests(ReadAll(kLoopbackHere / "suites" / file), keep), name);
}

// A bench (BenchFile) with the controller's fault knobs and profile fields
// `xhci` (none: the bench as it is).
inline fs::path BenchWithXhci(const char* file, const std::string& xhci, const std::string& name) {
  if (xhci.empty()) return BenchFile(file);
  return BenchWith(file, {{R"("slots": 32,)", R"("slots": 32, "xhci": { )" + xhci + " },"}}, name);
}

// The operator's answer to a question about the analyzer's trace, given
// `afterMs` after the question came up (the controller keeps running
// meanwhile): Yes or No as the bench's trace shows, a cancel when the trace
// cannot answer it. `look` sees the question first.
inline promptkit::ScriptStep AnswersFromTrace(rigsim::Bench& bench, uint32_t afterMs = 0,
                                              std::function<void(const promptkit::PromptRecord&)> look = {}) {
  promptkit::ScriptStep step = promptkit::ScriptStep::No();
  step.After(afterMs).Decide([&bench, look = std::move(look)](const promptkit::PromptRecord& shown) {
    if (look) look(shown);
    std::string error;
    const std::optional<bool> yes = kxtest::AnswerTraceQuestion(bench, shown.text, error);
    if (!yes) return promptkit::ScriptAction::Cancel;
    return *yes ? promptkit::ScriptAction::Positive : promptkit::ScriptAction::Negative;
  });
  return step;
}

// The bench operator, who reads the analyzer's trace a moment after a trace
// question comes up and answers every other prompt as the bench operator does.
inline constexpr uint32_t kReadsTraceMs = 1000;

inline promptkit::ScriptStep ReadsTraceAfterAMoment(const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
  if (!kxtest::IsTraceQuestion(prompt)) return kxtest::BenchOperatorAnswer(prompt, bench, {});
  return AnswersFromTrace(bench, kReadsTraceMs);
}

// The compliance test devices at full and high speed take their test
// firmware from the images the product ships.
inline void PointAtShippedFirmware() {
  (void)kxtest::HarnessFolder();  // the harness's settings store first
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "FsLsComplianceDeviceFirmware",
                       (kxtest::BinDir() / "firmware").string());
}

inline kxtest::SuiteRunResult RunLoopback(const fs::path& suite, const fs::path& bench,
                                          std::vector<promptkit::ScriptStep> script = {},
                                          kxtest::Responder responder = {}) {
  PointAtShippedFirmware();
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = bench;
  request.script = std::move(script);
  request.responder = std::move(responder);
  return kxtest::RunSuiteFile(request);
}

inline const kxtest::CallOutcome& CallOf(const kxtest::SuiteRunResult& run, const std::string& label) {
  const kxtest::CallOutcome* call = run.Find(label);
  if (call == nullptr) throw std::runtime_error(label + " did not run:\n" + run.output);
  return *call;
}

inline void ExpectClean(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty()) << run.operatorErrors.front();
}

inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace loopback_runs
