// The scanning mode and privacy control tests: the course up to its
// GET_INFO checks, then a write-back of the value read, a write of 2 that
// must be refused and a toggle that must be taken and read back. Privacy
// also must be AutoUpdate, is written only when GET_INFO reports SET, and
// watches its writes by the AutoUpdate flag.
#include "videotests/camera_switch_tests.h"

#include <algorithm>
#include <array>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/pu_value_tests.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace {

constexpr uint16_t kCameraTerminalType = 0x0201;
constexpr uint8_t kScanningModeSelector = 0x01;
constexpr uint8_t kPrivacySelector = 0x11;
constexpr uint8_t kAeprioritySelector = 0x03;
constexpr uint8_t kOutOfBoundValue = 2;
constexpr uint8_t kGetCurSetCurGetInfo = 0x43;
constexpr uint8_t kGetCurGetInfo = 0x41;
// Flags the privacy test keeps from its GET_INFO for the terminal's writes.
constexpr uint32_t kSetSupported = 0x01;
constexpr uint32_t kAutoUpdate = 0x02;

constexpr const char* kNoInterrupts =
    "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated on "
    "SET_CUR\n";
constexpr const char* kOutOfBoundTaken = "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value).";

// What differs between the two tests once the control is written.
struct SwitchTexts {
  uint8_t selector;
  uint32_t outOfBoundTag;
  uint32_t noInterruptTag;
  uint32_t validRefusedTag;
  bool packetCarriesValue;  // the toggle's packet is judged on bValue too
  const char* noInterrupt;
  const char* validRefused;
  const char* accepts;
};

constexpr SwitchTexts kScanningMode{kScanningModeSelector,
                                    kTagScanningModeOutOfBound,
                                    kTagNoControlChangeInterrupt,
                                    kTagScanningModeValidRefused,
                                    false,
                                    "Scanning Mode Control did not send any Control Change Interrupt when asynchonous.",
                                    "Scanning Mode Control SET_CUR failed with a valid value.",
                                    "Scanning Mode Control accepts SET Requests."};
constexpr SwitchTexts kPriority{kAeprioritySelector,
                                kTagAePriorityOutOfBound,
                                kTagNoControlChangeInterrupt,
                                kTagAePriorityValidRefused,
                                false,
                                "Auto-Exposure Priority Control did not send any Control Change Interrupt when asynchonous.",
                                "Auto-Exposure Priority Control SET_CUR failed with a valid value.",
                                "Auto-Exposure Priority Control accepts SET Requests."};
constexpr SwitchTexts kPrivacy{kPrivacySelector,
                               kTagPrivacyOutOfBound,
                               kTagPrivacyNoInterrupt,
                               kTagPrivacyValidRefused,
                               true,
                               "Privacy Control did not send any Control Change Interrupt when asynchonous.",
                               "Privacy Control SET_CUR failed with a valid value.",
                               "Privacy Control accepts SET Requests."};

void Info(const RequestServices& services, const char* text) { LogAt(services, TEST_STATUS_INFO, 0, "%s", text); }

void ReadAndLogSwitchCode(const RequestServices& services, CourseControl& c) {
  (void)services.send(c.errorCode);
  LogAt(services, TEST_STATUS_INFO, 0, "Video Control : the Request Error Code Control returned : 0x%02X.", c.code);
}

RETURN_CODE PlainSet(const RequestServices& services, CourseControl& c, uint8_t value) {
  c.control.direction = 0;
  c.control.bRequest = kSetCur;
  c.control.pOutBuffer = &value;
  c.control.outLength = 1;
  const RETURN_CODE set = services.send(c.control);
  c.control.pOutBuffer = nullptr;  // the value lives no longer than this write
  return set;
}

// A SET_CUR with one read of the status endpoint into `buffer` (none: no
// packet is looked at). The buffer is cleared first, so that a packet of an
// earlier write is never taken for this write's.
RETURN_CODE WatchedSet(const CourseEntity& e, CourseControl& c, uint8_t* buffer, uint8_t value) {
  if (buffer != nullptr) std::fill_n(buffer, StatusBufferBytes(e.statusLength), 0);
  const RETURN_CODE set = SetCurExpectInterrupt(e.services, c.control, buffer, e.statusLength, EncodeValue(value),
                                                nullptr);
  c.control.pOutBuffer = nullptr;
  return set;
}

// The control's value change packet: bStatusType 1, the terminal,
// bEvent 0, the selector, bAttribute 0 (and bValue when `value` is given).
bool IsValueChange(const CourseEntity& e, const uint8_t* buffer, uint8_t selector, const uint8_t* value) {
  const std::array<uint8_t, 6> expected = {1, e.id, 0, selector, 0, value != nullptr ? *value : uint8_t{0}};
  return std::equal(expected.begin(), expected.begin() + (value != nullptr ? 6 : 5), buffer);
}

// GET_CUR of the control: the value, or the fallback after a failure (a
// STALL reads the Request Error Code without logging it).
uint8_t ReadValue(const RequestServices& services, CourseControl& c, uint8_t fallback, bool& read) {
  c.control.direction = 1;
  c.control.bRequest = kGetCur;
  const RETURN_CODE got = services.send(c.control);
  read = !Failed(got);
  if (read) return *static_cast<const uint8_t*>(c.control.pInBuffer);
  if (got == kStalled) (void)services.send(c.errorCode);
  return fallback;
}

// The value read back into the variable; a failure keeps what it holds.
void ReadCurrent(const RequestServices& services, CourseControl& c) {
  bool read = false;
  c.current[0] = ReadValue(services, c, c.current[0], read);
}

// A plain SET_CUR of the value the control holds: a STALL is a missing
// mandatory request, a time-out of the request itself a missing interrupt.
void PlainWriteBack(CourseEntity& e, CourseControl& c) {
  const RequestServices& services = e.services;
  const RETURN_CODE set = PlainSet(services, c, c.current[0]);
  if (set == kStalled) {
    FailCheck(services, e.status, kTagMandatoryRequests, "Video Control does not support the mandatory Request : SET_CUR.");
    ReadAndLogSwitchCode(services, c);
  } else if (set == kTransferTimedOut) {
    FailCheck(services, e.status, kTagNoControlChangeInterrupt, kNoInterrupts);
  }
}

// A watched SET_CUR of the value the control holds; without a status
// buffer only its result can tell the interrupt is missing.
RETURN_CODE WatchedWriteBack(CourseEntity& e, CourseControl& c, uint8_t* buffer) {
  const RETURN_CODE set = WatchedSet(e, c, buffer, c.current[0]);
  if (buffer == nullptr && Failed(set)) FailCheck(e.services, e.status, kTagNoControlChangeInterrupt, kNoInterrupts);
  return set;
}

void CheckOutOfBoundRefused(CourseEntity& e, const SwitchTexts& texts, RETURN_CODE written) {
  if (!Failed(written)) FailCheck(e.services, e.status, texts.outOfBoundTag, kOutOfBoundTaken);
}

// The toggle: the other valid value, written plainly or watched, must be
// taken, announced when watched, and read back.
void Toggle(CourseEntity& e, CourseControl& c, const SwitchTexts& texts, bool watched) {
  const RequestServices& services = e.services;
  const uint8_t value = c.current[0] == 1 ? 0 : 1;
  const RETURN_CODE set = watched ? WatchedSet(e, c, e.statusBuffer, value) : PlainSet(services, c, value);
  if (watched && !Failed(set) && e.statusBuffer != nullptr &&
      !IsValueChange(e, e.statusBuffer, texts.selector, texts.packetCarriesValue ? &value : nullptr))
    FailCheck(services, e.status, texts.noInterruptTag, texts.noInterrupt);
  if (Failed(set)) {
    FailCheck(services, e.status, texts.validRefusedTag, texts.validRefused);
    if (set == kStalled) ReadAndLogSwitchCode(services, c);
    return;
  }
  Info(services, texts.accepts);
  c.control.direction = 1;
  c.control.bRequest = kGetCur;
  const RETURN_CODE got = services.send(c.control);
  const bool read = !Failed(got);
  const uint8_t back = read ? *static_cast<const uint8_t*>(c.control.pInBuffer) : value;
  if (!read) {
    // Any failure of the read-back reads the Request Error Code, unlogged.
    LogAt(services, TEST_STATUS_ERROR, 0, "%s", texts.validRefused);
    (void)services.send(c.errorCode);
  } else if (back != value)
    FailCheck(services, e.status, texts.validRefusedTag, texts.validRefused);
}

// ---- scanning mode

// The write-back, a write of 2 that must be refused, and the toggle.
void SwitchValueSteps(CourseEntity& e, CourseControl& c, const SwitchTexts& texts) {
  const RequestServices& services = e.services;
  if (c.asynchronous)
    (void)WatchedWriteBack(e, c, e.statusBuffer);
  else
    PlainWriteBack(e, c);
  c.current[0] = kOutOfBoundValue;
  const RETURN_CODE outOfBound = c.asynchronous
                                     ? WatchedSet(e, c, e.statusBuffer, kOutOfBoundValue)
                                     : SetCurAndVerify<uint8_t>(services, c.control, c.errorCode, kOutOfBoundValue);
  CheckOutOfBoundRefused(e, texts, outOfBound);
  ReadCurrent(services, c);
  Toggle(e, c, texts, c.asynchronous);
}

void ScanningModeValueSteps(CourseEntity& e, CourseControl& c) { SwitchValueSteps(e, c, kScanningMode); }

void PriorityValueSteps(CourseEntity& e, CourseControl& c) { SwitchValueSteps(e, c, kPriority); }

// ---- privacy

void PrivacyFlags(CourseEntity& e) {
  const InfoQuery query{e.id, e.interface, kPrivacySelector, false, 0};
  if (GetInfoSetSupported(e.services, query)) e.rowFlags |= kSetSupported;
  if (GetInfoAutoUpdate(e.services, query))
    e.rowFlags |= kAutoUpdate;
  else
    FailCheck(e.services, e.status, kTagPrivacyNotAutoUpdate, "The expected control Privacy is not reported as Auto Update.");
}

// The AutoUpdate write-back and the write of 2, each watched; their packets
// are only reported. The result is the write of 2's.
RETURN_CODE PrivacyWatchedWrites(CourseEntity& e, CourseControl& c) {
  const RequestServices& services = e.services;
  (void)WatchedWriteBack(e, c, e.statusBuffer);
  if (e.statusBuffer != nullptr)
    Info(services, IsValueChange(e, e.statusBuffer, kPrivacySelector, nullptr)
                       ? "The control sends Interrupts when we set the CUR value."
                       : "The control does not send Interrupts when we set the CUR value\n");
  c.current[0] = kOutOfBoundValue;
  std::vector<uint8_t> second;
  if (e.statusBuffer != nullptr) second.assign(StatusBufferBytes(e.statusLength), 0);
  uint8_t* buffer = second.empty() ? nullptr : second.data();
  const RETURN_CODE written = WatchedSet(e, c, buffer, kOutOfBoundValue);
  if (buffer != nullptr)
    Info(services, IsValueChange(e, buffer, kPrivacySelector, nullptr)
                       ? "The control sent Interrupt when we set an invalid value."
                       : "The control sent interrupt but not the good one\n");
  return written;
}

void PrivacyValueSteps(CourseEntity& e, CourseControl& c) {
  if ((e.rowFlags & kSetSupported) == 0) return;
  const RequestServices& services = e.services;
  const bool autoUpdate = (e.rowFlags & kAutoUpdate) != 0;
  RETURN_CODE outOfBound = 0;
  if (autoUpdate) {
    outOfBound = PrivacyWatchedWrites(e, c);
  } else {
    PlainWriteBack(e, c);
    c.current[0] = kOutOfBoundValue;
    outOfBound = SetCurAndVerify<uint8_t>(services, c.control, c.errorCode, kOutOfBoundValue);
  }
  CheckOutOfBoundRefused(e, kPrivacy, outOfBound);
  ReadCurrent(services, c);
  // Closing it again (to 0) is what AutoUpdate announces; opening it, an asynchronous control.
  Toggle(e, c, kPrivacy, c.current[0] == 1 ? autoUpdate : c.asynchronous);
}

// ---- the rows

// GET_CUR above 1.
std::function<void(CourseEntity&, std::span<const uint8_t>)> InvalidCurrentCheck(uint32_t tag) {
  return [tag](CourseEntity& e, std::span<const uint8_t> value) {
    if (value[0] > 1) FailCheck(e.services, e.status, tag, "GET_CUR returned an invalid value.");
  };
}

ControlTestRow SwitchRow(const char* title, uint8_t selector, uint8_t byte, uint8_t mask, uint8_t smallestSize) {
  ControlTestRow row{};
  row.title = title;
  row.entityKind = kCameraTerminalKind;
  row.selector = selector;
  row.controlByte = byte;
  row.controlMask = mask;
  row.smallestControlSize = smallestSize;
  row.controlSizeOffset = 14;
  row.length = 1;
  row.terminalType = kCameraTerminalType;
  return row;
}

ControlTestRow ScanningModeRow() {
  // A bmControls bit is only declared within bControlSize bytes.
  ControlTestRow row = SwitchRow("Scanning Mode Control Test Video", kScanningModeSelector, 0, 0x01, 1);
  row.supportedText = "Scanning Mode Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Scanning Mode Control is effectively supported.";
  row.missingText = "The expected control Scanning Mode is missing.";
  row.shouldNotBeSupportedText = "The Scanning Mode Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Scanning Mode Control is not supported.";
  row.noEntityText = "We do not have a Camera Terminal Descriptor.";
  row.requestMask = kGetCurSetCurGetInfo;
  row.wrongLengthText = "The requests do not return the correct size of parameter.";
  row.currentChecks = InvalidCurrentCheck(kTagScanningModeInvalidCurrent);
  row.valueSteps = ScanningModeValueSteps;
  return row;
}

ControlTestRow PrivacyRow() {
  ControlTestRow row = SwitchRow("Privacy Control Test Video", kPrivacySelector, 2, 0x04, 3);
  row.supportedText = "Privacy Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Privacy Control is effectively supported.";
  row.missingText = "The expected control Privacy is missing.";
  row.shouldNotBeSupportedText = "The Privacy Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Privacy Control is not supported.";
  row.noEntityText = "We do not Have any Camera Terminal Descriptor.";
  row.requestMask = kGetCurGetInfo;
  row.setCurOptional = true;
  row.currentChecks = InvalidCurrentCheck(kTagPrivacyInvalidCurrent);
  row.afterAsynchronous = PrivacyFlags;
  row.valueSteps = PrivacyValueSteps;
  return row;
}

// bmControls D2, bControlSize not looked at.
ControlTestRow PriorityRow() {
  ControlTestRow row = SwitchRow("Auto-Exposure Priority Control Test Video", kAeprioritySelector, 0, 0x04, 0);
  row.supportedText = "Auto-Exposure Priority Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Auto-Exposure Priority Control is effectively supported.";
  row.missingText = "The expected Auto-Exposure Priority Control is missing.";
  row.shouldNotBeSupportedText = "The Auto-Exposure Priority Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Auto-Exposure Priority Control is not supported.";
  row.noEntityText = "We do not have a Camera Terminal Descriptor.";
  row.requestMask = kGetCurSetCurGetInfo;
  row.currentChecks = InvalidCurrentCheck(kTagAePriorityInvalidCurrent);
  row.valueSteps = PriorityValueSteps;
  return row;
}

}  // namespace

const ControlTestRow& CameraSwitchTestRow(CameraSwitchTest test) {
  static const ControlTestRow scanningMode = ScanningModeRow();
  static const ControlTestRow privacy = PrivacyRow();
  static const ControlTestRow priority = PriorityRow();
  if (test == CameraSwitchTest::AutoExposurePriority) return priority;
  return test == CameraSwitchTest::ScanningMode ? scanningMode : privacy;
}

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_ScanningModeControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::CameraSwitchTestRow(uvc::CameraSwitchTest::ScanningMode), false, context,
                               deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}

KX_VIDEO_CONTROL_TEST(UVC_PrivacyControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::CameraSwitchTestRow(uvc::CameraSwitchTest::Privacy), false, context, deviceState,
                               configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}

KX_VIDEO_CONTROL_TEST(UVC_AutoExposurePriorityControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::CameraSwitchTestRow(uvc::CameraSwitchTest::AutoExposurePriority), false, context,
                               deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
