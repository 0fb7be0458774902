/*
 * Runs ssdev::CheckInterfaces over hand-built configuration sets and compares the logged tags and
 * lines, the status word and the requests sent with what each set should give. The device is
 * reached through the callbacks of InterfaceTestServices, which a fake supplies and records. Runs
 * in the unconfigured state judge the descriptors, and configured runs also follow the set, get
 * and halt requests. A test that needs one odd answer replaces that callback before the call.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <ssdevtests/checks.h>

#include "recording_log.h"

namespace {

using namespace ssdevtest;

// A device that keeps the alternate setting of each interface and records
// the requests it gets.
struct FakeInterfaces {
  // An interface that was never set reads as 0 through operator[], which matches a device that
  // starts in its default setting.
  std::map<uint8_t, uint8_t> current;
  bool stallSetInterface = false;
  bool stallGetInterface = false;
  std::vector<std::string> requests;
  std::vector<uint8_t> halted;

  // The callbacks capture this, so the fake must outlive the services it returns. They read the
  // stall flags when called, so a flag set after this call still takes effect.
  ssdev::InterfaceTestServices Services(bool configured, bool halt = false) {
    ssdev::InterfaceTestServices s;
    s.configured = configured;
    s.haltEndpoints = halt;
    // Succeeds without leaving a record, so the requests list holds interface requests only.
    s.checkString = [](uint8_t, const char*) -> RETURN_CODE { return 0; };
    s.getInterface = [this](uint8_t number, uint8_t& alternate) -> RETURN_CODE {
      // Recorded before the stall check, so a refused request is listed too.
      requests.push_back("get " + std::to_string(number));
      if (stallGetInterface) return checkkit::kStallError;
      alternate = current[number];
      // A good GetInterface returns 1, the length of its one-byte answer, while a good
      // SetInterface returns 0.
      return 1;
    };
    s.setInterface = [this](uint8_t number, uint8_t alternate) -> RETURN_CODE {
      requests.push_back("set " + std::to_string(number) + "/" + std::to_string(alternate));
      if (stallSetInterface) return checkkit::kStallError;
      // Reached only when the request did not stall, so a refused SetInterface leaves the old
      // setting in force.
      current[number] = alternate;
      return 0;
    };
    s.haltEndpointTest = [this](uint8_t address) -> RETURN_CODE {
      halted.push_back(address);
      return 0;
    };
    return s;
  }
};

// Gives each test its own log, status word and fake. Set the stall flags on device before calling
// Check, which runs the whole walk at once.
struct InterfaceRun {
  RecordingLog log;
  checkkit::TestStatusWord status;
  FakeInterfaces device;
  void Check(const Bytes& set, bool configured, bool halt = false) {
    ssdev::CheckInterfaces(log, status, set, device.Services(configured, halt));
  }
};

// The eight expected requests are one opening read, a set and a read back for each of the three
// settings, and one restoring set. Interface 0 has a single setting and gets no restore.
TEST(InterfaceDescriptorTest, AGoodConfiguredSetPassesAndSelectsEachSetting) {
  const Bytes set = ConfigurationSet(2, {Interface(0, 0, 0), Interface(1, 0, 0), Interface(1, 1, 0)});
  InterfaceRun run;
  run.Check(set, true);
  EXPECT_TRUE(run.log.usb3.empty());
  EXPECT_EQ(run.status.Value(), 1u);
  // Interface 1 goes back to alternate setting 0 once, after its last setting.
  EXPECT_EQ(run.device.requests, (std::vector<std::string>{"get 0", "set 0/0", "get 0", "set 1/0", "get 1", "set 1/1",
                                                           "get 1", "set 1/0"}));
  EXPECT_EQ(run.device.current[1], 0);
}

// Alternate settings follow each other by bAlternateSetting, whatever number
// of endpoints each one has.
TEST(InterfaceDescriptorTest, AlternateSettingsWithEndpointsFollowInOrder) {
  // The set declares one interface although it holds two interface descriptors, since alternate
  // settings share a number. Endpoint 0x81 may appear in both, because only one setting is active
  // at a time.
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, 2, 1024, 0), Companion(0, 0, 0),
                                         Endpoint(0x02, 2, 1024, 0), Companion(0, 0, 0), Interface(0, 1, 1),
                                         Endpoint(0x81, 2, 1024, 0), Companion(0, 0, 0)});
  InterfaceRun run;
  run.Check(set, false);
  EXPECT_TRUE(run.log.usb3.empty());
  EXPECT_FALSE(run.status.Failed());
}

TEST(InterfaceDescriptorTest, TheAddressedStateSendsNoRequest) {
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 0), Interface(0, 1, 0)});
  InterfaceRun run;
  run.Check(set, false, true);
  EXPECT_TRUE(run.device.requests.empty());
  EXPECT_TRUE(run.device.halted.empty());
  // The string test runs for each setting, not each interface, so one interface with two settings
  // logs the line twice.
  EXPECT_EQ(run.log.CountContaining("Running TD 9.8 : String Descriptor Test for iInterface"), 2u);
}

// The tags must match exactly and in order, while errorLines names only lines that must be present
// among others.
struct NumberingCase {
  const char* name;
  Bytes set;
  std::vector<uint32_t> tags;
  std::vector<std::string> errorLines;
};

class InterfaceNumberingTest : public testing::TestWithParam<NumberingCase> {};

TEST_P(InterfaceNumberingTest, FailsWithItsTagsAndWalksOn) {
  const NumberingCase& c = GetParam();
  InterfaceRun run;
  // Unconfigured, so the verdict rests on the descriptors and no device answer can add a tag.
  run.Check(c.set, false);
  EXPECT_EQ(run.log.usb3, c.tags) << c.name;
  // A wrong length or type fails through its assertion only; the word stays.
  EXPECT_EQ(run.status.Failed(), c.tags != std::vector<uint32_t>{283}) << c.name;
  for (const std::string& line : c.errorLines) EXPECT_TRUE(run.log.Has(line)) << c.name << ": " << line;
}

// Each set is shaped to keep other tags out. With interfaces 0, 1 and 3 the count is 4, so number
// 3 stays in range and 280 is not logged, but 3 is not 1 + 1 = 2 and the two ordering tags follow.
// With a count of 1 the highest number allowed is 0, so interface 1 gives 280.
INSTANTIATE_TEST_SUITE_P(
    Sets, InterfaceNumberingTest,
    testing::Values(
        NumberingCase{"first interface is 1",
                      ConfigurationSet(2, {Interface(1, 0, 0)}),
                      {279},
                      {}},
        NumberingCase{"interfaces 0, 1, 3",
                      ConfigurationSet(4, {Interface(0, 0, 0), Interface(1, 0, 0), Interface(3, 0, 0)}),
                      {278, 269},
                      {"Interface number 3 not in sequential order\n",
                       "Interface number 3 is not one greater than the previous Interface number 1\n"}},
        NumberingCase{"alternate settings 0 and 2",
                      ConfigurationSet(1, {Interface(0, 0, 0), Interface(0, 2, 0)}),
                      {277},
                      {"Alternate setting 2 not in sequential order for Interface number 0\n"}},
        NumberingCase{"next interface without a default setting",
                      ConfigurationSet(2, {Interface(0, 0, 0), Interface(1, 1, 0)}),
                      {78, 282},
                      {"Interface number 1 found with no default setting\n"}},
        NumberingCase{"number beyond bNumInterfaces",
                      ConfigurationSet(1, {Interface(0, 0, 0), Interface(1, 0, 0)}),
                      {280},
                      {"Interface number 1 is greater than the maximum allowed, as bNumInterfaces is 1\n"}},
        NumberingCase{"endpoint count",
                      ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, 2, 1024, 0)}),
                      {281},
                      {"No. of endpoints found : 1, Interface->bNumEndpoints : 2\n"}},
        NumberingCase{"descriptor fields",
                      ConfigurationSet(1, {{10, 4, 0, 0, 0, 0xFF, 0, 0, 0, 0}}),
                      {283},
                      {"Incorrect Interface descriptor length : 0x0a\n"}},
        // Eight bytes (no iInterface): judged as an interface, never dropped.
        NumberingCase{"lone short interface",
                      ConfigurationSet(1, {{8, 4, 0, 0, 0, 0xFF, 0, 0}}),
                      {283},
                      {"Incorrect Interface descriptor length : 0x08\n"}},
        NumberingCase{"no interface", ConfigurationSet(0, {}), {284}, {"Could not find an Interface descriptor\n"}}));

// With no alternate setting to choose, a stall is tolerated: no tag is logged, and the status
// keeps the 1 of a passing run and gains 0x08000000.
TEST(InterfaceDescriptorTest, AStalledSingleSettingIsAWarning) {
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 0)});
  InterfaceRun run;
  run.device.stallSetInterface = true;
  run.device.stallGetInterface = true;
  run.Check(set, true);
  EXPECT_TRUE(run.log.usb3.empty());
  EXPECT_EQ(run.status.Value(), 0x08000001u);
  EXPECT_TRUE(run.log.Has("Warning : Set Interface failed for Interface number : 0 Alternate setting : 0\n"));
}

TEST(InterfaceDescriptorTest, AStalledAlternateSettingFails) {
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 0), Interface(0, 1, 0)});
  InterfaceRun run;
  run.device.stallSetInterface = true;
  run.Check(set, true);
  // One tag for each setting: once an interface has an alternate, a stall on setting 0 counts as
  // well.
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{147, 147}));
  EXPECT_TRUE(run.status.Failed());
  // The restore is tried even so and changes no verdict.
  EXPECT_TRUE(run.log.Has("SetInterface failed\n"));
}

TEST(InterfaceDescriptorTest, AStalledGetInterfaceOfAnAlternateSettingFails) {
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 0), Interface(0, 1, 0)});
  InterfaceRun run;
  // SetInterface still succeeds here, so the failure can come only from GetInterface.
  run.device.stallGetInterface = true;
  run.Check(set, true);
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{74, 74}));
  EXPECT_TRUE(run.status.Failed());
}

TEST(InterfaceDescriptorTest, GetInterfaceDisagreeingWithTheSetFails) {
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 0), Interface(0, 1, 0)});
  InterfaceRun run;
  ssdev::InterfaceTestServices services = run.device.Services(true);
  // Answers 0 whatever was set, which agrees with setting 0 and disagrees with setting 1, hence a
  // single tag 75.
  services.getInterface = [](uint8_t, uint8_t& alternate) -> RETURN_CODE {
    alternate = 0;
    return 1;
  };
  // Called directly, because Check would build fresh services and lose the replaced callback.
  ssdev::CheckInterfaces(run.log, run.status, set, services);
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{75}));
  EXPECT_TRUE(run.status.Failed());
}

// The second Endpoint argument carries the transfer type: 2 is bulk, 3 interrupt and 1
// isochronous. So 0x81 and 0x82 are halted and 0x83 is passed over.
TEST(InterfaceDescriptorTest, HaltFlagTestsBulkAndInterruptAndSkipsIsochronous) {
  const Bytes set =
      ConfigurationSet(1, {Interface(0, 0, 3), Endpoint(0x81, 2, 1024, 0), Companion(0, 0, 0),
                           Endpoint(0x82, 3, 64, 4), Companion(0, 0, 64), Endpoint(0x83, 1, 1024, 1),
                           Companion(0, 0, 1024)});
  InterfaceRun run;
  run.Check(set, true, true);
  EXPECT_EQ(run.device.halted, (std::vector<uint8_t>{0x81, 0x82}));
  EXPECT_TRUE(run.log.Has("Control/Isochronous endpoint. Halt Endpoint Test skipped\n"));
  EXPECT_FALSE(run.log.Has("Halt Endpoint Test failed\n")) << "a passing halt says nothing of a failure";
  EXPECT_EQ(run.status.Value(), 1u);
}

TEST(InterfaceDescriptorTest, AFailedHaltFailsTheTest) {
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 1), Endpoint(0x81, 2, 1024, 0), Companion(0, 0, 0)});
  InterfaceRun run;
  ssdev::InterfaceTestServices services = run.device.Services(true, true);
  // Takes the place of the recording callback, so the outcome is read from the status and the log
  // rather than from the halted list.
  services.haltEndpointTest = [](uint8_t) -> RETURN_CODE { return checkkit::kStallError; };
  ssdev::CheckInterfaces(run.log, run.status, set, services);
  EXPECT_TRUE(run.status.Failed());
  EXPECT_TRUE(run.log.Has("Halt Endpoint Test failed\n"));
}

}  // namespace
