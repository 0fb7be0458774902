// The engine finds every function a billboard suite names through
// BillboardTests' own handle: its test, and the suite start, close and
// configuration count of the probe services, each of which resolves to the
// very function of the library that implements it.
#include <gtest/gtest.h>

#include <kxtest/module_exports.h>

namespace {

using Export = kxtest::ModuleExport;

class BillboardModuleExportTest : public testing::TestWithParam<Export> {};

TEST_P(BillboardModuleExportTest, ResolvesThroughTheEngineLoaderIntoItsLibrary) {
  kxtest::ExpectResolvesThroughModule(u"BillboardTests.dll", "BillboardTests.so", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Exports, BillboardModuleExportTest,
                         testing::Values(Export{"Billboard_TD_3_01_BillboardDescriptorsTest", "BillboardTests.so"},
                                         Export{"KXCommon_InitializeTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_CloseTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_GetNumberOfConfigurations", "libProbeServices.so"}));

}  // namespace
