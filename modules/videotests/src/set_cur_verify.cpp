// SET_CUR and verify: write a value, read it back, compare the part asked.
#include <cstring>

#include "videotests/control_checks.h"

namespace uvc {

namespace {

constexpr uint32_t kVerifyCodeVerbosity = 3;

}  // namespace

bool PartCameBack(const tagTS_CONTROL_REQUEST& control, RETURN_CODE moved, const ValueBytes& value,
                  ComparedPart part) {
  const auto* in = static_cast<const uint8_t*>(control.pInBuffer);
  const size_t end = part.offset + part.size;
  if (in == nullptr || end > value.size || end > control.inLength || static_cast<uint32_t>(moved) < end) return false;
  return std::memcmp(in + part.offset, value.bytes.data() + part.offset, part.size) == 0;
}

RETURN_CODE SetCurAndVerifyBytes(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                                 tagTS_CONTROL_REQUEST& errorCode, const ValueBytes& value, ComparedPart compared,
                                 bool announce) {
  if (announce) {
    Show(services, "Video Control 0x%02X (id = 0x%02X): SET_CUR 0x%s.\n", control.wValue >> 8, control.wIndex >> 8,
         HexDigits(ShowBytes(value.View())).c_str());
  }
  ValueBytes out = value;  // the request carries the member's own copy
  control.direction = 0;
  control.bRequest = kSetCur;
  control.pOutBuffer = out.bytes.data();
  RETURN_CODE verdict = kFailed;
  const RETURN_CODE set = services.send(control);
  if (Failed(set)) {
    LogAt(services, TEST_STATUS_INFO, 0, "The SET_CUR Request did not succeed.");
    if (set == kStalled) {
      (void)services.send(errorCode);
      LogStalledSetCurCode(services, static_cast<const uint8_t*>(errorCode.pInBuffer), kVerifyCodeVerbosity);
    }
    // The record is left addressed for GET_CUR after any call.
    control.direction = 1;
    control.bRequest = kGetCur;
  } else {
    control.direction = 1;
    control.bRequest = kGetCur;
    const RETURN_CODE get = services.send(control);
    if (Failed(get)) {
      // After a STALL the Request Error Code read's own outcome is what tells
      // a control that never answers.
      const RETURN_CODE status = get == kStalled ? services.send(errorCode) : get;
      if (status == kTransferTimedOut) {
        LogAt(services, TEST_STATUS_ERROR, 0,
              "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated "
              "on SET_CUR\n");
        if (services.assertUsb2) services.assertUsb2(TEST_STATUS_FAIL, kTagNoControlChangeInterrupt);
      }
    } else if (PartCameBack(control, get, value, compared)) {
      verdict = 0;
    } else {
      LogAt(services, TEST_STATUS_ERROR, 0,
            "The SET Request did not STALL but the value has not been updated by the control\n");
    }
  }
  (void)Refresh(services);
  return verdict;
}

}  // namespace uvc
