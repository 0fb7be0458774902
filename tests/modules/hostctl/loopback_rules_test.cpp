// The loop-back foundation without the rig: the verdict rules, speed names
// and kinds, hub depths from route strings, the buffer dump, the suite's
// one-line log, the order of a device requirement's attempts, the control
// loop-back sweep against a device stand-in, and the export pattern against
// a suite whose validation a case sets.
#include "suite_fixture.h"

#include <hostctl/exception.h>
#include <hostctl/logging.h>
#include <hostctl/loopback.h>

#include <benchcore/Registry.h>
#include <kxtest/app_environment.h>
#include <platform/clock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// The export cases read a setting: a private settings store.
::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new kxtest::AppEnvironment("hostctl-loopback"));

using hostctltest::SuiteFixture;

// ---- result words ----

struct FoldCase {
  // The raw 32-bit word is kept unsigned, so a case can be written as 0x80000000u; the test casts
  // it to RETURN_CODE.
  uint32_t code;
  // Bit 0 is set in each expected status. The other bits carry the verdict: 0x80000000 failure,
  // 0x40000000 abort, 0x08000000 warning.
  uint32_t status;
};

class ReturnCodeFoldTest : public testing::TestWithParam<FoldCase> {};

// The cases pin a fold by bits. The top two bits pick the verdict: 00 gives none, 01 gives
// 0x08000000, 10 gives 0x80000000 and 11 gives 0x08000000 again. Bit 28 adds 0x40000000 on its
// own. So 0x90000000 is 10 plus bit 28 and folds to 0xC0000001, while 0xD0000000 is 11 plus bit 28
// and folds to 0x48000001. Low bits change nothing: 0x8000300A folds like 0x80000000, and 200 like
// 0.
TEST_P(ReturnCodeFoldTest, FoldsAsTheModuleRuleSays) {
  EXPECT_EQ(ReturnCodeToTestStatus(static_cast<RETURN_CODE>(GetParam().code)), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Codes, ReturnCodeFoldTest,
                         testing::Values(FoldCase{0, 1}, FoldCase{0x40000000u, 0x08000001u},
                                         FoldCase{0x80000000u, 0x80000001u}, FoldCase{0x90000000u, 0xC0000001u},
                                         FoldCase{0xC0000000u, 0x08000001u}, FoldCase{0x8000300Au, 0x80000001u},
                                         FoldCase{0x40000001u, 0x08000001u}, FoldCase{0x10000000u, 0x40000001u},
                                         FoldCase{0xD0000000u, 0x48000001u}, FoldCase{200, 1}));

// Bit 30 alone is still success, which is why 0x40000000 passes here although it folds to a
// warning status above. 0x7FFFFFFF is the largest success value.
TEST(LoopbackRulesTest, SuccessIsBit31Clear) {
  EXPECT_TRUE(IsSuccessCode(0));
  EXPECT_TRUE(IsSuccessCode(0x7FFFFFFF));
  EXPECT_TRUE(IsSuccessCode(0x40000000));
  EXPECT_FALSE(IsSuccessCode(static_cast<RETURN_CODE>(0x80000000u)));
  EXPECT_FALSE(IsSuccessCode(static_cast<RETURN_CODE>(0xC0000000u)));
}

// ---- speeds ----

struct SpeedCase {
  // Signed, so that -1 can stand for a speed below the table.
  int32_t speed;
  const char* name;
  tagTS_DEVICE_TYPE kind;
};

class SpeedTableTest : public testing::TestWithParam<SpeedCase> {};

// Name and kind are checked from one row, so the two lookups cannot drift apart. Values on either
// side of 0 to 4 fall back to "Invalid" and TS_OTHER_SPEED_DEVICE instead of failing.
TEST_P(SpeedTableTest, NameAndKind) {
  EXPECT_STREQ(GetDeviceSpeedName(GetParam().speed), GetParam().name);
  EXPECT_EQ(SpeedToDeviceType(GetParam().speed), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SpeedTableTest,
                         testing::Values(SpeedCase{0, "Low", TS_LS_DEVICE}, SpeedCase{1, "Full", TS_FS_DEVICE},
                                         SpeedCase{2, "High", TS_HS_DEVICE}, SpeedCase{3, "Super", TS_SS_DEVICE},
                                         SpeedCase{4, "SSPlus", TS_SSP_DEVICE},
                                         SpeedCase{5, "Invalid", TS_OTHER_SPEED_DEVICE},
                                         SpeedCase{-1, "Invalid", TS_OTHER_SPEED_DEVICE}));

// A route string holds one hex digit per tier, the lowest digit first. 0x00021 has digits 1 and 2
// and then 0, so the depth is 2. 0x00301 stops at its second digit and gives 1, although a later
// digit is set. At most five digits count: 0x654321 gives 5, not 6.
TEST(LoopbackRulesTest, HubDepthCountsTiersUpToTheFirstZero) {
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {0x00000, 0}, {0x00003, 1}, {0x00008, 1}, {0x000F8, 2}, {0x00021, 2}, {0x54321, 5}, {0x00301, 1}, {0x30021, 2}, {0x654321, 5}, {0xFFFFF, 5}};
  for (const auto& [route, depth] : cases) EXPECT_EQ(HubDepthOfRouteString(route), depth) << std::hex << route;
}

// The method word is a set of flags. Event Data takes precedence when IOC is set too, and
// LOOPBACK_CONTIGUOUS adds nothing to the name. With neither method flag the result is an empty
// string, not null.
TEST(LoopbackRulesTest, MethodNames) {
  EXPECT_STREQ(LoopbackMethodName(LOOPBACK_EVENT_DATA), "Event Data");
  EXPECT_STREQ(LoopbackMethodName(LOOPBACK_IOC), "IOC");
  EXPECT_STREQ(LoopbackMethodName(LOOPBACK_EVENT_DATA | LOOPBACK_IOC | LOOPBACK_CONTIGUOUS), "Event Data");
  EXPECT_STREQ(LoopbackMethodName(LOOPBACK_IOC | LOOPBACK_CONTIGUOUS), "IOC");
  EXPECT_STREQ(LoopbackMethodName(LOOPBACK_CONTIGUOUS), "");
}

// ---- logging ----

class LoopbackLogTest : public SuiteFixture {
 protected:
  // Copies the captured lines into pairs that compare directly with an expected list. The copy is
  // taken at the time of the call, so lines logged later need a new call.
  std::vector<std::pair<TEST_STATUS, std::string>> Lines() const {
    std::vector<std::pair<TEST_STATUS, std::string>> out;
    for (const auto& line : log->lines) out.emplace_back(line.status, line.text);
    return out;
  }
};

// Both buffers have the same length and differ only at the listed offsets, which must be below
// that length because the test indexes with them.
struct DumpCase {
  const char* name;
  uint32_t length;
  std::vector<uint32_t> differ;  // offsets where the read buffer differs
  // May exceed length: one case passes 64 for 8-byte buffers to show that the compare stops at the
  // buffer's end.
  uint32_t compareLength;
  std::vector<std::string> lines;  // all error lines, in order
};

class DumpDifferenceTest : public LoopbackLogTest, public testing::WithParamInterface<DumpCase> {};

// Each byte brings its own leading space, so Hex(2, "5a") is " 5a 5a". That is why the expected
// texts show two spaces after the colon before a call of Hex, and three where the first byte is
// written out.
std::string Hex(uint32_t count, const char* byte) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i) text += std::string(" ") + byte;
  return text;
}

// The dump shows up to 16 bytes before the first difference and up to 16 from it on. With a
// difference at 20 of 64 the first pair of lines starts at 0x4 and the second at 0x14. At 5 only
// five bytes precede it, at 60 only four follow, and at 0 the preceding pair is left out.
TEST_P(DumpDifferenceTest, ShowsBothBuffersAroundTheFirstDifference) {
  const DumpCase& c = GetParam();
  std::vector<uint8_t> written(c.length, 0x5A);
  std::vector<uint8_t> read = written;
  for (uint32_t at : c.differ) read[at] = 0xA5;
  // The read buffer goes before the written one. Swapping them would still find the same offset
  // but label the bytes the wrong way round.
  DumpBufferDifference(suite.get(), read.data(), written.data(), c.compareLength, c.length);
  std::vector<std::string> texts;
  for (const auto& [status, text] : Lines()) {
    EXPECT_EQ(status, 0x20000000u) << text;
    texts.push_back(text);
  }
  // The whole list is compared, so an extra, missing or reordered line fails the case too.
  EXPECT_EQ(texts, c.lines);
}

// In each of these cases the write line comes before the read line of the same range, and the
// offset line comes first.
INSTANTIATE_TEST_SUITE_P(
    Offsets, DumpDifferenceTest,
    testing::Values(
        DumpCase{"AtZero", 64, {0, 1}, 64,
                 {"Buffer Difference at offset 0x0:    \n",
                  "Write Buffer at Offset 0x0:  " + Hex(16, "5a") + "\n",
                  "Read Buffer at Offset 0x0:   a5 a5" + Hex(14, "5a") + "\n"}},
        DumpCase{"At20Of64", 64, {20}, 64,
                 {"Buffer Difference at offset 0x14:    \n", "Write Buffer at Offset 0x4:  " + Hex(16, "5a") + "\n",
                  "Read Buffer at Offset 0x4:  " + Hex(16, "5a") + "\n",
                  "Write Buffer at Offset 0x14:  " + Hex(16, "5a") + "\n",
                  "Read Buffer at Offset 0x14:   a5" + Hex(15, "5a") + "\n"}},
        DumpCase{"At5Of64", 64, {5}, 64,
                 {"Buffer Difference at offset 0x5:    \n", "Write Buffer at Offset 0x0:  " + Hex(5, "5a") + "\n",
                  "Read Buffer at Offset 0x0:  " + Hex(5, "5a") + "\n",
                  "Write Buffer at Offset 0x5:  " + Hex(16, "5a") + "\n",
                  "Read Buffer at Offset 0x5:   a5" + Hex(15, "5a") + "\n"}},
        DumpCase{"At60Of64", 64, {60}, 64,
                 {"Buffer Difference at offset 0x3c:    \n", "Write Buffer at Offset 0x2c:  " + Hex(16, "5a") + "\n",
                  "Read Buffer at Offset 0x2c:  " + Hex(16, "5a") + "\n",
                  "Write Buffer at Offset 0x3c:  " + Hex(4, "5a") + "\n",
                  "Read Buffer at Offset 0x3c:   a5" + Hex(3, "5a") + "\n"}},
        // A compare length past the buffer is cut to the buffer.
        DumpCase{"CompareCutToTheBuffer", 8, {7}, 64,
                 {"Buffer Difference at offset 0x7:    \n", "Write Buffer at Offset 0x0:  " + Hex(7, "5a") + "\n",
                  "Read Buffer at Offset 0x0:  " + Hex(7, "5a") + "\n", "Write Buffer at Offset 0x7:   5a\n",
                  "Read Buffer at Offset 0x7:   a5\n"}}),
    [](const testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

// The compare covers offsets 0 to 39, so the changed byte at 40 is the first one outside it.
// Finding nothing is reported as an internal test error, yet at information level, 0x04000000.
TEST_F(LoopbackLogTest, EqualBuffersGiveOneInformationLine) {
  std::vector<uint8_t> bytes(64, 7);
  std::vector<uint8_t> other = bytes;
  other[40] = 8;  // beyond the compare length
  DumpBufferDifference(suite.get(), other.data(), bytes.data(), 40, 64);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], std::make_pair(0x04000000u, std::string("Internal Test error - no difference in data buffer detected\n")));
}

// The two buffers differ from the first byte, so a dump that ignored the missing suite or the
// missing read buffer would have something to log.
TEST_F(LoopbackLogTest, NoLoggerNoLines) {
  std::vector<uint8_t> a(16, 1), b(16, 2);
  DumpBufferDifference(nullptr, a.data(), b.data(), 16, 16);
  DumpBufferDifference(suite.get(), nullptr, b.data(), 16, 16);
  EXPECT_TRUE(Lines().empty());
}

// Text is not treated as a full format string: "%%" becomes "%", while "%d" and a trailing single
// "%" stay as they are, so no argument is ever looked for. A null text still logs a line, an empty
// one.
TEST_F(LoopbackLogTest, SuiteTextReadsADoubledPercentAsOne) {
  EXPECT_NE(LogSuiteText(kLevelInfo, "100%% done\n"), kNothingLogged);
  LogSuiteText(kLevelError, "%d has no argument%");
  LogSuiteText(kLevelInfo, nullptr);
  ASSERT_EQ(Lines().size(), 3u);
  EXPECT_EQ(Lines()[0], std::make_pair(0x04000000u, std::string("100% done\n")));
  EXPECT_EQ(Lines()[1], std::make_pair(0x20000000u, std::string("%d has no argument%")));
  EXPECT_EQ(Lines()[2].second, "");
  // The function finds its logger through the current suite. Without one it returns
  // kNothingLogged, the value the first call of this test must not return.
  SetCurrentSuite(nullptr);
  EXPECT_EQ(LogSuiteText(kLevelInfo, "gone"), kNothingLogged);
}

// The null call adds no line, so the count stays at one.
TEST_F(LoopbackLogTest, EmbeddedHubAllowanceLine) {
  LogEmbeddedHsHubAllowance(suite->GetLogger());
  LogEmbeddedHsHubAllowance(nullptr);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], std::make_pair(0x04000000u, std::string("Allowing for embedded HS hub\n")));
}

// ---- the device requirement's attempts ----

// F find, M MUTT switch, A the operator asked, E enumeration.
struct RequirementScript {
  // One entry is used up by each search, including the searches after a MUTT switch.
  std::vector<bool> finds;    // what each find gives (then nothing)
  std::vector<bool> mutts;    // what each MUTT switch gives (then false)
  std::vector<bool> answers;  // the operator's answers (then Abort Test)
  // When false, the switch must not be tried even if mutts holds a true.
  bool mayUseMutt = true;
};

// Runs RunDeviceRequirement on scripted callbacks, each of which appends its letter to the trace
// before it answers. The trace therefore records the order of the calls, and the first member of
// the result tells whether a device came back.
std::pair<bool, std::string> RunRequirement(const RequirementScript& s) {
  std::string trace;
  size_t find = 0, mutt = 0, answer = 0;
  // Only the address of this char matters, as a non-null result. No CTestDevice lives there, so
  // nothing on this path may dereference it.
  static char device;
  DEVICE_REQUIREMENT r;
  r.prompt = "Test requires Hub Depth 1 and High Speed Test Device";
  r.mayUseMutt = s.mayUseMutt;
  r.find = [&]() -> CTestDevice* {
    trace += 'F';
    // A search past the end of the script finds nothing, so a case lists only the searches up to
    // its last success.
    const bool found = find < s.finds.size() && s.finds[find];
    ++find;
    return found ? reinterpret_cast<CTestDevice*>(&device) : nullptr;
  };
  r.switchMutt = [&] {
    trace += 'M';
    // The index moves only while entries are left, because && skips the increment once the script
    // is used up. Later calls give false.
    return mutt < s.mutts.size() && s.mutts[mutt++];
  };
  r.askTryAgain = [&](const std::string& text) {
    // The prompt must reach the operator unchanged.
    EXPECT_EQ(text, "Test requires Hub Depth 1 and High Speed Test Device");
    trace += 'A';
    return answer < s.answers.size() && s.answers[answer++];
  };
  r.enumerate = [&] { trace += 'E'; };
  return {RunDeviceRequirement(r) != nullptr, trace};
}

struct RequirementCase {
  const char* name;
  RequirementScript script;
  bool found;
  const char* trace;
};

class DeviceRequirementTest : public testing::TestWithParam<RequirementCase> {};

// A failed search tries the MUTT switch. If that works, the devices are enumerated and searched
// again at once: "FMEF". If not, or if the device is still missing, the operator is asked, and a
// yes leads to another enumeration and search.
TEST_P(DeviceRequirementTest, AttemptsInOrder) {
  const auto [found, trace] = RunRequirement(GetParam().script);
  EXPECT_EQ(found, GetParam().found);
  EXPECT_EQ(trace, GetParam().trace);
}

// ThreeAttempts shows the limit: after the third search and switch fail, the run ends without a
// question, so the third scripted yes is never used. NoMuttAtLowSpeed scripts a working switch,
// but its trace "FAEFA" has no M, and the second answer, a no, ends the run.
INSTANTIATE_TEST_SUITE_P(
    Attempts, DeviceRequirementTest,
    testing::Values(RequirementCase{"FoundAtOnce", {{true}, {}, {}}, true, "F"},
                    RequirementCase{"MuttSwitched", {{false, true}, {true}, {}}, true, "FMEF"},
                    RequirementCase{"MuttSwitchedButGone", {{false, false, true}, {true}, {true}}, true, "FMEFAEF"},
                    RequirementCase{"AbortAfterFirst", {{}, {}, {false}}, false, "FMA"},
                    RequirementCase{"ThreeAttempts", {{}, {}, {true, true, true}}, false, "FMAEFMAEFM"},
                    RequirementCase{"FoundOnTheThird", {{false, false, true}, {}, {true, true}}, true, "FMAEFMAEF"},
                    RequirementCase{"NoMuttAtLowSpeed", {{}, {true}, {true, false}, false}, false, "FAEFA"}),
    [](const testing::TestParamInfo<RequirementCase>& info) { return std::string(info.param.name); });

// The null device is noticed after the announcement, so the information line with the speed name
// comes before the error line. Speed 3 appears as "Super", the name from the speed table.
TEST_F(LoopbackLogTest, OnlyATestDeviceCanChangeItsSpeed) {
  EXPECT_FALSE(ChangeSuperMuttSpeed(suite.get(), nullptr, 3));
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_EQ(Lines()[0], std::make_pair(0x04000000u, std::string("Changing SuperMUTT device speed to Super\n")));
  EXPECT_EQ(Lines()[1], std::make_pair(0x20000000u, std::string("Internal error - this is not a compliance device.\n")));
}

// False is the answer that ends a requirement at once, as the trace "FMA" shows. A null suite and
// a suite with nobody to answer both give it, so an unattended run does not go on retrying.
TEST_F(LoopbackLogTest, WithoutAnOperatorTheAnswerIsAbort) {
  EXPECT_FALSE(AskTryAgainOrAbort(nullptr, "Test requires Low Speed Test Device"));
  EXPECT_FALSE(AskTryAgainOrAbort(suite.get(), "Test requires Low Speed Test Device"));
}

// A suite without test services has no device and no MUTT to switch: each
// requirement searches once, says so once, and ends at the unanswered prompt.
TEST_F(LoopbackLogTest, WithoutTestServicesARequirementSearchesOnce) {
  // Both requirements log the same single line, so the expected list is shared. Speed 2 is the
  // high speed of the line's text.
  const std::vector<std::pair<TEST_STATUS, std::string>> highNotFound{
      {0x04000000u, "High speed Orvane Compliance device not found\n"}};
  EXPECT_EQ(RequireTestDevice(suite.get(), 2), nullptr);
  EXPECT_EQ(Lines(), highNotFound);
  // Without this the second comparison would also see the line of the first requirement.
  log->lines.clear();
  EXPECT_EQ(RequireTestDeviceBehindHubs(suite.get(), 2, 1), nullptr);
  EXPECT_EQ(Lines(), highNotFound);
}

// ---- the control loop-back sweep against a stand-in device ----

// Keeps what was written, gives it back on a read (changed where a case
// says), and records every call.
class StandInDevice {
 public:
  // Records the request only. The bytes of writes are kept in stored and writtenByLength.
  struct Transfer {
    uint16_t length;
    // 0 is a write to the device, 1 a read from it.
    uint8_t direction;
    uint32_t options;
  };
  std::vector<Transfer> transfers;
  std::vector<uint16_t> sizesSet;
  std::map<uint16_t, std::vector<uint8_t>> writtenByLength;  // the last write of each length
  std::vector<uint8_t> stored;
  // Faults: the n-th (from 1) call of a kind gives this code.
  std::map<size_t, RETURN_CODE> writeFails, readFails, sizeFails;
  std::optional<uint16_t> corruptAt;  // a read of more bytes comes back with this byte changed
  // The default 0 means no abort: updates is raised before the comparison, so it is at least 1
  // there.
  size_t abortAtUpdate = 0;           // the n-th update reports the operator's abort
  size_t updates = 0;

  CONTROL_LOOPBACK_SERVICES Services(const KXHelper* helper) {
    CONTROL_LOOPBACK_SERVICES s;
    s.helper = helper;
    s.transfer = [this](uint16_t length, uint8_t* buffer, uint8_t direction, uint32_t options) {
      // Recorded before counting, so n includes the current transfer and starts at 1. Writes and
      // reads are counted apart: key 3 in writeFails is the third write, however many reads lie
      // between.
      transfers.push_back({length, direction, options});
      const size_t n = std::count_if(transfers.begin(), transfers.end(),
                                     [direction](const Transfer& t) { return t.direction == direction; });
      const auto& fails = direction == 0 ? writeFails : readFails;
      // A faulted call returns before any data moves: a failed write leaves stored as it was, and
      // a failed read leaves the caller's buffer untouched.
      if (auto f = fails.find(n); f != fails.end()) return f->second;
      if (direction == 0) {
        stored.assign(buffer, buffer + length);
        writtenByLength[length] = stored;
        return RETURN_CODE{0};
      }
      // Copies no more than the last write left behind. If the read is longer, the rest of the
      // buffer keeps what the caller had in it.
      std::copy_n(stored.begin(), std::min<size_t>(length, stored.size()), buffer);
      // XOR with 0xFF flips all the bits, so the byte differs from what was written whatever its
      // value: 0x05 comes back as 0xFA. Reads too short to contain the offset stay correct.
      if (corruptAt && *corruptAt < length) buffer[*corruptAt] ^= 0xFF;
      return RETURN_CODE{0};
    };
    s.setMaxPacketSize = [this](uint16_t size) {
      sizesSet.push_back(size);
      if (auto f = sizeFails.find(sizesSet.size()); f != sizeFails.end()) return f->second;
      return RETURN_CODE{0};
    };
    s.update = [this] {
      ++updates;
      // 0x90000000 has bit 31 set, so it counts as a failure, and bit 28, which folds to the abort
      // status.
      return updates == abortAtUpdate ? static_cast<RETURN_CODE>(0x90000000u) : RETURN_CODE{0};
    };
    return s;
  }
  size_t Count(uint8_t direction) const {
    return std::count_if(transfers.begin(), transfers.end(),
                         [direction](const Transfer& t) { return t.direction == direction; });
  }
};

struct SweepCase {
  int32_t speed;
  // Write and read pairs over both methods together.
  size_t pairs;
  // The packet sizes passed to setMaxPacketSize, in order, over both methods.
  std::vector<uint16_t> sizes;
};

class ControlSweepSpeedTest : public LoopbackLogTest, public testing::WithParamInterface<SweepCase> {};

TEST_P(ControlSweepSpeedTest, EveryLengthOfEverySizeWithBothMethods) {
  const SweepCase& c = GetParam();
  StandInDevice device;
  EXPECT_TRUE(IsSuccessCode(ControlLoopbackSweep(device.Services(suite.get()), c.speed)));
  EXPECT_EQ(device.Count(0), c.pairs);
  EXPECT_EQ(device.Count(1), c.pairs);
  EXPECT_EQ(device.sizesSet, c.sizes);
  // Each write is followed by its read of the same length; the first half
  // runs with Event Data, the second with IOC.
  for (size_t i = 0; i < device.transfers.size(); ++i) {
    const auto& t = device.transfers[i];
    EXPECT_EQ(t.direction, i % 2);
    // Both methods make the same number of transfers, so the midpoint of the record is where Event
    // Data (0x10) gives way to IOC (0x20).
    EXPECT_EQ(t.options, i < device.transfers.size() / 2 ? 0x10u : 0x20u) << i;
    if (i % 2 == 1) { EXPECT_EQ(t.length, device.transfers[i - 1].length); }
  }
  EXPECT_EQ(device.transfers.front().length, 1u);
  for (const auto& [status, text] : Lines()) EXPECT_EQ(status, 0x04000000u) << text;
}

// The pair counts are twice the lengths covered. Low speed runs 1 to 8, so 16; high speed 1 to 64,
// so 128; both super speeds 1 to 512, so 1024. Full speed runs four sizes per method, 8 + 16 + 32
// + 64 = 120, so 240. Its first size, 8, is never passed to setMaxPacketSize, so each method sets
// only 16, 32 and 64.
INSTANTIATE_TEST_SUITE_P(Speeds, ControlSweepSpeedTest,
                         testing::Values(SweepCase{0, 16, {}}, SweepCase{1, 240, {16, 32, 64, 16, 32, 64}},
                                         SweepCase{2, 128, {}}, SweepCase{3, 1024, {}}, SweepCase{4, 1024, {}}));

// The fill value is the low byte of the length: 200 gives 0xC8, 256 wraps to 0 and 511 gives 0xFF.
// The map keeps the last write of a length, so what is checked here comes from the second method.
TEST_F(LoopbackLogTest, ControlSweepFillsEachLengthWithItsOwnValue) {
  StandInDevice device;
  ControlLoopbackSweep(device.Services(suite.get()), 3);
  // The size is asserted first because all_of is true for an empty range, and operator[] would
  // create an empty entry for a length that was never written.
  ASSERT_EQ(device.writtenByLength[200].size(), 200u);
  EXPECT_TRUE(std::all_of(device.writtenByLength[200].begin(), device.writtenByLength[200].end(),
                          [](uint8_t b) { return b == 0xC8; }));
  ASSERT_EQ(device.writtenByLength[256].size(), 256u);
  EXPECT_TRUE(std::all_of(device.writtenByLength[256].begin(), device.writtenByLength[256].end(),
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(device.writtenByLength[1], std::vector<uint8_t>{1});
  EXPECT_EQ(device.writtenByLength[511], std::vector<uint8_t>(511, 0xFF));
}

// One line per size and method, with the sizes inside the method. Size 8 gets its line too,
// although it is not set on the device.
TEST_F(LoopbackLogTest, ControlSweepLogsEachSizeAndMethod) {
  StandInDevice device;
  ControlLoopbackSweep(device.Services(suite.get()), 1);
  std::vector<std::string> texts;
  for (const auto& [status, text] : Lines()) texts.push_back(text);
  std::vector<std::string> expected;
  for (const char* method : {"Event Data", "IOC"})
    for (int size : {8, 16, 32, 64})
      expected.push_back("Control Loopback  DeviceSpeed[Full]  TransfersSize[1 to " + std::to_string(size) +
                         "]  iterations[10]  Method[" + method + "]\n");
  EXPECT_EQ(texts, expected);
}

struct SweepFaultCase {
  const char* name;
  int32_t speed;
  // Keys count calls of one kind across both methods. At high speed a method makes 64 reads, so
  // read 66 is the second read of the IOC half, which is why that case reports a length of 2.
  std::map<size_t, RETURN_CODE> writeFails, readFails, sizeFails;
  // With offset 4 the lengths 1 to 4 come back intact, and length 5 is the first to show the
  // change, so five writes are made.
  std::optional<uint16_t> corruptAt;
  // The sweep calls update once before each pair. An abort at update 1 leaves no writes, and one
  // at update 10 leaves nine.
  size_t abortAtUpdate;
  // A transfer or size fault comes back as its own code. A changed read gives 0x80000000, and both
  // an operator abort and an invalid speed give 0x90000000.
  uint32_t result;
  // The failing write is counted as well. When size 32 is refused in the first method, 8 + 16
  // writes are done and the second method adds one. When its size 16 is refused, the first
  // method's 120 and the 8 of size 8 are done.
  size_t writes;                   // writes made
  std::vector<std::pair<TEST_STATUS, std::string>> lines;  // the lines that are not information
};

class ControlSweepFaultTest : public LoopbackLogTest, public testing::WithParamInterface<SweepFaultCase> {};

// Runs one sweep with the case's faults and checks three things together: the code returned, how
// far the sweep got, and what it logged besides information lines.
TEST_P(ControlSweepFaultTest, EndsWithItsCodeAndLines) {
  const SweepFaultCase& c = GetParam();
  StandInDevice device;
  device.writeFails = c.writeFails;
  device.readFails = c.readFails;
  device.sizeFails = c.sizeFails;
  device.corruptAt = c.corruptAt;
  device.abortAtUpdate = c.abortAtUpdate;
  EXPECT_EQ(static_cast<uint32_t>(ControlLoopbackSweep(device.Services(suite.get()), c.speed)), c.result);
  EXPECT_EQ(device.Count(0), c.writes);
  std::vector<std::pair<TEST_STATUS, std::string>> problems;
  for (const auto& line : Lines())
    if (line.first != 0x04000000u) problems.push_back(line);
  EXPECT_EQ(problems, c.lines);
}

// Both codes have bit 31 set, so the sweep takes them as failures. Their log texts differ: this
// one reads "Stall error", the next "Evaluate context error".
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
constexpr RETURN_CODE kNoSize = static_cast<RETURN_CODE>(0x8000700Au);

// Speeds outside 0 to 4 end before any transfer, with zero writes and one abort line that names
// the speed.
INSTANTIATE_TEST_SUITE_P(
    Faults, ControlSweepFaultTest,
    testing::Values(
        SweepFaultCase{"WriteFails", 2, {{3, kStall}}, {}, {}, {}, 0, 0x80004008u, 3,
                       {{0x20000000u, "Loopback write of 3(0x00000003) bytes failed.  (Stall error)[0x80004008]\n"}}},
        SweepFaultCase{"ReadFails", 2, {}, {{66, kStall}}, {}, {}, 0, 0x80004008u, 66,
                       {{0x20000000u, "Loopback read of 2(0x00000002) bytes failed.  (Stall error)[0x80004008]\n"}}},
        SweepFaultCase{"ReadComesBackChanged", 0, {}, {}, {}, 4, 0, 0x80000000u, 5,
                       {{0x20000000u, "Loopback write/read buffer compare failure\n"},
                        {0x20000000u, "Buffer Difference at offset 0x4:    \n"},
                        {0x20000000u, "Write Buffer at Offset 0x0:   05 05 05 05\n"},
                        {0x20000000u, "Read Buffer at Offset 0x0:   05 05 05 05\n"},
                        {0x20000000u, "Write Buffer at Offset 0x4:   05 05 05 05\n"},
                        {0x20000000u, "Read Buffer at Offset 0x4:   fa 00 00 00\n"}}},
        // A size refused in the first method: its other sizes are skipped,
        // and the second method's first write reports the code.
        SweepFaultCase{"SizeRefusedInTheFirstMethod", 1, {}, {}, {{2, kNoSize}}, {}, 0, 0x8000700Au, 8 + 16 + 1,
                       {{0x80000000u, "Cannot set MaxPacketSize to 32 for EP0\n"},
                        {0x20000000u, "Loopback write of 1(0x00000001) bytes failed.  (Evaluate context error)[0x8000700a]\n"}}},
        // Refused in the second method: the rest of it is skipped and the
        // body returns the code.
        SweepFaultCase{"SizeRefusedInTheSecondMethod", 1, {}, {}, {{4, kNoSize}}, {}, 0, 0x8000700Au,
                       120 + 8, {{0x80000000u, "Cannot set MaxPacketSize to 16 for EP0\n"}}},
        SweepFaultCase{"OperatorAbortsAtTheFirstTransfer", 2, {}, {}, {}, {}, 1, 0x90000000u, 0,
                       {{0x40000000u, "User aborted the test early.  Must run again.\n"}}},
        SweepFaultCase{"OperatorAbortsLater", 2, {}, {}, {}, {}, 10, 0x90000000u, 9,
                       {{0x40000000u, "User aborted the test early.  Must run again.\n"}}},
        SweepFaultCase{"SpeedFive", 5, {}, {}, {}, {}, 0, 0x90000000u, 0,
                       {{0x40000000u, "Internal test error:  Invalid device speed(5) in control loopback\n"}}},
        SweepFaultCase{"SpeedSeven", 7, {}, {}, {}, {}, 0, 0x90000000u, 0,
                       {{0x40000000u, "Internal test error:  Invalid device speed(7) in control loopback\n"}}},
        SweepFaultCase{"SpeedMinusOne", -1, {}, {}, {}, {}, 0, 0x90000000u, 0,
                       {{0x40000000u, "Internal test error:  Invalid device speed(-1) in control loopback\n"}}}),
    [](const testing::TestParamInfo<SweepFaultCase>& info) { return std::string(info.param.name); });

// The two codes tell the checks apart. A speed outside 0 to 4 gives 0x90000000 and an abort line
// even though this suite has no device either, so the speed must be looked at first. A valid speed
// gets as far as the device search and gives 0x80000000.
TEST_F(LoopbackLogTest, ControlLoopbackRunChecksTheSpeedBeforeTheDevice) {
  for (int32_t speed : {5, 7, -1}) {
    // Each round checks for exactly one line, so the lines of the round before must go.
    log->lines.clear();
    EXPECT_EQ(static_cast<uint32_t>(ControlLoopbackRun(suite.get(), speed)), 0x90000000u) << speed;
    ASSERT_EQ(Lines().size(), 1u) << speed;
    EXPECT_EQ(Lines()[0], std::make_pair(0x40000000u, "Internal test error:  Invalid device speed(" +
                                                          std::to_string(speed) + ") in control loopback\n"));
  }
  // A suite without test services has no device of any speed.
  for (int32_t speed : {0, 1, 2, 3, 4}) {
    log->lines.clear();
    EXPECT_EQ(static_cast<uint32_t>(ControlLoopbackRun(suite.get(), speed)), 0x80000000u) << speed;
    ASSERT_EQ(Lines().size(), 1u) << speed;
    EXPECT_EQ(Lines()[0], std::make_pair(0x80000000u, std::string("Can't find device for control loopback\n")));
  }
}

// The fields are joined with OR, so a single nonzero field makes the result nonzero. The same
// empty identity then serves for a null suite, where ReEnumerateAll returns null.
TEST(LoopbackIdentityTest, NoDeviceHasAnAllZeroIdentity) {
  const TEST_DEVICE_IDENTITY none = TestDeviceIdentityOf(nullptr);
  EXPECT_EQ(none.idVendor | none.idProduct | none.iSerialNumber | none.ParentHubAddress | none.ParentHubPort |
                none.RouteString | none.RootPortNumber,
            0u);
  EXPECT_EQ(ReEnumerateAll(nullptr, 0, 1, none), nullptr);
}

// ---- the export pattern ----

// A suite whose validation a case sets, keeping the status each test was
// stopped with.
class ValidatedSuite : public CXHCITestSuite {
 public:
  // Success by default, so a case that does not care about validation runs its body.
  TEST_STATUS validation = TEST_STATUS_SUCCESS;
  std::vector<TEST_STATUS> stopped;
  TEST_STATUS ValidatePointers() override { return validation; }
  // Returns the status unchanged and does not call the base class. The status an export returns
  // can therefore be compared with the one recorded here, and an empty list proves that no test
  // was completed.
  TEST_STATUS CompleteTest(TEST_STATUS status) override {
    stopped.push_back(status);
    return status;
  }
};

// Starting a test rests a second after its header: on logical time, so that
// the cases cost no real time.
class LoopbackExportTest : public testing::Test {
 protected:
  // Virtual time is switched on before anything can start a test. The suite is made current as
  // well because LogSuiteText finds its logger that way.
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    suite = std::make_unique<ValidatedSuite>();
    log = new CaptureLogger;
    suite->LoggerSlot() = log;
    suite->BindLoggerAndInput();
    SetCurrentSuite(suite.get());
  }
  void TearDown() override {
    // Cleared before the suite is destroyed, so that the current suite never points to a deleted
    // object.
    SetCurrentSuite(nullptr);
    suite.reset();
    // One case sets this value. Removing it after each case keeps it from reaching a later one
    // that reads the settings.
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "StopOnError");
    kx::platform::SetVirtualTimeForTesting(false);
  }
  // Calls RunLoopbackExport with a requirement that answers as told and with the given body,
  // counting the calls of each. The counters run on over several calls in one case.
  TEST_STATUS Run(std::function<RETURN_CODE()> body, bool device = true, bool readSettings = false) {
    return RunLoopbackExport(
        suite.get(), "TD 5.99 Loopback Export\n", readSettings,
        [this, device] {
          ++requirements;
          return device;
        },
        [this, body] {
          ++bodies;
          return body();
        });
  }
  // Searches the whole log, so after several runs it tells that at least one started, not which
  // one.
  bool Started() const { return log->All().find("Start time: ") != std::string::npos; }

  std::unique_ptr<ValidatedSuite> suite;
  CaptureLogger* log = nullptr;
  int requirements = 0;
  int bodies = 0;
};

// The mask takes the failure, abort and warning bits and bit 0, and only bit 0 may be set. Other
// bits of the status are left open. The recorded list shows that the test was completed exactly
// once, with the status returned.
TEST_F(LoopbackExportTest, AGoodBodyPasses) {
  const TEST_STATUS status = Run([] { return RETURN_CODE{0}; });
  EXPECT_EQ(status & 0xC8000001u, 1u);
  EXPECT_EQ(suite->stopped, std::vector<TEST_STATUS>{status});
  EXPECT_EQ(bodies, 1);
  EXPECT_TRUE(Started());
}

TEST_F(LoopbackExportTest, AFailedBodyFailsTheTest) {
  EXPECT_EQ(Run([] { return static_cast<RETURN_CODE>(0x80000000u); }) & 0x80000001u, 0x80000001u);
}

// Bit 28 of the code adds the abort bit to the failure, as in the fold cases: 0x90000000 becomes
// 0xC0000001.
TEST_F(LoopbackExportTest, AnAbortedBodyFailsAndAbortsTheTest) {
  EXPECT_EQ(Run([] { return static_cast<RETURN_CODE>(0x90000000u); }) & 0xC0000001u, 0xC0000001u);
}

// Nothing thrown may escape the export. A CXHCITestException carries its own status, here the
// abort bit, which must show up in the result; another standard exception counts as a failure, and
// its text is logged.
TEST_F(LoopbackExportTest, WhatLeavesTheBodyStillStopsTheTest) {
  EXPECT_EQ(Run([]() -> RETURN_CODE { throw CXHCITestException(0x40000000u); }) & 0x40000000u, 0x40000000u);
  EXPECT_EQ(Run([]() -> RETURN_CODE { throw std::runtime_error("broken"); }) & 0x80000001u, 0x80000001u);
  EXPECT_NE(log->All().find("std::exception - broken\n"), std::string::npos) << log->All();
}

// Besides plain success, these three values let the body run: warning without bit 0, information,
// and warning with bit 0. The suite is reused, so bodies grows by one for each.
TEST_F(LoopbackExportTest, AWarningValidationLetsTheTestRun) {
  suite->validation = 0x08000000u;
  Run([] { return RETURN_CODE{0}; });
  EXPECT_EQ(bodies, 1);
  suite->validation = 0x04000000u;
  Run([] { return RETURN_CODE{0}; });
  EXPECT_EQ(bodies, 2);
  suite->validation = 0x08000001u;
  Run([] { return RETURN_CODE{0}; });
  EXPECT_EQ(bodies, 3);
}

// The validation status comes back unchanged, and it is checked before the device requirement. A
// permitted bit is not enough: 0x84000000 contains the information bit and 0x08000002 the warning
// bit, yet both stop the export, and so does 0.
TEST_F(LoopbackExportTest, AFailedValidationStartsNothing) {
  for (TEST_STATUS validation : {0x40000000u, 0x40000001u, 0x80000001u, 0x84000000u, 0x08000002u, 0u, 2u}) {
    suite->validation = validation;
    EXPECT_EQ(Run([] { return RETURN_CODE{0}; }), validation) << std::hex << validation;
  }
  EXPECT_EQ(requirements, 0);
  EXPECT_EQ(bodies, 0);
  EXPECT_FALSE(Started());
  EXPECT_TRUE(suite->stopped.empty());
}

// The requirement comes after the validation but before the start header. A missing device
// therefore gives the abort status without a start line and without a completed test.
TEST_F(LoopbackExportTest, NoDeviceAbortsWithoutATest) {
  EXPECT_EQ(Run([] { return RETURN_CODE{0}; }, false), 0x40000000u);
  EXPECT_EQ(requirements, 1);
  EXPECT_EQ(bodies, 0);
  EXPECT_FALSE(Started());
  EXPECT_TRUE(suite->stopped.empty());
}

// The setting is already 1 during the first run, so the 0 afterwards shows that the export did not
// read it. Only the second run, with readSettings true, picks it up.
TEST_F(LoopbackExportTest, TheSettingsAreReadWhereTheExportSaysSo) {
  TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "StopOnError", 1);
  Run([] { return RETURN_CODE{0}; });
  EXPECT_EQ(suite->stopOnError, 0u);
  Run([] { return RETURN_CODE{0}; }, true, true);
  EXPECT_EQ(suite->stopOnError, 1u);
}

// The two results are of different kinds: the export returns a test status with the abort bit, the
// run a failing return code. Speed 1 is valid, so it is the missing suite that fails the second
// call.
TEST(LoopbackExportNullTest, NoSuiteAborts) {
  EXPECT_EQ(RunLoopbackExport(nullptr, "t", false, [] { return true; }, [] { return RETURN_CODE{0}; }), 0x40000000u);
  EXPECT_EQ(ControlLoopbackRun(nullptr, 1), static_cast<RETURN_CODE>(0x80000000u));
}

}  // namespace
