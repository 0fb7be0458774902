// Helpers shared by the platform tests: scratch folders, environment
// overrides and runs of this test program in a child process.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx::platform::testing {

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of
// the object, then puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Child-process checks are DISABLED_ tests run only through RunTestInChild:
// they end with ExitChildTest(), which reports kChildPassed when no
// expectation failed, so that a filter that matched nothing cannot pass.
constexpr int kChildPassed = 42;
[[noreturn]] void ExitChildTest();

// Runs one test of this program in a fresh process with extra environment
// variables; returns its exit status (or -1 when it did not exit normally).
int RunTestInChild(const std::string& fullTestName,
                   const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace kx::platform::testing
