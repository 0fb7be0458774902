// Nested waits through the device I/O layer in virtual time: a caller blocked
// in a request whose driver waits, on a thread of its own, for the device's
// answer or the request's time-out. The deadlines of both sides fire in the
// order of their logical times, every time.
#include <platform/devio.h>
#include <platform/event.h>
#include <platform/thread.h>

#include "../platform/virtual_time_support.h"

#include <gtest/gtest.h>

#include <list>
#include <optional>

namespace kx::platform::devio {
namespace {

using testing::Trace;
using testing::VirtualTimeTest;

const Guid kGuid = *ParseGuid("{5B1C0E11-7D2A-4F0B-9C3E-00000000A11E}");
constexpr uint32_t kCodeAsk = ControlCode(0x22, 0x900, kMethodBuffered, 0);
constexpr uint32_t kRequestTimeoutMs = 250;
constexpr uint32_t kNoAnswer = kInfinite;

// Serves each request on a service thread of its own: the thread waits for
// the device's answer up to the request's time-out, then completes.
class WaitingDriver : public DeviceDriver {
 public:
  explicit WaitingDriver(Trace& trace) : trace_(trace) {}
  ~WaitingDriver() override {
    for (Thread& t : services_) t.Join();
  }

  void OnIoControl(const std::shared_ptr<IoRequest>& request) override {
    services_.emplace_back("device service", [this, request] {
      if (answer_.Wait(kRequestTimeoutMs)) {
        trace_.Log("device answered");
        request->Complete(kErrorSuccess);
      } else {
        trace_.Log("request timed out");
        request->Complete(kErrorSemTimeout);
      }
    });
  }

  Event& Answer() { return answer_; }

 private:
  Trace& trace_;
  Event answer_{ResetMode::Manual};
  std::list<Thread> services_;
};

struct NestedCase {
  const char* name;
  uint32_t answerAfterMs;      // when the device answers (kNoAnswer: never)
  bool overlapped;             // the caller waits on its Overlapped's event
  uint32_t callerWaitMs;       // overlapped: the caller's own time-out on that event
  std::vector<std::string> expected;
};

const NestedCase kNestedCases[] = {
    {"SynchronousRequestTimesOutBeforeAnotherThreadsLaterDeadline", kNoAnswer, false, 0,
     {"request timed out@250", "caller: 121@250", "bystander@260"}},
    {"SynchronousRequestAnsweredBeforeItsTimeOut", 100, false, 0,
     {"device answered@100", "caller: 0@100", "bystander@260"}},
    {"OverlappedCallerSeesTheRequestTimeOutBeforeItsOwn", kNoAnswer, true, 1000,
     {"request timed out@250", "caller: 121@250", "bystander@260"}},
    {"OverlappedCallerGivesUpBeforeTheRequestTimesOut", kNoAnswer, true, 200,
     {"caller gave up@200", "request timed out@250", "bystander@260"}},
};

class DevIoNestedWaits : public VirtualTimeTest, public ::testing::WithParamInterface<NestedCase> {};

void Scenario(const NestedCase& c, Trace& trace) {
  auto driver = std::make_shared<WaitingDriver>(trace);
  DeviceInterfaceRegistration registration =
      RegisterDeviceInterface({kGuid, "\\\\?\\sim#nested", std::nullopt, std::nullopt}, driver);
  ASSERT_TRUE(registration.IsRegistered());
  const Handle handle = OpenDevice("\\\\?\\sim#nested", c.overlapped);
  ASSERT_NE(handle, kInvalidHandle);

  std::list<Thread> threads;
  threads.emplace_back("bystander", [&trace] {
    SleepMs(260);
    trace.Log("bystander");
  });
  if (c.answerAfterMs != kNoAnswer) {
    threads.emplace_back("device", [&c, &driver] {
      SleepMs(c.answerAfterMs);
      driver->Answer().Set();
    });
  }

  if (c.overlapped) {
    Event done(ResetMode::Manual);
    Overlapped overlapped(&done);
    EXPECT_FALSE(DeviceIoControl(handle, kCodeAsk, nullptr, 0, nullptr, 0, nullptr, &overlapped));
    EXPECT_EQ(LastError(), kErrorIoPending);
    if (done.Wait(c.callerWaitMs)) {
      trace.Log("caller: " + std::to_string(overlapped.status.load()));
    } else {
      trace.Log("caller gave up");
    }
    uint32_t bytes = 0;
    GetOverlappedResult(handle, &overlapped, &bytes, true);  // the request must end before its record goes
  } else {
    const bool ok = DeviceIoControl(handle, kCodeAsk, nullptr, 0, nullptr, 0, nullptr, nullptr);
    trace.Log("caller: " + std::to_string(ok ? kErrorSuccess : LastError()));
  }
  for (Thread& t : threads) t.Join();
  CloseDevice(handle);
}

TEST_P(DevIoNestedWaits, SameOrderEveryTime) {
  for (int run = 0; run < 25; ++run) {
    Trace trace;
    Scenario(GetParam(), trace);
    ASSERT_EQ(trace.Lines(), GetParam().expected) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DevIoNestedWaits, ::testing::ValuesIn(kNestedCases),
                         [](const ::testing::TestParamInfo<NestedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kx::platform::devio
