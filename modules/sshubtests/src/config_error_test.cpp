// TD 10.13: a downstream port of the hub under test that faces another
// downstream port over an A-A cable cannot configure its link: it must enter
// DSPORT.Error (C_PORT_CONFIG_ERROR, powered, SS.Inactive, no connection);
// ClearPortFeature(C_PORT_CONFIG_ERROR) clears the change; a hot and a warm
// reset of the port take it to DSPORT.Disconnected with a warm reset on the
// cable; the change outlives a port reset but not a hot or warm reset of the
// hub, nor the port's power switched off.
#include <mutex>

#include <corekit/exceptions.h>

#include "format.h"
#include "sshubtests/power_tests.h"
#include "sshubtests/upstream_link.h"

namespace sshub {

namespace {

constexpr uint32_t kPollMs = 10;
constexpr uint32_t kPolls = 100;
constexpr uint32_t kResetSettleMs = 360;
constexpr uint32_t kCableWaitMs = 1000;

bool Has(uint32_t word, uint32_t bit) { return (word & bit) != 0; }

void Refresh(const OperatorPrompts& prompts) {
  if (prompts.update) prompts.update(false, false);
}

void StartCapture(checkkit::CheckLog& log, const OperatorPrompts& prompts) {
  log.Info("+ Prompt user to start capture.");
  ShowMessage(prompts, "Start capture on the analyzer.\n\nPress OK to continue.");
}

void StopCapture(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OperatorPrompts& prompts, bool hot) {
  log.Info("+ Prompt user to stop capture and see if warm reset was issued.");
  if (hot) Refresh(prompts);
  bool yes = false;
  AskYesNo(prompts, yes, "Stop capture on the analyzer.\n\nDid DS port of Hub under Test issue warm reset?");
  if (yes) {
    log.Info("DS port issued warm reset.");
    return;
  }
  log.Error("DS port did not issue warm reset.");
  log.AssertUsb3(485);
  status.Fail();
}

void DisconnectCable(checkkit::CheckLog& log, const OperatorPrompts& prompts) {
  log.Info("+ Prompt user to disconnect A-A plug cable.");
  ShowMessage(prompts, "Disconnect standard A-A plug cable.\n\nPress OK to continue.");
}

void ReattachCable(checkkit::CheckLog& log, const OperatorPrompts& prompts) {
  log.Info("+ Prompt user to re-attach A-A plug cable.");
  ShowMessage(prompts, "Re-attach standard A-A plug cable to the same port.\n\nPress OK to continue.");
}

// A hot (PORT_RESET) or warm (BH_PORT_RESET) reset of the port facing the
// cable: it must read as resetting with no connection in Rx.Detect, then end
// disconnected.
void PortResetPhase(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const ConfigErrorServices& s, uint8_t port,
                    bool warm, std::mutex& lock) {
  log.Info(warm ? "Issuing Warm Reset on DS port\n" : "Issuing Hot Reset on DS port\n");
  Refresh(s.prompts);
  uint32_t word = 0;
  {
    // The request and the read that follows it, with nothing in between.
    const std::lock_guard held(lock);
    s.setPortFeature(warm ? kBhPortResetFeature : kPortResetFeature, port);
    word = s.portStatus(port);
  }
  if (Has(word, portbit::kReset)) {
    log.Info(warm ? "PORT_RESET bit was read to 1. Reset is in progress." : "PORT_RESET bit is 1. Reset is in progress.");
    if (Has(word, portbit::kConnection)) {
      log.Error(warm ? "CurrentConnectStatus should be 0." : "CurrentConnectStatus should be 0.\n");
      log.AssertUsb3(960);
      status.Fail();
    }
    if (portbit::LinkState(word) != kRxDetect) {
      log.Line(warm ? TEST_STATUS_ERROR : TEST_STATUS_FAIL, "PLS is not Rx.Detect.");
      status.Fail();
    }
  } else {
    log.Info("PORT_RESET bit was read to 0. Reset has already completed.");
  }
  s.clock.sleepMs(kResetSettleMs);
  bool disconnected = false;
  for (uint32_t poll = 0; poll < kPolls && !disconnected; ++poll) {
    s.clock.sleepMs(kPollMs);
    word = s.portStatus(port);
    disconnected = !Has(word, portbit::kConnection) && !Has(word, portbit::kReset);
  }
  if (!disconnected) {
    log.AssertUsb3(448);
    log.Error(warm ? "Port link state does not transition to DSPORT.Disconnected state."
                   : "Port link state did not transition to DSPORT.Disconnected state.");
    status.Fail();
  }
  StopCapture(log, status, s.prompts, !warm);
}

// C_PORT_CONFIG_ERROR after a reset of the hub: cleared, or row 981.
void CheckClearedByHubReset(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const ConfigErrorServices& s,
                            uint8_t port, bool warm) {
  if (Has(s.portStatus(port), portbit::kConfigErrorChange)) {
    log.AssertUsb3(981);
    status.Fail();
    return;
  }
  log.Info(warm ? "C_PORT_CONFIG_ERROR bit cleared by US port warm reset."
                : "C_PORT_CONFIG_ERROR bit cleared by US port hot reset.");
}

}  // namespace

RETURN_CODE WaitForPortConfigError(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const ConfigErrorServices& s,
                                   uint8_t port, uint32_t& word) {
  log.Info("Waiting for DS Port Config Error\n");
  for (uint32_t poll = 0; poll < kPolls; ++poll) {
    s.clock.sleepMs(kPollMs);
    word = 0;
    word = s.portStatus(port);
    if (Has(word, portbit::kConfigErrorChange)) {
      log.Info("Hub reported DS Port Config Error.");
      return 0;
    }
  }
  log.Error("Port link state does not transition to DSPORT.Error state.");
  log.AssertUsb3(978);
  status.Fail();
  return kFailure;
}

void RunConfigErrorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const ConfigErrorServices& s,
                        uint8_t portArgument, uint8_t ports, uint16_t inaccessible) {
  std::mutex lock;  // only this test's thread takes it
  if (!s.isHub) ThrowRunTime("Device Under Test is not a hub.");
  const uint8_t port = s.selectPort(portArgument, ports);
  if (PortMarked(inaccessible, port)) {
    log.Info("User reports that port %u is inaccessible.  Skipping this test.", static_cast<uint32_t>(port));
    return;
  }
  RequireSelectedPort(port, ports);
  const int n = port;
  // From here on the test ends with the cable disconnected, however it ends:
  // a throw is handled as the frame handles it (its line first, the abort
  // bit), then the closing prompt follows.
  try {
    log.Info("Testing port %d.", n);
    log.Info("+ Prompt user to connect DS port %d via analyzer to a DS port with A-A plug cable.", n);
    ShowMessage(s.prompts,
                Printf("Connect analyzer to DS port %d of Hub under Test, then connect DS port of an Enhanced SS Hub to "
                       "the analyzer with standard A-A plug cable.  The second port can be on the Hub Under Test or a "
                       "different Enhanced SS Hub.\n\nPress OK to continue.",
                       n));

    // DSPORT.Error.
    uint32_t word = 0;
    if (WaitForPortConfigError(log, status, s, port, word) == 0) {
      if (!Has(word, portbit::kPower)) {
        log.Line(TEST_STATUS_FAIL, "Port Power is off. It should be on in DSPORT.Error state.");
        status.Fail();
      }
      if (portbit::LinkState(word) != kSsInactive) {
        log.AssertUsb3(978);
        status.Fail();
      }
      if (!Has(word, portbit::kConfigErrorChange)) {
        log.AssertUsb3(978);
        status.Fail();
      }
      if (Has(word, portbit::kConnection)) {
        log.Error("CurrentConnectStatus should be 0.\n");
        log.AssertUsb3(960);
        status.Fail();
      }
      if (!status.Failed() && !status.Aborted()) {
        log.Info("Port link state transitioned to DSPORT.Error state on DS port under test.");
      }
    }

    // The change cleared by its request.
    if (const RETURN_CODE cleared = s.clearConfigError(port); cleared < 0) {
      status.Abort();
      ThrowRunTime("SSHub_ClearPortFeatureRequest() failed. Error = 0x%08X.", static_cast<uint32_t>(cleared));
    }
    if (Has(s.portStatus(port), portbit::kConfigErrorChange)) {
      log.AssertUsb3(896);
      status.Fail();
    } else {
      log.Info("C_PORT_CONFIG_ERROR bit cleared by ClearPortFeature request.");
    }

    // A hot reset of the port, the cable again, a warm reset.
    StartCapture(log, s.prompts);
    PortResetPhase(log, status, s, port, false, lock);
    DisconnectCable(log, s.prompts);
    s.clock.sleepMs(kCableWaitMs);
    ReattachCable(log, s.prompts);
    Refresh(s.prompts);
    WaitForPortConfigError(log, status, s, port, word);
    StartCapture(log, s.prompts);
    PortResetPhase(log, status, s, port, true, lock);

    // The change outlives the port resets; a reset of the hub clears it.
    DisconnectCable(log, s.prompts);
    log.Info("Verifying that hub clears C_PORT_CONFIG_ERROR on hub reset\n");
    Refresh(s.prompts);
    if (!Has(s.portStatus(port), portbit::kConfigErrorChange)) {
      log.Error("C_PORT_CONFIG_ERROR bit was cleared unexpectedly.");
    }
    log.Info("\nHot reset and re-enumerate the hub.\n");
    if (s.resetHub(false) < 0) ThrowRunTime("Failed to reset and re-enumerate hub\n");
    if (!s.isHubNow()) ThrowRunTime("Device Under Test is not a hub.");
    CheckClearedByHubReset(log, status, s, port, false);
    ReattachCable(log, s.prompts);
    WaitForPortConfigError(log, status, s, port, word);
    DisconnectCable(log, s.prompts);
    log.Info("\nWarm reset and re-enumerate the hub.\n");
    if (s.resetHub(true) < 0) ThrowRunTime("Failed to reset and re-enumerate hub\n");
    if (!s.isHubNow()) ThrowRunTime("Hub did not enumerate correctly after Warm Reset.\n");
    CheckClearedByHubReset(log, status, s, port, true);
    ReattachCable(log, s.prompts);
    WaitForPortConfigError(log, status, s, port, word);

    // The port's power switched off clears it too.
    s.clearPortFeature(kPortPowerFeature, port);
    word = s.portStatus(port);
    if (Has(word, portbit::kPower)) {
      log.AssertUsb3(895);
      status.Fail();
    } else {
      log.Info("PORT_POWER bit cleared by ClearPortFeature(PORT_POWER).");
    }
    if (Has(word, portbit::kConfigErrorChange)) {
      log.AssertUsb3(979);
      status.Fail();
    } else {
      log.Info("C_PORT_CONFIG_ERROR bit cleared by ClearPortFeature(PORT_POWER).");
    }
  } catch (const KXRunTimeException& e) {
    status.Abort();
    log.AbortLine("%s", e.what());
  }
  DisconnectCable(log, s.prompts);
}

}  // namespace sshub
