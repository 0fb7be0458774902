// The rules of the protocol speed test on tables of PSI dwords, without the
// rig: the capability kinds, the bit rate of a dword, each dword rule with
// the assertion it logs (the test goes on) or asserts (the test ends), the
// SuperSpeed Plus rates a bench can test, the checks after the last dword,
// the table each capability's attach test runs and the speed check of an
// attached device.
#include "suite_fixture.h"

#include <hostctl/assertions.h>
#include <hostctl/logging.h>
#include <hostctl/protocol_speed_test.h>

#include <string>
#include <vector>

namespace hostctltest {
namespace {

using hostctl::ProtocolKind;
using hostctl::ProtocolSpeeds;

// Hand-built speed dwords are fed straight into the hostctl judging functions, and each outcome is
// read from three places: the status thrown, the lines left in the fixture's log, and the returned
// map and rate flags. The tests follow the order of the real decision: classify the capability,
// judge its dwords one by one, judge the set, pick the attach table, then compare an attached
// device's speed. Stages share no state here. Later stages get literal ProtocolSpeeds values
// instead of an earlier stage's result, so a change in how dwords are judged does not reach the
// later tables by itself. Most cases are table rows, and a new case is usually a new row.
constexpr uint32_t kUsb = 0x20425355;

// A PSI dword: PSIV, PSIE, PSIM, LP, PFD, PLT.
constexpr uint32_t Psi(uint32_t psiv, uint32_t psie, uint32_t psim, uint32_t lp = 0, uint32_t pfd = 1,
                       uint32_t plt = 0) {
  // No field is masked, so an argument wider than its field spills into its neighbour: PSIV has 4
  // bits, PSIE, PLT and LP have 2 each, PFD has 1. For Psi(4, 3, 5) the parts are 0x4, 0x30, 0x100
  // and 0x50000, together 0x00050134.
  return psiv | (psie << 4) | (plt << 6) | (pfd << 8) | (lp << 14) | (psim << 16);
}
constexpr uint32_t kGen1 = Psi(4, 3, 5);           // 5 Gb/s, SuperSpeed
constexpr uint32_t kGen2 = Psi(5, 3, 10, 1);       // 10 Gb/s, SuperSpeedPlus: Gen2x1
// Same mantissa and exponent as kGen2, so the rate alone cannot tell them apart; LP 0 against LP 1
// does.
constexpr uint32_t kGen1x2 = Psi(6, 3, 10, 0);     // 10 Gb/s over two lanes of Gen1
constexpr uint32_t kGen2x2 = Psi(7, 3, 20, 1);
// The USB 2 dwords pass PFD 0 explicitly because Psi defaults to full duplex, which the USB 2 rule
// rejects with assertion 811.
constexpr uint32_t kHs = Psi(3, 2, 480, 0, 0);
constexpr uint32_t kFs = Psi(1, 2, 12, 0, 0);
// Exponent 1 scales by a thousand, so 1.5 Mb/s is written as 1500 Kb/s; the mantissa has no
// fractions.
constexpr uint32_t kLs = Psi(2, 1, 1500, 0, 0);

// Name, major and minor must all match a known triple. The minor revision is compared as the raw
// byte, so 3.1 is 0x10 and not 1, and a minor that is valid for major 3 gives Other under major 2.
TEST(ProtocolKindTest, FollowsTheNameAndRevision) {
  const struct {
    uint32_t name, major, minor;
    ProtocolKind kind;
  } cases[] = {{kUsb, 2, 0, ProtocolKind::Usb2},      {kUsb, 3, 0, ProtocolKind::Usb30},
               {kUsb, 3, 0x10, ProtocolKind::Usb31},  {kUsb, 3, 0x20, ProtocolKind::Usb32},
               {kUsb, 2, 0x10, ProtocolKind::Other},  {kUsb, 3, 0x30, ProtocolKind::Other},
               {kUsb, 1, 0, ProtocolKind::Other},     {kUsb, 4, 0, ProtocolKind::Other},
               {0x43495353, 3, 0, ProtocolKind::Other}};
  for (const auto& c : cases)
    EXPECT_EQ(hostctl::KindOfProtocol(c.name, c.major, c.minor), c.kind) << c.major << "." << c.minor;
}

TEST(PsiBitRateTest, ScalesTheMantissaByTheExponent) {
  EXPECT_EQ(hostctl::PsiBitRate(Psi(1, 0, 300)), 300u);
  EXPECT_EQ(hostctl::PsiBitRate(kLs), 1500000u);
  EXPECT_EQ(hostctl::PsiBitRate(kHs), 480000000u);
  // 20 * 10^9 no longer fits 32 bits, so this row and the next fail if the product is computed or
  // returned in a 32-bit type.
  EXPECT_EQ(hostctl::PsiBitRate(kGen2x2), 20000000000u);
  EXPECT_EQ(hostctl::PsiBitRate(Psi(1, 3, 0xFFFF)), 0xFFFFull * 1000000000u);
}

// ---- the dword rules ----

struct DwordCase {
  // Becomes the test's name suffix, so it must be unique in its table and hold only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  ProtocolKind kind;
  std::vector<uint32_t> psis;
  // The fastest rate the bench can test: 0 is Gen1x1, 1 is Gen1x2, 2 is Gen2x1 and 3 is Gen2x2. It
  // lowers the flag a fast dword sets: kGen2x2 sets gen2x2 at 3, gen2x1 at 2, gen1x2 at 1 and no
  // flag at 0.
  uint32_t maxSpeed;
  TEST_STATUS thrown;           // 0: the dwords pass
  std::vector<uint32_t> logged;  // assertions logged, in order (the one that ends the test last)
  size_t mapped = 0;             // PSIVs in the map (when not thrown)
  const char* line = nullptr;    // a line the rules log
  // Flags expected in the result. They describe what can be tested on this bench, not what the
  // dword claims, so they may differ from the dword's own rate.
  bool gen1x2 = false, gen2x1 = false, gen2x2 = false;
};

// Rows are positional and leave trailing members at their defaults, so a new member belongs at the
// end of DwordCase. Assertions 800 and 802 are logged without ending the judging, while 801 ends
// it only on the 1248 Mb/s SSIC dword. A repeated PSIV still counts for the flags: the second
// dword with PSIV 4 sets gen2x1 although the map keeps one entry. In an Other capability a dword
// with PLT 2 must be followed by one with PLT 3; either one alone gives 810.
const DwordCase kDwords[] = {
    {"Usb2ThreeSpeeds", ProtocolKind::Usb2, {kHs, kFs, kLs}, 3, 0, {}, 3},
    {"Usb2LinkProtocol", ProtocolKind::Usb2, {Psi(3, 2, 480, 1, 0)}, 3, 0, {800}, 1},
    {"Usb2FullDuplex", ProtocolKind::Usb2, {Psi(3, 2, 480, 0, 1)}, 3, 0x80000000u, {811}},
    {"Usb30Gen1", ProtocolKind::Usb30, {kGen1}, 0, 0, {}, 1},
    {"Usb30LinkProtocol", ProtocolKind::Usb30, {Psi(4, 3, 5, 1)}, 0, 0, {801}, 1},
    {"Usb30HalfDuplex", ProtocolKind::Usb30, {Psi(4, 3, 5, 0, 0)}, 0, 0x80000000u, {812}},
    {"Usb31AtGen2x1", ProtocolKind::Usb31, {kGen1, kGen2}, 2, 0, {}, 2, "Assuming this PSID describes SS Gen2x1 ports\n",
     false, true},
    {"Usb31AtGen1x2Bench", ProtocolKind::Usb31, {kGen1, kGen2}, 1, 0, {}, 2, nullptr, true},
    {"Usb31AtGen1Bench", ProtocolKind::Usb31, {kGen1, kGen2}, 0, 0, {}, 2},
    {"Usb31Gen1WithLinkProtocol", ProtocolKind::Usb31, {Psi(4, 3, 5, 1)}, 3, 0, {801}, 1,
     "Assuming this PSID describes SS Gen1x1 ports\n"},
    {"Usb32AllRates", ProtocolKind::Usb32, {kGen1, kGen2, kGen1x2, kGen2x2}, 3, 0, {}, 4,
     "Assuming this PSID describes SS Gen2x2 ports\n", true, true, true},
    {"Usb32Gen1x2Bench", ProtocolKind::Usb32, {kGen1x2}, 1, 0, {}, 1, "Assuming this PSID describes SS Gen1x2 ports\n",
     true},
    {"Usb32Gen1x2OnGen1Bench", ProtocolKind::Usb32, {kGen1x2}, 0, 0, {}, 1},
    {"Gen2x2OnGen2x1Bench", ProtocolKind::Usb32, {kGen2x2}, 2, 0, {}, 1, nullptr, false, true},
    {"Gen2x2OnGen1x2Bench", ProtocolKind::Usb32, {kGen2x2}, 1, 0, {}, 1, nullptr, true},
    {"Gen2x2OnGen1Bench", ProtocolKind::Usb32, {kGen2x2}, 0, 0, {}, 1},
    {"Gen2x2WithoutLinkProtocol", ProtocolKind::Usb32, {Psi(7, 3, 20, 0)}, 3, 0, {802}, 1, nullptr, false, false, true},
    {"TenGbpsWithLinkProtocol2", ProtocolKind::Usb31, {Psi(5, 3, 10, 2)}, 3, 0, {802}, 1, "Invalid LP value (2)"},
    {"SsicRateIsNotMapped", ProtocolKind::Usb31, {kGen1, Psi(8, 2, 1248)}, 3, 0, {}, 1, "Assuming SSIC port...\n"},
    {"SsicRateWithLinkProtocol", ProtocolKind::Usb31, {Psi(8, 2, 1248, 1)}, 3, 0x80000000u, {801}},
    {"RepeatedPsivKeepsTheFirst", ProtocolKind::Usb31, {kGen1, Psi(4, 3, 10, 1)}, 3, 0, {}, 1, nullptr, false, true},
    {"PsivZero", ProtocolKind::Usb30, {Psi(0, 3, 5)}, 0, 0x80000000u, {805}},
    {"AsymmetricInAUsbCapability", ProtocolKind::Usb31, {Psi(4, 3, 5, 0, 1, 2)}, 3, 0x80000000u, {806}},
    {"AsymmetricPairInAnOtherCapability", ProtocolKind::Other, {Psi(1, 3, 10, 1, 1, 2), Psi(2, 3, 5, 1, 1, 3)}, 3,
     0, {}, 2},
    {"ReservedLinkTypeInAUsbCapability", ProtocolKind::Usb30, {Psi(4, 3, 5, 0, 1, 1)}, 0, 0x80000000u, {806}},
    {"ReservedLinkTypeInAnOtherCapability", ProtocolKind::Other, {Psi(1, 3, 5, 0, 1, 1)}, 3, 0x80000000u, {807}},
    {"ReceiveWithoutTransmit", ProtocolKind::Other, {Psi(1, 3, 10, 1, 1, 2), Psi(2, 3, 5)}, 3, 0x80000000u, {810}},
    {"TransmitWithoutReceive", ProtocolKind::Other, {Psi(1, 3, 10, 1, 1, 3)}, 3, 0x80000000u, {810}},
    {"OtherCapabilityHasNoDuplexRule", ProtocolKind::Other, {Psi(1, 3, 5, 0, 0), Psi(2, 3, 5, 0, 1)}, 3, 0, {}, 2},
};

// Joins the log-capturing fixture with WithParamInterface. TestWithParam would bring in a second
// testing::Test base beside the one SuiteFixture already has.
class DwordRules : public SuiteFixture, public testing::WithParamInterface<DwordCase> {
 protected:
  // The assertions logged, in order.
  std::vector<uint32_t> Assertions() const {
    // Only the ids listed in the loop are recognised. A rule that logs another assertion goes
    // unnoticed until its id is added there, so extend the list together with the rule.
    std::vector<uint32_t> ids;
    for (const auto& line : log->lines)
      for (uint32_t id : {799u, 800u, 801u, 802u, 804u, 805u, 806u, 807u, 810u, 811u, 812u, 816u})
        if (line.text.find(hostctl::kXhciAssertionTexts[id]) != std::string::npos) ids.push_back(id);
    return ids;
  }
  // Compares the whole text, so an expected line must include its newline wherever the logged one
  // has it.
  bool HasText(const char* text) const {
    for (const auto& line : log->lines)
      if (line.text == text) return true;
    return false;
  }
};

TEST_P(DwordRules, JudgeEachDwordInOrder) {
  const DwordCase& c = GetParam();
  // Stays default-constructed when judging throws, because the assignment inside the lambda is
  // then not reached.
  ProtocolSpeeds speeds;
  EXPECT_EQ(Thrown([&] { speeds = hostctl::JudgeProtocolSpeedIds(c.kind, c.psis, c.maxSpeed); }), c.thrown);
  // Compares the full ordered list, so an extra assertion, a missing one or a swapped pair fails
  // the row, also when the judging ended early.
  EXPECT_EQ(Assertions(), c.logged);
  if (c.line != nullptr) { EXPECT_TRUE(HasText(c.line)) << c.line; }
  // After a throw there is no result to look at, so the map and flag expectations of such a row
  // are not checked.
  if (c.thrown != 0) return;
  EXPECT_EQ(speeds.psiMap.size(), c.mapped);
  EXPECT_EQ(speeds.gen1x2, c.gen1x2);
  EXPECT_EQ(speeds.gen2x1, c.gen2x1);
  EXPECT_EQ(speeds.gen2x2, c.gen2x2);
}

INSTANTIATE_TEST_SUITE_P(Table, DwordRules, testing::ValuesIn(kDwords),
                         [](const auto& info) { return std::string(info.param.name); });

// A fixture without a parameter, for the single checks that need the log but no table row.
class DwordLog : public SuiteFixture {};

// Each dword's two lines, and the first dword of a repeated PSIV kept.
TEST_F(DwordLog, ShowsEachDwordAndKeepsTheFirstOfAPsiv) {
  // Both dwords carry PSIV 4 but different rates, 5 and 10 Gb/s, so the stored value shows which
  // of them was kept.
  const ProtocolSpeeds speeds =
      hostctl::JudgeProtocolSpeedIds(ProtocolKind::Usb31, {kGen1, Psi(4, 3, 10, 1)}, 3);
  EXPECT_EQ(speeds.psiMap.at(4), kGen1);
  // Stops here if the log is too short, since the next two checks index its first lines.
  ASSERT_GE(log->lines.size(), 2u);
  EXPECT_EQ(Text(0), "\n[0] Protocol Speed ID=0x00050134\n");
  EXPECT_EQ(Text(1), "  PSIV=4, PSIE=3, PLT=0, PFD=1, LP=0, PSIM=5\n");
}

// ---- after the last dword ----

struct SetCase {
  const char* name;
  ProtocolKind kind;
  std::vector<uint32_t> psis;
  bool highSpeedOnly;
  // Input, not expectation: stands in for what the dword pass would have returned. The order is
  // map, gen1x2, gen2x1, gen2x2.
  ProtocolSpeeds speeds;
  TEST_STATUS thrown;
  // Null when the row expects no particular line; the assertions are checked separately from the
  // row's kind and status.
  const char* line;  // logged (the fail message, the count, the Gen1x2 line)
  // Status the line must be logged with. It is independent of the thrown status: the Gen1x2Only
  // row logs at the fail level 0x80000000 yet throws nothing.
  TEST_STATUS level;
};

// A USB 2 capability needs exactly three dwords, or exactly one when it is high-speed only, so the
// pair kHs, kFs fails both ways with a different expected count. LastDwordReceiveOnly covers a PLT
// 2 dword at the very end, which has no following dword to expose the missing partner.
const SetCase kSets[] = {
    {"Usb2Three", ProtocolKind::Usb2, {kHs, kFs, kLs}, false, {}, 0, nullptr, 0},
    {"Usb2Two", ProtocolKind::Usb2, {kHs, kFs}, false, {}, 0x80000000u, "Expected PSIC == 3\n", 0x80000000u},
    {"HighSpeedOnlyOne", ProtocolKind::Usb2, {kHs}, true, {}, 0, nullptr, 0},
    {"HighSpeedOnlyTwo", ProtocolKind::Usb2, {kHs, kFs}, true, {}, 0x80000000u, "Expected PSIC == 1\n", 0x80000000u},
    {"LastDwordReceiveOnly", ProtocolKind::Other, {Psi(1, 3, 10, 1, 1, 2)}, false, {}, 0x80000000u, nullptr, 0},
    {"Counted32", ProtocolKind::Usb32, {kGen1, kGen2}, false, {{{4, kGen1}, {5, kGen2}}, false, true, false}, 0,
     "Counted 2 PSI Dwords describing 3.2 ports\n", 0x04000000u},
    {"Counted31", ProtocolKind::Usb31, {kGen1}, false, {{{4, kGen1}}}, 0, "Counted 1 PSI Dwords describing 3.1 ports\n",
     0x04000000u},
    {"Counted30", ProtocolKind::Usb30, {kGen1}, false, {{{4, kGen1}}}, 0, "Counted 1 PSI Dwords describing 3.0 ports\n",
     0x04000000u},
    {"Gen1x2Only", ProtocolKind::Usb32, {kGen1, kGen1x2}, false, {{}, true, false, false}, 0,
     "Max port speed of Gen1x2 is not allowed for cert.\n", 0x80000000u},
};

class SetRules : public SuiteFixture, public testing::WithParamInterface<SetCase> {};

TEST_P(SetRules, JudgeTheCapabilityAsAWhole) {
  const SetCase& c = GetParam();
  EXPECT_EQ(Thrown([&] { hostctl::JudgeProtocolSpeedSet(c.kind, c.psis, c.highSpeedOnly, c.speeds); }), c.thrown);
  // Starts out true when there is no line to look for, so such a row cannot fail on it.
  bool seen = c.line == nullptr;
  bool assertion799 = false, assertion810 = false, gen1x2Line = false;
  for (const auto& line : log->lines) {
    // Text and status must match on the same line; the right text at another level does not count.
    if (c.line != nullptr && line.text == c.line && line.status == c.level) seen = true;
    assertion799 |= line.text.find(hostctl::kXhciAssertionTexts[799]) != std::string::npos;
    assertion810 |= line.text.find(hostctl::kXhciAssertionTexts[810]) != std::string::npos;
    gen1x2Line |= line.text.starts_with("Max port speed of Gen1x2");
  }
  EXPECT_TRUE(seen) << c.line;
  // Checked in both directions: a failing USB 2 row must log 799 and every other row must not.
  EXPECT_EQ(assertion799, c.kind == ProtocolKind::Usb2 && c.thrown != 0);
  // Holds because the table's one Other row is a failing one. A passing Other row would need this
  // expectation to look at the thrown status too, as the 799 check does.
  EXPECT_EQ(assertion810, c.kind == ProtocolKind::Other);
  // Derived from the input flags, so the fail line is also shown to be absent in the rows where a
  // Gen2 rate is present or no Gen1x2 was seen.
  EXPECT_EQ(gen1x2Line, c.speeds.gen1x2 && !c.speeds.gen2x1 && !c.speeds.gen2x2);
}

INSTANTIATE_TEST_SUITE_P(Table, SetRules, testing::ValuesIn(kSets),
                         [](const auto& info) { return std::string(info.param.name); });

// A Gen1x2 flag beside a Gen2 rate is no fail line.
TEST_F(DwordLog, Gen1x2BesideAGen2RateIsNoFailLine) {
  // Covers each Gen2 flag on its own beside Gen1x2. The log gathers the lines of both calls, and
  // the loop below checks them together.
  for (const ProtocolSpeeds& speeds : {ProtocolSpeeds{{}, true, true, false}, ProtocolSpeeds{{}, true, false, true}})
    hostctl::JudgeProtocolSpeedSet(ProtocolKind::Usb32, {kGen1x2}, false, speeds);
  for (const auto& line : log->lines) EXPECT_NE(line.status, 0x80000000u) << line.text;
}

// ---- the attach table of each capability ----

std::vector<std::string> Names(std::span<const hostctl::SPEED_ENTRY> table) {
  std::vector<std::string> names;
  for (const hostctl::SPEED_ENTRY& row : table) names.push_back(row.name);
  return names;
}

// A count of 0, the third argument, means no dwords, and the full default table of the kind is
// expected even with no flag set. With dwords present the flags select the rows.
TEST(AttachTableTest, FollowsTheKindAndTheRatesTheBenchCanTest) {
  const ProtocolSpeeds none;
  const ProtocolSpeeds gen2x1{{}, false, true, false};
  const ProtocolSpeeds gen2x2{{}, false, false, true};
  using V = std::vector<std::string>;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments;
  // one-element lists do without them.
  EXPECT_EQ(Names(hostctl::AttachTableFor(ProtocolKind::Usb2, false, 3, none)), (V{"HS", "FS", "LS"}));
  EXPECT_EQ(Names(hostctl::AttachTableFor(ProtocolKind::Usb2, true, 1, none)), V{"HS"});
  // The gen2x2 flag is set on purpose: a USB 3.0 capability must ignore it and keep its single
  // row.
  EXPECT_EQ(Names(hostctl::AttachTableFor(ProtocolKind::Usb30, false, 1, gen2x2)), V{"SS Gen1x1"});
  EXPECT_EQ(Names(hostctl::AttachTableFor(ProtocolKind::Usb31, false, 0, none)), (V{"SS Gen1x1", "SSP Gen2x1"}));
  EXPECT_EQ(Names(hostctl::AttachTableFor(ProtocolKind::Usb31, false, 2, gen2x1)), (V{"SS Gen1x1", "SSP Gen2x1"}));
  // USB 3.1 has no two-lane row, and gen2x2 does not stand in for gen2x1, so only the Gen1 row is
  // left.
  EXPECT_EQ(Names(hostctl::AttachTableFor(ProtocolKind::Usb31, false, 2, gen2x2)), V{"SS Gen1x1"});
  const V all{"SS Gen1x1", "SSP Gen1x2", "SSP Gen2x1", "SSP Gen2x2"};
  EXPECT_EQ(Names(hostctl::AttachTableFor(ProtocolKind::Usb32, false, 0, none)), all);
  // The gen2x2 flag alone brings in all four rows, although gen1x2 and gen2x1 are unset; with
  // gen2x1 alone, two lines down in these checks, both two-lane rows drop out.
  EXPECT_EQ(Names(hostctl::AttachTableFor(ProtocolKind::Usb32, false, 4, gen2x2)), all);
  EXPECT_EQ(Names(hostctl::AttachTableFor(ProtocolKind::Usb32, false, 2, gen2x1)), (V{"SS Gen1x1", "SSP Gen2x1"}));
  EXPECT_EQ(Names(hostctl::AttachTableFor(ProtocolKind::Usb32, false, 2, none)), V{"SS Gen1x1"});
  EXPECT_TRUE(hostctl::AttachTableFor(ProtocolKind::Other, false, 2, gen2x2).empty());
}

// The default speed IDs follow the xHCI default mapping (4 Gen1x1, 5 Gen2x1,
// 6 Gen1x2, 7 Gen2x2); rates in bits per second; USB 2 rows reset the port.
TEST(AttachTableTest, DefaultRowsCarryTheDefaultSpeedIds) {
  struct Row {
    uint8_t speedId;
    uint8_t usb2;
    uint64_t bitRate;
  };
  // Turns the rows into tuples, which compare and print without any operators on SPEED_ENTRY.
  // Names are left out; the previous test covers them.
  const auto rows = [](hostctl::SpeedTable table) {
    std::vector<std::tuple<uint8_t, uint8_t, uint64_t>> out;
    for (const hostctl::SPEED_ENTRY& row : hostctl::DefaultSpeedTable(table))
      out.emplace_back(row.speedId, row.usb2, row.bitRate);
    return out;
  };
  using R = std::vector<std::tuple<uint8_t, uint8_t, uint64_t>>;
  EXPECT_EQ(rows(hostctl::SpeedTable::HighSpeedOnly), (R{{3, 1, 480000000}}));
  EXPECT_EQ(rows(hostctl::SpeedTable::Usb2), (R{{3, 1, 480000000}, {1, 1, 12000000}, {2, 1, 1500000}}));
  EXPECT_EQ(rows(hostctl::SpeedTable::Usb30), (R{{4, 0, 5000000000}}));
  EXPECT_EQ(rows(hostctl::SpeedTable::Usb31), (R{{4, 0, 5000000000}, {5, 0, 10000000000}}));
  // Row order is part of the check: Gen1x2 with ID 6 comes before Gen2x1 with ID 5, so the table
  // is not sorted by speed ID. The two share one bit rate, and only the ID separates them.
  EXPECT_EQ(rows(hostctl::SpeedTable::Usb32),
            (R{{4, 0, 5000000000}, {6, 0, 10000000000}, {5, 0, 10000000000}, {7, 0, 20000000000}}));
}

// ---- the speed an attached device shows ----

struct SpeedCase {
  const char* name;
  uint32_t portSpeed;
  // Number of dwords in the capability. At 0 the port speed is compared with the row's default ID;
  // otherwise it is looked up as a PSIV and the rates are compared.
  uint32_t count;
  TEST_STATUS thrown;
  uint32_t assertion;  // 0: none
  const char* line;
};

// The row every case is judged against: default ID 4, not USB 2, 5 Gb/s.
const hostctl::SPEED_ENTRY kGen1Row{"SS Gen1x1", 4, 0, 5000000000};

// With two dwords, port speed 4 finds kGen1 at 5 * 10^9 and matches the row. Port speed 5 finds
// kGen2 at 10 * 10^9, which differs and gives 816 plus a line with its exponent and mantissa. Port
// speed 6 is in no dword and gives 804 instead.
const SpeedCase kSpeeds[] = {
    {"DefaultIdMatches", 4, 0, 0, 0, nullptr},
    {"DefaultIdDiffers", 5, 0, 0x80000000u, 816, nullptr},
    {"PsiRateMatches", 4, 2, 0, 0, nullptr},
    {"PsiMissing", 6, 2, 0x80000000u, 804, nullptr},
    {"PsiRateDiffers", 5, 2, 0x80000000u, 816, "Invalid speed ID (PSIE=3, PSIM=10)\n"},
};

class SpeedRules : public SuiteFixture, public testing::WithParamInterface<SpeedCase> {};

TEST_P(SpeedRules, JudgeThePortSpeed) {
  const SpeedCase& c = GetParam();
  // The same map is passed to every row, including those with count 0.
  const std::map<uint8_t, uint32_t> psis{{4, kGen1}, {5, kGen2}};
  EXPECT_EQ(Thrown([&] { hostctl::JudgeAttachedSpeed(kGen1Row, c.portSpeed, c.count, psis); }), c.thrown);
  bool assertion = false, line = c.line == nullptr;
  for (const auto& l : log->lines) {
    // An assertion of 0 means none and must not be used as an index into the texts.
    if (c.assertion != 0) assertion |= l.text.find(hostctl::kXhciAssertionTexts[c.assertion]) != std::string::npos;
    if (c.line != nullptr) line |= l.text == c.line && l.status == 0x80000000u;
  }
  EXPECT_EQ(assertion, c.assertion != 0);
  EXPECT_TRUE(line) << c.line;
  // A matching speed must leave the log empty, which also catches an unexpected assertion that the
  // check of the named one would miss.
  if (c.thrown == 0) { EXPECT_TRUE(log->lines.empty()); }
}

INSTANTIATE_TEST_SUITE_P(Table, SpeedRules, testing::ValuesIn(kSpeeds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostctltest
