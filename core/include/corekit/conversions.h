// UTF-8 / UTF-16 conversions whose results are freed inside CoreKit, and
// in-place case mapping. Conversions never throw on bad input: invalid
// sequences become U+FFFD, and an empty input gives an empty string.
#pragma once

#include <memory>
#include <string>

#include <corekit/sv_wrapper.h>
#include <platform/export.h>

// Destroys a string that CoreKit allocated, inside CoreKit.
struct KX_EXPORT KxStringDeleter {
  void operator()(std::string* text) const noexcept;
  void operator()(std::u16string* text) const noexcept;
};

using KxStringPtr = std::unique_ptr<std::string, KxStringDeleter>;
using KxU16StringPtr = std::unique_ptr<std::u16string, KxStringDeleter>;

KX_EXPORT KxU16StringPtr Utf8ToUtf16(basic_sv_wrapper<char> text);
KX_EXPORT KxStringPtr Utf16ToUtf8(basic_sv_wrapper<char16_t> text);

// Case mapping that does not depend on the process locale. Narrow text is
// UTF-8, so only the ASCII letters change (multi-byte sequences are never
// touched). Wide text maps each UTF-16 unit by the Unicode simple case
// mapping; surrogates and units whose mapping leaves the 16-bit range stay.
// The length never changes.
KX_EXPORT void ToUpper(std::string& text);
KX_EXPORT void ToLower(std::string& text);
KX_EXPORT void ToUpper(std::u16string& text);
KX_EXPORT void ToLower(std::u16string& text);
