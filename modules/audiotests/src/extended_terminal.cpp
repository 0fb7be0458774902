// TD 4.11: the extended terminal descriptors the terminals name. The segment
// walk has the cluster walk's shape (one block per channel, each closed by
// an END segment, the length estimate checked at the end), but a bad
// segment ends the whole test rather than the walk of one descriptor.
#include <algorithm>
#include <optional>

#include "audiotests/ac_helpers.h"
#include "audiotests/hc_terminal.h"

namespace uac3 {
namespace extended_terminal_walk {

using checkkit::DescriptorView;

// The fields read here are wLength at 0, type at 2, subtype at 3, ID at 4 and channel count at 6.
// They fill bytes 0 to 6, so the first segment starts at 7.
constexpr size_t kHeaderLength = 7;
constexpr size_t kSegmentHeaderLength = 3;
// Types after the sixteenth in the first block are not recorded, so later blocks are not compared
// at those positions.
constexpr size_t kLayoutEntries = 16;
constexpr uint8_t kUsb2GeneralRow = 0;

enum SegmentType : uint8_t {
  kEndOfWalk = 0x00,
  kVendorCommon = 0x1F,
  kBandwidth = 0x20,
  kMagnitudeResponse = 0x21,
  kMagnitudePhaseResponse = 0x22,
  kPositionXyz = 0x23,
  kPositionRThetaPhi = 0x24,
  kChannelVendorDefined = 0xFE,
  kEndSegment = 0xFF,
};

// Segment lengths include the 3-byte segment header, so an END segment is nothing but its header.
constexpr uint16_t kBandwidthLength = 11;
constexpr uint16_t kPositionLength = 15;
constexpr uint16_t kEndLength = 3;

struct Segment {
  uint16_t length = 0;
  uint8_t type = 0;
};

// Walks one descriptor, keeping totals and layout in members that are not reset, so an object
// serves a single Run. NextSegment reads at the current offset, CheckLayout and CheckSegment
// judge, and Run alone moves the offset on.
class ExtendedTerminalWalk {
 public:
  // The smaller of wLength and the bytes given bounds the walk: a wLength of 40 over 30 bytes
  // leaves 30 to walk.
  ExtendedTerminalWalk(Uac3Log& log, std::span<const uint8_t> bytes)
      : m_log(log), m_descriptor(checkkit::ViewOf(bytes)),
        m_walkable(std::min<size_t>(m_descriptor.U16(0), bytes.size())), m_channels(m_descriptor.U8(6)) {}

  // Stopped comes only from a segment that CheckSegment refuses. Running out of segments logs an
  // error but still returns Completed, so ReadAndWalk lets the test go on to the next ID.
  SegmentWalkEnd Run() {
    unsigned blocksEnded = 0;
    size_t blockPosition = 0;
    while (blocksEnded < m_channels) {
      const std::optional<Segment> segment = NextSegment();
      // A zero length would leave the offset in place and read the same segment forever.
      if (!segment || segment->length == 0) {
        SegmentsRanOut(blocksEnded);
        break;
      }
      // The declared length is added even when the segment's body passes the walkable end;
      // NextSegment then finds no further header there.
      m_segmentBytes += segment->length;
      m_estimate += segment->length;
      CheckLayout(segment->type);
      const bool stop = CheckSegment(*segment, blockPosition);
      ++blockPosition;
      if (stop) return SegmentWalkEnd::Stopped;
      // A type 0 segment ends the walk without an error for the blocks not yet closed; the length
      // estimate is still checked.
      if (segment->type == kEndOfWalk) break;
      if (segment->type == kEndSegment) {
        ++blocksEnded;
        blockPosition = 0;
      }
    }
    CheckLengthEstimate();
    return SegmentWalkEnd::Completed;
  }

 private:
  // The segment at the walk's offset; none once the segments run out (the
  // lengths read reach wLength, or its header lies past the walkable bytes).
  std::optional<Segment> NextSegment() const {
    const size_t offset = kHeaderLength + m_segmentBytes;
    // Only the header has to fit: with 10 walkable bytes a segment at 7 is read (7 + 3 = 10), one
    // at 8 is not.
    if (offset + kSegmentHeaderLength > m_walkable) return std::nullopt;
    return Segment{m_descriptor.U16(offset), m_descriptor.U8(offset + 2)};
  }

  // The segments ended, or one of no length stopped the walk, before every
  // channel bNrChannels announces had its block.
  void SegmentsRanOut(unsigned blocksEnded) {
    m_log.Error("Segments end after %u of %u channel blocks.", blocksEnded, static_cast<unsigned>(m_channels));
    m_log.AssertUac3(UAC3_4_5_2_3_1);
  }

  // Every block should repeat the first block's segment order; a
  // difference is only a warning.
  void CheckLayout(uint8_t type) {
    // Types are recorded up to the first END segment and compared by position after it. With 0x20,
    // 0x21, 0xFF recorded, a second block of 0x20, 0xFF differs at position 1 and warns.
    if (!m_layoutComplete) {
      if (type != kVendorCommon && m_layout.size() < kLayoutEntries) m_layout.push_back(type);
      if (type == kEndSegment) m_layoutComplete = true;
    } else if (m_layoutPosition < m_layout.size() && m_layout[m_layoutPosition] != type) {
      m_log.AssertUac3(TEST_STATUS_WARNING, UAC3_4_5_2_3_2_1);
    }
    m_layoutPosition = type == kEndSegment ? 0 : m_layoutPosition + 1;
  }

  // A segment of the wrong length logs its own row and the general segment
  // row; true when the walk (and the test) stops.
  bool LengthFault(uint32_t row, bool stop) {
    m_log.AssertUac3(row);
    m_log.AssertUac3(UAC3_4_5_2_3_3_1);
    // Handing the flag back lets callers chain this after a length test with &&, so the rows are
    // logged only on a mismatch.
    return stop;
  }

  bool CheckSegment(const Segment& s, size_t blockPosition) {
    switch (s.type) {
      case kVendorCommon:
        return CheckVendorCommon(s, blockPosition);
      case kBandwidth:
        if (s.length == kBandwidthLength) return false;
        m_log.Error("Bandwidth segment descriptor not standard length.");
        return LengthFault(UAC3_4_5_2_3_3_3_1_1, true);
      case kMagnitudeResponse:
        // Two channels need 3 * (2 + 2) = 12 bytes.
        return s.length != 3 * (m_channels + 2) && LengthFault(UAC3_4_5_2_3_3_3_2_1, true);
      case kMagnitudePhaseResponse:
        // Two channels need 8 * 2 + 6 = 22 bytes.
        return s.length != 8 * m_channels + 6 && LengthFault(UAC3_4_5_2_3_3_3_3_1, true);
      case kPositionXyz:
        // The one length fault that lets the walk go on, stepping by the length the segment
        // declares.
        if (s.length != kPositionLength) LengthFault(UAC3_4_5_2_3_3_3_4_1, false);
        return false;
      case kPositionRThetaPhi:
        return s.length != kPositionLength && LengthFault(UAC3_4_5_2_3_3_3_5_1, true);
      case kChannelVendorDefined:
        // Run has already turned away length 0, so this catches 1 and 2.
        return s.length < kSegmentHeaderLength && LengthFault(UAC3_4_5_2_3_3_3_6_1, true);
      case kEndSegment:
        if (s.length == kEndLength) return false;
        m_log.AssertUac3(UAC3_4_5_2_3_3_1_2);
        return true;
      // Type 0 and types not listed pass at whatever length they declare.
      default:
        return false;
    }
  }

  // A vendor-defined common segment always stops the walk: a second one,
  // once one began a block, with row 164 first.
  bool CheckVendorCommon(const Segment& s, size_t blockPosition) {
    if (m_vendorCommonSeen) {
      m_log.AssertUac3(UAC3_4_5_2_3_2);
      return true;
    }
    if (blockPosition == 0) m_vendorCommonSeen = true;
    if (s.length == kSegmentHeaderLength) return LengthFault(UAC3_4_5_2_3_3_2_1_1, true);
    m_log.AssertUac3(UAC3_4_5_2_3_3_1_2);
    return true;
  }

  void CheckLengthEstimate() {
    // Compared with wLength itself, not the clamped size: segments adding up to 23 give 7 + 23 =
    // 30, so a wLength of 40 logs the row.
    if (m_descriptor.U16(0) != m_estimate) m_log.AssertUac3(UAC3_4_5_2_3_3);
  }

  Uac3Log& m_log;
  // Must stay declared before m_walkable and m_channels, whose initialisers read it.
  DescriptorView m_descriptor;
  size_t m_walkable;
  uint8_t m_channels;
  size_t m_estimate = kHeaderLength;
  size_t m_segmentBytes = 0;
  std::vector<uint8_t> m_layout;
  bool m_layoutComplete = false;
  size_t m_layoutPosition = 0;
  bool m_vendorCommonSeen = false;
};

// Offsets of the two-byte extended terminal ID in input and output terminal descriptors.
constexpr size_t kInputExtendedAt = 14;
constexpr size_t kOutputExtendedAt = 13;

// Steps 4.1 to 4.6 for one ID; false when the test ends.
bool ReadAndWalk(Uac3Log& log, const RequestServices& device, uint16_t id, uint8_t interfaceNumber) {
  std::vector<uint8_t> bytes;
  const RETURN_CODE rc = ReadHighCapabilityDescriptor(log, device, id, interfaceNumber, bytes);
  if (rc < 0) {
    log.Error("Could not get HCD. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    log.AssertUsb2(kUsb2GeneralRow);
    return false;
  }
  const DescriptorView d = checkkit::ViewOf(bytes);
  // A wrong ID is logged, but the descriptor is still walked.
  if (d.U16(4) != id) log.AssertUac3(UAC3_4_5_2_3_4);
  // An answer of another descriptor type is passed over and the test continues; a wrong subtype
  // below ends it.
  if (d.U8(2) != kCsInterfaceType) return true;
  if (d.U8(3) != kExtendedTerminal) {
    log.AbortLine("Descriptors not matching.");
    return false;
  }
  return WalkExtendedTerminalSegments(log, bytes) == SegmentWalkEnd::Completed;
}


SegmentWalkEnd RunWalkExtendedTerminalSegments(Uac3Log& log, std::span<const uint8_t> bytes) {
  return ExtendedTerminalWalk(log, bytes).Run();
}

// Returns true with no IDs when there are interfaces but no AudioControl one. On false, out may
// already hold IDs.
bool RunCollectTerminalIds(Uac3Log& log, std::span<const uint8_t> set, const TerminalIdWalk& walk, TerminalIdList& out) {
  const std::vector<DescriptorView> all = checkkit::SplitDescriptors(set).items;
  const auto isInterface = [](const DescriptorView& d) { return d.Type() == kInterfaceType; };
  if (std::none_of(all.begin(), all.end(), isInterface)) {
    log.AbortLine("%s", walk.noInterfaceLine);
    return false;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (!isInterface(all[i]) || all[i].U8(6) != kAudioControlSubclass) continue;
    out.interfaceNumber = all[i].U8(2);
    // The class-specific header must come directly after the interface descriptor; the index test
    // guards the last descriptor.
    const bool header = i + 1 < all.size() && all[i + 1].Type() == kCsInterfaceType && all[i + 1].U8(2) == kAcHeader;
    if (!header) {
      log.AbortLine("%s", walk.noHeaderLine);
      return false;
    }
    const AcBlock block = BlockOf(set, all[i + 1].Offset());
    for (const DescriptorView& d : block.entities) {
      const uint8_t subtype = d.U8(2);
      if (subtype != kInputTerminal && subtype != kOutputTerminal) continue;
      const uint16_t id = d.U16(subtype == kInputTerminal ? walk.inputAt : walk.outputAt);
      if (id != 0 || walk.keepZero) out.ids.push_back(id);
    }
    // Checked after the IDs are collected, so an incomplete block still leaves its IDs in out.
    if (!block.complete) {
      log.AbortLine("The wTotalLength is not equal to total class specific lengths,0x%X.",
                    static_cast<unsigned>(block.header.U16(4)));
      return false;
    }
  }
  return true;
}

void RunExtendedTerminalTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set) {
  TerminalIdWalk walk;
  walk.inputAt = kInputExtendedAt;
  walk.outputAt = kOutputExtendedAt;
  walk.keepZero = true;
  walk.noInterfaceLine = "Interface Descriptor is not found.";
  walk.noHeaderLine = "Class specific Header Descriptor is not found.";
  TerminalIdList list;
  if (!RunCollectTerminalIds(log, set, walk, list)) return;
  bool found = false;
  for (const uint16_t id : list.ids) {
    // keepZero lets zero IDs into the list, and they are skipped here; a list of zeros alone ends
    // in the not-found line.
    if (id == 0) continue;
    found = true;
    if (!ReadAndWalk(log, device, id, list.interfaceNumber)) return;
  }
  if (!found) {
    log.Styled(TEST_STATUS_INFO, Style::NotFound,
               "There are no High Capability Extended Terminal descriptors ID's, so skipping this Test case.");
  }
}

}  // namespace extended_terminal_walk

SegmentWalkEnd WalkExtendedTerminalSegments(Uac3Log& log, std::span<const uint8_t> bytes) {
  return extended_terminal_walk::RunWalkExtendedTerminalSegments(log, bytes);
}

bool CollectTerminalIds(Uac3Log& log, std::span<const uint8_t> set, const TerminalIdWalk& walk, TerminalIdList& out) {
  return extended_terminal_walk::RunCollectTerminalIds(log, set, walk, out);
}

void ExtendedTerminalTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set) {
  extended_terminal_walk::RunExtendedTerminalTest(log, device, set);
}

}  // namespace uac3
