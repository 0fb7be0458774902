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

// Focus (Relative)'s field limits: bSpeed's range, its default on RES's
// grid (a RES of 0 gives no grid to judge) and bFocusRelative all 0.
struct RelativeLimitsCase {
  const char* name;
  std::array<std::array<uint8_t, 2>, 4> limits;  // MIN, MAX, DEF, RES of bFocusRelative, bSpeed
  std::vector<uint32_t> rows;
};

class FocusRelativeLimits : public testing::TestWithParam<RelativeLimitsCase> {};

TEST_P(FocusRelativeLimits, LogTheirRows) {
  const RelativeLimitsCase& c = GetParam();
  uvctest::FakeFunction f;
  const uvc::RequestServices services = f.Services();
  const Bytes terminal = {18, 0x24, 0x02, 3, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x60, 0, 0};
  const uvc::BlockView block(terminal);
  TEST_STATUS verdict = 0;
  uvc::CourseEntity e{services, block, block.Begin(), 3, 0, nullptr, 0, verdict, 0, 0, 0, 0};
  for (size_t i = 0; i < 4; ++i) std::copy(c.limits[i].begin(), c.limits[i].end(), e.limitBytes[i].begin());
  const uvc::ControlTestRow& row = uvc::FocusTestRow(uvc::FocusTest::Relative, 0);
  row.minAboveMax(e);
  row.limitChecks(e);
  std::vector<uint32_t> rows;
  for (const auto& [status, tag] : f.rows) rows.push_back(tag);
  EXPECT_EQ(rows, c.rows);
  EXPECT_EQ(verdict != 0, !c.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FocusRelativeLimits,
    testing::Values(RelativeLimitsCase{"Good", {{{0, 1}, {0, 8}, {0, 1}, {0, 1}}}, {}},
                    RelativeLimitsCase{"SpeedResZero", {{{0, 1}, {0, 8}, {0, 2}, {0, 0}}}, {}},
                    RelativeLimitsCase{"SpeedDefaultOffGrid", {{{0, 1}, {0, 9}, {0, 2}, {0, 2}}}, {802}},
                    RelativeLimitsCase{"SpeedSpanOffGrid", {{{0, 1}, {0, 8}, {0, 3}, {0, 2}}}, {804}},
                    RelativeLimitsCase{"SpeedDefaultAtMax", {{{0, 1}, {0, 8}, {0, 8}, {0, 1}}}, {}},
                    RelativeLimitsCase{"SpeedDefaultAbove", {{{0, 1}, {0, 8}, {0, 9}, {0, 1}}}, {857}},
                    RelativeLimitsCase{"SpeedMinAboveMax", {{{0, 9}, {0, 8}, {0, 8}, {0, 1}}}, {856, 857}},
                    RelativeLimitsCase{"DirectionInRes", {{{0, 1}, {0, 8}, {0, 1}, {1, 1}}}, {851}}),
    [](const testing::TestParamInfo<RelativeLimitsCase>& info) { return std::string(info.param.name); });

// Focus Auto found on after the GET_INFO checks and refused on its way to
// manual: the failed move is said, and only a STALL has its Request Error
// Code read and logged.
struct RefusedManualCase {
  const char* name;
  uvctest::Reply refusal;
  bool codeLine;
  size_t requests;  // sent in all
};

class FocusAutoRefusedManual : public testing::TestWithParam<RefusedManualCase> {};

TEST_P(FocusAutoRefusedManual, OnlyAStallReadsTheCode) {
  const RefusedManualCase& c = GetParam();
  uvctest::FakeFunction f;
  // Focus Auto on, the absolute control's GET_INFO with D2 and D3, the refusal, the code.
  f.replies = {uvctest::Answer({1}), uvctest::Answer({0x0F}), c.refusal, uvctest::Answer({4})};
  const uvc::RequestServices services = f.Services();
  const Bytes terminal = {18, 0x24, 0x02, 3, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x20, 0, 0x02};
  const uvc::BlockView block(terminal);
  std::vector<uint8_t> status(16, 0);
  TEST_STATUS verdict = 0;
  uvc::CourseEntity e{services, block, block.Begin(), 3, 0, status.data(), 16, verdict, 0, 0, 0, 0};
  uvc::FocusTestRow(uvc::FocusTest::Absolute, 0).afterInfoMatch(e);
  EXPECT_TRUE(f.Has(TEST_STATUS_ERROR, "Unable to set a valid value to the Focus Auto Control."))
      << testing::PrintToString(f.Texts());
  EXPECT_EQ(f.Has(TEST_STATUS_INFO, "Video Control : the Request Error Code Control returned : 0x04."), c.codeLine)
      << testing::PrintToString(f.Texts());
  EXPECT_EQ(f.sent.size(), c.requests);
  EXPECT_TRUE(f.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(Refusals, FocusAutoRefusedManual,
                         testing::Values(RefusedManualCase{"Stall", uvctest::Stall(), true, 4},
                                         RefusedManualCase{"TimeOut", uvctest::Code(uvc::kTransferTimedOut), false, 3}),
                         [](const testing::TestParamInfo<RefusedManualCase>& info) { return std::string(info.param.name); });

// Focus Auto found on after the GET_INFO checks of a camera with Focus
// (Absolute) alone, and switched to manual watched: the absolute control's
// read and one for Focus Auto's own change are posted, none for the
// unlisted relative control, and the info change passes.
TEST(FocusAutoWatchedSwitch, PostsNoReadForAnUnlistedRelativeControl) {
  uvctest::FakeFunction f;
  // Focus Auto on, the absolute control's GET_INFO with D2 and D3, the write taken, Focus Auto read back off.
  f.replies = {uvctest::Answer({1}), uvctest::Answer({0x0F}), uvctest::Code(1), uvctest::Answer({0})};
  f.reads = {uvctest::Packet({1, 3, 0, 0x06, 1, 0x03})};
  const uvc::RequestServices services = f.Services();
  const Bytes terminal = {18, 0x24, 0x02, 3, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x20, 0, 0x02};
  const uvc::BlockView block(terminal);
  std::vector<uint8_t> status(16, 0);
  TEST_STATUS verdict = 0;
  uvc::CourseEntity e{services, block, block.Begin(), 3, 0, status.data(), 16, verdict, 0, 0, 0, 0};
  uvc::FocusTestRow(uvc::FocusTest::Absolute, 0).afterInfoMatch(e);
  EXPECT_EQ(f.readLengths.size(), 2u);
  EXPECT_TRUE(f.rows.empty());
  EXPECT_EQ(f.Find("Asynchronous transfer (char) timed out."), nullptr) << testing::PrintToString(f.Texts());
  EXPECT_EQ(f.inFlight, 0);
}

// A camera terminal that lists no Focus Auto (its bit clear, or past
// bControlSize): after the value checks neither focus test asks for it.
struct NoFocusAutoCase {
  const char* name;
  Bytes terminal;
};

class FocusWithoutFocusAuto : public testing::TestWithParam<NoFocusAutoCase> {};

TEST_P(FocusWithoutFocusAuto, AfterTheValuesNothingIsSent) {
  for (const uvc::FocusTest test : {uvc::FocusTest::Absolute, uvc::FocusTest::Relative}) {
    uvctest::FakeFunction f;
    f.replies = {uvctest::Answer({1})};  // Focus Auto on, were it asked
    const uvc::RequestServices services = f.Services();
    const uvc::BlockView block(GetParam().terminal);
    std::vector<uint8_t> status(16, 0);
    TEST_STATUS verdict = 0;
    uvc::CourseEntity e{services, block, block.Begin(), 3, 0, status.data(), 16, verdict, 0, 0, 0, 0};
    uvc::FocusTestRow(test, 0).afterValues(e);
    EXPECT_TRUE(f.sent.empty()) << static_cast<int>(test);
    EXPECT_TRUE(f.lines.empty()) << testing::PrintToString(f.Texts());
    EXPECT_EQ(verdict, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, FocusWithoutFocusAuto,
    testing::Values(NoFocusAutoCase{"BitClear", {18, 0x24, 0x02, 3, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x60, 0, 0}},
                    NoFocusAutoCase{"PastControlSize", {17, 0x24, 0x02, 3, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x60, 0}}),
    [](const testing::TestParamInfo<NoFocusAutoCase>& info) { return std::string(info.param.name); });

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
