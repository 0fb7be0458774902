// The operator input that puts every question on the screen as a prompt of
// the prompt library (a real dialog with the Qt host, the scripted operator in
// headless runs): one prompt at a time in the process, modal questions or the
// caller's own event, the operator's abort turned into the abort exception,
// a description of every prompt in the run's log, bound checks of integers
// and the introduction before the vendor-info-file pickers.
//
// A headless run with a scripted operator:
//
//   auto host = std::make_shared<promptkit::CScriptedPromptHost>();
//   host->Push(promptkit::ScriptStep::Ok());                  // first prompt: OK
//   host->Push(promptkit::ScriptStep::Type(u"7"));            // then an integer
//   InitHelperDialogs(host);                                  // the dispatcher
//   CUserInputGUI input(logger, u"My suite");
//   CAppState::UserInput(&input);
//   ... tests ask through CAppState::UserInput() ...
//   CleanupHelperDialogs();
#pragma once

#include <benchcore/UserInput.h>
#include <platform/export.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace kx::benchcore::input {
struct PreparedPrompt;  // a question's request with the texts it points to
}  // namespace kx::benchcore::input

class KX_EXPORT CUserInputGUI : public CUserInput {
 public:
  CUserInputGUI();
  explicit CUserInputGUI(KXLogger* logger);
  CUserInputGUI(KXLogger* logger, const char16_t* header);
  CUserInputGUI(KXLogger* logger, const char* header);  // UTF-8
  // Frees the request of the prompt this object asked, if it is still there
  // (never another object's), and resets the prompt library between prompts.
  ~CUserInputGUI() override;
  CUserInputGUI(const CUserInputGUI&) = delete;
  CUserInputGUI& operator=(const CUserInputGUI&) = delete;

  // The narrow forms convert and ask the wide forms below.
  using CUserInput::DisplayInfoToUser;
  using CUserInput::GetBooleanDecision;
  using CUserInput::GetInteger;
  using CUserInput::GetMultipleSelectionsFromList;
  using CUserInput::GetSelectionFromList;
  using CUserInput::GetSelectionFromListAllowAbort;
  using CUserInput::GetString;

  // The pickers check for an abort first; they neither claim nor log.
  bool SelectSingleFile(CSafeString& path, const char16_t* filter, const char16_t* title,
                        bool changeDirectory) override;
  bool SelectMultipleFiles(PromptFileNames*& paths, const char16_t* filter, const char16_t* title,
                           bool changeDirectory) override;
  bool SelectSingleVIF(CSafeString& path, const char16_t* prompt, const char16_t* title, bool changeDirectory,
                       bool askFirst, const char16_t* question) override;
  bool SelectMultipleVIFs(PromptFileNames*& paths, const char16_t* prompt, const char16_t* title,
                          bool changeDirectory, bool askFirst, const char16_t* question) override;

  RETURN_CODE GetSelectionFromList(const char16_t* prompt, const PromptItems* items, uint32_t* index,
                                   uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement) override;
  RETURN_CODE GetSelectionFromListAllowAbort(const char16_t* prompt, const char16_t* okCaption,
                                             const char16_t* abortCaption, const PromptItems* items, uint32_t* index,
                                             bool* confirmed, uint32_t timeout, CTUGuiEvent* event,
                                             WINDOW_ARGS* placement) override;
  RETURN_CODE GetMultipleSelectionsFromList(const char16_t* prompt, const PromptItems* items,
                                            PromptSelections** selections, uint32_t timeout, CTUGuiEvent* event,
                                            WINDOW_ARGS* placement) override;
  RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t timeout, bool okEnabled, CTUGuiEvent* event,
                                const char16_t* buttonCaption, WINDOW_ARGS* placement) override;
  RETURN_CODE GetBooleanDecision(const char16_t* prompt, const char16_t* positiveCaption,
                                 const char16_t* negativeCaption, bool* answer, uint32_t timeout, CTUGuiEvent* event,
                                 WINDOW_ARGS* placement) override;
  // With bounds (lower not 0 or upper not 0xFFFFFFFF), a modal question
  // without time-out asks again until the answer fits; any other question
  // returns 0x80008009 for an answer outside the bounds.
  RETURN_CODE GetInteger(const char16_t* prompt, const char16_t* hint, uint32_t* value, bool hexadecimal,
                         uint32_t timeout, CTUGuiEvent* event, uint32_t upperBound, uint32_t lowerBound,
                         WINDOW_ARGS* placement) override;
  RETURN_CODE GetString(const char16_t* prompt, const char16_t* hint, std::u16string* value, uint32_t timeout,
                        CTUGuiEvent* event, WINDOW_ARGS* placement) override;

  // Ends the prompt now shown, whichever object asked it, from any thread
  // (the front end calls it on its GUI thread when the operator aborts).
  // Gives back the one-prompt claim. Always 0, or the abort exception.
  RETURN_CODE TerminateDialog() override;

  // The one-prompt claim of the process.
  bool IsDialogActive() const;
  bool AcquireActiveDialog();
  bool ReleaseActiveDialog();

  // Between runs: resets the prompt library's state between prompts.
  static RETURN_CODE Reset();

  // A TerminateDialog is under way (shared by every object).
  static std::atomic<bool> m_CurrentlyTerminating;

 protected:
  // Shows the prompt the current question prepared (the argument is not
  // used) and, for a modal question, waits for its end.
  RETURN_CODE CreateHelperDialog(const CHelperDialogState* request) override;

 private:
  using PreparedPrompt = kx::benchcore::input::PreparedPrompt;
  // Claims, notes the prompt in the log, makes the request current and shows it.
  RETURN_CODE Ask(const char* title, const char16_t* prompt, uint32_t timeout, CTUGuiEvent* event,
                  const std::function<void(PreparedPrompt&)>& build);
  // Hands a prepared request over as the current one, asked by this object.
  void MakeCurrent(std::unique_ptr<PreparedPrompt> prepared);
  // One attempt of the integer question.
  RETURN_CODE AskIntegerOnce(const char16_t* prompt, const char16_t* hint, uint32_t* value, bool hexadecimal,
                             uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement, bool warnBounds);
  // The prompt before a vendor-info-file picker; true when the operator chose
  // to keep the earlier file (no picker then).
  bool IntroduceVifPicker(const char16_t* prompt, const char16_t* defaultText, bool askFirst,
                          const char16_t* question);
};
