/*
 * Asks the operator which ports have no connector and keeps the answers as bit masks, for the root
 * ports and for each external hub. For root ports the operator's selection alone is stored, and
 * the hardware's own bits only lead to a warning. For a hub the descriptor's bits and the
 * selection are joined. The hub step needs a running controller, so it sets up rings and slots,
 * starts the controller, asks about each hub in the port map, then stops and resets it. Its
 * results go to suite->hubMasks, one record per distinct hub.
 */
#include "hostctl/port_masks.h"

#include "hostctl/access.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/hub_requests.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/ring.h"
#include "hostctl/runner.h"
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
// PORTSC's Device Removable bit reads 1 when the device is not removable, so a set bit marks a
// built-in device.
constexpr uint32_t kDeviceRemovable = 1u << 30;
constexpr uint32_t kSettleMs = 200;
constexpr uint32_t kNoTimeout = 0;
constexpr TEST_STATUS kNoController = 0x80000000u;
constexpr const char* kTitle = "Select user inaccessible host ports (ie. ports without connectors)";
constexpr uint32_t kHubStepEventRingTrbs = 8;
constexpr uint32_t kHubStepCommandRingTrbs = 4;
constexpr uint32_t kHubStepSettleMs = 1000;
constexpr const char* kItemFormat = "Port #%d:  DeviceNonRemovable:%d  DeviceAttached:%s";

// The bit of a 0-based index (a list entry); indexes above 31 wrap.
uint32_t PortBit(uint32_t index) { return 1u << (index % 32); }

// The operator's selection from the list, as a mask of entry indexes; a
// prompt that fails or is cancelled selects nothing.
uint32_t AskSelection(CXHCITestSuite& suite, const char* title, PromptNarrowItems& items) {
  PromptSelections* selections = nullptr;  // owned by the prompt library
  uint32_t mask = 0;
  if (CUserInput* input = suite.UserInput())
    input->GetMultipleSelectionsFromList(title, &items, &selections, kNoTimeout, nullptr, nullptr);
  // Both callers add one item per port from port 1 upward, so entry 0 is port 1. Choosing entries
  // 0 and 2 gives 0x5, which means ports 1 and 3.
  if (selections != nullptr)
    for (uint32_t index : *selections) mask |= PortBit(index);
  return mask;
}

std::string PortItem(uint32_t port, bool nonRemovable, bool attached) {
  return std::string(CFormattedString().Format(kItemFormat, static_cast<int>(port), nonRemovable ? 1 : 0,
                                               attached ? "yes" : "no"));
}

// The hub's own Device Removable bits, bit p-1 for port p: the USB 2.0 hub
// descriptor's bitmap from offset 7 (a second byte from 8 ports on), the
// SuperSpeed hub descriptor's 16-bit field at offset 10; bit 0 of either is
// reserved.
uint32_t HubDescriptorRemovableBits(const EXTERNAL_HUB& hub) {
  const uint8_t* d = hub.hubDescriptor;
  uint32_t bits = 0;
  // The high byte of bcdUSB is the major version, so 0x0210 takes the USB 2.0 layout.
  if ((hub.bcdUSB >> 8) == 2) {
    bits = d[7];
    // Port 8 sits at bit 8 before the shift below, which is why the second byte is needed from 8
    // ports on, not 9.
    if (hub.portCount >= 8) bits |= uint32_t{d[8]} << 8;
  } else {
    bits = d[10] | (uint32_t{d[11]} << 8);
  }
  // Dropping the reserved bit moves port 1 to bit 0: a bitmap of 0x06 becomes 0x3, ports 1 and 2.
  return bits >> 1;
}

// The port's PORTSC with its change bits cleared (written back with PED 0,
// which leaves the port enabled), 0 when it cannot be read.
uint32_t ReadPortClearingChanges(CHostPort* port) {
  uint32_t portsc = 0;
  if (port == nullptr || port->GetPortStatus(&portsc) < 0) return 0;
  if ((portsc & kChangeBits) != 0) {
    // The change bits are cleared by writing 1, so writing back the value as read clears just
    // those that were set. PED also reacts to a written 1, by disabling the port, and must be
    // masked out.
    port->SetPortStatus(portsc & ~kPortEnabled);
    if (port->GetPortStatus(&portsc) < 0) return 0;
  }
  return portsc;
}

}  // namespace

// Stores the selection in the suite and, when `argument` is not null, also in the uint32_t it
// points to. A cancelled prompt stores 0.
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
    if (nonRemovable) removableMask |= PortMaskBit(p);
    // A port that cannot be read is still listed, as removable and not attached; leaving it out
    // would shift the entry indexes against the port numbers.
    items.emplace_back(PortItem(p, nonRemovable, (portsc & kCurrentConnect) != 0));
  }
  const uint32_t userMask = AskSelection(*suite, kTitle, items);

  LogFormatted(suite->GetLogger(), kLevelInfo, "User declared inaccessible root ports as 0x%08x\n", userMask);
  LogFormatted(suite->GetLogger(), kLevelInfo, "Device Removable bits for root ports 0x%08x\n", removableMask);
  // A mismatch is only a warning: with a selection of 0x5 and hardware bits of 0x4, 0x5 is still
  // what gets stored.
  if (userMask != removableMask)
    LogText(suite, kLevelWarning, "Warning - host port non-removable bits do not match user description\n");
  if (argument != nullptr) *static_cast<uint32_t*>(argument) = userMask;
  suite->inaccessibleRootPorts = userMask;
  return suite->TestStatus();
}

// Copies plain values, so the record does not depend on the hub object once the controller state
// is reset.
HUB_MASK_RECORD HubMaskRecordOf(const EXTERNAL_HUB& hub) {
  HUB_MASK_RECORD record;
  record.portCount = hub.portCount;
  record.speed = hub.speed;
  record.bcdUSB = hub.bcdUSB;
  record.rootPortNumber = hub.rootPortNumber;
  record.hubDepth = hub.hubDepth;
  record.idVendor = hub.idVendor;
  record.idProduct = hub.idProduct;
  record.nonRemovableMask = hub.nonRemovableMask;
  return record;
}

// Compares everything in the record except nonRemovableMask, so a hub seen again with a different
// answer still counts as the same hub.
bool IsSameHub(const HUB_MASK_RECORD& record, const EXTERNAL_HUB& hub) {
  return record.portCount == hub.portCount && record.speed == hub.speed && record.bcdUSB == hub.bcdUSB &&
         record.rootPortNumber == hub.rootPortNumber && record.hubDepth == hub.hubDepth &&
         record.idVendor == hub.idVendor && record.idProduct == hub.idProduct;
}

void AskUserInaccessibleHubPorts(EXTERNAL_HUB& hub) {
  CXHCITestSuite* suite = CurrentSuite();
  ThrowUnless(suite != nullptr);
  const uint32_t removable = HubDescriptorRemovableBits(hub);
  kx::platform::SleepMs(kSettleMs);

  uint32_t connected = 0;
  for (auto& [key, port] : GetPortRegsMap(CurrentHostState()).ports) {
    const auto* hubPort = dynamic_cast<const CXHCIPortRegsHub*>(port.get());
    // Hubs are told apart by address, so two hubs of the same model do not mix their ports.
    if (hubPort == nullptr || &hubPort->hub != &hub) continue;
    const uint32_t number = port->GetPortNumber();
    // Bit 0 of a hub's port status is the connection bit, the same position as in PORTSC, so one
    // constant serves both.
    if (HubGetPortStatus(hub, static_cast<uint8_t>(number)) & kCurrentConnect) connected |= PortMaskBit(number);
  }

  const std::string title(CFormattedString().Format(
      "Select user inaccessible ports (ie. ports without connectors)\nfor USB %s hub VID=%04xPID=%04x",
      (hub.bcdUSB >> 8) == 2 ? "2.0" : "3.2", hub.idVendor, hub.idProduct));
  PromptNarrowItems items;
  for (uint32_t p = 1; p <= hub.portCount; ++p)
    items.emplace_back(PortItem(p, (removable & PortMaskBit(p)) != 0, (connected & PortMaskBit(p)) != 0));
  // The operator can add ports but not remove those the descriptor names: 0x2 from the descriptor
  // and 0x4 selected give 0x6. A cancelled prompt leaves the descriptor's bits.
  hub.nonRemovableMask = removable | AskSelection(*suite, title.c_str(), items);
}

TEST_STATUS CollectHubNonRemovableMasks(void* /*argument*/) {
  CXHCITestSuite* suite = CurrentSuite();
  CXhciTestServices* services = suite ? suite->XhciServices() : nullptr;
  if (services == nullptr || services->GetCurrentHostController() == nullptr) {
    LogText(suite, kLevelError, "Cannot find host controller object\n");
    return kNoController;
  }
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  // The rings and device slots must be in place before SetRunStop(1), as the running controller
  // uses them at once, and the hub requests below need it running.
  HostSetUpPrimaryEventRing(state, {kHubStepEventRingTrbs}, true);
  CreateCommandRing(state, {kHubStepCommandRingTrbs});
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  if (!SetRunStop(1)) {
    LogText(suite, kLevelError, "StartHC timeout.\n");
    ThrowTestFailure();
  }
  kx::platform::SleepMs(kHubStepSettleMs);
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  for (auto& hub : map.hubs) {
    AskUserInaccessibleHubPorts(*hub);
    LogFormatted(suite->GetLogger(), kLevelInfo, "Using non-removable mask for USB %x.%x hub = 0x%x.  Hub has %d ports\n",
                 hub->bcdUSB >> 8, hub->bcdUSB & 0xFF, hub->nonRemovableMask, static_cast<int>(hub->portCount));
    bool known = false;
    for (const HUB_MASK_RECORD& record : suite->hubMasks) known = known || IsSameHub(record, *hub);
    // A hub already recorded keeps its first record; the new answer then changes only the hub
    // object's own mask.
    if (!known) suite->hubMasks.push_back(HubMaskRecordOf(*hub));
  }
  // The controller is stopped before HostResetState, so the state is not reset while the
  // controller may still be using it.
  if (!SetRunStop(0)) {
    LogText(suite, kLevelError, "StopHC timeout.\n");
    ThrowTestFailure();
  }
  HostResetState(state);
  return 1;
}

TEST_STATUS XHCI_InitializeHubMasks(CXHCITestSuite* suite) {
  if (suite == nullptr) return kNoController;
  // OR can only add bits, so any failure bit from the guarded run stays in the result.
  return RunTestBodyGuarded(suite, CollectHubNonRemovableMasks, nullptr) | TEST_STATUS_SUCCESS;
}
