// TD 4.17 to TD 4.19: effect, processing and extension units, over the
// shared AudioControl walk.
#include "audiotests/entity_tests.h"

namespace uac3 {
namespace {

using checkkit::DescriptorView;

// Row numbers handed to AssertUac3. Controls faults log two rows each, a rule row plus kAbsentRow,
// and the order of the two differs between the helpers below.
enum EffectRows : uint32_t {
  kAbsentRow = 84,
  kReadOnlyControlRow = 85,
  kProgrammableControlRow = 86,
  kEffectIdRow = 209,
  kEffectTypeRow = 210,
  kProcessingIdRow = 221,
  kProcessingTypeRow = 222,
  kMultiSourceRow = 223,
  kUpDownOneInputRow = 227,
  kUpDownClusterRow = 228,
  kUpDownLengthRow = 229,
  kUpDownReservedRow = 230,
  kStereoOneInputRow = 231,
  kStereoLengthRow = 233,
  kStereoReservedRow = 234,
  kMultiClusterSectionRow = 235,
  kMultiLengthRow = 236,
  kMultiClusterRow = 237,
  kMultiSourceKindRow = 238,
  kMultiReservedRow = 239,
  kMultiAlgorithmsRow = 240,
  kExtensionIdRow = 241,
  kExtensionSourceRow = 243,
  kExtensionClusterRow = 244,
  kExtensionLengthRow = 245,
  kExtensionReservedRow = 246,
};

// What each effect type allows in a bmaControls entry.
struct EffectRule {
  uint32_t lengthRow;
  // A power of two, so a plain comparison finds a reserved bit: 0x400 is bit 10, and an entry with
  // bit 10 or a higher one set is at least 0x400.
  uint32_t reservedFrom;  // an entry at or above it uses reserved bits
  uint32_t reservedRow;
  // Pair n covers bits 2n and 2n+1, so 3 pairs test bits 0 to 5.
  unsigned pairs;         // programmable pairs from D1..0 up
  // Bit positions, not masks: CheckEffectEntry shifts 1 by them.
  unsigned readOnly[2];   // bits of read-only controls
};

// Parametric equalizer, reverberation, modulation delay, dynamic range
// compressor. The equalizer's bits 3 and 5 belong to its programmable pairs
// and get no read-only test.
constexpr EffectRule kEffectRules[4] = {
    {213, 0x400, 214, 3, {7, 9}},
    {215, 0x40000, 216, 7, {15, 17}},
    {217, 0x10000, 218, 6, {13, 15}},
    {219, 0x10000, 220, 6, {13, 15}},
};

// One bad pair is reported under both rows, the programmable row first.
void PairFault(Uac3Log& log) {
  log.AssertUac3(kProgrammableControlRow);
  log.AssertUac3(kAbsentRow);
}

void ReadOnlyBitFault(Uac3Log& log) {
  log.AssertUac3(kReadOnlyControlRow);
  log.AssertUac3(kAbsentRow);
}

// The processing units list the absent row first.
void ReadOnlyBitFaultAbsentFirst(Uac3Log& log) {
  log.AssertUac3(kAbsentRow);
  log.AssertUac3(kReadOnlyControlRow);
}

// 0b00 and 0b11 pass; the two mixed values fail. With controls 0x24 and low 2, the shift gives
// 0x09, its low two bits are 0b01, and the pair is invalid.
bool PairInvalid(uint32_t controls, unsigned low) {
  const unsigned pair = (controls >> low) & 0b11;
  return pair == 0b01 || pair == 0b10;
}

// The three tests are independent, so one entry may log several faults and repeat the same rows.
// For the equalizer rule, 0x480 has bit 10 set (row 214) and bit 7 set (rows 85 and 84), while its
// pairs in bits 0 to 5 are zero and pass.
void CheckEffectEntry(Uac3Log& log, const EffectRule& rule, uint32_t entry) {
  if (entry >= rule.reservedFrom) log.AssertUac3(rule.reservedRow);
  for (unsigned pair = 0; pair < rule.pairs; ++pair)
    if (PairInvalid(entry, 2 * pair)) PairFault(log);
  for (unsigned bit : rule.readOnly)
    if ((entry & (1u << bit)) != 0) ReadOnlyBitFault(log);
}

// False when the test ends (an effect type above 4).
bool CheckEffect(Uac3Log& log, const ChannelBracket& counts, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  const uint16_t type = d.U16(4);
  if (CheckEntityIdUnique(log, set, at.headerOffset, d.U8(3)) != 0) log.AssertUac3(kEffectIdRow);
  // Taken before the type is judged, so the channel count is also asked for types that get no
  // further check.
  const uint8_t channels = counts.Count(d.U8(6));
  if (type > 4) {
    log.AssertUac3(kEffectTypeRow);
    return false;
  }
  // Type 0 has no rule. Returning here also keeps type - 1 within the table: types 1 to 4 map to
  // entries 0 to 3.
  if (type == 0) return true;
  const EffectRule& rule = kEffectRules[type - 1];
  if (d.Length() != 17 + 4 * channels) log.AssertUac3(rule.lengthRow);
  // The entry count comes from bLength and not from the channel count, so a unit whose length was
  // just faulted still has its entries checked. A length of 21 gives (21 - 9) / 4 = 3 entries, at
  // offsets 7, 11 and 15. The guard keeps a length below 9 from being subtracted.
  const unsigned entries = d.Length() >= 9 ? (d.Length() - 9) / 4 : 0;
  for (unsigned i = 0; i < entries; ++i) CheckEffectEntry(log, rule, Field32(d, 7 + 4 * i));
  return true;
}

// The two bits are reported separately: controls of 0x28 log the pair of rows twice.
void ReadOnlyBits3And5(Uac3Log& log, uint32_t controls) {
  if ((controls & (1u << 3)) != 0) ReadOnlyBitFaultAbsentFirst(log);
  if ((controls & (1u << 5)) != 0) ReadOnlyBitFaultAbsentFirst(log);
}

void CheckUpDownMix(Uac3Log& log, std::span<const uint8_t> set, const DescriptorView& d) {
  // The mode count sets the expected length: 3 modes of two bytes after offset 15 make 21.
  const unsigned modes = d.U8(14);
  if (d.Length() != 15 + 2 * modes) log.AssertUac3(kUpDownLengthRow);
  if (d.U8(6) != 1) log.AssertUac3(kUpDownOneInputRow);
  for (unsigned mode = 0; mode < modes; ++mode) {
    const uint16_t cluster = d.U16(15 + 2 * mode);
    // A cluster ID of 0 passes without a lookup; CheckExtension treats 0 as a fault instead.
    if (cluster != 0 && CheckHighCapabilityIdUnique(set, cluster, kClusterType) != 0) log.AssertUac3(kUpDownClusterRow);
  }
  const uint32_t controls = Field32(d, 10);
  // Bits 0 to 5 are defined, so 64 (bit 6) is the first reserved value.
  if (controls >= 64) log.AssertUac3(kUpDownReservedRow);
  if (PairInvalid(controls, 0)) PairFault(log);
  ReadOnlyBits3And5(log, controls);
}

void CheckStereoExtender(Uac3Log& log, const DescriptorView& d) {
  // There is no mode list here, so the length is fixed: the controls at 10 plus four bytes.
  if (d.Length() != 14) log.AssertUac3(kStereoLengthRow);
  if (d.U8(6) != 1) log.AssertUac3(kStereoOneInputRow);
  const uint32_t controls = Field32(d, 10);
  if (controls >= 64) log.AssertUac3(kStereoReservedRow);
  if (PairInvalid(controls, 0)) PairFault(log);
  ReadOnlyBits3And5(log, controls);
}

void CheckMultiFunction(Uac3Log& log, std::span<const uint8_t> set, const DescriptorView& d) {
  // The source IDs start at offset 7 and push back what follows. With 2 pins the controls are at
  // 11, the cluster ID at 15, the algorithms at 17 and the length is 21.
  const unsigned pins = d.U8(6);
  if (d.Length() != 19 + pins) log.AssertUac3(kMultiLengthRow);
  const uint32_t controls = Field32(d, 9 + pins);
  if (controls >= 16) log.AssertUac3(kMultiReservedRow);
  if (Field32(d, 15 + pins) >= 64) log.AssertUac3(kMultiAlgorithmsRow);
  // Bits 1 and 3 are the upper bits of the two control pairs; a set one means the control claims
  // to be programmable.
  if ((controls & 0x2) != 0) ReadOnlyBitFaultAbsentFirst(log);
  if ((controls & 0x8) != 0) ReadOnlyBitFaultAbsentFirst(log);
  for (unsigned pin = 0; pin < pins; ++pin) {
    // An ID that finds no entity and one that finds an unsuitable entity log the same two rows in
    // opposite order, so the branches cannot be merged without changing the log.
    const std::optional<DescriptorView> source = LookUpEntity(set, d.U8(7 + pin));
    if (!source) {
      log.AssertUac3(kMultiSourceKindRow);
      log.AssertUac3(kMultiSourceRow);
    } else if (!IsValidSource(source)) {
      log.AssertUac3(kMultiSourceRow);
      log.AssertUac3(kMultiSourceKindRow);
    }
  }
  const uint16_t cluster = d.U16(13 + pins);
  if (cluster != 0 && CheckHighCapabilityIdUnique(set, cluster, kClusterType) != 0) {
    log.AssertUac3(kMultiClusterRow);
    log.AssertUac3(kMultiClusterSectionRow);
  }
}

void CheckProcessing(Uac3Log& log, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  const uint16_t type = d.U16(4);
  if (CheckEntityIdUnique(log, set, at.headerOffset, d.U8(3)) != 0) log.AssertUac3(kProcessingIdRow);
  // A bad type is logged but ends nothing; the comparisons below then pick the check for the type,
  // if there is one.
  if (type > 4) log.AssertUac3(kProcessingTypeRow);
  if (type == kUpDownMix) CheckUpDownMix(log, set, d);
  if (type == kStereoExtender) CheckStereoExtender(log, d);
  if (type == kMultiFunction) CheckMultiFunction(log, set, d);
}

void CheckExtension(Uac3Log& log, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  // As in the multi-function unit, the pins shift the later fields: with 3 pins the controls are
  // at 12, the cluster ID at 16 and the length is 18.
  const unsigned pins = d.U8(6);
  if (CheckEntityIdUnique(log, set, at.headerOffset, d.U8(3)) != 0) log.AssertUac3(kExtensionIdRow);
  if (d.Length() != 15 + pins) log.AssertUac3(kExtensionLengthRow);
  for (unsigned pin = 0; pin < pins; ++pin)
    if (!IsValidSource(LookUpEntity(set, d.U8(7 + pin)))) log.AssertUac3(kExtensionSourceRow);
  const uint32_t controls = Field32(d, 9 + pins);
  if (controls >= 16) log.AssertUac3(kExtensionReservedRow);
  if ((controls & 0x2) != 0) ReadOnlyBitFault(log);
  if ((controls & 0x8) != 0) ReadOnlyBitFault(log);
  const uint16_t cluster = d.U16(13 + pins);
  // An extension unit must name a cluster: 0 is a fault, as is an ID that fails the uniqueness
  // check.
  if (cluster == 0 || CheckHighCapabilityIdUnique(set, cluster, kClusterType) != 0)
    log.AssertUac3(kExtensionClusterRow);
}

}  // namespace

void EffectUnitTest(Uac3Log& log, const EntityServices& device, std::span<const uint8_t> set, uint8_t index) {
  // Shared by the two lambdas: onInterfaceFound hands it on to be filled and the visitor reads it
  // for the channel counts. Both capture it by reference, so it must outlive the walk.
  uint8_t value = 0;
  WalkSpec spec;
  spec.subtype = kEffectUnit;
  spec.skipLine = "Effect Unit Descriptor is not present, so skipping this Test case.";
  spec.onInterfaceFound = [&] { return ConfigurationValueForCounts(log, device, index, value); };
  // A new ChannelBracket is built for each visited unit and lives until its CheckEffect returns.
  // The returned false, for an effect type above 4, ends the test.
  WalkAudioControl(log, set, spec,
                   [&](const WalkPlace& at) { return CheckEffect(log, ChannelBracket(log, device, set, value), set, at); });
}

void ProcessingUnitTest(Uac3Log& log, std::span<const uint8_t> set) {
  WalkSpec spec;
  spec.subtype = kProcessingUnit;
  spec.skipLine = "Processing Unit Descriptor is not present, so skipping this Test case.";
  // The visitor returns true whatever it logged, so a faulty unit does not keep later ones from
  // being checked.
  WalkAudioControl(log, set, spec, [&](const WalkPlace& at) {
    CheckProcessing(log, set, at);
    return true;
  });
}

void ExtensionUnitTest(Uac3Log& log, std::span<const uint8_t> set) {
  WalkSpec spec;
  spec.subtype = kExtensionUnit;
  spec.skipLine = "Extension Unit  Descriptor is not present, so skipping this Test case.";
  WalkAudioControl(log, set, spec, [&](const WalkPlace& at) {
    CheckExtension(log, set, at);
    return true;
  });
}

}  // namespace uac3
