// The exports over what a caller hands them, without a rig: the wrapper given
// no context refuses it, and the set-up called by another module with a
// helper that lacks the hub or the operator ends with its own failure, never
// by reaching through the missing object.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <hshub/checks.h>
#include <hshub/exports.h>
#include <kxtest/capture_logger.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>

namespace {

constexpr uint8_t kPorts = 4;
constexpr uint32_t kPortSuspendRow = 10;

bool Logged(const CaptureLogger& logger, const std::string& text) {
  return logger.All().find(text) != std::string::npos;
}

// No context at all: every object is missing, and the test ends aborted
// without a logger to start it on or to write to; a context with only its
// logger names each missing object there.
TEST(WrapperExportTest, AMissingContextIsRefusedWithoutTouchingIt) {
  EXPECT_EQ(HUB_Test_Wrapper(nullptr, 1, 1000, kPorts, hshub::kind::kAnyDevice, hshub::kind::kNoDevice, 2, 0,
                             kPortSuspendRow),
            hshub::kAborted);
  CaptureLogger logger;
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0};
  EXPECT_FALSE(TestStatusPassed(HUB_Test_Wrapper(&context, 1, 1000, kPorts, hshub::kind::kAnyDevice,
                                                 hshub::kind::kNoDevice, 2, 0, kPortSuspendRow)));
  for (const char* refusal : {"No Test Services Object \n", "No User Input Object \n", "No Test Device Object \n"})
    EXPECT_TRUE(Logged(logger, refusal)) << refusal << "\n" << logger.All();
  EXPECT_FALSE(Logged(logger, "No Logger Object")) << logger.All();
}

// A hub object of four ports that no rig answers: it cannot power its ports
// or say what is connected.
std::unique_ptr<CHubDevice> UnreachableHub() {
  _USB_DEVICE_DESCRIPTOR descriptor{};
  descriptor.bDeviceClass = 9;
  return std::make_unique<CHubDevice>(nullptr, 2, &descriptor, UsbHighSpeed, 0, 1, 0, 0, 1, nullptr, kPorts);
}

// Without an operator the population prompt cannot be shown: the set-up
// takes that as a population not made, as when the operator ends the prompt.
TEST(SetUpExportTest, WithoutAnOperatorAPopulationThatIsNeededFails) {
  const std::unique_ptr<CHubDevice> hub = UnreachableHub();
  CaptureLogger logger;
  tagKX_IOPTRS context{nullptr, hub.get(), &logger, nullptr, 0x0200};
  CXhciHelper helper(&context);
  EXPECT_EQ(KXHub_InitializeHubPorts(&helper, 1, kPorts, static_cast<tagTS_DEVICE_TYPE>(hshub::kind::kAnyDevice),
                                     static_cast<tagTS_DEVICE_TYPE>(hshub::kind::kNoDevice), 2, 0, true),
            hshub::kFailure);
  EXPECT_TRUE(Logged(logger, "User failed to populate ports correctly\n")) << logger.All();
}

// A device under test that is no hub has no port objects: a set-up with
// ports fails at the first one; one with none has nothing to do, and its
// drain of the change endpoint finds no hub to read.
TEST(SetUpExportTest, ADeviceThatIsNoHubHasNoPortsToSetUp) {
  _USB_DEVICE_DESCRIPTOR descriptor{};
  CDevice device(nullptr, 3, &descriptor, UsbHighSpeed, 0, 1, 0, 0, 2, nullptr);
  for (const uint8_t ports : {uint8_t{2}, uint8_t{0}}) {
    CaptureLogger logger;
    tagKX_IOPTRS context{nullptr, &device, &logger, nullptr, 0x0200};
    CXhciHelper helper(&context);
    const RETURN_CODE result =
        KXHub_InitializeHubPorts(&helper, 1, ports, static_cast<tagTS_DEVICE_TYPE>(hshub::kind::kNoDevice),
                                 static_cast<tagTS_DEVICE_TYPE>(hshub::kind::kNoDevice), 2, 0, true);
    if (ports == 0) {
      EXPECT_EQ(result, 0) << logger.All();
    } else {
      EXPECT_EQ(result, hshub::kFailure);
      EXPECT_TRUE(Logged(logger, "Could not get the hub port object for port number : 1\n")) << logger.All();
    }
  }
}

}  // namespace
