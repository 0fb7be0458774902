// Workbench: the front end. This start shows the main dialog; the command
// line, the ini file, the hooks and the suites are the controller's.
#include <workbench/QtMessageBoxService.h>
#include <workbench/WorkbenchDlg.h>

#include <benchcore/AppState.h>
#include <benchcore/UIUpdate.h>
#include <planreader/reader/Variables.h>

#include <QApplication>

#include <exception>
#include <string>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Tarkel"));
  CVariableList::VarListInit();
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  int exitCode = 0;
  try {
    CQtMessageBoxService messageBoxes;
    CWorkbenchControllerBase controller;
    CWorkbenchDlgSettings settings;
    settings.appTitle = u"Tarkel " + std::u16string(KX_VERSION_U16);
    CWorkbenchDlg dialog(messageBoxes, &controller, std::move(settings));
    messageBoxes.SetParent(&dialog);
    dialog.exec();
  } catch (const std::exception& error) {
    CQtMessageBoxService().Show(CMessageBoxSpec{
        u"A fatal error has occured.  The Tarkel will shut down.\n\nMessage:\n" +
            QString::fromUtf8(error.what()).toStdU16String(),
        u"", EMessageBoxIcon::None, EMessageBoxButtons::Ok, EMessageBoxAnswer::None});
    exitCode = 1;
  }
  CAppState::CleanupAppState();
  CVariableList::VarListFin();
  CUIUpdate::FreeUIUpdate();
  return exitCode;
}
