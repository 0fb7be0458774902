// The test runner on the simulated controller: what a body's return or
// exception becomes, the host state a body sees, the checks before a body
// runs and the two failures that may leave the guarded body.
#include "rig_fixture.h"

#include <hostctl/controller_command_tests.h>
#include <hostctl/logging.h>
#include <hostctl/port_masks.h>
#include <hostctl/runner.h>

#include <benchcore/UserInput.h>

#include <platform/thread.h>

#include <stdexcept>

namespace hostctltest {
namespace {

class CountingInput : public CUserInput {
 public:
  using CUserInput::DisplayInfoToUser;
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*, WINDOW_ARGS*) override {
    return 0;
  }
  RETURN_CODE TerminateDialog() override {
    ++terminated;
    return 0;
  }
  using CUserInput::GetMultipleSelectionsFromList;
  RETURN_CODE GetMultipleSelectionsFromList(const char16_t* prompt, const PromptItems* items,
                                            PromptSelections** selections, uint32_t, CTUGuiEvent*,
                                            WINDOW_ARGS*) override {
    asked = prompt;
    listed = items ? items->size() : 0;
    *selections = &answer;
    return 0;
  }
  int terminated = 0;
  std::u16string asked;
  size_t listed = 0;
  PromptSelections answer;
};

// What the body saw, for the case to check.
struct BodyRecord {
  int calls = 0;
  HOST_CONTROLLER_STATE* state = nullptr;
  void* argument = nullptr;
};
BodyRecord g_body;

void Note(void* argument) {
  ++g_body.calls;
  g_body.argument = argument;
  g_body.state = CurrentSuite() ? CurrentSuite()->hostState : nullptr;
  if (g_body.state != nullptr) HostInitialize(*g_body.state);  // something for the teardown to free and stop
}

class RunnerTest : public RigFixture {
 protected:
  void SetUp() override {
    RigFixture::SetUp();
    Prepare();
  }
  void Prepare() {
    input = new CountingInput;
    suite->UserInputSlot() = input;
    suite->BindLoggerAndInput();
    state.reset();  // the runner makes its own
    suite->hostState = nullptr;
    g_body = {};
  }
  bool Halted() { return (CXHCITestSuite::ReadRegister32(kOperationalSpace, 0x04) & 1u) != 0; }
  CountingInput* input = nullptr;
};

struct BodyCase {
  const char* name;
  XhciTestBody body;
  TEST_STATUS status;  // what the guarded runner returns
  const char* line;    // the line written for what left the body, or null
  TEST_STATUS lineLevel;
  const char* failureLine = nullptr;  // the one failure line written before the runner's, or null
};

class GuardedBodyTest : public RunnerTest, public testing::WithParamInterface<BodyCase> {};

TEST_P(GuardedBodyTest, TheBodysWayOutBecomesItsStatus) {
  const BodyCase& c = GetParam();
  int argument = 0;
  EXPECT_EQ(RunTestBodyGuarded(suite.get(), c.body, &argument), c.status);
  EXPECT_EQ(g_body.calls, 1);
  EXPECT_EQ(g_body.argument, &argument);
  EXPECT_NE(g_body.state, nullptr) << "a host state while the body runs";
  EXPECT_EQ(suite->hostState, nullptr) << "and none after it";
  EXPECT_TRUE(Halted()) << "the teardown stopped the controller";
  if (c.line != nullptr) { EXPECT_TRUE(HasLine(c.line, c.lineLevel)) << log->All(); }
  if (c.failureLine != nullptr) { EXPECT_TRUE(HasLine(c.failureLine, kLevelFail)) << log->All(); }
  size_t failureLines = 0;
  for (const auto& line : log->lines) failureLines += (line.status & 0xC0000000u) != 0;
  const size_t written = (c.line != nullptr && (c.lineLevel & 0xC0000000u) != 0) + (c.failureLine != nullptr);
  EXPECT_EQ(failureLines, written) << log->All();
  // A line of no text is not written, but its status is the logged test's.
  if (c.line == nullptr) {
    EXPECT_EQ(suite->TestStatus() & 0xC0000000u, c.status & 0xC0000000u) << std::hex << suite->TestStatus();
  }
  EXPECT_TRUE(bench->Controller(0).DmaFaults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardedBodyTest,
    testing::Values(
        BodyCase{"Returns1", [](void* a) -> TEST_STATUS { Note(a); return 1; }, 1, nullptr, 0},
        BodyCase{"ReturnsAWarning", [](void* a) -> TEST_STATUS { Note(a); return 0x08000000u; }, 0x08000001u,
                 nullptr, 0},
        // A failure logged its own line before the throw: the runner's line
        // is empty and carries the combined status.
        BodyCase{"ThrowsAbort", [](void* a) -> TEST_STATUS { Note(a); throw CXHCITestException(0x40000000u); },
                 0x40000001u, nullptr, 0},
        BodyCase{"ThrowsFail", [](void* a) -> TEST_STATUS { Note(a); throw CXHCITestException(0x80000000u); },
                 0x80000001u, nullptr, 0},
        BodyCase{"AnUnmetCheck",
                 [](void* a) -> TEST_STATUS {
                   Note(a);
                   ThrowUnless(false);
                   return 1;
                 },
                 0x80000001u, nullptr, 0},
        BodyCase{"AFailureWithItsMessage",
                 [](void* a) -> TEST_STATUS {
                   Note(a);
                   FailUnless(false, "The port vanished.");
                   return 1;
                 },
                 0x80000001u, nullptr, 0, "The port vanished.\n"},
        BodyCase{"ThrowsAStandardError",
                 [](void* a) -> TEST_STATUS { Note(a); throw std::runtime_error("ring gone"); }, 0x80000001u,
                 "std::exception - ring gone\n", kLevelFail},
        BodyCase{"ThrowsSomethingElse", [](void* a) -> TEST_STATUS { Note(a); throw 42; }, 0x80000001u,
                 "UNKNOWN EXCEPTION.\n", kLevelError}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, TheHostStateCarriesTheFlagsOfThisController) {
  Start("\"csz\": 1, \"ac64\": 0");
  Prepare();
  RunTestBodyGuarded(
      suite.get(),
      [](void*) -> TEST_STATUS {
        HOST_CONTROLLER_STATE* s = CurrentSuite()->hostState;
        EXPECT_TRUE(s->csz);
        EXPECT_FALSE(s->ac64);
        EXPECT_EQ(s->interrupters[0], nullptr) << "the tables start empty";
        return 1;
      },
      nullptr);
}

TEST_F(RunnerTest, ALoggedTestAroundTheBody) {
  const TEST_STATUS status = RunXhciTest(suite.get(), "TD.0.00 Runner Test", [](void* a) -> TEST_STATUS {
    Note(a);
    return 1;
  }, nullptr);
  EXPECT_EQ(status & 0xC0000000u, 0u);
  EXPECT_EQ(g_body.calls, 1);
  EXPECT_EQ(input->DialogHeader(), u"TD.0.00 Runner Test");
  EXPECT_GE(input->terminated, 1) << "open prompts closed";
  EXPECT_NE(log->All().find("Host VID=0x7a5c PID=0x1 Revision="), std::string::npos) << log->All();
  EXPECT_EQ(log->All().find("Incorrect driver version"), std::string::npos);
}

// The test's prompts are closed as it starts (the helper's start of a test)
// and once more as it ends, however it ends: after the body, and after a
// failure outside it (no body to run), whose message is then the test's
// failure line.
TEST_F(RunnerTest, TheTestsPromptsAreClosedAtItsStartAndAtItsEnd) {
  RunXhciTest(suite.get(), "TD.0.00 Runner Test", [](void* a) -> TEST_STATUS {
    Note(a);
    return 1;
  }, nullptr);
  EXPECT_EQ(input->terminated, 2);
}

// A failure outside the body goes on to the caller of the export (the
// engine ends the test); the prompts are closed on the way.
TEST_F(RunnerTest, AFailureOutsideTheBodyGoesOnToTheCaller) {
  EXPECT_EQ(Thrown([&] { RunXhciTest(suite.get(), "TD.0.00 Runner Test", nullptr, nullptr); }), kLevelFail);
  EXPECT_EQ(g_body.calls, 0);
  EXPECT_EQ(input->terminated, 1);
}

TEST_F(RunnerTest, AnAbortingBodyEndsTheLoggedTestWithItsStatus) {
  const TEST_STATUS status = RunXhciTest(suite.get(), "TD.0.00 Runner Test", [](void* a) -> TEST_STATUS {
    Note(a);
    throw CXHCITestException(0x40000000u);
  }, nullptr);
  EXPECT_NE(status & 0xC0000000u, 0u) << "the logged test did not pass";
  EXPECT_EQ(suite->hostState, nullptr);
}

TEST_F(RunnerTest, WithoutTestServicesNothingStartsOrRuns) {
  std::unique_ptr<CXhciTestServices> old(suite->XhciServices());
  suite->AdoptTestServices(nullptr);
  log->lines.clear();
  const TEST_STATUS status = RunXhciTest(suite.get(), "TD.0.00 Runner Test", [](void* a) -> TEST_STATUS {
    Note(a);
    return 1;
  }, nullptr);
  EXPECT_EQ(status, 0x40000001u);
  EXPECT_EQ(g_body.calls, 0);
  EXPECT_TRUE(input->DialogHeader().empty()) << "no test was started";
  EXPECT_EQ(RunXhciTest(nullptr, "TD.0.00 Runner Test", [](void*) -> TEST_STATUS { return 1; }, nullptr), 0x40000001u);
}

TEST_F(RunnerTest, ADriverOfAnotherVersionIsNamedAndTheBodyRunsAllTheSame) {
  Start("", "\"driverVersion\": \"0x01000401\",");
  Prepare();
  EXPECT_EQ(RunTestBodyGuarded(suite.get(), [](void* a) -> TEST_STATUS { Note(a); return 1; }, nullptr), 1u);
  EXPECT_EQ(g_body.calls, 1);
  EXPECT_TRUE(HasLine("Incorrect driver version 01.00.04.01.  Expecting 01.00.04.00.  Please update compliance "
                      "driver.\n",
                      kLevelAbort))
      << log->All();
}

TEST_F(RunnerTest, AControllerThatDoesNotHaltAfterTheBodyFailsOnToTheCaller) {
  Start("\"haltLatencyUs\": 2000000");
  Prepare();
  const XhciTestBody running = [](void*) -> TEST_STATUS {
    CXHCITestSuite::WriteRegister32(kOperationalSpace, 0, 1);
    kx::platform::SleepMs(3000);
    return 1;
  };
  EXPECT_EQ(Thrown([&] { RunTestBodyGuarded(suite.get(), running, nullptr); }), kLevelFail);
  EXPECT_TRUE(HasLine("StopHC timeout.\n", kLevelError));
  EXPECT_EQ(suite->hostState, nullptr);
  kx::platform::SleepMs(3000);  // halted by now
  log->lines.clear();
  const int closedBefore = input->terminated;
  // The failure goes on to the caller of the export, which ends the test.
  EXPECT_EQ(Thrown([&] { RunXhciTest(suite.get(), "TD.0.00 Runner Test", running, nullptr); }), kLevelFail);
  EXPECT_TRUE(HasLine("StopHC timeout.\n", kLevelError));
  EXPECT_GT(input->terminated, closedBefore) << "prompts closed on the way out";
}

// The suite's hub step on a stack that is not the xHCI test stack: the
// refusal leaves the guard and is not made a status.
TEST_F(RunnerTest, TheHubStepOnAnotherStackFailsOnToTheCaller) {
  std::unique_ptr<CXhciTestServices> old(suite->XhciServices());
  suite->AdoptTestServices(new CXhciTestServices);  // no interface at all
  iface = nullptr;
  log->lines.clear();
  EXPECT_EQ(Thrown([&] { XHCI_InitializeHubMasks(suite.get()); }), kLevelFail);
  EXPECT_TRUE(HasLine("TS_STACK must be TS_KORRIN_XHCI_TEST.\n", kLevelError)) << log->All();
}

TEST_F(RunnerTest, AStackThatIsNotTheXhciTestStackFailsOnToTheCaller) {
  std::unique_ptr<CXhciTestServices> old(suite->XhciServices());
  suite->AdoptTestServices(new CXhciTestServices);  // no interface at all
  iface = nullptr;
  log->lines.clear();
  EXPECT_EQ(Thrown([&] {
              RunXhciTest(suite.get(), "TD.0.00 Runner Test", [](void* a) -> TEST_STATUS {
                Note(a);
                return 1;
              }, nullptr);
            }),
            kLevelFail);
  EXPECT_EQ(g_body.calls, 0);
  EXPECT_TRUE(HasLine("TS_STACK must be TS_KORRIN_XHCI_TEST.\n", kLevelError)) << log->All();
}

// The services answer only the thread that made them: made on another
// thread, they refuse to select the controller.
TEST_F(RunnerTest, AControllerThatCannotBeSelectedSkipsTheBody) {
  std::unique_ptr<CXhciTestServices> old(suite->XhciServices());
  RecordingServices* services = nullptr;
  kx::platform::Thread maker("services maker", [&] {
    services = new RecordingServices;
    iface = services->Build(handles.get());
  });
  maker.Join();
  suite->AdoptTestServices(services);
  log->lines.clear();
  const TEST_STATUS status = RunTestBodyGuarded(suite.get(), [](void* a) -> TEST_STATUS { Note(a); return 1; }, nullptr);
  EXPECT_EQ(status & TEST_STATUS_SUCCESS, TEST_STATUS_SUCCESS);
  EXPECT_EQ(g_body.calls, 0);
  EXPECT_TRUE(HasLine("Failed to select host controller.\n", kLevelError)) << log->All();
}

TEST_F(RunnerTest, TheRootPortQuestionNeedsASuite) {
  SetCurrentSuite(nullptr);
  uint32_t mask = 7;
  EXPECT_EQ(AskUserInaccessibleRootPorts(&mask), 0x80000000u);
  EXPECT_EQ(mask, 7u);
  SetCurrentSuite(suite.get());
}

// The operator's answer to the root-port question reaches the suite start's
// mask and the suite; indexes are taken modulo 32.
TEST_F(RunnerTest, TheRootPortAnswerReachesTheMaskAndTheSuite) {
  input->answer = {0, 33};
  uint32_t mask = 0xFFFFFFFFu;
  const TEST_STATUS status = RunTestBodyGuarded(suite.get(), AskUserInaccessibleRootPorts, &mask);
  EXPECT_EQ(status & 0xC0000000u, 0u);
  EXPECT_EQ(input->asked, u"Select user inaccessible host ports (ie. ports without connectors)");
  EXPECT_EQ(input->listed, 2u) << "one item per root port";
  EXPECT_EQ(mask, 0x3u);
  EXPECT_EQ(suite->inaccessibleRootPorts, 0x3u);
  EXPECT_TRUE(HasLine("User declared inaccessible root ports as 0x00000003\n", kLevelInfo));
  EXPECT_TRUE(HasLine("Device Removable bits for root ports 0x00000000\n", kLevelInfo));
  EXPECT_TRUE(HasLine("Warning - host port non-removable bits do not match user description\n", kLevelWarning));
}

// Change bits are cleared without disabling the port; Device Removable and
// the connection are read after that. Without a mask the suite's still gets it.
TEST_F(RunnerTest, TheRootPortQuestionClearsChangesAndKeepsThePortEnabled) {
  StartBench(R"({
    "controllers": [ { "ports": [ { "protocol": "usb2", "device": "fs" }, { "protocol": "usb2", "nonRemovable": true },
                                  { "protocol": "usb3" } ] } ],
    "devices": { "fs": { "speed": "FS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 61 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })");
  Prepare();
  // The runner hands the controller over afresh: the port is reset in the body.
  static uint32_t before = 0;
  input->answer = {1};
  RunTestBodyGuarded(
      suite.get(),
      [](void* mask) -> TEST_STATUS {
        CXHCITestSuite::WriteRegister32(kOperationalSpace, 0x400, (1u << 9) | (1u << 4));  // PP, PR
        kx::platform::SleepMs(100);
        before = CXHCITestSuite::ReadRegister32(kOperationalSpace, 0x400);
        AskUserInaccessibleRootPorts(mask);
        return 1;
      },
      nullptr);
  ASSERT_EQ(before & 0x3u, 0x3u) << "connected and enabled";
  ASSERT_NE(before & (1u << 17), 0u) << "CSC";
  ASSERT_NE(before & (1u << 21), 0u) << "PRC";
  const uint32_t after = CXHCITestSuite::ReadRegister32(kOperationalSpace, 0x400);
  EXPECT_EQ(after & 0x3u, 0x3u) << "still enabled";
  EXPECT_EQ(after & (0x7Fu << 17), 0u) << "changes cleared";
  EXPECT_EQ(input->listed, 3u);
  EXPECT_EQ(suite->inaccessibleRootPorts, 0x2u);
  EXPECT_TRUE(HasLine("Device Removable bits for root ports 0x00000002\n", kLevelInfo));
  EXPECT_FALSE(HasLine("Warning - host port non-removable bits do not match user description\n"));
}

// A port-walk export without the walk's flags or last port fails before
// it asks for anything, and the walk ends.
TEST_F(RunnerTest, AForceHeaderWalkWithoutItsStateFails) {
  uint8_t flags = 1;
  uint32_t lastPort = 0;
  EXPECT_EQ(TD_4_12_ForceHeaderCommandTest(suite.get(), nullptr, &lastPort) & 0xC0000000u, 0x80000000u);
  EXPECT_EQ(TD_4_12_ForceHeaderCommandTest(suite.get(), &flags, nullptr) & 0xC0000000u, 0x80000000u);
  EXPECT_EQ(flags, 0) << "the walk ends";
  EXPECT_TRUE(input->asked.empty());
}

}  // namespace
}  // namespace hostctltest
