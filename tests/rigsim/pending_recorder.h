// A kept request's ending as the simulated-stack tests watch it: the recorder
// the controller finishes the request through, and what it wrote. `done` is
// set last, so the outcome is complete once another thread sees it.
#pragma once

#include <rigsim/controller.h>

#include <atomic>

namespace rigsim::testing {

struct Ending {
  std::atomic<bool> done{false};
  IoOutcome outcome;
  explicit operator bool() const { return done.load(std::memory_order_acquire); }
  const IoOutcome* operator->() const { return &outcome; }
};

class Recorder : public PendingIo {
 public:
  explicit Recorder(Ending* out) : out_(out) {}
  void Finish(const IoOutcome& outcome) override {
    out_->outcome = outcome;
    out_->done.store(true, std::memory_order_release);
  }

 private:
  Ending* out_;
};

}  // namespace rigsim::testing
