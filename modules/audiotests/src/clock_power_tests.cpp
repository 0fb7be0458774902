// TD 4.20 to TD 4.23: clock source, clock selector, clock multiplier and
// power domain descriptors, over the shared AudioControl walk.
#include <algorithm>
#include <map>

#include <checkkit/frame.h>

#include "audiotests/entity_tests.h"

namespace uac3 {
namespace {

using checkkit::DescriptorView;

// Checks clock and power domain descriptors field by field and logs a numbered row for each rule
// found broken. Each public test starts a walk that calls a check per matching entity; the three
// clock tests share one helper, while the power domain test also collects member IDs across
// domains and compares them after the walk. The checks do not stop at a first fault, so one
// descriptor can log several rows. The enumerators are the row numbers passed to the log, so
// changing a value changes which requirement is reported.
enum ClockRows : uint32_t {
  kPowerDomainSectionRow = 14,
  kClockNotPresentRow = 84,
  kClockReadOnlyRow = 85,
  kClockProgrammableRow = 86,
  kSourceIdRow = 247,
  kSourceAttributesRow = 249,
  kSourceReferenceRow = 250,
  kSourceLengthRow = 251,
  kSourceReservedAttributesRow = 252,
  kSourceReservedControlsRow = 253,
  kSelectorIdRow = 254,
  kSelectorInputRow = 255,
  kSelectorLengthRow = 256,
  kSelectorReservedRow = 257,
  kMultiplierIdRow = 258,
  kMultiplierReservedRow = 259,
  kMemberRow = 260,
  kDomainIdRow = 262,
  kMemberKindRow = 263,
  kDomainLengthRow = 264,
};

// One fault logs two rows, 85 and then 84. Callers use it when the high bit of a control's two-bit
// pair is set, which covers both 0b10 and 0b11.
void ClockReadOnlyFault(Uac3Log& log) {
  log.AssertUac3(kClockReadOnlyRow);
  log.AssertUac3(kClockNotPresentRow);
}

// The low argument is the bit position where the pair starts, not the index of the control:
// controls 0b1100 with low 2 gives 0b11.
unsigned PairOf(uint32_t controls, unsigned low) { return (controls >> low) & 0b11; }

void CheckClockSource(Uac3Log& log, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  if (CheckEntityIdUnique(log, set, at.headerOffset, d.U8(3)) != 0) log.AssertUac3(kSourceIdRow);
  // Twelve bytes are the ID and attributes up to byte 4, four control bytes from 5, the reference
  // at 9 and two closing bytes. A wrong length is logged, and the field checks still run.
  if (d.Length() != 12) log.AssertUac3(kSourceLengthRow);
  const uint8_t attributes = d.U8(4);
  // An external clock (bit 0 clear) cannot be synchronised to SOF (bit 1).
  if ((attributes & 0b11) == 0b10) log.AssertUac3(kSourceAttributesRow);
  // Only bits 0 and 1 are defined, so 4 is the first value with a reserved bit set.
  if (attributes >= 4) log.AssertUac3(kSourceReservedAttributesRow);
  const uint32_t controls = Field32(d, 5);
  // Two controls of two bits each fill bits 0 to 3; a value of 16 or more has a higher bit set.
  if (controls >= 16) log.AssertUac3(kSourceReservedControlsRow);
  // A reference is accepted only when the low two bits are exactly 0b01; with 0b00, 0b10 or 0b11,
  // byte 9 has to be zero.
  if ((attributes & 0b11) != 0b01 && d.U8(9) != 0) log.AssertUac3(kSourceReferenceRow);
  // The first pair passes as 0b00 or 0b11 only.
  if (PairOf(controls, 0) == 0b01 || PairOf(controls, 0) == 0b10) {
    log.AssertUac3(kClockProgrammableRow);
    log.AssertUac3(kClockNotPresentRow);
  }
  // Bit 3 is the high bit of the second pair, so 0b01 passes there. Controls of 0x7 log nothing:
  // the first pair is 0b11 and the second 0b01.
  if ((controls & 0x8) != 0) ClockReadOnlyFault(log);
}

void CheckClockSelector(Uac3Log& log, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  const unsigned pins = d.U8(4);
  if (CheckEntityIdUnique(log, set, at.headerOffset, d.U8(3)) != 0) log.AssertUac3(kSelectorIdRow);
  // The source IDs push the later fields back. With two pins the length is 13 and the controls
  // start at byte 7.
  if (d.Length() != 11 + pins) log.AssertUac3(kSelectorLengthRow);
  for (unsigned pin = 0; pin < pins; ++pin) {
    const std::optional<DescriptorView> input = LookUpEntity(set, d.U8(5 + pin));
    // The empty test comes first because the lookup may find no entity. A pin fed by another
    // selector or a multiplier fails too, and each failing pin logs the row again.
    if (!input || input->U8(2) != kClockSource) log.AssertUac3(kSelectorInputRow);
  }
  const uint32_t controls = Field32(d, 5 + pins);
  if (controls >= 4) log.AssertUac3(kSelectorReservedRow);
  // The Clock Selector Control is read only: bit 1 set fails it (0b10, and
  // 0b11, whose SET CUR TD 4.55 expects to STALL).
  if ((controls & 0x2) != 0) ClockReadOnlyFault(log);
}

void CheckClockMultiplier(Uac3Log& log, std::span<const uint8_t> set, const WalkPlace& at) {
  const DescriptorView& d = at.entity;
  if (CheckEntityIdUnique(log, set, at.headerOffset, d.U8(3)) != 0) log.AssertUac3(kMultiplierIdRow);
  const uint32_t controls = Field32(d, 5);
  if (controls >= 16) log.AssertUac3(kMultiplierReservedRow);
  // The two pairs are tested separately, so controls of 0xF log the read-only rows twice, while
  // 0x5 logs neither.
  if ((controls & 0x2) != 0) ClockReadOnlyFault(log);
  if ((controls & 0x8) != 0) ClockReadOnlyFault(log);
}

// An ID that resolves to nothing is no member, nor is a clock entity or another power domain.
bool IsPowerDomainMember(const std::optional<DescriptorView>& entity) {
  if (!entity) return false;
  const uint8_t subtype = entity->U8(2);
  return subtype == kInputTerminal || subtype == kOutputTerminal || subtype == kEffectUnit ||
         subtype == kProcessingUnit || subtype == kExtensionUnit;
}

void CheckPowerDomain(Uac3Log& log, std::span<const uint8_t> set, const WalkPlace& at, std::vector<uint8_t>& members) {
  const DescriptorView& d = at.entity;
  log.Info("recoverytime for d1 to d0 is 0x%X.", d.U16(4));
  log.Info("recoverytime for d2 to d0 is 0x%X.", d.U16(6));
  if (CheckEntityIdUnique(log, set, at.headerOffset, d.U8(3)) != 0) {
    log.AssertUac3(kDomainIdRow);
    log.AssertUac3(kPowerDomainSectionRow);
  }
  const unsigned count = d.U8(8);
  for (unsigned i = 0; i < count; ++i) {
    // The count comes from the device and may exceed the bytes present, so the loop is bounded by
    // the descriptor as well.
    if (!d.Has(9 + i, 1)) break;  // the IDs the descriptor holds
    const uint8_t id = d.U8(9 + i);
    if (!IsPowerDomainMember(LookUpEntity(set, id))) {
      log.AssertUac3(kMemberRow);
      log.AssertUac3(kMemberKindRow);
    }
    // The ID is kept even if its kind was just rejected, so the comparison after the walk still
    // sees it.
    members.push_back(id);
  }
  // Nine bytes precede the IDs and two follow them: two members give 13. The announced count is
  // used here, even if the loop broke off early.
  if (d.Length() != 11 + count) log.AssertUac3(kDomainLengthRow);
}

// Row 263 once for each member ID that two or more power domains name.
void ReportSharedMembers(Uac3Log& log, const std::vector<uint8_t>& members) {
  std::map<uint8_t, unsigned> named;
  // A new ID starts at zero in the map. Members 5, 3, 5 give one report, for 5 with a count of 2.
  for (uint8_t id : members) ++named[id];
  for (const auto& [id, times] : named) {
    if (times < 2) continue;
    log.Error("Entity 0x%02X is a member of %u power domains.", id, times);
    log.AssertUac3(kMemberKindRow);
  }
}

// The check is a plain function pointer and can carry no state between entities. The visitor
// returns true whatever the check logged.
void WalkClock(Uac3Log& log, std::span<const uint8_t> set, uint8_t subtype, const char* skipLine,
               void (*check)(Uac3Log&, std::span<const uint8_t>, const WalkPlace&)) {
  WalkSpec spec;
  spec.subtype = subtype;
  spec.skipLine = skipLine;
  WalkAudioControl(log, set, spec, [&](const WalkPlace& at) {
    check(log, set, at);
    return true;
  });
}

}  // namespace

void ClockSourceTest(Uac3Log& log, std::span<const uint8_t> set) {
  WalkClock(log, set, kClockSource, "Clock Source Descriptor is not present, so skipping this Test case.",
            CheckClockSource);
}

void ClockSelectorTest(Uac3Log& log, std::span<const uint8_t> set) {
  WalkClock(log, set, kClockSelector, "Clock Selector Descriptor is not present, so skipping this Test case.",
            CheckClockSelector);
}

void ClockMultiplierTest(Uac3Log& log, std::span<const uint8_t> set) {
  WalkClock(log, set, kClockMultiplier, "Clock Multiplier Descriptor is not present, so skipping this Test case.",
            CheckClockMultiplier);
}

void PowerDomainTest(Uac3Log& log, std::span<const uint8_t> set) {
  // Declared outside the visitor so that the IDs of every visited domain gather in one list.
  std::vector<uint8_t> members;
  WalkSpec spec;
  spec.subtype = kPowerDomain;
  spec.skipLine = "Power domain Descriptor is not present, so skipping this Test case.";
  spec.cutBlockRow = false;
  const bool walked = WalkAudioControl(log, set, spec, [&](const WalkPlace& at) {
    CheckPowerDomain(log, set, at, members);
    return true;
  });
  // Sharing can be judged only once the domains have been visited, so a walk that reports failure
  // skips this step. An empty list logs nothing.
  if (walked) ReportSharedMembers(log, members);
}

}  // namespace uac3
