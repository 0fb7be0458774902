// A log that keeps what the PHDC checks report, and the descriptors of a
// PHDC interface as annotated bytes, for the unit tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <healthtests/frame.h>

namespace phdctest {

using Bytes = std::vector<uint8_t>;

inline constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
inline constexpr RETURN_CODE kTimeOut = static_cast<RETURN_CODE>(0x80004000u);
inline constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kInvalid = static_cast<RETURN_CODE>(0x90000000u);

struct RecordedLine {
  TEST_STATUS status;
  std::string text;
};

class RecordingLog : public phdc::PhdcLog {
 public:
  std::vector<RecordedLine> lines;
  std::vector<uint32_t> phdc;                            // PHDC rows, in order
  std::vector<std::pair<TEST_STATUS, uint32_t>> usb2;    // USB 2 rows with their status

  void AssertPhdc(uint32_t row) override { phdc.push_back(row); }
  void AssertUsb2At(TEST_STATUS status, uint32_t row) override { usb2.push_back({status, row}); }
  void AssertUsb3(TEST_STATUS, uint32_t row) override { usb3.push_back(row); }
  using phdc::PhdcLog::AssertUsb3;
  std::vector<uint32_t> usb3;

  std::vector<uint32_t> Usb2Rows() const {
    std::vector<uint32_t> rows;
    for (const auto& [status, row] : usb2) rows.push_back(row);
    return rows;
  }
  bool Has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const RecordedLine& l) { return l.text == text; });
  }
  size_t Count(const std::string& part) const {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const RecordedLine& l) { return l.text.find(part) != std::string::npos; }));
  }
  std::string All() const {
    std::string all;
    for (const RecordedLine& l : lines) all += l.text + "|";
    return all;
  }

 protected:
  void Write(TEST_STATUS status, const char* text) override { lines.push_back({status, text}); }
};

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A configuration block: the header with wTotalLength filled in, then the rest.
inline Bytes Configuration(uint8_t interfaces, std::initializer_list<Bytes> body) {
  Bytes block{9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
  for (const Bytes& part : body) block.insert(block.end(), part.begin(), part.end());
  block[2] = static_cast<uint8_t>(block.size() & 0xFF);
  block[3] = static_cast<uint8_t>(block.size() >> 8);
  return block;
}

//                                  bLength type number alt endpoints class sub proto string
inline Bytes Interface(uint8_t number, uint8_t endpoints, uint8_t cls = 0x0F, uint8_t sub = 0, uint8_t proto = 0) {
  return {9, 0x04, number, 0, endpoints, cls, sub, proto, 0};
}
//                                  bLength type bPHDCDataCode bmCapability
inline Bytes ClassFunction(uint8_t code = 0x02, uint8_t capability = 0) { return {4, 0x20, code, capability}; }
//                                  bLength type bReserved bNumDevSpecs wDevSpecializations...
inline Bytes FunctionExtension(std::initializer_list<uint16_t> codes) {
  Bytes d{static_cast<uint8_t>(4 + 2 * codes.size()), 0x30, 0, static_cast<uint8_t>(codes.size())};
  for (uint16_t code : codes) {
    d.push_back(static_cast<uint8_t>(code & 0xFF));
    d.push_back(static_cast<uint8_t>(code >> 8));
  }
  return d;
}
//                                  bLength type address attributes wMaxPacketSize interval
inline Bytes Endpoint(uint8_t address, uint8_t type, uint16_t maxPacket = 64) {
  return {7, 0x05, address, type, static_cast<uint8_t>(maxPacket & 0xFF), static_cast<uint8_t>(maxPacket >> 8),
          static_cast<uint8_t>(type == 3 ? 10 : 0)};
}
inline Bytes BulkOut(uint8_t address = 0x01) { return Endpoint(address, 2); }
inline Bytes BulkIn(uint8_t address = 0x81) { return Endpoint(address, 2); }
inline Bytes InterruptIn(uint8_t address = 0x82) { return Endpoint(address, 3, 8); }
//                                  bLength type bQoSEncodingVersion bmLatencyReliability
inline Bytes Qos(uint8_t bitmap = 0x08, uint8_t version = 1) { return {4, 0x21, version, bitmap}; }
//                                  bLength type bOpaqueData...
inline Bytes MetaData(uint8_t length = 4) {
  Bytes d(length < 2 ? 2 : length, 0xA5);
  d[0] = length;
  d[1] = 0x22;
  return d;
}

// A sound 11073 interface: class function, function extension, Bulk-OUT and
// Bulk-IN each with its QoS descriptor.
inline Bytes GoodInterface(uint8_t number = 0) {
  return Concat({Interface(number, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(), BulkIn(),
                 Qos()});
}

inline bool Contains(const std::vector<uint32_t>& rows, uint32_t row) {
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

}  // namespace phdctest
