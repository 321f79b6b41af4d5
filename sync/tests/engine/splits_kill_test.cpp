// A split survives the death of its process: a real child process shares the folder and drives the split, and
// is killed (SIGKILL) in the middle of a state's work, right after a step took effect (the unit made on the
// server, the mount point queued, a child's move queued, the source's deletion or the mount point's rename
// queued). The restarted program goes on from the stored state and finishes the split, with one unit, one
// mount point and every child exactly once; the other device sees the same.
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/splits_share_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

struct KillPoint {
  std::string_view name;
  std::string_view message;  // the event after which the child dies
  int nth = 1;               // at its nth occurrence
  std::string_view state;    // the stored state the child leaves
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

constexpr KillPoint kKillPoints[] = {
    {"unit made", "eenheid voor de afsplitsing gemaakt of nagekeken", 1, "creating"},
    {"mount point queued", "koppelpunt van de afsplitsing in de outbox", 1, "creating"},
    {"second child moving", "kind verhuist", 2, "moving"},
    {"source deletion queued", "lege bron van de afsplitsing wordt verwijderd", 1, "finishing"},
    {"mount point renamed", "koppelpunt krijgt de oude naam", 1, "finishing"},
};

class SplitKillTest : public ShareFolderTest, public ::testing::WithParamInterface<KillPoint> {
 protected:
  std::optional<SplitRow> latest(Engine& engine, const model::ItemId& folder) {
    auto row = engine.with_read([&](store::Connection& c) { return store::tables::latest_split_of(c, folder); });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
};

TEST_P(SplitKillTest, AKilledSplitResumesToDone) {
  const KillPoint& point = GetParam();
  const model::ItemId folder{unit(), make_source()};
  a_.reset();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: the program that shares the folder and dies at the kill point.
    int seen = 0;
    Harness::OpenOptions options;
    options.events = [&](Level, std::string_view message, std::span<const Field>) {
      if (message == point.message && ++seen == point.nth) ::kill(::getpid(), SIGKILL);
    };
    auto engine = harness_.open(a_device_, std::move(options));
    if (!engine) ::_exit(2);
    auto shared = make_shareable(**engine, folder);
    if (!shared) ::_exit(3);
    drive(**engine, split_id_of(**engine, *shared));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  // The restarted program, after any lease the child held has lapsed.
  harness_.clock()->advance(store::tables::kUnitLeaseMs + 1);
  open_a();
  const auto split = latest(*a_, folder);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->state, point.state);
  EXPECT_EQ(drive(*a_, split->id), SplitState{SplitState::Done{}});
  expect_shared(*a_, a_device_, split->unit);
  EXPECT_EQ(open_ops(*a_), 0u);

  pull_everything(*b_);
  expect_shared(*b_, b_device_, split->unit);
}

INSTANTIATE_TEST_SUITE_P(EachState, SplitKillTest, ::testing::ValuesIn(kKillPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& param_info) {
                           std::string name;
                           for (const char c : param_info.param.name) {
                             if (c != ' ') name.push_back(c);
                           }
                           return name;
                         });

}  // namespace
}  // namespace kestrove::sync::engine::test
