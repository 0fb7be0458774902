// The focus control tests (see focus_tests.h): the Focus (Absolute) and
// Focus (Relative) rows over the control course, their Focus Auto
// procedure, and the exports over the rig.
#include "videotests/focus_tests.h"

#include <algorithm>
#include <array>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/linked_interrupts.h"
#include "videotests/pu_value_tests.h"
#include "videotests/relative_controls.h"
#include "videotests/set_cur.h"
#include "videotests/status_routing.h"

namespace uvc {

namespace {

// bmControls D5 (Focus (Absolute)) and D6 (Focus (Relative)) in the map's
// first byte, D17 (Focus, Auto) in its third.
constexpr uint8_t kFocusAbsoluteMask = 0x20;
constexpr uint8_t kFocusRelativeMask = 0x40;
constexpr uint8_t kFocusAutoByte = 2;
constexpr uint8_t kFocusAutoMask = 0x02;
constexpr uint8_t kFocusAutoControlSize = 3;
// GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_INFO, GET_DEF; the relative control adds SET_CUR, drops GET_RES.
constexpr uint8_t kFocusAbsoluteRequests = 0xDD;
constexpr uint8_t kFocusRelativeRequests = 0xCF;
// The FocusRelative fields.
constexpr size_t kDirectionByte = 0;
constexpr size_t kSpeedByte = 1;
constexpr uint8_t kManual = 0;
constexpr uint8_t kAutomatic = 1;
constexpr uint8_t kWrongStateCode = 2;
constexpr uint8_t kDisabledAndAutoUpdate = 0x0C;

constexpr const char* kNoSwitchNotification =
    "Focus (Absolute) Control did not send any Control Change notification even the control from Automatic to "
    "manual Mode\n";
constexpr const char* kNotD2D3 = "GET_INFO_does not have D2 and D3 set when the control is in Auto Mode\n";
constexpr const char* kAbsoluteNoInfoChange =
    "Focus Absolute Control did not send a Control Change Interrupt when Focus Auto value changed.";
constexpr const char* kRelativeNoInfoChange =
    "Focus Relative Control did not send a Control Change Interrupt when Focus Auto value changed.";

// What differs between the two tests in the Focus Auto procedure.
struct FocusTexts {
  FocusTest test;
  uint8_t selector;
  bool uvc15;
  const char* inManualMode;
  uint32_t autoInfoTag;
  uint32_t takenTag;
  const char* taken;
  uint32_t noStallTag;
  uint32_t notWrongStateTag;
};

void Info(const RequestServices& services, const char* text) { LogAt(services, TEST_STATUS_INFO, 0, "%s", text); }

uint8_t ControlSize(const CourseEntity& e) { return e.block.Field(e.entity, kCameraControlSizeOffset); }

bool CameraBit(const CourseEntity& e, uint8_t byte, uint8_t mask, uint8_t smallestSize) {
  if (ControlSize(e) < smallestSize) return false;
  return (e.block.Field(e.entity, kCameraControlSizeOffset + 1 + byte) & mask) != 0;
}
bool AbsoluteListed(const CourseEntity& e) { return CameraBit(e, 0, kFocusAbsoluteMask, 1); }
bool RelativeListed(const CourseEntity& e) { return CameraBit(e, 0, kFocusRelativeMask, 1); }
bool AutoListed(const CourseEntity& e) { return CameraBit(e, kFocusAutoByte, kFocusAutoMask, kFocusAutoControlSize); }

// Focus Auto's record and the Request Error Code record of one terminal.
struct FocusAutoRecords {
  uint8_t in = 0;
  uint8_t out = 0;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control{};
  tagTS_CONTROL_REQUEST errorCode{};

  explicit FocusAutoRecords(const CourseEntity& e) {
    control = ClassRequest(kGetCur, kFocusAutoSelector, e.id, e.interface);
    control.pInBuffer = &in;
    control.inLength = 1;
    control.outLength = 1;
    errorCode = RequestErrorCodeRequest(e.interface, &code);
  }
  RETURN_CODE Get(const RequestServices& services) {
    control.direction = 1;
    control.bRequest = kGetCur;
    return services.send(control);
  }
  RETURN_CODE Set(const RequestServices& services, uint8_t value) {
    out = value;
    control.direction = 0;
    control.bRequest = kSetCur;
    control.pOutBuffer = &out;
    return services.send(control);
  }
  void ReadCode(const RequestServices& services) { (void)services.send(errorCode); }
  void ReadAndLogCode(const RequestServices& services) {
    ReadCode(services);
    LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", code);
  }
};

// GET_CUR of Focus Auto: true with the value; a STALL reads and logs the error code.
bool ReadFocusAuto(const RequestServices& services, FocusAutoRecords& records) {
  const RETURN_CODE got = records.Get(services);
  if (got == kStalled) records.ReadAndLogCode(services);
  return !Failed(got);
}

// GET_INFO of the test's own control in auto mode: D2 and D3 must both be set.
void CheckInfoInAutoMode(CourseEntity& e, const FocusTexts& texts) {
  uint8_t info = 0;
  const RETURN_CODE got = GetInfo(e.services, e.interface, e.id, texts.selector, info);
  if (got == kStalled) {
    FocusAutoRecords records(e);
    records.ReadAndLogCode(e.services);
  }
  if (!Failed(got) && (info & kDisabledAndAutoUpdate) != kDisabledAndAutoUpdate)
    FailCheck(e.services, e.status, texts.autoInfoTag, kNotD2D3);
}

// Focus Auto written with one watched read into the function's status
// buffer; without a buffer only the result tells the change went unreported.
void SwitchFocusAutoExpectingInterrupt(CourseEntity& e, FocusAutoRecords& records, uint8_t value) {
  if (e.statusBuffer != nullptr) std::fill_n(e.statusBuffer, StatusBufferBytes(e.statusLength), 0);
  const RETURN_CODE set =
      SetCurExpectInterrupt(e.services, records.control, e.statusBuffer, e.statusLength, EncodeValue(value), nullptr);
  records.control.pOutBuffer = nullptr;  // the template's value lives no longer than its write
  if (e.statusBuffer == nullptr && Failed(set))
    FailCheck(e.services, e.status, kTagFocusAbsoluteNoInfoChange, kNoSwitchNotification);
}

// A read awaiting one focus control's info change, into its own buffer
// (none without a status buffer: its check then counts the change as missing).
struct InfoChangeWatch {
  std::vector<uint8_t> buffer;
  std::unique_ptr<StatusRead> read;  // declared after its buffer: a read still in flight ends first
  bool active = false;

  void Start(const CourseEntity& e, const StatusRouter& router, uint8_t selector) {
    active = true;
    if (e.statusBuffer == nullptr) return;
    read = router.StartRead({e.id, selector}, buffer, e.statusLength);
  }
  // The wait and the packet check; a wait time-out cancels all and judges nothing.
  void Judge(CourseEntity& e, bool disabled, uint32_t tag, const char* text) {
    if (!active) return;
    if (read != nullptr) {
      if (read->Wait(kRequestTimeoutMs) == kWaitTimedOut) {
        LogAt(e.services, TEST_STATUS_ERROR, 0, "Asynchronous transfer (char) timed out.");
        if (e.services.cancelIo) e.services.cancelIo();
        return;
      }
      (void)read->Status();
    }
    if (!IsFocusInfoChange(buffer.empty() ? nullptr : buffer.data(), e.id, disabled)) FailCheck(e.services, e.status, tag, text);
  }
};

// Focus Auto switched to `value` by a plain SET_CUR and read back, with a
// read awaiting each listed focus control's info change (D2 as `value`
// makes it), the absolute one first. A third read takes Focus Auto's own
// value change, unjudged, so that an asynchronous Focus Auto that sends it
// before the info changes does not hand it to a focus control's read.
void SwitchFocusAutoWatched(CourseEntity& e, FocusAutoRecords& records, uint8_t value) {
  const RequestServices& services = e.services;
  const StatusRouter router(services);
  InfoChangeWatch absolute;
  InfoChangeWatch relative;
  InfoChangeWatch own;
  if (AbsoluteListed(e)) absolute.Start(e, router, kFocusAbsoluteSelector);
  if (RelativeListed(e)) relative.Start(e, router, kFocusRelativeSelector);
  if (absolute.read != nullptr || relative.read != nullptr) own.Start(e, router, kFocusAutoSelector);
  const RETURN_CODE set = records.Set(services, value);
  if (Failed(set)) {
    LogAt(services, TEST_STATUS_ERROR, 0, "Unable to set a valid value to the Focus Auto Control.");
    if (set == kStalled) records.ReadAndLogCode(services);
    return;
  }
  const RETURN_CODE got = records.Get(services);
  if (Failed(got)) {
    LogAt(services, TEST_STATUS_ERROR, 0, "Unable to set a valid value to the Focus Auto Control.");
    if (got == kStalled) records.ReadCode(services);
    return;
  }
  const bool disabled = value != kManual;
  absolute.Judge(e, disabled, kTagFocusAbsoluteNoInfoChange, kAbsoluteNoInfoChange);
  relative.Judge(e, disabled, kTagFocusRelativeNoInfoChange, kRelativeNoInfoChange);
  if (records.in != value) LogAt(services, TEST_STATUS_ERROR, 0, "Unable to set a valid value to the Focus Control.");
}

// Before GET_INFO: Focus Auto to manual, so that the control takes values.
bool SwitchToManual(CourseEntity& e) {
  const RequestServices& services = e.services;
  if (ControlSize(e) < kFocusAutoControlSize) {
    Info(services, "Focus (Absolute) Control is not able to be set in Manual Mode or Auto Mode, Focus Auto is not "
                   "supported\n");
    return true;
  }
  if (!AutoListed(e)) return true;
  FocusAutoRecords records(e);
  if (!ReadFocusAuto(services, records)) return true;
  if (records.in == kManual) {
    Info(services, "Focus (Absolute) Control is already in Manual Mode\n");
    return true;
  }
  SwitchFocusAutoExpectingInterrupt(e, records, kManual);
  return true;
}

// After the GET_INFO checks: Focus Auto must read manual; else it is
// switched off here, watched.
void ConfirmManualMode(CourseEntity& e, const FocusTexts& texts) {
  if (!AutoListed(e)) return;
  FocusAutoRecords records(e);
  if (!ReadFocusAuto(e.services, records)) return;
  if (records.in == kManual) {
    Info(e.services, texts.inManualMode);
    return;
  }
  CheckInfoInAutoMode(e, texts);
  SwitchFocusAutoWatched(e, records, kManual);
}

// The SET_CUR of the saved value once Focus Auto is on: it must be refused
// by a protocol STALL with "wrong state". An asynchronous control is written
// as the course writes it, a refusal expected; its SET_CUR's own status decides.
void WriteInAutoMode(CourseEntity& e, const FocusTexts& texts) {
  const RequestServices& services = e.services;
  std::vector<uint8_t> value(2, 0);
  if (e.current != nullptr) std::copy_n(e.current->begin(), std::min<size_t>(e.current->size(), 2), value.begin());
  tagTS_CONTROL_REQUEST control = ClassRequest(kSetCur, texts.selector, e.id, e.interface);
  control.direction = 0;
  control.outLength = 2;
  RETURN_CODE set = 0;
  if (e.asynchronous) {
    RequestServices watched = services;
    watched.send = [&services, &set](const tagTS_CONTROL_REQUEST& r) {
      const RETURN_CODE code = services.send(r);
      if (r.direction == 0 && r.bRequest == kSetCur) set = code;
      return code;
    };
    AsyncExpectation expectation{e.statusBuffer, e.statusLength, nullptr, false, 1};
    (void)SetCurAsyncBuffer(watched, &control, value, expectation);
  } else {
    control.pOutBuffer = value.data();
    set = services.send(control);
  }
  if (!Failed(set)) {
    FailCheck(services, e.status, texts.takenTag, texts.taken);
    return;
  }
  if (set == kStalled) {
    Info(services, "SET_CUR returned a STALL (as expected).");
    FocusAutoRecords records(e);
    records.ReadCode(services);
    if (records.code != kWrongStateCode) {
      LogAt(services, TEST_STATUS_ERROR, 0, "Unexpected UVC Error code: %u. (0x%02X (Wrong State) expected)",
            static_cast<unsigned>(records.code), static_cast<unsigned>(kWrongStateCode));
      FailCheck(services, e.status, texts.notWrongStateTag, nullptr);
    }
    return;
  }
  if (!texts.uvc15) {
    LogAt(services, TEST_STATUS_INFO, 0, "Unexpected USB Error status: 0x%08X. (STALL expected)", static_cast<uint32_t>(set));
    return;
  }
  LogAt(services, TEST_STATUS_ERROR, 0, "Unexpected USB Error status: 0x%08X. (STALL expected)", static_cast<uint32_t>(set));
  FailCheck(services, e.status, texts.noStallTag, nullptr);
}

// After the value checks, the absolute test: Focus Auto on, the control
// disabled and refusing SET_CUR.
void AbsoluteAutoMode(CourseEntity& e, const FocusTexts& texts) {
  if (!AutoListed(e)) return;
  const RequestServices& services = e.services;
  FocusAutoRecords records(e);
  if (!ReadFocusAuto(services, records)) return;
  if (records.in == kAutomatic) {
    Info(services, "Focus (Absolute) Control is already in Auto Mode\n");
    return;
  }
  SwitchFocusAutoExpectingInterrupt(e, records, kAutomatic);
  CheckInfoInAutoMode(e, texts);
  if (!e.setSupported) return;
  Info(services, "In Auto Mode: send SET_CUR Request to Focus (Absolute) Control (expecting protocol STALL).");
  WriteInAutoMode(e, texts);
}

// After the value checks, the relative test: Focus Auto switched on
// (watched) unless it is on, then GET_INFO and the refused SET_CUR whatever it found.
void RelativeAutoMode(CourseEntity& e, const FocusTexts& texts) {
  if (!AutoListed(e)) return;
  FocusAutoRecords records(e);
  if (ReadFocusAuto(e.services, records)) {
    if (records.in == kAutomatic)
      Info(e.services, "Focus (Relative) Control is in Auto Mode\n");
    else
      SwitchFocusAutoWatched(e, records, kAutomatic);
  }
  CheckInfoInAutoMode(e, texts);
  WriteInAutoMode(e, texts);
}

// ---- Focus (Relative): the absolute twin's change after the write-back, the fields' limits and values

uint8_t LimitByte(const CourseEntity& e, CourseLimit limit, size_t field) {
  return e.limitBytes[static_cast<size_t>(limit)][field];
}

// Before the write-back: a read for the absolute twin's value change, when it is listed.
void StartTwinRead(CourseEntity& e) {
  if (e.statusBuffer != nullptr) std::fill_n(e.statusBuffer, StatusBufferBytes(e.statusLength), 0);
  if (!AbsoluteListed(e) || e.statusBuffer == nullptr || !e.services.newRead) return;
  e.twinBuffer.assign(StatusBufferBytes(e.statusLength), 0);
  e.twinRead = e.services.newRead();
  if (e.twinRead != nullptr && Failed(StartOwnRead(*e.twinRead, e.twinBuffer.data(), e.statusLength))) e.twinRead.reset();
}

// After the write-back: the relative control's own packet (asynchronous), then the twin's.
void AwaitTwinChange(CourseEntity& e, RETURN_CODE set) {
  const RequestServices& services = e.services;
  if (e.asynchronous && e.statusBuffer != nullptr && !IsFocusValueChange(e.statusBuffer, e.id))
    FailCheck(services, e.status, kTagNoControlChangeInterrupt,
              "The control is asynchronous but no Control Change Interrupts are generated on SET_CUR\n");
  if (!Failed(set) && e.twinRead != nullptr) {
    if (e.twinRead->Wait(kRequestTimeoutMs) == kWaitTimedOut) {
      LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer (char) timed out.");
      if (services.cancelIo) services.cancelIo();
    } else {
      (void)e.twinRead->Status();
      if (!IsFocusValueChange(e.twinBuffer.data(), e.id))
        FailCheck(services, e.status, kTagFocusAbsoluteNoLinkedChange,
                  "Focus Absolute Control did not send any Control Change Interrupt when Focus Relative value changed.");
    }
  }
  e.twinRead.reset();  // one not awaited is cancelled
}

void SpeedMinAboveMax(CourseEntity& e) {
  if (LimitByte(e, CourseLimit::Min, kSpeedByte) > LimitByte(e, CourseLimit::Max, kSpeedByte))
    FailCheck(e.services, e.status, kTagFocusSpeedMinAboveMax, "Video Control has a MIN>MAX for bSpeed.");
}

// bSpeed's DEF and RES, unsigned; bFocusRelative has no range (all four 0).
void RelativeLimits(CourseEntity& e) {
  const int min = LimitByte(e, CourseLimit::Min, kSpeedByte);
  const int max = LimitByte(e, CourseLimit::Max, kSpeedByte);
  const int def = LimitByte(e, CourseLimit::Def, kSpeedByte);
  const int res = LimitByte(e, CourseLimit::Res, kSpeedByte);
  if (def < min || def > max)
    FailCheck(e.services, e.status, kTagFocusSpeedDefault, "Focus (Relative) Control has an invalid DEF value for bSpeed.");
  if (res != 0) {
    if ((def - min) % res != 0)
      FailCheck(e.services, e.status, kTagDefaultInvalid, "The Control has an invalid default value for bSpeed.");
    if ((max - min) % res != 0)
      FailCheck(e.services, e.status, kTagResInvalid, "The RES values of the Control is not valid for bSpeed\n");
  }
  const bool directionZero = std::all_of(e.limitBytes.begin(), e.limitBytes.end(),
                                         [](const std::array<uint8_t, 8>& bytes) { return bytes[kDirectionByte] == 0; });
  if (!directionZero)
    FailCheck(e.services, e.status, kTagFocusDirectionLimits,
              "Focus (Relative) Control GET_MIN, GET_MAX, GET_RES and GET_DEF did not return 0 for bFocusRelative\n");
}

// One field of the value as steps 22 and 23 take it.
struct FocusField {
  RelativeField field;
  size_t offset;
  const char* name;
  uint32_t outOfBoundTag;
  const char* outOfBoundText;
  uint32_t validTag;
  const char* validText;
};
constexpr FocusField kFocusFields[] = {
    {RelativeField::Direction, kDirectionByte, "bFocusRelative", kTagFocusDirectionOutOfBound,
     "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for bFocusRelative.",
     kTagFocusDirectionValidValue, "SET_CUR Failed with a valid value for bFocusRelative."},
    {RelativeField::Speed, kSpeedByte, "bSpeed", kTagFocusSpeedOutOfBound,
     "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for bSpeed.", kTagFocusSpeedValidValue,
     "SET_CUR Failed with a valid value for bSpeed\n"},
};

// Steps 22 and 23, unless the control is disabled by Focus Auto: each
// field's invalid tries, then each field's valid walk with the twin's interrupts.
void RelativeValues(CourseEntity& e) {
  if (e.disabledByAuto) return;
  const RequestServices& services = e.services;
  const InvalidTarget invalid{e.id, e.interface, kFocusRelativeSelector, e.asynchronous, e.statusLength};
  for (const FocusField& f : kFocusFields) {
    if (Failed(SetCurInvalidFocusRelative(services, f.offset == kDirectionByte, LimitByte(e, CourseLimit::Min, f.offset),
                                          LimitByte(e, CourseLimit::Max, f.offset), invalid)))
      FailCheck(services, e.status, f.outOfBoundTag, f.outOfBoundText);
  }
  LinkedTarget linked;
  linked.entity = e.id;
  linked.interface = e.interface;
  linked.selector = kFocusRelativeSelector;
  linked.length = ValueTraits<FocusRelative>::kSize;
  linked.asynchronous = e.asynchronous;
  linked.statusLength = e.statusLength;
  linked.absoluteSupported = AbsoluteListed(e);
  linked.absoluteSelector = kFocusAbsoluteSelector;
  for (const FocusField& f : kFocusFields) {
    const RelativeWalk walk{f.offset, f.field, LimitByte(e, CourseLimit::Min, f.offset),
                            LimitByte(e, CourseLimit::Max, f.offset), LimitByte(e, CourseLimit::Res, f.offset), f.name};
    if (Failed(SetCurExpectLinkedInterrupts(services, linked, walk))) FailCheck(services, e.status, f.validTag, f.validText);
  }
}

// ---- the rows

ControlTestRow FocusRow(const char* title, uint8_t selector, uint8_t mask, uint16_t length, bool isSigned) {
  ControlTestRow row = CameraTerminalRow(title, selector, mask, length, isSigned);
  // D5 and D6 are in the first byte of bmControls.
  row.controlByte = 0;
  row.smallestControlSize = 1;
  return row;
}

ControlTestRow AbsoluteRow(const FocusTexts& texts) {
  ControlTestRow row = FocusRow("Focus (Absolute) Control Test Video", kFocusAbsoluteSelector, kFocusAbsoluteMask, 2, true);
  row.supportedText = "Focus (Absolute) Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Focus (Absolute) Control is effectively supported.";
  row.missingText = "The expected control Focus (Absolute) is missing.";
  row.shouldNotBeSupportedText = "The Focus (Absolute) Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Focus (Absolute) Control is not supported.";
  row.defaultOutOfRangeText = "The Control has an invalid default value.";
  row.outOfBoundTag = kTagFocusAbsoluteOutOfBound;
  row.rangeTestTag = kTagFocusAbsoluteValidValue;
  row.requestMask = kFocusAbsoluteRequests;
  row.setCurOptional = true;
  row.setCurWhenInfoSays = true;
  row.noWriteWhenDisabled = true;
  row.beforeInfo = SwitchToManual;
  row.afterInfoMatch = [&texts](CourseEntity& e) { ConfirmManualMode(e, texts); };
  row.afterValues = [&texts](CourseEntity& e) { AbsoluteAutoMode(e, texts); };
  return row;
}

ControlTestRow RelativeRow(const FocusTexts& texts) {
  ControlTestRow row = FocusRow("Focus (Relative) Control Test Video", kFocusRelativeSelector, kFocusRelativeMask,
                                ValueTraits<FocusRelative>::kSize, false);
  row.supportedText = "Focus (RELATIVE) Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Focus (Relative) Control is effectively supported.";
  row.missingText = "The expected control Focus (Relative) is missing.";
  row.shouldNotBeSupportedText = "The Focus (Relative) Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Focus (Relative) Control is not supported.";
  row.requestMask = kFocusRelativeRequests;
  row.beforeInfo = SwitchToManual;
  row.afterInfoMatch = [&texts](CourseEntity& e) { ConfirmManualMode(e, texts); };
  row.beforeWrite = StartTwinRead;
  row.afterWrite = AwaitTwinChange;
  row.minAboveMax = SpeedMinAboveMax;
  row.limitChecks = RelativeLimits;
  row.valueChecks = RelativeValues;
  row.afterValues = [&texts](CourseEntity& e) { RelativeAutoMode(e, texts); };
  return row;
}

constexpr FocusTexts TextsOf(FocusTest test, bool uvc15) {
  if (test == FocusTest::Absolute)
    return {test,
            kFocusAbsoluteSelector,
            uvc15,
            "Focus (Absolute) Control is in Manual Mode\n",
            kTagFocusAbsoluteAutoInfo,
            kTagFocusAbsoluteTakenInAuto,
            "Focus (Absolute) is in Auto Mode but accepted SET_CUR request.",
            kTagFocusAbsoluteNoStallInAuto,
            kTagFocusAbsoluteNotWrongState};
  return {test,
          kFocusRelativeSelector,
          uvc15,
          "Focus (Relative) Control is in Manual Mode\n",
          kTagFocusRelativeAutoInfo,
          kTagFocusRelativeTakenInAuto,
          "Focus Relative is in Auto Mode but it still accepts SET_CUR requests.",
          kTagFocusRelativeNoStallInAuto,
          kTagFocusRelativeNotWrongState};
}

// The texts outlive the rows that hold them.
constexpr std::array<FocusTexts, 4> kTexts = {TextsOf(FocusTest::Absolute, false), TextsOf(FocusTest::Absolute, true),
                                              TextsOf(FocusTest::Relative, false), TextsOf(FocusTest::Relative, true)};

constexpr uint8_t kUvc15Code = 1;

}  // namespace

bool IsFocusInfoChange(const uint8_t* packet, uint8_t terminal, bool disabled) {
  if (packet == nullptr || packet[0] != 1 || packet[1] != terminal || packet[2] != 0) return false;
  if (packet[3] != kFocusAbsoluteSelector && packet[3] != kFocusRelativeSelector) return false;
  return packet[4] == 1 && ((packet[5] & kInfoDisabledByAuto) != 0) == disabled;
}

bool IsFocusValueChange(const uint8_t* packet, uint8_t terminal) {
  return IsControlChangeOf(packet, terminal, kFocusAbsoluteSelector, kFocusRelativeSelector);
}

const ControlTestRow& FocusTestRow(FocusTest test, uint8_t version) {
  static const std::array<ControlTestRow, 4> rows = {AbsoluteRow(kTexts[0]), AbsoluteRow(kTexts[1]),
                                                     RelativeRow(kTexts[2]), RelativeRow(kTexts[3])};
  const size_t uvc15 = version == kUvc15Code ? 1 : 0;
  return rows[(test == FocusTest::Relative ? 2 : 0) + uvc15];
}

}  // namespace uvc

namespace {

const uvc::ControlTestRow& AbsoluteRowFor(uint8_t version) { return uvc::FocusTestRow(uvc::FocusTest::Absolute, version); }
const uvc::ControlTestRow& RelativeRowFor(uint8_t version) { return uvc::FocusTestRow(uvc::FocusTest::Relative, version); }

}  // namespace

// Both keep no status of their own: the verdict is what the logger collected.
KX_VIDEO_CONTROL_TEST(UVC_FocusAbsoluteControlTestVideo) {
  return uvc::RunVersionCourseOverRig("Focus (Absolute) Control Test Video", AbsoluteRowFor, true, context, deviceState,
                                      configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
KX_VIDEO_CONTROL_TEST(UVC_FocusRelativeControlTestVideo) {
  return uvc::RunVersionCourseOverRig("Focus (Relative) Control Test Video", RelativeRowFor, true, context, deviceState,
                                      configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
