// The compliance device's firmware download: the two passes over small HEX
// fixtures (every request recorded), and the whole download against the
// simulated boot loader, which runs its test firmware and attaches again
// only when both images arrived in order.
#include "device_fixture.h"

#include <hostctl/firmware_download.h>
#include <hostctl/logging.h>

#include <benchcore/Registry.h>
#include <kxtest/dirs.h>
#include <rigsim/compliance_device.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace hostctltest {
namespace {

struct Sent {
  uint8_t request;
  uint16_t address;
  uint16_t index;
  std::vector<uint8_t> data;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
  out << std::hex << "{" << int(s.request) << " " << s.address << " " << s.index << " :";
  for (uint8_t b : s.data) out << " " << int(b);
  return out << "}";
}

// The requests one image sends, from a file holding `text`.
std::vector<Sent> SendImage(const std::string& text, RETURN_CODE* result = nullptr) {
  std::vector<Sent> sent;
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  const RETURN_CODE r =
      SendHexFile(file, 0x7F92, 0x1B3F, [&](uint8_t request, uint16_t address, uint16_t index, std::span<const uint8_t> d) {
        sent.push_back({request, address, index, std::vector<uint8_t>(d.begin(), d.end())});
      });
  std::fclose(file);
  if (result) *result = r;
  return sent;
}

const Sent kHold{0xA0, 0x7F92, 0, {1}};

struct HexCase {
  const char* name;
  std::string text;
  std::vector<Sent> sent;
};

std::string Repeat(const std::string& line, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += line;
  return text;
}

const std::string kThirtyTwo = ":20010000" + Repeat("5A", 32) + "00\n";

const HexCase kHexCases[] = {
    // Two internal records and the end record: nothing external, CPUCS held, both with A0.
    {"AllInternal", ":03000000020003F8\n:0300030002000AF1\n:00000001FF\n",
     {kHold, {0xA0, 0x0000, 0, {0x02, 0x00, 0x03}}, {0xA0, 0x0003, 0, {0x02, 0x00, 0x0A}}}},
    // An external record (above 1B3Fh) goes first with A3 and the loader's wIndex.
    {"ExternalFirst", ":0100000011EE\n:01200000AA35\n",
     {{0xA3, 0x2000, 0xBEEF, {0xAA}}, kHold, {0xA0, 0x0000, 0, {0x11}}}},
    {"LastInternalAddressIsInternal", ":011B3F00770E\n:011B400066EB\n",
     {{0xA3, 0x1B40, 0xBEEF, {0x66}}, kHold, {0xA0, 0x1B3F, 0, {0x77}}}},
    // An end record in the middle ends nothing.
    {"EndRecordInTheMiddle", ":0100000011EE\n:00000001FF\n:0100100022CD\n",
     {kHold, {0xA0, 0x0000, 0, {0x11}}, {0xA0, 0x0010, 0, {0x22}}}},
    // Extended address records are skipped.
    {"OtherRecordTypesSkipped", ":020000040000FA\n:0100000011EE\n", {kHold, {0xA0, 0x0000, 0, {0x11}}}},
    // A wrong checksum is sent as it is.
    {"WrongChecksumSent", ":0100000011FF\n", {kHold, {0xA0, 0x0000, 0, {0x11}}}},
    // The text ends inside the last record: it is skipped, nothing read past.
    {"TruncatedLastRecord", ":0100000011EE\n:04001000112233", {kHold, {0xA0, 0x0000, 0, {0x11}}}},
    {"TruncatedHeader", ":0100000011EE\n:0400", {kHold, {0xA0, 0x0000, 0, {0x11}}}},
    // A byte count that runs into the next record: that record is still found.
    {"CountRunsIntoTheNextRecord", ":10000000AB\n:0100100022CD\n", {kHold, {0xA0, 0x0010, 0, {0x22}}}},
    // A record of 32 data bytes goes whole.
    {"ThirtyTwoByteRecord", kThirtyTwo, {kHold, {0xA0, 0x0100, 0, std::vector<uint8_t>(32, 0x5A)}}},
    {"LowerCaseDigits", ":01000000abEE\n", {kHold, {0xA0, 0x0000, 0, {0xAB}}}},
    {"NoRecordAtAll", "nothing here\n", {kHold}},
};

class HexRecords : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexRecords, GoInTwoPassesAsTheirTextGivesThem) {
  const HexCase& c = GetParam();
  RETURN_CODE result = 1;
  EXPECT_EQ(SendImage(c.text, &result), c.sent);
  EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, HexRecords, ::testing::ValuesIn(kHexCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HexFile, AnEmptyFileSendsNothing) {
  RETURN_CODE result = 0;
  EXPECT_TRUE(SendImage("", &result).empty());
  EXPECT_EQ(result, kHexFileEmpty);
}

TEST(HexFile, OnlyTheFirst64KilobytesAreRead) {
  // 14-byte records: the 4682nd starts at byte 65534 and is cut by the limit;
  // the one behind it lies wholly past it.
  const std::string record = ":0100000011EE\n";
  const std::string text = Repeat(record, 4682) + ":0100200033AC\n";
  ASSERT_GT(text.size(), kHexFileLimit);
  const std::vector<Sent> sent = SendImage(text);
  ASSERT_EQ(sent.size(), 1u + 4681u);
  EXPECT_EQ(sent.front(), kHold);
  for (const Sent& s : sent) EXPECT_NE(s.address, 0x0020) << "a record past the limit was sent";
}

// The records are read from the text given and not a byte beyond it: a
// record whose data the text cuts off is skipped though its bytes follow
// in memory.
TEST(HexFile, NothingIsReadPastTheTextGiven) {
  const std::string whole = ":0100000011EE\n:0100100022CD\n";
  std::vector<Sent> sent;
  const auto write = [&](uint8_t request, uint16_t address, uint16_t index, std::span<const uint8_t> d) {
    sent.push_back({request, address, index, std::vector<uint8_t>(d.begin(), d.end())});
  };
  // Where the text ends, and the records it still holds whole.
  const std::pair<size_t, size_t> cuts[] = {{9, 0}, {11, 1}, {15, 1}, {16, 1}, {23, 1}, {25, 2}};
  for (const auto& [cut, records] : cuts) {
    sent.clear();
    EXPECT_EQ(SendHexRecords(std::string_view(whole).substr(0, cut), IsInternalAddress, 0xA0, 0, 0x1B3F, write), 0);
    EXPECT_EQ(sent.size(), records) << "cut at " << cut;
  }
}

TEST(HexFile, AddressTestsSplitAtTheLastInternalAddress) {
  EXPECT_TRUE(IsInternalAddress(0x1B3F, 0x1B3F));
  EXPECT_FALSE(IsExternalAddress(0x1B3F, 0x1B3F));
  EXPECT_TRUE(IsExternalAddress(0x1B40, 0x1B3F));
  EXPECT_FALSE(IsInternalAddress(0x1B40, 0x1B3F));
}

// ---- the download on the simulated boot loader ----

constexpr const char* kKey = "Software\\Korrin\\TestServices";
constexpr const char* kValue = "FsLsComplianceDeviceFirmware";

class FirmwareDownload : public DeviceFixture {
 protected:
  void TearDown() override {
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kKey, kValue);
    DeviceFixture::TearDown();
  }
  static void PointAtShippedImages() {
    TS_SetRegistryString(HKEY_LOCAL_MACHINE, kKey, kValue, (kxtest::BinDir() / "firmware").string());
  }
  // The Setup Stage TRBs placed on the ring: (bRequest, wValue, wIndex).
  static std::vector<std::array<uint32_t, 3>> Setups(const CXHCITransferRing& ring) {
    std::vector<std::array<uint32_t, 3>> setups;
    for (uint32_t s = 0; s < ring.SegmentCount(); ++s)
      for (uint32_t i = 0; i < ring.Segment(s).trbCount; ++i) {
        const CXHCITrb trb = TrbAt(ring, s, i);
        if (trb.Type() == kTrbSetupStage)
          setups.push_back({(trb.words[0] >> 8) & 0xFF, trb.words[0] >> 16, trb.words[1] & 0xFFFF});
      }
    return setups;
  }
  rigsim::ComplianceDevice& Model(const char* name) {
    return dynamic_cast<rigsim::ComplianceDevice&>(*bench->Device(name));
  }
};

TEST_F(FirmwareDownload, BothImagesGoAndTheDeviceComesBackWithItsTestIdentity) {
  StartWith({{1, "fx"}});
  PointAtShippedImages();
  Initialize();
  const Enumerated e = Enumerate(1);
  EXPECT_EQ(DownloadComplianceDeviceFirmware(*e.ring), 1u);
  EXPECT_TRUE(HasLine("Downloading firmware (VID=0x0547, PID=0x2235)\n", kLevelInfo));
  // CPUCS four times: held and let go around each image.
  uint32_t cpucs = 0, external = 0;
  for (const auto& [request, value, index] : Setups(*e.ring)) {
    cpucs += request == 0xA0 && value == 0x7F92;
    if (request == 0xA3) {
      ++external;
      EXPECT_EQ(index, 0xBEEFu);
    }
  }
  EXPECT_EQ(cpucs, 4u);
  EXPECT_GT(external, 0u);
  // The test firmware runs and the device attaches again: a connect change
  // on its port, and a new enumeration finds the test firmware's identity.
  kx::platform::SleepMs(200);
  rigsim::ComplianceDevice& model = Model("fx");
  EXPECT_EQ(model.NowRunning(), rigsim::ComplianceDevice::Running::TestFirmware);
  EXPECT_EQ(model.Reattaches(), 1u);
  CXHCIPortRegs* port = GetPortRegs(GetPortRegsMap(*state), 1, false);
  EXPECT_TRUE(port->IsConnectChanged());
  // The connect change's event first, as the map build does before a reset.
  for (CXHCIEventTrb event; HostWaitForEventType(*state, event, 100, kTrbPortStatusChangeEvent), !event.IsEmpty();) {
  }
  port->ResetPort();
  const Enumerated again = Enumerate(1);
  uint8_t descriptor[18] = {};
  ControlTransfer(*again.ring, 0x80, 6, 0x0100, 0, 18, descriptor);
  EXPECT_EQ(descriptor[8] | (descriptor[9] << 8), rigsim::ComplianceDevice::kTestFirmwareVendor);
  EXPECT_EQ(descriptor[10] | (descriptor[11] << 8), rigsim::ComplianceDevice::kTestFirmwareProductFull);
  EXPECT_TRUE(bench->Controller(0).DmaFaults().empty());
}

struct NothingSentCase {
  const char* name;
  const char* device;
  bool setting;
  const char* folder;               // under the program folder
  const char* onlyImage = nullptr;  // made afresh with this one shipped image in it
};

class NothingSent : public FirmwareDownload, public ::testing::WithParamInterface<NothingSentCase> {};

TEST_P(NothingSent, AfterTheDescriptorReadResultZero) {
  const NothingSentCase& c = GetParam();
  StartWith({{1, c.device}});
  if (c.onlyImage != nullptr) {
    const std::filesystem::path folder = kxtest::BinDir() / c.folder;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(kxtest::BinDir() / "firmware" / c.onlyImage, folder / c.onlyImage);
  }
  if (c.setting)
    TS_SetRegistryString(HKEY_LOCAL_MACHINE, kKey, kValue, (kxtest::BinDir() / c.folder).string());
  Initialize();
  const Enumerated e = Enumerate(1);
  EXPECT_EQ(DownloadComplianceDeviceFirmware(*e.ring), 0u);
  const auto setups = Setups(*e.ring);
  ASSERT_EQ(setups.size(), 1u) << "only the descriptor read";
  EXPECT_EQ(setups[0][0], 6u);
  EXPECT_TRUE(bench->Controller(0).DmaFaults().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NothingSent,
                         ::testing::Values(NothingSentCase{"UnknownDevice", "hs", true, "firmware"},
                                           NothingSentCase{"SettingMissing", "fx", false, ""},
                                           NothingSentCase{"FolderWithoutImages", "fx", true, "no-such-folder"},
                                           // Either image alone: nothing goes, the loader neither.
                                           NothingSentCase{"LoaderWithoutFirmware", "fx", true, "fw-loader-only",
                                                           "fxloader.hex"},
                                           NothingSentCase{"FirmwareWithoutLoader", "fx", true, "fw-firmware-only",
                                                           "compldevicefw_fxfs.hex"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostctltest
