// The hub bridge test over a scripted hub: the bridge's place in the tree,
// the exposed ports, and the body's lines for the hub's bridge, upstream
// port, BOS set and power.
#include <gtest/gtest.h>

#include <corekit/exceptions.h>

#include "pd_fixtures.h"
#include "plugtests/hub_bridge.h"

namespace {

using namespace pdfix;
using namespace plug;

// The three numbers of a TreePlace act as tier, root port and route, with one port number per four
// bits of route and the port nearest the root lowest. {2, 2, 0x13} is tier 2 on root port 2,
// through port 3 and then port 1.
struct PlaceCase {
  const char* name;
  TreePlace hub;
  TreePlace device;
  bool below;
};

class HangsBelowTest : public testing::TestWithParam<PlaceCase> {};

// A device hangs below the hub when it is exactly one tier deeper, shares the root port and
// repeats the hub's route in its low digits. 0x13 keeps the hub's 3; 0x14 ends in 4 and so belongs
// to a sibling.
TEST_P(HangsBelowTest, OneTierDownOnTheHubsRoute) {
  EXPECT_EQ(HangsBelow(GetParam().hub, GetParam().device), GetParam().below);
}

INSTANTIATE_TEST_SUITE_P(
    Places, HangsBelowTest,
    testing::Values(PlaceCase{"OnARootHub", {0, 2, 0}, {1, 2, 0x1}, true},
                    // A hub on port 3 of a hub on root port 2; the bridge on its port 1.
                    PlaceCase{"TwoTiersDown", {1, 2, 0x3}, {2, 2, 0x13}, true},
                    PlaceCase{"BelowASiblingHub", {1, 2, 0x3}, {2, 2, 0x14}, false},
                    PlaceCase{"OtherRootPort", {0, 2, 0}, {1, 1, 0x1}, false},
                    PlaceCase{"TwoTiersBelowTheHub", {0, 2, 0}, {2, 2, 0x11}, false},
                    PlaceCase{"TheHubItself", {1, 2, 0x3}, {1, 2, 0x3}, false}),
    [](const testing::TestParamInfo<PlaceCase>& info) { return info.param.name; });

// Each set mask bit takes one port off the count: 0x5 has two bits, so 4 - 2 = 2. 0xFF has eight,
// and an unsigned 4 - 8 would wrap to a huge count, so the result has to stop at 0.
TEST(ExposedPortsTest, EmbeddedPortsAreTakenAwayWithoutWrapping) {
  EXPECT_EQ(ExposedPorts(4, 0x0), 4u);
  EXPECT_EQ(ExposedPorts(4, 0x5), 2u);
  EXPECT_EQ(ExposedPorts(4, 0xF), 0u);
  EXPECT_EQ(ExposedPorts(4, 0xFF), 0u);
  EXPECT_EQ(ExposedPorts(0, 0x0), 0u);
}

TEST(PowerNameTest, AStateAboveThreeIsUndefined) {
  EXPECT_STREQ(PowerName(0), "<Undefined>");
  EXPECT_STREQ(PowerName(1), "Standard USB");
  EXPECT_STREQ(PowerName(2), "USB Type-C");
  EXPECT_STREQ(PowerName(3), "PD");
  EXPECT_STREQ(PowerName(4), "<Undefined>");
}

// The defaults describe a USB 3.2 hub with Type-C ports, a bridge and no PD capability. The
// callbacks capture this and read the members when called, so a test changes a member first and
// then calls Run.
class HubBridgeTest : public testing::Test {
 protected:
  DescriptorServices Services() {
    DescriptorServices services;
    // An empty set stands for a failed read. The device descriptor is handed over even then,
    // because it is the only way bcdUsb reaches the body, which decides by it whether a missing
    // BOS is acceptable.
    services.readBos = [this](CBOSDescriptor& b) -> RETURN_CODE {
      ++bosReads;
      const _USB_DEVICE_DESCRIPTOR device = DeviceOf(bcdUsb);
      b.SetDescriptors(set ? set->data() : nullptr, &device);
      return set ? 0 : static_cast<RETURN_CODE>(0x80004008u);
    };
    return services;
  }
  HubActions Actions() {
    HubActions actions;
    actions.isHub = [this] { return isHub; };
    actions.noUsb = [] { return false; };
    actions.hubObject = [] { return true; };
    // The count is filled in even when portRc is a failure, so a body that ignored the return code
    // would carry on with four ports and be caught by the walk counter.
    actions.portCount = [this](uint8_t& count) {
      count = 4;
      return portRc;
    };
    actions.bridgeBelow = [this] {
      ++walks;
      return bridge;
    };
    return actions;
  }
  // Run takes the power state before the embedded flag, while RunHubBridgeTest takes them the
  // other way round. Both convert silently to each other's type, so a swap would still compile.
  void Run(uint32_t mask = 0, uint8_t powerState = 3, bool embedded = false) {
    RunHubBridgeTest(log, &ufp, &dfp, mask, embedded, powerState, bos, Services(), Actions());
  }

  // These three must stay in this order: members are built as declared, and each one is
  // constructed from the one above it.
  tagKX_IOPTRS context{};
  CXhciHelper helper{&context};
  CBOSDescriptor bos{helper};
  RecordingLog log;
  CVendorInfoFile ufp = LoadVif("pd-hub-ufp.xml");
  CVendorInfoFile dfp = LoadVif("pd-hub-dfp.xml");
  std::optional<Bytes> set = Bos({kUsb20Extension, kSuperSpeed});
  uint16_t bcdUsb = 0x0320;
  bool isHub = true;
  bool bridge = true;
  RETURN_CODE portRc = 0;
  int walks = 0;
  int bosReads = 0;
};

TEST_F(HubBridgeTest, ADeviceThatIsNoHubEndsAtOnce) {
  isHub = false;
  Run();
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Device Under Test is not a hub."});
  EXPECT_EQ(bosReads, 0);
}

TEST_F(HubBridgeTest, AllPortsEmbeddedSkipsTheBridgeAndGoesOn) {
  Run(0x0000000F);
  EXPECT_EQ(walks, 0);
  EXPECT_TRUE(log.Has("Hub Under Test does not have any exposed Downstream Facing Ports, and does not require a USB "
                      "Type-C Bridge."));
  EXPECT_TRUE(log.Has("Upstream Facing Port of Device Under Test is USB Type-C."));
}

struct BridgeCase {
  const char* name;
  const char* dfp;
  bool bridge;
  std::vector<std::string> fails;
  std::vector<std::string> warnings;
};

class BridgeFindingTest : public HubBridgeTest, public testing::WithParamInterface<BridgeCase> {};

// The fixture's DFP file is replaced before Run passes its address on. The "Found" line is
// expected whenever a bridge is there, even where its presence is then a failure.
TEST_P(BridgeFindingTest, TheBridgeAgainstTheTypeCPorts) {
  dfp = LoadVif(GetParam().dfp);
  bridge = GetParam().bridge;
  Run();
  EXPECT_EQ(walks, 1);
  EXPECT_EQ(log.At(TEST_STATUS_FAIL), GetParam().fails);
  EXPECT_EQ(log.At(TEST_STATUS_WARNING), GetParam().warnings);
  EXPECT_EQ(log.Has("Found USB-C Bridge device attached to hub.\n"), GetParam().bridge);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, BridgeFindingTest,
    testing::Values(
        BridgeCase{"TypeCWithBridge", "pd-hub-dfp.xml", true, {}, {}},
        BridgeCase{"TypeAWithoutBridge", "pd-hub-dfp-type-a.xml", false, {}, {}},
        BridgeCase{"TypeAWithBridge", "pd-hub-dfp-type-a.xml", true,
                   {"A USB Type-C Bridge device is attached to this hub, but this hub does not have any USB Type-C ports."},
                   {}},
        BridgeCase{"TypeCWithoutBridge", "pd-hub-dfp.xml", false, {},
                   {"No USB Type-C Bridge device attached to this hub: all hubs with Type-C Downstream Facing Ports "
                    "should have a USB Type-C Bridge."}}),
    [](const testing::TestParamInfo<BridgeCase>& info) { return info.param.name; });

TEST_F(HubBridgeTest, AUsb2HubWithoutBosEndsWithTheInformationLine) {
  set.reset();
  bcdUsb = 0x0200;
  Run();
  EXPECT_TRUE(log.Has("DUT supports USB 0x0200. No BOS descriptor expected."));
  EXPECT_FALSE(log.Has("DUT has a BOS Descriptor."));
}

// Mask 0x7 embeds three of the four ports, which leaves one and also checks the singular "Port".
TEST_F(HubBridgeTest, AUsb2HubWithABosGoesOn) {
  bcdUsb = 0x0200;
  Run(0x7);
  EXPECT_TRUE(log.Has("Hub Under Test has 1 exposed Downstream Facing Port"));
  EXPECT_TRUE(log.Has("DUT has a BOS Descriptor."));
}

TEST_F(HubBridgeTest, AUsb3HubWithoutBosIsAnError) {
  set.reset();
  EXPECT_THROW(Run(), KXRunTimeException);
}

// The second run writes to a log of its own, so lines of the first cannot satisfy its check.
TEST_F(HubBridgeTest, ThePowerLineByThePowerState) {
  Run(0, 1);
  EXPECT_TRUE(log.Has("DUT is operating on Standard USB power, and does not require PD capability descriptors."));
  EXPECT_TRUE(log.Has("DUT does not have PD capability descriptors."));
  RecordingLog second;
  RunHubBridgeTest(second, &ufp, &dfp, 0, false, 7, bos, Services(), Actions());
  EXPECT_TRUE(second.Has("DUT is operating on <Undefined> power."));
}

TEST_F(HubBridgeTest, APdCapabilityIsAWarning) {
  set = Bos({kUsb20Extension, kSuperSpeed, kPdCapability});
  Run();
  EXPECT_TRUE(log.Has("DUT has PD capability descriptors."));
  EXPECT_EQ(log.At(TEST_STATUS_WARNING),
            std::vector<std::string>{"It is recommended that USB hubs do not have PD capability descriptors at this time."});
}

TEST_F(HubBridgeTest, AnEmbeddedHubEndsAfterTheBridge) {
  Run(0, 3, true);
  EXPECT_EQ(walks, 1);
  EXPECT_TRUE(log.Has("Hub Under Test is embedded and does not have an exposed USB Type-C Upstream Facing Port."));
  EXPECT_FALSE(log.Has("DUT has a BOS Descriptor."));
}

// The top bit of the return code marks the failure. Without a port count the bridge walk is
// skipped, but the BOS part still runs.
TEST_F(HubBridgeTest, AnUnreadablePortCountAbortsTheCountOnly) {
  portRc = static_cast<RETURN_CODE>(0x80000000u);
  Run();
  EXPECT_EQ(log.At(TEST_STATUS_ABORT), std::vector<std::string>{"Couldn't get number of ports for Hub Under Test."});
  EXPECT_EQ(walks, 0);
  EXPECT_TRUE(log.Has("DUT has a BOS Descriptor."));
}

}  // namespace
