// The output window on Qt: a read-only QTextEdit driven by the output pane
// (CDocOutput) through IOutputControl, and the mapping of our text format
// record onto Qt's character format.
#pragma once

#include <planreader/views/DocOutput.h>

#include <QColor>
#include <QPointer>
#include <QString>
#include <QTextCharFormat>
#include <QTextCursor>

class QTextEdit;

// The Qt character format that sets exactly the properties named by the
// record's mask: colour and background (the automatic ones become the
// given defaults), weight (the weight field when named and not 0, else bold
// 700 or normal 400), italic, underline, strike-out, size (twips) and face.
KX_EXPORT QTextCharFormat CharFormatToQt(const CHARFORMAT2A& format, const QColor& defaultText);
// Our record of a font and text colour, every property named, colours
// automatic (what the window shows without a format of its own).
KX_EXPORT CHARFORMAT2A DefaultCharFormatOf(const QFont& font);
// The text as the window stores it: "\r\n", "\r" and "\n" each one line break.
KX_EXPORT QString OutputTextToQt(std::u16string_view text);

// The selection the pane works with is kept in a cursor of its own while a
// batch goes in, and handed to the edit once (setting the edit's cursor
// makes it scroll to the caret and repaint the selection, per item).
class KX_EXPORT CQtOutputControl final : public IOutputControl {
 public:
  // Makes the edit read-only and turns its undo history off (output is never
  // undone, and the history would keep every text twice).
  explicit CQtOutputControl(QTextEdit& edit);
  ~CQtOutputControl() override;

  QTextEdit* Edit() const { return m_edit.data(); }

  int32_t TextLength() override;
  CHARRANGE GetSelection() override;
  void SetSelection(const CHARRANGE& range) override;
  void ReplaceSelection(std::u16string_view text) override;
  void SetSelectionFormat(const CHARFORMAT2A& format) override;
  CHARFORMAT2A GetDefaultFormat() override;
  void SetText(std::u16string_view text) override;
  void SetRedraw(bool on) override;
  int64_t GetScrollPosition() override;
  void SetScrollPosition(int64_t position) override;
  void ScrollToEnd() override;
  int32_t LineFromChar(int32_t position) override;
  int32_t FirstVisibleLine() override;
  void ScrollCharToTop(int32_t position) override;

 private:
  // The working cursor, taken from the edit when none is pending.
  QTextCursor& Working();
  // Hands a pending working cursor to the edit.
  void Flush();
  // Outside a batch every change reaches the edit at once.
  void Settle() {
    if (!m_batch) Flush();
  }

  QPointer<QTextEdit> m_edit;
  QTextCursor m_cursor;
  bool m_pending = false;
  bool m_batch = false;  // painting is off
};
