// Configuration of a device that has its address, and the choice of the
// object that represents it: compliance test device, hub, HID device or a
// plain device.
#include <rigservices/device_node.h>
#include <rigservices/enumeration_tables.h>
#include <rigservices/hid_device.h>
#include <rigservices/hub_device.h>
#include <rigservices/test_device.h>
#include <rigservices/xhci_ts_interface.h>

#include <benchcore/AppState.h>
#include <benchcore/UIUpdate.h>
#include <platform/clock.h>

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "internal.h"

using namespace rigservices;
using namespace rigservices::enumeration;

namespace {

// The high byte is bRequest and the low byte bmRequestType: 0x0680 is request 6 with type 0x80,
// whose top bit makes Control() read from the device.
constexpr uint32_t kGetDescriptor = 0x0680;
constexpr uint32_t kSetConfiguration = 0x0900;
// A hub whose configuration shows no endpoint is asked this many times.
constexpr int kHubConfigurationReads = 3;

void Trace0(const char* text) { GuiTrace(text, 0); }

void PauseForDisplay() {
  kx::platform::SleepMs(CAppState::KXMinimumDisplayUpdateTime());
  CUIUpdate::DoUpdate(false, false);
}

// The length is little-endian in bytes 2 and 3: 0x20, 0x01 gives 0x0120, or 288 bytes. A device
// may report less than the 9-byte header itself, so both callers test for that before they size a
// buffer.
uint16_t TotalLength(const std::array<uint8_t, 9>& header) { return static_cast<uint16_t>(header[2] | header[3] << 8); }

}  // namespace

// *nodeOut must hold a node that already hangs in the parent's list. On success the node is tied
// to its device object. On failure after the null checks it is removed from the parent, *nodeOut
// becomes null and the result is kGeneralFailure, whichever request failed. Endpoint 0 and the
// slot are not released here on failure; EnumerateDevice does that.
RETURN_CODE CXHCITSInterface::ConfigureDevice(CDeviceNode* parent, uint8_t slot, CDeviceNode** nodeOut,
                                              uint32_t routeString, uint8_t rootPort, uint8_t hubAddress,
                                              uint8_t ttPort, _USB_DEVICE_SPEED speed, void* endpoint0,
                                              bool configure, uint8_t address) {
  if (nodeOut == nullptr) {
    Trace0("NULL device node address.  Configuration aborted.\n!");
    return kNullPointer;
  }
  if (*nodeOut == nullptr) {
    Trace0("No Device Node provided.  Configuration aborted.\n!");
    return kNullPointer;
  }
  if (parent == nullptr) {
    Trace0("NULL parent device node.  Configuration aborted.");
    return kNullPointer;
  }
  CDeviceNode* node = *nodeOut;
  node->SetDevice(nullptr);

  _USB_DEVICE_DESCRIPTOR descriptor{};
  std::array<uint8_t, 9> configuration{};
  CDeviceCaps caps{};
  CDevice* device = nullptr;
  RETURN_CODE result = 0;
  do {
    // A full-speed device may use 8, 16, 32 or 64 bytes per packet on endpoint 0. The first 8
    // bytes fit any of these and end with bMaxPacketSize0, so the endpoint context can be
    // corrected before the whole 18-byte descriptor is read.
    if (speed == UsbFullSpeed) {
      result = Control(endpoint0, kGetDescriptor, 0x0100, 0, 8, &descriptor);
      if (IsFailure(result)) {
        Trace0("Unable to get first 8 bytes of Device Descriptor of FS device.\n");
        break;
      }
      result = EvaluateContext(endpoint0, descriptor.bMaxPacketSize0);
      if (IsFailure(result)) {
        Trace0("EvaluateContext() failed for FS device.\n");
        break;
      }
    }
    result = Control(endpoint0, kGetDescriptor, 0x0100, 0, sizeof descriptor, &descriptor);
    if (IsFailure(result)) {
      Trace0("GetDescriptor(DEVICE) failed.\n");
      break;
    }
    // The 9-byte header of the first configuration is enough here: byte 5 is the value
    // SetConfiguration needs and byte 7 holds the attribute bits tested for remote wake below.
    result = Control(endpoint0, kGetDescriptor, 0x0200, 0, configuration.size(), configuration.data());
    if (IsFailure(result)) {
      Trace0("GetDescriptor(CONFIGURATION) failed.\n");
      break;
    }
    // Without configure the device stays in the addressed state, and the configuration value is
    // not saved in its object either.
    if (configure) {
      result = Control(endpoint0, kSetConfiguration, configuration[5], 0, 0, nullptr);
      if (IsFailure(result)) {
        Trace0("SetConfiguration() failed.\n");
        break;
      }
    }
    // The billboard class is told by the device class, whatever release the
    // device reports (a faulty one may report one without a BOS).
    if (descriptor.bDeviceClass == 0x11) caps.billboard = 1;
    // Releases above 2.00, such as 0x0201 or 0x0320, can have a BOS. A failed BOS read is only
    // reported and does not fail the configuration.
    if (descriptor.bcdUSB > 0x0200) ScanBos(endpoint0, descriptor, caps);
    CUIUpdate::DoUpdate(false, false);

    CHubDevice* hub = nullptr;
    // Class 9 in the device descriptor settles the matter at once. Otherwise CreateDevice looks
    // through the configurations and sets isHub when only an interface shows the hub; it returns
    // no device then, and the hub object is made in its place.
    if (descriptor.bDeviceClass == 9) {
      hub = CreateHubDevice(endpoint0, address, &descriptor, routeString, rootPort, hubAddress, ttPort, speed, slot,
                            false);
    } else {
      bool isHub = false;
      device = CreateDevice(endpoint0, address, &descriptor, routeString, rootPort, hubAddress, ttPort, speed, slot,
                            caps, isHub);
      if (isHub)
        hub = CreateHubDevice(endpoint0, address, &descriptor, routeString, rootPort, hubAddress, ttPort, speed,
                              slot, true);
      else if (device != nullptr)
        node->m_NodeType = DeviceNodeType(speed);
    }
    if (hub != nullptr) {
      // EnumerateDevice looks at this node type afterwards to decide whether to go on with the
      // ports of a hub.
      node->m_NodeType = HubNodeType(speed);
      if (configure) hub->SaveConfigValue(configuration[5]);
      // Bit 5 of bmAttributes is remote wake: 0xE0 gives 1 and 0xC0 gives 0. This assigns the
      // flag, so for a hub it replaces whatever CreateDevice merged into caps.
      caps.remoteWake = (configuration[7] & 0x20) != 0 ? 1 : 0;
      hub->SetDeviceType(caps);
      device = hub;
    } else if (device != nullptr) {
      device->SetDeviceType(caps);
      if (configure) device->SaveConfigValue(configuration[5]);
    }
  } while (false);

  if (device != nullptr) {
    // Node and device point at each other from here on; the tree walks in enumeration reach the
    // slot and route string through the node's device.
    device->SetDeviceNode(node);
    node->SetDevice(device);
    node->m_RouteString = routeString;
  } else {
    Trace0("No device:  deleting node!\n");
    // The node must not be used once it has left the list, so the caller gets a null pointer in
    // its place.
    if (parent->GetChildren() != nullptr) parent->GetChildren()->RemoveNode(node);
    node = nullptr;
    result = kGeneralFailure;
  }
  if (IsFailure(result)) {
    Trace0("Device configuration failed!\n");
    PauseForDisplay();
  }
  *nodeOut = node;
  return result;
}

// Reads the 5-byte BOS header for the total length, then the whole BOS, and passes it to
// ScanBosCapabilities. Failures are shown to the operator and leave caps as they are, apart from
// the billboard flag set from the device class.
void CXHCITSInterface::ScanBos(void* endpoint0, const _USB_DEVICE_DESCRIPTOR& device, CDeviceCaps& caps) {
  const bool billboard = device.bDeviceClass == 0x11;
  if (billboard) caps.billboard = 1;
  // The wording follows what is still unknown: for a device of the billboard class the message
  // leaves the billboard question out, since the class has already answered it.
  auto unable = [&](uint32_t length, RETURN_CODE status, bool header) {
    GuiTraceF(0, "GetDescriptor(BOS,%d bytes) failed. (Status=%08Xh)\n", static_cast<int>(length),
              static_cast<uint32_t>(status));
    const char* what = billboard ? " or whether it supports USB Type-C\u2122 Authentication."
                       : header  ? " or USB Type-C\u2122 Authenticaton, or whether it supports the Billboard class."
                                 : " or USB Type-C\u2122 Authenticaton, or whether it's supports the Billboard class.";
    GuiTraceF(0, "Unable to determine if device supports Power Delivery%s\n", what);
    kx::platform::SleepMs(CAppState::KXMinimumDisplayUpdateTime());
  };
  std::array<uint8_t, 5> header{};
  RETURN_CODE result = Control(endpoint0, kGetDescriptor, 0x0F00, 0, header.size(), header.data());
  if (IsFailure(result)) return unable(header.size(), result, true);
  const uint16_t total = static_cast<uint16_t>(header[2] | header[3] << 8);
  // A total below 5 cannot even cover the header, so there are no capabilities to scan.
  if (total < header.size()) return;
  std::vector<uint8_t> bos(total);
  result = Control(endpoint0, kGetDescriptor, 0x0F00, 0, total, bos.data());
  if (IsFailure(result)) return unable(total, result, false);
  // A plain result is the byte count: 22 of 40 limits the scan to 22 bytes. With the warning bit
  // 0x40000000 set there is no usable count, so all 40 bytes of the zero-filled buffer are
  // scanned.
  const size_t valid = result >= 0 && (result & 0x40000000) == 0 ? std::min<size_t>(result, total) : total;
  ScanBosCapabilities(bos.data(), valid, caps);
}

// Compliance devices are recognised first, from the device descriptor alone; only then are the
// configurations read. A null return has two meanings: with isHub true the caller must build a
// hub, with isHub false no device could be made.
CDevice* CXHCITSInterface::CreateDevice(void* endpoint0, uint8_t address, const _USB_DEVICE_DESCRIPTOR* descriptor,
                                        uint32_t routeString, uint8_t rootPort, uint8_t hubAddress, uint8_t ttPort,
                                        _USB_DEVICE_SPEED speed, uint8_t slot, CDeviceCaps& caps, bool& isHub) {
  isHub = false;
  if (descriptor == nullptr) return nullptr;
  auto testDevice = [&](const char* message) -> CDevice* {
    auto* device = new CTestDevice(this, address, descriptor, speed, routeString, rootPort, hubAddress, ttPort, slot,
                                   endpoint0);
    GuiTraceF(5, message, address);
    return device;
  };
  // The firmware table goes by speed, vendor and product, and a match there wins over the
  // classification below. Both ways return before a configuration is read, so caps stay untouched.
  if (SearchFWTable(speed, descriptor->idVendor, descriptor->idProduct) != FW_IMAGE_NONE)
    return testDevice("Current USB 2 Compliance Device Address:  %u\n");
  switch (ClassifyComplianceDevice(*descriptor)) {
    case ComplianceKind::Usb2: return testDevice("Current USB 2 Compliance Device Address:  %u\n");
    case ComplianceKind::SuperSpeed: return testDevice("Current SS Compliance Device Address:  %u\n");
    case ComplianceKind::None: break;
  }

  ConfigurationFinds finds;
  CDeviceCaps found{};
  // The index goes into the low byte of wValue, so two configurations are asked for as 0x0200 and
  // 0x0201. The first one that cannot be read ends the loop, but finds from earlier ones are kept.
  for (uint32_t index = 0; index < descriptor->bNumConfigurations; ++index) {
    std::array<uint8_t, 9> header{};
    const uint16_t wValue = static_cast<uint16_t>(0x0200 | index);
    RETURN_CODE result = Control(endpoint0, kGetDescriptor, wValue, 0, header.size(), header.data());
    if (IsFailure(result)) break;
    const uint16_t total = TotalLength(header);
    if (total < header.size()) break;
    std::vector<uint8_t> configuration(total);
    result = Control(endpoint0, kGetDescriptor, wValue, 0, total, configuration.data());
    const bool warning = (result & 0x40000000) != 0;
    // A count below the total ends the scan: 18 of 32 bytes is refused. A result with the warning
    // bit carries no count to compare, so that buffer is scanned as it is.
    if (IsFailure(result) || (!warning && result < total)) break;
    ScanConfiguration(configuration.data(), configuration.size(), *descriptor, found, finds);
  }
  // The flags found join those the caller already holds.
  const std::array<std::pair<uint8_t, uint8_t*>, 13> merge{{
      {found.remoteWake, &caps.remoteWake},     {found.powerDelivery, &caps.powerDelivery},
      {found.otg, &caps.otg},                   {found.video, &caps.video},
      {found.healthcare, &caps.healthcare},     {found.massStorageBot, &caps.massStorageBot},
      {found.attachedScsi, &caps.attachedScsi}, {found.cbaf, &caps.cbaf},
      {found.billboard, &caps.billboard},       {found.typeCAuth, &caps.typeCAuth},
      {found.acb, &caps.acb},                   {found.typeCBridge, &caps.typeCBridge},
      {found.audio3, &caps.audio3},
  }};
  // Flags are only set here, never cleared, so what ScanBos and the device class put into caps
  // survives a configuration scan that finds nothing.
  for (const auto& [value, flag] : merge)
    if (value) *flag = 1;
  // A hub interface takes precedence over a HID interface. No object exists yet at this point, so
  // nothing has to be undone.
  if (finds.hubInterface) {
    isHub = true;
    return nullptr;
  }
  CDevice* device = finds.hidInterface
                        ? static_cast<CDevice*>(new (std::nothrow) CHIDDevice(this, address, descriptor, speed,
                                                                              routeString, rootPort, hubAddress,
                                                                              ttPort, slot, endpoint0))
                        : new (std::nothrow) CDevice(this, address, descriptor, speed, routeString, rootPort,
                                                     hubAddress, ttPort, slot, endpoint0);
  if (device == nullptr) {
    Trace0("Device creation failed!\n");
    return nullptr;
  }
  GuiTraceF(5, "Current Device Address:  %u\n", address);
  tagTS_DEVICE_TYPE kind{};
  // ConfigureDevice calls SetDeviceType(caps) only after this function returns, so the type traced
  // here does not yet reflect the merged flags.
  device->GetDeviceType(kind);
  GuiTraceF(5, "DeviceType = %d\n", static_cast<int>(kind));
  return device;
}

// Finds the status-change endpoint in the first configuration, builds the hub object with it and
// checks that the endpoint opened. A null return leaves endpoint 0 and the slot to the
// enumeration. With hubInterface the endpoint search starts at the hub interface, not at the head
// of the configuration.
CHubDevice* CXHCITSInterface::CreateHubDevice(void* endpoint0, uint8_t address,
                                              const _USB_DEVICE_DESCRIPTOR* descriptor, uint32_t routeString,
                                              uint8_t rootPort, uint8_t hubAddress, uint8_t ttPort,
                                              _USB_DEVICE_SPEED speed, uint8_t slot, bool hubInterface) {
  _USB_ENDPOINT_DESCRIPTOR statusEndpoint{};
  _USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR companion{};
  bool haveEndpoint = false, haveCompanion = false;
  // Each continue below uses up one attempt, whether the read failed, the length was too small or
  // no endpoint was found; there is no pause between attempts.
  for (int attempt = 0; attempt < kHubConfigurationReads && !haveEndpoint; ++attempt) {
    std::array<uint8_t, 9> header{};
    if (IsFailure(Control(endpoint0, kGetDescriptor, 0x0200, 0, header.size(), header.data()))) continue;
    const uint16_t total = TotalLength(header);
    if (total < header.size()) continue;
    std::vector<uint8_t> configuration(total);
    const RETURN_CODE result = Control(endpoint0, kGetDescriptor, 0x0200, 0, total, configuration.data());
    if (IsFailure(result)) continue;
    const uint8_t* at = configuration.data();
    uint16_t remaining = total;
    if (hubInterface) {
      // The status-change endpoint is the first one after the hub interface.
      while ((at = FindDescriptorType(4, at, remaining)) != nullptr && !(at[0] >= 9 && at[5] == 0x09)) {
      }
      if (at == nullptr) continue;
    }
    const uint8_t* endpoint = FindDescriptorType(5, at, remaining);
    // The descriptor's own length must cover the structure, or the copy would take in bytes of
    // whatever follows it.
    if (endpoint == nullptr || endpoint[0] < sizeof statusEndpoint) continue;
    std::memcpy(&statusEndpoint, endpoint, sizeof statusEndpoint);
    haveEndpoint = true;
    // The companion must follow the endpoint directly. The first test makes its length and type
    // bytes readable, the second checks that it fits: with 13 bytes left, a 7-byte endpoint and a
    // 6-byte companion just do.
    if (speed >= UsbSuperSpeed && remaining >= endpoint[0] + sizeof companion) {
      const uint8_t* next = endpoint + endpoint[0];
      if (next[1] == 0x30 && next[0] >= sizeof companion && next[0] <= remaining - endpoint[0]) {
        std::memcpy(&companion, next, sizeof companion);
        haveCompanion = true;
      }
    }
  }
  if (!haveEndpoint) {
    Trace0("Failed to open hub status change endpoint.");
    return nullptr;
  }
  auto* hub = new CHubDevice(this, address, descriptor, &statusEndpoint, haveCompanion ? &companion : nullptr, speed,
                             routeString, rootPort, hubAddress, ttPort, slot, endpoint0);
  GuiTraceF(5, "Current Device Address:  %u\n", address);
  // A constructor cannot return a failure, so the hub is asked afterwards whether its
  // status-change endpoint opened.
  if (!hub->StatusChangeEndpointOpened()) {
    Trace0("Failed to open hub status change endpoint.");
    hub->DisownEP0AndSlot();  // the enumeration releases them itself
    delete hub;
    return nullptr;
  }
  return hub;
}
