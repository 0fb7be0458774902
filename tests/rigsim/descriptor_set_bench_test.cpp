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

// GET_DESCRIPTOR to an interface (bmRequestType 0x81): the HID descriptor
// that follows the interface in the configuration and the bench file's
// report descriptor for that interface number; anything else stalls.
struct ClassDescriptorCase {
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
  std::vector<uint8_t> expected;  // empty: the request stalls
};

TEST(DescriptorSetClassDescriptors, ServedByInterfaceNumberOnceConfigured) {
  const std::string text = R"({ "devices": { "d": { "speed": "FS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01",
      "configurations": ["09 02 2B 00 02 01 00 80 32 09 04 00 00 01 03 01 02 00 09 21 11 01 00 01 22 07 00 07 05 81 03 08 00 0A 09 04 01 00 00 FF 00 00 00"],
      "reports": { "0": "05 01 09 02 A1 01 C0" } } } },
    "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ] })";
  Bench bench(ParseBenchText(text, "bench.json", "."));
  DeviceModel& device = *bench.Device("d");
  device.OnAttach(UsbSpeed::Full);
  device.OnBusReset();
  std::vector<uint8_t> data(64);
  EXPECT_EQ(device.Control({0x81, 6, 0x2100, 0, 64}, data).kind, DeviceReply::Kind::Stall)
      << "no interface exists before SET_CONFIGURATION";
  std::vector<uint8_t> none;
  ASSERT_EQ(device.Control({0x00, 5, 3, 0, 0}, none).kind, DeviceReply::Kind::Ack);  // SET_ADDRESS
  ASSERT_EQ(device.Control({0x00, 9, 1, 0, 0}, none).kind, DeviceReply::Kind::Ack);  // SET_CONFIGURATION

  const std::vector<uint8_t> hid = {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x07, 0x00};
  const std::vector<uint8_t> report = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0};
  const ClassDescriptorCase cases[] = {
      {0x2100, 0, 64, hid},
      {0x2200, 0, 64, report},
      {0x2200, 0, 4, {0x05, 0x01, 0x09, 0x02}},  // short wLength
      {0x2100, 1, 64, {}},                       // interface 1 has no HID descriptor
      {0x2200, 1, 64, {}},                       // nor a report descriptor
      {0x2200, 2, 64, {}},                       // no interface 2
      {0x2200, 0x100, 64, {}},                   // wIndex beyond an interface number
      {0x2300, 0, 64, {}},                       // physical descriptors: none
  };
  for (const ClassDescriptorCase& c : cases) {
    std::vector<uint8_t> buffer(c.wLength, 0xEE);
    const DeviceReply reply = device.Control({0x81, 6, c.wValue, c.wIndex, c.wLength}, buffer);
    const std::string where = "wValue " + std::to_string(c.wValue) + " wIndex " + std::to_string(c.wIndex);
    if (c.expected.empty()) {
      EXPECT_EQ(reply.kind, DeviceReply::Kind::Stall) << where;
      continue;
    }
    ASSERT_EQ(reply.kind, DeviceReply::Kind::Ack) << where;
    buffer.resize(reply.length);
    EXPECT_EQ(buffer, c.expected) << where;
  }
}

TEST(DescriptorSetClassDescriptors, BadReportEntriesAreClearErrors) {
  for (const char* reports : {R"({ "x": "05 01" })", R"({ "0": 5 })", R"({ "0": "05 0" })", R"([ "05 01" ])"}) {
    const std::string text = std::string(R"({ "devices": { "d": { "speed": "FS", "descriptors": {
        "device": "12 01 00 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01",
        "configurations": ["09 02 09 00 00 01 00 80 32"], "reports": )") + reports + R"( } } },
      "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ] })";
    EXPECT_THROW(ParseBenchText(text, "bench.json", "."), BenchFileError) << reports;
  }
}

}  // namespace
}  // namespace rigsim
