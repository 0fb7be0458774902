// The compliance device model on its own: which RAM writes the boot loader
// takes, what a release of CPUCS starts, the image reader's checks, and the
// bench file's compliance fields.
#include <kxtest/dirs.h>
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>
#include <rigsim/compliance_device.h>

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
      {R"({ "speed": "HS", "model": "compliance", "descriptors": "12 01" })", "takes no \"descriptors\""},
      {R"({ "speed": "HS", "model": "compliance", "knobs": { "melt": true } })", "melt"},
      {R"({ "speed": "HS", "knobs": { "refuseImage": true }, "descriptors": "12 01" })",
       "belongs to the compliance model"},
      {R"({ "speed": "HS", "model": "compliance", "knobs": { "neverReattach": true, "reattachAsBootLoader": true } })",
       "exclude each other"},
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
                   "f": { "speed": "FS", "model": "compliance", "knobs": { "reattachAsBootLoader": true } },
                   "l": { "speed": "SSP", "model": "compliance", "identity": "superMutt",
                          "knobs": { "alterLoopBackData": true, "writesNeverComplete": true } } } })",
                                        "bench.json", ".");
  const DeviceSpec& d = spec.devices.at(0);
  EXPECT_EQ(d.model, DeviceSpec::Model::Compliance);
  EXPECT_EQ(d.identity, ComplianceDevice::Identity::SuperMutt);
  EXPECT_EQ(d.complianceKnobs.tableCount, 9);
  EXPECT_TRUE(d.complianceKnobs.refuseImage);
  EXPECT_TRUE(d.complianceKnobs.neverReattach);
  EXPECT_FALSE(d.complianceKnobs.reattachAsBootLoader);
  EXPECT_TRUE(spec.devices.at(1).complianceKnobs.reattachAsBootLoader);
  EXPECT_FALSE(d.complianceKnobs.alterLoopBackData);
  EXPECT_FALSE(d.complianceKnobs.writesNeverComplete);
  EXPECT_TRUE(spec.devices.at(2).complianceKnobs.alterLoopBackData);
  EXPECT_TRUE(spec.devices.at(2).complianceKnobs.writesNeverComplete);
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

constexpr uint8_t kChange = 0x51, kStatus = 0x6D, kNrdyRate = 0x61, kTimeoutRate = 0x62, kStallRate = 0x63;
constexpr uint8_t kEnabled = 0x01, kLoopBack = 0x02;
constexpr uint8_t kIso = 1 << 2, kBulk = 2 << 2, kInterrupt = 3 << 2;  // type bits of a change record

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
  // VEN_Change_EP for `entry`: flags, max packet size and byte 13, in a
  // record of `length` bytes.
  DeviceReply Change(uint16_t entry, uint8_t flags, uint16_t packet, uint8_t mode, size_t length = 16) {
    std::vector<uint8_t> record(length, 0);
    const uint8_t bytes[] = {flags, 0, static_cast<uint8_t>(packet), static_cast<uint8_t>(packet >> 8)};
    std::copy_n(bytes, std::min<size_t>(4, length), record.begin());
    if (length > 13) record[13] = mode;
    return device->Control({0x40, kChange, 0, entry, static_cast<uint16_t>(length)}, record);
  }
  DeviceReply Rate(uint8_t request, uint16_t entry, uint16_t rate) {
    return device->Control({0x40, request, rate, entry, 0}, {});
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
  // Byte 0 (mode) and byte 3 (packets waiting) of the entry's status.
  std::pair<uint8_t, uint8_t> Status(uint16_t entry) {
    uint8_t status[12] = {};
    EXPECT_EQ(device->Control({0xC0, kStatus, 0, entry, 12}, status).kind, Kind::Ack);
    return {status[0], status[3]};
  }
  std::vector<uint8_t> Table() {
    std::vector<uint8_t> table(255);
    const DeviceReply r = device->Control({0xC0, 0x53, 0, 0, 255}, table);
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

// The firmware's own safety: entries outside the table, short records and
// requests in the wrong direction stall.
TEST_F(FirmwareTest, RequestsNamingNoEntryOrShortRecordsStall) {
  uint8_t buffer[16] = {};
  const std::pair<const char*, SetupPacket> requests[] = {
      {"change entry 4", {0x40, kChange, 0, 4, 16}},     {"status entry 4", {0xC0, kStatus, 0, 4, 12}},
      {"count entry 4", {0xC0, 0x58, 0, 4, 4}},          {"NRDY entry 4", {0x40, kNrdyRate, 1, 4, 0}},
      {"TO entry 4", {0x40, kTimeoutRate, 1, 4, 0}},     {"STALL entry 4", {0x40, kStallRate, 1, 4, 0}},
      {"STALL entry 0x100", {0x40, kStallRate, 1, 0x100, 0}}, {"rate read", {0xC0, kStallRate, 1, 0, 0}},
      {"wake read", {0xC0, 0x55, 3, 0, 0}},
  };
  for (const auto& [name, setup] : requests)
    EXPECT_EQ(device->Control(setup, std::span<uint8_t>(buffer, setup.wLength)).kind, Kind::Stall) << name;
  EXPECT_EQ(Change(0, kEnabled | kBulk, 512, 0x01, 15).kind, Kind::Stall) << "a record of 15 bytes";
  EXPECT_EQ(Out(0x01, 8).kind, Kind::Ack) << "and the stall it carried was not taken";
  EXPECT_EQ(Change(0, kEnabled | kIso, 512, 0).kind, Kind::Stall) << "entry 0 offers no isochronous";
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

// ---------------------------------------------------------------- knobs of a faulty device

TEST_F(FirmwareTest, FirstStallIgnoredNaksUntilTheStallIsAskedAgain) {
  ComplianceKnobs knobs;
  knobs.firstStallIgnored = true;
  Make(Identity::Mutt, UsbSpeed::High, knobs);
  ASSERT_EQ(Change(1, kEnabled | kBulk, 512, 0x01).kind, Kind::Ack);
  EXPECT_EQ(In(0x81, 8).kind, Kind::NoAnswer) << "the first stall request of the session";
  ASSERT_EQ(Rate(kStallRate, 1, 1).kind, Kind::Ack);
  EXPECT_EQ(In(0x81, 8).kind, Kind::Stall) << "the retry";
  device->OnBusReset();
  ASSERT_EQ(Rate(kStallRate, 3, 1).kind, Kind::Ack);
  EXPECT_EQ(In(0x82, 8).kind, Kind::NoAnswer) << "a new bus session";
  Make(Identity::Mutt, UsbSpeed::High);
  ASSERT_EQ(Rate(kStallRate, 3, 1).kind, Kind::Ack);
  EXPECT_EQ(In(0x82, 8).kind, Kind::Stall) << "a sound device stalls at once";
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

// ---------------------------------------------------------------- identities and table

TEST_F(FirmwareTest, TheLowSpeedDeviceRunsItsFirmwareWithInterruptEntriesOfEightBytes) {
  Make(Identity::BootLoader, UsbSpeed::Low);
  EXPECT_EQ(device->NowRunning(), ComplianceDevice::Running::TestFirmware) << "no download at low speed";
  EXPECT_EQ(device->ProductId(), ComplianceDevice::kTestFirmwareProductLow);
  uint8_t descriptor[18] = {};
  ASSERT_EQ(device->Control({0x80, 6, 0x0100, 0, 18}, descriptor).length, 18u);
  EXPECT_EQ(descriptor[7], 8) << "bMaxPacketSize0 at low speed";
  const std::vector<uint8_t> table = Table();
  ASSERT_EQ(table.size(), 1u + 4 * 20);
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t* record = &table[1 + 20 * i];
    EXPECT_EQ(record[4], 0) << "entry " << i << ": no bulk";
    EXPECT_EQ(record[8], 1) << "entry " << i << ": interrupt";
    EXPECT_EQ(record[10] | record[11] << 8, 8) << "entry " << i;
    EXPECT_EQ(record[12], 0) << "entry " << i << ": no isochronous at low speed";
  }
  EXPECT_EQ(Out(0x02, 8).kind, Kind::Ack) << "answers unconfigured";
}

TEST_F(FirmwareTest, EntriesTwoAndThreeOfferIsochronousInBothTableForms) {
  for (const auto& [speed, identity, record, group] :
       {std::tuple{UsbSpeed::High, Identity::Mutt, size_t{20}, size_t{12}},
        std::tuple{UsbSpeed::Super, Identity::SuperMutt, size_t{36}, size_t{20}}}) {
    Make(identity, speed);
    const std::vector<uint8_t> table = Table();
    ASSERT_GE(table.size(), 1 + 4 * record);
    for (size_t i = 0; i < 4; ++i) {
      const uint8_t* entry = &table[1 + record * i];
      EXPECT_EQ(entry[group], i >= 2 ? 1 : 0) << "entry " << i << " at record size " << record;
      if (i >= 2) {
        EXPECT_EQ(entry[group + 2] | entry[group + 3] << 8, 1024);
      }
      EXPECT_EQ(entry[4], 1) << "bulk stays";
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
  EXPECT_EQ(Table()[0], 6);
  ASSERT_EQ(Out(0x05, 100, 0x40).kind, Kind::Ack);
  std::vector<uint8_t> got;
  const DeviceReply r = In(0x85, 1024, &got);
  EXPECT_EQ(r.kind, Kind::Ack);
  ASSERT_EQ(r.length, 100u);
  EXPECT_EQ(got[0], 0x40);
  EXPECT_EQ(got[99], 0x40 + 99);
}

}  // namespace
}  // namespace rigsim
