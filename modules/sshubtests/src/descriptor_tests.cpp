// The standard descriptor tests of the hub: the device descriptor of both
// halves, the configuration with the hub's power reporting, the interface,
// the status-change endpoint and its SuperSpeed companion.
#include <array>
#include <optional>
#include <string>

#include "wire.h"
#include "sshubtests/checks.h"

namespace sshub {
namespace {

using namespace wire;

// Runs five descriptor tests, each of which reads its descriptors afresh through the callbacks it
// is given and compares them with a table of expected fields. The device test works on both halves
// of the hub and compares them with each other; the other four start from one read of the whole
// configuration set and pick their descriptor out of it. A wrong field sets the fail bit and the
// test goes on, while a descriptor that is missing or cannot be read usually ends it with a throw,
// after the assertions are named. No state passes from one test to the next, so they can run in
// any order.
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr uint8_t kCompanionType = 0x30;
// Bit 6 of the configuration's bmAttributes. 0xE0 has it set and 0x80 does not, as bit 7 is
// reserved and says nothing about power.
constexpr uint8_t kSelfPowered = 0x40;

// bcdUSB is checked a byte at a time: 3.20 is stored as 0x20 at offset 2 and 0x03 at offset 3. The
// packet size is an exponent, so 9 means 2^9 = 512 bytes. Vendor and product IDs have no row,
// since they differ from hub to hub.
constexpr std::array<FieldRow, 9> kDeviceRows{{
    {0, 1, 0x12, "Device descriptor length : 0x%02x\n", "Incorrect device descriptor length : 0x%02x\n", 791},
    {1, 1, 0x01, "Device descriptor type : 0x%02x\n", "Invalid device descriptor type : 0x%02x\n", 792},
    {3, 1, 0x03, "BCD Major version : 0x%02x\n", "BCD Major version is 0x%02x\n", 794},
    {2, 1, 0x20, "BCD Minor version : 0x%02x\n", "BCD Minor version is 0x%02x\n", 793},
    {4, 1, 0x09, "Device class : 0x%02x", "Device class is 0x%02x\n", 795},
    {5, 1, 0x00, "Device sub-class : 0x%02x", "Device sub-class is 0x%02x\n", 796},
    {6, 1, 0x03, "Device protocol assigned by the Orvane : 0x%02x\n", "Device protocol is 0x%02x\n", 797},
    {7, 1, 0x09, "Max Packet Size : 0x%02x", "bMaxPacketSize0 = 0x%02x\n", 798},
    {17, 1, 0x01, "Number of configurations device supports : %d\n", "bNumConfigurations is 0x%02x\n", 799},
}};

// The total 0x001F is 31 bytes: configuration 9, interface 9, endpoint 7 and companion 6. Any
// further descriptor in the set fails this row. The power fields need more than a fixed value and
// are judged in RunConfigurationDescriptorTest.
constexpr std::array<FieldRow, 4> kConfigurationRows{{
    {0, 1, 0x09, "Configuration Descriptor length = 0x%02x.", "Incorrect configuration descriptor length : 0x%02x\n",
     816},
    {1, 1, 0x02, "Configuration Descriptor Type = 0x%02x.", "Incorrect configuration descriptor type : 0x%02x\n", 817},
    {2, 2, 0x001F, "Total length for configuration = 0x%04x.", "Incorrect total length for configuration : 0x%04x\n",
     818, 819},
    {4, 1, 0x01, "Number of Interfaces = 0x%02x.", "Incorrect number of interfaces for configuration : 0x%04x\n", 820},
}};

// The endpoint count leaves out endpoint zero, so 1 stands for the status-change endpoint alone.
constexpr std::array<FieldRow, 8> kInterfaceRows{{
    {0, 1, 0x09, "Interface Descriptor length = 0x%02x.", "Incorrect interface descriptor length : 0x%02x\n", 822},
    {1, 1, 0x04, "Interface Descriptor Type = 0x%02x.", "Incorrect interface descriptor type : 0x%02x\n", 823},
    {2, 1, 0x00, "Interface Number = 0x%02x.", "Incorrect interface number type : 0x%02x\n", 824},
    {3, 1, 0x00, "Alternate Setting = 0x%02x.", "Incorrect alternate setting type : 0x%02x\n", 825},
    {4, 1, 0x01, "Number of Endpoints = 0x%02x.", "Incorrect number of endpoints : 0x%02x\n", 826},
    {5, 1, 0x09, "Interface Class = 0x%02x.", "Incorrect interface class : 0x%02x\n", 827},
    {6, 1, 0x00, "Interface Subclass = 0x%02x.", "Incorrect interface subclass : 0x%02x\n", 828},
    {7, 1, 0x00, "Interface Protocol = 0x%02x.", "Incorrect interface protocol : 0x%02x\n", 829},
}};

// Attributes 0x13 are an interrupt endpoint (bits 1:0 = 3) of the notification kind (bits 5:4 =
// 1). Interval 8 means 2^(8-1) = 128 intervals of 125 us, or 16 ms. For the address only the
// direction in bit 7 matters; the endpoint number is the hub's choice.
constexpr std::array<FieldRow, 6> kEndpointRows{{
    {0, 1, 0x07, "Endpoint Descriptor length = 0x%02x.", "Incorrect endpoint descriptor length : 0x%02x\n", 830},
    {1, 1, 0x05, "Endpoint Descriptor Type = 0x%02x.", "Incorrect endpoint descriptor type : 0x%02x\n", 831},
    {2, 1, 0x80, "Endpoint Direction = 1 (IN).", "Incorrect endpoint direction : 0 (OUT)\n", 832, 0, 0x80},
    {3, 1, 0x13, "Endpoint Attributes = 0x%02x.", "Incorrect endpoint attributes : 0x%02x\n", 833},
    {4, 2, 0x0002, "Endpoint Packet Size = 0x%04x.", "Incorrect packet size : 0x%04x\n", 834, 835},
    {6, 1, 0x08, "Endpoint Interval = 0x%02x.", "Incorrect endpoint interval : 0x%02x\n", 836},
}};

// A max burst of 0 means one packet per burst, so the 2 bytes per interval equal the endpoint's
// packet size of 2.
constexpr std::array<FieldRow, 5> kCompanionRows{{
    {0, 1, 0x06, "Endpoint Descriptor length = 0x%02x.", "Incorrect endpoint descriptor length : 0x%02x\n", 837},
    {1, 1, 0x30, "Endpoint Descriptor Type = 0x%02x.", "Incorrect endpoint descriptor type : 0x%02x\n", 838},
    {2, 1, 0x00, "Endpoint Max Burst = 0x%02x.", "Incorrect max burst : 0x%02x\n", 839},
    {3, 1, 0x00, "Endpoint Attributes = 0x%02x.", "Incorrect attributes : 0x%02x\n", 840},
    {4, 2, 0x0002, "Bytes Per Interval = 0x%04x.", "Incorrect bytes per interval : 0x%04x\n", 841, 842},
}};

// The USB 2 half's release number must be 2.10.
void CheckUsb2Release(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t major, uint8_t minor) {
  log.Info("High Speed Hub USB Version: %X.%02x", major, minor);
  // The bytes are binary-coded decimal, so release 2.10 is 0x02 and 0x10, not decimal 10. They are
  // judged apart: 2.00 fails only this check, 3.10 only the next.
  if (minor != 0x10) {
    log.AssertUsb3(163);
    log.Error("The lower byte of bcbUSB field of returned descriptor is not 0x10 for HS hub.\n");
    status.Fail();
  }
  if (major != 0x02) {
    log.AssertUsb3(162);
    log.Error("The higher byte of bcbUSB field of returned descriptor is not 0x02 for HS hub.\n");
    status.Fail();
  }
}

// An absent ID prints as "<null>", so the report shows which half lacked one.
void LogContainerId(checkkit::CheckLog& log, const char* label, const std::optional<ContainerId>& id) {
  std::string text = label;
  if (!id) {
    text += "<null>";
  } else {
    for (uint8_t byte : *id) {
      // Four characters are just enough for a space, two hex digits and the terminator: byte 0x0A
      // gives " 0A".
      std::array<char, 4> hex{};
      std::snprintf(hex.data(), hex.size(), " %02X", byte);
      text += hex.data();
    }
  }
  log.Info("%s", text.c_str());
}

// The two IDs must match because a host uses them to recognise both halves as one physical device.
// There is no status word here: the findings go to the log alone.
void CheckContainerIds(checkkit::CheckLog& log, const std::optional<ContainerId>& usb2, const std::optional<ContainerId>& hub) {
  LogContainerId(log, "High Speed Hub Container ID: ", usb2);
  LogContainerId(log, "Enhanced SuperSpeed Hub Container ID: ", hub);
  if (!usb2) {
    log.Error("Couldn't retrieve High Speed Hub Container ID");
    log.AssertUsb3(193);
  }
  if (!hub) {
    log.Error("Couldn't retrieve Enhanced SuperSpeed Hub Container ID");
    log.AssertUsb3(193);
  }
  // Compared only when both are there. Two absent IDs would otherwise count as equal; they are
  // reported above instead, each with its own error.
  if (usb2 && hub && *usb2 != *hub) {
    log.Error("High Speed Hub and Enhanced SuperSpeed Hub container ID's are not equal.");
    log.AssertUsb3(194);
  }
}

// Reads a little-endian 16-bit field: bytes 0x10, 0x02 give 0x0210. There is no bounds check, so
// at + 1 must lie inside the span; the callers use fixed-size buffers and constant offsets.
uint16_t Word(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The whole configuration set of index 0, or the abort with its rows.
std::vector<uint8_t> ReadConfiguration(checkkit::CheckLog& log, const ConfigurationReads& reads, const char* failure) {
  std::vector<uint8_t> set;
  const RETURN_CODE read = reads.configuration(set);
  // An empty set counts as a failure even if the request succeeded, so callers always get at least
  // one byte.
  if (checkkit::RequestFailed(read) || set.empty()) {
    log.AssertUsb3(52);
    log.AssertUsb3(69);
    // After an empty but successful read the request's own code would show no error, so the
    // insufficient-data code is printed instead. `failure` is used as the format and must take
    // exactly one 32-bit value.
    ThrowRunTime(failure, static_cast<uint32_t>(checkkit::RequestFailed(read) ? read : checkkit::kTransferInsufficientData));
  }
  return set;
}

constexpr const char* kConfigurationFailure = "Couldn't get Config Descriptor.  Exiting test:  Error = 0x%08x";

// What FindEndpoint found, as positions in the walk order. That lets a caller go on from the
// endpoint to whatever follows it.
struct HubFunction {
  std::vector<checkkit::DescriptorView> descriptors;
  size_t interface = 0;  // index into descriptors
  size_t endpoint = 0;
};

// The first interface descriptor of the set.
size_t FindInterface(checkkit::CheckLog& log, const std::vector<checkkit::DescriptorView>& descriptors, TEST_STATUS rowStatus) {
  // Returns the first match and throws if there is none, so callers can use the index without
  // checking it.
  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (descriptors[i].Type() == kInterfaceType) return i;
  }
  log.AssertUsb3(rowStatus, 284);
  ThrowRunTime("%s", "Could not find an Interface descriptor\n");
}

// The interface and the first endpoint descriptor after it.
HubFunction FindEndpoint(checkkit::CheckLog& log, std::span<const uint8_t> set) {
  HubFunction f;
  f.descriptors = WalkDescriptors(WithinTotalLength(set));
  f.interface = FindInterface(log, f.descriptors, TEST_STATUS_FAIL);
  // Starts after the interface, so an endpoint descriptor placed before it is not taken. In the
  // expected set of configuration, interface, endpoint and companion, the interface is at 1 and
  // the endpoint at 2.
  for (size_t i = f.interface + 1; i < f.descriptors.size(); ++i) {
    if (f.descriptors[i].Type() == kEndpointType) {
      f.endpoint = i;
      return f;
    }
  }
  log.AssertUsb3(285);
  log.AssertUsb3(67);
  ThrowRunTime("%s", "Did not find Endpoint Descriptor for Endpoint\n");
}

}  // namespace

// These accessors give spans over constant tables with static storage, so a caller may keep them
// for as long as the program runs.
std::span<const FieldRow> DeviceDescriptorRows() { return kDeviceRows; }
std::span<const FieldRow> ConfigurationRows() { return kConfigurationRows; }
std::span<const FieldRow> InterfaceRows() { return kInterfaceRows; }
std::span<const FieldRow> EndpointRows() { return kEndpointRows; }
std::span<const FieldRow> CompanionRows() { return kCompanionRows; }

void RunDeviceDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const HubHalves& halves) {
  if (!halves.findUsb2Half()) {
    log.AssertUsb3(388);
    ThrowRunTime("%s", "Couldn't retrieve High Speed hub.");
  }
  // Does nothing with a single host, where both halves are reached through the same controller.
  auto select = [&](bool highSpeed) {
    if (halves.twoHosts && halves.selectController) halves.selectController(highSpeed);
  };
  // Must come before the reads of the USB 2 half, and select(false) before those of the SuperSpeed
  // half; the selection holds until the next call.
  select(true);
  std::array<uint8_t, kDeviceBytes> usb2{};
  // The whole descriptor is required, since the checks below read fixed offsets in it, up to the
  // product ID in bytes 10 and 11.
  const RETURN_CODE usb2Read = checkkit::RequireBytes(halves.usb2.device(usb2), kDeviceBytes);
  if (checkkit::RequestFailed(usb2Read)) {
    // The fail bit is set before the throw, so the result shows a failure as well as the abort the
    // throw leads to.
    status.Fail();
    log.AssertUsb3(65);
    ThrowRunTime("Unable to get Device Descriptor for HS hub associated with DUT.  Error = 0x%08x",
                 static_cast<uint32_t>(usb2Read));
  }
  CheckUsb2Release(log, status, usb2[3], usb2[2]);
  std::vector<uint8_t> usb2Bos;
  // The release number at offset 2 goes along with the BOS request. Unlike the device descriptor,
  // a BOS that cannot be read does not end the test: it costs the fail bit, and the container ID
  // counts as absent later.
  const bool usb2BosRead = !checkkit::RequestFailed(halves.usb2.bos(Word(usb2, 2), usb2Bos)) && !usb2Bos.empty();
  if (!usb2BosRead) {
    log.Error("Could not get full BOS descriptor for High Speed Hub.");
    status.Fail();
    log.AssertUsb3(71);
    log.AssertUsb3(165);
  }
  select(false);
  std::array<uint8_t, kDeviceBytes> hub{};
  const RETURN_CODE hubRead = checkkit::RequireBytes(halves.hub.device(hub), kDeviceBytes);
  if (checkkit::RequestFailed(hubRead)) {
    status.Fail();
    log.AssertUsb3(65);
    log.AssertUsb3(160);
    log.AssertUsb3(52);
    ThrowRunTime("Unable to get Device Descriptor for DUT.  Error = 0x%08x", static_cast<uint32_t>(hubRead));
  }
  // Offset 8 is the vendor ID and offset 10 the product ID.
  log.Info("USB 2.0 VID=0x%04x/PID=0x%04x, SS VID=0x%04x/PID=0x%04x.", Word(usb2, 8), Word(usb2, 10), Word(hub, 8),
           Word(hub, 10));
  // The halves need different product IDs. Equal vendor IDs are expected and only logged.
  if (Word(usb2, 10) == Word(hub, 10)) {
    status.Fail();
    log.Error("The product ID is the same for both Enhanced SS and HS hub descriptors.\n");
    log.AssertUsb3(389);
  }
  std::vector<uint8_t> hubBos;
  const bool hubBosRead = !checkkit::RequestFailed(halves.hub.bos(Word(hub, 2), hubBos)) && !hubBos.empty();
  if (!hubBosRead) {
    log.AbortLine("Could not get full BOS descriptor for Enhanced SuperSpeed Hub.");
    status.Fail();
    log.AssertUsb3(71);
    log.AssertUsb3(165);
  }
  // A half whose BOS was not read passes no ID, so assertion 193 is named for it on top of the BOS
  // ones.
  CheckContainerIds(log, usb2BosRead ? ContainerIdOf(usb2Bos) : std::nullopt,
                    hubBosRead ? ContainerIdOf(hubBos) : std::nullopt);
  // The table expects SuperSpeed values, such as the packet size exponent, so it is applied to
  // that half only.
  CheckFieldRows(log, status, checkkit::ViewOf(hub), kDeviceRows);
}

void RunConfigurationDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                    const ConfigurationReads& reads) {
  const std::vector<uint8_t> set = ReadConfiguration(log, reads, kConfigurationFailure);
  const checkkit::DescriptorView header = checkkit::ViewOf(set);
  // bMaxPower and the self-powered bit together give four cases: power without the bit is
  // bus-powered only, power with it is both, no power with it is self-powered only, and neither is
  // an error.
  const uint8_t maxPower = header.U8(8);
  const bool selfPowered = (header.U8(7) & kSelfPowered) != 0;
  // Decided before any status request or field check, so a bus-powered-only hub ends here with no
  // field judged.
  if (maxPower != 0 && !selfPowered) {
    log.Info("Hub reports bus-powered only\n");
    ThrowRunTime("%s",
                 "This is a bus-powered hub.  Certification of bus-powered-only Enhanced SS hubs is not supported at "
                 "this time.");
  }
  if (!reads.isHub) ThrowRunTime("%s", "Device is not a hub, aborting test");
  std::array<uint8_t, 4> hubStatus{};
  const RETURN_CODE hubRead = checkkit::RequireBytes(reads.hubStatus(hubStatus), hubStatus.size());
  if (checkkit::RequestFailed(hubRead)) {
    ThrowRunTime("Couldn't get hub status.  Error = 0x%08x", static_cast<uint32_t>(hubRead));
  }
  // Joins wHubStatus and wHubChange, low byte first. The casts come before the shifts because a
  // byte is promoted to int, and a shift by 24 could reach its sign bit.
  const uint32_t hubWord = static_cast<uint32_t>(hubStatus[0]) | static_cast<uint32_t>(hubStatus[1]) << 8 |
                           static_cast<uint32_t>(hubStatus[2]) << 16 | static_cast<uint32_t>(hubStatus[3]) << 24;
  log.Info("Hub Status = 0x%08x\n", hubWord);
  // Bit 0 is the local power source: 1 means the supply is lost.
  const bool localPowerLost = (hubWord & 1) != 0;
  // A hub with both sources can run without its local supply, so a lost one is a set-up matter for
  // the operator and aborts the test. The self-powered-only case below treats it as a failure of
  // the hub.
  if (maxPower != 0 && selfPowered) {
    log.Info("Hub reports bus+self powered\n");
    if (localPowerLost) {
      ThrowRunTime("%s", "Hub status reports local power is not present\nRe-run test with local power attached.");
    }
  }
  std::array<uint8_t, 2> deviceStatus{};
  const RETURN_CODE deviceRead = checkkit::RequireBytes(reads.deviceStatus(deviceStatus), deviceStatus.size());
  if (checkkit::RequestFailed(deviceRead)) {
    ThrowRunTime("Couldn't get hub status.  Error = 0x%08x", static_cast<uint32_t>(deviceRead));
  }
  const uint16_t deviceWord = Word(deviceStatus, 0);
  log.Info("Device Status = 0x%08x\n", deviceWord);
  CheckFieldRows(log, status, header, kConfigurationRows);
  if (maxPower != 0 || selfPowered) {
    log.Info("MaxPower = 0x%02x, Self Powered = %d", maxPower, selfPowered ? 1 : 0);
  } else {
    status.Fail();
    log.Error(
        "A hub shall not report both the MaxPower and the Self-Powered bit of bmAttributes of the Hub Configuration "
        "Descriptor to 0\n");
    log.AssertUsb3(764);
  }
  // Only this case fixes what the status words must say: bit 0 of the device status 1 for
  // self-powered, bit 0 of the hub status 0 for local power good. Device status 0x0001 with hub
  // status 0 passes.
  if (maxPower == 0 && selfPowered) {
    log.Info("Hub reports self-powered only\n");
    if ((deviceWord & 1) == 0) {
      status.Fail();
      log.Error("Device status reports bus-powered\n");
      log.Error("A hub shall report a device status of 1 if it is self-powered\n");
      log.AssertUsb3(765);
    }
    if (localPowerLost) {
      status.Fail();
      log.Error("Hub status reports local power is not good.\n");
      log.Error(
          "A hub shall report Hub Device Status of 0 when it is a self-powered only hub and the local power supply is "
          "good\n");
      log.AssertUsb3(766);
    }
  }
}

void RunInterfaceDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const ConfigurationReads& reads) {
  const std::vector<uint8_t> set = ReadConfiguration(log, reads, kConfigurationFailure);
  const std::vector<checkkit::DescriptorView> descriptors = WalkDescriptors(WithinTotalLength(set));
  // Only the first interface is judged; the number of interfaces is covered by the configuration
  // test.
  const size_t interface = FindInterface(log, descriptors, TEST_STATUS_FAIL);
  CheckFieldRows(log, status, descriptors[interface], kInterfaceRows);
}

void RunEndpointDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const ConfigurationReads& reads) {
  const std::vector<uint8_t> set = ReadConfiguration(log, reads, kConfigurationFailure);
  const HubFunction f = FindEndpoint(log, set);
  CheckFieldRows(log, status, f.descriptors[f.endpoint], kEndpointRows);
  // Looks past the checked endpoint for a second one; descriptors of other types, such as the
  // companion, are skipped. It stops at the first extra, so several still give one error.
  // Assertion 826 is the one for the interface's endpoint count.
  for (size_t i = f.endpoint + 1; i < f.descriptors.size(); ++i) {
    if (f.descriptors[i].Type() != kEndpointType) continue;
    log.Error("Unexpected Endpoint Descriptor: there should be only one.");
    log.AssertUsb3(826);
    status.Fail();
    break;
  }
}

void RunEndpointCompanionDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                        const ConfigurationReads& reads) {
  const std::vector<uint8_t> set =
      ReadConfiguration(log, reads, "Couldn't get Config Descriptor.  Exiting test:  Error = 0x%08X.");
  const HubFunction f = FindEndpoint(log, set);
  const size_t next = f.endpoint + 1;
  // The companion must be the very next descriptor; one further on does not count. The size is
  // tested first, because an endpoint that ends the set leaves `next` one past the last element.
  if (next >= f.descriptors.size() || f.descriptors[next].Type() != kCompanionType) {
    log.AssertUsb3(343);
    log.AssertUsb3(344);
    log.AssertUsb3(67);
    ThrowRunTime("%s", "No SuperSpeed Endpoint Companion Descriptor Found\n");
  }
  CheckFieldRows(log, status, f.descriptors[next], kCompanionRows);
}

}  // namespace sshub
