// The operator-input interface through which tests and services ask the
// operator something: pick files or vendor info files, pick items of a list,
// read an information text, answer yes or no, enter an integer or a text.
// CUserInputGUI (UserInputGUI.h) shows them as prompts; the base carries what
// every implementation shares: the header of the prompts, the input switch,
// the logger, the narrow (UTF-8) forms of the questions, the copy of a chosen
// vendor info file into the run folder and the debug-only questions.
//
// Common arguments of the questions:
//   - texts are zero-terminated and may be null; a null text is handed on as null;
//   - timeout in ms, 0 and 0xFFFFFFFF both mean none;
//   - a null event asks modally (the call returns when the prompt has ended);
//     a caller's event makes the call return at once: the caller waits on the
//     event and ends the prompt with TerminateDialog;
//   - placement may be null;
//   - answers come back through the caller's variables, which a prompt closed
//     without an answer leaves as they were: preset them.
// Results: 0 the prompt ended; 0x80005001 a modal prompt timed out (or a
// yes/no, integer or text prompt was closed without an answer); 0x80001007
// another prompt was up, or the prompt was ended elsewhere; 0x80008008 a
// required result pointer was null; 0x80008009 integer bounds.
#pragma once

#include <benchcore/TestStatus.h>
#include <corekit/safe_string.h>
#include <platform/export.h>
#include <promptkit/file_pickers.h>
#include <promptkit/requests.h>
#include <promptkit/window_args.h>

#include <cstdint>
#include <string>
#include <vector>

class KXLogger;
class CTUGuiEvent;
class CHelperDialogState;

// The items of a list question in their narrow (UTF-8) form.
using PromptNarrowItems = std::vector<std::string>;

// Results of the operator-input questions.
constexpr RETURN_CODE KX_RC_INPUT_WAIT_TIMEOUT = static_cast<RETURN_CODE>(0x80005001u);    // "Wait timeout"
constexpr RETURN_CODE KX_RC_INPUT_NOT_CREATED = static_cast<RETURN_CODE>(0x80001007u);     // "Couldn't create User Input object"
constexpr RETURN_CODE KX_RC_INPUT_NULL_POINTER = static_cast<RETURN_CODE>(0x80008008u);    // "NULL pointer error"
constexpr RETURN_CODE KX_RC_INPUT_OUT_OF_RANGE = static_cast<RETURN_CODE>(0x80008009u);    // "Value out of range error"

class KX_EXPORT CUserInput {
 public:
  CUserInput();
  explicit CUserInput(KXLogger* logger);
  CUserInput(KXLogger* logger, const char16_t* header);
  CUserInput(KXLogger* logger, const char* header);  // UTF-8
  CUserInput(const CUserInput& other);
  CUserInput& operator=(const CUserInput& other);
  // Withdraws the object from the application state when it is the
  // registered operator input.
  virtual ~CUserInput();

  // ---- pickers ----
  // The file pickers hand back UTF-8 paths. The lists of the multiple pickers
  // belong to the prompt library (valid until the next picker of the kind).
  // Without a prompt implementation the base shows nothing and returns false.
  virtual bool SelectSingleFile(CSafeString& path, const char16_t* filter, const char16_t* title,
                                bool changeDirectory);
  virtual bool SelectMultipleFiles(PromptFileNames*& paths, const char16_t* filter, const char16_t* title,
                                   bool changeDirectory);
  // Introduces the picker with `prompt` (an OK prompt), or with askFirst asks
  // `prompt` + `question` as yes/no first: "Yes" returns true at once and
  // keeps `path` as it is (the caller's earlier choice).
  virtual bool SelectSingleVIF(CSafeString& path, const char16_t* prompt, const char16_t* title,
                               bool changeDirectory, bool askFirst, const char16_t* question);
  virtual bool SelectMultipleVIFs(PromptFileNames*& paths, const char16_t* prompt, const char16_t* title,
                                  bool changeDirectory, bool askFirst, const char16_t* question);
  // Asks for a vendor info file and copies it into the current run folder; the
  // suite report's VifFileName becomes the path of the copy. False without a
  // current suite report or when nothing was chosen; a failed copy throws.
  // `askFirst` is used only for whether it is null.
  virtual bool SelectAndLogVIF(const char16_t* prompt, const char16_t* title, bool changeDirectory,
                               const char16_t* askFirst);

  // ---- questions (the wide form, then the narrow form that converts) ----
  // Without a prompt implementation the base asks nothing and returns 0x80001007.
  virtual RETURN_CODE GetSelectionFromList(const char16_t* prompt, const PromptItems* items, uint32_t* index,
                                           uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement);
  virtual RETURN_CODE GetSelectionFromList(const char* prompt, const PromptNarrowItems* items, uint32_t* index,
                                           uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement);
  // "confirmed" becomes true on OK and false on the abort button or Esc.
  virtual RETURN_CODE GetSelectionFromListAllowAbort(const char16_t* prompt, const char16_t* okCaption,
                                                     const char16_t* abortCaption, const PromptItems* items,
                                                     uint32_t* index, bool* confirmed, uint32_t timeout,
                                                     CTUGuiEvent* event, WINDOW_ARGS* placement);
  virtual RETURN_CODE GetSelectionFromListAllowAbort(const char* prompt, const char* okCaption,
                                                     const char* abortCaption, const PromptNarrowItems* items,
                                                     uint32_t* index, bool* confirmed, uint32_t timeout,
                                                     CTUGuiEvent* event, WINDOW_ARGS* placement);
  // `*selections` is pointed at the prompt library's index list.
  virtual RETURN_CODE GetMultipleSelectionsFromList(const char16_t* prompt, const PromptItems* items,
                                                    PromptSelections** selections, uint32_t timeout,
                                                    CTUGuiEvent* event, WINDOW_ARGS* placement);
  virtual RETURN_CODE GetMultipleSelectionsFromList(const char* prompt, const PromptNarrowItems* items,
                                                    PromptSelections** selections, uint32_t timeout,
                                                    CTUGuiEvent* event, WINDOW_ARGS* placement);
  // Shows an information text.
  virtual RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t timeout, bool okEnabled, CTUGuiEvent* event,
                                        const char16_t* buttonCaption, WINDOW_ARGS* placement) = 0;
  virtual RETURN_CODE DisplayInfoToUser(const char* text, uint32_t timeout, bool okEnabled, CTUGuiEvent* event,
                                        const char* buttonCaption, WINDOW_ARGS* placement);
  virtual RETURN_CODE GetBooleanDecision(const char16_t* prompt, const char16_t* positiveCaption,
                                         const char16_t* negativeCaption, bool* answer, uint32_t timeout,
                                         CTUGuiEvent* event, WINDOW_ARGS* placement);
  virtual RETURN_CODE GetBooleanDecision(const char* prompt, const char* positiveCaption,
                                         const char* negativeCaption, bool* answer, uint32_t timeout,
                                         CTUGuiEvent* event, WINDOW_ARGS* placement);
  // `value` holds the initial value on entry and the answer on return. The
  // upper bound comes before the lower bound.
  virtual RETURN_CODE GetInteger(const char16_t* prompt, const char16_t* hint, uint32_t* value, bool hexadecimal,
                                 uint32_t timeout, CTUGuiEvent* event, uint32_t upperBound, uint32_t lowerBound,
                                 WINDOW_ARGS* placement);
  virtual RETURN_CODE GetInteger(const char* prompt, const char* hint, uint32_t* value, bool hexadecimal,
                                 uint32_t timeout, CTUGuiEvent* event, uint32_t upperBound, uint32_t lowerBound,
                                 WINDOW_ARGS* placement);
  // `value` holds the initial text on entry and the answer on return.
  virtual RETURN_CODE GetString(const char16_t* prompt, const char16_t* hint, std::u16string* value,
                                uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement);
  virtual RETURN_CODE GetString(const char* prompt, const char* hint, std::u16string* value, uint32_t timeout,
                                CTUGuiEvent* event, WINDOW_ARGS* placement);

  // Ends the prompt now shown.
  virtual RETURN_CODE TerminateDialog() = 0;

  void SetLog(KXLogger* logger) { m_pLogger = logger; }
  KXLogger* GetLog() const { return m_pLogger; }
  RETURN_CODE SetDialogHeader(const char* header);
  RETURN_CODE SetDialogHeader(const char16_t* header);
  const std::u16string& DialogHeader() const { return m_DialogHeader; }
  RETURN_CODE EnableInput();
  RETURN_CODE DisableInput();
  bool IsInputEnabled() const { return m_InputEnabled; }

  // ---- debug-only questions ----
  // Asked only in a debug run, where the answer is logged (diagnostic
  // verbosity) through the application's logger. In any other run they show
  // and log nothing, leave the variables alone and return 0 -- except
  // DebugGetInteger, which then checks the caller's value against the bounds,
  // clamps it and throws KXRunTimeException when it lies outside.
  RETURN_CODE DebugGetSelectionFromList(const char16_t* prompt, const PromptItems* items, uint32_t* index,
                                        uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement);
  RETURN_CODE DebugGetSelectionFromList(const char* prompt, const PromptNarrowItems* items, uint32_t* index,
                                        uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement);
  RETURN_CODE DebugGetSelectionFromListAllowAbort(const char16_t* prompt, const char16_t* okCaption,
                                                  const char16_t* abortCaption, const PromptItems* items,
                                                  uint32_t* index, bool* confirmed, uint32_t timeout,
                                                  CTUGuiEvent* event, WINDOW_ARGS* placement);
  RETURN_CODE DebugGetSelectionFromListAllowAbort(const char* prompt, const char* okCaption,
                                                  const char* abortCaption, const PromptNarrowItems* items,
                                                  uint32_t* index, bool* confirmed, uint32_t timeout,
                                                  CTUGuiEvent* event, WINDOW_ARGS* placement);
  RETURN_CODE DebugGetMultipleSelectionsFromList(const char16_t* prompt, const PromptItems* items,
                                                 PromptSelections** selections, uint32_t timeout,
                                                 CTUGuiEvent* event, WINDOW_ARGS* placement);
  RETURN_CODE DebugGetMultipleSelectionsFromList(const char* prompt, const PromptNarrowItems* items,
                                                 PromptSelections** selections, uint32_t timeout,
                                                 CTUGuiEvent* event, WINDOW_ARGS* placement);
  RETURN_CODE DebugDisplayInfoToUser(const char16_t* text, uint32_t timeout, bool okEnabled, CTUGuiEvent* event,
                                     const char16_t* buttonCaption, WINDOW_ARGS* placement);
  RETURN_CODE DebugDisplayInfoToUser(const char* text, uint32_t timeout, bool okEnabled, CTUGuiEvent* event,
                                     const char* buttonCaption, WINDOW_ARGS* placement);
  RETURN_CODE DebugGetBooleanDecision(const char16_t* prompt, const char16_t* positiveCaption,
                                      const char16_t* negativeCaption, bool* answer, uint32_t timeout,
                                      CTUGuiEvent* event, WINDOW_ARGS* placement);
  RETURN_CODE DebugGetBooleanDecision(const char* prompt, const char* positiveCaption, const char* negativeCaption,
                                      bool* answer, uint32_t timeout, CTUGuiEvent* event, WINDOW_ARGS* placement);
  RETURN_CODE DebugGetInteger(const char16_t* prompt, const char16_t* hint, uint32_t* value, bool hexadecimal,
                              uint32_t timeout, CTUGuiEvent* event, uint32_t upperBound, uint32_t lowerBound,
                              WINDOW_ARGS* placement);
  RETURN_CODE DebugGetInteger(const char* prompt, const char* hint, uint32_t* value, bool hexadecimal,
                              uint32_t timeout, CTUGuiEvent* event, uint32_t upperBound, uint32_t lowerBound,
                              WINDOW_ARGS* placement);
  RETURN_CODE DebugGetString(const char16_t* prompt, const char16_t* hint, std::u16string* value, uint32_t timeout,
                             CTUGuiEvent* event, WINDOW_ARGS* placement);
  RETURN_CODE DebugGetString(const char* prompt, const char* hint, std::u16string* value, uint32_t timeout,
                             CTUGuiEvent* event, WINDOW_ARGS* placement);

 protected:
  // Shows the prompt that a question prepared. The base has none to show.
  virtual RETURN_CODE CreateHelperDialog(const CHelperDialogState* request);

  bool m_InputEnabled = true;
  std::u16string m_DialogHeader;
  KXLogger* m_pLogger = nullptr;
};
