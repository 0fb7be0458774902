// TD 10.10 and its procedures over stand-ins: the ports put into U3 by a
// mask, the chain of two hubs prepared for U1/U2 (DeviceRemovable shifted,
// the linking port left out), features set and cleared on the chain, the
// detach cycle and its refusals, the port guard, and the test's edge cases
// with the operator's answers about the trace.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <corekit/exceptions.h>
#include <sshubtests/upstream_link.h>

#include "fake_operator.h"
#include "recording_log.h"

namespace {

using ssdevtest::RecordingLog;

constexpr RETURN_CODE kLinkRefused = static_cast<RETURN_CODE>(0x80000000u);

// A hub of the chain: its ports' links, its features, the port above it.
struct FakeChainHub {
  // The address ends up in the events ("hub 3 port 1 U3") and in the expected exception texts, so
  // two hubs in one chain need different addresses. Tests with an upper hub give that one address
  // 2.
  uint8_t address = 3;
  // The port of the next hub up on which this hub hangs, which the walk must not suspend. With 0,
  // Link reports the parent port as number 5.
  uint8_t portOnParent = 0;
  bool nodeMissing = false;
  // The descriptor's raw word, in which bit n belongs to port n and bit 0 to no port. The port
  // masks passed to the procedures start one bit lower, with port 1 in bit 0.
  uint16_t removable = 0;
  // The result of the descriptor read. Zero still counts as a successful read; kLinkRefused is the
  // value the tests use for a failed one.
  RETURN_CODE descriptorRead = 12;
  // Indexed directly by port number, so slot 0 is only a filler and the four ports use slots 1 to
  // 4. The two arrays for refused and stuck moves are laid out the same way.
  std::array<uint8_t, 5> links{};  // port n's link state
  std::array<bool, 5> present{true, true, true, true, true};
  std::array<bool, 5> refuses{};   // a move to U3 refused
  std::array<bool, 5> stuck{};     // a move accepted but the link stays
  RETURN_CODE featureResult = 0;
  // A history in call order, not a set of current states. LinkBench::Enabled replays it to find
  // out what is on now.
  std::vector<std::string> features;  // "set 48", "clear 49"
  // Only the last value written per selector survives. The tests read it with at(), which throws
  // when a selector was never set, so a missing write fails the test as well as a wrong one.
  std::map<uint8_t, uint8_t> parentFeatures;  // selector -> value on the port above
};

struct LinkBench {
  sshubtest::FakeOperator op;
  FakeChainHub hut;
  // Empty for a chain of one hub. When set, it is the hub above the one under test and comes
  // second in the chain.
  std::optional<FakeChainHub> upper;
  // The upstream link of the hub under test: the U1/U2 entries it makes.
  bool entersU1 = true;
  bool entersU1WhenWoken = true;
  bool entersU2 = true;
  bool resumesFromU3 = true;
  bool staysInU0OnRejection = true;
  // While this is not 0, ParentLink reports it ahead of every U1/U2 rule. Writing 3 to selector 5
  // on the parent port of the hub under test sets it; writing another value there clears it only
  // if resumesFromU3 is true, which is how a link stuck in U3 is played.
  uint8_t forcedParent = 0;  // 3 after a suspend by the host
  bool accessibleUpstream = true;
  bool isHub = true;
  bool connected = true;
  bool belowIsHub = false;
  bool enumerateFails = false;
  // The default of 99 is higher than the number of re-enumerations a run makes, so the port keeps
  // its device. With 1, the first call (count 0) finds the device and the second finds none.
  size_t emptyFrom = 99;  // the re-enumeration (counting from 0) from which the port comes back empty
  size_t enumerations = 0;
  uint8_t selected = 0;  // the port the selection gives (0: the one asked for)
  // One record shared by both hubs, the ports and the device below, so comparing the whole vector
  // checks the order across them as well as the content.
  std::vector<std::string> events;
  std::vector<std::string> verbose;
  // The key is looked for anywhere in the question, not just at its start, so a short key can
  // match several questions. A question that matches no key is answered Yes.
  std::map<std::string, bool> answers;  // by the question's start: No when false

  // Tells whether the feature is on for the hub under test. The last matching entry wins: after
  // "set 48" and "clear 48" the answer is false, and a feature never mentioned is off.
  bool Enabled(uint8_t feature) const {
    bool on = false;
    for (const std::string& f : hut.features) {
      if (f == "set " + std::to_string(feature)) on = true;
      if (f == "clear " + std::to_string(feature)) on = false;
    }
    return on;
  }

  // Works out the link state above the hub under test from what has been written so far, instead
  // of storing it. The order of the cases matters: a forced state comes first, then U1, then U2.
  // With U2 enabled and its time-out at 0xFF the result is 2; with the time-out at 0 the entry
  // counts as rejected and the link stays at 0.
  RETURN_CODE ParentLink() const {
    if (forcedParent != 0) return forcedParent;
    // A time-out that was never written reads as 0, the same as one set to 0x00. Enabling U1 or U2
    // before setting the parent port's time-outs therefore looks like a rejected entry.
    const auto timeout = [this](uint8_t selector) {
      const auto found = hut.parentFeatures.find(selector);
      return found == hut.parentFeatures.end() ? 0 : found->second;
    };
    // A time-out of 0 plays the link partner that rejects the entry. A hub that behaves stays in
    // U0; with staysInU0OnRejection false the link goes to U1 all the same, which the test has to
    // report.
    if (Enabled(sshub::kU1Enable) && timeout(sshub::kPortU1Timeout) == 0) return staysInU0OnRejection ? 0 : 1;
    if (Enabled(sshub::kU1Enable) && entersU1) return 1;
    if (Enabled(sshub::kU2Enable) && timeout(sshub::kPortU2Timeout) == 0) return staysInU0OnRejection ? 0 : 2;
    if (Enabled(sshub::kU2Enable) && entersU2) return 2;
    return 0;
  }

  // Wraps one fake hub in the callbacks the procedures expect. They hold h by reference, so each
  // ChainHub built from the same fake works on the same state, however often the chain is rebuilt.
  // isHut decides whether a link state written to the parent port also changes what ParentLink
  // reports.
  sshub::ChainHub Link(FakeChainHub& h, bool isHut) {
    sshub::ChainHub c;
    c.address = h.address;
    c.nodeMissing = h.nodeMissing;
    c.portOnParent = h.portOnParent;
    // The request is recorded before the result is returned, so a refused feature appears in the
    // history too and Enabled counts it as set.
    c.deviceFeature = [&h](uint8_t feature, bool set) {
      h.features.push_back((set ? "set " : "clear ") + std::to_string(feature));
      return h.featureResult;
    };
    c.descriptor = [&h](uint8_t& ports, uint16_t& removable) {
      ports = 4;
      removable = h.removable;
      return h.descriptorRead;
    };
    // The size check keeps larger port numbers out of the arrays. The link state callbacks index
    // without one, so a port has to pass hasPort before they are called for it.
    c.hasPort = [&h](uint8_t n) { return n < h.present.size() && h.present[n]; };
    c.linkState = [&h](uint8_t n) { return static_cast<RETURN_CODE>(h.links[n]); };
    // The event is written first, so a refused move still shows as attempted. A stuck port returns
    // success and keeps its old state; the caller can notice that only by reading the link state
    // back.
    c.setLinkState = [&h, this](uint8_t n, uint8_t state) {
      events.push_back("hub " + std::to_string(h.address) + " port " + std::to_string(n) + " U" + std::to_string(state));
      if (h.refuses[n]) return kLinkRefused;
      if (!h.stuck[n]) h.links[n] = state;
      return RETURN_CODE{0};
    };
    c.parent.number = h.portOnParent == 0 ? 5 : h.portOnParent;
    // Selector 5 is the port's link state feature. On the hub under test a value of 3 suspends the
    // upstream link until another value is written; on the upper hub the value is only stored.
    c.parent.setFeature = [&h, this, isHut](uint8_t selector, uint8_t value) {
      h.parentFeatures[selector] = value;
      if (isHut && selector == 5) forcedParent = value == 3 ? 3 : (resumesFromU3 ? 0 : forcedParent);
      return RETURN_CODE{0};
    };
    // Both hubs' parent ports report the link above the hub under test; h plays no part here.
    c.parent.readLinkState = [this] { return ParentLink(); };
    return c;
  }

  sshub::ChainServices Chain() {
    sshub::ChainServices s;
    // Builds the list anew at each call, with the hub under test first and the one above it
    // second, so walking it from front to back goes up towards the host.
    s.chain = [this] {
      std::vector<sshub::ChainHub> chain{Link(hut, true)};
      if (upper) chain.push_back(Link(*upper, false));
      return chain;
    };
    s.verboseLine = [this](const std::string& line) { verbose.push_back(line); };
    return s;
  }

  // The device on the tested port. Its callbacks only write events to the bench and succeed, so a
  // new object for each request serves as well as a shared one.
  sshub::DeviceBelowPort Below() {
    sshub::DeviceBelowPort d;
    d.isHub = belowIsHub;
    // The two spellings keep the kinds of removal apart, because Count compares whole strings:
    // "second hub emptied" does not include the "(removable)" entries.
    d.removeAll = [this](bool useDescriptor) {
      events.push_back(useDescriptor ? "second hub emptied (removable)" : "second hub emptied");
      return RETURN_CODE{0};
    };
    d.clearChangeBits = [this] { events.push_back("second hub cleared"); };
    d.enableWake = [this] {
      events.push_back("wake enabled below");
      return RETURN_CODE{0};
    };
    return d;
  }

  // The complete set of services for a four-port hub that behaves, as far as the switches allow. A
  // test that needs something else changes a switch, or replaces a member of the returned object
  // before the run.
  sshub::UpstreamLinkServices Services() {
    sshub::UpstreamLinkServices s;
    s.chain = Chain();
    s.isHub = isHub;
    s.hubDescriptor = [](uint8_t& ports, uint16_t& removable) {
      ports = 4;
      removable = 0;
      return RETURN_CODE{12};
    };
    // A port outside 1 to 4 becomes 0, which is why asking for port 17 ends in a message about
    // port 0. Setting selected skips that check, so a number like 5 can reach the test's own
    // guard.
    s.selectPort = [this](uint8_t port, uint8_t ports) {
      if (selected != 0) return selected;
      return port >= 1 && port <= ports ? port : uint8_t{0};
    };
    s.hasPort = [](uint8_t n) { return n >= 1 && n <= 4; };
    s.connection = [this](uint8_t) { return connected ? sshub::kBitSet : sshub::kBitClear; };
    s.setPortFeature = [this](uint8_t n, uint8_t selector, uint8_t value) {
      events.push_back("port " + std::to_string(n) + " feature " + std::to_string(selector) + "=" + std::to_string(value));
      return RETURN_CODE{0};
    };
    s.setLinkState = [this](uint8_t n, uint8_t state) {
      events.push_back("port " + std::to_string(n) + " U" + std::to_string(state));
      return RETURN_CODE{0};
    };
    s.linkState = [](uint8_t) { return RETURN_CODE{0}; };
    s.clearAllChangeBits = [this] { events.push_back("changes cleared"); };
    s.deviceConfiguration = [this](uint16_t wanted, uint16_t inaccessible, const char* label) {
      events.push_back("devices " + std::to_string(wanted) + "/" + std::to_string(inaccessible) + " '" + label + "'");
      return RETURN_CODE{0};
    };
    s.deviceOn = [this](uint8_t) -> std::optional<sshub::DeviceBelowPort> { return Below(); };
    // Plays three outcomes: a failure status without a device, success without a device, and
    // success with one. Failed calls are not counted in enumerations, because the first condition
    // already ends the test of the second.
    s.reEnumerate = [this](uint8_t n, bool skipReset,
                           RETURN_CODE& status) -> std::optional<sshub::DeviceBelowPort> {
      events.push_back("re-enumerate " + std::to_string(n) + (skipReset ? " without reset" : " with reset"));
      status = enumerateFails ? kLinkRefused : 0;
      if (enumerateFails || enumerations++ >= emptyFrom) return std::nullopt;
      return Below();
    };
    s.readStatusChange = [this] { events.push_back("status change read"); };
    // A new object each time, but its callbacks work on the same hub and bench, so a time-out set
    // through the chain is seen by the parent port taken here.
    s.parent = [this]() -> std::optional<sshub::ParentPort> { return Link(hut, true).parent; };
    s.accessibleUpstream = [this] { return accessibleUpstream; };
    s.cancelIo = [this] { events.push_back("cancelled"); };
    s.prompts = op.Prompts();
    // Replaces the operator's own answer function, so it must come after the line that assigns the
    // prompts. The question still goes into op.asked, on which the tests' question counts rest. If
    // several keys match, the last one in the map's order decides.
    s.prompts.ask = [this](const std::string& question, bool& answer) {
      op.asked.push_back(question);
      answer = true;
      for (const auto& [start, yes] : answers)
        if (question.find(start) != std::string::npos) answer = yes;
      return RETURN_CODE{0};
    };
    s.clock = op.Clock();
    return s;
  }

  size_t Count(const std::string& event) const { return static_cast<size_t>(std::count(events.begin(), events.end(), event)); }
};

// ---- the port guard ----

TEST(PortGuardTest, OnlyPortsOneToSixteenHaveAMaskBit) {
  // The mask has all sixteen bits set, so only the range check can make these false. Port 0 is the
  // case to watch: taking 1 from it in unsigned arithmetic would give a huge shift count.
  for (uint32_t port : {0u, 17u, 255u, 0xFFFFFFFFu}) EXPECT_FALSE(sshub::PortMarked(0xFFFF, port)) << port;
  EXPECT_TRUE(sshub::PortMarked(0x8000, 16));
  EXPECT_TRUE(sshub::PortMarked(0x0001, 1));
  EXPECT_FALSE(sshub::PortMarked(0x0001, 2));
  EXPECT_NO_THROW(sshub::RequireSelectedPort(4, 4));
  EXPECT_NO_THROW(sshub::RequireSelectedPort(1, 4));
  // For a hub with four ports, the values just outside the range on either side: 0, which the
  // selection gives for no port, and 5.
  for (uint8_t port : {0, 5}) EXPECT_THROW(sshub::RequireSelectedPort(port, 4), KXRunTimeException) << int{port};
}

// ---- ports into U3 and the chain ----

TEST(PutPortsIntoU3Test, MovesTheMaskedPortsButTheOneLeftOut) {
  LinkBench bench;
  // Slot 0 is the filler, so port 3 is in U1 and port 4 already in U3. The mask 0x000B used below
  // names ports 1, 2 and 4.
  bench.hut.links = {0, 0, 0, 1, 3};
  RecordingLog log;
  const sshub::ChainServices chain = bench.Chain();
  EXPECT_GE(sshub::PutPortsIntoU3(log, chain, chain.chain().front(), 4, 0x000B, 2), 0);
  EXPECT_EQ(bench.events, std::vector<std::string>{"hub 3 port 1 U3"}) << "port 2 left out, 3 not masked, 4 in U3";
  EXPECT_EQ(bench.hut.links[3], 1u);
  EXPECT_TRUE(log.OnlyInfo());
  EXPECT_EQ(bench.verbose.front(), "    Port 1 is in Link State 0.\n");
}

// One way for a move into U3 to fail. The spoil function is a plain function pointer, so its
// lambda captures nothing and can act only on the hub it is given.
struct U3Case {
  const char* name;
  void (*spoil)(FakeChainHub&);
  RETURN_CODE result;
  const char* line;
  // The moves expected in order, refused ones included. The list shows whether the loop stopped at
  // port 1 or went on to port 2.
  std::vector<std::string> moves;
};

class PutPortsIntoU3FailureTest : public testing::TestWithParam<U3Case> {};

TEST_P(PutPortsIntoU3FailureTest, NamesThePort) {
  LinkBench bench;
  GetParam().spoil(bench.hut);
  RecordingLog log;
  const sshub::ChainServices chain = bench.Chain();
  // The mask 0x0003 asks for ports 1 and 2, and each case spoils port 1, so a move of port 2 means
  // that the loop went on after the failure.
  EXPECT_EQ(sshub::PutPortsIntoU3(log, chain, chain.chain().front(), 4, 0x0003, 0), GetParam().result);
  EXPECT_TRUE(log.Has(GetParam().line)) << GetParam().line;
  EXPECT_EQ(bench.events, GetParam().moves);
}

// A missing port and a refused request both end the loop at port 1. In the "stays" case the
// request itself returned 0, so the failure code comes from the procedure's own comparison of the
// link state.
INSTANTIATE_TEST_SUITE_P(
    Cases, PutPortsIntoU3FailureTest,
    testing::Values(U3Case{"missing_port", [](FakeChainHub& h) { h.present[1] = false; }, kLinkRefused, "    Couldn't get port 1.", {}},
                    U3Case{"refused", [](FakeChainHub& h) { h.refuses[1] = true; }, kLinkRefused,
                           "    SetPortFeature(PORT_LINK_STATE=U3) failed : Error = 0x80000000.", {"hub 3 port 1 U3"}},
                    // A port that stays is reported and the next one still moved.
                    U3Case{"stays", [](FakeChainHub& h) { h.stuck[1] = true; }, kLinkRefused, "    Port 1 Link is 0.  Should be U3.",
                           {"hub 3 port 1 U3", "hub 3 port 2 U3"}}),
    [](const testing::TestParamInfo<U3Case>& info) { return std::string(info.param.name); });

TEST(PrepareHubChainTest, TheUpperHubUsesItsRemovableBitsAndLeavesOutTheLinkingPort) {
  LinkBench bench;
  bench.hut.portOnParent = 2;
  bench.upper = FakeChainHub{};
  bench.upper->address = 2;
  // Shifted right by one, 0x0016 becomes 0x000B, which as a port mask means ports 1, 2 and 4. Used
  // without the shift it would name ports 2, 3 and 5.
  bench.upper->removable = 0x0016;  // ports 1, 2 and 4
  RecordingLog log;
  sshub::PrepareHubChainForU1U2(log, bench.Chain(), 4, 0x0004);
  // The hub under test's inaccessible port 3; the upper hub's non-removable
  // ports 1, 2 and 4 but port 2, which the hub under test hangs on.
  EXPECT_EQ(bench.events, (std::vector<std::string>{"hub 3 port 3 U3", "hub 2 port 1 U3", "hub 2 port 4 U3"}));
  // Both time-outs must be 0xFF on the port above each hub, since a value of 0 there would have
  // the entries rejected.
  for (const FakeChainHub* h : {&bench.hut, &*bench.upper}) {
    EXPECT_EQ(h->parentFeatures.at(sshub::kPortU1Timeout), 0xFF);
    EXPECT_EQ(h->parentFeatures.at(sshub::kPortU2Timeout), 0xFF);
  }
  EXPECT_EQ(log.CountContaining("All ports in U3 or lower."), 2u);
  EXPECT_NE(std::find(bench.verbose.begin(), bench.verbose.end(),
                      "Set PORT_U2_TIMEOUT=0xFF on parent port of hub(address=2).\n"),
            bench.verbose.end());
}

TEST(PrepareHubChainTest, AnUpperHubDescriptorReadOfNoBytesIsNoFailure) {
  LinkBench bench;
  bench.upper = FakeChainHub{};
  bench.upper->address = 2;
  // Zero bytes leave the removable word at 0, so no port of the upper hub is to be moved. The
  // time-out checked at the end shows that the walk carried on after the read.
  bench.upper->descriptorRead = 0;
  RecordingLog log;
  EXPECT_NO_THROW(sshub::PrepareHubChainForU1U2(log, bench.Chain(), 4, 0));
  EXPECT_EQ(bench.upper->parentFeatures.at(sshub::kPortU2Timeout), 0xFF);
}

TEST(PrepareHubChainTest, APortLeftOutOfU3IsReportedAndTheTimeOutsAreStillSet) {
  LinkBench bench;
  // A refused port is only logged: the function still returns a result that is not negative,
  // unlike PutPortsIntoU3, which passes the failure code back. A caller cannot tell from the
  // result that a port stayed awake.
  bench.hut.refuses[1] = true;
  RecordingLog log;
  EXPECT_GE(sshub::PrepareHubChainForU1U2(log, bench.Chain(), 4, 0x0001), 0);
  EXPECT_TRUE(log.Has("Unable to put hub downstream ports into U3."));
  EXPECT_EQ(bench.hut.parentFeatures.at(sshub::kPortU2Timeout), 0xFF);
}

TEST(PrepareHubChainTest, AnUnreadableUpperHubOrAMissingNodeEndsTheWalk) {
  LinkBench bench;
  bench.upper = FakeChainHub{};
  bench.upper->address = 2;
  // Unlike a port that will not suspend, an upper hub whose descriptor cannot be read throws, and
  // the text names its address so that the hub can be found in the chain.
  bench.upper->descriptorRead = kLinkRefused;
  RecordingLog log;
  try {
    sshub::PrepareHubChainForU1U2(log, bench.Chain(), 4, 0);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "GetDescriptor(hub,address=2) failed.  Status=0x80000000");
  }
  LinkBench lost;
  // The hub without a node is the first in the chain, so the upper hub must not have been touched
  // when the exception comes.
  lost.hut.nodeMissing = true;
  lost.upper = FakeChainHub{};
  try {
    sshub::PrepareHubChainForU1U2(log, lost.Chain(), 4, 0);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Invalid device node (NULL)");
  }
  EXPECT_TRUE(lost.upper->parentFeatures.empty()) << "the walk stops at the hub without a node";
}

TEST(FeatureOnChainTest, SetAndClearGoUpTheChainInOrder) {
  LinkBench bench;
  bench.upper = FakeChainHub{};
  bench.upper->address = 2;
  RecordingLog log;
  sshub::SetHubFeatureOnChain(log, bench.Chain(), sshub::kU1Enable);
  sshub::ClearHubFeatureOnChain(log, bench.Chain(), sshub::kU2Enable);
  EXPECT_EQ(bench.hut.features, (std::vector<std::string>{"set 48", "clear 49"}));
  EXPECT_EQ(bench.upper->features, (std::vector<std::string>{"set 48", "clear 49"}));
  EXPECT_EQ(bench.verbose, (std::vector<std::string>{"Just set feature 48 (0x30) on hub(address=3).\n",
                                                     "Just set feature 48 (0x30) on hub(address=2).\n",
                                                     "Just cleared feature 49 (0x31) on hub(address=3).\n",
                                                     "Just cleared feature 49 (0x31) on hub(address=2).\n"}));
  // Only the upper hub refuses from here on. The hub under test accepts the request first, so the
  // exception also shows that the result is checked for each hub and not just for the first.
  bench.upper->featureResult = kLinkRefused;
  EXPECT_THROW(sshub::SetHubFeatureOnChain(log, bench.Chain(), sshub::kU1Enable), KXRunTimeException);
  try {
    sshub::ClearHubFeatureOnChain(log, bench.Chain(), sshub::kU1Enable);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Hub ClearFeature(FeatureSelector=48) failed.  Exiting test:  Error = 0x80000000");
  }
}

// ---- the detach cycle ----

struct DetachRefusal {
  const char* name;
  // Only 1 and 2 are valid targets. The cases take 0 and 3, the values next to that range.
  uint8_t target;
  // When false, the test passes a null pointer for the services, and likewise for the out pointer
  // with the next field.
  bool hub;
  bool out;
  const char* line;
};

class DeviceDetachRefusalTest : public testing::TestWithParam<DetachRefusal> {};

TEST_P(DeviceDetachRefusalTest, RefusesAtOnce) {
  const DetachRefusal& c = GetParam();
  LinkBench bench;
  const sshub::UpstreamLinkServices s = bench.Services();
  std::optional<sshub::DeviceBelowPort> below;
  RecordingLog log;
  // Bad arguments give 0x90000000, a different code from the 0x80000000 of a failed request. The
  // empty event list below shows that they are refused before the hub is touched.
  EXPECT_EQ(sshub::DeviceDetach(log, c.hub ? &s : nullptr, c.out ? &below : nullptr, 1, 0, c.target),
            static_cast<RETURN_CODE>(0x90000000u));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, c.line);
  EXPECT_EQ(log.lines[0].status, TEST_STATUS_ERROR);
  EXPECT_TRUE(bench.events.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceDetachRefusalTest,
                         testing::Values(DetachRefusal{"target_0", 0, true, true, "Device Detach: Invalid Link State 0"},
                                         DetachRefusal{"target_3", 3, true, true, "Device Detach: Invalid Link State 3"},
                                         DetachRefusal{"no_hub", 1, false, true, "Device Detach: Invalid hub (NULL)"},
                                         DetachRefusal{"no_out_pointer", 2, true, false,
                                                       "Device Detach: Invalid DS device ptr (NULL)"}),
                         [](const testing::TestParamInfo<DetachRefusal>& info) { return std::string(info.param.name); });

struct DetachCase {
  uint8_t target;
  bool resumed;
  // The rows expected for a No, in the order they are logged; a Yes gives none. Each target has
  // its own pair: 576 and 578 for U1, 577 and 579 for U2.
  std::vector<uint32_t> rows;
  const char* label;
  const char* enumeration;
};

class DeviceDetachTest : public testing::TestWithParam<DetachCase> {};

TEST_P(DeviceDetachTest, AsksAboutTheResumeAndPlugsTheDeviceBack) {
  const DetachCase& c = GetParam();
  LinkBench bench;
  // The key stops before the state's number, so one entry serves both targets.
  bench.answers["Did US port resume from U"] = c.resumed;
  const sshub::UpstreamLinkServices s = bench.Services();
  std::optional<sshub::DeviceBelowPort> below;
  RecordingLog log;
  EXPECT_EQ(sshub::DeviceDetach(log, &s, &below, 3, 0x0001, c.target), 0);
  EXPECT_TRUE(below.has_value());
  EXPECT_EQ(log.usb3, c.rows);
  const std::string feature = std::to_string(c.target == 1 ? sshub::kU1Enable : sshub::kU2Enable);
  // The feature is set once and cleared once even when the operator answers No, so a failed resume
  // does not leave U1 or U2 enabled.
  EXPECT_EQ(bench.hut.features, (std::vector<std::string>{"set " + feature, "clear " + feature}));
  EXPECT_EQ(bench.op.shown, (std::vector<std::string>{"Start recording with the analyzer.\n\nPress OK to continue.",
                                                      "Detach Enhanced SS device from DS port 3.\n\nPress OK to continue."}));
  ASSERT_EQ(bench.op.asked.size(), 1u);
  EXPECT_EQ(bench.op.asked[0], "Stop recording.\n\nDid US port resume from U" + std::to_string(c.target) + " to U0?");
  EXPECT_EQ(bench.Count("port 3 U" + std::to_string(c.target)), 1u);
  // The wanted mask has port n in bit n, so port 3 gives 1 << 3 = 8. The 1 after the slash is the
  // inaccessible mask, passed on as the caller gave it.
  EXPECT_EQ(bench.Count(std::string("devices 8/1 '") + c.label + "'"), 1u);
  EXPECT_EQ(bench.Count(c.enumeration), 1u);
  EXPECT_EQ(bench.Count("cancelled"), 1u);
  EXPECT_EQ(bench.Count("changes cleared"), c.target == 1 ? 1u : 2u);
}

// The two targets differ in more than the state: the U2 cycle asks for a device that can wake the
// hub and re-enumerates with a reset, while the U1 cycle does neither.
INSTANTIATE_TEST_SUITE_P(Targets, DeviceDetachTest,
                         testing::Values(DetachCase{1, true, {}, "", "re-enumerate 3 without reset"},
                                         DetachCase{1, false, {576, 578}, "", "re-enumerate 3 without reset"},
                                         DetachCase{2, true, {}, "remote wake capable", "re-enumerate 3 with reset"},
                                         DetachCase{2, false, {577, 579}, "remote wake capable",
                                                    "re-enumerate 3 with reset"}));

TEST(DeviceDetachTest, AMissingPortOrAFailedEnumerationThrows) {
  LinkBench bench;
  const sshub::UpstreamLinkServices s = bench.Services();
  std::optional<sshub::DeviceBelowPort> below;
  RecordingLog log;
  try {
    sshub::DeviceDetach(log, &s, &below, 5, 0, 1);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Device Detach: Couldn't get port object for port 5");
  }
  bench.enumerateFails = true;
  try {
    sshub::DeviceDetach(log, &s, &below, 1, 0, 2);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Failed to enumerate and configure device DS of hub.");
  }
}

// ---- TD 10.10 ----

TEST(UpstreamLinkTest, TheTitleShowsThePortAsPassed) {
  // The title is made from the raw argument, before a port is selected or checked, so values out
  // of range appear in it unchanged.
  EXPECT_EQ(sshub::UpstreamLinkTitle(0), "TD 10.10 US Ports State Transition to U0 Test (Port 0)");
  EXPECT_EQ(sshub::UpstreamLinkTitle(17), "TD 10.10 US Ports State Transition to U0 Test (Port 17)");
}

TEST(UpstreamLinkTest, AGoodHubPassesWithEveryAnswerYes) {
  LinkBench bench;
  RecordingLog log;
  checkkit::TestStatusWord status;
  sshub::RunUpstreamLinkTest(log, status, bench.Services(), 2, 4, 0);
  // A status of 1 alone does not mean that no error was found: runs with questions answered No and
  // some that end in an exception keep it too. That is why the error lines and rows are checked as
  // well.
  EXPECT_EQ(status.Value(), 1u);
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 0u);
  EXPECT_TRUE(log.usb3.empty());
  EXPECT_EQ(bench.op.asked.size(), 9u);
  EXPECT_TRUE(log.Has("US port remains in U0."));
  EXPECT_TRUE(log.Has("US port resumed to U0."));
  // Every link is left as the test found it: U1 and U2 disabled on the chain.
  EXPECT_FALSE(bench.Enabled(sshub::kU1Enable));
  EXPECT_FALSE(bench.Enabled(sshub::kU2Enable));
  EXPECT_EQ(bench.hut.parentFeatures.at(sshub::kPortU1Timeout), 0u) << "the rejection phase leaves 0x00";
  EXPECT_EQ(bench.Count("status change read"), 1u);
  // No device is wanted, hence the 0. The 2 is the tested port 2 in a mask that starts with port 1
  // in bit 0, so that this port is left alone.
  EXPECT_EQ(bench.Count("devices 0/2 ''"), 1u) << "every other port emptied";
}

// Each question answered No gives its error line and its rows.
struct NoCase {
  // Must be long enough to match a single question. The detach cycle also asks "resume from U1 to
  // U0?", so the keys for the later questions include the start of the trace text that follows.
  const char* question;
  const char* line;
  std::vector<uint32_t> rows;
};

class UpstreamLinkNoTest : public testing::TestWithParam<NoCase> {};

TEST_P(UpstreamLinkNoTest, ANoGivesItsRowsAndTheTestGoesOn) {
  LinkBench bench;
  bench.answers[GetParam().question] = false;
  RecordingLog log;
  checkkit::TestStatusWord status;
  sshub::RunUpstreamLinkTest(log, status, bench.Services(), 1, 4, 0);
  // Compares the whole list, so a No that also set off another question's rows would fail here. A
  // rejection question gives two rows, for example 580 and 585 for U1.
  EXPECT_EQ(log.usb3, GetParam().rows);
  const ssdevtest::RecordedLine* line = log.Find(GetParam().line);
  ASSERT_NE(line, nullptr) << GetParam().line;
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  EXPECT_EQ(bench.op.asked.size(), 9u) << "every question still asked";
}

INSTANTIATE_TEST_SUITE_P(
    Questions, UpstreamLinkNoTest,
    testing::Values(NoCase{"return NRDY", "Interrupt IN endpoint did not return NRDY.", {746}},
                    NoCase{"from U1 to U0 before sending", "US port did not resume to U0.", {574}},
                    NoCase{"from U2 to U0 before sending", "Hub US port did not resume from U2 to U0.", {575}},
                    NoCase{"resume from U1 to U0?\n\nTrace", "US port did not resume from U1 to U0.", {578}},
                    NoCase{"resume from U2 to U0?\n\nTrace", "Hub US port did not resume to from U2 to U0.", {579}},
                    NoCase{"sending LGO_U1",
                           "Hub US port was supposed to initiate U1 entry and link partner was supposed to reject.",
                           {580, 585}},
                    NoCase{"sending LGO_U2",
                           "Hub US port was supposed to initiate U2 entry and link partner was supposed to reject.",
                           {581, 586}}));

TEST(UpstreamLinkTest, TheDetachQuestionsGiveTheirRowsInTurn) {
  LinkBench bench;
  // Without the trace text, each key matches two questions: the one in the detach cycle and a
  // later one. That is why 578 and 579 appear twice, first in the pairs of the two detaches and
  // then alone.
  bench.answers["Did US port resume from U1 to U0?"] = false;
  bench.answers["Did US port resume from U2 to U0?"] = false;
  RecordingLog log;
  checkkit::TestStatusWord status;
  sshub::RunUpstreamLinkTest(log, status, bench.Services(), 1, 4, 0);
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{576, 578, 577, 579, 578, 579}));
}

struct EdgeCase {
  const char* name;
  // Changes the bench before its services are built; an empty lambda keeps the good hub.
  void (*set)(LinkBench&);
  uint8_t port;
  uint16_t inaccessible;
  // The status word when the run ends, whether it returned or threw. Several cases that throw keep
  // 1, so thrown must be checked along with it.
  TEST_STATUS status;
  const char* thrown;  // null: none
  const char* line;    // a line logged (or null)
  // Shows how far the run got: 0 when it ends before the first question, 5 when U1 is not reached
  // or the device is gone after the detaches, 6 when U2 is not reached, 7 without the two
  // rejection questions and 9 for a full run.
  size_t questions;
  std::vector<uint32_t> rows;
};

class UpstreamLinkEdgeTest : public testing::TestWithParam<EdgeCase> {};

TEST_P(UpstreamLinkEdgeTest, EndsAsItMust) {
  const EdgeCase& c = GetParam();
  LinkBench bench;
  c.set(bench);
  RecordingLog log;
  checkkit::TestStatusWord status;
  std::string thrown;
  try {
    sshub::RunUpstreamLinkTest(log, status, bench.Services(), c.port, 4, c.inaccessible);
  } catch (const KXRunTimeException& e) {
    thrown = e.what();
  }
  // An empty string stands for no exception, so one that comes unexpectedly fails here with its
  // text shown.
  EXPECT_EQ(thrown, c.thrown != nullptr ? c.thrown : "");
  EXPECT_EQ(status.Value(), c.status);
  if (c.line != nullptr) {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
  EXPECT_EQ(bench.op.asked.size(), c.questions);
  EXPECT_EQ(log.usb3, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpstreamLinkEdgeTest,
    testing::Values(
        // The lines of the selection and the skip only.
        EdgeCase{"inaccessible_port", [](LinkBench&) {}, 3, 0x0004, 1, nullptr,
                 "User reports that port 3 is non-removable.  Skipping...", 0, {}},
        // A parent hub's non-removable port: no rejection questions.
        EdgeCase{"no_accessible_upstream_port", [](LinkBench& b) { b.accessibleUpstream = false; }, 1, 0, 1, nullptr,
                 "US port resumed to U0.", 7, {}},
        EdgeCase{"u1_not_reached_first", [](LinkBench& b) { b.entersU1 = false; }, 1, 0, 0x80000001u,
                 "Hub US port did not go to U1\n", "Hub US port did not transition to U1.", 5, {}},
        EdgeCase{"u2_not_reached", [](LinkBench& b) { b.entersU2 = false; }, 1, 0, 0x80000001u,
                 "Hub US port did not go to U2\n", "Hub US port did not transition to U2.", 6, {}},
        EdgeCase{"no_resume_from_u3", [](LinkBench& b) { b.resumesFromU3 = false; }, 1, 0, 1, nullptr,
                 "Hub US port did not resume from U3 to U0 (Status = 0x00000003).", 9, {582}},
        EdgeCase{"rejection_not_honoured", [](LinkBench& b) { b.staysInU0OnRejection = false; }, 1, 0, 1, nullptr,
                 "US port did not remain in U0.", 9, {580, 585, 581, 586}},
        // The port guard: no port object is taken for these.
        EdgeCase{"port_0", [](LinkBench&) {}, 0, 0xFFFF, 1,
                 "No port of the hub under test to test (port 0, the hub has 4 ports): test aborted.", "Testing port 0.", 0,
                 {}},
        EdgeCase{"port_17", [](LinkBench&) {}, 17, 0xFFFF, 1,
                 "No port of the hub under test to test (port 0, the hub has 4 ports): test aborted.", nullptr, 0, {}},
        EdgeCase{"port_above_the_hubs", [](LinkBench& b) { b.selected = 5; }, 5, 0, 1,
                 "No port of the hub under test to test (port 5, the hub has 4 ports): test aborted.", nullptr, 0, {}},
        EdgeCase{"not_a_hub", [](LinkBench& b) { b.isHub = false; }, 1, 0, 1, "Device Under Test is not a hub\n",
                 "Testing port 1.", 0, {}},
        // The second detach's re-enumeration finds nothing on the port.
        EdgeCase{"no_device_after_the_detaches", [](LinkBench& b) { b.emptyFrom = 1; }, 1, 0, 1,
                 "Failed to get device DS of hub.", nullptr, 5, {}},
        EdgeCase{"device_not_enumerated",
                 [](LinkBench& b) {
                   // Both switches are needed. The empty port makes the test enumerate a device at
                   // its start; with a device connected, the failure would come later, in the
                   // detach cycle, which has a different message.
                   b.connected = false;
                   b.enumerateFails = true;
                 },
                 1, 0, 1, "Failed to enumerate and configure device DS of hub (Status = 0x80000000, DS device = NULL.",
                 nullptr, 0, {}}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

TEST(UpstreamLinkTest, RunsWithoutARefresh) {
  LinkBench bench;
  sshub::UpstreamLinkServices s = bench.Services();
  // The refresh callback is optional, so a caller without a display to update may leave it empty
  // and the test has to check it before each call.
  s.prompts.update = nullptr;
  RecordingLog log;
  checkkit::TestStatusWord status;
  sshub::RunUpstreamLinkTest(log, status, s, 1, 4, 0);
  EXPECT_EQ(status.Value(), 1u);
}

TEST(UpstreamLinkTest, AnAbortAtARefreshEndsTheTest) {
  LinkBench bench;
  bench.op.runAborted = true;
  bench.op.abortThrows = true;
  RecordingLog log;
  checkkit::TestStatusWord status;
  EXPECT_THROW(sshub::RunUpstreamLinkTest(log, status, bench.Services(), 1, 4, 0), KXRunTimeException);
  EXPECT_TRUE(bench.op.shown.empty()) << "the refresh before the analyzer prompt ended it";
}

TEST(UpstreamLinkTest, TheFirstPhaseFailsButGoesOnWhenU1IsNotReachedThere) {
  LinkBench bench;
  // U2 still works, so the U2 phase can pass after the U1 one has failed. The first miss only
  // marks the status as failed; the exception comes from a later phase that needs U1.
  bench.entersU1 = false;
  RecordingLog log;
  checkkit::TestStatusWord status;
  EXPECT_THROW(sshub::RunUpstreamLinkTest(log, status, bench.Services(), 1, 4, 0), KXRunTimeException);
  EXPECT_TRUE(log.Has("Hub US port did not transition to U1."));
  EXPECT_TRUE(log.Has("Hub US port transitioned to U2.")) << "the U2 phase ran after the failed U1 one";
  EXPECT_EQ(status.Value(), 0x80000001u);
}

TEST(UpstreamLinkTest, TheSecondHubIsEmptiedButAnotherDeviceIsNot) {
  for (bool hub : {false, true}) {
    LinkBench bench;
    bench.belowIsHub = hub;
    RecordingLog log;
    checkkit::TestStatusWord status;
    sshub::RunUpstreamLinkTest(log, status, bench.Services(), 1, 4, 0);
    // Count matches whole strings, so this is the plain removal alone and the next line covers the
    // two made with the descriptor. With a device that is not a hub all of these stay at 0, but
    // its wake is enabled once either way.
    EXPECT_EQ(bench.Count("second hub emptied"), hub ? 1u : 0u);
    EXPECT_EQ(bench.Count("second hub emptied (removable)"), hub ? 2u : 0u);
    EXPECT_EQ(bench.Count("second hub cleared"), hub ? 3u : 0u);
    EXPECT_EQ(bench.Count("wake enabled below"), 1u);
  }
}

TEST(UpstreamLinkTest, AnEmptyPortGetsItsDeviceEnumeratedWithAReset) {
  LinkBench bench;
  bench.connected = false;
  RecordingLog log;
  checkkit::TestStatusWord status;
  sshub::RunUpstreamLinkTest(log, status, bench.Services(), 2, 4, 0);
  // Port 2 gives the wanted mask 1 << 2 = 4. The second detach asks for the same port under the
  // label "remote wake capable", so it is not counted here.
  EXPECT_EQ(bench.Count("devices 4/0 ''"), 2u) << "here and before the first detach's re-enumeration";
  // The first detach re-enumerates without a reset, which is a different event, so this count
  // leaves it out.
  EXPECT_EQ(bench.Count("re-enumerate 2 with reset"), 2u) << "once here, once after the second detach";
}

}  // namespace
