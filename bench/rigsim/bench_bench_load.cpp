// Loading a large bench file: the bench reader and the bench built from it,
// beside a plain JSON parse of the same text (the least any reader must do),
// at 10,000 and 100,000 devices. The time per device must stay flat as the
// count grows: a lookup by name that walks the devices makes it grow with
// the count.
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A bench with `devices` descriptor-set devices, most of them copies of the
// first; every hundredth is a four-port hub holding four of them, and the
// hubs hang on one another in chains of three, eight chains on the
// controller's ports and the others spare.
std::string BenchText(int devices) {
  std::string text = R"({ "controllers": [ { "name": "Bench load", "ports": [ )";
  const int hubs = devices / 100;
  int rootHubs = 0;
  for (int h = 0; h < hubs && rootHubs < 8; h += 3) ++rootHubs;  // the other chains are spares
  for (int p = 0; p < rootHubs; ++p) {
    if (p != 0) text += ", ";
    text += R"({ "protocol": "usb2", "device": "hub)" + std::to_string(p * 3) + "\" }";
  }
  text += R"( ] } ], "devices": { )";
  text += R"("d0": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01",
            "configurations": ["09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00"] } })";
  int next = 1;
  for (int h = 0; h < hubs; ++h) {
    text += ", \"hub" + std::to_string(h) + R"(": { "speed": "HS", "model": "hub", "hub": { "ports": 4, "downstream": { )";
    int port = 1;
    if (h % 3 != 2 && h + 1 < hubs) text += "\"" + std::to_string(port++) + "\": \"hub" + std::to_string(h + 1) + "\", ";
    for (; port <= 4; ++port) {
      text += "\"" + std::to_string(port) + "\": \"d" + std::to_string(next++) + "\"";
      if (port < 4) text += ", ";
    }
    text += R"( } }, "descriptors": { "device": "12 01 00 02 09 00 01 40 5C 7A 11 48 00 01 00 00 00 01",
              "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"] } })";
  }
  for (int d = 1; d < devices - hubs; ++d) text += ", \"d" + std::to_string(d) + R"(": { "base": "d0" })";
  text += " } }";
  return text;
}

class BenchFile {
 public:
  explicit BenchFile(int devices)
      : path_(std::filesystem::temp_directory_path() /
              ("bench-load-" + std::to_string(::getpid()) + "-" + std::to_string(devices) + ".json")) {
    text_ = BenchText(devices);
    std::ofstream(path_) << text_;
  }
  ~BenchFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& Path() const { return path_; }
  const std::string& Text() const { return text_; }

 private:
  std::filesystem::path path_;
  std::string text_;
};

void BM_ParseJsonOnly(benchmark::State& state) {
  const BenchFile file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(file.Text().c_str());
    benchmark::DoNotOptimize(document.HasParseError());
  }
}
BENCHMARK(BM_ParseJsonOnly)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ReadBenchFile(benchmark::State& state) {
  const BenchFile file(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(rigsim::ReadBenchFile(file.Path()).devices.size());
}
BENCHMARK(BM_ReadBenchFile)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_LoadBench(benchmark::State& state) {
  const BenchFile file(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(rigsim::Bench::Load(file.Path())->ControllerCount());
}
BENCHMARK(BM_LoadBench)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
