// The hue control tests: Hue over the course after Hue, Auto is switched
// to manual (a default of 0, no RES-equals-1 check, written only when
// GET_INFO reports SET and Hue is not held), and Hue, Auto with its
// cross-check of the Hue control.
#include "videotests/hue_tests.h"

#include <array>

#include "videotests/auto_twin_tests.h"
#include "videotests/control_checks.h"
#include "videotests/pu_value_tests.h"

namespace uvc {

// Named, not anonymous: the module is built in unity batches.
namespace hue_rows {

// Supplies the data that drives the Hue and Hue, Auto control tests; the courses themselves run
// elsewhere and call back into it. The Hue row carries two callbacks, one that switches the
// automatic twin to manual before the info step and one that judges the limits. The Hue, Auto row
// is chosen by version, from a specification that differs only in its UVC 1.5 flag. Both rows are
// built on first use and kept, and the two test entries at the end hand them to the course
// runners.
constexpr uint8_t kHueAutoByte = 1;  // D11
// Bit 3 of byte 1 is bit 8 + 3 = 11 of bmControls, so byte and mask must change together.
constexpr uint8_t kHueAutoMask = 0x08;
// Hue, Auto lies in byte 1, so bmControls needs at least two bytes to hold it.
constexpr uint8_t kSmallestHueAutoSize = 2;
constexpr uint8_t kControlSizeOffset = 7;
constexpr uint8_t kMandatoryValueRequests = 0xDD;

// Uses the same selector, byte and mask as the Hue, Auto test, and the same tag for a missing
// interrupt, so both tests report that failure under one number.
constexpr TwinPreStep kHueAutoToManual{
    kHueAutoSelector,
    kHueAutoByte,
    kHueAutoMask,
    kTagHueNoInterrupt,
    "Hue Control is not able to be set in Manual Mode or Auto Mode, Hue Auto Control is not supported\n",
    "Hue Control is already in Manual Mode\n",
    "Hue Control did not send any Control Change notification event when changing the control from Automatic to "
    "manual Mode\n",
    nullptr};

// Steps 20 and 21: DEF within MIN..MAX and 0, then the RES grid.
void HueLimits(const ControlTestRow& row, CourseEntity& e) {
  // Neither check ends the function, so both can fail: a default of 5 in a range of 10 to 20 is
  // outside the limits and also not 0.
  if (e.def < e.min || e.def > e.max) FailCheck(e.services, e.status, kTagDefaultInvalid, row.defaultOutOfRangeText);
  if (e.def != 0) FailCheck(e.services, e.status, kTagHueDefaultNotZero, "The Control has default different from 0.");
  CheckCourseGrid(row, e);
}

// Starts from a default-initialised row, so any field not assigned here keeps its default.
ControlTestRow MakeHueRow() {
  ControlTestRow row{};
  row.title = "Hue Control Test Video";
  row.entityKind = kProcessingUnitKind;
  row.selector = kHueSelector;
  row.controlByte = 0;  // D2
  row.controlMask = 0x04;
  row.controlSizeOffset = kControlSizeOffset;
  row.length = 2;
  // Hue can be negative: the two bytes 0xFFFF stand for -1, not 65535. Read as unsigned, a
  // negative minimum would appear to lie above the maximum.
  row.isSigned = true;
  SetSupportTexts(row, {"Hue Control is supported, so beginning tests.", "Hue Control is effectively supported.",
                        "The expected control HUE is missing.",
                        "The Hue Control should not be supported, not listed in bmControls\n",
                        "Hue Control is not supported."});
  row.defaultOutOfRangeText = "The Control has an invalid default value.";
  row.outOfBoundTag = kTagHueOutOfBound;
  row.rangeTestTag = kTagHueValidRefused;
  // Hue, Auto switched to manual first, since an automatic hue holds the control.
  row.beforeInfo = [](CourseEntity& e) { return TwinToManual(e, kHueAutoToManual); };
  row.requestMask = kMandatoryValueRequests;
  row.setCurOptional = true;
  row.setCurWhenInfoSays = true;
  row.noWriteWhenDisabled = true;
  // The callback receives only the entity, so it fetches the row through HueRow. It must not run
  // while the row is still being built, since that would re-enter the initialisation of the static
  // in HueRow.
  row.limitChecks = [](CourseEntity& e) { HueLimits(HueRow(), e); };
  return row;
}

AutoTwinSpec MakeHueAutoSpec(bool uvc15) {
  AutoTwinSpec spec{};
  spec.twinSelector = kHueAutoSelector;
  spec.heldSelector = kHueSelector;
  spec.heldLength = 2;
  spec.orderBOnMask = kInfoDisabledByAuto;
  spec.switching = TwinSwitching::PendingInterrupt;
  spec.heldWrite = HeldWrite::PendingRead;
  spec.uvc15 = uvc15;
  // The tags are positional and must keep the member order of the tags type; two swapped entries
  // would still compile but report the wrong rule.
  spec.tags = {kTagHueAutoInvalidCurrent, kTagHueAutoInvalidDefault, kTagHueAutoOutOfBound,
               kTagHueAutoSwitchRefused,  kTagHueNoInterrupt,        kTagHueAutoNotAutoUpdate,
               kTagHueRefusedInManual,    kTagHueTakenInAuto,        kTagHueNotWrongState};
  spec.texts.switchOffRefusedFirst = "SET_CUR did not succeed with a valid value (GET_CUR Reported Bogus value).";
  spec.texts.switchRefused = "SET_CUR did not Succeed with a valid value (GET_CUR Reported Bogus value).";
  spec.texts.noInfoChangeFirst = "Hue Control did not send a Control Change Interrupt when Hue Auto value changed.";
  spec.texts.noInfoChangeOn = "Hue Control did not send any Control Change Interrupt when Hue Auto value changed.";
  // Copies the text assigned just above, so it must stay after that line.
  spec.texts.noInfoChangeOrderB = spec.texts.noInfoChangeOn;
  spec.texts.acceptsManual = "Hue Control accepts SET Requests.";
  spec.texts.refusedManual = "Hue Control did not accept SET request after have been set to manual Mode.";
  spec.texts.acceptedAutoA = "Hue Control accepted SET request after have been set to auto Mode.";
  spec.texts.acceptedAutoB = "Hue Control did accept SET request after having been set to automatic Mode.";
  spec.texts.refusedAuto = "Hue Control does not accept SET Requests.";
  return spec;
}

// Byte, mask and smallest size are neighbouring small numbers given by position, so an exchange of
// two would go unnoticed by the compiler.
constexpr TwinRowTexts kHueAutoTexts{"Hue Auto Control Test Video",
                                     kHueAutoByte,
                                     kHueAutoMask,
                                     kSmallestHueAutoSize,
                                     {"Hue Auto Control is supported, so beginning tests.",
                                      "Hue Auto Control is effectively supported.",
                                      "The expected control Hue Auto is missing.",
                                      "The Hue Auto Control should not be supported, not listed in bmControls\n",
                                      "Hue Auto Control is not supported."},
                                     nullptr,
                                     nullptr};

}  // namespace hue_rows

// The static is built on the first call and lives until the program ends, so callers may keep the
// reference.
const ControlTestRow& HueRow() {
  static const ControlTestRow row = hue_rows::MakeHueRow();
  return row;
}

const ControlTestRow& HueAutoRow(uint8_t version) {
  // Receives the function that makes the specification, not a finished one, because the contents
  // depend on the version flag.
  static const TwinVersionRows rows(hue_rows::kHueAutoTexts, hue_rows::MakeHueAutoSpec);
  return rows.ForVersion(version);
}

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_HueControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::HueRow(), false, context, deviceState, configurationIndex, versions,
                               otherSpeedConfigurationIndex, otherSpeed);
}

// It keeps no status of its own: its verdict is what the logger collected.
KX_VIDEO_CONTROL_TEST(UVC_HueAutoControlTestVideo) {
  // Passes the function HueAutoRow instead of a row, since the row depends on the version; the
  // title is therefore given separately.
  return uvc::RunVersionCourseOverRig("Hue Auto Control Test Video", uvc::HueAutoRow, true, context, deviceState,
                                      configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
