/*
 * Tests the lock file that shows whether the app runs, with a real second process as the rival. A
 * forked child takes the lock through hold_at and sleeps, while the test process probes with
 * is_app_running_at and competes with hold_at. A null result from hold_at means the lock was not
 * obtained. Every test has its own temporary directory, so the lock path starts out absent.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/appshared/container/presence.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::container {
namespace {

using namespace std::chrono_literals;

// A second process that takes the lock, says so through a pipe, and then waits to be killed.
class Holder {
 public:
  explicit Holder(const std::filesystem::path& file) {
    int ready[2] = {-1, -1};
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // One try without a pause. The hold stays in scope during the endless loop below, so the
      // lock lasts exactly as long as the process, and SIGKILL ends that without running a
      // destructor.
      auto held = presence::hold_at(file, 1, 0us);
      const char ok = held ? 1 : 0;
      [[maybe_unused]] auto wrote = ::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // Waits until the child has made its try, so no sleep is needed. The parent has closed its own
    // write end by now: if the child dies early, read returns 0 and the check fails instead of
    // hanging.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    held_ = ok == 1;
  }
  ~Holder() { kill(); }
  bool held() const { return held_; }
  void kill() {
    // Makes a second call, such as the destructor's after an explicit kill, do nothing. It also
    // covers a failed fork: signalling pid -1 would reach every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(AppPresence, ASecondAppGivesUpAfterItsTriesAndAKilledHolderCountsAsGone) {
  test::TempDir dir("presence");
  const auto file = presence::lock_file(PathLayout(dir.path()));
  EXPECT_FALSE(presence::is_app_running_at(file)) << "no lock file yet";
  EXPECT_FALSE(std::filesystem::exists(file)) << "probing creates nothing";

  Holder app(file);
  ASSERT_TRUE(app.held());
  EXPECT_TRUE(presence::is_app_running_at(file));
  EXPECT_TRUE(presence::is_app_running_at(file)) << "a probe does not disturb the holder";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(presence::hold_at(file, presence::kAttempts, presence::kPause), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Four pauses make 240 ms; the bound sits 5 ms lower as slack.
  EXPECT_GE(waited, 235ms) << "four pauses of 60 ms";
  EXPECT_LT(waited, 600ms) << "and no pause after the last try";

  app.kill();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(presence::is_app_running_at(file)) << "the system dropped the killed holder's lock";
  auto held = presence::hold_at(file, presence::kAttempts, presence::kPause);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->held());
}

TEST(AppPresence, ReleaseIsImmediateAndASecondReleaseIsHarmless) {
  test::TempDir dir("presence");
  const auto file = dir / "app-draait.slot";
  auto held = presence::hold_at(file, 1, 0us);
  ASSERT_NE(held, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  held->release();
  EXPECT_FALSE(held->held());
  held->release();
  // Holder tries once without a pause, so the lock must already be free here.
  Holder other(file);
  EXPECT_TRUE(other.held()) << "another process takes the lock at once after the release";
  held.reset();  // destroying a released hold does nothing more
  // The lock now belongs to the other process, and destroying the old hold must not have taken it
  // away.
  EXPECT_TRUE(presence::is_app_running_at(file));
}

TEST(AppPresence, AFileInAMissingDirectoryIsNeitherHeldNorRunning) {
  test::TempDir dir("presence");
  EXPECT_EQ(presence::hold_at(dir / "missing/app-draait.slot", 2, 1ms), nullptr);
  EXPECT_FALSE(presence::is_app_running_at(dir / "missing/app-draait.slot"));
}

}  // namespace
}  // namespace kestrove::appshared::container

namespace kestrove::appshared::container {
namespace {

using namespace std::chrono_literals;

// Another process may put a FIFO or a link where the lock file belongs: neither blocks, neither is followed,
// and neither counts as a running app or as a lock the app holds. (A blocking open of the FIFO would never
// return here: no writer ever comes.)
TEST(AppPresence, AFifoOrALinkInPlaceOfTheLockIsRefusedWithoutWaiting) {
  test::TempDir dir("presence");
  const auto file = presence::lock_file(PathLayout(dir.path()));
  // Never created, so the link dangles. An open that followed the link and created the file would
  // make this path exist.
  const auto target = dir / "elders";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link", [&] { std::filesystem::create_symlink(target, file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case made; on the first round there is nothing to remove. For a
    // link this removes the link itself, not its target.
    std::filesystem::remove(file);
    c.make();
    EXPECT_FALSE(presence::is_app_running_at(file));
    EXPECT_EQ(presence::hold_at(file, 1, 0us), nullptr);
    EXPECT_FALSE(std::filesystem::exists(target)) << "the link was not followed";
  }
}

}  // namespace
}  // namespace kestrove::appshared::container
