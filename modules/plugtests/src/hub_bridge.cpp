// The hub bridge test over the hub, its vendor info files and the rig.
#include "plugtests/hub_bridge.h"

#include <bit>

#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <probeservices/bos_descriptor.h>

#include "plugtests/descriptors.h"
#include "plugtests/pd_helper.h"

namespace plug {

namespace {

// The same code ConnectorName prints as "Type-C"; it is compared with PortInfo::connectorType for
// both the downstream and the upstream ports.
constexpr int32_t kTypeCConnector = 2;

// An action that was not supplied counts as "no". A missing isHub therefore ends the test at once,
// while a missing noUsb leaves the USB part switched on.
bool Ask(const std::function<bool()>& f) { return f && f(); }

}  // namespace

// A route string spends four bits on each hub tier, lowest tier first, so a device directly below
// a hub repeats the hub's own bits and adds one digit above them. A hub at depth 1 with route 0x3
// and a device at depth 2 with route 0x53 give the mask 0xF, and 0x53 & 0xF is 0x3, a match.
bool HangsBelow(const TreePlace& hub, const TreePlace& device) {
  if (device.hubDepth != hub.hubDepth + 1 || device.rootPort != hub.rootPort) return false;
  const unsigned bits = 4u * hub.hubDepth;
  // Shifting a 32-bit value by 32 is undefined, so a depth of 8 or more takes the full mask
  // instead.
  const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u;
  return (device.routeString & mask) == hub.routeString;
}

// Four ports with the embedded mask 0x6 leave two exposed. A mask with more bits than the hub has
// ports gives 0, where the plain subtraction would wrap to a huge count.
uint32_t ExposedPorts(uint8_t portCount, uint32_t embeddedPortMask) {
  const uint32_t embedded = static_cast<uint32_t>(std::popcount(embeddedPortMask));
  return embedded < portCount ? portCount - embedded : 0;
}

const char* PowerName(uint8_t powerState) {
  static const char* const names[] = {"<Undefined>", "Standard USB", "USB Type-C", "PD"};
  return powerState < std::size(names) ? names[powerState] : names[0];
}

void RunHubBridgeTest(PdLog& log, const CVendorInfoFile* ufpVif, const CVendorInfoFile* dfpVif,
                      uint32_t embeddedPortMask, bool embedded, uint8_t powerState, CBOSDescriptor& bos,
                      const DescriptorServices& services, const HubActions& actions) {
  if (!Ask(actions.isHub)) {
    log.Info("Device Under Test is not a hub.");
    return;
  }
  const bool usb = !Ask(actions.noUsb);
  if (usb && !Ask(actions.hubObject))
    ThrowFormattedException<KXRunTimeException>("%s: Internal error: invalid CHubDevice object.", "DoTest");

  uint8_t count = 0;
  // A missing callback is given a code with the top bit set, so it takes the same path as a failed
  // read.
  const RETURN_CODE countRc = actions.portCount ? actions.portCount(count) : static_cast<RETURN_CODE>(0x80000000u);
  uint32_t exposed = 0;
  // A failed count does not end the test: exposed stays 0, which skips the bridge check, and the
  // upstream port is still examined.
  if (countRc < 0) {
    log.Abort("Couldn't get number of ports for Hub Under Test.");
  } else {
    exposed = ExposedPorts(count, embeddedPortMask);
    log.Info("Hub Under Test has %u exposed Downstream Facing Port%s", exposed, exposed == 1 ? "" : "s");
    if (exposed == 0)
      log.Info("Hub Under Test does not have any exposed Downstream Facing Ports, and does not require a USB Type-C "
               "Bridge.");
  }

  // The result is only judged further down, because whether a failed read matters depends on the
  // USB version and on the upstream port being Type-C.
  const RETURN_CODE bosRc = services.readBos ? services.readBos(bos) : static_cast<RETURN_CODE>(0x80000000u);

  if (usb && exposed != 0) {
    const CVendorInfoFile empty;
    const VifPorts split = SplitVifIntoPorts(log, dfpVif != nullptr ? *dfpVif : empty);
    bool typeCPort = false;
    for (const PortInfo& port : split.ports) {
      // A host speed of -1 is what MapSpeed gives for an unknown speed, so such a port does not
      // call for a bridge.
      if (port.connectorType == kTypeCConnector && port.hostSpeed != -1) {
        typeCPort = true;
        break;
      }
    }
    const bool bridge = Ask(actions.bridgeBelow);
    if (bridge) log.Info("Found USB-C Bridge device attached to hub.\n");
    if (!typeCPort && bridge)
      log.Fail("A USB Type-C Bridge device is attached to this hub, but this hub does not have any USB Type-C ports.");
    if (typeCPort && !bridge)
      log.Warning("No USB Type-C Bridge device attached to this hub: all hubs with Type-C Downstream Facing Ports "
                  "should have a USB Type-C Bridge.");
  }

  if (embedded) {
    log.Info("Hub Under Test is embedded and does not have an exposed USB Type-C Upstream Facing Port.");
    return;
  }
  const CVendorInfoFile empty;
  const UfpSelection selection =
      SelectUfp(log, ufpVif != nullptr ? *ufpVif : empty, bos, false, true, false, services.readBos);
  if (!selection.goOn) return;
  const bool typeCUfp = selection.ufpIndex >= 0 && static_cast<size_t>(selection.ufpIndex) < selection.ports.size() &&
                        selection.ports[static_cast<size_t>(selection.ufpIndex)].connectorType == kTypeCConnector;
  if (!typeCUfp) {
    log.Info("Upstream Facing Port of Device Under Test is not USB Type-C.");
    return;
  }
  log.Info("Upstream Facing Port of Device Under Test is USB Type-C.");
  const auto [known, bcdUsb] = bos.BcdUsb();
  if (!known) throw KXRunTimeException("Couldn't get USB Version number.");
  // At 0x0200 or below a failed read is expected and ends the test quietly. At 0x0210 it throws,
  // unless bos holds a BOS descriptor all the same.
  if (bosRc < 0) {
    if (bcdUsb <= 0x0200) {
      log.Info("DUT supports USB 0x%04X. No BOS descriptor expected.", bcdUsb);
      return;
    }
    if (!bos.HasBOS())
      ThrowFormattedException<KXRunTimeException>(
          "DUT supports USB 0x%04X, but its BOS descriptor could not be read. (status = %08X)", bcdUsb,
          static_cast<uint32_t>(bosRc));
  }
  log.Info("DUT has a BOS Descriptor.");
  log.Info("DUT is operating on %s power%s.", PowerName(powerState),
           powerState == 1 ? ", and does not require PD capability descriptors" : "");
  const bool pd = FindPdCapability(bos).has_value();
  log.Info("DUT %s PD capability descriptors.", pd ? "has" : "does not have");
  if (pd) log.Warning("It is recommended that USB hubs do not have PD capability descriptors at this time.");
}

}  // namespace plug
