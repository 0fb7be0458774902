/*
 * Turns the text of a hex image into a list of records. ParseHexImage looks for ':' marks and
 * skips records that do not parse, so the result can be shorter than the number of marks, or
 * empty.
 */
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
bool ReadByte(std::string_view text, size_t at, uint8_t& byte) {
  if (at + 2 > text.size()) return false;
  const int high = HexDigit(text[at]);
  const int low = HexDigit(text[at + 1]);
  if (high < 0 || low < 0) return false;
  byte = static_cast<uint8_t>(high << 4 | low);
  return true;
}

// The record whose ':' is at `start`; `end` is left just past its data.
bool ParseRecord(std::string_view text, size_t start, HexRecord& record, size_t& end) {
  size_t at = start + 1;
  uint8_t header[4];
  for (uint8_t& byte : header) {
    if (!ReadByte(text, at, byte)) return false;
    at += 2;
  }
  record.length = header[0];
  record.address = static_cast<uint16_t>(header[1] << 8 | header[2]);
  record.type = header[3];
  // This check must stay ahead of the loop, which uses the length from the text to index
  // record.data.
  if (record.length > kHexRecordMaxData) return false;
  for (uint8_t i = 0; i < record.length; ++i) {
    if (!ReadByte(text, at, record.data[i])) return false;
    at += 2;
  }
  end = at;
  return true;
}

}  // namespace

std::vector<HexRecord> ParseHexImage(std::string_view text) {
  std::vector<HexRecord> records;
  size_t at = text.find(':');
  while (at != std::string_view::npos) {
    HexRecord record;
    // A failed parse leaves end here, so the search resumes right after the bad ':'. For
    // ":02010000ABCD" the record has length 2, address 0x0100 and type 0, and end becomes 13.
    size_t end = at + 1;
    if (ParseRecord(text, at, record, end)) records.push_back(record);
    at = text.find(':', end);
  }
  return records;
}

bool ReadHexImage(const std::string& path, std::string& text, std::string& why) {
  return kx::platform::ReadRegularFilePrefix(path, kHexImageMaxBytes, text, why) == kx::platform::FileRead::kRead;
}

}  // namespace rigservices
