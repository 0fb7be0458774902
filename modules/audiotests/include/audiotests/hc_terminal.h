// The High Capability descriptors a terminal names beside its cluster: the
// extended terminal descriptor (TD 4.11: one block of segments per channel,
// as the cluster has, with segments of its own) and the connectors
// descriptor (TD 4.12: one 11-byte group per connector). Both walks read
// nothing past the smaller of the descriptor's wLength and the bytes
// received.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audiotests/checks.h"
#include "audiotests/requests.h"

namespace uac3 {

enum HcTerminalRows : uint32_t {
  UAC3_4_5_2_3_1 = 163,
  UAC3_4_5_2_3_2 = 164,
  UAC3_4_5_2_3_3 = 165,
  UAC3_4_5_2_3_4 = 166,
  UAC3_4_5_2_3_2_1 = 167,
  UAC3_4_5_2_3_3_1 = 168,
  UAC3_4_5_2_3_3_1_2 = 170,
  UAC3_4_5_2_3_3_2_1_1 = 171,
  UAC3_4_5_2_3_3_3_1_1 = 172,
  UAC3_4_5_2_3_3_3_2_1 = 173,
  UAC3_4_5_2_3_3_3_3_1 = 174,
  UAC3_4_5_2_3_3_3_4_1 = 175,
  UAC3_4_5_2_3_3_3_5_1 = 176,
  UAC3_4_5_2_3_3_3_6_1 = 177,
  UAC3_4_5_2_4_2 = 179,
  UAC3_4_5_2_4_3 = 180,
  UAC3_4_5_2_4_4 = 181,
  UAC3_4_5_2_4_6 = 183,
  UAC3_4_5_2_4_7 = 184,
  UAC3_4_5_2_4_8 = 185,
  UAC3_4_5_2_4_9 = 186,
  UAC3_4_5_2_4_10 = 187,
  UAC3_4_5_2_4_11 = 188,
  UAC3_4_5_2_4_12 = 189,
  UAC3_4_5_2_4_13 = 190,
  UAC3_4_5_2_4_14 = 191,
};

// How the segment walk of an extended terminal descriptor ended: a stop
// ends the whole test.
enum class SegmentWalkEnd : uint8_t { Completed, Stopped };

// The segments of an extended terminal descriptor (its header checked by
// the test), each block against the first block's layout, then wLength
// against the sum of the segments.
KX_EXPORT SegmentWalkEnd WalkExtendedTerminalSegments(Uac3Log& log, std::span<const uint8_t> bytes);

// The terminals' High Capability IDs of one kind, and the AudioControl
// interface they are read from (the last one of the set).
struct TerminalIdList {
  std::vector<uint16_t> ids;
  uint8_t interfaceNumber = 0;
};

// Where the terminals keep the ID and how the walk reports what it misses.
struct TerminalIdWalk {
  size_t inputAt = 0;
  size_t outputAt = 0;
  bool keepZero = false;
  const char* noInterfaceLine = "";
  const char* noHeaderLine = "";
};

// Walks every AudioControl interface of the set and lists the IDs; false
// (logged at abort) when there is no interface, an interface without its
// header or a header whose block is cut short.
KX_EXPORT bool CollectTerminalIds(Uac3Log& log, std::span<const uint8_t> set, const TerminalIdWalk& walk,
                                  TerminalIdList& out);

// TD 4.11 and TD 4.12 after the common frame.
KX_EXPORT void ExtendedTerminalTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set);
KX_EXPORT void ConnectorsTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set);

// The checks of one connectors descriptor as read for `id` (steps 2 to 8);
// false when the test ends (an ID conflict or an ID of 0).
KX_EXPORT bool CheckConnectorsDescriptor(Uac3Log& log, std::span<const uint8_t> set, uint16_t id,
                                         std::span<const uint8_t> bytes);

}  // namespace uac3
