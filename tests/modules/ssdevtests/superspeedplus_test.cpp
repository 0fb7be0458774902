/*
 * Checks two SuperSpeedPlus checkers against hand-built data. The first part assembles
 * configuration sets and lets the checker walk them, comparing the tags, the overall status and
 * the number of endpoints visited, and it also pins down the per-speed limits that the walk
 * applies to dwBytesPerInterval. The second part packs sublink speed notifications bit by bit and
 * passes them as a receive and transmit pair together with the connection speed. In both parts a
 * table row states the input and the full list of tags it should produce.
 */
#include <gtest/gtest.h>

#include <ssdevtests/checks.h>

#include "recording_log.h"

namespace {

using namespace ssdevtest;

// Endpoint attributes: the transfer type sits in bits 0-1 and the synchronization type in bits
// 2-3, so 5 is 1 | (1 << 2).
constexpr uint8_t kBulk = 2;
constexpr uint8_t kIsoch = 5;  // isochronous, asynchronous

// A SuperSpeedPlus Isochronous Endpoint Companion descriptor.
Bytes PlusCompanion(uint32_t bytesPerInterval, uint8_t length = 8, uint16_t reserved = 0) {
  // Multi-byte fields go in low byte first: 98304 is 0x18000 and becomes 00 80 01 00.
  Bytes d{length, 0x31, static_cast<uint8_t>(reserved & 0xFF), static_cast<uint8_t>(reserved >> 8),
          static_cast<uint8_t>(bytesPerInterval), static_cast<uint8_t>(bytesPerInterval >> 8),
          static_cast<uint8_t>(bytesPerInterval >> 16), static_cast<uint8_t>(bytesPerInterval >> 24)};
  // A length above 8 gets zero padding, so the record really is as long as it says and whatever
  // follows stays aligned. A length below 8 still leaves all 8 bytes in place.
  d.resize(length < 8 ? 8 : length, 0);
  return d;
}

// An isochronous IN endpoint whose companion announces a SuperSpeedPlus companion.
Bytes IsochEndpoint() { return Endpoint(0x81, kIsoch, 1024, 1); }
// The 0x80 makes the announcement. The cases that use Companion(0, 0, 1024) instead leave it out
// and expect no further companion.
Bytes AnnouncingCompanion() { return Companion(15, 0x80, 1); }

// One configuration set with the device's release, connection speed and highest supported speed.
// endpointsChecked is needed besides the tags because a walk that skipped an endpoint might
// otherwise go unnoticed.
struct PlusCase {
  const char* name;
  Bytes set;
  uint16_t bcdUSB;
  uint32_t speed;
  uint32_t maxSpeedSupported;
  std::vector<uint32_t> tags;
  size_t endpointsChecked;
};

class PlusCompanionWalkTest : public testing::TestWithParam<PlusCase> {};

TEST_P(PlusCompanionWalkTest, ChecksWhereCompanionsAppearAndWhatTheyHold) {
  const PlusCase& c = GetParam();
  RecordingLog log;
  checkkit::TestStatusWord status;
  ssdev::PlusCompanionCheckServices services;
  services.bcdUSB = c.bcdUSB;
  services.speed = c.speed;
  // Passed as a callback, not a value, so the checker can ask for it only when needed; a later
  // test counts those calls.
  services.maxSpeedSupported = [&] { return c.maxSpeedSupported; };
  ssdev::CheckPlusIsochCompanions(log, status, c.set, services);
  EXPECT_EQ(log.usb3, c.tags) << c.name;
  // The status has to agree with the log: failed exactly when at least one tag is expected.
  EXPECT_EQ(status.Failed(), !c.tags.empty()) << c.name;
  EXPECT_EQ(log.CountContaining("Endpoint Type : "), c.endpointsChecked) << c.name;
}

// The bounds are probed at their edges. At speed 4, 0xC000 (49152) is already too low and gives
// 368, 98304 passes, and 98305 gives 369; speed 6 accepts 196608. The 365 cases carry a value of 0
// that would otherwise give 368, so they also show that a companion which shouldn't be there
// doesn't get its fields checked. A record cut to two bytes gives 362, the same as one that is
// absent.
INSTANTIATE_TEST_SUITE_P(
    Sets, PlusCompanionWalkTest,
    testing::Values(
        PlusCase{"Gen 1 set without any",
                 ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, kBulk, 1024, 0), Companion(0, 0, 0),
                                      IsochEndpoint(), Companion(0, 0, 1024)}),
                 0x0320, 3, 3, {}, 2},
        // The walk once stepped 7 bytes past each endpoint without counting
        // them off: an endpoint right behind another was skipped and a good
        // device failed (tags 285 and 67).
        PlusCase{"endpoint right behind an endpoint",
                 ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, kBulk, 1024, 0), Endpoint(0x01, kBulk, 1024, 0)}),
                 0x0320, 4, 4, {}, 2},
        PlusCase{"set ending on an endpoint", ConfigurationSet(1, {Interface(0, 0, 1), Endpoint(0x81, kBulk, 1024, 0)}),
                 0x0320, 4, 4, {}, 1},
        PlusCase{"nine-byte audio endpoint",
                 ConfigurationSet(1, {Interface(0, 0, 2, 1), {9, 5, 0x81, kIsoch, 0, 4, 1, 0, 0}, Companion(0, 0, 1024),
                                      Endpoint(0x02, kBulk, 1024, 0), Companion(0, 0, 0)}),
                 0x0320, 4, 4, {}, 2},
        PlusCase{"good Gen 2 companion",
                 ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), AnnouncingCompanion(), PlusCompanion(98304)}),
                 0x0320, 4, 4, {}, 1},
        PlusCase{"exactly 0xC000", ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), AnnouncingCompanion(),
                                                        PlusCompanion(0xC000)}),
                 0x0320, 4, 4, {368}, 1},
        PlusCase{"one above MaxIsoch", ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), AnnouncingCompanion(),
                                                            PlusCompanion(98305)}),
                 0x0320, 4, 4, {369}, 1},
        PlusCase{"Gen 2x2 allows four lanes' worth",
                 ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), AnnouncingCompanion(), PlusCompanion(196608)}),
                 0x0320, 6, 4, {}, 1},
        PlusCase{"length 9 and reserved bits",
                 ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), AnnouncingCompanion(),
                                      PlusCompanion(65536, 9, 1)}),
                 0x0320, 4, 4, {366, 367}, 1},
        PlusCase{"behind a bulk endpoint", ConfigurationSet(1, {Interface(0, 0, 1), Endpoint(0x01, kBulk, 1024, 0),
                                                                Companion(0, 0, 0), PlusCompanion(65536)}),
                 0x0320, 4, 4, {364}, 1},
        PlusCase{"on a USB 3.0 device", ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), AnnouncingCompanion(),
                                                             PlusCompanion(0)}),
                 0x0300, 4, 4, {365}, 1},
        PlusCase{"device without SuperSpeedPlus sublink speeds",
                 ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), AnnouncingCompanion(), PlusCompanion(0)}),
                 0x0320, 4, 3, {365}, 1},
        // Between 3.0 and 3.1 neither release rule applies: the fields are checked.
        PlusCase{"release 3.01", ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), AnnouncingCompanion(),
                                                      PlusCompanion(0)}),
                 0x0301, 4, 3, {368}, 1},
        PlusCase{"announced but missing",
                 ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), AnnouncingCompanion()}), 0x0320, 4, 4,
                 {362}, 1},
        PlusCase{"isochronous without a companion", ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint()}), 0x0320,
                 4, 4, {343}, 1},
        PlusCase{"record cut short by the set's end",
                 ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), AnnouncingCompanion(), {2, 0x31}}), 0x0320,
                 4, 4, {362}, 1},
        PlusCase{"interface declaring two, holding one",
                 ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, kBulk, 1024, 0), Companion(0, 0, 0)}), 0x0320,
                 4, 4, {281}, 1}));

// Default services are enough here because the walk ends before it needs them. The plain TEST
// doesn't use the fixture class of the same name, and the Sets/ prefix keeps the parameterized
// suite's name distinct from this one.
TEST(PlusCompanionWalkTest, NoInterfaceFailsWithoutLookingFurther) {
  RecordingLog log;
  checkkit::TestStatusWord status;
  ssdev::CheckPlusIsochCompanions(log, status, ConfigurationSet(0, {Endpoint(0x81, kBulk, 1024, 0)}), {});
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{284}));
  EXPECT_EQ(status.Value(), 0x80000001u);
  EXPECT_EQ(log.CountContaining("Endpoint Type"), 0u);
}

// Both runs share one counter and one log. The first set has no SuperSpeedPlus companion and must
// leave the counter at 0; the second has one and must raise it to exactly 1.
TEST(PlusCompanionWalkTest, TheDeviceCapabilitiesAreAskedOnlyForACompanionOnALaterRelease) {
  uint32_t asked = 0;
  ssdev::PlusCompanionCheckServices services;
  services.bcdUSB = 0x0320;
  services.speed = 4;
  services.maxSpeedSupported = [&] {
    ++asked;
    return 4u;
  };
  RecordingLog log;
  checkkit::TestStatusWord status;
  ssdev::CheckPlusIsochCompanions(
      log, status, ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), Companion(0, 0, 1024)}), services);
  EXPECT_EQ(asked, 0u);
  ssdev::CheckPlusIsochCompanions(
      log, status, ConfigurationSet(1, {Interface(0, 0, 1), IsochEndpoint(), AnnouncingCompanion(), PlusCompanion(65536)}),
      services);
  EXPECT_EQ(asked, 1u);
  EXPECT_TRUE(log.Has("      MaxIsoch value for dwBytesPerInterval = 98304 (0x18000)\n\n"));
}

// The expected limit grows with lanes times mantissa, at 49152 for each 5: speed 6 has 2 lanes at
// 10, so 20 / 5 * 49152 = 196608. Speeds 4 and 5 reach the same 98304 in different ways, which is
// why lanes and mantissa are compared too. Speed 2 expects the same values as speed 3.
struct LimitCase {
  uint32_t speed;
  uint32_t lanes, mantissa, maxIsoch;
};

class IsochLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(IsochLimitTest, FollowTheLanesAndTheirSpeed) {
  const ssdev::IsochLaneLimits limits = ssdev::IsochLimitsForSpeed(GetParam().speed);
  EXPECT_EQ(limits.lanes, GetParam().lanes);
  EXPECT_EQ(limits.mantissa, GetParam().mantissa);
  EXPECT_EQ(limits.maxIsoch, GetParam().maxIsoch);
}

INSTANTIATE_TEST_SUITE_P(Speeds, IsochLimitTest,
                         testing::Values(LimitCase{3, 1, 5, 49152}, LimitCase{4, 1, 10, 98304},
                                         LimitCase{5, 2, 5, 98304}, LimitCase{6, 2, 10, 196608},
                                         LimitCase{2, 1, 5, 49152}));

// ---- sublink speed notifications ----

struct Fields {
  uint32_t lanes = 0, lsm = 10, lse = 3, protocol = 1, asymmetric = 0;
};

ssdev::SublinkNotification Notification(bool transmit, bool tpf, Fields f = {}, uint32_t subType = 6,
                                        uint32_t type = 5) {
  ssdev::SublinkNotification n;
  // With the defaults and tpf set this gives 6 | 0x50 | 0x80000000 = 0x80000056.
  n.header = subType | (type << 4) | (tpf ? 1u << 31 : 0u);
  // The default transmit attribute is 0x30 | 0x80 | 0x4000 | 0xA0000 = 0xA40B0; the receive one
  // lacks 0x80. Fields aren't masked, so a value too wide for its place spills into the next: an
  // lse of 4 would set the asymmetric bit.
  n.attribute = (f.lse << 4) | (f.asymmetric << 6) | (transmit ? 1u << 7 : 0u) | (f.lanes << 10) |
                (f.protocol << 14) | (f.lsm << 16);
  return n;
}
// A well-formed pair is a receive notification with TPF set, then a transmit one with it clear.
// Cases that break this rule call Notification directly.
ssdev::SublinkNotification Rx(Fields f = {}) { return Notification(false, true, f); }
ssdev::SublinkNotification Tx(Fields f = {}) { return Notification(true, false, f); }

// failed is kept apart from tags because a wrong exponent fails the check without recording one.
// An empty rx or tx stands for a notification that didn't arrive.
struct SublinkCase {
  const char* name;
  uint32_t speed;
  std::optional<ssdev::SublinkNotification> rx, tx;
  std::vector<uint32_t> tags;
  bool failed;
};

class SublinkNotificationTest : public testing::TestWithParam<SublinkCase> {};

TEST_P(SublinkNotificationTest, ChecksBothNotificationsAgainstEachOtherAndTheSpeed) {
  const SublinkCase& c = GetParam();
  RecordingLog log;
  const RETURN_CODE result = ssdev::CheckSublinkSpeedNotifications(log, c.speed, c.rx, c.tx);
  EXPECT_EQ(log.usb3, c.tags) << c.name;
  EXPECT_EQ(static_cast<uint32_t>(result), c.failed ? 0x80000000u : 0u) << c.name;
}

// The good rows pair speed 4 with one lane at 10, speed 5 with two at 5 and speed 6 with two at
// 10, while speed 3 expects no notifications. A missing receive notification gives 4 and 6 and the
// checks go on to the transmit side, which adds 4 and 8. One of the wrong type gives a single 4
// and stops there.
INSTANTIATE_TEST_SUITE_P(
    Notifications, SublinkNotificationTest,
    testing::Values(
        SublinkCase{"Gen 2x1", 4, Rx(), Tx(), {}, false},
        SublinkCase{"Gen 1x2", 5, Rx({1, 5}), Tx({1, 5}), {}, false},
        SublinkCase{"Gen 2x2", 6, Rx({1, 10}), Tx({1, 10}), {}, false},
        SublinkCase{"Gen 1 sends none", 3, std::nullopt, std::nullopt, {}, false},
        SublinkCase{"Gen 1 sends one", 3, Rx(), std::nullopt, {4}, true},
        SublinkCase{"mantissas disagree", 4, Rx(), Tx({0, 5}), {10}, true},
        SublinkCase{"receive without TPF", 4, Notification(false, false), Tx(), {7}, true},
        SublinkCase{"transmit with TPF", 4, Rx(), Notification(true, true), {7}, true},
        SublinkCase{"receive marked transmit", 4, Notification(true, true), Tx(), {6}, true},
        SublinkCase{"transmit marked receive", 4, Rx(), Notification(false, false), {8}, true},
        SublinkCase{"asymmetric receive", 4, Rx({0, 10, 3, 1, 1}), Tx(), {9}, true},
        SublinkCase{"SuperSpeed protocol", 4, Rx({0, 10, 3, 0}), Tx(), {12}, true},
        SublinkCase{"exponent not Gb/s", 4, Rx({0, 10, 2}), Tx({0, 10, 2}), {}, true},
        SublinkCase{"lane counts disagree", 4, Rx(), Tx({1, 10}), {10}, true},
        // Another kind of notification ends the checks before the transmit side.
        SublinkCase{"not a sublink speed notification", 4, Notification(false, true, {}, 6, 1), Tx(), {4}, true},
        SublinkCase{"receive only", 4, Rx(), std::nullopt, {4, 8}, true},
        SublinkCase{"none at Gen 2", 4, std::nullopt, std::nullopt, {4, 6, 4, 8}, true},
        // The transmit notification counts only behind the receive one.
        SublinkCase{"transmit alone", 4, std::nullopt, Tx(), {4, 6, 4, 8}, true}));

// The two field dumps differ only in the TPF line, so that line proves both notifications were
// printed. The lane count appears as the raw value 1 with its meaning, two lanes, beside it.
TEST(SublinkNotificationTest, ShowsTheFieldsOfEach) {
  RecordingLog log;
  ssdev::CheckSublinkSpeedNotifications(log, 6, Rx({1, 10}), Tx({1, 10}));
  EXPECT_TRUE(log.Has("Got first Device Notification TP.\n"));
  EXPECT_TRUE(log.Has("Got second Device Notification TP.\n"));
  EXPECT_TRUE(log.Has("Notification SubType = 6 DEV NOTIFICATION  (should be DEV_NOTIFICATION) \n"));
  EXPECT_TRUE(log.Has("    Lane Count = 1 (two lanes)\n    LP = 1\n    LSM = 10\n    LSE = 3\n    TPF = 1\n"));
  EXPECT_TRUE(log.Has("    Lane Count = 1 (two lanes)\n    LP = 1\n    LSM = 10\n    LSE = 3\n    TPF = 0\n"));
}

}  // namespace
