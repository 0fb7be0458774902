// The enumeration loop of TD 9.16 and the port wait, USB 2 speed and route
// string of TD 9.23, driven by stand-ins for the port and the services.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <rigservices/port.h>
#include <ssdevtests/reset_checks.h>

#include "recording_log.h"

namespace {

using namespace ssdevtest;

// ---- the connect wait ----

// A port whose connection and enable bits follow a script: `connectAtPoll`
// is the status read from which the connection shows; a reset enables it
// when `resetEnables` says so.
class ScriptedPort : public CPort {
 public:
  // The base class gets port number 7, which is the number the log-line test expects to read back
  // in "Port 7 ...".
  ScriptedPort(uint32_t connectAtPoll, bool enabledAtConnect, bool resetEnables)
      : CPort(7), connectAtPoll_(connectAtPoll), enabled_(enabledAtConnect), resetEnables_(resetEnables) {}

  uint32_t resets = 0;

  // Both overloads share one script, so the wait sees the same bits and poll count whichever one
  // it calls.
  RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector, void*) override {
    return GetPortStatusBitState(selector);
  }
  // Only reads of the connection bit advance the script, and the count goes up before the
  // comparison: a `connectAtPoll` of 1 shows the connection on the very first read, 3 on the
  // third. Once it shows, it stays. Enable reads leave the count alone, and any other selector
  // answers unknown.
  RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector) override {
    if (selector == portfeature::kConnection) return ++polls_ >= connectAtPoll_ ? rigservices::kBitSet : rigservices::kBitClear;
    if (selector == portfeature::kEnable) return enabled_ ? rigservices::kBitSet : rigservices::kBitClear;
    return rigservices::kBitUnknown;
  }
  // The reset reports success even when it leaves the port disabled, so a caller learns that the
  // reset did not help only by reading the enable bit again.
  RETURN_CODE Reset(bool) override {
    ++resets;
    if (resetEnables_) enabled_ = true;
    return 0;
  }
  // High speed is reported whatever state the port is in. A speed variable left unchanged
  // therefore means the wait did not store a speed, not that the port had none to give.
  _USB_DEVICE_SPEED GetDeviceSpeed() override { return UsbHighSpeed; }
  // The remaining overrides are inert: the feature calls return 0 without touching the scripted
  // bits, and re-enumeration yields no device.
  RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR, unsigned char, unsigned char, unsigned char*) override {
    return 0;
  }
  RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR, tagTS_TEST_MODE_SELECTOR,
                             tagTS_PORT_INDICATOR_MODE) override {
    return 0;
  }
  RETURN_CODE ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR, unsigned short, void*) override { return 0; }
  RETURN_CODE ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR, unsigned char) override { return 0; }
  CDevice* ReEnumerate(bool, RETURN_CODE*, bool, bool) override { return nullptr; }

 private:
  uint32_t polls_ = 0;
  uint32_t connectAtPoll_;
  bool enabled_;
  bool resetEnables_;
};

// Serves as a poll number or iteration index that no case reaches, here and in the enumeration
// loop cases below.
constexpr uint32_t kNever = 0xFFFFFFFF;
// A marker that differs from every speed value used in these tests, so a case can tell "left
// alone" from any speed written.
constexpr uint32_t kUntouched = 0xEE;

struct WaitCase {
  // Becomes part of the generated test name, where GoogleTest accepts only letters, digits and
  // underscores, so it must hold no spaces.
  const char* name;
  uint32_t connectAtPoll;
  bool enabledAtConnect;
  bool resetEnables;
  RETURN_CODE result;
  uint32_t speed;   // what the wait leaves in the speed variable
  uint32_t resets;
  uint32_t waitedMs;
};

class PortConnectWaitTest : public testing::TestWithParam<WaitCase> {};

TEST_P(PortConnectWaitTest, EndsAsTheTestExpects) {
  const WaitCase& c = GetParam();
  ScriptedPort port(c.connectAtPoll, c.enabledAtConnect, c.resetEnables);
  RecordingLog log;
  uint32_t speed = kUntouched;
  // The wait gets its delay as a callback. This one only adds up the milliseconds, so the total
  // can be checked exactly and the cases run without real delays.
  uint32_t waited = 0;
  const RETURN_CODE result =
      ssdev::WaitForPortConnectAndEnable(log, port, speed, [&waited](uint32_t ms) { waited += ms; });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(speed, c.speed);
  EXPECT_EQ(port.resets, c.resets);
  EXPECT_EQ(waited, c.waitedMs);
}

// Each further pass costs 100 ms: connecting on the third poll instead of the first raises the
// expected total from 200 to 400 ms, and the one pass that follows a successful reset raises it to
// 300.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortConnectWaitTest,
    testing::Values(
        WaitCase{"EnabledAtOnce", 1, true, false, 0, UsbHighSpeed, 0, 200},
        WaitCase{"ResetEnables", 1, false, true, 0, UsbHighSpeed, 1, 300},
        // Connected but never enabled: one reset, and the wait still ends
        // with 0 a pass later, the speed variable as it was.
        WaitCase{"ResetDoesNotEnable", 1, false, false, 0, kUntouched, 1, 400},
        WaitCase{"ConnectsOnTheThirdPass", 3, true, false, 0, UsbHighSpeed, 0, 400},
        // 51 passes of 100 ms after the first 100 ms, then a failure.
        WaitCase{"NeverConnects", kNever, false, false, static_cast<RETURN_CODE>(0x80000000u), kUntouched, 0, 5100}),
    [](const testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

// Connected at once but not enabled until reset, this port takes the wait through its reset
// branch, so a single run must log all three lines.
TEST(PortConnectWaitLinesTest, NameThePortAndTheReset) {
  ScriptedPort port(1, false, true);
  RecordingLog log;
  uint32_t speed = 0;
  ssdev::WaitForPortConnectAndEnable(log, port, speed, [](uint32_t) {});
  EXPECT_TRUE(log.Has("\tPort 7 Connect bit set\n"));
  EXPECT_TRUE(log.Has("\tPort 7 Resetting device because enable bit was not set\n"));
  EXPECT_TRUE(log.Has("\tPort 7 Both Connect and Enable bits set.\n"));
  EXPECT_TRUE(log.OnlyInfo());
}

// ---- the USB 2 speed and the route string ----

struct SpeedsCase {
  uint16_t speedsSupported;
  // Empty means that no USB 2 speed is offered. It has to differ from 0, which is a valid result
  // when bit 0 is the highest USB 2 bit set.
  std::optional<uint32_t> highest;
};

class HighestUsb2SpeedTest : public testing::TestWithParam<SpeedsCase> {};

TEST_P(HighestUsb2SpeedTest, TakesTheFastestUsb2Bit) {
  EXPECT_EQ(ssdev::HighestUsb2Speed(GetParam().speedsSupported), GetParam().highest);
}

// The result is the number of the highest bit set among bits 0 to 2; bit 3 is ignored. 0x000A has
// bits 3 and 1 set and gives 1, while 0x0008 has bit 3 alone and gives no speed.
INSTANTIATE_TEST_SUITE_P(Cases, HighestUsb2SpeedTest,
                         testing::Values(SpeedsCase{0x000E, 2u}, SpeedsCase{0x000F, 2u}, SpeedsCase{0x000A, 1u},
                                         SpeedsCase{0x0009, 0u}, SpeedsCase{0x0008, std::nullopt},
                                         SpeedsCase{0x0000, std::nullopt}));

TEST(Usb2RouteStringTest, PutsThePortAtTheHubsTier) {
  EXPECT_EQ(ssdev::Usb2RouteString(0, 3, 0), 0x3u) << "a hub on a root port";
  // Each tier takes one hex digit, the lowest first: port 4 at tier 1 is 4 << 4, which joined to
  // the hub's 0x2 makes 0x42.
  EXPECT_EQ(ssdev::Usb2RouteString(0x2, 4, 1), 0x42u);
  EXPECT_EQ(ssdev::Usb2RouteString(0x4321, 15, 4), 0xF4321u);
  // Five digits, tiers 0 to 4, fill the 20-bit route string, so at tier 5 the hub's route comes
  // back unchanged and the port is dropped.
  EXPECT_EQ(ssdev::Usb2RouteString(0x54321, 1, 5), 0x54321u) << "no tier left in a route string";
}

// ---- the reconnect, USB 2 speed and USB 2 report checks ----

struct ReconnectCase {
  const char* name;
  RETURN_CODE wait;
  uint32_t speed;
  bool back;
  // The complete set of expected failures: the test compares their count as well as their text, so
  // an extra fail line breaks the case too.
  std::vector<std::string> failLines;
};

// Lets GoogleTest print a case by its name instead of its raw bytes. These names contain spaces,
// which is possible because the suite is instantiated without a name generator.
std::ostream& operator<<(std::ostream& os, const ReconnectCase& c) { return os << c.name; }

class SuperSpeedReconnectTest : public testing::TestWithParam<ReconnectCase> {};

TEST_P(SuperSpeedReconnectTest, OnlyAWaitThatEndsAtSuperSpeedOrFasterIsBack) {
  const ReconnectCase& c = GetParam();
  RecordingLog log;
  EXPECT_EQ(ssdev::CheckSuperSpeedReconnect(log, c.wait, c.speed, "SuperSpeed"), c.back) << c.name;
  EXPECT_EQ(log.CountAt(TEST_STATUS_FAIL), c.failLines.size()) << c.name;
  for (const std::string& line : c.failLines) {
    const RecordedLine* found = log.Find(line);
    // Must be an assertion that ends the test, since the next line dereferences the pointer.
    ASSERT_NE(found, nullptr) << c.name << ": " << line;
    EXPECT_EQ(found->status, TEST_STATUS_FAIL) << c.name;
  }
}

// The same code the connect wait is expected to return when nothing ever connects.
constexpr RETURN_CODE kWaitFailed = static_cast<RETURN_CODE>(0x80000000u);

// The wait result and the speed are judged separately. A failed wait at speed 2 expects both fail
// lines, a failed wait at speed 3 only the missing connect, and a good wait at speed 2 only the
// wrong speed. Speeds of 3 and above count as back.
INSTANTIATE_TEST_SUITE_P(
    Waits, SuperSpeedReconnectTest,
    testing::Values(ReconnectCase{"SuperSpeed", 0, 3, true, {}},
                    ReconnectCase{"SuperSpeedPlus", 0, 4, true, {}},
                    ReconnectCase{"Gen2x2", 0, 6, true, {}},
                    // The wait ended after its reset with the USB 2 speed kept.
                    ReconnectCase{"high speed kept", 0, 2, false,
                                  {"Device connected at High Speed, expected SuperSpeed or higher"}},
                    ReconnectCase{"full speed kept", 0, 1, false,
                                  {"Device connected at Full Speed, expected SuperSpeed or higher"}},
                    ReconnectCase{"nothing connected", kWaitFailed, 2, false,
                                  {"Did not detect connect on SuperSpeed port\n",
                                   "Device connected at High Speed, expected SuperSpeed or higher"}},
                    ReconnectCase{"failed wait at SuperSpeed", kWaitFailed, 3, false,
                                  {"Did not detect connect on SuperSpeed port\n"}}));

TEST(Usb2ConnectSpeedTest, TheExpectedSpeedPassesAndAnotherFailsByCycle) {
  RecordingLog same;
  EXPECT_TRUE(ssdev::CheckUsb2ConnectSpeed(same, 2, 2, true));
  EXPECT_TRUE(same.lines.empty());
  RecordingLog first;
  // With the last argument true, a mismatch gives a general line at error status; with false, as
  // further down, it gives a fail line naming the speed found. There the second argument is 1 and
  // the line says Full Speed, so the found speed comes before the expected one.
  EXPECT_FALSE(ssdev::CheckUsb2ConnectSpeed(first, 2, 1, true));
  ASSERT_NE(first.Find("Invalid device speed\n"), nullptr);
  EXPECT_EQ(first.Find("Invalid device speed\n")->status, TEST_STATUS_ERROR);
  RecordingLog later;
  EXPECT_FALSE(ssdev::CheckUsb2ConnectSpeed(later, 1, 2, false));
  ASSERT_NE(later.Find("Device is connected on port at Full Speed."), nullptr);
  EXPECT_EQ(later.Find("Device is connected on port at Full Speed.")->status, TEST_STATUS_FAIL);
}

struct Usb2ReportCase {
  const char* name;
  uint16_t bcdUSB;
  std::optional<uint16_t> speeds;
  bool fails;
  // Compared as a whole with the USB 3 tags logged, so an empty list requires that none was
  // logged.
  std::vector<uint32_t> tags;
  // An empty string means the case checks no particular line.
  const char* line;
};

std::ostream& operator<<(std::ostream& os, const Usb2ReportCase& c) { return os << c.name; }

class Usb2ReportTest : public testing::TestWithParam<Usb2ReportCase> {};

TEST_P(Usb2ReportTest, Release210AndSuperSpeedInTheCapability) {
  const Usb2ReportCase& c = GetParam();
  RecordingLog log;
  const RETURN_CODE fails = ssdev::CheckUsb2Report(log, c.bcdUSB, c.speeds);
  // Only the sign of the result matters: a negative code is a failure.
  EXPECT_EQ(fails < 0, c.fails) << c.name;
  EXPECT_EQ(log.usb3, c.tags) << c.name;
  if (*c.line != '\0') {
    EXPECT_TRUE(log.Has(c.line)) << c.name;
  }
  if (!c.fails) {
    EXPECT_TRUE(log.OnlyInfo()) << c.name;
  }
}

// The release must be exactly 0x0210, as both 0x0200 and 0x0211 fail. SuperSpeed support is bit 3
// of the speeds: 0x000E has it, 0x0007 does not.
INSTANTIATE_TEST_SUITE_P(
    Reports, Usb2ReportTest,
    testing::Values(Usb2ReportCase{"good", 0x0210, 0x000E, false, {}, "2.0 device version reported 0210\n"},
                    Usb2ReportCase{"release 2.00", 0x0200, 0x000E, true, {},
                                   "Device reported incorrect BCD version.  USB 3.0 devices must report version 2.10 "
                                   "in HS/FS/LS\n"},
                    Usb2ReportCase{"release 2.11", 0x0211, 0x000E, true, {}, ""},
                    Usb2ReportCase{"no capability", 0x0210, std::nullopt, true, {176},
                                   "DUT did not have a SuperSpeed USB Device Capability Descriptor when operating at "
                                   "USB 2.0 speed.\n"},
                    Usb2ReportCase{"no SuperSpeed bit", 0x0210, 0x0007, true, {},
                                   "SuperSpeed USB Device Capability does not indicate SS Support.\n"}));

// ---- the enumeration loop ----

struct LoopCase {
  const char* name;
  uint32_t count;
  uint32_t abortAt;       // kNever: no abort
  // Counted from 0, and the failing attempt is itself counted: `failAt` 3 means four
  // re-enumerations were done.
  uint32_t failAt;        // the re-enumeration that brings no device back
  uint32_t slowAt;        // the iteration that comes back at high speed
  ssdev::EnumerationLoopEnd end;
  uint32_t enumerations;  // re-enumerations done
  const char* line;       // a line the loop must log
  TEST_STATUS lineStatus;
};

class EnumerationLoopTest : public testing::TestWithParam<LoopCase> {};

TEST_P(EnumerationLoopTest, EndsAndReportsAsExpected) {
  const LoopCase& c = GetParam();
  RecordingLog log;
  // The callbacks below share these counters by reference, and they act as the script's clock:
  // what a callback answers depends on how far the loop has come.
  uint32_t enumerations = 0;
  uint32_t progress = 0;
  bool lineEnded = false;
  checkkit::EnumerationLoopServices s;
  s.progress = [&](uint32_t) { ++progress; };
  s.reEnumerate = [&](RETURN_CODE& code) {
    const uint32_t i = enumerations++;
    code = i == c.failAt ? static_cast<RETURN_CODE>(0x8000700Cu) : 0;
    return i != c.failAt;
  };
  // Meaningful only after a re-enumeration, because the current iteration is the count already
  // advanced, less one.
  s.speed = [&]() -> std::optional<uint32_t> { return enumerations - 1 == c.slowAt ? 2u : 3u; };
  s.codeText = [](RETURN_CODE) { return "Get device descriptor error"; };
  s.endProgressLine = [&] { lineEnded = true; };
  s.wait = [](uint32_t) {};
  // The abort is asked for before the progress dot of an iteration.
  s.abortRequested = [&] { return progress == c.abortAt; };

  EXPECT_EQ(ssdev::RunEnumerationLoop(log, c.count, 3, s), c.end);
  EXPECT_EQ(enumerations, c.enumerations);
  // The progress line is closed only when the loop completes, so an abort or a lost device must
  // not call this service.
  EXPECT_EQ(lineEnded, c.end == ssdev::EnumerationLoopEnd::Completed);
  const RecordedLine* line = log.Find(c.line);
  ASSERT_NE(line, nullptr) << c.line;
  EXPECT_EQ(line->status, c.lineStatus);
}

// For the operator's abort, five iterations each add a progress dot and a re-enumeration. The
// request then shows at the start of iteration 5, before its dot, so the count stays at 5. At
// iteration 2 of the last case the speed is 2 instead of the expected 3, yet all 30 rounds still
// run.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnumerationLoopTest,
    testing::Values(
        LoopCase{"NoCount", 0, kNever, kNever, kNever, ssdev::EnumerationLoopEnd::Completed, 0,
                 "Device enumerated 0 times.", TEST_STATUS_INFO},
        LoopCase{"EveryTimeBack", 30, kNever, kNever, kNever, ssdev::EnumerationLoopEnd::Completed, 30,
                 "Device enumerated 30 times.", TEST_STATUS_INFO},
        LoopCase{"OperatorAbort", 30, 5, kNever, kNever, ssdev::EnumerationLoopEnd::Aborted, 5,
                 "Enumeration test aborted by user at iteration 5.", TEST_STATUS_ABORT},
        LoopCase{"DeviceLost", 30, kNever, 3, kNever, ssdev::EnumerationLoopEnd::Failed, 4,
                 "Enumeration failed at iteration 3. (Get device descriptor error 0x8000700C).", TEST_STATUS_FAIL},
        // A slower speed fails the test without ending the loop.
        LoopCase{"BackAtHighSpeed", 30, kNever, kNever, 2, ssdev::EnumerationLoopEnd::Completed, 30,
                 "At iteration 2, device enumerated at different speed: High Speed.", TEST_STATUS_FAIL}),
    [](const testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

}  // namespace
