// The device-level request tests: stage timing of a control transfer (TD
// 9.19), latency tolerance messaging (TD 9.20), the link power and LTM/LDM
// features (TD 9.22), SET_ISOCH_DELAY (TD 9.26) and SET_SEL (TD 9.27). The
// checks see the device only through small service records, so a unit test
// can stand in for it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "ssdevtests/frame.h"

namespace ssdev {

inline constexpr RETURN_CODE kCheckNotAsExpected = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kCheckNotRead = static_cast<RETURN_CODE>(0x90000000u);

// ---- TD 9.19 stage timing ----

// Microframes between two readings of the wrapping 14-bit frame counter. A
// wrapped reading adds 0x3FFF (one less than the counter's period, as the
// test always computed it).
KX_EXPORT uint32_t ElapsedMicroframes(uint32_t start, uint32_t end);

// GET_DESCRIPTOR(Device), 18 bytes, as the stage-by-stage transfer sends it.
inline constexpr std::array<uint8_t, 8> kTimedSetupPacket{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};

// One stage (0 setup, 1 data, 2 status) with its start and end readings.
using StageRunner =
    std::function<RETURN_CODE(void* buffer, uint32_t length, uint32_t stage, uint32_t& start, uint32_t& end)>;

// Runs the three stages and logs how long each took; a failed setup or
// status stage ends the timing with its result (nothing logged for it).
KX_EXPORT RETURN_CODE TimeControlTransferStages(CheckLog& log, const StageRunner& runStage);

// ---- TD 9.20 latency tolerance messages ----

// The fields of a notification record the test looks at.
struct NotificationWords {
  uint32_t packetWord = 0;  // word 1: sub-type in bits 0-3, notification type in bits 4-7
  uint32_t kind = 0;        // 0 device notification, 1 port status change
};
KX_EXPORT bool IsDeviceNotification(const NotificationWords& record);
KX_EXPORT bool IsLatencyToleranceMessage(const NotificationWords& record);

// GET_STATUS(device) of two bytes into `status`.
using DeviceStatusRead = std::function<RETURN_CODE(uint8_t (&status)[2])>;
// 0 when LTM_Enable is as expected, 0x80000000 when not, 0x90000000 when the
// status could not be read.
KX_EXPORT RETURN_CODE CheckLTMStatus(CheckLog& log, const DeviceStatusRead& read, bool expectedSet);

// One notification wait of the LTM test as the loops see it: the request
// posted on its event, and the operator's prompt that may end the wait.
struct LtmNotificationServices {
  // Waits up to `ms` for the posted request; the record when one arrived.
  std::function<std::optional<NotificationWords>(uint32_t ms)> arrived;
  // Posts the notification request again (after a record was looked at).
  std::function<void()> post;
  // Resets the request's event (after a record of another kind).
  std::function<void()> resetEvent;
  // The prompt's button was pressed or it timed out.
  std::function<bool()> promptEnded;
  // The prompt's button was pressed.
  std::function<bool()> promptAnswered;
  // The prompt timed out (a pressed button is not a time-out).
  std::function<bool()> promptTimedOut;
  // A fixed wait between two looks at the prompt.
  std::function<void(uint32_t ms)> pause;
  // The user-interface refresh of each pass; may be empty.
  std::function<void()> refresh;
};

// While LTM is enabled: waits until a Latency Tolerance Message arrives
// (true) or the prompt ends the wait (false). Records of other kinds and
// other device notifications do not count.
KX_EXPORT bool WaitForLtm(CheckLog& log, const LtmNotificationServices& wait);
// Once LTM is disabled: true when a Latency Tolerance Message still arrived
// before the prompt ended the wait; another notification does not count.
KX_EXPORT bool LtmAfterDisable(CheckLog& log, const LtmNotificationServices& wait);
// Logs what the wait after the disable found: a message is a failure.
KX_EXPORT void ReportLtmAfterDisable(CheckLog& log, bool received);

// ---- TD 9.22 device features ----

struct FeatureTestServices {
  // GET_STATUS to the device: the standard status (ptm false, 2 bytes) or the
  // PTM status (status type 1, 4 bytes); the request's result.
  std::function<RETURN_CODE(bool ptm, uint8_t* buffer, uint16_t length)> getStatus;
  std::function<RETURN_CODE(uint8_t selector)> setFeature;
  std::function<RETURN_CODE(uint8_t selector)> clearFeature;
  // Moves the device to a state (0 default, 1 addressed, 2 configured).
  std::function<RETURN_CODE(uint8_t state)> initializeState;
  // Resets the parent port and enumerates the device again; false when no
  // device came back.
  std::function<bool()> resetAndReEnumerate;
  // The user-interface refresh between steps; may be empty.
  std::function<void()> refresh;
  // The host has a root port of USB 3.1 or later: LDM mismatches fail
  // (otherwise they only warn).
  bool hostSupportsLdm = false;
};

// What the device declares, which decides the features tested.
struct FeaturePlan {
  bool ltm = false;
  bool ldm = false;
};

// The per-selector rows of the assertion catalogue, in the order U1_ENABLE,
// U2_ENABLE, LTM_ENABLE, LDM_ENABLE.
using FeatureTags = std::array<uint32_t, 4>;
inline constexpr FeatureTags kFirstRequestFailedTags{137, 138, 139, 146};
inline constexpr FeatureTags kWrongAfterFirstRequestTags{86, 88, 89, 118};
inline constexpr FeatureTags kSecondRequestFailedTags{57, 58, 59, 146};
inline constexpr FeatureTags kWrongAfterSecondRequestTags{85, 87, 90, 117};
inline constexpr FeatureTags kRequestBeforeResetFailedTags{137, 138, 139, 146};
inline constexpr FeatureTags kNotDefaultAfterResetTags{99, 100, 101, 119};

// Logs the selector's row with fail (a warning for LDM_ENABLE when not
// strict); 0, or 0x80000000 after an abort line for an unknown selector.
KX_EXPORT RETURN_CODE LogFeatureAssertion(CheckLog& log, uint8_t selector, const FeatureTags& tags, bool strict);
// Reads the selector's status bit. Throws std::out_of_range for a selector
// the feature tables do not know.
KX_EXPORT RETURN_CODE CheckFeatureStatus(CheckLog& log, const FeatureTestServices& services, uint8_t selector,
                                         bool expectedSet, bool strict);
KX_EXPORT RETURN_CODE TestFeatureSetClear(CheckLog& log, const FeatureTestServices& services, uint8_t selector);
KX_EXPORT RETURN_CODE TestFeatureInAddressedState(CheckLog& log, const FeatureTestServices& services,
                                                  uint8_t selector);
// Throws KXRunTimeException when the device does not come back after the reset.
KX_EXPORT void TestFeatureAfterReset(CheckLog& log, const FeatureTestServices& services, uint8_t selector);

// The set/clear checks and the Addressed-state checks of every feature the
// plan names; false when one of them ended the test.
KX_EXPORT bool RunFeatureSetClearAndAddressedChecks(CheckLog& log, const FeatureTestServices& services,
                                                    const FeaturePlan& plan);
// The after-reset checks of every feature the plan names.
KX_EXPORT void RunFeatureAfterResetChecks(CheckLog& log, const FeatureTestServices& services, const FeaturePlan& plan);

// ---- TD 9.26 and TD 9.27 ----

inline constexpr uint16_t kIsochDelayNs = 40;
// The SET_SEL data: U1SEL, U1PEL, U2SEL, U2PEL.
struct SelValues {
  uint8_t u1Sel = 0x20;
  uint8_t u1Pel = 0x0A;
  uint16_t u2Sel = 0x0815;
  uint16_t u2Pel = 0x07FF;
};

// The verdict of TD 9.26 from the request's result: 1 or 0x80000001.
KX_EXPORT TEST_STATUS JudgeIsochDelayResult(CheckLog& log, RETURN_CODE result);
// Logs the request line of TD 9.27 before it is sent.
KX_EXPORT void LogSetSelRequest(CheckLog& log, const SelValues& values);
// The verdict of TD 9.27 from the request's result: 1 or 0x80000001.
KX_EXPORT TEST_STATUS JudgeSetSelResult(CheckLog& log, RETURN_CODE result);

}  // namespace ssdev
