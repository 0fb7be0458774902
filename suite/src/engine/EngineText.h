// Text helpers of the engine: UTF-8 <-> UTF-16 and printf-style formatting
// into a std::string (wide text goes in as UTF-8 with %s).
#pragma once

#include <platform/utf.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace kx::engine {

inline std::string U8(std::u16string_view text) { return kx::platform::Utf16ToUtf8(text); }
inline std::u16string U16(std::string_view text) { return kx::platform::Utf8ToUtf16(text); }

[[gnu::format(printf, 1, 2)]] inline std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  return text;
}

// The colour of the engine's and the reader's diagnostic lines.
constexpr uint32_t kDiagnosticColor = 0x7F007Fu;

}  // namespace kx::engine
