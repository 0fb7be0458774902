/*
 * Keeps a bounded log of what is done to USB ports: register writes, port functions, some control
 * requests, and free-text marks. Each recorder fills in a PortAction and hands it to Add, which
 * stamps and stores it under the log's mutex, or only counts it when the log is full. Describe
 * turns one entry into a line of text. The order numbers come from one counter outside the logs,
 * so entries of several logs can be merged into one sequence.
 */
#include <rigsim/port_action_log.h>
#include <rigsim/usb.h>

#include <platform/clock.h>

#include <atomic>
#include <cstdio>
#include <utility>

namespace rigsim {

namespace {

constexpr uint8_t kTypeClass = 1;
constexpr uint8_t kRecipientOther = 3;

const char* RequestName(uint8_t request) {
  switch (request) {
    case request::kClearFeature: return "CLEAR_FEATURE";
    case request::kSetFeature: return "SET_FEATURE";
    case request::kGetDescriptor: return "GET_DESCRIPTOR";
    default: return "REQUEST";
  }
}

// Takes a byte offset within the port's register set; anything but 0, 4 and 8 is shown as
// PORTHLPMC.
const char* RegisterName(uint8_t offset) {
  switch (offset) {
    case 0: return "PORTSC";
    case 4: return "PORTPMSC";
    case 8: return "PORTLI";
    default: return "PORTHLPMC";
  }
}

// Numbers without a name here all read "function"; Describe prints the number beside it to tell
// them apart.
const char* FunctionName(uint32_t function) {
  switch (function) {
    case 0: return "reset";
    case 1: return "power on";
    case 4: return "write PORTSC";
    case 9: return "warm reset";
    default: return "function";
  }
}

}  // namespace

// Controller 0, root port 3, hub ports 1 and 2 give "0:3/1/2".
std::string PortAddress::Text() const {
  std::string text = std::to_string(controller) + ":" + std::to_string(rootPort);
  for (uint8_t p : hubPorts) text += "/" + std::to_string(p);
  return text;
}

std::string Describe(const PortAction& a) {
  char buffer[160];
  const std::string at = a.port.Text();
  switch (a.kind) {
    case PortActionKind::RegisterWrite:
      std::snprintf(buffer, sizeof buffer, "#%llu @%lluus %s %s=0x%08x", static_cast<unsigned long long>(a.sequence),
                    static_cast<unsigned long long>(a.timeUs), at.c_str(), RegisterName(a.request),
                    static_cast<unsigned>(a.value));
      return buffer;
    case PortActionKind::PortFunction:
      std::snprintf(buffer, sizeof buffer, "#%llu @%lluus %s %s (%u) 0x%08x",
                    static_cast<unsigned long long>(a.sequence), static_cast<unsigned long long>(a.timeUs), at.c_str(),
                    FunctionName(a.request), static_cast<unsigned>(a.request), static_cast<unsigned>(a.value));
      return buffer;
    case PortActionKind::Request:
      std::snprintf(buffer, sizeof buffer, "#%llu @%lluus %s %s type=0x%02x wValue=%u wIndex=0x%04x",
                    static_cast<unsigned long long>(a.sequence), static_cast<unsigned long long>(a.timeUs), at.c_str(),
                    RequestName(a.request), static_cast<unsigned>(a.requestType), static_cast<unsigned>(a.value),
                    static_cast<unsigned>(a.index));
      return buffer;
    case PortActionKind::Mark:
      break;
  }
  std::snprintf(buffer, sizeof buffer, "#%llu @%lluus mark: ", static_cast<unsigned long long>(a.sequence),
                static_cast<unsigned long long>(a.timeUs));
  // The note is appended outside the buffer, so its length is not bound by the 160 bytes.
  return buffer + a.note;
}

namespace {
std::atomic<uint64_t> nextBenchOrder{1};
}  // namespace

uint64_t NextBenchOrder() { return nextBenchOrder.fetch_add(1, std::memory_order_relaxed); }

// Reserves a block and returns its first number: with the counter at 10, a count of 3 returns 10
// and the next caller gets 13.
uint64_t NextBenchOrders(uint64_t count) { return nextBenchOrder.fetch_add(count, std::memory_order_relaxed); }

bool IsLoggedRequest(uint8_t r) {
  return r == request::kSetFeature || r == request::kClearFeature || r == request::kGetDescriptor;
}

void PortActionLog::RecordRegisterWrite(uint32_t controller, uint8_t rootPort, uint8_t offset, uint32_t value) {
  PortAction a;
  a.kind = PortActionKind::RegisterWrite;
  a.port = {controller, rootPort, {}};
  a.request = offset;
  a.value = value;
  Add(std::move(a));
}

void PortActionLog::RecordPortFunction(uint32_t controller, uint8_t rootPort, uint32_t function, uint32_t parameter) {
  PortAction a;
  a.kind = PortActionKind::PortFunction;
  a.port = {controller, rootPort, {}};
  a.request = static_cast<uint8_t>(function);
  a.value = parameter;
  Add(std::move(a));
}

void PortActionLog::RecordRequest(uint32_t controller, uint8_t rootPort, uint32_t routeString, uint8_t requestType,
                                  uint8_t request, uint16_t value, uint16_t index) {
  // A request filtered out here uses no sequence number and does not count as dropped.
  if (!IsLoggedRequest(request)) return;
  PortAction a;
  a.kind = PortActionKind::Request;
  a.port = {controller, rootPort, {}};
  // Five tiers at most; a hole ends the path.
  for (uint32_t tier = 0; tier < 5; ++tier) {
    // Four bits per tier, nearest hub first: 0x21 gives ports 1, then 2.
    const uint8_t p = static_cast<uint8_t>((routeString >> (4 * tier)) & 0xF);
    if (p == 0) break;
    a.port.hubPorts.push_back(p);
  }
  const uint8_t type = static_cast<uint8_t>((requestType >> 5) & 3);
  // A class request to "other" (0x23 or 0xA3) is about a port of the addressed hub, named in
  // wIndex's low byte, so the path goes one step further: route 0x21 with wIndex 4 ends in
  // "/1/2/4".
  if (type == kTypeClass && (requestType & 0x1F) == kRecipientOther) a.port.hubPorts.push_back(static_cast<uint8_t>(index & 0xFF));
  a.requestType = requestType;
  a.request = request;
  a.value = value;
  a.index = index;
  Add(std::move(a));
}

void PortActionLog::Mark(std::string note) {
  PortAction a;
  a.kind = PortActionKind::Mark;
  a.note = std::move(note);
  Add(std::move(a));
}

void PortActionLog::Add(PortAction action) {
  std::lock_guard lock(mutex_);
  action.timeUs = kx::platform::MonotonicUs();  // under the lock: time never runs back along the sequence
  // A full log keeps its oldest entries and turns new ones away.
  if (entries_.size() >= capacity_) {
    ++dropped_;
    return;
  }
  // Numbered only once accepted, so drops leave no gap in the sequence.
  action.sequence = nextSequence_++;
  // Drawn under the lock, so it rises along the entries, though with gaps where others draw
  // numbers too.
  action.order = NextBenchOrder();
  entries_.push_back(std::move(action));
}

std::vector<PortAction> PortActionLog::Entries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which the caller can walk while recording goes on.
  return entries_;
}

size_t PortActionLog::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

size_t PortActionLog::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// The sequence is not restarted, so numbers after a clear continue from those before it.
void PortActionLog::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  dropped_ = 0;
}

}  // namespace rigsim
