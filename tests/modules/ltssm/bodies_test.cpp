// The link test bodies on stand-ins: which port gets which request, after
// which prompt, and what a failure does to the rest of the body.
#include <gtest/gtest.h>

#include <algorithm>

#include <corekit/exceptions.h>
#include <ltssm/bodies.h>
#include <ltssm/frame.h>

#include "fake_link.h"

namespace {

using namespace ltssm;
using ltssmtest::Attached;
using ltssmtest::FakePort;
using ltssmtest::FakeRig;
using Lines = std::vector<std::string>;

// The failure the tests plant in a port's fail map. The bodies print it as STALL or as 80000004,
// so the expected lines depend on this value.
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80000004u);

// Position of an event in the rig's single time-ordered list, used to compare order. An event that
// is absent gets events.size(), past every real position: a missing first event fails EXPECT_LT,
// while the presence of the second needs a check of its own.
size_t IndexOf(const FakeRig& rig, const std::string& event) {
  return static_cast<size_t>(std::find(rig.events.begin(), rig.events.end(), event) - rig.events.begin());
}

// ---------------------------------------------------------------- GetDescriptor passes

TEST(GetDescriptorPasses, UsablePortsGetOneRequestAPassTheOthersTheirLine) {
  FakeRig rig;
  Attached(rig.AddRoot(true));                        // 1: SS in U0
  // Only the connection is set, so the port counts as attached but fails the U0 check and gets its
  // own line, unlike port 3, which has no device at all.
  FakePort& u2 = rig.AddRoot(true);                   // 2: SS attached, not in U0
  u2.holds[selector::kConnection] = true;
  rig.AddRoot(true);                                  // 3: nothing attached
  Attached(rig.AddRoot(false));                       // 4: USB 2 in L0
  // Port 1 fails in both passes, yet the body returns 0, because port 4 sends after it and its
  // code replaces the earlier one.
  rig.roots[0]->fail["descriptor"] = kStall;
  // Answers are used in turn, one after each pass: "yes" starts the second pass and "no" ends the
  // body, which makes two passes and two questions.
  rig.answers = {true, false};
  EXPECT_EQ(Link_GetDescriptorPasses(rig), 0) << "the last request (port 4) went through";
  // Actions() keeps only what reached a port; Lines() keeps the log lines, each starting with a
  // letter such as I, E or A. Prompts ("ok?") and questions ("ask") are found in events.
  EXPECT_EQ(rig.Actions(), (Lines{"port 1: descriptor", "port 4: descriptor", "port 1: descriptor", "port 4: descriptor"}));
  const Lines lines = rig.Lines();
  EXPECT_EQ(lines[0], "I Testing host ports.\n");
  EXPECT_EQ(lines[1], "I Sending GetDescriptor on SS host port #1.\n");
  EXPECT_EQ(lines[2], "I Warning - GetDescriptor failed with error STALL (80000004)\n");
  EXPECT_EQ(lines[3], "I Not testing SS port #2 because port is not in U0.\n");
  EXPECT_EQ(lines[4], "I Not testing SS host port #3 because no device is connected.\n");
  EXPECT_EQ(lines[5], "I Sending GetDescriptor on 2.0 host port #4.\n");
  EXPECT_EQ(lines[6], "I \n");
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "ok? Press OK to issue GetDescriptor request."), 1)
      << "the start message once, before the first request";
  EXPECT_LT(IndexOf(rig, "ok? Press OK to issue GetDescriptor request."), IndexOf(rig, "port 1: descriptor"));
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "ask Send another GetDescriptor request? [Yes/No]"), 2);
}

TEST(GetDescriptorPasses, AHubsUsb2PortIsJudgedBySuspendAndTheLastCodeIsReturned) {
  FakeRig rig;
  // With a hub as the device, the ports under test are those added by AddDevicePort instead of the
  // root ports.
  rig.device = rig.deviceHub = true;
  FakePort& usb2 = rig.AddDevicePort(false);
  usb2.holds[selector::kConnection] = true;  // not in L0, yet usable: a hub's USB 2 port is judged by suspend
  FakePort& suspended = rig.AddDevicePort(false);
  suspended.holds[selector::kConnection] = suspended.holds[selector::kSuspend] = true;
  usb2.fail["descriptor"] = kStall;
  // The suspended port 2 comes last but sends nothing, so it leaves port 1's code in place. With
  // no answers listed, the body ends after a single pass.
  EXPECT_EQ(Link_GetDescriptorPasses(rig), kStall);
  EXPECT_EQ(rig.Actions(), Lines{"port 1: descriptor"});
  EXPECT_TRUE(rig.Has("I Testing hub ports.\n"));
  EXPECT_TRUE(rig.Has("I Not testing 2.0 port #2 because port is suspended.\n"));
}

TEST(GetDescriptorPasses, NoPortOrNoDeviceSendsNothing) {
  FakeRig rig;
  rig.AddRoot(true);
  EXPECT_EQ(Link_GetDescriptorPasses(rig), 0);
  EXPECT_TRUE(rig.Actions().empty());
  // The last event is the blank line that closes the pass, so no question about another request
  // came after it.
  EXPECT_EQ(rig.events.back(), "I \n");
  FakeRig none;
  none.host = false;
  // Without a controller the error is the only event: no port is visited and no prompt is shown.
  EXPECT_EQ(Link_GetDescriptorPasses(none), kNoHostController);
  EXPECT_EQ(none.events, Lines{"E Cannot find host controller object\n"});
}

TEST(GetDescriptorPasses, AnInactiveRootPortIsWarmResetBeforeItsConnectionIsChecked) {
  FakeRig rig;
  FakePort& port = rig.AddRoot(true);
  Attached(port);
  // Link state sits in bits 5 to 8: 0x2C1 shifted right by 5 is 0x16, and its low four bits give
  // 6, the Inactive state. The warm reset shows as a write of the same value with bit 31 added,
  // 0x804202c1.
  port.status = 0x004202C1u;
  Link_GetDescriptorPasses(rig);
  EXPECT_LT(IndexOf(rig, "port 1: write 0x804202c1"), IndexOf(rig, "port 1: descriptor"));
}

TEST(DataPacketFraming, SuperSpeedPortsOnlyEnabledOnesAndNumberedQuestions) {
  FakeRig rig;
  Attached(rig.AddRoot(true));
  FakePort& usb2 = rig.AddRoot(false);
  Attached(usb2);
  usb2.status = 0x00020000u;  // a change bit that only a clean-up would clear
  FakePort& disabled = rig.AddRoot(true);
  // Connected but not enabled, while port 4 below is enabled but not in U0. Each stops at a
  // different check, and the enable check comes first.
  disabled.holds[selector::kConnection] = true;
  FakePort& notU0 = rig.AddRoot(true);
  notU0.holds[selector::kConnection] = notU0.holds[selector::kEnable] = true;
  // A stall is logged and the passes go on; port 1 gets its request again in the second pass.
  rig.roots[0]->fail["descriptor"] = kStall;
  // Two passes give the numbers (1) in the opening prompt and (2) and (3) in the questions: each
  // question names the request that a "yes" would start.
  rig.answers = {true, false};
  Link_DataPacketFramingPasses(rig);
  // A clean-up of the USB 2 port's change bit would appear here as a write action, so the exact
  // list rules it out.
  EXPECT_EQ(rig.Actions(), (Lines{"port 1: descriptor", "port 1: descriptor"})) << "no clean-up of the USB 2 port";
  EXPECT_TRUE(rig.Has("I Testing host ports."));
  EXPECT_TRUE(rig.Has("ok? Press OK to issue GetDescriptor request (1)."));
  EXPECT_TRUE(rig.Has("I Sending GetDescriptor on host port #1.\n"));
  EXPECT_TRUE(rig.Has("I GetDescriptor failed with error STALL (80000004)\n"));
  EXPECT_TRUE(rig.Has("I Not testing host port #3 because port is not enabled.\n"));
  EXPECT_TRUE(rig.Has("I Not testing port #4 because port is not in U0.\n"));
  EXPECT_TRUE(rig.Has("ask Send another GetDescriptor request (2)? [Yes/No]"));
  EXPECT_TRUE(rig.Has("ask Send another GetDescriptor request (3)? [Yes/No]"));
  FakeRig none;
  none.host = false;
  // This body throws when the controller is missing, where the GetDescriptor passes return
  // kNoHostController.
  EXPECT_THROW(Link_DataPacketFramingPasses(none), KXRunTimeException);
}

// ---------------------------------------------------------------- downstream-port commands

// Two SuperSpeed root ports around a USB 2 one.
void ThreeRoots(FakeRig& rig) {
  // All three ports have a device, so when a command body leaves out port 2 the reason is its
  // speed and not a missing connection. Ports are numbered from 1 in the order they are added:
  // roots[2] is port 3.
  Attached(rig.AddRoot(true));
  Attached(rig.AddRoot(false));
  Attached(rig.AddRoot(true));
}

// One run of a command body, found by its name. answers feeds the body's yes or no questions, and
// stays empty for bodies that ask none.
struct MemberCase {
  const char* body;
  std::vector<bool> answers;
  Lines events;  // prompts, questions and port actions, in order
};

class MemberTable : public testing::TestWithParam<MemberCase> {};

TEST_P(MemberTable, PromptsAndCommandsInOrderOnSuperSpeedPortsOnly) {
  FakeRig rig;
  ThreeRoots(rig);
  rig.answers.assign(GetParam().answers.begin(), GetParam().answers.end());
  EXPECT_EQ(RunCommandBody(rig, MemberOf(GetParam().body)), 0);
  // Keeps prompts, questions and port actions in their common order and drops the log lines, which
  // have tests of their own. rfind(text, 0) == 0 means "starts with text".
  Lines seen;
  for (const std::string& e : rig.events)
    if (e.rfind("port", 0) == 0 || e.rfind("ok?", 0) == 0 || e.rfind("ask", 0) == 0) seen.push_back(e);
  EXPECT_EQ(seen, GetParam().events);
}

// Shared by several rows of the table below, and compared in full.
const char* const kTimeouts = "ok? Press OK to set U1/U2 timeouts on all host port registers.";
const char* const kClear = "ok? Press OK to clear U1/U2 registers.";
const char* const kReset = "ok? Press OK to send Reset to PUT.";

// An action such as "set 23 127" gives the feature selector and then the value: 23 and 24 are the
// U1 and U2 timeouts, 127 sets them and 0 clears them. Each step reaches both SuperSpeed ports
// before the next prompt appears. Link_PmLcTimerBody gives the same events as the U1 body when all
// goes well; the two differ only in how they treat a failure.
INSTANTIATE_TEST_SUITE_P(
    Members, MemberTable,
    testing::Values(
        MemberCase{"Link_U1InitiationBody", {}, {kTimeouts, "port 1: set 23 127", "port 3: set 23 127", kClear,
                                                 "port 1: set 23 0", "port 3: set 23 0"}},
        MemberCase{"Link_U2InitiationBody", {}, {kTimeouts, "port 1: set 24 127", "port 3: set 24 127", kClear,
                                                 "port 1: set 24 0", "port 3: set 24 0"}},
        MemberCase{"Link_PmLcTimerBody", {}, {kTimeouts, "port 1: set 23 127", "port 3: set 23 127", kClear,
                                              "port 1: set 23 0", "port 3: set 23 0"}},
        MemberCase{"Link_HotResetBody", {}, {"ok? Press OK to send Hot Reset to PUT.", "port 1: reset", "port 3: reset"}},
        MemberCase{"Link_WarmResetBody", {}, {"ok? Press OK to send Warm Reset to PUT.", "port 1: warm reset",
                                              "port 3: warm reset"}},
        MemberCase{"Link_ExitU3ByResetBody", {}, {"ok? Press OK to send the PUT link to U3.", "port 1: suspend",
                                                  "port 3: suspend", kReset, "port 1: reset", "port 3: reset"}},
        MemberCase{"Link_ExitComplianceModeBody", {true},
                   {"ask Does this DUT implement the Compliance Mode errata? [Yes/No]", "port 1: set 5 10",
                    "port 3: set 5 10", kReset, "port 1: warm reset", "port 3: warm reset"}},
        // "No": straight to the reset prompt.
        MemberCase{"Link_ExitComplianceModeBody", {false},
                   {"ask Does this DUT implement the Compliance Mode errata? [Yes/No]", kReset, "port 1: warm reset",
                    "port 3: warm reset"}}));

// The member table holds the seven command bodies, in the order of the
// module's table, and nothing else.
TEST(CommandBodies, TheMemberTableHoldsTheSevenBodies) {
  Lines bodies;
  // Building a std::string from a null pointer is undefined, so a member without a body is shown
  // as "(none)" and fails the comparison readably.
  for (const CommandMember& m : CommandMembers()) bodies.push_back(m.body != nullptr ? m.body : "(none)");
  EXPECT_EQ(bodies, (Lines{"Link_U1InitiationBody", "Link_U2InitiationBody", "Link_PmLcTimerBody", "Link_HotResetBody",
                           "Link_ExitComplianceModeBody", "Link_ExitU3ByResetBody", "Link_WarmResetBody"}));
}

TEST(CommandBodies, TheLinesOfTheU1Body) {
  FakeRig rig;
  ThreeRoots(rig);
  // The key carries no value, so it fails both "set 23 127" and "set 23 0" on port 3. The body
  // logs the first failure, still goes on to the clearing step, and returns the code of the last
  // command, which is port 3's failed clear.
  rig.roots[2]->fail["set 23"] = kStall;
  EXPECT_EQ(RunCommandBody(rig, MemberOf("Link_U1InitiationBody")), kStall) << "the last command failed";
  EXPECT_EQ(rig.Lines(),
            (Lines{"I Setting the parent port of the device to initiate the Link State U1 with 127us timeout.\n",
                   "I Sending SetPortFeature() to port#1\n", "I Sending SetPortFeature() to port#3\n",
                   "A Setting port#3 to initiate the Link State U1 failed:  STALL\n",
                   "I Sending SetPortFeature() to port#1\n", "I Sending SetPortFeature() to port#3\n",
                   "A Clearing U1 timer on port#3 failed:  STALL\n"}));
}

TEST(CommandBodies, AFailedEarlierPortStaysALineWhenTheLastCommandWorked) {
  FakeRig rig;
  ThreeRoots(rig);
  // Same kind of failure, now on port 1: both steps fail there, but port 3 is served after it each
  // time and its success makes the result 0.
  rig.roots[0]->fail["set 24"] = kStall;
  EXPECT_EQ(RunCommandBody(rig, MemberOf("Link_U2InitiationBody")), 0);
  EXPECT_TRUE(rig.Has("A Setting port#1 to initiate the Link State U2 failed:  STALL\n"));
  EXPECT_TRUE(rig.Has("A Clearing U2 timer on port#1 failed:  STALL\n"));
}

// A body that stops at its first failure. line is the last log line without its "A " prefix, and
// secondPrompt tells whether the body got as far as its second step.
struct StopCase {
  const char* body;
  const char* failing;  // the failing action on port 1
  std::vector<bool> answers;
  Lines actions;
  const char* line;
  bool secondPrompt;
};

class StopTable : public testing::TestWithParam<StopCase> {};

TEST_P(StopTable, AFailureEndsTheBodyWithItsCode) {
  const StopCase& c = GetParam();
  FakeRig rig;
  ThreeRoots(rig);
  rig.answers.assign(c.answers.begin(), c.answers.end());
  // Only port 1 fails, so any later action on port 3 in the same step would show that the body did
  // not stop.
  rig.roots[0]->fail[c.failing] = kStall;
  EXPECT_EQ(RunCommandBody(rig, MemberOf(c.body)), kStall);
  EXPECT_EQ(rig.Actions(), c.actions);
  EXPECT_EQ(rig.Lines().back(), std::string("A ") + c.line);
  // Either text counts, since the second step of these bodies is a reset or a clearing of the
  // timeouts, depending on the body.
  EXPECT_EQ(rig.Has("ok? Press OK to send Reset to PUT.") || rig.Has("ok? Press OK to clear U1/U2 registers."),
            c.secondPrompt);
}

// In the last row both suspends succeed, the reset prompt appears, and port 1's reset fails: port
// 3 gets no reset, and secondPrompt is true. In the "suspend" row the body ends at port 1, before
// that prompt. The compliance row answered "no" skips the first step, so its failing warm reset
// already lies behind the prompt.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopTable,
    testing::Values(
        StopCase{"Link_PmLcTimerBody", "set 23", {}, {"port 1: set 23 127"},
                 "Setting the parent port of the device to initiate the Link State U1 failed\n", false},
        StopCase{"Link_ExitComplianceModeBody", "set 5", {true}, {"port 1: set 5 10"},
                 "SetPortFeature(COMPLIANCE_MODE) failed.\n", false},
        StopCase{"Link_ExitComplianceModeBody", "warm reset", {false}, {"port 1: warm reset"},
                 "Resetting the parent port of the device failed.\n", true},
        StopCase{"Link_ExitU3ByResetBody", "suspend", {}, {"port 1: suspend"},
                 "Suspending the parent port of the device failed.\n", false},
        StopCase{"Link_ExitU3ByResetBody", "reset", {}, {"port 1: suspend", "port 3: suspend", "port 1: reset"},
                 "Resetting the parent port of the device failed.\n", true}));

TEST(CommandBodies, ResetsLogNothingOnFailureAndOnlyTheLastPortCounts) {
  FakeRig rig;
  ThreeRoots(rig);
  // Port 1's stall leaves no trace: no line is logged, and port 3's success overwrites its code.
  rig.roots[0]->fail["reset"] = kStall;
  EXPECT_EQ(RunCommandBody(rig, MemberOf("Link_HotResetBody")), 0);
  EXPECT_EQ(rig.Lines(), Lines{"I Setting the parent port of the device to initiate PORT_RESET.\n"});
  // Port 3 is the last port served, so here the stall becomes the result.
  rig.roots[2]->fail["warm reset"] = kStall;
  EXPECT_EQ(RunCommandBody(rig, MemberOf("Link_WarmResetBody")), kStall);
}

TEST(CommandBodies, WithoutSuperSpeedPortsTheStartingCodeStays) {
  FakeRig rig;
  // A USB 2 port is skipped by the command bodies, so no command runs to change the initial 0.
  Attached(rig.AddRoot(false));
  EXPECT_EQ(RunCommandBody(rig, MemberOf("Link_WarmResetBody")), 0);
  EXPECT_TRUE(rig.Actions().empty());
}

TEST(CommandBodies, ANonHubDeviceGivesNoPortAndTheReadsCode) {
  FakeRig rig;
  ThreeRoots(rig);
  // device without deviceHub: the three attached root ports are not used as a fallback, and the
  // code of the failed hub descriptor read becomes the result.
  rig.device = true;
  rig.hubDescriptorCode = kStall;
  EXPECT_EQ(RunCommandBody(rig, MemberOf("Link_HotResetBody")), kStall);
  EXPECT_TRUE(rig.Actions().empty());
  EXPECT_TRUE(rig.Has("E Couldn't get hub descriptor."));
  FakeRig none;
  none.host = false;
  EXPECT_EQ(RunCommandBody(none, MemberOf("Link_HotResetBody")), kNoHostController);
  EXPECT_EQ(none.events, Lines{"E Cannot find host controller object\n"});
}

// ---------------------------------------------------------------- Type-C source helpers

TEST(SourceSuspend, SuspendsAttachedPortsResetsThemAndAsksAgain) {
  FakeRig rig;
  Attached(rig.AddRoot(true));
  // Empty, so it is skipped with a line. Port 3 is USB 2 and attached, and it is suspended and
  // reset like the SuperSpeed port, unlike in the command bodies.
  rig.AddRoot(false);
  Attached(rig.AddRoot(false));
  // A failed reset is only logged: the body still returns 0 and offers the next cycle, whereas a
  // failed suspend ends it.
  rig.roots[2]->fail["reset"] = kStall;
  // "Yes" then "no" gives two full cycles. In each, all suspends come before the first reset.
  rig.answers = {true, false};
  EXPECT_EQ(TypeC_SourceSuspendCycles(rig), 0);
  EXPECT_EQ(rig.Actions(), (Lines{"port 1: suspend", "port 3: suspend", "port 1: reset", "port 3: reset",
                                  "port 1: suspend", "port 3: suspend", "port 1: reset", "port 3: reset"}));
  EXPECT_TRUE(rig.Has("I Suspending host SS port#1\n"));
  EXPECT_TRUE(rig.Has("I Skipping host 2.0 port#2\n"));
  EXPECT_TRUE(rig.Has("I Resetting host 2.0 port#3\n"));
  EXPECT_TRUE(rig.Has("A Port reset fails 0x80000004\n"));
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "collect hubs"), 2) << "the hubs collected every cycle";
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(),
                       "ask Do you want to do another Suspend/Resume cycle? [yes/no]"),
            2);
}

TEST(SourceSuspend, NoAttachedPortShowsNoResetPrompt) {
  FakeRig rig;
  rig.AddRoot(true);
  EXPECT_EQ(TypeC_SourceSuspendCycles(rig), 0);
  EXPECT_FALSE(rig.Has("ok? Press OK to send Reset to PUT."));
  const Lines lines = rig.Lines();
  // The last three lines are read by counting back from the end; with fewer lines the unsigned
  // subtraction would wrap to a huge index.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "I Skipping host SS port#1\n");
  EXPECT_EQ(lines[lines.size() - 2], "I \n");
  EXPECT_EQ(lines.back(), "I \n\n");
}

// The scope comes first, with its line (and its question when hubs are
// known); only then is the missing controller named, before any prompt.
TEST(SourceSuspend, WithoutAControllerTheScopeComesBeforeTheErrorAndNothingElseIsAsked) {
  FakeRig rig;
  rig.host = false;
  // The port is there to show that it gets no attention: the exact event list holds no prompt and
  // no action.
  rig.AddRoot(true);
  EXPECT_EQ(TypeC_SourceSuspendCycles(rig), kNoHostController);
  EXPECT_EQ(rig.events, (Lines{"collect hubs", "I Testing host downstream ports.  No hubs are attached.  ",
                               "E Cannot find host controller object\n"}));
  FakeRig withHub;
  withHub.host = false;
  // A known hub brings up the question of which ports to test; with none, as above, the scope is
  // settled without asking.
  withHub.AddHubPort(0, true);
  EXPECT_EQ(TypeC_ContinuousGetDescriptor(withHub, 0), kNoHostController);
  // ASSERT protects the indexed reads below. The question is compared by its beginning only, since
  // more text may follow it.
  ASSERT_EQ(withHub.events.size(), 5u);
  EXPECT_EQ(withHub.events[0], "I Testing all port speeds.\n");
  EXPECT_EQ(withHub.events[2].rfind("select Select ports for USB Type-C Functional Helpers", 0), 0u);
  EXPECT_EQ(withHub.events[3], "I Testing host downstream ports.\n");
  EXPECT_EQ(withHub.events[4], "E Cannot find host controller object\n");
}

TEST(SourceSuspend, AFailedSuspendEndsAtOnceWithoutResets) {
  FakeRig rig;
  Attached(rig.AddRoot(true));
  Attached(rig.AddRoot(true));
  // Port 1 is already suspended when port 2 fails, and even so no reset is sent and the waiting
  // "yes" is never asked for.
  rig.roots[1]->fail["suspend"] = kStall;
  rig.answers = {true};
  EXPECT_EQ(TypeC_SourceSuspendCycles(rig), kStall);
  EXPECT_EQ(rig.Actions(), (Lines{"port 1: suspend", "port 2: suspend"}));
  EXPECT_EQ(rig.Lines().back(), "A Suspending the host SS port#2 failed.\n");
}

TEST(ContinuousGetDescriptor, SendsUntilTheOkAndIdlePassesWaitInsteadOfSpinning) {
  FakeRig rig;
  Attached(rig.AddRoot(true));
  // Two waits end without the operator's OK and the third brings it, so there are three passes
  // with one request each.
  rig.waitsBeforeOk = 2;
  TypeC_ContinuousGetDescriptor(rig, 0);
  EXPECT_EQ(rig.Actions(), (Lines{"port 1: descriptor", "port 1: descriptor", "port 1: descriptor"}));
  // A wait of 0 only looks whether OK was pressed. The pause after a request comes from the
  // separate "sleep 45".
  EXPECT_EQ(rig.waits, (std::vector<uint32_t>{0, 0, 0})) << "a pass that sent polls";
  EXPECT_LT(IndexOf(rig, "port 1: descriptor"), IndexOf(rig, "sleep 45"));

  FakeRig idle;
  idle.AddRoot(true);
  // Three waits without OK and a fourth with it make four passes. The exact list of lines below
  // shows that the port count and "No ports found" are logged once, not on every pass.
  idle.waitsBeforeOk = 3;
  TypeC_ContinuousGetDescriptor(idle, 3);
  EXPECT_EQ(idle.waits, (std::vector<uint32_t>{kIdlePassWaitMs, kIdlePassWaitMs, kIdlePassWaitMs, kIdlePassWaitMs}));
  EXPECT_EQ(idle.Lines(), (Lines{"I Testing SS ports only.\n", "I Testing host downstream ports.  No hubs are attached.  ",
                                 "I Iterating through 0 host ports.\n", "I No ports found to test.\n"}));
  // The wait for the OK is closed as the very last step, after all passes are done.
  EXPECT_EQ(idle.events.back(), "event ended");
}

TEST(ContinuousGetDescriptor, PortsThatCannotCarryARequestSayWhy) {
  FakeRig rig;
  // Two ports on hub 0 and one on hub 1 make the "3  ports on 2 hubs". Numbering starts again on
  // each hub, so the USB 2 port is port #1 as well.
  FakePort& notEnabled = rig.AddHubPort(0, true);
  notEnabled.holds[selector::kConnection] = true;
  FakePort& u1 = rig.AddHubPort(0, true);
  u1.holds[selector::kConnection] = u1.holds[selector::kEnable] = true;
  // 0x223 shifted right by 5 is 0x11, whose low four bits are 1: the state named in the expected
  // line.
  u1.status = 0x00000223u;  // link state 1
  FakePort& usb2 = rig.AddHubPort(1, false);
  usb2.holds[selector::kConnection] = true;  // not enabled: reset first
  // Chooses the hubs' ports; the default selection leads to the host's own ports.
  rig.selection = 1;
  TypeC_ContinuousGetDescriptor(rig, 0);
  EXPECT_TRUE(rig.Has("I Iterating through 3  ports on 2 hubs.\n"));
  EXPECT_TRUE(rig.Has("I Not testing hub port #1 because port is not enabled, even though it is connected.\n"));
  EXPECT_TRUE(rig.Has("I Not testing SS port 2 because link state is not U0 (state1)."));
  EXPECT_TRUE(rig.Has("I Resetting port#1\n"));
  // The pause after the reset gives the USB 2 port time to come back before its request is sent.
  EXPECT_LT(IndexOf(rig, "port 1: reset"), IndexOf(rig, "sleep 200"));
  EXPECT_TRUE(rig.Has("I Sending GetDescriptor on 2.0 hub port #1.\n"));
}

// A pass over SuperSpeed ports that are connected but cannot carry a request
// (not enabled, or a link not in U0) sent nothing: it waits as an idle pass
// does, touches no port (a SuperSpeed port is never given a USB 2 reset) and
// says that there were ports to test.
struct SilentPortCase {
  const char* name;
  bool enabled;
  uint32_t status;
  const char* line;
};

class ContinuousSilentPort : public testing::TestWithParam<SilentPortCase> {};

TEST_P(ContinuousSilentPort, ThePassWaitsAsAnIdleOne) {
  const SilentPortCase& c = GetParam();
  FakeRig rig;
  FakePort& port = rig.AddRoot(true);
  port.holds[selector::kConnection] = true;
  port.holds[selector::kEnable] = c.enabled;
  port.status = c.status;
  // One pass is enough: the OK comes with the first wait, which is why waits holds a single entry.
  TypeC_ContinuousGetDescriptor(rig, 0);
  EXPECT_TRUE(rig.Has(c.line)) << testing::PrintToString(rig.Lines());
  EXPECT_TRUE(rig.Actions().empty()) << testing::PrintToString(rig.Actions());
  EXPECT_EQ(rig.waits, std::vector<uint32_t>{kIdlePassWaitMs}) << "the pass sent nothing";
  // The port has a device, so the message for an empty set of ports would be untrue here, although
  // the pass waits just as long.
  EXPECT_FALSE(rig.Has("I No ports found to test.\n"));
}

// 0x243 shifted right by 5 is 0x12, whose low four bits give link state 2. The first row stops at
// the enable check, so its status of 0 does not matter.
INSTANTIATE_TEST_SUITE_P(
    Ports, ContinuousSilentPort,
    testing::Values(
        SilentPortCase{"NotEnabled", false, 0, "I Not testing host port #1 because port is not enabled, even though it is connected.\n"},
        SilentPortCase{"LinkInU2", true, 0x00000243u, "I Not testing SS port 1 because link state is not U0 (state2)."}),
    [](const testing::TestParamInfo<SilentPortCase>& info) { return std::string(info.param.name); });

TEST(ContinuousGetDescriptor, PortsWithoutADeviceAreNeitherResetNorCounted) {
  FakeRig rig;
  // An empty USB 2 port is not enabled either; the connection is checked before the reset, so it
  // gets none.
  rig.AddRoot(false);
  rig.AddRoot(true);
  TypeC_ContinuousGetDescriptor(rig, 0);
  EXPECT_TRUE(rig.Actions().empty());
  EXPECT_EQ(rig.waits, std::vector<uint32_t>{kIdlePassWaitMs});
}

TEST(ContinuousGetDescriptor, AUsb2PortThatLeavesAtItsResetGetsNoRequest) {
  FakeRig rig;
  FakePort& usb2 = rig.AddRoot(false);
  usb2.holds[selector::kConnection] = true;  // attached, not enabled
  // Runs after an action on the port and drops the connection once the reset is done, so the body
  // has to look at the port again before sending.
  usb2.after = [](FakePort& port, const std::string& what) {
    if (what == "reset") port.holds[selector::kConnection] = false;
  };
  TypeC_ContinuousGetDescriptor(rig, 0);
  EXPECT_TRUE(rig.Has("I Resetting port#1\n"));
  EXPECT_EQ(rig.Actions(), Lines{"port 1: reset"});
  // A reset alone does not count as sending: the pass waits the idle time.
  EXPECT_EQ(rig.waits, std::vector<uint32_t>{kIdlePassWaitMs}) << "the pass sent nothing";
}

TEST(ContinuousGetDescriptor, OnlyAFailedRequestLogsTheWarning) {
  FakeRig rig;
  Attached(rig.AddRoot(true));
  Attached(rig.AddRoot(true));
  // Port 1 succeeds and port 2 stalls in the same pass, so exactly one warning shows that a
  // success logs none.
  rig.roots[1]->fail["descriptor"] = kStall;
  TypeC_ContinuousGetDescriptor(rig, 1);
  Lines warnings;
  for (const std::string& line : rig.Lines())
    if (line.find("GetDescriptor failed") != std::string::npos) warnings.push_back(line);
  EXPECT_EQ(warnings, Lines{"I Warning - GetDescriptor failed with error STALL (80000004)\n"});
}

TEST(ContinuousGetDescriptor, AnInactiveRootPortIsWarmResetBeforeItsRequest) {
  FakeRig rig;
  FakePort& port = rig.AddRoot(true);
  Attached(port);
  // The same Inactive status as in the GetDescriptor passes test: the reset write has to come
  // before the request in this body too.
  port.status = 0x004202C1u;
  TypeC_ContinuousGetDescriptor(rig, 0);
  EXPECT_LT(IndexOf(rig, "port 1: write 0x804202c1"), IndexOf(rig, "port 1: descriptor"));
}

TEST(ContinuousGetDescriptor, ASuspendedUsb2PortIsPassedOver) {
  FakeRig rig;
  FakePort& usb2 = rig.AddRoot(false);
  Attached(usb2);
  // Attached and enabled but suspended: the port gets neither a request nor a reset, only its
  // line.
  usb2.holds[selector::kSuspend] = true;
  TypeC_ContinuousGetDescriptor(rig, 2);
  EXPECT_TRUE(rig.Has("I Not testing 2.0 port #1 because port is suspended.\n"));
  EXPECT_TRUE(rig.Actions().empty());
}

}  // namespace
