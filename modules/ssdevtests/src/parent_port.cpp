/*
 * Finds the parent port of the device under test and wraps port, device and clock operations in a
 * set of callbacks. The link power tests run on those callbacks, so their sequences need no direct
 * access to the helper or the port. The lookup comes first, since the callbacks are bound to the
 * port it returns.
 */
#include "parent_port.h"

#include <benchcore/UIUpdate.h>
#include <platform/clock.h>
#include <probeservices/port_helpers.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>

namespace ssdev {

namespace {
constexpr uint32_t kBitHolds = 0x2000;
constexpr uint32_t kPollMs = 100;
}  // namespace

CPort* ParentPortOfDut(CXhciHelper& helper) {
  CXhciTestServices* services = helper.GetTestServices();
  CDevice* device = helper.GetDevice();
  return services != nullptr && device != nullptr ? services->GetParentPortForDevice(device) : nullptr;
}

RETURN_CODE RefreshDisplay() { return CUIUpdate::DoUpdate(false, false); }

// The match is exact, so any other return value, an error code included, reads as not set.
bool PortBitSet(CPort& port, uint16_t query) {
  return static_cast<uint32_t>(port.GetPortStatusBitState(PortFeature(query))) == kBitHolds;
}

// The lambdas keep raw pointers, so helper and port must outlive the result. The device is fetched
// anew on each call, but the port stays fixed.
LinkPowerServices ParentPortServices(CXhciHelper& helper, CPort& port) {
  CXhciHelper* h = &helper;
  CPort* p = &port;
  LinkPowerServices s;
  s.setDeviceFeature = [h](uint16_t selector) {
    CDevice* device = h->GetDevice();
    return device ? device->SetDeviceFeature(static_cast<tagTS_FEATURE_SELECTOR>(selector)) : KX_RC_FAILURE;
  };
  s.clearDeviceFeature = [h](uint16_t selector) {
    CDevice* device = h->GetDevice();
    return device ? device->ClearDeviceFeature(static_cast<tagTS_FEATURE_SELECTOR>(selector)) : KX_RC_FAILURE;
  };
  s.readDeviceStatus = [h](uint16_t& status) {
    uint8_t answer[2] = {};
    CDevice* device = h->GetDevice();
    const RETURN_CODE result = device ? device->GetStatus(TS_RECIPIENT_DEVICE, 0, 2, answer) : KX_RC_FAILURE;
    // The low byte comes first: answer bytes 0x02, 0x01 give 0x0102. Without a device the status
    // becomes 0, so check the result first.
    status = static_cast<uint16_t>(answer[0] | answer[1] << 8);
    return result;
  };
  s.setPortFeature = [p](uint16_t selector, uint8_t value, bool force) {
    return p->SetPortFeature(PortFeature(selector), value, force ? 1 : 0, nullptr);
  };
  s.clearPortFeature = [p](uint16_t selector) {
    return p->ClearPortFeature(PortFeature(selector), static_cast<unsigned char>(0));
  };
  s.suspendPort = [p] { return p->Suspend(); };
  s.resumePort = [p] { return p->Resume(); };
  s.portHolds = [p](uint16_t query) { return PortBitSet(*p, query); };
  // The outcome of the wait is dropped; portHolds tells whether the bit was reached.
  s.waitForPort = [p](uint16_t query, uint32_t timeoutMs) {
    KXHelper_WaitForPortStatusBit(p, static_cast<uint8_t>(query), kBitHolds, timeoutMs, kPollMs);
  };
  s.printLinkState = [h, p] { h->GetPortStatusAndPrintLinkState(p); };
  s.setDownstreamTimers = [h](uint16_t selector, uint8_t value) {
    return h->SetUTimerForAllDownstreamPorts(PortFeature(selector), value, 0);
  };
  s.sleep = [](uint32_t ms) { kx::platform::SleepMs(ms); };
  s.refresh = [] { RefreshDisplay(); };
  return s;
}

}  // namespace ssdev
