// Message boxes on Qt.
#include <workbench/QtMessageBoxService.h>

#include <QApplication>
#include <QMessageBox>

namespace {

// The switch has no default, so None and a value outside the enum both reach the return after it.
QMessageBox::Icon IconOf(EMessageBoxIcon icon) {
  switch (icon) {
    case EMessageBoxIcon::Information:
      return QMessageBox::Information;
    case EMessageBoxIcon::Error:
      return QMessageBox::Critical;
    case EMessageBoxIcon::Question:
      return QMessageBox::Question;
    case EMessageBoxIcon::None:
      break;
  }
  return QMessageBox::Warning;  // a plain box shows the exclamation mark
}

}  // namespace

EMessageBoxAnswer CQtMessageBoxService::Show(const CMessageBoxSpec& box) {
  QMessageBox dialog(m_parent.data());
  dialog.setIcon(IconOf(box.icon));
  QString caption = QString::fromStdU16String(box.caption);
  // An empty caption falls back to the application's display name, then to a fixed title.
  if (caption.isEmpty()) caption = QApplication::applicationDisplayName();
  if (caption.isEmpty()) caption = QStringLiteral("Tarkel");
  dialog.setWindowTitle(caption);
  // Plain text stops Qt from detecting rich text, so angle brackets in a message appear as
  // written.
  dialog.setTextFormat(Qt::PlainText);
  dialog.setText(QString::fromStdU16String(box.text));
  if (box.buttons == EMessageBoxButtons::YesNo) {
    dialog.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // Anything but No, Ok included, makes Yes the default.
    dialog.setDefaultButton(box.defaultButton == EMessageBoxAnswer::No ? QMessageBox::No : QMessageBox::Yes);
    // Escape or closing the window thus answers No, the same as pressing the button.
    dialog.setEscapeButton(QMessageBox::No);
  } else {
    dialog.setStandardButtons(QMessageBox::Ok);
  }
  const int result = dialog.exec();
  if (box.buttons == EMessageBoxButtons::YesNo) {
    return result == QMessageBox::Yes ? EMessageBoxAnswer::Yes : EMessageBoxAnswer::No;
  }
  return EMessageBoxAnswer::Ok;
}
