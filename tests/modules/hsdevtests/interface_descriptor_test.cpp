// TD 9.4 over annotated configuration sets and their corrupt variants: the
// order of interface numbers and alternate settings, the first interface,
// the fields of each interface descriptor, the bandwidth of alternate
// setting 0 and SET_INTERFACE/GET_INTERFACE.
#include <gtest/gtest.h>

#include <kxtest/param_names.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <hsdevtests/checks.h>

#include "ordered_log.h"

namespace interface_descriptor_cases {

using ssdevtest::Bytes;
using ssdevtest::ConfigurationSet;
using ssdevtest::Endpoint;
using ssdevtest::Interface;

// Feeds hand-built configuration sets to hsdev::CheckInterfaceDescriptors and compares the
// numbered rows, the log lines and the final status with what each set should give. A FakeDevice
// supplies the answers that would come over the bus and records the requests, while CheckSet joins
// it to a fresh log and status. The first groups vary the bytes of the set and leave the device
// well behaved; the later ones keep a good set and vary the answers. The last group checks the
// predicate that decides whether settings are selected at all.
constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);

// A device that answers the interface requests from the case's values and
// records what it was sent.
struct FakeDevice {
  // Empty stands for a speed that cannot be read, which ends the check before a descriptor is
  // looked at.
  std::optional<uint32_t> speed = 2;
  RETURN_CODE bandwidth = 0;
  uint8_t bandwidthKind = 1;  // what a failed check leaves in `kind`
  RETURN_CODE stringResult = 0;
  // Off by default, so the cases on order, fields and corrupt sets log no rows from interface
  // requests.
  bool selects = false;
  RETURN_CODE setResult = 0;
  // The good answers differ: 1 for GET_INTERFACE but 0 for SET_INTERFACE.
  RETURN_CODE getResult = 1;
  std::optional<uint8_t> getAnswer;  // nothing: the setting last set
  std::vector<std::pair<uint8_t, uint8_t>> sets;
  std::vector<uint8_t> gets;
  std::vector<uint8_t> strings;
  int classesShown = 0;
  uint8_t lastSet = 0;

  // The callbacks point at this object, so it must stay alive for the whole check. `selects` is
  // copied when this is called and has to be set before; the other answers are read at each call.
  hsdev::InterfaceCheckServices Services() {
    hsdev::InterfaceCheckServices s;
    s.speed = [this] { return speed; };
    s.checkBandwidth = [this](uint32_t, uint8_t& kind) {
      // `kind` is written only on failure, as a caller may rely on it only then. kFailed has its
      // top bit set and so counts as below zero.
      if (bandwidth < 0) kind = bandwidthKind;
      return bandwidth;
    };
    s.checkString = [this](uint8_t index, const char*) {
      // Recorded before the result is returned, so a failed request for a string shows up in the
      // list as well.
      strings.push_back(index);
      return stringResult;
    };
    s.showInterfaceClass = [this](const checkkit::DescriptorView&) { ++classesShown; };
    s.selectsSettings = selects;
    s.setInterface = [this](uint8_t number, uint8_t alternate) {
      sets.emplace_back(number, alternate);
      // The setting is remembered even when setResult is a failure, so lastSet means last asked
      // for, not last accepted.
      lastSet = alternate;
      return setResult;
    };
    s.getInterface = [this](uint8_t number, uint8_t& alternate) {
      gets.push_back(number);
      // Without a fixed answer the device echoes the last setting, which makes a read-back agree;
      // a fixed 5 disagrees with both settings used here.
      alternate = getAnswer.value_or(lastSet);
      return getResult;
    };
    return s;
  }
};

struct Outcome {
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
};

// The device is taken by reference so that the caller can read its records afterwards. Log and
// status are new on each call, but the device's records add up when one device is used for two
// sets.
std::unique_ptr<Outcome> CheckSet(const Bytes& set, FakeDevice& device) {
  auto out = std::make_unique<Outcome>();
  hsdev::CheckInterfaceDescriptors(out->log, out->status, set, device.Services());
  return out;
}

// Interfaces 0/0, 0/1 and 1/0: two interfaces, one alternate setting.
const Bytes kOrdered = ConfigurationSet(2, {Interface(0, 0, 0), Interface(0, 1, 1), Endpoint(0x81, 0x01, 0x200, 1),
                                            Interface(1, 0, 0)});

// ---- order, numbering and the first interface

struct OrderCase {
  const char* name;
  Bytes set;
  std::vector<uint32_t> rows;
  // The default lets a case leave the lines out and be judged by its rows alone, as the two
  // "first" cases do.
  std::vector<std::string> lines = {};
};

class InterfaceOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(InterfaceOrderTest, EachPairOfInterfacesFollowsTheOrderRule) {
  const OrderCase& c = GetParam();
  FakeDevice device;
  const auto out = CheckSet(c.set, device);
  EXPECT_EQ(out->log.usb2, c.rows);
  // Every row in this group is a failure, so the status must be failed exactly when rows are
  // expected.
  EXPECT_EQ(out->status.Failed(), !c.rows.empty());
  for (const std::string& line : c.lines) EXPECT_TRUE(out->log.Has(line)) << line;
}

// Interface takes number, alternate setting and declared endpoints; the first argument of
// ConfigurationSet is the declared interface count. That count is chosen to isolate one rule:
// "0/0, 2/0" declares 3, so number 2 is in range and only the gap gives row 49. With a count of 2,
// number 2 follows in order and only the range gives row 45. In the "next interface" case,
// interface 0 finds 0 of 1 endpoints and interface 1 finds 1 of 0, hence row 56 twice.
INSTANTIATE_TEST_SUITE_P(
    Pairs, InterfaceOrderTest,
    testing::Values(
        OrderCase{"0/0, 0/1, 1/0", kOrdered, {}, {"Testing Interface number : 0x1 Alternate setting : 0x0\n"}},
        OrderCase{"0/0, 0/2", ConfigurationSet(1, {Interface(0, 0, 0), Interface(0, 2, 0)}), {48},
                  {"Alternate setting 0x2 not in sequential order for Interface number 0x0\n"}},
        OrderCase{"0/0, 2/0", ConfigurationSet(3, {Interface(0, 0, 0), Interface(2, 0, 0)}), {49},
                  {"Interface number 0x2 not in sequential order\n"}},
        OrderCase{"0/0, 1/1", ConfigurationSet(2, {Interface(0, 0, 0), Interface(1, 1, 0)}), {46},
                  {"Interface number 0x1 found with no default setting\n"}},
        OrderCase{"first 0/1", ConfigurationSet(1, {Interface(0, 1, 0)}), {44}},
        OrderCase{"first 1/0", ConfigurationSet(2, {Interface(1, 0, 0)}), {44}},
        OrderCase{"number 2 of 2 interfaces", ConfigurationSet(2, {Interface(0, 0, 0), Interface(1, 0, 0),
                                                                   Interface(2, 0, 0)}),
                  {45}, {"Interface number 0x2 is greater than maximum allowed 0x2 \n"}},
        OrderCase{"one endpoint declared, none present", ConfigurationSet(1, {Interface(0, 0, 1)}), {56},
                  {"No. of endpoints found 0x0, Interface->bNumEndpoints 0x1\n"}},
        OrderCase{"an endpoint of the next interface is not counted",
                  ConfigurationSet(2, {Interface(0, 0, 1), Interface(1, 0, 0), Endpoint(0x81, 0x02, 0x200, 0)}),
                  {56, 56}},
        OrderCase{"no interface at all", ConfigurationSet(1, {}), {35}, {"Could not find an interface descriptor\n"}}),
    kxtest::CaseName{});

// ---- the fields of an interface descriptor and corrupt sets

TEST(InterfaceFieldsTest, AGoodInterfaceShowsItsFields) {
  FakeDevice device;
  // The bytes are length 9, type 4, number 0, setting 0, no endpoints, class 0xFF, subclass 0,
  // protocol 0 and string index 2. The last one is the index that must reach checkString.
  const auto out = CheckSet(ConfigurationSet(1, {{9, 4, 0, 0, 0, 0xFF, 0, 0, 2}}), device);
  EXPECT_TRUE(out->log.OnlyInfo());
  for (const char* line : {"Interface descriptor length : 0x9\n", "Interface descriptor bDescriptorType : 0x4\n",
                           "Interface descriptor bAlternateSetting : 0x0\n", "Interface descriptor bNumEndPoints: 0x0\n",
                           "Bandwidth check passed\n"}) {
    EXPECT_TRUE(out->log.Has(line)) << line;
  }
  EXPECT_EQ(device.strings, std::vector<uint8_t>{2});
  EXPECT_EQ(device.classesShown, 1);
}

TEST(InterfaceFieldsTest, StringIndexZeroIsShownAndAFailedStringFailsWithRow3) {
  FakeDevice device;
  const auto none = CheckSet(kOrdered, device);
  // All three interfaces of kOrdered have string index 0, which means no string: the index is
  // shown each time, and the device must not be asked for it.
  EXPECT_EQ(none->log.CountContaining("Interface descriptor iInterface : 0x0\n"), 3u);
  EXPECT_TRUE(device.strings.empty());
  device.stringResult = kFailed;
  const auto failed = CheckSet(ConfigurationSet(1, {{9, 4, 0, 0, 0, 0xFF, 0, 0, 7}}), device);
  EXPECT_TRUE(failed->log.Has("Failed to get interface string for iInterface : 0x7\n"));
  EXPECT_EQ(failed->log.usb2, std::vector<uint32_t>{3});
  EXPECT_TRUE(failed->status.Failed());
}

struct CorruptCase {
  const char* name;
  Bytes set;
  std::vector<uint32_t> rows;
  std::vector<std::string> lines;
  // Fragments that must appear in no line. They prove that a field beyond the end of a short
  // descriptor was not used.
  std::vector<std::string> absent = {};
};

class CorruptInterfaceSetTest : public testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptInterfaceSetTest, NoFieldIsReadPastItsDescriptorOrTheSet) {
  const CorruptCase& c = GetParam();
  FakeDevice device;
  const auto out = CheckSet(c.set, device);
  EXPECT_EQ(out->log.usb2, c.rows);
  EXPECT_TRUE(out->status.Failed());
  for (const std::string& line : c.lines) EXPECT_TRUE(out->log.Has(line)) << line;
  for (const std::string& line : c.absent) EXPECT_EQ(out->log.CountContaining(line), 0u) << line;
}

// Number and setting lie at offsets 2 and 3, the endpoint count at offset 4. Four bytes are thus
// enough to name and order an interface but not to count its endpoints. With three bytes the
// number 7 is there but its setting is not, so neither the order nor the title may use it. A
// bLength of 0 cannot move the walk forward; it stops there, interface 0 is left with 0 of 1
// endpoints, and interface 1 is never reached.
INSTANTIATE_TEST_SUITE_P(
    Variants, CorruptInterfaceSetTest,
    testing::Values(
        CorruptCase{"an interface of length 10",
                    ConfigurationSet(1, {{10, 4, 0, 0, 0, 0xFF, 0, 0, 0, 0}}),
                    {50},
                    {"Incorrect interface descriptor length : 0xA\n"}},
        CorruptCase{"a 4-byte interface last in the set",
                    ConfigurationSet(2, {Interface(0, 0, 0), {4, 4, 1, 0}}),
                    {50},
                    {"Incorrect interface descriptor length : 0x4\n",
                     "Testing Interface number : 0x1 Alternate setting : 0x0\n"},
                    {"No. of endpoints"}},
        CorruptCase{"a 3-byte interface last in the set is not ordered",
                    ConfigurationSet(2, {Interface(0, 0, 0), {3, 4, 7}}),
                    {50},
                    {"Incorrect interface descriptor length : 0x3\n"},
                    {"not in sequential order", "Testing Interface number : 0x7"}},
        CorruptCase{"bLength 0 ends the walk",
                    ConfigurationSet(2, {Interface(0, 0, 1), {0, 5, 0x81, 2, 0, 2, 0}, Interface(1, 0, 0)}),
                    {56},
                    {"No. of endpoints found 0x0, Interface->bNumEndpoints 0x1\n"},
                    {"Testing Interface number : 0x1"}}),
    kxtest::CaseName{});

// A descriptor too short for its number and setting: only its length and
// type are judged, and nothing of what it lacks is shown, counted or asked.
TEST(CorruptInterfaceSetTest, AThreeByteInterfaceHasOnlyItsLengthJudged) {
  FakeDevice device;
  // Selection is switched on so that the empty list of SET_INTERFACE requests below comes from the
  // short descriptor and not from the default.
  device.selects = true;
  const auto out = CheckSet(ConfigurationSet(1, {{3, 4, 0}, Endpoint(0x81, 0x02, 0x200, 0)}), device);
  EXPECT_EQ(out->log.usb2, std::vector<uint32_t>{50});
  for (const char* absent : {"Testing Interface", "bAlternateSetting", "bNumEndPoints", "iInterface", "No. of endpoints"}) {
    EXPECT_EQ(out->log.CountContaining(absent), 0u) << absent;
  }
  EXPECT_EQ(device.classesShown, 0);
  EXPECT_TRUE(device.sets.empty());
}

// A short interface declares no endpoints: those that follow it are not
// held against a count it does not hold.
TEST(CorruptInterfaceSetTest, AFourByteInterfaceIsNotCountedAgainstItsEndpoints) {
  FakeDevice device;
  const auto out = CheckSet(ConfigurationSet(1, {{4, 4, 0, 0}, Endpoint(0x81, 0x02, 0x200, 0)}), device);
  // Row 50 alone: a row 56 here would mean that the one endpoint found was compared with a count
  // the four bytes do not hold.
  EXPECT_EQ(out->log.usb2, std::vector<uint32_t>{50});
  EXPECT_EQ(out->log.CountContaining("bAlternateSetting : 0x0"), 1u);
  EXPECT_EQ(out->log.CountContaining("bNumEndPoints"), 0u);
}

// An overlong last descriptor ends the walk without a verdict of its own
// (the configuration check fails the set); what was walked passes.
TEST(CorruptInterfaceSetTest, AnOverlongLastDescriptorEndsTheWalkQuietly) {
  FakeDevice device;
  // The last descriptor claims 0x20 bytes, 32 in decimal, but only 5 are left in the set. Its
  // number and setting are present, yet it must not get a title, so just one is expected.
  const auto out = CheckSet(ConfigurationSet(1, {Interface(0, 0, 0), {0x20, 4, 1, 0, 0}}), device);
  EXPECT_FALSE(out->status.Failed());
  EXPECT_EQ(out->log.CountContaining("Testing Interface number"), 1u);
}

// ---- bandwidth and speed

TEST(InterfaceBandwidthTest, AFailedCheckLogsTheRowOfItsKind) {
  // Kind 1 maps to row 43 and kind 0 to row 55. The first pair is typed in full so that the type
  // of the list can be deduced.
  for (const auto& [kind, row] : {std::pair<uint8_t, uint32_t>{1, 43}, {0, 55}}) {
    FakeDevice device;
    device.bandwidth = kFailed;
    device.bandwidthKind = kind;
    const auto out = CheckSet(kOrdered, device);
    EXPECT_TRUE(out->log.Has("Bandwidth check failed\n"));
    // One row although kOrdered has two interfaces with a setting 0: the failure is reported once
    // for the set, not once per interface.
    EXPECT_EQ(out->log.usb2, std::vector<uint32_t>{row});
    EXPECT_TRUE(out->status.Failed());
    // The walk goes on.
    EXPECT_EQ(out->log.CountContaining("Testing Interface number"), 3u);
  }
}

TEST(InterfaceBandwidthTest, ASpeedThatCannotBeReadAbortsBeforeAnyCheck) {
  FakeDevice device;
  device.speed = std::nullopt;
  const auto out = CheckSet(kOrdered, device);
  EXPECT_TRUE(out->status.Aborted());
  EXPECT_FALSE(out->status.Failed());
  // An assertion that stops the test, because the next lines index the first element. Exactly one
  // line also shows that no descriptor was reported.
  ASSERT_EQ(out->log.lines.size(), 1u);
  EXPECT_EQ(out->log.lines[0].text, "Unable to get device speed\n");
  EXPECT_EQ(out->log.lines[0].status, TEST_STATUS_ABORT);
}

// ---- SET_INTERFACE and GET_INTERFACE

struct SelectCase {
  const char* name;
  RETURN_CODE setResult;
  RETURN_CODE getResult;
  std::optional<uint8_t> getAnswer;
  std::vector<uint32_t> rows;
  // The warning is kept apart from the rows because a refused SET_INTERFACE can warn without
  // logging one.
  bool warned;
};

class InterfaceSelectTest : public testing::TestWithParam<SelectCase> {};

TEST_P(InterfaceSelectTest, EachSettingIsSetAndReadBack) {
  const SelectCase& c = GetParam();
  FakeDevice device;
  device.selects = true;
  device.setResult = c.setResult;
  device.getResult = c.getResult;
  device.getAnswer = c.getAnswer;
  const auto out = CheckSet(kOrdered, device);
  // The same three requests are expected in every case, so a failed answer for one setting must
  // not keep the next from being selected.
  EXPECT_EQ(device.sets, (std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {0, 1}, {1, 0}}));
  EXPECT_EQ(out->log.usb2, c.rows);
  EXPECT_EQ(out->status.Failed(), !c.rows.empty());
  // The status is a set of bits, and a warning can stand beside a failure, so the bit is masked
  // out instead of comparing the whole value.
  EXPECT_EQ((out->status.Value() & TEST_STATUS_WARNING) != 0, c.warned);
}

// Rows follow the walk over 0/0, 0/1 and 1/0. A failed GET_INTERFACE gives row 53 for each,
// without a row 54 for the unread answer; an answer of 5 matches none of the settings and gives
// row 54 three times.
INSTANTIATE_TEST_SUITE_P(
    Answers, InterfaceSelectTest,
    testing::Values(SelectCase{"set and read back", 0, 1, std::nullopt, {}, false},
                    // Interface 0 has alternate settings: both of its SET_INTERFACE
                    // failures fail; interface 1 has one setting and only warns.
                    SelectCase{"SET_INTERFACE stalls", kStall, 1, std::nullopt, {47, 47}, true},
                    SelectCase{"GET_INTERFACE stalls", 0, kStall, std::nullopt, {53, 53, 53}, false},
                    SelectCase{"GET_INTERFACE answers another setting", 0, 1, 5, {54, 54, 54}, false}),
    kxtest::CaseName{});

TEST(InterfaceSelectTest, AFailedSetOnAnInterfaceWithOneSettingOnlyWarns) {
  FakeDevice device;
  device.selects = true;
  device.setResult = kStall;
  const auto out = CheckSet(ConfigurationSet(1, {Interface(0, 0, 0)}), device);
  EXPECT_TRUE(out->log.Has("SetInterface with interface number : 0x0 failed.\n"));
  EXPECT_FALSE(out->status.Failed());
  EXPECT_NE(out->status.Value() & TEST_STATUS_WARNING, 0u);
  // After a refused SET_INTERFACE there is nothing to read back, so GET_INTERFACE must not be
  // sent.
  EXPECT_TRUE(device.gets.empty());
}

TEST(InterfaceSelectTest, NothingIsSentWhenTheTestDoesNotSelectSettings) {
  FakeDevice device;
  const auto out = CheckSet(kOrdered, device);
  EXPECT_TRUE(device.sets.empty());
  EXPECT_TRUE(device.gets.empty());
}

struct WhenCase {
  const char* name;
  uint8_t state;
  bool otherSpeed;
  bool hub;
  bool selects;
};

class InterfaceSelectWhenTest : public testing::TestWithParam<WhenCase> {};

TEST_P(InterfaceSelectWhenTest, OnlyAConfiguredDeviceAtItsOwnSpeedThatIsNotAHub) {
  const WhenCase& c = GetParam();
  EXPECT_EQ(hsdev::SelectsInterfaceSettings(c.state, c.otherSpeed, c.hub), c.selects);
}

// "configured" is the one combination that selects. The others each change a single input from it,
// so a failing case points straight at the condition that broke.
INSTANTIATE_TEST_SUITE_P(States, InterfaceSelectWhenTest,
                         testing::Values(WhenCase{"configured", 2, false, false, true},
                                         WhenCase{"default", 0, false, false, false},
                                         WhenCase{"addressed", 1, false, false, false},
                                         WhenCase{"other speed", 2, true, false, false},
                                         WhenCase{"hub", 2, false, true, false}),
                         kxtest::CaseName{});

}  // namespace interface_descriptor_cases
