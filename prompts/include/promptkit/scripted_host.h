// The scripted operator: answers each prompt from a script, on a thread of its
// own with no Qt event loop, through the same prompt handlers, events and
// time-outs as the real dialogs. Used by headless runs and end-to-end tests.
//
//   auto host = std::make_shared<promptkit::CScriptedPromptHost>();
//   host->Push(promptkit::ScriptStep::Ok().After(200));                 // OK after 200 ms
//   host->Push(promptkit::ScriptStep::Yes().First([&](auto&) { bench.Attach(); }));
//   host->Push(promptkit::ScriptStep::Type(u"1a"));                     // item entry
//   host->Push(promptkit::ScriptStep::Select({4, 1, 2}));               // multiple selection
//   host->Push(promptkit::ScriptStep::LetTimeOut());                    // the prompt's time-out ends it
//   host->PushFilePick(promptkit::FilePickStep::Pick({"/tmp/a.xml"}));
//   InitHelperDialogs(host);
//
// Steps are taken in order, one per prompt. With the script empty the
// responder (if set) chooses, else the default button is pressed at once, so
// no prompt is ever left open; such prompts are marked unscripted. A caller
// that asks the same question again after that answer (a bounded number that
// keeps getting the same rejected value) would loop for ever: once the same
// unscripted prompt has come kUnscriptedRepeatLimit times in a row, the next
// ones are left with Esc and the repetition is noted as a mismatch.
#pragma once

#include <platform/event.h>
#include <platform/export.h>
#include <promptkit/prompt_host.h>
#include <promptkit/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace promptkit {

enum class ScriptAction {
  Press,        // the default button: OK, the positive button, DONE
  Positive,     // yes/no
  Negative,     // yes/no
  Cancel,       // Esc
  AbortButton,  // the abort variant's second button
  Ignore,       // do nothing: the prompt's time-out or the requester ends it
};

struct ScriptStep {
  ScriptAction action = ScriptAction::Press;
  uint32_t delayMs = 0;                          // logical ms after the prompt opened
  std::optional<std::u16string> typed;           // item: typed into the emptied field (filtered)
  std::optional<std::vector<uint32_t>> selected; // multiple selection: items selected, any order
  std::optional<int32_t> choice;                 // single selection: the selected item, -1 none
  std::optional<PromptRect> moveTo;              // the operator drags the prompt first
  std::function<void(const PromptRecord&)> first;  // runs first (a bench action), on the operator's thread
  std::optional<PromptKind> expected;            // a prompt of another kind is noted as a mismatch
  // Chooses the action when the step is applied (after `first`), in place
  // of `action`: an operator who looks at the bench before answering.
  std::function<ScriptAction(const PromptRecord&)> decide;

  static ScriptStep Ok() { return {}; }
  static ScriptStep Yes() { return WithAction(ScriptAction::Positive); }
  static ScriptStep No() { return WithAction(ScriptAction::Negative); }
  static ScriptStep Escape() { return WithAction(ScriptAction::Cancel); }
  static ScriptStep Abort() { return WithAction(ScriptAction::AbortButton); }
  static ScriptStep LetTimeOut() { return WithAction(ScriptAction::Ignore); }
  static ScriptStep Type(std::u16string text) {
    ScriptStep s;
    s.typed = std::move(text);
    return s;
  }
  static ScriptStep Select(std::vector<uint32_t> indexes) {
    ScriptStep s;
    s.selected = std::move(indexes);
    return s;
  }
  static ScriptStep Choose(int32_t index) {
    ScriptStep s;
    s.choice = index;
    return s;
  }
  ScriptStep& After(uint32_t ms) { delayMs = ms; return *this; }
  ScriptStep& First(std::function<void(const PromptRecord&)> callback) { first = std::move(callback); return *this; }
  ScriptStep& MoveTo(PromptRect rect) { moveTo = rect; return *this; }
  ScriptStep& Expect(PromptKind kind) { expected = kind; return *this; }
  ScriptStep& Decide(std::function<ScriptAction(const PromptRecord&)> callback) {
    decide = std::move(callback);
    return *this;
  }

 private:
  static ScriptStep WithAction(ScriptAction a) {
    ScriptStep s;
    s.action = a;
    return s;
  }
};

struct FilePickStep {
  bool accept = false;
  std::vector<std::string> pathsUtf8;
  std::function<void()> first;  // runs before the answer, on the operator's thread

  static FilePickStep Pick(std::vector<std::string> paths) {
    FilePickStep s;
    s.accept = true;
    s.pathsUtf8 = std::move(paths);
    return s;
  }
  static FilePickStep Cancel() { return {}; }
};

class KX_EXPORT CScriptedPromptHost final : public IPromptHost {
 public:
  // Identical unscripted prompts in a row that still get the default button.
  static constexpr size_t kUnscriptedRepeatLimit = 10;

  CScriptedPromptHost();
  ~CScriptedPromptHost() override;

  void Push(ScriptStep step);
  void PushFilePick(FilePickStep step);
  // Chooses the step when the script is empty.
  void SetResponder(std::function<ScriptStep(const PromptRecord&)> responder);
  void SetScreen(PromptRect screen);  // what the first prompt is centred on

  std::vector<PromptRecord> Transcript() const;
  std::vector<FilePickRequest> FilePicks() const;
  std::vector<std::string> Mismatches() const;
  std::vector<uint32_t> Beeps() const;
  size_t PendingSteps() const;
  // Waits (logical ms) until `count` prompts have been shown.
  bool WaitForPrompts(size_t count, uint32_t ms);

  // IPromptHost
  std::unique_ptr<IPromptLoop> CreateLoop() override;
  std::unique_ptr<IPromptView> CreateView(CHelperDialog& dialog, PromptWindow parent) override;
  PromptWindow ParentWindow(PromptWindow messageWindow) override;
  PromptRect ReferenceRect(PromptWindow parent) override;
  void Beep(uint32_t type) override;
  FilePickResult PickFiles(const FilePickRequest& request) override;
  void OnPromptEnded(const CHelperDialog& dialog) override;

 private:
  class View;
  friend class View;
  void RecordShown(const CHelperDialog& dialog, const PromptRecord& record);
  ScriptStep NextStep(const PromptRecord& record, bool& unscripted);
  ScriptStep UnscriptedStep(const PromptRecord& record);
  void AddMismatch(std::string text);

  mutable std::mutex m_mutex;
  std::deque<ScriptStep> m_steps;
  std::deque<FilePickStep> m_filePicks;
  std::function<ScriptStep(const PromptRecord&)> m_responder;
  PromptRect m_screen{0, 0, 1920, 1080};
  std::vector<PromptRecord> m_transcript;
  std::vector<FilePickRequest> m_filePickRequests;
  std::vector<std::string> m_mismatches;
  std::vector<uint32_t> m_beeps;
  std::optional<PromptRecord> m_lastUnscripted;  // cleared by any scripted or responded prompt
  size_t m_unscriptedRepeats = 0;                // how often m_lastUnscripted came in a row
  std::map<const CHelperDialog*, size_t> m_live;  // prompts up -> their transcript entry
  kx::platform::Event m_promptShown{kx::platform::ResetMode::Auto};
  IPromptLoop* m_loop = nullptr;  // the loop made by CreateLoop (owned by the dispatcher)
};

}  // namespace promptkit
