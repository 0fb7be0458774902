// Lines that the operator input writes about its prompts, and the text
// conversions its questions share. Private to BenchCore.
#pragma once

#include <benchcore/Logger.h>
#include <benchcore/TestStatus.h>
#include <benchcore/TextFormat.h>
#include <platform/utf.h>

#include <cstdarg>
#include <optional>
#include <string>
#include <vector>

namespace kx::benchcore::input {

// Formats into the calling thread's log buffer and writes the line at an
// explicit verbosity. Nothing happens without a logger.
[[gnu::format(printf, 5, 6)]] inline void WriteLine(KXLogger* logger, TEST_STATUS status,
                                                    eKXLogVerbosity verbosity, const CFormatInfo* format,
                                                    const char* text, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, text);
  const char* line = corekit_detail::VFormatInto(KXLogger::GetSimpleBuffer(), ' ', 0, text, args).text;
  va_end(args);
  logger->DoWrite(status, verbosity, format, line);
}

// A text as UTF-8 for "%s" ("" for null).
inline std::string Utf8(const char16_t* text) {
  return text != nullptr ? kx::platform::Utf16ToUtf8(text) : std::string();
}
inline std::string Utf8(const std::u16string& text) { return kx::platform::Utf16ToUtf8(text); }

// A narrow (UTF-8) text widened; null stays null.
inline std::optional<std::u16string> Widen(const char* text) {
  if (text == nullptr) return std::nullopt;
  return kx::platform::Utf8ToUtf16(text);
}

inline const char16_t* PointerTo(const std::optional<std::u16string>& text) {
  return text ? text->c_str() : nullptr;
}

// A text for a request: null stays null, otherwise an owned copy.
inline std::optional<std::u16string> Own(const char16_t* text) {
  if (text == nullptr) return std::nullopt;
  return std::u16string(text);
}

inline const std::u16string* AddressOf(const std::optional<std::u16string>& text) {
  return text ? &*text : nullptr;
}

// Narrow items widened in their order; a null list stays null.
inline std::optional<std::vector<std::u16string>> WidenItems(const std::vector<std::string>* items) {
  if (items == nullptr) return std::nullopt;
  std::vector<std::u16string> wide;
  wide.reserve(items->size());
  for (const std::string& item : *items) wide.push_back(kx::platform::Utf8ToUtf16(item));
  return wide;
}

}  // namespace kx::benchcore::input
