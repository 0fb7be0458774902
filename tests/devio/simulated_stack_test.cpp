// This program does not link the simulated test stack: the provider
// interface loads it from the program folder, as Workbench (which does not
// link it either) gets it when the driver installer first asks.
#include <platform/simulated_stack.h>

#include <kxtest/dirs.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using kx::platform::devio::SimulatedStack;

TEST(SimulatedStackProvider, IsLoadedFromTheProgramFolderWhenFirstAskedFor) {
  ASSERT_EQ(::dlopen("libRigSim.so", RTLD_NOW | RTLD_NOLOAD), nullptr) << "this program must not link the stack";
  std::string error;
  const auto* stack = SimulatedStack(error);
  ASSERT_NE(stack, nullptr) << error;
  EXPECT_EQ(SimulatedStack(error), stack) << "loaded once";

  const auto bench = stack->ReadBench(kxtest::BinDir() / "benches" / "default.json", true);
  ASSERT_FALSE(bench.controllers.empty());
  EXPECT_EQ(bench.controllers.front().index, 0u);
  EXPECT_EQ(bench.controllers.front().pciClass, 0x0C0330u);

  // A binding registers its driver instance; the handle is the stack's own.
  auto binding = stack->Bind(kxtest::BinDir() / "benches" / "default.json", 0, "PCI\\TEST\\0", error);
  ASSERT_NE(binding, nullptr) << error;
  EXPECT_NE(binding->OperatorHandle(), nullptr);
  EXPECT_EQ(stack->Bind(kxtest::BinDir() / "benches" / "default.json", 0, "PCI\\TEST\\0", error), nullptr)
      << "the instance is taken while the first binding lives";
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(stack->Bind(kxtest::BinDir() / "benches" / "default.json", 99, "PCI\\TEST\\1", error), nullptr);
  EXPECT_NE(error.find("no controller 99"), std::string::npos) << error;
  EXPECT_THROW(stack->ReadBench(kxtest::BinDir() / "benches" / "missing.json", false), std::exception);
}

}  // namespace
