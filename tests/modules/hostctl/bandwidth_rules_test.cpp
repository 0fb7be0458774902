// The bandwidth tests' rules without the rig: the value rules of every pass
// as tables (values, integrated hubs, port speed) with the lines they log
// and the first check that fails; the integrated-hub search over a port map
// of fake ports; the command's support from its completion codes; the
// version that must support it; the Slot Context fields Address Device
// copies.
#include <gtest/gtest.h>

#include <hostctl/bandwidth_tests.h>
#include <hostctl/port_bandwidth.h>
#include <hostctl/port_regs.h>

#include <functional>
#include <string>
#include <vector>

namespace bandwidth_rules_test {

using namespace hostctl;
namespace rules = hostctl::bandwidth_rules;

// ---- the value rules ----

struct Stopped {};

// Keeps the lines and the first failed check, and stops the rule there.
class Recorder : public BandwidthJudge {
 public:
  // Lines logged before a failed check stay in the list, so a case can expect both a note and a
  // failure.
  void Note(const char* line) override { notes.push_back(line); }
  // A check that holds leaves no trace. The first one that does not hold stores its text and
  // throws, so the rule runs no further and no later check can overwrite the text.
  void Require(bool holds, const char* message) override {
    if (holds) return;
    failure = message;
    throw Stopped{};
  }
  // Works like Require, but for checks known by a number instead of a text. A rule that stops here
  // leaves failure empty, which is how a case tells the two kinds of check apart.
  void RequireAssert(bool holds, uint32_t id) override {
    if (holds) return;
    assertion = id;
    throw Stopped{};
  }
  std::vector<std::string> notes;
  std::string failure;
  // Zero means that no numbered check failed, so no case can expect a real assertion numbered 0.
  uint32_t assertion = 0;
};

using Rule = std::function<void(BandwidthJudge&, const PORT_BANDWIDTH_VALUES&, const INTEGRATED_HUBS&, uint32_t speed,
                                uint32_t reference)>;

// These adapters give rules with different parameter lists one signature, so that a single table
// type and a single test body can run them. An adapter leaves unnamed the arguments its rule does
// not take, and a case that sets one of those has no effect on the result.
const Rule kIdleUsb2 = [](BandwidthJudge& j, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& h, uint32_t,
                          uint32_t) { rules::IdleUsb2Port(j, v, h); };
const Rule kIdleUsb3 = [](BandwidthJudge& j, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& h, uint32_t,
                          uint32_t) { rules::IdleUsb3Port(j, v, h); };
// The hubs are dropped here because the rule takes none. The case LowSpeedOnUsb3 sets a high-speed
// hub all the same and still expects assertion 156.
const Rule kNoUsb2Speeds = [](BandwidthJudge& j, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS&, uint32_t,
                              uint32_t) { rules::Usb3PortCarriesNoUsb2Speed(j, v); };
const Rule kNoSuperSpeed = [](BandwidthJudge& j, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS&, uint32_t,
                              uint32_t) { rules::Usb2PortCarriesNoSuperSpeed(j, v); };
// The two Configured adapters are the ones that pass the speed on. In the other adapters the speed
// of a case is ignored.
const Rule kConfiguredUsb2 = [](BandwidthJudge& j, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& h,
                                uint32_t speed, uint32_t) { rules::ConfiguredUsb2Port(j, v, speed, h); };
const Rule kConfiguredUsb3 = [](BandwidthJudge& j, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& h,
                                uint32_t speed, uint32_t) { rules::ConfiguredUsb3Port(j, v, speed, h); };
const Rule kFreedUsb2 = [](BandwidthJudge& j, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& h, uint32_t,
                           uint32_t) { rules::FreedUsb2Port(j, v, h); };
const Rule kFreedUsb3 = [](BandwidthJudge& j, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& h, uint32_t,
                           uint32_t) { rules::FreedUsb3Port(j, v, h); };
// The one adapter that hands on the reference value, against which an idle hub port is compared.
const Rule kIdleHub = [](BandwidthJudge& j, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& h, uint32_t,
                         uint32_t reference) { rules::IdleHubPort(j, v, h, reference); };
const Rule kBusyHub = [](BandwidthJudge& j, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& h, uint32_t,
                         uint32_t) { rules::BusyHubPort(j, v, h); };

// One row of the rule tables. Designated initializers must follow the declaration order, so moving
// a field breaks the rows below, and a new field needs a default if the existing rows are to keep
// their meaning.
struct RuleCase {
  const char* name;
  // Points at one of the namespace-scope adapters above, which live as long as the program, so
  // copying a row does not copy the function object.
  const Rule* rule;
  PORT_BANDWIDTH_VALUES values;
  // Left out, it means that no integrated hub of any speed is known, which selects the strict
  // checks in the idle and freed rules.
  INTEGRATED_HUBS hubs{};
  // Port speed ID as the configured rules take it. In the tables 1 goes with the full-speed hub, 2
  // with low, 3 with high and 4 with SuperSpeed, while 0 stands for an empty port.
  uint32_t speed = 0;
  // The default equals a full low-speed or full-speed value, so an idle hub port of 90 and 90
  // passes unless the row sets another number.
  uint32_t reference = 90;
  // Expected lines in the order logged, newline included. A row without notes demands that nothing
  // is logged, not that the lines are ignored.
  std::vector<std::string> notes{};
  // Null means that no check with a text may fail. The text must match to the last full stop, and
  // some messages have none, such as the idle full-speed one.
  const char* failure = nullptr;
  uint32_t assertion = 0;
};

class BandwidthRuleTest : public testing::TestWithParam<RuleCase> {};

// A rule that passes returns normally, and one that fails a check leaves by the exception. Both
// ways lead to the same three comparisons, so a row that expects success also catches an
// unexpected stop.
TEST_P(BandwidthRuleTest, LogsAndStopsAtTheFirstFailedCheck) {
  const RuleCase& c = GetParam();
  // A fresh recorder for each case, because a failure left from an earlier rule would otherwise
  // look like one of this case.
  Recorder judge;
  try {
    (*c.rule)(judge, c.values, c.hubs, c.speed, c.reference);
  } catch (const Stopped&) {
  }
  EXPECT_EQ(judge.notes, c.notes);
  // Null has to become an empty string first, since comparing a std::string with a null character
  // pointer is undefined. The comparison is then by content, not by address.
  EXPECT_EQ(judge.failure, c.failure == nullptr ? "" : c.failure);
  EXPECT_EQ(judge.assertion, c.assertion);
}

// Each constant sets one hub flag and leaves the others false, so a row shows the effect of a
// single integrated hub. The row that needs two flags builds its own value.
constexpr INTEGRATED_HUBS kLs{.ls = true};
constexpr INTEGRATED_HUBS kFs{.fs = true};
constexpr INTEGRATED_HUBS kHs{.hs = true};
constexpr INTEGRATED_HUBS kSs{.ss = true};
constexpr INTEGRATED_HUBS kSsp{.ssp = true};
// The full values of an idle USB 2 port: 90 for low and full speed but 80 for high speed. The
// SuperSpeed fields stay 0.
constexpr PORT_BANDWIDTH_VALUES kUsb2Idle{.ls = 90, .fs = 90, .hs = 80};
// All speeds 0, which the idle and freed rules accept when no hub is integrated, as for a port
// that carries none of these speeds.
constexpr PORT_BANDWIDTH_VALUES kNone{};

// The order is low, full, high. Swapping the first two compiles silently and changes which check a
// row exercises.
PORT_BANDWIDTH_VALUES Usb2(uint8_t ls, uint8_t fs, uint8_t hs) { return {.ls = ls, .fs = fs, .hs = hs}; }
// The second value is left at 0 in the rows about SuperSpeed alone and is given where the Gen 2
// hub is tested.
PORT_BANDWIDTH_VALUES Super(uint8_t ss, uint8_t ssp = 0) { return {.ss = ss, .ssp = ssp}; }

// The trailing newline is part of the logged line, and the recorder compares whole strings.
const char* const kEmbeddedLs = "Embedded LS device\n";
const char* const kEmbeddedFs = "Embedded FS device\n";
const char* const kEmbeddedHs = "Embedded HS device\n";

// Without a hub a value must be full or 0, so 79 fails for high speed. An integrated hub relaxes
// this to an upper bound: with a high-speed hub 85, 85 and 60 pass, but 81 for high speed fails. A
// low-speed hub relaxes low speed only, so 85 and 85 pass the first check and stop at full speed.
// With a full-speed hub low speed is bounded as well, and 91 there fails before the hub's line is
// logged.
INSTANTIATE_TEST_SUITE_P(
    IdleUsb2, BandwidthRuleTest,
    testing::Values(
        RuleCase{.name = "Full", .rule = &kIdleUsb2, .values = kUsb2Idle},
        RuleCase{.name = "NoneCarried", .rule = &kIdleUsb2, .values = kNone},
        RuleCase{.name = "HighSpeedShort", .rule = &kIdleUsb2, .values = Usb2(90, 90, 79),
                 .failure = "HS Port Bandwidth isn't 80 or 0."},
        RuleCase{.name = "HighSpeedBoundedByHub", .rule = &kIdleUsb2, .values = Usb2(90, 90, 80), .hubs = kHs,
                 .notes = {kEmbeddedHs}},
        RuleCase{.name = "HighSpeedAboveBound", .rule = &kIdleUsb2, .values = Usb2(90, 90, 81), .hubs = kHs,
                 .notes = {kEmbeddedHs}, .failure = "HS Port Bandwidth isn't <= 80."},
        RuleCase{.name = "LowSpeedShort", .rule = &kIdleUsb2, .values = Usb2(89, 90, 80),
                 .failure = "LS Port Bandwidth isn't 90 or 0."},
        RuleCase{.name = "LowSpeedHub85", .rule = &kIdleUsb2, .values = Usb2(85, 85, 80), .hubs = kLs,
                 .notes = {kEmbeddedLs}, .failure = "FS Port Bandwidth isn't 90 or 0"},
        RuleCase{.name = "LowSpeedHubAtBound", .rule = &kIdleUsb2, .values = Usb2(90, 90, 80), .hubs = kLs,
                 .notes = {kEmbeddedLs}},
        RuleCase{.name = "LowSpeedHubAbove", .rule = &kIdleUsb2, .values = Usb2(91, 90, 80), .hubs = kLs,
                 .notes = {kEmbeddedLs}, .failure = "LS Port Bandwidth isn't <= 90."},
        RuleCase{.name = "FullSpeedHubAtBound", .rule = &kIdleUsb2, .values = Usb2(90, 90, 80), .hubs = kFs,
                 .notes = {kEmbeddedFs}},
        RuleCase{.name = "FullSpeedHubBoundsBoth", .rule = &kIdleUsb2, .values = Usb2(85, 85, 80), .hubs = kFs,
                 .notes = {kEmbeddedFs}},
        RuleCase{.name = "FullSpeedHubLowAbove", .rule = &kIdleUsb2, .values = Usb2(91, 85, 80), .hubs = kFs,
                 .failure = "LS Port Bandwidth isn't <= 90."},
        RuleCase{.name = "FullSpeedHubFullAbove", .rule = &kIdleUsb2, .values = Usb2(90, 91, 80), .hubs = kFs,
                 .notes = {kEmbeddedFs}, .failure = "FS Port Bandwidth isn't <= 90."},
        RuleCase{.name = "HighSpeedHubAtBounds", .rule = &kIdleUsb2, .values = Usb2(90, 90, 80), .hubs = kHs,
                 .notes = {kEmbeddedHs}},
        RuleCase{.name = "HighSpeedHubBoundsAll", .rule = &kIdleUsb2, .values = Usb2(85, 85, 60), .hubs = kHs,
                 .notes = {kEmbeddedHs}},
        RuleCase{.name = "HighSpeedHubFullAbove", .rule = &kIdleUsb2, .values = Usb2(85, 91, 60), .hubs = kHs,
                 .notes = {kEmbeddedHs}, .failure = "FS Port Bandwidth isn't <= 90."},
        RuleCase{.name = "FullSpeedShort", .rule = &kIdleUsb2, .values = Usb2(90, 85, 80),
                 .failure = "FS Port Bandwidth isn't 90 or 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A SuperSpeed value of 89 fails without a hub, while 60 passes with a SuperSpeed hub. A Gen 2 hub
// moves the bound to the ssp value, so 50 for SuperSpeed passes beside 90. The last rows cover the
// speeds a port must not carry: a value of 1 in a USB 2 speed gives assertion 156, and 1 in
// SuperSpeed gives 157. An ssp value of 5 alone is not judged there.
INSTANTIATE_TEST_SUITE_P(
    IdleUsb3, BandwidthRuleTest,
    testing::Values(
        RuleCase{.name = "Full", .rule = &kIdleUsb3, .values = Super(90)},
        RuleCase{.name = "NoneCarried", .rule = &kIdleUsb3, .values = kNone},
        RuleCase{.name = "Short", .rule = &kIdleUsb3, .values = Super(89), .failure = "SS Port Bandwidth isn't 90."},
        RuleCase{.name = "SuperSpeedHubAtBound", .rule = &kIdleUsb3, .values = Super(90), .hubs = kSs,
                 .notes = {"Embedded SS device\n"}},
        RuleCase{.name = "SuperSpeedHub", .rule = &kIdleUsb3, .values = Super(60), .hubs = kSs,
                 .notes = {"Embedded SS device\n"}},
        RuleCase{.name = "SuperSpeedHubAbove", .rule = &kIdleUsb3, .values = Super(91), .hubs = kSs,
                 .notes = {"Embedded SS device\n"}, .failure = "SS Port Bandwidth isn't <= 90."},
        RuleCase{.name = "Gen2HubBoundsPlusOnly", .rule = &kIdleUsb3, .values = Super(50, 90), .hubs = kSsp,
                 .notes = {"Embedded SS Gen 2x1 device\n"}},
        RuleCase{.name = "Gen2HubAbove", .rule = &kIdleUsb3, .values = Super(90, 91), .hubs = kSsp,
                 .notes = {"Embedded SS Gen 2x1 device\n"}, .failure = "SSP Port Bandwidth isn't <= 90."},
        RuleCase{.name = "Usb2SpeedsZero", .rule = &kNoUsb2Speeds, .values = Super(90)},
        RuleCase{.name = "LowSpeedOnUsb3", .rule = &kNoUsb2Speeds, .values = Usb2(1, 0, 0), .hubs = kHs,
                 .assertion = 156},
        RuleCase{.name = "FullSpeedOnUsb3", .rule = &kNoUsb2Speeds, .values = Usb2(0, 1, 0), .assertion = 156},
        RuleCase{.name = "HighSpeedOnUsb3", .rule = &kNoUsb2Speeds, .values = Usb2(0, 0, 1), .assertion = 156},
        RuleCase{.name = "SuperSpeedZero", .rule = &kNoSuperSpeed, .values = PORT_BANDWIDTH_VALUES{.ssp = 5}},
        RuleCase{.name = "SuperSpeedOnUsb2", .rule = &kNoSuperSpeed, .values = Super(1), .assertion = 157}),
    [](const auto& info) { return std::string(info.param.name); });

// A configured device has to lower the value only where the port speed matches the integrated hub.
// At speed 3 with a high-speed hub 79 passes and 80 fails, but at speed 0 with the same hub 80 is
// enough. A full-speed device must lower both the low-speed and the full-speed value, so 90 with
// 89 fails. A speed 5 port of a SuperSpeed hub set passes with 90. Without a match the values need
// only stay within 90, 90 and 80.
INSTANTIATE_TEST_SUITE_P(
    Configured, BandwidthRuleTest,
    testing::Values(
        RuleCase{.name = "HighSpeedTakenBelowHub", .rule = &kConfiguredUsb2, .values = Usb2(90, 90, 79), .hubs = kHs,
                 .speed = 3},
        RuleCase{.name = "HighSpeedNotTakenBelowHub", .rule = &kConfiguredUsb2, .values = Usb2(90, 90, 80),
                 .hubs = kHs, .speed = 3, .failure = "HS Port Bandwidth isn't less than 80."},
        RuleCase{.name = "HighSpeedPortNoHub", .rule = &kConfiguredUsb2, .values = Usb2(90, 90, 80), .speed = 3},
        RuleCase{.name = "EmptyPortOfHubSet", .rule = &kConfiguredUsb2, .values = Usb2(90, 90, 80), .hubs = kHs},
        RuleCase{.name = "HighSpeedAbove", .rule = &kConfiguredUsb2, .values = Usb2(90, 90, 81), .speed = 3,
                 .failure = "HS Port Bandwidth isn't less than or equal to 80"},
        RuleCase{.name = "FullSpeedHubLowNotTaken", .rule = &kConfiguredUsb2, .values = Usb2(90, 89, 80),
                 .hubs = kFs, .speed = 1, .failure = "LS Port Bandwidth isn't less than 90."},
        RuleCase{.name = "FullSpeedHubFullNotTaken", .rule = &kConfiguredUsb2, .values = Usb2(89, 90, 80),
                 .hubs = kFs, .speed = 1, .failure = "FS Port Bandwidth isn't less than 90."},
        RuleCase{.name = "FullSpeedHubTaken", .rule = &kConfiguredUsb2, .values = Usb2(89, 89, 80), .hubs = kFs,
                 .speed = 1},
        RuleCase{.name = "LowSpeedHubNotTaken", .rule = &kConfiguredUsb2, .values = Usb2(90, 89, 80), .hubs = kLs,
                 .speed = 2, .failure = "LS Port Bandwidth isn't less than 90."},
        RuleCase{.name = "LowSpeedPortOfFullSpeedHub", .rule = &kConfiguredUsb2, .values = kUsb2Idle, .hubs = kFs,
                 .speed = 2},
        RuleCase{.name = "FullSpeedPortOfLowSpeedHub", .rule = &kConfiguredUsb2, .values = kUsb2Idle, .hubs = kLs,
                 .speed = 1},
        RuleCase{.name = "LowSpeedAbove", .rule = &kConfiguredUsb2, .values = Usb2(91, 90, 80), .speed = 1,
                 .failure = "LS Port Bandwidth isn't less than or equal to 90."},
        RuleCase{.name = "FullSpeedAbove", .rule = &kConfiguredUsb2, .values = Usb2(90, 91, 80), .speed = 1,
                 .failure = "FS Port Bandwidth isn't less than or equal to 90."},
        RuleCase{.name = "SuperSpeedTakenBelowHub", .rule = &kConfiguredUsb3, .values = Super(89), .hubs = kSs,
                 .speed = 4},
        RuleCase{.name = "SuperSpeedNotTakenBelowHub", .rule = &kConfiguredUsb3, .values = Super(90), .hubs = kSs,
                 .speed = 4, .failure = "SS Port Bandwidth isn't less than 90."},
        RuleCase{.name = "SuperSpeedPlusPortOfHub", .rule = &kConfiguredUsb3, .values = Super(90), .hubs = kSs,
                 .speed = 5},
        RuleCase{.name = "SuperSpeedNoHub", .rule = &kConfiguredUsb3, .values = Super(90), .speed = 4},
        RuleCase{.name = "SuperSpeedAbove", .rule = &kConfiguredUsb3, .values = Super(91), .speed = 4,
                 .failure = "SS Port Bandwidth isn't less than or equal to 90."}),
    [](const auto& info) { return std::string(info.param.name); });

// After the devices are gone a port without a hub must be back at full or 0, and anything between
// gives assertion 68. With a hub, only the value of that hub's speed is bounded: a low-speed hub
// passes with 90, 10 and 10. High speed takes precedence, so with both the full-speed and the
// high-speed flag 91 for full speed goes unjudged and only the high-speed line is logged. The
// SuperSpeed lines say hub here, where the idle rule says device.
INSTANTIATE_TEST_SUITE_P(
    Freed, BandwidthRuleTest,
    testing::Values(
        RuleCase{.name = "Full", .rule = &kFreedUsb2, .values = kUsb2Idle},
        RuleCase{.name = "NoneCarried", .rule = &kFreedUsb2, .values = kNone},
        RuleCase{.name = "HighSpeedKept", .rule = &kFreedUsb2, .values = Usb2(90, 90, 79), .assertion = 68},
        RuleCase{.name = "LowSpeedKept", .rule = &kFreedUsb2, .values = Usb2(89, 90, 80), .assertion = 68},
        RuleCase{.name = "FullSpeedKept", .rule = &kFreedUsb2, .values = Usb2(90, 89, 80), .assertion = 68},
        RuleCase{.name = "HighSpeedHubChecksHighSpeedOnly", .rule = &kFreedUsb2, .values = Usb2(10, 91, 80),
                 .hubs = INTEGRATED_HUBS{.fs = true, .hs = true}, .notes = {kEmbeddedHs}},
        RuleCase{.name = "HighSpeedHubAbove", .rule = &kFreedUsb2, .values = Usb2(90, 90, 81), .hubs = kHs,
                 .notes = {kEmbeddedHs}, .failure = "HS Port Bandwidth isn't <= 80."},
        RuleCase{.name = "FullSpeedHub", .rule = &kFreedUsb2, .values = Usb2(91, 90, 70), .hubs = kFs,
                 .notes = {kEmbeddedFs}},
        RuleCase{.name = "FullSpeedHubAbove", .rule = &kFreedUsb2, .values = Usb2(90, 91, 80), .hubs = kFs,
                 .notes = {kEmbeddedFs}, .failure = "FS Port Bandwidth isn't <= 90."},
        RuleCase{.name = "LowSpeedHubAbove", .rule = &kFreedUsb2, .values = Usb2(91, 90, 80), .hubs = kLs,
                 .notes = {kEmbeddedLs}, .failure = "LS Port Bandwidth isn't <= 90."},
        RuleCase{.name = "LowSpeedHub", .rule = &kFreedUsb2, .values = Usb2(90, 10, 10), .hubs = kLs,
                 .notes = {kEmbeddedLs}},
        RuleCase{.name = "SuperSpeedFull", .rule = &kFreedUsb3, .values = Super(90)},
        RuleCase{.name = "SuperSpeedNone", .rule = &kFreedUsb3, .values = kNone},
        RuleCase{.name = "SuperSpeedKept", .rule = &kFreedUsb3, .values = Super(60), .assertion = 68},
        RuleCase{.name = "SuperSpeedHubAtBound", .rule = &kFreedUsb3, .values = Super(90), .hubs = kSs,
                 .notes = {"Embedded SS hub\n"}},
        RuleCase{.name = "SuperSpeedHub", .rule = &kFreedUsb3, .values = Super(60), .hubs = kSs,
                 .notes = {"Embedded SS hub\n"}},
        RuleCase{.name = "SuperSpeedHubAbove", .rule = &kFreedUsb3, .values = Super(91), .hubs = kSs,
                 .notes = {"Embedded SS hub\n"}, .failure = "SS Port Bandwidth isn't <= 90."},
        RuleCase{.name = "Gen2HubAbove", .rule = &kFreedUsb3, .values = Super(60, 91), .hubs = kSsp,
                 .notes = {"Embedded SS Gen2x1 hub\n"}, .failure = "SS Gen 2x1 Port Bandwidth isn't <= 90."},
        RuleCase{.name = "Gen2Hub", .rule = &kFreedUsb3, .values = Super(60, 90), .hubs = kSsp,
                 .notes = {"Embedded SS Gen2x1 hub\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// On an idle hub port both values must be exactly 90, and 0 is not accepted. Matching the
// reference does not excuse a short value: 89 with reference 89 still fails on full speed. An
// integrated hub bounds its own speed and drops the comparison, so a reference of 200 passes
// there. A busy port must be below 90 in both values, but with a full-speed hub 95 for low speed
// and 90 for full speed pass.
INSTANTIATE_TEST_SUITE_P(
    HubPorts, BandwidthRuleTest,
    testing::Values(
        RuleCase{.name = "IdleFull", .rule = &kIdleHub, .values = Usb2(90, 90, 0)},
        RuleCase{.name = "IdleLowShort", .rule = &kIdleHub, .values = Usb2(89, 90, 0),
                 .failure = "LS Port Bandwidth isn't 90."},
        RuleCase{.name = "IdleLowNone", .rule = &kIdleHub, .values = Usb2(0, 90, 0),
                 .failure = "LS Port Bandwidth isn't 90."},
        RuleCase{.name = "IdleFullShort", .rule = &kIdleHub, .values = Usb2(90, 89, 0), .reference = 89,
                 .failure = "FS Port Bandwidth isn't 90"},
        RuleCase{.name = "IdleNotLikePortOne", .rule = &kIdleHub, .values = Usb2(90, 90, 0), .reference = 200,
                 .failure = "Reported bandwidth isn't the same for all hub ports."},
        RuleCase{.name = "IdleFullSpeedHubAtBound", .rule = &kIdleHub, .values = Usb2(10, 90, 0), .hubs = kFs,
                 .reference = 200, .notes = {kEmbeddedFs}},
        RuleCase{.name = "IdleFullSpeedHub", .rule = &kIdleHub, .values = Usb2(10, 80, 0), .hubs = kFs,
                 .reference = 200, .notes = {kEmbeddedFs}},
        RuleCase{.name = "IdleFullSpeedHubAbove", .rule = &kIdleHub, .values = Usb2(90, 91, 0), .hubs = kFs,
                 .notes = {kEmbeddedFs}, .failure = "FS Port Bandwidth isn't <= 90."},
        RuleCase{.name = "IdleLowSpeedHubAbove", .rule = &kIdleHub, .values = Usb2(91, 10, 0), .hubs = kLs,
                 .notes = {kEmbeddedLs}, .failure = "LS Port Bandwidth isn't <= 90."},
        RuleCase{.name = "IdleLowSpeedHub", .rule = &kIdleHub, .values = Usb2(90, 10, 0), .hubs = kLs,
                 .reference = 200, .notes = {kEmbeddedLs}},
        RuleCase{.name = "BusyTaken", .rule = &kBusyHub, .values = Usb2(89, 89, 0)},
        RuleCase{.name = "BusyLowNotTaken", .rule = &kBusyHub, .values = Usb2(90, 89, 0),
                 .failure = "LS Port Bandwidth isn't less than 90."},
        RuleCase{.name = "BusyFullNotTaken", .rule = &kBusyHub, .values = Usb2(89, 90, 0),
                 .failure = "FS Port Bandwidth isn't less than 90"},
        RuleCase{.name = "BusyFullSpeedHub", .rule = &kBusyHub, .values = Usb2(95, 90, 0), .hubs = kFs,
                 .notes = {kEmbeddedFs}},
        RuleCase{.name = "BusyFullSpeedHubAbove", .rule = &kBusyHub, .values = Usb2(90, 91, 0), .hubs = kFs,
                 .notes = {kEmbeddedFs}, .failure = "FS Port Bandwidth isn't <= 90."},
        RuleCase{.name = "BusyLowSpeedHub", .rule = &kBusyHub, .values = Usb2(90, 95, 0), .hubs = kLs,
                 .notes = {kEmbeddedLs}},
        RuleCase{.name = "BusyLowSpeedHubAbove", .rule = &kBusyHub, .values = Usb2(91, 90, 0), .hubs = kLs,
                 .notes = {kEmbeddedLs}, .failure = "LS Port Bandwidth isn't <= 90."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the command's support, the required version, the copied fields ----

struct CodesCase {
  const char* name;
  // Completion codes in the numbering of the xHCI specification, where 1 is Success, 5 is TRB
  // Error and 17 is Parameter Error. The test hands over the array itself, so its length has to
  // fit the function's parameter.
  uint32_t codes[5];
  bool supported;
};

class PortBandwidthCodesTest : public testing::TestWithParam<CodesCase> {};

// Support is a separate question from success. Five Parameter Errors still count as supported,
// because the controller knew the command, while a single TRB Error in any tested position means
// that it did not.
TEST_P(PortBandwidthCodesTest, OnlyTrbErrorSaysUnsupported) {
  EXPECT_EQ(PortBandwidthCodesSupported(GetParam().codes), GetParam().supported);
}

// The TRB Error stands once in the first and once in the last place, so a loop that stops early or
// looks at one code only is caught.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortBandwidthCodesTest,
    testing::Values(CodesCase{"AllSuccess", {1, 1, 1, 1, 1}, true},
                    CodesCase{"TrbErrorFirst", {5, 1, 1, 1, 1}, false},
                    CodesCase{"TrbErrorLast", {1, 1, 1, 1, 5}, false},
                    CodesCase{"ParameterErrorForAll", {17, 17, 17, 17, 17}, true},
                    CodesCase{"OtherFailures", {4, 11, 19, 0, 6}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The version is compared as the plain hexadecimal number: 0x011F is still below the limit, and
// 0x0120 itself is already outside it.
TEST(PortBandwidthVersionTest, RequiredBelowVersion120) {
  EXPECT_TRUE(PortBandwidthRequired(0x0096));
  EXPECT_TRUE(PortBandwidthRequired(0x0110));
  EXPECT_TRUE(PortBandwidthRequired(0x011F));
  EXPECT_FALSE(PortBandwidthRequired(0x0120));
  EXPECT_FALSE(PortBandwidthRequired(0x0130));
}

// Each copied field changed alone names its assertion; the others are not judged.
struct CopiedCase {
  const char* name;
  // Index of the 32-bit word in the Slot Context, counted from 0.
  uint32_t word;
  // For the judged fields this is the field's highest bit, such as 19 for the 20-bit route string,
  // so a mask that is one bit too narrow makes the case fail.
  uint32_t bit;
  // The number of the field's check, or 0 where a difference in the field must be ignored.
  uint32_t assertion;
};

class SlotFieldCopiedTest : public testing::TestWithParam<CopiedCase> {};

TEST_P(SlotFieldCopiedTest, FirstFieldNotCopied) {
  const CopiedCase& c = GetParam();
  // The judged words hold nonzero values, so that the fields are compared against real content and
  // not only against zeros.
  ContextWords in{0x00312345u, 0x00050000u, 0x00400203u, 0, 0, 0, 0, 0};
  ContextWords out{};
  // Starting from an exact copy leaves the flipped bit as the only difference, and the result can
  // be put down to that one field.
  std::copy(std::begin(in), std::end(in), std::begin(out));
  // Exclusive or changes the bit whatever its value was. For the route string, word 0 goes from
  // 0x00312345 to 0x00392345, and the speed bits above it stay 3.
  out[c.word] ^= 1u << c.bit;
  EXPECT_EQ(FirstSlotFieldNotCopied(in, out), c.assertion);
}

// The three rows that expect 0 change the context entries, the hub bit and the address word. They
// keep the comparison from growing to fields that may differ after the command.
INSTANTIATE_TEST_SUITE_P(
    Fields, SlotFieldCopiedTest,
    testing::Values(CopiedCase{"RouteString", 0, 19, 701}, CopiedCase{"Speed", 0, 23, 702},
                    CopiedCase{"Mtt", 0, 25, 703}, CopiedCase{"RootHubPortNumber", 1, 23, 706},
                    CopiedCase{"TtHubSlotId", 2, 7, 707}, CopiedCase{"TtPortNumber", 2, 15, 708},
                    CopiedCase{"InterrupterTarget", 2, 31, 709}, CopiedCase{"ContextEntriesNotJudged", 0, 27, 0},
                    CopiedCase{"HubNotJudged", 0, 26, 0}, CopiedCase{"AddressNotJudged", 3, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The table changes one field at a time and so cannot show the order of the checks. Here two
// fields differ at once and the lower number must win.
TEST(SlotFieldCopiedTest, RouteStringBeforeSpeed) {
  ContextWords in{}, out{};
  // The shift binds tighter than the or, so the word is 0x00100001: bit 0 lies in the route string
  // and bit 20 in the speed.
  out[0] = 1u | 1u << 20;
  EXPECT_EQ(FirstSlotFieldNotCopied(in, out), 701u);
  // A context compared with itself gives 0, the result for no difference.
  EXPECT_EQ(FirstSlotFieldNotCopied(in, in), 0u);
}

// ---- the integrated hubs of a set ----

// A port whose removability and speed the case sets.
class FakePort : public CXHCIPortRegs {
 public:
  // The key goes to the base class, whose GetPortKey the walk test relies on. Removability and
  // speed stay in this class, so the overrides answer without any controller registers.
  FakePort(uint32_t key, bool removable, uint32_t speed)
      : CXHCIPortRegs(key, 0, 2, 0, false, false, false, false, false), removable_(removable), speed_(speed) {}
  bool IsRemovable() override { return removable_; }
  uint32_t GetPortSpeed() override { return speed_; }

 private:
  bool removable_;
  uint32_t speed_;
};

// Separates what the search finds from what is then raised, because the two differ for some ports
// behind a hub.
struct IntegratedCase {
  const char* name;
  bool removable;
  uint8_t hubRootPort;  // the known hub's root port number (0: no hub known)
  // The raw value returned by the port. Only its low byte counts: 0x103 is taken as 3, high speed.
  uint32_t speed;
  // 0 stands for the root ports. Any other number makes the set one of ports behind the hub in
  // that slot.
  uint8_t hubSlotId;
  INTEGRATED_HUBS found;
  INTEGRATED_HUBS raised;  // the module's flags afterwards
};

class IntegratedHubTest : public testing::TestWithParam<IntegratedCase> {};

// Port 2 of the set, the only port the map knows.
TEST_P(IntegratedHubTest, FoundAndRaised) {
  const IntegratedCase& c = GetParam();
  PORT_REGS_MAP map;
  // The key holds the hub's slot above bit 16 and the port number below, so port 2 behind slot 7
  // is 0x70002. The map index and the port's own key are built alike and must stay equal.
  map.ports[static_cast<uint32_t>(c.hubSlotId) << 16 | 2] =
      std::make_unique<FakePort>(static_cast<uint32_t>(c.hubSlotId) << 16 | 2, c.removable, c.speed);
  // With 0 the hub list stays empty, which tests that a port that is not removable is not enough
  // without a known hub.
  if (c.hubRootPort != 0) {
    map.hubs.push_back(std::make_unique<EXTERNAL_HUB>());
    map.hubs.back()->rootPortNumber = c.hubRootPort;
  }
  PORT_BANDWIDTH_SET set;
  set.hubSlotId = c.hubSlotId;
  set.integrated = FindIntegratedHubs(map, c.hubSlotId, 3);
  EXPECT_EQ(set.integrated, c.found);
  // The flags belong to the module and outlast a case, so they are cleared first. Otherwise a flag
  // raised earlier would show up in the comparison below.
  ClearIntegratedHubFlags();
  RaiseIntegratedHubFlags(set);  // no suite, no logger: the flags all the same
  EXPECT_EQ(IntegratedHubPresent(), c.raised);
  // Clearing again tests the function itself on raised flags and leaves none behind for the tests
  // that follow.
  ClearIntegratedHubFlags();
  EXPECT_EQ(IntegratedHubPresent(), INTEGRATED_HUBS{});
}

// A hub is found when the port is not removable, a known hub has the matching root port number and
// the speed is 1 to 5. Speed 6, a removable port or a hub on root port 3 finds nothing. Behind
// slot 7 the low-speed and full-speed hubs are raised too, while the high-speed and SuperSpeed
// ones are found but not raised.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegratedHubTest,
    testing::Values(IntegratedCase{"HighSpeedRoot", false, 2, 3, 0, kHs, kHs},
                    IntegratedCase{"FullSpeedRoot", false, 2, 1, 0, kFs, kFs},
                    IntegratedCase{"LowSpeedRoot", false, 2, 2, 0, kLs, kLs},
                    IntegratedCase{"SuperSpeedRoot", false, 2, 4, 0, kSs, kSs},
                    IntegratedCase{"Gen2Root", false, 2, 5, 0, kSsp, kSsp},
                    IntegratedCase{"OtherSpeed", false, 2, 6, 0, {}, {}},
                    IntegratedCase{"SpeedFromLowByte", false, 2, 0x103, 0, kHs, kHs},
                    IntegratedCase{"Removable", true, 2, 3, 0, {}, {}},
                    IntegratedCase{"NoHubKnown", false, 0, 3, 0, {}, {}},
                    IntegratedCase{"HubOnAnotherRootPort", false, 3, 3, 0, {}, {}},
                    IntegratedCase{"HighSpeedBehindHubNotRaised", false, 2, 3, 7, kHs, {}},
                    IntegratedCase{"FullSpeedBehindHubRaised", false, 2, 1, 7, kFs, kFs},
                    IntegratedCase{"LowSpeedBehindHubRaised", false, 2, 2, 7, kLs, kLs},
                    IntegratedCase{"SuperSpeedBehindHubNotRaised", false, 2, 4, 7, kSs, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A set whose contexts were never made, or were freed already, frees nothing.
TEST(PortBandwidthSetTest, FreeTwiceIsHarmless) {
  PORT_BANDWIDTH_SET set;
  set.hubSlotId = 3;
  set.portCount = 4;
  PortBandwidthSetFree(set);
  // The second call sees the state the first one left, so it fails if freeing leaves a dangling
  // pointer behind.
  PortBandwidthSetFree(set);
  EXPECT_EQ(set.ls, nullptr);
  // Freeing gives up the contexts only. The slot and the port count stay, so the set can still be
  // told apart afterwards.
  EXPECT_EQ(set.hubSlotId, 3);
  EXPECT_EQ(set.portCount, 4u);
}

// A port the map does not know is passed over (its number logged), the
// others of every set are taken in order.
TEST(PortBandwidthSetTest, WalkPassesOverPortsTheMapLacks) {
  PORT_REGS_MAP map;
  // Root ports 1 and 3 and port 2 behind slot 5. Root port 2 and port 1 of slot 5 are left out on
  // purpose, which puts one gap inside a set and one at the start of a set.
  for (const uint32_t key : {1u, 3u, 5u << 16 | 2u})
    map.ports[key] = std::make_unique<FakePort>(key, true, 0);
  PortBandwidthSetList list;
  // The sets claim three and two ports, five in all, of which the map knows three.
  for (const auto& [slot, ports] : {std::pair<uint8_t, uint32_t>{0, 3}, {5, 2}}) {
    list.push_back(std::make_unique<PORT_BANDWIDTH_SET>());
    list.back()->hubSlotId = slot;
    list.back()->portCount = ports;
  }
  std::vector<uint32_t> walked;
  ForEachSetPort(list, map, [&](const PORT_BANDWIDTH_SET& set, CXHCIPortRegs& port) {
    // The upper half of the key must be the slot of the set handed over with the port, which
    // catches a walk that pairs a port with the wrong set.
    EXPECT_EQ(port.GetPortKey() >> 16, set.hubSlotId);
    walked.push_back(port.GetPortKey());
  });
  // The order is compared as well: sets as listed, and ports rising within a set. A gap must not
  // end the walk, since port 3 comes after the missing port 2.
  EXPECT_EQ(walked, (std::vector<uint32_t>{1, 3, 5u << 16 | 2u}));
}

}  // namespace bandwidth_rules_test
