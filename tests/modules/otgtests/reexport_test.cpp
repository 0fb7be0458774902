// The engine finds every function a OTG suite names through
// OtgTests' own handle: its three tests, and the suite start, close and
// configuration count of the probe services, each of which resolves to the
// very function of the library that implements it.
#include <gtest/gtest.h>

#include <kxtest/module_exports.h>

namespace {

using Export = kxtest::ModuleExport;

class OtgModuleExportTest : public testing::TestWithParam<Export> {};

TEST_P(OtgModuleExportTest, ResolvesThroughTheEngineLoaderIntoItsLibrary) {
  kxtest::ExpectResolvesThroughModule(u"OtgTests.dll", "OtgTests.so", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Exports, OtgModuleExportTest,
                         testing::Values(Export{"OTG_OTGDescriptorTest", "OtgTests.so"}, Export{"OTG_SetFeatureTest", "OtgTests.so"},
                                         Export{"OTG_MultipleSetFeatureTest", "OtgTests.so"},
                                         Export{"KXCommon_InitializeTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_CloseTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_GetNumberOfConfigurations", "libProbeServices.so"}));

}  // namespace
