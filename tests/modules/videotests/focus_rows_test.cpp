// The focus tests' packet checks, their rows' shape and the cancel of one
// read, over stand-ins behind the request seam.
#include <gtest/gtest.h>

#include <videotests/focus_tests.h>

#include "request_fake.h"
#include "video_fixtures.h"

namespace {

using uvctest::Bytes;

struct PacketCase {
  const char* name;
  Bytes packet;
  bool infoChangeDisabled;  // IsFocusInfoChange(…, disabled = true)
  bool infoChangeEnabled;   // IsFocusInfoChange(…, disabled = false)
  bool valueChange;
};

class FocusPackets : public testing::TestWithParam<PacketCase> {};

// Terminal 3's packets, each byte the checks look at changed once.
TEST_P(FocusPackets, MatchTheirRow) {
  const PacketCase& c = GetParam();
  EXPECT_EQ(uvc::IsFocusInfoChange(c.packet.data(), 3, true), c.infoChangeDisabled);
  EXPECT_EQ(uvc::IsFocusInfoChange(c.packet.data(), 3, false), c.infoChangeEnabled);
  EXPECT_EQ(uvc::IsFocusValueChange(c.packet.data(), 3), c.valueChange);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FocusPackets,
    testing::Values(PacketCase{"AbsoluteInfoDisabled", {1, 3, 0, 0x06, 1, 0x0F}, true, false, false},
                    PacketCase{"RelativeInfoEnabled", {1, 3, 0, 0x07, 1, 0x03}, false, true, false},
                    PacketCase{"AbsoluteValue", {1, 3, 0, 0x06, 0, 0x32}, false, false, true},
                    PacketCase{"RelativeValue", {1, 3, 0, 0x07, 0, 0x01}, false, false, true},
                    PacketCase{"FocusAutoInfo", {1, 3, 0, 0x08, 1, 0x0F}, false, false, false},
                    PacketCase{"FocusAutoValue", {1, 3, 0, 0x08, 0, 0x01}, false, false, false},
                    PacketCase{"OtherStatusType", {2, 3, 0, 0x06, 1, 0x0F}, false, false, false},
                    PacketCase{"OtherTerminal", {1, 4, 0, 0x06, 1, 0x0F}, false, false, false},
                    PacketCase{"OtherEvent", {1, 3, 1, 0x06, 1, 0x0F}, false, false, false},
                    PacketCase{"FailureChange", {1, 3, 0, 0x06, 2, 0x04}, false, false, false},
                    PacketCase{"OnlyD3", {1, 3, 0, 0x06, 1, 0x08}, false, true, false}),
    [](const testing::TestParamInfo<PacketCase>& info) { return std::string(info.param.name); });

TEST(FocusPackets, NoBufferIsNoPacket) {
  EXPECT_FALSE(uvc::IsFocusInfoChange(nullptr, 3, true));
  EXPECT_FALSE(uvc::IsFocusInfoChange(nullptr, 3, false));
  EXPECT_FALSE(uvc::IsFocusValueChange(nullptr, 3));
}

// A read that ignores its cancel, or takes it.
class StubbornRead : public uvc::StatusRead {
 public:
  explicit StubbornRead(bool takesCancel) : takesCancel_(takesCancel) {}
  RETURN_CODE Start(uint8_t*, uint32_t) override { return 0; }
  RETURN_CODE Wait(uint32_t milliseconds) override {
    waited = milliseconds;
    return cancelled && takesCancel_ ? 0 : uvc::kWaitTimedOut;
  }
  RETURN_CODE Status() override { return 0; }
  void Cancel() override { cancelled = true; }
  bool cancelled = false;
  uint32_t waited = 0;

 private:
  bool takesCancel_;
};

TEST(FocusCancelReadAndWait, CancelsTheReadAloneAndAwaitsIt) {
  uvctest::FakeFunction f;
  const uvc::RequestServices services = f.Services();
  StubbornRead ends(true);
  EXPECT_TRUE(uvc::CancelReadAndWait(services, ends, 5000));
  EXPECT_TRUE(ends.cancelled);
  EXPECT_EQ(ends.waited, 5000u);
  EXPECT_TRUE(f.lines.empty());
  EXPECT_EQ(f.cancels, 0) << "only its own read is cancelled";

  StubbornRead stays(false);
  EXPECT_FALSE(uvc::CancelReadAndWait(services, stays, 5000));
  EXPECT_TRUE(stays.cancelled);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0].status, TEST_STATUS_ABORT);
  EXPECT_EQ(f.lines[0].text, "CancelIo() failed: event timed out.");
}

// The rows: the focus controls' bits in bmControls' first byte (bControlSize
// 1 or more), Focus Auto's D17 in its third (bControlSize 3 or more).
TEST(FocusRows, BitsAndTheirSmallestControlSize) {
  const uvc::ControlTestRow& absolute = uvc::FocusTestRow(uvc::FocusTest::Absolute, 0);
  EXPECT_EQ(absolute.selector, 0x06);
  EXPECT_EQ(absolute.controlByte, 0);
  EXPECT_EQ(absolute.controlMask, 0x20);
  EXPECT_EQ(absolute.smallestControlSize, 1);
  EXPECT_EQ(absolute.requestMask, 0xDD);
  EXPECT_TRUE(absolute.noWriteWhenDisabled);
  const uvc::ControlTestRow& relative = uvc::FocusTestRow(uvc::FocusTest::Relative, 1);
  EXPECT_EQ(relative.selector, 0x07);
  EXPECT_EQ(relative.controlByte, 0);
  EXPECT_EQ(relative.controlMask, 0x40);
  EXPECT_EQ(relative.smallestControlSize, 1);
  EXPECT_EQ(relative.requestMask, 0xCF);
  EXPECT_FALSE(relative.noWriteWhenDisabled) << "the relative control's write-back always runs";
  const uvc::ControlTestRow& automatic = uvc::FocusAutoTestRow();
  EXPECT_EQ(automatic.selector, 0x08);
  EXPECT_EQ(automatic.controlByte, 2);
  EXPECT_EQ(automatic.controlMask, 0x02);
  EXPECT_EQ(automatic.smallestControlSize, 3);
  EXPECT_EQ(automatic.requestMask, 0xC3);
  EXPECT_EQ(automatic.length, 1);
}

}  // namespace
