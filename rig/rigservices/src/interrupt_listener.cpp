#include <rigservices/interrupt_listener.h>

#include <platform/devio.h>

using namespace rigservices;
namespace devio = kx::platform::devio;
namespace platform = kx::platform;

// One outstanding request: the driver writes its result and completion into
// these, so a slot lives until its request has ended.
struct CInterruptListener::RequestSlot {
  CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM result;
  devio::Overlapped overlapped;
  bool outstanding = false;
};

CInterruptListener::CInterruptListener(CXHCIDevIOCTL* channel) : m_pChannel(channel) {
  if (m_pChannel == nullptr) m_bValid = false;
}

CInterruptListener::~CInterruptListener() {
  Stop();
  std::lock_guard lock(m_Lock);
  m_Queue.clear();
}

RETURN_CODE CInterruptListener::Start() {
  if (!m_bValid || m_Thread.Joinable()) return kGeneralFailure;
  try {
    m_Thread = kx::platform::Thread("rig interrupt listener", [this] { ListenerThread(); });
  } catch (const std::system_error&) {
    return kGeneralFailure;
  }
  return 0;
}

RETURN_CODE CInterruptListener::Stop() {
  if (!m_Thread.Joinable()) return 0;
  m_StopEvent.Set();
  m_Thread.Join();
  m_StopEvent.Reset();
  return 0;
}

RETURN_CODE CInterruptListener::WaitForResult(uint32_t milliseconds, uint32_t& result) {
  if (!m_Thread.Joinable()) return kGeneralFailure;
  std::unique_lock lock(m_Lock);
  if (m_Queue.empty()) {
    // A signal left by a result already taken must not end this wait early.
    m_ResultEvent.Reset();
    lock.unlock();
    m_ResultEvent.Wait(milliseconds);
    lock.lock();
    if (m_Queue.empty()) return kWaitTimeout;
  }
  result = m_Queue.front();
  m_Queue.pop_front();
  return 0;
}

void CInterruptListener::Push(uint32_t value) {
  // The event is set under the lock with the value: a consumer that resets it
  // (under the lock, on an empty queue) can then never be woken by the signal
  // of a value it has already taken.
  std::lock_guard lock(m_Lock);
  m_Queue.push_back(value);
  m_ResultEvent.Set();
}

void CInterruptListener::ListenerThread() noexcept {
  try {
    auto slots = std::make_unique<std::array<RequestSlot, kSlots>>();
    Listen(*slots);
  } catch (...) {
    // Nothing escapes the thread; a listener that cannot run simply ends.
  }
}

void CInterruptListener::Listen(std::array<RequestSlot, kSlots>& slots) {
  auto issue = [this, &slots](size_t index) {
    RequestSlot& slot = slots[index];
    slot.result = {};
    slot.overlapped.Clear();
    slot.overlapped.event = &m_SlotEvents[index];
    slot.outstanding = m_pChannel->RequestWaitForInterrupt(slot.result, slot.overlapped) != 0;
    return slot.outstanding;
  };

  bool running = true;
  for (size_t i = 0; i < kSlots && running; ++i) running = issue(i);
  for (size_t current = 0; running; current = (current + 1) % kSlots) {
    platform::Event* waited[] = {&m_SlotEvents[current], &m_StopEvent};
    if (platform::WaitForMultiple(waited, false, platform::kInfinite) != platform::kWaitObject0) break;
    RequestSlot& slot = slots[current];
    if (m_pChannel->WaitForInterruptResult(slot.overlapped, 1)) Push(slot.result.Value());
    slot.outstanding = false;
    running = issue(current);
  }

  // Whatever is still outstanding ends aborted; the slots go only once the
  // driver is done with every one of them.
  m_pChannel->CancelIo(nullptr);
  for (RequestSlot& slot : slots) {
    if (!slot.outstanding) continue;
    uint32_t bytes = 0;
    devio::GetOverlappedResult(devio::kInvalidHandle, &slot.overlapped, &bytes, true);
  }
}
