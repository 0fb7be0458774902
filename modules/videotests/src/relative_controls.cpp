// The relative camera controls' hooks on the control course (see relative_controls.h).
#include "videotests/relative_controls.h"

#include <algorithm>

namespace uvc {

namespace {

constexpr uint8_t kCameraControlByte = 1;
constexpr uint8_t kSmallestCameraControlSize = 2;
constexpr const char* kNoCameraTerminal = "We do not have a Camera Terminal Descriptor.";

// The limits are kept as raw bytes per request, and field is the byte's offset within the
// control's value. The result is unsigned, 0 to 255, and neither index is checked.
uint8_t LimitByte(const CourseEntity& e, CourseLimit limit, size_t field) {
  return e.limitBytes[static_cast<size_t>(limit)][field];
}

// A failed check that has no line of its own.
void FailRow(CourseEntity& e, uint32_t tag) {
  // The status bit is set even when no assert callback is installed; the callback only adds the
  // tag.
  e.status |= TEST_STATUS_FAIL;
  if (e.services.assertUsb2) e.services.assertUsb2(TEST_STATUS_FAIL, tag);
}

bool TwinListed(const CourseEntity& e, const RelativeControlSpec& spec) {
  // The bitmap begins one byte after its size, so control byte 1 is read two bytes after the size
  // offset. A map of fewer than 2 bytes has no such byte, and the twin then counts as not listed.
  if (e.block.Field(e.entity, kCameraControlSizeOffset) < kSmallestCameraControlSize) return false;
  return (e.block.Field(e.entity, kCameraControlSizeOffset + 1 + kCameraControlByte) & spec.absoluteMask) != 0;
}

bool IsOwnChange(const CourseEntity& e, const RelativeControlSpec& spec, const uint8_t* packet) {
  return IsControlChangeOf(packet, e.id, spec.absoluteSelector, spec.selector);
}

// Before step 15: the read that awaits the absolute twin's change.
void StartTwinRead(CourseEntity& e, const RelativeControlSpec& spec) {
  // Clearing the buffer keeps a packet left from an earlier step from passing as this write's
  // change in AwaitTwinChange. It is done even when there is no twin to wait for.
  if (e.statusBuffer != nullptr) std::fill_n(e.statusBuffer, StatusBufferBytes(e.statusLength), 0);
  if (!TwinListed(e, spec) || e.statusBuffer == nullptr || !e.services.newRead) return;
  // The read fills this buffer while the write is under way, so it must not be resized or released
  // until the read is finished or reset.
  e.twinBuffer.assign(StatusBufferBytes(e.statusLength), 0);
  e.twinRead = e.services.newRead();
  // A read that could not start is dropped, so AwaitTwinChange skips the wait instead of running
  // into the timeout.
  if (e.twinRead != nullptr && Failed(StartOwnRead(*e.twinRead, e.twinBuffer.data(), e.statusLength))) e.twinRead.reset();
}

// After step 15: the relative control's own packet, then the twin's.
void AwaitTwinChange(CourseEntity& e, const RelativeControlSpec& spec, RETURN_CODE set) {
  const RequestServices& services = e.services;
  // The control's own packet is checked whether or not the write succeeded, but only for an
  // asynchronous control with a status buffer.
  if (e.asynchronous && e.statusBuffer != nullptr && !IsOwnChange(e, spec, e.statusBuffer))
    FailCheck(services, e.status, kTagNoControlChangeInterrupt,
              "The control is asynchronous but no Control Change Interrupts are generated on SET_CUR\n");
  // After a failed write no twin change can be expected, so the pending read is simply dropped
  // below.
  if (!Failed(set) && e.twinRead != nullptr) {
    // A timeout is logged and its transfers are cancelled, with nothing added to the status here.
    // Once the read has ended, the packet's content decides the check, not the transfer's status.
    if (e.twinRead->Wait(kRequestTimeoutMs) == kWaitTimedOut) {
      LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer (char) timed out.");
      if (services.cancelIo) services.cancelIo();
    } else {
      (void)e.twinRead->Status();
      if (!IsOwnChange(e, spec, e.twinBuffer.data())) FailCheck(services, e.status, spec.twinTag, spec.twinText);
    }
  }
  e.twinRead.reset();  // one not awaited is cancelled
}

RETURN_CODE ExpectInterruptWrite(CourseEntity& e, tagTS_CONTROL_REQUEST& control, std::span<const uint8_t> value) {
  ValueBytes bytes;
  // The value is cut to the capacity of ValueBytes, so a longer one cannot write past the array.
  bytes.size = std::min(value.size(), bytes.bytes.size());
  std::copy_n(value.begin(), bytes.size, bytes.bytes.begin());
  return SetCurExpectInterrupt(e.services, control, e.statusBuffer, e.statusLength, bytes, nullptr);
}

void SpeedMinAboveMax(CourseEntity& e, const RelativeControlSpec& spec) {
  // Equal limits pass; a speed range of a single value is allowed.
  if (LimitByte(e, CourseLimit::Min, spec.speedOffset) > LimitByte(e, CourseLimit::Max, spec.speedOffset))
    FailCheck(e.services, e.status, spec.speedMinAboveMaxTag, "Video Control has a MIN>MAX for bSpeed.");
}

bool AllZero(const CourseEntity& e, size_t field, std::initializer_list<CourseLimit> limits) {
  return std::all_of(limits.begin(), limits.end(), [&](CourseLimit l) { return LimitByte(e, l, field) == 0; });
}

// The speed's DEF and RES; the direction and the switch carry no range.
void RelativeLimits(CourseEntity& e, const RelativeControlSpec& spec) {
  // The bytes are widened to int so that the differences below can go negative. With MIN 4, DEF 1
  // and RES 2, the remainder of -3 is -1, so that default fails both the range and the step check.
  const int min = LimitByte(e, CourseLimit::Min, spec.speedOffset);
  const int max = LimitByte(e, CourseLimit::Max, spec.speedOffset);
  const int def = LimitByte(e, CourseLimit::Def, spec.speedOffset);
  const int res = LimitByte(e, CourseLimit::Res, spec.speedOffset);
  if (def < min || def > max) FailCheck(e.services, e.status, spec.speedDefaultTag, spec.speedDefaultText);
  // A RES of 0 would divide by zero, so the step checks are left out for it. With MIN 1, MAX 10
  // and RES 3, a DEF of 4 passes because 3 is a multiple of 3, while a DEF of 5 leaves 1 and
  // fails.
  if (res != 0) {
    if ((def - min) % res != 0)
      FailCheck(e.services, e.status, kTagDefaultInvalid, "The Control has an invalid default value for bSpeed.");
    if ((max - min) % res != 0)
      FailCheck(e.services, e.status, kTagResInvalid, "The RES values of the Control is not valid for bSpeed\n");
  }
  if (!AllZero(e, spec.directionOffset, {CourseLimit::Min, CourseLimit::Max, CourseLimit::Def, CourseLimit::Res}))
    FailCheck(e.services, e.status, spec.directionLimitsTag, spec.directionLimitsText);
  // Unlike the direction, the switch is optional and its DEF is not tested, so a non-zero default
  // is accepted.
  if (spec.switchOffset && !AllZero(e, *spec.switchOffset, {CourseLimit::Min, CourseLimit::Max, CourseLimit::Res}))
    FailRow(e, spec.switchLimitsTag);
}

// Steps 22 and 23 field by field: the invalid tries, then the valid walks with the twin's interrupts.
void RelativeValues(CourseEntity& e, const RelativeControlSpec& spec, uint16_t length) {
  const RequestServices& services = e.services;
  const InvalidTarget invalid{e.id, e.interface, spec.selector, e.asynchronous, e.statusLength};
  // The invalid tries cover every field before the first valid walk starts, and a failure in one
  // field does not stop the others.
  for (const RelativeFieldCheck& f : spec.fields) {
    if (Failed(spec.invalidTries(services, f, LimitByte(e, CourseLimit::Min, f.offset),
                                 LimitByte(e, CourseLimit::Max, f.offset), invalid)))
      FailCheck(services, e.status, f.outOfBoundTag, f.outOfBoundText);
  }
  LinkedTarget linked;
  linked.entity = e.id;
  linked.interface = e.interface;
  linked.selector = spec.selector;
  linked.length = length;
  linked.asynchronous = e.asynchronous;
  linked.statusLength = e.statusLength;
  linked.absoluteSupported = TwinListed(e, spec);
  linked.absoluteSelector = spec.absoluteSelector;
  for (const RelativeFieldCheck& f : spec.fields) {
    // The initializer is positional, and MIN, MAX and RES are all read at the field's own offset,
    // so each walk stays within the range of that one field.
    const RelativeWalk walk{f.offset, f.field, LimitByte(e, CourseLimit::Min, f.offset),
                            LimitByte(e, CourseLimit::Max, f.offset), LimitByte(e, CourseLimit::Res, f.offset),
                            f.name};
    if (Failed(SetCurExpectLinkedInterrupts(services, linked, walk))) FailCheck(services, e.status, f.validTag, f.validText);
  }
}

}  // namespace

// The hooks keep a reference to spec, so it must live as long as the row is used; a temporary
// would leave them dangling.
void SetRelativeHooks(ControlTestRow& row, const RelativeControlSpec& spec) {
  row.beforeWrite = [&spec](CourseEntity& e) { StartTwinRead(e, spec); };
  row.afterWrite = [&spec](CourseEntity& e, RETURN_CODE set) { AwaitTwinChange(e, spec, set); };
  if (spec.expectInterruptWrite) row.asynchronousWrite = ExpectInterruptWrite;
  row.minAboveMax = [&spec](CourseEntity& e) { SpeedMinAboveMax(e, spec); };
  row.limitChecks = [&spec](CourseEntity& e) { RelativeLimits(e, spec); };
  // The length is copied now, so the row's length must be set before this function is called. A
  // later change would not reach the value checks.
  const uint16_t length = row.length;
  row.valueChecks = [&spec, length](CourseEntity& e) { RelativeValues(e, spec, length); };
}

ControlTestRow CameraTerminalRow(const char* title, uint8_t selector, uint8_t mask, uint16_t length, bool isSigned) {
  // Value initialization clears whatever is not assigned below, such as the hooks and the tags.
  // The caller fills those in afterwards, with SetRelativeHooks for the relative controls.
  ControlTestRow row{};
  row.title = title;
  row.entityKind = kCameraTerminalKind;
  row.selector = selector;
  row.controlByte = kCameraControlByte;
  row.controlMask = mask;
  row.smallestControlSize = kSmallestCameraControlSize;
  row.controlSizeOffset = kCameraControlSizeOffset;
  row.length = length;
  row.isSigned = isSigned;
  row.terminalType = kCameraTerminalTypeCode;
  row.noEntityText = kNoCameraTerminal;
  return row;
}

}  // namespace uvc
