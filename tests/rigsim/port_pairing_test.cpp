// A USB 3 root port and its USB 2 partner (one connector): a SuperSpeed
// device whose link is disabled shows up on the USB 2 side at its best USB 2
// speed and reports itself as a USB 2.10 device there; Rx.Detect and a reset
// of the USB 2 side bring it back at SuperSpeed. The same on one controller
// and across two. Also the bench-file checks of a pairing and the reset knob.
#include <rigsim/bench.h>
#include <rigsim/descriptor_device.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_devices.h"

namespace rigsim {
namespace {

using namespace portsc;

// Plugs a SuperSpeed device into a USB 3 port paired with a USB 2 port and follows it from one
// side to the other. The tests act through port functions on either controller, then read both
// ports' status words and ask the device model itself for its speed and descriptor. The order of
// steps decides the outcome: disabling the link moves the device over, and it returns only when
// the USB 2 port is reset while the USB 3 link is in Rx.Detect. The pairing checks only parse
// bench text, and the last test drives a device model with no bench around it.
uint32_t Pls(uint32_t v) { return (v & kPlsMask) >> kPlsShift; }
// The tests expect the ids 1 for full speed, 3 for high speed and 4 for SuperSpeed.
uint32_t SpeedId(uint32_t v) { return (v & kSpeedMask) >> kSpeedShift; }

// The tail of a bench text: callers put "{" and a "controllers" member ending in a comma in front,
// and the last brace here closes the whole object. ss-full-only differs from ss in a single byte
// of its BOS (0A in place of 0E), which is enough to change the speed it falls back to.
constexpr const char* kDevices = R"(
  "devices": {
    "ss": { "speed": "SS", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"],
      "bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07" } },
    "ss-full-only": { "base": "ss", "descriptors": {
      "bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0A 00 01 0A FF 07" } },
    "ss-stays-on-usb2": { "base": "ss", "staysOnUsb2AfterReset": 1 } } })";

// Where the two sides of the connector are. Controllers count from 0 and ports from 1, as in the
// calls to the bench.
struct Layout {
  const char* name;
  const char* controllers;  // the "controllers" member, device "ss" on the USB 3 port
  size_t usb3Controller;
  uint8_t usb3Port;
  size_t usb2Controller;
  uint8_t usb2Port;
};

// A plain number in usb2Pair names a port of the same controller: here port 2 is paired with port
// 1.
const Layout kOneController{
    "OneController",
    R"("controllers": [ { "ports": [ { "protocol": "usb2" }, { "protocol": "usb3", "device": "ss", "usb2Pair": 1 } ] } ],)",
    0, 2, 0, 1};
// The text form "1:2" names controller 1, port 2. The partner is deliberately not the first USB 2
// port there, so a pairing that lost its port number would be noticed.
const Layout kTwoControllers{
    "TwoControllers",
    R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss", "usb2Pair": "1:2" } ] },
                        { "ports": [ { "protocol": "usb2" }, { "protocol": "usb2" } ] } ],)",
    0, 1, 1, 2};

// Virtual time is on before the bench's controller threads start, so the
// test's sleeps let port resets finish at once.
class PortPairingTest : public ::testing::TestWithParam<Layout> {
 protected:
  PortPairingTest() {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("port pairing test");
    bench_ = std::make_unique<Bench>(
        ParseBenchText(std::string("{") + GetParam().controllers + kDevices, "pairing.json", "."));
  }
  ~PortPairingTest() override {
    // Takes things down in the reverse order of the constructor. Left to the member destructors,
    // the bench would go only after this body, with its threads still running when virtual time is
    // switched off.
    bench_.reset();
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

  uint32_t Usb3() { return Status(GetParam().usb3Controller, GetParam().usb3Port); }
  uint32_t Usb2() { return Status(GetParam().usb2Controller, GetParam().usb2Port); }
  // EXPECT is used because the helper returns a value, which ASSERT does not allow; a failed read
  // marks the test failed and it goes on with v as it is.
  uint32_t Status(size_t controller, uint8_t port) {
    uint32_t v = 0;
    EXPECT_EQ(bench_->Controller(controller).PortStatus(port, v), IoStatus::Ok);
    return v;
  }
  // Port function 4 writes the value to the port's status and control register.
  void WriteUsb3(uint32_t value) {
    uint32_t result = 0;
    bench_->Controller(GetParam().usb3Controller).PortFunction(GetParam().usb3Port, 4, value, result);
  }
  // Port function 0 starts a reset, which takes time to finish. Without the sleep, a caller would
  // read the port while the reset is still under way.
  void ResetUsb2() {
    uint32_t result = 0;
    bench_->Controller(GetParam().usb2Controller).PortFunction(GetParam().usb2Port, 0, 0, result);
    kx::platform::SleepMs(20);
  }
  // The enable bit is cleared by writing 1 to it, so kPed here disables the port. kPp must go
  // along, because a write without it would turn the port's power off.
  void DisableUsb3() { WriteUsb3(kPp | kPed); }
  // The link state field is taken only when kLws is written with it; 5 is Rx.Detect.
  void RxDetect() { WriteUsb3(kPp | kLws | (5u << kPlsShift)); }

  // The device descriptor as the device answers it now.
  std::vector<uint8_t> DeviceDescriptor() {
    std::vector<uint8_t> bytes(18);
    // Asks the model directly, so no slot or address is needed and it works on whichever side the
    // device is.
    const DeviceReply reply = bench_->Device("ss")->Control({0x80, 6, 0x0100, 0, 18}, bytes);
    EXPECT_EQ(reply.kind, DeviceReply::Kind::Ack);
    return bytes;
  }

  kx::platform::ThreadRegistration self_;
  std::unique_ptr<Bench> bench_;
};

TEST_P(PortPairingTest, ADisabledLinkMovesTheDeviceToItsUsb2Side) {
  ASSERT_EQ(Usb3() & (kCcs | kPed), kCcs | kPed);
  EXPECT_FALSE(Usb2() & kCcs);

  DisableUsb3();
  const uint32_t usb3 = Usb3();
  EXPECT_FALSE(usb3 & (kCcs | kPed));
  EXPECT_EQ(Pls(usb3), link_state::kDisabled);
  const uint32_t usb2 = Usb2();
  // kPed is in the mask but not in the expected value: a USB 2 port becomes enabled only through a
  // reset.
  EXPECT_EQ(usb2 & (kCcs | kCsc | kPed), kCcs | kCsc) << "connected, waiting for its reset";
  EXPECT_EQ(SpeedId(usb2), 3u) << "high speed";

  ResetUsb2();
  EXPECT_EQ(Usb2() & (kCcs | kPed), kCcs | kPed) << "the link is still disabled: the device stays on USB 2";
  const std::shared_ptr<DeviceModel> device = bench_->Device("ss");
  EXPECT_EQ(device->LinkSpeed(), UsbSpeed::High);
  EXPECT_EQ(device->State(), DeviceState::Default);
  const std::vector<uint8_t> descriptor = DeviceDescriptor();
  // The field is little-endian: 0x10 | 0x02 << 8 is 0x0210. The bench text has 20 03 at these
  // bytes and 09 at byte 7, so the model changes its answer while it is on USB 2.
  EXPECT_EQ(descriptor[2] | descriptor[3] << 8, 0x0210) << "bcdUSB on the USB 2 side";
  EXPECT_EQ(descriptor[7], 64) << "endpoint zero at high speed";
}

TEST_P(PortPairingTest, RxDetectAndAUsb2ResetBringItBackAtSuperSpeed) {
  DisableUsb3();
  ResetUsb2();
  // This alone moves nothing. The reset before it came while the link was disabled and does not
  // count, so a second one is needed below.
  RxDetect();
  EXPECT_EQ(Pls(Usb3()), link_state::kRxDetect);
  EXPECT_FALSE(Usb3() & kCcs) << "the device waits for its USB 2 side to be reset";

  ResetUsb2();
  const uint32_t usb3 = Usb3();
  EXPECT_EQ(usb3 & (kCcs | kPed | kCsc), kCcs | kPed | kCsc);
  EXPECT_EQ(Pls(usb3), link_state::kU0);
  EXPECT_EQ(SpeedId(usb3), 4u);
  EXPECT_EQ(Usb2() & (kCcs | kCsc), kCsc) << "gone from the USB 2 side";
  EXPECT_EQ(bench_->Device("ss")->LinkSpeed(), UsbSpeed::Super);
  // Back at SuperSpeed, the device answers with its declared bytes again.
  EXPECT_EQ(DeviceDescriptor(), testing::kSsDevice);

  // And the next disable sends it back again.
  DisableUsb3();
  EXPECT_TRUE(Usb2() & kCcs);
}

TEST_P(PortPairingTest, UnpluggingTheUsb2SideTakesTheDeviceOffTheConnector) {
  DisableUsb3();
  // Detach and Attach return an error or nothing, so false means success. The USB 2 port is the
  // one named, yet the USB 3 port must lose its device too, as the next checks show.
  ASSERT_FALSE(bench_->Detach(GetParam().usb2Controller, GetParam().usb2Port));
  EXPECT_FALSE(Usb2() & kCcs);
  EXPECT_EQ(bench_->Controller(GetParam().usb3Controller).PluggedDevice(GetParam().usb3Port), nullptr);
  EXPECT_FALSE(bench_->Attach(GetParam().usb3Controller, GetParam().usb3Port, "ss")) << "free to plug in again";
  EXPECT_TRUE(Usb3() & kCcs);
}

TEST_P(PortPairingTest, ADeviceDeclaringFullSpeedFallsBackAtFullSpeed) {
  // Both layouts start with ss plugged in, so the port has to be freed before another device can
  // go in.
  ASSERT_FALSE(bench_->Detach(GetParam().usb3Controller, GetParam().usb3Port));
  ASSERT_FALSE(bench_->Attach(GetParam().usb3Controller, GetParam().usb3Port, "ss-full-only"));
  DisableUsb3();
  EXPECT_EQ(SpeedId(Usb2()), 1u) << "full speed";
}

// A device that stays on its USB 2 side the first time it could return: the
// USB 2 reset with the SuperSpeed link in Rx.Detect leaves it connected at
// high speed on the USB 2 port; the resets while the link is disabled do not
// count, and the next reset brings it back.
TEST_P(PortPairingTest, ADeviceThatStaysOnUsb2ComesBackAtHighSpeedOnce) {
  ASSERT_FALSE(bench_->Detach(GetParam().usb3Controller, GetParam().usb3Port));
  ASSERT_FALSE(bench_->Attach(GetParam().usb3Controller, GetParam().usb3Port, "ss-stays-on-usb2"));
  DisableUsb3();
  ResetUsb2();
  ResetUsb2();
  RxDetect();
  // The first reset that could bring the device back uses up its staysOnUsb2AfterReset of 1, so
  // the one after this succeeds.
  ResetUsb2();
  EXPECT_FALSE(Usb3() & kCcs) << "no SuperSpeed connection";
  EXPECT_EQ(Usb2() & (kCcs | kPed), kCcs | kPed);
  EXPECT_EQ(SpeedId(Usb2()), 3u) << "high speed";
  EXPECT_EQ(bench_->Device("ss-stays-on-usb2")->LinkSpeed(), UsbSpeed::High);

  ResetUsb2();
  EXPECT_EQ(Usb3() & (kCcs | kPed), kCcs | kPed) << "the second chance brings it back";
  EXPECT_EQ(bench_->Device("ss-stays-on-usb2")->LinkSpeed(), UsbSpeed::Super);
}

// Runs every PortPairingTest once per layout. The layout's name becomes part of the test name, so
// it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, PortPairingTest, ::testing::Values(kOneController, kTwoControllers),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

// ---- the bench file ----

struct PairingFileCase {
  const char* name;
  const char* controllers;
  const char* problem;  // part of the error
};

class PairingFileTest : public ::testing::TestWithParam<PairingFileCase> {};

TEST_P(PairingFileTest, RefusesAPairingThatCannotBe) {
  const std::string text = std::string("{") + GetParam().controllers + kDevices;
  try {
    ParseBenchText(text, "pairing.json", ".");
    FAIL() << "accepted";
  } catch (const BenchFileError& error) {
    // Only a part of the message is compared, so the text around it, such as the port's location,
    // can change freely.
    EXPECT_NE(error.Problem().find(GetParam().problem), std::string::npos) << error.what();
  }
}

// Each text breaks one rule only, so the expected message does not depend on the order of the
// checks. In FromUsb2, for instance, the partner is a proper USB 2 port and only the port
// declaring the pair is wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairingFileTest,
    ::testing::Values(
        PairingFileCase{"FromUsb2", R"("controllers": [ { "ports": [ { "protocol": "usb2", "usb2Pair": 2 }, { "protocol": "usb2" } ] } ],)",
                        "only a USB 3 port has a USB 2 partner"},
        PairingFileCase{"ToUsb3", R"("controllers": [ { "ports": [ { "protocol": "usb3", "usb2Pair": 2 }, { "protocol": "usb3" } ] } ],)",
                        "the partner must be a USB 2 port"},
        PairingFileCase{"NoSuchPort", R"("controllers": [ { "ports": [ { "protocol": "usb3", "usb2Pair": 9 } ] } ],)",
                        "has no port 9"},
        PairingFileCase{"NoSuchController", R"("controllers": [ { "ports": [ { "protocol": "usb3", "usb2Pair": "3:1" } ] } ],)",
                        "no controller 3"},
        PairingFileCase{"NotALocation", R"("controllers": [ { "ports": [ { "protocol": "usb3", "usb2Pair": "1:x" } ] } ],)",
                        "is not <controller>:<port>"},
        PairingFileCase{"PartnerTaken",
                        R"("controllers": [ { "ports": [ { "protocol": "usb3", "usb2Pair": 3 }, { "protocol": "usb3", "usb2Pair": 3 },
                                                         { "protocol": "usb2" } ] } ],)",
                        "paired with another USB 3 port already"},
        PairingFileCase{"PartnerHasADevice",
                        R"("controllers": [ { "ports": [ { "protocol": "usb3", "usb2Pair": 2 }, { "protocol": "usb2", "device": "ss" } ] } ],)",
                        "has a device of its own"}),
    [](const ::testing::TestParamInfo<PairingFileCase>& info) { return info.param.name; });

// ---- the reset knob ----

TEST(SilentAfterResetTest, TheNthResetIsTheOneTheDeviceDoesNotComeBackFrom) {
  DescriptorDevice device("dut", UsbSpeed::Super, testing::SsDescriptors());
  device.SetSilentAfterReset(2);
  device.OnAttach(UsbSpeed::Super);
  std::vector<uint8_t> bytes(18);
  const SetupPacket getDevice{0x80, 6, 0x0100, 0, 18};
  // Anything but an Ack counts as silence. The lambda reuses one buffer, whose contents are not
  // looked at.
  const auto answers = [&] { return device.Control(getDevice, bytes).kind == DeviceReply::Kind::Ack; };
  device.OnBusReset();
  EXPECT_TRUE(answers()) << "first reset";
  device.OnBusReset();
  EXPECT_FALSE(answers()) << "second reset: silent";
  // The device is attached anew as well as reset before it is asked again, as after a replug.
  device.OnAttach(UsbSpeed::Super);
  device.OnBusReset();
  EXPECT_TRUE(answers()) << "the reset after it brings the device back";
}

}  // namespace
}  // namespace rigsim
