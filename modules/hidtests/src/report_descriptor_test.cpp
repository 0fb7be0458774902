// TD 1.05: the report descriptor of a HID interface, parsed and checked by
// the report descriptor parser; every item that drew a rule message goes
// into the log.
#include <cstring>
#include <new>

#include "hidtests/checks.h"

namespace hid {

namespace {

// A column of a parser record as text: up to its first NUL, never past it.
template <size_t N>
std::string Column(const char (&column)[N]) {
  return std::string(column, strnlen(column, N));
}

void LogFlaggedItems(checkkit::CheckLog& log, std::span<const PARSER_RESPONSE_STRUCT> records) {
  for (const PARSER_RESPONSE_STRUCT& record : records) {
    const std::string errors = Column(record.Errors);
    if (errors.empty()) continue;
    const TEST_STATUS status =
        errors.find("Warning") != std::string::npos ? TEST_STATUS_WARNING : TEST_STATUS_ERROR;
    log.Line(status, "Byte Number: %s\n  Data Field: %s\n  Mnemonic:  %s\n  Value: %s\n  Errors: %s\n",
             Column(record.ByteNumber).c_str(), Column(record.DataField).c_str(), Column(record.Mnemonic).c_str(),
             Column(record.Value).c_str(), errors.c_str());
  }
}

// The parser's result judged; failed when it reported errors or could not parse.
RETURN_CODE JudgeParse(checkkit::CheckLog& log, int32_t parsed) {
  if (parsed == kParseInternalError) {
    log.AbortLine("External report descriptor parser reported an internal error\n");
    return kFailed;
  }
  if (parsed == kParseBufferTooSmall) {
    log.AbortLine("Allocated buffer size for External report descriptor parser response is too small\n");
    return kFailed;
  }
  if (parsed <= 0) return 0;
  const uint32_t warnings = (static_cast<uint32_t>(parsed) >> 8) & 0xFF;
  const uint32_t errors = static_cast<uint32_t>(parsed) & 0xFF;
  if (warnings != 0) log.Warning("External report descriptor parser encountered %u warnings\n\n", warnings);
  if (errors == 0) return 0;
  log.Error("External report descriptor parser encountered %u errors\n\n", errors);
  log.AssertUsb2(474);
  return kFailed;
}

}  // namespace

RETURN_CODE TestReportDescriptor(checkkit::CheckLog& log, const HidServices& hid, uint8_t interface) {
  std::vector<uint8_t> descriptor;
  uint32_t items = 0;
  const RETURN_CODE read = ReadReportDescriptor(log, hid, interface, descriptor, items, [&log](uint16_t length) {
    log.Info("Report descriptor length: %d", length);
  });
  if (checkkit::RequestFailed(read)) return read;
  log.Info("Item count in report descriptor: %u", items);
  std::vector<PARSER_RESPONSE_STRUCT> records;
  try {
    records.resize(items + 1u);
  } catch (const std::bad_alloc&) {
    log.AbortLine("Not able to allocate memory for PARSER_RESPONSE_STRUCT array\n");
    return kFailed;
  }
  const RETURN_CODE result = JudgeParse(log, hid.parse(descriptor, records));
  LogFlaggedItems(log, std::span<const PARSER_RESPONSE_STRUCT>(records).first(items));
  return result;
}

}  // namespace hid
