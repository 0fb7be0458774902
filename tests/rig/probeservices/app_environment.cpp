// Every probe-services test runs with an application state and a private
// settings store, as the services' callers do.
#include <kxtest/app_environment.h>

namespace {
::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::AppEnvironment("probeservices"));
}  // namespace
