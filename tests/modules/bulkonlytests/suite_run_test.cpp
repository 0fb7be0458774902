// The bulk-only suites run end to end as Workbench runs them: suite file,
// engine, suite start with the operator's device choice, every test, suite
// close; headless on the mass-storage bench in virtual time. On a good
// profile every test passes; on each faulty profile exactly the tests that
// judge the fault fail, with the rows that name it, and the others keep
// their verdicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <rigsim/bench.h>
#include <rigsim/msc_model.h>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

namespace {

using kxtest::Verdict;

const char* const kIsMsc = "Check if this configuration supports MSC";
const char* const kHasMsc = "MSC Configuration Existance Test";
const char* const kCaseTests[] = {
    "USB Mass Storage Case One Test",    "USB Mass Storage Case Two Test",    "USB Mass Storage Case Three Test",
    "USB Mass Storage Case Four Test",   "USB Mass Storage Case Five Test",   "USB Mass Storage Case Six Test",
    "USB Mass Storage Case Seven Test",  "USB Mass Storage Case Eight Test",  "USB Mass Storage Case Nine Test",
    "USB Mass Storage Case Ten Test",    "USB Mass Storage Case Eleven Test", "USB Mass Storage Case Twelve Test",
    "USB Mass Storage Case Thirteen Test"};
const char* const kCbLength = "USB Mass Storage CBLength Test";
const char* const kErrorRecovery = "USB Mass Storage Error Recovery Test";
const char* const kCommandSet = "USB Mass Storage Required Command Test";
const char* const kClassRequest = "USB Mass Storage Class Request Test";
const char* const kInterfaceTest = "USB Mass Storage Interface Descriptor Test";
const char* const kSerialTest = "USB Mass Storage Serial Number Test";
const char* const kPowerUp = "USB Mass Storage Power Up Test";

std::vector<std::string> AllTests() {
  std::vector<std::string> labels = {kIsMsc};
  labels.insert(labels.end(), std::begin(kCaseTests), std::end(kCaseTests));
  labels.push_back(kCbLength);
  labels.push_back(kErrorRecovery);
  labels.push_back(kCommandSet);
  labels.push_back(kInterfaceTest);
  labels.push_back(kSerialTest);
  labels.push_back(kClassRequest);
  labels.push_back(kHasMsc);
  labels.push_back(kPowerUp);
  return labels;
}

// Where a profile is plugged in: SuperSpeed devices on the USB 3 port.
std::string PlaceOf(const std::string& profile) {
  return profile.find("disk") != std::string::npos ? "0:3" : "0:1";
}

// Whether the operator was asked to power-cycle the device: never on this
// bench, whose devices always come back at their port.
bool AskedToPowerCycle(const kxtest::SuiteRunResult& run) {
  const std::vector<std::string> prompts = run.PromptTexts();
  return std::any_of(prompts.begin(), prompts.end(),
                     [](const std::string& p) { return p.starts_with("Please disconnect device, power cycle"); });
}

kxtest::SuiteRunRequest Request(const std::string& suite, const std::string& profile, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / suite;
  request.bench = kxtest::SourceDir() / "data/benches/msc.json";
  request.benchActions = {"attach " + PlaceOf(profile) + " " + profile};
  request.runType = runType;
  return request;
}

std::vector<std::string> TestLabels(const kxtest::SuiteRunResult& run) {
  std::vector<std::string> labels;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest) labels.push_back(call.label);
  return labels;
}

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty());
  ASSERT_EQ(TestLabels(run), AllTests()) << run.output;
}

std::string Verdicts(const kxtest::SuiteRunResult& run) {
  std::string text;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest)
      text += "  " + call.label + ": " + kxtest::VerdictName(call.verdict) + " [" + call.RowsText() + "]\n";
  return text;
}

// How often `line` stands in the output between `from` and `to` (both found).
size_t CountBetween(const std::string& output, const std::string& line, const std::string& from, const std::string& to) {
  const size_t begin = output.find(from);
  const size_t end = output.find(to, begin == std::string::npos ? 0 : begin);
  if (begin == std::string::npos || end == std::string::npos) return 0;
  size_t count = 0;
  for (size_t at = output.find(line, begin); at != std::string::npos && at < end; at = output.find(line, at + 1)) ++count;
  return count;
}

// Each try of the re-attach wait that finds no device logs one such line.
const char* const kNotFound = "ReEnumerateAllAndFindDeviceAtRouteString::";
const char* const kOperatorAborted = "User aborted while device not ready.";

struct GoodRun {
  kxtest::SuiteRunResult run;
  std::map<uint8_t, std::vector<uint8_t>> lba0;  // the first 129 blocks of each LUN after the run
  std::vector<uint8_t> cases;                    // the device's classification of each command
};

GoodRun RunGood(const std::string& profile) {
  GoodRun good;
  kxtest::SuiteRunRequest request = Request("BulkOnlyTestsCompliance.kxtests", profile, RUN_TYPE_COMPLIANCE);
  request.afterRun = [&good, profile](rigsim::Bench& bench) {
    auto device = std::dynamic_pointer_cast<rigsim::MscModel>(bench.Device(profile));
    if (!device) return;
    for (uint8_t lun = 0; lun < device->Target().LunCount(); ++lun)
      good.lba0[lun] = device->Target().ReadMedium(lun, 0, 129);
    good.cases = device->Cases();
  };
  good.run = kxtest::RunSuiteFile(request);
  return good;
}

class BotGoodProfileSuiteTest : public testing::TestWithParam<const char*> {};

TEST_P(BotGoodProfileSuiteTest, EveryTestPasses) {
  const GoodRun good = RunGood(GetParam());
  ASSERT_NO_FATAL_FAILURE(ExpectRan(good.run));
  EXPECT_EQ(good.run.NotPassed(), std::vector<std::string>{}) << Verdicts(good.run) << good.run.output;
  EXPECT_NE(good.run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"),
            std::string::npos);
  EXPECT_FALSE(AskedToPowerCycle(good.run));
  EXPECT_EQ(good.run.output.find("Pointer validation failed"), std::string::npos);
  // Only a CB/CBI interface is left alone (protocol 00h or 01h).
  EXPECT_EQ(good.run.output.find("does not apply to CB/CBI devices") != std::string::npos,
            std::string(GetParam()) == "cbi-floppy");
  EXPECT_NE(good.run.output.find("The Current Configuration (index 0) supports MSC."), std::string::npos);
  EXPECT_NE(good.run.output.find("Device Under Test has an MSC Interface."), std::string::npos);
  // No set-up fails, so none re-enumerates the device, and the power-up
  // test's own set-up starts no test of its own.
  EXPECT_EQ(good.run.output.find("Re-enumerating device"), std::string::npos);
  EXPECT_EQ(good.run.output.find("Starting <unknown> Test"), std::string::npos);
  // The common set-up starts each test under its title and index.
  EXPECT_NE(good.run.output.find("USB Mass Storage Required Command Test (Configuration Index 0)"), std::string::npos);
  // The suite asks for no other-speed configuration.
  EXPECT_NE(good.run.output.find("USB Mass Storage Interface Descriptor Test (Configuration Index 0)"),
            std::string::npos);
  EXPECT_EQ(good.run.output.find("OtherSpeedConfiguration Index"), std::string::npos);
  // The data-destroying warning is asked once in the run.
  const std::vector<std::string> prompts = good.run.PromptTexts();
  EXPECT_EQ(std::count_if(prompts.begin(), prompts.end(),
                          [](const std::string& p) { return p.starts_with("WARNING: The following test might destroy"); }),
            1);
  // A CB/CBI device is sent nothing.
  if (std::string(GetParam()).starts_with("cbi-")) {
    EXPECT_EQ(good.cases, std::vector<uint8_t>{});
    return;
  }
  // Each of the thirteen cases came to the device as itself.
  for (uint8_t number = 1; number <= 13; ++number)
    EXPECT_NE(std::find(good.cases.begin(), good.cases.end(), number), good.cases.end()) << int(number);
  // The last writes of the run, the command set's largest WRITE(10) and
  // WRITE(12) variations of 64 KiB, left 128 blocks of 5Ah at LBA 0 and
  // nothing after them.
  ASSERT_FALSE(good.lba0.empty());
  const std::vector<uint8_t>& lun0 = good.lba0.at(0);
  ASSERT_EQ(lun0.size(), 129u * 512);
  EXPECT_EQ(std::count(lun0.begin(), lun0.begin() + 128 * 512, 0x5A), 128 * 512);
  EXPECT_EQ(std::count(lun0.begin() + 128 * 512, lun0.end(), 0), 512);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BotGoodProfileSuiteTest,
                         testing::Values("bot-flash", "bot-boot-disk", "bot-flash-no-max-lun", "bot-flash-discard",
                                         "bot-flash-slow", "cbi-floppy", "bot-flash-set-interface-stalled"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(BotGoodProfileSuiteTest, TheSecondLunIsTestedBeforeTheFirst) {
  const GoodRun good = RunGood("bot-boot-disk");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(good.run));
  const size_t lun1 = good.run.output.find("Now testing device 'ORVANE   : SIM OPTICAL     ', LUN - 1");
  const size_t lun0 = good.run.output.find("Now testing device 'ORVANE   : SIM BOOT DISK   ', LUN - 0");
  ASSERT_NE(lun1, std::string::npos);
  ASSERT_NE(lun0, std::string::npos);
  EXPECT_LT(lun1, lun0);
}

// The bootability verdict that ends the run. The flash drive refuses MODE
// SENSE(10), which a bootable direct-access device needs; the boot disk
// earns all four bits, and so does a CB/CBI floppy drive without a serial
// number, sent no command at all.
struct VerdictCase {
  const char* profile;
  bool bootable;
  const char* reason;  // a line before the verdict ("" none)
};

class BotVerdictSuiteTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(BotVerdictSuiteTest, EndsTheRun) {
  const GoodRun good = RunGood(GetParam().profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(good.run));
  EXPECT_EQ(good.run.NotPassed(), std::vector<std::string>{}) << Verdicts(good.run);
  const char* verdict = GetParam().bootable ? "Device is considered compliant with the Bootability specification."
                                            : "Device is NOT considered compliant with the Bootability specification.";
  const size_t at = good.run.output.find(std::string("**\n") + verdict);
  ASSERT_NE(at, std::string::npos) << good.run.output;
  EXPECT_GT(at, good.run.output.find("USB Mass Storage Power Up Test"));
  if (std::string(GetParam().reason).empty()) return;
  EXPECT_LT(good.run.output.find(GetParam().reason), at);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, BotVerdictSuiteTest,
    testing::Values(VerdictCase{"bot-flash", false, "Command set 0x5a is required for device to be considered compliant with"},
                    VerdictCase{"bot-boot-disk", true, ""}, VerdictCase{"cbi-floppy", true, ""}),
    [](const testing::TestParamInfo<VerdictCase>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(BotGoodProfileSuiteTest, ASlowDeviceShowsTheProgressPrompt) {
  const GoodRun good = RunGood("bot-flash-slow");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(good.run));
  const std::vector<std::string> prompts = good.run.PromptTexts();
  EXPECT_NE(std::find_if(prompts.begin(), prompts.end(),
                         [](const std::string& p) { return p.starts_with("Processing device request..."); }),
            prompts.end());
}

TEST(BotDebugSuiteTest, RunsThroughWithTheScriptedOperator) {
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request("BulkOnlyTestsDebug.kxtests", "bot-flash", RUN_TYPE_DEBUG));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << Verdicts(run);
}

// ---- faulty profiles ----

struct Owner {
  std::string test;
  Verdict verdict;
  std::vector<uint32_t> rows;  // the USB 2 rows it logs, in order (fail or warning)
};

struct FaultCase {
  const char* profile;
  std::vector<Owner> owners;  // every test whose verdict the fault changes
  std::vector<std::string> lines = {};  // lines the run's output holds
  std::vector<std::string> absent = {};  // lines it does not hold
};

std::vector<std::string> CommandTests() {
  std::vector<std::string> tests(std::begin(kCaseTests), std::end(kCaseTests));
  tests.push_back(kCbLength);
  tests.push_back(kCommandSet);
  return tests;
}

// Every test that issues commands fails with the transport's row, the
// preliminary procedure's 535 (its INQUIRY failed) or, in the error recovery
// test, 536 (its verifying TEST UNIT READY failed); the power-up test adds
// its own 537.
std::vector<Owner> EveryCommand(uint32_t row) {
  std::vector<Owner> owners;
  for (const std::string& test : CommandTests()) owners.push_back({test, Verdict::Failed, {row, 535}});
  owners.push_back({kErrorRecovery, Verdict::Failed, {row, 536}});
  owners.push_back({kPowerUp, Verdict::Failed, {row, 535, 537}});
  return owners;
}

std::vector<Owner> Each(std::vector<std::string> tests, Verdict verdict, std::vector<uint32_t> rows) {
  std::vector<Owner> owners;
  for (std::string& test : tests) owners.push_back({std::move(test), verdict, rows});
  return owners;
}

std::vector<std::string> Cases(std::initializer_list<int> numbers) {
  std::vector<std::string> tests;
  for (int n : numbers) tests.emplace_back(kCaseTests[n - 1]);
  return tests;
}

std::vector<Owner> With(std::vector<Owner> owners, Owner more) {
  owners.push_back(std::move(more));
  return owners;
}

std::vector<Owner> Plus(std::vector<Owner> owners, std::initializer_list<Owner> more) {
  owners.insert(owners.end(), more.begin(), more.end());
  return owners;
}

class BotFaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(BotFaultyProfileSuiteTest, OnlyTheOwningTestsChange) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request("BulkOnlyTestsCompliance.kxtests", c.profile, RUN_TYPE_COMPLIANCE));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const std::string context = std::string(c.profile) + ": " + call.label + " " + kxtest::VerdictName(call.verdict) +
                                " [" + call.RowsText() + "]";
    const auto owner =
        std::find_if(c.owners.begin(), c.owners.end(), [&](const Owner& o) { return call.label == o.test; });
    if (owner == c.owners.end()) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << context;
      continue;
    }
    EXPECT_EQ(call.verdict, owner->verdict) << context;
    std::vector<uint32_t> rows;
    for (const kxtest::AssertionRow& row : call.rows) {
      EXPECT_EQ(row.catalogue, kxtest::kUsb2Catalogue) << context;
      rows.push_back(row.tag);
    }
    EXPECT_EQ(rows, owner->rows) << context;
  }
  EXPECT_FALSE(AskedToPowerCycle(run));
  EXPECT_EQ(run.output.find("Pointer validation failed"), std::string::npos);
  // Each device that is re-attached comes back in its configuration.
  EXPECT_EQ(run.output.find("does not take configuration index"), std::string::npos);
  for (const std::string& line : c.lines) EXPECT_NE(run.output.find(line), std::string::npos) << line;
  for (const std::string& line : c.absent) EXPECT_EQ(run.output.find(line), std::string::npos) << line;
}

const FaultCase kFaults[] = {
    {"bot-csw-tag-zero", EveryCommand(510)},
    {"bot-csw-signature-swapped", EveryCommand(509)},
    {"bot-csw-short", EveryCommand(508)},
    {"bot-csw-long", EveryCommand(511)},
    {"bot-csw-status-3", EveryCommand(511)},
    {"bot-csw-residue-over", EveryCommand(512)},
    // The residue cases 4, 5, 9 and 11 expect: a banner, a warning.
    {"bot-csw-residue-zero", Each(Cases({4, 5, 9, 11}), Verdict::Warning, {})},
    // Case 5, and the command set's INQUIRY and REQUEST SENSE of 255 bytes.
    {"bot-short-in-no-stall", With(Each(Cases({5}), Verdict::Warning, {}), {kCommandSet, Verdict::Warning, {}})},
    // The first status 1 (the unit attention, then each NOT READY) meets a
    // short REQUEST SENSE answer: 535 for it and for the TEST UNIT READY,
    // and the LUN counts as not ready (failed and aborted).
    // The command set test meets it at its refused MODE SENSE(10).
    {"bot-sense-short", Plus(Each(Cases({1, 2, 3, 4}), Verdict::Aborted, {535, 535}),
                             {{kCommandSet, Verdict::Failed, {535}}, {kPowerUp, Verdict::Aborted, {535, 535, 537}}})},
    {"bot-case1-phase-error", Each(Cases({1}), Verdict::Failed, {522})},
    {"bot-case2-passes", Each(Cases({2}), Verdict::Warning, {523})},
    {"bot-case5-phase-error", Each(Cases({5}), Verdict::Failed, {526})},
    // The command set's INQUIRY of 2 bytes is case 6 too (and REQUEST SENSE
    // of 2, in the same row's skip): its residue of 4 is above the length.
    {"bot-case6-residue", With(Each(Cases({6}), Verdict::Warning, {}), {kCommandSet, Verdict::Failed, {512, 512}})},
    {"bot-pad-checked", Each({kCbLength}, Verdict::Failed, {536, 536, 536})},
    // INQUIRY's 35 bytes: the LUN is skipped; the error recovery test needs none.
    {"bot-inquiry-short", With(Each(CommandTests(), Verdict::Failed, {535}), {kPowerUp, Verdict::Failed, {535, 537}})},
    // The operator presses ABORT at the not-ready prompt; the command set
    // test counts its failed preliminary procedure as a failure.
    {"bot-never-ready", Plus(Each(Cases({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}), Verdict::Aborted, {}),
                             {{kCbLength, Verdict::Aborted, {}},
                              {kCommandSet, Verdict::Failed, {}},
                              {kPowerUp, Verdict::Aborted, {537}}})},
    // The interface set-up fails; the device is found again at its port.
    {"bot-max-lun-16",
     Plus(Each(CommandTests(), Verdict::Failed, {517}), {{kErrorRecovery, Verdict::Failed, {517}},
                                                         {kClassRequest, Verdict::Failed, {517, 517}},
                                                         {kPowerUp, Verdict::Failed, {517, 537}}}),
     {"Invalid Max LUN value, must be 0 to 15", "Re-enumerating device"}},
    // Every stalled pipe that shows no halt; the invalid-CBW reactions are waived.
    {"bot-endpoint-status-zero",
     Plus(Each(Cases({4, 5, 8, 9, 10, 11}), Verdict::Failed, {514}),
          {{kErrorRecovery, Verdict::Warning, {503, 504, 504}}, {kCommandSet, Verdict::Failed, {514, 514, 514}}})},
    // Every phase error's reset recovery fails (the later ones within 5 s).
    {"bot-reset-stalled",
     Plus(Each(Cases({2, 3, 7, 8, 10, 13}), Verdict::Failed, {518}),
          {{kErrorRecovery, Verdict::Failed, {518}}, {kClassRequest, Verdict::Failed, {518}}})},
    // The protocol 02h interface is tested as bulk-only: its phase errors'
    // resets go to it and stall.
    // Protocol 02h is no CB/CBI code: no test leaves the interface alone as one.
    {"bot-protocol-2-first",
     Plus(Each(Cases({2, 3, 7, 8, 10, 13}), Verdict::Failed, {518}),
          {{kErrorRecovery, Verdict::Failed, {518}},
           {kClassRequest, Verdict::Failed, {518}},
           {kInterfaceTest, Verdict::Failed, {497, 498}}}),
     {},
     {"do not apply to CB/CBI devices"}},
    {"bot-clear-lifts-invalid", Each({kErrorRecovery}, Verdict::Warning, {503, 504, 504})},
    // A halt that clearing leaves: the expected failures of cases 4, 5 and 8
    // end in the transport's recovery (banners), and the error recovery
    // finds Bulk-OUT still halted after the reset.
    {"bot-clear-halt-ignored",
     Plus(Each(Cases({4, 5, 8}), Verdict::Warning, {}),
          {{kErrorRecovery, Verdict::Failed, {518}}, {kCommandSet, Verdict::Failed, {511}}})},
    {"bot-no-bulk-in",
     Plus(Each(CommandTests(), Verdict::Failed, {498}), {{kErrorRecovery, Verdict::Failed, {498}},
                                                         {kClassRequest, Verdict::Failed, {518}},
                                                         {kInterfaceTest, Verdict::Failed, {498, 498}},
                                                         {kPowerUp, Verdict::Failed, {498, 537}}}),
     {"No valid Bulk-In endpoint found"}},
    // Both settings of the interface are set up, and refused.
    {"bot-alternate-set-interface-stalled",
     Plus(Each(CommandTests(), Verdict::Failed, {47, 47}), {{kErrorRecovery, Verdict::Failed, {47, 47}},
                                                            {kClassRequest, Verdict::Failed, {47, 47}},
                                                            {kPowerUp, Verdict::Failed, {47, 537, 47, 537}}}),
     {"SetInterface failed for interface number = 0x0 and alternate setting = 0x1"}},
    {"bot-max-lun-silent",
     Plus(Each(CommandTests(), Verdict::Failed, {516}), {{kErrorRecovery, Verdict::Failed, {516}},
                                                         {kClassRequest, Verdict::Failed, {516}},
                                                         {kPowerUp, Verdict::Failed, {516, 537}}}),
     {"Control Request timed out!", "Invalid error issuing Get Max LUN request"}},
    // The case tests skip the LUN at abort status; the others need no buffer.
    {"bot-huge-blocks", Each(Cases({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}), Verdict::Aborted, {}),
     {"Block size 0x20000 of LUN 0 is above 64 KiB: the LUN is not tested"}},
    // After the hard error on LUN 1 the pipes are made again on the disk
    // that came back, and LUN 0 passes its case on them.
    {"bot-disk-case1-status-3", With(Each(Cases({1}), Verdict::Failed, {511}), {kPowerUp, Verdict::Aborted, {511, 535, 537}}),
     {"Detected hard error, issuing BOT MSC Reset", "Now testing device 'ORVANE   : SIM BOOT DISK   ', LUN - 0"}},
    {"bot-capacity10-count", Each({kCommandSet}, Verdict::Failed, {538}), {"READ CAPACITY block count mismatch"}},
    {"bot-capacity16-phase-error", Each({kCommandSet}, Verdict::Failed, {536})},
    {"bot-write10-refused", Each({kCommandSet}, Verdict::Failed, {535, 535, 535, 535, 535})},
    {"bot-capacity10-refused", With(Each(CommandTests(), Verdict::Failed, {535}), {kPowerUp, Verdict::Failed, {535, 537}})},
    // A CBI interface before the bulk-only one: the data tests leave it
    // alone; the interface descriptor test finds it has no endpoints of its
    // own, a serial number of the wrong length, and a high-speed device.
    {"bot-flash-with-cbi", Each({kInterfaceTest}, Verdict::Failed, {498, 492, 500}),
     {"BOT Command Set tests do not apply to CB/CBI devices"}},
    {"bot-no-serial", Each({kInterfaceTest}, Verdict::Failed, {491}), {"Serial Number string is required for BOT device"}},
    {"bot-serial-11", Each({kSerialTest}, Verdict::Warning, {492, 492, 492, 492})},
    {"bot-serial-lower-case", Each({kSerialTest}, Verdict::Warning, {493, 493}), {"MSC Serial Number character [10] = 0x61"}},
    {"bot-serial-zeros", Each({kSerialTest}, Verdict::Warning, {}), {"Last 12 serial number values are 0x0000"}},
    {"bot-serial-odd", Each({kSerialTest}, Verdict::Failed, {3}),
     {"Invalid MSC Serial Number length : Must be an even number"}},
    {"bot-subclass-7", Each({kInterfaceTest}, Verdict::Failed, {496})},
    {"bot-protocol-51", Each({kInterfaceTest}, Verdict::Failed, {497})},
    {"bot-inquiry-after-power-up",
     With(Each({kCaseTests[0]}, Verdict::Failed, {535}), {kPowerUp, Verdict::Failed, {535, 537}})},
    {"cbi-high-speed", Each({kInterfaceTest}, Verdict::Failed, {500}), {"CB/CBI device enumerated as High Speed device"}},
    {"cbi-floppy-qualifier", Each({kInterfaceTest}, Verdict::Failed, {502})},
    // A qualifier request answered with no bytes brought no descriptor: not failed.
    {"cbi-floppy-qualifier-empty", {}},
    {"cbi-two-endpoints", Each({kInterfaceTest}, Verdict::Failed, {499, 499}), {"No valid Interrupt-In endpoint found"}},
    {"bot-transfer-64-blocks", Each({kCommandSet}, Verdict::Failed, {505, 505, 505, 505})},
    // The first malformed Get Max LUN is answered: waived, no re-enumeration, the reset check runs.
    {"bot-max-lun-index-accepted", Each({kClassRequest}, Verdict::Warning, {520}),
     {"Invalid response from Get Max LUN request, expected STALL", "Issuing valid BOT MSC Reset request"}},
    {"bot-max-lun-length-2-accepted", Each({kClassRequest}, Verdict::Failed, {516}),
     {"expected 1 byte of data to be returned but recived 2 bytes", "Re-enumerating device"}},
    {"bot-reset-length-2-accepted", Each({kClassRequest}, Verdict::Warning, {521}),
     {"Invalid response from BOT MSC Reset, expected STALL"}},
    // CSW knobs limited to one command or one status. INQUIRY's CSW with
    // another tag: every preliminary procedure fails (the error recovery
    // test sends no INQUIRY and passes).
    {"bot-csw-tag-on-inquiry",
     With(Each(CommandTests(), Verdict::Failed, {510, 535}), {kPowerUp, Verdict::Failed, {510, 535, 537}})},
    // The signature swapped in every CSW of status 1: the unit attention and
    // the three NOT READY answers after power-up (one per test, each ending
    // the ready wait as an abort), and the refused MODE SENSE(10).
    {"bot-csw-signature-on-status-1", Plus(Each(Cases({1, 2, 3, 4}), Verdict::Aborted, {509, 535}),
                                           {{kCommandSet, Verdict::Failed, {509}},
                                            {kPowerUp, Verdict::Aborted, {509, 535, 537}}})},
    // READ(10)'s residue counts the bytes moved: cases 4 and 6 expect L and 0
    // (case 5's L - B is what moved). Every status-0 residue the whole
    // length: cases 5, 6, 11 and 12 expect less.
    {"bot-csw-residue-moved-on-read10", Each(Cases({4, 6}), Verdict::Warning, {})},
    {"bot-csw-residue-whole-on-status-0", Each(Cases({5, 6, 11, 12}), Verdict::Warning, {})},
    // The module has no check for an invalid CBW answered with a phase error:
    // a first CSW read that does not stall goes to reset recovery.
    {"bot-invalid-cbw-phase-error", {}, {"Unexpected response, expected CSW to STALL"}},
    // After reset recovery the verifying TEST UNIT READY's CBW stalls.
    {"bot-invalid-cbw-reset-keeps-state", Each({kErrorRecovery}, Verdict::Failed, {505, 536})},
    // The clear of the CBW pipe then clears a halt the state no longer holds:
    // the next invalid CBW is taken, not stalled (each kind waived).
    {"bot-invalid-cbw-clear-keeps-halt", Each({kErrorRecovery}, Verdict::Warning, {503, 504, 504}),
     {"Invalid response, CBW should STALL"}},
    // INQUIRY of 2 and 4 bytes answered with 36: a phase error each (the odd
    // lengths are let off).
    {"bot-inquiry-over-allocation", Each({kCommandSet}, Verdict::Failed, {535, 535})},
    // The REQUEST SENSE after the unit attention (this LUN is ready at once
    // and refuses nothing): 17 bytes of 18.
    {"bot-sense-under-allocation",
     With(Each(Cases({1}), Verdict::Aborted, {535, 535}), {kPowerUp, Verdict::Aborted, {535, 535, 537}}),
     {"Failed REQUEST_SENSE request, returned"}},
    {"bot-capacity16-count", Each({kCommandSet}, Verdict::Failed, {538}), {"READ CAPACITY block count mismatch"}},
    {"bot-capacity16-block-length", Each({kCommandSet}, Verdict::Failed, {538}), {"READ CAPACITY block size mismatch"}},
    // Both answers off by one agree: the module has no check that sees it.
    {"bot-capacity-both-count", {}},
    // The first test after power-up and the power-up test meet it.
    {"bot-capacity10-not-ready-after-power-up",
     With(Each({kCaseTests[0]}, Verdict::Failed, {535}), {kPowerUp, Verdict::Failed, {535, 537}})},
};

// The operator aborts at the data-destroying warning of the first set-up:
// that query ends aborted and finds the device again, no test runs, and the
// device, asked again, fails to have an MSC configuration it was never shown.
TEST(BotWarningSuiteTest, AnAbortAtTheWarningEndsTheQuery) {
  kxtest::SuiteRunRequest request = Request("BulkOnlyTestsCompliance.kxtests", "bot-flash", RUN_TYPE_COMPLIANCE);
  auto warnings = std::make_shared<int>(0);
  const std::vector<std::string> actions = request.benchActions;
  request.responder = [warnings, actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"WARNING: The following test might destroy") && (*warnings)++ == 0)
      return promptkit::ScriptStep::No();
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  ASSERT_EQ(TestLabels(run), (std::vector<std::string>{kIsMsc, kHasMsc})) << Verdicts(run);
  EXPECT_EQ(run.Find(kIsMsc)->verdict, Verdict::Aborted);
  EXPECT_NE(run.output.find("User aborted tests!\nRe-enumerating device"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Attempt to read interfaces for current configuration (index: 0) failed."),
            std::string::npos);
  EXPECT_EQ(*warnings, 2);  // asked again, since it was never accepted
  const kxtest::CallOutcome* has = run.Find(kHasMsc);
  EXPECT_EQ(has->verdict, Verdict::Failed);
  EXPECT_TRUE(has->Logged(kxtest::kUsb2Catalogue, 495)) << has->RowsText();
}

// A configuration the device cannot give: the device is back at its port
// but not in that configuration, so the re-attach wait goes on, with its
// power-cycle prompt, until the operator presses its ABORT; the test ends
// aborted with row 0 or 1. Configuration 0's tests keep their verdicts; the
// two after the query find no device under test and end aborted.
struct MissingConfiguration {
  const char* profile;
  uint32_t row;  // 0: no configuration value for the index; 1: SET_CONFIGURATION refused
};

class BotMissingConfigurationSuiteTest : public testing::TestWithParam<MissingConfiguration> {};

TEST_P(BotMissingConfigurationSuiteTest, EndsTheSecondConfigurationsQueryAborted) {
  kxtest::SuiteRunRequest request = Request("BulkOnlyTestsCompliance.kxtests", GetParam().profile, RUN_TYPE_COMPLIANCE);
  const std::vector<std::string> actions = request.benchActions;
  request.responder = [actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    // The prompt's one button is ABORT.
    if (prompt.text.starts_with(u"Please disconnect device, power cycle")) return promptkit::ScriptStep::Ok().After(20000);
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  std::vector<std::string> expected = AllTests();
  expected.insert(expected.end() - 2, kIsMsc);  // index 1, whose query ends the group's second pass
  ASSERT_EQ(TestLabels(run), expected) << Verdicts(run);
  const std::vector<const kxtest::CallOutcome*> queries = run.FindAll(kIsMsc);
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0]->verdict, Verdict::Passed);
  EXPECT_EQ(queries[1]->verdict, Verdict::Aborted) << Verdicts(run);
  ASSERT_EQ(queries[1]->rows.size(), 1u) << queries[1]->RowsText();
  EXPECT_EQ(queries[1]->rows[0].tag, GetParam().row) << queries[1]->RowsText();
  bool afterQuery = false;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    if (&call == queries[1]) {
      afterQuery = true;
      continue;
    }
    EXPECT_EQ(call.verdict, afterQuery ? Verdict::Aborted : Verdict::Passed) << call.label;
  }
  EXPECT_TRUE(AskedToPowerCycle(run));
  // The set-up stops at the step that failed: nothing after it is done.
  EXPECT_EQ(CountBetween(run.output, "NOTE: It is expected the device has reset the data toggles",
                         "Check if this configuration supports MSC (Configuration Index 1)", "Re-enumerating device"),
            0u)
      << run.output;
  EXPECT_NE(run.output.find(kOperatorAborted), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Profiles, BotMissingConfigurationSuiteTest,
                         testing::Values(MissingConfiguration{"bot-second-configuration-missing", 0},
                                         MissingConfiguration{"bot-second-configuration-stalled", 1}),
                         [](const testing::TestParamInfo<MissingConfiguration>& info) {
                           std::string name = info.param.profile;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// In a Debug run the operator types configuration index 3 at every test's
// question: the device has one configuration, so each of those tests fails
// its set-up with row 0, and its re-attach wait (the device is there, but
// not in that configuration) goes on until the operator presses ABORT at the
// power-cycle prompt; none passes, and the run comes to its end.
TEST(BotDebugSuiteTest, AConfigurationIndexTheDeviceLacksEndsEachTestAtOnce) {
  kxtest::SuiteRunRequest request = Request("BulkOnlyTestsDebug.kxtests", "bot-flash", RUN_TYPE_DEBUG);
  const std::vector<std::string> actions = request.benchActions;
  auto asked = std::make_shared<size_t>(0);
  request.responder = [asked, actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.kind == promptkit::PromptKind::Item &&
        prompt.text.find(u"Configuration Index") != std::u16string::npos) {
      ++*asked;
      return promptkit::ScriptStep::Type(u"3");
    }
    if (prompt.text.starts_with(u"Please disconnect device, power cycle")) return promptkit::ScriptStep::Ok().After(5000);
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_GT(*asked, 0u);
  // The first test's set-up fails with row 0; the operator's ABORT leaves
  // the run without a device under test, so none of the tests passes.
  const kxtest::CallOutcome* first = nullptr;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest || call.label == kIsMsc) continue;
    if (first == nullptr) first = &call;
    EXPECT_NE(call.verdict, Verdict::Passed) << call.label;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->Logged(kxtest::kUsb2Catalogue, 0)) << first->label << ": " << first->RowsText();
  EXPECT_TRUE(AskedToPowerCycle(run));
  EXPECT_NE(run.output.find("Could not get configuration value for config index 3"), std::string::npos);
  // Each set-up failed a check: none ends with the line of one that did not.
  EXPECT_EQ(run.output.find("Unable to initialize MSC Test."), std::string::npos);
}

// A run whose operator gives `step` at each prompt that starts with `prompt`
// and answers every other one as at the bench.
kxtest::SuiteRunResult RunAnswering(const std::string& suite, ERunType runType, std::u16string prompt,
                                    promptkit::ScriptStep step) {
  kxtest::SuiteRunRequest request = Request(suite, "bot-flash", runType);
  const std::vector<std::string> actions = request.benchActions;
  request.responder = [actions, prompt = std::move(prompt), step = std::move(step)](
                          const promptkit::PromptRecord& record, rigsim::Bench& bench) {
    if (record.text.starts_with(prompt)) return step;
    return kxtest::BenchOperatorAnswer(record, bench, actions);
  };
  return kxtest::RunSuiteFile(request);
}

// In a Debug run, where every test runs, the operator refuses the
// data-destroying warning each time it is asked: the command set test,
// whose set-up did not fail a check, ends aborted with its own line.
TEST(BotDebugSuiteTest, TheWarningRefusedEveryTimeAbortsTheCommandSetTest) {
  const kxtest::SuiteRunResult run = RunAnswering("BulkOnlyTestsDebug.kxtests", RUN_TYPE_DEBUG,
                                                 u"WARNING: The following test might destroy", promptkit::ScriptStep::No());
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* commandSet = run.Find(kCommandSet);
  ASSERT_NE(commandSet, nullptr);
  EXPECT_EQ(commandSet->verdict, Verdict::Aborted) << Verdicts(run);
  EXPECT_NE(run.output.find("Unable to initialize MSC Test."), std::string::npos) << run.output;
}

// In a Debug run the operator types configuration index 1, the device's
// second configuration, which has no mass-storage interface: every test that
// looks for one fails with row 495 (the interface descriptor test reads the
// configuration typed, not the other-speed index the suite leaves at 0).
TEST(BotDebugSuiteTest, AConfigurationWithoutAMassStorageInterfaceFailsItsTests) {
  kxtest::SuiteRunRequest request =
      Request("BulkOnlyTestsDebug.kxtests", "bot-second-configuration-no-msc", RUN_TYPE_DEBUG);
  const std::vector<std::string> actions = request.benchActions;
  request.responder = [actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.kind == promptkit::PromptKind::Item && prompt.text.find(u"Configuration Index") != std::u16string::npos)
      return promptkit::ScriptStep::Type(u"1");
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  std::vector<std::string> tests = CommandTests();
  tests.insert(tests.end(), {kErrorRecovery, kInterfaceTest, kClassRequest, kPowerUp});
  for (const std::string& test : tests) {
    const kxtest::CallOutcome* call = run.Find(test);
    ASSERT_NE(call, nullptr) << test;
    EXPECT_EQ(call->verdict, Verdict::Failed) << test << ": " << call->RowsText();
    EXPECT_TRUE(call->Logged(kxtest::kUsb2Catalogue, 495)) << test << ": " << call->RowsText();
  }
}

// The operator aborts at the power-up test's power-off prompt: that test
// reads Aborted (never Passed), says so, and does not go on to re-enumerate.
TEST(BotPowerUpSuiteTest, AnAbortAtThePowerOffPromptEndsTheTestAborted) {
  const kxtest::SuiteRunResult run = RunAnswering("BulkOnlyTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE,
                                                 u"Disconnect and power off MSC device", promptkit::ScriptStep::No());
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  const kxtest::CallOutcome* powerUp = run.Find(kPowerUp);
  ASSERT_NE(powerUp, nullptr) << Verdicts(run);
  EXPECT_EQ(powerUp->verdict, Verdict::Aborted) << Verdicts(run);
  EXPECT_NE(run.output.find("User aborted tests!"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Attempting to re-enumerate device"), std::string::npos) << run.output;
}

// The operator never plugs the device back after the power-up test's power
// off: the wait for it ends (after two minutes of tries with the prompt
// up) and the test ends aborted, never Passed; the run goes on to its end.
// A device that never comes back: the prompt is up from the start and the
// wait goes on until the operator presses its ABORT, two minutes later.
TEST(BotPowerUpSuiteTest, ADeviceThatNeverComesBackWaitsForTheOperatorsAbort) {
  const kxtest::SuiteRunResult run =
      RunAnswering("BulkOnlyTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE,
                   u"Please plug device into the original port", promptkit::ScriptStep::Ok().After(120000));
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  const kxtest::CallOutcome* powerUp = run.Find(kPowerUp);
  ASSERT_NE(powerUp, nullptr) << Verdicts(run);
  EXPECT_EQ(powerUp->verdict, Verdict::Aborted) << Verdicts(run);
  EXPECT_NE(run.output.find("Unable to re-enumerate device"), std::string::npos) << run.output;
  // Tries for the two minutes until the operator's ABORT, never given up.
  EXPECT_GT(CountBetween(run.output, kNotFound, "Attempting to re-enumerate device", kOperatorAborted), 40u);
  // Without a device the run gives no bootability verdict.
  EXPECT_EQ(run.output.find("considered compliant with the Bootability specification."), std::string::npos);
  const std::vector<std::string> prompts = run.PromptTexts();
  EXPECT_EQ(std::count_if(prompts.begin(), prompts.end(),
                          [](const std::string& p) { return p.starts_with("Please plug device into the original port"); }),
            1);
}

// The device is pulled as the operator aborts at the data-destroying
// warning of the first set-up: the re-attach wait re-enumerates five times
// without asking, then asks to power-cycle it once and goes on until the
// operator presses the prompt's ABORT; the query ends aborted.
TEST(BotWarningSuiteTest, ADeviceGoneAfterAFailedSetUpIsLookedForUntilTheOperatorAborts) {
  kxtest::SuiteRunRequest request = Request("BulkOnlyTestsCompliance.kxtests", "bot-flash", RUN_TYPE_COMPLIANCE);
  const std::vector<std::string> actions = request.benchActions;
  auto warnings = std::make_shared<int>(0);
  request.responder = [warnings, actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"WARNING: The following test might destroy") && (*warnings)++ == 0)
      return kxtest::PerformFirst(bench, "detach 0:1", promptkit::ScriptStep::No());
    if (prompt.text.starts_with(u"Please disconnect device, power cycle")) return promptkit::ScriptStep::Ok().After(60000);
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  const kxtest::CallOutcome* query = run.Find(kIsMsc);
  ASSERT_NE(query, nullptr) << Verdicts(run);
  EXPECT_EQ(query->verdict, Verdict::Aborted);
  EXPECT_GT(CountBetween(run.output, kNotFound, "User aborted tests!", kOperatorAborted), 20u) << run.output;
  const std::vector<std::string> prompts = run.PromptTexts();
  EXPECT_EQ(std::count_if(prompts.begin(), prompts.end(),
                          [](const std::string& p) { return p.starts_with("Please disconnect device, power cycle"); }),
            1);
}

// A compliance run of the slow drive, pulled at the first "Processing device
// request..." prompt (after its power-off prompt, when `afterPowerOff`); the
// operator answers the first prompt to power-cycle it with its one button,
// ABORT. Also how many such prompts came after the pull.
struct PulledDriveRun {
  kxtest::SuiteRunResult run;
  int powerCyclePrompts = 0;
};

PulledDriveRun RunSlowDrivePulledAtItsFirstRequest(bool afterPowerOff) {
  kxtest::SuiteRunRequest request = Request("BulkOnlyTestsCompliance.kxtests", "bot-flash-slow", RUN_TYPE_COMPLIANCE);
  const std::vector<std::string> actions = request.benchActions;
  struct Seen {
    bool poweredOff = false;
    bool pulled = false;
    int powerCyclePrompts = 0;
  };
  auto seen = std::make_shared<Seen>();
  seen->poweredOff = !afterPowerOff;
  request.responder = [seen, actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"Disconnect and power off MSC device")) seen->poweredOff = true;
    if (seen->poweredOff && !seen->pulled && prompt.text.starts_with(u"Processing device request...")) {
      seen->pulled = true;
      return kxtest::PerformFirst(bench, "detach 0:1", promptkit::ScriptStep::LetTimeOut());
    }
    if (seen->pulled && prompt.text.starts_with(u"Please disconnect device, power cycle") &&
        ++seen->powerCyclePrompts == 1)
      return promptkit::ScriptStep::Ok();  // its one button, ABORT
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  PulledDriveRun pulled{kxtest::RunSuiteFile(request)};
  pulled.powerCyclePrompts = seen->powerCyclePrompts;
  return pulled;
}

// The slow drive is pulled while the power-up test waits for its first
// command, and the operator aborts at the prompt to power-cycle it: the
// transport's re-enumeration leaves the test without a device, and the test
// ends there on its context check (aborted) instead of judging the LUN it
// can no longer reach as a failed power-up (row 537).
TEST(BotPowerUpSuiteTest, ADeviceLostDuringThePreliminaryProcedureEndsTheTestOnItsContextCheck) {
  const PulledDriveRun pulled = RunSlowDrivePulledAtItsFirstRequest(true);
  const kxtest::SuiteRunResult& run = pulled.run;
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_EQ(pulled.powerCyclePrompts, 1);
  const kxtest::CallOutcome* powerUp = run.Find(kPowerUp);
  ASSERT_NE(powerUp, nullptr) << Verdicts(run);
  EXPECT_EQ(powerUp->verdict, Verdict::Aborted) << Verdicts(run);
  EXPECT_FALSE(powerUp->Logged(kxtest::kUsb2Catalogue, 537)) << powerUp->RowsText();
  const size_t lost = run.output.find("Device failed to re-enumerate on port!");
  ASSERT_NE(lost, std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Internal error -- NULL Device Under Test.", lost), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Failed PowerUp test", lost), std::string::npos) << run.output;
}

// The slow drive is pulled while the first case test waits for its first
// command, and the operator aborts at the prompt to power-cycle it: the
// test ends there on its context check, aborted, and the walk over its
// interfaces goes no further (the device is not unconfigured, no other
// interface is looked at).
TEST(BotCaseSuiteTest, ADeviceLostDuringThePreliminaryProcedureEndsTheWalk) {
  const PulledDriveRun pulled = RunSlowDrivePulledAtItsFirstRequest(false);
  const kxtest::SuiteRunResult& run = pulled.run;
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_EQ(pulled.powerCyclePrompts, 1);
  const kxtest::CallOutcome* caseOne = run.Find(kCaseTests[0]);
  ASSERT_NE(caseOne, nullptr) << Verdicts(run);
  EXPECT_EQ(caseOne->verdict, Verdict::Aborted) << Verdicts(run);
  const size_t lost = run.output.find("Device failed to re-enumerate on port!");
  ASSERT_NE(lost, std::string::npos) << run.output;
  const size_t next = run.output.find(kCaseTests[1], lost);
  EXPECT_NE(run.output.find("Internal error -- NULL Device Under Test.", lost), std::string::npos) << run.output;
  EXPECT_EQ(CountBetween(run.output, "Unconfiguring the device", "Device failed to re-enumerate on port!",
                         kCaseTests[1]),
            0u)
      << run.output.substr(lost, next == std::string::npos ? std::string::npos : next - lost);
}

// In a Debug run the operator pulls the drive at the configuration index
// question of the test that asks whether the device has a mass-storage
// configuration (one was found) and never plugs it back, pressing the
// re-attach prompt's ABORT at last: its set-up fails (row 0, the device
// gone) and the test fails with it, though the found configuration is still
// named.
TEST(BotDebugSuiteTest, ADevicePulledBeforeTheExistenceTestsSetUpFailsIt) {
  kxtest::SuiteRunRequest request = Request("BulkOnlyTestsDebug.kxtests", "bot-flash", RUN_TYPE_DEBUG);
  const std::vector<std::string> actions = request.benchActions;
  auto asked = std::make_shared<int>(0);
  // Each test of the configuration's group asks once (19 of them), then this one.
  constexpr int kExistenceQuestion = 20;
  request.responder = [asked, actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.kind == promptkit::PromptKind::Item && prompt.text.find(u"Configuration Index") != std::u16string::npos &&
        ++*asked == kExistenceQuestion)
      return kxtest::PerformFirst(bench, "detach 0:1", promptkit::ScriptStep::Type(u"0"));
    if (*asked >= kExistenceQuestion && prompt.text.starts_with(u"Please disconnect device, power cycle"))
      return promptkit::ScriptStep::Ok().After(30000);
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  const kxtest::CallOutcome* has = run.Find(kHasMsc);
  ASSERT_NE(has, nullptr) << Verdicts(run);
  EXPECT_EQ(has->verdict, Verdict::Failed) << Verdicts(run);
  EXPECT_NE(has->status & TEST_STATUS_FAIL, 0u) << std::hex << has->status;
  EXPECT_TRUE(has->Logged(kxtest::kUsb2Catalogue, 0)) << has->RowsText();
  const size_t start = run.output.find("MSC Configuration Existance Test (Configuration Index 0)");
  ASSERT_NE(start, std::string::npos) << run.output;
  EXPECT_NE(run.output.find(kOperatorAborted, start), std::string::npos);
  // Every earlier test ran on the drive and passed.
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest && &call != has && call.label != kPowerUp) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << call.label;
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, BotFaultyProfileSuiteTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           std::string name = info.param.profile;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace

