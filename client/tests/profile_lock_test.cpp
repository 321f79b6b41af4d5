#include "kestrove/client/profile_lock.h"
#include "kestrove/test/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrove::client {
namespace {

namespace fs = std::filesystem;

std::size_t open_file_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// True when a byte arrives on `fd` within `ms` milliseconds.
bool byte_arrives(int fd, int ms) {
  pollfd watch{fd, POLLIN, 0};
  if (::poll(&watch, 1, ms) != 1) return false;
  char byte = 0;
  return ::read(fd, &byte, 1) == 1;
}

// A child process that takes the lock (blocking) and reports "taken" on its pipe; on a byte from the parent
// it drops the lock and stays alive until killed.
struct Holder {
  pid_t pid = -1;
  int from_child = -1;
  int to_child = -1;

  static Holder start(const fs::path& home) {
    int up[2];
    int down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      {
        auto lock = ProfileLock::acquire(home);
        if (!lock) ::_exit(1);
        const char taken = 't';
        if (::write(up[1], &taken, 1) != 1) ::_exit(2);
        char release = 0;
        if (::read(down[0], &release, 1) != 1) ::_exit(3);
      }
      for (;;) ::pause();
    }
    ::close(up[1]);
    ::close(down[0]);
    return Holder{pid, up[0], down[1]};
  }
  void release() {
    const char release = 'r';
    EXPECT_EQ(::write(to_child, &release, 1), 1);
  }
  void kill() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(from_child);
    ::close(to_child);
  }
};

TEST(ProfileLock, FirstAcquireCreatesThePrivateHomeAndAnEmptyLockFileThatStays) {
  kestrove::test::TempDir temp;
  const fs::path home = temp.path() / "nieuw" / "thuis";
  {
    auto lock = ProfileLock::acquire(home);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(home / "profiel.lock").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(home / "profiel.lock"), 0u);
  }
  EXPECT_TRUE(fs::exists(home / "profiel.lock"));
}

TEST(ProfileLock, TwoLocksInOneProcessExcludeEachOther) {
  kestrove::test::TempDir temp;
  std::optional<ProfileLock> first;
  {
    auto taken = ProfileLock::try_acquire(temp.path());
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    first = std::move(**taken);
  }
  auto second = ProfileLock::try_acquire(temp.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());

  // A moved-to lock still holds; dropping it frees the lock.
  ProfileLock moved = std::move(*first);
  first.reset();
  second = ProfileLock::try_acquire(temp.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  { ProfileLock released = std::move(moved); }
  second = ProfileLock::try_acquire(temp.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
}

TEST(ProfileLock, AnotherProcessHoldingTheLockBlocksUntilItIsKilled) {
  kestrove::test::TempDir temp;
  Holder holder = Holder::start(temp.path());
  ASSERT_TRUE(byte_arrives(holder.from_child, 10'000));

  const std::size_t files_before = open_file_count();
  auto refused = ProfileLock::try_acquire(temp.path());
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(open_file_count(), files_before);  // the refused attempt closed its file

  holder.kill();
  auto taken = ProfileLock::acquire(temp.path());
  EXPECT_TRUE(taken.has_value());
}

TEST(ProfileLock, ABlockingAcquireInAnotherProcessWaitsForTheRelease) {
  // Both holders are children: a child forked while this process held the lock would inherit the open file,
  // and with it the lock.
  kestrove::test::TempDir temp;
  Holder first = Holder::start(temp.path());
  ASSERT_TRUE(byte_arrives(first.from_child, 10'000));
  Holder second = Holder::start(temp.path());
  EXPECT_FALSE(byte_arrives(second.from_child, 200));  // waiting while the first holds the lock
  first.release();
  EXPECT_TRUE(byte_arrives(second.from_child, 10'000));
  first.kill();
  second.kill();
}

TEST(ProfileLock, AHomeThatCannotBeMadeIsAnError) {
  kestrove::test::TempDir temp;
  const fs::path file = temp.path() / "bestand";
  { std::ofstream(file) << "x"; }
  const auto not_a_folder = ClientError::local_io("Kon de thuismap niet aanmaken.", core::IoKind::NotADirectory);
  EXPECT_EQ(ProfileLock::acquire(file / "thuis").error(), not_a_folder);
  EXPECT_EQ(ProfileLock::try_acquire(file).error(), not_a_folder);
}

}  // namespace
}  // namespace kestrove::client
