// The exports of the standard descriptor tests: TD 4.03, 4.04, 4.28 and 4.29
// on one configuration, TD 4.05 and 4.27 on the device as a whole. Each
// assembles what its checks ask of the device and runs them inside the
// handler for run-time exceptions.
#include <array>
#include <optional>

#include <benchcore/UIUpdate.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/config_descriptor.h>
#include <rigservices/device.h>

#include "audiotests/exports.h"
#include "function_test_frame.h"
#include "audiotests/standard_checks.h"
#include "audiotests/standard_exports.h"

namespace {

// The checks of a test on one configuration, once set-up has read it.
using ConfigurationChecks =
    std::function<void(CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t index)>;

// Whether an operator abort turns into an exception while the test runs.
enum class AbortSwitch : bool { Held, NotHeld };

// Runs one test on one configuration and returns the status that StopTest gives. Set-up fills
// `set`, the device descriptor read must succeed, and only then does `checks` see the bytes. A
// failure in either step returns early, so `checks` can count on both having worked. A
// KXRunTimeException thrown in the try block is printed and then ends in the same StopTest as a
// normal run.
TEST_STATUS RunOnConfiguration(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title,
                               const ConfigurationChecks& checks, AbortSwitch abortSwitch = AbortSwitch::Held) {
  CUAC3XhciHelper helper(context);
  HelperUac3Log log(helper);
  // Declared outside the try block so that the switch, once created, lasts until the function
  // returns, including the handler and the final StopTest. With NotHeld the optional stays empty
  // and no switch exists at all.
  std::optional<CExceptionSwitch> exceptionSwitch;
  if (abortSwitch == AbortSwitch::Held) exceptionSwitch.emplace();
  try {
    std::vector<uint8_t> set;
    // A failed set-up may leave the helper without a log. StopTest is called only when there is
    // one; otherwise the abort status goes back directly.
    if (uac3::Negative(uac3::PrepareTest(log, helper.SetUp(), state, index, set, title))) {
      return helper.Log() != nullptr ? helper.StopTest(TEST_STATUS_ABORT) : TEST_STATUS_ABORT;
    }
    // The descriptor bytes are not handed to the checks. The read serves as a gate: a device that
    // cannot answer it ends the test here.
    std::array<uint8_t, 18> device{};
    const RETURN_CODE rc = uac3::GetDeviceDescriptor(log, helper.Device(), device);
    if (rc < 0) {
      log.AbortLine("Couldn't read device descriptor. (status = 0x%08X)", static_cast<uint32_t>(rc));
      return helper.StopTest();
    }
    checks(helper, log, set, index);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  return helper.StopTest();
}

// Reads the BOS descriptor set into `bytes` and returns the status of the read. After a failed
// read, or one that leaves no range, `bytes` is empty, so nothing from an earlier call survives.
RETURN_CODE ReadBos(CUAC3XhciHelper& helper, std::vector<uint8_t>& bytes) {
  CBOSDescriptor bos(helper);
  bos.SetDevice(helper.GetDevice());
  const RETURN_CODE rc = bos.ReadDescriptors();
  bytes.clear();
  const CDescriptorRange& range = bos.GetRange();
  // The bytes are copied out because `bos`, which hands out the range, is destroyed when this
  // function returns.
  if (rc >= 0 && range.Bytes() != nullptr) bytes.assign(range.Bytes(), range.Bytes() + range.Length());
  return rc;
}

// Bundles the device access of the whole-device checks. Both lambdas hold the helper by reference,
// so the returned services must not be used after the helper is gone; RunOnDevice keeps the helper
// alive throughout the call.
uac3::WholeDeviceServices WholeDevice(CUAC3XhciHelper& helper) {
  uac3::WholeDeviceServices s;
  s.device = helper.Device();
  s.readBos = [&helper](std::vector<uint8_t>& set) { return ReadBos(helper, set); };
  s.describe = [&helper](const checkkit::DescriptorView& d) {
    // Takes only the bytes that are readable, which can be fewer than a cut-off descriptor
    // declares. The copy has to outlive `range`, which is built on its pointer, and the text is
    // turned into a std::string before both go.
    std::vector<uint8_t> copy(d.Bytes(), d.Bytes() + d.Readable());
    const CDescriptorRange range(copy.data(), static_cast<unsigned short>(copy.size()));
    return std::string(*range.OutputString(helper, false));
  };
  return s;
}

// The checks of a test on the device as a whole.
using DeviceChecks = std::function<void(uac3::Uac3Log& log, const uac3::WholeDeviceServices& device)>;

// The counterpart of RunOnConfiguration for tests that need no configuration bytes: it takes no
// state or index and always holds the exception switch. The switch is created after StartTest, so
// it covers the checks and the final StopTest but not the set-up.
TEST_STATUS RunOnDevice(tagKX_IOPTRS* context, const char* title, const DeviceChecks& checks) {
  CUAC3XhciHelper helper(context);
  HelperUac3Log log(helper);
  if (uac3::Negative(uac3::StartTest(log, helper.SetUp(), title))) {
    return helper.Log() != nullptr ? helper.StopTest(TEST_STATUS_ABORT) : TEST_STATUS_ABORT;
  }
  CExceptionSwitch exceptionSwitch;
  try {
    checks(log, WholeDevice(helper));
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  return helper.StopTest();
}

uint32_t SpeedOf(CUAC3XhciHelper& helper) {
  // Not judged when the speed cannot be read: no value stands for low speed.
  _USB_DEVICE_SPEED speed = static_cast<_USB_DEVICE_SPEED>(-1);
  // Without a device the preset value is returned unchanged, so the caller gets a number in either
  // case and has no error to handle.
  if (helper.GetDevice() != nullptr) helper.GetDevice()->GetDeviceSpeed(&speed);
  return static_cast<uint32_t>(speed);
}

}  // namespace

KX_EXTERN_C TEST_STATUS UAC30_4_03_StandardDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunOnConfiguration(context, state, index, "TD 4.03 : Audio Standard Descriptor Test",
                            [](CUAC3XhciHelper&, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t at) {
                              uac3::StandardInterfaceChecks(log, set, at);
                            });
}

KX_EXTERN_C TEST_STATUS UAC30_4_04_EndPointDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunOnConfiguration(context, state, index, "TD 4.04 : Audio Endpoint Descriptor Test",
                            [](CUAC3XhciHelper&, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t at) {
                              uac3::EndpointDescriptorChecks(log, set, at);
                            });
}

KX_EXTERN_C TEST_STATUS UAC30_4_28_BADD_StandardInterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t index) {
  return RunOnConfiguration(
      context, state, index, "TD 4.28 : BADD Audio Standard Descriptor Test",
      [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t at) {
        // The speed is asked for inside the callback, so it is read only after set-up and the
        // device descriptor have succeeded, and an exception from it is caught by
        // RunOnConfiguration.
        uac3::BaddInterfaceChecks(log, set, at, SpeedOf(helper));
      },
      AbortSwitch::NotHeld);  // the one test of one configuration that runs without it
}

KX_EXTERN_C TEST_STATUS UAC30_4_29_BADD_StandardEndpointDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                       uint8_t index) {
  return RunOnConfiguration(context, state, index, "TD 4.29 : BADD Audio Endpoint Descriptor Test",
                            [](CUAC3XhciHelper&, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t at) {
                              uac3::BaddEndpointChecks(log, set, at);
                            });
}

KX_EXTERN_C TEST_STATUS UAC30_4_05_ConfigurationSummaryDescriptorTest(tagKX_IOPTRS* context) {
  // The check function already has the signature of DeviceChecks, so it is passed without a
  // lambda.
  return RunOnDevice(context, "TD 4.05 : Configuration Summary Descriptor Test", uac3::ConfigurationSummaryChecks);
}

KX_EXTERN_C TEST_STATUS UAC30_4_27_BackwardCompatibilityTest(tagKX_IOPTRS* context) {
  return RunOnDevice(context, "TD 4.27 : Backward Compatibility Test", uac3::BackwardCompatibilityChecks);
}
