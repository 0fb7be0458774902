// Parsing typical report descriptors: descriptors per second of
// iExtParseDescriptor (without usage tables, and with the test usage tables,
// which every parse reads anew), side by side with a reference walk that only
// steps over prefix and data bytes. After the run the parse-to-walk ratios
// are printed, and the heap allocations per parse are counted by a replaced
// operator new.
#include <benchmark/benchmark.h>

#include <reportdefreader/ReportDefReader.h>

#include "descriptors.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "counting_new.h"

namespace {

using reportdef_test::Bytes;

// A game pad: hat switch, 16 buttons, four axes, and a vendor feature report.
const Bytes kGamePad = {
    0x05, 0x01, 0x09, 0x05, 0xA1, 0x01,                    // Generic Desktop, Game Pad, Application
    0x85, 0x01,                                            //   Report ID (1)
    0x09, 0x39, 0x15, 0x00, 0x25, 0x07, 0x35, 0x00,        //   Hat switch, logical 0-7, physical 0-315
    0x46, 0x3B, 0x01, 0x65, 0x14, 0x75, 0x04, 0x95, 0x01,  //   degrees, 4 bits
    0x81, 0x42,                                            //   Input (Variable, Null State)
    0x65, 0x00, 0x75, 0x04, 0x95, 0x01, 0x81, 0x01,        //   padding
    0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x10, 0x81, 0x02,                    //   16 buttons
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x09, 0x35,
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,  // X, Y, Z, Rz
    0x06, 0x00, 0xFF, 0x09, 0x20, 0x85, 0x02, 0x75, 0x08, 0x95, 0x07, 0xB1, 0x02,  // vendor feature
    0xC0,
};

const std::vector<Bytes>& Descriptors() {
  static const std::vector<Bytes> set = {reportdef_test::kBootKeyboard, reportdef_test::kBootMouse,
                                         reportdef_test::kCompositeWithReportIds, reportdef_test::kVendorDefined,
                                         kGamePad};
  return set;
}

std::map<std::string, double> g_rates;  // descriptors per second by benchmark

template <class Step>
void RunOverDescriptors(benchmark::State& state, Step step) {
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (const Bytes& descriptor : Descriptors()) benchmark::DoNotOptimize(step(descriptor));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const double parsed = static_cast<double>(state.iterations() * Descriptors().size());
  state.SetItemsProcessed(static_cast<int64_t>(parsed));
  state.counters["descriptors/s"] = benchmark::Counter(parsed, benchmark::Counter::kIsRate);
  state.counters["allocs/descriptor"] = static_cast<double>(allocations) / parsed;
}

// Steps over prefix and data bytes and counts the items; checks nothing.
void BM_ReferenceItemWalk(benchmark::State& state) {
  RunOverDescriptors(state, [](const Bytes& descriptor) {
    uint64_t items = 0;
    for (std::size_t at = 0; at < descriptor.size(); at += 1u + (0x4210u >> ((descriptor[at] & 3u) * 4) & 0xFu)) ++items;
    return items;
  });
}

int32_t ParseOnce(const Bytes& descriptor, std::vector<PARSER_RESPONSE_STRUCT>& records) {
  const uint32_t length = static_cast<uint32_t>(descriptor.size());
  uint32_t capacity = static_cast<uint32_t>(records.size());
  uint64_t cookie = 0;
  return iExtParseDescriptor(nullptr, descriptor.data(), &length, records.data(), &capacity, &cookie);
}

void RunParse(benchmark::State& state) {
  std::vector<PARSER_RESPONSE_STRUCT> records(256);
  RunOverDescriptors(state, [&](const Bytes& descriptor) {
    const int32_t result = ParseOnce(descriptor, records);
    if (result < 0) std::abort();
    return result;
  });
}

void BM_ParseWithoutUsageTables(benchmark::State& state) { RunParse(state); }

// The test usage tables in a folder of their own, the working folder while
// the benchmark runs.
void BM_ParseWithUsageTables(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path previous = fs::current_path();
  const fs::path folder = fs::temp_directory_path() / ("bench_reportdef_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  for (const auto& file : fs::directory_iterator(KX_USAGE_TABLE_FIXTURES)) {
    fs::copy_file(file.path(), folder / file.path().filename(), fs::copy_options::overwrite_existing);
  }
  fs::current_path(folder);
  RunParse(state);
  fs::current_path(previous);
  fs::remove_all(folder);
}

// Keeps each benchmark's rate for the ratios printed at the end.
class RateKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("descriptors/s");
      if (rate != run.counters.end() && run.run_type == Run::RT_Iteration) g_rates[run.benchmark_name()] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_ReferenceItemWalk);
BENCHMARK(BM_ParseWithoutUsageTables);
BENCHMARK(BM_ParseWithUsageTables);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto walk = g_rates.find("BM_ReferenceItemWalk");
  if (walk == g_rates.end() || walk->second <= 0) return 0;
  for (const auto& [name, rate] : g_rates) {
    if (name == walk->first) continue;
    std::printf("%s: %.1fx slower than the reference item walk\n", name.c_str(), walk->second / rate);
  }
  return 0;
}
