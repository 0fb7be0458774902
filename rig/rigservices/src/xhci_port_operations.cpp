// Root-port features as if the root hub were a USB hub, re-enumeration of
// one root or hub port, descriptor-only reads and the enumeration of one
// device step by step.
#include <rigservices/device_node.h>
#include <rigservices/enumeration_tables.h>
#include <rigservices/hub_device.h>
#include <rigservices/xhci_ts_interface.h>

#include <platform/clock.h>

#include "internal.h"

using namespace rigservices;
using namespace rigservices::enumeration;
using namespace rigservices::portsc_bits;
using kx::platform::SleepMs;

namespace {

constexpr uint32_t kEnumerateRecordSize = static_cast<uint32_t>(drvchannel::kEnumerateRecordSize);
// Marks an empty hub port in the answer of DetectDeviceConnectedToHubPort; both hub paths test for
// it before they go on to enumerate.
constexpr _USB_DEVICE_SPEED kNoDeviceSpeed = static_cast<_USB_DEVICE_SPEED>(255);
constexpr uint32_t kFeatureForceLinkPmAccept = 30;
constexpr uint32_t kFeaturePortTest = 21, kFeatureU1Timeout = 23, kFeatureU2Timeout = 24;

// Ports count from 1 and each owns 16 bytes of registers, so port 1 lies at 0x400 and port 2 at
// 0x410. PORTPMSC follows 4 bytes later. Port 0 would fall outside the port registers.
tagRegSelector Portsc(uint8_t port) { return {drvchannel::kRegisterSpaceOperational, 0x3F0u + 16u * port}; }
tagRegSelector Portpmsc(uint8_t port) { return {drvchannel::kRegisterSpaceOperational, 0x3F4u + 16u * port}; }

void* HandleOf(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// The waiting loops sleep 100 ms between looks, so this allows about 15 seconds when a user is
// asked to plug in and about one second otherwise.
uint32_t Tries(bool prompting) { return prompting ? 150 : 10; }

CDeviceNodeList& ChildrenOf(CDeviceNode* parent) {
  // The list is created on first use, so callers can add or remove nodes without testing for it.
  // The parent itself must not be null.
  if (parent->GetChildren() == nullptr) parent->SetChildren(new CDeviceNodeList);
  return *parent->GetChildren();
}

// The transaction translator of a low- or full-speed device: the nearest
// high-speed hub above it and the port below that hub on the way down.
void FillTranslator(tagXHCI_ENUMERATE& record, const CDeviceNode* parent, uint8_t hubPort, _USB_DEVICE_SPEED speed) {
  if (speed != UsbLowSpeed && speed != UsbFullSpeed) return;
  // Follows the port by which each level hangs from the one above. For a device on port 2 of a
  // full-speed hub that sits on port 4 of a high-speed hub, the first step sets this to 4 and the
  // second records the high-speed hub's slot with port 4. The walk stops before the root node; if
  // no such hub is found, the record keeps its zeros.
  uint32_t below = hubPort;
  for (const CDeviceNode* node = parent; node != nullptr && node->m_pParent != nullptr; node = node->m_pParent) {
    if (node->m_NodeType == TS_HS_HUB && node->m_pDevice != nullptr) {
      record.ttHubSlotId = node->m_pDevice->GetSlotID();
      record.ttPort = static_cast<uint8_t>(below);
      return;
    }
    below = node->m_PortNumber;
  }
}

}  // namespace

// ---------------------------------------------------------------- features

RETURN_CODE CXHCITSInterface::HcSetPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR feature, uint8_t value,
                                               uint8_t option) {
  const auto selector = static_cast<uint32_t>(feature);
  // Reported as success without touching a register, here and when clearing.
  if (selector == kFeatureForceLinkPmAccept) return 0;
  // Port test and the U1 and U2 timeouts live in PORTPMSC; the remaining selectors go through
  // PORTSC below.
  if (selector == kFeaturePortTest || selector == kFeatureU1Timeout || selector == kFeatureU2Timeout) {
    uint32_t pmsc = 0;
    const RETURN_CODE read = ReadRegisterUL(Portpmsc(port), pmsc);
    if (IsFailure(read)) return read;
    if (selector == kFeaturePortTest) pmsc = (pmsc & 0x0FFFFFFFu) | (static_cast<uint32_t>(value & 0xF) << 28);
    // Each timeout replaces its own byte and bit 16 and keeps the other timeout. U1 with value
    // 0x7F and option 1 turns 0x2000 into 0x1207F, so the U2 byte 0x20 survives.
    if (selector == kFeatureU1Timeout) pmsc = (pmsc & 0xFFFEFF00u) | value | ((option & 1u) << 16);
    if (selector == kFeatureU2Timeout)
      pmsc = (pmsc & 0xFFFE00FFu) | (static_cast<uint32_t>(value) << 8) | ((option & 1u) << 16);
    return WriteRegister(Portpmsc(port), pmsc);
  }
  uint32_t v = 0;
  const RETURN_CODE read = ReadRegisterUL(Portsc(port), v);
  if (IsFailure(read)) return read;
  // PORTSC mixes plain bits with change bits that are cleared by writing one and an enable bit
  // that a written one turns off. The value is therefore built for the selector instead of being
  // written back as read. No value means an unsupported selector, and the register stays
  // untouched.
  const std::optional<uint32_t> written = PortscForSetFeature(selector, v, value);
  if (!written) return kNotSupported;
  const RETURN_CODE result = WriteRegister(Portsc(port), *written);
  ReadRegisterUL(Portsc(port), v);
  return result;
}

RETURN_CODE CXHCITSInterface::HcSetPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR feature,
                                               tagTS_TEST_MODE_SELECTOR testMode,
                                               tagTS_PORT_INDICATOR_MODE indicator) {
  // The test mode travels as value and the indicator as option, so for a U1 or U2 timeout the
  // indicator's low bit lands in bit 16.
  return HcSetPortFeature(port, feature, static_cast<uint8_t>(testMode), static_cast<uint8_t>(indicator));
}

RETURN_CODE CXHCITSInterface::HcClearPortFeature(uint8_t port, tagFW_HUB_PORT_FEATURE_SELECTOR feature) {
  const auto selector = static_cast<uint32_t>(feature);
  if (selector == kFeatureForceLinkPmAccept) return 0;
  uint32_t v = 0;
  const RETURN_CODE read = ReadRegisterUL(Portsc(port), v);
  if (IsFailure(read)) return read;
  // There is no PORTPMSC branch on the clearing side, so test and timeout selectors also reach
  // this helper, which decides whether they are supported.
  const std::optional<uint32_t> written = PortscForClearFeature(selector, v);
  if (!written) return kNotSupported;
  const RETURN_CODE result = WriteRegister(Portsc(port), *written);
  ReadRegisterUL(Portsc(port), v);
  return result;
}

// ---------------------------------------------------------------- re-enumeration

RETURN_CODE CXHCITSInterface::ReEnumerateHostPort(CDeviceNode* root, uint8_t port, bool configure,
                                                  CDeviceNode** nodeOut, bool skipReset, bool warmReset) {
  if (root == nullptr || nodeOut == nullptr) return kNullPointer;
  *nodeOut = nullptr;
  const uint32_t tries = Tries(PromptUserDuringConnect());
  if (!skipReset) PortFunction(port, warmReset ? drvchannel::kPortFunctionWarmReset : drvchannel::kPortFunctionReset);
  uint32_t v = 0;
  for (uint32_t attempt = 0;; ++attempt) {
    // Set anew on each pass, so the last look decides the error: a port that cannot be read ends
    // as kPortStatusError, a readable one without a device as kNoDeviceConnected.
    RETURN_CODE pending = kPortStatusError;
    if (ReadPortsc(port, v)) {
      if ((v & kLinkStateChange) && LinkState(v) == 6) {  // SS.Inactive needs a warm reset
        PortFunction(port, drvchannel::kPortFunctionWarmReset);
        SleepMs(110);
        ReadPortsc(port, v);
      }
      bool reset = false;
      // A USB 2 port becomes enabled only through a reset. The status is read again afterwards,
      // because the test below must see the state after the reset.
      if ((v & kConnected) && !(v & kEnabled)) {
        PortFunction(port, drvchannel::kPortFunctionReset);
        SleepMs(100);
        ReadPortsc(port, v);
        reset = true;
      }
      if ((v & kConnected) && (v & kEnabled)) break;
      pending = kNoDeviceConnected;
      // A device that is still not enabled after its reset ends the attempt at once; the long wait
      // is only for ports that are empty or cannot be read.
      if (reset) return pending;
    }
    if (attempt == tries) return pending;
    SleepMs(100);
  }
  // Change bits 17 to 22 that read as one are written back as one, which clears them. The mask
  // drops bit 1, since writing one there would disable the port, and bits 4 and 31, which would
  // start another reset.
  PortFunction(port, drvchannel::kPortFunctionWritePortsc, v & 0x4E7FFFE8u);
  SleepMs(10);
  ReadPortsc(port, v);
  const _USB_DEVICE_SPEED speed = SpeedFromPortSpeedId(SpeedId(v));
  bool needsReEnumeration = false;
  // Directly below the root, the same number serves as root port and as port on the parent, and
  // hub address 0 means that there is no hub between.
  const RETURN_CODE result = EnumerateDevice(root, port, 0, port, speed, nodeOut, needsReEnumeration, configure, false);
  // A device that asked to be enumerated again and did not come back whole is
  // waited for, reset and left for the caller to enumerate.
  if (result != 0 && needsReEnumeration) AwaitRootPortReconnect(port);
  return result;
}

RETURN_CODE CXHCITSInterface::ReEnumerateHubPort(CDeviceNode* hubNode, uint8_t port, bool configure,
                                                 CDeviceNode** nodeOut, bool skipReset, bool warmReset) {
  if (hubNode == nullptr || nodeOut == nullptr) return kNullPointer;
  *nodeOut = nullptr;
  // The cast gives null for a node without a device as well as for a device that is not a hub, so
  // both end in kGeneralFailure.
  auto* hub = dynamic_cast<CHubDevice*>(hubNode->GetDevice());
  if (hub == nullptr) return kGeneralFailure;
  void* endpoint0 = hub->GetEP0Handle();
  if (endpoint0 == nullptr) return kInitEndpointError;
  unsigned char address = 0;
  unsigned short maxPacket = 0;
  _USB_DEVICE_SPEED hubSpeed = UsbHighSpeed;
  if (IsFailure(hub->GetAddress(&address))) return kSetAddressFailed;
  if (RETURN_CODE r = hub->GetMaxPacketSize0(&maxPacket); IsFailure(r)) return r;
  if (RETURN_CODE r = hub->GetDeviceSpeed(&hubSpeed); IsFailure(r)) return r;
  const uint32_t tries = Tries(PromptUserDuringConnect());
  if (!skipReset) {
    if (warmReset) {
      EnumerationTrace("Issue warm reset on port #%d.\n", port);
      // The request word holds bmRequestType in the low byte and bRequest in the high byte: 0x23
      // and 3 are SET_FEATURE on a hub port. Feature 28 is the warm reset, 4 the ordinary one.
      Control(endpoint0, 0x0323, 28, port, 0, nullptr);
    } else {
      EnumerationTrace("Issue hot reset on port #%d.\n", port);
      Control(endpoint0, 0x0323, 4, port, 0, nullptr);
    }
  }
  // Port power is requested even when the reset is skipped, because a port without power would
  // never show its device.
  Control(endpoint0, 0x0323, 8, port, 0, nullptr);
  _USB_DEVICE_SPEED speed = kNoDeviceSpeed;
  for (uint32_t attempt = 0;; ++attempt) {
    speed = DetectDeviceConnectedToHubPort(endpoint0, port, hubSpeed);
    if (speed != kNoDeviceSpeed) break;
    EnumerationTrace("No device detected on port #%d after reenumeration!\n", port);
    // The test follows the look at the port, so the port is examined tries + 1 times, 11 for a
    // count of 10.
    if (attempt == tries) return kNoDevice;
    SleepMs(100);
  }
  bool needsReEnumeration = false;
  // The root port is the one the whole hub chain hangs from, while the address and port describe
  // the hub directly above the device.
  return EnumerateDevice(hubNode, hub->GetRhubPortNumber(), address, port, speed, nodeOut, needsReEnumeration,
                         configure, false);
}

// ---------------------------------------------------------------- descriptor only

RETURN_CODE CXHCITSInterface::GetDescriptorOnlyOnHostPort(uint8_t port, CDeviceNode* root) {
  // Unlike re-enumeration this does not wait for a device: the port is read once, reset at most
  // once, and an empty port fails immediately.
  if (root == nullptr) return kNullPointer;
  uint32_t v = 0;
  if (!ReadPortsc(port, v)) return kPortStatusError;
  if (!(v & kConnected)) return kNoDeviceConnected;
  if (!(v & kEnabled)) {
    PortFunction(port, drvchannel::kPortFunctionReset);
    SleepMs(100);
    if (!ReadPortsc(port, v)) return kPortStatusError;
    if ((v & (kConnected | kEnabled)) != (kConnected | kEnabled)) return kNoDeviceConnected;
  }
  _SingleStepEnum step{};
  // The parent has to be set before the first step, which fills in the other fields but refuses a
  // null parent.
  step.parent = root;
  RETURN_CODE result = SingleStepConnectDeviceInit(step, port, 0, 0, SpeedFromPortSpeedId(SpeedId(v)), 0);
  if (IsFailure(result)) return result;
  result = SingleStepConnectDeviceGetEP0(step, nullptr);
  // The first step removes its own node when it fails. This one leaves the node in the tree, so
  // the caller has to take it out.
  if (IsFailure(result)) {
    ChildrenOf(root).RemoveNode(step.node);  // the failed step gave its slot back
    return result;
  }
  // After this point the node and its device stay below the root, even if the descriptor read
  // fails, so a later lookup by port can find them.
  return SingleStepConnectDeviceGetDescriptor(step);
}

RETURN_CODE CXHCITSInterface::GetDescriptorOnlyOnHubPort(CDevice* device, uint8_t port) {
  auto* hub = dynamic_cast<CHubDevice*>(device);
  if (hub == nullptr) return kGeneralFailure;
  void* endpoint0 = hub->GetEP0Handle();
  if (endpoint0 == nullptr) return kInitEndpointError;
  unsigned char address = 0;
  unsigned short maxPacket = 0;
  _USB_DEVICE_SPEED hubSpeed = UsbHighSpeed;
  if (RETURN_CODE r = hub->GetAddress(&address); IsFailure(r)) return r;
  if (RETURN_CODE r = hub->GetMaxPacketSize0(&maxPacket); IsFailure(r)) return r;
  if (RETURN_CODE r = hub->GetDeviceSpeed(&hubSpeed); IsFailure(r)) return r;
  CDeviceNode* hubNode = hub->GetDeviceNode();
  if (hubNode == nullptr) return kNullPointer;
  const _USB_DEVICE_SPEED speed = DetectDeviceConnectedToHubPort(endpoint0, port, hubSpeed);
  if (speed == kNoDeviceSpeed) {
    EnumerationTrace("No device detected on port #%d so not getting descriptor!\n", port);
    return kNoDeviceConnected;
  }
  _SingleStepEnum step{};
  step.parent = hubNode;
  const uint32_t depth = hub->GetHubDepth();
  // Each hub tier owns four bits of the route. A device on port 3 of a hub with depth 1 and route
  // 0x2 gets 0x32. The route has room for five tiers, so from depth 5 on the hub's route is passed
  // on unchanged.
  const uint32_t route = depth < 5 ? (static_cast<uint32_t>(port & 0xF) << (4 * depth)) | hub->GetRouteString()
                                   : hub->GetRouteString();
  RETURN_CODE result = SingleStepConnectDeviceInit(step, hub->GetRhubPortNumber(), address, port, speed, route);
  if (IsFailure(result)) return result;
  result = SingleStepConnectDeviceGetEP0(step, nullptr);
  if (IsFailure(result)) {
    ChildrenOf(hubNode).RemoveNode(step.node);  // the failed step gave its slot back
    return result;
  }
  return SingleStepConnectDeviceGetDescriptor(step);
}

// ---------------------------------------------------------------- single steps

RETURN_CODE CXHCITSInterface::SingleStepInitHostPorts(CDeviceNode** rootOut) {
  if (rootOut == nullptr) return kNullPointer;
  *rootOut = nullptr;
  // The listener is dropped before either way of initialising the controller.
  m_pInterruptListener.reset();
  if (m_bPrimitiveMode) return InitialisePrimitiveController();
  if (!m_pChannel->HCInit()) return kHostInitializationError;
  auto* root = new CDeviceNode;
  root->m_NodeType = TS_ROOT_NODE;
  root->m_Address = 0;
  *rootOut = root;
  uint32_t ports = 0;
  GetNumberOfHCPorts(ports);
  // The counter is wider than a port number on purpose: with 255 ports an 8-bit counter would wrap
  // to 0 and the loop would not end.
  for (uint32_t number = 1; number <= ports && number <= 0xFF; ++number)
    if (!PortFunction(static_cast<uint8_t>(number), drvchannel::kPortFunctionPowerUp)) return kPortFunctionError;
  SleepMs(100);
  for (uint32_t number = 1; number <= ports && number <= 0xFF; ++number) {
    const auto port = static_cast<uint8_t>(number);
    uint32_t v = 0;
    ReadPortsc(port, v);
    GuiTraceF(1, "Before resets on port %d: 0x%08X.\n", port, v);
    // The mask drops the enable and reset bits, so 0x00200E03 shrinks to 0xE00 before the reset
    // change bit is added to acknowledge it. The write is skipped while a reset is still running.
    if (!(v & kReset)) PortFunction(port, drvchannel::kPortFunctionWritePortsc, (v & 0x4E5FFFE8u) | kResetChange);
    // Read again so that the next write is built from the state this one left, not from change
    // bits already acknowledged.
    ReadPortsc(port, v);
    GuiTraceF(1, "After C_RESET on port %d: 0x%08X.\n", port, v);
    if (!(v & kWarmReset))
      PortFunction(port, drvchannel::kPortFunctionWritePortsc, (v & 0x4E77FFE8u) | kWarmResetChange);
    ReadPortsc(port, v);
    GuiTraceF(1, "After C_BH_RESET on port %d: 0x%08X.\n", port, v);
  }
  return 0;
}

RETURN_CODE CXHCITSInterface::SingleStepConnectDeviceInit(_SingleStepEnum& step, uint8_t rootPort, uint8_t hubAddress,
                                                          uint8_t hubPort, _USB_DEVICE_SPEED speed,
                                                          uint32_t routeString) {
  step.rootPort = rootPort;
  step.hubAddress = hubAddress;
  step.hubPort = hubPort;
  step.speed = speed;
  step.node = nullptr;
  step.spareRootPort = 0;
  SleepMs(100);
  if (step.parent == nullptr) return kNullPointer;
  CDeviceNode* node = ChildrenOf(step.parent).AddNode();
  if (node == nullptr) return kMemoryAllocationError;
  // Only the root node has no parent. Below it the root port names the node and the route is 0, so
  // callers there may pass 0 as the hub port.
  const bool underRoot = step.parent->m_pParent == nullptr;
  node->m_PortNumber = underRoot ? rootPort : hubPort;
  node->m_pParent = step.parent;
  step.node = node;
  tagXHCI_ENUMERATE& record = step.record;
  // Cleared before filling, so nothing from an earlier device remains and the translator fields
  // are zero unless a hub is found.
  record = {};
  record.rootPort = rootPort;
  record.speed = static_cast<uint8_t>(speed);
  // Only a starting value chosen by speed; the real size is known once the descriptor has been
  // read.
  record.maxPacketSize0 = static_cast<uint16_t>(GetDefaultMaxPacketSize0(speed));
  record.routeString = underRoot ? 0 : routeString;
  if (!underRoot) FillTranslator(record, step.parent, hubPort, speed);
  record.hubFlag = 0;
  // A failed start leaves no empty node behind.
  auto fail = [&](RETURN_CODE code) {
    ChildrenOf(step.parent).RemoveNode(node);
    step.node = nullptr;
    return code;
  };
  // The slot comes first because the input context belongs to it. If this call fails there is no
  // slot to give back, whereas the next failure has to delete it.
  if (!m_pChannel->EnumerateGetSlotID(&record, kEnumerateRecordSize)) return fail(kEnableSlotError);
  if (!m_pChannel->EnumerateAllocInputContext(&record, kEnumerateRecordSize)) {
    DeleteSlot(record.slotId);
    return fail(kInputContextError);
  }
  return 0;
}

RETURN_CODE CXHCITSInterface::SingleStepConnectDeviceGetEP0(_SingleStepEnum& step, CDevice** device) {
  if (device != nullptr) *device = nullptr;
  // Needs the node and record left by SingleStepConnectDeviceInit. Each failure after this check
  // deletes the slot but leaves the node without a device, for the caller to remove.
  if (step.node == nullptr) return kNullPointer;
  tagXHCI_ENUMERATE& record = step.record;
  if (!m_pChannel->EnumerateInitEPContext(&record, kEnumerateRecordSize)) {
    DeleteSlot(record.slotId);
    return kInitEndpointError;
  }
  // With the block flag the controller prepares the slot but sends no SET_ADDRESS, so the device
  // still answers at address 0 and its descriptor can be read first.
  // SingleStepConnectDeviceAddressDevice later repeats the command without the flag.
  record.blockSetAddress = 1;
  if (!m_pChannel->EnumerateSetAddress(&record, kEnumerateRecordSize)) {
    DeleteSlot(record.slotId);
    return kSetAddressFailed;
  }
  step.node->m_Address = record.deviceAddress;
  const bool underRoot = step.parent == nullptr || step.parent->m_pParent == nullptr;
  void* endpoint0 = OpenEndPointHandleXHCI(record.slotId, underRoot ? step.rootPort : step.hubPort, 0, 0, 0,
                                           record.maxPacketSize0, 0, 0, 0, 0, 0, 0, 3);
  if (endpoint0 == nullptr) {
    DeleteSlot(record.slotId);
    return kInitEndpointError;
  }
  // Later steps receive only the step, so they find the endpoint through the record; a nonzero
  // handle also keeps the address step from opening a second one.
  record.endpoint0Handle = drvchannel::AddressOf(endpoint0);
  auto* made = new CDevice(this, record.deviceAddress, &step.descriptor, step.speed, record.routeString, step.rootPort,
                           step.hubAddress, step.hubPort, record.slotId, endpoint0);
  made->SetDeviceNode(step.node);
  step.node->SetDevice(made);
  // This is the same object the node now points to, not a separate one.
  if (device != nullptr) *device = made;
  return 0;
}

RETURN_CODE CXHCITSInterface::SingleStepConnectDeviceGetDescriptor(_SingleStepEnum& step) {
  // Cleared first, so a failed read cannot leave an earlier device's values to be taken for this
  // one's.
  step.descriptor = {};
  const RETURN_CODE result =
      Control(HandleOf(step.record.endpoint0Handle), 0x0680, 0x0100, 0, sizeof step.descriptor, &step.descriptor);
  return IsFailure(result) ? kDeviceDescriptorError : 0;
}

RETURN_CODE CXHCITSInterface::SingleStepConnectDeviceEvaluateContextForMaxPacketSize(_SingleStepEnum& step) {
  // Run this after the descriptor has been read, since a cleared descriptor would set the size to
  // 0. With 8 in the record and 64 in the descriptor, the record becomes 64 and the controller is
  // told; equal sizes need no command.
  if (step.descriptor.bMaxPacketSize0 == step.record.maxPacketSize0) return 0;
  step.record.maxPacketSize0 = step.descriptor.bMaxPacketSize0;
  const RETURN_CODE result = EvaluateContext(HandleOf(step.record.endpoint0Handle), step.record.maxPacketSize0);
  return IsFailure(result) ? kEvaluateContextFailed : 0;
}

RETURN_CODE CXHCITSInterface::SingleStepConnectDeviceEvaluateContextForHub(_SingleStepEnum& step) {
  // The hub fields of the record must be filled in beforehand, as the first step sets hubFlag to
  // 0.
  return SetHubParameters(&step.record) < 0 ? kEvaluateContextFailed : 0;
}

RETURN_CODE CXHCITSInterface::SingleStepConnectDeviceAddressDevice(_SingleStepEnum& step) {
  tagXHCI_ENUMERATE& record = step.record;
  // Without the block flag the controller now sends SET_ADDRESS to the device itself.
  record.blockSetAddress = 0;
  if (!m_pChannel->EnumerateSetAddress(&record, kEnumerateRecordSize)) {
    DeleteSlot(record.slotId);
    return kSetAddressFailed;
  }
  // USB grants a device 2 ms to settle on its new address before it must answer there.
  SleepMs(10);
  if (step.node != nullptr) {
    // The blocked command ran before the device had its address, so node and device both take the
    // value from this one.
    step.node->m_Address = record.deviceAddress;
    if (CDevice* device = step.node->GetDevice()) device->SetAddressRaw(record.deviceAddress);
  }
  if (record.hubFlag) SetHubParameters(&record);
  // Zero means that no earlier step opened endpoint 0 for this record; otherwise the existing
  // handle stays in use.
  if (record.endpoint0Handle == 0) {
    void* endpoint0 = OpenEndPointHandleXHCI(record.slotId, step.spareRootPort, 0, 0, 0, record.maxPacketSize0, 0, 0,
                                             0, 0, 0, 0, 3);
    if (endpoint0 == nullptr) {
      DeleteSlot(record.slotId);
      return kInitEndpointError;
    }
    record.endpoint0Handle = drvchannel::AddressOf(endpoint0);
  }
  return 0;
}

RETURN_CODE CXHCITSInterface::SingleStepConnectUpdateNode(_SingleStepEnum& step) {
  if (step.node == nullptr || step.node->GetDevice() == nullptr) return kGeneralFailure;
  CDevice* device = step.node->GetDevice();
  step.node->m_RouteString = device->GetRouteString() >> 4;
  step.node->m_Depth = device->GetHubDepth();
  // FillTranslator looks for this type when it walks up the tree, so a hub needs it set before
  // devices below it are started.
  step.node->m_NodeType = step.record.hubFlag ? HubNodeType(step.speed) : DeviceNodeType(step.speed);
  return 0;
}

RETURN_CODE CXHCITSInterface::SingleStepUpdateDeviceInstanceToHub(_SingleStepEnum& step, CDevice** device) {
  if (step.node == nullptr || step.node->GetDevice() == nullptr) return kGeneralFailure;
  CDevice* old = step.node->GetDevice();
  // The hub is built around the same slot and endpoint handle, so the connection carries on
  // without addressing the device again.
  auto* hub = new CHubDevice(this, static_cast<uint8_t>(step.record.deviceAddress), &step.descriptor, step.speed,
                             step.record.routeString, step.rootPort, step.hubAddress, step.hubPort, step.record.slotId,
                             old->GetEP0Handle(), step.record.hubPortCount);
  // State and saved configuration are copied while the old object still exists; the constructor is
  // not given them.
  hub->SetDeviceState(old->GetDeviceState());
  hub->SaveConfigValue(old->GetSavedConfigValue());
  old->DisownEP0AndSlot();  // the hub takes both over
  // Any pointer to the old device, such as the one handed out by SingleStepConnectDeviceGetEP0, is
  // invalid from here on; callers must switch to the hub returned below.
  delete old;
  hub->SetDeviceNode(step.node);
  step.node->SetDevice(hub);
  if (device != nullptr) *device = hub;
  return 0;
}
