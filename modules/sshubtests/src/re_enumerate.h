// The device tree enumerated again however a test ends, shared by the tests
// that unplug, suspend or reset the hub under test.
#pragma once

#include <functional>

#include <benchcore/TestStatus.h>
#include <corekit/exceptions.h>

namespace sshub {

class ReEnumerateOnExit {
 public:
  // `reEnumerate` (may be empty) must outlive the guard.
  explicit ReEnumerateOnExit(const std::function<RETURN_CODE()>& reEnumerate) : reEnumerate_(reEnumerate) {}
  ~ReEnumerateOnExit() {
    if (!reEnumerate_) return;
    try {
      reEnumerate_();
    } catch (const KXRunTimeException&) {
      // An abort while enumerating: the next test's start finds out.
    }
  }
  ReEnumerateOnExit(const ReEnumerateOnExit&) = delete;
  ReEnumerateOnExit& operator=(const ReEnumerateOnExit&) = delete;

 private:
  const std::function<RETURN_CODE()>& reEnumerate_;
};

}  // namespace sshub
