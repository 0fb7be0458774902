// The hub procedures over the rig's objects: the hub under test (a
// CHubDevice) reached through one control request, the port it hangs on,
// and a device below a port. Each builds the small interfaces of
// hub_requests.h and calls the procedure there.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "sshubtests/hub_requests.h"

class CDevice;
class CHubDevice;
class CPort;
class CXhciHelper;

namespace sshub {

// The hub as the procedures reach it; a null hub gives an empty access.
KX_EXPORT HubAccess AccessTo(CDevice* hub);
// The port's SetPortFeature and link-state read.
KX_EXPORT ParentPort ParentOf(CXhciHelper* helper, CPort* port);

}  // namespace sshub

KX_EXPORT RETURN_CODE SSHub_SetPortFeatureRequest(CXhciHelper* helper, CHubDevice* hub, uint8_t selector, uint8_t port,
                                                  uint8_t value);
KX_EXPORT RETURN_CODE SSHub_ClearPortFeatureRequest(CXhciHelper* helper, CHubDevice* hub, uint8_t selector,
                                                    uint8_t port);
KX_EXPORT RETURN_CODE SSHub_GetPortStatusRequest(CXhciHelper* helper, CHubDevice* hub, uint32_t timeoutMs,
                                                 uint32_t* status, uint8_t port);
KX_EXPORT RETURN_CODE SSHub_SendPortRequest(CDevice* hub, uint32_t timeoutMs, void* buffer, uint8_t port,
                                            uint8_t wValue, uint16_t wLength);
KX_EXPORT void SSHub_ClearAllPortChangeBits(CXhciHelper* helper, CHubDevice* hub);
KX_EXPORT RETURN_CODE SSHub_SetPortLinkState(CXhciHelper* helper, CHubDevice* hub, uint8_t port, uint8_t state);
KX_EXPORT RETURN_CODE SSHub_SetParentPortFeature(CPort* port, uint8_t selector, uint8_t value);
KX_EXPORT uint32_t SSHub_GetParentPortLinkState(CPort* port);
KX_EXPORT RETURN_CODE SSHub_WaitForLinkStateChange(CXhciHelper* helper, CPort* port);
KX_EXPORT RETURN_CODE SSHub_WaitForParentLinkState(CXhciHelper* helper, CPort* port, uint8_t state,
                                                   uint32_t timeoutMs, uint32_t pollMs);
KX_EXPORT RETURN_CODE SSHub_EnableFunctionRemoteWakeOnDevice(CXhciHelper* helper, CDevice* device, uint8_t port);
KX_EXPORT bool SSHub_GetHubIdentity(CXhciHelper& helper, CDevice* hub, uint16_t* idVendor, uint16_t* idProduct,
                                    uint8_t containerId[16]);
