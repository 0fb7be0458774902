// The class-specific control request tests of the AudioControl entities:
// each walks the entities of a full UAC 3.0 function and runs the request
// sequence of every control the entity declares, from one table per test.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <desckit/usb_descriptors.h>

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

// ---- TD 4.54: clock sources and the alternate-setting fall-back ----

// What one service interval of an alternate setting carries in the test's
// model: `unit` is bSubslotSize x 2^(bInterval - 1) x T x channels (T the
// service interval in microseconds), `limit` the bytes the model allows.
// Both are 0 at a speed the model does not cover.
struct StreamBandwidth {
  uint64_t unit = 0;
  uint64_t limit = 0;
};

// The model of one alternate setting. A bInterval so large that the unit
// does not fit 64 bits gives the largest unit, never an undefined one.
KX_EXPORT StreamBandwidth BandwidthOf(_USB_DEVICE_SPEED speed, uint8_t subslotSize, uint8_t interval,
                                      uint8_t channels);
// Whether a frequency (Hz) needs more than the alternate setting carries:
// f x unit / 1,000,000 above the limit, the product formed without wrapping.
KX_EXPORT bool FrequencyExceeds(uint32_t frequency, const StreamBandwidth& bandwidth);

// What TD 4.54 asks of the device beyond its class requests.
struct StreamingServices {
  std::function<_USB_DEVICE_SPEED()> speed;
  // Selects an alternate setting of an interface (the standard request).
  std::function<RETURN_CODE(uint8_t interfaceNumber, uint8_t alternateSetting)> setInterface;
};

// TD 4.54: the Sampling Frequency and Clock Validity Controls of every
// clock source, and the fall-back to alternate setting 0 of every
// AudioStreaming alternate setting that cannot carry a frequency of its
// clock's range.
KX_EXPORT void ClockSourceControlTest(Uac3Log& log, const RequestServices& device, const StreamingServices& streaming,
                                      std::span<const uint8_t> set, uint8_t configurationIndex);

}  // namespace uac3
