/*
 * Tests which requests a control answers and compares that with the set it must support.
 * CheckRequestSupport first reads the current value and writes it back with SET_CUR, directly or
 * through the asynchronous helper, then sends the seven GET requests in turn. The judging
 * functions turn each result into log lines and a verdict, depending on whether the request is
 * mandatory, optional or not expected. One SupportCheck carries the buffers and the last Request
 * Error Code through the whole call. A failure is remembered but does not stop the remaining
 * requests.
 */
#include "videotests/request_support.h"

#include <array>
#include <cstring>
#include <vector>

#include "videotests/frame.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace {

// The Request Error Code of an invalid request: what a control must answer
// after stalling a request it does not have to support.
constexpr uint8_t kInvalidRequestCode = 0x07;
// The verbosity of the Request Error Code lines; the other lines of these checks pass 0.
constexpr uint32_t kErrorCodeVerbosity = 3;

// The rule by which a SET_CUR result is judged: Mandatory fails on any failure, Optional cannot
// fail, and NotExpected fails only on a stall without the invalid request code.
enum class SetCurBranch { Mandatory, Optional, NotExpected };

// The state of one call: the records, the buffers and the last Request
// Error Code read (a failed read leaves it as it was).
class SupportCheck {
 public:
  // The three value buffers have the same length and start as zeros, so ReadCurrentValue can copy
  // one into another without changing a size. The services are kept by reference and must outlive
  // the object.
  SupportCheck(const RequestServices& services, uint8_t entity, uint8_t interface, uint8_t selector,
               uint16_t valueLength, uint16_t statusLength)
      : services_(services),
        interface_(interface),
        entity_(entity),
        selector_(selector),
        readBuffer_(valueLength, 0),
        writeBuffer_(valueLength, 0),
        asyncValue_(valueLength, 0),
        statusBuffer_(statusLength, 0) {}

  // Both buffers are attached whatever the direction, so one method serves SET_CUR and the GET
  // requests. Answers go to the read buffer, apart from the bytes that SET_CUR sends.
  RETURN_CODE Send(uint8_t bRequest) {
    tagTS_CONTROL_REQUEST control = ClassRequest(bRequest, selector_, entity_, interface_);
    control.pInBuffer = readBuffer_.data();
    control.inLength = static_cast<uint16_t>(readBuffer_.size());
    control.pOutBuffer = writeBuffer_.data();
    control.outLength = static_cast<uint16_t>(writeBuffer_.size());
    return services_.send(control);
  }

  // GET_CUR, whose answer the SET_CUR writes back.
  void ReadCurrentValue() {
    (void)Send(kGetCur);
    // The result of GET_CUR is ignored: if it stored nothing, the SET_CUR sends the initial zeros.
    // The asynchronous helper takes its own copy of the value beside the request.
    writeBuffer_ = readBuffer_;
    asyncValue_ = readBuffer_;
  }

  RETURN_CODE SetCurSynchronous() { return Send(kSetCur); }

  // Builds a SET_CUR without a read buffer and passes it on with what the helper is to expect:
  // success, a number of interrupts and a status buffer of the given length.
  RETURN_CODE SetCurAsynchronous(uint32_t interrupts) {
    tagTS_CONTROL_REQUEST control = ClassRequest(kSetCur, selector_, entity_, interface_);
    control.pOutBuffer = writeBuffer_.data();
    control.outLength = static_cast<uint16_t>(writeBuffer_.size());
    AsyncExpectation expectation;
    // data() of an empty vector need not be null, so a status length of 0 is turned into a null
    // pointer here.
    expectation.statusBuffer = statusBuffer_.empty() ? nullptr : statusBuffer_.data();
    expectation.statusLength = static_cast<uint16_t>(statusBuffer_.size());
    expectation.successExpected = true;
    expectation.interrupts = static_cast<int32_t>(interrupts);
    return SetCurAsyncBuffer(services_, &control, asyncValue_, expectation);
  }

  RETURN_CODE GetInfoRequest() {
    uint8_t info = 0;
    return GetInfo(services_, interface_, entity_, selector_, info);
  }

  // The answer is read into a local and stored only on success. Until a read succeeds the code is
  // 0, which does not count as "invalid request".
  uint8_t ReadErrorCode() {
    uint8_t answer = 0;
    if (!Failed(services_.send(RequestErrorCodeRequest(interface_, &answer)))) errorCode_ = answer;
    return errorCode_;
  }

  void ReadAndLogErrorCode() {
    LogRequestErrorCode(services_, TEST_STATUS_INFO, ReadErrorCode(), kErrorCodeVerbosity);
  }

  // After a stall of a request the control need not support: it must say
  // "invalid request".
  bool StallAnsweredInvalidRequest(const char* name, bool logCode) {
    // Either call reads the code that is compared below; logCode only decides whether it is also
    // logged.
    if (logCode)
      ReadAndLogErrorCode();
    else
      (void)ReadErrorCode();
    if (errorCode_ == kInvalidRequestCode) return true;
    LogAt(services_, TEST_STATUS_ERROR, 0,
          "Video Control does not support the request : %s but the Request Error Code Control does not answer "
          "invalid request.",
          name);
    return false;
  }

 private:
  const RequestServices& services_;
  uint8_t interface_;
  uint8_t entity_;
  uint8_t selector_;
  std::vector<uint8_t> readBuffer_;
  std::vector<uint8_t> writeBuffer_;
  std::vector<uint8_t> asyncValue_;
  std::vector<uint8_t> statusBuffer_;
  uint8_t errorCode_ = 0;
};

// The two timeout lines differ only in their ending, a period here and a line break in the next
// one. This one serves the mandatory and optional SET_CUR, and there only the synchronous
// transfer.
void LogTimeoutWithStop(const RequestServices& services, const char* name) {
  LogAt(services, TEST_STATUS_ERROR, 0, "Control is asynchronous but %s does not complete in less than 10 ms.", name);
}

void LogTimeoutWithNewline(const RequestServices& services, const char* name) {
  LogAt(services, TEST_STATUS_ERROR, 0, "Control is asynchronous but %s does not complete in less than 10 ms\n", name);
}

// The order decides. A control held by an automatic mode is not expected to take SET_CUR even if
// its mandatory bit is set, and the mandatory bit wins over the optional flag.
SetCurBranch ChooseBranch(uint8_t mandatory, uint8_t setCurOptional, uint8_t disabledByAutoMode) {
  if (disabledByAutoMode != 0) return SetCurBranch::NotExpected;
  if ((mandatory & kMandatorySetCur) != 0) return SetCurBranch::Mandatory;
  if (setCurOptional != 0) return SetCurBranch::Optional;
  return SetCurBranch::NotExpected;
}

// The SET_CUR of a control that must support it: any failure fails.
bool JudgeMandatorySetCur(const RequestServices& services, SupportCheck& check, bool asynchronous,
                          RETURN_CODE result) {
  if (!Failed(result)) {
    // An asynchronous success passes without a line from this function.
    if (!asynchronous) LogAt(services, TEST_STATUS_INFO, 0, "Video Control supports the mandatory request : SET_CUR.");
    return true;
  }
  if (asynchronous)
    LogAt(services, TEST_STATUS_ERROR, 0,
          "The Control is asynchronous but does not generate Control Change Interrupts: SET_CUR.");
  else
    LogAt(services, TEST_STATUS_ERROR, 0, "Video Control does not support the mandatory request : SET_CUR.");
  // The code is extra detail in the log: whatever it says, the mandatory request has already
  // failed.
  if (result == kStalled)
    check.ReadAndLogErrorCode();
  else if (result == kTransferTimedOut && !asynchronous)
    LogTimeoutWithStop(services, "SET_CUR");
  return false;
}

// The SET_CUR of a control that may support it: informational only.
void JudgeOptionalSetCur(const RequestServices& services, SupportCheck& check, bool asynchronous,
                         RETURN_CODE result) {
  // The outcome only picks the wording. RunSetCurStep counts an optional SET_CUR as passed in
  // every case, even after a timeout logged as an error.
  const bool supported = !Failed(result);
  if (asynchronous)
    LogAt(services, TEST_STATUS_INFO, 0,
          supported ? "The Control supports the optional Request SET_CUR."
                    : "The Control does not support the optional Request SET_CUR.");
  else
    LogAt(services, TEST_STATUS_INFO, 0,
          supported ? "Video Control supports the optional request : SET_CUR."
                    : "Video Control does not support the optional request : SET_CUR.");
  if (result == kStalled)
    check.ReadAndLogErrorCode();
  else if (result == kTransferTimedOut && !asynchronous)
    LogTimeoutWithStop(services, "SET_CUR");
}

// The SET_CUR of a control that need not support it (or is held by an
// automatic mode): a stall must come with "invalid request".
bool JudgeUnexpectedSetCur(const RequestServices& services, SupportCheck& check, bool asynchronous,
                           RETURN_CODE result) {
  if (!Failed(result)) {
    LogAt(services, TEST_STATUS_INFO, 0, "Video Control supports a non-mandatory request : SET_CUR.");
    return true;
  }
  if (!asynchronous) LogAt(services, TEST_STATUS_INFO, 0, "Video Control does not support the request : SET_CUR.");
  // The only way to fail here. The code is logged for an asynchronous control and merely read and
  // compared for a synchronous one.
  if (result == kStalled) return check.StallAnsweredInvalidRequest("SET_CUR", asynchronous);
  if (result == kTransferTimedOut) LogTimeoutWithNewline(services, "SET_CUR");
  return true;
}

// The current value must be read first, or SET_CUR would send the initial zeros instead of the
// control's own value.
bool RunSetCurStep(const RequestServices& services, SupportCheck& check, SetCurBranch branch, bool asynchronous,
                   uint32_t interrupts) {
  check.ReadCurrentValue();
  // A SET_CUR that is not expected goes out with one expected interrupt in place of the caller's
  // count. Only the asynchronous path uses the number.
  const uint32_t expected = branch == SetCurBranch::NotExpected ? 1 : interrupts;
  const RETURN_CODE result = asynchronous ? check.SetCurAsynchronous(expected) : check.SetCurSynchronous();
  switch (branch) {
    case SetCurBranch::Mandatory: return JudgeMandatorySetCur(services, check, asynchronous, result);
    case SetCurBranch::Optional: JudgeOptionalSetCur(services, check, asynchronous, result); return true;
    case SetCurBranch::NotExpected: return JudgeUnexpectedSetCur(services, check, asynchronous, result);
  }
  return true;
}

// One GET request judged against the mandatory set.
bool JudgeGet(const RequestServices& services, SupportCheck& check, const char* name, bool isMandatory,
              RETURN_CODE result) {
  // A mandatory GET fails on any error; the error code or timeout line only adds detail.
  if (isMandatory) {
    if (!Failed(result)) {
      LogAt(services, TEST_STATUS_INFO, 0, "Video Control supports the mandatory request : %s.", name);
      return true;
    }
    LogAt(services, TEST_STATUS_ERROR, 0, "Video Control does not support the mandatory request : %s.", name);
    if (result == kStalled)
      check.ReadAndLogErrorCode();
    else if (result == kTransferTimedOut)
      LogTimeoutWithNewline(services, name);
    return false;
  }
  if (!Failed(result)) {
    LogAt(services, TEST_STATUS_INFO, 0, "Video Control supports the non-mandatory request : %s.", name);
    return true;
  }
  LogAt(services, TEST_STATUS_INFO, 0, "Video Control does not support the request : %s.", name);
  // A request outside the mandatory set may be missing, but a stall must be explained by the
  // "invalid request" code. Other failures, a timeout among them, pass.
  if (result == kStalled) return check.StallAnsweredInvalidRequest(name, false);
  if (result == kTransferTimedOut) LogTimeoutWithNewline(services, name);
  return true;
}

// The order in which the GET requests run after the SET_CUR step. GET_INFO is the one sent through
// GetInfoRequest instead of Send.
constexpr std::array<uint8_t, 7> kGetRequests = {kGetCur, kGetMin, kGetMax, kGetRes, kGetLen, kGetInfo, kGetDef};

}  // namespace

// Finds a request's bit in the mandatory mask. An unknown code gives 0, so a test against the mask
// treats it as not mandatory.
uint8_t MandatoryBit(uint8_t bRequest) {
  switch (bRequest) {
    case kGetCur: return kMandatoryGetCur;
    case kSetCur: return kMandatorySetCur;
    case kGetMin: return kMandatoryGetMin;
    case kGetMax: return kMandatoryGetMax;
    case kGetRes: return kMandatoryGetRes;
    case kGetLen: return kMandatoryGetLen;
    case kGetInfo: return kMandatoryGetInfo;
    case kGetDef: return kMandatoryGetDef;
    default: return 0;
  }
}

RETURN_CODE CheckRequestSupport(uint8_t entity, uint8_t interface, uint8_t mandatory, uint8_t setCurOptional,
                                uint8_t selector, uint16_t valueLength, const RequestServices& services,
                                uint8_t asynchronous, uint16_t statusLength, uint8_t disabledByAutoMode,
                                uint32_t controlChangeInterrupts) {
  SupportCheck check(services, entity, interface, selector, valueLength, statusLength);
  // Any nonzero asynchronous value selects the asynchronous path. A failed SET_CUR still lets the
  // GET requests run.
  bool passed = RunSetCurStep(services, check, ChooseBranch(mandatory, setCurOptional, disabledByAutoMode),
                              asynchronous != 0, controlChangeInterrupts);
  (void)Refresh(services);
  for (const uint8_t request : kGetRequests) {
    const RETURN_CODE result = request == kGetInfo ? check.GetInfoRequest() : check.Send(request);
    // From here passed can only turn false, so a later good answer cannot hide an earlier failure.
    if (!JudgeGet(services, check, RequestName(request), (mandatory & MandatoryBit(request)) != 0, result))
      passed = false;
    (void)Refresh(services);
  }
  return passed ? 0 : kFailed;
}

}  // namespace uvc
