// The engine finds every function a suite names through the module's own
// handle: the module's tests and the suite starts, suite close and suite steps
// of the probe services, which the module links, resolve to the very functions
// of the library that implements them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <kxtest/dirs.h>

namespace {

// Owns one dlopen handle for the length of a test. RTLD_NOW resolves the undefined functions at
// load, so a missing one shows up here as a null handle and not later in a call.
struct Library {
  explicit Library(const char* name) : handle(::dlopen((kxtest::BinDir() / name).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle) ::dlclose(handle);
  }
  // dlsym on a handle also searches the libraries that object was linked with, which is how the
  // module's handle can yield a function it doesn't implement itself. The null check matters
  // because dlsym may take a null handle as a request to search the whole process.
  void* Find(const char* symbol) const { return handle ? ::dlsym(handle, symbol) : nullptr; }
  void* handle;
};

class ModuleHandleTest : public testing::TestWithParam<const char*> {};

TEST_P(ModuleHandleTest, ProbeServicesFunctionsResolveThroughTheModule) {
  const Library module("SsDevTests.so");
  const Library probe("libProbeServices.so");
  ASSERT_NE(module.handle, nullptr) << ::dlerror();
  ASSERT_NE(probe.handle, nullptr) << ::dlerror();
  void* implementation = probe.Find(GetParam());
  // Without this check, a name missing from both libraries would pass the comparison below as two
  // equal null pointers.
  ASSERT_NE(implementation, nullptr) << GetParam();
  // The same function, so its result is the library's for every argument.
  EXPECT_EQ(module.Find(GetParam()), implementation) << GetParam();
}

// Each name becomes a test of its own, so one that doesn't resolve is reported without hiding the
// others.
INSTANTIATE_TEST_SUITE_P(
    ReExports, ModuleHandleTest,
    testing::Values("KXCommon_InitializeTestSuite", "KXCommon_InitializeTestSuite_NoDevice",
                    "KXCommon_InitializeTestSuite_NoUSBHardware", "KXCommon_CloseTestSuite",
                    "KXCommon_GetNumberOfConfigurations", "KXCommon_GetNumberOfConfigurationsByBruteForce",
                    "KXCommon_DisplayOtherTestsToRun", "KXDevice_GetIntegerValue", "KXDevice_InitializeDeviceState",
                    "KXHelper_GetNumberOfConfigurationDeviceSupports", "KXHelper_FindDescriptorType",
                    "KXHelper_FindEndpointCompanionDescriptor", "KXHelper_FindNextDescriptor",
                    "KXHelper_IsValidSuperSpeedVersionNumber", "KXDevice_CheckBandWidth",
                    "KXDevice_GetNumEndpointsAndReturnNextInterface", "KXDevice_TestStringDescriptor",
                    "KXDevice_ValidatePointers", "DFW_Summary"));

// Stands apart from the parameterized test because the expected address comes from another
// library, libDescKit.so.
TEST(ModuleHandleTest, TheVendorNameLookupResolvesThroughTheModule) {
  const Library module("SsDevTests.so");
  const Library descKit("libDescKit.so");
  ASSERT_NE(module.handle, nullptr) << ::dlerror();
  void* implementation = descKit.Find("GetVendorName");
  ASSERT_NE(implementation, nullptr) << "GetVendorName is a plain export of the descriptor kit";
  EXPECT_EQ(module.Find("GetVendorName"), implementation);
}

class ModuleTestExportTest : public testing::TestWithParam<const char*> {};

// dlsym looks for the exact string, so a function exported only under a mangled C++ name would not
// be found. Presence is enough here, as there is no second library to compare the address with.
TEST_P(ModuleTestExportTest, EachTestIsExportedUnderItsPlainName) {
  const Library module("SsDevTests.so");
  ASSERT_NE(module.handle, nullptr) << ::dlerror();
  EXPECT_NE(module.Find(GetParam()), nullptr) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    Tests, ModuleTestExportTest,
    testing::Values("DFW_9_01_DeviceDescriptorTest", "DFW_9_02_ConfigurationDescriptorTest",
                    "DFW_9_03_InterfaceAssociationDescriptorTest", "DFW_9_04_InterfaceDescriptorTest",
                    "DFW_9_05_EndpointDescriptorTest", "DFW_9_06_EndpointCompanionDescriptorTest",
                    "DFW_9_07_BOSDescriptorTest", "DFW_9_10_BadDescriptorTest", "DFW_9_11_BadFeatureTest",
                    "DFW_9_13_SetConfigurationTest", "DFW_9_30_ConfigurationSummaryDescriptorTest"));

}  // namespace
