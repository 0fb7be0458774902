// TD 5.04 and TD 5.08, the isochronous loop-back tests: dispatchers that
// find the device, read their settings and run, once per completion method,
// the loop-back run that fits the speed, the direction and the kind of
// device; at SuperSpeed over every mult and burst.
#include "hostctl/isoch_loopback.h"

#include "hostctl/bulk_loopback.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"
#include "hostctl/suite_start.h"
#include "settings_key.h"

#include <benchcore/Registry.h>
#include <benchcore/UIUpdate.h>
#include <platform/clock.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>

#include <array>

namespace {

// Runs the isochronous loop-back tests as a sweep over two completion methods, reaching the device
// search, the settings, the operator's abort and the runs themselves through the functions held in
// ISOCH_DISPATCH_SERVICES. An export fills that table with StackDispatch and hands it to a
// dispatcher, which finds the device before anything else and then drives a DispatchLoop. The loop
// ORs each run's code into one result and keeps a stop code, and callers leave their own loops as
// soon as Run returns false. The codes are folded into a TEST_STATUS, which StatusAsReturnCode
// turns back into a code for RunLoopbackExport.
constexpr uint32_t kFailBit = 0x80000000u;
constexpr uint32_t kWarningBit = 0x40000000u;
constexpr uint32_t kOperatorAbortBit = 0x10000000u;
// Carries the fail bit and the operator's abort bit together, so it is negative as a RETURN_CODE
// and Fold turns it into both kLevelFail and kLevelAbort.
constexpr RETURN_CODE kOperatorAbort = static_cast<RETURN_CODE>(0x90000000u);
constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr std::array<uint32_t, 2> kMethods{LOOPBACK_EVENT_DATA, LOOPBACK_IOC};
constexpr uint8_t kFullSpeedIndex = 1;
constexpr uint8_t kHighSpeedIndex = 2;
constexpr uint8_t kOut = 0;
constexpr uint8_t kIn = 1;
constexpr uint8_t kMaxBurst = 15;
constexpr uint8_t kMaxMult = 2;

KXLogger* LoggerOf(CXHCITestSuite* suite) { return suite ? suite->GetLogger() : nullptr; }

bool Setting(const ISOCH_DISPATCH_SERVICES& s, const char* name, uint32_t& value) {
  // An empty readSetting counts as a setting that is not there.
  return s.readSetting && s.readSetting(name, value);
}

// The skip lines: logged only, they change no run.
void LogSkipSettings(const ISOCH_DISPATCH_SERVICES& s) {
  uint32_t value = 0;
  if (Setting(s, "IsochSkipRead", value) && value != 0)
    LogFormatted(LoggerOf(s.suite), kLevelInfo, "** Skipping Read loop\n");
  if (Setting(s, "IsochSkipWrite", value) && value != 0)
    LogFormatted(LoggerOf(s.suite), kLevelInfo, "** Skipping Write loop\n");
}

// The first burst of a SuperSpeed sweep: the setting when it is 1 to 15.
uint8_t FirstBurst(const ISOCH_DISPATCH_SERVICES& s) {
  uint32_t value = 0;
  if (!Setting(s, "IsochMaxBurstStart", value)) return 0;
  LogFormatted(LoggerOf(s.suite), kLevelInfo, "Attempting to start Isochronous loopback at ucMaxBurst %ld\n",
               static_cast<long>(value));
  // The range is checked on the full 32-bit value before it is narrowed: 257 would become 1 as a
  // uint8_t, but here it gives 0, as 0 and 16 do.
  return value >= 1 && value <= kMaxBurst ? static_cast<uint8_t>(value) : 0;
}

// The high-speed run of a direction and device kind; none for another direction.
bool HighSpeedVariant(uint8_t direction, bool mutt, IsochVariant& variant) {
  if (direction == kOut) {
    variant = mutt ? IsochVariant::OutHSMutt : IsochVariant::OutHS;
    return true;
  }
  if (direction == kIn) {
    variant = mutt ? IsochVariant::InHSMutt : IsochVariant::InHS;
    return true;
  }
  // The variant is left as it was, so callers may use it only after a true result.
  return false;
}

// A RETURN_CODE folded into a status the dispatchers' way.
TEST_STATUS Fold(RETURN_CODE code) {
  const uint32_t bits = static_cast<uint32_t>(code);
  TEST_STATUS status = 0;
  // The warning bit outranks the fail bit: 0xC0000000 gives kLevelWarning alone, while 0x90000000
  // gives kLevelFail and kLevelAbort.
  if ((bits & kFailBit) != 0 && (bits & kWarningBit) == 0) status |= kLevelFail;
  if ((bits & kOperatorAbortBit) != 0) status |= kLevelAbort;
  if ((bits & kWarningBit) != 0) status |= kLevelWarning;
  return status;
}

bool FindDevice(const ISOCH_DISPATCH_SERVICES& s, uint8_t speedIndex, bool& mutt) {
  if (s.findDevice && s.findDevice(speedIndex, mutt)) return true;
  LogFormatted(LoggerOf(s.suite), kLevelError, "Failed to find compliance device\n");
  return false;
}

// The runs of one dispatcher: each result ORed in, the operator's abort and
// StopOnError looked at after each run.
class DispatchLoop {
 public:
  DispatchLoop(const ISOCH_DISPATCH_SERVICES& s, bool fullSpeed) : s_(s), fullSpeed_(fullSpeed) {}

  // False once the loop stops.
  bool Run(IsochVariant variant, uint8_t burst, uint8_t mult, uint32_t method) {
    // A table without a run function counts as a failed run. Because results are ORed, the fail
    // bit stays set once any run has failed, and accumulated_ stays negative whatever later runs
    // return.
    accumulated_ |= s_.run ? s_.run(variant, burst, mult, method) : kFailure;
    const RETURN_CODE update = s_.update ? s_.update() : 0;
    // The operator's abort is looked at first and wins over StopOnError when both apply.
    if (update == kOperatorAbort) {
      stop_ = kOperatorAbort;
    } else if (accumulated_ < 0 && s_.stopOnError && s_.stopOnError()) {
      // After a full-speed failure the stop code is the operator's abort, so the TD 5.04 status
      // gains kLevelAbort as well as kLevelFail; at the other speeds the stop adds kLevelFail
      // only.
      stop_ = fullSpeed_ ? kOperatorAbort : kFailure;
    }
    return stop_ == 0;
  }
  RETURN_CODE accumulated() const { return accumulated_; }
  RETURN_CODE stop() const { return stop_; }

 private:
  // Held by reference, so the table must outlive the loop. The exports pass a temporary, which
  // lives until the dispatcher has returned.
  const ISOCH_DISPATCH_SERVICES& s_;
  bool fullSpeed_;
  RETURN_CODE accumulated_ = 0;
  RETURN_CODE stop_ = 0;
};

// Every run of one method of TD 5.04; false once the loop stopped.
bool RunMethod(const ISOCH_DISPATCH_SERVICES& s, DispatchLoop& loop, uint8_t speedIndex, uint8_t direction, bool mutt,
               uint32_t method) {
  IsochVariant variant{};
  // Full speed has one run per method, whatever the direction.
  if (speedIndex == kFullSpeedIndex) return loop.Run(IsochVariant::FullSpeed, 0, 0, method);
  if (speedIndex == kHighSpeedIndex) {
    // A direction without a variant runs nothing and still gives true, so the caller goes on to
    // the next method.
    return !HighSpeedVariant(direction, mutt, variant) || loop.Run(variant, 0, 0, method);
  }
  const uint8_t firstBurst = FirstBurst(s);
  if (direction != kOut && direction != kIn) return true;
  variant = direction == kOut ? IsochVariant::OutSS : IsochVariant::InSS;
  // Each mult starts again at firstBurst. From 0 that makes 3 x 16 = 48 runs per method; with
  // IsochMaxBurstStart at 12 it is 3 x 4 = 12.
  for (uint8_t mult = 0; mult <= kMaxMult; ++mult) {
    for (uint8_t burst = firstBurst; burst <= kMaxBurst; ++burst) {
      if (!loop.Run(variant, burst, mult, method)) return false;
    }
  }
  return true;
}

}  // namespace

TEST_STATUS IsochLoopbackDispatch(const ISOCH_DISPATCH_SERVICES& s, uint8_t speedIndex, uint8_t direction) {
  bool mutt = false;
  // Without a device no run is made: the suite's status so far is returned with the abort level
  // added, or the abort level alone when there is no suite.
  if (!FindDevice(s, speedIndex, mutt)) return (s.suite ? s.suite->TestStatus() : 0) | kLevelAbort;
  // Comes before StopOnError is asked for, because the table from StackDispatch answers that from
  // a field of the suite.
  if (s.readSuiteSettings) s.readSuiteSettings();
  LogSkipSettings(s);
  const bool stopOnError = s.stopOnError && s.stopOnError();
  LogFormatted(LoggerOf(s.suite), kLevelInfo, "StopOnError = %d\n", stopOnError ? 1 : 0);
  DispatchLoop loop(s, speedIndex == kFullSpeedIndex);
  for (uint32_t method : kMethods) {
    if (!RunMethod(s, loop, speedIndex, direction, mutt, method)) break;
  }
  // Bit 0 is set on every path past the device search, whatever the runs gave.
  TEST_STATUS status = 1;
  if (loop.stop() != 0) {
    LogFormatted(LoggerOf(s.suite), kLevelError, "Test terminated early\n");
    status |= Fold(loop.stop());
  }
  return status | Fold(loop.accumulated());
}

TEST_STATUS IsochLoopbackDispatchHSHub(const ISOCH_DISPATCH_SERVICES& s, uint8_t speedIndex, uint8_t direction) {
  bool mutt = false;
  if (!FindDevice(s, speedIndex, mutt)) return (s.suite ? s.suite->TestStatus() : 0) | kLevelAbort;
  LogSkipSettings(s);
  (void)FirstBurst(s);  // logged only: behind a hub there is no SuperSpeed sweep
  DispatchLoop loop(s, speedIndex == kFullSpeedIndex);
  IsochVariant variant{};
  // Each method makes at most one run here, with burst and mult 0. A direction that is neither OUT
  // nor IN makes none above full speed.
  for (uint32_t method : kMethods) {
    bool goOn = true;
    if (speedIndex == kFullSpeedIndex) {
      goOn = loop.Run(IsochVariant::FullSpeed, 0, 0, method);
    } else if (HighSpeedVariant(direction, mutt, variant)) {
      goOn = loop.Run(variant, 0, 0, method);
    }
    if (!goOn) break;
  }
  return 1 | Fold(loop.accumulated());
}

namespace {

// Burst and mult reach only the two SuperSpeed runs; the other cases drop them.
RETURN_CODE RunVariant(CXHCITestSuite* suite, IsochVariant variant, uint8_t burst, uint8_t mult, uint8_t prompt1,
                       uint8_t prompt2, uint32_t method) {
  switch (variant) {
    case IsochVariant::FullSpeed: return RunIsochLoopbackFS(suite, kFullSpeedIndex, prompt1, prompt2, method);
    case IsochVariant::OutHS: return RunIsochOutLoopbackHS(suite, prompt1, prompt2, method);
    case IsochVariant::OutHSMutt: return RunIsochOutLoopbackHSMutt(suite, prompt1, prompt2, method);
    case IsochVariant::InHS: return RunIsochInLoopbackHS(suite, prompt1, prompt2, method);
    case IsochVariant::InHSMutt: return RunIsochInLoopbackHSMutt(suite, prompt1, prompt2, method);
    case IsochVariant::OutSS: return RunIsochOutLoopbackSS(suite, burst, mult, prompt1, prompt2, method);
    case IsochVariant::InSS: return RunIsochInLoopbackSS(suite, burst, mult, prompt1, prompt2, method);
  }
  // Reached only by a value outside the cases above, which then counts as a failed run.
  return kFailure;
}

// The functions keep the bare suite pointer and copies of the prompts, so the suite must not be
// null when they are called and must outlive the table.
ISOCH_DISPATCH_SERVICES StackDispatch(CXHCITestSuite* suite, uint8_t prompt1, uint8_t prompt2) {
  ISOCH_DISPATCH_SERVICES s;
  s.suite = suite;
  // The first test device of the speed, after the full-speed settle.
  s.findDevice = [suite](uint8_t speedIndex, bool& mutt) {
    TEST_DEVICE_IDENTITY identity{};
    const LOOPBACK_DEVICE device = FindLoopbackDevice(suite->XhciServices(), speedIndex, identity);
    mutt = device.mutt;
    return device.found;
  };
  s.run = [=](IsochVariant variant, uint8_t burst, uint8_t mult, uint32_t method) {
    return RunVariant(suite, variant, burst, mult, prompt1, prompt2, method);
  };
  s.update = [] { return CUIUpdate::DoUpdate(false, false); };
  s.readSetting = [](const char* name, uint32_t& value) {
    // Read into a local first, so the caller's value is untouched when the setting cannot be read.
    uint32_t v = 0;
    if (!TS_GetRegistryDword(HKEY_LOCAL_MACHINE, hostctl::kSettingsKey, name, &v)) return false;
    value = v;
    return true;
  };
  s.readSuiteSettings = [suite] { ReadSuiteRegistrySettings(*suite); };
  s.stopOnError = [suite] { return suite->stopOnError != 0; };
  return s;
}

// The export's body gives a RETURN_CODE that folds back to the dispatcher's
// status (a failed status keeps no warning).
RETURN_CODE StatusAsReturnCode(TEST_STATUS status) {
  uint32_t code = 0;
  if ((status & kLevelFail) != 0) code |= kFailBit;
  if ((status & kLevelAbort) != 0) code |= kOperatorAbortBit;
  // Fold reports no failure when the warning bit is set, so passing on both bits would turn a
  // failed status into a mere warning.
  if ((status & kLevelWarning) != 0 && (status & kLevelFail) == 0) code |= kWarningBit;
  return static_cast<RETURN_CODE>(code);
}

}  // namespace

TEST_STATUS TD_5_04_IsochLoopbackTest(CXHCITestSuite* suite, uint8_t speedIndex, uint8_t hubDepth,
                                      uint8_t promptOption1, uint8_t direction, uint8_t promptOption2) {
  const char* title = direction == kIn ? "TD 5.04.02 Isochronous IN Loopback Test\n"
                                       : "TD 5.04.01 Isochronous OUT Loopback Test\n";
  return RunLoopbackExport(
      suite, title, false, [=] { return RequireTestDeviceBehindHubs(suite, speedIndex, hubDepth) != nullptr; },
      [=] {
        // The dispatcher gives a TEST_STATUS but the export's body must give a RETURN_CODE, hence
        // the conversion. The StackDispatch temporary stays alive for the whole dispatch.
        return StatusAsReturnCode(
            IsochLoopbackDispatch(StackDispatch(suite, promptOption1, promptOption2), speedIndex, direction));
      });
}

TEST_STATUS TD_5_08_IsochLoopbackTestHSHub(CXHCITestSuite* suite, uint8_t speedIndex, uint8_t hubDepth,
                                           uint8_t promptOption1, uint8_t direction, uint8_t promptOption2) {
  const char* title = direction == kIn ? "TD 5.08 Isochronous IN Loopback Test behind HS Hub\n"
                                       : "TD 5.08 Isochronous OUT Loopback Test behind HS Hub\n";
  return RunLoopbackExport(
      suite, title, true, [=] { return RequireTestDeviceBehindHubs(suite, speedIndex, hubDepth) != nullptr; },
      [=] {
        return StatusAsReturnCode(
            IsochLoopbackDispatchHSHub(StackDispatch(suite, promptOption1, promptOption2), speedIndex, direction));
      });
}
