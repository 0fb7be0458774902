/*
 * Keeps at most one current prompt and handles requests for it on a single loop thread. A
 * requester queues a message through the free functions at the end and waits on its own
 * Completion; the loop drains the queue, makes or ends the prompt and completes the message. That
 * completion only says the request was handled: the end of the prompt is told by the event inside
 * the request, signalled after the prompt object is freed. InitHelperDialogs has to come before
 * any request, and each wait belongs on the thread that posted.
 */
#include "dispatcher_internal.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace promptkit {

namespace {

// Guards g_dispatcher and is not recursive, so code run while it is held must not call
// CurrentDispatcher.
std::mutex g_moduleMutex;
std::shared_ptr<CPromptDispatcher> g_dispatcher;

// Each requesting thread waits for its own request, so that two threads that
// post at about the same time can never consume each other's completion.
thread_local std::shared_ptr<Completion> t_createCompletion;
// A slot apart from the create one, so a thread can have one request of each code outstanding.
thread_local std::shared_ptr<Completion> t_destroyCompletion;

// Wakes the waiter of RunOnLoop whether the task ran or was dropped by a
// stopping loop, so nobody waits for ever on a task that will never run.
struct LoopTaskGuard {
  kx::platform::Event done{kx::platform::ResetMode::Manual};
  std::atomic<bool> ran{false};
};
// The posted closure holds this through a shared_ptr, so the destructor sets the event when the
// last copy of the closure goes, after a run or on a drop.
struct LoopTaskToken {
  explicit LoopTaskToken(std::shared_ptr<LoopTaskGuard> g) : guard(std::move(g)) {}
  LoopTaskToken(const LoopTaskToken&) = delete;
  LoopTaskToken& operator=(const LoopTaskToken&) = delete;
  ~LoopTaskToken() { guard->done.Set(); }
  std::shared_ptr<LoopTaskGuard> guard;
};

}  // namespace

// Returns a shared copy, so the dispatcher outlives the caller's use of it even if
// CleanupHelperDialogs runs meanwhile.
std::shared_ptr<CPromptDispatcher> CurrentDispatcher() {
  std::lock_guard<std::mutex> lock(g_moduleMutex);
  return g_dispatcher;
}

CPromptDispatcher::CPromptDispatcher(std::shared_ptr<IPromptHost> host) : m_host(std::move(host)) {}

CPromptDispatcher::~CPromptDispatcher() { Stop(); }

bool CPromptDispatcher::Start() {
  try {
    m_loop = m_host->CreateLoop();
  } catch (const std::exception&) {
    m_loop.reset();
  }
  if (!m_loop || !m_loop->Start()) {
    m_loop.reset();
    return false;
  }
  m_accepting = true;
  // Fills m_parent before the first request, because ParentWindow gives other threads only this
  // cached value.
  RunOnLoop([this] { RefreshParent(); });
  return true;
}

void CPromptDispatcher::Stop() {
  if (!m_loop || m_stopped) return;
  // Cleared before the swap below: a Post that got the queue lock earlier has its message among
  // the orphans, and a later one is refused, so no message is left uncompleted.
  m_accepting = false;
  // Requests nobody will handle any more: wake their requesters with a clear result.
  std::deque<QueuedMessage> orphans;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    orphans.swap(m_queue);
  }
  for (QueuedMessage& message : orphans) {
    if (message.request != nullptr && message.request->GetEvent() != nullptr) message.request->GetEvent()->SignalEvent();
    if (message.completion) message.completion->Complete(kRcGeneralFailure);
  }
  RunOnLoop([this] {
    DestroyCurrent();
    FinishEnding();
  });
  // From here on nothing runs on the loop: late callers holding this
  // dispatcher get failures instead of prompts.
  m_stopped = true;
  m_loop->Stop();
  // Whatever a dropped task left behind (the loop thread has ended).
  FinishEnding();
  // Reached with a prompt only if the task above did not run. Finish still frees it and signals
  // its event, but the view's Close and OnPromptEnded are not called.
  if (m_current) Finish(std::move(m_current));
}

// Each message posts its own drain, yet one drain may handle several messages; the later ones then
// find the queue empty.
bool CPromptDispatcher::Post(QueuedMessage message) {
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (!m_accepting) return false;
    m_queue.push_back(std::move(message));
  }
  // A failed post leaves the message queued: Stop() completes it.
  return m_loop->Post([this] { DrainQueue(); });
}

RETURN_CODE CPromptDispatcher::Wait(const std::shared_ptr<Completion>& completion) {
  // On the loop thread nobody else would handle the request: do it here.
  if (IsLoopThread()) DrainQueue();
  completion->done.Wait(kx::platform::kInfinite);
  return completion->result;
}

// Blocks until the work has run on the loop thread, which is why the closure may capture the
// caller's locals by reference. Returns false if the work was refused or dropped, and rethrows in
// the caller what the work threw.
bool CPromptDispatcher::RunOnLoop(const std::function<void()>& work) {
  if (!m_loop || m_stopped) return false;
  // Posting from the loop thread and then waiting would block the very thread that has to run the
  // task.
  if (m_loop->IsLoopThread()) {
    work();
    return true;
  }
  auto guard = std::make_shared<LoopTaskGuard>();
  std::exception_ptr failure;
  {
    // The inner scope drops this local token before the wait below; held any longer, it would keep
    // the event from ever being set.
    auto token = std::make_shared<LoopTaskToken>(guard);
    const bool posted = m_loop->Post([token, &work, &failure] {
      token->guard->ran = true;
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (!posted) return false;
  }
  guard->done.Wait(kx::platform::kInfinite);
  if (failure) std::rethrow_exception(failure);
  return guard->ran;
}

// Takes each message off the queue before handling it, and handles it without the lock, so that
// handling may post again or drain in a nested call without meeting the same message twice.
void CPromptDispatcher::DrainQueue() {
  for (;;) {
    QueuedMessage message;
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      if (m_queue.empty()) return;
      message = std::move(m_queue.front());
      m_queue.pop_front();
    }
    Handle(message);
  }
}

// For a create, the result says whether the prompt was shown, not how it was answered. A code
// other than create is handled as a destroy.
void CPromptDispatcher::Handle(QueuedMessage& message) {
  m_messageWindow = message.window;
  RefreshParent();
  RETURN_CODE result = kRcSuccess;
  if (message.code == kMsgCreateHelperDialog) {
    CHelperDialogState* request = message.request;
    if (request == nullptr) {
      result = kRcGeneralFailure;  // nothing to show; the requester still hears so
    } else if (request->m_InputEnabled) {
      try {
        result = request->MakeDialog();
      } catch (const std::exception&) {
        if (request->GetEvent() != nullptr) request->GetEvent()->SignalEvent();
        result = kRcOutOfMemory;
      }
    } else if (request->GetEvent() != nullptr) {
      request->GetEvent()->SignalEvent();  // suppressed: the waiter returns 0 at once
    }
  } else {
    DestroyCurrent();
    // A prompt that ended itself just before (its own time ran out while this
    // destroy was queued) still waits to be freed and to signal its event.
    // The requester frees that event once the destroy completes, so finish
    // it now: a completed destroy leaves no prompt that still refers to it.
    FinishEnding();
  }
  // Comes last because the woken requester may free the request and its event at once.
  if (message.completion) message.completion->Complete(result);
}

void CPromptDispatcher::RefreshParent() { m_parent = m_host->ParentWindow(m_messageWindow); }

PromptWindow CPromptDispatcher::ParentWindow() {
  if (IsLoopThread()) RefreshParent();
  return m_parent;
}

// Every failure after the null check signals the event, so a requester waiting for the prompt's
// end is released even though no prompt came up.
RETURN_CODE CPromptDispatcher::CreatePrompt(CTUGuiEvent* event, const DialogFactory& make, bool multipleSelection,
                                            PromptSelections** selections) {
  std::lock_guard<std::recursive_mutex> lock(m_dialogMutex);
  if (event == nullptr) return kRcGeneralFailure;
  if (m_current) {
    event->SignalEvent();  // prompts never nest; the second requester is not left waiting
    return kRcPromptExists;
  }
  PromptSelections* reported = nullptr;
  if (multipleSelection) {
    if (!m_selections) {
      m_selections = std::make_unique<PromptSelections>();
    } else {
      // The array is reused, so a pointer handed out for an earlier multiple selection now refers
      // to the new prompt's results.
      m_selections->clear();
    }
    if (selections != nullptr) {
      *selections = m_selections.get();
      reported = m_selections.get();
    }
  }
  RefreshParent();
  const PromptWindow parent = m_parent;
  std::unique_ptr<CHelperDialog> dialog;
  try {
    dialog = make(reported);
    if (dialog) {
      dialog->m_owner = this;
      dialog->m_view = m_host->CreateView(*dialog, parent);
    }
  } catch (const std::exception&) {
    dialog.reset();
  }
  if (!dialog || !dialog->m_view) {
    event->SignalEvent();
    return kRcOutOfMemory;
  }
  // Consumed only once a prompt could be made, so a failed create does not use up the pending
  // reset.
  if (m_resetRequested) {
    m_centreNext = true;
    m_resetRequested = false;
  }
  m_answered = false;
  // Has to precede Initialise: EndPrompt ignores a dialog that is not m_current.
  m_current = std::move(dialog);
  Initialise(*m_current, parent);
  return kRcSuccess;
}

// An exact size wins over an increase, and sizes are held to at least 1: a width of 400 with an
// increase of -500 gives 1, not -100. A 400x300 prompt centred over 1920x1080 at 0,0 opens at
// 760,390. Later prompts take only the remembered corner, not the size.
PromptRect CPromptDispatcher::Place(const WINDOW_ARGS& placement, const PromptRect& initial, PromptWindow parent) {
  PromptRect rect = initial;
  if (placement.hasSize) {
    rect.width = placement.width;
    rect.height = placement.height;
  } else if (placement.hasSizeIncrease) {
    rect.width = initial.width + placement.widthIncrease;
    rect.height = initial.height + placement.heightIncrease;
  }
  rect.width = std::max(rect.width, 1);
  rect.height = std::max(rect.height, 1);
  if (m_centreNext) {
    const PromptRect reference = m_host->ReferenceRect(parent);
    rect.left = reference.left + (reference.width - rect.width) / 2;
    rect.top = reference.top + (reference.height - rect.height) / 2;
  } else {
    rect.left = m_remembered.left;
    rect.top = m_remembered.top;
  }
  return rect;
}

void CPromptDispatcher::Initialise(CHelperDialog& dialog, PromptWindow parent) {
  const WINDOW_ARGS& placement = dialog.Placement();
  if (placement.hasBeep) Beep(placement.beepType);
  const PromptRect initial = dialog.m_view->InitialRect();
  const PromptRect placed = Place(placement, initial, parent);
  // The smaller of template and placed size in each direction: a 400x300 template placed at
  // 600x200 gets a minimum of 400x200, so a prompt placed small is not forced larger.
  dialog.m_minimumSize = {std::min(initial.width, placed.width), std::min(initial.height, placed.height)};
  dialog.m_view->PlaceAndShow(placed, dialog.m_minimumSize);
  m_remembered = placed;
  dialog.m_initialised = true;
  m_centreNext = false;
  if (dialog.Timeout() != 0) {
    CHelperDialog* target = &dialog;
    // The raw pointer relies on EndPrompt stopping this timer before the dialog is freed.
    dialog.m_timerId = m_loop->StartTimer(100, /*repeat=*/true, [target] { target->OnTimerTick(); });
  }
}

// Moving the dialog out of m_current under the lock decides who ends it; a second call for the
// same dialog returns without effect. With `deferred` the object outlives this call, as one of its
// own handlers may still be on the stack.
void CPromptDispatcher::EndPrompt(CHelperDialog* dialog, bool deferred) {
  std::unique_ptr<CHelperDialog> holder;
  {
    std::lock_guard<std::recursive_mutex> lock(m_dialogMutex);
    if (!m_current || m_current.get() != dialog) return;  // already ended
    holder = std::move(m_current);
  }
  holder->m_closing = true;
  if (holder->m_timerId != 0) {
    m_loop->StopTimer(holder->m_timerId);
    holder->m_timerId = 0;
  }
  if (holder->m_view) holder->m_view->Close();
  try {
    m_host->OnPromptEnded(*holder);
  } catch (const std::exception&) {
    // A host's bookkeeping must not keep the requester waiting.
  }
  if (!deferred) {
    Finish(std::move(holder));
    return;
  }
  // The prompt ended itself from inside one of its own handlers: free it once
  // that handler has returned.
  m_ending.push_back(std::move(holder));
  // A destroy, reset or stop may finish the list sooner; this task then finds it empty.
  m_loop->Post([this] { FinishEnding(); });
}

void CPromptDispatcher::FinishEnding() {
  std::vector<std::unique_ptr<CHelperDialog>> ending;
  ending.swap(m_ending);
  for (auto& dialog : ending) Finish(std::move(dialog));
}

// The event pointer is read before the dialog is freed and signalled after it, since the requester
// may release the strings and result locations the dialog refers to as soon as it wakes.
void CPromptDispatcher::Finish(std::unique_ptr<CHelperDialog> dialog) {
  CTUGuiEvent* event = dialog->Event();
  dialog.reset();
  if (event != nullptr) event->SignalEvent();
}

void CPromptDispatcher::DestroyCurrent() {
  CHelperDialog* current = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_dialogMutex);
    current = m_current.get();
  }
  // Called without the lock; EndPrompt checks again that the dialog is still current.
  if (current != nullptr) EndPrompt(current, /*deferred=*/false);
}

void CPromptDispatcher::Beep(uint32_t type) {
  try {
    m_host->Beep(type);
  } catch (const std::exception&) {
  }
}

// Frees the selection array and file names, so pointers into them become invalid, and has the next
// prompt centred again instead of opening at the remembered corner.
void CPromptDispatcher::ResetOnLoop() {
  DestroyCurrent();
  FinishEnding();
  std::lock_guard<std::recursive_mutex> lock(m_dialogMutex);
  m_selections.reset();
  m_fileNames.reset();
  m_resetRequested = true;
}

// Also true while a prompt is still open and unanswered, so it is meaningful only after the prompt
// has ended.
bool CPromptDispatcher::DialogTimedOut() {
  std::lock_guard<std::recursive_mutex> lock(m_dialogMutex);
  return !m_answered;
}

void CPromptDispatcher::WithFileNames(const std::function<void(PromptFileNames&)>& work) {
  std::lock_guard<std::recursive_mutex> lock(m_dialogMutex);
  if (!m_fileNames) m_fileNames = std::make_unique<PromptFileNames>();
  work(*m_fileNames);
}

HeldResults CPromptDispatcher::Held() {
  std::lock_guard<std::recursive_mutex> lock(m_dialogMutex);
  return {m_selections != nullptr, m_fileNames != nullptr};
}

HeldResults HeldResultsForTesting() {
  auto dispatcher = CurrentDispatcher();
  return dispatcher ? dispatcher->Held() : HeldResults{};
}

}  // namespace promptkit

using promptkit::Completion;
using promptkit::CPromptDispatcher;
using promptkit::CurrentDispatcher;
using promptkit::kRcGeneralFailure;
using promptkit::kRcSuccess;

RETURN_CODE InitHelperDialogs(std::shared_ptr<promptkit::IPromptHost> host) {
  std::lock_guard<std::mutex> lock(promptkit::g_moduleMutex);
  // Checked before the host, so a repeated call succeeds, even with a null host, and the running
  // dispatcher keeps its first host.
  if (promptkit::g_dispatcher) return kRcSuccess;
  if (!host) return kRcGeneralFailure;
  auto dispatcher = std::make_shared<CPromptDispatcher>(std::move(host));
  if (!dispatcher->Start()) return kRcGeneralFailure;
  promptkit::g_dispatcher = std::move(dispatcher);
  return kRcSuccess;
}

void CleanupHelperDialogs() {
  std::shared_ptr<CPromptDispatcher> dispatcher;
  {
    std::lock_guard<std::mutex> lock(promptkit::g_moduleMutex);
    dispatcher.swap(promptkit::g_dispatcher);
  }
  // Stopped outside the module lock: Stop waits for the loop, and a task there calling
  // CurrentDispatcher would otherwise block on that lock.
  if (dispatcher) dispatcher->Stop();
}

void ResetHelperDialogs() {
  if (auto dispatcher = CurrentDispatcher()) dispatcher->RunOnLoop([&] { dispatcher->ResetOnLoop(); });
}

void GuiInterfaceSetWinApp() {}

bool HelperDialogsRunning() { return CurrentDispatcher() != nullptr; }

bool IsHelperDialogThread() {
  auto dispatcher = CurrentDispatcher();
  return dispatcher && dispatcher->IsLoopThread();
}

promptkit::PromptWindow AppMainWnd() {
  auto dispatcher = CurrentDispatcher();
  return dispatcher ? dispatcher->ParentWindow() : nullptr;
}

promptkit::PromptWindow AppMainHWnd() { return AppMainWnd(); }

namespace {

int PostRequest(uint32_t code, promptkit::PromptWindow window, CHelperDialogState* request,
                std::shared_ptr<Completion>& slot) {
  // Replaces a completion not yet waited for, so two creates posted in a row leave only the second
  // to wait on.
  slot = std::make_shared<Completion>();
  auto dispatcher = CurrentDispatcher();
  if (!dispatcher || !dispatcher->Post({code, window, request, slot})) {
    slot.reset();
    return 0;
  }
  return 1;
}

RETURN_CODE WaitRequest(std::shared_ptr<Completion>& slot) {
  // Empties the slot, so a second wait without a new post fails at once instead of blocking.
  std::shared_ptr<Completion> completion = std::move(slot);
  if (!completion) return kRcGeneralFailure;  // nothing posted: no completion will come
  if (auto dispatcher = CurrentDispatcher()) return dispatcher->Wait(completion);
  completion->done.Wait(kx::platform::kInfinite);  // a stopping dispatcher completes it
  return completion->result;
}

}  // namespace

int PostHelperDialogCreateMessage(promptkit::PromptWindow window, CHelperDialogState* request) {
  return PostRequest(promptkit::kMsgCreateHelperDialog, window, request, promptkit::t_createCompletion);
}

int PostHelperDialogDestroyMessage(promptkit::PromptWindow window) {
  return PostRequest(promptkit::kMsgDestroyHelperDialog, window, nullptr, promptkit::t_destroyCompletion);
}

RETURN_CODE WaitForHelperDialogCreationToComplete() { return WaitRequest(promptkit::t_createCompletion); }

RETURN_CODE WaitForHelperDialogDestructionToComplete() { return WaitRequest(promptkit::t_destroyCompletion); }

// Ends the prompt before returning, with no post and wait needed; the result is 0 whether or not a
// prompt was up.
int DestroyHelperDialog() {
  if (auto dispatcher = CurrentDispatcher()) dispatcher->RunOnLoop([&] { dispatcher->DestroyCurrent(); });
  return 0;
}

bool DialogTimedOut() {
  auto dispatcher = CurrentDispatcher();
  return dispatcher ? dispatcher->DialogTimedOut() : true;
}
