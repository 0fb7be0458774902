// A check log that keeps every line and assertion, for the tests to look at.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <checkkit/check_log.h>

namespace ssdevtest {

struct RecordedLine {
  TEST_STATUS status;
  std::string text;
  // Write leaves this empty while WriteAt fills it, so a test can tell a line logged at an
  // explicit verbosity from one that took the default.
  std::optional<eKXLogVerbosity> verbosity = std::nullopt;  // none: the status's default
};

class RecordingLog : public checkkit::CheckLog {
 public:
  std::vector<RecordedLine> lines;
  std::vector<uint32_t> usb3;  // tags in the order they were logged
  std::vector<uint32_t> usb2;

  // The status is dropped, so a test sees which tags were logged and in what order, but not how
  // severe each one was. The using declaration below brings back the base class overloads of the
  // same name, which this override would otherwise hide.
  void AssertUsb3(TEST_STATUS, uint32_t tag) override { usb3.push_back(tag); }
  using checkkit::CheckLog::AssertUsb3;
  void AssertUsb2(uint32_t tag) override { usb2.push_back(tag); }

  bool Has(const std::string& text) const { return Find(text) != nullptr; }
  // Matches the whole text, line breaks included, and returns the first hit. The pointer goes into
  // the vector, so it must not be used after another line is logged, as that may move the
  // elements.
  const RecordedLine* Find(const std::string& text) const {
    for (const RecordedLine& line : lines) {
      if (line.text == text) return &line;
    }
    return nullptr;
  }
  // Lines whose text contains the part.
  size_t CountContaining(const std::string& part) const {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const RecordedLine& l) {
      return l.text.find(part) != std::string::npos;
    }));
  }
  size_t CountAt(TEST_STATUS status) const {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const RecordedLine& l) { return l.status == status; }));
  }
  // An empty log passes too: zero lines equal zero INFO lines. One tag of either kind is enough to
  // fail it.
  bool OnlyInfo() const { return CountAt(TEST_STATUS_INFO) == lines.size() && usb3.empty() && usb2.empty(); }

 protected:
  void Write(TEST_STATUS status, const char* text) override { lines.push_back({status, text}); }
  void WriteAt(TEST_STATUS status, eKXLogVerbosity verbosity, const char* text) override {
    lines.push_back({status, text, verbosity});
  }
};

using Bytes = std::vector<uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A configuration set: the header with wTotalLength filled in, then the rest.
inline Bytes ConfigurationSet(uint8_t numInterfaces, std::initializer_list<Bytes> body, uint8_t attributes = 0x80,
                              uint8_t maxPower = 50) {
  // The two zeros after the type hold the place of the total length, patched once the body is in,
  // low byte first. With one interface (9 bytes) and one endpoint (7), the set is 25 bytes long,
  // so set[2] becomes 25 and set[3] 0. The configuration value is fixed at 1.
  Bytes set{9, 2, 0, 0, numInterfaces, 1, 0, attributes, maxPower};
  for (const Bytes& part : body) set.insert(set.end(), part.begin(), part.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

inline Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls = 0xFF) {
  return {9, 4, number, alternate, endpoints, cls, 0, 0, 0};
}
// The packet size is stored low byte first: 1024 (0x0400) becomes 0x00, 0x04.
inline Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
  return {7, 5, address, attributes, static_cast<uint8_t>(maxPacket & 0xFF), static_cast<uint8_t>(maxPacket >> 8),
          interval};
}
inline Bytes Companion(uint8_t maxBurst, uint8_t attributes, uint16_t bytesPerInterval) {
  return {6, 48, maxBurst, attributes, static_cast<uint8_t>(bytesPerInterval & 0xFF),
          static_cast<uint8_t>(bytesPerInterval >> 8)};
}
inline Bytes Association(uint8_t first, uint8_t count, uint8_t cls = 0x0E) { return {8, 11, first, count, cls, 1, 0, 0}; }

inline bool Contains(const std::vector<uint32_t>& tags, uint32_t tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

}  // namespace ssdevtest
