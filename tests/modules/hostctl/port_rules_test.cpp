// The PORTSC rules of the root port tests, without the rig. For each step's
// table: a value keeping every rule passes, and a value breaking one rule
// alone is judged by that rule, whose assertion or text is the one the step
// must report, in the order the step checks them.
#include <gtest/gtest.h>
#include <hostctl/port_attach_tests.h>
#include <hostctl/port_regs.h>
#include <hostctl/exception.h>
#include <hostctl/port_walk_tests.h>
#include <kxtest/capture_logger.h>

#include <string>
#include <vector>

#include "suite_fixture.h"

namespace {

using hostctl::PortscRule;
namespace rules = hostctl::port_rules;

// A rule: the PORTSC field it judges, and its verdict: its assertion, or (0) its text.
struct Verdict {
  // Compared with the rule's whole mask, so a multi-bit field such as PLS is given as its full
  // mask 0x1E0, not as the value expected in it.
  uint32_t field;
  uint32_t assertion;
  // Null when an assertion number judges the field. The test turns null into an empty string
  // before it compares.
  const char* text;
};
constexpr Verdict A(uint32_t field, uint32_t n) { return {field, n, nullptr}; }
constexpr Verdict T(uint32_t field, const char* text) { return {field, 0, text}; }

// These texts are compared whole with the rules' own, so even "flag" against "field" matters. They
// carry no newline, because the logged line is checked as the text plus "\n".
constexpr const char* kPp1 = "The xHC shall set the PP flag to 1 in the PORTSC register.";
constexpr const char* kPp0 = "The xHC shall set the PP flag to 0 in the PORTSC register.";
constexpr const char* kPr0 = "The xHC shall set the PR flag to 0 in the PORTSC register.";
constexpr const char* kCcs1 = "The xHC shall set the CCS flag to 1 in the PORTSC register.";
constexpr const char* kCcs0 = "The xHC shall set the CCS flag to 0 in the PORTSC register.";
constexpr const char* kPed0 = "The xHC shall set the PED flag to 0 in the PORTSC register.";
constexpr const char* kPed1 = "The xHC shall set the PED flag to 1 in the PORTSC register.";
constexpr const char* kDisabled = "The xHC shall set the PLS field to Disabled in the PORTSC register.";
constexpr const char* kPolling = "The xHC shall set the PLS field to Polling in the PORTSC register.";
constexpr const char* kU0 = "The xHC shall set the PLS field to U0 in the PORTSC register.";
constexpr const char* kPic0 = "The xHC shall set the PIC field to 0 in the PORTSC register.";
constexpr const char* kCsc1 = "The xHC shall set the CSC flag to 1 in the PORTSC register.";

// One step's rules beside the verdicts expected of them. The two lists are matched by index, so
// adding, dropping or moving a rule in a step means the same change in its row.
struct TableCase {
  const char* name;
  std::vector<PortscRule> rules;
  uint32_t good;  // the value that keeps them all, as the step must read it
  // In the order of the rules. A field the step does not judge has no entry, even if the good
  // value sets it: Usb2Attached carries Speed(3) but lists no speed verdict.
  std::vector<Verdict> verdicts;
};

// Some rule functions give a vector and others a view of their rules. Copying the view lets both
// kinds fill TableCase::rules.
std::vector<PortscRule> Of(std::span<const PortscRule> rules) { return {rules.begin(), rules.end()}; }

// PORTSC fields.
constexpr uint32_t kCcs = 1, kPed = 2, kPr = 0x10, kPls = 0x1E0, kPp = 0x200, kSpeed = 0x3C00, kPic = 0xC000,
                   kCsc = 0x20000, kPec = 0x40000, kPrc = 0x200000, kPlc = 0x400000, kLws = 0x10000,
                   kWrc = 0x80000, kWpr = 0x80000000;
// Places a link state in bits 5 to 8: Pls(7) is 0xE0. Nothing is masked, so the state must stay
// below 16; Pls(16) would be 0x200, which is the PP bit.
constexpr uint32_t Pls(uint32_t s) { return s << 5; }
// Places a port speed in bits 10 to 13: Speed(4) is 0x1000. Speeds from 16 up would spill into the
// PIC field, as Speed(16) is 0x4000.
constexpr uint32_t Speed(uint32_t s) { return s << 10; }

// The rows are built once, on the first call, and later calls return the same vector. A field left
// out of a good value is zero: the first row's value is 0x200 + 1 + 2 + 0x20000 + 0x1000 =
// 0x21203, so its PLS is 0 (U0). The argument of a rule function need not be the speed field's
// value, as SuperSpeedAttached(9) goes with Speed(5).
const std::vector<TableCase>& Tables() {
  static const std::vector<TableCase> tables = {
      {"SuperSpeedAttached",
       rules::SuperSpeedAttached(4),
       kPp | kCcs | kPed | kCsc | Speed(4),
       {T(kPp, kPp1), A(kCcs, 13), A(kPed, 16), T(kPr, kPr0), A(kPls, 18), A(kCsc, 14), A(kSpeed, 27)}},
      {"SuperSpeedPlusAttached",
       rules::SuperSpeedAttached(9),
       kPp | kCcs | kPed | kCsc | Speed(5),
       {T(kPp, kPp1), A(kCcs, 13), A(kPed, 16), T(kPr, kPr0), A(kPls, 18), A(kCsc, 14), A(kSpeed, 27)}},
      {"SuperSpeedAfterPowerWrite",
       Of(rules::SuperSpeedAfterPowerWrite()),
       kPp | kCcs | kPed | kCsc,
       {A(kCcs, 563), A(kPed, 567), A(kCsc, 592)}},
      {"SuperSpeedDetached",
       Of(rules::SuperSpeedDetached()),
       kPp | Pls(5) | kCsc,
       {T(kPp, kPp1), A(kCcs, 31), A(kPed, 566), T(kPr, kPr0), A(kPls, 372), A(kCsc, 32),
        T(kSpeed, "The xHC shall set the Port Speed field to Undefined in the PORTSC register.")}},
      {"Usb2Attached",
       Of(rules::Usb2Attached()),
       kPp | kCcs | Pls(7) | kCsc | Speed(3),
       {T(kPp, kPp1), A(kCcs, 13), A(kPed, 19), T(kPr, kPr0), A(kPls, 20), A(kCsc, 14)}},
      {"Usb2AfterResetFull",
       rules::Usb2AfterReset(1),
       kPp | kCcs | kPed | kPrc | Speed(1),
       {T(kPp, kPp1), T(kCcs, kCcs1), A(kPed, 22), A(kPr, 24), A(kPls, 23), A(kPrc, 21), A(kSpeed, 27)}},
      {"Usb2AfterResetLow",
       rules::Usb2AfterReset(2),
       kPp | kCcs | kPed | kPrc | Speed(2),
       {T(kPp, kPp1), T(kCcs, kCcs1), A(kPed, 22), A(kPr, 24), A(kPls, 23), A(kPrc, 21), A(kSpeed, 27)}},
      {"Usb2Detached",
       Of(rules::Usb2Detached()),
       kPp | Pls(5) | kCsc,
       {T(kPp, kPp1), A(kCcs, 31), A(kPed, 566), T(kPr, kPr0), A(kPls, 372), A(kCsc, 32),
        T(kSpeed, "The xHC shall set the Port Speed field to 0(Undefined) in the PORTSC register.")}},
      {"UnpoweredBeforeAttach",
       Of(rules::UnpoweredBeforeAttach()),
       Pls(4),
       {A(kPp, 368), T(kCcs, kCcs0), T(kPed, kPed0), T(kPr, kPr0), T(kPls, kDisabled), T(kPic, kPic0)}},
      {"UnpoweredAfterAttach",
       Of(rules::UnpoweredAfterAttach()),
       Pls(4),
       {T(kPp, kPp0), A(kCcs, 562), A(kPed, 565), T(kPr, kPr0), T(kPls, kDisabled), A(kCsc, 594)}},
      {"PoweredWithUsb2Device",
       rules::PoweredWithDevice(2),
       kPp | kCcs | Pls(7) | kCsc | Speed(3),
       {T(kPp, kPp1), A(kCcs, 641), T(kPr, kPr0), T(kCsc, kCsc1), T(kPed, kPed0), T(kPls, kPolling)}},
      {"PoweredWithUsb3Device",
       rules::PoweredWithDevice(3),
       kPp | kCcs | kPed | kCsc | Speed(4),
       {T(kPp, kPp1), A(kCcs, 641), T(kPr, kPr0), T(kCsc, kCsc1), T(kPed, kPed1), T(kPls, kU0)}},
      {"PoweredOffWithDevice",
       Of(rules::PoweredOffWithDevice()),
       Pls(4) | kCsc,
       {T(kPp, kPp0), A(kCcs, 562), A(kPed, 565), T(kPr, kPr0), T(kPls, kDisabled), A(kPec, 598), A(kPlc, 609)}},
      {"UnpoweredAfterDetach",
       Of(rules::UnpoweredAfterDetach()),
       Pls(4) | kCsc,
       {T(kPp, kPp0), T(kCcs, kCcs0), T(kPed, kPed0), T(kPr, kPr0), T(kPls, kDisabled)}},
      {"Usb2PoweredOnEmpty",
       rules::PoweredOnEmpty(2),
       kPp | Pls(5) | kCsc,
       {T(kPp, kPp1), T(kCcs, kCcs0), T(kPed, kPed0), T(kPr, kPr0), A(kPls, 369), T(kCsc, kCsc1)}},
      {"Usb3Disabled",
       Of(rules::Usb3Disabled()),
       kPp | Pls(4) | kCsc,
       {T(kPp, kPp1), T(kCcs, kCcs0), A(kPed, 568), T(kPr, kPr0), A(kPls, 377), T(kCsc, kCsc1),
        T(kPec, "The xHC shall set the PEC flag to 0 in the PORTSC register."),
        T(kLws, "The xHC shall set the LWS flag to 0 in the PORTSC register.")}},
      {"Usb3RedirectedToRxDetect",
       Of(rules::Usb3RedirectedToRxDetect()),
       kPp | Pls(5),
       {T(kPp, kPp1), T(kCcs, kCcs0), A(kPed, 568), T(kPr, kPr0), A(kPls, 378)}},
      {"Usb2Disabled",
       Of(rules::Usb2Disabled()),
       kPp | kCcs | Pls(7) | Speed(3),
       {T(kPp, kPp1), T(kCcs, kCcs1), A(kPed, 568), T(kPr, kPr0),
        T(kPls, "The xHC shall set the PLS field to 7 in the PORTSC register."),
        T(kPec, "The xHC shall set the PEC flag to 0 in the PORTSC register.")}},
      {"WarmResetDone",
       Of(rules::WarmResetDone()),
       kPp | kCcs | kPed | kWrc | kPrc | Speed(4),
       {T(kPr, kPr0), A(kPrc, 400), T(kWpr, "The xHC shall set the WPR flag to 0 in the PORTSC register."),
        A(kWrc, 600), A(kPp, 580)}},
      {"Usb3PoweredOnEmpty",
       rules::PoweredOnEmpty(3),
       kPp | Pls(5) | kCsc,
       {T(kPp, kPp1), T(kCcs, kCcs0), T(kPed, kPed0), T(kPr, kPr0), A(kPls, 380), T(kCsc, kCsc1)}},
  };
  return tables;
}

// SuiteFixture already brings the testing::Test base, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class PortscRulesTest : public hostctltest::SuiteFixture, public testing::WithParamInterface<TableCase> {};

// Takes the good value through both entry points, then breaks one field at a time and checks which
// rule is found, what it holds and what the throwing check logs.
TEST_P(PortscRulesTest, EachRuleJudgesItsOwnField) {
  const TableCase& c = GetParam();
  // Fatal, because the loop below uses the rules' index on the verdicts as well.
  ASSERT_EQ(c.rules.size(), c.verdicts.size());
  EXPECT_EQ(hostctl::FirstBrokenPortscRule(c.good, c.rules), nullptr);
  // Thrown gives 0 here for a call that raises nothing, and the status of the exception for a
  // broken value further down.
  EXPECT_EQ(Thrown([&] { hostctl::CheckPortscRules(c.good, c.rules); }), 0u);
  for (size_t i = 0; i < c.rules.size(); ++i) {
    // Every bit of the judged field is inverted, so the result differs from the good value
    // whatever that field held. With 0x21203 and the speed mask 0x3C00, speed 4 (0100) becomes 11
    // (1011) and the broken value is 0x22E03. For the one-bit CCS mask it is 0x21202.
    const PortscRule& rule = c.rules[i];
    // The field set to another value, every other field as the good value has it.
    const uint32_t broken = (c.good & ~rule.mask) | ((c.good ^ rule.mask) & rule.mask);
    const PortscRule* found = hostctl::FirstBrokenPortscRule(broken, c.rules);
    // Compares addresses, so the finder must return a pointer into the list it was given, not to a
    // copy. An earlier rule found here would mean that two rules of the step overlap in their
    // fields. It is fatal because the remaining checks of this round assume the right rule.
    ASSERT_EQ(found, &rule) << "rule " << i;
    EXPECT_EQ(rule.mask, c.verdicts[i].field) << "rule " << i;
    EXPECT_EQ(rule.assertion, c.verdicts[i].assertion) << "rule " << i;
    // Compares the characters rather than the pointers, and replaces null first because a
    // std::string cannot be built from it.
    EXPECT_EQ(std::string(rule.text ? rule.text : ""), std::string(c.verdicts[i].text ? c.verdicts[i].text : ""))
        << "rule " << i;
    // Drops what earlier rounds logged, so that the front line below belongs to this broken value.
    log->lines.clear();
    EXPECT_EQ(Thrown([&] { hostctl::CheckPortscRules(broken, c.rules); }), 0x80000000u) << "rule " << i;
    // Must stop the test, since front() on an empty list is undefined.
    ASSERT_FALSE(log->lines.empty());
    // Only a rule with a text has its line compared. For a rule judged by an assertion it is
    // enough that something was logged.
    if (rule.text != nullptr) {
      EXPECT_EQ(log->lines.front().text, std::string(rule.text) + "\n");
    }
  }
}

// Each row's name becomes part of the test's name, so names must be unique and made of letters,
// digits or underscores, or googletest refuses them.
INSTANTIATE_TEST_SUITE_P(Steps, PortscRulesTest, testing::ValuesIn(Tables()),
                         [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

// The port walk goes on after a call whose status is exactly a warning, or
// has bit 0 or the information bit, without fail or abort; the export then
// leaves the flags byte alone, and clears it otherwise.
struct WalkCase {
  TEST_STATUS status;
  bool goesOn;
};

class PortWalkRuleTest : public testing::TestWithParam<WalkCase> {};

TEST_P(PortWalkRuleTest, TheFlagsFallToZeroUnlessTheCallPassed) {
  const WalkCase& c = GetParam();
  EXPECT_EQ(hostctl::PortWalkGoesOn(c.status), c.goesOn) << std::hex << c.status;
  // Starts at a value that is neither 0 nor 1, so both a cleared byte and one overwritten with a
  // plain true would show.
  uint8_t flags = 5;
  // The status comes back unchanged in either case; only the flags byte depends on it.
  EXPECT_EQ(hostctl::EndPortWalkCall(c.status, &flags), c.status);
  EXPECT_EQ(flags, c.goesOn ? 5 : 0) << std::hex << c.status;
  EXPECT_EQ(hostctl::EndPortWalkCall(c.status, nullptr), c.status) << "no flags byte, nothing written";
}

// The rows separate the conditions. 0x08000000 passes as exactly a warning, but 0x08000002 is no
// longer exact and has neither bit 0 nor 0x04000000, so it stops. 0x0C000000 passes through the
// information bit. Bits 31 and 30 outweigh all of these: 0x80000001 and 0x44000000 both stop the
// walk.
INSTANTIATE_TEST_SUITE_P(Statuses, PortWalkRuleTest,
                         testing::Values(WalkCase{0x08000000u, true}, WalkCase{0x00000001u, true},
                                         WalkCase{0x04000000u, true}, WalkCase{0x04000001u, true},
                                         WalkCase{0x0C000000u, true}, WalkCase{0x08000001u, true},
                                         WalkCase{0x00000000u, false}, WalkCase{0x08000002u, false},
                                         WalkCase{0x00000002u, false}, WalkCase{0x80000001u, false},
                                         WalkCase{0x84000000u, false}, WalkCase{0x40000001u, false},
                                         WalkCase{0x44000000u, false}, WalkCase{0x88000000u, false},
                                         WalkCase{0x48000000u, false}, WalkCase{0xC4000001u, false}));

// A walk body needs the whole walk state: without the record, its flags byte
// or its last-port cell the call fails instead of reading through null.
TEST(PortWalkArgumentTest, AWalkWithoutItsStateFails) {
  uint8_t flags = 1;
  uint32_t lastPort = 0;
  // The record holds pointers to the two locals, so they must outlive it.
  hostctl::PortWalkArgument whole{kSpeedTypeSuper, &flags, &lastPort};
  // The same object must come back, not a copy.
  EXPECT_EQ(&hostctl::WalkArgumentOf(&whole), &whole);
  hostctl::PortWalkArgument noFlags{kSpeedTypeSuper, nullptr, &lastPort};
  hostctl::PortWalkArgument noLastPort{kSpeedTypeSuper, &flags, nullptr};
  EXPECT_THROW(hostctl::WalkArgumentOf(nullptr), CXHCITestException);
  EXPECT_THROW(hostctl::WalkArgumentOf(&noFlags), CXHCITestException);
  EXPECT_THROW(hostctl::WalkArgumentOf(&noLastPort), CXHCITestException);
}

}  // namespace

namespace {

// A port the checks must leave alone: a hub's port, or a root port whose
// device is built in. Every PORTSC write is counted.
class OtherPort : public CXHCIPortRegs {
 public:
  // The first argument is the port number that the skip messages print as 0x00010003.
  OtherPort(bool root, bool removable) : CXHCIPortRegs(0x10003, 0x20425355, 2, 0, false, false, false, false, false),
                                         root_(root), removable_(removable) {}
  bool IsRootPort() const override { return root_; }
  bool IsRemovable() override { return removable_; }
  // Returns the stored value however often the port is written, so a write never changes what the
  // check reads next.
  uint32_t ReadPortSC() override { return portsc; }
  // Drops the value and only counts the call, which is enough to prove that a check left the port
  // alone.
  void WritePortSC(uint32_t) override { ++writes; }
  int writes = 0;
  // PP, CCS, PED and CSC set (0x200 + 1 + 2 + 0x20000), with PLS 0. The port looks powered,
  // connected and enabled, so its state gives no reason to skip it.
  uint32_t portsc = 0x00020203;

 private:
  bool root_;
  bool removable_;
};

class PortWalkSkipTest : public hostctltest::SuiteFixture {};

TEST_F(PortWalkSkipTest, AHubPortIsSkippedWithoutAWrite) {
  OtherPort hubPort(false, true);
  // A skip returns status 1. Bit 0 alone lets a port walk go on, so a skipped port does not end
  // it.
  EXPECT_EQ(hostctl::Usb2PortDisablePortTest(hubPort), 1u);
  EXPECT_EQ(hubPort.writes, 0);
  // The message is the second line logged, at index 1.
  EXPECT_EQ(Text(1), "    Skipping this port because it is not a root port\n");
  // Without this, Text(0) below would still be the first line of the USB 2 check.
  log->lines.clear();
  EXPECT_EQ(hostctl::SuperSpeedPortDisableCheck(hubPort), 1u);
  EXPECT_EQ(hubPort.writes, 0);
  EXPECT_EQ(Text(0), "Skipping port 0x00010003.\n");
}

// The port is a root port this time, so only the answer of IsRemovable can cause the skip. The
// message is the same as for a hub's port.
TEST_F(PortWalkSkipTest, ABuiltInRootPortIsSkippedByTheDisableCheck) {
  OtherPort builtIn(true, false);
  EXPECT_EQ(hostctl::SuperSpeedPortDisableCheck(builtIn), 1u);
  EXPECT_EQ(builtIn.writes, 0);
  EXPECT_EQ(Text(0), "Skipping port 0x00010003.\n");
}

// The warm reset wants an enabled port: a disabled one fails before any write.
TEST_F(PortWalkSkipTest, TheWarmResetOfADisabledPortFailsFirst) {
  // Root and removable, so neither answer explains why the call ends; the PORTSC value set next
  // does.
  OtherPort disabled(true, true);
  // PP, CCS and Speed(4) are set (0x200 + 1 + 0x1000) and PLS is 0.
  disabled.portsc = 0x00001201;  // connected, PED 0
  EXPECT_EQ(Thrown([&] { hostctl::WarmResetPortTest(disabled); }), 0x80000000u);
  // The zero count shows that the PED check comes before the reset is requested.
  EXPECT_EQ(disabled.writes, 0);
  EXPECT_EQ(Text(0), "The xHC shall set the PED flag to 1 in the PORTSC register.\n");
}

}  // namespace
