// The "Device Under Test" dialog.
#include <workbench/DUTInfoDlg.h>

#include "QtHelpers.h"

#include <benchcore/DUTInfo.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using workbench::DluToPixels;

namespace {

// Edits a CDUTInfo that belongs to the caller. The constructor places the widgets in dialog units
// and fills them from the record; accept() writes the four texts back, while Cancel goes to
// reject() and leaves the record as it was. Nothing is saved to storage here, that is up to the
// caller. Enter in the comments field also ends in accept(), by way of eventFilter.
constexpr int32_t kDialogWidth = 315;
constexpr int32_t kDialogHeight = 155;

QString ToQt(const std::u16string& text) { return QString::fromStdU16String(text); }

}  // namespace

CDUTInfoDlg::CDUTInfoDlg(CDUTInfo& info, QWidget* parent) : QDialog(parent), m_Info(info) {
  setWindowTitle(QStringLiteral("Device Under Test"));
  setModal(true);
  QFont dialogFont = font();
  dialogFont.setPointSize(8);
  setFont(dialogFont);
  // Taken after setFont: the rectangles below are scaled from this font, so a later font change
  // would leave the texts and their boxes out of step.
  const QFont& f = font();

  auto label = [this, &f](const char* text, int32_t x, int32_t y, int32_t w, int32_t h) {
    auto* widget = new QLabel(QString::fromUtf8(text), this);
    widget->setGeometry(DluToPixels(f, x, y, w, h));
    return widget;
  };
  auto line = [this, &f](int32_t x, int32_t y, int32_t w, int32_t h) {
    auto* edit = new QLineEdit(this);
    edit->setGeometry(DluToPixels(f, x, y, w, h));
    return edit;
  };

  label("Test ID Number (TID):", 18, 24, 72, 8)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_pTid = line(95, 20, 114, 14);
  label("Test Bed:", 58, 46, 32, 8)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_pTestBed = line(95, 42, 122, 14);
  label("Room Number:", 42, 68, 48, 8)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_pRoomNumber = line(95, 64, 114, 14);
  label("Comments:", 53, 88, 37, 8)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_pComments = new QPlainTextEdit(this);
  m_pComments->setGeometry(DluToPixels(f, 95, 87, 207, 43));
  m_pComments->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_pComments->setTabChangesFocus(true);
  // Lets eventFilter see the key presses before the text field handles them.
  m_pComments->installEventFilter(this);

  m_pCancel = new QPushButton(QStringLiteral("Cancel"), this);
  m_pCancel->setGeometry(DluToPixels(f, 204, 134, 50, 14));
  // A push button in a QDialog is auto-default unless told otherwise, and would take Enter from OK
  // while it has the focus.
  m_pCancel->setAutoDefault(false);
  m_pOk = new QPushButton(QStringLiteral("OK"), this);
  m_pOk->setGeometry(DluToPixels(f, 258, 134, 50, 14));
  m_pOk->setDefault(true);

  // The two fields a certification run needs are marked in red.
  QPalette red;
  // WindowText is the role a QLabel draws its text with, so only the asterisk changes colour.
  red.setColor(QPalette::WindowText, QColor(255, 0, 0));
  m_pTidMarker = label("*", 211, 21, 8, 8);
  m_pTidMarker->setPalette(red);
  m_pRoomMarker = label("*", 209, 65, 8, 8);
  m_pRoomMarker->setPalette(red);

  setFixedSize(DluToPixels(f, 0, 0, kDialogWidth, kDialogHeight).size());
  connect(m_pOk, &QPushButton::clicked, this, &CDUTInfoDlg::accept);
  connect(m_pCancel, &QPushButton::clicked, this, &CDUTInfoDlg::reject);

  m_pTid->setText(ToQt(m_Info.TID()));
  m_pTestBed->setText(ToQt(m_Info.TestBed()));
  m_pRoomNumber->setText(ToQt(m_Info.RoomNumber()));
  m_pComments->setPlainText(ToQt(m_Info.Comments()));
  m_pTid->setFocus();
}

CDUTInfoDlg::~CDUTInfoDlg() = default;

void CDUTInfoDlg::accept() {
  // This hides the dialog and sets the result, but exec() returns only after this method has
  // ended, so the caller still finds the new texts in the record.
  QDialog::accept();
  m_Info.TID(m_pTid->text().toStdU16String());
  m_Info.TestBed(m_pTestBed->text().toStdU16String());
  m_Info.RoomNumber(m_pRoomNumber->text().toStdU16String());
  m_Info.Comments(m_pComments->toPlainText().toStdU16String());
}

bool CDUTInfoDlg::eventFilter(QObject* watched, QEvent* event) {
  // The comments field does not take Enter: Enter presses OK, Ctrl+Enter
  // starts a new line.
  if (watched == m_pComments && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      if (key->modifiers() & Qt::ControlModifier) {
        m_pComments->insertPlainText(QStringLiteral("\n"));
      } else {
        accept();
      }
      // Stops the event here; otherwise the text field would handle the same key and add a line
      // break of its own.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}
