// What every link test shares: the two ways a test is entered (guarded
// helpers whose result is their log, and downstream-port tests whose body's
// code becomes the result), the three port sets, the port-scope question,
// the clearing of change bits and the warm reset of an inactive root port.
#pragma once

#include <cstdint>

#include <platform/export.h>
#include <functional>
#include <string>
#include <vector>

#include "ltssm/link_rig.h"

namespace ltssm {

// What an entry needs of the helper around the test.
struct EntryHooks {
  bool hasServices = true;
  bool hasLogger = true;
  bool hasDevice = false;
  // The test's initialization with its title (its code; negative: failed).
  std::function<RETURN_CODE()> initialize;
  // Completes the test: with the status, or (null) with what the logger recorded.
  std::function<TEST_STATUS(const TEST_STATUS* status)> stop;
  std::function<void()> clearLog;
  std::function<TEST_STATUS(TEST_STATUS status)> validatePointerFail;
};

// Entry of the helpers: status 1, the initialization and the body guarded
// (an operator abort, a failed initialization, or any exception: the abort
// bit and the text at abort severity), then the stop with the status; with
// `loggedStatus` the stop takes what the logger recorded.
KX_EXPORT TEST_STATUS RunHelperEntry(LinkRig& rig, const EntryHooks& hooks, const std::function<void()>& body,
                           bool loggedStatus = false);

// Entry of the downstream-port tests: an incomplete context ends at once;
// with a device under test the guarded initialization comes first; the body
// runs unguarded and its code is folded into the status (BodyStatus).
KX_EXPORT TEST_STATUS RunPortTestEntry(LinkRig& rig, const EntryHooks& hooks, const std::function<RETURN_CODE()>& body);

// The status after a downstream-port body returned `code`: the abort bit for
// bit 28 of the code, the fail bit for a negative code without bit 30.
KX_EXPORT TEST_STATUS BodyStatus(TEST_STATUS status, RETURN_CODE code);

// Formats the text with the code and throws KXRunTimeException; without a
// text, "Run time exception thrown".
[[noreturn]] KX_EXPORT void ThrowRunTime(const char* format, RETURN_CODE code);

// --- Port sets ---

// The device under test's ports when it is a hub, else the root ports.
struct PortSet {
  bool hub = false;
  std::vector<LinkPort*> ports;
  const char* Name() const { return hub ? "hub" : "host"; }
};
KX_EXPORT PortSet DeviceOrHostSet(LinkRig& rig);

// With a device under test: as many ports as its hub descriptor names (of
// the hub under test, else of the controller), the read's code carried; a
// failed read logs "Couldn't get hub descriptor.". Without one: every root port.
struct DownstreamSet {
  std::vector<LinkPort*> ports;
  RETURN_CODE code = 0;
};
KX_EXPORT DownstreamSet BuildDownstreamSet(LinkRig& rig);

// The root ports, or (the operator's choice, asked only when a hub is known)
// every port of every hub in list order.
struct ScopeSet {
  bool hub = false;
  uint32_t hubs = 0;
  std::vector<LinkPort*> ports;
  const char* Name() const { return hub ? "hub" : "host"; }
};
KX_EXPORT ScopeSet BuildScopeSet(LinkRig& rig);

// --- Procedures the bodies share ---

// True for root ports, false for the ports of the hubs. The prompt's code is
// not looked at: a prompt ended without a choice keeps the preset, root ports.
KX_EXPORT bool SelectPortScope(LinkRig& rig);

// One reading of the status; each change bit set (in the order CSC, OCC,
// CEC, PEC, PLC, PRC, WRC) is logged verbosely and cleared; after any, the
// status is read twice more and logged.
KX_EXPORT void ClearPortChangeBits(LinkRig& rig, LinkPort* port);

// A SuperSpeed root port in SS.Inactive with PLC set: PORTSC written with
// PED as 0 and WPR and PLC as 1 (the other bits as read), 110 ms, the value
// read back logged. Any other port is left alone.
KX_EXPORT void WarmResetInactivePort(LinkRig& rig, LinkPort* port);

// The shared line of a failed GetDescriptor of the link partner.
KX_EXPORT void LogDescriptorWarning(LinkRig& rig, RETURN_CODE code);

}  // namespace ltssm
