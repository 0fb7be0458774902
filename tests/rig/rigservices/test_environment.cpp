// Every rig-services test runs with a private settings store (the interface
// reads its prompting switch there) and an application state.
#include <kxtest/app_environment.h>

namespace {
::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::AppEnvironment("rigservices"));
}  // namespace
