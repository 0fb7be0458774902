// The frame every PPM command test runs in: the helper and the device's way
// to its configured state, the skip of a bridge without a PPM, the policy
// manager and the PPM's initialisation with the test's notification mask,
// the body (whose KXRunTimeException is logged at abort), and the closing
// PPM reset, which a failed body does not skip.
#pragma once

#include <bridgetests/bridge_device.h>
#include <bridgetests/policy_manager.h>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>

class CTSInterface;

// What a test body works with.
struct PpmTest {
  CBridgeXhciHelper& helper;
  CBridgeDevWrapper& device;
  COSPolicyManager& manager;
  uint8_t iface;     // the bridge interface's number
  CTSInterface* ts;  // the interface the test's events live on
  // Set by a body that ends the test before any command worth a reset.
  bool endWithoutReset = false;
};
using PpmTestBody = std::function<void(PpmTest&)>;

// How many answers without the awaited one a test waits through.
inline constexpr unsigned kMostAnswersAwaited = 8;

// How one test's frame differs from the others'.
struct PpmFrameOptions {
  const char* skipMessage = "Bridge Interface does not support PPM.  Skipping.";
  const char* initializationFailure = "Initialization failed.  Skipping...";
  // The connector of a connector test, which a Debug run may replace.
  uint8_t* connector = nullptr;
  // A failed body first cancels what the test services have outstanding.
  bool cancelOnBodyException = false;
  // A prompt the body left open is closed before the closing reset.
  bool closePrompt = false;
};

KX_EXPORT TEST_STATUS RunPpmTestFrame(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex, const char* title,
                                      uint16_t mask, const PpmTestBody& body, const PpmFrameOptions& options);
inline TEST_STATUS RunPpmTestFrame(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex, const char* title,
                                   uint16_t mask, const PpmTestBody& body, bool cancelOnBodyException) {
  PpmFrameOptions options;
  options.cancelOnBodyException = cancelOnBodyException;
  return RunPpmTestFrame(context, state, configIndex, title, mask, body, options);
}
