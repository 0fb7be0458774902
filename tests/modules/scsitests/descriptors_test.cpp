// The walks over a configuration set (bounded at every bLength), the UAS
// interface search, the descriptor dump against its golden file, and the
// descriptor tests over good sets and each corrupt variant.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <scsitests/descriptors.h>

#include "recording_log.h"

namespace {

using namespace uas;
using namespace uastest;

// ---- walks ----

TEST(Walk, StepsByLengthAndStopsAtAnUnwalkableOne) {
  // The configuration descriptor takes bytes 0 to 8 and the first interface descriptor bytes 9 to
  // 17, so the first endpoint descriptor is at 18. The cases below damage the length byte at
  // offset 9.
  const Bytes set = GoodSet(false);
  EXPECT_EQ(NextDescriptor(set, 0), std::optional<size_t>(9));
  EXPECT_EQ(NextOfType(set, 0, kEndpointType), std::optional<size_t>(18));
  // bLength 0 and 1 end the walk (no endless loop); so does one that runs past the set.
  for (uint8_t length : {0, 1}) {
    Bytes bad = set;
    bad[9] = length;
    EXPECT_EQ(NextDescriptor(bad, 9), std::nullopt) << int(length);
    EXPECT_EQ(NextOfType(bad, 0, kEndpointType), std::nullopt) << int(length);
  }
  Bytes overlong = set;
  // From offset 9 this length leads to 9 + (size - 9) = size, exactly the end of the set. No
  // descriptor can start there, so the walk reports none instead of returning an offset just past
  // the data.
  overlong[9] = static_cast<uint8_t>(set.size() - 9);  // as long as the rest: the walk ends there
  EXPECT_EQ(NextDescriptor(overlong, 9), std::nullopt);
  EXPECT_EQ(NextDescriptor(set, set.size()), std::nullopt);
}

TEST(Walk, AFieldIsReadWithinItsDescriptorAndTheSet) {
  const Bytes set = GoodSet(false);
  // Byte 5 of an interface descriptor is its class, 0x08 for mass storage. Reads outside the
  // descriptor or the set give 0 instead of failing, so callers need no bounds checks of their
  // own.
  EXPECT_EQ(Field(set, 9, 5), 0x08);
  EXPECT_EQ(Field(set, 9, 9), 0);  // past bLength 9: the next descriptor is not read as this one
  // Twelve bytes leave only offsets 9 to 11 of the interface descriptor. Its field 2 is the last
  // byte present, and field 5 would be at offset 14. The descriptor still claims nine bytes, so
  // the set's own size has to be checked too.
  const Bytes cut(set.begin(), set.begin() + 12);
  EXPECT_EQ(Field(cut, 9, 2), 0x00);
  EXPECT_EQ(Field(cut, 9, 5), 0);  // past the set
  EXPECT_EQ(Field(cut, 40, 0), 0);
}

TEST(FindUasInterface, FindsEachInTurnAndSkipsBulkOnly) {
  // Two interfaces, each with a bulk-only setting 0 and a UAS setting 1. The search must step over
  // settings 0 and the endpoint descriptors in between.
  const Bytes set = ConfigurationSet(
      2, {Interface(0, 0, 2, 0x50), Endpoint(0x81), Endpoint(0x02), Interface(0, 1, 4), UasPipes(false),
          Interface(1, 0, 4, 0x50), Interface(1, 1, 4), UasPipes(false)});
  const std::optional<size_t> first = FindUASInterface(set, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(Field(set, *first, 2), 0);
  EXPECT_EQ(Field(set, *first, 3), 1);
  // The search begins after the offset it is given, so passing the last hit finds the next one. A
  // caller can loop until it gets no value without meeting the same interface twice.
  const std::optional<size_t> second = FindUASInterface(set, *first);
  ASSERT_TRUE(second);
  EXPECT_EQ(Field(set, *second, 2), 1);
  EXPECT_EQ(FindUASInterface(set, *second), std::nullopt);
}

TEST(FindUasInterface, OnlyTheFullTripleCounts) {
  // Each set has one value wrong: the protocol (0x50), the class (0xFF) or the subclass (0x05).
  // The helper's defaults form the matching triple, as the last check shows.
  for (const Bytes& iface : {Interface(0, 0, 4, 0x50), Interface(0, 0, 4, 0x62, 0xFF), Interface(0, 0, 4, 0x62, 0x08, 0x05)}) {
    EXPECT_EQ(FindUASInterface(ConfigurationSet(1, {iface}), 0), std::nullopt);
  }
  EXPECT_TRUE(FindUASInterface(ConfigurationSet(1, {Interface(0, 0, 4)}), 0));
}

// ---- dump ----

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string rather than an error, so the caller has to
  // check for that.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Dump, MatchesTheGoldenFile) {
  Bytes set = GoodSet(true);
  // Type 0x0B has no special meaning to this test beyond being neither interface nor endpoint; it
  // makes the golden file cover how the dump shows such a descriptor.
  set.insert(set.end(), {5, 0x0B, 1, 2, 3});  // a descriptor of another type
  // The five added bytes change the total length held in bytes 2 and 3. Only the low byte is
  // rewritten, which is enough as long as the set stays below 256 bytes.
  set[2] = static_cast<uint8_t>(set.size());
  std::string all;
  for (const std::string& block : DescriptorDump(set)) all += block;
  const std::string golden = ReadFile(std::string(KX_SCSITESTS_GOLDEN_DIR) + "/uas_ss_descriptors.txt");
  // Stops here when the golden file is missing or empty, which would otherwise show up as a
  // confusing difference in the whole text.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(all, golden);
}

TEST(Dump, NothingBeforeTheFirstInterfaceNorWithoutOne) {
  // An endpoint that comes before any interface belongs to nothing and is left out. An interface
  // without endpoints still gives one block of its own.
  EXPECT_TRUE(DescriptorDump(ConfigurationSet(0, {Endpoint(0x81)})).empty());
  const std::vector<std::string> dump = DescriptorDump(ConfigurationSet(1, {Interface(0, 0, 0)}));
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_TRUE(dump[0].starts_with("INTERFACE\nbAlternateSetting: 0x00\n"));
}

// ---- TD 4.1 ----

Bytes DeviceDescriptor(uint8_t cls, uint8_t subclass, uint8_t protocol) {
  // Class, subclass and protocol land in bytes 4, 5 and 6. The other fields are fixed filler for
  // these tests, and the first byte is the descriptor's length, 18, the same number a complete
  // read returns.
  return {18, 1, 0x20, 0x03, cls, subclass, protocol, 9, 0x5C, 0x7A, 1, 0x4B, 0, 1, 1, 2, 3, 1};
}

TEST(DeviceDescriptorTest, ClassZeroPasses) {
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  // The third argument is the number of bytes read. 18 is the full descriptor, so its fields may
  // be judged.
  CheckDeviceDescriptor(log, status, 18, DeviceDescriptor(0, 0, 0));
  EXPECT_EQ(status, TEST_STATUS_SUCCESS);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Class : 00h\nSubclass : 00h\nProtocol : 00h\n"});
  EXPECT_TRUE(log.rows.empty());
}

struct ClassCase {
  Bytes descriptor;
  // The expected error lines in the order they are logged: class, subclass, protocol.
  std::vector<std::string> errors;
};

class DeviceClassTest : public testing::TestWithParam<ClassCase> {};

TEST_P(DeviceClassTest, EachNonZeroFieldIsNamedAndTheRowLoggedOnce) {
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  CheckDeviceDescriptor(log, status, 18, GetParam().descriptor);
  // The failure is OR-ed into the status the caller passed in, so the result still carries what
  // was there before.
  EXPECT_EQ(status, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL);
  EXPECT_EQ(log.TextsAt(TEST_STATUS_ERROR), GetParam().errors);
  // Three wrong fields give three error lines but one row, since all of them break the same
  // requirement. The information line with the values is written in the failing case as well.
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1193});
  EXPECT_EQ(log.TextsAt(TEST_STATUS_INFO).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DeviceClassTest,
    testing::Values(ClassCase{DeviceDescriptor(0xEF, 0x02, 0x01),
                              {"Bad Device Class:  must be 0.", "Bad Device Sub-Class:  must be 0.",
                               "Bad Device Protocol:  must be 0."}},
                    ClassCase{DeviceDescriptor(0x08, 0, 0), {"Bad Device Class:  must be 0."}},
                    ClassCase{DeviceDescriptor(0, 0x06, 0), {"Bad Device Sub-Class:  must be 0."}},
                    ClassCase{DeviceDescriptor(0, 0, 0x62), {"Bad Device Protocol:  must be 0."}}));

TEST(DeviceDescriptorTest, AShortOrFailedReadAbortsAndFails) {
  // A short count of 8 and a failing code are treated alike. The descriptor passed along is
  // complete and correct, which shows that the return value decides and the bytes are not looked
  // at.
  for (RETURN_CODE read : {RETURN_CODE{8}, static_cast<RETURN_CODE>(0x80004008u)}) {
    RecordingLog log;
    TEST_STATUS status = TEST_STATUS_SUCCESS;
    CheckDeviceDescriptor(log, status, read, DeviceDescriptor(0, 0, 0));
    EXPECT_EQ(status, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL | TEST_STATUS_ABORT);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Could not get Device descriptor."});
    EXPECT_TRUE(log.rows.empty());
  }
}

// ---- TD 4.2 ----

TEST(ConfigurationDescriptorTest, InterfacesCounted) {
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  // The number comes from the configuration descriptor's own count. The alternate settings in the
  // set belong to one interface and do not raise it.
  CheckConfigurationDescriptor(log, status, GoodSet(true));
  EXPECT_EQ(status, TEST_STATUS_SUCCESS);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Number of interfaces : 1\n"});
}

TEST(ConfigurationDescriptorTest, NoInterfacesFailsWithBothRows) {
  // The first set does hold an interface descriptor but declares a count of 0, so the declared
  // count is what fails. The second ends after four bytes, before the count in byte 4, which
  // therefore reads as 0.
  for (const Bytes& set : {ConfigurationSet(0, {Interface(0, 1, 4)}), Bytes{9, 2, 4, 0}}) {
    RecordingLog log;
    TEST_STATUS status = TEST_STATUS_SUCCESS;
    CheckConfigurationDescriptor(log, status, set);
    EXPECT_EQ(status, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"No interfaces supported\n"});
    EXPECT_EQ(log.rows, (std::vector<uint32_t>{303, 1194}));
  }
}

// ---- TD 4.3 ----

TEST(InterfaceDescriptorTest, ABulkOnlyThenUasSettingPasses) {
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  // The bulk-only setting has two endpoints and still passes, because the minimum of four applies
  // to UAS interfaces only and one of those is found.
  CheckInterfaceDescriptors(log, status, GoodSet(true));
  EXPECT_EQ(status, TEST_STATUS_SUCCESS);
  EXPECT_TRUE(log.Has("Class: 08h\nSubclass: 06h\nProtocol: 50h\nNumber of endpoints: 2\n"));
  EXPECT_TRUE(log.Has("Found 1 UAS Interface descriptor(s)\n"));
  EXPECT_EQ(log.StatusOf("All UAS Interface descriptors have at least 4 endpoints\n"), TEST_STATUS_INFO);
  EXPECT_TRUE(log.rows.empty());
}

TEST(InterfaceDescriptorTest, ALaterUasSettingWithTwoEndpointsNamesTheRow) {
  // The first interface is bulk-only and in order, so the short UAS setting is met later, in the
  // search over all of them. Its failure logs row 1197, unlike a short first interface.
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 2, 0x50), Endpoint(0x81), Endpoint(0x02), Interface(0, 1, 2),
                                         Pipe(0x01, 1, false), Pipe(0x82, 2, false)});
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  CheckInterfaceDescriptors(log, status, set);
  EXPECT_EQ(status, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL);
  EXPECT_EQ(log.TextsAt(TEST_STATUS_ERROR),
            (std::vector<std::string>{"bNumEndpoints = 2 (should be at least 4).",
                                      "Not all UAS Interface descriptors have at least 4 endpoints\n"}));
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1197});
}

TEST(InterfaceDescriptorTest, TheFirstInterfaceWithThreeEndpointsFailsWithoutARow) {
  // Here the very first interface is the UAS one and has three endpoints. This is reported by a
  // separate check with its own message and no row, and it still fails the test.
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 3), Pipe(0x01, 1, false), Pipe(0x82, 2, false)});
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  CheckInterfaceDescriptors(log, status, set);
  EXPECT_EQ(status, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL);
  EXPECT_TRUE(log.Has("numEndpoints is not >= 4. numEndpoints: 3"));
  EXPECT_TRUE(log.rows.empty());
}

TEST(InterfaceDescriptorTest, NoUasInterfaceAbortsWithoutFailing) {
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  CheckInterfaceDescriptors(log, status, ConfigurationSet(1, {Interface(0, 0, 2, 0x50), Endpoint(0x81)}));
  // A device without UAS is not a failing UAS device: the abort flag is set and the fail flag is
  // not. Having no interface descriptor at all is different and does fail.
  EXPECT_EQ(status, TEST_STATUS_SUCCESS | TEST_STATUS_ABORT);
  EXPECT_EQ(log.StatusOf("Could not find any UAS Interface descriptor\n"), TEST_STATUS_ABORT);
}

TEST(InterfaceDescriptorTest, NoInterfaceAtAllFailsWithItsRow) {
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  // The set holds an endpoint but no interface, so there is nothing to judge and row 323 is
  // logged.
  CheckInterfaceDescriptors(log, status, ConfigurationSet(0, {Endpoint(0x81)}));
  EXPECT_EQ(status, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{323});
}

// ---- TD 4.4 ----

struct PipeSetCase {
  const char* name;
  Bytes set;
  // A failing case can still expect no missing pipes, so the verdict and the closing line are
  // stated separately.
  bool fails;
  std::vector<std::string> errors;
  bool fourFound = false;  // the closing line says one of each was found
};

class PipeDescriptorTest : public testing::TestWithParam<PipeSetCase> {};

TEST_P(PipeDescriptorTest, Verdict) {
  const PipeSetCase& c = GetParam();
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  CheckPipeDescriptors(log, status, c.set);
  EXPECT_EQ(status, c.fails ? TEST_STATUS_SUCCESS | TEST_STATUS_FAIL : TEST_STATUS_SUCCESS);
  EXPECT_EQ(log.TextsAt(TEST_STATUS_ERROR), c.errors);
  EXPECT_TRUE(log.rows.empty());
  // The closing line is expected in each passing case, and also in a failing one that sets
  // fourFound, as with a duplicate pipe. Elsewhere it must be absent, so a wrong success message
  // is caught too.
  EXPECT_EQ(log.Has("One of each endpoint-pipe set (command, data-out, status, data-in) was found"),
            !c.fails || c.fourFound);
}

const char* const kNotEnough = "Not enough endpoint-pipe set (command, data-out, status, data-in) was found";

// In an endpoint address bit 7 marks the IN direction: 0x82 is IN, 0x02 is OUT. The pipe IDs are 1
// command, 2 status, 3 data-in and 4 data-out, so ID 2 on address 0x02 contradicts its direction.
// The interrupt endpoint carries a pipe ID as well, yet it is skipped and does not count as a
// second status pipe.
INSTANTIATE_TEST_SUITE_P(
    Sets, PipeDescriptorTest,
    testing::Values(
        PipeSetCase{"GoodSs", GoodSet(true), false, {}, true},
        PipeSetCase{"GoodHs", GoodSet(false), false, {}, true},
        PipeSetCase{"LastWithoutPipeUsage",
                    ConfigurationSet(1, {Interface(0, 0, 4), Pipe(0x01, 1, true, 0), Pipe(0x82, 2, true),
                                         Pipe(0x83, 3, true), Endpoint(0x04), Companion(4)}),
                    true,
                    {"Failed to get next pipe descriptor\n", kNotEnough}},
        // The duplicate still counts toward the four.
        PipeSetCase{"DataInTwice",
                    ConfigurationSet(1, {Interface(0, 0, 4), Pipe(0x01, 1, false), Pipe(0x83, 3, false),
                                         Pipe(0x82, 3, false), Pipe(0x04, 4, false)}),
                    true,
                    {"More than one Data-in endpoint descriptor was found\n"},
                    true},
        PipeSetCase{"CommandTwice",
                    ConfigurationSet(1, {Interface(0, 0, 4), Pipe(0x01, 1, false), Pipe(0x03, 1, false),
                                         Pipe(0x82, 2, false), Pipe(0x83, 3, false)}),
                    true,
                    {"More than one Command endpoint descriptor was found\n"},
                    true},
        PipeSetCase{"StatusTwice",
                    ConfigurationSet(1, {Interface(0, 0, 4), Pipe(0x82, 2, false), Pipe(0x85, 2, false),
                                         Pipe(0x83, 3, false), Pipe(0x04, 4, false)}),
                    true,
                    {"More than one Status endpoint descriptor was found\n"},
                    true},
        PipeSetCase{"DataOutTwice",
                    ConfigurationSet(1, {Interface(0, 0, 4), Pipe(0x04, 4, false), Pipe(0x06, 4, false),
                                         Pipe(0x82, 2, false), Pipe(0x83, 3, false)}),
                    true,
                    {"More than one Data-out endpoint descriptor was found\n"},
                    true},
        PipeSetCase{"OutEndpointWithStatusPipe",
                    ConfigurationSet(1, {Interface(0, 0, 4), Pipe(0x01, 1, false), Pipe(0x02, 2, false),
                                         Pipe(0x83, 3, false), Pipe(0x04, 4, false)}),
                    true,
                    {"PipeID does not match previous OUT endpoint descriptor\n", kNotEnough}},
        PipeSetCase{"InterruptEndpointSkipped",
                    ConfigurationSet(1, {Interface(0, 0, 5), Endpoint(0x85, 0x03), PipeUsage(2), Pipe(0x01, 1, false),
                                         Pipe(0x82, 2, false), Pipe(0x83, 3, false), Pipe(0x04, 4, false)}),
                    false,
                    {},
                    true},
        PipeSetCase{"NoUasInterface", ConfigurationSet(1, {Interface(0, 0, 2, 0x50), Endpoint(0x81)}), true,
                    {kNotEnough}},
        PipeSetCase{"NoInterface", ConfigurationSet(0, {}), true, {"Could not find an Interface descriptor\n"}}),
    [](const testing::TestParamInfo<PipeSetCase>& info) { return std::string(info.param.name); });

// This has its own suite name because GoogleTest does not let a plain test share a suite with the
// tests of a parameterized fixture.
TEST(PipeDescriptorTestCount, NoUasInterfaceShowsZero) {
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  CheckPipeDescriptors(log, status, ConfigurationSet(1, {Interface(0, 0, 2, 0x50)}));
  EXPECT_TRUE(log.Has("Number of Endpoints found: 0"));
}

// ---- TD 4.5 ----

struct CompanionCase {
  const char* name;
  Bytes set;
  // 1 is full speed, 2 high speed, 3 SuperSpeed and 4 SuperSpeedPlus. No value means the speed
  // could not be determined; companions are then required, as at SuperSpeed.
  std::optional<uint32_t> speed;
  bool fails;
  std::string error;                   // the failure's line
  std::vector<std::string> maxStreams;  // the maxstream lines
};

class CompanionDescriptorTest : public testing::TestWithParam<CompanionCase> {};

// Unlike in the other descriptor tests, a failure found here replaces the earlier status instead
// of being OR-ed into it. Code that combines results must not expect the success value to remain.
TEST_P(CompanionDescriptorTest, Verdict) {
  const CompanionCase& c = GetParam();
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  CheckCompanionDescriptors(log, status, c.set, c.speed);
  EXPECT_EQ(status, c.fails ? TEST_STATUS_FAIL : TEST_STATUS_SUCCESS);  // a failure is fail alone
  EXPECT_EQ(log.TextsAt(TEST_STATUS_ERROR), c.fails ? std::vector<std::string>{c.error} : std::vector<std::string>{});
  std::vector<std::string> streams;
  // The colon in the search text matters: the closing line also speaks of the maxstream value but
  // has no colon after the word, so it is not collected.
  for (const std::string& text : log.Texts())
    if (text.find("maxstream:") != std::string::npos) streams.push_back(text);
  EXPECT_EQ(streams, c.maxStreams);
  EXPECT_TRUE(log.rows.empty());
}

const std::vector<std::string> kFourFour = {"Status endpoint maxstream: 4\n", "Data-in endpoint maxstream: 4\n",
                                            "Data-out endpoint maxstream: 4\n"};

// The arguments follow the pipe IDs 2, 3 and 4. The command pipe is fixed at 0 streams, and
// GoodSet-like cases pass with that, so only the other three pipes are held to the stream rules.
Bytes SsPipes(uint8_t status, uint8_t dataIn, uint8_t dataOut) {
  return ConfigurationSet(1, {Interface(0, 0, 4), Pipe(0x01, 1, true, 0), Pipe(0x82, 2, true, status),
                              Pipe(0x83, 3, true, dataIn), Pipe(0x04, 4, true, dataOut)});
}

// The checks stop at the first failure, and the logged lines show how far they came. A status
// value of 0 ends after one line, while a data-out value of 1 is reached after all three, since 1
// is not greater than 1. With 4, 5 and 5 each value is large enough and only the comparison
// between pipes fails. At high speed the rule is reversed: finding a companion is the error.
INSTANTIATE_TEST_SUITE_P(
    Sets, CompanionDescriptorTest,
    testing::Values(
        CompanionCase{"GoodSs", GoodSet(true), 3u, false, "", kFourFour},
        CompanionCase{"GoodSsPlus", GoodSet(true), 4u, false, "", kFourFour},
        CompanionCase{"SpeedUnknownNeedsCompanions", GoodSet(true), std::nullopt, false, "", kFourFour},
        CompanionCase{"GoodHs", GoodSet(false), 2u, false, "", {}},
        CompanionCase{"CompanionAtHighSpeed", GoodSet(true), 2u, true,
                      "Found companion descriptor on High Speed device\n", {}},
        CompanionCase{"NoCompanionAtSuperSpeed", GoodSet(false), 3u, true, "Failed to get Endpoint companion\n", {}},
        CompanionCase{"NoCompanionAtFullSpeed", GoodSet(false), 1u, true, "Failed to get Endpoint companion\n", {}},
        CompanionCase{"DataOutOneStream", SsPipes(4, 4, 1), 3u, true, "The maxstream value is not greater than 1\n",
                      {"Status endpoint maxstream: 4\n", "Data-in endpoint maxstream: 4\n",
                       "Data-out endpoint maxstream: 1\n"}},
        CompanionCase{"StatusNoStreams", SsPipes(0, 4, 4), 3u, true, "The maxstream value is not greater than 1\n",
                      {"Status endpoint maxstream: 0\n"}},
        CompanionCase{"FiveFiveFour", SsPipes(4, 5, 5), 3u, true,
                      "Data IN, Data OUT and Status pipes must support the same number of streams\n",
                      {"Status endpoint maxstream: 4\n", "Data-in endpoint maxstream: 5\n",
                       "Data-out endpoint maxstream: 5\n"}},
        CompanionCase{"DataInDiffers", SsPipes(4, 3, 4), 3u, true,
                      "Data IN, Data OUT and Status pipes must support the same number of streams\n",
                      {"Status endpoint maxstream: 4\n", "Data-in endpoint maxstream: 3\n",
                       "Data-out endpoint maxstream: 4\n"}},
        CompanionCase{"NoPipeUsage",
                      ConfigurationSet(1, {Interface(0, 0, 4), Endpoint(0x01), Companion(0)}), 3u, true,
                      "Failed to get Pipe Descriptor\n", {}},
        CompanionCase{"ThreeEndpoints",
                      ConfigurationSet(1, {Interface(0, 0, 3), Pipe(0x01, 1, true, 0), Pipe(0x82, 2, true),
                                           Pipe(0x83, 3, true)}),
                      3u, true, "Failed to get Endpoint descriptor\n",
                      {"Status endpoint maxstream: 4\n", "Data-in endpoint maxstream: 4\n"}},
        CompanionCase{"NoUasInterface", ConfigurationSet(1, {Interface(0, 0, 2, 0x50)}), 3u, false, "", {}}),
    [](const testing::TestParamInfo<CompanionCase>& info) { return std::string(info.param.name); });

TEST(CompanionDescriptorTestLines, TheClosingLineAtSuperSpeedOnly) {
  // High speed gets a set without companions, the other two speeds one with them, so all three
  // pass. Speed 4 passes the same checks as speed 3 but does not log the closing line.
  for (const auto& [speed, expected] : {std::pair<uint32_t, bool>{3, true}, {4, false}, {2, false}}) {
    RecordingLog log;
    TEST_STATUS status = TEST_STATUS_SUCCESS;
    CheckCompanionDescriptors(log, status, GoodSet(speed != 2), speed);
    EXPECT_EQ(log.Has("The maxstream value for all data-out, status, and data-in are > 1\n"), expected) << speed;
  }
}

TEST(CompanionDescriptorTestLines, NoInterfaceFailsWithItsLine) {
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  CheckCompanionDescriptors(log, status, ConfigurationSet(0, {}), 3u);
  // The missing interface is noticed before the companion checks begin, and this failure is OR-ed
  // into the status, unlike the failures of the companion checks themselves.
  EXPECT_EQ(status, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL);
  EXPECT_TRUE(log.Has("Could not find an Interface descriptor\n"));
}

}  // namespace
