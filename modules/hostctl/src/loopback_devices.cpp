// Finding the compliance test device a loop-back test needs: of a speed, at a
// number of hub tiers below the root port, or one of each speed for mixed
// traffic; switching a MUTT at the right place to the wanted speed; asking
// the operator to attach the device otherwise; and the way back from
// primitive to normal mode.
#include "hostctl/loopback.h"

#include "hostctl/access.h"
#include "hostctl/exception.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"
#include "hostctl/suite_start.h"

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/formatting.h>
#include <platform/clock.h>
#include <rigservices/host_controller.h>
#include <rigservices/port.h>
#include <rigservices/test_device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>
#include <rigservices/xhci_ts_interface.h>

#include <array>

namespace {

// Looks for a compliance device through the rig services and, when it is missing, tries to produce
// one before giving up. RequireTestDevice and RequireTestDeviceBehindHubs fill a
// DEVICE_REQUIREMENT with callbacks, and RunDeviceRequirement runs them.
// RequireMixedTrafficDevices has its own loop, which counts four speeds at once and switches no
// MUTT. The device walks keep their position in the services object, so a nested walk such as
// LogAttachedDevices must be the last thing done before leaving a loop. NormalModeReady has to run
// before these searches, which depend on the device tree of normal mode.
constexpr uint32_t kAttempts = 3;
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;
constexpr uint32_t kMuttSpeedSettleMs = 500;
constexpr uint32_t kMuttReconnectWaitMs = 4000;
constexpr uint32_t kFoundSpeedCount = 4;  // low, full, high, SuperSpeed
constexpr RETURN_CODE kGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
// The same bits as kGeneralFailure, but unsigned, because RequireMixedTrafficDevices returns a
// status and not a RETURN_CODE.
constexpr uint32_t kNotFound = 0x80000000u;

KXLogger* LoggerOf(CXHCITestSuite* suite) { return suite ? suite->GetLogger() : nullptr; }

// Null is an ordinary result here, for a missing suite as well as for missing services, so callers
// test it before use.
CXhciTestServices* ServicesOf(CXHCITestSuite* suite) { return suite ? suite->XhciServices() : nullptr; }

bool EmbeddedHsHub(CXhciTestServices* services) {
  CHostController* controller = services ? services->GetCurrentHostController() : nullptr;
  return controller != nullptr && controller->HasEmbeddedHub();
}

// Depth 0 means plugged directly into a host controller port; each hub tier in between adds one.
uint32_t HubDepthOf(const CDevice& device) { return HubDepthOfRouteString(device.GetRouteString()); }

int32_t SpeedIndexOf(const CDevice& device) {
  // Starts as low speed because the result of the query is not checked: a call that writes nothing
  // leaves index 0.
  _USB_DEVICE_SPEED speed = UsbLowSpeed;
  device.GetDeviceSpeed(&speed);
  return static_cast<int32_t>(speed);
}

void EnumerateAgain(CXHCITestSuite* suite) {
  // The enumeration result is dropped; the search that follows shows whether the device is there.
  if (CXhciTestServices* services = ServicesOf(suite)) services->Enumerate();
}

// The first MUTT that `at` accepts is switched to the speed; the walk ends
// with it whatever happened.
template <typename Accept>
bool SwitchFirstMutt(CXHCITestSuite* suite, int32_t speed, bool firstOnly, Accept at) {
  CXhciTestServices* services = ServicesOf(suite);
  if (services == nullptr) return false;
  // With firstOnly the step yields null, so the walk ends after one MUTT even if `at` turns it
  // down. Otherwise FindNextMUTT continues until one is accepted.
  for (CTestDevice* mutt = services->FindFirstMUTT(); mutt != nullptr;
       mutt = firstOnly ? nullptr : services->FindNextMUTT()) {
    if (at(*mutt)) return ChangeSuperMuttSpeed(suite, mutt, speed);
  }
  return false;
}

// One requirement in the order the attempts take: search, MUTT, and before
// the later attempts the operator's answer and a new enumeration.
DEVICE_REQUIREMENT Requirement(CXHCITestSuite* suite, int32_t speed, std::string prompt) {
  // find and switchMutt stay unset here; the caller must fill both before RunDeviceRequirement
  // calls them.
  DEVICE_REQUIREMENT r;
  r.prompt = std::move(prompt);
  // False for low speed, so RunDeviceRequirement never calls switchMutt then and a low-speed
  // device has to be plugged in by the operator.
  r.mayUseMutt = SpeedToDeviceType(speed) != TS_LS_DEVICE;
  r.askTryAgain = [suite](const std::string& text) { return AskTryAgainOrAbort(suite, text); };
  r.enumerate = [suite] { EnumerateAgain(suite); };
  return r;
}

}  // namespace

// Returns the first device find() yields, or null after three attempts or as soon as the operator
// declines. In the worst case that is two prompts, six searches and five enumerations: two after
// the prompts and three after MUTT switches.
CTestDevice* RunDeviceRequirement(const DEVICE_REQUIREMENT& requirement) {
  for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    // The first attempt goes without a prompt, so a device that is already attached, or a MUTT
    // that can be switched, never bothers the operator.
    if (attempt > 0) {
      if (!requirement.askTryAgain(requirement.prompt)) return nullptr;
      requirement.enumerate();
    }
    if (CTestDevice* device = requirement.find()) return device;
    if (requirement.mayUseMutt && requirement.switchMutt()) {
      // A switched MUTT has reconnected, so the old enumeration no longer describes it; the second
      // search needs a fresh one.
      requirement.enumerate();
      if (CTestDevice* device = requirement.find()) return device;
    }
  }
  return nullptr;
}

bool AskTryAgainOrAbort(CXHCITestSuite* suite, const std::string& prompt) {
  CUserInput* input = suite ? suite->UserInput() : nullptr;
  // With nobody to ask, the answer counts as an abort, which ends the caller's attempts instead of
  // repeating them unchanged.
  if (input == nullptr) return false;
  bool tryAgain = false;
  const RETURN_CODE asked =
      input->GetBooleanDecision(prompt.c_str(), "Try Again", "Abort Test", &tryAgain, kNoTimeout, nullptr, nullptr);
  // Both halves are needed: a dialog that failed is an abort, whatever tryAgain holds.
  return asked >= 0 && tryAgain;
}

// Finds a device of this speed exactly hubDepth tiers down, not at least that deep. With an
// embedded high-speed hub, speed 2 and hubDepth 1 become depth 2, while speed 3 stays at depth 1.
CTestDevice* RequireTestDeviceBehindHubs(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth) {
  const tagTS_DEVICE_TYPE kind = SpeedToDeviceType(speed);
  uint32_t depth = hubDepth;
  // An embedded high-speed hub puts one more tier above every USB 2 device.
  if (speed != 3 && speed != 4 && EmbeddedHsHub(ServicesOf(suite))) {
    LogEmbeddedHsHubAllowance(LoggerOf(suite));
    ++depth;
  }
  // Built after the adjustment of depth, so the prompt, the search and the MUTT filter all use the
  // same number.
  DEVICE_REQUIREMENT r = Requirement(
      suite, speed,
      std::string(CFormattedString().Format("Test requires Hub Depth %d and %s Speed Test Device",
                                            static_cast<int>(depth), GetDeviceSpeedName(speed))));
  // Captures by value, so the callback holds the adjusted depth and depends on no local variable
  // of this function.
  r.find = [=] { return FindComplianceDeviceAtHubDepth(suite, kind, speed, depth); };
  r.switchMutt = [=] {
    // Passes over MUTTs at other depths, since changing their speed could not meet the
    // requirement.
    return SwitchFirstMutt(suite, speed, false, [depth](const CTestDevice& m) { return HubDepthOf(m) == depth; });
  };
  return RunDeviceRequirement(r);
}

// Accepts a device at any hub depth; RequireTestDeviceBehindHubs is the variant that checks the
// place.
CTestDevice* RequireTestDevice(CXHCITestSuite* suite, uint32_t speed) {
  const auto index = static_cast<int32_t>(speed);
  const tagTS_DEVICE_TYPE kind = SpeedToDeviceType(index);
  DEVICE_REQUIREMENT r = Requirement(
      suite, index,
      std::string(CFormattedString().Format("Test requires %s Speed Test Device", GetDeviceSpeedName(index))));
  r.find = [=] { return FindComplianceDevice(suite, kind, index); };
  // Takes the first MUTT wherever it sits. If its switch fails, no other MUTT is tried in this
  // attempt.
  r.switchMutt = [=] { return SwitchFirstMutt(suite, index, true, [](const CTestDevice&) { return true; }); };
  return RunDeviceRequirement(r);
}

// Returns 1 when the expected depth holds exactly one compliance device of each speed index 0 to
// 3, otherwise 0x80000000. The mixed traffic test carries this value on into its final status.
uint32_t RequireMixedTrafficDevices(CXHCITestSuite* suite) {
  CXhciTestServices* services = ServicesOf(suite);
  KXLogger* logger = LoggerOf(suite);
  uint32_t depth = 1;
  if (EmbeddedHsHub(services)) {
    LogEmbeddedHsHubAllowance(logger);
    depth = 2;
  }
  for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      CUIUpdate::DoUpdate(false, false);
      const std::string prompt(CFormattedString().Format(
          "Test requires Hub Depth %d \n\t%d LS device\n\t%d FS device\n\t%d HS device\n\t%d SS device\n",
          static_cast<int>(depth), 1, 1, 1, 1));
      if (!AskTryAgainOrAbort(suite, prompt)) return kNotFound;
      EnumerateAgain(suite);
    }
    // Without services nothing can be counted, so the attempt is used up and the operator is asked
    // again until the attempts run out.
    if (services == nullptr) continue;
    // Zeroed for each attempt, so devices counted before the operator replugged something are not
    // added to the new count.
    std::array<uint32_t, kFoundSpeedCount> counted{};
    CDevice* device = services->FindFirstDevice(CXhciTestServices::kAnyDevice);
    if (device == nullptr) LogFormatted(logger, kLevelInfo, "No Orvane Compliance device not found\n");
    for (; device != nullptr; device = services->FindNextDevice()) {
      const uint32_t deviceDepth = HubDepthOf(*device);
      const int32_t speed = SpeedIndexOf(*device);
      if (!device->IsTestDevice()) {
        LogFormatted(logger, kLevelInfo, "Found %s speed non-Compliance device HubDepth %d\n",
                     GetDeviceSpeedName(speed), static_cast<int>(deviceDepth));
        continue;
      }
      LogFormatted(logger, kLevelInfo, "Found %s speed Orvane Compliance device HubDepth %d\n",
                   GetDeviceSpeedName(speed), static_cast<int>(deviceDepth));
      // A compliance device at another depth is logged and left out of the count, but does not
      // spoil the attempt by itself.
      if (deviceDepth != depth) {
        LogFormatted(logger, kLevelInfo, "%s Compliance device must be plugged in behind %d HS hub(s)\n",
                     GetDeviceSpeedName(speed), static_cast<int>(depth));
      } else if (speed >= 0 && speed < static_cast<int32_t>(kFoundSpeedCount)) {
        // The range check above protects this index: a device with speed index 4, for example, is
        // logged but has no counter.
        ++counted[static_cast<size_t>(speed)];
      }
    }
    bool oneOfEach = true;
    // Demands exactly one, so counts of 1, 1, 1, 1 pass while 2, 1, 1, 1 fail just as 0, 1, 1, 1
    // do.
    for (uint32_t n : counted) oneOfEach = oneOfEach && n == 1;
    if (oneOfEach) {
      LogAttachedDevices(suite);
      return 1;
    }
  }
  return kNotFound;
}

// Returns the first compliance device of this kind whose depth equals hubDepth, or null. Those at
// the wrong depth are logged with the place they should be in, which tells the operator what to
// move before the next attempt.
CTestDevice* FindComplianceDeviceAtHubDepth(CXHCITestSuite* suite, tagTS_DEVICE_TYPE kind, int32_t speed,
                                            uint32_t hubDepth) {
  CXhciTestServices* services = ServicesOf(suite);
  KXLogger* logger = LoggerOf(suite);
  const char* name = GetDeviceSpeedName(speed);
  // Null services give a null first device, so neither the loop body nor the step ever uses the
  // null pointer.
  for (CDevice* device = services ? services->FindFirstDevice(kind) : nullptr; device != nullptr;
       device = services->FindNextDevice()) {
    auto* testDevice = dynamic_cast<CTestDevice*>(device);
    if (testDevice == nullptr) continue;
    const uint32_t depth = HubDepthOf(*testDevice);
    if (!testDevice->IsTestDevice()) {
      LogFormatted(logger, kLevelInfo, "Found %s speed non-Compliance device HubDepth %d\n", name,
                   static_cast<int>(depth));
      continue;
    }
    LogFormatted(logger, kLevelInfo, "Found %s speed Orvane Compliance device HubDepth %d\n", name,
                 static_cast<int>(depth));
    if (depth == hubDepth) {
      // Restarts the device walk on the same services object. That does no harm because the
      // function returns at once; continuing the loop afterwards would resume from the wrong
      // position.
      LogAttachedDevices(suite);
      return testDevice;
    }
    if (hubDepth != 0) {
      LogFormatted(logger, kLevelInfo, "Compliance device must be plugged in behind %d HS hub(s)\n",
                   static_cast<int>(hubDepth));
    } else {
      LogFormatted(logger, kLevelInfo, "Compliance device must be plugged in directly to host controller port\n");
    }
  }
  LogFormatted(logger, kLevelInfo, "%s speed Orvane Compliance device not found\n", name);
  return nullptr;
}

// The same search as FindComplianceDeviceAtHubDepth without the depth test: the first compliance
// device of the kind wins.
CTestDevice* FindComplianceDevice(CXHCITestSuite* suite, tagTS_DEVICE_TYPE kind, int32_t speed) {
  CXhciTestServices* services = ServicesOf(suite);
  KXLogger* logger = LoggerOf(suite);
  const char* name = GetDeviceSpeedName(speed);
  for (CDevice* device = services ? services->FindFirstDevice(kind) : nullptr; device != nullptr;
       device = services->FindNextDevice()) {
    auto* testDevice = dynamic_cast<CTestDevice*>(device);
    if (testDevice == nullptr) continue;
    if (!testDevice->IsTestDevice()) {
      LogFormatted(logger, kLevelInfo, "Found %s speed non-Compliance device \n", name);
      continue;
    }
    LogFormatted(logger, kLevelInfo, "Found %s speed Orvane Compliance device \n", name);
    LogAttachedDevices(suite);
    return testDevice;
  }
  LogFormatted(logger, kLevelInfo, "%s speed Orvane Compliance device not found\n", name);
  return nullptr;
}

// Sets the new speed, waits 500 ms, makes the device reconnect and waits another 4 seconds. True
// means that both commands were accepted, not that the device came back; the caller must enumerate
// and search again to learn that.
bool ChangeSuperMuttSpeed(CXHCITestSuite* suite, CDevice* device, int32_t speed) {
  KXLogger* logger = LoggerOf(suite);
  LogFormatted(logger, kLevelInfo, "Changing SuperMUTT device speed to %s\n", GetDeviceSpeedName(speed));
  auto* mutt = dynamic_cast<CTestDevice*>(device);
  // Also catches a null device, because dynamic_cast of a null pointer gives null.
  if (mutt == nullptr) {
    LogFormatted(logger, kLevelError, "Internal error - this is not a compliance device.\n");
    return false;
  }
  if (mutt->SetMUTTSpeed(static_cast<_USB_DEVICE_SPEED>(speed)) < 0) {
    LogFormatted(logger, kLevelError, "Failed to set device speed of MUTT.\n");
    return false;
  }
  // The pause lies between the two commands, so the reconnect is not sent straight after the speed
  // change.
  kx::platform::SleepMs(kMuttSpeedSettleMs);
  if (mutt->Reconnect() < 0) {
    LogFormatted(logger, kLevelError, "MUTT Reconnect command failed.\n");
    return false;
  }
  LogFormatted(logger, kLevelInfo, "Waiting 4 seconds for MUTT to reconnect at new speed.\n");
  CUIUpdate::DoUpdate(false, false);
  kx::platform::SleepMs(kMuttReconnectWaitMs);
  return true;
}

// Logs every device the services list, of any speed and compliance or not. It moves the shared
// walk position, so a caller in the middle of its own walk must not go on with it.
void LogAttachedDevices(CXHCITestSuite* suite) {
  CXhciTestServices* services = ServicesOf(suite);
  KXLogger* logger = LoggerOf(suite);
  for (CDevice* device = services ? services->FindFirstDevice(CXhciTestServices::kAnyDevice) : nullptr;
       device != nullptr; device = services->FindNextDevice()) {
    CPort* root = services->GetRootPortForDevice(device);
    // Keeps the low 8 bits of the port number; 0 stands for a device whose root port was not
    // found.
    const int port = root ? (root->GetPortNumber() & 0xFF) : 0;
    LogFormatted(logger, kLevelInfo,
                 "\nDevice speed:%s   \n\tIsTestDevice:%d    \n\tIsHubDevice:%d  \n\tRouteString 0x%x\n\n\tHostPortNumber "
                 "%d\n",
                 GetDeviceSpeedName(SpeedIndexOf(*device)), device->IsTestDevice() ? 1 : 0,
                 device->IsHubDevice() ? 1 : 0, device->GetRouteString(), port);
    const auto* testDevice = dynamic_cast<const CTestDevice*>(device);
    // The firmware revision is read from MUTT types alone; other devices get just the general
    // line.
    if (testDevice != nullptr && testDevice->IsMuttType())
      LogFormatted(logger, kLevelInfo, "\n\tSuperMUTT-compatible firmware version is %x\n",
                   static_cast<unsigned>(testDevice->GetMUTTFirmwareRev()));
  }
  CUIUpdate::DoUpdate(false, false);
}

// Leaves primitive mode, selects the current controller again and then checks the driver version.
// The first failing step ends it with that step's code. noDeviceIsSuccess goes to the controller
// selection.
RETURN_CODE SetUpNormalMode(CXHCITestSuite* suite, bool noDeviceIsSuccess) {
  CXhciTestServices* services = ServicesOf(suite);
  if (services == nullptr) return kGeneralFailure;
  CXHCITSInterface* iface = nullptr;
  try {
    iface = GetXhciTSInterface(suite);
  } catch (const CXHCITestException&) {
    return kGeneralFailure;  // not the xHCI test stack: said where it was found
  }
  const RETURN_CODE normal = iface->SetPrimitiveMode(false);
  // Tests the sign, so a code with bit 31 set ends the function even if it has further bits.
  if (normal < 0) {
    LogText(suite, kLevelError, "Failed to set normal mode.\n");
    return normal;
  }
  const RETURN_CODE selected =
      services->SelectHostController(services->GetCurrentHostController(), noDeviceIsSuccess, false);
  if (selected < 0) {
    LogText(suite, kLevelError, "Failed to select host controller.\n");
    return selected;
  }
  // The controller's interface may have changed with the selection.
  try {
    // The version check must use this newly fetched pointer, not the one from before the
    // selection.
    iface = GetXhciTSInterface(suite);
  } catch (const CXHCITestException&) {
    return kGeneralFailure;
  }
  return CheckDriverVersion(*suite, *iface,
                            "Incorrect driver version %02x.%02x.%02x.%02x.  Expecting %02x.%02x.%02x.%02x.  Please "
                            "update compliance driver.\n");
}

// A stack an earlier test left in primitive mode has no device tree: the
// loop-back tests need the normal one. Without an xHCI interface there is
// nothing to switch; the device requirement then finds nothing. A bus that
// an earlier test left empty is switched all the same: the requirement asks
// the operator for the device.
bool NormalModeReady(CXHCITestSuite* suite) {
  // suite must not be null here; the TD 5.19 and TD 5.24 tests reject a null suite before they
  // call.
  CXhciTestServices* services = suite->XhciServices();
  CXHCITSInterface* iface = nullptr;
  try {
    // An interface of another type gives null, which counts as ready below, whereas
    // SetUpNormalMode treats a missing xHCI interface as a failure.
    iface = services ? dynamic_cast<CXHCITSInterface*>(services->GetTSInterface()) : nullptr;
  } catch (const std::exception&) {
    return true;  // no interface selected
  }
  if (iface == nullptr || !iface->PrimitiveMode()) return true;
  // Passes true so that an empty bus does not fail the switch.
  return IsSuccessCode(SetUpNormalMode(suite, true));
}

// Reads the version of the endpoint's parent device count times and discards the answers. A
// missing endpoint or parent makes it do nothing, and failed reads are not reported.
void PingParentTestDevice(CXHCITestSuite* /*suite*/, CTestDeviceEndPoint* endpoint, uint32_t count) {
  if (endpoint == nullptr) return;
  CTestDevice* parent = nullptr;
  // Checks the pointer as well as the code, since the loop below dereferences it.
  if (!IsSuccessCode(endpoint->GetParentDevice(&parent)) || parent == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t version = 0;
    (void)parent->GetVersion(&version);
  }
}
