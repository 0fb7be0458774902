// The PORTSC rules of the root port tests, without the rig. For each step's
// table: a value keeping every rule passes, and a value breaking one rule
// alone is judged by that rule, whose assertion or text is the one the step
// must report, in the order the step checks them.
#include <gtest/gtest.h>

#include "suite_fixture.h"

#include <hostctl/port_attach_tests.h>

#include <kxtest/capture_logger.h>

#include <string>
#include <vector>

namespace {

using hostctl::PortscRule;
namespace rules = hostctl::port_rules;

// A rule's verdict: its assertion, or (0) its text.
struct Verdict {
  uint32_t assertion;
  const char* text;
};
constexpr Verdict A(uint32_t n) { return {n, nullptr}; }
constexpr Verdict T(const char* text) { return {0, text}; }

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

struct TableCase {
  const char* name;
  std::vector<PortscRule> rules;
  uint32_t good;  // the value that keeps them all, as the step must read it
  std::vector<Verdict> verdicts;
};

std::vector<PortscRule> Of(std::span<const PortscRule> rules) { return {rules.begin(), rules.end()}; }

// PORTSC values: PP 0x200, CCS 1, PED 2, CSC 0x20000, PRC 0x200000, PLS at
// bit 5, Port Speed at bit 10.
constexpr uint32_t kPp = 0x200, kCcs = 1, kPed = 2, kCsc = 0x20000, kPrc = 0x200000;
constexpr uint32_t Pls(uint32_t s) { return s << 5; }
constexpr uint32_t Speed(uint32_t s) { return s << 10; }

const std::vector<TableCase>& Tables() {
  static const std::vector<TableCase> tables = {
      {"SuperSpeedAttached", rules::SuperSpeedAttached(4), kPp | kCcs | kPed | kCsc | Speed(4),
       {T(kPp1), A(13), A(16), T(kPr0), A(18), A(14), A(27)}},
      {"SuperSpeedPlusAttached", rules::SuperSpeedAttached(9), kPp | kCcs | kPed | kCsc | Speed(5),
       {T(kPp1), A(13), A(16), T(kPr0), A(18), A(14), A(27)}},
      {"SuperSpeedAfterPowerWrite", Of(rules::SuperSpeedAfterPowerWrite()), kPp | kCcs | kPed | kCsc,
       {A(563), A(567), A(592)}},
      {"SuperSpeedDetached", Of(rules::SuperSpeedDetached()), kPp | Pls(5) | kCsc,
       {T(kPp1), A(31), A(566), T(kPr0), A(372), A(32),
        T("The xHC shall set the Port Speed field to Undefined in the PORTSC register.")}},
      {"Usb2Attached", Of(rules::Usb2Attached()), kPp | kCcs | Pls(7) | kCsc | Speed(3),
       {T(kPp1), A(13), A(19), T(kPr0), A(20), A(14)}},
      {"Usb2AfterResetFull", rules::Usb2AfterReset(1), kPp | kCcs | kPed | kPrc | Speed(1),
       {T(kPp1), T(kCcs1), A(22), A(24), A(23), A(21), A(27)}},
      {"Usb2AfterResetLow", rules::Usb2AfterReset(2), kPp | kCcs | kPed | kPrc | Speed(2),
       {T(kPp1), T(kCcs1), A(22), A(24), A(23), A(21), A(27)}},
      {"Usb2Detached", Of(rules::Usb2Detached()), kPp | Pls(5) | kCsc,
       {T(kPp1), A(31), A(566), T(kPr0), A(372), A(32),
        T("The xHC shall set the Port Speed field to 0(Undefined) in the PORTSC register.")}},
      {"UnpoweredBeforeAttach", Of(rules::UnpoweredBeforeAttach()), Pls(4),
       {A(368), T(kCcs0), T(kPed0), T(kPr0), T(kDisabled), T(kPic0)}},
      {"UnpoweredAfterAttach", Of(rules::UnpoweredAfterAttach()), Pls(4),
       {T(kPp0), A(562), A(565), T(kPr0), T(kDisabled), A(594)}},
      {"PoweredWithUsb2Device", rules::PoweredWithDevice(2), kPp | kCcs | Pls(7) | kCsc | Speed(3),
       {T(kPp1), A(641), T(kPr0), T(kCsc1), T(kPed0), T(kPolling)}},
      {"PoweredWithUsb3Device", rules::PoweredWithDevice(3), kPp | kCcs | kPed | kCsc | Speed(4),
       {T(kPp1), A(641), T(kPr0), T(kCsc1), T(kPed1), T(kU0)}},
      {"PoweredOffWithDevice", Of(rules::PoweredOffWithDevice()), Pls(4) | kCsc,
       {T(kPp0), A(562), A(565), T(kPr0), T(kDisabled), A(598), A(609)}},
      {"UnpoweredAfterDetach", Of(rules::UnpoweredAfterDetach()), Pls(4) | kCsc,
       {T(kPp0), T(kCcs0), T(kPed0), T(kPr0), T(kDisabled)}},
      {"Usb2PoweredOnEmpty", rules::PoweredOnEmpty(2), kPp | Pls(5) | kCsc,
       {T(kPp1), T(kCcs0), T(kPed0), T(kPr0), A(369), T(kCsc1)}},
      {"Usb3PoweredOnEmpty", rules::PoweredOnEmpty(3), kPp | Pls(5) | kCsc,
       {T(kPp1), T(kCcs0), T(kPed0), T(kPr0), A(380), T(kCsc1)}},
  };
  return tables;
}

class PortscRulesTest : public hostctltest::SuiteFixture, public testing::WithParamInterface<TableCase> {};

TEST_P(PortscRulesTest, EachRuleJudgesItsOwnField) {
  const TableCase& c = GetParam();
  ASSERT_EQ(c.rules.size(), c.verdicts.size());
  EXPECT_EQ(hostctl::FirstBrokenPortscRule(c.good, c.rules), nullptr);
  EXPECT_EQ(Thrown([&] { hostctl::CheckPortscRules(c.good, c.rules); }), 0u);
  for (size_t i = 0; i < c.rules.size(); ++i) {
    const PortscRule& rule = c.rules[i];
    // The field set to another value, every other field as the good value has it.
    const uint32_t broken = (c.good & ~rule.mask) | ((c.good ^ rule.mask) & rule.mask);
    const PortscRule* found = hostctl::FirstBrokenPortscRule(broken, c.rules);
    ASSERT_EQ(found, &rule) << "rule " << i;
    EXPECT_EQ(rule.assertion, c.verdicts[i].assertion) << "rule " << i;
    EXPECT_EQ(std::string(rule.text ? rule.text : ""), std::string(c.verdicts[i].text ? c.verdicts[i].text : ""))
        << "rule " << i;
    log->lines.clear();
    EXPECT_EQ(Thrown([&] { hostctl::CheckPortscRules(broken, c.rules); }), 0x80000000u) << "rule " << i;
    ASSERT_FALSE(log->lines.empty());
    if (rule.text != nullptr) {
      EXPECT_EQ(log->lines.front().text, std::string(rule.text) + "\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, PortscRulesTest, testing::ValuesIn(Tables()),
                         [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

}  // namespace
