// The Power Line Frequency control test: the course with the request set of
// an enumeration (no MIN, MAX or RES), then the current and default values
// within the version's range, the first value above it refused, and 0, 1
// and 2 each taken and read back.
#include "videotests/power_line_test.h"

#include <array>
#include <cstdio>

#include "videotests/control_checks.h"
#include "videotests/pu_value_tests.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace {

constexpr uint8_t kPowerLineSelector = 0x05;
constexpr uint8_t kGetCurSetCurGetInfoGetDef = 0xC3;
constexpr uint8_t kUvc15Entry = 1;
// 0 disabled, 1 50 Hz, 2 60 Hz; UVC 1.5 adds 3, automatic, which is not written.
constexpr std::array<uint8_t, 3> kWrittenValues = {0, 1, 2};

struct PowerLineVersion {
  uint8_t highest;
  PowerLineTags tags;
};
constexpr PowerLineVersion kPowerLine11{2, kPowerLineUvc11Tags};
constexpr PowerLineVersion kPowerLine15{3, kPowerLineUvc15Tags};

const RequestServices& ServicesOf(const CourseEntity& e) { return e.services; }

// A failed check whose line names the value.
void FailWithValue(CourseEntity& e, uint32_t tag, const char* format, unsigned value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  FailCheck(e.services, e.status, tag, text);
}

void ReadAndLogPowerLineCode(const RequestServices& services, CourseControl& c) {
  (void)services.send(c.errorCode);
  LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", c.code);
}

// A one-byte GET into the record's IN buffer; a STALL reads the Request
// Error Code (unlogged).
RETURN_CODE GetByte(const RequestServices& services, CourseControl& c, uint8_t bRequest, uint8_t& value) {
  c.control.direction = 1;
  c.control.bRequest = bRequest;
  const RETURN_CODE got = services.send(c.control);
  if (!Failed(got)) value = *static_cast<const uint8_t*>(c.control.pInBuffer);
  return got;
}

void CheckDefault(CourseEntity& e, CourseControl& c, const PowerLineVersion& version) {
  const RequestServices& services = ServicesOf(e);
  uint8_t def = 0;
  const RETURN_CODE got = GetByte(services, c, kGetDef, def);
  if (got == kStalled) {
    FailCheck(services, e.status, kTagMandatoryRequests, "Video Control does not support the mandatory Request : GET_DEF.");
    ReadAndLogPowerLineCode(services, c);
    return;
  }
  if (Failed(got) || def <= version.highest) return;
  FailWithValue(e, version.tags.invalidDefault, "GET_DEF reported invalid value: %u.", def);
}

// A SET_CUR of `value`: synchronous with its read-back, asynchronous
// awaiting its interrupt (success expected or not).
RETURN_CODE Write(CourseEntity& e, CourseControl& c, uint8_t value, bool successExpected) {
  const RequestServices& services = ServicesOf(e);
  if (!c.asynchronous) return SetCurAndVerify<uint8_t>(services, c.control, c.errorCode, value);
  AsyncExpectation expectation;
  expectation.statusBuffer = e.statusBuffer;
  expectation.statusLength = e.statusLength;
  expectation.successExpected = successExpected;
  const RETURN_CODE set = SetCurAsync<uint8_t>(services, &c.control, &value, expectation);
  c.control.pOutBuffer = nullptr;
  return set;
}

// An asynchronous write is read back by a GET_CUR of its own.
bool ValidWriteTaken(CourseEntity& e, CourseControl& c, uint8_t value) {
  if (Failed(Write(e, c, value, true))) return false;
  if (!c.asynchronous) return true;
  const RequestServices& services = ServicesOf(e);
  uint8_t back = 0;
  const RETURN_CODE got = GetByte(services, c, kGetCur, back);
  if (got == kStalled) (void)services.send(c.errorCode);
  return !Failed(got) && back == value;
}

void ValueSteps(CourseEntity& e, CourseControl& c, const PowerLineVersion& version) {
  const RequestServices& services = ServicesOf(e);
  (void)WriteBackCurrent(e, c);
  CheckDefault(e, c, version);
  if (!Failed(Write(e, c, static_cast<uint8_t>(version.highest + 1), false)))
    FailCheck(services, e.status, version.tags.outOfBoundTaken,
              "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value).");
  for (const uint8_t value : kWrittenValues) {
    if (ValidWriteTaken(e, c, value)) continue;
    FailWithValue(e, version.tags.validRefused, "SET_CUR did not succeed with valid value: %u.", value);
  }
}

void CheckCurrent(CourseEntity& e, std::span<const uint8_t> value, const PowerLineVersion& version) {
  if (value[0] <= version.highest) return;
  FailWithValue(e, version.tags.invalidCurrent, "GET_CUR returned invalid value: %u.", value[0]);
}

ControlTestRow MakeRow(const PowerLineVersion& version) {
  ControlTestRow row{};
  row.title = "Power Line Frequency Control Test Video";
  row.entityKind = kProcessingUnitKind;
  row.selector = kPowerLineSelector;
  row.controlByte = 1;  // D10
  row.controlMask = 0x04;
  row.smallestControlSize = 2;
  row.controlSizeOffset = 7;
  row.length = 1;
  row.supportedText = "Power Line Frequency Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Power Line Frequency Control is effectively supported.";
  row.missingText = "The expected control Power Line Frequency is missing.";
  row.shouldNotBeSupportedText = "The Power Line Frequency Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Power Line Frequency Control is not supported.";
  row.requestMask = kGetCurSetCurGetInfoGetDef;
  row.currentChecks = [&version](CourseEntity& e, std::span<const uint8_t> value) { CheckCurrent(e, value, version); };
  row.valueSteps = [&version](CourseEntity& e, CourseControl& c) { ValueSteps(e, c, version); };
  return row;
}

}  // namespace

const ControlTestRow& PowerLineFrequencyRow(uint8_t version) {
  static const ControlTestRow uvc11 = MakeRow(kPowerLine11);
  static const ControlTestRow uvc15 = MakeRow(kPowerLine15);
  return version == kUvc15Entry ? uvc15 : uvc11;
}

}  // namespace uvc

// It keeps no status of its own: its verdict is what the logger collected.
KX_VIDEO_CONTROL_TEST(UVC_PowerLineFrequencyControlTestVideo) {
  return uvc::RunVersionCourseOverRig("Power Line Frequency Control Test Video", uvc::PowerLineFrequencyRow, true,
                                      context, deviceState, configurationIndex, versions,
                                      otherSpeedConfigurationIndex, otherSpeed);
}
