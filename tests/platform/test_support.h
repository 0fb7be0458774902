// Helpers shared by the platform tests: scratch folders, environment
// overrides and runs of this test program in a child process.
#pragma once

#include <kxtest/child_test.h>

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

// Child-process checks: see kxtest/child_test.h.
using kxtest::ChildTest;
using kxtest::ExitChildTest;
using kxtest::kChildPassed;
using kxtest::RunTestInChild;

}  // namespace kx::platform::testing
