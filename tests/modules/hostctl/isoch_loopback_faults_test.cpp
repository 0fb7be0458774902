// The isochronous loop-back runs of TD 5.04 against devices and stacks that
// fail in the ways the runs must tell apart: a short isochronous write, a
// bulk read-back of the wrong length, a SuperMUTT that refuses a
// high-bandwidth commit, a high-speed device without a loop-back pair, a
// SuperSpeed compliance device that loses its endpoint table in a reset (for
// good, or its isochronous limit or its change records instead), a stopped
// endpoint, a refused open,
// every service interval missed, StopOnError set, the operator's abort, and
// the settings and answers that move (or, refused, leave) where a run starts. Each row names the
// lines its check logs and the lines it must not.
#include "loopback_runs.h"

#include <benchcore/UIUpdate.h>
#include <rigsim/bus_trace.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace loopback_runs;

constexpr const char* kOutHigh = "TD.5.04 Isochronous OUT Loopback Test (HIGH Speed)";
constexpr const char* kInHigh = "TD.5.04 Isochronous IN Loopback Test (HIGH Speed)";
constexpr const char* kFull = "TD.5.04 Isochronous Loopback Test (FULL Speed)";
constexpr const char* kOutSuper = "TD.5.04 Isochronous OUT Loopback Test (SUPER Speed)";
constexpr const char* kInSuper = "TD.5.04 Isochronous IN Loopback Test (SUPER Speed)";
constexpr const char* kSettings = "Software\\Korrin\\TestServices";

// Which device of the root bench the label's run finds, and what it is.
enum class Device {
  Compliance,  // the compliance device of the label's speed (full or high)
  HighMutt,    // a SuperMUTT at high speed in place of the compliance device
  SuperMutt,   // the SuperMUTT at SuperSpeed (bursts up to 15)
  SuperCompliance,  // a SuperSpeed compliance device that is no MUTT in place of the SuperMUTT (bursts up to 15)
  NoFull,      // no compliance device at full speed: the SuperMUTT is switched down to it
  PlainFirst,  // a full-speed device that is no test device on the first port
};

// DWORD settings under the test services' key for one run, removed after it.
class ScopedSettings {
 public:
  explicit ScopedSettings(std::vector<std::pair<std::string, uint32_t>> values) : values_(std::move(values)) {
    PointAtShippedFirmware();  // the harness's settings store
    for (const auto& [name, value] : values_) TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kSettings, name.c_str(), value);
  }
  ~ScopedSettings() {
    for (const auto& [name, value] : values_) TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kSettings, name.c_str());
  }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::vector<std::pair<std::string, uint32_t>> values_;
};

// The isochronous group suite with only the calls of `label`; with
// `promptOption1Only` its calls pass the second prompt option off.
fs::path SuiteOf(const std::string& label, const std::string& name, bool promptOption1Only = false) {
  const std::vector<std::string> keep{"label=\"" + label + "\""};
  if (!promptOption1Only) return LoopbackSuite(keep, "isoch-faults-" + name, "suites/isoch.kxtests");
  std::string text = KeepLoopbackFunctions(ReadAll(kLoopbackHere / "suites/isoch.kxtests"), keep);
  const std::string asked = R"(name="promptOption2" type="BYTE" value="Prompt")";
  const std::string off = R"(name="promptOption2" type="BYTE" value="NoPrompt")";
  if (text.find(asked) == std::string::npos) throw std::runtime_error("no prompt option 2 in " + label);
  for (size_t at = text.find(asked); at != std::string::npos; at = text.find(asked, at + off.size()))
    text.replace(at, asked.size(), off);
  return WriteSuite(text, "loopback-isoch-faults-" + name);
}

// The root bench with `knobs` on the device the run uses and `stackFault`
// (when given) on the controller.
fs::path BenchOf(Device device, const std::string& knobs, const char* stackFault, const std::string& name) {
  const std::string more = knobs.empty() ? "" : ", " + knobs;
  std::vector<std::pair<std::string, std::string>> edits;
  switch (device) {
    case Device::Compliance:
      if (!knobs.empty()) {
        edits.emplace_back(R"("fs": { "speed": "FS", "model": "compliance" })",
                           R"("fs": { "speed": "FS", "model": "compliance", "knobs": { )" + knobs + " } }");
        edits.emplace_back(kShippedHsDevice, ShippedHsDeviceWith(knobs));
      }
      break;
    case Device::HighMutt:
      edits.emplace_back(kShippedHsDevice,
                         R"("hs": { "speed": "HS", "model": "compliance", "identity": "superMutt", )"
                         R"("knobs": { "loopBackBufferBytes": 131072)" + more + " } }");
      break;
    case Device::SuperMutt:
      edits.emplace_back(kShippedSuperMuttKnobs,
                         R"("knobs": { "maxBurst": 15, "loopBackBufferBytes": 131072)" + more + " } }");
      break;
    case Device::SuperCompliance:
      edits.emplace_back(std::string(R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt", )") + kShippedSuperMuttKnobs,
                         R"("ss": { "speed": "SS", "model": "compliance", "identity": "superSpeedCompliance", )"
                         R"("knobs": { "maxBurst": 15, "loopBackBufferBytes": 131072)" + more + " } }");
      break;
    case Device::PlainFirst:
      edits.emplace_back(R"("ls": { "speed": "LS", "model": "compliance" })", R"("ls": { "speed": "FS", "descriptors": { )"
                         R"("device": "12 01 00 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01", )"
                         R"("configurations": ["09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00"] } })");
      break;
    case Device::NoFull:
      edits.emplace_back(R"({ "protocol": "usb2", "device": "fs" },)", R"({ "protocol": "usb2" },)");
      break;
  }
  if (stackFault != nullptr)
    edits.emplace_back("\"slots\": 32,", std::string("\"slots\": 32, \"xhci\": { \"faults\": [\"") + stackFault + "\"] },");
  return BenchWith(kShippedLoopbackBench, edits, name);
}

// A line of the output and how often it must appear: kSome at least once,
// 0 never, else exactly that often.
constexpr int kSome = -1;
struct Line {
  const char* text;
  int count = kSome;
};

struct Row {
  const char* name;
  const char* label;
  Device device;
  std::string knobs;        // JSON members of the device's knobs
  const char* stackFault;   // a controller fault, or null
  std::vector<std::pair<std::string, uint32_t>> settings;
  kxtest::Verdict verdict;
  std::vector<Line> lines;
  int assertion = 0;              // the catalogue row 250 or 251 the call logs, or 0 for none
  const char* operatorAnswer = nullptr;  // the first packet size the operator types, else the top of the range
  bool operatorAborts = false;    // the operator presses Abort while answering
  // The answer is out of the prompt's bounds: the prompt asks again with it,
  // and the operator leaves it with Esc.
  bool answerRefused = false;
  bool promptOption1Only = false;  // the call passes only its first prompt option on: no start prompt
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The operator of a row: answers the start prompt as asked (pressing Abort
// first when the row says so), everything else as the bench operator does.
kxtest::Responder OperatorOf(const Row& row) {
  if (row.operatorAnswer == nullptr && !row.operatorAborts) return {};
  return [row](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"Doing OUTs\nEnter Starting Max Packet Size")) {
      if (row.operatorAborts) {
        CUIUpdate::GetUIUpdate()->AbortFunctionOnly(true);
        CUIUpdate::GetUIUpdate()->AbortFunction(true);
      }
      if (row.operatorAnswer != nullptr) {
        const std::string typed = row.operatorAnswer;
        const std::u16string answer(typed.begin(), typed.end());
        if (row.answerRefused && prompt.initialEditText == answer) return promptkit::ScriptStep::Escape();
        return promptkit::ScriptStep::Type(answer);
      }
    }
    return kxtest::BenchOperatorAnswer(prompt, bench, {});
  };
}

class HostCtlIsochRunFaultTest : public testing::TestWithParam<Row> {};

TEST_P(HostCtlIsochRunFaultTest, EachRowEndsAsItsCheckSays) {
  const Row& row = GetParam();
  const ScopedSettings settings(row.settings);
  const kxtest::SuiteRunResult run = RunLoopback(SuiteOf(row.label, row.name, row.promptOption1Only),
                                                 BenchOf(row.device, row.knobs, row.stackFault, row.name), {},
                                                 OperatorOf(row));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& call = CallOf(run, row.label);
  const std::string shown = run.output.substr(0, 30000);
  EXPECT_EQ(call.verdict, row.verdict) << call.RowsText() << "\n" << shown;
  for (uint32_t assertion : {250u, 251u}) {
    EXPECT_EQ(call.Logged(kxtest::kXhciCatalogue, assertion), row.assertion == static_cast<int>(assertion))
        << assertion << " " << call.RowsText();
  }
  for (const Line& line : row.lines) {
    const size_t seen = Occurrences(run.output, line.text);
    if (line.count == kSome) {
      EXPECT_NE(seen, 0u) << "missing: " << line.text << "\n" << shown;
    } else {
      EXPECT_EQ(seen, static_cast<size_t>(line.count)) << line.text << "\n" << shown;
    }
  }
}

using V = kxtest::Verdict;

// Each run ends its report line with how many transfers it judged.
constexpr const char* kReport = "Total underrun or overrun errors:  ";

INSTANTIATE_TEST_SUITE_P(
    Faults, HostCtlIsochRunFaultTest,
    testing::Values(
        // A short isochronous write: the compliance runs try the size three
        // times (restarting the device in between) and give up; the
        // SuperMUTT and SuperSpeed runs retry until their error budget ends.
        Row{"short-write-high", kOutHigh, Device::Compliance, "", "stackIsochWriteShort", {}, V::Aborted,
            {{"Only 0 of 1 bytes Isoch write completed\n", 6}, {"Restart device retry #1\n", 2},
             {"Failed after maximum retry, aborting test.\n", 2}, {"Read (Bulk)", 0}}},
        Row{"short-write-mutt", kOutHigh, Device::HighMutt, "", "stackIsochWriteShort", {}, V::Failed,
            {{"Only 0 of 1 bytes Isoch write completed\n", 100}, {"Too many errors.  Aborting test\n", 2},
             {"Retrying TransferSize", 0}}},
        Row{"short-write-full", kFull, Device::Compliance, "", "stackIsochWriteShort", {}, V::Failed,
            {{"Only 0 of 512 bytes Isoch write completed\n", 6}, {"Retry #1\n", 2}, {"Continuing test\n", 4},
             {"Failed after maximum retry, aborting test.\n", 2}, {"LoopBack Write (ISO) Failed", 0}}},
        // A SuperSpeed isochronous write that misses its service interval
        // fails with its own line and counts against the error budget; the
        // same loop-back is tried again, so each run names only its first.
        Row{"all-missed-super-out", kOutSuper, Device::SuperMutt, "", "stackServiceIntervalsMissed",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"LoopBack Write of 1024(0x00000400) bytes (ISO) Failed (", 6 * 50}, {"iterations at", 6},
             {"Host reported missed service interval for this transfer. Will Retry.\n", 6 * 50},
             {"Too many errors.  Aborting test\n", 6}, {"bytes Isoch write completed", 0}, {"Read (Bulk)", 0}}},
        Row{"short-write-super", kOutSuper, Device::SuperMutt, "", "stackIsochWriteShort",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"Only 0 of 1024 bytes Isoch write completed\n", 6 * 50}, {"Too many errors.  Aborting test\n", 6},
             {"(ISO) Failed", 0}, {"Read (Bulk)", 0}}},
        // The bulk read-back one byte short.
        Row{"short-read-back-high", kOutHigh, Device::Compliance, R"("shortIsochLoopBack": true)", nullptr, {},
            V::Aborted,
            {{"Read (Bulk) failed with wrong buffer size. Got [0x0], expected [0x1]\n", 6},
             {"Restart device retry #1\n", 2}, {"Restart device retry #2\n", 2}, {"Restart device retry #3", 0}}},
        Row{"short-read-back-mutt", kOutHigh, Device::HighMutt, R"("shortIsochLoopBack": true)", nullptr, {},
            V::Failed,
            {{"Read (Bulk) failed with wrong buffer size. Got [0x0], expected [0x1]\n", 100},
             {"Restart device retry #1\n", 100}, {"Too many errors.  Aborting test\n", 2}}},
        Row{"short-read-back-super", kOutSuper, Device::SuperMutt, R"("shortIsochLoopBack": true)", nullptr,
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"Read (Bulk) failed with wrong buffer size. Got [0x3ff], expected [0x400]\n", 6 * 50},
             {"Too many errors.  Aborting test\n", 6}, {"iterations at", 6}}},
        // A SuperMUTT that takes one transaction per microframe, not three.
        Row{"mutt-commit-refused", kInHigh, Device::HighMutt, R"("highBandwidthLimit": 1)", nullptr, {}, V::Aborted,
            {{"Failure configuring MUTT Isoch Endpoint burst size\n", 2}, {"Failure configuring write endpoint", 0},
             {kReport, 0}}},
        // No loop-back pair at high speed.
        Row{"no-pair-high", kOutHigh, Device::Compliance, R"("tableCount": 0)", nullptr, {}, V::Aborted,
            {{"Failed to find Loopback device endpoints (", 2}, {"iterations at", 0}}},
        Row{"no-pair-mutt", kInHigh, Device::HighMutt, R"("tableCount": 0)", nullptr, {}, V::Aborted,
            {{"Failed to find Loopback device endpoints (", 2}, {"iterations at", 0}}},
        // Without a compliance device at full speed the SuperMUTT comes down
        // to full speed: a MUTT gives up at its first failure.
        Row{"mutt-full-short-write", kFull, Device::NoFull, "", "stackIsochWriteShort", {}, V::Failed,
            {{"Only 0 of 512 bytes Isoch write completed\n", 2}, {"Failed after maximum retry, aborting test.\n", 2},
             {"Retry #", 0}}},
        Row{"mutt-full-all-missed", kFull, Device::NoFull, "", "stackServiceIntervalsMissed", {}, V::Failed,
            {{"Host reported missed service interval for this transfer. Will Retry.\n", 2},
             {"Failed after maximum retry", 0}, {"Retry #", 0}}},
        // Every isochronous transfer misses its service interval: retried at
        // once, never a restart; a compliance run gives up after three.
        Row{"all-missed-out-high", kOutHigh, Device::Compliance, "", "stackServiceIntervalsMissed", {}, V::Aborted,
            {{"Host reported missed service interval for this transfer. Will Retry.\n", 6},
             {"Restart device", 0}, {"Failed after maximum retry", 0}, {"bytes Isoch write completed", 0}}},
        Row{"all-missed-in-high", kInHigh, Device::Compliance, "", "stackServiceIntervalsMissed", {}, V::Aborted,
            {{"Loopback Isoch Read Failed (", 4},
             {"Host reported missed service interval for this transfer. Will Retry.\n", 4}, {"TranferLength", 0},
             {"Write (bulk) failed\n", 2}, {"Restart device retry #2\n", 2}, {"Restart device retry #1", 0},
             {"bytes Isoch read completed", 0}}},
        Row{"all-missed-in-mutt", kInHigh, Device::HighMutt, "", "stackServiceIntervalsMissed", {}, V::Failed,
            {{"Loopback Isoch Read Failed (Missed microframe)[0x80004002] TranferLength = 2049\n", 100},
             {"Too many errors.  Aborting test\n", 2}, {"Restart device", 0}}},
        Row{"all-missed-full", kFull, Device::Compliance, "", "stackServiceIntervalsMissed", {}, V::Failed,
            {{"Host reported missed service interval for this transfer. Will Retry.\n", 6}, {"Retry #", 0},
             {"Failed after maximum retry", 0}}},
        // StopOnError: the first failed check ends the run.
        Row{"stop-corrupt-mutt", kOutHigh, Device::HighMutt, R"("corruptOffset": 0, "corruptLoopBack": 5)", nullptr,
            {{"StopOnError", 1}}, V::Failed,
            {{"Read failed with buffer mismatch.\n", 1}, {"Succesfully retried transfer\n", 0}}},
        Row{"stop-corrupt-high-in", kInHigh, Device::Compliance, R"("corruptOffset": 0, "corruptLoopBack": 5)",
            nullptr, {{"StopOnError", 1}}, V::Failed,
            {{"Read failed with buffer mismatch.\n", 1}, {"Restart device", 0}}},
        Row{"stop-short-write-high", kOutHigh, Device::Compliance, "", "stackIsochWriteShort", {{"StopOnError", 1}},
            V::Failed, {{"Only 0 of 1 bytes Isoch write completed\n", 1}, {"Restart device", 0}}},
        Row{"stop-short-read-back-high", kOutHigh, Device::Compliance, R"("shortIsochLoopBack": true)", nullptr,
            {{"StopOnError", 1}}, V::Failed,
            {{"Read (Bulk) failed with wrong buffer size.", 1}, {"Restart device", 0}}},
        Row{"stop-short-read-back-mutt", kOutHigh, Device::HighMutt, R"("shortIsochLoopBack": true)", nullptr,
            {{"StopOnError", 1}}, V::Failed,
            {{"Read (Bulk) failed with wrong buffer size.", 1}, {"Restart device", 0}}},
        Row{"stop-stopped-high", kOutHigh, Device::Compliance, "", "stackIsochEndpointStopped", {{"StopOnError", 1}},
            V::Failed, {{"EP State = 3.  Should be Running (1)\n", 1}}},
        Row{"stop-stopped-super-out", kOutSuper, Device::SuperMutt, "", "stackIsochEndpointStopped",
            {{"StopOnError", 1}, {"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"EP State = 3.  Should be Running (1)\n", 1}}},
        Row{"stop-no-underrun-high", kOutHigh, Device::Compliance, "", "stackNoRingUnderrun", {{"StopOnError", 1}},
            V::Failed, {{"No Underrun generated. \n", 1}}, 251},
        Row{"stop-no-overrun-mutt", kInHigh, Device::HighMutt, "", "stackNoRingOverrun", {{"StopOnError", 1}},
            V::Failed, {{"No Overrun generated. \n", 1}}, 250},
        Row{"stop-no-underrun-full", kFull, Device::Compliance, "", "stackNoRingUnderrun", {{"StopOnError", 1}},
            V::Aborted, {{"No Underrun generated. \n", 1}, {kReport, 1}}, 251},
        Row{"stop-no-underrun-super", kOutSuper, Device::SuperMutt, "", "stackNoRingUnderrun",
            {{"StopOnError", 1}, {"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"No Underrun generated. \n", 1}}, 251},
        Row{"stop-no-overrun-super", kInSuper, Device::SuperMutt, "", "stackNoRingOverrun",
            {{"StopOnError", 1}, {"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"No Overrun generated. \n", 1}}, 250},
        // A SuperSpeed IN loop-back with a mismatch on a SuperMUTT (no
        // retries) ends the run.
        Row{"corrupt-super-in", kInSuper, Device::SuperMutt,
            R"("corruptOffset": 0, "corruptLoopBack": 1, "corruptAlways": true)", nullptr,
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"Read failed with buffer mismatch.\n", 6}, {"Failed after maximum retry, aborting test.\n", 6}}},
        // StopOnError ends that run only on a failed overrun check: this
        // one passes, so the mismatch is still compared and ends the run.
        Row{"stop-corrupt-super-in", kInSuper, Device::SuperMutt,
            R"("corruptOffset": 0, "corruptLoopBack": 1, "corruptAlways": true)", nullptr,
            {{"StopOnError", 1}, {"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"Read failed with buffer mismatch.\n", 1}, {"Failed after maximum retry, aborting test.\n", 1}}},
        // The SuperSpeed IN run's start: the setting, then the operator's answer within its bounds.
        Row{"start-1-super-in", kInSuper, Device::SuperMutt, "", "stackEndpointStateRefused",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1}}, V::Failed,
            {{"Starting at this size: 1\n", 6}, {"Unable to get endpoint status\n", 6}}, 0, "1"},
        Row{"answer-within-super-in", kInSuper, Device::SuperMutt, "", "stackEndpointStateRefused",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1023}}, V::Failed,
            {{"iterations at MaxPacketSize of 1024  TransferSize of ", 6}, {"MaxPacketSize of 1023", 0}}, 0, "1024"},
        Row{"answer-within-super-out", kOutSuper, Device::SuperMutt, "", "stackIsochWriteShort",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1023}}, V::Failed,
            {{"Only 1023 of 1024 bytes Isoch write completed\n", 6 * 50}, {"of 1023 bytes", 0}}, 0, "1024"},
        // An answer above (burst + 1) x (mult + 1) x 1024 (49152 at burst 15
        // and mult 2) is refused and the operator leaves the question: every
        // run starts where the setting says.
        Row{"answer-above-super-in", kInSuper, Device::SuperMutt, "", "stackEndpointStateRefused",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"iterations at MaxPacketSize of 1024  TransferSize of ", 6}, {"Unable to get endpoint status\n", 6}}, 0,
            "50000", false, true},
        // An answer below the start is refused and the operator leaves the
        // question: the run starts where the setting says.
        Row{"answer-refused-super-out", kOutSuper, Device::SuperMutt, "", "stackIsochWriteShort",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1023}}, V::Failed,
            {{"Only 0 of 1023 bytes Isoch write completed\n", 6 * 50}, {"of 5 bytes", 0}}, 0, "5", false, true},
        // With only one of its prompt options on, a run asks no start: the
        // operator's answer is never typed.
        Row{"one-prompt-option-super-out", kOutSuper, Device::SuperMutt, "", "stackIsochWriteShort",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1023}}, V::Failed,
            {{"Only 0 of 1023 bytes Isoch write completed\n", 6 * 50}, {"of 1024 bytes", 0}}, 0, "1024", false, false,
            true},
        // A SuperSpeed compliance device that loses its endpoint table in the
        // reset of the first retry: the second retry power-cycles it and the
        // run goes on until the retries are spent (the missing pair is logged
        // at abort level).
        Row{"table-lost-in-reset-super-in", kInSuper, Device::SuperCompliance,
            R"("corruptOffset": 0, "corruptLoopBack": 1, "corruptAlways": true, "tableCountAfterReset": 0)", nullptr,
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Aborted,
            {{"Retry #1\n", 6}, {"Resetting attached device\n", 6}, {"Failed to find Loopback device endpoints (", 6},
             {"Retry #2\n", 6}, {"Continuing test\n", 6}, {"Failed after maximum retry, aborting test.\n", 6},
             {"Retry #3", 0}}},
        // The same device whose table stays lost through the power cycle of
        // the second retry: that run ends there, and every later run finds
        // no pair from the start.
        Row{"table-lost-for-good-super-in", kInSuper, Device::SuperCompliance,
            R"("corruptOffset": 0, "corruptLoopBack": 1, "corruptAlways": true, "tableCountAfterReset": 0, )"
            R"("tableLossOutlivesPower": true)", nullptr,
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Aborted,
            {{"Retry #1\n", 1}, {"Retry #2\n", 1}, {"Failed to find Loopback device endpoints (", 2 + 5},
             {"Continuing test\n", 0}, {"Retry #3", 0}, {"Failed after maximum retry", 0}}},
        // The same device with its table whole after the reset of the first
        // retry, but its isochronous limit down to 512 (the configuration
        // fails) or every change record stalled (the open fails): only the
        // second retry's power cycle lets the run go on.
        Row{"limit-lowered-in-reset-super-in", kInSuper, Device::SuperCompliance,
            R"("corruptOffset": 0, "corruptLoopBack": 1, "corruptAlways": true, "isochPacketLimitAfterReset": 512)",
            nullptr, {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"Retry #1\n", 6}, {"Cannot set MaxPacketSize to 1024 for Compliance Read EP\n", 6}, {"Retry #2\n", 6},
             {"Continuing test\n", 6}, {"Read failed with buffer mismatch.\n", 2 * 6},
             {"Failed after maximum retry, aborting test.\n", 6}}},
        Row{"change-stalled-after-reset-super-in", kInSuper, Device::SuperCompliance,
            R"("corruptOffset": 0, "corruptLoopBack": 1, "corruptAlways": true, "changeRecordsStallAfterReset": true)",
            nullptr, {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"Retry #1\n", 6}, {"Failure configuring read endpoint on compliance device. (Stall error)", 6}, {"Retry #2\n", 6}, {"Continuing test\n", 6},
             {"Read failed with buffer mismatch.\n", 2 * 6}, {"Failed after maximum retry, aborting test.\n", 6}}},
        // The SuperMUTT runs' settings.
        Row{"transfer-size-start-mutt", kOutHigh, Device::HighMutt, "", nullptr,
            {{"IsochTransferSizeStart", 3070}}, V::Passed,
            {{"Starting at transfer size: 3070\n", 2},
             {"1 iterations at MaxPacketSize[1024]  HighBandwidthValue[3] TransferSize [3070 to 3072] \n", 2},
             {"0-length transfer failed", 0}, {"Total underrun or overrun errors:  0/3  0 percentage error\n", 2}}},
        Row{"read-pings-mutt", kInHigh, Device::HighMutt, "", nullptr, {{"IsochDelayBeforeHSReadSuperMUTT", 3}},
            V::Passed,
            {{"Registry key IsochDelayBeforeHSReadSuperMUTT = 3\n", 2}, {"msIsochDelayBeforeHSReadSuperMUTT", 0},
             {"Delay before Isoch Read will be (((TransferSize/256) + 3) * 500us) + 0ms\n", 2}}},
        Row{"read-delay-mutt", kInHigh, Device::HighMutt, "", nullptr, {{"msIsochDelayBeforeHSReadSuperMUTT", 2}},
            V::Passed,
            {{"Registry key msIsochDelayBeforeHSReadSuperMUTT = 2\n", 2},
             {"Delay before Isoch Read will be (((TransferSize/256) + 0) * 500us) + 2ms\n", 2}}},
        // A run that ends inside a pass still closes its endpoint: the next
        // run finds it free.
        Row{"state-refused-full", kFull, Device::Compliance, "", "stackEndpointStateRefused", {}, V::Failed,
            {{"Unable to get endpoint status\n", 2}, {"Failed to find Full Speed Isoch device endpoint", 0}}},
        // A SuperSpeed IN read that misses its interval on a SuperMUTT gives
        // that size up; the sweep still ends at 1024.
        Row{"all-missed-super-in", kInSuper, Device::SuperMutt, "", "stackServiceIntervalsMissed",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"Host reported missed service interval for this transfer. Will Retry.\n", kSome},
             {"Failed after maximum retry", 0}, {"MaxPacketSize of 1025", 0}}},
        // A SuperSpeed OUT pass whose last loop-back finds its endpoint
        // stopped (without StopOnError) ends the run when it closes, after
        // its first pass (P 1, the operator's start too): the last size of
        // that pass at mult 2 is named once per method.
        Row{"stopped-super-out", kOutSuper, Device::SuperMutt, "", "stackIsochEndpointStopped",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1}}, V::Failed,
            {{"EP State = 3.  Should be Running (1)\n", kSome}, {"Failure trying to close endpoints\n", 6},
             {"iterations at MaxPacketSize of 1  TransferSize of 92161 \n", 2}}, 0, "1"},
        // A SuperSpeed IN pass that ends well goes on to the next packet
        // size: the last size of the pass 1024 at mult 2 is 2 x 46080 + 1024.
        Row{"two-passes-super-in", kInSuper, Device::SuperMutt, "", nullptr,
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1023}, {"IsochDelayBeforeHSRead", 0}}, V::Passed,
            {{"iterations at MaxPacketSize of 1023  TransferSize of 93183 \n", 2},
             {"iterations at MaxPacketSize of 1024  TransferSize of 93184 \n", 2}}, 0, "1023"},
        // A pair the stack cannot open ends the SuperSpeed sweep before any loop-back.
        Row{"open-refused-super-out", kOutSuper, Device::SuperMutt, "", "stackIsochOpenRefused",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"Cannot open Write endpoint (", 6}, {"iterations at", 0}, {"(ISO) Failed", 0}}},
        Row{"open-refused-super-in", kInSuper, Device::SuperMutt, "", "stackIsochOpenRefused",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}}, V::Failed,
            {{"Cannot open Read endpoint (", 6}, {"iterations at", 0}, {"Write (bulk) failed", 0}}},
        // The SuperSpeed OUT run logs its transfer size setting and still
        // moves the packet size in every loop-back.
        Row{"transfer-size-start-super-out", kOutSuper, Device::SuperMutt, "", "stackEndpointStateRefused",
            {{"IsochMaxBurstStart", 15}, {"IsochMaxPacketStart", 1024}, {"IsochTransferSizeStart", 3070}}, V::Failed,
            {{"Starting at transfer size: 3070\n", 6}, {"Unable to get endpoint status\n", 6}}},
        // A restart whose device now takes smaller isochronous packets: the
        // pass's packet size is refused after the set-up, which says so and
        // ends the sweep with the setter's code.
        Row{"limit-lowered-in-reset-full", kFull, Device::Compliance, R"("isochPacketLimitAfterReset": 600)",
            "stackIsochWriteShort", {}, V::Failed,
            {{"Retry #1\n", 2}, {"Failed to set up endpoint 0x", 2}, {"Continuing test\n", 0}, {"Retry #2", 0}}},
        Row{"plain-device-first-full", kFull, Device::PlainFirst, "", nullptr, {}, V::Passed,
            {{"Failed to find compliance device\n", 0}, {"Total underrun or overrun errors:  0/1  0 percentage error\n", 2}}},
        // The operator's abort ends a run at its next check.
        Row{"abort-out-high", kOutHigh, Device::Compliance, "", nullptr, {}, V::Aborted,
            {{"User aborted the test early.  Must run again.\n", kSome}}, 0, nullptr, true},
        // The SuperMUTT IN run ends on it without a line of its own.
        Row{"abort-in-mutt", kInHigh, Device::HighMutt, "", nullptr, {}, V::Aborted,
            {{"User aborted the test early.  Must run again.\n", 0}}, 0, nullptr, true}),
    [](const testing::TestParamInfo<Row>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

}  // namespace

namespace {

using namespace loopback_runs;

// The pauses a run makes, as the bus shows them: the time between the last
// packet before an IN token (a SuperSpeed ACK TP asking for data) or a SETUP
// and that token, for every pause of at least 10 ms.
struct PauseRow {
  const char* name;
  const char* label;
  Device device;
  const char* stackFault;
  std::vector<std::pair<std::string, uint32_t>> settings;
  rigsim::TraceKind before;  // the packet the pause ends with
  uint64_t pauseUs;          // how long every such pause lasts (kAnyPause: at least one of that length)
  bool every = true;
};

void PrintTo(const PauseRow& row, std::ostream* os) { *os << row.name; }

std::vector<uint64_t> PausesBefore(const rigsim::TraceWindow& window, rigsim::TraceKind kind) {
  constexpr uint64_t kLongPauseUs = 10000;
  std::vector<uint64_t> pauses;
  const std::vector<rigsim::TraceEvent> traffic = window.Traffic();
  for (size_t i = 1; i < traffic.size(); ++i) {
    const rigsim::TraceEvent& e = traffic[i];
    const bool asks = e.kind == kind && (kind == rigsim::TraceKind::Setup || e.in);
    const uint64_t pause = e.timeUs - traffic[i - 1].timeUs;
    if (asks && pause >= kLongPauseUs) pauses.push_back(pause);
  }
  return pauses;
}

class HostCtlIsochRunPauseTest : public testing::TestWithParam<PauseRow> {};

TEST_P(HostCtlIsochRunPauseTest, TheRunWaitsAsLongAsItSays) {
  const PauseRow& row = GetParam();
  const ScopedSettings settings(row.settings);
  kxtest::SuiteRunRequest request;
  request.suite = SuiteOf(row.label, row.name);
  request.bench = BenchOf(row.device, "", row.stackFault, row.name);
  std::vector<uint64_t> pauses;
  bool lost = true;
  request.afterRun = [&](rigsim::Bench& bench) {
    const rigsim::TraceWindow window = bench.Controller(0).Trace().All();
    lost = window.lost;
    pauses = PausesBefore(window, row.before);
  };
  PointAtShippedFirmware();
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  ASSERT_FALSE(pauses.empty()) << run.output.substr(0, 20000);
  // An isochronous read goes on the wire at its endpoint's next service
  // interval (Interval 1: within 250 us) after the run's own wait.
  constexpr uint64_t kToServiceIntervalUs = 250;
  const size_t exact = static_cast<size_t>(std::count_if(pauses.begin(), pauses.end(), [&row](uint64_t p) {
    return p >= row.pauseUs && p <= row.pauseUs + kToServiceIntervalUs;
  }));
  if (row.every) {
    EXPECT_EQ(exact, pauses.size()) << "lost " << lost << "; first pause " << pauses.front() << ", last " << pauses.back();
  } else {
    EXPECT_NE(exact, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HostCtlIsochRunPauseTest,
    testing::Values(
        // High bandwidth: 50 ms between the bulk write and the isochronous read.
        PauseRow{"high-in", kInHigh, Device::Compliance, nullptr, {}, rigsim::TraceKind::In, 50000},
        // SuperSpeed bursts of 2 and more: 750 ms (each run ends after its first read).
        PauseRow{"super-in-burst-2", kInSuper, Device::SuperMutt, "stackEndpointStateRefused",
                 {{"IsochMaxBurstStart", 2}}, rigsim::TraceKind::AckTp, 750000},
        // Full speed: a second's settle before the device is looked for;
        // the second run's shows alone (the first one's merges with the
        // suite start's).
        PauseRow{"full-settle", kFull, Device::Compliance, nullptr, {}, rigsim::TraceKind::Setup, 1000625, false}),
    [](const testing::TestParamInfo<PauseRow>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

}  // namespace

namespace {

using namespace loopback_runs;

// A high-speed SuperMUTT bench whose trace holds a whole run, `knobs` on the SuperMUTT.
fs::path LongTraceMuttBench(const std::string& knobs, const std::string& name) {
  return BenchWith(kShippedLoopbackBench,
                   {{kShippedHsDevice,
                     R"("hs": { "speed": "HS", "model": "compliance", "identity": "superMutt", )"
                     R"("knobs": { "loopBackBufferBytes": 131072)" + knobs + " } }"},
                    {"\"slots\": 32,", "\"slots\": 32, \"traceEvents\": 1048576,"}},
                   name);
}

// The zero-length OUT data packets of a run on data endpoints, as the bus shows them.
size_t ZeroLengthOutPackets(kxtest::SuiteRunRequest request, kxtest::SuiteRunResult& run) {
  size_t zeroLength = 0;
  bool lost = true;
  request.afterRun = [&](rigsim::Bench& bench) {
    const rigsim::TraceWindow window = bench.Controller(0).Trace().All();
    lost = window.lost;
    for (const rigsim::TraceEvent& e : window.events)
      if (e.kind == rigsim::TraceKind::Data && !e.in && e.endpoint != 0 && e.length == 0) ++zeroLength;
  };
  PointAtShippedFirmware();
  run = kxtest::RunSuiteFile(request);
  EXPECT_FALSE(lost) << "the trace lost events";
  return zeroLength;
}

// The SuperMUTT IN run closes a bulk write with a zero-length packet only
// after a multiple of 512 bytes (one transaction a microframe) or, at high
// bandwidth, after more than a packet. The operator's start runs one whole
// pass; the next one ends at its first commit of more transactions than
// this SuperMUTT takes.
struct ZeroLengthInRow {
  const char* name;
  const char16_t* start;      // the operator's answer
  uint8_t highBandwidthLimit;
  size_t perRun;              // zero-length bulk packets a run sends
};

void PrintTo(const ZeroLengthInRow& row, std::ostream* os) { *os << row.name; }

class HostCtlIsochZeroLengthInTest : public testing::TestWithParam<ZeroLengthInRow> {};

TEST_P(HostCtlIsochZeroLengthInTest, TheSuperMuttInRunSendsZeroLengthBulkPacketsOnlyWhereTheyEndATransfer) {
  const ZeroLengthInRow& row = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = SuiteOf(kInHigh, row.name);
  request.bench = LongTraceMuttBench(", \"highBandwidthLimit\": " + std::to_string(row.highBandwidthLimit), row.name);
  const std::u16string start = row.start;
  request.responder = [start](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"Doing OUTs\nEnter Starting Max Packet Size")) return promptkit::ScriptStep::Type(start);
    return kxtest::BenchOperatorAnswer(prompt, bench, {});
  };
  kxtest::SuiteRunResult run;
  const size_t zeroLength = ZeroLengthOutPackets(request, run);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(Occurrences(run.output, "Failure configuring MUTT Isoch Endpoint burst size\n"), 2u) << run.output.substr(0, 20000);
  EXPECT_EQ(zeroLength, 2 * row.perRun);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, HostCtlIsochZeroLengthInTest,
    testing::Values(
        // Pass 1024, one transaction: the write of size 0 itself and the
        // closing packets after 512 and 1024; pass 1026 starts at 514 and
        // ends at its commit.
        ZeroLengthInRow{"zero-length-in-1024", u"1024", 0, 3},
        // Pass 2048, two transactions of 1024: sizes 1025 ... 2048, each more
        // than a packet; pass 2049 ends at its commit of three.
        ZeroLengthInRow{"zero-length-in-2048", u"2048", 1, 1024}),
    [](const testing::TestParamInfo<ZeroLengthInRow>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

// The SuperMUTT OUT run closes an isochronous write with a zero-length
// packet when it ends on a packet boundary or spans packets: from size
// 1024 on in the pass 3072 (1024 bytes a transaction), every size.
TEST(HostCtlIsochRunBusTest, TheSuperMuttOutRunSendsZeroLengthPacketsAfterWholeOrSeveralPackets) {
  const ScopedSettings settings({{"IsochTransferSizeStart", 1024}});
  kxtest::SuiteRunRequest request;
  request.suite = SuiteOf(kOutHigh, "zero-length-out");
  request.bench = LongTraceMuttBench("", "zero-length-out");
  kxtest::SuiteRunResult run;
  const size_t zeroLength = ZeroLengthOutPackets(request, run);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kOutHigh).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  EXPECT_EQ(zeroLength, 2u * (3072 - 1024 + 1));
}

}  // namespace
