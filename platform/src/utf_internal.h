// Internal helpers shared by the codec and the settings files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::platform::internal {

// Length of the well-formed UTF-8 sequence that starts at p (1 to 4), or 0
// when the bytes there do not start one.
size_t WellFormedUtf8Length(const uint8_t* p, size_t n);

}  // namespace kx::platform::internal
