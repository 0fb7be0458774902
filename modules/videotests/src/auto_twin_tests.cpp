// The cross-check of an automatic twin and the control it holds (see auto_twin_tests.h).
#include "videotests/auto_twin_tests.h"

#include <algorithm>
#include <array>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/set_cur.h"

namespace uvc {

// Named, not anonymous: the module is built in unity batches.
namespace twin_steps {

constexpr uint8_t kManual = 0;
constexpr uint8_t kAutomatic = 1;
constexpr uint8_t kOutOfBoundMode = 2;
constexpr uint8_t kWrongStateCode = 2;
constexpr uint32_t kCodeVerbosity = 3;
// The row flag that keeps the held control's asynchronous flag.
constexpr uint32_t kHeldAsynchronous = 0x01;

constexpr uint8_t kVideoControlStatus = 1;
constexpr uint8_t kControlChange = 0;
constexpr uint8_t kInfoChange = 1;
constexpr size_t kPacketSize = 6;

constexpr const char* kNoInterrupts =
    "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated on "
    "SET_CUR\n";

void Info(const RequestServices& services, const char* text) { LogAt(services, TEST_STATUS_INFO, 0, "%s", text); }

void ReadAndLogCode(const RequestServices& services, CourseControl& c) {
  (void)services.send(c.errorCode);
  LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", c.code);
}

// A one-byte GET of the twin into `value`; a STALL reads the Request Error Code (unlogged).
RETURN_CODE GetMode(const RequestServices& services, CourseControl& c, uint8_t bRequest, uint8_t& value) {
  c.control.direction = 1;
  c.control.bRequest = bRequest;
  const RETURN_CODE got = services.send(c.control);
  if (!Failed(got)) value = *static_cast<const uint8_t*>(c.control.pInBuffer);
  else if (got == kStalled) (void)services.send(c.errorCode);
  return got;
}

// SET_CUR of a mode with one status read pending over it.
RETURN_CODE SwitchTo(CourseEntity& e, CourseControl& c, uint8_t mode) {
  if (e.statusBuffer != nullptr) std::fill_n(e.statusBuffer, e.statusLength, uint8_t{0});
  const RETURN_CODE set = SetCurExpectInterrupt(e.services, c.control, e.statusBuffer, e.statusLength,
                                                EncodeValue(mode), nullptr);
  c.control.pOutBuffer = nullptr;
  return set;
}

// The held control's record, of its own selector and length.
struct HeldRecord {
  std::array<uint8_t, 4> in{};
  std::array<uint8_t, 4> out{};
  tagTS_CONTROL_REQUEST control{};

  HeldRecord(const CourseEntity& e, const AutoTwinSpec& spec) {
    control = ClassRequest(kGetCur, spec.heldSelector, e.id, e.interface);
    control.pInBuffer = in.data();
    control.inLength = spec.heldLength;
    control.pOutBuffer = out.data();
    control.outLength = spec.heldLength;
  }
};

// SET_CUR with a read of the status endpoint pending over it, awaited
// (5000 ms) only when the SET_CUR was taken; the SET_CUR's result.
RETURN_CODE SetWithPendingRead(const RequestServices& services, tagTS_CONTROL_REQUEST& control, uint16_t length) {
  std::vector<uint8_t> packet(std::max<size_t>(length, kPacketSize), 0);
  std::unique_ptr<StatusRead> read = services.newRead ? services.newRead() : nullptr;
  if (read != nullptr && Failed(read->Start(packet.data(), static_cast<uint32_t>(packet.size())))) read.reset();
  const RETURN_CODE set = services.send(control);
  if (read != nullptr && !Failed(set) && read->Wait(kRequestTimeoutMs) == kWaitTimedOut) services.cancelIo();
  return set;
}

// The held control written with the value it holds; the SET_CUR's result.
RETURN_CODE WriteHeld(CourseEntity& e, const AutoTwinSpec& spec, bool manual) {
  const RequestServices& services = e.services;
  HeldRecord held(e, spec);
  (void)services.send(held.control);  // GET_CUR into `in`
  std::copy(held.in.begin(), held.in.end(), held.out.begin());
  held.control.direction = 0;
  held.control.bRequest = kSetCur;
  if ((e.rowFlags & kHeldAsynchronous) == 0) return services.send(held.control);
  if (spec.heldWrite == HeldWrite::PendingRead) return SetWithPendingRead(services, held.control, e.statusLength);
  std::vector<uint8_t> status(std::max<size_t>(e.statusLength, kPacketSize), 0);
  AsyncExpectation expectation;
  expectation.statusBuffer = e.statusBuffer != nullptr ? status.data() : nullptr;
  expectation.statusLength = e.statusLength;
  expectation.successExpected = manual;
  return SetCurAsyncBuffer(services, &held.control, {held.out.data(), spec.heldLength}, expectation);
}

void CheckManualWrite(CourseEntity& e, CourseControl& c, const AutoTwinSpec& spec) {
  const RETURN_CODE set = WriteHeld(e, spec, true);
  if (!Failed(set)) {
    Info(e.services, spec.texts.acceptsManual);
    return;
  }
  FailCheck(e.services, e.status, spec.tags.refusedManual, spec.texts.refusedManual);
  if (set == kStalled) ReadAndLogCode(e.services, c);
}

void CheckAutomaticWrite(CourseEntity& e, CourseControl& c, const AutoTwinSpec& spec, const char* accepted) {
  const RequestServices& services = e.services;
  const RETURN_CODE set = WriteHeld(e, spec, false);
  if (!Failed(set)) {
    FailCheck(services, e.status, spec.tags.takenAuto, accepted);
    return;
  }
  Info(services, spec.texts.refusedAuto);
  if (set != kStalled) return;
  (void)services.send(c.errorCode);
  LogRequestErrorCode(services, TEST_STATUS_INFO, c.code, kCodeVerbosity);
  if (spec.uvc15 && c.code != kWrongStateCode) FailCheck(services, e.status, spec.tags.notWrongState, nullptr);
}

enum class Switched { Refused, NoBuffer, Judged };

// A switch and, when a status buffer holds its packet, the packet's check.
Switched Switch(CourseEntity& e, CourseControl& c, const AutoTwinSpec& spec, uint8_t mode, uint8_t mask,
                const char* refused, const char* mismatch) {
  if (Failed(SwitchTo(e, c, mode))) {
    FailCheck(e.services, e.status, spec.tags.switchRefused, refused);
    return Switched::Refused;
  }
  if (e.statusBuffer == nullptr) return Switched::NoBuffer;
  if (!IsHeldInfoChange(e.statusBuffer, e.id, spec.heldSelector, mask, mode == kAutomatic)) {
    FailCheck(e.services, e.status, spec.tags.noInfoChange, mismatch);
    if (mode == kAutomatic) FailCheck(e.services, e.status, spec.tags.notAutoUpdate, nullptr);
  }
  return Switched::Judged;
}

// Found on: off, write taken; on again, write refused.
void OrderA(CourseEntity& e, CourseControl& c, const AutoTwinSpec& spec) {
  const AutoTwinTexts& t = spec.texts;
  if (Switch(e, c, spec, kManual, kInfoDisabledByAuto, t.switchOffRefusedFirst, t.noInfoChangeFirst) !=
      Switched::Refused)
    CheckManualWrite(e, c, spec);
  if (Switch(e, c, spec, kAutomatic, kInfoDisabledByAuto, t.switchRefused, t.noInfoChangeOn) == Switched::Refused)
    return;
  CheckAutomaticWrite(e, c, spec, t.acceptedAutoA);
}

// Found off (or unreadable): on, write refused; off again, write taken.
void OrderB(CourseEntity& e, CourseControl& c, const AutoTwinSpec& spec) {
  const AutoTwinTexts& t = spec.texts;
  if (Switch(e, c, spec, kAutomatic, spec.orderBOnMask, t.switchRefused, t.noInfoChangeOrderB) == Switched::Judged)
    CheckAutomaticWrite(e, c, spec, t.acceptedAutoB);
  if (Switch(e, c, spec, kManual, kInfoDisabledByAuto, t.switchRefused, t.noInfoChangeOrderB) != Switched::Judged)
    return;
  CheckManualWrite(e, c, spec);
}

// Step 15 of the twin: its own mode written back (an asynchronous twin
// awaiting its packet).
void WriteBackMode(CourseEntity& e, CourseControl& c) {
  if (!c.asynchronous) {
    (void)WriteBackCurrent(e, c);
    return;
  }
  const uint8_t mode = c.current.empty() ? 0 : c.current[0];
  if (Failed(SwitchTo(e, c, mode)) && e.statusBuffer == nullptr)
    FailCheck(e.services, e.status, kTagNoControlChangeInterrupt, kNoInterrupts);
}

void CheckDefaultMode(CourseEntity& e, CourseControl& c, const AutoTwinSpec& spec) {
  const RequestServices& services = e.services;
  uint8_t def = 0;
  const RETURN_CODE got = GetMode(services, c, kGetDef, def);
  if (got == kStalled) {
    FailCheck(services, e.status, kTagMandatoryRequests, "Video Control does not support the mandatory Request : GET_DEF.");
    LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", c.code);
    return;
  }
  if (!Failed(got) && def > kAutomatic) FailCheck(services, e.status, spec.tags.invalidDefault, "GET_DEF reported invalid value.");
}

void CheckOutOfBoundMode(CourseEntity& e, CourseControl& c, const AutoTwinSpec& spec) {
  const RETURN_CODE set = c.asynchronous ? SwitchTo(e, c, kOutOfBoundMode)
                                         : SetCurAndVerify<uint8_t>(e.services, c.control, c.errorCode, kOutOfBoundMode);
  c.control.pOutBuffer = nullptr;
  if (!Failed(set))
    FailCheck(e.services, e.status, spec.tags.outOfBound,
              "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value).");
}

}  // namespace twin_steps

bool TwinToManual(CourseEntity& e, const TwinPreStep& step) {
  constexpr uint8_t kControlSizeOffset = 7;
  constexpr uint8_t kSmallestTwinSize = 2;
  const RequestServices& services = e.services;
  if (e.block.Field(e.entity, kControlSizeOffset) < kSmallestTwinSize ||
      (e.block.Field(e.entity, kControlSizeOffset + 1 + step.twinByte) & step.twinMask) == 0) {
    twin_steps::Info(services, step.noTwin);
    return true;
  }
  uint8_t mode = 0;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST record = ClassRequest(kGetCur, step.twinSelector, e.id, e.interface);
  record.pInBuffer = &mode;
  record.inLength = 1;
  record.outLength = 1;
  const RETURN_CODE got = services.send(record);
  if (got == kStalled) {
    tagTS_CONTROL_REQUEST errorCode = RequestErrorCodeRequest(e.interface, &code);
    (void)services.send(errorCode);
    LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", code);
    return true;
  }
  if (Failed(got)) return true;
  if (mode == twin_steps::kManual) {
    twin_steps::Info(services, step.alreadyManual);
    return true;
  }
  const RETURN_CODE set =
      SetCurExpectInterrupt(services, record, e.statusBuffer, e.statusLength, EncodeValue(twin_steps::kManual), nullptr);
  if (Failed(set) && e.statusBuffer == nullptr) FailCheck(services, e.status, step.noInterruptTag, step.noInterrupt);
  return true;
}

bool IsHeldInfoChange(const uint8_t* packet, uint8_t unit, uint8_t heldSelector, uint8_t mask, bool on) {
  if (packet[0] != twin_steps::kVideoControlStatus || packet[1] != unit || packet[2] != twin_steps::kControlChange ||
      packet[3] != heldSelector || packet[4] != twin_steps::kInfoChange)
    return false;
  return ((packet[5] & mask) != 0) == on;
}

void CheckTwinMode(CourseEntity& e, std::span<const uint8_t> value, const AutoTwinSpec& spec) {
  if (value[0] > twin_steps::kAutomatic) FailCheck(e.services, e.status, spec.tags.invalidCurrent, "GET_CUR returned an invalid value.");
}

bool HeldAsynchronous(CourseEntity& e, const AutoTwinSpec& spec) {
  const bool asynchronous = GetInfoAsynchronous(e.services, {e.id, e.interface, spec.heldSelector, false, 0});
  if (asynchronous) e.rowFlags |= twin_steps::kHeldAsynchronous;
  return asynchronous;
}

void AutoTwinSteps(CourseEntity& e, CourseControl& c, const AutoTwinSpec& spec) {
  twin_steps::WriteBackMode(e, c);
  twin_steps::CheckDefaultMode(e, c, spec);
  twin_steps::CheckOutOfBoundMode(e, c, spec);
  uint8_t mode = twin_steps::kOutOfBoundMode;  // what a mode that cannot be read counts as
  (void)twin_steps::GetMode(e.services, c, kGetCur, mode);
  if (mode == twin_steps::kAutomatic)
    twin_steps::OrderA(e, c, spec);
  else
    twin_steps::OrderB(e, c, spec);
}

}  // namespace uvc
