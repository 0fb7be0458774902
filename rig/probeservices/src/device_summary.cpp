// The device summary: identity, class, speed, configurations with their power
// and interfaces, the speeds of the BOS set, and for a hub with embedded
// devices its characteristics, one line per downstream port, a summary of
// each embedded device and the aggregate maximum power.
#include <probeservices/class_codes.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/device_summary.h>
#include <probeservices/names.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <desckit/vendor_name.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "bos_walk.h"
#include "probe_internal.h"

using namespace probe;

namespace {

// Good accepts this status when it stands alone. ORed onto another status, as LogConfigurations
// does, it leaves the other bits to decide.
constexpr TEST_STATUS kWarningStatus = 0x08000000;
// The larger of the two records, so one buffer of this size holds either kind; its removable map
// has 64 bytes, from offset 7 to 70.
constexpr size_t kUsb2HubRecord = sizeof(_USB_HUB_DESCRIPTOR);  // 71 bytes
constexpr size_t kUsb3HubRecord = sizeof(_USB_30_HUB_DESCRIPTOR);  // 12 bytes

// Exactly the warning, or success or info without fail and abort.
bool Good(TEST_STATUS status) {
  // Read as unsigned so the two top bits can be masked. 0x08000001 is good through bit 0,
  // 0x80000001 is not, and neither is plain 0, which has no success or info bit.
  const uint32_t bits = static_cast<uint32_t>(status);
  if (bits == kWarningStatus) return true;
  return (bits & 0xC0000000u) == 0 && (bits & (0x1u | static_cast<uint32_t>(TEST_STATUS_INFO))) != 0;
}

// Adds the fail bit and keeps the bits already there, so Good rejects the status from then on.
TEST_STATUS WithFail(TEST_STATUS status) { return static_cast<TEST_STATUS>(static_cast<uint32_t>(status) | kFailBit); }

// Milliamps per unit of MaxPower: 2 below USB 3.0, 8 from 3.0 on. A MaxPower of 50 is 100 mA at
// release 0x0210 and 400 mA at 0x0300.
uint16_t PowerUnit(uint16_t bcdUSB) { return (bcdUSB >> 8) < 3 ? 2 : 8; }

// A hub descriptor of either kind as raw bytes, with its removable map.
struct HubDescriptor {
  // Zeroed, so a record into which nothing was read has no ports and an empty map.
  std::array<uint8_t, kUsb2HubRecord> bytes{};
  bool superSpeed = false;

  // The port count, the characteristics and the power-on time lie at the same offsets in both
  // kinds; the place and size of the map differ, which is why only those look at superSpeed.
  uint8_t Ports() const { return bytes[2]; }
  uint16_t Characteristics() const { return Le16(bytes.data() + 3); }
  uint8_t PowerOnToGood() const { return bytes[5]; }
  bool Compound() const { return (Characteristics() & 0x4) != 0; }
  // USB 2.0: ceil((ports + 1) / 8) bytes from offset 7; SuperSpeed: 16 bits at offset 10.
  size_t MapBytes() const { return superSpeed ? 2 : std::min<size_t>((Ports() + 1 + 7) / 8, kUsb2HubRecord - 7); }
  const uint8_t* Map() const { return bytes.data() + (superSpeed ? 10 : 7); }
  // A set bit marks a non-removable device; a port past the map is removable.
  bool NonRemovable(unsigned port) const {
    // Bit 0 of the map stands for no port, so port n is bit n: port 9 is bit 1 of byte 1. A USB
    // 2.0 hub with 7 ports has one map byte, one with 8 ports has two.
    if (port / 8 >= MapBytes()) return false;
    return (Map()[port / 8] >> (port % 8) & 1) != 0;
  }
  bool AnyEmbedded() const {
    return std::any_of(Map(), Map() + MapBytes(), [](uint8_t b) { return b != 0; });
  }
};

// Reads the hub descriptor of the kind its release number calls for; a short
// answer counts as insufficient data.
RETURN_CODE ReadHubDescriptor(CDevice* hub, uint16_t bcdUSB, HubDescriptor& out) {
  // Clears what an earlier read left before the kind is chosen, since superSpeed also steers how
  // Map and MapBytes read the bytes.
  out = HubDescriptor{};
  out.superSpeed = bcdUSB >= 0x0300;
  RETURN_CODE code;
  if (out.superSpeed)
    code = KXCommon_GetUsb3HubDescriptor(*reinterpret_cast<_USB_30_HUB_DESCRIPTOR*>(out.bytes.data()), hub, 0);
  else
    code = KXCommon_GetUsb2HubDescriptor(*reinterpret_cast<_USB_HUB_DESCRIPTOR*>(out.bytes.data()), hub);
  // The first byte is the descriptor's own length, so the answer is measured against what the hub
  // itself declares and not against the size of the buffer.
  return NeedBytes(code, out.bytes[0]);
}

// Lists the ports from 1 to count whose map bit equals nonRemovable. With 4 ports and a map byte
// of 0x0A, true gives "1, 3" and false gives "2, 4"; with no match the text is empty.
std::string FormatPortList(const HubDescriptor& hub, unsigned count, bool nonRemovable) {
  std::string text;
  for (unsigned port = 1; port <= count; ++port) {
    if (hub.NonRemovable(port) != nonRemovable) continue;
    text += (text.empty() ? "" : ", ") + std::to_string(port);
  }
  return text;
}

// embedded is set only for a port that has a device, is marked non-removable and gave a good power
// status, so an embedded entry has a non-null device. The pointer comes from the hub device and is
// not released here.
struct PortEntry {
  bool embedded = false;
  CDevice* device = nullptr;
};

// Filled in two steps: CollectHubPorts adds the power of the devices on the ports, then
// LogConfigurations adds the device's own. LogPorts prints the totals, in milliamps, so it must
// come after both.
struct HubPorts {
  std::vector<PortEntry> entries;  // index 0 unused
  bool powerError = false;
  uint16_t totalAll = 0;
  uint16_t totalEmbedded = 0;
  // False for a device that is no hub and for a hub without embedded devices; the port section is
  // then left out.
  bool Made() const { return !entries.empty(); }
};

// Summarizes whichever device the helper currently points at. To look at a device on a port, a
// method sets it in the helper, calls the same code again and sets the hub back; a missed restore
// would make all later reads go to the wrong device. SummarizeDevice and GetDeviceMaxPower both
// recurse this way.
class Summary {
 public:
  explicit Summary(CXhciHelper& helper) : helper_(helper), logger_(helper.Log()) {}

  TEST_STATUS SummarizeDevice();

 private:
  // Asked anew on each use, because SetDevice changes the answer during a descent.
  CDevice* Dut() const { return helper_.GetDevice(); }
  TEST_STATUS GetDeviceMaxPower(uint16_t& power, bool embeddedOnly);
  void LogHubCharacteristics(uint16_t bcdUSB, const HubDescriptor& hub);
  TEST_STATUS CollectHubPorts(uint16_t bcdUSB, const HubDescriptor& hub, HubPorts& ports);
  void LogHubPortKinds(const HubDescriptor& hub);
  void LogIdentity(const _USB_DEVICE_DESCRIPTOR& device);
  TEST_STATUS LogConfigurations(const _USB_DEVICE_DESCRIPTOR& device, HubPorts& ports, TEST_STATUS result);
  void LogInterfaces(const _USB_CONFIGURATION_DESCRIPTOR* set, const CClassCodeLookupTable& classes);
  void LogBosSpeeds(uint16_t bcdUSB);
  TEST_STATUS LogPorts(const HubDescriptor& hub, HubPorts& ports, TEST_STATUS result);

  // Held by reference, so the helper must outlive the summary.
  CXhciHelper& helper_;
  KXLogger* logger_;
};

// Runs once for the device under test and again, from LogPorts, for each embedded device. Starting
// and stopping the test is therefore left to DFW_Summary, so that nested summaries stay inside one
// test.
TEST_STATUS Summary::SummarizeDevice() {
  const TEST_STATUS valid = helper_.ValidatePointers();
  if (!Good(valid)) return valid;
  TEST_STATUS result = valid;
  LogLine(logger_, kInfo, "Host VEN = %xh\nHost DEV = %xh\nHost Revision number = %xh\nHost HCI Version = %x\n\n",
          helper_.GetHostVID(), helper_.GetHostDID(), helper_.GetHostRevisionID(), helper_.GetHostHCI());
  // The return value of the call is not looked at; the zero gives the log line a defined value if
  // nothing is written.
  unsigned char parentPort = 0;
  Dut()->GetPhysicalParentHubPort(&parentPort);
  LogLine(logger_, kInfo, "Device is attached to port %d\n", parentPort);
  CUIUpdate::DoUpdate(false, false);

  _USB_DEVICE_DESCRIPTOR device{};
  // 18 bytes is the full standard device descriptor. Release number, IDs and configuration count
  // all steer the steps below, so a short read ends the summary with the fail bit.
  if (Failed(NeedBytes(KXCommon_GetDeviceDescriptor(device, Dut(), 18), 18))) {
    helper_.LogAssert(TEST_STATUS_FAIL, static_cast<USBKX_Assertion_Tags>(2));
    return WithFail(result);
  }

  // Both stay empty for a device that is no hub. LogConfigurations still adds to the totals in
  // ports, but they are not printed.
  HubDescriptor hub;
  HubPorts ports;
  if (Dut()->IsHubDevice()) {
    // A failed read is recorded by the assertion and the summary goes on. If no bytes arrived, the
    // port count is 0 and CollectHubPorts makes no entries.
    if (Failed(ReadHubDescriptor(Dut(), device.bcdUSB, hub)))
      helper_.LogAssert(TEST_STATUS_FAIL, static_cast<USBKX_Assertion_Tags>(425));
    LogHubCharacteristics(device.bcdUSB, hub);
    // Must come before LogPorts, which needs the entries, and leaves the hub set in the helper
    // again for the steps that follow.
    result = CollectHubPorts(device.bcdUSB, hub, ports);
  }
  LogIdentity(device);
  result = LogConfigurations(device, ports, result);
  // A BOS descriptor is expected from release 2.01 on; a plain 2.00 device is not asked for one.
  if (device.bcdUSB >= 0x0201) LogBosSpeeds(device.bcdUSB);
  if (ports.Made()) result = LogPorts(hub, ports, result);
  return result;
}

void Summary::LogIdentity(const _USB_DEVICE_DESCRIPTOR& device) {
  // The release number is binary-coded decimal, so printing it as hex gives its digits: 0x0210
  // becomes 2.10.
  LogLine(logger_, kInfo, "  USB Version: %X.%02X", device.bcdUSB >> 8, device.bcdUSB & 0xFF);
  if (device.idVendor == 0) {
    LogLine(logger_, kInfo, "  Device Vendor ID : %d (0x%x)\n", device.idVendor, device.idVendor);
  } else {
    std::array<char, 1000> vendor{};
    if (Failed(GetVendorName(device.idVendor, vendor.data(), static_cast<int>(vendor.size()), logger_, "orvane.json")))
      LogLine(logger_, kWarning, "Failed to get vendor information for Vendor ID : %04X.", device.idVendor);
    else
      LogLine(logger_, kInfo, "  Device Vendor : %d (0x%x) -- %s\n", device.idVendor, device.idVendor, vendor.data());
  }
  LogLine(logger_, kInfo, "  Device Product ID : %d (0x%x)\n", device.idProduct, device.idProduct);
  LogLine(logger_, kInfo, "  Device Revision (bcdDevice) : 0x%04X\n", device.bcdDevice);
  // A failed string test is logged and asserted but does not change the status that
  // SummarizeDevice returns.
  if (Failed(KXDevice_TestStringDescriptor(&helper_, device.iProduct, "iProduct", false))) {
    LogLine(logger_, kError, "Failed to get product string for iProduct : %x.", device.iProduct);
    helper_.LogAssertUSB3(static_cast<USB3_Assertion_Tags>(68));
  }
  LogLine(logger_, kInfo, "  bDeviceClass = 0x%X", device.bDeviceClass);
  LogLine(logger_, kInfo, "  bDeviceProtocol = 0x%X", device.bDeviceProtocol);
  LogLine(logger_, kInfo, "  bDeviceSubClass = 0x%X", device.bDeviceSubClass);
  const char* type = GetDeviceClassString(Dut());
  LogLine(logger_, kInfo, "  Device Type : %s\n", type && *type ? type : "unknown");
}

TEST_STATUS Summary::LogConfigurations(const _USB_DEVICE_DESCRIPTOR& device, HubPorts& ports, TEST_STATUS result) {
  _USB_DEVICE_SPEED speed{};
  if (Failed(Dut()->GetDeviceSpeed(&speed))) {
    LogLine(logger_, kWarning, "Couldn't get device speed.");
    // ORed in so that earlier bits survive: a result of 1 becomes 0x08000001, which Good still
    // accepts.
    result = static_cast<TEST_STATUS>(static_cast<uint32_t>(result) | kWarningStatus);
  } else {
    LogLine(logger_, kInfo, "  Device Speed : %s\n", probeservices::SpeedName(static_cast<uint32_t>(speed)));
  }
  if (device.bNumConfigurations != 0) {
    LogLine(logger_, kInfo, "  Number of configurations device supports : %d\n", device.bNumConfigurations);
  } else {
    LogLine(logger_, kError, "Device does not have any configurations : 0x00\n");
    helper_.LogAssert(TEST_STATUS_FAIL, static_cast<USBKX_Assertion_Tags>(24));
  }
  // Built once, ahead of the loop, and shared by all configurations of this device.
  const CClassCodeLookupTable classes(kInterfaceClassCodeFile);
  // A missing list is not the device's fault: say so once, and judge no class.
  if (!classes.IsLoaded())
    LogLine(logger_, kWarning, "The interface class-code list \"%s\" is missing or could not be read; interface "
                               "classes are not named.", kInterfaceClassCodeFile);
  const uint16_t unit = PowerUnit(device.bcdUSB);
  // The index is the descriptor index, counted from 0, and not the configuration's own value. A
  // configuration that can't be read is warned about and skipped, and the rest are still tried.
  for (unsigned index = 0; index < device.bNumConfigurations; ++index) {
    _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
    if (const RETURN_CODE code = helper_.GetFullConfigDescriptor(static_cast<uint8_t>(index), &set);
        Failed(code) || set == nullptr) {
      LogLine(logger_, kWarning, "GET_DESCRIPTOR(config, %u) failed. (Status = 0x%08X)", index,
              static_cast<uint32_t>(code));
      continue;
    }
    // Fits in 16 bits: the largest product is 255 * 8 = 2040.
    const uint16_t power = static_cast<uint16_t>(set->MaxPower * unit);
    LogLine(logger_, kInfo, "    Got configuration descriptor for config index : %u\n", index);
    LogLine(logger_, kInfo, "      Full length of configuration descriptor is %d bytes\n", set->wTotalLength);
    LogLine(logger_, kInfo, "      Max Power : %umA\n", power);
    // The device's own draw goes into both totals, on top of what CollectHubPorts added for the
    // devices on its ports.
    ports.totalAll = static_cast<uint16_t>(ports.totalAll + power);
    ports.totalEmbedded = static_cast<uint16_t>(ports.totalEmbedded + power);
    // In bmAttributes, bit 6 means self-powered and bit 5 remote wakeup.
    LogLine(logger_, kInfo, "      Self-powered : %s\n", (set->bmAttributes & 0x40) ? "Yes" : "No");
    LogLine(logger_, kInfo, "      Remote Wakeup : %s\n", (set->bmAttributes & 0x20) ? "Yes" : "No");
    if (set->bNumInterfaces != 0) {
      LogLine(logger_, kInfo, "      Number of interfaces device supports : %d\n", set->bNumInterfaces);
    } else {
      LogLine(logger_, kError, "Device does not have any interfaces.");
      helper_.LogAssert(TEST_STATUS_FAIL, static_cast<USBKX_Assertion_Tags>(24));
    }
    LogInterfaces(set, classes);
    // Released only after LogInterfaces, which reads straight from this buffer.
    KXHelper::ReleaseMemory(set);
  }
  return result;
}

// Steps through the set from one bLength to the next. A 32-byte set with a configuration (9), an
// interface (9) and two endpoints (7 each) is visited at offsets 0, 9, 18 and 25. The caller keeps
// ownership of the set.
void Summary::LogInterfaces(const _USB_CONFIGURATION_DESCRIPTOR* set, const CClassCodeLookupTable& classes) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(set);
  const size_t total = set->wTotalLength;
  // A bLength below 2 or one that reaches past the set ends the walk.
  for (size_t offset = 0; total - offset >= 2;) {
    const uint8_t length = bytes[offset];
    // Also keeps offset from passing total, so the unsigned subtraction in the loop condition
    // can't wrap around.
    if (length < 2 || length > total - offset) break;
    const uint8_t* d = bytes + offset;
    // Advanced before the filter below, so that its continue moves on to the next descriptor
    // instead of staying on this one.
    offset += length;
    // An interface whose fields up to bInterfaceClass lie inside its bLength.
    if (d[1] != 4 || length <= 5 || d[3] != 0) continue;
    // Only alternate setting 0 gets here, so an interface with several settings is logged once.
    LogLine(logger_, kInfo, "        Descriptor for interface %u\n", d[2]);
    const uint8_t cls = d[5];
    if (cls == 0) {
      LogLine(logger_, kInfo, "          Interface descriptor bInterfaceClass reserved for future standardization\n");
    } else if (cls == 0xFF) {
      LogLine(logger_, kInfo, "          Interface descriptor bInterfaceClass is vendor-specific\n");
    } else {
      LogLine(logger_, kInfo,
              "          Interface descriptor bInterfaceClass reserved for assignment by the Orvane : %x\n", cls);
      // Without the list no class has a name, and going on would raise the assertion below for
      // every class looked up.
      if (!classes.IsLoaded()) continue;
      if (const char* name = classes.CheckClassCode(cls))
        LogLine(logger_, kInfo, "          Interface class code indicates [%s] Interface\n", name);
      else
        helper_.LogAssertUSB3(static_cast<USB3_Assertion_Tags>(158));
    }
  }
}

// Returns nothing: a BOS set that can't be read is logged but leaves the summary's status as it
// is.
void Summary::LogBosSpeeds(uint16_t bcdUSB) {
  _USB_BOS_DESCRIPTOR* set = nullptr;
  const RETURN_CODE code = helper_.GetFullBOSDescriptor(&set, bcdUSB, nullptr, nullptr);
  if (code < 0 || set == nullptr) {
    LogLine(logger_, kAbort, "Couldn't get BOS Descriptor. (Status = 0x%08X)", static_cast<uint32_t>(code));
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(set);
  const size_t total = set->wTotalLength;
  // Indexed by the bit number in wSpeedsSupported, bit 0 being low speed and bit 3 SuperSpeed.
  // Each entry is used as a format string and needs exactly one %s.
  static constexpr const char* kSpeedLines[] = {"  Device Supports %sLow Speed.", "  Device Supports %sFull Speed.",
                                                "  Device Supports %sHigh Speed.", "  Device Supports %sSuper Speed."};
  const uint8_t* end = bytes + total;
  WalkBosCapabilities(bytes, static_cast<uint32_t>(total), [&](const uint8_t* capability, uint8_t) {
    // The SuperSpeed USB capability: wSpeedsSupported at 4, bFunctionalitySupport
    // at 6, read inside the set.
    if (end - capability < 7 || capability[2] != usbdesc::kCapSuperSpeed) return;
    const uint16_t speeds = Le16(capability + 4);
    const uint8_t functional = capability[6];
    // From the fastest speed down. bFunctionalitySupport is the lowest speed at which the device
    // works in full, so each speed from there up gets the prefix. With speeds 0x000E and a value
    // of 2, Super and High are marked as full and Full Speed is listed without the prefix.
    for (int bit = 3; bit >= 0; --bit) {
      if (!(speeds >> bit & 1)) continue;
      LogLine(logger_, kInfo, kSpeedLines[bit], functional <= bit ? "FULL FUNCTIONALITY at " : "");
    }
  });
  // The callback reads inside the set, so it is released only after the walk has ended.
  KXHelper::ReleaseMemory(set);
}

TEST_STATUS Summary::LogPorts(const HubDescriptor& hub, HubPorts& ports, TEST_STATUS result) {
  // Kept in a local because Dut() returns the embedded device while its summary runs.
  CDevice* hubDevice = Dut();
  for (unsigned port = 1; port < ports.entries.size(); ++port) {
    const PortEntry& entry = ports.entries[port];
    if (entry.embedded) {
      LogLine(logger_, kInfo, "  --------------- INTERNAL PORT %u (device attached) ---------------\n", port);
      helper_.SetDevice(entry.device);
      // A full nested summary: if the embedded device is itself a hub with embedded devices, it
      // prints its own port lines and totals before this loop goes on.
      result = SummarizeDevice();
      helper_.SetDevice(hubDevice);
    } else if (hub.NonRemovable(port)) {
      // Marked non-removable but not embedded: either no device was found there or its power could
      // not be read with a good status.
      LogLine(logger_, kInfo, "  --------------- INTERNAL PORT %u ---------------\n", port);
    } else if (entry.device) {
      LogLine(logger_, kInfo, "  --------------- EXTERNAL PORT %u (device attached) ---------------\n", port);
    } else {
      LogLine(logger_, kInfo, "  --------------- EXTERNAL PORT %u ---------------\n", port);
    }
  }
  if (ports.powerError)
    LogLine(logger_, kInfo,
            "ONE OR MORE OF THE ATTACHED DEVICES FAILED TO RETURN THE CORRECT POWER.  THE FOLLOWING TOTALS MAY BE IN "
            "ERROR.");
  LogLine(logger_, kInfo, "  AGGREGATE MAX POWER (all devices) : %umA\n", ports.totalAll);
  LogLine(logger_, kInfo, "  AGGREGATE MAX POWER (embedded devices only) : %umA\n", ports.totalEmbedded);
  return result;
}

void Summary::LogHubCharacteristics(uint16_t bcdUSB, const HubDescriptor& hub) {
  const uint16_t characteristics = hub.Characteristics();
  // The two lowest bits form one field: 1x is reserved, 01 is individual and 00 is ganged. The
  // high bit is tested first because the low one has no meaning when it is set.
  if (characteristics & 0x2) {
    LogLine(logger_, kWarning,
            "  Logical Power Switching Mode : Reserved. (Used only on 1.0 compliant hubs that do not implement power "
            "switching)");
  } else if (hub.PowerOnToGood() == 0) {
    LogLine(logger_, kInfo, "  Power Switching Not Supported.");
  } else if (characteristics & 0x1) {
    LogLine(logger_, kInfo, "  Logical Power Switching Mode : Individual port power switching\n");
  } else {
    LogLine(logger_, kInfo, "  Logical Power Switching Mode : Ganged power switching (all port's power at once)\n");
  }
  // The field counts in steps of 2 ms, so 50 is logged as 100ms.
  if (hub.PowerOnToGood() != 0)
    LogLine(logger_, kInfo, "  Time from Power On until Power On Port is Good : %ums", hub.PowerOnToGood() * 2u);
  // Bits 4 and 3 are again one field: with bit 4 set there is no protection, whatever bit 3 says;
  // otherwise 1 is individual and 0 is global.
  if (characteristics & 0x10)
    LogLine(logger_, kInfo, "  Over-current Protection Mode : No Over-current Protection\n");
  else if (characteristics & 0x8)
    LogLine(logger_, kInfo, "  Over-current Protection Mode : Individual Port Over-current Protection\n");
  else
    LogLine(logger_, kInfo, "  Over-current Protection Mode : Global Over-current Protection\n");
  // Think time and port indicators are defined only for hubs below USB 3.0. Think time sits in
  // bits 6 and 5, so the values 0 to 3 give 8, 16, 24 and 32 bit times.
  if ((bcdUSB >> 8) < 3) {
    LogLine(logger_, kInfo,
            "  TT Think Time : TT requires at most %u FS bit times of inter-transaction gap on a full/low-speed "
            "downstream bus\n",
            8u * (((characteristics >> 5) & 3) + 1));
    LogLine(logger_, kInfo, (characteristics & 0x80) ? "  Port Indicators : Supported\n"
                                                      : "  Port Indicators : Not Supported\n");
  }
  // Looks at the whole map, apart from the compound flag: a hub may mark non-removable ports
  // without calling itself compound.
  const bool embedded = hub.AnyEmbedded();
  const char* prompt = nullptr;
  if (hub.Compound())
    prompt = "This is a compound device.  We shall also include summaries of the embedded devices";
  else if (embedded)
    prompt = "This device has ports with embedded devices attached.  We shall also include summaries of the embedded "
             "devices";
  // Without a user-input object the notice is skipped and the summary carries on.
  if (prompt && helper_.UserInput()) {
    helper_.UserInput()->DisplayInfoToUser(prompt, 0, true, nullptr, "OK", nullptr);
    helper_.UserInput()->TerminateDialog();
  }
  LogLine(logger_, kInfo, "  Hub %sa part of a compound device\n", hub.Compound() ? "IS " : "is NOT ");
  LogLine(logger_, kInfo, "  Hub %shaving inaccessible devices attached\n", embedded ? "reports " : "does NOT report ");
  LogLine(logger_, kInfo, "  Number of downstream ports : %u\n", hub.Ports());
}

// Measures the device on each occupied port and decides which ones LogPorts will summarize. It
// points the helper at each in turn and back at the hub before the next port.
TEST_STATUS Summary::CollectHubPorts(uint16_t bcdUSB, const HubDescriptor& hub, HubPorts& ports) {
  (void)bcdUSB;
  auto* hubDevice = dynamic_cast<CHubDevice*>(Dut());
  if (hubDevice == nullptr) {
    LogLine(logger_, kError, "Invalid Hub device (NULL)");
    return 0x40000000;
  }
  const unsigned count = hub.Ports();
  // Status 1 is plain success. Leaving entries empty here makes Made() false, so no port lines or
  // totals follow.
  if (count == 0 || (!hub.Compound() && !hub.AnyEmbedded())) return 1;
  // One more than the port count, so a port number is its own index.
  ports.entries.assign(count + 1, PortEntry{});
  TEST_STATUS result = 1;
  for (unsigned port = 1; port <= count; ++port) {
    CDevice* device = hubDevice->GetDeviceOnPort(static_cast<unsigned char>(port));
    if (device == nullptr) continue;
    ports.entries[port].device = device;
    helper_.SetDevice(device);
    uint16_t power = 0;
    result = GetDeviceMaxPower(power, false);
    ports.totalAll = static_cast<uint16_t>(ports.totalAll + power);
    // A non-removable device is measured a second time, now counting only embedded devices below
    // it, since a hub on this port may carry external devices as well.
    if (Good(result) && hub.NonRemovable(port)) {
      ports.entries[port].embedded = true;
      // GetDeviceMaxPower leaves power untouched when it returns early, so the first figure must
      // not remain and enter the embedded total.
      power = 0;
      result = GetDeviceMaxPower(power, true);
      ports.totalEmbedded = static_cast<uint16_t>(ports.totalEmbedded + power);
    }
    helper_.SetDevice(hubDevice);
    if (result == kWarningStatus || Good(result)) continue;
    // One unreadable device does not stop the scan; LogPorts prints a caution above the totals
    // instead.
    ports.powerError = true;
    LogLine(logger_, kWarning, "Couldn't get max power for device on port %u.", port);
  }
  LogHubPortKinds(hub);
  return result;
}

void Summary::LogHubPortKinds(const HubDescriptor& hub) {
  LogLine(logger_, kInfo, "  Internal ports: %s\n", FormatPortList(hub, hub.Ports(), true).c_str());
  LogLine(logger_, kInfo, "  External ports: %s\n", FormatPortList(hub, hub.Ports(), false).c_str());
}

// Gives the power of the current device from configuration 0 and, for a compound hub, of the
// devices on its ports. Take a USB 2 hub of 100 mA with an embedded device of 50 mA and an
// external one of 100 mA: embeddedOnly gives 150, otherwise 250. Callers must pass power as 0,
// because it is written only once the configuration has been read.
TEST_STATUS Summary::GetDeviceMaxPower(uint16_t& power, bool embeddedOnly) {
  const TEST_STATUS status = helper_.ValidatePointers();
  if (!Good(status)) return status;
  _USB_DEVICE_DESCRIPTOR device{};
  if (Failed(NeedBytes(KXCommon_GetDeviceDescriptor(device, Dut(), 18), 18)) || device.bNumConfigurations == 0)
    return WithFail(status);
  _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
  if (const RETURN_CODE code = helper_.GetFullConfigDescriptor(0, &set); Failed(code) || set == nullptr) {
    LogLine(logger_, kWarning, "GET_DESCRIPTOR(config, 0) failed. (Status = 0x%08X)", static_cast<uint32_t>(code));
    return status;
  }
  power = static_cast<uint16_t>(set->MaxPower * PowerUnit(device.bcdUSB));
  // The figure has been copied out, so the set is freed before any descent and none of the returns
  // below has to do it.
  KXHelper::ReleaseMemory(set);
  if (!Dut()->IsHubDevice()) return status;

  HubDescriptor hub;
  if (Failed(ReadHubDescriptor(Dut(), device.bcdUSB, hub)) || hub.Ports() == 0) return WithFail(status);
  auto* hubDevice = dynamic_cast<CHubDevice*>(Dut());
  uint16_t portSum = 0;
  // A hub that is not compound counts for its own power alone, whatever is plugged into it.
  if (hub.Compound() && hubDevice) {
    for (unsigned port = 1; port <= hub.Ports(); ++port) {
      CDevice* below = hubDevice->GetDeviceOnPort(static_cast<unsigned char>(port));
      if (below == nullptr) continue;
      helper_.SetDevice(below);
      // Starts as the hub's own good status, so an external port skipped under embeddedOnly passes
      // the check below.
      TEST_STATUS inner = status;
      if (hub.NonRemovable(port) || !embeddedOnly) {
        uint16_t belowPower = 0;
        inner = GetDeviceMaxPower(belowPower, embeddedOnly);
        portSum = static_cast<uint16_t>(portSum + belowPower);
      }
      // Restored ahead of the return below, so the caller finds the hub set on a failure too.
      helper_.SetDevice(hubDevice);
      // True if either of the two top bits, fail or abort, is set. The return comes before the sum
      // is added, so power then holds the hub's own draw alone.
      if (static_cast<uint32_t>(inner) > 0x3FFFFFFFu) return inner;
    }
  }
  power = static_cast<uint16_t>(power + portSum);
  return status;
}

}  // namespace

TEST_STATUS DFW_Summary(tagKX_IOPTRS* context) {
  // Declared before the summary, which refers to it, and so destroyed after it.
  CXhciHelper helper(context);
  const TEST_STATUS valid = helper.ValidatePointers();
  // Returns before StartTest, so a test is never started without StopTest closing it and turning
  // the summary's status into the final one.
  if (!Good(valid)) return valid;
  helper.StartTest("Device Summary");
  Summary summary(helper);
  return helper.StopTest(summary.SummarizeDevice());
}
