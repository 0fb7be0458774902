// The request steps of one entity control, as the control request tests
// describe them in their tables: a request, the rows its failure logs and
// what follows the failure, and what a successful answer is checked for.
// One loop runs a control's steps, so every test's order of rows and
// recoveries is its table's own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <checkkit/descriptor_view.h>

#include "audiotests/checks.h"
#include "audiotests/requests.h"

namespace uac3 {

enum class StepOp : uint8_t {
  GetCur,             // GET CUR of `length` bytes into the run's buffer
  SetCur,             // SET CUR of `length` bytes of `data`
  SetCurMustStall,    // SET CUR that the device must refuse
  GetRange,           // the two-stage GET RANGE with sub-ranges of `length` bytes
  GetRangeMustStall,  // GET RANGE of a CUR-only control
  RangeCheckU8,       // the range checks on the last RANGE block, limits in `data`
  RangeCheckS16,
  RangeCheckU16,
  RangeCheckU32,
  Notice,             // the operator is asked to notice what the last SET CUR did
};

// What follows a failed step (for a must-STALL step: any other answer).
enum class AfterFailure : uint8_t {
  GoOn,         // the next step, without a device-alive check
  RecoverGoOn,  // Recover, then the next step
  RecoverSkip,  // Recover, then the step after the next
  RecoverEnd,   // Recover, and the control ends
};

// What a successful step is checked for.
enum class StepCheck : uint8_t {
  None,
  CurAboveLimit,        // the CUR value above the entity's limit
  CurZeroOrAboveLimit,  // 0 or above the entity's limit
  CurSilence,           // the CUR value 0x8000
  CurSilenceLine,       // 0x8000, after the unexpected-value line
  ResBelowOneS16,       // per sub-range: a signed 16-bit RES below 1
  ResZeroU16,           // per sub-range: RES 0
  ResFfU8,              // per sub-range: a RES byte of 0xFF
  ZeroRangeWithRes,     // per sub-range: MIN 0, MAX 0 and RES not 0
  ResAndMinSilenceS16,  // per sub-range: RES below 1 (first row), MIN 0x8000 (second row)
};

using StepRows = std::array<uint16_t, 10>;  // rows in order, 0 ends the list

struct ControlStep {
  StepOp op;
  uint8_t length = 0;
  uint64_t data = 0;  // SET CUR data, or a range check's limits
  StepRows rows{};    // rows of a failure
  AfterFailure after = AfterFailure::RecoverGoOn;
  StepCheck check = StepCheck::None;
  std::array<uint16_t, 2> checkRows{};
  bool clearBefore = false;  // the buffer is zeroed before this GET CUR
  bool stallLine = false;    // a correct STALL is logged
  // The device that cannot be recovered after this step is reported as
  // "Could not recover the device 0x%X." rather than with its status line.
  bool shortRecoveryLine = false;
};

// What the steps of one run share and ask of the device.
struct ControlRunContext {
  Uac3Log& log;
  const RequestServices& device;
  std::array<uint8_t, 100>& buffer;  // the GET CUR buffer of the run
  // Asks the operator to notice the effect of the last SET CUR.
  std::function<void(const char* text)> notice;
};

// The value of up to the first four bytes, least significant first.
uint32_t LittleEndian(std::span<const uint8_t> bytes);

// Runs the steps against one control (target: entity, selector, interface,
// channel, configuration index). `limit` is the entity's value limit for
// the CUR checks. False when a recovery failed: its line is logged and the
// test ends.
KX_EXPORT bool RunControlSteps(ControlRunContext& run, const RangeTarget& target, std::span<const ControlStep> steps,
                               uint32_t limit = 0);

// An entity is recognised by its subtype alone; its fields beyond its
// bLength read as 0.
inline bool IsSubtype(const checkkit::DescriptorView& d, uint8_t subtype) { return d.U8(2) == subtype; }

// The line of a test that finds nothing of what it tests.
inline void SkipLine(Uac3Log& log, const char* text) {
  log.Styled(TEST_STATUS_INFO, Style::NotFound, "%s", text);
}

// Walks the AudioControl interfaces of the set and calls `visit` for every
// entity of their header blocks that `wanted` accepts, with the
// interface's bInterfaceNumber. Logs the abort lines of a set without an
// interface and of an AudioControl interface without a header. Returns
// false when the test ended (an abort line or `visit` said so); `seen` tells
// whether an entity was accepted.
using EntityVisit = std::function<bool(const checkkit::DescriptorView& entity, uint8_t interfaceNumber)>;
KX_EXPORT bool WalkControlEntities(Uac3Log& log, std::span<const uint8_t> set,
                                   const std::function<bool(const checkkit::DescriptorView&)>& wanted,
                                   const EntityVisit& visit, bool& seen);

}  // namespace uac3
