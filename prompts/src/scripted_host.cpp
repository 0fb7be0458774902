/*
 * Plays the operator for prompts, so that code which asks questions can run with nobody at the
 * screen. When a prompt is placed, its view takes one step from the host, has the host add the
 * prompt to the transcript, and starts a one-shot timer on the host's loop; when that fires, the
 * step's callback, move, control values and button are applied in that order. The host's queues,
 * transcript, mismatches and beeps are guarded by one mutex, which is released before any script
 * callback runs. Scripts are best queued before the prompt appears, because the step is chosen
 * while it is being placed.
 */
#include <promptkit/scripted_host.h>

#include <platform/clock.h>
#include <platform/utf.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

namespace promptkit {

namespace {

std::string KindName(PromptKind kind) {
  switch (kind) {
    case PromptKind::MultipleSelection: return "multiple selection";
    case PromptKind::Information: return "information";
    case PromptKind::YesNo: return "yes/no";
    case PromptKind::Item: return "item";
    case PromptKind::SingleSelection: return "single selection";
    case PromptKind::SingleSelectionAllowAbort: return "single selection with abort";
  }
  // Reached only by a value outside the enumerators above; the switch has no default, so a
  // compiler can warn when a new kind lacks a name.
  return "unknown";
}

// Whether two prompts ask the operator the same thing with the same starting
// answer; where they stand and when they open do not count.
bool SameQuestion(const PromptRecord& a, const PromptRecord& b) {
  // The text counts, so a caller that rewords its retry, say from "try 1" to "try 2", asks a new
  // question and the repeat count starts again.
  return a.kind == b.kind && a.caption == b.caption && a.text == b.text && a.hint == b.hint && a.items == b.items &&
         a.buttons == b.buttons && a.okEnabled == b.okEnabled && a.numeric == b.numeric &&
         a.hexadecimal == b.hexadecimal && a.initialEditText == b.initialEditText && a.timeout == b.timeout;
}

}  // namespace

// The scripted operator's view of one prompt: the state of its controls, and
// the one timer that carries out the step.
class CScriptedPromptHost::View final : public IPromptView {
 public:
  View(CScriptedPromptHost& host, CHelperDialog& dialog) : m_host(host), m_dialog(dialog) {
    if (const auto* item = dynamic_cast<const CGetUserItemDialog*>(&dialog)) m_edit = item->InitialEditText();
    const bool single = dialog.Kind() == PromptKind::SingleSelection ||
                        dialog.Kind() == PromptKind::SingleSelectionAllowAbort;
    // With an empty list m_current stays -1, so the view never reports an index that has no item
    // behind it.
    if (single && !DescribePrompt(dialog).items.empty()) m_current = 0;  // item 0 is preselected
  }

  PromptRect InitialRect() const override {
    const PromptSize size = TemplateSize(m_dialog.Kind());
    return {0, 0, size.width, size.height};
  }

  // The step is taken before the prompt is recorded, so that the transcript entry already says
  // whether the prompt was unscripted. RecordShown comes before the timer starts, so a thread in
  // WaitForPrompts can see the prompt even when its step never acts.
  void PlaceAndShow(const PromptRect& rect, PromptSize minimumSize) override {
    PromptRecord record = DescribePrompt(m_dialog);
    record.placed = rect;
    record.minimumSize = minimumSize;
    bool unscripted = false;
    ScriptStep step = m_host.NextStep(record, unscripted);
    record.unscripted = unscripted;
    m_record = record;
    m_host.RecordShown(m_dialog, record);
    // Such a step gets no timer, so the prompt stays open until something other than the script
    // ends it.
    if (step.action == ScriptAction::Ignore && !step.first && !step.moveTo) return;
    // The step is captured by value because the local one is gone when the timer fires.
    m_timer = m_host.m_loop->StartTimer(step.delayMs, /*repeat=*/false, [this, step] { Apply(step); });
  }

  // Apply holds its own reference to the flag, so it can still read it after the view is
  // destroyed.
  ~View() override { *m_alive = false; }

  // Stopping the timer keeps a pending step from firing into a closed prompt; m_closed covers an
  // Apply that is already under way.
  void Close() override {
    m_closed = true;
    if (m_timer != 0) m_host.m_loop->StopTimer(m_timer);
    m_timer = 0;
  }

  std::u16string EditText() const override { return m_edit; }
  std::vector<uint32_t> SelectedIndexes() const override { return m_selected; }
  int32_t CurrentSelection() const override { return m_current; }

 private:
  void Apply(const ScriptStep& step) {
    m_timer = 0;
    if (m_closed) return;
    // A wrong kind is noted but does not stop the step, which is still tried on the prompt that
    // did come.
    if (step.expected && *step.expected != m_dialog.Kind()) {
      m_host.AddMismatch("expected a " + KindName(*step.expected) + " prompt, got a " + KindName(m_dialog.Kind()) +
                         " prompt: " + kx::platform::Utf16ToUtf8(m_dialog.Text()));
    }
    if (step.first) {
      // The callback may end the prompt (the operator's abort), which frees
      // this view: nothing of it is touched once it is gone.
      const std::shared_ptr<bool> alive = m_alive;
      // The host and the record are taken out of the view first, because the catch block below
      // needs the host when the callback has already freed the view.
      CScriptedPromptHost& host = m_host;
      const PromptRecord record = m_record;
      try {
        step.first(record);
      } catch (const std::exception& error) {
        host.AddMismatch(std::string("script callback failed: ") + error.what());
      }
      // The order of the test matters: m_closed is a member, so it may be read only once the flag
      // shows that the view still exists.
      if (!*alive || m_closed) return;
    }
    if (step.moveTo) m_dialog.OnMoved(*step.moveTo);
    FillControls(step);
    // A decide function takes precedence over the fixed action; it runs after the controls are
    // filled and sees the record as it was when the prompt was shown.
    Act(step.decide ? step.decide(m_record) : step.action);
  }

  void FillControls(const ScriptStep& step) {
    const size_t itemCount = m_record.items.size();
    if (step.typed) {
      const auto* item = dynamic_cast<const CGetUserItemDialog*>(&m_dialog);
      // Typed text replaces the initial text rather than adding to it, so an empty string clears
      // the field. Characters are tested one at a time: a rejected one beeps and is left out, and
      // the rest are kept.
      m_edit.clear();
      for (char16_t c : *step.typed) {
        if (item != nullptr && item->RejectsTyped(c)) {
          m_dialog.Beep(kBeepSimple);
        } else {
          m_edit += c;
        }
      }
    }
    if (step.selected) {
      m_selected.clear();
      for (uint32_t index : *step.selected) {
        // Bad indexes are dropped one by one: selecting 0 and 5 from 3 items leaves 0 selected and
        // notes a mismatch for 5.
        if (index < itemCount) {
          m_selected.push_back(index);
        } else {
          m_host.AddMismatch("cannot select item " + std::to_string(index) + " of " + std::to_string(itemCount));
        }
      }
    }
    if (step.choice) {
      // The sign is tested before the cast, since a negative value turned into size_t would become
      // huge. With 3 items, 0 to 2 are chosen, -1 clears the selection, and 3 is noted as a
      // mismatch and leaves the current choice alone.
      if (*step.choice >= 0 && static_cast<size_t>(*step.choice) < itemCount) {
        m_current = *step.choice;
      } else if (*step.choice == -1) {
        m_current = -1;
      } else {
        m_host.AddMismatch("cannot choose item " + std::to_string(*step.choice) + " of " + std::to_string(itemCount));
      }
    }
  }

  // Press means the main button of whichever kind the prompt is, while the other actions fit only
  // some kinds. Each branch returns right after its handler, because the handler may end the
  // prompt and free this view; an action that matches no branch falls through to the end.
  void Act(ScriptAction action) {
    if (action == ScriptAction::Ignore) return;
    if (action == ScriptAction::Cancel) {
      m_dialog.OnCancel();
      return;
    }
    const bool press = action == ScriptAction::Press;
    if (auto* info = dynamic_cast<CDisplayInfoToUserDialog*>(&m_dialog)) {
      if (press || action == ScriptAction::Positive) {
        info->OnOkButton();  // does nothing while OK is disabled, like the real button
        return;
      }
    } else if (auto* yesNo = dynamic_cast<CGetUserBooleanChoiceDialog*>(&m_dialog)) {
      if (press || action == ScriptAction::Positive) {
        yesNo->OnPositiveBooleanButton();
        return;
      }
      if (action == ScriptAction::Negative) {
        yesNo->OnNegativeBooleanButton();
        return;
      }
    } else if (auto* item = dynamic_cast<CGetUserItemDialog*>(&m_dialog)) {
      if (press) {
        item->OnDoneButton();
        return;
      }
    } else if (auto* multiple = dynamic_cast<CGetUserListSelectionsDialog*>(&m_dialog)) {
      if (press) {
        multiple->OnOkButton();
        return;
      }
    } else if (auto* single = dynamic_cast<CGetUserListSingleSelectionDialog*>(&m_dialog)) {
      if (press) {
        single->OnOkButton();
        return;
      }
    } else if (auto* abortable = dynamic_cast<CGetUserListSingleSelectionAllowAbortDialog*>(&m_dialog)) {
      if (press) {
        abortable->OnOkButton();
        return;
      }
      if (action == ScriptAction::AbortButton || action == ScriptAction::Negative) {
        abortable->OnAbortButton();
        return;
      }
    }
    // The prompt has no such button: note it and leave with Esc rather than
    // leave the prompt open.
    m_host.AddMismatch("no such button on a " + KindName(m_dialog.Kind()) + " prompt");
    // This comes after the mismatch is noted, since cancelling may free the view that m_host is
    // read from.
    m_dialog.OnCancel();
  }

  CScriptedPromptHost& m_host;
  CHelperDialog& m_dialog;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  PromptRecord m_record;
  std::u16string m_edit;
  std::vector<uint32_t> m_selected;
  // -1 means that no item is chosen.
  int32_t m_current = -1;
  // 0 means that no step is pending; Apply resets it because a one-shot timer is already gone from
  // the loop when its callback runs.
  uint64_t m_timer = 0;
  bool m_closed = false;
};

CScriptedPromptHost::CScriptedPromptHost() = default;
CScriptedPromptHost::~CScriptedPromptHost() = default;

// Steps are used in the order pushed, one for each prompt that is placed.
void CScriptedPromptHost::Push(ScriptStep step) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_steps.push_back(std::move(step));
}

void CScriptedPromptHost::PushFilePick(FilePickStep step) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_filePicks.push_back(std::move(step));
}

// The responder is asked only when no pushed step is left; an empty function brings back the
// unscripted behaviour.
void CScriptedPromptHost::SetResponder(std::function<ScriptStep(const PromptRecord&)> responder) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_responder = std::move(responder);
}

void CScriptedPromptHost::SetScreen(PromptRect screen) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_screen = screen;
}

std::vector<PromptRecord> CScriptedPromptHost::Transcript() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_transcript;
}

std::vector<FilePickRequest> CScriptedPromptHost::FilePicks() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_filePickRequests;
}

std::vector<std::string> CScriptedPromptHost::Mismatches() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_mismatches;
}

std::vector<uint32_t> CScriptedPromptHost::Beeps() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_beeps;
}

// Counts prompt steps only; queued file picks are not included.
size_t CScriptedPromptHost::PendingSteps() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_steps.size();
}

// The count is of all prompts shown since the host was made, not of those that appear during the
// wait. With ms at 250 and no signal, the waits are 100, 100 and 50, and then the result is false;
// with ms at 0 the transcript is checked once.
bool CScriptedPromptHost::WaitForPrompts(size_t count, uint32_t ms) {
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_transcript.size() >= count) return true;
    }
    uint32_t remaining = kx::platform::kInfinite;
    if (ms != kx::platform::kInfinite) {
      const uint64_t spent = kx::platform::MonotonicMs() - start;
      if (spent >= ms) return false;
      remaining = static_cast<uint32_t>(ms - spent);
    }
    // Short slices: with several waiters one signal wakes only one of them.
    m_promptShown.Wait(std::min<uint32_t>(remaining, 100));
  }
}

std::unique_ptr<IPromptLoop> CScriptedPromptHost::CreateLoop() {
  auto loop = std::make_unique<CThreadPromptLoop>();
  // The caller owns the loop and the host only borrows it. Views start and stop their timers
  // through this pointer, so a loop must be created before a view is placed and must still exist
  // when a view with a pending timer is closed.
  m_loop = loop.get();
  return loop;
}

std::unique_ptr<IPromptView> CScriptedPromptHost::CreateView(CHelperDialog& dialog, PromptWindow) {
  return std::make_unique<View>(*this, dialog);
}

PromptWindow CScriptedPromptHost::ParentWindow(PromptWindow) { return nullptr; }

PromptRect CScriptedPromptHost::ReferenceRect(PromptWindow) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_screen;
}

void CScriptedPromptHost::Beep(uint32_t type) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_beeps.push_back(type);
}

FilePickResult CScriptedPromptHost::PickFiles(const FilePickRequest& request) {
  FilePickStep step;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_filePickRequests.push_back(request);
    if (!m_filePicks.empty()) {
      step = std::move(m_filePicks.front());
      m_filePicks.pop_front();
    }
  }
  // Runs with the mutex released, so the callback may itself call the host, for example to push
  // the steps of the next prompt.
  if (step.first) {
    try {
      step.first();
    } catch (const std::exception& error) {
      AddMismatch(std::string("file pick callback failed: ") + error.what());
    }
  }
  FilePickResult result;
  // Accepting without any path counts as declining, so an accepted result always has at least one
  // path.
  result.accepted = step.accept && !step.pathsUtf8.empty();
  if (result.accepted) {
    for (const std::string& path : step.pathsUtf8) result.paths.push_back(kx::platform::Utf8ToUtf16(path));
  }
  return result;
}

void CScriptedPromptHost::OnPromptEnded(const CHelperDialog& dialog) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_live.find(&dialog);
  // A prompt that was never shown, or whose end was already recorded, has no entry here and is
  // ignored.
  if (it == m_live.end()) return;
  PromptRecord& record = m_transcript[it->second];
  record.ended = true;
  record.elapsedMs = dialog.Elapsed();
  if (dialog.Event() != nullptr) {
    record.userInputReceived = dialog.Event()->WasUserInputReceived();
    record.timedOut = dialog.Event()->HasDialogTimedOut();
  }
  m_live.erase(it);
}

void CScriptedPromptHost::RecordShown(const CHelperDialog& dialog, const PromptRecord& record) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The index is taken before the push: with two records in the transcript the new one gets
    // index 2. An index stays valid when the vector grows, where a pointer would not.
    m_live[&dialog] = m_transcript.size();
    m_transcript.push_back(record);
  }
  m_promptShown.Set();
}

ScriptStep CScriptedPromptHost::NextStep(const PromptRecord& record, bool& unscripted) {
  std::function<ScriptStep(const PromptRecord&)> responder;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    unscripted = false;
    if (!m_steps.empty()) {
      // A scripted answer breaks the run of unscripted ones, so the repeat limit counts only
      // prompts that come directly after one another.
      m_lastUnscripted.reset();
      ScriptStep step = std::move(m_steps.front());
      m_steps.pop_front();
      return step;
    }
    responder = m_responder;
    if (responder) m_lastUnscripted.reset();
  }
  // Called on a copy and outside the lock, because the mutex is not recursive and a responder that
  // reads the transcript or pushes a step would otherwise deadlock.
  if (responder) return responder(record);
  unscripted = true;  // nobody scripted it: press the default button so it never stays open
  return UnscriptedStep(record);
}

// Takes the mutex itself, so NextStep must have released it. With a limit of 3, for example, the
// first three identical prompts get the default button, and the fourth and later ones get Esc.
ScriptStep CScriptedPromptHost::UnscriptedStep(const PromptRecord& record) {
  size_t repeats = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lastUnscripted && SameQuestion(*m_lastUnscripted, record)) {
      ++m_unscriptedRepeats;
    } else {
      m_lastUnscripted = record;
      m_unscriptedRepeats = 1;
    }
    repeats = m_unscriptedRepeats;
  }
  if (repeats <= kUnscriptedRepeatLimit) return ScriptStep::Ok();
  // The default button did not satisfy the caller, which asks the same again:
  // only Esc can end the loop.
  if (repeats == kUnscriptedRepeatLimit + 1) {
    AddMismatch("the same unscripted " + KindName(record.kind) + " prompt came " +
                std::to_string(kUnscriptedRepeatLimit + 1) + " times in a row; left with Esc: " +
                kx::platform::Utf16ToUtf8(record.text));
  }
  return ScriptStep::Escape();
}

// Locks the mutex, so it must not be called by code that already holds it.
void CScriptedPromptHost::AddMismatch(std::string text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mismatches.push_back(std::move(text));
}

}  // namespace promptkit
