// The observations every hub scenario shares: a port's status word against
// an expected one outside a mask, the other ports before and after, the
// change notification that must name the port alone, the prompt that waits
// for it, and the snapshot of all ports.
#include <gtest/gtest.h>

#include <array>

#include <hshub/exports.h>

#include "fake_hub.h"
#include "recording_log.h"

namespace {

using hshubtest::FakeHub;
using hshubtest::FakePrompt;
using ssdevtest::RecordingLog;
namespace bit = hshubtest::bit;

// ---- KXHub_CheckPortStatusBits ----

struct StatusCase {
  const char* name;
  uint32_t status;
  uint32_t expected;
  uint32_t dontCare;
  bool holds;
};

class CheckPortStatusBitsTest : public testing::TestWithParam<StatusCase> {};

TEST_P(CheckPortStatusBitsTest, ComparesOutsideTheMask) {
  FakeHub hub(4);
  hub.status[2] = GetParam().status;
  RecordingLog log;
  const RETURN_CODE rc = hshub::CheckPortStatusBits(log, hub.Services(), 2, GetParam().expected, GetParam().dontCare);
  EXPECT_EQ(rc, GetParam().holds ? 0 : hshub::kFailure);
  EXPECT_TRUE(log.lines.empty()) << "a difference is not logged";
}

INSTANTIATE_TEST_SUITE_P(
    Masks, CheckPortStatusBitsTest,
    testing::Values(
        // Suspended: enable and speed bits are not compared.
        StatusCase{"SuspendedHighSpeed", 0x507, 0x105, 0x602, true},
        StatusCase{"SuspendedLowSpeedDisabled", 0x305, 0x105, 0x602, true},
        StatusCase{"NotSuspended", 0x503, 0x105, 0x602, false},
        StatusCase{"SuspendedWithAChange", 0x40507, 0x105, 0x602, false},
        // An all-zero mask compares every bit, the change bits included.
        StatusCase{"AllClear", 0, 0, 0, true},
        StatusCase{"AChangeBitLeft", 0x10000, 0, 0, false},
        StatusCase{"SuspendLeft", 0x4, 0, 0, false},
        // After a resume only the low-speed bit is left out.
        StatusCase{"ResumedLowSpeed", 0x40303, 0x40103, 0x200, true},
        StatusCase{"ResumedHighSpeedBitMoved", 0x40503, 0x40103, 0x200, false},
        // After a detach the enable change is not compared.
        StatusCase{"DetachedWithEnableChange", 0x30100, 0x10100, 0x20000, true},
        StatusCase{"DetachedStillConnected", 0x10101, 0x10100, 0x20000, false},
        // Powered, the rest not compared.
        StatusCase{"Powered", 0x703, 0x100, 0x603, true},
        StatusCase{"Unpowered", 0x003, 0x100, 0x603, false}),
    [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST(CheckPortStatusBitsTest, AMissingPortOrAFailedReadIsLoggedAtFail) {
  FakeHub hub(4);
  hub.missing = {3};
  hub.readFailures[2] = hshubtest::kStalled;
  RecordingLog log;
  EXPECT_EQ(hshub::CheckPortStatusBits(log, hub.Services(), 3, 0, 0xFFFFFFFF), hshub::kFailure);
  EXPECT_EQ(hshub::CheckPortStatusBits(log, hub.Services(), 2, 0, 0xFFFFFFFF), hshubtest::kStalled)
      << "the read's own result";
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].text, "KXHub_CheckPortStatusBits::Can't get Port object\n");
  EXPECT_EQ(log.lines[1].text, "KXHub_CheckPortStatusBits::GetPortStatus failed\n");
  EXPECT_EQ(log.CountAt(TEST_STATUS_FAIL), 2u);
  // A warning is a read that worked.
  hub.readFailures[2] = static_cast<RETURN_CODE>(0xC0000001u);
  EXPECT_EQ(hshub::CheckPortStatusBits(log, hub.Services(), 2, 0, 0), 0);
}

// ---- KXHub_ComparePortStatus ----

TEST(ComparePortStatusTest, LogsEveryOtherPortThatChanged) {
  const std::array<uint32_t, 5> initial{0x103, 0x100, 0x103, 0x101, 0x100};
  const std::array<uint32_t, 5> final{0x107, 0x100, 0x10103, 0x100, 0x100};
  RecordingLog log;
  EXPECT_EQ(hshub::ComparePortStatus(log, initial, final, 1, 5), hshub::kFailure);
  ASSERT_EQ(log.lines.size(), 2u) << "port 1 is the port under test; ports 3 and 4 changed";
  EXPECT_EQ(log.lines[0].text, "Port 3: initial status not equal to final status (initial=0x00000103, final=0x00010103");
  EXPECT_EQ(log.lines[1].text, "Port 4: initial status not equal to final status (initial=0x00000101, final=0x00000100");
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 2u);
}

TEST(ComparePortStatusTest, TheFirstPortCountsWhenItIsNotUnderTest) {
  const std::array<uint32_t, 2> initial{0x103, 0x103};
  const std::array<uint32_t, 2> final{0x100, 0x103};
  RecordingLog log;
  EXPECT_EQ(hshub::ComparePortStatus(log, initial, final, 2, 2), hshub::kFailure);
  EXPECT_EQ(log.CountContaining("Port 1: "), 1u);
}

TEST(ComparePortStatusTest, OnlyThePortUnderTestChangedOrPortsBeyondTheCount) {
  const std::array<uint32_t, 4> initial{0x103, 0x100, 0x100, 0x100};
  const std::array<uint32_t, 4> final{0x103, 0x105, 0x100, 0x0};
  RecordingLog log;
  EXPECT_EQ(hshub::ComparePortStatus(log, initial, final, 2, 3), 0);
  // A count larger than the snapshots is bounded by them.
  EXPECT_EQ(hshub::ComparePortStatus(log, initial, final, 2, 255), hshub::kFailure);
  EXPECT_EQ(log.lines.size(), 1u);
}

// ---- KXHub_ReadChangeNotification ----

struct NotificationCase {
  const char* name;
  std::vector<uint8_t> data;  // the read's bytes; none: the read gets nothing
  uint8_t port;
  bool correct;
};

class ChangeNotificationTest : public testing::TestWithParam<NotificationCase> {};

TEST_P(ChangeNotificationTest, MustNameThePortAlone) {
  FakeHub hub(4);
  hub.changeReads = {GetParam().data};
  RecordingLog log;
  const RETURN_CODE rc = hshub::ReadChangeNotification(log, hub.Services(), GetParam().port, 100);
  const auto read = static_cast<RETURN_CODE>(GetParam().data.size());
  EXPECT_EQ(rc, GetParam().correct ? read : static_cast<RETURN_CODE>(static_cast<uint32_t>(read) | 0x80000000u));
  EXPECT_TRUE(log.Has("Received a port change notification\n"));
  EXPECT_EQ(log.CountContaining("Change notification data not correct"), GetParam().correct ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, ChangeNotificationTest,
    testing::Values(NotificationCase{"ThePortAlone", {0x04}, 2, true},
                    NotificationCase{"PortFourteenInTheSecondByte", {0x00, 0x40}, 14, true},
                    NotificationCase{"PortThirtyOneInTheLastBit", {0x00, 0x00, 0x00, 0x80}, 31, true},
                    NotificationCase{"ThePortAndTheHub", {0x05}, 2, false},
                    NotificationCase{"AnotherPort", {0x08}, 2, false},
                    NotificationCase{"ThePortAndAnother", {0x0C}, 2, false},
                    // A read that succeeds without data leaves the buffer zero.
                    NotificationCase{"EmptyRead", {}, 2, false},
                    // No bit of 32 can name a port past 31.
                    NotificationCase{"PortPastTheBitmap", {}, 40, false},
                    // Bit 0 is the hub's: port 32 has no bit to be named by.
                    NotificationCase{"PortThirtyTwo", {0x01}, 32, false}),
    [](const testing::TestParamInfo<NotificationCase>& info) { return info.param.name; });

TEST(ChangeNotificationTest, TheDataIsLoggedAndAFailedReadHandedBack) {
  FakeHub hub(4);
  hub.changeReads = {{0x05}};
  RecordingLog log;
  hshub::ReadChangeNotification(log, hub.Services(), 2, 100);
  EXPECT_TRUE(log.Has("Change notification data not correct [00000005]\n"));
  RecordingLog quiet;
  EXPECT_EQ(hshub::ReadChangeNotification(quiet, hub.Services(), 2, 250), hshubtest::kTimedOut);
  EXPECT_EQ(hub.changeReadSizes.back(), (std::pair<size_t, uint32_t>{64, 250}));
  EXPECT_TRUE(quiet.lines.empty());
}

// ---- KXHub_PromptForChangeNotification ----

TEST(PromptForChangeNotificationTest, ReadsUntilThePortIsNamed) {
  FakeHub hub(4);
  hub.changeReads = {{}, {0x08}, {}, {0x04}};
  FakePrompt prompt;
  RecordingLog log;
  EXPECT_EQ(hshub::PromptForChangeNotification(log, hub.Services(), prompt.Services(), "Connect device to port [2]", 2,
                                               30000),
            0x1);
  EXPECT_EQ(hub.changeReadSizes, (std::vector<std::pair<size_t, uint32_t>>(4, {64, 50}))) << "64 bytes, 50 ms each";
  EXPECT_EQ(prompt.shown, std::vector<std::string>{"Connect device to port [2]"});
  EXPECT_EQ(prompt.timeouts, std::vector<uint32_t>{30000});
  EXPECT_EQ(prompt.captions, std::vector<std::string>{"ABORT"});
  EXPECT_EQ(prompt.closes, 1u);
  EXPECT_FALSE(log.Has("Port Notification not detected [2]\n"));
}

TEST(PromptForChangeNotificationTest, AnOperatorWhoEndsThePromptIsAMissingNotification) {
  FakeHub hub(4);
  FakePrompt prompt;
  prompt.endsAt = [](uint32_t look) { return look == 2; };
  RecordingLog log;
  EXPECT_EQ(hshub::PromptForChangeNotification(log, hub.Services(), prompt.Services(), "text", 2, 100),
            hshub::kFailure);
  EXPECT_EQ(hub.changeReadCount, 3u) << "one read before the first look, one after each look that went on";
  EXPECT_TRUE(log.Has("Port Notification not detected [2]\n"));
  EXPECT_EQ(prompt.closes, 1u);
}

// ---- KXHub_GetStatusOfAllPorts ----

// The export copies the snapshot back into the caller's entries: the port
// that fails ends it with its entry cleared, and the entries after it keep
// what the caller held. No array is no snapshot.
TEST(GetStatusOfAllPortsExportTest, TheEntriesAfterAFailingPortKeepTheirValues) {
  EXPECT_LT(KXHub_GetStatusOfAllPorts(nullptr, nullptr, 0, 4), 0);
  tagKX_IOPTRS context{};  // no hub: port 1 has no object
  std::array<_FW_USB_PORT_STATUS_AND_CHANGE, 4> statuses{};
  for (auto& entry : statuses) entry = {0x1111, 0x2222};
  EXPECT_EQ(KXHub_GetStatusOfAllPorts(&context, statuses.data(), 0, 4), hshub::kFailure);
  EXPECT_EQ(statuses[0].wPortStatus, 0u);
  EXPECT_EQ(statuses[0].wPortChange, 0u);
  for (size_t i = 1; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].wPortStatus, 0x1111u) << i;
    EXPECT_EQ(statuses[i].wPortChange, 0x2222u) << i;
  }
}

TEST(GetStatusOfAllPortsTest, FillsEveryPortAndStopsAtTheFirstOneMissing) {
  FakeHub hub(4);
  for (uint8_t port = 1; port <= 4; ++port) hub.status[port] = 0x100u + port;
  std::array<uint32_t, 6> statuses;
  statuses.fill(0xEE);
  RecordingLog log;
  EXPECT_EQ(hshub::GetStatusOfAllPorts(log, hub.Services(), statuses, 4), 4);
  EXPECT_EQ(statuses, (std::array<uint32_t, 6>{0x101, 0x102, 0x103, 0x104, 0xEE, 0xEE}));
  EXPECT_EQ(hshub::GetStatusOfAllPorts(log, hub.Services(), statuses, 0), 0) << "no port read";

  hub.missing = {3};
  statuses.fill(0xEE);
  EXPECT_EQ(hshub::GetStatusOfAllPorts(log, hub.Services(), statuses, 4), hshub::kFailure);
  EXPECT_EQ(statuses[2], 0u) << "the entry is cleared before the port is looked at";
  EXPECT_EQ(statuses[3], 0xEEu) << "no port after it is read";
  EXPECT_EQ(log.CountAt(TEST_STATUS_FAIL), 1u);
  EXPECT_EQ(log.CountContaining("port 3"), 1u);

  hub.missing.clear();
  hub.readFailures[2] = hshubtest::kStalled;
  RecordingLog failed;
  EXPECT_EQ(hshub::GetStatusOfAllPorts(failed, hub.Services(), statuses, 4), hshub::kFailure);
  EXPECT_EQ(failed.CountContaining("port 2 (status = 0x80004008)"), 1u);
  // A snapshot never writes past its array.
  hub.readFailures.clear();
  std::array<uint32_t, 2> small{};
  EXPECT_EQ(hshub::GetStatusOfAllPorts(log, hub.Services(), small, 4), 4);
}

}  // namespace
