// TD 5.16's arithmetic, the judgement of a MUTT's counters and the loop over
// the Intervals.
#include "hostctl/interval_tests.h"

#include "hostctl/logging.h"
#include "hostctl/loopback.h"

#include <cmath>

namespace {

constexpr uint8_t kFullSpeed = 1;
constexpr uint8_t kHighSpeed = 2;
constexpr uint8_t kSuperSpeed = 3;
constexpr uint8_t kSuperSpeedPlus = 4;
constexpr uint8_t kFirstCountedInterval = 3;  // low and full speed count from the 1 ms frame
// Four transfers leave three gaps between them, so a run that moved all four adds up to exactly 3
// counted spacings.
constexpr uint16_t kSpacingsOfFourTransactions = 3;
constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kOperatorAbort = static_cast<RETURN_CODE>(0x90000000u);
constexpr TEST_STATUS kAbortStatus = 0x40000000u;

// Looks at bit 31 alone, so a code such as 0xC0000000, which also has bit 30 set, counts as
// negative here and ends the loop.
bool IsNegative(RETURN_CODE code) { return (static_cast<uint32_t>(code) & 0x80000000u) != 0; }

// Zero counters are skipped to keep the log short, but the invalid-interval counter is printed
// even when it is 0, because its value tells whether spacings fell outside the counted Intervals.
void DumpMuttCounters(KXLogger* logger, const MUTT_INTERVAL_COUNTERS& counters) {
  LogFormatted(logger, kLevelFail, "MUTT Returned Interrupt Interval counters:\n");
  for (size_t k = 0; k < kMuttInvalidIntervalCounter; ++k) {
    if (counters.counter[k] == 0) continue;
    LogFormatted(logger, kLevelFail, "  Interval %d Counter Value  :  %d", static_cast<int>(k),
                 static_cast<int>(counters.counter[k]));
  }
  LogFormatted(logger, kLevelFail, "  Invalid Interval Counter Value  :  %d",
               static_cast<int>(counters.counter[kMuttInvalidIntervalCounter]));
}

}  // namespace

// The period is 125 us doubled once for each step of the Interval: 0 gives 125 us, 3 gives 1000 us
// and 15 gives 4096000 us.
double IntervalPeriodUs(uint8_t interval) { return std::ldexp(125.0, interval); }

// From 1000 us on, the value is shown in ms. For whole Intervals from 0 up the cut to an integer
// loses nothing: 2 shows as 500 us, 3 as 1 ms and 15 as 4096 ms.
SHOWN_PERIOD ShownPeriod(double periodUs) {
  if (periodUs >= 1000.0) return {static_cast<int32_t>(periodUs / 1000.0), true};
  return {static_cast<int32_t>(periodUs), false};
}

SHOWN_PERIOD ShownPeriodOf(uint8_t interval) { return ShownPeriod(IntervalPeriodUs(interval)); }

// Speeds up to full speed start at 3, the first Interval whose period is a whole 1 ms frame, and
// end at 10, which is 128 ms. The other speeds cover 125 us to 4096 ms.
INTERVAL_RANGE InterruptIntervalRange(uint8_t speed) {
  if (speed <= kFullSpeed) return {3, 10};
  return {0, 15};
}

uint32_t IntervalTransferLength(uint8_t speed) {
  switch (speed) {
    case kFullSpeed: return 64;
    case kHighSpeed: return 512;
    case kSuperSpeed: return 1024;
    case kSuperSpeedPlus:
    default: return 8;
  }
}

// Full speed maps Interval 3 to counter 0 and Interval 10 to counter 7, while high speed maps
// Interval 4 to counter 4. The index is a signed int because a full-speed Interval of 2 gives -1,
// which has to be caught before the conversion to size_t.
size_t MuttCounterIndex(uint8_t speed, uint8_t interval) {
  // The MUTT counts full-speed spacings in frames (counter Interval - 3),
  // every other speed's in microframes (counter Interval).
  const int index = speed == kFullSpeed ? interval - kFirstCountedInterval : interval;
  // A picked Interval outside the counted ones has no counter of its own.
  if (index < 0 || index >= static_cast<int>(kMuttInvalidIntervalCounter)) return kMuttInvalidIntervalCounter;
  return static_cast<size_t>(index);
}

// Judges the total first and the place of the counts second. The total takes in the
// invalid-interval counter, so three spacings of which one was off the expected period still add
// up to 3 and reach the second check. There 2 in the expected counter and 1 elsewhere is logged as
// "Only 2 of 3" and fails, and only 3 in the expected counter passes.
RETURN_CODE JudgeMuttIntervalCounters(KXLogger* logger, const MUTT_INTERVAL_COUNTERS& counters, uint8_t speed,
                                      uint8_t interval) {
  // Summed in 32 bits, since the counters are 16 bits wide and their sum could wrap in that width.
  uint32_t sum = 0;
  for (const uint16_t count : counters.counter) sum += count;
  RETURN_CODE result = 0;
  if (sum < kSpacingsOfFourTransactions) {
    LogFormatted(logger, kLevelFail, "Not enough data transferred");
    result = kFailed;
  } else if (sum > kSpacingsOfFourTransactions) {
    LogFormatted(logger, kLevelFail, "Too much data transferred");
    result = kFailed;
  } else {
    const size_t index = MuttCounterIndex(speed, interval);
    // The invalid-interval counter never counts for an Interval.
    const int counted = index < kMuttInvalidIntervalCounter ? counters.counter[index] : 0;
    const SHOWN_PERIOD t = ShownPeriodOf(interval);
    if (counted == kSpacingsOfFourTransactions) {
      LogFormatted(logger, kLevelInfo,
                   t.milliseconds ? "%d intervals were correctly counted from host at an interval time of %d ms"
                                  : "%d intervals were correctly counted from host at an interval time of %d us",
                   counted, t.value);
    } else {
      LogFormatted(logger, kLevelFail,
                   t.milliseconds
                       ? "Only %d of %d intervals were correctly counted from host at an interval time of %d ms"
                       : "Only %d of %d intervals were correctly counted from host at an interval time of %d us",
                   counted, static_cast<int>(kSpacingsOfFourTransactions), t.value);
      result = kFailed;
    }
  }
  if (IsNegative(result)) DumpMuttCounters(logger, counters);
  return result;
}

namespace {

// The loop's state between iterations.
struct IntervalLoop {
  // Results are OR-ed in, so a failure bit stays set once any iteration has raised it.
  RETURN_CODE code = 0;
  bool aborted = false;

  // False when the loop ends here: the operator aborted or something failed.
  bool GoesOn(const INTERVAL_TEST_SERVICES& s) {
    // The operator is asked before the code is looked at, so an abort is recorded even when the
    // iteration just run has failed as well. The abort is kept in its own flag and does not enter
    // code.
    if (s.update() == kOperatorAbort) {
      aborted = true;
      return false;
    }
    return !IsNegative(code);
  }
};

// Together with NrdyIterationRuns this splits the Intervals: 0 runs both extra iterations, 1 only
// the timeout one, 2 only the NRDY one, and so on in turn.
bool TimeoutIterationRuns(uint8_t interval) { return interval == 0 || interval % 2 == 1; }
bool NrdyIterationRuns(uint8_t interval) { return interval == 0 || interval % 2 == 0; }

}  // namespace

// Runs one iteration per Interval, judged by the MUTT when automated is set and otherwise by the
// operator at an analyzer. The walk ends early when an iteration raises stop, on a negative code
// or on the operator's abort. The codes gathered up to then are folded into one status.
TEST_STATUS RunInterruptIntervalTest(const INTERVAL_TEST_SERVICES& s, uint8_t speed, uint8_t pick, uint8_t automated) {
  INTERVAL_RANGE range = InterruptIntervalRange(speed);
  LogFormatted(s.logger, kLevelInfo, "Testing xHCI Interrupt Endpoint Interval values %d to %d\n", range.first,
               range.last);
  if (automated != 0)
    LogFormatted(s.logger, kLevelError, "MUTT Automation not yet available for Timeout and NRDY iterations\n");
  IntervalLoop loop;
  if (pick != 0) {
    LogFormatted(s.logger, kLevelAbort, "Not running complete test\n");
    uint32_t picked = range.first;
    // The question's own code stays in loop.code. After a failed question the first Interval is
    // therefore still run once, then GoesOn ends the loop and the failure enters the returned
    // status.
    loop.code = s.pickInterval(picked, range.first, range.last);
    // A question that failed, or an answer outside the range, runs the first
    // Interval of the range.
    if (IsNegative(loop.code) || picked < range.first || picked > range.last) picked = range.first;
    range.first = range.last = static_cast<uint8_t>(picked);
  }
  bool stop = false;
  // The timeout and NRDY iterations run only at high speed and only with an analyzer.
  const bool analyzerRetries = automated == 0 && speed == kHighSpeed;
  for (unsigned interval = range.first; interval <= range.last; ++interval) {
    const auto i = static_cast<uint8_t>(interval);
    loop.code |= automated != 0 ? RunMuttIntervalIteration(s, speed, i) : RunAnalyzerIntervalIteration(s, speed, i, &stop);
    // A raised stop ends the loop before the operator is polled, so no abort can be recorded on
    // that way out.
    if (stop || !loop.GoesOn(s)) break;
    if (analyzerRetries && TimeoutIterationRuns(i)) {
      loop.code |= RunTimeoutIntervalIteration(s, speed, i);
      if (!loop.GoesOn(s)) break;
    }
    if (analyzerRetries && NrdyIterationRuns(i)) loop.code |= RunNrdyIntervalIteration(s, speed, i);
    if (!loop.GoesOn(s)) break;
  }
  const TEST_STATUS folded = ReturnCodeToTestStatus(loop.code);
  // The operator's abort takes the place of the success the status starts with.
  return loop.aborted ? (folded & ~TEST_STATUS_SUCCESS) | kAbortStatus : folded;
}
