// Software trace: providers write messages to one process-wide sink.
// Off by default: with no sink installed and KX_TRACE unset, providers see
// no enable flags and a message costs one atomic load.
//
// KX_TRACE, when set to a file name at the first trace call, installs a sink
// that appends one line per message to that file, with every flag and level
// enabled. A sink installed with SetTraceSink replaces it.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kx::platform {

struct TraceRecord {
  std::string_view providerGuid;  // control GUID text of the writing provider, e.g. "{BFBC...}"
  std::string_view messageGuid;   // GUID text of the message family (may be empty)
  uint32_t messageNumber = 0;
  std::string_view text;
};

// Called under the trace lock, one record at a time; it must not trace itself.
using TraceSink = std::function<void(const TraceRecord&)>;

// Installs `sink` with the session's enable flags and level; an empty sink
// turns tracing off (flags and level 0).
KX_EXPORT void SetTraceSink(TraceSink sink, uint32_t enableFlags = 0xFFFFFFFFu, uint8_t enableLevel = 0xFF);

// The enable flags and level of the current session (0 when tracing is off).
KX_EXPORT uint32_t TraceEnableFlags();
KX_EXPORT uint8_t TraceEnableLevel();

// Hands one record to the sink; does nothing when tracing is off.
KX_EXPORT void TraceWrite(const TraceRecord& record);

// A named source of trace messages.
class KX_EXPORT TraceProvider {
 public:
  explicit TraceProvider(std::string controlGuid) : guid_(std::move(controlGuid)) {}

  const std::string& ControlGuid() const { return guid_; }
  uint32_t EnableFlags() const { return TraceEnableFlags(); }
  uint8_t EnableLevel() const { return TraceEnableLevel(); }
  // True when every bit of `flags` is enabled.
  bool IsEnabled(uint32_t flags) const { return (EnableFlags() & flags) == flags && EnableFlags() != 0; }

  void Message(std::string_view messageGuid, uint32_t number, std::string_view text) const {
    TraceWrite(TraceRecord{guid_, messageGuid, number, text});
  }

 private:
  std::string guid_;
};

}  // namespace kx::platform
