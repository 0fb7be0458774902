// The linked control change interrupt sequences over a scripted relative
// control behind the request seam: the passes each field gets, the read-back,
// the driving control's own interrupt, the absolute twin's interrupt, and the
// Digital Multiplier Limit's downward walk.
#include <gtest/gtest.h>

#include <algorithm>

#include <videotests/frame.h>
#include <videotests/linked_interrupts.h>

#include "request_fake.h"

namespace {

using uvctest::FakeFunction;
using uvctest::NoPacket;
using uvctest::Packet;

// The top bit matters: the OtherEntity case of TwinTable answers with 05h, which is 85h without
// that bit, and it must not be taken for this entity.
constexpr uint8_t kEntity = 0x85;  // an ID of 80h or more, compared as a byte
constexpr uint8_t kRelative = 0x0C;
constexpr uint8_t kAbsolute = 0x0B;

// A three-byte relative control: it stores what SET_CUR brings (or refuses
// everything), GET_CUR answers the value (or `readBack` when set).
struct RelativeControl {
  // The starting value has a nonzero last byte, so a pass that loses a field it does not drive
  // shows up in `sets`: a zoom pass of 1 must send {1, 0, 3}.
  std::vector<uint8_t> value = {0, 0, 3};
  bool refuse = false;
  bool openingStalls = false;
  bool openingCodeStalls = false;  // the Request Error Code read before any SET_CUR stalls too
  bool readBackStalls = false;
  std::optional<std::vector<uint8_t>> readBack;
  // Holds every SET_CUR payload in order, refused ones included. An empty list also serves as the
  // mark that the opening read is still under way, which the two `opening` flags and
  // `readBackStalls` test.
  std::vector<std::vector<uint8_t>> sets;
  int errorCodeReads = 0;

  // Answers in the order error code, SET_CUR, GET_CUR. The error code must be sorted out first,
  // because its reads are counted apart and must neither stall with the value reads nor change the
  // stored value.
  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    // The high byte of wIndex carries the entity ID. Zero addresses the interface itself, so this
    // branch never catches a request to kEntity.
    if ((r.wIndex >> 8) == 0) {  // the Request Error Code
      ++errorCodeReads;
      // The stall lifts as soon as one SET_CUR has been recorded, so the code reads that follow a
      // refusal return 4 and can be logged.
      if (openingCodeStalls && sets.empty()) return uvc::kStalled;
      if (r.pInBuffer != nullptr) *static_cast<uint8_t*>(r.pInBuffer) = 4;
      return 1;
    }
    if (r.bRequest == uvc::kSetCur) {
      const auto* out = static_cast<const uint8_t*>(r.pOutBuffer);
      // Recorded before the refusal is decided, so a test can count the attempts of a control that
      // takes nothing: three directions give three entries even when `refuse` is set.
      sets.emplace_back(out, out + r.outLength);
      if (refuse) return uvc::kStalled;
      value = sets.back();
      return r.outLength;
    }
    // Any request that is neither an error code read nor a SET_CUR lands here and is answered as
    // GET_CUR. Before the first SET_CUR it is the opening read, afterwards it is a read-back, and
    // each can be made to stall without the other.
    if (openingStalls && sets.empty()) return uvc::kStalled;
    if (readBackStalls && !sets.empty()) return uvc::kStalled;
    // `readBack` also answers the opening read, so it sets the bytes the passes start from as well
    // as what they are compared with.
    const std::vector<uint8_t>& answer = readBack ? *readBack : value;
    // The copy is cut to the caller's buffer, and the count returned is the number of bytes really
    // copied.
    const size_t n = std::min<size_t>(answer.size(), r.inLength);
    std::memcpy(r.pInBuffer, answer.data(), n);
    return static_cast<RETURN_CODE>(n);
  }
};

// Only `send` is replaced; the status reads, the log and the output window stay those of the fake.
// The lambda keeps a reference to the control, so `c` must outlive the services returned.
uvc::RequestServices Over(FakeFunction& f, RelativeControl& c) {
  uvc::RequestServices s = f.Services();
  s.send = [&c](const tagTS_CONTROL_REQUEST& r) { return c.Send(r); };
  return s;
}

// The two flags choose which interrupts a pass deals with. With both false no status read is
// posted; `absolute` alone makes each pass post one read of statusLength, 16 bytes.
uvc::LinkedTarget Target(bool asynchronous, bool absolute) {
  uvc::LinkedTarget t;
  t.entity = kEntity;
  t.interface = 1;
  t.selector = kRelative;
  t.length = 3;
  t.asynchronous = asynchronous;
  t.statusLength = 16;
  t.absoluteSupported = absolute;
  t.absoluteSelector = kAbsolute;
  return t;
}

// The first member is the offset of the driven byte in the control's value, and the three numbers
// after the field kind are minimum, maximum and resolution. A direction walk ignores those three:
// with all of them zero it still gives 0, 1 and FFh.
const uvc::RelativeWalk kZoomWalk{0, uvc::RelativeField::Direction, 0, 0, 0, "bZoom"};
// Builds a value change packet. The bytes the cases vary are the packet type (0), the entity (1),
// the event (2), the selector (3) and the attribute (4), where 0 is a value change and 1 an info
// change.
std::vector<uint8_t> Change(uint8_t selector, uint8_t entity = kEntity) { return {1, entity, 0, selector, 0, 0}; }
bool Logged(const FakeFunction& f, const std::string& text) { return f.Has(TEST_STATUS_ERROR, text); }
const std::string kTwinTimedOut = "Asynchronous transfer (char) timed out.";
const std::string kNoTwinChange = "Absolute Control did not send any Control Change Interrupt when Focus Relative value changed.";
const std::string kNoOwnChange = "The control is asynchronous but no Control Change Interrupts are generated on SET_CUR\n";

// ---- the values of each walk

struct WalkCase {
  const char* name;
  uvc::RelativeWalk walk;
  std::vector<uint8_t> values;
};

class RelativeWalkTable : public testing::TestWithParam<WalkCase> {};

TEST_P(RelativeWalkTable, SetsEachValueOnce) {
  EXPECT_EQ(uvc::RelativeWalkValues(GetParam().walk), GetParam().values);
}

// The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and `x <= 255`
// would never end. `step` must not be 0 for the same reason.
std::vector<uint8_t> Range(unsigned from, unsigned to, unsigned step) {
  std::vector<uint8_t> v;
  for (unsigned x = from; x <= to; x += step) v.push_back(static_cast<uint8_t>(x));
  return v;
}

// A speed walk adds the resolution until the maximum is passed and does not force the maximum in:
// 2 to 9 by 3 stops at 8, since 11 is too high. From 250 by 4 it stops at 254, because the next
// sum, 258, must not wrap round to 2. A resolution of 0 gives no values, even when minimum equals
// maximum.
INSTANTIATE_TEST_SUITE_P(
    Walks, RelativeWalkTable,
    testing::Values(WalkCase{"Direction", kZoomWalk, {0, 1, 0xFF}},
                    WalkCase{"OnOff", {1, uvc::RelativeField::OnOff, 0, 0, 0}, {0, 1}},
                    WalkCase{"SpeedEveryByte", {2, uvc::RelativeField::Speed, 1, 255, 1}, Range(1, 255, 1)},
                    WalkCase{"SpeedByRes", {2, uvc::RelativeField::Speed, 2, 9, 3}, {2, 5, 8}},
                    WalkCase{"SpeedOneValue", {2, uvc::RelativeField::Speed, 7, 7, 1}, {7}},
                    WalkCase{"SpeedMinAboveMax", {2, uvc::RelativeField::Speed, 9, 8, 1}, {}},
                    WalkCase{"SpeedNearTheTop", {2, uvc::RelativeField::Speed, 250, 255, 4}, {250, 254}},
                    WalkCase{"SpeedResZero", {2, uvc::RelativeField::Speed, 5, 5, 0}, {}}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// ---- synchronous passes

TEST(LinkedInterruptsTest, SynchronousZoomWithoutTwinSetsEachDirectionAndReadsNothing) {
  FakeFunction f;
  RelativeControl c;
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(false, false), kZoomWalk), 0);
  // Only byte 0 changes between passes; the 3 in the last byte comes from the opening read and is
  // sent back each time.
  EXPECT_EQ(c.sets, (std::vector<std::vector<uint8_t>>{{0, 0, 3}, {1, 0, 3}, {0xFF, 0, 3}}));
  EXPECT_TRUE(f.readLengths.empty());
  // Only a speed walk marks each pass in the output window.
  EXPECT_EQ(std::count(f.shown.begin(), f.shown.end(), std::string()), 0);
}

TEST(LinkedInterruptsTest, SpeedWalkKeepsTheOtherFieldsAndEndsAtTheTop) {
  FakeFunction f;
  RelativeControl c;
  // Nonzero bytes in front of the speed show that they are carried through all 255 passes, while
  // the opening speed of 9 is replaced by the first value, 1.
  c.value = {0xFF, 1, 9};
  const uvc::RelativeWalk speed{2, uvc::RelativeField::Speed, 1, 255, 1};
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(false, false), speed), 0);
  ASSERT_EQ(c.sets.size(), 255u);
  EXPECT_EQ(std::count(f.shown.begin(), f.shown.end(), std::string()), 255);
  EXPECT_EQ(c.sets.front(), (std::vector<uint8_t>{0xFF, 1, 1}));
  EXPECT_EQ(c.sets.back(), (std::vector<uint8_t>{0xFF, 1, 255}));
}

TEST(LinkedInterruptsTest, SpeedWalksWithoutAPass) {
  FakeFunction f;
  RelativeControl c;
  // Both walks come out empty, the first because 9 is above 8, the second because the resolution
  // is 0 with minimum equal to maximum. That counts as success, and nothing is sent or logged even
  // though a twin is supported.
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(false, true),
                                              {2, uvc::RelativeField::Speed, 9, 8, 1, "bSpeed"}),
            0);
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(false, true),
                                              {2, uvc::RelativeField::Speed, 4, 4, 0, "bSpeed"}),
            0);
  EXPECT_TRUE(c.sets.empty());
  EXPECT_TRUE(f.lines.empty());
}

TEST(LinkedInterruptsTest, SpeedWithoutResolutionOverARangeFailsNamingTheField) {
  FakeFunction f;
  RelativeControl c;
  // Unlike 4 to 4, the range 1 to 8 needs a step, so a resolution of 0 is an error here. It is
  // found before any SET_CUR goes out.
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(false, true),
                                              {1, uvc::RelativeField::Speed, 1, 8, 0, "bPanSpeed"}),
            uvc::kFailed);
  EXPECT_TRUE(c.sets.empty());
  EXPECT_TRUE(Logged(f, "Range test not possible for bPanSpeed: resolution is 0."));
}

TEST(LinkedInterruptsTest, RefusedValidValueFails) {
  FakeFunction f;
  RelativeControl c;
  c.refuse = true;
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(false, true), kZoomWalk), uvc::kFailed);
  // A refusal fails the result but does not stop the walk, so the remaining directions are still
  // tried.
  EXPECT_EQ(c.sets.size(), 3u);
  // A refused SET_CUR is not followed by a wait for the twin: no time-out line.
  EXPECT_FALSE(Logged(f, kTwinTimedOut));
  EXPECT_EQ(f.inFlight, 0);
}

TEST(LinkedInterruptsTest, ValueReadBackDifferentFails) {
  FakeFunction f;
  RelativeControl c;
  // The first pass writes {0, 0, 3} and reads the same back; the mismatch starts with direction 1,
  // where {1, 0, 3} is written and {0, 0, 3} is returned.
  c.readBack = std::vector<uint8_t>{0, 0, 3};
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(false, false), kZoomWalk), uvc::kFailed);
}

TEST(LinkedInterruptsTest, OpeningStallLogsTheCodeOfEachRefusal) {
  FakeFunction f;
  RelativeControl c;
  c.openingStalls = true;
  c.refuse = true;
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(false, false), kZoomWalk), uvc::kFailed);
  // The opening read's code, then per pass the verify's own: the opening
  // status is that of the code's read, which succeeded.
  EXPECT_EQ(c.errorCodeReads, 1 + 3);
  // The value starts at zero when the opening read gives none.
  EXPECT_EQ(c.sets.front(), (std::vector<uint8_t>{0, 0, 0}));
}

// When the opening read's Request Error Code stalled as well, the opening
// status is a STALL: each refusal then reads the code once more and logs it
// (info, verbosity 3).
TEST(LinkedInterruptsTest, OpeningStatusStallReadsTheCodeAgainAfterEachRefusal) {
  FakeFunction f;
  RelativeControl c;
  c.openingStalls = true;
  c.openingCodeStalls = true;
  c.refuse = true;
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(false, false), kZoomWalk), uvc::kFailed);
  // One read follows the stalled opening and stalls itself. Each of the three refusals then costs
  // two more, which makes seven reads but only six logged codes, as the first one brought none.
  EXPECT_EQ(c.errorCodeReads, 1 + 3 + 3);
  size_t logged = 0;
  for (const auto& l : f.lines)
    logged += l.status == TEST_STATUS_INFO && l.verbosity == 3 &&
              l.text == " * Request Error Code Control returned : 0x04. (out of range)";
  EXPECT_EQ(logged, 3u + 3u) << "the verify's own line and the sequence's, per refusal: "
                             << testing::PrintToString(f.Texts());
}

// A speed walk needs no output window: without one the passes run all the same.
TEST(LinkedInterruptsTest, SpeedWalkWithoutOutputWindow) {
  FakeFunction f;
  RelativeControl c;
  uvc::RequestServices s = Over(f, c);
  s.show = nullptr;
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(s, Target(false, false), {2, uvc::RelativeField::Speed, 1, 3, 1}), 0);
  EXPECT_EQ(c.sets.size(), 3u);
}

// ---- the absolute twin's interrupt

struct TwinCase {
  const char* name;
  std::vector<uvctest::ReadPlan> reads;
  std::string line;  // the error line each pass logs (empty: none)
  int cancels;
};

class TwinTable : public testing::TestWithParam<TwinCase> {};

// The return value stays 0 in every case: a twin that reports wrongly or not at all is told only
// by an error line. The line and cancel counts carry the verdict instead.
TEST_P(TwinTable, ReportedByLineOnlyAndEveryReadEnds) {
  const TwinCase& t = GetParam();
  FakeFunction f;
  // One copy of the plan for each of the three directions, since every pass posts a read of its
  // own.
  for (int i = 0; i < 3; ++i) f.reads.insert(f.reads.end(), t.reads.begin(), t.reads.end());
  RelativeControl c;
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(false, true), kZoomWalk), 0);
  EXPECT_EQ(f.readLengths, std::vector<uint32_t>(3, 16));
  // The absolute control's read is one the walk posts itself: its last option word is 0.
  EXPECT_EQ(f.readFlags, std::vector<uint32_t>(3, 0));
  size_t lines = 0;
  for (const auto& l : f.lines) lines += l.status == TEST_STATUS_ERROR ? 1 : 0;
  EXPECT_EQ(lines, t.line.empty() ? 0u : 3u);
  if (!t.line.empty()) {
    EXPECT_TRUE(Logged(f, t.line));
  }
  // Only a wait that runs out needs a cancel, one per pass. A packet with the wrong contents has
  // already completed its read, so those cases expect 0.
  EXPECT_EQ(f.cancels, t.cancels);
  EXPECT_EQ(f.inFlight, 0);
}

// A seam that cannot cancel still ends the pass whose twin never reported.
TEST(LinkedInterruptsTest, TwinTimeOutWithoutCancelEndsThePass) {
  FakeFunction f;
  RelativeControl c;
  uvc::RequestServices s = Over(f, c);
  s.cancelIo = nullptr;
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(s, Target(false, true), kZoomWalk), 0);
  EXPECT_EQ(c.sets.size(), 3u);
  EXPECT_TRUE(Logged(f, kTwinTimedOut));
  EXPECT_EQ(f.inFlight, 0);
}

// A change from either the absolute or the driving selector satisfies the wait. Each rejected
// packet differs from the accepted absolute change in one byte only, so a failing case names the
// check that broke.
INSTANTIATE_TEST_SUITE_P(
    Twin, TwinTable,
    testing::Values(TwinCase{"AbsoluteChange", {Packet(Change(kAbsolute))}, "", 0},
                    TwinCase{"DrivingChange", {Packet(Change(kRelative))}, "", 0},
                    TwinCase{"OtherEntity", {Packet(Change(kAbsolute, 0x05))}, kNoTwinChange, 0},
                    TwinCase{"OtherSelector", {Packet(Change(0x0D))}, kNoTwinChange, 0},
                    TwinCase{"InfoChange", {Packet({1, kEntity, 0, kAbsolute, 1, 0})}, kNoTwinChange, 0},
                    TwinCase{"NotAControlPacket", {Packet({2, kEntity, 0, kAbsolute, 0, 0})}, kNoTwinChange, 0},
                    TwinCase{"AnEvent", {Packet({1, kEntity, 1, kAbsolute, 0, 0})}, kNoTwinChange, 0},
                    TwinCase{"NoInterrupt", {NoPacket()}, kTwinTimedOut, 3},
                    // a twin read that cannot be posted is awaited all the same: its wait runs out
                    TwinCase{"TwinReadNotPosted", {{static_cast<RETURN_CODE>(0x80004003u), true, {}, std::nullopt}},
                             kTwinTimedOut, 3}),
    [](const testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.name); });

// ---- asynchronous passes

struct AsyncCase {
  const char* name;
  std::vector<uint8_t> packet;  // the driving control's SET_CUR brings
  bool readBackDiffers;
  std::string line;
  RETURN_CODE verdict;
};

class AsyncTable : public testing::TestWithParam<AsyncCase> {};

// Here the missing interrupt decides the result, in contrast to the twin's table, where it only
// logs. The read-back is judged separately, so it can fail a pass whose interrupt was right.
TEST_P(AsyncTable, OwnInterruptAndReadBackJudged) {
  const AsyncCase& a = GetParam();
  FakeFunction f;
  for (int i = 0; i < 3; ++i) f.reads.push_back(Packet(a.packet));
  RelativeControl c;
  // The walk writes 0, 1 and FFh to byte 0, so a read-back of 2 differs in every pass.
  if (a.readBackDiffers) c.readBack = std::vector<uint8_t>{0x02, 0, 3};
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(true, false), kZoomWalk), a.verdict);
  EXPECT_EQ(c.sets.size(), 3u);
  if (!a.line.empty()) {
    EXPECT_TRUE(Logged(f, a.line));
  } else {
    EXPECT_FALSE(Logged(f, kNoOwnChange));
  }
}

// TwinChangeCounts passes although the target has no absolute control supported: the absolute
// selector is accepted as the control's own change all the same.
INSTANTIATE_TEST_SUITE_P(
    Async, AsyncTable,
    testing::Values(AsyncCase{"OwnChange", Change(kRelative), false, "", 0},
                    AsyncCase{"TwinChangeCounts", Change(kAbsolute), false, "", 0},
                    AsyncCase{"OtherSelector", Change(0x0D), false, kNoOwnChange, uvc::kFailed},
                    AsyncCase{"OtherEntity", Change(kRelative, 1), false, kNoOwnChange, uvc::kFailed},
                    AsyncCase{"ReadBackDiffers", Change(kRelative), true, "", uvc::kFailed}),
    [](const testing::TestParamInfo<AsyncCase>& info) { return std::string(info.param.name); });

TEST(LinkedInterruptsTest, AsynchronousReadBackThatStallsFailsAndReadsTheCode) {
  FakeFunction f;
  for (int i = 0; i < 3; ++i) f.reads.push_back(Packet(Change(kRelative)));
  RelativeControl c;
  c.readBackStalls = true;
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), Target(true, false), kZoomWalk), uvc::kFailed);
  // The opening read succeeds and needs no code, so the three reads are one for each stalled
  // read-back. The walk therefore goes on after a failed pass.
  EXPECT_EQ(c.errorCodeReads, 3);
}

TEST(LinkedInterruptsTest, AsynchronousWithoutStatusBufferFailsARefusal) {
  FakeFunction f;
  RelativeControl c;
  c.refuse = true;
  uvc::LinkedTarget t = Target(true, false);
  // With no status buffer there is nowhere to receive an interrupt; the refused write then also
  // logs the line about missing change interrupts.
  t.statusLength = 0;
  EXPECT_EQ(uvc::SetCurExpectLinkedInterrupts(Over(f, c), t, kZoomWalk), uvc::kFailed);
  EXPECT_TRUE(Logged(f,
                     "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not "
                     "generated on SET_CUR\n"));
}

// ---- the Digital Multiplier Limit

struct LimitDevice {
  // Two bytes, low byte first, on the wire. The start value of 400 is what a read-back returns as
  // long as `forget` is set.
  uint16_t limit = 400;
  std::vector<uint16_t> sets;
  bool forget = false;
  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    if (r.bRequest == uvc::kSetCur) {
      const auto* out = static_cast<const uint8_t*>(r.pOutBuffer);
      sets.push_back(static_cast<uint16_t>(out[0] | out[1] << 8));
      // With `forget` the write is acknowledged with its full length but not kept, so only a
      // read-back can reveal it.
      if (!forget) limit = sets.back();
      return 2;
    }
    auto* in = static_cast<uint8_t*>(r.pInBuffer);
    in[0] = static_cast<uint8_t>(limit);
    in[1] = static_cast<uint8_t>(limit >> 8);
    return 2;
  }
};

// The packet comes from unit 2 and by default from selector 0Eh, not from the limit's own 0Fh, and
// it carries the new value low byte first: 399 is 018Fh, sent as 8Fh, 01h.
std::vector<uint8_t> MultiplierChange(uint16_t value, uint8_t selector = 0x0E) {
  return {1, 2, 0, selector, 0, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

struct LimitCase {
  const char* name;
  uint16_t min, max, res;
  std::vector<uint16_t> limits;
};

class LimitTable : public testing::TestWithParam<LimitCase> {};

TEST_P(LimitTable, WalksDownByResolutionAndNinetyNine) {
  const LimitCase& l = GetParam();
  FakeFunction f;
  // Each packet carries the limit its pass is expected to set, in order, so a walk that takes
  // another step fails on the interrupt as well as on `sets`.
  for (uint16_t v : l.limits) f.reads.push_back(Packet(MultiplierChange(v)));
  LimitDevice d;
  uvc::RequestServices s = f.Services();
  s.send = [&d](const tagTS_CONTROL_REQUEST& r) { return d.Send(r); };
  EXPECT_EQ(uvc::SetCurExpectDigitalMultiplierLimit(s, {2, 1, 0x0F, 16}, l.min, l.max, l.res), 0);
  EXPECT_EQ(d.sets, l.limits);
}

// The walk starts one below the maximum and drops by the resolution plus 99. From 400 by 1 that is
// 399, 299, 199, and 99 is below the minimum of 100. From 300 by 10 it is 299, 190, 81, and the
// next drop would go under zero, which must end the walk and not wrap. A start equal to the
// minimum, as in 100 to 101, sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTable,
    testing::Values(LimitCase{"HundredToFourHundred", 100, 400, 1, {399, 299, 199}},
                    LimitCase{"ByTen", 0, 300, 10, {299, 190, 81}},
                    LimitCase{"MaxIsMinPlusOne", 100, 101, 1, {}},
                    LimitCase{"MaxZero", 0, 0, 1, {}},
                    LimitCase{"StopsAboveZero", 0, 150, 100, {149}}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

struct LimitFault {
  const char* name;
  std::vector<uint8_t> packet;
  bool forget;
  bool line;
};

class LimitFaultTable : public testing::TestWithParam<LimitFault> {};

TEST_P(LimitFaultTable, Fails) {
  const LimitFault& l = GetParam();
  FakeFunction f;
  f.reads.push_back(Packet(l.packet));
  LimitDevice d;
  d.forget = l.forget;
  uvc::RequestServices s = f.Services();
  s.send = [&d](const tagTS_CONTROL_REQUEST& r) { return d.Send(r); };
  // The range 300 to 400 allows one pass only, at 399, since 299 is below the minimum. One queued
  // packet is therefore enough.
  EXPECT_EQ(uvc::SetCurExpectDigitalMultiplierLimit(s, {2, 1, 0x0F, 16}, 300, 400, 1), uvc::kFailed);
  EXPECT_EQ(Logged(f, "Digital Multiplier Control did not send any Control Change Interrupt when Digital "
                      "Multiplier limit Control requested value changed."),
            l.line);
}

// A limit that cannot be read back fails its pass; the Request Error Code is
// read after a STALL only, since any other failure leaves no code to read.
struct FailedReadBack {
  RETURN_CODE failure;
  int codeReads;
};

class DigitalMultiplierLimitReadBackTest : public ::testing::TestWithParam<FailedReadBack> {};

TEST_P(DigitalMultiplierLimitReadBackTest, FailsThePassAndReadsTheCodeOnlyAfterAStall) {
  FakeFunction f;
  f.reads.push_back(Packet(MultiplierChange(399)));
  f.reads.push_back(Packet(MultiplierChange(299)));
  LimitDevice d;
  int codes = 0;
  uvc::RequestServices s = f.Services();
  s.send = [&](const tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    // Tested before the GET_CUR branch, so that a read of the error code is counted and not
    // answered with the failure under test.
    if ((r.wIndex >> 8) == 0) {
      ++codes;
      return 1;
    }
    if (r.bRequest == uvc::kGetCur) return GetParam().failure;
    return d.Send(r);
  };
  // From 400 down to 200 there are two passes, 399 and 299. Both are made although the first
  // already failed, which is why a STALL leads to two code reads.
  EXPECT_EQ(uvc::SetCurExpectDigitalMultiplierLimit(s, {2, 1, 0x0F, 16}, 200, 400, 1), uvc::kFailed);
  EXPECT_EQ(d.sets, (std::vector<uint16_t>{399, 299}));
  EXPECT_EQ(codes, GetParam().codeReads);
}

INSTANTIATE_TEST_SUITE_P(StalledOrTimedOut, DigitalMultiplierLimitReadBackTest,
                         ::testing::Values(FailedReadBack{uvc::kStalled, 2}, FailedReadBack{uvc::kTransferTimedOut, 0}));

// NotTaken gets the right interrupt but reads 400 back after setting 399, so it fails without the
// interrupt line. The other two fail on the packet: one holds 398 for 399, the other names the
// limit's selector in place of 0Eh.
INSTANTIATE_TEST_SUITE_P(
    LimitFaults, LimitFaultTable,
    testing::Values(LimitFault{"WrongValue", MultiplierChange(398), false, true},
                    LimitFault{"WrongSelector", MultiplierChange(399, 0x0F), false, true},
                    LimitFault{"NotTaken", MultiplierChange(399), true, false}),
    [](const testing::TestParamInfo<LimitFault>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The forms under the tests' names need their context (or helper): without one nothing is sent.
TEST(LinkedInterruptsHelperTest, WithoutContextNothingIsSent) {
  // The three calls take different argument lists, and each must turn a null context or helper
  // into kNullPointer before using it.
  EXPECT_EQ((UvcHelper_SetCurExpectLinkedInterrupts<uvc::ZoomRelative>(1, 0, 1, 8, 1, 0, 0x0C, 3, nullptr, nullptr,
                                                                       nullptr, nullptr, 0, nullptr, 16, 1, 0x0B, 1)),
            uvc::kNullPointer);
  EXPECT_EQ((UvcHelper_SetCurExpectLinkedInterrupts<uvc::FocusRelative>(0, 1, 8, 1, 0, 0x10, 2, nullptr, nullptr,
                                                                        nullptr, nullptr, 0, nullptr, 16, 1, 0x0F, 1)),
            uvc::kNullPointer);
  EXPECT_EQ((UvcHelper_SetCurExpectLinkedInterrupts<uint16_t>(nullptr, 100, 400, 2, 0, 0x0F, 0, nullptr, 16, 1)),
            uvc::kNullPointer);
}

}  // namespace
