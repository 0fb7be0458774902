// The processing unit's analog video controls, Analog Video Standard and
// Analog Video Lock Status: read-only, so the course runs up to its GET_INFO
// checks and judges the value read against the control's valid range; the
// control is never written.
#include "videotests/unit_control_tests.h"

#include <cstdio>

#include "videotests/pu_value_tests.h"

namespace uvc {

namespace analog_video {

// GET_CUR and GET_INFO.
constexpr uint8_t kReadOnlyRequests = 0x41;

// What differs between the two controls; the checks and the row builder are shared. Rows keep a
// reference to their entry, so an entry needs static lifetime.
struct AnalogControl {
  const char* title;
  uint8_t selector;
  uint8_t mask;  // in bmControls byte 2
  // Inclusive. The value is an unsigned byte, so 0 is the lower bound without a check of its own.
  uint8_t highest;
  uint32_t invalidTag;
  SupportTexts support;
  // Both lines are printf formats that take exactly one int.
  const char* validLine;
  const char* invalidLine;
};

// Values 0 to 5 pass; a read of 6 logs the invalid line under this control's tag.
constexpr AnalogControl kStandard{
    "Analog Video Standard Control Test Video",
    0x11,
    0x01,
    5,
    kTagAnalogStandardInvalid,
    {"Analog Video Standard Control is supported, so beginning tests.",
     "ANALOG_VIDEO_STANDARD_CONTROL Control is effectively supported.",
     "The expected Analog Video Standard Control is missing.",
     "The ANALOG_VIDEO_STANDARD_CONTROL Control should not be supported, not listed in bmControls\n",
     "ANALOG_VIDEO_STANDARD_CONTROL Control is not supported."},
    "Analog Video Standard Control returned a valid value : %d.",
    "Analog Video Standard Control returned an invalid value : %d."};

// Only 0 and 1 pass here. Mask 0x02 in byte 2 is bit 17 of bmControls.
constexpr AnalogControl kLockStatus{
    "Analog Video Lock Status Control Test Video",
    0x12,
    0x02,
    1,
    kTagAnalogLockStatusInvalid,
    {"Analog Video Lock Status Control is supported, so beginning tests.",
     "ANALOG_LOCK_STATUS_CONTROL Control is effectively supported.",
     "The expected Analog Video Lock Status Control is missing.",
     "The ANALOG_LOCK_STATUS_CONTROL Control should not be supported, not listed in bmControls\n",
     "ANALOG_LOCK_STATUS_CONTROL Control is not supported."},
    "Analog Video Lock Status Control returned a valid value : %d.",
    "Analog Video Lock Status Control returned an invalid value : %d."};

// Judges the first byte alone, so `value` must not be empty; the row's length of 1 matches that.
void CheckReadValue(CourseEntity& e, std::span<const uint8_t> value, const AnalogControl& control) {
  const int read = value[0];
  if (value[0] <= control.highest) {
    LogAt(e.services, TEST_STATUS_INFO, 0, control.validLine, read);
    return;
  }
  // FailCheck is given finished text, so the number is put in first. The longest line, lock status
  // with 255, takes 65 characters and fits.
  char text[96];
  std::snprintf(text, sizeof text, control.invalidLine, read);
  FailCheck(e.services, e.status, control.invalidTag, text);
}

// Turns an entry into a row for the course. `control` must outlive the row, because the check
// below captures it by reference.
ControlTestRow MakeAnalogRow(const AnalogControl& control) {
  ControlTestRow row{};
  row.title = control.title;
  row.entityKind = kProcessingUnitKind;
  row.selector = control.selector;
  row.controlByte = 2;  // D16 and D17
  row.controlMask = control.mask;
  // The control's bit lies in byte 2, so bmControls needs at least three bytes to hold it.
  row.smallestControlSize = 3;
  // bControlSize follows the two-byte wMaxMultiplier at offset 5 of a processing unit descriptor.
  row.controlSizeOffset = 7;
  row.length = 1;
  SetSupportTexts(row, control.support);
  row.requestMask = kReadOnlyRequests;
  row.currentChecks = [&control](CourseEntity& e, std::span<const uint8_t> value) { CheckReadValue(e, value, control); };
  // Nothing is written: the read-only control ends with its GET_INFO checks.
  row.valueSteps = [](CourseEntity&, CourseControl&) {};
  return row;
}

}  // namespace analog_video

// Each row is built once, on the first call, and lives until the program ends, so callers may keep
// the reference. Any value but Standard gets the lock status row.
const ControlTestRow& AnalogVideoRow(AnalogVideoTest test) {
  static const ControlTestRow standard = analog_video::MakeAnalogRow(analog_video::kStandard);
  static const ControlTestRow lockStatus = analog_video::MakeAnalogRow(analog_video::kLockStatus);
  return test == AnalogVideoTest::Standard ? standard : lockStatus;
}

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_AnalogVideoStandardControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::AnalogVideoRow(uvc::AnalogVideoTest::Standard), false, context, deviceState,
                               configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}

// Differs from the test above only in its row, so a change to the course call belongs in both.
KX_VIDEO_CONTROL_TEST(UVC_AnalogVideoLockStatusControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::AnalogVideoRow(uvc::AnalogVideoTest::LockStatus), false, context, deviceState,
                               configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
