// The zoom tests' departures from the control course, each hook on a small
// entity: the absolute control's RES of 1, the relative control's field
// limits (bSpeed's range and default, the zero limits of bZoom and
// bDigitalZoom), its own interrupt after the write-back and the absolute
// twin's.
#include <gtest/gtest.h>

#include <videotests/frame.h>
#include <videotests/zoom_tests.h>

#include "request_fake.h"

namespace {

using uvctest::FakeFunction;
using uvctest::NoPacket;
using uvctest::Packet;

constexpr uint8_t kId = 0x81;

// A camera terminal listing Zoom (Absolute) and Zoom (Relative), or only the relative one; its
// bmControls is `controlSize` bytes long (the byte after a shorter map has the bits set all the same).
std::vector<uint8_t> CameraTerminal(bool absoluteListed, uint8_t controlSize = 3) {
  // The second bmControls byte carries both zoom bits: 0x06 sets D9 (absolute) and D10 (relative),
  // 0x04 only D10. The block's length stays 18 whatever controlSize says, so a smaller size
  // changes only what the entity claims to support.
  return {18, 0x24, 0x02, kId, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, controlSize, 0,
          static_cast<uint8_t>(absoluteListed ? 0x06 : 0x04), 0};
}

// One entity with everything its hooks touch, so a test can call a single hook without running the
// course. Members are initialised in declaration order and e is built from services, block, status
// and verdict, so e has to stay last. It holds status.data(), so the vector must not be resized
// afterwards.
struct Entity {
  FakeFunction f;
  uvc::RequestServices services = f.Services();
  std::vector<uint8_t> bytes;
  uvc::BlockView block;
  std::vector<uint8_t> status = std::vector<uint8_t>(16, 0);
  TEST_STATUS verdict = 0;
  uvc::CourseEntity e;

  // Without a status buffer e gets a null pointer and length 0, although the vector itself still
  // exists.
  explicit Entity(bool absoluteListed = true, bool withStatus = true, uint8_t controlSize = 3)
      : bytes(CameraTerminal(absoluteListed, controlSize)),
        block(bytes),
        e{services, block, block.Begin(), kId, 1, withStatus ? status.data() : nullptr,
          static_cast<uint16_t>(withStatus ? 16 : 0), verdict, 0, 0, 0, 0} {}
  // Keeps the tags in the order they were logged and drops each row's status, so the comparisons
  // below check order as well as content.
  std::vector<uint32_t> Rows() const {
    std::vector<uint32_t> tags;
    for (const auto& [s, tag] : f.rows) tags.push_back(tag);
    return tags;
  }
  // MIN, MAX, DEF, RES of the three fields, bZoom, bDigitalZoom, bSpeed.
  void Limits(std::array<std::array<uint8_t, 3>, 4> limits) {
    // The outer index is the request and the inner one the field, so limits[2][2] is the default
    // of bSpeed.
    for (size_t i = 0; i < 4; ++i) std::copy(limits[i].begin(), limits[i].end(), e.limitBytes[i].begin());
  }
};

const uvc::ControlTestRow& Relative() { return uvc::ZoomTestRow(uvc::ZoomTest::Relative); }
const uvc::ControlTestRow& Absolute() { return uvc::ZoomTestRow(uvc::ZoomTest::Absolute); }

// ---- Zoom (Absolute): RES must be 1, then the course's DEF checks

struct AbsoluteCase {
  const char* name;
  int64_t min, max, def, res;
  std::vector<uint32_t> rows;
};

class ZoomAbsoluteLimits : public testing::TestWithParam<AbsoluteCase> {};

// Feeds the decoded limits straight to the hook. The verdict must become nonzero exactly when some
// row is logged, so a check that logs without failing the test, or fails silently, is caught too.
TEST_P(ZoomAbsoluteLimits, LogsTheirRows) {
  const AbsoluteCase& c = GetParam();
  Entity x;
  x.e.min = c.min;
  x.e.max = c.max;
  x.e.def = c.def;
  x.e.res = c.res;
  Absolute().limitChecks(x.e);
  EXPECT_EQ(x.Rows(), c.rows);
  EXPECT_EQ(x.verdict != 0, !c.rows.empty());
}

// 879 reports a RES other than 1, 802 a DEF outside the range or off the grid, and 804 a span that
// is no multiple of RES. With 0..10, DEF 1 and RES 3, both 1 % 3 and 10 % 3 leave 1, so all three
// appear. A RES of 0 yields 879 alone, with no grid rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZoomAbsoluteLimits,
    testing::Values(AbsoluteCase{"Good", -50, 50, 0, 1, {}}, AbsoluteCase{"ResTwo", -50, 50, 0, 2, {879}},
                    AbsoluteCase{"ResZero", -50, 50, 0, 0, {879}},
                    AbsoluteCase{"DefaultOutside", -50, 50, 51, 1, {802}},
                    AbsoluteCase{"ResThreeOffGrid", 0, 10, 1, 3, {879, 802, 804}}),
    [](const testing::TestParamInfo<AbsoluteCase>& info) { return std::string(info.param.name); });

TEST(ZoomAbsoluteRowTest, SetCurOnlyWhenGetInfoSaysAndTheRowsOfItsChecks) {
  const uvc::ControlTestRow& row = Absolute();
  EXPECT_TRUE(row.setCurWhenInfoSays);
  EXPECT_TRUE(row.setCurOptional);
  EXPECT_EQ(row.requestMask, 0xDD);
  EXPECT_EQ(row.outOfBoundTag, 878u);
  EXPECT_EQ(row.rangeTestTag, 877u);
  // The row has no resolution tag of its own; the 879 expected in the cases above comes from its
  // limitChecks hook.
  EXPECT_EQ(row.resolutionTag, 0u);
  EXPECT_TRUE(row.isSigned);
  // The same terminal type that CameraTerminal stores low byte first as 0x01, 0x02.
  EXPECT_EQ(row.terminalType, 0x0201);
}

// ---- Zoom (Relative): its fields' limits

struct RelativeCase {
  const char* name;
  std::array<std::array<uint8_t, 3>, 4> limits;  // MIN, MAX, DEF, RES
  std::vector<uint32_t> rows;
};

class ZoomRelativeLimits : public testing::TestWithParam<RelativeCase> {};

// Both hooks work on the raw limit bytes, not on e.min and its siblings. minAboveMax runs first,
// which is why 886 comes before 887 in the expected rows.
TEST_P(ZoomRelativeLimits, LogsTheirRows) {
  const RelativeCase& c = GetParam();
  Entity x;
  x.Limits(c.limits);
  Relative().minAboveMax(x.e);
  Relative().limitChecks(x.e);
  EXPECT_EQ(x.Rows(), c.rows);
  EXPECT_EQ(x.verdict != 0, !c.rows.empty());
}

// Speed examples: MIN 9 over MAX 8 gives 886, and DEF 8 then lies below MIN, which adds 887. An
// out-of-range DEF gives 887 without 802. With 1..9, DEF 2 and RES 2, (2 - 1) % 2 is 1, hence 802;
// with 1..8 and DEF 3 only the span 7 is odd, hence 804. RES 0 skips the grid checks. bZoom must
// be zero in all four limits, while bDigitalZoom may have a DEF of 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZoomRelativeLimits,
    testing::Values(
        RelativeCase{"Good", {{{0, 0, 1}, {0, 0, 8}, {0, 0, 1}, {0, 0, 1}}}, {}},
        RelativeCase{"DigitalZoomDefaultOn", {{{0, 0, 1}, {0, 0, 8}, {0, 1, 1}, {0, 0, 1}}}, {}},
        RelativeCase{"SpeedMinAboveMax", {{{0, 0, 9}, {0, 0, 8}, {0, 0, 8}, {0, 0, 1}}}, {886, 887}},
        RelativeCase{"SpeedDefaultAbove", {{{0, 0, 1}, {0, 0, 8}, {0, 0, 9}, {0, 0, 1}}}, {887}},
        RelativeCase{"SpeedDefaultBelow", {{{0, 0, 2}, {0, 0, 8}, {0, 0, 1}, {0, 0, 1}}}, {887}},
        RelativeCase{"SpeedDefaultOffGrid", {{{0, 0, 1}, {0, 0, 9}, {0, 0, 2}, {0, 0, 2}}}, {802}},
        RelativeCase{"SpeedSpanOffGrid", {{{0, 0, 1}, {0, 0, 8}, {0, 0, 3}, {0, 0, 2}}}, {804}},
        RelativeCase{"SpeedResZero", {{{0, 0, 1}, {0, 0, 8}, {0, 0, 2}, {0, 0, 0}}}, {}},
        RelativeCase{"ZoomInMin", {{{1, 0, 1}, {0, 0, 8}, {0, 0, 1}, {0, 0, 1}}}, {881}},
        RelativeCase{"ZoomInMax", {{{0, 0, 1}, {1, 0, 8}, {0, 0, 1}, {0, 0, 1}}}, {881}},
        RelativeCase{"ZoomInDef", {{{0, 0, 1}, {0, 0, 8}, {0xFF, 0, 1}, {0, 0, 1}}}, {881}},
        RelativeCase{"ZoomInRes", {{{0, 0, 1}, {0, 0, 8}, {0, 0, 1}, {1, 0, 1}}}, {881}},
        RelativeCase{"DigitalZoomInMin", {{{0, 1, 1}, {0, 0, 8}, {0, 0, 1}, {0, 0, 1}}}, {883}},
        RelativeCase{"DigitalZoomInMax", {{{0, 0, 1}, {0, 1, 8}, {0, 0, 1}, {0, 0, 1}}}, {883}},
        RelativeCase{"DigitalZoomInRes", {{{0, 0, 1}, {0, 0, 8}, {0, 0, 1}, {0, 1, 1}}}, {883}}),
    [](const testing::TestParamInfo<RelativeCase>& info) { return std::string(info.param.name); });

// ---- Zoom (Relative): the write-back's interrupts

std::vector<uint8_t> ZoomChange(uint8_t selector, uint8_t entity = kId) { return {1, entity, 0, selector, 0, 0}; }

struct WriteCase {
  const char* name;
  bool asynchronous;
  // Decides whether a twin exists at all: the cases that list it expect one read, the others none,
  // whether or not the control is asynchronous.
  bool absoluteListed;
  std::vector<uint8_t> own;              // the packet the write-back left in the status buffer
  std::vector<uvctest::ReadPlan> twin;   // the twin's read
  // The write-back's outcome as handed to afterWrite: 3, the size of the three one-byte fields, or
  // uvc::kStalled for a refusal.
  RETURN_CODE set;
  std::vector<uint32_t> rows;
  size_t reads;
};

class ZoomRelativeWrite : public testing::TestWithParam<WriteCase> {};

// Plays one write-back by hand: script the twin's read, run beforeWrite, put the control's own
// packet in place, run afterWrite. The write itself is never sent; its result comes from the case.
TEST_P(ZoomRelativeWrite, JudgesBothInterrupts) {
  const WriteCase& c = GetParam();
  Entity x(c.absoluteListed);
  x.e.asynchronous = c.asynchronous;
  x.f.reads.assign(c.twin.begin(), c.twin.end());
  Relative().beforeWrite(x.e);
  // This has to follow beforeWrite, which clears the status buffer and would wipe the packet.
  std::copy(c.own.begin(), c.own.end(), x.status.begin());
  Relative().afterWrite(x.e, c.set);
  EXPECT_EQ(x.Rows(), c.rows);
  EXPECT_EQ(x.f.readLengths.size(), c.reads);
  // Holds for the time-out and the refused write-back as well: a read that was started must be
  // finished or cancelled before afterWrite returns, and twinRead must no longer point to it.
  EXPECT_EQ(x.f.inFlight, 0);
  EXPECT_EQ(x.e.twinRead, nullptr);
}

// The packet's second byte names the entity and its fourth the selector. A twin packet from entity
// 1 instead of kId therefore counts as silence and gives 885, whereas a time-out gives no row. In
// the asynchronous cases the control's own buffer may hold selector 0x0C or the twin's 0x0B; 0x0D
// or an empty buffer gives 799, even after a refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZoomRelativeWrite,
    testing::Values(
        WriteCase{"SynchronousWithTwin", false, true, {}, {Packet(ZoomChange(0x0B))}, 3, {}, 1},
        WriteCase{"SynchronousTwinSilent", false, true, {}, {Packet(ZoomChange(0x0B, 1))}, 3, {885}, 1},
        WriteCase{"SynchronousTwinTimesOut", false, true, {}, {NoPacket()}, 3, {}, 1},
        WriteCase{"RefusedWriteBackAwaitsNothing", false, true, {}, {NoPacket()}, uvc::kStalled, {}, 1},
        WriteCase{"NoTwinListed", false, false, {}, {}, 3, {}, 0},
        WriteCase{"AsynchronousOwnChange", true, true, ZoomChange(0x0C), {Packet(ZoomChange(0x0B))}, 3, {}, 1},
        WriteCase{"AsynchronousTwinChangeInBuffer", true, false, ZoomChange(0x0B), {}, 3, {}, 0},
        WriteCase{"AsynchronousWrongSelector", true, false, ZoomChange(0x0D), {}, 3, {799}, 0},
        WriteCase{"AsynchronousNoPacketEvenWhenRefused", true, false, {}, {}, uvc::kStalled, {799}, 0}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// A packet left in the status buffer by an earlier write is not this write-back's interrupt.
TEST(ZoomRelativeWriteTest, StalePacketIsClearedBeforeTheWriteBack) {
  // With no twin listed, the 799 can come only from the check of the control's own interrupt.
  Entity x(false);
  x.e.asynchronous = true;
  const std::vector<uint8_t> stale = ZoomChange(0x0C);
  std::copy(stale.begin(), stale.end(), x.status.begin());
  // If the buffer were not cleared here, the old 0x0C packet would pass as this write's change,
  // just as in the AsynchronousOwnChange case.
  Relative().beforeWrite(x.e);
  Relative().afterWrite(x.e, 3);
  EXPECT_EQ(x.Rows(), std::vector<uint32_t>{799});
}

// The twin's bit counts only within bControlSize: two bytes hold it, one does not.
TEST(ZoomRelativeWriteTest, TwinListedOnlyWithinTheControlSize) {
  for (const auto& [size, reads] : {std::pair<uint8_t, size_t>{2, 1}, {1, 0}}) {
    Entity x(true, true, size);
    // Queued for both sizes, so a count of 0 means that no read was started, not that the fake had
    // nothing to deliver.
    x.f.reads.push_back(Packet(ZoomChange(0x0B)));
    Relative().beforeWrite(x.e);
    Relative().afterWrite(x.e, 3);
    EXPECT_EQ(x.f.readLengths.size(), reads) << int(size);
  }
}

// A seam that cannot cancel still ends the write-back whose twin never reported.
TEST(ZoomRelativeWriteTest, TwinTimeOutWithoutCancel) {
  Entity x;
  x.services.cancelIo = nullptr;
  x.f.reads.push_back(NoPacket());
  Relative().beforeWrite(x.e);
  Relative().afterWrite(x.e, 3);
  // A time-out is reported as an error line only; no tagged row goes with it.
  EXPECT_TRUE(x.f.Has(TEST_STATUS_ERROR, "Asynchronous transfer (char) timed out."));
  EXPECT_TRUE(x.Rows().empty());
  EXPECT_EQ(x.e.twinRead, nullptr);
}

// The twin is listed here, so only the null status buffer keeps the read from being started.
TEST(ZoomRelativeWriteTest, WithoutStatusBufferNoReadIsStarted) {
  Entity x(true, false);
  Relative().beforeWrite(x.e);
  Relative().afterWrite(x.e, 3);
  EXPECT_TRUE(x.f.readLengths.empty());
  EXPECT_TRUE(x.Rows().empty());
}

}  // namespace

#include <videotests/roll_tests.h>

namespace {

// ---- Roll (Absolute): DEF must be 0, judged after GET_DEF; then the course's DEF checks

class RollAbsoluteLimits : public testing::TestWithParam<AbsoluteCase> {};

// Reuses AbsoluteCase, but drives two steps: the row's afterDefault hook for the zero rule, then
// the shared course checks. That order puts 893 ahead of any 802.
TEST_P(RollAbsoluteLimits, LogsTheirRows) {
  const AbsoluteCase& c = GetParam();
  Entity x;
  x.e.min = c.min;
  x.e.max = c.max;
  x.e.def = c.def;
  x.e.res = c.res;
  const uvc::ControlTestRow& row = uvc::RollTestRow(uvc::RollTest::Absolute);
  row.afterDefault(x.e);
  uvc::CheckCourseLimits(row, x.e);
  EXPECT_EQ(x.Rows(), c.rows);
  // Looking at the front is enough, because afterDefault runs before the course checks and nothing
  // can be logged ahead of its row.
  if (!c.rows.empty() && c.rows.front() == 893) {
    EXPECT_TRUE(x.f.Has(TEST_STATUS_ERROR, "Get_DEF reported a value different from 0."));
  }
}

// With 0..10, DEF 1 and RES 2, the default is nonzero (893) and off the grid (802), while the span
// 10 is even. With 10..20 a DEF of 0 meets the zero rule yet lies below MIN, so only 802 is
// logged. Unlike zoom, a RES of 3 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, RollAbsoluteLimits,
    testing::Values(AbsoluteCase{"DefaultZero", -180, 180, 0, 1, {}},
                    AbsoluteCase{"DefaultOne", -180, 180, 1, 1, {893}},
                    AbsoluteCase{"DefaultOneOffTheGrid", 0, 10, 1, 2, {893, 802}},
                    AbsoluteCase{"AnyResolution", -180, 180, 0, 3, {}},
                    AbsoluteCase{"ZeroOutsideTheRange", 10, 20, 0, 1, {802}}),
    [](const testing::TestParamInfo<AbsoluteCase>& info) { return std::string(info.param.name); });

// ---- Roll (Relative): bRollRelative's limits fail once, with no line

struct RollCase {
  const char* name;
  std::array<std::array<uint8_t, 2>, 4> limits;  // MIN, MAX, DEF, RES of bRollRelative, bSpeed
  std::vector<uint32_t> rows;
};

class RollRelativeLimits : public testing::TestWithParam<RollCase> {};

TEST_P(RollRelativeLimits, LogsTheirRows) {
  const RollCase& c = GetParam();
  Entity x;
  for (size_t i = 0; i < 4; ++i) std::copy(c.limits[i].begin(), c.limits[i].end(), x.e.limitBytes[i].begin());
  const uvc::ControlTestRow& row = uvc::RollTestRow(uvc::RollTest::Relative);
  row.minAboveMax(x.e);
  row.limitChecks(x.e);
  EXPECT_EQ(x.Rows(), c.rows);
  // Counts the error lines against the rows: each expected row brings one line, except 895, which
  // is logged without text and is therefore subtracted.
  size_t errors = 0;
  for (const auto& l : x.f.lines) errors += l.status == TEST_STATUS_ERROR ? 1 : 0;
  size_t expectedLines = c.rows.size();
  for (uint32_t tag : c.rows) expectedLines -= tag == 895 ? 1 : 0;
  EXPECT_EQ(errors, expectedLines);
}

// RollEverywhere has a nonzero bRollRelative in all four limits and still expects a single 895.
// The speed cases follow the zoom pattern: 9 over 8 gives 898, then 899 because DEF 8 is below MIN
// 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, RollRelativeLimits,
    testing::Values(RollCase{"Good", {{{0, 1}, {0, 8}, {0, 1}, {0, 1}}}, {}},
                    RollCase{"RollInMin", {{{1, 1}, {0, 8}, {0, 1}, {0, 1}}}, {895}},
                    RollCase{"RollInMax", {{{0, 1}, {1, 8}, {0, 1}, {0, 1}}}, {895}},
                    RollCase{"RollInDef", {{{0, 1}, {0, 8}, {0xFF, 1}, {0, 1}}}, {895}},
                    RollCase{"RollInRes", {{{0, 1}, {0, 8}, {0, 1}, {1, 1}}}, {895}},
                    RollCase{"RollEverywhere", {{{1, 1}, {1, 8}, {1, 1}, {1, 1}}}, {895}},
                    RollCase{"SpeedMinAboveMax", {{{0, 9}, {0, 8}, {0, 8}, {0, 1}}}, {898, 899}},
                    RollCase{"SpeedDefaultOutside", {{{0, 1}, {0, 8}, {0, 9}, {0, 1}}}, {899}}),
    [](const testing::TestParamInfo<RollCase>& info) { return std::string(info.param.name); });

TEST(RollRelativeRowTest, AsynchronousWriteBackAwaitsOneInterrupt) {
  const uvc::ControlTestRow& row = uvc::RollTestRow(uvc::RollTest::Relative);
  // An assertion, since the hook is called further down and an empty one could not be.
  ASSERT_TRUE(row.asynchronousWrite);
  EXPECT_FALSE(uvc::ZoomTestRow(uvc::ZoomTest::Relative).asynchronousWrite);
  Entity x;
  x.e.asynchronous = true;
  // The fourth byte, 0x10, is the roll selector used in the request below; it is looked for again
  // in status[3] once the hook returns.
  x.f.reads.push_back(Packet({1, kId, 0, 0x10, 0, 0, 5}));
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control = uvc::ClassRequest(uvc::kSetCur, 0x10, kId, 1);
  // The payload is the two bytes of saved, so outLength is set to match, and the scripted reply
  // reports 2 as well.
  control.outLength = 2;
  tagTS_CONTROL_REQUEST errorCode = uvc::RequestErrorCodeRequest(1, &code);
  (void)errorCode;
  x.f.replies.push_back(uvctest::Code(2));
  const std::vector<uint8_t> saved = {0, 5};
  // The hook sends the SET_CUR and also waits for the interrupt, so on return the packet is
  // already in the status buffer and no read is in flight.
  EXPECT_EQ(row.asynchronousWrite(x.e, control, saved), 0);
  ASSERT_EQ(x.f.Sent(uvc::kSetCur).size(), 1u);
  EXPECT_EQ(x.f.Sent(uvc::kSetCur)[0].out, saved);  // the saved value written back whole
  EXPECT_EQ(x.status[3], 0x10);
  EXPECT_EQ(x.f.inFlight, 0);
  EXPECT_EQ(row.requestMask, 0xCF);
  EXPECT_EQ(uvc::RollTestRow(uvc::RollTest::Absolute).requestMask, 0xDD);
  EXPECT_TRUE(uvc::RollTestRow(uvc::RollTest::Absolute).setCurOptional);
  EXPECT_FALSE(uvc::RollTestRow(uvc::RollTest::Absolute).setCurWhenInfoSays);
}

}  // namespace
