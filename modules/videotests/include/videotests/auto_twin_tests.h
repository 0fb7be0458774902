// The tests of a processing unit's automatic twin and the value control it
// holds (Hue, Auto; White Balance Temperature, Auto; White Balance
// Component, Auto; Contrast, Auto), all through one engine. A twin test is a
// row of the control test course whose own steps read the GET_INFO flags of
// both controls, write the twin with its own mode, judge its default and a
// mode of 2, and then cross-check: found on (1) the twin is switched off,
// the held control must take SET_CUR, switched on again, and must refuse it
// (order A); found otherwise the two switches come the other way round
// (order B). Each switch must bring the status packet its flags announce;
// both orders leave the twin in the mode found. A test of the held control
// switches its twin to manual first (`TwinToManual`).
//
// The twins differ in how they switch (`TwinSwitching`) and write the held
// control (`HeldWrite`), in their texts and in their catalogue rows; the
// engine takes all of that from an `AutoTwinSpec`.
#pragma once

#include <cstdint>
#include <span>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

// How the twin is switched and its switches' packets judged.
enum class TwinSwitching : uint8_t {
  // Every switch a SET_CUR with one status read pending over it, whatever
  // the flags, judged (when taken and a status buffer exists) on the held
  // control's info change alone; every refused switch is reported.
  PendingInterrupt,
  // Switches as the flags of both controls announce: announced by a line,
  // synchronous with a read-back when no packet is due, else asynchronous
  // awaiting every packet due, the last one judged (order B's switch back
  // into a second buffer); the twin's own value change counts where the
  // twin is asynchronous. The AutoUpdate flags are read and logged, and a
  // refused switch on is reported only where the held control is AutoUpdate.
  CountedInterrupts,
};

// How the held control is written in the write checks while its
// asynchronous flag is set.
enum class HeldWrite : uint8_t {
  PendingRead,    // a read of the status endpoint pending over the SET_CUR, awaited when it was taken
  AwaitedPacket,  // the asynchronous SET_CUR template, one packet, success expected in manual mode only
};

// The lines of one twin test beyond the course's (A1 to B4: the steps of
// the two orders).
struct AutoTwinTexts {
  const char* switchOffRefusedFirst;  // A1 (PendingInterrupt)
  const char* switchRefused;          // A3, B1, B3 (PendingInterrupt)
  const char* noInfoChangeFirst;      // A1
  const char* noInfoChangeOn;         // A3
  const char* noInfoChangeOrderB;     // B1, B3
  const char* acceptsManual;
  const char* refusedManual;
  const char* acceptedAutoA;
  const char* acceptedAutoB;
  const char* refusedAuto;
  // CountedInterrupts: the held control's name in the flag and switch lines
  // ("WHITE BALANCE TEMPERATURE") and in the mode read's ("White Balance Temperature").
  const char* flagName;
  const char* modeName;
};

// The catalogue rows one twin test logs beyond the course's.
struct AutoTwinTags {
  uint32_t invalidCurrent;  // its GET_CUR above 1
  uint32_t invalidDefault;  // its GET_DEF above 1
  uint32_t outOfBound;      // the twin took 2
  uint32_t switchRefused;   // a switch to 0 or 1 refused or not read back
  uint32_t noInfoChange;    // the held control's packet missing or wrong
  uint32_t notAutoUpdate;   // with noInfoChange after a switch on (0: none)
  uint32_t refusedManual;   // the held control refused SET_CUR in manual mode
  uint32_t takenAuto;       // ... took it in automatic mode
  uint32_t notWrongState;   // ... refused it in automatic mode with a code other than 2 (UVC 1.5)
};

struct AutoTwinSpec {
  uint8_t twinSelector;
  uint8_t heldSelector;
  uint16_t heldLength;   // 1 to 4 bytes
  uint8_t orderBOnMask;  // the info bit the switch on of order B must set (PendingInterrupt)
  TwinSwitching switching;
  HeldWrite heldWrite;
  bool uvc15;            // a refusal in automatic mode must say "wrong state"
  // CountedInterrupts: order A judges the packet of a switch whether or not
  // the switch took; order B's switch back to 0 compares the whole status
  // type byte (as its switch to 1 does), not its low nibble; the failed mode
  // read's line shows the code in lower-case hex.
  bool packetOfFailedSwitch;
  bool wholeTypeOnSwitchBack;
  bool lowerCaseErrorCode;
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
  // Null: the switch has one status read pending, whatever the twin's flags.
  // Else the twin's flags are read and logged under this name, and the switch
  // is synchronous with a read-back when neither is set, else asynchronous
  // awaiting 3 packets from an AutoUpdate twin, 1 from another.
  const char* flagName;
};

// Between step 7 and step 8; always goes on.
KX_EXPORT bool TwinToManual(CourseEntity& e, const TwinPreStep& step);

// The GET_CUR value check of step 9 (a mode above 1).
KX_EXPORT void CheckTwinMode(CourseEntity& e, std::span<const uint8_t> value, const AutoTwinSpec& spec);
// After step 10: the asynchronous (and, counted, AutoUpdate) flags of both
// controls, kept for the cross-check; false (the whole test ends) when one
// needs the status endpoint and there is none.
KX_EXPORT bool TwinFlags(CourseEntity& e, const AutoTwinSpec& spec);
// In place of steps 15 to 23.
KX_EXPORT void AutoTwinSteps(CourseEntity& e, CourseControl& c, const AutoTwinSpec& spec);
// The course row of a twin test: its texts, bmControls bit and the engine's hooks.
struct TwinRowTexts {
  const char* title;
  uint8_t controlByte;
  uint8_t controlMask;
  uint8_t smallestControlSize;
  SupportTexts support;
  const char* allRequests;  // step 11's passed line (null: the course's own)
  const char* wrongLength;  // (null: the course's own)
};
KX_EXPORT ControlTestRow MakeAutoTwinRow(const TwinRowTexts& texts, const AutoTwinSpec& spec);

// A twin test's rows for UVC 1.1 and UVC 1.5 beside the specs their hooks
// hold (so it is never copied), and the one a version entry takes.
class KX_EXPORT TwinVersionRows {
 public:
  TwinVersionRows(const TwinRowTexts& texts, AutoTwinSpec (*makeSpec)(bool uvc15));
  TwinVersionRows(const TwinVersionRows&) = delete;
  TwinVersionRows& operator=(const TwinVersionRows&) = delete;
  // The row for a configuration's version entry (1: UVC 1.5).
  const ControlTestRow& ForVersion(uint8_t version) const;

 private:
  AutoTwinSpec uvc11Spec_;
  AutoTwinSpec uvc15Spec_;
  ControlTestRow uvc11_;
  ControlTestRow uvc15_;
};

// Whether `packet` (six bytes) is the held control's info change with
// `mask` set (`on`) or clear in its new GET_INFO.
KX_EXPORT bool IsHeldInfoChange(const uint8_t* packet, uint8_t unit, uint8_t heldSelector, uint8_t mask, bool on);

// Catalogue rows of the temperature test.
inline constexpr uint32_t kTagTemperatureRangeTest = 985;
inline constexpr uint32_t kTagTemperatureOutOfBound = 986;
inline constexpr uint32_t kTagTemperatureMin = 983;
inline constexpr uint32_t kTagTemperatureMax = 984;

enum class AutoTwinTest : uint8_t { WhiteBalanceTemperatureAuto, ContrastAuto };

// The row of a twin test for a configuration's version entry (1: UVC 1.5).
KX_EXPORT const ControlTestRow& AutoTwinTestRow(AutoTwinTest test, uint8_t version);

// The temperature test's row.
KX_EXPORT const ControlTestRow& WhiteBalanceTemperatureRow();

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceTemperatureControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceTemperatureAutoControlTestVideo);

// The contrast auto test, which no suite definition can call: the module
// holds it under its C++ name only. It ends with what its logger collected.
KX_EXPORT TEST_STATUS ContrastAutoControlTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
                                              UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex,
                                              uint8_t otherSpeed);
