// The cluster descriptor walk and TD 4.08. A cluster is a header of seven
// bytes and then one block of segments per channel, each block closed by an
// END segment; a common block (cluster description or vendor segments) may
// stand before the channel blocks.
#include "audiotests/cluster.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "audiotests/ac_helpers.h"

namespace uac3 {
namespace {

using checkkit::DescriptorView;

// Reads the cluster descriptors a configuration refers to and checks their structure segment by
// segment. ClusterDescriptorTest gathers the IDs, ReadAndWalk fetches each descriptor, and a fresh
// ClusterWalk checks it. The walk passes every segment through the layout, position, information
// and content checks in that order; a BlockState carries what they know of the current block,
// while the members carry what spans blocks. A finding is logged at once and marks the shared
// result, and the walk goes on unless a check sets the stop flag.
constexpr size_t kClusterHeaderLength = 7;
constexpr size_t kSegmentHeaderLength = 3;
constexpr uint16_t kMinimumClusterLength = 11;
// Segments of the first block beyond this many are not remembered, so later blocks are not
// compared at those places.
constexpr size_t kLayoutEntries = 16;

enum SegmentType : uint8_t {
  // Ends the walk, but only after the segment has gone through the checks, where CheckSegment
  // reports it as an unknown type.
  kEndOfWalk = 0x00,
  kClusterDescription = 0x01,
  kClusterVendorDefined = 0x1F,
  kChannelInformation = 0x20,
  kChannelAmbisonic = 0x21,
  kChannelDescription = 0x22,
  kChannelVendorDefined = 0xFE,
  kEndSegment = 0xFF,
};

bool IsCommonBlockType(uint8_t type) { return type == kClusterDescription || type == kClusterVendorDefined; }
bool IsInformationOrAmbisonic(uint8_t type) { return type == kChannelInformation || type == kChannelAmbisonic; }

// Values in the gaps between the ranges are refused: 0x24 is accepted, while 0x05, 0x30 and 0xBD
// are not.
bool RelationshipAccepted(uint8_t relationship) {
  return relationship <= 0x04 || (relationship >= 0x20 && relationship <= 0x25) ||
         (relationship >= 0x80 && relationship <= 0xBC);
}

// One segment as read: its fields are bounded by its own wLength and by the
// walkable bytes of the descriptor.
struct Segment {
  // The length as the descriptor claims it, even when fewer bytes are left for the fields.
  uint16_t length = 0;
  uint8_t type = 0;
  DescriptorView fields;
};

// Serves one descriptor and one Run, because totals, layout and result are never reset. It views
// the bytes without owning them.
class ClusterWalk {
 public:
  ClusterWalk(Uac3Log& log, std::span<const uint8_t> bytes)
      : m_log(log), m_descriptor(checkkit::ViewOf(bytes)),
        m_walkable(std::min<size_t>(m_descriptor.U16(0), bytes.size())) {}

  RETURN_CODE Run() {
    // Header findings do not stop the run; the segments are walked all the same.
    CheckHeader();
    const uint8_t channels = m_descriptor.U8(6);
    // Without channels no segment is read and the estimate stays at the 7 header bytes. A wLength
    // of 10 is therefore reported here and once more by the length comparison.
    if (channels == 0) {
      if (m_descriptor.U16(0) != kClusterHeaderLength) {
        Fail("Unappropriate length for zero channels.", UAC3_4_3_2_6);
      }
      return CheckLengthEstimate();
    }
    return WalkSegments(channels);
  }

 private:
  // Replaced by a fresh one after each END segment, so nothing in it reaches the next block.
  struct BlockState {
    size_t position = 0;
    size_t layoutPosition = 0;
    // Type of the first information or ambisonic segment of the block; empty until one is met.
    std::optional<uint8_t> informationType;
    // Set when a segment is too far off to go on; WalkSegments then returns without comparing the
    // lengths.
    bool stop = false;
  };

  // For callers that have already logged their own rows; the overload below logs a line and a row
  // as well.
  void Fail() { m_result = kUnexpectedValue; }
  void Fail(const char* line, uint32_t row) {
    m_log.Error("%s", line);
    m_log.AssertUac3(row);
    Fail();
  }

  // No test returns early, so one bad header can give several findings.
  void CheckHeader() {
    const uint8_t type = m_descriptor.U8(2);
    const uint8_t subtype = m_descriptor.U8(3);
    if ((type & 0x80) != 0) {
      m_log.Error("Invalid descriptor type: 0x%02X", type);
      m_log.AssertUsb2(0);
      Fail();
    }
    // The subtype is tested twice, here for the USB 2 row and further down for the UAC3 row.
    if (subtype != 0) {
      m_log.Error("Invalid Descriptor Subtype: 0x%02X.", subtype);
      m_log.AssertUsb2(0);
      Fail();
    }
    if (type != kClusterType) {
      m_log.Error("Could not get cluster decriptor. (Status = 0x%08X)", 0x80000000u);
      m_log.AssertUac3(UAC3_4_3_1_2);
      Fail();
    }
    if (subtype != 0) {
      m_log.Error("Invalid Descriptor Subtype: 0x%02X.", subtype);
      m_log.AssertUac3(UAC3_4_3_1_3);
      Fail();
    }
    if (m_descriptor.U16(0) < kMinimumClusterLength) Fail("Descriptor length not accurate.", UAC3_4_2_2_2);
  }

  // The segment at the walk's offset; none once the segments run out (the
  // lengths read reach wLength, or its header lies past the walkable bytes).
  std::optional<Segment> NextSegment() const {
    const size_t offset = kClusterHeaderLength + m_segmentBytes;
    // A segment header that does not fit completely ends the segments, so its length and type are
    // not read from beyond the walkable bytes.
    if (offset + kSegmentHeaderLength > m_walkable) return std::nullopt;
    Segment s;
    s.length = m_descriptor.U16(offset);
    s.type = m_descriptor.U8(offset + 2);
    // The view is cut to what is left: a segment claiming 6 bytes with 4 remaining gets a view of
    // 4.
    s.fields = DescriptorView(m_descriptor.Bytes() + offset, std::min<size_t>(s.length, m_walkable - offset), 0);
    return s;
  }

  RETURN_CODE WalkSegments(uint8_t channels) {
    uint8_t blocksEnded = 0;
    BlockState block;
    for (;;) {
      const std::optional<Segment> segment = NextSegment();
      // A segment of length 0 would leave the offset where it is and the loop would never end.
      if (!segment || segment->length == 0) return SegmentsRanOut(blocksEnded, channels);
      // The length read moves the offset, so the next segment is looked for where this one claims
      // to end.
      m_segmentBytes += segment->length;
      m_estimate += segment->length;
      CheckLayout(block, segment->type);
      CheckPosition(block, segment->type);
      CheckInformationContent(block, segment->type);
      // Raised after CheckPosition, which needs the index of this segment counted from 0.
      ++block.position;
      CheckSegment(block, *segment, channels);
      if (block.stop) return m_result;
      if (segment->type == kEndSegment) {
        ++blocksEnded;
        // Bytes after the last expected END are not walked, but they show up as a difference
        // between wLength and the estimate.
        if (blocksEnded == channels) return CheckLengthEstimate();
        block = BlockState{};
      } else if (segment->type == kEndOfWalk) {
        return CheckLengthEstimate();
      }
    }
  }

  // The segments ended, or one of no length stopped the walk, before every
  // channel bNrChannels announces had its block: a count that claims more
  // channels than the descriptor describes.
  RETURN_CODE SegmentsRanOut(uint8_t blocksEnded, uint8_t channels) {
    m_log.Error("Segments end after %u of %u channel blocks.", static_cast<unsigned>(blocksEnded),
                static_cast<unsigned>(channels));
    m_log.AssertUac3(UAC3_4_3_2_2);
    Fail();
    return CheckLengthEstimate();
  }

  // Every block after the first should repeat the first block's segment
  // order; a difference is only a warning.
  void CheckLayout(BlockState& block, uint8_t type) {
    if (!m_layoutComplete) {
      // The first block is recorded up to and including its END; from then on the record is
      // frozen. With 20h, FFh recorded, a block of 21h, FFh gives one warning.
      if (!IsCommonBlockType(type) && m_layout.size() < kLayoutEntries) m_layout.push_back(type);
      if (type == kEndSegment) m_layoutComplete = true;
    } else if (block.layoutPosition < m_layout.size() && m_layout[block.layoutPosition] != type) {
      m_log.AssertUac3(TEST_STATUS_WARNING, UAC3_4_3_2_5);
    }
    block.layoutPosition = type == kEndSegment ? 0 : block.layoutPosition + 1;
  }

  void CheckPosition(const BlockState& block, uint8_t type) {
    if (type == kEndSegment && block.position < 2) return;
    if (block.position == 0) {
      if (IsCommonBlockType(type)) {
        m_log.Error("Invalid segType: 0x%02X.", type);
        m_log.AssertUac3(UAC3_4_3_2_2);
        Fail();
      } else {
        // Once this is above zero it stays so for the rest of the walk, which keeps the type test
        // below in force.
        ++m_channelBlocksBegun;
      }
    } else if (block.position == 1) {
      m_log.AssertUac3(UAC3_4_3_2_2);
      Fail();
    }
    if (type != kEndSegment && m_channelBlocksBegun > 0 && !IsInformationOrAmbisonic(type)) {
      Fail("First segment type not matching.", UAC3_4_3_2_1);
    }
  }

  void CheckInformationContent(BlockState& block, uint8_t type) {
    // The information or ambisonic segment has to be the last before END. The order 22h, 20h, FFh
    // passes here, 20h, 22h, FFh is reported at 22h, and a lone FFh is reported as lacking such a
    // segment.
    if (block.informationType) {
      if (type != kEndSegment) {
        Fail("Last segment before end segment not information or ambisonics.", UAC3_4_3_2_4);
        m_log.AssertUac3(UAC3_4_3_2_1_3_1_1);
      }
      return;
    }
    if (IsInformationOrAmbisonic(type)) {
      block.informationType = type;
    } else if (type == kEndSegment) {
      Fail("Not able to get information segment and ambisonic segment.", UAC3_4_3_2_3);
    }
  }

  // Checks each type against its own length, the three header bytes included, so an END is exactly
  // 3 bytes long. A vendor segment has just that lower bound, as its content is free.
  void CheckSegment(BlockState& block, const Segment& s, uint8_t channels) {
    switch (s.type) {
      case kClusterDescription:
        if (s.length != 5) Fail("Cluster descriptor segment not standard length.", UAC3_4_3_2_1_2_1);
        return;
      case kChannelInformation:
        CheckInformation(block, s);
        return;
      case kChannelAmbisonic:
        CheckAmbisonic(block, s, channels);
        return;
      case kChannelDescription:
        if (s.length != 5) Fail("Channel descriptor segment not standard length.", UAC3_4_3_2_1_3_3_1);
        return;
      case kChannelVendorDefined:
        if (s.length < 3) {
          m_log.AssertUac3(UAC3_4_3_2_1_2_3);
          m_log.AssertUac3(UAC3_4_3_2_1_3_4_1);
          Fail();
        }
        return;
      case kEndSegment:
        if (s.length != 3) Fail("End segment descriptor not standard length.", UAC3_4_3_2_1_1_2);
        return;
      default:
        // Every type the table does not name, the vendor-defined common
        // segment (1Fh) among them.
        m_log.Error("Cluster descriptor not matching segment type.");
        Fail();
        return;
    }
  }

  void CheckInformation(BlockState& block, const Segment& s) {
    // Both tests run even if the first fails, so one segment can give two findings before the walk
    // stops.
    if (s.length != 6) {
      Fail("Information segment not matching length.", UAC3_4_3_2_1_3_1_5);
      block.stop = true;
    }
    if (!RelationshipAccepted(s.fields.U8(4))) {
      Fail("Information segment channel relation unmatched.", UAC3_4_3_2_1_3_1_3);
      block.stop = true;
    }
  }

  // The ordering and normalisation of every ambisonic segment are compared
  // with those of the descriptor's first one.
  void CheckAmbisonic(BlockState& block, const Segment& s, uint8_t channels) {
    const uint8_t ordering = s.fields.U8(3);
    const uint8_t acn = s.fields.U8(4);
    const uint8_t normalisation = s.fields.U8(5);
    // The first ambisonic segment becomes the reference and so cannot differ from itself. The
    // reference lives outside BlockState because it holds across all channel blocks.
    if (!m_ambisonicReference) m_ambisonicReference = {ordering, normalisation};
    // A mismatch with the reference marks the result but lets the walk go on, unlike a wrong
    // length or a value out of range below.
    if (ordering != m_ambisonicReference->first) {
      m_log.AssertUac3(UAC3_4_3_2_1_3_2_2);
      Fail();
    }
    if (normalisation != m_ambisonicReference->second) {
      m_log.AssertUac3(UAC3_4_3_2_1_3_2_5);
      Fail();
    }
    if (s.length != 7) {
      Fail("Ambionic segment not matching length.", UAC3_4_3_2_1_3_2_8);
      block.stop = true;
    }
    if (acn > channels) {
      m_log.AssertUac3(UAC3_4_3_2_1_3_2_3);
      Fail();
    }
    if (ordering > 3) {
      Fail("Ambionic segment not matching compID.", UAC3_4_3_2_1_3_2_1);
      block.stop = true;
    }
    if (normalisation > 5) {
      Fail("Ambionic segment not matching ambNorm.", UAC3_4_3_2_1_3_2_6);
      m_log.AssertUac3(UAC3_4_3_2_1_3_2_4);
      block.stop = true;
    }
  }

  // Compares wLength with the header plus all segment lengths read. One channel with a 6-byte
  // information segment and a 3-byte END gives 7 + 6 + 3 = 16. When they agree, earlier findings
  // still decide the result.
  RETURN_CODE CheckLengthEstimate() {
    if (m_descriptor.U16(0) != m_estimate) {
      Fail("Length Estimations not matching.", UAC3_4_3_1_1);
      return kUnexpectedValue;
    }
    return m_result;
  }

  Uac3Log& m_log;
  DescriptorView m_descriptor;
  // The smaller of wLength and the bytes received, so that neither an overlong claim nor trailing
  // bytes are walked. It is computed from m_descriptor and must stay declared after it.
  size_t m_walkable;
  RETURN_CODE m_result = 0;
  // Starts with the header, whereas m_segmentBytes counts the segments alone; both grow by the
  // same lengths.
  size_t m_estimate = kClusterHeaderLength;
  size_t m_segmentBytes = 0;
  unsigned m_channelBlocksBegun = 0;
  std::vector<uint8_t> m_layout;
  bool m_layoutComplete = false;
  // Ordering first, normalisation second.
  std::optional<std::pair<uint8_t, uint8_t>> m_ambisonicReference;
};

// Steps 4.2 to 4.5 for one ID; false when the read failed and the test ends.
bool ReadAndWalk(Uac3Log& log, const RequestServices& device, uint16_t id, uint8_t interfaceNumber) {
  std::vector<uint8_t> bytes;
  const RETURN_CODE rc = ReadHighCapabilityDescriptor(log, device, id, interfaceNumber, bytes);
  if (rc < 0) {
    log.Error("Could not get HCD. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    log.AssertUac3(UAC3_4_4_2);
    log.AssertUac3(UAC3_4_4_3);
    return false;
  }
  // A wrong ID inside the descriptor is reported, yet the descriptor is still walked.
  if (checkkit::ViewOf(bytes).U16(4) != id) log.AssertUac3(UAC3_4_3_1_4);
  // The result is not needed here, as the walk has already logged its findings.
  CheckClusterDescriptor(log, bytes);
  return true;
}

constexpr uint8_t kAsGeneral = 0x01;

}  // namespace

// Returns 0 when nothing failed and kUnexpectedValue otherwise; a layout warning alone does not
// change the result.
RETURN_CODE CheckClusterDescriptor(Uac3Log& log, std::span<const uint8_t> bytes) {
  return ClusterWalk(log, bytes).Run();
}

// Works in two passes: the collected IDs are read through interface 0, then those named by
// streaming interfaces through their own interface number. An ID named several times in the second
// pass is read each time.
void ClusterDescriptorTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set) {
  bool found = false;
  for (const uint16_t id : CollectClusterDescriptorIds(set)) {
    // An ID of 0 means that no cluster descriptor is named.
    if (id == 0) continue;
    found = true;
    if (!ReadAndWalk(log, device, id, 0)) return;
  }
  const std::vector<DescriptorView> all = checkkit::SplitDescriptors(set).items;
  const auto first = std::find_if(all.begin(), all.end(), [](const DescriptorView& d) { return d.Type() == kInterfaceType; });
  // This comes after the first pass, so clusters collected there have been checked even if the
  // test aborts here.
  if (first == all.end()) {
    log.AbortLine("Interface Descriptor is not found.");
    return;
  }
  for (auto it = first; it != all.end(); ++it) {
    if (it->Type() != kInterfaceType || it->U8(6) != kAudioStreamingSubclass) continue;
    const auto next = it + 1;
    // Only a general descriptor directly after the interface counts; its bytes 8 and 9 hold the
    // cluster ID.
    if (next == all.end() || next->Type() != kCsInterfaceType || next->U8(2) != kAsGeneral) continue;
    const uint16_t id = next->U16(8);
    if (id == 0) continue;
    found = true;
    if (!ReadAndWalk(log, device, id, it->U8(2))) return;
  }
  // The flag is set before each read, so this line speaks of missing IDs and not of failed reads.
  if (!found) {
    log.Styled(TEST_STATUS_INFO, Style::NotFound,
               "There are no High Capability Cluster descriptors ID's,so skipping this Test case.");
  }
}

}  // namespace uac3
