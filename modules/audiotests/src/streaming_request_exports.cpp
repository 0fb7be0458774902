// The exports of the AudioStreaming control request tests (TD 4.57 and
// TD 4.58): set-up, the device descriptor and a full UAC 3.0 function in the
// configuration, then the test's requests with the helper's class requests.
#include <array>
#include <functional>

#include <benchcore/UIUpdate.h>
#include <rigservices/device.h>
#include <rigservices/port.h>

#include "audiotests/exports.h"
#include "function_test_frame.h"
#include "audiotests/streaming_controls.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace streaming_request_exports {

using Body = std::function<void(CUAC3XhciHelper& helper, Uac3Log& log, std::span<const uint8_t> set, uint8_t index)>;

TEST_STATUS RunFullTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title, const Body& body) {
  return RunFunctionTest(context, state, index, title, IadKind::Full, body);
}

}  // namespace streaming_request_exports
}  // namespace uac3

KX_EXTERN_C TEST_STATUS UAC30_4_57_AudioStreamingControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                           uint8_t index) {
  return uac3::streaming_request_exports::RunFullTest(
      context, state, index, "TD 4.57 : Audio Streaming Control Request Response Test",
      [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t configurationIndex) {
        uac3::AsInterfaceServices streaming;
        streaming.getInterface = [&helper](uint8_t interfaceNumber, uint8_t& alternateSetting) -> RETURN_CODE {
          CDevice* device = helper.GetDevice();
          return device == nullptr ? rigservices::kNullPointer : device->GetInterface(&alternateSetting, interfaceNumber);
        };
        uac3::AudioStreamingControlTest(log, helper.Requests(), streaming, set, configurationIndex);
      });
}

KX_EXTERN_C TEST_STATUS UAC30_4_58_EndpointControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                     uint8_t index) {
  return uac3::streaming_request_exports::RunFullTest(
      context, state, index, "TD 4.58 : Endpoint Control Request Response Test",
      [](CUAC3XhciHelper& helper, uac3::Uac3Log& log, std::span<const uint8_t> set, uint8_t configurationIndex) {
        uac3::EndpointControlTest(log, helper.Requests(), set, configurationIndex);
      });
}
