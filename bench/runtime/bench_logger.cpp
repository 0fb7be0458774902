// Logger throughput: lines per second through a console logger that writes a
// log file, side by side with plain buffered fprintf of the same lines, with
// fprintf flushed after every line (what keeps the logger's file complete when
// the process dies), and with the same two copies written by hand.
//
// The console copy of each line goes to the standard error stream, which is
// pointed at /dev/null while the benchmark runs so that the terminal does not
// dominate the measurement.
#include <benchcore/AppState.h>
#include <benchcore/Logger.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path LogPath(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string("bench_logger_") + std::to_string(::getpid()) + name);
}

// Points stderr at /dev/null for the life of the object.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

constexpr const char* kPort = "2-1";

void BM_ConsoleLogger(benchmark::State& state) {
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  const auto path = LogPath("_console.log");
  std::filesystem::remove(path);
  {
    QuietStderr quiet;
    KXLoggerConsole logger(path.c_str());
    uint32_t i = 0;
    for (auto _ : state) {
      KXLogger::LogFormatted(&logger, TEST_STATUS_INFO, "Step %u: wValue 0x%08X on port %s", i, i * 2654435761u,
                             kPort);
      ++i;
    }
  }
  std::filesystem::remove(path);
  CAppState::CleanupAppState();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleLogger);

void BM_FprintfBuffered(benchmark::State& state) {
  const auto path = LogPath("_fprintf.log");
  std::FILE* file = std::fopen(path.c_str(), "a+");
  uint32_t i = 0;
  for (auto _ : state) {
    std::fprintf(file, "INFO    Step %u: wValue 0x%08X on port %s\n", i, i * 2654435761u, kPort);
    ++i;
  }
  std::fclose(file);
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfBuffered);

void BM_FprintfFlushedEachLine(benchmark::State& state) {
  const auto path = LogPath("_flushed.log");
  std::FILE* file = std::fopen(path.c_str(), "a+");
  uint32_t i = 0;
  for (auto _ : state) {
    std::fprintf(file, "INFO    Step %u: wValue 0x%08X on port %s\n", i, i * 2654435761u, kPort);
    std::fflush(file);
    ++i;
  }
  std::fclose(file);
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFlushedEachLine);

// The same two copies the console logger makes (a tagged line on stderr, the
// line flushed to the file), written by hand: the logger's own overhead is
// the difference to this one.
void BM_FprintfStderrAndFlushedFile(benchmark::State& state) {
  const auto path = LogPath("_both.log");
  std::FILE* file = std::fopen(path.c_str(), "a+");
  {
    QuietStderr quiet;
    uint32_t i = 0;
    for (auto _ : state) {
      std::fprintf(stderr, "INFO    Step %u: wValue 0x%08X on port %s\n", i, i * 2654435761u, kPort);
      std::fprintf(file, "INFO    Step %u: wValue 0x%08X on port %s\n", i, i * 2654435761u, kPort);
      std::fflush(file);
      ++i;
    }
  }
  std::fclose(file);
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfStderrAndFlushedFile);

}  // namespace

BENCHMARK_MAIN();
