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

#include <memory>
#include <string>

namespace rigsim {
namespace {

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

class PhysicalHubTest : public ::testing::Test {
 protected:
  void Load(const std::string& controllers, const std::string& extra = "") {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("physical hub test");
    bench_ = std::make_unique<Bench>(ParseBenchText("{" + controllers + PhysicalHubsJson(extra), "hubs.json", "."));
  }
  ~PhysicalHubTest() override {
    bench_.reset();
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }
  std::shared_ptr<DeviceModel> On(size_t controller, uint8_t port) {
    return bench_->Controller(controller).PluggedDevice(port);
  }

  kx::platform::ThreadRegistration self_;
  std::unique_ptr<Bench> bench_;
};

struct PhysicalLayout {
  const char* controllers;
  size_t usb2Controller;
  uint8_t usb2Port;
};

class PhysicalHubLayoutTest : public PhysicalHubTest, public ::testing::WithParamInterface<PhysicalLayout> {};

TEST_P(PhysicalHubLayoutTest, TheCompanionConnectsOnThePartnerAndLeavesWithTheHub) {
  Load(GetParam().controllers);
  EXPECT_EQ(On(0, 1), bench_->Device("ss-hub"));
  EXPECT_EQ(On(GetParam().usb2Controller, GetParam().usb2Port), bench_->Device("hs-hub"));
  ASSERT_EQ(bench_->Detach(0, 1), std::nullopt);
  EXPECT_EQ(On(0, 1), nullptr);
  EXPECT_EQ(On(GetParam().usb2Controller, GetParam().usb2Port), nullptr) << "both halves leave";
  ASSERT_EQ(bench_->Attach(0, 1, "lower"), std::nullopt);
  EXPECT_EQ(On(GetParam().usb2Controller, GetParam().usb2Port), bench_->Device("lower-hs"));
  // The USB 2 half of a hub on the bench is where its hub is.
  EXPECT_NE(bench_->Attach(0, 2, "lower-hs"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PhysicalHubLayoutTest,
    ::testing::Values(PhysicalLayout{R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub", "usb2Pair": 3 },
                                                             { "protocol": "usb3" }, { "protocol": "usb2" } ] } ],)",
                           0, 3},
                    PhysicalLayout{R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub", "usb2Pair": "1:2" },
                                                             { "protocol": "usb3" } ] },
                                               { "ports": [ { "protocol": "usb2" }, { "protocol": "usb2" } ] } ],)",
                           1, 2}));

TEST_F(PhysicalHubTest, BelowAnotherPhysicalHubTheHalvesGoToTheSamePortOfEachHalf) {
  Load(R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "upper", "usb2Pair": 2 }, { "protocol": "usb2" } ] } ],)");
  const auto upper = std::dynamic_pointer_cast<HubModel>(bench_->Device("upper"));
  const auto upperHs = std::dynamic_pointer_cast<HubModel>(bench_->Device("upper-hs"));
  ASSERT_TRUE(upper && upperHs);
  EXPECT_EQ(upper->PluggedDevice(3), bench_->Device("lower"));
  EXPECT_EQ(upperHs->PluggedDevice(3), bench_->Device("lower-hs"));
  EXPECT_EQ(On(0, 2), upperHs);
}

// A hub on a port without a USB 2 partner has no USB 2 connection.
TEST_F(PhysicalHubTest, WithoutAPartnerOnlyTheSuperSpeedHalfConnects) {
  Load(R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub" }, { "protocol": "usb2" } ] } ],)");
  EXPECT_EQ(On(0, 2), nullptr);
}

TEST(PhysicalHubFile, CompanionMistakesAreClearErrors) {
  struct Case {
    std::string extra;
    const char* says;
  };
  const Case cases[] = {
      {R"(, "bad": { "base": "ss-hub", "companion": "nobody" })", "no device named \"nobody\" for its companion"},
      {R"(, "bad": { "base": "ss-hub", "companion": "upper" })", "its companion \"upper\" must be a USB 2 hub"},
      {R"(, "bad": { "base": "hs-hub", "companion": "lower-hs" })", "\"companion\" belongs to a SuperSpeed hub"},
  };
  for (const Case& c : cases) {
    try {
      ParseBenchText("{" + std::string(R"("controllers": [ { "ports": [ { "protocol": "usb3" } ] } ],)") + PhysicalHubsJson(c.extra),
                     "hubs.json", ".");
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
  const DeviceSpec& copy = spec.devices.back();
  EXPECT_EQ(copy.model, DeviceSpec::Model::Hub);
  EXPECT_TRUE(copy.hub.downstream.empty());
  EXPECT_EQ(copy.companion, "upper-hs");
  ASSERT_EQ(copy.faults.size(), 1u);
  EXPECT_EQ(copy.faults[0].wLength, std::optional<uint16_t>(2));
}

// ---- requests a hub must refuse, and fault rules on wLength ----

struct HubAnswerCase {
  const char* name;
  SetupPacket setup;
  DeviceReply::Kind kind;
  uint32_t length;
};

class HubRequestTest : public PhysicalHubTest, public ::testing::WithParamInterface<HubAnswerCase> {};

TEST_P(HubRequestTest, AnswersAsAHubMust) {
  Load(R"("controllers": [ { "ports": [ { "protocol": "usb3", "device": "ss-hub-faulty" } ] } ],)",
       R"(, "ss-hub-faulty": { "base": "ss-hub", "companion": "",
             "faults": [ { "bmRequestType": "0xA0", "bRequest": "GET_STATUS", "wLength": 2, "action": "accept" } ] })");
  std::array<uint8_t, 32> data{};
  const DeviceReply reply = bench_->Device("ss-hub-faulty")
                                ->Control(GetParam().setup, std::span<uint8_t>(data.data(), GetParam().setup.wLength));
  EXPECT_EQ(reply.kind, GetParam().kind) << GetParam().name;
  if (reply.kind == DeviceReply::Kind::Ack) {
    EXPECT_EQ(reply.length, GetParam().length) << GetParam().name;
  }
}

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
