// The prompts themselves, free of any toolkit: each holds what the caller
// asked, answers through the same handlers whoever presses the buttons (a Qt
// dialog or the scripted operator), writes the caller's result locations and
// ends itself. A host attaches a view that shows the prompt and reads its
// controls. Everything here runs on the dispatcher's thread.
#pragma once

#include <platform/export.h>
#include <promptkit/gui_event.h>
#include <promptkit/requests.h>
#include <promptkit/types.h>
#include <promptkit/window_args.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace promptkit {

class CPromptDispatcher;

// What a host shows for one prompt. The prompt calls it; the view calls the
// prompt's handlers back until Close().
class KX_EXPORT IPromptView {
 public:
  virtual ~IPromptView();
  // The rectangle of the window as made, before placement (only its size counts).
  virtual PromptRect InitialRect() const = 0;
  // Puts the window at `rect` with the given minimum size and shows it.
  virtual void PlaceAndShow(const PromptRect& rect, PromptSize minimumSize) = 0;
  // The window goes away; no handler is called after this.
  virtual void Close() = 0;
  // Reads of the controls for the prompt's UpdateUserInput.
  virtual std::u16string EditText() const { return {}; }
  virtual std::vector<uint32_t> SelectedIndexes() const { return {}; }  // any order
  virtual int32_t CurrentSelection() const { return -1; }               // -1: none
};

}  // namespace promptkit

// The base of every prompt.
class KX_EXPORT CHelperDialog {
 public:
  virtual ~CHelperDialog();
  CHelperDialog(const CHelperDialog&) = delete;
  CHelperDialog& operator=(const CHelperDialog&) = delete;

  promptkit::PromptKind Kind() const { return m_kind; }
  const std::u16string& Caption() const { return m_caption; }
  const std::u16string& Text() const { return m_text; }
  const WINDOW_ARGS& Placement() const { return m_placement; }
  uint32_t Timeout() const { return m_timeout; }
  uint32_t Elapsed() const { return m_elapsed; }  // ms counted by 100 ms ticks
  CTUGuiEvent* Event() const { return m_event; }
  bool IsClosing() const { return m_closing; }
  promptkit::PromptSize MinimumSize() const { return m_minimumSize; }

  // Esc, the window's close, or a button with the cancel role.
  virtual void OnCancel();
  // The prompt ends itself: every answer, cancel and time-out comes here.
  void CloseDialog();
  // One 100 ms tick of the prompt's own time-out.
  void OnTimerTick();
  // The operator moved the window (screen rectangle).
  void OnMoved(const promptkit::PromptRect& rect);
  // A beep through the host (the numeric entry's rejected keystrokes).
  void Beep(uint32_t type) const;

  virtual RETURN_CODE SaveDialogData() { return promptkit::kRcSuccess; }
  virtual void UpdateUserInput() {}

 protected:
  CHelperDialog(promptkit::PromptKind kind, const std::u16string* caption, const std::u16string* text,
                CTUGuiEvent* event, const WINDOW_ARGS* placement, uint32_t timeout);
  // Answer handlers set the library's answered flag through this.
  void SetAnswered() const;
  // The operator confirmed the prompt: its controls are read and saved to the
  // caller's locations, the waiter is told, and the prompt ends.
  void AcceptAnswer();
  const promptkit::IPromptView* View() const { return m_view.get(); }

 private:
  friend class promptkit::CPromptDispatcher;

  promptkit::PromptKind m_kind;
  WINDOW_ARGS m_placement;
  uint32_t m_elapsed = 0;
  uint32_t m_timeout = 0;
  std::u16string m_caption;
  std::u16string m_text;
  uint64_t m_timerId = 0;
  bool m_initialised = false;
  bool m_closing = false;
  CTUGuiEvent* m_event = nullptr;
  promptkit::PromptSize m_minimumSize;
  promptkit::CPromptDispatcher* m_owner = nullptr;
  std::unique_ptr<promptkit::IPromptView> m_view;
};

// Information: a text and one button that may be disabled.
class KX_EXPORT CDisplayInfoToUserDialog final : public CHelperDialog {
 public:
  CDisplayInfoToUserDialog(const std::u16string* header, const std::u16string* text, bool okEnabled,
                           CTUGuiEvent* event, uint32_t timeout, const std::u16string* okCaption,
                           const WINDOW_ARGS* placement);
  void OnOkButton();
  bool OkEnabled() const { return m_okEnabled; }
  bool HasCustomCaption() const { return m_customCaption; }
  const std::u16string& OkCaption() const { return m_okCaption; }  // "OK" unless given

 private:
  bool m_okEnabled;
  std::u16string m_okCaption;
  bool m_customCaption;
};

// Yes/no with the caller's captions (an absent caption leaves a blank button).
class KX_EXPORT CGetUserBooleanChoiceDialog final : public CHelperDialog {
 public:
  CGetUserBooleanChoiceDialog(const std::u16string* header, const std::u16string* text,
                              const std::u16string* positiveCaption, const std::u16string* negativeCaption,
                              bool* answer, CTUGuiEvent* event, uint32_t timeout, const WINDOW_ARGS* placement);
  void OnPositiveBooleanButton();
  void OnNegativeBooleanButton();
  void OnCancel() override;  // no answer: the caller's value stays, the library's answered flag stays clear
  RETURN_CODE SaveDialogData() override;
  bool WasUserInputReceived() const { return m_answeredMark; }
  const std::u16string& PositiveCaption() const { return m_positiveCaption; }
  const std::u16string& NegativeCaption() const { return m_negativeCaption; }

 private:
  void Answer(bool choice);
  bool m_choice = false;
  std::u16string m_positiveCaption;
  std::u16string m_negativeCaption;
  bool m_answeredMark = false;
  bool* m_answer;
};

// One entry field: free text, or an unsigned number in decimal or hexadecimal.
class KX_EXPORT CGetUserItemDialog final : public CHelperDialog {
 public:
  CGetUserItemDialog(const std::u16string* header, const std::u16string* text, const std::u16string* hint,
                     bool numeric, bool hexadecimal, uint32_t* number, std::u16string* textResult,
                     CTUGuiEvent* event, uint32_t timeout, const WINDOW_ARGS* placement);
  void OnDoneButton();
  void OnCancel() override;  // nothing saved, the library's answered flag stays clear
  void UpdateUserInput() override;
  RETURN_CODE SaveDialogData() override;

  bool IsNumeric() const { return m_numeric; }
  bool IsHexadecimal() const { return m_hexadecimal; }
  uint8_t Radix() const { return m_hexadecimal ? 16 : 10; }
  const std::u16string& Hint() const { return m_hint; }
  // What the field shows first: the number ("%X" or "%u") or the caller's text.
  std::u16string InitialEditText() const;
  // True when a typed character is dropped (with a beep) by the field's filter.
  bool RejectsTyped(char16_t c) const;

 private:
  std::u16string m_currentText;
  uint32_t m_number;
  bool m_numeric;
  bool m_hexadecimal;
  std::u16string m_hint;
  std::u16string* m_textResult;
  uint32_t* m_numberLocation;
};

// Any number of items; reports their indexes ascending, plus the placement's offset.
class KX_EXPORT CGetUserListSelectionsDialog final : public CHelperDialog {
 public:
  CGetUserListSelectionsDialog(const std::u16string* header, const std::u16string* text, const PromptItems* items,
                               uint32_t timeout, PromptSelections* reported, CTUGuiEvent* event,
                               const WINDOW_ARGS* placement);
  void OnOkButton();
  void UpdateUserInput() override;
  RETURN_CODE SaveDialogData() override;
  const PromptItems& Items() const { return m_items; }

 private:
  std::vector<int32_t> m_selected;
  PromptItems m_items;
  PromptSelections* m_reported;
};

// One item (item 0 preselected); reports its index, 0xFFFFFFFF for none.
class KX_EXPORT CGetUserListSingleSelectionDialog final : public CHelperDialog {
 public:
  CGetUserListSingleSelectionDialog(const std::u16string* header, const std::u16string* text,
                                    const PromptItems* items, uint32_t timeout, uint32_t* index, CTUGuiEvent* event,
                                    const WINDOW_ARGS* placement);
  void OnOkButton();  // also a double-click on an item
  void UpdateUserInput() override;
  RETURN_CODE SaveDialogData() override;
  const PromptItems& Items() const { return m_items; }

 private:
  int32_t m_selected = -1;
  PromptItems m_items;
  uint32_t* m_index;
};

// One item, confirmed with OK or turned down with the abort button or Esc.
class KX_EXPORT CGetUserListSingleSelectionAllowAbortDialog final : public CHelperDialog {
 public:
  CGetUserListSingleSelectionAllowAbortDialog(const std::u16string* header, const std::u16string* text,
                                              const std::u16string* okCaption, const std::u16string* abortCaption,
                                              const PromptItems* items, uint32_t timeout, uint32_t* index,
                                              bool* confirmed, CTUGuiEvent* event, const WINDOW_ARGS* placement);
  void OnOkButton();  // also a double-click on an item
  void OnAbortButton();
  void OnCancel() override;
  void UpdateUserInput() override;
  RETURN_CODE SaveDialogData() override;
  const PromptItems& Items() const { return m_items; }
  const std::u16string& OkCaption() const { return m_okCaption; }        // "OK" unless given
  const std::u16string& AbortCaption() const { return m_abortCaption; }  // "Cancel" unless given

 private:
  void Confirm(bool value) const;
  PromptItems m_items;
  uint32_t* m_index;
  bool* m_confirmed;
  int32_t m_selected = -1;
  std::u16string m_okCaption;
  std::u16string m_abortCaption;
};

namespace promptkit {

// The numeric entry field's rules, shared by every host.
// A digit of `radix` (2..36): '0'.. for radix <= 10, letters of either case above.
KX_EXPORT bool IsRadixDigit(char16_t c, uint8_t radix);
// Printable: not a control character (C0, DEL or C1).
KX_EXPORT bool IsPrintableChar(char16_t c);
// Reads the field as the entry did: leading blanks, an optional sign, an
// optional "0x" in hexadecimal, then digits up to the first non-digit.
// False (number unchanged) when no digit is read; saturates at 32 bits.
KX_EXPORT bool ParseItemNumber(std::u16string_view text, bool hexadecimal, uint32_t& number);
KX_EXPORT std::u16string FormatItemNumber(uint32_t number, bool hexadecimal);  // "%X" / "%u"

}  // namespace promptkit
