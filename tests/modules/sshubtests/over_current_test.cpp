// TD 10.23 over a stand-in hub that reports an over-current the way its
// protection mode says (per port, global, none) and the faults a hub may
// have: the good hubs pass in each mode, each fault fails with its rows, the
// operator's abort and an inaccessible port end as they must, and the
// restore powers both halves on again on every way out.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <corekit/exceptions.h>
#include <sshubtests/port_condition_tests.h>

#include "fake_operator.h"
#include "recording_log.h"

namespace {

using ssdevtest::RecordingLog;
using namespace sshub;

constexpr RETURN_CODE kNak = static_cast<RETURN_CODE>(0x80005001u);
constexpr uint32_t kPoweredOn = 0x0203;  // connected, enabled, U0, powered
// 5 << 5 is 0xA0, with the power bit (0x200) clear. The expected texts below build on it: with the
// over-current bit it reads 0x000000A8, with the change bit as well 0x000800A8.
constexpr uint32_t kOff = 5u << 5;       // Rx.Detect, no power

// The faults an over-current hub may have.
struct OcFaults {
  bool noPortChange = false;     // per port: C_PORT_OVER_CURRENT never set
  // The port word is then 0x0203 with both over-current bits added, which gives the 0x0008020B in
  // the expected line.
  bool keepsPower = false;       // per port: the port stays powered
  bool noHubChange = false;      // global: C_HUB_OVER_CURRENT never set
  bool portBitsInGlobal = false; // global: the port shows PORT_OVERCURRENT as well
  // Remove() returns at once, so the indicators stay and no new change bit appears either.
  bool stuck = false;            // the over-current bits stay after the removal
  bool hubBitPerPort = false;    // per port: the hub's over-current bit set too
  // The next port wraps round: port 4 of 4 flags port 1. Its bit is not put in the notification
  // bitmap, so only a read of that port's status can find it.
  bool neighbourChange = false;  // per port: the next port flags the change too
};

// A scripted hub whose state is the port words, the hub word and the pending bitmap. Opening the
// "Generate" prompt calls Raise(), showing the "Remove" text calls Remove(), and Control() answers
// requests from the words. Its callbacks capture this, so a hub must stay where it was built and
// outlive whatever Access() and Services() hand out; a copy would still drive the original.
struct OcHub {
  sshubtest::FakeOperator op;
  uint8_t ports = 4;
  // Indexed by port number from 1, so ports must not exceed 16. Entry 0 belongs to no port; it is
  // only touched by the loops that run over the whole array.
  std::array<uint32_t, 17> word{};
  uint32_t hubWord = 0;
  // Bit 0 stands for the hub and bit n for port n, so 16 bits reach up to port 15. A read empties
  // it, so each notification is delivered once.
  uint16_t pending = 0;  // the change bitmap not yet read
  uint16_t characteristics = 0x0008;  // per-port protection
  uint8_t attributes = 0xC0;          // self-powered
  uint8_t powerOnToGood = 50;
  OcFaults faults;
  // Each control request in the form type/request/value/index, the type in hex and the rest in
  // decimal: "23/1/19/2" clears feature 19 on port 2. Calls to set the device configuration are
  // listed here too, as "devices wanted/masked".
  std::vector<std::string> requests;
  std::vector<uint32_t> timeouts;
  // The over-current clears return a stall although the bit has been cleared, so the caller sees
  // only the error.
  bool failsClear = false;
  bool notifyOnOpen = true;

  OcHub() {
    for (auto& w : word) w = kPoweredOn;
    op.onOpen = [this](const std::string& text) {
      // The prefix is 40 characters long, so substr(40) leaves just the port number, and two-digit
      // ports such as 12 are read whole.
      if (notifyOnOpen && text.starts_with("Generate over-current condition on port ")) Raise(static_cast<uint8_t>(std::stoi(text.substr(40))));
    };
  }

  // Bits 3 and 4 of the characteristics: 0x0008 gives 1 (per port), 0x0000 gives 0 (global),
  // 0x0010 gives 2 and 0x0018 gives 3. For 2 and 3 Raise() changes nothing.
  int Mode() const { return (characteristics >> 3) & 3; }

  // Puts the hub into the over-current state its mode calls for and queues the matching
  // notification. The faults are applied here, so they must be set before the prompt opens.
  void Raise(uint8_t port) {
    if (Mode() == kPerPortProtection) {
      uint32_t& w = word[port];
      // This replaces the whole word, connection and enable bits included, so it has to come
      // before the over-current bits are added.
      if (!faults.keepsPower) w = kOff;
      w |= ocbit::kOverCurrent;
      if (!faults.noPortChange) w |= ocbit::kOverCurrentChange;
      // For port 2 of 4 this is port 3. The neighbour gets the change bit but not the over-current
      // indicator itself.
      if (faults.neighbourChange) word[port % ports + 1] = kOff | ocbit::kOverCurrentChange;
      if (faults.hubBitPerPort) hubWord |= ocbit::kHubOverCurrent;
      pending |= static_cast<uint16_t>(1u << port);
    } else if (Mode() == kGlobalProtection) {
      hubWord |= ocbit::kHubOverCurrent;
      if (!faults.noHubChange) hubWord |= ocbit::kHubOverCurrentChange;
      // A global trip takes the power from every port, not just the one named in the prompt.
      for (uint8_t p = 1; p <= ports; ++p) word[p] = kOff;
      // This must follow the loop above, which would otherwise overwrite the bits.
      if (faults.portBitsInGlobal) word[port] |= ocbit::kOverCurrent | ocbit::kOverCurrentChange;
      pending |= 1;
    }
  }

  // The indicators clear, and their change bits tell so.
  void Remove() {
    if (faults.stuck) return;
    // The indicator is tested before the next line clears it, since a change is reported only when
    // it really went from set to clear. The mode test keeps a per-port hub with the faulty hub bit
    // from gaining a hub change on removal.
    if (Mode() == kGlobalProtection && (hubWord & ocbit::kHubOverCurrent) != 0) hubWord |= ocbit::kHubOverCurrentChange;
    hubWord &= ~ocbit::kHubOverCurrent;
    for (auto& w : word) {
      // As for the hub, only a port whose indicator was on flags the change. This is why a good
      // run has to clear the change twice, once in the condition and once after it.
      if ((w & ocbit::kOverCurrent) != 0) w |= ocbit::kOverCurrentChange;
      w &= ~ocbit::kOverCurrent;
    }
  }

  // Answers the hub class requests from the stored words: status reads, clears of change bits and
  // the power-on. The timeout and the request text are recorded before anything is decided, so a
  // stalled request is found in the lists as well.
  RETURN_CODE Control(const Setup& s, std::span<uint8_t> data, uint32_t timeoutMs) {
    timeouts.push_back(timeoutMs);
    char text[64];
    std::snprintf(text, sizeof text, "%02X/%u/%u/%u", s.bmRequestType, s.bRequest, s.wValue, s.wIndex);
    requests.push_back(text);
    // Writes the value with its low byte first and stops at the end of a shorter buffer, but the
    // count returned is 4 in either case.
    const auto put = [&data](uint32_t value) {
      for (size_t i = 0; i < 4 && i < data.size(); ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
      return RETURN_CODE{4};
    };
    if (s.bmRequestType == 0xA0 && s.bRequest == 0) return put(hubWord);
    if (s.bmRequestType == 0x20 && s.bRequest == 1 && s.wValue == 1) {
      hubWord &= ~ocbit::kHubOverCurrentChange;
      // The bit is already gone when the stall is returned; a test with failsClear checks how the
      // error is reported, not the state of the hub.
      return failsClear ? kStall : RETURN_CODE{0};
    }
    const uint16_t p = s.wIndex & 0xFF;
    // A port the hub does not have stalls. The restore tests use this by announcing more ports
    // than the hub answers for.
    if (p == 0 || p > ports) return kStall;
    if (s.bmRequestType == 0xA3 && s.bRequest == 0) return put(word[p]);
    if (s.bmRequestType == 0x23 && s.bRequest == 1) {
      // Turns a clear-feature selector into its bit in the port word. 16, 19 and 20 are their own
      // bit, while 29 clears bit 21 and 25 clears bit 22. Zero can mark an unknown selector
      // because no change bit sits at bit 0.
      const uint32_t bit = s.wValue == 16 ? 16u : s.wValue == 19 ? 19u : s.wValue == 20 ? 20u : s.wValue == 29 ? 21u
                                                                                         : s.wValue == 25 ? 22u : 0u;
      if (bit == 0) return kStall;
      word[p] &= ~(1u << bit);
      // Only the over-current clear can be made to fail; the other change bits still clear
      // normally, so the error reported must name the over-current change.
      return failsClear && bit == 19 ? kStall : RETURN_CODE{0};
    }
    if (s.bmRequestType == 0x23 && s.bRequest == 3 && s.wValue == 8) {
      // Only the power bit is added and the link state stays, so a port that was off reads 0x2A0
      // afterwards.
      word[p] |= ocbit::kPower;
      return 0;
    }
    return kStall;
  }

  // The port count is copied here while the words are read live through this, so ports must be set
  // before the call.
  HubAccess Access() {
    HubAccess a;
    a.ports = ports;
    a.control = [this](const Setup& s, std::span<uint8_t> d, uint32_t t) { return Control(s, d, t); };
    return a;
  }

  // Everything the over-current test needs, wired to this hub and its fake operator. Each callback
  // reads the fields when it is called, apart from the port count taken in Access(), so a test may
  // still replace single members of the result.
  OverCurrentServices Services() {
    OverCurrentServices s;
    s.hub = Access();
    s.selectPort = [](uint8_t p, uint8_t) { return p; };
    s.deviceConfiguration = [this](uint16_t wanted, uint16_t masked) {
      requests.push_back("devices " + std::to_string(wanted) + "/" + std::to_string(masked));
      return RETURN_CODE{0};
    };
    s.hubDescriptor = [this](uint8_t& pwr, uint16_t& c) {
      pwr = powerOnToGood;
      c = characteristics;
      return RETURN_CODE{12};
    };
    s.configuration = [this](uint8_t& a) {
      a = attributes;
      return RETURN_CODE{9};
    };
    // Hands out the pending bitmap once, or kNak when there is none.
    s.readStatusChange = [this](uint16_t& bitmap, uint32_t timeoutMs) {
      timeouts.push_back(timeoutMs);
      // Virtual time moves on before pending is looked at, so a wait without any notification
      // makes progress towards events scheduled on the operator.
      op.Advance(10);
      if (pending == 0) return kNak;
      bitmap = pending;
      pending = 0;
      return RETURN_CODE{2};
    };
    s.diagnostic = [this](const std::string& line) { diagnostics.push_back(line); };
    s.prompts = op.Prompts();
    // Replaces the show callback that Prompts() has just supplied, so it must come after that
    // assignment. It records the text itself, and the condition ends as soon as the operator is
    // told to remove it.
    s.prompts.show = [this](const std::string& text) {
      op.shown.push_back(text);
      if (text.starts_with("Remove over-current condition from port ")) Remove();
    };
    return s;
  }
  std::vector<std::string> diagnostics;
};

// What one run leaves behind. An empty thrown means that the test returned normally.
struct OcRun {
  RecordingLog log;
  checkkit::TestStatusWord status;
  std::string thrown;
  uint8_t powerOnToGood = 0;
};

// Runs the test once and turns a KXRunTimeException into text, so that aborts can be checked like
// any other result; other exceptions pass through. In the inaccessible mask port n is bit n-1:
// 0x0002 names port 2.
OcRun RunOc(OcHub& hub, uint8_t port, uint16_t inaccessible = 0) {
  OcRun run;
  try {
    RunOverCurrentTest(run.log, run.status, hub.Services(), run.powerOnToGood, port, hub.ports, inaccessible);
  } catch (const KXRunTimeException& e) {
    run.thrown = e.what();
  }
  return run;
}

// Looks for an exact match with a whole entry of the request list.
bool Sent(const OcHub& hub, const std::string& request) {
  return std::find(hub.requests.begin(), hub.requests.end(), request) != hub.requests.end();
}

// ---- the good hubs ----

struct GoodCase {
  const char* name;
  uint16_t characteristics;
  uint8_t attributes;
  uint8_t ports;
  uint8_t port;
  bool prompts;  // the operator is asked for the over-current
};

class OverCurrentGoodTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(OverCurrentGoodTest, Passes) {
  const GoodCase& c = GetParam();
  OcHub hub;
  hub.characteristics = c.characteristics;
  hub.attributes = c.attributes;
  hub.ports = c.ports;
  const OcRun run = RunOc(hub, c.port);
  EXPECT_EQ(run.thrown, "");
  // The status reads 1 after a pass; the failing hubs below leave 0x80000001, the same value with
  // the top bit set.
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.usb3.empty());
  EXPECT_EQ(run.powerOnToGood, 50);
  EXPECT_EQ(hub.op.opened.size(), c.prompts ? 1u : 0u);
  EXPECT_EQ(hub.op.shown.size(), c.prompts ? 1u : 0u);
  if (c.prompts) {
    EXPECT_EQ(hub.op.opened[0], "Generate over-current condition on port " + std::to_string(c.port));
    EXPECT_EQ(hub.op.buttons[0], "Abort");
    EXPECT_EQ(hub.op.shown[0],
              "Remove over-current condition from port " + std::to_string(c.port) + "\n\nPress OK to continue");
    EXPECT_EQ(hub.op.closes, 1u);
  }
  // Every request the test sends itself is bounded.
  for (uint32_t t : hub.timeouts) EXPECT_TRUE(t == kPortRequestTimeoutMs || t == 0) << t;
}

// The last two cases reach into the upper byte of the bitmap: port 9 is bit 0x0200 and port 15 is
// 0x8000, the highest a 16-bit notification can carry. The two hubs without protection pass only
// because they are bus-powered, and nothing is asked of the operator for them.
INSTANTIATE_TEST_SUITE_P(
    Modes, OverCurrentGoodTest,
    ::testing::Values(GoodCase{"PerPortSelfPowered", 0x0008, 0xC0, 4, 2, true},
                      GoodCase{"PerPortBusPowered", 0x0008, 0x80, 4, 1, true},
                      GoodCase{"GlobalSelfPowered", 0x0000, 0xC0, 4, 3, true},
                      GoodCase{"GlobalBusPowered", 0x0000, 0x80, 4, 4, true},
                      GoodCase{"NoneBusPowered", 0x0010, 0x80, 4, 2, false},
                      GoodCase{"NotSpecifiedBusPowered", 0x0018, 0x80, 4, 2, false},
                      GoodCase{"PerPortSecondByte", 0x0008, 0xC0, 12, 9, true},
                      GoodCase{"PerPortPortFifteen", 0x0008, 0xC0, 15, 15, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OverCurrentTest, PerPortClearsTheChangeOfThePortUnderTest) {
  OcHub hub;
  const OcRun run = RunOc(hub, 2);
  EXPECT_TRUE(Sent(hub, "23/1/19/2"));
  // No hub change was raised on a per-port hub, so the test must not send the hub-wide clear.
  EXPECT_FALSE(Sent(hub, "20/1/1/0"));
  EXPECT_TRUE(run.log.Has("Hub Under Test has PER PORT Over-Current Protection."));
  EXPECT_TRUE(run.log.Has("Port 2 over-current bit is SET."));
  EXPECT_TRUE(run.log.Has("Clearing C_PORT_OVER_CURRENT bit on port 2."));
  EXPECT_TRUE(run.log.Has("Hub Under Test is SELF-POWERED."));
  EXPECT_EQ(hub.word[2] & ocbit::kOverCurrentChange, 0u);
  // Cleared once in the condition and once after its removal.
  EXPECT_EQ(std::count(hub.requests.begin(), hub.requests.end(), "23/1/19/2"), 2);
  // The first read carried the port's bit: no round without it.
  EXPECT_EQ(std::find(hub.diagnostics.begin(), hub.diagnostics.end(), "No status change on port 2.\n"),
            hub.diagnostics.end());
}

TEST(OverCurrentTest, GlobalClearsTheHubChange) {
  OcHub hub;
  hub.characteristics = 0;
  const OcRun run = RunOc(hub, 2);
  // Raise() sets the hub change and Remove() sets it again when the indicator drops, so two clears
  // are needed.
  EXPECT_EQ(std::count(hub.requests.begin(), hub.requests.end(), "20/1/1/0"), 2);
  EXPECT_TRUE(run.log.Has("Hub Under Test has PER HUB (GLOBAL) Over-Current Protection."));
  EXPECT_TRUE(run.log.Has("Hub over-current bit is SET."));
  EXPECT_TRUE(run.log.Has("Hub Under Test is SELF-POWERED."));
}

TEST(OverCurrentTest, GlobalWithTheHubBitClearButItsChangeSetPasses) {
  OcHub hub;
  hub.characteristics = 0;
  // Replaces the default callback, so Raise() does not run. Only the change bit is set here, as if
  // the condition had come and gone before the status was read.
  hub.op.onOpen = [&hub](const std::string&) {
    hub.hubWord = ocbit::kHubOverCurrentChange;
    for (uint8_t p = 1; p <= hub.ports; ++p) hub.word[p] = kOff;
    hub.pending = 1;
  };
  const OcRun run = RunOc(hub, 1);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.Has("Hub over-current bit is NOT set."));
}

// The same characteristics pass on a bus-powered hub above; being self-powered is what makes the
// lack of protection a failure, with row 760.
TEST(OverCurrentTest, SelfPoweredHubWithoutProtectionFailsWithoutAPrompt) {
  OcHub hub;
  hub.characteristics = 0x0010;
  const OcRun run = RunOc(hub, 2);
  EXPECT_EQ(run.status.Value(), 0x80000001u);
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{760}));
  EXPECT_TRUE(run.log.Has("Hub Under Test does not support Over-Current Protection."));
  EXPECT_TRUE(hub.op.opened.empty());
}

// ---- the faulty hubs ----

struct FaultCase {
  const char* name;
  uint16_t characteristics;
  OcFaults faults;
  // Compared as a whole list, so the order of the rows and repeated rows count.
  std::vector<uint32_t> tags;
  const char* line;
  // Kept last with a default, so that cases on port 2 can leave it out.
  uint8_t port = 2;
};

class OverCurrentFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(OverCurrentFaultTest, FailsWithItsRows) {
  const FaultCase& c = GetParam();
  OcHub hub;
  hub.characteristics = c.characteristics;
  hub.faults = c.faults;
  const OcRun run = RunOc(hub, c.port);
  EXPECT_EQ(run.thrown, "");
  EXPECT_EQ(run.status.Value(), 0x80000001u);
  EXPECT_EQ(run.log.usb3, c.tags);
  EXPECT_TRUE(run.log.Has(c.line)) << c.line;
  // The removal is still asked for.
  EXPECT_EQ(hub.op.shown.size(), 1u);
}

// Builds a set with a single fault on, named by a pointer to member, so each case shows what one
// fault does by itself.
OcFaults Fault(bool OcFaults::*knob) {
  OcFaults f;
  f.*knob = true;
  return f;
}

// The words in the expected lines follow from Raise(): 0xA0 with 0x08 is 0x000000A8 when the
// change bit is missing. The global hub that stays stuck logs no row at all, yet its status must
// still be a failure.
INSTANTIATE_TEST_SUITE_P(
    Hubs, OverCurrentFaultTest,
    ::testing::Values(
        FaultCase{"NoPortChange", 0x0008, Fault(&OcFaults::noPortChange), {735, 737, 963},
                  "Over-current change bit not set on Port Under Test (port 2: Port Status=0x000000A8)"},
        FaultCase{"NoPortChangeOnPort1", 0x0008, Fault(&OcFaults::noPortChange), {735, 737, 963},
                  "Over-current change bit not set on Port Under Test (port 1: Port Status=0x000000A8)", 1},
        FaultCase{"PortLeftPowered", 0x0008, Fault(&OcFaults::keepsPower), {736},
                  "Port 2 is not powered off (Port Status=0x0008020B)."},
        FaultCase{"HubBitOnPerPortHub", 0x0008, Fault(&OcFaults::hubBitPerPort), {918},
                  "Hub over-current bit is set, but hub does not have per-hub over-current protection."},
        FaultCase{"PerPortStuck", 0x0008, Fault(&OcFaults::stuck), {935, 936},
                  "Over-current bit is set on port 2, after over-current condition has been removed."},
        FaultCase{"GlobalNoHubChange", 0x0000, Fault(&OcFaults::noHubChange), {920},
                  "Hub over-current change bit is not set."},
        FaultCase{"GlobalPortBits", 0x0000, Fault(&OcFaults::portBitsInGlobal), {759, 759},
                  "Over-current or Over-current change bit set on port 2 (Port Status=0x000800A8)"},
        FaultCase{"GlobalStuck", 0x0000, Fault(&OcFaults::stuck), {},
                  "Hub over-current bit is set after over-current condition is removed."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OverCurrentTest, PerPortHubChangeIsClearedWithRow920) {
  OcHub hub;
  // Raises the normal per-port condition and then adds a hub change that such a hub should not
  // have. The change is reported and also cleared.
  hub.op.onOpen = [&hub](const std::string&) {
    hub.Raise(2);
    hub.hubWord |= ocbit::kHubOverCurrentChange;
  };
  const OcRun run = RunOc(hub, 2);
  EXPECT_EQ(run.status.Value(), 0x80000001u);
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{920}));
  EXPECT_TRUE(Sent(hub, "20/1/1/0"));
}

// Port 3 has the change bit without the indicator. It is cleared like port 2, and this alone does
// not fail the test.
TEST(OverCurrentTest, AnotherPortWithTheChangeIsCheckedAndClearedLikeThePortUnderTest) {
  OcHub hub;
  hub.faults.neighbourChange = true;
  const OcRun run = RunOc(hub, 2);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(Sent(hub, "23/1/19/3"));
  EXPECT_TRUE(run.log.Has("Clearing C_PORT_OVER_CURRENT bit on port 3."));
  EXPECT_FALSE(run.log.Has("Port 3 over-current bit is SET."));
}

// Link states 5 and 4 count as off, while state 0 or a connection, enable, reset or power bit does
// not. The over-current bit and its change are accepted, since they belong to the condition being
// tested.
TEST(OverCurrentTest, APoweredOffPortWithAChangeBitIsNotOff) {
  RecordingLog log;
  EXPECT_TRUE(CheckPoweredOff(log, kOff));
  EXPECT_TRUE(CheckPoweredOff(log, 4u << 5));
  EXPECT_FALSE(CheckPoweredOff(log, 0u));         // U0
  EXPECT_FALSE(CheckPoweredOff(log, kOff | 1u));  // connected
  EXPECT_FALSE(CheckPoweredOff(log, kOff | 2u));
  EXPECT_FALSE(CheckPoweredOff(log, kOff | 0x10u));
  EXPECT_FALSE(CheckPoweredOff(log, kOff | 0x200u));
  EXPECT_TRUE(CheckPoweredOff(log, kOff | 0x8u | ocbit::kOverCurrentChange));
  EXPECT_TRUE(log.usb3.empty());
  // 0x00F30000 sets bits 16, 17 and 20 to 23 and leaves out bit 19, the over-current change. The
  // rows appear only here: the refusals above fail without logging one.
  EXPECT_FALSE(CheckPoweredOff(log, kOff | 0x00F30000u));
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{962, 968, 972, 977, 979}));
}

TEST(OverCurrentTest, ModeNames) {
  EXPECT_STREQ(OverCurrentModeName(0), "Global");
  EXPECT_STREQ(OverCurrentModeName(1), "By Port");
  EXPECT_STREQ(OverCurrentModeName(2), "NONE");
  EXPECT_STREQ(OverCurrentModeName(3), "<Not Specified>");
  EXPECT_STREQ(OverCurrentModeName(4), "<Not Specified>");
  EXPECT_STREQ(OverCurrentModeName(-1), "<Not Specified>");
  EXPECT_EQ(OverCurrentMode(0x0018), 3);
  // 0x00E7 has every low bit set except 3 and 4, so this shows that the other characteristics do
  // not leak into the mode.
  EXPECT_EQ(OverCurrentMode(0x00E7), 0);
}

// ---- the operator and the ports ----

TEST(OverCurrentTest, OtherNotificationsKeepTheWaitGoingUntilTheTargetComes) {
  OcHub hub;
  hub.ports = 12;
  hub.notifyOnOpen = false;
  hub.op.onOpen = [&hub](const std::string&) {
    // Bit 3 is port 3, while the wait is for port 10, bit 0x0400. The first notification must be
    // logged and passed over, and the real one arrives 50 later in virtual time.
    hub.pending = 1u << 3;  // another port first
    hub.op.At(hub.op.now + 50, [&hub] { hub.Raise(10); });
  };
  const OcRun run = RunOc(hub, 10);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.Has("Change Notification received: 0x0008.\n"));
  EXPECT_TRUE(run.log.Has("Change Notification received: 0x0400.\n"));
  EXPECT_NE(std::find(hub.diagnostics.begin(), hub.diagnostics.end(), "No status change on port 10.\n"),
            hub.diagnostics.end());
  EXPECT_NE(std::find(hub.diagnostics.begin(), hub.diagnostics.end(), "statusWord = 0x0008, targetBit = 0x0400\n"),
            hub.diagnostics.end());
}

TEST(OverCurrentTest, AbortInThePollRoundOfTheNotificationEndsAsAnAbort) {
  OcHub hub;
  // The notification is already pending when the prompt opens, so the abort and the over-current
  // meet in the same round, and the abort must win. The removal is then not asked for.
  hub.op.pressAt = 0;
  const OcRun run = RunOc(hub, 2);
  EXPECT_EQ(run.thrown, "Over-Current condition not generated on port 2.");
  EXPECT_TRUE(run.log.Has("Over-current condition not generated: aborted by user."));
  EXPECT_TRUE(hub.op.shown.empty());
  EXPECT_EQ(hub.op.closes, 1u);
  EXPECT_FALSE(run.status.Failed());
}

TEST(OverCurrentTest, APromptThatTimesOutEndsAsAnAbort) {
  OcHub hub;
  hub.notifyOnOpen = false;
  // No over-current is ever raised here, so the prompt's own time limit is what ends the wait.
  hub.op.timeOutAt = 100;
  const OcRun run = RunOc(hub, 2);
  EXPECT_EQ(run.thrown, "Over-Current condition not generated on port 2.");
  EXPECT_TRUE(run.log.Has("Over-current condition not generated: timed out."));
}

TEST(OverCurrentTest, GlobalWaitNamesTheHub) {
  OcHub hub;
  hub.characteristics = 0;
  hub.notifyOnOpen = false;
  hub.op.onOpen = [&hub](const std::string&) {
    // Bit 2 is the port under test, but with global protection the wait looks for bit 0, so even
    // this port's own notification is not enough.
    hub.pending = 1u << 2;
    hub.op.At(hub.op.now + 30, [&hub] { hub.Raise(2); });
  };
  const OcRun run = RunOc(hub, 2);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_NE(std::find(hub.diagnostics.begin(), hub.diagnostics.end(), "No status change on hub.\n"),
            hub.diagnostics.end());
}

TEST(OverCurrentTest, TheWaitRefusesABadPortOrMode) {
  OcHub hub;
  RecordingLog log;
  uint16_t bitmap = 0;
  uint32_t word = 0;
  StatusSnapshot snapshot;
  const OverCurrentServices s = hub.Services();
  EXPECT_THROW(WaitForOverCurrentNotification(log, s, 0, 1, bitmap, word, snapshot), KXRunTimeException);
  EXPECT_THROW(WaitForOverCurrentNotification(log, s, 5, 1, bitmap, word, snapshot), KXRunTimeException);
  // Bit 1 is port 1, so the wait has the notification it expects and gets as far as judging the
  // mode. It is set again before the next call because a read empties pending.
  hub.pending = 2;
  try {
    WaitForOverCurrentNotification(log, s, 1, 2, bitmap, word, snapshot);
    ADD_FAILURE();
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Invalid over-current protection mode: NONE");
  }
  EXPECT_FALSE(hub.op.open);  // the prompt closed on the way out
  hub.pending = 2;
  try {
    WaitForOverCurrentNotification(log, s, 1, 3, bitmap, word, snapshot);
    ADD_FAILURE();
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Unknown over-current protection mode: 3");
  }
  OverCurrentServices none = s;
  // Only the copy loses its control callback; s still works on the hub.
  none.hub.control = nullptr;
  try {
    RemoveOverCurrent(log, none, 1, bitmap, word, snapshot);
    ADD_FAILURE();
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Invalid hub pointer:  NULL.");
  }
}

TEST(OverCurrentTest, TheSnapshotHoldsEveryPortAndTheHubWord) {
  OcHub hub;
  hub.hubWord = 0x00020002;
  RecordingLog log;
  uint32_t word = 0;
  StatusSnapshot snapshot;
  EXPECT_EQ(ReadHubAndPortStatus(log, hub.Services(), word, snapshot), 4);
  EXPECT_EQ(word, 0x00020002u);
  EXPECT_EQ(snapshot.size(), 4u);
  EXPECT_TRUE(log.Has(" Hub status: 0x00020002.\n"));
  EXPECT_TRUE(log.Has("  Port 4 status: 0x00000203.\n"));
  EXPECT_TRUE(Sent(hub, "A0/0/0/0"));
  OcHub failing;
  OverCurrentServices s = failing.Services();
  // A hub status of 2 bytes is not an error code but is too short for the 4-byte word, so it has
  // to be refused like a failed read.
  s.hub.control = [](const sshub::Setup& setup, std::span<uint8_t>, uint32_t) {
    return setup.bmRequestType == 0xA0 ? RETURN_CODE{2} : RETURN_CODE{4};  // a short hub status
  };
  EXPECT_THROW(ReadHubAndPortStatus(log, s, word, snapshot), KXRunTimeException);
  s.hub.control = nullptr;
  try {
    ReadHubAndPortStatus(log, s, word, snapshot);
    ADD_FAILURE();
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Invalid hub pointer:  NULL.");
  }
}

TEST(OverCurrentTest, AnInaccessiblePortIsClearedThenSkipped) {
  OcHub hub;
  // Of these three changes the first two are cleared before the skip; the configuration error is
  // expected to survive.
  hub.word[2] |= ocbit::kConnectionChange | ocbit::kResetChange | ocbit::kConfigErrorChange;
  const OcRun run = RunOc(hub, 2, 0x0002);
  EXPECT_EQ(run.status.Value(), 1u);
  EXPECT_TRUE(run.log.Has("User declares Port 2 is inaccessible, skipping this test."));
  EXPECT_TRUE(Sent(hub, "devices 0/2"));
  EXPECT_TRUE(Sent(hub, "23/1/16/2"));
  EXPECT_TRUE(Sent(hub, "23/1/20/2"));
  EXPECT_EQ(hub.word[2] & ocbit::kConfigErrorChange, ocbit::kConfigErrorChange);  // not cleared
  // The hub descriptor is read before the port is skipped, so the restore knows the wait it needs
  // even on this way out.
  EXPECT_EQ(run.powerOnToGood, 50);
  EXPECT_TRUE(hub.op.opened.empty());
}

TEST(OverCurrentTest, AbortsOfTheOpeningSteps) {
  {
    OcHub hub;
    OverCurrentServices s = hub.Services();
    s.deviceConfiguration = [](uint16_t, uint16_t) { return kAborted; };
    RecordingLog log;
    checkkit::TestStatusWord status;
    uint8_t pwr = 0;
    EXPECT_THROW(RunOverCurrentTest(log, status, s, pwr, 1, 4, 0), KXRunTimeException);
  }
  {
    OcHub hub;
    OverCurrentServices s = hub.Services();
    s.hubDescriptor = [](uint8_t&, uint16_t&) { return kFailure; };
    RecordingLog log;
    checkkit::TestStatusWord status;
    uint8_t pwr = 0;
    EXPECT_THROW(RunOverCurrentTest(log, status, s, pwr, 1, 4, 0), KXRunTimeException);
    EXPECT_TRUE(status.Aborted());
    // After a failed descriptor read the time stays 0, which the restore takes as "no wait".
    EXPECT_EQ(pwr, 0);
  }
  {
    // A descriptor read without a byte count is a read.
    OcHub hub;
    OverCurrentServices s = hub.Services();
    s.hubDescriptor = [](uint8_t& pwr, uint16_t& c) {
      pwr = 10;
      c = 0x0008;
      return RETURN_CODE{0};
    };
    RecordingLog log;
    checkkit::TestStatusWord status;
    uint8_t pwr = 0;
    EXPECT_NO_THROW(RunOverCurrentTest(log, status, s, pwr, 1, 4, 0));
    EXPECT_EQ(pwr, 10);
    EXPECT_EQ(status.Value(), 1u);
  }
  {
    OcHub hub;
    OverCurrentServices s = hub.Services();
    s.configuration = [](uint8_t&) { return kFailure; };
    RecordingLog log;
    checkkit::TestStatusWord status;
    uint8_t pwr = 0;
    EXPECT_THROW(RunOverCurrentTest(log, status, s, pwr, 1, 4, 0), KXRunTimeException);
    EXPECT_TRUE(status.Aborted());
  }
  {
    OcHub hub;
    OverCurrentServices s = hub.Services();
    s.isHub = false;
    RecordingLog log;
    checkkit::TestStatusWord status;
    uint8_t pwr = 0;
    EXPECT_THROW(RunOverCurrentTest(log, status, s, pwr, 1, 4, 0), KXRunTimeException);
  }
  {
    OcHub hub;
    hub.failsClear = true;
    const OcRun run = RunOc(hub, 2);
    // 0x80004008 is how kStall prints; the text names the feature and the port so the log tells
    // which clear went wrong.
    EXPECT_EQ(run.thrown, "ClearPortFeature(C_PORT_OVER_CURRENT) for port 2 failed. Error=0x80004008.");
  }
  {
    OcHub hub;
    hub.characteristics = 0;
    hub.failsClear = true;
    const OcRun run = RunOc(hub, 2);
    EXPECT_EQ(run.thrown, "ClearHubFeature(C_HUB_OVER_CURRENT) failed. Error=0x80004008.");
  }
}

// ---- the restore ----

struct Halves {
  OcHub ss;
  OcHub usb2;
  bool found = true;
  std::vector<bool> switches;  // true: high speed
  std::vector<uint32_t> sleeps;

  RestoreServices Services(bool twoHosts) {
    RestoreServices s;
    s.twoHosts = twoHosts;
    // An empty HubAccess, without a control callback, stands for a companion that was not found.
    s.findUsb2Half = [this] { return found ? usb2.Access() : HubAccess{}; };
    s.selectController = [this](bool high) { switches.push_back(high); };
    s.hub = ss.Access();
    s.diagnostic = [this](const std::string& line) { ss.diagnostics.push_back(line); };
    s.prompts = ss.op.Prompts();
    // The wait is recorded rather than slept, so the tests check its length and take no time.
    s.clock.sleepMs = [this](uint32_t ms) { sleeps.push_back(ms); };
    return s;
  }
};

TEST(OverCurrentRestoreTest, PowersBothHalvesOnAndClearsTheUsb2Changes) {
  Halves h;
  for (uint8_t p = 1; p <= 4; ++p) h.ss.word[p] = kOff;
  h.usb2.word[3] = kOff | ocbit::kOverCurrentChange;
  h.usb2.hubWord = ocbit::kHubOverCurrentChange;
  RecordingLog log;
  RestorePortPower(log, h.Services(true), 50);
  EXPECT_TRUE(Sent(h.usb2, "20/1/1/0"));
  EXPECT_TRUE(Sent(h.usb2, "23/1/19/3"));
  // Only port 3 has the change set, so the other ports must get no clear, just the power-on.
  EXPECT_FALSE(Sent(h.usb2, "23/1/19/2"));
  for (int p = 1; p <= 4; ++p) {
    EXPECT_TRUE(Sent(h.usb2, "23/3/8/" + std::to_string(p)));
    EXPECT_TRUE(Sent(h.ss, "23/3/8/" + std::to_string(p)));
    EXPECT_NE(h.ss.word[p] & ocbit::kPower, 0u);
  }
  // The descriptor counts in units of 2 ms, so 50 becomes a wait of 100 ms.
  EXPECT_EQ(h.sleeps, (std::vector<uint32_t>{100}));
  // To the high speed side first, back for the SuperSpeed half, and once more at the end. That
  // last switch is made on every way out, as the tests without a companion show.
  EXPECT_EQ(h.switches, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(log.Has("Clearing C_HUB_OVER_CURRENT for high speed hub."));
  EXPECT_TRUE(log.Has("Waiting 100ms for Enhanced SuperSpeed port power to change."));
  EXPECT_EQ(log.CountAt(TEST_STATUS_WARNING), 0u);
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 0u);
}

TEST(OverCurrentRestoreTest, WithoutACompanionNothingIsPoweredAndTheRigSwitchesBack) {
  Halves h;
  h.found = false;
  RecordingLog log;
  RestorePortPower(log, h.Services(true), 50);
  EXPECT_TRUE(log.Has("Couldn't retrieve corresponding High Speed and Enhanced SuperSpeed hubs."));
  EXPECT_EQ(log.Find("Couldn't retrieve corresponding High Speed and Enhanced SuperSpeed hubs.")->status,
            TEST_STATUS_ABORT);
  EXPECT_TRUE(h.ss.requests.empty());
  EXPECT_EQ(h.switches, (std::vector<bool>{false}));
}

// The exception that ends the restore goes to the helper's writer of caught
// exceptions (its "... thrown" form at abort), which may itself be ended by
// an abort without anything leaving the restore.
TEST(OverCurrentRestoreTest, TheExceptionThatEndsTheRestoreIsWrittenAsACaughtException) {
  Halves h;
  h.found = false;
  RestoreServices s = h.Services(true);
  std::vector<std::string> written;
  s.exceptionLines = [&written](const std::exception& e) {
    // The text is stored before the throw, so the test can tell that the writer was reached and
    // that its own exception was then held back inside the restore.
    written.emplace_back(e.what());
    throw KXRunTimeException("Test Aborted by user.");
  };
  RecordingLog log;
  EXPECT_NO_THROW(RestorePortPower(log, s, 50));
  EXPECT_EQ(written, std::vector<std::string>{"Couldn't retrieve corresponding High Speed and Enhanced SuperSpeed hubs."});
  EXPECT_FALSE(log.Has("Couldn't retrieve corresponding High Speed and Enhanced SuperSpeed hubs."));
  EXPECT_EQ(h.switches, (std::vector<bool>{false}));
}

TEST(OverCurrentRestoreTest, NoWaitBeforeTheDescriptorWasReadAndAPortLeftOffWarns) {
  Halves h;
  h.ss.word[2] = kOff;
  RestoreServices s = h.Services(false);
  s.hub.control = [&h](const sshub::Setup& setup, std::span<uint8_t> d, uint32_t t) {
    // The power-on for port 2 stalls before it reaches the hub, so its word stays 0xA0, the value
    // expected in the diagnostic line.
    if (setup.bRequest == 3 && setup.wIndex == 2) return kStall;  // port 2 refuses the power-on
    return h.ss.Control(setup, d, t);
  };
  RecordingLog log;
  RestorePortPower(log, s, 0);
  // With one host there is nothing to switch, and a time of 0 means the descriptor was never read,
  // so neither a wait nor a switch may be recorded.
  EXPECT_TRUE(h.sleeps.empty());
  EXPECT_TRUE(h.switches.empty());
  EXPECT_FALSE(Sent(h.usb2, "20/1/1/0"));  // no hub over-current change to clear
  EXPECT_TRUE(log.Has("SetPortFeature(PORT_POWER) failed on Enhanced SuperSpeed port 2."));
  EXPECT_TRUE(log.Has("Enhanced SuperSpeed Port 2: power not switched on"));
  EXPECT_EQ(log.Find("Enhanced SuperSpeed Port 2: power not switched on")->status, TEST_STATUS_WARNING);
  EXPECT_NE(std::find(h.ss.diagnostics.begin(), h.ss.diagnostics.end(),
                      "Checking port status on Enhanced SuperSpeed port 2: 0x000000A0.\n"),
            h.ss.diagnostics.end());
}

TEST(OverCurrentRestoreTest, Usb2FailuresAreLoggedAndTheRestGoesOn) {
  Halves h;
  h.usb2.word[1] = ocbit::kOverCurrentChange;
  h.usb2.failsClear = true;
  h.usb2.ports = 3;  // port 4 of the access does not answer
  RestoreServices s = h.Services(false);
  HubAccess usb2 = h.usb2.Access();
  // The access claims four ports while the hub answers for three, so the status read of port 4
  // stalls.
  usb2.ports = 4;
  s.findUsb2Half = [usb2] { return usb2; };
  RecordingLog log;
  RestorePortPower(log, s, 0);
  EXPECT_TRUE(log.Has("ClearPortFeature(C_PORT_OVER_CURRENT) failed on high speed port 1.  (Error code = 0x80004008)"));
  // A port whose change could not be cleared is not powered on, but the ports after it and the
  // SuperSpeed half still are.
  EXPECT_FALSE(Sent(h.usb2, "23/3/8/1"));
  EXPECT_TRUE(Sent(h.usb2, "23/3/8/2"));
  EXPECT_TRUE(log.Has("Couldn't get status for high speed port 4.  (Error code = 0x80004008)"));
  EXPECT_TRUE(Sent(h.ss, "23/3/8/4"));
}

TEST(OverCurrentRestoreTest, AUsb2PortRefusingPowerIsLogged) {
  Halves h;
  RestoreServices s = h.Services(false);
  HubAccess usb2 = h.usb2.Access();
  usb2.control = [&h](const sshub::Setup& setup, std::span<uint8_t> d, uint32_t t) {
    if (setup.bRequest == 3 && setup.wIndex == 3) return kStall;
    return h.usb2.Control(setup, d, t);
  };
  s.findUsb2Half = [usb2] { return usb2; };
  RecordingLog log;
  RestorePortPower(log, s, 0);
  const auto* line = log.Find("SetPortFeature(PORT_POWER) failed on high speed port 3. (Error code = 0x80004008)");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  // The refused port is the only error: the other ports and the other half are restored without a
  // complaint.
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 1u);
}

TEST(OverCurrentRestoreTest, TheRecordRestoresWhenTheTestThrows) {
  Halves h;
  for (uint8_t p = 1; p <= 4; ++p) h.ss.word[p] = kOff;
  RecordingLog log;
  try {
    // The restore runs when record is destroyed, which happens while the exception unwinds and
    // before the handler is entered. The value set on the next line is the one it uses: 10 gives
    // the wait of 20 ms.
    PortPowerRestore record(log, h.Services(false));
    record.powerOnToGood = 10;
    throw KXRunTimeException("Over-Current condition not generated on port 1.");
  } catch (const KXRunTimeException&) {
  }
  for (uint8_t p = 1; p <= 4; ++p) EXPECT_NE(h.ss.word[p] & ocbit::kPower, 0u);
  EXPECT_EQ(h.sleeps, (std::vector<uint32_t>{20}));
}

// Without a hub there are no ports to power, so nothing is logged, but the rig must still be left
// on the SuperSpeed controller.
TEST(OverCurrentRestoreTest, ADeviceThatIsNoHubOnlySwitchesBack) {
  Halves h;
  RestoreServices s = h.Services(true);
  s.isHub = false;
  RecordingLog log;
  RestorePortPower(log, s, 50);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(h.switches, (std::vector<bool>{false}));
}

}  // namespace
