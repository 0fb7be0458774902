// Where the dispatcher runs: a thread that owns every prompt, with posted
// tasks and timers. The Qt host supplies the GUI thread's event loop; headless
// runs use CThreadPromptLoop, a thread of its own with no Qt at all. Qt-free.
#pragma once

#include <platform/event.h>
#include <platform/export.h>
#include <platform/thread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace promptkit {

class KX_EXPORT IPromptLoop {
 public:
  virtual ~IPromptLoop();
  virtual bool Start() = 0;
  // Ends the loop; pending tasks and timers are dropped (never run).
  virtual void Stop() = 0;
  // Queues `task` for the loop's thread; false when the loop does not run.
  virtual bool Post(std::function<void()> task) = 0;
  // Loop thread only. A timer of `ms` logical milliseconds (KX_TIME_SCALE applies).
  virtual uint64_t StartTimer(uint32_t ms, bool repeat, std::function<void()> callback) = 0;
  virtual void StopTimer(uint64_t id) = 0;
  virtual bool IsLoopThread() const = 0;
};

class KX_EXPORT CThreadPromptLoop final : public IPromptLoop {
 public:
  CThreadPromptLoop();
  ~CThreadPromptLoop() override;  // stops
  bool Start() override;
  void Stop() override;
  bool Post(std::function<void()> task) override;
  uint64_t StartTimer(uint32_t ms, bool repeat, std::function<void()> callback) override;
  void StopTimer(uint64_t id) override;
  bool IsLoopThread() const override;

 private:
  struct Timer {
    uint64_t due;  // logical ms
    uint32_t period;
    bool repeat;
    std::function<void()> callback;
  };
  void Run();
  void RunDueTimers();
  uint32_t MsToNextTimer();

  kx::platform::Thread m_thread;
  std::atomic<std::thread::id> m_loopThread{};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop{false};
  kx::platform::Event m_wake{kx::platform::ResetMode::Auto};
  std::mutex m_mutex;  // guards m_tasks and m_timers
  std::deque<std::function<void()>> m_tasks;
  std::map<uint64_t, Timer> m_timers;
  uint64_t m_nextTimerId = 1;
};

}  // namespace promptkit
