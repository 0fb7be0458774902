/*
 * Checks a guard built on a lock file that lets one holder at a time through, within a process,
 * between processes and after a holder has died. One fixture gives it a runtime folder, the other
 * takes that away so that it falls back to a folder below TMPDIR. The fallback tests plant links,
 * loose permissions and foreign owners, and read Problem(), which stays empty when the only
 * obstacle is another holder. The tests at the end run as child processes and get the guard's name
 * through KX_CHILD_GUARD.
 */
#include <platform/single_run_guard.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx::platform {
namespace {

using testing::ScopedEnv;
using testing::ScratchFolder;

class SingleRunGuardTest : public ::testing::Test {
 protected:
  ScratchFolder runtimeDir_;
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtimeDir_.Path()};
};

TEST_F(SingleRunGuardTest, SecondHolderInTheSameProcessIsRefusedUntilRelease) {
  // Two objects with one name must exclude each other even here, so a lock that counts per process
  // would not be enough.
  SingleRunGuard first("{5E1B2A7C-0000-4000-8000-000000000001}");
  SingleRunGuard second("{5E1B2A7C-0000-4000-8000-000000000001}");
  ASSERT_TRUE(first.TryAcquire());
  EXPECT_TRUE(first.TryAcquire());  // holding it already is no failure
  EXPECT_TRUE(first.IsHeld());
  EXPECT_FALSE(second.TryAcquire());
  EXPECT_FALSE(second.IsHeld());
  first.Release();
  EXPECT_TRUE(second.TryAcquire());
}

TEST_F(SingleRunGuardTest, LockFileIsPrivateAndInTheRuntimeFolder) {
  SingleRunGuard guard("suite");
  ASSERT_TRUE(guard.TryAcquire());
  EXPECT_EQ(std::filesystem::path(guard.LockPath()).parent_path(), runtimeDir_.Path());
  struct stat st {};
  ASSERT_EQ(::stat(guard.LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SingleRunGuardTest, HostileNamesStayInTheFolderAndDoNotCollide) {
  // "a/b", "a_b" and "a%2Fb" catch an escape that turns the slash into an underscore or leaves the
  // percent sign alone. The empty name has to work as well.
  const char* names[] = {"../../etc/passwd", "a/b", "a_b", "a%2Fb", "..", ".", "", "with space\n"};
  std::set<std::string> paths;
  for (const char* name : names) {
    SingleRunGuard guard(name);
    EXPECT_EQ(std::filesystem::path(guard.LockPath()).parent_path(), runtimeDir_.Path()) << name;
    EXPECT_TRUE(guard.TryAcquire()) << name;
    paths.insert(guard.LockPath());
  }
  EXPECT_EQ(paths.size(), std::size(names));
}

// Whether a fresh guard of `name` taken in another process could be held:
// 1 yes, 0 no, -1 the child failed.
int ChildTryAcquire(const std::string& name) {
  // The child exits with 10 for refused and 11 for held, so 11 becomes 1. Any other status, such
  // as that of a failed test run, becomes -1 and cannot pass for a refusal.
  const int status = testing::RunTestInChild("SingleRunGuardChild.DISABLED_TriesTheGuard", {{"KX_CHILD_GUARD", name}});
  return status == 10 || status == 11 ? status - 10 : -1;
}

TEST_F(SingleRunGuardTest, AnotherProcessSeesTheHolder) {
  SingleRunGuard guard("cross-process");
  ASSERT_TRUE(guard.TryAcquire());
  EXPECT_EQ(ChildTryAcquire("cross-process"), 0);
  guard.Release();
  EXPECT_EQ(ChildTryAcquire("cross-process"), 1);
}

TEST_F(SingleRunGuardTest, ADeadHolderReleasesTheGuard) {
  testing::ChildTest holder("SingleRunGuardChild.DISABLED_HoldsTheGuardUntilKilled", {{"KX_CHILD_GUARD", "dies-holding"}});
  ASSERT_TRUE(holder.WaitReady()) << "the child could not take the guard";

  SingleRunGuard guard("dies-holding");
  EXPECT_FALSE(guard.TryAcquire());
  holder.Kill();
  // Kill alone does not mean that the process is gone. Once the wait is over it is, and the system
  // has dropped its lock.
  EXPECT_EQ(holder.Wait(), -1);
  EXPECT_TRUE(guard.TryAcquire());
}

// Without a runtime folder the guard lives in a folder of the user's own
// below the temporary folder, made private.
class SingleRunGuardFallback : public ::testing::Test {
 protected:
  std::string Folder() const { return tmp_.Path() + "/kx-guard-" + std::to_string(::getuid()); }

  ScopedEnv noRuntimeDir_{"XDG_RUNTIME_DIR", std::nullopt};
  // Must come before tmpDir_, whose initialiser reads its path.
  ScratchFolder tmp_;
  ScopedEnv tmpDir_{"TMPDIR", tmp_.Path()};
};

TEST_F(SingleRunGuardFallback, UsesAPrivateFolderOfTheUsersOwn) {
  SingleRunGuard guard("suite");
  EXPECT_EQ(guard.LockPath(), Folder() + "/suite.lock");
  ASSERT_TRUE(guard.TryAcquire()) << guard.Problem();
  EXPECT_TRUE(guard.Problem().empty());
  struct stat st {};
  // Uses lstat so that a link to a folder is seen as a link and fails the next check.
  ASSERT_EQ(::lstat(Folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  SingleRunGuard second("suite");
  EXPECT_FALSE(second.TryAcquire());
  EXPECT_TRUE(second.Problem().empty());  // another holds it: no problem of the guard itself
}

// A planted link is never followed, and the refusal says what is wrong
// instead of claiming another run.
TEST_F(SingleRunGuardFallback, ALinkInPlaceOfTheGuardFileIsReportedByName) {
  SingleRunGuard guard("suite");
  // Made by hand with the right mode, so that the link is the only thing wrong.
  ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
  const std::string target = tmp_.Path() + "/target";
  ASSERT_EQ(::symlink(target.c_str(), guard.LockPath().c_str()), 0);
  EXPECT_FALSE(guard.TryAcquire());
  // The target never existed, so opening the file through the link with creation allowed would
  // have made it appear.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_NE(guard.Problem().find("\"" + guard.LockPath() + "\" is not this user's own file"), std::string::npos)
      << guard.Problem();
  ::unlink(guard.LockPath().c_str());
  // The same object can try again once the obstacle is gone, and success clears the earlier
  // problem.
  EXPECT_TRUE(guard.TryAcquire());
  EXPECT_TRUE(guard.Problem().empty());
}

TEST_F(SingleRunGuardFallback, AFolderOthersMayWriteIsNotUsed) {
  ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
  // Set separately because mkdir takes the umask off its mode: 0777 under umask 022 would give
  // 0755.
  ASSERT_EQ(::chmod(Folder().c_str(), 0777), 0);
  SingleRunGuard guard("suite");
  EXPECT_FALSE(guard.TryAcquire());
  EXPECT_NE(guard.Problem().find("\"" + Folder() + "\" is not this user's own private folder"), std::string::npos)
      << guard.Problem();
  EXPECT_FALSE(std::filesystem::exists(guard.LockPath()));
}

// Files and folders of another user can only be planted by the superuser.
TEST_F(SingleRunGuardFallback, AnotherUsersFileOrFolderIsReportedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs the superuser";
  constexpr uid_t kOtherUser = 65534;
  SingleRunGuard guard("suite");
  ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
  {
    const int fd = ::open(guard.LockPath().c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_EQ(::chown(guard.LockPath().c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_FALSE(guard.TryAcquire());
  EXPECT_NE(guard.Problem().find("\"" + guard.LockPath() + "\" is not this user's own file (owner uid 65534)"),
            std::string::npos)
      << guard.Problem();

  ::unlink(guard.LockPath().c_str());
  // The foreign file is removed first, so the folder's owner is the only fault left and must be
  // the one named.
  ASSERT_EQ(::chown(Folder().c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_FALSE(guard.TryAcquire());
  EXPECT_NE(guard.Problem().find("\"" + Folder() + "\" is not this user's own private folder (owner uid 65534)"),
            std::string::npos)
      << guard.Problem();
}

// The other processes of the cases above; the guard's name and folder come
// with the environment.
TEST(SingleRunGuardChild, DISABLED_TriesTheGuard) {
  SingleRunGuard guard(std::getenv("KX_CHILD_GUARD"));
  // _Exit does not flush the C streams, so buffered output would be lost. It also skips the test
  // framework's own exit status, which leaves 10 or 11 as the answer.
  std::fflush(nullptr);
  std::_Exit(guard.TryAcquire() ? 11 : 10);
}

TEST(SingleRunGuardChild, DISABLED_HoldsTheGuardUntilKilled) {
  SingleRunGuard guard(std::getenv("KX_CHILD_GUARD"));
  // Leaves without the ready signal, so the parent's WaitReady fails instead of testing against a
  // guard nobody holds.
  if (!guard.TryAcquire()) testing::ExitChildTest();
  kxtest::TellParentReady();
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();  // killed by the parent, never released by hand
}

}  // namespace
}  // namespace kx::platform
