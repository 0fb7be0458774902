// The sweeps of the bulk and interrupt loop-back tests TD 5.02, 5.03, 5.06
// and 5.07: every method, packet size and burst a speed allows, each one run
// of the loop-back engine, folded into one verdict; and their exports.
#include "hostctl/bulk_loopback.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"
#include "hostctl/suite_start.h"
#include "settings_key.h"

#include <benchcore/Registry.h>
#include <benchcore/UIUpdate.h>

#include <array>

namespace {

// Runs the loop-back engine over nested loops of method, packet size and burst, and ORs the return
// codes into one accumulator that becomes the test status. The TD exports go through
// LoopbackSweepExport, which pairs a device check with RealSweep; the plain sweep functions call
// RealSweep directly. RealSweep binds the engine and the operator poll into SWEEP_SERVICES, reads
// the settings and hands both to RunLoopbackSweep, which picks the bulk or the interrupt loop. The
// loops reach the engine through those services alone, so they depend on no suite directly.
constexpr RETURN_CODE kOperatorAbort = static_cast<RETURN_CODE>(0x90000000u);
constexpr RETURN_CODE kBurstRefused = static_cast<RETURN_CODE>(0x8000300Au);
// Both failure codes above carry this bit, so ORing either into an accumulator marks the whole
// sweep as failed.
constexpr uint32_t kFailBit = 0x80000000u;
constexpr std::array<uint32_t, 2> kMethods{LOOPBACK_EVENT_DATA, LOOPBACK_IOC};
constexpr int32_t kHighSpeed = 2;
constexpr int32_t kSuperSpeed = 3;
constexpr int32_t kSuperSpeedPlus = 4;

bool Failed(RETURN_CODE code) { return (static_cast<uint32_t>(code) & kFailBit) != 0; }
bool SuperSpeedOrFaster(int32_t speed) { return speed == kSuperSpeed || speed == kSuperSpeedPlus; }
bool Behind(LoopbackSweepKind kind) {
  return kind == LoopbackSweepKind::BulkBehindHub || kind == LoopbackSweepKind::InterruptBehindHub;
}

// A doubling range must not start at 0, because doubling would leave the size at 0 and the loop
// would not end.
uint32_t NextSize(const SIZE_RANGE& range, uint32_t size) { return range.doubling ? size * 2 : size + 1; }

uint8_t BulkBurstLimit(LoopbackSweepKind kind, int32_t speed) {
  // Behind a hub, speed 4 falls to burst 0, while the direct sweep goes up to 15 for both speed 3
  // and speed 4.
  if (kind == LoopbackSweepKind::BulkBehindHub) return speed == kSuperSpeed ? 15 : 0;
  return SuperSpeedOrFaster(speed) ? 15 : 0;
}

uint8_t InterruptBurstLimit(LoopbackSweepKind kind, int32_t speed) {
  if (speed == kHighSpeed) return 2;
  // Here the sweep behind a hub has the wider range: bursts 0 to 15, against 0 to 2 for the direct
  // one.
  if (SuperSpeedOrFaster(speed)) return kind == LoopbackSweepKind::InterruptBehindHub ? 15 : 2;
  return 0;
}

TEST_STATUS BulkSweep(const SWEEP_SERVICES& s, LoopbackSweepKind kind, int32_t speed, uint8_t bufferKind,
                      const SWEEP_SETTINGS& settings) {
  KXLogger* logger = s.helper ? s.helper->GetLogger() : nullptr;
  const uint32_t options = bufferKind != 0 ? static_cast<uint32_t>(LOOPBACK_CONTIGUOUS) : 0u;
  const uint8_t limit = BulkBurstLimit(kind, speed);
  uint8_t firstBurst = 0;
  // The start value counts only from 1 up to the limit. At speed 3 a setting of 4 runs bursts 4 to
  // 15 for each method and size, while 16 is ignored without a log line and the sweep begins at 0.
  if (!Behind(kind) && settings.bulkMaxBurstStart >= 1 && settings.bulkMaxBurstStart <= limit) {
    firstBurst = static_cast<uint8_t>(settings.bulkMaxBurstStart);
    LogFormatted(logger, kLevelInfo, "Starting Bulk loopback at ucMaxBurst %ld\n", static_cast<long>(firstBurst));
  }
  // At full speed this gives sizes 8, 16, 32 and 64 with burst 0, so two methods make 8 runs. At
  // speed 3 it gives one size and 16 bursts, so 32 runs.
  const SIZE_RANGE sizes = BulkSizeRange(speed);
  RETURN_CODE acc = 0;
  for (uint32_t method : kMethods) {
    for (uint32_t size = sizes.first; size <= sizes.last; size = NextSize(sizes, size)) {
      for (uint32_t burst = firstBurst; burst <= limit; ++burst) {
        // The direct sweep polls the operator before a run as well as after it, so an abort can
        // end the sweep before the first run starts. The abort code is ORed in, which keeps the
        // bits of earlier runs in the status.
        if (!Behind(kind) && s.update() == kOperatorAbort) return ReturnCodeToTestStatus(acc | kOperatorAbort);
        acc |= s.run(options | method, static_cast<uint16_t>(size), static_cast<uint8_t>(burst));
        if (s.update() == kOperatorAbort) return ReturnCodeToTestStatus(acc | kOperatorAbort);
        // The accumulator never loses its fail bit. Without stopOnError the remaining combinations
        // still run, and the failure shows in the final status.
        if (Failed(acc) && settings.stopOnError) return ReturnCodeToTestStatus(acc);
      }
    }
  }
  return ReturnCodeToTestStatus(acc);
}

// Which methods and buffer kinds the settings leave to an interrupt sweep.
bool MethodSkipped(const SWEEP_SETTINGS& settings, uint32_t method) {
  return method == LOOPBACK_IOC ? settings.skipIoc != 0 : settings.skipEventData != 0;
}

TEST_STATUS InterruptSweep(const SWEEP_SERVICES& s, LoopbackSweepKind kind, int32_t speed, uint8_t bufferKind,
                           const SWEEP_SETTINGS& settings) {
  KXLogger* logger = s.helper ? s.helper->GetLogger() : nullptr;
  const bool behind = Behind(kind);
  const uint32_t options = bufferKind != 0 ? static_cast<uint32_t>(LOOPBACK_CONTIGUOUS) : 0u;
  const uint8_t limit = InterruptBurstLimit(kind, speed);
  // Behind a hub a start value counts as set when it is present in the registry, even if it is 0;
  // the direct sweep needs a nonzero value. A packet start of 0 still changes nothing, since the
  // size ranges begin at 1 or higher.
  const bool packetStartSet = behind ? settings.intMaxPacketStartPresent : settings.intMaxPacketStart != 0;
  const bool burstStartSet = behind ? settings.intMaxBurstStartPresent : settings.intMaxBurstStart != 0;
  bool packetStartPending = packetStartSet;
  if (packetStartSet) {
    LogFormatted(logger, kLevelInfo, "Attempting to start Interrupt loopback at MaxPacketSize %ld\n",
                 static_cast<long>(settings.intMaxPacketStart));
  }
  uint8_t firstBurst = 0;
  if (burstStartSet) {
    LogFormatted(logger, kLevelInfo, "Attempting to start Interrupt loopback at ucMaxBurst %ld\n",
                 static_cast<long>(settings.intMaxBurstStart));
    // A burst start above the limit is logged as an attempt, but the sweep then begins at burst 0.
    if (settings.intMaxBurstStart <= limit) firstBurst = static_cast<uint8_t>(settings.intMaxBurstStart);
  }
  // Buffer kind 0 is scatter-gather and 1 is contiguous; a higher kind makes no runs here. When
  // this flag is false the burst loop still logs its packet ranges, and the accumulator stays 0.
  bool runsKind = bufferKind <= 1;
  if (!behind) {
    if (settings.skipIoc != 0) LogFormatted(logger, kLevelInfo, "Skipping IOC iterations\n");
    if (settings.skipEventData != 0) LogFormatted(logger, kLevelInfo, "Skipping Event Data iterations\n");
    if (settings.skipContiguous != 0) {
      LogFormatted(logger, kLevelInfo, "Skipping ContiguousBuffer iterations\n");
      if (bufferKind == 1) runsKind = false;
    }
    if (settings.skipScatterGather != 0) {
      LogFormatted(logger, kLevelInfo, "Skipping Scatter-Gather iterations\n");
      if (bufferKind == 0) runsKind = false;
    }
  }
  RETURN_CODE acc = 0;
  RETURN_CODE lastFailure = 0;
  for (uint32_t method : kMethods) {
    // The skip settings apply to the direct sweep alone; behind a hub both methods run whatever
    // they say.
    if (!behind && MethodSkipped(settings, method)) continue;
    for (uint32_t burst = firstBurst; burst <= limit; ++burst) {
      SIZE_RANGE sizes = InterruptSizeRange(speed, static_cast<uint8_t>(burst));
      if (speed >= kHighSpeed) {
        LogFormatted(logger, kLevelInfo, "MaxPacket range %d to %d for Burst of %d\n", static_cast<int>(sizes.first),
                     static_cast<int>(sizes.last), static_cast<int>(burst));
        // The packet start applies to the first burst of the first method that runs, and only if
        // it lies in that burst's range. At high speed, 700 with burst 0 runs sizes 700 to 1024,
        // and burst 1 then begins at its usual 513.
        if (packetStartPending && settings.intMaxPacketStart >= sizes.first &&
            settings.intMaxPacketStart <= sizes.last) {
          sizes.first = settings.intMaxPacketStart;
        }
        // Cleared even when the value was out of range, so a start of 500 that misses burst 1's
        // range of 513 to 1024 is not tried again on a later burst or method.
        packetStartPending = false;
      }
      for (uint32_t size = sizes.first; runsKind && size <= sizes.last; size = NextSize(sizes, size)) {
        // At high speed this leaves four runs per method when all bursts are swept: 512 with burst
        // 0, 513 with burst 1, and 683 and 1024 with burst 2.
        if (bufferKind == 1 &&
            !ContiguousInterruptPairRuns(speed, static_cast<uint16_t>(size), static_cast<uint8_t>(burst))) {
          continue;
        }
        const RETURN_CODE one = s.run(options | method, static_cast<uint16_t>(size), static_cast<uint8_t>(burst));
        acc |= one;
        if (Failed(one)) lastFailure = one;
        // This sweep does not poll the operator itself; it learns of an abort from the run's own
        // code, which must equal kOperatorAbort exactly. Any other failure without stopOnError
        // lets the remaining sizes of this burst finish.
        if (Failed(acc) && (settings.stopOnError || one == kOperatorAbort)) return ReturnCodeToTestStatus(acc);
      }
      // A failure ends the sweep after the current burst even without stopOnError, unlike the bulk
      // sweep, which goes on to the end. With stopOnError the return above has already been taken,
      // so the refusal message is not logged.
      if (Failed(acc)) {
        // The accumulator holds the byte counts of the runs that passed
        // too: the refusal is recognised by the failed run's own code.
        if (lastFailure == kBurstRefused) {
          LogFormatted(logger, kLevelFail, "Invalid Burst Size for this device (%d)\n", static_cast<int>(burst));
        }
        return ReturnCodeToTestStatus(acc);
      }
    }
  }
  return ReturnCodeToTestStatus(acc);
}

// The loop-back export folds its body's RETURN_CODE; a sweep already gives a
// TEST_STATUS, so it goes back as the code that folds to the same status.
RETURN_CODE StatusAsReturnCode(TEST_STATUS status) {
  uint32_t code = 0;
  // A status with both fail and abort becomes 0x90000000, the value of kOperatorAbort. A warning
  // is carried over only when the fail bit is clear.
  if (status & kFailBit) code |= kFailBit;
  if (status & kLevelAbort) code |= 0x10000000u;
  if ((status & kLevelWarning) && !(status & kFailBit)) code |= 0x40000000u;
  return static_cast<RETURN_CODE>(code);
}

TEST_STATUS RealSweep(CXHCITestSuite* suite, LoopbackSweepKind kind, int32_t speed, uint8_t shortMode,
                      uint8_t bufferKind, uint8_t askLength) {
  if (suite == nullptr) return kFailBit | 1u;
  // Done before stopOnError is taken from the suite below, so a change this call makes to that
  // field would reach the sweep.
  if (kind == LoopbackSweepKind::Bulk) ReadSuiteRegistrySettings(*suite);
  const uint8_t type =
      (kind == LoopbackSweepKind::Bulk || kind == LoopbackSweepKind::BulkBehindHub) ? kTransferBulk : kTransferInterrupt;
  SWEEP_SERVICES s;
  s.helper = suite;
  s.update = [] { return CUIUpdate::DoUpdate(false, false); };
  // Captures by value, so the callable keeps its own copies of the arguments. The suite is held as
  // a pointer and must outlive the sweep.
  s.run = [=](uint32_t options, uint16_t maxPacket, uint8_t burst) {
    return RunBulkInterruptLoopback(suite, speed, type, shortMode, askLength, options, maxPacket, burst, 0);
  };
  return RunLoopbackSweep(s, kind, speed, bufferKind, ReadSweepSettings(suite->stopOnError != 0));
}

TEST_STATUS LoopbackSweepExport(CXHCITestSuite* suite, const char* title, bool readSettings, LoopbackSweepKind kind,
                                uint8_t speed, uint8_t hubDepth, uint8_t shortMode, uint8_t bufferKind,
                                uint8_t askLength) {
  // The first callable reports whether the required device was found, and the second runs the
  // sweep and converts its status into a return code.
  return RunLoopbackExport(
      suite, title, readSettings, [=] { return RequireTestDeviceBehindHubs(suite, speed, hubDepth) != nullptr; },
      [=] { return StatusAsReturnCode(RealSweep(suite, kind, speed, shortMode, bufferKind, askLength)); });
}

}  // namespace

SWEEP_SETTINGS ReadSweepSettings(bool stopOnError) {
  using hostctl::kSettingsKey;
  SWEEP_SETTINGS s;
  s.stopOnError = stopOnError;
  auto read = [](const char* name, uint32_t& value) {
    uint32_t v = 0;
    const bool present = TS_GetRegistryDword(HKEY_LOCAL_MACHINE, kSettingsKey, name, &v);
    // An absent value reads as 0, so only the returned flag can tell it from a stored 0. The flag
    // is kept for the two interrupt start values, which the sweep behind a hub tests by presence.
    value = present ? v : 0;
    return present;
  };
  read("BulkMaxBurstStart", s.bulkMaxBurstStart);
  s.intMaxPacketStartPresent = read("IntMaxPacketStart", s.intMaxPacketStart);
  s.intMaxBurstStartPresent = read("IntMaxBurstStart", s.intMaxBurstStart);
  read("InterruptSkipIOC", s.skipIoc);
  read("InterruptSkipEventData", s.skipEventData);
  read("InterruptSkipContiguousBuffer", s.skipContiguous);
  read("InterruptSkipSG", s.skipScatterGather);
  return s;
}

// The services may come without a helper, in which case the loops pass a null logger. The run
// callable is needed for both kinds of sweep, the update callable for bulk.
TEST_STATUS RunLoopbackSweep(const SWEEP_SERVICES& services, LoopbackSweepKind kind, int32_t speed,
                             uint8_t bufferKind, const SWEEP_SETTINGS& settings) {
  if (kind == LoopbackSweepKind::Bulk || kind == LoopbackSweepKind::BulkBehindHub) {
    return BulkSweep(services, kind, speed, bufferKind, settings);
  }
  return InterruptSweep(services, kind, speed, bufferKind, settings);
}

// Unlike the TD export, this entry makes no device check of its own and returns the sweep's status
// without conversion.
TEST_STATUS BulkLoopbackSweep(CXHCITestSuite* suite, int32_t speed, uint8_t shortMode, uint8_t bufferKind,
                              uint8_t askLength) {
  return RealSweep(suite, LoopbackSweepKind::Bulk, speed, shortMode, bufferKind, askLength);
}
TEST_STATUS InterruptLoopbackSweep(CXHCITestSuite* suite, int32_t speed, uint8_t shortMode, uint8_t bufferKind,
                                   uint8_t askLength) {
  return RealSweep(suite, LoopbackSweepKind::Interrupt, speed, shortMode, bufferKind, askLength);
}
TEST_STATUS BulkLoopbackSweepBehindHub(CXHCITestSuite* suite, int32_t speed, uint8_t shortMode, uint8_t bufferKind,
                                       uint8_t askLength) {
  return RealSweep(suite, LoopbackSweepKind::BulkBehindHub, speed, shortMode, bufferKind, askLength);
}
TEST_STATUS InterruptLoopbackSweepBehindHub(CXHCITestSuite* suite, int32_t speed, uint8_t shortMode,
                                            uint8_t bufferKind, uint8_t askLength) {
  return RealSweep(suite, LoopbackSweepKind::InterruptBehindHub, speed, shortMode, bufferKind, askLength);
}

TEST_STATUS TD_5_02_BulkLoopbackTest(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth, uint8_t shortMode,
                                     uint8_t bufferKind, uint8_t askLength) {
  const char* title = bufferKind == 0   ? "TD 5.02.01 Bulk Loopback Test - Scatter-Gather\n"
                      : bufferKind == 1 ? "TD 5.02 Bulk Loopback Test - Contiguous Buffer\n"
                                        : "";
  return LoopbackSweepExport(suite, title, true, LoopbackSweepKind::Bulk, speed, hubDepth, shortMode, bufferKind,
                             askLength);
}

TEST_STATUS TD_5_03_InterruptLoopbackTest(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth, uint8_t shortMode,
                                          uint8_t bufferKind, uint8_t askLength) {
  return LoopbackSweepExport(suite, "TD 5.03 Interrupt Loopback Test\n", true, LoopbackSweepKind::Interrupt, speed,
                             hubDepth, shortMode, bufferKind, askLength);
}

// The one export here that passes false for readSettings.
TEST_STATUS TD_5_06_BulkLoopbackTestHSHub(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth, uint8_t shortMode,
                                          uint8_t bufferKind, uint8_t askLength) {
  return LoopbackSweepExport(suite, "TD 5.06 Bulk Loopback Test behind HS Hub\n", false,
                             LoopbackSweepKind::BulkBehindHub, speed, hubDepth, shortMode, bufferKind, askLength);
}

TEST_STATUS TD_5_07_InterruptLoopbackTestHSHub(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth,
                                               uint8_t shortMode, uint8_t bufferKind, uint8_t askLength) {
  return LoopbackSweepExport(suite, "TD 5.07 Interrupt Loopback Test behind HS Hub\n", true,
                             LoopbackSweepKind::InterruptBehindHub, speed, hubDepth, shortMode, bufferKind,
                             askLength);
}
