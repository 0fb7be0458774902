// The exports of the memory-space and class-specific string request tests
// (TD 4.59, TD 4.60 and TD 4.62): set-up, the device descriptor and a full
// UAC 3.0 function, then the test's requests with the helper's class
// requests and, for TD 4.59, the status interrupt endpoint on the rig's
// host-controller interface.
#include <array>
#include <memory>

#include <benchcore/UIUpdate.h>
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>

#include "audiotests/class_string_requests.h"
#include "audiotests/exports.h"
#include "rig_endpoint.h"
#include "function_test_frame.h"
#include "audiotests/memory_requests.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace memory_request_exports {

// The status interrupt endpoint of the device under test.
class RigStatusEndpoint final : public RigEndpoint<StatusEndpoint> {
 public:
  using RigEndpoint::RigEndpoint;
  void Configure(uint8_t endpointAddress, uint16_t maxPacketSize) override {
    Setup(TS_USB_ENDPOINT_INTERRUPT, endpointAddress, maxPacketSize, true);
  }
  RETURN_CODE CommitChanges() override { return Commit(); }
  RETURN_CODE Read(std::span<uint8_t> buffer, uint32_t timeout) override { return ReadInto(buffer, timeout); }
};

using Body = void (*)(CUAC3XhciHelper& helper, Uac3Log& log, std::span<const uint8_t> set, uint8_t index);

TEST_STATUS RunFullTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title, Body body) {
  return RunFunctionTest(context, state, index, title, IadKind::Full, body);
}

void MemoryBody(CUAC3XhciHelper& helper, Uac3Log& log, std::span<const uint8_t> set, uint8_t index) {
  MemoryRequestServices s;
  s.requests = helper.Requests();
  s.newStatusEndpoint = [&helper](uint8_t bEndpointAddress) {
    CXhciTestServices* services = helper.GetTestServices();
    if (services == nullptr) throw KXRunTimeException("NULL test services.");
    return std::unique_ptr<StatusEndpoint>(
        std::make_unique<RigStatusEndpoint>(services->GetTSInterface(), helper.GetDevice(), bEndpointAddress));
  };
  MemoryRequestTest(log, s, set, index);
}

void InterruptEnableBody(CUAC3XhciHelper& helper, Uac3Log& log, std::span<const uint8_t> set, uint8_t index) {
  InterruptEnableTest(log, helper.Requests(), set, index);
}

void ClassStringBody(CUAC3XhciHelper& helper, Uac3Log& log, std::span<const uint8_t> set, uint8_t index) {
  ClassSpecificStringRequestTest(log, helper.Requests(), set, index);
}

}  // namespace memory_request_exports
}  // namespace uac3

KX_EXTERN_C TEST_STATUS UAC30_4_59_MemoryRequestResponseTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return uac3::memory_request_exports::RunFullTest(context, state, index, "TD 4.59 : Memory Request Response Test",
                                                   uac3::memory_request_exports::MemoryBody);
}

KX_EXTERN_C TEST_STATUS UAC30_4_62_InterruptRequestResponseTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return uac3::memory_request_exports::RunFullTest(context, state, index, "TD 4.62 : Interrupt Request Response Test",
                                                   uac3::memory_request_exports::InterruptEnableBody);
}

KX_EXTERN_C TEST_STATUS UAC30_4_60_ClassSpecificStringRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                         uint8_t index) {
  return uac3::memory_request_exports::RunFullTest(context, state, index,
                                                   "TD 4.60 : Class Specific String Request Response Test",
                                                   uac3::memory_request_exports::ClassStringBody);
}
