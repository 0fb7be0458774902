// The extension unit control test: the unit's vendor controls have no
// meaning the class defines, so the test judges no value. For every bit of
// bmControls it decides from the descriptor whether the control (its
// number, counted over the bytes from 1, is its selector) must exist, asks
// its length with GET_LEN, and for a listed one checks the requests it
// supports, their lengths and GET_INFO; an unlisted one must not answer.
#include "videotests/unit_control_tests.h"

#include <algorithm>
#include <cstdio>

#include "videotests/control_checks.h"
#include "videotests/pu_value_tests.h"
#include "videotests/request_lengths.h"
#include "videotests/request_support.h"

namespace uvc {

namespace extension_unit {

// Every request but SET_CUR is mandatory; SET_CUR is tried as optional.
constexpr uint8_t kExtensionRequests = 0xFD;
constexpr size_t kNumControlsOffset = 20;
constexpr size_t kNrInPinsOffset = 21;
constexpr size_t kControlSizeBase = 22;  // + bNrInPins; bmControls follows it
// Selectors are one byte: bits past control 255 have none of their own.
constexpr unsigned kLastSelector = 255;

// One control's GET_LEN record (two bytes) and the Request Error Code record.
struct ControlRequests {
  uint8_t length[2] = {0, 0};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST getLen{};
  tagTS_CONTROL_REQUEST errorCode{};

  ControlRequests(const CourseEntity& e, uint8_t selector) {
    getLen = ClassRequest(kGetLen, selector, e.id, e.interface);
    getLen.pInBuffer = length;
    getLen.inLength = sizeof length;
    errorCode = RequestErrorCodeRequest(e.interface, &code);
  }
  // GET_LEN; a STALL reads the Request Error Code (never judged here).
  RETURN_CODE Ask(const RequestServices& services) {
    const RETURN_CODE got = services.send(getLen);
    if (got == kStalled) (void)services.send(errorCode);
    return got;
  }
  uint16_t Length() const { return static_cast<uint16_t>(length[0] | length[1] << 8); }
};

// GET_LEN's answer: its two bytes, holding a length a control can have (1 or more).
bool IsControlLength(RETURN_CODE got, uint16_t length) {
  return (static_cast<uint32_t>(got) & 0xFFFFu) == sizeof ControlRequests::length && length != 0;
}

void Info(const RequestServices& services, const char* text) { LogAt(services, TEST_STATUS_INFO, 0, "%s", text); }

void FailWithNumber(CourseEntity& e, uint32_t tag, const char* format, unsigned number) {
  char text[128];
  std::snprintf(text, sizeof text, format, number);
  FailCheck(e.services, e.status, tag, text);
}

enum class ControlEnd { Next, EndTest };

// A listed control: it must answer GET_LEN, and then the course's request,
// length and GET_INFO checks at the length it gave.
ControlEnd CheckListedControl(CourseEntity& e, uint8_t number) {
  const RequestServices& services = e.services;
  ControlRequests requests(e, number);
  const RETURN_CODE got = requests.Ask(services);
  if (!Failed(got))
    LogAt(services, TEST_STATUS_INFO, 0, "Extension Unit Control number %x is supported.", number);
  else if (got == kStalled)
    FailCheck(services, e.status, kTagExtensionMissing, "An expected Extension Unit Control is missing.");
  const InfoQuery query{e.id, e.interface, number, false, 0};
  const bool disabled = GetInfoDisabledByAutoMode(services, query);
  if (disabled) Info(services, "The Control is disabled due to Automatic Mode.");
  if (Failed(got)) return ControlEnd::Next;

  const uint16_t length = requests.Length();
  // A control is never exercised at a length it cannot have.
  if (!IsControlLength(got, length)) {
    LogAt(services, TEST_STATUS_ERROR, 0, "The request GET_LEN did not return the correct length.");
    FailCheck(services, e.status, kTagWrongLength, "Some of The requests does not return the correct size of parameter.");
    return ControlEnd::Next;
  }
  const bool asynchronous = GetInfoAsynchronous(services, query);
  if (asynchronous && !e.endpointOpen) {
    LogAt(services, TEST_STATUS_ABORT, 0, "Control is asynchronous, but there is no Interrupt Endpoint.");
    e.status |= TEST_STATUS_ABORT;
    return ControlEnd::EndTest;
  }
  if (!Failed(CheckRequestSupport(e.id, e.interface, kExtensionRequests, 1, number, length, services, asynchronous,
                                  e.statusLength, disabled, 1)))
    Info(services, "The Control supports all mandatory requests.");
  else
    FailCheck(services, e.status, kTagMandatoryRequests, "The Control does not support all mandatory requests\n");
  if (!Failed(CheckExtensionUnitRequestLengths(e.id, e.interface, kExtensionRequests, number, length, services,
                                               asynchronous, e.statusLength)))
    Info(services, "The data returned by the request have the correct size.");
  else
    FailCheck(services, e.status, kTagWrongLength, "Some of The requests does not return the correct size of parameter.");
  if (!Failed(CheckInfoMatchesSupport(services, query, kExtensionRequests, true)))
    Info(services, "GET_INFO matches supported Requests.");
  else
    FailCheck(services, e.status, kTagInfoMismatch, "GET_INFO does not match supported Requests\n");
  if (Failed(CheckInfoAsyncVsInterruptEndpoint(services, query, e.block)))
    FailCheck(services, e.status, kTagNoControlChangeInterrupt,
              "GET_INFO reported Asynchronous or Auto Update Control but there is no Interrupt Endpoint\n");
  return ControlEnd::Next;
}

// A control bmControls does not list must not answer GET_LEN.
void CheckUnlistedControl(CourseEntity& e, uint8_t number) {
  ControlRequests requests(e, number);
  const RETURN_CODE got = requests.Ask(e.services);
  if (!Failed(got))
    FailWithNumber(e, kTagExtensionUnlisted,
                   "Extension Unit Control number %x should not be supported(not listed in bmControls).", number);
  else if (got == kStalled)
    LogAt(e.services, TEST_STATUS_INFO, 0, "Extension Unit Control number %x is effectively not supported.", number);
}

// A bit set past bNumControls is a fault of the descriptor whether or not the control answers.
void CheckControlAboveCount(CourseEntity& e, uint8_t number) {
  FailWithNumber(e, kTagExtensionAboveCount,
                 "Extension Unit Control number %x should not be supported(no control above bNumControl should be "
                 "supported).",
                 number);
  ControlRequests requests(e, number);
  if (!Failed(requests.Ask(e.services)))
    LogAt(e.services, TEST_STATUS_ERROR, 0, "Extension Unit Control number %x is supported but is above bNumControl.",
          number);
}

// The walk over bmControls: only the bytes within the descriptor and the
// block are read (the descriptor test judges a bControlSize that overruns).
bool WalkExtensionUnit(CourseEntity& e) {
  const BlockView& block = e.block;
  const size_t sizeAt = kControlSizeBase + block.Field(e.entity, kNrInPinsOffset);
  // Both counts are signed bytes: a size of 0 or from 0x80 walks nothing, a
  // count from 0x80 lists no control.
  const auto controlSize = static_cast<int8_t>(block.Field(e.entity, sizeAt));
  const auto numControls = static_cast<int8_t>(block.Field(e.entity, kNumControlsOffset));
  unsigned unwalked = 0;
  for (int byte = 0; byte < controlSize; ++byte) {
    const size_t at = sizeAt + 1 + static_cast<size_t>(byte);
    if (!block.HasField(e.entity, at)) break;
    const uint8_t bits = block.Field(e.entity, at);
    for (unsigned bit = 0; bit < 8; ++bit) {
      const unsigned number = 8u * static_cast<unsigned>(byte) + bit + 1;
      if (number > kLastSelector) {
        unwalked += (bits >> bit) & 1u;
        continue;
      }
      const bool set = ((bits >> bit) & 1u) != 0;
      const bool counted = static_cast<int>(number) <= numControls;
      if (set && counted) {
        if (CheckListedControl(e, static_cast<uint8_t>(number)) == ControlEnd::EndTest) return false;
      } else if (!set) {
        CheckUnlistedControl(e, static_cast<uint8_t>(number));
      } else {
        CheckControlAboveCount(e, static_cast<uint8_t>(number));
      }
    }
  }
  if (unwalked != 0)
    LogAt(e.services, TEST_STATUS_INFO, 0,
          "%u bmControls bits lie past control selector 255 and are not walked: no selector names them.", unwalked);
  return true;
}

ControlTestRow MakeExtensionRow() {
  ControlTestRow row{};
  row.title = "Extension Unit Control Test Video";
  row.entityKind = kExtensionUnitKind;
  row.length = 2;
  row.entitySteps = WalkExtensionUnit;
  return row;
}

}  // namespace extension_unit

const ControlTestRow& ExtensionUnitRow() {
  static const ControlTestRow row = extension_unit::MakeExtensionRow();
  return row;
}

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_ExtensionUnitControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::ExtensionUnitRow(), false, context, deviceState, configurationIndex, versions,
                               otherSpeedConfigurationIndex, otherSpeed);
}
