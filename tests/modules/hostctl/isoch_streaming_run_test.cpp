// The streaming form of TD 5.04 and TD 5.19, the mixed traffic test, end to
// end: the groups of `suites/isoch.kxtests` that hold them, on the loop-back
// benches and the mixed-traffic bench, the good devices and one faulty
// profile per verdict-changing check.
#include "loopback_runs.h"

#include <benchcore/UIUpdate.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace loopback_runs;

const fs::path kRootBench = BenchFile(kShippedLoopbackBench);
constexpr const char* kMixedBench = "bench/mixed_traffic.json";
constexpr const char* kStreamFull = "TD.5.04 Isochronous Streaming Test (FULL Speed)";
constexpr const char* kStreamOutHigh = "TD.5.04 Isochronous Streaming OUT Test (HIGH Speed)";
constexpr const char* kStreamInHigh = "TD.5.04 Isochronous Streaming IN Test (HIGH Speed)";
constexpr const char* kStreamOutSuper = "TD.5.04 Isochronous Streaming OUT Test (SUPER Speed)";
constexpr const char* kStreamInSuper = "TD.5.04 Isochronous Streaming IN Test (SUPER Speed)";
constexpr const char* kMixed = "TD.5.19 Mixed Traffic Test";

// The group suite cut to the streaming group, or the mixed-traffic group,
// with only the calls whose labels contain one of `keep`.
fs::path StreamingSuite(const char* group, const std::vector<std::string>& keep, const std::string& name) {
  std::string text = ReadAll(kLoopbackHere / "suites/isoch.kxtests");
  for (size_t at = text.find("\n  <Group name="); at != std::string::npos; at = text.find("\n  <Group name=", at)) {
    const size_t end = text.find("\n  </Group>", at + 1) + 11;
    if (text.compare(at + 1, std::string(group).size(), group) == 0) {
      at = end;
    } else {
      text.erase(at, end - at);
    }
  }
  return WriteSuite(KeepLoopbackFunctions(std::move(text), keep), "streaming-" + name);
}

constexpr const char* kStreamingGroup = "  <Group name=\"TD 5.04 Isochronous streaming\"";
constexpr const char* kMixedGroup = "  <Group name=\"TD 5.19 Mixed traffic\"";

// The operator starts each run at the top size: 1023 at full speed over
// the intervals 3 to 10, 3072 at high speed over 0 to 15; the interval line
// shows the exponent plus one.
TEST(HostCtlStreamingIsochRunTest, FullAndHighSpeedPassBothDirections) {
  const kxtest::SuiteRunResult run = RunLoopback(
      StreamingSuite(kStreamingGroup, {"FULL Speed", "HIGH Speed"}, "full-high"), kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  for (const char* label : {kStreamFull, kStreamOutHigh, kStreamInHigh})
    EXPECT_EQ(CallOf(run, label).verdict, kxtest::Verdict::Passed) << label << "\n" << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Transfer size 1023 to 1023\n"), 8u);
  EXPECT_EQ(Occurrences(run.output, "Mult [0]  Burst[0]  Method[Event Data]  Interval[3]\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Mult [0]  Burst[0]  Method[Event Data]  Interval[10]\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Streaming Isochronous write \n"), 16u);
  EXPECT_EQ(Occurrences(run.output, "Streaming Isochronous read \n"), 16u);
  EXPECT_EQ(Occurrences(run.output, "96 iterations at MaxPacketSize of 1024  TransferSize of 3072 \n"), 32u);
  EXPECT_EQ(Occurrences(run.output, "Testing Interval [1]   TransferMethod [Event Data]\n"), 2u);
  EXPECT_EQ(Occurrences(run.output, "Testing Interval [16]   TransferMethod [Event Data]\n"), 2u);
  EXPECT_EQ(Occurrences(run.output, "Testing Interval [4]   TransferMethod [Event Data]\n"), 3u);
  EXPECT_EQ(Occurrences(run.output, "Testing Interval [11]   TransferMethod [Event Data]\n"), 3u);
  EXPECT_EQ(Occurrences(run.output, "Testing Interval [12]   TransferMethod [Event Data]\n"), 2u);
  EXPECT_EQ(Occurrences(run.output, "Error submitting transfer"), 0u);
}

TEST(HostCtlStreamingIsochRunTest, SuperSpeedPassesBothDirections) {
  const kxtest::SuiteRunResult run =
      RunLoopback(StreamingSuite(kStreamingGroup, {"SUPER Speed"}, "super"), kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  for (const char* label : {kStreamOutSuper, kStreamInSuper})
    EXPECT_EQ(CallOf(run, label).verdict, kxtest::Verdict::Passed) << label << "\n" << run.output.substr(0, 20000);
  // Every mult and burst at every interval, one size each: burst 1 and
  // mult 2 stream 6144 bytes in packets of 1024.
  EXPECT_EQ(Occurrences(run.output, "Mult [2]  Burst[1]  Method[Event Data]  Interval[0]\n"), 2u);
  EXPECT_EQ(Occurrences(run.output, "Mult [2]  Burst[15]  Method[Event Data]  Interval[15]\n"), 2u);
  EXPECT_EQ(Occurrences(run.output, "TransferSize = 6144 Device MaxPacket: 1024"), 3u * 32);  // 1 x 2, 2 x 1, 5 x 0
  EXPECT_EQ(Occurrences(run.output, "96 iterations at MaxPacketSize of 1024  TransferSize of 6144 \n"), 3u * 32);
  EXPECT_EQ(Occurrences(run.output, "96 iterations at MaxPacketSize of"), 2u * 16 * 48);
  EXPECT_EQ(Occurrences(run.output, "Streaming Isochronous Read \n"), 16u * 48);
}

// A full-speed device that is no test device on an earlier port: the run
// walks past it to the compliance device instead of ending at it.
TEST(HostCtlStreamingIsochRunTest, FullSpeedWalksPastADeviceThatIsNoTestDevice) {
  const kxtest::SuiteRunResult run = RunLoopback(
      StreamingSuite(kStreamingGroup, {"FULL Speed"}, "plain-first"),
      BenchWith(kShippedLoopbackBench,
                {{R"("ls": { "speed": "LS", "model": "compliance" })",
                  R"("ls": { "speed": "FS", "descriptors": { )"
                  R"("device": "12 01 00 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01", )"
                  R"("configurations": ["09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00"] } })"}},
                "streaming-plain-first"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kStreamFull).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Failed to find compliance device"), 0u);
  EXPECT_EQ(Occurrences(run.output, "Transfer size 1023 to 1023\n"), 8u);
}

// The three streams overlap in logical time: every stream has begun before
// the first one ends. The high-speed device carries none.
TEST(HostCtlMixedTrafficRunTest, PassesWithTheThreeStreamsOverlapping) {
  const kxtest::SuiteRunResult run =
      RunLoopback(StreamingSuite(kMixedGroup, {"TD.5.19"}, "mixed"), kLoopbackHere / kMixedBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kMixed).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  const std::vector<std::string> begins{"Begin Interrupt Loopback Low speed\n", "Begin Interrupt Loopback Full speed\n",
                                        "Begin Bulk Loopback Super speed\n"};
  const std::vector<std::string> ends{"End Interrupt Loopback Low speed\n", "End Interrupt Loopback Full speed\n",
                                      "End Bulk Loopback Super speed\n"};
  size_t lastBegin = 0, firstEnd = std::string::npos;
  for (const std::string& line : begins) {
    ASSERT_EQ(Occurrences(run.output, line), 1u) << line;
    lastBegin = std::max(lastBegin, run.output.find(line));
  }
  for (const std::string& line : ends) {
    ASSERT_EQ(Occurrences(run.output, line), 1u) << line;
    firstEnd = std::min(firstEnd, run.output.find(line));
  }
  EXPECT_LT(lastBegin, firstEnd) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Loopback High speed"), 0u);
  EXPECT_EQ(Occurrences(run.output, "Failed to find compliance device"), 0u);
}

// A corrupt byte in the SuperSpeed bulk stream fails the test through that
// worker's compare lines; the two interrupt streams still run to their end.
TEST(HostCtlMixedTrafficRunTest, ACorruptSuperSpeedByteFailsThroughItsWorkersLines) {
  const kxtest::SuiteRunResult run = RunLoopback(
      StreamingSuite(kMixedGroup, {"TD.5.19"}, "mixed-corrupt"),
      BenchWith("mixed_traffic.json",
                {{R"("knobs": { "maxBurst": 15 } })", R"("knobs": { "maxBurst": 15, "corruptOffset": 100, "corruptLoopBack": 3 } })"}},
                "mixed-corrupt"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kMixed).verdict, kxtest::Verdict::Failed) << run.output.substr(0, 20000);
  EXPECT_NE(run.output.find("Loopback write/read buffer compare failure\n"), std::string::npos);
  EXPECT_NE(run.output.find("Failure at: PageOffset("), std::string::npos) << run.output.substr(0, 20000);
  for (const char* line : {"End Interrupt Loopback Low speed\n", "End Interrupt Loopback Full speed\n",
                           "End Bulk Loopback Super speed\n"})
    EXPECT_EQ(Occurrences(run.output, line), 1u) << line;
}

// With the high-speed device missing the operator aborts: the export
// returns the requirement's status and starts no test.
TEST(HostCtlMixedTrafficRunTest, WithADeviceMissingNoTestStarts) {
  const kxtest::Responder abortAtTheRequirement = [](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"Test requires Hub Depth 1 \n")) return promptkit::ScriptStep::No();
    return kxtest::BenchOperatorAnswer(prompt, bench, {});
  };
  const kxtest::SuiteRunResult run =
      RunLoopback(StreamingSuite(kMixedGroup, {"TD.5.19"}, "mixed-missing"),
                  BenchWith("mixed_traffic.json", {{R"(, "3": "hs")", ""}}, "mixed-missing"), {}, abortAtTheRequirement);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_NE(CallOf(run, kMixed).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  EXPECT_EQ(CallOf(run, kMixed).status, 0x80000000u);
  EXPECT_EQ(run.output.find("TD 5.19 Mixed Traffic Test"), std::string::npos) << run.output.substr(0, 20000);
  EXPECT_EQ(run.output.find("Loopback"), std::string::npos);
}

// ---- one faulty profile per verdict-changing check ----

struct StreamFault {
  const char* name;
  const char* device;      // the root bench's device that gets `knobs`, or null
  const char* knobs;
  const char* stackFault;  // a controller fault, or null
  const char* label;
  std::vector<std::string> lines;   // each logged
  std::vector<std::string> absent;  // none logged
  size_t firstLineCount = 0;        // how often the first line is logged (0: not counted)
  bool resetNotPowerCycle = false;  // a first recovery resets the device: no power cycle asked
};

fs::path StreamFaultBench(const StreamFault& f) {
  std::vector<std::pair<std::string, std::string>> changes;
  if (f.device != nullptr) {
    changes.push_back(ShippedDeviceKnobsEdit(f.device, f.knobs));
  }
  if (f.stackFault != nullptr)
    changes.emplace_back("\"slots\": 32,", std::string("\"slots\": 32, \"xhci\": { \"faults\": [\"") + f.stackFault + "\"] },");
  return BenchWith(kShippedLoopbackBench, changes, std::string("stream-") + f.name);
}

class StreamingFaultTest : public testing::TestWithParam<StreamFault> {};
TEST_P(StreamingFaultTest, FailsWithItsLines) {
  const StreamFault& f = GetParam();
  const kxtest::SuiteRunResult run =
      RunLoopback(StreamingSuite(kStreamingGroup, {f.label}, f.name), StreamFaultBench(f));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, f.label).verdict, kxtest::Verdict::Failed) << run.output.substr(0, 20000);
  for (const std::string& line : f.lines)
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output.substr(0, 20000);
  for (const std::string& line : f.absent) EXPECT_EQ(run.output.find(line), std::string::npos) << line;
  for (const std::string& prompt : run.PromptTexts()) {
    if (f.resetNotPowerCycle) {
      EXPECT_EQ(prompt.rfind("Please disconnect device, power cycle", 0), std::string::npos) << prompt;
    }
  }
  if (f.firstLineCount != 0) {
    EXPECT_EQ(Occurrences(run.output, f.lines.front()), f.firstLineCount);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Profiles, StreamingFaultTest,
    testing::Values(
        // Full speed gives a size up after a short write that ends a wait
        // pass (four completions), a failure but not a missed interval.
        StreamFault{"fs-short", "fs", R"("shortIsochWrite": 4)", nullptr, kStreamFull,
                    {"Only 1022 of 1023 bytes Isoch write completed\n", "Aborting this iteration because of error\n"},
                    {"Host reported missed service interval"}},
        // A missed interval at full speed is reported twice and the size goes on.
        StreamFault{"fs-missed", nullptr, nullptr, "stackMissedServiceInterval", kStreamFull,
                    {"LoopBack Write (ISO) Failed (", "[0x80004002]\n\tPacketSize[0x000003ff] TransferSize[0x000003ff] "
                                                      "iteration[0x00000002]\n",
                     "Host reported missed service interval for this transfer. Will Retry.\n"},
                    {"Aborting this iteration because of error\n"}},
        // High speed recovers from a short write that ends a wait pass (two
        // completions) by a reset of the device, without the operator.
        StreamFault{"hs-short", "hs", R"("shortIsochWrite": 2)", nullptr, kStreamOutHigh,
                    {"Read (Bulk) failed with wrong buffer size. Got [0xbff], expected [0xc00]\n", "Retry #1\n",
                     "Continuing test\n"},
                    {"Failed after maximum retry"}, 0, true},
        // Short writes from the second on: a recovery for each pass, given
        // up once three failed in a row.
        StreamFault{"hs-short-always", "hs", R"("shortIsochWrite": 2, "shortIsochWriteAlways": true)", nullptr,
                    kStreamOutHigh, {"Failed after maximum retry, aborting test.\n", "Retry #2\n"}, {}, 16},
        // Three failures in a row at full speed give the size up without
        // the line of a first failure.
        StreamFault{"fs-short-always", "fs", R"("shortIsochWrite": 2, "shortIsochWriteAlways": true)", nullptr,
                    kStreamFull, {"Only 1022 of 1023 bytes Isoch write completed\n"},
                    {"Aborting this iteration because of error\n"}},
        // A short write after a failure in the same pass is reported as short.
        StreamFault{"hs-missed-short", "hs", R"("shortIsochWrite": 3)", "stackMissedServiceInterval", kStreamOutHigh,
                    {"Only 3071 of 3072 bytes Isoch write completed\n"},
                    {"Read (Bulk) failed with wrong buffer size"}},
        // ... and submits again at once after a missed microframe.
        StreamFault{"hs-missed", nullptr, nullptr, "stackMissedServiceInterval", kStreamInHigh,
                    {"LoopBack Write (ISO) Failed (", "[0x80004002]\n\tPacketSize[0x00000c00] BufSize[0x0000c000] "
                                                      "iteration[0x0000005a]\n"},
                    {"Retry #"}, 16},
        // SuperSpeed reports a failed read with its direction. A wait takes
        // the lowest request that completed, so the third request's missed
        // interval is taken off last, after 90 transfers.
        StreamFault{"ss-missed", nullptr, nullptr, "stackMissedServiceInterval", kStreamInSuper,
                    {"LoopBack Read (ISO) Failed (", "[0x80004002]\n\tPacketSize[0x00000400] BufSize[0x0000c000] "
                                                     "iteration[0x0000005a]\n"},
                    {"Only "}},
        // An endpoint the stack will not open ends the run before a transfer.
        StreamFault{"fs-open", nullptr, nullptr, "stackIsochOpenRefused", kStreamFull,
                    {"Cannot open Write endpoint ("}, {"Error submitting transfer", "LoopBack Write"}, 8},
        StreamFault{"hs-open", nullptr, nullptr, "stackIsochOpenRefused", kStreamInHigh,
                    {"Cannot open Read endpoint ("}, {"96 iterations at", "Error submitting transfer"}, 16},
        StreamFault{"ss-open", nullptr, nullptr, "stackIsochOpenRefused", kStreamOutSuper,
                    {"Cannot open Write endpoint ("}, {"96 iterations at", "Error submitting transfer"}, 16 * 48},
        // Counters the driver will not clear end the run at once.
        StreamFault{"fs-counters", nullptr, nullptr, "stackIsochCountersRefused", kStreamFull,
                    {"Cannot clear Isoch counters\n"}, {"Error submitting transfer"}, 8},
        StreamFault{"hs-counters", nullptr, nullptr, "stackIsochCountersRefused", kStreamOutHigh,
                    {"Cannot clear Isoch counters\n"}, {"Error submitting transfer", "LoopBack Write"}, 16},
        StreamFault{"ss-counters", nullptr, nullptr, "stackIsochCountersRefused", kStreamInSuper,
                    {"Cannot clear Isoch counters\n"}, {"Error submitting transfer", "LoopBack Read"}, 16 * 48}),
    [](const testing::TestParamInfo<StreamFault>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// A SuperSpeed write that comes back short cancels the queue: of a run's
// 96 transfers only the eight in flight are taken off, each reported.
TEST(HostCtlStreamingIsochRunTest, ASuperSpeedShortWriteCancelsTheQueue) {
  const StreamFault f{"ss-short", "ss", R"("maxBurst": 15, "shortIsochWrite": 1, "shortIsochWriteAlways": true)",
                      nullptr, kStreamOutSuper, {}, {}};
  const kxtest::SuiteRunResult run = RunLoopback(
      StreamingSuite(kStreamingGroup, {f.label}, f.name),
      BenchWith(kShippedLoopbackBench, {{std::string(R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt", )") + kShippedSuperMuttKnobs,
                                         R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt", "knobs": { )" +
                                             std::string(f.knobs) + " } }"}},
                "stream-ss-short"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, f.label).verdict, kxtest::Verdict::Failed) << run.output.substr(0, 20000);
  // Size 1024 is run by mult 0 and burst 0 at each of the 16 intervals,
  // 6144 by burst 1 and mult 2, burst 2 and mult 1, burst 5 and mult 0.
  EXPECT_EQ(Occurrences(run.output, "Only 1023 of 1024 bytes Isoch write completed\n"), 16u * 8);
  EXPECT_EQ(Occurrences(run.output, "Only 6143 of 6144 bytes Isoch write completed\n"), 3u * 16 * 8);
}

// A direction other than 0 or 1 finds no endpoint: each run says so and
// ends with 0x80003005.
TEST(HostCtlStreamingIsochRunTest, ADirectionOtherThanInOrOutFindsNoEndpoint) {
  std::string text = ReadAll(StreamingSuite(kStreamingGroup, {kStreamOutHigh, kStreamOutSuper}, "sideways"));
  for (size_t at = text.find(R"(value="Out" passed)"); at != std::string::npos; at = text.find(R"(value="Out" passed)"))
    text.replace(at, 11, R"(value="Sideways")");
  text.replace(text.find("    <Define name=\"In\""), 0, "    <Define name=\"Sideways\" type=\"BYTE\" value=\"2\"/>\n");
  const fs::path suite = kxtest::HarnessFolder() / "streaming-sideways-2.kxtests";
  std::ofstream(suite) << text;
  const kxtest::SuiteRunResult run = RunLoopback(suite, kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  // The endpoint line is an abort-level line.
  EXPECT_EQ(CallOf(run, kStreamOutHigh).verdict, kxtest::Verdict::Aborted) << run.output.substr(0, 20000);
  EXPECT_EQ(CallOf(run, kStreamOutSuper).verdict, kxtest::Verdict::Aborted);
  EXPECT_EQ(Occurrences(run.output, "Failed to find required device endpoints ("), 16u);
  EXPECT_EQ(Occurrences(run.output, "Failed to find SS Isoch device endpoints ("), 16u * 48);
  EXPECT_EQ(Occurrences(run.output, "iterations at"), 0u);
}

// The operator's start is taken as given: 1 at the first full-speed run
// streams every size from 1 up.
TEST(HostCtlStreamingIsochRunTest, TheOperatorsStartSizeIsTheFirstSizeRun) {
  int asked = 0;
  const kxtest::Responder startAtOneOnce = [&asked](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"Doing OUTs\nEnter Starting Max Packet Size") && asked++ == 0)
      return promptkit::ScriptStep::Type(u"1");
    return kxtest::BenchOperatorAnswer(prompt, bench, {});
  };
  const kxtest::SuiteRunResult run = RunLoopback(StreamingSuite(kStreamingGroup, {kStreamFull}, "full-from-one"),
                                                 kRootBench, {}, startAtOneOnce);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kStreamFull).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Transfer size 1 to 1023\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Transfer size 1023 to 1023\n"), 7u);
}

// A full-speed MUTT gives a size up at its first failed transfer.
TEST(HostCtlStreamingIsochRunTest, AFullSpeedMuttGivesASizeUpAtItsFirstFailure) {
  const kxtest::SuiteRunResult run = RunLoopback(
      StreamingSuite(kStreamingGroup, {kStreamFull}, "full-mutt"),
      BenchWith(kShippedLoopbackBench,
                {{R"("fs": { "speed": "FS", "model": "compliance" })",
                  R"("fs": { "speed": "FS", "model": "compliance", "identity": "mutt", "knobs": { "shortIsochWrite": 4 } })"}},
                "stream-full-mutt"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kStreamFull).verdict, kxtest::Verdict::Failed) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Only 1022 of 1023 bytes Isoch write completed\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Aborting this iteration because of error\n"), 0u);
}

// StopOnError stops the body after the first run whose result failed: a
// high-speed run that gave up after its retries, a SuperSpeed run whose
// counters could not be cleared.
TEST(HostCtlStreamingIsochRunTest, StopOnErrorStopsAfterTheFirstFailedRun) {
  PointAtShippedFirmware();
  TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "StopOnError", 1);
  // The first interval's 96 writes pass, the second's fail from the first.
  const StreamFault retries{"stop-high", "hs", R"("shortIsochWrite": 97, "shortIsochWriteAlways": true)", nullptr,
                            kStreamOutHigh, {}, {}};
  const StreamFault counters{"stop-super", nullptr, nullptr, "stackIsochCountersRefused", kStreamOutSuper, {}, {}};
  const kxtest::SuiteRunResult high = RunLoopback(StreamingSuite(kStreamingGroup, {kStreamOutHigh}, "stop-high"),
                                                  StreamFaultBench(retries));
  const kxtest::SuiteRunResult super = RunLoopback(StreamingSuite(kStreamingGroup, {kStreamOutSuper}, "stop-super"),
                                                   StreamFaultBench(counters));
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "StopOnError");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(high));
  EXPECT_EQ(CallOf(high, kStreamOutHigh).verdict, kxtest::Verdict::Failed) << high.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(high.output, "Failed after maximum retry, aborting test.\n"), 1u);
  EXPECT_EQ(Occurrences(high.output, "Testing Interval [2]"), 1u);
  EXPECT_EQ(Occurrences(high.output, "Testing Interval [3]"), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(super));
  EXPECT_EQ(CallOf(super, kStreamOutSuper).verdict, kxtest::Verdict::Failed) << super.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(super.output, "Cannot clear Isoch counters\n"), 1u);
  EXPECT_EQ(Occurrences(super.output, "Mult [0]  Burst[1]"), 0u);
}

// A full-speed device without an isochronous endpoint: each run says so at
// abort level and ends with its last result, no failure, so StopOnError
// does not stop the body and every interval says so; the abort line alone
// ends the test aborted.
TEST(HostCtlStreamingIsochRunTest, AFullSpeedRunWithoutAnEndpointEndsWithItsLastResult) {
  PointAtShippedFirmware();  // the harness's settings store first
  TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "StopOnError", 1);
  const kxtest::SuiteRunResult run = RunLoopback(
      StreamingSuite(kStreamingGroup, {kStreamFull}, "full-no-endpoint"),
      BenchWith(kShippedLoopbackBench,
                {{R"("fs": { "speed": "FS", "model": "compliance" })",
                  R"("fs": { "speed": "FS", "model": "compliance", "knobs": { "tableCount": 2 } })"}},
                "stream-full-no-endpoint"));
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "StopOnError");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kStreamFull).verdict, kxtest::Verdict::Aborted) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Failed fo find Full Speed Isoch device endpoints ("), 8u) << "intervals 3 to 10";
  EXPECT_EQ(Occurrences(run.output, "iterations at"), 0u);
}

// A high-speed device whose isochronous endpoints take packets of 512 bytes
// at most: the high-speed run's configuration (1024-byte packets) is
// refused and the run ends there, before its first size.
TEST(HostCtlStreamingIsochRunTest, AHighSpeedRunWhoseConfigurationIsRefusedEndsThere) {
  PointAtShippedFirmware();
  const kxtest::SuiteRunResult run = RunLoopback(
      StreamingSuite(kStreamingGroup, {kStreamOutHigh}, "high-limited"),
      BenchWith(kShippedLoopbackBench,
                {{R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true } })",
                  R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true, "isochPacketLimit": 512 } })"}},
                "stream-high-limited"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kStreamOutHigh).verdict, kxtest::Verdict::Failed) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Cannot set MaxPacketSize to 1024 for Compliance Write EP\n"), 16u) << "every interval";
  EXPECT_EQ(Occurrences(run.output, "TransferSize = "), 0u);
}

// One prompt option alone asks nothing: the full-speed runs start at 1, the
// SuperSpeed ones at their size.
TEST(HostCtlStreamingIsochRunTest, OnePromptOptionAloneAsksNothing) {
  std::string text = ReadAll(StreamingSuite(kStreamingGroup, {kStreamFull, kStreamOutSuper}, "one-option"));
  const size_t at = text.find(R"(name="promptOption2" type="BYTE" value="Prompt")");
  ASSERT_NE(at, std::string::npos);
  text.replace(text.find(R"(value="Prompt")", at), 14, R"(value="NoPrompt")");
  const size_t super = text.find(R"(name="promptOption1" type="BYTE" value="NoPrompt")");
  ASSERT_NE(super, std::string::npos);
  text.replace(text.find(R"(value="NoPrompt")", super), 16, R"(value="Prompt")");
  const fs::path suite = kxtest::HarnessFolder() / "streaming-one-option-2.kxtests";
  std::ofstream(suite) << text;
  const kxtest::SuiteRunResult run = RunLoopback(suite, kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kStreamFull).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Transfer size 1 to 1023\n"), 8u);
  EXPECT_EQ(CallOf(run, kStreamOutSuper).verdict, kxtest::Verdict::Passed);
  EXPECT_EQ(Occurrences(run.output, "96 iterations at MaxPacketSize of"), 16u * 48);
  for (const std::string& prompt : run.PromptTexts()) EXPECT_EQ(prompt.find("Doing OUTs"), std::string::npos);
}

// With both prompt options a SuperSpeed run starts where the operator says,
// within its one size: 1 at the first run streams every size up to 1024.
TEST(HostCtlStreamingIsochRunTest, ASuperSpeedRunStartsWhereTheOperatorSays) {
  std::string text = ReadAll(StreamingSuite(kStreamingGroup, {kStreamOutSuper}, "super-asked"));
  for (size_t at = text.find(R"(value="NoPrompt" passed)"); at != std::string::npos;
       at = text.find(R"(value="NoPrompt" passed)"))
    text.replace(at, 16, R"(value="Prompt")");
  const fs::path suite = kxtest::HarnessFolder() / "streaming-super-asked-2.kxtests";
  std::ofstream(suite) << text;
  // The runs ask in the order interval, mult, burst: each gets its own size,
  // the first 1.
  int asked = 0;
  const kxtest::Responder sizes = [&asked](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (!prompt.text.starts_with(u"Doing OUTs\nEnter Starting Max Packet Size"))
      return kxtest::BenchOperatorAnswer(prompt, bench, {});
    const int run = asked++ % 48;
    const uint32_t size = run == 0 && asked == 1 ? 1 : (run % 16 + 1) * (run / 16 + 1) * 1024;
    const std::string answer = std::to_string(size);
    return promptkit::ScriptStep::Type(std::u16string(answer.begin(), answer.end()));
  };
  const kxtest::SuiteRunResult run = RunLoopback(suite, kRootBench, {}, sizes);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kStreamOutSuper).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  EXPECT_EQ(asked, 16 * 48);
  EXPECT_EQ(Occurrences(run.output, "TransferSize = 1 Device MaxPacket: 1"), 1u);
  EXPECT_EQ(Occurrences(run.output, "TransferSize = 1023 Device MaxPacket: 1023"), 1u);
  EXPECT_EQ(Occurrences(run.output, "TransferSize = 1024 Device MaxPacket: 1024"), 16u);
  EXPECT_EQ(Occurrences(run.output, "TransferSize = 1025 "), 0u);
}

// High speed runs every size from the operator's start up: 3069, then 3072
// (3070 rounded up to whole transactions).
TEST(HostCtlStreamingIsochRunTest, HighSpeedRunsEverySizeFromTheStart) {
  const kxtest::Responder from3069 = [](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"Doing OUTs\nEnter Starting Max Packet Size")) return promptkit::ScriptStep::Type(u"3069");
    return kxtest::BenchOperatorAnswer(prompt, bench, {});
  };
  const kxtest::SuiteRunResult run = RunLoopback(StreamingSuite(kStreamingGroup, {kStreamOutHigh}, "high-from-3069"),
                                                 kRootBench, {}, from3069);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kStreamOutHigh).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "96 iterations at MaxPacketSize of 1023  TransferSize of 3069 \n"), 16u);
  EXPECT_EQ(Occurrences(run.output, "96 iterations at MaxPacketSize of 1024  TransferSize of 3072 \n"), 16u);
}

// At low speed the body runs no stream: only its interval lines.
TEST(HostCtlStreamingIsochRunTest, LowSpeedRunsNoStream) {
  std::string text = ReadAll(StreamingSuite(kStreamingGroup, {kStreamFull}, "low"));
  text.replace(text.find(R"(value="FullSpeed" passed)"), 17, R"(value="LowSpeed")");
  const fs::path suite = kxtest::HarnessFolder() / "streaming-low-2.kxtests";
  std::ofstream(suite) << text;
  const kxtest::SuiteRunResult run = RunLoopback(suite, kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kStreamFull).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Testing Interval ["), 8u);
  EXPECT_EQ(Occurrences(run.output, "Mult ["), 0u);
  EXPECT_EQ(Occurrences(run.output, "Streaming Isochronous"), 0u);
}

// The operator's abort during the first run ends that run and the body: one
// abort line, no second interval.
TEST(HostCtlStreamingIsochRunTest, AnOperatorAbortStopsTheBody) {
  const kxtest::Responder abortAtTheStart = [](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"Doing OUTs\nEnter Starting Max Packet Size")) {
      CUIUpdate::GetUIUpdate()->AbortFunction(true);
      return promptkit::ScriptStep::Type(u"3072");
    }
    return kxtest::BenchOperatorAnswer(prompt, bench, {});
  };
  const kxtest::SuiteRunResult run = RunLoopback(StreamingSuite(kStreamingGroup, {kStreamOutHigh}, "abort"),
                                                 kRootBench, {}, abortAtTheStart);
  CUIUpdate::GetUIUpdate()->AbortFunction(false);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_NE(CallOf(run, kStreamOutHigh).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "User aborted the test early.  Must run again.\n"), 1u) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Testing Interval [2]"), 0u);
}

// ---- the shipped suites ----

// The shipped transfer tests' streaming and mixed-traffic calls alone.
fs::path ShippedCalls(const char* file, const char* function, const std::string& name) {
  std::string text = ReadAll(kxtest::BinDir() / file);
  for (size_t at = text.find("<Group name="); at != std::string::npos; at = text.find("<Group name=", at)) {
    if (at == text.find("<Group name=\"TD 5 Transfer tests\"", at)) {
      at += 12;
      continue;
    }
    text.erase(at, text.find("\n  </Group>", at) + 11 - at);
  }
  const std::string open = "    <Function name=\"TD_";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const size_t end = text.find("    </Function>\n", at) + 16;
    if (text.compare(at + 20, std::string(function).size(), function) == 0) {
      at = end;
    } else {
      text.erase(at, end - at);
    }
  }
  const fs::path out = kxtest::HarnessFolder() / ("shipped-" + name + "-" + file);
  std::ofstream(out) << text;
  return out;
}

// Both forms hold the streaming test at each speed and direction and TD 5.19
// once, in the transfer tests; on the loop-back and mixed-traffic benches
// every call passes without a question but the operator's start sizes.
TEST(HostCtlShippedStreamingTest, BothFormsRunTheStreamingAndMixedTrafficTests) {
  for (const auto& [file, type] : {std::pair{"HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE},
                                   std::pair{"HostCtlTestsDebug.kxtests", RUN_TYPE_DEBUG}}) {
    SCOPED_TRACE(file);
    PointAtShippedFirmware();
    kxtest::SuiteRunRequest request;
    request.runType = type;
    request.script = {promptkit::ScriptStep::Select({})};
    request.suite = ShippedCalls(file, "TD_5_04_StreamingIsochLoopbackTest", "streaming");
    request.bench = kRootBench;
    const kxtest::SuiteRunResult streaming = kxtest::RunSuiteFile(request);
    ASSERT_NO_FATAL_FAILURE(ExpectClean(streaming));
    EXPECT_TRUE(streaming.NotPassed().empty()) << streaming.NotPassed().front() << "\n" << streaming.output.substr(0, 20000);
    EXPECT_EQ(streaming.testsRun, 5u);
    for (const char* label : {kStreamFull, kStreamOutHigh, kStreamInHigh, kStreamOutSuper, kStreamInSuper})
      EXPECT_EQ(streaming.FindAll(label).size(), 1u) << label;
    const std::vector<std::string> prompts = streaming.PromptTexts();
    EXPECT_EQ(prompts.size(), 1u + 8 + 2 * 16) << "the controller, then each full- and high-speed run's start";

    request.suite = ShippedCalls(file, "TD_5_19_MixedTrafficTest", "mixed");
    request.bench = kLoopbackHere / kMixedBench;
    const kxtest::SuiteRunResult mixed = kxtest::RunSuiteFile(request);
    ASSERT_NO_FATAL_FAILURE(ExpectClean(mixed));
    EXPECT_TRUE(mixed.NotPassed().empty()) << mixed.NotPassed().front() << "\n" << mixed.output.substr(0, 20000);
    EXPECT_EQ(mixed.testsRun, 1u);
    EXPECT_EQ(mixed.FindAll(kMixed).size(), 1u);
  }
}

}  // namespace
