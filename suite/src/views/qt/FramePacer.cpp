// Redraws paced to a frame rate: merged requests, one drawing per interval.
#include <planreader/views/qt/FramePacer.h>

#include <benchcore/AppState.h>

#include "ViewGuard.h"

#include <utility>

namespace {

// Frames are paced for the person watching, so on real time: the run's clock
// may stand still or race ahead (virtual time) and would pace nothing.
std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }
std::atomic<CFramePacer::Clock> g_clock{&SteadyNow};

std::chrono::steady_clock::time_point Now() { return g_clock.load(std::memory_order_relaxed)(); }

}  // namespace

void CFramePacer::SetClockForTesting(Clock clock) { g_clock = clock != nullptr ? clock : &SteadyNow; }

CFramePacer::CFramePacer(QObject* owner, std::function<void()> draw) : QObject(owner), m_Draw(std::move(draw)) {
  m_Timer.setSingleShot(true);
  QObject::connect(&m_Timer, &QTimer::timeout, this, [this] { Draw(); });
}

std::chrono::milliseconds CFramePacer::FrameInterval(uint32_t hertz) {
  if (hertz == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds((1000 + hertz - 1) / hertz);
}

void CFramePacer::Request() {
  // One queued call covers every request until it has drawn.
  if (m_Pending.exchange(true)) return;
  QMetaObject::invokeMethod(this, [this] { DrawWhenDue(); }, Qt::QueuedConnection);
}

void CFramePacer::Flush() {
  if (!m_Pending.load()) return;
  m_Timer.stop();
  Draw();
}

void CFramePacer::DrawWhenDue() {
  if (!m_Pending.load() || m_Timer.isActive()) return;  // drawn by a flush, or a frame already waits
  const auto interval = FrameInterval(CAppState::KXDisplayFrameRate());
  const auto since = Now() - m_LastDrawn;
  if (since >= interval) {
    Draw();
    return;
  }
  m_Timer.start(std::chrono::ceil<std::chrono::milliseconds>(interval - since));
}

void CFramePacer::Draw() {
  // Cleared first: a request made while drawing queues the next frame.
  m_Pending = false;
  m_LastDrawn = Now();
  if (m_Draw) kx::views::Guarded("a paced redraw", m_Draw);
}
