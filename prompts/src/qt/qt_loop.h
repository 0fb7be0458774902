// The dispatcher's loop on the Qt GUI thread: posted tasks are queued calls on
// a context object, timers are QTimers scaled by the platform's time scale.
#pragma once

#include <promptkit/prompt_loop.h>

#include <QObject>
#include <QTimer>

#include <map>
#include <mutex>

namespace promptkit {

class CQtPromptLoop final : public IPromptLoop {
 public:
  CQtPromptLoop() = default;
  ~CQtPromptLoop() override;
  bool Start() override;  // needs a QApplication and its thread
  void Stop() override;
  bool Post(std::function<void()> task) override;
  uint64_t StartTimer(uint32_t ms, bool repeat, std::function<void()> callback) override;
  void StopTimer(uint64_t id) override;
  bool IsLoopThread() const override;

 private:
  void ForgetTimer(uint64_t id);

  mutable std::mutex m_mutex;  // guards m_context against Post from other threads
  QObject* m_context = nullptr;
  QThread* m_thread = nullptr;
  std::map<uint64_t, QTimer*> m_timers;  // GUI thread only
  uint64_t m_nextTimerId = 1;
};

}  // namespace promptkit
