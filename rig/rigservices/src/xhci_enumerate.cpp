// Enumeration over the xHCI test stack: the controller's initialisation, the
// scan of the root ports, each device's slot and address sequence, hubs and
// the devices behind them, and the transient enumeration of the reset tests.
#include <rigservices/device_node.h>
#include <rigservices/enumeration_tables.h>
#include <rigservices/hub_device.h>
#include <rigservices/ts_event.h>
#include <rigservices/xhci_ts_interface.h>

#include <benchcore/AppState.h>
#include <benchcore/Registry.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <promptkit/gui_event.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "internal.h"

using namespace rigservices;
using namespace rigservices::enumeration;
using namespace rigservices::portsc_bits;
using kx::platform::SleepMs;

namespace {

constexpr uint32_t kEnumerateRecordSize = static_cast<uint32_t>(drvchannel::kEnumerateRecordSize);
constexpr uint32_t kRequestTimeoutMs = 5000;
// Marks a hub port without a usable device; both speed detection functions return it, also when a
// request fails.
constexpr _USB_DEVICE_SPEED kNoDeviceSpeed = static_cast<_USB_DEVICE_SPEED>(255);
constexpr uint32_t kDefaultConnectTimeMs = 1000;
// A connect time is a wait, never "for ever" (0xFFFFFFFF would be): a longer
// setting is cut to one minute, far more than any device takes to connect.
constexpr uint32_t kMaxConnectTimeMs = 60000;
// The scan without a prompt: passes 0 to 10.
constexpr uint32_t kLastUnpromptedPass = 10;
// With a prompt the operator (or the prompt's own 15 s time-out) ends the
// scan; should the prompt host never answer, the scan still ends here.
constexpr uint32_t kLastPromptedPass = 150;
// One budget serves a whole scan: ScanRootPorts passes it by reference, so root ports and passes
// share these six repeats.
constexpr uint32_t kReEnumerationBudget = 6;
// A device that asked to be enumerated again gets the hub connect time and
// this much more to come back before its port is given up.
constexpr uint32_t kReconnectGraceMs = 5000;
constexpr uint32_t kResetPollLimit = 100;
// The polls are 100 ms apart, so a device behind a hub has about 10 s to come back.
constexpr uint32_t kHubReconnectPolls = 100;
constexpr uint8_t kDeepestHubDepth = 4;  // five hub tiers below the root

// Request words: bRequest in the high byte, bmRequestType in the low one.
constexpr uint32_t kGetDeviceDescriptor = 0x0680;
constexpr uint32_t kGetHubDescriptor = 0x06A0;
// 0xA3 has its top bit set and reads; 0x23 in the next two has it clear and writes. All three
// address a port of the hub, whose number goes into wIndex.
constexpr uint32_t kGetPortStatus = 0x00A3;
constexpr uint32_t kClearPortFeature = 0x0123;
constexpr uint32_t kSetPortFeature = 0x0323;
constexpr uint32_t kSetHubDepth = 0x0C20;
constexpr uint32_t kSetInterface = 0x0B01;
// These bits are in the low half of the port status; the matching change bits are in the high
// half.
constexpr uint16_t kPortConnection = 0x0001, kPortEnable = 0x0002, kPortResetting = 0x0010;
// A hub port's reset is looked at again every 10 ms, for at most half a
// second: a hub drives a USB 2 reset for 10 to 20 ms and a warm reset of an
// Enhanced SuperSpeed link may take 100 ms and more; a port still resetting
// after that is given up.
constexpr uint32_t kHubPortResetPollMs = 10;
constexpr uint32_t kHubPortResetPolls = 50;
constexpr uint16_t kFeaturePortReset = 4, kFeaturePortPower = 8, kFeatureCPortConnection = 16,
                   kFeatureCPortReset = 20, kFeatureCBhPortReset = 29;

// The root made by InitialiseController is the one node without a parent; EnumerateDevice gives
// each node it adds a parent.
bool IsUnderRoot(const CDeviceNode* parent) { return parent->m_pParent == nullptr; }

// The list is made on first use, so a node without children may have a null list until this is
// called for it.
CDeviceNodeList& ChildrenOf(CDeviceNode* parent) {
  if (parent->GetChildren() == nullptr) parent->SetChildren(new CDeviceNodeList);
  return *parent->GetChildren();
}

void Refresh() { CUIUpdate::DoUpdate(false, false); }

// A low- or full-speed device behind a high-speed hub is reached through
// that hub's transaction translator: its slot and the port below it on the
// way to the device.
void FillTransactionTranslator(tagXHCI_ENUMERATE& record, const CDeviceNode* parent, uint8_t hubPort,
                               _USB_DEVICE_SPEED speed) {
  // For other speeds the translator fields stay zero, as the record was cleared by its
  // initialisation.
  if (speed != UsbLowSpeed && speed != UsbFullSpeed) return;
  uint32_t below = hubPort;
  // The walk goes up to the nearest high-speed hub and stops below the root node. Example: a
  // full-speed device on port 3 of a full-speed hub, itself on port 2 of a high-speed hub. The
  // search starts with 3, passes the first hub and takes 2, then finds the high-speed hub and
  // stores ttPort 2 with that hub's slot.
  for (const CDeviceNode* node = parent; node != nullptr && node->m_pParent != nullptr; node = node->m_pParent) {
    if (node->m_NodeType == TS_HS_HUB && node->m_pDevice != nullptr) {
      record.ttHubSlotId = node->m_pDevice->GetSlotID();
      record.ttPort = static_cast<uint8_t>(below);
      return;
    }
    below = node->m_PortNumber;  // this hub's port on the hub above it
  }
}

uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
uint32_t Le32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The bytes a successful read filled: its count when it reports one, else
// (a short-packet warning) the whole zero-filled buffer.
size_t BytesRead(RETURN_CODE result, size_t asked) {
  if (result >= 0 && (result & 0x40000000) == 0) return std::min(static_cast<size_t>(result), asked);
  return asked;
}

}  // namespace

// ---------------------------------------------------------------- helpers

void CXHCITSInterface::EnumerationTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  GuiTraceV(m_EnumerationDebugDisplayLevel, format, args);
  va_end(args);
}

// The data direction comes from bit 7 of the request word: 0x0680 reads, 0x0900 writes. The result
// is a failure code, a byte count or a code with the warning bit 0x40000000, so callers that need
// the count must rule out the other two.
RETURN_CODE CXHCITSInterface::Control(void* endpoint0, uint32_t requestWord, uint16_t wValue, uint16_t wIndex,
                                      uint32_t length, void* buffer) {
  const uint32_t direction = (requestWord & 0x80) != 0 ? 1 : 0;
  return SendRequest(endpoint0, direction, requestWord, wValue, wIndex, length, buffer, nullptr, kRequestTimeoutMs, 0,
                     true);
}

// On failure value is left as it was, so it may be stale or unset; callers must test the return
// value first.
bool CXHCITSInterface::ReadPortsc(uint8_t port, uint32_t& value) {
  uint8_t bytes[4] = {};
  if (!m_pChannel->GetPortStatus(port, bytes, sizeof bytes)) return false;
  value = Le32(bytes);
  return true;
}

bool CXHCITSInterface::PortFunction(uint8_t port, uint32_t function, uint32_t parameter) {
  return m_pChannel->PerformPortFunction(port, function, parameter, nullptr) != 0;
}

// The registry is read on each call, so a changed setting counts from the next wait on. A failed
// read falls back to 1000 ms, and a setting of 120000 is cut to 60000.
uint32_t CXHCITSInterface::ConnectTimeMs() {
  uint32_t value = kDefaultConnectTimeMs;
  if (!TS_GetRegistryDword(HKEY_LOCAL_MACHINE, kTestServicesKey, "ConnectTime", &value)) value = kDefaultConnectTimeMs;
  if (value > kMaxConnectTimeMs) {
    GuiTraceF(0, "ConnectTime of %u ms is longer than the longest connect time: %u ms used.\n", value,
              kMaxConnectTimeMs);
    value = kMaxConnectTimeMs;
  }
  return value;
}

// ---------------------------------------------------------------- controller

RETURN_CODE CXHCITSInterface::InitialiseController(std::unique_ptr<CDeviceNode>& root, uint32_t& ports) {
  EnumerationTrace("-- STARTING GLOBAL ENUMERATION --\n");
  root.reset();
  // A listener from an earlier run in primitive mode goes before the controller is initialised
  // again.
  m_pInterruptListener.reset();
  // Primitive mode builds no tree: root stays empty even on success, which is why both callers
  // return before using it.
  if (m_bPrimitiveMode) return InitialisePrimitiveController();
  if (!m_pChannel->HCInit()) {
    EnumerationTrace("HOST INITIALIZATION FAILED.\n");
    return kHostInitializationError;
  }
  root = std::make_unique<CDeviceNode>();
  root->m_NodeType = TS_ROOT_NODE;
  root->m_Address = 0;
  root->m_Depth = 0;
  // If the port count cannot be obtained, zero remains and no root port is powered or scanned.
  ports = 0;
  GetNumberOfHCPorts(ports);
  return 0;
}

// The listener is created before the controller starts but becomes a member only once that has
// succeeded; after a failure it is destroyed with the local pointer and the member stays empty.
RETURN_CODE CXHCITSInterface::InitialisePrimitiveController() {
  auto listener = std::make_unique<CInterruptListener>(m_pChannel.get());
  if (!m_pChannel->HCInitWithMode(HostModePrimitive)) {
    EnumerationTrace("HOST INITIALIZATION FAILED.\n");
    return kHostInitializationError;
  }
  m_pInterruptListener = std::move(listener);
  return m_pInterruptListener->Start();
}

// Initialises the controller and hands out a root node without children; no port is powered or
// scanned. The caller takes over the root. In primitive mode *rootOut stays null although the
// result may be a success.
RETURN_CODE CXHCITSInterface::EnumerateNoEnum(uint32_t, CDeviceNode** rootOut, uint8_t*) {
  if (rootOut == nullptr) return kNullPointer;
  *rootOut = nullptr;
  std::unique_ptr<CDeviceNode> root;
  uint32_t ports = 0;
  const RETURN_CODE result = InitialiseController(root, ports);
  if (m_bPrimitiveMode || IsFailure(result)) return result;
  SleepMs(100);
  *rootOut = root.release();
  return 0;
}

// Initialises the controller, powers all root ports and scans them. The caller takes over the tree
// through *rootOut, and may get it together with a failure code: the tree is held back only for
// primitive mode, a failed initialisation, a port that does not power up or a port error in the
// scan.
RETURN_CODE CXHCITSInterface::Enumerate(uint32_t, CDeviceNode** rootOut, uint8_t* embeddedHub, bool bNoSetAddress) {
  if (rootOut == nullptr) return kNullPointer;
  *rootOut = nullptr;
  std::unique_ptr<CDeviceNode> root;
  uint32_t ports = 0;
  RETURN_CODE result = InitialiseController(root, ports);
  if (m_bPrimitiveMode || IsFailure(result)) return result;
  if (embeddedHub != nullptr) *embeddedHub = 0;  // until a root port shows one
  // Root ports count from 1. The limit of 0xFF keeps the cast to uint8_t exact, as 256 would turn
  // into port 0.
  for (uint32_t port = 1; port <= ports && port <= 0xFF; ++port) {
    if (!PortFunction(static_cast<uint8_t>(port), drvchannel::kPortFunctionPowerUp)) {
      EnumerationTrace("Root Port #%d:  power up failed.\n", static_cast<int>(port));
      return kPortFunctionError;
    }
  }
  SleepMs(100);
  bool portError = false;
  result = ScanRootPorts(root.get(), ports, embeddedHub, bNoSetAddress, portError);
  if (portError) return result;  // the tree goes with its devices
  // When addressing is to be skipped, an empty bus or an early stop is a normal outcome, so both
  // become 0.
  if (bNoSetAddress && (result == kNoDevice || result == kLinkHelperStop)) result = 0;
  *rootOut = root.release();
  return result;
}

// Runs over all root ports again and again until a pass finds a device, the operator ends the
// prompt, a port cannot be read or the passes run out. The result is that of the last port found
// with a device, or kNoDevice. portError tells Enumerate to discard the tree.
RETURN_CODE CXHCITSInterface::ScanRootPorts(CDeviceNode* root, uint32_t ports, uint8_t* embeddedHub,
                                            bool bNoSetAddress, bool& portError) {
  const bool prompting = PromptUserDuringConnect();
  // The dialog gets a raw pointer to this event, so the event is declared outside the loop and
  // lives until after TerminateDialog().
  std::unique_ptr<CTUGuiEvent> promptEvent;
  if (prompting) {
    promptEvent = std::make_unique<CTUGuiEvent>();
    UserInput()->DisplayInfoToUser("Waiting 15 seconds for device connect.", 15000, true, promptEvent.get(), "Abort",
                                   nullptr);
  }
  RETURN_CODE result = kNoDevice;
  uint32_t budget = kReEnumerationBudget;
  for (uint32_t pass = 0;; ++pass) {
    bool found = false;
    for (uint32_t number = 1; number <= ports && number <= 0xFF && !portError; ++number) {
      const auto port = static_cast<uint8_t>(number);
      uint32_t v = 0;
      bool read = ReadPortsc(port, v);
      // Change bits in PORTSC are cleared by writing one to them. Writing one to the enable bit
      // would disable the port, so the mask drops that bit and the reset bit from the value read.
      // The register is then read again because v is out of date.
      if (read && (v & kChanges) != 0) {
        // Every pending change goes, without touching enable, reset or link state.
        PortFunction(port, drvchannel::kPortFunctionWritePortsc, (v & 0x4E7FFFE8u) | (v & kConfigErrorChange));
        SleepMs(10);
        read = ReadPortsc(port, v);
      }
      // A USB 2 port becomes enabled only through a reset, while a SuperSpeed port gets there by
      // link training. The first 100 ms let the connection settle. A port still not enabled counts
      // as empty in this pass and is tried again in the next.
      if (read && (v & kConnected) && !(v & kEnabled)) {
        SleepMs(100);
        PortFunction(port, drvchannel::kPortFunctionReset);
        SleepMs(100);
        read = ReadPortsc(port, v);
      }
      if (!read) {
        EnumerationTrace("Root Port #%u - PORT FUNCTION ERROR.\n", number);
        Refresh();
        portError = true;
        result = kPortFunctionError;
        break;
      }
      if ((v & kConnected) && (v & kEnabled)) {
        // Set even if the enumeration below fails: the remaining ports of this pass still get
        // their turn, but no further pass follows.
        found = true;
        uint32_t linkInfo = 0;
        // The link information serves the trace only. When it cannot be read, both lane fields
        // print as 0 and the device is enumerated all the same.
        if (!m_pChannel->GetPortLI(port, &linkInfo)) {
          EnumerationTrace("Root Port #%u - Failure reading PORTLI.\n", number);
          Refresh();
        }
        EnumerationTrace("Root Port #%u - PORTSC.PortSpeed=%d RXLaneCount=%d TXLaneCount=%d\n", number,
                         static_cast<int>(SpeedId(v)), static_cast<int>((linkInfo >> 16) & 0xF),
                         static_cast<int>((linkInfo >> 20) & 0xF));
        Refresh();
        result = EnumerateRootPort(root, port, v, embeddedHub, bNoSetAddress, budget);
      } else {
        EnumerationTrace("Root Port #%u - no device (Connect = %d, Enabled = %d).\n", number,
                         static_cast<int>(v & kConnected), static_cast<int>((v & kEnabled) >> 1));
        Refresh();
      }
    }
    if (portError) break;
    if (prompting) {
      const RETURN_CODE waited = promptEvent->WaitOnEvent(100);
      // Anything but a time-out means the prompt has ended. A pass waits about 200 ms in all, so
      // 151 passes take some 30 s, twice the prompt's own time.
      if (waited != KX_RC_INPUT_WAIT_TIMEOUT || pass == kLastPromptedPass) break;
      SleepMs(100);
    } else {
      SleepMs(100);
      if (pass == kLastUnpromptedPass) break;
    }
    if (found) break;
  }
  // All ways out of the loop lead here, a port error included, so the dialog does not stay open.
  if (prompting) UserInput()->TerminateDialog();
  return result;
}

// Enumerates the device on one root port, and does so again each time the device asks for it,
// after waiting for it to reconnect. Each repeat takes one from the budget shared with the other
// ports.
RETURN_CODE CXHCITSInterface::EnumerateRootPort(CDeviceNode* root, uint8_t port, uint32_t portsc,
                                                uint8_t* embeddedHub, bool bNoSetAddress, uint32_t& budget) {
  const _USB_DEVICE_SPEED speed = SpeedFromPortSpeedId(SpeedId(portsc));
  while (true) {
    EnumerationTrace("Root Port #%u - has %s device.  Calling EnumerateDevice DeviceSpeed=%d\n", port,
                     SpeedName(speed), static_cast<int>(speed));
    CDeviceNode* node = nullptr;
    bool needsReEnumeration = false;
    RETURN_CODE result = EnumerateDevice(root, port, 0, 0, speed, &node, needsReEnumeration, true, bNoSetAddress);
    // The early stop is what bNoSetAddress asks for, so it counts as success. No node comes back
    // in that case, hence the null test further down.
    if (result == kLinkHelperStop && bNoSetAddress) result = 0;
    if (!IsFailure(result) && !needsReEnumeration && embeddedHub != nullptr) {
      // In PORTSC a set Device Removable bit means that the device is not removable, so a
      // high-speed hub on such a port is one built into the host.
      const bool embedded =
          speed == UsbHighSpeed && node != nullptr && node->m_NodeType == TS_HS_HUB && (portsc & kDeviceRemovable);
      // Set by any root port that holds one; a later port without one
      // does not clear it.
      if (embedded) *embeddedHub = 1;
    }
    if (IsFailure(result)) EnumerationTrace("COULDN'T ENUMERATE DEVICE ON ROOT PORT #%u.\n", port);
    Refresh();
    if (!needsReEnumeration) return result;
    if (budget == 0) {
      // The port holds no device object: that is no success.
      EnumerationTrace("Root Port #%u - device asked to be enumerated again too often.\n", port);
      return kNoDevice;
    }
    --budget;
    const RETURN_CODE back = AwaitRootPortReconnect(port);
    Refresh();
    if (IsFailure(back)) return back;
  }
}

// Waits for the connect change, clears it, then resets the port until it shows as enabled. With
// the default connect time the limit is 1000 + 5000 = 6000 ms, polled every 20 ms. A failed
// register read counts as no change yet.
RETURN_CODE CXHCITSInterface::AwaitRootPortReconnect(uint8_t port) {
  const uint64_t limitMs = static_cast<uint64_t>(ConnectTimeMs()) + kReconnectGraceMs;
  uint32_t v = 0;
  bool changed = false;
  for (uint64_t waited = 0; waited <= limitMs; waited += 20) {
    if (ReadPortsc(port, v) && (v & kConnectChange)) {
      changed = true;
      break;
    }
    SleepMs(20);
  }
  if (!changed) {
    EnumerationTrace("Root Port #%u - device did not reconnect.\n", port);
    return kNoDeviceConnected;
  }
  PortFunction(port, drvchannel::kPortFunctionWritePortsc, (v & 0x4E7DFFE8u) | kConnectChange);
  // Up to 1000 tries, 1 ms apart while nothing is connected. A connected port gets a full reset in
  // each try, so such a try takes at least 70 ms.
  for (uint32_t tries = 0; tries < 1000; ++tries) {
    if (ReadPortsc(port, v) && (v & kConnected)) {
      // The write uses the value just read, with the enable bit masked out, since writing it back
      // as one would disable the port.
      PortFunction(port, drvchannel::kPortFunctionWritePortsc, (v & 0x4E7FFFE8u) | kReset);
      SleepMs(50);
      for (uint32_t polls = 0; polls < kResetPollLimit && ReadPortsc(port, v) && (v & kReset); ++polls) SleepMs(1);
      // The reset change is acknowledged before the enable bit is tested, and the enable change
      // after it, so that the next enumeration starts without these changes pending.
      PortFunction(port, drvchannel::kPortFunctionWritePortsc, (v & 0x4E5FFFE8u) | kResetChange);
      SleepMs(20);
      if (ReadPortsc(port, v) && (v & kEnabled)) {
        PortFunction(port, drvchannel::kPortFunctionWritePortsc, (v & 0x4E7BFFE8u) | kEnableChange);
        return 0;
      }
    }
    SleepMs(1);
  }
  return 0;  // enumerating again tells what became of the device
}

// ---------------------------------------------------------------- one device

RETURN_CODE CXHCITSInterface::EnumerateDevice(CDeviceNode* parent, uint8_t rootPort, uint8_t hubAddress,
                                              uint8_t hubPort, _USB_DEVICE_SPEED speed, CDeviceNode** nodeOut,
                                              bool& needsReEnumeration, bool configure, bool bNoSetAddress) {
  SleepMs(100);
  // Cleared before the first return, so a caller finds null after any failure and not an old
  // pointer.
  if (nodeOut != nullptr) *nodeOut = nullptr;
  if (parent == nullptr || nodeOut == nullptr) return kNullPointer;
  const bool underRoot = IsUnderRoot(parent);
  // A route string has five 4-bit fields, one for each hub tier. A parent of depth 4 fills the
  // last one with a shift of 16; depth 5 would need a shift of 20, beyond the 20 bits.
  if (!underRoot && parent->m_Depth > kDeepestHubDepth) {
    EnumerationTrace("Hub tier %u is too deep for a route string.\n", parent->m_Depth + 1u);
    return kEnableSlotError;
  }
  // The node joins the parent's list before anything is asked of the device, so each later failure
  // has to take it out again.
  CDeviceNode* node = ChildrenOf(parent).AddNode();
  if (node == nullptr) return kMemoryAllocationError;
  node->m_PortNumber = underRoot ? rootPort : hubPort;
  node->m_pParent = parent;

  const uint32_t initialMaxPacket = GetDefaultMaxPacketSize0(speed);
  // This record goes through all the channel calls below, and later steps use what earlier ones
  // left in it: slotId after EnumerateGetSlotID, deviceAddress after EnumerateSetAddress. The
  // order of the calls is therefore fixed.
  tagXHCI_ENUMERATE record{};
  record.rootPort = rootPort;
  record.speed = static_cast<uint8_t>(speed);
  record.maxPacketSize0 = static_cast<uint16_t>(initialMaxPacket);
  uint8_t tier = 0;
  if (!underRoot) {
    const uint32_t parentRoute = parent->m_pDevice != nullptr ? parent->m_pDevice->GetRouteString() : 0;
    // Each hub tier adds its port as one hex digit above those of its parent. Example: a parent
    // with route 0x3 and depth 1, and a device on its port 2, give 0x3 | 2 << 4 = 0x23.
    record.routeString = parentRoute | (static_cast<uint32_t>(hubPort & 0xF) << (4 * parent->m_Depth));
    EnumerationTrace("RouteString = 0x%x\n", record.routeString);
    FillTransactionTranslator(record, parent, hubPort, speed);
    // This is the depth the device would have if it is a hub itself: 0 on a root port, otherwise
    // one more than its parent's.
    if (IsHubNodeType(parent->m_NodeType)) tier = static_cast<uint8_t>(parent->m_Depth + 1);
  }

  bool slotTaken = false;
  void* endpoint0 = nullptr;
  // Every failure leaves nothing behind: the node goes, endpoint 0 is closed
  // and the slot deleted.
  auto abandon = [&](RETURN_CODE code) {
    if (endpoint0 != nullptr) CloseEndPointHandle(endpoint0, 0, TS_USB_ENDPOINT_CONTROL);
    if (slotTaken) DeleteSlot(record.slotId);
    ChildrenOf(parent).RemoveNode(node);
    return code;
  };

  if (!m_pChannel->EnumerateGetSlotID(&record, kEnumerateRecordSize)) return abandon(kEnableSlotError);
  // Set only after the call has succeeded, so abandon() does not delete a slot that was never
  // obtained.
  slotTaken = true;
  if (!m_pChannel->EnumerateAllocInputContext(&record, kEnumerateRecordSize)) return abandon(kInputContextError);
  if (!m_pChannel->EnumerateInitEPContext(&record, kEnumerateRecordSize)) return abandon(kInitEndpointError);
  _USB_DEVICE_DESCRIPTOR descriptor{};
  // With this flag the controller prepares the slot and endpoint 0 but sends no SET_ADDRESS. The
  // device stays in the default state, where its descriptor can be read before it has an address.
  record.blockSetAddress = 1;
  if (!m_pChannel->EnumerateSetAddress(&record, kEnumerateRecordSize)) {
    EnumerationTrace("  ++ Address Device to default state FAILED!\n");
    return abandon(kSetAddressFailed);
  }
  EnumerationTrace("Device in default state: %u.\n", record.deviceAddress);
  node->m_Address = record.deviceAddress;

  endpoint0 = OpenEndPointHandleXHCI(record.slotId, static_cast<uint8_t>(node->m_PortNumber), 0, 0, 0,
                                     initialMaxPacket, 0, 0, 0, 0, 0, 0, 3);
  if (endpoint0 == nullptr) return abandon(kInitEndpointError);
  record.endpoint0Handle = drvchannel::AddressOf(endpoint0);

  RETURN_CODE result =
      Control(endpoint0, kGetDeviceDescriptor, 0x0100, 0, speed == UsbFullSpeed ? 8 : 18, &descriptor);
  // A caller that skips addressing treats kLinkHelperStop as a normal end, so an unreadable
  // descriptor does not count as an error for it.
  if (IsFailure(result)) return abandon(bNoSetAddress ? kLinkHelperStop : kDeviceDescriptorError);
  // SuperSpeed devices report the size as a power of two: 9 stands for 2^9 = 512 bytes. Other
  // devices give the byte count itself, such as 64.
  const uint32_t maxPacket = descriptor.bMaxPacketSize0 == 9 ? 512u : descriptor.bMaxPacketSize0;
  // Needed when the size assumed on opening was wrong: if the default was 64 and the device says
  // 8, the controller must know before longer transfers follow.
  if (maxPacket != initialMaxPacket && IsFailure(EvaluateContext(endpoint0, static_cast<uint16_t>(maxPacket))))
    return abandon(kEvaluateContextFailed);
  const bool hub = descriptor.bDeviceClass == 9;
  // Only a plain device stops here, and its node and slot go again. A hub has to go on, or the
  // devices behind it could not be reached.
  if (bNoSetAddress && !hub) {
    EnumerationTrace("EnumerateDevice bNoSetAddress = TRUE, skipping remainder of enumeration\n");
    return abandon(kLinkHelperStop);
  }
  record.maxPacketSize0 = descriptor.bMaxPacketSize0;

  if (hub) {
    record.hubFlag = 1;
    // Read into the full size of the largest hub descriptor, whatever the length asked.
    std::array<uint8_t, 71> hubDescriptor{};
    const bool superSpeed = speed >= UsbSuperSpeed;
    // Type 0x2A is the SuperSpeed hub descriptor with 12 bytes, 0x29 the USB 2 one with up to 71.
    // Byte 2 is the number of ports in both, which SetHubParameters passes on later.
    result = Control(endpoint0, kGetHubDescriptor, superSpeed ? 0x2A00 : 0x2900, 0, superSpeed ? 12 : 71,
                     hubDescriptor.data());
    if (IsFailure(result)) return abandon(kHubDescriptorError);
    record.hubPortCount = hubDescriptor[2];
  }

  // The sublink-speed notification a SuperSpeedPlus device sends after its address.
  const bool notify = speed >= UsbSuperSpeed;
  _DEV_NOTIFICATION_TYPE notification{};
  CTSEvent notificationEvent;
  if (notify) {
    notificationEvent.Initialize(this);
    // The request must be pending before the address is set, since the notification may arrive
    // straight after it.
    if (IsFailure(GetDevNotification(&notification, &notificationEvent))) return abandon(kDevNotificationError);
  }
  auto dropNotification = [&] {
    // The pending request refers to the event and the buffer on this function's stack. Cancelling
    // only asks for its end; the wait gives it time to finish before those variables go out of
    // scope.
    CancelIo(notificationEvent.GetOverlapped());
    notificationEvent.WaitOnEvent(1000);
  };
  // The same call now really sends SET_ADDRESS, and deviceAddress is read from the record again
  // afterwards.
  record.blockSetAddress = 0;
  if (!m_pChannel->EnumerateSetAddress(&record, kEnumerateRecordSize)) {
    if (notify) dropNotification();
    EnumerationTrace("  ++  SET ADDRESS FAILED!\n");
    return abandon(kSetAddressFailed);
  }
  if (notify) {
    // The notification is optional. If none has come after 1 ms, the request is withdrawn and the
    // enumeration goes on.
    if (notificationEvent.WaitOnEvent(1) != 0)
      dropNotification();
    else
      EnumerationTrace("Got sublink speed dev notifications\n");
  }
  EnumerationTrace("Device has been assigned address: %u.\n", record.deviceAddress);
  // USB allows a device 2 ms to take on its new address; requests sent earlier could go
  // unanswered.
  SleepMs(10);
  node->m_Address = record.deviceAddress;
  if (hub) {
    SetHubParameters(&record);
    GuiTraceF(7, "  SetHubParams SlotID=%d IsHub=%d NumHubPorts=%d\n", record.slotId, record.hubFlag,
              record.hubPortCount);
  }

  // ConfigureDevice works on a copy of the pointer and sets it to null when it has removed the
  // node. After a failure node may therefore no longer exist, and abandon(), which would remove it
  // again, must not be used.
  CDeviceNode* configured = node;
  result = ConfigureDevice(parent, record.slotId, &configured, record.routeString, rootPort, hubAddress,
                           record.ttPort, speed, endpoint0, configure, record.deviceAddress);
  if (IsFailure(result) || configured == nullptr) {
    EnumerationTrace("  ConfigureDevice FAILED!\n");
    // No device object has taken over endpoint 0 and the slot, so they are released here. After a
    // success this function no longer releases them itself.
    CloseEndPointHandle(endpoint0, 0, TS_USB_ENDPOINT_CONTROL);
    DeleteSlot(record.slotId);
    if (configured != nullptr) ChildrenOf(parent).RemoveNode(configured);
    return IsFailure(result) ? result : kGeneralFailure;
  }
  // Ports can be powered only on a configured hub. A hub that was not to be configured is returned
  // below without children.
  if (IsHubNodeType(node->m_NodeType) && configure)
    return ContinueWithHub(parent, node, tier, nodeOut, needsReEnumeration, configure, bNoSetAddress);

  // The node goes, *nodeOut stays null and the result is still a success. Callers must therefore
  // look at needsReEnumeration before they rely on the node.
  if (node->GetDevice()->NeedsReEnumeration()) {
    EnumerationTrace("Needs reenumeration:  deleting node!\n");
    ChildrenOf(parent).RemoveNode(node);
    needsReEnumeration = true;
    return result;
  }
  needsReEnumeration = false;
  // Configured hubs have left above and get their depth in ContinueWithHub; this covers a hub that
  // was left unconfigured.
  switch (node->m_NodeType) {
    case TS_SS_HUB:
    case TS_SSP_HUB:
    case TS_GEN1X2_HUB:
    case TS_GEN2X2_HUB: node->m_Depth = tier; break;
    default: break;
  }
  *nodeOut = node;
  return result;
}

// ---------------------------------------------------------------- hubs

RETURN_CODE CXHCITSInterface::ContinueWithHub(CDeviceNode* parent, CDeviceNode* hubNode, uint8_t tier,
                                              CDeviceNode** nodeOut, bool& needsReEnumeration, bool configure,
                                              bool bNoSetAddress) {
  // The cast checks that the node's device really is a hub object; a null result drops the node
  // below.
  auto* hub = dynamic_cast<CHubDevice*>(hubNode->GetDevice());
  // A hub that cannot go on leaves the tree with everything under it.
  auto dropHub = [&](const char* why, RETURN_CODE code) {
    EnumerationTrace("%s", why);
    ChildrenOf(parent).RemoveNode(hubNode);
    *nodeOut = nullptr;
    return code;
  };
  if (hub == nullptr) return dropHub("No hub device:  deleting node!\n", kGeneralFailure);
  _USB_DEVICE_SPEED hubSpeed = UsbHighSpeed;
  hub->GetDeviceSpeed(&hubSpeed);
  void* endpoint0 = hub->GetEP0Handle();
  RETURN_CODE result = 0;
  // A SuperSpeed hub must know its depth to pick its own digit from the route string when it
  // forwards packets, so this comes before any device behind it is addressed. A hub on a root port
  // gets 0.
  if (hubSpeed >= UsbSuperSpeed) {
    result = Control(endpoint0, kSetHubDepth, tier, 0, 0, nullptr);
    if (IsFailure(result)) return dropHub("Set Hub Depth failed:  deleting node!\n", result);
  }
  // Must be set before the ports are enumerated: EnumerateDevice derives the children's route
  // strings, their tier and the depth limit from it.
  hubNode->m_Depth = tier;
  unsigned char address = 0;
  if (IsFailure(hub->GetAddress(&address))) return dropHub("GetAddress failed:  deleting node!\n", kSetAddressFailed);
  unsigned short maxPacket = 0;
  if (RETURN_CODE r = hub->GetMaxPacketSize0(&maxPacket); IsFailure(r))
    return dropHub("GetMaxPacketSize0 failed:  deleting node!\n", r);
  // Alternate setting 1 of interface 0 gives the hub one transaction translator for each port. It
  // is selected only if the setting asks for it and the hub offers it.
  if (MultiTTEnumeration() && hub->IsMultiTT()) {
    result = Control(endpoint0, kSetInterface, 1, 0, 0, nullptr);
    if (IsFailure(result)) return dropHub("SetInterface failed:  deleting node!\n", result);
  }
  const uint32_t ports = hub->GetNoOfPorts();
  for (uint32_t port = 1; port <= ports; ++port)
    Control(endpoint0, kSetPortFeature, kFeaturePortPower, static_cast<uint16_t>(port), 0, nullptr);
  // One wait serves all ports, as they were powered together: four ports take 1 s with the default
  // time, not 4 s. A port that did not power up simply shows no device later.
  SleepMs(ConnectTimeMs());

  result = 0;
  bool redetected = false;
  for (uint32_t number = 1; number <= ports; ++number) {
    const auto port = static_cast<uint8_t>(number);
    const _USB_DEVICE_SPEED speed = DetectDeviceConnectedToHubPort(endpoint0, port, hubSpeed);
    if (speed == kNoDeviceSpeed) {
      EnumerationTrace("Port #%u - no device detected.\n", number);
      needsReEnumeration = false;
    } else {
      EnumerationTrace("Port #%u - has %s device.\n", number, SpeedName(speed));
      CDeviceNode* child = nullptr;
      // This recurses for a hub behind this hub. The root port number stays the same all the way
      // down, while address and port are those of the hub directly above the device.
      result = EnumerateDevice(hubNode, hub->GetRhubPortNumber(), address, port, speed, &child, needsReEnumeration,
                               configure, bNoSetAddress);
      // A device that fails takes its whole hub out of the tree, including children already
      // enumerated, and the remaining ports are not tried. With bNoSetAddress the loop goes on to
      // the next port.
      if (IsFailure(result) && !bNoSetAddress) {
        EnumerationTrace("COULDN'T ENUMERATE DEVICE ON PORT #%u: Deleting node.\n", number);
        ChildrenOf(parent).RemoveNode(hubNode);
        *nodeOut = nullptr;
        return result;
      }
      Refresh();
    }
    // This was the second round for the same port. A new request to enumerate again is dropped
    // here, so a port gets at most two rounds and the loop comes to an end.
    if (redetected) {
      redetected = false;
      needsReEnumeration = false;
    }
    if (needsReEnumeration) {
      SleepMs(50);
      // The old connection change is cleared first; after that the connection bit alone tells
      // whether the device is back.
      Control(endpoint0, kClearPortFeature, kFeatureCPortConnection, port, 0, nullptr);
      bool back = false;
      for (uint32_t poll = 0; poll < kHubReconnectPolls && !back; ++poll) {
        SleepMs(100);
        uint32_t status = 0;
        back = !IsFailure(ReadHubPortStatus(endpoint0, port, status)) && (status & kPortConnection);
      }
      if (back) {
        redetected = true;
        needsReEnumeration = false;
        // The loop's increment brings number back to the same port; for port 1 it goes to 0 and
        // then to 1 again.
        --number;  // the same port once more
      }
    } else if (result == kLinkHelperStop && bNoSetAddress) {
      // Keeps the early stop of one device from becoming the result of the whole hub.
      result = 0;
    }
  }
  *nodeOut = hubNode;
  return result;
}

// Status bits are in the low 16 bits and change bits in the high 16. The bytes 03 02 10 00 give
// 0x00100203: connected, enabled, low speed, with a reset change pending. status is written even
// if the request fails, so the result must be tested first.
RETURN_CODE CXHCITSInterface::ReadHubPortStatus(void* endpoint0, uint8_t port, uint32_t& status) {
  uint8_t bytes[4] = {};
  const RETURN_CODE result = Control(endpoint0, kGetPortStatus, 0, port, sizeof bytes, bytes);
  status = Le32(bytes);
  return result;
}

// The port's status once its reset is over; false when it cannot be read or
// the reset does not end in time (its speed bits do not yet tell the device's).
bool CXHCITSInterface::WaitForHubPortReset(void* endpoint0, uint8_t port, uint32_t& status) {
  if (IsFailure(ReadHubPortStatus(endpoint0, port, status))) return false;
  for (uint32_t poll = 0; (status & kPortResetting) && poll < kHubPortResetPolls; ++poll) {
    SleepMs(kHubPortResetPollMs);
    if (IsFailure(ReadHubPortStatus(endpoint0, port, status))) return false;
  }
  if (!(status & kPortResetting)) return true;
  GuiTraceF(7, "Port %u of the hub is still in reset: its device is not enumerated.\n", static_cast<uint32_t>(port));
  return false;
}

// Resets the port if needed and tells the speed of the device on it, or kNoDeviceSpeed. The speed
// bits count only after the reset, so the status is read afresh before they are used.
_USB_DEVICE_SPEED CXHCITSInterface::DetectDeviceConnectedToHubPort(void* endpoint0, uint8_t port,
                                                                   _USB_DEVICE_SPEED hubSpeed) {
  Control(endpoint0, kClearPortFeature, kFeatureCPortConnection, port, 0, nullptr);
  uint32_t status = 0;
  if (IsFailure(ReadHubPortStatus(endpoint0, port, status)) || !(status & kPortConnection)) return kNoDeviceSpeed;
  // A port that is already enabled, as a SuperSpeed port is after link training, is not reset
  // again.
  if (!(status & kPortEnable)) {
    Control(endpoint0, kSetPortFeature, kFeaturePortReset, port, 0, nullptr);
    SleepMs(50);
    if (!WaitForHubPortReset(endpoint0, port, status)) return kNoDeviceSpeed;
  }
  // The change bits shifted down: 0x10 is an ended reset and 0x20 an ended warm reset, each
  // cleared by its own feature number.
  const uint16_t change = static_cast<uint16_t>(status >> 16);
  if (change & 0x10) Control(endpoint0, kClearPortFeature, kFeatureCPortReset, port, 0, nullptr);
  if (change & 0x20) Control(endpoint0, kClearPortFeature, kFeatureCBhPortReset, port, 0, nullptr);
  if (IsFailure(ReadHubPortStatus(endpoint0, port, status)) || (status & kPortResetting)) return kNoDeviceSpeed;
  // Both bits are needed: the device may have been unplugged during the reset, or the port may not
  // have become enabled.
  if ((status & (kPortConnection | kPortEnable)) != (kPortConnection | kPortEnable)) return kNoDeviceSpeed;
  // The hub's speed must be tested first, because the same status bits mean different things on
  // SuperSpeed and USB 2 hubs.
  if (hubSpeed >= UsbSuperSpeedPlus && hubSpeed <= UsbSuperSpeedPlusGen2x2) return DetectSublinkSpeed(endpoint0, port);
  // Bits 10 to 12 hold the link speed on a SuperSpeed hub, where 0 is 5 Gbit/s; any other value is
  // refused.
  if (hubSpeed == UsbSuperSpeed) return ((status >> 10) & 7) == 0 ? UsbSuperSpeed : kNoDeviceSpeed;
  // On a USB 2 hub bit 9 means low speed and bit 10 high speed, and neither means full speed:
  // 0x0503 is a high-speed device, 0x0103 a full-speed one.
  if (status & 0x200) return UsbLowSpeed;
  if (status & 0x400) return UsbHighSpeed;
  return UsbFullSpeed;
}

// Combines two sources: the extended port status gives the sublink IDs and lanes in use, and the
// hub's own BOS says what each ID stands for. A request that fails or data that does not fit
// together gives kNoDeviceSpeed, with the reason traced.
_USB_DEVICE_SPEED CXHCITSInterface::DetectSublinkSpeed(void* endpoint0, uint8_t port) {
  const uint32_t level = 7;
  std::array<uint8_t, 8> extended{};
  // The value 2 asks for the extended form of 8 bytes: the usual port status comes first and the
  // extended one in bytes 4 to 7.
  RETURN_CODE result = Control(endpoint0, kGetPortStatus, 2, port, extended.size(), extended.data());
  if (IsFailure(result)) {
    GuiTraceF(level, "GetPortStatus(EXTENDED) failed: Status = 0x%08x.\n", static_cast<uint32_t>(result));
    return kNoDeviceSpeed;
  }
  const uint32_t extStatus = Le32(extended.data() + 4);
  std::array<uint8_t, 5> header{};
  result = Control(endpoint0, kGetDeviceDescriptor, 0x0F00, 0, header.size(), header.data());
  if (IsFailure(result)) {
    GuiTraceF(level, "Couldn't get BOS descriptor: Status = 0x%08x.\n", static_cast<uint32_t>(result));
    return kNoDeviceSpeed;
  }
  const uint16_t total = Le16(header.data() + 2);
  if (total < header.size()) {
    GuiTraceF(level, "Couldn't get full BOS descriptor (%d bytes): Status = 0x%08x.\n", total, 0u);
    return kNoDeviceSpeed;
  }
  std::vector<uint8_t> bos(total);
  result = Control(endpoint0, kGetDeviceDescriptor, 0x0F00, 0, total, bos.data());
  if (IsFailure(result)) {
    GuiTraceF(level, "Couldn't get full BOS descriptor (%d bytes): Status = 0x%08x.\n", total,
              static_cast<uint32_t>(result));
    return kNoDeviceSpeed;
  }
  const size_t valid = BytesRead(result, total);
  // The SuperSpeedPlus capability, read only inside its own bLength and the bytes read.
  const uint8_t* capability = nullptr;
  size_t capabilityLength = 0;
  // The walk starts behind the BOS header, at offset 5 or later. The loop condition keeps the
  // three bytes read in each step inside the valid data, and a length below 3 ends it, since a
  // length of 0 would never advance.
  for (size_t offset = std::max<size_t>(bos[0], 5); offset + 3 <= valid;) {
    const uint8_t length = bos[offset];
    if (length < 3 || offset + length > valid) break;
    if (bos[offset + 1] == 0x10 && bos[offset + 2] == 0x0A) {
      capability = bos.data() + offset;
      capabilityLength = length;
      break;
    }
    offset += length;
  }
  // The fixed part takes 12 bytes and the sublink attributes follow, so a shorter capability
  // cannot be used.
  if (capability == nullptr || capabilityLength < 12) {
    GuiTraceF(level, "Couldn't find SuperSpeedPlus Capability Descriptor.\n");
    return kNoDeviceSpeed;
  }
  const uint32_t declared = (Le32(capability + 4) & 0x1F) + 1;
  // The field holds the number of attributes less one, so 3 means four. The count is also held to
  // what the descriptor's length has room for: 28 bytes leave (28 - 12) / 4 = 4.
  const uint32_t count = std::min<uint32_t>(declared, static_cast<uint32_t>((capabilityLength - 12) / 4));
  const uint32_t rxId = extStatus & 0xF, txId = (extStatus >> 4) & 0xF;
  const uint8_t* rx = nullptr;
  const uint8_t* tx = nullptr;
  // Bit 7 of an attribute tells transmit from receive and the low four bits are its ID. The first
  // match in each direction is kept.
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* attribute = capability + 12 + 4 * i;
    const uint32_t value = Le32(attribute);
    const bool transmit = (value & 0x80) != 0;
    if (!transmit && rx == nullptr && (value & 0xF) == rxId) rx = attribute;
    if (transmit && tx == nullptr && (value & 0xF) == txId) tx = attribute;
  }
  if (rx == nullptr || tx == nullptr) {
    GuiTraceF(level, "Couldn't find Sublink ID: rx=%s, tx=%s.\n", rx ? "NOT NULL" : "NULL", tx ? "NOT NULL" : "NULL");
    return kNoDeviceSpeed;
  }
  const uint32_t rxValue = Le32(rx), txValue = Le32(tx);
  // The two attributes were looked up by separate IDs, so they can belong to different speeds; one
  // device speed can be given only if they agree.
  if ((rxValue & 0xF) != (txValue & 0xF)) {
    GuiTraceF(level, "Sublink Speed ID mismatch: rx=%d, tx=%d.\n", static_cast<int>(rxValue & 0xF),
              static_cast<int>(txValue & 0xF));
    return kNoDeviceSpeed;
  }
  const uint32_t rxProtocol = (rxValue >> 14) & 3, txProtocol = (txValue >> 14) & 3;
  if (rxProtocol != txProtocol) {
    GuiTraceF(level, "Link Protocol mismatch: rx=%d, tx=%d.\n", static_cast<int>(rxProtocol),
              static_cast<int>(txProtocol));
    return kNoDeviceSpeed;
  }
  // The lane field counts from zero. An extended status of 0x1155 has ID 5 in both directions and
  // 1 in bits 8 to 11, which means two lanes.
  const bool twoLanes = ((extStatus >> 8) & 0xF) == 1;
  // Protocol 0 is SuperSpeed and 1 SuperSpeedPlus. Protocol and lanes alone decide the result; the
  // bit rate in the attribute is not looked at.
  if (rxProtocol == 0) {
    GuiTraceF(level, twoLanes ? "SuperSpeedPlus parent: Device speed = UsbSuperSpeed gen1x2.\n"
                              : "SuperSpeedPlus parent: Device speed = UsbSuperSpeed.\n");
    return twoLanes ? UsbSuperSpeedPlusGen1x2 : UsbSuperSpeed;
  }
  if (rxProtocol == 1) {
    GuiTraceF(level, twoLanes ? "SuperSpeedPlus parent: Device speed = UsbSuperSpeedPlus gen2x2.\n"
                              : "SuperSpeedPlus parent: Device speed = UsbSuperSpeedPlus.\n");
    return twoLanes ? UsbSuperSpeedPlusGen2x2 : UsbSuperSpeedPlus;
  }
  GuiTraceF(level, "Invalid link protocol: %d.\n", static_cast<int>(rxProtocol));
  return kNoDeviceSpeed;
}

// ---------------------------------------------------------------- reset tests

RETURN_CODE CXHCITSInterface::EnumerateDeviceForResetTest(CPort* port, uint8_t rootPort, uint8_t hubPort,
                                                          _USB_DEVICE_SPEED speed, uint8_t stopAfter,
                                                          uint16_t& bcdUSB, uint32_t routeString,
                                                          UCharArrayPtr& bos) {
  SleepMs(100);
  tagXHCI_ENUMERATE record{};
  record.rootPort = rootPort;
  record.speed = static_cast<uint8_t>(speed);
  record.maxPacketSize0 = static_cast<uint16_t>(GetDefaultMaxPacketSize0(speed));
  // A port that is not a hub port, or a null one, gives null here and is treated as a root port;
  // its route string stays zero.
  auto* onHub = dynamic_cast<CHubPort*>(port);
  if (onHub != nullptr) {
    record.routeString = routeString;
    if ((speed == UsbLowSpeed || speed == UsbFullSpeed) && onHub->GetHubDevice() != nullptr) {
      record.ttPort = hubPort;
      record.ttHubSlotId = onHub->GetHubDevice()->GetSlotID();
    }
  }
  bool slotTaken = false;
  void* endpoint0 = nullptr;
  // Nothing of this enumeration outlives it.
  auto finish = [&](RETURN_CODE result) {
    // This runs on success as well as on failure, and the two tests let it be called at any stage.
    // The endpoint is closed before its slot is deleted.
    if (endpoint0 != nullptr) CloseEndPointHandle(endpoint0, 0, TS_USB_ENDPOINT_CONTROL);
    if (slotTaken) DeleteSlot(record.slotId);
    return result;
  };
  if (!m_pChannel->EnumerateGetSlotID(&record, kEnumerateRecordSize)) return finish(kEnableSlotError);
  slotTaken = true;
  if (!m_pChannel->EnumerateAllocInputContext(&record, kEnumerateRecordSize)) return finish(kInputContextError);
  if (!m_pChannel->EnumerateInitEPContext(&record, kEnumerateRecordSize)) return finish(kInitEndpointError);
  record.blockSetAddress = 1;
  if (!m_pChannel->EnumerateSetAddress(&record, kEnumerateRecordSize)) {
    EnumerationTrace("  ++  SET ADDRESS FAILED!\n");
    return finish(kSetAddressFailed);
  }
  // Opened with 8 bytes per packet, matching the 8-byte read that follows, which gets as far as
  // the device's real packet size.
  endpoint0 =
      OpenEndPointHandleXHCI(record.slotId, onHub != nullptr ? hubPort : rootPort, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 3);
  if (endpoint0 == nullptr) return finish(kInitEndpointError);
  record.endpoint0Handle = drvchannel::AddressOf(endpoint0);
  _USB_DEVICE_DESCRIPTOR descriptor{};
  RETURN_CODE result = Control(endpoint0, kGetDeviceDescriptor, 0x0100, 0, 8, &descriptor);
  if (IsFailure(result)) return finish(kInitEndpointError);
  // stopAfter 1 ends here with the result of the first read, 2 ends with 0 once the address is
  // set, and other values go on to the BOS. bcdUSB and bos are not touched by the two early ends.
  if (stopAfter == 1) return finish(result);

  // The real size goes into the record for the second address call; a reported 9 stands for 2^9 =
  // 512.
  record.maxPacketSize0 = descriptor.bMaxPacketSize0 == 9 ? 512 : descriptor.bMaxPacketSize0;
  record.blockSetAddress = 0;
  if (!m_pChannel->EnumerateSetAddress(&record, kEnumerateRecordSize)) {
    EnumerationTrace("  ++  SET ADDRESS FAILED!\n");
    return finish(kSetAddressFailed);
  }
  if (stopAfter == 2) return finish(0);

  SleepMs(10);
  if (speed == UsbFullSpeed) EvaluateContext(endpoint0, descriptor.bMaxPacketSize0);
  result = Control(endpoint0, kGetDeviceDescriptor, 0x0100, 0, sizeof descriptor, &descriptor);
  if (IsFailure(result)) return finish(result);
  // Handed out at once, so the caller has the release number even if a later step fails.
  bcdUSB = descriptor.bcdUSB;
  std::array<uint8_t, 9> configuration{};
  result = Control(endpoint0, kGetDeviceDescriptor, 0x0200, 0, configuration.size(), configuration.data());
  if (IsFailure(result)) return finish(result);
  result = Control(endpoint0, 0x0900, configuration[5], 0, 0, nullptr);
  if (IsFailure(result)) return finish(result);
  std::array<uint8_t, 5> header{};
  // The BOS is required here: a device that does not return one fails the enumeration, whereas
  // ScanBos only reports it.
  result = Control(endpoint0, kGetDeviceDescriptor, 0x0F00, 0, header.size(), header.data());
  if (IsFailure(result)) return finish(result);
  const uint16_t total = Le16(header.data() + 2);
  if (total < header.size()) return finish(kInsufficientData);
  // The buffer is replaced and zeroed before the read, so after a failed read the caller holds
  // zeros or partial data and must go by the result.
  bos.reset(new unsigned char[total]());
  result = Control(endpoint0, kGetDeviceDescriptor, 0x0F00, 0, total, bos.get());
  if (IsFailure(result)) return finish(result);
  // Only a complete BOS is accepted. A result with the warning bit is refused too, because it does
  // not tell how many bytes arrived. On success the result is the byte count.
  if ((result & 0x40000000) != 0 || result < total) return finish(kInsufficientData);
  return finish(result);
}
