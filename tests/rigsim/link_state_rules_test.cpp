// A root port's link state writes as the link power tests make them: the
// state the port ends in, PLC, and whether the controller owes a Port Status
// Change Event for it, by protocol, state, value written, CONFIG.U3E and the
// controller's rules and knobs; and a USB 2 port's hardware LPM.
#include <rigsim/descriptor_device.h>
#include <rigsim/root_port.h>

#include <gtest/gtest.h>

#include "test_devices.h"

namespace rigsim {
// Named: the model tests share unity sources.
namespace link_state_rules {

using namespace portsc;

uint32_t Pls(uint32_t v) { return (v & kPlsMask) >> kPlsShift; }

// The states a case starts from, each reached by software's writes.
enum class Start { U0, U3, Resume, U0WithPlc, U3WithPlc };

struct WriteCase {
  const char* name;
  bool usb3;
  Start start;
  uint32_t value;  // written to PORTSC
  bool u3e;        // CONFIG.U3E (where U3C lets it count) while the value is written
  LinkStateRules rules;
  uint8_t pls;
  bool plc;
  bool event;
};

class LinkStateWriteTest : public ::testing::TestWithParam<WriteCase> {};

// The controller's view of a write: change bits gone to 1 that were not
// hidden, or an event owed without one.
bool EventRaised(RootPort& port, uint32_t changesBefore) {
  const uint32_t fresh = port.ChangeBits() & ~changesBefore & ~port.TakeSilentChanges();
  return port.TakeOwedEvent() || fresh != 0;
}

TEST_P(LinkStateWriteTest, EndsInItsStateWithItsChange) {
  const WriteCase& c = GetParam();
  RootPort port{1, {c.usb3 ? PortProtocol::Usb3 : PortProtocol::Usb2, c.usb3 ? UsbSpeed::Super : UsbSpeed::High, false},
                10};
  port.SetLinkStateRules(c.rules);
  bool u3e = false;
  port.SetU3EntryCheck([&u3e] { return u3e; });
  ASSERT_FALSE(port.Attach(
      std::make_shared<DescriptorDevice>("dut", c.usb3 ? UsbSpeed::Super : UsbSpeed::High, testing::SsDescriptors())));
  port.Reset(false, 0);
  port.WritePortsc(kPp | kChangeMask, 20);  // every change cleared
  switch (c.start) {
    case Start::U0: break;
    case Start::U3: port.WritePortsc(0x10260, 20); break;
    case Start::Resume:
      port.WritePortsc(0x10260, 20);
      port.WritePortsc(0x103E0, 20);
      break;
    case Start::U0WithPlc:
      port.WritePortsc(0x10260, 20);
      port.WritePortsc(0x10200, 20);
      break;
    case Start::U3WithPlc:
      u3e = true;
      port.WritePortsc(0x10260, 20);
      break;
  }
  port.TakeSilentChanges();
  port.TakeOwedEvent();
  u3e = c.u3e;
  const uint32_t before = port.ChangeBits();
  port.WritePortsc(c.value, 20);
  const uint32_t v = port.Portsc(20);
  EXPECT_EQ(Pls(v), c.pls);
  EXPECT_EQ((v & kPlc) != 0, c.plc);
  EXPECT_EQ(EventRaised(port, before), c.event);
}

LinkStateRules Rule(bool LinkStateRules::*member) {
  LinkStateRules rules;
  rules.*member = true;
  return rules;
}

using link_state::kResume;
using link_state::kU0;
using link_state::kU3;

INSTANTIATE_TEST_SUITE_P(
    Writes, LinkStateWriteTest,
    ::testing::Values(
        WriteCase{"Usb3U3WithoutLwsIgnored", true, Start::U0, 0x260, false, {}, kU0, false, false},
        WriteCase{"Usb2U3WithoutLwsIgnored", false, Start::U0, 0x260, false, {}, kU0, false, false},
        WriteCase{"Usb3U3EntryUnreported", true, Start::U0, 0x10260, false, {}, kU3, false, false},
        WriteCase{"Usb3U3EntryReported", true, Start::U0, 0x10260, true, {}, kU3, true, true},
        WriteCase{"Usb2U3EntryReported", false, Start::U0, 0x10260, true, {}, kU3, true, true},
        WriteCase{"Usb3ResumeToU0", true, Start::U3, 0x10200, false, {}, kU0, true, true},
        WriteCase{"Usb3ResumeStateIgnored", true, Start::U3, 0x103E0, false, {}, kU3, false, false},
        WriteCase{"Usb2ResumeState", false, Start::U3, 0x103E0, false, {}, kResume, false, false},
        WriteCase{"Usb2ResumeShowsU3", false, Start::U3, 0x103E0, false, {.usb2ResumeShowsU3 = true}, kU3, false,
                  false},
        WriteCase{"Usb2ResumeStateToU0", false, Start::Resume, 0x10200, false, {}, kU0, true, true},
        WriteCase{"Usb2U3ToU0", false, Start::U3, 0x10200, false, {.usb2ResumeShowsU3 = true}, kU0, true, true},
        WriteCase{"PlcClearedByOne", true, Start::U3WithPlc, 0x400200, false, {}, kU3, false, false},
        WriteCase{"PlcKeptByZero", true, Start::U0WithPlc, 0x200, false, {}, kU0, true, false},
        // The knobs, each breaking one rule.
        WriteCase{"U3TakenWithoutLws", true, Start::U0, 0x260, false, Rule(&LinkStateRules::u3WithoutLws), kU3, false,
                  false},
        WriteCase{"EventWithoutU3e", true, Start::U0, 0x10260, false, Rule(&LinkStateRules::u3EntryEventWithoutU3e),
                  kU3, true, true},
        WriteCase{"U3EntryNoEvent", false, Start::U0, 0x10260, true, Rule(&LinkStateRules::u3EntryNoEvent), kU3, true,
                  false},
        WriteCase{"U3EntryNoPlc", true, Start::U0, 0x10260, true, Rule(&LinkStateRules::u3EntryNoPlc), kU3, false,
                  true},
        WriteCase{"ResumeEventWithoutPlc", true, Start::U3, 0x10200, false,
                  Rule(&LinkStateRules::resumeEventWithoutPlc), kU0, false, true},
        WriteCase{"ResumeNoEvent", false, Start::Resume, 0x10200, false, Rule(&LinkStateRules::resumeNoEvent), kU0,
                  true, false},
        WriteCase{"PlcKept", true, Start::U0WithPlc, 0x400200, false, Rule(&LinkStateRules::plcKept), kU0, true, false},
        WriteCase{"PlcClearedByZero", true, Start::U0WithPlc, 0x200, false, Rule(&LinkStateRules::plcClearedByZero),
                  kU0, false, false},
        WriteCase{"U3EntryPlcKept", true, Start::U3WithPlc, 0x400200, false, Rule(&LinkStateRules::u3EntryPlcKept),
                  kU3, true, false},
        WriteCase{"Usb2SuspendIgnored", false, Start::U0, 0x10260, true, Rule(&LinkStateRules::usb2SuspendIgnored),
                  kU0, false, false},
        WriteCase{"ResumeStateKept", false, Start::Resume, 0x10200, false, Rule(&LinkStateRules::resumeStateKept),
                  kResume, false, false},
        WriteCase{"ResumePlcClearsDespiteU3EntryKnob", true, Start::U0WithPlc, 0x400200, false,
                  Rule(&LinkStateRules::u3EntryPlcKept), kU0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Hardware LPM of a USB 2 port: PORTHLPMC keeps HIRDM, L1 Timeout and
// BESLD; with HLE 1 an idle link whose device accepts the LPM token enters
// L1 once the L1 timeout ran out, one token per idle period.
struct HardwareLpmCase {
  const char* name;
  bool lpm;  // the device declares LPM
  LinkStateRules rules;
  uint32_t hle;      // PORTPMSC.HLE as read back
  uint8_t plsEarly;  // 1 ms after the write (L1 timeout 4: 1024 us)
  uint8_t plsLate;   // 100 ms after it
  uint32_t l1Status;
};

class HardwareLpmTest : public ::testing::TestWithParam<HardwareLpmCase> {};

TEST_P(HardwareLpmTest, IdleLinkEntersL1AfterItsTimeout) {
  const HardwareLpmCase& c = GetParam();
  DescriptorSet set = testing::SsDescriptors();
  set.bos = {0x05, 0x0F, 0x0C, 0x00, 0x01, 0x07, 0x10, 0x02, static_cast<uint8_t>(c.lpm ? 0x02 : 0x00), 0, 0, 0};
  RootPort port{1, {PortProtocol::Usb2, UsbSpeed::High, false}, 10};
  port.SetLinkStateRules(c.rules);
  ASSERT_FALSE(port.Attach(std::make_shared<DescriptorDevice>("dut", UsbSpeed::High, set)));
  port.Reset(false, 0);
  port.WritePorthlpmc(0xFFFFC011u);
  EXPECT_EQ(port.Porthlpmc(), 0x0011u) << "bits 31:14 are reserved";
  port.WritePortpmsc(0x00010510u, 100);  // HLE, slot 5, BESL 1
  EXPECT_EQ(port.Portpmsc() & hardware_lpm::kHle, c.hle);
  EXPECT_EQ(Pls(port.Portsc(101)), c.plsEarly);
  EXPECT_EQ(Pls(port.Portsc(200)), c.plsLate);
  EXPECT_EQ(port.Portpmsc() & portpmsc::kL1StatusMask, c.l1Status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareLpmTest,
    ::testing::Values(HardwareLpmCase{"Enters", true, {}, hardware_lpm::kHle, kU0, link_state::kU2, l1_status::kSuccess},
                      HardwareLpmCase{"DeviceWithoutLpm", false, {}, hardware_lpm::kHle, kU0, kU0,
                                      l1_status::kTimeoutOrError},
                      HardwareLpmCase{"HleNotKept", true, Rule(&LinkStateRules::hleNotKept), 0, kU0, kU0, 0},
                      HardwareLpmCase{"NoHardwareL1", true, Rule(&LinkStateRules::noHardwareL1), hardware_lpm::kHle,
                                      kU0, kU0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace link_state_rules
}  // namespace rigsim
