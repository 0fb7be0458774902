// One QApplication for the settings program's tests.
#include <qt/qt_environment.h>

namespace {

::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(new kxtest::QtEnvironment("rigprefs_tests"));

}  // namespace
