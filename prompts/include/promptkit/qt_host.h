// The Qt side of the prompt library: real dialogs on the GUI thread, Qt's own
// file dialog, and a message sink that queues messages to a QObject. Only
// programs with a QApplication include this header.
#pragma once

#include <platform/export.h>
#include <promptkit/message_handler.h>
#include <promptkit/prompt_host.h>

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QDialog;

namespace promptkit {

class KX_EXPORT CQtPromptHost final : public IPromptHost {
 public:
  // `mainWindow` parents the prompts and centres the first one; may be null.
  explicit CQtPromptHost(QWidget* mainWindow = nullptr);
  ~CQtPromptHost() override;

  void SetMainWindow(QWidget* mainWindow);  // GUI thread
  // Replaces QApplication::beep (tests count the beeps).
  void SetBeepHandler(std::function<void(uint32_t)> handler);
  // The prompt's dialog while one is up (GUI thread).
  QDialog* CurrentDialog() const;
  // How the last prompt ended (GUI thread).
  std::optional<PromptRecord> LastEnded() const;

  // IPromptHost
  std::unique_ptr<IPromptLoop> CreateLoop() override;
  std::unique_ptr<IPromptView> CreateView(CHelperDialog& dialog, PromptWindow parent) override;
  PromptWindow ParentWindow(PromptWindow messageWindow) override;
  PromptRect ReferenceRect(PromptWindow parent) override;
  void Beep(uint32_t type) override;
  FilePickResult PickFiles(const FilePickRequest& request) override;
  void OnPromptEnded(const CHelperDialog& dialog) override;

 private:
  QPointer<QWidget> m_mainWindow;
  QPointer<QDialog> m_current;
  std::function<void(uint32_t)> m_beep;
  std::optional<PromptRecord> m_lastEnded;
};

// Messages to a QObject's thread: Post queues, Send blocks the caller until the
// handler has run there (or runs it at once on that thread). Made on the
// receiver's thread, the sink has that thread take part in virtual time: a
// message sent holds the clock still until it is handled.
class KX_EXPORT CQtMessageSink final : public IMessageSink {
 public:
  using Handler = std::function<MessageResult(uint32_t, MessageWParam, MessageLParam)>;
  CQtMessageSink(QObject* receiver, Handler handler);
  ~CQtMessageSink() override;
  bool Post(uint32_t message, MessageWParam wParam, MessageLParam lParam) override;
  MessageResult Send(uint32_t message, MessageWParam wParam, MessageLParam lParam) override;

 private:
  QPointer<QObject> m_receiver;
  Handler m_handler;
  uint64_t m_loopThread = 0;  // the receiver's thread in virtual time; 0: not made on it
};

}  // namespace promptkit
