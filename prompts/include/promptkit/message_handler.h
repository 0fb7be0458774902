// Messages to one target (the front end's main dialog) from any thread,
// without knowing the toolkit: a message sink receives them on its own thread.
// CCustomMessageHandler is the base of the UI-update object. Qt-free.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace promptkit {

using MessageWParam = uint64_t;
using MessageLParam = int64_t;
using MessageResult = int64_t;

class KX_EXPORT IMessageSink {
 public:
  virtual ~IMessageSink();
  // Queued to the sink's thread; true when queued.
  virtual bool Post(uint32_t message, MessageWParam wParam, MessageLParam lParam) = 0;
  // Handled on the sink's thread while the caller blocks; the handler's result
  // (0 when the target is gone). The sink's thread must not wait on the sender.
  virtual MessageResult Send(uint32_t message, MessageWParam wParam, MessageLParam lParam) = 0;
};

using MessageSinkHandle = std::shared_ptr<IMessageSink>;

}  // namespace promptkit

class KX_EXPORT CCustomMessageHandler {
 public:
  CCustomMessageHandler();
  // Keeps a weak reference: a sink its owner has dropped receives nothing.
  explicit CCustomMessageHandler(const promptkit::MessageSinkHandle& sink);
  CCustomMessageHandler(const CCustomMessageHandler& other);
  CCustomMessageHandler& operator=(const CCustomMessageHandler& other);
  virtual ~CCustomMessageHandler();

  void SetHWnd(const promptkit::MessageSinkHandle& sink);
  promptkit::MessageSinkHandle GetHWnd() const;  // null when none or gone

  // Non-zero when queued; 0 without a sink.
  int CMHPostMessage(uint32_t message, promptkit::MessageWParam wParam, promptkit::MessageLParam lParam);
  // The receiver's result; 0 without a sink.
  promptkit::MessageResult CMHSendMessage(uint32_t message, promptkit::MessageWParam wParam,
                                          promptkit::MessageLParam lParam);

 private:
  mutable std::mutex m_mutex;  // the handle is set on one thread and used on others
  std::weak_ptr<promptkit::IMessageSink> m_sink;
};
