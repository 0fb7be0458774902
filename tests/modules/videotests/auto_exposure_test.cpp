// The auto-exposure mode's own helpers: the valid-mode test over every value
// and several bitmaps, the bitmap's digits, one try of an invalid mode, the
// two searches of a status transfer set, and the table of the controls each
// move of the mode cycle makes report.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <videotests/auto_exposure.h>
#include <videotests/exposure_passes.h>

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
  uint8_t silent = 0;  // a control whose info change a move leaves out
  Bytes listed = {0x9A, 0x01};  // bmControls: the mode and all four controls
};

class ModeDevice {
 public:
  explicit ModeDevice(ModeSpec s) : s_(std::move(s)) {}
  uint8_t code = 0;
  std::vector<uint8_t> writes;
  std::deque<Bytes> packets;
  int readsStarted = 0;
  uint8_t Current() const { return s_.cur; }

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    packets.clear();
    if ((r.wIndex >> 8) == 0) return Answer(r, code);
    if ((r.wValue >> 8) != 0x02) return Stalled(6);
    code = 0;
    switch (r.bRequest) {
      case uvc::kGetCur: return Answer(r, s_.cur);
      case uvc::kGetRes: return s_.resStalls ? Stalled(7) : Answer(r, s_.bitmap);
      case uvc::kGetDef: return s_.defStalls ? Stalled(7) : Answer(r, s_.def);
      case uvc::kGetInfo: return Answer(r, s_.info);
      case uvc::kGetLen: return Answer(r, 1);
      case uvc::kSetCur: return Set(*static_cast<const uint8_t*>(r.pOutBuffer));
      default: return Stalled(7);
    }
  }
  std::unique_ptr<uvc::StatusRead> NewRead() {
    ++readsStarted;
    return std::make_unique<Read>(*this);
  }

 private:
  class Read : public uvc::StatusRead {
   public:
    explicit Read(ModeDevice& d) : d_(d) {}
    RETURN_CODE Start(uint8_t* buffer, uint32_t length) override {
      buffer_ = buffer;
      length_ = length;
      return 0;
    }
    RETURN_CODE Wait(uint32_t) override { return 0; }
    RETURN_CODE Status() override {
      if (d_.packets.empty()) return uvc::kTransferTimedOut;
      const Bytes packet = d_.packets.front();
      d_.packets.pop_front();
      const size_t n = std::min<size_t>(packet.size(), length_);
      std::copy_n(packet.begin(), n, buffer_);
      return static_cast<RETURN_CODE>(n);
    }

   private:
    ModeDevice& d_;
    uint8_t* buffer_ = nullptr;
    uint32_t length_ = 0;
  };

  static bool ByHand(uint8_t mode, bool iris) { return mode == 1 || mode == (iris ? 8 : 4); }
  bool Asynchronous() const { return (s_.info & 0x10) != 0; }
  bool Lists(size_t byte, uint8_t mask) const { return byte < s_.listed.size() && (s_.listed[byte] & mask) != 0; }

  RETURN_CODE Stalled(uint8_t c) {
    code = c;
    return uvc::kStalled;
  }
  static RETURN_CODE Answer(const tagTS_CONTROL_REQUEST& r, uint8_t value) {
    if (r.pInBuffer == nullptr || r.inLength == 0) return 0;
    *static_cast<uint8_t*>(r.pInBuffer) = value;
    return 1;
  }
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
// kind's packet reports it disabled, and a good device passes.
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
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ExposurePassPriorityMoveTest,
    testing::Values(PriorityMoveCase{"ExposureAbsolute", false, false, 0x08, 0x04},
                    PriorityMoveCase{"ExposureRelative", false, true, 0x08, 0x04},
                    PriorityMoveCase{"IrisAbsolute", true, false, 0x04, 0x08},
                    PriorityMoveCase{"IrisRelative", true, true, 0x04, 0x08}),
    [](const testing::TestParamInfo<PriorityMoveCase>& info) { return std::string(info.param.name); });

}  // namespace
