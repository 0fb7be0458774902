// The responder's response times against their limits: the times the bridge
// reports in its timing notification, and the times the tests measure of
// USB authentication requests themselves. Each check returns 0 (passed, or
// no usable report), 0x80000000 (failed) or 0x90000000 (the report or its
// status was unusable), for the caller to fold into the test status.
#pragma once

#include <bridgetests/bridge_records.h>
#include <rigservices/ts_types.h>

#include <platform/export.h>

#include <cstdint>

class CAuthXhciHelper;

// Limits in milliseconds; a reported time above the limit fails.
inline constexpr uint32_t kUnchunkedLimitMs = 30;
inline constexpr uint32_t kChunkedLimitMs = 135;
inline constexpr uint32_t kChallengeUnchunkedLimitMs = 530;
inline constexpr uint32_t kChallengeChunkedLimitMs = 635;
// USB requests: 95 ms is the limit, 96 ms or more fails.
inline constexpr uint32_t kUsbLimitMs = 95;

// An unchunked response is allowed only to a UUT with unchunked support at SOP.
KX_EXPORT bool UnchunkedAllowed(uint8_t unchunked, uint8_t target);

KX_EXPORT RETURN_CODE CheckDigestsTiming(CAuthXhciHelper& helper, RETURN_CODE timingStatus,
                                         const _BRIDGE_NOTIFICATION& timing, uint8_t unchunked, uint8_t target);
KX_EXPORT RETURN_CODE CheckCertificateTiming(CAuthXhciHelper& helper, RETURN_CODE timingStatus,
                                             const _BRIDGE_NOTIFICATION& timing, uint8_t unchunked, uint8_t target);
KX_EXPORT RETURN_CODE CheckChallengeTiming(CAuthXhciHelper& helper, RETURN_CODE timingStatus,
                                           const _BRIDGE_NOTIFICATION& timing, uint8_t unchunked, uint8_t target);
KX_EXPORT RETURN_CODE CheckDigestsTimingUSB(CAuthXhciHelper& helper, uint32_t elapsedMs);
KX_EXPORT RETURN_CODE CheckCertificateTimingUSB(CAuthXhciHelper& helper, uint32_t elapsedMs);
KX_EXPORT RETURN_CODE CheckChallengeTimingUSB(CAuthXhciHelper& helper, uint32_t elapsedMs);
KX_EXPORT void LogTimingStatusFailure(CAuthXhciHelper& helper, RETURN_CODE status);
