// The hub topology helpers: the USB 2 companion of a SuperSpeed hub, the
// nearest upstream port the operator can reach, the port a device hangs on,
// and the line that says where both halves of a USB 3 hub are.
#include <probeservices/bos_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/hub_topology.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <rigservices/device_node.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include <cstring>
#include <vector>

#include "probe_internal.h"

using namespace probe;

namespace {

// Relates hubs and devices to each other through the device-node tree and the test services.
// FindMatchingHSHub pairs a SuperSpeed hub with its high-speed half, by route string first and by
// BOS identity when that does not settle it. The upstream-port search climbs the tree, asking
// DeviceHasAccessibleUSPort at each tier until it finds a connector. With two host controllers the
// services object holds a current interface as shared state, which the pairing switches and leaves
// on SuperSpeed. The upstream-port functions throw KXRunTimeException on a broken tree, while
// GetParentPortObject returns null.
constexpr TS_HOST_COUNT kTwoHostControllers = 1;
// More tiers than a USB bus has: a walk up the tree that gets this far has met a loop.
constexpr int kMaxTiers = 8;

// High-speed hubs are left out on purpose: DeviceHasAccessibleUSPort reads the parent's descriptor
// in the USB 3 layout.
bool IsEnhancedSuperSpeedHubKind(tagTS_DEVICE_TYPE kind) {
  return kind == TS_SS_HUB || kind == TS_SSP_HUB || kind == TS_GEN1X2_HUB || kind == TS_GEN2X2_HUB;
}

// A failed speed query counts as not high speed, which drops the hub from the candidates without
// an error.
bool RunsAtHighSpeed(CDevice* device) {
  _USB_DEVICE_SPEED speed = UsbLowSpeed;
  return device->GetDeviceSpeed(&speed) >= 0 && speed == UsbHighSpeed;
}

// The node the device hangs below; throws for a device outside the tree.
CDeviceNode* ParentNodeOf(CDevice& device) {
  CDeviceNode* node = device.GetDeviceNode();
  if (node == nullptr) throw KXRunTimeException("Invalid device node (NULL)");
  if (node->m_pParent == nullptr) throw KXRunTimeException("Invalid parent node for device (NULL)");
  return node->m_pParent;
}

// The BOS set of `hub` read on the current interface; throws with `failure`.
void ReadBos(CBOSDescriptor& bos, CHubDevice* hub, const char* failure) {
  // The device has to be set before the read. The failure text is a format with one place for the
  // code.
  bos.SetDevice(hub);
  if (const RETURN_CODE code = bos.ReadDescriptors(); Failed(code))
    throw KXRunTimeException(probeservices::Format(failure, static_cast<uint32_t>(code)));
}

// Both the vendor ID and the 16-byte container ID must agree. A hub without a container ID matches
// nothing, not even another hub that lacks one.
bool SameHubByBos(const CBOSDescriptor& superSpeed, const CBOSDescriptor& candidate) {
  const uint8_t* one = superSpeed.ContainerID();
  const uint8_t* other = candidate.ContainerID();
  return superSpeed.VID() == candidate.VID() && one != nullptr && other != nullptr &&
         std::memcmp(one, other, 16) == 0;
}

// Every hub but `superSpeedHub` that runs at high speed, at its route string
// only when `sameRoute`.
std::vector<CHubDevice*> HighSpeedHubs(CXhciTestServices& services, CHubDevice* superSpeedHub, bool sameRoute) {
  std::vector<CHubDevice*> found;
  // FindNextHub takes no position, so the walk depends on state in the services; do not start
  // another hub search inside this loop.
  for (CHubDevice* hub = services.FindFirstHub(); hub != nullptr; hub = services.FindNextHub()) {
    if (hub == superSpeedHub || !RunsAtHighSpeed(hub)) continue;
    if (sameRoute && hub->GetRouteString() != superSpeedHub->GetRouteString()) continue;
    found.push_back(hub);
  }
  return found;
}

CHubDevice* MatchByBos(CXhciHelper& helper, CXhciTestServices& services, CHubDevice* superSpeedHub,
                       const std::vector<CHubDevice*>& candidates, bool dual) {
  CBOSDescriptor superSpeed(helper);
  // Each half is read through its own interface: the SuperSpeed hub here, then the candidates
  // after the switch back to high speed.
  if (dual) services.SetSSOnlyDualTSInterface();
  ReadBos(superSpeed, superSpeedHub, "Couldn't read BOS descriptors of SS Hub. (status = 0x%08X).");
  if (dual) services.SetHSDualTSInterface();
  // The first match wins. A candidate whose BOS cannot be read throws and ends the comparison,
  // even if later candidates remain.
  for (CHubDevice* candidate : candidates) {
    CBOSDescriptor highSpeed(helper);
    ReadBos(highSpeed, candidate, "Couldn't read BOS descriptors of HS Hub. (status = 0x%08X).");
    if (SameHubByBos(superSpeed, highSpeed)) return candidate;
  }
  return nullptr;
}

}  // namespace

CHubDevice* FindMatchingHSHub(CXhciHelper& helper, CHubDevice* superSpeedHub, TS_HOST_COUNT hostCount) {
  CXhciTestServices* services = helper.GetTestServices();
  if (services == nullptr || superSpeedHub == nullptr) return nullptr;
  const bool dual = hostCount == kTwoHostControllers;
  // The high-speed interface must be current before the hubs are enumerated.
  if (dual) services->SetHSDualTSInterface();
  CHubDevice* match = nullptr;
  std::vector<CHubDevice*> candidates = HighSpeedHubs(*services, superSpeedHub, true);
  // A single high-speed hub at the same route string is accepted without reading any descriptor.
  // Two or more are told apart by BOS.
  if (candidates.size() == 1) {
    match = candidates.front();
  } else {
    // With none at that route the search widens to all high-speed hubs. Here even a lone candidate
    // has to match by BOS, as the route no longer vouches for it.
    if (candidates.empty()) candidates = HighSpeedHubs(*services, superSpeedHub, false);
    // With no candidate there is nothing to compare, and nothing is read.
    if (!candidates.empty()) {
      try {
        match = MatchByBos(helper, *services, superSpeedHub, candidates, dual);
      } catch (const KXRunTimeException& e) {
        helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, false);
        match = nullptr;
      }
    }
  }
  // Also reached after a caught read failure, so the caller gets the SuperSpeed interface back
  // wherever MatchByBos stopped.
  if (dual) services->SetSSOnlyDualTSInterface();
  return match;
}

bool DeviceHasAccessibleUSPort(CDevice& device) {
  CDeviceNode* parent = ParentNodeOf(device);
  // A root port counts as reachable and needs no hub descriptor.
  if (parent->m_NodeType == TS_ROOT_NODE) return true;
  if (!IsEnhancedSuperSpeedHubKind(parent->m_NodeType))
    throw KXRunTimeException("Expected parent device to be Enhanced SS Hub.");
  CDevice* hub = parent->GetDevice();
  if (hub == nullptr) throw KXRunTimeException("Invalid parent hub (NULL).");
  _USB_30_HUB_DESCRIPTOR descriptor{};
  if (NeedBytes(KXCommon_GetUsb3HubDescriptor(descriptor, hub, 0), sizeof descriptor) < 0)
    throw KXRunTimeException("Couldn't get Hub Descriptor for parent hub.");
  unsigned char port = 0;
  device.GetPhysicalParentHubPort(&port);
  // The map covers ports 1 to 15; a port beyond it counts as removable.
  if (port > 15) return true;
  // A set bit marks the device on that port as not removable, so there is no connector to reach.
  // With a map of 0x0006, port 2 tests 0x0004 and gives false, while port 3 tests 0x0008 and gives
  // true.
  return (descriptor.DeviceRemovable & (1u << port)) == 0;
}

// Returns the port above the first device on the way up whose upstream port is reachable. For a
// device built into a hub that sits on a root port, tier 0 fails, the hub becomes current, and
// tier 1 returns the hub's root port.
CPort* GetAccessibleUSPort(CXhciHelper& helper, CDevice& device) {
  CXhciTestServices* services = helper.GetTestServices();
  CDevice* current = &device;
  for (int tier = 0; tier < kMaxTiers; ++tier) {
    CDeviceNode* parent = ParentNodeOf(*current);
    // DeviceHasAccessibleUSPort would accept a root parent too, but root ports come from a
    // different lookup than hub ports.
    if (parent->m_NodeType == TS_ROOT_NODE) return services ? services->GetRootPortForDevice(current) : nullptr;
    if (DeviceHasAccessibleUSPort(*current)) return services ? services->GetParentPortForDevice(current) : nullptr;
    auto* hub = dynamic_cast<CHubDevice*>(parent->GetDevice());
    if (hub == nullptr) throw KXRunTimeException("Parent is not a hub.");
    CUIUpdate::DoUpdate(false, false);
    current = hub;
  }
  throw KXRunTimeException("Invalid parent node for device (NULL)");
}

CPort* GetParentPortObject(CXhciHelper& helper, CDevice* device) {
  if (device == nullptr || device->GetDeviceNode() == nullptr) return nullptr;
  CDeviceNode* parent = device->GetDeviceNode()->m_pParent;
  if (parent == nullptr) return nullptr;
  // A parent node with a device object must be a hub. One without is accepted only as the root
  // node, whose ports the services look up.
  if (CDevice* parentDevice = parent->GetDevice()) {
    auto* hub = dynamic_cast<CHubDevice*>(parentDevice);
    if (hub == nullptr) return nullptr;
    unsigned char port = 0;
    device->GetPhysicalParentHubPort(&port);
    return hub->GetHubPort(port);
  }
  if (parent->m_NodeType != TS_ROOT_NODE) return nullptr;
  CXhciTestServices* services = helper.GetTestServices();
  return services ? services->GetRootPortForDevice(device) : nullptr;
}

void Print30HubsOrError(CXhciHelper* helper, CHubDevice* superSpeedHub, CHubDevice* highSpeedHub) {
  KXLogger* logger = helper != nullptr ? helper->GetLogger() : nullptr;
  // If both halves are missing, only the high-speed one is reported.
  if (highSpeedHub == nullptr) {
    LogLine(logger, kError, "Could not locate HS hub associated with USB 3 hub.");
    return;
  }
  if (superSpeedHub == nullptr) {
    LogLine(logger, kError, "Could not locate Enhanced SS hub associated with USB 3 hub.");
    return;
  }
  LogLine(logger, kInfo, "Enhanced SS hub of this 3.0 hub is at root port[%d], route string[0x%x].",
          superSpeedHub->GetRhubPortNumber(), superSpeedHub->GetRouteString());
  LogLine(logger, kInfo, "HS hub of this 3.0 hub is at root port[%d], route string[0x%x].\n",
          highSpeedHub->GetRhubPortNumber(), highSpeedHub->GetRouteString());
}
