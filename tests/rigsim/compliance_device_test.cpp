// The compliance device: on its own, which RAM writes the boot loader takes,
// what a release of CPUCS starts, the image reader's checks and the bench
// file's compliance fields; its test firmware's response modes, loop-back
// flow control, isochronous entries, knobs and identities; then through the
// driver channel on the simulated stack, the status words the modes give,
// flow control across a pair and the timed remote wake.
#include <kxtest/dirs.h>
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>
#include <rigsim/compliance_device.h>
#include <rigsim/descriptor_device.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include <platform/clock.h>

#include "channel_bench.h"

namespace rigsim {
namespace {

std::filesystem::path Shipped() { return kxtest::BinDir() / "firmware"; }

class BootLoaderTest : public ::testing::Test {
 protected:
  explicit BootLoaderTest(ComplianceKnobs knobs = {})
      : device{"fx", UsbSpeed::Full, ComplianceDevice::Identity::BootLoader, Shipped(), knobs} {}
  void SetUp() override {
    device.OnAttach(UsbSpeed::Full);
    device.OnBusReset();
    ASSERT_EQ(device.Control({0x00, request::kSetAddress, 3, 0, 0}, {}).kind, DeviceReply::Kind::Ack);
  }

  DeviceReply Write(uint8_t request, uint16_t address, std::vector<uint8_t> bytes) {
    return device.Control({0x40, request, address, 0, static_cast<uint16_t>(bytes.size())}, bytes);
  }
  DeviceReply Cpucs(uint8_t value) { return Write(0xA0, 0x7F92, {value}); }
  // Writes the image's records through the request that serves their memory.
  void Download(const char* file, bool external) {
    std::string why;
    const auto image = ReadImageFile(Shipped() / file, why);
    ASSERT_TRUE(image) << why;
    for (const ImageRecord& r : *image) {
      if ((r.address > 0x1B3F) != external) continue;
      ASSERT_EQ(Write(external ? 0xA3 : 0xA0, r.address, r.data).kind, DeviceReply::Kind::Ack);
    }
  }
  void DownloadWhole(const char* file) {
    Download(file, true);
    ASSERT_EQ(Cpucs(1).kind, DeviceReply::Kind::Ack);
    Download(file, false);
    ASSERT_EQ(Cpucs(0).kind, DeviceReply::Kind::Ack);
  }

  ComplianceDevice device;
};

TEST_F(BootLoaderTest, LoaderThenFirmwareStartsTheTestFirmwareAndAsksToReattach) {
  DownloadWhole("fxloader.hex");
  EXPECT_EQ(device.NowRunning(), ComplianceDevice::Running::Loader);
  EXPECT_FALSE(device.TakeReattachRequest()) << "the loader does not leave the bus";
  DownloadWhole("compldevicefw_fxfs.hex");
  EXPECT_EQ(device.NowRunning(), ComplianceDevice::Running::TestFirmware);
  EXPECT_TRUE(device.TakeReattachRequest());
  EXPECT_FALSE(device.TakeReattachRequest()) << "asked once";
  device.OnDetach();
  device.OnAttach(UsbSpeed::Full);
  EXPECT_EQ(device.NowRunning(), ComplianceDevice::Running::TestFirmware) << "its own re-attach keeps the firmware";
  EXPECT_EQ(device.Reattaches(), 1u);
}

TEST_F(BootLoaderTest, InternalRamTakesWritesOnlyWhileTheCpuIsHeld) {
  DownloadWhole("fxloader.hex");
  EXPECT_EQ(Write(0xA0, 0x0000, {1, 2, 3}).kind, DeviceReply::Kind::Stall) << "the CPU runs";
  EXPECT_EQ(Write(0xA3, 0x2000, {1, 2, 3}).kind, DeviceReply::Kind::Ack) << "the loader serves external RAM";
  ASSERT_EQ(Cpucs(1).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(Write(0xA0, 0x0000, {1, 2, 3}).kind, DeviceReply::Kind::Ack);
}

TEST_F(BootLoaderTest, AnIncompleteImageRunsNothing) {
  Download("compldevicefw_fxfs.hex", false);  // internal records only
  ASSERT_EQ(Cpucs(0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(device.NowRunning(), ComplianceDevice::Running::Nothing);
  EXPECT_FALSE(device.TakeReattachRequest());
  uint8_t table[64] = {};
  EXPECT_EQ(device.Control({0xC0, 0x53, 0, 0, 64}, table).kind, DeviceReply::Kind::Stall)
      << "no firmware, no endpoint table";
}

TEST_F(BootLoaderTest, AnUnplugLosesTheFirmware) {
  DownloadWhole("fxloader.hex");
  DownloadWhole("compldevicefw_fxfs.hex");
  device.OnDetach();
  EXPECT_EQ(device.NowRunning(), ComplianceDevice::Running::Nothing);
  EXPECT_EQ(device.ProductId(), 0x2235);
}

// Every identity accepts an LPM token unless the bench gives another answer.
TEST(ComplianceLpmTest, AcceptsByDefault) {
  for (const auto identity : {ComplianceDevice::Identity::BootLoader, ComplianceDevice::Identity::Mutt,
                              ComplianceDevice::Identity::SuperMutt}) {
    ComplianceDevice device{"fx", UsbSpeed::High, identity, Shipped()};
    EXPECT_EQ(L1Answer(device, 0), 1u);
    device.SetLpmAnswer(3);
    EXPECT_EQ(L1Answer(device, 0), 3u);
  }
}

// The firmware starts and the device re-attaches, but as the boot loader
// with empty RAM: a host downloads again after every enumeration.
class ForgetfulBootLoaderTest : public BootLoaderTest {
 protected:
  ForgetfulBootLoaderTest() : BootLoaderTest(Knobs()) {}
  static ComplianceKnobs Knobs() {
    ComplianceKnobs knobs;
    knobs.reattachAsBootLoader = true;
    return knobs;
  }
};

TEST_F(ForgetfulBootLoaderTest, EveryReattachComesBackAsTheBootLoader) {
  for (uint32_t round = 1; round <= 3; ++round) {
    DownloadWhole("fxloader.hex");
    DownloadWhole("compldevicefw_fxfs.hex");
    ASSERT_EQ(device.NowRunning(), ComplianceDevice::Running::TestFirmware);
    ASSERT_TRUE(device.TakeReattachRequest());
    device.OnDetach();
    device.OnAttach(UsbSpeed::Full);
    device.OnBusReset();
    EXPECT_EQ(device.NowRunning(), ComplianceDevice::Running::Nothing) << "round " << round;
    EXPECT_EQ(device.ProductId(), 0x2235) << "the boot loader's identity again";
    EXPECT_EQ(device.Reattaches(), round);
  }
}

class ImageFileTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(ImageFileTest, BadRecordsAreRefusedWithTheReason) {
  const auto file = std::filesystem::temp_directory_path() / ("image-" + std::to_string(::getpid()) + ".hex");
  std::ofstream(file) << GetParam().first;
  std::string why;
  EXPECT_FALSE(ReadImageFile(file, why));
  EXPECT_NE(why.find(GetParam().second), std::string::npos) << why;
  std::filesystem::remove(file);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ImageFileTest,
    ::testing::Values(std::pair{":0300000001020309\n:00000001FF\n", "bad checksum"},
                      std::pair{":03000000010203\n", "not a whole record"},
                      std::pair{":0300000001020G09\n", "not a whole record"},
                      std::pair{":110000000102030405060708090A0B0C0D0E0F101112\n", "more than 16"},
                      std::pair{":03000000010203F7\n", "no end record"},
                      std::pair{"03000000010203F7\n", "starts with ':'"}));

TEST(ComplianceBenchFile, FieldsAreCheckedWithClearErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({ "speed": "SS", "model": "compliance" })", "a boot loader runs at FS or HS"},
      {R"({ "speed": "HS", "model": "compliance", "identity": "clone" })", "unknown identity \"clone\""},
      {R"({ "speed": "HS", "model": "compliance", "identity": "superSpeedCompliance" })",
       "a SuperSpeed compliance device runs at SuperSpeed or faster"},
      {R"({ "speed": "HS", "model": "compliance", "descriptors": "12 01" })", "takes no \"descriptors\""},
      {R"({ "speed": "HS", "model": "compliance", "knobs": { "melt": true } })", "melt"},
      {R"({ "speed": "HS", "knobs": { "refuseImage": true }, "descriptors": "12 01" })",
       "belongs to the compliance model"},
      {R"({ "speed": "HS", "model": "compliance", "knobs": { "neverReattach": true, "reattachAsBootLoader": true } })",
       "exclude each other"},
      {R"({ "speed": "HS", "model": "compliance", "knobs": { "loopBackBufferBytes": 0 } })", "at least 1"},
      {R"({ "speed": "HS", "model": "compliance", "knobs": { "corruptOffset": 1, "corruptLoopBack": 0 } })",
       "counts from 1"},
      {R"({ "speed": "HS", "model": "compliance", "knobs": { "corruptAlways": true } })", "need \"corruptOffset\""},
      {R"({ "speed": "HS", "model": "compliance", "knobs": { "neverWakes": 1 } })", "neverWakes"},
      {R"({ "speed": "HS", "model": "compliance", "knobs": { "tableAddresses": 1 } })", "tableAddresses"},
      {R"({ "speed": "HS", "model": "compliance", "knobs": { "tableAddresses": [256] } })", "tableAddresses"},
      {R"({ "speed": "HS", "model": "compliance", "knobs": { "tableAddresses": [1, 2, 3, 4, 5, 6, 7] } })",
       "at most 6"},
  };
  for (const auto& [device, says] : cases) {
    const std::string text = std::string(R"({ "controllers": [ { "ports": [ { "protocol": "usb2", "device": "d" } ] } ],
                                             "devices": { "d": )") + device + "} }";
    try {
      ParseBenchText(text, "bench.json", ".");
      ADD_FAILURE() << "accepted: " << device;
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
}

TEST(ComplianceBenchFile, KnobsAndIdentityAreRead) {
  const BenchSpec spec = ParseBenchText(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ],
      "devices": { "m": { "speed": "SS", "model": "compliance", "identity": "superMutt",
                          "knobs": { "tableCount": 9, "refuseImage": true, "neverReattach": true } },
                   "f": { "speed": "FS", "model": "compliance", "knobs": { "reattachAsBootLoader": true,
                                                                  "stallFromSecondRequest": true } },
                   "l": { "speed": "SSP", "model": "compliance", "identity": "superMutt",
                          "knobs": { "alterLoopBackData": true, "writesNeverComplete": true,
                                     "endpoint5AnswersInterrupt": true } },
                   "w": { "speed": "LS", "model": "compliance",
                          "knobs": { "loopBackBufferBytes": 16, "neverWakes": true, "firstStallIgnored": true,
                                     "corruptOffset": 5, "corruptLoopBack": 3, "corruptAlways": true,
                                     "tableAddresses": [2, 129], "controlLoopBackCorruptOffset": 20,
                                     "productIdAfterReset": 4660 } } } })",
                                        "bench.json", ".");
  const DeviceSpec& d = spec.devices.at(0);
  EXPECT_EQ(d.model, DeviceSpec::Model::Compliance);
  EXPECT_EQ(d.identity, ComplianceDevice::Identity::SuperMutt);
  EXPECT_EQ(d.complianceKnobs.tableCount, 9);
  EXPECT_TRUE(d.complianceKnobs.refuseImage);
  EXPECT_TRUE(d.complianceKnobs.neverReattach);
  EXPECT_FALSE(d.complianceKnobs.reattachAsBootLoader);
  EXPECT_TRUE(spec.devices.at(1).complianceKnobs.reattachAsBootLoader);
  EXPECT_TRUE(spec.devices.at(1).complianceKnobs.stallFromSecondRequest);
  EXPECT_FALSE(d.complianceKnobs.stallFromSecondRequest);
  EXPECT_FALSE(d.complianceKnobs.alterLoopBackData);
  EXPECT_FALSE(d.complianceKnobs.writesNeverComplete);
  EXPECT_TRUE(spec.devices.at(2).complianceKnobs.alterLoopBackData);
  EXPECT_TRUE(spec.devices.at(2).complianceKnobs.writesNeverComplete);
  EXPECT_TRUE(spec.devices.at(2).complianceKnobs.endpoint5AnswersInterrupt);
  EXPECT_FALSE(d.complianceKnobs.endpoint5AnswersInterrupt);
  EXPECT_EQ(d.complianceKnobs.loopBackBufferBytes, 4096u);
  EXPECT_FALSE(d.complianceKnobs.corruptOffset);
  const ComplianceKnobs& w = spec.devices.at(3).complianceKnobs;
  EXPECT_EQ(spec.devices.at(3).speed, UsbSpeed::Low);
  EXPECT_EQ(w.loopBackBufferBytes, 16u);
  EXPECT_TRUE(w.neverWakes);
  EXPECT_TRUE(w.firstStallIgnored);
  EXPECT_EQ(w.corruptOffset, 5u);
  EXPECT_EQ(w.corruptLoopBack, 3u);
  EXPECT_TRUE(w.corruptAlways);
  EXPECT_EQ(w.tableAddresses, (std::vector<uint8_t>{0x02, 0x81}));
  EXPECT_TRUE(d.complianceKnobs.tableAddresses.empty());
  EXPECT_EQ(w.controlLoopBackCorruptOffset, 20u);
  EXPECT_EQ(w.productIdAfterReset, 4660u);
  EXPECT_FALSE(d.complianceKnobs.controlLoopBackCorruptOffset || d.complianceKnobs.productIdAfterReset);
  EXPECT_FALSE(d.complianceKnobs.neverWakes || d.complianceKnobs.firstStallIgnored || d.complianceKnobs.corruptAlways);
}

// A FIFO named as an image is refused at once: opening it to read would wait
// for a writer for ever and hang the bench load.
TEST(ComplianceBenchFile, AFifoInTheFirmwareFolderIsRefusedWithoutWaiting) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("fifo-firmware-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "fxloader.hex").c_str(), 0600), 0);
  const BenchSpec spec = ParseBenchText(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ],
      "devices": { "fx": { "speed": "FS", "model": "compliance", "firmware": "firmware" } } })",
                                        "bench.json", folder.parent_path());
  BenchSpec mine = spec;
  mine.devices.at(0).firmwareFolder = folder;
  std::string error;
  try {
    Bench bench(mine);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  std::filesystem::remove_all(folder);
  EXPECT_NE(error.find("fxloader.hex: not a regular file"), std::string::npos) << error;
}

TEST(ComplianceBenchFile, AFolderWithoutTheImagesIsAClearErrorWhenTheBenchIsBuilt) {
  const BenchSpec spec = ParseBenchText(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ],
      "devices": { "fx": { "speed": "FS", "model": "compliance", "firmware": "no-such-folder" } } })",
                                        "bench.json", std::filesystem::temp_directory_path());
  try {
    Bench bench(spec);
    ADD_FAILURE() << "a boot loader without its images was built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("compliance device \"fx\": cannot open"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("fxloader.hex"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------- test firmware on its own

using Kind = DeviceReply::Kind;
using Identity = ComplianceDevice::Identity;
using testing::AddressedDevice;
using testing::ChannelReply;

constexpr uint8_t kChange = 0x51, kStatus = 0x6D, kNrdyRate = 0x61, kTimeoutRate = 0x62, kStallRate = 0x63;
constexpr uint8_t kEnabled = 0x01, kLoopBack = 0x02;
constexpr uint8_t kIso = 1 << 2, kBulk = 2 << 2, kInterrupt = 3 << 2;  // type bits of a change record
// The endpoint table lists the default pipe first (entries 0 and 1); data
// entry n follows at table index n + kPipeEntries. The helpers name data
// entries; the pipe's own cases use table indexes.
constexpr uint16_t kPipeEntries = 2;
constexpr uint16_t TableIndex(uint16_t dataEntry) { return static_cast<uint16_t>(dataEntry + kPipeEntries); }

// A test firmware that runs from the start, addressed but never configured
// (the host-controller tests use it so).
class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(Identity::Mutt, UsbSpeed::High); }
  void Make(Identity identity, UsbSpeed speed, ComplianceKnobs knobs = {}) {
    device = std::make_unique<ComplianceDevice>("d", speed, identity, Shipped(), knobs);
    device->OnAttach(speed);
    device->OnBusReset();
    ASSERT_EQ(device->Control({0x00, request::kSetAddress, 5, 0, 0}, {}).kind, Kind::Ack);
  }
  // VEN_Change_EP for data entry `entry`: flags, max packet size and byte
  // 13, in a record of `length` bytes.
  DeviceReply Change(uint16_t entry, uint8_t flags, uint16_t packet, uint8_t mode, size_t length = 16) {
    return ChangeAtIndex(TableIndex(entry), flags, packet, mode, length);
  }
  // The same for a table index, the pipe's entries included.
  DeviceReply ChangeAtIndex(uint16_t index, uint8_t flags, uint16_t packet, uint8_t mode, size_t length = 16) {
    std::vector<uint8_t> record(length, 0);
    const uint8_t bytes[] = {flags, 0, static_cast<uint8_t>(packet), static_cast<uint8_t>(packet >> 8)};
    std::copy_n(bytes, std::min<size_t>(4, length), record.begin());
    if (length > 13) record[13] = mode;
    return device->Control({0x40, kChange, 0, index, static_cast<uint16_t>(length)}, record);
  }
  DeviceReply Rate(uint8_t request, uint16_t entry, uint16_t rate) { return RateAtIndex(request, TableIndex(entry), rate); }
  DeviceReply RateAtIndex(uint8_t request, uint16_t index, uint16_t rate) {
    return device->Control({0x40, request, rate, index, 0}, {});
  }
  DeviceReply Out(uint8_t address, size_t n, uint8_t first = 1) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(first + i);
    return device->Transfer(address, data);
  }
  DeviceReply In(uint8_t address, size_t n, std::vector<uint8_t>* got = nullptr) {
    std::vector<uint8_t> data(n, 0xEE);
    const DeviceReply r = device->Transfer(address, data);
    if (got) *got = data;
    return r;
  }
  // Byte 0 (mode) and byte 3 (packets waiting) of the data entry's status.
  std::pair<uint8_t, uint8_t> Status(uint16_t entry) {
    uint8_t status[12] = {};
    EXPECT_EQ(device->Control({0xC0, kStatus, 0, TableIndex(entry), 12}, status).kind, Kind::Ack);
    return {status[0], status[3]};
  }
  std::vector<uint8_t> Table() {
    std::vector<uint8_t> table(512);  // a SuperMUTT's eight 36-byte records fill 289
    const DeviceReply r = device->Control({0xC0, 0x53, 0, 0, 512}, table);
    table.resize(r.length);
    return table;
  }

  std::unique_ptr<ComplianceDevice> device;
};

// How a case sets its mode: byte 13 of the change record, or a rate request.
struct ModeCase {
  const char* name;
  uint8_t type;     // type bits of the change record
  bool loopBack;
  uint8_t record;   // byte 13
  uint8_t rate;     // a rate request (0: none), rate 1
  bool in;          // which side is driven (entry 3 IN 2, entry 2 OUT 2)
  Kind expected;
  uint8_t statusByte = 0;
};

class ModeTable : public FirmwareTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTable, TheModeDecidesTheAnswer) {
  const ModeCase& c = GetParam();
  const uint16_t entry = c.in ? 3 : 2;
  ASSERT_EQ(Change(entry, kEnabled | c.type | (c.loopBack ? kLoopBack : 0), 64, c.record).kind, Kind::Ack);
  if (c.rate) {
    ASSERT_EQ(Rate(c.rate, entry, 1).kind, Kind::Ack);
  }
  const DeviceReply r = c.in ? In(0x82, 64) : Out(0x02, 64);
  EXPECT_EQ(r.kind, c.expected);
  EXPECT_EQ(r.statusByte, c.statusByte);
  if (r.kind == Kind::NoAnswer) {
    EXPECT_EQ(r.length, 0u) << "a NAK moves nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ModeTable,
    ::testing::Values(ModeCase{"NormalBulkIn", kBulk, false, 0, 0, true, Kind::Ack},
                      ModeCase{"StallBitBulkOut", kBulk, false, 0x01, 0, false, Kind::Stall},
                      ModeCase{"StallRateInterruptIn", kInterrupt, false, 0, kStallRate, true, Kind::Stall},
                      ModeCase{"TimeoutBitBulkIn", kBulk, false, 0x04, 0, true, Kind::NoHandshake},
                      ModeCase{"TimeoutRateInterruptOut", kInterrupt, true, 0, kTimeoutRate, false, Kind::NoHandshake},
                      ModeCase{"NakBitBulkWithoutLoopBack", kBulk, false, 0x02, 0, false, Kind::NoAnswer},
                      ModeCase{"NakRateInterruptLoopBack", kInterrupt, true, 0, kNrdyRate, false, Kind::NoAnswer},
                      ModeCase{"NakRateBulkLoopBackKeepsFlowControl", kBulk, true, 0, kNrdyRate, false, Kind::Ack},
                      ModeCase{"TypeZeroKeepsTheBulkType", 0, true, 0, kNrdyRate, false, Kind::Ack},
                      ModeCase{"BadDataBulkIsAnInvalidPid", kBulk, false, 0x08, 0, true, Kind::Error, 0x08},
                      ModeCase{"BadDataInterruptOut", kInterrupt, false, 0x08, 0, false, Kind::Error, 0x08},
                      ModeCase{"BadDataIsochronousInFailsItsCheck", kIso, false, 0x08, 0, true, Kind::Error, 0x08},
                      ModeCase{"IsochronousOutTakesEveryPacket", kIso, false, 0x08, 0, false, Kind::Ack},
                      ModeCase{"IsochronousHasNoHandshakeToStall", kIso, false, 0x05, kStallRate, true, Kind::Ack},
                      ModeCase{"StallWinsOverTimeout", kBulk, false, 0x05, 0, true, Kind::Stall},
                      ModeCase{"StallWinsOverNak", kInterrupt, false, 0x02, kStallRate, true, Kind::Stall},
                      ModeCase{"TimeoutWinsOverNak", kBulk, false, 0x02, kTimeoutRate, true, Kind::NoHandshake},
                      ModeCase{"StallWinsOverBadData", kBulk, false, 0x09, 0, true, Kind::Stall}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirmwareTest, BadIsochronousDataArrivesDamaged) {
  ASSERT_EQ(Change(3, kEnabled | kIso, 64, 0x08).kind, Kind::Ack);
  std::vector<uint8_t> got;
  const DeviceReply r = In(0x82, 8, &got);
  EXPECT_EQ(r.length, 8u) << "the data is sent, and fails its check";
  EXPECT_NE(got, std::vector<uint8_t>(8, 0)) << "the pattern (0) is damaged";
  EXPECT_EQ(In(0x82, 1, &got).length, 1u);
  EXPECT_EQ(got, std::vector<uint8_t>{0xFF}) << "a single byte too";
}

// The highBandwidthLimit knob: a change record asking for more transactions
// per microframe (flags bits 4-5) than the firmware takes stalls.
TEST_F(FirmwareTest, AChangeRecordAboveTheHighBandwidthLimitStalls) {
  for (const uint8_t limit : {uint8_t{1}, uint8_t{3}}) {
    ComplianceKnobs knobs;
    knobs.highBandwidthLimit = limit;
    Make(Identity::Mutt, UsbSpeed::High, knobs);
    for (uint8_t field = 0; field <= 3; ++field) {
      const Kind want = field <= limit ? Kind::Ack : Kind::Stall;
      EXPECT_EQ(Change(3, kEnabled | kIso | static_cast<uint8_t>(field << 4), 1024, 0).kind, want)
          << "limit " << int{limit} << " field " << int{field};
    }
  }
}

// The firstPairWithoutLoopBack knob: OUT 1 / IN 1 say they cannot loop back
// (a high-speed entry keeps its high-bandwidth flag) and refuse a record that
// asks them to; they still run without loop-back, and OUT 2 / IN 2 loop back.
TEST_F(FirmwareTest, AFirstPairWithoutLoopBackSaysSoAndRefusesIt) {
  constexpr uint8_t kTableLoopBack = 0x02, kTableHighBandwidth = 0x01;
  for (const bool knob : {false, true}) {
    ComplianceKnobs knobs;
    knobs.firstPairWithoutLoopBack = knob;
    Make(Identity::Mutt, UsbSpeed::High, knobs);
    const std::vector<uint8_t> table = Table();
    ASSERT_GE(table.size(), 1u + 20u * TableIndex(4));
    for (uint16_t i = 0; i < 4; ++i) {
      const uint8_t loopBack = knob && i < 2 ? 0 : kTableLoopBack;
      EXPECT_EQ(table[1 + 20 * TableIndex(i) + 2], loopBack | kTableHighBandwidth) << "entry " << i << " knob " << knob;
    }
    EXPECT_EQ(Change(0, kEnabled | kLoopBack | kBulk, 512, 0).kind, knob ? Kind::Stall : Kind::Ack);
    EXPECT_EQ(Change(0, kEnabled | kBulk, 512, 0).kind, Kind::Ack);
    ASSERT_EQ(Change(2, kEnabled | kLoopBack | kBulk, 512, 0).kind, Kind::Ack);
    ASSERT_EQ(Change(3, kEnabled | kLoopBack | kBulk, 512, 0).kind, Kind::Ack);
    ASSERT_EQ(Out(0x02, 8).kind, Kind::Ack);
    std::vector<uint8_t> got;
    ASSERT_EQ(In(0x82, 8, &got).length, 8u);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "the second pair loops back";
  }
}

// The shortIsochLoopBack knob: the bulk answer to an isochronous OUT
// loop-back comes one byte short; a bulk OUT loop-back stays whole.
TEST_F(FirmwareTest, AShortIsochronousLoopBackLosesTheLastByteOfTheBulkAnswer) {
  for (const bool knob : {false, true}) {
    ComplianceKnobs knobs;
    knobs.shortIsochLoopBack = knob;
    Make(Identity::Mutt, UsbSpeed::High, knobs);
    ASSERT_EQ(Change(2, kEnabled | kLoopBack | kIso, 64, 0).kind, Kind::Ack);
    ASSERT_EQ(Change(3, kEnabled | kLoopBack | kBulk, 64, 0).kind, Kind::Ack);
    ASSERT_EQ(Out(0x02, 8).kind, Kind::Ack);
    std::vector<uint8_t> got;
    const DeviceReply r = In(0x82, 8, &got);
    ASSERT_EQ(r.kind, Kind::Ack);
    EXPECT_EQ(r.length, knob ? 7u : 8u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(Change(2, kEnabled | kLoopBack | kBulk, 64, 0).kind, Kind::Ack);
    ASSERT_EQ(Out(0x02, 8).kind, Kind::Ack);
    EXPECT_EQ(In(0x82, 8).length, 8u) << "a bulk pair";
  }
}

// What ends a mode: each way, after a stall set both ways.
TEST_F(FirmwareTest, AModeLastsUntilItsEntryChangesARateOfZeroABusResetOrAReattach) {
  const std::pair<const char*, std::function<void()>> ends[] = {
      {"change record", [&] { ASSERT_EQ(Change(3, kEnabled | kBulk, 64, 0).kind, Kind::Ack); }},
      {"rate 0", [&] {
         ASSERT_EQ(Rate(kStallRate, 3, 0).kind, Kind::Ack);
         EXPECT_EQ(In(0x82, 8).kind, Kind::Stall) << "the record's stall is not the rate's";
         ASSERT_EQ(Change(3, kEnabled | kBulk, 64, 0).kind, Kind::Ack);
       }},
      {"bus reset", [&] { device->OnBusReset(); }},
      {"re-attach", [&] {  // its own (VENReconnect): the firmware and the entries stay
         ASSERT_EQ(device->Control({0x40, 0x71, 0, 0, 0}, {}).kind, Kind::Ack);
         ASSERT_TRUE(device->TakeReattachRequest());
         device->OnDetach();
         device->OnAttach(UsbSpeed::High);
       }},
  };
  for (const auto& [name, end] : ends) {
    ASSERT_EQ(Change(3, kEnabled | kBulk, 64, 0x01).kind, Kind::Ack) << name;
    ASSERT_EQ(Rate(kStallRate, 3, 1).kind, Kind::Ack) << name;
    ASSERT_EQ(In(0x82, 8).kind, Kind::Stall) << name;
    end();
    EXPECT_EQ(In(0x82, 8).kind, Kind::Ack) << name;
    EXPECT_EQ(Status(3).first, 0) << name;
  }
}

// VENSetSpeed and VENReconnect move a SuperMUTT to another speed for as long
// as it stays powered: its own re-attach comes back at the speed set, an
// unplug brings it back at its own, with no switch pending.
TEST_F(FirmwareTest, ASwitchedSpeedLastsUntilTheDeviceIsUnplugged) {
  Make(Identity::SuperMutt, UsbSpeed::Super);
  ASSERT_EQ(device->Control({0x40, 0x70, 1, 0, 0}, {}).kind, Kind::Ack) << "full speed";
  ASSERT_EQ(device->Control({0x40, 0x71, 0, 0, 0}, {}).kind, Kind::Ack);
  ASSERT_TRUE(device->TakeReattachRequest());
  device->OnDetach();
  device->OnAttach(UsbSpeed::Full);
  EXPECT_EQ(device->Speed(), UsbSpeed::Full);
  ASSERT_EQ(device->Control({0x40, 0x70, 2, 0, 0}, {}).kind, Kind::Ack) << "a switch to high speed asked, then the unplug";
  device->OnDetach();
  EXPECT_EQ(device->Speed(), UsbSpeed::Super);
  device->OnAttach(UsbSpeed::Super);
  device->OnBusReset();
  ASSERT_EQ(device->Control({0x00, request::kSetAddress, 5, 0, 0}, {}).kind, Kind::Ack);
  ASSERT_EQ(device->Control({0x40, 0x71, 0, 0, 0}, {}).kind, Kind::Ack);
  ASSERT_TRUE(device->TakeReattachRequest());
  EXPECT_EQ(device->Speed(), UsbSpeed::Super) << "the asked switch went with the power";
}

// Unplugged while switched to high speed, a SuperMUTT comes back at
// SuperSpeed with the SuperSpeed table (bulk entries of 1024 bytes), not
// with the table of the speed it was switched to.
TEST_F(FirmwareTest, AnUnplugAfterASwitchBringsBackTheTableOfItsOwnSpeed) {
  Make(Identity::SuperMutt, UsbSpeed::Super);
  ASSERT_EQ(device->Control({0x40, 0x70, 2, 0, 0}, {}).kind, Kind::Ack) << "high speed";
  ASSERT_EQ(device->Control({0x40, 0x71, 0, 0, 0}, {}).kind, Kind::Ack);
  ASSERT_TRUE(device->TakeReattachRequest());
  device->OnDetach();
  device->OnAttach(UsbSpeed::High);
  ASSERT_EQ(device->Speed(), UsbSpeed::High);
  device->OnDetach();
  device->OnAttach(UsbSpeed::Super);
  const std::vector<uint8_t> table = Table();
  constexpr size_t kRecord = 36;
  ASSERT_GE(table.size(), 1 + kRecord * TableIndex(1));
  const uint8_t* entry = &table[1 + kRecord * TableIndex(0)];
  EXPECT_EQ(entry[6] | entry[7] << 8, 1024) << "bulk max packet at SuperSpeed";
}

// Its own speed is the bench's whatever a switch made of it.
TEST_F(FirmwareTest, ItsOwnSpeedOutlivesASwitch) {
  Make(Identity::SuperMutt, UsbSpeed::SuperPlus);
  ASSERT_EQ(device->Control({0x40, 0x70, 3, 0, 0}, {}).kind, Kind::Ack) << "SuperSpeed";
  ASSERT_EQ(device->Control({0x40, 0x71, 0, 0, 0}, {}).kind, Kind::Ack);
  ASSERT_TRUE(device->TakeReattachRequest());
  EXPECT_EQ(device->Speed(), UsbSpeed::Super);
  EXPECT_EQ(device->OwnSpeed(), UsbSpeed::SuperPlus);
}

// On a SuperSpeed Plus link the device tells its sublink speed, receive then
// transmit (USB 3.2, Sublink Speed device notification): LSE Gb/s, LP
// SuperSpeedPlus, LSM 10, one lane; at Gen 1 it tells none.
TEST_F(FirmwareTest, ASuperSpeedPlusLinkSendsItsSublinkSpeed) {
  Make(Identity::SuperMutt, UsbSpeed::SuperPlus);
  const std::vector<SublinkSpeedNotice> notices = SublinkSpeedNotices(*device);
  ASSERT_EQ(notices.size(), 2u);
  for (size_t i = 0; i < notices.size(); ++i) {
    const uint32_t attribute = notices[i].word1;
    EXPECT_EQ((notices[i].word0 >> 4) & 0xFu, 5u) << "SUBLINK_SPEED";
    EXPECT_EQ((attribute >> 4) & 3u, 3u) << "LSE Gb/s";
    EXPECT_EQ((attribute >> 6) & 1u, 0u) << "symmetric";
    EXPECT_EQ((attribute >> 7) & 1u, i) << "receive, then transmit";
    EXPECT_EQ((attribute >> 10) & 0xFu, 0u) << "one lane";
    EXPECT_EQ((attribute >> 14) & 3u, 1u) << "LP SuperSpeedPlus";
    EXPECT_EQ(attribute >> 16, 10u) << "LSM";
  }
  Make(Identity::SuperMutt, UsbSpeed::Super);
  EXPECT_TRUE(SublinkSpeedNotices(*device).empty());
}

// VENSetSpeed and VENReconnect are vendor requests to the device (0x40):
// sent to an interface, an endpoint or "other", or as a read, they stall and
// switch nothing.
TEST_F(FirmwareTest, TheSpeedRequestsAreTheDevicesOwn) {
  Make(Identity::SuperMutt, UsbSpeed::Super);
  for (const uint8_t bRequest : {0x70, 0x71})
    for (const uint8_t bmRequestType : {0x41, 0x42, 0x43, 0xC0})
      EXPECT_EQ(device->Control({bmRequestType, bRequest, 1, 1, 0}, {}).kind, Kind::Stall)
          << "bmRequestType " << int{bmRequestType} << ", bRequest " << int{bRequest};
  EXPECT_FALSE(device->TakeReattachRequest());
  EXPECT_EQ(device->Control({0x40, 0x70, 1, 1, 0}, {}).kind, Kind::Ack);
}

TEST_F(FirmwareTest, ARateOfZeroClearsOnlyItsOwnMode) {
  ASSERT_EQ(Rate(kStallRate, 1, 1).kind, Kind::Ack);
  ASSERT_EQ(Rate(kTimeoutRate, 1, 1).kind, Kind::Ack);
  ASSERT_EQ(Rate(kNrdyRate, 1, 2).kind, Kind::Ack);
  EXPECT_EQ(Status(1).first, 0x07);
  ASSERT_EQ(Rate(kStallRate, 1, 0).kind, Kind::Ack);
  EXPECT_EQ(In(0x81, 8).kind, Kind::NoHandshake);
  ASSERT_EQ(Rate(kTimeoutRate, 1, 0).kind, Kind::Ack);
  EXPECT_EQ(Change(1, kEnabled | kBulk, 512, 0).kind, Kind::Ack) << "no loop-back: the NAK applies";
  EXPECT_EQ(In(0x81, 8).kind, Kind::Ack) << "the change record replaced the rates too";
}

TEST_F(FirmwareTest, AChangeRecordWithAnAddressMovesTheEntry) {
  std::vector<uint8_t> record(16, 0);
  record[0] = kEnabled | kBulk;
  record[1] = 0x83;
  ASSERT_EQ(device->Control({0x40, kChange, 0, TableIndex(1), 16}, record).kind, Kind::Ack);
  EXPECT_EQ(In(0x83, 8).kind, Kind::Ack);
  EXPECT_EQ(In(0x81, 8).kind, Kind::Stall) << "no endpoint there any more";
  // A record with max packet size 0 and no address keeps both; its pattern
  // (bytes 4-7) advances by its modifier (bytes 8-11) each 32-bit word.
  record = {kEnabled | kBulk, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x01, 0x01, 0x01, 0x01, 0, 0, 0, 0};
  ASSERT_EQ(device->Control({0x40, kChange, 0, TableIndex(1), 16}, record).kind, Kind::Ack);
  std::vector<uint8_t> got;
  ASSERT_EQ(In(0x83, 10, &got).length, 10u);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 2, 3, 4, 5, 3, 4}));
  uint8_t config[64] = {};
  ASSERT_EQ(device->Control({0x80, 6, 0x0200, 0, 64}, config).length, 18u + 4 * 7);
  EXPECT_EQ(config[18 + 7 + 4] | config[18 + 7 + 5] << 8, 512) << "entry 1's max packet size stays";
}

// GET_DESCRIPTOR of the device's own descriptors names the device as its
// recipient; asked of an interface or an endpoint it stalls.
TEST_F(FirmwareTest, ItsDescriptorsAnswerOnlyARequestToTheDevice) {
  uint8_t buffer[64] = {};
  EXPECT_EQ(device->Control({0x80, 6, 0x0100, 0, 18}, std::span<uint8_t>(buffer, 18)).length, 18u);
  for (const uint8_t requestType : {uint8_t{0x81}, uint8_t{0x82}}) {
    EXPECT_EQ(device->Control({requestType, 6, 0x0100, 0, 18}, std::span<uint8_t>(buffer, 18)).kind, Kind::Stall)
        << int{requestType};
    EXPECT_EQ(device->Control({requestType, 6, 0x0200, 0, 64}, buffer).kind, Kind::Stall) << int{requestType};
  }
}

// The firmware's own safety: entries outside the table, short records and
// requests in the wrong direction stall.
TEST_F(FirmwareTest, RequestsNamingNoEntryOrShortRecordsStall) {
  uint8_t buffer[16] = {};
  const std::pair<const char*, SetupPacket> requests[] = {
      {"change data entry 4", {0x40, kChange, 0, TableIndex(4), 16}},
      {"status data entry 4", {0xC0, kStatus, 0, TableIndex(4), 12}},
      {"count data entry 4", {0xC0, 0x58, 0, TableIndex(4), 4}},
      {"NRDY data entry 4", {0x40, kNrdyRate, 1, TableIndex(4), 0}},
      {"TO data entry 4", {0x40, kTimeoutRate, 1, TableIndex(4), 0}},
      {"STALL data entry 4", {0x40, kStallRate, 1, TableIndex(4), 0}},
      {"status of the pipe's entry", {0xC0, kStatus, 0, 1, 12}},
      {"count of the pipe's entry", {0xC0, 0x58, 0, 0, 4}},
      {"STALL entry 0x100", {0x40, kStallRate, 1, 0x100, 0}}, {"rate read", {0xC0, kStallRate, 1, 0, 0}},
      {"wake read", {0xC0, 0x55, 3, 0, 0}},
      {"request 0x72", {0x40, 0x72, 0, 0, 0}},          {"request 0x50", {0x40, 0x50, 0, 0, 0}},
  };
  for (const auto& [name, setup] : requests)
    EXPECT_EQ(device->Control(setup, std::span<uint8_t>(buffer, setup.wLength)).kind, Kind::Stall) << name;
  EXPECT_EQ(Change(0, kEnabled | kBulk, 512, 0x01, 15).kind, Kind::Stall) << "a record of 15 bytes";
  EXPECT_EQ(Out(0x01, 8).kind, Kind::Ack) << "and the stall it carried was not taken";
  EXPECT_EQ(Change(0, kEnabled | kIso, 512, 0).kind, Kind::Stall) << "entry 0 offers no isochronous";
}

// The reconnect that keeps the address (72h, wValue 4): taken, with no
// drop from the bus and the address kept; other values of it still stall.
TEST_F(FirmwareTest, TheReconnectKeepingTheAddressIsTakenAndKeepsIt) {
  for (const Identity identity : {Identity::Mutt, Identity::SuperMutt}) {
    Make(identity, UsbSpeed::High);
    EXPECT_EQ(device->Control({0x40, 0x72, 4, 0, 0}, {}).kind, Kind::Ack);
    EXPECT_FALSE(device->TakeReattachRequest());
    EXPECT_EQ(device->Address(), 5);
    EXPECT_EQ(device->Control({0xC0, 0x72, 4, 0, 0}, {}).kind, Kind::Stall) << "an IN request";
    EXPECT_EQ(device->Control({0x40, 0x72, 3, 0, 0}, {}).kind, Kind::Stall);
  }
}

// ---------------------------------------------------------------- loop-back flow control

// A low-speed device: interrupt pairs of 8 bytes, one packet of buffer.
TEST_F(FirmwareTest, AnInterruptPairHoldsOnePacketAndNaksTheRest) {
  Make(Identity::BootLoader, UsbSpeed::Low);
  DeviceReply r = Out(0x01, 16);
  EXPECT_EQ(r.kind, Kind::NoAnswer);
  EXPECT_EQ(r.length, 8u) << "the first packet went in, the second found the buffer full";
  EXPECT_EQ(Status(1).second, 1);
  EXPECT_TRUE(device->TakeTransferReadyRequest()) << "the IN side has data now";
  EXPECT_FALSE(device->TakeTransferReadyRequest()) << "said once";
  std::vector<uint8_t> got;
  r = In(0x81, 16, &got);
  EXPECT_EQ(r.kind, Kind::NoAnswer) << "one whole packet, then an empty buffer";
  EXPECT_EQ(r.length, 8u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(device->TakeTransferReadyRequest()) << "the OUT side has room now";
  EXPECT_EQ(Out(0x01, 8, 9).kind, Kind::Ack);
  r = In(0x81, 8, &got);
  EXPECT_EQ(r.kind, Kind::Ack);
  EXPECT_EQ(got, (std::vector<uint8_t>{9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(In(0x81, 8).kind, Kind::NoAnswer) << "an empty buffer NAKs";
}

TEST_F(FirmwareTest, ABulkPairTakesPacketsUpToItsBufferAndAShortPacketEndsTheIn) {
  ComplianceKnobs knobs;
  knobs.loopBackBufferBytes = 1024;
  Make(Identity::Mutt, UsbSpeed::High, knobs);
  DeviceReply r = Out(0x01, 1500);
  EXPECT_EQ(r.kind, Kind::NoAnswer);
  EXPECT_EQ(r.length, 1024u) << "two packets of 512 fill the buffer";
  std::vector<uint8_t> got;
  r = In(0x81, 512, &got);
  EXPECT_EQ(r.kind, Kind::Ack);
  EXPECT_EQ(r.length, 512u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(Out(0x01, 476).kind, Kind::Ack) << "the rest fits now";
  r = In(0x81, 4096, &got);
  EXPECT_EQ(r.kind, Kind::Ack) << "a full packet, then the short one ends the transfer";
  EXPECT_EQ(r.length, 512u + 476u);
  EXPECT_EQ(Out(0x01, 0).kind, Kind::Ack) << "a zero-length packet";
  r = In(0x81, 512);
  EXPECT_EQ(r.kind, Kind::Ack);
  EXPECT_EQ(r.length, 0u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(Out(0x01, 0).kind, Kind::Ack);
  EXPECT_EQ(Status(1).second, 255) << "300 packets wait; the count stops at 255";
}

TEST_F(FirmwareTest, AnIsochronousPairLosesWhatHasNoRoomAndSendsNothingWhenEmpty) {
  ComplianceKnobs knobs;
  knobs.loopBackBufferBytes = 64;
  Make(Identity::Mutt, UsbSpeed::High, knobs);
  for (uint16_t entry : {2, 3}) ASSERT_EQ(Change(entry, kEnabled | kLoopBack | kIso, 64, 0).kind, Kind::Ack);
  EXPECT_EQ(Out(0x02, 128).kind, Kind::Ack) << "no NAK on an isochronous endpoint";
  std::vector<uint8_t> got;
  DeviceReply r = In(0x82, 128, &got);
  EXPECT_EQ(r.kind, Kind::Ack);
  EXPECT_EQ(r.length, 64u) << "the packet that fitted";
  EXPECT_EQ(got[63], 64);
  r = In(0x82, 128);
  EXPECT_EQ(r.kind, Kind::Ack);
  EXPECT_EQ(r.length, 0u);
}

// A zero-length read of an empty bulk pair: a SuperMUTT answers it with a
// zero-length packet, the other kinds NAK; a read with room still waits.
TEST_F(FirmwareTest, OnlyASuperMuttEndsAZeroLengthReadOfAnEmptyBulkPair) {
  for (const Identity identity : {Identity::Mutt, Identity::SuperMutt}) {
    Make(identity, UsbSpeed::High);
    const bool super = identity == Identity::SuperMutt;
    const DeviceReply zero = In(0x81, 0);
    EXPECT_EQ(zero.kind, super ? Kind::Ack : Kind::NoAnswer) << super;
    EXPECT_EQ(zero.length, 0u);
    EXPECT_EQ(In(0x81, 512).kind, Kind::NoAnswer) << super;
  }
}

// ---------------------------------------------------------------- knobs of a faulty device

TEST_F(FirmwareTest, FirstStallIgnoredNaksUntilTheStallIsAskedAgain) {
  ComplianceKnobs knobs;
  knobs.firstStallIgnored = true;
  Make(Identity::Mutt, UsbSpeed::High, knobs);
  ASSERT_EQ(Change(1, kEnabled | kBulk, 512, 0x04).kind, Kind::Ack) << "no stall asked";
  ASSERT_EQ(Change(1, kEnabled | kBulk, 512, 0x01).kind, Kind::Ack);
  EXPECT_EQ(In(0x81, 8).kind, Kind::NoAnswer) << "the first stall request of the session";
  ASSERT_EQ(Rate(kTimeoutRate, 1, 0).kind, Kind::Ack);
  EXPECT_EQ(In(0x81, 8).kind, Kind::NoAnswer) << "clearing another mode leaves the ignored stall";
  ASSERT_EQ(Rate(kStallRate, 1, 1).kind, Kind::Ack);
  EXPECT_EQ(In(0x81, 8).kind, Kind::Stall) << "the retry";
  device->OnBusReset();
  ASSERT_EQ(Rate(kStallRate, 3, 1).kind, Kind::Ack);
  EXPECT_EQ(In(0x82, 8).kind, Kind::NoAnswer) << "a new bus session";
  Make(Identity::Mutt, UsbSpeed::High);
  ASSERT_EQ(Rate(kStallRate, 3, 1).kind, Kind::Ack);
  EXPECT_EQ(In(0x82, 8).kind, Kind::Stall) << "a sound device stalls at once";
}

// Only the first stall request since power-up is dropped: a bus reset does
// not bring the dropping back, a power loss does.
TEST_F(FirmwareTest, StallFromSecondRequestIgnoresTheFirstSincePowerUp) {
  ComplianceKnobs knobs;
  knobs.stallFromSecondRequest = true;
  Make(Identity::Mutt, UsbSpeed::High, knobs);
  ASSERT_EQ(Change(1, kEnabled | kBulk, 512, 0x01).kind, Kind::Ack);
  EXPECT_EQ(In(0x81, 8).kind, Kind::Ack) << "the first stall request: answered as without it";
  device->OnBusReset();
  ASSERT_EQ(Rate(kStallRate, 3, 1).kind, Kind::Ack);
  EXPECT_EQ(In(0x82, 8).kind, Kind::Stall) << "the second, in a new bus session";
  device->OnDetach();
  device->OnAttach(UsbSpeed::High);
  ASSERT_EQ(Rate(kStallRate, 3, 1).kind, Kind::Ack);
  EXPECT_EQ(In(0x82, 8).kind, Kind::NoAnswer) << "the first after the power came back: its empty loop-back NAKs";
}

struct CorruptCase {
  const char* name;
  std::optional<uint32_t> offset;
  uint32_t loopBack;
  bool always;
  std::array<bool, 3> corrupted;  // of loop-backs 1-3
};

class CorruptTable : public FirmwareTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptTable, OneByteOfTheChosenLoopBacksComesBackInverted) {
  const CorruptCase& c = GetParam();
  ComplianceKnobs knobs;
  knobs.corruptOffset = c.offset;
  knobs.corruptLoopBack = c.loopBack;
  knobs.corruptAlways = c.always;
  Make(Identity::Mutt, UsbSpeed::High, knobs);
  for (size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(Out(0x01, 8, 0x10).kind, Kind::Ack);
    std::vector<uint8_t> got;
    ASSERT_EQ(In(0x81, 8, &got).kind, Kind::Ack);
    std::vector<uint8_t> sent = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    if (c.corrupted[k]) sent[*c.offset] = static_cast<uint8_t>(~sent[*c.offset]);
    EXPECT_EQ(got, sent) << "loop-back " << k + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CorruptTable,
                         ::testing::Values(CorruptCase{"None", std::nullopt, 1, false, {false, false, false}},
                                           CorruptCase{"SecondOnce", 3, 2, false, {false, true, false}},
                                           CorruptCase{"SecondOnOn", 7, 2, true, {false, true, true}},
                                           CorruptCase{"FirstByte", 0, 1, false, {true, false, false}},
                                           CorruptCase{"PastTheData", 8, 1, true, {false, false, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirmwareTest, AlterLoopBackDataStillInvertsTheLastByte) {
  ComplianceKnobs knobs;
  knobs.alterLoopBackData = true;
  Make(Identity::Mutt, UsbSpeed::High, knobs);
  ASSERT_EQ(Out(0x01, 4, 1).kind, Kind::Ack);
  std::vector<uint8_t> got;
  ASSERT_EQ(In(0x81, 4, &got).kind, Kind::Ack);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, static_cast<uint8_t>(~4)}));
}

TEST_F(FirmwareTest, TheWakeTimerStartsAtTheSuspendAndEndsWithItOrARequestOfZero) {
  for (const bool never : {false, true}) {
    ComplianceKnobs knobs;
    knobs.neverWakes = never;
    Make(Identity::Mutt, UsbSpeed::High, knobs);
    device->OnLinkStateChanged(3);
    EXPECT_FALSE(device->WakeDueAtMs()) << "not armed";
    device->OnLinkStateChanged(0);
    ASSERT_EQ(device->Control({0x40, 0x55, 3, 0, 0}, {}).kind, Kind::Ack);
    EXPECT_FALSE(device->WakeDueAtMs()) << "armed, the link still up";
    const uint64_t before = kx::platform::MonotonicMs();
    device->OnLinkStateChanged(3);
    const auto due = device->WakeDueAtMs();
    ASSERT_EQ(due.has_value(), !never);
    if (never) continue;
    EXPECT_GE(*due, before + 3000);
    EXPECT_LE(*due, kx::platform::MonotonicMs() + 3000);
    EXPECT_FALSE(device->TakeWakeRequest()) << "not yet";
    ASSERT_EQ(device->Control({0x40, 0x55, 0, 0, 0}, {}).kind, Kind::Ack);
    EXPECT_FALSE(device->WakeDueAtMs()) << "disarmed";
    ASSERT_EQ(device->Control({0x40, 0x55, 3, 0, 0}, {}).kind, Kind::Ack);
    device->OnLinkStateChanged(3);
    device->OnLinkStateChanged(0);
    EXPECT_FALSE(device->WakeDueAtMs()) << "resumed by the host";
  }
}

// SET_FEATURE(FUNCTION_SUSPEND) to its one interface: a Request Error in the
// Address state or for an interface it lacks; a Function Wake is armed only
// for a function suspended with remote wake enabled.
TEST_F(FirmwareTest, FunctionSuspendNeedsTheConfiguredStateAndItsOwnInterface) {
  Make(Identity::SuperMutt, UsbSpeed::Super);
  ASSERT_EQ(device->Control({0x40, 0x55, 3, 0, 0}, {}).kind, Kind::Ack) << "wake after 3 s";
  const auto functionSuspend = [&](uint16_t wIndex) { return device->Control({0x01, 3, 0, wIndex, 0}, {}).kind; };
  EXPECT_EQ(functionSuspend(0x0300), Kind::Stall) << "Address state";
  EXPECT_FALSE(device->WakeDueAtMs());
  ASSERT_EQ(device->Control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).kind, Kind::Ack);
  EXPECT_EQ(functionSuspend(0x0301), Kind::Stall) << "no interface 1";
  EXPECT_EQ(functionSuspend(0x0200), Kind::Ack);
  EXPECT_FALSE(device->WakeDueAtMs()) << "remote wake enabled, the function not suspended";
  EXPECT_EQ(functionSuspend(0x0300), Kind::Ack);
  EXPECT_TRUE(device->WakeDueAtMs()) << "suspended with remote wake";
}

// ---------------------------------------------------------------- identities and table

TEST_F(FirmwareTest, TheLowSpeedDeviceRunsItsFirmwareWithInterruptEntriesOfEightBytes) {
  Make(Identity::BootLoader, UsbSpeed::Low);
  EXPECT_EQ(device->NowRunning(), ComplianceDevice::Running::TestFirmware) << "no download at low speed";
  EXPECT_EQ(device->ProductId(), ComplianceDevice::kTestFirmwareProductLow);
  uint8_t descriptor[18] = {};
  ASSERT_EQ(device->Control({0x80, 6, 0x0100, 0, 18}, descriptor).length, 18u);
  EXPECT_EQ(descriptor[7], 8) << "bMaxPacketSize0 at low speed";
  const std::vector<uint8_t> table = Table();
  ASSERT_EQ(table.size(), 1u + (kPipeEntries + 4) * 20);
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t* record = &table[1 + 20 * TableIndex(i)];
    EXPECT_EQ(record[4], 0) << "entry " << i << ": no bulk";
    EXPECT_EQ(record[8], 1) << "entry " << i << ": interrupt";
    EXPECT_EQ(record[10] | record[11] << 8, 8) << "entry " << i;
    EXPECT_EQ(record[12], 0) << "entry " << i << ": no isochronous at low speed";
  }
  EXPECT_EQ(Out(0x02, 8).kind, Kind::Ack) << "answers unconfigured";
  for (uint8_t taken : {0x52, 0x70, 0x71})
    EXPECT_EQ(device->Control({0x40, taken, 1, 0, 0}, {}).kind, Kind::Ack) << "request " << int{taken};
}

TEST_F(FirmwareTest, EntriesTwoAndThreeOfferIsochronousInBothTableForms) {
  for (const auto& [speed, identity, record, group] :
       {std::tuple{UsbSpeed::High, Identity::Mutt, size_t{20}, size_t{12}},
        std::tuple{UsbSpeed::Super, Identity::SuperMutt, size_t{36}, size_t{20}}}) {
    Make(identity, speed);
    const std::vector<uint8_t> table = Table();
    ASSERT_GE(table.size(), 1 + (kPipeEntries + 4) * record);
    for (size_t i = 0; i < 4; ++i) {
      const uint8_t* entry = &table[1 + record * TableIndex(i)];
      EXPECT_EQ(entry[group], i >= 2 ? 1 : 0) << "entry " << i << " at record size " << record;
      if (i >= 2) {
        EXPECT_EQ(entry[group + 2] | entry[group + 3] << 8, 1024);
      }
      EXPECT_EQ(entry[4], 1) << "bulk stays";
      // The isochronous entries' bulk side takes the speed's full packet too:
      // it is the partner of an isochronous loop-back.
      EXPECT_EQ(entry[6] | entry[7] << 8, record == 20 ? 512 : 1024) << "bulk max packet";
      const size_t interrupt = record == 20 ? 8 : 12;
      EXPECT_EQ(entry[interrupt], 1) << "interrupt";
      // High speed and faster: high-bandwidth interrupt packets of 1024 bytes.
      EXPECT_EQ(entry[interrupt + 2] | entry[interrupt + 3] << 8, 1024) << "interrupt max packet";
    }
  }
  Make(Identity::Mutt, UsbSpeed::High);
  ASSERT_EQ(Change(3, kEnabled | kIso, 192, 0).kind, Kind::Ack);
  uint8_t config[64] = {};
  const DeviceReply r = device->Control({0x80, 6, 0x0200, 0, 64}, config);
  ASSERT_EQ(r.length, 18u + 4 * 7);
  const uint8_t* endpoint = &config[18 + 3 * 7];
  EXPECT_EQ(endpoint[2], 0x82);
  EXPECT_EQ(endpoint[3], 1) << "isochronous now";
  EXPECT_EQ(endpoint[4] | endpoint[5] << 8, 192) << "bytes 2-3 of the record";
}

TEST_F(FirmwareTest, TheSuperMuttsEndpointFiveLoopsBack) {
  Make(Identity::SuperMutt, UsbSpeed::Super);
  const std::vector<uint8_t> table = Table();
  ASSERT_EQ(table.size(), 1u + (kPipeEntries + 6) * 36);
  EXPECT_EQ(table[0], kPipeEntries + 6);
  EXPECT_EQ(table[1 + TableIndex(4) * 36], 0x05);
  EXPECT_EQ(table[1 + TableIndex(4) * 36 + 4], 1) << "bulk";
  EXPECT_EQ(table[1 + TableIndex(4) * 36 + 12], 0) << "bulk only";
  ASSERT_EQ(Out(0x05, 100, 0x40).kind, Kind::Ack);
  std::vector<uint8_t> got;
  const DeviceReply r = In(0x85, 1024, &got);
  EXPECT_EQ(r.kind, Kind::Ack);
  ASSERT_EQ(r.length, 100u);
  EXPECT_EQ(got[0], 0x40);
  EXPECT_EQ(got[99], 0x40 + 99);
}

// The superMutt's time-out pair: endpoint 5 gives no handshake while the
// host runs it as an interrupt endpoint, and only then; the pipes the host
// opens (address, transfer type), then the transaction and its answer.
struct TimeoutPairCase {
  const char* name;
  Identity identity;
  ComplianceKnobs knobs;
  std::vector<std::pair<uint8_t, uint8_t>> opened;
  std::vector<uint8_t> closed;
  bool busReset;  // after the pipes
  uint8_t address;
  Kind expected;
};

class TimeoutPairTable : public FirmwareTest, public ::testing::WithParamInterface<TimeoutPairCase> {};

TEST_P(TimeoutPairTable, Endpoint5IsSilentWhileTheHostRunsItAsInterrupt) {
  const TimeoutPairCase& c = GetParam();
  Make(c.identity, UsbSpeed::High, c.knobs);
  for (const auto& [address, type] : c.opened) device->OnEndpointOpened(address, type);
  for (const uint8_t address : c.closed) device->OnEndpointClosed(address);
  if (c.busReset) {
    device->OnBusReset();
    ASSERT_EQ(device->Control({0x00, request::kSetAddress, 5, 0, 0}, {}).kind, Kind::Ack);
  }
  const DeviceReply r = (c.address & 0x80) != 0 ? In(c.address, 64) : Out(c.address, 64);
  EXPECT_EQ(r.kind, c.expected);
  // A silent endpoint is silent by the device's will: the controller counts its tries.
  EXPECT_EQ(device->AnswersByRespondMode(c.address), c.expected == Kind::NoHandshake);
}

ComplianceKnobs Endpoint5Answers() {
  ComplianceKnobs k;
  k.endpoint5AnswersInterrupt = true;
  return k;
}

ComplianceKnobs MuttTimingOutOnEndpoint5() {
  ComplianceKnobs k;
  k.timeoutOnEndpoint5 = true;
  return k;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TimeoutPairTable,
    ::testing::Values(
        TimeoutPairCase{"InterruptOut", Identity::SuperMutt, {}, {{0x05, 3}}, {}, false, 0x05, Kind::NoHandshake},
        TimeoutPairCase{"InterruptIn", Identity::SuperMutt, {}, {{0x85, 3}}, {}, false, 0x85, Kind::NoHandshake},
        TimeoutPairCase{"BulkOutLoopsBack", Identity::SuperMutt, {}, {{0x05, 2}}, {}, false, 0x05, Kind::Ack},
        TimeoutPairCase{"NeverOpened", Identity::SuperMutt, {}, {}, {}, false, 0x05, Kind::Ack},
        TimeoutPairCase{"OtherDirectionOnly", Identity::SuperMutt, {}, {{0x85, 3}}, {}, false, 0x05, Kind::Ack},
        TimeoutPairCase{"OtherEndpointsAnswer", Identity::SuperMutt, {}, {{0x01, 3}, {0x05, 3}}, {}, false, 0x01,
                        Kind::Ack},
        TimeoutPairCase{"ClosedAnswersAgain", Identity::SuperMutt, {}, {{0x05, 3}}, {0x05}, false, 0x05, Kind::Ack},
        TimeoutPairCase{"ClosingTheOtherKeepsItSilent", Identity::SuperMutt, {}, {{0x05, 3}, {0x85, 3}}, {0x85},
                        false, 0x05, Kind::NoHandshake},
        TimeoutPairCase{"ReopenedAsBulkAnswers", Identity::SuperMutt, {}, {{0x05, 3}, {0x05, 2}}, {}, false, 0x05,
                        Kind::Ack},
        TimeoutPairCase{"ABusResetForgetsThePipes", Identity::SuperMutt, {}, {{0x05, 3}}, {}, true, 0x05, Kind::Ack},
        TimeoutPairCase{"KnobAnswersInterrupt", Identity::SuperMutt, Endpoint5Answers(), {{0x05, 3}}, {}, false, 0x05,
                        Kind::Ack},
        TimeoutPairCase{"NoSuperMutt", Identity::Mutt, MuttTimingOutOnEndpoint5(), {{0x05, 3}}, {}, false, 0x05,
                        Kind::Ack}),
    [](const auto& info) { return std::string(info.param.name); });

// A STALL asked of the pair's entry still wins over its silence.
TEST_F(FirmwareTest, AStallOfTheTimeoutPairWinsOverItsSilence) {
  Make(Identity::SuperMutt, UsbSpeed::High);
  device->OnEndpointOpened(0x05, 3);
  ASSERT_EQ(Change(4, kEnabled | kLoopBack | kBulk, 512, 0x01).kind, Kind::Ack);
  EXPECT_EQ(Out(0x05, 64).kind, Kind::Stall);
}

// The control loop-back: vendor OUT 0x5B keeps its data stage, vendor IN 0x5C
// gives back as much of it as asked, until a bus reset.
TEST_F(FirmwareTest, TheControlLoopBackGivesBackWhatWasWritten) {
  std::vector<uint8_t> written = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(device->Control({0x40, 0x5B, 0, 0, 9}, written).kind, Kind::Ack);
  std::vector<uint8_t> read(9, 0xEE);
  DeviceReply r = device->Control({0xC0, 0x5C, 0, 0, 9}, read);
  ASSERT_EQ(r.kind, Kind::Ack);
  EXPECT_EQ(r.length, 9u);
  EXPECT_EQ(read, written);
  std::vector<uint8_t> part(4, 0xEE);
  r = device->Control({0xC0, 0x5C, 0, 0, 4}, part);
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(part, (std::vector<uint8_t>{1, 2, 3, 4}));
  std::vector<uint8_t> more(16, 0xEE);
  EXPECT_EQ(device->Control({0xC0, 0x5C, 0, 0, 16}, more).length, 9u) << "no more than was written";
  EXPECT_EQ(device->Control({0xC0, 0x5B, 0, 0, 4}, part).kind, Kind::Stall) << "0x5B is a write";
  EXPECT_EQ(device->Control({0x40, 0x5C, 0, 0, 4}, part).kind, Kind::Stall) << "0x5C is a read";
  device->OnBusReset();
  ASSERT_EQ(device->Control({0x00, request::kSetAddress, 5, 0, 0}, {}).kind, Kind::Ack);
  EXPECT_EQ(device->Control({0xC0, 0x5C, 0, 0, 16}, more).length, 0u) << "a reset empties it";
}

TEST_F(FirmwareTest, TheCorruptingKnobChangesOneByteOfAReadThatReachesIt) {
  ComplianceKnobs knobs;
  knobs.controlLoopBackCorruptOffset = 3;
  Make(Identity::Mutt, UsbSpeed::High, knobs);
  std::vector<uint8_t> written(8, 0x11);
  ASSERT_EQ(device->Control({0x40, 0x5B, 0, 0, 8}, written).kind, Kind::Ack);
  std::vector<uint8_t> read(3, 0);
  device->Control({0xC0, 0x5C, 0, 0, 3}, read);
  EXPECT_EQ(read, std::vector<uint8_t>(3, 0x11)) << "a read of three bytes does not reach offset 3";
  read.assign(8, 0);
  device->Control({0xC0, 0x5C, 0, 0, 8}, read);
  EXPECT_EQ(read, (std::vector<uint8_t>{0x11, 0x11, 0x11, 0xEE, 0x11, 0x11, 0x11, 0x11}));
}

TEST_F(FirmwareTest, AnotherProductAfterAResetOfTheDeviceInUse) {
  ComplianceKnobs knobs;
  knobs.productIdAfterReset = 0x1234;
  Make(Identity::BootLoader, UsbSpeed::Low, knobs);
  EXPECT_EQ(device->ProductId(), ComplianceDevice::kTestFirmwareProductLow) << "the first reset met no address";
  device->OnBusReset();  // the device had its address
  EXPECT_EQ(device->ProductId(), 0x1234u);
  std::vector<uint8_t> descriptor(18, 0);
  device->Control({0x80, request::kGetDescriptor, 0x0100, 0, 18}, descriptor);
  EXPECT_EQ(descriptor[10] | descriptor[11] << 8, 0x1234);
}

// The SuperSpeed compliance device: the compliance class a host knows a USB 3
// test device by, the test firmware's identity, no MUTT requests.
TEST_F(FirmwareTest, TheSuperSpeedComplianceDeviceIsAUsb3TestDeviceThatIsNoMutt) {
  Make(Identity::SuperSpeedCompliance, UsbSpeed::Super);
  std::vector<uint8_t> descriptor(18, 0);
  ASSERT_EQ(device->Control({0x80, request::kGetDescriptor, 0x0100, 0, 18}, descriptor).kind, Kind::Ack);
  EXPECT_EQ(descriptor[2] | descriptor[3] << 8, 0x0300);
  EXPECT_EQ(descriptor[4], 0xDC);
  EXPECT_EQ(descriptor[5], 0x01);
  EXPECT_EQ(descriptor[6], 0x03);
  EXPECT_EQ(descriptor[8] | descriptor[9] << 8, ComplianceDevice::kTestFirmwareVendor);
  EXPECT_EQ(descriptor[10] | descriptor[11] << 8, ComplianceDevice::kTestFirmwareProductHigh);
  EXPECT_EQ(Table().at(0), kPipeEntries + 4) << "its test firmware runs from power-up";
  EXPECT_EQ(device->Control({0x40, 0x70, 1, 0, 0}, {}).kind, Kind::Ack) << "taken as the plain firmware takes it";
  EXPECT_FALSE(device->TakeReattachRequest()) << "no speed switch";
}

TEST_F(FirmwareTest, AnEmptyTableAfterAResetOfTheDeviceInUseUntilPowerIsLost) {
  ComplianceKnobs knobs;
  knobs.tableCountAfterReset = 0;
  Make(Identity::Mutt, UsbSpeed::High, knobs);
  const uint8_t count = Table().at(0);
  EXPECT_EQ(count, kPipeEntries + 4) << "the first reset met no address";
  device->OnBusReset();  // the device had its address
  EXPECT_EQ(Table().at(0), 0u);
  device->OnBusReset();
  EXPECT_EQ(Table().at(0), 0u) << "a later reset does not bring the table back";
  device->OnDetach();  // unplugged: power lost
  device->OnAttach(UsbSpeed::High);
  EXPECT_EQ(Table().at(0), count);
}

TEST_F(FirmwareTest, ATableLostInAResetCanStayLostThroughPowerLoss) {
  ComplianceKnobs knobs;
  knobs.tableCountAfterReset = 0;
  knobs.tableLossOutlivesPower = true;
  Make(Identity::SuperSpeedCompliance, UsbSpeed::Super, knobs);
  EXPECT_EQ(Table().at(0), kPipeEntries + 4) << "the first reset met no address";
  device->OnBusReset();  // the device had its address
  EXPECT_EQ(Table().at(0), 0u);
  device->OnDetach();
  device->OnAttach(UsbSpeed::Super);
  EXPECT_EQ(Table().at(0), 0u) << "power loss does not bring the table back";
}

// The largest isochronous packet limit a SuperSpeed table names.
uint16_t IsochLimitOf(const std::vector<uint8_t>& table) {
  constexpr size_t kRecord = 36, kTypeCaps = 8, kIsochCaps = 4 + 2 * kTypeCaps;
  uint16_t limit = 0;
  for (size_t at = 1; at + kRecord <= table.size(); at += kRecord) {
    const uint8_t* caps = table.data() + at + kIsochCaps;
    if (caps[0] == 1) limit = std::max<uint16_t>(limit, static_cast<uint16_t>(caps[2] | caps[3] << 8));
  }
  return limit;
}

TEST_F(FirmwareTest, AResetOfTheDeviceInUseCanLowerItsIsochronousLimitUntilPowerIsLost) {
  ComplianceKnobs knobs;
  knobs.isochPacketLimitAfterReset = 512;
  Make(Identity::SuperSpeedCompliance, UsbSpeed::Super, knobs);
  EXPECT_EQ(IsochLimitOf(Table()), 1024) << "the first reset met no address";
  device->OnBusReset();  // the device had its address
  EXPECT_EQ(IsochLimitOf(Table()), 512);
  device->OnDetach();  // unplugged: power lost
  device->OnAttach(UsbSpeed::Super);
  EXPECT_EQ(IsochLimitOf(Table()), 1024);
}

TEST_F(FirmwareTest, AResetOfTheDeviceInUseCanLeaveItStallingChangeRecordsUntilPowerIsLost) {
  ComplianceKnobs knobs;
  knobs.changeRecordsStallAfterReset = true;
  Make(Identity::SuperSpeedCompliance, UsbSpeed::Super, knobs);
  EXPECT_EQ(Change(0, kEnabled | kBulk, 512, 0).kind, Kind::Ack) << "the first reset met no address";
  device->OnBusReset();  // the device had its address
  EXPECT_EQ(Change(0, kEnabled | kBulk, 512, 0).kind, Kind::Stall);
  EXPECT_EQ(ChangeAtIndex(0, 0, 512, 0).kind, Kind::Ack) << "the default pipe's record is still taken";
  device->OnDetach();
  device->OnAttach(UsbSpeed::Super);
  EXPECT_EQ(Change(0, kEnabled | kBulk, 512, 0).kind, Kind::Ack);
}

// ---------------------------------------------------------------- through the stack

// The compliance devices on a bench driven through the driver channel on
// virtual time: a MUTT on root port 1, a low-speed device on 2, a
// high-speed hub with a MUTT on its port 1 on 3, a superMutt on 4 (USB 3).
class StackTest : public testing::ChannelBench {
 protected:
  static constexpr uint8_t kMuttPort = 1, kLowPort = 2, kHubPort = 3, kSuperPort = 4;
  static constexpr uint32_t kChangeBits = 0x7Fu << 17;  // PORTSC bits 17-23, write 1 to clear

  void StartWith(const std::string& superKnobs = "{}") {
    StartFromText(R"({ "controllers": [ { "ports": [ { "protocol": "usb2", "device": "mutt" },
          { "protocol": "usb2", "device": "low" }, { "protocol": "usb2", "device": "hub" },
          { "protocol": "usb3", "device": "super" } ] } ],
      "devices": {
        "mutt": { "speed": "HS", "model": "compliance", "identity": "mutt" },
        "low": { "speed": "LS", "model": "compliance" },
        "below": { "speed": "HS", "model": "compliance", "identity": "mutt" },
        "hub": { "speed": "HS", "model": "hub", "hub": { "ports": 4, "downstream": { "1": "below" } },
                 "descriptors": { "device": "12 01 00 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
                   "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
        "super": { "speed": "SS", "model": "compliance", "identity": "superMutt", "knobs": )" +
                  superKnobs + " } } }");
  }
  // Resets a USB 2 root port and addresses its device; a SuperSpeed one
  // is up on its own. Never configured.
  AddressedDevice Bring(uint8_t port, uint8_t speed) {
    if (speed < 3) {
      EXPECT_TRUE(channel_->PerformPortFunction(port, 0, 0, nullptr));
      kx::platform::SleepMs(50);
    }
    const AddressedDevice d = Address({port, speed, 0, 0, 0});
    EXPECT_TRUE(d.addressed);
    return d;
  }
  bool Vendor(void* ep0, uint8_t request, uint16_t value, uint16_t index, const std::vector<uint8_t>& out = {}) {
    return Request(ep0, 0x40, request, value, index, static_cast<uint16_t>(out.size()), 5000, out).Ok();
  }
  // VEN_Change_EP for data entry `entry`.
  bool ChangeEntry(void* ep0, uint16_t entry, uint8_t flags, uint16_t packet, uint8_t mode) {
    std::vector<uint8_t> record(16, 0);
    record[0] = flags;
    record[2] = static_cast<uint8_t>(packet);
    record[3] = static_cast<uint8_t>(packet >> 8);
    record[13] = mode;
    return Vendor(ep0, kChange, 0, TableIndex(entry), record);
  }
  void* Open(const AddressedDevice& d, uint8_t port, uint8_t number, bool in, uint8_t type, uint16_t packet) {
    void* handle = nullptr;
    EXPECT_TRUE(channel_->OpenEndpointXHCI(&handle, d.record.slotId, port, number, in ? 1 : 0, type, packet, 0, 0,
                                           type == 2 ? 0 : 1, 0, 0, 0, 3));
    return handle;
  }

  // A transfer on the bulk path of the channel, completing through its event.
  struct Transfer {
    std::vector<uint8_t> data;
    uint32_t status = 0xEEEEEEEE;
    kx::platform::Event event{kx::platform::ResetMode::Manual};
    CDevIOCTL::Overlapped ov{&event};
    _XHCI_TRANSFER_REQUEST req;
  };
  std::unique_ptr<Transfer> Submit(void* endpoint, bool in, std::vector<uint8_t> data, uint32_t timeout) {
    auto t = std::make_unique<Transfer>();
    t->data = std::move(data);
    t->req.endpointHandle = drvchannel::AddressOf(endpoint);
    t->req.dataLength = static_cast<uint32_t>(t->data.size());
    t->req.dataAddress = drvchannel::AddressOf(t->data.data());
    t->req.statusWordAddress = drvchannel::AddressOf(&t->status);
    t->req.overlappedAddress = drvchannel::AddressOf(&t->ov);
    t->req.timeoutMs = timeout;
    t->req.hostToDevice = in ? 0 : 1;
    t->req.readFlag = in ? 1 : 0;
    EXPECT_TRUE(channel_->DoBulkTransfer(&t->req));
    return t;
  }
  static std::vector<uint8_t> Counting(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
    return v;
  }
};

// An interrupt endpoint counts its unanswered tries (CErr 3): the transfer
// ends in a USB Transaction Error instead of waiting for its time-out.
enum class Ends : uint8_t { Stall, TimeOut, NakUntilCleared, Data, BadData, TransactionError };

struct StackModeCase {
  const char* name;
  bool superSpeed;  // superMutt with the rate requests; else the MUTT with byte 13
  uint8_t type;     // 1 isochronous, 2 bulk, 3 interrupt
  uint8_t mode;     // byte 13, or the bit of the rate request
  Ends ends;
};

class StackModes : public StackTest, public ::testing::WithParamInterface<StackModeCase> {};

// Entry 3 (IN 2, no loop-back, 64 bytes) set to the mode; a 64-byte read
// with a time-out of 300 ms; 100 ms later the mode is cleared again.
TEST_P(StackModes, TheStatusWordFollowsTheMode) {
  const StackModeCase& c = GetParam();
  StartWith();
  const uint8_t port = c.superSpeed ? kSuperPort : kMuttPort;
  const AddressedDevice d = Bring(port, c.superSpeed ? 3 : 2);
  const uint8_t flags = static_cast<uint8_t>(kEnabled | c.type << 2);
  const uint8_t rate = c.mode == 0x01 ? kStallRate : c.mode == 0x04 ? kTimeoutRate : kNrdyRate;
  ASSERT_TRUE(ChangeEntry(d.ep0, 3, flags, 64, c.superSpeed ? 0 : c.mode));
  if (c.superSpeed) {
    ASSERT_TRUE(Vendor(d.ep0, rate, 1, TableIndex(3)));
  }
  void* in = Open(d, port, 2, true, c.type, 64);
  auto t = Submit(in, true, std::vector<uint8_t>(64, 0xEE), 300);
  const bool early = t->event.Wait(100);
  if (c.superSpeed) {
    ASSERT_TRUE(Vendor(d.ep0, rate, 0, TableIndex(3)));
  } else {
    ASSERT_TRUE(ChangeEntry(d.ep0, 3, flags, 64, 0));
  }
  ASSERT_TRUE(t->event.Wait(1000));
  const bool waits = c.ends == Ends::TimeOut || c.ends == Ends::NakUntilCleared;
  EXPECT_EQ(early, !waits) << "done before the mode was cleared";
  const uint32_t expected[] = {0x40000000u, 0xFF000000u, 0x00000040u, 0x00000040u,
                               c.type == 1 ? 0x08000040u : 0x08000000u, 0x08000000u};
  EXPECT_EQ(t->status, expected[static_cast<int>(c.ends)]);
  uint8_t state = 0;
  ASSERT_TRUE(channel_->GetEndpointState(in, &state));
  EXPECT_EQ(state == 2, c.ends == Ends::Stall) << "halted";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StackModes,
    ::testing::Values(StackModeCase{"RecordStallBulk", false, 2, 0x01, Ends::Stall},
                      StackModeCase{"RecordStallInterrupt", false, 3, 0x01, Ends::Stall},
                      StackModeCase{"RecordTimeoutBulk", false, 2, 0x04, Ends::TimeOut},
                      StackModeCase{"RecordNakBulk", false, 2, 0x02, Ends::NakUntilCleared},
                      StackModeCase{"RecordNakInterrupt", false, 3, 0x02, Ends::NakUntilCleared},
                      StackModeCase{"RecordBadDataBulk", false, 2, 0x08, Ends::BadData},
                      StackModeCase{"RecordBadDataIsochronous", false, 1, 0x08, Ends::BadData},
                      StackModeCase{"RecordStallIsochronous", false, 1, 0x01, Ends::Data},
                      StackModeCase{"RecordNormalIsochronous", false, 1, 0, Ends::Data},
                      StackModeCase{"RateStallBulk", true, 2, 0x01, Ends::Stall},
                      StackModeCase{"RateTimeoutInterrupt", true, 3, 0x04, Ends::TransactionError},
                      StackModeCase{"RateNrdyBulk", true, 2, 0x02, Ends::NakUntilCleared},
                      StackModeCase{"RateNrdyInterrupt", true, 3, 0x02, Ends::NakUntilCleared},
                      StackModeCase{"RateTimeoutIsochronous", true, 1, 0x04, Ends::Data}),
    [](const auto& info) { return std::string(info.param.name); });

// Through the stack: the superMutt's endpoint 5 opened as an interrupt
// endpoint is never answered, so the write ends in a USB Transaction Error
// after its CErr tries; closed and opened as bulk, it loops back again.
TEST_F(StackTest, TheSuperMuttsEndpoint5TimesOutOnlyAsAnInterruptPipe) {
  StartWith();
  const AddressedDevice d = Bring(kSuperPort, 3);
  void* interrupt = Open(d, kSuperPort, 5, false, 3, 64);
  auto timedOut = Submit(interrupt, false, Counting(64, 1), 5000);
  ASSERT_TRUE(timedOut->event.Wait(1000)) << "ended by its tries, not its time-out";
  EXPECT_EQ(timedOut->status, 0x08000000u);
  ASSERT_TRUE(channel_->CloseEndpoint(interrupt));
  void* bulk = Open(d, kSuperPort, 5, false, 2, 64);
  auto answered = Submit(bulk, false, Counting(64, 1), 5000);
  ASSERT_TRUE(answered->event.Wait(1000));
  EXPECT_EQ(answered->status, 64u);
}

// A 16-byte low-speed interrupt OUT with nobody reading stays in progress
// after its first packet; a read of 16 takes both packets and lets it end.
TEST_F(StackTest, AnInterruptOutWaitsForItsReaderPacketByPacket) {
  StartWith();
  const AddressedDevice d = Bring(kLowPort, 0);
  void* out = Open(d, kLowPort, 1, false, 3, 8);
  void* in = Open(d, kLowPort, 1, true, 3, 8);
  const std::vector<uint8_t> sent = Counting(16, 3);
  auto writing = Submit(out, false, sent, 0xFFFFFFFF);
  EXPECT_FALSE(writing->event.Wait(100)) << "the second packet finds the buffer full";
  const ChannelReply status = Request(d.ep0, 0xC0, kStatus, 0, TableIndex(1), 12);
  ASSERT_EQ(status.data.size(), 12u);
  EXPECT_EQ(status.data[3], 1) << "one packet waits for the IN side";
  auto reading = Submit(in, true, std::vector<uint8_t>(16, 0), 1000);
  ASSERT_TRUE(reading->event.Wait(1000));
  ASSERT_TRUE(writing->event.Wait(1000));
  EXPECT_EQ(writing->status, 16u);
  EXPECT_EQ(reading->status, 16u);
  EXPECT_EQ(reading->data, sent);
}

// The bulk pair: an IN on the empty buffer waits; an OUT goes in whole while
// it fits and waits for room when it does not; reads release it.
TEST_F(StackTest, ABulkPairNaksAnEmptyInAndAnOutBeyondItsRoom) {
  StartWith();
  const AddressedDevice d = Bring(kMuttPort, 2);
  void* out = Open(d, kMuttPort, 1, false, 2, 512);
  void* in = Open(d, kMuttPort, 1, true, 2, 512);
  auto waiting = Submit(in, true, std::vector<uint8_t>(512, 0), 0xFFFFFFFF);
  EXPECT_FALSE(waiting->event.Wait(100)) << "nothing to loop back yet";
  const std::vector<uint8_t> first = Counting(2048, 1);
  auto whole = Submit(out, false, first, 1000);
  ASSERT_TRUE(whole->event.Wait(100));
  EXPECT_EQ(whole->status, 2048u) << "taken whole";
  ASSERT_TRUE(waiting->event.Wait(100)) << "data arrived for the waiting IN";
  EXPECT_EQ(waiting->status, 512u);
  EXPECT_TRUE(std::equal(waiting->data.begin(), waiting->data.end(), first.begin()));

  const std::vector<uint8_t> second = Counting(4096, 2);
  BusTrace& trace = bench_->Controller(0).Trace();
  trace.Mark("beyond");
  auto beyond = Submit(out, false, second, 0xFFFFFFFF);
  EXPECT_FALSE(beyond->event.Wait(100)) << "1536 bytes held: 2560 of 4096 fit";
  auto rest = Submit(in, true, std::vector<uint8_t>(1536 + 4096, 0), 1000);
  ASSERT_TRUE(rest->event.Wait(1000));
  ASSERT_TRUE(beyond->event.Wait(1000));
  EXPECT_EQ(beyond->status, 4096u);
  EXPECT_EQ(rest->status, 1536u + 4096u);
  std::vector<uint8_t> expected(first.begin() + 512, first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(rest->data, expected);

  // On the bus: one OUT transaction per packet, the one the device NAKed
  // tried again until it took it; every packet ends ACKed, 4096 bytes in all.
  const TraceWindow w = trace.Window();
  std::vector<uint32_t> ids;
  for (const TraceEvent& e : w.OfEndpoint(d.record.deviceAddress, 1, false))
    if (std::find(ids.begin(), ids.end(), e.transaction) == ids.end()) ids.push_back(e.transaction);
  size_t retried = 0;
  uint32_t bytes = 0;
  for (uint32_t id : ids) {
    const std::optional<TraceTransaction> t = w.Transaction(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->FinalHandshake(), TraceKind::Ack);
    for (size_t i = 0; i + 1 < t->Tries(); ++i) EXPECT_EQ(t->tries[i].back().kind, TraceKind::Nak);
    retried += t->Tries() > 1 ? 1 : 0;
    for (const TraceEvent& e : t->tries.back())
      if (e.kind == TraceKind::Data) bytes += e.length;
  }
  EXPECT_EQ(ids.size(), 8u) << "4096 bytes in packets of 512";
  EXPECT_GE(retried, 1u);
  EXPECT_EQ(bytes, 4096u);
}

// A read the device ignores (no handshake) runs into its time-out even once
// the mode is cleared; the read queued behind it waits for that and then
// gets its data.
TEST_F(StackTest, AReadWaitsBehindTheOlderOneOfItsEndpoint) {
  StartWith();
  const AddressedDevice d = Bring(kSuperPort, 3);
  ASSERT_TRUE(ChangeEntry(d.ep0, 3, kEnabled | kBulk, 1024, 0));
  ASSERT_TRUE(Vendor(d.ep0, kTimeoutRate, 1, TableIndex(3)));
  void* in = Open(d, kSuperPort, 2, true, 2, 1024);
  auto ignored = Submit(in, true, std::vector<uint8_t>(64, 0), 300);
  auto behind = Submit(in, true, std::vector<uint8_t>(64, 0), 2000);
  EXPECT_FALSE(behind->event.Wait(100));
  ASSERT_TRUE(Vendor(d.ep0, kTimeoutRate, 0, TableIndex(3)));
  EXPECT_FALSE(behind->event.Wait(100)) << "the older read is still on the endpoint";
  ASSERT_TRUE(ignored->event.Wait(1000));
  EXPECT_EQ(ignored->status, 0xFF000000u);
  ASSERT_TRUE(behind->event.Wait(100));
  EXPECT_EQ(behind->status, 64u);
}

struct WakeCase {
  const char* name;
  bool belowHub;    // a USB 2 hub port, else the superMutt's root port
  bool request;     // VEN_Set_RMTWK_TO(3) sent
  const char* knobs;
  bool wakes;
};

class StackWake : public StackTest, public ::testing::WithParamInterface<WakeCase> {};

// The link is suspended; a wake comes 3 s later, when the device was asked.
TEST_P(StackWake, ResumeComesThreeSecondsAfterTheSuspend) {
  const WakeCase& c = GetParam();
  StartWith(c.knobs);
  if (!c.belowHub) {
    const AddressedDevice d = Bring(kSuperPort, 3);
    if (c.request) {
      ASSERT_TRUE(Vendor(d.ep0, 0x55, 3, 0));
    }
    const uint32_t v = PortStatus(kSuperPort);
    ASSERT_TRUE(channel_->PerformPortFunction(
        kSuperPort, 4, (v & ~(kChangeBits | (0xFu << 5) | 2u)) | 3u << 5 | 1u << 16, nullptr));
    ASSERT_TRUE(channel_->PerformPortFunction(kSuperPort, 4, (PortStatus(kSuperPort) & ~2u) | kChangeBits, nullptr));
    ASSERT_EQ(PortStatus(kSuperPort) >> 5 & 0xF, 3u) << "U3";
    // The service thread notices the wake on its own: a notification wait ends.
    kx::platform::Event event(kx::platform::ResetMode::Auto);
    CDevIOCTL::Overlapped ov(&event);
    _DEV_NOTIFICATION_TYPE note;
    EXPECT_FALSE(channel_->GetDevNotification(&note, &ov));
    EXPECT_FALSE(event.Wait(2900)) << "not yet";
    EXPECT_EQ(event.Wait(1200), c.wakes);
    if (!c.wakes) {
      EXPECT_TRUE(channel_->CancelIo(&ov));
    }
    const uint32_t after = PortStatus(kSuperPort);
    EXPECT_EQ(after >> 5 & 0xF, c.wakes ? 15u : 3u) << "Resume";
    EXPECT_EQ((after & 1u << 22) != 0, c.wakes) << "PLC";
    return;
  }
  const AddressedDevice hub = Bring(kHubPort, 2);
  BringUpHub(hub.ep0, 4);
  ASSERT_TRUE(HubPortFeature(hub.ep0, true, 4, 1));  // PORT_RESET
  kx::platform::SleepMs(50);
  ASSERT_TRUE(HubPortStatus(hub.ep0, 1).first & 2u) << "enabled";
  const AddressedDevice below = Address({kHubPort, 2, 1, 0, 0});
  ASSERT_TRUE(below.addressed);
  if (c.request) {
    ASSERT_TRUE(Vendor(below.ep0, 0x55, 3, 0));
  }
  for (uint16_t change : {16, 20}) ASSERT_TRUE(HubPortFeature(hub.ep0, false, change, 1));  // C_PORT_CONNECTION, C_PORT_RESET
  ASSERT_TRUE(HubPortFeature(hub.ep0, true, 2, 1));    // PORT_SUSPEND
  kx::platform::SleepMs(2900);
  const auto [asleep, noChange] = HubPortStatus(hub.ep0, 1);
  EXPECT_EQ(asleep & 4u, 4u) << "suspended, not woken yet";
  EXPECT_EQ(noChange, 0u);
  kx::platform::SleepMs(200);
  const auto [status, change] = HubPortStatus(hub.ep0, 1);
  EXPECT_EQ((status & 4u) == 0, c.wakes) << "PORT_SUSPEND ends";
  EXPECT_EQ(change & 4u, c.wakes ? 4u : 0u) << "C_PORT_SUSPEND";
}

INSTANTIATE_TEST_SUITE_P(Rows, StackWake,
                         ::testing::Values(WakeCase{"RootPort", false, true, "{}", true},
                                           WakeCase{"RootPortNotAsked", false, false, "{}", false},
                                           WakeCase{"RootPortNeverWakesKnob", false, true, R"({ "neverWakes": true })", false},
                                           WakeCase{"UsbTwoHubPort", true, true, "{}", true},
                                           WakeCase{"UsbTwoHubPortNotAsked", true, false, "{}", false}),
                         [](const auto& info) { return std::string(info.param.name); });


// The table's interrupt packet limit by speed, the high-bandwidth flag at
// high speed, and the SuperSpeed burst limits the maxBurst knob sets.
TEST_F(FirmwareTest, TheTableOffersWhatTheSpeedAllows) {
  // Data entry 0's record, after the pipe's two.
  const auto first = [](const std::vector<uint8_t>& table, size_t record) { return &table[1 + record * TableIndex(0)]; };
  Make(Identity::SuperMutt, UsbSpeed::Full);
  std::vector<uint8_t> table = Table();
  ASSERT_GE(table.size(), 1u + 20u * TableIndex(1));
  EXPECT_EQ(first(table, 20)[2], 0x02) << "loop-back capable, no high bandwidth at full speed";
  EXPECT_EQ(first(table, 20)[8 + 2] | first(table, 20)[8 + 3] << 8, 64) << "full-speed interrupt";
  Make(Identity::Mutt, UsbSpeed::High);
  table = Table();
  ASSERT_GE(table.size(), 1u + 20u * TableIndex(1));
  EXPECT_EQ(first(table, 20)[2], 0x03) << "high bandwidth at high speed";
  Make(Identity::SuperMutt, UsbSpeed::Super);
  table = Table();
  ASSERT_GE(table.size(), 1u + 36u * TableIndex(1));
  EXPECT_EQ(first(table, 36)[4 + 4], 0) << "no burst without the knob";
  EXPECT_EQ(first(table, 36)[12 + 4], 0);
  ComplianceKnobs knobs;
  knobs.maxBurst = 15;
  Make(Identity::SuperMutt, UsbSpeed::Super, knobs);
  table = Table();
  ASSERT_GE(table.size(), 1u + 36u * TableIndex(1));
  EXPECT_EQ(first(table, 36)[4 + 4], 15) << "bulk";
  EXPECT_EQ(first(table, 36)[12 + 4], 2) << "interrupt: at most 2";
}

TEST_F(FirmwareTest, ADeviceThatLosesTheReadAfterAShortPacket) {
  ComplianceKnobs knobs;
  knobs.losesSecondQueuedRead = true;
  Make(Identity::Mutt, UsbSpeed::High, knobs);
  ASSERT_EQ(Out(0x01, 5).kind, Kind::Ack);
  ASSERT_EQ(Out(0x01, 5, 9).kind, Kind::Ack);
  std::vector<uint8_t> got;
  const DeviceReply first = In(0x81, 1024, &got);
  EXPECT_EQ(first.kind, Kind::Ack);
  EXPECT_EQ(first.length, 5u);
  EXPECT_EQ(In(0x81, 1024).kind, Kind::NoHandshake) << "the read behind the short one is lost";
  const DeviceReply later = In(0x81, 1024, &got);
  EXPECT_EQ(later.kind, Kind::Ack) << "the one after it is answered";
  EXPECT_EQ(got[0], 9);
  EXPECT_EQ(In(0x81, 1024).kind, Kind::NoHandshake) << "lost behind every short packet";
  // A full-length read is no short packet: nothing is lost behind it.
  ASSERT_EQ(Out(0x01, 512).kind, Kind::Ack);
  ASSERT_EQ(Out(0x01, 3).kind, Kind::Ack);
  EXPECT_EQ(In(0x81, 512).kind, Kind::Ack);
  EXPECT_EQ(In(0x81, 512).length, 3u);
}

// A USB 2 table that lists the default pipe first: entries 0 (0x00) and 1
// (0x80), control only, then the data entries with their pairs moved along;
// a record to the pipe's entry leaves exactly the next control transfer's
// SETUP unanswered (each try of it), and the data entries answer to their
// new indexes only.
class ListedPipeTest : public FirmwareTest {
 protected:
  void SetUp() override {
    Make(Identity::Mutt, UsbSpeed::High);
  }
  DeviceReply DescriptorRead() {
    std::vector<uint8_t> data(8);
    return device->Control({0x80, request::kGetDescriptor, 0x0100, 0, 8}, data);
  }
};

TEST_F(ListedPipeTest, TheTableListsThePipeFirstAndKeepsThePairs) {
  const std::vector<uint8_t> table = Table();
  ASSERT_GE(table.size(), 1u + 20u * 6u);
  EXPECT_EQ(table[0], 6u);  // the MUTT's four entries and the pipe's two
  EXPECT_EQ(table[1 + 0], 0x00);
  EXPECT_EQ(table[1 + 20], 0x80);
  EXPECT_EQ(table[1 + 1], 1u);
  EXPECT_EQ(table[1 + 20 + 1], 0u);
  EXPECT_EQ(table[1 + 4], 0u) << "no bulk on the pipe";
  EXPECT_EQ(table[1 + 4 + 12], 1u) << "control only";
  EXPECT_EQ(table[1 + 40], 0x01);
  EXPECT_EQ(table[1 + 40 + 1], 3u) << "entry 2's pair is entry 3";
  EXPECT_EQ(table[1 + 60 + 1], 2u);
}

// The USB 3 table (36-byte records) lists the pipe first too, control only
// with the SuperSpeed packet size; the data entries follow.
TEST_F(FirmwareTest, TheUsb3TableListsThePipeFirst) {
  Make(Identity::Mutt, UsbSpeed::Super);
  const std::vector<uint8_t> table = Table();
  ASSERT_GE(table.size(), 1u + 36u * 3u);
  EXPECT_EQ(table[1 + 36], 0x80);
  EXPECT_EQ(table[1 + 36 + 4], 0u) << "no bulk on the pipe";
  EXPECT_EQ(table[1 + 36 + 28], 1u) << "control only";
  EXPECT_EQ(table[1 + 36 + 30] | table[1 + 36 + 31] << 8, 512);
  EXPECT_NE(table[1 + 72], 0x00) << "a data entry follows";
}

TEST_F(ListedPipeTest, ARecordToThePipeLeavesOnlyTheNextControlTransferUnanswered) {
  ASSERT_EQ(ChangeAtIndex(1, kEnabled | kBulk, 64, 0x02).kind, Kind::Ack);
  EXPECT_EQ(DescriptorRead().kind, Kind::NoHandshake);
  EXPECT_EQ(DescriptorRead().kind, Kind::NoHandshake) << "each try of the same transfer";
  std::vector<uint8_t> status(12);
  EXPECT_EQ(device->Control({0xC0, kStatus, 0, 2, 12}, status).kind, Kind::Ack)
      << "the firmware's own request is answered";
  EXPECT_EQ(DescriptorRead().kind, Kind::NoHandshake) << "and leaves the mode to the transfer it was set for";
  std::vector<uint8_t> two(2);
  EXPECT_EQ(device->Control({0x80, request::kGetStatus, 0, 0, 2}, two).kind, Kind::Ack) << "another request is answered";
  EXPECT_EQ(DescriptorRead().kind, Kind::Ack) << "the mode is used up";
  // A bus reset forgets a mode not used yet.
  ASSERT_EQ(ChangeAtIndex(0, kEnabled | kBulk, 64, 0x08).kind, Kind::Ack);
  device->OnBusReset();
  ASSERT_EQ(device->Control({0x00, request::kSetAddress, 5, 0, 0}, {}).kind, Kind::Ack);
  EXPECT_EQ(DescriptorRead().kind, Kind::Ack);
}

// The firmware's own requests between a record and its transfer (a
// SuperMUTT is asked for its version twice there) are answered, and the
// mode still takes the transfer after them.
TEST_F(ListedPipeTest, TheFirmwaresOwnRequestsPassAModeBy) {
  for (const uint8_t mode : {0x02, 0x08}) {
    ASSERT_EQ(ChangeAtIndex(1, kEnabled | kBulk, 64, mode).kind, Kind::Ack);
    std::vector<uint8_t> version(4);
    for (int ask = 0; ask < 2; ++ask)
      EXPECT_EQ(device->Control({0xC0, 0x59, 0, 0, 4}, version).kind, Kind::Ack)
          << "VEN_GET_VERSION, mode " << int{mode};
    EXPECT_EQ(DescriptorRead().kind, Kind::NoHandshake) << "mode " << int{mode};
    std::vector<uint8_t> two(2);
    EXPECT_EQ(device->Control({0x80, request::kGetStatus, 0, 0, 2}, two).kind, Kind::Ack);
  }
}

TEST_F(ListedPipeTest, DataEntriesAnswerToTheirNewIndexesOnly) {
  // Entry 2 is now 0x01 OUT; entry 6 is past the table.
  EXPECT_EQ(ChangeAtIndex(2, kEnabled | kBulk, 512, 0x04).kind, Kind::Ack);
  EXPECT_EQ(Out(0x01, 8).kind, Kind::NoHandshake);
  EXPECT_EQ(ChangeAtIndex(6, kEnabled | kBulk, 512, 0x04).kind, Kind::Stall);
  EXPECT_EQ(RateAtIndex(kTimeoutRate, 6, 1).kind, Kind::Stall);
  EXPECT_EQ(RateAtIndex(kTimeoutRate, 1, 1).kind, Kind::Stall) << "the pipe takes no rate";
  std::vector<uint8_t> status(12);
  EXPECT_EQ(device->Control({0xC0, kStatus, 0, 6, 12}, status).kind, Kind::Stall);
  EXPECT_EQ(device->Control({0xC0, kStatus, 0, 0, 12}, status).kind, Kind::Stall);
  EXPECT_EQ(device->Control({0xC0, kStatus, 0, 5, 12}, status).kind, Kind::Ack);
}

// The controlPipeUnlisted fault: the table starts with the data entries,
// their pairs unshifted, and a record to entry 1 reaches a data entry
// instead of the pipe, whose transfers go on being answered.
TEST_F(FirmwareTest, ATableWithoutThePipeStartsWithTheDataEntries) {
  ComplianceKnobs knobs;
  knobs.controlPipeUnlisted = true;
  Make(Identity::Mutt, UsbSpeed::High, knobs);
  const std::vector<uint8_t> table = Table();
  ASSERT_GE(table.size(), 1u + 20u * 4u);
  EXPECT_EQ(table[0], 4u) << "the MUTT's four data entries only";
  EXPECT_EQ(table[1 + 0], 0x01);
  EXPECT_EQ(table[1 + 1], 1u) << "entry 0's pair is entry 1";
  EXPECT_EQ(table[1 + 4 + 12], 0u) << "no control entry";
  ASSERT_EQ(ChangeAtIndex(1, kEnabled | kBulk, 64, 0x02).kind, Kind::Ack);
  std::vector<uint8_t> data(8);
  EXPECT_EQ(device->Control({0x80, request::kGetDescriptor, 0x0100, 0, 8}, data).kind, Kind::Ack)
      << "the pipe took no mode";
  std::vector<uint8_t> status(12);
  ASSERT_EQ(device->Control({0xC0, kStatus, 0, 1, 12}, status).kind, Kind::Ack);
  EXPECT_EQ(status[0], 0x02) << "the data entry took the record's mode";
}

// How the listed pipe's mode shows on the wire, by speed: NAK at high speed
// is a NYET to the SETUP, at full speed and SuperSpeed a NAK (the complete
// split's, NRDY), value 8 an invalid PID at any speed, the rest no answer at
// all. A data packet with no SETUP before it takes the mode too
// (and spends it); without a mode the device stalls it.
struct PipeModeRow {
  UsbSpeed speed;
  uint8_t mode;
  DeviceReply::Garble garble;
};

class PipeModeWireTest : public FirmwareTest, public ::testing::WithParamInterface<PipeModeRow> {
 protected:
  void SetUp() override {
    Make(Identity::Mutt, GetParam().speed);
  }
  DeviceReply DescriptorRead() {
    std::vector<uint8_t> data(8);
    return device->Control({0x80, request::kGetDescriptor, 0x0100, 0, 8}, data);
  }
};

TEST_P(PipeModeWireTest, TheSetupAndALoneDataPacketGetTheModesAnswer) {
  const PipeModeRow& r = GetParam();
  ASSERT_EQ(ChangeAtIndex(1, kEnabled | kBulk, 8, r.mode).kind, Kind::Ack);
  const DeviceReply setup = DescriptorRead();
  EXPECT_EQ(setup.kind, Kind::NoHandshake);
  EXPECT_EQ(setup.garble, r.garble);
  EXPECT_EQ(DescriptorRead().garble, r.garble) << "each try of the same transfer";
  // Set again, then taken by a data packet on the pipe: the next request is answered.
  ASSERT_EQ(ChangeAtIndex(1, kEnabled | kBulk, 8, r.mode).kind, Kind::Ack);
  std::vector<uint8_t> one(1);
  const DeviceReply data = device->Transfer(0x00, one);
  EXPECT_EQ(data.kind, Kind::NoHandshake);
  EXPECT_EQ(data.garble, r.garble);
  EXPECT_EQ(DescriptorRead().kind, Kind::Ack) << "the mode is spent";
  EXPECT_EQ(device->Transfer(0x00, one).kind, Kind::Stall) << "no mode, no SETUP: stalled";
}

// The stall bit beside value 8: the SETUP, which a device always takes,
// still gets the invalid PID; a lone data packet is STALLed, the stall bit
// winning there as it does on the data entries.
TEST_F(FirmwareTest, TheStallBitWinsOnThePipesDataPacket) {
  Make(Identity::Mutt, UsbSpeed::High);
  std::vector<uint8_t> data(8);
  ASSERT_EQ(ChangeAtIndex(1, kEnabled | kBulk, 8, 0x09).kind, Kind::Ack);
  EXPECT_EQ(device->Control({0x80, request::kGetDescriptor, 0x0100, 0, 8}, data).garble,
            DeviceReply::Garble::InvalidPid);
  ASSERT_EQ(ChangeAtIndex(1, kEnabled | kBulk, 8, 0x09).kind, Kind::Ack);
  std::vector<uint8_t> one(1);
  EXPECT_EQ(device->Transfer(0x00, one).kind, Kind::Stall);
  EXPECT_EQ(device->Control({0x80, request::kGetDescriptor, 0x0100, 0, 8}, data).kind, Kind::Ack) << "the mode is spent";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PipeModeWireTest,
    ::testing::Values(PipeModeRow{UsbSpeed::High, 0x02, DeviceReply::Garble::Nyet},
                    PipeModeRow{UsbSpeed::Full, 0x02, DeviceReply::Garble::Nak},
                    PipeModeRow{UsbSpeed::Super, 0x02, DeviceReply::Garble::Nak},
                    PipeModeRow{UsbSpeed::High, 0x04, DeviceReply::Garble::None},
                    PipeModeRow{UsbSpeed::High, 0x08, DeviceReply::Garble::InvalidPid},
                    PipeModeRow{UsbSpeed::Full, 0x08, DeviceReply::Garble::InvalidPid}));

}  // namespace
}  // namespace rigsim
