// Redraws paced to a frame rate a person can read. A run asks for a redraw
// after every step, from its own thread, thousands of times a second; drawing
// each one would cost the run more than its tests. The pacer merges requests
// into frames: at most one queued call at a time, at most one drawing per
// frame interval of real time (CAppState::KXDisplayFrameRate; 0 draws every
// request at once), and a request is always followed by a drawing that sees
// everything before it, so the display ends exact.
#pragma once

#include <platform/export.h>

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

class KX_EXPORT CFramePacer final : public QObject {
 public:
  // `draw` runs on the thread of `owner` (which also owns the pacer).
  CFramePacer(QObject* owner, std::function<void()> draw);

  // Any thread: a drawing is due. Never waits.
  void Request();
  // The owner's thread: draws now when a request waits (the end of a run).
  void Flush();
  bool Pending() const { return m_Pending.load(); }

  // The interval between two drawings for a frame rate (0: none).
  static std::chrono::milliseconds FrameInterval(uint32_t hertz);

  // The real-time clock the pacing reads (null: the steady clock). Tests.
  using Clock = std::chrono::steady_clock::time_point (*)();
  static void SetClockForTesting(Clock clock);

 private:
  void DrawWhenDue();
  void Draw();

  std::function<void()> m_Draw;
  std::atomic<bool> m_Pending{false};  // a request not drawn yet
  QTimer m_Timer;
  std::chrono::steady_clock::time_point m_LastDrawn{};
};
