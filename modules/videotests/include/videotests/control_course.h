// The course every video control test follows: for each video function of
// the configuration, its VideoControl interface and header, its status
// interrupt endpoint, and for each terminal or unit of the control's kind
// either the control in depth (request support, lengths, GET_INFO, SET_CUR
// of its own value, MIN/MAX/DEF/RES, invalid values, the valid range) or a
// check that it is really absent. A test is one parameter row; where a test
// departs from the course it says so through the row's hooks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/block_view.h"
#include "videotests/requests.h"

namespace uvc {

// Catalogue rows of the course (USB 2 catalogue).
inline constexpr uint32_t kTagCourseHeaderMisplaced = 560;
inline constexpr uint32_t kTagUnexpectedControl = 794;
inline constexpr uint32_t kTagControlMissing = 795;
inline constexpr uint32_t kTagInfoMismatch = 797;
inline constexpr uint32_t kTagMandatoryRequests = 798;
inline constexpr uint32_t kTagDefaultInvalid = 802;
inline constexpr uint32_t kTagResInvalid = 804;
inline constexpr uint32_t kTagMinAboveMax = 805;
inline constexpr uint32_t kTagWrongLength = 806;
inline constexpr uint32_t kTagNotInvalidControl = 812;

inline constexpr uint8_t kProcessingUnitKind = 5;

struct CourseEntity;

// What the test knows while it takes one entity's control in depth.
struct CourseEntity {
  const RequestServices& services;
  const BlockView& block;
  Position entity;
  uint8_t id;
  uint8_t interface;
  uint8_t* statusBuffer;   // null without a class-specific interrupt endpoint descriptor
  uint16_t statusLength;   // its wMaxTransferSize (0 without one)
  TEST_STATUS& status;
  int64_t min, max, def, res;  // as the course last read them
  bool asynchronous = false;   // GET_INFO's D4, once the course asked
  bool setSupported = true;    // SET_CUR is written (a row that asks GET_INFO first: its D1)
  bool endpointOpen = false;   // the function's status interrupt endpoint object is open
  uint32_t rowFlags = 0;       // what a row's hooks keep for this entity between them
  // MIN, MAX, DEF and RES as they came (a multi-field control judges its fields).
  std::array<std::array<uint8_t, 8>, 4> limitBytes{};
  // A second read of the status endpoint a hook keeps over SET_CUR (its buffer first).
  std::vector<uint8_t> twinBuffer{};
  std::unique_ptr<StatusRead> twinRead{};
  // What a row keeps for the video function: 0 when the function is taken
  // up, carried from entity to entity within it.
  uint64_t functionState = 0;
  // Set by a hook of steps 8 to 10 or by a row's value steps: the whole test ends after it.
  bool endTest = false;
  // Steps 11 and 12 of a control watched for more than its asynchronous
  // flag says (an AutoUpdate control): the flag they pass, and the number
  // of change interrupts step 11 expects.
  std::optional<bool> watchedAsynchronous{};
  uint32_t supportInterrupts = 1;
  // The status interrupts step 15's asynchronous write-back awaits: a write
  // that also changes an AutoUpdate control brings that control's too.
  int32_t writeInterrupts = 1;
  // Step 14 failed; step 8 found the control disabled by an automatic mode.
  bool infoVsEndpointFailed = false;
  bool disabledByAuto = false;
  // The value variable of the video function (step 9's last read; zeros at first).
  const std::vector<uint8_t>* current = nullptr;
};

// The control's records as the course built them, for a test that writes
// the control its own way: `current` is the value variable of the video
// function (carried from entity to entity).
struct CourseControl {
  tagTS_CONTROL_REQUEST& control;    // its IN and OUT buffers hold the value's length
  tagTS_CONTROL_REQUEST& errorCode;  // the Request Error Code GET_CUR
  uint8_t& code;                     // where that request puts the code
  std::vector<uint8_t>& current;
  bool asynchronous;                 // step 10's flag
};

// The rows of `limitBytes`.
enum class CourseLimit : uint8_t { Min, Max, Def, Res };

struct ControlTestRow {
  const char* title;
  uint8_t entityKind;
  uint8_t selector;
  uint8_t controlByte;  // the bmControls byte and mask of the control's bit
  uint8_t controlMask;
  uint8_t smallestControlSize;  // 0: no bControlSize check
  uint8_t controlSizeOffset;    // bControlSize; bmControls follows it
  uint16_t length;              // of the value (1, 2 or 4 bytes)
  bool isSigned;
  const char* supportedText;
  const char* effectivelySupportedText;
  const char* missingText;
  const char* shouldNotBeSupportedText;
  const char* notSupportedText;
  const char* defaultOutOfRangeText;
  uint32_t resolutionTag;  // 0: no RES-equals-1 check
  uint32_t outOfBoundTag;
  uint32_t rangeTestTag;
  // Between the supported line and GET_INFO; false ends the whole test.
  std::function<bool(CourseEntity&)> beforeInfo;
  // After step 8's GET_INFO, before step 9's GET_CUR.
  std::function<void(CourseEntity&)> afterDisabledInfo{};
  // Whether steps 15, 22 and 23 are made beyond GET_INFO's SET bit (none: they are).
  std::function<bool(CourseEntity&)> writeAllowed{};
  // After steps 16 to 23, whether or not the control was written.
  std::function<void(CourseEntity&)> afterValues{};
  // In place of the RES-equals-1 check (RES not 0, after the multiple checks).
  std::function<void(CourseEntity&)> resolutionChecks{};

  // After step 13 (GET_INFO against the requests), before step 14.
  std::function<void(CourseEntity&)> afterInfoMatch{};
  // Steps 15, 22 and 23 left out when step 8 found the control disabled by an automatic mode.
  bool noWriteWhenDisabled = false;

  // Departures of the controls that stray from the course.
  // An input terminal of this wTerminalType only (0: every entity of the kind),
  // and the info line of a function that has none (none when null).
  uint16_t terminalType = 0;
  const char* noEntityText = nullptr;
  // Steps 11 to 14: the mandatory requests (0: all but GET_LEN), SET_CUR
  // optional, and the failure texts of the lengths and of GET_INFO (null: the course's own).
  uint8_t requestMask = 0;
  bool setCurOptional = false;      // GET_INFO may report SET beyond the mask
  bool setCurWhenInfoSays = false;  // SET_CUR (steps 15, 22, 23) only when GET_INFO reports it
  // Step 11 tries SET_CUR as optional only when GET_INFO reports SET (its
  // fourth argument is that bit); otherwise an optional SET_CUR is always tried.
  bool optionalSetCurByInfo = false;
  // beforeInfo has taken step 10 itself (the asynchronous flag in the
  // entity, its abort rule applied): the course does not ask again.
  bool asynchronousBeforeInfo = false;
  // Step 10's abort waits for moreFlags, which asks a second control too and
  // ends the test when either is asynchronous without an endpoint.
  bool asynchronousAbortInMoreFlags = false;
  // Steps 15, 22, 23 only when GET_INFO reports SET; step 11 tries SET_CUR
  // whatever GET_INFO says.
  bool setCurWhenInfoAllows = false;
  const char* allRequestsText = nullptr;  // step 11's passed line (null: the course's own)
  const char* wrongLengthText = nullptr;
  const char* infoMismatchText = nullptr;
  // After a GET_CUR of step 9 that succeeded, with the value read.
  std::function<void(CourseEntity&, std::span<const uint8_t>)> currentChecks{};
  // After step 18 (GET_DEF), before step 19 (GET_RES).
  std::function<void(CourseEntity&)> afterDefault{};
  // After step 10, before step 11.
  std::function<void(CourseEntity&)> afterAsynchronous{};
  // After it: more GET_INFO flags (of the control or of a control it
  // holds) that may end the whole test (false).
  std::function<bool(CourseEntity&)> moreFlags{};
  // In place of steps 15 to 23 (controls without a range: on/off and enumerations).
  std::function<void(CourseEntity&, CourseControl&)> valueSteps{};
  // Around step 15: before it, and after it with its SET_CUR's result.
  std::function<void(CourseEntity&)> beforeWrite{};
  std::function<void(CourseEntity&, RETURN_CODE set)> afterWrite{};
  // In place of step 15's asynchronous SET_CUR of the value (the control record given).
  std::function<RETURN_CODE(CourseEntity&, tagTS_CONTROL_REQUEST& control, std::span<const uint8_t> value)>
      asynchronousWrite{};
  // In place of step 17's MIN > MAX check, of steps 20 and 21, of steps 22 and 23.
  std::function<void(CourseEntity&)> minAboveMax{};
  std::function<void(CourseEntity&)> limitChecks{};
  std::function<void(CourseEntity&)> valueChecks{};
  // In place of steps 16 to 19 with step 17's check (a control that must
  // answer all four): false ends the whole test.
  std::function<bool(CourseEntity&)> readLimits{};

  // Units whose control has no bmControls bit (a selector unit's input
  // select is always there): every entity of the kind is taken in depth.
  bool alwaysInDepth = false;
  // Step 9's STALL: its catalogue row (0: the course's 795); and whether a
  // GET_CUR that fails ends the entity (a control that cannot be read has
  // nothing more to judge).
  uint32_t missingTag = 0;
  bool failedReadEndsEntity = false;
  // No GET_DEF (step 18): the control has no default.
  bool noDefault = false;
  // In place of steps 7 to 24 (a unit whose controls are its own, found
  // from its descriptor); false ends the whole test.
  std::function<bool(CourseEntity&)> entitySteps{};

  // A terminal of two layouts (media transport input and output): the walk
  // takes this subtype too, of its own wTerminalType and bControlSize offset.
  uint8_t otherEntityKind = 0;
  uint16_t otherTerminalType = 0;
  uint8_t otherControlSizeOffset = 0;
  // Step 24's line for a Request Error Code other than invalid control
  // (a format of the code read; null: the course's own).
  const char* notInvalidControlFormat = nullptr;

  // A test that keeps no status of its own ends on what it could not start
  // with an abort: a rejected validation returns the abort status (not the
  // validation's), a failed set-up logs its abort line, and a configuration
  // without a VideoControl interface is logged at abort (the course: error).
  bool abortsOnFailedStart = false;
  // The context check also rejects a context without user input.
  bool checksUserInput = false;
  const char* setUpFailedText = nullptr;
  // Step 11's failure is its row alone, without the course's line.
  bool requestSupportRowOnly = false;
  // Step 15's stalled synchronous write-back logs the Request Error Code
  // as the code line at this verbosity (none: the course's own line).
  std::optional<uint32_t> stalledWriteCodeVerbosity{};
};

// What a test returns for a validation status that lets it go no further.
KX_EXPORT TEST_STATUS RejectedValidationResult(const ControlTestRow& row, TEST_STATUS validation);

// The five lines of a control's presence and request support: supported and
// effectively supported, missing, and the two of a control bmControls does not list.
struct SupportTexts {
  const char* supported;
  const char* effectivelySupported;
  const char* missing;
  const char* shouldNotBeSupported;
  const char* notSupported;
};

// Gives the row its five support lines.
KX_EXPORT void SetSupportTexts(ControlTestRow& row, const SupportTexts& texts);

// bControlSize of the entity at `at` as the row lays it out (bmControls follows it).
KX_EXPORT uint8_t ControlSizeOffset(const ControlTestRow& row, const BlockView& block, Position at);

struct CourseServices {
  // The request seam bound to the status endpoint open now (none at first).
  std::function<const RequestServices&()> requests;
  // Opens the function's status interrupt endpoint from its header; true when one is open.
  std::function<bool(Position header, uint16_t length)> openStatusEndpoint;
  std::function<void()> closeStatusEndpoint;
};

// Steps 3 to 25 over the configuration block: `status` is the validated
// status; the result is the test status to stop the test with.
KX_EXPORT TEST_STATUS RunControlCourse(const ControlTestRow& row, const CourseServices& services,
                                       const BlockView& block, uint16_t totalLength, TEST_STATUS status);

// Steps 20 and 21 as the course makes them.
KX_EXPORT void CheckCourseLimits(const ControlTestRow& row, CourseEntity& e);
// Step 21 alone: DEF and MAX on MIN's RES grid (nothing when RES is 0), then the row's RES check.
KX_EXPORT void CheckCourseGrid(const ControlTestRow& row, CourseEntity& e);

// Step 15: SET_CUR of the value the control holds (asynchronous: awaiting
// its interrupt), with the course's failures of that write; its result.
KX_EXPORT RETURN_CODE WriteBackCurrent(CourseEntity& e, CourseControl& c);

// A value of the row's length and sign from the bytes of an answer.
KX_EXPORT int64_t DecodeControlValue(const ControlTestRow& row, const uint8_t* bytes);

// Logs a failed check: the error line (none for a null text), the fail bit, the catalogue row.
KX_EXPORT void FailCheck(const RequestServices& services, TEST_STATUS& status, uint32_t tag, const char* text);

}  // namespace uvc
