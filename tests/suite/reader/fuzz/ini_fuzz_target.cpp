// Fuzz entry of the ini builder, in the form libFuzzer calls: one input is a
// set of up to eight ini files, separated by the byte 0x1E, written as
// f0.ini to f7.ini in a folder of their own; the build starts from f0.ini, so
// the files can include each other ("file=f3.ini") in any pattern, repeated
// and circular includes included.
//
// A finding is a crash, a sanitizer report, an exception, a build slower than
// its bound (includes must never multiply the work) or a result that
// contradicts itself (loaded with an error, or failed without one).
#include <planreader/reader/IniArgsBuilder.h>

#include <benchcore/IniArgs.h>
#include <platform/clock.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFiles = 8;
constexpr char kFileSeparator = '\x1E';
// Every input is at most 64 KiB: a linear build takes far less than this.
constexpr uint64_t kMaxBuildMs = 5000;

[[noreturn]] void Finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "ini fuzz finding: %s: %s\n", what, detail.c_str());
  std::abort();
}

// The folder the files are written to, which is also the current folder, so
// that a relative include names one of them.
struct Harness {
  Harness() {
    char pattern[] = "/tmp/kx-ini-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) Finding("set-up", "no temporary folder");
    folder = pattern;
    fs::current_path(folder);
  }
  ~Harness() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
};

Harness& TheHarness() {
  static Harness harness;
  return harness;
}

void WriteFiles(const Harness& harness, std::string_view input) {
  for (size_t i = 0; i < kMaxFiles; ++i) {
    const fs::path path = harness.folder / ("f" + std::to_string(i) + ".ini");
    std::error_code ignored;
    fs::remove(path, ignored);
    if (input.data() == nullptr) continue;
    const size_t end = input.find(kFileSeparator);
    std::ofstream(path, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.substr(0, end).size()));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Harness& harness = TheHarness();
  WriteFiles(harness, std::string_view(reinterpret_cast<const char*>(data), size));
  const uint64_t start = kx::platform::MonotonicMs();
  try {
    CIniArgsBuilder builder("f0.ini");
    if (builder.IniFileLoaded() != builder.LastError().empty()) {
      Finding("result", "loaded " + std::to_string(builder.IniFileLoaded()) + " with error \"" + builder.LastError() + "\"");
    }
    if (builder.LastIniFileOpened().empty()) Finding("result", "no last ini file");
    const std::string* value = nullptr;
    (void)builder.GetArg("Tarkel", "title", value);
  } catch (const std::exception& error) {
    Finding("exception", error.what());
  }
  const uint64_t took = kx::platform::MonotonicMs() - start;
  if (took > kMaxBuildMs) Finding("time", std::to_string(took) + " ms for one build");
  return 0;
}
