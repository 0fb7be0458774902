// TD 4.35 (terminal types: the association of bi-directional and external
// terminals, the terminals AudioStreaming interfaces link to) and TD 4.36
// (the format fields of the AS interface descriptors).
#include <algorithm>
#include <bit>

#include "audiotests/entity_tests.h"

namespace uac3 {
namespace {

using checkkit::DescriptorView;

// Checks how terminals are associated and linked, and whether the format fields of AudioStreaming
// settings agree with each other. Both tests start with Opening, which ends them if the set has no
// interface descriptor. TerminalTypeTest walks the interfaces, judging the terminals of an
// AudioControl block and the link of each streaming setting. AudioFormatTest pairs a streaming
// setting with the class descriptor right after it and checks that pair by itself. It also shows
// each pair's class descriptor to one AuxiliaryProtocols object, whose verdict is valid only after
// the last setting has been seen.
enum FormatRows : uint32_t {
  kTerminalLinkRow = 49,
  kCutAudioControlRow = 141,
  kSubslotRow = 1011,
  kOneTypeIRow = 1017,
  kOneTypeIFormatRow = 1018,
  kZeroBandwidthTerminalRow = 1019,
  kTypeISubslotRow = 1032,
  kTypeIIISubslotRow = 1033,
  kTypeIIIResolutionRow = 1034,
  kZeroBandwidthSubslotRow = 1035,
  kZeroBandwidthResolutionRow = 1036,
  kControlSizeRow = 1038,
  kAuxRow = 1039,
  kAuxPairRow = 1040,
  kAuxControlSizeRow = 1044,
  kAuxControlSizeValueRow = 1045,
  kReservedControlsRow = 1046,
  kUsbStreamingTypeRow = 1050,
  kAssociatedRow = 1055,
  kBidirectionalRow = 1056,
  kExternalRow = 1057,
};

bool IsUsbStreamingType(uint16_t type) { return type == 0x0100 || type == 0x0101 || type == 0x01FF; }
// Both ends are included: 0x0405 is bi-directional and 0x0406 is not.
bool IsBidirectional(uint16_t type) { return type >= 0x0400 && type <= 0x0405; }
bool IsExternal(uint16_t type) { return type >= 0x0600 && type <= 0x060A; }
// False for an ID that was not found, so callers may dereference the optional once this has
// returned true.
bool IsTerminal(const std::optional<DescriptorView>& d) {
  return d && (d->U8(2) == kInputTerminal || d->U8(2) == kOutputTerminal);
}
bool SubslotAccepted(uint8_t size) { return size == 1 || size == 2 || size == 3 || size == 4 || size == 8; }

// Alternate setting 0 is left out, so the tests here look only at the other settings of a
// streaming interface.
bool IsStreamingSetting(const DescriptorView& d) {
  return d.Type() == kInterfaceType && d.U8(6) == kAudioStreamingSubclass && d.U8(3) != 0;
}

// Terminals of other types pass unchecked. For the two kinds checked, the faults are an
// association of 0 and an ID that leads to no terminal of the opposite direction. The branches are
// exclusive, so one terminal logs one fault.
void CheckAssociation(Uac3Log& log, std::span<const uint8_t> set, const DescriptorView& terminal) {
  const uint16_t type = terminal.U16(4);
  const bool bidirectional = IsBidirectional(type);
  if (!bidirectional && !IsExternal(type)) return;
  const uint8_t partnerKind = terminal.U8(2) == kInputTerminal ? kOutputTerminal : kInputTerminal;
  const bool unassociated = terminal.U8(6) == 0;
  // The lookup also runs for ID 0, but its result then decides nothing, because both branches
  // settle the unassociated case by itself.
  const std::optional<DescriptorView> partner = LookUpEntity(set, terminal.U8(6));
  const bool noPartner = !partner || partner->U8(2) != partnerKind;
  // Both kinds name a partner terminal; which row a fault takes differs.
  if (bidirectional ? unassociated : (!unassociated && noPartner)) {
    log.AssertUac3(kBidirectionalRow);
    log.AssertUac3(kAssociatedRow);
  } else if (bidirectional ? noPartner : unassociated) {
    log.AssertUac3(kExternalRow);
  }
}

// False when the test ends.
bool CheckAudioControlTerminals(Uac3Log& log, std::span<const uint8_t> set, const std::vector<DescriptorView>& all,
                                size_t i) {
  // The class header has to be the very next descriptor after the interface; one further on does
  // not count.
  const bool header = i + 1 < all.size() && all[i + 1].Type() == kCsInterfaceType && all[i + 1].U8(2) == kAcHeader;
  if (!header) {
    log.AbortLine("Class specific Header Descriptor is not found.");
    return false;
  }
  const AcBlock block = BlockOf(set, all[i + 1].Offset());
  // The terminals are judged before the completeness test, so those found in a cut block still get
  // their rows.
  for (const DescriptorView& d : block.entities)
    if (d.U8(2) == kInputTerminal || d.U8(2) == kOutputTerminal) CheckAssociation(log, set, d);
  if (!block.complete) {
    log.AssertUac3(kCutAudioControlRow);
    return false;
  }
  return true;
}

// The two faults exclude each other: the terminal type is read only when the link leads to a
// terminal.
void CheckTerminalLink(Uac3Log& log, std::span<const uint8_t> set, const DescriptorView& general) {
  const std::optional<DescriptorView> linked = LookUpEntity(set, general.U8(3));
  if (!IsTerminal(linked)) {
    log.AssertUac3(kTerminalLinkRow);
  } else if (!IsUsbStreamingType(linked->U16(4))) {
    log.AssertUac3(kUsbStreamingTypeRow);
  }
}

// The auxiliary-protocol rule, judged once after the walk for the last
// setting with auxiliary protocols. Two kinds of setting without them pair
// with it: a later one that differs from it in all six format fields, and
// one, before or after it, that carries its very format (bmControls,
// wClusterDescrID, bmFormats, bSubslotSize and bBitResolution alike): the
// setting a host without those protocols streams instead. UAC 3.0 asks for
// the latter; the former alone would fail every device whose settings all
// declare the same (read-only) AudioStreaming interface controls.
class AuxiliaryProtocols {
 public:
  // A setting with auxiliary protocols replaces the kept one and restarts the count, so partners
  // of the earlier one are dropped.
  void See(const DescriptorView& d) {
    if (d.U16(20) != 0) {
      // Must come before the count, as SameFormat compares with m_kept.
      m_kept = d;
      m_partners =
          std::count_if(m_plain.begin(), m_plain.end(), [this](const DescriptorView& p) { return SameFormat(p); });
      // Leaving here keeps this setting out of m_plain, so two settings with auxiliary protocols
      // can't pair with each other.
      return;
    }
    m_plain.push_back(d);
    if (!m_kept.Empty() && (DiffersInAll(d) || SameFormat(d))) ++m_partners;
  }
  // False as well when no setting has auxiliary protocols, since there is then nothing to pair.
  bool Unpaired() const { return !m_kept.Empty() && m_partners == 0; }

 private:
  // One equal field is enough for false: two settings that both have bmControls 0 do not pair this
  // way.
  bool DiffersInAll(const DescriptorView& d) const {
    return Field32(d, 4) != Field32(m_kept, 4) && Field32(d, 10) != Field32(m_kept, 10) &&
           d.U16(8) != m_kept.U16(8) && d.U8(18) != m_kept.U8(18) && d.U8(19) != m_kept.U8(19) &&
           d.U8(22) != m_kept.U8(22);
  }
  // The reads at 10 and 14 together cover the eight bytes of bmFormats. The field at offset 22 is
  // not compared.
  bool SameFormat(const DescriptorView& d) const {
    return Field32(d, 4) == Field32(m_kept, 4) && Field32(d, 10) == Field32(m_kept, 10) &&
           Field32(d, 14) == Field32(m_kept, 14) && d.U16(8) == m_kept.U16(8) && d.U8(18) == m_kept.U8(18) &&
           d.U8(19) == m_kept.U8(19);
  }
  DescriptorView m_kept;
  std::vector<DescriptorView> m_plain;  // the settings without auxiliary protocols seen so far
  size_t m_partners = 0;
};

void CheckWithEndpoints(Uac3Log& log, const DescriptorView& g) {
  const uint32_t formats = Field32(g, 10);
  const uint8_t subslot = g.U8(18);
  const uint16_t aux = g.U16(20);
  const uint8_t controlSize = g.U8(22);
  const int typeI = std::popcount(formats & 0x7Fu);
  if (typeI != 0) {
    if (!SubslotAccepted(subslot)) log.AssertUac3(kTypeISubslotRow);
    if (aux != 0 && controlSize == 0) {
      log.AssertUac3(kAuxControlSizeRow);
      log.AssertUac3(kAuxControlSizeValueRow);
    }
    if (aux == 0 && controlSize != 0) log.AssertUac3(kControlSizeRow);
  }
  bool typeIII = false;
  for (unsigned bit = 7; bit < 32; ++bit) {
    if ((formats & (1u << bit)) == 0) continue;
    log.Info("Type III Data format is 0x%X.", bit);
    typeIII = true;
  }
  if (typeIII) {
    if (subslot != 2) log.AssertUac3(kTypeIIISubslotRow);
    if (g.U8(19) != 16) log.AssertUac3(kTypeIIIResolutionRow);
    if (controlSize != 0) {
      log.AssertUac3(kControlSizeRow);
      log.AssertUac3(kAuxControlSizeRow);
      log.AssertUac3(kAuxControlSizeValueRow);
    }
  }
  if (typeI > 1) {
    log.AssertUac3(kOneTypeIRow);
    log.AssertUac3(kOneTypeIFormatRow);
  }
}

void CheckZeroBandwidth(Uac3Log& log, const DescriptorView& g, const std::optional<DescriptorView>& linked) {
  if (g.U8(18) != 0) log.AssertUac3(kZeroBandwidthSubslotRow);
  if (g.U8(19) != 0) log.AssertUac3(kZeroBandwidthResolutionRow);
  if (g.U8(22) != 0) {
    log.AssertUac3(kAuxControlSizeRow);
    log.AssertUac3(kAuxControlSizeValueRow);
  }
  // A link that is not a terminal adds nothing here, because CheckFormat has already logged it.
  if (IsTerminal(linked) && IsUsbStreamingType(linked->U16(4))) log.AssertUac3(kZeroBandwidthTerminalRow);
}

void CheckFormat(Uac3Log& log, std::span<const uint8_t> set, const DescriptorView& setting, const DescriptorView& g) {
  // Bits 0 to 5 are allowed: 63 passes, and 64, with bit 6 set, is the first value refused.
  if (Field32(g, 4) >= 64) log.AssertUac3(kReservedControlsRow);
  // A zero-bandwidth setting carries bSubslotSize 0 (row 1035 below): the
  // subslot sizes of a format apply to settings that move data.
  if (setting.U8(4) != 0 && !SubslotAccepted(g.U8(18))) log.AssertUac3(kSubslotRow);
  const std::optional<DescriptorView> linked = LookUpEntity(set, g.U8(3));
  if (!IsTerminal(linked)) log.AssertUac3(kTerminalLinkRow);
  if (setting.U8(4) != 0) {
    CheckWithEndpoints(log, g);
  } else {
    CheckZeroBandwidth(log, g, linked);
  }
}

std::optional<std::vector<DescriptorView>> Opening(Uac3Log& log, std::span<const uint8_t> set) {
  std::vector<DescriptorView> all = checkkit::SplitDescriptors(set).items;
  if (std::none_of(all.begin(), all.end(), [](const DescriptorView& d) { return d.Type() == kInterfaceType; })) {
    log.AbortLine("Interface descriptor is not present.");
    return std::nullopt;
  }
  return all;
}

}  // namespace

void TerminalTypeTest(Uac3Log& log, std::span<const uint8_t> set) {
  const std::optional<std::vector<DescriptorView>> all = Opening(log, set);
  if (!all) return;
  for (size_t i = 0; i < all->size(); ++i) {
    const DescriptorView& d = (*all)[i];
    if (d.Type() != kInterfaceType) continue;
    if (d.U8(6) == kAudioControlSubclass && !CheckAudioControlTerminals(log, set, *all, i)) return;
    // A setting that is the last descriptor of the set has nothing after it to read a link from
    // and is passed over.
    if (IsStreamingSetting(d) && i + 1 < all->size()) CheckTerminalLink(log, set, (*all)[i + 1]);
  }
}

void AudioFormatTest(Uac3Log& log, std::span<const uint8_t> set) {
  const std::optional<std::vector<DescriptorView>> all = Opening(log, set);
  if (!all) return;
  bool found = false;
  AuxiliaryProtocols aux;
  for (size_t i = 0; i + 1 < all->size(); ++i) {
    const DescriptorView& general = (*all)[i + 1];
    const bool isGeneral = general.Type() == kCsInterfaceType && general.U8(2) == kAcHeader;
    if (!IsStreamingSetting((*all)[i]) || !isGeneral) continue;
    found = true;
    aux.See(general);
    CheckFormat(log, set, (*all)[i], general);
  }
  // Judged after the loop because the partner may come after the setting it pairs with.
  if (aux.Unpaired()) {
    log.AssertUac3(kAuxRow);
    log.AssertUac3(kAuxPairRow);
  }
  if (!found)
    log.Styled(TEST_STATUS_INFO, Style::NotFound,
               "Class specific audio streaming Descriptor is not present, so skipping this Test case.");
}

}  // namespace uac3
