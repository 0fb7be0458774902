// The per-port procedures of TD 3.07 (SuperSpeed) and TD 3.08 (USB 2.0)
// against a port whose PORTSC answers are scripted: a well-behaved link with
// one fault at one write, judged by the line (or assertion text) the
// procedure fails with. A procedure that passes every port check goes on to
// USBSTS.PCD, which the simulated controller has clear (nothing changed on
// its own ports), so "reached the PCD check" is how such a case ends.
#include "rig_fixture.h"

#include <hostctl/link_power_tests.h>
#include <hostctl/logging.h>
#include <hostctl/port_regs.h>

#include <string>
#include <vector>

namespace link_power_steps {

using namespace hostctltest;
using namespace portsc_bits;

constexpr uint32_t kUsbSts = 0x04;
constexpr uint32_t kPcd = 1u << 4;

constexpr uint32_t Pls(uint32_t state) { return state << kPlsShift; }

// One write's outcome changed: after the value `onWrite` is written,
// `clear` bits drop and `set` bits rise.
struct Fault {
  uint32_t onWrite = 0;
  uint32_t clear = 0;
  uint32_t set = 0;
};

// A root port with an enabled device and a link that follows the link state
// writes as the rules say, but for its fault.
class ScriptedPort : public CXHCIPortRegs {
 public:
  ScriptedPort(bool usb3, Fault fault, std::vector<bool> waits, uint32_t plcAtWait)
      : CXHCIPortRegs(usb3 ? 1 : 3, 0x20425355, usb3 ? 3 : 2, 0, false, false, false, usb3, false),
        fault_(fault),
        waits_(std::move(waits)),
        plcAtWait_(plcAtWait) {}

  uint32_t portsc = kPp | kCcs | kPed;
  bool root = true;
  bool removable = true;
  bool reset = false;
  bool detached = false;
  std::vector<uint32_t> writes;

  uint32_t ReadPortSC() override { return portsc; }
  void WritePortSC(uint32_t value) override {
    writes.push_back(value);
    portsc &= ~(value & kPlc);
    portsc &= ~kLws;  // a fault's LWS shows after its own write only
    if (value & kLws) {
      const uint32_t before = (portsc & kPls) >> kPlsShift, pls = (value & kPls) >> kPlsShift;
      if (pls == 0 && (before == 3 || before == 15)) portsc |= kPlc;  // resume completed
      if (pls == 0 || pls == 3 || (pls == 15 && before == 3)) portsc = (portsc & ~kPls) | Pls(pls);
    }
    if (value == fault_.onWrite) portsc = (portsc & ~fault_.clear) | fault_.set;
  }
  bool WaitForPortStatusChange(uint32_t) override {
    ++waited_;
    if (waited_ == plcAtWait_) portsc |= kPlc;
    return waited_ > waits_.size() || waits_[waited_ - 1];
  }
  void WaitForDetach() override { detached = true; }
  void ClearChangeBits() override { portsc &= ~kChangeBits; }
  void ResetPort() override {
    reset = true;
    portsc |= kPed;
  }
  bool IsRootPort() const override { return root; }
  bool IsRemovable() override { return removable; }

 private:
  Fault fault_;
  std::vector<bool> waits_;
  uint32_t plcAtWait_;
  uint32_t waited_ = 0;
};

constexpr const char* kReachedPcd = "The xHC shall set the PCD flag to 1 in the USBSTS register.";

struct StepCase {
  const char* name;
  bool usb3;
  Fault fault;
  const char* line;  // the fail-level line the procedure ends with
  std::vector<bool> waits = {};
  uint32_t plcAtWait = 0;
  uint32_t startPortsc = kPp | kCcs | kPed;
};

class StepsFixture : public RigFixture {
 protected:
  // The fail-level lines of the run, one after another.
  std::string FailLines() const {
    std::string all;
    for (const auto& line : log->lines)
      if (line.status == kLevelFail) all += line.text + "|";
    return all;
  }
};

class LinkPowerStepsTest : public StepsFixture, public testing::WithParamInterface<StepCase> {};

TEST_P(LinkPowerStepsTest, EndsAtItsCheck) {
  const StepCase& c = GetParam();
  // PCD cleared, so that a procedure that passes the port checks stops there.
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbSts, kPcd);
  ScriptedPort port(c.usb3, c.fault, c.waits, c.plcAtWait);
  port.portsc = c.startPortsc;
  bool threw = false;
  try {
    if (c.usb3) {
      hostctl::SsSuspendResumePortTest(port);
    } else {
      hostctl::Usb2SuspendResumePortTest(port);
    }
  } catch (const CXHCITestException& failure) {
    threw = true;
    EXPECT_EQ(failure.Status(), kLevelFail);
  }
  EXPECT_TRUE(threw);
  EXPECT_NE(FailLines().find(c.line), std::string::npos) << c.line << "\n" << FailLines();
  EXPECT_FALSE(port.detached) << "a failing port is not detached";
}

constexpr uint32_t kU3 = 0x10260, kResume = 0x103E0, kU0 = 0x10200;
constexpr const char* kPlcAfterResume = "shall set the PLC flag to 1 in the PORTSC register when resume signaling";

INSTANTIATE_TEST_SUITE_P(
    Steps, LinkPowerStepsTest,
    testing::Values(
        StepCase{"SsGood", true, {}, kReachedPcd},
        StepCase{"SsU3WithoutLwsTaken", true, {0x260, kPls, Pls(3)}, "shall ignore writes to the PLS field"},
        StepCase{"SsSuspendDropsPp", true, {kU3, kPp, 0}, "shall set the PP flag to 1"},
        StepCase{"SsSuspendDropsCcs", true, {kU3, kCcs, 0}, "shall set the CCS flag to 1"},
        StepCase{"SsSuspendDropsPed", true, {kU3, kPed, 0}, "shall set the PED flag to 1"},
        StepCase{"SsSuspendSetsPr", true, {kU3, 0, kPr}, "shall set the PR flag to 0"},
        StepCase{"SsSuspendIgnored", true, {kU3, kPls, 0}, "shall transition the PLS field to U3"},
        StepCase{"SsSuspendLwsReadsOne", true, {kU3, 0, kLws}, "Software reads of the LWS flag"},
        StepCase{"SsNoResumeEvent", true, {}, "Port Status Change Event when the PLC flag transitions to 1",
                 {false}},
        StepCase{"SsResumeDropsPp", true, {kU0, kPp, 0}, "shall set the PP flag to 1"},
        StepCase{"SsResumeDropsCcs", true, {kU0, kCcs, 0}, "shall set the CCS flag to 1"},
        StepCase{"SsResumeDropsPed", true, {kU0, kPed, 0}, "shall set the PED flag to 1"},
        StepCase{"SsResumeSetsPr", true, {kU0, 0, kPr}, "shall set the PR flag to 0"},
        StepCase{"SsResumeStaysInU3", true, {kU0, kPls, Pls(3)}, "shall set the PLS field to U0"},
        StepCase{"SsResumeLwsReadsOne", true, {kU0, 0, kLws}, "Software reads of the LWS flag"},
        // PLC late: the first and at most two more events are taken.
        StepCase{"SsPlcAtSecondEvent", true, {kU0, kPlc, 0}, kReachedPcd, {}, 2},
        StepCase{"SsPlcAtThirdEvent", true, {kU0, kPlc, 0}, kReachedPcd, {}, 3},
        StepCase{"SsPlcAtFourthEvent", true, {kU0, kPlc, 0}, kPlcAfterResume, {}, 4},
        StepCase{"SsNoMoreEvents", true, {kU0, kPlc, 0}, kPlcAfterResume, {true, false}, 3},
        StepCase{"Usb2Good", false, {}, kReachedPcd},
        StepCase{"Usb2U3WithoutLwsTaken", false, {0x260, kPls, Pls(3)}, "shall ignore writes to the PLS field"},
        StepCase{"Usb2SuspendDropsPp", false, {kU3, kPp, 0}, "shall set the PP flag to 1"},
        StepCase{"Usb2SuspendDropsPed", false, {kU3, kPed, 0}, "shall set the PED flag to 1"},
        StepCase{"Usb2SuspendIgnored", false, {kU3, kPls, 0}, "The xHC shall set the PLS field to 3 in the PORTSC"},
        StepCase{"Usb2SuspendLwsReadsOne", false, {kU3, 0, kLws}, "Software reads of the LWS flag"},
        StepCase{"Usb2ResumeShowsU3", false, {kResume, kPls, Pls(3)}, "shall set the PLS field to 15 in the PORTSC"},
        StepCase{"Usb2ResumeDropsCcs", false, {kResume, kCcs, 0}, "shall set the CCS flag to 1"},
        StepCase{"Usb2ResumeSetsPr", false, {kResume, 0, kPr}, "shall set the PR flag to 0"},
        StepCase{"Usb2ResumeLwsReadsOne", false, {kResume, 0, kLws}, "Software reads of the LWS flag"},
        StepCase{"Usb2NoResumeEvent", false, {}, "Port Status Change Event when the PLC flag transitions from 0 to 1",
                 {false}},
        StepCase{"Usb2ResumeDropsPp", false, {kU0, kPp, 0}, "shall set the PP flag to 1"},
        StepCase{"Usb2ResumeStaysInResume", false, {kU0, kPls, Pls(15)}, "shall set the PLS field to U0"},
        StepCase{"Usb2ResumeWithoutPlc", false, {kU0, kPlc, 0}, kPlcAfterResume},
        StepCase{"Usb2U0LwsReadsOne", false, {kU0, 0, kLws}, "Software reads of the LWS flag"},
        // A connected port that is not enabled is reset first.
        StepCase{"Usb2DisabledIsReset", false, {}, kReachedPcd, {}, 0, kPp | kCcs}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// TD 3.08 resets a connected port that is not enabled, and only such a port;
// a hub port or a root port without a connector is passed over untouched.
class Usb2PortChoiceTest : public StepsFixture {};

TEST_F(Usb2PortChoiceTest, PassedOverOrResetAsTheyAre) {
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbSts, kPcd);
  for (const uint32_t portsc : {kPp | kCcs, kPp | kCcs | kPed}) {
    ScriptedPort port(false, {}, {}, 0);
    port.portsc = portsc;
    EXPECT_THROW(hostctl::Usb2SuspendResumePortTest(port), CXHCITestException);
    EXPECT_EQ(port.reset, (portsc & kPed) == 0) << portsc;
  }
  ScriptedPort hubPort(false, {}, {}, 0);
  hubPort.root = false;
  EXPECT_EQ(hostctl::Usb2SuspendResumePortTest(hubPort), 1u);
  EXPECT_TRUE(hubPort.writes.empty());
  ScriptedPort builtIn(false, {}, {}, 0);
  builtIn.removable = false;
  EXPECT_EQ(hostctl::Usb2SuspendResumePortTest(builtIn), 1u);
  EXPECT_TRUE(builtIn.writes.empty());
  EXPECT_NE(log->All().find("    Skipping this port because it is not a root port.\n"), std::string::npos);
  EXPECT_NE(log->All().find("    Skipping this port because it is not exposed.\n"), std::string::npos);
}

// A 0.96 controller may show U3 or Resume after the Resume write, with PLC 0.
struct Version096Case {
  const char* name;
  Fault fault;
  const char* line;
};

class LinkPowerSteps096Test : public StepsFixture {};

TEST_F(LinkPowerSteps096Test, ResumeShowsU3OrResumeWithoutPlc) {
  if (RanInOwnProcess()) return;  // HCIVERSION is read once per process
  Start(R"("hciVersion": "0x0096")");
  const Version096Case cases[] = {
      {"ShowsResume", {}, kReachedPcd},
      {"ShowsU3", {kResume, kPls, Pls(3)}, kReachedPcd},
      {"ShowsU0", {kResume, kPls, 0}, "The xHC shall set the PLS field to 3 or 15 in the PORTSC register."},
      {"ShowsPlc", {kResume, 0, kPlc}, "The xHC shall set the PLC flag to 0 in the PORTSC register."},
      {"LwsReadsOne", {kResume, 0, kLws}, "Software reads of the LWS flag"},
  };
  for (const Version096Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->lines.clear();
    CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbSts, kPcd);
    ScriptedPort port(false, c.fault, {}, 0);
    EXPECT_THROW(hostctl::Usb2SuspendResumePortTest(port), CXHCITestException);
    EXPECT_NE(FailLines().find(c.line), std::string::npos) << c.line << "\n" << FailLines();
    EXPECT_NE(log->All().find("0.96 xHC check PLS == 3 or 15\n"), std::string::npos);
  }
}

}  // namespace link_power_steps
