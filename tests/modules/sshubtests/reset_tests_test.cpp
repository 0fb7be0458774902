// TD 10.01 and TD 10.16 over stand-ins: a hub the operator unplugs and plugs
// in again (the same one, another one first, nothing until the run is
// aborted), its ports' change bits after enumeration; the remote wake masks a
// stand-in hub keeps or drops at each kind of reset, seen as a wake of its
// upstream link on a root port or behind a hub; the refusals and the ends of
// both tests; the capability block's release.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <corekit/exceptions.h>
#include <sshubtests/exports.h>
#include <sshubtests/reset_tests.h>

#include "fake_operator.h"
#include "recording_log.h"

namespace {

using sshub::HubIdentity;
using ssdevtest::RecordingLog;

// The top bit makes this value negative as a RETURN_CODE, which readLinkState of MaskBench relies
// on when it tests for a value below zero. The sign alone does not mean failure to the code under
// test: 0xC0000000 is negative too, and the refusal table expects it to pass as a warning.
constexpr RETURN_CODE kFail = static_cast<RETURN_CODE>(0x80000000u);
const HubIdentity kHub{0x7A5C, 0x4831, {1, 2, 3}};
// Shares its first number with kHub and differs in the second (0x4835 against 0x4831) and in the
// list, so a comparison that stopped at the first number would take it for the same hub.
const HubIdentity kTwin{0x7A5C, 0x4835, {9}};

// ---- TD 10.01 ----

struct ReattachBench {
  sshubtest::FakeOperator op;
  // Must stay below words.size(), because portStatus throws for a port without a word: with 4
  // ports the indices 1 to 4 exist, and setting 5 here is how a case makes a port unreadable.
  uint8_t ports = 4;
  std::array<uint32_t, 5> words{};  // port n's status word (wPortChange high)
  // What each search below the port finds (nothing once the list is empty).
  std::deque<std::optional<HubIdentity>> arrivals;
  // The result of the latest search, kept because foundIdentity is a separate call that reads it
  // afterwards.
  std::optional<HubIdentity> found;
  // The calls in the order they came. Tests compare the whole list or its end, so a new push_back
  // in a service changes what they expect.
  std::vector<std::string> events;
  RETURN_CODE initialized = 0;
  bool isHub = true;
  // A positive value counts as success here; the passing test runs with this 12.
  RETURN_CODE descriptor = 12;
  bool identityRead = true;
  RETURN_CODE removeAll = 0;
  RETURN_CODE attachAny = 0;
  RETURN_CODE secondRemove = 0;
  RETURN_CODE configured = 0;
  // Tells the first request to empty the ports from the later one, since both arrive with the same
  // arguments.
  size_t removals = 0;

  // The closures hold this and read the fields when they are called, not when they are made. A
  // test may therefore change a field after building the services, or even during the run, but the
  // bench must outlive the services and must not be moved.
  sshub::FreshAttachServices Services() {
    sshub::FreshAttachServices s;
    s.initialize = [this] { return initialized; };
    s.stop = [this] {
      events.push_back("stop");
      return TEST_STATUS{1};
    };
    s.exceptionLines = [this](const char* text) { events.push_back(std::string("caught: ") + text); };
    s.isHub = [this] { return isHub; };
    // The outputs are written even when the returned code is a failure, so the test under run has
    // to go by the code and not by the values.
    s.hubDescriptor = [this](uint8_t& n, uint16_t& characteristics) {
      n = ports;
      characteristics = 0x0009;
      return descriptor;
    };
    // One service does two jobs: with anyPort it waits for a device on some port, without it for
    // the ports to be empty. Both are expected with wanted at 0.
    s.deviceConfiguration = [this](uint16_t wanted, uint16_t, bool anyPort) {
      EXPECT_EQ(wanted, 0u);
      if (anyPort) {
        events.push_back("attach any");
        return attachAny;
      }
      events.push_back("remove all");
      // The count is raised before the comparison, so the first request answers removeAll and any
      // later one secondRemove. That lets a case fail the second emptying while the first
      // succeeds.
      return ++removals == 1 ? removeAll : secondRemove;
    };
    s.location = [this] {
      events.push_back("location");
      return sshub::HubLocation{5, 0x00002};
    };
    s.prompts = op.Prompts();
    s.clock = op.Clock();
    s.reEnumerate = [this] {
      events.push_back("re-enumerate");
      return RETURN_CODE{0};
    };
    s.identity = [this](HubIdentity& identity) {
      identity = kHub;
      return identityRead;
    };
    // Each call uses up one entry of arrivals. The old result is dropped first, so a search that
    // finds nothing cannot leave the previous hub to be read. With {nullopt, kHub} the first call
    // returns false, the second true, and a third false again.
    s.findHub = [this](const sshub::HubLocation& at) {
      EXPECT_EQ(at.rootPort, 5u);
      found.reset();
      if (!arrivals.empty()) {
        found = arrivals.front();
        arrivals.pop_front();
      }
      return found.has_value();
    };
    s.foundIdentity = [this](HubIdentity& identity) {
      // Valid only after a search that returned true; found is empty otherwise.
      identity = *found;
      return true;
    };
    s.adoptFound = [this] { events.push_back("adopt"); };
    s.setConfiguration = [this] { return configured; };
    s.portStatus = [this](uint8_t port) {
      // Recorded before the range check, so a read that throws still leaves its event. Port 5
      // gives "status 5" and then the exception, and port 0 is refused because index 0 of words
      // stands for no port.
      events.push_back("status " + std::to_string(port));
      if (port == 0 || port >= words.size()) throw KXRunTimeException("no such port");
      return words[port];
    };
    return s;
  }
};

// The full good path: the ports are emptied, a device is attached and removed again, and only then
// is the hub itself unplugged. The first search finds nothing and the second finds kHub, which
// costs one poll interval on the fake clock. The expected 1 is the status the bench's stop
// returns.
TEST(FreshAttachTest, TheSameHubBackWithClearChangeBitsPasses) {
  ReattachBench bench;
  bench.arrivals = {std::nullopt, kHub};
  RecordingLog log;
  EXPECT_EQ(sshub::RunFreshAttachTest(log, bench.Services(), 0, 0), 1u);
  EXPECT_TRUE(log.OnlyInfo());
  // The order matters as much as the content: the found hub is adopted before a port is read, and
  // the tree is enumerated again after stop.
  EXPECT_EQ(bench.events,
            (std::vector<std::string>{"remove all", "attach any", "remove all", "location", "adopt", "status 1",
                                      "status 2", "status 3", "status 4", "stop", "re-enumerate"}));
  EXPECT_EQ(bench.op.shown, std::vector<std::string>{"Disconnect Hub Under Test.  Leave external power attached, if "
                                                     "hub is self-powered.\n\nPress 'OK' when done."});
  EXPECT_EQ(bench.op.opened, std::vector<std::string>{"Re-attach Hub Under Test to the same port."});
  EXPECT_EQ(bench.op.closes, 1u) << "the re-attach prompt is closed once the hub is back";
  EXPECT_EQ(bench.op.now, sshub::kReattachPollMs) << "one search found nothing";
  EXPECT_TRUE(log.Has("Found hub at location: Root Port: 5, Route String: 0x00002."));
  EXPECT_EQ(log.CountContaining("are cleared. (as expected)"), 4u);
}

// Each change bit of wPortChange: the six a fresh hub must show clear, and
// the two it does not judge.
struct ChangeBitCase {
  // A position within wPortChange, not a mask; the test shifts it into place.
  uint32_t bit;
  const char* name;  // null: not judged
};

class FreshChangeBitTest : public testing::TestWithParam<ChangeBitCase> {};

TEST_P(FreshChangeBitTest, EachJudgedBitIsNamedWithItsRow) {
  ReattachBench bench;
  bench.arrivals = {kHub};
  // The change bits are the high half of the word: for bit 4, 1 << 4 is 0x0010, shifted to
  // 0x00100000, and the word becomes 0x001002A0. The low half has bits 5, 7 and 9 set on purpose
  // of the check: 5 and 7 are judged positions in the high half, so reading the wrong half would
  // report errors even in the cases that expect none.
  bench.words[3] = (1u << GetParam().bit) << 16 | 0x02A0;
  RecordingLog log;
  sshub::RunFreshAttachTest(log, bench.Services(), 0, 0);
  if (GetParam().name == nullptr) {
    EXPECT_TRUE(log.OnlyInfo());
    return;
  }
  // One bit gives exactly one row. Port 3 then loses its "cleared" line, while port 4 still gets
  // its own, so a bad port does not end the loop over the ports.
  EXPECT_EQ(log.usb3, std::vector<uint32_t>{980});
  const ssdevtest::RecordedLine* line = log.Find(std::string(GetParam().name) + " bit should be 0 directly after Enumeration.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  EXPECT_FALSE(log.Has("All change bits for port #3 are cleared. (as expected)"));
  EXPECT_TRUE(log.Has("All change bits for port #4 are cleared. (as expected)"));
}

// The entries stand in bit order from 0, so the number gtest gives a case equals its bit. Bit 8
// lies just past the last named one and must stay unreported like bits 1 and 2.
INSTANTIATE_TEST_SUITE_P(Bits, FreshChangeBitTest,
                         testing::Values(ChangeBitCase{0, "C_PORT_CONNECTION"}, ChangeBitCase{1, nullptr},
                                         ChangeBitCase{2, nullptr}, ChangeBitCase{3, "C_PORT_OVER_CURRENT"},
                                         ChangeBitCase{4, "C_PORT_RESET"}, ChangeBitCase{5, "C_PORT_BH_RESET"},
                                         ChangeBitCase{6, "C_PORT_LINK_STATE"},
                                         ChangeBitCase{7, "C_PORT_CONFIG_ERROR"}, ChangeBitCase{8, nullptr}));

TEST(FreshAttachTest, TwoBitsOnOnePortGiveTwoLinesEachWithItsRow) {
  ReattachBench bench;
  bench.arrivals = {kHub};
  // 0x0041 is bits 0 and 6, C_PORT_CONNECTION and C_PORT_LINK_STATE.
  bench.words[2] = 0x0041u << 16;
  RecordingLog log;
  sshub::RunFreshAttachTest(log, bench.Services(), 0, 0);
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{980, 980}));
  ASSERT_EQ(log.CountAt(TEST_STATUS_ERROR), 2u);
  // This compares the pointers that Find returns, taking a lower address for an earlier line, so
  // bit 0 must be reported before bit 6. The count asserted just above makes sure there are two
  // error lines to compare.
  EXPECT_LT(log.Find("C_PORT_CONNECTION bit should be 0 directly after Enumeration."),
            log.Find("C_PORT_LINK_STATE bit should be 0 directly after Enumeration."));
}

TEST(FreshAttachTest, AnotherHubIsRefusedEveryHalfSecondUntilTheSameOneIsBack) {
  ReattachBench bench;
  // Four searches: the twin is refused, nothing is there, the twin is refused again, and the right
  // hub ends the wait. That makes two refusals, three "Found hub" lines and three poll intervals
  // between the searches, with a single adoption at the end.
  bench.arrivals = {kTwin, std::nullopt, kTwin, kHub};
  RecordingLog log;
  sshub::RunFreshAttachTest(log, bench.Services(), 0, 0);
  EXPECT_EQ(log.CountContaining("You must continue testing with the same hub."), 2u);
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 2u);
  EXPECT_EQ(log.CountContaining("Found hub at location"), 3u);
  EXPECT_EQ(bench.op.now, 3 * sshub::kReattachPollMs);
  EXPECT_EQ(std::count(bench.events.begin(), bench.events.end(), "adopt"), 1);
}

TEST(FreshAttachTest, AnAbortWhileWaitingEndsTheTestAndTheTreeIsEnumeratedAfterItsEnd) {
  ReattachBench bench;  // nothing comes back
  // The abort is armed when the re-attach prompt opens, so it strikes during the wait for the hub
  // and not at an earlier step.
  bench.op.onOpen = [&bench](const std::string&) {
    bench.op.runAborted = true;
    bench.op.abortThrows = true;
  };
  RecordingLog log;
  sshub::RunFreshAttachTest(log, bench.Services(), 0, 0);
  EXPECT_EQ(bench.op.closes, 1u) << "the handler closes the re-attach prompt";
  // Needs at least three events. The steps before the wait have recorded four already (two
  // emptyings, the attach and the location), so the range is valid on this path.
  const std::vector<std::string> tail(bench.events.end() - 3, bench.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"caught: Test suite aborted by the operator.", "stop", "re-enumerate"}));
  EXPECT_EQ(std::count(bench.events.begin(), bench.events.end(), "adopt"), 0);
}

TEST(FreshAttachTest, AnEmbeddedHubIsLeftAloneAfterItsTitle) {
  ReattachBench bench;
  RecordingLog log;
  // The last two arguments are the mask of inaccessible ports and the embedded mark. With the mark
  // set, no port is emptied and no hub is looked for, but stop and the enumeration still run.
  sshub::RunFreshAttachTest(log, bench.Services(), 0, 1);
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.Has("HUT is embedded.  Skipping..."));
  EXPECT_EQ(bench.events, (std::vector<std::string>{"stop", "re-enumerate"}));
}

TEST(FreshAttachTest, EveryPortInaccessibleStillHasTheHubUnpluggedButReadsNoPort) {
  ReattachBench bench;
  bench.arrivals = {kHub};
  RecordingLog log;
  // Bit n-1 of the mask stands for port n, so 0x000F closes ports 1 to 4. With no port to plug a
  // device into, "attach any" and the second "remove all" drop out of the events, while the hub is
  // still unplugged and adopted again.
  sshub::RunFreshAttachTest(log, bench.Services(), 0x000F, 0);
  EXPECT_EQ(bench.events, (std::vector<std::string>{"remove all", "location", "adopt", "stop", "re-enumerate"}));
  EXPECT_EQ(bench.op.opened.size(), 1u);
  EXPECT_EQ(log.CountContaining("Skipping..."), 4u);
  EXPECT_TRUE(log.Has("User declares inaccessible port 4.  Skipping..."));
  EXPECT_TRUE(log.OnlyInfo());
}

TEST(FreshAttachTest, OnePortOpenIsTheOnlyOneRead) {
  ReattachBench bench;
  bench.arrivals = {kHub};
  bench.words[1] = 0x0001u << 16;  // not read: inaccessible
  RecordingLog log;
  // 0x0007 closes ports 1 to 3 and leaves port 4. Port 1's word carries a set change bit, so a
  // read of that port would show up as an error line.
  sshub::RunFreshAttachTest(log, bench.Services(), 0x0007, 0);
  EXPECT_TRUE(log.OnlyInfo());
  EXPECT_EQ(std::count(bench.events.begin(), bench.events.end(), "status 4"), 1);
  EXPECT_EQ(std::count(bench.events.begin(), bench.events.end(), "attach any"), 1);
  EXPECT_EQ(log.CountContaining("Skipping..."), 3u);
}

struct FreshRefusal {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; they act through the
  // bench they are given.
  void (*spoil)(ReattachBench&);
  const char* caught;  // null: nothing thrown
  const char* line;    // a line logged instead (or null)
  // Whether the run gets as far as the returned hub, seen by one "adopt" event. It separates the
  // failures before the unplugging from those after it.
  bool waitedForHub;
};

class FreshAttachRefusalTest : public testing::TestWithParam<FreshRefusal> {};

// Each case starts from a run that would pass and spoils one thing. However early the run ends,
// its last two events must be stop and then the enumeration.
TEST_P(FreshAttachRefusalTest, EndsAsAnAbortAfterItsLineAndTheTreeIsEnumeratedAgain) {
  const FreshRefusal& c = GetParam();
  ReattachBench bench;
  bench.arrivals = {kHub};
  c.spoil(bench);
  RecordingLog log;
  sshub::RunFreshAttachTest(log, bench.Services(), 0, 0);
  const auto caught = std::find_if(bench.events.begin(), bench.events.end(),
                                   [](const std::string& e) { return e.starts_with("caught: "); });
  if (c.caught != nullptr) {
    ASSERT_NE(caught, bench.events.end());
    EXPECT_EQ(*caught, std::string("caught: ") + c.caught);
  } else {
    EXPECT_EQ(caught, bench.events.end());
  }
  if (c.line != nullptr) {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
  EXPECT_EQ(std::count(bench.events.begin(), bench.events.end(), "adopt"), c.waitedForHub ? 1 : 0);
  // Guards the index size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(bench.events.size(), 2u);
  EXPECT_EQ(bench.events.back(), "re-enumerate");
  EXPECT_EQ(bench.events[bench.events.size() - 2], "stop");
}

// The first field becomes the end of the test's name, so it must be unique and made of letters,
// digits and underscores. The last case reports 5 ports while words has entries 0 to 4, so the
// read of port 5 throws after ports 1 to 4 were read.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreshAttachRefusalTest,
    testing::Values(
        FreshRefusal{"start_fails", [](ReattachBench& b) { b.initialized = kFail; },
                     "Test initialization failed.  Exiting test:  Error = 0x80000000.", nullptr, false},
        FreshRefusal{"no_hub", [](ReattachBench& b) { b.isHub = false; }, "Device Under Test is not a hub.", nullptr,
                     false},
        FreshRefusal{"descriptor", [](ReattachBench& b) { b.descriptor = kFail; },
                     "Couldn't get hub descriptor.  Error = 0x80000000", nullptr, false},
        FreshRefusal{"identity", [](ReattachBench& b) { b.identityRead = false; }, "Couldn't get hub ID for DUT.",
                     nullptr, false},
        FreshRefusal{"devices_left", [](ReattachBench& b) { b.removeAll = kFail; },
                     "User failed to remove all devices from DS ports\n", nullptr, false},
        FreshRefusal{"nothing_attached", [](ReattachBench& b) { b.attachAny = kFail; },
                     "User failed to attach device to Hub Under Test.", nullptr, false},
        // The second emptying may fail: an abort line, and the test goes on.
        FreshRefusal{"second_emptying", [](ReattachBench& b) { b.secondRemove = kFail; }, nullptr,
                     "Not all devices disconnected from Hub Under Test.", true},
        FreshRefusal{"a_warning_is_no_failure", [](ReattachBench& b) { b.removeAll = static_cast<RETURN_CODE>(0xC0000000u); },
                     nullptr, "Devices disconnected from all ports.", true},
        FreshRefusal{"not_configured", [](ReattachBench& b) { b.configured = kFail; },
                     "Unable to configure hub. (Status = 0x80000000)", nullptr, true},
        FreshRefusal{"port_unreadable", [](ReattachBench& b) { b.ports = 5; }, "no such port", nullptr, true}),
    [](const testing::TestParamInfo<FreshRefusal>& info) { return std::string(info.param.name); });

// The function takes the address of the caller's pointer and sets that pointer to null, so a
// second call with it finds nothing to release. Three inputs are covered: a block, a pointer that
// is already null, and no pointer holder at all.
TEST(FreeHubCapabilityStructTest, ReleasesABlockAndLeavesNullAlone) {
  void* block = ::operator new(24);
  SSHub_FreeHubCapabilityStruct(&block);
  EXPECT_EQ(block, nullptr);
  void* none = nullptr;
  SSHub_FreeHubCapabilityStruct(&none);
  EXPECT_EQ(none, nullptr);
  SSHub_FreeHubCapabilityStruct(nullptr);
}

// ---- TD 10.16 ----

// A 4-port hub whose masks a reset of some kinds leaves standing, below a
// root port or a hub port; the operator's connect, disconnect and
// over-current wake its suspended link where the port's mask allows it.
struct MaskBench {
  sshubtest::FakeOperator op;
  uint8_t ports = 4;
  uint16_t characteristics = 0x0009;  // over-current protection by port
  // Bit 5 (0x20) is the remote wakeup attribute that the test requires: 0xE0 has it, while the
  // ending cases 0xC0, 0xDF and 0x80 do not.
  uint8_t attributes = 0xE0;
  RETURN_CODE configuration = 31;
  // Indexed by port number, entry 0 unused. Each mask adds up 1 for connect, 2 for disconnect and
  // 4 for over-current.
  std::array<uint8_t, 5> masks{};
  // Empty means a hub that drops its masks at every reset, which is the behaviour the test passes.
  std::set<int> keepsOn;  // the reset kinds (0 hot, 1 warm, 2 power cycle) that leave the masks
  bool parentIsRoot = true;
  // The link state of the port above the hub: 0 is U0, 3 is U3 and 15 is Resume.
  uint32_t parentLink = 0;
  RETURN_CODE rootRead = 0;  // a failure: the root port cannot be read
  std::vector<std::string> events;

  // The link returns to U0 whatever the kind, so each round has to suspend it again; the masks
  // survive only a kind listed in keepsOn. The number in the event is the kind, which lets a test
  // read the rounds from the list.
  void Reset(int kind) {
    events.push_back("reset " + std::to_string(kind));
    if (keepsOn.count(kind) == 0) masks.fill(0);
    parentLink = 0;
  }

  // The operator at the bench: what each message asks for happens, and a
  // suspended hub whose port's mask allows it wakes its link.
  void Act(const std::string& text) {
    // Keyed by the start of the prompt, so these texts must match the prompts of the code under
    // test to the letter. A changed wording would make the bench do nothing and the hub would seem
    // never to wake.
    static const std::array<std::pair<const char*, uint8_t>, 3> kEvents{
        {{"Connect Enhanced SS Device to DS port ", 1}, {"Disconnect Enhanced SS Device from DS port ", 2},
         {"Generate overcurrent to DS port ", 4}}};
    for (const auto& [prefix, bit] : kEvents) {
      if (!text.starts_with(prefix)) continue;
      // Reads a single digit right after the prefix: for "... DS port 4." the character '4' gives
      // 4. It also indexes masks, so the port must be 1 to 4.
      const int port = text[std::string(prefix).size()] - '0';
      // A wake needs the event's bit in the port's mask and a link in U3. With mask 2, a connect
      // (2 & 1 = 0) does nothing and a disconnect (2 & 2) wakes. A root port then shows Resume and
      // stays there until it is driven to U0, while a hub port is back in U0 by itself. Once
      // awake, later events change nothing until the next suspend.
      if ((masks[port] & bit) != 0 && parentLink == 3) parentLink = parentIsRoot ? 15 : 0;
    }
  }

  // Each call builds a new ParentPort, but its closures share this bench's parentLink, so a state
  // set through one is seen through another. A test can also take one and replace a single
  // function.
  sshub::ParentPort Parent() {
    sshub::ParentPort p;
    p.number = 5;
    p.setFeature = [this](uint8_t selector, uint8_t value) {
      EXPECT_EQ(selector, 5u);
      // The new state is there at once, so a suspend succeeds on the first read and costs no time
      // on the fake clock.
      parentLink = value;
      return RETURN_CODE{0};
    };
    // One return value carries both answers: a negative code is a failed read, anything else the
    // link state.
    p.readLinkState = [this] { return rootRead < 0 ? rootRead : static_cast<RETURN_CODE>(parentLink); };
    return p;
  }

  sshub::WakeMaskServices Services() {
    sshub::WakeMaskServices s;
    s.initialize = [] { return RETURN_CODE{0}; };
    s.stop = [this] {
      events.push_back("stop");
      return TEST_STATUS{1};
    };
    s.exceptionLines = [this](const char* text) { events.push_back(std::string("caught: ") + text); };
    s.isHub = [] { return true; };
    s.hubDescriptor = [this](uint8_t& n, uint16_t& c) {
      n = ports;
      c = characteristics;
      return RETURN_CODE{12};
    };
    // This test never asks for a device on an unnamed port; each request is for empty ports, and
    // the two expectations hold it to that.
    s.deviceConfiguration = [](uint16_t wanted, uint16_t, bool anyPort) {
      EXPECT_EQ(wanted, 0u) << "no port may keep a device";
      EXPECT_FALSE(anyPort);
      return RETURN_CODE{0};
    };
    s.location = [] { return sshub::HubLocation{5, 0}; };
    s.prompts = op.Prompts();
    s.prompts.show = [this](const std::string& text) {
      op.shown.push_back(text);
      Act(text);
    };
    s.clock = op.Clock();
    s.configurationAttributes = [this](uint8_t& a) {
      a = attributes;
      return configuration;
    };
    s.setWakeMask = [this](uint8_t port, uint8_t mask) { masks[port] = mask; };
    s.reset = [this](bool warm) {
      Reset(warm ? 1 : 0);
      return RETURN_CODE{0};
    };
    // The power cycle has no service of its own, so the search for the hub that follows it stands
    // for kind 2: masks are dropped or kept here, and the link is back in U0.
    s.findHubAt = [this](const sshub::HubLocation&) {
      Reset(2);
      return RETURN_CODE{0};
    };
    s.enableHubWake = [] { return RETURN_CODE{0}; };
    s.interfaceStatus = [](uint16_t& status) {
      // Bit 1 must be set for the round to go on; the failure case with 0x0001 ends with "Function
      // Remote wake bit is not set".
      status = 0x0003;
      return RETURN_CODE{2};
    };
    s.parent = [this] { return Parent(); };
    // Answers only when the hub sits directly on a root port. The empty result behind a hub is
    // what keeps the root port check from touching the link there, while parent answers in both
    // setups.
    s.rootUpstream = [this]() -> std::optional<sshub::ParentPort> {
      if (!parentIsRoot) return std::nullopt;
      return Parent();
    };
    return s;
  }
};

// Round brackets matter here: braces would build a list of the two numbers n and tag instead of n
// copies of tag.
std::vector<uint32_t> Repeated(uint32_t tag, size_t n) { return std::vector<uint32_t>(n, tag); }

TEST(WakeMaskResetTest, AHubThatClearsItsMasksPassesThreeRounds) {
  MaskBench bench;
  RecordingLog log;
  sshub::RunWakeMaskResetTest(log, bench.Services(), 0, 0);
  EXPECT_TRUE(log.OnlyInfo());
  // Each round: the reset of its kind, then the reset that ends it.
  EXPECT_EQ(bench.events, (std::vector<std::string>{"reset 0", "reset 0", "reset 1", "reset 0", "reset 2", "reset 0",
                                                    "stop"}));
  // Each round has 4 ports with a connect, a disconnect and an over-current prompt, which is 12.
  // The one extra message belongs to the power cycle round, since an embedded hub, which skips
  // that round, shows 24.
  EXPECT_EQ(bench.op.shown.size(), 3u * 12u + 1u);
  EXPECT_TRUE(log.Has("Overcurrent protection = By Port\n"));
  for (const char* kind : {"Hot reset", "Warm reset", "Disconnect and power cycle"})
    EXPECT_TRUE(log.Has(std::string("\n") + kind + " and re-enumerate the hub.")) << kind;
  EXPECT_EQ(log.CountContaining("There are no devices connected on any DS ports of HUT."), 3u);
}

struct MaskCase {
  const char* name;
  bool root;
  // Uses the kinds of MaskBench: 0 hot, 1 warm, 2 power cycle, and -1 for a hub that drops its
  // masks each time.
  int keptOn;              // the reset kind that leaves the masks
  uint8_t embedded;
  uint16_t characteristics;
  size_t rows;             // rows 1012 logged
  size_t rootLines;        // "Wakeup signal detected on root port."
  const char* line;        // the first error line (or null)
  size_t prompts;          // messages shown
};

class WakeMaskCaseTest : public testing::TestWithParam<MaskCase> {};

// The first connect wakes the link, and nothing suspends it again within the round, so each
// remaining check finds it awake and logs its row: 12 with over-current prompts, 8 (4 ports times
// 2) without them.
TEST_P(WakeMaskCaseTest, AWakeAfterAResetIsCountedForEveryCheckLeftInItsRound) {
  const MaskCase& c = GetParam();
  MaskBench bench;
  bench.parentIsRoot = c.root;
  bench.characteristics = c.characteristics;
  if (c.keptOn >= 0) bench.keepsOn.insert(c.keptOn);
  RecordingLog log;
  sshub::RunWakeMaskResetTest(log, bench.Services(), 0, c.embedded);
  EXPECT_EQ(log.usb3, Repeated(1012, c.rows));
  // At most one such line, although many rows follow: the root port is driven from Resume to U0
  // when the wake is seen, so the later checks no longer find it in Resume.
  EXPECT_EQ(log.CountContaining("Wakeup signal detected on root port."), c.rootLines);
  if (c.rootLines != 0) {
    EXPECT_EQ(log.Find("Wakeup signal detected on root port.")->status, TEST_STATUS_FAIL);
  }
  if (c.line != nullptr) {
    const ssdevtest::RecordedLine* first = nullptr;
    // Keeps the first error line and ignores the rest, because the later ones name other events of
    // the same round.
    for (const auto& l : log.lines)
      if (l.status == TEST_STATUS_ERROR && first == nullptr) first = &l;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text, c.line);
  }
  EXPECT_EQ(bench.op.shown.size(), c.prompts);
  EXPECT_EQ(bench.events.back(), "stop");
}

// The over-current mode is (characteristics >> 3) & 3. 0x0009 gives 1, by port; 0x0001 gives 0,
// global; 0x0019 gives 3, not specified; 0x0011 gives 2, none; and 0x0031 gives 6 & 3, again 2.
// Only mode 2 drops the over-current prompts, which leaves 3 rounds of 8 and the power cycle
// message, 25. The embedded case keeps its masks on a power cycle that it never runs, so it
// expects no row.
INSTANTIATE_TEST_SUITE_P(
    Cases, WakeMaskCaseTest,
    testing::Values(
        // The root port shows the wake: its line, U0 driven, then the row and
        // the line; the link stays out of U3 for the rest of the round.
        MaskCase{"root_port_warm_reset_keeps", true, 1, 0, 0x0009, 12, 1,
                 "UFP resumed to U0 on DFP connect.  Conn_RWEnable was not cleared by Warm reset\n", 37},
        MaskCase{"hub_port_hot_reset_keeps", false, 0, 0, 0x0009, 12, 0,
                 "UFP resumed to U0 on DFP connect.  Conn_RWEnable was not cleared by Hot reset\n", 37},
        MaskCase{"power_cycle_keeps", false, 2, 0, 0x0009, 12, 0,
                 "UFP resumed to U0 on DFP connect.  Conn_RWEnable was not cleared by Disconnect and power cycle\n", 37},
        // An embedded hub runs the hot and warm rounds only.
        MaskCase{"embedded_skips_the_power_cycle", false, 2, 1, 0x0009, 0, 0, nullptr, 24},
        // No over-current protection: no over-current prompts.
        MaskCase{"no_over_current_protection", false, -1, 0, 0x0011, 0, 0, nullptr, 3 * 8 + 1},
        MaskCase{"global_protection_prompts", false, -1, 0, 0x0001, 0, 0, nullptr, 37},
        MaskCase{"not_specified_prompts", false, -1, 0, 0x0019, 0, 0, nullptr, 37},
        // The mode is bits 4:3 alone: bit 5 beside "NONE" changes nothing.
        MaskCase{"no_protection_beside_bit_5", false, -1, 0, 0x0031, 0, 0, nullptr, 3 * 8 + 1},
        MaskCase{"no_protection_keeps_on_hot_reset", true, 0, 0, 0x0011, 8, 1,
                 "UFP resumed to U0 on DFP connect.  Conn_RWEnable was not cleared by Hot reset\n", 25}),
    [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST(WakeMaskResetTest, OnlyTheDisconnectWakesWhenOnlyItsBitIsLeft) {
  MaskBench bench;
  // The hot reset keeps what setWakeMask stored. The run is marked embedded, so a warm round
  // follows, and there the reset clears the masks and no row is added.
  bench.keepsOn = {0};
  RecordingLog log;
  sshub::WakeMaskServices s = bench.Services();
  s.setWakeMask = [&bench](uint8_t port, uint8_t mask) {
    EXPECT_EQ(mask, 7u) << "wake on connect, disconnect and over-current";
    // Stores something other than what was asked: port 2 keeps just the disconnect bit, the other
    // ports nothing.
    bench.masks[port] = static_cast<uint8_t>(port == 2 ? 2 : 0);
  };
  sshub::RunWakeMaskResetTest(log, s, 0, 1);
  // The 1 is port 2's own disconnect, the 2 * 2 are connect and disconnect of ports 3 and 4, and
  // the 4 are the over-current checks of ports 1 to 4. Port 1 counts there too, so the
  // over-current checks run after the connects and disconnects of the whole hub.
  EXPECT_EQ(log.usb3, Repeated(1012, 1 + 2 * 2 + 4));
  // Port 2's disconnect wakes the link; every later check of the round finds it awake.
  EXPECT_EQ(log.CountContaining("Disconn_RWEnable was not cleared by Hot reset."), 3u);
  // Case keeps the counts apart: "Disconn_RWEnable" has a small c, so this search does not match
  // the disconnect lines.
  EXPECT_EQ(log.CountContaining("Conn_RWEnable was not cleared by Hot reset\n"), 2u);
  EXPECT_EQ(log.CountContaining("OC_RWEnable was not cleared by Hot reset."), 4u);
}

TEST(WakeMaskResetTest, TheFirstOrTheLastPortOpenIsEnoughToRun) {
  // 0x0007 closes ports 1 to 3 and leaves 4; 0x000E closes 2 to 4 and leaves 1. These are the two
  // ends of the port range, where a loop with a bound off by one would find no port.
  for (const auto& [inaccessible, open] : {std::pair<uint16_t, uint8_t>{0x0007, 4}, {0x000E, 1}}) {
    MaskBench bench;
    RecordingLog log;
    std::vector<uint8_t> masked;
    sshub::WakeMaskServices s = bench.Services();
    s.setWakeMask = [&masked](uint8_t port, uint8_t) { masked.push_back(port); };
    sshub::RunWakeMaskResetTest(log, s, inaccessible, 1);
    // The open port is masked twice, once in the hot and once in the warm round.
    EXPECT_EQ(masked, (std::vector<uint8_t>{open, open}));
    EXPECT_FALSE(log.Has("User Declares HUT has no accessible ports."));
  }
}

TEST(WakeMaskResetTest, AnInaccessiblePortGetsNoMaskAndNoPrompt) {
  MaskBench bench;
  RecordingLog log;
  std::vector<uint8_t> masked;
  sshub::WakeMaskServices s = bench.Services();
  s.setWakeMask = [&masked](uint8_t port, uint8_t) { masked.push_back(port); };
  sshub::RunWakeMaskResetTest(log, s, 0x0002, 1);
  // 0x0002 is bit 1, port 2. The others are masked in rising order, and the list repeats for the
  // second round. The "Excluding" line comes twice per round, hence 4.
  EXPECT_EQ(masked, (std::vector<uint8_t>{1, 3, 4, 1, 3, 4}));
  EXPECT_EQ(log.CountContaining("User declares Port 2 is inaccessible.  Skipping for this test iteration."), 2u);
  EXPECT_EQ(log.CountContaining("User declares Port 2 is inaccessible.  Excluding for this test iteration."), 4u);
  for (const std::string& text : bench.op.shown) EXPECT_EQ(text.find("DS port 2."), std::string::npos) << text;
}

struct MaskEnd {
  const char* name;
  // Gets both the bench and the services already built from it. Changing a bench field still
  // works, since the closures read it at call time; replacing a service puts a new answer in place
  // of the bench's.
  void (*spoil)(MaskBench&, sshub::WakeMaskServices&);
  uint16_t inaccessible;
  const char* caught;  // null: no exception
  const char* line;    // a line logged (or null)
  std::vector<uint32_t> rows;
};

class WakeMaskEndTest : public testing::TestWithParam<MaskEnd> {};

// These runs must end before the first reset. The first event is therefore the caught exception
// or, where the test ends without one, stop itself, which then is the first and the last event at
// once.
TEST_P(WakeMaskEndTest, EndsWithoutARound) {
  const MaskEnd& c = GetParam();
  MaskBench bench;
  sshub::WakeMaskServices s = bench.Services();
  c.spoil(bench, s);
  RecordingLog log;
  sshub::RunWakeMaskResetTest(log, s, c.inaccessible, 0);
  EXPECT_EQ(std::count(bench.events.begin(), bench.events.end(), "reset 0"), 0);
  EXPECT_EQ(log.CountContaining("re-enumerate the hub."), 0u);
  if (c.caught != nullptr) {
    EXPECT_EQ(bench.events.front(), std::string("caught: ") + c.caught);
  } else {
    EXPECT_EQ(bench.events.front(), "stop");
  }
  if (c.line != nullptr) {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
  EXPECT_EQ(log.usb3, c.rows);
  EXPECT_EQ(bench.events.back(), "stop");
}

// Only the unreadable configuration descriptor logs rows, 52 and then 69. A missing remote wakeup
// or a hub without open ports ends with a line and no exception, the remaining cases through the
// handler.
INSTANTIATE_TEST_SUITE_P(
    Cases, WakeMaskEndTest,
    testing::Values(
        MaskEnd{"every_port_inaccessible", [](MaskBench&, sshub::WakeMaskServices&) {}, 0x000F, nullptr,
                "User Declares HUT has no accessible ports.", {}},
        MaskEnd{"no_remote_wakeup", [](MaskBench& b, sshub::WakeMaskServices&) { b.attributes = 0xC0; }, 0, nullptr,
                "HUT does not report Remote Wake support.  Cannot run test.", {}},
        // Every attribute bit but remote wakeup.
        MaskEnd{"every_other_attribute", [](MaskBench& b, sshub::WakeMaskServices&) { b.attributes = 0xDF; }, 0,
                nullptr, "HUT does not report Remote Wake support.  Cannot run test.", {}},
        MaskEnd{"no_configuration", [](MaskBench& b, sshub::WakeMaskServices&) { b.configuration = kFail; }, 0,
                "Couldn't get Config Descriptor.  Exiting test:  Error = 0x80000000", nullptr, {52, 69}},
        MaskEnd{"start_fails",
                [](MaskBench&, sshub::WakeMaskServices& s) { s.initialize = [] { return kFail; }; }, 0,
                "Test initialization failed.  Exiting test:  Error = 0x80000000", nullptr, {}},
        MaskEnd{"no_hub", [](MaskBench&, sshub::WakeMaskServices& s) { s.isHub = [] { return false; }; }, 0,
                "Device Under Test is not a hub.", nullptr, {}},
        MaskEnd{"devices_left",
                [](MaskBench&, sshub::WakeMaskServices& s) {
                  // Refuses from the first request on, and the ports are to be empty before the
                  // first round, so no reset is recorded.
                  s.deviceConfiguration = [](uint16_t, uint16_t, bool) { return kFail; };
                },
                0, "Downstream device(s) not disconnected\n", nullptr, {}}),
    [](const testing::TestParamInfo<MaskEnd>& info) { return std::string(info.param.name); });

TEST(WakeMaskResetTest, TheRemoteWakeupLineComesAsAnAbortLine) {
  MaskBench bench;
  bench.attributes = 0x80;
  RecordingLog log;
  sshub::RunWakeMaskResetTest(log, bench.Services(), 0, 0);
  // Fatal on purpose: the next line reads through the pointer.
  ASSERT_NE(log.Find("HUT does not report Remote Wake support.  Cannot run test."), nullptr);
  EXPECT_EQ(log.Find("HUT does not report Remote Wake support.  Cannot run test.")->status, TEST_STATUS_ABORT);
  EXPECT_TRUE(log.Has("ConfigDescriptor.bmAttributes = 0x80\n"));
}

// A step of a round that cannot go on ends the test through its handler.
struct RoundFailure {
  const char* name;
  void (*spoil)(MaskBench&, sshub::WakeMaskServices&);
  const char* caught;
};

class WakeMaskRoundFailureTest : public testing::TestWithParam<RoundFailure> {};

// Here the rounds have begun, so resets may come first in the events, and the checks look at the
// end of the list instead of its front.
TEST_P(WakeMaskRoundFailureTest, EndsTheTest) {
  MaskBench bench;
  sshub::WakeMaskServices s = bench.Services();
  GetParam().spoil(bench, s);
  RecordingLog log;
  sshub::RunWakeMaskResetTest(log, s, 0, 0);
  ASSERT_GE(bench.events.size(), 2u);
  EXPECT_EQ(bench.events[bench.events.size() - 2], std::string("caught: ") + GetParam().caught);
  EXPECT_EQ(bench.events.back(), "stop");
}

TEST(WakeMaskResetTest, TheSuspendIsWaitedForAHundredMillisecondsInTenMillisecondSteps) {
  MaskBench bench;
  sshub::WakeMaskServices s = bench.Services();
  size_t reads = 0;
  s.parent = [&bench, &reads] {
    sshub::ParentPort p = bench.Parent();
    // Accepts the suspend without changing anything, so the link never reports U3 and the wait
    // runs to its limit.
    p.setFeature = [](uint8_t, uint8_t) { return RETURN_CODE{0}; };
    p.readLinkState = [&reads] {
      ++reads;
      return RETURN_CODE{0};
    };
    return p;
  };
  RecordingLog log;
  sshub::RunWakeMaskResetTest(log, s, 0, 0);
  EXPECT_EQ(bench.op.now, 100u);
  // One read at 0 ms and one after each of the ten steps. The clock standing at exactly 100 also
  // shows that nothing else on this path waits and that the test ends when the limit is reached.
  EXPECT_EQ(reads, 11u);
}

// Each entry breaks one step, and the text it expects tells the steps apart. Where a service is
// replaced, the new one either fails at once or succeeds until the step in question is reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, WakeMaskRoundFailureTest,
    testing::Values(
        RoundFailure{"hot_reset", [](MaskBench&, sshub::WakeMaskServices& s) { s.reset = [](bool) { return kFail; }; },
                     "Unable to find Hub Under Test after hot reset. Status=0x80000000."},
        RoundFailure{"warm_reset",
                     [](MaskBench& b, sshub::WakeMaskServices& s) {
                       s.reset = [&b](bool warm) {
                         // Still resets the bench, so the hot round and the reset that ends it
                         // work as usual and the failure falls in the second round.
                         b.Reset(warm ? 1 : 0);
                         return warm ? kFail : RETURN_CODE{0};
                       };
                     },
                     "Unable to find Hub Under Test after warm reset. Status=0x80000000."},
        RoundFailure{"hub_not_found_after_power_cycle",
                     [](MaskBench&, sshub::WakeMaskServices& s) {
                       // A code other than kFail, so the expected text shows that the status of
                       // the search itself is reported.
                       s.findHubAt = [](const sshub::HubLocation&) { return static_cast<RETURN_CODE>(0x80000009u); };
                     },
                     "Couldn't find hub at location: Root Port: 5, Route String: 0x00000. Status=0x80000009."},
        RoundFailure{"wake_not_enabled",
                     [](MaskBench&, sshub::WakeMaskServices& s) { s.enableHubWake = [] { return kFail; }; },
                     "EnableFunctionRemoteWakeup for the device failed."},
        RoundFailure{"interface_unreadable",
                     [](MaskBench&, sshub::WakeMaskServices& s) {
                       s.interfaceStatus = [](uint16_t&) { return kFail; };
                     },
                     "GetStatus for the Interface failed."},
        RoundFailure{"wake_bit_clear",
                     [](MaskBench&, sshub::WakeMaskServices& s) {
                       s.interfaceStatus = [](uint16_t& v) {
                         // The read succeeds and bit 0 is set, but bit 1 is not. This must fail on
                         // the value, unlike the case above, where the read itself fails.
                         v = 0x0001;
                         return RETURN_CODE{2};
                       };
                     },
                     "Function Remote wake bit is not set"},
        RoundFailure{"suspend_refused",
                     [](MaskBench& b, sshub::WakeMaskServices& s) {
                       s.parent = [&b] {
                         // Starts from the bench's port and replaces only the setter, so the
                         // refusal comes from the suspend request, the one with param1=3.
                         sshub::ParentPort p = b.Parent();
                         p.setFeature = [](uint8_t, uint8_t) { return kFail; };
                         return p;
                       };
                     },
                     "pParentPort->SetPortFeature(FeatureSelector=5,param1=3,param2=0) failed.  Exiting test:  Error = "
                     "0x80000000"},
        RoundFailure{"link_stays_in_u0",
                     [](MaskBench& b, sshub::WakeMaskServices& s) {
                       s.parent = [&b] {
                         sshub::ParentPort p = b.Parent();
                         // Success is reported but the link stays in U0, so the failure comes from
                         // the wait and carries the code 0x80005001.
                         p.setFeature = [](uint8_t, uint8_t) { return RETURN_CODE{0}; };
                         return p;
                       };
                     },
                     "Could not enter port link state U3 on the Hub UFP.  Error = 0x80005001"},
        RoundFailure{"no_hub_after_the_reset",
                     [](MaskBench& b, sshub::WakeMaskServices& s) { s.isHub = [&b] { return b.events.empty(); }; },
                     "Device Under Test is not a hub."},
        RoundFailure{"end_reset_finds_no_hub",
                     [](MaskBench& b, sshub::WakeMaskServices& s) {
                       // True while fewer than two events are recorded. After the round's own
                       // reset there is one, and the hub is still found; after the reset that ends
                       // the round there are two, and it is gone. The case above turns false at
                       // the first reset already, which gives the other message.
                       s.isHub = [&b] { return b.events.size() < 2; };
                     },
                     "Failed to reset and re-enumerate hub."},
        RoundFailure{"devices_left_after_the_round",
                     [](MaskBench& b, sshub::WakeMaskServices& s) {
                       s.deviceConfiguration = [&b](uint16_t, uint16_t, bool) {
                         // The emptying before the first reset succeeds, and a request after one
                         // fails, so the test gets into its round and ends on the check that
                         // follows.
                         return b.events.empty() ? RETURN_CODE{0} : kFail;
                       };
                     },
                     "Device not disconnected."}),
    [](const testing::TestParamInfo<RoundFailure>& info) { return std::string(info.param.name); });

TEST(CheckRootPortWakeTest, OnlyARootPortInResumeIsDrivenToU0) {
  struct Case {
    bool root;
    uint32_t link;
    bool woke;
    uint32_t after;
  };
  // A root port in Resume is the one case that reports a wake and is driven to U0. U0 and U3 are
  // left as they are, and behind a hub even a 15 is not touched.
  for (const Case& c : {Case{true, 15, true, 0}, Case{true, 0, false, 0}, Case{true, 3, false, 3},
                        Case{false, 15, false, 15}}) {
    MaskBench bench;
    bench.parentIsRoot = c.root;
    bench.parentLink = c.link;
    RecordingLog log;
    EXPECT_EQ(sshub::CheckRootPortWake(log, bench.Services()), c.woke) << c.link;
    EXPECT_EQ(bench.parentLink, c.after) << c.link;
    EXPECT_EQ(log.CountAt(TEST_STATUS_FAIL), c.woke ? 1u : 0u);
  }
}

TEST(CheckRootPortWakeTest, AnUnreadableOrStuckRootPortThrows) {
  MaskBench bench;
  // The read fails before the link state can be judged. The expected text names port 5, the number
  // that Parent gives.
  bench.rootRead = kFail;
  RecordingLog log;
  // A try block rather than EXPECT_THROW, so that the message can be compared. ADD_FAILURE throws
  // nothing by default, so a missing exception is reported and the remaining checks still run.
  try {
    sshub::CheckRootPortWake(log, bench.Services());
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "GetStatus call to port 5 failed. Exiting test:  Error = 0x80000000");
  }
  MaskBench stuck;
  // Neither setter below changes the link, so it is still in Resume for the second call as well,
  // and one bench serves both failures.
  stuck.parentLink = 15;
  sshub::WakeMaskServices s = stuck.Services();
  s.rootUpstream = [&stuck]() -> std::optional<sshub::ParentPort> {
    sshub::ParentPort p = stuck.Parent();
    p.setFeature = [](uint8_t, uint8_t) { return RETURN_CODE{0}; };  // the link stays in Resume
    return p;
  };
  try {
    sshub::CheckRootPortWake(log, s);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Could not enter port link state U0 on the Hub UFP.  Error = 0x80005001");
  }
  // Now the setter refuses outright, so the error is that of the request to leave Resume
  // (param1=0), with its own code, and not that of the wait.
  s.rootUpstream = [&stuck]() -> std::optional<sshub::ParentPort> {
    sshub::ParentPort p = stuck.Parent();
    p.setFeature = [](uint8_t, uint8_t) { return kFail; };
    return p;
  };
  try {
    sshub::CheckRootPortWake(log, s);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(),
                 "pParentPort->SetPortFeature(FeatureSelector=5,param1=0,param2=0) failed.  Exiting test:  Error = "
                 "0x80000000");
  }
}

// The position is the two-bit mode taken from the characteristics, so the order is part of the
// contract: 0x0009 gives index 1, "By Port". Four names cover each value two bits can have. The
// size is asserted first because the checks index the list.
TEST(WakeMaskResetTest, TheOverCurrentModesAreNamedInOrder) {
  const auto names = sshub::OverCurrentModeNames();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_STREQ(names[0], "Global");
  EXPECT_STREQ(names[1], "By Port");
  EXPECT_STREQ(names[2], "NONE");
  EXPECT_STREQ(names[3], "<Not Specified>");
}

}  // namespace
