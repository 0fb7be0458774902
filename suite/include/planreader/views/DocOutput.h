// The output pane: the object behind the output window in which the operator
// watches a suite being validated and run. Any thread queues text and formats
// into the pane's COutputBuffer; only the GUI thread moves what is queued into
// the window (Update). The pane reports where its text ends, so that a node
// remembers where its output begins, and shows such a place again (GotoNext).
//
// The pane drives the window through IOutputControl, so that its placement,
// format, caret and scroll rules run the same against the Qt text view
// (CQtOutputControl) and against a recording control in tests.
//
// Character positions are UTF-16 units, a line break counting as one.
#pragma once

#include <benchcore/OutputBuffer.h>
#include <benchcore/TextFormat.h>
#include <planreader/engine/OutputPane.h>
#include <platform/export.h>

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

// The text window the pane writes to. Every call comes from the GUI thread.
class KX_EXPORT IOutputControl {
 public:
  virtual ~IOutputControl();
  // Characters in the window (a line break is one).
  virtual int32_t TextLength() = 0;
  virtual CHARRANGE GetSelection() = 0;
  // cpMax -1 selects to the end; cpMin -1 removes the selection and leaves
  // the caret at the end.
  virtual void SetSelection(const CHARRANGE& range) = 0;
  // Replaces the selection; the new text takes the format of the first
  // replaced character (of the character before the caret when nothing is
  // selected). "\r\n" and a lone "\r" or "\n" make one line break.
  virtual void ReplaceSelection(std::u16string_view text) = 0;
  // Sets the properties named by the format's mask on the selection.
  virtual void SetSelectionFormat(const CHARFORMAT2A& format) = 0;
  // The window's own character format, every property named.
  virtual CHARFORMAT2A GetDefaultFormat() = 0;
  virtual void SetText(std::u16string_view text) = 0;
  // Painting off (false) while a batch goes in; on again repaints.
  virtual void SetRedraw(bool on) = 0;
  // The scroll position, to put the operator's view back exactly.
  virtual int64_t GetScrollPosition() = 0;
  virtual void SetScrollPosition(int64_t position) = 0;
  // Brings the end of the text into view when it lies below the view.
  virtual void ScrollToEnd() = 0;
  // The visual line of a character, and the first line in view.
  virtual int32_t LineFromChar(int32_t position) = 0;
  virtual int32_t FirstVisibleLine() = 0;
  // Makes the line of the character the first line in view (as far as the
  // text allows).
  virtual void ScrollCharToTop(int32_t position) = 0;
};

// ---- the pane's position rules, usable on their own ----

// Where the next text goes in: over the last character (the trailing blank
// of the newest text), or at 0 in an empty window.
inline int32_t OutputInsertionStart(int32_t textLength) { return textLength > 0 ? textLength - 1 : 0; }
// The view follows the output only while nothing is selected and the caret
// stands at the very end.
inline bool OutputFollowsEnd(const CHARRANGE& selection, int32_t textLength) {
  return selection.cpMin == textLength && selection.cpMax == textLength;
}
// The range a format item applies to: from where its text went in to the
// end for a whole-item format, else its own absolute range.
KX_EXPORT CHARRANGE OutputFormatTarget(const CFormatInfo& format, int32_t insertionStart);
// The index of the first remembered position after the caret (strictly
// greater cpMin), else 0 (the search wraps); -1 for an empty list.
KX_EXPORT int32_t NextOutputLocation(const std::vector<CHARRANGE>& locations, const CHARRANGE& selection);

class KX_EXPORT CDocOutput : public IOutputPane {
 public:
  // Not bound yet: writers may queue, Update keeps the items until a window
  // is bound.
  CDocOutput();
  explicit CDocOutput(IOutputControl& control);
  ~CDocOutput() override;
  CDocOutput(const CDocOutput&) = delete;
  CDocOutput& operator=(const CDocOutput&) = delete;

  // Binds the pane to a window (null unbinds). GUI thread, under the lock.
  void Bind(IOutputControl* control);
  bool IsBound() const;
  bool IsBoundTo(const IOutputControl* control) const { return m_pOutputControl == control; }

  // Queue text (null counts as empty) with a format of its own or none.
  void Append(const char16_t* text, const CFormatInfo* format);
  void Append(const char* text, const CFormatInfo* format);  // UTF-8
  // The same with "\r\n" added.
  void AppendLine(const char16_t* text, const CFormatInfo* format);
  void AppendLine(const char* text, const CFormatInfo* format);
  void AppendLine(std::u16string_view text, const CFormatInfo* format);
  void AppendLine(std::string_view text, const CFormatInfo* format);
  void AddFormat(const CFormatInfo* format);
  // Queues the window's default character format (the range has no effect).
  void SetDefaultFormat(const CHARRANGE& range);
  void SetDefaultFormat();

  // Drops what is queued and empties the window; the text end stays.
  void Clear();
  // Moves everything queued into the window (GUI thread).
  void Update();

  // IOutputPane: the text end of the last Update that had items; the next
  // remembered position after the caret.
  CHARRANGE GetTextEnd() override;
  bool GetTextEnd(CHARRANGE& range);
  bool GotoNext(const std::vector<CHARRANGE>& locations) override;

  COutputBuffer* GetOutputBuffer() { return &m_OutputBuffer; }
  bool AutoScroll() const { return m_AutoScroll; }

 protected:
  IOutputControl* GetOutputControl() { return m_pOutputControl; }
  void SetAutoScroll(const bool& autoScroll) { m_AutoScroll = autoScroll; }

 private:
  void ApplyItem(IOutputControl& control, const COutputItem& item);

  IOutputControl* m_pOutputControl = nullptr;
  bool m_AutoScroll = true;
  COutputBuffer m_OutputBuffer;
  CHARRANGE m_TextEnd{0, 0};

  // Guards every use of the window and the text end (one for the process).
  static std::mutex m_TheDOLock;
};
