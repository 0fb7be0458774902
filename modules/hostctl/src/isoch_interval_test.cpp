// TD 5.17, the isochronous interval test: the walk over Mult, Max Burst and
// Interval, the SuperMUTT-judged and the analyzer-judged iteration, and the
// rig's services they run on.
#include <hostctl/isoch_interval.h>

#include <hostctl/isoch_streaming.h>
#include <hostctl/logging.h>
#include <hostctl/loopback.h>
#include <hostctl/suite.h>

#include <benchcore/Helper.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <rigservices/endpoint.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr RETURN_CODE kFail = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kOperatorAbortCode = static_cast<RETURN_CODE>(0x90000000u);
// These three codes tell apart the steps at which the setup failed. Each has bit 31 set and bit 30
// clear, so Failed is true for it.
constexpr RETURN_CODE kNoEndpoint = static_cast<RETURN_CODE>(0x80003005u);
constexpr RETURN_CODE kOpenFailed = static_cast<RETURN_CODE>(0x80003009u);
constexpr RETURN_CODE kCommitFailed = static_cast<RETURN_CODE>(0x8000300Cu);
constexpr uint32_t kFailBit = 0x80000000u;
constexpr uint32_t kWarningBit = 0x40000000u;
constexpr uint32_t kOperatorAbortBit = 0x10000000u;
constexpr uint16_t kIsochValidationMode = 4;
// A counter holding this value is left out of the total in JudgeCounters. It cannot be mistaken
// for a period, as the longest one is 32768.
constexpr uint16_t kCounterUnused = 0xFFFF;
constexpr uint32_t kTransferTimeoutMs = 30000;
constexpr uint32_t kMoreToFollow = 4;  // option word of transfers 0-2
constexpr uint8_t kLastTransfer = kIsochIntervalTransfers - 1;
// These limits are the encoded values, one less than the factor they stand for: Mult 2 and Max
// Burst 15 give 3 x 16 = 48 packets per interval.
constexpr uint8_t kMaxSuperSpeedMult = 2;
constexpr uint8_t kMaxSuperSpeedBurst = 15;
constexpr uint8_t kMaxHighSpeedBurst = 2;
constexpr uint8_t kLastInterval = 15;
constexpr uint8_t kFullSpeedFirstInterval = 3;
constexpr uint8_t kFullSpeedLastInterval = 10;
constexpr uint8_t kHighSpeed = 2;
constexpr uint8_t kSuperSpeed = 3;
constexpr uint32_t kAssertSopc = 0;           // default SOPC (Max Burst + 1) x (Mult + 1)
constexpr uint32_t kAssertOneTdPerEsit = 252;  // one isochronous TD in each ESIT
constexpr uint32_t kAssertIsochBelowSuperSpeed = 342;
constexpr uint32_t kSettleMs = 100;

// Bit 31 set and bit 30 clear: a failure, not a warning.
bool Failed(RETURN_CODE code) {
  const auto bits = static_cast<uint32_t>(code);
  return (bits & kFailBit) != 0 && (bits & kWarningBit) == 0;
}

KXLogger* Logger(const ISOCH_INTERVAL_SERVICES& s) { return s.suite ? s.suite->GetLogger() : nullptr; }

void Assert(const ISOCH_INTERVAL_SERVICES& s, uint32_t tag) {
  // The assertion logger may be left empty. The other callbacks are called without such a check
  // and have to be set by whoever builds the services.
  if (s.logAssertion) s.logAssertion(tag);
}

// The packets one service interval moves: (Max Burst + 1) x (Mult + 1).
uint32_t PacketsPerInterval(uint8_t mult, uint8_t maxBurst) { return (maxBurst + 1u) * (mult + 1u); }

// A text with one of two forms, by whether the period shows in ms.
std::string Format(const char* form, auto... args) {
  char text[512];
  // A text longer than 511 characters is cut off but still terminated. The arguments are not
  // checked against the form, so their types have to match its conversions.
  std::snprintf(text, sizeof(text), form, args...);
  return text;
}

// The four transfers posted and waited for: whether all four went, and the
// last wait's result (W). After a failed post only the ones before it are
// waited for.
struct Posting {
  bool allPosted = false;
  RETURN_CODE lastWait = 0;
};

// Posts all four transfers before waiting for the first, because the spacing between them is what
// is measured and a wait in between would stretch it. The caller must have set up the endpoint and
// the events.
Posting PostAndWaitFour(const ISOCH_INTERVAL_SERVICES& s, uint32_t payload) {
  uint8_t posted = 0;
  for (; posted < kIsochIntervalTransfers; ++posted) {
    // Transfers 0 to 2 are marked as having a successor and the fourth is not.
    const RETURN_CODE r = s.post(posted, payload, posted == kLastTransfer ? 0 : kMoreToFollow);
    if (!Failed(r)) continue;
    LogFormatted(Logger(s), kLevelFail, "Posting of Write Failed sz (0x%08x) (%s)[0x%08x]\n", payload,
                 CXhciTestServices::MapTSErrorCode2ErrorMessage(r), static_cast<uint32_t>(r));
    break;
  }
  Posting result;
  result.allPosted = posted == kIsochIntervalTransfers;
  // Each wait overwrites the one before, so only the result of the last posted transfer survives.
  // If the very first post fails, lastWait stays 0, which is why callers look at allPosted first.
  for (uint8_t k = 0; k < posted; ++k) result.lastWait = s.wait(k);
  return result;
}

// One attempt's reading of the MUTT's counters.
struct CounterReading {
  bool offByOne = false;
  uint32_t total = 0;
};

// Compares the first three counters with the period counted in steps of 125 us and adds up the
// total for TotalWithinOne. At Interval 3 the period is 8: a counter of 8 is right, and 7 is off
// by one. A counter of 9 is logged as incorrect and does not set offByOne.
CounterReading JudgeCounters(const ISOCH_INTERVAL_SERVICES& s, const std::array<uint16_t, 4>& counters,
                             uint8_t interval) {
  // The exponent is held at 15, so the period is at most 32768 and fits the 16-bit counters.
  const uint32_t period = 1u << std::min<uint8_t>(interval, kLastInterval);
  CounterReading reading;
  for (uint8_t k = 0; k < kLastTransfer; ++k) {
    if (counters[k] == period) continue;
    if (counters[k] == period - 1) {
      LogFormatted(Logger(s), kLevelError, "MUTT Interval Counter %d off by one", k);
      reading.offByOne = true;
    } else {
      LogFormatted(Logger(s), kLevelFail, "Interval %d incorrect", k);
    }
  }
  // The fourth counter takes part in the total although it is not compared above, unless it holds
  // the unused mark.
  for (uint16_t c : counters)
    if (c != kCounterUnused) reading.total += c;
  return reading;
}

// Three spacings of one period each: the total, give or take one.
bool TotalWithinOne(uint32_t total, uint8_t interval) {
  // At Interval 3 the expected total is 24, and 23 to 25 are accepted. Counters of 7, 8 and 8 give
  // 23 and pass, while 7, 7 and 8 give 22 and do not. The 1 is added to the total and not taken
  // from the expected value, which keeps both comparisons free of unsigned subtraction.
  const uint32_t expected = 3u * (1u << std::min<uint8_t>(interval, kLastInterval));
  return total + 1 >= expected && total <= expected + 1;
}

void LogPacketAssertions(const ISOCH_INTERVAL_SERVICES& s, uint8_t speed) {
  Assert(s, kAssertSopc);
  if (speed < kSuperSpeed) Assert(s, kAssertIsochBelowSuperSpeed);
}

// Arms the MUTT, sends four transfers and reads the counters back, again and again until an
// attempt is settled. The result is kFail for a missing MUTT, a failed post or a wrong total, and
// otherwise the last wait's code.
RETURN_CODE MuttAttempts(const ISOCH_INTERVAL_SERVICES& s, uint8_t speed, uint8_t interval, uint32_t payload) {
  // Every repeated attempt counts, whatever repeats it: a transfer that
  // always fails must not keep the iteration going for ever.
  int32_t attemptsLeft = kIsochIntervalAttempts;
  for (;;) {
    LogFormatted(Logger(s), kLevelInfo, "Enabling MUTT Isoch Validation.");
    // Armed anew in every attempt, before the transfers, so that the mode is set again for each
    // measurement.
    if (!s.armMutt(kIsochValidationMode)) {
      LogFormatted(Logger(s), kLevelFail, "No MUTT found to validate the isochronous interval\n");
      return kFail;
    }
    LogFormatted(Logger(s), kLevelInfo, "Scheduling four %d byte transfers.", static_cast<int>(payload));
    const Posting posting = PostAndWaitFour(s, payload);
    // With fewer than four transfers the three spacings cannot be measured, so the counters are
    // not read and the attempt is not repeated.
    if (!posting.allPosted) return kFail;
    const RETURN_CODE waited = posting.lastWait;
    LogFormatted(Logger(s), kLevelInfo, "Getting Interval Information from MUTT.");
    std::array<uint16_t, 4> counters{};
    if (!s.readMuttCounters(counters)) {
      LogFormatted(Logger(s), kLevelFail, "No MUTT found to validate the isochronous interval\n");
      return kFail;
    }
    const CounterReading reading = JudgeCounters(s, counters, interval);
    if (!reading.offByOne) {
      // Only the exact code kFail repeats the attempt here. The decrement stands behind the &&, so
      // an attempt is used up only in that case, and once none is left the code is returned below.
      if (waited == kFail && --attemptsLeft > 0) continue;
      if (waited != kFail) LogFormatted(Logger(s), kLevelInfo, "Isochronous Transfer Successful!");
      return waited;
    }
    // A single counter one short can be made good by a neighbour, so the total decides whether a
    // retry is worthwhile. If it is off by more than one, the iteration fails at once whatever
    // attempts remain.
    if (!TotalWithinOne(reading.total, interval)) {
      LogFormatted(Logger(s), kLevelFail, "Data transfer incorrect.");
      Assert(s, kAssertSopc);
      Assert(s, kAssertOneTdPerEsit);
      if (speed < kSuperSpeed) Assert(s, kAssertIsochBelowSuperSpeed);
      return kFail;
    }
    // When the last attempt is still off by one but its total is within one, the counters no
    // longer decide and the last wait's code becomes the result.
    if (--attemptsLeft == 0) return waited;
    LogFormatted(Logger(s), kLevelInfo, "\nCounter off by one - retry: %d of 3", kIsochIntervalAttempts - attemptsLeft);
  }
}

// The period's question text in its ms or us form.
std::string PeriodForm(const ISOCH_INTERVAL_PERIOD& p, const char* ms, const char* us, auto... args) {
  // Both forms receive the same arguments, so they have to use the same conversions in the same
  // order and may differ only in the unit.
  return Format(p.milliseconds ? ms : us, args...);
}

// Asks whether the spacing seen on the analyzer is right and, if not, whether the controller
// supports such an Interval at all. It returns 0 to go on with the further questions, kFail for a
// wrong spacing on a supported Interval, and 1 when the controller's limit has been reached.
RETURN_CODE IntervalQuestion(const ISOCH_INTERVAL_SERVICES& s, uint8_t interval, bool* stop) {
  const ISOCH_INTERVAL_PERIOD p = IsochIntervalPeriod(interval);
  // Widened to long because the question texts print the period with %ld.
  const long t = static_cast<long>(p.shown);
  if (s.ask(PeriodForm(p, "Stop the analyzer.\nInterval is %d, or %ld ms.\nIs the interval between transfers %ld ms?",
                       "Stop the analyzer.\nInterval is %d, or %ld us.\nIs the interval between transfers %ld us?",
                       static_cast<int>(interval), t, t))) {
    LogFormatted(Logger(s), kLevelInfo, "User Reported that the interval between transfers was correct\n");
    return 0;
  }
  if (s.ask(PeriodForm(p, "Does the host controller support an Interval >= %ld ms ?\n",
                       "Does the host controller support an Interval >= %ld us ?\n", t))) {
    LogFormatted(Logger(s), kLevelFail, "User Reported that the interval between transfers was incorrect\n");
    return kFail;
  }
  // Not a failure: the caller's walk ends here, since longer Intervals would be unsupported too.
  if (stop) *stop = true;
  // The longest supported period is taken to be the one just below the Interval that was refused.
  // If 4 (2 ms) is not supported, the maximum logged is that of 3, 1 ms.
  const ISOCH_INTERVAL_PERIOD below = IsochIntervalPeriod(static_cast<int32_t>(interval) - 1);
  LogFormatted(Logger(s), kLevelInfo,
               below.milliseconds ? "\n\nHost controller supports a maximum interval of %d ms\n"
                                  : "\n\nHost controller supports a maximum interval of %d us\n",
               static_cast<int>(below.shown));
  return 1;  // answered: no further question
}

// Puts up to three questions in turn: the spacing, one transfer per interval and the number of
// packets. The first answer that settles the iteration ends them.
RETURN_CODE AnalyzerQuestions(const ISOCH_INTERVAL_SERVICES& s, uint8_t speed, uint8_t interval, uint8_t mult,
                              uint8_t maxBurst, uint32_t payload, bool* stop) {
  const RETURN_CODE first = IntervalQuestion(s, interval, stop);
  // The 1 of IntervalQuestion is meant for this function only. It becomes 0 here, so that an
  // unsupported Interval is not carried into the walk's code; the caller learns of it through
  // stop.
  if (first != 0) return first == 1 ? 0 : first;
  const ISOCH_INTERVAL_PERIOD p = IsochIntervalPeriod(interval);
  const long t = static_cast<long>(p.shown);
  if (!s.ask(PeriodForm(p,
                        "Interval is %d, or %ld ms.  \nWas only one transfer of size %d bytes executed within each "
                        "interval?",
                        "Interval is %d, or %ld us.  \nWas only one transfer of size %d bytes executed within each "
                        "interval?",
                        static_cast<int>(interval), t, static_cast<int>(payload)))) {
    Assert(s, kAssertOneTdPerEsit);
    return kFail;
  }
  LogFormatted(Logger(s), kLevelInfo,
               "User reported that only one TD was executed within each Endpoint Service Interval Time (ESIT).\n");
  const uint32_t packets = PacketsPerInterval(mult, maxBurst);
  // The packets are counted by the operator only up to three per interval. Mult 0 with Max Burst 2
  // gives 3 and is asked, while Mult 1 with Max Burst 1 gives 4 and passes without the question.
  if (packets > 3) return 0;
  if (!s.ask(PeriodForm(p,
                        "Interval is %d, or %ld ms.\nWere the number of data packets transferred in each service "
                        "interval equal to %d?",
                        "Interval is %d, or %ld us.\nWere the number of data packets transferred in each service "
                        "interval equal to %d?",
                        static_cast<int>(interval), t, static_cast<int>(packets)))) {
    LogPacketAssertions(s, speed);
    return kFail;
  }
  LogFormatted(Logger(s), kLevelInfo,
               "User reported the correct number of packets were transferred in each Endpoint Service Interval Time "
               "(ESIT).\n");
  return 0;
}

// The end of an iteration, on every way out once its events exist.
RETURN_CODE EndIteration(const ISOCH_INTERVAL_SERVICES& s, RETURN_CODE result) {
  // Needed after a failed setup as well, since SetUp leaves whatever it had already created for
  // this call to free.
  s.release();
  LogInfoLineEnd(s.suite);
  return result;
}

void LogIterationStart(const ISOCH_INTERVAL_SERVICES& s, uint8_t speed) {
  LogFormatted(Logger(s), kLevelInfo, "Device Speed is %s Endpoint Type is %s\n", GetDeviceSpeedName(speed),
               "Isochronous");
}

}  // namespace

// The range fixes the size of the walk. Full speed has no Mult or Burst to vary and runs 8
// Intervals, high speed runs 3 bursts x 16 Intervals = 48 combinations, and the speeds above run 3
// x 16 x 16 = 768.
ISOCH_INTERVAL_RANGE IsochIntervalRangeOf(uint8_t speed) {
  switch (speed) {
    case 0: return {};
    case 1: return {true, 0, 0, kFullSpeedFirstInterval, kFullSpeedLastInterval};
    case kHighSpeed: return {true, 0, kMaxHighSpeedBurst, 0, kLastInterval};
    default: return {true, kMaxSuperSpeedMult, kMaxSuperSpeedBurst, 0, kLastInterval};
  }
}

uint32_t IsochIntervalMaxPacket(uint8_t speed) { return speed < kHighSpeed ? 512u : 1024u; }

// Each transfer fills one service interval exactly. Full speed sends 512 bytes, high speed with
// Max Burst 2 sends 3 x 1024 = 3072, and Mult 2 with Max Burst 15 sends 48 x 1024 = 49152.
uint32_t IsochIntervalPayload(uint8_t speed, uint8_t mult, uint8_t maxBurst) {
  return IsochIntervalMaxPacket(speed) * PacketsPerInterval(mult, maxBurst);
}

// The parameter is signed and wider than the Interval itself because IntervalQuestion passes the
// Interval minus one. From 3 on the period shows in ms: 2 gives 500 us, 3 gives 1 ms and 15 gives
// 4096 ms.
ISOCH_INTERVAL_PERIOD IsochIntervalPeriod(int32_t interval) {
  const double us = std::ldexp(125.0, interval);
  if (us >= 1000.0) return {static_cast<uint32_t>(us / 1000.0), true};
  return {static_cast<uint32_t>(us), false};
}

TEST_STATUS LogIsochTestParameters(CXHCITestSuite* suite, const uint8_t& interval, const uint32_t& maxPacket,
                                   const uint8_t& maxBurst) {
  KXLogger* logger = suite ? suite->GetLogger() : nullptr;
  // Without a logger the caller gets kNothingLogged and no text is formatted.
  if (!logger) return kNothingLogged;
  return LogFormatted(logger, kLevelInfo, "Test Parameters:\n   bInterval : %d\n   MaxPacketSize : %d\n   BurstSize : %d",
                      interval, static_cast<int>(maxPacket), maxBurst);
}

TEST_STATUS LogInfoLineEnd(CXHCITestSuite* suite) {
  KXLogger* logger = suite ? suite->GetLogger() : nullptr;
  if (!logger) return kNothingLogged;
  return LogFormatted(logger, kLevelInfo, "\n");
}

// Has the MUTT judge one combination of Interval, Mult and Max Burst. The buffers are requested
// before the endpoint is looked up, the other way round from the analyzer iteration.
RETURN_CODE RunMuttIsochIntervalIteration(const ISOCH_INTERVAL_SERVICES& s, uint8_t speed, uint8_t interval,
                                          uint8_t mult, uint8_t maxBurst) {
  LogIterationStart(s, speed);
  const RETURN_CODE setUp = s.setUp(speed, {interval, mult, maxBurst}, true);
  // Any code other than 0 ends the iteration, even one that is only a warning, and is returned
  // unchanged after the cleanup.
  if (setUp != 0) return EndIteration(s, setUp);
  return EndIteration(s, MuttAttempts(s, speed, interval, IsochIntervalPayload(speed, mult, maxBurst)));
}

// Sends the four transfers once and leaves the verdict to the operator. There is no retry, and
// stop is raised only by the answer that the controller does not support the Interval.
RETURN_CODE RunAnalyzerIsochIntervalIteration(const ISOCH_INTERVAL_SERVICES& s, uint8_t speed, uint8_t interval,
                                              uint8_t mult, uint8_t maxBurst, bool* stop) {
  LogIterationStart(s, speed);
  const RETURN_CODE setUp = s.setUp(speed, {interval, mult, maxBurst}, false);
  if (setUp != 0) return EndIteration(s, setUp);
  // The trace has to be running before the first transfer is posted. It is asked for only after
  // the setup, so a combination that cannot be set up does not bother the operator.
  s.startTrace();
  const uint32_t payload = IsochIntervalPayload(speed, mult, maxBurst);
  LogFormatted(Logger(s), kLevelInfo, "Scheduling four %d byte transfers.", static_cast<int>(payload));
  // Only the posting is judged here. The result of the waits is not used, because the operator
  // reads the spacing off the analyzer.
  if (!PostAndWaitFour(s, payload).allPosted) return EndIteration(s, kFail);
  return EndIteration(s, AnalyzerQuestions(s, speed, interval, mult, maxBurst, payload, stop));
}

// Walks Mult, then Max Burst, then Interval as the innermost loop, and gathers the codes of all
// iterations in one word. The first failure, an operator's abort or an unsupported Interval ends
// all three loops, and the gathered bits are then turned into a status.
TEST_STATUS RunIsochIntervalTest(const ISOCH_INTERVAL_SERVICES& s, uint8_t speed, uint8_t pick, uint8_t automated) {
  const ISOCH_INTERVAL_RANGE range = IsochIntervalRangeOf(speed);
  // A speed without a range ends with the failure bit alone, before any question is asked or
  // parameter logged.
  if (!range.runs) return kFailBit;
  RETURN_CODE code = 0;
  uint8_t firstInterval = range.firstInterval;
  uint8_t lastInterval = range.lastInterval;
  if (pick) {
    LogFormatted(Logger(s), kLevelAbort, "Not running complete test\n");
    uint32_t answer = firstInterval;
    // The upper bound goes in before the lower one. The question's code is kept, so after a failed
    // question the preset Interval runs for one combination, and the negative code then ends the
    // walk and shows in the status.
    code = s.pickInterval(answer, lastInterval, firstInterval);
    // A failed question, or an answer outside the range, keeps the preset.
    if (code < 0 || answer < firstInterval || answer > lastInterval) answer = firstInterval;
    // One picked Interval narrows only the innermost loop; every Mult and Max Burst is still
    // walked with it.
    firstInterval = lastInterval = static_cast<uint8_t>(answer);
  }
  LogFormatted(Logger(s), kLevelInfo, "Testing xHCI Isoch Endpoint Mult values %d to %d\n", 0, range.lastMult);
  LogFormatted(Logger(s), kLevelInfo, "Testing xHCI Isoch Endpoint Burst values %d to %d\n", 0, range.lastBurst);
  LogFormatted(Logger(s), kLevelInfo, "Testing xHCI Isoch Endpoint Interval values %d to %d\n", firstInterval,
               lastInterval);
  TEST_STATUS base = TEST_STATUS_SUCCESS;
  bool stop = false;
  bool ended = false;
  for (uint32_t mult = 0; mult <= range.lastMult && !ended; ++mult) {
    for (uint32_t burst = 0; burst <= range.lastBurst && !ended; ++burst) {
      for (uint32_t interval = firstInterval; interval <= lastInterval && !ended; ++interval) {
        const auto i = static_cast<uint8_t>(interval), m = static_cast<uint8_t>(mult), b = static_cast<uint8_t>(burst);
        code |= automated ? RunMuttIsochIntervalIteration(s, speed, i, m, b)
                          : RunAnalyzerIsochIntervalIteration(s, speed, i, m, b, &stop);
        // An unsupported Interval also ends the Mult and Max Burst loops. The operator is not
        // polled after it, so the base status stays a success.
        ended = stop;
        if (!ended && s.update() == kOperatorAbortCode) {
          // The abort replaces the success the status starts with, so an aborted run does not
          // carry both.
          base = kLevelAbort;
          ended = true;
        }
        // Bit 31 alone makes the code negative, so 0xC0000000 ends the walk as well, although the
        // status below reports it only as a warning.
        if (code < 0) ended = true;
      }
    }
  }
  const auto bits = static_cast<uint32_t>(code);
  TEST_STATUS status = base;
  // The bits are mapped one by one: 0x80003005 adds the failure, 0x90000000 adds the failure and
  // the abort, and 0xC0000000 adds only the warning. They are joined to the base status, which
  // keeps its success unless the operator aborted.
  if ((bits & kFailBit) != 0 && (bits & kWarningBit) == 0) status |= kFailBit;
  if ((bits & kOperatorAbortBit) != 0) status |= kLevelAbort;
  if ((bits & kWarningBit) != 0) status |= kLevelWarning;
  return status;
}

// ---------------------------------------------------------------- the rig

namespace {

// One iteration's events, buffers and endpoint on the rig's test services.
class IsochIntervalRig {
 public:
  explicit IsochIntervalRig(CXHCITestSuite* suite) : suite_(suite), services_(suite ? suite->XhciServices() : nullptr) {}
  // Covers the case in which the services are dropped without a call to release.
  ~IsochIntervalRig() { Release(); }
  // The rig owns raw buffers and an open endpoint, and a copy would release both a second time.
  IsochIntervalRig(const IsochIntervalRig&) = delete;
  IsochIntervalRig& operator=(const IsochIntervalRig&) = delete;

  // Creates the events, finds the endpoint and configures it. On failure nothing is undone here;
  // the caller has to call Release on every way out. The flag only moves the buffer allocation
  // before or after the lookup.
  RETURN_CODE SetUp(uint8_t speed, const ISOCH_INTERVAL_COMBINATION& c, bool buffersFirst) {
    for (auto& e : events_) {
      e = std::make_unique<CTSEvent>();
      // Without test services the events stay uninitialized. That does no harm, as the lookup
      // below then fails and nothing is posted.
      if (services_) e->Initialize(services_->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
    }
    if (buffersFirst) AllocateBuffers();
    CEndPoint* found = nullptr;
    const RETURN_CODE lookup =
        services_ ? services_->GetEndPoint(TS_USB_ENDPOINT_ISOCHRONOUS, static_cast<_USB_DEVICE_SPEED>(speed), 0,
                                           speed == kHighSpeed ? 0x20u : 0u, &found, false, c.maxBurst, 0)
                  : kFail;
    // Stored before the lookup's code is checked, so that Release also closes an endpoint that
    // came back together with a failure.
    endpoint_ = found;
    if (Failed(lookup) || !endpoint_) {
      LogFormatted(Logger(), kLevelAbort, "Could not Find Loopback Pair EndPoints\n");
      return kNoEndpoint;
    }
    if (!buffersFirst) AllocateBuffers();
    return Configure(speed, c);
  }

  RETURN_CODE Post(uint8_t k, uint32_t length, uint32_t options) {
    // Null after Release or a failed lookup, so a post outside a setup fails here. The length has
    // to stay within kIsochIntervalBufferBytes, the size of each buffer.
    if (!endpoint_ || k >= kIsochIntervalTransfers) return kFail;
    return endpoint_->DoTransfer(buffers_[k], length, events_[k].get(), kTransferTimeoutMs, 255, options);
  }
  RETURN_CODE Wait(uint8_t k) {
    // An event exists only between SetUp and Release; outside of that the wait gives kFail at
    // once.
    return k < kIsochIntervalTransfers && events_[k] ? events_[k]->WaitOnEvent(kTransferTimeoutMs) : kFail;
  }
  // Each pointer is cleared as its object goes, so a second call, such as the destructor's after
  // EndIteration, finds nothing left to do.
  void Release() {
    for (void*& b : buffers_) {
      if (b) KXHelper::ReleaseMemory(b);
      b = nullptr;
    }
    if (endpoint_) (void)endpoint_->Close();
    endpoint_ = nullptr;
    for (auto& e : events_) e.reset();
  }
  CTestDevice* Mutt() { return services_ ? services_->FindFirstMUTT() : nullptr; }

 private:
  KXLogger* Logger() const { return suite_ ? suite_->GetLogger() : nullptr; }

  void AllocateBuffers() {
    for (void*& b : buffers_) {
      // A buffer still held is used again and only cleared, so calling this twice does not leak
      // the first one.
      if (!b) b = KXHelper::AllocateMemory(kIsochIntervalBufferBytes);
      std::memset(b, 0, kIsochIntervalBufferBytes);
    }
  }

  // Sets the endpoint's parameters, opens it and commits the changes, in that order. Only the
  // burst, the open and the commit can fail the setup; the results of the other setters are
  // dropped.
  RETURN_CODE Configure(uint8_t speed, const ISOCH_INTERVAL_COMBINATION& c) {
    uint32_t maxPacket = IsochIntervalMaxPacket(speed);
    (void)endpoint_->SetTransferType(TS_USB_ENDPOINT_ISOCHRONOUS);
    (void)endpoint_->SetMaxPacketSize(maxPacket);
    const RETURN_CODE burst = endpoint_->SetMaxBurst(c.maxBurst);
    if (Failed(burst)) {
      LogSetBurstFailed(suite_);
      return burst;
    }
    (void)endpoint_->SetInterval(c.interval);
    (void)endpoint_->SetMult(c.mult);
    (void)endpoint_->SetBytesPerInterval();
    // Mult is logged only from SuperSpeed on, the speeds for which the walk varies it.
    if (speed >= kSuperSpeed) {
      LogFormatted(Logger(), kLevelInfo,
                   "Test Parameters:\n   bInterval : %d\n   MaxPacketSize : %d\n   BurstSize : %d\n   Mult : %d",
                   c.interval, static_cast<int>(maxPacket), c.maxBurst, c.mult);
    } else {
      LogIsochTestParameters(suite_, c.interval, maxPacket, c.maxBurst);
    }
    if (Failed(endpoint_->Open())) {
      LogFormatted(Logger(), kLevelAbort, "Could not open Write Endpoint\n");
      return kOpenFailed;
    }
    const RETURN_CODE commit = endpoint_->CommitChanges(false, true);
    // A commit code that is only a warning passes, like the one from the burst, and the setup
    // still ends with 0.
    if (Failed(commit)) {
      LogFormatted(Logger(), kLevelFail, "Write Loopback Commit Changes Failed (%s)[0x%08x]\n",
                   CXhciTestServices::MapTSErrorCode2ErrorMessage(commit), static_cast<uint32_t>(commit));
      return kCommitFailed;
    }
    // Gives the newly committed endpoint 100 ms before the first transfer is posted.
    kx::platform::SleepMs(kSettleMs);
    for (void* b : buffers_) std::memset(b, 0, kIsochIntervalBufferBytes);
    return 0;
  }

  CXHCITestSuite* suite_;
  CXhciTestServices* services_;
  // Closed but not deleted by Release, unlike the buffers and events, which are freed there.
  CEndPoint* endpoint_ = nullptr;
  std::array<void*, kIsochIntervalTransfers> buffers_{};
  std::array<std::unique_ptr<CTSEvent>, kIsochIntervalTransfers> events_{};
};

}  // namespace

// The callbacks share one rig, so what setUp creates is what post, wait and release work on. The
// rig goes away with the last copy of them. The suite and its user input are held as plain
// pointers and have to outlive the services.
ISOCH_INTERVAL_SERVICES RigIsochIntervalServices(CXHCITestSuite* suite) {
  auto rig = std::make_shared<IsochIntervalRig>(suite);
  CUserInput* input = suite ? suite->UserInput() : nullptr;
  ISOCH_INTERVAL_SERVICES s;
  s.suite = suite;
  s.logAssertion = [suite](uint32_t tag) {
    if (suite) suite->LogAssertXHCI(kLevelFail, tag);
  };
  // Without user input the question fails, and RunIsochIntervalTest then falls back to its preset
  // Interval.
  s.pickInterval = [input](uint32_t& value, uint32_t upper, uint32_t lower) -> RETURN_CODE {
    return input ? input->GetInteger("Pick Interval for test", nullptr, &value, false, 0xFFFFFFFFu, nullptr, upper,
                                     lower, nullptr)
                 : kFail;
  };
  s.update = [] { return CUIUpdate::DoUpdate(false, false); };
  // Without user input it returns at once, so the transfers start without waiting for a trace.
  s.startTrace = [input] {
    if (!input) return;
    (void)input->DisplayInfoToUser("Start the USB trace and then press OK.", 0, true, nullptr, "OK", nullptr);
    (void)input->TerminateDialog();
  };
  s.ask = [input](const std::string& question) {
    bool yes = false;
    if (!input) return false;
    const RETURN_CODE r = input->GetBooleanDecision(question.c_str(), "Yes", "No", &yes, 0xFFFFFFFFu, nullptr, nullptr);
    // Yes counts only when the question itself did not return a negative code, so a dialog that
    // failed is taken as No.
    return r >= 0 && yes;
  };
  s.setUp = [rig](uint8_t speed, const ISOCH_INTERVAL_COMBINATION& c, bool buffersFirst) {
    return rig->SetUp(speed, c, buffersFirst);
  };
  s.post = [rig](uint8_t k, uint32_t length, uint32_t options) { return rig->Post(k, length, options); };
  s.wait = [rig](uint8_t k) { return rig->Wait(k); };
  s.release = [rig] { rig->Release(); };
  // False means that no MUTT was found, which ends the iteration. The result of setting the mode
  // is not passed on.
  s.armMutt = [rig](uint16_t mode) {
    CTestDevice* mutt = rig->Mutt();
    if (!mutt) return false;
    (void)mutt->SetVENIsochInterruptIntValidation(mode);
    return true;
  };
  s.readMuttCounters = [rig](std::array<uint16_t, 4>& counters) {
    CTestDevice* mutt = rig->Mutt();
    if (!mutt) return false;
    // Starts at zero, so counters that the request does not fill in read as 0. They go through a
    // local array because the request works on unsigned short.
    unsigned short values[4] = {};
    (void)mutt->GetVENIsochInterruptIntValidation(values, 4);
    std::copy(std::begin(values), std::end(values), counters.begin());
    return true;
  };
  return s;
}

// Goes through the same gates as the start of TD 5.16, and each of them returns before StartTest,
// so StopTest is called only for a test that was started.
TEST_STATUS TD_5_17_IsochIntervalTest(CXHCITestSuite* suite, uint8_t speed, uint8_t /*unused*/, uint8_t pick,
                                      uint8_t automated) {
  if (suite == nullptr) return kLevelAbort;
  const TEST_STATUS start = suite->ValidatePointers();
  if (!IsTestStatusSuccess(start)) return start;
  if (!NormalModeReady(suite)) return kLevelAbort;
  CTestDevice* device = RequireTestDevice(suite, speed);
  if (device == nullptr) return kLevelAbort;
  if (automated && !device->IsMuttType()) {
    LogFormatted(suite->GetLogger(), kLevelError, "Automated MUTT tests can only be run on a MUTT\n");
    return kLevelAbort;
  }
  (void)suite->StartTest("TD 5.17 Isochronous Interval Test\n");
  // The services are a temporary that lives until the run has returned, so the rig is released
  // before StopTest is entered unless a callback was copied elsewhere. The status of the pointer
  // check is joined to the run's own.
  return suite->StopTest(start | RunIsochIntervalTest(RigIsochIntervalServices(suite), speed, pick, automated));
}
