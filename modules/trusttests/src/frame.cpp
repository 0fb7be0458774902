// The frame of the tests over the compliance bridge.
#include "trusttests/frame.h"

#include <exception>
#include <memory>

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <rigservices/device.h>

#include "trusttests/auth_helper.h"
#include "trusttests/assertions.h"
#include "trusttests/messages.h"
#include "trusttests/timing.h"
#include "trusttests/transport.h"

namespace {

// Carries a compliance test from its start to its final status. RunAuthBridgeTest checks the
// device, creates the bridge, logs its version, sets it up and runs the test's body, with optional
// hooks before the bridge and before the setup. Failures travel as exceptions: KXRunTimeException
// is printed as an abort, and a thrown code is translated into the status. Step functions share
// the other helpers here, which switch on timing, send a checked GET_DIGESTS and fetch the slot
// mask.
constexpr uint8_t kConfiguredState = 2;
constexpr uint32_t kSetupPauseMs = 2000;
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;
const char* const kTargetWords[] = {"SOP", "SOP'", "SOP''"};

}  // namespace

// Throws kStepAborted after logging the reason, so a caller that gets control back knows that the
// device is configured and the target is valid.
void AuthStartTest(CAuthXhciHelper& helper, const char* title, uint8_t target) {
  CDevice* device = helper.GetDevice();
  if (device == nullptr || device->GetDeviceState() != kConfiguredState) {
    helper.Line(TEST_STATUS_ABORT, "Authentication Compliance Bridge is not configured.  Aborting test.\n");
    throw kStepAborted;
  }
  // Guards the index into kTargetWords below, which has three entries, 0 to 2. A new target word
  // needs this limit raised with it.
  if (target > 2) {
    helper.Line(TEST_STATUS_ERROR, "Internal error - invalid SOP target (%d).\n", target);
    throw kStepAborted;
  }
  char text[256];
  // Title "X" and target 1 give "X for SOP'". A text longer than 255 characters is cut, not
  // overrun.
  std::snprintf(text, sizeof text, "%s for %s", title, kTargetWords[target]);
  helper.StartTest(text);
}

void LogACBVersion(CAuthXhciHelper& helper, CACBDevWrapper& bridge) {
  uint32_t version = 0;
  const RETURN_CODE rc = bridge.ReadVersion(version);
  if (rc < 0) {
    char text[128];
    std::snprintf(text, sizeof text, "Couldn't get version number of ACB.  Aborting test. (status = 0x%08X)",
                  static_cast<uint32_t>(rc));
    throw KXRunTimeException(text);
  }
  // One word carries both numbers: 0x01000203 prints version 203 from the low half and
  // specification 100 from the high half.
  helper.Info("ACB Version number: %X\nACB Specification number: %X\n\n", version & 0xFFFFu, version >> 16);
  CUIUpdate::DoUpdate(true, false);
}

void SetupACB(CAuthXhciHelper& helper, CAuthTestInterface& transport, uint8_t target, uint8_t unchunked,
              uint8_t rdOnly) {
  if (helper.GetPIO() == nullptr || helper.GetDevice() == nullptr) {
    helper.Line(TEST_STATUS_ABORT, "Authentication Compliance Bridge not present.  Aborting test.\n");
    throw kStepAborted;
  }
  // Negative codes are failures, so zero and positive values pass. Each failed call stops the
  // setup, and the later settings are then not sent.
  RETURN_CODE rc = transport.SetUnchunkedCapabilities(unchunked);
  if (rc < 0) {
    helper.Line(TEST_STATUS_ERROR, "Failure trying to set Unchunked capabilities (%08X %s)\n",
                static_cast<uint32_t>(rc), StatusText(rc));
    throw kStepAborted;
  }
  // Sent for target 0 as well, although the log below mentions the cable mode only for the two
  // cable targets.
  rc = transport.SetCableTestMode(rdOnly);
  if (rc < 0) {
    helper.Line(TEST_STATUS_ERROR, "Failure trying to set cable test mode (%08X %s)\n", static_cast<uint32_t>(rc),
                StatusText(rc));
    throw kStepAborted;
  }
  helper.Info("ACB capabilites set to:\n    Unchunked extended messages %ssupported\n", unchunked == 0 ? "NOT " : "");
  if (target != 0)
    helper.Info("    Cable testing with %s port partner\n\n", rdOnly != 0 ? "Rd only" : "PD 3.0");
  else
    helper.Info("\n");
  CUIUpdate::DoUpdate(true, false);
  // Gives the bridge two seconds with its new settings before the first request goes out.
  kx::platform::SleepMs(kSetupPauseMs);
}

// Throws a runtime exception, not a step code, so the frame prints the text as an abort. Steps
// that read timing data call this before their first request.
void EnableACBTiming(CAuthTestInterface& transport) {
  const RETURN_CODE rc = transport.EnableTiming(1);
  if (rc < 0) {
    char text[128];
    std::snprintf(text, sizeof text, "Failure trying to enable timing on Auth Device.  (Status = 0x%08X)",
                  static_cast<uint32_t>(rc));
    throw KXRunTimeException(text);
  }
}

void SendCheckedGetDigests(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                           _BRIDGE_NOTIFICATION& notification, const char* name) {
  _BRIDGE_NOTIFICATION timing{};
  RETURN_CODE timingStatus = 0;
  const AsyncTransferResult triple =
      transport.SendGetDigests(notification, kAuthConnector, arguments.target, kAuthInterface, timing, timingStatus);
  // Timing is judged before delivery, so a late answer is still logged when CheckPDDataSent then
  // ends the test with an exception.
  helper.TranslateTestStatus(CheckDigestsTiming(helper, timingStatus, timing, arguments.unchunked, arguments.target));
  CheckPDDataSent(helper, triple, notification, name, AUTH_DIGESTS_RESPONSE);
}

uint8_t RetrieveSlotMask(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                         bool endOnNotSupported) {
  const auto refresh = [] { CUIUpdate::DoUpdate(true, false); };
  helper.Bold("\nRetrieving Slotmask; sending GET_DIGESTS request.");
  refresh();
  _BRIDGE_NOTIFICATION notification{};
  SendCheckedGetDigests(helper, transport, arguments, notification, "GET_DIGEST");
  // Must come before the read below. When the caller asks for it, a Not_Supported notification
  // ends the test here instead of being followed by a request for an answer.
  if (endOnNotSupported) EndTestIfNotSupported(helper, notification);

  auto digests = std::make_unique<_AUTH_DIGESTS_RESPONSE>();
  helper.Info("    Getting DIGEST RESPONSE.");
  refresh();
  // A mask that could not be read is not an empty one.
  ReportUnreadResponse(helper, ReadAndCheckDigests(helper, transport, *digests, arguments.target, kAuthDigests),
                       "DIGEST");
  refresh();
  helper.Info("    Retrieving Slotmask.");
  refresh();
  // Param2 of a DIGESTS answer is the slot mask. The record starts zeroed, and ReadAndCheckDigests
  // has already thrown if the mask did not fit the number of bytes returned.
  return digests->Header.Param2;
}

void PromptReconnectUUT(CAuthXhciHelper& helper, const char* text) {
  CUserInput* input = helper.UserInput();
  // Without a user input object there is nobody to ask, so the prompt is skipped and the test goes
  // on.
  if (input == nullptr) return;
  input->DisplayInfoToUser(text != nullptr ? text : "Detach UUT and reconnect.  Press \"OK\" when finished.", kNoTimeout,
                           true, nullptr, "OK", nullptr);
}

TEST_STATUS RunAuthBridgeTest(tagKX_IOPTRS* context, const char* title, const AuthTestArguments& arguments,
                              const AuthTestBody& body, const AuthFrameOptions& options) {
  CAuthXhciHelper helper(context);
  std::unique_ptr<CACBDevWrapper> bridge;
  {
    // Lives for this block only, so on the normal path it is gone before the final StopTest.
    auto abortThrows = std::make_unique<CExceptionSwitch>();
    try {
      // A RETURN_CODE thrown by the start leaves the test for the engine's handler.
      AuthStartTest(helper, title, arguments.target);
      // A hook that returns false has already logged why, so the test is just closed. The bridge
      // is still null here.
      if (options.beforeBridge && !options.beforeBridge(helper)) return helper.StopTest();
      bridge = std::make_unique<CACBDevWrapper>(context);
      LogACBVersion(helper, *bridge);
      if (options.beforeSetup && !options.beforeSetup(helper)) return helper.StopTest();
      try {
        SetupACB(helper, *bridge, arguments.target, arguments.unchunked, arguments.rdOnly);
        body(helper, *bridge, arguments);
      } catch (const KXRunTimeException& e) {
        helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
      } catch (RETURN_CODE code) {
        helper.TranslateTestStatus(code);
      } catch (...) {
        // Anything other than the two handled types gets timing switched off and is thrown on. The
        // outer handler does not match it either, so it leaves the function.
        bridge->EnableTiming(0);
        throw;
      }
      // Also reached after a handled exception, since both handlers above fall through. A failed
      // step therefore does not leave timing on for the next test unless the options ask for it.
      if (!options.timingStaysOn) bridge->EnableTiming(0);
      bridge.reset();
    } catch (const KXRunTimeException& e) {
      // Catches failures from before the inner block, such as an unreadable version. The bridge
      // may still be null here, and reset accepts that.
      helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
      bridge.reset();
    }
  }
  return helper.StopTest();
}
