// TD 10.02 to TD 10.06 over annotated fixtures of a good hub, each followed
// by its corrupt variants: every field check has a variant that fails it
// with its row, and the good hub fails nothing.
#include <gtest/gtest.h>

#include <corekit/exceptions.h>
#include <sshubtests/checks.h>

#include "recording_log.h"

namespace {

using namespace sshub;
using ssdevtest::Bytes;
using ssdevtest::RecordingLog;

// ---- fixtures ----

// The Enhanced SuperSpeed half: bcdUSB 3.20, class 09/00/03 (hub), EP0 2^9,
// VID 7A5C PID 4831, one configuration.
Bytes HubDevice() {
  // Multi-byte fields are stored low byte first, so 20 03 is 0x0320 and 31 48 is PID 0x4831. The
  // variants address fields by these offsets: the release at 2 and 3, EP0 at 7, the PID at 10 and
  // 11, the configuration count at 17.
  return {0x12, 0x01, 0x20, 0x03, 0x09, 0x00, 0x03, 0x09, 0x5C, 0x7A, 0x31, 0x48, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
}
// The USB 2 half: bcdUSB 2.10, protocol 1 (one TT), EP0 64, PID 4832.
Bytes Usb2Device() {
  // Shares the vendor with the hub and differs in the PID only at byte 10, 0x32 against 0x31.
  // Changing that one byte is enough to make the two halves share an idProduct.
  return {0x12, 0x01, 0x10, 0x02, 0x09, 0x00, 0x01, 0x40, 0x5C, 0x7A, 0x32, 0x48, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
}
// BOS: header, USB 2.0 extension (LPM), SuperSpeed USB, Container ID 10..1F.
Bytes HubBos() {
  // The length 0x2A is written by hand: 5 + 7 + 10 + 20 = 42. The Container ID comes last and
  // starts at 22, so resizing to 22 drops exactly that capability and back() is the last byte of
  // the ID.
  Bytes set{0x05, 0x0F, 0x2A, 0x00, 0x03,
            0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00,
            0x0A, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xFF, 0x07,
            0x14, 0x10, 0x04, 0x00};
  for (uint8_t i = 0; i < 16; ++i) set.push_back(static_cast<uint8_t>(0x10 + i));
  return set;
}
// Configuration: self-powered (bmAttributes E0), MaxPower 0; the interface
// (class 09, one endpoint), the status-change endpoint 81 (interrupt,
// notification usage 0x13, 2 bytes, bInterval 8) and its companion.
Bytes HubConfiguration() {
  // The total 0x1F is 9 + 9 + 7 + 6 = 31 bytes. A variant that adds or removes bytes has to
  // rewrite byte 2, unless the mismatch is what it wants to test.
  return {0x09, 0x02, 0x1F, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,
          0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
          0x07, 0x05, 0x81, 0x13, 0x02, 0x00, 0x08,
          0x06, 0x30, 0x00, 0x00, 0x02, 0x00};
}
// Where each descriptor starts in HubConfiguration(): 9, then 9 + 9 = 18, then 18 + 7 = 25. An
// added offset picks the field, so kEndpointAt + 2 = 20 is the endpoint address 0x81.
constexpr size_t kInterfaceAt = 9;
constexpr size_t kEndpointAt = 18;
constexpr size_t kCompanionAt = 25;

// One corruption of the good device descriptor and what it must cause. The function edits a fresh
// copy in place and may also change its size.
struct Variant {
  const char* name;
  std::function<void(Bytes&)> corrupt;
  std::vector<uint32_t> rows;  // the USB 3 rows logged, in order
  // Null means that no log line is looked for.
  const char* failLine = nullptr;
};

// GoogleTest takes only letters, digits and underscores in test names, so the index stands in for
// the readable name, which the failure messages print.
std::string VariantName(const testing::TestParamInfo<Variant>& info) { return "Variant" + std::to_string(info.index); }

// ---- TD 10.02 device descriptor fields ----

class DeviceFieldTest : public testing::TestWithParam<Variant> {};

// Runs the table of field rows over a single descriptor, with no reads around it, so a row that
// turns up can only come from the bytes the variant changed.
TEST_P(DeviceFieldTest, EachFieldFailsWithItsRow) {
  Bytes device = HubDevice();
  GetParam().corrupt(device);
  RecordingLog log;
  checkkit::TestStatusWord status;
  CheckFieldRows(log, status, checkkit::ViewOf(device), DeviceDescriptorRows());
  EXPECT_EQ(log.usb3, GetParam().rows) << GetParam().name;
  // Ties the status to the log: the good descriptor must leave it unfailed, and a variant with a
  // row must fail it.
  EXPECT_EQ(status.Failed(), !GetParam().rows.empty());
  if (GetParam().failLine) {
    EXPECT_TRUE(log.Has(GetParam().failLine)) << GetParam().name;
  }
}

// The two release bytes have rows of their own: 0x0310 changes only the low byte and gives 793,
// 0x0220 only the high byte and gives 794. After the cut to 8 bytes only 799 is expected, as the
// other checked fields lie in bytes 0 to 7 and the configuration count at 17 reads zero. "bLength
// 0x11" expects 791 alone, so byte 17 must still be read although the stated length ends before
// it.
INSTANTIATE_TEST_SUITE_P(
    Variants, DeviceFieldTest,
    testing::Values(Variant{"good", [](Bytes&) {}, {}, "Device descriptor length : 0x12\n"},
                    Variant{"bLength 0x11", [](Bytes& d) { d[0] = 0x11; }, {791}},
                    Variant{"type 2", [](Bytes& d) { d[1] = 0x02; }, {792}},
                    Variant{"bcdUSB 0x0310", [](Bytes& d) { d[2] = 0x10; d[3] = 0x03; }, {793},
                            "BCD Minor version is 0x10\n"},
                    Variant{"bcdUSB 0x0220", [](Bytes& d) { d[3] = 0x02; }, {794}, "BCD Major version is 0x02\n"},
                    Variant{"class 0", [](Bytes& d) { d[4] = 0; }, {795}},
                    Variant{"subclass 1", [](Bytes& d) { d[5] = 1; }, {796}},
                    Variant{"protocol 1", [](Bytes& d) { d[6] = 1; }, {797}},
                    Variant{"EP0 64", [](Bytes& d) { d[7] = 0x40; }, {798}},
                    Variant{"two configurations", [](Bytes& d) { d[17] = 2; }, {799}},
                    // A descriptor cut short reads the fields beyond as zero.
                    Variant{"cut after 8 bytes", [](Bytes& d) { d.resize(8); }, {799}}),
    VariantName);

// ---- TD 10.02 both halves ----

struct HalvesRun {
  // Both halves start out good. A case alters the bytes, the return codes or the flags before
  // Run().
  Bytes usb2 = Usb2Device();
  Bytes hub = HubDevice();
  Bytes usb2Bos = HubBos();
  Bytes hubBos = HubBos();
  // Successful reads return their byte count. The codes don't follow the vectors: a shortened or
  // emptied set still reports 0x2A, and a case that wants a failed or short read sets the code
  // itself.
  RETURN_CODE usb2Read = 18, hubRead = 18, usb2BosRead = 0x2A, hubBosRead = 0x2A;
  bool usb2Found = true;
  bool twoHosts = false;
  std::vector<bool> selected;  // the controllers made current (true: high speed)
  // The release passed to each BOS read, in call order, for both halves together.
  std::vector<uint16_t> bosRelease;
  RecordingLog log;
  checkkit::TestStatusWord status;
  std::string thrown;

  // Wires the callbacks to the members of this run and keeps the text of a KXRunTimeException.
  // Another exception type is not caught here and would fail the test.
  void Run() {
    HubHalves halves;
    halves.twoHosts = twoHosts;
    halves.findUsb2Half = [this] { return usb2Found; };
    halves.selectController = [this](bool highSpeed) { selected.push_back(highSpeed); };
    // Builds the reads of one half. The inner lambdas outlive this call although they capture by
    // reference: the parameters are themselves references to members of the run, which last until
    // the test has finished.
    auto reads = [this](Bytes& device, RETURN_CODE& read, Bytes& bos, RETURN_CODE& bosRead) {
      HalfReads r;
      r.device = [&device, &read](std::span<uint8_t> into) {
        // Bounded by both sizes, so neither a shortened fixture nor a small buffer is overrun. The
        // return code is not adjusted to what was copied.
        std::copy_n(device.begin(), std::min(device.size(), into.size()), into.begin());
        return read;
      };
      r.bos = [this, &bos, &bosRead](uint16_t bcd, std::vector<uint8_t>& set) {
        bosRelease.push_back(bcd);
        set = bos;
        // Returned whatever the set holds, which is how "USB 2 half's BOS empty" gets a successful
        // read without any bytes.
        return bosRead;
      };
      return r;
    };
    halves.usb2 = reads(usb2, usb2Read, usb2Bos, usb2BosRead);
    halves.hub = reads(hub, hubRead, hubBos, hubBosRead);
    try {
      RunDeviceDescriptorTest(log, status, halves);
    } catch (const KXRunTimeException& e) {
      thrown = e.what();
    }
  }
};

// One change to a good pair of halves and its outcome.
struct HalvesCase {
  const char* name;
  std::function<void(HalvesRun&)> setUp;
  std::vector<uint32_t> rows;
  // Stated separately because a row does not always fail the test: 388, 193 and 194 are logged
  // with the status unfailed, while 389 and 163 fail it.
  bool failed;
  // The empty default means that the run must end without an exception.
  const char* thrown = "";
};

class HalvesTest : public testing::TestWithParam<HalvesCase> {};

TEST_P(HalvesTest, ComparesTheHalvesAndChecksTheHub) {
  // Each case has to give the same rows, status and exception with one host and with two. The run
  // is built anew each time, so records of the first don't leak into the second.
  for (const bool twoHosts : {false, true}) {
    HalvesRun run;
    run.twoHosts = twoHosts;
    GetParam().setUp(run);
    run.Run();
    EXPECT_EQ(run.log.usb3, GetParam().rows) << GetParam().name;
    EXPECT_EQ(run.status.Failed(), GetParam().failed) << GetParam().name;
    EXPECT_EQ(run.thrown, GetParam().thrown) << GetParam().name;
    // With a single host there is no other controller to switch to, so the callback must not be
    // used at all.
    if (!twoHosts) {
      EXPECT_TRUE(run.selected.empty());
    }
  }
}

// An unreadable descriptor throws and ends the run, but an unreadable BOS does not: it logs 71 and
// 165, and the comparison then adds 193 because one ID is missing. The short hub descriptor
// returns 8 with all its bytes delivered, so it is refused by the count. Setting a BOS length to
// 0x26 = 38 leaves 16 of the 20 bytes from offset 22, too few for a Container ID.
INSTANTIATE_TEST_SUITE_P(
    Halves, HalvesTest,
    testing::Values(
        HalvesCase{"good", [](HalvesRun&) {}, {}, false},
        HalvesCase{"no USB 2 half", [](HalvesRun& r) { r.usb2Found = false; }, {388}, false,
                   "Couldn't retrieve High Speed hub."},
        HalvesCase{"halves share idProduct", [](HalvesRun& r) { r.usb2[10] = 0x31; }, {389}, true},
        HalvesCase{"USB 2 half at 2.00", [](HalvesRun& r) { r.usb2[2] = 0x00; }, {163}, true},
        HalvesCase{"USB 2 half at 1.10", [](HalvesRun& r) { r.usb2[3] = 0x01; }, {162}, true},
        HalvesCase{"Container IDs differ", [](HalvesRun& r) { r.usb2Bos.back() = 0x00; }, {194}, false},
        HalvesCase{"USB 2 half has no Container ID", [](HalvesRun& r) { r.usb2Bos.resize(22); r.usb2Bos[2] = 22; },
                   {193}, false},
        // A capability cut short at the end of the set is no Container ID.
        HalvesCase{"hub's Container ID cut short", [](HalvesRun& r) { r.hubBos[2] = 0x26; }, {193}, false},
        HalvesCase{"hub's BOS unreadable", [](HalvesRun& r) { r.hubBosRead = static_cast<RETURN_CODE>(0x80004008u); },
                   {71, 165, 193}, true},
        HalvesCase{"USB 2 half's BOS unreadable",
                   [](HalvesRun& r) { r.usb2BosRead = static_cast<RETURN_CODE>(0x80004008u); }, {71, 165, 193}, true},
        // A read that succeeds with no set (a release without one) is no set.
        HalvesCase{"USB 2 half's BOS empty", [](HalvesRun& r) { r.usb2Bos.clear(); }, {71, 165, 193}, true},
        HalvesCase{"USB 2 half's descriptor unreadable",
                   [](HalvesRun& r) { r.usb2Read = static_cast<RETURN_CODE>(0x80004008u); }, {65}, true,
                   "Unable to get Device Descriptor for HS hub associated with DUT.  Error = 0x80004008"},
        HalvesCase{"hub's descriptor short", [](HalvesRun& r) { r.hubRead = 8; }, {65, 160, 52}, true,
                   "Unable to get Device Descriptor for DUT.  Error = 0x8000400b"},
        HalvesCase{"hub at 3.10", [](HalvesRun& r) { r.hub[2] = 0x10; }, {793}, true}),
    [](const testing::TestParamInfo<HalvesCase>& info) { return "Case" + std::to_string(info.index); });

TEST(HalvesTest, TwoHostsReadTheUsb2HalfOnTheHighSpeedController) {
  HalvesRun run;
  run.twoHosts = true;
  run.Run();
  // The high-speed controller is made current for the USB 2 half and the other one restored for
  // the hub, in that order.
  EXPECT_EQ(run.selected, (std::vector<bool>{true, false}));
  EXPECT_EQ(run.bosRelease, (std::vector<uint16_t>{0x0210, 0x0320})) << "each half's BOS with its own release";
  EXPECT_TRUE(run.log.Has("USB 2.0 VID=0x7a5c/PID=0x4832, SS VID=0x7a5c/PID=0x4831."));
  EXPECT_TRUE(run.log.Has("High Speed Hub Container ID:  10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"));
}

TEST(HalvesTest, AMissingIdPrintsNull) {
  HalvesRun run;
  // Both the bytes and the stated length drop to 22, so the set stays consistent and merely lacks
  // its last capability.
  run.hubBos.resize(22);
  run.hubBos[2] = 22;
  run.Run();
  EXPECT_TRUE(run.log.Has("Enhanced SuperSpeed Hub Container ID: <null>"));
  EXPECT_TRUE(run.log.Has("Couldn't retrieve Enhanced SuperSpeed Hub Container ID"));
}

// ---- TD 10.03 configuration ----

struct ConfigurationRun {
  // Serves all the configuration tests from 10.03 to 10.06. The defaults describe a self-powered
  // hub whose reads succeed.
  Bytes set = HubConfiguration();
  // Fixed at the size of the good set and not updated when a case changes `set`, so an emptied set
  // still comes with a successful code.
  RETURN_CODE setRead = 0x1F;
  bool isHub = true;
  Bytes hubStatus{0, 0, 0, 0};
  RETURN_CODE hubStatusRead = 4;
  // Bit 0 of the device status is self-powered, matching the E0 attributes of the configuration.
  // Clearing it makes the two disagree, which is row 765.
  Bytes deviceStatus{1, 0};
  RETURN_CODE deviceStatusRead = 2;
  RecordingLog log;
  checkkit::TestStatusWord status;
  std::string thrown;

  // The callbacks look at the members when they are called, whereas isHub is copied here, so
  // changes have to be made before this call.
  ConfigurationReads Reads() {
    ConfigurationReads reads;
    reads.configuration = [this](std::vector<uint8_t>& into) {
      into = set;
      return setRead;
    };
    reads.isHub = isHub;
    // GetHubStatus reads 4 bytes, GET_STATUS(device) 2.
    reads.hubStatus = [this](std::span<uint8_t> into) {
      // Pins the size of the buffer the test asks with; the copy below is bounded in any case.
      EXPECT_EQ(into.size(), 4u);
      std::copy_n(hubStatus.begin(), std::min(into.size(), hubStatus.size()), into.begin());
      return hubStatusRead;
    };
    reads.deviceStatus = [this](std::span<uint8_t> into) {
      EXPECT_EQ(into.size(), 2u);
      std::copy_n(deviceStatus.begin(), std::min(into.size(), deviceStatus.size()), into.begin());
      return deviceStatusRead;
    };
    return reads;
  }

  // Takes the test as a function pointer, so one harness runs the four tests that share this
  // signature. An exception is kept as text to let the caller still compare the rows logged before
  // it.
  void Run(void (*test)(checkkit::CheckLog&, checkkit::TestStatusWord&, const ConfigurationReads&)) {
    try {
      test(log, status, Reads());
    } catch (const KXRunTimeException& e) {
      thrown = e.what();
    }
  }
};

// One change to the good run. An empty `thrown` means that the test has to finish normally.
struct ConfigurationCase {
  const char* name;
  std::function<void(ConfigurationRun&)> setUp;
  std::vector<uint32_t> rows;
  const char* thrown = "";
};

class ConfigurationTest : public testing::TestWithParam<ConfigurationCase> {};

TEST_P(ConfigurationTest, ChecksTheFieldsAndThePowerReporting) {
  ConfigurationRun run;
  GetParam().setUp(run);
  run.Run(RunConfigurationDescriptorTest);
  EXPECT_EQ(run.log.usb3, GetParam().rows) << GetParam().name;
  EXPECT_EQ(run.thrown, GetParam().thrown) << GetParam().name;
  // Failure is expected only for rows logged by a run that finished. "set unreadable" logs 52 and
  // 69 but ends in an exception, so the status has to stay unfailed.
  EXPECT_EQ(run.status.Failed(), !GetParam().rows.empty() && run.thrown.empty()) << GetParam().name;
}

// The power cases combine bit 6 of byte 7 (self-powered) with MaxPower in byte 8. E0 with 0 is
// self-powered only, E0 with 0x32 both, A0 with 0x32 bus-powered only, which throws, and A0 with 0
// neither, which logs 764. Lost local power depends on the same pair: row 766 if self-powered
// only, an exception if both. The total length is checked bytewise: 0x0120 differs from 0x001F in
// both bytes and gives 818 and 819.
INSTANTIATE_TEST_SUITE_P(
    Configurations, ConfigurationTest,
    testing::Values(
        ConfigurationCase{"good, self-powered only", [](ConfigurationRun&) {}, {}},
        ConfigurationCase{"bus and self powered", [](ConfigurationRun& r) { r.set[8] = 0x32; }, {}},
        ConfigurationCase{"wTotalLength 0x25", [](ConfigurationRun& r) { r.set[2] = 0x25; }, {818}},
        ConfigurationCase{"wTotalLength 0x011F", [](ConfigurationRun& r) { r.set[3] = 0x01; }, {819}},
        ConfigurationCase{"wTotalLength 0x0120", [](ConfigurationRun& r) { r.set[2] = 0x20; r.set[3] = 1; }, {818, 819}},
        ConfigurationCase{"bLength 10", [](ConfigurationRun& r) { r.set[0] = 10; }, {816}},
        ConfigurationCase{"type 7", [](ConfigurationRun& r) { r.set[1] = 7; }, {817}},
        ConfigurationCase{"two interfaces", [](ConfigurationRun& r) { r.set[4] = 2; }, {820}},
        ConfigurationCase{"neither power", [](ConfigurationRun& r) { r.set[7] = 0xA0; }, {764}},
        ConfigurationCase{"device status says bus power", [](ConfigurationRun& r) { r.deviceStatus[0] = 0; }, {765}},
        ConfigurationCase{"local power lost, self-powered only", [](ConfigurationRun& r) { r.hubStatus[0] = 1; },
                          {766}},
        ConfigurationCase{"bus-powered only", [](ConfigurationRun& r) { r.set[7] = 0xA0; r.set[8] = 0x32; }, {},
                          "This is a bus-powered hub.  Certification of bus-powered-only Enhanced SS hubs is not "
                          "supported at this time."},
        ConfigurationCase{"local power lost, bus and self powered",
                          [](ConfigurationRun& r) { r.set[8] = 0x32; r.hubStatus[0] = 1; }, {},
                          "Hub status reports local power is not present\nRe-run test with local power attached."},
        ConfigurationCase{"not a hub", [](ConfigurationRun& r) { r.isHub = false; }, {},
                          "Device is not a hub, aborting test"},
        ConfigurationCase{"hub status short", [](ConfigurationRun& r) { r.hubStatusRead = 2; }, {},
                          "Couldn't get hub status.  Error = 0x8000400b"},
        ConfigurationCase{"device status fails",
                          [](ConfigurationRun& r) { r.deviceStatusRead = static_cast<RETURN_CODE>(0x80004008u); }, {},
                          "Couldn't get hub status.  Error = 0x80004008"},
        ConfigurationCase{"set unreadable", [](ConfigurationRun& r) { r.setRead = static_cast<RETURN_CODE>(0x80004008u); },
                          {52, 69}, "Couldn't get Config Descriptor.  Exiting test:  Error = 0x80004008"}),
    [](const testing::TestParamInfo<ConfigurationCase>& info) { return "Case" + std::to_string(info.index); });

// ---- TD 10.04 to TD 10.06 ----

struct FunctionCase {
  const char* name;
  // The test to run, as the interface, endpoint and companion suites share this struct and one
  // test body.
  void (*test)(checkkit::CheckLog&, checkkit::TestStatusWord&, const ConfigurationReads&);
  // Gets the whole configuration set, so offsets count from its first byte and not from the
  // descriptor under test.
  std::function<void(Bytes&)> corrupt;
  std::vector<uint32_t> rows;
  const char* thrown = "";
  // Looked for only when not null, also in a run that throws.
  const char* line = nullptr;
};

class FunctionTest : public testing::TestWithParam<FunctionCase> {};

TEST_P(FunctionTest, EachFieldFailsWithItsRow) {
  ConfigurationRun run;
  GetParam().corrupt(run.set);
  run.Run(GetParam().test);
  EXPECT_EQ(run.log.usb3, GetParam().rows) << GetParam().name;
  EXPECT_EQ(run.thrown, GetParam().thrown) << GetParam().name;
  // Same rule as for 10.03: rows followed by an exception, such as 284 for a missing interface,
  // leave the status unfailed.
  EXPECT_EQ(run.status.Failed(), !GetParam().rows.empty() && run.thrown.empty()) << GetParam().name;
  if (GetParam().line) {
    EXPECT_TRUE(run.log.Has(GetParam().line)) << GetParam().name;
  }
}

// Short names for the function pointers, to keep the case tables below readable.
const auto kInterface = RunInterfaceDescriptorTest;
const auto kEndpoint = RunEndpointDescriptorTest;
const auto kCompanion = RunEndpointCompanionDescriptorTest;

// Each test judges its own descriptor only: number 1 is byte 9 + 2 = 11 and gives 824 alone.
// Changing the type to 0x24 keeps the length intact, so the walk goes on past the descriptor but
// finds no interface, which throws.
INSTANTIATE_TEST_SUITE_P(
    Interface, FunctionTest,
    testing::Values(FunctionCase{"good", kInterface, [](Bytes&) {}, {}, "", "Interface Class = 0x09."},
                    FunctionCase{"bLength 10", kInterface, [](Bytes& s) { s[kInterfaceAt] = 10; }, {822}},
                    FunctionCase{"number 1", kInterface, [](Bytes& s) { s[kInterfaceAt + 2] = 1; }, {824}},
                    FunctionCase{"alternate 1", kInterface, [](Bytes& s) { s[kInterfaceAt + 3] = 1; }, {825}},
                    FunctionCase{"two endpoints", kInterface, [](Bytes& s) { s[kInterfaceAt + 4] = 2; }, {826}},
                    FunctionCase{"class FF", kInterface, [](Bytes& s) { s[kInterfaceAt + 5] = 0xFF; }, {827}},
                    FunctionCase{"subclass 1", kInterface, [](Bytes& s) { s[kInterfaceAt + 6] = 1; }, {828}},
                    FunctionCase{"protocol 1", kInterface, [](Bytes& s) { s[kInterfaceAt + 7] = 1; }, {829}},
                    FunctionCase{"no interface", kInterface, [](Bytes& s) { s[kInterfaceAt + 1] = 0x24; }, {284},
                                 "Could not find an Interface descriptor\n"}),
    [](const testing::TestParamInfo<FunctionCase>& info) { return "Case" + std::to_string(info.index); });

// In "bLength 9" the endpoint takes over the first two companion bytes and the set is cut at 18 +
// 9 = 27, so nothing misaligned is left behind it. The packet size has a row for each byte: 0x0102
// changes the high one and gives 835, 0x0004 the low one and gives 834. A total length of 18 ends
// the set right before the endpoint.
INSTANTIATE_TEST_SUITE_P(
    Endpoint, FunctionTest,
    testing::Values(FunctionCase{"good", kEndpoint, [](Bytes&) {}, {}, "", "Endpoint Direction = 1 (IN)."},
                    FunctionCase{"bLength 9", kEndpoint, [](Bytes& s) { s[kEndpointAt] = 9; s.resize(kEndpointAt + 9); },
                                 {830}},
                    FunctionCase{"OUT", kEndpoint, [](Bytes& s) { s[kEndpointAt + 2] = 0x01; }, {832}, "",
                                 "Incorrect endpoint direction : 0 (OUT)\n"},
                    FunctionCase{"attributes 03", kEndpoint, [](Bytes& s) { s[kEndpointAt + 3] = 0x03; }, {833}},
                    FunctionCase{"packet 0x0102", kEndpoint, [](Bytes& s) { s[kEndpointAt + 5] = 0x01; }, {835}, "",
                                 "Incorrect packet size : 0x0102\n"},
                    FunctionCase{"packet 0x0004", kEndpoint, [](Bytes& s) { s[kEndpointAt + 4] = 0x04; }, {834}},
                    FunctionCase{"interval 0C", kEndpoint, [](Bytes& s) { s[kEndpointAt + 6] = 0x0C; }, {836}},
                    // A second endpoint after the first: wTotalLength 0x25.
                    FunctionCase{"two endpoints", kEndpoint,
                                 [](Bytes& s) {
                                   const Bytes second{0x07, 0x05, 0x82, 0x13, 0x02, 0x00, 0x08};
                                   // Goes in between the first endpoint and its companion, which
                                   // moves to 25 + 7 = 32.
                                   s.insert(s.begin() + kCompanionAt, second.begin(), second.end());
                                   // The size is now 31 + 7 = 38, or 0x26. Without this update the
                                   // end of the set would lie outside the stated length; the high
                                   // byte stays 0.
                                   s[2] = static_cast<uint8_t>(s.size());
                                 },
                                 {826}, "", "Unexpected Endpoint Descriptor: there should be only one."},
                    FunctionCase{"no endpoint", kEndpoint, [](Bytes& s) { s[kEndpointAt + 1] = 0x24; }, {285, 67},
                                 "Did not find Endpoint Descriptor for Endpoint\n"},
                    // An endpoint outside wTotalLength is not there.
                    FunctionCase{"endpoint past wTotalLength", kEndpoint, [](Bytes& s) { s[2] = 18; }, {285, 67},
                                 "Did not find Endpoint Descriptor for Endpoint\n"}),
    [](const testing::TestParamInfo<FunctionCase>& info) { return "Case" + std::to_string(info.index); });

// "bLength 7" adds the byte it claims and raises the total to 0x20, so only the length is wrong.
// "no companion" cuts the set at 25 and states that size, leaving the endpoint as the last
// descriptor. In "unreadable set" the read still returns 0x1F but delivers nothing, and the test
// has to throw instead of looking for descriptors in an empty set.
INSTANTIATE_TEST_SUITE_P(
    Companion, FunctionTest,
    testing::Values(FunctionCase{"good", kCompanion, [](Bytes&) {}, {}, "", "Bytes Per Interval = 0x0002."},
                    FunctionCase{"bLength 7", kCompanion, [](Bytes& s) { s[kCompanionAt] = 7; s.push_back(0); s[2] = 0x20; },
                                 {837}},
                    FunctionCase{"max burst 1", kCompanion, [](Bytes& s) { s[kCompanionAt + 2] = 1; }, {839}},
                    FunctionCase{"attributes 1", kCompanion, [](Bytes& s) { s[kCompanionAt + 3] = 1; }, {840}},
                    FunctionCase{"bytes per interval 4", kCompanion, [](Bytes& s) { s[kCompanionAt + 4] = 4; }, {841}},
                    FunctionCase{"bytes per interval 0x0102", kCompanion, [](Bytes& s) { s[kCompanionAt + 5] = 1; }, {842}},
                    FunctionCase{"no companion", kCompanion, [](Bytes& s) { s.resize(kCompanionAt); s[2] = 25; },
                                 {343, 344, 67}, "No SuperSpeed Endpoint Companion Descriptor Found\n"},
                    FunctionCase{"unreadable set", kCompanion, [](Bytes& s) { s.clear(); }, {52, 69},
                                 "Couldn't get Config Descriptor.  Exiting test:  Error = 0x8000400B."}),
    [](const testing::TestParamInfo<FunctionCase>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
