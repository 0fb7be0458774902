// TD 10.11 to TD 10.14 over a stand-in hub whose ports decide their own
// power, connection, link and change bits from their state and the knobs of
// a faulty hub: the good hub passes; each fault fails with its line or row;
// the edge cases end as they must (no power time, one port, skipped ports,
// a device under test that is no hub, a reset already over, throws that
// still end with their closing prompts).
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <corekit/exceptions.h>
#include <sshubtests/power_tests.h>

#include "fake_operator.h"
#include "recording_log.h"

namespace {

using ssdevtest::RecordingLog;

constexpr RETURN_CODE kNotDone = static_cast<RETURN_CODE>(0x80000000u);

struct FakePort {
  bool pp = true;
  bool ccs = false;
  bool pe = false;
  bool pr = false;
  uint8_t pls = 0;
  uint16_t change = 0;
};

// The hub's ports and the faults it may have.
struct PortBench {
  sshubtest::FakeOperator op;
  uint8_t count = 4;
  std::array<FakePort, 17> ports{};
  uint32_t hubWord = 0;
  uint8_t powerOnToGood = 50;
  bool isHub = true;
  // Faults.
  uint8_t offAlsoSwitches = 0;  // a power-off of any port also switches this one off
  uint8_t onAlsoSwitches = 0;   // a power-on also switches this one on
  bool keepsPower = false;      // the port under test ignores a power-off
  bool ccsWithoutPower = false; // a port keeps CCS when powered off
  uint8_t refusesOff = 0;       // this port's power-off is refused
  uint8_t refusesOn = 0;        // this port's power-on is refused
  uint8_t failsRead = 0;        // reads of this port fail
  uint8_t poweredLate = 0;      // this port reads PP 0 at its first read only
  bool resetsPoweredOff = false;
  std::vector<std::string> requests;
  std::vector<uint32_t> sleeps;

  PortBench() {
    for (uint8_t n = 1; n <= 4; ++n) {
      ports[n].ccs = true;
      ports[n].pe = true;
    }
  }

  uint32_t Word(uint8_t n) const {
    const FakePort& p = ports[n];
    return (p.ccs ? 1u : 0u) | (p.pe ? 2u : 0u) | (p.pr ? 0x10u : 0u) | static_cast<uint32_t>(p.pls & 0xF) << 5 |
           (p.pp ? 0x200u : 0u) | static_cast<uint32_t>(p.change) << 16;
  }

  void Power(uint8_t n, bool on) {
    FakePort& p = ports[n];
    p.pp = on;
    if (!on) {
      p.ccs = ccsWithoutPower && p.ccs;
      p.pe = false;
      p.pls = 5;
    }
  }

  RETURN_CODE Switch(uint8_t n, bool on, uint8_t put) {
    requests.push_back((on ? "on " : "off ") + std::to_string(n));
    if (n == 0 || n > count) return kNotDone;
    if ((on && n == refusesOn) || (!on && n == refusesOff)) return kNotDone;
    if (!on && keepsPower && n == put) return 0;
    Power(n, on);
    if (!on && offAlsoSwitches != 0 && offAlsoSwitches != n) Power(offAlsoSwitches, false);
    if (on && onAlsoSwitches != 0 && onAlsoSwitches != n) Power(onAlsoSwitches, true);
    return 0;
  }

  RETURN_CODE Read(uint8_t n, uint32_t& word) {
    if (n == failsRead || n == 0 || n > count) return kNotDone;
    word = Word(n);
    if (n == poweredLate) {
      word &= ~0x200u;
      poweredLate = 0;
    }
    return 4;
  }

  sshub::PortPowerServices PowerServices(uint8_t put) {
    sshub::PortPowerServices s;
    s.isHub = isHub;
    s.selectPort = [](uint8_t port, uint8_t ports) { return port >= 1 && port <= ports ? port : uint8_t{0}; };
    s.hasPort = [this](uint8_t n) { return n >= 1 && n <= count; };
    s.deviceConfiguration = [this](uint16_t wanted, uint16_t inaccessible) {
      requests.push_back("devices " + std::to_string(wanted) + "/" + std::to_string(inaccessible));
      return RETURN_CODE{0};
    };
    s.hubDescriptor = [this](uint8_t& pwr, uint16_t& characteristics) {
      pwr = powerOnToGood;
      characteristics = 0x0009;
      return RETURN_CODE{12};
    };
    s.portCount = count;
    // A success without a byte count: a read that did not fail.
    s.hubStatus = [this](uint32_t& word) {
      word = hubWord;
      return RETURN_CODE{0};
    };
    s.portStatus = [this](uint8_t n, uint32_t& word) { return Read(n, word); };
    s.portPower = [this, put](uint8_t n, bool on) { return Switch(n, on, put); };
    s.prompts = op.Prompts();
    s.clock = op.Clock();
    s.clock.sleepMs = [this](uint32_t ms) {
      sleeps.push_back(ms);
      op.Advance(ms);
    };
    return s;
  }
};

// ---- TD 10.11 ----

struct PowerRun {
  RecordingLog log;
  checkkit::TestStatusWord status;
  std::string thrown;
};

PowerRun RunPower(PortBench& bench, uint8_t port, uint16_t inaccessible = 0, uint8_t ports = 4) {
  PowerRun run;
  try {
    sshub::RunPortPowerTest(run.log, run.status, bench.PowerServices(port), port, ports, inaccessible);
  } catch (const KXRunTimeException& e) {
    run.thrown = e.what();
  }
  return run;
}

TEST(PortPowerTest, AGoodHubPassesAndEndsWithEveryPortPowered) {
  PortBench bench;
  PowerRun run = RunPower(bench, 2);
  EXPECT_EQ(run.thrown, "");
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_EQ(run.log.CountAt(TEST_STATUS_FAIL) + run.log.CountAt(TEST_STATUS_ERROR), 0u);
  for (uint8_t n = 1; n <= 4; ++n) EXPECT_TRUE(bench.ports[n].pp) << int{n};
  // Off the port under test, the three others, on the port under test, then every port in turn.
  EXPECT_EQ(bench.requests, (std::vector<std::string>{"devices 4/0", "off 2", "off 1", "off 3", "off 4", "on 2", "on 1",
                                                      "on 2", "on 3", "on 4"}));
  // 2 x bPwrOn2PwrGood after the power-off, the power-on, and each power-on of the last round.
  EXPECT_EQ(bench.sleeps, (std::vector<uint32_t>(6, 100)));
  EXPECT_TRUE(run.log.Has("\n - Hub DOES support power switching."));
  EXPECT_TRUE(run.log.Has("   - Hub implements individual port power switching."));
  EXPECT_TRUE(run.log.Has("hubDescriptor.bPwrOn2PwrGood = 50 (100ms)"));
}

// bPwrOn2PwrGood 1 (2 ms), the shortest time there is, is a hub that switches power.
TEST(PortPowerTest, TheShortestPowerOnTimeIsPowerSwitching) {
  PortBench bench;
  bench.powerOnToGood = 1;
  PowerRun run = RunPower(bench, 2);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_EQ(bench.sleeps, (std::vector<uint32_t>(6, 2)));
  EXPECT_TRUE(run.log.Has("\n - Hub DOES support power switching."));
  EXPECT_TRUE(run.log.Has("   - Hub implements individual port power switching."));
}

TEST(PortPowerTest, NoPowerOnTimeWaitsAFixedTimeTwiceAndNotInTheLastRound) {
  PortBench bench;
  bench.powerOnToGood = 0;
  PowerRun run = RunPower(bench, 3);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_EQ(bench.sleeps, (std::vector<uint32_t>{123, 123}));
  EXPECT_TRUE(run.log.Has("\n - Hub does NOT support power switching."));
  EXPECT_EQ(run.log.CountContaining("Hub implements"), 0u);
  EXPECT_TRUE(run.log.Has("Waiting 123ms for port 3 to start signaling Warm Reset"));
  EXPECT_TRUE(run.log.Has("Waiting 123ms for port 3 to signal Warm Reset"));
}

TEST(PortPowerTest, AOnePortHubHasNoOtherPortToCheck) {
  PortBench bench;
  bench.count = 1;
  PowerRun run = RunPower(bench, 1, 0, 1);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_EQ(bench.requests, (std::vector<std::string>{"devices 2/0", "off 1", "on 1", "on 1"}));
}

TEST(PortPowerTest, TheSkipUsesThePortAsPassedAndTheGuardStopsAPortWithoutABit) {
  PortBench bench;
  PowerRun skipped = RunPower(bench, 2, 0x0002);
  EXPECT_TRUE(skipped.log.Has("User reports that port 2 is inaccessible.  Skipping this test."));
  EXPECT_EQ(skipped.status.Value(), 1u);
  EXPECT_TRUE(bench.requests.empty());
  // Port 17 has no mask bit: not skipped, but no port is selected either.
  PowerRun guarded = RunPower(bench, 17, 0xFFFF);
  EXPECT_EQ(guarded.thrown, "No port of the hub under test to test (port 0, the hub has 4 ports): test aborted.");
  EXPECT_TRUE(bench.requests.empty());
}

struct PowerFault {
  const char* name;
  void (*spoil)(PortBench&);
  const char* line;
  TEST_STATUS severity;
  bool wordFails = true;  // the status word takes the fail bit too (else the fail line alone fails the test)
};

class PortPowerFaultTest : public testing::TestWithParam<PowerFault> {};

TEST_P(PortPowerFaultTest, FailsWithItsLineAndGoesOn) {
  PortBench bench;
  GetParam().spoil(bench);
  PowerRun run = RunPower(bench, 2);
  EXPECT_EQ(run.thrown, "");
  EXPECT_EQ(run.status.Failed(), GetParam().wordFails);
  const ssdevtest::RecordedLine* line = run.log.Find(GetParam().line);
  ASSERT_NE(line, nullptr) << GetParam().line;
  EXPECT_EQ(line->status, GetParam().severity);
  EXPECT_TRUE(run.log.Has("Enabling power on all other ports.\n")) << "the test went on to its end";
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, PortPowerFaultTest,
    testing::Values(
        PowerFault{"local_power_change", [](PortBench& b) { b.hubWord = 0x10000; }, "Local Power Change does not equal 0",
                   TEST_STATUS_FAIL},
        PowerFault{"local_power_lost", [](PortBench& b) { b.hubWord = 1; }, "Local Power Status does not equal 0",
                   TEST_STATUS_FAIL},
        PowerFault{"port_unpowered", [](PortBench& b) { b.ports[3].pp = false; }, "PORT_POWER is still zero on port 3.",
                   TEST_STATUS_FAIL},
        // Unpowered at the start only: the start check alone fails it.
        PowerFault{"port_powered_late", [](PortBench& b) { b.poweredLate = 4; }, "PORT_POWER is still zero on port 4.",
                   TEST_STATUS_FAIL},
        PowerFault{"off_switches_another", [](PortBench& b) { b.offAlsoSwitches = 4; }, "PORT_POWER is off on port 4\n",
                   TEST_STATUS_FAIL},
        PowerFault{"keeps_power", [](PortBench& b) { b.keepsPower = true; }, "PORT_POWER is still one on port 2.",
                   TEST_STATUS_FAIL},
        PowerFault{"connected_without_power", [](PortBench& b) { b.ccsWithoutPower = true; },
                   "CCS = 1 on port with PP=0; port #2\n", TEST_STATUS_FAIL, false},
        PowerFault{"ganged_on", [](PortBench& b) { b.onAlsoSwitches = 3; }, "PP=1 on port #3.\n", TEST_STATUS_FAIL},
        PowerFault{"off_refused", [](PortBench& b) { b.refusesOff = 3; }, "ClearPortFeature(PORT_POWER) failed on port 3\n",
                   TEST_STATUS_FAIL}),
    [](const testing::TestParamInfo<PowerFault>& info) { return std::string(info.param.name); });

TEST(PortPowerTest, ARefusedPowerOnOfThePortUnderTestIsAnErrorLine) {
  PortBench bench;
  bench.refusesOn = 2;
  PowerRun run = RunPower(bench, 2);
  const ssdevtest::RecordedLine* line = run.log.Find("SetPortFeature(PORT_POWER) failed for port 2\n");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  // The last round's power-on of the same port then throws.
  EXPECT_EQ(run.thrown, "SetPort Feature(PORT POWER, portNumber=2) failed.  tsStatus = 0x80000000");
}

TEST(PortPowerTest, FailedRequestsAndANonHubThrow) {
  PortBench first;
  first.failsRead = 3;
  EXPECT_EQ(RunPower(first, 2).thrown, "GetPortStatus(3) failed.  tsStatus = 0x80000000");
  PortBench notHub;
  notHub.isHub = false;
  EXPECT_EQ(RunPower(notHub, 2).thrown, "Device Under Test is not a hub\n");
  PortBench off;
  off.refusesOff = 2;
  EXPECT_EQ(RunPower(off, 2).thrown,
            "ClearPortFeature(PORT_POWER, portNumber=2), (PORT_POWER=OFF) failed.  tsStatus = 0x80000000");
}

// ---- TD 10.14 ----

struct ResetRun {
  RecordingLog log;
  checkkit::TestStatusWord status;
  std::string thrown;
};

sshub::PoweredOffResetServices ResetServices(PortBench& bench) {
  sshub::PoweredOffResetServices s;
  s.isHub = bench.isHub;
  s.hubDescriptor = [&bench](uint8_t& ports) {
    bench.requests.push_back("descriptor");
    ports = bench.count;
    return RETURN_CODE{12};
  };
  s.selectPort = [](uint8_t port, uint8_t ports) { return port >= 1 && port <= ports ? port : uint8_t{0}; };
  s.deviceConfiguration = [&bench](uint16_t wanted, uint16_t inaccessible) {
    bench.requests.push_back("devices " + std::to_string(wanted) + "/" + std::to_string(inaccessible));
    return RETURN_CODE{0};
  };
  s.hasPort = [&bench](uint8_t n) { return n >= 1 && n <= bench.count; };
  s.portFeature = [&bench](uint8_t n, uint8_t selector, bool set) {
    if (selector == sshub::kPortPowerFeature) return bench.Switch(n, set, 0);
    bench.requests.push_back("reset " + std::to_string(selector) + " " + std::to_string(n));
    FakePort& p = bench.ports[n];
    if (!p.pp && bench.resetsPoweredOff) {
      // The faulty port resets without power: enabled in U0, connected, with its change.
      p.pls = 0;
      p.ccs = p.pe = true;
      p.change |= 0x10;
    }
    return RETURN_CODE{0};
  };
  s.portStatus = [&bench](uint8_t n, uint32_t& word) { return bench.Read(n, word); };
  s.prompts = bench.op.Prompts();
  s.clock = bench.op.Clock();
  return s;
}

ResetRun RunReset(PortBench& bench, uint8_t port, uint16_t inaccessible = 0) {
  ResetRun run;
  try {
    sshub::RunPoweredOffResetTest(run.log, run.status, ResetServices(bench), port, 4, inaccessible);
  } catch (const KXRunTimeException& e) {
    run.thrown = e.what();
  }
  return run;
}

TEST(PoweredOffResetTest, TheGoodHubIgnoresBothResetsAndOnlyThePortUnderTestGetsItsPowerBack) {
  PortBench bench;
  ResetRun run = RunReset(bench, 3);
  EXPECT_EQ(run.thrown, "");
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.usb3.empty());
  // One pass per port of the hub, each on the port its line names.
  for (uint8_t n = 1; n <= 4; ++n) {
    EXPECT_TRUE(run.log.Has("ClearPortFeature(PORT_POWER) issued on port " + std::to_string(n) + ".")) << int{n};
    EXPECT_EQ(std::count(bench.requests.begin(), bench.requests.end(), "off " + std::to_string(n)), 1) << int{n};
    EXPECT_EQ(bench.ports[n].pp, n == 3) << "only the port under test powered at the end: " << int{n};
  }
  EXPECT_TRUE(run.log.Has("PortStatus is 0x000000A0 after SetPortFeature(PORT_RESET)."));
  EXPECT_TRUE(run.log.Has("PortStatus is 0x000000A0 after SetPortFeature(BH_PORT_RESET)."));
  EXPECT_EQ(bench.op.shown, std::vector<std::string>{"Detach Enhanced SS device from port 3.\n\nPress OK to continue."});
  EXPECT_EQ(bench.requests.back(), "on 3");
}

TEST(PoweredOffResetTest, EachDeviationAfterAResetIsOneLineAndOneRow) {
  PortBench bench;
  bench.resetsPoweredOff = true;
  ResetRun run = RunReset(bench, 2);
  EXPECT_TRUE(run.status.Failed());
  EXPECT_EQ(run.thrown, "");
  // The 8-digit word: the change half above the status half.
  EXPECT_TRUE(run.log.Has("PortStatus is 0x00100003 after SetPortFeature(PORT_RESET)."));
  for (const char* line : {"PLS is 0 after SetPortFeature(PORT_RESET).", "CCS is 1 after SetPortFeature(PORT_RESET).",
                           "PE is 1 after SetPortFeature(PORT_RESET).",
                           "Status change bits are 0x10 after SetPortFeature(PORT_RESET).",
                           "PLS is 0 after SetPortFeature(BH_PORT_RESET).",
                           "Status change bits are 0x10 after SetPortFeature(BH_PORT_RESET)."}) {
    const ssdevtest::RecordedLine* found = run.log.Find(line);
    ASSERT_NE(found, nullptr) << line;
    EXPECT_EQ(found->status, TEST_STATUS_ERROR);
  }
  EXPECT_EQ(run.log.CountAt(TEST_STATUS_ERROR), 8u);
  EXPECT_EQ(run.log.usb3, std::vector<uint32_t>(8, 473));
}

TEST(PoweredOffResetTest, EveryDeviationHasItsOwnLine) {
  // A port that shows power, reset and every bit at once.
  PortBench bench;
  sshub::PoweredOffResetServices s = ResetServices(bench);
  s.portStatus = [](uint8_t, uint32_t& word) {
    word = 0x00210213u;  // CCS, PE, PR, PP, PLS 0, C_PORT_CONNECTION and C_BH_PORT_RESET
    return RETURN_CODE{4};
  };
  RecordingLog log;
  checkkit::TestStatusWord status;
  sshub::RunPoweredOffResetTest(log, status, s, 1, 4, 0);
  for (const char* bit : {"PLS is 0", "PP is 1", "CCS is 1", "PR is 1", "PE is 1", "Status change bits are 0x21"}) {
    EXPECT_EQ(log.CountContaining(bit), 2u) << bit;
  }
  EXPECT_EQ(log.usb3.size(), 12u);
}

TEST(PoweredOffResetTest, AnInaccessiblePortEndsAfterTheDescriptorRead) {
  PortBench bench;
  ResetRun run = RunReset(bench, 2, 0x0002);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.Has("User declares port 2 is inaccessible, skipping this test."));
  EXPECT_EQ(bench.requests, std::vector<std::string>{"descriptor"});
  EXPECT_TRUE(run.log.Has("Testing port 2."));
}

TEST(PoweredOffResetTest, FailedRequestsThrowWithTheirStep) {
  PortBench read;
  read.failsRead = 1;
  EXPECT_EQ(RunReset(read, 1).thrown,
            "GetPortStatus failed on port 1 after SetPortFeature(PORT_RESET).  Error = 0x80000000.");
  PortBench off;
  off.refusesOff = 1;
  EXPECT_EQ(RunReset(off, 1).thrown, "ClearPortFeature(PORT_POWER) failed on port 1.  Error = 0x80000000.");
  PortBench otherOff;  // the pass for port 2 while port 1 is under test
  otherOff.refusesOff = 2;
  EXPECT_EQ(RunReset(otherOff, 1).thrown, "ClearPortFeature(PORT_POWER) failed on port 2.  Error = 0x80000000.");
  PortBench on;
  on.refusesOn = 1;
  EXPECT_EQ(RunReset(on, 1).thrown, "SetPortFeature(PORT_POWER) on port 1 failed.  Error = 0x80000000.");
  PortBench guard;
  EXPECT_EQ(RunReset(guard, 0, 0xFFFF).thrown,
            "No port of the hub under test to test (port 0, the hub has 4 ports): test aborted.");
}

// ---- TD 10.12 ----

// A hub with its local power source: the operator removes and attaches it
// at the prompts; the hub's answers follow its power and its faults.
struct PowerModeBench {
  sshubtest::FakeOperator op;
  uint8_t maxPower = 50;
  uint8_t attributes = 0xC0;
  bool localPower = true;
  bool localChange = false;
  bool connected = true;
  bool connectChange = false;
  bool isHub = true;
  std::array<bool, 5> pp{false, true, true, true, true};
  // Faults.
  bool noChangeOnRemoval = false;
  bool disconnectsOnRemoval = false;
  bool acceptsPowerWithoutLocal = false;
  bool getConfigurationFails = false;
  bool hubStatusFailsWithoutPower = false;
  bool reportsLostFromStart = true;  // a bus-powered-only hub has no local power
  bool changeFromStart = false;      // C_HUB_LOCAL_POWER set before anything happened
  bool reconnectsOnAttach = false;   // the return of the power shows as a reconnect
  bool blinksOnRemoval = false;      // the removal shows as a reconnect, acknowledged before the power returns
  bool connectedWithoutPower = false;  // its ports show a connection without power
  bool keepsPortsPowered = false;      // the removal leaves its ports powered
  uint8_t acceptsPowerOnPort = 0;      // this port takes SET_FEATURE(PORT_POWER) without local power
  bool deviceStatusFails = false;
  bool changeShownOnce = false;        // GetHubStatus shows C_HUB_LOCAL_POWER at its first read only
  bool statusChangeReadFails = false;  // the status change endpoint's read fails
  bool unconfiguredWithoutPower = false;  // GetConfiguration answers 0 without local power
  bool selfPowerNotReported = false;      // GET_STATUS never shows self power
  uint32_t lossHiddenReads = 0;           // GetHubStatus shows the local power good this many times after its loss
  bool lostWhilePresent = false;          // GetHubStatus shows the local power lost while it is there
  bool changeShown = false;
  std::vector<RETURN_CODE> tsStatusLogged;
  std::vector<std::string> events;
  bool initialized = false;

  bool SelfOnly() const { return maxPower == 0; }

  void Remove() {
    localPower = false;
    if (SelfOnly() || disconnectsOnRemoval) {
      connected = false;
      connectChange = true;
      return;
    }
    if (!noChangeOnRemoval) SetLocalChange();
    if (!keepsPortsPowered) pp.fill(false);
    if (blinksOnRemoval) connectChange = true;
  }

  void Attach() {
    if (blinksOnRemoval) connectChange = false;
    if (localPower) return;
    localPower = true;
    SetLocalChange();
    if (reconnectsOnAttach) connectChange = true;
  }

  void SetLocalChange() {
    localChange = true;
    changeShown = false;
  }

  // The change bit as GetHubStatus reports it.
  bool ReportedChange() {
    if (!localChange && !changeFromStart) return false;
    if (!changeShownOnce) return true;
    return !std::exchange(changeShown, true);
  }

  sshub::PowerModeServices Services() {
    sshub::PowerModeServices s;
    s.isHub = [this] { return isHub; };
    s.deviceStatus = [this](uint16_t& status) {
      if (deviceStatusFails) return kNotDone;
      status = localPower && (attributes & 0x40) != 0 && !selfPowerNotReported ? 1 : 0;
      return RETURN_CODE{2};
    };
    s.hubStatus = [this](uint32_t& word) {
      if (hubStatusFailsWithoutPower && !localPower) return kNotDone;
      const bool busOnly = (attributes & 0x40) == 0;
      bool lossHidden = false;
      if (!localPower && lossHiddenReads > 0) {
        --lossHiddenReads;
        lossHidden = true;
      }
      const bool lost = (!localPower && !lossHidden) || (busOnly && reportsLostFromStart) || lostWhilePresent;
      word = (lost ? 1u : 0u) | (ReportedChange() ? 0x10000u : 0u);
      return RETURN_CODE{4};
    };
    s.clearLocalPowerChange = [this] {
      localChange = false;
      return RETURN_CODE{0};
    };
    s.configuration = [this](uint8_t& power, uint8_t& attrs) {
      power = maxPower;
      attrs = attributes;
      return RETURN_CODE{25};
    };
    s.releaseConfiguration = [this] { events.push_back("released"); };
    s.hasParent = [] { return true; };
    s.parentBit = [this](uint8_t selector) {
      const bool on = selector == 0 ? connected : connectChange;
      return on ? sshub::kBitSet : sshub::kBitClear;
    };
    s.getConfiguration = [this](uint8_t& value) {
      value = 0;
      if (getConfigurationFails) return kNotDone;
      value = unconfiguredWithoutPower && !localPower ? 0 : 1;
      return RETURN_CODE{1};
    };
    s.readStatusChange = [this](uint16_t& bitmap) {
      if (statusChangeReadFails) return kNotDone;
      bitmap = localChange ? 1 : 0;
      return RETURN_CODE{1};
    };
    s.portCount = [] { return uint8_t{4}; };
    s.hasPort = [](uint8_t n) { return n >= 1 && n <= 4; };
    s.powerOnPort = [this](uint8_t n) {
      if (!localPower && !acceptsPowerWithoutLocal && n != acceptsPowerOnPort) return kNotDone;
      pp[n] = true;
      return RETURN_CODE{0};
    };
    s.portStatus = [this](uint8_t n, uint32_t& word) {
      word = (pp[n] ? 0x200u : 0u) | (connectedWithoutPower ? 1u : 0u);
      return RETURN_CODE{4};
    };
    s.warmReset = [this] {
      events.push_back("warm reset");
      localChange = false;
      return RETURN_CODE{0};
    };
    s.reEnumerateAll = [this] {
      events.push_back("re-enumerated");
      return RETURN_CODE{0};
    };
    s.logTsStatus = [this](RETURN_CODE result) { tsStatusLogged.push_back(result); };
    s.prompts = op.Prompts();
    s.prompts.show = [this](const std::string& text) {
      op.shown.push_back(text);
      if (text.starts_with("Remove the external power source")) Remove();
      if (text.starts_with("Attach the external power source") || text.starts_with("Re-attach external power")) Attach();
    };
    return s;
  }

  sshub::FrameServices Frame() {
    sshub::FrameServices f;
    f.initialize = [this] {
      initialized = true;
      return RETURN_CODE{0};
    };
    f.stop = [](const TEST_STATUS* status) { return status != nullptr ? *status : TEST_STATUS{0}; };
    return f;
  }
};

struct ModeRun {
  RecordingLog log;
  TEST_STATUS status = 0;
};

ModeRun RunMode(PowerModeBench& bench, uint8_t skip) {
  ModeRun run;
  run.status = sshub::RunPowerModeTest(run.log, bench.Frame(), bench.Services(), skip);
  return run;
}

const char* const kReattachPrompt = "Re-attach external power source to the HUT.\n\nPress OK to continue.";
const char* const kRemovePrompt = "Remove the external power source of the HUT.\n\nPress OK to continue.";
const char* const kAttachPrompt = "Attach the external power source of the HUT.\n\nPress OK to continue.";

struct ModeCase {
  const char* name;
  uint8_t maxPower;
  uint8_t attributes;
  uint8_t skip;
  TEST_STATUS status;
  std::vector<uint32_t> rows;
  std::vector<std::string> shown;
  const char* note;
};

class PowerModeRowTest : public testing::TestWithParam<ModeCase> {};

TEST_P(PowerModeRowTest, JudgesTheRowItsConfigurationDeclares) {
  const ModeCase& c = GetParam();
  PowerModeBench bench;
  bench.maxPower = c.maxPower;
  bench.attributes = c.attributes;
  ModeRun run = RunMode(bench, c.skip);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.log.usb3, c.rows);
  EXPECT_EQ(bench.op.shown, c.shown);
  EXPECT_TRUE(run.log.Has(c.note)) << c.note;
  // The closing step always runs and leaves the hub powered.
  ASSERT_GE(bench.events.size(), 2u);
  EXPECT_EQ(bench.events[bench.events.size() - 2], "released");
  EXPECT_EQ(bench.events.back(), "re-enumerated");
  EXPECT_TRUE(bench.localPower);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PowerModeRowTest,
    testing::Values(
        ModeCase{"row1_invalid", 0, 0x80, 0, 0x80000001u, {764}, {}, "NOTE: This state is USB 3.1 spec, Table 10-4, Row 1"},
        ModeCase{"row3_skipped", 0, 0xC0, 1, 1, {}, {}, "NOTE: This state is USB 3.1 spec, Table 10-4, Row 3"},
        ModeCase{"row3", 0, 0xC0, 0, 1, {}, {kRemovePrompt, kReattachPrompt},
                 "Hub parent port reported Hub Under Test disconnected (as expected)."},
        ModeCase{"row4", 50, 0x80, 0, 1, {}, {}, "NOTE: This state is USB 3.1 spec, Table 10-4, Row 4"},
        ModeCase{"row4_skipped", 50, 0x80, 1, 1, {}, {}, "NOTE: This state is USB 3.1 spec, Table 10-4, Row 4"},
        // Bit 6 alone says self-powered: the reserved bit 0 set does not.
        ModeCase{"row4_reserved_bit_0", 50, 0x81, 0, 1, {}, {}, "NOTE: This state is USB 3.1 spec, Table 10-4, Row 4"},
        ModeCase{"row6_skipped", 50, 0xC0, 1, 1, {}, {}, "NOTE: This state is USB 3.2 spec, Table 10-4, Row 6"},
        ModeCase{"row6", 50, 0xC0, 0, 1, {}, {kRemovePrompt, kAttachPrompt, kReattachPrompt},
                 "LocalPowerSourceChanged bit is 0, as expected\n"}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

struct ModeFault {
  const char* name;
  uint8_t maxPower;
  void (*spoil)(PowerModeBench&);
  std::vector<uint32_t> rows;  // each must be logged
  const char* line;
};

class PowerModeFaultTest : public testing::TestWithParam<ModeFault> {};

TEST_P(PowerModeFaultTest, FailsWithItsRowsOrLine) {
  const ModeFault& c = GetParam();
  PowerModeBench bench;
  bench.maxPower = c.maxPower;
  c.spoil(bench);
  ModeRun run = RunMode(bench, 0);
  EXPECT_NE(run.status & TEST_STATUS_FAIL, 0u) << c.name;
  for (uint32_t row : c.rows) EXPECT_TRUE(ssdevtest::Contains(run.log.usb3, row)) << row;
  if (c.line != nullptr) {
    EXPECT_TRUE(run.log.Has(c.line)) << c.line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, PowerModeFaultTest,
    testing::Values(
        ModeFault{"no_change_on_removal", 50, [](PowerModeBench& b) { b.noChangeOnRemoval = true; }, {910, 749, 753},
                  nullptr},
        ModeFault{"disconnects_on_removal", 50, [](PowerModeBench& b) { b.disconnectsOnRemoval = true; }, {},
                  "Parent port of hub reported connect change.  Hub should not have disconnected on removal of local "
                  "power."},
        ModeFault{"powers_ports_without_local_power", 50, [](PowerModeBench& b) { b.acceptsPowerWithoutLocal = true; },
                  {774, 772}, "Port 1 showed PP=1 after removing local power\n"},
        ModeFault{"connected_without_power", 50, [](PowerModeBench& b) { b.connectedWithoutPower = true; }, {773},
                  "Port 1 showed CCS=1 after removing local power\n"},
        // Refuses every power-on but leaves its ports powered: the PP check alone fails it.
        ModeFault{"keeps_ports_powered", 50, [](PowerModeBench& b) { b.keepsPortsPowered = true; }, {772},
                  "Port 4 showed PP=1 after removing local power\n"},
        // Only the last port takes the power-on: every port is tried.
        ModeFault{"powers_last_port_without_local_power", 50, [](PowerModeBench& b) { b.acceptsPowerOnPort = 4; },
                  {774, 772}, "Port 4 showed PP=1 after removing local power\n"},
        // Only the reconnect at the removal is wrong: that line alone fails it.
        ModeFault{"reconnects_on_removal", 50, [](PowerModeBench& b) { b.blinksOnRemoval = true; }, {},
                  "Parent port of hub reported connect change.  Hub should not have disconnected on removal of local "
                  "power."},
        // Each a lone row: the status word must say failed by itself.
        ModeFault{"change_shown_once", 50, [](PowerModeBench& b) { b.changeShownOnce = true; }, {749}, nullptr},
        ModeFault{"status_change_read_fails", 50, [](PowerModeBench& b) { b.statusChangeReadFails = true; }, {753},
                  "Interrrup IN read failed.\n"},
        ModeFault{"unconfigured_without_local_power", 50, [](PowerModeBench& b) { b.unconfiguredWithoutPower = true; },
                  {772}, "GetConfiguration returned 0.  Hub should still be configured after removing local power."},
        // The first status read after the removal still says the local power is
        // good; the later ones are right: that first read alone fails it.
        ModeFault{"loss_shown_late", 50, [](PowerModeBench& b) { b.lossHiddenReads = 1; }, {909}, nullptr},
        // Local power shown lost from the start, before and after the removal.
        ModeFault{"local_power_lost_while_present", 50, [](PowerModeBench& b) { b.lostWhilePresent = true; }, {908},
                  nullptr},
        ModeFault{"self_power_not_reported", 50, [](PowerModeBench& b) { b.selfPowerNotReported = true; }, {770},
                  nullptr},
        ModeFault{"reconnects_on_attach", 50, [](PowerModeBench& b) { b.reconnectsOnAttach = true; }, {},
                  "Parent port of hub reported connect change.  Hub should not have disconnected when local power "
                  "was reattached.\n"},
        ModeFault{"bus_powered_with_power_change", 50,
                  [](PowerModeBench& b) {
                    b.attributes = 0x80;
                    b.changeFromStart = true;
                  },
                  {910}, nullptr},
        ModeFault{"bus_powered_with_local_power", 50,
                  [](PowerModeBench& b) {
                    b.attributes = 0x80;
                    b.reportsLostFromStart = false;
                  },
                  {909}, nullptr}),
    [](const testing::TestParamInfo<ModeFault>& info) { return std::string(info.param.name); });

TEST(PowerModeTest, ASelfPoweredOnlyHubStillConnectedFails) {
  PowerModeBench bench;
  bench.maxPower = 0;
  sshub::PowerModeServices s = bench.Services();
  s.parentBit = [](uint8_t) { return sshub::kBitSet; };  // the hub stays on the bus
  RecordingLog log;
  const TEST_STATUS status = sshub::RunPowerModeTest(log, bench.Frame(), s, 0);
  EXPECT_EQ(status, 0x80000001u);
  EXPECT_TRUE(log.Has("Hub reports it does not support bus-power.  However, it is still connected after local power "
                      "is removed."));
}

// A port the hub does not give an object for ends the test aborted on its
// line before its status is read.
TEST(PowerModeTest, AMissingPortObjectAbortsWithItsLine) {
  PowerModeBench bench;
  sshub::PowerModeServices s = bench.Services();
  std::vector<uint8_t> read;
  s.hasPort = [](uint8_t n) { return n >= 1 && n <= 4 && n != 3; };
  const auto status = s.portStatus;
  s.portStatus = [&](uint8_t n, uint32_t& word) {
    read.push_back(n);
    return status(n, word);
  };
  RecordingLog log;
  const TEST_STATUS result = sshub::RunPowerModeTest(log, bench.Frame(), s, 0);
  EXPECT_NE(result & 0x40000000u, 0u) << "aborted";
  EXPECT_TRUE(log.Has("Could not get hub DS port object\n"));
  EXPECT_EQ(read, (std::vector<uint8_t>{1, 2})) << "no read of port 3 or after it";
}

// Services without a test-stack status logger: a failed device status read
// still ends the test aborted on its line.
TEST(PowerModeTest, AFailedDeviceStatusAbortsWithoutAStatusLogger) {
  PowerModeBench bench;
  bench.deviceStatusFails = true;
  sshub::PowerModeServices s = bench.Services();
  s.logTsStatus = nullptr;
  RecordingLog log;
  const TEST_STATUS result = sshub::RunPowerModeTest(log, bench.Frame(), s, 0);
  EXPECT_NE(result & 0x40000000u, 0u) << "aborted";
  EXPECT_TRUE(log.Has("Get status for the device failed."));
}

TEST(PowerModeTest, AFailedGetConfigurationLogsBothLines) {
  PowerModeBench bench;
  bench.getConfigurationFails = true;
  ModeRun run = RunMode(bench, 0);
  EXPECT_EQ(run.status, 0x80000001u);
  const ssdevtest::RecordedLine* failed = run.log.Find(
      "Hub is self-powered, but can be bus-powered.\nTest FAILED because the hub reported an error on a "
      "GetConfiguration() request. Error=0x80000000.");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->status, TEST_STATUS_FAIL);
  EXPECT_TRUE(run.log.Has("GetConfiguration returned 0.  Hub should still be configured after removing local power."));
  EXPECT_EQ(run.log.usb3, std::vector<uint32_t>{772});
}

TEST(PowerModeTest, AThrowAfterTheRemovalStillBringsTheReattachPrompt) {
  for (uint8_t maxPower : {uint8_t{0}, uint8_t{50}}) {
    PowerModeBench bench;
    bench.maxPower = maxPower;
    bench.hubStatusFailsWithoutPower = true;
    sshub::PowerModeServices s = bench.Services();
    if (maxPower == 0) s.hasParent = [] { return false; };  // the row-3 path throws after the removal
    RecordingLog log;
    const TEST_STATUS status = sshub::RunPowerModeTest(log, bench.Frame(), s, 0);
    EXPECT_NE(status & TEST_STATUS_ABORT, 0u) << int{maxPower};
    EXPECT_EQ(bench.op.shown.back(), kReattachPrompt) << int{maxPower};
    EXPECT_TRUE(bench.localPower) << "the operator gave the power back";
    EXPECT_EQ(bench.events.back(), "re-enumerated");
  }
}

TEST(PowerModeTest, ANonHubAbortsBeforeTheStartAndStillCloses) {
  PowerModeBench bench;
  bench.isHub = false;
  ModeRun run = RunMode(bench, 0);
  EXPECT_EQ(run.status, 0x40000001u);
  EXPECT_FALSE(bench.initialized) << "no start-of-test line";
  const ssdevtest::RecordedLine* abort = run.log.Find("Device Under Test is not a hub\n");
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(abort->status, TEST_STATUS_ABORT);
  EXPECT_TRUE(run.log.Has("Re-enumerating all devices.\n"));
  EXPECT_TRUE(bench.op.shown.empty());
}

TEST(PowerModeTest, AFailedDeviceStatusReadLogsItsStatusAndAborts) {
  PowerModeBench bench;
  bench.deviceStatusFails = true;
  ModeRun run = RunMode(bench, 0);
  EXPECT_EQ(run.status, 0x40000001u);
  EXPECT_EQ(bench.tsStatusLogged, std::vector<RETURN_CODE>{kNotDone});
  const ssdevtest::RecordedLine* abort = run.log.Find("Get status for the device failed.");
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(abort->status, TEST_STATUS_ABORT);
  EXPECT_TRUE(bench.op.shown.empty()) << "no removal prompt, so no re-attach prompt";
}

TEST(PowerModeTest, HubStatusBitsBeyondThePowerBitsFail) {
  PowerModeBench bench;
  sshub::PowerModeServices s = bench.Services();
  s.hubStatus = [](uint32_t& word) {
    word = 0x00040004u;  // bit 2 of both halves
    return RETURN_CODE{4};
  };
  RecordingLog log;
  sshub::RunPowerModeTest(log, bench.Frame(), s, 1);
  EXPECT_TRUE(ssdevtest::Contains(log.usb3, 919));
  EXPECT_TRUE(ssdevtest::Contains(log.usb3, 921));
}

// ---- TD 10.13 ----

// A downstream port facing another downstream port over an A-A cable.
struct CableBench {
  sshubtest::FakeOperator op;
  bool cable = false;
  bool pp = true;
  bool ccs = false;
  bool pr = false;
  uint8_t pls = 5;
  bool configError = false;
  bool warmIssued = false;
  bool isHub = true;
  // Faults.
  bool neverReports = false;
  uint8_t errorLinkState = 6;
  bool keepsOnWarmHubReset = false;
  bool noWarmReset = false;
  bool resetDoneAtOnce = false;
  bool resetHubFails = false;
  bool connectedInError = false;   // DSPORT.Error shows CCS
  bool keepsPowerInError = false;  // ClearPortFeature(PORT_POWER) clears the change only
  std::vector<std::string> events;

  void Plug(bool on) {
    cable = on;
    if (on && pp && !neverReports) {
      configError = true;
      pls = errorLinkState;
    } else if (!on) {
      pls = 5;
    }
  }

  sshub::ConfigErrorServices Services() {
    sshub::ConfigErrorServices s;
    s.isHub = isHub;
    s.selectPort = [](uint8_t port, uint8_t ports) { return port >= 1 && port <= ports ? port : uint8_t{0}; };
    s.portStatus = [this](uint8_t) {
      const bool connection = ccs || (connectedInError && pls == 6);
      const uint32_t word = (connection ? 1u : 0u) | (pr ? 0x10u : 0u) | static_cast<uint32_t>(pls) << 5 |
                            (pp ? 0x200u : 0u) | (configError ? 0x800000u : 0u);
      pr = false;  // the reset ends after its first read
      return word;
    };
    s.setPortFeature = [this](uint8_t selector, uint8_t) {
      events.push_back("reset " + std::to_string(selector));
      // A hot reset of a port in SS.Inactive becomes a warm one.
      warmIssued = !noWarmReset;
      pr = !resetDoneAtOnce;
      pls = 5;
    };
    s.clearPortFeature = [this](uint8_t selector, uint8_t) {
      if (selector == sshub::kPortPowerFeature) {
        pp = keepsPowerInError && pp;
        configError = false;
      }
    };
    s.clearConfigError = [this](uint8_t) {
      configError = false;
      return RETURN_CODE{0};
    };
    s.resetHub = [this](bool warm) {
      events.push_back(warm ? "hub warm reset" : "hub hot reset");
      if (resetHubFails) return kNotDone;
      if (!(warm && keepsOnWarmHubReset)) configError = false;
      return RETURN_CODE{0};
    };
    s.isHubNow = [] { return true; };
    s.prompts = op.Prompts();
    s.prompts.show = [this](const std::string& text) {
      op.shown.push_back(text);
      if (text.starts_with("Connect analyzer") || text.starts_with("Re-attach standard")) Plug(true);
      if (text.starts_with("Disconnect standard")) Plug(false);
      if (text.starts_with("Start capture")) warmIssued = false;
    };
    s.prompts.ask = [this](const std::string& question, bool& answer) {
      op.asked.push_back(question);
      answer = warmIssued;
      return RETURN_CODE{0};
    };
    s.clock = op.Clock();
    return s;
  }
};

struct CableRun {
  RecordingLog log;
  checkkit::TestStatusWord status;
  std::string thrown;
};

CableRun RunCable(CableBench& bench, uint8_t port = 2, uint16_t inaccessible = 0) {
  CableRun run;
  try {
    sshub::RunConfigErrorTest(run.log, run.status, bench.Services(), port, 4, inaccessible);
  } catch (const KXRunTimeException& e) {
    run.thrown = e.what();
  }
  return run;
}

const char* const kDisconnectPrompt = "Disconnect standard A-A plug cable.\n\nPress OK to continue.";

// Where the two last lines of a run are: the exception's abort line, then the
// closing prompt's line.
void ExpectTheThrowLoggedBeforeTheClosingPrompt(const RecordingLog& log, const std::string& thrown) {
  const char* const kPromptLine = "+ Prompt user to disconnect A-A plug cable.";
  ASSERT_GE(log.lines.size(), 2u);
  const auto& last = log.lines[log.lines.size() - 1];
  const auto& before = log.lines[log.lines.size() - 2];
  EXPECT_EQ(last.text, kPromptLine);
  EXPECT_EQ(before.text, thrown);
  EXPECT_EQ(before.status, TEST_STATUS_ABORT);
}

TEST(ConfigErrorTest, TheGoodHubPassesAndEndsWithTheCableDisconnected) {
  CableBench bench;
  CableRun run = RunCable(bench);
  EXPECT_EQ(run.thrown, "");
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.usb3.empty());
  for (const char* line :
       {"Port link state transitioned to DSPORT.Error state on DS port under test.",
        "C_PORT_CONFIG_ERROR bit cleared by ClearPortFeature request.", "PORT_RESET bit is 1. Reset is in progress.",
        "PORT_RESET bit was read to 1. Reset is in progress.", "C_PORT_CONFIG_ERROR bit cleared by US port hot reset.",
        "C_PORT_CONFIG_ERROR bit cleared by US port warm reset.", "PORT_POWER bit cleared by ClearPortFeature(PORT_POWER).",
        "C_PORT_CONFIG_ERROR bit cleared by ClearPortFeature(PORT_POWER)."}) {
    EXPECT_TRUE(run.log.Has(line)) << line;
  }
  EXPECT_FALSE(run.log.Has("C_PORT_CONFIG_ERROR bit was cleared unexpectedly."));
  EXPECT_EQ(bench.op.asked.size(), 2u);
  EXPECT_EQ(bench.op.shown.back(), kDisconnectPrompt);
  EXPECT_FALSE(bench.cable);
  EXPECT_EQ(bench.events, (std::vector<std::string>{"reset 4", "reset 28", "hub hot reset", "hub warm reset"}));
}

struct CableFault {
  const char* name;
  void (*spoil)(CableBench&);
  std::vector<uint32_t> rows;  // exactly these, in order
};

class ConfigErrorFaultTest : public testing::TestWithParam<CableFault> {};

TEST_P(ConfigErrorFaultTest, FailsWithItsRows) {
  CableBench bench;
  GetParam().spoil(bench);
  CableRun run = RunCable(bench);
  EXPECT_EQ(run.thrown, "");
  EXPECT_TRUE(run.status.Failed());
  EXPECT_EQ(run.log.usb3, GetParam().rows);
  EXPECT_EQ(bench.op.shown.back(), kDisconnectPrompt);
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, ConfigErrorFaultTest,
    testing::Values(
        // Four waits for the error, each a time-out: 978 each; the power-off then finds nothing to clear.
        CableFault{"never_reported", [](CableBench& b) { b.neverReports = true; }, {978, 978, 978, 978}},
        // Reported, but with the link in Rx.Detect: 978 once, for the link state.
        CableFault{"other_link_state", [](CableBench& b) { b.errorLinkState = 5; }, {978}},
        CableFault{"kept_over_warm_hub_reset", [](CableBench& b) { b.keepsOnWarmHubReset = true; }, {981}},
        CableFault{"no_warm_reset", [](CableBench& b) { b.noWarmReset = true; }, {485, 485}},
        // Each a lone row: the status word must say failed by itself.
        CableFault{"connected_in_error", [](CableBench& b) { b.connectedInError = true; }, {960}},
        CableFault{"keeps_power_in_error", [](CableBench& b) { b.keepsPowerInError = true; }, {895}}),
    [](const testing::TestParamInfo<CableFault>& info) { return std::string(info.param.name); });

TEST(ConfigErrorTest, AResetAlreadyOverSkipsItsChecks) {
  CableBench bench;
  sshub::ConfigErrorServices s = bench.Services();
  // The reset is over before the first read, and the link still shows
  // SS.Inactive there: the link state is not judged.
  s.setPortFeature = [&bench](uint8_t selector, uint8_t) {
    bench.events.push_back("reset " + std::to_string(selector));
    bench.warmIssued = true;
  };
  RecordingLog log;
  checkkit::TestStatusWord status;
  sshub::RunConfigErrorTest(log, status, s, 2, 4, 0);
  EXPECT_EQ(log.CountContaining("PORT_RESET bit was read to 0. Reset has already completed."), 2u);
  EXPECT_FALSE(log.Has("PLS is not Rx.Detect."));
  EXPECT_EQ(status.Value(), 1u);
}

TEST(ConfigErrorTest, AResetInProgressOutsideRxDetectFails) {
  CableBench bench;
  sshub::ConfigErrorServices s = bench.Services();
  s.setPortFeature = [&bench](uint8_t selector, uint8_t) {
    bench.events.push_back("reset " + std::to_string(selector));
    bench.warmIssued = true;
    bench.pr = true;  // resetting, the link left where it was
  };
  RecordingLog log;
  checkkit::TestStatusWord status;
  sshub::RunConfigErrorTest(log, status, s, 2, 4, 0);
  EXPECT_TRUE(status.Failed());
  ASSERT_EQ(log.CountContaining("PLS is not Rx.Detect."), 2u);
  std::vector<TEST_STATUS> severities;
  for (const ssdevtest::RecordedLine& line : log.lines)
    if (line.text == "PLS is not Rx.Detect.") severities.push_back(line.status);
  EXPECT_EQ(severities, (std::vector<TEST_STATUS>{TEST_STATUS_FAIL, TEST_STATUS_ERROR})) << "hot, then warm";
}

TEST(ConfigErrorTest, APortThatStaysConnectedAfterTheResetFails) {
  CableBench bench;
  sshub::ConfigErrorServices s = bench.Services();
  const auto read = s.portStatus;
  s.portStatus = [&](uint8_t n) { return read(n) | 1u; };  // CCS never drops
  RecordingLog log;
  checkkit::TestStatusWord status;
  sshub::RunConfigErrorTest(log, status, s, 2, 4, 0);
  EXPECT_TRUE(status.Failed());
  EXPECT_TRUE(log.Has("Port link state did not transition to DSPORT.Disconnected state."));
  EXPECT_TRUE(log.Has("Port link state does not transition to DSPORT.Disconnected state."));
  const ssdevtest::RecordedLine* hot = log.Find("CurrentConnectStatus should be 0.\n");
  ASSERT_NE(hot, nullptr);
  EXPECT_EQ(std::count(log.usb3.begin(), log.usb3.end(), 448u), 2);
  // In DSPORT.Error, and during each of the two resets.
  EXPECT_EQ(std::count(log.usb3.begin(), log.usb3.end(), 960u), 3);
}

// After each reset the disconnect is awaited for a second, in 10 ms polls
// after the 360 ms settle: a port that shows it at the hundredth poll
// passes, one that shows it a poll later fails both resets with 448.
TEST(ConfigErrorTest, TheDisconnectIsAwaitedForAHundredPolls) {
  for (const size_t connectedPolls : {99u, 100u}) {
    CableBench bench;
    sshub::ConfigErrorServices s = bench.Services();
    size_t readsSinceReset = 1000;  // none yet
    const auto reset = s.setPortFeature;
    s.setPortFeature = [&](uint8_t selector, uint8_t n) {
      readsSinceReset = 0;
      reset(selector, n);
    };
    const auto read = s.portStatus;
    // Read 0 is the one right after the reset; the polls follow it, CCS
    // holding for the first `connectedPolls` of them.
    s.portStatus = [&](uint8_t n) {
      const size_t index = readsSinceReset++;
      return read(n) | (index >= 1 && index <= connectedPolls ? 1u : 0u);
    };
    RecordingLog log;
    checkkit::TestStatusWord status;
    sshub::RunConfigErrorTest(log, status, s, 2, 4, 0);
    const bool late = connectedPolls == 100u;
    EXPECT_EQ(std::count(log.usb3.begin(), log.usb3.end(), 448u), late ? 2 : 0) << connectedPolls;
    EXPECT_EQ(status.Failed(), late) << "the late disconnect is the run's only fault";
  }
}

// An abort while the hot reset is checked ends the test before the operator
// is asked about the capture of that reset.
TEST(ConfigErrorTest, AnAbortDuringTheHotResetEndsItBeforeTheCaptureQuestion) {
  CableBench bench;
  sshub::ConfigErrorServices s = bench.Services();
  size_t askedBefore = 0;
  const auto reset = s.setPortFeature;
  s.setPortFeature = [&](uint8_t selector, uint8_t n) {
    reset(selector, n);
    if (selector != sshub::kPortResetFeature) return;
    askedBefore = bench.op.asked.size();
    bench.op.runAborted = true;
    bench.op.abortThrows = true;
  };
  RecordingLog log;
  checkkit::TestStatusWord status;
  EXPECT_NO_THROW(sshub::RunConfigErrorTest(log, status, s, 2, 4, 0));
  EXPECT_TRUE(status.Aborted());
  ExpectTheThrowLoggedBeforeTheClosingPrompt(log, "Test suite aborted by the operator.");
  EXPECT_EQ(bench.op.asked.size(), askedBefore) << "no capture question after the abort";
}

// A fault seen in DSPORT.Error leaves out the line that says the port got
// there as it should.
TEST(ConfigErrorTest, AFaultInTheErrorStateIsNotReportedAsTheTransition) {
  for (void (*spoil)(CableBench&) : {+[](CableBench& b) { b.errorLinkState = 5; },
                                     +[](CableBench& b) { b.connectedInError = true; }}) {
    CableBench bench;
    spoil(bench);
    CableRun run = RunCable(bench);
    EXPECT_TRUE(run.status.Failed());
    EXPECT_FALSE(run.log.Has("Port link state transitioned to DSPORT.Error state on DS port under test."));
  }
}

// A hub that does not come back as a hub after either reset of the hub ends
// the test with the reset's line, the cable disconnected after it.
TEST(ConfigErrorTest, AHubLostAfterAHubResetThrowsWithItsLine) {
  for (const auto& [lostAt, line] : {std::pair<size_t, const char*>{0, "Device Under Test is not a hub."},
                                     {1, "Hub did not enumerate correctly after Warm Reset.\n"}}) {
    CableBench bench;
    sshub::ConfigErrorServices s = bench.Services();
    size_t asked = 0;
    s.isHubNow = [&asked, lostAt] { return asked++ != lostAt; };
    RecordingLog log;
    checkkit::TestStatusWord status;
    EXPECT_NO_THROW(sshub::RunConfigErrorTest(log, status, s, 2, 4, 0));
    EXPECT_TRUE(status.Aborted());
    ExpectTheThrowLoggedBeforeTheClosingPrompt(log, line);
    EXPECT_EQ(bench.op.shown.back(), kDisconnectPrompt);
  }
}

TEST(ConfigErrorTest, AnUnpoweredPortInTheErrorFails) {
  CableBench bench;
  sshub::ConfigErrorServices s = bench.Services();
  const auto read = s.portStatus;
  bool first = true;
  s.portStatus = [&](uint8_t n) {
    const uint32_t word = read(n);
    if (!first) return word;
    first = false;
    return word & ~0x200u;  // the first error read shows no power
  };
  RecordingLog log;
  checkkit::TestStatusWord status;
  sshub::RunConfigErrorTest(log, status, s, 2, 4, 0);
  EXPECT_EQ(status.Value(), 0x80000001u);
  const ssdevtest::RecordedLine* line = log.Find("Port Power is off. It should be on in DSPORT.Error state.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_FAIL);
  EXPECT_TRUE(log.usb3.empty());
}

TEST(ConfigErrorTest, TheWaitPollsEveryTenMillisecondsForASecond) {
  CableBench bench;
  bench.neverReports = true;
  sshub::ConfigErrorServices s = bench.Services();
  size_t reads = 0;
  const auto read = s.portStatus;
  s.portStatus = [&](uint8_t n) {
    ++reads;
    return read(n);
  };
  RecordingLog log;
  checkkit::TestStatusWord status;
  uint32_t word = 0;
  EXPECT_EQ(sshub::WaitForPortConfigError(log, status, s, 2, word), static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_EQ(reads, 100u);
  EXPECT_EQ(bench.op.now, 1000u);
  EXPECT_EQ(log.usb3, std::vector<uint32_t>{978});
}

TEST(ConfigErrorTest, AnAbortAtARefreshStillEndsWithTheDisconnectPrompt) {
  CableBench bench;
  bench.op.runAborted = true;
  bench.op.abortThrows = true;
  CableRun run = RunCable(bench);
  EXPECT_EQ(run.thrown, "");
  ExpectTheThrowLoggedBeforeTheClosingPrompt(run.log, "Test suite aborted by the operator.");
  EXPECT_TRUE(bench.events.empty()) << "the refresh before the hot reset ended it";
  EXPECT_EQ(bench.op.shown.back(), kDisconnectPrompt);
}

TEST(ConfigErrorTest, ASkippedPortHasNoDisconnectPrompt) {
  CableBench bench;
  CableRun run = RunCable(bench, 2, 0x0002);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.Has("User reports that port 2 is inaccessible.  Skipping this test."));
  EXPECT_TRUE(bench.op.shown.empty());
}

// A throw after the cable is connected is handled as the frame handles it:
// its line first and the abort bit, then the closing disconnect prompt.
TEST(ConfigErrorTest, AThrowIsLoggedBeforeTheClosingDisconnectPrompt) {
  CableBench bench;
  bench.resetHubFails = true;
  CableRun run = RunCable(bench);
  EXPECT_EQ(run.thrown, "");
  EXPECT_TRUE(run.status.Aborted());
  EXPECT_EQ(bench.op.shown.back(), kDisconnectPrompt);
  ExpectTheThrowLoggedBeforeTheClosingPrompt(run.log, "Failed to reset and re-enumerate hub\n");
  CableBench refused;
  sshub::ConfigErrorServices s = refused.Services();
  s.clearConfigError = [](uint8_t) { return kNotDone; };
  RecordingLog log;
  checkkit::TestStatusWord status;
  EXPECT_NO_THROW(sshub::RunConfigErrorTest(log, status, s, 2, 4, 0));
  EXPECT_TRUE(status.Aborted());
  EXPECT_EQ(refused.op.shown.back(), kDisconnectPrompt);
  ExpectTheThrowLoggedBeforeTheClosingPrompt(log, "SSHub_ClearPortFeatureRequest() failed. Error = 0x80000000.");
  CableBench notHub;
  notHub.isHub = false;
  EXPECT_EQ(RunCable(notHub).thrown, "Device Under Test is not a hub.");
  EXPECT_TRUE(notHub.op.shown.empty());
}

}  // namespace
