// One field of a four-byte control value: every step of the check is logged,
// so the log reads as an account of which byte was written and what came back.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <desckit/status_text.h>

#include "videotests/control_checks.h"

namespace uvc {

namespace {

constexpr uint32_t kStepVerbosity = 4;
constexpr uint32_t kGetCurIntentVerbosity = 5;
constexpr uint32_t kRefusedStallVerbosity = 3;

const char* StatusText(RETURN_CODE status) {
  // The lookup may come back null, and passing null to a %s conversion is undefined behaviour, so
  // it becomes an empty string here.
  const char* text = TsStatusText(status, nullptr);
  return text != nullptr ? text : "";
}

// Entry 4 of the table names the whole control, while entries 0 to 3 name its bytes; a table
// therefore needs five entries, and the byte index must never reach 4.
const char* ControlName(const ControlFieldTable& fields) { return fields[4].name != nullptr ? fields[4].name : ""; }
const char* FieldName(const ControlFieldTable& fields, size_t index) {
  return fields[index].name != nullptr ? fields[index].name : "";
}

void LogValueLine(const RequestServices& services, const char* label, std::span<const uint8_t, 4> value,
                  const ControlFieldTable& fields) {
  // The finished text goes in as an argument rather than as the format, so a percent sign in a
  // label or field name is printed as it is.
  LogAt(services, TEST_STATUS_INFO, kStepVerbosity, "%s", FormatControlFields(label, value, fields).c_str());
}

void LogCheckedByte(const RequestServices& services, size_t index, const ControlFieldTable& fields) {
  char text[256];
  // The cast makes the argument match %llu whatever the width of size_t; a name too long for the
  // buffer is cut off, still terminated.
  std::snprintf(text, sizeof text, "Checking byte %llu (%s) in %s request:", static_cast<unsigned long long>(index),
                FieldName(fields, index), ControlName(fields));
  // Both writers are optional: the bold one is preferred, the plain one stands in for it, and with
  // neither the line is dropped.
  if (services.writeBold) services.writeBold(TEST_STATUS_INFO, kStepVerbosity, text);
  else if (services.write) services.write(TEST_STATUS_INFO, kStepVerbosity, text);
}

// The byte read back at `index` is the one set; `moved` bytes came.
void CompareReadBack(const RequestServices& services, const tagTS_CONTROL_REQUEST& control, RETURN_CODE moved,
                     std::span<const uint8_t, 4> value, size_t index, bool evenByte,
                     const ControlFieldTable& fields) {
  // Starts as zeros so that bytes which did not arrive still print as a defined value.
  std::array<uint8_t, 4> readBack{};
  // The copy is bounded by the bytes moved, the request's buffer length and the four bytes of the
  // value. The caller gets here only with a status that is not a failure, so the cast to an
  // unsigned count is meaningful.
  const size_t came = std::min<size_t>({static_cast<size_t>(moved), control.inLength, readBack.size()});
  if (control.pInBuffer != nullptr) std::memcpy(readBack.data(), control.pInBuffer, came);
  LogValueLine(services, "GET_CUR returned", readBack, fields);
  // The length test keeps the zero filling from passing as data: with two bytes received, index 2
  // and an expected 0, readBack[2] equals the value, yet the byte never came and the mismatch is
  // logged.
  if (index < came && readBack[index] == value[index]) return;
  if (evenByte) {
    LogAt(services, TEST_STATUS_ERROR, kStepVerbosity,
          "The SET_CUR Request succeeded, but %s was not updated correctly: expected: %c, actual: %c",
          FieldName(fields, index), value[index], readBack[index]);
  } else {
    LogAt(services, TEST_STATUS_ERROR, kStepVerbosity,
          "The SET_CUR Request succeeded, but %s was not updated correctly: expected: 0x%u, actual: %u",
          FieldName(fields, index), value[index], readBack[index]);
  }
}

// GET_CUR failed: explain it. After a STALL the Request Error Code read's
// own outcome is what tells a control that never answers.
void ExplainFailedGetCur(const RequestServices& services, tagTS_CONTROL_REQUEST& errorCode, RETURN_CODE get,
                         bool successExpected, const ControlFieldTable& fields) {
  // Holds the status that gets explained below. After a STALL it is replaced by the outcome of the
  // error code read, so the final line may report that second request's status instead of the one
  // from GET_CUR.
  RETURN_CODE status = get;
  if (get == kStalled) {
    status = services.send(errorCode);
    // Of the two lines that follow, exactly one is logged as an error: the error code when success
    // was expected, the STALL itself when it was not.
    const uint32_t verbosity = successExpected ? kStepVerbosity : kRefusedStallVerbosity;
    LogAt(services, successExpected ? TEST_STATUS_INFO : TEST_STATUS_ERROR, verbosity,
          "%s: GET_CUR request returned STALL.", ControlName(fields));
    LogRequestErrorCodeAt(services, successExpected ? TEST_STATUS_ERROR : TEST_STATUS_INFO,
                          static_cast<const uint8_t*>(errorCode.pInBuffer), verbosity);
  }
  // Reached both when GET_CUR itself timed out and when it stalled and the error code read then
  // timed out.
  if (status == kTransferTimedOut) {
    LogAt(services, TEST_STATUS_ERROR, 0,
          "GET_INFO reports %s control is Asynchronous or Auto Update: Control Change Interrupt not generated.",
          ControlName(fields));
    if (services.assertUsb2) services.assertUsb2(TEST_STATUS_FAIL, kTagNoControlChangeInterrupt);
  } else {
    LogAt(services, TEST_STATUS_ERROR, 0, "%s GET_CUR failed. (status = 0x%08X: %s)", ControlName(fields),
          static_cast<uint32_t>(status), StatusText(status));
  }
}

void ExplainRefusedSetCur(const RequestServices& services, tagTS_CONTROL_REQUEST& errorCode, RETURN_CODE set,
                          bool successExpected, const ControlFieldTable& fields) {
  LogAt(services, successExpected ? TEST_STATUS_ERROR : TEST_STATUS_INFO, kStepVerbosity,
        "%s SET_CUR Request did not succeed.", ControlName(fields));
  // Only a STALL is followed by the error code read. Any other failure is logged as an error at
  // verbosity 0, even when the caller expected a refusal.
  if (set == kStalled) {
    (void)services.send(errorCode);
    LogRequestErrorCodeAt(services, TEST_STATUS_INFO, static_cast<const uint8_t*>(errorCode.pInBuffer),
                          kStepVerbosity);
  } else {
    LogAt(services, TEST_STATUS_ERROR, 0, "Unexpected: %s GET_CUR failed. (status = 0x%08X: %s)",
          ControlName(fields), static_cast<uint32_t>(set), StatusText(set));
  }
}

}  // namespace

std::string FormatControlFields(const char* label, std::span<const uint8_t, 4> value,
                                const ControlFieldTable& fields) {
  char text[512];
  int used = std::snprintf(text, sizeof text, "%s: value = 0x%08X: ", label != nullptr ? label : "",
                           static_cast<uint32_t>(codec::Get(value.data(), 4)));
  // snprintf returns the length it wanted, not what it wrote, so the bound is tested before each
  // field; otherwise the remaining size would wrap around. With 500 used, a 20-character field
  // stores 11 characters and the terminator, used becomes 520 and the loop ends.
  for (size_t i = 0; i < value.size() && used >= 0 && static_cast<size_t>(used) < sizeof text; ++i) {
    // Both forms show the byte as the number 0..255.
    const char* const format = fields[i].display == 1 ? "%s%s = %d" : "%s%s = %u";
    used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), format, i == 0 ? "" : ", ",
                          FieldName(fields, i), static_cast<unsigned>(value[i]));
  }
  return text;
}

// Sets the value, reads it back and logs both steps. Returns 0 once SET_CUR and GET_CUR have both
// gone through, and kFailed otherwise, which includes a refusal the caller expected;
// successExpected affects the logging only. A byte that reads back differently shows in the log,
// not in the return value.
RETURN_CODE CheckControlFields(const RequestServices& services, bool firstHalf, bool evenByte,
                               tagTS_CONTROL_REQUEST& control, tagTS_CONTROL_REQUEST& errorCode,
                               std::span<const uint8_t, 4> value, const ControlFieldTable& fields,
                               bool successExpected) {
  const size_t index = ControlFieldIndex(firstHalf, evenByte);
  LogCheckedByte(services, index, fields);
  LogValueLine(services, "Calling SET_CUR", value, fields);

  // The request sends its OUT length: the copy is at least that long, zero beyond the value.
  std::vector<uint8_t> out(std::max<size_t>(control.outLength, value.size()), 0);
  // Taking the larger of the two lengths keeps this copy inside the buffer: an OUT length of 2
  // still gives four bytes, and one of 8 gives the four value bytes followed by four zeros.
  std::copy(value.begin(), value.end(), out.begin());
  control.direction = 0;
  control.bRequest = kSetCur;
  control.pOutBuffer = out.data();
  const RETURN_CODE set = services.send(control);
  const bool taken = !Failed(set);
  // The severity follows the expectation, not the outcome: a refused request with successExpected
  // false is logged as "failed (as expected)" at info level.
  LogAt(services, taken == successExpected ? TEST_STATUS_INFO : TEST_STATUS_ERROR, kStepVerbosity,
        "  -- Request %s (%s)", taken ? "succeeded" : "failed", taken == successExpected ? "as expected" : "NOT expected");

  RETURN_CODE verdict = kFailed;
  if (taken) {
    LogAt(services, TEST_STATUS_INFO, kGetCurIntentVerbosity,
          "Send GET_CUR request to check if %s has been assigned correctly", FieldName(fields, index));
    // The same record serves both requests, so direction and request code have to be switched
    // before it is sent again.
    control.direction = 1;
    control.bRequest = kGetCur;
    const RETURN_CODE get = services.send(control);
    LogAt(services, Failed(get) ? TEST_STATUS_ERROR : TEST_STATUS_INFO, kStepVerbosity, "GET_CUR %s",
          Failed(get) ? "failed" : "succeeded");
    if (Failed(get)) {
      ExplainFailedGetCur(services, errorCode, get, successExpected, fields);
    } else {
      CompareReadBack(services, control, get, value, index, evenByte, fields);
      // Set whatever the comparison found, since CompareReadBack only logs and hands nothing back.
      verdict = 0;
    }
  } else {
    ExplainRefusedSetCur(services, errorCode, set, successExpected, fields);
    // The record is left addressed for GET_CUR however the check ended.
    control.direction = 1;
    control.bRequest = kGetCur;
  }
  (void)Refresh(services);
  return verdict;
}

}  // namespace uvc
