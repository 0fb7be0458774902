// Getting the device under test back after a failed loop-back transfer: a
// reset of the device in its slot (or the operator's power cycle), a new
// enumeration of the controller, and the device found again by its place
// and accepted only with the identity it had.
#include "hostctl/loopback.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <promptkit/gui_event.h>
#include <rigservices/test_services.h>

namespace {

constexpr uint32_t kFullSpeedSettleMs = 1000;
constexpr uint32_t kWarningBit = 0x40000000u;
constexpr const char* kResetPrompt = "Attempting to reset device.";
constexpr const char* kPowerCyclePrompt =
    "Please disconnect device, power cycle and plug the device into the original port.\nPress OK when device is "
    "plugged back in.\n";

// Closes the prompt shown for the call, whichever way the call ends (except
// the operator's ABORT, whose button closed it already).
class PromptCloser {
 public:
  explicit PromptCloser(CUserInput* input) : input_(input) {}
  ~PromptCloser() {
    if (input_ != nullptr) input_->TerminateDialog();
  }
  PromptCloser(const PromptCloser&) = delete;
  PromptCloser& operator=(const PromptCloser&) = delete;
  void Dismiss() { input_ = nullptr; }

 private:
  CUserInput* input_;
};

bool SameIdentity(CDevice& device, const TEST_DEVICE_IDENTITY& identity) {
  const TEST_DEVICE_IDENTITY found = TestDeviceIdentityOf(&device);
  return found.idVendor == identity.idVendor && found.idProduct == identity.idProduct &&
         found.iSerialNumber == identity.iSerialNumber;
}

}  // namespace

TEST_DEVICE_IDENTITY TestDeviceIdentityOf(CDevice* device) {
  TEST_DEVICE_IDENTITY identity;
  if (device == nullptr) return identity;
  device->GetVidPidSerialNumber(&identity.idVendor, &identity.idProduct, &identity.iSerialNumber);
  device->GetParentHubAddress(&identity.ParentHubAddress);
  device->GetParentHubPort(&identity.ParentHubPort);
  identity.RouteString = device->GetRouteString();
  identity.RootPortNumber = device->GetRhubPortNumber();
  return identity;
}

CDevice* ReEnumerateAll(CXHCITestSuite* suite, uint32_t speed, uint8_t tryResetFirst,
                        const TEST_DEVICE_IDENTITY& identity) {
  CXhciTestServices* services = suite ? suite->XhciServices() : nullptr;
  if (services == nullptr) return nullptr;
  CUserInput* input = suite->UserInput();
  const auto index = static_cast<int32_t>(speed);
  if (index == 1) kx::platform::SleepMs(kFullSpeedSettleMs);
  CDevice* device = services->FindFirstDevice(SpeedToDeviceType(index));

  CTUGuiEvent answered;  // outlives the prompt that may signal it
  PromptCloser closer(input);
  if (device != nullptr && tryResetFirst != 0) {
    if (input != nullptr) input->DisplayInfoToUser(kResetPrompt, 0, true, &answered, "ABORT", nullptr);
    if (answered.WaitOnEvent(0) >= 0) {
      closer.Dismiss();
      LogText(suite, kLevelError, "User aborted while device not ready.\n");
      return nullptr;
    }
    LogText(suite, kLevelInfo, "Resetting attached device\n");
    if (!device->ResetAttachedDevice()) {
      LogText(suite, kLevelInfo, "Reset device failed.\n");
      return device;
    }
  } else if (input != nullptr) {
    input->DisplayInfoToUser(kPowerCyclePrompt, 0, true, nullptr, "OK", nullptr);
  }

  const RETURN_CODE enumerated = services->Enumerate();
  if (enumerated < 0 && (static_cast<uint32_t>(enumerated) & kWarningBit) == 0) {
    LogText(suite, kLevelError, "ReEnumerateAll::Enumeration failed\n");
    return nullptr;
  }
  CDevice* found = services->FindDevice(identity.RootPortNumber, identity.RouteString);
  if (found == nullptr) {
    LogText(suite, kLevelError, "ReEnumerateAll::Could not find device under test after enumeration\n");
    return nullptr;
  }
  return SameIdentity(*found, identity) ? found : nullptr;
}
