// The digital multiplier control tests: the multiplier over the course with
// its write range ending at its Limit's value, and the Limit over the course
// with the linked check in place of its range test.
#include "videotests/multiplier_tests.h"

#include <algorithm>
#include <array>

#include "videotests/control_checks.h"
#include "videotests/linked_interrupts.h"
#include "videotests/pu_value_tests.h"
#include "videotests/set_cur.h"

namespace uvc {

// Named, not anonymous: the module is built in unity batches.
namespace multiplier_rows {

constexpr uint8_t kControlSizeOffset = 7;
constexpr uint8_t kSecondByte = 1;
constexpr uint8_t kMultiplierMask = 0x40;  // D14
constexpr uint8_t kLimitMask = 0x80;       // D15
constexpr uint8_t kSmallestSize = 2;
constexpr uint16_t kLength = 2;

constexpr const char* kNoInterrupts =
    "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated on "
    "SET_CUR\n";

void LogCode(const RequestServices& services, uint8_t code) {
  LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", code);
}

bool LimitListed(const CourseEntity& e) {
  return e.block.Field(e.entity, kControlSizeOffset) >= kSmallestSize &&
         (e.block.Field(e.entity, kControlSizeOffset + 1 + kSecondByte) & kLimitMask) != 0;
}

// After step 17: the end of the multiplier's write range, its Limit's value
// when the unit lists the Limit and it can be read, else MAX. Kept in the
// entity's row flags (16 bits) for steps 22 and 23.
void MinAboveMaxThenLimit(CourseEntity& e) {
  const RequestServices& services = e.services;
  if (e.min > e.max) FailCheck(services, e.status, kTagMinAboveMax, "Video Control has a MIN>MAX.");
  int64_t limit = e.max;
  if (LimitListed(e)) {
    std::array<uint8_t, kLength> bytes{};
    uint8_t code = 0;
    tagTS_CONTROL_REQUEST record = ClassRequest(kGetCur, kDigitalMultiplierLimitControl, e.id, e.interface);
    record.pInBuffer = bytes.data();
    record.inLength = kLength;
    record.outLength = kLength;
    const RETURN_CODE got = services.send(record);
    if (!Failed(got)) {
      limit = static_cast<int16_t>(codec::Get(bytes.data(), kLength));
    } else if (got == kStalled) {
      FailCheck(services, e.status, kTagMandatoryRequests,
                "DIGITAL MULTIPLIER LIMIT CONTROL does not supprot the mandatory request :  GET_CUR.");
      tagTS_CONTROL_REQUEST errorCode = RequestErrorCodeRequest(e.interface, &code);
      (void)services.send(errorCode);
      LogCode(services, code);
    }
  }
  e.rowFlags = static_cast<uint16_t>(limit);
}

// Steps 22 and 23 over MIN .. the limit.
void MultiplierValues(CourseEntity& e) {
  const RequestServices& services = e.services;
  const auto min = static_cast<int16_t>(e.min);
  const auto limit = static_cast<int16_t>(static_cast<uint16_t>(e.rowFlags));
  const InvalidTarget target{e.id, e.interface, kDigitalMultiplierControl, e.asynchronous, e.statusLength};
  if (Failed(SetCurInvalidValues(services, InvalidRange::Short, min, limit, target)))
    FailCheck(services, e.status, kTagMultiplierOutOfBound,
              "SET_CUR Succeeded with Out Of Bound value : Range = min-limit (GET_CUR Reported Bogus value).");
  // As the course: without a resolution only a range with room in it is walked.
  if (e.res == 0 && min >= limit) return;
  const RangeControl where{e.id, e.interface, kDigitalMultiplierControl, e.asynchronous, e.statusLength};
  if (Failed(SetCurRangeTest<int16_t>(services, min, limit, where, static_cast<int16_t>(e.res))))
    FailCheck(services, e.status, kTagMultiplierValidRefused, "SET_CUR Failed with a valid value.");
}

// A SET_CUR of the Limit or the multiplier to `value`: awaiting one packet
// when the Limit is asynchronous, else plain (a STALL's code logged).
RETURN_CODE SetWord(CourseEntity& e, uint8_t selector, uint16_t value) {
  const RequestServices& services = e.services;
  std::array<uint8_t, kLength> out{};
  codec::Put(out.data(), value, kLength);
  tagTS_CONTROL_REQUEST record = ClassRequest(kSetCur, selector, e.id, e.interface);
  record.pOutBuffer = out.data();
  record.outLength = kLength;
  if (e.asynchronous) {
    AsyncExpectation expectation;
    expectation.statusBuffer = e.statusBuffer;
    expectation.statusLength = e.statusLength;
    return SetCurAsync<uint16_t>(services, &record, &value, expectation);
  }
  const RETURN_CODE set = services.send(record);
  if (set == kStalled) {
    uint8_t code = 0;
    tagTS_CONTROL_REQUEST errorCode = RequestErrorCodeRequest(e.interface, &code);
    (void)services.send(errorCode);
    LogCode(services, code);
  }
  return set;
}

// Step 22, then the linked check in place of step 23: the Limit and the
// multiplier at MAX, then the Limit lowered step by step, the multiplier
// reporting each new Limit as its value.
void LimitValues(CourseEntity& e) {
  const RequestServices& services = e.services;
  const auto min = static_cast<uint16_t>(e.min);
  const auto max = static_cast<uint16_t>(e.max);
  const InvalidTarget target{e.id, e.interface, kDigitalMultiplierLimitControl, e.asynchronous, e.statusLength};
  if (Failed(SetCurInvalidValues(services, InvalidRange::Short, static_cast<int16_t>(min), static_cast<int16_t>(max),
                                 target)))
    FailCheck(services, e.status, kTagLimitOutOfBound,
              "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value).");
  const bool noBuffer = e.statusBuffer == nullptr;
  if (Failed(SetWord(e, kDigitalMultiplierLimitControl, max)) && e.asynchronous && noBuffer)
    FailCheck(services, e.status, kTagNoControlChangeInterrupt, kNoInterrupts);
  if (Failed(SetWord(e, kDigitalMultiplierControl, max)) && e.asynchronous && noBuffer)
    LogAt(services, TEST_STATUS_ERROR, 0, "%s", " Unable to do a SET_CUR on the Digital Multiplier Control\n");
  const LimitTarget limit{e.id, e.interface, kDigitalMultiplierLimitControl, e.statusLength};
  if (Failed(SetCurExpectDigitalMultiplierLimit(services, limit, min, max, static_cast<uint16_t>(e.res))))
    FailCheck(services, e.status, kTagLimitLinkedFailed, "SET_CUR Failed with a valid value.");
}

ControlTestRow Row(const char* title, uint8_t selector, uint8_t mask, bool isSigned) {
  ControlTestRow row{};
  row.title = title;
  row.entityKind = kProcessingUnitKind;
  row.selector = selector;
  row.controlByte = kSecondByte;
  row.controlMask = mask;
  row.smallestControlSize = kSmallestSize;
  row.controlSizeOffset = kControlSizeOffset;
  row.length = kLength;
  row.isSigned = isSigned;
  row.defaultOutOfRangeText = "The Control has an invalid default value.";
  return row;
}

ControlTestRow MakeMultiplierRow() {
  ControlTestRow row = Row("Digital Multiplier Control Test Video", kDigitalMultiplierControl, kMultiplierMask, true);
  SetSupportTexts(row, {"DIGITAL MULTIPLIER Control is supported, so beginning tests.",
                        "DIGITAL MULTIPLIER Control is effectively supported.",
                        "The expected control DIGITAL MULTIPLIER is missing.",
                        "The Digital Multiplier Control should not be supported, not listed in bmControls\n",
                        "Digital multiplier Control is not supported."});
  row.resolutionTag = kTagMultiplierResNotOne;
  row.outOfBoundTag = kTagMultiplierOutOfBound;
  row.rangeTestTag = kTagMultiplierValidRefused;
  row.minAboveMax = MinAboveMaxThenLimit;
  row.valueChecks = MultiplierValues;
  return row;
}

ControlTestRow MakeLimitRow() {
  ControlTestRow row =
      Row("Digital Multiplier Limit Control Test Video", kDigitalMultiplierLimitControl, kLimitMask, false);
  SetSupportTexts(row, {"Digital Multiplier Limit Control is supported, so beginning tests.",
                        "Digital Multiplier Limit Control Control is effectively supported.",
                        "The expected control Digital Multiplier Limit Control is missing.",
                        "The Digital Multiplier Limit Control should not be supported, not listed in bmControls\n",
                        "Digital Multiplier Limit Control is not supported."});
  row.resolutionTag = kTagLimitResNotOne;
  row.outOfBoundTag = kTagLimitOutOfBound;
  row.rangeTestTag = kTagLimitLinkedFailed;
  row.valueChecks = LimitValues;
  return row;
}

}  // namespace multiplier_rows

const ControlTestRow& DigitalMultiplierRow() {
  static const ControlTestRow row = multiplier_rows::MakeMultiplierRow();
  return row;
}

const ControlTestRow& DigitalMultiplierLimitRow() {
  static const ControlTestRow row = multiplier_rows::MakeLimitRow();
  return row;
}

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_DigitalMultiplierControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::DigitalMultiplierRow(), false, context, deviceState, configurationIndex, versions,
                               otherSpeedConfigurationIndex, otherSpeed);
}

KX_VIDEO_CONTROL_TEST(UVC_DigitalMultiplierLimitControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::DigitalMultiplierLimitRow(), false, context, deviceState, configurationIndex,
                               versions, otherSpeedConfigurationIndex, otherSpeed);
}
