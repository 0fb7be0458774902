// TD 9.16: the device under test is re-enumerated many times through its
// parent port and must come back every time at the speed it started with,
// and still be found after the whole device tree is enumerated again.
#include <cstdio>

#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <checkkit/helper_check_log.h>
#include <desckit/status_text.h>
#include <platform/clock.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include "parent_port.h"
#include "ssdevtests/exports.h"
#include "ssdevtests/frame.h"
#include "ssdevtests/reset_checks.h"
#include "test_frame.h"

namespace ssdev {

// Puts a device through repeated re-enumeration and compares its speed after each round with the
// speed it had at the start. The loop reaches the hardware only through callbacks, which
// LoopServices binds to the helper and the parent port. DFW_9_16_EnumerateTest records the
// starting speed, finds the port and runs the loop. From there on it leaves through
// EndEnumerationTest, which rebuilds the device tree and compares the speed once more.
EnumerationLoopEnd RunEnumerationLoop(CheckLog& log, uint32_t count, uint32_t startSpeed,
                                      const EnumerationLoopServices& services) {
  for (uint32_t i = 0; i < count; ++i) {
    // Asked before the round begins, so an abort never interrupts an enumeration halfway. The i
    // logged is also the number of rounds finished.
    if (services.abortRequested()) {
      log.AbortLine("Enumeration test aborted by user at iteration %u.", i);
      return EnumerationLoopEnd::Aborted;
    }
    services.progress(i);
    RETURN_CODE code = 0;
    // Without a device there is nothing to measure or to enumerate again, so the loop ends here.
    // The code set by the callback is used for the message only.
    if (!services.reEnumerate(code)) {
      log.Line(TEST_STATUS_FAIL, "Enumeration failed at iteration %u. (%s 0x%08X).", i, services.codeText(code),
               static_cast<uint32_t>(code));
      return EnumerationLoopEnd::Failed;
    }
    const std::optional<uint32_t> speed = services.speed();
    if (!speed) {
      log.AbortLine("Couldn't get speed of device.");
      return EnumerationLoopEnd::Failed;
    }
    // A different speed is logged as a failure, but the loop goes on. Later rounds are still
    // compared with the starting speed, not with the last one seen.
    if (*speed != startSpeed) {
      log.Line(TEST_STATUS_FAIL, "At iteration %d, device enumerated at different speed: %s.", static_cast<int>(i),
               SpeedName(*speed));
    }
    services.wait(100);
  }
  // Reached only when all rounds have run; a count of 0 comes straight here and reports 0
  // enumerations.
  services.endProgressLine();
  log.Info("Device enumerated %u times.", count);
  return EnumerationLoopEnd::Completed;
}

}  // namespace ssdev

using namespace ssdev;

namespace {

constexpr uint32_t kProgressColour = 0x7F007F;  // the colour of the progress markers
// Stands for a speed that couldn't be read, so it must never equal a real speed value.
constexpr uint32_t kImpossibleSpeed = 0xFF;

// The full re-enumeration every way out of the test ends with: the device
// tree is rebuilt and the device under test found again at its place.
TEST_STATUS EndEnumerationTest(CXhciHelper& helper, uint32_t startSpeed) {
  checkkit::HelperCheckLog log(helper);
  log.Info("Ending test: re-enumerating entire device tree.");
  const RETURN_CODE code = helper.ReEnumerateAllAndFindDeviceAtRouteString(0, TEST_STATUS_ERROR);
  // A negative code is logged without leaving the function: the helper may still have a device,
  // and the test has to be stopped in any case.
  if (code < 0) {
    log.AbortLine("Couldn't do full re-enumeration. (Status: %s (0x%08X))", GetStatusDetail(code, "<unknown status>"),
                  static_cast<uint32_t>(code));
  } else {
    log.Info("Device tree re-enumerated.");
  }
  if (CDevice* device = helper.GetDevice()) {
    log.Info("Recovered Device Under Test after device tree re-enumeration.");
    // Folds an unreadable speed into the marker value, which is tested first so that it's never
    // compared with startSpeed or given to SpeedName.
    const uint32_t speed = DeviceSpeed(device).value_or(kImpossibleSpeed);
    if (speed == kImpossibleSpeed) {
      log.AbortLine("Couldn't get speed of device.");
    } else if (speed == startSpeed) {
      log.Info("Device speed of Device Under Test: %s.", SpeedName(speed));
    } else {
      log.Error("Device speed of Device Under Test: %s.", SpeedName(speed));
      log.Line(TEST_STATUS_FAIL,
               "After full re-enumeration, Device Under Test is not operating at its original speed.  (Expected "
               "speed: %s)",
               SpeedName(startSpeed));
    }
  } else {
    log.AbortLine("Couldn't recover Device Under Test after device tree re-enumeration.");
  }
  RefreshDisplay();
  return helper.StopTest();
}

// Goes to the logger directly because the text needs its own format. Without a logger it does
// nothing.
void LogBold(CXhciHelper& helper, const char* text) {
  KXLogger* logger = helper.GetLogger();
  if (logger == nullptr) return;
  CFormatInfo bold;
  bold.setBold(KX_TEXT_BOLD, true);
  logger->DoWrite(TEST_STATUS_INFO, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_INFO), &bold, text);
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->SetDefaultFormatInfo();
}

// The callbacks keep references to helper and parent, so both must outlive the returned object.
// The test passes it straight to the loop, while both are still in scope.
EnumerationLoopServices LoopServices(CXhciHelper& helper, CPort& parent) {
  EnumerationLoopServices s;
  s.abortRequested = [] { return CUIUpdate::GetUIUpdate()->AbortFunction(); };
  s.progress = [](uint32_t i) { CUsbHelper::OutputProgressMarker(i, 25, "enumeration", 0); };
  s.reEnumerate = [&helper, &parent](RETURN_CODE& code) {
    // The result goes into the helper even when it is null, so the old device is not mistaken for
    // the new one. The speed callback reads from the helper and so sees the device of the current
    // round.
    helper.SetDevice(parent.ReEnumerate(true, &code, false, false));
    return helper.GetDevice() != nullptr;
  };
  s.speed = [&helper] { return DeviceSpeed(helper.GetDevice()); };
  s.codeText = [](RETURN_CODE code) { return CXhciTestServices::MapTSErrorCode2ErrorMessage(code); };
  s.endProgressLine = [] {
    if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(std::string_view("\n"), 0, kProgressColour);
  };
  s.wait = [](uint32_t ms) { kx::platform::SleepMs(ms); };
  return s;
}

}  // namespace

KX_EXTERN_C TEST_STATUS DFW_9_16_EnumerateTest(tagKX_IOPTRS* context, uint32_t count) {
  CXhciHelper helper(context);
  const TEST_STATUS valid = helper.ValidatePointers();
  // Returns without StopTest, as StartTest hasn't been called yet.
  if (!StatusUsable(valid)) return valid;
  // May change count, so it has to come before the title, the opening message and the loop, which
  // all use it.
  KXDevice_DebugModeGetValueULONG(helper.GetLogger(), helper.UserInput(), &count, "Enumeration Loop Count", false);
  char title[96];
  std::snprintf(title, sizeof title, "TD 9.16 Enumeration Test (repeat %u times)", count);
  helper.StartTest(title);
  checkkit::HelperCheckLog log(helper);
  const std::optional<uint32_t> startSpeed = DeviceSpeed(helper.GetDevice());
  // This exit and the next one skip the full re-enumeration: the loop hasn't run, and without a
  // starting speed there would be nothing to compare with.
  if (!startSpeed) {
    log.AbortLine("Couldn't get speed of device.");
    return helper.StopTest();
  }
  if (!helper.IsCorrectDeviceSpeed(kAnySuperSpeed, true)) {
    log.Error("Device is not a Gen X device \n");
    log.AssertUsb3(16);
    return helper.StopTest();
  }
  log.Info("Device is operating at %s.", SpeedName(*startSpeed));
  CPort* parent = ParentPortOfDut(helper);
  if (parent == nullptr) {
    log.AbortLine("Could not get parent port.");
    return EndEnumerationTest(helper, *startSpeed);
  }
  char opening[128];
  std::snprintf(opening, sizeof opening,
                "Beginning enumeration test with %u enumerations.  This may take several minutes to complete.", count);
  LogBold(helper, opening);
  // The returned end reason isn't needed: completed, aborted or failed, the test goes on to
  // rebuild the device tree.
  RunEnumerationLoop(log, count, *startSpeed, LoopServices(helper, *parent));
  return EndEnumerationTest(helper, *startSpeed);
}
