// A physical Enhanced SuperSpeed hub: its SuperSpeed half names its USB 2
// companion, which connects on the USB 2 partner of the hub's root port (on
// the same controller or another), goes with it when it is unplugged, and
// sits on port n of the upper hub's USB 2 half when the hub hangs on port n
// of another physical hub. Also the hub requests a hub must refuse, copies of
// hubs and fault rules that match wLength.
#include <rigsim/bench.h>
#include <rigsim/hub_model.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace rigsim {
namespace {

// Returns the tail of a bench file: the "devices" object and the brace that closes the whole text.
// The caller puts "{" and a "controllers" member ending in a comma before it. extra lands behind
// the last device, so it must begin with a comma.
std::string PhysicalHubsJson(const std::string& extra = "") {
  return R"(
  "devices": {
    "ss-hub": { "speed": "SS", "model": "hub", "hub": { "ports": 4 }, "companion": "hs-hub", "descriptors": {
      "device": "12 01 20 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01",
      "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 13 02 00 08  06 30 00 00 02 00"] } },
    "hs-hub": { "speed": "HS", "model": "hub", "hub": { "ports": 4 }, "descriptors": {
      "device": "12 01 10 02 09 00 01 40 5C 7A 32 48 00 01 00 00 00 01",
      "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"] } },
    "upper": { "speed": "SS", "model": "hub", "hub": { "ports": 4, "downstream": { "3": "lower" } }, "companion": "upper-hs",
      "descriptors": {
      "device": "12 01 20 03 09 00 03 09 5C 7A 51 48 00 01 00 00 00 01",
      "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 13 02 00 08  06 30 00 00 02 00"] } },
    "upper-hs": { "base": "hs-hub" },
    "lower": { "base": "ss-hub", "companion": "lower-hs" },
    "lower-hs": { "base": "hs-hub" } )" +
         extra + " } }";
}

// Runs the bench on virtual time, with the test's own thread registered with that clock.
class PhysicalHubTest : public ::testing::Test {
 protected:
  // Virtual time is switched on and the thread registered before the bench is built, so that the
  // bench starts out on the virtual clock.
  void Load(const std::string& controllers, const std::string& extra = "") {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("physical hub test");
    bench_ = std::make_unique<Bench>(ParseBenchText("{" + controllers + PhysicalHubsJson(extra), "hubs.json", "."));
  }
  // Undoes Load in reverse: the bench goes while virtual time and the registration still hold, and
  // real time returns last, for the tests that follow in this process.
  ~PhysicalHubTest() override {
    bench_.reset();
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }
  // Gives null for an empty port. The tests compare the pointer with bench_->Device(name), so they
  // check that it is that very device and not a copy.
  std::shared_ptr<DeviceModel> On(size_t controller, uint8_t port) {
    return bench_->Controller(controller).PluggedDevice(port);
  }

  kx::platform::ThreadRegistration self_;
  std::unique_ptr<Bench> bench_;
};

struct PhysicalLayout {
  // A "controllers" member with its trailing comma. The test addresses the hub as port 1 of
  // controller 0, so each layout must put it there.
  const char* controllers;
  // Where the USB 2 half is expected, which is the place "usb2Pair" names. Controllers count from
  // 0, ports from 1.
  size_t usb2Controller;
  uint8_t usb2Port;
};

class PhysicalHubLayoutTest : public PhysicalHubTest, public ::testing::WithParamInterface<PhysicalLayout> {};

// Follows the pair through being loaded with the bench, unplugged and replaced. The second hub
// shows that the pairing belongs to the root port: a different companion turns up at the same
// place.
TEST_P(PhysicalHubLayoutTest, TheCompanionConnectsOnThePartnerAndLeavesWithTheHub) {
  Load(GetParam().controllers);
  EXPECT_EQ(On(0, 1), bench_->Device("ss-hub"));
  EXPECT_EQ(On(GetParam().usb2Controller, GetParam().usb2Port), bench_->Device("hs-hub"));
  // Attach and Detach return nothing on success and a value when they refuse, so nullopt is the
  // good case throughout this file.
  ASSERT_EQ(bench_->Detach(0, 1), std::nullopt);
  EXPECT_EQ(On(0, 1), nullptr);
  EXPECT_EQ(On(GetParam().usb2Controller, GetParam().usb2Port), nullptr) << "both halves leave";
  // This hub is free to be plugged in, because "upper", which would carry it on port 3, is not on
  // the bench in these layouts.
  ASSERT_EQ(bench_->Attach(0, 1, "lower"), std::nullopt);
  EXPECT_EQ(On(GetParam().usb2Controller, GetParam().usb2Port), bench_->Device("lower-hs"));
  // The USB 2 half of a hub on the bench is where its hub is.
  EXPECT_NE(bench_->Attach(0, 2, "lower-hs"), std::nullopt);
}

// A plain number names a port of the same controller, here 3; "1:2" names controller 1, port 2.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PhysicalHubLayoutTest,
    ::testing::Values(PhysicalLayout{R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub", "usb2Pair": 3 },
                                                             { "protocol": "usb3" }, { "protocol": "usb2" } ] } ],)",
                           0, 3},
                    PhysicalLayout{R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub", "usb2Pair": "1:2" },
                                                             { "protocol": "usb3" } ] },
                                               { "ports": [ { "protocol": "usb2" }, { "protocol": "usb2" } ] } ],)",
                           1, 2}));

// Here the lower hub's USB 2 half has no root port of its own: it follows its SuperSpeed half to
// port 3 of the upper hub's companion, while that companion itself sits on the paired root port 2.
TEST_F(PhysicalHubTest, BelowAnotherPhysicalHubTheHalvesGoToTheSamePortOfEachHalf) {
  Load(R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "upper", "usb2Pair": 2 }, { "protocol": "usb2" } ] } ],)");
  const auto upper = std::dynamic_pointer_cast<HubModel>(bench_->Device("upper"));
  const auto upperHs = std::dynamic_pointer_cast<HubModel>(bench_->Device("upper-hs"));
  // Both casts must succeed before the ports are looked at; a device that is no hub would give
  // null here.
  ASSERT_TRUE(upper && upperHs);
  EXPECT_EQ(upper->PluggedDevice(3), bench_->Device("lower"));
  EXPECT_EQ(upperHs->PluggedDevice(3), bench_->Device("lower-hs"));
  EXPECT_EQ(On(0, 2), upperHs);
}

// A hub on a port without a USB 2 partner has no USB 2 connection.
TEST_F(PhysicalHubTest, WithoutAPartnerOnlyTheSuperSpeedHalfConnects) {
  Load(R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub" }, { "protocol": "usb2" } ] } ],)");
  // Port 2 is a free USB 2 port but is not named as a partner, and being free is not enough for
  // the companion to connect there.
  EXPECT_EQ(On(0, 2), nullptr);
}

TEST(PhysicalHubFile, CompanionMistakesAreClearErrors) {
  struct Case {
    std::string extra;
    // A part of the message that must appear, so the text around it can change without breaking
    // the test.
    const char* says;
  };
  // In order: a companion that does not exist, one that is itself a SuperSpeed hub, and a
  // companion given to a USB 2 hub.
  const Case cases[] = {
      {R"(, "bad": { "base": "ss-hub", "companion": "nobody" })", "no device named \"nobody\" for its companion"},
      {R"(, "bad": { "base": "ss-hub", "companion": "upper" })", "its companion \"upper\" must be a USB 2 hub"},
      {R"(, "bad": { "base": "hs-hub", "companion": "lower-hs" })", "\"companion\" belongs to a SuperSpeed hub"},
  };
  for (const Case& c : cases) {
    try {
      // The only root port is empty, so the appended device is the one thing the parser can object
      // to.
      ParseBenchText("{" + std::string(R"("controllers": [ { "ports": [ { "protocol": "usb3" } ] } ],)") + PhysicalHubsJson(c.extra),
                     "hubs.json", ".");
      // Reached only when the parser let the mistake through; without this line such a case would
      // pass unnoticed.
      ADD_FAILURE() << "accepted: " << c.extra;
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // A companion is not plugged in anywhere of its own.
  EXPECT_THROW(ParseBenchText("{" + std::string(R"("controllers": [ { "ports": [ { "protocol": "usb2", "device": "hs-hub" } ] } ],)") + PhysicalHubsJson(),
                              "hubs.json", "."),
               BenchFileError);
}

TEST(PhysicalHubFile, AHubsCopyKeepsItsModelAndStartsWithEmptyPorts) {
  const BenchSpec spec = ParseBenchText(
      "{" + std::string(R"("controllers": [ { "ports": [ { "protocol": "usb3" } ] } ],)") +
          PhysicalHubsJson(R"(, "upper-copy": { "base": "upper", "faults": [ { "bRequest": "GET_STATUS", "wLength": 2, "action": "accept" } ] })"),
      "hubs.json", ".");
  // The copy was appended through extra and is therefore the last device. A device added behind it
  // would break this lookup.
  const DeviceSpec& copy = spec.devices.back();
  EXPECT_EQ(copy.model, DeviceSpec::Model::Hub);
  // The base has "lower" on port 3. The copy must not take that over, since one device cannot be
  // plugged into two hubs.
  EXPECT_TRUE(copy.hub.downstream.empty());
  // Unlike the downstream devices, the companion's name is inherited unchanged.
  EXPECT_EQ(copy.companion, "upper-hs");
  ASSERT_EQ(copy.faults.size(), 1u);
  // The match on wLength is optional in a rule, so the parsed value is compared as an optional
  // that must hold 2.
  EXPECT_EQ(copy.faults[0].wLength, std::optional<uint16_t>(2));
}

// ---- devices plugged into and pulled from the connectors of a physical hub ----

TEST_F(PhysicalHubTest, ConnectorsOfAPhysicalHubReachBothHalves) {
  // In "wired", connector 2 leads to port 3 of the USB 2 half and connector 3 to none, written as
  // 0. The other connectors are not listed.
  Load(R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub", "usb2Pair": 2 }, { "protocol": "usb2" } ] } ],)",
       R"(, "hs-device": { "speed": "HS", "descriptors": {
             "device": "12 01 00 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01",
             "configurations": ["09 02 09 00 00 01 00 80 32"] } },
           "wired": { "base": "ss-hub", "companion": "wired-hs", "hub": { "companionPorts": { "2": 3, "3": 0 } } },
           "wired-hs": { "base": "hs-hub" },
           "spare": { "base": "ss-hub", "companion": "spare-hs" }, "spare-hs": { "base": "hs-hub" })");
  const auto hub = std::dynamic_pointer_cast<HubModel>(bench_->Device("ss-hub"));
  const auto hs = std::dynamic_pointer_cast<HubModel>(bench_->Device("hs-hub"));
  ASSERT_TRUE(hub && hs);
  // A physical hub: its halves on connector 2 of each half.
  ASSERT_EQ(bench_->Perform(std::get<BenchAction>(ParseBenchAction("attach 0:1/2 spare"))), std::nullopt);
  // In "0:1/2" the parts are the controller, the root port and the port of the hub on it. The one
  // action fills port 2 of both halves.
  EXPECT_EQ(hub->PluggedDevice(2), bench_->Device("spare"));
  EXPECT_EQ(hs->PluggedDevice(2), bench_->Device("spare-hs"));
  EXPECT_NE(bench_->AttachBelow(0, 1, {2}, "upper"), std::nullopt) << "the port is taken";
  // Port 3 is free, so the refusal can only come from "spare" already sitting on connector 2.
  EXPECT_NE(bench_->AttachBelow(0, 1, {3}, "spare"), std::nullopt) << "a device is in one place";
  EXPECT_NE(bench_->AttachBelow(0, 1, {5}, "upper"), std::nullopt) << "no port 5";
  // A USB 2 device meets the USB 2 half.
  ASSERT_EQ(bench_->AttachBelow(0, 1, {4}, "hs-device"), std::nullopt);
  // The path names the SuperSpeed hub, but a high-speed device must leave that half's port empty
  // and show up on the companion.
  EXPECT_EQ(hub->PluggedDevice(4), nullptr);
  EXPECT_EQ(hs->PluggedDevice(4), bench_->Device("hs-device"));
  // Pulled: both halves leave the connector.
  ASSERT_EQ(bench_->Perform(std::get<BenchAction>(ParseBenchAction("detach 0:1/2"))), std::nullopt);
  EXPECT_EQ(hub->PluggedDevice(2), nullptr);
  EXPECT_EQ(hs->PluggedDevice(2), nullptr);
  // Detaching finds a device that is on the USB 2 half alone, through the same path that plugged
  // it in.
  ASSERT_EQ(bench_->DetachBelow(0, 1, {4}), std::nullopt);
  EXPECT_EQ(hs->PluggedDevice(4), nullptr);
  EXPECT_NE(bench_->DetachBelow(0, 1, {4}), std::nullopt) << "nothing left there";

  // A hub whose connectors reach other USB 2 ports, or none.
  ASSERT_EQ(bench_->Detach(0, 1), std::nullopt);
  // The first hub had to leave before this, because both use root port 1; "spare" was pulled above
  // and is free again.
  ASSERT_EQ(bench_->Attach(0, 1, "wired"), std::nullopt);
  const auto wired = std::dynamic_pointer_cast<HubModel>(bench_->Device("wired"));
  const auto wiredHs = std::dynamic_pointer_cast<HubModel>(bench_->Device("wired-hs"));
  ASSERT_EQ(bench_->AttachBelow(0, 1, {2}, "spare"), std::nullopt);
  EXPECT_EQ(wired->PluggedDevice(2), bench_->Device("spare"));
  // Connector 2 is wired crosswise: the SuperSpeed half lands on port 2, its companion on port 3
  // of the other half.
  EXPECT_EQ(wiredHs->PluggedDevice(3), bench_->Device("spare-hs"));
  EXPECT_EQ(wiredHs->PluggedDevice(2), nullptr);
  ASSERT_EQ(bench_->DetachBelow(0, 1, {2}), std::nullopt);
  EXPECT_EQ(wiredHs->PluggedDevice(3), nullptr);
  // A high-speed device needs the USB 2 wires, so this connector must refuse it rather than leave
  // it nowhere.
  EXPECT_NE(bench_->AttachBelow(0, 1, {3}, "hs-device"), std::nullopt) << "connector 3 has no USB 2 wires";
  // A physical hub is still accepted on the same connector, but with its SuperSpeed half alone;
  // the loop below checks that its companion appears on none of the four USB 2 ports.
  ASSERT_EQ(bench_->AttachBelow(0, 1, {3}, "spare"), std::nullopt);
  EXPECT_EQ(wired->PluggedDevice(3), bench_->Device("spare"));
  for (uint8_t p = 1; p <= 4; ++p) EXPECT_EQ(wiredHs->PluggedDevice(p), nullptr) << p;
}

// After the root port, each further number is a port of the next hub down, so "2/3" is port 3 of
// the hub on port 2.
TEST(PhysicalHubFile, HubPathsInBenchActions) {
  const auto attach = ParseBenchAction("attach 0:5/2/3 second-hub");
  ASSERT_TRUE(std::holds_alternative<BenchAction>(attach));
  EXPECT_EQ(std::get<BenchAction>(attach).hubPorts, (std::vector<uint8_t>{2, 3}));
  EXPECT_EQ(std::get<BenchAction>(attach).device, "second-hub");
  const auto detach = ParseBenchAction("detach 1:2/4");
  ASSERT_TRUE(std::holds_alternative<BenchAction>(detach));
  EXPECT_EQ(std::get<BenchAction>(detach).hubPorts, std::vector<uint8_t>{4});
  // Hub port 16 and port 0 are out of range, six hub levels are too many and a letter is no port:
  // a route string holds five hub ports of four bits each. A refused action comes back as a string
  // in place of the BenchAction.
  for (const char* bad : {"attach 0:5/16 x", "detach 0:5/0", "detach 0:5/1/2/3/4/5/6", "attach 0:5/a x"})
    EXPECT_TRUE(std::holds_alternative<std::string>(ParseBenchAction(bad))) << bad;
}

// ---- the hub descriptor: its knobs, a descriptor given whole, the physical facts ----

TEST_F(PhysicalHubTest, TheHubDescriptorFollowsItsKnobsOrIsGivenWhole) {
  // The empty "companion" on the two derived hubs drops the one inherited from "ss-hub", so they
  // stand without a USB 2 half.
  Load(R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub" }, { "protocol": "usb3", "device": "knobs" },
                                       { "protocol": "usb3", "device": "given" } ] } ],)",
       R"(, "knobs": { "base": "ss-hub", "companion": "", "hub": { "hdrDecLat": 7, "hubDelay": 0,
             "physical": { "compound": true, "typeC": true, "labelled": false } } },
           "given": { "base": "ss-hub", "companion": "", "hub": { "descriptor": { "malformed": true,
             "hex": "0C 2A 10 0A 00 32 64 0B 91 01 21 00" } } })");
  // Asks the model directly for hub descriptor type 0x2A, twelve bytes, and cuts the result to the
  // length replied, so a short answer fails the comparison.
  const auto read = [&](const char* name) {
    std::array<uint8_t, 12> d{};
    const DeviceReply reply = bench_->Device(name)->Control({0xA0, 6, 0x2A00, 0, 12}, d);
    EXPECT_EQ(reply.kind, DeviceReply::Kind::Ack);
    return std::vector<uint8_t>(d.begin(), d.begin() + reply.length);
  };
  // The good default: bHubHdrDecLat 0, wHubDelay 100 ns.
  EXPECT_EQ(read("ss-hub"), (std::vector<uint8_t>{0x0C, 0x2A, 4, 0x09, 0, 50, 100, 0, 100, 0, 0, 0}));
  // Compared with the default, only the decode latency in byte 7 and the delay in bytes 8 and 9
  // change. The physical facts set for this hub, compound among them, do not touch the
  // characteristics, which stay 0x09.
  EXPECT_EQ(read("knobs"), (std::vector<uint8_t>{0x0C, 0x2A, 4, 0x09, 0, 50, 100, 7, 0, 0, 0, 0}));
  // A descriptor given whole is returned byte for byte, even where it disagrees with the model: it
  // claims 16 ports.
  EXPECT_EQ(read("given"), (std::vector<uint8_t>{0x0C, 0x2A, 0x10, 0x0A, 0, 0x32, 0x64, 0x0B, 0x91, 0x01, 0x21, 0}));
  const auto given = std::dynamic_pointer_cast<HubModel>(bench_->Device("given"));
  EXPECT_EQ(given->Spec().ports, 4) << "the model keeps its own ports";
  const PhysicalHub& seen = std::dynamic_pointer_cast<HubModel>(bench_->Device("knobs"))->Spec().physical;
  EXPECT_TRUE(seen.compound);
  // Power switching and type A were not mentioned for this hub and keep their default of true; the
  // other three follow the bench text.
  EXPECT_TRUE(seen.powerSwitching);
  EXPECT_TRUE(seen.typeA);
  EXPECT_TRUE(seen.typeC);
  EXPECT_FALSE(seen.labelled);
}

TEST(PhysicalHubFile, AGivenHubDescriptorIsCheckedUnlessMarkedMalformed) {
  struct Case {
    const char* hex;
    const char* says;
  };
  // Each row spoils one field of an otherwise acceptable descriptor, so the message shows which
  // check fired. The delay 91 01 is 0x0191 = 401 ns, one above the 400 ns accepted at the end.
  // DeviceRemovable 0x0001 sets bit 0, which belongs to no port, and 0x0020 sets bit 5 on a hub
  // with four ports.
  const Case cases[] = {
      {"0B 2A 04 09 00 32 64 00 64 00 00 00", "bLength is 11"},
      {"0C 29 04 09 00 32 64 00 64 00 00 00", "has type 41"},
      {"0C 2A 10 09 00 32 64 00 64 00 00 00", "16 ports"},
      {"0C 2A 04 0A 00 32 64 00 64 00 00 00", "power switching mode 2"},
      {"0C 2A 04 29 00 32 64 00 64 00 00 00", "reserved characteristics"},
      {"0C 2A 04 09 00 32 64 0B 64 00 00 00", "bHubHdrDecLat 0x0b"},
      {"0C 2A 04 09 00 32 64 00 00 00 00 00", "wHubDelay 0 ns"},
      {"0C 2A 04 09 00 32 64 00 91 01 00 00", "wHubDelay 401 ns"},
      {"0C 2A 04 09 00 32 64 00 64 00 01 00", "DeviceRemovable 0x0001"},
      {"0C 2A 04 09 00 32 64 00 64 00 20 00", "DeviceRemovable 0x0020"},
  };
  for (const Case& c : cases) {
    // The descriptor is given as a plain string, without the object form that carries "malformed",
    // and so it is checked.
    const std::string extra = std::string(R"(, "bad": { "base": "ss-hub", "hub": { "descriptor": ")") + c.hex + "\" } }";
    try {
      ParseBenchText("{" + std::string(R"("controllers": [ { "ports": [ { "protocol": "usb3" } ] } ],)") + PhysicalHubsJson(extra),
                     "hubs.json", ".");
      ADD_FAILURE() << "accepted: " << c.hex;
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // A sound descriptor needs no mark.
  EXPECT_NO_THROW(ParseBenchText("{" + std::string(R"("controllers": [ { "ports": [ { "protocol": "usb3" } ] } ],)") +
                                     PhysicalHubsJson(R"(, "good": { "base": "ss-hub", "hub": { "descriptor": "0C 2A 04 09 00 32 64 04 90 01 1E 00" } })"),
                                 "hubs.json", "."));
}

// ---- requests a hub must refuse, and fault rules on wLength ----

struct HubAnswerCase {
  // Contains spaces, which a test name may not, so the suite names its cases by index and prints
  // this text on failure.
  const char* name;
  // In the order of the setup packet: request type, request, wValue, wIndex, wLength.
  SetupPacket setup;
  DeviceReply::Kind kind;
  // Bytes expected on an Ack; for a Stall it is not looked at.
  uint32_t length;
};

class HubRequestTest : public PhysicalHubTest, public ::testing::WithParamInterface<HubAnswerCase> {};

// The hub carries a fault that accepts GET_STATUS with wLength 2, so the rows test the normal
// refusals and the reach of that rule on one device.
TEST_P(HubRequestTest, AnswersAsAHubMust) {
  Load(R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub-faulty" } ] } ],)",
       R"(, "ss-hub-faulty": { "base": "ss-hub", "companion": "",
             "faults": [ { "bmRequestType": "0xA0", "bRequest": "GET_STATUS", "wLength": 2, "action": "accept" } ] })");
  // The span below is as long as wLength, so a row must not ask for more than these 32 bytes; the
  // largest asks for 24.
  std::array<uint8_t, 32> data{};
  const DeviceReply reply = bench_->Device("ss-hub-faulty")
                                ->Control(GetParam().setup, std::span<uint8_t>(data.data(), GetParam().setup.wLength));
  EXPECT_EQ(reply.kind, GetParam().kind) << GetParam().name;
  if (reply.kind == DeviceReply::Kind::Ack) {
    EXPECT_EQ(reply.length, GetParam().length) << GetParam().name;
  }
}

// Rows come in pairs of a wrong and a right request that differ in a single field. The descriptor
// is 12 bytes long, so asking for 24 gets a short reply of 12 and asking for 1 gets 1.
// GetHubStatus with wLength 5 still stalls although the accept rule is loaded, because the rule
// looks at the length.
INSTANTIATE_TEST_SUITE_P(
    Requests, HubRequestTest,
    ::testing::Values(HubAnswerCase{"SET_HUB_DEPTH wIndex 1", {0x20, 12, 0, 1, 0}, DeviceReply::Kind::Stall, 0},
                    HubAnswerCase{"SET_HUB_DEPTH 2", {0x20, 12, 2, 0, 0}, DeviceReply::Kind::Ack, 0},
                    HubAnswerCase{"GetPortErrorCount wValue 1", {0xA3, 13, 1, 1, 2}, DeviceReply::Kind::Stall, 0},
                    HubAnswerCase{"GetPortErrorCount", {0xA3, 13, 0, 1, 2}, DeviceReply::Kind::Ack, 2},
                    HubAnswerCase{"GetHubDescriptor wIndex 1", {0xA0, 6, 0x2A00, 1, 12}, DeviceReply::Kind::Stall, 0},
                    HubAnswerCase{"GetHubDescriptor 24", {0xA0, 6, 0x2A00, 0, 24}, DeviceReply::Kind::Ack, 12},
                    HubAnswerCase{"GetHubDescriptor 1", {0xA0, 6, 0x2A00, 0, 1}, DeviceReply::Kind::Ack, 1},
                    // The fault matches wLength 2 only.
                    HubAnswerCase{"GetHubStatus 2", {0xA0, 0, 0, 0, 2}, DeviceReply::Kind::Ack, 2},
                    HubAnswerCase{"GetHubStatus 4", {0xA0, 0, 0, 0, 4}, DeviceReply::Kind::Ack, 4},
                    HubAnswerCase{"GetHubStatus 5", {0xA0, 0, 0, 0, 5}, DeviceReply::Kind::Stall, 0}),
    [](const ::testing::TestParamInfo<HubAnswerCase>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace rigsim
