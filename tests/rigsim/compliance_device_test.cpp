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

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace rigsim
