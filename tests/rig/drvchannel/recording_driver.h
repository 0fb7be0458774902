// A driver object for the channel tests: records every request (code,
// handle, bytes, output size) and answers it as the test scripted, at once or
// later from the test's own thread.
#pragma once

#include <drvchannel/devioctl.h>
#include <platform/clock.h>
#include <platform/devio.h>
#include <platform/event.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace drvtest {

namespace devio = kx::platform::devio;

struct Recorded {
  uint32_t code = 0;
  devio::Handle handle = devio::kInvalidHandle;
  std::vector<uint8_t> input;
  std::vector<uint8_t> directInput;
  uint32_t outputCapacity = 0;
  bool overlapped = false;
};

struct Answer {
  uint32_t status = devio::kErrorSuccess;
  std::optional<std::vector<uint8_t>> output;  // absent: echo the input
  bool keep = false;                           // leave it pending for the test
};

inline Answer Keep() {
  Answer a;
  a.keep = true;
  return a;
}
inline Answer Reply(std::vector<uint8_t> output) {
  Answer a;
  a.output = std::move(output);
  return a;
}
inline Answer Fail(uint32_t status, std::optional<std::vector<uint8_t>> output = std::nullopt) {
  Answer a;
  a.status = status;
  a.output = std::move(output);
  return a;
}

class RecordingDriver : public devio::DeviceDriver {
 public:
  uint32_t OnOpen(std::string_view path, devio::Handle, bool) override {
    std::lock_guard lock(mutex_);
    ++opens;
    return refusedPaths.count(std::string(path)) ? 5u : 0u;
  }
  void OnClose(devio::Handle) override {
    std::lock_guard lock(mutex_);
    ++closes;
  }

  void OnIoControl(const std::shared_ptr<devio::IoRequest>& request) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      log.push_back({request->Code(), request->FileHandle(),
                     std::vector<uint8_t>(request->Input().begin(), request->Input().end()),
                     std::vector<uint8_t>(request->DirectInput().begin(), request->DirectInput().end()),
                     request->OutputCapacity(), request->IsOverlapped()});
      if (auto it = answers.find(request->Code()); it != answers.end()) answer = it->second;
      if (answer.keep) {
        kept.push_back(request);
        arrived.Set();
        return;
      }
    }
    if (request->Method() == devio::kMethodInDirect) {
      request->CompleteWithCount(answer.status, request->OutputCapacity());
    } else {
      request->Complete(answer.status, answer.output ? std::span<const uint8_t>(*answer.output) : request->Input());
    }
  }

  // The next request left pending, waiting up to 5 s (logical) for it.
  static uint32_t RealSecondsAsLogicalMs(double seconds) {
    const double ms = seconds * 1000.0 / kx::platform::TimeScale();
    return ms >= 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(ms);
  }

  std::shared_ptr<devio::IoRequest> TakeKept() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!kept.empty()) {
          auto r = kept.front();
          kept.pop_front();
          return r;
        }
      }
      // Bounded in real time (about 10 s whatever the test's time scale), so a
      // loaded machine that is slow to issue the request does not fail the test.
      if (!arrived.Wait(RealSecondsAsLogicalMs(10))) return nullptr;
    }
  }

  Recorded Last() {
    std::lock_guard lock(mutex_);
    return log.empty() ? Recorded{} : log.back();
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return log.size();
  }
  void Script(uint32_t code, Answer answer) {
    std::lock_guard lock(mutex_);
    answers[code] = std::move(answer);
  }

  std::map<uint32_t, Answer> answers;
  std::vector<Recorded> log;
  std::deque<std::shared_ptr<devio::IoRequest>> kept;
  std::map<std::string, bool> refusedPaths;
  int opens = 0;
  int closes = 0;
  kx::platform::Event arrived{kx::platform::ResetMode::Auto};

 private:
  std::mutex mutex_;
};

// Registers `count` instances of the test driver's interface, all served by one driver.
inline std::vector<devio::DeviceInterfaceRegistration> RegisterControllers(
    const std::shared_ptr<RecordingDriver>& driver, int count) {
  std::vector<devio::DeviceInterfaceRegistration> regs;
  for (int i = 0; i < count; ++i) {
    regs.push_back(devio::RegisterDeviceInterface(
        {CXHCIDevIOCTL::Guid, "\\\\?\\pci#ven_sim&dev_xhci#" + std::to_string(i), "Simulated xHCI " + std::to_string(i),
         "xHCI test driver"},
        driver));
  }
  return regs;
}

}  // namespace drvtest
