// The Focus Auto control test (see focus_tests.h): the course up to its
// GET_INFO checks, then four SET_CUR trials on Focus Auto (a toggle, 2, a
// valid value and the other one) while reads wait for the focus controls'
// control change interrupts; after each trial the reads are cancelled and
// awaited before their buffers go.
#include <benchcore/Logger.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/focus_tests.h"
#include "videotests/pu_value_tests.h"
#include "videotests/relative_controls.h"
#include "videotests/status_routing.h"

namespace uvc {

namespace {

constexpr uint8_t kFocusAutoByte = 2;
constexpr uint8_t kFocusAutoMask = 0x02;
constexpr uint8_t kFocusAutoControlSize = 3;
constexpr uint8_t kFocusAbsoluteMask = 0x20;
constexpr uint8_t kFocusRelativeMask = 0x40;
// GET_CUR, SET_CUR, GET_INFO and GET_DEF.
constexpr uint8_t kFocusAutoRequests = 0xC3;
constexpr uint8_t kInvalidValue = 2;
constexpr uint8_t kOutOfRangeCode = 4;
constexpr uint8_t kAttributeValue = 0;
constexpr uint8_t kAttributeInfo = 1;
constexpr uint8_t kAttributeFailure = 2;
// What the row's hooks keep of step 9: a starting value was read, and it.
constexpr uint32_t kStartRead = 0x100;
constexpr uint32_t kStartValue = 0xFF;

constexpr const char* kNoInterruptsWithoutBuffer =
    "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated on "
    "SET_CUR\n";
constexpr const char* kNoInterruptsOnSet =
    "The control is asynchronous but no Control Change Interrupts are generated on SET_CUR\n";
constexpr const char* kValidRefused = "Focus Auto Control SET_CUR failed with a valid value.";
constexpr const char* kOutOfBoundNotice = "An interrupt was received with an Out-of-Bound request\n";

// Reads whose cancel did not end them in time, with their buffers: a read
// may still complete into its buffer, so both stay here until it has ended.
class StrandedReads {
 public:
  void Keep(std::vector<uint8_t> buffer, std::unique_ptr<StatusRead> read) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(kept_, [](auto& k) { return k.second->Wait(0) != kWaitTimedOut; });
    kept_.emplace_back(std::move(buffer), std::move(read));
  }
  size_t Count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::vector<uint8_t>, std::unique_ptr<StatusRead>>> kept_;
};

// Never destroyed: destroying a read still in flight would wait for it.
StrandedReads& Stranded() {
  static auto* reads = new StrandedReads;
  return *reads;
}

bool IsPacketOf(const uint8_t* packet, uint8_t terminal, uint8_t attribute, bool focusControls, bool focusAuto) {
  if (packet == nullptr || packet[0] != 1 || packet[1] != terminal || packet[2] != 0 || packet[4] != attribute)
    return false;
  const bool focus = packet[3] == kFocusAbsoluteSelector || packet[3] == kFocusRelativeSelector;
  return (focusControls && focus) || (focusAuto && packet[3] == kFocusAutoSelector);
}

// One read awaiting a focus control's interrupt during a trial.
struct TrialRead {
  std::vector<uint8_t> buffer;
  std::unique_ptr<StatusRead> read;  // declared after its buffer
  uint32_t tag;
  const char* text;
};

// The trial frame's state: the own buffer and the two reads, all three
// posted through one router, so each packet reaches the read of the control
// it names whichever read the endpoint gave it to.
struct Trial {
  explicit Trial(const RequestServices& services) : router(services) {}
  StatusRouter router;
  std::vector<uint8_t> own;
  TrialRead absolute{{}, nullptr, kTagFocusAbsoluteNoInfoChange,
                     "Focus Absolute Control did not send a Control Change Interrupt when Focus Auto value changed."};
  TrialRead relative{{}, nullptr, kTagFocusRelativeNoInfoChange,
                     "Focus Relative Control did not send a Control Change Interrupt when Focus Auto value changed."};
  RETURN_CODE set = 0;
  uint8_t stalledCode = 0;  // the Request Error Code read after an asynchronous write's STALL
  uint8_t* Own() { return own.empty() ? nullptr : own.data(); }
};

struct Terminal {
  bool absolute;
  bool relative;
};

Terminal FocusControlsOf(const CourseEntity& e) {
  const bool sized = e.block.Field(e.entity, kCameraControlSizeOffset) >= 1;
  const uint8_t bits = e.block.Field(e.entity, kCameraControlSizeOffset + 1);
  return {sized && (bits & kFocusAbsoluteMask) != 0, sized && (bits & kFocusRelativeMask) != 0};
}

void StartRead(const CourseEntity& e, const StatusRouter& router, uint8_t selector, TrialRead& r) {
  if (e.statusBuffer == nullptr) return;
  r.read = router.StartRead({e.id, selector}, r.buffer, e.statusLength);
}

// The Request Error Code read after a refused write: logged, or an abort line with the read's status.
void ReadAndLogCode(const RequestServices& services, CourseControl& c, const char* failedFormat) {
  const RETURN_CODE got = services.send(c.errorCode);
  if (Failed(got)) {
    LogAt(services, TEST_STATUS_ABORT, 0, failedFormat, static_cast<uint32_t>(got));
    return;
  }
  LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", c.code);
}

void CancelAll(const RequestServices& services) {
  if (services.cancelIo) services.cancelIo();
}

// Each started read awaited, absolute first; `judge` sees each packet received.
template <typename Judge>
void AwaitReads(const RequestServices& services, Trial& t, const Judge& judge) {
  for (TrialRead* r : {&t.absolute, &t.relative}) {
    if (r->read == nullptr) continue;
    if (r->read->Wait(kRequestTimeoutMs) == kWaitTimedOut) {
      LogAt(services, TEST_STATUS_ABORT, 0, "Asynchronous transfer (char) timed out.");
      CancelAll(services);
      continue;
    }
    if (r->read->Status() == kTransferTimedOut) {
      LogAt(services, TEST_STATUS_ABORT, 0, "USB Request timed out.");
      CancelAll(services);
      continue;
    }
    judge(*r);
  }
}

// The focus controls' packets of an accepted change: value or info changes.
void AwaitFocusChanges(CourseEntity& e, Trial& t) {
  AwaitReads(e.services, t, [&e](TrialRead& r) {
    const uint8_t* packet = r.buffer.data();
    if (!IsPacketOf(packet, e.id, kAttributeValue, true, false) && !IsPacketOf(packet, e.id, kAttributeInfo, true, false))
      FailCheck(e.services, e.status, r.tag, r.text);
  });
}

// A synchronous write refused: a STALL is a missing mandatory request (its
// code read and logged), a time-out a missing interrupt.
void SynchronousRefusal(CourseEntity& e, CourseControl& c, RETURN_CODE set) {
  if (set == kStalled) {
    FailCheck(e.services, e.status, kTagMandatoryRequests, "Video Control does not support the mandatory Request : SET_CUR.");
    ReadAndLogCode(e.services, c, "Error Status Control read failed. (status = 0x%08X)");
  } else if (set == kTransferTimedOut) {
    FailCheck(e.services, e.status, kTagNoControlChangeInterrupt, kNoInterruptsWithoutBuffer);
  }
}

// Trial 1: the toggle must be taken and announced.
void EvaluateToggle(CourseEntity& e, CourseControl& c, Trial& t) {
  if (!c.asynchronous) {
    if (Failed(t.set)) SynchronousRefusal(e, c, t.set);
  } else if (t.Own() == nullptr) {
    if (Failed(t.set)) FailCheck(e.services, e.status, kTagNoControlChangeInterrupt, kNoInterruptsWithoutBuffer);
  } else if (!IsPacketOf(t.Own(), e.id, kAttributeValue, true, true)) {
    FailCheck(e.services, e.status, kTagNoControlChangeInterrupt, kNoInterruptsOnSet);
  }
  if (!Failed(t.set)) AwaitFocusChanges(e, t);
}

// Trial 2: 2 must be refused by a STALL with "out of range".
void EvaluateInvalid(CourseEntity& e, CourseControl& c, Trial& t) {
  const RequestServices& services = e.services;
  uint8_t code = 0;
  if (!c.asynchronous) {
    if (t.set == kStalled) {
      const RETURN_CODE got = services.send(c.errorCode);
      if (Failed(got))
        LogAt(services, TEST_STATUS_ABORT, 0, "Unable to get error code. (status = 0x%08X)", static_cast<uint32_t>(got));
      else
        code = c.code;
    }
  } else if (IsPacketOf(t.Own(), e.id, kAttributeFailure, false, true)) {
    LogAt(services, TEST_STATUS_INFO, 0, "%s", kOutOfBoundNotice);
    code = t.own[5];
  } else if (t.set == kStalled) {
    // A STALL alone is also how an asynchronous control refuses a value out
    // of range: its code is then the one the Request Error Code Control gave
    // after the STALL, never taken to be 0 unread.
    code = t.stalledCode;
  }
  if (t.set == kStalled) {
    LogAt(services, TEST_STATUS_INFO, 0,
          "Attempt to SET_CUR with bad value returned a STALL (as expected)\n  Error code = %s (0x%02X).",
          RequestErrorCodeName(code), static_cast<unsigned>(code));
    if (code != kOutOfRangeCode) {
      LogAt(services, TEST_STATUS_ERROR, 0, "Unexpected error code for invalid value (expected 0x%02X).",
            static_cast<unsigned>(kOutOfRangeCode));
      FailCheck(services, e.status, kTagFocusAutoNotOutOfRange, nullptr);
    }
    return;
  }
  if (Failed(t.set)) {
    LogAt(services, TEST_STATUS_ABORT, 0, "Unexpected error returned by SET_CUR request. (status = 0x%08X)",
          static_cast<uint32_t>(t.set));
    return;
  }
  FailCheck(services, e.status, kTagFocusAutoTakesTwo,
            "Focus Auto Control setting a value > 1 succeeded (GET_CUR reported bogus value).");
  AwaitReads(services, t, [&](TrialRead& r) {
    if (IsPacketOf(r.buffer.data(), e.id, kAttributeInfo, true, false)) LogAt(services, TEST_STATUS_INFO, 0, "%s", kOutOfBoundNotice);
  });
}

// Trials 3 and 4: a valid value must be taken, announced and read back.
void EvaluateValid(CourseEntity& e, CourseControl& c, Trial& t, uint8_t value) {
  const RequestServices& services = e.services;
  if (!c.asynchronous) {
    if (Failed(t.set)) {
      FailCheck(services, e.status, kTagFocusAutoValidRefused, kValidRefused);
      SynchronousRefusal(e, c, t.set);
    }
  } else {
    if (t.Own() != nullptr && !IsPacketOf(t.Own(), e.id, kAttributeValue, false, true))
      FailCheck(services, e.status, kTagNoControlChangeInterrupt, kNoInterruptsOnSet);
    if (Failed(t.set)) FailCheck(services, e.status, kTagFocusAutoValidRefused, kValidRefused);
  }
  if (Failed(t.set)) return;
  AwaitFocusChanges(e, t);
  c.control.direction = 1;
  c.control.bRequest = kGetCur;
  const RETURN_CODE got = services.send(c.control);
  if (Failed(got)) {
    if (got == kStalled) (void)services.send(c.errorCode);
    return;
  }
  const uint8_t back = *static_cast<const uint8_t*>(c.control.pInBuffer);
  if ((back != 0) != (value != 0)) FailCheck(services, e.status, kTagFocusAutoValidRefused, kValidRefused);
}

enum class TrialKind { Toggle, Invalid, Valid };

// One trial in its frame; false when a read could not be cancelled in time
// (the whole test ends, the read and its buffer kept until it ends).
bool RunTrial(CourseEntity& e, CourseControl& c, TrialKind kind, uint8_t value, const char* lineFormat) {
  const RequestServices& services = e.services;
  (void)Refresh(services, true);
  LogAt(services, TEST_STATUS_INFO, 0, lineFormat, static_cast<unsigned>(value));
  (void)Refresh(services, true);
  Trial t(services);
  if (e.statusBuffer != nullptr) t.own.assign(StatusBufferBytes(e.statusLength), 0);
  const Terminal focus = FocusControlsOf(e);
  if (focus.absolute) StartRead(e, t.router, kFocusAbsoluteSelector, t.absolute);
  if (focus.relative) StartRead(e, t.router, kFocusRelativeSelector, t.relative);

  uint8_t out = value;
  if (c.asynchronous) {
    ValueBytes bytes;
    bytes.size = 1;
    bytes.bytes[0] = value;
    t.set = SetCurExpectInterrupt(t.router.ServicesFor({e.id, kFocusAutoSelector}), c.control, t.Own(), e.statusLength,
                                  bytes, &t.stalledCode);
  } else {
    c.control.direction = 0;
    c.control.bRequest = kSetCur;
    c.control.pOutBuffer = &out;
    t.set = services.send(c.control);
  }
  c.control.pOutBuffer = nullptr;  // the value lives no longer than this write

  switch (kind) {
    case TrialKind::Toggle: EvaluateToggle(e, c, t); break;
    case TrialKind::Invalid: EvaluateInvalid(e, c, t); break;
    case TrialKind::Valid: EvaluateValid(e, c, t, value); break;
  }

  uint32_t lastError = 0;
  const bool cancelled = services.cancelIoChecked ? services.cancelIoChecked(lastError) : (CancelAll(services), true);
  if (!cancelled) {
    LogAt(services, TEST_STATUS_ERROR, 0, "CancelIo() failed. Error=%u", lastError);
    if (kind == TrialKind::Invalid) (void)Refresh(services, true);
  }
  bool ended = true;
  for (TrialRead* r : {&t.absolute, &t.relative})
    if (r->read != nullptr && !CancelReadAndWait(services, *r->read, kRequestTimeoutMs)) ended = false;
  if (ended) return true;
  for (TrialRead* r : {&t.absolute, &t.relative})
    if (r->read != nullptr) Stranded().Keep(std::move(r->buffer), std::move(r->read));
  return false;
}

// Between trials 2 and 3: the current value; a failed read ends the test.
bool ReadCurrentValue(CourseEntity& e, CourseControl& c, uint8_t& current) {
  const RequestServices& services = e.services;
  LogAt(services, TEST_STATUS_INFO, 0, "Getting the current value of Focus Auto Control.");
  c.control.direction = 1;
  c.control.bRequest = kGetCur;
  const RETURN_CODE got = services.send(c.control);
  if (got == kStalled) {
    uint8_t code = 0;
    const RETURN_CODE read = services.send(c.errorCode);
    if (Failed(read))
      LogAt(services, TEST_STATUS_ABORT, 0, "Unable to get error code. (status = 0x%08X)", static_cast<uint32_t>(read));
    else
      code = c.code;
    LogAt(services, TEST_STATUS_ABORT, 0, "GET_CUR returned a STALL (error code = %u - %s", static_cast<unsigned>(code),
          RequestErrorCodeName(code));
    return false;
  }
  if (Failed(got)) {
    LogAt(services, TEST_STATUS_ABORT, 0, "GET_CUR failed unexpectedly. (status=0x%08X)", static_cast<uint32_t>(got));
    return false;
  }
  current = *static_cast<const uint8_t*>(c.control.pInBuffer);
  return true;
}

void FocusAutoTrials(CourseEntity& e, CourseControl& c) {
  const uint8_t start = (e.rowFlags & kStartRead) != 0 ? static_cast<uint8_t>(e.rowFlags & kStartValue) : 0;
  const auto end = [&e] { e.endTest = true; };
  if (!RunTrial(e, c, TrialKind::Toggle, start == 0 ? 1 : 0,
                "Call SET_CUR(%u) in order to confirm that a Control Change Interrupt is sent."))
    return end();
  if (!RunTrial(e, c, TrialKind::Invalid, kInvalidValue, "Call SET_CUR(%u). (Invalid value)")) return end();
  uint8_t current = 0;
  if (!ReadCurrentValue(e, c, current)) return end();
  if (!RunTrial(e, c, TrialKind::Valid, current == 0 ? 1 : 0, "Call SET_CUR(%u). (valid value)")) return end();
  if (!RunTrial(e, c, TrialKind::Valid, current != 0 ? 1 : 0, "Call SET_CUR(%u). (other valid value)")) return end();
}

void KeepStartingValue(CourseEntity& e, std::span<const uint8_t> value) {
  e.rowFlags = kStartRead | value[0];
  if (value[0] > 1) FailCheck(e.services, e.status, kTagFocusAutoInvalidCurrent, "GET_CUR reported invalid value (>1).");
}

ControlTestRow MakeFocusAutoRow() {
  ControlTestRow row = CameraTerminalRow("Focus Auto Control Test Video", kFocusAutoSelector, kFocusAutoMask, 1, false);
  row.controlByte = kFocusAutoByte;
  row.smallestControlSize = kFocusAutoControlSize;
  row.supportedText = "Focus Auto Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Focus Auto Control is effectively supported.";
  row.missingText = "The expected control Focus, Auto is missing.";
  row.shouldNotBeSupportedText = "The Focus Auto Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Focus Auto Control is not supported.";
  row.requestMask = kFocusAutoRequests;
  row.currentChecks = KeepStartingValue;
  row.valueSteps = FocusAutoTrials;
  return row;
}

}  // namespace

bool CancelReadAndWait(const RequestServices& services, StatusRead& read, uint32_t milliseconds) {
  read.Cancel();
  if (read.Wait(milliseconds) != kWaitTimedOut) return true;
  LogAt(services, TEST_STATUS_ABORT, 0, "CancelIo() failed: event timed out.");
  return false;
}

size_t StrandedReadCount() { return Stranded().Count(); }

const ControlTestRow& FocusAutoTestRow() {
  static const ControlTestRow row = MakeFocusAutoRow();
  return row;
}

}  // namespace uvc

bool UvcHelper_CancelReadAndWait(CXhciHelper* helper, CTSEvent* event, uint32_t milliseconds) {
  if (helper == nullptr || event == nullptr) return false;
  if (CXhciTestServices* ts = helper->GetTestServices()) ts->CancelIo(event->GetOverlapped());
  if (event->WaitOnEvent(milliseconds) != uvc::kWaitTimedOut) return true;
  if (KXLogger* logger = helper->GetLogger())
    logger->DoWrite(TEST_STATUS_ABORT, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_ABORT), nullptr,
                    "CancelIo() failed: event timed out.");
  return false;
}

// It keeps the course's status word, which StopTest merges with what the logger collected.
KX_VIDEO_CONTROL_TEST(UVC_FocusAutoControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::FocusAutoTestRow(), false, context, deviceState, configurationIndex, versions,
                               otherSpeedConfigurationIndex, otherSpeed);
}
