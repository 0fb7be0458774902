// TD 4.01 and TD 4.02 over annotated device descriptors and configuration
// sets, each good form followed by its corrupt variants.
#include <gtest/gtest.h>

#include <algorithm>

#include <audiotests/checks.h>

#include "audio_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

// A device answering from its descriptors; `deviceResult` overrides the
// device descriptor read's result (a byte count or a failure).
struct FakeDevice {
  // Byte 17 of this descriptor is the number of configurations, built here as 3 to match the three
  // sets below. A case that changes the list has to change byte 17 with it: a count above the
  // list's size makes the fake fail the read of the first index past its end.
  Bytes device = DeviceDescriptor(3);
  std::vector<Bytes> configurations = {Uac2Function(), BaddHeadset(), FullFunction()};
  // 18 is the size of a full device descriptor. A smaller count stands for a short read, and a
  // value with the top bit set, such as 0x80004008, for a failed request.
  RETURN_CODE deviceResult = 18;
  // An index is a uint8_t and compares as an int from 0 to 255, so -1 matches none and no read is
  // made to fail.
  int failingConfiguration = -1;
  bool zeroStatusReads = false;  // a read's success as status 0 rather than a byte count

  // Both lambdas hold a pointer to this object, so it must outlive the services and stay where it
  // is. They read the members when called, so a change made after this call still takes effect.
  uac3::DeviceServices Services() {
    uac3::DeviceServices s;
    // The bytes are copied even when the result says short or failed. The code under test
    // therefore has to go by the result: nothing in the buffer shows that the read went wrong.
    s.deviceDescriptor = [this](std::span<uint8_t, 18> into) {
      // The smaller of the two sizes keeps the copy inside `device` if a case shortens it; the
      // rest of the 18 bytes then stays as the caller left it.
      std::copy_n(device.begin(), std::min<size_t>(18, device.size()), into.begin());
      return deviceResult;
    };
    // The forced failure is looked at first, so it wins even for an index the list holds. `set` is
    // replaced on success alone; both failures leave it as it came in.
    s.readConfiguration = [this](uint8_t index, std::vector<uint8_t>& set) {
      // The casts in this lambda matter: it has no written return type, so each return must yield
      // the same type, RETURN_CODE.
      if (index == failingConfiguration) return static_cast<RETURN_CODE>(0x80004008u);
      if (index >= configurations.size()) return static_cast<RETURN_CODE>(0x80000000u);
      set = configurations[index];
      // With zeroStatusReads the set is filled but the result is 0, so its length can be learnt
      // from the vector alone.
      return zeroStatusReads ? RETURN_CODE{0} : static_cast<RETURN_CODE>(set.size());
    };
    return s;
  }
};

// ---- TD 4.01 ----

struct DeviceCase {
  const char* name;
  // Runs on a fresh FakeDevice before its services are made, so no case sees another's change.
  std::function<void(FakeDevice&)> change;
  // Compared whole and in order: a line too many fails the case just as a missing one does.
  std::vector<std::string> lines;
  std::vector<Row> rows;
  TEST_STATUS errorLines;  // the error bit when a line is at error
};

// The plain TESTs below use this name too. That works because GoogleTest registers the
// parameterized suite with its prefix, as Devices/DeviceDescriptorTest, so the two kinds do not
// share one suite.
class DeviceDescriptorTest : public testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceDescriptorTest, LinesAndRows) {
  const DeviceCase& c = GetParam();
  FakeDevice device;
  c.change(device);
  RecordingLog log;
  uac3::DeviceDescriptorChecks(log, device.Services());
  EXPECT_EQ(log.Texts(), c.lines);
  EXPECT_EQ(log.rows, c.rows);
  // Masking leaves the error bit alone, so a case with no fault expects 0 whatever other status
  // bits were collected.
  EXPECT_EQ(log.Collected() & TEST_STATUS_ERROR, c.errorLines);
}

// The class triple USB assigns to devices that group their interfaces with interface association
// descriptors. A change to one of its bytes gives row 70, and the remaining checks still run.
const std::string kGoodClass = "Device class: 0xEF, device subclass: 0x02, device protocol: 0x01.";
// Expected when a configuration holds a complete AudioStreaming interface. The line with the
// number of configurations comes with it: in the cases without streaming neither is written.
const std::string kAs = "Device Under Test has one or more AUDIOSTREAMING Interfaces.";

// Most cases change one thing in the good device. The release is little-endian in bytes 2 and 3:
// 0x10 in byte 2 alone turns 0x0201 into the accepted 0x0210, while 0x01 in byte 3 as well gives
// 0x0110, which is row 73. Neither row 70 nor row 73 ends the test, so the later lines are still
// expected.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceDescriptorTest,
    testing::Values(
        DeviceCase{"Good", [](FakeDevice&) {},
                   {kGoodClass, "USB Version supported: 0x0201.", kAs, "Device Under Test has 3 Configurations."},
                   {}, 0},
        DeviceCase{"Release0210", [](FakeDevice& d) { d.device[2] = 0x10; },
                   {kGoodClass, "USB Version supported: 0x0210.", kAs, "Device Under Test has 3 Configurations."},
                   {}, 0},
        DeviceCase{"ClassZero", [](FakeDevice& d) { d.device[4] = d.device[5] = d.device[6] = 0; },
                   {"Device class: 0x00, device subclass: 0x00, device protocol: 0x00.",
                    "USB Version supported: 0x0201.", kAs, "Device Under Test has 3 Configurations."},
                   {Uac3Row(70)}, TEST_STATUS_ERROR},
        DeviceCase{"SubclassOne", [](FakeDevice& d) { d.device[5] = 0x01; },
                   {"Device class: 0xEF, device subclass: 0x01, device protocol: 0x01.",
                    "USB Version supported: 0x0201.", kAs, "Device Under Test has 3 Configurations."},
                   {Uac3Row(70)}, TEST_STATUS_ERROR},
        DeviceCase{"ProtocolTwo", [](FakeDevice& d) { d.device[6] = 0x02; },
                   {"Device class: 0xEF, device subclass: 0x02, device protocol: 0x02.",
                    "USB Version supported: 0x0201.", kAs, "Device Under Test has 3 Configurations."},
                   {Uac3Row(70)}, TEST_STATUS_ERROR},
        DeviceCase{"Release0200", [](FakeDevice& d) { d.device[2] = 0x00; },
                   {kGoodClass, "Invalid USB Version supported: 0x0200.", kAs,
                    "Device Under Test has 3 Configurations."},
                   {Uac3Row(73)}, TEST_STATUS_ERROR},
        DeviceCase{"Release0110", [](FakeDevice& d) { d.device[2] = 0x10, d.device[3] = 0x01; },
                   {kGoodClass, "Invalid USB Version supported: 0x0110.", kAs,
                    "Device Under Test has 3 Configurations."},
                   {Uac3Row(73)}, TEST_STATUS_ERROR},
        DeviceCase{"OneConfigurationWithStreaming",
                   [](FakeDevice& d) {
                     // Count and list shrink together; with the count left at 3, the read of
                     // configuration 1 would fail and the case would end in an exception instead
                     // of row 1.
                     d.device[17] = 1;
                     d.configurations = {FullFunction()};
                   },
                   {kGoodClass, "USB Version supported: 0x0201.", kAs, "Device Under Test has 1 Configuration."},
                   {Uac3Row(1)}, TEST_STATUS_ERROR},
        DeviceCase{"OneConfigurationWithoutStreaming",
                   [](FakeDevice& d) {
                     // The same count of 1 as the case before, but no streaming interface: a
                     // single configuration is then no fault and row 1 must stay away.
                     d.device[17] = 1;
                     d.configurations = {VendorOnly()};
                   },
                   {kGoodClass, "USB Version supported: 0x0201."}, {}, 0},
        DeviceCase{"TwoConfigurations",
                   [](FakeDevice& d) {
                     // The set without streaming comes first, so the search has to go on past
                     // configuration 0 to find the interface in configuration 1.
                     d.device[17] = 2;
                     d.configurations = {VendorOnly(), BaddHeadset()};
                   },
                   {kGoodClass, "USB Version supported: 0x0201.", kAs, "Device Under Test has 2 Configurations."},
                   {}, 0},
        // An AudioControl interface alone is no AudioStreaming interface.
        DeviceCase{"ControlOnly",
                   [](FakeDevice& d) {
                     d.device[17] = 1;
                     d.configurations = {Configuration({Interface(0, 0x01, 0x30)}, 1)};
                   },
                   {kGoodClass, "USB Version supported: 0x0201."}, {}, 0},
        // A streaming interface cut off by the end of its set is not read.
        DeviceCase{"CutStreamingInterface",
                   [](FakeDevice& d) {
                     d.device[17] = 1;
                     Bytes cut = Configuration({Interface(0, 0x01, 0x30)}, 1);
                     const Bytes as = Interface(1, 0x02, 0x30);
                     // The six bytes kept are offsets 0 to 5, ending with the interface class. The
                     // subclass 0x02 that marks streaming sits at offset 6, just past the end, so
                     // a walk that trusted bLength would read outside the set.
                     cut.insert(cut.end(), as.begin(), as.begin() + 6);  // bLength 9, 6 bytes held
                     d.configurations = {cut};
                   },
                   {kGoodClass, "USB Version supported: 0x0201."}, {}, 0}),
    [](const testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

struct ShortRead {
  RETURN_CODE result;
  // The exception's whole text. A byte count below 18 is reported as 0x8000400B, while a failed
  // request keeps its own code.
  const char* text;
};

class DeviceDescriptorReadTest : public testing::TestWithParam<ShortRead> {};

TEST_P(DeviceDescriptorReadTest, AFailedReadIsUsb2Row2AndEndsTheTest) {
  FakeDevice device;
  device.deviceResult = GetParam().result;
  RecordingLog log;
  try {
    uac3::DeviceDescriptorChecks(log, device.Services());
    // Reached when the call returns without throwing. FAIL leaves the test body at once, so the
    // checks after the try block run only after the expected exception.
    FAIL() << "the test went on";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), GetParam().text);
  }
  EXPECT_EQ(log.rows, std::vector<Row>{Usb2Row(2, TEST_STATUS_FAIL)});
  // The message travels in the exception alone; the log gets the row and no line.
  EXPECT_TRUE(log.lines.empty());
}

// 17 is the boundary, one byte short. A result of 0 counts here as zero bytes received and fails,
// unlike a configuration read, where 0 is a success.
INSTANTIATE_TEST_SUITE_P(
    Reads, DeviceDescriptorReadTest,
    testing::Values(ShortRead{12, "Unable to retrieve Device Descriptor. (Status = 0x8000400B)"},
                    ShortRead{17, "Unable to retrieve Device Descriptor. (Status = 0x8000400B)"},
                    ShortRead{0, "Unable to retrieve Device Descriptor. (Status = 0x8000400B)"},
                    ShortRead{static_cast<RETURN_CODE>(0x80004008u),
                              "Unable to retrieve Device Descriptor. (Status = 0x80004008)"}));

// Configuration 0 reads well and configuration 1 fails, so this shows that a failure in the middle
// of the loop ends the test and names the index it happened at.
TEST(DeviceDescriptorTest, AnUnreadableConfigurationEndsTheTest) {
  FakeDevice device;
  device.failingConfiguration = 1;
  RecordingLog log;
  try {
    uac3::DeviceDescriptorChecks(log, device.Services());
    FAIL();
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Couldn't read Configuration Descriptor for Configuration 1. (Status= 0x80004008)");
  }
  // The lines for the device descriptor were written before the configurations were read and stay;
  // neither the streaming line nor the count follows.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{kGoodClass, "USB Version supported: 0x0201."}));
}

// The lines must equal those of the good device read with byte counts, so a result of 0 may not be
// taken for an empty set.
TEST(DeviceDescriptorTest, AConfigurationReadOfStatusZeroIsASuccess) {
  FakeDevice device;
  device.zeroStatusReads = true;
  RecordingLog log;
  uac3::DeviceDescriptorChecks(log, device.Services());
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{kGoodClass, "USB Version supported: 0x0201.", kAs,
                                                   "Device Under Test has 3 Configurations."}));
}

TEST(DeviceDescriptorTest, NoConfigurationReadsNone) {
  FakeDevice device;
  device.device[17] = 0;
  // A trap: the three sets are still there, and a read of configuration 0 would fail and throw as
  // in the test of the unreadable configuration. Passing shows that byte 17 is what bounds the
  // reads.
  device.failingConfiguration = 0;
  RecordingLog log;
  uac3::DeviceDescriptorChecks(log, device.Services());
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{kGoodClass, "USB Version supported: 0x0201."}));
}

TEST(GetDeviceDescriptorTest, AShortReadLeavesTheBufferAndLogs) {
  for (RETURN_CODE result : {RETURN_CODE{12}, RETURN_CODE{17}}) {
    FakeDevice device;
    device.deviceResult = result;
    RecordingLog log;
    std::array<uint8_t, 18> into{};
    // A pattern rather than zeros, so that a buffer cleared on failure would be noticed as well as
    // one partly filled. The fake writes all 18 bytes into the span it is given, so the function
    // must not hand it the caller's buffer directly on this path.
    into.fill(0xAA);
    EXPECT_EQ(uac3::GetDeviceDescriptor(log, device.Services(), into), static_cast<RETURN_CODE>(0x8000400Bu));
    EXPECT_TRUE(std::all_of(into.begin(), into.end(), [](uint8_t b) { return b == 0xAA; }));
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"Couldn't get Device Descriptor from Device Under Test. (Status = 0x8000400B)"});
    EXPECT_EQ(log.lines[0].status, TEST_STATUS_ERROR);
    // The same row as in the read tests above, but with status ABORT where DeviceDescriptorChecks
    // logs FAIL.
    EXPECT_EQ(log.rows, std::vector<Row>{Usb2Row(2, TEST_STATUS_ABORT)});
  }
  FakeDevice device;
  RecordingLog log;
  std::array<uint8_t, 18> into{};
  // Success returns the byte count, 18, and not a status of 0.
  EXPECT_EQ(uac3::GetDeviceDescriptor(log, device.Services(), into), 18);
  EXPECT_TRUE(std::equal(into.begin(), into.end(), device.device.begin()));
  EXPECT_TRUE(log.lines.empty());
}

// ---- TD 4.02 ----

struct IadCase {
  // Also steers the test: a name that starts with CutBeforeC tells it to expect an error line
  // without a row. GoogleTest needs names that are unique and made of letters, digits and
  // underscores.
  const char* name;
  Bytes set;
  std::vector<std::string> lines;
  std::vector<Row> rows;
};

class IadDescriptorTest : public testing::TestWithParam<IadCase> {};

TEST_P(IadDescriptorTest, EveryIadIsCheckedInOrder) {
  const IadCase& c = GetParam();
  RecordingLog log;
  uac3::IadDescriptorChecks(log, c.set);
  EXPECT_EQ(log.Texts(), c.lines);
  EXPECT_EQ(log.rows, c.rows);
  // A value not accepted logs its line at error, right before its row.
  for (const LineSeen& line : log.lines) {
    const bool error = line.status == TEST_STATUS_ERROR;
    EXPECT_TRUE(line.status == TEST_STATUS_INFO || error) << line.text;
  }
  // A line is at error exactly when a row follows it, or when a cut IAD's
  // class is missing (told at error, with no row).
  const bool cutClass = std::string(c.name).rfind("CutBeforeC", 0) == 0;
  EXPECT_EQ((log.Collected() & TEST_STATUS_ERROR) != 0, !c.rows.empty() || cutClass);
}

// The five lines of one IAD whose class is audio. The class line is fixed, so cases with another
// class or a cut one spell out their three lines themselves.
std::vector<std::string> AudioLines(const char* first, const char* subclass, const char* protocol, const char* count) {
  return {first, "  IAD Function Class: 0x01.", subclass, protocol, count};
}

// Takes `a` by value and appends to that copy; used for a set with two IADs, whose lines follow
// one another in descriptor order.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The leading newline is part of the logged text, and the lines are compared exactly, so it has to
// stay.
constexpr const char* kFirst = "\nChecking Interface Association Descriptor: 1st interface = 0, interface count = 2.";

// `count` goes into the IAD alone; the set holds one interface whatever it says. A count of 2
// still passes, so the check goes by the IAD's field and not by the interfaces present.
Bytes WithIad(uint8_t subclass, uint8_t protocol, uint8_t count = 2) {
  return Configuration({Iad(0x01, subclass, protocol, count), Interface(0, 0x01, protocol)});
}

// The values sit at the edges: subclasses 0x20 and 0x26 pass while 0x1F and 0x27 give row 7,
// protocol 0x31 gives row 9 beside the accepted 0x30, and a count below 2 gives row 35. In the cut
// variants a missing field counts as not accepted: six bytes end with the subclass at offset 5, so
// the protocol at offset 6 gives row 9. Without the class at offset 4 the function is taken as not
// audio, so no row follows; a missing count shows as 0.
INSTANTIATE_TEST_SUITE_P(
    Iads, IadDescriptorTest,
    testing::Values(
        IadCase{"NoIad", VendorOnly(), {}, {}},
        IadCase{"Full", FullFunction(),
                AudioLines(kFirst, "  IAD Function Subclass: 0x01.", "  IAD Function Protocol: 0x30.",
                           "  IAD has 2 interfaces."),
                {}},
        IadCase{"Uac2", Uac2Function(),
                AudioLines(kFirst, "  IAD Function Subclass: 0x00.", "  IAD Function Protocol: 0x20.",
                           "  IAD has 2 interfaces."),
                {}},
        IadCase{"Subclass20", WithIad(0x20, 0x30),
                AudioLines(kFirst, "  IAD Function Subclass: 0x20.", "  IAD Function Protocol: 0x30.",
                           "  IAD has 2 interfaces."),
                {}},
        IadCase{"Subclass26", WithIad(0x26, 0x00),
                AudioLines(kFirst, "  IAD Function Subclass: 0x26.", "  IAD Function Protocol: 0x00.",
                           "  IAD has 2 interfaces."),
                {}},
        IadCase{"Video", Configuration({Iad(0x0E, 0x03, 0x00), Interface(0, 0x01, 0x00, 0, 0x0E)}),
                {kFirst, "  IAD Function Class: 0x0E.", "..This Function does not support Audio."},
                {}},
        IadCase{"Subclass1F", WithIad(0x1F, 0x30),
                AudioLines(kFirst, "  IAD Function Subclass: 0x1F.", "  IAD Function Protocol: 0x30.",
                           "  IAD has 2 interfaces."),
                {Uac3Row(7)}},
        IadCase{"Subclass27", WithIad(0x27, 0x30),
                AudioLines(kFirst, "  IAD Function Subclass: 0x27.", "  IAD Function Protocol: 0x30.",
                           "  IAD has 2 interfaces."),
                {Uac3Row(7)}},
        IadCase{"Subclass02", WithIad(0x02, 0x30),
                AudioLines(kFirst, "  IAD Function Subclass: 0x02.", "  IAD Function Protocol: 0x30.",
                           "  IAD has 2 interfaces."),
                {Uac3Row(7)}},
        IadCase{"Protocol10", WithIad(0x01, 0x10),
                AudioLines(kFirst, "  IAD Function Subclass: 0x01.", "  IAD Function Protocol: 0x10.",
                           "  IAD has 2 interfaces."),
                {Uac3Row(9)}},
        IadCase{"Protocol31", WithIad(0x01, 0x31),
                AudioLines(kFirst, "  IAD Function Subclass: 0x01.", "  IAD Function Protocol: 0x31.",
                           "  IAD has 2 interfaces."),
                {Uac3Row(9)}},
        IadCase{"CountOne", WithIad(0x01, 0x30, 1),
                AudioLines("\nChecking Interface Association Descriptor: 1st interface = 0, interface count = 1.",
                           "  IAD Function Subclass: 0x01.", "  IAD Function Protocol: 0x30.",
                           "  IAD has 1 interface."),
                {Uac3Row(35)}},
        IadCase{"CountZero", WithIad(0x01, 0x30, 0),
                AudioLines("\nChecking Interface Association Descriptor: 1st interface = 0, interface count = 0.",
                           "  IAD Function Subclass: 0x01.", "  IAD Function Protocol: 0x30.",
                           "  IAD has 0 interfaces."),
                {Uac3Row(35)}},
        IadCase{"AllThree", WithIad(0x1F, 0x10, 1),
                AudioLines("\nChecking Interface Association Descriptor: 1st interface = 0, interface count = 1.",
                           "  IAD Function Subclass: 0x1F.", "  IAD Function Protocol: 0x10.",
                           "  IAD has 1 interface."),
                {Uac3Row(7), Uac3Row(9), Uac3Row(35)}},
        IadCase{"TwoAudioIads",
                Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30), Iad(0x01, 0x1F, 0x20, 2, 2),
                               Interface(2, 0x01, 0x20)}),
                Join(AudioLines(kFirst, "  IAD Function Subclass: 0x01.", "  IAD Function Protocol: 0x30.",
                                "  IAD has 2 interfaces."),
                     AudioLines("\nChecking Interface Association Descriptor: 1st interface = 2, interface count = 2.",
                                "  IAD Function Subclass: 0x1F.", "  IAD Function Protocol: 0x20.",
                                "  IAD has 2 interfaces.")),
                {Uac3Row(7)}},
        // Corrupt variants: an IAD whose bLength ends before its fields.
        IadCase{"CutBeforeProtocol",
                Configuration({Interface(0, 0x01, 0x30), Bytes{0x06, 0x0B, 0x00, 0x02, 0x01, 0x01}}),
                AudioLines(kFirst, "  IAD Function Subclass: 0x01.",
                           "  IAD Function Protocol: beyond the descriptor's 6 bytes.", "  IAD has 2 interfaces."),
                {Uac3Row(9)}},
        IadCase{"CutBeforeSubclass", Configuration({Interface(0, 0x01, 0x30), Bytes{0x05, 0x0B, 0x00, 0x02, 0x01}}),
                AudioLines(kFirst, "  IAD Function Subclass: beyond the descriptor's 5 bytes.",
                           "  IAD Function Protocol: beyond the descriptor's 5 bytes.", "  IAD has 2 interfaces."),
                {Uac3Row(7), Uac3Row(9)}},
        IadCase{"CutBeforeClass", Configuration({Interface(0, 0x01, 0x30), Bytes{0x04, 0x0B, 0x00, 0x02}}),
                {kFirst, "  IAD Function Class: beyond the descriptor's 4 bytes.",
                 "..This Function does not support Audio."},
                {}},
        IadCase{"CutBeforeCount", Configuration({Interface(0, 0x01, 0x30), Bytes{0x03, 0x0B, 0x00}}),
                {"\nChecking Interface Association Descriptor: 1st interface = 0, interface count = 0.",
                 "  IAD Function Class: beyond the descriptor's 3 bytes.", "..This Function does not support Audio."},
                {}},
        // A walk ends at a length of 0 or one that passes the end: nothing after is read.
        IadCase{"ZeroLengthBefore", Configuration({Bytes{0x00, 0x04}, Iad(0x01, 0x1F, 0x30)}), {}, {}},
        IadCase{"PastTheEnd", Configuration({Bytes{0x09, 0x0B, 0x00, 0x02, 0x01, 0x1F, 0x30, 0x00}}), {}, {}}),
    [](const testing::TestParamInfo<IadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uac3test
