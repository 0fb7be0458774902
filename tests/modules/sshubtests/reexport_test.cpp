// The engine finds every function a hub suite names through SsHubTests' own
// handle: its tests, and the suite functions it forwards, each of which
// resolves to the very function of the library that implements it.
#include <gtest/gtest.h>

#include <kxtest/module_exports.h>

namespace {

using Export = kxtest::ModuleExport;

// The fixture holds no state. It binds the parameter type to the suite, so that each entry of the
// table below runs and is reported as a test of its own.
class ModuleExportTest : public testing::TestWithParam<Export> {};

TEST_P(ModuleExportTest, ResolvesThroughTheEngineLoaderIntoItsLibrary) {
  // The module asked is the same for the whole table, given once as a UTF-16 .dll name and once as
  // the .so; the parameter brings the export and the library expected to implement it.
  // TD_10_02_SSHub_DeviceDescriptorTest is asked of SsHubTests and expected there, while
  // KXCommon_GetNumberOfPorts is asked of SsHubTests but expected in libProbeServices.so.
  kxtest::ExpectResolvesThroughModule(u"SsHubTests.dll", "SsHubTests.so", GetParam());
}

// Each pair is an exported name and the library whose function it must resolve to. The names are
// plain strings, so a renamed export shows up here when the test runs, not when it compiles. No
// name generator is given, so gtest numbers the cases by position from 0:
// KXCommon_InitializeTestSuite, the 32nd entry, runs with the suffix /31, and an entry inserted
// higher up shifts the numbers below it. Nothing here enumerates the module, so a newly exported
// or forwarded function is covered once it has its own line.
INSTANTIATE_TEST_SUITE_P(
    Exports, ModuleExportTest,
    testing::Values(Export{"TD_10_02_SSHub_DeviceDescriptorTest", "SsHubTests.so"},
                    Export{"TD_10_03_SSHub_ConfigurationDescriptorTest", "SsHubTests.so"},
                    Export{"TD_10_04_SSHub_InterfaceDescriptorTest", "SsHubTests.so"},
                    Export{"TD_10_05_SSHub_EndpointDescriptorTest", "SsHubTests.so"},
                    Export{"TD_10_06_SSHub_EndpointCompanionDescriptorTest", "SsHubTests.so"},
                    Export{"TD_10_07_SSHub_BOSDescriptorTest", "SsHubTests.so"},
                    Export{"TD_10_09_SSHub_InvalidStandardRequestParametersTest", "SsHubTests.so"},
                    Export{"TD_10_01_SSHub_PortStatusChangeBitsDefaultValueTest", "SsHubTests.so"},
                    Export{"TD_10_10_SSHub_USPortsStateTransitiontoU0Test", "SsHubTests.so"},
                    Export{"TD_10_16_SSHub_RemoteWakeMaskResetTest", "SsHubTests.so"},
                    Export{"TD_10_11_SSHub_PortPowerTest", "SsHubTests.so"},
                    Export{"TD_10_12_SSHub_HubPowerOperatingModeTest", "SsHubTests.so"},
                    Export{"TD_10_13_SSHub_PortConfigErrorTest", "SsHubTests.so"},
                    Export{"TD_10_14_SSHub_ResetPoweredOffPortsTest", "SsHubTests.so"},
                    Export{"TD_10_08_SSHub_HubDescriptorTest", "SsHubTests.so"},
                    Export{"TD_10_15_SSHub_PortNumberingTest", "SsHubTests.so"},
                    Export{"TD_10_23_SSHub_OverCurrentTest", "SsHubTests.so"},
                    Export{"TD_10_24_SSHub_InaccessiblePortConsistencyTest", "SsHubTests.so"},
                    Export{"TD_10_26_SSHub_Gen2HubUpstreamPortOperatingAtGen1Test", "SsHubTests.so"},
                    Export{"TD_10_27_SSHub_Gen2DownstreamFacingPortsTest", "SsHubTests.so"},
                    Export{"TD_10_28_SSHub_ExtendedPortStatusBitsTest", "SsHubTests.so"},
                    Export{"TD_U3_downstream_ports", "SsHubTests.so"},
                    Export{"HUB30_Test_Wrapper", "SsHubTests.so"},
                    Export{"HUB30_GetNumberOfHubPortsForHubUnderTest", "SsHubTests.so"},
                    Export{"SSHub_GlobalSuspendAndRemoteWakeup", "SsHubTests.so"},
                    Export{"SSHub_PortRemoteWakeup", "SsHubTests.so"},
                    Export{"SSHub_PortHotPlugDevice", "SsHubTests.so"},
                    Export{"SSHub_PortPowerOffSuspendedPort", "SsHubTests.so"},
                    Export{"SSHub_PortDetachDeviceSuspended", "SsHubTests.so"},
                    Export{"SSHub_UnacknowledgedConnectAndRemoteWake", "SsHubTests.so"},
                    Export{"SSHub_FreeHubCapabilityStruct", "SsHubTests.so"},
                    Export{"KXCommon_InitializeTestSuite", "libProbeServices.so"},
                    Export{"KXCommon_CloseTestSuite", "libProbeServices.so"},
                    Export{"KXCommon_DisplayOtherTestsToRun", "libProbeServices.so"},
                    Export{"KXCommon_GetEmbeddedMask", "libProbeServices.so"},
                    Export{"KXCommon_GetNumberOfConfigurations", "libProbeServices.so"},
                    Export{"KXCommon_GetNumberOfPorts", "libProbeServices.so"}));

}  // namespace
