// Firmware images of the compliance test device: text files of HEX records
// (":LLAAAATT<data>CC"). The reader is bounded: it reads at most the first
// 64 KB of a file, takes at most 16 data bytes per record and stops its search
// for the next ':' at the end of the text. A record starts at each ':'; the
// checksum is not looked at, and a record whose fields cannot be read (a
// character that is no hex digit, more than 16 data bytes, the text ending
// inside it) is passed over.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rigservices {

inline constexpr size_t kHexImageMaxBytes = 65536;
inline constexpr uint8_t kHexRecordMaxData = 16;
inline constexpr uint8_t kHexRecordData = 0x00;

struct HexRecord {
  uint8_t length = 0;
  uint16_t address = 0;
  uint8_t type = 0;
  uint8_t data[kHexRecordMaxData] = {};
};

// Every readable record of the text, in order.
KX_EXPORT std::vector<HexRecord> ParseHexImage(std::string_view text);

// Reads at most the first 64 KB of the regular file at `path` into `text`.
// False, with `why` set, when it is no regular file or cannot be opened or
// read (a pipe or a device is never waited on).
KX_EXPORT bool ReadHexImage(const std::string& path, std::string& text, std::string& why);

}  // namespace rigservices
