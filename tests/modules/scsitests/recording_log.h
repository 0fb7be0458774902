// A check log that keeps every line and USB 2 row, and the descriptor sets
// the tables build their cases from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <checkkit/check_log.h>

namespace uastest {

struct RecordedLine {
  TEST_STATUS status;
  std::string text;
};

class RecordingLog : public checkkit::CheckLog {
 public:
  std::vector<RecordedLine> lines;
  std::vector<uint32_t> rows;  // USB 2 catalogue rows in the order logged

  void AssertUsb3(TEST_STATUS, uint32_t tag) override { rows.push_back(100000 + tag); }
  using checkkit::CheckLog::AssertUsb3;
  void AssertUsb2(uint32_t tag) override { rows.push_back(tag); }

  const RecordedLine* Find(const std::string& text) const {
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const RecordedLine& l) { return l.text == text; });
    return it == lines.end() ? nullptr : &*it;
  }
  bool Has(const std::string& text) const { return Find(text) != nullptr; }
  // The status a line was logged at; 0 when it was not logged.
  TEST_STATUS StatusOf(const std::string& text) const {
    const RecordedLine* line = Find(text);
    return line == nullptr ? 0 : line->status;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const RecordedLine& l : lines) texts.push_back(l.text);
    return texts;
  }
  std::vector<std::string> TextsAt(TEST_STATUS status) const {
    std::vector<std::string> texts;
    for (const RecordedLine& l : lines)
      if (l.status == status) texts.push_back(l.text);
    return texts;
  }

 protected:
  void Write(TEST_STATUS status, const char* text) override { lines.push_back({status, text}); }
};

using Bytes = std::vector<uint8_t>;

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A configuration set: the header with wTotalLength filled in, then the rest.
inline Bytes ConfigurationSet(uint8_t interfaces, std::initializer_list<Bytes> body) {
  Bytes set{9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
  for (const Bytes& part : body) set.insert(set.end(), part.begin(), part.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

inline Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t protocol = 0x62,
                       uint8_t cls = 0x08, uint8_t subclass = 0x06) {
  return {9, 4, number, alternate, endpoints, cls, subclass, protocol, 0};
}
inline Bytes Endpoint(uint8_t address, uint8_t attributes = 0x02, uint16_t maxPacket = 1024) {
  return {7, 5, address, attributes, static_cast<uint8_t>(maxPacket & 0xFF), static_cast<uint8_t>(maxPacket >> 8), 0};
}
inline Bytes Companion(uint8_t maxStreams, uint8_t maxBurst = 15) { return {6, 0x30, maxBurst, maxStreams, 0, 0}; }
inline Bytes PipeUsage(uint8_t id) { return {4, 0x24, id, 0}; }

// One UAS pipe: its endpoint, at SuperSpeed its companion, its Pipe Usage descriptor.
inline Bytes Pipe(uint8_t address, uint8_t id, bool superSpeed, uint8_t maxStreams = 4) {
  return superSpeed ? Join({Endpoint(address), Companion(maxStreams), PipeUsage(id)})
                    : Join({Endpoint(address, 0x02, 512), PipeUsage(id)});
}

// The four UAS pipes: command 01h, status 82h, data-in 83h, data-out 04h.
inline Bytes UasPipes(bool superSpeed, uint8_t streams = 4) {
  return Join({Pipe(0x01, 1, superSpeed, 0), Pipe(0x82, 2, superSpeed, streams), Pipe(0x83, 3, superSpeed, streams),
               Pipe(0x04, 4, superSpeed, streams)});
}

// Interface 0: alternate 0 bulk-only, alternate 1 UAS.
inline Bytes GoodSet(bool superSpeed) {
  const Bytes bulkIn = superSpeed ? Join({Endpoint(0x81), Companion(0)}) : Endpoint(0x81, 0x02, 512);
  const Bytes bulkOut = superSpeed ? Join({Endpoint(0x02), Companion(0)}) : Endpoint(0x02, 0x02, 512);
  return ConfigurationSet(1, {Interface(0, 0, 2, 0x50), bulkIn, bulkOut, Interface(0, 1, 4), UasPipes(superSpeed)});
}

}  // namespace uastest
