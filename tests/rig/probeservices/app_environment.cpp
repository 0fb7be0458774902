// Every probe-services test runs with an application state and a private
// settings store, as the services' callers do.
#include <benchcore/AppState.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class ProbeServicesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("probeservices-registry-" + std::to_string(::getpid()));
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

::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProbeServicesEnvironment);

}  // namespace
