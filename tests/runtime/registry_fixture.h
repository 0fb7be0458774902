// A private settings store for a test: KX_REGISTRY_ROOT points at a fresh
// temporary folder for the test's life.
#pragma once

#include <benchcore/Registry.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bctest {

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root = std::filesystem::temp_directory_path() /
           ("bc2-registry-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root);
    ::setenv("KX_REGISTRY_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KX_REGISTRY_ROOT");
    std::filesystem::remove_all(root);
  }

  std::filesystem::path root;
};

}  // namespace bctest
