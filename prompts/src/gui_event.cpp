/*
 * Wraps a platform event together with two flags that say why a prompt ended. Dialogs set the
 * flags, and WaitOnEvent turns them into a return code once the event is signalled. If allocating
 * the event fails, the methods that use it report failure or false.
 */
#include <promptkit/gui_event.h>

#include <new>

using namespace promptkit;

CTUGuiEvent::CTUGuiEvent(int manualReset)
    : m_event(new (std::nothrow) kx::platform::Event(manualReset != 0 ? kx::platform::ResetMode::Manual
                                                                       : kx::platform::ResetMode::Auto)) {}

CTUGuiEvent::~CTUGuiEvent() = default;

// The flags are looked at only after the wait succeeds, so a flag without a signal still ends in
// kRcWaitTimeout. User input wins when both flags are set.
RETURN_CODE CTUGuiEvent::WaitOnEvent(uint32_t ms) {
  if (!m_event) return kRcGeneralFailure;
  if (!m_event->Wait(ms)) return kRcWaitTimeout;
  if (m_userInputReceived) return kRcUserInputTerminated;
  if (m_dialogTimedOut) return kRcUserInputTimeout;
  return kRcSuccess;
}

bool CTUGuiEvent::IsEventSet() { return m_event && m_event->Wait(0); }

RETURN_CODE CTUGuiEvent::ClearEvent() {
  if (!m_event) return kRcGeneralFailure;
  m_event->Reset();
  return kRcSuccess;
}

RETURN_CODE CTUGuiEvent::SignalEvent() {
  if (!m_event) return kRcGeneralFailure;
  m_event->Set();
  return kRcSuccess;
}

void CTUGuiEvent::UserInputReceived() { m_userInputReceived = true; }
void CTUGuiEvent::DialogTimedOut() { m_dialogTimedOut = true; }
bool CTUGuiEvent::WasUserInputReceived() const { return m_userInputReceived; }
bool CTUGuiEvent::HasDialogTimedOut() const { return m_dialogTimedOut; }
kx::platform::Event* CTUGuiEvent::EventHandle() const { return m_event.get(); }
