// The bench's port-action log, driven through the driver channel: root-port
// register writes and port functions with their port, the hub-class and
// descriptor requests with the port they reach (a hub's port, or the place
// of the device), what is not logged, marks in the same order, and the
// log's bound.
#include <rigsim/port_action_log.h>

#include "channel_bench.h"

#include <algorithm>

namespace rigsim::testing {
namespace {

// Runs a bench whose root ports hold a plain device and a hub with a device below it, acts on them
// through the driver channel, and compares what the port-action log gained with a list of expected
// entries. Start-up and enumeration may log actions of their own, so each channel test notes the
// log's size first and looks only at what follows. The last test needs no bench: it fills a log of
// two entries by hand.
constexpr const char* kLogBenchHub = R"("descriptors": {
    "device": "12 01 20 03 09 00 03 09 5C 7A 20 48 00 01 00 00 00 01",
    "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 02 00 0C  06 30 00 00 02 00"] })";
constexpr const char* kLogBenchDevice = R"("descriptors": {
    "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 00 00 00 01",
    "configurations": ["09 02 09 00 00 01 00 80 32"] })";

// Controller 0: port 1 a SuperSpeed device, port 2 a SuperSpeed hub with a
// SuperSpeed device on its port 2, port 3 a USB 2 port.
const std::string kBench = R"({ "devices": {
    "ss": { "speed": "SS", )" + std::string(kLogBenchDevice) + R"( },
    "below": { "speed": "SS", )" + std::string(kLogBenchDevice) + R"( },
    "hub": { "speed": "SS", "model": "hub", "hub": { "ports": 4, "downstream": { "2": "below" } }, )" +
                           std::string(kLogBenchHub) + R"( } },
  "controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss" }, { "protocol": "usb3", "device": "hub" },
                                { "protocol": "usb2" } ] } ] })";

// Each test gets a freshly started bench. bench_ and channel_ are not declared here; they come
// from ChannelBench.
class PortActionLogTest : public ChannelBench {
 protected:
  void SetUp() override { StartFromText(kBench); }
  // Returns a copy of the entries from position first on. Take first from Size() just before the
  // actions under test, or enumeration traffic ends up in the result.
  std::vector<PortAction> Since(size_t first) {
    std::vector<PortAction> all = bench_->PortActions().Entries();
    // The clamp keeps the erase inside the vector when the log holds fewer entries than first.
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())));
    return all;
  }
};

TEST_F(PortActionLogTest, RootPortWritesAndFunctionsCarryTheirPortAndValue) {
  const size_t before = bench_->PortActions().Size();
  ASSERT_TRUE(channel_->PerformPortFunction(1, 9, 0, nullptr));       // warm reset
  // Function 4 carries a register value, which must come back unchanged in got[1].value.
  ASSERT_TRUE(channel_->PerformPortFunction(2, 4, 0x00020000, nullptr));  // PORTSC write
  uint32_t pmsc = 0x7F;
  // The port register sets lie 16 bytes apart, with port 1 at 0x400. 0x3F4 + 48 is 0x424, which is
  // 0x24 past port 1: two whole sets and 4 bytes, hence port 3 and the offset 4 expected in
  // got[2].request. The last argument 0 makes it a write.
  ASSERT_TRUE(channel_->ReadWriteRegister({1, 0x3F4u + 16u * 3}, pmsc, 0));  // PORTPMSC of port 3
  uint32_t read = 0;
  ASSERT_TRUE(channel_->ReadWriteRegister({1, 0x3F0u + 16u * 1}, read, 1));  // a read: not an action
  PortStatus(1);
  // The bench has three root ports. The call fails and must leave no entry, which the count of 3
  // below confirms.
  EXPECT_FALSE(channel_->PerformPortFunction(9, 0, 0, nullptr)) << "no such port";

  const std::vector<PortAction> got = Since(before);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, PortActionKind::PortFunction);
  // A place is the controller, its root port and the hub ports below that; an empty list means the
  // root port itself.
  EXPECT_EQ(got[0].port, (PortAddress{0, 1, {}}));
  EXPECT_EQ(got[0].request, 9u);
  EXPECT_EQ(got[1].kind, PortActionKind::PortFunction);
  EXPECT_EQ(got[1].port, (PortAddress{0, 2, {}}));
  EXPECT_EQ(got[1].request, 4u);
  EXPECT_EQ(got[1].value, 0x00020000u);
  EXPECT_EQ(got[2].kind, PortActionKind::RegisterWrite);
  EXPECT_EQ(got[2].port, (PortAddress{0, 3, {}}));
  // The meaning of request depends on the kind: the function number for a port function, the
  // register's offset within its port for a write, and bRequest for a request.
  EXPECT_EQ(got[2].request, 4u) << "PORTPMSC";
  EXPECT_EQ(got[2].value, 0x7Fu);
}

TEST_F(PortActionLogTest, RequestsNameTheHubPortOrTheDevicesPlace) {
  const AddressedDevice hub = Address({2, 3, 0, 0, 0});
  ASSERT_TRUE(hub.addressed);
  BringUpHub(hub.ep0, 4, 0);
  // Bit 1 of the port status is the enable bit. Only a port that is not enabled yet gets a reset
  // (feature 4), since the device below cannot be addressed before that.
  if ((HubPortStatus(hub.ep0, 2).first & 2) == 0) {
    ASSERT_TRUE(HubPortFeature(hub.ep0, true, 4, 2));
  }
  // Same root port as the hub, but with the route 0x2: port 2 of that hub.
  const AddressedDevice below = Address({2, 3, 0x2, 0, 0});
  ASSERT_TRUE(below.addressed);

  const size_t before = bench_->PortActions().Size();
  ASSERT_TRUE(Request(hub.ep0, 0xA0, 6, 0x2A00, 0, 12).Ok());            // the hub's own descriptor
  ASSERT_TRUE(Request(hub.ep0, 0x23, 3, 23, 0x7F02, 0).Ok());            // PORT_U1_TIMEOUT 127 on port 2
  // The answer is not checked, because only the log entry matters here.
  Request(hub.ep0, 0x23, 1, 16, 3, 0);                                     // C_PORT_CONNECTION on port 3
  HubPortStatus(hub.ep0, 2);                                               // GET_STATUS: not logged
  ASSERT_TRUE(Request(below.ep0, 0x80, 6, 0x0100, 0, 18).Ok());          // the device below
  ASSERT_TRUE(Request(below.ep0, 0x00, 9, 1, 0, 0).Ok());                // SET_CONFIGURATION: not logged

  const std::vector<PortAction> got = Since(before);
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    PortAddress port;
    uint8_t type, request;
    uint16_t value, index;
  };
  // The second and fourth entries name the same place by two ways: one is a request to the hub
  // whose wIndex has port 2 in its low byte (0x7F02), the other a request to the device plugged
  // into that port.
  const Want want[] = {{{0, 2, {}}, 0xA0, 6, 0x2A00, 0},
                       {{0, 2, {2}}, 0x23, 3, 23, 0x7F02},
                       {{0, 2, {3}}, 0x23, 1, 16, 3},
                       {{0, 2, {2}}, 0x80, 6, 0x0100, 0}};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(Describe(got[i]));
    EXPECT_EQ(got[i].kind, PortActionKind::Request);
    EXPECT_EQ(got[i].port, want[i].port);
    EXPECT_EQ(got[i].requestType, want[i].type);
    EXPECT_EQ(got[i].request, want[i].request);
    EXPECT_EQ(got[i].value, want[i].value);
    EXPECT_EQ(got[i].index, want[i].index);
  }
}

TEST_F(PortActionLogTest, MarksKeepTheirPlaceAndTimeRunsWithTheSequence) {
  const size_t before = bench_->PortActions().Size();
  ASSERT_TRUE(channel_->PerformPortFunction(1, 0, 0, nullptr));
  bench_->PortActions().Mark("operator: OK");
  // The log's times are in microseconds, so these 100 ms must show up as at least 100000 between
  // the mark and the next action.
  kx::platform::SleepMs(100);
  ASSERT_TRUE(channel_->PerformPortFunction(1, 9, 0, nullptr));

  const std::vector<PortAction> got = Since(before);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].request, 0u);
  EXPECT_EQ(got[1].kind, PortActionKind::Mark);
  EXPECT_EQ(got[1].note, "operator: OK");
  EXPECT_EQ(got[2].request, 9u);
  // Marks draw from the same sequence as actions, so the three numbers follow each other without a
  // gap.
  EXPECT_EQ(got[1].sequence, got[0].sequence + 1);
  EXPECT_EQ(got[2].sequence, got[1].sequence + 1);
  EXPECT_LE(got[0].timeUs, got[1].timeUs);
  EXPECT_GE(got[2].timeUs - got[1].timeUs, 100000u);
}

TEST(PortActionLogBound, EntriesBeyondTheCapacityAreCountedNotKept) {
  PortActionLog log(2);
  log.RecordPortFunction(0, 1, 0, 0);
  // A request that is not logged takes no room and is not counted as dropped either: Dropped() is
  // 1 below, for the mark "b" alone.
  log.RecordRequest(0, 1, 0, 0x80, 0 /* GET_STATUS: not logged */, 0, 0);
  log.Mark("a");
  log.Mark("b");
  EXPECT_EQ(log.Size(), 2u);
  EXPECT_EQ(log.Dropped(), 1u);
  // A full log refuses the new entry and keeps the old ones, so "a" is still last.
  EXPECT_EQ(log.Entries().back().note, "a");
  log.Clear();
  EXPECT_EQ(log.Size(), 0u);
  EXPECT_EQ(log.Dropped(), 0u);
  log.Mark("c");
  EXPECT_EQ(log.Entries().front().sequence, 3u) << "the sequence goes on after Clear";
}

}  // namespace
}  // namespace rigsim::testing
