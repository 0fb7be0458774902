// The automatic twin tests (see auto_twin_tests.h): the one engine of the
// twin rows' hooks (the flags of both controls, the twin's own values and the
// two orders of switches); the pre-step of a held control's test; and the
// rows of the temperature auto and contrast auto tests and of the
// temperature test, whose hooks switch the twin off first and bound the
// temperature's range.
#include "videotests/auto_twin_tests.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/pu_value_tests.h"
#include "videotests/set_cur.h"
#include "videotests/status_endpoint.h"

namespace uvc {
// Named, not anonymous: the module is built in unity batches.
namespace twin_steps {

constexpr uint8_t kManual = 0;
constexpr uint8_t kAutomatic = 1;
constexpr uint8_t kOutOfBoundMode = 2;
constexpr uint8_t kWrongStateCode = 2;
constexpr uint32_t kCodeVerbosity = 3;
constexpr size_t kPacketSize = 6;

constexpr uint8_t kVideoControlStatus = 1;
constexpr uint8_t kControlChange = 0;

// The flags a twin row's hooks keep in `CourseEntity::rowFlags`.
constexpr uint32_t kTwinAsynchronous = 0x01;  // A
constexpr uint32_t kHeldAsynchronous = 0x02;  // S
constexpr uint32_t kTwinAutoUpdate = 0x04;    // U
constexpr uint32_t kHeldAutoUpdate = 0x08;    // T

constexpr const char* kNoInterrupts =
    "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated on "
    "SET_CUR\n";

void Info(const RequestServices& services, const char* text) { LogAt(services, TEST_STATUS_INFO, 0, "%s", text); }

void LogCode(const RequestServices& services, uint8_t code) {
  LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", code);
}

void ReadAndLogCode(const RequestServices& services, CourseControl& c) {
  (void)services.send(c.errorCode);
  LogCode(services, c.code);
}

const char* TrueFalse(bool flag) { return flag ? "true" : "false"; }

// "<NAME><control> control uses the Status Interrupt Endpoint (...)".
void LogEndpointUse(const RequestServices& services, const char* name, const char* control, bool autoUpdate,
                    bool asynchronous) {
  LogAt(services, TEST_STATUS_INFO, 0, "%s%s control %s the Status Interrupt Endpoint (autoupdate=%s, asynch=%s)", name,
        control, autoUpdate || asynchronous ? "uses" : "does NOT use", TrueFalse(autoUpdate), TrueFalse(asynchronous));
}

// A flag that needs the status endpoint, on a function without one: the
// abort line, and the whole test ends.
bool EndWithoutEndpoint(CourseEntity& e, const char* text) {
  LogAt(e.services, TEST_STATUS_ABORT, 0, "%s", text);
  e.status |= TEST_STATUS_ABORT;
  return false;
}


// The held control's info change with the twin's mode in bit `mask` of its
// new GET_INFO; the status type whole or by its low nibble.
bool HeldInfoChange(const uint8_t* packet, uint8_t unit, uint8_t heldSelector, uint8_t mask, bool on, bool wholeType) {
  const bool typeMatches = wholeType ? packet[0] == kVideoControlStatus : (packet[0] & 0x0F) == kVideoControlStatus;
  if (!typeMatches || packet[1] != unit || packet[2] != kControlChange || packet[3] != heldSelector ||
      packet[4] != kAttributeInfo)
    return false;
  return ((packet[5] & mask) != 0) == on;
}

// One unit's cross-check: the course's records, the test's AutoTwinSpec and the status
// buffers (null without the class-specific endpoint descriptor).
struct TwinRun {
  CourseEntity& e;
  CourseControl& c;
  const AutoTwinSpec& spec;
  uint8_t* first;
  uint8_t* second;  // order B's switch back when switches are counted

  bool Flag(uint32_t flag) const { return (e.rowFlags & flag) != 0; }
  bool Counted() const { return spec.switching == TwinSwitching::CountedInterrupts; }
  const RequestServices& Services() const { return e.services; }
};

// A one-byte GET of the twin into `value`; a STALL reads the Request Error Code (unlogged).
RETURN_CODE GetMode(TwinRun& r, uint8_t bRequest, uint8_t& value) {
  r.c.control.direction = 1;
  r.c.control.bRequest = bRequest;
  const RETURN_CODE got = r.Services().send(r.c.control);
  if (!Failed(got))
    value = *static_cast<const uint8_t*>(r.c.control.pInBuffer);
  else if (got == kStalled)
    (void)r.Services().send(r.c.errorCode);
  return got;
}

// SET_CUR of a mode with one status read pending over it.
RETURN_CODE PendingSwitch(TwinRun& r, uint8_t mode) {
  if (r.e.statusBuffer != nullptr) std::fill_n(r.e.statusBuffer, r.e.statusLength, uint8_t{0});
  const RETURN_CODE set = SetCurExpectInterrupt(r.Services(), r.c.control, r.e.statusBuffer, r.e.statusLength,
                                                EncodeValue(mode), nullptr);
  r.c.control.pOutBuffer = nullptr;  // the value lives no longer than this write
  return set;
}

// SET_CUR of a mode: synchronous (no interrupts) with a read-back, else
// asynchronous awaiting `interrupts` packets, the last one in `buffer`
// (cleared first, so that an earlier packet is never taken for this one's).
RETURN_CODE CountedSwitch(TwinRun& r, uint8_t mode, int32_t interrupts, uint8_t* buffer) {
  const RequestServices& services = r.Services();
  LogAt(services, TEST_STATUS_INFO, 0, "Setting %s AUTO control to %u.", r.spec.texts.flagName, mode);
  if (interrupts == 0) return SetCurAndVerify<uint8_t>(services, r.c.control, r.c.errorCode, mode);
  if (buffer != nullptr) std::fill_n(buffer, StatusBufferBytes(r.e.statusLength), 0);
  const AsyncExpectation expectation{buffer, r.e.statusLength, nullptr, true, interrupts};
  const RETURN_CODE set = SetCurAsync<uint8_t>(services, &r.c.control, &mode, expectation);
  r.c.control.pOutBuffer = nullptr;
  return set;
}

// ---- the held control's write checks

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
RETURN_CODE WriteHeld(TwinRun& r, bool manual) {
  const RequestServices& services = r.Services();
  const AutoTwinSpec& spec = r.spec;
  HeldRecord held(r.e, spec);
  (void)services.send(held.control);  // GET_CUR into `in`
  std::copy(held.in.begin(), held.in.end(), held.out.begin());
  held.control.direction = 0;
  held.control.bRequest = kSetCur;
  if (!r.Flag(kHeldAsynchronous)) return services.send(held.control);
  if (spec.heldWrite == HeldWrite::PendingRead) return SetWithPendingRead(services, held.control, r.e.statusLength);
  std::vector<uint8_t> status(StatusBufferBytes(r.e.statusLength), 0);
  AsyncExpectation expectation;
  expectation.statusBuffer = r.e.statusBuffer != nullptr ? status.data() : nullptr;
  expectation.statusLength = r.e.statusLength;
  expectation.successExpected = manual;
  return SetCurAsyncBuffer(services, &held.control, {held.out.data(), spec.heldLength}, expectation);
}

void CheckManualWrite(TwinRun& r) {
  const RETURN_CODE set = WriteHeld(r, true);
  if (!Failed(set)) {
    Info(r.Services(), r.spec.texts.acceptsManual);
    return;
  }
  FailCheck(r.Services(), r.e.status, r.spec.tags.refusedManual, r.spec.texts.refusedManual);
  if (set == kStalled) ReadAndLogCode(r.Services(), r.c);
}

void CheckAutomaticWrite(TwinRun& r, const char* accepted) {
  const RequestServices& services = r.Services();
  const RETURN_CODE set = WriteHeld(r, false);
  if (!Failed(set)) {
    FailCheck(services, r.e.status, r.spec.tags.takenAuto, accepted);
    return;
  }
  Info(services, r.spec.texts.refusedAuto);
  if (set != kStalled) return;
  (void)services.send(r.c.errorCode);
  LogRequestErrorCode(services, TEST_STATUS_INFO, r.c.code, kCodeVerbosity);
  // UVC 1.5 names the code of a control held by an automatic mode.
  if (r.spec.uvc15 && r.c.code != kWrongStateCode) FailCheck(services, r.e.status, r.spec.tags.notWrongState, nullptr);
}

// ---- the switches of the two orders

enum class Step : uint8_t { A1, A3, B1, B3 };

struct Switched {
  bool taken;
  bool buffered;  // the switch's packet had a status buffer to land in
};

bool SwitchesOn(Step step) { return step == Step::A3 || step == Step::B1; }
bool OfOrderA(Step step) { return step == Step::A1 || step == Step::A3; }

const char* NoInfoChangeText(const AutoTwinTexts& texts, Step step) {
  if (step == Step::A1) return texts.noInfoChangeFirst;
  return step == Step::A3 ? texts.noInfoChangeOn : texts.noInfoChangeOrderB;
}

void ReportNoInfoChange(TwinRun& r, Step step) {
  FailCheck(r.Services(), r.e.status, r.spec.tags.noInfoChange, NoInfoChangeText(r.spec.texts, step));
  if (SwitchesOn(step) && r.spec.tags.notAutoUpdate != 0)
    FailCheck(r.Services(), r.e.status, r.spec.tags.notAutoUpdate, nullptr);
}

// A switch with one read pending: every refusal reported; the packet, when
// a status buffer holds it, must be the held control's info change.
Switched SwitchWithPendingRead(TwinRun& r, Step step) {
  const bool on = SwitchesOn(step);
  if (Failed(PendingSwitch(r, on ? kAutomatic : kManual))) {
    const AutoTwinTexts& t = r.spec.texts;
    FailCheck(r.Services(), r.e.status, r.spec.tags.switchRefused,
              step == Step::A1 ? t.switchOffRefusedFirst : t.switchRefused);
    return {false, false};
  }
  if (r.e.statusBuffer == nullptr) return {true, false};
  const uint8_t mask = step == Step::B1 ? r.spec.orderBOnMask : kInfoDisabledByAuto;
  if (!IsHeldInfoChange(r.e.statusBuffer, r.e.id, r.spec.heldSelector, mask, on)) ReportNoInfoChange(r, step);
  return {true, true};
}

// Whether the counted switch's packet tells of it: in order A the held
// control's info change where the held control is AutoUpdate, or the twin's
// own value change where the twin is asynchronous; in order B the held
// control's info change alone.
bool CountedPacketTells(const TwinRun& r, const uint8_t* packet, Step step) {
  const bool on = SwitchesOn(step);
  if (!OfOrderA(step)) {
    const bool wholeType = step == Step::B1 || r.spec.wholeTypeOnSwitchBack;
    return HeldInfoChange(packet, r.e.id, r.spec.heldSelector, kInfoDisabledByAuto, on, wholeType);
  }
  if (r.Flag(kHeldAutoUpdate) && HeldInfoChange(packet, r.e.id, r.spec.heldSelector, kInfoDisabledByAuto, on, false))
    return true;
  const bool ownChange = (packet[0] & 0x0F) == kVideoControlStatus && packet[1] == r.e.id &&
                         packet[2] == kControlChange && packet[3] == r.spec.twinSelector &&
                         packet[4] == kAttributeValue;
  return ownChange && r.Flag(kTwinAsynchronous);
}

void ReportCountedRefusal(TwinRun& r, uint8_t mode) {
  char text[96];
  std::snprintf(text, sizeof text, "SET_CUR did not Succeed with a valid value %u (GET_CUR Reported Bogus value).",
                mode);
  FailCheck(r.Services(), r.e.status, r.spec.tags.switchRefused, text);
}

// A switch as the flags count its packets: order A awaits one packet per
// flag that announces one (the switch off at most one, none: synchronous),
// order B one plus one from an asynchronous twin; only the held control's
// AutoUpdate flag makes a refused switch on or order B's packet a fault.
Switched SwitchCounted(TwinRun& r, Step step) {
  const bool on = SwitchesOn(step);
  const uint8_t mode = on ? kAutomatic : kManual;
  const bool announced = r.Flag(kHeldAutoUpdate);
  const int32_t n = (r.Flag(kTwinAsynchronous) ? 1 : 0) + (announced ? 1 : 0);
  const int32_t m = r.Flag(kTwinAsynchronous) ? 2 : 1;
  const int32_t interrupts = step == Step::A1 ? std::min(n, 1) : step == Step::A3 ? n : m;
  uint8_t* buffer = step == Step::B3 ? r.second : r.first;
  const RETURN_CODE set = CountedSwitch(r, mode, interrupts, buffer);
  const bool taken = !Failed(set);
  const bool judged = OfOrderA(step) ? n > 0 && buffer != nullptr && (r.spec.packetOfFailedSwitch || taken)
                                     : taken && buffer != nullptr && announced;
  if (judged && !CountedPacketTells(r, buffer, step)) ReportNoInfoChange(r, step);
  if (!taken && (!on || announced)) ReportCountedRefusal(r, mode);
  return {taken, buffer != nullptr};
}

Switched Switch(TwinRun& r, Step step) { return r.Counted() ? SwitchCounted(r, step) : SwitchWithPendingRead(r, step); }

// Found on: off, write taken; on again, write refused.
void OrderA(TwinRun& r) {
  if (Switch(r, Step::A1).taken) CheckManualWrite(r);
  if (!Switch(r, Step::A3).taken) return;
  CheckAutomaticWrite(r, r.spec.texts.acceptedAutoA);
}

// Found off (or unreadable): on, write refused; off again, write taken.
// Without a status buffer neither write is checked.
void OrderB(TwinRun& r) {
  const Switched on = Switch(r, Step::B1);
  if (on.taken && on.buffered) CheckAutomaticWrite(r, r.spec.texts.acceptedAutoB);
  const Switched off = Switch(r, Step::B3);
  if (!off.taken || !off.buffered) return;
  CheckManualWrite(r);
}

// ---- the twin's own values

// Step 15 of the twin: its own mode written back. Counted, the course's
// write awaits the packets the flags announce; otherwise an asynchronous
// twin is written with one read pending.
void WriteBackMode(TwinRun& r) {
  if (r.Counted() || !r.c.asynchronous) {
    (void)WriteBackCurrent(r.e, r.c);
    return;
  }
  const uint8_t mode = r.c.current.empty() ? 0 : r.c.current[0];
  if (Failed(PendingSwitch(r, mode)) && r.e.statusBuffer == nullptr)
    FailCheck(r.Services(), r.e.status, kTagNoControlChangeInterrupt, kNoInterrupts);
}

void CheckDefaultMode(TwinRun& r) {
  const RequestServices& services = r.Services();
  uint8_t def = 0;
  r.c.control.direction = 1;
  r.c.control.bRequest = kGetDef;
  const RETURN_CODE got = services.send(r.c.control);
  if (!Failed(got)) def = *static_cast<const uint8_t*>(r.c.control.pInBuffer);
  // A STALL: its line and row, then the Request Error Code read and logged.
  if (got == kStalled) {
    FailCheck(services, r.e.status, kTagMandatoryRequests, "Video Control does not support the mandatory Request : GET_DEF.");
    (void)services.send(r.c.errorCode);
    LogCode(services, r.c.code);
    return;
  }
  if (!Failed(got) && def > kAutomatic)
    FailCheck(services, r.e.status, r.spec.tags.invalidDefault, "GET_DEF reported invalid value.");
}

// 2 must be refused.
void CheckOutOfBoundMode(TwinRun& r) {
  const RequestServices& services = r.Services();
  const uint8_t mode = kOutOfBoundMode;
  RETURN_CODE set = 0;
  if (!r.c.asynchronous) {
    set = SetCurAndVerify<uint8_t>(services, r.c.control, r.c.errorCode, mode);
  } else if (r.Counted()) {
    const AsyncExpectation refusal{r.first, r.e.statusLength, nullptr, false, 1};
    set = SetCurAsync<uint8_t>(services, &r.c.control, &mode, refusal);
  } else {
    set = PendingSwitch(r, mode);
  }
  r.c.control.pOutBuffer = nullptr;
  if (!Failed(set))
    FailCheck(services, r.e.status, r.spec.tags.outOfBound,
              "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value).");
}

// The mode the cross-check starts from (2 when it cannot be read); counted
// twins log it.
uint8_t ReadMode(TwinRun& r) {
  uint8_t mode = kOutOfBoundMode;
  const RETURN_CODE got = GetMode(r, kGetCur, mode);
  if (!r.Counted()) return mode;
  const RequestServices& services = r.Services();
  const char* name = r.spec.texts.modeName;
  if (!Failed(got))
    LogAt(services, TEST_STATUS_INFO, 0, "%s Auto control : GET_CUR returns %u.", name, mode);
  else if (r.spec.lowerCaseErrorCode)
    LogAt(services, TEST_STATUS_INFO, 0, "%s Auto control : GET_CUR failed. Error=0x%08x.", name,
          static_cast<uint32_t>(got));
  else
    LogAt(services, TEST_STATUS_INFO, 0, "%s Auto control : GET_CUR failed. Error=0x%08X.", name,
          static_cast<uint32_t>(got));
  return mode;
}

// ---- the held control's pre-step

// GET_INFO's asynchronous and AutoUpdate flags of the twin, logged, then
// its switch to manual: synchronous with a read-back when neither is set.
RETURN_CODE CountedSwitchToManual(CourseEntity& e, const TwinPreStep& step, tagTS_CONTROL_REQUEST& record,
                                  tagTS_CONTROL_REQUEST& errorCode) {
  const RequestServices& services = e.services;
  const InfoQuery query{e.id, e.interface, step.twinSelector, false, 0};
  const bool asynchronous = GetInfoAsynchronous(services, query);
  const bool autoUpdate = GetInfoAutoUpdate(services, query);
  LogEndpointUse(services, step.flagName, " AUTO", autoUpdate, asynchronous);
  const uint8_t manual = kManual;
  if (!asynchronous && !autoUpdate) return SetCurAndVerify<uint8_t>(services, record, errorCode, manual);
  const AsyncExpectation expectation{e.statusBuffer, e.statusLength, nullptr, true, autoUpdate ? 3 : 1};
  return SetCurAsync<uint8_t>(services, &record, &manual, expectation);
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
  tagTS_CONTROL_REQUEST errorCode = RequestErrorCodeRequest(e.interface, &code);
  const RETURN_CODE got = services.send(record);
  if (got == kStalled) {
    (void)services.send(errorCode);
    twin_steps::LogCode(services, code);
    return true;
  }
  if (Failed(got)) return true;
  if (mode == twin_steps::kManual) {
    twin_steps::Info(services, step.alreadyManual);
    return true;
  }
  const RETURN_CODE set =
      step.flagName != nullptr
          ? twin_steps::CountedSwitchToManual(e, step, record, errorCode)
          : SetCurExpectInterrupt(services, record, e.statusBuffer, e.statusLength, EncodeValue(twin_steps::kManual),
                                  nullptr);
  if (Failed(set) && e.statusBuffer == nullptr) FailCheck(services, e.status, step.noInterruptTag, step.noInterrupt);
  return true;
}

bool IsHeldInfoChange(const uint8_t* packet, uint8_t unit, uint8_t heldSelector, uint8_t mask, bool on) {
  return twin_steps::HeldInfoChange(packet, unit, heldSelector, mask, on, true);
}

void CheckTwinMode(CourseEntity& e, std::span<const uint8_t> value, const AutoTwinSpec& spec) {
  if (value[0] > twin_steps::kAutomatic)
    FailCheck(e.services, e.status, spec.tags.invalidCurrent, "GET_CUR returned an invalid value.");
}

bool TwinFlags(CourseEntity& e, const AutoTwinSpec& spec) {
  using namespace twin_steps;
  const RequestServices& services = e.services;
  const InfoQuery own{e.id, e.interface, spec.twinSelector, false, 0};
  const InfoQuery held{e.id, e.interface, spec.heldSelector, false, 0};
  // Both controls are asked before either's lack of an endpoint ends the test.
  const bool heldAsynchronous = GetInfoAsynchronous(services, held);
  if ((e.asynchronous || heldAsynchronous) && !e.endpointOpen)
    return EndWithoutEndpoint(e, "Control is asynchronous, but there is no Interrupt Endpoint.");
  e.rowFlags = (e.asynchronous ? kTwinAsynchronous : 0) | (heldAsynchronous ? kHeldAsynchronous : 0);
  if (spec.switching != TwinSwitching::CountedInterrupts) return true;
  const bool twinAutoUpdate = GetInfoAutoUpdate(services, own);
  const bool heldAutoUpdate = GetInfoAutoUpdate(services, held);
  if ((twinAutoUpdate || heldAutoUpdate) && !e.endpointOpen)
    return EndWithoutEndpoint(e, "Control is autoupdate, but there is no Interrupt Endpoint.");
  LogEndpointUse(services, spec.texts.flagName, ", AUTO", twinAutoUpdate, e.asynchronous);
  LogEndpointUse(services, spec.texts.flagName, "", heldAutoUpdate, heldAsynchronous);
  e.rowFlags |= (twinAutoUpdate ? kTwinAutoUpdate : 0) | (heldAutoUpdate ? kHeldAutoUpdate : 0);
  // The request check's SET_CUR and the write-back both write the mode the
  // twin holds: an asynchronous twin reports that write by its one value
  // change (an AutoUpdate twin reports no second one of the host's own
  // write), and a mode that stays puts no held control in or out of
  // automatic control, so no info change follows: the course's one
  // interrupt each.
  return true;
}

void AutoTwinSteps(CourseEntity& e, CourseControl& c, const AutoTwinSpec& spec) {
  using namespace twin_steps;
  const bool secondBuffer = spec.switching == TwinSwitching::CountedInterrupts && e.statusBuffer != nullptr;
  if (secondBuffer) e.twinBuffer.assign(StatusBufferBytes(e.statusLength), 0);
  TwinRun run{e, c, spec, e.statusBuffer, secondBuffer ? e.twinBuffer.data() : nullptr};
  WriteBackMode(run);
  CheckDefaultMode(run);
  CheckOutOfBoundMode(run);
  if (ReadMode(run) == kAutomatic)
    OrderA(run);
  else
    OrderB(run);
}

ControlTestRow MakeAutoTwinRow(const TwinRowTexts& texts, const AutoTwinSpec& spec) {
  constexpr uint8_t kMandatorySwitchRequests = 0xC3;  // GET_CUR, SET_CUR, GET_INFO, GET_DEF
  ControlTestRow row{};
  row.title = texts.title;
  row.entityKind = kProcessingUnitKind;
  row.selector = spec.twinSelector;
  row.controlByte = texts.controlByte;
  row.controlMask = texts.controlMask;
  row.smallestControlSize = texts.smallestControlSize;
  row.controlSizeOffset = 7;
  row.length = 1;
  SetSupportTexts(row, texts.support);
  row.requestMask = kMandatorySwitchRequests;
  row.allRequestsText = texts.allRequests;
  if (texts.wrongLength != nullptr) row.wrongLengthText = texts.wrongLength;
  row.currentChecks = [&spec](CourseEntity& e, std::span<const uint8_t> value) { CheckTwinMode(e, value, spec); };
  row.moreFlags = [&spec](CourseEntity& e) { return TwinFlags(e, spec); };
  row.asynchronousAbortInMoreFlags = true;
  row.valueSteps = [&spec](CourseEntity& e, CourseControl& c) { AutoTwinSteps(e, c, spec); };
  return row;
}

TwinVersionRows::TwinVersionRows(const TwinRowTexts& texts, AutoTwinSpec (*makeSpec)(bool uvc15))
    : uvc11Spec_(makeSpec(false)),
      uvc15Spec_(makeSpec(true)),
      uvc11_(MakeAutoTwinRow(texts, uvc11Spec_)),
      uvc15_(MakeAutoTwinRow(texts, uvc15Spec_)) {}

const ControlTestRow& TwinVersionRows::ForVersion(uint8_t version) const {
  constexpr uint8_t kUvc15Entry = 1;
  return version == kUvc15Entry ? uvc15_ : uvc11_;
}

// ---- the temperature auto and contrast auto tests, and the temperature test

namespace twin_rows {

constexpr uint8_t kTemperatureMask = 0xDD;  // all but SET_CUR (optional) and GET_LEN
constexpr uint8_t kTemperatureSelector = 0x0A;
constexpr uint8_t kTemperatureAutoSelector = 0x0B;
constexpr uint8_t kContrastSelector = 0x03;
constexpr int64_t kLowestTemperatureMin = 2800;   // kelvin
constexpr int64_t kHighestTemperatureMax = 6500;  // kelvin
constexpr uint32_t kTagTemperatureNoInterrupt = 992;

constexpr AutoTwinTags kTemperatureAutoTags{989, 990, 988, 991, 992, 987, 993, 994, 995};
constexpr AutoTwinTags kContrastAutoTags{1051, 1052, 1050, 1053, 1054, 0, 1055, 1056, 1057};

constexpr AutoTwinTexts kTemperatureAutoLines{
    nullptr,
    nullptr,
    "White Balance Temperature Control did not send a Control Change Interrupt when White Balance Temperature Auto "
    "value changed.",
    "White Balance Temperature Control did not send any Control Change Interrupt when White Balance Temperature Auto "
    "value changed.",
    "WHITE BALANCE TEMPERATURE Control did not send any Control Change Interrupt when White Balance Temperature Auto "
    "value changed.",
    "WHITE BALANCE TEMPERATURE Control accepts SET Requests.",
    "WHITE BALANCE TEMPERATURE Control did not accept SET request after have been set to manual Mode.",
    "WHITE BALANCE TEMPERATURE Control accepted SET request after have been set to auto Mode.",
    "WHITE BALANCE TEMPERATURE Control accepted SET request after have been set to auto Mode.",
    "WHITE BALANCE TEMPERATURE Control does not accept SET Requests.",
    "WHITE BALANCE TEMPERATURE",
    "White Balance Temperature"};
constexpr AutoTwinTexts kContrastAutoLines{
    nullptr,
    nullptr,
    "Contrast Control did not send a Control Change Interrupt when Contrast Auto value changed.",
    "Contrast Control did not send any Control Change Interrupt when Contrast Auto value changed.",
    "CONTRAST Control did not send any Control Change Interrupt when Contrast Auto value changed.",
    "CONTRAST Control accepts SET Requests.",
    "CONTRAST Control did not accept SET request after have been set to manual Mode.",
    "CONTRAST Control accepted SET request after have been set to auto Mode.",
    "CONTRAST Control accepted SET request after have been set to auto Mode.",
    "CONTRAST Control does not accept SET Requests.",
    "CONTRAST",
    "Contrast"};

constexpr AutoTwinSpec TemperatureAutoSpec(bool uvc15) {
  return {kTemperatureAutoSelector, kTemperatureSelector, 2, kInfoDisabledByAuto,
          TwinSwitching::CountedInterrupts, HeldWrite::AwaitedPacket, uvc15, false, true, false,
          kTemperatureAutoTags, kTemperatureAutoLines};
}
constexpr AutoTwinSpec ContrastAutoSpec(bool uvc15) {
  return {kContrastAutoSelector, kContrastSelector, 2, kInfoDisabledByAuto,
          TwinSwitching::CountedInterrupts, HeldWrite::AwaitedPacket, uvc15, true, false, true,
          kContrastAutoTags, kContrastAutoLines};
}

constexpr TwinRowTexts kTemperatureAutoTexts{
    "White Balance Temperature Auto Control Test Video",
    1,
    0x10,  // D12
    2,
    {"WHITE BALANCE TEMPERATURE AUTO Control is supported, so beginning tests.",
     "WHITE BALANCE TEMPERATURE AUTO Control is effectively supported.",
     "The expected control WHITE BALANCE TEMPERATURE AUTO is missing.",
     "The White Balance Temperature Auto Control should not be supported, not listed in bmControls\n",
     "The White Balance Temperature Auto Control is not supported."},
    "The Control supports all mandatory requests\n",
    "The request does not return the correct size of parameter."};
constexpr TwinRowTexts kContrastAutoTexts{
    "Contrast Auto Control Test Video",
    2,
    0x04,  // D18
    3,
    {"CONTRAST AUTO Control is supported, so beginning tests.",
     "CONTRAST AUTO Control is effectively supported.",
     "The expected control CONTRAST AUTO is missing.",
     "The Contrast Auto Control should not be supported, not listed in bmControls\n",
     "The Contrast Auto Control is not supported."},
    "The Control supports all mandatory requests\n",
    "The request does not return the correct size of parameter."};

const ControlTestRow& TemperatureAutoRow(uint8_t version) { return AutoTwinTestRow(AutoTwinTest::WhiteBalanceTemperatureAuto, version); }
const ControlTestRow& ContrastAutoRow(uint8_t version) { return AutoTwinTestRow(AutoTwinTest::ContrastAuto, version); }

// The temperature auto control (D12, in the second bmControls byte) switched
// to manual before the temperature is tested, since an automatic white
// balance holds the temperature. It is left in manual mode.
constexpr TwinPreStep kTemperatureAutoToManual{
    kTemperatureAutoSelector,
    1,
    0x10,
    kTagTemperatureNoInterrupt,
    "White Balance Temperature Auto Control is not supported: testing the temperature in its current mode.",
    "White Balance Temperature Control is already in Manual Mode\n",
    "White Balance Temperature Control did not send any Control Change notification even the control from "
    "Automatic to manual Mode\n",
    "WHITE BALANCE TEMPERATURE"};

// After step 10: an AutoUpdate temperature needs the status endpoint.
bool TemperatureFlags(CourseEntity& e) {
  const InfoQuery query{e.id, e.interface, kTemperatureSelector, false, 0};
  const bool autoUpdate = GetInfoAutoUpdate(e.services, query);
  if (autoUpdate && !e.endpointOpen)
    return twin_steps::EndWithoutEndpoint(e, "Control is autoupdate, but there is no Interrupt Endpoint.");
  twin_steps::LogEndpointUse(e.services, "WHITE BALANCE TEMPERATURE", "", autoUpdate, e.asynchronous);
  return true;
}

// A bound missed is a warning line and a warning row, yet it fails the test.
void WarnBound(CourseEntity& e, uint32_t tag, const char* text) {
  LogAt(e.services, TEST_STATUS_WARNING, 0, "%s", text);
  e.status |= TEST_STATUS_FAIL;
  if (e.services.assertUsb2) e.services.assertUsb2(TEST_STATUS_WARNING, tag);
}

// Steps 20 and 21 (without the RES-equals-1 check), then the range a white
// balance must span: from 2800 K or below up to 6500 K or above.
void TemperatureLimits(CourseEntity& e) {
  CheckCourseLimits(WhiteBalanceTemperatureRow(), e);
  if (e.min > kLowestTemperatureMin) WarnBound(e, kTagTemperatureMin, "The Control has an min value more than 2800.");
  if (e.max < kHighestTemperatureMax) WarnBound(e, kTagTemperatureMax, "The Control has max value less than 6500.");
}

ControlTestRow MakeTemperatureRow() {
  ControlTestRow row{};
  row.title = "White Balance Temperature Control Test Video";
  row.entityKind = kProcessingUnitKind;
  row.selector = kTemperatureSelector;
  row.controlByte = 0;
  row.controlMask = 0x40;  // D6
  row.controlSizeOffset = 7;
  row.length = 2;
  row.isSigned = true;
  SetSupportTexts(row, {"White Balance Temperature Control is supported, so beginning tests.",
                        "White Balance Temperature Control is effectively supported.",
                        "The expected control White Balance Temperature is missing.",
                        "The White Balance Temperature Control should not be supported, not listed in bmControls\n",
                        "White Balance Temperature Control is not supported."});
  row.defaultOutOfRangeText = "The Control has an invalid default value.";
  row.outOfBoundTag = kTagTemperatureOutOfBound;
  row.rangeTestTag = kTagTemperatureRangeTest;
  row.beforeInfo = [](CourseEntity& e) { return TwinToManual(e, kTemperatureAutoToManual); };
  row.moreFlags = TemperatureFlags;
  row.requestMask = kTemperatureMask;
  row.setCurOptional = true;
  row.setCurWhenInfoAllows = true;
  row.noWriteWhenDisabled = true;
  row.limitChecks = TemperatureLimits;
  return row;
}

}  // namespace twin_rows

const ControlTestRow& AutoTwinTestRow(AutoTwinTest test, uint8_t version) {
  using namespace twin_rows;
  static const TwinVersionRows temperatureAuto(kTemperatureAutoTexts, TemperatureAutoSpec);
  static const TwinVersionRows contrastAuto(kContrastAutoTexts, ContrastAutoSpec);
  return (test == AutoTwinTest::ContrastAuto ? contrastAuto : temperatureAuto).ForVersion(version);
}

const ControlTestRow& WhiteBalanceTemperatureRow() {
  static const ControlTestRow row = twin_rows::MakeTemperatureRow();
  return row;
}

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceTemperatureControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::WhiteBalanceTemperatureRow(), false, context, deviceState, configurationIndex,
                               versions, otherSpeedConfigurationIndex, otherSpeed);
}

// The twin tests keep no status of their own: their verdict is what the logger collected.
KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceTemperatureAutoControlTestVideo) {
  return uvc::RunVersionCourseOverRig("White Balance Temperature Auto Control Test Video", uvc::twin_rows::TemperatureAutoRow,
                                      true, context, deviceState, configurationIndex, versions,
                                      otherSpeedConfigurationIndex, otherSpeed);
}

TEST_STATUS ContrastAutoControlTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
                                    UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex,
                                    uint8_t otherSpeed) {
  return uvc::RunVersionCourseOverRig("Contrast Auto Control Test Video", uvc::twin_rows::ContrastAutoRow, true, context,
                                      deviceState, configurationIndex, versions, otherSpeedConfigurationIndex,
                                      otherSpeed);
}
