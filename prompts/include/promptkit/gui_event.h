// CTUGuiEvent: the event on which a thread waits for a prompt's answer, with
// two flags the prompt sets before it signals. Qt-free.
#pragma once

#include <platform/event.h>
#include <platform/export.h>
#include <promptkit/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

class KX_EXPORT CTUGuiEvent {
 public:
  // manualReset != 0 makes a manual-reset event; starts not signalled.
  explicit CTUGuiEvent(int manualReset = 0);
  ~CTUGuiEvent();

  // One event, one owner: a copy would let two objects close the same event.
  CTUGuiEvent(const CTUGuiEvent&) = delete;
  CTUGuiEvent& operator=(const CTUGuiEvent&) = delete;

  // 0x1004 when user input was received (even if the time-out flag is also
  // set), else 0x1005 when the prompt timed out, else 0; 0x80005001 when `ms`
  // (logical, kInfinite allowed) ran out; 0x80000000 without an event.
  RETURN_CODE WaitOnEvent(uint32_t ms);
  // A 0 ms wait: for an auto-reset event this also consumes the signal.
  bool IsEventSet();
  RETURN_CODE ClearEvent();   // flags are not touched
  RETURN_CODE SignalEvent();

  void UserInputReceived();
  void DialogTimedOut();
  bool WasUserInputReceived() const;
  bool HasDialogTimedOut() const;

  // For callers that wait on several objects (kx::platform::WaitForMultiple).
  kx::platform::Event* EventHandle() const;

 private:
  std::unique_ptr<kx::platform::Event> m_event;  // null when it could not be made
  std::atomic<bool> m_userInputReceived{false};
  std::atomic<bool> m_dialogTimedOut{false};
};
