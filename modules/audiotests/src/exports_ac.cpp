// The exports of the AudioControl descriptor tests, and the class request
// services of the helper: every test runs the same frame (set-up, device
// descriptor, a full UAC 3.0 function) before its checks.
#include <array>
#include <functional>

#include <benchcore/UIUpdate.h>
#include <rigservices/device.h>
#include <rigservices/port.h>

#include "audiotests/ac_helpers.h"
#include "audiotests/exports.h"

namespace {

constexpr const char* kTitle406 = "TD 4.06 : Audio Class Specific Audio Control Interface Header Descriptor Test";
constexpr const char* kTitle407 = "TD 4.07 : High Capability Descriptor Test";

using FullFunctionBody =
    std::function<void(CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t index)>;

// Set-up, the device descriptor and the full-function check, then the
// test's own checks; a run-time exception is logged at abort and the test
// still ends through StopTest.
TEST_STATUS RunFullFunctionTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title,
                                const FullFunctionBody& body) {
  CUAC3XhciHelper helper(context);
  HelperUac3Log log(helper);
  CExceptionSwitch exceptionSwitch;
  try {
    std::vector<uint8_t> set;
    if ((uac3::PrepareTest(log, helper.SetUp(), state, index, set, title) & TEST_STATUS_FAIL) != 0) {
      return helper.Log() != nullptr ? helper.StopTest(TEST_STATUS_ABORT) : TEST_STATUS_ABORT;
    }
    std::array<uint8_t, 18> device{};
    const RETURN_CODE rc = uac3::GetDeviceDescriptor(log, helper.Device(), device);
    if (rc < 0) {
      log.AbortLine("Couldn't read device descriptor. (status = 0x%08X)", static_cast<uint32_t>(rc));
      return helper.StopTest();
    }
    if (!uac3::ConfigurationHasUac3Function(log, set, index, uac3::IadKind::Full)) return helper.StopTest();
    body(helper, log, set, index);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  return helper.StopTest();
}

}  // namespace

RETURN_CODE CUAC3XhciHelper::DoGetRequest(const uac3::UAC3_CLASS_REQUEST& request, void* buffer) {
  return uac3::DoGetRequest(Requests(), request, buffer);
}

uac3::RequestServices CUAC3XhciHelper::Requests() {
  uac3::RequestServices s;
  s.perform = [this](tagTS_CONTROL_REQUEST& request) {
    CDevice* device = GetDevice();
    if (device == nullptr) return rigservices::kNullPointer;
    return device->DoDeviceRequest(request, nullptr, nullptr, uac3::kRequestTimeoutMs);
  };
  s.checkAlive = [this](uint8_t index) { return CheckIfDeviceIsAlive(index); };
  return s;
}

KX_EXTERN_C TEST_STATUS UAC30_4_06_ClassSpecificAudioControlInterfaceDescriptorTest(tagKX_IOPTRS* context,
                                                                                   uint8_t state, uint8_t index) {
  return RunFullFunctionTest(context, state, index, kTitle406,
                             [](CUAC3XhciHelper&, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t) {
                               uac3::AcHeaderChecks(log, set);
                             });
}

KX_EXTERN_C TEST_STATUS UAC30_4_07_HighCapabilityDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunFullFunctionTest(
      context, state, index, kTitle407,
      [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t configurationIndex) {
        uac3::HighCapabilityServices s;
        s.requests = helper.Requests();
        s.refresh = [] { CUIUpdate::DoUpdate(false, false); };
        s.stallExpected = [&helper](RETURN_CODE rc) { helper.StallExpectedDiagnostic(rc, TEST_STATUS_ERROR); };
        s.checkAlive = [&helper](uint8_t index) { return helper.CheckIfDeviceIsAlive(index); };
        uac3::HighCapabilityChecks(log, s, set, configurationIndex);
      });
}
