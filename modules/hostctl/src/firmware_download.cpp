/*
 * Loads firmware from Intel HEX files into a USB device through vendor control transfers. The
 * device's vendor and product IDs select a pair of files, a loader and the firmware proper, and
 * the loader is sent and started before the firmware follows. Each file is sent in two passes over
 * the same text: records for external memory first, then a write that holds the processor, then
 * records for internal memory. Parsing knows the device only through the FirmwareWrite callback,
 * which RingWriter ties to a transfer ring.
 */
#include "hostctl/firmware_download.h"
#include "settings_key.h"

#include "hostctl/control_transfer.h"
#include "hostctl/logging.h"

#include <benchcore/Registry.h>
#include <rigservices/ts_interface.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using hostctl::kSettingsKey;
constexpr const char* kFolderValue = "FsLsComplianceDeviceFirmware";
constexpr size_t kFolderLimit = 255;  // bytes of the setting that are used
constexpr uint32_t kFullSpeed = 1;    // the firmware table's speed numbering
constexpr uint8_t kDataRecord = 0;

struct FirmwareImage {
  const char* loader;
  const char* firmware;
  uint16_t cpucs;
  // The highest address treated as internal: with 1B3Fh, a record at 1B40h is external. Only the
  // record's start address is tested.
  uint16_t lastInternal;
};
// Indexed by the value SearchFWTable returns, so the rows must stay in the order of that
// enumeration.
constexpr FirmwareImage kImages[] = {
    {"fxloader.hex", "compldevicefw_fxfs.hex", 0x7F92, 0x1B3F},
    {"fx2loader.hex", "compldevicefw_fx2hs.hex", 0xE600, 0x1FFF},
};

// The value of `digits` hex digits at `at`; none when the text ends first or
// a character is not a hex digit.
std::optional<uint32_t> HexField(std::string_view text, size_t at, size_t digits) {
  // Testing the start first keeps the subtraction from wrapping when `at` lies beyond the text.
  if (at > text.size() || text.size() - at < digits) return std::nullopt;
  const char* first = text.data() + at;
  const char* last = first + digits;
  uint32_t value = 0;
  const std::from_chars_result parsed = std::from_chars(first, last, value, 16);
  // from_chars stops quietly at the first character that is no digit: "1G" yields 1 with the end
  // at G, and the pointer test rejects it.
  if (parsed.ec != std::errc() || parsed.ptr != last) return std::nullopt;
  return value;
}

struct HexRecord {
  uint8_t type = 0;
  uint16_t address = 0;
  std::vector<uint8_t> data;
};

// The record behind the ':' at `colon`, and where the walk goes on. A record
// the text ends inside, or with a character that is no hex digit where a
// digit belongs, is none (the walk goes on behind its ':').
std::optional<HexRecord> ParseRecord(std::string_view text, size_t colon, size_t& next) {
  next = colon + 1;
  // In ":0300300002337A1E" the count is 3, the address 0030h, the type 0 and the data 02 33 7A.
  const size_t at = colon + 1;
  const auto count = HexField(text, at, 2);
  const auto address = HexField(text, at + 2, 4);
  const auto type = HexField(text, at + 6, 2);
  if (!count || !address || !type) return std::nullopt;
  HexRecord record;
  record.type = static_cast<uint8_t>(*type);
  record.address = static_cast<uint16_t>(*address);
  record.data.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    const auto byte = HexField(text, at + 8 + 2 * i, 2);
    if (!byte) return std::nullopt;
    record.data.push_back(static_cast<uint8_t>(*byte));
  }
  // Continues at the checksum digits, index 15 in a 17-character record that starts at 0; the
  // caller searches for the next ':' from there.
  next = at + 8 + 2 * size_t{*count};
  return record;
}

// The first kHexFileLimit bytes of the file.
std::string ReadLimited(std::FILE* file) {
  std::string text(kHexFileLimit, '\0');
  // A null file gives an empty text, which SendHexFile reports as kHexFileEmpty.
  const size_t read = file ? std::fread(text.data(), 1, text.size(), file) : 0;
  text.resize(read);
  return text;
}

FirmwareWrite RingWriter(CXHCITransferRing& ring) {
  // The ring is captured by reference, so it must outlive the returned callback. The data is
  // copied because ControlTransfer is given a writable buffer.
  return [&ring](uint8_t bRequest, uint16_t address, uint16_t wIndex, std::span<const uint8_t> data) {
    std::vector<uint8_t> bytes(data.begin(), data.end());
    ControlTransfer(ring, 0x40, bRequest, address, wIndex, static_cast<uint16_t>(bytes.size()), bytes);
  };
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

// This test and the next are exact opposites, so over the two passes each data record is sent
// once.
bool IsExternalAddress(uint16_t address, uint16_t lastInternal) { return address > lastInternal; }
bool IsInternalAddress(uint16_t address, uint16_t lastInternal) { return address <= lastInternal; }

// Sends the data records that pass the address test, in file order. Other record types and
// malformed records are skipped, and the result is 0 even when nothing was sent.
RETURN_CODE SendHexRecords(std::string_view text, HexAddressTest test, uint8_t bRequest, uint16_t wIndex,
                           uint16_t lastInternal, const FirmwareWrite& write) {
  size_t colon = text.find(':');
  while (colon != std::string_view::npos) {
    size_t next = colon + 1;
    const std::optional<HexRecord> record = ParseRecord(text, colon, next);
    if (record && record->type == kDataRecord && test(record->address, lastInternal))
      write(bRequest, record->address, wIndex, record->data);
    colon = next < text.size() ? text.find(':', next) : std::string_view::npos;
  }
  return 0;
}

RETURN_CODE SendHexFile(std::FILE* file, uint16_t cpucs, uint16_t lastInternal, const FirmwareWrite& write) {
  const std::string text = ReadLimited(file);
  if (text.empty()) return kHexFileEmpty;
  const RETURN_CODE first =
      SendHexRecords(text, IsExternalAddress, kExternalLoadRequest, kExternalLoadIndex, lastInternal, write);
  // The hold falls between the passes: external records go out while the processor still runs, and
  // internal memory is overwritten only once it is held.
  if (first >= 0 || (static_cast<uint32_t>(first) & 0x40000000u) != 0) {
    const uint8_t hold = 1;
    write(kFirmwareLoadRequest, cpucs, 0, std::span<const uint8_t>(&hold, 1));
  }
  return SendHexRecords(text, IsInternalAddress, kFirmwareLoadRequest, 0, lastInternal, write);
}

RETURN_CODE DownloadHexRecords(CXHCITransferRing& ring, std::string_view text, HexAddressTest test, uint8_t bRequest,
                               uint16_t wIndex, uint16_t lastInternal) {
  return SendHexRecords(text, test, bRequest, wIndex, lastInternal, RingWriter(ring));
}

RETURN_CODE DownloadHexFile(CXHCITransferRing& ring, std::FILE* file, uint16_t cpucs, uint16_t lastInternal) {
  return SendHexFile(file, cpucs, lastInternal, RingWriter(ring));
}

void WriteCpucs(CXHCITransferRing& ring, uint8_t value, uint16_t cpucs) {
  uint8_t byte = value;
  ControlTransfer(ring, 0x40, kFirmwareLoadRequest, cpucs, 0, 1, std::span<uint8_t>(&byte, 1));
}

// Returns 1 after both files have been sent. It returns 0 when the device is not in the table, the
// folder setting cannot be read or a file does not open.
uint32_t DownloadComplianceDeviceFirmware(CXHCITransferRing& ring) {
  uint8_t descriptor[18] = {};
  const CONTROL_TRANSFER_RESULT read = ControlTransfer(ring, 0x80, 6, 0x0100, 0, sizeof descriptor, descriptor);
  FailUnless(read.data.CompletionCode() == kCompletionSuccess && read.status.CompletionCode() == kCompletionSuccess,
             "GET_DESCRIPTOR request failed");
  // Descriptor fields are little-endian: bytes 34h 12h make 1234h.
  const uint16_t vendor = static_cast<uint16_t>(descriptor[8] | (descriptor[9] << 8));
  const uint16_t product = static_cast<uint16_t>(descriptor[10] | (descriptor[11] << 8));
  const _fwImagesEnum image = CTSInterface::SearchFWTable(kFullSpeed, vendor, product);
  // Besides picking out known devices, this keeps the index into kImages to the two images that
  // have a row.
  if (image != FW_IMAGE_FULL_SPEED && image != FW_IMAGE_HIGH_SPEED) return 0;
  const FirmwareImage& row = kImages[image];
  LogSuiteFormatted(kLevelInfo, "Downloading firmware (VID=0x%04X, PID=0x%04X)\n", vendor, product);

  std::string folder;
  if (!TS_GetRegistryString(HKEY_LOCAL_MACHINE, kSettingsKey, kFolderValue, folder)) return 0;
  if (folder.size() > kFolderLimit) folder.resize(kFolderLimit);
  const std::filesystem::path base(folder);
  const File loader(std::fopen((base / row.loader).c_str(), "rb"));
  const File firmware(std::fopen((base / row.firmware).c_str(), "rb"));
  // Both files are opened before anything is sent, so a missing firmware file does not leave the
  // device with only the loader.
  if (!loader || !firmware) return 0;
  DownloadHexFile(ring, loader.get(), row.cpucs, row.lastInternal);
  // Writing 0 lets the processor run again after the hold in DownloadHexFile, so the loader is
  // running when the external records of the next file arrive.
  WriteCpucs(ring, 0, row.cpucs);
  DownloadHexFile(ring, firmware.get(), row.cpucs, row.lastInternal);
  WriteCpucs(ring, 0, row.cpucs);
  return 1;
}
