// One formatted line through a logger at the status's default verbosity;
// nothing without a logger, and the caller goes on.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdio>

#include <benchcore/Logger.h>

namespace usb2 {

// The lines of this library are short: a fixed buffer (the longest, the remote
// wake waiver, takes half of it), cut at its end.
[[gnu::format(printf, 3, 4)]] inline void LogLine(KXLogger* logger, TEST_STATUS status, const char* format, ...) {
  if (logger == nullptr) return;
  std::array<char, 512> text{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), nullptr, text.data());
}

}  // namespace usb2
