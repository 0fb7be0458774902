// Walks of the AudioControl topology and the High Capability descriptor
// read that the AudioControl descriptor tests share.
#include "audiotests/ac_helpers.h"

#include <algorithm>

#include <checkkit/frame.h>

#include "audiotests/ac_rows.h"

namespace uac3 {
namespace {

using checkkit::DescriptorView;

// Walks raw configuration descriptor bytes and answers questions on entities, IDs and channel
// counts. BlockOf turns a header's offset into the list of class-specific descriptors behind it,
// and the ID collectors, the lookups and ChannelCounter work on that list. Channel counting may
// ask the device for a selected value or a cluster descriptor, so it needs working request
// services, while the other walks use only the bytes passed in. Entities are views into the
// caller's bytes, so those bytes must outlive every block or view taken from them.
constexpr uint8_t kSelectorCurSelector = 0x01;  // Selector Control and Mode Select Control
constexpr size_t kHighCapabilityLengthSize = 2;

bool IsCsInterface(const DescriptorView& d, uint8_t subtype) {
  return d.Type() == kCsInterfaceType && d.U8(2) == subtype;
}

// The Has test comes first because a truncated interface descriptor may end before byte 6, the
// subclass.
bool IsInterfaceOfSubclass(const DescriptorView& d, uint8_t subclass) {
  return d.Type() == kInterfaceType && d.Has(6, 1) && d.U8(6) == subclass;
}

// The descriptor views of a whole set, the configuration descriptor first.
std::vector<DescriptorView> All(std::span<const uint8_t> set) { return checkkit::SplitDescriptors(set).items; }

// The block of the header that follows the interface at position `i`, when
// the descriptor after it is that header.
std::optional<AcBlock> HeaderAfter(std::span<const uint8_t> set, const std::vector<DescriptorView>& all, size_t i) {
  // The header must be the very next descriptor; one found further on does not count as this
  // interface's.
  if (i + 1 >= all.size() || !IsCsInterface(all[i + 1], kAcHeader)) return std::nullopt;
  return BlockOf(set, all[i + 1].Offset());
}

// ID 0 means that no descriptor is named, so it never enters a list and cannot clash there.
// Duplicates are kept.
void AddIfSet(std::vector<uint16_t>& ids, uint16_t id) {
  if (id != 0) ids.push_back(id);
}

// Byte 2 is the subtype and decides where the cluster ID lies. Units with a variable pin list
// shift it: a mixer with 2 input pins in byte 4 has its ID at 5 + 2 = 7.
void CollectFromEntity(std::vector<uint16_t>& ids, const DescriptorView& d) {
  switch (d.U8(2)) {
    case kInputTerminal:
      AddIfSet(ids, d.U16(12));
      break;
    case kMixerUnit:
      AddIfSet(ids, d.U16(5 + d.U8(4)));
      break;
    case kProcessingUnit:
      if (d.U16(4) == kUpDownMix) {
        // Byte 14 counts the modes and each has a two-byte ID, so 3 modes are read at offsets 15,
        // 17 and 19.
        for (size_t mode = 0; mode < d.U8(14); ++mode) AddIfSet(ids, d.U16(15 + 2 * mode));
      } else if (d.U16(4) == kMultiFunction) {
        // The ID follows the pin list and the controls: with 2 pins in byte 6 it lies at 13 + 2 =
        // 15.
        AddIfSet(ids, d.U16(13 + d.U8(6)));
      }
      break;
    case kExtensionUnit:
      AddIfSet(ids, d.U16(13 + d.U8(6)));
      break;
    default:
      break;
  }
}

// The extended-terminal and connectors IDs of the first header's terminals.
void CollectTerminalIds(std::span<const uint8_t> set, std::vector<uint16_t>& extended,
                        std::vector<uint16_t>& connectors) {
  const std::optional<size_t> header = FindAcHeader(set);
  if (!header) return;
  for (const DescriptorView& d : BlockOf(set, *header).entities) {
    // An output terminal's two IDs lie one byte earlier than an input terminal's, hence the
    // separate offsets.
    if (d.U8(2) == kInputTerminal) {
      AddIfSet(extended, d.U16(14));
      AddIfSet(connectors, d.U16(16));
    } else if (d.U8(2) == kOutputTerminal) {
      AddIfSet(extended, d.U16(13));
      AddIfSet(connectors, d.U16(15));
    }
  }
}

bool Holds(const std::vector<uint16_t>& ids, uint16_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The one-byte CUR of a Selector or Mode Select Control, or nothing when
// the request fails.
std::optional<uint8_t> SelectedValue(const RequestServices& device, uint8_t entity) {
  uint8_t value = 0;
  // An answer without its one byte counts as a failure, so the initial 0 is not taken for a value
  // the device reported.
  const RETURN_CODE rc = checkkit::RequireBytes(GetCur(device, entity, kSelectorCurSelector, 0, 0, 1, &value), 1);
  if (rc < 0) return std::nullopt;
  return value;
}

// Follows an entity back towards its sources until one fixes a channel count, through a cluster
// descriptor or its own length. Count and CountOf call each other for entities that pass their
// source's channels on.
class ChannelCounter {
 public:
  ChannelCounter(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set, size_t header)
      : m_log(log), m_device(device), m_set(set), m_block(BlockOf(set, header)) {}

  uint8_t Count(uint8_t id) {
    // An entity already on the path is being counted further up, so a loop such as 3 to 5 to 3
    // yields 0 instead of recursing without end.
    if (id == 0 || std::find(m_path.begin(), m_path.end(), id) != m_path.end()) return 0;
    const DescriptorView* entity = Find(id);
    if (entity == nullptr) return 0;
    m_path.push_back(id);
    const uint8_t count = CountOf(*entity);
    // Popping keeps the path to the entities still in progress; otherwise a later Count on the
    // same object would mistake a finished entity for a loop.
    m_path.pop_back();
    return count;
  }

 private:
  // The pointer leads into m_block, which does not change after construction, so it stays valid
  // through the recursion. With duplicate IDs the first entity wins.
  const DescriptorView* Find(uint8_t id) const {
    for (const DescriptorView& d : m_block.entities)
      if (d.U8(3) == id) return &d;
    return nullptr;
  }

  uint8_t ClusterChannels(uint16_t cluster) {
    if (cluster == 0) return 0;  // no cluster named
    std::vector<uint8_t> bytes;
    // A failed read has already been logged by the reader and counts as 0 channels here.
    if (ReadHighCapabilityDescriptor(m_log, m_device, cluster, 0, bytes) < 0) return 0;
    return checkkit::ViewOf(bytes).U8(6);
  }

  // The channels of the source a Selector Control's value v picks
  // (baSourceID[v-1]); any other value picks none.
  uint8_t SelectedSource(const DescriptorView& d) {
    const std::optional<uint8_t> v = SelectedValue(m_device, d.U8(3));
    // The value comes from the device, so it is held against the pin count in byte 4 and the
    // descriptor's real length. With v = 2 the source ID is read at byte 4 + 2 = 6.
    if (!v || *v == 0 || *v > d.U8(4) || !d.Has(4 + *v, 1)) return 0;
    return Count(d.U8(4 + *v));
  }

  // The channels of the cluster a Mode Select Control's value v picks
  // (waClusterDescrID[v-1]); any other value picks none.
  uint8_t SelectedMode(const DescriptorView& d) {
    const std::optional<uint8_t> v = SelectedValue(m_device, d.U8(3));
    if (!v || *v == 0 || *v > d.U8(14)) return 0;
    // Mode values start at 1: v = 2 gives 15 + 2 * 1 = 17.
    const size_t at = 15 + 2 * static_cast<size_t>(*v - 1);
    if (!d.Has(at, 2)) return 0;
    return ClusterChannels(d.U16(at));
  }

  // A multi-function or extension unit names its output cluster right after
  // bmControls (13 + bNrInPins); the bytes that end a multi-function unit
  // are its bmAlgorithms.
  uint8_t ClusterAfterControls(const DescriptorView& d) { return ClusterChannels(d.U16(13 + d.U8(6))); }

  uint8_t ProcessingChannels(const DescriptorView& d) {
    switch (d.U16(4)) {
      case kUpDownMix: return SelectedMode(d);
      case kStereoExtender: return Count(d.U8(7));
      case kMultiFunction: return ClusterAfterControls(d);
      default: return 0;
    }
  }

  uint8_t CountOf(const DescriptorView& d) {
    const unsigned length = d.Length();
    switch (d.U8(2)) {
      case kInputTerminal: return ClusterChannels(d.U16(12));
      case kOutputTerminal: return Count(d.U8(7));
      case kMixerUnit: return ClusterChannels(d.U16(5 + d.U8(4)));
      case kSelectorUnit: return SelectedSource(d);
      // The count follows from the length, four bytes a channel after the first 11: length 19
      // gives (19 - 11) / 4 = 2. The guard stops the unsigned subtraction from wrapping on a
      // shorter descriptor.
      case kFeatureUnit: return length >= 11 ? static_cast<uint8_t>((length - 11) / 4) : 0;
      case kEffectUnit: return length >= 17 ? static_cast<uint8_t>((length - 17) / 4) : 0;
      case kProcessingUnit: return ProcessingChannels(d);
      case kExtensionUnit: return ClusterAfterControls(d);
      case kSampleRateConverter: return Count(d.U8(4));
      default: return 0;
    }
  }

  Uac3Log& m_log;
  const RequestServices& m_device;
  std::span<const uint8_t> m_set;
  AcBlock m_block;
  std::vector<uint8_t> m_path;  // the entities whose count is being taken
};

// Both stages of the High Capability read log the same three rows when they fail.
void LogReadRows(Uac3Log& log) {
  log.AssertUac3(UAC3_5_2_3_3_1);
  log.AssertUac3(UAC3_5_2_3_3_2);
  log.AssertUac3(UAC3_5_2_3_3_3);
}

}  // namespace

// Collects the descriptors from the header's end to the end its wTotalLength claims. When the walk
// stops early, complete is cleared and bytesLeft tells how much of the claim was not covered.
AcBlock BlockOf(std::span<const uint8_t> set, size_t headerOffset) {
  AcBlock block;
  // The length and type bytes must both be there before anything else of the header is read.
  if (headerOffset + 2 > set.size()) {
    block.complete = false;
    return block;
  }
  // The view is cut at the end of the set, so a header claiming more bytes than remain cannot be
  // read past them.
  const size_t headerLength = std::min<size_t>(set[headerOffset], set.size() - headerOffset);
  block.header = DescriptorView(set.data() + headerOffset, headerLength, headerOffset);
  const size_t claimedEnd = headerOffset + block.header.U16(4);
  // At least two bytes are counted for the header, even when its length byte says 0 or 1.
  size_t at = headerOffset + std::max<size_t>(set[headerOffset], 2);
  while (at < claimedEnd) {
    // A length below 2 could not hold its own type byte, and a length of 0 would keep the walk in
    // place for ever.
    const bool fits = at + 2 <= set.size() && set[at] >= 2 && at + set[at] <= set.size();
    if (!fits) break;
    const DescriptorView d(set.data() + at, set[at], at);
    if (d.Type() != kCsInterfaceType) {
      block.stoppedAt = d;
      break;
    }
    // A class-specific descriptor that starts inside the block is its last
    // one even when it runs past wTotalLength: the block ends with it.
    block.entities.push_back(d);
    // With a header at 9 and wTotalLength 40 the claimed end is 49. An entity of 8 bytes at 45
    // moves the walk to 53, which ends it with nothing left over.
    at += d.Length();
  }
  if (at < claimedEnd) {
    block.complete = false;
    block.bytesLeft = claimedEnd - at;
  }
  return block;
}

std::optional<size_t> FindAcHeader(std::span<const uint8_t> set) {
  for (const DescriptorView& d : All(set))
    if (IsCsInterface(d, kAcHeader)) return d.Offset();
  return std::nullopt;
}

std::optional<DescriptorView> LookUpEntity(std::span<const uint8_t> set, uint8_t id) {
  // ID 0 names no entity, so a descriptor carrying it is not returned as a match.
  if (id == 0) return std::nullopt;
  const std::optional<size_t> header = FindAcHeader(set);
  if (!header) return std::nullopt;
  for (const DescriptorView& d : BlockOf(set, *header).entities)
    if (d.U8(3) == id) return d;
  return std::nullopt;
}

std::vector<uint16_t> CollectClusterDescriptorIds(std::span<const uint8_t> set) {
  std::vector<uint16_t> ids;
  const std::vector<DescriptorView> all = All(set);
  for (size_t i = 0; i < all.size(); ++i) {
    if (IsInterfaceOfSubclass(all[i], kAudioControlSubclass)) {
      if (const std::optional<AcBlock> block = HeaderAfter(set, all, i))
        for (const DescriptorView& d : block->entities) CollectFromEntity(ids, d);
    } else if (IsInterfaceOfSubclass(all[i], kAudioStreamingSubclass) && i + 1 < all.size() &&
               IsCsInterface(all[i + 1], kAcHeader)) {
      // A streaming interface names its cluster at offset 8 of the class-specific descriptor right
      // behind it.
      AddIfSet(ids, all[i + 1].U16(8));
    }
  }
  return ids;
}

// An ID may recur within its own kind, so that kind's list is left out. A cluster ID, for example,
// is looked for only among the extended-terminal and connectors IDs.
RETURN_CODE CheckHighCapabilityIdUnique(std::span<const uint8_t> set, uint16_t id, uint8_t kind) {
  const std::vector<uint16_t> clusters = CollectClusterDescriptorIds(set);
  std::vector<uint16_t> extended;
  std::vector<uint16_t> connectors;
  CollectTerminalIds(set, extended, connectors);
  const bool clash = (kind != kClusterType && Holds(clusters, id)) ||
                     (kind != kExtendedTerminal && Holds(extended, id)) ||
                     (kind != kConnectors && Holds(connectors, id));
  return clash ? kUnexpectedValue : 0;
}

RETURN_CODE CheckEntityIdUnique(Uac3Log& log, std::span<const uint8_t> set, size_t headerOffset, uint8_t id) {
  unsigned seen = 0;
  for (const DescriptorView& d : BlockOf(set, headerOffset).entities) {
    if (d.U8(3) == 0) {
      log.AssertUac3(UAC3_4_5_2_7);
      continue;
    }
    if (d.U8(3) == id) ++seen;
  }
  // The descriptor being checked is itself in the block and counts once, so a clash begins at 2.
  return seen >= 2 ? kUnexpectedValue : 0;
}

// A result of 0 also stands for an unknown ID, a loop, a failed request or a set without a header.
uint8_t GetEntityChannelCount(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set, uint8_t id) {
  const std::optional<size_t> header = FindAcHeader(set);
  if (set.empty() || !header) return 0;
  return ChannelCounter(log, device, set, *header).Count(id);
}

std::string StatusText(RETURN_CODE rc) {
  if (rc == kStall) return "STALL";
  // The cast shows a negative status as its bit pattern: -1 prints as 0xFFFFFFFF.
  return FormatText("0x%08X", static_cast<uint32_t>(rc));
}

// Reads in two stages: two bytes for the length, then the whole descriptor at that length. The
// caller's vector is replaced only when both succeed.
RETURN_CODE ReadHighCapabilityDescriptor(Uac3Log& log, const RequestServices& device, uint16_t id,
                                         uint8_t interfaceNumber, std::vector<uint8_t>& into) {
  if (!device.perform) return kUnexpectedValue;
  log.Info("Reading High Capability Descriptor: %s = 0x%02X, ID = 0x%04X.", "Interface", interfaceNumber, id);
  UAC3_CLASS_REQUEST request;
  request.bRequest = kRequestHighCapability;
  // The request carries the ID in two fields, high byte first: 0x0102 gives selector 0x01 and
  // channel 0x02.
  request.controlSelector = static_cast<uint8_t>(id >> 8);
  request.channel = static_cast<uint8_t>(id & 0xFF);
  request.interfaceNumber = interfaceNumber;
  request.wLength = kHighCapabilityLengthSize;
  uint8_t header[kHighCapabilityLengthSize] = {};
  RETURN_CODE rc = checkkit::RequireBytes(DoGetRequest(device, request, header), kHighCapabilityLengthSize);
  if (rc < 0) {
    log.Error("Could not get High Capability Descriptor Length. (Status = %s)", StatusText(rc).c_str());
    LogReadRows(log);
    return rc;
  }
  // The length is little-endian: bytes 0x12 0x00 make 18.
  const uint16_t length = static_cast<uint16_t>(header[0] | header[1] << 8);
  std::vector<uint8_t> bytes(length, 0);
  request.wLength = length;
  // A descriptor that arrives short would be judged on zeros: it fails.
  rc = checkkit::RequireBytes(DoGetRequest(device, request, bytes.data()), length);
  if (rc < 0) {
    log.Error("Could not get full High Capability Descriptor. (Length = %u, Status = %s)", length,
              StatusText(rc).c_str());
    LogReadRows(log);
    return rc;
  }
  into = std::move(bytes);
  return rc;
}

// Only a function without interfaces logs a line; a first interface without endpoints just yields
// nothing.
std::optional<DescriptorView> FindFirstInterfaceEndpoint(Uac3Log& log, std::span<const uint8_t> function) {
  const std::vector<DescriptorView> all = All(function);
  auto first = std::find_if(all.begin(), all.end(), [](const DescriptorView& d) { return d.Type() == kInterfaceType; });
  if (first == all.end()) {
    log.AbortLine("USB Audio 3.0 Function has no Interfaces.");
    return std::nullopt;
  }
  for (auto d = first + 1; d != all.end() && d->Type() != kInterfaceType; ++d)
    if (d->Type() == kEndpointType) return *d;
  return std::nullopt;
}

// The offset must be the start of a descriptor, as splitting begins there.
std::optional<size_t> FindNextCsInterfaceDescriptor(std::span<const uint8_t> set, size_t offset, uint8_t subtype) {
  if (offset >= set.size()) return std::nullopt;
  const std::vector<DescriptorView> rest = All(set.subspan(offset));
  size_t i = 0;
  // A match at the offset itself is the one the caller already has, so the search starts behind
  // it.
  if (!rest.empty() && IsCsInterface(rest[0], subtype)) i = 1;
  for (; i < rest.size(); ++i)
    if (IsCsInterface(rest[i], subtype)) return offset + rest[i].Offset();
  return std::nullopt;
}

}  // namespace uac3
