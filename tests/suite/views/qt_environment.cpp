// The one QApplication of the views' widget tests.
#include "qt_environment.h"

namespace {

::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(new kxtest::QtEnvironment("views_qt_tests"));

}  // namespace
