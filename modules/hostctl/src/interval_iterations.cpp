// TD 5.16's iterations: the automated one judged by a MUTT's counters, and
// the regular, NRDY and time-out ones judged by the operator from an
// analyzer trace.
#include "hostctl/interval_tests.h"

#include "hostctl/logging.h"
#include "hostctl/loopback.h"

#include <corekit/formatting.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kSuperSpeed = 3;
constexpr uint8_t kOut = 0;
constexpr uint8_t kIn = 1;
constexpr uint32_t kTransfers = 4;
// Given to the post as the transfer's own time-out, apart from the limit on waiting for it.
constexpr uint32_t kTransferTimeoutMs = 30000;
constexpr uint32_t kChainedOptions = 4;  // the first three of four transfers
constexpr uint32_t kNoWaitLimit = 0xFFFFFFFFu;
constexpr uint8_t kCErr = 3;
// The time-out iteration posts IntervalTransferLength(speed) bytes from a buffer of this size, so
// that length must not exceed it.
constexpr uint32_t kTimeoutBufferBytes = 1024;
constexpr uint32_t kNakOutAssertion = 337;    // a NAKed OUT waits one ESIT
constexpr uint32_t kNakInAssertion = 334;     // a NAKed IN is retried in the next ESIT
constexpr uint32_t kRetryNextEsitAssertion = 341;
constexpr uint32_t kTimeoutOutAssertion = 340;  // a timed-out OUT is tried up to CErr times
constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kNoEndpoint = static_cast<RETURN_CODE>(0x80003005u);
constexpr RETURN_CODE kCannotOpen = static_cast<RETURN_CODE>(0x80003009u);
constexpr const char* kInterrupt = "Interrupt";
constexpr const char* kPostingFailed = "Posting of Write Failed sz (0x%08x) (%s)[0x%08x]\n";

// Wider than HardFailure below: 0xC0000000 is negative here but no hard failure there, because its
// bit 30 is set. Which of the two a caller uses decides whether a warning stops it.
bool IsNegative(RETURN_CODE code) { return (static_cast<uint32_t>(code) & 0x80000000u) != 0; }
bool HardFailure(RETURN_CODE code) {
  return IsNegative(code) && (static_cast<uint32_t>(code) & 0x40000000u) == 0;
}

// The message is built first and then logged through "%s", so a percent sign inside the error text
// is not read as a format. The text sits in a per-thread buffer and is used at once, before
// another call can overwrite it.
void LogPostingFailed(const INTERVAL_TEST_SERVICES& s, uint32_t length, RETURN_CODE code) {
  const char* text = s.errorText(code);
  const auto bits = static_cast<uint32_t>(code);
  LogFormatted(s.logger, kLevelFail, "%s", FormatLogText(kPostingFailed, length, text, bits));
}

// The endpoint of a direction with its services, or why there is none.
RETURN_CODE ObtainEndpoint(const INTERVAL_TEST_SERVICES& s, uint8_t direction, INTERVAL_ENDPOINT_SERVICES& endpoint) {
  const RETURN_CODE found = s.getEndpoint(direction, endpoint);
  // Warnings count as found and are turned into 0, so callers can simply compare the result with
  // 0. Every hard failure becomes kNoEndpoint, whatever the lookup returned.
  if (!HardFailure(found)) return 0;
  LogFormatted(s.logger, kLevelAbort, "Could not Find EndPoint\n");
  return kNoEndpoint;
}

void LogConfiguringOut(const INTERVAL_TEST_SERVICES& s, uint8_t speed, uint8_t interval) {
  LogConfiguringEndpointOut(s.logger, GetDeviceSpeedName(speed), kInterrupt, interval);
}
void LogConfiguringIn(const INTERVAL_TEST_SERVICES& s, uint8_t speed, uint8_t interval) {
  LogConfiguringEndpointIn(s.logger, GetDeviceSpeedName(speed), kInterrupt, interval);
}

// The set-up of the regular iterations: an open that failed is said once
// more in the iteration's own words.
RETURN_CODE ConfigureRegularEndpoint(const INTERVAL_TEST_SERVICES& s, const INTERVAL_ENDPOINT_SERVICES& endpoint,
                                     uint8_t interval, uint32_t length) {
  // With setCErr false the final 0 is not applied, so the endpoint keeps the error count it has.
  const RETURN_CODE configured = ConfigureIntervalEndpoint(endpoint, kRespondNormal, interval, length, false, 0);
  // Warnings pass through unchanged for the caller to judge. Hard failures are all folded into
  // kCannotOpen, a refused commit included.
  if (!HardFailure(configured)) return configured;
  LogFormatted(s.logger, kLevelAbort, "Could not open OUT Endpoint\n");
  return kCannotOpen;
}

using Buffers = std::vector<std::vector<uint8_t>>;

// Four OUT transfers, the first three chained: 0, or 0x80000000 after the
// first that could not be posted (those posted before it are waited for).
RETURN_CODE PostFourOuts(const INTERVAL_TEST_SERVICES& s, Buffers& buffers, uint32_t length) {
  // Serves both as the index of the next transfer and as the count of those accepted. If the post
  // at index 2 fails, posted stays 2 and the loop below waits for 0 and 1.
  uint32_t posted = 0;
  RETURN_CODE result = 0;
  for (; posted < kTransfers; ++posted) {
    // Indexes 0, 1 and 2 get the chained options and index 3 gets 0, which ends the chain.
    const uint32_t options = posted + 1 < kTransfers ? kChainedOptions : 0;
    const RETURN_CODE code = s.post(posted, buffers[posted].data(), length, kTransferTimeoutMs, options);
    if (HardFailure(code)) {
      LogPostingFailed(s, length, code);
      result = kFailed;
      break;
    }
  }
  // Accepted transfers are waited for even after a failed post, because they still use the
  // caller's buffers. What the waits return does not enter the result; that depends on the posting
  // alone.
  for (uint32_t j = 0; j < posted; ++j) s.wait(j, kNoWaitLimit);
  return result;
}

// Speeds from kSuperSpeed up get the longer question, which allows for flow control and gives
// twice the period as the limit after an ERDY: a shown 8 ms becomes 16 ms there. Within each speed
// group the two texts differ in the unit alone.
std::string RegularQuestion(uint8_t speed, uint8_t interval) {
  const SHOWN_PERIOD t = ShownPeriodOf(interval);
  const int i = interval;
  if (speed >= kSuperSpeed) {
    return t.milliseconds
               ? CFormattedString().Format("Stop the analyzer.\nInterval is %d, or %d ms.\nThe interval between transactions should be "
                           "%d ms unless the EP goes into flow control.\nThe xHC is allowed %d ms between an ERDY and "
                           "OUT DP/IN TP scheduling.\n\nIs the interval correct?",
                           i, t.value, t.value, 2 * t.value)
               : CFormattedString().Format("Stop the analyzer.\nInterval is %d, or %d us.\nThe interval between transactions should be "
                           "%d us unless the EP goes into flow control.\nThe xHC is allowed %d us between an ERDY and "
                           "OUT DP/IN TP scheduling.\n\nIs the interval correct?",
                           i, t.value, t.value, 2 * t.value);
  }
  return t.milliseconds
             ? CFormattedString().Format("Stop the analyzer.\nInterval is %d, or %d ms.\nIs the interval between transactions %d ms?", i,
                         t.value, t.value)
             : CFormattedString().Format("Stop the analyzer.\nInterval is %d, or %d us.\nIs the interval between transactions %d us?", i,
                         t.value, t.value);
}

// The operator said the spacing was wrong: either the controller serves
// this Interval wrongly (a failure) or it cannot serve it at all, which ends
// the run at the longest Interval it can.
RETURN_CODE JudgeWrongSpacing(const INTERVAL_TEST_SERVICES& s, uint8_t interval, bool* stop) {
  const SHOWN_PERIOD t = ShownPeriodOf(interval);
  // The operator's second answer decides who is at fault. A yes means the controller should have
  // kept this period, so the iteration fails; a no is a limit of the controller, so the result is
  // 0 and the caller is told to stop.
  const bool supported = s.ask(t.milliseconds ? CFormattedString().Format("Does the host controller support an Interval >= %d ms ?\n", t.value)
                                              : CFormattedString().Format("Does the host controller support an Interval >= %d us ?\n", t.value),
                               false);
  if (supported) {
    LogFormatted(s.logger, kLevelFail, "User Reported that Interval was incorrect\n\n");
    return kFailed;
  }
  // The flag is optional, and it is written on this path alone, so the caller must set it to false
  // beforehand.
  if (stop != nullptr) *stop = true;
  const SHOWN_PERIOD longest = ShownPeriod(std::ldexp(125.0, interval - 1));
  LogFormatted(s.logger, kLevelInfo,
               longest.milliseconds ? "\n\nHost controller supports a maximum interval of %d ms\n"
                                    : "\n\nHost controller supports a maximum interval of %d us\n",
               longest.value);
  return 0;
}

const char* DirectionName(uint8_t direction) { return direction == kOut ? "OUT" : "IN"; }

std::string NrdyQuestion(uint8_t direction, uint8_t interval) {
  const SHOWN_PERIOD t = ShownPeriodOf(interval);
  return t.milliseconds ? CFormattedString().Format("Stop the analyzer.\nInterval is %d, or %d ms. \nWill the xHC retry the same %s "
                                    "transaction in the next interval, and were no other transactions attempted "
                                    "within an interval?",
                                    interval, t.value, DirectionName(direction))
                        : CFormattedString().Format("Stop the analyzer.\nInterval is %d, or %d us.  \nWill the xHC retry the same %s "
                                    "transaction in the next interval, and were no other transactions attempted "
                                    "within an interval",
                                    interval, t.value, DirectionName(direction));
}

// The number of attempts in the question is the same kCErr that the set-up gives to the endpoint,
// so the operator counts against the configured value, 3. Changing the constant changes both
// together.
std::string TimeoutQuestion(uint8_t direction, uint8_t interval) {
  const SHOWN_PERIOD t = ShownPeriodOf(interval);
  return CFormattedString().Format(t.milliseconds ? "Stop the analyzer.\nInterval is %d, or %d ms. \nDid the xHC attempt the same %s "
                                    "transaction a total of %d times in the same or subsequent intervals?"
                                  : "Stop the analyzer.\nInterval is %d, or %d us. \nDid the xHC attempt the same %s "
                                    "transaction a total of %d times in the same or subsequent intervals?",
                   interval, t.value, DirectionName(direction), kCErr);
}

// A cleared respond mode that the device refused: said, and nothing more.
void ClearRespondModeOrSay(const INTERVAL_TEST_SERVICES& s) {
  // The function returns nothing, so a refused clear cannot fail an iteration whose trace the
  // operator has already accepted.
  const RETURN_CODE cleared = s.clearRespondMode();
  if (!HardFailure(cleared)) return;
  LogFormatted(s.logger, kLevelFail, "Error trying to update compliance device EP characteristics %s [0x%08x]\n",
               s.errorText(cleared), static_cast<uint32_t>(cleared));
}

}  // namespace

// Runs without the operator: the MUTT is armed, four OUT transfers are sent, and its counters are
// read and judged. Once the MUTT is armed the result is 0, whatever the posting or the counters
// gave, so a miscount shows in the log and not in the return code. A missing endpoint, a negative
// set-up code or a missing MUTT does come back as an error.
RETURN_CODE RunMuttIntervalIteration(const INTERVAL_TEST_SERVICES& s, uint8_t speed, uint8_t interval) {
  const uint32_t length = IntervalTransferLength(speed);
  LogFormatted(s.logger, kLevelInfo, "\nRegular Interval Test\n");
  LogFormatted(s.logger, kLevelInfo, "Testing Interrupt Endpoint Interval %d\n", interval);
  s.initEvents();
  Buffers buffers(kTransfers, std::vector<uint8_t>(length, 0));
  LogConfiguringOut(s, speed, interval);
  INTERVAL_ENDPOINT_SERVICES endpoint;
  if (const RETURN_CODE found = ObtainEndpoint(s, kOut, endpoint); found != 0) return found;

  RETURN_CODE result = ConfigureRegularEndpoint(s, endpoint, interval, length);
  // A warning from the set-up passes ConfigureRegularEndpoint but is negative here, so it skips
  // the traffic and is returned.
  if (!IsNegative(result)) {
    LogFormatted(s.logger, kLevelInfo, "Enabling MUTT Interrupt Validation.");
    // Arming has to come before the posts, or the four transfers would run without being counted.
    if (!s.armMutt()) {
      LogFormatted(s.logger, kLevelFail, "No MUTT found to count the interrupt intervals\n");
      result = kFailed;
    } else {
      LogFormatted(s.logger, kLevelInfo, "Scheduling %d Interrupt OUT transactions\n", static_cast<int>(kTransfers));
      (void)PostFourOuts(s, buffers, length);
      LogFormatted(s.logger, kLevelInfo, "Getting Interval Information from MUTT.");
      MUTT_INTERVAL_COUNTERS counters;
      // PostFourOuts has waited for the accepted transfers by now, so the counters are read after
      // the traffic and not during it.
      s.readMuttCounters(counters);
      // A miscount is told by its lines; the loop goes on with the next Interval.
      (void)JudgeMuttIntervalCounters(s.logger, counters, speed, interval);
      result = 0;
    }
  }
  // Each path that got past the endpoint lookup ends here, a failed set-up or a missing MUTT
  // included.
  ReleaseIntervalEndpoint(endpoint);
  return result;
}

// Same traffic as the MUTT iteration, but the verdict is the operator's. A confirmed trace gives
// 0; a rejected one goes to JudgeWrongSpacing, which returns a failure or sets stop and returns 0.
// So 0 with stop set means that the run should end without this Interval counting as failed.
RETURN_CODE RunAnalyzerIntervalIteration(const INTERVAL_TEST_SERVICES& s, uint8_t speed, uint8_t interval,
                                         bool* stop) {
  const uint32_t length = IntervalTransferLength(speed);
  LogFormatted(s.logger, kLevelInfo, "\nRegular Interval Test\n");
  LogFormatted(s.logger, kLevelInfo, "Testing Interrupt Endpoint Interval %d\n", interval);
  s.initEvents();
  LogConfiguringOut(s, speed, interval);
  INTERVAL_ENDPOINT_SERVICES endpoint;
  if (const RETURN_CODE found = ObtainEndpoint(s, kOut, endpoint); found != 0) return found;

  RETURN_CODE result = ConfigureRegularEndpoint(s, endpoint, interval, length);
  // Declared outside the block below so that the memory is still there when the endpoint is
  // released.
  Buffers buffers(kTransfers, std::vector<uint8_t>(length, 0));
  if (!IsNegative(result)) {
    // The analyzer must be recording before the first post, or the trace would miss the spacing
    // being judged.
    s.prompt("Start the USB trace and then press OK to issue four Interrupt OUT transactions.");
    result = PostFourOuts(s, buffers, length);
    // The operator is asked about the trace after a complete set of four; a failed post returns
    // kFailed without a question.
    if (result == 0) {
      if (s.ask(RegularQuestion(speed, interval), true)) {
        LogFormatted(s.logger, kLevelInfo, "User Reported that Interval trace was correct\n\n");
      } else {
        result = JudgeWrongSpacing(s, interval, stop);
      }
    }
  }
  ReleaseIntervalEndpoint(endpoint);
  return result;
}

// Tests OUT and then IN with the endpoint set to NAK, one transfer each. The first failure returns
// at once, so IN is not tried when OUT has failed, and 0 means that the operator accepted both
// traces.
RETURN_CODE RunNrdyIntervalIteration(const INTERVAL_TEST_SERVICES& s, uint8_t speed, uint8_t interval) {
  LogFormatted(s.logger, kLevelInfo, "\nNRDY interval test\n");
  s.initEvents();
  // A shown period of 8 ms makes t5 40, while any period shown in microseconds makes it 0. The
  // same t5 is used as the transfer's time-out and as the limit of the wait.
  const SHOWN_PERIOD t = ShownPeriodOf(interval);
  // Five periods of waiting, in whole milliseconds: none under 1 ms.
  const uint32_t t5 = t.milliseconds ? 5u * static_cast<uint32_t>(t.value) : 0u;
  const uint32_t length = IntervalTransferLength(speed);
  std::vector<uint8_t> buffer(length, 0);

  for (const uint8_t direction : {kOut, kIn}) {
    const bool out = direction == kOut;
    if (out) LogConfiguringOut(s, speed, interval); else LogConfiguringIn(s, speed, interval);
    // Filled anew in each pass, because OUT and IN are different endpoints.
    INTERVAL_ENDPOINT_SERVICES endpoint;
    if (const RETURN_CODE found = ObtainEndpoint(s, direction, endpoint); found != 0) return found;
    if (out) LogConfiguringOut(s, speed, interval);

    const RETURN_CODE configured = ConfigureIntervalEndpoint(endpoint, kRespondNak, interval, length, false, 0);
    // OUT stops on negative codes, warnings included, while IN stops on anything but 0. A code of
    // 1 would therefore let OUT go on but end the IN pass, and be returned as it is.
    if (out ? IsNegative(configured) : configured != 0) {
      if (out) {
        CloseIntervalEndpoint(endpoint);
        LogFormatted(s.logger, kLevelError, "Error setting up EP configuration for test\n");
      } else {
        LogFormatted(s.logger, kLevelInfo, "Error setting up EP configuration for test\n");
        CloseIntervalEndpoint(endpoint);
      }
      return configured;
    }
    s.prompt(out ? "Start the USB trace and then press OK to schedule an Interrupt OUT transaction with the endpoint in "
                   "NAK mode."
                 : "Start the USB trace and then press OK to schedule an Interrupt IN transaction with the endpoint in "
                   "NAK mode.");
    // Both passes post under index 0, so the events are set up again right before each post.
    s.initEvents();
    const RETURN_CODE posted = s.post(0, buffer.data(), length, t5, 0);
    LogFormatted(s.logger, kLevelInfo,
                 out ? "Scheduling an Interrupt OUT transaction with the endpoint in NAK mode.\n"
                     : "Scheduling an Interrupt IN transaction with the endpoint in NAK mode.\n");
    if (HardFailure(posted)) {
      LogPostingFailed(s, length, posted);
      // The transfer was not accepted, so there is nothing to cancel and a plain close is enough.
      CloseIntervalEndpoint(endpoint);
      return kFailed;
    }
    s.wait(0, t5);
    if (!s.ask(NrdyQuestion(direction, interval), false)) {
      CloseIntervalEndpoint(endpoint);
      // The question joins two claims, the retry in the next interval and the absence of other
      // transactions, under one answer. A no is therefore logged against the direction's own
      // assertion and against the one both directions share.
      s.logAssertFail(out ? kNakOutAssertion : kNakInAssertion);
      s.logAssertFail(kRetryNextEsitAssertion);
      return kFailed;
    }
    LogFormatted(s.logger, kLevelInfo,
                 out ? "User reported that the transaction was retried in the next interval and no other transactions "
                       "were issued until 1 interval later.\n"
                     : "User reported that the transaction was retried in the next interval and no other transactions "
                       "were issued until 1 ESIT later.\n\n");
    // Reached after an accepted trace; a refused clear is logged and the loop still goes on to the
    // next direction.
    ClearRespondModeOrSay(s);
    ReleaseIntervalEndpoint(endpoint);
  }
  return 0;
}

// Tests OUT and then IN with an endpoint that does not answer, so that the operator can count the
// attempts in the trace. As in the NRDY iteration, the first failure ends the run and 0 means both
// directions were accepted.
RETURN_CODE RunTimeoutIntervalIteration(const INTERVAL_TEST_SERVICES& s, uint8_t speed, uint8_t interval) {
  s.initEvents();
  std::vector<uint8_t> buffer(kTimeoutBufferBytes, 0);
  const uint32_t length = IntervalTransferLength(speed);
  LogFormatted(s.logger, kLevelInfo, "\nTimeout Interval Test\n");

  for (const uint8_t direction : {kOut, kIn}) {
    const bool out = direction == kOut;
    if (out) LogConfiguringOut(s, speed, interval); else LogConfiguringIn(s, speed, interval);
    INTERVAL_ENDPOINT_SERVICES endpoint;
    if (const RETURN_CODE found = ObtainEndpoint(s, direction, endpoint); found != 0) return found;

    // This is the one iteration that sets the error count, because the number of attempts is what
    // it checks.
    const RETURN_CODE configured = ConfigureIntervalEndpoint(endpoint, kRespondTimeout, interval, length, true, kCErr);
    if (out && IsNegative(configured)) {
      LogFormatted(s.logger, kLevelError, "Error setting up EP configuration for test\n");
      CloseIntervalEndpoint(endpoint);
      return configured;
    }
    // The set-up closed the endpoint itself when it failed.
    if (!out && configured != 0) return configured;
    s.prompt(out ? "Start the USB trace and then press OK to schedule an Interrupt OUT transaction with the endpoint in "
                   "Timeout mode."
                 : "Start the USB trace and then press OK to schedule an Interrupt IN transaction with the endpoint in "
                   "Timeout mode.");
    // The call at the top of the function serves the OUT pass; the IN pass posts under index 0
    // again and gets its events set up afresh.
    if (!out) s.initEvents();
    const RETURN_CODE posted = s.post(0, buffer.data(), length, kTransferTimeoutMs, 0);
    LogFormatted(s.logger, kLevelInfo,
                 out ? "Scheduling an Interrupt OUT transaction with the endpoint in Timeout mode.\n"
                     : "Scheduling an Interrupt IN transaction with the endpoint in Timeout mode.\n");
    if (HardFailure(posted)) {
      LogPostingFailed(s, length, posted);
      CloseIntervalEndpoint(endpoint);
      // The post's own code goes back to the caller here, where the NRDY iteration returns kFailed
      // instead.
      return posted;
    }
    // The wait has no limit of its own; the 30000 ms given to the post is the time-out on this
    // transfer.
    s.wait(0, kNoWaitLimit);
    if (!s.ask(TimeoutQuestion(direction, interval), false)) {
      CloseIntervalEndpoint(endpoint);
      // A rejected OUT trace is logged as an assertion, a rejected IN trace as a plain abort line;
      // both return kFailed.
      if (out) {
        s.logAssertFail(kTimeoutOutAssertion);
      } else {
        LogFormatted(s.logger, kLevelAbort, "User reported that that the transaction was not attempted Cerr times. \n");
      }
      return kFailed;
    }
    LogFormatted(s.logger, kLevelInfo,
                 out ? "User reported that that the transaction was attempted Cerr times.\n"
                     : "User reported that that the transaction was attempted Cerr times.\n\n");
    // Stricter than ClearRespondModeOrSay, since a warning is logged here too. The result stays
    // unaffected in either case.
    if (IsNegative(s.clearRespondMode())) LogClearEndpointSettingsFailed(s.logger);
    ReleaseIntervalEndpoint(endpoint);
  }
  return 0;
}
