// The Auto-Exposure Mode control test: the course up to its GET_INFO
// checks with the supported-modes bitmap read after GET_INFO, then the
// write-back, the default, six invalid modes and the cycle through the four
// modes with the change packets of the controls each move makes automatic
// or manual.
#include "videotests/auto_exposure.h"

#include <algorithm>
#include <array>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/pu_value_tests.h"
#include "videotests/relative_controls.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace aemode {
namespace {

// Offset of the first bmControls byte in the camera terminal's descriptor. TerminalLists adds a
// dependent's controlByte to it, so Iris Relative, with controlByte 1, is looked up at offset 16.
constexpr uint8_t kCameraBmControls = 15;
// GET_CUR, SET_CUR, GET_RES, GET_INFO and GET_DEF.
constexpr uint8_t kModeRequests = 0xD3;
// Bit n set for the modes 1, 2, 4 and 8.
constexpr uint32_t kSingleModes = 0x116;
// This limit also guards the shift in AeMode_IsValidMode: a value of 32 or more would shift a
// 32-bit constant by an undefined amount, so the comparison has to come first there.
constexpr uint8_t kHighestMode = 8;
constexpr uint8_t kReservedModes = 0xF0;
constexpr uint8_t kInvalidModes[] = {0x00, 0x03, 0x05, 0x06, 0x07, 0x10};
// What the test keeps of the terminal between its hooks.
constexpr uint32_t kAutoUpdate = 0x01;
// Set for an AutoUpdate control as well as an asynchronous one, so kAutoUpdate never appears
// without it. It chooses the asynchronous form of the write-back and of the invalid-mode writes.
constexpr uint32_t kUsesStatus = 0x02;
// The function's supported-modes bitmap in the low byte of its state.
constexpr uint64_t kBitmapBits = 0xFF;

// Bit i of these masks stands for kDependents[i]: 0x03 is the two exposure time rows and 0x0C the
// two iris rows. Reordering that table without changing the masks would judge the wrong controls.
constexpr uint8_t kExposure = 0x03;
constexpr uint8_t kIris = 0x0C;
constexpr uint8_t kAllFour = 0x0F;

// Each row gives a selector, the bmControls byte and mask that show the terminal has the control,
// and the tag and text reported when a move of the mode goes unannounced.
constexpr std::array<AeDependent, 4> kDependents = {{
    {kExposureTimeAbsoluteSelector, 0, 0x08, kTagExposureAbsoluteNoModeInterrupt,
     "Exposure Time Absolute Control did not send any Control Change Interrupt when Auto Exposure Mode value changed."},
    {kExposureTimeRelativeSelector, 0, 0x10, kTagExposureRelativeNoModeInterrupt,
     "Exposure Time Relative Control did not send any Control Change Interrupt when Auto Exposure Mode value changed."},
    {kIrisAbsoluteSelector, 0, 0x80, kTagIrisAbsoluteNoModeInterrupt,
     "Iris Absolute Control did not send any Control Change Interrupt when Auto Exposure Mode value changed."},
    {kIrisRelativeSelector, 1, 0x01, kTagIrisRelativeNoModeInterrupt,
     "Iris Relative Control did not send any Control Change Interrupt when Auto Exposure Mode value changed."},
}};

using enum AeInfoState;
// Rows are keyed by target mode first, then previous mode. Between shutter and aperture priority
// one pair of controls becomes automatic while the other becomes manual, so no single state fits
// all four and the row says Any. The last column selects the mode's own packet that is accepted
// instead: true looks for attribute 0, false for attribute 2.
constexpr std::array<AeModeChange, 12> kModeChanges = {{
    {kAeManual, kAeAuto, kAllFour, Enabled, true},
    {kAeManual, kAeShutterPriority, kIris, Enabled, true},
    {kAeManual, kAeAperturePriority, kExposure, Enabled, true},
    {kAeAuto, kAeManual, kAllFour, Disabled, false},
    {kAeAuto, kAeShutterPriority, kExposure, Disabled, false},
    {kAeAuto, kAeAperturePriority, kIris, Disabled, false},
    {kAeShutterPriority, kAeManual, kIris, Disabled, false},
    {kAeShutterPriority, kAeAuto, kExposure, Enabled, true},
    {kAeShutterPriority, kAeAperturePriority, kAllFour, Any, false},
    {kAeAperturePriority, kAeManual, kExposure, Disabled, false},
    {kAeAperturePriority, kAeAuto, kIris, Enabled, true},
    {kAeAperturePriority, kAeShutterPriority, kAllFour, Any, false},
}};

struct CycleTarget {
  uint8_t mode;
  const char* testing;
  const char* notSupported;
};
// The order decides which rows of kModeChanges are used, because each move starts from the mode
// confirmed before it. If all four modes work and the control starts in auto, the moves are auto
// to manual, manual to auto, auto to shutter priority and shutter to aperture priority.
constexpr CycleTarget kCycle[] = {
    {kAeManual, "\nTesting manual mode.", "\nManual mode not supported."},
    {kAeAuto, "\nTesting Auto Mode", "\nAuto Mode not supported."},
    {kAeShutterPriority, "\nTesting Shutter Priority Mode", "\nShutter Priority Mode not supported."},
    {kAeAperturePriority, "\nTesting Aperture Priority Mode.", "\nAperture Priority Mode not supported."},
};

void Info(const RequestServices& services, const char* text) { LogAt(services, TEST_STATUS_INFO, 0, "%s", text); }

// Holds what ReadSupportedModes stored. If GET_RES failed, this is still the byte that was in the
// state before.
uint8_t Bitmap(const CourseEntity& e) { return static_cast<uint8_t>(e.functionState & kBitmapBits); }

// A one-byte request of the mode control of the entity, with its own records.
struct ModeRequests {
  uint8_t in = 0;
  uint8_t out = 0;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control;
  tagTS_CONTROL_REQUEST errorCode;

  // Both records point into this object (`in`, `out` and `code`), so a copy would still read and
  // write the buffers of the original. Use it where it was built.
  explicit ModeRequests(const CourseEntity& e)
      : control(ClassRequest(kGetCur, kAeModeSelector, e.id, e.interface)),
        errorCode(RequestErrorCodeRequest(e.interface, &code)) {
    control.pInBuffer = &in;
    control.inLength = 1;
    control.pOutBuffer = &out;
    control.outLength = 1;
  }
};

// Only the direction and request code change. The answer lands wherever pInBuffer already points,
// so the buffer of an earlier GET is overwritten.
RETURN_CODE Get(const RequestServices& services, tagTS_CONTROL_REQUEST& control, uint8_t bRequest) {
  control.direction = 1;
  control.bRequest = bRequest;
  return services.send(control);
}

// The record keeps a pointer to the caller's `out` after the return. A caller that passes a local
// must clear pOutBuffer before that local goes away, as WriteBackMode and MoveTo do.
RETURN_CODE Set(const RequestServices& services, tagTS_CONTROL_REQUEST& control, uint8_t& out, uint8_t value) {
  control.direction = 0;
  control.bRequest = kSetCur;
  out = value;
  control.pOutBuffer = &out;
  control.outLength = 1;
  return services.send(control);
}

// After step 8: GET_RES gives the supported-modes bitmap of the function.
void ReadSupportedModes(CourseEntity& e) {
  const RequestServices& services = e.services;
  ModeRequests r(e);
  const RETURN_CODE got = Get(services, r.control, kGetRes);
  if (!Failed(got)) {
    // Only the low byte is replaced, and the other bits of the function's state survive.
    e.functionState = (e.functionState & ~kBitmapBits) | r.in;
  } else if (got == kStalled) {
    (void)services.send(r.errorCode);
    FailCheck(services, e.status, kTagControlMissing, "The expected Auto-Exposure Mode Control is missing.");
  }
  // This runs after a failed GET_RES too, so the log line and the range check below then use the
  // byte kept from before.
  const uint8_t bitmap = Bitmap(e);
  std::string digits;
  FormatBitmapBinary(digits, &bitmap, 1);
  LogAt(services, TEST_STATUS_INFO, 0, "Supported Modes : %s (0x%02X).", digits.c_str(), bitmap);
  // The four modes occupy bits 0 to 3, so a higher bit is invalid. A bitmap of 0 passes here, but
  // AeMode_IsValidMode then rejects every mode, and the current and default checks fail.
  if (bitmap > 0x0F)
    FailCheck(services, e.status, kTagAeModeInvalidBitmap, "The Control reported an invalid RES value.");
}

// Reads value[0] without a length check, so the caller must pass at least one byte. It also relies
// on ReadSupportedModes having stored the bitmap first.
void CheckCurrentMode(CourseEntity& e, std::span<const uint8_t> value) {
  if (!AeMode_IsValidMode(value[0], Bitmap(e)))
    FailCheck(e.services, e.status, kTagAeModeInvalidCurrent, "GET_CUR returned an invalid value.");
}

// Step 10's AutoUpdate flag: an AutoUpdate control without an endpoint ends
// the test; one that is watched passes that to steps 11 and 12.
void ModeWatchFlags(CourseEntity& e) {
  const RequestServices& services = e.services;
  const bool autoUpdate = GetInfoAutoUpdate(services, InfoQuery{e.id, e.interface, kAeModeSelector, false, 0});
  // An AutoUpdate control announces its changes on the status endpoint, so without one the later
  // steps would have nothing to watch. The return leaves rowFlags and the interrupt count
  // untouched.
  if (autoUpdate && !e.endpointOpen) {
    LogAt(services, TEST_STATUS_ABORT, 0, "Control is autoupdate, but there is no Interrupt Endpoint.");
    e.status |= TEST_STATUS_ABORT;
    e.endTest = true;
    return;
  }
  const bool uses = autoUpdate || e.asynchronous;
  // Assigned rather than or-ed, so flags left by an earlier use of the field do not leak into this
  // control's steps.
  e.rowFlags = (autoUpdate ? kAutoUpdate : 0) | (uses ? kUsesStatus : 0);
  LogAt(services, TEST_STATUS_INFO, 0,
        "AUTO EXPOSURE MODE control %s the Status Interrupt Endpoint (autoupdate=%s, asynch=%s)",
        uses ? "uses" : "does NOT use", autoUpdate ? "true" : "false", e.asynchronous ? "true" : "false");
  // An AutoUpdate control that is not asynchronous is still marked as watched here, while
  // e.asynchronous keeps what the control itself reported.
  e.watchedAsynchronous = uses;
  e.supportInterrupts = autoUpdate ? 2 : 1;
}

// Step 15: the current value written back, watched through the status
// endpoint when the control uses it.
void WriteBackMode(CourseEntity& e, CourseControl& c) {
  const RequestServices& services = e.services;
  if ((e.rowFlags & kUsesStatus) != 0) {
    AsyncExpectation expectation;
    expectation.statusBuffer = e.statusBuffer;
    expectation.statusLength = e.statusLength;
    // An AutoUpdate control is expected to send two packets for the write and a merely
    // asynchronous one a single packet, the same counts ModeWatchFlags puts in supportInterrupts.
    expectation.interrupts = (e.rowFlags & kAutoUpdate) != 0 ? 2 : 1;
    const RETURN_CODE set = SetCurAsyncBuffer(services, &c.control, c.current, expectation);
    // A failed asynchronous write is reported here only if infoVsEndpointFailed was already set;
    // otherwise this step adds no failure of its own.
    if (e.infoVsEndpointFailed && Failed(set))
      FailCheck(services, e.status, kTagNoControlChangeInterrupt,
                "GET_INFO reported Asynchronous or Auto Update Control, but Control Change Interrupts are not "
                "generated on SET_CUR\n");
    return;
  }
  uint8_t out = 0;
  const RETURN_CODE set = Set(services, c.control, out, c.current[0]);
  // `out` is a local, so the shared record must not keep its address beyond this function.
  c.control.pOutBuffer = nullptr;
  // Only a STALL counts as a missing SET_CUR. Other failures pass through this step without a
  // report.
  if (set == kStalled) {
    FailCheck(services, e.status, kTagMandatoryRequests, "Video Control does not support the mandatory Request : SET_CUR.");
    (void)services.send(c.errorCode);
    LogRequestErrorCodeAt(services, TEST_STATUS_INFO, &c.code, 3);
  }
  if (services.cancelIo) services.cancelIo();
}

// Item 9: the default, read into the test's default (kept on failure), must be a valid mode.
void CheckDefaultMode(CourseEntity& e, CourseControl& c) {
  const RequestServices& services = e.services;
  const RETURN_CODE got = Get(services, c.control, kGetDef);
  if (!Failed(got)) {
    e.def = *static_cast<const uint8_t*>(c.control.pInBuffer);
  } else if (got == kStalled) {
    (void)services.send(c.errorCode);
    FailCheck(services, e.status, kTagMandatoryRequests, "The Control does not support GET_DEF request.");
  }
  // The check also runs when GET_DEF failed, on the value e.def already had. With a bitmap of
  // 0x03, a default of 0x04 is a single mode but 0x04 & 0x03 is 0, so it is reported as invalid.
  const auto def = static_cast<uint8_t>(e.def);
  if (!AeMode_IsValidMode(def, Bitmap(e))) {
    char text[64];
    std::snprintf(text, sizeof text, "The Control reported an invalid DEF value: 0x%02X.", def);
    FailCheck(services, e.status, kTagDefaultInvalid, text);
  }
}

// The packets of one move of the cycle, judged against its table row.
void CheckMoveAnnounced(CourseEntity& e, UVC_STATUS_TRANSFER_SET& set, const AeModeChange& change,
                        bool modeAsynchronous) {
  for (size_t i = 0; i < kDependents.size(); ++i) {
    const AeDependent& dependent = kDependents[i];
    // Controls the move does not affect, or that the terminal does not list, owe no packet and are
    // skipped.
    if ((change.dependents & (1u << i)) == 0 || !TerminalLists(e.block, e.entity, dependent)) continue;
    // Enabled and Disabled demand that state in the packet, while Any turns the state check off
    // and accepts an info change either way.
    if (StatusSet_FindInfoChange(e.services, set, e.id, dependent.selector, change.state == Disabled,
                                 change.state != Any))
      continue;
    // The fallback below is a packet about the mode itself, expected only from an asynchronous
    // mode control. Without that flag a missing info change is not held against the device.
    if (!modeAsynchronous) continue;
    if (StatusSet_FindValueChange(e.services, set, e.id, kAeModeSelector, change.valueChangeAlternative)) continue;
    FailCheck(e.services, e.status, dependent.tag, dependent.missingText);
  }
}

// The number of dependents of a move the terminal lists.
uint32_t ListedDependents(const CourseEntity& e, const AeModeChange* change) {
  // There is no row when the target equals the previous mode, or when the previous mode could not
  // be read, and then no dependent packet is awaited.
  if (change == nullptr) return 0;
  uint32_t n = 0;
  for (size_t i = 0; i < kDependents.size(); ++i)
    if ((change->dependents & (1u << i)) != 0 && TerminalLists(e.block, e.entity, kDependents[i])) ++n;
  return n;
}

// Item 12, one target: the new previous mode.
uint8_t MoveTo(CourseEntity& e, CourseControl& c, UVC_STATUS_TRANSFER_SET& set, const CycleTarget& target,
               uint8_t previous) {
  const RequestServices& services = e.services;
  const bool supported = (Bitmap(e) & target.mode) != 0;
  const AeModeChange* change = FindAeModeChange(target.mode, previous);
  Info(services, supported ? target.testing : target.notSupported);
  // One packet is awaited for each listed dependent, plus one if the mode control is AutoUpdate.
  // Going from auto to manual with all four controls listed gives 4, or 5 with AutoUpdate. An
  // unsupported target starts from 0 because it should change nothing.
  uint32_t interrupts = supported ? ListedDependents(e, change) : 0;
  if ((e.rowFlags & kAutoUpdate) != 0) ++interrupts;
  (void)UvcHelper_StatusTransferSetStart(set, interrupts);
  // The status reads were started just above, ahead of the write, so that packets the write causes
  // find a read already pending.
  uint8_t out = 0;
  const RETURN_CODE written = Set(services, c.control, out, target.mode);
  c.control.pOutBuffer = nullptr;
  (void)UvcHelper_StatusTransferSetWaitAll(set);
  char text[128];
  if (Failed(written)) {
    // Refusing a supported mode is a fault, while refusing an unsupported one is the wanted result
    // and only a STALL's error code is logged.
    if (supported) {
      std::snprintf(text, sizeof text, "SET_CUR failed with a valid value : %x.", target.mode);
      FailCheck(services, e.status, kTagAeModeValidRefused, text);
    }
    if (written == kStalled) {
      (void)services.send(c.errorCode);
      LogRequestErrorCodeAt(services, TEST_STATUS_INFO, &c.code, 3);
    }
    // Nothing was confirmed, so the next target is still looked up from the last mode known to be
    // set.
    return previous;
  }
  const RETURN_CODE got = Get(services, c.control, kGetCur);
  if (Failed(got)) {
    if (got == kStalled) {
      (void)services.send(c.errorCode);
      FailCheck(services, e.status, kTagMandatoryRequests, "The control does not support GET_CUR requests.");
    }
    return previous;
  }
  // The packets are judged as soon as the read-back succeeds, before its value is compared. An
  // unsupported target or a pair without a row has nothing to judge.
  if (supported && change != nullptr) CheckMoveAnnounced(e, set, *change, c.asynchronous);
  const uint8_t back = *static_cast<const uint8_t*>(c.control.pInBuffer);
  // `previous` advances only when a supported mode reads back as written. An unsupported mode that
  // reads back was wrongly taken, and a supported one that does not was silently refused. An
  // unsupported mode that did not stick is correct and adds no failure.
  if (back == target.mode && supported) return target.mode;
  if (back == target.mode) {
    std::snprintf(text, sizeof text,
                  target.mode == kAeAuto
                      ? "SET_CUR Succeeded with an Out Of Bound value (GET_CUR Reported Bogus value) : %x."
                      : "SET_CUR succeeded with Out Of Bound value (GET_CUR Reported Bogus value) : %x.",
                  target.mode);
    FailCheck(services, e.status, kTagAeModeInvalidTaken, text);
  } else if (supported) {
    std::snprintf(text, sizeof text, "SET_CUR failed with a valid value : %x.", target.mode);
    FailCheck(services, e.status, kTagAeModeValidRefused, text);
  }
  return previous;
}

// Steps 15 to 23 of the mode: the write-back, the default, the invalid
// modes and the cycle, which leaves the control at the last mode it set.
void ModeValueSteps(CourseEntity& e, CourseControl& c) {
  const RequestServices& services = e.services;
  WriteBackMode(e, c);
  CheckDefaultMode(e, c);

  Info(services, "\nTesting Invalid Auto-Exposure Mode settings.");
  const auto maxPacket = static_cast<uint16_t>(services.maxPacketSize ? services.maxPacketSize() : 0);
  const bool uses = (e.rowFlags & kUsesStatus) != 0;
  // Every value is tried even after one is taken. The helper reports the details and this loop
  // only adds the failure to the entity's status.
  for (const uint8_t value : kInvalidModes)
    if (Failed(AeMode_TryInvalidMode(services, uses, c.control, c.errorCode, value, maxPacket)))
      e.status |= TEST_STATUS_FAIL;

  // Stays 0 if the read fails. No row of kModeChanges has 0 as previous mode, so the first move
  // then awaits no dependents and its packets are not judged.
  uint8_t previous = 0;
  const RETURN_CODE got = Get(services, c.control, kGetCur);
  if (!Failed(got)) {
    previous = *static_cast<const uint8_t*>(c.control.pInBuffer);
    LogAt(services, TEST_STATUS_INFO, 0, "\nCurrent Auto-Exposure Mode: 0x%02X.", previous);
  } else if (got == kStalled) {
    (void)services.send(c.errorCode);
  }
  // One set serves the whole cycle: MoveTo starts it again for each target, and it is released
  // only after the last move.
  UVC_STATUS_TRANSFER_SET set;
  UvcHelper_StatusTransferSetInit(set, services, maxPacket, true);
  for (const CycleTarget& target : kCycle) previous = MoveTo(e, c, set, target, previous);
  // Outstanding I/O is cancelled while the set still exists, before its release.
  if (services.cancelIo) services.cancelIo();
  UvcHelper_StatusTransferSetRelease(set);
}

ControlTestRow MakeModeRow() {
  ControlTestRow row = CameraTerminalRow("Auto-Exposure Mode Control Test Video", kAeModeSelector, 0x02, 1, false);
  // D1 is in the first byte of bmControls.
  row.controlByte = 0;
  row.smallestControlSize = 1;
  row.checksUserInput = true;
  row.supportedText = "Auto-Exposure Mode Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Auto-Exposure Mode Control is effectively supported.";
  row.missingText = "The expected Auto-Exposure Mode Control is missing.";
  row.shouldNotBeSupportedText = "The Auto Exposure Mode Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Auto Exposure Mode Control is not supported.";
  row.requestMask = kModeRequests;
  // The hooks depend on each other: this one stores the bitmap that the current, default and cycle
  // checks use, and ModeWatchFlags sets the rowFlags that ModeValueSteps reads. The value steps
  // therefore need both to have run.
  row.afterDisabledInfo = ReadSupportedModes;
  row.currentChecks = CheckCurrentMode;
  row.afterAsynchronous = ModeWatchFlags;
  row.valueSteps = ModeValueSteps;
  return row;
}

// The last packet byte a search reads, for a buffer too short to hold it.
bool Holds(const UVC_STATUS_TRANSFER_SET& set, size_t bytes) { return set.bufferSize >= bytes; }

// The packet of transfer `i` against bytes 0 to 4 (and 5 when given).
template <typename Matches>
bool FindInSet(const uvc::RequestServices& services, UVC_STATUS_TRANSFER_SET& set, Matches matches) {
  if (!UvcHelper_StatusTransferSetIsEnabled(set)) return false;
  const uint32_t count = UvcHelper_StatusTransferSetGetCount(set);
  for (uint32_t i = 0; i < count; ++i) {
    // A failed transfer is logged and passed over rather than ending the search, since a later one
    // may still hold the packet.
    if (Failed(UvcHelper_StatusTransferSetGetStatus(set, i))) {
      LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous request %d failed.  Skipping...", static_cast<int>(i));
      continue;
    }
    const uint8_t* packet = UvcHelper_StatusTransferSetGetBuffer(set, i);
    if (packet != nullptr && matches(packet)) return true;
  }
  return false;
}

// Matches a video control status packet (type 1 in the low four bits) from this entity, with event
// 0 for a control change, and the given selector and attribute. It reads bytes 0 to 4, so callers
// first check the buffer size with Holds.
bool IsChangeOf(const uint8_t* packet, uint8_t entity, uint8_t selector, uint8_t attribute) {
  return (packet[0] & 0x0F) == 1 && packet[1] == entity && packet[2] == 0 && packet[3] == selector &&
         packet[4] == attribute;
}

}  // namespace
}  // namespace aemode

std::span<const AeDependent, 4> AeDependents() { return aemode::kDependents; }

std::span<const AeModeChange, 12> AeModeChanges() { return aemode::kModeChanges; }

// The result points into the constant table, so it stays valid and must not be freed. A pair with
// no row, such as manual to manual, gives null, which callers must check.
const AeModeChange* FindAeModeChange(uint8_t target, uint8_t previous) {
  const auto found = std::find_if(aemode::kModeChanges.begin(), aemode::kModeChanges.end(), [&](const AeModeChange& change) {
    return change.target == target && change.previous == previous;
  });
  return found == aemode::kModeChanges.end() ? nullptr : &*found;
}

bool TerminalLists(const BlockView& block, Position terminal, const AeDependent& dependent) {
  // A bit past bControlSize bytes of bmControls counts as clear.
  if (block.Field(terminal, kCameraControlSizeOffset) <= dependent.controlByte) return false;
  // With a bControlSize of 1, Iris Relative is already rejected above, so a byte beyond the bitmap
  // is never taken for a control bit.
  return (block.Field(terminal, aemode::kCameraBmControls + dependent.controlByte) & dependent.controlMask) != 0;
}

// The row is built on the first call and shared afterwards, so the reference stays valid between
// calls.
const ControlTestRow& AeModeTestRow() {
  static const ControlTestRow row = aemode::MakeModeRow();
  return row;
}

}  // namespace uvc

// Three tests must hold: within range, a single mode, and listed by the device. For 3, 0x116 >> 3
// is 0x22, whose low bit is 0, so it is rejected. For 4 the shift gives 0x11, and 4 passes if the
// bitmap has bit 2.
bool AeMode_IsValidMode(uint8_t value, uint8_t bitmap) {
  return value <= uvc::aemode::kHighestMode && ((uvc::aemode::kSingleModes >> value) & 1u) != 0 && (value & bitmap) != 0;
}

void FormatBitmapBinary(std::string& text, const uint8_t* bytes, size_t length) {
  text.clear();
  // The text was cleared first, so null or empty input gives an empty string rather than the
  // caller's old text.
  if (bytes == nullptr || length == 0) return;
  text.reserve(length * 10);
  // The index is compared before it is decreased, so it runs from length - 1 down to 0 without
  // wrapping. The last byte is written first, and 0x0F alone becomes "0000 1111".
  for (size_t i = length; i-- > 0;) {
    for (int bit = 7; bit >= 0; --bit) {
      text.push_back(((bytes[i] >> bit) & 1u) != 0 ? '1' : '0');
      if (bit == 4) text.push_back(' ');
    }
    // Each byte after the first one written ends with one more blank.
    if (i != length - 1) text.push_back(' ');
  }
}

// Success here means the device refused the value: the result is 0 after a failed write and
// kFailed after one that was taken. It has no entity status to update, so the caller must add the
// failure.
RETURN_CODE AeMode_TryInvalidMode(const uvc::RequestServices& services, bool usesStatusEndpoint,
                                  tagTS_CONTROL_REQUEST& control, tagTS_CONTROL_REQUEST& errorCode, uint8_t value,
                                  uint16_t maxPacketSize) {
  uvc::LogAt(services, TEST_STATUS_INFO, 0, "Trying invalid mode : 0x%02X.", value);
  control.direction = 0;
  control.bRequest = uvc::kSetCur;
  RETURN_CODE result = 0;
  if (usesStatusEndpoint) {
    std::vector<uint8_t> buffer(uvc::StatusBufferBytes(maxPacketSize), 0);
    uint8_t code = 0;
    uvc::AsyncExpectation expectation;
    expectation.statusBuffer = buffer.data();
    expectation.statusLength = maxPacketSize;
    expectation.errorCode = &code;
    expectation.successExpected = false;
    expectation.interrupts = 1;
    result = uvc::SetCurAsync<uint8_t>(services, &control, &value, expectation);
    // The status buffer is local to this block, so pending I/O is cancelled before it is
    // destroyed.
    if (services.cancelIo) services.cancelIo();
  } else {
    result = uvc::SetCurAndVerify<uint8_t>(services, control, errorCode, value);
  }
  const RETURN_CODE verdict = uvc::Failed(result) ? 0 : uvc::kFailed;
  if (verdict != 0) {
    uvc::LogAt(services, TEST_STATUS_ERROR, 0, "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) : %x.",
               value);
    if (services.assertUsb2) services.assertUsb2(TEST_STATUS_FAIL, uvc::kTagAeModeInvalidTaken);
  }
  (void)uvc::Refresh(services);
  return verdict;
}

bool StatusSet_FindValueChange(const uvc::RequestServices& services, UVC_STATUS_TRANSFER_SET& set, uint8_t entity,
                               uint8_t selector, bool success) {
  if (!UvcHelper_StatusTransferSetIsEnabled(set)) return false;
  // In the status packet's attribute byte, 0 marks a value change and 2 a failure change.
  const uint8_t attribute = success ? 0 : 2;
  // The attribute is byte 4, so the buffers must hold at least 5 bytes before any packet is
  // examined.
  const bool found = uvc::aemode::Holds(set, 5) && uvc::aemode::FindInSet(services, set, [&](const uint8_t* packet) {
                       return uvc::aemode::IsChangeOf(packet, entity, selector, attribute);
                     });
  uvc::LogAt(services, TEST_STATUS_INFO, 0, "Status change on terminal %d, control %d %sfound.", entity, selector,
             found ? "" : "not ");
  return found;
}

bool StatusSet_FindInfoChange(const uvc::RequestServices& services, UVC_STATUS_TRANSFER_SET& set, uint8_t entity,
                              uint8_t selector, bool expectDisabled, bool checkState) {
  if (!UvcHelper_StatusTransferSetIsEnabled(set)) return false;
  // One byte more than for a value change, because byte 5 carries the control's new GET_INFO bits.
  const bool found = uvc::aemode::Holds(set, 6) && uvc::aemode::FindInSet(services, set, [&](const uint8_t* packet) {
                       if (!uvc::aemode::IsChangeOf(packet, entity, selector, 1)) return false;
                       // Bit 0x04 means the control is disabled by an automatic mode. If byte 5 is
                       // 0x07, the packet matches when disabled is expected and is passed over
                       // when enabled is expected.
                       return !checkState || ((packet[5] & 0x04) != 0) == expectDisabled;
                     });
  // The longer text, "(disabled) ", takes 12 bytes with its terminator, so it fits. It is logged
  // only when the state was part of the search.
  char state[16];
  std::snprintf(state, sizeof state, "(%s) ", expectDisabled ? "disabled" : "enabled");
  uvc::LogAt(services, TEST_STATUS_INFO, 0, "Status change on terminal %d, control %d %s%sfound.", entity, selector,
             checkState ? state : "", found ? "" : "not ");
  return found;
}

KX_VIDEO_CONTROL_TEST(UVC_AutoExposureModeControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::AeModeTestRow(), false, context, deviceState, configurationIndex, versions,
                               otherSpeedConfigurationIndex, otherSpeed);
}
