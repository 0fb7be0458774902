// The enumeration's own decisions at the edges where they turn, on virtual
// time: which hub ports are asked and reset, and which SuperSpeedPlus
// capability a device behind a SuperSpeedPlus hub is detected by.
#include <rigservices/device_node.h>

#include <rigservices/test_device.h>

#include <kxtest/dirs.h>
#include <rigsim/compliance_device.h>
#include <kxtest/recording_hub.h>
#include <rigsim/hub_model.h>

#include <benchcore/Registry.h>

#include "bench_fixture.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <mutex>
#include <string>
#include <vector>

namespace rstest {
namespace {

using namespace rigservices;
using namespace rigservices::enumeration;

using kxtest::RecordingHub;

constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3;
constexpr uint16_t kPortReset = 4, kCPortReset = 20, kCBhPortReset = 29;

class EnumerationDecisionTest : public VirtualTimeBenchFixture {};

// A USB 2 hub of four ports with a device on port 2 only: every port 1-4 is
// asked for its status (port 0 never), and only the occupied one is reset.
TEST_F(EnumerationDecisionTest, AHubAsksEachOfItsPortsAndResetsOnlyTheOccupiedOne) {
  StartBench(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ],
    "devices": { "plain": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
                                                           "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })");
  auto hub = kxtest::MakeFourPortRecordingHub("recording-hub", rigsim::UsbSpeed::High);
  ASSERT_TRUE(hub->Plug(2, bench->Device("plain")));
  ASSERT_TRUE(bench->AddDevice(hub));
  ASSERT_EQ(bench->Attach(0, 1, "recording-hub"), std::nullopt);

  ASSERT_EQ(EnumerateAll(), 0);
  CDeviceNode* hubNode = Child(root, 1);
  ASSERT_NE(hubNode, nullptr);
  EXPECT_EQ(Count(hubNode), 1);
  EXPECT_NE(Child(hubNode, 2), nullptr);
  std::vector<uint16_t> asked = hub->Ports(kGetStatus);
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  EXPECT_EQ(asked, (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(hub->Ports(kSetFeature, kPortReset), std::vector<uint16_t>{2}) << "no reset for an empty port";
  EXPECT_EQ(hub->Ports(kClearFeature, kCPortReset), std::vector<uint16_t>{2}) << "only the reset port's change";
  EXPECT_TRUE(hub->Ports(kClearFeature, kCBhPortReset).empty()) << "a USB 2 hub has no warm reset change";
}

// Without set-address a hub's devices stop after their descriptor: that stop
// is no failure of the hub's enumeration.
TEST_F(EnumerationDecisionTest, WithoutSetAddressTheDevicesBelowAHubStopWithoutFailingIt) {
  StartBench(R"({ "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" } ] } ],
    "devices": {
      "hub": { "speed": "HS", "model": "hub", "hub": { "ports": 2, "downstream": { "2": "plain" } },
               "descriptors": { "device": "12 01 10 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
                                "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
      "plain": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
                                                 "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })");
  delete root;
  root = nullptr;
  EXPECT_EQ(iface->Enumerate(0, &root, nullptr, true), 0);
  ASSERT_NE(root, nullptr);
  EXPECT_NE(Child(root, 1), nullptr) << "the hub stays";
}

// A SuperSpeedPlus hub on a SuperSpeedPlus root port with a Gen 2 device
// (sublink speed ID 1) below it: the rig reads the sublink attributes in the
// hub's BOS (the case's), and detects the device only through a well-formed
// SuperSpeedPlus capability read inside its own bLength and declared count.
struct SublinkCase {
  const char* name;
  const char* hubBos;
  bool detected;
};

class SublinkDetectionTest : public EnumerationDecisionTest, public ::testing::WithParamInterface<SublinkCase> {};

TEST_P(SublinkDetectionTest, TheDeviceBelowTheHubIsDetectedOnlyThroughAWellFormedCapability) {
  const SublinkCase& c = GetParam();
  const std::string text =
      std::string(R"({ "controllers": [ { "ports": [ { "protocol": "usb3", "maxSpeed": "SSP", "device": "hub" } ] } ],
    "devices": {
      "hub": { "speed": "SSP", "model": "hub", "hub": { "ports": 2, "downstream": { "1": "dut" } },
        "descriptors": { "device": "12 01 20 03 09 00 03 09 5C 7A 30 48 00 01 00 00 00 01",
          "configurations": ["09 02 1F 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 02 00 08 06 30 00 00 02 00"],
          "bos": { "hex": ")") +
      c.hubBos + R"(", "malformed": true } } },
      "dut": { "speed": "SSP", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 31 00 00 01 00 00 00 01",
                                                "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })";
  StartBench(text.c_str());
  ASSERT_EQ(EnumerateAll(), 0);
  CDeviceNode* hubNode = Child(root, 1);
  ASSERT_NE(hubNode, nullptr);
  EXPECT_EQ(Count(hubNode), c.detected ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Bos, SublinkDetectionTest,
    ::testing::Values(
        SublinkCase{"WellFormed",
                    "05 0F 20 00 02  07 10 02 02 00 00 00  14 10 0A 00 01 00 00 00 01 00 00 00 31 40 0A 00 B1 40 0A 00",
                    true},
        // Gen 1 attributes (link protocol 0): detected as SuperSpeed.
        SublinkCase{"GenOneAttributes",
                    "05 0F 20 00 02  07 10 02 02 00 00 00  14 10 0A 00 01 00 00 00 01 00 00 00 31 00 05 00 B1 00 05 00",
                    true},
        // A zero-length descriptor ends the walk: nothing after it is read.
        SublinkCase{"ZeroLengthDescriptorFirst",
                    "05 0F 23 00 03  00 10 02  07 10 02 02 00 00 00  "
                    "14 10 0A 00 01 00 00 00 01 00 00 00 31 40 0A 00 B1 40 0A 00",
                    false},
        // One attribute declared: the transmit attribute after it is not read.
        SublinkCase{"AttributeBeyondTheDeclaredCount",
                    "05 0F 20 00 02  07 10 02 02 00 00 00  14 10 0A 00 00 00 00 00 01 00 00 00 31 40 0A 00 B1 40 0A 00",
                    false},
        // A capability of 11 bytes holds no attribute; the next descriptor's
        // bytes would read as a matching pair.
        SublinkCase{"CapabilityShorterThanTwelveBytes",
                    "05 0F 20 00 03  07 10 02 02 00 00 00  0B 10 0A 00 01 00 00 00 01 00 00  09 31 40 0A 00 B1 40 0A 00",
                    false}),
    [](const ::testing::TestParamInfo<SublinkCase>& info) { return std::string(info.param.name); });

// A compliance device behind a hub asks, after its firmware download, to be
// enumerated again: the hub's port is watched until the device is back and
// the test firmware is enumerated in its place.
TEST_F(EnumerationDecisionTest, ADeviceBehindAHubIsEnumeratedAgainAfterItsDownload) {
  StartBench(R"({ "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" } ] } ],
    "devices": {
      "hub": { "speed": "HS", "model": "hub", "hub": { "ports": 2, "downstream": { "2": "fx" } },
               "descriptors": { "device": "12 01 10 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
                                "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
      "fx": { "speed": "FS", "model": "compliance" } } })");
  iface->SetStackName(TS_STACK_XHCI);
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "FsLsComplianceDeviceFirmware",
                       (kxtest::BinDir() / "firmware").string());
  const RETURN_CODE result = EnumerateAll();
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "FsLsComplianceDeviceFirmware");
  ASSERT_EQ(result, 0);
  auto& model = dynamic_cast<rigsim::ComplianceDevice&>(*bench->Device("fx"));
  EXPECT_EQ(model.NowRunning(), rigsim::ComplianceDevice::Running::TestFirmware);
  CDeviceNode* hubNode = Child(root, 1);
  ASSERT_NE(hubNode, nullptr);
  ASSERT_EQ(Count(hubNode), 1);
  auto* device = dynamic_cast<CTestDevice*>(Child(hubNode, 2)->GetDevice());
  ASSERT_NE(device, nullptr) << "the test firmware, not the boot loader";
  EXPECT_FALSE(device->NeedsReEnumeration());
}

// A SuperSpeed hub's port trains by itself: enabled without a reset, so no
// reset is sent and no reset change is cleared.
TEST_F(EnumerationDecisionTest, ASuperSpeedHubPortEnabledByItsLinkIsNotReset) {
  StartBench(R"({ "controllers": [ { "ports": [ { "protocol": "usb3" } ] } ],
    "devices": { "dut": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
        "configurations": ["09 02 2C 00 01 01 00 A0 32  09 04 00 00 02 FF 00 00 00  07 05 01 02 00 04 00  06 30 0F 00 00 00  07 05 81 02 00 04 00  06 30 0F 00 00 00"] } } } })");
  auto hub = kxtest::MakeFourPortRecordingHub("recording-ss-hub", rigsim::UsbSpeed::Super);
  ASSERT_TRUE(hub->Plug(2, bench->Device("dut")));
  ASSERT_TRUE(bench->AddDevice(hub));
  ASSERT_EQ(bench->Attach(0, 1, "recording-ss-hub"), std::nullopt);
  ASSERT_EQ(EnumerateAll(), 0);
  CDeviceNode* hubNode = Child(root, 1);
  ASSERT_NE(hubNode, nullptr);
  ASSERT_EQ(Count(hubNode), 1);
  EXPECT_TRUE(hub->Ports(kSetFeature, kPortReset).empty());
  EXPECT_TRUE(hub->Ports(kClearFeature, kCPortReset).empty());
}

// Without set-address, a device below a hub that cannot even get a slot (the
// controller has one, the hub's) fails the hub's enumeration: only the
// descriptor-only stop counts as success.
TEST_F(EnumerationDecisionTest, WithoutSetAddressARealFailureBelowAHubStillFails) {
  StartBench(R"({ "controllers": [ { "slots": 1, "ports": [ { "protocol": "usb2", "device": "hub" } ] } ],
    "devices": {
      "hub": { "speed": "HS", "model": "hub", "hub": { "ports": 2, "downstream": { "2": "plain" } },
               "descriptors": { "device": "12 01 10 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
                                "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
      "plain": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
                                                 "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })");
  delete root;
  root = nullptr;
  EXPECT_EQ(iface->Enumerate(0, &root, nullptr, true), kEnableSlotError);
}

}  // namespace
}  // namespace rstest
