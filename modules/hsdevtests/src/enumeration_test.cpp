// TD 9.16: the device under test is re-enumerated through its parent port
// many times and must come back each time at the speed it started with;
// then the whole tree is enumerated again and the device looked for at its
// place, so that the rest of the suite works with a fresh device object.
#include <cstdio>

#include "hsdevtests/checks.h"

using checkkit::CheckLog;

namespace hsdev {

namespace {
// Pause in milliseconds after a round that brought the device back, even at another speed.
constexpr uint32_t kPaceMs = 100;
}  // namespace

// Values other than 0 and 1 read as High.
const char* ShortSpeedName(uint32_t speed) {
  if (speed == 0) return "Low";
  if (speed == 1) return "Full";
  return "High";
}

// Returns the number of finished rounds. A failed enumeration or an unreadable speed ends the loop
// before i advances, so a failure at iteration 3 returns 3. A changed speed is logged as a
// failure, but the rounds go on.
uint32_t RunUsb2EnumerationLoop(CheckLog& log, uint32_t count, uint32_t startSpeed,
                                const checkkit::EnumerationLoopServices& services) {
  bool aborted = false;
  uint32_t i = 0;
  for (; i < count; ++i) {
    // Asked before a round starts, so an abort takes effect between rounds and does not count the
    // one it prevented.
    if (services.abortRequested()) {
      aborted = true;
      break;
    }
    services.progress(i);
    RETURN_CODE code = 0;
    if (!services.reEnumerate(code)) {
      log.Line(TEST_STATUS_FAIL, "Enumeration failed at iteration %u (%s).", i, services.codeText(code));
      break;
    }
    const std::optional<uint32_t> speed = services.speed();
    if (!speed) {
      log.AbortLine("Couldn't get device speed at iteration %u.", i);
      break;
    }
    if (*speed != startSpeed) {
      log.Line(TEST_STATUS_FAIL, "At iteration %u, device enumerated at different speed: %s.", i,
               ShortSpeedName(*speed));
    }
    services.wait(kPaceMs);
  }
  // Reached from each way out of the loop, so the summary does not land on the progress line.
  services.endProgressLine();
  if (aborted) {
    log.AbortLine("User aborted test after %u iteration%s.", i, checkkit::PluralSuffix(i));
  } else {
    log.Info("Enumerated %u iteration%s.", i, checkkit::PluralSuffix(i));
  }
  return i;
}

// The starting speed is read first because both the loop and the final comparison are measured
// against it. The loop's count is not used: the tree is enumerated again even after an aborted or
// failed loop, since the device must be recovered either way.
void RunEnumerationTest(CheckLog& log, uint32_t count, const EnumerationTestServices& services) {
  const std::optional<uint32_t> startSpeed = services.loop.speed();
  if (!startSpeed) {
    log.AbortLine("Couldn't get speed of device.");
    return;
  }
  log.Info("Device speed is %s.", ShortSpeedName(*startSpeed));
  if (!services.findParentPort()) {
    log.AbortLine("Could not get parent port.");
    return;
  }
  char opening[128];
  std::snprintf(opening, sizeof opening,
                "Beginning enumeration test with %d enumerations.  This may take several minutes to complete.",
                static_cast<int>(count));
  services.boldLine(opening);
  RunUsb2EnumerationLoop(log, count, *startSpeed, services.loop);
  const RETURN_CODE code = services.reEnumerateAll();
  // A negative code is reported without returning, because the device may still be found at its
  // place.
  if (code < 0) {
    log.AbortLine("Couldn't do full re-enumeration. (Status: %s (0x%08X))", services.statusText(code),
                  static_cast<uint32_t>(code));
  } else {
    log.Info("Device tree re-enumerated.");
  }
  if (!services.deviceFound()) {
    log.AbortLine("Couldn't recover Device Under Test after device tree re-enumeration.");
    return;
  }
  log.Info("Recovered Device Under Test after device tree re-enumeration.");
  const std::optional<uint32_t> speed = services.loop.speed();
  if (!speed) {
    log.AbortLine("Couldn't get speed of device.");
  } else if (*speed == *startSpeed) {
    // Compared with the speed from before the loop, not with that of the last round.
    log.Info("Device speed of Device Under Test: %s.", checkkit::SpeedName(*speed));
  } else {
    log.Error("Device speed of Device Under Test: %s.", checkkit::SpeedName(*speed));
    log.Line(TEST_STATUS_FAIL,
             "After full re-enumeration, Device Under Test is not operating at its original speed.  (Expected "
             "speed: %s)",
             checkkit::SpeedName(*startSpeed));
  }
}

}  // namespace hsdev
