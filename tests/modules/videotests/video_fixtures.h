// Annotated byte fixtures of video configurations and a log that keeps what
// the checks wrote, for the video module's unit tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <videotests/frame.h>

namespace uvctest {

using Bytes = std::vector<uint8_t>;

struct RecordedLine {
  TEST_STATUS status;
  std::string text;
};

class RecordingLog : public uvc::VideoLog {
 public:
  std::vector<RecordedLine> lines;
  std::vector<uint32_t> rows;             // USB 2 rows in the order logged
  std::vector<TEST_STATUS> rowStatuses;   // and the status of each
  std::vector<std::string> red;

  void AssertAt(TEST_STATUS status, uint32_t tag) override {
    rows.push_back(tag);
    rowStatuses.push_back(status);
  }
  void AssertUsb3(TEST_STATUS, uint32_t tag) override { rows.push_back(100000 + tag); }
  using uvc::VideoLog::AssertUsb3;
  void InfoInRed(const char* text) override { red.emplace_back(text); }
  // Each line in a colour of its own (0xRRGGBB), also kept among the lines.
  std::vector<std::pair<std::string, uint32_t>> coloured;
  void InfoInColour(const char* text, uint8_t r, uint8_t g, uint8_t b) override {
    coloured.emplace_back(text, static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | b);
    Write(TEST_STATUS_INFO, text);
  }
  // Each line at a verbosity of its own, also kept among the lines.
  std::vector<std::pair<std::string, uint8_t>> verbose;
  void InfoAtVerbosity(const char* text, uint8_t verbosity) override {
    verbose.emplace_back(text, verbosity);
    Write(TEST_STATUS_INFO, text);
  }

  bool Has(const std::string& text) const { return Find(text) != nullptr; }
  const RecordedLine* Find(const std::string& text) const {
    for (const RecordedLine& line : lines)
      if (line.text == text) return &line;
    return nullptr;
  }
  size_t Count(const std::string& text) const {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const RecordedLine& l) { return l.text == text; }));
  }
  size_t CountAt(TEST_STATUS status) const {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const RecordedLine& l) { return l.status == status; }));
  }

 protected:
  void Write(TEST_STATUS status, const char* text) override { lines.push_back({status, text}); }
};

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A configuration: its header with wTotalLength and bNumInterfaces filled in.
inline Bytes Configuration(uint8_t interfaces, std::initializer_list<Bytes> body) {
  Bytes set = Concat({Bytes{9, 2, 0, 0, interfaces, 1, 0, 0x80, 0x32}, Concat(body)});
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}
inline Bytes Association(uint8_t first, uint8_t count, uint8_t cls = 0x0E, uint8_t subclass = 0x03,
                         uint8_t protocol = 0, uint8_t function = 0) {
  return {8, 0x0B, first, count, cls, subclass, protocol, function};
}
inline Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t subclass,
                       uint8_t protocol = 0, uint8_t string = 0) {
  return {9, 4, number, alternate, endpoints, cls, subclass, protocol, string};
}
inline Bytes VideoControl(uint8_t number, uint8_t endpoints = 1, uint8_t protocol = 0, uint8_t string = 0) {
  return Interface(number, 0, endpoints, 0x0E, 0x01, protocol, string);
}
inline Bytes VideoStreaming(uint8_t number, uint8_t alternate = 0, uint8_t endpoints = 0) {
  return Interface(number, alternate, endpoints, 0x0E, 0x02);
}
inline Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket = 16, uint8_t interval = 6) {
  return {7, 5, address, attributes, static_cast<uint8_t>(maxPacket & 0xFF), static_cast<uint8_t>(maxPacket >> 8),
          interval};
}
// A class-specific VideoControl header over `block` bytes of entities,
// listing the streaming interfaces.
inline Bytes ControlHeader(uint16_t entityBytes, std::initializer_list<uint8_t> streaming) {
  Bytes h = {0, 0x24, 0x01, 0x10, 0x01, 0, 0, 0x00, 0x6C, 0xDC, 0x02, static_cast<uint8_t>(streaming.size())};
  for (uint8_t number : streaming) h.push_back(number);
  h[0] = static_cast<uint8_t>(h.size());
  const uint16_t total = static_cast<uint16_t>(h.size() + entityBytes);
  h[5] = static_cast<uint8_t>(total & 0xFF);
  h[6] = static_cast<uint8_t>(total >> 8);
  return h;
}
inline Bytes InputTerminal(uint8_t id) { return {8, 0x24, 0x02, id, 0x01, 0x02, 0, 0}; }
inline Bytes OutputTerminal(uint8_t id, uint8_t source) { return {9, 0x24, 0x03, id, 0x01, 0x01, 0, source, 0}; }
inline Bytes ProcessingUnit(uint8_t id, uint8_t source) { return {12, 0x24, 0x05, id, source, 0, 0, 2, 0x5B, 0x17, 0, 0}; }
inline Bytes StreamingHeader(uint8_t formats, uint16_t total, uint8_t endpoint, uint8_t terminal) {
  Bytes h = {0, 0x24, 0x01, formats, static_cast<uint8_t>(total & 0xFF), static_cast<uint8_t>(total >> 8), endpoint,
             0, terminal, 0, 0, 0, 1};
  h.resize(h.size() + formats, 0);
  h[0] = static_cast<uint8_t>(h.size());
  return h;
}
inline Bytes MjpegFormat(uint8_t index, uint8_t frames) { return {11, 0x24, 0x06, index, frames, 1, 1, 0, 0, 0, 0}; }
inline Bytes MjpegFrame(uint8_t index) {
  return {30, 0x24, 0x07, index, 0, 0x80, 0x02, 0xE0, 0x01, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1,
          0x15, 0x16, 0x05, 0x00, 1, 0x15, 0x16, 0x05, 0x00};
}

// One video function around a single VideoControl entity: IAD, VC interface,
// header, the entity, the interrupt endpoint and its class-specific
// descriptor (16 bytes), one streaming interface.
inline Bytes SingleEntityFunction(const Bytes& entity) {
  const Bytes header = ControlHeader(static_cast<uint16_t>(entity.size()), {1});
  return Configuration(2, {Association(0, 2), VideoControl(0), header, entity, Endpoint(0x83, 0x03),
                           Bytes{5, 0x25, 0x03, 16, 0}, VideoStreaming(1)});
}

}  // namespace uvctest
