// Pieces shared by the sources of the rig services; not exported.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <promptkit/types.h>

class CDevice;
class CDeviceNode;
class CTSInterface;

namespace rigservices {

// The interface's re-enumeration of a root port or of a hub's port.
using PortReEnumeration = RETURN_CODE (CTSInterface::*)(CDeviceNode* parent, uint8_t port, bool configure,
                                                        CDeviceNode** fresh, bool skipReset, bool warmReset);

// Replaces what hangs on `port` below `parent`: the node there and its
// subtree are deleted first (every device object below the port is
// replaced, and a port never holds two nodes), then `how` enumerates the
// port and the topology watchers hear of the new branch. The new device,
// or null; the interface's code goes to `result` when given.
CDevice* ReplaceBranchOnPort(CTSInterface& iface, PortReEnumeration how, CDeviceNode* parent, uint8_t port,
                             bool configure, bool warmReset, bool skipReset, RETURN_CODE* result);

// A verbose line in the rig's trace colour on the GUI output buffer, when
// the process has one; the rig's trace never goes to the test log.
void GuiTrace(std::string_view text, uint32_t level);

// The same from a printf-style format (the formats are the rig's own). The
// line is formatted only when there is a buffer to take it, so requests pay
// nothing for their trace in a process without one.
void GuiTraceF(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void GuiTraceV(uint32_t level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// The registry key of the test services' settings.
inline constexpr const char* kTestServicesKey = "Software\\Korrin\\TestServices";

}  // namespace rigservices
