// The device tests read and write settings: a private settings store.
#include <kxtest/app_environment.h>

namespace {
::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new kxtest::AppEnvironment("hostctl-device"));
}  // namespace
