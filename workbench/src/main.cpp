// Workbench: the front end. Everything it does lives in WorkbenchUi; the
// program adds its version, which the banner lines of a run name.
#include <workbench/WorkbenchApp.h>

#include <benchcore/SuiteSetup.h>
#include <platform/export.h>

KX_DEFINE_MODULE_VERSION(Workbench)

int main(int argc, char* argv[]) { return WorkbenchMain(argc, argv); }
