// The engine finds every function a PHDC suite names through HealthTests' own
// handle: its tests, and the four suite functions of the probe services it
// passes on, each of which resolves to the very function of the library that
// implements it.
#include <gtest/gtest.h>

#include <kxtest/module_exports.h>

namespace {

using Export = kxtest::ModuleExport;

class HealthModuleExportTest : public testing::TestWithParam<Export> {};

TEST_P(HealthModuleExportTest, ResolvesThroughTheEngineLoaderIntoItsLibrary) {
  kxtest::ExpectResolvesThroughModule(u"HealthTests.dll", "HealthTests.so", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Exports, HealthModuleExportTest,
                         testing::Values(Export{"PHDC_StandardDescriptorsTest", "HealthTests.so"},
                                         Export{"PHDC_ClassFunctionDescriptorTest", "HealthTests.so"},
                                         Export{"PHDC_MultipleFunctionsTest", "HealthTests.so"},
                                         Export{"PHDC_ValidDataMessagingFormats", "HealthTests.so"},
                                         Export{"PHDC_Valid11073FuncExtDescTest", "HealthTests.so"},
                                         Export{"PHDC_Valid11073DevSpecsTest", "HealthTests.so"},
                                         Export{"KXCommon_InitializeTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_GetNumberOfConfigurations", "libProbeServices.so"},
                                         Export{"KXCommon_DisplayOtherTestsToRun", "libProbeServices.so"},
                                         Export{"KXCommon_CloseTestSuite", "libProbeServices.so"}));

}  // namespace
