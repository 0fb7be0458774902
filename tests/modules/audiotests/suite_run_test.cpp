// The audio suites run end to end as Workbench runs them: suite file,
// engine, suite start with the operator's device choice, every test, suite
// close; headless on the audio bench in virtual time, with the device under
// test on the first USB 2 port. On a good profile every test passes; on
// each faulty profile exactly the test that judges the fault fails with the
// UAC3 row that names it, and the others keep their verdicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <kxtest/suite_ran.h>

namespace {

using kxtest::Verdict;

// These names are compared whole with the label of each call, so they must equal the labels in the
// suite files to the letter. Note that TD 4.10, 4.19 and 4.45 do not end in the word Test. A label
// that differs is simply not found: Find then gives null and the comparisons of whole lists fail.
// TD 4.01 also serves as the test that ExpectSuiteRan is given in each run below.
const char* const kDevice = "TD 4.01 Audio Device Descriptor Test";
const char* const kIad = "TD 4.02 Audio IAD Descriptor Test";
const char* const kStandard = "TD 4.03 Audio Standard Descriptor Test";
const char* const kSummary = "TD 4.05 Configuration Summary Descriptor Test";
const char* const kCompatibility = "TD 4.27 Backward Compatibility Test";
const char* const kEndpoint = "TD 4.04 Audio Endpoint Descriptor Test";
const char* const kBaddInterface = "TD 4.28 BADD Audio Standard Descriptor Test";
const char* const kBaddEndpoint = "TD 4.29 BADD Audio Endpoint Descriptor Test";
const char* const kBaddTerminalControls = "TD 4.30 BADD Terminal Control Test";
const char* const kBaddMixerControls = "TD 4.31 BADD Mixer Unit Control Request Response Test";
const char* const kBaddFeatureControls = "TD 4.32 BADD Feature Unit Control Test";
const char* const kBaddClockControls = "TD 4.33 BADD Clock Source Control Test";
const char* const kBaddL1L2 = "TD 4.64 BADD L1 and L2 Test";
const char* const kL1L2 = "TD 4.61 L1 and L2 Test";
const char* const kAcHeader = "TD 4.06 Audio Class Specific Audio Control Interface Header Descriptor Test";
const char* const kHighCapability = "TD 4.07 High Capability Descriptor Test";
const char* const kCluster = "TD 4.08 High Capability Cluster Descriptor Test";
const char* const kInputTerminal = "TD 4.09 Audio Class Specific Input Terminal Descriptor Test";
const char* const kOutputTerminal = "TD 4.10 Audio Class Specific Output Terminal Descriptor";
const char* const kExtendedTerminal = "TD 4.11 High Capability Extended Terminal Descriptor Test";
const char* const kConnectors = "TD 4.12 High Capability Connector Descriptor Test";
const char* const kMixer = "TD 4.13 Audio Class Specific Mixer Unit Descriptor Test";
const char* const kSelector = "TD 4.14 Audio Class Specific Selector Unit Descriptor Test";
const char* const kFeature = "TD 4.15 Audio Class Specific Feature Unit Descriptor Test";
const char* const kConverter = "TD 4.16 Audio Class Specific Sampling Rate Converter Unit Descriptor Test";
const char* const kEffect = "TD 4.17 Audio Class Specific Effect Unit Descriptor Test";
const char* const kProcessing = "TD 4.18 Audio Class Specific Processing Unit Descriptor Test";
const char* const kExtension = "TD 4.19 Audio Class Specific Extension Unit Descriptor";
const char* const kClockSource = "TD 4.20 Audio Class Specific Clock Source Descriptor Test";
const char* const kClockSelector = "TD 4.21 Audio Class Specific Clock Selector Descriptor Test";
const char* const kMultiplier = "TD 4.22 Audio Class Specific Clock Multiplier Descriptor Test";
const char* const kPowerDomain = "TD 4.23 Audio Class Specific Power Domain Descriptor Test";
const char* const kAsInterface = "TD 4.24 Class Specific Audio Streaming Descriptor Test";
const char* const kAsEndpoint = "TD 4.25 Class Specific AS Isochronous Audio Data Endpoint Descriptor Test";
const char* const kStrings = "TD 4.26 Audio Class Specific String Descriptor Test";
const char* const kTerminalType = "TD 4.35 Terminal Type Test";
const char* const kAudioFormat = "TD 4.36 Audio Format Test";
const char* const kCapture = "TD 4.37 Audio Capture Test";
const char* const kEnable = "TD 4.38 Enable Control Request Response Test";
const char* const kUnderflow = "TD 4.39 Under Flow Control Request Response Test";
const char* const kOverflow = "TD 4.40 Overflow Control Request Response Test";
const char* const kLatency = "TD 4.42 Latency Control Request Response Test";
const char* const kInsertion = "TD 4.43 Insertion Control Request Response Test";
const char* const kOverload = "TD 4.44 Overload Control Request Response Test";
const char* const kBaddLatency = "TD 4.63 BADD Latency Control Test";
const char* const kMixerControls = "TD 4.45 Mixer Unit Control Request Response";
const char* const kSelectorControls = "TD 4.46 Selector Unit Control Request Response Test";
const char* const kFeatureControls = "TD 4.47 Feature Unit Control Request Response Test";
const char* const kEqualizerControls = "TD 4.48 Parametric Equalizer Section Effect Unit Control Request Response Test";
const char* const kReverberation = "TD 4.49 Reverberation Effect Unit Control Request Response Test";
const char* const kModulation = "TD 4.50 Modulation Effect Unit Control Request Response Test";
const char* const kCompressorControls = "TD 4.51 Dynamic Range Compressor Effect Unit Control Request Response Test";
const char* const kUpDownMixControls = "TD 4.52 UpDown Mix Processing Unit Control Request Response Test";
const char* const kStereoExtenderControls = "TD 4.53 Stereo Extender Processing Unit Control Request Response Test";
const char* const kClockSourceControls = "TD 4.54 Clock Source Control Request Response Test";
const char* const kClockSelectorControls = "TD 4.55 Clock Selector Control Request Response Test";
const char* const kMultiplierControls = "TD 4.56 Clock Multiplier Control Request Response Test";
const char* const kStreamingControls = "TD 4.57 Audio Streaming Control Request Response Test";
const char* const kEndpointControls = "TD 4.58 Endpoint Control Request Response Test";
const char* const kMemoryRequests = "TD 4.59 Memory Request Response Test";
const char* const kClassStrings = "TD 4.60 Class Specific String Request Response Test";
const char* const kInterruptEnable = "TD 4.62 Interrupt Request Response Test";

// The tests of a full UAC 3.0 configuration, in suite order.
std::vector<std::string> FullFunctionTests() {
  // 48 names. The good-profile test compares this list element by element with the calls of a run,
  // so a test added to the suite has to be entered at its place here, not at the end or by number.
  // The Debug test also uses the size of the list to work out how many configuration prompts to
  // expect. TD 4.61 comes last although TD 4.62 has the higher number.
  return {kAcHeader,    kHighCapability, kCluster,     kInputTerminal, kOutputTerminal, kExtendedTerminal,
          kConnectors,  kMixer,          kSelector,    kFeature,       kConverter,      kEffect,
          kProcessing,  kExtension,      kClockSource, kClockSelector, kMultiplier,     kPowerDomain,
          kAsInterface, kAsEndpoint,     kStrings,     kTerminalType,  kAudioFormat,    kCapture,
          kEnable, kUnderflow, kOverflow, kLatency, kInsertion, kOverload, kMixerControls,
          kSelectorControls, kFeatureControls, kEqualizerControls, kReverberation, kModulation, kCompressorControls,
          kUpDownMixControls, kStereoExtenderControls, kClockSourceControls, kClockSelectorControls,
          kMultiplierControls, kStreamingControls, kEndpointControls, kMemoryRequests, kClassStrings, kInterruptEnable,
          kL1L2};
}

// The control tests of a BADD configuration, in suite order.
std::vector<std::string> BaddControlTests() {
  // Six names. TD 4.63 and 4.64 follow TD 4.33 directly, because these tests run together on the
  // BADD configuration before the full one is reached.
  return {kBaddTerminalControls, kBaddMixerControls, kBaddFeatureControls, kBaddClockControls, kBaddLatency, kBaddL1L2};
}

// Taking `first` by value lets it be extended and returned, and lets calls be nested to build one
// long list from several groups, as the good profiles do.
std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// Builds a run from the suite file in the build output and the bench description in the source
// tree. The profile is named only in the attach action; a test that needs another port replaces
// `benchActions`, and one that answers prompts itself sets `responder` before the run starts.
kxtest::SuiteRunRequest Request(const std::string& suite, const std::string& profile, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / suite;
  request.bench = kxtest::SourceDir() / "data/benches/uac3.json";
  // Port 0:1 is the USB 2 port. The SuperSpeed test overwrites this action with one for port 0:3,
  // so a change to the wording of the action has to be made in both places.
  request.benchActions = {"attach 0:1 " + profile};
  request.runType = runType;
  return request;
}

// The suite file and the run type belong together: the Compliance suite goes with
// RUN_TYPE_COMPLIANCE here, and the Debug tests pair AudioTestsDebug with RUN_TYPE_DEBUG. No
// responder is set, so prompts are not answered by the test itself.
kxtest::SuiteRunResult RunCompliance(const std::string& profile) {
  return kxtest::RunSuiteFile(Request("AudioTestsCompliance.kxtests", profile, RUN_TYPE_COMPLIANCE));
}

bool IsStandardDescriptorTest(const std::string& label) {
  for (const char* test : {kStandard, kEndpoint, kSummary, kCompatibility, kBaddInterface, kBaddEndpoint})
    if (label == test) return true;
  return false;
}

// The calls of every test but the standard descriptor tests, in order (those
// have a table of their own, with the order of all the calls).
std::vector<std::string> TestLabels(const kxtest::SuiteRunResult& run) {
  // Keeps the order and the repetitions of the calls: with two UAC 3.0 configurations TD 4.02
  // appears twice, and the expected lists name it twice. Calls that are not pass/fail tests, such
  // as the set-up steps of the suite, are left out.
  std::vector<std::string> labels;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest && !IsStandardDescriptorTest(call.label)) labels.push_back(call.label);
  return labels;
}

// A case-sensitive search for a substring in the output of the whole run. A hit does not tell
// which test wrote the text, so where that matters the callers also check the verdict of the test
// itself. An absence check likewise covers the whole run.
bool Says(const kxtest::SuiteRunResult& run, const std::string& text) {
  return run.output.find(text) != std::string::npos;
}

// Repeats the group as a whole and not each number: Repeated({556, 559}, 4) gives 556, 559, 556,
// 559 and so on, eight entries. That is the order in which a test logs several rows per entity.
// For a single row the tables use the vector constructor with a count instead.
std::vector<uint32_t> Repeated(std::initializer_list<uint32_t> rows, size_t times) {
  std::vector<uint32_t> all;
  for (size_t i = 0; i < times; ++i) all.insert(all.end(), rows);
  return all;
}

// The good mixer announces neither its Underflow nor its Overflow Control,
// and a Compliance run enters no mixer channel: TD 4.39 and 4.40 end on its
// not-present line, a warning.
bool WarnsOnAGoodDevice(const std::string& label) { return label == kUnderflow || label == kOverflow; }

// What NotPassed lists for a good device running `tests`.
std::vector<std::string> GoodWarnings(const std::vector<std::string>& tests) {
  // The text has to match what NotPassed writes: label, verdict, and the rows in brackets, which
  // are empty because the warning comes with no row. The full function's list yields two entries,
  // TD 4.39 and then 4.40; a BADD list yields none, so a BADD-only profile must have nothing to
  // report.
  std::vector<std::string> warnings;
  for (const std::string& test : tests)
    if (WarnsOnAGoodDevice(test)) warnings.push_back(test + ": warning []");
  return warnings;
}

// A profile without faults and what a Compliance run on it has to show. The list of tests depends
// on the configurations the device offers, so it is spelled out for each profile.
struct GoodCase {
  const char* profile;
  std::vector<std::string> answers;  // UAC3_DoesSupport's line for each configuration
  std::vector<std::string> tests;    // the tests run, in order
};

// The parameterized tests are registered with the prefix Profiles/, so the plain TESTs further
// down that use the same suite name are a separate suite. Those do not use this class and have no
// parameter.
class AudioGoodProfileSuiteTest : public testing::TestWithParam<GoodCase> {};

TEST_P(AudioGoodProfileSuiteTest, EveryTestPassesAndEachUac3ConfigurationIsTested) {
  const GoodCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunCompliance(c.profile);
  // A fatal failure inside a helper only leaves the helper. The macro ends this test too, so that
  // a suite that did not run is reported once and not again by each check that follows.
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  // Covers the standard descriptor tests as well, which TestLabels leaves out further down.
  // Anything beyond the two expected flow control warnings, or one of them missing, makes the
  // lists differ.
  EXPECT_EQ(run.NotPassed(), GoodWarnings(c.tests)) << run.output;
  for (const std::string& answer : c.answers) EXPECT_TRUE(Says(run, answer)) << answer << "\n" << run.output;
  // TD 4.02 runs on the UAC 3.0 configurations only (index 0 is UAC 2.0),
  // the AudioControl tests on the full ones.
  EXPECT_EQ(TestLabels(run), c.tests) << run.output;
  // A second sentence about configuration 1, worded without the brackets that the answer line puts
  // round BADD. Each profile in the table has a BADD function there, so it is checked for all of
  // them; a profile without one would need this moved into GoodCase.
  EXPECT_TRUE(Says(run, "Configuration 1 supports UAC 3 BADD.")) << run.output;
  // Warnings are in neither count. Both counts are unsigned, so a sum of 0 means that each of them
  // is 0.
  EXPECT_EQ(run.testsFailed + run.testsAborted, 0u);
}

// For uac3-multi the expected list is TD 4.01, then TD 4.02 and the six BADD tests for
// configuration 1, then TD 4.02 again and the 48 full tests for configuration 2: 57 calls. The two
// BADD-only profiles stop after the first eight. There is no name generator here, so the cases are
// numbered from 0 in table order, and a case put in the middle renumbers those behind it.
INSTANTIATE_TEST_SUITE_P(Profiles, AudioGoodProfileSuiteTest,
                         testing::Values(GoodCase{"uac3-multi",
                                                  {"Configuration 0 does not support UAC 3.",
                                                   "Configuration 1 supports UAC 3 (BADD).",
                                                   "Configuration 2 supports UAC 3 (full Audio 3.0)."},
                                                  Then(Then({kDevice, kIad}, BaddControlTests()),
                                                       Then({kIad}, FullFunctionTests()))},
                                         GoodCase{"uac3-badd",
                                                  {"Configuration 0 does not support UAC 3.",
                                                   "Configuration 1 supports UAC 3 (BADD)."},
                                                  Then({kDevice, kIad}, BaddControlTests())},
                                         GoodCase{"uac3-badd-generic-in",
                                                  {"Configuration 0 does not support UAC 3.",
                                                   "Configuration 1 supports UAC 3 (BADD)."},
                                                  Then({kDevice, kIad}, BaddControlTests())},
                                         // The base of the IAD faults: its second audio IAD passes.
                                         GoodCase{"uac3-iad-extra",
                                                  {"Configuration 0 does not support UAC 3.",
                                                   "Configuration 1 supports UAC 3 (BADD).",
                                                   "Configuration 2 supports UAC 3 (full Audio 3.0)."},
                                                  Then(Then({kDevice, kIad}, BaddControlTests()),
                                                       Then({kIad}, FullFunctionTests()))}));

// A pass in the verdict table does not show that the requests were made at all. This test looks
// for their lines: one regular read of ID 1 from interface 0, then one request each with a wrong
// interface, a wrong ID and an endpoint as recipient.
TEST(AudioGoodProfileSuiteTest, TheHighCapabilityTestReadsTheClusterAndMakesTheThreeBadRequests) {
  const kxtest::SuiteRunResult run = RunCompliance("uac3-multi");
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  EXPECT_TRUE(Says(run, "Reading High Capability Descriptor: Interface = 0x00, ID = 0x0001.")) << run.output;
  for (const char* request : {"request with invalid interface: ID = 0x0001, interface = 0xFF.",
                              "request with invalid descriptor ID: ID = 0xFFFF, interface = 0x00.",
                              "request to invalid endpoint: ID = 0x0001, endpoint = 0xFF."})
    EXPECT_TRUE(Says(run, std::string("Making High Capability Descriptor ") + request)) << request;
  // This is the line written when a request that must be refused succeeds, as the uac3-hc faults
  // below expect it. The check spans the whole run, so the other tests that make such requests
  // must not write it either.
  EXPECT_FALSE(Says(run, "Request was expected to STALL")) << run.output;
}

// Each AudioStreaming interface carries 48 kHz but not the 768 kHz top of its
// clock: TD 4.54 sets the clock there with the interface's setting 1
// selected, and the device falls back to setting 0 and clears its valid bit.
TEST(AudioGoodProfileSuiteTest, TheClockSourceTestSeesEachStreamingInterfaceFallBack) {
  // The sampling frequency in the expected lines, 0xBB800, is 768000 Hz. For each of the two
  // streaming interfaces the test wants both the line that selects setting 1 at that frequency and
  // the one that goes on to the Valid Alternate Setting Control.
  const kxtest::SuiteRunResult run = RunCompliance("uac3-multi");
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  const kxtest::CallOutcome* test = run.Find(kClockSourceControls);
  ASSERT_NE(test, nullptr) << run.output;
  EXPECT_EQ(test->verdict, Verdict::Passed) << run.output;
  for (const char* interface : {"0x1", "0x2"}) {
    const std::string selected =
        std::string("interface no : ") + interface + " alternate setting 0x1 with sampling frequency 0xBB800 ==>";
    EXPECT_TRUE(Says(run, selected)) << selected << "\n" << run.output;
    const std::string valid =
        std::string("<== Valid Alternate Setting Control for Class-Specific AS Interface Descriptor with ") +
        "interface no : " + interface + " ==>";
    EXPECT_TRUE(Says(run, valid)) << valid;
  }
  // A control that is not announced is passed over with one of these lines, and the test could
  // still pass. Their absence shows that the controls were really exercised.
  for (const char* absent : {"Control is not present in Clock Source Descriptor", "Setting Control is not present"})
    EXPECT_FALSE(Says(run, absent)) << absent;
}

// At SuperSpeed every endpoint has its companion right after it: the
// endpoint tests find the class-specific endpoint descriptor behind it.
TEST(AudioSuperSpeedProfileTest, TheEndpointTestsLookPastTheCompanion) {
  kxtest::SuiteRunRequest request = Request("AudioTestsCompliance.kxtests", "uac3-multi-ss", RUN_TYPE_COMPLIANCE);
  // Replaces the action set by Request; adding a second one would leave the attachment to port 0:1
  // in the list as well.
  request.benchActions = {"attach 0:3 uac3-multi-ss"};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  // The same function at SuperSpeed passes as it does at high speed.
  EXPECT_EQ(run.NotPassed(), GoodWarnings(FullFunctionTests())) << run.output;
  for (const char* test : {kEndpoint, kEndpointControls}) {
    // FindAll is used here because a test can be called once for each UAC 3.0 configuration, and
    // each of these calls has to pass.
    const std::vector<const kxtest::CallOutcome*> calls = run.FindAll(test);
    // Without this check an empty list would let the loop below run zero times and the test
    // succeed without having looked at anything.
    ASSERT_FALSE(calls.empty()) << test << "\n" << run.output;
    for (const kxtest::CallOutcome* call : calls) {
      EXPECT_EQ(call->verdict, Verdict::Passed) << test << " [" << call->RowsText() << "]";
    }
  }
  // The two checks belong together: the endpoint tests must not report the class-specific
  // descriptor missing, and the control test must have got as far as IN endpoint 4 (address 0x84),
  // which takes finding the descriptor behind the companion.
  EXPECT_FALSE(Says(run, "Class specific endpoint is not present.")) << run.output;
  EXPECT_TRUE(Says(run, "<== Data Underrun Control for Class-Specific AS Isochronous Audio Data Endpoint Descriptor "
                        "with endpoint address : 0x84 ==>"))
      << run.output;
}

// TD 4.49 and 4.50 are frames: they pass on their skip line even though the
// function holds a reverberation and a modulation delay unit.
TEST(AudioGoodProfileSuiteTest, TheReverberationAndModulationTestsPassOnTheirSkipLines) {
  // Checks the verdict and the text together, since a pass alone would look the same if the tests
  // made real requests. If TD 4.49 or 4.50 is ever filled in, the skip line disappears and this
  // test has to change with it.
  const kxtest::SuiteRunResult run = RunCompliance("uac3-multi");
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  for (const char* test : {kReverberation, kModulation}) {
    const kxtest::CallOutcome* call = run.Find(test);
    ASSERT_NE(call, nullptr) << test;
    EXPECT_EQ(call->verdict, Verdict::Passed) << test;
  }
  for (const char* line : {"Reverberation Effect Unit Descriptor is not present, so skipping this Test case.",
                           "Modulation Effect Unit Descriptor is not present, so skipping this Test case."})
    EXPECT_TRUE(Says(run, line)) << line << "\n" << run.output;
}

// Another test that the same fault fails too: its call, verdict and rows.
struct AlsoJudged {
  // Uses the same counting and comparison as the owner's entry in FaultCase, but has no text of
  // its own. The call counts from 0 among the calls with this label, and the rows are compared
  // exactly; an empty list demands that none was logged, as for a test that aborts.
  const char* label;
  size_t call;
  Verdict verdict;
  std::vector<uint32_t> rows;
};

// One profile with one fault, and what a whole Compliance run on it must show. A call that is
// neither the owner nor listed in `also` is held to the result of a good device, so a side effect
// on another test has to be entered or the case fails.
struct FaultCase {
  const char* profile;
  const char* owner;     // the test that judges the fault
  // Counts from 0 for each label. TD 4.02 runs on both UAC 3.0 configurations, so its call 1 is
  // the one on the full function, where the IAD faults sit; a test that runs for one configuration
  // only has call 0.
  size_t call;           // which of the owner's calls (its configuration's place among the UAC 3.0 ones)
  Verdict verdict;
  std::vector<uint32_t> rows;  // the UAC3 rows it logs
  const char* says;            // a line the fault must show
  // The empty default lets the cases without side effects leave this field out.
  std::vector<AlsoJudged> also = {};
};

// Reduces the logged rows to their numbers in the order they were logged. A row from another
// catalogue is reported as a failure but still added, so the comparison that follows shows the
// complete list. `context` only labels the failure message.
std::vector<uint32_t> Uac3Rows(const kxtest::CallOutcome& call, const std::string& context) {
  std::vector<uint32_t> rows;
  for (const kxtest::AssertionRow& row : call.rows) {
    EXPECT_EQ(row.catalogue, kxtest::kUac3Catalogue) << context;
    rows.push_back(row.tag);
  }
  return rows;
}

class AudioFaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

// Walks through the pass/fail calls of one run and sorts each into one of three groups: listed in
// `also`, not involved, or the owner. The standard descriptor tests are not filtered out here, so
// they are held to their good verdicts too.
TEST_P(AudioFaultyProfileSuiteTest, OnlyTheOwningTestFailsWithItsRow) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunCompliance(c.profile);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  // How many calls of each label have been seen so far; it turns a position in the run into the
  // call number the table uses.
  std::map<std::string, size_t> calls;
  // Set only when the owner's call is reached. Without it, a profile on which the owning test is
  // not called could pass the loop without the fault being judged.
  bool judged = false;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const std::string context = std::string(c.profile) + ": " + call.label + " " + kxtest::VerdictName(call.verdict) +
                                " [" + call.RowsText() + "]";
    // The subscript creates a missing entry as 0 and the post-increment returns the value before
    // counting. The first TD 4.02 thus gets 0 and the second 1. It has to run exactly once for
    // each pass/fail call, before the branches that leave the iteration early.
    const size_t nth = calls[call.label]++;
    const bool owner = call.label == c.owner && nth == c.call;
    const auto also = std::find_if(c.also.begin(), c.also.end(), [&](const AlsoJudged& a) {
      return call.label == a.label && nth == a.call;
    });
    // Comes before the owner check and leaves the iteration, so an `also` entry must not name the
    // owner's own call: `judged` would then stay false and the case would fail.
    if (also != c.also.end()) {
      EXPECT_EQ(call.verdict, also->verdict) << context;
      EXPECT_EQ(Uac3Rows(call, context), also->rows) << context;
      continue;
    }
    if (!owner) {
      // A call not involved must behave as on a good device, which for TD 4.39 and 4.40 is a
      // warning and for the others a pass. In both cases no row is allowed.
      EXPECT_EQ(call.verdict, WarnsOnAGoodDevice(call.label) ? Verdict::Warning : Verdict::Passed) << context;
      EXPECT_TRUE(call.rows.empty()) << context;
      continue;
    }
    judged = true;
    // Verdict and rows are checked separately because they vary independently: uac3-badd-unplugged
    // logs row 359 and is a warning, while uac3-neither aborts without a row.
    EXPECT_EQ(call.verdict, c.verdict) << context;
    EXPECT_EQ(Uac3Rows(call, context), c.rows) << context;
  }
  EXPECT_TRUE(judged) << c.profile << "\n" << run.output;
  EXPECT_TRUE(Says(run, c.says)) << c.says << "\n" << run.output;
}

// Example: uac3-iad-count-1 names TD 4.02 with call 1, so the call on configuration 1 must still
// pass and the one on configuration 2 must fail with exactly row 35. Rows stand in the order they
// are logged, so {85, 84} and {84, 85} are different expectations. Counts such as (6, 95) need the
// round brackets: they mean six times row 95, where braces would mean the two rows 6 and 95.
// Repeated counts follow the profile's topology, so adding an entity or a setting to the full
// function changes them.
INSTANTIATE_TEST_SUITE_P(
    Profiles, AudioFaultyProfileSuiteTest,
    testing::Values(
        FaultCase{"uac3-class-000", kDevice, 0, Verdict::Failed, {70},
                  "Device class: 0x00, device subclass: 0x00, device protocol: 0x00."},
        // Below USB 2.01 there is no BOS set to hold the Configuration Summary.
        // Nor can the L1/L2 tests run: LPM needs a release of 2.01 or above.
        FaultCase{"uac3-bcd-0200", kDevice, 0, Verdict::Failed, {73}, "Invalid USB Version supported: 0x0200.",
                  {{kSummary, 0, Verdict::Aborted, {}},
                   {kBaddL1L2, 0, Verdict::Aborted, {}},
                   {kL1L2, 0, Verdict::Aborted, {}}}},
        // One configuration can hold neither the legacy function beside the
        // UAC 3.0 one nor a BADD function.
        FaultCase{"uac3-one-config", kDevice, 0, Verdict::Failed, {1}, "Device Under Test has 1 Configuration.",
                  {{kCompatibility, 0, Verdict::Failed, {0, 1, 1}}}},
        FaultCase{"uac3-iad-subclass-1f", kIad, 1, Verdict::Failed, {7}, "  IAD Function Subclass: 0x1F."},
        FaultCase{"uac3-iad-protocol-10", kIad, 1, Verdict::Failed, {9}, "  IAD Function Protocol: 0x10."},
        FaultCase{"uac3-iad-count-1", kIad, 1, Verdict::Failed, {35}, "  IAD has 1 interface."},
        // A UAC 3.0 function that is neither BADD nor full cannot be walked
        // and its IAD differs from the summary of its configuration.
        FaultCase{"uac3-neither", kIad, 1, Verdict::Aborted, {},
                  "Configuration supports UAC 3, but is neither BADD or full.",
                  {{kStandard, 1, Verdict::Aborted, {}},
                   {kSummary, 0, Verdict::Failed, {72}},
                   {kCompatibility, 0, Verdict::Aborted, {}}}},
        FaultCase{"uac3-category-11", kAcHeader, 0, Verdict::Failed, {13, 144}, "(UAC3: 3.8.1)"},
        FaultCase{"uac3-header-controls-5", kAcHeader, 0, Verdict::Failed, {145}, "(UAC3: 4.5.2.5)"},
        FaultCase{"uac3-hc-unknown-id", kHighCapability, 0, Verdict::Failed, {586},
                  "Request was expected to STALL, but succeeded instead."},
        FaultCase{"uac3-hc-endpoint", kHighCapability, 0, Verdict::Failed, {586},
                  "Request was expected to STALL, but succeeded instead."},
        // The invalid-interface request answered with the descriptor, by a
        // function that takes any interface number for its AudioControl one.
        FaultCase{"uac3-hc-any-interface", kHighCapability, 0, Verdict::Failed, {586},
                  "Request was expected to STALL, but succeeded instead."},
        // A request that must STALL answered with a time-out or another error.
        FaultCase{"uac3-hc-stall-times-out", kHighCapability, 0, Verdict::Failed, {586},
                  "Making High Capability Descriptor request with invalid interface"},
        FaultCase{"uac3-hc-stall-error", kHighCapability, 0, Verdict::Failed, {586},
                  "Making High Capability Descriptor request with invalid descriptor ID"},
        FaultCase{"uac3-mixer-source", kMixer, 0, Verdict::Failed, {194}, "(UAC3: 4.5.2.5.2)"},
        FaultCase{"uac3-selector-controls-2", kSelector, 0, Verdict::Failed, {85, 84}, "(UAC3: 4.2.1.1.1.2)"},
        FaultCase{"uac3-feature-mute-01", kFeature, 0, Verdict::Failed, {86, 84}, "(UAC3: 4.2.1.1.1.3)"},
        FaultCase{"uac3-converter-10", kConverter, 0, Verdict::Failed, {208},
                  "(UAC3: 4.5.2.8.2)"},
        FaultCase{"uac3-reverb-type-5", kEffect, 0, Verdict::Failed, {210}, "(UAC3: 4.5.2.9.2)"},
        FaultCase{"uac3-multifunction-type-5", kProcessing, 0, Verdict::Failed, {222}, "(UAC3: 4.5.2.10.2)"},
        FaultCase{"uac3-extension-cluster-0", kExtension, 0, Verdict::Failed, {244}, "(UAC3: 4.5.2.11.4)"},
        FaultCase{"uac3-external-clock-02", kClockSource, 0, Verdict::Failed, {249}, "(UAC3: 4.5.2.12.3)"},
        FaultCase{"uac3-clock-selector-multiplier", kClockSelector, 0, Verdict::Failed, {255},
                  "(UAC3: 4.5.2.13.2)"},
        FaultCase{"uac3-multiplier-controls-7", kMultiplier, 0, Verdict::Failed, {85, 84},
                  "(UAC3: 4.2.1.1.1.2)"},
        FaultCase{"uac3-domain-feature-unit", kPowerDomain, 0, Verdict::Failed, {260, 263},
                  "recoverytime for d1 to d0 is 0x100."},
        FaultCase{"uac3-bidirectional-unassociated", kTerminalType, 0, Verdict::Failed, {1056, 1055},
                  "(UAC3_TERM: 2.4.4)"},
        FaultCase{"uac3-two-type-i", kAudioFormat, 0, Verdict::Failed, {1017, 1018}, "(UAC3_FMT: 2.3.1.6.1)"},
        FaultCase{"uac3-subslot-5", kAudioFormat, 0, Verdict::Failed, {1011, 1032}, "(UAC3_FMT: 2.3.1.3.1)"},
        // Cluster 1 is read at every reference: by the entities on the path
        // from input terminal 2 (the extension unit names cluster 0103h), and by the AudioStreaming setting that
        // names it (interface 2's), through interface 0 and again through its
        // own AudioStreaming interface.
        FaultCase{"uac3-cluster-length-26", kCluster, 0, Verdict::Failed, std::vector<uint32_t>(6, 95),
                  "Length Estimations not matching."},
        FaultCase{"uac3-cluster-relationship-5", kCluster, 0, Verdict::Failed, std::vector<uint32_t>(6, 114),
                  "Information segment channel relation unmatched."},
        FaultCase{"uac3-cluster-id-3", kCluster, 0, Verdict::Failed, std::vector<uint32_t>(6, 98),
                  "Reading High Capability Descriptor"},
        FaultCase{"uac3-cluster-channels-255", kCluster, 0, Verdict::Failed, {100},
                  "Segments end after 1 of 255 channel blocks."},
        FaultCase{"uac3-ext-channels-255", kExtendedTerminal, 0, Verdict::Failed, {163},
                  "Segments end after 1 of 255 channel blocks."},
        // Input terminal 2's Latency GET CUR answered with no data: a failed
        // read, never a latency of 0 ns.
        FaultCase{"uac3-latency-cur-empty", kLatency, 0, Verdict::Failed, {349},
                  "<== Latency Control for Input Terminal Descriptor with Terminal ID : 0x2 ==>"},
        FaultCase{"uac3-input-assoc-feature", kInputTerminal, 0, Verdict::Failed, {149}, "TD 4.09"},
        FaultCase{"uac3-output-terminal-20", kOutputTerminal, 0, Verdict::Failed, {160}, "TD 4.10"},
        // Extended terminal 0100h and connectors 0200h are read once each,
        // through the AudioControl interface.
        FaultCase{"uac3-ext-bandwidth-10", kExtendedTerminal, 0, Verdict::Failed, {172, 168},
                  "Bandwidth segment descriptor not standard length."},
        FaultCase{"uac3-connectors-cluster-twice", kConnectors, 0, Verdict::Failed, {184}, "TD 4.12"},
        // TD 4.43 ends at the connector before any request to it.
        FaultCase{"uac3-connector-type-24", kConnectors, 0, Verdict::Failed, {183, 185, 186}, "TD 4.12",
                  {{kInsertion, 0, Verdict::Aborted, {}}}},
        FaultCase{"uac3-as-interface-24", kAsInterface, 0, Verdict::Failed, {273}, "TD 4.24"},
        FaultCase{"uac3-in-linked-input", kAsInterface, 0, Verdict::Failed, {49}, "TD 4.24"},
        FaultCase{"uac3-lock-delay-4", kAsEndpoint, 0, Verdict::Failed, {283}, "TD 4.25"},
        FaultCase{"uac3-string-type-22", kStrings, 0, Verdict::Failed, {293}, "TD 4.26"},
        // INTEN faults reach both tests that walk the entities: every one
        // of the full function's 23 entities, or feature unit 12 alone. TD
        // 4.59 runs first and leaves every INTEN at 1, so TD 4.62 sees a
        // power-up value of 0 no more; a 2 taken stays, and TD 4.62 reads it.
        FaultCase{"uac3-inten-default-0", kMemoryRequests, 0, Verdict::Failed, std::vector<uint32_t>(23, 576),
                  "TD 4.59 : Memory Request Response Test"},
        FaultCase{"uac3-inten-takes-2", kInterruptEnable, 0, Verdict::Failed, Repeated({309, 308, 317}, 23),
                  "TD 4.62 : Interrupt Request Response Test",
                  {{kMemoryRequests, 0, Verdict::Failed, std::vector<uint32_t>(23, 575)}}},
        FaultCase{"uac3-inten-get-refused", kInterruptEnable, 0, Verdict::Failed, {297},
                  "TD 4.62 : Interrupt Request Response Test", {{kMemoryRequests, 0, Verdict::Failed, {297}}}},
        FaultCase{"uac3-memory-answered", kMemoryRequests, 0, Verdict::Failed, {572},
                  "TD 4.59 : Memory Request Response Test"},
        FaultCase{"uac3-inten-interrupt", kMemoryRequests, 0, Verdict::Failed, std::vector<uint32_t>(23, 591),
                  "TD 4.59 : Memory Request Response Test"},
        FaultCase{"uac3-string-9999", kClassStrings, 0, Verdict::Failed, {581},
                  "TD 4.60 : Class Specific String Request Response Test"},
        FaultCase{"uac3-string-id-200", kClassStrings, 0, Verdict::Failed, {580},
                  "TD 4.60 : Class Specific String Request Response Test"},
        FaultCase{"uac3-string-refused", kClassStrings, 0, Verdict::Failed, {577, 578, 43, 39},
                  "TD 4.60 : Class Specific String Request Response Test", {{kStrings, 0, Verdict::Failed, {289, 290}}}},
        // TD 4.57 walks four settings: interface 1's, interface 3's two and
        // interface 2's; each fault shows at every one of them.
        FaultCase{"uac3-active-takes-set", kStreamingControls, 0, Verdict::Failed, std::vector<uint32_t>(4, 539),
                  "<== Active Alternate Setting Control for Class-Specific AS Interface Descriptor with interface no : "
                  "0x3 alternate setting : 0x2 ==>"},
        FaultCase{"uac3-valid-takes-set", kStreamingControls, 0, Verdict::Failed, std::vector<uint32_t>(4, 546),
                  "<== Valid Alternate Setting Control for Class-Specific AS Interface Descriptor with interface no : "
                  "0x2 ==>"},
        FaultCase{"uac3-format-other", kStreamingControls, 0, Verdict::Failed, Repeated({556, 559}, 4),
                  "<== Audio Data Format Control for Class-Specific AS Interface Descriptor with interface no : "
                  "0x3 ==>"},
        FaultCase{"uac3-pitch-cur-2", kEndpointControls, 0, Verdict::Failed, {562},
                  "<== Pitch Control for Class-Specific AS Isochronous Audio Data Endpoint Descriptor with endpoint "
                  "address : 0x81 ==>"},
        FaultCase{"uac3-overrun-range", kEndpointControls, 0, Verdict::Failed, {43, 39, 565},
                  "<== Data Overrun Control for Class-Specific AS Isochronous Audio Data Endpoint Descriptor with "
                  "endpoint address : 0x81 ==>"},
        // Ten packets are captured from interface 3's setting 1, each framed alike.
        FaultCase{"uac3-sip-flags-0", kCapture, 0, Verdict::Failed, Repeated({1028, 1020}, 10),
                  "no header is shown in SIP descriptor but it is present."},
        FaultCase{"uac3-sip-offset-16", kCapture, 0, Verdict::Failed, std::vector<uint32_t>(10, 1047), "TD 4.37"},
        FaultCase{"uac3-out-stall", kCapture, 0, Verdict::Failed, {1007}, "TD 4.37"},
        FaultCase{"uac3-fu-mute-cur-2", kFeatureControls, 0, Verdict::Failed, {384},
                  "<== Mute Control for Feature Unit Descriptor with Unit ID : 0xC ==>"},
        FaultCase{"uac3-fu-volume-min-silence", kFeatureControls, 0, Verdict::Failed, {390, 388},
                  "<== Volume Control for channel no : 0x0 ==>"},
        FaultCase{"uac3-fu-bass-overlap", kFeatureControls, 0, Verdict::Failed, {303},
                  "<== Bass Control for channel no : 0x0 ==>"},
        FaultCase{"uac3-fu-agc-range", kFeatureControls, 0, Verdict::Failed, {414},
                  "<== Automatic Gain Control for channel no : 0x0 ==>"},
        FaultCase{"uac3-mixer-reads-silence", kMixerControls, 0, Verdict::Failed, {372},
                  "Unexpected wCUR value: 0x8000 (32768)."},
        FaultCase{"uac3-mixer-refuses-silence", kMixerControls, 0, Verdict::Failed, {374, 39, 43},
                  "<== Mixer Control for MCN : 0x2 ==>"},
        FaultCase{"uac3-selector-takes-set", kSelectorControls, 0, Verdict::Failed, {378, 39, 43},
                  "<== Selector Control for Selector Unit Descriptor with Unit ID : 0xB ==>"},
        FaultCase{"uac3-selector-range", kSelectorControls, 0, Verdict::Failed, {379, 39, 43},
                  "<== Selector Control for Selector Unit Descriptor with Unit ID : 0xB ==>"},
        FaultCase{"uac3-peq-gain-silence", kEqualizerControls, 0, Verdict::Failed, {446},
                  "<== Gain Control for channel no : 0x0 ==>"},
        FaultCase{"uac3-drc-maxampl-res-0", kCompressorControls, 0, Verdict::Failed, {495},
                  "<== MaxAmpl Control for channel no : 0x0 ==>"},
        FaultCase{"uac3-mode-select-range", kUpDownMixControls, 0, Verdict::Failed, {507},
                  "<== Mode Select Control for Up/Down-mix Processing Unit Descriptor with Unit ID : 0x1E ==>"},
        FaultCase{"uac3-width-res-ff", kStereoExtenderControls, 0, Verdict::Failed, {511},
                  "<== Width Control for Stereo Extender Processing Unit Descriptor with Unit ID : 0x1F ==>"},
        FaultCase{"uac3-clock-selector-cur-0", kClockSelectorControls, 0, Verdict::Failed, {524},
                  "<== Clock Selector Control for Clock Selector Descriptor with Clock ID : 0xE ==>"},
        FaultCase{"uac3-clock-selector-takes-set", kClockSelectorControls, 0, Verdict::Failed, {523},
                  "<== Clock Selector Control for Clock Selector Descriptor with Clock ID : 0xE ==>"},
        // The BADD control tests: the adapter's Insertion Controls, its
        // mixer, feature unit 2 (visited last) and clock source.
        FaultCase{"uac3-badd-unplugged", kBaddTerminalControls, 0, Verdict::Warning, {359}, "Connector is not inserted."},
        FaultCase{"uac3-badd-insertion-padding", kBaddTerminalControls, 0, Verdict::Failed, {361},
                  "TD 4.30 : BADD Terminal Control Test"},
        FaultCase{"uac3-badd-insertion-stall", kBaddTerminalControls, 0, Verdict::Failed, {356},
                  "TD 4.30 : BADD Terminal Control Test"},
        FaultCase{"uac3-badd-mixer-stall", kBaddMixerControls, 0, Verdict::Failed, {370},
                  "TD 4.31 : BADD Mixer Unit Control Request Response Test"},
        FaultCase{"uac3-badd-mute-cur-2", kBaddFeatureControls, 0, Verdict::Failed, {384},
                  "TD 4.32 : BADD Feature Unit Control Test"},
        FaultCase{"uac3-badd-volume-min-silence", kBaddFeatureControls, 0, Verdict::Failed, {390},
                  "TD 4.32 : BADD Feature Unit Control Test"},
        FaultCase{"uac3-badd-clock-no-subrange", kBaddClockControls, 0, Verdict::Failed, {515},
                  "TD 4.33 : BADD Clock Source Control Test"},
        // The L1 and L2 tests: a bus-powered device without LPM, and power
        // domain states lost over the suspend (two domains in each function).
        FaultCase{"uac3-bus-no-lpm", kL1L2, 0, Verdict::Failed, {65}, "Device Under Test does not support LPM.",
                  {{kBaddL1L2, 0, Verdict::Failed, {65}}}},
        FaultCase{"uac3-states-lost", kL1L2, 0, Verdict::Failed, {59, 60, 59, 60}, "      after resume: 0",
                  {{kBaddL1L2, 0, Verdict::Failed, {59, 60, 59, 60}}}},
        FaultCase{"uac3-numerator-res-0", kMultiplierControls, 0, Verdict::Failed, {528},
                  "<== Clock Numerator Control for Clock Multiplier Descriptor with Clock ID : 0xF ==>"},
        FaultCase{"uac3-external-clock-takes-0", kClockSourceControls, 0, Verdict::Failed, {517, 518},
                  "<== Clock Frequency Control for Clock Source Descriptor with Clock ID : 0x8 ==>"},
        FaultCase{"uac3-frequency-refused", kClockSourceControls, 0, Verdict::Failed, {519},
                  "<== Clock Frequency Control for Clock Source Descriptor with Clock ID : 0x9 ==>"},
        FaultCase{"uac3-validity-takes-set", kClockSourceControls, 0, Verdict::Failed, {520},
                  "<== Clock Validity Control for Clock Source Descriptor with Clock ID : 0x9 ==>"},
        FaultCase{"uac3-validity-range", kClockSourceControls, 0, Verdict::Failed, {521},
                  "<== Clock Validity Control for Clock Source Descriptor with Clock ID : 0x9 ==>"},
        // Both AudioStreaming interfaces overrun at their clock's 768 kHz.
        FaultCase{"uac3-no-fallback", kClockSourceControls, 0, Verdict::Failed, {535, 537, 535, 537},
                  "interface no : 0x2 alternate setting 0x1 with sampling frequency 0xBB800 ==>"},
        FaultCase{"uac3-enable-cur-2", kEnable, 0, Verdict::Failed, {320},
                  "<== Enable Control for Parametric Equalizer Section Effect Unit Descriptor with Unit ID : 0x14 ==>"},
        FaultCase{"uac3-enable-range", kEnable, 0, Verdict::Failed, {319},
                  "Request was expected to STALL, but succeeded instead."},
        FaultCase{"uac3-enable-channel-1", kEnable, 0, Verdict::Failed, {322},
                  "Request was expected to STALL, but succeeded instead."},
        FaultCase{"uac3-underflow-cur-2", kUnderflow, 0, Verdict::Failed, {329},
                  "<== Underflow Control for Input Terminal Descriptor with Terminal ID : 0x2 ==>"},
        FaultCase{"uac3-underflow-kept", kUnderflow, 0, Verdict::Failed, {329},
                  "<== Underflow Control for Input Terminal Descriptor with Terminal ID : 0x2 ==>"},
        FaultCase{"uac3-underflow-set-range", kUnderflow, 0, Verdict::Failed, {328},
                  "Request was expected to STALL, but succeeded instead."},
        FaultCase{"uac3-overflow-set-cur", kOverflow, 0, Verdict::Failed, {333},
                  "<== Overflow Control for Input Terminal Descriptor with Terminal ID : 0x2 ==>"},
        FaultCase{"uac3-latency-cur-stall", kLatency, 0, Verdict::Failed, {349},
                  "<== Latency Control for Input Terminal Descriptor with Terminal ID : 0x2 ==>"},
        FaultCase{"uac3-latency-range", kLatency, 0, Verdict::Failed, {350},
                  "<== Latency Control for Feature Unit Descriptor with Unit ID : 0xC ==>"},
        FaultCase{"uac3-latency-programmable", kLatency, 0, Verdict::Failed, {346},
                  "Bits 1..0 of CS Header bmControls field: 11b",
                  {{kAcHeader, 0, Verdict::Failed, {85, 84}}}},
        // The extension unit announces both flow controls, so TD 4.39 and
        // 4.40 probe its selector 4 too.
        FaultCase{"uac3-extension-selector-4", kLatency, 0, Verdict::Failed, {513},
                  "<== Latency Control for Extension Unit Descriptor with Unit ID : 0x28 ==>",
                  {{kUnderflow, 0, Verdict::Failed, {513}}, {kOverflow, 0, Verdict::Failed, {513}}}},
        FaultCase{"uac3-insertion-padding", kInsertion, 0, Verdict::Failed, {361},
                  "Reading High Capability Descriptor: Interface = 0x00, ID = 0x0200."},
        FaultCase{"uac3-connector-unplugged", kInsertion, 0, Verdict::Warning, {359}, "Connector is not inserted."},
        FaultCase{"uac3-insertion-stall", kInsertion, 0, Verdict::Failed, {356, 39, 43},
                  "Reading High Capability Descriptor: Interface = 0x00, ID = 0x0200."},
        FaultCase{"uac3-overload-cur-3", kOverload, 0, Verdict::Failed, {367, 39, 43},
                  "<== Overload Control for Input Terminal Descriptor with Terminal ID : 0x3 ==>"},
        FaultCase{"uac3-overload-set-cur", kOverload, 0, Verdict::Failed, {365, 39, 43},
                  "<== Overload Control for Input Terminal Descriptor with Terminal ID : 0x3 ==>"},
        FaultCase{"uac3-badd-latency-range", kBaddLatency, 0, Verdict::Failed, {350},
                  "Testing BADD Profile: Headset Adaptor."},
        FaultCase{"uac3-valid-bit-kept", kClockSourceControls, 0, Verdict::Failed, {551, 551},
                  "<== Valid Alternate Setting Control for Class-Specific AS Interface Descriptor with interface no : "
                  "0x1 ==>"}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      // GoogleTest allows only letters, digits and underscores here, so uac3-hc-endpoint becomes
      // uac3_hc_endpoint. It also refuses a name that occurs twice, so a profile can have one
      // entry in the table; its effects on further tests go into that entry's `also`.
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// A function that answers every GET CUR with no data: each control test
// fails the read with its request row, and none takes the empty answer for a
// value (the Latency Control for 0 ns, the Sampling Frequency for 0 Hz).
struct EmptyReadCase {
  // A control test and the row that marks its failed read. Several tests share a row: 349 stands
  // for both latency tests, 370 for both mixer tests and 514 for both clock source tests.
  const char* test;
  uint32_t readRow;  // the row of its failed GET CUR
};

// Keeps the result of one run for the whole suite. The run is expensive compared with the checks
// on it, and tests added to this fixture can read the same result as long as none of them changes
// it.
class AudioEmptyCurSuiteTest : public testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so `run` is set whenever a test
  // body is entered. Whether the suite actually ran is not checked here but at the start of the
  // test.
  static void SetUpTestSuite() { run = new kxtest::SuiteRunResult(RunCompliance("uac3-cur-empty")); }
  // Deletes the result after the last test and clears the pointer, so that a repeated pass through
  // the suite starts from null and allocates anew.
  static void TearDownTestSuite() {
    delete run;
    run = nullptr;
  }
  static kxtest::SuiteRunResult* run;
};

// A static member that is not inline needs this definition outside the class; without it the
// program does not link.
kxtest::SuiteRunResult* AudioEmptyCurSuiteTest::run = nullptr;

TEST_F(AudioEmptyCurSuiteTest, EveryControlTestFailsItsRead) {
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(*run, kDevice));
  // Covers the full and the BADD variants in the same run, so the profile has to offer both kinds
  // of configuration; otherwise Find would return null for one of them.
  const EmptyReadCase cases[] = {{kLatency, 349},           {kBaddLatency, 349},       {kBaddClockControls, 514},
                                 {kClockSourceControls, 514}, {kMixerControls, 370},   {kSelectorControls, 379},
                                 {kEndpointControls, 561},  {kBaddMixerControls, 370}, {kFeatureControls, 383}};
  for (const EmptyReadCase& c : cases) {
    const kxtest::CallOutcome* call = run->Find(c.test);
    ASSERT_NE(call, nullptr) << c.test;
    EXPECT_EQ(call->verdict, Verdict::Failed) << c.test;
    const std::vector<uint32_t> rows = Uac3Rows(*call, c.test);
    // Unlike the fault table, this asks only that the read's row is among those logged. A device
    // that answers each GET CUR with no data can cause more failures in the same test, and those
    // are not fixed here.
    EXPECT_NE(std::find(rows.begin(), rows.end(), c.readRow), rows.end()) << c.test << " [" << call->RowsText() << "]";
  }
  // This is what TD 4.42 or 4.63 would print if the empty answer were taken as the value 0. It is
  // checked apart from the verdict, because a test could fail for another reason and still have
  // printed it.
  EXPECT_FALSE(Says(*run, "Request succeeded. Latency = 0ns.")) << run->output;
}

TEST(AudioNeitherProfileTest, DoesSupportSetsTheUac3FlagAloneAndTheTestAbortsInItsSetUp) {
  // The same profile is also in the fault table, which judges the verdicts. Here the subject is
  // the texts and the fact that the tests are still started for the second UAC 3.0 configuration.
  const kxtest::SuiteRunResult run = RunCompliance("uac3-neither");
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  EXPECT_TRUE(Says(run, "Configuration supports UAC 3, but does not support either UAC 3 or BADD.")) << run.output;
  // The text is matched letter by letter, spelling included, so it has to stay as the suite prints
  // it.
  EXPECT_TRUE(Says(run, "Test initializaton failed.")) << run.output;
  // The UAC 3 flag alone still lets the UAC 3.0 group run.
  EXPECT_EQ(run.FindAll(kIad).size(), 2u);
}

TEST(AudioDebugSuiteTest, RunsThroughWithConfigurationIndexTwoEntered) {
  kxtest::SuiteRunRequest request = Request("AudioTestsDebug.kxtests", "uac3-multi", RUN_TYPE_DEBUG);
  // A copy taken before the responder is set. The lambda holds it by value, so the responder does
  // not refer back to the request that stores it.
  const std::vector<std::string> actions = request.benchActions;
  size_t entered = 0;
  // Answers the prompts for a configuration index with 2 and hands the others to the standard
  // bench operator, which needs the attach action to connect the device. `entered` is captured by
  // reference and must therefore outlive the run, as it does here.
  request.responder = [&entered, actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    // Both conditions are needed: the text could also appear in a prompt that is not an entry
    // field, and typing into that would be the wrong kind of answer.
    if (prompt.kind == promptkit::PromptKind::Item &&
        prompt.text.find(u"Configuration Index") != std::u16string::npos) {
      ++entered;
      return promptkit::ScriptStep::Type(u"2");
    }
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  // The same two warnings as in a Compliance run. The BADD tests run here on configuration 2,
  // which is the full one, and must still not show up in the list.
  EXPECT_EQ(run.NotPassed(), GoodWarnings(FullFunctionTests())) << run.output;
  // A Debug run passes the group once and evaluates no condition: TD 4.02
  // runs after configuration 0's answer (no UAC 3), on index 2 as entered.
  EXPECT_TRUE(Says(run, "Configuration 0 does not support UAC 3.")) << run.output;
  // One call, where the Compliance run on the same profile makes two, because the group is not
  // repeated for each configuration.
  EXPECT_EQ(run.FindAll(kIad).size(), 1u) << run.output;
  // Every test with a configuration index asks for it once: TD 4.02, 4.03,
  // 4.28 to 4.33, 4.04 and the class-specific AudioControl tests.
  for (const char* test : {kStandard, kBaddInterface, kBaddEndpoint, kBaddTerminalControls, kBaddMixerControls,
                           kBaddFeatureControls, kBaddClockControls, kEndpoint})
    EXPECT_EQ(run.FindAll(test).size(), 1u) << test;
  EXPECT_EQ(run.FindAll(kAcHeader).size(), 1u) << run.output;
  for (const std::string& test : FullFunctionTests()) EXPECT_EQ(run.FindAll(test).size(), 1u) << test;
  // The 5 are TD 4.02, 4.03, 4.04, 4.28 and 4.29, which are in neither list. With 6 BADD control
  // tests and 48 full ones that makes 59 prompts. TD 4.01 asks for no index and is not counted. A
  // test that gains or loses the prompt changes the sum.
  EXPECT_EQ(entered, 5u + BaddControlTests().size() + FullFunctionTests().size());
  EXPECT_TRUE(Says(run, "Configuration 2 supports UAC 3 full USB Audio 3.0.")) << run.output;
  // Shows that the typed 2 reached the tests. The opposite check below excludes a test that
  // quietly went on with index 0.
  EXPECT_TRUE(Says(run, "(Configuration Index 2) - ")) << run.output;
  EXPECT_FALSE(Says(run, "(Configuration Index 0) - ")) << run.output;
}

// A Debug run on a mixer that announces both flow controls: the operator
// enters configuration index 2, then input channel 1 and output channel 1
// (mixer control number 0) for each of TD 4.39 and 4.40, which then pass.
TEST(AudioDebugSuiteTest, TheFlowTestsPassOnTheMixerControlNumberEntered) {
  kxtest::SuiteRunRequest request = Request("AudioTestsDebug.kxtests", "uac3-multi-flows", RUN_TYPE_DEBUG);
  const std::vector<std::string> actions = request.benchActions;
  size_t channels = 0;
  // Two kinds of prompt are answered here and only the channel prompts are counted. The
  // configuration index must be 2, since the mixer belongs to the full function; other prompts go
  // to the standard bench operator.
  request.responder = [&channels, actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.kind == promptkit::PromptKind::Item && prompt.text.find(u"Configuration Index") != std::u16string::npos)
      return promptkit::ScriptStep::Type(u"2");
    // Input and output channel prompts share this wording, so one branch serves both. Channels are
    // entered counting from 1 and the mixer control number counts from 0, so 1 and 1 lead to MCN
    // 0x0 in the lines checked below.
    if (prompt.kind == promptkit::PromptKind::Item && prompt.text.find(u"for calculating MCN") != std::u16string::npos) {
      ++channels;
      return promptkit::ScriptStep::Type(u"1");
    }
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  // Not even the two flow control warnings are allowed here: this mixer announces the controls,
  // and with a channel entered both tests can complete.
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  // Two tests with two prompts each. A smaller number would mean that a test ended before it
  // asked, a larger one that it asked for more than one pair.
  EXPECT_EQ(channels, 4u);
  for (const char* line : {"<== Underflow Control for MCN : 0x0 ==>", "<== Overflow Control for MCN : 0x0 ==>"})
    EXPECT_TRUE(Says(run, line)) << line << "\n" << run.output;
}

// In a Compliance run nobody enters a channel: the mixer that announces its
// flow controls ends TD 4.39 and 4.40 at abort on input channel 0.
TEST(AudioFlowSuiteTest, ACompliantRunCannotFormTheMixerControlNumber) {
  // The profile is the one the Debug test above passes on, so the difference in verdict comes from
  // the missing entry and not from the device.
  const kxtest::SuiteRunResult run = RunCompliance("uac3-multi-flows");
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  for (const char* test : {kUnderflow, kOverflow}) {
    const kxtest::CallOutcome* call = run.Find(test);
    ASSERT_NE(call, nullptr) << test;
    // An abort and not a failure: the device has not been judged. On uac3-multi, whose mixer does
    // not announce these controls, the same tests end with a warning instead.
    EXPECT_EQ(call->verdict, Verdict::Aborted) << test;
  }
  // Channel 0 is what the test works with when nothing is entered, and it is refused because
  // channels count from 1. Both tests can write this line and one occurrence is enough here, so
  // the verdicts above are what covers each of them.
  EXPECT_TRUE(Says(run, "i/p channel is out of range :0x0")) << run.output;
}

}  // namespace
