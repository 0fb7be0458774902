// The tests that move the device under test between states and through the
// bus: TD 9.9, TD 9.13, TD 9.14, TD 9.16, the suspend current test and the
// configured-current prompt. Each export assembles the services of its
// checks over the helper and the device's parent port.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <desckit/status_text.h>
#include <platform/clock.h>
#include <probeservices/port_helpers.h>
#include <probeservices2/usb2_helper.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include "export_services.h"
#include "hsdevtests/checks.h"
#include "hsdevtests/exports.h"
#include "test_frame.h"

using namespace hsdev;

namespace {

// Turns the rig's helper, device, logger and parent port into the service structs that the check
// functions run on. A full test validates its context, may take a new index or count in a debug
// run, starts under its title, fills its services with lambdas and hands them to one Run function.
// The lambdas refer to locals of the export, so they must not be kept after it returns. Tests with
// a running status merge it in at the stop, while the suspend current and enumeration tests end on
// what the logger collected.
constexpr uint8_t kConfigured = KX_DEVICE_STATE_CONFIGURED;
// Selector 2 is PORT_SUSPEND of the USB hub class; the wait takes the plain number, the port's own
// question takes it as the enum.
constexpr uint8_t kSuspendFeature = 2;
constexpr uint32_t kSuspendWaitMs = 1000;
constexpr uint32_t kSuspendPollMs = 100;
constexpr uint32_t kProgressColour = 0x7F007F;  // the colour of the progress markers
constexpr uint32_t kConfiguredPromptMs = 15000;

// Lets the display catch up; whether the operator asked to abort the suite.
bool SuiteAbortRequested() {
  // The update comes before the question, so the abort flag is read after the display has had its
  // turn. Without an update object the answer is no.
  CUIUpdate::DoUpdate(false, false);
  const CUIUpdate* update = CUIUpdate::GetUIUpdate();
  return update != nullptr && update->AbortTestSuite();
}

// The parent port of the device under test, looked up through the helper
// each time it is asked for; the place is the device's when the test started.
struct ParentPort {
  CUsb2XhciHelper& helper;
  uint8_t rootPort = 0;
  uint32_t routeString = 0;
  CPort* port = nullptr;

  // The place is copied now because the helper may hold no device later: forgetDevice clears it,
  // and reEnumerateAll still needs the port and route. With no device at the start both stay 0.
  explicit ParentPort(CUsb2XhciHelper& h) : helper(h) {
    if (CDevice* device = helper.GetDevice()) {
      rootPort = device->GetRhubPortNumber();
      routeString = device->GetRouteString();
    }
  }

  bool Find() {
    CXhciTestServices* services = helper.GetTestServices();
    CDevice* device = helper.GetDevice();
    // A failed lookup stores null, so a pointer from an earlier call is not left behind.
    port = services != nullptr && device != nullptr ? services->GetParentPortForDevice(device) : nullptr;
    return port != nullptr;
  }

  // `readDescriptor` reads the device descriptor of the device under test.
  ParentPortServices Services(std::function<RETURN_CODE()> readDescriptor) {
    // The lambdas capture this object, so it must outlive the returned struct and must not be
    // moved. Those for suspend, resume and suspendState use the port without a null check, so
    // findPort has to return true before they are called.
    ParentPortServices s;
    s.findPort = [this] { return Find(); };
    s.suspend = [this] { return port->Suspend(); };
    s.resume = [this] { return port->Resume(); };
    s.suspendState = [this] {
      const auto feature = static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(kSuspendFeature);
      // The result of the wait is not used. It gives the port up to 1000 ms, looking every 100 ms,
      // and the line below then asks for the state itself, so a port that does not suspend yields
      // its real state.
      KXHelper_WaitForPortStatusBit(port, kSuspendFeature, kPortBitSet, kSuspendWaitMs, kSuspendPollMs);
      return static_cast<uint32_t>(port->GetPortStatusBitState(feature));
    };
    s.sleep = [](uint32_t ms) { kx::platform::SleepMs(ms); };
    s.abortRequested = SuiteAbortRequested;
    s.readDeviceDescriptor = std::move(readDescriptor);
    s.reEnumerateAll = [this] { return helper.ReEnumerateAll20(rootPort, routeString, false); };
    s.forgetDevice = [this] { helper.SetDevice(nullptr); };
    return s;
  }
};

// The frame's start: validation with the passing rule, the debug-mode index
// and the title with the index.
bool StartWithIndex(tagKX_IOPTRS* context, ContextParts& parts, uint8_t& index, const char* titleFormat) {
  if (!parts.Validate(context)) return false;
  AskConfigurationIndex(context, parts.logger, index);
  // A title too long for the array is cut at 255 characters and stays terminated.
  std::array<char, 256> title{};
  std::snprintf(title.data(), title.size(), titleFormat, index);
  parts.logger->StartTest(title.data(), kStartPauseMs);
  return true;
}

// A test of this file under way: started under its title, its checks log
// through the helper, its running status starts as the validation's.
struct StartedTest {
  // The order of the members counts: the log is built on the helper, so the helper must be
  // declared, and thereby constructed, before it.
  CUsb2XhciHelper helper;
  ContextParts parts;
  checkkit::HelperCheckLog log{helper};
  checkkit::TestStatusWord status;
  bool started = false;

  // The index is a reference to the export's own parameter, so a value entered in a debug run
  // reaches the lambdas built afterwards: 0 replaced by 2 makes the halt test read configuration
  // set 2.
  StartedTest(tagKX_IOPTRS* context, uint8_t& index, const char* titleFormat) : helper(context) {
    started = StartWithIndex(context, parts, index, titleFormat);
    // This runs after a refused start as well; the exports then return the validation's status
    // directly and do not call Stop, which needs the logger.
    status.Set(parts.status);
  }
  // The running status merged into what the logger collected.
  TEST_STATUS Stop() { return parts.logger->StopTest(status.Value()); }
};

}  // namespace

KX_EXTERN_C TEST_STATUS DFW_9_09_HaltEndPointTest_USB2(tagKX_IOPTRS* context, uint8_t index) {
  StartedTest test(context, index, "TD 9.9 - Halt Endpoint Test (Configuration Index %d)");
  if (!test.started) return test.parts.status;
  CUsb2XhciHelper& helper = test.helper;
  DescriptorSetServices setServices;
  setServices.configurationValue = ConfigurationValue(helper);
  setServices.initializeState = InitializeState(helper, kConfigured);
  // The index is copied here, after the start, so the lambda holds the value the operator may have
  // entered.
  setServices.readSet = [&helper, index](std::vector<uint8_t>& bytes) {
    return ReadWholeSet(helper, index, false, bytes);
  };
  std::vector<uint8_t> set;
  // Endpoints are halted only from a set that was prepared; otherwise the test goes straight to
  // Stop with the status as it stands.
  if (PrepareDescriptorSet(test.log, test.status, index, false, setServices, set)) {
    CDevice& device = *test.parts.device;
    HaltTestServices services;
    services.hub = device.IsHubDevice();
    services.settings.setInterface = [&device](uint8_t number, uint8_t alternate) {
      return device.SetInterface(number, alternate);
    };
    services.settings.getInterface = [&device](uint8_t number, uint8_t& alternate) {
      // GET_INTERFACE answers with one byte, so the result is held to a count of 1 and an empty
      // answer does not pass as alternate setting 0.
      return checkkit::RequireBytes(device.GetInterface(&alternate, number), 1);
    };
    services.haltEndpoint = [&device, logger = test.parts.logger](uint8_t address) {
      return KXDevice_HaltEndPointTest(&device, logger, address);
    };
    HaltEndpointsOfSet(test.log, test.status, set, services);
  }
  return test.Stop();
}

KX_EXTERN_C TEST_STATUS DFW_1_13_SetConfigurationTest_USB2(tagKX_IOPTRS* context, uint8_t index) {
  StartedTest test(context, index, "TD 9.13 - SetConfiguration Test (Configuration Index %d)");
  if (!test.started) return test.parts.status;
  CUsb2XhciHelper& helper = test.helper;
  SetConfigurationServices services;
  services.configurationValue = ConfigurationValue(helper);
  services.initializeState = InitializeState(helper, kConfigured);
  // The value goes out through the helper and not through the device pointer taken at validation,
  // as do the other two services of this test.
  services.setConfiguration = [&helper](uint8_t value) { return helper.SetUserConfiguration(value, false); };
  RunSetConfigurationTest(test.log, test.status, index, services);
  return test.Stop();
}

KX_EXTERN_C TEST_STATUS DFW_9_14_SuspendResumeTest_USB2(tagKX_IOPTRS* context, uint8_t index) {
  StartedTest test(context, index, "TD 9.14 - Suspend/Resume Test (Configuration Index %d)");
  if (!test.started) return test.parts.status;
  CUsb2XhciHelper& helper = test.helper;
  ParentPort parent(helper);
  // The bytes are thrown away and the result alone matters: it shows whether the device still
  // answers. The helper is asked for its device at each call, and the count is held to the whole
  // descriptor.
  RunSuspendResumeTest(test.log, test.status, parent.Services([&helper] {
    std::array<uint8_t, kWholeDeviceDescriptor> record{};
    return checkkit::RequireBytes(ReadDeviceDescriptor(helper.GetDevice(), record), kWholeDeviceDescriptor);
  }));
  return test.Stop();
}

KX_EXTERN_C TEST_STATUS DFW_USB2_CheckSuspendCurrentTest(tagKX_IOPTRS* context, uint8_t index) {
  StartedTest test(context, index, "Check Suspend Current (Configuration Index %d)");
  if (!test.started) return test.parts.status;
  CUsb2XhciHelper& helper = test.helper;
  ParentPort parent(helper);
  SuspendCurrentServices services;
  services.configurationValue = ConfigurationValue(helper);
  services.initializeState = InitializeState(helper, kConfigured);
  services.readHeader = [&helper](uint8_t configIndex, std::span<uint8_t, 9> header) {
    CDevice* device = helper.GetDevice();
    // Type 2 is the configuration descriptor, and the span fixes the request at its 9-byte header.
    // With no device, 0x80000000 is handed back, which is negative and so reads as a failed
    // request.
    return device != nullptr ? device->GetDescriptor(2, configIndex, 0, header.data(), header.size())
                             : static_cast<RETURN_CODE>(0x80000000u);
  };
  // This goes to the logger directly because the line carries its own format, bold and blue, at
  // the default verbosity for information.
  services.showMaximum = [logger = test.parts.logger](const char* text) {
    CFormatInfo format;
    format.setBold(KX_TEXT_BOLD, true);
    format.setColor(0, 0, 255);
    logger->DoWrite(TEST_STATUS_INFO, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_INFO), &format, text);
  };
  services.port = parent.Services([&helper] {
    std::array<uint8_t, kWholeDeviceDescriptor> record{};
    CDevice* device = helper.GetDevice();
    // Type 1 is the device descriptor. The result is passed on as it is, without the byte count
    // check that the suspend and resume test adds.
    return device != nullptr ? device->GetDescriptor(1, 0, 0, record.data(), kWholeDeviceDescriptor)
                             : static_cast<RETURN_CODE>(0x80000000u);
  });
  services.promptMeasurement = [&helper](const std::string& text) {
    if (CUserInput* input = helper.UserInput()) {
      // The prompt has no time limit, so the operator can take as long as the measurement needs.
      // Without a user-input object nothing is shown and the run goes on at once.
      input->DisplayInfoToUser(text.c_str(), kx::platform::kInfinite, true, nullptr, nullptr, nullptr);
    }
  };
  RunSuspendCurrentTest(test.log, index, services);
  // The test keeps no status of its own: what it logged decides.
  return test.parts.logger->StopTest();
}

// Shows the prompt only: a context without its user-input object shows nothing.
KX_EXTERN_C TEST_STATUS DFW_DisplayCheckConfiguredCurrentMessage(tagKX_IOPTRS* context, uint8_t index) {
  if (context != nullptr && context->pUserInput != nullptr) {
    context->pUserInput->DisplayInfoToUser(ConfiguredCurrentText(index).c_str(), kConfiguredPromptMs, true, nullptr,
                                           nullptr, nullptr);
  }
  // The result is success whether or not the prompt was shown, so it says nothing about the
  // current.
  return TEST_STATUS_SUCCESS;
}

KX_EXTERN_C TEST_STATUS DFW_9_16_EnumerateTest_USB2(tagKX_IOPTRS* context, uint32_t count) {
  CUsb2XhciHelper helper(context);
  ContextParts parts;
  if (!parts.Validate(context)) return parts.status;
  // The count is changed in place before the title is built, so the title and the loop both use
  // the entered number.
  KXDevice_DebugModeGetValueULONG(parts.logger, context->pUserInput, &count, "Enumeration Loop Count", false);
  StartTitled(*parts.logger, "TD 9.16 - Enumeration Test(repeat %d times)", static_cast<int>(count));
  checkkit::HelperCheckLog log(helper);
  ParentPort parent(helper);
  EnumerationTestServices services;
  services.loop.abortRequested = SuiteAbortRequested;
  services.loop.progress = [](uint32_t i) { CUsbHelper::OutputProgressMarker(i, 25, "enumeration", 0); };
  services.loop.reEnumerate = [&helper, &parent](RETURN_CODE& code) {
    // The helper takes over whatever device the port returns, null included, so the question below
    // doubles as the success test. The port is used unchecked, so findParentPort must have
    // succeeded first; the code reports the reason to the caller.
    helper.SetDevice(parent.port->ReEnumerate(true, &code, false, false));
    return helper.GetDevice() != nullptr;
  };
  // The speed starts as no speed at all: a read that succeeds with the
  // warning bit and writes nothing is judged as that.
  services.loop.speed = [&helper]() -> std::optional<uint32_t> {
    CDevice* device = helper.GetDevice();
    if (device == nullptr) return std::nullopt;
    // Cast to uint32_t, the starting value becomes 0xFFFFFFFF. A missing device or a failed read
    // returns no value instead, so the caller can tell the two cases apart.
    auto speed = static_cast<_USB_DEVICE_SPEED>(-1);
    if (checkkit::RequestFailed(device->GetDeviceSpeed(&speed))) return std::nullopt;
    return static_cast<uint32_t>(speed);
  };
  services.loop.codeText = [](RETURN_CODE code) { return CXhciTestServices::MapTSErrorCode2ErrorMessage(code); };
  services.loop.endProgressLine = [] {
    if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(std::string_view("\n"), 0, kProgressColour);
  };
  services.loop.wait = [](uint32_t ms) { kx::platform::SleepMs(ms); };
  services.findParentPort = [&parent] { return parent.Find(); };
  services.boldLine = [logger = parts.logger](const char* text) {
    CFormatInfo bold;
    bold.setBold(KX_TEXT_BOLD, true);
    logger->DoWrite(TEST_STATUS_INFO, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_INFO), &bold, text);
    // The buffer goes back to its default format after the bold line, so that later text does not
    // depend on it.
    if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->SetDefaultFormatInfo();
  };
  services.reEnumerateAll = [&helper, &parent] {
    // The place recorded at the start is used, since a failed loop step leaves the helper without
    // a device to ask.
    return helper.ReEnumerateAll20(parent.rootPort, parent.routeString, false);
  };
  // This looks at the context's device pointer, not at the helper's device that the loop step
  // sets.
  services.deviceFound = [context] { return context->pDevice != nullptr; };
  services.statusText = [](RETURN_CODE code) { return GetStatusDetail(code, "<unknown status>"); };
  RunEnumerationTest(log, count, services);
  return parts.logger->StopTest();
}
