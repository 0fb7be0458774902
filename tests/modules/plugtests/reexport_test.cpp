// The engine finds every function a PD suite names through PlugTests' own
// handle: its suite functions and tests, and the six suite functions of the
// probe services, each of which resolves to the very function of the library
// that implements it.
#include <gtest/gtest.h>

#include <kxtest/module_exports.h>

namespace {

using Export = kxtest::ModuleExport;

class PlugModuleExportTest : public testing::TestWithParam<Export> {};

TEST_P(PlugModuleExportTest, ResolvesThroughTheEngineLoaderIntoItsLibrary) {
  kxtest::ExpectResolvesThroughModule(u"PlugTests.dll", "PlugTests.so", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Exports, PlugModuleExportTest,
                         testing::Values(Export{"PDCommon_GetCurrentPowerState", "PlugTests.so"},
                                         Export{"PDCommon_ReadVIFs", "PlugTests.so"},
                                         Export{"PDCommon_CleanupVIFs", "PlugTests.so"},
                                         Export{"PD_TD_9_01_ConfigurationDescriptorTest", "PlugTests.so"},
                                         Export{"PD_TD_9_02_PowerDeliveryCapabilityDescriptorTest", "PlugTests.so"},
                                         Export{"PD_TD_9_03_BatteryInfoCapabilityDescriptorTest", "PlugTests.so"},
                                         Export{"PDAssertionNumbers_A", "PlugTests.so"},
                                         Export{"PDAssertionDescriptionStrings", "PlugTests.so"},
                                         Export{"KXCommon_InitializeTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_InitializeTestSuite_NoUSBHardware", "libProbeServices.so"},
                                         Export{"KXCommon_CloseTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_GetNumberOfConfigurations", "libProbeServices.so"},
                                         Export{"KXCommon_GetNumberOfPorts", "libProbeServices.so"},
                                         Export{"KXCommon_GetEmbeddedMask", "libProbeServices.so"}));

}  // namespace
