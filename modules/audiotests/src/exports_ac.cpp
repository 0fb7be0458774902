// The exports of the AudioControl descriptor tests, and the class request
// services of the helper: every test runs the same frame (set-up, device
// descriptor, a full UAC 3.0 function) before its checks.
#include <array>
#include <functional>

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <rigservices/device.h>
#include <rigservices/port.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>

#include <probeservices/device_state.h>

#include "audiotests/ac_helpers.h"
#include "audiotests/audio_capture.h"
#include "audiotests/cluster.h"
#include "audiotests/control_tests.h"
#include "audiotests/entity_tests.h"
#include "audiotests/exports.h"
#include "function_test_frame.h"
#include "rig_endpoint.h"
#include "audiotests/hc_terminal.h"
#include "audiotests/streaming_descriptors.h"
#include "audiotests/string_descriptors.h"
#include "audiotests/terminal_tests.h"

namespace {

constexpr const char* kTitle406 = "TD 4.06 : Audio Class Specific Audio Control Interface Header Descriptor Test";
constexpr const char* kTitle407 = "TD 4.07 : High Capability Descriptor Test";

using FullFunctionBody = uac3::FunctionTestBody;

// The frame of every test here: a full UAC 3.0 function is required.
TEST_STATUS RunFullFunctionTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title,
                                const FullFunctionBody& body) {
  // Fixing IadKind::Full here leaves the exports to differ in title and body. The frame calls the
  // body with the helper, the log, the configuration's descriptor bytes and the configuration
  // index.
  return uac3::RunFunctionTest(context, state, index, title, uac3::IadKind::Full, body);
}

}  // namespace

// Builds a fresh set of request services for the one call, so a single request takes the same path
// through perform as the requests the tests send.
RETURN_CODE CUAC3XhciHelper::DoGetRequest(const uac3::UAC3_CLASS_REQUEST& request, void* buffer) {
  return uac3::DoGetRequest(Requests(), request, buffer);
}

// The callbacks hold a pointer to this helper and may be used just as long as it lives. Tests
// receive these services in place of the helper, which keeps the rig's device type out of their
// code.
uac3::RequestServices CUAC3XhciHelper::Requests() {
  uac3::RequestServices s;
  s.perform = [this](tagTS_CONTROL_REQUEST& request) {
    // The device is looked up at the time of the request and not when the services are built, so
    // services made earlier follow the helper's current device.
    CDevice* device = GetDevice();
    // A missing device comes back as an ordinary failing code, so the caller handles it like a
    // request that went wrong.
    if (device == nullptr) return rigservices::kNullPointer;
    // Requests sent through these services share one time limit, kRequestTimeoutMs; a test cannot
    // choose its own here.
    return device->DoDeviceRequest(request, nullptr, nullptr, uac3::kRequestTimeoutMs);
  };
  s.checkAlive = [this](uint8_t index) { return CheckIfDeviceIsAlive(index); };
  return s;
}

KX_EXTERN_C TEST_STATUS UAC30_4_06_ClassSpecificAudioControlInterfaceDescriptorTest(tagKX_IOPTRS* context,
                                                                                   uint8_t state, uint8_t index) {
  // The header checks need nothing beyond the descriptor bytes, so the body leaves the helper and
  // the configuration index unnamed and sends no request of its own.
  return RunFullFunctionTest(context, state, index, kTitle406,
                             [](CUAC3XhciHelper&, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t) {
                               uac3::AcHeaderChecks(log, set);
                             });
}

KX_EXTERN_C TEST_STATUS UAC30_4_07_HighCapabilityDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  // High capability descriptors are not part of the configuration set in UAC 3.0; the host fetches
  // them by class request. That is why this body needs request services and a way to deal with
  // stalls as well as the bytes.
  return RunFullFunctionTest(
      context, state, index, kTitle407,
      [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t configurationIndex) {
        uac3::HighCapabilityServices s;
        s.requests = helper.Requests();
        // An unforced update, in contrast to the refresh of the set-up services, where the caller
        // decides whether to force it.
        s.refresh = [] { CUIUpdate::DoUpdate(false, false); };
        // The severity is bound here: a diagnostic about an expected stall is raised as an error,
        // and the checks supply just the code they got.
        s.stallExpected = [&helper](RETURN_CODE rc) { helper.StallExpectedDiagnostic(rc, TEST_STATUS_ERROR); };
        // Held apart from the same callback inside the request services, so the checks can ask
        // after the device without going through a request.
        s.checkAlive = [&helper](uint8_t index) { return helper.CheckIfDeviceIsAlive(index); };
        // The index passed on is the one the frame hands to the body, not the export's own
        // argument. Keep it so: the set belongs to the frame's index.
        uac3::HighCapabilityChecks(log, s, set, configurationIndex);
      });
}

namespace {

// What the entity tests ask of the helper and its device.
uac3::EntityServices EntityServicesOf(CUAC3XhciHelper& helper, uint8_t state, uint8_t index) {
  // The helper is captured by reference and the index by value. The result is therefore good while
  // the helper lives, and does not depend on the parameters of this function after it returns.
  uac3::EntityServices s;
  s.requests = helper.Requests();
  // State and configuration value are both chosen by the test at the time of the call; the state
  // is cast to the rig's enumeration without a range check.
  s.initializeState = [&helper](uint8_t to, uint8_t value) {
    return KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(to), value);
  };
  // The index is already bound, so the test asks for the value of its own configuration and gives
  // just the destination. If the read fails, the destination keeps its old content.
  s.configurationValue = [&helper, index](uint8_t& value) { return helper.GetConfigValueForConfigIndex(index, &value); };
  // The state the export was called with travels beside the callbacks, so a test that moves the
  // device to another state still knows which one it was asked to run in.
  s.testState = state;
  return s;
}

using SetOnlyTest = void (*)(uac3::Uac3Log& log, std::span<const uint8_t> set);
using CountingTest = void (*)(uac3::Uac3Log& log, const uac3::EntityServices& device, std::span<const uint8_t> set,
                              uint8_t index);

// Adapts a test that takes the log and the bytes to the wider body of the frame. Its signature
// gives the test no way to reach the device, so a check that must send a request belongs in
// RunCounting or in a body of its own.
TEST_STATUS RunSetOnly(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title, SetOnlyTest test) {
  return RunFullFunctionTest(context, state, index, title,
                             [test](CUAC3XhciHelper&, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t) {
                               test(log, set);
                             });
}

// Adapts a test that also needs the device. The frame does not hand the state to its body, so it
// is captured here, while the index arrives from the frame as the last argument.
TEST_STATUS RunCounting(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title, CountingTest test) {
  return RunFullFunctionTest(
      context, state, index, title,
      [test, state](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t at) {
        // The services are a temporary that lives until the test returns; a test may use them
        // throughout its run but must not keep a reference to them afterwards.
        test(log, EntityServicesOf(helper, state, at), set, at);
      });
}

}  // namespace

// Runs with entity services, so this descriptor test can send class requests and set the device
// state besides reading the bytes.
KX_EXTERN_C TEST_STATUS UAC30_4_13_MixerUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunCounting(context, state, index, "TD 4.13 : Audio Class Specific Mixer Unit Descriptor Test",
                     uac3::MixerUnitTest);
}
// Works from the configuration bytes alone. Requests to selector units are the matter of 4.46,
// which runs through RunControlTest.
KX_EXTERN_C TEST_STATUS UAC30_4_14_SelectorUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.14 : Audio Class Specific Selector Unit Descriptor Test",
                    uac3::SelectorUnitTest);
}
// Takes the device services as the mixer test does; the requests to the unit's controls are a
// separate export, 4.47.
KX_EXTERN_C TEST_STATUS UAC30_4_15_FeatureUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunCounting(context, state, index, "TD 4.15 : Audio Class Specific Feature Unit Descriptor Test",
                     uac3::FeatureUnitTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_16_SamplingRateConverterUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                          uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.16 : Audio Class Specific Sampling Rate Converter Unit Descriptor Test",
                    uac3::SampleRateConverterTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_17_EffectUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunCounting(context, state, index, "TD 4.17 : Audio Class Specific Effect Unit Descriptor Test",
                     uac3::EffectUnitTest);
}
// Needs the bytes alone, unlike the mixer, feature and effect unit tests. The control requests of
// processing units follow in 4.52 and 4.53.
KX_EXTERN_C TEST_STATUS UAC30_4_18_ProcessingUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.18 : Audio Class Specific Processing Unit Descriptor Test",
                    uac3::ProcessingUnitTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_19_ExtensionUnitDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.19 : Audio Class Specific Extension Unit Descriptor",
                    uac3::ExtensionUnitTest);
}
// This export and the two after it check the clock entities as the configuration describes them.
// The requests to the same three kinds of entity are made by 4.54 to 4.56.
KX_EXTERN_C TEST_STATUS UAC30_4_20_ClockSourceDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.20 : Audio Class Specific Clock Source Descriptor Test",
                    uac3::ClockSourceTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_21_ClockSelectorDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.21 : Audio Class Specific Clock Selector Descriptor Test",
                    uac3::ClockSelectorTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_22_ClockMultiplierDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.22 : Audio Class Specific Clock Multiplier Descriptor Test",
                    uac3::ClockMultiplierTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_23_PowerDomainDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.23 : Audio Class Specific Power Domain Descriptor Test",
                    uac3::PowerDomainTest);
}
// The title names no single descriptor, but the frame is the same: the test gets the whole
// configuration set and picks out what it needs.
KX_EXTERN_C TEST_STATUS UAC30_4_35_TerminalTypeTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.35 : Terminal Type Test", uac3::TerminalTypeTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_36_AudioFormatTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.36 : Audio Format Test", uac3::AudioFormatTest);
}

// In UAC 3.0 a cluster descriptor is referred to by an ID and fetched from the device, so the
// bytes of the configuration are not enough and the request services go along.
KX_EXTERN_C TEST_STATUS UAC30_4_08_ClusterDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunFullFunctionTest(context, state, index, "TD 4.08 : High Capability Cluster Descriptor Test",
                             [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t) {
                               uac3::ClusterDescriptorTest(log, helper.Requests(), set);
                             });
}
// Terminal descriptors lie in the configuration set itself, so input and output terminals are
// checked without a request; their high capability parts are left to 4.11 and 4.12.
KX_EXTERN_C TEST_STATUS UAC30_4_09_InputTerminalDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.09 : Audio Class Specific Input Terminal Descriptor Test",
                    uac3::InputTerminalTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_10_OutputTerminalDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.10 : Audio Class Specific Output Terminal Descriptor",
                    uac3::OutputTerminalTest);
}
// The extended terminal descriptor is fetched by request, with the terminal's own descriptor in
// the set as the starting point. The configuration index is not needed, so the body leaves it
// unnamed.
KX_EXTERN_C TEST_STATUS UAC30_4_11_ExtendedTerminalDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunFullFunctionTest(context, state, index, "TD 4.11 : High Capability Extended Terminal Descriptor Test",
                             [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t) {
                               uac3::ExtendedTerminalTest(log, helper.Requests(), set);
                             });
}
// Connector descriptors are high capability descriptors too and have to be requested from the
// device, hence the services beside the set.
KX_EXTERN_C TEST_STATUS UAC30_4_12_ConnectorDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunFullFunctionTest(context, state, index, "TD 4.12 : High Capability Connector Descriptor Test",
                             [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t) {
                               uac3::ConnectorsTest(log, helper.Requests(), set);
                             });
}

KX_EXTERN_C TEST_STATUS UAC30_4_47_FeatureUnitControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t index) {
  // Passes the log, the requests, the set and the index in the same order that RunControlTest uses
  // for its tests.
  return RunFullFunctionTest(
      context, state, index, "TD 4.47 : Feature Unit Control Request Response Test",
      [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t configurationIndex) {
        uac3::FeatureUnitControlTest(log, helper.Requests(), set, configurationIndex);
      });
}

namespace {

using ControlTestBody = void (*)(uac3::Uac3Log&, const uac3::RequestServices&, std::span<const uint8_t>, uint8_t);

// A control request test of the full function: its walk over the entities
// with the helper's class requests.
TEST_STATUS RunControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title,
                           ControlTestBody body) {
  // The test is a plain function pointer with the ControlTestBody signature. One that needs more
  // than requests, such as an operator's notice or interface switching, cannot go through here and
  // writes its own body, as 4.45 and 4.54 do.
  return RunFullFunctionTest(
      context, state, index, title,
      [body](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t configurationIndex) {
        // The request services are built when the frame reaches the body, after its set-up, and
        // last until the test returns.
        body(log, helper.Requests(), set, configurationIndex);
      });
}

// A frame of the effect unit tests whose controls are not exercised.
TEST_STATUS RunFrameOnlyTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title,
                             const char* skipLine) {
  // Set-up and the requirement of a full function still apply, so such a test can fail before its
  // body starts. The body gets no request services.
  return RunFullFunctionTest(context, state, index, title,
                             [skipLine](CUAC3XhciHelper&, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t) {
                               // The text is captured as a pointer and not copied, so it must
                               // outlive the run; the string literals passed by the exports do.
                               uac3::FrameOnlyEffectTest(log, set, skipLine);
                             });
}

}  // namespace

KX_EXTERN_C TEST_STATUS UAC30_4_45_MixerUnitControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                      uint8_t index) {
  return RunFullFunctionTest(
      context, state, index, "TD 4.45 : Mixer Unit Control Request Response",
      [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t configurationIndex) {
        // The operator closes the dialog; what it returns is not looked at.
        const auto notice = [&helper](const char* text) {
          // With no user input available the notice is skipped and the test goes on, so it does
          // not depend on an operator being there.
          if (helper.UserInput() != nullptr)
            (void)helper.UserInput()->DisplayInfoToUser(text, 0xFFFFFFFF, true, nullptr, "OK", nullptr);
        };
        // The notice refers to the helper by reference and is meant for use during this call,
        // while the frame still holds the helper.
        uac3::MixerUnitControlTest(log, helper.Requests(), set, configurationIndex, notice);
      });
}
KX_EXTERN_C TEST_STATUS UAC30_4_46_SelectorUnitControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                         uint8_t index) {
  return RunControlTest(context, state, index, "TD 4.46 : Selector Unit Control Request Response Test",
                        uac3::SelectorUnitControlTest);
}
// The suite engine calls exports by name, so the spelling of this symbol is part of the interface:
// changing it here alone would break the call.
KX_EXTERN_C TEST_STATUS UAC30_4_48_ParametricEqualizerSectionEffectUnitContolRequestResponseTest(
    tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunControlTest(context, state, index,
                        "TD 4.48 : Parametric Equalizer Section Effect Unit Control Request Response Test",
                        uac3::ParametricEqualizerControlTest);
}
// Goes through the frame without control requests. The line passed in is specific to this kind of
// effect, and the next export differs from this one just in its title and that line.
KX_EXTERN_C TEST_STATUS UAC30_4_49_ReverberationEffectUnitControlRequestResponseTest(tagKX_IOPTRS* context,
                                                                                    uint8_t state, uint8_t index) {
  return RunFrameOnlyTest(context, state, index, "TD 4.49 : Reverberation Effect Unit Control Request Response Test",
                          "Reverberation Effect Unit Descriptor is not present, so skipping this Test case.");
}
KX_EXTERN_C TEST_STATUS UAC30_4_50_ModulationEffectUnitControlRequestResponseTest(tagKX_IOPTRS* context,
                                                                                 uint8_t state, uint8_t index) {
  return RunFrameOnlyTest(context, state, index, "TD 4.50 : Modulation Effect Unit Control Request Response Test",
                          "Modulation Effect Unit Descriptor is not present, so skipping this Test case.");
}
// Unlike the reverberation and modulation tests, this one gets request services and works on the
// controls of the unit.
KX_EXTERN_C TEST_STATUS UAC30_4_51_DynamicRangeCompressorEffectUnitControlRequestResponseTest(tagKX_IOPTRS* context,
                                                                                             uint8_t state,
                                                                                             uint8_t index) {
  return RunControlTest(context, state, index,
                        "TD 4.51 : Dynamic Range Compressor Effect Unit Control Request Response Test",
                        uac3::DynamicRangeCompressorControlTest);
}
// Shares its runner with the effect unit tests: the runner knows nothing of the entity, and the
// function passed in decides what is walked.
KX_EXTERN_C TEST_STATUS UAC30_4_52_UpDownMixProcessingUnitControlRequestResponseTest(tagKX_IOPTRS* context,
                                                                                    uint8_t state, uint8_t index) {
  return RunControlTest(context, state, index, "TD 4.52 : UpDown Mix Processing Unit Control Request Response Test",
                        uac3::UpDownMixControlTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_53_StereoExtenderProcessingUnitControlRequestResponseTest(tagKX_IOPTRS* context,
                                                                                         uint8_t state,
                                                                                         uint8_t index) {
  return RunControlTest(context, state, index,
                        "TD 4.53 : Stereo Extender Processing Unit Control Request Response Test",
                        uac3::StereoExtenderControlTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_54_ClockSourceControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t index) {
  // Has its own body because the test needs streaming services besides requests: the speed of the
  // device and a way to select alternate settings.
  return RunFullFunctionTest(
      context, state, index, "TD 4.54 : Clock Source Control Request Response Test",
      [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t configurationIndex) {
        uac3::StreamingServices streaming;
        // A speed that cannot be read is one the bandwidth model does not cover.
        streaming.speed = [&helper] {
          _USB_DEVICE_SPEED speed = UsbLowSpeed;
          CDevice* device = helper.GetDevice();
          // The null check comes first, so the device is not called when there is none. The
          // failure path returns the constant and not the variable: if the call fails with -1
          // after writing to speed, the result is still UsbLowSpeed.
          if (device == nullptr || device->GetDeviceSpeed(&speed) < 0) return UsbLowSpeed;
          return speed;
        };
        // The device is fetched anew for the call, and a missing one yields kNullPointer, which
        // the test receives like a failed SetInterface.
        streaming.setInterface = [&helper](uint8_t interfaceNumber, uint8_t alternateSetting) {
          CDevice* device = helper.GetDevice();
          return device == nullptr ? rigservices::kNullPointer : device->SetInterface(interfaceNumber, alternateSetting);
        };
        // Both callbacks refer to the helper, and the services are a local of this body, so they
        // are valid for the length of the call.
        uac3::ClockSourceControlTest(log, helper.Requests(), streaming, set, configurationIndex);
      });
}
// Back to the common runner: selecting among clock inputs takes class requests but neither the
// speed nor an alternate setting.
KX_EXTERN_C TEST_STATUS UAC30_4_55_ClockSelectorControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                          uint8_t index) {
  return RunControlTest(context, state, index, "TD 4.55 : Clock Selector Control Request Response Test",
                        uac3::ClockSelectorControlTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_56_ClockMultiplierControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                            uint8_t index) {
  return RunControlTest(context, state, index, "TD 4.56 : Clock Multiplier Control Request Response Test",
                        uac3::ClockMultiplierControlTest);
}

// The streaming descriptors are checked as bytes: no alternate setting is selected and no audio
// data is moved. 4.37 is the test that opens a stream.
KX_EXTERN_C TEST_STATUS UAC30_4_24_ClassSpecificAudioStreamingDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                             uint8_t index) {
  return RunSetOnly(context, state, index, "TD 4.24 : Class Specific Audio Streaming Descriptor Test",
                    uac3::AsInterfaceDescriptorTest);
}
// Concerns the class-specific descriptor that accompanies an isochronous data endpoint; it is read
// from the set and the endpoint itself is not used.
KX_EXTERN_C TEST_STATUS UAC30_4_25_ClassSpecificASIsochronousAudioDataEndpointDescriptorTest(tagKX_IOPTRS* context,
                                                                                             uint8_t state,
                                                                                             uint8_t index) {
  return RunSetOnly(context, state, index,
                    "TD 4.25 : Class Specific AS Isochronous Audio Data Endpoint Descriptor Test",
                    uac3::AsEndpointDescriptorTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_26_StringDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  // Class-specific strings in UAC 3.0 are named by ID in the configuration and read by a class
  // request, so the test needs the services to get their text.
  return RunFullFunctionTest(context, state, index, "TD 4.26 : Audio Class Specific String Descriptor Test",
                             [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t) {
                               uac3::StringDescriptorTest(log, helper.Requests(), set);
                             });
}

namespace {

// A data endpoint of the device under test.
class RigCaptureEndpoint final : public uac3::RigEndpoint<uac3::CaptureEndpoint> {
 public:
  using RigEndpoint::RigEndpoint;
  // The transfer type is fixed to isochronous, the type USB audio data endpoints use, so the test
  // supplies just the address and the packet size it took from the descriptors.
  void Configure(uint8_t endpointAddress, uint16_t maxPacketSize) override {
    Setup(TS_USB_ENDPOINT_ISOCHRONOUS, endpointAddress, maxPacketSize, true);
  }
  // CommitChanges and Transfer give the test its abstract CaptureEndpoint and forward to the rig's
  // Commit and ReadInto. The failing codes pass through unchanged.
  RETURN_CODE CommitChanges() override { return Commit(); }
  // A transfer here is a read: data goes from the device into the caller's buffer, which has to
  // stay alive until the call returns.
  RETURN_CODE Transfer(std::span<uint8_t> buffer, uint32_t timeout) override { return ReadInto(buffer, timeout); }
};

}  // namespace

KX_EXTERN_C TEST_STATUS UAC30_4_37_AudioCaptureTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunFullFunctionTest(context, state, index, "TD 4.37 : Audio Capture Test",
                             [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t) {
                               uac3::CaptureServices s;
                               // In USB audio, alternate setting 0 of an isochronous streaming
                               // interface carries no data, so a capture has to select another
                               // setting before it reads. A missing device is reported as a code.
                               s.setInterface = [&helper](uint8_t interfaceNumber, uint8_t alternateSetting) {
                                 CDevice* device = helper.GetDevice();
                                 return device == nullptr ? rigservices::kNullPointer
                                                          : device->SetInterface(interfaceNumber, alternateSetting);
                               };
                               // Makes an endpoint for the given address and hands its ownership
                               // to the test, which sees it as the abstract CaptureEndpoint and
                               // does not depend on the rig's class.
                               s.newEndpoint = [&helper](uint8_t bEndpointAddress) {
                                 CXhciTestServices* services = helper.GetTestServices();
                                 // This callback returns a pointer and has no code to give, so
                                 // missing services are reported by an exception, where
                                 // setInterface returns kNullPointer.
                                 if (services == nullptr) throw KXRunTimeException("NULL test services.");
                                 // The conversion to the base pointer is written out because the
                                 // lambda's return type is deduced from this expression and should
                                 // be the abstract type.
                                 return std::unique_ptr<uac3::CaptureEndpoint>(std::make_unique<RigCaptureEndpoint>(
                                     services->GetTSInterface(), helper.GetDevice(), bEndpointAddress));
                               };
                               // The test drives the capture through the two callbacks and the
                               // set. The endpoints it gets refer to the helper's device, so they
                               // belong to this run and should not be kept beyond it.
                               uac3::AudioCaptureTest(log, s, set);
                             });
}
