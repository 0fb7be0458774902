// The pan-tilt tests' departures from the control course, each hook on a
// small entity, and the relative control's field checker over a scripted
// control: which values each pass tries, how each try is reported, and the
// absolute twin's interrupt of each value taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <videotests/pan_tilt_fields.h>
#include <videotests/pan_tilt_tests.h>

#include "request_fake.h"

namespace {

using uvctest::FakeFunction;
using uvctest::NoPacket;
using uvctest::Packet;

constexpr uint8_t kPtId = 0x83;  // an ID of 80h or more, compared as a byte
// The checker's own failure result, expected where a read-back stalls or differs or where the
// field index is past the value. It is distinct from a transfer's code such as kStalled.
constexpr RETURN_CODE kPtFail = static_cast<RETURN_CODE>(0x80000000u);

// A camera terminal listing PanTilt (Absolute) and (Relative), or only the relative one.
// The byte after a shorter map has the bits set all the same.
std::vector<uint8_t> PtCameraTerminal(bool absoluteListed, uint8_t controlSize = 3) {
  // bControlSize sits at offset 14 and bmControls starts at 15, so offset 16 is the map's second
  // byte: 0x18 sets D11 and D12, 0x10 only D12. With a controlSize of 1 that byte lies past the
  // map, and code that ignored the size would still find both bits set.
  return {18, 0x24, 0x02, kPtId, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, controlSize, 0,
          static_cast<uint8_t>(absoluteListed ? 0x18 : 0x10), 0};
}

// Members are initialised in the order declared: bytes must come before block, and services,
// block, status and verdict before e, which is built from them. Tests replace services.send and
// read verdict after construction, so they rely on e referring to these very members. A copied or
// moved object would leave its e tied to the old one.
struct PtEntity {
  FakeFunction f;
  uvc::RequestServices services = f.Services();
  std::vector<uint8_t> bytes;
  uvc::BlockView block;
  std::vector<uint8_t> status = std::vector<uint8_t>(16, 0);
  TEST_STATUS verdict = 0;
  uvc::CourseEntity e;

  // The 1 after the ID is the interface number, which comes back as the wIndex of the error code
  // request in LinesOfEachRead. The 16 has to agree with the size given to status.
  explicit PtEntity(bool absoluteListed = true, uint8_t controlSize = 3)
      : bytes(PtCameraTerminal(absoluteListed, controlSize)),
        block(bytes),
        e{services, block, block.Begin(), kPtId, 1, status.data(), 16, verdict, 0, 0, 0, 0} {}
  // Tags come back in the order logged, so comparisons also fix the order of the checks. The other
  // half of each row is dropped.
  std::vector<uint32_t> Rows() const {
    std::vector<uint32_t> tags;
    for (const auto& [s, tag] : f.rows) tags.push_back(tag);
    return tags;
  }
  bool Logged(TEST_STATUS status, const std::string& text) const { return f.Has(status, text); }
};

const uvc::ControlTestRow& PtAbsolute() { return uvc::PanTiltTestRow(uvc::PanTiltTest::Absolute); }
const uvc::ControlTestRow& PtRelative() { return uvc::PanTiltTestRow(uvc::PanTiltTest::Relative); }

// ---- PanTilt (Absolute): per-field limits

// MIN, MAX, DEF, RES of pan and of tilt.
struct PtAbsoluteLimitsOf {
  int32_t pan[4];
  int32_t tilt[4];
};

// Lays each limit out as the control's eight bytes, pan at offset 0 and tilt at offset 4.
// limitBytes is indexed like the arrays: 0 MIN, 1 MAX, 2 DEF, 3 RES. The cast keeps the two's
// complement bits, so -3600 is handed over as 0xFFFFF1F0.
void PtPut(uvc::CourseEntity& e, const PtAbsoluteLimitsOf& l) {
  for (size_t i = 0; i < 4; ++i) {
    uvc::codec::Put(e.limitBytes[i].data(), static_cast<uint32_t>(l.pan[i]), 4);
    uvc::codec::Put(e.limitBytes[i].data() + 4, static_cast<uint32_t>(l.tilt[i]), 4);
  }
}

struct PtAbsoluteCase {
  const char* name;
  PtAbsoluteLimitsOf limits;
  std::vector<uint32_t> rows;
};

class PanTiltAbsoluteLimits : public testing::TestWithParam<PtAbsoluteCase> {};

TEST_P(PanTiltAbsoluteLimits, LogTheirRowsInOrder) {
  const PtAbsoluteCase& c = GetParam();
  PtEntity x;
  PtPut(x.e, c.limits);
  // MIN above MAX is judged first and does not stop the bound checks that follow:
  // PanMinAboveMaxBoundsStillRun expects 911 and then 905 and 906 on the same entity.
  PtAbsolute().minAboveMax(x.e);
  PtAbsolute().limitChecks(x.e);
  EXPECT_EQ(x.Rows(), c.rows);
  // Ties the verdict to the rows in both directions: a logged row must leave a status bit, and a
  // case without rows must leave the verdict at 0.
  EXPECT_EQ(x.verdict != 0, !c.rows.empty());
}

// The outermost position either field may report on each side of 0. One step beyond it is a bound
// row: 902 or 903 for pan's MIN or MAX, 905 or 906 for tilt's.
constexpr int32_t kPtL = 648000;
// Grid checks take the remainder by RES. The full span, 648000 + 648000 = 1296000, is 360 * 3600
// and fits; one less leaves 3599, row 804. A DEF of 1800 lies 649800 above MIN, which leaves 1800,
// row 802, besides 904 for not being 0. With RES 7 the span leaves 6 and a DEF of 0 leaves 3, so
// both grid rows appear. A RES of 0 drops the grid checks of its own field only. Bound rows put
// both MINs before both MAXes, hence 905 before 903.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanTiltAbsoluteLimits,
    testing::Values(
        PtAbsoluteCase{"AtTheBounds", {{-kPtL, kPtL, 0, 3600}, {-kPtL, kPtL, 0, 3600}}, {}},
        // A field of one position is no MIN > MAX.
        PtAbsoluteCase{"MinEqualsMax", {{0, 0, 0, 1}, {0, 0, 0, 3600}}, {}},
        PtAbsoluteCase{"TiltMinOneBelow", {{-kPtL, kPtL, 0, 1}, {-kPtL - 1, kPtL, 0, 1}}, {905}},
        PtAbsoluteCase{"PanMinOneBelow", {{-kPtL - 1, kPtL, 0, 1}, {-kPtL, kPtL, 0, 1}}, {902}},
        PtAbsoluteCase{"MaxesOneAbove", {{-kPtL, kPtL + 1, 0, 1}, {-kPtL, kPtL + 1, 0, 1}}, {903, 906}},
        PtAbsoluteCase{"BoundsMinsBeforeMaxes", {{-kPtL, kPtL + 1, 0, 1}, {-kPtL - 1, kPtL, 0, 1}}, {905, 903}},
        PtAbsoluteCase{"TiltDefault3600", {{-kPtL, kPtL, 0, 3600}, {-kPtL, kPtL, 3600, 3600}}, {907}},
        PtAbsoluteCase{"PanDefault3600", {{-kPtL, kPtL, 3600, 3600}, {-kPtL, kPtL, 0, 3600}}, {904}},
        // The default is not judged against the range, only against 0 and the grid.
        PtAbsoluteCase{"DefaultsOffTheGrid", {{-kPtL, kPtL, 1800, 3600}, {-kPtL, kPtL, 0, 3600}}, {904, 802}},
        PtAbsoluteCase{"PanMinAboveMaxSigned", {{10, -10, 0, 0}, {-kPtL, kPtL, 0, 1}}, {911}},
        PtAbsoluteCase{"PanMinAboveMaxBoundsStillRun", {{10, -10, 0, 1}, {-kPtL - 1, kPtL + 1, 0, 1}}, {911, 905, 906}},
        PtAbsoluteCase{"PanResZeroSkipsOnlyPan", {{-kPtL, kPtL - 1, 0, 0}, {-kPtL, kPtL - 1, 0, 3600}}, {804}},
        PtAbsoluteCase{"TiltSpanOffTheGrid", {{-kPtL, kPtL, 0, 3600}, {-kPtL, kPtL - 1, 0, 3600}}, {804}},
        PtAbsoluteCase{"PanSpanAndDefaultOffTheGrid", {{-kPtL + 1, kPtL, 0, 3600}, {-kPtL, kPtL, 0, 3600}}, {802, 804}},
        PtAbsoluteCase{"NegativeResDividesSigned", {{-kPtL, kPtL, 0, -3600}, {-kPtL, kPtL, 0, 7}}, {802, 804}},
        PtAbsoluteCase{"ResMinusOneWholeRange",
                     {{std::numeric_limits<int32_t>::min(), 0, 0, -1}, {-kPtL, kPtL, 0, 1}},
                     {902}}),
    [](const testing::TestParamInfo<PtAbsoluteCase>& info) { return std::string(info.param.name); });

TEST(PanTiltAbsoluteRow, LinesOfItsOwnChecks) {
  PtEntity x;
  // One set of limits trips five checks. Pan MIN is one below its bound (902), tilt MAX one above
  // (906), and tilt DEF is not 0 (907). On tilt's grid, 649800 % 3600 = 1800 (802) and 1296001 %
  // 3600 = 1 (804). Pan's RES of 1 divides everything, so pan adds no grid row.
  PtPut(x.e, {{-kPtL - 1, kPtL, 0, 1}, {-kPtL, kPtL + 1, 1800, 3600}});
  PtAbsolute().minAboveMax(x.e);
  PtAbsolute().limitChecks(x.e);
  for (const char* line : {"Pan Tilt (Absolute) Control GET_MIN for dwPanAbsolute is out-of-bound.",
                           "Pan Tilt (Absolute) Control GET_AX for dwTiltAbsolute is out-of-bound.",
                           "Pan Tilt (Absolute) Control GET_DEF for dwTiltAbsolute is not 0.",
                           "The Control has an invalid default value for dwTiltAbsolute.",
                           "The RES values of the Control is not valid for dwTiltAsolute\n"})
    EXPECT_TRUE(x.Logged(TEST_STATUS_ERROR, line)) << line;
  EXPECT_EQ(x.Rows(), (std::vector<uint32_t>{902, 906, 907, 802, 804}));
}

TEST(PanTiltAbsoluteRow, RemainderInTwosComplement) {
  // 2147483647 - (-1) does not fit an int32_t, and signed overflow is undefined in C++, so the
  // subtraction has to be done unsigned. The wrapped result is -2147483648, whose remainder by 7
  // is -2.
  EXPECT_EQ(uvc::PanTiltRemainder(std::numeric_limits<int32_t>::max(), -1, 7),
            static_cast<int32_t>(0x80000000u) % 7);  // the difference wraps
  // The difference wraps to the smallest int32_t. Dividing that by -1 overflows, and the %
  // operator is then undefined as well, so the function must arrive at 0 without such a division.
  EXPECT_EQ(uvc::PanTiltRemainder(0, std::numeric_limits<int32_t>::min(), -1), 0);
  EXPECT_EQ(uvc::PanTiltRemainder(5, 0, 3), 2);
  // The remainder takes the sign of the difference, not of RES: -5 by 3 gives -2, while 5 by -3 on
  // the next line gives 2. Callers can therefore only compare it with 0.
  EXPECT_EQ(uvc::PanTiltRemainder(0, 5, 3), -2);
  EXPECT_EQ(uvc::PanTiltRemainder(5, 0, -3), 2);
}

TEST(PanTiltAbsoluteRow, CourseParameters) {
  const uvc::ControlTestRow& row = PtAbsolute();
  EXPECT_EQ(row.selector, 0x0D);
  // The masks are bits of the second bmControls byte, the one PtCameraTerminal fills with 0x18 or
  // 0x10. The lengths follow the values: two four-byte fields make 8, four one-byte fields make 4.
  EXPECT_EQ(row.controlMask, 0x08);
  EXPECT_EQ(row.length, 8);
  EXPECT_EQ(row.requestMask, 0xDF);
  EXPECT_TRUE(row.setCurWhenInfoSays);
  EXPECT_STREQ(row.title, "PanTilt(Absolute) Control Test Video");
  const uvc::ControlTestRow& relative = PtRelative();
  EXPECT_EQ(relative.selector, 0x0E);
  EXPECT_EQ(relative.controlMask, 0x10);
  EXPECT_EQ(relative.length, 4);
  EXPECT_EQ(relative.requestMask, 0xCF);
  EXPECT_EQ(relative.missingText, nullptr);
  EXPECT_EQ(relative.shouldNotBeSupportedText, nullptr);
}

// The relative test keeps no status of its own: a validation it cannot go on
// with is an abort whatever status the validation gave; the absolute test
// returns that status as it came.
TEST(PanTiltRelativeRow, RejectedValidationIsAnAbort) {
  // The list ends with 0 because a rejected validation may carry no status bit at all: the
  // relative row still turns it into an abort, while the absolute row hands the 0 back.
  for (const TEST_STATUS validation : {0x80000001u, 0x40000000u, 0x20000000u, 0u}) {
    EXPECT_EQ(uvc::RejectedValidationResult(PtRelative(), validation), TEST_STATUS_ABORT) << std::hex << validation;
    EXPECT_EQ(uvc::RejectedValidationResult(PtAbsolute(), validation), validation) << std::hex << validation;
  }
  EXPECT_STREQ(PtRelative().setUpFailedText, "UVC Test Initialization failed.");
  EXPECT_EQ(PtAbsolute().setUpFailedText, nullptr);
}

// Step 15 of an asynchronous control: the saved value goes out whole, with a read posted first.
TEST(PanTiltAbsoluteRow, SavedValueWrittenBackWhole) {
  PtEntity x;
  // The reply is the byte count of a complete SET_CUR. The hook turns it into 0, which is what the
  // test expects of a write that went through.
  x.f.replies.push_back(uvctest::Code(8));
  // A status packet holds 1, the entity's ID, 0, the selector, the attribute and then the value.
  // Attribute 0 is a value change, here of the absolute control, 0x0D.
  x.f.reads.push_back(Packet({1, kPtId, 0, 0x0D, 0, 0}));
  const std::vector<uint8_t> saved = {0x10, 0x0E, 0x00, 0x00, 0xF0, 0xF1, 0xFF, 0xFF};  // 3600, -3600
  // The request's own buffer starts out all zero, so finding these bytes in the sent data proves
  // that the hook put the saved value there itself.
  std::vector<uint8_t> out(8, 0);
  tagTS_CONTROL_REQUEST control = uvc::ClassRequest(uvc::kSetCur, 0x0D, kPtId, 1);
  control.pOutBuffer = out.data();
  control.outLength = 8;
  EXPECT_EQ(PtAbsolute().asynchronousWrite(x.e, control, saved), 0);
  const auto sets = x.f.Sent(uvc::kSetCur);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].out, saved);
  EXPECT_EQ(x.f.readLengths.size(), 1u);
}

// ---- PanTilt (Relative): MIN, MAX, DEF and RES, which the test cannot go on without

struct PtLimitReadCase {
  const char* name;
  // Replies are taken in the order of the requests: MIN, MAX, DEF, RES. After a stall the next
  // reply belongs to the Request Error Code read, which is why Answer({7}) follows each Stall().
  std::vector<uvctest::Reply> replies;
  bool goesOn;
  std::vector<uint32_t> rows;
  // Null means only that no abort line is looked for; the case does not claim that none was
  // logged.
  const char* abortLine;
};

class PanTiltRelativeReads : public testing::TestWithParam<PtLimitReadCase> {};

TEST_P(PanTiltRelativeReads, EndTheTestOnTheFirstFailure) {
  const PtLimitReadCase& c = GetParam();
  PtEntity x;
  x.f.replies.assign(c.replies.begin(), c.replies.end());
  EXPECT_EQ(PtRelative().readLimits(x.e), c.goesOn);
  EXPECT_EQ(x.Rows(), c.rows);
  if (c.abortLine != nullptr) {
    EXPECT_TRUE(x.Logged(TEST_STATUS_ABORT, c.abortLine)) << testing::PrintToString(x.f.Texts());
    // The hook's false return ends the reads, but the reason must also reach the verdict, or the
    // abort would be seen in the log alone.
    EXPECT_NE(x.verdict & TEST_STATUS_ABORT, 0u);
  }
}

using uvctest::Answer;
using uvctest::Stall;
// In ResStalls pan's MIN speed 9 is above its MAX of 8, so 920 is logged before the stall's 798.
// MaxStallsBeforeTheSpeedChecks has the same MIN but no MAX to compare it with, so only 798
// remains. A time-out logs no row and asks for no error code, so MinTimesOut needs a single reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanTiltRelativeReads,
    testing::Values(
        PtLimitReadCase{"AllFour", {Answer({0, 1, 0, 1}), Answer({0, 8, 0, 8}), Answer({0, 1, 0, 1}), Answer({0, 1, 0, 1})},
                      true, {}, nullptr},
        // The speed checks between GET_MAX and GET_DEF have run when GET_RES stalls.
        PtLimitReadCase{"ResStalls",
                      {Answer({0, 9, 0, 1}), Answer({0, 8, 0, 8}), Answer({0, 1, 0, 1}), Stall(), Answer({7})},
                      false,
                      {920, 798},
                      "GET_RES request failed. (status = 0x80004008 (Stall error))\nTest requires a valid value for GET_RES: "
                      "Exiting."},
        PtLimitReadCase{"MinTimesOut", {uvctest::Code(uvc::kTransferTimedOut)}, false, {}, nullptr},
        PtLimitReadCase{"MaxStallsBeforeTheSpeedChecks", {Answer({0, 9, 0, 9}), Stall(), Answer({7})}, false, {798},
                      nullptr}),
    [](const testing::TestParamInfo<PtLimitReadCase>& info) { return std::string(info.param.name); });

TEST(PanTiltRelativeReadsTest, LinesOfEachRead) {
  PtEntity x;
  // Pan and tilt speeds differ in each reply, so a line or a stored byte that mixed up the two
  // fields would show. RES stalls last, after three limits have been read and logged.
  x.f.replies = {Answer({0, 1, 0, 2}), Answer({0, 8, 0, 9}), Answer({0, 1, 0, 2}), Stall(), Answer({7})};
  EXPECT_FALSE(PtRelative().readLimits(x.e));
  EXPECT_TRUE(x.Logged(TEST_STATUS_INFO, "Sending GET_MIN request..."));
  EXPECT_TRUE(x.Logged(TEST_STATUS_INFO,
                       "GET_MAX succeeded:\n    bPanRelative: 0x00\n    bPanSpeed: 0x08\n    bTiltRelative: 0x00\n    "
                       "bTiltSpeed: 0x09"));
  EXPECT_TRUE(x.Logged(TEST_STATUS_INFO, " * Request Error Code Control returned : 0x07. (invalid request)"))
      << testing::PrintToString(x.f.Texts());
  // The Request Error Code addresses entity 0 of the interface.
  const auto& last = x.f.sent.back().request;
  // The high byte of wIndex is the entity, 0 here, and the low byte the interface, 1. In wValue
  // the selector is in the high byte, so 0x0200 is selector 2.
  EXPECT_EQ(last.wIndex, 1);
  EXPECT_EQ(last.wValue, 0x0200);
  // Index 1 is MAX and byte 3 the tilt speed. The limits read before the failure stay stored in
  // the entity.
  EXPECT_EQ(x.e.limitBytes[1][3], 9);
}

// ---- PanTilt (Relative): the fields' limits

struct PtRelativeCase {
  const char* name;
  // Each inner array is one limit in the value's byte order: pan direction, pan speed, tilt
  // direction, tilt speed.
  std::array<std::array<uint8_t, 4>, 4> limits;  // MIN, MAX, DEF, RES
  std::vector<uint32_t> rows;
};

class PanTiltRelativeLimits : public testing::TestWithParam<PtRelativeCase> {};

TEST_P(PanTiltRelativeLimits, LogTheirRows) {
  const PtRelativeCase& c = GetParam();
  PtEntity x;
  for (size_t i = 0; i < 4; ++i) std::copy(c.limits[i].begin(), c.limits[i].end(), x.e.limitBytes[i].begin());
  // Only limitChecks runs here. The comparison of MIN with MAX belongs to readLimits, so rows 920
  // and 921 cannot be tested through these cases.
  PtRelative().limitChecks(x.e);
  EXPECT_EQ(x.Rows(), c.rows);
}

// Speeds must lie on the grid from MIN. With MIN 1, MAX 10 and RES 3 the span of 9 fits and a DEF
// of 4 too, but 5 leaves (5 - 1) % 3 = 1, row 802. TiltBothOffGrid has 7 % 3 = 1 for the span and
// 1 % 3 = 1 for DEF, span first: 804, 802. Direction bytes must be 0 in each of the four limits,
// and a field gets a single row however many of them are wrong, as PanDirectionInMinAndRes shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanTiltRelativeLimits,
    testing::Values(
        PtRelativeCase{"Good", {{{0, 1, 0, 1}, {0, 8, 0, 8}, {0, 1, 0, 1}, {0, 1, 0, 1}}}, {}},
        PtRelativeCase{"PanSpeedOnGrid", {{{0, 1, 0, 1}, {0, 10, 0, 8}, {0, 4, 0, 1}, {0, 3, 0, 1}}}, {}},
        PtRelativeCase{"PanDefaultOffGrid", {{{0, 1, 0, 1}, {0, 10, 0, 8}, {0, 5, 0, 1}, {0, 3, 0, 1}}}, {802}},
        PtRelativeCase{"TiltSpanOffGrid", {{{0, 1, 0, 1}, {0, 8, 0, 8}, {0, 1, 0, 1}, {0, 1, 0, 2}}}, {804}},
        PtRelativeCase{"TiltBothOffGrid", {{{0, 1, 0, 1}, {0, 8, 0, 8}, {0, 1, 0, 2}, {0, 1, 0, 3}}}, {804, 802}},
        PtRelativeCase{"ResZeroNoGrid", {{{0, 1, 0, 1}, {0, 8, 0, 8}, {0, 2, 0, 2}, {0, 0, 0, 0}}}, {}},
        PtRelativeCase{"PanDefaultAbove", {{{0, 1, 0, 1}, {0, 8, 0, 8}, {0, 9, 0, 1}, {0, 1, 0, 1}}}, {922}},
        PtRelativeCase{"TiltDefaultBelow", {{{0, 1, 0, 2}, {0, 8, 0, 8}, {0, 1, 0, 1}, {0, 1, 0, 1}}}, {923}},
        PtRelativeCase{"PanDirectionInMinAndRes", {{{1, 1, 0, 1}, {0, 8, 0, 8}, {0, 1, 0, 1}, {1, 1, 0, 1}}}, {915}},
        PtRelativeCase{"TiltDirectionInDef", {{{0, 1, 0, 1}, {0, 8, 0, 8}, {0, 1, 0xFF, 1}, {0, 1, 0, 1}}}, {918}},
        PtRelativeCase{"TiltDirectionInMax", {{{0, 1, 0, 1}, {0, 8, 1, 8}, {0, 1, 0, 1}, {0, 1, 0, 1}}}, {918}}),
    [](const testing::TestParamInfo<PtRelativeCase>& info) { return std::string(info.param.name); });

TEST(PanTiltRelativeLimitsTest, LinesOfTheSpeedAndDirectionChecks) {
  PtEntity x;
  const std::array<std::array<uint8_t, 4>, 4> limits{{{1, 1, 0, 1}, {0, 10, 0, 8}, {0, 5, 0, 1}, {1, 3, 0, 1}}};
  for (size_t i = 0; i < 4; ++i) std::copy(limits[i].begin(), limits[i].end(), x.e.limitBytes[i].begin());
  PtRelative().limitChecks(x.e);
  // The range text is the same for both fields but its status follows the outcome: an error for
  // pan, whose DEF leaves (5 - 1) % 3 = 1, and plain info for tilt, whose RES of 1 divides
  // everything.
  EXPECT_TRUE(x.Logged(TEST_STATUS_ERROR,
                       "Pan speed range: [min=1, max=10], range magnitude (max - min): 9.\n  Valid values must conform "
                       "to the resolution (res must divide (value - min) evenly)."));
  EXPECT_TRUE(x.Logged(TEST_STATUS_ERROR, "Invalid bPanSpeed default (GET_RES): 5."));
  EXPECT_TRUE(x.Logged(TEST_STATUS_INFO,
                       "Tilt speed range: [min=1, max=8], range magnitude (max - min): 7.\n  Valid values must conform "
                       "to the resolution (res must divide (value - min) evenly)."));
  EXPECT_TRUE(x.Logged(TEST_STATUS_ERROR, "GET_MIN returned invalid bPanRelative: expected: 0, actual: 1"));
  EXPECT_TRUE(x.Logged(TEST_STATUS_ERROR, "GET_RES returned invalid bPanRelative: expected: 0, actual: 1"));
  // MAX has a pan direction of 0, which is right, so it gets no line. MIN and RES each get one,
  // yet together they make the single row 915.
  EXPECT_EQ(x.f.Find("GET_MAX returned invalid bPanRelative: expected: 0, actual: 0"), nullptr);
  EXPECT_EQ(x.Rows(), (std::vector<uint32_t>{802, 915}));
}

TEST(PanTiltRelativeLimitsTest, SpeedMinAboveMaxLines) {
  PtEntity x;
  x.f.replies = {Answer({0, 9, 0, 3}), Answer({0, 8, 0, 2}), Answer({0, 8, 0, 2}), Answer({0, 1, 0, 1})};
  // Inverted speeds are logged as rows but do not stop the reads: all four limits arrived, so the
  // hook still tells the course to go on.
  EXPECT_TRUE(PtRelative().readLimits(x.e));
  EXPECT_TRUE(x.Logged(TEST_STATUS_ERROR, "The minimum Pan speed is greater than the maximum: min: 9, max: 8."));
  EXPECT_TRUE(x.Logged(TEST_STATUS_ERROR, "The minimum Tilt speed is greater than the maximum: min: 3, max: 2."));
  EXPECT_EQ(x.Rows(), (std::vector<uint32_t>{920, 921}));
}

// A speed of one value (MIN equal to MAX) is no MIN above MAX.
TEST(PanTiltRelativeLimitsTest, SpeedOfOneValuePasses) {
  PtEntity x;
  // Pan has 8 for both limits and tilt 2, so a comparison that used "not less than" would log 920
  // and 921 here.
  x.f.replies = {Answer({0, 8, 0, 2}), Answer({0, 8, 0, 2}), Answer({0, 8, 0, 2}), Answer({0, 1, 0, 1})};
  EXPECT_TRUE(PtRelative().readLimits(x.e));
  EXPECT_TRUE(x.Rows().empty());
  EXPECT_FALSE(x.Logged(TEST_STATUS_ERROR, "The minimum Pan speed is greater than the maximum: min: 8, max: 8."));
}

// ---- the field checker

TEST(PanTiltFields, TableNamesTheBytesAndTheControl) {
  // Entries 0 to 3 share their index with the byte of the value they name, so a field number
  // serves for both. Entry 4 is no field but the control's name, used at the head of the checker's
  // lines.
  const uvc::ControlFieldTable& t = uvc::PanTiltRelativeFields();
  EXPECT_STREQ(t[0].name, "bPanRelative");
  EXPECT_STREQ(t[1].name, "bPanSpeed");
  EXPECT_STREQ(t[2].name, "bTiltRelative");
  EXPECT_STREQ(t[3].name, "bTiltSpeed");
  EXPECT_STREQ(t[4].name, "Pan-Tilt (Relative)");
}

struct PtSpeedTriesCase {
  uint8_t min, max;
  // In the order tried: MAX + 1, then 255, then MIN - 1, then 0, leaving out what the byte has no
  // room for.
  std::vector<uint8_t> tries;
};

class PanTiltSpeedTries : public testing::TestWithParam<PtSpeedTriesCase> {};

TEST_P(PanTiltSpeedTries, AboveThenBelow) {
  EXPECT_EQ(uvc::PanTiltInvalidSpeeds(GetParam().min, GetParam().max), GetParam().tries);
}

// Limits 5 and 10 give 11 and 255 above, 4 and 0 below. When MAX is 254, MAX + 1 is already 255
// and is tried once; a MIN of 1 likewise gives 0 once. A MAX of 255 or a MIN of 0 gives nothing on
// its side, where a byte would wrap round to a valid value. The sides are worked out apart from
// each other, so the inverted limits 11 and 9 give 10 twice.
INSTANTIATE_TEST_SUITE_P(Cases, PanTiltSpeedTries,
                         testing::Values(PtSpeedTriesCase{5, 10, {11, 255, 4, 0}}, PtSpeedTriesCase{0, 255, {}},
                                         PtSpeedTriesCase{1, 254, {255, 0}}, PtSpeedTriesCase{0, 254, {255}},
                                         PtSpeedTriesCase{1, 255, {0}}, PtSpeedTriesCase{2, 253, {254, 255, 1, 0}},
                                         PtSpeedTriesCase{0, 0, {1, 255}}, PtSpeedTriesCase{11, 9, {10, 255, 10, 0}}));

// A four-byte Pan-Tilt (Relative): it keeps what it takes; it takes a value
// when `takes` says so; GET_CUR answers the value held.
struct PtRelativeControl {
  // The speeds 3 and 4 differ from each other and from 0, so a test can tell whether a field
  // outside the pass was sent as it was held, zeroed or swapped.
  std::array<uint8_t, 4> value{0, 3, 0, 4};
  std::function<bool(const std::array<uint8_t, 4>&)> takes = [](const auto&) { return false; };
  std::vector<std::array<uint8_t, 4>> sets;
  // Affects the first GET_CUR only, the one a pass uses to learn the value held; the read-backs
  // after it are answered normally.
  bool openingStalls = false;
  RETURN_CODE openingFailure = uvc::kStalled;  // how the opening GET_CUR fails when it does
  // Makes each GET_CUR stall while it is set, apart from a first one that openingStalls already
  // fails in its own way.
  bool readBackStalls = false;
  int gets = 0;
  int errorCodeReads = 0;

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    // The high byte of wIndex is the entity. Entity 0 is the Request Error Code Control, which
    // answers 4 here whatever request came before, and errorCodeReads lets a test see that it was
    // asked.
    if ((r.wIndex >> 8) == 0) {
      ++errorCodeReads;
      if (r.pInBuffer != nullptr) *static_cast<uint8_t*>(r.pInBuffer) = 4;
      return 1;
    }
    if (r.bRequest == uvc::kSetCur) {
      std::array<uint8_t, 4> v{};
      std::memcpy(v.data(), r.pOutBuffer, 4);
      // Recorded before the control decides, so sets lists refused tries too. The tests count and
      // compare tries through it even when nothing is taken.
      sets.push_back(v);
      if (!takes(v)) return uvc::kStalled;
      value = v;
      return 4;
    }
    // The count has to go up here as well, otherwise the next GET_CUR would still look like the
    // first and fail again.
    if (openingStalls && gets == 0) return ++gets, openingFailure;
    ++gets;
    if (readBackStalls) return uvc::kStalled;
    // Each request that is not a SET_CUR ends up here and is answered as a GET_CUR. The caller
    // must supply a buffer of at least four bytes, since inLength is not consulted.
    std::memcpy(r.pInBuffer, value.data(), 4);
    return 4;
  }
  // One field's byte from each SET_CUR in order, so a pass can be compared with the list of values
  // it should have tried.
  std::vector<uint8_t> Field(size_t i) const {
    std::vector<uint8_t> out;
    for (const auto& s : sets) out.push_back(s[i]);
    return out;
  }
};

struct PtChecker {
  FakeFunction f;
  PtRelativeControl control;
  uvc::RequestServices services;
  PtChecker() {
    services = f.Services();
    // Only the requests go to the scripted control; lines, rows and status reads stay with the
    // FakeFunction. The lambda holds this, so a PtChecker has to stay where it was built.
    services.send = [this](const tagTS_CONTROL_REQUEST& r) { return control.Send(r); };
  }
  std::vector<uint32_t> Rows() const {
    std::vector<uint32_t> tags;
    for (const auto& [s, tag] : f.rows) tags.push_back(tag);
    return tags;
  }
  // Compares status and full text and adds each match as 0 or 1. Has cannot tell one such line
  // from four, which matters where each try must be reported.
  size_t Count(TEST_STATUS status, const std::string& text) const {
    size_t n = 0;
    for (const auto& l : f.lines) n += l.status == status && l.text == text;
    return n;
  }
};

// 0x0E is the relative control being written and 0x0D the absolute one. When linked is set, the
// in-range pass awaits a status packet of the absolute control after each value taken.
uvc::PanTiltFieldTarget PtFieldTarget(bool linked, bool asynchronous = false) {
  return {kPtId, 1, 0x0E, asynchronous, 16, linked, 0x0D};
}

struct PtOutOfBoundsCase {
  const char* name;
  size_t field;
  uint8_t min, max;
  // The control accepts or refuses all tries alike, so the expected rows are either one per value
  // tried or none.
  bool takes;
  std::vector<uint8_t> tried;
  std::vector<uint32_t> rows;
};

class PanTiltOutOfBounds : public testing::TestWithParam<PtOutOfBoundsCase> {};

TEST_P(PanTiltOutOfBounds, TriesTheFieldAloneAndReportsEachTry) {
  const PtOutOfBoundsCase& c = GetParam();
  PtChecker x;
  x.control.takes = [&](const auto&) { return c.takes; };
  uvc::PanTiltRelative_CheckOutOfBoundsValues(x.services, PtFieldTarget(true), c.field, c.min, c.max, 916);
  EXPECT_EQ(x.control.Field(c.field), c.tried);
  for (size_t other = 0; other < 4; ++other) {
    if (other == c.field) continue;
    // These are the bytes PtRelativeControl starts with. The pass must read them with its opening
    // GET_CUR and send them back unchanged beside the byte it varies, or a stall could be the
    // fault of another field.
    const uint8_t held = std::array<uint8_t, 4>{0, 3, 0, 4}[other];
    EXPECT_EQ(x.control.Field(other), std::vector<uint8_t>(c.tried.size(), held)) << other;
  }
  EXPECT_EQ(x.Rows(), c.rows);
  // The target is linked, so a read posted by mistake would show here. This holds in the cases
  // where the control takes the invalid value as well.
  EXPECT_EQ(x.f.readLengths.size(), 0u) << "no interrupt awaited out of bounds";
}

// Speeds follow the limits: 5 and 10 lead to 11, 255, 4 and 0. A direction ignores them and tries
// only 2, since 0, 1 and 0xFF are its valid values. Each try the control takes is a row of its
// own, four in TiltSpeedTaken. WholeByteNoTry has a control that would take anything, yet no row,
// because no value is left to try.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanTiltOutOfBounds,
    testing::Values(PtOutOfBoundsCase{"PanSpeedStalled", 1, 5, 10, false, {11, 255, 4, 0}, {}},
                    PtOutOfBoundsCase{"TiltSpeedTaken", 3, 5, 10, true, {11, 255, 4, 0}, {916, 916, 916, 916}},
                    PtOutOfBoundsCase{"WholeByteNoTry", 1, 0, 255, true, {}, {}},
                    PtOutOfBoundsCase{"NarrowOneEachWay", 3, 1, 254, false, {255, 0}, {}},
                    PtOutOfBoundsCase{"PanDirectionTwo", 0, 0, 0, false, {2}, {}},
                    PtOutOfBoundsCase{"TiltDirectionTaken", 2, 0, 0, true, {2}, {916}}),
    [](const testing::TestParamInfo<PtOutOfBoundsCase>& info) { return std::string(info.param.name); });

TEST(PanTiltOutOfBoundsLines, ReportsAndSkipLines) {
  PtChecker x;
  // Limits of 0 and 255 cover the whole byte, so both skip lines must appear, and the title goes
  // to the bold writer even though nothing is tried.
  uvc::PanTiltRelative_CheckOutOfBoundsValues(x.services, PtFieldTarget(false), 1, 0, 255, 916);
  EXPECT_TRUE(x.f.Has(TEST_STATUS_INFO, "Not checking for 'Greater than Max' for bPanSpeed, because 255 is the maximum "
                                        "possible value for the data type."));
  EXPECT_TRUE(x.f.Has(TEST_STATUS_INFO, "Not checking for 'Less than Min' for bPanSpeed, because 0 is the minimum "
                                        "possible value for the data type."));
  ASSERT_FALSE(x.f.bold.empty());
  EXPECT_EQ(x.f.bold[0], "Pan-Tilt (Relative) Out of bounds values checking for field: bPanSpeed");

  PtChecker y;
  // The scripted control refuses by default, so all four tries end as expected and the count of
  // four below accounts for each of them.
  uvc::PanTiltRelative_CheckOutOfBoundsValues(y.services, PtFieldTarget(false), 1, 5, 10, 916);
  // Room above MAX and below MIN: neither skip line.
  EXPECT_EQ(y.f.Find("Not checking for 'Greater than Max' for bPanSpeed, because 255 is the maximum possible value for "
                     "the data type."),
            nullptr);
  EXPECT_EQ(y.f.Find("Not checking for 'Less than Min' for bPanSpeed, because 0 is the minimum possible value for the "
                     "data type."),
            nullptr);
  for (const char* line : {"Attempt Pan-Tilt (Relative) request with invalid value: bPanSpeed = 0x0B (GET_MAX + 1).",
                           "Attempt Pan-Tilt (Relative) request with invalid value: bPanSpeed = 0xFF (maximum possible).",
                           "Attempt Pan-Tilt (Relative) request with invalid value: bPanSpeed = 0x04 (GET_MIN - 1).",
                           "Attempt Pan-Tilt (Relative) request with invalid value: bPanSpeed = 0x00 (minimum possible)."})
    EXPECT_TRUE(y.f.Has(TEST_STATUS_INFO, line)) << line;
  EXPECT_EQ(y.Count(TEST_STATUS_INFO, "Pan-Tilt (Relative) request with invalid bPanSpeed field failed (as expected)"), 4u);

  PtChecker z;
  z.control.takes = [](const auto&) { return true; };
  // A direction field has its own wording and a fixed value of 2; the limits of 0 and 0 play no
  // part. This control takes the value, so the line is an error and the tag passed in, 917,
  // becomes the row.
  uvc::PanTiltRelative_CheckOutOfBoundsValues(z.services, PtFieldTarget(false), 2, 0, 0, 917);
  EXPECT_TRUE(z.f.Has(TEST_STATUS_INFO, "Set bTiltRelative to invalid value 2.  (STALL expected)"));
  EXPECT_TRUE(
      z.f.Has(TEST_STATUS_ERROR, "Pan-Tilt (Relative) request with invalid bTiltRelative field succeeded (NOT expected)"));
  EXPECT_EQ(z.Rows(), std::vector<uint32_t>{917});
}

TEST(PanTiltOutOfBoundsLines, FailedOpeningReadWarnsAndTriesFromZero) {
  PtChecker x;
  x.control.openingStalls = true;
  uvc::PanTiltRelative_CheckOutOfBoundsValues(x.services, PtFieldTarget(false), 3, 1, 254, 919);
  EXPECT_TRUE(x.f.Has(TEST_STATUS_WARNING, "GET_CUR request failed unexpectedly. (status = 0x80004008 (Stall error))"))
      << testing::PrintToString(x.f.Texts());
  EXPECT_TRUE(x.f.Has(TEST_STATUS_INFO, " * Request Error Code Control returned : 0x04. (out of range)"));
  // Limits 1 and 254 leave one value on each side, 255 and 0, so the failed opening read has cost
  // no try.
  ASSERT_EQ(x.control.sets.size(), 2u);
  // Pan speed goes out as 0 although the control holds 3: with no value read, the other bytes keep
  // the zeros they started with.
  EXPECT_EQ(x.control.sets[0], (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

// The opening GET_CUR's failure is followed by the Request Error Code's line
// (info, verbosity 3) only after a STALL; any other failure goes straight on
// to the tries, with no code to read.
TEST(PanTiltOutOfBoundsLines, RequestErrorCodeLineOnlyAfterAStalledOpening) {
  struct Case {
    RETURN_CODE failure;
    // Null where the exact status text is not checked; the warning itself is still required in
    // both cases.
    const char* warning;
    const char* next;
    uint32_t nextVerbosity;
  };
  for (const Case& c :
       {Case{uvc::kStalled, "GET_CUR request failed unexpectedly. (status = 0x80004008 (Stall error))",
             " * Request Error Code Control returned : 0x04. (out of range)", 3},
        Case{uvc::kTransferTimedOut, nullptr,
             "Attempt Pan-Tilt (Relative) request with invalid value: bTiltSpeed = 0xFF (GET_MAX + 1).", 0}}) {
    PtChecker x;
    x.control.openingStalls = true;
    x.control.openingFailure = c.failure;
    uvc::PanTiltRelative_CheckOutOfBoundsValues(x.services, PtFieldTarget(false), 3, 1, 254, 919);
    // Found by its opening words because the rest of the text names the failure and differs
    // between the cases. The next line is then judged by position, which shows that nothing was
    // logged in between.
    const auto warning = std::find_if(x.f.lines.begin(), x.f.lines.end(), [](const uvctest::LoggedLine& l) {
      return l.status == TEST_STATUS_WARNING && l.text.rfind("GET_CUR request failed unexpectedly.", 0) == 0;
    });
    ASSERT_NE(warning, x.f.lines.end()) << testing::PrintToString(x.f.Texts());
    if (c.warning != nullptr) { EXPECT_EQ(warning->text, c.warning); }
    // Guards warning[1], which would lie past the end if the warning were the last line.
    ASSERT_NE(warning + 1, x.f.lines.end());
    EXPECT_EQ(warning[1].text, c.next) << testing::PrintToString(x.f.Texts());
    EXPECT_EQ(warning[1].status, TEST_STATUS_INFO);
    EXPECT_EQ(warning[1].verbosity, c.nextVerbosity);
  }
}

// Without a bold writer the pass's title goes out as a plain line.
TEST(PanTiltOutOfBoundsLines, TitleWithoutBoldWriter) {
  PtChecker x;
  // The seam allows the bold writer to be absent, so the checker has to test it before the call;
  // calling an empty one would end the test with an exception or a crash.
  x.services.writeBold = nullptr;
  uvc::PanTiltRelative_CheckOutOfBoundsValues(x.services, PtFieldTarget(false), 1, 5, 10, 916);
  EXPECT_TRUE(x.f.Has(TEST_STATUS_INFO, "Pan-Tilt (Relative) Out of bounds values checking for field: bPanSpeed"));
  EXPECT_TRUE(x.f.bold.empty());
}

// A synchronous try judges the byte of its own field: pan is the first half
// of the value, tilt the second.
TEST(PanTiltInRangeLines, EachTryChecksItsOwnByte) {
  const char* const lines[] = {"Checking byte 0 (bPanRelative) in Pan-Tilt (Relative) request:",
                               "Checking byte 1 (bPanSpeed) in Pan-Tilt (Relative) request:",
                               "Checking byte 2 (bTiltRelative) in Pan-Tilt (Relative) request:",
                               "Checking byte 3 (bTiltSpeed) in Pan-Tilt (Relative) request:"};
  for (size_t field = 0; field < 4; ++field) {
    PtChecker x;
    x.control.takes = [](const auto&) { return true; };
    // With limits 1, 1 and RES 1 a speed field has the one value 1, while a direction field still
    // sets its three.
    EXPECT_EQ(uvc::PanTiltRelative_CheckInRangeValues(x.services, PtFieldTarget(false), field, 1, 1, 1, 925), 0);
    // Asks only whether the line occurs, not how often, since a direction field logs it once for
    // each of its three values. The other fields' lines must be missing altogether.
    for (size_t other = 0; other < 4; ++other)
      EXPECT_EQ(std::count(x.f.bold.begin(), x.f.bold.end(), std::string(lines[other])) != 0, other == field)
          << field << " " << lines[other];
  }
}

struct PtInRangeCase {
  const char* name;
  size_t field;
  uint8_t min, max, res;
  std::vector<uint8_t> set;
  // Null leaves the count line unchecked.
  const char* countLine;
};

class PanTiltInRange : public testing::TestWithParam<PtInRangeCase> {};

TEST_P(PanTiltInRange, SetsEveryValidValue) {
  const PtInRangeCase& c = GetParam();
  PtChecker x;
  x.control.takes = [](const auto&) { return true; };
  EXPECT_EQ(uvc::PanTiltRelative_CheckInRangeValues(x.services, PtFieldTarget(false), c.field, c.min, c.max, c.res, 925),
            0);
  EXPECT_EQ(x.control.Field(c.field), c.set);
  EXPECT_TRUE(x.Rows().empty());
  // The error code is worth reading only after a failure. A read here would mean that the checker
  // asks for it after successful requests too.
  EXPECT_EQ(x.control.errorCodeReads, 0) << "nothing failed, nothing to ask";
  if (c.countLine != nullptr) { EXPECT_TRUE(x.f.Has(TEST_STATUS_INFO, c.countLine)) << testing::PrintToString(x.f.Texts()); }
}

// A direction sets 0, 1 and 0xFF even with limits 5 and 3 and RES 0. Speeds step from MIN to MAX
// inclusive: (10 - 0) / 5 + 1 = 3 values in ByFive, and 1 in OneValue, where the text changes to
// "time". UpTo255 ends on the largest byte, so a loop with a byte counter would wrap to 0 and
// never finish. MinAboveMaxNone sets nothing and still returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanTiltInRange,
    testing::Values(PtInRangeCase{"DirectionWhateverItsLimits", 0, 5, 3, 0, {0, 1, 0xFF}, nullptr},
                    PtInRangeCase{"ByFive", 1, 0, 10, 5, {0, 5, 10},
                                "Performing an exhaustive check on valid values: min = 0, max = 10, resolution = 5\nA "
                                "SET_CUR and a GET_CUR request will be sent 3 times."},
                    PtInRangeCase{"OneValue", 3, 0, 0, 1, {0},
                                "Performing an exhaustive check on valid values: min = 0, max = 0, resolution = 1\nA "
                                "SET_CUR and a GET_CUR request will be sent 1 time."},
                    PtInRangeCase{"UpTo255", 1, 250, 255, 1, {250, 251, 252, 253, 254, 255}, nullptr},
                    PtInRangeCase{"MinAboveMaxNone", 3, 9, 8, 1, {}, nullptr}),
    [](const testing::TestParamInfo<PtInRangeCase>& info) { return std::string(info.param.name); });

// A field index past the value's four bytes is no pass: nothing is sent.
TEST(PanTiltInRangeLines, AFieldPastTheValueIsNoPass) {
  PtChecker x;
  // Index 4 does exist in the field table, where it names the control, so the table's size cannot
  // serve as the limit; only the value's four bytes can.
  EXPECT_EQ(uvc::PanTiltRelative_CheckInRangeValues(x.services, PtFieldTarget(false), 4, 0, 1, 1, 925), kPtFail);
  uvc::PanTiltRelative_CheckOutOfBoundsValues(x.services, PtFieldTarget(false), 4, 0, 1, 916);
  EXPECT_TRUE(x.control.sets.empty());
  // Not even the opening GET_CUR goes out, so the index must be judged before the first request of
  // either pass.
  EXPECT_EQ(x.control.gets, 0);
}

// Each speed value is announced at verbosity 4.
TEST(PanTiltInRangeLines, CheckingLineAtVerbosityFour) {
  PtChecker x;
  x.control.takes = [](const auto&) { return true; };
  // MIN and MAX are both 2, so the pass has a single value and the line can be found by its full
  // text.
  EXPECT_EQ(uvc::PanTiltRelative_CheckInRangeValues(x.services, PtFieldTarget(false), 1, 2, 2, 1, 925), 0);
  const uvctest::LoggedLine* line = x.f.Find("Checking bPanSpeed = 2.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->verbosity, 4u);
}

TEST(PanTiltInRangeLines, WholeByteIs256Pairs) {
  PtChecker x;
  x.control.takes = [](const auto&) { return true; };
  EXPECT_EQ(uvc::PanTiltRelative_CheckInRangeValues(x.services, PtFieldTarget(false), 1, 0, 255, 1, 925), 0);
  // 0 to 255 is 256 values, a count that no longer fits in the byte the limits are held in.
  EXPECT_EQ(x.control.sets.size(), 256u);
  EXPECT_EQ(x.f.shown.size(), 256u) << "an empty verbose line per speed";
}

TEST(PanTiltInRangeLines, SpeedWithoutResolutionTriesNothing) {
  PtChecker x;
  // A speed steps by RES, so 0 would divide by zero or never advance. The pass returns this code
  // with an abort line before any SET_CUR; a direction field, which takes no steps, accepts a RES
  // of 0.
  EXPECT_EQ(uvc::PanTiltRelative_CheckInRangeValues(x.services, PtFieldTarget(true), 3, 1, 8, 0, 927),
            static_cast<RETURN_CODE>(0x8000400Cu));
  EXPECT_TRUE(x.control.sets.empty());
  EXPECT_TRUE(x.f.Has(TEST_STATUS_ABORT, "Pan-Tilt (Relative) Resolution for bTiltSpeed must be greater than 0 in order "
                                         "to check all valid values.  Cannot continue."));
}

TEST(PanTiltInRangeLines, RefusedValidValuesAreRowsAndAwaitNothing) {
  PtChecker x;
  // Of the direction's values 0, 1 and 0xFF only 1 is refused, and it is the middle one, so the
  // test also shows that the pass goes on after a refusal.
  x.control.takes = [](const std::array<uint8_t, 4>& v) { return v[0] != 1; };
  // The pass returns 0 in spite of the refused value: a single failure is reported as a row, and
  // the return value tells only whether the pass could be run.
  EXPECT_EQ(uvc::PanTiltRelative_CheckInRangeValues(x.services, PtFieldTarget(true), 0, 0, 0, 0, 924), 0);
  EXPECT_EQ(x.Rows(), std::vector<uint32_t>{924});
  EXPECT_TRUE(x.f.Has(TEST_STATUS_ERROR, "Pan-Tilt (Relative) request with valid bPanRelative field failed (NOT expected)"));
  EXPECT_EQ(x.Count(TEST_STATUS_INFO, "Pan-Tilt (Relative) request with valid bPanRelative field succeeded (as expected)"),
            2u);
  // The read is posted before the SET_CUR, when the outcome is not yet known, so the refused value
  // has one too. That read is given up by destroying it, and inFlight at 0 shows that none is left
  // behind.
  EXPECT_EQ(x.f.readLengths.size(), 3u) << "a read per value";
  EXPECT_EQ(x.f.endedByDestroy, 1) << "the refused value's read is not awaited";
  EXPECT_EQ(x.f.inFlight, 0);
}

struct PtTwinCase {
  const char* name;
  bool linked;
  // One plan for each value the pass sets, in the order 0, 1, 0xFF.
  std::vector<uvctest::ReadPlan> reads;
  size_t missing;   // "did not send" lines
  size_t timeouts;  // time-out lines
};

class PanTiltTwin : public testing::TestWithParam<PtTwinCase> {};

TEST_P(PanTiltTwin, EachValueTakenAwaitsTheAbsoluteChange) {
  const PtTwinCase& c = GetParam();
  PtChecker x;
  x.control.takes = [](const auto&) { return true; };
  x.f.reads.assign(c.reads.begin(), c.reads.end());
  EXPECT_EQ(uvc::PanTiltRelative_CheckInRangeValues(x.services, PtFieldTarget(c.linked), 2, 0, 0, 0, 926), 0);
  // A target that is not linked must not post a read at all, so its list of plans stays empty.
  EXPECT_EQ(x.f.readLengths.size(), c.linked ? 3u : 0u);
  EXPECT_EQ(x.Count(TEST_STATUS_ERROR,
                    "Absolute Control did not send any Control Change Interrupt when Pan-Tilt Relative value changed."),
            c.missing);
  EXPECT_EQ(x.Count(TEST_STATUS_ERROR, "Asynchronous transfer (char) timed out."), c.timeouts);
  // A timed-out read is still pending and has to be cancelled, once for each time-out. A read that
  // completed with the wrong packet is not cancelled, so missing lines do not count here.
  EXPECT_EQ(x.f.cancels, static_cast<int>(c.timeouts));
  EXPECT_TRUE(x.Rows().empty()) << "a missing interrupt is a line only";
  EXPECT_EQ(x.f.inFlight, 0);
}

// A value change as the status endpoint sends it: the fifth byte, the attribute, is 0, and one
// value byte follows.
std::vector<uint8_t> PtChange(uint8_t selector, uint8_t id = kPtId) { return {1, id, 0, selector, 0, 0}; }
// A packet counts when it is a value change (attribute 0) of the terminal from selector 0x0D or
// the relative control's own 0x0E. Another entity, another selector or attribute 1 gives one
// missing line; the other two packets match, so the count stays at 1. Entity 0x03 differs from
// 0x83 in the top bit alone, so the whole byte has to be compared. A time-out has its own line and
// is not counted as missing too.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanTiltTwin,
    testing::Values(PtTwinCase{"AbsoluteOrOwnSelector", true,
                             {Packet(PtChange(0x0D)), Packet(PtChange(0x0E)), Packet(PtChange(0x0D))}, 0, 0},
                    PtTwinCase{"OtherEntity", true, {Packet(PtChange(0x0D, 0x03)), Packet(PtChange(0x0D)), Packet(PtChange(0x0D))},
                             1, 0},
                    PtTwinCase{"OtherSelector", true, {Packet(PtChange(0x0C)), Packet(PtChange(0x0D)), Packet(PtChange(0x0D))},
                             1, 0},
                    PtTwinCase{"InfoChange", true,
                             {Packet({1, kPtId, 0, 0x0D, 1, 0}), Packet(PtChange(0x0D)), Packet(PtChange(0x0D))}, 1, 0},
                    PtTwinCase{"TimesOut", true, {NoPacket(), Packet(PtChange(0x0D)), Packet(PtChange(0x0D))}, 0, 1},
                    PtTwinCase{"NotLinked", false, {}, 0, 0}),
    [](const testing::TestParamInfo<PtTwinCase>& info) { return std::string(info.param.name); });

// An asynchronous try is judged on the whole value read back, whatever its status packet said.
TEST(PanTiltSetCurAndCheck, AsynchronousComparesTheWholeValue) {
  PtChecker x;
  x.control.takes = [](const auto&) { return true; };
  x.f.reads.push_back(Packet(PtChange(0x0E)));
  std::array<uint8_t, 4> in{};
  uint8_t code = 0;
  // The request is built without an output buffer; the function must point it at the value it is
  // given, since the scripted control copies its four bytes from there.
  tagTS_CONTROL_REQUEST control = uvc::ClassRequest(uvc::kSetCur, 0x0E, kPtId, 1);
  control.pInBuffer = in.data();
  control.inLength = 4;
  control.outLength = 4;
  tagTS_CONTROL_REQUEST errorCode = uvc::RequestErrorCodeRequest(1, &code);
  std::vector<uint8_t> status(16, 0);
  const std::array<uint8_t, 4> value{1, 2, 0xFF, 4};
  EXPECT_EQ(uvc::PanTiltRelative_SetCurAndCheck(x.services, control, errorCode, true, status.data(), 16, value, 2, true),
            0);
  // The function uses the same request for the read-back, so it has to turn it back into a SET_CUR
  // with direction 0 before it returns. The calls below reuse it and would otherwise send a
  // GET_CUR.
  EXPECT_EQ(control.bRequest, uvc::kSetCur);
  EXPECT_EQ(control.direction, 0);

  // A read-back that stalls: the Request Error Code is read and logged.
  x.control.readBackStalls = true;
  // Each asynchronous call uses up one status read, so a packet is queued before each of the three
  // calls.
  x.f.reads.push_back(Packet(PtChange(0x0E)));
  EXPECT_EQ(uvc::PanTiltRelative_SetCurAndCheck(x.services, control, errorCode, true, status.data(), 16, value, 2, true),
            kPtFail);
  EXPECT_TRUE(x.f.Has(TEST_STATUS_INFO, " * Request Error Code Control returned : 0x04. (out of range)"))
      << testing::PrintToString(x.f.Texts());
  x.control.readBackStalls = false;

  x.control.takes = [](const auto&) { return false; };  // refused: the old value comes back
  // Attribute 2 is UVC's failure change, with the error code 4 as its value. The control still
  // holds 4 in its last byte while 9 was sent, so the read-back differs in that one byte and the
  // result is a failure.
  x.f.reads.push_back(Packet({1, kPtId, 0, 0x0E, 2, 4}));
  const std::array<uint8_t, 4> refused{1, 2, 0xFF, 9};
  EXPECT_EQ(
      uvc::PanTiltRelative_SetCurAndCheck(x.services, control, errorCode, true, status.data(), 16, refused, 3, false),
      kPtFail);
}

TEST(PanTiltReport, OutcomeAgainstTheValidFlag) {
  struct Case {
    RETURN_CODE result;
    bool valid;
    TEST_STATUS status;
    const char* line;
    size_t rows;
  };
  // The flag says what should happen and the result what did, 0 being success. Where they agree
  // the line is info and no row is added; where they differ it is an error with one row. So a
  // failed request counts as a pass when the value was invalid.
  for (const Case& c : {Case{0, true, TEST_STATUS_INFO, "Pan-Tilt (Relative) request with valid bPanSpeed field succeeded (as expected)", 0},
                        Case{kPtFail, true, TEST_STATUS_ERROR, "Pan-Tilt (Relative) request with valid bPanSpeed field failed (NOT expected)", 1},
                        Case{0, false, TEST_STATUS_ERROR, "Pan-Tilt (Relative) request with invalid bPanSpeed field succeeded (NOT expected)", 1},
                        Case{kPtFail, false, TEST_STATUS_INFO, "Pan-Tilt (Relative) request with invalid bPanSpeed field failed (as expected)", 0}}) {
    FakeFunction f;
    uvc::PanTiltRelative_ReportRequest(f.Services(), 1, c.result, 925, c.valid);
    EXPECT_TRUE(f.Has(c.status, c.line)) << c.line;
    EXPECT_EQ(f.rows.size(), c.rows) << c.line;
  }
}

// ---- PanTilt (Relative): the field passes in order, each field with its own limits and row

TEST(PanTiltRelativeValues, EveryFieldOutOfBoundsThenInRange) {
  // The terminal lists the relative control alone, so no value awaits an interrupt and the test
  // needs no packets.
  PtEntity x(false);
  const std::array<std::array<uint8_t, 4>, 4> limits{{{0, 1, 0, 2}, {0, 2, 0, 3}, {0, 1, 0, 1}, {0, 1, 0, 1}}};
  for (size_t i = 0; i < 4; ++i) std::copy(limits[i].begin(), limits[i].end(), x.e.limitBytes[i].begin());
  PtRelativeControl control;
  control.takes = [](const auto&) { return true; };
  x.services.send = [&](const tagTS_CONTROL_REQUEST& r) { return control.Send(r); };
  PtRelative().valueChecks(x.e);
  // Out of bounds: 2; 3, 255, 0; 2; 4, 255, 1, 0. In range: 0, 1, FF; 1, 2; 0, 1, FF; 2, 3.
  EXPECT_EQ(x.Rows(), (std::vector<uint32_t>{914, 916, 916, 916, 917, 919, 919, 919, 919}));
  ASSERT_EQ(control.sets.size(), 9u + 10u);
  // The nine invalid tries fill indexes 0 to 8, so in-range tries start at 9 with pan direction 0.
  // Its three values put the first pan speed, 1, at 12, and the last of all, tilt speed 3, is at
  // 18. This proves that the invalid passes of all fields come before the first valid one.
  EXPECT_EQ(control.sets[9][0], 0);
  EXPECT_EQ(control.sets[12][1], 1);
  EXPECT_EQ(control.sets[18][3], 3);
  EXPECT_EQ(x.f.readLengths.size(), 0u) << "no absolute control listed";
}

// Each value of the in-range passes awaits the absolute control's change when the terminal
// lists it within bControlSize; out of bounds nothing is awaited.
TEST(PanTiltRelativeValues, AwaitsTheAbsoluteChangeWhereTheTerminalListsIt) {
  // The absolute control's bit is in the second bmControls byte. A size of 2 includes it, so the
  // ten in-range values each await a packet; with a size of 1 the same bit lies outside the map
  // and must not be believed.
  for (const auto& [size, reads] : {std::pair<uint8_t, size_t>{2, 10}, {1, 0}}) {
    PtEntity x(true, size);
    const std::array<std::array<uint8_t, 4>, 4> limits{{{0, 1, 0, 2}, {0, 2, 0, 3}, {0, 1, 0, 1}, {0, 1, 0, 1}}};
    for (size_t i = 0; i < 4; ++i) std::copy(limits[i].begin(), limits[i].end(), x.e.limitBytes[i].begin());
    PtRelativeControl control;
    // The control below judges the whole value, so the fields a pass leaves alone must be valid
    // from the start. The default speeds 3 and 4 are above the limits of 2 and 3, and valid tries
    // would be refused because of them.
    control.value = {0, 1, 0, 2};
    // Takes exactly the values within the limits and refuses 2 as a direction, so a correct
    // checker logs no row in any pass.
    control.takes = [](const auto& v) { return v[0] != 2 && v[2] != 2 && v[1] >= 1 && v[1] <= 2 && v[3] >= 2 && v[3] <= 3; };
    x.services.send = [&](const tagTS_CONTROL_REQUEST& r) { return control.Send(r); };
    for (size_t i = 0; i < reads; ++i) x.f.reads.push_back(Packet(PtChange(0x0D)));
    PtRelative().valueChecks(x.e);
    EXPECT_EQ(x.f.readLengths.size(), reads) << int(size);
    EXPECT_TRUE(x.Rows().empty()) << int(size);
    EXPECT_EQ(x.f.inFlight, 0);
  }
}

TEST(PanTiltRelativeValues, ASpeedWithoutResolutionIsItsFieldsFailure) {
  PtEntity x;
  // Pan speed has limits 1 and 2 but a RES of 0, while tilt speed has a RES of 1, so only the pan
  // speed pass cannot run.
  const std::array<std::array<uint8_t, 4>, 4> limits{{{0, 1, 0, 1}, {0, 2, 0, 2}, {0, 1, 0, 1}, {0, 0, 0, 1}}};
  for (size_t i = 0; i < 4; ++i) std::copy(limits[i].begin(), limits[i].end(), x.e.limitBytes[i].begin());
  PtRelativeControl control;
  control.takes = [](const auto&) { return false; };
  x.services.send = [&](const tagTS_CONTROL_REQUEST& r) { return control.Send(r); };
  PtRelative().valueChecks(x.e);
  EXPECT_TRUE(x.Logged(TEST_STATUS_ERROR, "SET_CUR Failed with a valid value for bPanSpeed\n"));
  const std::vector<uint32_t> rows = x.Rows();
  // Only tag 925 is counted because the control refuses everything and the other fields log rows
  // of their own. Had the pass tried pan speeds 1 and 2, each refusal would have added another
  // 925.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), 925u), 1) << "the pass's failure, no try";
}

}  // namespace
