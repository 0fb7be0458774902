// Internal: turns outside text into one safe file-name component.
#pragma once

#include <string>
#include <string_view>

namespace kx::platform::internal {

// Letters, digits, '-', '_', '{', '}' and non-leading '.' pass through; every
// other byte (separators, '%', control bytes, spaces, UTF-8 bytes) becomes
// %XX. The result never is "", "." or "..", never holds '/', and distinct
// texts give distinct results, so a component can neither leave its folder
// nor collide with another. Results longer than the file-system limit keep a
// readable prefix and end in '~' plus a 64-bit hash of the whole text.
std::string EncodeFileComponent(std::string_view text);

}  // namespace kx::platform::internal
