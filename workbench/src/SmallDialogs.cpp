// The about box, the test summary window, the legend labels and the push
// button that keeps the scrolling keys for the main window.
#include <workbench/SmallDialogs.h>

#include "QtHelpers.h"

#include <planreader/views/qt/QtOutputControl.h>
#include <planreader/views/qt/TreeWithDataCtrl.h>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

using workbench::DluToPixels;
using workbench::Guarded;

// ---- about box ----

CAboutDlg::CAboutDlg(QWidget* parent, const std::u16string& productFullName, const std::u16string& versionNumber)
    : QDialog(parent) {
  // The font comes first because every size and position below is computed from it; text measured
  // in another font would no longer fit the boxes.
  QFont dialogFont = font();
  dialogFont.setPointSize(8);
  setFont(dialogFont);
  setWindowTitle(QString::fromStdU16String(AboutCaption(productFullName)));
  setFixedSize(DluToPixels(dialogFont, 0, 0, 276, 87).size());

  auto* icon = new QLabel(this);
  icon->setPixmap(QApplication::windowIcon().pixmap(32, 32));
  icon->setGeometry(DluToPixels(dialogFont, 14, 34, 21, 20));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setDefault(true);
  ok->setGeometry(DluToPixels(dialogFont, 219, 7, 50, 16));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  m_text = new QTextEdit(this);
  m_text->setObjectName(QStringLiteral("ctl1060"));
  m_text->setReadOnly(true);
  m_text->setFrameShape(QFrame::NoFrame);
  m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // A transparent base lets the dialog's own background show through, so the read-only text looks
  // like a label.
  QPalette transparent = m_text->palette();
  transparent.setColor(QPalette::Base, Qt::transparent);
  m_text->setPalette(transparent);
  m_text->setGeometry(DluToPixels(dialogFont, 40, 33, 229, 34));

  // The product line bold at 5/4 of the default height, then the engine's line.
  m_text->setUpdatesEnabled(false);
  const QFont base = m_text->document()->defaultFont();
  // The height is in twentieths of a point. A font sized in pixels reports a point size of -1,
  // hence the fallback of 9. Example: 9 pt gives 180, the heading gets 180 * 5 / 4 = 225, which is
  // 11.25 pt.
  const int heightTwips = static_cast<int>((base.pointSizeF() > 0 ? base.pointSizeF() : 9.0) * 20.0);
  QTextCharFormat heading;
  heading.setFontWeight(QFont::Bold);
  heading.setFontPointSize(heightTwips * 5 / 4 / 20.0);
  QTextCursor cursor(m_text->document());
  cursor.insertText(QString::fromStdU16String(productFullName + u" " + versionNumber), heading);
  cursor.insertText(QStringLiteral("\n "), heading);
  QTextCharFormat normal;
  normal.setFontWeight(QFont::Normal);
  normal.setFontPointSize(heightTwips / 20.0);
  cursor.insertText(QString::fromStdU16String(ENGINE_BANNER), normal);
  m_text->setUpdatesEnabled(true);
}

CAboutDlg::~CAboutDlg() = default;

// ---- test summary window ----

namespace {

// The place where the operator last left a summary window; point means something only while set is
// true.
struct RememberedPlace {
  bool set = false;
  CPointI point;
};

// One instance serves all summary windows and lasts until the process ends. Callers hold PlaceLock
// while they use the reference.
RememberedPlace& Remembered() {
  static RememberedPlace place;
  return place;
}

std::mutex& PlaceLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// One lock shared by all summary windows, guarding changes of m_Ready. It isn't recursive, so it
// must not be held while calling code that may take it again.
std::mutex& CTreeNodeInfoDlg::SummaryLock() {
  static std::mutex lock;
  return lock;
}

void CTreeNodeInfoDlg::ForgetPosition() {
  std::lock_guard<std::mutex> lock(PlaceLock());
  Remembered().set = false;
}

// Returns a copy, so the lock is already released when Place goes on to move the window.
std::optional<CPointI> CTreeNodeInfoDlg::RememberedPosition() {
  std::lock_guard<std::mutex> lock(PlaceLock());
  if (!Remembered().set) return std::nullopt;
  return Remembered().point;
}

// Builds the controls only; the text and the position wait for the first showEvent. Either
// callable may be empty, in which case Place asks Qt instead. The item pointer is kept without
// ownership.
CTreeNodeInfoDlg::CTreeNodeInfoDlg(QWidget* parent, std::u16string title, const CNodeCounts& counts,
                                   const CSuiteTreeItem* item, std::function<QPoint()> cursorPos,
                                   std::function<QRect()> desktopRect)
    : QDialog(parent),
      m_Title(std::move(title)),
      m_Counts(counts),
      m_Item(item),
      m_cursorPos(std::move(cursorPos)),
      m_desktopRect(std::move(desktopRect)) {
  // Qt deletes the window when it closes, so it has to be created with new and not be used by its
  // creator after that.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  QFont dialogFont = font();
  dialogFont.setPointSize(8);
  setFont(dialogFont);
  setWindowTitle(QStringLiteral("Test Summary"));
  setFixedSize(DluToPixels(dialogFont, 0, 0, 259, 122).size());

  m_text = new QTextEdit(this);
  m_text->setObjectName(QStringLiteral("ctl1067"));
  m_text->setReadOnly(true);
  // UpdateSummary replaces the counts again and again; without this each replacement would add to
  // the undo history.
  m_text->setUndoRedoEnabled(false);
  m_text->setGeometry(DluToPixels(dialogFont, 13, 7, 231, 88));

  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("ctl2"));
  close->setGeometry(DluToPixels(dialogFont, 194, 101, 50, 14));
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

CTreeNodeInfoDlg::~CTreeNodeInfoDlg() = default;

void CTreeNodeInfoDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (m_Initialized) return;
  // Set before the work, so a later show doesn't initialize again, even if InitDialog threw and
  // Guarded reported it.
  m_Initialized = true;
  Guarded("the test summary window", [this] { InitDialog(); });
}

// The order matters: UpdateSummary does nothing until m_Ready is true, and m_Placed stays false
// until Place is done so that moveEvent ignores the window's own positioning.
void CTreeNodeInfoDlg::InitDialog() {
  QPalette palette = m_text->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Button));
  m_text->setPalette(palette);
  {
    std::lock_guard<std::mutex> lock(SummaryLock());
    m_Ready = true;
  }
  UpdateSummary();
  Place();
  m_Placed = true;
}

void CTreeNodeInfoDlg::Place() {
  const QSize size = frameGeometry().size();
  const QPoint cursor = m_cursorPos ? m_cursorPos() : QCursor::pos();
  QRect desktop = m_desktopRect ? m_desktopRect() : QRect();
  if (!desktop.isValid()) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    desktop = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
  }
  // The right edge is x plus width, because QRect::right() is one less: a desktop at 0 with width
  // 1024 passes 1024, not 1023.
  const CPointI place = PlaceSummaryWindow(RememberedPosition(), CSizeI{size.width(), size.height()},
                                           CPointI{cursor.x(), cursor.y()}, desktop.x() + desktop.width());
  m_PlacedAt = QPoint(place.x, place.y);
  move(m_PlacedAt);
}

// A move event for the window's own placing may arrive after m_Placed is set; comparing with
// m_PlacedAt filters that one out.
void CTreeNodeInfoDlg::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  // Only the operator's moves are remembered, not the window's own placing.
  if (!m_Placed || pos() == m_PlacedAt) return;
  Guarded("the test summary window", [this] {
    std::lock_guard<std::mutex> lock(PlaceLock());
    Remembered().set = true;
    Remembered().point = CPointI{pos().x(), pos().y()};
  });
}

// Writes the title once and on later calls replaces only what follows it, so m_TitleEnd marks the
// border between the two. Before InitDialog and after done it returns without touching the text.
void CTreeNodeInfoDlg::UpdateSummary() {
  if (!m_Ready) return;
  m_text->setUpdatesEnabled(false);
  QTextDocument* document = m_text->document();
  bool titleWritten = false;
  if (m_TitleEnd == 0) {
    QTextCursor all(document);
    all.select(QTextCursor::Document);
    QTextCharFormat title;
    title.setFontWeight(QFont::Bold);
    title.setForeground(QColor(0, 0, 0));
    all.insertText(OutputTextToQt(m_Title), title);
    // characterCount includes the final paragraph mark, hence the minus one: a title of 3
    // characters gives a count of 4 and an end of 3. Measuring the document covers any change made
    // by the conversion.
    m_TitleEnd = static_cast<int32_t>(document->characterCount() - 1);
    titleWritten = true;
  }
  QTextCursor counts(document);
  // Selects from the title's end to the end of the document; insertText below then overwrites the
  // old counts.
  counts.setPosition(m_TitleEnd);
  counts.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  QTextCharFormat format;
  if (titleWritten || !counts.hasSelection()) {
    // The format here is the title's, so the bold weight has to be taken off while its colour
    // stays.
    format = counts.charFormat();
    format.setFontWeight(QFont::Normal);
  } else {
    QTextCursor probe(document);
    // charFormat describes the character before the position, so one past the title's end gives
    // the first character of the counts; m_TitleEnd itself would give the bold title.
    probe.setPosition(m_TitleEnd + 1);
    format = probe.charFormat();  // the counts keep the format they have
  }
  counts.insertText(QString::fromStdU16String(
                        FormatSummaryCounts(m_Counts.passed, m_Counts.warnings, m_Counts.aborted, m_Counts.failed)),
                    format);
  QTextCursor end(document);
  end.movePosition(QTextCursor::End);
  m_text->setTextCursor(end);
  m_text->setUpdatesEnabled(true);
}

// Every way of closing through accept or reject ends here. The lock is released before
// QDialog::done, since that emits signals whose handlers could otherwise block on the same lock.
void CTreeNodeInfoDlg::done(int result) {
  Guarded("the test summary window", [&] {
    {
      std::lock_guard<std::mutex> lock(SummaryLock());
      m_Ready = false;
    }
    QDialog::done(result);
    std::lock_guard<std::mutex> lock(SummaryLock());
    m_Ready = false;
  });
}

// ---- legend label ----

CResultLabel::CResultLabel(QColor background, QString text, QColor textColor, QWidget* parent)
    : QWidget(parent), m_Background(background), m_Text(std::move(text)), m_TextColor(textColor) {}

CResultLabel::~CResultLabel() = default;

void CResultLabel::paintEvent(QPaintEvent* /*event*/) {
  Guarded("a legend label", [this] {
    QPainter painter(this);
    PaintLabel(painter);
  });
}

void CResultLabel::PaintLabel(QPainter& painter) {
  painter.setBrush(m_Background);
  painter.setPen(QPen(QColor(0, 0, 0), 1));
  // A one pixel pen draws past the rectangle's right and bottom edges, so a 20 by 10 label needs a
  // 19 by 9 rectangle to keep its whole border visible.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  QFont labelFont = font();
  labelFont.setPointSize(8);
  painter.setFont(labelFont);
  painter.setPen(m_TextColor);
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, m_Text);
}

// ---- push button ----

CNoArrowButton::CNoArrowButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

CNoArrowButton::~CNoArrowButton() = default;

void CNoArrowButton::focusInEvent(QFocusEvent* event) {
  QPushButton::focusInEvent(event);
  m_Focus = true;
}

void CNoArrowButton::focusOutEvent(QFocusEvent* event) {
  QPushButton::focusOutEvent(event);
  m_Focus = false;
}

void CNoArrowButton::keyPressEvent(QKeyEvent* event) {
  Guarded("a push button", [&] { OnKeyPress(event); });
}

// Sends navigation keys to the top-level window while the button has the focus; other keys get the
// normal button handling. A button without a parent is its own window, and the test against this
// keeps it from sending the key to itself endlessly.
void CNoArrowButton::OnKeyPress(QKeyEvent* event) {
  QWidget* mainWindow = window();
  if (m_Focus && IsForwardedNavigationKey(event->key()) && mainWindow != nullptr && mainWindow != this) {
    // The window gets a copy, so its accepting or ignoring doesn't alter the original event.
    // sendEvent returns after delivery, which makes a local object sufficient.
    QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text(), event->isAutoRepeat(),
                   static_cast<quint16>(event->count()));
    QCoreApplication::sendEvent(mainWindow, &copy);
    // Accepting the original stops Qt from passing it up the parents, where the window could
    // receive the same key twice.
    event->accept();
    return;
  }
  QPushButton::keyPressEvent(event);
}
