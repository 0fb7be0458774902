// The control request tests of the effect units (TD 4.48 to 4.51), the
// processing units (TD 4.52, 4.53), the Selector Units (TD 4.46) and the
// Mixer Units (TD 4.45). Every control is a row of its test's table: the
// steps that RunControlSteps performs, and the names of its lines.
#include <array>
#include <vector>

#include "audiotests/ac_helpers.h"
#include "audiotests/control_tests.h"
#include "audiotests/entity_tests.h"
#include "control_steps.h"

namespace uac3 {
namespace {

using enum StepOp;
using enum AfterFailure;
using enum StepCheck;

// An entity of a subtype whose 16-bit type at offset 4 (wEffectType,
// wProcessType) is `type`.
bool IsOfType(const checkkit::DescriptorView& d, uint8_t subtype, uint16_t type) {
  // The subtype is tested first because the bytes at offset 4 mean something else in other
  // entities.
  return IsSubtype(d, subtype) && d.U16(4) == type;
}

// ---- Effect units ----

constexpr uint64_t kWholeU32 = 0x00000000FFFFFFFFull;
constexpr uint64_t kWholeU16 = 0x0000FFFF;
// The upper half is 0x8000 and the lower half 0x7FFF, which as signed 16-bit numbers are -32768
// and 32767.
constexpr uint64_t kWholeS16 = 0x80007FFF;
// Differs from kWholeS16 only in the upper half, 0x8001 or -32767, which leaves 0x8000 out of the
// range.
constexpr uint64_t kNoSilenceS16 = 0x80017FFF;

// One control of an effect type. VisitEffectUnit tests the mask against a channel's bmaControls
// and, if the control is there, runs the steps with the selector.
struct EffectControl {
  // Covers the control's two bits in bmaControls; the control counts as present if either is set.
  uint32_t mask;
  uint8_t selector;
  const char* name;
  const char* unitWhenAbsent;  // the unit's name in the not-present line
  // Run in this order. A range check judges the answer of the GetRange before it, so the two must
  // stay together.
  std::vector<ControlStep> steps;
};

// Everything that sets one effect type's test apart. EffectUnitTest and VisitEffectUnit hold the
// shared procedure, so another effect type needs only another table.
struct EffectTest {
  uint16_t effectType;
  const char* headlineWord;  // "<== X Control for/in <unit> ..."
  const char* unitName;
  const char* skipLine;
  // Requests go out in this order for each channel.
  std::vector<EffectControl> controls;
};

// The table is built on the first call and then shared, so the returned reference stays valid for
// the rest of the program.
const EffectTest& ParametricEqualizer() {
  static const EffectTest test = {
      0x0001, "for", "Parametric Equalizer Section",
      "Parametric Equalizer Section Effect Unit Descriptor is not present, so skipping this Test case.",
      {{0x003, 0x02, "Center Frequency", "Parametric Equalizer Section",
        {{GetCur, 4, 0, {438, 39, 43}},
         {GetRange, 12, 0, {438, 39, 43}, RecoverEnd},
         {RangeCheckU32, 0, kWholeU32, {439}, RecoverEnd}}},
       {0x00C, 0x03, "Q Factor", "Parametric Equalizer Section",
        {{GetCur, 4, 0, {441, 442, 39, 43}},
         {GetRange, 12, 0, {441, 442, 39, 43}, RecoverEnd},
         {RangeCheckU32, 0, kWholeU32, {443}, RecoverEnd}}},
       {0x030, 0x04, "Gain", "Parametric EqualizerSection",
        {{GetCur, 2, 0, {445, 39, 43}, RecoverGoOn, CurSilence, {446}, true},
         {GetRange, 6, 0, {445}, RecoverEnd},
         {RangeCheckS16, 0, kNoSilenceS16, {446}, RecoverEnd, ResBelowOneS16, {447}}}}}};
  return test;
}

// The mask follows from the selector as 3 shifted left by 2 * (selector - 1): selector 0x04 gives
// 0x0C0 and 0x06 gives 0xC00. The equalizer's masks sit two bits lower for the same selector, so
// rows can't be copied between the tables unchanged.
const EffectTest& DynamicRangeCompressor() {
  static const EffectTest test = {
      0x0004, "in", "Dynamic Range Compressor",
      "Dynamic Range Compressor Effect Unit Descriptor is not present, so skipping this Test case.",
      {{0x00C, 0x02, "Compression Ratio", "Dynamic Range Compressor",
        {{GetCur, 2, 0, {490, 43, 39}},
         {GetRange, 6, 0, {490, 43, 39}, RecoverEnd},
         {RangeCheckU16, 0, kWholeU16, {491}, RecoverEnd}}},
       {0x030, 0x03, "MaxAmpl", "Dynamic Range Compressor",
        {{GetCur, 2, 0, {493, 43, 39}},
         {GetRange, 6, 0, {493, 43, 39}, RecoverEnd},
         {RangeCheckS16, 0, kWholeS16, {494}, RecoverEnd, ResBelowOneS16, {495}}}},
       // A failed range check of the Threshold still has its RES checked.
       {0x0C0, 0x04, "Threshold", "Dynamic Range Compressor",
        {{GetCur, 2, 0, {497, 43, 39}},
         {GetRange, 6, 0, {43, 39, 497}, RecoverEnd},
         {RangeCheckS16, 0, kWholeS16, {498}, RecoverGoOn, ResBelowOneS16, {499}}}},
       {0x300, 0x05, "Attack Time", "Dynamic Range Compressor",
        {{GetCur, 2, 0, {501, 43, 39}},
         {GetRange, 6, 0, {501, 43, 39}, RecoverEnd},
         {RangeCheckU16, 0, kWholeU16, {502}, RecoverEnd}}},
       {0xC00, 0x06, "Release Time", "Dynamic Range Compressor",
        {{GetCur, 2, 0, {504, 43, 39}},
         {GetRange, 6, 0, {43, 39, 504}, RecoverEnd},
         {RangeCheckU16, 0, kWholeU16, {505}, RecoverEnd}}}}};
  return test;
}

// Every channel of one effect unit: bmaControls(c) at 7 + 4c, for c below
// (bLength - 9) / 4, so every bmaControls read lies inside bLength.
bool VisitEffectUnit(ControlRunContext& run, const EffectTest& test, const checkkit::DescriptorView& unit,
                     uint8_t interfaceNumber, uint8_t configurationIndex) {
  const uint8_t id = unit.U8(3);
  // A bLength of 17 gives (17 - 9) / 4 = 2 channels, read at offsets 7 and 11. Below 9 the
  // unsigned subtraction would wrap to a huge count, hence the test. A remainder of fewer than
  // four bytes adds no channel.
  const size_t channels = unit.Length() >= 9 ? (unit.Length() - 9) / 4 : 0;
  for (size_t c = 0; c < channels; ++c) {
    const uint32_t declared = Field32(unit, 7 + 4 * c);
    for (const EffectControl& control : test.controls) {
      // A missing control is only a warning: no request is sent and the next control follows.
      if ((declared & control.mask) == 0) {
        run.log.Warning("\n<== %s Control is not present for channel no : 0x%X in %s Effect Unit Descriptor with "
                        "Unit ID : 0x%X ==>",
                        control.name, static_cast<unsigned>(c), control.unitWhenAbsent, id);
        continue;
      }
      run.log.Info("\n<== %s Control %s %s Effect Unit Descriptor with Unit ID : 0x%X ==>", control.name,
                   test.headlineWord, test.unitName, id);
      run.log.Info("\n<== %s Control for channel no : 0x%X ==>", control.name, static_cast<unsigned>(c));
      // The channel number fits eight bits, as a one-byte bLength allows at most (255 - 9) / 4 =
      // 61 channels.
      const RangeTarget target{id, control.selector, interfaceNumber, static_cast<uint8_t>(c), configurationIndex};
      // A false result leaves the unit at once, skipping its other controls and channels, and is
      // passed on to the walk.
      if (!RunControlSteps(run, target, control.steps)) return false;
    }
  }
  return true;
}

// Joins one effect table to the entity walk. The first lambda picks units of the wanted effect
// type and the second runs the table on them.
void EffectUnitTest(const EffectTest& test, Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                    uint8_t configurationIndex) {
  // One buffer serves all units of the walk. It is declared before run, which is built on it and
  // must not outlive it.
  std::array<uint8_t, 100> buffer{};
  ControlRunContext run{log, device, buffer, {}};
  bool seen = false;
  const auto wanted = [&test](const checkkit::DescriptorView& d) {
    return IsOfType(d, kEffectUnit, test.effectType);
  };
  const auto visit = [&](const checkkit::DescriptorView& unit, uint8_t interfaceNumber) {
    return VisitEffectUnit(run, test, unit, interfaceNumber, configurationIndex);
  };
  // The walk must come first, because it sets seen. A walk that returns false gets no skip line,
  // even if no unit was seen.
  if (WalkControlEntities(log, set, wanted, visit, seen) && !seen) SkipLine(log, test.skipLine);
}

// ---- Processing units ----

constexpr ControlStep kModeSelectSteps[] = {
    {GetCur, 1, 0, {507, 43, 39}, RecoverGoOn, CurAboveLimit, {508}},
    {SetCur, 1, 0x01, {507, 43, 39}},
    {GetRangeMustStall, 2, 0, {507}, GoOn},
};

// Width is one unsigned byte, so the permitted range is the whole of 0 to 0xFF. Row 511 appears
// twice because the range and its resolution are judged separately but share a row.
constexpr ControlStep kWidthSteps[] = {
    {GetCur, 1, 0, {43, 39, 510}},
    {GetRange, 3, 0, {43, 39, 510}, RecoverEnd},
    {RangeCheckU8, 0, 0x00FF, {511}, RecoverEnd, ResFfU8, {511}},
};

// Describes a processing type with a single control, so the steps stand directly in the test and
// not in a list of controls as in EffectTest.
struct ProcessingTest {
  uint16_t processType;
  const char* controlName;
  const char* unitName;
  const char* skipLine;
  // A span does not own its steps. The arrays used here are namespace constants, which outlive the
  // static tests that refer to them.
  std::span<const ControlStep> steps;
  bool limitedByModes;  // the CUR is checked against bNrModes (offset 14)
};

// The processing counterpart of EffectUnitTest: each unit has one control, addressed with selector
// 0x01 and channel 0, so no loop over channels is needed.
void ProcessingUnitTest(const ProcessingTest& test, Uac3Log& log, const RequestServices& device,
                        std::span<const uint8_t> set, uint8_t configurationIndex) {
  std::array<uint8_t, 100> buffer{};
  ControlRunContext run{log, device, buffer, {}};
  bool seen = false;
  const auto wanted = [&test](const checkkit::DescriptorView& d) {
    return IsOfType(d, kProcessingUnit, test.processType);
  };
  const auto visit = [&](const checkkit::DescriptorView& unit, uint8_t interfaceNumber) {
    const uint8_t id = unit.U8(3);
    // The low two bits of the field at offset 10 tell whether the control exists. Without it the
    // unit gets a warning and the walk goes on.
    if ((Field32(unit, 10) & 0x3) == 0) {
      log.Warning("\n<== %s Control is not present in %s Processing Unit Descriptor with Unit ID : 0x%X ==>",
                  test.controlName, test.unitName, id);
      return true;
    }
    log.Info("\n<== %s Control for %s Processing Unit Descriptor with Unit ID : 0x%X ==>", test.controlName,
             test.unitName, id);
    // The number of modes is the limit for the CurAboveLimit check in the Mode Select steps. The
    // Width steps have no such check, so 0 is passed for them.
    const uint32_t modes = test.limitedByModes ? unit.U8(14) : 0;
    return RunControlSteps(run, {id, 0x01, interfaceNumber, 0, configurationIndex}, test.steps, modes);
  };
  if (WalkControlEntities(log, set, wanted, visit, seen) && !seen) SkipLine(log, test.skipLine);
}

// ---- Selector Units ----

constexpr ControlStep kSelectorReadSteps[] = {
    {GetCur, 1, 0, {379, 39, 43}, RecoverGoOn, CurAboveLimit, {380}},
};

// bmControls of a Selector Unit: the 32 bits at bLength - 6.
uint32_t SelectorControls(const checkkit::DescriptorView& d) { return d.Length() >= 6 ? Field32(d, d.Length() - 6) : 0; }

// ---- Mixer Units ----

constexpr ControlStep kReadOnlyMixerSteps[] = {
    {GetCur, 2, 0, {370, 39, 43}, RecoverGoOn, CurSilenceLine, {372}, true, false, true},
    {GetRange, 6, 0, {}, RecoverEnd, ZeroRangeWithRes, {371}},
};

// The SET CUR comes before the notice, so the value has been sent by the time the notice step is
// reached. This is the one table here with a Notice step, which is why only MixerUnitControlTest
// fills the notice of its run.
constexpr ControlStep kProgrammableMixerSteps[] = {
    {SetCur, 2, 0x8000, {374, 39, 43}, RecoverSkip},
    {Notice},
    {GetRange, 6, 0, {371, 39, 43}, RecoverEnd},
    {RangeCheckS16, 0, kNoSilenceS16, {372}, RecoverEnd, ResAndMinSilenceS16, {373, 375}},
};

// Reads the unit's cluster descriptor for its channel count, then runs one set of steps for each
// bit of the unit's bitmap. The bit chooses between the programmable and the read-only steps.
bool VisitMixerUnit(ControlRunContext& run, const RequestServices& device, const checkkit::DescriptorView& unit, uint8_t interfaceNumber, uint8_t configurationIndex) {
  const uint8_t id = unit.U8(3);
  run.log.Info("<== Mixer Control for Mixer Unit Descriptor with Unit ID : 0x%X ==>", id);
  const size_t pins = unit.U8(4);
  // Besides one byte for each pin, 13 bytes are needed. This also protects the subtraction that
  // gives the bitmap size, which would wrap for a shorter unit. Such a unit is logged and the walk
  // goes on.
  if (unit.Length() < 13 + pins) {
    run.log.Error("Mixer Unit descriptor is too short.");
    return true;
  }
  std::vector<uint8_t> cluster;
  // The cluster ID follows the source IDs: with 2 pins it is at offset 7.
  const RETURN_CODE rc = ReadHighCapabilityDescriptor(run.log, device, unit.U16(5 + pins), 0, cluster);
  // Seven bytes are needed because the channel count is the byte at offset 6. A short answer has
  // no error code of its own, so it is logged as kUnexpectedValue. Unlike a short unit, either
  // failure ends the walk.
  if (rc < 0 || cluster.size() < 7) {
    run.log.Error("Could not get HCD. (Status = 0x%08X)", static_cast<uint32_t>(rc < 0 ? rc : kUnexpectedValue));
    run.log.AssertUsb2At(TEST_STATUS_FAIL, 0);
    return false;
  }
  const uint8_t channels = cluster[6];
  // What is left after the pins and the 13 fixed bytes is the bitmap: a bLength of 17 with 2 pins
  // leaves 2 bytes, at offsets 9 and 10.
  const size_t bytes = unit.Length() - pins - 13;
  for (size_t i = 0; i < bytes; ++i) {
    const uint8_t programmable = unit.U8(7 + pins + i);
    for (unsigned h = 0; h < 8; ++h) {
      const auto mcn = static_cast<uint8_t>(i * channels + h);
      run.log.Info("<== Mixer Control for MCN : 0x%X ==>", mcn);
      const RangeTarget target{id, 0x01, interfaceNumber, mcn, configurationIndex};
      // A set bit selects the steps that write a value first. A clear bit selects those that only
      // read, so no SET CUR goes to a read-only control.
      const bool isSet = ((programmable >> h) & 1) != 0;
      if (!RunControlSteps(run, target, isSet ? std::span<const ControlStep>(kProgrammableMixerSteps)
                                              : std::span<const ControlStep>(kReadOnlyMixerSteps)))
        return false;
    }
  }
  return true;
}

}  // namespace

void ParametricEqualizerControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                    uint8_t configurationIndex) {
  EffectUnitTest(ParametricEqualizer(), log, device, set, configurationIndex);
}

void DynamicRangeCompressorControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                       uint8_t configurationIndex) {
  EffectUnitTest(DynamicRangeCompressor(), log, device, set, configurationIndex);
}

void FrameOnlyEffectTest(Uac3Log& log, std::span<const uint8_t> set, const char* skipLine) {
  bool seen = false;
  // Accepts no entity, so the walk runs only for its own checks of the set. The skip line then
  // depends on the walk's result alone, and seen is there because the call needs it.
  const auto none = [](const checkkit::DescriptorView&) { return false; };
  const auto visit = [](const checkkit::DescriptorView&, uint8_t) { return true; };
  if (WalkControlEntities(log, set, none, visit, seen)) SkipLine(log, skipLine);
}

void UpDownMixControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                          uint8_t configurationIndex) {
  // The final true makes ProcessingUnitTest take the limit for the current mode from offset 14 of
  // the unit.
  static const ProcessingTest test = {
      kUpDownMix, "Mode Select", "Up/Down-mix",
      "Up Down Mix Processing Unit Descriptor is not present, so skipping this Test case.", kModeSelectSteps, true};
  ProcessingUnitTest(test, log, device, set, configurationIndex);
}

void StereoExtenderControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                               uint8_t configurationIndex) {
  static const ProcessingTest test = {
      kStereoExtender, "Width", "Stereo Extender",
      "Stereo Extender Processing Unit Descriptor is not present, so skipping this Test case.", kWidthSteps, false};
  ProcessingUnitTest(test, log, device, set, configurationIndex);
}

// The steps are put together for each unit, because whether a SET CUR is sent depends on that
// unit's control bits.
void SelectorUnitControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                             uint8_t configurationIndex) {
  // Cleared once: a short answer leaves the value of the previous unit.
  std::array<uint8_t, 100> buffer{};
  ControlRunContext run{log, device, buffer, {}};
  bool seen = false;
  const auto wanted = [](const checkkit::DescriptorView& d) { return IsSubtype(d, kSelectorUnit); };
  const auto visit = [&](const checkkit::DescriptorView& unit, uint8_t interfaceNumber) {
    const uint8_t id = unit.U8(3);
    // A unit shorter than six bytes yields 0 and is therefore treated as having no Selector
    // Control.
    const uint32_t controls = SelectorControls(unit);
    if ((controls & 0x3) == 0) {
      log.Warning("<== Selector Control is not present in Selector Unit Descriptor with Unit ID : 0x%X ==>", id);
      return true;
    }
    log.Info("<== Selector Control for Selector Unit Descriptor with Unit ID : 0x%X ==>", id);
    const RangeTarget target{id, 0x01, interfaceNumber, 0, configurationIndex};
    // A copy of the constant steps, so that those added for this unit do not carry over to the
    // next.
    std::vector<ControlStep> steps(std::begin(kSelectorReadSteps), std::end(kSelectorReadSteps));
    // A read-only control must refuse a SET CUR; the device is checked
    // whatever it answered.
    if ((controls & 0x3) == 0x1) steps.push_back({SetCurMustStall, 4, controls, {378, 39, 43}});
    // Added last and for every unit with the control, whether it is read-only or programmable: a
    // GET RANGE has to be refused in both cases.
    steps.push_back({GetRangeMustStall, 1, 0, {379, 39, 43}, RecoverGoOn, None, {}, false, true});
    // The number of input pins is the limit for the current selection: with 3 pins a CUR of 4 is
    // above it.
    return RunControlSteps(run, target, steps, unit.U8(4));
  };
  if (WalkControlEntities(log, set, wanted, visit, seen) && !seen)
    SkipLine(log, "Selector Unit Descriptor is not present, so skipping this Test case.");
}

void MixerUnitControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                          uint8_t configurationIndex, const std::function<void(const char* text)>& notice) {
  std::array<uint8_t, 100> buffer{};
  // The notice passed in goes into the run, where the steps for programmable controls can reach
  // it.
  ControlRunContext run{log, device, buffer, notice};
  bool seen = false;
  const auto wanted = [](const checkkit::DescriptorView& d) { return IsSubtype(d, kMixerUnit); };
  const auto visit = [&](const checkkit::DescriptorView& unit, uint8_t interfaceNumber) {
    return VisitMixerUnit(run, device, unit, interfaceNumber, configurationIndex);
  };
  if (WalkControlEntities(log, set, wanted, visit, seen) && !seen)
    SkipLine(log, "Mixer Unit Descriptor is not present, so skipping this Test case.");
}

}  // namespace uac3
