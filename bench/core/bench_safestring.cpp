// CoreKit's formatting side by side with snprintf into a stack buffer, for a
// short log line and a long one (over the buffer's first 2048 bytes).
#include <corekit/formatting.h>
#include <corekit/safe_string.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Any length above 16 selects the 3000-character text, so a new Arg value needs its own case here.
// Both strings are static, which keeps their construction out of the timed loops.
const std::string& Payload(int64_t length) {
  static const std::string shortText(16, 's');
  static const std::string longText(3000, 'l');
  return length <= 16 ? shortText : longText;
}

void BM_SnprintfStackBuffer(benchmark::State& state) {
  const std::string& payload = Payload(state.range(0));
  // Must hold the long line: 9 characters before the payload, 3000 of payload and 13 after it make
  // 3022, plus the terminator. The short line has 38.
  char buffer[4096];
  for (auto _ : state) {
    std::snprintf(buffer, sizeof buffer, "Test %d: %s (0x%08X)", 42, payload.c_str(), 0xBEEFu);
    benchmark::DoNotOptimize(buffer);
    // Makes the compiler treat the buffer's contents as read, so the writes cannot be dropped.
    benchmark::ClobberMemory();
  }
}

void BM_FormatIndented(benchmark::State& state) {
  const std::string& payload = Payload(state.range(0));
  // Shared by all passes, so constructing the buffer is not timed.
  CSimpleBuffer buffer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatIndented(buffer, ' ', 4, "Test %d: %s (0x%08X)", 42, payload.c_str(), 0xBEEFu));
  }
}

// A view format is first copied into the per-thread format string.
void BM_FormatIndentedViewFormat(benchmark::State& state) {
  const std::string& payload = Payload(state.range(0));
  // The text and arguments match BM_FormatIndented, so the difference between the two figures is
  // the price of passing a view. A view does not promise the terminating null that a printf-style
  // format relies on.
  const std::string_view format = "Test %d: %s (0x%08X)";
  CSimpleBuffer buffer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatIndented(buffer, ' ', 4, format, 42, payload.c_str(), 0xBEEFu));
  }
}

void BM_CBasicFormattedString(benchmark::State& state) {
  const std::string& payload = Payload(state.range(0));
  CFormattedString text;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.Format("Test %d: %s (0x%08X)", 42, payload.c_str(), 0xBEEFu));
  }
}

void BM_CU16FormattedString(benchmark::State& state) {
  const std::string& payload = Payload(state.range(0));
  CU16FormattedString text;
  for (auto _ : state) {
    // The format is UTF-16 but the payload stays a narrow string, so %s takes char text here.
    benchmark::DoNotOptimize(text.Format(u"Test %d: %s (0x%08X)", 42, payload.c_str(), 0xBEEFu));
  }
}

// Formatting a value that crosses an export: format, then copy into a CSafeString.
void BM_CSafeStringFromFormatted(benchmark::State& state) {
  const std::string& payload = Payload(state.range(0));
  CSimpleBuffer buffer;
  for (auto _ : state) {
    const KxFormatResult result = MakeFormattedText(buffer, "Test %d: %s (0x%08X)", 42, payload.c_str(), 0xBEEFu);
    // Created and destroyed on each pass, so the figure includes the string's whole life.
    // BM_StdStringFromSnprintf is the matching reference.
    CSafeString text(result.text);
    benchmark::DoNotOptimize(text.data());
  }
}

void BM_StdStringFromSnprintf(benchmark::State& state) {
  const std::string& payload = Payload(state.range(0));
  char buffer[4096];
  for (auto _ : state) {
    std::snprintf(buffer, sizeof buffer, "Test %d: %s (0x%08X)", 42, payload.c_str(), 0xBEEFu);
    // The constructor scans for the terminator and then copies. Even the 38-character line exceeds
    // the usual small-string storage, so both sizes allocate on the heap.
    std::string text(buffer);
    benchmark::DoNotOptimize(text.data());
  }
}

}  // namespace

// The argument is the payload length handed to Payload, not the length of the finished line.
BENCHMARK(BM_SnprintfStackBuffer)->Arg(16)->Arg(3000);
BENCHMARK(BM_FormatIndented)->Arg(16)->Arg(3000);
BENCHMARK(BM_FormatIndentedViewFormat)->Arg(16)->Arg(3000);
BENCHMARK(BM_CBasicFormattedString)->Arg(16)->Arg(3000);
BENCHMARK(BM_CU16FormattedString)->Arg(16)->Arg(3000);
BENCHMARK(BM_StdStringFromSnprintf)->Arg(16)->Arg(3000);
BENCHMARK(BM_CSafeStringFromFormatted)->Arg(16)->Arg(3000);

BENCHMARK_MAIN();
