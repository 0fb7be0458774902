// The Auto-Exposure passes of the exposure time and iris tests (see
// exposure_passes.h), and the relative controls' tries.
#include "videotests/exposure_passes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/linked_interrupts.h"
#include "videotests/set_cur.h"
#include "videotests/status_set.h"

namespace uvc {

namespace aepass {
namespace {

constexpr uint8_t kCameraBmControls = 15;
constexpr uint64_t kBitmapBits = 0xFF;
constexpr uint8_t kWrongState = 2;
// Every read buffer holds at least one whole packet.
constexpr size_t kSmallestBuffer = 8;

constexpr const char* kUnableToSet = "Unable to set a valid value to the Auto Exposure Mode Control.";

struct Move {
  uint8_t from;
  uint8_t to;
};
// The moves that also carry the other kind of control between hand and
// automatic setting: exposure time tests catch the iris on them, iris
// tests the exposure time.
constexpr Move kIrisMovesFirst[] = {{kAeAuto, kAeManual}, {kAeAperturePriority, kAeShutterPriority}};
constexpr Move kIrisMovesSecond[] = {{kAeManual, kAeAuto}, {kAeShutterPriority, kAeAperturePriority}};
constexpr Move kExposureMovesFirst[] = {{kAeAuto, kAeManual}, {kAeShutterPriority, kAeAperturePriority}};
constexpr Move kExposureMovesSecond[] = {{kAeManual, kAeAuto}, {kAeAperturePriority, kAeShutterPriority}};

bool IsMove(std::span<const Move> moves, uint8_t from, uint8_t to) {
  return std::any_of(moves.begin(), moves.end(), [&](const Move& m) { return m.from == from && m.to == to; });
}

void Info(const RequestServices& services, const char* text) { LogAt(services, TEST_STATUS_INFO, 0, "%s", text); }

// A one-byte request of the terminal's mode control (or GET_INFO of another).
struct ByteRequests {
  uint8_t in = 0;
  uint8_t out = 0;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control;
  tagTS_CONTROL_REQUEST errorCode;

  ByteRequests(const CourseEntity& e, uint8_t selector)
      : control(ClassRequest(kGetCur, selector, e.id, e.interface)),
        errorCode(RequestErrorCodeRequest(e.interface, &code)) {
    control.pInBuffer = &in;
    control.inLength = 1;
    control.pOutBuffer = &out;
    control.outLength = 1;
  }
  RETURN_CODE Get(const RequestServices& services, uint8_t bRequest) {
    control.direction = 1;
    control.bRequest = bRequest;
    return services.send(control);
  }
  RETURN_CODE Set(const RequestServices& services, uint8_t value) {
    control.direction = 0;
    control.bRequest = kSetCur;
    out = value;
    return services.send(control);
  }
};

void LogCode(const RequestServices& services, CodeLine line, uint8_t code) {
  if (line == CodeLine::Helper)
    LogRequestErrorCodeAt(services, TEST_STATUS_INFO, &code, 3);
  else
    LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", code);
}

// A STALL's Request Error Code, read and logged.
void ReadAndLogCode(const RequestServices& services, ByteRequests& r, CodeLine line) {
  (void)services.send(r.errorCode);
  LogCode(services, line, r.code);
}

uint8_t Bitmap(const CourseEntity& e) { return static_cast<uint8_t>(e.functionState & kBitmapBits); }

bool Lists(const CourseEntity& e, const AeDependent& d) { return TerminalLists(e.block, e.entity, d); }

bool IsIris(const AeDependent& d) { return d.selector == kIrisAbsoluteSelector || d.selector == kIrisRelativeSelector; }

// The controls a move catches, in the table's order: the order in which a
// camera reports the held controls, so that the read a missing report
// leaves empty names its control.
std::vector<const AeDependent*> Caught(const CourseEntity& e, const ExposurePass& pass, bool second, uint8_t from,
                                       uint8_t to) {
  std::vector<const AeDependent*> caught;
  const bool otherMoves = pass.iris ? IsMove(second ? kExposureMovesSecond : kExposureMovesFirst, from, to)
                                    : IsMove(second ? kIrisMovesSecond : kIrisMovesFirst, from, to);
  for (const AeDependent& d : AeDependents()) {
    if (!Lists(e, d) && d.selector != pass.selector) continue;
    const bool own = IsIris(d) == pass.iris;
    if (!own && !otherMoves) continue;
    if (!second && pass.noExposureRelativeFirstRead && d.selector == kExposureTimeRelativeSelector) continue;
    caught.push_back(&d);
  }
  return caught;
}


const char* MissingText(const ExposurePass& pass, const AeDependent& d, bool second) {
  if (!second && d.selector == kExposureTimeRelativeSelector && pass.firstExposureRelativeText != nullptr)
    return pass.firstExposureRelativeText;
  return d.missingText;
}

bool IsHandMode(uint8_t mode, bool iris) {
  return mode == kAeManual || mode == (iris ? kAeAperturePriority : kAeShutterPriority);
}
bool IsAutomaticMode(uint8_t mode, bool iris) {
  return mode == kAeAuto || mode == (iris ? kAeShutterPriority : kAeAperturePriority);
}

// An info change of the terminal from one of the four controls; for a
// relative test its bValue bit 2 must say what the new mode makes of that
// control: disabled where the mode sets it. (A move between the priority
// modes frees one kind of control and hands the other to the device: each
// reports its own state, never the state of the test's own kind.)
bool IsModeInfoChange(const uint8_t* packet, uint8_t id, bool judgeState, uint8_t mode) {
  const bool iris = packet[3] == kIrisAbsoluteSelector || packet[3] == kIrisRelativeSelector;
  const bool exposure = packet[3] == kExposureTimeAbsoluteSelector || packet[3] == kExposureTimeRelativeSelector;
  if (packet[0] != 1 || packet[1] != id || packet[2] != 0 || !(iris || exposure) || packet[4] != 1) return false;
  return !judgeState || ((packet[5] & 0x04) != 0) == !IsHandMode(mode, iris);
}

// One read of the status endpoint per caught control, each into its own buffer.
struct ModeReads {
  std::vector<std::vector<uint8_t>> buffers;  // before the reads: a read in flight is ended first
  std::vector<std::unique_ptr<StatusRead>> reads;
  std::vector<const AeDependent*> controls;
  std::vector<RETURN_CODE> outcomes;  // each read's status, or 0x80005001 when it timed out
};

void StartReads(const CourseEntity& e, ModeReads& reads, const std::vector<const AeDependent*>& caught) {
  if (e.statusBuffer == nullptr || !e.services.newRead) return;
  const size_t size = std::max<size_t>(e.statusLength, kSmallestBuffer);
  reads.buffers.reserve(caught.size());
  for (const AeDependent* d : caught) {
    reads.buffers.emplace_back(size, 0);
    std::unique_ptr<StatusRead> read = e.services.newRead();
    if (read == nullptr || Failed(StartOwnRead(*read, reads.buffers.back().data(), e.statusLength))) {
      reads.buffers.pop_back();
      continue;
    }
    reads.reads.push_back(std::move(read));
    reads.controls.push_back(d);
  }
}

// The reads are awaited as soon as the mode's SET_CUR was taken, before the
// mode is read back: under virtual time the read-back would reach the
// camera before the controller served the reads, and a synchronous
// control's report, due at once, would be gone with it. What each read
// ended with is judged only once the read-back succeeded.
void AwaitReads(const CourseEntity& e, ModeReads& reads) {
  for (size_t i = 0; i < reads.reads.size(); ++i) {
    if (reads.reads[i]->Wait(kRequestTimeoutMs) != kWaitTimedOut) {
      reads.outcomes.push_back(reads.reads[i]->Status());
      continue;
    }
    reads.outcomes.push_back(kWaitTimedOut);
    if (e.services.cancelIo) e.services.cancelIo();
  }
}

void CheckReads(CourseEntity& e, const ExposurePass& pass, const ModeReads& reads, bool second, uint8_t mode) {
  for (size_t i = 0; i < reads.outcomes.size(); ++i) {
    if (reads.outcomes[i] == kWaitTimedOut) {
      LogAt(e.services, TEST_STATUS_ERROR, 0, "Asynchronous transfer (char) timed out.");
      continue;
    }
    if (!Failed(reads.outcomes[i]) && IsModeInfoChange(reads.buffers[i].data(), e.id, pass.relative, mode)) continue;
    FailCheck(e.services, e.status, reads.controls[i]->tag, MissingText(pass, *reads.controls[i], second));
  }
}

// The first pass wants each control's info change to report the state the
// new mode gives it; the second takes any info change.
void CheckSet(CourseEntity& e, const ExposurePass& pass, UVC_STATUS_TRANSFER_SET& set,
              const std::vector<const AeDependent*>& caught, bool second, uint8_t mode) {
  for (const AeDependent* d : caught) {
    const bool disabled = second || !IsHandMode(mode, IsIris(*d));
    if (!StatusSet_FindInfoChange(e.services, set, e.id, d->selector, disabled, !second))
      FailCheck(e.services, e.status, d->tag, MissingText(pass, *d, second));
  }
}

// Items 6 to 11 of a pass (the move itself): true when the mode's SET_CUR
// and its read-back were taken (a read-back that shows another mode too).
bool MoveMode(CourseEntity& e, const ExposurePass& pass, ByteRequests& mode, uint8_t from, uint8_t to, bool second,
              bool modeAutoUpdate, bool controlAutoUpdate) {
  const RequestServices& services = e.services;
  const std::vector<const AeDependent*> caught = Caught(e, pass, second, from, to);
  UVC_STATUS_TRANSFER_SET set;
  ModeReads reads;
  if (pass.statusSet) {
    UvcHelper_StatusTransferSetInit(set, services, e.statusLength, second || controlAutoUpdate);
    const auto expected = static_cast<int>(caught.size() + (modeAutoUpdate ? 1 : 0));
    LogAt(services, TEST_STATUS_INFO, 0,
          second ? "Setting AUTO EXPOSURE MODE control to auto: expecting %d interrupt%s"
                 : "Setting AUTO EXPOSURE MODE control to manual: expecting %d interrupt%s",
          expected, expected == 1 ? "" : "s");
    (void)Refresh(services);
    (void)UvcHelper_StatusTransferSetStart(set, static_cast<uint32_t>(expected));
  } else {
    StartReads(e, reads, caught);
  }
  const auto endPass = [&] {
    if (pass.statusSet) {
      if (services.cancelIo) services.cancelIo();
      UvcHelper_StatusTransferSetRelease(set);
    }
  };
  const RETURN_CODE moved = mode.Set(services, to);
  if (pass.statusSet) (void)UvcHelper_StatusTransferSetWaitAll(set);
  if (!pass.statusSet && !Failed(moved)) AwaitReads(e, reads);
  if (Failed(moved)) {
    LogAt(services, TEST_STATUS_ERROR, 0, "%s", kUnableToSet);
    if (moved == kStalled) ReadAndLogCode(services, mode, pass.codes);
    endPass();
    return false;
  }
  const RETURN_CODE got = mode.Get(services, kGetCur);
  // The exposure time (absolute) test judges the packets after a stalled
  // read-back in its first pass; every other failure ends the pass.
  const bool judgeAfterStall = pass.statusSet && !second && got == kStalled;
  if (Failed(got) && !judgeAfterStall) {
    LogAt(services, TEST_STATUS_ERROR, 0, "%s", kUnableToSet);
    if (got == kStalled) {
      if (pass.statusSet)
        ReadAndLogCode(services, mode, pass.codes);
      else
        (void)services.send(mode.errorCode);
    }
    endPass();
    return false;
  }
  if (pass.statusSet) {
    CheckSet(e, pass, set, caught, second, to);
  } else {
    CheckReads(e, pass, reads, second, to);
  }
  endPass();
  // A mode read back other than the one set is said, and the pass goes on
  // to its checks of the control.
  if (!Failed(got) && mode.in != to) LogAt(services, TEST_STATUS_ERROR, 0, "%s", kUnableToSet);
  return true;
}

// The mode a pass moves to, or 0 when the bitmap has neither.
uint8_t HandModeFrom(uint8_t current, uint8_t bitmap, bool iris) {
  const uint8_t priority = iris ? kAeAperturePriority : kAeShutterPriority;
  const uint8_t order[2] = {current == kAeAuto ? priority : kAeManual, current == kAeAuto ? kAeManual : priority};
  for (const uint8_t mode : order)
    if ((bitmap & mode) != 0) return mode;
  return 0;
}
uint8_t AutomaticModeFrom(uint8_t current, uint8_t bitmap, bool iris) {
  const uint8_t priority = iris ? kAeShutterPriority : kAeAperturePriority;
  const uint8_t order[2] = {current == kAeManual ? priority : kAeAuto, current == kAeManual ? kAeAuto : priority};
  for (const uint8_t mode : order)
    if ((bitmap & mode) != 0) return mode;
  return 0;
}

// Item 4 of the first pass and item 5 of the second: D2 and D3 in GET_INFO.
void CheckAutoInfo(CourseEntity& e, const ExposurePass& pass, bool first) {
  const RequestServices& services = e.services;
  ByteRequests info(e, pass.selector);
  const RETURN_CODE got = info.Get(services, kGetInfo);
  if (Failed(got)) {
    if (first && pass.statusSet)
      LogAt(services, TEST_STATUS_INFO, 0, "EXPOSURE TIME (ABSOLUTE) control GET_INFO request failed.");
    if (got == kStalled) ReadAndLogCode(services, info, pass.codes);
    return;
  }
  const bool disabled = (info.in & kInfoDisabledByAuto) != 0;
  const bool autoUpdate = (info.in & kInfoAutoUpdate) != 0;
  if (disabled && autoUpdate) return;
  if (pass.infoText != nullptr) {
    FailCheck(services, e.status, pass.infoTag, pass.infoText);
    return;
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "GET_INFO must have D2 (Disabled) and D3 (AutoUpdate) bits set when the control is in Auto Mode (INFO "
                "= 0x%02X: D2=%d, D3=%d)\n",
                info.in, disabled ? 1 : 0, autoUpdate ? 1 : 0);
  FailCheck(services, e.status, pass.infoTag, text);
}

}  // namespace
}  // namespace aepass

void HandModePass(CourseEntity& e, const ExposurePass& pass, bool modeAutoUpdate, bool controlAutoUpdate) {
  using namespace aepass;
  const RequestServices& services = e.services;
  ByteRequests mode(e, kAeModeSelector);
  const RETURN_CODE res = mode.Get(services, kGetRes);
  if (!Failed(res)) {
    e.functionState = (e.functionState & ~kBitmapBits) | mode.in;
  } else {
    if (pass.statusSet) Info(services, "AUTO EXPOSURE MODE control GET_RES request failed.");
    if (res == kStalled) ReadAndLogCode(services, mode, pass.resCode);
  }
  const RETURN_CODE got = mode.Get(services, kGetCur);
  if (Failed(got)) {
    if (pass.statusSet) Info(services, "AUTO EXPOSURE MODE control GET_CUR request failed.");
    if (got == kStalled) ReadAndLogCode(services, mode, pass.codes);
    return;
  }
  const uint8_t current = mode.in;
  if (IsHandMode(current, pass.iris)) {
    Info(services, pass.manualText);
    return;
  }
  if (pass.autoText != nullptr) Info(services, pass.autoText);
  CheckAutoInfo(e, pass, true);
  const uint8_t target = HandModeFrom(current, Bitmap(e), pass.iris);
  if (target == 0 || (e.functionState & kNoHandMode) != 0) {
    e.functionState |= kNoHandMode;
    Info(services, pass.noHandText);
    return;
  }
  (void)MoveMode(e, pass, mode, current, target, false, modeAutoUpdate, controlAutoUpdate);
}

bool AutomaticModePass(CourseEntity& e, const ExposurePass& pass, bool modeAutoUpdate) {
  using namespace aepass;
  const RequestServices& services = e.services;
  ByteRequests mode(e, kAeModeSelector);
  const RETURN_CODE got = mode.Get(services, kGetCur);
  if (Failed(got)) {
    if (got == kStalled) ReadAndLogCode(services, mode, pass.codes);
    return false;
  }
  const uint8_t current = mode.in;
  if (IsAutomaticMode(current, pass.iris)) {
    Info(services, pass.alreadyAutoText);
    return false;
  }
  const uint8_t target = AutomaticModeFrom(current, Bitmap(e), pass.iris);
  if (target == 0 || (e.functionState & kNoAutomaticMode) != 0) {
    e.functionState |= kNoAutomaticMode;
    Info(services, pass.noAutoText);
    return false;
  }
  return MoveMode(e, pass, mode, current, target, true, modeAutoUpdate, true);
}

void CheckInfoInAuto(CourseEntity& e, const ExposurePass& pass) { aepass::CheckAutoInfo(e, pass, false); }

void JudgeWriteInAuto(CourseEntity& e, const ExposurePass& pass, RETURN_CODE set, uint32_t takenTag,
                      const char* takenText, const char* refusedText, bool uvc15) {
  const RequestServices& services = e.services;
  if (!Failed(set)) {
    FailCheck(services, e.status, takenTag, takenText);
    return;
  }
  // Only a STALL is a refusal with a Request Error Code to judge.
  if (set != kStalled) return;
  if (refusedText != nullptr) aepass::Info(services, refusedText);
  aepass::ByteRequests r(e, pass.selector);
  (void)services.send(r.errorCode);
  LogRequestErrorCodeAt(services, TEST_STATUS_INFO, &r.code, 3);
  if (uvc15 && r.code != aepass::kWrongState) FailCheck(services, e.status, kTagAutoAdjustedNotWrongState, nullptr);
}

void RelativeTryValue(CourseEntity& e, CourseControl& c, const RelativeRun& run, uint8_t value, RelativeTry kind) {
  const RequestServices& services = e.services;
  c.current[0] = value;
  const bool twinListed = (e.block.Field(e.entity, aepass::kCameraBmControls) & run.twinMask) != 0;
  std::vector<uint8_t> twinBuffer;
  std::unique_ptr<StatusRead> twinRead;
  if (twinListed && e.statusBuffer != nullptr && services.newRead) {
    twinBuffer.assign(std::max<size_t>(e.statusLength, aepass::kSmallestBuffer), 0);
    twinRead = services.newRead();
    if (twinRead != nullptr && Failed(StartOwnRead(*twinRead, twinBuffer.data(), e.statusLength))) twinRead.reset();
  }
  RETURN_CODE set = 0;
  if (c.asynchronous) {
    if (e.statusBuffer != nullptr) std::fill_n(e.statusBuffer, std::max<size_t>(e.statusLength, aepass::kSmallestBuffer), 0);
    set = SetCurExpectInterrupt(services, c.control, e.statusBuffer, e.statusLength, EncodeValue(value), nullptr);
    c.control.pOutBuffer = nullptr;
    // An invalid value refused with a STALL changes nothing, so no value
    // change is due (at most a failure change follows the refusal).
    const bool invalidRefused = kind == RelativeTry::Invalid && set == kStalled;
    if (e.statusBuffer != nullptr && !invalidRefused) {
      if (!IsControlChangeOf(e.statusBuffer, e.id, run.twinSelector, run.selector))
        FailCheck(services, e.status, kTagNoControlChangeInterrupt,
                  kind == RelativeTry::Saved ? run.savedNoPacketText : run.asyncNoPacketText);
    } else if (kind == RelativeTry::Saved && Failed(set)) {
      FailCheck(services, e.status, kTagNoControlChangeInterrupt,
                "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not "
                "generated on SET_CUR\n");
    }
  } else {
    uint8_t out = value;
    c.control.direction = 0;
    c.control.bRequest = kSetCur;
    c.control.pOutBuffer = &out;
    c.control.outLength = 1;
    set = services.send(c.control);
    c.control.pOutBuffer = nullptr;
  }
  const bool stalled = !c.asynchronous && set == kStalled;
  const auto logCode = [&] {
    (void)services.send(c.errorCode);
    LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", c.code);
  };
  switch (kind) {
    case RelativeTry::Saved:
      if (stalled) {
        FailCheck(services, e.status, kTagMandatoryRequests, "Video Control does not support the mandatory Request : SET_CUR.");
        logCode();
      } else if (!c.asynchronous && set == kTransferTimedOut) {
        FailCheck(services, e.status, kTagNoControlChangeInterrupt,
                  "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not "
                  "generated on SET_CUR\n");
      }
      break;
    case RelativeTry::Invalid:
      if (!Failed(set)) {
        FailCheck(services, e.status, run.outOfBoundTag, "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value).");
      } else if (stalled) {
        aepass::Info(services, run.stalledInvalidText);
        logCode();
      }
      break;
    case RelativeTry::Valid:
      if (Failed(set)) {
        FailCheck(services, e.status, run.validTag,
                  c.asynchronous ? "SET_CUR failed with a valid value." : "SET_CUR  failed with a valid value\n");
        if (stalled) {
          if (run.validStallTextToo) aepass::Info(services, run.stalledInvalidText);
          logCode();
        }
      } else if (!c.asynchronous) {
        aepass::Info(services, value == 1 && run.successOne != nullptr ? run.successOne
                                                                        : "The control successly set a valid value.");
      }
      break;
  }
  if (Failed(set) || twinRead == nullptr) return;
  if (twinRead->Wait(kRequestTimeoutMs) == kWaitTimedOut) {
    LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer (char) timed out.");
    if (services.cancelIo) services.cancelIo();
    return;
  }
  const RETURN_CODE status = twinRead->Status();
  if (Failed(status) || !IsControlChangeOf(twinBuffer.data(), e.id, run.twinSelector, run.selector))
    FailCheck(services, e.status, run.twinTag, run.twinText);
}

}  // namespace uvc
