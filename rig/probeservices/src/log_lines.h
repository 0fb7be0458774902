// Log lines of the probe services: one formatted line through a logger, with
// the status's default verbosity unless one is named; nothing without a
// logger, and the caller's checks go on.
#pragma once

#include <benchcore/Logger.h>
#include <benchcore/TestStatus.h>
#include <benchcore/TextFormat.h>

#include <cstdarg>
#include <string>

namespace probeservices {

inline constexpr KXColor kDarkBlue{0, 0, 127, 255};
inline constexpr KXColor kRed{255, 0, 0, 255};

inline CFormatInfo BoldFormat(const KXColor& color) { return CFormatInfo(color, KX_TEXT_BOLD); }

[[gnu::format(printf, 1, 0)]] inline std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(needed));
  return text;
}

[[gnu::format(printf, 1, 2)]] inline std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

// A line at an explicit verbosity.
[[gnu::format(printf, 5, 6)]] inline void LogLineAt(KXLogger* logger, TEST_STATUS status,
                                                     eKXLogVerbosity verbosity, const CFormatInfo* textFormat,
                                                     const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  logger->DoWrite(status, verbosity, textFormat, text.c_str());
}

// A line at the status's default verbosity.
[[gnu::format(printf, 4, 5)]] inline void LogLine(KXLogger* logger, TEST_STATUS status,
                                                   const CFormatInfo* textFormat, const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), textFormat, text.c_str());
}

}  // namespace probeservices
