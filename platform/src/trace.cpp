#include <platform/trace.h>

#include <platform/clock.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace kx::platform {
namespace {

struct TraceState {
  std::mutex mutex;
  TraceSink sink;
  std::atomic<bool> active{false};  // a sink is installed
  std::atomic<uint32_t> flags{0};
  std::atomic<uint8_t> level{0};
};

// One record per line: a record's own line breaks are written as \r and \n.
void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
}

TraceSink FileSink(const char* path) {
  std::FILE* file = std::fopen(path, "ae");
  if (file == nullptr) return {};
  // The file stays open for the life of the process: trace records may be
  // written until the very end, from static destructors too.
  return [file](const TraceRecord& r) {
    std::string line = std::to_string(MonotonicUs()) + " " + std::to_string(::getpid()) + " ";
    line += r.providerGuid;
    line += ' ';
    line += r.messageGuid.empty() ? std::string_view("-") : r.messageGuid;
    line += " #" + std::to_string(r.messageNumber) + " ";
    AppendEscaped(line, r.text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  };
}

TraceState& State() {
  static TraceState* state = [] {
    auto* s = new TraceState;  // never destroyed: providers may trace during exit
    if (const char* path = std::getenv("KX_TRACE"); path != nullptr && path[0] != '\0') {
      s->sink = FileSink(path);
      if (s->sink) {
        s->active = true;
        s->flags = 0xFFFFFFFFu;
        s->level = 0xFF;
      }
    }
    return s;
  }();
  return *state;
}

}  // namespace

void SetTraceSink(TraceSink sink, uint32_t enableFlags, uint8_t enableLevel) {
  TraceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool on = static_cast<bool>(sink);
  s.sink = std::move(sink);
  s.active = on;
  s.flags = on ? enableFlags : 0;
  s.level = on ? enableLevel : 0;
}

uint32_t TraceEnableFlags() { return State().flags.load(std::memory_order_relaxed); }

uint8_t TraceEnableLevel() { return State().level.load(std::memory_order_relaxed); }

void TraceWrite(const TraceRecord& record) {
  TraceState& s = State();
  if (!s.active.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.sink) s.sink(record);
}

}  // namespace kx::platform
