// Scenarios on virtual time: a fixture that switches it on with the test's
// own thread taking part, and a trace of what happened at which logical time.
#pragma once

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace kx::platform::testing {

// Lines "what@ms", ms counted in logical time from the trace's start.
class Trace {
 public:
  Trace() : startMs_(MonotonicMs()) {}
  void Log(const std::string& what) {
    const uint64_t at = MonotonicMs() - startMs_;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(what + "@" + std::to_string(at));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  uint64_t ElapsedMs() const { return MonotonicMs() - startMs_; }

 private:
  const uint64_t startMs_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Virtual time on for the test; the test's thread takes part, so nothing
// jumps while it sets a scenario up.
class VirtualTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetVirtualTimeForTesting(true);
    self_ = ThreadRegistration::ForCurrentThread("test body");
  }
  void TearDown() override {
    self_ = ThreadRegistration();
    SetVirtualTimeForTesting(false);
  }

  ThreadRegistration self_;
};

}  // namespace kx::platform::testing
