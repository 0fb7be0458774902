// The steps a test of an automatic twin (Hue, Auto; White Balance
// Component, Auto) takes once the course has asked its requests: the twin
// written with its own mode, its default and a mode of 2 judged, then the
// cross-check. Found on (1) the twin is switched off, the held control must
// take SET_CUR, switched on again, and must refuse it (order A); found
// otherwise the two switches come the other way round (order B). Each
// switch must bring the held control's info change with its D2 (or, switched
// on in order B, the bit the test names) telling its new state. Both orders
// leave the twin in the mode found.
#pragma once

#include <cstdint>

#include <platform/export.h>

#include "videotests/control_course.h"

namespace uvc {

// How the held control is written in the write checks while its
// asynchronous flag is set.
enum class HeldWrite : uint8_t {
  PendingRead,    // a read of the status endpoint pending over the SET_CUR, awaited when it was taken
  AwaitedPacket,  // the asynchronous SET_CUR template, one packet, success expected in manual mode only
};

struct AutoTwinTexts {
  const char* switchOffRefusedFirst;  // A1
  const char* switchRefused;          // A3, B1, B3
  const char* noInfoChangeFirst;      // A1
  const char* noInfoChangeOn;         // A3
  const char* noInfoChangeOrderB;     // B1, B3
  const char* acceptsManual;
  const char* refusedManual;
  const char* acceptedAutoA;
  const char* acceptedAutoB;
  const char* refusedAuto;
};

struct AutoTwinTags {
  uint32_t invalidCurrent;
  uint32_t invalidDefault;
  uint32_t outOfBound;
  uint32_t switchRefused;
  uint32_t noInfoChange;
  uint32_t notAutoUpdate;  // with noInfoChange after a switch on
  uint32_t refusedManual;
  uint32_t takenAuto;
  uint32_t notWrongState;
};

struct AutoTwinSpec {
  uint8_t heldSelector;
  uint16_t heldLength;   // 1 to 4 bytes
  uint8_t orderBOnMask;  // the info bit the switch on of order B must set
  HeldWrite heldWrite;
  bool uvc15;            // a refusal in automatic mode must say "wrong state"
  AutoTwinTags tags;
  AutoTwinTexts texts;
};

// The pre-step of a test of the held control: its twin, when the unit has
// it and it is on, switched to manual (and left so).
struct TwinPreStep {
  uint8_t twinSelector;
  uint8_t twinByte;  // the twin's bmControls byte (of a unit of bControlSize 2 or more) and mask
  uint8_t twinMask;
  uint32_t noInterruptTag;
  const char* noTwin;         // the unit has no twin
  const char* alreadyManual;
  const char* noInterrupt;    // the switch failed and there is no status buffer
};

// Between step 7 and step 8; always goes on.
KX_EXPORT bool TwinToManual(CourseEntity& e, const TwinPreStep& step);

// The GET_CUR value check of step 9 (a mode above 1).
KX_EXPORT void CheckTwinMode(CourseEntity& e, std::span<const uint8_t> value, const AutoTwinSpec& spec);
// With step 10: whether the held control is asynchronous (kept for its write checks).
KX_EXPORT bool HeldAsynchronous(CourseEntity& e, const AutoTwinSpec& spec);
// In place of steps 15 to 23.
KX_EXPORT void AutoTwinSteps(CourseEntity& e, CourseControl& c, const AutoTwinSpec& spec);

// Whether `packet` (six bytes) is the held control's info change with
// `mask` set (`on`) or clear in its new GET_INFO.
KX_EXPORT bool IsHeldInfoChange(const uint8_t* packet, uint8_t unit, uint8_t heldSelector, uint8_t mask, bool on);

}  // namespace uvc
