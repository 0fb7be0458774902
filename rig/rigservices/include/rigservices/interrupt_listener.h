// Keeps 32 wait-for-interrupt requests outstanding on a controller's
// overlapped handle from a thread of its own, queues every interrupt result
// in the order the requests were issued, and hands them to a test one by one.
//
//   CInterruptListener listener(channel);
//   listener.Start();
//   uint32_t value = 0;
//   if (listener.WaitForResult(100, value) == 0) { /* one interrupt */ }
//   listener.Stop();  // cancels what is outstanding and joins the thread
#pragma once

#include <rigservices/ts_types.h>

#include <drvchannel/devioctl.h>
#include <platform/event.h>
#include <platform/export.h>
#include <platform/thread.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class KX_EXPORT CInterruptListener {
 public:
  static constexpr size_t kSlots = 32;

  explicit CInterruptListener(CXHCIDevIOCTL* channel);
  ~CInterruptListener();
  CInterruptListener(const CInterruptListener&) = delete;
  CInterruptListener& operator=(const CInterruptListener&) = delete;

  // 0x80000000 when the listener is not valid or already has a thread.
  RETURN_CODE Start();
  // Ends the thread (its outstanding requests end aborted) and joins it. 0.
  RETURN_CODE Stop();
  // The oldest result not yet taken: 0, or 0x80005001 when none came within
  // `milliseconds`, or 0x80000000 when the listener has no thread.
  RETURN_CODE WaitForResult(uint32_t milliseconds, uint32_t& result);

  bool IsValid() const { return m_bValid; }
  bool IsRunning() const { return m_Thread.Joinable(); }

 private:
  struct RequestSlot;
  void ListenerThread() noexcept;
  void Listen(std::array<RequestSlot, kSlots>& slots);
  void Push(uint32_t value);

  CXHCIDevIOCTL* m_pChannel;
  bool m_bValid = true;
  kx::platform::Thread m_Thread;
  kx::platform::Event m_StopEvent{kx::platform::ResetMode::Auto};
  kx::platform::Event m_ResultEvent{kx::platform::ResetMode::Auto};
  std::array<kx::platform::Event, kSlots> m_SlotEvents;
  std::mutex m_Lock;
  std::deque<uint32_t> m_Queue;
};
