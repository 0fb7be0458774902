#include "hostctl/port_masks.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <benchcore/UserInput.h>
#include <corekit/formatting.h>
#include <platform/clock.h>
#include <rigservices/host_controller.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include <string>

namespace {

constexpr uint32_t kCurrentConnect = 1u << 0;
constexpr uint32_t kPortEnabled = 1u << 1;
constexpr uint32_t kChangeBits = 0x7Fu << 17;  // CSC, PEC, WRC, OCC, PRC, PLC, CEC
constexpr uint32_t kDeviceRemovable = 1u << 30;
constexpr uint32_t kSettleMs = 200;
constexpr uint32_t kNoTimeout = 0;
constexpr TEST_STATUS kNoController = 0x80000000u;
constexpr const char* kTitle = "Select user inaccessible host ports (ie. ports without connectors)";

// Bit n-1 for port n; ports above 32 wrap into the low bits.
uint32_t PortBit(uint32_t index) { return 1u << (index % 32); }

// The port's PORTSC with its change bits cleared (written back with PED 0,
// which leaves the port enabled), 0 when it cannot be read.
uint32_t ReadPortClearingChanges(CHostPort* port) {
  uint32_t portsc = 0;
  if (port == nullptr || port->GetPortStatus(&portsc) < 0) return 0;
  if ((portsc & kChangeBits) != 0) {
    port->SetPortStatus(portsc & ~kPortEnabled);
    if (port->GetPortStatus(&portsc) < 0) return 0;
  }
  return portsc;
}

}  // namespace

TEST_STATUS AskUserInaccessibleRootPorts(void* argument) {
  CXHCITestSuite* suite = CurrentSuite();
  if (suite == nullptr) return kNoController;
  const TEST_STATUS valid = suite->ValidatePointers();
  if (!IsTestStatusSuccess(valid)) return valid;
  CXhciTestServices* services = suite->XhciServices();
  CHostController* controller = services ? services->GetCurrentHostController() : nullptr;
  if (controller == nullptr) {
    LogText(suite, kLevelError, "Cannot find host controller object\n");
    return kNoController;
  }
  const uint32_t ports = controller->GetNumberHostPorts();
  kx::platform::SleepMs(kSettleMs);

  uint32_t removableMask = 0;
  PromptNarrowItems items;
  for (uint32_t p = 1; p <= ports; ++p) {
    const uint32_t portsc = ReadPortClearingChanges(controller->GetHostPort(p));
    const bool nonRemovable = (portsc & kDeviceRemovable) != 0;
    if (nonRemovable) removableMask |= PortBit(p - 1);
    items.emplace_back(CFormattedString().Format("Port #%d:  DeviceNonRemovable:%d  DeviceAttached:%s",
                                                 static_cast<int>(p), nonRemovable ? 1 : 0,
                                                 (portsc & kCurrentConnect) != 0 ? "yes" : "no"));
  }
  PromptSelections* selections = nullptr;  // owned by the prompt library
  uint32_t userMask = 0;
  if (CUserInput* input = suite->UserInput())
    input->GetMultipleSelectionsFromList(kTitle, &items, &selections, kNoTimeout, nullptr, nullptr);
  if (selections != nullptr)
    for (uint32_t index : *selections) userMask |= PortBit(index);

  LogFormatted(suite->GetLogger(), kLevelInfo, "User declared inaccessible root ports as 0x%08x\n", userMask);
  LogFormatted(suite->GetLogger(), kLevelInfo, "Device Removable bits for root ports 0x%08x\n", removableMask);
  if (userMask != removableMask)
    LogText(suite, kLevelWarning, "Warning - host port non-removable bits do not match user description\n");
  if (argument != nullptr) *static_cast<uint32_t*>(argument) = userMask;
  suite->inaccessibleRootPorts = userMask;
  return suite->TestStatus();
}
