// RigPrefs: the settings program. A second start asks the running one to
// come to the front and ends.
#include <rigprefs/RigPrefsApp.h>

#include <QApplication>

int main(int argc, char** argv) {
  rigprefs::CInstanceGuard guard;
  if (!guard.Acquire()) {
    guard.AskFirstToRaise();
    return 0;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("RigPrefs"));
  rigprefs::CRigPrefsApp program;
  return program.Run(guard);
}
