// The body of the hub bridge test: the Type-C bridge a hub with Type-C
// downstream ports should carry, found by its place in the tree, and the
// hub's upstream port, BOS set and PD capability. The rig's part (the hub's
// halves, the walk over the controller's devices) comes through function
// objects, so a unit table stands in for it.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <benchcore/xml/VendorInfoFile.h>
#include <platform/export.h>

#include "plugtests/checks.h"
#include "plugtests/pd_log.h"

class CBOSDescriptor;

namespace plug {

// Where a device sits: its hub depth, its root port and its route string.
struct TreePlace {
  uint8_t hubDepth = 0;
  uint8_t rootPort = 0;
  uint32_t routeString = 0;
};

// A device one tier below the hub, on its root port, whose route string
// agrees with the hub's in the hub's tiers.
KX_EXPORT bool HangsBelow(const TreePlace& hub, const TreePlace& device);

// The hub's downstream ports less those the mask marks embedded; 0 when the
// mask marks as many or more.
KX_EXPORT uint32_t ExposedPorts(uint8_t portCount, uint32_t embeddedPortMask);

// "<Undefined>", "Standard USB", "USB Type-C" or "PD"; "<Undefined>" above 3.
KX_EXPORT const char* PowerName(uint8_t powerState);

struct HubActions {
  std::function<bool()> isHub;
  // The debug switch that runs the tests without USB traffic.
  std::function<bool()> noUsb;
  // The device under test is a hub object the rig can walk below.
  std::function<bool()> hubObject;
  // The downstream ports of the hub under test and the read's code.
  std::function<RETURN_CODE(uint8_t& count)> portCount;
  // Looks for a Type-C bridge one tier below the hub (below its USB 2 half
  // for an Enhanced SuperSpeed hub); throws KXRunTimeException when the hub's
  // two halves cannot be found.
  std::function<bool()> bridgeBelow;
};

KX_EXPORT void RunHubBridgeTest(PdLog& log, const CVendorInfoFile* ufpVif, const CVendorInfoFile* dfpVif,
                                uint32_t embeddedPortMask, bool embedded, uint8_t powerState, CBOSDescriptor& bos,
                                const DescriptorServices& services, const HubActions& actions);

}  // namespace plug
