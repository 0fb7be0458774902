// The engine finds every function an audio suite names through AudioTests'
// own handle: its tests and UAC3_DoesSupport, and the suite start, close and
// configuration count of the probe services, each of which resolves to the
// very function of the library that implements it.
#include <gtest/gtest.h>

#include <kxtest/module_exports.h>

namespace {

using Export = kxtest::ModuleExport;

class AudioModuleExportTest : public testing::TestWithParam<Export> {};

TEST_P(AudioModuleExportTest, ResolvesThroughTheEngineLoaderIntoItsLibrary) {
  kxtest::ExpectResolvesThroughModule(u"AudioTests.dll", "AudioTests.so", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Exports, AudioModuleExportTest,
                         testing::Values(Export{"UAC3_DoesSupport", "AudioTests.so"},
                                         Export{"UAC30_4_01_DeviceDescriptorTest", "AudioTests.so"},
                                         Export{"UAC30_4_02_IADDescriptorTest", "AudioTests.so"},
                                         Export{"KXCommon_InitializeTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_CloseTestSuite", "libProbeServices.so"},
                                         Export{"KXCommon_GetNumberOfConfigurations", "libProbeServices.so"}));

}  // namespace
