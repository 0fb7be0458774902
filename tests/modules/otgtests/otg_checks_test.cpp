// The OTG tests over a device that decides its own answers: it takes the
// OTG features when the OTG descriptor of its first configuration declares
// HNP and stalls them otherwise, unless a knob makes it get that wrong. For
// each case the USB 2 rows logged, the status word and the lines that
// explain them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <kxtest/param_names.h>
#include <otgtests/checks.h>

#include "recording_log.h"

namespace otg_checks_test {

using Bytes = std::vector<uint8_t>;
using ssdevtest::RecordingLog;

// Runs the OTG descriptor, single-feature and multiple-feature tests against an in-memory device
// and compares their results with tables. A case starts from a fresh fake that declares HNP, lets
// its change function spoil something, and hands the callbacks from Services() to the code under
// test. The callbacks note most requests in one list, which pins the order of device accesses,
// while the log collects rows and lines and the status word collects the verdict. Smaller tests
// cover the title builder and the feature names.
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
// A failure that is not a stall. An SRP-only device has to answer with a stall, so refusing with
// this code still earns row 483.
constexpr RETURN_CODE kTimeOut = static_cast<RETURN_CODE>(0x80004000u);

// Filler that a descriptor walk has to step over: its first byte, 9, is the step, and its second
// byte, 4, is the type, so the 9 in front must not be taken for the OTG type.
const Bytes kVendorInterface = {9, 4, 0, 0, 0, 0xFF, 0, 0, 0};

// A configuration set of the descriptors given, wTotalLength filled in
// unless given.
Bytes Set(std::initializer_list<Bytes> body, std::optional<uint16_t> total = std::nullopt) {
  // Bytes 2 and 3 are placeholders until the body has been appended. For kHnp the size is 9 + 3 +
  // 9 = 21, so they end up as 0x15 and 0x00.
  Bytes set{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  for (const Bytes& part : body) set.insert(set.end(), part.begin(), part.end());
  // An explicit total lets a set claim less than it holds: with 18 given for a 21-byte set, the
  // last three bytes lie beyond the declared end.
  const uint16_t t = total.value_or(static_cast<uint16_t>(set.size()));
  set[2] = static_cast<uint8_t>(t & 0xFF);
  set[3] = static_cast<uint8_t>(t >> 8);
  return set;
}

// Attribute bit 0 declares SRP and bit 1 HNP, so 0x03 declares both and the 0x01 below only SRP.
// These sets copy kVendorInterface during static initialisation and must stay below it.
const Bytes kHnp = Set({{3, 9, 0x03}, kVendorInterface});
const Bytes kSrpOnly = Set({{3, 9, 0x01}, kVendorInterface});

// The callbacks hold a pointer to this object, so it must stay in place and outlive their use.
// Changes made to its fields after Services() still take effect, because the fields are read at
// each call.
struct FakeOtgDevice {
  // Keyed by configuration index and whether the other-speed set is meant. A missing key is how a
  // refused read is expressed, so clearing the map makes every read stall.
  std::map<std::pair<uint8_t, bool>, Bytes> sets = {{{0, false}, kHnp}};
  bool otg = true;
  // Knobs of a faulty device: features it takes or refuses against what
  // its descriptor declares, and the code it refuses with.
  std::set<uint8_t> takesAnyway, refusesAnyway;
  // Applies only to selectors in refusesAnyway; a feature refused because HNP is not declared gets
  // kStall regardless.
  RETURN_CODE refusal = kStall;
  bool addressFails = false, reEnumerateFails = false, valueFails = false, stateFails = false;
  // Changes only when initializeState succeeds, so the state noted with a feature request is where
  // the device really is, not where the test believes it to be.
  uint8_t state = 2;
  // Requests in order of arrival, refused ones included. The isOtg, address and refresh callbacks
  // leave no entry, so an empty list does not prove that they were not called.
  std::vector<std::string> asked;

  // Judges by the set at index 0 for the current speed, whatever configuration the test selected,
  // and by the first OTG descriptor found in it.
  bool DeclaresHnp() const {
    const auto found = sets.find({0, false});
    if (found == sets.end()) return false;
    const Bytes& s = found->second;
    // The size check keeps the length and type bytes readable, and a length below 2 ends the walk,
    // since a zero would loop forever. In kHnp the walk goes from 0 to 9, finds type 9 there and
    // tests bit 1 of byte 11. It goes by the vector's size and ignores wTotalLength.
    for (size_t at = 0; at + 2 <= s.size() && s[at] >= 2; at += s[at])
      if (s[at + 1] == 9) return s[at] >= 3 && at + 2 < s.size() && (s[at + 2] & 2) != 0;
    return false;
  }

  otg::OtgServices Services() {
    otg::OtgServices s;
    s.isOtg = [this] { return otg; };
    s.configurationValue = [this](uint8_t index, uint8_t& value) {
      asked.push_back("value " + std::to_string(index));
      // Value and index differ on purpose, so mixing them up shows in the recorded requests: index
      // 3 gives value 4. The value is written even when the call then reports failure.
      value = static_cast<uint8_t>(index + 1);
      return valueFails ? kStall : 0;
    };
    // With no declared return type, kStall and the literal 0 must deduce to the same type, so this
    // compiles only while RETURN_CODE is int.
    s.initializeState = [this](uint8_t to, uint8_t value) {
      asked.push_back("state " + std::to_string(to) + " " + std::to_string(value));
      if (stateFails) return kStall;
      // Set after the failure check, so a refused move leaves the device in its former state.
      state = to;
      return 0;
    };
    s.readSet = [this](uint8_t index, bool otherSpeed, Bytes& set) {
      // Recorded before the lookup, so a refused read also appears: ConfigurationRefused still
      // expects "set 0".
      asked.push_back(std::string(otherSpeed ? "other-speed " : "") + "set " + std::to_string(index));
      const auto found = sets.find({index, otherSpeed});
      if (found == sets.end()) return kStall;
      set = found->second;
      // Success is the byte count and not 0, and a refusal is a negative code that leaves the
      // caller's buffer untouched.
      return static_cast<RETURN_CODE>(set.size());
    };
    s.address = [this] { return addressFails ? otg::kFailed : 0; };
    s.setFeature = [this](uint8_t selector) {
      asked.push_back("feature " + std::to_string(selector) + " in " + std::to_string(state));
      const bool known = selector >= 3 && selector <= 5;
      // Refusal is checked first, so a selector in both knob sets is refused. Both knobs override
      // the descriptor, which decides only when neither names the selector.
      if (refusesAnyway.count(selector)) return refusal;
      if (takesAnyway.count(selector)) return 0;
      // Reads as (known && DeclaresHnp()) ? 0 : kStall, so a selector outside 3 to 5 stalls even
      // on a device that declares HNP.
      return known && DeclaresHnp() ? 0 : kStall;
    };
    s.reEnumerate = [this](uint8_t index) {
      asked.push_back("again " + std::to_string(index));
      return reEnumerateFails ? otg::kFailed : 0;
    };
    s.refresh = [] {};
    return s;
  }
};

struct Line {
  TEST_STATUS status;
  std::string text;
};

// ---- the OTG descriptor test ----

struct DescriptorCase {
  const char* name;
  std::function<void(FakeOtgDevice&)> change;
  // Compared as an exact sequence, so order and repeats count. It also sets the expected verdict:
  // the test must fail exactly when this list is not empty.
  std::vector<uint32_t> rows;
  // Three-byte descriptors give 0x0130; for five or six bytes it comes from bytes 3 and 4, low
  // byte first, so 0x00, 0x02 gives 0x0200. The cases with another length or no descriptor expect
  // 0xFFFF.
  uint16_t version;
  // Lines that must be present with the given status; further lines in the log do not fail the
  // case.
  std::vector<Line> lines = {};
  std::vector<std::string> absent = {};
  uint8_t otherSpeed = 0;
};

// Attributes07 reports 4 because 7 without its two low bits is 4, left unshifted.
// FiveBytesVersion20 has attributes 0xFF yet expects no row, since the run ends at the version
// before it looks at them. SixBytesVersion13 expects row 478 twice, whereas five bytes with the
// same version earn it once.
const DescriptorCase kDescriptorCases[] = {
    {"Hnp", [](FakeOtgDevice&) {}, {}, 0x0130,
     {{TEST_STATUS_INFO, "OTG descriptor length : 3\n"},
      {TEST_STATUS_INFO, "OTG Version Number : 0x0130"},
      {TEST_STATUS_INFO, "OTG descriptor type : 9\n"},
      {TEST_STATUS_INFO, "OTG descriptor bmAttributes : 3\n"},
      {TEST_STATUS_INFO, "The device supports the Session Request Protocol\n"},
      {TEST_STATUS_INFO, "The OTG device supports the Host Negtiation Protocol\n"}}},
    {"SrpOnly", [](FakeOtgDevice& d) { d.sets[{0, false}] = kSrpOnly; }, {}, 0x0130, {},
     {"The OTG device supports the Host Negtiation Protocol\n"}},
    {"NoOtgDescriptor", [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({kVendorInterface}); }, {476}, 0xFFFF},
    {"OtgBeyondTheTotalLength", [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({kVendorInterface, {3, 9, 3}}, 18); },
     {476}, 0xFFFF},
    {"TwoOtgDescriptors", [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({{3, 9, 3}, kVendorInterface, {3, 9, 1}}); },
     {477}, 0x0130},
    // A descriptor of bLength 1 holds no type: the search steps one byte on and finds the OTG descriptor.
    {"OtgAfterALengthOneDescriptor", [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({kVendorInterface, {1}, {3, 9, 3}}); },
     {}, 0x0130},
    {"FourBytes", [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({{4, 9, 3, 0}, kVendorInterface}); }, {478}, 0xFFFF,
     {{TEST_STATUS_INFO, "OTG descriptor length : 4\n"},
      {TEST_STATUS_INFO, "OTG Version Number : 0xFFFF"},
      {TEST_STATUS_INFO, "OTG descriptor type : 9\n"},
      {TEST_STATUS_INFO, "OTG descriptor bmAttributes : 3\n"}}},
    {"Attributes07", [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({{3, 9, 7}, kVendorInterface}); }, {480}, 0x0130,
     {{TEST_STATUS_ERROR, "Bits 2 through 7 must be set to zero in the attributes field : 4\n"},
      {TEST_STATUS_INFO, "The device supports the Session Request Protocol\n"},
      {TEST_STATUS_INFO, "The OTG device supports the Host Negtiation Protocol\n"}}},
    {"HnpWithoutSrp", [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({{3, 9, 2}, kVendorInterface}); }, {481}, 0x0130},
    // Two bytes that end the set: bmAttributes is not there and counts as 0.
    {"TwoBytesAtTheEnd", [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({kVendorInterface, {2, 9}}); }, {478, 481},
     0xFFFF, {{TEST_STATUS_INFO, "OTG descriptor bmAttributes : 0\n"}}},
    {"FiveBytesVersion20",
     [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({{5, 9, 0xFF, 0x00, 0x02}, kVendorInterface}); }, {}, 0x0200,
     {{TEST_STATUS_WARNING, "This OTG test suite is designed for OTG 1.3 devices.  Exiting test suite..."}},
     {"OTG descriptor type", "OTG descriptor bmAttributes"}},
    {"FiveBytesVersion13",
     [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({{5, 9, 0x03, 0x30, 0x01}, kVendorInterface}); }, {478}, 0x0130,
     {}, {"OTG descriptor type", "This OTG test suite"}},
    {"SixBytesVersion13",
     [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({{6, 9, 0x03, 0x30, 0x01, 0}, kVendorInterface}); }, {478, 478},
     0x0130},
    {"OtherSpeedSet", [](FakeOtgDevice& d) { d.sets[{1, true}] = Set({{3, 9, 7}}); }, {480}, 0x0130, {}, {}, 1},
    {"OtherSpeedRefused", [](FakeOtgDevice&) {}, {5}, 0xFFFF, {}, {}, 1},
    {"ConfigurationRefused", [](FakeOtgDevice& d) { d.sets.clear(); }, {4}, 0xFFFF},
    {"NoConfigurationValue", [](FakeOtgDevice& d) { d.valueFails = true; }, {0}, 0xFFFF,
     {{TEST_STATUS_ERROR, "Could not get configuration value for configuration index 0\n"}}},
    {"StateNotReached", [](FakeOtgDevice& d) { d.stateFails = true; }, {1}, 0xFFFF},
};

class OtgDescriptorTest : public testing::TestWithParam<DescriptorCase> {};

TEST_P(OtgDescriptorTest, LogsItsRowsAndVersion) {
  const DescriptorCase& c = GetParam();
  FakeOtgDevice device;
  c.change(device);
  RecordingLog log;
  checkkit::TestStatusWord word;
  uint16_t version = otg::kVersionUnknown;
  // The numbers are state 2, configuration index 0 and other-speed index 1. That last index
  // matters only when c.otherSpeed is set, which is why OtherSpeedSet stores its set under {1,
  // true}.
  otg::RunOtgDescriptorTest(log, word, device.Services(), 2, 0, 1, c.otherSpeed, version);
  EXPECT_EQ(log.usb2, c.rows);
  // Works because each failure in this table logs a row; a case that fails without one would need
  // its own expected verdict.
  EXPECT_EQ(word.Failed(), !c.rows.empty());
  EXPECT_FALSE(word.Aborted());
  EXPECT_EQ(version, c.version);
  for (const Line& line : c.lines) {
    const auto* found = log.Find(line.text);
    // Must be an ASSERT, which leaves the test body, because the next statement dereferences the
    // pointer.
    ASSERT_NE(found, nullptr) << line.text;
    EXPECT_EQ(found->status, line.status) << line.text;
  }
  for (const std::string& part : c.absent) EXPECT_EQ(log.CountContaining(part), 0u) << part;
}

INSTANTIATE_TEST_SUITE_P(Cases, OtgDescriptorTest, testing::ValuesIn(kDescriptorCases), kxtest::CaseName());

TEST(OtgDescriptorTestFrame, ADeviceThatIsNotOtgIsLeftAloneWithInfo) {
  FakeOtgDevice device;
  device.otg = false;
  RecordingLog log;
  checkkit::TestStatusWord word;
  uint16_t version = otg::kVersionUnknown;
  otg::RunOtgDescriptorTest(log, word, device.Services(), 2, 0, 0, 0, version);
  EXPECT_TRUE(log.Has("Not an OTG device\n"));
  // Being skipped is no failure, but it leaves the info bit in the word, so a skipped run can be
  // told from a plain pass.
  EXPECT_EQ(word.Value(), TEST_STATUS_SUCCESS | TEST_STATUS_INFO);
  EXPECT_TRUE(device.asked.empty());
}

TEST(OtgDescriptorTestFrame, TheDeviceIsBroughtIntoTheStateWithTheIndexValue) {
  FakeOtgDevice device;
  // The default fake has a set at index 0 only, so without this entry the read at index 3 would be
  // refused.
  device.sets[{3, false}] = kHnp;
  RecordingLog log;
  checkkit::TestStatusWord word;
  uint16_t version = 0;
  otg::RunOtgDescriptorTest(log, word, device.Services(), 2, 3, 0, 0, version);
  // The state change takes the configuration value, 4, while the set is read by index, 3; the
  // value has to be asked for first.
  EXPECT_EQ(device.asked, (std::vector<std::string>{"value 3", "state 2 4", "set 3"}));
}

// ---- the single-feature test ----

struct FeatureCase {
  const char* name;
  std::function<void(FakeOtgDevice&)> change;
  // 0 is Default, 1 Addressed and 2 Configured; this test accepts only the first two and aborts on
  // Configured before any recorded request.
  uint8_t state;
  uint8_t feature;
  std::vector<uint32_t> rows;
  TEST_STATUS word;  // the status word at the end
  std::vector<std::string> asked;
  std::vector<Line> lines = {};
};

constexpr TEST_STATUS kPass = TEST_STATUS_SUCCESS;
// The success bit stays set beside a failure or an abort, so the expected words combine the bits
// instead of replacing one with another.
constexpr TEST_STATUS kFail = TEST_STATUS_SUCCESS | TEST_STATUS_FAIL;
constexpr TEST_STATUS kAbort = TEST_STATUS_SUCCESS | TEST_STATUS_ABORT;

// Once the state has been entered, "again 0" is expected however the case ends, so the device is
// enumerated afresh even after a failure. Without a readable set or an OTG descriptor there is
// nothing to judge by, so no feature request is sent. NoAddress expects no requests at all, which
// places the address step ahead of the state change.
const FeatureCase kFeatureCases[] = {
    {"HnpTakesBHnpEnableInDefault", [](FakeOtgDevice&) {}, 0, 3, {}, kPass,
     {"state 0 0", "set 0", "feature 3 in 0", "again 0"},
     {{TEST_STATUS_INFO, "Testing B_HNP_ENABLE\n"}, {TEST_STATUS_INFO, "Running test in Default state\n"},
      {TEST_STATUS_INFO, "SetFeature (B_HNP_ENABLE/A_HNP_SUPPORT/A_ALT_HNP_SUPPORT) must succeed\n"}}},
    {"HnpTakesAAltHnpInAddressed", [](FakeOtgDevice&) {}, 1, 5, {}, kPass,
     {"state 1 0", "set 0", "feature 5 in 1", "again 0"},
     {{TEST_STATUS_INFO, "Testing A_ALT_HNP_SUPPORT\n"}, {TEST_STATUS_INFO, "Running test in Addressed state\n"}}},
    {"SrpOnlyStalls", [](FakeOtgDevice& d) { d.sets[{0, false}] = kSrpOnly; }, 1, 4, {}, kPass,
     {"state 1 0", "set 0", "feature 4 in 1", "again 0"},
     {{TEST_STATUS_INFO, "The device is an SRP capable device only\n"}}},
    {"SrpOnlyTakesBHnpEnable",
     [](FakeOtgDevice& d) { d.sets[{0, false}] = kSrpOnly, d.takesAnyway = {3}; }, 0, 3, {483}, kFail,
     {"state 0 0", "set 0", "feature 3 in 0", "again 0"}},
    {"SrpOnlyFailsOtherwise",
     [](FakeOtgDevice& d) { d.sets[{0, false}] = kSrpOnly, d.refusesAnyway = {3}, d.refusal = kTimeOut; }, 0, 3, {483},
     kFail, {"state 0 0", "set 0", "feature 3 in 0", "again 0"}},
    {"HnpRefusesAHnpSupport", [](FakeOtgDevice& d) { d.refusesAnyway = {4}; }, 1, 4, {482}, kFail,
     {"state 1 0", "set 0", "feature 4 in 1", "again 0"}},
    {"NoOtgDescriptor", [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({kVendorInterface}); }, 0, 3, {476}, kFail,
     {"state 0 0", "set 0", "again 0"}},
    {"ConfigurationRefused", [](FakeOtgDevice& d) { d.sets.clear(); }, 0, 3, {4}, kFail, {"state 0 0", "set 0", "again 0"}},
    {"ConfiguredState", [](FakeOtgDevice&) {}, 2, 3, {}, kAbort, {},
     {{TEST_STATUS_ABORT, "This test can only be run in the Addressed/Default state\n"}}},
    {"Feature6", [](FakeOtgDevice&) {}, 0, 6, {}, kAbort, {}, {{TEST_STATUS_ABORT, "Invalid parameter - FeatureToSet\n"}}},
    {"NotOtg", [](FakeOtgDevice& d) { d.otg = false; }, 0, 3, {}, kPass | TEST_STATUS_INFO, {},
     {{TEST_STATUS_INFO, "Not an OTG device\n"}}},
    {"NoAddress", [](FakeOtgDevice& d) { d.addressFails = true; }, 0, 3, {}, kAbort, {},
     {{TEST_STATUS_ABORT, "Couldn't get device address."}}},
    {"NotFoundAgain", [](FakeOtgDevice& d) { d.reEnumerateFails = true; }, 0, 3, {}, kAbort,
     {"state 0 0", "set 0", "feature 3 in 0", "again 0"},
     {{TEST_STATUS_ABORT, "Couldn't do full re-enumeration.\n"}}},
};

class OtgSetFeatureTest : public testing::TestWithParam<FeatureCase> {};

TEST_P(OtgSetFeatureTest, JudgesTheAnswerByWhatTheDescriptorDeclares) {
  const FeatureCase& c = GetParam();
  FakeOtgDevice device;
  c.change(device);
  RecordingLog log;
  checkkit::TestStatusWord word;
  otg::RunSetFeatureTest(log, word, device.Services(), c.state, c.feature);
  EXPECT_EQ(log.usb2, c.rows);
  // The whole word is compared, so a stray warning or info bit fails the case too. Passing cases
  // log info lines yet expect plain kPass.
  EXPECT_EQ(word.Value(), c.word);
  EXPECT_EQ(device.asked, c.asked);
  for (const Line& line : c.lines) {
    const auto* found = log.Find(line.text);
    ASSERT_NE(found, nullptr) << line.text;
    EXPECT_EQ(found->status, line.status) << line.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OtgSetFeatureTest, testing::ValuesIn(kFeatureCases), kxtest::CaseName());

// ---- the multiple-feature test ----

struct TitleCase {
  const char* name;
  uint8_t s1, f1, s2, f2, index;
  const char* title;
  bool valid;
};

// The invalid cases use values just outside the ranges: features 2 and 6 around 3 to 5, and state
// 3 above 2. An invalid name is appended without a space, and an invalid state without the
// parentheses that valid ones have.
const TitleCase kTitleCases[] = {
    {"DefaultThenAddressed", 0, 3, 1, 4, 0,
     "OTG Multiple SetFeatureTest B_HNP_ENABLE(DefaultState) A_HNP_SUPPORT(AddressedState)", true},
    {"ToConfigured", 1, 5, 2, 3, 2,
     "OTG Multiple SetFeatureTest (Configuration Index 2) A_ALT_HNP_SUPPORT(AddressedState) B_HNP_ENABLE(ConfiguredState)",
     true},
    {"InvalidFeature", 0, 6, 0, 3, 0, "OTG Multiple SetFeatureTestInvalid Feature(DefaultState) B_HNP_ENABLE(DefaultState)",
     false},
    {"InvalidState", 3, 3, 0, 2, 0,
     "OTG Multiple SetFeatureTest B_HNP_ENABLEInvalid Device StateInvalid Feature(DefaultState)", false},
};

class OtgMultipleTitleTest : public testing::TestWithParam<TitleCase> {};

TEST_P(OtgMultipleTitleTest, RunsTheNamesTogether) {
  const TitleCase& c = GetParam();
  // Starts as the opposite of the expected value, so the function must write it for valid and
  // invalid input alike.
  bool valid = !c.valid;
  EXPECT_EQ(otg::MultipleSetFeatureTitle(c.s1, c.f1, c.s2, c.f2, c.index, valid), c.title);
  EXPECT_EQ(valid, c.valid);
}

INSTANTIATE_TEST_SUITE_P(Cases, OtgMultipleTitleTest, testing::ValuesIn(kTitleCases), kxtest::CaseName());

struct MultipleCase {
  const char* name;
  std::function<void(FakeOtgDevice&)> change;
  uint8_t s1, f1, s2, f2;
  std::vector<uint32_t> rows;
  TEST_STATUS word;
  std::vector<std::string> asked;
  // Passed to the test as the verdict on its parameters. When false the run must abort with no
  // recorded request, even though the states and features of that case are in range.
  bool valid = true;
};

// A refusal is logged by the state the case asks for, not the one the device is in:
// SecondRefusedInAddressed sends feature 4 while the fake is still in state 0, yet expects the
// Addressed row 488. A refused first feature keeps the second from being sent, but the device is
// still enumerated again. SrpOnly ends after reading the set, with info and no failure.
const MultipleCase kMultipleCases[] = {
    {"HnpTakesBoth", [](FakeOtgDevice&) {}, 0, 3, 1, 4, {}, kPass,
     {"set 0", "state 0 0", "feature 3 in 0", "feature 4 in 0", "again 1"}},
    // The device is moved only into the configured state.
    {"HnpToConfigured", [](FakeOtgDevice&) {}, 1, 4, 2, 3, {}, kPass,
     {"set 0", "state 1 0", "feature 4 in 1", "value 1", "state 2 2", "feature 3 in 2", "again 1"}},
    {"FirstRefusedInDefault", [](FakeOtgDevice& d) { d.refusesAnyway = {4}; }, 0, 4, 0, 3, {487}, kFail,
     {"set 0", "state 0 0", "feature 4 in 0", "again 1"}},
    {"SecondRefusedInAddressed", [](FakeOtgDevice& d) { d.refusesAnyway = {4}; }, 0, 3, 1, 4, {488}, kFail,
     {"set 0", "state 0 0", "feature 3 in 0", "feature 4 in 0", "again 1"}},
    {"BHnpRefusedWhenConfigured", [](FakeOtgDevice& d) { d.refusesAnyway = {3}; }, 1, 4, 2, 3, {486}, kFail,
     {"set 0", "state 1 0", "feature 4 in 1", "value 1", "state 2 2", "feature 3 in 2", "again 1"}},
    {"AAltHnpRefusedInAddressed", [](FakeOtgDevice& d) { d.refusesAnyway = {5}; }, 1, 5, 1, 3, {490}, kFail,
     {"set 0", "state 1 0", "feature 5 in 1", "again 1"}},
    // No row exists for A_HNP_SUPPORT in the configured state: the test fails without one.
    {"AHnpRefusedWhenConfigured", [](FakeOtgDevice& d) { d.refusesAnyway = {4}; }, 1, 3, 2, 4, {}, kFail,
     {"set 0", "state 1 0", "feature 3 in 1", "value 1", "state 2 2", "feature 4 in 2", "again 1"}},
    {"ConfiguredValueMissing", [](FakeOtgDevice& d) { d.valueFails = true; }, 1, 3, 2, 4, {0}, kFail,
     {"set 0", "state 1 0", "feature 3 in 1", "value 1", "again 1"}},
    {"SrpOnly", [](FakeOtgDevice& d) { d.sets[{0, false}] = kSrpOnly; }, 0, 3, 1, 4, {}, kPass | TEST_STATUS_INFO,
     {"set 0"}},
    {"NoOtgDescriptor", [](FakeOtgDevice& d) { d.sets[{0, false}] = Set({kVendorInterface}); }, 0, 3, 1, 4, {476}, kFail,
     {"set 0"}},
    {"NoAddress", [](FakeOtgDevice& d) { d.addressFails = true; }, 0, 3, 1, 4, {}, kAbort, {"set 0"}},
    {"NotFoundAgain", [](FakeOtgDevice& d) { d.reEnumerateFails = true; }, 0, 3, 1, 4, {}, kAbort,
     {"set 0", "state 0 0", "feature 3 in 0", "feature 4 in 0", "again 1"}},
    {"Invalid", [](FakeOtgDevice&) {}, 0, 3, 1, 4, {}, kAbort, {}, false},
};

class OtgMultipleSetFeatureTest : public testing::TestWithParam<MultipleCase> {};

TEST_P(OtgMultipleSetFeatureTest, SendsBothFeaturesInTheirStates) {
  const MultipleCase& c = GetParam();
  FakeOtgDevice device;
  c.change(device);
  RecordingLog log;
  checkkit::TestStatusWord word;
  // The final 1 is the configuration index. It leads to "value 1", then "state 2 2" because the
  // fake's value is index plus one, and to "again 1"; the set is still read at index 0.
  otg::RunMultipleSetFeatureTest(log, word, device.Services(), c.valid, c.s1, c.f1, c.s2, c.f2, 1);
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(word.Value(), c.word);
  EXPECT_EQ(device.asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(Cases, OtgMultipleSetFeatureTest, testing::ValuesIn(kMultipleCases), kxtest::CaseName());

TEST(OtgFeatureNamesTest, LogsOnlyKnownFeatures) {
  FakeOtgDevice device;
  RecordingLog log;
  EXPECT_EQ(otg::OTG_LogFeatureUnderTest(log, device.Services(), 4), 0);
  EXPECT_EQ(otg::OTG_LogFeatureUnderTest(log, device.Services(), 2), otg::kFailed);
  // Only the call for feature 4 may have logged; the unknown feature 2 returns kFailed without a
  // line.
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.Has("Testing A_HNP_SUPPORT\n"));
  // Rows of a refused feature by state; none where no row exists.
  for (uint8_t state = 0; state < 4; ++state)
    for (uint8_t feature = 2; feature < 7; ++feature) otg::OTG_LogSetFeatureAssertion(log, device.Services(), state, feature);
  // State is the outer loop: 484, 487 and 489 are features 3, 4 and 5 in state 0, then 485, 488
  // and 490 in state 1. State 2 has a row only for feature 3, and state 3 and features 2 and 6 add
  // nothing, so 20 calls leave seven rows.
  EXPECT_EQ(log.usb2, (std::vector<uint32_t>{484, 487, 489, 485, 488, 490, 486}));
}

}  // namespace otg_checks_test
