// The enumeration's byte-level decisions: the PORTSC values each hub feature
// writes to a root port (never PED, never a change bit it was not asked to
// clear), the node kinds by speed, the compliance-device rows and the
// capability flags found in configuration and BOS descriptors.
#include <rigservices/enumeration_tables.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace rigservices;

// An enabled SuperSpeed port in U0 with power, and two changes pending
// (connect and enable change).
constexpr uint32_t kEnabledWithChanges = 0x00061203;

// One row of the table: read is the register value the feature is applied to, written the value
// expected to come out, so no controller is involved. The generator at the end of the suite
// returns name as the test's name, so it must be unique and made of letters, digits and
// underscores.
struct FeatureCase {
  const char* name;
  // Chooses the function under test, and the same selector can differ between the two: feature 4
  // gives a reset when set but no value when cleared, and feature 8 keeps the power bit 0x200 when
  // set and drops it when cleared.
  bool set;
  uint32_t feature;
  uint32_t read;
  // Reaches the code only for a set, as clearing takes no value. Two rows depend on it: link state
  // 3 becomes 0x60 in bits 5-8, and wake mask 7 becomes 0x0E000000 in bits 25-27.
  uint8_t value;
  // Empty means that the feature yields no register value at all, which is not the same as a value
  // of zero.
  std::optional<uint32_t> written;
};

class PortFeatureTable : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(PortFeatureTable, WritesTheValueForTheFeature) {
  const FeatureCase& c = GetParam();
  const std::optional<uint32_t> written =
      c.set ? PortscForSetFeature(c.feature, c.read, c.value) : PortscForClearFeature(c.feature, c.read);
  // An assertion rather than an expectation: once both sides agree on having a value, testing
  // written alone is enough to dereference c.written below.
  ASSERT_EQ(written.has_value(), c.written.has_value());
  if (written) {
    EXPECT_EQ(*written, *c.written) << std::hex << *written << " instead of " << *c.written;
  }
}

// PED and the change bits act when written as one, so echoing the value read would disable the
// port and lose its changes. 0x00061203 without PED (0x2) and the two pending changes (0x00060000)
// gives 0x00001201, the base of most rows. Reset adds 0x10. A link state also needs its write
// strobe 0x00010000, so U3 is 0x00001201 + 0x60 + 0x00010000 = 0x00011261. A clear writes its
// change bit even if the value read did not show it: feature 20 adds 0x00200000. Feature 1 alone
// writes PED, to disable the port.
INSTANTIATE_TEST_SUITE_P(
    RootPort, PortFeatureTable,
    ::testing::Values(
        // Power on an enabled port: it stays enabled and its changes stay pending.
        FeatureCase{"PowerKeepsPortEnabledAndChanges", true, 8, kEnabledWithChanges, 0, 0x00001201},
        FeatureCase{"SuspendMovesToU3", true, 2, 0x00021203, 0, 0x00011261},
        FeatureCase{"SuspendOfDisabledPortWritesItBackWithoutChanges", true, 2, 0x000202E1, 0, 0x000002E1},
        FeatureCase{"LinkToU2", true, 33, 0x00401203, 0, 0x00011241},
        FeatureCase{"Reset", true, 4, kEnabledWithChanges, 0, 0x00001211},
        FeatureCase{"WarmReset", true, 28, kEnabledWithChanges, 0, 0x80001201},
        FeatureCase{"LinkStateU3", true, 5, kEnabledWithChanges, 3, 0x00011261},
        FeatureCase{"RemoteWakeMask", true, 27, kEnabledWithChanges, 7, 0x0E001201},
        FeatureCase{"Resume", true, 31, kEnabledWithChanges, 0, 0x000113E1},
        FeatureCase{"SetOfUnknownFeature", true, 3, kEnabledWithChanges, 0, std::nullopt},
        // Each change feature clears its own change bit and no other.
        FeatureCase{"ClearConnectChange", false, 16, kEnabledWithChanges, 0, 0x00021201},
        FeatureCase{"ClearEnableChange", false, 17, kEnabledWithChanges, 0, 0x00041201},
        FeatureCase{"ClearOverCurrentChange", false, 19, kEnabledWithChanges, 0, 0x00101201},
        FeatureCase{"ClearResetChange", false, 20, kEnabledWithChanges, 0, 0x00201201},
        FeatureCase{"ClearLinkStateChange", false, 25, kEnabledWithChanges, 0, 0x00401201},
        FeatureCase{"ClearLinkStateChangeOwnSelector", false, 38, kEnabledWithChanges, 0, 0x00401201},
        FeatureCase{"ClearConfigErrorChange", false, 26, kEnabledWithChanges, 0, 0x00801201},
        FeatureCase{"ClearWarmResetChange", false, 29, kEnabledWithChanges, 0, 0x00081201},
        FeatureCase{"ClearEnableDisablesThePort", false, 1, kEnabledWithChanges, 0, 0x00001203},
        FeatureCase{"ClearSuspendBackToU0", false, 2, 0x00021263, 0, 0x00011201},
        FeatureCase{"ClearPower", false, 8, kEnabledWithChanges, 0, 0x00001001},
        FeatureCase{"ClearOfUnknownFeature", false, 4, kEnabledWithChanges, 0, std::nullopt}),
    [](const ::testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

// Ties one speed to its two node kinds and its short name. Here name is the text expected from
// SpeedName, not a test name, so this suite has no name generator and its tests are numbered by
// row.
struct SpeedCase {
  _USB_DEVICE_SPEED speed;
  tagTS_DEVICE_TYPE device;
  tagTS_DEVICE_TYPE hub;
  const char* name;
};

class NodeTypeTable : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(NodeTypeTable, DeviceAndHubKindsBySpeed) {
  const SpeedCase& c = GetParam();
  EXPECT_EQ(DeviceNodeType(c.speed), c.device);
  EXPECT_EQ(HubNodeType(c.speed), c.hub);
  EXPECT_STREQ(SpeedName(c.speed), c.name);
  EXPECT_FALSE(IsHubNodeType(c.device));
  // USB has no low-speed hubs: that row expects TS_OTHER_SPEED_DEVICE as its hub kind, so it is
  // left out of the check that the kind counts as a hub.
  if (c.speed != UsbLowSpeed) {
    EXPECT_TRUE(IsHubNodeType(c.hub));
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, NodeTypeTable,
                         ::testing::Values(SpeedCase{UsbLowSpeed, TS_LS_DEVICE, TS_OTHER_SPEED_DEVICE, "LS"},
                                           SpeedCase{UsbFullSpeed, TS_FS_DEVICE, TS_FS_HUB, "FS"},
                                           SpeedCase{UsbHighSpeed, TS_HS_DEVICE, TS_HS_HUB, "HS"},
                                           SpeedCase{UsbSuperSpeed, TS_SS_DEVICE, TS_SS_HUB, "SS"},
                                           SpeedCase{UsbSuperSpeedPlus, TS_SSP_DEVICE, TS_SSP_HUB, "SSP"},
                                           SpeedCase{UsbSuperSpeedPlusGen1x2, TS_GEN1X2_DEVICE, TS_GEN1X2_HUB,
                                                     "1x2S"},
                                           SpeedCase{UsbSuperSpeedPlusGen2x2, TS_GEN2X2_DEVICE, TS_GEN2X2_HUB,
                                                     "2x2S"}));

// Port speed IDs do not follow the order of the enumeration: 1 is full speed and 2 is low speed,
// and ID 0 also falls to low speed. ID 9 has no named speed and must come out as the raw value 8.
TEST(PortSpeedId, MapsToTheDeviceSpeed) {
  const std::vector<std::pair<uint32_t, _USB_DEVICE_SPEED>> rows = {
      {0, UsbLowSpeed},       {1, UsbFullSpeed},      {2, UsbLowSpeed},
      {3, UsbHighSpeed},      {4, UsbSuperSpeed},     {5, UsbSuperSpeedPlus},
      {6, UsbSuperSpeedPlusGen1x2}, {7, UsbSuperSpeedPlusGen2x2}, {9, static_cast<_USB_DEVICE_SPEED>(8)}};
  for (const auto& [id, speed] : rows) EXPECT_EQ(SpeedFromPortSpeedId(id), speed) << "speed ID " << id;
  // The value that ID 9 maps to still gets a printable name, so a caller can log an unknown speed
  // without checking it first.
  EXPECT_STREQ(SpeedName(8), "[Unknown, probably SSIC]");
}

// The descriptor fields a row sets, with the kind they must lead to. Neighbouring rows often
// differ in one field, which shows that this field decides.
struct ComplianceCase {
  const char* name;
  uint16_t bcdUSB;
  uint8_t cls, sub, protocol;
  uint16_t vendor, product;
  ComplianceKind kind;
};

class ComplianceTable : public ::testing::TestWithParam<ComplianceCase> {};

TEST_P(ComplianceTable, ClassifiesByTheDeviceDescriptor) {
  const ComplianceCase& c = GetParam();
  // Zeroed first, so a field the row does not set cannot influence the result from leftover
  // memory.
  _USB_DEVICE_DESCRIPTOR d{};
  d.bcdUSB = c.bcdUSB;
  d.bDeviceClass = c.cls;
  d.bDeviceSubClass = c.sub;
  d.bDeviceProtocol = c.protocol;
  d.idVendor = c.vendor;
  d.idProduct = c.product;
  EXPECT_EQ(ClassifyComplianceDevice(d), c.kind);
}

// Release and identity matter differently per row. Protocol 1 at 0x0200 is accepted with vendor
// 0x1234, but the same bytes at 0x0210 are not. Protocol 3 at 0x0201 needs the pair 0x045E/0x078F,
// while at 0x0300 and 0x0320 it is SuperSpeed with another vendor. That pair under class 0xFF
// gives None, so identity alone is not enough.
INSTANTIATE_TEST_SUITE_P(
    Rows, ComplianceTable,
    ::testing::Values(
        ComplianceCase{"Usb2Diagnostic", 0x0200, 0xDC, 0x01, 0x01, 0x1234, 0x0001, ComplianceKind::Usb2},
        ComplianceCase{"Usb21DiagnosticIsNotTheFirstRow", 0x0210, 0xDC, 0x01, 0x01, 0x1234, 0x0001,
                       ComplianceKind::None},
        ComplianceCase{"MuttIdentity", 0x0201, 0xDC, 0x01, 0x03, 0x045E, 0x078F, ComplianceKind::Usb2},
        ComplianceCase{"Protocol3WithOtherIdentity", 0x0201, 0xDC, 0x01, 0x03, 0x1234, 0x078F,
                       ComplianceKind::None},
        ComplianceCase{"SuperMuttVendorAnyRelease", 0x0310, 0xDC, 0x05, 0x07, 0x040E, 0x0200, ComplianceKind::Usb2},
        ComplianceCase{"SuperSpeed30", 0x0300, 0xDC, 0x01, 0x03, 0x1234, 0x0001, ComplianceKind::SuperSpeed},
        ComplianceCase{"SuperSpeed32", 0x0320, 0xDC, 0x01, 0x03, 0x1234, 0x0001, ComplianceKind::SuperSpeed},
        ComplianceCase{"Release33IsNotASuperSpeedComplianceDevice", 0x0330, 0xDC, 0x01, 0x03, 0x1234, 0x0001,
                       ComplianceKind::None},
        ComplianceCase{"VendorClass", 0x0200, 0xFF, 0x00, 0x00, 0x045E, 0x078F, ComplianceKind::None}),
    [](const ::testing::TestParamInfo<ComplianceCase>& info) { return std::string(info.param.name); });

// Builds a descriptor with only class and subclass set, the two fields these scans vary.
// Everything else is zero.
_USB_DEVICE_DESCRIPTOR Device(uint8_t cls, uint8_t sub = 0) {
  _USB_DEVICE_DESCRIPTOR d{};
  d.bDeviceClass = cls;
  d.bDeviceSubClass = sub;
  return d;
}

// The flags come from different places: remote wake from bit 5 of the attributes byte 0xA0, OTG
// from a 3-byte descriptor that the walk must step over by its own length, and the others from
// interface class, subclass and protocol. The two mass storage interfaces differ only in protocol,
// 0x50 against 0x62.
TEST(ConfigurationScan, FindsEveryFlagOfACompositeConfiguration) {
  const std::vector<uint8_t> configuration = {
      0x09, 0x02, 0x4E, 0x00, 0x07, 0x01, 0x00, 0xA0, 0x32,  // remote wake
      0x03, 0x09, 0x03,                                      // OTG descriptor
      0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x00,  // HID
      0x09, 0x04, 0x01, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,  // mass storage, bulk only
      0x09, 0x04, 0x02, 0x00, 0x02, 0x08, 0x06, 0x62, 0x00,  // attached SCSI
      0x09, 0x04, 0x03, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x00,  // video
      0x09, 0x04, 0x04, 0x00, 0x00, 0xEF, 0x03, 0x01, 0x00,  // miscellaneous subclass 3
      0x09, 0x04, 0x05, 0x00, 0x00, 0x01, 0x01, 0x30, 0x00,  // audio class 3
      0x09, 0x04, 0x06, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00,  // Type-C bridge
  };
  CDeviceCaps caps{};
  ConfigurationFinds finds;
  // The device descriptor matters here as well: acb is expected from the bridge interface together
  // with device class 0xDC and subclass 2.
  ScanConfiguration(configuration.data(), configuration.size(), Device(0xDC, 0x02), caps, finds);
  EXPECT_TRUE(finds.hidInterface);
  EXPECT_FALSE(finds.hubInterface);
  EXPECT_EQ(caps.remoteWake, 1);
  EXPECT_EQ(caps.otg, 1);
  EXPECT_EQ(caps.massStorageBot, 1);
  EXPECT_EQ(caps.attachedScsi, 1);
  EXPECT_EQ(caps.video, 1);
  EXPECT_EQ(caps.cbaf, 1);
  EXPECT_EQ(caps.audio3, 1);
  EXPECT_EQ(caps.typeCBridge, 1);
  EXPECT_EQ(caps.acb, 1) << "a Type-C bridge on a diagnostic device of subclass 2";
  EXPECT_EQ(caps.healthcare, 0);
}

TEST(ConfigurationScan, HubInterfaceAndDeviceClassFlags) {
  const std::vector<uint8_t> configuration = {
      0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // no remote wake
      0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,  // hub interface
  };
  CDeviceCaps caps{};
  ConfigurationFinds finds;
  // Device class 0x0F raises healthcare although the only interface is a hub's, so the two
  // findings are independent. The attributes byte 0x80 lacks bit 5, hence no remote wake.
  ScanConfiguration(configuration.data(), configuration.size(), Device(0x0F), caps, finds);
  EXPECT_TRUE(finds.hubInterface);
  EXPECT_EQ(caps.healthcare, 1) << "personal healthcare by the device class";
  EXPECT_EQ(caps.remoteWake, 0);
}

TEST(ConfigurationScan, StopsAtADescriptorRunningPastTheEnd) {
  // The second interface claims 9 bytes but only 5 follow: it is not read.
  const std::vector<uint8_t> configuration = {
      0x09, 0x02, 0x17, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  //
      0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,  //
      0x09, 0x04, 0x01, 0x00, 0x00,                          // class byte would be next
  };
  // Completes the cut interface with class 3 (HID) in memory that really exists. A scan that
  // ignored its length would then report a HID interface and fail the test, instead of reading
  // beyond the vector.
  std::vector<uint8_t> withHid = configuration;
  withHid.insert(withHid.end(), {0x03, 0x00, 0x00, 0x00});  // outside the length given
  CDeviceCaps caps{};
  ConfigurationFinds finds;
  // The length passed is 23, while the buffer holds 27 bytes. The last interface starts at offset
  // 18 and would end at 27, so it must be dropped whole.
  ScanConfiguration(withHid.data(), configuration.size(), Device(0), caps, finds);
  EXPECT_FALSE(finds.hidInterface);
  // Has no expectation of its own: the test only needs the call to return when the length is zero.
  ScanConfiguration(configuration.data(), 0, Device(0), caps, finds);  // nothing to read
}

TEST(BosScan, PowerDeliveryBillboardAndAuthentication) {
  const std::vector<uint8_t> bos = {
      0x05, 0x0F, 0x17, 0x00, 0x03,                    //
      0x08, 0x10, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,  // power delivery
      0x05, 0x10, 0x0D, 0x00, 0x00,                    // billboard
      0x05, 0x10, 0x0E, 0x00, 0x00,                    // authentication
  };
  CDeviceCaps caps{};
  ScanBosCapabilities(bos.data(), bos.size(), caps);
  EXPECT_EQ(caps.powerDelivery, 1);
  EXPECT_EQ(caps.billboard, 1);
  EXPECT_EQ(caps.typeCAuth, 1);

  // The same BOS cut short inside the billboard capability: only what fits counts.
  CDeviceCaps cut{};
  // Fifteen bytes cover the 5-byte header, the 8-byte power delivery capability and two bytes of
  // the billboard, which would need 18. The header still declares 23 bytes and three capabilities,
  // so the length argument has to win. A separate caps object keeps flags of the full scan out of
  // these checks.
  ScanBosCapabilities(bos.data(), 15, cut);
  EXPECT_EQ(cut.powerDelivery, 1);
  EXPECT_EQ(cut.billboard, 0);
  EXPECT_EQ(cut.typeCAuth, 0);
}

}  // namespace
