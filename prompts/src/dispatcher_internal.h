// The dispatcher behind the exported prompt functions. Private to the library.
#pragma once

#include <corekit/safe_string.h>
#include <platform/event.h>
#include <promptkit/dispatcher.h>
#include <promptkit/file_pickers.h>
#include <promptkit/helper_dialog.h>
#include <promptkit/prompt_host.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace promptkit {

// The end of one posted request, owned by the thread that posted it.
struct Completion {
  kx::platform::Event done{kx::platform::ResetMode::Manual};
  std::atomic<RETURN_CODE> result{kRcGeneralFailure};
  void Complete(RETURN_CODE rc) {
    result = rc;
    done.Set();
  }
};

struct QueuedMessage {
  uint32_t code = 0;
  PromptWindow window = nullptr;
  CHelperDialogState* request = nullptr;
  std::shared_ptr<Completion> completion;
};

using DialogFactory = std::function<std::unique_ptr<CHelperDialog>(PromptSelections* selectionArray)>;

class CPromptDispatcher {
 public:
  explicit CPromptDispatcher(std::shared_ptr<IPromptHost> host);
  ~CPromptDispatcher();
  CPromptDispatcher(const CPromptDispatcher&) = delete;
  CPromptDispatcher& operator=(const CPromptDispatcher&) = delete;

  bool Start();
  void Stop();

  IPromptHost& Host() { return *m_host; }
  bool IsLoopThread() const { return m_loop && !m_stopped && m_loop->IsLoopThread(); }

  // Requests from any thread.
  bool Post(QueuedMessage message);
  RETURN_CODE Wait(const std::shared_ptr<Completion>& completion);
  // Runs `work` on the loop thread and waits for it; false when the loop is gone.
  bool RunOnLoop(const std::function<void()>& work);

  // Loop thread.
  RETURN_CODE CreatePrompt(CTUGuiEvent* event, const DialogFactory& make, bool multipleSelection,
                           PromptSelections** selections);
  void DestroyCurrent();
  void EndPrompt(CHelperDialog* dialog, bool deferred);
  void RememberRect(const PromptRect& rect) { m_remembered = rect; }
  void Beep(uint32_t type);
  void ResetOnLoop();

  // Any thread.
  void SetAnswered() { m_answered = true; }
  bool DialogTimedOut();
  PromptWindow ParentWindow();
  // The file-name array, made when missing, emptied; guarded by the dialog mutex.
  void WithFileNames(const std::function<void(PromptFileNames&)>& work);
  HeldResults Held();

 private:
  void DrainQueue();
  void Handle(QueuedMessage& message);
  void RefreshParent();
  void Initialise(CHelperDialog& dialog, PromptWindow parent);
  PromptRect Place(const WINDOW_ARGS& placement, const PromptRect& initial, PromptWindow parent);
  void FinishEnding();
  static void Finish(std::unique_ptr<CHelperDialog> dialog);

  std::shared_ptr<IPromptHost> m_host;
  std::unique_ptr<IPromptLoop> m_loop;
  std::atomic<bool> m_accepting{false};
  std::atomic<bool> m_stopped{false};

  std::mutex m_queueMutex;
  std::deque<QueuedMessage> m_queue;

  // Guards the current-dialog slot, the answered flag's readers and the arrays.
  std::recursive_mutex m_dialogMutex;
  std::unique_ptr<CHelperDialog> m_current;
  std::vector<std::unique_ptr<CHelperDialog>> m_ending;  // closed, waiting to be freed (loop thread)
  std::atomic<bool> m_answered{false};
  std::unique_ptr<PromptSelections> m_selections;
  std::unique_ptr<PromptFileNames> m_fileNames;

  // Loop thread only.
  bool m_centreNext = true;
  bool m_resetRequested = true;
  PromptRect m_remembered;
  PromptWindow m_messageWindow = nullptr;

  std::atomic<PromptWindow> m_parent{nullptr};  // as last refreshed on the loop thread
};

// The running dispatcher, or null.
std::shared_ptr<CPromptDispatcher> CurrentDispatcher();

}  // namespace promptkit
