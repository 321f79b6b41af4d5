// The queue's process killed outright (SIGKILL): while the folder is being split, and at any moment while it
// saves. The job file is always whole, and a queue made again over it carries on where the old one stopped.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrove/appshared/sharing/job_file.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/test/temp_dir.h"
#include "sharejobs/queue_fixture.h"

namespace kestrove::appshared::sharejobs::testing {
namespace {

using namespace std::chrono_literals;
using sharing::ShareSplitPhase;

// A child process that runs `body` with the write end of a pipe; the parent gets the read end. A child the test
// did not kill itself (a failed assertion on the way) is killed when this object goes.
struct Child {
  pid_t pid = -1;
  int from_child = -1;

  Child() = default;
  Child(pid_t p, int fd) : pid(p), from_child(fd) {}
  Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)), from_child(std::exchange(other.from_child, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid > 0) (void)kill();
  }

  template <class Body>
  static Child start(Body body) {
    int ends[2];
    if (::pipe(ends) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      body(ends[1]);
      ::_exit(0);
    }
    ::close(ends[1]);
    return {pid, ends[0]};
  }

  // Waits up to `limit` for one byte from the child.
  bool heard(std::chrono::milliseconds limit) const {
    pollfd wait{from_child, POLLIN, 0};
    char byte = 0;
    return ::poll(&wait, 1, static_cast<int>(limit.count())) == 1 && ::read(from_child, &byte, 1) == 1;
  }

  // SIGKILL, and reaps it; true when it died of that signal.
  bool kill() {
    ::kill(pid, SIGKILL);
    int status = 0;
    const bool reaped = ::waitpid(pid, &status, 0) == pid;
    pid = -1;
    if (from_child >= 0) ::close(std::exchange(from_child, -1));
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

std::vector<std::filesystem::path> set_aside(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().find(sharing::kUnreadableSuffix) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST_F(QueueTest, AQueueKilledWhileTheSplitRunsResumesFromTheFile) {
  kestrove::test::TempDir dir("killed-split");
  const container::PathLayout layout(dir.path() / "group");

  auto child = Child::start([&layout](int to_parent) {
    platform::clock::FakeClock clock;
    platform::loop::FakeLoop loop{clock};
    sharing::FileShareJobStore file(layout, [&clock] { return clock.wall_now(); });
    ShareJobQueue queue(file, {}, clock, core::system_random());
    auto backend = std::make_shared<ScriptedBackend>(loop);
    // The core is still splitting when the process dies: the call that reads its progress never returns.
    backend->on_call = [to_parent](const std::string& call) {
      if (!call.starts_with("split_state")) return;
      const char byte = 1;
      (void)!::write(to_parent, &byte, 1);
      for (;;) ::pause();
    };
    if (!queue.attach(backend, kAccount)) ::_exit(2);
    (void)queue.add(ShareJobTarget{"u/1", "u/0", "Foto's", std::nullopt, true}, {"a@x.nl", "b@x.nl"},
                    ShareJobRole::Edit);
    for (;;) {
      auto pass = queue.run();
      loop.run_until_idle();
      clock.advance(1s);
    }
  });
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.heard(30s)) << "the split did not start";
  ASSERT_TRUE(child.kill());

  sharing::FileShareJobStore file(layout, [this] { return clock_.wall_now(); });
  ShareJobQueue again(file, {}, clock_, core::system_random());
  ASSERT_EQ(again.jobs().size(), 1u);
  const auto& job = again.jobs().front();
  EXPECT_EQ(job.split, ShareSplitPhase{ShareSplitPhase::Running{}});
  EXPECT_EQ(job.unit_id, "unit-new");
  ASSERT_TRUE(again.attach(backend_, kAccount));
  auto pass = again.run();
  loop_.run_until_idle();
  EXPECT_EQ(backend_->count("make_shareable"), 0) << "the split is followed, not started twice";
  EXPECT_EQ(backend_->count("share unit-new"), 2);
  EXPECT_TRUE(again.jobs().empty());
  EXPECT_FALSE(platform::files::exists(file.path()));
  EXPECT_TRUE(set_aside(dir.path()).empty());
}

TEST_F(QueueTest, AQueueKilledWhileItSavesLeavesAWholeFile) {
  const auto seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // The seed picks the moments of the kills; where each one lands depends on the machine.
  std::size_t seen = 0;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    kestrove::test::TempDir dir("killed-save");
    const container::PathLayout layout(dir.path() / "group");
    // Every add rewrites the whole file; the child adds jobs until it is killed.
    auto child = Child::start([&layout](int to_parent) {
      platform::clock::FakeClock clock;
      sharing::FileShareJobStore file(layout, [&clock] { return clock.wall_now(); });
      ShareJobQueue queue(file, {}, clock, core::system_random());
      platform::loop::FakeLoop loop{clock};
      if (!queue.attach(std::make_shared<ScriptedBackend>(loop), kAccount)) ::_exit(2);
      const char byte = 1;
      (void)!::write(to_parent, &byte, 1);
      for (int n = 0;; ++n) {
        const auto item = "u/" + std::to_string(n);
        (void)queue.add(ShareJobTarget{item, "u/0", "Map " + std::to_string(n), "unit" + std::to_string(n), false},
                        {"a@x.nl"}, ShareJobRole::View);
      }
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.heard(30s));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random)));
    ASSERT_TRUE(child.kill());

    sharing::FileShareJobStore file(layout, [this] { return clock_.wall_now(); });
    const auto jobs = file.load();
    EXPECT_TRUE(set_aside(dir.path()).empty()) << "a half-written file";
    // The jobs the child had added, in order, with nothing lost in between.
    for (std::size_t n = 0; n < jobs.size(); ++n) {
      EXPECT_EQ(jobs[n].item_id, "u/" + std::to_string(n));
    }
    seen += jobs.size();
  }
  EXPECT_GT(seen, 0u) << "no kill came after a save";
}

}  // namespace
}  // namespace kestrove::appshared::sharejobs::testing
