// The power domain procedures: the state, RANGE, recovery-time and current
// checks of one power domain, the LPM check, the parent port's suspend and
// resume, the L1/L2 check and the silent status interrupt endpoint. Every
// request is a power domain control request (selector 2, channel 0) to the
// function's AudioControl interface with the domain's ID as entity.
#include <algorithm>
#include <array>
#include <optional>

#include "audiotests/power_domain_tests.h"
#include "audiotests/standard_checks.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace power_procedures {

// Runs the checks of one power domain through the callbacks of PowerServices. RunPowerDomainTest
// chains the state read, the refused RANGE, the two recovery times, the three currents and the
// silent interrupt endpoint, while the LPM and L1/L2 checks are entry points of their own. After
// most failed requests the alive check decides: a lost device ends the procedure with its status,
// a living one lets it go on. Findings go to the log as assertion rows and do not always change
// the returned status, so a result of 0 does not mean that nothing was logged.
constexpr uint8_t kPowerDomainControl = 0x02;
constexpr uint8_t kMaxState = 2;
// Above kMaxState, so a state that was never read is reported as invalid, and it cannot pass for
// D0 in the recovery poll.
constexpr uint8_t kNoState = 0xFF;
// Differs from D0 to D2, so a failed read after resume cannot look like a retained state.
constexpr uint8_t kNoStateAfterResume = 4;
constexpr uint16_t kRangeBlockLength = 5;  // one sub-range of one-byte values
constexpr uint64_t kRecoveryUnitUs = 50;    // waRecoveryTime counts 50 µs units
constexpr uint64_t kShortestGiveUpUs = 1000000;
constexpr uint64_t kGiveUpFactor = 10;
constexpr uint32_t kSuspendedMs = 1000;
constexpr uint32_t kPortBitClear = 0x2001;
constexpr uint32_t kInterruptTimeoutMs = 5000;
constexpr size_t kInterruptMessageBytes = 6;
constexpr uint32_t kMostTransactions = 3;
constexpr RETURN_CODE kTransferTimeout = static_cast<RETURN_CODE>(0x80004000u);
constexpr RETURN_CODE kPortNotSuspended = static_cast<RETURN_CODE>(kPortBitClear);
constexpr RETURN_CODE kLostDuringL1L2 = static_cast<RETURN_CODE>(0x90000000u);
constexpr TEST_STATUS kWarningBit = 0x40000000u;
constexpr uint8_t kSelfPowered = 0x40;
constexpr uint8_t kCapabilityType = 0x10;
constexpr uint8_t kUsb20Extension = 0x02;
// Bit 1 of bmAttributes in the USB 2.0 Extension capability.
constexpr uint32_t kLpmBit = 0x02;
constexpr uint16_t kLastUnsupportedRelease = 0x0200;
constexpr const char* kMicro = "\xC2\xB5";  // the micro sign

// Unscoped with a uint32_t base, so the names can be passed directly as row numbers to Rows and
// AssertUac3.
enum Row : uint32_t {
  kStatesRetained = 59,    // 3.14.4.7
  kStatesAfterResume = 60, // 3.14.4.8
  kLowerPower = 61,        // 3.14.4.9
  kRecoveryD1 = 62,        // 3.14.4.10
  kRecoveryD2 = 63,        // 3.14.4.11
  kBusPoweredLpm = 65,     // 3.14.5.1
  kControlAnswers = 39,    // 3.14.1.4
  kCurSupported = 43,      // 3.14.1.1.2
  kUnsupportedStall = 299, // 5.2.3
  kRequestLayout = 300,    // 5.2.4
  kDomainCur = 338,        // 5.2.1.4.4.1
  kDomainSet = 339,        // 5.2.1.4.4.2
  kDomainSetCur = 340,     // 5.2.1.4.4.3
  kDomainNoRange = 342,    // 5.2.1.4.4.5
  kDomainStates = 344,     // 5.2.1.4.4.7
  kHostChangeSilent = 590, // 6.1.2
  kInterruptCause = 609,   // 6.1.21
};
constexpr uint32_t kBosReadFailed = 8;     // USB 2.0 assertion: the BOS set
constexpr uint32_t kPortSuspended = 88;    // USB 2.0 assertion: the port suspends

// Logs the rows in the order given and sends nothing to the device.
void Rows(Uac3Log& log, std::initializer_list<uint32_t> rows) {
  for (uint32_t row : rows) log.AssertUac3(row);
}

// The power domain control requests of one domain.
RETURN_CODE GetState(const PowerServices& device, const PowerDomainTarget& target, uint8_t& state) {
  // After a failure the content of state is not to be relied on, which is why callers put their
  // own marker or fallback back into it.
  UAC3_CLASS_REQUEST request;
  request.bRequest = kRequestCur;
  request.controlSelector = kPowerDomainControl;
  request.interfaceNumber = target.interfaceNumber;
  request.entityId = target.domain;
  request.wLength = 1;
  return DoGetCurRequest(device.requests, request, &state);
}

RETURN_CODE SetState(const PowerServices& device, const PowerDomainTarget& target, uint8_t state) {
  return SetCur(device.requests, target.domain, kPowerDomainControl, target.interfaceNumber, 0, 1, &state);
}

RETURN_CODE GetRangeBlock(const PowerServices& device, const PowerDomainTarget& target) {
  // Receives the answer but is not looked at: the status alone tells whether RANGE was refused.
  // The 5 bytes are a two-byte count and one byte each for MIN, MAX and RES.
  std::array<uint8_t, kRangeBlockLength> block{};
  UAC3_CLASS_REQUEST request;
  request.bRequest = kRequestRange;
  request.controlSelector = kPowerDomainControl;
  request.interfaceNumber = target.interfaceNumber;
  request.entityId = target.domain;
  request.wLength = kRangeBlockLength;
  return DoGetRequest(device.requests, request, block.data());
}

// The device-alive check: the device's status when it could not be
// recovered (its line logged), nothing when it answers.
std::optional<RETURN_CODE> Lost(Uac3Log& log, const PowerServices& device, uint8_t configurationIndex) {
  // Mind the sense of the result: an engaged optional means that the device is gone, so callers
  // write "if (lost) return *lost".
  const RETURN_CODE rc = device.requests.checkAlive(configurationIndex);
  if (rc >= 0) return std::nullopt;
  log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(rc));
  return rc;
}

// How long the recovery poll goes on for a device that never reports D0.
uint64_t GiveUpAfterUs(uint64_t limitUs) { return std::max(kGiveUpFactor * limitUs, kShortestGiveUpUs); }

// The recovery poll: GET CUR every 50 µs until the domain reads D0. Returns
// the time taken, or nothing when a request failed (`failed` holds the
// alive check's status) or the give-up time passed (`failed` unset).
std::optional<uint64_t> PollUntilD0(Uac3Log& log, const PowerServices& device, const PowerDomainTarget& target,
                                    uint64_t startUs, uint64_t giveUpUs, std::optional<RETURN_CODE>& failed) {
  // At least one GET is sent, even with a limit of 0.
  for (;;) {
    uint8_t state = kNoState;
    if (GetState(device, target, state) < 0) {
      Rows(log, {kDomainSet, kControlAnswers, kCurSupported});
      // Set even when the device answers again, so the caller can tell a failed request from a
      // poll that ran out of time.
      failed = device.requests.checkAlive(target.configurationIndex);
      if (*failed < 0)
        log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(*failed));
      return std::nullopt;
    }
    // Taken after the GET has returned, so the duration of the request counts as recovery time.
    const uint64_t elapsed = device.nowUs() - startUs;
    // Tested before the give-up time: a domain that reaches D0 very late still yields its time,
    // and the caller judges it as late.
    if (state == 0) return elapsed;
    if (elapsed > giveUpUs) return std::nullopt;
    device.sleepUs(kRecoveryUnitUs);
  }
}

// A SET CUR of the recovery check that failed: its rows, then the device
// must still answer.
std::optional<RETURN_CODE> SetFailed(Uac3Log& log, const PowerServices& device, const PowerDomainTarget& target) {
  // An empty result means the device still answers and the recovery check carries on.
  Rows(log, {kDomainSet, kControlAnswers, kCurSupported});
  return Lost(log, device, target.configurationIndex);
}

// A current comparison: the higher state must draw less.
void CompareCurrents(Uac3Log& log, const char* format, uint32_t lower, uint32_t higher) {
  // The comparison is strict. With D1 at 12 mA and D0 at 20 mA it passes silently; with both at 20
  // mA it logs "is equal to". The verdict goes to the log alone, as nothing is returned.
  if (lower < higher) return;
  log.Error(format, lower == higher ? "is equal to" : "greater than", lower, higher);
  log.AssertUac3(kLowerPower);
}

// bmAttributes of the USB 2.0 Extension capability of a BOS set, when the
// set holds one complete.
std::optional<uint32_t> Usb20ExtensionAttributes(std::span<const uint8_t> bos) {
  // The bytes are first cut to the total length the set declares. A capability too short for the
  // four attribute bytes from offset 3 is passed over and the search goes on.
  for (const checkkit::DescriptorView& d : checkkit::SplitDescriptors(WithinTotalLength(bos)).items) {
    if (d.Type() != kCapabilityType || d.U8(2) != kUsb20Extension || !d.Has(3, 4)) continue;
    // Joins two little-endian halves: the bytes 02 00 00 00 give 0x00000002, which has the LPM bit
    // set.
    return static_cast<uint32_t>(d.U16(3)) | static_cast<uint32_t>(d.U16(5)) << 16;
  }
  return std::nullopt;
}

// A failed domain request of the L1/L2 check: its rows, then the device
// must still answer.
std::optional<RETURN_CODE> L1L2ReadFailed(Uac3Log& log, const PowerServices& device, const PowerDomainTarget& target) {
  // An empty result lets the L1/L2 check continue with its fallback state.
  Rows(log, {kDomainCur, kDomainSetCur, kCurSupported, kControlAnswers});
  return Lost(log, device, target.configurationIndex);
}

// A host SET CUR of the interrupt check; false when the device was lost
// (`lost` holds its status).
bool HostSetsState(Uac3Log& log, const PowerServices& device, const PowerDomainTarget& target, uint8_t state,
                   RETURN_CODE& lost) {
  // A refused SET alone does not make this false: if the device still answers, the rows are logged
  // and the check goes on. lost is written when the device is gone and at no other time.
  log.Info("Putting Power Domain %u into D%u.", target.domain, state);
  const RETURN_CODE rc = SetState(device, target, state);
  if (rc >= 0) return true;
  log.Error("Power Domain CUR request failed. (Status = 0x%08X)", static_cast<uint32_t>(rc));
  Rows(log, {kDomainCur, kControlAnswers, kCurSupported});
  const std::optional<RETURN_CODE> gone = Lost(log, device, target.configurationIndex);
  if (gone) lost = *gone;
  return !gone;
}

// Transactions a 6-byte interrupt message takes at this packet size.
uint32_t MessageTransactions(uint16_t maxPacketSize) {
  // Division rounded up, so maxPacketSize must not be 0; the caller returns before that. Size 8
  // gives 13 / 8 = 1, size 4 gives 9 / 4 = 2, and size 1 gives 6, capped to 3.
  const uint32_t needed = (kInterruptMessageBytes + maxPacketSize - 1) / maxPacketSize;
  return std::min(needed, kMostTransactions);
}

// Silence is the pass. Data and any other failure log the same four rows, and since nothing is
// returned the caller's result does not depend on them.
void JudgeInterruptRead(Uac3Log& log, RETURN_CODE rc) {
  if (rc == kTransferTimeout) {
    log.Info("Audio Control Interrupt Endpoint timed out (as expected).");
    return;
  }
  if (rc >= 0)
    log.Error("Audio Control Interrupt Endpoint returned data (timeout expected).");
  else
    log.Error("Audio Control Interrupt returned unexpected failure. (Status = 0x%08X)", static_cast<uint32_t>(rc));
  Rows(log, {kHostChangeSilent, kInterruptCause, kControlAnswers, kCurSupported});
}

}  // namespace power_procedures

// Returns 0 when D0 came in time, kUnexpectedValue when it came late or not at all, and the alive
// check's status when a request failed. The row to log is passed in because D1 and D2 have
// different ones.
RETURN_CODE CheckPowerDomainRecoveryTime(Uac3Log& log, const PowerServices& device, const PowerDomainTarget& target,
                                         uint8_t state, uint16_t recovery, uint32_t row) {
  using namespace power_procedures;
  // A recovery value of 100 gives 5000 µs. The product is 64 bits wide, so the largest value,
  // 65535, fits with 3276750 µs.
  const uint64_t limitUs = recovery * kRecoveryUnitUs;
  log.Styled(TEST_STATUS_INFO, Style::PowerProcedure, "Maximum Recovery time from D%u to D0: %u (%lld %ss).", state,
             recovery, static_cast<long long>(limitUs), kMicro);
  // A failed SET ends the check only if the device is lost; otherwise the poll below still shows
  // whether the domain reports D0.
  if (SetState(device, target, state) < 0)
    if (std::optional<RETURN_CODE> lost = SetFailed(log, device, target)) return *lost;
  if (SetState(device, target, 0) < 0)
    if (std::optional<RETURN_CODE> lost = SetFailed(log, device, target)) return *lost;
  // The clock starts once the SET to D0 has completed, so that request is not counted.
  const uint64_t start = device.nowUs();
  std::optional<RETURN_CODE> failed;
  const std::optional<uint64_t> took = PollUntilD0(log, device, target, start, GiveUpAfterUs(limitUs), failed);
  // Must come before the test of took, which is empty in both cases: here a request failed, below
  // the time ran out.
  if (failed) return *failed;
  if (!took) {
    log.Error("Power Domain did not return to D0 within %lld %ss.", static_cast<long long>(GiveUpAfterUs(limitUs)),
              kMicro);
    log.AssertUac3(row);
    return kUnexpectedValue;
  }
  // A time equal to the limit still passes: 5000 µs against 5000 is in time, 5001 is late.
  const bool late = *took > limitUs;
  log.Line(late ? TEST_STATUS_ERROR : TEST_STATUS_INFO, "Recovery time from D%u to D0: %lld %ss", state,
           static_cast<long long>(*took), kMicro);
  if (!late) return 0;
  log.AssertUac3(row);
  return kUnexpectedValue;
}

// Puts the domain into the state, makes sure the device still answers and then asks the operator
// for the reading. A negative result means that there is no reading.
RETURN_CODE MeasurePowerDomainCurrent(Uac3Log& log, const PowerServices& device, const PowerDomainTarget& target,
                                      uint32_t& milliamperes, uint8_t state) {
  using namespace power_procedures;
  // Stays 0 on each failure path. The reading goes into a local first and is copied here once it
  // is known to be good.
  milliamperes = 0;
  log.Styled(TEST_STATUS_INFO, Style::PowerProcedure, "Putting Power Domain %u into Domain State D%u.", target.domain,
             state);
  const RETURN_CODE rc = SetState(device, target, state);
  if (rc < 0) {
    log.Error("Attempt to put Function into Power Domain State D%u failed. (Status = 0x%08X)", state,
              static_cast<uint32_t>(rc));
    Rows(log, {kDomainSet, kControlAnswers, kCurSupported});
    // The domain is not in the wanted state, so no current is asked for.
    return rc;
  }
  // Checked before the prompt, so the operator is not asked to measure a device that is gone.
  if (std::optional<RETURN_CODE> lost = Lost(log, device, target.configurationIndex)) return *lost;
  log.Info("Measuring current in Power Domain State D%u.", state);
  uint32_t value = 0;
  const RETURN_CODE answer = device.askCurrent(
      FormatText("Device Under Test is in Power Domain State D%u.\n\nMeasure the current between the Device Under "
                 "Test and the Host.",
                 state),
      value);
  if (answer < 0) {
    log.AbortLine("Did not get value for Power Domain State D%u. (Status = 0x%08X)", state,
                  static_cast<uint32_t>(answer));
    return answer;
  }
  milliamperes = value;
  log.Info("Current in Power Domain State D%u: %umA.", state, value);
  return 0;
}

// A lost device ends the test early during the state read and the RANGE request. From the recovery
// checks on, the statuses are collected and judged at the end, so one failure does not hide the
// later checks. A null endpoint means that the function has no interrupt endpoint.
RETURN_CODE RunPowerDomainTest(Uac3Log& log, const PowerServices& device, const PowerDomainTarget& target,
                               uint16_t recoveryD1, uint16_t recoveryD2, const checkkit::DescriptorView* endpoint) {
  using namespace power_procedures;
  log.Styled(TEST_STATUS_INFO, Style::PowerDomain, "Running power domain test: Config Index: %u, Power Domain ID: %u",
             target.configurationIndex, target.domain);
  uint8_t state = kNoState;
  log.Info("Get current Power Domain State Value.");
  const RETURN_CODE rc = GetState(device, target, state);
  if (rc < 0) {
    state = kNoState;  // a failed read says nothing of the state
    log.Error("Power Domain CUR request failed. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    Rows(log, {kDomainCur, kControlAnswers, kUnsupportedStall, kCurSupported});
    if (std::optional<RETURN_CODE> lost = Lost(log, device, target.configurationIndex)) return *lost;
  } else {
    log.Info("Current Power Domain State: D%u.", state);
  }
  if (state > kMaxState) {
    log.Error("Invalid Power Domain State: %u.", state);
    log.AssertUac3(kDomainStates);
  }
  log.Info("Attempting to get RANGE for Power Domain. (STALL expected)");
  const RETURN_CODE range = GetRangeBlock(device, target);
  // Called with whatever status came back, before the STALL is told apart from other answers.
  device.stallExpected(range);
  // A STALL is the right answer here; the alive check then makes sure the device can take the next
  // request.
  if (range == kStall) {
    if (std::optional<RETURN_CODE> lost = Lost(log, device, target.configurationIndex)) return *lost;
  } else {
    Rows(log, {kDomainNoRange, kControlAnswers, kCurSupported});
  }
  log.Info("Checking recovery time for D1.");
  const RETURN_CODE fromD1 = CheckPowerDomainRecoveryTime(log, device, target, 1, recoveryD1, kRecoveryD1);
  log.Info("Checking recovery Time for D2.");
  // Runs even if the D1 check failed: both results are kept first and combined afterwards.
  const RETURN_CODE fromD2 = CheckPowerDomainRecoveryTime(log, device, target, 2, recoveryD2, kRecoveryD2);
  const bool recoveryFailed = fromD1 < 0 || fromD2 < 0;

  // Both arrays are indexed by the state number, so current[1] and measured[1] belong to D1.
  std::array<uint32_t, 3> current{};
  std::array<RETURN_CODE, 3> measured{};
  // Goes from D0 up to D2 and so leaves the domain in D2. The interrupt check below, if there is
  // an endpoint, moves it through D1 back to D0.
  for (uint8_t s = 0; s <= kMaxState; ++s) measured[s] = MeasurePowerDomainCurrent(log, device, target, current[s], s);
  // Without both readings there is nothing to compare, since a missing one is 0 and would look
  // like a very low current. A missing D1 reading drops both comparisons.
  if (measured[0] < 0 || measured[1] < 0)
    log.AbortLine("Could not compare current between D0 and D1 state.");
  else
    CompareCurrents(log, "D1 current is %s D0 current: D1 = %umA, D0=%umA.", current[1], current[0]);
  if (measured[1] < 0 || measured[2] < 0)
    log.AbortLine("Could not compare current between D1 and D2 state.");
  else
    CompareCurrents(log, "D2 current is %s D1 current: D2 = %umA, D2=%um1.", current[2], current[1]);

  const RETURN_CODE silent = CheckInterruptEndpointSilent(log, device, endpoint, target);
  const bool failed = recoveryFailed || measured[1] < 0 || measured[2] < 0 || silent < 0;
  return failed ? kUnexpectedValue : 0;
}

// True only if the release is above 0x0200 and the USB 2.0 Extension capability has its LPM bit
// set. The other outcomes are logged here, so a caller can simply leave out the L1/L2 part.
bool DeviceSupportsLpm(Uac3Log& log, const PowerServices& device, std::span<const uint8_t> set) {
  using namespace power_procedures;
  std::array<uint8_t, 18> descriptor{};
  if (GetDeviceDescriptor(log, device.device, descriptor) < 0) return false;
  // bcdUSB is little-endian at offset 2: the bytes 01 02 give 0x0201, which passes, while 00 02
  // give 0x0200 and stop the check.
  const auto release = static_cast<uint16_t>(descriptor[2] | descriptor[3] << 8);
  if (release <= kLastUnsupportedRelease) {
    log.AbortLine("Device Under Test implements USB Version 0x%03X.  Audio 3.0 Devices must be 0x201 or higher",
                  release);
    return false;
  }
  // Offset 7 is bmAttributes of a configuration descriptor, so the set must begin with that
  // descriptor.
  const bool selfPowered = (checkkit::ViewOf(set).U8(7) & kSelfPowered) != 0;
  log.Info("Device Under Test is %s powered.", selfPowered ? "SELF" : "BUS");
  std::vector<uint8_t> bos;
  const RETURN_CODE rc = device.readBos(bos);
  // Ends the check for a self-powered device as well, because the capability cannot be looked for
  // without the BOS set.
  if (rc < 0) {
    log.Error("Couldn't get BOS Descriptors from Device Under Test. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    log.AssertUsb2At(TEST_STATUS_ABORT, kBosReadFailed);
    return false;
  }
  const std::optional<uint32_t> extension = Usb20ExtensionAttributes(bos);
  // A missing capability is an error for a bus-powered device and plain information for a
  // self-powered one.
  log.Line(selfPowered || extension ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
           "Device Under Test %s a USB 2.0 Extension Capability Descriptor.", extension ? "has" : "does not have");
  if (extension) {
    const bool lpm = (*extension & kLpmBit) != 0;
    log.Line(selfPowered || lpm ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Device Under Test %s LPM.",
             lpm ? "supports" : "does not support");
    // Leaves before the row below, which therefore covers both a missing capability and a
    // capability without the LPM bit.
    if (lpm) return true;
  }
  if (!selfPowered) log.AssertUac3(kBusPoweredLpm);
  return false;
}

RETURN_CODE SuspendResumeParentPort(Uac3Log& log, const PowerServices& device, uint8_t configurationIndex) {
  using namespace power_procedures;
  // Has to come first: the suspend and resume calls work on the port it finds.
  if (!device.findParentPort()) {
    log.AbortLine("Unable to get the parent port for the device.");
    return 0;
  }
  RETURN_CODE rc = device.suspendPort();
  if (rc < 0) {
    log.AbortLine("Request to suspend the parent port failed.");
    return rc;
  }
  // A suspend request that succeeds does not prove that the port is suspended, so its state is
  // read back.
  if (device.portSuspendBit() == kPortBitClear) {
    log.AbortLine("Could not suspend the parent port for testing.");
    log.AssertUsb2At(TEST_STATUS_FAIL, kPortSuspended);
    return kPortNotSuspended;
  }
  log.Info("Suspended the parent port of the device.");
  // Holds the suspend for a full second before the port is resumed.
  device.sleepMs(kSuspendedMs);
  rc = device.resumePort();
  if (rc < 0) {
    log.AbortLine("Request to Resume the parent port failed.");
    return rc;
  }
  // The resume request went to the port; this shows that the device behind it came back too.
  if (std::optional<RETURN_CODE> lost = Lost(log, device, configurationIndex)) return *lost;
  log.Info("Resumed the parent port of the device.");
  return 0;
}

// Puts the domain into D2, reads the state, suspends and resumes the parent port and reads again.
// The verdict compares the two readings and not the second one with D2: a domain that reads 1 both
// times logs an error for the first but returns 0.
RETURN_CODE CheckPowerDomainL1L2(Uac3Log& log, const PowerServices& device, const PowerDomainTarget& target) {
  using namespace power_procedures;
  log.Info("Checking L1/L2 for Power Domain %u.", target.domain);
  uint8_t after = kNoStateAfterResume;
  log.Info("Putting Power Domain into D2.");
  RETURN_CODE rc = SetState(device, target, 2);
  if (rc < 0) {
    log.Error("Unable to put Power Domain into D2. (Status = 0x%08X", static_cast<uint32_t>(rc));
    Rows(log, {kDomainCur, kDomainSetCur, kCurSupported, kControlAnswers, kUnsupportedStall, kRequestLayout});
    // The caller gets this fixed status in place of the one from the alive check, which has
    // already been logged.
    if (Lost(log, device, target.configurationIndex)) return kLostDuringL1L2;
  }
  log.Info("Checking whether we successfully put Power Domain into D2.");
  uint8_t prior = 2;
  rc = GetState(device, target, prior);
  if (rc < 0) {
    prior = 2;  // the state sent stands for the one not read
    log.Info("Unable to Get Power Domain State. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    if (std::optional<RETURN_CODE> lost = L1L2ReadFailed(log, device, target)) return *lost;
  }
  log.Line(prior == 2 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "The new Power Domain State is D%u.", prior);
  if (prior != 2) {
    log.Error("Expected Domain State was D%u.", 2u);
    log.AssertUac3(kDomainCur);
  }
  // Both the reading before it and the one after it depend on this order: the first is the
  // reference that the second is held against.
  rc = SuspendResumeParentPort(log, device, target.configurationIndex);
  if (rc < 0) {
    log.AbortLine("Suspend/Resume failed. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return rc;
  }
  if (GetState(device, target, after) < 0) {
    // With D2 before the suspend, a failed read compares 2 with 4, so both rows below are logged
    // and the check fails.
    after = kNoStateAfterResume;
    if (std::optional<RETURN_CODE> lost = L1L2ReadFailed(log, device, target)) return *lost;
  }
  log.Line(prior == after ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
           "Power Domain States:\n      prior to suspend: %u\n      after resume: %u", prior, after);
  if (prior == after) return 0;
  Rows(log, {kStatesRetained, kStatesAfterResume});
  return kUnexpectedValue;
}

// Opens the endpoint, lets the host change the domain's state and expects no message, because a
// change made by the host must not raise an interrupt. The result reflects whether the check could
// be run and the device survived; what the read brought is logged only.
RETURN_CODE CheckInterruptEndpointSilent(Uac3Log& log, const PowerServices& device,
                                         const checkkit::DescriptorView* endpoint, const PowerDomainTarget& target) {
  using namespace power_procedures;
  // The endpoint is optional, so its absence is a pass.
  if (endpoint == nullptr) {
    log.Info("USB Audio 3.0 Function does not have an Audio Control Interrupt Endpoint.");
    return 0;
  }
  // Bits 10..0 of wMaxPacketSize: the bytes of one transaction.
  const auto maxPacketSize = static_cast<uint16_t>(endpoint->U16(4) & 0x07FF);
  // Has to be caught before MessageTransactions, which divides by this value.
  if (maxPacketSize == 0) {
    log.Error("Audio Control Interrupt Endpoint 0x%02X has a wMaxPacketSize of 0: it cannot carry an interrupt "
              "message.",
              endpoint->U8(2));
    return kUnexpectedValue;
  }
  // Owned here, so it is released on each return below.
  const std::unique_ptr<InterruptEndpoint> interrupt = device.newInterruptEndpoint(endpoint->U8(2));
  // Passes the number without its direction bit. The last argument is true if a 6-byte message
  // needs more than one transaction, as with a packet size of 4.
  interrupt->Configure(endpoint->U8(2) & 0x0F, maxPacketSize, MessageTransactions(maxPacketSize) > 1);
  RETURN_CODE rc = interrupt->SetBInterval(endpoint->U8(6));
  if (rc < 0) {
    log.AbortLine("Unable to set interval for endpoint. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return rc;
  }
  // Opened before the state changes, so the endpoint is ready when the host's writes could raise a
  // message.
  rc = interrupt->Open();
  if (rc < 0) {
    log.AbortLine("Unable to Open Interrupt endpoint. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return rc;
  }
  log.Styled(TEST_STATUS_INFO, Style::Verbose, "Control Interrupt Endpoint created.");
  RETURN_CODE lost = 0;
  // D1 first and D0 last, so the domain really changes and ends in D0. After a lost device the
  // second SET is not sent, and lost then holds a status.
  if (!HostSetsState(log, device, target, 1, lost) || !HostSetsState(log, device, target, 0, lost)) return lost;
  log.Info("Reading Audio Control Interrupt Endpoint. (Expecting Timeout after %u second%s)", 5u, "s");
  device.refresh();
  // A whole packet is read: a message longer than the 6 bytes of an
  // interrupt message must not run past the buffer.
  std::vector<uint8_t> message(std::max<size_t>(maxPacketSize, kInterruptMessageBytes), 0);
  JudgeInterruptRead(log, interrupt->Read(std::span<uint8_t>(message).first(maxPacketSize), kInterruptTimeoutMs));
  device.refresh();
  rc = device.requests.checkAlive(target.configurationIndex);
  // A status with the warning bit counts as alive even though it is negative: 0xC0000001 passes,
  // 0x80000001 does not.
  if (rc >= 0 || (static_cast<TEST_STATUS>(rc) & kWarningBit) != 0) {
    device.refresh();
    return 0;
  }
  log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(rc));
  return rc;
}

}  // namespace uac3
