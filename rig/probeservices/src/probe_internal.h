// What the descriptor reads, sets and checks share: the result codes they
// return, the success rule of a RETURN_CODE, little-endian reads and their log
// lines without a text format (skipped without a logger; formatted by the
// library's one formatter in log_lines.h).
#pragma once

#include <benchcore/Logger.h>
#include <benchcore/TestStatus.h>
#include <rigservices/ts_types.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "log_lines.h"
#include "result_codes.h"

namespace probe {

// The rig services' and the library's own codes and helper, not copies of
// them: a source that uses two of these namespaces names one constant, not
// two of the same value.
using rigservices::kGeneralFailure;
using rigservices::kInsufficientResources;
using rigservices::kStallError;
using rigservices::kNullPointer;
using probeservices::kUnexpectedData;
inline constexpr RETURN_CODE kInsufficientData = static_cast<RETURN_CODE>(0x8000400Bu);
inline constexpr RETURN_CODE kNotStarted = static_cast<RETURN_CODE>(0x90000000u);
inline constexpr uint32_t kFailBit = 0x80000000u;
inline constexpr uint32_t kWarningBit = 0x40000000u;

// A request failed: negative without the warning bit.
inline bool Failed(RETURN_CODE code) { return code < 0 && (static_cast<uint32_t>(code) & kWarningBit) == 0; }

// A successful read that delivered fewer bytes than the caller needs becomes
// "Transfer insufficient data"; a code with the warning bit counts as success
// whatever its value.
inline RETURN_CODE NeedBytes(RETURN_CODE code, uint32_t needed) {
  if (code < 0) return code;
  return static_cast<uint32_t>(code) < needed ? kInsufficientData : code;
}

using probeservices::WithFailBit;

inline uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
inline uint32_t Le32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// One line at the status's default verbosity.
[[gnu::format(printf, 3, 4)]] inline void LogLine(KXLogger* logger, TEST_STATUS status, const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = probeservices::FormatV(format, args);
  va_end(args);
  logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), nullptr, text.c_str());
}

// One line at a verbosity of the caller's choice.
[[gnu::format(printf, 4, 5)]] inline void LogLineAt(KXLogger* logger, TEST_STATUS status, eKXLogVerbosity verbosity,
                                                    const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = probeservices::FormatV(format, args);
  va_end(args);
  logger->DoWrite(status, verbosity, nullptr, text.c_str());
}

// "BT_RemoteWake_Waiver" is set in the test services' settings: the port
// waits and the remote wake check drop their first settle time.
bool RemoteWakeWaiver();

inline constexpr TEST_STATUS kInfo = TEST_STATUS_INFO;
inline constexpr TEST_STATUS kWarning = TEST_STATUS_WARNING;
inline constexpr TEST_STATUS kError = TEST_STATUS_ERROR;
inline constexpr TEST_STATUS kAbort = TEST_STATUS_ABORT;
inline constexpr TEST_STATUS kFail = TEST_STATUS_FAIL;

}  // namespace probe
