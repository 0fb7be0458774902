// The parent port of the device under test as the module's exports reach it:
// one lookup, one selector cast, one display refresh, and the link power
// services the sequences run over.
#pragma once

#include <cstdint>

#include <probeservices/xhci_helper.h>
#include <rigservices/port.h>

#include "ssdevtests/link_power.h"

namespace ssdev {

inline tagFW_HUB_PORT_FEATURE_SELECTOR PortFeature(uint16_t selector) {
  return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(selector);
}

// The port the helper's device under test hangs on, or null (no test
// services, no device, or no port found).
CPort* ParentPortOfDut(CXhciHelper& helper);

// Lets the display catch up between steps; kOperatorAbort when the operator
// stopped the run meanwhile.
RETURN_CODE RefreshDisplay();

// Whether the port's status query answers "set" (0x2000).
bool PortBitSet(CPort& port, uint16_t query);

// The device under test and `port` as the link power sequences use them.
// Both must outlive the services.
LinkPowerServices ParentPortServices(CXhciHelper& helper, CPort& port);

}  // namespace ssdev
