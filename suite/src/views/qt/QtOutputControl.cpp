// The output window on Qt.
#include <planreader/views/qt/QtOutputControl.h>

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

#include <algorithm>
#include <cstring>

namespace {

QColor ToQColor(COLORREF color) { return QColor(KX_GetRValue(color), KX_GetGValue(color), KX_GetBValue(color)); }

// The scan stops at the array's end, because a name that fills all KX_LF_FACESIZE bytes carries no
// terminator.
size_t FaceLength(const char (&face)[KX_LF_FACESIZE]) {
  size_t n = 0;
  while (n < KX_LF_FACESIZE && face[n] != 0) ++n;
  return n;
}

}  // namespace

// Sets a property only when its mask bit is on, so merging the result in SetSelectionFormat leaves
// the text's other attributes alone.
QTextCharFormat CharFormatToQt(const CHARFORMAT2A& format, const QColor& defaultText) {
  QTextCharFormat out;
  const uint32_t mask = format.dwMask;
  const uint32_t effects = format.dwEffects;
  if ((mask & CFM_COLOR) != 0) {
    out.setForeground((effects & CFE_AUTOCOLOR) != 0 ? QBrush(defaultText) : QBrush(ToQColor(format.crTextColor)));
  }
  // NoBrush is stored as a real property, so merging it removes an earlier background.
  if ((mask & CFM_BACKCOLOR) != 0) {
    out.setBackground((effects & CFE_AUTOBACKCOLOR) != 0 ? QBrush(Qt::NoBrush)
                                                          : QBrush(ToQColor(format.crBackColor)));
  }
  // A non-zero weight wins over the bold bit and is held to the 1 to 1000 that Qt 6 accepts. A
  // weight of 0 falls through, so CFM_BOLD can still decide.
  if ((mask & CFM_WEIGHT) != 0 && format.wWeight != 0) {
    out.setFontWeight(std::clamp<int>(format.wWeight, 1, 1000));
  } else if ((mask & CFM_BOLD) != 0) {
    out.setFontWeight((effects & CFE_BOLD) != 0 ? QFont::Bold : QFont::Normal);
  }
  if ((mask & CFM_ITALIC) != 0) out.setFontItalic((effects & CFE_ITALIC) != 0);
  if ((mask & CFM_UNDERLINE) != 0) out.setFontUnderline((effects & CFE_UNDERLINE) != 0);
  if ((mask & CFM_STRIKEOUT) != 0) out.setFontStrikeOut((effects & CFE_STRIKEOUT) != 0);
  // yHeight is in twentieths of a point: 180 gives 9.0. Zero or less leaves the size unset.
  if ((mask & CFM_SIZE) != 0 && format.yHeight > 0) out.setFontPointSize(format.yHeight / 20.0);
  if ((mask & CFM_FACE) != 0) {
    const size_t length = FaceLength(format.szFaceName);
    if (length > 0) {
      out.setFontFamilies(QStringList{QString::fromUtf8(format.szFaceName, static_cast<qsizetype>(length))});
    }
  }
  return out;
}

// Both auto effects are set instead of real colours, so passing the result back through
// CharFormatToQt gives the caller's default text colour and no background.
CHARFORMAT2A DefaultCharFormatOf(const QFont& font) {
  CHARFORMAT2A format{};
  format.cbSize = sizeof(CHARFORMAT2A);
  format.dwMask = CFM_COLOR | CFM_BACKCOLOR | CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT | CFM_WEIGHT |
                  CFM_SIZE | CFM_FACE;
  format.dwEffects = CFE_AUTOCOLOR | CFE_AUTOBACKCOLOR;
  if (font.italic()) format.dwEffects |= CFE_ITALIC;
  if (font.underline()) format.dwEffects |= CFE_UNDERLINE;
  if (font.strikeOut()) format.dwEffects |= CFE_STRIKEOUT;
  if (font.weight() >= QFont::Bold) format.dwEffects |= CFE_BOLD;
  format.wWeight = static_cast<uint16_t>(font.weight());
  // pointSizeF is -1 for a font sized in pixels, which then counts as 9 points.
  const double points = font.pointSizeF() > 0 ? font.pointSizeF() : 9.0;
  format.yHeight = static_cast<int32_t>(points * 20.0 + 0.5);
  const QByteArray face = font.family().toUtf8();
  // Cut at a character boundary, leaving room for the terminator.
  qsizetype length = std::min<qsizetype>(face.size(), KX_LF_FACESIZE - 1);
  while (length > 0 && length < face.size() && (static_cast<unsigned char>(face[length]) & 0xC0) == 0x80) --length;
  // length leaves at least one byte free and format starts zeroed, so the terminator is already in
  // place.
  std::memcpy(format.szFaceName, face.constData(), static_cast<size_t>(length));
  return format;
}

// A CR LF pair or a lone CR becomes one line feed: "a\r\nb\r" comes out as "a\nb\n". Positions in
// the document therefore count the converted text, not the input.
QString OutputTextToQt(std::u16string_view text) {
  QString out;
  out.reserve(static_cast<qsizetype>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r') {
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      out.append(QChar(u'\n'));
    } else {
      out.append(QChar(c));
    }
  }
  return out;
}

CQtOutputControl::CQtOutputControl(QTextEdit& edit) : m_edit(&edit) {
  edit.setReadOnly(true);
  edit.setUndoRedoEnabled(false);
  edit.setAcceptRichText(false);
}

CQtOutputControl::~CQtOutputControl() = default;

int32_t CQtOutputControl::TextLength() {
  if (!m_edit) return 0;
  // QTextDocument counts its final paragraph separator, so an empty document reports 1 and the
  // length here is 0.
  return static_cast<int32_t>(m_edit->document()->characterCount() - 1);
}

// The first call copies the widget's cursor; later calls keep working on that copy until Flush
// hands it over. Callers must have checked m_edit.
QTextCursor& CQtOutputControl::Working() {
  if (!m_pending) m_cursor = m_edit->textCursor();
  m_pending = true;
  return m_cursor;
}

void CQtOutputControl::Flush() {
  if (!m_pending || !m_edit) return;
  m_pending = false;
  m_edit->setTextCursor(m_cursor);
}

CHARRANGE CQtOutputControl::GetSelection() {
  if (!m_edit) return CHARRANGE{0, 0};
  const QTextCursor cursor = m_pending ? m_cursor : m_edit->textCursor();
  return CHARRANGE{static_cast<int32_t>(cursor.selectionStart()), static_cast<int32_t>(cursor.selectionEnd())};
}

void CQtOutputControl::SetSelection(const CHARRANGE& range) {
  if (!m_edit) return;
  const int32_t length = TextLength();
  QTextCursor& cursor = Working();
  if (range.cpMin < 0) {
    cursor.setPosition(length);  // no selection; the caret stays at the end
  } else {
    const int32_t start = std::min(range.cpMin, length);
    // With a length of 10, {4, -1} selects 4 to 10, {8, 3} becomes a caret at 8 and {20, 25} a
    // caret at 10.
    const int32_t end = range.cpMax < 0 ? length : std::clamp(range.cpMax, start, length);
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
  }
  Settle();
}

void CQtOutputControl::ReplaceSelection(std::u16string_view text) {
  if (!m_edit) return;
  QTextCursor& cursor = Working();
  QTextCharFormat format = cursor.charFormat();
  if (cursor.hasSelection()) {
    // The new text takes the format of the first character it replaces.
    QTextCursor probe(m_edit->document());
    // charFormat describes the character before the position, so for a selection from 5 to 9 the
    // probe stands at 6 to read character 5.
    probe.setPosition(cursor.selectionStart() + 1);
    format = probe.charFormat();
  }
  cursor.insertText(OutputTextToQt(text), format);
  Settle();
}

void CQtOutputControl::SetSelectionFormat(const CHARFORMAT2A& format) {
  if (!m_edit) return;
  // With no selection the merge changes only the cursor's own format, which a ReplaceSelection at
  // that caret then picks up.
  Working().mergeCharFormat(CharFormatToQt(format, m_edit->palette().color(QPalette::Text)));
  Settle();
}

CHARFORMAT2A CQtOutputControl::GetDefaultFormat() {
  if (!m_edit) return DefaultCharFormatOf(QFont());
  return DefaultCharFormatOf(m_edit->document()->defaultFont());
}

void CQtOutputControl::SetText(std::u16string_view text) {
  if (!m_edit) return;
  // Dropped, not flushed: the waiting cursor belongs to the text that is about to be cleared.
  m_pending = false;
  m_edit->clear();
  if (!text.empty()) QTextCursor(m_edit->document()).insertText(OutputTextToQt(text));
}

void CQtOutputControl::SetRedraw(bool on) {
  if (!m_edit) return;
  m_batch = !on;
  // Runs while updates are still off, so the scrolling it causes is not painted as a separate
  // step.
  if (on) Flush();
  m_edit->viewport()->setUpdatesEnabled(on);
  if (on) m_edit->viewport()->update();
}

int64_t CQtOutputControl::GetScrollPosition() {
  if (!m_edit) return 0;
  Flush();
  return m_edit->verticalScrollBar()->value();
}

void CQtOutputControl::SetScrollPosition(int64_t position) {
  if (!m_edit) return;
  Flush();  // first: handing over the cursor scrolls to it
  m_edit->verticalScrollBar()->setValue(static_cast<int>(position));
}

void CQtOutputControl::ScrollToEnd() {
  if (!m_edit) return;
  Working().movePosition(QTextCursor::End);
  // Flushes even during a batch, because ensureCursorVisible looks at the widget's own cursor.
  Flush();
  m_edit->ensureCursorVisible();
}

int32_t CQtOutputControl::LineFromChar(int32_t position) {
  if (!m_edit) return 0;
  const QTextBlock block = m_edit->document()->findBlock(std::max(position, 0));
  if (!block.isValid()) return 0;
  int line = block.firstLineNumber();
  if (line < 0) line = block.blockNumber();
  const QTextLayout* layout = block.layout();
  if (layout != nullptr && layout->lineCount() > 0) {
    const QTextLine textLine = layout->lineForTextPosition(position - block.position());
    if (textLine.isValid()) line += textLine.lineNumber();
  }
  return line;
}

int32_t CQtOutputControl::FirstVisibleLine() {
  if (!m_edit) return 0;
  // A little below the top edge: a line scrolled exactly to the top starts there.
  return LineFromChar(static_cast<int32_t>(m_edit->cursorForPosition(QPoint(0, 2)).position()));
}

void CQtOutputControl::ScrollCharToTop(int32_t position) {
  if (!m_edit) return;
  Flush();
  QTextCursor cursor(m_edit->document());
  cursor.setPosition(std::clamp(position, 0, TextLength()));
  // The rectangle is relative to the viewport, so its top is the distance still to scroll: a bar
  // at 300 and a top of 120 give 420, a top of -50 gives 250. The bar limits the value to its
  // range.
  const QRect rect = m_edit->cursorRect(cursor);
  QScrollBar* bar = m_edit->verticalScrollBar();
  bar->setValue(bar->value() + rect.top());
}
