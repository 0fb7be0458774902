// The walk of the AudioControl interfaces that every entity descriptor test
// shares, and TD 4.13 to TD 4.16: mixer, selector, feature and sampling
// rate converter units.
#include "audiotests/entity_tests.h"

namespace uac3 {
namespace {

using checkkit::DescriptorView;

// Checks the mixer, selector, feature and converter unit descriptors of a descriptor set and logs
// an assertion row for each broken rule. Every test fills a WalkSpec and hands WalkAudioControl a
// callback; the walk finds the AudioControl interfaces and their header, then passes each entity
// of the wanted subtype to the matching check. Expected lengths depend on channel counts, which
// ChannelBracket reads from the device, so the mixer and feature tests need the configuration
// value before their first count. The callbacks return true, so one faulty unit does not stop the
// rest.
enum UnitRows : uint32_t {
  kMixerIdRow = 193,
  kMixerSourceRow = 194,
  kMixerClusterRow = 195,
  kMixerLengthRow = 197,
  kMixerReservedRow = 198,
  kSelectorIdRow = 199,
  kSelectorSourceRow = 200,
  kSelectorLengthRow = 202,
  kSelectorReservedRow = 203,
  kFeatureIdRow = 204,
  kFeatureLengthRow = 205,
  kFeatureReservedRow = 206,
  kConverterIdRow = 207,
  kConverterLengthRow = 208,
  kCutBlockRow = 141,
  kNotPresentRow = 84,
  kReadOnlyRow = 85,
  kProgrammableRow = 86,
};

constexpr uint32_t kUsb2ValueRow = 0;
constexpr uint8_t kConfiguredState = 2;

// Logs the general row besides the specific one, so one bad control yields two rows.
void ReadOnlyFault(Uac3Log& log) {
  log.AssertUac3(kReadOnlyRow);
  log.AssertUac3(kNotPresentRow);
}

void ProgrammableFault(Uac3Log& log) {
  log.AssertUac3(kProgrammableRow);
  log.AssertUac3(kNotPresentRow);
}

// Compares the two bits starting at low: controls 0x8 with low 2 gives 0b10.
bool IsPair(uint32_t controls, unsigned low, uint32_t pair) { return ((controls >> low) & 0b11) == pair; }

// bmControls "at bLength - 6", where a descriptor that short has none.
uint32_t ControlsBeforeString(const DescriptorView& d) { return d.Length() >= 6 ? Field32(d, d.Length() - 6) : 0; }

// Sums the channels of all input pins into n, takes the unit's own count as m, and expects one bit
// per input and output combination after the pins.
void CheckMixer(Uac3Log& log, const ChannelBracket& counts, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  const unsigned pins = d.U8(4);
  uint8_t n = 0;
  for (unsigned pin = 0; pin < pins; ++pin) {
    const uint8_t source = d.U8(5 + pin);
    if (!IsValidSource(LookUpEntity(set, source))) log.AssertUac3(kMixerSourceRow);
    n = static_cast<uint8_t>(n + counts.Count(source));
  }
  const unsigned m = counts.Count(d.U8(3));
  const unsigned product = n * m;
  // Rounds up to whole bytes: two stereo pins into a stereo output give 4 * 2 = 8 bits, so 1 byte
  // and a length of 13 + 2 + 1 = 16; 9 bits would need 2 bytes.
  const unsigned controlBytes = (product + 7) / 8;
  if (d.Length() != 13 + pins + controlBytes) log.AssertUac3(kMixerLengthRow);
  if (CheckEntityIdUnique(log, set, at.headerOffset, d.U8(3)) != 0) log.AssertUac3(kMixerIdRow);
  const uint32_t controls = ControlsBeforeString(d);
  // Only bits 0 to 3, two control pairs, may be set.
  if (controls >= 0x10) log.AssertUac3(kMixerReservedRow);
  const uint16_t cluster = d.U16(5 + pins);
  // A cluster ID of 0 skips the uniqueness check.
  if (cluster != 0 && CheckHighCapabilityIdUnique(set, cluster, kClusterType) != 0) log.AssertUac3(kMixerClusterRow);
  // Tests the upper bit of a pair, so 0b10 and 0b11 both log; 0x2 logs once and 0xA twice, the
  // second time through the next line.
  if ((controls & 0x2) != 0) ReadOnlyFault(log);
  if ((controls & 0x8) != 0) ReadOnlyFault(log);
}

void CheckSelector(Uac3Log& log, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  const unsigned pins = d.U8(4);
  if (CheckEntityIdUnique(log, set, at.headerOffset, d.U8(3)) != 0) log.AssertUac3(kSelectorIdRow);
  // Five bytes before the pins, then one per pin, four of controls and two of string: 3 pins make
  // 14.
  if (d.Length() != 11 + pins) log.AssertUac3(kSelectorLengthRow);
  for (unsigned pin = 0; pin < pins; ++pin)
    if (!IsValidSource(LookUpEntity(set, d.U8(5 + pin)))) log.AssertUac3(kSelectorSourceRow);
  const uint32_t controls = ControlsBeforeString(d);
  if (controls >= 4) log.AssertUac3(kSelectorReservedRow);
  if (IsPair(controls, 0, 0b10)) ReadOnlyFault(log);
}

// Takes one four-byte control entry; bits 30 and 31 must be clear.
void CheckFeatureEntry(Uac3Log& log, uint32_t entry) {
  if (entry >= 0x40000000u) log.AssertUac3(kFeatureReservedRow);
  // Covers the 13 pairs from bits 0-1 to bits 24-25, where only 0b00 and 0b11 pass: 0x3 logs
  // nothing, 0x1 logs a fault.
  for (unsigned low = 0; low <= 24; low += 2)
    if (IsPair(entry, low, 0b01) || IsPair(entry, low, 0b10)) ProgrammableFault(log);
  if ((entry & (1u << 27)) != 0) ReadOnlyFault(log);
  if ((entry & (1u << 29)) != 0) ReadOnlyFault(log);
}

void CheckFeature(Uac3Log& log, const ChannelBracket& counts, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  if (CheckEntityIdUnique(log, set, at.headerOffset, d.U8(3)) != 0) log.AssertUac3(kFeatureIdRow);
  const uint8_t channels = counts.Count(d.U8(4));
  // One entry more than there are channels, so a stereo unit has 3 entries and a length of 7 + 12
  // = 19.
  const uint8_t withMaster = static_cast<uint8_t>(channels + 1);
  if (d.Length() != 7 + 4 * withMaster) log.AssertUac3(kFeatureLengthRow);
  // Counts entries from the descriptor's own length, not the channel count, so a unit that failed
  // the length check still has its entries examined. Below 7 bytes the subtraction would go
  // negative and could wrap to a huge count.
  const unsigned entries = d.Length() >= 7 ? (d.Length() - 7) / 4 : 0;
  for (unsigned i = 0; i < entries; ++i) CheckFeatureEntry(log, Field32(d, 5 + 4 * i));
}

void CheckConverter(Uac3Log& log, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  if (CheckEntityIdUnique(log, set, at.headerOffset, d.U8(3)) != 0) log.AssertUac3(kConverterIdRow);
  if (d.Length() != 9) log.AssertUac3(kConverterLengthRow);
}

}  // namespace

// Joins two 16-bit reads, low half first. A field that does not fit wholly in the descriptor reads
// as 0, so the control checks then see no bits set.
uint32_t Field32(const DescriptorView& d, size_t offset) {
  if (!d.Has(offset, 4)) return 0;
  return static_cast<uint32_t>(d.U16(offset)) | static_cast<uint32_t>(d.U16(offset + 2)) << 16;
}

// Takes the result of an entity lookup; an ID that matched nothing is no valid source.
bool IsValidSource(const std::optional<DescriptorView>& entity) {
  if (!entity) return false;
  const uint8_t subtype = entity->U8(2);
  return subtype == kInputTerminal || subtype == kOutputTerminal ||
         (subtype >= kMixerUnit && subtype <= kSampleRateConverter) || subtype == kPowerDomain;
}

// Puts the device in the configured state for the count, then back in the state under test.
// Although const, it changes the device twice per call, and the restore must follow the count.
uint8_t ChannelBracket::Count(uint8_t id) const {
  m_device.initializeState(kConfiguredState, m_value);
  const uint8_t count = GetEntityChannelCount(m_log, m_device.requests, m_set, id);
  m_device.initializeState(m_device.testState, m_value);
  return count;
}

// Fills value on success; on failure it logs the error and a USB 2 row, and the caller must stop
// before counting channels.
bool ConfigurationValueForCounts(Uac3Log& log, const EntityServices& device, uint8_t index, uint8_t& value) {
  if (device.configurationValue(value) >= 0) return true;
  log.Error("Could not get configuration value for config index 0x%08X.", index);
  log.AssertUsb2At(TEST_STATUS_FAIL, kUsb2ValueRow);
  return false;
}

// Returns false when the walk was cut short: no interface, a missing header, a refusal by the hook
// or by examine, or an incomplete block. Finding no matching entity still returns true.
bool WalkAudioControl(Uac3Log& log, std::span<const uint8_t> set, const WalkSpec& spec,
                      const std::function<bool(const WalkPlace& place)>& examine) {
  const std::vector<DescriptorView> all = checkkit::SplitDescriptors(set).items;
  const auto isInterface = [](const DescriptorView& d) { return d.Type() == kInterfaceType; };
  if (std::none_of(all.begin(), all.end(), isInterface)) {
    log.AbortLine("Interface Descriptor is not found.");
    return false;
  }
  // Runs once, before any entity is examined, so what it sets up is ready for examine.
  if (spec.onInterfaceFound && !spec.onInterfaceFound()) return false;
  bool found = false;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!isInterface(all[i]) || all[i].U8(6) != kAudioControlSubclass) continue;
    // The header must directly follow its interface descriptor; the bounds test comes first
    // because the interface may be the last descriptor.
    const bool header = i + 1 < all.size() && all[i + 1].Type() == kCsInterfaceType && all[i + 1].U8(2) == kAcHeader;
    if (!header) {
      log.AbortLine("%s", spec.headerLine);
      return false;
    }
    const AcBlock block = BlockOf(set, all[i + 1].Offset());
    for (const DescriptorView& d : block.entities) {
      if (d.U8(2) != spec.subtype) continue;
      found = true;
      if (!examine({d, all[i + 1].Offset()})) return false;
    }
    // Tested after the entities, so those held by a cut block are still examined before the walk
    // ends.
    if (!block.complete) {
      if (spec.cutBlockRow) {
        log.AssertUac3(kCutBlockRow);
      } else {
        log.Line(spec.cutBlockStatus, "The wTotalLength is not equal to total class specific lengths,0x%X.",
                 static_cast<unsigned>(block.bytesLeft));
      }
      return false;
    }
  }
  if (!found) log.Styled(TEST_STATUS_INFO, Style::NotFound, "%s", spec.skipLine);
  return true;
}

void MixerUnitTest(Uac3Log& log, const EntityServices& device, std::span<const uint8_t> set, uint8_t index) {
  uint8_t value = 0;
  // Fetched ahead of the walk, so a failure here ends the test before the set is looked at.
  if (!ConfigurationValueForCounts(log, device, index, value)) return;
  const ChannelBracket counts(log, device, set, value);
  WalkSpec spec;
  spec.subtype = kMixerUnit;
  spec.headerLine = "Couldn't find class specific Header Descriptor.";
  spec.skipLine = "Mixer Unit Descriptor is not present, so skipping this Test case.";
  WalkAudioControl(log, set, spec, [&](const WalkPlace& at) {
    CheckMixer(log, counts, set, at);
    return true;
  });
}

void SelectorUnitTest(Uac3Log& log, std::span<const uint8_t> set) {
  WalkSpec spec;
  spec.subtype = kSelectorUnit;
  spec.skipLine = "Selector Unit Descriptor is not present, so skipping this Test case.";
  WalkAudioControl(log, set, spec, [&](const WalkPlace& at) {
    CheckSelector(log, set, at);
    return true;
  });
}

void FeatureUnitTest(Uac3Log& log, const EntityServices& device, std::span<const uint8_t> set, uint8_t index) {
  uint8_t value = 0;
  WalkSpec spec;
  spec.subtype = kFeatureUnit;
  spec.skipLine = "Feature Unit Descriptor is not present,  so skipping this Test case.";
  // Fetched from inside the walk, so a set with no interface is reported without asking the device
  // for its configuration value.
  spec.onInterfaceFound = [&] { return ConfigurationValueForCounts(log, device, index, value); };
  WalkAudioControl(log, set, spec, [&](const WalkPlace& at) {
    // Built per unit because value is still 0 until the hook has run.
    CheckFeature(log, ChannelBracket(log, device, set, value), set, at);
    return true;
  });
}

void SampleRateConverterTest(Uac3Log& log, std::span<const uint8_t> set) {
  WalkSpec spec;
  spec.subtype = kSampleRateConverter;
  spec.skipLine = "Sampling Rate Converter Unit Descriptor is not present, so skipping this Test case.";
  WalkAudioControl(log, set, spec, [&](const WalkPlace& at) {
    CheckConverter(log, set, at);
    return true;
  });
}

}  // namespace uac3
