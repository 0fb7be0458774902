/*
 * Holds the logic of the prompt dialogs, apart from the view that draws them, plus the number
 * parsing and formatting they use. A button handler leads to AcceptAnswer, which pulls the input
 * from the view, writes it to the caller's storage, flags the event and closes. Cancel and timeout
 * skip the reading and saving. Closing hands the dialog to its owning dispatcher, and the closing
 * flag makes later button presses, ticks and moves do nothing. Result pointers belong to the
 * caller and must stay valid until the dialog has closed.
 */
#include <promptkit/helper_dialog.h>

#include "dispatcher_internal.h"

#include <algorithm>
#include <limits>

namespace promptkit {

IPromptView::~IPromptView() = default;

// Multiplies before dividing, so rounding down happens once: YesNo at 213 by 113 units becomes 319
// by 183 pixels. A kind with no case here gives 0 by 0.
PromptSize TemplateSize(PromptKind kind) {
  // Dialog units of each template; the 8-point dialog font makes a
  // horizontal unit 6/4 px and a vertical unit 13/8 px.
  int32_t du_w = 0;
  int32_t du_h = 0;
  switch (kind) {
    case PromptKind::MultipleSelection: du_w = 223; du_h = 135; break;
    case PromptKind::Information: du_w = 244; du_h = 118; break;
    case PromptKind::YesNo: du_w = 213; du_h = 113; break;
    case PromptKind::Item: du_w = 188; du_h = 95; break;
    case PromptKind::SingleSelection: du_w = 222; du_h = 134; break;
    case PromptKind::SingleSelectionAllowAbort: du_w = 221; du_h = 134; break;
  }
  return {du_w * 6 / 4, du_h * 13 / 8};
}

// Up to radix 10 only the first radix digits pass. Above it, letters of either case count too: for
// 16 the upper bound is 'a' + 6, so 'f' passes and 'g' does not.
bool IsRadixDigit(char16_t c, uint8_t radix) {
  if (c < u'0') return false;
  if (radix <= 10) return c < u'0' + radix;
  if (c <= u'9') return true;
  char16_t lower = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
  return lower >= u'a' && lower < u'a' + (radix - 10);
}

bool IsPrintableChar(char16_t c) {
  // Control characters (Backspace and the like) always pass the filter; every
  // other character, ASCII or not, must be a digit.
  return c >= 0x20 && !(c >= 0x7F && c <= 0x9F);
}

namespace {

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  // Larger than either radix in use, so any other character ends the parse in ParseItemNumber.
  return 99;
}

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

// Reads blanks, an optional sign and then digits up to the first character that is not one, so
// decimal "12abc" gives 12. Without a digit it returns false and leaves number as it was, which
// UpdateUserInput relies on.
bool ParseItemNumber(std::u16string_view text, bool hexadecimal, uint32_t& number) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  const int radix = hexadecimal ? 16 : 10;
  // The prefix is skipped only when a hexadecimal digit follows. "0x1F" gives 31, while "0x" alone
  // is read as the digit 0 and stops at the x.
  if (hexadecimal && i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X') &&
      i + 2 < text.size() && DigitValue(text[i + 2]) < radix) {
    i += 2;
  }
  // Decimal reads a signed 32-bit value, hexadecimal an unsigned one; both
  // saturate instead of wrapping on overlong input.
  const uint64_t limit = hexadecimal ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t value = 0;
  bool any = false;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i]);
    if (digit >= radix) break;
    any = true;
    // Clamping at each digit, not at the end, keeps value * radix far inside 64 bits however long
    // the text is. Decimal "4294967296" ends as 2147483647.
    value = std::min<uint64_t>(value * radix + digit, limit);
  }
  if (!any) return false;
  if (negative) {
    // Stores the two's complement bit pattern, so "-1" becomes 0xFFFFFFFF. Subtracting in unsigned
    // arithmetic also handles 0x80000000, whose signed negation would overflow.
    number = static_cast<uint32_t>(0u - static_cast<uint32_t>(value));
  } else {
    number = static_cast<uint32_t>(value);
  }
  return true;
}

std::u16string FormatItemNumber(uint32_t number, bool hexadecimal) {
  // The loop below produces no digits for zero, so it needs its own answer.
  if (number == 0) return u"0";
  const uint32_t radix = hexadecimal ? 16 : 10;
  std::u16string text;
  while (number != 0) {
    const uint32_t digit = number % radix;
    // Digits come out lowest first and are put in front: 255 in hexadecimal gives "F", then "FF".
    text.insert(text.begin(), static_cast<char16_t>(digit < 10 ? u'0' + digit : u'A' + digit - 10));
    number /= radix;
  }
  return text;
}

}  // namespace promptkit

using promptkit::kRcGeneralFailure;
using promptkit::kRcSuccess;
using promptkit::PromptKind;

namespace {

// Texts are copied up to their first NUL; an absent text stays empty.
std::u16string CopyText(const std::u16string* text) {
  if (text == nullptr) return {};
  const size_t nul = text->find(u'\0');
  return nul == std::u16string::npos ? *text : text->substr(0, nul);
}

PromptItems CopyItems(const PromptItems* items) { return items != nullptr ? *items : PromptItems{}; }

// The item a single-selection list shows as current, -1 when none of its
// items is.
int32_t CurrentItem(const promptkit::IPromptView& view, const PromptItems& items) {
  const int32_t current = view.CurrentSelection();
  return (current >= 0 && static_cast<size_t>(current) < items.size()) ? current : -1;
}

// A single selection's answer: the item's index, 0xFFFFFFFF for none.
RETURN_CODE SaveSelectedIndex(uint32_t* location, int32_t selected) {
  if (location == nullptr) return kRcGeneralFailure;
  *location = static_cast<uint32_t>(selected);
  return kRcSuccess;
}

}  // namespace

// ---- base ----

CHelperDialog::CHelperDialog(PromptKind kind, const std::u16string* caption, const std::u16string* text,
                             CTUGuiEvent* event, const WINDOW_ARGS* placement, uint32_t timeout)
    : m_kind(kind), m_timeout(timeout), m_caption(CopyText(caption)), m_text(CopyText(text)), m_event(event) {
  // A signal left over from an earlier prompt would otherwise end the wait for this one at once.
  if (m_event != nullptr) m_event->ClearEvent();
  if (placement != nullptr) m_placement = *placement;
}

CHelperDialog::~CHelperDialog() = default;

void CHelperDialog::SetAnswered() const {
  if (m_owner != nullptr) m_owner->SetAnswered();
}

// The order matters. UpdateUserInput must fill the members before SaveDialogData copies them out,
// and the caller's storage must be written before the event is flagged and the dialog closed. A
// failure from SaveDialogData, such as a null location, does not keep the dialog open.
void CHelperDialog::AcceptAnswer() {
  if (m_closing) return;
  SetAnswered();
  UpdateUserInput();
  SaveDialogData();
  if (m_event != nullptr) m_event->UserInputReceived();
  CloseDialog();
}

// Counts as user input for the event, but saves nothing, so the caller's result keeps the value it
// had.
void CHelperDialog::OnCancel() {
  if (m_closing) return;
  SetAnswered();
  if (m_event != nullptr) m_event->UserInputReceived();
  CloseDialog();
}

void CHelperDialog::CloseDialog() {
  if (m_closing) return;
  // Set before EndPrompt, so a call that comes back into this dialog returns early. The end is
  // deferred because this runs inside the dialog's own handlers, which still need the object when
  // the call returns.
  m_closing = true;
  if (m_owner != nullptr) m_owner->EndPrompt(this, /*deferred=*/true);
}

// Each tick adds 100, and the dialog closes once the sum exceeds the timeout: 250 closes on the
// third tick, and so does 200, since 200 is not above 200. A timeout of 0 means no limit. The
// event is flagged as timed out, not as answered, and no result is saved.
void CHelperDialog::OnTimerTick() {
  if (m_closing) return;
  m_elapsed += 100;
  if (m_timeout == 0 || m_elapsed <= m_timeout) return;
  if (m_event != nullptr) m_event->DialogTimedOut();
  CloseDialog();
}

void CHelperDialog::OnMoved(const promptkit::PromptRect& rect) {
  // Moves before initialisation has finished or after closing has begun are not remembered, so
  // they cannot replace the stored rectangle.
  if (m_initialised && !m_closing && m_owner != nullptr) m_owner->RememberRect(rect);
}

void CHelperDialog::Beep(uint32_t type) const {
  if (m_owner != nullptr) m_owner->Beep(type);
}

// ---- information ----

CDisplayInfoToUserDialog::CDisplayInfoToUserDialog(const std::u16string* header, const std::u16string* text,
                                                   bool okEnabled, CTUGuiEvent* event, uint32_t timeout,
                                                   const std::u16string* okCaption, const WINDOW_ARGS* placement)
    : CHelperDialog(PromptKind::Information, header, text, event, placement, timeout),
      m_okEnabled(okEnabled),
      m_okCaption(okCaption != nullptr ? CopyText(okCaption) : u"OK"),
      m_customCaption(okCaption != nullptr) {}

void CDisplayInfoToUserDialog::OnOkButton() {
  if (!m_okEnabled) return;  // a disabled button cannot be pressed
  AcceptAnswer();
}

// ---- yes/no ----

CGetUserBooleanChoiceDialog::CGetUserBooleanChoiceDialog(const std::u16string* header, const std::u16string* text,
                                                         const std::u16string* positiveCaption,
                                                         const std::u16string* negativeCaption, bool* answer,
                                                         CTUGuiEvent* event, uint32_t timeout,
                                                         const WINDOW_ARGS* placement)
    : CHelperDialog(PromptKind::YesNo, header, text, event, placement, timeout),
      m_positiveCaption(CopyText(positiveCaption)),
      m_negativeCaption(CopyText(negativeCaption)),
      m_answer(answer) {}

// The choice must be stored before AcceptAnswer, whose SaveDialogData step copies it out. The
// check keeps a second press from changing m_choice while the dialog is closing.
void CGetUserBooleanChoiceDialog::Answer(bool choice) {
  if (IsClosing()) return;
  m_choice = choice;
  AcceptAnswer();
}

void CGetUserBooleanChoiceDialog::OnPositiveBooleanButton() { Answer(true); }
void CGetUserBooleanChoiceDialog::OnNegativeBooleanButton() { Answer(false); }

// Resets only the member: the caller's bool is not written. Unlike the base version, this does not
// call SetAnswered.
void CGetUserBooleanChoiceDialog::OnCancel() {
  if (IsClosing()) return;
  m_choice = false;
  if (Event() != nullptr) Event()->UserInputReceived();
  CloseDialog();
}

RETURN_CODE CGetUserBooleanChoiceDialog::SaveDialogData() {
  if (m_answer == nullptr) return kRcGeneralFailure;
  *m_answer = m_choice;
  return kRcSuccess;
}

// ---- item ----

CGetUserItemDialog::CGetUserItemDialog(const std::u16string* header, const std::u16string* text,
                                       const std::u16string* hint, bool numeric, bool hexadecimal, uint32_t* number,
                                       std::u16string* textResult, CTUGuiEvent* event, uint32_t timeout,
                                       const WINDOW_ARGS* placement)
    : CHelperDialog(PromptKind::Item, header, text, event, placement, timeout),
      m_currentText(CopyText(textResult)),
      m_number(number != nullptr ? *number : 0),
      m_numeric(numeric),
      m_hexadecimal(hexadecimal),
      m_hint(CopyText(hint)),
      m_textResult(textResult),
      m_numberLocation(number) {}

std::u16string CGetUserItemDialog::InitialEditText() const {
  return m_numeric ? promptkit::FormatItemNumber(m_number, m_hexadecimal) : m_currentText;
}

// Applies to numeric prompts only. In hexadecimal 'F' passes and 'G' is rejected; a typed '-' or
// 'x' is rejected as well, although ParseItemNumber would accept them in the field's text.
bool CGetUserItemDialog::RejectsTyped(char16_t c) const {
  return m_numeric && promptkit::IsPrintableChar(c) && !promptkit::IsRadixDigit(c, Radix());
}

void CGetUserItemDialog::OnDoneButton() { AcceptAnswer(); }

void CGetUserItemDialog::OnCancel() {
  if (IsClosing()) return;
  if (Event() != nullptr) Event()->UserInputReceived();
  CloseDialog();
}

void CGetUserItemDialog::UpdateUserInput() {
  if (View() == nullptr) return;
  m_currentText = View()->EditText();
  // The parse result can be ignored because a failed parse leaves m_number alone. If the caller
  // passed in 5 and the field is emptied, 5 is written back.
  if (m_numeric) promptkit::ParseItemNumber(m_currentText, m_hexadecimal, m_number);
}

// The mode picks the one location that is written; a numeric prompt does not touch the text
// result, nor a text prompt the number.
RETURN_CODE CGetUserItemDialog::SaveDialogData() {
  if (m_numeric) {
    if (m_numberLocation == nullptr) return kRcGeneralFailure;
    *m_numberLocation = m_number;
    return kRcSuccess;
  }
  if (m_textResult == nullptr) return kRcGeneralFailure;
  *m_textResult = m_currentText;
  return kRcSuccess;
}

// ---- multiple selection ----

CGetUserListSelectionsDialog::CGetUserListSelectionsDialog(const std::u16string* header, const std::u16string* text,
                                                           const PromptItems* items, uint32_t timeout,
                                                           PromptSelections* reported, CTUGuiEvent* event,
                                                           const WINDOW_ARGS* placement)
    : CHelperDialog(PromptKind::MultipleSelection, header, text, event, placement, timeout),
      m_items(CopyItems(items)),
      m_reported(reported) {
  // Emptied at construction, so a cancelled or timed-out prompt leaves an empty list instead of
  // earlier selections.
  if (m_reported != nullptr) m_reported->clear();
}

void CGetUserListSelectionsDialog::OnOkButton() { AcceptAnswer(); }

// Sorts, removes duplicates and drops indexes beyond the items: with five items, 3, 1, 3, 9
// becomes 1, 3. Results are appended to m_selected without clearing it, so this must run once per
// dialog, as AcceptAnswer does.
void CGetUserListSelectionsDialog::UpdateUserInput() {
  if (View() == nullptr) return;
  std::vector<uint32_t> selected = View()->SelectedIndexes();
  std::sort(selected.begin(), selected.end());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  for (uint32_t index : selected) {
    if (index < m_items.size()) m_selected.push_back(static_cast<int32_t>(index));
  }
}

RETURN_CODE CGetUserListSelectionsDialog::SaveDialogData() {
  if (m_reported == nullptr) return kRcGeneralFailure;
  m_reported->clear();
  const int32_t offset = Placement().hasIndexOffset ? Placement().indexOffset : 0;
  for (int32_t index : m_selected) {
    // With an offset of 1, selections 0 and 2 are reported as 1 and 3. Unsigned addition also
    // makes negative offsets work: index 2 with offset -1 gives 1.
    m_reported->push_back(static_cast<uint32_t>(index) + static_cast<uint32_t>(offset));
  }
  return kRcSuccess;
}

// ---- single selection ----

CGetUserListSingleSelectionDialog::CGetUserListSingleSelectionDialog(const std::u16string* header,
                                                                     const std::u16string* text,
                                                                     const PromptItems* items, uint32_t timeout,
                                                                     uint32_t* index, CTUGuiEvent* event,
                                                                     const WINDOW_ARGS* placement)
    : CHelperDialog(PromptKind::SingleSelection, header, text, event, placement, timeout),
      m_items(CopyItems(items)),
      m_index(index) {}

void CGetUserListSingleSelectionDialog::OnOkButton() { AcceptAnswer(); }

void CGetUserListSingleSelectionDialog::UpdateUserInput() {
  if (View() != nullptr) m_selected = CurrentItem(*View(), m_items);
}

// Writes the plain zero-based index; the placement's indexOffset plays no part here.
RETURN_CODE CGetUserListSingleSelectionDialog::SaveDialogData() { return SaveSelectedIndex(m_index, m_selected); }

// ---- single selection with abort ----

CGetUserListSingleSelectionAllowAbortDialog::CGetUserListSingleSelectionAllowAbortDialog(
    const std::u16string* header, const std::u16string* text, const std::u16string* okCaption,
    const std::u16string* abortCaption, const PromptItems* items, uint32_t timeout, uint32_t* index, bool* confirmed,
    CTUGuiEvent* event, const WINDOW_ARGS* placement)
    : CHelperDialog(PromptKind::SingleSelectionAllowAbort, header, text, event, placement, timeout),
      m_items(CopyItems(items)),
      m_index(index),
      m_confirmed(confirmed),
      m_okCaption(CopyText(okCaption)),
      m_abortCaption(CopyText(abortCaption)) {
  // Tested after CopyText, so a null caption, an empty one and one that starts with NUL all get
  // the default.
  if (m_okCaption.empty()) m_okCaption = u"OK";
  if (m_abortCaption.empty()) m_abortCaption = u"Cancel";
}

void CGetUserListSingleSelectionAllowAbortDialog::Confirm(bool value) const {
  if (m_confirmed != nullptr) *m_confirmed = value;
}

// The flag is written before AcceptAnswer, because that call flags the event and closes the
// dialog. The closing check stops a late press from overwriting an abort already reported.
void CGetUserListSingleSelectionAllowAbortDialog::OnOkButton() {
  if (IsClosing()) return;
  Confirm(true);
  AcceptAnswer();
}

// Reports false through the confirmed flag and leaves the caller's index unwritten, so callers
// should check the flag before using the index. A timeout writes neither of them.
void CGetUserListSingleSelectionAllowAbortDialog::OnAbortButton() {
  if (IsClosing()) return;
  SetAnswered();
  Confirm(false);
  if (Event() != nullptr) Event()->UserInputReceived();
  CloseDialog();
}

// Same outcome as the abort button: the flag is set to false here, and the base version marks the
// prompt answered, flags the event and closes.
void CGetUserListSingleSelectionAllowAbortDialog::OnCancel() {
  if (IsClosing()) return;
  Confirm(false);
  CHelperDialog::OnCancel();
}

void CGetUserListSingleSelectionAllowAbortDialog::UpdateUserInput() {
  // Without a view m_selected keeps its earlier value. With one, a current row outside the items
  // becomes -1, which is saved as 0xFFFFFFFF.
  if (View() != nullptr) m_selected = CurrentItem(*View(), m_items);
}

RETURN_CODE CGetUserListSingleSelectionAllowAbortDialog::SaveDialogData() {
  return SaveSelectedIndex(m_index, m_selected);
}
