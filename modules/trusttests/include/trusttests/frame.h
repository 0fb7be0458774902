// What every authentication test over the compliance bridge shares: the
// start under its title and SOP target, the ACB's version and set-up, the
// timing switch, the reconnect prompt, and the frame that runs a test's own
// steps and stops it.
#pragma once

#include <bridgetests/bridge_records.h>
#include <rigservices/ts_types.h>

#include <platform/export.h>

#include <cstdint>
#include <functional>

class CAuthXhciHelper;
class CAuthTestInterface;
class CACBDevWrapper;
struct tagKX_IOPTRS;

// The device under test must be configured and the target 0 to 2; else the
// reason is logged and a RETURN_CODE 0x90000000 thrown. Starts the test as
// "<title> for <SOP|SOP'|SOP''>".
KX_EXPORT void AuthStartTest(CAuthXhciHelper& helper, const char* title, uint8_t target);
// Reads the ACB's version (vendor request 59h) and logs it; a failure throws
// KXRunTimeException.
KX_EXPORT void LogACBVersion(CAuthXhciHelper& helper, CACBDevWrapper& bridge);
// Unchunked capabilities and cable test mode; a failure is logged and throws
// 0x90000000. Then the capabilities are logged and the ACB given 2000 ms.
KX_EXPORT void SetupACB(CAuthXhciHelper& helper, CAuthTestInterface& transport, uint8_t target, uint8_t unchunked,
                        uint8_t rdOnly);
// Timing reports on; a failure throws KXRunTimeException.
KX_EXPORT void EnableACBTiming(CAuthTestInterface& transport);
// Asks the operator to detach and reconnect the UUT (the default text when
// `text` is null) and returns when OK is pressed.
KX_EXPORT void PromptReconnectUUT(CAuthXhciHelper& helper, const char* text = nullptr);

// The arguments of a test over the bridge.
struct AuthTestArguments {
  uint8_t target = 0;     // 0 SOP, 1 SOP', 2 SOP''
  uint8_t unchunked = 0;  // the UUT supports unchunked extended messages
  uint8_t rdOnly = 0;     // the cable's port partner is Rd only
};

// A GET_DIGESTS sent to the test's target with its timing read; the timing
// folded into the test's status and the delivery checked under `name`.
KX_EXPORT void SendCheckedGetDigests(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                     const AuthTestArguments& arguments, _BRIDGE_NOTIFICATION& notification,
                                     const char* name);

// The target's slot mask, as the certificate format and challenge tests read
// it: a checked GET_DIGESTS (with `endOnNotSupported` the test ends when the
// target does not support it; otherwise that answer is only told), then its
// DIGESTS answer read and checked, the display refreshed between the steps.
KX_EXPORT uint8_t RetrieveSlotMask(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                   const AuthTestArguments& arguments, bool endOnNotSupported = true);

// A test's own steps, given the helper, the bridge and the arguments.
using AuthTestBody = std::function<void(CAuthXhciHelper&, CACBDevWrapper&, const AuthTestArguments&)>;

// How a test's frame differs from the common one: a step between the start
// and the bridge, or between the bridge's version and its set-up (false
// ends the test there, before any request reaches the UUT), and timing
// reports left on when the test ends by itself (an exception passed on
// still switches them off).
struct AuthFrameOptions {
  std::function<bool(CAuthXhciHelper&)> beforeBridge;
  std::function<bool(CAuthXhciHelper&)> beforeSetup;
  bool timingStaysOn = false;
};

// Runs a test over the bridge from its start to its stop and returns the
// status of the stop. A RETURN_CODE thrown by the start leaves this function.
KX_EXPORT TEST_STATUS RunAuthBridgeTest(tagKX_IOPTRS* context, const char* title, const AuthTestArguments& arguments,
                                        const AuthTestBody& body, const AuthFrameOptions& options = {});
