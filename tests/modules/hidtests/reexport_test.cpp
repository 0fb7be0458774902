// The engine finds every function a HID suite names through HidTests' own
// handle: its tests, and the suite start, close and configuration count of
// the probe services, each of which resolves to the very function of the
// library that implements it.
#include <gtest/gtest.h>

#include <kxtest/module_exports.h>

namespace {

using Export = kxtest::ModuleExport;

class HidModuleExportTest : public testing::TestWithParam<Export> {};

TEST_P(HidModuleExportTest, ResolvesThroughTheEngineLoaderIntoItsLibrary) {
  kxtest::ExpectResolvesThroughModule(u"HidTests.dll", "HidTests.so", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Exports, HidModuleExportTest,
                         testing::Values(Export{"TD_1_01_HID_ClassWhichSpecCompliant", "HidTests.so"},
                                         Export{"TD_1_02_HID_ClassDescTest", "HidTests.so"},
                                         Export{"TD_1_03_HID_ClassProtocolTest", "HidTests.so"},
                                         Export{"TD_1_04_HID_ClassIdleTest", "HidTests.so"},
                                         Export{"TD_1_05_HID_ClassReportDescriptorTest", "HidTests.so"},
                                         Export{"KXCommon_InitializeTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_CloseTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_GetNumberOfConfigurations", "libProbeServices.so"}));

}  // namespace
