// The entity descriptor tests of a full UAC 3.0 function (mixer, selector,
// feature, sampling rate converter, effect, processing and extension units,
// clock entities, power domains) over one shared walk of the AudioControl
// interfaces, and the terminal type and audio format tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "audiotests/ac_helpers.h"

namespace uac3 {

// What the entity tests ask of the device: channel counts are taken with the
// device configured and its state put back right after.
struct EntityServices {
  RequestServices requests;
  // KXDevice_InitializeDeviceState with a state and a configuration value.
  std::function<RETURN_CODE(uint8_t state, uint8_t configurationValue)> initializeState;
  // The configuration value of the test's index (logs why it cannot tell).
  std::function<RETURN_CODE(uint8_t& value)> configurationValue;
  uint8_t testState = 2;  // the state the test was called with
};

// The channel count of an entity taken with the device configured.
class ChannelBracket {
 public:
  ChannelBracket(Uac3Log& log, const EntityServices& device, std::span<const uint8_t> set, uint8_t configurationValue)
      : m_log(log), m_device(device), m_set(set), m_value(configurationValue) {}
  uint8_t Count(uint8_t id) const;

 private:
  Uac3Log& m_log;
  const EntityServices& m_device;
  std::span<const uint8_t> m_set;
  uint8_t m_value;
};

// An entity the lookup finds that may feed a unit: a terminal, a unit, a
// clock entity or a power domain.
KX_EXPORT bool IsValidSource(const std::optional<checkkit::DescriptorView>& entity);

// A 32-bit field, 0 unless the descriptor holds all of its bytes.
KX_EXPORT uint32_t Field32(const checkkit::DescriptorView& d, size_t offset);

// Where the walk is: the descriptor examined and its header.
struct WalkPlace {
  checkkit::DescriptorView entity;
  size_t headerOffset = 0;
};

// One test's part of the walk.
struct WalkSpec {
  uint8_t subtype = 0;
  const char* headerLine = "Class specific Header Descriptor is not found.";
  const char* skipLine = "";
  // A block cut short: row 141 (false: the power domain test's own line).
  bool cutBlockRow = true;
  // The status of that line.
  TEST_STATUS cutBlockStatus = TEST_STATUS_ABORT;
  // Runs once the first interface descriptor was found; false ends the test.
  std::function<bool()> onInterfaceFound;
};

// Walks every AudioControl interface of the set and hands each descriptor of
// the subtype to `examine`, which returns false to end the test. Returns
// false when the test ended early (no interface, a header missing, a block
// cut short, or `examine`); logs the skip line when nothing was examined.
KX_EXPORT bool WalkAudioControl(Uac3Log& log, std::span<const uint8_t> set, const WalkSpec& spec,
                                const std::function<bool(const WalkPlace& place)>& examine);

// The configuration value for the channel counts; false (logged) when it
// cannot be told.
KX_EXPORT bool ConfigurationValueForCounts(Uac3Log& log, const EntityServices& device, uint8_t index, uint8_t& value);

// TD 4.13 to TD 4.16.
KX_EXPORT void MixerUnitTest(Uac3Log& log, const EntityServices& device, std::span<const uint8_t> set, uint8_t index);
KX_EXPORT void SelectorUnitTest(Uac3Log& log, std::span<const uint8_t> set);
KX_EXPORT void FeatureUnitTest(Uac3Log& log, const EntityServices& device, std::span<const uint8_t> set, uint8_t index);
KX_EXPORT void SampleRateConverterTest(Uac3Log& log, std::span<const uint8_t> set);

// TD 4.17 to TD 4.19.
KX_EXPORT void EffectUnitTest(Uac3Log& log, const EntityServices& device, std::span<const uint8_t> set, uint8_t index);
KX_EXPORT void ProcessingUnitTest(Uac3Log& log, std::span<const uint8_t> set);
KX_EXPORT void ExtensionUnitTest(Uac3Log& log, std::span<const uint8_t> set);

// TD 4.20 to TD 4.23.
KX_EXPORT void ClockSourceTest(Uac3Log& log, std::span<const uint8_t> set);
KX_EXPORT void ClockSelectorTest(Uac3Log& log, std::span<const uint8_t> set);
KX_EXPORT void ClockMultiplierTest(Uac3Log& log, std::span<const uint8_t> set);
KX_EXPORT void PowerDomainTest(Uac3Log& log, std::span<const uint8_t> set);

// TD 4.35 and TD 4.36.
KX_EXPORT void TerminalTypeTest(Uac3Log& log, std::span<const uint8_t> set);
KX_EXPORT void AudioFormatTest(Uac3Log& log, std::span<const uint8_t> set);

}  // namespace uac3
