// The High Capability cluster descriptor: its walk (header, every segment of
// every channel block, the total length) and TD 4.08, which reads every
// cluster the function references and walks it. The walk reads nothing past
// the smaller of the descriptor's wLength and the bytes received.
#pragma once

#include <cstdint>
#include <span>

#include "audiotests/checks.h"
#include "audiotests/requests.h"

namespace uac3 {

enum ClusterRows : uint32_t {
  UAC3_4_2_2_2 = 89,
  UAC3_4_3_1_1 = 95,
  UAC3_4_3_1_2 = 96,
  UAC3_4_3_1_3 = 97,
  UAC3_4_3_1_4 = 98,
  UAC3_4_3_2_1 = 99,
  UAC3_4_3_2_2 = 100,
  UAC3_4_3_2_3 = 101,
  UAC3_4_3_2_4 = 102,
  UAC3_4_3_2_5 = 103,
  UAC3_4_3_2_6 = 104,
  UAC3_4_3_2_1_1_2 = 107,
  UAC3_4_3_2_1_2_1 = 108,
  UAC3_4_3_2_1_2_3 = 110,
  UAC3_4_3_2_1_3_1_1 = 112,
  UAC3_4_3_2_1_3_1_3 = 114,
  UAC3_4_3_2_1_3_1_5 = 116,
  UAC3_4_3_2_1_3_2_1 = 117,
  UAC3_4_3_2_1_3_2_2 = 118,
  UAC3_4_3_2_1_3_2_3 = 119,
  UAC3_4_3_2_1_3_2_4 = 120,
  UAC3_4_3_2_1_3_2_5 = 121,
  UAC3_4_3_2_1_3_2_6 = 122,
  UAC3_4_3_2_1_3_2_8 = 124,
  UAC3_4_3_2_1_3_3_1 = 125,
  UAC3_4_3_2_1_3_4_1 = 127,
  UAC3_4_4_2 = 130,
  UAC3_4_4_3 = 131,
};

// 0x80000000 when any check of the cluster descriptor failed, else 0.
KX_EXPORT RETURN_CODE CheckClusterDescriptor(Uac3Log& log, std::span<const uint8_t> bytes);

// TD 4.08 after the common frame: every cluster the set references, read
// from the device and walked.
KX_EXPORT void ClusterDescriptorTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set);

}  // namespace uac3
