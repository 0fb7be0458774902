// Report assembly at the end of a run of 1,000 tests with 20 lines each:
// CreateReportFile (head, every entry's heading, the lines of every page read
// back and copied), beside writing the finished report's bytes with one
// fwrite (the floor: the bytes alone) and beside copying the pages with
// line-by-line iostreams (what a plain reader of the pages would do).
// Then runs of 10,000 and 100,000 tests of two lines each, every 50th test
// failed: the report must take time linear in the run's size, so the
// "per_test" counter of both sizes stays the same (as the one fwrite's does),
// for the assembly alone and for the report's whole life in the run.
#include <benchcore/AppState.h>
#include <benchcore/TestLog.h>
#include <benchcore/TestSuiteLog.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kTests = 1000;
constexpr int kLinesPerTest = 20;

// One run's report with its pages, made once for every benchmark of its size.
class Run {
 public:
  static Run& Get(int tests = kTests, int linesPerTest = kLinesPerTest) {
    static std::map<std::pair<int, int>, std::unique_ptr<Run>> runs;
    std::unique_ptr<Run>& run = runs[{tests, linesPerTest}];
    if (!run) run.reset(new Run(tests, linesPerTest));
    return *run;
  }
  ~Run() {
    report_.reset();
    fs::remove_all(folder_);
  }

  CTestSuiteLog& Report() { return *report_; }
  const std::string& Bytes() const { return bytes_; }
  const fs::path& Folder() const { return folder_; }

 private:
  Run(int tests, int linesPerTest) {
    folder_ = fs::temp_directory_path() /
              ("bench_report_" + std::to_string(::getpid()) + "_" + std::to_string(tests));
    fs::remove_all(folder_);
    // The app state reads the documents folder once, so a later size's report
    // may land in the first size's folder: this one must exist on its own.
    fs::create_directories(folder_);
    ::setenv("XDG_DOCUMENTS_DIR", folder_.c_str(), 1);
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    report_ = std::make_unique<CTestSuiteLog>("Bench Suite", "USB3KX", nullptr, true, "Tarkel");
    report_->SetSuiteName("Bench Suite");
    for (int t = 0; t < tests; ++t) {
      CTestLog& entry = report_->AddTestLog(("TD_9_" + std::to_string(t) + "_DescriptorTest").c_str());
      entry.IsActualTest(true);
      entry.GenerateTempHeader();
      for (int l = 0; l < linesPerTest; ++l) {
        const bool fails = t % 50 == 0 && l == linesPerTest - 1;
        const std::string text = "Step " + std::to_string(l) + ": GET_DESCRIPTOR wValue 0x0200 wLength 0x0009 on "
                                 "port 2-1 returned 9 bytes <as expected> & checked";
        entry.Write(fails ? TEST_STATUS_FAIL : TEST_STATUS_INFO, text.c_str(), nullptr);
        if (fails) entry.IncrFailures(); else entry.IncrInfo();
      }
      entry.TestStatus(t % 50 == 0 ? TEST_STATUS_FAIL : TEST_STATUS_SUCCESS);
      entry.Close();
    }
    report_->CreateReportFile();
    std::ifstream in(report_->GetReportFilePath(), std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path folder_;
  std::unique_ptr<CTestSuiteLog> report_;
  std::string bytes_;
};

bool WriteAll(const fs::path& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

void BM_CreateReportFile(benchmark::State& state) {
  Run& run = Run::Get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(run.Report().CreateReportFile());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(run.Bytes().size()));
  state.counters["report_bytes"] = static_cast<double>(run.Bytes().size());
}
BENCHMARK(BM_CreateReportFile)->Unit(benchmark::kMillisecond);

void BM_ReferenceOneFwrite(benchmark::State& state) {
  Run& run = Run::Get();
  const fs::path path = run.Folder() / "reference.html";
  for (auto _ : state) {
    if (!WriteAll(path, run.Bytes())) {
      state.SkipWithError("cannot write the reference file");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(run.Bytes().size()));
}
BENCHMARK(BM_ReferenceOneFwrite)->Unit(benchmark::kMillisecond);

void BM_ReferenceGetlineCopy(benchmark::State& state) {
  Run& run = Run::Get();
  const fs::path path = run.Folder() / "getline.html";
  for (auto _ : state) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line;
    // The entries' pages lie one after another in one file.
    std::ifstream pages(run.Report().TestLogAt(0).TestFileName().c_str(), std::ios::binary);
    while (std::getline(pages, line)) out << line << '\n';
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(run.Bytes().size()));
}
BENCHMARK(BM_ReferenceGetlineCopy)->Unit(benchmark::kMillisecond);

// ---- linear in the run's size ----

constexpr int kLargeRunLines = 2;

void PerTest(benchmark::State& state) {
  state.counters["per_test"] = benchmark::Counter(static_cast<double>(state.iterations()) * state.range(0),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CreateReportFileOfLargeRun(benchmark::State& state) {
  Run& run = Run::Get(static_cast<int>(state.range(0)), kLargeRunLines);
  for (auto _ : state) benchmark::DoNotOptimize(run.Report().CreateReportFile());
  PerTest(state);
  state.counters["report_bytes"] = static_cast<double>(run.Bytes().size());
}
BENCHMARK(BM_CreateReportFileOfLargeRun)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The report's whole life in a run of that size: the run folder, every
// entry added with its head and two lines and closed (as the engine and the
// logger do it, each line on disk when written), the report assembled and the
// pages deleted. Linear too: "per_test" stays the same at both sizes.
void BM_WholeReportOfLargeRun(benchmark::State& state) {
  const int tests = static_cast<int>(state.range(0));
  Run::Get();  // the Documents folder of the reports
  const std::string line = "Step 0: GET_DESCRIPTOR wValue 0x0200 wLength 0x0009 on port 2-1 returned 9 bytes";
  for (auto _ : state) {
    CTestSuiteLog report("Whole Report", "USB3KX", nullptr, true, "Tarkel");
    for (int t = 0; t < tests; ++t) {
      CTestLog& entry = report.AddTestLog("TD_9_DescriptorTest");
      entry.IsActualTest(true);
      entry.GenerateTempHeader();
      for (int l = 0; l < kLargeRunLines; ++l) entry.Write(TEST_STATUS_INFO, line.c_str(), nullptr);
      entry.Close();
    }
    benchmark::DoNotOptimize(report.CreateReportFile());
    report.AttemptDeleteTempFiles();
    state.PauseTiming();
    fs::remove_all(report.GetLogDirectoryName().c_str());
    state.ResumeTiming();
  }
  PerTest(state);
}
BENCHMARK(BM_WholeReportOfLargeRun)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The reference: the same run's finished report written with one fwrite.
void BM_ReferenceOneFwriteOfLargeRun(benchmark::State& state) {
  Run& run = Run::Get(static_cast<int>(state.range(0)), kLargeRunLines);
  const fs::path path = run.Folder() / "reference.html";
  for (auto _ : state) {
    if (!WriteAll(path, run.Bytes())) {
      state.SkipWithError("cannot write the reference file");
      return;
    }
  }
  PerTest(state);
}
BENCHMARK(BM_ReferenceOneFwriteOfLargeRun)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
