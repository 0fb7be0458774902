// The automatic twin tests (see auto_twin_tests.h): one course row per twin
// and version, whose hooks read the flags of both controls and run the
// switches; and the temperature test's row, whose hooks switch the twin off
// first and bound the temperature's range.
#include "videotests/auto_twin_tests.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/pu_value_tests.h"
#include "videotests/set_cur.h"
#include "videotests/status_endpoint.h"

namespace uvc {
// Named apart, so that the module's unity build never meets two of a name.
namespace twin_tests {
namespace {

constexpr uint8_t kUvc15Entry = 1;
constexpr uint8_t kTwinMask = 0xC3;         // GET_CUR, SET_CUR, GET_INFO, GET_DEF
constexpr uint8_t kTemperatureMask = 0xDD;  // all but SET_CUR (optional) and GET_LEN
constexpr uint8_t kOutOfRangeMode = 2;
constexpr uint8_t kWrongStateCode = 2;
constexpr uint32_t kCodeVerbosity = 3;
// Every status buffer holds at least one whole packet.
constexpr size_t kSmallestStatusBuffer = 8;
constexpr uint8_t kDisabledByAutoBit = 0x04;

constexpr uint8_t kTemperatureSelector = 0x0A;
constexpr uint8_t kTemperatureAutoSelector = 0x0B;
constexpr uint8_t kContrastSelector = 0x03;
constexpr int64_t kLowestTemperatureMin = 2800;   // kelvin
constexpr int64_t kHighestTemperatureMax = 6500;  // kelvin
constexpr uint32_t kTagTemperatureNoInterrupt = 992;

// The flags a twin row's hooks keep in `CourseEntity::rowFlags`.
constexpr uint32_t kTwinAsynchronous = 0x01;  // A
constexpr uint32_t kHeldAsynchronous = 0x02;  // S
constexpr uint32_t kTwinAutoUpdate = 0x04;    // U
constexpr uint32_t kHeldAutoUpdate = 0x08;    // T

// What sets one twin test apart from the other.
struct AutoTwin {
  uint8_t twinSelector;
  uint8_t heldSelector;
  uint16_t heldLength;
  const char* upperName;  // "WHITE BALANCE TEMPERATURE": of the switch and write lines
  const char* mixedName;  // "White Balance Temperature": of the packet and read-back lines
  AutoTwinTags tags;
  // Order A judges the packet of a switch whether or not the switch took.
  bool packetOfFailedSwitch;
  // Order B's switch back to 0 compares the whole status type byte (as its
  // switch to 1 does), not its low nibble.
  bool wholeTypeOnSwitchBack;
  // The failed read-back's line shows the code in lower-case hex.
  bool lowerCaseErrorCode;
};

constexpr AutoTwin kTemperatureTwin{kTemperatureAutoSelector, kTemperatureSelector, 2, "WHITE BALANCE TEMPERATURE",
                                    "White Balance Temperature", kTemperatureAutoTags, false, true, false};
constexpr AutoTwin kContrastTwin{kContrastAutoSelector, kContrastSelector, 2, "CONTRAST", "Contrast",
                                 kContrastAutoTags, true, false, true};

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

void LogRequestErrorCodeRead(const RequestServices& services, CourseControl& c) {
  (void)services.send(c.errorCode);
  LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", c.code);
}

size_t StatusBufferSize(const CourseEntity& e) { return std::max<size_t>(e.statusLength, kSmallestStatusBuffer); }

// ---- the twin tests

// One unit's cross-check: the course's records and the flags of both controls.
struct TwinRun {
  CourseEntity& e;
  CourseControl& c;
  const AutoTwin& twin;
  bool uvc15;
  uint8_t* first;   // the status buffers (null without the class-specific endpoint descriptor)
  uint8_t* second;

  bool Flag(uint32_t flag) const { return (e.rowFlags & flag) != 0; }
  const RequestServices& Services() const { return e.services; }
};

// Items 3 and 4: the asynchronous and AutoUpdate flags of both controls.
bool TwinFlags(CourseEntity& e, const AutoTwin& twin) {
  const RequestServices& services = e.services;
  const InfoQuery own{e.id, e.interface, twin.twinSelector, false, 0};
  const InfoQuery held{e.id, e.interface, twin.heldSelector, false, 0};
  const bool heldAsynchronous = GetInfoAsynchronous(services, held);
  if (heldAsynchronous && !e.endpointOpen)
    return EndWithoutEndpoint(e, "Control is asynchronous, but there is no Interrupt Endpoint.");
  const bool twinAutoUpdate = GetInfoAutoUpdate(services, own);
  const bool heldAutoUpdate = GetInfoAutoUpdate(services, held);
  if ((twinAutoUpdate || heldAutoUpdate) && !e.endpointOpen)
    return EndWithoutEndpoint(e, "Control is autoupdate, but there is no Interrupt Endpoint.");
  LogEndpointUse(services, twin.upperName, ", AUTO", twinAutoUpdate, e.asynchronous);
  LogEndpointUse(services, twin.upperName, "", heldAutoUpdate, heldAsynchronous);
  e.rowFlags = (e.asynchronous ? kTwinAsynchronous : 0) | (heldAsynchronous ? kHeldAsynchronous : 0) |
               (twinAutoUpdate ? kTwinAutoUpdate : 0) | (heldAutoUpdate ? kHeldAutoUpdate : 0);
  // A switch of an AutoUpdate twin brings its own value change beside what it sends anyway;
  // a write of the mode, the held control's info change when that one is AutoUpdate.
  e.supportInterrupts = twinAutoUpdate ? 2 : 1;
  e.writeInterrupts = heldAutoUpdate ? 2 : 1;
  return true;
}

// GET_CUR or GET_DEF of the twin into its one-byte IN buffer.
RETURN_CODE ReadTwin(TwinRun& r, uint8_t bRequest, uint8_t& value) {
  r.c.control.direction = 1;
  r.c.control.bRequest = bRequest;
  const RETURN_CODE got = r.Services().send(r.c.control);
  value = *static_cast<const uint8_t*>(r.c.control.pInBuffer);
  return got;
}

// Item 7.
void CheckTwinDefault(TwinRun& r) {
  const RequestServices& services = r.Services();
  uint8_t def = 0;
  const RETURN_CODE got = ReadTwin(r, kGetDef, def);
  if (got == kStalled) {
    FailCheck(services, r.e.status, kTagMandatoryRequests, "Video Control does not support the mandatory Request : GET_DEF.");
    LogRequestErrorCodeRead(services, r.c);
    return;
  }
  if (!Failed(got) && def > 1) FailCheck(services, r.e.status, r.twin.tags.invalidDefault, "GET_DEF reported invalid value.");
}

// Item 8: 2 must be refused.
void WriteOutOfRangeMode(TwinRun& r) {
  const RequestServices& services = r.Services();
  const uint8_t value = kOutOfRangeMode;
  RETURN_CODE set = 0;
  if (r.Flag(kTwinAsynchronous)) {
    const AsyncExpectation refusal{r.first, r.e.statusLength, nullptr, false, 1};
    set = SetCurAsync<uint8_t>(services, &r.c.control, &value, refusal);
    r.c.control.pOutBuffer = nullptr;  // the value lives no longer than this write
  } else {
    set = SetCurAndVerify<uint8_t>(services, r.c.control, r.c.errorCode, value);
  }
  if (!Failed(set))
    FailCheck(services, r.e.status, r.twin.tags.outOfBoundTaken,
              "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value).");
}

// Item 9: the mode the cross-check starts from (2 when it cannot be read).
uint8_t ReadMode(TwinRun& r) {
  const RequestServices& services = r.Services();
  uint8_t mode = 0;
  const RETURN_CODE got = ReadTwin(r, kGetCur, mode);
  if (!Failed(got)) {
    LogAt(services, TEST_STATUS_INFO, 0, "%s Auto control : GET_CUR returns %u.", r.twin.mixedName, mode);
    return mode;
  }
  if (r.twin.lowerCaseErrorCode)
    LogAt(services, TEST_STATUS_INFO, 0, "%s Auto control : GET_CUR failed. Error=0x%08x.", r.twin.mixedName,
          static_cast<uint32_t>(got));
  else
    LogAt(services, TEST_STATUS_INFO, 0, "%s Auto control : GET_CUR failed. Error=0x%08X.", r.twin.mixedName,
          static_cast<uint32_t>(got));
  if (got == kStalled) (void)services.send(r.c.errorCode);
  return kOutOfRangeMode;
}

// A switch of the twin: synchronous (no interrupts) with a read-back, else
// asynchronous awaiting `interrupts` packets, the last one in `buffer`
// (cleared first, so that an earlier packet is never taken for this one's).
RETURN_CODE Switch(TwinRun& r, uint8_t value, int32_t interrupts, uint8_t* buffer) {
  const RequestServices& services = r.Services();
  LogAt(services, TEST_STATUS_INFO, 0, "Setting %s AUTO control to %u.", r.twin.upperName, value);
  if (interrupts == 0) return SetCurAndVerify<uint8_t>(services, r.c.control, r.c.errorCode, value);
  if (buffer != nullptr) std::fill_n(buffer, StatusBufferSize(r.e), 0);
  const AsyncExpectation expectation{buffer, r.e.statusLength, nullptr, true, interrupts};
  const RETURN_CODE set = SetCurAsync<uint8_t>(services, &r.c.control, &value, expectation);
  r.c.control.pOutBuffer = nullptr;
  return set;
}

void ReportSwitchFailed(TwinRun& r, uint8_t value) {
  char text[96];
  std::snprintf(text, sizeof text, "SET_CUR did not Succeed with a valid value %u (GET_CUR Reported Bogus value).",
                value);
  FailCheck(r.Services(), r.e.status, r.twin.tags.switchFailed, text);
}

// Whether the packet tells of the switch: status type 1 (its low nibble
// unless `wholeType`), the unit, event 0, and the held control's info
// change with its disabled bit as the new mode wants, or, unless `heldOnly`,
// the twin's own value change. Each form counts only where the flags of
// its control announce it.
bool PacketTellsOfSwitch(const TwinRun& r, const uint8_t* packet, bool on, bool wholeType, bool heldOnly) {
  const bool typeMatches = wholeType ? packet[0] == kStatusTypeVideoControl
                                     : (packet[0] & 0x0F) == kStatusTypeVideoControl;
  if (!typeMatches || packet[1] != r.e.id || packet[2] != 0) return false;
  const bool heldInfo = packet[3] == r.twin.heldSelector && packet[4] == kAttributeInfo &&
                        ((packet[5] & kDisabledByAutoBit) != 0) == on;
  if (heldOnly) return heldInfo;
  const bool twinValue = packet[3] == r.twin.twinSelector && packet[4] == kAttributeValue;
  return (heldInfo && r.Flag(kHeldAutoUpdate)) || (twinValue && r.Flag(kTwinAsynchronous));
}

void ReportNoInfoChange(TwinRun& r, const char* format, const char* heldName, bool afterOn) {
  char text[192];
  std::snprintf(text, sizeof text, format, heldName, r.twin.mixedName);
  FailCheck(r.Services(), r.e.status, r.twin.tags.noInfoChange, text);
  if (afterOn && r.twin.tags.notAutoUpdate != 0) FailCheck(r.Services(), r.e.status, r.twin.tags.notAutoUpdate, nullptr);
}

// The held control pointed at by the control record: GET_CUR of its value
// and SET_CUR of the same value (awaiting one packet when it is
// asynchronous); the record then points at the twin again.
RETURN_CODE WriteHeldBack(TwinRun& r, bool successExpected) {
  const RequestServices& services = r.Services();
  tagTS_CONTROL_REQUEST& control = r.c.control;
  void* twinIn = control.pInBuffer;
  std::array<uint8_t, 4> value{};
  const uint16_t length = std::min<uint16_t>(r.twin.heldLength, value.size());
  control.wValue = static_cast<uint16_t>(r.twin.heldSelector << 8);
  control.pInBuffer = value.data();
  control.inLength = length;
  control.outLength = length;
  control.direction = 1;
  control.bRequest = kGetCur;
  (void)services.send(control);
  RETURN_CODE set = 0;
  if (r.Flag(kHeldAsynchronous)) {
    const AsyncExpectation expectation{r.first, r.e.statusLength, nullptr, successExpected, 1};
    set = SetCurAsyncBuffer(services, &control, {value.data(), length}, expectation);
  } else {
    control.direction = 0;
    control.bRequest = kSetCur;
    control.pOutBuffer = value.data();
    set = services.send(control);
  }
  control.wValue = static_cast<uint16_t>(r.twin.twinSelector << 8);
  control.pInBuffer = twinIn;
  control.pOutBuffer = nullptr;
  control.inLength = 1;
  control.outLength = 1;
  return set;
}

void CheckManualWrite(TwinRun& r) {
  const RequestServices& services = r.Services();
  const RETURN_CODE set = WriteHeldBack(r, true);
  if (!Failed(set)) {
    LogAt(services, TEST_STATUS_INFO, 0, "%s Control accepts SET Requests.", r.twin.upperName);
    return;
  }
  char text[160];
  std::snprintf(text, sizeof text, "%s Control did not accept SET request after have been set to manual Mode.",
                r.twin.upperName);
  FailCheck(services, r.e.status, r.twin.tags.refusedInManual, text);
  if (set == kStalled) LogRequestErrorCodeRead(services, r.c);
}

void CheckAutomaticWrite(TwinRun& r) {
  const RequestServices& services = r.Services();
  const RETURN_CODE set = WriteHeldBack(r, false);
  if (!Failed(set)) {
    char text[160];
    std::snprintf(text, sizeof text, "%s Control accepted SET request after have been set to auto Mode.",
                  r.twin.upperName);
    FailCheck(services, r.e.status, r.twin.tags.takenInAuto, text);
    return;
  }
  LogAt(services, TEST_STATUS_INFO, 0, "%s Control does not accept SET Requests.", r.twin.upperName);
  if (set != kStalled) return;
  (void)services.send(r.c.errorCode);
  LogRequestErrorCode(services, TEST_STATUS_INFO, r.c.code, kCodeVerbosity);
  // UVC 1.5 names the code of a control held by an automatic mode.
  if (r.uvc15 && r.c.code != kWrongStateCode) FailCheck(services, r.e.status, r.twin.tags.notWrongState, nullptr);
}

// Order A (the twin at 1): off, a write that must be taken, on, a write that must be refused.
void OrderA(TwinRun& r) {
  const int32_t n = (r.Flag(kTwinAsynchronous) ? 1 : 0) + (r.Flag(kHeldAutoUpdate) ? 1 : 0);
  const auto judged = [&](RETURN_CODE set) {
    return n > 0 && r.first != nullptr && (r.twin.packetOfFailedSwitch || !Failed(set));
  };
  const RETURN_CODE off = Switch(r, 0, n > 0 ? 1 : 0, r.first);
  if (judged(off) && !PacketTellsOfSwitch(r, r.first, false, false, false))
    ReportNoInfoChange(r, "%s Control did not send a Control Change Interrupt when %s Auto value changed.",
                       r.twin.mixedName, false);
  if (Failed(off))
    ReportSwitchFailed(r, 0);
  else
    CheckManualWrite(r);

  const RETURN_CODE on = Switch(r, 1, n, r.first);
  if (judged(on) && !PacketTellsOfSwitch(r, r.first, true, false, false))
    ReportNoInfoChange(r, "%s Control did not send any Control Change Interrupt when %s Auto value changed.",
                       r.twin.mixedName, true);
  if (Failed(on)) {
    // A twin that did not take 1 is judged only where the held control announces its mode.
    if (r.Flag(kHeldAutoUpdate)) ReportSwitchFailed(r, 1);
    return;
  }
  CheckAutomaticWrite(r);
}

// Order B (the twin at 0 or unreadable): on and off, each asynchronous,
// judged on the last packet, which must be the held control's info change.
void OrderB(TwinRun& r) {
  const int32_t m = r.Flag(kTwinAsynchronous) ? 2 : 1;
  const bool announced = r.Flag(kHeldAutoUpdate);
  static constexpr const char* kNoChange =
      "%s Control did not send any Control Change Interrupt when %s Auto value changed.";
  const RETURN_CODE on = Switch(r, 1, m, r.first);
  if (Failed(on)) {
    if (announced) ReportSwitchFailed(r, 1);
  } else if (r.first != nullptr) {
    if (announced && !PacketTellsOfSwitch(r, r.first, true, true, true))
      ReportNoInfoChange(r, kNoChange, r.twin.upperName, true);
    CheckAutomaticWrite(r);
  }

  const RETURN_CODE off = Switch(r, 0, m, r.second);
  if (Failed(off)) {
    ReportSwitchFailed(r, 0);
    return;
  }
  if (r.second == nullptr) return;
  if (announced && !PacketTellsOfSwitch(r, r.second, false, r.twin.wholeTypeOnSwitchBack, true))
    ReportNoInfoChange(r, kNoChange, r.twin.upperName, false);
  CheckManualWrite(r);
}

// Items 6 to 9, then the order the mode asks for.
void TwinValueSteps(CourseEntity& e, CourseControl& c, const AutoTwin& twin, bool uvc15) {
  (void)WriteBackCurrent(e, c);
  if (e.statusBuffer != nullptr) e.twinBuffer.assign(StatusBufferSize(e), 0);
  TwinRun run{e, c, twin, uvc15, e.statusBuffer, e.statusBuffer != nullptr ? e.twinBuffer.data() : nullptr};
  CheckTwinDefault(run);
  WriteOutOfRangeMode(run);
  if (ReadMode(run) == 1)
    OrderA(run);
  else
    OrderB(run);
}

// The twin row's texts and bmControls bit.
struct TwinRowTexts {
  const char* title;
  uint8_t controlByte;
  uint8_t controlMask;
  uint8_t smallestControlSize;
  const char* supported;
  const char* effectivelySupported;
  const char* missing;
  const char* shouldNotBeSupported;
  const char* notSupported;
};

constexpr TwinRowTexts kTemperatureAutoTexts{
    "White Balance Temperature Auto Control Test Video",
    1,
    0x10,  // D12
    2,
    "WHITE BALANCE TEMPERATURE AUTO Control is supported, so beginning tests.",
    "WHITE BALANCE TEMPERATURE AUTO Control is effectively supported.",
    "The expected control WHITE BALANCE TEMPERATURE AUTO is missing.",
    "The White Balance Temperature Auto Control should not be supported, not listed in bmControls\n",
    "The White Balance Temperature Auto Control is not supported."};
constexpr TwinRowTexts kContrastAutoTexts{
    "Contrast Auto Control Test Video",
    2,
    0x04,  // D18
    3,
    "CONTRAST AUTO Control is supported, so beginning tests.",
    "CONTRAST AUTO Control is effectively supported.",
    "The expected control CONTRAST AUTO is missing.",
    "The Contrast Auto Control should not be supported, not listed in bmControls\n",
    "The Contrast Auto Control is not supported."};

ControlTestRow MakeTwinRow(const TwinRowTexts& texts, const AutoTwin& twin, bool uvc15) {
  ControlTestRow row{};
  row.title = texts.title;
  row.entityKind = kProcessingUnitKind;
  row.selector = twin.twinSelector;
  row.controlByte = texts.controlByte;
  row.controlMask = texts.controlMask;
  row.smallestControlSize = texts.smallestControlSize;
  row.controlSizeOffset = 7;
  row.length = 1;
  row.supportedText = texts.supported;
  row.effectivelySupportedText = texts.effectivelySupported;
  row.missingText = texts.missing;
  row.shouldNotBeSupportedText = texts.shouldNotBeSupported;
  row.notSupportedText = texts.notSupported;
  row.requestMask = kTwinMask;
  row.allRequestsText = "The Control supports all mandatory requests\n";
  row.wrongLengthText = "The request does not return the correct size of parameter.";
  const uint32_t invalidCurrent = twin.tags.invalidCurrent;
  row.currentChecks = [invalidCurrent](CourseEntity& e, std::span<const uint8_t> value) {
    if (value[0] > 1) FailCheck(e.services, e.status, invalidCurrent, "GET_CUR returned an invalid value.");
  };
  row.moreFlags = [&twin](CourseEntity& e) { return TwinFlags(e, twin); };
  row.valueSteps = [&twin, uvc15](CourseEntity& e, CourseControl& c) { TwinValueSteps(e, c, twin, uvc15); };
  return row;
}

const ControlTestRow& TemperatureAutoRow(uint8_t version) { return AutoTwinTestRow(AutoTwinTest::WhiteBalanceTemperatureAuto, version); }
const ControlTestRow& ContrastAutoRow(uint8_t version) { return AutoTwinTestRow(AutoTwinTest::ContrastAuto, version); }

// ---- the temperature test

// The temperature auto control (D12, in the second bmControls byte) switched
// to manual before the temperature is tested, since an automatic white
// balance holds the temperature. It is left in manual mode.
bool TemperatureAutoToManual(CourseEntity& e) {
  const RequestServices& services = e.services;
  constexpr uint8_t kAutoByteMask = 0x10;
  if (e.block.Field(e.entity, 7) <= 1 || (e.block.Field(e.entity, 9) & kAutoByteMask) == 0) {
    LogAt(services, TEST_STATUS_INFO, 0,
          "White Balance Temperature Auto Control is not supported: testing the temperature in its current mode.");
    return true;
  }
  uint8_t mode = 0;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST record = ClassRequest(kGetCur, kTemperatureAutoSelector, e.id, e.interface);
  record.pInBuffer = &mode;
  record.inLength = 1;
  record.outLength = 1;
  tagTS_CONTROL_REQUEST errorCode = RequestErrorCodeRequest(e.interface, &code);
  const RETURN_CODE got = services.send(record);
  if (got == kStalled) {
    (void)services.send(errorCode);
    LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", code);
  }
  if (Failed(got)) return true;
  if (mode == 0) {
    LogAt(services, TEST_STATUS_INFO, 0, "White Balance Temperature Control is already in Manual Mode\n");
    return true;
  }
  const InfoQuery query{e.id, e.interface, kTemperatureAutoSelector, false, 0};
  const bool asynchronous = GetInfoAsynchronous(services, query);
  const bool autoUpdate = GetInfoAutoUpdate(services, query);
  LogEndpointUse(services, "WHITE BALANCE TEMPERATURE", " AUTO", autoUpdate, asynchronous);
  const uint8_t manual = 0;
  RETURN_CODE set = 0;
  if (!asynchronous && !autoUpdate) {
    set = SetCurAndVerify<uint8_t>(services, record, errorCode, manual);
  } else {
    const AsyncExpectation expectation{e.statusBuffer, e.statusLength, nullptr, true, autoUpdate ? 3 : 1};
    set = SetCurAsync<uint8_t>(services, &record, &manual, expectation);
  }
  if (Failed(set) && e.statusBuffer == nullptr)
    FailCheck(services, e.status, kTagTemperatureNoInterrupt,
              "White Balance Temperature Control did not send any Control Change notification even the control "
              "from Automatic to manual Mode\n");
  return true;
}

// After step 10: an AutoUpdate temperature needs the status endpoint.
bool TemperatureFlags(CourseEntity& e) {
  const InfoQuery query{e.id, e.interface, kTemperatureSelector, false, 0};
  const bool autoUpdate = GetInfoAutoUpdate(e.services, query);
  if (autoUpdate && !e.endpointOpen) return EndWithoutEndpoint(e, "Control is autoupdate, but there is no Interrupt Endpoint.");
  LogEndpointUse(e.services, "WHITE BALANCE TEMPERATURE", "", autoUpdate, e.asynchronous);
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
  row.supportedText = "White Balance Temperature Control is supported, so beginning tests.";
  row.effectivelySupportedText = "White Balance Temperature Control is effectively supported.";
  row.missingText = "The expected control White Balance Temperature is missing.";
  row.shouldNotBeSupportedText = "The White Balance Temperature Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "White Balance Temperature Control is not supported.";
  row.defaultOutOfRangeText = "The Control has an invalid default value.";
  row.outOfBoundTag = kTagTemperatureOutOfBound;
  row.rangeTestTag = kTagTemperatureRangeTest;
  row.beforeInfo = TemperatureAutoToManual;
  row.moreFlags = TemperatureFlags;
  row.requestMask = kTemperatureMask;
  row.setCurOptional = true;
  row.setCurWhenInfoAllows = true;
  row.limitChecks = TemperatureLimits;
  return row;
}

}  // namespace
}  // namespace twin_tests

const ControlTestRow& AutoTwinTestRow(AutoTwinTest test, uint8_t version) {
  static const std::array<ControlTestRow, 4> rows = {
      twin_tests::MakeTwinRow(twin_tests::kTemperatureAutoTexts, twin_tests::kTemperatureTwin, false),
      twin_tests::MakeTwinRow(twin_tests::kTemperatureAutoTexts, twin_tests::kTemperatureTwin, true),
      twin_tests::MakeTwinRow(twin_tests::kContrastAutoTexts, twin_tests::kContrastTwin, false),
      twin_tests::MakeTwinRow(twin_tests::kContrastAutoTexts, twin_tests::kContrastTwin, true)};
  const size_t base = test == AutoTwinTest::ContrastAuto ? 2 : 0;
  return rows[base + (version == twin_tests::kUvc15Entry ? 1 : 0)];
}

const ControlTestRow& WhiteBalanceTemperatureRow() {
  static const ControlTestRow row = twin_tests::MakeTemperatureRow();
  return row;
}

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceTemperatureControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::WhiteBalanceTemperatureRow(), false, context, deviceState, configurationIndex,
                               versions, otherSpeedConfigurationIndex, otherSpeed);
}

// The twin tests keep no status of their own: their verdict is what the logger collected.
KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceTemperatureAutoControlTestVideo) {
  return uvc::RunVersionCourseOverRig("White Balance Temperature Auto Control Test Video", uvc::twin_tests::TemperatureAutoRow,
                                      true, context, deviceState, configurationIndex, versions,
                                      otherSpeedConfigurationIndex, otherSpeed);
}

TEST_STATUS ContrastAutoControlTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
                                    UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex,
                                    uint8_t otherSpeed) {
  return uvc::RunVersionCourseOverRig("Contrast Auto Control Test Video", uvc::twin_tests::ContrastAutoRow, true, context,
                                      deviceState, configurationIndex, versions, otherSpeedConfigurationIndex,
                                      otherSpeed);
}
