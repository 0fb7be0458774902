// The two passes over a camera terminal's Auto-Exposure Mode Control that
// the exposure time and iris tests wrap their course in: before it, a move
// to a mode in which the control is set by hand; after it, a move back to
// one in which the device sets it. Each move must be announced by the info
// changes of the controls it moves between automatic and manual setting.
// Also the relative controls' run of SET_CUR tries with their absolute
// twin's value change, and the refused write of an auto-adjusted control.
#pragma once

#include <cstdint>

#include <platform/export.h>

#include "videotests/auto_exposure.h"
#include "videotests/control_course.h"

namespace uvc {

// What the function's tests keep in CourseEntity::functionState beside the bitmap.
inline constexpr uint64_t kNoHandMode = 0x100;
inline constexpr uint64_t kNoAutomaticMode = 0x200;

// Catalogue rows of the exposure time and iris tests.
inline constexpr uint32_t kTagExposureAbsoluteValidValue = 831;
inline constexpr uint32_t kTagExposureAbsoluteTakenInAuto = 832;
inline constexpr uint32_t kTagExposureAbsoluteOutOfBound = 833;
inline constexpr uint32_t kTagExposureAbsoluteInfoInAuto = 834;
inline constexpr uint32_t kTagExposureAbsoluteInvalidCurrent = 835;
inline constexpr uint32_t kTagExposureRelativeValidValue = 837;
inline constexpr uint32_t kTagExposureRelativeTakenInAuto = 838;
inline constexpr uint32_t kTagExposureRelativeOutOfBound = 839;
inline constexpr uint32_t kTagExposureRelativeInfoInAuto = 840;
inline constexpr uint32_t kTagExposureRelativeInvalidCurrent = 841;
inline constexpr uint32_t kTagIrisAbsoluteValidValue = 866;
inline constexpr uint32_t kTagIrisAbsoluteTakenInAuto = 867;
inline constexpr uint32_t kTagIrisAbsoluteOutOfBound = 868;
inline constexpr uint32_t kTagIrisAbsoluteInfoInAuto = 869;
inline constexpr uint32_t kTagIrisRelativeValidValue = 872;
inline constexpr uint32_t kTagIrisRelativeTakenInAuto = 873;
inline constexpr uint32_t kTagIrisRelativeOutOfBound = 874;
inline constexpr uint32_t kTagIrisRelativeInfoInAuto = 875;

// How a test logs a Request Error Code it read.
enum class CodeLine : uint8_t {
  Helper,  // " * Request Error Code Control returned : ..." at info, verbosity 3
  Course,  // "Video Control : the Request Error Code Control returned : 0x%02X." at info
};

// One test's departures in the two passes.
struct ExposurePass {
  uint8_t selector;  // the control under test
  bool iris;         // an iris test (else exposure time)
  bool relative;     // a relative test: its reads judge bValue bit 2
  // The exposure time (absolute) test: caught through a status transfer
  // set, its request-failed lines, and a stalled read-back of the mode
  // that still gets its checks.
  bool statusSet;
  CodeLine codes;
  CodeLine resCode;  // the first pass's GET_RES stall
  const char* manualText;      // the mode already sets the control by hand
  const char* autoText;        // before the first pass's GET_INFO (null: none)
  const char* noHandText;
  const char* alreadyAutoText;
  const char* noAutoText;
  uint32_t infoTag;            // GET_INFO without D2 and D3 in an automatic mode
  const char* infoText;        // null: the three-byte form with the bits
  const char* firstExposureRelativeText;  // 824's line in the first pass (null: the table's)
  bool noExposureRelativeFirstRead;       // the iris relative test's first pass
};

// The first pass (the terminal lists D1): the function's bitmap and flags updated.
KX_EXPORT void HandModePass(CourseEntity& e, const ExposurePass& pass, bool modeAutoUpdate, bool controlAutoUpdate);
// Items 1 to 4 of the second pass: true when the mode's SET_CUR and its
// read-back were taken (whatever mode came back), so the control's own
// checks follow.
KX_EXPORT bool AutomaticModePass(CourseEntity& e, const ExposurePass& pass, bool modeAutoUpdate);
// Item 5: GET_INFO of the control must have D2 and D3 in the automatic mode.
KX_EXPORT void CheckInfoInAuto(CourseEntity& e, const ExposurePass& pass);
// Item 7 after the SET_CUR of the control: taken, or refused by a STALL with
// the code (Wrong State under UVC 1.5); any other failure is not judged.
KX_EXPORT void JudgeWriteInAuto(CourseEntity& e, const ExposurePass& pass, RETURN_CODE set, uint32_t takenTag,
                                const char* takenText, const char* refusedText, bool uvc15);

// The relative run: the twin's selector and bit, the texts and rows of a try.
struct RelativeRun {
  uint8_t selector;
  uint8_t twinSelector;
  uint8_t twinMask;  // in byte 15 of the camera terminal
  uint32_t twinTag;
  const char* twinText;
  const char* savedNoPacketText;  // the write-back of the value read
  const char* asyncNoPacketText;  // the tries of the run
  uint32_t outOfBoundTag;
  uint32_t validTag;
  const char* stalledInvalidText;
  bool validStallTextToo;  // a refused valid value also says it stalled
  const char* successOne;  // the line of a value 1 taken
};
enum class RelativeTry : uint8_t { Saved, Invalid, Valid };
// One try of the run; the control's value byte becomes the value.
KX_EXPORT void RelativeTryValue(CourseEntity& e, CourseControl& c, const RelativeRun& run, uint8_t value,
                                RelativeTry kind);

}  // namespace uvc
