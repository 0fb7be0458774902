// The field range tests of the two-field controls over a scripted control:
// which values each walk sets, the step the pan-tilt walk widens to, the
// field not walked, and the walks that cannot step.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include <videotests/field_walks.h>

#include "request_fake.h"

namespace {

using uvctest::FakeFunction;
using uvctest::Packet;

// Must be non-zero, because TwoFieldControl::Send takes entity 0 in the high byte of wIndex for
// the Request Error Code. The scripted packets carry the same number as the walk target.
constexpr uint8_t kWalkEntity = 0x82;

// A control of `length` bytes that keeps what SET_CUR brings; `wrongAt`
// answers one value's read-back with its first byte changed.
struct TwoFieldControl {
  // Replaced whole by each accepted SET_CUR, so the length of the last value written is also the
  // length of the next answer.
  std::vector<uint8_t> value;
  // Payloads of the SET_CUR requests in the order they came, refused ones included. Its size also
  // tells Send which value a read-back belongs to.
  std::vector<std::vector<uint8_t>> sets;
  // Zero-based index into sets. With 1, reads made after the second SET_CUR and before the third
  // are altered, and the others are answered as held.
  std::optional<size_t> wrongAt;
  bool refuse = false;
  bool openingStalls = false;
  int errorCodeReads = 0;

  // Returns the number of bytes moved, or uvc::kStalled. Anything addressed to the entity other
  // than SET_CUR is answered with the held value, whichever request it is.
  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    // Counts the read and reports one byte, but leaves the caller's buffer as it was.
    if ((r.wIndex >> 8) == 0) return ++errorCodeReads, 1;  // the Request Error Code
    if (r.bRequest == uvc::kSetCur) {
      const auto* out = static_cast<const uint8_t*>(r.pOutBuffer);
      // Recorded before the refusal is decided, so a test can count the values tried even when
      // none was taken.
      sets.emplace_back(out, out + r.outLength);
      if (refuse) return uvc::kStalled;
      value = sets.back();
      return r.outLength;
    }
    // Holds only until the first SET_CUR is recorded. Read-backs after that are answered normally,
    // so the stall touches the opening read alone.
    if (openingStalls && sets.empty()) return uvc::kStalled;
    // A copy, so that the altered byte is seen in this answer only and never enters the held
    // value.
    std::vector<uint8_t> answer = value;
    // The first byte is the low byte of the field at offset 0, so a walked 3600 (0x0E10) reads
    // back as 3601 (0x0E11). The field at the higher offset is untouched.
    if (wrongAt && sets.size() == *wrongAt + 1) answer[0] ^= 0x01;
    const size_t n = std::min<size_t>(answer.size(), r.inLength);
    std::memcpy(r.pInBuffer, answer.data(), n);
    return static_cast<RETURN_CODE>(n);
  }
  // Decodes one field out of every recorded payload, in order. Offset plus size must lie inside
  // each payload, and size must stay below 8 or the sign shift would overflow.
  std::vector<int64_t> Field(size_t offset, size_t size, bool isSigned) const {
    std::vector<int64_t> out;
    for (const auto& s : sets) {
      const uint64_t raw = uvc::codec::Get(s.data() + offset, size);
      const unsigned bits = static_cast<unsigned>(8 * size);
      // Sign extension by hand: when the top bit is set, 2^bits is subtracted. For two bytes,
      // 0xFFFE is 65534 - 65536 = -2.
      out.push_back(isSigned && (raw >> (bits - 1)) != 0 ? static_cast<int64_t>(raw) - (int64_t{1} << bits)
                                                        : static_cast<int64_t>(raw));
    }
    return out;
  }
};

// The control is captured by reference, so it must outlive the returned services. Everything but
// send stays with the fake, which supplies the packets and keeps the log.
uvc::RequestServices WalkOver(FakeFunction& f, TwoFieldControl& c) {
  uvc::RequestServices s = f.Services();
  s.send = [&c](const tagTS_CONTROL_REQUEST& r) { return c.Send(r); };
  return s;
}

uvc::FieldWalkTarget WalkTarget(uint8_t selector, bool asynchronous = false) {
  return {kWalkEntity, 1, selector, asynchronous, 16};
}

// pan 3600, tilt -3600: the value the control holds when the walk begins.
std::vector<uint8_t> WalkPanTiltHeld() { return {0x10, 0x0E, 0x00, 0x00, 0xF0, 0xF1, 0xFF, 0xFF}; }

// ---- the pan-tilt step

struct WalkStepCase {
  // 64 bits because the full int32 range is 4294967295 wide, and a widened step can be larger
  // still.
  int64_t width, res, step;
};

class PanTiltStep : public testing::TestWithParam<WalkStepCase> {};

TEST_P(PanTiltStep, WidensRes) {
  EXPECT_EQ(uvc::PanTiltWalkStep(GetParam().width, GetParam().res), GetParam().step);
}

// Each expected step is res times 1, 100, 10000 or 100000. Neighbouring rows sit on both sides of
// a boundary: width 65536 keeps res 1, 65537 makes it 100, and 6553600 makes it 10000. A coarser
// res is widened less: at 65537, res 99 gives 9900 while res 100 stays 100.
INSTANTIATE_TEST_SUITE_P(
    Widths, PanTiltStep,
    testing::Values(WalkStepCase{1296000, 3600, 3600}, WalkStepCase{1296000, 1, 100}, WalkStepCase{10000000, 1, 10000},
                    WalkStepCase{1000000000, 5000, 500000}, WalkStepCase{65536, 1, 1}, WalkStepCase{65537, 1, 100},
                    WalkStepCase{65537, 99, 9900}, WalkStepCase{65537, 100, 100}, WalkStepCase{6553599, 1, 100},
                    WalkStepCase{6553600, 1, 10000}, WalkStepCase{6553600, 999, 9990000}, WalkStepCase{6553600, 1000, 1000},
                    WalkStepCase{655359999, 1, 10000}, WalkStepCase{655360000, 1, 100000},
                    WalkStepCase{655360000, 999, 99900000}, WalkStepCase{655360000, 1000, 100000},
                    WalkStepCase{4294967295, 0x40000000, 107374182400}));

// ---- the pan-tilt walk

struct WalkPanCase {
  const char* name;
  bool pan;
  int32_t min, max, res;
  size_t passes;
  // Not looked at when passes is 0, since the test returns before comparing them.
  int64_t first, last;
};

class PanTiltWalk : public testing::TestWithParam<WalkPanCase> {};

TEST_P(PanTiltWalk, SetsBelowMaxAndKeepsTheOtherField) {
  const WalkPanCase& c = GetParam();
  FakeFunction f;
  TwoFieldControl control{WalkPanTiltHeld()};
  EXPECT_EQ(uvc::PanTiltAbsoluteFieldRangeTest(WalkOver(f, control), c.pan, c.min, c.max, WalkTarget(0x0D), c.res), 0);
  // Pan lies in bytes 0 to 3 and tilt in bytes 4 to 7, so the walked and the kept field swap
  // offsets with c.pan.
  const std::vector<int64_t> walked = control.Field(c.pan ? 0 : 4, 4, true);
  const std::vector<int64_t> kept = control.Field(c.pan ? 4 : 0, 4, true);
  ASSERT_EQ(walked.size(), c.passes);
  // front() and back() are undefined on an empty vector.
  if (c.passes == 0) return;
  EXPECT_EQ(walked.front(), c.first);
  EXPECT_EQ(walked.back(), c.last);
  EXPECT_LT(walked.back(), c.max);
  // The kept field must repeat what the control held at the start, in every payload.
  EXPECT_EQ(kept, std::vector<int64_t>(c.passes, c.pan ? -3600 : 3600));
  EXPECT_EQ(f.shown.size(), c.passes) << "an empty verbose line per value";
}

// With max excluded, passes are the width over the step: 1296000 / 3600 = 360, ending at 648000 -
// 3600 = 644400. Res 1 is widened to 100, giving 12960 passes. In WholeRangeNoWrap the step
// exceeds the whole width, so only min is set; adding it in 32 bits would overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanTiltWalk,
    testing::Values(WalkPanCase{"PanByRes", true, -648000, 648000, 3600, 360, -648000, 644400},
                    WalkPanCase{"PanByOneWidened", true, -648000, 648000, 1, 12960, -648000, 647900},
                    WalkPanCase{"TiltByRes", false, -648000, 648000, 3600, 360, -648000, 644400},
                    WalkPanCase{"MinEqualsMax", true, 7200, 7200, 3600, 0, 0, 0},
                    WalkPanCase{"MinAboveMax", false, 10, -10, 1, 0, 0, 0},
                    WalkPanCase{"MaxOneAboveMin", true, 0, 1, 1, 1, 0, 0},
                    WalkPanCase{"WholeRangeNoWrap", true, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max(), 0x40000000, 1,
                            std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()}),
    [](const testing::TestParamInfo<WalkPanCase>& info) { return std::string(info.param.name); });

TEST(PanTiltWalkFailures, NoStepIsNoWalkAndAFailure) {
  for (const int32_t res : {0, -1}) {
    FakeFunction f;
    TwoFieldControl control{WalkPanTiltHeld()};
    EXPECT_EQ(uvc::PanTiltAbsoluteFieldRangeTest(WalkOver(f, control), false, -648000, 648000, WalkTarget(0x0D), res),
              static_cast<RETURN_CODE>(0x80000000u));
    EXPECT_TRUE(control.sets.empty());
    // The message names the walked field, here tilt because the pan argument is false.
    const std::string line = "Range test not possible for dwTiltAbsolute: resolution is " + std::to_string(res) + ".";
    EXPECT_TRUE(f.Has(TEST_STATUS_ERROR, line)) << res;
  }
  // Without room there is nothing to walk, whatever RES says.
  FakeFunction f;
  TwoFieldControl control{WalkPanTiltHeld()};
  EXPECT_EQ(uvc::PanTiltAbsoluteFieldRangeTest(WalkOver(f, control), true, 5, 5, WalkTarget(0x0D), 0), 0);
  EXPECT_TRUE(f.lines.empty());
}

TEST(PanTiltWalkFailures, AWrongReadBackFailsAndTheWalkGoesOn) {
  FakeFunction f;
  TwoFieldControl control{WalkPanTiltHeld()};
  // The second value, 3600, reads back as 3601. The walk still reaches 7200, and the later good
  // value does not clear the failure.
  control.wrongAt = 1;
  EXPECT_EQ(uvc::PanTiltAbsoluteFieldRangeTest(WalkOver(f, control), true, 0, 3 * 3600, WalkTarget(0x0D), 3600),
            static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_EQ(control.Field(0, 4, true), (std::vector<int64_t>{0, 3600, 7200}));
}

TEST(PanTiltWalkFailures, AnAsynchronousValueIsJudgedOnItsReadBack) {
  FakeFunction f;
  TwoFieldControl control{WalkPanTiltHeld()};
  control.wrongAt = 0;
  // One packet for each value walked, 0 and 1, as max 2 is excluded.
  for (int i = 0; i < 2; ++i) f.reads.push_back(Packet({1, kWalkEntity, 0, 0x0D, 0, 0}));
  EXPECT_EQ(uvc::PanTiltAbsoluteFieldRangeTest(WalkOver(f, control), true, 0, 2, WalkTarget(0x0D, true), 1),
            static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_EQ(control.Field(0, 4, true), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(f.inFlight, 0);

  // The same packets with true read-backs pass, which pins the failure above on the read-back
  // alone.
  FakeFunction good;
  TwoFieldControl taken{WalkPanTiltHeld()};
  for (int i = 0; i < 2; ++i) good.reads.push_back(Packet({1, kWalkEntity, 0, 0x0D, 0, 0}));
  EXPECT_EQ(uvc::PanTiltAbsoluteFieldRangeTest(WalkOver(good, taken), false, 0, 2, WalkTarget(0x0D, true), 1), 0);
}

TEST(PanTiltWalkFailures, ARefusedValueFails) {
  FakeFunction f;
  TwoFieldControl control{WalkPanTiltHeld()};
  control.refuse = true;
  EXPECT_EQ(uvc::PanTiltAbsoluteFieldRangeTest(WalkOver(f, control), true, 0, 2, WalkTarget(0x0D), 1),
            static_cast<RETURN_CODE>(0x80000000u));
  // Both values were tried, so a refusal does not end the walk either.
  EXPECT_EQ(control.sets.size(), 2u);
}

// An opening GET_CUR that stalls: the Request Error Code is read and the field not walked is 0.
TEST(PanTiltWalkFailures, StalledOpeningReadStartsFromZero) {
  FakeFunction f;
  TwoFieldControl control{WalkPanTiltHeld()};
  control.openingStalls = true;
  // The result is 0: a stalled opening read does not by itself fail the walk.
  EXPECT_EQ(uvc::PanTiltAbsoluteFieldRangeTest(WalkOver(f, control), true, 0, 2, WalkTarget(0x0D), 1), 0);
  EXPECT_EQ(control.errorCodeReads, 1);
  // Tilt goes out as 0 although the control held -3600, because that value could not be read.
  EXPECT_EQ(control.Field(4, 4, true), (std::vector<int64_t>{0, 0}));
}

// An asynchronous value whose packet reports a failure fails, even when the read-back matches.
TEST(PanTiltWalkFailures, AnAsynchronousFailurePacketFails) {
  FakeFunction f;
  TwoFieldControl control{WalkPanTiltHeld()};
  // Differs from the packets of a successful value only in its last two bytes. One is enough,
  // since a walk from 0 to 1 sets just 0.
  f.reads.push_back(Packet({1, kWalkEntity, 0, 0x0D, 2, 4}));
  EXPECT_EQ(uvc::PanTiltAbsoluteFieldRangeTest(WalkOver(f, control), true, 0, 1, WalkTarget(0x0D, true), 1),
            static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_EQ(control.Field(0, 4, true), (std::vector<int64_t>{0}));
}

// ---- the white balance component walk

struct WalkWhiteCase {
  const char* name;
  bool blue;
  int16_t min, max, res;
  // Every value expected, in order. Unlike the pan-tilt walk, this one may set max itself.
  std::vector<int64_t> values;
};

class WhiteBalanceWalk : public testing::TestWithParam<WalkWhiteCase> {};

TEST_P(WhiteBalanceWalk, StepsByResIncludingMax) {
  const WalkWhiteCase& c = GetParam();
  FakeFunction f;
  // Little-endian, so the field at offset 0 holds 0x1234 and the one at offset 2 holds 0x5678.
  // Blue is the one at offset 0.
  TwoFieldControl control{{0x34, 0x12, 0x78, 0x56}};
  EXPECT_EQ(uvc::WhiteBalanceComponentFieldRangeTest(WalkOver(f, control), c.blue, c.min, c.max, WalkTarget(0x0C), c.res), 0);
  EXPECT_EQ(control.Field(c.blue ? 0 : 2, 2, true), c.values);
  EXPECT_EQ(control.Field(c.blue ? 2 : 0, 2, false),
            std::vector<int64_t>(c.values.size(), c.blue ? 0x5678 : 0x1234));
}

// A walk stops when the next step would pass max: 0, 4, 8 for max 10. After 32766 a step of 2
// gives 32768, which an int16_t cannot hold, so the walk must end there rather than wrap. With min
// equal to max the single value is set even if res is 0, as no step is needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, WhiteBalanceWalk,
    testing::Values(WalkWhiteCase{"ByFive", true, 2800, 2810, 5, {2800, 2805, 2810}},
                    WalkWhiteCase{"EndsBeforeWrapping", false, 32760, 32767, 2, {32760, 32762, 32764, 32766}},
                    WalkWhiteCase{"UpToTheLargest", true, 32765, 32767, 1, {32765, 32766, 32767}},
                    WalkWhiteCase{"SignedRange", false, -2, 1, 1, {-2, -1, 0, 1}},
                    WalkWhiteCase{"MaxOffTheGrid", true, 0, 10, 4, {0, 4, 8}},
                    WalkWhiteCase{"MinEqualsMax", true, 7, 7, 1, {7}},
                    WalkWhiteCase{"MinEqualsMaxWithoutRes", false, 7, 7, 0, {7}},
                    WalkWhiteCase{"MinAboveMax", true, 10, -10, 1, {}}),
    [](const testing::TestParamInfo<WalkWhiteCase>& info) { return std::string(info.param.name); });

TEST(WhiteBalanceWalkFailures, NoResOverARangeIsNoWalkAndAFailure) {
  // Zero would never advance and a negative res would move away from max, so neither may set
  // anything.
  for (const int16_t res : {int16_t{0}, int16_t{-5}}) {
    FakeFunction f;
    TwoFieldControl control{{0, 0, 0, 0}};
    EXPECT_EQ(uvc::WhiteBalanceComponentFieldRangeTest(WalkOver(f, control), true, 0, 10, WalkTarget(0x0C), res),
              static_cast<RETURN_CODE>(0x80000000u));
    EXPECT_TRUE(control.sets.empty());
    EXPECT_TRUE(f.Has(TEST_STATUS_ERROR,
                      "Range test not possible for wWhiteBalanceBlue: resolution is " + std::to_string(res) + "."));
  }
}

TEST(WhiteBalanceWalkFailures, AWrongOrRefusedValueFails) {
  FakeFunction f;
  TwoFieldControl control{{0, 0, 0, 0}};
  // The third value, 2, reads back as 3; the fourth is still set, hence four payloads.
  control.wrongAt = 2;
  EXPECT_EQ(uvc::WhiteBalanceComponentFieldRangeTest(WalkOver(f, control), true, 0, 3, WalkTarget(0x0C), 1),
            static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_EQ(control.sets.size(), 4u);

  FakeFunction g;
  TwoFieldControl refusing{{0, 0, 0, 0}};
  refusing.refuse = true;
  EXPECT_EQ(uvc::WhiteBalanceComponentFieldRangeTest(WalkOver(g, refusing), false, 0, 1, WalkTarget(0x0C), 1),
            static_cast<RETURN_CODE>(0x80000000u));
}

TEST(WhiteBalanceWalkFailures, AsynchronousValuesAwaitTheirPacket) {
  FakeFunction f;
  TwoFieldControl control{{0, 0, 0, 0}};
  for (int i = 0; i < 3; ++i) f.reads.push_back(Packet({1, kWalkEntity, 0, 0x0C, 0, 0}));
  EXPECT_EQ(uvc::WhiteBalanceComponentFieldRangeTest(WalkOver(f, control), true, 2800, 2810, WalkTarget(0x0C, true), 5), 0);
  // One read per value, for 2800, 2805 and 2810, and none left in flight afterwards.
  EXPECT_EQ(f.readLengths.size(), 3u);
  EXPECT_EQ(f.inFlight, 0);
}

}  // namespace
