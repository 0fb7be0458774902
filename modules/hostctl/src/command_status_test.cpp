// TD 1.04, the command and status registers test: on a running controller
// HCH follows R/S within 100 ms, MFINDEX advances 8000 microframes a second
// while running and stands still while halted, the save and restore
// handshakes end within 100 ms with CSS and CRS reading 0, and no Port Status
// Change Event arrives while the controller is halted.
#include "hostctl/register_tests.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/connect_checks.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"
#include "register_layout.h"

#include <benchcore/UIUpdate.h>
#include <platform/clock.h>

namespace hostctl {

namespace {

using layout::kMfindex;
using layout::kUsbCmd;
using layout::kUsbSts;
constexpr uint32_t kRunStop = 1u << 0;
constexpr uint32_t kCss = 1u << 8;
constexpr uint32_t kCrs = 1u << 9;
constexpr uint32_t kHch = 1u << 0;
constexpr uint32_t kSss = 1u << 8;
constexpr uint32_t kRss = 1u << 9;
constexpr uint32_t kMfindexMask = 0x3FFF;
// At 8000 counts a second the counter wraps about every 2.05 s, so samples one second apart can't
// hide a whole wrap.
constexpr uint32_t kMfindexModulo = 0x4000;
// The bounds are 8000 plus or minus 2 percent, that is 160 counts or 20 ms. The sleep isn't
// measured, so this margin also has to absorb its overshoot.
constexpr uint32_t kMinInterval = 7840;
constexpr uint32_t kMaxInterval = 8160;
constexpr uint32_t kHandshakeLimitMs = 100;
constexpr uint32_t kFinalHaltLimitMs = 1000;
constexpr uint32_t kSampleSleepMs = 1000;
constexpr uint32_t kSamples = 5;
constexpr uint32_t kPortEventWaitMs = 1000;
constexpr uint32_t kEventRingTrbs = 8;
constexpr uint32_t kCommandRingTrbs = 4;
constexpr uint32_t kPortSpeedHigh = 3;
constexpr RETURN_CODE kOperatorAborted = static_cast<RETURN_CODE>(0x90000000u);

uint32_t ReadCommand() { return CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbCmd); }
uint32_t ReadStatus() { return CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbSts); }
void WriteCommand(uint32_t value) { CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbCmd, value); }
uint32_t ReadMfindex() { return CXHCITestSuite::ReadRegister32(kRuntimeSpace, kMfindex) & kMfindexMask; }

// Throws instead of returning, so an operator abort unwinds the test body from any depth. The
// sampling loops call it before their assertion, which lets an abort win over a failing sample.
void AbortCheck() {
  if (CUIUpdate::DoUpdate(false, false) == kOperatorAborted) throw CXHCITestException(kLevelAbort);
}

bool StatusBitWithin(uint32_t limitMs, uint32_t bit, bool set) {
  return PollWithin(limitMs, [bit, set] { return ((ReadStatus() & bit) != 0) == set; });
}

void LogMfindex(uint32_t value) { LogSuiteFormatted(kLevelInfo, "MFINDEX=%d\n", static_cast<int>(value)); }

// Reset, the rings of this test, slots, run; the port of the device the
// operator attached (high speed: reset).
TEST_STATUS BringUpWithDevice(HOST_CONTROLLER_STATE& state) {
  // Halts first because HostResetState empties the host's structures, which a running controller
  // could still be reading or writing.
  if (!SetRunStop(0)) {
    LogSuiteText(kLevelError, "StopHC timeout.\n");
    ThrowTestFailure();
  }
  HostResetState(state);
  ResetHC();
  // The rings and slot structures must be in place before R/S is set, since the controller starts
  // using them once it runs.
  HostSetUpPrimaryEventRing(state, {kEventRingTrbs}, true);
  CreateCommandRing(state, {kCommandRingTrbs});
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  if (!SetRunStop(1)) {
    LogSuiteText(kLevelError, "StartHC timeout.\n");
    ThrowTestFailure();
  }
  TEST_STATUS result = TEST_STATUS_SUCCESS;
  if (!HasDeviceOnNonRemovableRootPort()) {
    uint32_t portKey = 0;
    result = ConnectCheck(kSpeedTypeAny, false, &portKey, 0, nullptr) | TEST_STATUS_SUCCESS;
    CXHCIPortRegs* port = GetPortRegs(GetPortRegsMap(state), portKey, false);
    if (port->GetPortSpeed() == kPortSpeedHigh) port->ResetPort();
  }
  return result;
}

// Six reads give five intervals. Each read is the base of the next, so lateness in one sleep
// doesn't add up over the run.
void CheckRunningMfindex() {
  uint32_t previous = ReadMfindex();
  LogMfindex(previous);
  AbortCheck();
  for (uint32_t i = 0; i < kSamples; ++i) {
    kx::platform::SleepMs(kSampleSleepMs);
    const uint32_t next = ReadMfindex();
    const uint32_t interval = MfindexInterval(previous, next);
    LogSuiteFormatted(kLevelInfo, "MFINDEX=%d (interval=%d)\n", static_cast<int>(next), static_cast<int>(interval));
    AbortCheck();
    FailUnlessAssert(MfindexIntervalInRange(interval), 328);
    previous = next;
  }
}

// Expects a controller that is already halted. The comparison has no tolerance: one count of
// movement fails.
void CheckHaltedMfindex() {
  uint32_t previous = ReadMfindex();
  LogMfindex(previous);
  AbortCheck();
  for (uint32_t i = 0; i < kSamples; ++i) {
    kx::platform::SleepMs(kSampleSleepMs);
    const uint32_t next = ReadMfindex();
    LogMfindex(next);
    AbortCheck();
    FailUnless(next == previous,
               "MFINDEX register shall not be incremented when the RS flag is set to 0 in the USBCMD register.");
    previous = next;
  }
}

void CheckSaveAndRestore() {
  LogSuiteText(kLevelInfo, "Setting CSS bit.  SSS must be cleared within 100ms.\n");
  // The whole register is written, so R/S stays 0 and the request doesn't restart the controller.
  WriteCommand(kCss);
  FailUnless((ReadCommand() & kCss) == 0, "CSS flag in the USBCMD register shall be 0.");
  FailUnlessAssert(StatusBitWithin(kHandshakeLimitMs, kSss, false), 517);
  WriteCommand(kCrs);
  FailUnless((ReadCommand() & kCrs) == 0, "CRS flag in the USBCMD register shall be 0.");
  FailUnlessAssert(StatusBitWithin(kHandshakeLimitMs, kRss, false), 521);
}

// The first exposed root port in port order, or null.
CXHCIPortRegs* FirstExposedRootPort(HOST_CONTROLLER_STATE& state) {
  // The returned pointer is borrowed from the map entry, so it must not outlive the port map or be
  // freed.
  for (auto& [key, port] : GetPortRegsMap(state).ports)
    if (port->IsRootPort() && port->IsRemovable()) return port.get();
  return nullptr;
}

}  // namespace

// Adding the modulus first keeps the difference from going below zero across a wrap. From 16000 to
// 7616 it gives 7616 + 16384 - 16000 = 8000; without a wrap, 100 to 8100 gives 24384 % 16384 =
// 8000.
uint32_t MfindexInterval(uint32_t previous, uint32_t next) {
  return ((next & kMfindexMask) + kMfindexModulo - (previous & kMfindexMask)) % kMfindexModulo;
}

bool MfindexIntervalInRange(uint32_t interval) { return interval >= kMinInterval && interval <= kMaxInterval; }

// The deadline is tested before the condition, so a limit of 0 returns false without calling
// `done`, and a condition that turns true after the limit counts as a timeout.
bool PollWithin(uint32_t limitMs, const std::function<bool()>& done) {
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    if (kx::platform::MonotonicMs() - start >= limitMs) return false;
    if (done()) return true;
    kx::platform::SleepMs(1);
  }
}

}  // namespace hostctl

namespace {

using namespace hostctl;

TEST_STATUS CommandAndStatusBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const TEST_STATUS result = BringUpWithDevice(state);

  WriteCommand(kRunStop);
  FailUnlessAssert(StatusBitWithin(kHandshakeLimitMs, kHch, false), 501);
  CheckRunningMfindex();

  LogSuiteText(kLevelInfo, "Clearing RS bit.  HCH must be set within 100ms.\n");
  WriteCommand(0);
  FailUnlessAssert(StatusBitWithin(kHandshakeLimitMs, kHch, true), 500);
  LogSuiteText(kLevelInfo, "HC stopped.\n");
  AbortCheck();
  CheckHaltedMfindex();
  CheckSaveAndRestore();

  // The CSS and CRS writes already left R/S at 0; this confirms that the controller is still
  // halted before the port check relies on it.
  WriteCommand(0);
  FailUnless(StatusBitWithin(kFinalHaltLimitMs, kHch, true), "HCH bit did not set to 1 after Run/Stop bit set to 0");
  LogSuiteText(kLevelInfo, "HC stopped.\n");
  AbortCheck();

  if (FirstExposedRootPort(state) == nullptr) {
    LogSuiteText(kLevelInfo,
                 "There are no exposed root ports.  Skipping checks for asserts 5.4.8#1 and 5.5.1#4\n");
    return result;
  }
  // Read before the prompt, so the comparison covers the whole time the operator takes.
  const uint32_t before = ReadMfindex();
  ShowUserMessage("Please attach or detach a device at a root port and press OK.");
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kPortEventWaitMs, kTrbPortStatusChangeEvent);
  // A timeout leaves the event empty, and its completion code then reads 0, which is the pass. A
  // Port Status Change Event that did arrive would carry code 1 (Success) and fail here.
  FailUnlessAssert(event.CompletionCode() == 0, 561);
  FailUnlessAssert(ReadMfindex() == before, 674);
  return result;
}

}  // namespace

TEST_STATUS TD_1_04_CommandAndStatusRegistersTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.1.04 Command and Status Registers Test", CommandAndStatusBody, nullptr);
}
