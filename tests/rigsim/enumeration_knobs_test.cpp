// The bench knobs the rig's enumeration meets, each seen through the driver
// channel: devices that connect a while after port power, links that come up
// in SS.Inactive, a SuperSpeedPlus hub's extended port status and the
// sublink-speed notification after Address Device (both from the device's own
// BOS), transaction translators checked on the way to a low- or full-speed
// device, and a device that re-attaches on the hub port it hangs on.
#include <rigsim/descriptor_device.h>
#include <rigsim/hub_model.h>

#include "channel_bench.h"

#include <functional>
#include <string>

namespace rigsim::testing {
namespace {

namespace dv = kx::platform::devio;

// Bits of the port status word at their xHCI PORTSC places. Bits 0 and 1 give the present state
// (connected, enabled), while 17, 19, 21 and 22 are change bits that stay set until software
// writes a 1 to them, so a test that expects a second change has to clear the first.
constexpr uint32_t kCcs = 1u << 0, kPed = 1u << 1, kCsc = 1u << 17, kWrc = 1u << 19, kPrc = 1u << 21,
                   kPlc = 1u << 22;
// The port link state is the four bits from bit 5 up: 0 is U0, the working link, and 6 is the
// inactive state. A word with 0xC0 in its low byte gives 0xC0 >> 5 = 6.
uint32_t Pls(uint32_t portsc) { return (portsc >> 5) & 0xF; }

// Descriptors as bench files write them.
constexpr const char* kHsHub = R"("descriptors": {
    "device": "12 01 10 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
    "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"] })";
// The total length 0x1F is 31 bytes: 9 for the configuration, 9 for the interface, 7 for the
// endpoint and 6 for the endpoint companion that SuperSpeed adds. There is no BOS here, which the
// NoCapability rows of ExtendedStatusTest depend on.
constexpr const char* kSsHub = R"("descriptors": {
    "device": "12 01 20 03 09 00 03 09 5C 7A 20 48 00 01 00 00 00 01",
    "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 02 00 0C  06 30 00 00 02 00"] })";
constexpr const char* kHsDevice = R"("descriptors": {
    "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01", "configurations": ["09 02 09 00 00 01 00 80 32"] })";
constexpr const char* kFsDevice = R"("descriptors": {
    "device": "12 01 00 02 00 00 00 40 5C 7A 03 00 00 01 00 00 00 01", "configurations": ["09 02 09 00 00 01 00 80 32"] })";
// The BOS holds a USB 2.0 extension and a SuperSpeed capability (5 + 7 + 10 = 0x16 bytes), so it
// states no sublink speeds. Bytes 10 and 11 of the device descriptor are product ID 0x5301, low
// byte first, which the link tests read back to prove they reached this device.
constexpr const char* kSsDevice = R"("descriptors": {
    "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 00 00 00 01",
    "configurations": ["09 02 09 00 00 01 00 80 32"],
    "bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07" })";
// Sublink speed IDs 2 (5 Gbps, Gen 1) and 5 (10 Gbps, Gen 2), each receive and transmit.
constexpr const char* kSspDevice = R"("descriptors": {
    "device": "12 01 20 03 00 00 00 09 5C 7A 04 53 00 01 00 00 00 01",
    "configurations": ["09 02 09 00 00 01 00 80 32"],
    "bos": { "hex": "05 0F 32 00 04  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07  1C 10 0A 00 23 00 00 00 00 11 00 00  32 00 05 00  B2 00 05 00  35 40 0A 00  B5 40 0A 00" } })";
// The BOS attributes as little-endian words: 35 40 0A 00 reads 0x000A4035. From the low end that
// is ID 5, exponent 3 (Gbps) in bits 4 and 5, bit 7 clear for receive, protocol 1 in bits 14 and
// 15, and mantissa 10 in the upper half. The transmit word differs in bit 7 alone.
constexpr uint32_t kGen1Rx = 0x00050032, kGen2Rx = 0x000A4035, kGen2Tx = 0x000A40B5;
// A Gen 2 hub with the same SuperSpeedPlus capability (IDs 2 and 5) of its own.
constexpr const char* kSspHub = R"("descriptors": {
    "device": "12 01 20 03 09 00 03 09 5C 7A 21 48 00 01 00 00 00 01",
    "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 02 00 0C  06 30 00 00 02 00"],
    "bos": { "hex": "05 0F 32 00 04  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07  1C 10 0A 00 23 00 00 00 00 11 00 00  32 00 05 00  B2 00 05 00  35 40 0A 00  B5 40 0A 00" } })";

// The extra fields are pasted in front of the descriptors with no separator added, so a non-empty
// value has to end with its own comma or the bench text is not valid JSON.
std::string Device(const char* name, const char* speed, const char* descriptors, const std::string& extra = "") {
  return "\"" + std::string(name) + "\": { \"speed\": \"" + speed + "\", " + extra + descriptors + " }";
}
// A hub is a device whose extra fields carry the hub model. The downstream text is the inside of a
// JSON object that maps a port number to a device name, and an empty text leaves all four ports
// free.
std::string Hub(const char* name, const char* speed, const char* descriptors, const std::string& downstream) {
  return Device(name, speed, descriptors, "\"model\": \"hub\", \"hub\": { \"ports\": 4, \"downstream\": {" + downstream + "} }, ");
}
// The bench gets a single controller. Its root ports are numbered from 1 in the order of the list,
// which is how the tests address them.
std::string BenchText(const std::string& devices, const std::string& ports) {
  return "{ \"devices\": {" + devices + "}, \"controllers\": [ { \"ports\": [" + ports + "] } ] }";
}

// ---------------------------------------------------------------- BOS reading

struct SublinkCase {
  const char* name;
  const char* bos;
  // The speed the link runs at, passed separately from the device's own speed, which is SuperPlus
  // in every case.
  UsbSpeed link;
  bool transmit;
  // No value means that no attribute is expected for this link and direction.
  std::optional<uint32_t> attribute;
};

class SublinkAttributeTest : public ::testing::TestWithParam<SublinkCase> {};

// Reads two digits at a time and skips spaces between pairs. The bound i + 1 < size keeps substr
// from taking half a pair, so a lone last digit is dropped, and std::stoi throws on text that does
// not start with a hex digit.
Bytes HexBytes(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Calls the lookup directly on a device built from the bytes, with no bench or driver channel, so
// malformed capabilities can be tried without enumerating anything.
TEST_P(SublinkAttributeTest, ComesFromTheCapabilityAsFarAsItsLengthReaches) {
  DescriptorSet set;
  set.bos = HexBytes(GetParam().bos);
  const DescriptorDevice device("d", UsbSpeed::SuperPlus, set);
  EXPECT_EQ(SublinkSpeedAttribute(device, GetParam().link, GetParam().transmit), GetParam().attribute);
}

constexpr const char* kGoodBos =
    "05 0F 21 00 01  1C 10 0A 00 23 00 00 00 00 11 00 00  32 00 05 00  B2 00 05 00  35 40 0A 00  B5 40 0A 00";
// The attribute count says 8, bLength holds 2 (the Gen 1 pair).
constexpr const char* kCountBeyondLength = "05 0F 19 00 01  14 10 0A 00 07 00 00 00 00 11 00 00  32 00 05 00  B2 00 05 00";
// bLength is 0x0B, 11 bytes, one less than the 12 that come before the first attribute. The lookup
// must give up here and not read the missing byte.
constexpr const char* kCapabilityCutShort = "05 0F 10 00 01  0B 10 0A 00 23 00 00 00 00 11 00";

// With the count beyond the length, 0x14 = 20 bytes hold 12 of header and two attributes of 4. The
// Gen 1 transmit word B2 00 05 00 still lies inside and is found as 0x000500B2, while a Gen 2
// lookup finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Bos, SublinkAttributeTest,
    ::testing::Values(SublinkCase{"Gen2Receive", kGoodBos, UsbSpeed::SuperPlus, false, kGen2Rx},
                      SublinkCase{"Gen2Transmit", kGoodBos, UsbSpeed::SuperPlus, true, kGen2Tx},
                      SublinkCase{"Gen2x2UsesTheGen2Pair", kGoodBos, UsbSpeed::Gen2x2, false, kGen2Rx},
                      SublinkCase{"Gen1Receive", kGoodBos, UsbSpeed::Super, false, kGen1Rx},
                      SublinkCase{"CountBeyondLengthStopsAtLength", kCountBeyondLength, UsbSpeed::SuperPlus, false,
                                  std::nullopt},
                      SublinkCase{"CountBeyondLengthKeepsWhatFits", kCountBeyondLength, UsbSpeed::Super, true,
                                  0x000500B2u},
                      SublinkCase{"CapabilityShorterThanItsHeader", kCapabilityCutShort, UsbSpeed::Super, false,
                                  std::nullopt},
                      SublinkCase{"NoBos", "", UsbSpeed::SuperPlus, false, std::nullopt}),
    [](const ::testing::TestParamInfo<SublinkCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- connect delay

class ConnectDelayTest : public ChannelBench {};

TEST_F(ConnectDelayTest, ARootPortDeviceShowsUpAfterItsDelayWithAPortStatusChange) {
  StartFromText(BenchText(Device("late", "SS", kSsDevice, "\"connectDelayMs\": 400, "),
                      R"({ "protocol": "usb3", "device": "late" })"));
  const uint64_t plugged = kx::platform::MonotonicMs();  // the bench was built at this logical instant
  // Posted before the device shows up, so the port status change has a wait to complete. Post
  // returning false means the request is pending, not that it failed.
  NotificationWait wait(*channel_);
  EXPECT_FALSE(wait.Post()) << "pending";
  EXPECT_EQ(PortStatus(1) & kCcs, 0u);
  // The times are on the logical clock: 390 ms stays short of the 400 ms delay, and the wait of up
  // to 20 ms below then spans the moment of connection.
  kx::platform::SleepMs(390);
  EXPECT_EQ(PortStatus(1) & kCcs, 0u) << "still waiting out its delay";
  EXPECT_FALSE(wait.Ended());
  ASSERT_TRUE(wait.WaitMs(20)) << "the connection is announced when the delay is over";
  EXPECT_GE(kx::platform::MonotonicMs(), plugged + 400);
  EXPECT_EQ(wait.Record().Decoded().kind, 1u);
  EXPECT_EQ(wait.Record().Decoded().word0, 1u) << "root port 1";
  // The port is enabled together with the connection and without a reset from the test, since a
  // USB 3 link trains by itself.
  EXPECT_EQ(PortStatus(1) & (kCcs | kPed | kCsc), kCcs | kPed | kCsc);
}

// Two devices sit on the same hub, so the prompt one on port 2 shows that the ports have power
// while port 1 still reads as empty.
TEST_F(ConnectDelayTest, AHubPortShowsItsDeviceAfterTheDelayFromPortPower) {
  StartFromText(BenchText(Hub("hub", "HS", kHsHub, R"("1": "late", "2": "prompt")") + "," +
                          Device("late", "HS", kHsDevice, "\"connectDelayMs\": 1500, ") + "," +
                          Device("prompt", "FS", kFsDevice),
                      R"({ "protocol": "usb2", "device": "hub" })"));
  // A USB 2 root port is enabled by a reset, so this and the 50 ms wait have to come before the
  // hub can be addressed.
  ASSERT_TRUE(channel_->PerformPortFunction(1, 0, 0, nullptr));
  kx::platform::SleepMs(50);
  // The values are root port, speed code, route string, translator slot and translator port. Speed
  // code 2 is high speed, and route 0 means the device hangs directly on the root port.
  const AddressedDevice hub = Address({1, 2, 0, 0, 0});
  ASSERT_TRUE(hub.addressed);
  BringUpHub(hub.ep0, 4);
  EXPECT_EQ(HubPortStatus(hub.ep0, 2).first & 1, 1) << "no delay: connected at power-up";
  EXPECT_EQ(HubPortStatus(hub.ep0, 1).first & 1, 0);
  kx::platform::SleepMs(1000);  // the rig's default ConnectTime is not enough
  EXPECT_EQ(HubPortStatus(hub.ep0, 1).first & 1, 0);
  // Together with the 1000 ms above this makes 1500 ms since the hub was brought up, enough for
  // the whole delay.
  kx::platform::SleepMs(500);
  const auto [status, change] = HubPortStatus(hub.ep0, 1);
  EXPECT_EQ(status & 1, 1);
  EXPECT_EQ(change & 1, 1) << "C_PORT_CONNECTION";
}

// ---------------------------------------------------------------- inactive links

class InactiveLinkTest : public ChannelBench {};

TEST_F(InactiveLinkTest, ARootPortNeedsAWarmResetAHotResetLeavesTheLinkInactive) {
  StartFromText(BenchText(Device("stuck", "SS", kSsDevice, "\"linkInactive\": true, "),
                      R"({ "protocol": "usb3", "device": "stuck" })"));
  uint32_t v = PortStatus(1);
  // The mask includes the enabled bit but the expected value does not, so this also checks that
  // the port is connected without being enabled.
  EXPECT_EQ(v & (kCcs | kPed | kCsc | kPlc), kCcs | kCsc | kPlc) << std::hex << v;
  EXPECT_EQ(Pls(v), 6u) << "SS.Inactive";

  // Hands the status back with its change bits still set, which clears them, so the link state
  // change seen after the hot reset has to be a new one. The mask drops bit 1 and bit 4, because
  // in PORTSC writing a 1 there would disable the port or start a reset.
  ASSERT_TRUE(channel_->PerformPortFunction(1, 4, (v & 0x4E7FFFE8u) | (v & (1u << 23)), nullptr));
  ASSERT_TRUE(channel_->PerformPortFunction(1, 0, 0, nullptr));  // hot reset
  kx::platform::SleepMs(100);
  v = PortStatus(1);
  // The reset itself completes, which sets its change bit, yet the port is still not enabled: a
  // finished reset does not prove a usable link.
  EXPECT_EQ(v & (kPed | kPrc | kPlc), kPrc | kPlc) << "the link fell back and says so again";
  EXPECT_EQ(Pls(v), 6u);

  // The warm reset retrains the link from the start. After it the port is enabled in U0 and the
  // device can be addressed, which the product ID read at the end confirms.
  ASSERT_TRUE(channel_->PerformPortFunction(1, 9, 0, nullptr));  // warm reset
  kx::platform::SleepMs(110);
  v = PortStatus(1);
  EXPECT_EQ(v & (kPed | kWrc), kPed | kWrc);
  EXPECT_EQ(Pls(v), 0u);
  const AddressedDevice d = Address({1, 3, 0, 0, 0});
  ASSERT_TRUE(d.addressed);
  EXPECT_EQ(ProductId(d.ep0), 0x5301);
}

// The test sends an ordinary PORT_RESET and leaves the choice to the hub. On a root port the
// caller has to ask for the warm reset itself, as the test above does.
TEST_F(InactiveLinkTest, AHubAnswersPortResetOnAnInactiveLinkWithAWarmReset) {
  StartFromText(BenchText(Hub("hub", "SS", kSsHub, R"("3": "stuck")") + "," +
                          Device("stuck", "SS", kSsDevice, "\"linkInactive\": true, "),
                      R"({ "protocol": "usb3", "device": "hub" })"));
  const AddressedDevice hub = Address({1, 3, 0, 0, 0});
  ASSERT_TRUE(hub.addressed);
  BringUpHub(hub.ep0, 4, 0);
  // Not const, because std::tie assigns the second reading to the same two variables after the
  // reset.
  auto [status, change] = HubPortStatus(hub.ep0, 3);
  EXPECT_EQ(status & 3, 1) << "connected, not enabled";
  EXPECT_EQ((status >> 5) & 0xF, 6) << "SS.Inactive";
  EXPECT_EQ(change & (1u << 6), 1u << 6) << "C_PORT_LINK_STATE";
  ASSERT_TRUE(HubPortFeature(hub.ep0, true, 4, 3));  // PORT_RESET
  std::tie(status, change) = HubPortStatus(hub.ep0, 3);
  EXPECT_EQ(status & 3, 3);
  EXPECT_EQ((status >> 5) & 0xF, 0) << "U0";
  // Bits 4 and 5 are set together. Bit 5 is what tells the caller that the hub turned the request
  // into a warm reset, where a hot reset would set bit 4 alone.
  EXPECT_EQ(change & 0x30, 0x30) << "C_PORT_RESET and C_BH_PORT_RESET";
  // Each nibble of the route string is a hub port, with the hub nearest the root port in the
  // lowest, so 0x3 means port 3 of the first hub.
  const AddressedDevice d = Address({1, 3, 0x3, 0, 0});
  ASSERT_TRUE(d.addressed);
  EXPECT_EQ(ProductId(d.ep0), 0x5301);
}

// ---------------------------------------------------------------- SuperSpeedPlus

struct ExtendedCase {
  const char* name;
  const char* hubSpeed;
  // The code passed to Address for the hub, which has to agree with the speed named in hubSpeed: 4
  // for SSP and 6 for 2x2S.
  uint8_t hubSpeedCode;
  const char* deviceSpeed;
  const char* descriptors;
  // From the low end, a nibble each: receive ID, transmit ID, receive lanes and transmit lanes,
  // with the lane counts stored less one. 0x1155 is therefore ID 5 both ways over two lanes each
  // way.
  uint32_t extended;  // dwExtPortStatus
  // The default lets a row leave the hub out. Rows that need a hub without a capability of its own
  // name kSsHub.
  const char* hubDescriptors = kSspHub;
};

class ExtendedStatusTest : public ChannelBench, public ::testing::WithParamInterface<ExtendedCase> {};

// The IDs are the hub's own, for the link's generation; without a
// capability of its own, 0 for Gen 1 and 1 for Gen 2 (the device's IDs are
// not the hub's to give).
TEST_P(ExtendedStatusTest, CarriesTheHubsSublinkSpeedIds) {
  const ExtendedCase& c = GetParam();
  // The root port allows the fastest speed in the table, so the link speeds come from the hub and
  // the device and not from a port limit.
  StartFromText(BenchText(Hub("hub", c.hubSpeed, c.hubDescriptors, R"("1": "dut")") + "," + Device("dut", c.deviceSpeed, c.descriptors),
                      R"({ "protocol": "usb3", "maxSpeed": "2x2S", "device": "hub" })"));
  const AddressedDevice hub = Address({1, c.hubSpeedCode, 0, 0, 0});
  ASSERT_TRUE(hub.addressed);
  BringUpHub(hub.ep0, 4, 0);
  // A class GET_STATUS to hub port 1. The value 2 asks for the extended port status, which is 8
  // bytes: the usual status and change words, then the extended word at offset 4.
  const ChannelReply r = Request(hub.ep0, 0xA3, 0, 2, 1, 8);
  ASSERT_TRUE(r.Ok());
  ASSERT_EQ(r.data.size(), 8u);
  EXPECT_EQ(r.data[0] & 3, 3) << "connected and enabled";
  // Put together low byte first. The top byte is widened before its shift so that a value of 0x80
  // or more stays unsigned.
  const uint32_t extended = r.data[4] | r.data[5] << 8 | r.data[6] << 16 | static_cast<uint32_t>(r.data[7]) << 24;
  EXPECT_EQ(extended, c.extended) << std::hex << extended;
}

// Gen2DeviceWithoutCapability and NoCapabilityGen2 are a pair: with the capability only on the hub
// the result is 0x55, and with it only on the device it is 0x11. Mixing up the two sources fails
// at least one of them.
INSTANTIATE_TEST_SUITE_P(
    Hubs, ExtendedStatusTest,
    ::testing::Values(ExtendedCase{"Gen2Device", "SSP", 4, "SSP", kSspDevice, 0x55},
                      ExtendedCase{"Gen2x2Device", "2x2S", 6, "2x2S", kSspDevice, 0x1155},
                      ExtendedCase{"Gen1Device", "SSP", 4, "SS", kSspDevice, 0x22},
                      ExtendedCase{"Gen2DeviceWithoutCapability", "SSP", 4, "SSP", kSsDevice, 0x55},
                      ExtendedCase{"NoCapabilityGen2", "SSP", 4, "SSP", kSspDevice, 0x11, kSsHub},
                      ExtendedCase{"NoCapabilityGen1", "SSP", 4, "SS", kSspDevice, 0x00, kSsHub}),
    [](const ::testing::TestParamInfo<ExtendedCase>& info) { return std::string(info.param.name); });

class SublinkNotificationTest : public ChannelBench {
 protected:
  void SetUp() override {
    // Each device has a root port to itself. Port 2 is limited to SS, so the device there links at
    // Gen 1 although it is able to do Gen 2, while ports 1 and 3 run at Gen 2.
    StartFromText(BenchText(Device("fast", "SSP", kSspDevice) + "," + Device("slow", "SSP", kSspDevice) + "," +
                                Device("disagreeing", "SSP", kSspDevice, R"("sublinkSpeedDisagrees": true, )"),
                            R"({ "protocol": "usb3", "maxSpeed": "SSP", "device": "fast" },
                           { "protocol": "usb3", "maxSpeed": "SS", "device": "slow" },
                           { "protocol": "usb3", "maxSpeed": "SSP", "device": "disagreeing" })"));
  }

  // Two waits posted, the device on the port addressed: what each received.
  std::vector<drvchannel::DeviceNotification> AddressAndCatchTwo(uint8_t port) {
    // Both waits are posted before the device is addressed, in the order the notifications are
    // expected: the first one posted gets the receive notification. The checks are EXPECT, because
    // ASSERT cannot be used in a function that returns a value.
    NotificationWait rx(*channel_), tx(*channel_);
    EXPECT_FALSE(rx.Post()) << "pending";
    EXPECT_FALSE(tx.Post()) << "pending";
    EXPECT_TRUE(Address({port, 4, 0, 0, 0}).addressed);
    EXPECT_TRUE(rx.WaitMs(1)) << "the receive notification came with Address Device";
    EXPECT_TRUE(tx.WaitMs(1)) << "the transmit notification came right behind it";
    return {rx.Record().Decoded(), tx.Record().Decoded()};
  }
};

// The device's BOS lists both pairs, but the link runs at Gen 2, so the ID 5 attributes have to be
// the ones sent.
TEST_F(SublinkNotificationTest, ADeviceAddressedAtGen2SendsReceiveThenTransmit) {
  const std::vector<drvchannel::DeviceNotification> got = AddressAndCatchTwo(1);
  for (const drvchannel::DeviceNotification& n : got) {
    EXPECT_EQ(n.kind, 0u);
    EXPECT_EQ(drvchannel::NotificationSubtype(n.packetWord), 6u) << "DEV_NOTIFICATION";
    EXPECT_EQ(drvchannel::NotificationType(n.packetWord), 5u) << "SUBLINK_SPEED";
  }
  EXPECT_EQ(got[0].packetWord >> 31, 1u) << "TPF: another notification follows";
  EXPECT_EQ(got[1].packetWord >> 31, 0u) << "the transmit one is the last";
  EXPECT_EQ(got[0].word2, kGen2Rx) << std::hex << got[0].word2;
  EXPECT_EQ(got[1].word2, kGen2Tx) << std::hex << got[1].word2;
}

TEST_F(SublinkNotificationTest, TheDisagreeingKnobChangesOnlyTheTransmitMantissa) {
  const std::vector<drvchannel::DeviceNotification> got = AddressAndCatchTwo(3);
  EXPECT_EQ(got[0].word2, kGen2Rx) << std::hex << got[0].word2;
  // The lower half, with ID, exponent, direction and protocol, stays at 0x40B5 and the mantissa
  // drops from 10 to 5, giving 0x000540B5.
  EXPECT_EQ(got[1].word2, (kGen2Tx & 0xFFFFu) | (5u << 16)) << std::hex << got[1].word2;
}

// A device that misstates one field of its attribute does so in both
// notifications, and leaves the others as its BOS says.
class SublinkNoticeFaultTest : public SublinkNotificationTest {
 protected:
  // Replaces the base bench and does not call the base SetUp. AddressAndCatchTwo is inherited and
  // takes the port number, so there is one device for each fault on ports 1 to 3.
  void SetUp() override {
    const auto faulty = [](const char* name, const char* fault) {
      return Device(name, "SSP", kSspDevice, std::string(R"("sublinkNoticeFault": ")") + fault + "\", ");
    };
    StartFromText(BenchText(faulty("mbps", "lseMbps") + "," + faulty("protocol", "lpSuperSpeed") + "," +
                                faulty("lanes", "twoLanes"),
                            R"({ "protocol": "usb3", "maxSpeed": "SSP", "device": "mbps" },
                           { "protocol": "usb3", "maxSpeed": "SSP", "device": "protocol" },
                           { "protocol": "usb3", "maxSpeed": "SSP", "device": "lanes" })"));
  }
};

TEST_F(SublinkNoticeFaultTest, EachFaultChangesItsFieldInBothNotifications) {
  constexpr uint32_t kLse = 3u << 4, kLanes = 0xFu << 10, kProtocol = 3u << 14;
  // States the same speed in another unit: exponent 2 is Mbps, so the mantissa grows a
  // thousandfold. For 0x000A4035 the lower half becomes 0x4025 and the mantissa 10 * 1000 =
  // 0x2710, giving 0x27104025.
  const auto inMbps = [&](uint32_t word) { return (word & ~kLse & 0xFFFFu) | 2u << 4 | ((word >> 16) * 1000u) << 16; };
  // Each entry turns the correct word into the one its port should send. Clearing the protocol
  // makes 0x000A4035 into 0x000A0035, and a lane field of 1, meaning two lanes, makes it
  // 0x000A4435. std::function gives the different lambdas one type.
  const std::vector<std::pair<uint8_t, std::function<uint32_t(uint32_t)>>> ports = {
      {1, inMbps},
      {2, [&](uint32_t word) { return word & ~kProtocol; }},
      {3, [&](uint32_t word) { return (word & ~kLanes) | 1u << 10; }}};
  for (const auto& [port, misstated] : ports) {
    const std::vector<drvchannel::DeviceNotification> got = AddressAndCatchTwo(port);
    EXPECT_EQ(got[0].word2, misstated(kGen2Rx)) << "port " << int{port} << std::hex << " " << got[0].word2;
    EXPECT_EQ(got[1].word2, misstated(kGen2Tx)) << "port " << int{port} << std::hex << " " << got[1].word2;
  }
}

// The accepted text comes first, so the two errors can be put down to the one thing changed each
// time: a fault name that does not exist, then a speed below SSP.
TEST(SublinkKnobFileTest, ANoticeFaultIsNamedAndNeedsSuperSpeedPlus) {
  const auto bench = [](const char* speed, const char* fault) {
    return BenchText(Device("d", speed, kSspDevice, std::string(R"("sublinkNoticeFault": ")") + fault + "\", "),
                     R"({ "protocol": "usb3" })");
  };
  EXPECT_NO_THROW(ParseBenchText(bench("SSP", "twoLanes"), "test bench", "."));
  EXPECT_THROW(ParseBenchText(bench("SSP", "lanes"), "test bench", "."), BenchFileError);
  EXPECT_THROW(ParseBenchText(bench("SS", "lseMbps"), "test bench", "."), BenchFileError);
}

TEST(SublinkKnobFileTest, ADeviceBelowSuperSpeedPlusCannotDisagree) {
  EXPECT_THROW(ParseBenchText(BenchText(Device("slow", "SS", kSspDevice, R"("sublinkSpeedDisagrees": true, )"),
                                        R"({ "protocol": "usb3" })"),
                              "test bench", "."),
               BenchFileError);
}

TEST_F(SublinkNotificationTest, NothingAtGen1AndNothingKeptForALaterWait) {
  NotificationWait first(*channel_);
  EXPECT_FALSE(first.Post());
  ASSERT_TRUE(Address({2, 3, 0, 0, 0}).addressed);
  EXPECT_FALSE(first.WaitMs(1)) << "a Gen 1 link has no sublink speed to tell";
  // The first wait has to be out of the way before the next device is addressed, or it would take
  // that device's notification and the check on late waits would prove nothing.
  ASSERT_TRUE(first.Cancel());
  ASSERT_TRUE(first.WaitMs(1000));

  ASSERT_TRUE(Address({1, 4, 0, 0, 0}).addressed);  // nobody waits now
  NotificationWait later(*channel_);
  EXPECT_FALSE(later.Post());
  EXPECT_FALSE(later.WaitMs(100)) << "a notification nobody waited for is not handed to a later wait";
  ASSERT_TRUE(later.Cancel());
  ASSERT_TRUE(later.WaitMs(1000));
  // The aborted status shows that the cancel ended the wait, not a notification that arrived late.
  EXPECT_EQ(later.Status(), dv::kErrorOperationAborted);
}

// ---------------------------------------------------------------- transaction translators

struct TranslatorCase {
  const char* name;
  uint8_t speed;     // of the device on hub port 2
  int ttSlot;        // -1: the hub's slot
  uint8_t ttPort;
  // Whether Address should succeed with this translator. A refusal is the expected result in the
  // false rows, so the test does not stop on it.
  bool reaches;
};

class TranslatorTest : public ChannelBench, public ::testing::WithParamInterface<TranslatorCase> {};

TEST_P(TranslatorTest, ALowOrFullSpeedDeviceIsReachedOnlyThroughItsHubsTranslator) {
  const TranslatorCase& c = GetParam();
  const char* device = c.speed == 1 ? "FS" : "HS";
  StartFromText(BenchText(Hub("hub", "HS", kHsHub, R"("2": "dut")") + "," +
                          Device("dut", device, c.speed == 1 ? kFsDevice : kHsDevice),
                      R"({ "protocol": "usb2", "device": "hub" })"));
  ASSERT_TRUE(channel_->PerformPortFunction(1, 0, 0, nullptr));
  kx::platform::SleepMs(50);
  const AddressedDevice hub = Address({1, 2, 0, 0, 0});
  ASSERT_TRUE(hub.addressed);
  BringUpHub(hub.ep0, 4);
  ASSERT_TRUE(HubPortFeature(hub.ep0, true, 4, 2));  // PORT_RESET
  // The hub's slot is known only after it has been addressed, so the table uses -1 as a marker for
  // it. Any other value is taken as the slot number itself.
  const uint8_t ttSlot = c.ttSlot < 0 ? hub.record.slotId : static_cast<uint8_t>(c.ttSlot);
  const AddressedDevice d = Address({1, c.speed, 0x2, ttSlot, c.ttPort});
  EXPECT_EQ(d.addressed, c.reaches);
  if (c.reaches) {
    EXPECT_NE(ProductId(d.ep0), 0);
  }
}

// The full-speed failures each break one part of the working row (hub slot, port 2): no translator
// at all, a neighbouring port, or a slot other than the hub's. The high-speed row works with 0, 0
// because no translator stands in its way.
INSTANTIATE_TEST_SUITE_P(
    Hub, TranslatorTest,
    ::testing::Values(TranslatorCase{"FullSpeedThroughTheHub", 1, -1, 2, true},
                      TranslatorCase{"FullSpeedWithoutTranslator", 1, 0, 0, false},
                      TranslatorCase{"FullSpeedWrongPort", 1, -1, 3, false},
                      TranslatorCase{"FullSpeedSlotNotInUse", 1, 20, 2, false},
                      TranslatorCase{"HighSpeedNeedsNone", 2, 0, 0, true}),
    [](const ::testing::TestParamInfo<TranslatorCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- re-attach behind a hub

// A device that leaves the bus and comes back after a vendor request, as a
// compliance device does once its test firmware runs.
class ReattachingDevice : public DescriptorDevice {
 public:
  using DescriptorDevice::DescriptorDevice;
  // The vendor request is acknowledged and only noted here, so its status stage completes before
  // the device leaves the bus. Any other request gets the normal descriptor answers.
  DeviceReply Control(const SetupPacket& setup, std::span<uint8_t> data) override {
    if (setup.Type() == 2 && setup.bRequest == 0x42) {
      wanted_ = true;
      return DeviceReply::Ack();
    }
    return DescriptorDevice::Control(setup, data);
  }
  // Reads the flag and clears it in one step, so one vendor request leads to one re-attach and not
  // to a repeated one.
  bool TakeReattachRequest() override { return std::exchange(wanted_, false); }

 private:
  bool wanted_ = false;
};

TEST_F(ChannelBench, ADeviceBehindAHubReattachesOnItsHubPort) {
  StartFromText(BenchText(Hub("hub", "HS", kHsHub, "") + "," + Device("spare", "HS", kHsDevice),
                          R"({ "protocol": "usb2", "device": "hub" })"));
  // The bench file cannot describe this class, so the unplugged spare device lends its
  // descriptors. The shared pointer stays with the test, which reads the device's state at the
  // end.
  auto device = std::make_shared<ReattachingDevice>(
      "dut", UsbSpeed::High, dynamic_cast<DescriptorDevice&>(*bench_->Device("spare")).Descriptors());
  ASSERT_TRUE(dynamic_cast<HubModel&>(*bench_->Device("hub")).Plug(3, device));
  ASSERT_TRUE(channel_->PerformPortFunction(1, 0, 0, nullptr));
  kx::platform::SleepMs(50);
  const AddressedDevice hub = Address({1, 2, 0, 0, 0});
  BringUpHub(hub.ep0, 4);
  ASSERT_TRUE(HubPortFeature(hub.ep0, true, 4, 3));
  // Both changes are cleared before the vendor request. Otherwise the connection change checked
  // below could be left over from the first attach.
  ASSERT_TRUE(HubPortFeature(hub.ep0, false, 16, 3));  // C_PORT_CONNECTION
  ASSERT_TRUE(HubPortFeature(hub.ep0, false, 20, 3));  // C_PORT_RESET
  const AddressedDevice d = Address({1, 2, 0x3, 0, 0});
  ASSERT_TRUE(d.addressed);

  ASSERT_TRUE(Request(d.ep0, 0x40, 0x42, 0, 0, 0).Ok());
  const auto [status, change] = HubPortStatus(hub.ep0, 3);
  EXPECT_EQ(status & 3, 1) << "connected again, waiting for its reset";
  EXPECT_EQ(change & 1, 1) << "C_PORT_CONNECTION";
  // The device has lost its address and is back at the state before a reset, which fits the hub
  // port being connected but not enabled.
  EXPECT_EQ(device->State(), DeviceState::Powered);
  EXPECT_EQ(PortStatus(1) & kPed, kPed) << "the root port and the hub stay as they were";
}

// ---------------------------------------------------------------- speed after a reset

// A USB 2 port learns a device's speed at each reset: a high-speed device
// that stops chirping from its second reset on shows at full speed from then.
TEST_F(ChannelBench, AHighSpeedDeviceThatStopsChirpingShowsAtFullSpeed) {
  StartFromText(BenchText(Device("d", "HS", kHsDevice, "\"fullSpeedFromReset\": 2, "),
                          R"({ "protocol": "usb2", "device": "d" })"));
  // Bits 10 to 13 of the port status are the speed, read again after every reset: 3 is high speed
  // and 1 is full speed. The calls below depend on their order, as the knob counts resets and
  // takes effect from the second.
  auto speedAfterReset = [&] {
    EXPECT_TRUE(channel_->PerformPortFunction(1, 0, 0, nullptr));
    kx::platform::SleepMs(50);
    return (PortStatus(1) >> 10) & 0xF;
  };
  EXPECT_EQ(speedAfterReset(), 3u) << "high speed";
  EXPECT_EQ(speedAfterReset(), 1u) << "full speed";
  EXPECT_EQ(speedAfterReset(), 1u) << "and so on";
}

// ---------------------------------------------------------------- bench file

TEST(EnumerationKnobsBenchFile, KnobsAreCheckedWithClearErrors) {
  // Each text has one mistake, paired with words the error must contain. The delay is one above
  // its limit of 600000, and the chain has one hub more than the five tiers a route string can
  // describe.
  const std::pair<std::string, const char*> cases[] = {
      {BenchText(Device("d", "HS", kHsDevice, "\"linkInactive\": true, "), R"({ "protocol": "usb2", "device": "d" })"),
       "\"linkInactive\" needs a SuperSpeed device"},
      {BenchText(Device("d", "HS", kHsDevice, "\"connectDelayMs\": 600001, "), R"({ "protocol": "usb2", "device": "d" })"),
       "connectDelayMs is 600001, more than 600000"},
      {BenchText(Device("d", "FS", kFsDevice, "\"fullSpeedFromReset\": 1, "), R"({ "protocol": "usb2", "device": "d" })"),
       "\"fullSpeedFromReset\" needs a high-speed device"},
      {BenchText(Hub("h1", "HS", kHsHub, R"("1": "h2")") + "," + Hub("h2", "HS", kHsHub, R"("1": "h3")") + "," +
                 Hub("h3", "HS", kHsHub, R"("1": "h4")") + "," + Hub("h4", "HS", kHsHub, R"("1": "h5")") + "," +
                 Hub("h5", "HS", kHsHub, R"("1": "h6")") + "," + Hub("h6", "HS", kHsHub, R"("1": "d")") + "," +
                 Device("d", "HS", kHsDevice),
             R"({ "protocol": "usb2", "device": "h1" })"),
       "device \"d\" hangs below 6 hubs; a route string reaches 5 hub tiers"},
  };
  // EXPECT_THROW would not look at the message, so the exception is caught by hand, and a text
  // that parses is reported as a failure.
  for (const auto& [text, says] : cases) {
    try {
      ParseBenchText(text, "bench.json", ".");
      ADD_FAILURE() << "accepted: " << says;
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
  // The accepted side of the limits: five hubs in a row are fine, and linkInactive is fine on a
  // SuperSpeed device. The delay is given as the string "0x20", which is read as hex and gives 32.
  const BenchSpec five = ParseBenchText(
      BenchText(Hub("h1", "HS", kHsHub, R"("1": "h2")") + "," + Hub("h2", "HS", kHsHub, R"("1": "h3")") + "," +
                Hub("h3", "HS", kHsHub, R"("1": "h4")") + "," + Hub("h4", "HS", kHsHub, R"("1": "h5")") + "," +
                Hub("h5", "HS", kHsHub, R"("1": "d")") + "," +
                Device("d", "SS", kSsDevice, "\"connectDelayMs\": \"0x20\", \"linkInactive\": true, "),
            R"({ "protocol": "usb2", "device": "h1" })"),
      "bench.json", ".");
  // The device under test is written last in the text, so this relies on the parser keeping the
  // order of the devices.
  const DeviceSpec& d = five.devices.back();
  EXPECT_EQ(d.connectDelayMs, 32u);
  EXPECT_TRUE(d.linkInactive);
}

}  // namespace
}  // namespace rigsim::testing
