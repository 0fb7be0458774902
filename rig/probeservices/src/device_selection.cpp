// The device list of a kind of suite, the choice of the device under test and
// the device report.
#include "probeservices/device_selection.h"

#include "probeservices/names.h"
#include "probeservices/suite_steps.h"
#include "probeservices/xhci_helper.h"

#include "log_lines.h"

#include <benchcore/AppState.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <desckit/debug_caps.h>
#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/hub_device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include <algorithm>
#include <initializer_list>
#include <string>

using namespace probeservices;

// Collects the devices and hubs a kind of test can run on, settles on one of them and reports its
// speed, topology and descriptors. The list functions walk the test services, devices first and
// then hubs, and pass each object through NoteSpeed and an Admits check. The caller hands such a
// list to the prompt function, which takes a device matching the given IDs or asks the user. Entry
// numbers follow the list order, moved up by one where a host port entry leads. The list does not
// own its devices: the deleter here frees the vector alone.
void DeviceListDeleter::operator()(std::vector<CDevice*>* list) const {
  if (list == nullptr) return;
  list->clear();
  delete list;
}

namespace {

// Compared with >=, so a protocol of 0x0300, 0x0310 or 0x0320 counts as USB 3 and 0x0210 does not.
constexpr uint32_t kUsb3Release = 0x0300;
// Start value of the index: if nothing writes to it, the value still stands after the prompt and
// is read as no selection.
constexpr uint32_t kNoChoice = 0xFFFFFFFFu;

bool IsOneOf(uint8_t kind, std::initializer_list<uint8_t> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}
bool IsUsb3Kind(uint8_t kind) { return IsOneOf(kind, {11, 12, 14, 16, 32, 33}); }
// A strict kind gets no fallback: its devices must pass one of the release checks in the Admits
// functions. Kinds 32 and 33 are USB 3 kinds but not strict, so the fallback stays open to them.
bool IsSpeedStrict(uint8_t kind) { return IsOneOf(kind, {0, 1, 11, 12, 14, 16}); }
bool WalksDevices(uint8_t kind) { return !IsOneOf(kind, {1, 12, 14, 16, 24}); }
// No kind is in both this exclusion list and the one in WalksDevices, so at least one of the two
// walks runs for each kind.
bool WalksHubs(uint8_t kind) { return !IsOneOf(kind, {2, 3, 4, 5, 9, 10, 25}); }
// For these kinds entry 0 is the host port and device i sits at entry i + 1. ChoiceEntries,
// AutomaticChoice and the prompt function must agree on this.
bool HasHostPortEntry(uint8_t kind) { return kind == KX_TEST_TYPE_LINK || kind == KX_TEST_TYPE_TYPEC_FUNCTIONAL; }
bool IsEnhancedSpeed(_USB_DEVICE_SPEED speed) { return speed >= 3 && speed <= 6; }

bool PassesClassRule(CDevice& device, uint8_t kind) {
  switch (kind) {
    case 2: return device.IsHIDDevice();
    case 3: return device.IsOTGDevice();
    case 4: return device.IsBOTDevice();
    case 5: return device.IsUVCDevice();
    case 9: return device.IsPHDCDevice();
    case 10: return device.IsUASPDevice();
    case 19: return device.IsBillboardDevice();
    case 22: return device.IsUSBTypeCBridgeDevice();
    case 23: return device.IsTypeCAuthDevice() || device.IsACBDevice();
    case 25: return device.IsUAC3Device();
    case 33: return device.IsTestDevice();
    default: return true;
  }
}

// The order of the checks matters. A device below 0x0300 is taken for the USB 2 device kind
// without a class rule. A 0x0320 device with kind 11 passes the second check, as that kind has no
// class rule. What is left must be of a kind that is not strict and must pass the rule.
bool AdmitsDevice(CDevice& device, uint8_t kind) {
  const bool usb3Release = device.GetUSBProtocol() >= kUsb3Release;
  if (!usb3Release && kind == KX_TEST_TYPE_USB2_DEVICE) return true;
  if (usb3Release && IsUsb3Kind(kind)) return PassesClassRule(device, kind);
  return !IsSpeedStrict(kind) && PassesClassRule(device, kind);
}

// The kinds in the switch are settled without a look at the release. Kind 33 refuses each hub, yet
// its hubs are still walked, so they count in the speed flags though none is listed.
bool AdmitsHub(CDevice& hub, uint8_t kind) {
  switch (kind) {
    case 18:
    case 24: return true;
    case 19: return hub.IsBillboardDevice();
    case 22: return hub.IsUSBTypeCBridgeDevice();
    case 23: return hub.IsTypeCAuthDevice() || hub.IsACBDevice();
    case 33: return false;
    default: break;
  }
  const bool usb3Release = hub.GetUSBProtocol() >= kUsb3Release;
  if (usb3Release && IsUsb3Kind(kind)) return true;
  if (!usb3Release && (kind == KX_TEST_TYPE_USB2_DEVICE || kind == KX_TEST_TYPE_USB2_HUB)) return true;
  return !IsSpeedStrict(kind);
}

// Reads the speed and sets the seen flags; false for a device whose speed
// cannot be read (left out of the list and of the flags).
bool NoteSpeed(CXhciHelper& helper, CDevice& device, bool& usb2Seen, bool& enhancedSeen) {
  KXLogger* logger = helper.GetLogger();
  _USB_DEVICE_SPEED speed{};
  // With a logger the legality check reads the speed; without one the speed is read directly and a
  // negative code rejects the device.
  if (logger != nullptr ? !KXHelper_CheckLegalDeviceSpeed(*logger, device, speed) : device.GetDeviceSpeed(&speed) < 0)
    return false;
  (IsEnhancedSpeed(speed) ? enhancedSeen : usb2Seen) = true;
  return true;
}

std::string HostPortEntry(CXhciHelper& helper) {
  std::string entry = "Host:  ";
  CXhciTestServices* services = helper.GetTestServices();
  if (services == nullptr) return entry;
  // The ID string is an array this function has to free with delete[]; without an ID the entry
  // stays at its bare "Host:  " label.
  if (char* id = services->GetTSInterface()->GetHostControllerID()) {
    entry += id;
    delete[] id;
  }
  return entry;
}

std::string ChoicePrompt(uint8_t kind) {
  const std::string text = KindText(kind);
  if (kind == KX_TEST_TYPE_TYPEC_AUTH) return Format("Please select %s connected to Unit Under Test", text.c_str());
  if (kind == KX_TEST_TYPE_TUNNELED_USB3) return "Please select tunneled USB3 device to use for this test";
  const bool orHost = IsOneOf(kind, {14, 16, 24});
  return Format("Please select %s%s to test", text.c_str(), orHost ? "or Host " : "");
}

// The order is fixed, as the index is later turned back into a device: host port, devices in list
// order, "HOST ONLY" last. A link test with two devices gives entries 0 (host), 1 and 2.
PromptNarrowItems ChoiceEntries(CXhciHelper& helper, uint8_t kind, const std::vector<CDevice*>& devices) {
  PromptNarrowItems entries;
  if (HasHostPortEntry(kind)) entries.push_back(HostPortEntry(helper));
  for (CDevice* device : devices) {
    if (device == nullptr)
      throw KXRunTimeException(Format("%s - Internal Error: NULL device.", "KXHelper_PromptUserSelectDevice"));
    // A device without a display string still gets an entry; leaving it out would shift the
    // entries behind it onto the wrong devices.
    const char* display = nullptr;
    device->GetDisplayString(&display, false);
    entries.push_back(display != nullptr ? display : "<Unknown Device>");
  }
  if (kind == KX_TEST_TYPE_ELECTRICAL) entries.push_back("HOST ONLY");
  return entries;
}

// The entry of the last device with both IDs, or none.
uint32_t AutomaticChoice(uint8_t kind, const std::vector<CDevice*>& devices, uint16_t vendorId, uint16_t productId) {
  uint32_t entry = kNoChoice;
  // Turns a list position into an entry number: with a host port entry, a match at devices[0]
  // gives 1, otherwise 0.
  const uint32_t first = HasHostPortEntry(kind) ? 1 : 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    unsigned short vid = 0, pid = 0, serial = 0;
    devices[i]->GetVidPidSerialNumber(&vid, &pid, &serial);
    if (vid == vendorId && pid == productId) entry = first + static_cast<uint32_t>(i);
  }
  return entry;
}

// The pair {nullptr, false} means that no usable choice was made; {nullptr, true} stands for the
// host, chosen without a device.
DeviceChoice InvalidIndex(KXLogger* logger, uint32_t index, uint8_t kind, size_t count) {
  LogLine(logger, TEST_STATUS_ABORT, nullptr, "%s: Invalid index %u for %s.  Should be in the range 0 to %u.",
          "KXHelper_PromptUserSelectDevice", index, KindText(kind).c_str(), static_cast<unsigned>(count));
  return {nullptr, false};
}

// "Device -- Hub -- DUT" from the root down to the device under test.
std::string TopologyText(CDevice& device) {
  // A device without a node gives just "DUT". The loop steps to the parent before it adds a name,
  // so the device's own node type does not appear, and it adds at most 32 ancestors.
  std::string text = "DUT";
  CDeviceNode* node = device.GetDeviceNode();
  // The tree is finite, but a broken parent chain must not loop for ever.
  for (int depth = 0; node != nullptr && node->m_pParent != nullptr && depth < 32; ++depth) {
    node = node->m_pParent;
    text = std::string(TopologyTypeName(node->m_NodeType)) + " -- " + text;
  }
  return text;
}

}  // namespace

DeviceSelection KXHelper_GetDeviceSelectionList(CXhciHelper& helper, tagKX_TEST_TYPE kind) {
  DeviceList devices(new std::vector<CDevice*>);
  bool usb2Seen = false, enhancedSeen = false;
  CXhciTestServices* services = helper.GetTestServices();
  // Without test services the caller still gets a list object, an empty one, and need not test for
  // a null list.
  if (services == nullptr) return {std::move(devices), false, false};
  if (WalksDevices(kind)) {
    for (CDevice* d = services->FindFirstDevice(CXhciTestServices::kAnyDevice); d != nullptr;
         d = services->FindNextDevice()) {
      // NoteSpeed has to come first: the flags cover the devices walked with a readable speed,
      // including those that AdmitsDevice then refuses.
      if (NoteSpeed(helper, *d, usb2Seen, enhancedSeen) && AdmitsDevice(*d, kind)) devices->push_back(d);
    }
  }
  if (WalksHubs(kind)) {
    for (CHubDevice* h = services->FindFirstHub(); h != nullptr; h = services->FindNextHub()) {
      if (NoteSpeed(helper, *h, usb2Seen, enhancedSeen) && AdmitsHub(*h, kind)) devices->push_back(h);
    }
  }
  return {std::move(devices), usb2Seen, enhancedSeen};
}

DeviceSelection KXHelper_GetDeviceSelectionList(tagKX_IOPTRS* context, tagKX_TEST_TYPE kind) {
  CXhciHelper helper(context);
  return KXHelper_GetDeviceSelectionList(helper, kind);
}

DeviceChoice KXHelper_PromptUserSelectDevice(CXhciHelper& helper, tagKX_TEST_TYPE kind,
                                             const std::vector<CDevice*>& devices, bool alwaysAsk, uint16_t vendorId,
                                             uint16_t productId) {
  KXLogger* logger = helper.GetLogger();
  const std::string kindText = KindText(kind);
  const std::string prompt = ChoicePrompt(kind);
  const PromptNarrowItems entries = ChoiceEntries(helper, kind, devices);
  // The user is asked when alwaysAsk is set or no device has both IDs.
  uint32_t index = alwaysAsk ? kNoChoice : AutomaticChoice(kind, devices, vendorId, productId);
  if (index == kNoChoice) {
    if (CUserInput* input = helper.UserInput())
      input->GetSelectionFromList(prompt.c_str(), &entries, &index, 0xFFFFFFFFu, nullptr, nullptr);
    if (index < entries.size())
      LogLine(logger, TEST_STATUS_INFO, nullptr, "User selection from list: \"%s\"", entries[index].c_str());
  }
  // Must come before the range check on the devices. With two devices "HOST ONLY" is entry 2,
  // which would fail that check as 2 >= 2.
  if (kind == KX_TEST_TYPE_ELECTRICAL && index < entries.size() && entries[index] == "HOST ONLY")
    return {nullptr, true};
  // Tested before the range check, since 0xFFFFFFFF is also past the last entry and would be
  // logged as an invalid index.
  if (index == kNoChoice) {
    LogLine(logger, TEST_STATUS_ABORT, nullptr, "No %sselected for testing.", kindText.c_str());
    return {nullptr, false};
  }
  if (index >= entries.size()) return InvalidIndex(logger, index, kind, devices.size());
  uint32_t device = index;
  if (HasHostPortEntry(kind)) {
    if (index == 0) {
      LogHostPortLine(logger, kind);
      return {nullptr, true};
    }
    // Takes off the host port entry: entry 1 is devices[0].
    device = index - 1;
  }
  if (device >= devices.size()) return InvalidIndex(logger, index, kind, devices.size());
  CFormatInfo format = BoldFormat(kDarkBlue);
  LogLine(logger, TEST_STATUS_INFO, &format, "%s", prompt.c_str());
  return {devices[device], true};
}

DeviceChoice KXHelper_PromptUserSelectDevice(tagKX_IOPTRS* context, tagKX_TEST_TYPE kind,
                                             const std::vector<CDevice*>& devices, bool alwaysAsk, uint16_t vendorId,
                                             uint16_t productId) {
  CXhciHelper helper(context);
  return KXHelper_PromptUserSelectDevice(helper, kind, devices, alwaysAsk, vendorId, productId);
}

void KXHelper_LogDeviceInfo(tagKX_IOPTRS* context) {
  if (context == nullptr) return;
  const bool usb = DebugCapRequiresUsb();
  // Where USB is required, a context without a device ends here, so the uses of pDevice under usb
  // below have a device. Otherwise the speed comes from the debug setting.
  if (context->pDevice == nullptr && usb) return;
  CXhciHelper helper(context);
  _USB_DEVICE_SPEED speed = DebugCapGetDeviceSpeed();
  // A speed that cannot be read is reported as speed 0 and does not stop the report.
  if (usb && context->pDevice->GetDeviceSpeed(&speed) < 0) speed = static_cast<_USB_DEVICE_SPEED>(0);
  CTestSuiteLog* report = CAppState::TestSuiteLog();
  if (report != nullptr) report->AddMeta("Device-Speed", SpeedName(speed));
  if (usb) {
    const std::string topology = TopologyText(*context->pDevice);
    if (report != nullptr) report->AddMeta("Topology", topology);
    LogLine(helper.GetLogger(), TEST_STATUS_INFO, nullptr, "Topology: %s", topology.c_str());
  }
  KXHelper_LogFullDescriptors(helper, KX_VERBOSITY_VERBOSE);
}
