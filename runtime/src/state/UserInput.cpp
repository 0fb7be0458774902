// The shared part of every operator-input object: header, input switch,
// logger, the narrow forms of the questions, the vendor-info-file copy into
// the run folder and the debug-only questions.
#include <benchcore/UserInput.h>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/TestSuiteLog.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <corekit/simple_buffer.h>
#include <platform/utf.h>

#include "input/InputLog.h"

#include <optional>

using kx::benchcore::input::PointerTo;
using kx::benchcore::input::Utf8;
using kx::benchcore::input::Widen;
using kx::benchcore::input::WidenItems;
using kx::benchcore::input::WriteLine;

namespace {

// Supplies what operator-input objects share, while the prompts themselves come from
// implementations that override the wide-character questions. The narrow questions convert their
// text and call the wide ones, which here mostly answer that no input exists. The Debug questions
// ask only in a debug run and write the answer to the application's logger; outside one they
// succeed without asking, except that the integer question checks the caller's value against its
// bounds. SelectAndLogVIF joins a file selection to the test suite log by copying the chosen file
// and recording the copy.
bool IsDebugRun() { return CAppState::GetRunType() == RUN_TYPE_DEBUG; }

// An empty optional becomes a null pointer, so "no list" stays distinct from an empty list. The
// result points into the optional, which must outlive the call it is passed to.
const PromptItems* PointerTo(const std::optional<PromptItems>& items) { return items ? &*items : nullptr; }

// The answers of debug-mode questions go to the application's logger as
// diagnostic info lines without a format.
template <class... Args>
void WriteDebugLine(const char* format, const Args&... args) {
  WriteLine(CAppState::Log(), TEST_STATUS_INFO, KX_VERBOSITY_DIAGNOSTIC, nullptr, format, args...);
}

// The two ItemText overloads let the logging templates below take wide and narrow lists alike;
// only wide text has to be converted.
std::string ItemText(const std::u16string& item) { return Utf8(item); }
const std::string& ItemText(const std::string& item) { return item; }

// The item an index names, when the index lies inside the list.
template <class Items>
bool HasItem(const Items* items, const uint32_t* index) {
  // The null tests must come before the index is read. With three items, the indices 0 to 2 name
  // an item and 3 does not.
  return items != nullptr && index != nullptr && *index < items->size();
}

template <class Items>
void LogSelection(const char* name, const Items* items, const uint32_t* index, bool confirmed) {
  if (confirmed && HasItem(items, index)) {
    // ItemText may return a temporary string. It lives until the end of this statement, so the
    // pointer from c_str() is valid during the call.
    WriteDebugLine("Debug mode %s: user selection: %u (%s).", name, *index, ItemText((*items)[*index]).c_str());
  } else {
    WriteDebugLine("Debug mode %s: user did not make a selection.", name);
  }
}

template <class Items>
void LogSelections(const char* name, const Items* items, PromptSelections* const* selections) {
  // The question hands its list back through a pointer to a pointer, so either level can be null.
  // Both cases are logged like an empty list.
  const PromptSelections* chosen = selections != nullptr ? *selections : nullptr;
  if (chosen == nullptr || chosen->empty()) {
    WriteDebugLine("Debug mode %s: user did not make any selections.", name);
    return;
  }
  for (const uint32_t index : *chosen) {
    // An index offset in the placement may move an index past the list.
    const std::string item = HasItem(items, &index) ? ItemText((*items)[index]) : std::string();
    // An index outside the list is still logged with its number, followed by empty parentheses.
    // For index 7 in a list of three items the line ends in "7 ()".
    WriteDebugLine("Debug mode %s: user selected: %u (%s).", name, index, item.c_str());
  }
}

void LogDecision(const char* name, const std::string& positive, const std::string& negative, const bool* answer) {
  // A null answer is logged as the negative caption with FALSE, since there is no place from which
  // a decision could be read.
  const bool yes = answer != nullptr && *answer;
  WriteDebugLine("Debug mode %s: user selection: \"%s\" (%s).", name, (yes ? positive : negative).c_str(),
                 yes ? "TRUE" : "FALSE");
}

void LogText(const char* name, const std::u16string* value) {
  // A null value is logged as empty text. The converted string is a temporary that lasts until the
  // end of the statement, so its c_str() can be passed directly.
  WriteDebugLine("Debug mode %s: user selection: %s.", name, value != nullptr ? Utf8(*value).c_str() : "");
}

// Building a std::string from a null pointer is undefined, so a missing caption becomes empty text
// here before LogDecision sees it.
std::string Narrow(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

CUserInput::CUserInput() = default;

CUserInput::CUserInput(KXLogger* logger) : m_pLogger(logger) {}

// The header goes through SetDialogHeader rather than an initializer, so a null header is accepted
// here too and leaves the header empty.
CUserInput::CUserInput(KXLogger* logger, const char16_t* header) : m_pLogger(logger) { SetDialogHeader(header); }

CUserInput::CUserInput(KXLogger* logger, const char* header) : m_pLogger(logger) { SetDialogHeader(header); }

CUserInput::CUserInput(const CUserInput& other) = default;

CUserInput& CUserInput::operator=(const CUserInput& other) = default;

CUserInput::~CUserInput() {
  // Takes the object out of the application state so that no dangling pointer stays there. The
  // comparison matters: destroying a copy, or an object that has since been replaced, must not
  // remove the one now registered.
  if (CAppState::UserInput() == this) CAppState::UserInput(nullptr);
}

// ---- what an object without prompts answers ----

bool CUserInput::SelectSingleFile(CSafeString&, const char16_t*, const char16_t*, bool) { return false; }

// The file questions here report "nothing selected" and leave the output argument untouched, so a
// caller must test the result before using the name or the list.
bool CUserInput::SelectMultipleFiles(PromptFileNames*&, const char16_t*, const char16_t*, bool) { return false; }

bool CUserInput::SelectSingleVIF(CSafeString&, const char16_t*, const char16_t*, bool, bool, const char16_t*) {
  return false;
}

bool CUserInput::SelectMultipleVIFs(PromptFileNames*&, const char16_t*, const char16_t*, bool, bool,
                                    const char16_t*) {
  return false;
}

// This and the other questions below return a code of their own instead of 0, so a caller can tell
// a missing prompt from an answered one. The output arguments are not written, so index still
// holds what the caller put there.
RETURN_CODE CUserInput::GetSelectionFromList(const char16_t*, const PromptItems*, uint32_t*, uint32_t, CTUGuiEvent*,
                                             WINDOW_ARGS*) {
  return KX_RC_INPUT_NOT_CREATED;
}

RETURN_CODE CUserInput::GetSelectionFromListAllowAbort(const char16_t*, const char16_t*, const char16_t*,
                                                       const PromptItems*, uint32_t*, bool*, uint32_t, CTUGuiEvent*,
                                                       WINDOW_ARGS*) {
  return KX_RC_INPUT_NOT_CREATED;
}

RETURN_CODE CUserInput::GetMultipleSelectionsFromList(const char16_t*, const PromptItems*, PromptSelections**,
                                                      uint32_t, CTUGuiEvent*, WINDOW_ARGS*) {
  return KX_RC_INPUT_NOT_CREATED;
}

RETURN_CODE CUserInput::GetBooleanDecision(const char16_t*, const char16_t*, const char16_t*, bool*, uint32_t,
                                           CTUGuiEvent*, WINDOW_ARGS*) {
  return KX_RC_INPUT_NOT_CREATED;
}

RETURN_CODE CUserInput::GetInteger(const char16_t*, const char16_t*, uint32_t*, bool, uint32_t, CTUGuiEvent*,
                                   uint32_t, uint32_t, WINDOW_ARGS*) {
  return KX_RC_INPUT_NOT_CREATED;
}

RETURN_CODE CUserInput::GetString(const char16_t*, const char16_t*, std::u16string*, uint32_t, CTUGuiEvent*,
                                  WINDOW_ARGS*) {
  return KX_RC_INPUT_NOT_CREATED;
}

RETURN_CODE CUserInput::CreateHelperDialog(const CHelperDialogState*) { return KX_RC_INPUT_NOT_CREATED; }

// ---- narrow forms: convert, then ask the wide form of the implementation ----

RETURN_CODE CUserInput::GetSelectionFromList(const char* prompt, const PromptNarrowItems* items, uint32_t* index,
                                             uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement) {
  // The converted texts are kept in locals because the wide form receives pointers into them; they
  // must live until that call returns.
  const auto widePrompt = Widen(prompt);
  const auto wideItems = WidenItems(items);
  // The char16_t and PromptItems pointers select the wide overload. Passing the narrow arguments
  // on would call this same function again without end.
  return GetSelectionFromList(PointerTo(widePrompt), PointerTo(wideItems), index, timeout, event, placement);
}

RETURN_CODE CUserInput::GetSelectionFromListAllowAbort(const char* prompt, const char* okCaption,
                                                       const char* abortCaption, const PromptNarrowItems* items,
                                                       uint32_t* index, bool* confirmed, uint32_t timeout,
                                                       CTUGuiEvent* event, WINDOW_ARGS* placement) {
  const auto widePrompt = Widen(prompt);
  const auto wideOk = Widen(okCaption);
  const auto wideAbort = Widen(abortCaption);
  const auto wideItems = WidenItems(items);
  // Only texts are converted. The index and the confirmed flag go through as the caller's own
  // pointers, so the wide form writes its answer straight to the caller.
  return GetSelectionFromListAllowAbort(PointerTo(widePrompt), PointerTo(wideOk), PointerTo(wideAbort),
                                        PointerTo(wideItems), index, confirmed, timeout, event, placement);
}

RETURN_CODE CUserInput::GetMultipleSelectionsFromList(const char* prompt, const PromptNarrowItems* items,
                                                      PromptSelections** selections, uint32_t timeout,
                                                      CTUGuiEvent* event, WINDOW_ARGS* placement) {
  const auto widePrompt = Widen(prompt);
  const auto wideItems = WidenItems(items);
  // selections is passed on unchanged, so the caller gets the list exactly as the wide form sets
  // it, and the same rules for its lifetime apply to both forms.
  return GetMultipleSelectionsFromList(PointerTo(widePrompt), PointerTo(wideItems), selections, timeout, event,
                                       placement);
}

RETURN_CODE CUserInput::DisplayInfoToUser(const char* text, uint32_t timeout, bool okEnabled, CTUGuiEvent* event,
                                          const char* buttonCaption, WINDOW_ARGS* placement) {
  const auto wideText = Widen(text);
  const auto wideCaption = Widen(buttonCaption);
  // The timeout and the OK setting sit between the two texts in this call, unlike in the other
  // questions, where the texts come first.
  return DisplayInfoToUser(PointerTo(wideText), timeout, okEnabled, event, PointerTo(wideCaption), placement);
}

RETURN_CODE CUserInput::GetBooleanDecision(const char* prompt, const char* positiveCaption,
                                           const char* negativeCaption, bool* answer, uint32_t timeout,
                                           CTUGuiEvent* event, WINDOW_ARGS* placement) {
  const auto widePrompt = Widen(prompt);
  const auto widePositive = Widen(positiveCaption);
  const auto wideNegative = Widen(negativeCaption);
  return GetBooleanDecision(PointerTo(widePrompt), PointerTo(widePositive), PointerTo(wideNegative), answer, timeout,
                            event, placement);
}

RETURN_CODE CUserInput::GetInteger(const char* prompt, const char* hint, uint32_t* value, bool hexadecimal,
                                   uint32_t timeout, CTUGuiEvent* event, uint32_t upperBound, uint32_t lowerBound,
                                   WINDOW_ARGS* placement) {
  const auto widePrompt = Widen(prompt);
  const auto wideHint = Widen(hint);
  // Both forms take upperBound before lowerBound. The two have the same type, so swapping them
  // would compile without a complaint.
  return GetInteger(PointerTo(widePrompt), PointerTo(wideHint), value, hexadecimal, timeout, event, upperBound,
                    lowerBound, placement);
}

// Only the prompt and the hint are narrow in this form; the answer is UTF-16 text here as well, so
// nothing is converted back.
RETURN_CODE CUserInput::GetString(const char* prompt, const char* hint, std::u16string* value, uint32_t timeout,
                                  CTUGuiEvent* event, WINDOW_ARGS* placement) {
  const auto widePrompt = Widen(prompt);
  const auto wideHint = Widen(hint);
  return GetString(PointerTo(widePrompt), PointerTo(wideHint), value, timeout, event, placement);
}

// ---- the vendor info file of the run ----

bool CUserInput::SelectAndLogVIF(const char16_t* prompt, const char16_t* title, bool changeDirectory,
                                 const char16_t* askFirst) {
  // Tested before the prompt so that the operator is not asked for a file that could not be copied
  // anywhere.
  if (CAppState::TestSuiteLog() == nullptr) return false;
  CSafeString path;
  if (!SelectSingleVIF(path, prompt, title, changeDirectory, askFirst != nullptr, nullptr)) return false;
  // The log is fetched again because the dialog may have been open for long; a log that was closed
  // meanwhile is noticed here instead of being used through an old pointer.
  CTestSuiteLog* report = CAppState::TestSuiteLog();
  if (report == nullptr) return false;
  // "Yes" to the ask-first question keeps the file chosen before: there is
  // nothing new to copy, and an empty path must never reach the copy.
  if (path.empty()) return !report->VifFileName().empty();
  // The size is passed along with the pointer, so the view covers exactly the selected path. The
  // mode asks for an exception on a failed copy; an empty result is handled separately below.
  const std::optional<CSafeString> copy =
      report->CopyToLogDir(basic_sv_wrapper<char>(path.data(), path.size()), eCopyFailThrow);
  // Leaving here keeps the file name recorded before, since the report is changed only once a copy
  // exists.
  if (!copy) return false;
  // The report gets the name of the copy in the run folder, not the path the operator chose. This
  // is also the name that the test for an empty path above relies on in a later call.
  report->VifFileName(basic_sv_wrapper<char>(copy->data(), copy->size()));
  return true;
}

// ---- header, logger and input switch ----

RETURN_CODE CUserInput::SetDialogHeader(const char* header) {
  // Narrow headers are taken as UTF-8. A null header clears the stored one, as in the wide form,
  // and the text is copied so the caller's buffer may go away.
  m_DialogHeader = header != nullptr ? kx::platform::Utf8ToUtf16(header) : std::u16string();
  return 0;
}

RETURN_CODE CUserInput::SetDialogHeader(const char16_t* header) {
  m_DialogHeader = header != nullptr ? std::u16string(header) : std::u16string();
  return 0;
}

RETURN_CODE CUserInput::EnableInput() {
  m_InputEnabled = true;
  return 0;
}

RETURN_CODE CUserInput::DisableInput() {
  m_InputEnabled = false;
  return 0;
}

// ---- debug-only questions ----

RETURN_CODE CUserInput::DebugGetSelectionFromList(const char16_t* prompt, const PromptItems* items, uint32_t* index,
                                                  uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement) {
  // Returns success without touching index, so outside a debug run the value that the test put
  // there beforehand acts as the answer. Callers must therefore set it before the call.
  if (!IsDebugRun()) return 0;
  const RETURN_CODE rc = GetSelectionFromList(prompt, items, index, timeout, event, placement);
  // This question has no abort button, hence the fixed true: whether a selection is logged depends
  // only on the index lying inside the list.
  LogSelection("DebugGetSelectionFromList", items, index, true);
  return rc;
}

RETURN_CODE CUserInput::DebugGetSelectionFromList(const char* prompt, const PromptNarrowItems* items,
                                                  uint32_t* index, uint32_t timeout, CTUGuiEvent* event,
                                                  WINDOW_ARGS* placement) {
  if (!IsDebugRun()) return 0;
  // Calls the plain narrow question and not the wide debug form. That way the answer is logged
  // once, under this form's own name and with the caller's narrow items.
  const RETURN_CODE rc = GetSelectionFromList(prompt, items, index, timeout, event, placement);
  LogSelection("CUserInput::DebugGetSelectionFromList", items, index, true);
  return rc;
}

RETURN_CODE CUserInput::DebugGetSelectionFromListAllowAbort(const char16_t* prompt, const char16_t* okCaption,
                                                            const char16_t* abortCaption, const PromptItems* items,
                                                            uint32_t* index, bool* confirmed, uint32_t timeout,
                                                            CTUGuiEvent* event, WINDOW_ARGS* placement) {
  // As above, nothing is written outside a debug run; here this includes confirmed, so the test
  // has to preset both the index and the flag.
  if (!IsDebugRun()) return 0;
  const RETURN_CODE rc = GetSelectionFromListAllowAbort(prompt, okCaption, abortCaption, items, index, confirmed,
                                                        timeout, event, placement);
  // The flag decides before the index does. After an abort the index may still hold a valid preset
  // such as 0, which must not be logged as a choice.
  LogSelection("DebugGetSelectionFromListAllowAbort", items, index, confirmed != nullptr && *confirmed);
  return rc;
}

RETURN_CODE CUserInput::DebugGetSelectionFromListAllowAbort(const char* prompt, const char* okCaption,
                                                            const char* abortCaption, const PromptNarrowItems* items,
                                                            uint32_t* index, bool* confirmed, uint32_t timeout,
                                                            CTUGuiEvent* event, WINDOW_ARGS* placement) {
  if (!IsDebugRun()) return 0;
  const RETURN_CODE rc = GetSelectionFromListAllowAbort(prompt, okCaption, abortCaption, items, index, confirmed,
                                                        timeout, event, placement);
  // The same rule for the flag applies here, and a null confirmed pointer also counts as not
  // confirmed.
  LogSelection("CUserInput::DebugGetSelectionFromListAllowAbort", items, index, confirmed != nullptr && *confirmed);
  return rc;
}

RETURN_CODE CUserInput::DebugGetMultipleSelectionsFromList(const char16_t* prompt, const PromptItems* items,
                                                           PromptSelections** selections, uint32_t timeout,
                                                           CTUGuiEvent* event, WINDOW_ARGS* placement) {
  // Outside a debug run *selections stays as it was, so a caller that reads the list afterwards
  // must have set the pointer itself.
  if (!IsDebugRun()) return 0;
  const RETURN_CODE rc = GetMultipleSelectionsFromList(prompt, items, selections, timeout, event, placement);
  // Has to follow the question, because the list to be logged is the one that the question stored
  // through selections.
  LogSelections("DebugGetMultipleSelectionsFromList", items, selections);
  return rc;
}

RETURN_CODE CUserInput::DebugGetMultipleSelectionsFromList(const char* prompt, const PromptNarrowItems* items,
                                                           PromptSelections** selections, uint32_t timeout,
                                                           CTUGuiEvent* event, WINDOW_ARGS* placement) {
  if (!IsDebugRun()) return 0;
  const RETURN_CODE rc = GetMultipleSelectionsFromList(prompt, items, selections, timeout, event, placement);
  LogSelections("CUserInput::DebugGetMultipleSelectionsFromList", items, selections);
  return rc;
}

RETURN_CODE CUserInput::DebugDisplayInfoToUser(const char16_t* text, uint32_t timeout, bool okEnabled,
                                               CTUGuiEvent* event, const char16_t* buttonCaption,
                                               WINDOW_ARGS* placement) {
  if (!IsDebugRun()) return 0;
  // A message has no answer to record, so the result is returned directly and, unlike the other
  // debug questions, nothing is logged.
  return DisplayInfoToUser(text, timeout, okEnabled, event, buttonCaption, placement);
}

RETURN_CODE CUserInput::DebugDisplayInfoToUser(const char* text, uint32_t timeout, bool okEnabled,
                                               CTUGuiEvent* event, const char* buttonCaption,
                                               WINDOW_ARGS* placement) {
  if (!IsDebugRun()) return 0;
  return DisplayInfoToUser(text, timeout, okEnabled, event, buttonCaption, placement);
}

RETURN_CODE CUserInput::DebugGetBooleanDecision(const char16_t* prompt, const char16_t* positiveCaption,
                                                const char16_t* negativeCaption, bool* answer, uint32_t timeout,
                                                CTUGuiEvent* event, WINDOW_ARGS* placement) {
  // With a preset of true, a run outside debug mode simply continues as if the operator had chosen
  // the positive button.
  if (!IsDebugRun()) return 0;
  const RETURN_CODE rc =
      GetBooleanDecision(prompt, positiveCaption, negativeCaption, answer, timeout, event, placement);
  // The captions are converted because the log line names the button by its text: an answer of
  // true with the captions "Pass" and "Fail" is logged as "Pass" (TRUE).
  LogDecision("DebugGetBooleanDecision", Utf8(positiveCaption), Utf8(negativeCaption), answer);
  return rc;
}

RETURN_CODE CUserInput::DebugGetBooleanDecision(const char* prompt, const char* positiveCaption,
                                                const char* negativeCaption, bool* answer, uint32_t timeout,
                                                CTUGuiEvent* event, WINDOW_ARGS* placement) {
  if (!IsDebugRun()) return 0;
  const RETURN_CODE rc =
      GetBooleanDecision(prompt, positiveCaption, negativeCaption, answer, timeout, event, placement);
  // The captions may be null pointers in this form, and LogDecision takes strings, so they go
  // through Narrow first.
  LogDecision("CUserInput::DebugGetBooleanDecision", Narrow(positiveCaption), Narrow(negativeCaption), answer);
  return rc;
}

RETURN_CODE CUserInput::DebugGetInteger(const char16_t* prompt, const char16_t* hint, uint32_t* value,
                                        bool hexadecimal, uint32_t timeout, CTUGuiEvent* event, uint32_t upperBound,
                                        uint32_t lowerBound, WINDOW_ARGS* placement) {
  // Unlike the other debug questions, this one has work to do in both kinds of run: asking and
  // logging here, checking the preset value below.
  if (IsDebugRun()) {
    const RETURN_CODE rc =
        GetInteger(prompt, hint, value, hexadecimal, timeout, event, upperBound, lowerBound, placement);
    // The value is printed in decimal and hexadecimal whatever the hexadecimal argument says, so
    // an answer of 255 is logged as 255 (0xFF).
    if (value != nullptr) WriteDebugLine("%s: user selection: %u (0x%X).", "DebugGetInteger", *value, *value);
    return rc;
  }
  // Not asked outside a debug run: the test's own value must already fit.
  if (value == nullptr) return KX_RC_INPUT_NULL_POINTER;
  // Both ends belong to the range: with bounds 1 and 10, the values 1 and 10 pass. Returning here
  // leaves the value as the test set it.
  if (lowerBound <= *value && *value <= upperBound) return 0;
  // The range text is formatted into its own buffer because the reason text below is built from
  // it. It must also be made before the value is changed, so that the message shows the rejected
  // number.
  CSimpleBuffer range;
  const char* rangeText =
      hexadecimal ? MakeFormattedText(range, "MIN: 0x%X, MAX: 0x%X, input value: 0x%X", lowerBound, upperBound, *value).text
                  : MakeFormattedText(range, "MIN: %u, MAX: %u, input value: %u", lowerBound, upperBound, *value).text;
  CSimpleBuffer reason;
  const char* reasonText = nullptr;
  // With bounds 1 and 10, a value of 12 becomes 10 and the message still says "input value: 12". A
  // value that is not above the maximum can only be below the minimum at this point.
  if (*value > upperBound) {
    reasonText = MakeFormattedText(reason,
                      "The input value for a debug-mode only dialog is greater than the maximum allowed value.  "
                      "The input value is set to the max value:\n    %s.",
                      rangeText).text;
    *value = upperBound;
  } else {
    reasonText = MakeFormattedText(reason,
                      "The input value for a debug-mode only dialog is smaller than the minimum allowed value.  "
                      "The input value is set to the min value:\n    %s.",
                      rangeText).text;
    *value = lowerBound;
  }
  // The value has already been corrected when the exception leaves, so a caller that catches it
  // holds a value at the bound. No return follows, which relies on this call never coming back.
  ThrowFormattedException<KXRunTimeException>(
      "%s\n\nThis is almost certainly an error in the test.  Contact the test developer for more information.",
      reasonText);
}

RETURN_CODE CUserInput::DebugGetInteger(const char* prompt, const char* hint, uint32_t* value, bool hexadecimal,
                                        uint32_t timeout, CTUGuiEvent* event, uint32_t upperBound,
                                        uint32_t lowerBound, WINDOW_ARGS* placement) {
  // Goes through the wide debug form instead of asking by itself, so the range check exists in one
  // place. The run type is tested there, and the log line bears the same name for both forms.
  const auto widePrompt = Widen(prompt);
  const auto wideHint = Widen(hint);
  return DebugGetInteger(PointerTo(widePrompt), PointerTo(wideHint), value, hexadecimal, timeout, event, upperBound,
                         lowerBound, placement);
}

RETURN_CODE CUserInput::DebugGetString(const char16_t* prompt, const char16_t* hint, std::u16string* value,
                                       uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement) {
  // Outside a debug run the string keeps its preset text and the call still succeeds.
  if (!IsDebugRun()) return 0;
  const RETURN_CODE rc = GetString(prompt, hint, value, timeout, event, placement);
  LogText("DebugGetString", value);
  return rc;
}

RETURN_CODE CUserInput::DebugGetString(const char* prompt, const char* hint, std::u16string* value,
                                       uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement) {
  if (!IsDebugRun()) return 0;
  const RETURN_CODE rc = GetString(prompt, hint, value, timeout, event, placement);
  // The answer is UTF-16 in this form too, so it needs no separate logging helper; only the name
  // in the log line differs.
  LogText("CUserInput::DebugGetString", value);
  return rc;
}
