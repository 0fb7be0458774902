// What the USB authentication tests share: their start in a device state,
// their end, the two standard authentication requests and the step that
// expects a device to refuse one with a STALL in time.
#include "trusttests/usb_auth_tests.h"

#include <memory>

#include <benchcore/PrecisionTimer.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <rigservices/device.h>

#include "trusttests/auth_helper.h"
#include "trusttests/timing.h"
#include "trusttests/transport.h"

namespace {

constexpr tagTS_DEVICE_TYPE kAnyDevice = static_cast<tagTS_DEVICE_TYPE>(7);
constexpr uint8_t kUsbAuthRecipient = 0x00;
constexpr uint8_t kUsbAuthStandard = 0x00;

// Fills all but the data stage; each caller adds its own buffer and length, and the other
// direction's stays zero from the braces.
tagTS_CONTROL_REQUEST AuthRequest(uint8_t request, bool in) {
  tagTS_CONTROL_REQUEST setup{};
  setup.recipient = kUsbAuthRecipient;
  setup.requestType = kUsbAuthStandard;
  setup.direction = in ? 1 : 0;
  setup.bRequest = request;
  setup.wValue = kAuthRequestValue;
  setup.wIndex = kAuthRequestIndex;
  return setup;
}

// The USB timing check that follows a request of this type.
RETURN_CODE CheckUsbTiming(CAuthXhciHelper& helper, uint8_t requestType, uint32_t elapsedMs) {
  // The type picks the text and the assertion; a type that matches neither test is treated as
  // CHALLENGE, as in CheckAuthRequestStalled.
  if (requestType == kAuthGetDigests) return CheckDigestsTimingUSB(helper, elapsedMs);
  if (requestType == kAuthGetCertificate) return CheckCertificateTimingUSB(helper, elapsedMs);
  return CheckChallengeTimingUSB(helper, elapsedMs);
}

}  // namespace

// The buffer must have room for length bytes, because a device that does not stall may fill all of
// them.
RETURN_CODE SendAuthIn(CDevice& device, void* buffer, uint16_t length) {
  tagTS_CONTROL_REQUEST setup = AuthRequest(kAuthInRequest, true);
  setup.pInBuffer = buffer;
  setup.inLength = length;
  return device.DoDeviceRequest(setup, nullptr, nullptr, kUsbAuthTimeoutMs);
}

RETURN_CODE SendAuthOut(CDevice& device, const void* data, uint16_t length) {
  tagTS_CONTROL_REQUEST setup = AuthRequest(kAuthOutRequest, false);
  setup.pOutBuffer = const_cast<void*>(data);  // only read: the host-to-device data stage
  setup.outLength = length;
  return device.DoDeviceRequest(setup, nullptr, nullptr, kUsbAuthTimeoutMs);
}

// Performs one request that should be refused and judges the refusal and its time separately, so a
// late STALL fails only the timing check and a quick success only the STALL check.
void ExpectAuthRequestStall(CAuthXhciHelper& helper, CPrecisionTimer& timer, const UsbAuthRequest& send,
                            uint8_t requestType) {
  timer.Start();
  RETURN_CODE status = send();
  // Read before anything is logged, so that the output does not count as response time.
  const uint32_t elapsedMs = timer.GetTime();
  CheckAuthRequestStalled(helper, status, requestType);
  // The result is dropped because CheckUsb has already logged the assertion for a late answer.
  CheckUsbTiming(helper, requestType, elapsedMs);
  CUIUpdate::DoUpdate(true, false);
}

TEST_STATUS RunUsbAuthTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex, const char* title,
                           bool withBridge, const UsbAuthBody& body) {
  CAuthXhciHelper helper(context);
  // Declared outside the try block so that it can be released explicitly after a handler has run.
  // It stays null without a bridge, and the body receives that null.
  std::unique_ptr<CACBDevWrapper> bridge;
  try {
    // Built inside the try block, so a device that is no compliance bridge ends as an abort with
    // its message.
    if (withBridge) bridge = std::make_unique<CACBDevWrapper>(context);
    // Lives until the try block is left, so it is gone before a handler or StopTest runs.
    CExceptionSwitch abortThrows;
    uint8_t index = configIndex;
    uint8_t value = 0;
    if (helper.InitializeChapter9Tests(&index, &value, static_cast<tagKX_DEVICE_STATE>(state), title, kAnyDevice,
                                       nullptr) < 0)
      throw KXRunTimeException("Initialization failed.  Aborting test.");
    body(helper, bridge.get());
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  } catch (RETURN_CODE code) {
    // A body may also end the test by throwing a bare RETURN_CODE, which becomes the test status.
    helper.TranslateTestStatus(code);
  }
  // Released before StopTest; left to the end of the function, it would outlive that call.
  bridge.reset();
  return helper.StopTest();
}
