// This program does not link the simulated test stack: the provider
// interface loads it from the program folder, as Workbench (which does not
// link it either) gets it when the driver installer first asks.
#include <platform/simulated_stack.h>

#include <kxtest/dirs.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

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

// The controllers of one bench file bound one after another (a connector
// served by two controllers) are one bench: its devices exist once and its
// USB 3 ports keep their USB 2 partners on the other controller. The bench
// lives as long as one of its bindings; each binding takes only its own
// driver instance with it.
TEST(SimulatedStackProvider, ControllersOfOneBenchFileBoundTogetherAreOneBench) {
  std::string error;
  const auto* stack = SimulatedStack(error);
  ASSERT_NE(stack, nullptr) << error;
  const std::filesystem::path file = kxtest::BinDir() / "benches" / "dual-host.json";
  auto superSpeed = stack->Bind(file, 0, "PCI\\TEST\\SS", error);
  ASSERT_NE(superSpeed, nullptr) << error;
  auto usb2 = stack->Bind(file, 1, "PCI\\TEST\\USB2", error);
  ASSERT_NE(usb2, nullptr) << error;
  EXPECT_EQ(usb2->OperatorHandle(), superSpeed->OperatorHandle()) << "one bench, not a copy per controller";

  superSpeed.reset();  // the USB 2 controller's instance stays, and with it the bench
  auto again = stack->Bind(file, 0, "PCI\\TEST\\SS", error);
  ASSERT_NE(again, nullptr) << "the instance went with its binding: " << error;
  EXPECT_EQ(again->OperatorHandle(), usb2->OperatorHandle());
  EXPECT_EQ(stack->Bind(file, 1, "PCI\\TEST\\USB2", error), nullptr) << "still bound";
}

}  // namespace
