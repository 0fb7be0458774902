// The output pane: queueing, moving queued items into the window, the text
// end and revisiting remembered positions.
#include <planreader/views/DocOutput.h>

#include <platform/clock.h>

#include <string>

// Queues output text and formats, then moves them into the bound control in batches. The append
// calls fill the buffer without touching the control; Update takes the queued table, applies it
// item by item at the end of the text and records the new text end. GetTextEnd hands that position
// out, and GotoNext selects a range from a list of such positions. The lock is static, so every
// instance shares it; it covers the recorded end and the drawing. While no control is bound,
// Update leaves the items queued.
std::mutex CDocOutput::m_TheDOLock;

IOutputControl::~IOutputControl() = default;

namespace {

// Painting comes back on however the batch ends.
class RedrawOn {
 public:
  explicit RedrawOn(IOutputControl& control) : m_control(control) {}
  // A destructor is noexcept by default, so an exception leaving SetRedraw here would end the
  // process; it is swallowed instead.
  ~RedrawOn() {
    try {
      m_control.SetRedraw(true);
    } catch (...) {
    }
  }
  RedrawOn(const RedrawOn&) = delete;
  RedrawOn& operator=(const RedrawOn&) = delete;

 private:
  IOutputControl& m_control;
};

}  // namespace

// An at-end format covers what was just inserted: from the insertion start, left open with -1, so
// a start of 120 gives {120, -1}. Any other format keeps its own range.
CHARRANGE OutputFormatTarget(const CFormatInfo& format, int32_t insertionStart) {
  if (format.m_ApplyAtEnd) return CHARRANGE{insertionStart, -1};
  return format.m_Range;
}

// Takes the first entry, in list order, that starts after the selection's start, and wraps to
// index 0 when none does. With starts 10, 50 and 90, a selection at 50 gives index 2 and one at 90
// gives 0. The list must be ascending for this to be the nearest one; -1 means it is empty.
int32_t NextOutputLocation(const std::vector<CHARRANGE>& locations, const CHARRANGE& selection) {
  if (locations.empty()) return -1;
  for (size_t i = 0; i < locations.size(); ++i) {
    if (locations[i].cpMin > selection.cpMin) return static_cast<int32_t>(i);
  }
  return 0;
}

CDocOutput::CDocOutput() = default;

CDocOutput::CDocOutput(IOutputControl& control) : m_pOutputControl(&control) {}

CDocOutput::~CDocOutput() {
  // Another pane may have been registered since, so the global pointer is cleared just when it
  // still names this object.
  if (GetOutputPane() == this) SetOutputPane(nullptr);
}

void CDocOutput::Bind(IOutputControl* control) {
  std::lock_guard<std::mutex> lock(m_TheDOLock);
  m_pOutputControl = control;
}

bool CDocOutput::IsBound() const { return m_pOutputControl != nullptr; }

void CDocOutput::Append(const char16_t* text, const CFormatInfo* format) { m_OutputBuffer.AddItem(text, format); }

void CDocOutput::Append(const char* text, const CFormatInfo* format) { m_OutputBuffer.AddItem(text, format); }

void CDocOutput::AppendLine(const char16_t* text, const CFormatInfo* format) {
  // A null pointer becomes an empty view, so the call still queues a bare line break.
  AppendLine(text != nullptr ? std::u16string_view(text) : std::u16string_view(), format);
}

void CDocOutput::AppendLine(const char* text, const CFormatInfo* format) {
  AppendLine(text != nullptr ? std::string_view(text) : std::string_view(), format);
}

// Text and line break are joined first and queued as one item, so an item from another call cannot
// land between them.
void CDocOutput::AppendLine(std::u16string_view text, const CFormatInfo* format) {
  std::u16string line(text);
  line += u"\r\n";
  m_OutputBuffer.AddItem(std::u16string_view(line), format);
}

void CDocOutput::AppendLine(std::string_view text, const CFormatInfo* format) {
  std::string line(text);
  line += "\r\n";
  m_OutputBuffer.AddItem(std::string_view(line), format);
}

void CDocOutput::AddFormat(const CFormatInfo* format) { m_OutputBuffer.AddFormat(format); }

// The range is ignored. The format goes through the buffer instead of straight to the control, so
// it is applied by a later Update. The bound control's own default wins over the stored one.
void CDocOutput::SetDefaultFormat(const CHARRANGE& /*range*/) {
  CFormatInfo format;
  std::lock_guard<std::mutex> lock(m_TheDOLock);
  if (m_pOutputControl != nullptr) {
    format.m_Format = m_pOutputControl->GetDefaultFormat();
  } else if (CFormatInfo::HasDefaultFormat()) {
    format.m_Format = CFormatInfo::GetDefaultFormat();
  } else {
    return;  // nothing to restore yet
  }
  m_OutputBuffer.AddFormat(format);
}

void CDocOutput::SetDefaultFormat() { SetDefaultFormat(CHARRANGE{-1, -1}); }

void CDocOutput::Clear() {
  std::lock_guard<std::mutex> lock(m_TheDOLock);
  // The queue is emptied even when no control is bound.
  m_OutputBuffer.Clear();
  if (m_pOutputControl == nullptr) return;
  m_pOutputControl->SetText(std::u16string_view());
  m_pOutputControl->SetSelection(CHARRANGE{-1, -1});
}

void CDocOutput::ApplyItem(IOutputControl& control, const COutputItem& item) {
  // Read again for each item, because the item before may have made the text longer.
  const int32_t length = control.TextLength();
  const int32_t start = OutputInsertionStart(length);
  control.SetSelection(CHARRANGE{start, length});
  if (item.HasText() && !item.m_pText->empty()) control.ReplaceSelection(*item.m_pText);
  // The format follows the text because its target range starts where that text went in. An item
  // with no text skips the replacement and can still carry a format.
  if (item.m_Format.m_Format.dwMask != 0) {
    control.SetSelection(OutputFormatTarget(item.m_Format, start));
    control.SetSelectionFormat(item.m_Format.m_Format);
  }
}

void CDocOutput::Update() {
  IOutputControl* control = m_pOutputControl;  // bound and unbound on this (the GUI) thread only
  if (control == nullptr) return;              // the items wait for a window
  std::unique_ptr<COutputItemTable> table = m_OutputBuffer.GetText();
  if (!table || table->empty()) {
    COutputBuffer::DeleteDataTable(table);
    return;
  }

  control->SetRedraw(false);
  {
    std::lock_guard<std::mutex> lock(m_TheDOLock);
    // Declared after the lock and so destroyed before it: painting is switched back on while the
    // lock is still held, also when an item throws.
    RedrawOn redrawOn(*control);

    // Selection, length and scroll position are read before the first item, since applying items
    // moves the selection and changes the length that decide whether the view follows the end.
    const CHARRANGE savedSelection = control->GetSelection();
    const int32_t lengthBefore = control->TextLength();
    const int64_t savedScroll = control->GetScrollPosition();
    m_AutoScroll = OutputFollowsEnd(savedSelection, lengthBefore);

    for (const COutputItem& item : *table) ApplyItem(*control, item);

    const int32_t lengthAfter = control->TextLength();
    m_TextEnd = CHARRANGE{lengthAfter, lengthAfter};

    if (m_AutoScroll) {
      control->ScrollToEnd();
      control->SetSelection(m_TextEnd);
    } else {
      // The scroll position goes last, so a scroll caused by setting the selection does not stick.
      control->SetSelection(savedSelection);
      control->SetScrollPosition(savedScroll);
    }
  }
  COutputBuffer::DeleteDataTable(table);  // freed after the lock is released
}

CHARRANGE CDocOutput::GetTextEnd() {
  // The engine asks at every call it runs, while the GUI thread may hold the
  // lock drawing new output (seconds of a long run's output on a busy
  // machine): a wait virtual time cannot see, so it is declared, or the clock
  // would take the engine for a thread that stalled.
  std::unique_lock<std::mutex> lock(m_TheDOLock, std::defer_lock);
  {
    kx::platform::BlockingOutsidePlatform drawing;
    lock.lock();
  }
  return m_TextEnd;
}

bool CDocOutput::GetTextEnd(CHARRANGE& range) {
  range = GetTextEnd();
  return true;
}

bool CDocOutput::GotoNext(const std::vector<CHARRANGE>& locations) {
  if (locations.empty()) return false;
  std::lock_guard<std::mutex> lock(m_TheDOLock);
  IOutputControl* control = m_pOutputControl;
  if (control == nullptr) return false;
  control->SetRedraw(false);
  RedrawOn redrawOn(*control);

  const CHARRANGE current = control->GetSelection();
  // The list is not empty here, so the index is never -1 and the cast keeps its value.
  const CHARRANGE& target = locations[static_cast<size_t>(NextOutputLocation(locations, current))];
  // No scrolling when the target's line is already the top one.
  if (control->LineFromChar(target.cpMin) != control->FirstVisibleLine()) control->ScrollCharToTop(target.cpMin);
  control->SetSelection(target);
  return true;
}
