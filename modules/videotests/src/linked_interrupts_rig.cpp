// The linked sequences under the control tests' names, over the test context.
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>

#include "videotests/linked_interrupts.h"
#include "videotests/rig_requests.h"

namespace uvc {

// Adapts the two linked interrupt sequences to callers that hold a test context or a helper: a
// null one is refused with kNullPointer, otherwise request services are built over it and the
// sequence's own result is returned.
RETURN_CODE RigSetCurExpectLinkedInterrupts(tagKX_IOPTRS* context, CEndPoint* endpoint, CDevice* device,
                                            const LinkedTarget& target, const RelativeWalk& walk) {
  if (context == nullptr) return kNullPointer;
  CXhciHelper helper(context);
  RequestServices services = RigRequestServices(helper, endpoint);
  if (device != nullptr) {
    // With a device given, requests go through it in place of the helper's send. The lambda holds
    // the bare pointer, so the device must stay alive while the sequence runs.
    services.send = [device](const tagTS_CONTROL_REQUEST& request) {
      return device->DoDeviceRequest(request, nullptr, nullptr, kRequestTimeoutMs);
    };
  }
  return SetCurExpectLinkedInterrupts(services, target, walk);
}

RETURN_CODE RigSetCurExpectDigitalMultiplierLimit(CXhciHelper* helper, CEndPoint* endpoint, const LimitTarget& target,
                                                  uint16_t min, uint16_t max, uint16_t res) {
  if (helper == nullptr) return kNullPointer;
  return SetCurExpectDigitalMultiplierLimit(RigRequestServices(*helper, endpoint), target, min, max, res);
}

}  // namespace uvc
