// The device summary end to end: the rig services enumerate a simulated bench
// through the driver channel and the summary runs on the device under test as
// a suite would run it. A compound hub with an embedded and a removable device
// is compared line by line with its golden log.
#include <probeservices/device_summary.h>

#include <rigservices/hub_device.h>
#include <rigservices/test_services.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchcore/UserInput.h>
#include <platform/utf.h>
#include <rigservices/device_node.h>
#include <rigservices/ts_interface.h>

#include "../rigservices/bench_fixture.h"
#include <kxtest/capture_logger.h>

namespace {

// Port 1 of the compound hub holds an embedded device (DeviceRemovable bit 1),
// port 3 a removable one; ports 2 and 4 are empty.
constexpr const char* kCompoundHubBench = R"({
  "devices": {
    "hub": { "speed": "HS", "model": "hub",
             "hub": { "ports": 4, "characteristics": "0x0024", "powerOnToGood": 50, "deviceRemovable": "0x02",
                      "downstream": { "1": "embedded", "3": "removable" } },
             "descriptors": { "device": "12 01 00 02 09 00 01 40 00 00 10 48 00 01 00 00 00 01",
                              "configurations": ["09 02 19 00 01 01 00 E0 32 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
    "embedded": { "speed": "HS", "descriptors": {
                    "device": "12 01 01 02 00 00 00 40 00 00 01 00 00 01 00 01 00 02",
                    "configurations": ["09 02 12 00 01 01 00 A0 32 09 04 00 00 00 FE 01 00 00",
                                       "09 02 12 00 01 02 00 80 32 09 04 00 00 00 FF 00 00 00"],
                    "bos": "05 0F 0F 00 01 0A 10 03 00 0E 00 01 0A FF 07",
                    "strings": { "1": "Inner" } } },
    "removable": { "speed": "HS", "descriptors": {
                     "device": "12 01 00 02 00 00 00 40 00 00 02 00 00 01 00 00 00 01",
                     "configurations": ["09 02 12 00 01 01 00 80 FA 09 04 00 00 00 08 06 50 00"] } } },
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" } ] } ] })";

// A compound hub (100 mA) with two embedded devices, on ports 1 and 2
// (DeviceRemovable bits 1 and 2), and a removable one on port 4. The first
// embedded device has a second configuration of 500 mA, which its own summary
// shows but the hub's totals leave out: a device on a port counts with its
// first configuration. All devices: 100 + 100 + 50 + 500 mA; embedded only:
// 100 + 100 + 50 mA.
constexpr const char* kTwoEmbeddedBench = R"({
  "devices": {
    "hub": { "speed": "HS", "model": "hub",
             "hub": { "ports": 4, "characteristics": "0x000D", "powerOnToGood": 25, "deviceRemovable": "0x06",
                      "downstream": { "1": "first", "2": "second", "4": "removable" } },
             "descriptors": { "device": "12 01 00 02 09 00 02 40 00 00 20 48 00 01 00 00 00 01",
                              "configurations": ["09 02 19 00 01 01 00 E0 32 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
    "first": { "speed": "HS", "descriptors": {
                 "device": "12 01 00 02 00 00 00 40 00 00 21 00 00 01 00 01 00 02",
                 "configurations": ["09 02 12 00 01 01 00 80 32 09 04 00 00 00 03 00 00 00",
                                    "09 02 12 00 01 02 00 C0 FA 09 04 00 00 00 08 06 50 00"],
                 "strings": { "1": "First embedded" } } },
    "second": { "speed": "HS", "descriptors": {
                  "device": "12 01 00 02 00 00 00 40 00 00 22 00 00 01 00 00 00 01",
                  "configurations": ["09 02 12 00 01 01 00 A0 19 09 04 00 00 00 FF 00 00 00"] } },
    "removable": { "speed": "HS", "descriptors": {
                     "device": "12 01 00 02 00 00 00 40 00 00 23 00 00 01 00 00 00 01",
                     "configurations": ["09 02 12 00 01 01 00 80 FA 09 04 00 00 00 07 01 02 00"] } } },
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" } ] } ] })";

// A hub with two devices: on port 1 one whose BOS request stalls; on port 3
// one whose interface 0 is of a class no list names (77h) and has an
// alternate setting, whose interface 2 is a descriptor of 5 bytes (no class
// byte of its own), and whose BOS set holds a SuperSpeed capability of every
// speed bit (4 included) and a second one of 7 bytes that ends the set.
constexpr const char* kOddDevicesBench = R"({
  "devices": {
    "hub": { "speed": "HS", "model": "hub",
             "hub": { "ports": 4, "downstream": { "1": "no-bos", "3": "odd" } },
             "descriptors": { "device": "12 01 00 02 09 00 01 40 00 00 30 48 00 01 00 00 00 01",
                              "configurations": ["09 02 19 00 01 01 00 E0 32 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
    "no-bos": { "speed": "HS", "descriptors": {
                  "device": "12 01 10 02 00 00 00 40 00 00 31 00 00 01 00 00 00 01",
                  "configurations": ["09 02 12 00 01 01 00 80 32 09 04 00 00 00 FF 00 00 00"] },
                "faults": [ { "bmRequestType": "0x80", "bRequest": "0x06", "wValue": "0x0F00", "action": "stall" } ] },
    "odd": { "speed": "HS", "descriptors": {
               "device": "12 01 10 02 00 00 00 40 00 00 32 00 00 01 00 00 00 01",
               "configurations": [{ "hex": "09 02 23 00 02 01 00 80 32  09 04 00 00 00 77 00 00 00  09 04 00 01 00 77 00 00 00  05 04 02 00 00  03 41 00", "malformed": true }],
               "bos": { "hex": "05 0F 16 00 02  0A 10 03 00 1F 00 01 0A FF 07  07 10 03 00 08 00 03", "malformed": true } } } },
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" } ] } ] })";

std::vector<std::string> GoldenLines(const char* name) {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  std::ifstream file(std::string(source ? source : ".") + "/tests/rig/probeservices/golden/" + name);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) lines.push_back(line);
  return lines;
}

// An operator who reads every information prompt.
class RecordingOperator : public CUserInput {
 public:
  std::vector<std::string> shown;
  int closed = 0;
  RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t, bool, CTUGuiEvent*, const char16_t*,
                                WINDOW_ARGS*) override {
    shown.push_back(kx::platform::Utf16ToUtf8(text));
    return 0;
  }
  RETURN_CODE TerminateDialog() override {
    ++closed;
    return 0;
  }
};

// The hub is enumerated and configured, then each device on its ports; the
// tree of nodes the enumeration would leave is built here, so the summary finds
// the devices on the hub's ports.
class DeviceSummaryTest : public rstest::BenchFixture {
 protected:
  static constexpr uint8_t kRootPort = 1;

  void SetUp() override { BuildHub(kCompoundHubBench, {1, 3}); }

  // The hub of `bench` on root port 1, configured, and the devices on `ports`.
  void BuildHub(const char* benchText, std::initializer_list<uint8_t> ports) {
    StartBench(benchText);
    ASSERT_EQ(iface->ResetRootHubPort(kRootPort), 0);
    ASSERT_TRUE(rstest::AwaitCondition([&] { return bench->Device("hub")->State() == rigsim::DeviceState::Default; }));
    const rstest::Enumerated hubNode = EnumerateAt(0, UsbHighSpeed, 0);
    tagTS_CONTROL_REQUEST setConfiguration{};
    setConfiguration.bRequest = 9;
    setConfiguration.wValue = 1;
    ASSERT_EQ(iface->DoRequest(setConfiguration, hubNode.ep0, nullptr, 1000), 0);
    _USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.bcdUSB = 0x0200;
    descriptor.bDeviceClass = 9;
    descriptor.bMaxPacketSize0 = 64;
    hub = std::make_unique<CHubDevice>(iface.get(), hubNode.address, &descriptor, nullptr, nullptr, UsbHighSpeed, 0,
                                       kRootPort, 0, 0, hubNode.slot, hubNode.ep0);
    hubTree.SetChildren(new CDeviceNodeList());
    hub->SetDeviceNode(&hubTree);
    for (const uint8_t port : ports) {
      CHubPort* hubPort = hub->GetHubPort(port);
      ASSERT_EQ(hubPort->PowerON(), 0);
      ASSERT_EQ(hubPort->Reset(false), 0);
      const rstest::Enumerated e = EnumerateAt(port, UsbHighSpeed, hubNode.slot);
      _USB_DEVICE_DESCRIPTOR d{};
      auto* device = new CDevice(iface.get(), e.address, &d, UsbHighSpeed, port, kRootPort, hubNode.address, port,
                                 e.slot, e.ep0);
      CDeviceNode* child = hubTree.GetChildren()->AddNode();
      child->m_PortNumber = port;
      child->SetDevice(device);
      device->SetDeviceNode(child);
    }
  }
  void TearDown() override {
    // The devices go before the interface they talk through.
    if (hub) hub->SetDeviceNode(nullptr);
    delete hubTree.GetChildren();
    hubTree.SetChildren(nullptr);
    hub.reset();
    BenchFixture::TearDown();
  }

  rstest::Enumerated EnumerateAt(uint32_t route, _USB_DEVICE_SPEED speed, uint8_t hubSlot) {
    tagXHCI_ENUMERATE rec{};
    rec.rootPort = kRootPort;
    rec.speed = static_cast<uint8_t>(speed);
    rec.routeString = route;
    (void)hubSlot;
    return AddressDevice(rec, kRootPort);
  }

  // Every line the summary logged, status first, one text line per output line.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const auto& line : logger.lines) {
      // The start line carries the wall-clock time of the run.
      if (line.text.rfind("Start time:", 0) == 0) continue;
      std::stringstream text(line.text);
      std::string part;
      bool first = true;
      while (std::getline(text, part)) {
        char status[16];
        std::snprintf(status, sizeof status, "%08X ", static_cast<uint32_t>(line.status));
        out.push_back((first ? std::string(status) : std::string(9, ' ')) + part);
        first = false;
      }
    }
    return out;
  }

  std::string Joined() const {
    std::string all;
    for (const auto& l : Logged()) all += l + "\n";
    return all;
  }

  CaptureLogger logger;
  CDeviceNode hubTree;
  std::unique_ptr<CHubDevice> hub;
};

TEST_F(DeviceSummaryTest, CompoundHubSummarizesItsEmbeddedDeviceAndTotals) {
  CXhciTestServices services;
  RecordingOperator person;
  tagKX_IOPTRS context{&services, hub.get(), &logger, &person, 0x0200};
  const TEST_STATUS status = DFW_Summary(&context);
  EXPECT_EQ(context.pDevice, hub.get()) << "the hub is the device under test again";
  // The hub's own interface (class 9) is a hub interface: a good compound hub
  // passes its summary.
  EXPECT_EQ(static_cast<uint32_t>(status), 1u);
  EXPECT_EQ(person.shown, std::vector<std::string>{
                              "This is a compound device.  We shall also include summaries of the embedded devices"});
  EXPECT_GE(person.closed, 1) << "the prompt is closed again";
  const std::vector<std::string> golden = GoldenLines("compound_hub_summary.log");
  const std::vector<std::string> logged = Logged();
  EXPECT_EQ(logged, golden) << [&] {
    std::string all;
    for (const auto& l : logged) all += l + "\n";
    return all;
  }();
}

// Without the interface class list no class is judged: the summary says the
// list is missing instead of blaming the device for it.
TEST_F(DeviceSummaryTest, MissingInterfaceClassListIsNamedNotAsserted) {
  const std::filesystem::path home = std::filesystem::current_path();
  const std::filesystem::path empty = std::filesystem::temp_directory_path() /
                                      ("summary-no-lists-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  std::filesystem::current_path(empty);
  CXhciTestServices services;
  RecordingOperator person;
  CDevice* removable = hub->GetDeviceOnPort(3);
  ASSERT_NE(removable, nullptr);
  tagKX_IOPTRS context{&services, removable, &logger, &person, 0x0200};
  const TEST_STATUS status = DFW_Summary(&context);
  std::filesystem::current_path(home);
  std::filesystem::remove_all(empty);
  EXPECT_EQ(static_cast<uint32_t>(status) & 0xC0000000u, 0u) << Joined();
  bool named = false;
  for (const auto& line : logger.lines) {
    EXPECT_EQ(line.text.find("9.6.1.6"), std::string::npos) << line.text;
    if (line.status == TEST_STATUS_WARNING && line.text.find("orvane-interfaceclasscodes.cod") != std::string::npos)
      named = true;
  }
  EXPECT_TRUE(named) << Joined();
  EXPECT_TRUE(person.shown.empty()) << "a device that is no hub shows no prompt";
}

class OddDevicesSummaryTest : public DeviceSummaryTest {
 protected:
  void SetUp() override { BuildHub(kOddDevicesBench, {1, 3}); }

  std::vector<std::string> SummaryOf(uint8_t port) {
    CXhciTestServices services;
    RecordingOperator person;
    tagKX_IOPTRS context{&services, hub->GetDeviceOnPort(port), &logger, &person, 0x0210};
    (void)DFW_Summary(&context);
    return Logged();
  }
  static long Count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  }
};

// Each interface's first setting is described once, by the fields its own
// bytes hold, and a class no list names is row 158.
TEST_F(OddDevicesSummaryTest, InterfacesAreDescribedByTheirFirstSettingAndTheirOwnBytes) {
  const std::vector<std::string> lines = SummaryOf(3);
  EXPECT_EQ(Count(lines, "04000000         Descriptor for interface 0"), 1) << Joined();
  EXPECT_EQ(Count(lines, "04000000         Descriptor for interface 2"), 0) << "five bytes hold no class";
  EXPECT_NE(Joined().find("9.6.1.6"), std::string::npos) << Joined();
}

// Every SuperSpeed capability of the set is read, each speed bit 3 to 0 once.
TEST_F(OddDevicesSummaryTest, EverySuperSpeedCapabilityNamesItsSpeeds) {
  const std::vector<std::string> lines = SummaryOf(3);
  EXPECT_EQ(Count(lines, "04000000   Device Supports FULL FUNCTIONALITY at Super Speed."), 2) << Joined();
  EXPECT_EQ(Count(lines, "04000000   Device Supports FULL FUNCTIONALITY at High Speed."), 1) << Joined();
  EXPECT_EQ(Count(lines, "04000000   Device Supports FULL FUNCTIONALITY at Full Speed."), 1) << Joined();
  EXPECT_EQ(Count(lines, "04000000   Device Supports Low Speed."), 1) << Joined();
}

TEST_F(OddDevicesSummaryTest, AStalledBosReadIsSaidAndEndsTheSpeeds) {
  const std::vector<std::string> lines = SummaryOf(1);
  EXPECT_NE(Joined().find("Couldn't get BOS Descriptor. (Status = 0x80004008)"), std::string::npos) << Joined();
  EXPECT_EQ(Joined().find("Device Supports"), std::string::npos) << Joined();
}

class TwoEmbeddedSummaryTest : public DeviceSummaryTest {
 protected:
  void SetUp() override { BuildHub(kTwoEmbeddedBench, {1, 2, 4}); }
};

TEST_F(TwoEmbeddedSummaryTest, EachEmbeddedDeviceIsSummarizedAndCountedWithItsFirstConfiguration) {
  CXhciTestServices services;
  RecordingOperator person;
  tagKX_IOPTRS context{&services, hub.get(), &logger, &person, 0x0200};
  const TEST_STATUS status = DFW_Summary(&context);
  EXPECT_EQ(static_cast<uint32_t>(status), 1u) << Joined();
  EXPECT_EQ(context.pDevice, hub.get()) << "the hub is the device under test again";
  EXPECT_EQ(person.shown, std::vector<std::string>{
                              "This is a compound device.  We shall also include summaries of the embedded devices"});
  const std::vector<std::string> logged = Logged();
  auto count = [&](const std::string& line) { return std::count(logged.begin(), logged.end(), line); };
  EXPECT_EQ(count("04000000   --------------- INTERNAL PORT 1 (device attached) ---------------"), 1);
  EXPECT_EQ(count("04000000   --------------- INTERNAL PORT 2 (device attached) ---------------"), 1);
  EXPECT_EQ(count("04000000   --------------- EXTERNAL PORT 4 (device attached) ---------------"), 1);
  EXPECT_EQ(count("04000000 Host VEN = 0h"), 3) << "the hub's summary and one per embedded device";
  EXPECT_EQ(count("04000000   AGGREGATE MAX POWER (all devices) : 750mA"), 1) << Joined();
  EXPECT_EQ(count("04000000   AGGREGATE MAX POWER (embedded devices only) : 250mA"), 1) << Joined();
  const std::vector<std::string> golden = GoldenLines("compound_hub_two_embedded_summary.log");
  EXPECT_EQ(logged, golden) << Joined();
}

}  // namespace
