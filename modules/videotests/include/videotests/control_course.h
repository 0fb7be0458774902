// The course every video control test follows: for each video function of
// the configuration, its VideoControl interface and header, its status
// interrupt endpoint, and for each terminal or unit of the control's kind
// either the control in depth (request support, lengths, GET_INFO, SET_CUR
// of its own value, MIN/MAX/DEF/RES, invalid values, the valid range) or a
// check that it is really absent. A test is one parameter row; where a test
// departs from the course it says so through the row's hooks.
#pragma once

#include <cstdint>
#include <functional>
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
  uint32_t rowFlags = 0;       // what a row's hooks keep for this entity between them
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
  // In place of the RES-equals-1 check (RES not 0, after the multiple checks).
  std::function<void(CourseEntity&)> resolutionChecks;

  // Departures of the controls without a range (on/off and enumerations).
  // Which descriptors of the kind are the control's entities (all when unset),
  // and the info line of a function without any (none when null).
  std::function<bool(const BlockView&, Position)> entityMatches;
  const char* noEntityText = nullptr;
  // Steps 11 to 13: the mandatory requests, SET_CUR optional, the length failure text.
  uint8_t mandatoryRequests = 0xDF;
  bool setCurOptional = false;
  const char* wrongLengthText = "The requests does not return the correct size of parameter.";
  // After a GET_CUR of step 9 that succeeded, with the value read.
  std::function<void(CourseEntity&, std::span<const uint8_t>)> currentChecks;
  // After step 10, before step 11.
  std::function<void(CourseEntity&)> afterAsynchronous;
  // In place of steps 15 to 23.
  std::function<void(CourseEntity&, CourseControl&)> valueSteps;
};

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

// Step 15: SET_CUR of the value the control holds (asynchronous: awaiting
// its interrupt), with the course's failures of that write.
KX_EXPORT void WriteBackCurrent(CourseEntity& e, CourseControl& c);

// A value of the row's length and sign from the bytes of an answer.
KX_EXPORT int64_t DecodeControlValue(const ControlTestRow& row, const uint8_t* bytes);

// Logs a failed check: the error line, the fail bit, the catalogue row.
KX_EXPORT void FailCheck(const RequestServices& services, TEST_STATUS& status, uint32_t tag, const char* text);

}  // namespace uvc
