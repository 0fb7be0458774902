// ProbeServices2 exports again the device services of the probe services and
// the vendor-name lookup of the descriptor kit: a name found through its
// handle is the target library's own function, so it behaves exactly as its
// target. Its class is exported with its virtual table.
#include <gtest/gtest.h>

#include <string>

#include <kxtest/library_symbols.h>

namespace {

// Loads libProbeServices2.so and the library that should own a name, looks the name up through
// both handles, and requires one address that lies in the target's file. Each name and target pair
// in the table runs as its own test. A separate test covers what the library defines itself: the
// virtual table and member functions of one class, looked up by their mangled names and traced
// back to the file that holds them.
struct Forwarded {
  const char* name;
  const char* target;
};

class ForwardedNameTest : public testing::TestWithParam<Forwarded> {};

TEST_P(ForwardedNameTest, ResolvesIntoItsTargetLibrary) {
  const Forwarded& f = GetParam();
  const kxtest::LoadedLibrary module("libProbeServices2.so");
  const kxtest::LoadedLibrary target(f.target);
  ASSERT_NE(module.handle, nullptr) << ::dlerror();
  ASSERT_NE(target.handle, nullptr) << ::dlerror();
  void* found = module.Find(f.name);
  ASSERT_NE(found, nullptr) << f.name;
  // A wrapper that merely called the target would have an address of its own and fail here.
  EXPECT_EQ(found, target.Find(f.name)) << f.name;
  EXPECT_EQ(kxtest::FileOf(found), f.target) << f.name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ForwardedNameTest,
    testing::Values(Forwarded{"KXDevice_CheckBandWidth", "libProbeServices.so"},
                    Forwarded{"KXDevice_GetIntegerValue", "libProbeServices.so"},
                    Forwarded{"KXDevice_GetNumEndpointsAndReturnNextInterface", "libProbeServices.so"},
                    Forwarded{"KXDevice_InitializeDeviceState", "libProbeServices.so"},
                    Forwarded{"KXDevice_TestStringDescriptor", "libProbeServices.so"},
                    Forwarded{"KXDevice_ValidatePointers", "libProbeServices.so"},
                    Forwarded{"KXHelper_FindDescriptorType", "libProbeServices.so"},
                    Forwarded{"KXHelper_FindNextDescriptor", "libProbeServices.so"},
                    Forwarded{"GetVendorName", "libDescKit.so"}));

TEST(Usb2HelperExportTest, TheClassIsExportedWithItsVirtualTable) {
  const kxtest::LoadedLibrary module("libProbeServices2.so");
  ASSERT_NE(module.handle, nullptr) << ::dlerror();
  // These are Itanium C++ ABI names: _ZTV marks a virtual table, C1 a constructor, aS the
  // assignment operator. Parameter types are part of the name, so EPhb means (unsigned char*,
  // bool), and changing a signature breaks the lookup.
  for (const char* symbol : {"_ZTV15CUsb2XhciHelper", "_ZN15CUsb2XhciHelperC1EP12tagKX_IOPTRS",
                             "_ZN15CUsb2XhciHelperC1ERKS_", "_ZN15CUsb2XhciHelperaSERKS_",
                             "_ZN15CUsb2XhciHelper25GetNumberOfConfigurationsEPhb",
                             "_ZN15CUsb2XhciHelper38GetNumberOfConfigurationDeviceSupportsEPhb",
                             "_ZN15CUsb2XhciHelper28GetConfigValueForConfigIndexEhPh"}) {
    void* found = module.Find(symbol);
    EXPECT_NE(found, nullptr) << symbol;
    EXPECT_EQ(kxtest::FileOf(found), "libProbeServices2.so") << symbol;
  }
}

}  // namespace
