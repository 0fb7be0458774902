// The engine finds every function a USB 2 hub suite names through
// HsHubTests' own handle: its exports, and the suite functions, device
// services and vendor-name lookup it forwards, each of which resolves to the
// very function of the library that implements it.
#include <gtest/gtest.h>

#include <kxtest/module_exports.h>

namespace {

using Export = kxtest::ModuleExport;

class ModuleExportTest : public testing::TestWithParam<Export> {};

TEST_P(ModuleExportTest, ResolvesThroughTheEngineLoaderIntoItsLibrary) {
  kxtest::ExpectResolvesThroughModule(u"HsHubTests.dll", "HsHubTests.so", GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ModuleExportTest,
    testing::Values(Export{"HUB_Test_Wrapper", "HsHubTests.so"},
                    Export{"KXHub_InitializeHubPorts", "HsHubTests.so"},
                    Export{"KXHub_GetStatusOfAllPorts", "HsHubTests.so"},
                    Export{"KXHub_ReEnumerateAll20", "HsHubTests.so"},
                    Export{"KXCommon_InitializeTestSuite", "libProbeServices.so"},
                    Export{"KXCommon_CloseTestSuite", "libProbeServices.so"},
                    Export{"KXCommon_DisplayOtherTestsToRun", "libProbeServices.so"},
                    Export{"KXCommon_GetEmbeddedMask", "libProbeServices.so"},
                    Export{"KXCommon_GetNumberOfConfigurations", "libProbeServices.so"},
                    Export{"KXCommon_GetNumberOfPorts", "libProbeServices.so"},
                    Export{"KXDevice_CheckBandWidth", "libProbeServices.so"},
                    Export{"KXDevice_GetIntegerValue", "libProbeServices.so"},
                    Export{"KXDevice_GetNumEndpointsAndReturnNextInterface", "libProbeServices.so"},
                    Export{"KXDevice_InitializeDeviceState", "libProbeServices.so"},
                    Export{"KXDevice_TestStringDescriptor", "libProbeServices.so"},
                    Export{"KXDevice_ValidatePointers", "libProbeServices.so"},
                    Export{"KXHelper_FindDescriptorType", "libProbeServices.so"},
                    Export{"KXHelper_FindNextDescriptor", "libProbeServices.so"},
                    Export{"GetVendorName", "libDescKit.so"}));

}  // namespace
