#include "support/Trace.h"

#include <platform/trace.h>

namespace kx::benchcore {

namespace {

// The run-time services' trace provider; lines of the logger and the output
// buffer go out when a session enabled it with flag 2.
const kx::platform::TraceProvider& Provider() {
  static const kx::platform::TraceProvider provider("{BFBC9CD1-92F3-40A3-B0F5-913862460B23}");
  return provider;
}

constexpr uint32_t kLinesFlag = 2;
constexpr const char* kLoggerMessageGuid = "{51189149-8628-3227-3816-0D98E7BDAB45}";
constexpr const char* kOutputMessageGuid = "{29DDA07F-436B-383E-287E-5EEB2AE7B1C9}";
constexpr uint32_t kNarrowVerboseMessage = 11;

constexpr uint32_t kLoadFlag = 1;
constexpr const char* kLibraryMessageGuid = "{6C3A2F0E-91B4-4D77-8E25-3B0F1D9A7C42}";
constexpr uint32_t kLoadedMessage = 10;
constexpr uint32_t kUnloadingMessage = 11;

// The provider says when the library comes and goes, for a session enabled
// with flag 1.
struct LibraryLifetime {
  LibraryLifetime() {
    if (Provider().IsEnabled(kLoadFlag)) Provider().Message(kLibraryMessageGuid, kLoadedMessage, "BenchCore loaded");
  }
  ~LibraryLifetime() {
    if (Provider().IsEnabled(kLoadFlag)) {
      Provider().Message(kLibraryMessageGuid, kUnloadingMessage, "BenchCore unloading");
    }
  }
};

const LibraryLifetime g_libraryLifetime;

}  // namespace

bool LoggerTraceEnabled() { return Provider().IsEnabled(kLinesFlag); }

void TraceLogger(LoggerTrace message, std::string_view text) {
  if (!LoggerTraceEnabled()) return;
  Provider().Message(kLoggerMessageGuid, static_cast<uint32_t>(message), text);
}

void TraceOutputVerbose(std::string_view text) {
  if (!LoggerTraceEnabled()) return;
  Provider().Message(kOutputMessageGuid, kNarrowVerboseMessage, text);
}

}  // namespace kx::benchcore
