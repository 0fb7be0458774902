/*
 * Holds a link to a message sink that does not keep the sink alive, and passes messages on while
 * the sink exists. Posting and sending first take a strong handle under the mutex, then call the
 * sink with the mutex released.
 */
#include <promptkit/message_handler.h>

namespace promptkit {
IMessageSink::~IMessageSink() = default;
}  // namespace promptkit

using promptkit::MessageSinkHandle;

CCustomMessageHandler::CCustomMessageHandler() = default;

CCustomMessageHandler::CCustomMessageHandler(const MessageSinkHandle& sink) : m_sink(sink) {}

CCustomMessageHandler::CCustomMessageHandler(const CCustomMessageHandler& other) : m_sink(other.GetHWnd()) {}

CCustomMessageHandler& CCustomMessageHandler::operator=(const CCustomMessageHandler& other) {
  // GetHWnd has released the other object's mutex before SetHWnd takes this one's, so a = b and b
  // = a on two threads cannot block each other.
  if (this != &other) SetHWnd(other.GetHWnd());
  return *this;
}

CCustomMessageHandler::~CCustomMessageHandler() = default;

void CCustomMessageHandler::SetHWnd(const MessageSinkHandle& sink) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sink = sink;
}

MessageSinkHandle CCustomMessageHandler::GetHWnd() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sink.lock();
}

int CCustomMessageHandler::CMHPostMessage(uint32_t message, promptkit::MessageWParam wParam,
                                          promptkit::MessageLParam lParam) {
  const MessageSinkHandle sink = GetHWnd();
  // An empty handle and a Post that returns false both give 0.
  return sink && sink->Post(message, wParam, lParam) ? 1 : 0;
}

promptkit::MessageResult CCustomMessageHandler::CMHSendMessage(uint32_t message, promptkit::MessageWParam wParam,
                                                               promptkit::MessageLParam lParam) {
  // The lock is not held across the send: the receiver may set the handle.
  const MessageSinkHandle sink = GetHWnd();
  return sink ? sink->Send(message, wParam, lParam) : 0;
}
