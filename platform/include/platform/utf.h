// UTF-8 <-> UTF-16 conversion for the system's wide text (char16_t).
// Locale-independent; malformed input never fails, it turns into U+FFFD.
#pragma once

#include <platform/export.h>

#include <string>
#include <string_view>

namespace kx::platform {

// Lone (unpaired) surrogates become U+FFFD (EF BF BD).
KX_EXPORT std::string Utf16ToUtf8(std::u16string_view text);

// Each invalid, overlong, surrogate-encoding, out-of-range or truncated
// sequence becomes one U+FFFD (the maximal-subpart rule), so the output
// never loses the text that follows a bad byte.
KX_EXPORT std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace kx::platform
