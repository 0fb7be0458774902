// The engine finds every function a USB 2 suite names through HsDevTests'
// own handle: its tests, and the suite functions, device services,
// SuperSpeed tests and vendor-name lookup it forwards, each of which
// resolves to the very function of the library that implements it.
#include <gtest/gtest.h>

#include <kxtest/module_exports.h>

namespace {

using Export = kxtest::ModuleExport;

// Holds no state of its own. Each parameter pairs an exported name with the file name of the
// library that must contain the function, so one fixture serves both the module's own tests and
// the functions it forwards.
class ModuleExportTest : public testing::TestWithParam<Export> {};

// Runs once per table row, so a name that fails to resolve is reported on its own and does not
// hide the result of the rows after it.
TEST_P(ModuleExportTest, ResolvesThroughTheEngineLoaderIntoItsLibrary) {
  // The module arguments stay the same for every row and only the parameter changes. A forwarded
  // function is therefore still looked up through HsDevTests, never directly in the library that
  // implements it.
  kxtest::ExpectResolvesThroughModule(u"HsDevTests.dll", "HsDevTests.so", GetParam());
}

// The second field is the library where the lookup must end, not the one where it starts:
// DFW_SelectiveEnumerateTest is asked of HsDevTests but has to land in SsDevTests.so. A function
// that moves to another library needs its row changed, and a new export is checked only once it
// has a row here. No name generator is given, so gtest names the cases by position from 0:
// DFW_SelectiveEnumerateTest is case 16, and a row inserted above it would make it 17, which
// matters to any filter that selects cases by number.
INSTANTIATE_TEST_SUITE_P(
    Exports, ModuleExportTest,
    testing::Values(Export{"DFW_9_01_DeviceDescriptorTest_USB2", "HsDevTests.so"},
                    Export{"DFW_9_07_BOSDescriptorTest_USB2", "HsDevTests.so"},
                    Export{"DFW_9_02_ConfigurationDescriptorTest_USB2", "HsDevTests.so"},
                    Export{"DFW_9_04_InterfaceDescriptorTest_USB2", "HsDevTests.so"},
                    Export{"DFW_9_05_EndpointDescriptorTest_USB2", "HsDevTests.so"},
                    Export{"DFW_9_17_OtherSpeedConfigurationTest_USB2", "HsDevTests.so"},
                    Export{"DFW_9_18_DeviceQualifierTest_USB2", "HsDevTests.so"},
                    Export{"DFW_9_09_HaltEndPointTest_USB2", "HsDevTests.so"},
                    Export{"DFW_1_13_SetConfigurationTest_USB2", "HsDevTests.so"},
                    Export{"DFW_9_14_SuspendResumeTest_USB2", "HsDevTests.so"},
                    Export{"DFW_9_16_EnumerateTest_USB2", "HsDevTests.so"},
                    Export{"DFW_USB2_CheckSuspendCurrentTest", "HsDevTests.so"},
                    Export{"DFW_9_12_RemoteWakeupTest_USB2", "HsDevTests.so"},
                    Export{"DFW_9_21_L1SuspendResumeTest_USB2", "HsDevTests.so"},
                    Export{"DFW_9_21_L1_Debug_USB2", "HsDevTests.so"},
                    // SsDevTests, which the module links, has one of this
                    // name too: the engine must find the module's own.
                    Export{"DFW_DisplayCheckConfiguredCurrentMessage", "HsDevTests.so"},
                    Export{"DFW_SelectiveEnumerateTest", "SsDevTests.so"},
                    Export{"DFW_9_03_InterfaceAssociationDescriptorTest", "SsDevTests.so"},
                    Export{"DFW_9_30_ConfigurationSummaryDescriptorTest", "SsDevTests.so"},
                    Export{"KXCommon_InitializeTestSuite", "libProbeServices.so"},
                    Export{"KXCommon_CloseTestSuite", "libProbeServices.so"},
                    Export{"KXCommon_GetNumberOfConfigurations", "libProbeServices.so"},
                    Export{"KXCommon_DisplayOtherTestsToRun", "libProbeServices.so"},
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
