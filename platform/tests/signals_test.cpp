/*
 * Checks two ways of carrying named signals: through datagram sockets kept as files in a
 * directory, and in memory. Each scenario registers a handler with observe, posts, and then drives
 * a FakeLoop by hand, because handlers are expected to run from the loop and not inside post. That
 * lets a test place a cancel exactly between arrival and delivery. Where the sender or a dead
 * observer must be a different process, the test forks one and checks the result from the parent.
 */
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/signals/signals.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::platform::signals {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWork = "nl.kestrove.werk";

// Posts `name` from a second process and waits for it to end.
void post_from_child(const std::filesystem::path& dir, const char* name) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child builds its own clock and loop and shares none with the parent. The inner scope
    // destroys the sender before _exit, which runs no destructors and also keeps the child from
    // going on into the parent's remaining tests.
    clock::FakeClock clock;
    loop::FakeLoop loop(clock);
    {
      SocketSignals sender(loop, dir);
      sender.post(name);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A fatal assertion here returns from this helper only; the calling test records the failure but
  // continues.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class SocketSignalsTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"signals"};
  // Must stay above loop_, which is constructed from it.
  clock::FakeClock clock_;
  loop::FakeLoop loop_{clock_};
};

TEST_F(SocketSignalsTest, APostFromAnotherProcessRunsTheHandlerOnTheLoopUntilCancelled) {
  const auto run_dir = dir_ / "run";
  SocketSignals signals(loop_, run_dir);
  int calls = 0;
  bool on_loop = false;
  const auto id = signals.observe(kWork, [&] {
    ++calls;
    on_loop = loop_.on_loop_thread();
  });
  ASSERT_TRUE(id.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(run_dir.c_str(), &info), 0);
  // The mask drops the file type bits, so a directory mode of 040700 compares as 0700.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  post_from_child(run_dir, kWork);
  ASSERT_TRUE(loop_.run_until([&] { return calls == 1; }));
  EXPECT_TRUE(on_loop);

  post_from_child(run_dir, "nl.kestrove.verzoek");  // nobody observes it: the post is lost quietly
  signals.cancel(*id);
  signals.cancel(*id);  // a second cancel changes nothing
  post_from_child(run_dir, kWork);
  // The predicate never holds, so only the 200 ms limit ends this call; it gives a stray delivery
  // time to show itself.
  loop_.run_until([] { return false; }, 200ms);
  EXPECT_EQ(calls, 1) << "no call after cancel";
}

TEST_F(SocketSignalsTest, ASignalThatArrivedBeforeCancelIsNotDeliveredAfterIt) {
  SocketSignals signals(loop_, dir_.path());
  int calls = 0;
  const auto id = signals.observe(kWork, [&] { ++calls; });
  ASSERT_TRUE(id.has_value());
  signals.post(kWork);
  // Wait until the delivery sits on the loop, then cancel before the loop runs it.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (loop_.queued_jobs() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  // Fails both when the wait above timed out with 0 jobs and when one post queued more than one.
  ASSERT_EQ(loop_.queued_jobs(), 1u);
  signals.cancel(*id);
  loop_.run_ready();
  EXPECT_EQ(calls, 0);
}

TEST_F(SocketSignalsTest, ManyPostsCoalesceAndAnObserverLeftOverByADeadProcessIsReplaced) {
  // A socket file left by an observer that was killed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    clock::FakeClock clock;
    loop::FakeLoop loop(clock);
    auto* leaked = new SocketSignals(loop, dir_.path());  // never destroyed: its socket file stays
    (void)leaked->observe(kWork, [] {});
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Without the leftover file, the observe below would succeed without replacing anything.
  ASSERT_TRUE(std::filesystem::exists(dir_ / (std::string(kWork) + ".sock")));

  SocketSignals signals(loop_, dir_.path());
  int calls = 0;
  ASSERT_TRUE(signals.observe(kWork, [&] { ++calls; }).has_value());
  SocketSignals second(loop_, dir_.path());
  EXPECT_FALSE(second.observe(kWork, [] {}).has_value()) << "a live observer is never pushed aside";
  for (int i = 0; i < 100; ++i) signals.post(kWork);
  ASSERT_TRUE(loop_.run_until([&] { return calls >= 1; }));
  // The previous wait stops at the first call, so later deliveries must be drained before the
  // upper bound means anything.
  loop_.run_until([] { return false; }, 100ms);
  EXPECT_GE(calls, 1);
  EXPECT_LT(calls, 100) << "posts coalesce";
}

TEST_F(SocketSignalsTest, ASenderOfAnotherUserIsIgnored) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the test sends as another user (nobody) from a child that drops its privileges, "
                    "and only root can do that";
  }
  // The directory stays 0700 and root's, so another user cannot even reach the socket by its path. To test
  // the listener's own check, the child connects while it is still root, then drops to nobody and sends.
  SocketSignals signals(loop_, dir_.path());
  int calls = 0;
  ASSERT_TRUE(signals.observe(kWork, [&] { ++calls; }).has_value());
  const auto path = dir_ / (std::string(kWork) + ".sock");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. Exit codes 2, 3 and 4 tell the parent which step failed.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    const char byte = 1;
    ::_exit(::send(fd, &byte, 1, 0) == 1 ? 0 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (signals.foreign_dropped() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(signals.foreign_dropped(), 1u);
  // Runs whatever was queued, so that a count of 0 shows nothing was delivered rather than merely
  // not run yet.
  loop_.run_ready();
  EXPECT_EQ(calls, 0) << "another user's datagram calls nothing";

  signals.post(kWork);  // our own still gets through
  ASSERT_TRUE(loop_.run_until([&] { return calls == 1; }));
}

TEST(SignalNames, OnlyPlainNamesMakeSocketPaths) {
  EXPECT_TRUE(is_signal_name("nl.kestrove.werk"));
  // A name becomes the file name before ".sock", so "../x" would lead to "../x.sock", outside the
  // directory.
  for (const char* bad : {"", "../x", "a/b", ".hidden", "naam met spatie"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_signal_name(bad));
  }
}

TEST(MemorySignals, DeliversOnTheLoopAndNotAfterCancel) {
  clock::FakeClock clock;
  loop::FakeLoop loop(clock);
  MemorySignals signals(loop);
  int calls = 0;
  const auto id = signals.observe(kWork, [&] { ++calls; });
  ASSERT_TRUE(id.has_value());
  signals.post(kWork);
  EXPECT_EQ(calls, 0) << "never inside post";
  loop.run_ready();
  EXPECT_EQ(calls, 1);
  signals.post(kWork);
  // The second post is still waiting for the loop here, so the count staying at 1 shows that
  // cancel also covers deliveries already under way.
  signals.cancel(*id);
  loop.run_ready();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestrove::platform::signals
