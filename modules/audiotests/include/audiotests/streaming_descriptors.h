// The class-specific descriptors of the AudioStreaming interfaces: TD 4.24
// (the AS interface descriptors, their terminal links and the valid
// frequency range descriptors) and TD 4.25 (the isochronous audio data
// endpoint descriptors). Both only read the configuration set.
#pragma once

#include <cstdint>
#include <span>

#include "audiotests/ac_rows.h"
#include "audiotests/checks.h"

namespace uac3 {

enum StreamingRows : uint32_t {
  UAC3_3_14_2_4 = 48,
  UAC3_4_7_2_1 = 273,
  UAC3_4_7_2_2 = 274,
  UAC3_4_7_3_1 = 275,
  UAC3_4_8_1_2_2 = 281,
  UAC3_4_8_1_2_3 = 282,
  UAC3_4_8_1_2_4 = 283,
};

// TD 4.24 and TD 4.25 after the common frame.
KX_EXPORT void AsInterfaceDescriptorTest(Uac3Log& log, std::span<const uint8_t> set);
KX_EXPORT void AsEndpointDescriptorTest(Uac3Log& log, std::span<const uint8_t> set);

}  // namespace uac3
