// The application state: defaults, texts, the release-build rule, the
// window-message filter and the one-run-at-a-time guard seen from a second
// process.
#include "registry_fixture.h"
#include "runtime_fixture.h"

#include <benchcore/AppState.h>
#include <benchcore/DUTInfo.h>
#include <benchcore/DebugConfig.h>
#include <benchcore/IniArgs.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/WindowsMessage.h>
#include <corekit/exceptions.h>
#include <platform/event.h>
#include <platform/utf.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Exercises process-wide state reached through static calls, so the fixtures drop whatever an
// earlier test left, build a fresh record and remove it afterwards. What one process cannot
// observe about itself goes through RunSelf, which starts this same program again with a test
// filter and one environment variable, waits for it and returns its exit code. The probe tests are
// the child halves of those pairs: one leaves a trace file for its parent to read, the other
// answers through one of two exit codes. Window messages carry a counting deleter, which shows
// when the state gives up ownership of them.
class AppStateTest : public bctest::RegistryFixture {
 protected:
  void SetUp() override {
    // The registry fixture comes first because InitAppState reads the debug switches from the
    // registry. The cleanup before the init matters too: init keeps a record that already exists,
    // so values from an earlier test would survive.
    RegistryFixture::SetUp();
    CAppState::CleanupAppState();
    CAppState::InitAppState(APP_FAMILY_TARKEL);
  }
  void TearDown() override {
    CAppState::ClearMessageToFilter();
    CAppState::CleanupAppState();
    RegistryFixture::TearDown();
  }
};

TEST_F(AppStateTest, DefaultsRightAfterInit) {
  EXPECT_TRUE(CAppState::AppStateSet());
  EXPECT_EQ(CAppState::AppFamily(), APP_FAMILY_TARKEL);
  EXPECT_EQ(CAppState::GetRunType(), RUN_TYPE_COMPLIANCE);
  EXPECT_EQ(CAppState::GetPromptType(), PROMPT_TYPE_NONE);
  EXPECT_EQ(CAppState::KXLogVerbosityLevel(), KX_VERBOSITY_NORMAL);
  EXPECT_EQ(CAppState::KXMinimumDisplayUpdateTime(), 300u);
  EXPECT_EQ(CAppState::KXDisplayFrameRate(), 30u);
  EXPECT_FALSE(CAppState::InCertificationMode());
  EXPECT_FALSE(CAppState::GetDevelopmentMode());
  EXPECT_FALSE(CAppState::OnlyValidate());
  EXPECT_FALSE(CAppState::FunctionIsExecuting());
  EXPECT_FALSE(CAppState::SupportsPromptStateChange());
  // Some texts start as a non-null pointer to an empty string, others such as ProductType start as
  // null. Callers have to tell the two apart, and the ASSERT protects the dereference below.
  ASSERT_NE(CAppState::ApplicationName(), nullptr);
  EXPECT_EQ(*CAppState::ApplicationName(), "");
  ASSERT_NE(CAppState::AlternateTestName(), nullptr);
  EXPECT_EQ(*CAppState::AlternateTestName(), "");
  EXPECT_EQ(CAppState::AppTitle(), "");
  EXPECT_EQ(CAppState::ProductType(), nullptr);
  EXPECT_EQ(CAppState::HostControllerType(), nullptr);
  EXPECT_EQ(CAppState::ReportNamePart(), nullptr);
  ASSERT_NE(CAppState::DUTInfo(), nullptr);
  EXPECT_EQ(CAppState::DUTInfo()->TID(), u"");
  EXPECT_EQ(CAppState::DUTInfo()->Comments(), u"");
  EXPECT_FALSE(CAppState::HasIniArgs());
  // Missing ini arguments are reported by an exception and not by a null result, so HasIniArgs is
  // the question to ask first.
  EXPECT_THROW(CAppState::GetIniArgs(), KXRunTimeException);
  EXPECT_EQ(CAppState::Log(), nullptr);
  EXPECT_EQ(CAppState::UserInput(), nullptr);
  EXPECT_EQ(CAppState::TestSuiteLog(), nullptr);
  EXPECT_EQ(CAppState::CurrentTestLog(), nullptr);
  EXPECT_EQ(CAppState::MainWindowHandle(), nullptr);
  EXPECT_EQ(CAppState::CustomConfiguration(), nullptr);
  EXPECT_EQ(CAppState::MessageToFilter(), 0u);
  ASSERT_NE(CAppState::MessageFilterEvent(), nullptr);
  EXPECT_FALSE(CAppState::MessageFilterEvent()->IsSet());
  EXPECT_EQ(std::u16string(CAppState::InitialWorkingDirectory()),
            kx::platform::Utf8ToUtf16(std::filesystem::current_path().string()));
}

// Uses no fixture because it needs the state without a record, which AppStateTest would already
// have created. It therefore cleans up after itself.
TEST(AppStateLifeTest, WithoutARecordTheDisplayTimeIsZeroAndCleanupIsHarmless) {
  CAppState::CleanupAppState();
  CAppState::CleanupAppState();  // the second does nothing
  EXPECT_FALSE(CAppState::AppStateSet());
  // Without a record the setter has nowhere to store the 50: the getter gives 0, and the next init
  // starts from 300.
  CAppState::KXMinimumDisplayUpdateTime(50);
  EXPECT_EQ(CAppState::KXMinimumDisplayUpdateTime(), 0u);
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  EXPECT_EQ(CAppState::KXMinimumDisplayUpdateTime(), 300u);  // a fresh record, not the 50
  CAppState::KXMinimumDisplayUpdateTime(50);
  CAppState::InitAppState(APP_FAMILY_TARKEL);  // keeps the record
  EXPECT_EQ(CAppState::KXMinimumDisplayUpdateTime(), 50u);
  CAppState::CleanupAppState();
}

TEST_F(AppStateTest, VerbosityLevelsCompareAsUnsignedBytes) {
  const eKXLogVerbosity levels[] = {KX_VERBOSITY_QUIET,   KX_VERBOSITY_MINIMAL,    KX_VERBOSITY_LOW,
                                    KX_VERBOSITY_NORMAL,  KX_VERBOSITY_VERBOSE,    KX_VERBOSITY_DIAGNOSTIC,
                                    KX_VERBOSITY_INTERNAL};
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_INTERNAL);
  for (eKXLogVerbosity level : levels) EXPECT_TRUE(CAppState::IsLogVerbosityLevel(level)) << int(level);
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_NORMAL);
  for (eKXLogVerbosity level : levels) {
    // A level passes when it is not above the current one, so with NORMAL set, NORMAL itself still
    // passes and the levels above it do not.
    EXPECT_EQ(CAppState::IsLogVerbosityLevel(level), level <= KX_VERBOSITY_NORMAL) << int(level);
  }
}

TEST_F(AppStateTest, TextsAreCopiesAndReportNamePartsJoinWithNothingBetween) {
  std::string name = "USB3KX";
  CAppState::ApplicationName(name);
  name = "changed";
  EXPECT_EQ(*CAppState::ApplicationName(), "USB3KX");
  CAppState::ProductType("Tarkel");
  EXPECT_EQ(*CAppState::ProductType(), "Tarkel");
  CAppState::AppTitle("Title");
  // Guards against a setter that empties its own text before it has read an argument that may be
  // that same string.
  CAppState::AppTitle(CAppState::AppTitle());  // itself: unchanged
  EXPECT_EQ(CAppState::AppTitle(), "Title");

  CAppState::AppendReportNamePart(" - Passed");  // none yet: a copy
  EXPECT_EQ(*CAppState::ReportNamePart(), " - Passed");
  CAppState::AppendReportNamePart(" - DEBUG");
  EXPECT_EQ(*CAppState::ReportNamePart(), " - Passed - DEBUG");
  CAppState::AppendReportNamePart("");
  EXPECT_EQ(*CAppState::ReportNamePart(), " - Passed - DEBUG");
  // Setting an empty text leaves a non-null pointer to "", which differs from the null of a record
  // whose part was never set.
  CAppState::ReportNamePart("");
  EXPECT_EQ(*CAppState::ReportNamePart(), "");

  CDUTInfo info;
  info.TID(u"TID-1");
  CAppState::DUTInfo(info);
  info.TID(u"other");
  EXPECT_EQ(CAppState::DUTInfo()->TID(), u"TID-1");
}

TEST_F(AppStateTest, InitAgainRereadsTheDebugSwitches) {
  EXPECT_EQ(CAppState::DebugConfigMgr().Setting("Probe"), 0);
  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, GetDebugConfigKey().c_str(), "Probe", 4));
  // The record already exists here, so this init keeps it and still loads the switches anew: Probe
  // goes from 0, the answer for an absent value, to 4. The lookup as PROBE shows that case is
  // ignored in names.
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  EXPECT_EQ(CAppState::DebugConfigMgr().Setting("PROBE"), 4);
}

// ---- the release-build rule ----

class ReleaseBuildTest : public AppStateTest {
 protected:
  // The documents folder is redirected before a test builds its first report, so a lookup through
  // XDG_DOCUMENTS_DIR finds the temporary directory.
  void SetUp() override {
    AppStateTest::SetUp();
    documents = bctest::UniqueTempDir("release");
    ::setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
    CTestSuiteLog::TestSuiteLogCleanup();
  }
  // The state lets go of its report pointer first, then the log is cleaned up, and only then does
  // its directory disappear. The base fixture goes last because the first call still needs the
  // application state.
  void TearDown() override {
    CAppState::TestSuiteLog(nullptr);
    CTestSuiteLog::TestSuiteLogCleanup();
    std::filesystem::remove_all(documents);
    AppStateTest::TearDown();
  }
  std::filesystem::path documents;
};

TEST_F(ReleaseBuildTest, OnlyAProgramNameEqualToTheTitleKeepsTheReleaseBuild) {
  // The order of the rows matters: the loop never removes ini arguments once they are set, so the
  // row without any has to come first. A row with a null name must also keep setKey false, since
  // the name is passed to AddArg.
  const struct {
    const char* programName;  // null: no ini arguments at all
    bool setKey;
    bool release;
  } cases[] = {
      {nullptr, false, false},
      {"", false, false},             // ini arguments without the key
      {"tarkel 1.0", true, false},    // differs only in case
      {"Tarkel 1.0 ", true, false},   // one blank more
      {"Tarkel 1.0", true, true},
  };
  CAppState::AppTitle("Tarkel 1.0");
  int run = 0;
  for (const auto& c : cases) {
    CIniArgs args;
    if (c.setKey) args.AddArg("Tarkel", "ProgramName", c.programName);
    if (c.programName != nullptr) CAppState::SetIniArgs(args);
    // Each pass gets its own application name, App0 to App4, so no report shares a name with an
    // earlier one.
    CTestSuiteLog report("Suite", ("App" + std::to_string(run++)).c_str(), nullptr, true, "Tarkel 1.0");
    CAppState::TestSuiteLog(&report);
    EXPECT_EQ(CAppState::TestSuiteLog(), &report);  // kept whatever the rule says
    EXPECT_EQ(report.ReleaseBuild(), c.release) << (c.programName ? c.programName : "<no ini>");
    // The report is a local of this pass and the state holds its bare address, so it must be
    // withdrawn before the pass ends or the pointer would dangle.
    CAppState::TestSuiteLog(nullptr);
    EXPECT_EQ(CAppState::TestSuiteLog(), nullptr);
  }
}

// ---- window messages ----

int g_deleted = 0;
// Travels with each message as its deleter, so the count rises exactly when an owner destroys one.
// A plain function cannot carry state, hence the global counter, which a test resets before use.
void CountingDelete(CWindowsMessage* message) {
  ++g_deleted;
  delete message;
}

KXWindowsMessagePtr Message(uint32_t code) {
  return KXWindowsMessagePtr(new CWindowsMessage(nullptr, code, 1, 2, "test"), &CountingDelete);
}

TEST_F(AppStateTest, OnlyTheWatchedMessageIsQueuedAndSignalled) {
  g_deleted = 0;
  kx::platform::Event& event = *CAppState::MessageFilterEvent();
  event.Reset();
  CAppState::PushWindowsMessage(Message(KX_WM_DEVICECHANGE));  // no filter: dropped
  EXPECT_EQ(g_deleted, 1);
  EXPECT_FALSE(event.IsSet());

  {
    CMessageFilterSetter watch(KX_WM_DEVICECHANGE);
    EXPECT_EQ(CAppState::MessageToFilter(), 0x219u);
    CAppState::PushWindowsMessage(Message(KX_WM_LBUTTONDOWN));  // another code: dropped
    EXPECT_EQ(g_deleted, 2);
    EXPECT_FALSE(event.IsSet());
    CAppState::PushWindowsMessage(Message(KX_WM_DEVICECHANGE));
    // Both messages now belong to the queue, so the count stays at the 2 that were dropped
    // earlier.
    CAppState::PushWindowsMessage(Message(KX_WM_DEVICECHANGE));
    EXPECT_TRUE(event.IsSet());
    EXPECT_EQ(g_deleted, 2);

    // The popped message belongs to this test and is destroyed at the end of the block, before the
    // setter, which was declared earlier.
    KXWindowsMessagePtr first = CAppState::PopWindowsMessage();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->MessageCode(), 0x219u);
    EXPECT_TRUE(event.IsSet());  // popping does not reset it
  }
  // Leaving the setter's scope cleared the filter and discarded the second message.
  EXPECT_EQ(CAppState::MessageToFilter(), 0u);
  // Two dropped on push, one popped and destroyed with its pointer, one discarded from the queue:
  // 4.
  EXPECT_EQ(g_deleted, 4);
  // An empty queue gives a null pointer that still carries a real deleter, so the result can be
  // handled like any other message pointer.
  KXWindowsMessagePtr none = CAppState::PopWindowsMessage();
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get_deleter(), &DeleteWindowsMessageFromHeap);
}

// ---- fresh processes of this program ----

// Runs the tests of `filter` in a new process of this program with one more
// environment variable; its exit code.
int RunSelf(const char* filter, const char* name, const std::string& value) {
  // Kept in a named string because argv points into it until the spawn has returned.
  std::string filterArgument = std::string("--gtest_filter=") + filter;
  char* argv[] = {const_cast<char*>("benchcore_tests"), filterArgument.data(), nullptr};
  ::setenv(name, value.c_str(), 1);
  pid_t child = -1;
  // The child inherits the variable through environ, so it is set just before this call and
  // removed right after, on failure as well. Later tests and children do not see it.
  const int rc = ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ);
  ::unsetenv(name);
  // posix_spawn returns its error number directly. The -1 used here, and below for a child ended
  // by a signal, cannot collide with a real exit status of 0 to 255.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The run-time services' trace provider says when the library is loaded and
// when it goes, to a session that enabled it (here every flag, by KX_TRACE).
TEST(TraceProviderTest, LoadAndUnloadAreTraced) {
  const std::filesystem::path dir = bctest::UniqueTempDir("trace");
  const std::filesystem::path file = dir / "trace.txt";
  // RunSelf returns only after the child has ended, so the unload line has had its chance to reach
  // the file before it is read.
  EXPECT_EQ(RunSelf("TraceProviderProbe.*", "KX_TRACE", file.string()), 0);
  const std::string trace = bctest::ReadFile(file);
  const size_t loaded = trace.find("{BFBC9CD1-92F3-40A3-B0F5-913862460B23} ");
  ASSERT_NE(loaded, std::string::npos) << trace;
  const size_t first = trace.find(" #10 BenchCore loaded\n");
  const size_t last = trace.find(" #11 BenchCore unloading\n");
  EXPECT_NE(first, std::string::npos) << trace;
  // Checked apart from the order: npos is the largest size_t, so a missing unload line alone would
  // satisfy the comparison below.
  EXPECT_NE(last, std::string::npos) << trace;
  EXPECT_LT(first, last);
  std::filesystem::remove_all(dir);
}

// Has nothing to do but pass, since starting and ending the process is what gets traced. It must
// end by the normal route, because _exit would skip the unloading.
TEST(TraceProviderProbe, ExitsNormally) { SUCCEED(); }

// ---- one run at a time ----

constexpr int kProbeFree = 20;
// Both answers differ from the 0 and 1 of an ordinary test run and from RunSelf's -1, so a skipped
// or failed probe is not taken for an answer.
constexpr int kProbeHeld = 21;

class SingleRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtimeDir = bctest::UniqueTempDir("runtime");
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) savedRuntimeDir = old;
    ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);  // private to this test
  }
  void TearDown() override {
    // The guard goes before the runtime directory is restored and removed. This is harmless when
    // the test has already freed it.
    CLimitSingleExecute::FreeSingleExecute();
    if (savedRuntimeDir.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", savedRuntimeDir.c_str(), 1);
    }
    std::filesystem::remove_all(runtimeDir);
  }

  // Runs the probe below in a fresh process of this program: whether it
  // found another run holding the guard.
  static bool OtherRunSeenByASecondProcess() {
    const int code = RunSelf("SingleRunProbe.ReportsWhetherAnotherRunHoldsTheGuard", "KX_SINGLE_RUN_PROBE", "1");
    EXPECT_TRUE(code == kProbeFree || code == kProbeHeld) << "probe exit code " << code;
    // Any other code also reads as not held, which is why the line above reports an unexpected one
    // separately.
    return code == kProbeHeld;
  }

  std::filesystem::path runtimeDir;
  std::string savedRuntimeDir;
};

TEST_F(SingleRunTest, ASecondProcessSeesTheGuardWhileItIsKept) {
  EXPECT_FALSE(OtherRunSeenByASecondProcess());  // nobody holds it yet

  CLimitSingleExecute* guard = CLimitSingleExecute::GetSingleExecute();
  // The guard does not count its own process as another run.
  EXPECT_FALSE(guard->IsAnotherInstanceRunning());
  EXPECT_EQ(CLimitSingleExecute::GetSingleExecute(), guard);  // the same guard
  EXPECT_TRUE(OtherRunSeenByASecondProcess());

  CLimitSingleExecute::FreeSingleExecute();
  CLimitSingleExecute::FreeSingleExecute();  // nothing left: no effect
  EXPECT_FALSE(OtherRunSeenByASecondProcess());
}

// The second process of the test above; skipped when run on its own.
TEST(SingleRunProbe, ReportsWhetherAnotherRunHoldsTheGuard) {
  if (std::getenv("KX_SINGLE_RUN_PROBE") == nullptr) GTEST_SKIP() << "runs only as the second process";
  const bool held = CLimitSingleExecute::GetSingleExecute()->IsAnotherInstanceRunning();
  // _exit hands the answer over without the test runner replacing it, but it also skips the
  // flushing of stdio, so that is done by hand first.
  std::fflush(stdout);
  ::_exit(held ? kProbeHeld : kProbeFree);
}

TEST_F(SingleRunTest, TwoInstanceGuardsOfOneNameInOneProcess) {
  CLimitSingleInstance first(u"{Instance-Guard-Test}");
  EXPECT_EQ(first.IsAnotherInstanceRunning(), 0);
  {
    CLimitSingleInstance second(u"{Instance-Guard-Test}");
    // The second guard sees the first although both live in one process, so detection goes by name
    // and not by process.
    EXPECT_EQ(second.IsAnotherInstanceRunning(), 1);
    EXPECT_EQ(second.LastError(), 183u);
  }
  // The first guard is still alive here, which shows that a different name is independent of it.
  CLimitSingleInstance other(u"{Another-Name}");
  EXPECT_EQ(other.IsAnotherInstanceRunning(), 0);
}

}  // namespace
