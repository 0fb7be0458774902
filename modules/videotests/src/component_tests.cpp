// The white balance component control tests: the component control over
// the course with every limit check, invalid try and range walk made per
// field, and its Auto with the cross-check of the component control.
#include "videotests/component_tests.h"

#include "videotests/auto_twin_tests.h"
#include "videotests/control_checks.h"
#include "videotests/field_walks.h"
#include "videotests/pu_value_tests.h"

namespace uvc {

// Named, not anonymous: the module is built in unity batches.
namespace component_rows {

// Byte 1 with mask 0x20 is bit 8 + 5 = 13 of the bitmap. The component control itself is byte 0
// with mask 0x80, bit 7.
constexpr uint8_t kAutoByte = 1;  // D13
constexpr uint8_t kAutoMask = 0x20;
// Byte 1 exists only in a bitmap of two bytes or more, so this must grow if kAutoByte does.
constexpr uint8_t kSmallestAutoSize = 2;
// ControlListed reads the bitmap's size at this offset of the unit descriptor and the bitmap from
// the next one, so byte 0 of the controls is at offset 8.
constexpr uint8_t kControlSizeOffset = 7;
// One bit (0x02) less than the 0xDF the course takes when a row leaves requestMask at 0.
constexpr uint8_t kMandatoryValueRequests = 0xDD;
constexpr uint8_t kInfoAutoUpdateBit = 0x08;

// The byte and mask are those of the Auto control, not of the component control whose row uses
// this record. It is filled by position, and its texts share one type, so two swapped lines would
// still compile.
constexpr TwinPreStep kAutoToManual{
    kWhiteBalanceComponentAutoSelector,
    kAutoByte,
    kAutoMask,
    kTagComponentNoInterrupt,
    "White Balance Component Auto Control is not supported: testing the component in its current mode.",
    "White Balance Component Control is already in Manual Mode\n",
    "White Balance Component Control did not send any Control Change notification even the control from Automatic "
    "to manual Mode\n",
    nullptr};

// One field's texts and rows.
struct ComponentField {
  // Handed to the invalid tries and the range walk to tell them which half of the value to vary.
  bool blue;
  // Where the field starts in the four-byte value: 0 for blue, 2 for red. Limit reads two bytes
  // from here.
  size_t offset;
  // The two grid findings have no tag here: FieldLimits reports them under the shared
  // kTagDefaultInvalid and kTagResInvalid, so only their texts tell blue from red.
  uint32_t minAboveMaxTag, defaultTag, outOfBoundTag, validRefusedTag;
  const char* minAboveMax;
  const char* defaultOutside;
  const char* defaultOffGrid;
  const char* spanOffGrid;
  const char* outOfBound;
  const char* validRefused;
};

// Filled by position: four tags of one type, then six texts of one type. A swap among them
// compiles and merely reports the wrong finding, so keep the order of ComponentField.
constexpr ComponentField kBlue{true,
                               0,
                               kTagComponentBlueMinAboveMax,
                               kTagComponentBlueDefault,
                               kTagComponentBlueOutOfBound,
                               kTagComponentBlueValidRefused,
                               "Video Control has a MIN>MAX for wWhiteBalanceBlue.",
                               "White Balance Component Control has an invalid DEF value for wWhiteBlanceBlue.",
                               "The Control has an invalid default value for wWhiteBalanceBlue.",
                               "The RES values of the Control is not valid for wWhiteBalanceBlue\n",
                               "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for "
                               "wWhiteBalanceBlue.",
                               "SET_CUR Failed with a valid value for wWhiteBalanceBlue."};
constexpr ComponentField kRed{false,
                              2,
                              kTagComponentRedMinAboveMax,
                              kTagComponentRedDefault,
                              kTagComponentRedOutOfBound,
                              kTagComponentRedValidRefused,
                              "Video Control has a MIN>MAX for wWhiteBalanceRed.",
                              "White Balance Component Control has an invalid DEF value for wWhiteBlanceRed.",
                              "The Control has an invalid default value for wWhiteBalanceRed.",
                              "The RES values of the Control is not valid for wWhiteBalanceRed\n",
                              "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for "
                              "wWhiteBalanceRed.",
                              "SET_CUR Failed with a valid value for wWhiteBalanceRed."};

// A field's MIN, MAX, DEF or RES, signed, as the course read it.
int16_t Limit(const CourseEntity& e, CourseLimit which, const ComponentField& f) {
  // The raw bytes are used because e.min, e.max, e.def and e.res hold all four bytes decoded as
  // one number. A limit whose GET failed still has its earlier bytes here: zeros at first, or
  // those of the entity before.
  const auto& bytes = e.limitBytes[static_cast<size_t>(which)];
  // The cast gives the sign: 0xFFFE becomes -2.
  return static_cast<int16_t>(codec::Get(bytes.data() + f.offset, 2));
}

// Runs between GET_MAX and GET_DEF, so only MIN and MAX of this entity have been read. Looking at
// DEF or RES here would give carried-over values.
void FieldMinAboveMax(CourseEntity& e, const ComponentField& f) {
  if (Limit(e, CourseLimit::Min, f) > Limit(e, CourseLimit::Max, f))
    FailCheck(e.services, e.status, f.minAboveMaxTag, f.minAboveMax);
}

// Steps 20 and 21 of one field (its grid only when its RES is not 0).
void FieldLimits(CourseEntity& e, const ComponentField& f) {
  // Held in 32 bits so that the differences below are exact: from -32768 to 32767 the span is
  // 65535, which 16 signed bits cannot hold.
  const int32_t min = Limit(e, CourseLimit::Min, f);
  const int32_t max = Limit(e, CourseLimit::Max, f);
  const int32_t def = Limit(e, CourseLimit::Def, f);
  const int32_t res = Limit(e, CourseLimit::Res, f);
  if (def < min || def > max) FailCheck(e.services, e.status, f.defaultTag, f.defaultOutside);
  // Besides meaning that there is no grid to check, this keeps the two remainders below from
  // dividing by zero.
  if (res == 0) return;
  // The grid starts at MIN, not at 0: with MIN 1, RES 4 and DEF 9 the remainder of 8 is 0 and DEF
  // fits, while DEF 8 leaves 3 and fails. Comparing with 0 alone makes the sign of the remainder
  // irrelevant.
  if ((def - min) % res != 0) FailCheck(e.services, e.status, kTagDefaultInvalid, f.defaultOffGrid);
  if ((max - min) % res != 0) FailCheck(e.services, e.status, kTagResInvalid, f.spanOffGrid);
}

// Steps 22 and 23 of one field.
void FieldValues(CourseEntity& e, const ComponentField& f) {
  const RequestServices& services = e.services;
  const int16_t min = Limit(e, CourseLimit::Min, f);
  const int16_t max = Limit(e, CourseLimit::Max, f);
  const InvalidTarget invalid{e.id, e.interface, kWhiteBalanceComponentSelector, e.asynchronous, e.statusLength};
  // A failed result here means that a value outside MIN to MAX was not turned down as expected. It
  // is counted and the walk below is still made.
  if (Failed(SetCurInvalidWhiteBalanceComponent(services, f.blue, min, max, invalid)))
    FailCheck(services, e.status, f.outOfBoundTag, f.outOfBound);
  const FieldWalkTarget walk{e.id, e.interface, kWhiteBalanceComponentSelector, e.asynchronous, e.statusLength};
  // RES is handed over as read, zero included, since nothing here filters it.
  if (Failed(WhiteBalanceComponentFieldRangeTest(services, f.blue, min, max, walk, Limit(e, CourseLimit::Res, f))))
    FailCheck(services, e.status, f.validRefusedTag, f.validRefused);
}

// Members not set below keep the value from row{}. For a hook that means empty, and the course
// then takes its general step instead.
ControlTestRow MakeComponentRow() {
  ControlTestRow row{};
  row.title = "White Balance Component Control Test Video";
  row.entityKind = kProcessingUnitKind;
  row.selector = kWhiteBalanceComponentSelector;
  row.controlByte = 0;  // D7
  row.controlMask = 0x80;
  row.controlSizeOffset = kControlSizeOffset;
  // Two fields of two bytes each. The request buffers and the transfer lengths are sized from
  // this.
  row.length = 4;
  // Governs only the decoding of the whole four bytes; the checks per field take their sign from
  // Limit.
  row.isSigned = true;
  SetSupportTexts(row, {"White Balance Component Control is supported, so beginning tests.",
                        "White Balance Component Control is effectively supported.",
                        "The expected control White Balance Component is missing.",
                        "The White Balance Conponent Control should not be supported, not listed in bmControls\n",
                        "White Balance Component Control is not supported."});
  // White Balance Component, Auto switched to manual first, since it holds the control.
  row.beforeInfo = [](CourseEntity& e) { return TwinToManual(e, kAutoToManual); };
  // GET_LEN is left out of the default mask as well; this row narrows the set further.
  row.requestMask = kMandatoryValueRequests;
  // As optionalSetCurByInfo is not set, the support check gets SET_CUR as optional whatever
  // GET_INFO says.
  row.setCurOptional = true;
  // Makes the course ask GET_INFO for its SET bit. Without that bit neither the write of the
  // current value nor the value checks below take place.
  row.setCurWhenInfoSays = true;
  // If the control is still disabled by the automatic mode after the switch to manual, the course
  // leaves out both the write and the value checks, but still reads and checks the limits.
  row.noWriteWhenDisabled = true;
  // Replaces the comparison of MIN and MAX as one number, in which the upper half hides the lower:
  // 0x00000005 is below 0x00010001, although the lower halves are 5 and 1.
  row.minAboveMax = [](CourseEntity& e) {
    FieldMinAboveMax(e, kBlue);
    FieldMinAboveMax(e, kRed);
  };
  // Takes the place of CheckCourseLimits as a whole, and runs once all four limits have been asked
  // for.
  row.limitChecks = [](CourseEntity& e) {
    FieldLimits(e, kBlue);
    FieldLimits(e, kRed);
  };
  // Reached only when the course finds the control writable. Blue is tried and walked completely
  // before red.
  row.valueChecks = [](CourseEntity& e) {
    FieldValues(e, kBlue);
    FieldValues(e, kRed);
  };
  return row;
}

// Passed as a function to TwinVersionRows, so it must build the spec from its argument alone.
AutoTwinSpec MakeAutoSpec(bool uvc15) {
  AutoTwinSpec spec{};
  // The twin is the Auto switch, and the held control is the one it takes over while on.
  spec.twinSelector = kWhiteBalanceComponentAutoSelector;
  spec.heldSelector = kWhiteBalanceComponentSelector;
  // Must stay equal to the length in MakeComponentRow, as both describe the same control.
  spec.heldLength = 4;
  spec.orderBOnMask = kInfoAutoUpdateBit;
  spec.switching = TwinSwitching::PendingInterrupt;
  spec.heldWrite = HeldWrite::AwaitedPacket;
  spec.uvc15 = uvc15;
  // Positional again: the tags must follow the member order of the spec.
  spec.tags = {kTagComponentAutoInvalidCurrent, kTagComponentAutoInvalidDefault, kTagComponentAutoOutOfBound,
               kTagComponentAutoSwitchRefused,  kTagComponentNoInterrupt,        kTagComponentNotAutoUpdate,
               kTagComponentRefusedInManual,    kTagComponentTakenInAuto,        kTagComponentNotWrongState};
  spec.texts.switchOffRefusedFirst = "SET_CUR did not Succeed with a valid value (GET_CUR Reported Bogus value).";
  // Both members point to one literal, so a change of wording above reaches both findings.
  spec.texts.switchRefused = spec.texts.switchOffRefusedFirst;
  spec.texts.noInfoChangeFirst =
      "White Balance Component Control did not send any Control Change Interrupt when White Balance Component Auto "
      "value changed.";
  spec.texts.noInfoChangeOn = spec.texts.noInfoChangeFirst;
  // Order B has its own wording of this line, in capitals, so it cannot share the pointer used
  // above.
  spec.texts.noInfoChangeOrderB =
      "WHITE BALANCE COMPONENT Control did not send any Control Change Interrupt when White Balance Component Auto "
      "value changed.";
  spec.texts.acceptsManual = "WHITE BALANCE COMPONENT Control accepts SET Requests.";
  spec.texts.refusedManual = "WHITE BALANCE COMPONENT Control did not accept SET request after have been set to manual Mode.";
  spec.texts.acceptedAutoA = "WHITE BALANCE COMPONENT Control accepted SET request after have been set to auto Mode.";
  spec.texts.acceptedAutoB = "WHITE BALANCE COMPONENT Control did accept SET request after have been set to auto Mode.";
  spec.texts.refusedAuto = "WHITE BALANCE COMPONENT Control does not accept SET Requests.";
  return spec;
}

// The byte, mask and smallest size describe the Auto control's bit. The title is repeated in the
// test's own call below and must be changed in both places.
constexpr TwinRowTexts kAutoTexts{"White Balance Component Auto Control Test Video",
                                  kAutoByte,
                                  kAutoMask,
                                  kSmallestAutoSize,
                                  {"WHITE BALANCE COMPONENT AUTO Control is supported, so beginning tests.",
                                   "WHITE BALANCE COMPONENT AUTO Control is effectively supported.",
                                   "The expected control WHITE BALANCE COMPONENT AUTO is missing.",
                                   "The White Balance Component Auto Control should not be supported, not listed in "
                                   "bmControls\n",
                                   "The White Balance Component Auto Control is not supported."},
                                  nullptr,
                                  nullptr};

}  // namespace component_rows

const ControlTestRow& WhiteBalanceComponentRow() {
  // Built on the first call and kept until the program ends, so the reference returned stays valid
  // and no other static has to be ready earlier.
  static const ControlTestRow row = component_rows::MakeComponentRow();
  return row;
}

const ControlTestRow& WhiteBalanceComponentAutoRow(uint8_t version) {
  // The constructor's arguments do not depend on the version, so it does not matter which version
  // asks first.
  static const TwinVersionRows rows(component_rows::kAutoTexts, component_rows::MakeAutoSpec);
  return rows.ForVersion(version);
}

}  // namespace uvc

// Neither keeps a status of its own: the verdict is what the logger collected.
KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceComponentControlTestVideo) {
  // One row serves every version, so it is passed ready-made.
  return uvc::RunCourseOverRig(uvc::WhiteBalanceComponentRow(), true, context, deviceState, configurationIndex,
                               versions, otherSpeedConfigurationIndex, otherSpeed);
}

KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceComponentAutoControlTestVideo) {
  // The row depends on the version here, so the function that finds it is passed, and the title
  // separately.
  return uvc::RunVersionCourseOverRig("White Balance Component Auto Control Test Video",
                                      uvc::WhiteBalanceComponentAutoRow, true, context, deviceState,
                                      configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
