// The processing unit value control tests: their rows, the Contrast, Auto
// step of the contrast test, gamma's bounds, and the exports over the rig.
#include "videotests/pu_value_tests.h"

#include <probeservices/xhci_helper.h>
#include <rigservices/test_device_endpoint.h>

#include <array>

#include "descriptor_test_run.h"
#include "videotests/rig_requests.h"
#include "videotests/set_cur.h"
#include "videotests/status_endpoint.h"

namespace uvc {

namespace {

// Auto contrast sits in the third byte of the control bitmap, so a bitmap shorter than three bytes
// cannot list it. The byte index counts from zero, and mask 0x04 in byte 2 is bit 18 of the whole
// map.
constexpr uint8_t kContrastAutoByte = 2;
constexpr uint8_t kContrastAutoMask = 0x04;
constexpr uint8_t kContrastAutoSize = 3;
constexpr uint32_t kAbortCodeVerbosity = 3;
// Both bounds are inclusive: GammaBounds accepts 1 and 500 themselves, while a MIN of 0 or a MAX
// of 501 fails.
constexpr int64_t kGammaLowest = 1;
constexpr int64_t kGammaHighest = 500;

// An abort line and the Request Error Code at abort: the contrast test ends.
bool EndContrastTest(CourseEntity& e, const char* text) {
  // The code starts at zero and the result of reading it is ignored, so a device that does not
  // answer still gets its code line in the log. The abort bit is added to whatever status has
  // gathered so far. The return value is fixed at false so that a caller can log, mark and leave
  // in one return statement.
  LogAt(e.services, TEST_STATUS_ABORT, 0, "%s", text);
  uint8_t code = 0;
  (void)GetRequestErrorCode(e.services, e.interface, code);
  LogRequestErrorCode(e.services, TEST_STATUS_ABORT, code, kAbortCodeVerbosity);
  e.status |= TEST_STATUS_ABORT;
  return false;
}

// Contrast, Auto switched to manual before the contrast control is tested,
// since an automatic contrast holds the control.
bool ContrastAutoToManual(CourseEntity& e) {
  // The size byte is at offset 7 and the bitmap starts at offset 8, so byte 2 of the map is read
  // at offset 10. The size test has to come first, because with a smaller map offset 10 would hold
  // some other field. A unit that does not list the control returns true: there is nothing to
  // switch and the contrast test goes on.
  if (e.block.Field(e.entity, 7) < kContrastAutoSize ||
      (e.block.Field(e.entity, 8 + kContrastAutoByte) & kContrastAutoMask) == 0)
    return true;
  const RequestServices& services = e.services;
  LogAt(services, TEST_STATUS_INFO, 0, "CONTRAST AUTO control is supported.");
  uint8_t mode = 0;
  uint8_t manual = 0;
  // One record serves both requests. The read fills mode through pInBuffer, and the later write
  // sends manual, which stays 0, through pOutBuffer. Both variables must therefore outlive the
  // second send.
  tagTS_CONTROL_REQUEST record = ClassRequest(kGetCur, kContrastAutoSelector, e.id, e.interface);
  record.pInBuffer = &mode;
  record.inLength = 1;
  record.pOutBuffer = &manual;
  record.outLength = 1;
  if (Failed(services.send(record))) return EndContrastTest(e, "CONTRAST AUTO control read failed.");
  LogAt(services, TEST_STATUS_INFO, 0, "CONTRAST AUTO control is %sset", mode == 0 ? "not " : "");
  // This is asked whatever the mode turns out to be, so the info request also goes out when no
  // write follows. The answer only chooses how the write is done.
  const bool asynchronous = GetInfoAsynchronous(services, {e.id, e.interface, kContrastAutoSelector, false, 0});
  // Only a mode of exactly 1 leads to a write. With 0 the control is already manual, and another
  // value such as 2 is left as it is; the contrast test continues in both cases.
  if (mode != 1) return true;
  record.direction = 0;
  record.bRequest = kSetCur;
  RETURN_CODE set = 0;
  // An asynchronous control reports its change on the status endpoint, so its write goes through
  // the helper that is given the status buffer and the number of changes to expect. A synchronous
  // one needs nothing beyond the plain request.
  if (asynchronous) {
    // The held control's info change and the mode's own value change.
    AsyncExpectation expectation{e.statusBuffer, e.statusLength, nullptr, true, 2};
    set = SetCurAsyncBuffer(services, &record, {&manual, 1}, expectation);
  } else {
    set = services.send(record);
  }
  // Either way of writing ends here on failure, since contrast cannot be tested while the
  // automatic mode may still drive it.
  if (Failed(set)) return EndContrastTest(e, "CONTRAST AUTO control write failed.");
  LogAt(services, TEST_STATUS_INFO, 0, "CONTRAST AUTO control switched to manual mode.");
  return true;
}

// wGamma is unsigned; UVC bounds it to 1..500.
void GammaBounds(CourseEntity& e) {
  // The two checks are independent, so a range of 0 to 600 is reported twice, each time under its
  // own tag.
  if (e.min < kGammaLowest) FailCheck(e.services, e.status, kTagGammaMin, "MIN is less than 1.");
  if (e.max > kGammaHighest) FailCheck(e.services, e.status, kTagGammaMax, "MAX is more than 500.");
}

// The initializer is positional and must follow the member order of ControlTestRow. The three tags
// share one type, so swapping them would still compile and would report failures under the wrong
// number. The fixed 7 is the offset of the unit's control size byte, and the fixed 2 is the length
// of the value in bytes.
ControlTestRow Row(const char* title, uint8_t selector, uint8_t byte, uint8_t mask, uint8_t smallestSize,
                   bool isSigned, const char* supported, const char* effective, const char* missing,
                   const char* shouldNot, const char* notSupported, const char* defaultText, uint32_t resolutionTag,
                   uint32_t outOfBoundTag, uint32_t rangeTag) {
  return ControlTestRow{title,       kProcessingUnitKind, selector,  byte,          mask,     smallestSize, 7, 2,
                        isSigned,    supported,           effective, missing,       shouldNot, notSupported, defaultText,
                        resolutionTag, outOfBoundTag,     rangeTag,  nullptr,       nullptr};
}

// Brightness passes its own literal, so a change to this text does not reach that row.
constexpr const char* kInvalidDefault = "The Control has an invalid default value.";

// A row's position is its key: PuValueTestRow indexes the array with the enumerator's value, so
// rows and enumerators must stay in the same order. Byte, mask and smallest size belong together.
// Gain, for example, has byte 1 and mask 0x02, which is bit 9 of the map, and so asks for a map of
// at least 2 bytes; the rows in byte 0 ask for 0.
std::array<ControlTestRow, 7> MakeRows() {
  std::array<ControlTestRow, 7> rows{
      Row("Backlight Compensation Control Test Video", 0x01, 1, 0x01, 2, true,
          "Backlight Compensation Control is supported, so beginning tests.",
          "Backlight Compensation Control is effectively supported.",
          "The expected BackLight Compensation Control is missing.",
          "The Backlight Compensation Control should not be supported, not listed in bmControls\n",
          "Backlight Compensation Control is not supported.", kInvalidDefault, 0, 941, 940),
      Row("Brightness Control Test Video", 0x02, 0, 0x01, 0, true,
          "Brightness Control is supported, so beginning tests.", "BRIGHTNESS Control is effectively supported.",
          "The expected Brightness Control is missing.",
          "The BRIGHTNESS Control should not be supported, not listed in bmControls\n",
          "BRIGHTNESS Control is not supported.", "The Control has an invalid default valuev.", 944, 943, 942),
      Row("Contrast Control Test Video", 0x03, 0, 0x02, 0, true, "CONTRAST Control is supported, so beginning tests.",
          "CONTRAST Control is effectively supported.", "The expected control CONTRAST is missing.",
          "The CONTRAST Control should not be supported, not listed in bmControls\n", "CONTRAST Control is not supported.",
          kInvalidDefault, 947, 946, 945),
      Row("Gain Control Test Video", 0x04, 1, 0x02, 2, true, "GAIN Control is supported, so beginning tests.",
          "GAIN Control is effectively supported.", "The expected control GAIN is missing.",
          "The Gain Control should not be supported, not listed in bmControls\n", "Gain Control is not supported.",
          kInvalidDefault, 950, 949, 948),
      Row("Gamma Control Test Video", 0x09, 0, 0x20, 0, false, "GAMMA Control is supported, so beginning tests.",
          "GAMMA Control is effectively supported.", "The expected control GAMMA is missing.",
          "The GAMMA Control should not be supported, not listed in bmControls\n", "GAMMA Control is not supported.",
          kInvalidDefault, 0, 982, 981),
      Row("Saturation Control Test Video", 0x07, 0, 0x08, 0, true,
          "SATURATION Control is supported, so beginning tests.", "SATURATION Control is effectively supported.",
          "The expected control SATURATION is missing.",
          "The SATURATION Control should not be supported, not listed in bmControls\n",
          "SATURATION Control is not supported.", kInvalidDefault, 975, 974, 973),
      Row("Sharpness Control Test Video", 0x08, 0, 0x10, 0, true, "SHARPNESS Control is supported, so beginning tests.",
          "SHARPNESS Control is effectively supported.", "The expected control SHARPNESS is missing.",
          "The SHARPNESS Control should not be supported, not listed in bmControls\n",
          "SHARPNESS Control is not supported.", kInvalidDefault, 978, 977, 976),
  };
  // Row has no parameter for these hooks, so the two controls that need an extra step get theirs
  // here, found by enumerator rather than by a literal index.
  rows[static_cast<size_t>(PuValueTest::Contrast)].beforeInfo = ContrastAutoToManual;
  rows[static_cast<size_t>(PuValueTest::Gamma)].resolutionChecks = GammaBounds;
  return rows;
}

}  // namespace

namespace {

// The course of the row that `rowFor` gives for the configuration index the
// preparation settled on.
template <typename RowFor>
TEST_STATUS RunRowOverRig(const char* title, const RowFor& rowFor, bool collected, tagKX_IOPTRS* context,
                          uint8_t deviceState, uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                          uint8_t otherSpeedIndex, uint8_t otherSpeed, const FailedStart& failedStart = {}) {
  // The callback captures by reference, including the caller's row function and context, so it may
  // only run while this call is still active.
  return RunDescriptorTest(
      context, deviceState, configurationIndex, versions, otherSpeedIndex, otherSpeed, title, collected,
      [&](VideoLog&, CXhciHelper& helper, TEST_STATUS& status, const BlockView& block, uint16_t total,
          uint8_t index) {
        // The row is looked up inside the callback because the index given here can differ from
        // the configurationIndex that was passed in.
        const ControlTestRow& row = rowFor(index);
        CTestDeviceEndPoint* endpoint = nullptr;
        RequestServices current = RigRequestServices(helper, nullptr);
        CourseServices services;
        // The course receives a reference to current, not a copy, so replacing current when the
        // status endpoint opens or closes changes what later requests use.
        services.requests = [&]() -> const RequestServices& { return current; };
        // Success is judged by the endpoint pointer alone, as the helper's return code is dropped.
        // If no endpoint was made, current is rebuilt with null and works as it did before the
        // call.
        services.openStatusEndpoint = [&](Position header, uint16_t length) {
          (void)UvcHelper_NewInterruptEndpoint(context, helper.GetLogger(), helper.GetDevice(), header, length, 1,
                                               &endpoint);
          current = RigRequestServices(helper, endpoint);
          return endpoint != nullptr;
        };
        // The order matters: current must let go of the endpoint before it is deleted, or a
        // request could reach a freed object. Clearing the pointer last keeps a later failed open
        // from being taken for a success because of an old address.
        services.closeStatusEndpoint = [&] {
          current = RigRequestServices(helper, nullptr);
          UvcHelper_CloseAndDeleteEndpoint(endpoint);
          endpoint = nullptr;
        };
        // The status so far goes in as the last argument and is then replaced by the result, so
        // earlier findings last only if the course carries them through.
        status = RunControlCourse(row, services, block, total, status);
      },
      failedStart);
}

}  // namespace

TEST_STATUS RunCourseOverRig(const ControlTestRow& row, bool collected, tagKX_IOPTRS* context, uint8_t deviceState,
                             uint8_t configurationIndex, UVC_VERSION_LIST* versions, uint8_t otherSpeedIndex,
                             uint8_t otherSpeed) {
  // The row is known beforehand, so the index is ignored. That also makes its checksUserInput
  // available for a failed start, which the version variant cannot offer because it picks its row
  // later.
  const auto same = [&row](uint8_t) -> const ControlTestRow& { return row; };
  FailedStart failedStart;
  failedStart.checksUserInput = row.checksUserInput;
  return RunRowOverRig(row.title, same, collected, context, deviceState, configurationIndex, versions,
                       otherSpeedIndex, otherSpeed, failedStart);
}

TEST_STATUS RunVersionCourseOverRig(const char* title, RowForVersion rowFor, bool collected, tagKX_IOPTRS* context,
                                    uint8_t deviceState, uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                    uint8_t otherSpeedIndex, uint8_t otherSpeed) {
  // The version entry is read before any request (an index outside the list leaves the test).
  const auto byVersion = [&](uint8_t index) -> const ControlTestRow& {
    // This runs once the configuration index is settled, so the version belongs to the
    // configuration actually tested.
    return rowFor(ConfigurationVersion(versions, index));
  };
  return RunRowOverRig(title, byVersion, collected, context, deviceState, configurationIndex, versions,
                       otherSpeedIndex, otherSpeed);
}

const ControlTestRow& PuValueTestRow(PuValueTest test) {
  // The table is built on the first call and lives until the program ends, so the returned
  // reference can be held through a whole run. The index is not range checked; the argument must
  // be one of the seven enumerators.
  static const std::array<ControlTestRow, 7> rows = MakeRows();
  return rows[static_cast<size_t>(test)];
}

}  // namespace uvc

using uvc::PuValueTest;

// The contrast test ends with what its logger collected.
#define KX_PU_VALUE_TEST(name, test)                                                                       \
  KX_VIDEO_CONTROL_TEST(name) {                                                                            \
    return uvc::RunCourseOverRig(uvc::PuValueTestRow(test), test == PuValueTest::Contrast, context,       \
                                 deviceState, configurationIndex, versions, otherSpeedConfigurationIndex,  \
                                 otherSpeed);                                                              \
  }

// The macro body relies on the parameter names that KX_VIDEO_CONTROL_TEST declares, such as
// context and versions. Another control needs an enumerator, a row at the same position, a larger
// array size in both places that state it, and a line here.
KX_PU_VALUE_TEST(UVC_BackLightCompensationControlTestVideo, PuValueTest::BacklightCompensation)
KX_PU_VALUE_TEST(UVC_BrightnessControlTestVideo, PuValueTest::Brightness)
KX_PU_VALUE_TEST(UVC_ContrastControlTestVideo, PuValueTest::Contrast)
KX_PU_VALUE_TEST(UVC_GainControlTestVideo, PuValueTest::Gain)
KX_PU_VALUE_TEST(UVC_GammaControlTestVideo, PuValueTest::Gamma)
KX_PU_VALUE_TEST(UVC_SaturationControlTestVideo, PuValueTest::Saturation)
KX_PU_VALUE_TEST(UVC_SharpnessControlTestVideo, PuValueTest::Sharpness)
