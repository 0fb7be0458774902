// The hub procedures over the rig's objects: the hub under test (a
// CHubDevice) reached through one control request, the port it hangs on,
// and a device below a port. Each builds the small interfaces of
// hub_requests.h and calls the procedure there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "sshubtests/hub_requests.h"
#include "sshubtests/port_procedures.h"

class CDevice;
class KXLogger;
class CHubDevice;
class CPort;
class CXhciHelper;

namespace sshub {

// The hub as the procedures reach it; a null hub gives an empty access.
KX_EXPORT HubAccess AccessTo(CDevice* hub);
// The function remote wake requests of a device (null: every request fails).
KX_EXPORT DeviceWake WakeOf(CDevice* device);
// The port's SetPortFeature and link-state read.
KX_EXPORT ParentPort ParentOf(CXhciHelper* helper, CPort* port);
// A port's status word (wPortStatus, wPortChange above it): a hub port's
// GetPortStatus answer that is not the whole word fails the read
// (kTransferInsufficientData); a root port's is its status register. A null
// port fails.
KX_EXPORT RETURN_CODE ReadPortStatusWord(CPort* port, uint32_t& word);
// The operator prompts through the helper's operator input (each prompt
// with an event of its own); the output refresh through CUIUpdate.
KX_EXPORT OperatorPrompts PromptsOf(CXhciHelper& helper);
// The port objects and the status change endpoint of a hub (null: none).
KX_EXPORT HubPorts PortsOf(CHubDevice* hub);
// The removal prompts over a hub and, when given, its USB 2 half.
KX_EXPORT RemoveServices RemovalOf(CXhciHelper& helper, CHubDevice* hub, CHubDevice* companion);
// Two hosts: the high-speed (true) or SuperSpeed-only controller current.
KX_EXPORT std::function<void(bool highSpeed)> ControllerSwitch(CXhciHelper& helper);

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
// The procedures around the downstream ports (port_procedures.h and
// port_status.h) over the rig's objects.
KX_EXPORT void SSHub_ComparePortStatus(KXLogger* logger, uint32_t firstWord, const std::string& firstLabel,
                                       uint32_t secondWord, const std::string& secondLabel);
KX_EXPORT void SSHub_PrintPortStatus(CXhciHelper* helper, eKXLogVerbosity verbosity, CPort* port,
                                     const uint32_t* status);
KX_EXPORT RETURN_CODE KXHub_CheckPortStatusBits(CXhciHelper* helper, uint8_t port, uint32_t expected,
                                                uint32_t dontCare);
KX_EXPORT RETURN_CODE SSHub_GetStatusOfAllPorts(CXhciHelper* helper, uint32_t* snapshot, uint8_t ports);
KX_EXPORT RETURN_CODE SSHub_CompareStatusOfAllPorts(CXhciHelper* helper, const uint32_t* first,
                                                    const uint32_t* second, uint8_t portUnderTest, uint8_t ports,
                                                    uint16_t skip);
KX_EXPORT RETURN_CODE SSHub_WaitForPortChangeNotification(CXhciHelper* helper, uint8_t port);
KX_EXPORT RETURN_CODE SSHub_PromptAndWaitForPortChange(CXhciHelper* helper, const std::string* prompt, uint8_t port,
                                                       uint32_t timeoutMs);
KX_EXPORT RETURN_CODE GetDSDeviceConfiguration(CXhciHelper* helper, CDevice* hub, uint8_t ports,
                                               uint16_t inaccessible, uint16_t* connected);
KX_EXPORT void SSHub_FormatPortList(uint16_t mask, std::string& out);
KX_EXPORT void SSHub_FormatDevicePrompt(uint16_t mask, std::string& out, bool remove, int kind, const char* label);
KX_EXPORT RETURN_CODE SetDSDeviceConfiguration(CXhciHelper* helper, CHubDevice** hub, uint16_t wanted,
                                               uint16_t inaccessible, const char* label, bool anyPort, int kind);
KX_EXPORT RETURN_CODE SSHub_RemoveAllDevices(CXhciHelper* helper, CHubDevice* hub, bool useDescriptor,
                                             CHubDevice* companion, uint16_t inaccessible, const char* hubName,
                                             bool dualHost);
KX_EXPORT void SSHub_ShowMessage(CXhciHelper* helper, const char* text);
KX_EXPORT RETURN_CODE SSHub_AskYesNo(CXhciHelper* helper, bool* answer, const char* question);
KX_EXPORT bool SSHub_AskDownstreamPortTypes(CXhciHelper* helper, int connectorKind);
KX_EXPORT RETURN_CODE SSHub_InitializeHubPorts(CXhciHelper* helper, uint8_t portUnderTest, uint8_t ports,
                                               int deviceOnPortUnderTest, int devicesOnRest, int otherState,
                                               uint16_t inaccessible, bool remoteWake);
KX_EXPORT bool SSHub_GetHubIdentity(CXhciHelper& helper, CDevice* hub, uint16_t* idVendor, uint16_t* idProduct,
                                    uint8_t containerId[16]);
