// Descriptor-set devices from a bench file: what GET_STATUS reports of
// their power source.
#include <rigsim/bench.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rigsim {
namespace {

// GET_STATUS(device) bit 0 follows the bench file's "selfPowered" when it is
// given (bmAttributes of this device says bus-powered), else bmAttributes.
TEST(DescriptorSetSelfPowered, TheBenchFileDecidesGetStatusBitZero) {
  for (const char* given : {"", R"(, "selfPowered": true)", R"(, "selfPowered": false)"}) {
    const std::string text = std::string(R"({ "devices": { "d": { "speed": "HS", "descriptors": {
        "device": "12 01 00 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01",
        "configurations": ["09 02 09 00 00 01 00 80 32"])") + given + R"( } } },
      "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ] })";
    Bench bench(ParseBenchText(text, "bench.json", "."));
    DeviceModel& device = *bench.Device("d");
    device.OnAttach(UsbSpeed::High);
    device.OnBusReset();
    std::vector<uint8_t> status(2, 0xFF);
    ASSERT_EQ(device.Control({0x80, 0, 0, 0, 2}, status).kind, DeviceReply::Kind::Ack) << given;
    EXPECT_EQ(status[0], std::string(given).find("true") != std::string::npos ? 1 : 0) << given;
  }
}

}  // namespace
}  // namespace rigsim
