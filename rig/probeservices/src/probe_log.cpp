/*
 * Formats printf-style messages for a probe logger, dropping them when the logger is null, and
 * measures the text first where a verbosity goes with it.
 */
#include "probe_internal.h"

#include <cstdio>
#include <vector>

namespace probe {

void LogLine(KXLogger* logger, TEST_STATUS status, const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  KXLogger::LogFormattedV(logger, status, format, args);
  va_end(args);
}

void LogLineAt(KXLogger* logger, TEST_STATUS status, eKXLogVerbosity verbosity, const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list measure;
  // The measuring vsnprintf uses up its va_list, so it gets a copy and args stays fresh for the
  // real formatting.
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // One byte more for the terminator: "abc" measures 3 and gets 4 bytes. An empty or failed format
  // leaves a single zero byte, logged as an empty string.
  std::vector<char> text(needed > 0 ? static_cast<size_t>(needed) + 1 : 1, '\0');
  if (needed > 0) std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  logger->DoWrite(status, verbosity, nullptr, text.data());
}

}  // namespace probe
