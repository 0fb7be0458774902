// One program per user: a second start asks the first to raise its window
// and ends. The first instance is this test (the program's own guard and
// socket around a sheet) or a real RigPrefs process; the second is always
// the real program.
#include <kxtest/dirs.h>
#include "settings_fixture.h"

#include <rigprefs/Registry.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace rptest {
namespace {

class SingleInstance : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    ASSERT_TRUE(runtimeDir.isValid());
    // The guard and its socket live in the runtime folder: a private one
    // keeps this test apart from any other run.
    oldRuntimeDir = qgetenv("XDG_RUNTIME_DIR");
    ::chmod(runtimeDir.path().toUtf8().constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
    InstallOnly({"USB3KX"});
  }
  void TearDown() override {
    for (QProcess* p : {&first, &second}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
    qputenv("XDG_RUNTIME_DIR", oldRuntimeDir);
    ProgramFixture::TearDown();
  }

  static QString Program() { return QString::fromStdString(kxtest::BinDir().string()) + QStringLiteral("/RigPrefs"); }

  // Starts the program; `adjust` may change its environment first.
  void StartProgram(QProcess& process, const std::function<void(QProcessEnvironment&)>& adjust = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
    env.insert(QStringLiteral("KX_REGISTRY_ROOT"), QString::fromStdString(root.string()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (adjust) adjust(env);
    process.setProcessEnvironment(env);
    process.start(Program(), {});
    ASSERT_TRUE(process.waitForStarted(10000));
  }

  // Waits (bounded) until the condition holds, serving this process's events.
  static bool WaitFor(const std::function<bool()>& condition, int ms = 15000) {
    return QTest::qWaitFor(condition, ms);
  }

  QTemporaryDir runtimeDir;
  QByteArray oldRuntimeDir;
  QProcess first;
  QProcess second;
};

TEST_F(SingleInstance, ASecondStartRaisesTheFirstWindowAndEnds) {
  rigprefs::CInstanceGuard guard;
  ASSERT_TRUE(guard.Acquire());
  ASSERT_TRUE(Start());
  Sheet().showMinimized();
  int raised = 0;
  ASSERT_TRUE(guard.Listen([&] {
    ++raised;
    Sheet().BringToFront();
  }));
  EXPECT_TRUE(std::filesystem::exists(guard.SocketPath()));

  StartProgram(second);
  ASSERT_TRUE(WaitFor([&] { return second.state() == QProcess::NotRunning && raised == 1; }))
      << "state " << second.state() << ", raised " << raised;
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_FALSE(Sheet().windowState() & Qt::WindowMinimized);
  EXPECT_TRUE(Sheet().isVisible());
}

TEST_F(SingleInstance, TwoRealProgramsLeaveOneRunning) {
  StartProgram(first);
  rigprefs::CInstanceGuard probe;  // the same name: finds the socket the first program opened
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(probe.SocketPath()); }));
  EXPECT_FALSE(probe.Acquire()) << "the first program holds the guard";
  StartProgram(second);
  ASSERT_TRUE(second.waitForFinished(15000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);
  EXPECT_TRUE(second.readAllStandardOutput().isEmpty());
}

// A guard folder that is not the user's own private folder is no other
// instance: the program names it and ends with a failure instead of quietly
// passing for a second start.
TEST_F(SingleInstance, AnUnusableGuardFolderIsNamedAndTheProgramFails) {
  QTemporaryDir temp;
  const std::string folder = temp.path().toStdString() + "/kx-guard-" + std::to_string(::getuid());
  // Writable by others: anyone could plant or remove the lock in it.
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  StartProgram(second, [&](QProcessEnvironment& env) {
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("TMPDIR"), temp.path());
  });
  ASSERT_TRUE(second.waitForFinished(15000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_NE(second.exitCode(), 0);
  const std::string said = second.readAllStandardError().toStdString();
  EXPECT_NE(said.find("The run guard folder \"" + folder + "\" is not this user's own private folder"),
            std::string::npos)
      << said;
}

TEST_F(SingleInstance, WithoutAFirstInstanceNothingIsAsked) {
  rigprefs::CInstanceGuard guard;
  EXPECT_FALSE(guard.AskFirstToRaise());
  ASSERT_TRUE(guard.Acquire());
  rigprefs::CInstanceGuard other;
  EXPECT_FALSE(other.Acquire());
  EXPECT_FALSE(other.AskFirstToRaise()) << "the holder does not listen yet";
}

}  // namespace
}  // namespace rptest

namespace rptest {
namespace {

// The set-up's step: the editions this build contains, marked installed.
class InstallEditions : public StoreFixture {
 protected:
  int Run(const QStringList& arguments) {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KX_REGISTRY_ROOT"), QString::fromStdString(root.string()));
    tool.setProcessEnvironment(env);
    tool.start(QString::fromStdString(kxtest::BinDir().string()) + QStringLiteral("/KxInstallEditions"), arguments);
    EXPECT_TRUE(tool.waitForFinished(15000));
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
  }
};

TEST_F(InstallEditions, WritesTheBuildsEditionsThatThePagesFollow) {
  ASSERT_EQ(Run({}), 0);
  ASSERT_TRUE(rigprefs::LoadInstalledProducts());
  EXPECT_EQ(rigprefs::InstalledProducts(),
            (rigprefs::InstalledProductTable{{"USB3KX", 1}, {"XHCIKX", 1}, {"Hub3KX", 1}}));
}

TEST_F(InstallEditions, RefusesNamesThatAreNoEdition) {
  EXPECT_EQ(Run({QStringLiteral("MAUSBKX"), QStringLiteral("usb3kx")}), 2);
  EXPECT_FALSE(KeyExists("SOFTWARE\\Orvane\\Installed")) << "nothing written when one name is wrong";
  EXPECT_EQ(Run({QStringLiteral("MAUSBKX")}), 0);
  EXPECT_EQ(Dword("SOFTWARE\\Orvane\\Installed", "MAUSBKX"), 1u);
}

}  // namespace
}  // namespace rptest
