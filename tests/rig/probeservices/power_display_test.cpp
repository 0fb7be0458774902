// The power display of a USB Power Delivery device end to end: the rig
// services enumerate a device whose BOS set declares Power Delivery and a PD
// consumer port capability, and the display shows what that capability asks
// for, by which of its capability bits is set.
#include <probeservices/xhci_helper.h>

#include <rigservices/device.h>
#include <rigservices/test_services.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "probe_fixture.h"

namespace probetest {
namespace {

// The device's BOS set: USB 2.0 extension, SuperSpeed USB, Power Delivery
// (which makes it a PD device to the rig) and the PD consumer port capability
// with bmCapabilities %02X, dwMaxOperatingPower 150 and dwMaxPeakPower 200
// (both in 10 mW units).
std::string PdBench(uint8_t capabilities) {
  char bos[256];
  std::snprintf(bos, sizeof bos,
                "05 0F 36 00 04  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07  08 10 06 00 02 00 00 00  "
                "18 10 08 00 %02X 00 64 00 2C 01 00 00 96 00 00 00 C8 00 00 00 00 00 00 00",
                capabilities);
  return std::string(R"({
  "controllers": [ { "name": "Power", "slots": 8, "portResetMs": 10, "ports": [ { "protocol": "usb3", "device": "pd" } ] } ],
  "devices": { "pd": { "speed": "SS", "descriptors": {
    "device": "12 01 20 03 00 00 00 09 5C 7A 06 0D 00 01 00 00 00 01",
    "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ],
    "bos": ")") + bos + R"(" } } } })";
}

struct PowerCase {
  const char* name;
  uint8_t capabilities;
  std::vector<std::string> lines;
};

class PowerDisplayTest : public ProbeFixture, public ::testing::WithParamInterface<PowerCase> {
 protected:
  void TearDown() override {
    services.reset();
    ProbeFixture::TearDown();
  }
  CapturingLogger logger;
  std::unique_ptr<CXhciTestServices> services;
};

TEST_P(PowerDisplayTest, ShowsWhatTheConsumerPortCapabilityAsksFor) {
  const PowerCase& c = GetParam();
  StartBench(PdBench(c.capabilities).c_str());
  services = std::make_unique<CXhciTestServices>();
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  ASSERT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
  CDevice* dut = services->FindFirstDevice(CXhciTestServices::kAnyDevice);
  ASSERT_NE(dut, nullptr);
  ASSERT_TRUE(dut->IsPDDevice()) << "the Power Delivery capability makes a PD device";
  tagKX_IOPTRS context{services.get(), dut, &logger, nullptr, 0x0320};
  CXhciHelper helper(&context);
  EXPECT_EQ(helper.DisplayPowerRequirementFromPDDescriptors(), 0);
  std::vector<std::string> logged;
  for (const auto& line : logger.lines) {
    EXPECT_EQ(line.status, TEST_STATUS_INFO) << line.text;
    logged.push_back(line.text);
  }
  EXPECT_EQ(logged, c.lines);
}

const std::string kHeader = "\nDUT has PD Consumer Port Capability Descriptor\n";
const std::string kOperating = "\tdwMaxOperatingPower = 150d in 10mW units (1500)\n";
const std::string kPeak = "\tdwMaxPeakPower = 200d in 10mW units (2000)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerDisplayTest,
    ::testing::Values(
        PowerCase{"PowerDeliveryWinsOverTypeCCurrent", 0x06,
                  {kHeader, "\tConsumer port operating under USB Power Delivery\n", kOperating, kPeak}},
        PowerCase{"TypeCCurrentAlone", 0x04,
                  {kHeader, "\tConsumer port operating under USB Type-C Current\n", kOperating, kPeak}},
        PowerCase{"NeitherBitShowsOnlyTheHeader", 0x01, {kHeader}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace probetest
