// The endpoint state command tests: Reset Endpoint after a transaction
// error (TD 4.05), Stop Endpoint on the default endpoint and on a bulk IN
// endpoint with a pending TD (TD 4.06), Set TR Dequeue Pointer on the
// stopped default endpoint and on a halted bulk or interrupt OUT endpoint
// (TD 4.07) and Reset Device (TD 4.08). Each drives the controller itself
// and ends at the first check that fails.
#pragma once

#include <hostctl/connect_checks.h>
#include <hostctl/port_bandwidth.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>

class CXHCITestSuite;
class CXHCIPortRegs;
struct XHCI_CONTEXT_BUFFER;
struct PORT_REGS_MAP;

namespace hostctl {

// "\nPerform a Stop Endpoint Command for the default endpoint and verify
// TrbContextStateError.\n" at information level.
KX_EXPORT void LogStopContextStateCheck();

// TD 4.06's command sequence on the device's port; 1 when it returns.
KX_EXPORT TEST_STATUS StopEndpointPortTest(CXHCIPortRegs& port);

// The Input Context of a device on `port`: the Slot Context with Context
// Entries 1 and the default control endpoint with a new ring. Returns 1.
KX_EXPORT TEST_STATUS InputContextSetUpForPort(CXHCIPortRegs& port, XHCI_CONTEXT_BUFFER& input);

// The bytes a bandwidth total takes from one port: all five speeds (TD
// 4.05), or the one context of a port speed (TD 4.08; a speed outside 1 to
// 5 adds nothing).
KX_EXPORT uint32_t PortBandwidthAllSpeeds(const PORT_BANDWIDTH_VALUES& v);
KX_EXPORT uint32_t PortBandwidthOfSpeed(const PORT_BANDWIDTH_VALUES& v, uint32_t portSpeed);

// The total over every port of every set that the map knows, each port
// adding `each` of its values (indexed by its port number).
KX_EXPORT uint32_t PortBandwidthTotal(const PortBandwidthSetList& list, PORT_REGS_MAP& map,
                                      const std::function<uint32_t(const PORT_BANDWIDTH_VALUES&)>& each);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_4_05_ResetEndpointCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_4_06_StopEndpointCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_4_07_SetTRDequeuePointerCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_4_08_ResetDeviceCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed);
