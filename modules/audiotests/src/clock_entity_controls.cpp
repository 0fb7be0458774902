// TD 4.55 and TD 4.56: the Clock Selector Control of every clock selector
// and the Numerator and Denominator Controls of every clock multiplier.
#include <array>

#include "audiotests/ac_helpers.h"
#include "audiotests/control_tests.h"
#include "control_steps.h"

namespace uac3 {
namespace {

using enum StepOp;
using enum AfterFailure;
using enum StepCheck;

// The selector's GET CUR names a pin from 1 to bNrInPins; its SET CUR must
// STALL (a device that takes it is not checked for being alive).
constexpr ControlStep kClockSelectorSteps[] = {
    {GetCur, 1, 0, {523, 43, 39}, RecoverGoOn, CurZeroOrAboveLimit, {524}},
    {SetCurMustStall, 1, 0x01, {523}, GoOn},
};

struct MultiplierControl {
  uint8_t selector;
  uint8_t mask;
  const char* name;  // in the lines: "Clock <name> Control"
  std::array<ControlStep, 3> steps;
};

constexpr uint64_t kOneToTop = 0x0001FFFF;

const MultiplierControl kMultiplierControls[] = {
    {0x01, 0x03, "Numerator",
     {{{GetCur, 2, 0, {43, 39, 526}},
       {GetRange, 6, 0, {43, 39, 527}, RecoverEnd},
       {RangeCheckU16, 0, kOneToTop, {528}, RecoverEnd, ResZeroU16, {528}}}}},
    {0x02, 0x0C, "Denominator",
     {{{GetCur, 2, 0, {43, 39, 531}, RecoverGoOn, None, {}, true},
       {GetRange, 6, 0, {43, 39, 531}, RecoverEnd},
       {RangeCheckU16, 0, kOneToTop, {532}, RecoverEnd, ResZeroU16, {532}}}}},
};

// bmControls of a clock selector: the four bytes before its last two, where
// they lie after baCSourceID when bLength is 11 + bNrInPins.
uint32_t ClockSelectorControls(const checkkit::DescriptorView& d) {
  if (d.Length() < 6) return 0;
  const size_t at = d.Length() - 6;
  return static_cast<uint32_t>(d.U16(at)) | static_cast<uint32_t>(d.U16(at + 2)) << 16;
}

}  // namespace

void ClockSelectorControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                              uint8_t configurationIndex) {
  std::array<uint8_t, 100> buffer{};
  ControlRunContext run{log, device, buffer, {}};
  const auto visit = [&](const checkkit::DescriptorView& selector, uint8_t interfaceNumber) {
    const uint8_t id = selector.U8(3);
    if ((ClockSelectorControls(selector) & 0x3) == 0) {
      log.Warning("<== Clock Selector Control is not present in Clock Selector Descriptor with Clock ID : 0x%X ==>",
                  id);
      return true;
    }
    log.Info("<== Clock Selector Control for Clock Selector Descriptor with Clock ID : 0x%X ==>", id);
    const RangeTarget target{id, 0x01, interfaceNumber, 0, configurationIndex};
    return RunControlSteps(run, target, kClockSelectorSteps, selector.U8(4));
  };
  bool seen = false;
  const auto wanted = [](const checkkit::DescriptorView& d) { return IsSubtype(d, kClockSelector); };
  if (WalkControlEntities(log, set, wanted, visit, seen) && !seen)
    SkipLine(log, "Clock Selector Descriptor is not present, so skipping this Test case.");
}

void ClockMultiplierControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                uint8_t configurationIndex) {
  std::array<uint8_t, 100> buffer{};
  ControlRunContext run{log, device, buffer, {}};
  const auto visit = [&](const checkkit::DescriptorView& multiplier, uint8_t interfaceNumber) {
    const uint8_t id = multiplier.U8(3);
    const uint8_t controls = multiplier.U8(5);
    for (const MultiplierControl& control : kMultiplierControls) {
      if ((controls & control.mask) == 0) {
        log.Warning("<== Clock %s Control is not present in Clock Multiplier Descriptor with Clock ID : 0x%X ==>",
                    control.name, id);
        continue;
      }
      log.Info("<== Clock %s Control for Clock Multiplier Descriptor with Clock ID : 0x%X ==>", control.name, id);
      const RangeTarget target{id, control.selector, interfaceNumber, 0, configurationIndex};
      if (!RunControlSteps(run, target, control.steps)) return false;
    }
    return true;
  };
  bool seen = false;
  const auto wanted = [](const checkkit::DescriptorView& d) { return IsSubtype(d, kClockMultiplier); };
  if (WalkControlEntities(log, set, wanted, visit, seen) && !seen)
    SkipLine(log, "Clock Multiplier Descriptor is not present, so skipping this Test case.");
}

}  // namespace uac3
