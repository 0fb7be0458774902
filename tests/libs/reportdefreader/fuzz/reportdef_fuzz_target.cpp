// The fuzz entry: the input is a report descriptor; after the parse every
// report it defined is labelled and decoded from raw data cut from the same
// input, each held in a block of exactly its size.
#include <reportdefreader/ReportDefReader.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "reportdef fuzz: %s\n", what);
  std::abort();
}

void ParseAndCheck(const uint8_t* data, uint32_t length) {
  uint32_t capacity = 0;
  uint64_t cookie = 0;
  Check(iExtParseDescriptor(nullptr, data, &length, nullptr, &capacity, &cookie) == kParseBufferTooSmall,
        "a first call without records must ask for them");
  std::vector<PARSER_RESPONSE_STRUCT> records(capacity);
  const uint32_t needed = capacity;
  const int32_t result = iExtParseDescriptor(nullptr, data, &length, records.data(), &capacity, &cookie);
  Check(result >= 0 && capacity == needed, "a parse with enough records must succeed");
  for (const PARSER_RESPONSE_STRUCT& record : records) {
    Check(memchr(record.Errors, 0, sizeof(record.Errors)) != nullptr, "an Errors column must end inside it");
    Check(memchr(record.Value, 0, sizeof(record.Value)) != nullptr, "a Value column must end inside it");
  }
}

void DecodeEveryReport(const uint8_t* input, std::size_t size) {
  for (uint32_t index = 0; index < kReportIndexCount; ++index) {
    FIELD_QUERY query{};
    query.ReportIndex = index;
    Check(iGetFieldInfo(&query) == 0, "a field query must succeed");
    if (query.Used == 0) continue;
    std::vector<char> header((query.Columns + 1u) * kReportTextCellBytes);
    std::vector<char> raw((query.Columns + 1u) * kReportTextCellBytes);
    query.HeaderText = header.data();
    query.RawText = raw.data();
    Check(iGetHeaderInfo(&query) == 0, "a header query must succeed");
    const std::size_t length = size == 0 ? 0 : (input[index % size] + index) % (query.ReportLength + 2u);
    const std::unique_ptr<uint8_t[]> data(new uint8_t[length ? length : 1]);
    for (std::size_t at = 0; at < length; ++at) data[at] = size ? input[(at + index) % size] : 0;
    query.ReportIdPresent = static_cast<uint8_t>(index & 1u);
    Check(iCookRawData(data.get(), static_cast<uint32_t>(length), static_cast<uint8_t>((index >> 1) & 1u), &query) ==
              0,
          "decoding must succeed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The descriptor lies in a block of its own size: a read past it is caught.
  const std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size != 0) std::memcpy(exact.get(), data, size);
  ParseAndCheck(exact.get(), static_cast<uint32_t>(size));
  DecodeEveryReport(exact.get(), size);
  return 0;
}
