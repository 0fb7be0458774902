// The benches made for the rig's enumeration, walked through the driver
// channel the way an enumeration walks them: the five-tier bench down to its
// seventh tier (route strings, translators of the nearest high-speed hub, hub
// depths), the embedded hub's non-removable port, the class bench's devices
// one per root port, and the faults of the enumeration fault bench.
#include <kxtest/dirs.h>
#include <rigsim/compliance_device.h>
#include <rigsim/hub_model.h>

#include "channel_bench.h"

#include <cstdlib>
#include <map>

namespace rigsim::testing {
namespace {

std::filesystem::path ShippedBench(const char* name) { return kxtest::BinDir() / "benches" / name; }
std::filesystem::path FixtureBench(const char* name) {
  // With the variable unset the path falls back to the working directory, since building a
  // std::string or path from the null pointer getenv returns would be undefined.
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests" / "fixtures" / "benches" / name;
}

// What the walk found of one device, by its idProduct.
struct Found {
  uint32_t route = 0;
  uint8_t slot = 0;
  uint8_t address = 0;
  uint8_t ttSlot = 0;
  uint8_t ttPort = 0;
};

// Walks depth first: each device is addressed, its descriptor read and its placement stored in
// `found`, and a hub is then brought up so that its ports can be walked the same way. The tests
// judge `found` afterwards, so a branch that fails shows up there as missing entries too.
class HubTreeWalk : public ChannelBench {
 protected:
  // Brings up a root port's device and, through every hub, what hangs below.
  void WalkRootPort(uint8_t port, uint8_t speed) {
    // Speeds run 0 low, 1 full, 2 high, 3 and up SuperSpeed. Only the USB 2 speeds get the port
    // function and the wait before addressing.
    if (speed < 3) {
      ASSERT_TRUE(channel_->PerformPortFunction(port, 0, 0, nullptr));
      kx::platform::SleepMs(50);
    }
    Walk({port, speed, 0, 0, 0}, 0);
  }

  // `tier` counts the hubs above the device, 0 on a root port. A fatal assertion returns from this
  // call alone, so the caller's loop still goes on to its next port.
  void Walk(const Placement& at, uint32_t tier) {
    const AddressedDevice d = Address(at);
    ASSERT_TRUE(d.addressed) << "route 0x" << std::hex << at.routeString;
    const ChannelReply descriptor = Request(d.ep0, 0x80, 6, 0x0100, 0, 18);
    ASSERT_TRUE(descriptor.Ok());
    ASSERT_EQ(descriptor.data.size(), 18u);
    // Descriptor fields are little-endian: bytes 0x11, 0x48 give 0x4811.
    const uint16_t product = static_cast<uint16_t>(descriptor.data[10] | descriptor.data[11] << 8);
    found[product] = {at.routeString, d.record.slotId, d.record.deviceAddress, at.ttSlot, at.ttPort};
    // Class 9 is a hub; anything else is a leaf and ends the recursion.
    if (descriptor.data[4] != 9) return;
    const bool superSpeed = at.speed >= 3;
    // Hub depth exists only for SuperSpeed hubs and equals the number of hubs above, so a USB 2
    // hub passes -1 instead.
    BringUpHub(d.ep0, 4, superSpeed ? static_cast<int>(tier) : -1);
    // Four ports are assumed for every hub; a device on a fifth would not be visited.
    for (uint8_t p = 1; p <= 4; ++p) {
      auto [status, change] = HubPortStatus(d.ep0, p);
      if ((status & 1) == 0) continue;
      // Connected but not enabled: the port is reset (feature 4), and the status read again
      // because the speed below is taken from its bits.
      if ((status & 2) == 0) {
        ASSERT_TRUE(HubPortFeature(d.ep0, true, 4, p));
        status = HubPortStatus(d.ep0, p).first;
      }
      Placement below;
      below.rootPort = at.rootPort;
      // Each tier adds one hex digit, the nearest hub's port being the highest. Port 2 below route
      // 0x1 at tier 1 gives 0x21; port 1 below 0x4321 at tier 4 gives 0x14321.
      below.routeString = at.routeString | static_cast<uint32_t>(p) << (4 * tier);
      // Status bit 9 means low speed, bit 10 high speed, neither full speed. These bits are not
      // consulted below a SuperSpeed hub.
      below.speed = superSpeed ? 3 : (status & (1u << 9)) ? 0 : (status & (1u << 10)) ? 2 : 1;
      // Low and full speed: the translator of the nearest high-speed hub above.
      below.ttSlot = at.speed == 2 ? d.record.slotId : at.ttSlot;
      below.ttPort = at.speed == 2 ? p : at.ttPort;
      // Must follow the two assignments above, which fill in a translator even for a high-speed
      // device that needs none.
      if (below.speed == 2 || superSpeed) below.ttSlot = below.ttPort = 0;
      Walk(below, tier + 1);
    }
  }

  // Keyed by idProduct, so two devices sharing one would overwrite each other. Indexing a missing
  // key inserts an empty entry, so the size has to be checked before any lookup.
  std::map<uint16_t, Found> found;
};

TEST_F(HubTreeWalk, TheFiveTierBenchIsReachedDownToItsSeventhTier) {
  StartFromFile(ShippedBench("five-tier.json"));
  WalkRootPort(1, 2);
  WalkRootPort(5, 3);
  // Nine devices hang below root port 1 and six below root port 5.
  ASSERT_EQ(found.size(), 15u);

  struct Expected {
    uint16_t product;
    uint32_t route;
    uint16_t ttHub;  // idProduct of the hub whose translator serves it, 0 for none
    uint8_t ttPort;
  };
  const Expected expected[] = {
      {0x4811, 0x00000, 0, 0},      {0x4812, 0x00001, 0, 0},      {0x4813, 0x00021, 0, 0},
      {0x4814, 0x00321, 0, 0},      {0x4815, 0x04321, 0, 0},      {0x0023, 0x00031, 0x4812, 3},
      {0x0027, 0x14321, 0x4815, 1}, {0x0037, 0x24321, 0, 0},      {0x0017, 0x34321, 0x4815, 3},
      {0x4831, 0x00000, 0, 0},      {0x4832, 0x00002, 0, 0},      {0x4833, 0x00032, 0, 0},
      {0x4834, 0x00432, 0, 0},      {0x4835, 0x01432, 0, 0},      {0x5347, 0x21432, 0, 0},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(::testing::Message() << "idProduct 0x" << std::hex << e.product);
    ASSERT_TRUE(found.count(e.product));
    const Found& f = found[e.product];
    EXPECT_EQ(f.route, e.route);
    EXPECT_EQ(f.address, f.slot) << "the controller gives the slot ID as address";
    // Slot IDs are known only once the walk has run, so the table names the hub by product and its
    // slot is looked up here. Product 0x0023 expects the slot of 0x4812, port 3.
    EXPECT_EQ(f.ttSlot, e.ttHub ? found[e.ttHub].slot : 0);
    EXPECT_EQ(f.ttPort, e.ttPort);
  }
  for (uint8_t tier = 1; tier <= 5; ++tier) {
    // The cast to a reference throws if the named device is not a HubModel. The depths run from 0
    // for ss-hub-1 to 4 for ss-hub-5, matching the tier the walk passed when bringing each up.
    const auto& hub = dynamic_cast<HubModel&>(*bench_->Device("ss-hub-" + std::to_string(tier)));
    EXPECT_EQ(hub.HubDepth(), tier - 1) << "ss-hub-" << int(tier);
  }
}

TEST_F(HubTreeWalk, TheEmbeddedHubSitsOnANonRemovablePort) {
  StartFromFile(FixtureBench("embedded-hub.json"));
  EXPECT_EQ(PortStatus(1) & ((1u << 30) | 1u), (1u << 30) | 1u) << "connected, device non-removable";
  EXPECT_EQ(PortStatus(2) & (1u << 30), 0u);
  WalkRootPort(1, 2);
  // The hub itself and the one device on its port 1, hence route 0x1.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0x0061].route, 0x1u);
}

TEST_F(HubTreeWalk, TheClassBenchOffersOneDeviceOfEachKindPerRootPort) {
  StartFromFile(ShippedBench("classes.json"));
  struct Expected {
    uint8_t port;
    uint8_t speed;
    uint16_t vendor;
    uint16_t product;
    uint8_t deviceClass;
  };
  const Expected expected[] = {
      {1, 2, 0x7A5C, 0x0C03, 0x00}, {2, 2, 0x7A5C, 0x0C0E, 0xEF}, {3, 2, 0x7A5C, 0x0C08, 0x00},
      {4, 1, 0x7A5C, 0x0B11, 0x11}, {5, 2, 0x7A5C, 0x0C09, 0x00}, {6, 2, 0x045E, 0x078F, 0xDC},
      {7, 2, 0x7A5C, 0x02DC, 0xDC}, {8, 3, 0x7A5C, 0x0C62, 0x00}, {9, 3, 0x7A5C, 0x0C06, 0x00},
      {10, 3, 0x7A5C, 0x0E0E, 0x00}, {11, 3, 0x040E, 0x0200, 0xDC}, {12, 3, 0x7A5C, 0x03DC, 0xDC},
      {13, 3, 0x7A5C, 0x0330, 0xDC},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(::testing::Message() << "root port " << int(e.port));
    if (e.speed < 3) {
      ASSERT_TRUE(channel_->PerformPortFunction(e.port, 0, 0, nullptr));
      kx::platform::SleepMs(50);
    }
    const AddressedDevice d = Address({e.port, e.speed, 0, 0, 0});
    ASSERT_TRUE(d.addressed);
    const ChannelReply r = Request(d.ep0, 0x80, 6, 0x0100, 0, 18);
    ASSERT_TRUE(r.Ok());
    ASSERT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.data[8] | r.data[9] << 8, e.vendor);
    EXPECT_EQ(r.data[10] | r.data[11] << 8, e.product);
    EXPECT_EQ(r.data[4], e.deviceClass);
  }
}

// One request each fault profile must spoil, through the channel.
struct FaultCase {
  const char* device;
  uint8_t port;
  uint8_t speed;
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t length;
  uint8_t statusByte;   // 0x40: stall
  uint32_t bytes;       // on success: how many came
};

class FaultBenchTest : public ChannelBench, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultBenchTest, TheProfilesFaultShowsOnItsRequest) {
  const FaultCase& c = GetParam();
  StartFromFile(FixtureBench("enumeration-faults.json"));
  // An empty optional means the device was attached; a value is a failure.
  ASSERT_EQ(bench_->Attach(0, c.port, c.device), std::nullopt);
  if (c.speed < 3) {
    ASSERT_TRUE(channel_->PerformPortFunction(c.port, 0, 0, nullptr));
    kx::platform::SleepMs(50);
  }
  // Addressing must succeed in every case, so that the fault is seen on the request under test and
  // not earlier.
  const AddressedDevice d = Address({c.port, c.speed, 0, 0, 0});
  ASSERT_TRUE(d.addressed);
  const ChannelReply r = Request(d.ep0, c.bmRequestType, c.bRequest, c.wValue, 0, c.length);
  EXPECT_EQ(r.StatusByte(), c.statusByte);
  if (c.statusByte == 0) {
    // The low 24 bits of the status word hold the byte count. It is compared only on success:
    // hub-without-endpoint asks for 255 bytes and gets 0x12, that is 18.
    EXPECT_EQ(r.statusWord & 0xFFFFFF, c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, FaultBenchTest,
    ::testing::Values(FaultCase{"hub-descriptor-stall", 1, 2, 0xA0, 6, 0x2900, 71, 0x40, 0},
                      FaultCase{"hub-depth-stall", 5, 3, 0x20, 12, 0, 0, 0x40, 0},
                      FaultCase{"hub-without-endpoint", 1, 2, 0x80, 6, 0x0200, 255, 0, 0x12},
                      FaultCase{"bos-short", 5, 3, 0x80, 6, 0x0F00, 0x20, 0, 0x16}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.device;
      // googletest allows only letters, digits and underscores in parameter names, so
      // "hub-depth-stall" becomes "hubdepthstall".
      std::erase(name, '-');
      return name;
    });

TEST_F(HubTreeWalk, TheSublinkFaultKeepsTheHubsExtendedStatusOnGen1) {
  StartFromFile(FixtureBench("enumeration-faults.json"));
  ASSERT_EQ(bench_->Attach(0, 9, "ssp-hub"), std::nullopt);
  const AddressedDevice hub = Address({9, 4, 0, 0, 0});
  ASSERT_TRUE(hub.addressed);
  BringUpHub(hub.ep0, 4, 0);
  // GET_STATUS on port 1 with wValue 2 asks for the extended form: four bytes of ordinary port
  // status, then four of extended status.
  const ChannelReply r = Request(hub.ep0, 0xA3, 0, 2, 1, 8);
  ASSERT_TRUE(r.Ok());
  ASSERT_EQ(r.data.size(), 8u);
  // Bits 0 and 1: the port is connected and enabled, without which the speed IDs would say
  // nothing.
  EXPECT_EQ(r.data[0] & 3, 3);
  // The low nibble is the receive sublink speed ID and the high nibble the transmit one, so 0x11
  // is ID 1 both ways.
  EXPECT_EQ(r.data[4], 0x11) << "no Gen 2 attribute within the capability's bLength: the hub's own IDs";
}

}  // namespace
}  // namespace rigsim::testing
