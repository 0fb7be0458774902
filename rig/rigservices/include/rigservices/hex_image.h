// Firmware images of the compliance test device: text files of HEX records
// (":LLAAAATT<data>CC"). The reader is bounded: it reads at most 64 KB,
// takes at most 16 data bytes per record, stops its search for the next ':'
// at the end of the text, and checks every hex digit and every record's
// checksum. An image that fails any check is refused whole, so a corrupt
// image is never written into the device.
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

enum class HexParse {
  kOk,
  kBadDigit,     // a field holds a character that is not a hex digit
  kBadChecksum,  // the record's bytes do not sum to 0 modulo 256
  kOverlong,     // more than 16 data bytes
  kTruncated,    // the text ends inside a record
  kEmpty,        // no record at all
};

// Every record of the text in order; `records` is filled only on kOk.
KX_EXPORT HexParse ParseHexImage(std::string_view text, std::vector<HexRecord>& records);
KX_EXPORT const char* HexParseText(HexParse result);

// Reads and parses the image file at `path` (a regular file of at most
// 64 KB). False, with `why` set, when it cannot be read or fails a check.
KX_EXPORT bool LoadHexImage(const std::string& path, std::vector<HexRecord>& records, std::string& why);

}  // namespace rigservices
