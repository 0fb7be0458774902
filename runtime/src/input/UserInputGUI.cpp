// The operator input over the prompt library.
//
// One prompt at a time in the process: a question first takes the claim (a
// second question gets 0x80001007 at once), then its request becomes the
// current one and is handed to the prompt dispatcher. A modal question waits
// for the answer and ends the prompt itself; with the caller's event the
// question returns at once and the caller ends the prompt with
// TerminateDialog. The front end's GUI thread may end any prompt at any time
// (the operator's abort).
//
// Locks: the claim lock guards the claim; the prompt lock guards the current
// request and orders the end of a modal wait against TerminateDialog. Both
// are process-wide like the state they guard. Only a TerminateDialog holds
// the prompt lock while it waits for the dispatcher's thread; that thread
// never blocks on the prompt lock while such a TerminateDialog runs.
#include <benchcore/UserInputGUI.h>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <platform/clock.h>
#include <promptkit/dispatcher.h>
#include <promptkit/file_pickers.h>
#include <promptkit/gui_event.h>
#include <promptkit/requests.h>

#include "input/InputLog.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

using kx::benchcore::input::AddressOf;
using kx::benchcore::input::Own;
using kx::benchcore::input::Utf8;
using kx::benchcore::input::WriteLine;
using kx::platform::kInfinite;

// A question's request together with everything its pointers point to, so
// that the texts live exactly as long as the request.
struct kx::benchcore::input::PreparedPrompt {
  std::unique_ptr<CHelperDialogState> request;
  std::u16string header;
  std::optional<std::u16string> text;
  std::optional<std::u16string> hint;
  std::optional<std::u16string> firstCaption;
  std::optional<std::u16string> secondCaption;
  std::optional<PromptItems> items;
  const CUserInputGUI* owner = nullptr;
  uint64_t ticket = 0;  // tells this request from a later one at the same address

  const PromptItems* Items() const { return items ? &*items : nullptr; }
};

using kx::benchcore::input::PreparedPrompt;

std::atomic<bool> CUserInputGUI::m_CurrentlyTerminating{false};

namespace {

// The one-prompt claim.
std::mutex g_claimLock;
bool g_dialogActive = false;

// The current request (the prompt now prepared or shown) and who asked it.
std::mutex g_promptLock;
std::unique_ptr<PreparedPrompt> g_current;
uint64_t g_lastTicket = 0;

void ClearClaim() {
  std::lock_guard<std::mutex> lock(g_claimLock);
  g_dialogActive = false;
}

// Gives the claim back unless the question got as far as showing its prompt.
class ClaimGuard {
 public:
  ClaimGuard() = default;
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;
  ~ClaimGuard() {
    if (!m_kept) ClearClaim();
  }
  void Keep() { m_kept = true; }

 private:
  bool m_kept = false;
};

// A refresh of the display, then the operator's abort as the abort exception
// (once per abort, and only while exception-on-abort is armed).
void CheckForAbort(bool force) {
  CUIUpdate::SendUpdate(force);
  CUIUpdate::GetUIUpdate()->CheckAbort();
}

std::string TimeoutText(uint32_t timeout) {
  if (timeout == 0 || timeout == kInfinite) return "NONE";
  char text[48];
  std::snprintf(text, sizeof text, "%u.%03u second%s", timeout / 1000, timeout % 1000, timeout == 1000 ? "" : "s");
  return text;
}

// What the run's log notes about each prompt.
void DescribePrompt(const char* title, const char16_t* prompt, const CTUGuiEvent* event, uint32_t timeout) {
  KXLogger* logger = CAppState::Log();
  if (logger == nullptr) return;
  const CFormatInfo noFormat;
  WriteLine(logger, TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, &noFormat, "%s:\n  %s\n  modal: %s\n  timeout: %s", title,
            Utf8(prompt).c_str(), event == nullptr ? "YES" : "NO", TimeoutText(timeout).c_str());
}

// Frees the current request if it is still the one with `ticket`; true when
// it was (its claim is then the caller's to give back).
bool DiscardCurrent(uint64_t ticket) {
  std::unique_ptr<PreparedPrompt> discarded;
  std::lock_guard<std::mutex> lock(g_promptLock);
  if (!g_current || g_current->ticket != ticket) return false;
  discarded = std::move(g_current);
  return true;
}

// Ends the prompt now shown and waits until it is gone. On the dispatcher's
// own thread the prompt library carries the destroy out at once, right here,
// after whatever was queued before it (so a create still queued is never run
// on a request that is about to be freed); nothing waits for another thread.
void DestroyShownPrompt() {
  if (PostHelperDialogDestroyMessage(AppMainWnd()) != 0) WaitForHelperDialogDestructionToComplete();
}

// Ends the current prompt. With a ticket only that question's prompt is
// ended (a modal question ending its own); without one whatever is current,
// and the claim is given back.
void EndPrompt(std::optional<uint64_t> onlyTicket) {
  const bool onPromptThread = IsHelperDialogThread();
  const bool first = !CUserInputGUI::m_CurrentlyTerminating.exchange(true);
  if (!first && onPromptThread) {
    // Another thread is ending the prompt and may be waiting for this very
    // thread to destroy it: blocking on the prompt lock here would deadlock.
    // Destroy it here instead; the other caller frees the request and gives
    // the claim back.
    DestroyShownPrompt();
    return;
  }
  // The first caller clears the mark however it leaves.
  struct TerminatingMark {
    bool set;
    ~TerminatingMark() {
      if (set) CUserInputGUI::m_CurrentlyTerminating = false;
    }
  } mark{first};
  std::unique_ptr<PreparedPrompt> ended;  // freed after the lock is released
  std::lock_guard<std::mutex> lock(g_promptLock);
  const bool matches = g_current && (!onlyTicket || g_current->ticket == *onlyTicket);
  if (first && matches) {
    DestroyShownPrompt();
    ended = std::move(g_current);
  }
  if (!onlyTicket || (first && matches)) ClearClaim();
}

}  // namespace

// ---- construction ----

CUserInputGUI::CUserInputGUI() : CUserInputGUI(nullptr) {}

CUserInputGUI::CUserInputGUI(KXLogger* logger) : CUserInput(logger) { ResetHelperDialogs(); }

CUserInputGUI::CUserInputGUI(KXLogger* logger, const char16_t* header) : CUserInput(logger, header) {
  ResetHelperDialogs();
}

CUserInputGUI::CUserInputGUI(KXLogger* logger, const char* header) : CUserInput(logger, header) {
  ResetHelperDialogs();
}

CUserInputGUI::~CUserInputGUI() {
  std::unique_ptr<PreparedPrompt> mine;
  {
    std::unique_lock<std::mutex> lock(g_promptLock, std::defer_lock);
    if (IsHelperDialogThread() && !lock.try_lock()) {
      // A TerminateDialog may hold the lock while it waits for this thread:
      // end the prompt here first (the reset below would end it anyway).
      DestroyShownPrompt();
    }
    if (!lock.owns_lock()) lock.lock();
    // Only this object's own request: another object's question stays intact.
    if (g_current && g_current->owner == this) mine = std::move(g_current);
  }
  mine.reset();
  ResetHelperDialogs();
}

RETURN_CODE CUserInputGUI::Reset() {
  m_CurrentlyTerminating = false;
  ResetHelperDialogs();
  return 0;
}

// ---- the claim ----

bool CUserInputGUI::IsDialogActive() const {
  std::lock_guard<std::mutex> lock(g_claimLock);
  return g_dialogActive;
}

bool CUserInputGUI::AcquireActiveDialog() {
  std::lock_guard<std::mutex> lock(g_claimLock);
  if (g_dialogActive) return false;
  g_dialogActive = true;
  return true;
}

bool CUserInputGUI::ReleaseActiveDialog() {
  std::lock_guard<std::mutex> lock(g_claimLock);
  const bool wasActive = g_dialogActive;
  g_dialogActive = false;
  return wasActive;
}

// ---- showing a prompt ----

RETURN_CODE CUserInputGUI::Ask(const char* title, const char16_t* prompt, uint32_t timeout, CTUGuiEvent* event,
                               const std::function<void(PreparedPrompt&)>& build) {
  if (!AcquireActiveDialog()) return KX_RC_INPUT_NOT_CREATED;
  ClaimGuard claim;
  DescribePrompt(title, prompt, event, timeout);
  auto prepared = std::make_unique<PreparedPrompt>();
  prepared->header = m_DialogHeader;
  build(*prepared);
  MakeCurrent(std::move(prepared));
  claim.Keep();
  return CreateHelperDialog(nullptr);
}

void CUserInputGUI::MakeCurrent(std::unique_ptr<PreparedPrompt> prepared) {
  std::unique_ptr<PreparedPrompt> stale;
  std::lock_guard<std::mutex> lock(g_promptLock);
  prepared->owner = this;
  prepared->ticket = ++g_lastTicket;
  // A request left behind by a claim given back without TerminateDialog.
  stale = std::move(g_current);
  g_current = std::move(prepared);
}

RETURN_CODE CUserInputGUI::CreateHelperDialog(const CHelperDialogState*) {
  uint64_t ticket = 0;
  bool modal = false;
  {
    std::lock_guard<std::mutex> lock(g_promptLock);
    if (!g_current) return KX_RC_INPUT_NOT_CREATED;  // already ended elsewhere
    ticket = g_current->ticket;
    modal = g_current->request->GetEvent() == nullptr;
  }
  std::unique_ptr<CTUGuiEvent> modalEvent;
  if (modal) {
    try {
      CheckForAbort(true);
    } catch (...) {
      // Nothing was shown: a later question must be able to claim again.
      if (DiscardCurrent(ticket)) ClearClaim();
      throw;
    }
    modalEvent = std::make_unique<CTUGuiEvent>(0);
  }

  CTUGuiEvent* event = nullptr;
  uint32_t timeout = 0;
  int posted = 0;
  {
    std::lock_guard<std::mutex> lock(g_promptLock);
    if (!g_current || g_current->ticket != ticket) return KX_RC_INPUT_NOT_CREATED;  // ended meanwhile
    CHelperDialogState& request = *g_current->request;
    request.m_InputEnabled = m_InputEnabled;
    if (modal) request.m_pEvent = modalEvent.get();
    if (request.m_Timeout == 0) request.m_Timeout = kInfinite;
    event = request.GetEvent();
    timeout = request.m_Timeout;
    event->ClearEvent();
    posted = PostHelperDialogCreateMessage(AppMainWnd(), &request);
  }
  // From here on the request may be ended (and freed) by a TerminateDialog
  // on another thread: only the ticket and the values read above are used.
  if (posted == 0) {
    // Nobody will handle the request, so no completion and no answer will
    // come: waiting would never end.
    if (DiscardCurrent(ticket)) ClearClaim();
    return KX_RC_INPUT_NOT_CREATED;
  }
  if (WaitForHelperDialogCreationToComplete() < 0) {
    // Not shown: another prompt is up or the dispatcher stopped. Nothing of
    // ours to destroy (a destroy would end the other prompt).
    if (DiscardCurrent(ticket)) ClearClaim();
    return KX_RC_INPUT_NOT_CREATED;
  }
  if (!modal) return 0;  // the caller waits on its event and calls TerminateDialog

  event->WaitOnEvent(timeout);
  RETURN_CODE result = 0;
  bool endedElsewhere = false;
  {
    std::lock_guard<std::mutex> lock(g_promptLock);
    endedElsewhere = !g_current || g_current->ticket != ticket;
    if (!endedElsewhere) result = DialogTimedOut() ? KX_RC_INPUT_WAIT_TIMEOUT : 0;
  }
  // The event is freed (with modalEvent) only once the prompt is gone, also
  // when the abort exception leaves here.
  if (endedElsewhere) {
    // A TerminateDialog from another thread ended it and gave the claim back;
    // ending "the current prompt" now could end a later question's.
    CheckForAbort(false);
    return KX_RC_INPUT_NOT_CREATED;
  }
  EndPrompt(ticket);
  CheckForAbort(false);
  return result;
}

RETURN_CODE CUserInputGUI::TerminateDialog() {
  EndPrompt(std::nullopt);
  CheckForAbort(false);
  return 0;
}

// ---- questions ----

RETURN_CODE CUserInputGUI::GetSelectionFromList(const char16_t* prompt, const PromptItems* items, uint32_t* index,
                                                uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement) {
  return Ask("Select single item", prompt, timeout, event, [&](PreparedPrompt& p) {
    p.text = Own(prompt);
    if (items != nullptr) p.items = *items;
    p.request.reset(
        InitGetUserListSingleSelectionDialog(&p.header, AddressOf(p.text), p.Items(), timeout, index, event, placement));
  });
}

RETURN_CODE CUserInputGUI::GetSelectionFromListAllowAbort(const char16_t* prompt, const char16_t* okCaption,
                                                          const char16_t* abortCaption, const PromptItems* items,
                                                          uint32_t* index, bool* confirmed, uint32_t timeout,
                                                          CTUGuiEvent* event, WINDOW_ARGS* placement) {
  return Ask("Select single item", prompt, timeout, event, [&](PreparedPrompt& p) {
    p.text = Own(prompt);
    p.firstCaption = Own(okCaption);
    p.secondCaption = Own(abortCaption);
    if (items != nullptr) p.items = *items;
    p.request.reset(InitGetUserListSingleSelectionAllowAbortDialog(&p.header, AddressOf(p.text),
                                                                   AddressOf(p.firstCaption),
                                                                   AddressOf(p.secondCaption), p.Items(), timeout,
                                                                   index, confirmed, event, placement));
  });
}

RETURN_CODE CUserInputGUI::GetMultipleSelectionsFromList(const char16_t* prompt, const PromptItems* items,
                                                         PromptSelections** selections, uint32_t timeout,
                                                         CTUGuiEvent* event, WINDOW_ARGS* placement) {
  if (selections == nullptr) return KX_RC_INPUT_NULL_POINTER;
  return Ask("Select one or more items", prompt, timeout, event, [&](PreparedPrompt& p) {
    *selections = nullptr;
    p.text = Own(prompt);
    if (items != nullptr) p.items = *items;
    p.request.reset(
        InitGetUserListSelectionsDialog(&p.header, AddressOf(p.text), p.Items(), timeout, selections, event, placement));
  });
}

RETURN_CODE CUserInputGUI::DisplayInfoToUser(const char16_t* text, uint32_t timeout, bool okEnabled,
                                             CTUGuiEvent* event, const char16_t* buttonCaption,
                                             WINDOW_ARGS* placement) {
  return Ask("Inform User", text, timeout, event, [&](PreparedPrompt& p) {
    p.text = Own(text);
    p.firstCaption = Own(buttonCaption);
    p.request.reset(InitDisplayInfoToUserDialog(&p.header, AddressOf(p.text), okEnabled, timeout,
                                                AddressOf(p.firstCaption), event, placement));
  });
}

RETURN_CODE CUserInputGUI::GetBooleanDecision(const char16_t* prompt, const char16_t* positiveCaption,
                                              const char16_t* negativeCaption, bool* answer, uint32_t timeout,
                                              CTUGuiEvent* event, WINDOW_ARGS* placement) {
  return Ask("Make Yes/No choice", prompt, timeout, event, [&](PreparedPrompt& p) {
    p.text = Own(prompt);
    p.firstCaption = Own(positiveCaption);
    p.secondCaption = Own(negativeCaption);
    p.request.reset(InitGetUserBooleanChoiceDialog(&p.header, AddressOf(p.text), AddressOf(p.firstCaption),
                                                   AddressOf(p.secondCaption), answer, timeout, event, placement));
  });
}

RETURN_CODE CUserInputGUI::GetString(const char16_t* prompt, const char16_t* hint, std::u16string* value,
                                     uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement) {
  return Ask("Get text string", prompt, timeout, event, [&](PreparedPrompt& p) {
    p.text = Own(prompt);
    p.hint = Own(hint);
    p.request.reset(InitGetUserItemDialog(&p.header, AddressOf(p.text), AddressOf(p.hint), false, false, timeout,
                                          nullptr, value, event, placement));
  });
}

RETURN_CODE CUserInputGUI::AskIntegerOnce(const char16_t* prompt, const char16_t* hint, uint32_t* value,
                                          bool hexadecimal, uint32_t timeout, CTUGuiEvent* event,
                                          WINDOW_ARGS* placement, bool warnBounds) {
  if (!AcquireActiveDialog()) return KX_RC_INPUT_NOT_CREATED;
  ClaimGuard claim;
  if (warnBounds && m_pLogger != nullptr) {
    WriteLine(m_pLogger, TEST_STATUS_WARNING, KX_VERBOSITY_QUIET, nullptr,
              "%s: Bounds-checking is supported only in non-asynchronous dialogs with no time out set.",
              "CUserInputGUI::GetInteger");
  }
  auto prepared = std::make_unique<PreparedPrompt>();
  prepared->header = m_DialogHeader;
  prepared->text = Own(prompt);
  prepared->hint = Own(hint);
  prepared->request.reset(InitGetUserItemDialog(&prepared->header, AddressOf(prepared->text),
                                                AddressOf(prepared->hint), true, hexadecimal, timeout, value, nullptr,
                                                event, placement));
  MakeCurrent(std::move(prepared));
  claim.Keep();
  return CreateHelperDialog(nullptr);
}

RETURN_CODE CUserInputGUI::GetInteger(const char16_t* prompt, const char16_t* hint, uint32_t* value, bool hexadecimal,
                                      uint32_t timeout, CTUGuiEvent* event, uint32_t upperBound, uint32_t lowerBound,
                                      WINDOW_ARGS* placement) {
  if (value == nullptr) return KX_RC_INPUT_NULL_POINTER;
  DescribePrompt("Get integer", prompt, event, timeout);
  const bool boundsAsked = lowerBound != 0 || upperBound != kInfinite;
  const bool modalWithoutTimeout = event == nullptr && timeout == kInfinite;
  if (boundsAsked && upperBound < lowerBound) {
    if (m_pLogger != nullptr) {
      WriteLine(m_pLogger, TEST_STATUS_ABORT, KX_VERBOSITY_MINIMAL, nullptr,
                "Invalid bounds - Upper bound cannot be less than Lower bound. (Upper = %u, Lower = %u)", upperBound,
                lowerBound);
    }
    return KX_RC_INPUT_OUT_OF_RANGE;
  }
  const auto logOutOfRange = [&] {
    if (m_pLogger == nullptr) return;
    const CFormatInfo redBold(KXColor{255, 0, 0, 255}, KX_TEXT_BOLD);
    if (hexadecimal) {
      WriteLine(m_pLogger, TEST_STATUS_WARNING, KX_VERBOSITY_DIAGNOSTIC, &redBold,
                "Value out of range: MIN=0x%X, MAX=0x%X.", lowerBound, upperBound);
    } else {
      WriteLine(m_pLogger, TEST_STATUS_WARNING, KX_VERBOSITY_DIAGNOSTIC, &redBold, "Value out of range: MIN=%u, MAX=%u.",
                lowerBound, upperBound);
    }
  };
  const auto inBounds = [&] { return lowerBound <= *value && *value <= upperBound; };

  for (;;) {
    const RETURN_CODE rc = AskIntegerOnce(prompt, hint, value, hexadecimal, timeout, event, placement,
                                          boundsAsked && !modalWithoutTimeout);
    if (event != nullptr) return rc;  // the answer arrives later; it is not checked
    if (rc == KX_RC_INPUT_NOT_CREATED) return rc;  // refused, or ended elsewhere: not a time-out
    if (rc == KX_RC_INPUT_WAIT_TIMEOUT) {
      if (m_pLogger != nullptr) {
        if (hexadecimal) {
          WriteLine(m_pLogger, TEST_STATUS_WARNING, KX_VERBOSITY_DIAGNOSTIC, nullptr,
                    "Dialog timed out - Returning value: 0x%X.", *value);
        } else {
          WriteLine(m_pLogger, TEST_STATUS_WARNING, KX_VERBOSITY_DIAGNOSTIC, nullptr,
                    "Dialog timed out - Returning value: %u.", *value);
        }
        if (!inBounds()) logOutOfRange();
      }
      return rc;
    }
    if (rc < 0) return rc;
    if (inBounds()) return rc;
    // Asking again only makes sense when the operator can answer: with input
    // disabled the same rejected value would come back for ever.
    if (!(boundsAsked && modalWithoutTimeout) || !m_InputEnabled) {
      logOutOfRange();
      return KX_RC_INPUT_OUT_OF_RANGE;
    }
    // Ask again with the rejected value as the new initial value.
  }
}

// ---- pickers ----

bool CUserInputGUI::SelectSingleFile(CSafeString& path, const char16_t* filter, const char16_t* title,
                                     bool changeDirectory) {
  CheckForAbort(true);
  return ::SelectSingleFile(path, filter, title, changeDirectory);
}

bool CUserInputGUI::SelectMultipleFiles(PromptFileNames*& paths, const char16_t* filter, const char16_t* title,
                                        bool changeDirectory) {
  CheckForAbort(true);
  return ::SelectMultipleFiles(paths, filter, title, changeDirectory);
}

bool CUserInputGUI::IntroduceVifPicker(const char16_t* prompt, const char16_t* defaultText, bool askFirst,
                                       const char16_t* question) {
  CheckForAbort(true);
  std::u16string text = (prompt != nullptr && prompt[0] != u'\0') ? std::u16string(prompt) : defaultText;
  if (askFirst) {
    // The caller's question offers to keep a file chosen before.
    text += u"\n\n";
    text += question != nullptr ? question : u"Keep the VIF selected before?";
    bool keep = false;
    GetBooleanDecision(text.c_str(), u"Yes", u"No", &keep, kInfinite, nullptr, nullptr);
    if (keep) return true;
  } else {
    text += u"\n\nClick 'OK' to continue.";
    DisplayInfoToUser(text.c_str(), kInfinite, true, nullptr, nullptr, nullptr);
  }
  CheckForAbort(true);
  return false;
}

bool CUserInputGUI::SelectSingleVIF(CSafeString& path, const char16_t* prompt, const char16_t* title,
                                    bool changeDirectory, bool askFirst, const char16_t* question) {
  if (IntroduceVifPicker(prompt, u"Select a VIF.", askFirst, question)) return true;
  return ::SelectSingleVIF(path, title, changeDirectory);
}

bool CUserInputGUI::SelectMultipleVIFs(PromptFileNames*& paths, const char16_t* prompt, const char16_t* title,
                                       bool changeDirectory, bool askFirst, const char16_t* question) {
  if (IntroduceVifPicker(prompt, u"Select one or more VIFs.", askFirst, question)) return true;
  return ::SelectMultipleVIFs(paths, title, changeDirectory);
}
