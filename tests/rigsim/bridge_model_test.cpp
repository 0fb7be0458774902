// The USB Type-C bridge model: PPM command blocks in the class request, their
// answers on the notification endpoint (NAK until there is one), the
// notification after a wake once notifications are enabled, and the silent
// knob.
#include <rigsim/bridge_model.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace rigsim {
namespace {

using Kind = DeviceReply::Kind;

constexpr uint8_t kNotificationEndpoint = 0x81;
constexpr uint8_t kLinkU0 = 0, kLinkU3 = 3, kLinkResume = 15;

DescriptorSet BridgeDescriptors() {
  DescriptorSet set;
  set.device = {0x12, 0x01, 0x20, 0x03, 0x00, 0x00, 0x00, 0x09, 0x5C, 0x7A, 0x40, 0x53, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  set.configurations = {{
      0x09, 0x02, 0x35, 0x00, 0x02, 0x01, 0x00, 0xA0, 0x32,  // configuration 1, two interfaces
      0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,  // interface 0: vendor, interrupt IN 0x82
      0x07, 0x05, 0x82, 0x03, 0x08, 0x00, 0x08,
      0x09, 0x04, 0x01, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00,  // interface 1: the bridge
      0x08, 0x21, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00,        // bridge capability, PPM supported
      0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x08,              // its notification endpoint
      0x06, 0x30, 0x00, 0x00, 0x08, 0x00}};
  return set;
}

class BridgeModelTest : public ::testing::Test {
 protected:
  void Make(bool silent, UsbSpeed speed = UsbSpeed::Super) {
    bridge = std::make_unique<BridgeModel>("bridge", speed, BridgeDescriptors(), BridgeSpec{1, silent});
    bridge->OnAttach(speed);
    bridge->OnBusReset();
    bridge->OnAddress(4);
    std::vector<uint8_t> none;
    ASSERT_EQ(bridge->Control({0x00, 9, 1, 0, 0}, none).kind, Kind::Ack);
  }

  DeviceReply Command(uint8_t command, uint16_t parameter, uint16_t wIndex = 1, uint16_t wLength = 8) {
    std::vector<uint8_t> block = {command, 0, static_cast<uint8_t>(parameter), static_cast<uint8_t>(parameter >> 8),
                                  0,       0, 0,                               0};
    block.resize(wLength);
    return bridge->Control({0x21, 0x01, 0, wIndex, wLength}, block);
  }

  // The next notification, or nothing (the endpoint NAKs).
  std::optional<std::array<uint8_t, 8>> Read() {
    std::array<uint8_t, 8> data{};
    const DeviceReply reply = bridge->Transfer(kNotificationEndpoint, data);
    if (reply.kind == Kind::NoAnswer) return std::nullopt;
    EXPECT_EQ(reply.kind, Kind::Ack);
    EXPECT_EQ(reply.length, 8u);
    return data;
  }

  static uint32_t Status(const std::array<uint8_t, 8>& n) {
    return n[4] | (n[5] << 8) | (n[6] << 16) | (uint32_t{n[7]} << 24);
  }

  void Sleep() { bridge->OnLinkStateChanged(kLinkU3); }
  void Wake() {
    bridge->OnLinkStateChanged(kLinkResume);
    bridge->OnLinkStateChanged(kLinkU0);
  }

  std::unique_ptr<BridgeModel> bridge;
};

TEST_F(BridgeModelTest, FindsTheEndpointBehindTheBridgeInterface) {
  Make(false);
  EXPECT_EQ(bridge->NotificationEndpoint(), kNotificationEndpoint) << "not the other interface's 0x82";
}

TEST_F(BridgeModelTest, EachCommandIsAnsweredOnTheNotificationEndpoint) {
  Make(false);
  EXPECT_FALSE(Read()) << "nothing to say yet";
  EXPECT_FALSE(bridge->TakeTransferReadyRequest());
  ASSERT_EQ(Command(BridgeModel::kPpmReset, 0).kind, Kind::Ack);
  EXPECT_TRUE(bridge->TakeTransferReadyRequest());
  EXPECT_FALSE(bridge->TakeTransferReadyRequest()) << "said once";
  ASSERT_EQ(Command(BridgeModel::kSetNotificationEnable, 0x5AE5).kind, Kind::Ack);
  EXPECT_EQ(bridge->NotificationEnable(), 0x5AE5);
  ASSERT_EQ(Command(BridgeModel::kAckCommandCompletion, 2).kind, Kind::Ack);
  const auto reset = Read(), enable = Read(), ack = Read();
  ASSERT_TRUE(reset && enable && ack);
  EXPECT_EQ((*reset)[0], BridgeModel::kPpmReset);
  EXPECT_EQ(Status(*reset), BridgeModel::kResetCompleted);
  EXPECT_EQ((*enable)[0], BridgeModel::kSetNotificationEnable);
  EXPECT_EQ(Status(*enable), BridgeModel::kCommandCompleted);
  EXPECT_EQ((*ack)[0], BridgeModel::kAckCommandCompletion);
  EXPECT_FALSE(Read());
}

TEST_F(BridgeModelTest, MalformedCommandsStall) {
  Make(false);
  EXPECT_EQ(Command(0x7F, 0).kind, Kind::Stall) << "an unknown command";
  EXPECT_EQ(Command(BridgeModel::kPpmReset, 0, 1, 4).kind, Kind::Stall) << "a short block";
  EXPECT_EQ(Command(BridgeModel::kPpmReset, 0, 0).kind, Kind::Stall) << "not the bridge interface";
  EXPECT_FALSE(Read());
  bridge->OnBusReset();
  bridge->OnAddress(4);
  EXPECT_EQ(Command(BridgeModel::kPpmReset, 0).kind, Kind::Stall) << "not configured";
}

struct WakeCase {
  const char* name;
  bool silent;
  bool enable;       // notifications enabled before the sleep
  bool resetAfter;   // a PPM reset between enabling and the sleep
  bool notifies;
  UsbSpeed speed = UsbSpeed::Super;  // a USB 2 bridge suspends and resumes its link the same way
};
std::ostream& operator<<(std::ostream& os, const WakeCase& c) { return os << c.name; }

class BridgeWakeTest : public BridgeModelTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(BridgeWakeTest, NotifiesAfterAWakeOnlyWhenEnabled) {
  const WakeCase& c = GetParam();
  Make(c.silent, c.speed);
  if (c.enable) {
    ASSERT_EQ(Command(BridgeModel::kSetNotificationEnable, 0x5AE5).kind, Kind::Ack);
  }
  if (c.resetAfter) {
    ASSERT_EQ(Command(BridgeModel::kPpmReset, 0).kind, Kind::Ack);
  }
  while (Read()) {
  }
  bridge->TakeTransferReadyRequest();
  Sleep();
  EXPECT_FALSE(Read()) << "asleep";
  Wake();
  EXPECT_EQ(bridge->TakeTransferReadyRequest(), c.notifies);
  const auto notification = Read();
  ASSERT_EQ(notification.has_value(), c.notifies);
  if (notification) {
    EXPECT_EQ((*notification)[0], 0) << "no command answered";
    EXPECT_EQ(Status(*notification), uint32_t{BridgeModel::kWakeConnector} << 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wakes, BridgeWakeTest,
    ::testing::Values(WakeCase{"enabled", false, true, false, true}, WakeCase{"not_enabled", false, false, false, false},
                      WakeCase{"reset_after_enable", false, true, true, false},
                      WakeCase{"silent", true, true, false, false},
                      WakeCase{"enabled_at_high_speed", false, true, false, true, UsbSpeed::High},
                      WakeCase{"not_enabled_at_high_speed", false, false, false, false, UsbSpeed::High}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeModelTest, ABusResetLosesWhatWasNotRead) {
  Make(false);
  ASSERT_EQ(Command(BridgeModel::kSetNotificationEnable, 0x5AE5).kind, Kind::Ack);
  bridge->OnBusReset();
  EXPECT_EQ(bridge->QueuedNotifications(), 0u);
  EXPECT_EQ(bridge->NotificationEnable(), 0);
}

TEST_F(BridgeModelTest, ASilentBridgeAcceptsCommandsAndNeverAnswers) {
  Make(true);
  EXPECT_EQ(Command(BridgeModel::kPpmReset, 0).kind, Kind::Ack);
  EXPECT_EQ(Command(BridgeModel::kSetNotificationEnable, 0x5AE5).kind, Kind::Ack);
  EXPECT_FALSE(bridge->TakeTransferReadyRequest());
  EXPECT_FALSE(Read());
}

}  // namespace
}  // namespace rigsim
