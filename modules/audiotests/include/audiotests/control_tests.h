// The class-specific control request tests of the AudioControl entities:
// each walks the entities of a full UAC 3.0 function and runs the request
// sequence of every control the entity declares, from one table per test.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "audiotests/checks.h"
#include "audiotests/requests.h"

namespace uac3 {

// TD 4.47: every Feature Unit control of every channel of every Feature
// Unit of the configuration set. Returns when the walk is done or a
// recovery failed (its abort line logged); the caller ends the test.
KX_EXPORT void FeatureUnitControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                      uint8_t configurationIndex);

// Each of these walks the entities of its kind in the same way and returns
// when the walk is done or a recovery failed (its abort line logged).

// TD 4.45: the Mixer Control of every mixer control number of every Mixer
// Unit; `notice` asks the operator to notice the silence a programmable
// control was set to.
KX_EXPORT void MixerUnitControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                    uint8_t configurationIndex,
                                    const std::function<void(const char* text)>& notice);
// TD 4.46: the Selector Control of every Selector Unit.
KX_EXPORT void SelectorUnitControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                       uint8_t configurationIndex);
// TD 4.48 and TD 4.51: every control of every channel of the parametric
// equalizer section and dynamic range compressor effect units.
KX_EXPORT void ParametricEqualizerControlTest(Uac3Log& log, const RequestServices& device,
                                              std::span<const uint8_t> set, uint8_t configurationIndex);
KX_EXPORT void DynamicRangeCompressorControlTest(Uac3Log& log, const RequestServices& device,
                                                 std::span<const uint8_t> set, uint8_t configurationIndex);
// TD 4.49 and TD 4.50: the walk alone, ended by the test's skip line.
KX_EXPORT void FrameOnlyEffectTest(Uac3Log& log, std::span<const uint8_t> set, const char* skipLine);
// TD 4.52 and TD 4.53: the Mode Select Control of every up/down-mix unit and
// the Width Control of every stereo extender.
KX_EXPORT void UpDownMixControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                    uint8_t configurationIndex);
KX_EXPORT void StereoExtenderControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                         uint8_t configurationIndex);
// TD 4.55 and TD 4.56: the Clock Selector Control of every clock selector,
// the Numerator and Denominator Controls of every clock multiplier.
KX_EXPORT void ClockSelectorControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                        uint8_t configurationIndex);
KX_EXPORT void ClockMultiplierControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                          uint8_t configurationIndex);

}  // namespace uac3
