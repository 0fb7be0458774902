// The operator-input interface through which tests and services ask the
// operator something. This declares the part that the logger and the test
// helpers use (information prompt, ending a prompt, the logger and header
// of the object); the questions are added beside it.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <promptkit/window_args.h>

#include <cstdint>
#include <string>

class KXLogger;
class CTUGuiEvent;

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

  // Shows an information text. timeout in ms (0 and 0xFFFFFFFF: none); a null
  // event asks modally, otherwise the call returns at once and the caller
  // waits on the event and ends the prompt with TerminateDialog.
  virtual RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t timeout, bool okEnabled, CTUGuiEvent* event,
                                        const char16_t* buttonCaption, WINDOW_ARGS* placement) = 0;
  // The narrow (UTF-8) form: converts the texts and calls the wide form.
  virtual RETURN_CODE DisplayInfoToUser(const char* text, uint32_t timeout, bool okEnabled, CTUGuiEvent* event,
                                        const char* buttonCaption, WINDOW_ARGS* placement);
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

 protected:
  bool m_InputEnabled = true;
  std::u16string m_DialogHeader;
  KXLogger* m_pLogger = nullptr;
};
