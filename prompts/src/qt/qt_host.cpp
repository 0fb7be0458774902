#include <promptkit/qt_host.h>

#include "qt_dialogs.h"
#include "qt_loop.h"

#include <promptkit/file_pickers.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include <platform/event_loop_participation.h>
#include <platform/event.h>

#include <atomic>

namespace promptkit {

CQtPromptHost::CQtPromptHost(QWidget* mainWindow) : m_mainWindow(mainWindow) {}

CQtPromptHost::~CQtPromptHost() = default;

void CQtPromptHost::SetMainWindow(QWidget* mainWindow) { m_mainWindow = mainWindow; }

void CQtPromptHost::SetBeepHandler(std::function<void(uint32_t)> handler) { m_beep = std::move(handler); }

QDialog* CQtPromptHost::CurrentDialog() const { return m_current.data(); }

std::optional<PromptRecord> CQtPromptHost::LastEnded() const { return m_lastEnded; }

std::unique_ptr<IPromptLoop> CQtPromptHost::CreateLoop() { return std::make_unique<CQtPromptLoop>(); }

std::unique_ptr<IPromptView> CQtPromptHost::CreateView(CHelperDialog& dialog, PromptWindow parent) {
  auto view = std::make_unique<QtPromptView>(dialog, static_cast<QWidget*>(parent));
  m_current = view->Dialog();
  return view;
}

PromptWindow CQtPromptHost::ParentWindow(PromptWindow messageWindow) {
  if (!m_mainWindow) return nullptr;
  // The requester's window parents the prompt only while it still exists; the
  // pointer is compared, never followed, until it is known to be alive.
  if (messageWindow != nullptr) {
    const QWidgetList widgets = QApplication::allWidgets();
    for (QWidget* widget : widgets) {
      if (widget == messageWindow) return widget;
    }
  }
  return m_mainWindow.data();
}

PromptRect CQtPromptHost::ReferenceRect(PromptWindow parent) {
  if (auto* widget = static_cast<QWidget*>(parent)) {
    const QRect frame = widget->frameGeometry();
    return {frame.x(), frame.y(), frame.width(), frame.height()};
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->virtualGeometry();
    return {area.x(), area.y(), area.width(), area.height()};
  }
  return {0, 0, 1024, 768};
}

void CQtPromptHost::Beep(uint32_t type) {
  if (m_beep) {
    m_beep(type);
  } else {
    QApplication::beep();
  }
}

FilePickResult CQtPromptHost::PickFiles(const FilePickRequest& request) {
  QFileDialog dialog(m_mainWindow.data());
  dialog.setObjectName(QStringLiteral("promptFilePicker"));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  QStringList filters;
  for (const std::u16string& filter : ToNameFilters(ParseFileFilter(request.filter))) {
    filters << QString::fromStdU16String(filter);
  }
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  if (request.hasTitle) dialog.setWindowTitle(QString::fromStdU16String(request.title));
  dialog.setDirectory(QDir::currentPath());
  FilePickResult result;
  if (dialog.exec() != QDialog::Accepted) return result;
  for (const QString& path : dialog.selectedFiles()) result.paths.push_back(path.toStdU16String());
  result.accepted = !result.paths.empty();
  return result;
}

void CQtPromptHost::OnPromptEnded(const CHelperDialog& dialog) {
  PromptRecord record = DescribePrompt(dialog);
  record.ended = true;
  record.elapsedMs = dialog.Elapsed();
  record.minimumSize = dialog.MinimumSize();
  if (dialog.Event() != nullptr) {
    record.userInputReceived = dialog.Event()->WasUserInputReceived();
    record.timedOut = dialog.Event()->HasDialogTimedOut();
  }
  m_lastEnded = std::move(record);
  m_current = nullptr;
}

// ---- CQtMessageSink ----

namespace {

// Wakes the sender whether the handler ran or the queued call was dropped
// because the receiver went away first.
struct SendState {
  kx::platform::Event done{kx::platform::ResetMode::Manual};
  std::atomic<MessageResult> result{0};
};
// The sender wakes (counts as running again) before the request it made
// for the receiving thread ends, a member destroyed after this body: no
// instant in between lets virtual time jump.
struct SendToken {
  SendToken(std::shared_ptr<SendState> s, uint64_t loopThread) : state(std::move(s)), request(loopThread) {}
  SendToken(const SendToken&) = delete;
  SendToken& operator=(const SendToken&) = delete;
  ~SendToken() { state->done.Set(); }
  std::shared_ptr<SendState> state;
  kx::platform::PendingRequest request;
};

// The receiving thread's part in virtual time (made on it with its first
// message sink, kept as long as it lives): a message sent to it holds the
// clock still until handled, so that time does not jump while the GUI thread
// works for a thread that waits on it.
uint64_t LoopThreadOf(const QObject* receiver) {
  if (receiver == nullptr || QThread::currentThread() != receiver->thread()) return 0;
  static thread_local kx::platform::EventLoopParticipation* participation =
      new kx::platform::EventLoopParticipation("Qt GUI thread");  // ends with the thread
  return participation->Id();
}

}  // namespace

CQtMessageSink::CQtMessageSink(QObject* receiver, Handler handler)
    : m_receiver(receiver), m_handler(std::move(handler)), m_loopThread(LoopThreadOf(receiver)) {}

CQtMessageSink::~CQtMessageSink() = default;

bool CQtMessageSink::Post(uint32_t message, MessageWParam wParam, MessageLParam lParam) {
  QObject* receiver = m_receiver.data();
  if (receiver == nullptr || !m_handler) return false;
  Handler handler = m_handler;
  return QMetaObject::invokeMethod(
      receiver,
      [handler, message, wParam, lParam] {
        try {
          handler(message, wParam, lParam);
        } catch (...) {
          // Nothing escapes a Qt event handler.
        }
      },
      Qt::QueuedConnection);
}

MessageResult CQtMessageSink::Send(uint32_t message, MessageWParam wParam, MessageLParam lParam) {
  QObject* receiver = m_receiver.data();
  if (receiver == nullptr || !m_handler) return 0;
  if (QThread::currentThread() == receiver->thread()) return m_handler(message, wParam, lParam);
  auto state = std::make_shared<SendState>();
  {
    auto token = std::make_shared<SendToken>(state, m_loopThread);
    Handler handler = m_handler;
    const bool queued = QMetaObject::invokeMethod(
        receiver,
        [token, handler, message, wParam, lParam] {
          try {
            token->state->result = handler(message, wParam, lParam);
          } catch (...) {
          }
        },
        Qt::QueuedConnection);
    if (!queued) return 0;
  }
  state->done.Wait(kx::platform::kInfinite);
  return state->result;
}

}  // namespace promptkit
