#include <promptkit/prompt_loop.h>

#include <platform/clock.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace promptkit {

IPromptLoop::~IPromptLoop() = default;

CThreadPromptLoop::CThreadPromptLoop() = default;

CThreadPromptLoop::~CThreadPromptLoop() { Stop(); }

bool CThreadPromptLoop::Start() {
  if (m_running) return true;
  m_stop = false;
  m_running = true;
  try {
    m_thread = kx::platform::Thread("prompt loop", [this] { Run(); });
  } catch (const std::exception&) {
    m_running = false;
    return false;
  }
  m_loopThread = m_thread.GetId();
  return true;
}

void CThreadPromptLoop::Stop() {
  if (!m_running.exchange(false)) return;
  m_stop = true;
  m_wake.Set();
  if (std::this_thread::get_id() == m_thread.GetId()) {
    m_thread.Detach();  // stopping from inside a task: the thread ends after it
  } else {
    m_thread.Join();
  }
  m_loopThread = std::thread::id();  // a later thread may be given the same id
  std::deque<std::function<void()>> tasks;
  std::map<uint64_t, Timer> timers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    tasks.swap(m_tasks);
    timers.swap(m_timers);
  }
  // Dropped here, outside the lock: a task's captures may wake its waiter.
}

bool CThreadPromptLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running || m_stop) return false;
    m_tasks.push_back(std::move(task));
  }
  m_wake.Set();
  return true;
}

uint64_t CThreadPromptLoop::StartTimer(uint32_t ms, bool repeat, std::function<void()> callback) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    id = m_nextTimerId++;
    m_timers[id] = Timer{kx::platform::MonotonicMs() + ms, std::max<uint32_t>(ms, 1), repeat, std::move(callback)};
  }
  m_wake.Set();
  return id;
}

void CThreadPromptLoop::StopTimer(uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_timers.find(id);
  if (it == m_timers.end()) return;
  dropped = std::move(it->second.callback);
  m_timers.erase(it);
}

bool CThreadPromptLoop::IsLoopThread() const { return m_loopThread.load() == std::this_thread::get_id(); }

void CThreadPromptLoop::Run() {
  m_loopThread = std::this_thread::get_id();
  while (!m_stop) {
    RunDueTimers();
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tasks.empty() || m_stop) break;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
      }
      try {
        task();
      } catch (...) {
        // Nothing escapes the loop thread; a failing task has already
        // reported through its own result.
      }
    }
    if (m_stop) break;
    m_wake.Wait(MsToNextTimer());
  }
}

void CThreadPromptLoop::RunDueTimers() {
  const uint64_t now = kx::platform::MonotonicMs();
  std::vector<uint64_t> due;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [id, timer] : m_timers) {
      if (timer.due <= now) due.push_back(id);
    }
  }
  for (uint64_t id : due) {
    std::function<void()> callback;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_timers.find(id);
      if (it == m_timers.end() || m_stop) continue;  // stopped by an earlier callback
      Timer& timer = it->second;
      callback = timer.callback;  // a copy: the callback may stop its own timer
      if (timer.repeat) {
        // Late ticks coalesce into one, as a window timer's do.
        timer.due = std::max(timer.due + timer.period, now + 1);
      } else {
        m_timers.erase(it);
      }
    }
    try {
      callback();
    } catch (...) {
    }
  }
}

uint32_t CThreadPromptLoop::MsToNextTimer() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_timers.empty()) return kx::platform::kInfinite;
  uint64_t next = UINT64_MAX;
  for (const auto& entry : m_timers) next = std::min(next, entry.second.due);
  const uint64_t now = kx::platform::MonotonicMs();
  if (next <= now) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(next - now, kx::platform::kInfinite - 1));
}

}  // namespace promptkit
