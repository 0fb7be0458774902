#include <rigservices/hex_image.h>

#include <platform/regular_file.h>

namespace rigservices {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads two hex digits at `at` of `text` into `byte`.
HexParse ReadByte(std::string_view text, size_t at, uint8_t& byte) {
  if (at + 2 > text.size()) return HexParse::kTruncated;
  const int high = HexDigit(text[at]);
  const int low = HexDigit(text[at + 1]);
  if (high < 0 || low < 0) return HexParse::kBadDigit;
  byte = static_cast<uint8_t>(high << 4 | low);
  return HexParse::kOk;
}

// One record whose ':' is at `start`; `end` is left just past its checksum.
HexParse ParseRecord(std::string_view text, size_t start, HexRecord& record, size_t& end) {
  size_t at = start + 1;
  uint8_t header[4];
  for (uint8_t& byte : header) {
    if (HexParse r = ReadByte(text, at, byte); r != HexParse::kOk) return r;
    at += 2;
  }
  record.length = header[0];
  record.address = static_cast<uint16_t>(header[1] << 8 | header[2]);
  record.type = header[3];
  if (record.length > kHexRecordMaxData) return HexParse::kOverlong;
  uint8_t sum = static_cast<uint8_t>(header[0] + header[1] + header[2] + header[3]);
  for (uint8_t i = 0; i < record.length; ++i) {
    if (HexParse r = ReadByte(text, at, record.data[i]); r != HexParse::kOk) return r;
    sum = static_cast<uint8_t>(sum + record.data[i]);
    at += 2;
  }
  uint8_t checksum = 0;
  if (HexParse r = ReadByte(text, at, checksum); r != HexParse::kOk) return r;
  if (static_cast<uint8_t>(sum + checksum) != 0) return HexParse::kBadChecksum;
  end = at + 2;
  return HexParse::kOk;
}

}  // namespace

HexParse ParseHexImage(std::string_view text, std::vector<HexRecord>& records) {
  std::vector<HexRecord> parsed;
  size_t at = text.find(':');
  while (at != std::string_view::npos) {
    HexRecord record;
    size_t end = at;
    if (HexParse r = ParseRecord(text, at, record, end); r != HexParse::kOk) return r;
    parsed.push_back(record);
    at = text.find(':', end);
  }
  if (parsed.empty()) return HexParse::kEmpty;
  records = std::move(parsed);
  return HexParse::kOk;
}

const char* HexParseText(HexParse result) {
  switch (result) {
    case HexParse::kOk: return "no error";
    case HexParse::kBadDigit: return "a field is not hexadecimal";
    case HexParse::kBadChecksum: return "a record's checksum is wrong";
    case HexParse::kOverlong: return "a record holds more than 16 data bytes";
    case HexParse::kTruncated: return "the image ends inside a record";
    case HexParse::kEmpty: return "the image holds no record";
  }
  return "unknown error";
}

bool LoadHexImage(const std::string& path, std::vector<HexRecord>& records, std::string& why) {
  std::string text;
  if (kx::platform::ReadRegularFile(path, kHexImageMaxBytes, text, why) != kx::platform::FileRead::kRead) {
    return false;
  }
  const HexParse result = ParseHexImage(text, records);
  if (result == HexParse::kOk) return true;
  why = HexParseText(result);
  return false;
}

}  // namespace rigservices
