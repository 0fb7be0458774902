// The auto-exposure mode's own helpers: the valid-mode test over every value
// and several bitmaps, the bitmap's digits, one try of an invalid mode, the
// two searches of a status transfer set, the table of the controls each
// move of the mode cycle makes report, and the exposure time tests' passes
// over the mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <videotests/auto_exposure.h>
#include <videotests/exposure_passes.h>
#include <videotests/exposure_time_tests.h>
#include <videotests/iris_tests.h>
#include <videotests/roll_tests.h>

#include "one_byte_device.h"
#include "request_fake.h"
#include "video_fixtures.h"

namespace {

using uvctest::Bytes;
using uvctest::FakeFunction;
using uvctest::Packet;

// ---- AeMode_IsValidMode

// Every value 0..10h against bitmaps with no mode, one, two, all four and reserved bits.
TEST(AeModeIsValidModeTest, OneOfTheFourModesThatTheBitmapLists) {
  const std::set<uint8_t> modes = {1, 2, 4, 8};
  for (const uint8_t bitmap : {0x00, 0x01, 0x0A, 0x0F, 0xF0, 0xFF}) {
    for (unsigned value = 0; value <= 0x10; ++value) {
      const bool expected = modes.count(static_cast<uint8_t>(value)) != 0 && (value & bitmap) != 0;
      EXPECT_EQ(AeMode_IsValidMode(static_cast<uint8_t>(value), bitmap), expected)
          << "value " << value << " bitmap " << int(bitmap);
    }
  }
}

// ---- FormatBitmapBinary

struct DigitsCase {
  Bytes bytes;
  std::string text;
};
class FormatBitmapBinaryTest : public testing::TestWithParam<DigitsCase> {};

TEST_P(FormatBitmapBinaryTest, LastByteFirstWithItsBlanks) {
  std::string text = "left over";
  FormatBitmapBinary(text, GetParam().bytes.data(), GetParam().bytes.size());
  EXPECT_EQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, FormatBitmapBinaryTest,
                         testing::Values(DigitsCase{{0x0A}, "0000 1010"}, DigitsCase{{0xF1}, "1111 0001"},
                                         DigitsCase{{0x01, 0x80}, "1000 00000000 0001 "},
                                         DigitsCase{{0x03, 0x00, 0xC0}, "1100 00000000 0000 0000 0011 "}));

TEST(FormatBitmapBinaryTest, NothingToWriteEmptiesTheText) {
  const uint8_t byte = 0x0F;
  std::string text = "left over";
  FormatBitmapBinary(text, nullptr, 1);
  EXPECT_EQ(text, "");
  text = "left over";
  FormatBitmapBinary(text, &byte, 0);
  EXPECT_EQ(text, "");
}

// ---- AeMode_TryInvalidMode

struct ModeRecords {
  uint8_t in = 0;
  uint8_t out = 0;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control = uvc::ClassRequest(uvc::kSetCur, 0x02, 1, 0);
  tagTS_CONTROL_REQUEST errorCode = uvc::RequestErrorCodeRequest(0, &code);
  ModeRecords() {
    control.pInBuffer = &in;
    control.inLength = 1;
    control.pOutBuffer = &out;
    control.outLength = 1;
  }
};

TEST(AeModeTryInvalidModeTest, ARefusedModePasses) {
  FakeFunction f;
  f.replies = {uvctest::Stall(), uvctest::Answer({4})};
  ModeRecords r;
  const uvc::RequestServices s = f.Services();
  EXPECT_EQ(AeMode_TryInvalidMode(s, false, r.control, r.errorCode, 0x05, 16), 0);
  EXPECT_TRUE(f.Has(TEST_STATUS_INFO, "Trying invalid mode : 0x05."));
  EXPECT_TRUE(f.rows.empty());
  ASSERT_FALSE(f.Sent(uvc::kSetCur).empty());
  EXPECT_EQ(f.Sent(uvc::kSetCur)[0].out, Bytes{0x05});
  EXPECT_GE(f.refreshCount, 1);
}

TEST(AeModeTryInvalidModeTest, ATakenModeIsRow820) {
  FakeFunction f;
  f.replies = {uvctest::Code(1), uvctest::Answer({0x03})};
  ModeRecords r;
  const uvc::RequestServices s = f.Services();
  EXPECT_EQ(AeMode_TryInvalidMode(s, false, r.control, r.errorCode, 0x03, 16), uvc::kFailed);
  EXPECT_TRUE(f.Has(TEST_STATUS_ERROR, "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) : 3."));
  ASSERT_EQ(f.rows.size(), 1u);
  EXPECT_EQ(f.rows[0].second, 820u);
}

// A control watched through the status endpoint: the try awaits its failure
// packet in a buffer of the endpoint's packet size and ends every read.
TEST(AeModeTryInvalidModeTest, WatchedTryEndsItsReads) {
  FakeFunction f;
  f.replies = {uvctest::Stall(), uvctest::Answer({4})};
  f.reads.push_back(Packet({1, 1, 0, 2, 2, 4}));
  ModeRecords r;
  const uvc::RequestServices s = f.Services();
  EXPECT_EQ(AeMode_TryInvalidMode(s, true, r.control, r.errorCode, 0x10, 32), 0);
  ASSERT_FALSE(f.readLengths.empty());
  EXPECT_EQ(f.readLengths[0], 32u);
  EXPECT_GE(f.cancels, 1);
  EXPECT_EQ(f.inFlight, 0);
  EXPECT_TRUE(f.rows.empty());
}

// ---- the status transfer set's searches

constexpr uint8_t kTerminal = 3;

Bytes InfoChange(uint8_t selector, uint8_t info) { return {1, kTerminal, 0, selector, 1, info}; }
Bytes ValueChange(uint8_t selector, uint8_t attribute = 0) { return {0x11, kTerminal, 0, selector, attribute, 2}; }

struct SetFixture {
  FakeFunction f;
  uvc::RequestServices services = f.Services();
  UVC_STATUS_TRANSFER_SET set;
  explicit SetFixture(std::vector<uvctest::ReadPlan> plans, bool enabled = true, uint32_t size = 16) {
    f.reads.assign(plans.begin(), plans.end());
    UvcHelper_StatusTransferSetInit(set, services, size, enabled);
    (void)UvcHelper_StatusTransferSetStart(set, static_cast<uint32_t>(plans.size()));
    (void)UvcHelper_StatusTransferSetWaitAll(set);
    f.lines.clear();
  }
};

TEST(StatusSetSearchTest, ADisabledSetFindsNothingAndSaysNothing) {
  SetFixture x({Packet(InfoChange(4, 0x0C))}, false);
  EXPECT_FALSE(StatusSet_FindInfoChange(x.services, x.set, kTerminal, 4, true, true));
  EXPECT_FALSE(StatusSet_FindValueChange(x.services, x.set, kTerminal, 2, true));
  EXPECT_TRUE(x.f.lines.empty());
}

// A failed transfer is an error line and is skipped; a later one still matches.
TEST(StatusSetSearchTest, AFailedTransferIsSkipped) {
  uvctest::ReadPlan failed = Packet(InfoChange(4, 0x0C));
  failed.status = static_cast<RETURN_CODE>(0xC0000011u);
  SetFixture x({failed, Packet(InfoChange(4, 0x0C))});
  EXPECT_TRUE(StatusSet_FindInfoChange(x.services, x.set, kTerminal, 4, true, true));
  EXPECT_TRUE(x.f.Has(TEST_STATUS_ERROR, "Asynchronous request 0 failed.  Skipping..."));
  EXPECT_TRUE(x.f.Has(TEST_STATUS_INFO, "Status change on terminal 3, control 4 (disabled) found."));
}

// The first matching transfer ends the search: one failed transfer after it is never looked at.
TEST(StatusSetSearchTest, TheFirstMatchEndsTheSearch) {
  uvctest::ReadPlan failed = Packet(InfoChange(9, 0x03));
  failed.status = static_cast<RETURN_CODE>(0xC0000011u);
  SetFixture x({Packet(InfoChange(4, 0x03)), failed});
  EXPECT_TRUE(StatusSet_FindInfoChange(x.services, x.set, kTerminal, 4, false, true));
  EXPECT_EQ(x.f.Find("Asynchronous request 1 failed.  Skipping..."), nullptr);
}

struct InfoCase {
  const char* name;
  Bytes packet;
  bool expectDisabled;
  bool checkState;
  bool found;
  const char* line;
};
class StatusSetInfoTest : public testing::TestWithParam<InfoCase> {};

TEST_P(StatusSetInfoTest, MatchesTheTerminalSelectorAndState) {
  const InfoCase& c = GetParam();
  SetFixture x({Packet(c.packet)});
  EXPECT_EQ(StatusSet_FindInfoChange(x.services, x.set, kTerminal, 4, c.expectDisabled, c.checkState), c.found);
  EXPECT_TRUE(x.f.Has(TEST_STATUS_INFO, c.line)) << testing::PrintToString(x.f.Texts());
}

INSTANTIATE_TEST_SUITE_P(
    Packets, StatusSetInfoTest,
    testing::Values(
        InfoCase{"Disabled", InfoChange(4, 0x0F), true, true, true, "Status change on terminal 3, control 4 (disabled) found."},
        InfoCase{"EnabledWanted", InfoChange(4, 0x0F), false, true, false,
                 "Status change on terminal 3, control 4 (enabled) not found."},
        InfoCase{"Enabled", InfoChange(4, 0x03), false, true, true, "Status change on terminal 3, control 4 (enabled) found."},
        InfoCase{"AnyState", InfoChange(4, 0x03), true, false, true, "Status change on terminal 3, control 4 found."},
        // only the low four bits of bStatusType say VideoControl
        InfoCase{"StatusTypeHighBits", {0xF1, kTerminal, 0, 4, 1, 0x03}, false, false, true,
                 "Status change on terminal 3, control 4 found."},
        InfoCase{"OtherStatusType", {0x02, kTerminal, 0, 4, 1, 0x03}, false, false, false,
                 "Status change on terminal 3, control 4 not found."},
        InfoCase{"OtherTerminal", {1, kTerminal + 1, 0, 4, 1, 0x03}, false, false, false,
                 "Status change on terminal 3, control 4 not found."},
        InfoCase{"OtherEvent", {1, kTerminal, 1, 4, 1, 0x03}, false, false, false,
                 "Status change on terminal 3, control 4 not found."},
        InfoCase{"OtherSelector", InfoChange(5, 0x03), false, false, false,
                 "Status change on terminal 3, control 4 not found."},
        InfoCase{"ValueChange", ValueChange(4), false, false, false, "Status change on terminal 3, control 4 not found."}),
    [](const testing::TestParamInfo<InfoCase>& info) { return std::string(info.param.name); });

TEST(StatusSetSearchTest, ValueOrFailureChangeOfTheMode) {
  for (const bool success : {true, false}) {
    SetFixture x({Packet(ValueChange(2, success ? 0 : 2))});
    EXPECT_TRUE(StatusSet_FindValueChange(x.services, x.set, kTerminal, 2, success));
    EXPECT_TRUE(x.f.Has(TEST_STATUS_INFO, "Status change on terminal 3, control 2 found."));
    SetFixture y({Packet(ValueChange(2, success ? 0 : 2))});
    EXPECT_FALSE(StatusSet_FindValueChange(y.services, y.set, kTerminal, 2, !success));
    EXPECT_TRUE(y.f.Has(TEST_STATUS_INFO, "Status change on terminal 3, control 2 not found."));
  }
}

// A set whose transfers are too short to hold bValue finds no info change.
TEST(StatusSetSearchTest, ShortTransfersHoldNoInfoChange) {
  SetFixture x({Packet(InfoChange(4, 0x0C))}, true, 5);
  EXPECT_FALSE(StatusSet_FindInfoChange(x.services, x.set, kTerminal, 4, true, false));
  SetFixture y({Packet(ValueChange(2))}, true, 4);
  EXPECT_FALSE(StatusSet_FindValueChange(y.services, y.set, kTerminal, 2, true));
}

// ---- the mode cycle's table

// Each move lists the controls whose setting it changes: exposure time is
// set by hand in manual and shutter priority, the iris in manual and
// aperture priority; a move that frees a control reports it enabled, one
// that takes it over disabled, one that does both "any".
TEST(AeModeChangeTableTest, EachMoveListsTheControlsItMoves) {
  const auto byHand = [](uint8_t mode, bool iris) { return mode == 1 || mode == (iris ? 8 : 4); };
  const auto modes = {uint8_t{1}, uint8_t{2}, uint8_t{4}, uint8_t{8}};
  size_t rows = 0;
  for (const uint8_t target : modes) {
    for (const uint8_t previous : modes) {
      const uvc::AeModeChange* change = uvc::FindAeModeChange(target, previous);
      if (target == previous) {
        EXPECT_EQ(change, nullptr);
        continue;
      }
      ASSERT_NE(change, nullptr) << int(target) << " from " << int(previous);
      ++rows;
      const bool exposureMoves = byHand(target, false) != byHand(previous, false);
      const bool irisMoves = byHand(target, true) != byHand(previous, true);
      EXPECT_EQ(change->dependents, (exposureMoves ? 0x03 : 0) | (irisMoves ? 0x0C : 0));
      const bool freed = (exposureMoves && byHand(target, false)) || (irisMoves && byHand(target, true));
      const bool taken = (exposureMoves && !byHand(target, false)) || (irisMoves && !byHand(target, true));
      EXPECT_EQ(change->state, freed && taken ? uvc::AeInfoState::Any
                                              : freed ? uvc::AeInfoState::Enabled : uvc::AeInfoState::Disabled);
      EXPECT_EQ(change->valueChangeAlternative, change->state == uvc::AeInfoState::Enabled);
    }
  }
  EXPECT_EQ(rows, 12u);
  EXPECT_EQ(uvc::FindAeModeChange(1, 0), nullptr);
}

TEST(AeModeChangeTableTest, TheDependentsAndTheirBits) {
  const auto d = uvc::AeDependents();
  EXPECT_EQ(d[0].selector, 0x04);
  EXPECT_EQ(d[0].tag, 823u);
  EXPECT_EQ(d[1].selector, 0x05);
  EXPECT_EQ(d[1].tag, 824u);
  EXPECT_EQ(d[2].selector, 0x09);
  EXPECT_EQ(d[2].tag, 825u);
  EXPECT_EQ(d[3].selector, 0x0A);
  EXPECT_EQ(d[3].tag, 826u);
  // D3, D4, D7 in byte 15, D8 in byte 16 of a camera terminal
  const Bytes terminal = {17, 0x24, 0x02, kTerminal, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x98, 0x00};
  const uvc::BlockView block(terminal);
  EXPECT_TRUE(uvc::TerminalLists(block, block.Begin(), d[0]));
  EXPECT_TRUE(uvc::TerminalLists(block, block.Begin(), d[1]));
  EXPECT_TRUE(uvc::TerminalLists(block, block.Begin(), d[2]));
  EXPECT_FALSE(uvc::TerminalLists(block, block.Begin(), d[3]));
  const Bytes relativeIris = {17, 0x24, 0x02, kTerminal, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0x01};
  const uvc::BlockView other(relativeIris);
  EXPECT_TRUE(uvc::TerminalLists(other, other.Begin(), d[3]));
  EXPECT_FALSE(uvc::TerminalLists(other, other.Begin(), d[2]));
  // D8's byte after a bmControls of one byte, and D3 after none, are no bits of it
  const Bytes oneByte = {17, 0x24, 0x02, kTerminal, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x01};
  const uvc::BlockView shorter(oneByte);
  EXPECT_FALSE(uvc::TerminalLists(shorter, shorter.Begin(), d[3]));
  const Bytes noByte = {16, 0x24, 0x02, kTerminal, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08};
  const uvc::BlockView none(noByte);
  EXPECT_FALSE(uvc::TerminalLists(none, none.Begin(), d[0]));
}

}  // namespace

// ---------------------------------------------------------------- the mode test over the course

namespace {

constexpr uint8_t kModeTerminal = 1;

// An auto-exposure mode control: its bitmap, modes and faults. A move sends
// the info change of each listed control whose setting it changes (exposure
// time by hand in manual and shutter priority, the iris in manual and
// aperture priority), then, when asynchronous, its own value change; a
// refused asynchronous write sends a failure change.
struct ModeSpec {
  uint8_t bitmap = 0x0F;
  uint8_t cur = 0x02;
  uint8_t def = 0x02;
  uint8_t info = 0x03;
  uint8_t takes = 0;  // the modes SET_CUR takes (0: the bitmap)
  bool acceptInvalid = false;
  bool resStalls = false;
  bool defStalls = false;
  bool defTimesOut = false;
  uint8_t silent = 0;  // a control whose info change a move leaves out
  // Once a write of this mode was taken, GET_CUR fails so (0: never).
  uint8_t readFailsAfter = 0;
  RETURN_CODE readFailure = 0;
  uint8_t readsAs = 0;  // once a write was taken, GET_CUR reads this mode (0: the mode held)
  Bytes listed = {0x9A, 0x01};  // bmControls: the mode and all four controls
};

class ModeDevice : public uvctest::OneByteDevice {
 public:
  explicit ModeDevice(ModeSpec s) : s_(std::move(s)) {}
  uint8_t Current() const { return s_.cur; }

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    if (const std::optional<RETURN_CODE> answered = Begin(r)) return *answered;
    if ((r.wValue >> 8) != 0x02) return Stalled(6);
    code = 0;
    switch (r.bRequest) {
      case uvc::kGetCur:
        if (readFailing_) return s_.readFailure == uvc::kStalled ? Stalled(7) : s_.readFailure;
        return Answer(r, readWrong_ ? s_.readsAs : s_.cur);
      case uvc::kGetRes: return s_.resStalls ? Stalled(7) : Answer(r, s_.bitmap);
      case uvc::kGetDef:
        if (s_.defTimesOut) return uvc::kTransferTimedOut;
        return s_.defStalls ? Stalled(7) : Answer(r, s_.def);
      case uvc::kGetInfo: return Answer(r, s_.info);
      case uvc::kGetLen: return Answer(r, 1);
      case uvc::kSetCur: return Set(*static_cast<const uint8_t*>(r.pOutBuffer));
      default: return Stalled(7);
    }
  }
 private:
  static bool ByHand(uint8_t mode, bool iris) { return mode == 1 || mode == (iris ? 8 : 4); }
  bool Asynchronous() const { return (s_.info & 0x10) != 0; }
  bool Lists(size_t byte, uint8_t mask) const { return byte < s_.listed.size() && (s_.listed[byte] & mask) != 0; }

  RETURN_CODE Set(uint8_t value) {
    writes.push_back(value);
    const uint8_t takes = s_.takes != 0 ? s_.takes : s_.bitmap;
    const bool single = value != 0 && (value & (value - 1)) == 0;
    if (!(single && (value & takes) != 0) && !s_.acceptInvalid) {
      if (Asynchronous()) packets.push_back({1, kModeTerminal, 0, 0x02, 2, 4});
      return Stalled(4);
    }
    const uint8_t old = s_.cur;
    s_.cur = value;
    if (s_.readFailsAfter != 0 && value == s_.readFailsAfter) readFailing_ = true;
    if (s_.readsAs != 0) readWrong_ = true;
    struct Held {
      uint8_t selector;
      size_t byte;
      uint8_t mask;
      bool iris;
    };
    for (const Held h : {Held{0x04, 0, 0x08, false}, Held{0x05, 0, 0x10, false}, Held{0x09, 0, 0x80, true},
                         Held{0x0A, 1, 0x01, true}}) {
      if (!Lists(h.byte, h.mask) || h.selector == s_.silent || ByHand(old, h.iris) == ByHand(value, h.iris)) continue;
      packets.push_back({1, kModeTerminal, 0, h.selector, 1, static_cast<uint8_t>(ByHand(value, h.iris) ? 0x03 : 0x0F)});
    }
    if (Asynchronous()) packets.push_back({1, kModeTerminal, 0, 0x02, 0, value});
    return 1;
  }
  ModeSpec s_;
  bool readFailing_ = false;
  bool readWrong_ = false;
};

Bytes ModeTerminal(const Bytes& bmControls) {
  Bytes t = {0, 0x24, 0x02, kModeTerminal, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(bmControls.size())};
  t.insert(t.end(), bmControls.begin(), bmControls.end());
  t[0] = static_cast<uint8_t>(t.size());
  return t;
}

struct ModeRun {
  FakeFunction fake;
  uvc::RequestServices services;
  TEST_STATUS status = 0;

  ModeRun(ModeDevice& device, const ModeSpec& spec, bool endpoint = true) {
    services = fake.Services();
    services.send = [&device](const tagTS_CONTROL_REQUEST& r) { return device.Send(r); };
    services.newRead = [&device] { return device.NewRead(); };
    uvc::CourseServices course;
    course.requests = [this]() -> const uvc::RequestServices& { return services; };
    course.openStatusEndpoint = [endpoint](uvc::Position, uint16_t) { return endpoint; };
    course.closeStatusEndpoint = [] {};
    const Bytes configuration = uvctest::SingleEntityFunction(ModeTerminal(spec.listed));
    const uvc::BlockView block(configuration.data(), configuration.size());
    status = uvc::RunControlCourse(uvc::AeModeTestRow(), course, block, static_cast<uint16_t>(configuration.size()),
                                   TEST_STATUS_SUCCESS);
  }
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> tags;
    for (const auto& r : fake.rows) tags.push_back(r.second);
    return tags;
  }
};

ModeSpec With(std::function<void(ModeSpec&)> change) {
  ModeSpec s;
  change(s);
  return s;
}

struct ModeCase {
  const char* name;
  ModeSpec spec;
  std::vector<uint32_t> tags;
  uint8_t left;                        // the mode the control holds at the end
  std::vector<const char*> lines = {};  // lines the run must hold
  std::vector<const char*> absent = {};  // lines it must not
};

class AeModeCourseTest : public testing::TestWithParam<ModeCase> {};

TEST_P(AeModeCourseTest, RowsAndTheModeLeft) {
  const ModeCase& c = GetParam();
  ModeDevice device(c.spec);
  ModeRun run(device, c.spec);
  EXPECT_EQ(run.Tags(), c.tags) << testing::PrintToString(run.fake.Texts());
  EXPECT_EQ((run.status & TEST_STATUS_FAIL) != 0, !c.tags.empty());
  EXPECT_EQ(device.Current(), c.left);
  for (const char* line : c.lines) EXPECT_NE(run.fake.Find(line), nullptr) << line;
  for (const char* line : c.absent) EXPECT_EQ(run.fake.Find(line), nullptr) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AeModeCourseTest,
    testing::Values(
        ModeCase{"AllFourFromAuto", {}, {}, 0x08,
                 {"Supported Modes : 0000 1111 (0x0F).", "AUTO EXPOSURE MODE control does NOT use the Status Interrupt Endpoint (autoupdate=false, asynch=false)",
                  "\nCurrent Auto-Exposure Mode: 0x02.", "\nTesting manual mode.", "\nTesting Auto Mode",
                  "\nTesting Shutter Priority Mode", "\nTesting Aperture Priority Mode.",
                  "Status change on terminal 1, control 10 (enabled) found.",
                  "Status change on terminal 1, control 5 (disabled) found.",
                  "Status change on terminal 1, control 9 found."},
                 {"Status change on terminal 1, control 4 (enabled) not found."}},
        // auto and aperture priority: manual and shutter priority must be refused
        ModeCase{"BitmapAutoAndAperture", With([](ModeSpec& s) { s.bitmap = 0x0A; }), {}, 0x08,
                 {"Supported Modes : 0000 1010 (0x0A).", "\nManual mode not supported.",
                  "\nShutter Priority Mode not supported."}},
        ModeCase{"UnlistedManualAndShutterTaken", With([](ModeSpec& s) { s.bitmap = 0x0A; s.takes = 0x0F; }), {820, 820}, 0x08,
                 {"SET_CUR succeeded with Out Of Bound value (GET_CUR Reported Bogus value) : 1."}},
        ModeCase{"UnlistedAutoTaken", With([](ModeSpec& s) { s.bitmap = 0x0D; s.takes = 0x0F; s.cur = 1; s.def = 1; }),
                 {820}, 0x08, {"SET_CUR Succeeded with an Out Of Bound value (GET_CUR Reported Bogus value) : 2."}},
        ModeCase{"ReservedBit", With([](ModeSpec& s) { s.bitmap = 0x1F; s.takes = 0x0F; }), {819}, 0x08,
                 {"Supported Modes : 0001 1111 (0x1F).", "The Control reported an invalid RES value."}},
        ModeCase{"TwoModesRead", With([](ModeSpec& s) { s.cur = 0x03; }), {821, 798, 798}, 0x08},
        ModeCase{"ModeNotInTheBitmap", With([](ModeSpec& s) { s.bitmap = 0x0B; s.cur = 0x04; s.takes = 0x0F; }),
                 {821, 820}, 0x08},
        ModeCase{"DefaultTwoModes", With([](ModeSpec& s) { s.def = 0x03; }), {802}, 0x08,
                 {"The Control reported an invalid DEF value: 0x03."}},
        // the default stays 0 when GET_DEF stalls on the test's first terminal
        ModeCase{"DefaultStalls", With([](ModeSpec& s) { s.defStalls = true; }), {798, 798, 802}, 0x08,
                 {"The Control does not support GET_DEF request.", "The Control reported an invalid DEF value: 0x00."}},
        // a GET_DEF that times out: the course's request check counts it (798), the
        // default step reads no code and says nothing of it, and judges the default 0
        ModeCase{"DefaultTimesOut", With([](ModeSpec& s) { s.defTimesOut = true; }), {798, 802}, 0x08,
                 {"The Control reported an invalid DEF value: 0x00."}, {"The Control does not support GET_DEF request."}},
        ModeCase{"ResStalls", With([](ModeSpec& s) { s.resStalls = true; }),
                 {795, 821, 798, 802, 820, 820, 820, 820}, 0x08, {"Supported Modes : 0000 0000 (0x00)."}},
        ModeCase{"EveryInvalidModeTaken", With([](ModeSpec& s) { s.acceptInvalid = true; }),
                 {820, 820, 820, 820, 820, 820}, 0x08,
                 {"Trying invalid mode : 0x00.", "Trying invalid mode : 0x07.", "\nCurrent Auto-Exposure Mode: 0x10."}},
        ModeCase{"ShutterRefused", With([](ModeSpec& s) { s.takes = 0x0B; }), {822}, 0x08,
                 {"SET_CUR failed with a valid value : 4."}},
        // a synchronous mode's missing packets are looked for, never reported
        ModeCase{"SynchronousSilent", With([](ModeSpec& s) { s.silent = 0x04; }), {}, 0x08,
                 {"Status change on terminal 1, control 4 (enabled) not found."}},
        // asynchronous: its own value change stands in going to manual, not its failure change to auto
        ModeCase{"AsynchronousWithoutExposureInfo", With([](ModeSpec& s) { s.info = 0x13; s.silent = 0x04; }),
                 {823, 823}, 0x08,
                 {"AUTO EXPOSURE MODE control uses the Status Interrupt Endpoint (autoupdate=false, asynch=true)",
                  "Status change on terminal 1, control 2 found.", "Status change on terminal 1, control 2 not found.",
                  "Exposure Time Absolute Control did not send any Control Change Interrupt when Auto Exposure Mode "
                  "value changed."}},
        ModeCase{"AsynchronousWithoutIrisRelativeInfo", With([](ModeSpec& s) { s.info = 0x13; s.silent = 0x0A; }),
                 {826, 826}, 0x08},
        // the cycle's read-back of a mode taken: only a STALL is the missing GET_CUR
        ModeCase{"CycleReadBackStalls", With([](ModeSpec& s) { s.readFailsAfter = 0x04; s.readFailure = uvc::kStalled; }),
                 {798, 798}, 0x08, {"The control does not support GET_CUR requests."}},
        ModeCase{"CycleReadBackTimesOut",
                 With([](ModeSpec& s) { s.readFailsAfter = 0x04; s.readFailure = uvc::kTransferTimedOut; }), {}, 0x08, {},
                 {"The control does not support GET_CUR requests."}},
        ModeCase{"ExposureRelativeUnlisted", With([](ModeSpec& s) { s.info = 0x13; s.silent = 0x05; s.listed = {0x8A, 0x01}; }),
                 {}, 0x08, {}, {"Status change on terminal 1, control 5 (enabled) not found."}}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// The reads of each move: one per listed control it moves, none for a target not in the bitmap.
TEST(AeModeCourseTest, OneReadPerListedControlOfTheMove) {
  ModeSpec spec;
  spec.listed = {0x0A, 0x00};  // the mode and Exposure Time (Absolute) alone
  ModeDevice device(spec);
  ModeRun run(device, spec);
  // write-back (none), the six invalid tries (none), then manual 1, auto 1, shutter 1, aperture 1
  EXPECT_EQ(device.readsStarted, 4);
  EXPECT_TRUE(run.Tags().empty());
}

// An asynchronous mode control that is not AutoUpdate awaits no change an
// AutoUpdate control would add: one read for the write of the request
// check, one for the write-back (one packet), one per invalid mode, and per
// move of the cycle one for the listed control it moves (4).
TEST(AeModeCourseTest, AsynchronousModeAwaitsNoAutoUpdateChange) {
  ModeSpec spec;
  spec.info = 0x13;
  spec.listed = {0x0A, 0x00};  // the mode and Exposure Time (Absolute) alone
  ModeDevice device(spec);
  ModeRun run(device, spec);
  const std::vector<std::string> texts = run.fake.Texts();
  EXPECT_EQ(device.readsStarted, 1 + 1 + 6 + 4) << testing::PrintToString(texts);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Asynchronous request succeeded. (value = 0x02, Status = 0x00000000)"), 2)
      << testing::PrintToString(texts);
  EXPECT_TRUE(run.Tags().empty()) << testing::PrintToString(texts);
}

// An AutoUpdate mode control on a function without an interrupt endpoint ends the test aborted.
TEST(AeModeCourseTest, AutoUpdateWithoutEndpointAborts) {
  ModeSpec spec;
  spec.info = 0x0B;
  ModeDevice device(spec);
  ModeRun run(device, spec, false);
  EXPECT_NE(run.status & TEST_STATUS_ABORT, 0u);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ABORT, "Control is autoupdate, but there is no Interrupt Endpoint."));
  EXPECT_TRUE(device.writes.empty());
}

// ---- the exposure time and iris tests' first pass between the priority modes

// Without manual mode in the bitmap the first pass moves between the two
// priority modes: the control under test becomes set by hand while the
// other kind is taken over by the device. Each caught control's info change
// is judged by what the new mode makes of that control itself: the other
// kind's packet reports it disabled, and a good device passes. The
// exposure time (absolute) pass cancels its status transfer set when it
// ends; the others catch packets by reads of their own, which all ended, so
// nothing is cancelled.
struct PriorityMoveCase {
  const char* name;
  bool iris;
  bool relative;
  uint8_t from;
  uint8_t to;
};

class ExposurePassPriorityMoveTest : public testing::TestWithParam<PriorityMoveCase> {};

TEST_P(ExposurePassPriorityMoveTest, TheOtherKindIsJudgedByItsOwnState) {
  const PriorityMoveCase& c = GetParam();
  ModeSpec spec;
  spec.bitmap = 0x0E;
  spec.cur = c.from;
  ModeDevice device(spec);
  FakeFunction fake;
  uvc::RequestServices services = fake.Services();
  services.send = [&device](const tagTS_CONTROL_REQUEST& r) { return device.Send(r); };
  services.newRead = [&device] { return device.NewRead(); };
  const Bytes terminal = ModeTerminal(spec.listed);
  const uvc::BlockView block(terminal);
  std::vector<uint8_t> statusBuffer(16, 0);
  TEST_STATUS status = 0;
  uvc::CourseEntity e{services, block, block.Begin(), kModeTerminal, 0, statusBuffer.data(), 16, status, 0, 0, 0, 0};
  const uint8_t selector = c.iris ? (c.relative ? 0x0A : 0x09) : (c.relative ? 0x05 : 0x04);
  const uvc::ExposurePass pass{selector, c.iris, c.relative,
                               !c.relative && !c.iris, uvc::CodeLine::Course, uvc::CodeLine::Course,
                               "by hand", nullptr, "no hand mode", "already auto", "no auto mode",
                               c.relative ? 840u : 834u, nullptr, nullptr, false};
  uvc::HandModePass(e, pass, false, true);
  EXPECT_EQ(device.Current(), c.to);
  std::vector<uint32_t> tags;
  for (const auto& r : fake.rows) tags.push_back(r.second);
  EXPECT_TRUE(tags.empty()) << testing::PrintToString(fake.Texts());
  EXPECT_EQ(fake.Find("Unable to set a valid value to the Auto Exposure Mode Control."), nullptr);
  EXPECT_EQ(fake.cancels, pass.statusSet ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ExposurePassPriorityMoveTest,
    testing::Values(PriorityMoveCase{"ExposureAbsolute", false, false, 0x08, 0x04},
                    PriorityMoveCase{"ExposureRelative", false, true, 0x08, 0x04},
                    PriorityMoveCase{"IrisAbsolute", true, false, 0x04, 0x08},
                    PriorityMoveCase{"IrisRelative", true, true, 0x04, 0x08}),
    [](const testing::TestParamInfo<PriorityMoveCase>& info) { return std::string(info.param.name); });

// ---- the exposure time tests' passes on a camera whose exposure time
// control answers as UVC says: enabled while the mode sets it by hand,
// disabled and refusing SET_CUR with Wrong State while the device sets it.

struct ExposureRig {
  ModeDevice device;
  FakeFunction fake;
  uvc::RequestServices services;
  Bytes terminal;
  uvc::BlockView block;
  std::vector<uint8_t> statusBuffer = std::vector<uint8_t>(16, 0);
  TEST_STATUS status = 0;
  uvc::CourseEntity e;
  uint8_t selector = 0x04;     // the exposure time control under test
  uint8_t infoInAuto = 0x0F;   // its GET_INFO while the device sets it
  // How a request fails (0: answered): GET_RES of the mode, GET_CUR of the
  // mode before any mode was written and once one was, GET_INFO of the
  // control while the device sets it.
  RETURN_CODE resFailure = 0;
  RETURN_CODE currentFailure = 0;
  RETURN_CODE readBackFailure = 0;
  RETURN_CODE infoFailure = 0;
  // How the mode's SET_CUR and the control's GET_CUR while the device sets it fail (0: answered).
  RETURN_CODE moveFailure = 0;
  RETURN_CODE autoReadFailure = 0;
  int controlWrites = 0;  // SET_CUR of the control under test
  bool takesWritesInAuto = false;  // a fault: SET_CUR taken while the device sets the control
  RETURN_CODE autoWriteFailure = 0;  // how SET_CUR fails while the device sets the control (0: a STALL)
  int codeReads = 0;  // of the Request Error Code Control
  // A relative control taken by hand moves the absolute one, which says so
  // by its value change (empty: nothing sent); or no read of the status
  // endpoint ever completes.
  Bytes twinPacket = {1, kModeTerminal, 0, 0x04, 0, 100, 0, 0, 0};
  bool readsHang = false;

  explicit ExposureRig(const ModeSpec& spec)
      : device(spec),
        terminal(ModeTerminal(spec.listed)),
        block(terminal),
        e{services, block, block.Begin(), kModeTerminal, 0, statusBuffer.data(), 16, status, 0, 0, 0, 0} {
    services = fake.Services();
    services.send = [this](const tagTS_CONTROL_REQUEST& r) { return Send(r); };
    services.newRead = [this]() -> std::unique_ptr<uvc::StatusRead> {
      if (readsHang) return std::make_unique<HangingRead>();
      return device.NewRead();
    };
    e.endpointOpen = true;
  }
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> tags;
    for (const auto& r : fake.rows) tags.push_back(r.second);
    return tags;
  }

 private:
  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    const bool terminalRequest = (r.wIndex >> 8) == kModeTerminal;
    const uint8_t requested = static_cast<uint8_t>(r.wValue >> 8);
    if (!terminalRequest) ++codeReads;
    if (terminalRequest && requested == 0x02) {
      if (r.bRequest == uvc::kGetRes && resFailure != 0) return Fail(resFailure, 7);
      if (r.bRequest == uvc::kSetCur && moveFailure != 0) return Fail(moveFailure, 4);
      if (r.bRequest == uvc::kGetCur && currentFailure != 0 && device.writes.empty()) return Fail(currentFailure, 1);
      if (r.bRequest == uvc::kGetCur && readBackFailure != 0 && !device.writes.empty()) return Fail(readBackFailure, 1);
    }
    if (!terminalRequest || requested != selector) return device.Send(r);
    // Manual sets both by hand; shutter priority the exposure time, aperture priority the iris.
    const bool iris = selector == 0x09 || selector == 0x0A;
    const bool byHand = device.Current() == 1 || device.Current() == (iris ? 8 : 4);
    auto* in = static_cast<uint8_t*>(r.pInBuffer);
    switch (r.bRequest) {
      case uvc::kGetInfo:
        if (!byHand && infoFailure != 0) return Fail(infoFailure, 6);
        in[0] = byHand ? 0x03 : infoInAuto;
        return 1;
      case uvc::kGetCur:
        if (!byHand && autoReadFailure != 0) return Fail(autoReadFailure, 1);
        std::fill_n(in, r.inLength, 0);
        in[0] = 100;
        return static_cast<RETURN_CODE>(r.inLength);
      case uvc::kSetCur:
        ++controlWrites;
        if (!byHand && autoWriteFailure != 0) return autoWriteFailure;
        if (!byHand && !takesWritesInAuto) return Fail(uvc::kStalled, 2);
        if (Relative() && r.outLength >= 1 && !RelativeValue(*static_cast<const uint8_t*>(r.pOutBuffer)))
          return Fail(uvc::kStalled, 4);
        if (selector == 0x05 && !twinPacket.empty()) device.packets.push_back(twinPacket);
        return static_cast<RETURN_CODE>(r.outLength);
      default:
        return Fail(uvc::kStalled, 7);
    }
  }
  RETURN_CODE Fail(RETURN_CODE failure, uint8_t code) {
    if (failure == uvc::kStalled) device.code = code;
    return failure;
  }
  // Exposure Time (Relative) and Iris (Relative) take 0, 1 and FFh alone.
  bool Relative() const { return selector == 0x05 || selector == 0x0A; }
  static bool RelativeValue(uint8_t value) { return value == 0 || value == 1 || value == 0xFF; }
  class HangingRead : public uvc::StatusRead {
   public:
    RETURN_CODE Start(uint8_t*, uint32_t) override { return 0; }
    RETURN_CODE Wait(uint32_t) override { return uvc::kWaitTimedOut; }
    RETURN_CODE Status() override { return uvc::kTransferTimedOut; }
  };
};

constexpr uvc::ExposurePass kAbsolutePass{0x04, false, false, true, uvc::CodeLine::Helper, uvc::CodeLine::Helper,
                                          "Exposure Time (Absolute) Control is in Manual Mode\n",
                                          "Exposure Time (Absolute) Control is in Auto Mode\n",
                                          "Unable to set the Control in manual Mode.",
                                          "Exposure Time (Absolute) Control is already in Auto Mode\n",
                                          "Unable to set the control in Auto Mode.", 834, nullptr, nullptr, false};
constexpr uvc::ExposurePass kRelativePass{0x05, false, true, false, uvc::CodeLine::Course, uvc::CodeLine::Course,
                                          "Exposure Time (RELATIVE) Control is in Manual Mode\n", nullptr,
                                          "Unable to set the Control in manual Mode.",
                                          "Exposure Time (Relative) Control is already in Auto Mode\n",
                                          "Unable to set the Control in Auto Mode.", 840,
                                          "GET_INFO_does not have D2 and D3 set when the Control is in Auto Mode\n",
                                          nullptr, false};

// In an automatic mode GET_INFO of the control must have D2 and D3: the
// absolute test names the value and both bits, the relative test its own line.
struct InfoInAutoCase {
  const char* name;
  const uvc::ExposurePass* pass;
  uint8_t info;
  const char* line;  // null: the control passes
};

class ExposurePassInfoInAutoTest : public testing::TestWithParam<InfoInAutoCase> {};

TEST_P(ExposurePassInfoInAutoTest, BothBitsOrTheLineAndItsRow) {
  const InfoInAutoCase& c = GetParam();
  ExposureRig rig{ModeSpec{}};
  rig.selector = c.pass->selector;
  rig.infoInAuto = c.info;
  uvc::HandModePass(rig.e, *c.pass, false, true);
  EXPECT_EQ(rig.device.Current(), 0x04);
  if (c.line == nullptr) {
    EXPECT_TRUE(rig.Tags().empty()) << testing::PrintToString(rig.fake.Texts());
    return;
  }
  EXPECT_TRUE(rig.fake.Has(TEST_STATUS_ERROR, c.line)) << testing::PrintToString(rig.fake.Texts());
  EXPECT_EQ(rig.Tags(), std::vector<uint32_t>{c.pass->infoTag});
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ExposurePassInfoInAutoTest,
    testing::Values(
        InfoInAutoCase{"AbsoluteNeither", &kAbsolutePass, 0x03,
                       "GET_INFO must have D2 (Disabled) and D3 (AutoUpdate) bits set when the control is in Auto "
                       "Mode (INFO = 0x03: D2=0, D3=0)\n"},
        InfoInAutoCase{"AbsoluteDisabledAlone", &kAbsolutePass, 0x07,
                       "GET_INFO must have D2 (Disabled) and D3 (AutoUpdate) bits set when the control is in Auto "
                       "Mode (INFO = 0x07: D2=1, D3=0)\n"},
        InfoInAutoCase{"AbsoluteAutoUpdateAlone", &kAbsolutePass, 0x0B,
                       "GET_INFO must have D2 (Disabled) and D3 (AutoUpdate) bits set when the control is in Auto "
                       "Mode (INFO = 0x0B: D2=0, D3=1)\n"},
        InfoInAutoCase{"AbsoluteBoth", &kAbsolutePass, 0x0F, nullptr},
        InfoInAutoCase{"RelativeDisabledAlone", &kRelativePass, 0x07,
                       "GET_INFO_does not have D2 and D3 set when the Control is in Auto Mode\n"},
        InfoInAutoCase{"RelativeBoth", &kRelativePass, 0x0F, nullptr}),
    [](const testing::TestParamInfo<InfoInAutoCase>& info) { return std::string(info.param.name); });

// A STALL of the mode's GET_RES has its Request Error Code read and logged
// in the test's own form; another failure reads none. Either way the bitmap
// stays empty, so no hand mode is found.
struct ResFailureCase {
  const char* name;
  const uvc::ExposurePass* pass;
  RETURN_CODE failure;
  const char* codeLine;  // null: no Request Error Code is read
};

class ExposurePassResFailureTest : public testing::TestWithParam<ResFailureCase> {};

TEST_P(ExposurePassResFailureTest, OnlyAStallReadsTheCode) {
  const ResFailureCase& c = GetParam();
  ExposureRig rig{ModeSpec{}};
  rig.selector = c.pass->selector;
  rig.resFailure = c.failure;
  uvc::HandModePass(rig.e, *c.pass, false, true);
  const std::vector<std::string> texts = rig.fake.Texts();
  if (c.codeLine != nullptr) {
    EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, c.codeLine)) << testing::PrintToString(texts);
  } else {
    for (const std::string& text : texts) EXPECT_EQ(text.find("Request Error Code"), std::string::npos) << text;
  }
  EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, c.pass->noHandText)) << testing::PrintToString(texts);
  EXPECT_EQ(rig.device.Current(), 0x02);
  EXPECT_TRUE(rig.device.writes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ExposurePassResFailureTest,
    testing::Values(
        ResFailureCase{"AbsoluteStall", &kAbsolutePass, uvc::kStalled,
                       " * Request Error Code Control returned : 0x07. (invalid request)"},
        ResFailureCase{"RelativeStall", &kRelativePass, uvc::kStalled,
                       "Video Control : the Request Error Code Control returned : 0x07."},
        ResFailureCase{"AbsoluteTimeOut", &kAbsolutePass, uvc::kTransferTimedOut, nullptr},
        ResFailureCase{"RelativeTimeOut", &kRelativePass, uvc::kTransferTimedOut, nullptr}),
    [](const testing::TestParamInfo<ResFailureCase>& info) { return std::string(info.param.name); });

// The mode's GET_CUR at the start of a pass fails: the pass ends there,
// with no move; only a STALL has its Request Error Code read and logged,
// and only the absolute test's first pass says the GET_CUR failed.
struct CurrentFailureCase {
  const char* name;
  const uvc::ExposurePass* pass;
  bool second;
  RETURN_CODE failure;
  bool failedLine;       // "AUTO EXPOSURE MODE control GET_CUR request failed."
  const char* codeLine;  // null: no Request Error Code is read
};

class ExposurePassCurrentFailureTest : public testing::TestWithParam<CurrentFailureCase> {};

TEST_P(ExposurePassCurrentFailureTest, ThePassEndsUnmoved) {
  const CurrentFailureCase& c = GetParam();
  ExposureRig rig{ModeSpec{}};
  rig.selector = c.pass->selector;
  rig.currentFailure = c.failure;
  if (c.second) {
    rig.e.functionState = 0x0F;  // the bitmap the first pass read
    EXPECT_FALSE(uvc::AutomaticModePass(rig.e, *c.pass, false));
  } else {
    uvc::HandModePass(rig.e, *c.pass, false, true);
  }
  const std::vector<std::string> texts = rig.fake.Texts();
  EXPECT_TRUE(rig.device.writes.empty()) << testing::PrintToString(texts);
  EXPECT_TRUE(rig.Tags().empty()) << testing::PrintToString(texts);
  EXPECT_EQ(rig.fake.Has(TEST_STATUS_INFO, "AUTO EXPOSURE MODE control GET_CUR request failed."), c.failedLine)
      << testing::PrintToString(texts);
  EXPECT_EQ(rig.codeReads, c.codeLine != nullptr ? 1 : 0);
  if (c.codeLine != nullptr) {
    EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, c.codeLine)) << testing::PrintToString(texts);
  } else {
    for (const std::string& text : texts) EXPECT_EQ(text.find("Request Error Code"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ExposurePassCurrentFailureTest,
    testing::Values(
        CurrentFailureCase{"AbsoluteFirstStall", &kAbsolutePass, false, uvc::kStalled, true,
                           " * Request Error Code Control returned : 0x01. (not ready)"},
        CurrentFailureCase{"AbsoluteFirstTimeOut", &kAbsolutePass, false, uvc::kTransferTimedOut, true, nullptr},
        CurrentFailureCase{"RelativeFirstStall", &kRelativePass, false, uvc::kStalled, false,
                           "Video Control : the Request Error Code Control returned : 0x01."},
        CurrentFailureCase{"RelativeFirstTimeOut", &kRelativePass, false, uvc::kTransferTimedOut, false, nullptr},
        CurrentFailureCase{"AbsoluteSecondStall", &kAbsolutePass, true, uvc::kStalled, false,
                           " * Request Error Code Control returned : 0x01. (not ready)"},
        CurrentFailureCase{"RelativeSecondTimeOut", &kRelativePass, true, uvc::kTransferTimedOut, false, nullptr}),
    [](const testing::TestParamInfo<CurrentFailureCase>& info) { return std::string(info.param.name); });

// The absolute test's two passes as its row runs them: each expects one
// interrupt per caught control, and one more when the mode control reported
// AutoUpdate before the first pass.
struct ModeAutoUpdateCase {
  const char* name;
  uint8_t modeInfo;
  const char* toManual;
  const char* toAuto;
};

class ExposureAbsoluteRowPassesTest : public testing::TestWithParam<ModeAutoUpdateCase> {};

TEST_P(ExposureAbsoluteRowPassesTest, TheModeCountsWhenAutoUpdate) {
  const ModeAutoUpdateCase& c = GetParam();
  ExposureRig rig{With([&](ModeSpec& s) { s.info = c.modeInfo; })};
  const uvc::ControlTestRow& row = uvc::ExposureTimeTestRow(uvc::ExposureTimeTest::Absolute, 0);
  ASSERT_TRUE(row.beforeInfo(rig.e));
  EXPECT_EQ(rig.device.Current(), 0x04);
  row.afterValues(rig.e);
  EXPECT_EQ(rig.device.Current(), 0x02);
  EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, c.toManual)) << testing::PrintToString(rig.fake.Texts());
  EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, c.toAuto)) << testing::PrintToString(rig.fake.Texts());
  EXPECT_TRUE(rig.Tags().empty()) << testing::PrintToString(rig.fake.Texts());
}

// From auto to shutter priority and back to auto: the exposure time
// controls (absolute and relative, both listed) move, the iris does not.
INSTANTIATE_TEST_SUITE_P(
    Modes, ExposureAbsoluteRowPassesTest,
    testing::Values(ModeAutoUpdateCase{"ModeNotAutoUpdate", 0x03,
                                       "Setting AUTO EXPOSURE MODE control to manual: expecting 2 interrupts",
                                       "Setting AUTO EXPOSURE MODE control to auto: expecting 2 interrupts"},
                    ModeAutoUpdateCase{"ModeAutoUpdate", 0x0B,
                                       "Setting AUTO EXPOSURE MODE control to manual: expecting 3 interrupts",
                                       "Setting AUTO EXPOSURE MODE control to auto: expecting 3 interrupts"}),
    [](const testing::TestParamInfo<ModeAutoUpdateCase>& info) { return std::string(info.param.name); });

// A failed GET_INFO of the control in an automatic mode: the absolute test
// says so in its first pass, a STALL has its Request Error Code read and
// logged, and the first pass goes on to the move.
struct InfoFailureCase {
  const char* name;
  const uvc::ExposurePass* pass;
  bool second;  // the check after the second pass's move
  RETURN_CODE failure;
  bool failedLine;       // "EXPOSURE TIME (ABSOLUTE) control GET_INFO request failed."
  const char* codeLine;  // null: no Request Error Code is read
};

class ExposurePassInfoFailureTest : public testing::TestWithParam<InfoFailureCase> {};

TEST_P(ExposurePassInfoFailureTest, ThePassGoesOn) {
  const InfoFailureCase& c = GetParam();
  ExposureRig rig{ModeSpec{}};
  rig.selector = c.pass->selector;
  rig.infoFailure = c.failure;
  if (c.second)
    uvc::CheckInfoInAuto(rig.e, *c.pass);
  else
    uvc::HandModePass(rig.e, *c.pass, false, true);
  const std::vector<std::string> texts = rig.fake.Texts();
  EXPECT_EQ(rig.fake.Has(TEST_STATUS_INFO, "EXPOSURE TIME (ABSOLUTE) control GET_INFO request failed."), c.failedLine)
      << testing::PrintToString(texts);
  if (c.codeLine != nullptr) {
    EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, c.codeLine)) << testing::PrintToString(texts);
  } else {
    EXPECT_EQ(rig.codeReads, 0);
  }
  EXPECT_EQ(rig.device.Current(), c.second ? 0x02 : 0x04);
  EXPECT_TRUE(rig.Tags().empty()) << testing::PrintToString(texts);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ExposurePassInfoFailureTest,
    testing::Values(
        InfoFailureCase{"AbsoluteStall", &kAbsolutePass, false, uvc::kStalled, true,
                        " * Request Error Code Control returned : 0x06. (invalid control)"},
        InfoFailureCase{"AbsoluteTimeOut", &kAbsolutePass, false, uvc::kTransferTimedOut, true, nullptr},
        InfoFailureCase{"RelativeStall", &kRelativePass, false, uvc::kStalled, false,
                        "Video Control : the Request Error Code Control returned : 0x06."},
        InfoFailureCase{"RelativeTimeOut", &kRelativePass, false, uvc::kTransferTimedOut, false, nullptr},
        InfoFailureCase{"AbsoluteSecondStall", &kAbsolutePass, true, uvc::kStalled, false,
                        " * Request Error Code Control returned : 0x06. (invalid control)"},
        InfoFailureCase{"RelativeSecondStall", &kRelativePass, true, uvc::kStalled, false,
                        "Video Control : the Request Error Code Control returned : 0x06."}),
    [](const testing::TestParamInfo<InfoFailureCase>& info) { return std::string(info.param.name); });

// A first pass that finds the mode automatic says so where the test has a
// line for it (the absolute test), then goes on to the move.
TEST(ExposurePassAutoLineTest, OnlyTheTestWithTheLineSaysIt) {
  for (const uvc::ExposurePass* pass : {&kAbsolutePass, &kRelativePass}) {
    ExposureRig rig{ModeSpec{}};
    rig.selector = pass->selector;
    uvc::HandModePass(rig.e, *pass, false, true);
    EXPECT_EQ(rig.fake.Has(TEST_STATUS_INFO, "Exposure Time (Absolute) Control is in Auto Mode\n"), pass == &kAbsolutePass)
        << testing::PrintToString(rig.fake.Texts());
    EXPECT_EQ(rig.device.Current(), 0x04);
  }
}

// The mode refuses the move: the pass says it could not set the mode (the
// second pass then ends the test's auto checks), and only a STALL has its
// Request Error Code read and logged, in the test's form.
struct MoveRefusedCase {
  const char* name;
  const uvc::ExposurePass* pass;
  bool second;
  RETURN_CODE failure;
  const char* codeLine;  // null: no Request Error Code is read
};

class ExposurePassMoveRefusedTest : public testing::TestWithParam<MoveRefusedCase> {};

TEST_P(ExposurePassMoveRefusedTest, OnlyAStallReadsTheCode) {
  const MoveRefusedCase& c = GetParam();
  const uint8_t from = c.second ? 0x01 : 0x02;
  ExposureRig rig{With([&](ModeSpec& s) { s.cur = from; })};
  rig.selector = c.pass->selector;
  rig.moveFailure = c.failure;
  if (c.second) {
    rig.e.functionState = 0x0F;  // the bitmap the first pass read
    EXPECT_FALSE(uvc::AutomaticModePass(rig.e, *c.pass, false));
  } else {
    uvc::HandModePass(rig.e, *c.pass, false, true);
  }
  const std::vector<std::string> texts = rig.fake.Texts();
  EXPECT_TRUE(rig.fake.Has(TEST_STATUS_ERROR, "Unable to set a valid value to the Auto Exposure Mode Control."))
      << testing::PrintToString(texts);
  EXPECT_EQ(rig.codeReads, c.codeLine != nullptr ? 1 : 0);
  if (c.codeLine != nullptr) {
    EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, c.codeLine)) << testing::PrintToString(texts);
  }
  EXPECT_EQ(rig.device.Current(), from);
  EXPECT_TRUE(rig.Tags().empty()) << testing::PrintToString(texts);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ExposurePassMoveRefusedTest,
    testing::Values(MoveRefusedCase{"AbsoluteStall", &kAbsolutePass, false, uvc::kStalled,
                                    " * Request Error Code Control returned : 0x04. (out of range)"},
                    MoveRefusedCase{"RelativeStall", &kRelativePass, false, uvc::kStalled,
                                    "Video Control : the Request Error Code Control returned : 0x04."},
                    MoveRefusedCase{"AbsoluteTimeOut", &kAbsolutePass, false, uvc::kTransferTimedOut, nullptr},
                    MoveRefusedCase{"AbsoluteSecondStall", &kAbsolutePass, true, uvc::kStalled,
                                    " * Request Error Code Control returned : 0x04. (out of range)"},
                    MoveRefusedCase{"RelativeSecondTimeOut", &kRelativePass, true, uvc::kTransferTimedOut, nullptr}),
    [](const testing::TestParamInfo<MoveRefusedCase>& info) { return std::string(info.param.name); });

// After its second pass the absolute test reads the control's value to
// write it in auto: a STALL of that GET_CUR is said with its Request Error
// Code, another failure is not (the write, refused, reads its own code).
struct AutoReadCase {
  const char* name;
  RETURN_CODE failure;
  bool failedLine;  // "EXPOSURE TIME (ABSOLUTE) control GET_CUR request failed."
  int codeReads;
};

class ExposureAbsoluteAutoReadTest : public testing::TestWithParam<AutoReadCase> {};

TEST_P(ExposureAbsoluteAutoReadTest, OnlyAStallIsSaidAndReadsTheCode) {
  const AutoReadCase& c = GetParam();
  ExposureRig rig{ModeSpec{}};
  const uvc::ControlTestRow& row = uvc::ExposureTimeTestRow(uvc::ExposureTimeTest::Absolute, 0);
  ASSERT_TRUE(row.beforeInfo(rig.e));
  ASSERT_EQ(rig.device.Current(), 0x04);
  rig.autoReadFailure = c.failure;
  rig.codeReads = 0;
  row.afterValues(rig.e);
  const std::vector<std::string> texts = rig.fake.Texts();
  EXPECT_EQ(rig.device.Current(), 0x02);
  EXPECT_EQ(rig.fake.Has(TEST_STATUS_ERROR, "EXPOSURE TIME (ABSOLUTE) control GET_CUR request failed."), c.failedLine)
      << testing::PrintToString(texts);
  EXPECT_EQ(rig.codeReads, c.codeReads);
  EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, "EXPOSURE TIME (ABSOLUTE) control is in Auto Mode and doesn't accept SET_CUR requests."))
      << testing::PrintToString(texts);
  EXPECT_TRUE(rig.Tags().empty()) << testing::PrintToString(texts);
}

INSTANTIATE_TEST_SUITE_P(Reads, ExposureAbsoluteAutoReadTest,
                         testing::Values(AutoReadCase{"Stall", uvc::kStalled, true, 2},
                                         AutoReadCase{"TimeOut", uvc::kTransferTimedOut, false, 1},
                                         AutoReadCase{"Answered", 0, false, 1}),
                         [](const testing::TestParamInfo<AutoReadCase>& info) { return std::string(info.param.name); });

// The second pass writes the control when GET_INFO reported SET support
// after the value read (by hand), whatever GET_INFO says in the automatic
// mode: a camera that drops D1 there and takes the write fails with 832;
// one whose control had no SET support by hand gets no write.
struct AutoWriteGateCase {
  const char* name;
  bool setSupported;  // GET_INFO's D1 by hand, as the course took it
  uint8_t infoInAuto;
  bool takesWrites;
  int writes;
  std::vector<uint32_t> tags;
};

class ExposureAbsoluteAutoWriteGateTest : public testing::TestWithParam<AutoWriteGateCase> {};

TEST_P(ExposureAbsoluteAutoWriteGateTest, TheSetSupportTakenByHandDecides) {
  const AutoWriteGateCase& c = GetParam();
  ExposureRig rig{ModeSpec{}};
  const uvc::ControlTestRow& row = uvc::ExposureTimeTestRow(uvc::ExposureTimeTest::Absolute, 0);
  ASSERT_TRUE(row.beforeInfo(rig.e));
  rig.e.setSupported = c.setSupported;
  rig.infoInAuto = c.infoInAuto;
  rig.takesWritesInAuto = c.takesWrites;
  rig.controlWrites = 0;
  row.afterValues(rig.e);
  EXPECT_EQ(rig.device.Current(), 0x02);
  EXPECT_EQ(rig.controlWrites, c.writes);
  EXPECT_EQ(rig.Tags(), c.tags) << testing::PrintToString(rig.fake.Texts());
}

INSTANTIATE_TEST_SUITE_P(
    Gates, ExposureAbsoluteAutoWriteGateTest,
    testing::Values(AutoWriteGateCase{"NoD1InAutoTakesTheWrite", true, 0x0C, true, 1, {832}},
                    AutoWriteGateCase{"NoD1InAutoRefuses", true, 0x0C, false, 1, {}},
                    AutoWriteGateCase{"NoSetByHandNoWrite", false, 0x0F, true, 0, {}}),
    [](const testing::TestParamInfo<AutoWriteGateCase>& info) { return std::string(info.param.name); });

// A mode read back other than the one set is said, and the second pass
// still judges the control: a camera whose mode reads back wrong and whose
// iris takes SET_CUR in the automatic mode fails with 867.
TEST(ExposurePassReadBackOther, TheSecondPassGoesOnToTheControl) {
  ExposureRig rig{With([](ModeSpec& s) {
    s.cur = 0x01;  // manual: the first pass changes nothing
    s.readsAs = 0x01;
  })};
  rig.selector = 0x09;
  rig.takesWritesInAuto = true;
  const uvc::ControlTestRow& row = uvc::IrisTestRow(uvc::IrisTest::Absolute, 0);
  ASSERT_TRUE(row.beforeInfo(rig.e));
  rig.controlWrites = 0;
  row.afterValues(rig.e);
  EXPECT_EQ(rig.device.Current(), 0x04);
  EXPECT_TRUE(rig.fake.Has(TEST_STATUS_ERROR, "Unable to set a valid value to the Auto Exposure Mode Control."));
  EXPECT_EQ(rig.controlWrites, 1);
  EXPECT_EQ(rig.Tags(), std::vector<uint32_t>{867}) << testing::PrintToString(rig.fake.Texts());
}

// In the automatic mode only a STALL is a refusal whose Request Error Code
// is judged: a SET_CUR that fails otherwise reads no code and logs no 827,
// also under UVC 1.5.
TEST(ExposurePassWriteInAuto, AFailureOtherThanAStallIsNotJudged) {
  for (const RETURN_CODE failure : {uvc::kTransferTimedOut, static_cast<RETURN_CODE>(0x80004003u)}) {
    ExposureRig rig{ModeSpec{}};
    const uvc::ControlTestRow& row = uvc::ExposureTimeTestRow(uvc::ExposureTimeTest::Absolute, 1);
    ASSERT_TRUE(row.beforeInfo(rig.e));
    rig.autoWriteFailure = failure;
    rig.codeReads = 0;
    row.afterValues(rig.e);
    EXPECT_EQ(rig.device.Current(), 0x02);
    EXPECT_EQ(rig.codeReads, 0);
    EXPECT_TRUE(rig.Tags().empty()) << testing::PrintToString(rig.fake.Texts());
    EXPECT_FALSE(rig.fake.Has(TEST_STATUS_INFO,
                              "EXPOSURE TIME (ABSOLUTE) control is in Auto Mode and doesn't accept SET_CUR requests."));
  }
}

// The mode was taken but its read-back fails. In its first pass the
// absolute test still judges the info changes after a STALL (the device
// here leaves out the exposure time (absolute) one); every other failure
// ends the pass unjudged with the line of a failed move, the relative test
// reading the STALL's code without logging it, the absolute test's second
// pass logging it.
struct ReadBackCase {
  const char* name;
  const uvc::ExposurePass* pass;
  bool second;
  RETURN_CODE failure;
  std::vector<uint32_t> tags;
  bool unableLine;       // "Unable to set a valid value to the Auto Exposure Mode Control."
  int codeReads;
  const char* codeLine;  // null: no Request Error Code line
};

class ExposurePassReadBackTest : public testing::TestWithParam<ReadBackCase> {};

TEST_P(ExposurePassReadBackTest, OnlyTheAbsoluteFirstPassJudgesAfterAStall) {
  const ReadBackCase& c = GetParam();
  ExposureRig rig{With([&](ModeSpec& s) {
    s.silent = 0x04;
    s.cur = c.second ? 0x01 : 0x02;
  })};
  rig.selector = c.pass->selector;
  rig.readBackFailure = c.failure;
  if (c.second) rig.e.functionState = 0x0F;  // the bitmap the first pass read
  if (c.second) {
    EXPECT_FALSE(uvc::AutomaticModePass(rig.e, *c.pass, false));
  } else {
    uvc::HandModePass(rig.e, *c.pass, false, true);
  }
  const std::vector<std::string> texts = rig.fake.Texts();
  EXPECT_EQ(rig.device.Current(), c.second ? 0x08 : 0x04);
  EXPECT_EQ(rig.Tags(), c.tags) << testing::PrintToString(texts);
  EXPECT_EQ(rig.fake.Has(TEST_STATUS_ERROR, "Unable to set a valid value to the Auto Exposure Mode Control."), c.unableLine)
      << testing::PrintToString(texts);
  EXPECT_EQ(rig.codeReads, c.codeReads);
  if (c.codeLine != nullptr) {
    EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, c.codeLine)) << testing::PrintToString(texts);
  } else {
    for (const std::string& text : texts) EXPECT_EQ(text.find("Request Error Code"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ExposurePassReadBackTest,
    testing::Values(
        ReadBackCase{"AbsoluteFirstStall", &kAbsolutePass, false, uvc::kStalled, {823}, false, 0, nullptr},
        ReadBackCase{"AbsoluteFirstTimeOut", &kAbsolutePass, false, uvc::kTransferTimedOut, {}, true, 0, nullptr},
        ReadBackCase{"RelativeFirstStall", &kRelativePass, false, uvc::kStalled, {}, true, 1, nullptr},
        ReadBackCase{"RelativeFirstTimeOut", &kRelativePass, false, uvc::kTransferTimedOut, {}, true, 0, nullptr},
        ReadBackCase{"AbsoluteSecondStall", &kAbsolutePass, true, uvc::kStalled, {}, true, 1,
                     " * Request Error Code Control returned : 0x01. (not ready)"},
        ReadBackCase{"AbsoluteSecondTimeOut", &kAbsolutePass, true, uvc::kTransferTimedOut, {}, true, 0, nullptr}),
    [](const testing::TestParamInfo<ReadBackCase>& info) { return std::string(info.param.name); });

// The second pass moves from a hand mode to the first automatic mode of its
// order the bitmap lists: from manual the priority mode that frees the
// control under test, then auto; from the other priority mode auto first.
// A bitmap with neither leaves the mode as it is.
struct AutomaticTargetCase {
  const char* name;
  uint8_t from;
  uint8_t bitmap;
  uint8_t to;  // the from mode: no move
};

class ExposurePassAutomaticTargetTest : public testing::TestWithParam<AutomaticTargetCase> {};

TEST_P(ExposurePassAutomaticTargetTest, TheFirstListedModeOfTheOrder) {
  const AutomaticTargetCase& c = GetParam();
  ExposureRig rig{With([&](ModeSpec& s) {
    s.bitmap = c.bitmap;
    s.cur = c.from;
  })};
  rig.e.functionState = c.bitmap;  // as the first pass read it
  const bool moves = c.to != c.from;
  EXPECT_EQ(uvc::AutomaticModePass(rig.e, kAbsolutePass, false), moves);
  const std::vector<std::string> texts = rig.fake.Texts();
  EXPECT_EQ(rig.device.Current(), c.to);
  EXPECT_EQ(rig.device.writes, moves ? std::vector<uint8_t>{c.to} : std::vector<uint8_t>{});
  EXPECT_EQ(rig.fake.Has(TEST_STATUS_INFO, kAbsolutePass.noAutoText), !moves) << testing::PrintToString(texts);
  EXPECT_TRUE(rig.Tags().empty()) << testing::PrintToString(texts);
}

INSTANTIATE_TEST_SUITE_P(Passes, ExposurePassAutomaticTargetTest,
                         testing::Values(AutomaticTargetCase{"ManualToAperturePriority", 0x01, 0x0F, 0x08},
                                         AutomaticTargetCase{"ManualToAutoWithoutAperture", 0x01, 0x03, 0x02},
                                         AutomaticTargetCase{"ShutterToAuto", 0x04, 0x0F, 0x02},
                                         AutomaticTargetCase{"ShutterToApertureWithoutAuto", 0x04, 0x0D, 0x08},
                                         AutomaticTargetCase{"ManualWithNoAutomaticMode", 0x01, 0x05, 0x01}),
                         [](const testing::TestParamInfo<AutomaticTargetCase>& info) { return std::string(info.param.name); });

// A mode that already makes the exposure time automatic (auto, aperture
// priority): the second pass says so and moves nothing.
TEST(ExposurePassAlreadyAutomaticTest, SaysSoAndMovesNothing) {
  for (const uint8_t mode : {uint8_t{0x02}, uint8_t{0x08}}) {
    ExposureRig rig{With([&](ModeSpec& s) { s.cur = mode; })};
    rig.e.functionState = 0x0F;  // the bitmap the first pass read
    EXPECT_FALSE(uvc::AutomaticModePass(rig.e, kAbsolutePass, false)) << int(mode);
    EXPECT_TRUE(rig.device.writes.empty()) << int(mode);
    EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, kAbsolutePass.alreadyAutoText)) << int(mode);
    EXPECT_TRUE(rig.Tags().empty()) << int(mode);
  }
}

// The iris (relative) run of tries goes only while the iris is set by hand:
// not when the first pass found it disabled by an automatic mode, nor when
// no hand mode could be set. (An empty bitmap gives the second pass no
// automatic mode, so no write follows the tries.)
struct IrisTriesCase {
  const char* name;
  uint8_t mode;
  bool disabledByAuto;
  uint64_t functionState;
  int writes;  // SET_CUR of Iris (Relative)
};

class IrisRelativeTriesTest : public testing::TestWithParam<IrisTriesCase> {};

TEST_P(IrisRelativeTriesTest, OnlyWhileTheIrisIsSetByHand) {
  const IrisTriesCase& c = GetParam();
  ExposureRig rig{With([&](ModeSpec& s) { s.cur = c.mode; })};
  rig.selector = 0x0A;
  rig.e.disabledByAuto = c.disabledByAuto;
  rig.e.functionState = c.functionState;
  tagTS_CONTROL_REQUEST control = uvc::ClassRequest(uvc::kGetCur, 0x0A, kModeTerminal, 0);
  uint8_t in = 0;
  control.pInBuffer = &in;
  control.inLength = 1;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST errorCode = uvc::RequestErrorCodeRequest(0, &code);
  std::vector<uint8_t> current(1, 0);
  uvc::CourseControl relative{control, errorCode, code, current, false};
  uvc::IrisTestRow(uvc::IrisTest::Relative, 0).valueSteps(rig.e, relative);
  EXPECT_EQ(rig.controlWrites, c.writes) << testing::PrintToString(rig.fake.Texts());
}

INSTANTIATE_TEST_SUITE_P(Tries, IrisRelativeTriesTest,
                         testing::Values(IrisTriesCase{"ByHand", 0x01, false, 0, 5},
                                         IrisTriesCase{"DisabledByAuto", 0x02, true, 0, 0},
                                         IrisTriesCase{"NoHandMode", 0x01, false, uvc::kNoHandMode, 0}),
                         [](const testing::TestParamInfo<IrisTriesCase>& info) { return std::string(info.param.name); });

// One try of the exposure time (relative) run on a synchronous control
// whose terminal also lists the absolute one: a value taken must be
// followed by the absolute control's value change; a read that never ends
// is said to have timed out and the pending transfers are cancelled.
struct RelativeTryCase {
  const char* name;
  Bytes twinPacket;
  bool readsHang;
  std::vector<uint32_t> tags;
  bool timedOutLine;  // "Asynchronous transfer (char) timed out."
  int cancels;
};

class ExposureRelativeTryTest : public testing::TestWithParam<RelativeTryCase> {};

constexpr uvc::RelativeRun kRelativeRun{
    0x05, 0x04, 0x08, 823,
    "Exposure Time Absolute Control did not send any Control Change Interrupt when Auto Exposure Mode value changed.",
    "The Control is asynchronous but no Control Change Interrupts are generated on SET_CUR\n",
    "The Control is Asynchronous but no Control Change Interrupts are generated on SET_CUR\n",
    839, 837, "The Control Stalled with an invalid value.", false, "The Control successly set a valid value."};

TEST_P(ExposureRelativeTryTest, TheAbsoluteControlAnnouncesTheMove) {
  const RelativeTryCase& c = GetParam();
  ExposureRig rig{With([](ModeSpec& s) { s.cur = 0x01; })};
  rig.selector = 0x05;
  rig.twinPacket = c.twinPacket;
  rig.readsHang = c.readsHang;
  tagTS_CONTROL_REQUEST control = uvc::ClassRequest(uvc::kGetCur, 0x05, kModeTerminal, 0);
  uint8_t in = 0;
  control.pInBuffer = &in;
  control.inLength = 1;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST errorCode = uvc::RequestErrorCodeRequest(0, &code);
  std::vector<uint8_t> current(1, 0);
  uvc::CourseControl relative{control, errorCode, code, current, false};
  uvc::RelativeTryValue(rig.e, relative, kRelativeRun, 0xFF, uvc::RelativeTry::Valid);
  const std::vector<std::string> texts = rig.fake.Texts();
  EXPECT_EQ(current[0], 0xFF);
  EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, "The control successly set a valid value.")) << testing::PrintToString(texts);
  EXPECT_EQ(rig.Tags(), c.tags) << testing::PrintToString(texts);
  EXPECT_EQ(rig.fake.Has(TEST_STATUS_ERROR, "Asynchronous transfer (char) timed out."), c.timedOutLine)
      << testing::PrintToString(texts);
  EXPECT_EQ(rig.fake.cancels, c.cancels);
}

INSTANTIATE_TEST_SUITE_P(Tries, ExposureRelativeTryTest,
                         testing::Values(RelativeTryCase{"Announced", {1, 1, 0, 4, 0, 100, 0, 0, 0}, false, {}, false, 0},
                                         RelativeTryCase{"Unannounced", {}, false, {823}, false, 0},
                                         // an info change is no value change
                                         RelativeTryCase{"InfoChangeInstead", {1, 1, 0, 4, 1, 3}, false, {823}, false, 0},
                                         RelativeTryCase{"ReadNeverEnds", {}, true, {}, true, 1}),
                         [](const testing::TestParamInfo<RelativeTryCase>& info) { return std::string(info.param.name); });

// A relative control whose terminal lists no absolute twin: no read waits
// for a twin's change. A synchronous try that takes a valid value says so;
// an asynchronous one is judged on its own value change and says nothing of
// the value taken. Neither clears more of the function's status buffer
// than the course gave it (wMaxTransferSize 8, the smallest it makes).
class ExposureRelativeWithoutTwinTest : public testing::TestWithParam<bool> {};

TEST_P(ExposureRelativeWithoutTwinTest, NoReadForATwin) {
  const bool asynchronous = GetParam();
  ExposureRig rig{With([](ModeSpec& s) {
    s.cur = 0x01;
    s.listed = {0x92, 0x01};  // the mode, Exposure Time (Relative) and the iris controls
  })};
  rig.selector = 0x05;
  rig.twinPacket = asynchronous ? Bytes{1, kModeTerminal, 0, 0x05, 0, 0xFF} : Bytes{};  // its own value change
  std::vector<uint8_t> statusBuffer(9, 0xA5);  // the course's 8 bytes and one past them
  rig.e.statusBuffer = statusBuffer.data();
  rig.e.statusLength = 8;
  tagTS_CONTROL_REQUEST control = uvc::ClassRequest(uvc::kGetCur, 0x05, kModeTerminal, 0);
  uint8_t in = 0;
  control.pInBuffer = &in;
  control.inLength = 1;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST errorCode = uvc::RequestErrorCodeRequest(0, &code);
  std::vector<uint8_t> current(1, 0);
  uvc::CourseControl relative{control, errorCode, code, current, asynchronous};
  uvc::RelativeTryValue(rig.e, relative, kRelativeRun, 0xFF, uvc::RelativeTry::Valid);
  const std::vector<std::string> texts = rig.fake.Texts();
  EXPECT_EQ(rig.device.readsStarted, asynchronous ? 1 : 0);
  EXPECT_TRUE(rig.Tags().empty()) << testing::PrintToString(texts);
  EXPECT_EQ(rig.fake.Has(TEST_STATUS_INFO, "The control successly set a valid value."), !asynchronous)
      << testing::PrintToString(texts);
  EXPECT_EQ(rig.fake.cancels, 0);
  EXPECT_EQ(statusBuffer[8], 0xA5);
}

INSTANTIATE_TEST_SUITE_P(Tries, ExposureRelativeWithoutTwinTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Asynchronous" : "Synchronous");
                         });

// An asynchronous relative control (no absolute twin listed): the packet its
// SET_CUR brings must be a value change of its terminal from the relative or
// the absolute selector, whatever the SET_CUR returned; any other packet, or
// none, is row 799 with the write-back's or the run's own line. An invalid
// value refused with a STALL changes nothing, so no packet is due.
struct AsynchronousPacketCase {
  const char* name;
  Bytes packet;  // what an accepted SET_CUR brings (empty: nothing, the read times out)
  uvc::RelativeTry kind;
  std::vector<uint32_t> tags;
  uint8_t value = 0xFF;
  uint8_t mode = 0x01;  // manual: the control is set by hand and takes its values
};

class ExposureRelativeAsynchronousPacketTest : public testing::TestWithParam<AsynchronousPacketCase> {};

TEST_P(ExposureRelativeAsynchronousPacketTest, AValueChangeOfTheTerminal) {
  const AsynchronousPacketCase& c = GetParam();
  ExposureRig rig{With([&](ModeSpec& s) {
    s.cur = c.mode;
    s.listed = {0x92, 0x01};  // the mode, Exposure Time (Relative) and the iris controls
  })};
  rig.selector = 0x05;
  rig.twinPacket = c.packet;
  tagTS_CONTROL_REQUEST control = uvc::ClassRequest(uvc::kGetCur, 0x05, kModeTerminal, 0);
  uint8_t in = 0;
  control.pInBuffer = &in;
  control.inLength = 1;
  control.outLength = 1;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST errorCode = uvc::RequestErrorCodeRequest(0, &code);
  std::vector<uint8_t> current(1, 0xFF);
  uvc::CourseControl relative{control, errorCode, code, current, true};
  uvc::RelativeTryValue(rig.e, relative, kRelativeRun, c.value, c.kind);
  const std::vector<std::string> texts = rig.fake.Texts();
  EXPECT_EQ(rig.Tags(), c.tags) << testing::PrintToString(texts);
  const bool saved = c.kind == uvc::RelativeTry::Saved;
  const bool judged = std::find(c.tags.begin(), c.tags.end(), 799u) != c.tags.end();
  EXPECT_EQ(rig.fake.Has(TEST_STATUS_ERROR, kRelativeRun.savedNoPacketText), judged && saved)
      << testing::PrintToString(texts);
  EXPECT_EQ(rig.fake.Has(TEST_STATUS_ERROR, kRelativeRun.asyncNoPacketText), judged && !saved)
      << testing::PrintToString(texts);
}

constexpr uvc::RelativeTry kValid = uvc::RelativeTry::Valid;

INSTANTIATE_TEST_SUITE_P(
    Tries, ExposureRelativeAsynchronousPacketTest,
    testing::Values(AsynchronousPacketCase{"OwnValueChange", {1, kModeTerminal, 0, 0x05, 0, 0xFF}, kValid, {}},
                    AsynchronousPacketCase{"AbsoluteValueChange", {1, kModeTerminal, 0, 0x04, 0, 100, 0, 0, 0}, kValid,
                                           {}},
                    AsynchronousPacketCase{"InfoChange", {1, kModeTerminal, 0, 0x05, 1, 0x13}, kValid, {799}},
                    AsynchronousPacketCase{"FailureChange", {1, kModeTerminal, 0, 0x05, 2, 0}, kValid, {799}},
                    AsynchronousPacketCase{"OtherTerminal", {1, 2, 0, 0x05, 0, 0xFF}, kValid, {799}},
                    AsynchronousPacketCase{"OtherSelector", {1, kModeTerminal, 0, 0x02, 0, 0x01}, kValid, {799}},
                    AsynchronousPacketCase{"StreamingInterface", {2, kModeTerminal, 0, 0x05, 0, 0xFF}, kValid, {799}},
                    // the read ends without a packet: the SET_CUR fails too
                    AsynchronousPacketCase{"NoPacket", {}, kValid, {799, 837}},
                    AsynchronousPacketCase{"WriteBackInfoChange", {1, kModeTerminal, 0, 0x05, 1, 0x13},
                                           uvc::RelativeTry::Saved, {799}},
                    AsynchronousPacketCase{"InvalidValueRefused", {}, uvc::RelativeTry::Invalid, {}, 2},
                    // auto: the device sets the control and refuses every write (a STALL, Wrong State)
                    AsynchronousPacketCase{"ValidValueRefused", {}, kValid, {799, 837}, 0xFF, 0x02}),
    [](const testing::TestParamInfo<AsynchronousPacketCase>& info) { return std::string(info.param.name); });

// Exposure Time (Relative)'s current value is 0, 1 or FFh; anything else is row 841.
TEST(ExposureRelativeCurrentTest, ZeroOneOrFF) {
  const uvc::ControlTestRow& row = uvc::ExposureTimeTestRow(uvc::ExposureTimeTest::Relative, 0);
  for (const uint8_t value : {uint8_t{0}, uint8_t{1}, uint8_t{0xFF}, uint8_t{2}, uint8_t{0xFE}}) {
    ExposureRig rig{ModeSpec{}};
    const std::array<uint8_t, 1> current = {value};
    row.currentChecks(rig.e, current);
    const bool valid = value == 0 || value == 1 || value == 0xFF;
    EXPECT_EQ(rig.Tags(), valid ? std::vector<uint32_t>{} : std::vector<uint32_t>{841}) << int(value);
  }
}

// A valid value taken by a synchronous relative control: the run's own line
// for 1 where the run has one, the common line for the other values.
TEST(ExposureRelativeTakenLineTest, ValueOneHasTheRunsOwnLine) {
  for (const uint8_t value : {uint8_t{0}, uint8_t{1}, uint8_t{0xFF}}) {
    ExposureRig rig{With([](ModeSpec& s) { s.cur = 0x01; })};
    rig.selector = 0x05;
    tagTS_CONTROL_REQUEST control = uvc::ClassRequest(uvc::kGetCur, 0x05, kModeTerminal, 0);
    uint8_t in = 0;
    control.pInBuffer = &in;
    control.inLength = 1;
    uint8_t code = 0;
    tagTS_CONTROL_REQUEST errorCode = uvc::RequestErrorCodeRequest(0, &code);
    std::vector<uint8_t> current(1, 0);
    uvc::CourseControl relative{control, errorCode, code, current, false};
    uvc::RelativeTryValue(rig.e, relative, kRelativeRun, value, uvc::RelativeTry::Valid);
    const bool one = value == 1;
    EXPECT_EQ(rig.fake.Has(TEST_STATUS_INFO, "The Control successly set a valid value."), one) << int(value);
    EXPECT_EQ(rig.fake.Has(TEST_STATUS_INFO, "The control successly set a valid value."), !one) << int(value);
  }
}

// A valid value refused with a STALL (the mode here sets the control, so
// SET_CUR is refused with Wrong State): the run's row and its Request Error
// Code, and the stalled line of an invalid value only where the run says a
// refused valid value logs it too.
class ExposureRelativeRefusedValidTest : public testing::TestWithParam<bool> {};

TEST_P(ExposureRelativeRefusedValidTest, TheStalledLineOnlyWhereTheRunSaysSo) {
  const bool stallTextToo = GetParam();
  uvc::RelativeRun run = kRelativeRun;
  run.validStallTextToo = stallTextToo;
  ExposureRig rig{ModeSpec{}};
  rig.selector = 0x05;
  tagTS_CONTROL_REQUEST control = uvc::ClassRequest(uvc::kGetCur, 0x05, kModeTerminal, 0);
  uint8_t in = 0;
  control.pInBuffer = &in;
  control.inLength = 1;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST errorCode = uvc::RequestErrorCodeRequest(0, &code);
  std::vector<uint8_t> current(1, 0);
  uvc::CourseControl relative{control, errorCode, code, current, false};
  uvc::RelativeTryValue(rig.e, relative, run, 1, uvc::RelativeTry::Valid);
  const std::vector<std::string> texts = rig.fake.Texts();
  EXPECT_EQ(rig.Tags(), std::vector<uint32_t>{837}) << testing::PrintToString(texts);
  EXPECT_TRUE(rig.fake.Has(TEST_STATUS_ERROR, "SET_CUR  failed with a valid value\n")) << testing::PrintToString(texts);
  EXPECT_TRUE(rig.fake.Has(TEST_STATUS_INFO, "Video Control : the Request Error Code Control returned : 0x02."))
      << testing::PrintToString(texts);
  EXPECT_EQ(rig.fake.Has(TEST_STATUS_INFO, "The Control Stalled with an invalid value."), stallTextToo)
      << testing::PrintToString(texts);
  EXPECT_EQ(rig.fake.Find("The Control successly set a valid value."), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Tries, ExposureRelativeRefusedValidTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "StalledLineToo" : "RowAndCodeOnly");
                         });

// The camera terminal rows of the mode, exposure time and iris tests take a
// bmControls bit only within bControlSize bytes: one past them counts as
// clear, so the control is taken as not supported (its GET_CUR stalls with
// invalid control on this terminal), whatever byte follows the bitmap.
struct ControlSizeCase {
  const char* name;
  const uvc::ControlTestRow& (*row)();
  uint8_t controlSize;
  Bytes afterSize;  // bmControls and whatever the descriptor holds after it
  bool listed;
};

class CameraRowControlSizeTest : public testing::TestWithParam<ControlSizeCase> {};

TEST_P(CameraRowControlSizeTest, ABitPastTheSizeIsClear) {
  const ControlSizeCase& c = GetParam();
  const uvc::ControlTestRow& row = c.row();
  Bytes terminal = {0, 0x24, 0x02, kModeTerminal, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, c.controlSize};
  terminal.insert(terminal.end(), c.afterSize.begin(), c.afterSize.end());
  terminal[0] = static_cast<uint8_t>(terminal.size());
  FakeFunction fake;
  uvc::RequestServices services = fake.Services();
  std::vector<uint8_t> requested;  // bRequest of each request to the row's control
  services.send = [&](const tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    if ((r.wIndex >> 8) == 0) {  // the Request Error Code Control: invalid control
      *static_cast<uint8_t*>(r.pInBuffer) = 6;
      return 1;
    }
    if ((r.wValue >> 8) == row.selector) requested.push_back(r.bRequest);
    return uvc::kStalled;
  };
  uvc::CourseServices course;
  course.requests = [&]() -> const uvc::RequestServices& { return services; };
  course.openStatusEndpoint = [](uvc::Position, uint16_t) { return true; };
  course.closeStatusEndpoint = [] {};
  const Bytes configuration = uvctest::SingleEntityFunction(terminal);
  const uvc::BlockView block(configuration.data(), configuration.size());
  const TEST_STATUS status = uvc::RunControlCourse(row, course, block, static_cast<uint16_t>(configuration.size()),
                                                   TEST_STATUS_SUCCESS);
  ASSERT_FALSE(requested.empty());
  const bool inDepth = std::find(requested.begin(), requested.end(), uvc::kGetInfo) != requested.end();
  EXPECT_EQ(inDepth, c.listed) << testing::PrintToString(fake.Texts());
  if (c.listed) return;
  EXPECT_EQ(requested, std::vector<uint8_t>{uvc::kGetCur});
  EXPECT_EQ(status, TEST_STATUS_SUCCESS) << testing::PrintToString(fake.Texts());
  EXPECT_TRUE(fake.rows.empty()) << testing::PrintToString(fake.Texts());
}

const uvc::ControlTestRow& ModeRow() { return uvc::AeModeTestRow(); }
const uvc::ControlTestRow& ExposureAbsoluteRow() { return uvc::ExposureTimeTestRow(uvc::ExposureTimeTest::Absolute, 0); }
const uvc::ControlTestRow& ExposureRelativeRow() { return uvc::ExposureTimeTestRow(uvc::ExposureTimeTest::Relative, 0); }
const uvc::ControlTestRow& IrisAbsoluteRow() { return uvc::IrisTestRow(uvc::IrisTest::Absolute, 0); }
const uvc::ControlTestRow& IrisRelativeRow() { return uvc::IrisTestRow(uvc::IrisTest::Relative, 0); }
const uvc::ControlTestRow& RollAbsoluteRow() { return uvc::RollTestRow(uvc::RollTest::Absolute); }

INSTANTIATE_TEST_SUITE_P(
    Rows, CameraRowControlSizeTest,
    testing::Values(ControlSizeCase{"IrisRelativeD8AfterOneByte", IrisRelativeRow, 1, {0x00, 0x01}, false},
                    ControlSizeCase{"IrisRelativeD8InTwoBytes", IrisRelativeRow, 2, {0x00, 0x01}, true},
                    ControlSizeCase{"IrisAbsoluteD7WithoutBytes", IrisAbsoluteRow, 0, {0x80}, false},
                    ControlSizeCase{"ExposureAbsoluteD3WithoutBytes", ExposureAbsoluteRow, 0, {0x08}, false},
                    ControlSizeCase{"ExposureRelativeD4WithoutBytes", ExposureRelativeRow, 0, {0x10}, false},
                    ControlSizeCase{"ModeD1WithoutBytes", ModeRow, 0, {0x02}, false},
                    // Roll (Absolute) is D13 alone, none of D8 to D12 beside it
                    ControlSizeCase{"RollAbsoluteD13Alone", RollAbsoluteRow, 2, {0x00, 0x20}, true},
                    ControlSizeCase{"RollAbsoluteNotForD8ToD12", RollAbsoluteRow, 2, {0x00, 0x1F}, false},
                    ControlSizeCase{"ModeD1InOneByte", ModeRow, 1, {0x02}, true}),
    [](const testing::TestParamInfo<ControlSizeCase>& info) { return std::string(info.param.name); });

}  // namespace
