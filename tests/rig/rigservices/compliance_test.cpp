// The compliance test device end to end through the driver channel: the rig's
// CTestDevice downloads the loader and the test firmware into the simulated
// boot loader, the device comes back with the test firmware's identity, and
// its loop-back pair moves data intact; the faulty profiles give no
// endpoints, a refused download, or a transfer that times out.
#include <kxtest/dirs.h>
#include <rigservices/test_device.h>

#include "bench_fixture.h"

#include <rigsim/compliance_device.h>

#include <benchcore/Registry.h>

#include <cstdlib>
#include <numeric>

namespace rstest {
namespace {

using namespace rigservices;
using rigsim::ComplianceDevice;

// Takes simulated compliance devices through firmware download, re-attachment and loop-back
// traffic, using the rig's own test device class over the simulated controller. The fixture starts
// this bench and registers the firmware directory before any device is built. Build then plugs,
// resets, enumerates and constructs the device, and the construction may download firmware. A
// device that re-attaches afterwards has left its old slot, so tests that need its endpoints call
// Build twice: once to download, once to meet the running firmware. LoopBackPair then prepares two
// endpoints for data.
constexpr const char* kBench = R"({
  "controllers": [ { "ports": [ { "protocol": "usb2" }, { "protocol": "usb2" } ] } ],
  "devices": {
    "fx":        { "speed": "FS", "model": "compliance" },
    "fx2":       { "speed": "HS", "model": "compliance" },
    "refusing":  { "speed": "HS", "model": "compliance", "knobs": { "refuseImage": true } },
    "stuck":     { "speed": "HS", "model": "compliance", "knobs": { "neverReattach": true } },
    "tableless": { "speed": "HS", "model": "compliance", "knobs": { "tableCount": 0 } },
    "boasting":  { "speed": "HS", "model": "compliance", "knobs": { "tableCount": 255 } },
    "mutt":      { "speed": "HS", "model": "compliance", "identity": "mutt" }
  } })";

// All the profiles share this port, so a test that changes to another profile has to detach the
// first one.
constexpr uint8_t kPort = 1;
// The endpoint table lists the default pipe first: its two entries come
// before the data entries.
constexpr uint32_t kPipeEntries = 2;
constexpr const char* kKey = "Software\\Korrin\\TestServices";
constexpr const char* kValue = "FsLsComplianceDeviceFirmware";

class ComplianceTest : public BenchFixture {
 protected:
  // Starts its own bench instead of calling the base SetUp, which would load the default one. The
  // registry value must be in place before the first Build, because the download happens while the
  // test device is constructed.
  void SetUp() override {
    StartBench(kBench);
    iface->SetStackName(TS_STACK_XHCI);  // as the test services root marks every xHCI interface
    const std::filesystem::path shipped = kxtest::BinDir() / "firmware";
    TS_SetRegistryString(HKEY_LOCAL_MACHINE, kKey, kValue, shipped.string());
  }
  // The test device was given a raw pointer to the interface, so it goes before the base class
  // destroys that interface. Deleting the registry value keeps the setting from outliving the
  // test.
  void TearDown() override {
    device.reset();
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kKey, kValue);
    BenchFixture::TearDown();
  }

  ComplianceDevice& Model(const char* name) { return dynamic_cast<ComplianceDevice&>(*bench->Device(name)); }

  // Plugs `name` in (unless it is there already), resets the port, enumerates
  // and builds the rig's test device, which downloads when it must.
  void Build(const char* name, _USB_DEVICE_SPEED speed) {
    // The old object belongs to the previous enumeration's slot and endpoint 0, so it is dropped
    // before the port is reset.
    device.reset();
    // After a re-attach the model is still plugged in, and the second Build goes straight to the
    // reset. The name is not compared, so an occupied port keeps its present device.
    if (bench->Controller(0).PluggedDevice(kPort) == nullptr) {
      ASSERT_EQ(bench->Attach(0, kPort, name), std::nullopt);
    }
    ASSERT_EQ(iface->ResetRootHubPort(kPort), 0);
    // Bit 1 of PORTSC is the port enabled flag; enumeration has to wait until the reset has set
    // it.
    ASSERT_TRUE(AwaitCondition([this] {
      uint32_t portsc = 0;
      return bench->Controller(0).PortStatus(kPort, portsc) == rigsim::IoStatus::Ok && (portsc & 2u) != 0;
    })) << "the port reset never enabled the port";
    const Enumerated e = Enumerate(kPort, static_cast<uint8_t>(speed));
    _USB_DEVICE_DESCRIPTOR descriptor{};
    // The high byte of wValue is the descriptor type, 1 for device, and the low byte is index 0.
    // The full descriptor is 18 bytes, the count checked below.
    tagTS_CONTROL_REQUEST get = GetDescriptor(0x0100, &descriptor, sizeof descriptor);
    ASSERT_EQ(iface->DoRequest(get, e.ep0, nullptr, 1000), 18);
    device = std::make_unique<CTestDevice>(iface.get(), e.address, &descriptor, speed, 0, kPort, 0, 0, e.slot, e.ep0);
  }

  // Sets the first pair of data entries up as a bulk loop-back and opens
  // them (the table lists the default pipe's two entries before them).
  void LoopBackPair(CTestDeviceEndPoint*& out, CTestDeviceEndPoint*& in) {
    // The pair sits at table indexes 2 (out) and 3 (in), so at least four entries are needed.
    ASSERT_GE(device->NumberOfEndPoints(), kPipeEntries + 2);
    out = dynamic_cast<CTestDeviceEndPoint*>(device->GetEndPoint(kPipeEntries));
    in = dynamic_cast<CTestDeviceEndPoint*>(device->GetEndPoint(kPipeEntries + 1));
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    // The settings come first, CommitChanges follows, and the endpoint is opened last. A later
    // change to an open endpoint goes through Close, the setting, a commit and Open again, as the
    // time-out test does.
    for (CTestDeviceEndPoint* e : {out, in}) {
      ASSERT_EQ(e->SetTransferType(TS_USB_ENDPOINT_BULK), 0);
      ASSERT_EQ(e->SetMaxPacketSize(512), 0);
      ASSERT_EQ(e->EnableLoopBack(), 0);
      ASSERT_GE(e->CommitChanges(false, false), 0);
      ASSERT_EQ(e->Open(), 0);
    }
  }

  std::unique_ptr<CTestDevice> device;
};

TEST_F(ComplianceTest, FullSpeedBootLoaderTakesBothImagesAndComesBackAsTestFirmware) {
  Build("fx", UsbFullSpeed);
  EXPECT_TRUE(device->NeedsReEnumeration());
  EXPECT_EQ(device->NumberOfEndPoints(), 0u) << "a boot loader has no test endpoints yet";
  ComplianceDevice& model = Model("fx");
  EXPECT_EQ(model.NowRunning(), ComplianceDevice::Running::TestFirmware);
  EXPECT_EQ(model.Reattaches(), 1u);
  EXPECT_EQ(model.ProductId(), ComplianceDevice::kTestFirmwareProductFull);

  // Without this second Build the test would still hold the object made for the boot loader, which
  // has no endpoints.
  Build("fx", UsbFullSpeed);  // the re-enumeration after the re-attach
  EXPECT_FALSE(device->NeedsReEnumeration());
  EXPECT_EQ(device->NumberOfEndPoints(), kPipeEntries + 4) << "the pipe's two entries and four data entries";
  EXPECT_EQ(model.Reattaches(), 1u) << "the running firmware does not re-attach again";
}

TEST_F(ComplianceTest, HighSpeedLoopBackPairMoves64KilobytesIntact) {
  Build("fx2", UsbHighSpeed);
  ASSERT_EQ(Model("fx2").NowRunning(), ComplianceDevice::Running::TestFirmware);
  Build("fx2", UsbHighSpeed);
  uint32_t version = 0;
  EXPECT_EQ(device->GetVersion(&version), 4);
  EXPECT_EQ(version, ComplianceDevice::kVersion);
  CTestDeviceEndPoint* out = nullptr;
  CTestDeviceEndPoint* in = nullptr;
  LoopBackPair(out, in);
  std::vector<uint8_t> sent(64 * 1024);
  std::iota(sent.begin(), sent.end(), uint8_t{7});
  // The plain count repeats every 256 bytes, which would make all 4096-byte chunks identical and
  // hide a swapped or repeated one. Changing every 501st byte by its position breaks that: offset
  // 501 is XORed with 1, offset 4509 with 17.
  for (size_t i = 0; i < sent.size(); i += 501) sent[i] ^= static_cast<uint8_t>(i >> 8);
  std::vector<uint8_t> back(sent.size(), 0);
  constexpr uint32_t kChunk = 4096;
  // Each chunk is read back before the next is sent, so the device has to hold no more than 4096
  // bytes at a time.
  for (uint32_t at = 0; at < sent.size(); at += kChunk) {
    ASSERT_EQ(out->DoTransfer(sent.data() + at, kChunk, nullptr, 1000, 0, 0), static_cast<RETURN_CODE>(kChunk));
    ASSERT_EQ(in->DoTransfer(back.data() + at, kChunk, nullptr, 1000, 0, kFlagDeviceToHost),
              static_cast<RETURN_CODE>(kChunk));
  }
  EXPECT_EQ(back, sent);
  uint32_t count = 0;
  EXPECT_EQ(device->GetTransferCount(kPipeEntries + 1, &count), 4);
  // 64 KB in chunks of 4096 bytes makes 16 transfers on the in endpoint.
  EXPECT_EQ(count, 16u);
}

TEST_F(ComplianceTest, ATimeoutResponseModeLetsTheTransferRunOut) {
  Build("fx2", UsbHighSpeed);
  Build("fx2", UsbHighSpeed);
  CTestDeviceEndPoint* out = nullptr;
  CTestDeviceEndPoint* in = nullptr;
  LoopBackPair(out, in);
  // Closed before its response mode changes, then committed and opened again so that the new mode
  // applies to the next transfer.
  ASSERT_EQ(in->Close(), 0);
  ASSERT_EQ(in->SetResponse(CTestDeviceEndPoint::kRespondTimeout), 0);
  ASSERT_GE(in->CommitChanges(false, false), 0);
  ASSERT_EQ(in->Open(), 0);
  unsigned char status[12] = {};
  EXPECT_EQ(device->GetTestDeviceStatus(kPipeEntries + 1, status), 12);
  EXPECT_EQ(status[0], CTestDeviceEndPoint::kRespondTimeout);
  std::vector<uint8_t> data(512, 0x5A);
  // The out endpoint keeps its normal response, so this transfer succeeds and the failure below
  // belongs to the in endpoint's mode.
  ASSERT_EQ(out->DoTransfer(data.data(), 512, nullptr, 1000, 0, 0), 512);
  const RETURN_CODE result = in->DoTransfer(data.data(), 512, nullptr, 200, 0, kFlagDeviceToHost);
  EXPECT_LT(result, 0) << "an endpoint that never answers must not look like a transfer";
  EXPECT_NE(result, 512);
}

TEST_F(ComplianceTest, ARefusedDownloadLeavesTheBootLoaderWithoutEndpoints) {
  Build("refusing", UsbHighSpeed);
  ComplianceDevice& model = Model("refusing");
  // The refusal leaves the model with no firmware running, no re-attach and the boot loader's
  // product number, so one Build is enough here.
  EXPECT_EQ(model.NowRunning(), ComplianceDevice::Running::Nothing);
  EXPECT_EQ(model.Reattaches(), 0u);
  EXPECT_EQ(model.ProductId(), 0x8613);
  EXPECT_EQ(device->NumberOfEndPoints(), 0u);
}

TEST_F(ComplianceTest, FirmwareThatNeverReattachesKeepsTheBootLoaderIdentityOnTheBus) {
  Build("stuck", UsbHighSpeed);
  ComplianceDevice& model = Model("stuck");
  EXPECT_EQ(model.NowRunning(), ComplianceDevice::Running::TestFirmware);
  EXPECT_EQ(model.Reattaches(), 0u);
  uint32_t version = 0;
  // The object from the first Build is still usable because the device kept its slot, so no second
  // Build is made.
  EXPECT_EQ(device->GetVersion(&version), 4) << "the device never left: the boot loader's slot reaches the firmware";
  EXPECT_EQ(model.ProductId(), ComplianceDevice::kTestFirmwareProductHigh);
}

TEST_F(ComplianceTest, TheTableCountDecidesOnlyWithinTheRecordsSent) {
  Build("tableless", UsbHighSpeed);
  Build("tableless", UsbHighSpeed);
  EXPECT_EQ(device->NumberOfEndPoints(), 0u) << "a table that counts no records gives no endpoints";
  device.reset();
  // The port has to be emptied first, or Build would find it occupied and go on with the tableless
  // device.
  ASSERT_EQ(bench->Detach(0, kPort), std::nullopt);
  Build("boasting", UsbHighSpeed);
  Build("boasting", UsbHighSpeed);
  // The table holds two entries for the default pipe and four for data. The claimed 255 is limited
  // to those six, just as a claimed 0 above gives none.
  EXPECT_EQ(device->NumberOfEndPoints(), kPipeEntries + 4) << "a count of 255 over six records sent reads six";
}

TEST_F(ComplianceTest, MuttRunsItsFirmwareFromTheStart) {
  Build("mutt", UsbHighSpeed);
  EXPECT_EQ(device->Type(), COMPLIANCE_MUTT);
  EXPECT_FALSE(device->NeedsReEnumeration());
  // A single Build already shows the endpoints, since there is no download and no re-attach.
  EXPECT_EQ(device->NumberOfEndPoints(), kPipeEntries + 4);
}

TEST_F(ComplianceTest, UnpluggingLosesTheDownloadedFirmware) {
  Build("fx2", UsbHighSpeed);
  // The test device is released while its hardware is still attached, before the port is emptied.
  device.reset();
  ASSERT_EQ(bench->Detach(0, kPort), std::nullopt);
  EXPECT_EQ(Model("fx2").NowRunning(), ComplianceDevice::Running::Nothing);
  EXPECT_EQ(Model("fx2").ProductId(), 0x8613);
}

}  // namespace
}  // namespace rstest
