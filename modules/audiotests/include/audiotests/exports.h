// The audio class 3 tests as the suite engine calls them (plain names), and
// the per-test helper they run with. The suite start, close and
// configuration count of the probe services are found through this
// module's handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>
#include <probeservices/xhci_helper.h>

#include "audiotests/catalogue.h"
#include "audiotests/checks.h"
#include "audiotests/requests.h"

// The helper of one audio test: the probe services' helper whose
// configuration value comes from the first 9 bytes of the configuration
// descriptor, and which logs rows of the UAC3 catalogue.
class KX_EXPORT CUAC3XhciHelper : public CXhciHelper {
 public:
  // Explicit, so a bare context pointer never turns into a helper by conversion. The class adds no
  // data members of its own; the context goes straight to CXhciHelper, and what is new here is
  // behaviour.
  explicit CUAC3XhciHelper(tagKX_IOPTRS* context) : CXhciHelper(context) {}
  // As an override it relies on a virtual base destructor, so deleting the helper through a
  // CXhciHelper pointer runs this one too.
  ~CUAC3XhciHelper() override;

  // The index is the descriptor's zero-based position, while the value is what selecting a
  // configuration takes, and the two may differ: index 0 commonly carries value 1. The value
  // (bConfigurationValue) is at offset 5 of the descriptor, so the short read is enough and the
  // interfaces behind it are not needed. Check the returned status before using `value`.
  RETURN_CODE GetConfigValueForConfigIndex(uint8_t index, uint8_t* value) override;
  // A row of the UAC3 catalogue (fail, or the status given); a row of 1063
  // or more is logged as an error line and never read.
  void LogUac3Assert(uint32_t row) { LogUac3Assert(TEST_STATUS_FAIL, row); }
  // The one-argument form and HelperUac3Log::AssertUac3 both end here, so the range rule has one
  // home: row 1062 is the last that is looked up, 1063 the first that is not. If the catalogue
  // grows, the limit has to move with it.
  void LogUac3Assert(TEST_STATUS status, uint32_t row);
  // A row of the USB 2 catalogue at a status.
  void LogUsb2Assert(TEST_STATUS status, uint32_t tag) { LogAssert(status, static_cast<USBKX_Assertion_Tags>(tag)); }

  // What the checks ask of this helper and its device.
  uac3::SetUpServices SetUp();
  // Returned by value like the other bundles, but it still stands for this helper and its device,
  // so keep the helper alive for as long as a check uses it.
  uac3::DeviceServices Device();
  uac3::SupportServices Support();
  // A class GET request on the default pipe (no event, 5000 ms); without a
  // device it fails with the rig's null-pointer status.
  RETURN_CODE DoGetRequest(const uac3::UAC3_CLASS_REQUEST& request, void* buffer);
  // This is the type the control tests take as `device`, and the one EntityControlServices and
  // EntityServices hold in their `requests` member.
  uac3::RequestServices Requests();
};

// The log of a running test: lines into the helper's logger (with the
// module's text formats), rows through the helper.
class KX_EXPORT HelperUac3Log final : public uac3::Uac3Log {
 public:
  // Keeps a reference and no copy, so create the helper first and let it outlive the log; as
  // locals declared in that order they are destroyed correctly.
  explicit HelperUac3Log(CUAC3XhciHelper& helper) : m_helper(helper) {}
  // Declaring this override hides the base's other AssertUac3 forms for calls made on a
  // HelperUac3Log; the using-declaration after it makes them visible again and must stay.
  void AssertUac3(TEST_STATUS status, uint32_t row) override { m_helper.LogUac3Assert(status, row); }
  using uac3::Uac3Log::AssertUac3;
  // The tag belongs to the USB 2 catalogue, where a number names a different row than in the UAC3
  // one. The helper casts it to USBKX_Assertion_Tags without a range check, so pass only values of
  // that enumeration.
  void AssertUsb2At(TEST_STATUS status, uint32_t tag) override { m_helper.LogUsb2Assert(status, tag); }

 protected:
  void WriteStyled(TEST_STATUS status, uac3::Style style, const char* text) override;

 private:
  // Not owned. Being a reference, it also ties the log to one helper for life and rules out
  // assignment.
  CUAC3XhciHelper& m_helper;
};

// C linkage keeps the names plain but leaves parameter types out of them: a changed signature
// still resolves by name, so change the callers with it, and do not overload. The returned status
// is separate from the three answers, which come back through the pointers.
KX_EXTERN_C TEST_STATUS UAC3_DoesSupport(tagKX_IOPTRS* context, uint8_t index, bool* supportsUac3, bool* supportsBadd,
                                         bool* supportsFull);
// Takes the context alone, as UAC_PromptAttachCurrentMeasuringDevice does; the other tests also
// take a state and an index, so one function pointer type cannot serve them all.
KX_EXTERN_C TEST_STATUS UAC30_4_01_DeviceDescriptorTest(tagKX_IOPTRS* context);
// `index` is a configuration index, not a configuration value; a test that needs the value has to
// look it up first.
KX_EXTERN_C TEST_STATUS UAC30_4_02_IADDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_06_ClassSpecificAudioControlInterfaceDescriptorTest(tagKX_IOPTRS* context,
                                                                                   uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_07_HighCapabilityDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_08_ClusterDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_09_InputTerminalDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_10_OutputTerminalDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_11_ExtendedTerminalDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_12_ConnectorDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_24_ClassSpecificAudioStreamingDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                             uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_25_ClassSpecificASIsochronousAudioDataEndpointDescriptorTest(tagKX_IOPTRS* context,
                                                                                             uint8_t state,
                                                                                             uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_26_StringDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_30_BADD_TerminalUnitControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_31_BADD_MixerUnitControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_32_BADD_FeatureUnitControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_34_BADD_PowerDomainControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_41_PowerDomainControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_61_L1_L2Tests(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_64_BADD_L1_L2Tests(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC_PromptAttachCurrentMeasuringDevice(tagKX_IOPTRS* context);
KX_EXTERN_C TEST_STATUS UAC30_4_33_BADD_ClockSourceControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
// Channel counts need a configured device, so this test changes the device state for each count
// and puts it back, unlike tests that only read the descriptor set.
KX_EXTERN_C TEST_STATUS UAC30_4_13_MixerUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_14_SelectorUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_15_FeatureUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_16_SamplingRateConverterUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_17_EffectUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_18_ProcessingUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_19_ExtensionUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_20_ClockSourceDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_21_ClockSelectorDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_22_ClockMultiplierDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_23_PowerDomainDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_35_TerminalTypeTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_36_AudioFormatTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_37_AudioCaptureTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_47_FeatureUnitControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_38_EnableControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
// Shares FlowControlTest with TD 4.40, told apart by the FlowControl argument, so a change to that
// routine affects both.
KX_EXTERN_C TEST_STATUS UAC30_4_39_UnderFlowControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                      uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_40_OverflowControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                     uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_42_LatencyControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                    uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_43_InsertionControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                      uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_44_OverloadControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                     uint8_t index);
// One configuration may hold several BADD functions; each is checked separately, from its own IAD.
KX_EXTERN_C TEST_STATUS UAC30_4_63_BADD_LatencyControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
// Needs an operator, who is asked to notice the silence.
KX_EXTERN_C TEST_STATUS UAC30_4_45_MixerUnitControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
    uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_46_SelectorUnitControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
    uint8_t index);
// Callers use this exact spelling, so rename it only together with them.
KX_EXTERN_C TEST_STATUS UAC30_4_48_ParametricEqualizerSectionEffectUnitContolRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
    uint8_t index);
// Like TD 4.50, walks the descriptors without sending control requests and ends with a skip line.
KX_EXTERN_C TEST_STATUS UAC30_4_49_ReverberationEffectUnitControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
    uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_50_ModulationEffectUnitControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
    uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_51_DynamicRangeCompressorEffectUnitControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
    uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_52_UpDownMixProcessingUnitControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
    uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_53_StereoExtenderProcessingUnitControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
    uint8_t index);
// Example of the bandwidth model: 3-byte subslots, bInterval 4, a 125 microsecond service interval
// and 2 channels give a unit of 3 x 8 x 125 x 2 = 6000. At 48000 Hz that is 48000 x 6000 /
// 1,000,000 = 288 bytes, and the fall-back to alternate setting 0 is expected only if this is
// above the limit. At a speed outside the model unit and limit are both 0, so no frequency exceeds
// it.
KX_EXTERN_C TEST_STATUS UAC30_4_54_ClockSourceControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_55_ClockSelectorControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
    uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_56_ClockMultiplierControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
    uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_57_AudioStreamingControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                           uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_58_EndpointControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                     uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_59_MemoryRequestResponseTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_60_ClassSpecificStringRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                         uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_62_InterruptRequestResponseTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
