// The response-time checks.
#include "trusttests/timing.h"

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/messages.h"
#include "trusttests/transport.h"

namespace {

using rigservices::kTransferTimeout;
using rigservices::kWaitTimeout;

// Joins two parameters into one millisecond count, bParam1 as the low part and bParam2 shifted up
// by eight bits: 0x2C and 0x01 give 0x012C, which is 300 ms.
uint32_t ReportedMs(const _BRIDGE_NOTIFICATION& timing) {
  return static_cast<uint32_t>(timing.bParam1 | timing.bParam2 << 8);
}

// Bit 0 of bParam3 alone decides this: 0x03 reads as chunked, 0x02 as unchunked.
bool Chunked(const _BRIDGE_NOTIFICATION& timing) { return (timing.bParam3 & 0x01) != 0; }

const char* ChunkedText(const _BRIDGE_NOTIFICATION& timing) { return Chunked(timing) ? "Chunked" : "Unchunked"; }

// The report is a timing notification; else the abort line.
bool IsTimingReport(CAuthXhciHelper& helper, const _BRIDGE_NOTIFICATION& timing) {
  // Callers test this before they read the bParam fields, which are taken as a time and a chunk
  // flag only in a timing notification.
  if (timing.bNotificationType == kTimingNotification) return true;
  helper.Line(TEST_STATUS_ABORT, "Incorrect bNotificationType.  Expected %02X (AUTH_TIMING_NOTIFICATION) got %02X",
              kTimingNotification, timing.bNotificationType);
  return false;
}

// The unchunked rule: an unchunked answer where it is not allowed is logged.
bool UnchunkedRuleBroken(const _BRIDGE_NOTIFICATION& timing, uint8_t unchunked, uint8_t target) {
  // A chunked answer can't break the rule. An unchunked one passes with unchunked = 1 and target =
  // 0, and breaks it with unchunked = 1 and target = 1.
  return !Chunked(timing) && !UnchunkedAllowed(unchunked, target);
}

void LogUnchunkedFail(CAuthXhciHelper& helper) {
  helper.Line(TEST_STATUS_FAIL, "Responder incorrectly sent an unchunked message.  \n");
}

// Shared by the three USB checks. The format must take two integers, the elapsed time and then the
// limit. A time equal to kUsbLimitMs still passes; a later one logs the assertion given as row.
RETURN_CODE CheckUsb(CAuthXhciHelper& helper, uint32_t elapsedMs, const char* format, uint32_t row) {
  helper.Bold(format, elapsedMs, kUsbLimitMs);
  if (elapsedMs <= kUsbLimitMs) return 0;
  helper.LogAuthAssert(row);
  return kStepFailed;
}

}  // namespace

bool UnchunkedAllowed(uint8_t unchunked, uint8_t target) { return unchunked != 0 && target == 0; }

void LogTimingStatusFailure(CAuthXhciHelper& helper, RETURN_CODE status) {
  helper.Line(TEST_STATUS_ABORT, "Failure getting timing status from Auth Compliance Bridge (%08X)\n",
              static_cast<uint32_t>(status));
}

// Judges one report in a fixed order: read status, notification type, time, chunk rule. A negative
// status is only logged and the result stays 0, so a caller learns of it from the log lines and
// not from the return value.
RETURN_CODE CheckDigestsTiming(CAuthXhciHelper& helper, RETURN_CODE timingStatus, const _BRIDGE_NOTIFICATION& timing,
                               uint8_t unchunked, uint8_t target) {
  RETURN_CODE result = 0;
  if (timingStatus < 0) {
    // These two codes mean that no report arrived, which earns a warning. Other negative codes,
    // such as the kAborted that WithTimingRead sets while timing is off, get the abort line.
    if (timingStatus == kTransferTimeout || timingStatus == kWaitTimeout)
      helper.Line(TEST_STATUS_WARNING, "Warning:  Unable to check responder timing (no response).\n");
    else
      helper.Line(TEST_STATUS_ABORT, "Failure getting timing status from Auth Compliance Bridge:  %s (%08X)\n",
                  StatusText(timingStatus), static_cast<uint32_t>(timingStatus));
  } else {
    if (!IsTimingReport(helper, timing)) return kStepAborted;
    // The limit follows the chunk flag the report carries, not the unchunked argument, which
    // matters only for the rule below.
    const uint32_t limit = Chunked(timing) ? kChunkedLimitMs : kUnchunkedLimitMs;
    const uint32_t ms = ReportedMs(timing);
    helper.Info("GET_DIGESTS timing reported: %d ms %s  (tDigestSent = %dms)\n", static_cast<int>(ms),
                ChunkedText(timing), static_cast<int>(limit));
    // The limit itself still passes; only a longer time fails.
    if (ms > limit) {
      helper.LogAuthAssert(AUTH_DIGESTS_TIME);
      result = kStepFailed;
    }
    // Tested even after a late answer, so one report can log both failures.
    if (UnchunkedRuleBroken(timing, unchunked, target)) {
      LogUnchunkedFail(helper);
      result = kStepFailed;
    }
  }
  helper.Info("\n");
  return result;
}

// Stricter about a missing report than the GET_DIGESTS check: here a negative status, timeouts
// included, returns kStepAborted. Otherwise the time is judged first and the chunk rule second,
// and either one is enough for kStepFailed.
RETURN_CODE CheckCertificateTiming(CAuthXhciHelper& helper, RETURN_CODE timingStatus,
                                   const _BRIDGE_NOTIFICATION& timing, uint8_t unchunked, uint8_t target) {
  if (timingStatus < 0) {
    LogTimingStatusFailure(helper, timingStatus);
    return kStepAborted;
  }
  if (!IsTimingReport(helper, timing)) return kStepAborted;
  const uint32_t limit = Chunked(timing) ? kChunkedLimitMs : kUnchunkedLimitMs;
  const uint32_t ms = ReportedMs(timing);
  helper.Info("GET_CERTIFICATE timing reported: %d ms  %s (tCertRcvd = %dms)\n", static_cast<int>(ms),
              ChunkedText(timing), static_cast<int>(limit));
  RETURN_CODE result = 0;
  if (ms > limit) {
    helper.LogAuthAssert(AUTH_CERTIFICATE_TIME);
    result = kStepFailed;
  }
  if (UnchunkedRuleBroken(timing, unchunked, target)) {
    LogUnchunkedFail(helper);
    return kStepFailed;
  }
  return result;
}

// A negative status writes the abort line but returns 0, while a report of the wrong type returns
// kStepAborted. CHALLENGE has its own pair of limits, again chosen by the chunk flag in the
// report.
RETURN_CODE CheckChallengeTiming(CAuthXhciHelper& helper, RETURN_CODE timingStatus, const _BRIDGE_NOTIFICATION& timing,
                                 uint8_t unchunked, uint8_t target) {
  if (timingStatus < 0) {
    LogTimingStatusFailure(helper, timingStatus);
    return 0;
  }
  if (!IsTimingReport(helper, timing)) return kStepAborted;
  const uint32_t limit = Chunked(timing) ? kChallengeChunkedLimitMs : kChallengeUnchunkedLimitMs;
  const uint32_t ms = ReportedMs(timing);
  helper.Info("CHALLENGE timing reported: %d ms %s  (tChallengeAuthSent = %dms)\n", static_cast<int>(ms),
              ChunkedText(timing), static_cast<int>(limit));
  RETURN_CODE result = 0;
  if (ms > limit) {
    helper.LogAuthAssert(AUTH_CHALLENGE_TIME);
    result = kStepFailed;
  }
  if (UnchunkedRuleBroken(timing, unchunked, target)) {
    // Shows both inputs of the rule, since a 0 for the flag is a failure only in combination with
    // the capability and the target.
    helper.Line(TEST_STATUS_ERROR, "ACBUnchunkedCaps = %d  notification.Chunked = %d\n", unchunked,
                Chunked(timing) ? 1 : 0);
    LogUnchunkedFail(helper);
    return kStepFailed;
  }
  return result;
}

// The elapsed time is measured on the host around the control transfer, so there is no
// notification to verify and no chunk rule to apply. The other two USB checks differ only in text
// and assertion.
RETURN_CODE CheckDigestsTimingUSB(CAuthXhciHelper& helper, uint32_t elapsedMs) {
  return CheckUsb(helper, elapsedMs, "GET_DIGESTS AUTH IN timing reported: %d (tDigestSentUSB = %dms) \n",
                  AUTH_USB_DIGESTS_TIME);
}

RETURN_CODE CheckCertificateTimingUSB(CAuthXhciHelper& helper, uint32_t elapsedMs) {
  return CheckUsb(helper, elapsedMs, "CERTIFICATE AUTH_OUT timing reported: %d (tCetACKUSB = %dms) \n",
                  AUTH_USB_CERTIFICATE_TIME);
}

RETURN_CODE CheckChallengeTimingUSB(CAuthXhciHelper& helper, uint32_t elapsedMs) {
  return CheckUsb(helper, elapsedMs, "CHALLENGE_AUTH timing reported: %d (tCetACKUSB = %dms) \n",
                  AUTH_USB_CHALLENGE_TIME);
}
