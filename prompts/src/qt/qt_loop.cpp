/*
 * Runs the dispatcher's tasks and timers on the Qt GUI thread by tying them to one context object.
 * Start creates that object and must come first; Stop takes it away and deletes it on the GUI
 * thread, which ends its timers and drops calls still queued.
 */
#include "qt_loop.h"

#include <platform/clock.h>
#include <platform/event.h>

#include <QApplication>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace promptkit {

namespace {

int ScaledInterval(uint32_t ms) {
  // Logical milliseconds to real ones, so KX_TIME_SCALE speeds the ticks too.
  const double real = std::llround(static_cast<double>(ms) * kx::platform::TimeScale());
  // With a scale of 0.5, 50 ms becomes 25; 4294967295 ms at scale 1 is cut to 2147483647, the
  // largest value a 32-bit int holds.
  return static_cast<int>(std::clamp(real, 0.0, 2147483647.0));
}

}  // namespace

CQtPromptLoop::~CQtPromptLoop() { Stop(); }

bool CQtPromptLoop::Start() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr || QThread::currentThread() != app->thread()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_context == nullptr) {
    m_context = new QObject();
    m_thread = app->thread();
  }
  return true;
}

void CQtPromptLoop::Stop() {
  QObject* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    context = m_context;
    // Clearing the pointer under the lock makes later posts fail and a second Stop return at once.
    m_context = nullptr;
  }
  if (context == nullptr) return;
  auto dispose = [this, context] {
    m_timers.clear();  // the timers are the context's children
    delete context;    // drops the queued calls that never ran
  };
  if (QThread::currentThread() == context->thread()) {
    dispose();
    return;
  }
  // Widgets and their timers belong to the GUI thread: end them there.
  kx::platform::Event done(kx::platform::ResetMode::Manual);
  // Queued on the application, not on the context, which dispose deletes. The wait keeps the
  // locals captured by reference alive.
  if (QMetaObject::invokeMethod(
          qApp, [&] { dispose(); done.Set(); }, Qt::QueuedConnection)) {
    done.Wait(kx::platform::kInfinite);
  }
}

bool CQtPromptLoop::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_context == nullptr) return false;
  // Queued while the lock is held, so Stop cannot delete the context between the check and the
  // call.
  return QMetaObject::invokeMethod(m_context, std::move(task), Qt::QueuedConnection);
}

uint64_t CQtPromptLoop::StartTimer(uint32_t ms, bool repeat, std::function<void()> callback) {
  if (m_context == nullptr) return 0;
  auto* timer = new QTimer(m_context);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setSingleShot(!repeat);
  timer->setInterval(ScaledInterval(ms));
  const uint64_t id = m_nextTimerId++;
  m_timers[id] = timer;
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, repeat, callback] {
    // Forgotten before the callback, so a one-shot timer's id is already unknown if the callback
    // stops it.
    if (!repeat) ForgetTimer(id);
    callback();
  });
  timer->start();
  return id;
}

void CQtPromptLoop::StopTimer(uint64_t id) { ForgetTimer(id); }

void CQtPromptLoop::ForgetTimer(uint64_t id) {
  auto it = m_timers.find(id);
  if (it == m_timers.end()) return;
  it->second->stop();
  it->second->deleteLater();  // it may be the timer whose signal is running
  m_timers.erase(it);
}

bool CQtPromptLoop::IsLoopThread() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_thread != nullptr && QThread::currentThread() == m_thread;
}

}  // namespace promptkit
