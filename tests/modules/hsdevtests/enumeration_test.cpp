// TD 9.16 over a stand-in port: the count lines and their plural, a failed
// iteration, a speed change that goes on, an operator abort, the full
// re-enumeration and the speed names after it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <hsdevtests/checks.h>

#include "ordered_log.h"

namespace enumeration_cases {

// Runs hsdev::RunEnumerationTest against a fake port and checks the log it leaves and the calls it
// makes. A case sets the fields of a FakeBus, Services() turns them into callbacks bound to that
// object, and the run writes its counters back into the same object, where the test reads them
// beside the log. The fake answers the speed by phase: before the first iteration, after each
// iteration, and after the full re-enumeration. Expected texts are spelled out in full, so a
// change of wording in the log fails here.
constexpr RETURN_CODE kNotFound = static_cast<RETURN_CODE>(0x8000800Au);
constexpr RETURN_CODE kNoDevice = static_cast<RETURN_CODE>(0x80007009u);
constexpr uint32_t kHigh = 2;
constexpr uint32_t kFull = 1;

// A device under test that comes back from each re-enumeration as the case
// says and records the iterations.
struct FakeBus {
  // Empty means the speed cannot be read even before the first iteration; the run then ends with
  // neither a port nor a full re-enumeration.
  std::optional<uint32_t> startSpeed = kHigh;
  bool portFound = true;
  std::optional<uint32_t> failAt;        // the re-enumeration that brings nothing back
  std::optional<uint32_t> speedLostAt;   // the iteration whose speed cannot be read
  std::optional<uint32_t> fullSpeedFrom; // iterations from this one on come back at full speed
  std::optional<uint32_t> abortAt;       // the operator aborts before this iteration
  RETURN_CODE fullResult = 0;
  bool foundAfterFull = true;
  std::optional<uint32_t> speedAfterFull;  // nothing: the starting speed
  bool speedLostAfterFull = false;         // the speed read after the full re-enumeration fails
  // Counts calls of reEnumerate, a failing one included, so it can be one above the number in the
  // count line: failAt = 3 gives 4 calls and "Enumerated 3 iterations."
  uint32_t iterations = 0;
  std::vector<uint32_t> progress;
  std::vector<std::string> bold;
  int fullReEnumerations = 0;
  int waits = 0;
  bool ended = false;
  bool afterFull = false;

  // The callbacks hold a pointer to this object, so it must outlive the services, and a copy made
  // afterwards would neither steer the run nor receive its records.
  hsdev::EnumerationTestServices Services() {
    hsdev::EnumerationTestServices s;
    // An empty optional equals no number, so without abortAt this stays false. With abortAt = 1 it
    // turns true once one re-enumeration has been made, hence "after 1 iteration".
    s.loop.abortRequested = [this] { return abortAt == iterations; };
    s.loop.progress = [this](uint32_t i) { progress.push_back(i); };
    s.loop.reEnumerate = [this](RETURN_CODE& code) {
      // The index is taken before the counter moves on, so it starts at 0, and the speed callback
      // finds the same iteration again at iterations - 1.
      const uint32_t i = iterations++;
      code = failAt == i ? kNoDevice : 0;
      return failAt != i;
    };
    s.loop.speed = [this]() -> std::optional<uint32_t> {
      // The afterFull checks come first because iterations keeps its last value: the settings of
      // the last iteration would otherwise answer for the final speed.
      if (afterFull && speedLostAfterFull) return std::nullopt;
      if (afterFull) return speedAfterFull ? speedAfterFull : startSpeed;
      if (iterations == 0) return startSpeed;
      const uint32_t i = iterations - 1;
      if (speedLostAt == i) return std::nullopt;
      // From the first iteration on the answer is kHigh or kFull whatever startSpeed holds, so a
      // case that starts at another speed would see a speed change.
      return fullSpeedFrom && i >= *fullSpeedFrom ? kFull : kHigh;
    };
    s.loop.codeText = [](RETURN_CODE) { return "No device"; };
    s.loop.endProgressLine = [this] { ended = true; };
    // A pause of 100 ms adds 1 and one of another length adds 1000, so waits == 3 can only mean
    // three pauses of 100 ms.
    s.loop.wait = [this](uint32_t ms) { waits += ms == 100 ? 1 : 1000; };
    s.findParentPort = [this] { return portFound; };
    s.boldLine = [this](const char* text) { bold.emplace_back(text); };
    s.reEnumerateAll = [this] {
      ++fullReEnumerations;
      afterFull = true;
      return fullResult;
    };
    s.deviceFound = [this] { return foundAfterFull; };
    s.statusText = [](RETURN_CODE) { return "<unknown status>"; };
    return s;
  }
};

struct EnumerationCase {
  const char* name;
  uint32_t count;
  FakeBus bus;
  // Null when the run must end before it counts anything; the test then checks that no line
  // mentions an iteration.
  const char* countLine;  // at info, or at abort after an operator abort
  std::vector<std::string> failLines;
  uint32_t iterations;     // re-enumerations through the port
  int fullReEnumerations;  // 0 or 1
};

// Starts from the defaults, so a case names just the fields it changes. A lambda passed here must
// have no captures, or it does not convert to the function pointer.
FakeBus Bus(void (*change)(FakeBus&)) {
  FakeBus b;
  change(b);
  return b;
}

// A loop that stops early still expects the full re-enumeration. SpeedUnreadableAtIndex1, for
// example, makes 2 port calls, counts 1 iteration, logs no fail line and then re-enumerates the
// whole tree once.
const EnumerationCase kCases[] = {
    {"CountZero", 0, {}, "Enumerated 0 iterations.", {}, 0, 1},
    {"CountOne", 1, {}, "Enumerated 1 iteration.", {}, 1, 1},
    {"CountTwo", 2, {}, "Enumerated 2 iterations.", {}, 2, 1},
    {"FailsAtIndex3", 10, Bus([](FakeBus& b) { b.failAt = 3; }), "Enumerated 3 iterations.",
     {"Enumeration failed at iteration 3 (No device)."}, 4, 1},
    {"SpeedUnreadableAtIndex1", 10, Bus([](FakeBus& b) { b.speedLostAt = 1; }), "Enumerated 1 iteration.", {}, 2, 1},
    // Full speed from iteration 2 on: one fail line each, the loop goes on.
    {"SpeedChangeGoesOn", 4, Bus([](FakeBus& b) { b.fullSpeedFrom = 2; }), "Enumerated 4 iterations.",
     {"At iteration 2, device enumerated at different speed: Full.",
      "At iteration 3, device enumerated at different speed: Full."},
     4, 1},
    {"OperatorAborts", 10, Bus([](FakeBus& b) { b.abortAt = 1; }), "User aborted test after 1 iteration.", {}, 1, 1},
    {"NotFoundAfterFull", 1, Bus([](FakeBus& b) { b.fullResult = kNotFound; b.foundAfterFull = false; }),
     "Enumerated 1 iteration.", {}, 1, 1},
    {"SlowerAfterFull", 1, Bus([](FakeBus& b) { b.speedAfterFull = kFull; }), "Enumerated 1 iteration.",
     {"After full re-enumeration, Device Under Test is not operating at its original speed.  (Expected speed: High "
      "Speed)"},
     1, 1},
    // No speed or no port at the start: nothing is enumerated at all.
    {"SpeedUnreadable", 5, Bus([](FakeBus& b) { b.startSpeed = std::nullopt; }), nullptr, {}, 0, 0},
    {"NoPort", 5, Bus([](FakeBus& b) { b.portFound = false; }), nullptr, {}, 0, 0},
};

class EnumerationTest : public testing::TestWithParam<EnumerationCase> {};

TEST_P(EnumerationTest, CountsAndRecovers) {
  // A copy, because the run writes into the bus and GetParam() returns a const reference.
  EnumerationCase c = GetParam();
  hsdevtest::OrderedLog log;
  hsdev::RunEnumerationTest(log, c.count, c.bus.Services());
  EXPECT_EQ(c.bus.iterations, c.iterations);
  EXPECT_EQ(c.bus.fullReEnumerations, c.fullReEnumerations);
  // The whole list is compared, so an extra, repeated or reordered failure breaks the case.
  // NotFoundAfterFull expects an empty list because its lines are logged at abort, not at fail.
  std::vector<std::string> fails;
  for (const ssdevtest::RecordedLine& line : log.lines)
    if (line.status == TEST_STATUS_FAIL) fails.push_back(line.text);
  EXPECT_EQ(fails, c.failLines);
  if (c.countLine != nullptr) {
    const ssdevtest::RecordedLine* line = log.Find(c.countLine);
    ASSERT_NE(line, nullptr) << c.countLine;
    EXPECT_EQ(line->status, c.bus.abortAt ? TEST_STATUS_ABORT : TEST_STATUS_INFO);
    EXPECT_TRUE(c.bus.ended);
  } else {
    EXPECT_EQ(log.CountContaining("iteration"), 0u);
  }
  EXPECT_TRUE(log.usb2.empty());
}

INSTANTIATE_TEST_SUITE_P(Buses, EnumerationTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EnumerationCase>& info) { return std::string(info.param.name); });

TEST(EnumerationLines, EveryIterationShowsProgressAndIsPaced) {
  FakeBus bus;
  hsdevtest::OrderedLog log;
  hsdev::RunEnumerationTest(log, 3, bus.Services());
  EXPECT_EQ(bus.progress, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(bus.waits, 3);
  EXPECT_EQ(bus.bold, std::vector<std::string>{"Beginning enumeration test with 3 enumerations.  This may take "
                                               "several minutes to complete."});
  EXPECT_TRUE(log.Has("Device speed is High."));
  EXPECT_TRUE(log.Has("Device tree re-enumerated."));
  EXPECT_TRUE(log.Has("Recovered Device Under Test after device tree re-enumeration."));
  EXPECT_TRUE(log.Has("Device speed of Device Under Test: High Speed."));
}

TEST(EnumerationLines, ADeviceNotFoundAfterTheFullReEnumerationIsReportedLost) {
  FakeBus bus = Bus([](FakeBus& b) { b.fullResult = kNotFound; b.foundAfterFull = false; });
  hsdevtest::OrderedLog log;
  hsdev::RunEnumerationTest(log, 1, bus.Services());
  const ssdevtest::RecordedLine* full = log.Find("Couldn't do full re-enumeration. (Status: <unknown status> (0x8000800A))");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->status, TEST_STATUS_ABORT);
  const ssdevtest::RecordedLine* lost = log.Find("Couldn't recover Device Under Test after device tree re-enumeration.");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->status, TEST_STATUS_ABORT);
  EXPECT_FALSE(log.Has("Recovered Device Under Test after device tree re-enumeration."));
}

TEST(EnumerationLines, TheSpeedAfterTheFullReEnumerationIsAnErrorWhenItDiffers) {
  // Speed 9 has no name and differs from the starting 2. With a count of 0 no iteration runs, so
  // the speed comes from the full re-enumeration alone.
  FakeBus bus = Bus([](FakeBus& b) { b.speedAfterFull = 9; });
  hsdevtest::OrderedLog log;
  hsdev::RunEnumerationTest(log, 0, bus.Services());
  const ssdevtest::RecordedLine* speed = log.Find("Device speed of Device Under Test: unknown speed.");
  ASSERT_NE(speed, nullptr);
  EXPECT_EQ(speed->status, TEST_STATUS_ERROR);
}

// A speed that cannot be read after the full re-enumeration is said so at
// abort, and no speed is named or judged.
TEST(EnumerationLines, ASpeedUnreadAfterTheFullReEnumerationIsAnAbortLine) {
  FakeBus bus = Bus([](FakeBus& b) { b.speedLostAfterFull = true; });
  hsdevtest::OrderedLog log;
  hsdev::RunEnumerationTest(log, 1, bus.Services());
  const ssdevtest::RecordedLine* lost = log.Find("Couldn't get speed of device.");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->status, TEST_STATUS_ABORT);
  EXPECT_EQ(log.CountContaining("Device speed of Device Under Test"), 0u);
}

struct SpeedNameCase {
  uint32_t speed;
  const char* shortName;
};

class ShortSpeedNameTest : public testing::TestWithParam<SpeedNameCase> {};

TEST_P(ShortSpeedNameTest, NamesLowFullAndElseHigh) {
  EXPECT_STREQ(hsdev::ShortSpeedName(GetParam().speed), GetParam().shortName);
}

// Values above 2 fall back to High here, whereas the line after the full re-enumeration calls
// speed 9 unknown.
INSTANTIATE_TEST_SUITE_P(Speeds, ShortSpeedNameTest,
                         testing::Values(SpeedNameCase{0, "Low"}, SpeedNameCase{1, "Full"}, SpeedNameCase{2, "High"},
                                         SpeedNameCase{3, "High"}, SpeedNameCase{7, "High"}));

}  // namespace enumeration_cases
