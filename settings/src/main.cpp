// RigPrefs: the settings program. A second start asks the running one to
// come to the front and ends.
#include <rigprefs/RigPrefsApp.h>

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
  rigprefs::CInstanceGuard guard;
  if (!guard.Acquire()) {
    // A guard that cannot be used is no other instance: say which file or
    // folder is in the way, and fail.
    if (!guard.Problem().empty()) {
      std::fprintf(stderr, "RigPrefs: %s\n", guard.Problem().c_str());
      return 1;
    }
    guard.AskFirstToRaise();
    return 0;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("RigPrefs"));
  rigprefs::CRigPrefsApp program;
  return program.Run(guard);
}
