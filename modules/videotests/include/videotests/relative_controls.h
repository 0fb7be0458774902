// The departures from the control course that a relative camera control
// (Zoom (Relative), Roll (Relative)) makes: its write-back awaits the
// absolute twin's interrupt, its limits are judged field by field (a speed
// with a range, a direction and a switch without one), and each field gets
// its own invalid tries and its own valid walk with the twin's interrupts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <platform/export.h>

#include "videotests/control_checks.h"
#include "videotests/control_course.h"
#include "videotests/linked_interrupts.h"

namespace uvc {

inline constexpr uint8_t kCameraControlSizeOffset = 14;
inline constexpr uint8_t kCameraTerminalKind = 0x02;
inline constexpr uint16_t kCameraTerminalTypeCode = 0x0201;

// One field of the value, as steps 22 and 23 take it.
struct RelativeFieldCheck {
  RelativeField field;
  size_t offset;
  const char* name;
  uint32_t outOfBoundTag;
  const char* outOfBoundText;
  uint32_t validTag;
  const char* validText;
};

// The invalid tries of one field, with that field's MIN and MAX.
using RelativeInvalidTries = RETURN_CODE (*)(const RequestServices& services, const RelativeFieldCheck& field,
                                             uint8_t min, uint8_t max, const InvalidTarget& target);

struct RelativeControlSpec {
  uint8_t selector;
  uint8_t absoluteSelector;
  uint8_t absoluteMask;  // the twin's bit in byte 1 of the camera terminal's bmControls
  size_t directionOffset;
  size_t speedOffset;
  std::optional<size_t> switchOffset;  // an on/off field whose MIN, MAX and RES are 0
  uint32_t speedMinAboveMaxTag;
  uint32_t speedDefaultTag;
  const char* speedDefaultText;
  uint32_t directionLimitsTag;
  const char* directionLimitsText;  // null: the row alone
  uint32_t switchLimitsTag;
  uint32_t twinTag;
  const char* twinText;
  std::vector<RelativeFieldCheck> fields;  // in the order steps 22 and 23 take them
  RelativeInvalidTries invalidTries;
  // Step 15 of an asynchronous control through the SET_CUR that awaits one
  // interrupt (else the course's asynchronous SET_CUR).
  bool expectInterruptWrite = false;
};

// Gives the row the hooks that `relative` describes; `relative` must outlive the row.
KX_EXPORT void SetRelativeHooks(ControlTestRow& row, const RelativeControlSpec& relative);

// A camera terminal row: the entity kind, terminal type, the control's bit in
// byte 1 of bmControls (bControlSize of 2 or more), and the texts a camera
// test without the terminal logs.
KX_EXPORT ControlTestRow CameraTerminalRow(const char* title, uint8_t selector, uint8_t mask, uint16_t length,
                                           bool isSigned);

}  // namespace uvc
