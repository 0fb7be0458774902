// Every rig-services test runs with a private settings store (the interface
// reads its prompting switch there) and an application state.
#include <benchcore/AppState.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class RigServicesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("rigservices-registry-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    ::setenv("KX_REGISTRY_ROOT", root_.c_str(), 1);
    CAppState::InitAppState(APP_FAMILY_TARKEL);
  }
  void TearDown() override {
    CAppState::CleanupAppState();
    ::unsetenv("KX_REGISTRY_ROOT");
    std::filesystem::remove_all(root_);
  }

 private:
  std::filesystem::path root_;
};

::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RigServicesEnvironment);

}  // namespace
