// Every test of the descriptor kit runs with an application state, as the
// kit's callers do.
#include <gtest/gtest.h>

#include <benchcore/AppState.h>

namespace {

class AppStateEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { CAppState::InitAppState(APP_FAMILY_TARKEL); }
  void TearDown() override { CAppState::CleanupAppState(); }
};

::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AppStateEnvironment);

}  // namespace
