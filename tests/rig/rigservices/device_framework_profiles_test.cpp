// The device framework profiles of the default bench, seen through the
// driver channel as a test module sees them: the good SuperSpeed and
// SuperSpeedPlus devices answer as chapter 9 asks (and stall what they
// should), and each faulty copy differs from its good profile by exactly the
// knob it is named for.
#include "bench_fixture.h"

#include <map>
#include <string>
#include <vector>

namespace rstest {
namespace {

// Negative as a signed 32-bit value, so it cannot be confused with the byte count or 0 that a
// successful step returns.
constexpr int32_t kStall = static_cast<int32_t>(0x80004008u);

// A request to the device, and what must come of it.
struct Step {
  uint8_t recipient;  // 0 device, 2 endpoint
  bool in;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
  int32_t result;                      // byte count, 0, or the stall code
  // Only the offsets listed are compared. Multi-byte fields are little-endian and checked a byte
  // at a time: {2, 0x20}, {3, 0x03} in a device descriptor is a bcdUSB of 0x0320.
  std::map<uint16_t, uint8_t> bytes;   // offset -> value in the data returned
};

// The high byte of wValue is the descriptor type and the low byte its index, so 0x0201 asks for
// the second configuration. The expected count may be below wLength: asking 255 for a 0x2C byte
// configuration returns 0x2C.
Step GetDescriptorOf(uint16_t wValue, uint16_t wLength, int32_t result, std::map<uint16_t, uint8_t> bytes = {}) {
  return {0, true, 6, wValue, 0, wLength, result, std::move(bytes)};
}
// bRequest 3 sets the feature and 1 clears it. There is no data stage, so success is 0.
Step DeviceFeature(uint8_t bRequest, uint16_t selector, int32_t result) { return {0, false, bRequest, selector, 0, 0, result, {}}; }
Step SetConfiguration(uint16_t value, int32_t result) { return {0, false, 9, value, 0, 0, result, {}}; }
Step GetConfiguration(uint8_t expected) { return {0, true, 8, 0, 0, 1, 1, {{0, expected}}}; }
// SET_FEATURE with selector 0, the endpoint halt. Success is expected even from the profile that
// does not halt, so only a following EndpointStatus tells the two apart.
Step HaltEndpoint(uint8_t endpoint) { return {2, false, 3, 0, endpoint, 0, 0, {}}; }
// Halt is bit 0 of the first status byte. The second byte is read but not compared.
Step EndpointStatus(uint8_t endpoint, uint8_t halted) { return {2, true, 0, 0, endpoint, 2, 2, {{0, halted}}}; }

struct ProfileCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* profile;
  std::vector<Step> steps;
};

class DeviceFrameworkProfiles : public BenchFixture, public testing::WithParamInterface<ProfileCase> {};

TEST_P(DeviceFrameworkProfiles, AnswerAsTheirKnobSays) {
  const ProfileCase& c = GetParam();
  // Each case replaces the device on the port with its own profile. These checks are fatal because
  // the steps would mean nothing against another device.
  ASSERT_EQ(bench->Detach(0, kGoodPort), std::nullopt);
  ASSERT_EQ(bench->Attach(0, kGoodPort, c.profile), std::nullopt);
  const Enumerated device = Enumerate(kGoodPort);
  ASSERT_NE(device.ep0, nullptr);
  // The steps share one enumerated device, so their order matters: GetConfiguration(2) only holds
  // after SetConfiguration(2, 0) has gone before it.
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    // The 0xEE filling makes an unwritten byte visible. A step that expects a zero, such as {17,
    // 0}, passes only if the device really returned one.
    std::vector<uint8_t> data(step.wLength, 0xEE);
    tagTS_CONTROL_REQUEST request{};
    request.recipient = step.recipient;
    request.direction = step.in ? 1 : 0;
    request.bRequest = step.bRequest;
    request.wValue = step.wValue;
    request.wIndex = step.wIndex;
    // Steps that send have no data stage, so their buffer and lengths stay zero from the
    // initialisation.
    if (step.in) {
      request.pInBuffer = data.data();
      request.inLength = step.wLength;
    }
    const int32_t result = iface->DoRequest(request, device.ep0, nullptr, 5000);
    const std::string where = std::string(c.profile) + " step " + std::to_string(i);
    EXPECT_EQ(result, step.result) << where << std::hex << " result 0x" << result;
    for (const auto& [offset, value] : step.bytes) {
      // Fatal, since the next line would index past the buffer. The bound is the length asked for,
      // not the count returned, so an offset beyond a short answer would read the 0xEE filling.
      ASSERT_LT(offset, data.size()) << where;
      EXPECT_EQ(data[offset], value) << where << " offset " << offset;
    }
  }
}

// The configuration offsets follow from the descriptor sizes. In a 0x2C byte set the configuration
// takes 0 to 8, the interface 9 to 17, then endpoint and companion pairs of 7 and 6 bytes start at
// 18 and 31. So 35 and 36 are the second endpoint's wMaxPacketSize (0x00, 0x02 is 512), and 40 is
// its companion's bMaxBurst, where 0x10 means 17 packets. An IAD adds 8 bytes and moves the
// interfaces back by as much. Adding a descriptor to a profile shifts every later offset.
INSTANTIATE_TEST_SUITE_P(
    DefaultBench, DeviceFrameworkProfiles,
    testing::Values(
        // What the faulty copies change, the good profile does right.
        ProfileCase{"SuperSpeedGood", "ss-good",
                    {GetDescriptorOf(0x0100, 18, 18, {{2, 0x20}, {3, 0x03}, {7, 0x09}}),
                     GetDescriptorOf(0xFE00, 18, kStall), DeviceFeature(3, 47, kStall), DeviceFeature(1, 47, kStall),
                     SetConfiguration(2, kStall), SetConfiguration(1, 0), HaltEndpoint(0x81), EndpointStatus(0x81, 1)}},
        ProfileCase{"SuperSpeedPlusGood", "ssp-good",
                    {GetDescriptorOf(0x0100, 18, 18, {{2, 0x20}, {3, 0x03}, {4, 0xEF}, {17, 2}}),
                     GetDescriptorOf(0x0200, 255, 0x60, {{4, 3}, {10, 0x0B}}),  // three interfaces, an IAD first
                     GetDescriptorOf(0x0201, 255, 0x2C, {{5, 2}}),
                     GetDescriptorOf(0x0F00, 255, 0x3F, {{4, 5}, {24, 0x0A}, {44, 0x10}, {53, 0x10}}),
                     GetDescriptorOf(0xFE00, 18, kStall), SetConfiguration(3, kStall), SetConfiguration(2, 0),
                     GetConfiguration(2)}},
        ProfileCase{"Bcd0310", "ss-bcd-0310", {GetDescriptorOf(0x0100, 18, 18, {{2, 0x10}, {3, 0x03}, {7, 0x09}})}},
        ProfileCase{"Endpoint0Of256", "ss-ep0-256", {GetDescriptorOf(0x0100, 18, 18, {{2, 0x20}, {7, 0x08}})}},
        ProfileCase{"ConfigurationBit7Clear", "ss-config-bit7-clear", {GetDescriptorOf(0x0200, 255, 0x2C, {{7, 0x20}})}},
        ProfileCase{"AssociationShortOfInterfaces", "ss-iad-short",
                    {GetDescriptorOf(0x0200, 255, 0x3D, {{4, 2}, {10, 0x0B}, {11, 0}, {12, 3}, {53, 0x04}, {54, 1}})}},
        ProfileCase{"InterfaceNumberGap", "ss-interface-gap",
                    {GetDescriptorOf(0x0200, 255, 0x35, {{4, 2}, {11, 0}, {45, 0x04}, {46, 2}})}},
        ProfileCase{"EndpointThatDoesNotHalt", "ss-endpoint-no-halt",
                    {SetConfiguration(1, 0), HaltEndpoint(0x81), EndpointStatus(0x81, 0), HaltEndpoint(0x01),
                     EndpointStatus(0x01, 1)}},
        ProfileCase{"Bulk512", "ss-bulk-512", {GetDescriptorOf(0x0200, 255, 0x2C, {{33, 0x81}, {35, 0x00}, {36, 0x02}})}},
        ProfileCase{"CompanionBurst17", "ss-companion-burst",
                    {GetDescriptorOf(0x0200, 255, 0x2C, {{38, 6}, {39, 0x30}, {40, 0x10}})}},
        ProfileCase{"BosWithoutSuperSpeed", "ss-bos-without-ss", {GetDescriptorOf(0x0F00, 255, 12, {{4, 1}, {7, 2}})}},
        ProfileCase{"AcceptsBadDescriptor", "ss-accepts-bad-descriptor",
                    {GetDescriptorOf(0xFE00, 18, 18, {{0, 0}, {17, 0}}), GetDescriptorOf(0xFD00, 18, kStall)}},
        ProfileCase{"AcceptsBadFeature", "ss-accepts-bad-feature",
                    {DeviceFeature(3, 47, 0), DeviceFeature(1, 47, 0), DeviceFeature(3, 46, kStall)}},
        ProfileCase{"AcceptsBadConfiguration", "ss-accepts-bad-configuration",
                    {SetConfiguration(2, 0), GetConfiguration(0), SetConfiguration(3, kStall), SetConfiguration(1, 0),
                     GetConfiguration(1)}},
        ProfileCase{"SummaryNamingAConfigurationWithoutItsFunction", "ssp-summary-wrong-configuration",
                    {GetDescriptorOf(0x0F00, 255, 0x40, {{4, 5}, {42, 0x0B}, {50, 2}, {51, 0}, {52, 1}}),
                     GetDescriptorOf(0x0201, 255, 0x2C, {{5, 2}})}}),
    [](const testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rstest
