// A move between units survives the death of its process at each step: a real child process (its own engine
// over the phone's database and profile) runs one step of a move and is killed with SIGKILL at a chosen request
// (the server holds that request until the child is dead, then serves it, so an append the child offered still
// lands without its answer). The phone then opens again, as a restarted program, and drives both units until
// nothing is open: the tree ends in exactly one place, whole, byte for byte, with no spool copy and no open move
// left behind.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/moves_e2e_fixture.h"
#include "spool.h"
#include "store/tables/leases.h"

namespace kestrove::sync::engine::test {
namespace {

using model::MoveOutcome;

enum class KillStep : std::uint8_t {
  Fetching,        // the move fetches the content of its files (planned, nothing written)
  Written,         // the move is written, nothing pushed
  Uploading,       // the target's push sends the blocks of the creates
  Adopting,        // the target's push asks the server to take the blocks over (the fast way)
  CreatesOffered,  // the creates' link is offered; the child dies before its answer
  DeletesOffered,  // the creates landed; the deletes' link is offered and the child dies before its answer
};

struct KillCase {
  const char* name;
  KillStep step;
  bool fast;
  // The request the child is killed at: its n-th of `method` to the unit's path holding `tail` (the first
  // append of the phone to the shared unit registers it as a writer there).
  const char* method;
  const char* tail;
  int nth;
};

// Holds the n-th matching request until the test lets it go; the child making it is killed meanwhile.
class Trap {
 public:
  void arm(testserver::BehavingServer& server, const core::Id16& unit, std::string method, std::string tail, int nth) {
    const std::string prefix = "/api/v1/folders/" + unit.to_uuid_text() + "/";
    server.on_request([this, prefix, method, tail, nth](const testserver::RecordedRequest& r) {
      if (r.method != method || !r.path.starts_with(prefix) || r.path.find(tail) == std::string::npos) return;
      if (++seen_ != nth) return;
      sprung_ = true;
      for (int i = 0; i < 6000 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  bool sprung() const { return sprung_; }
  void release() { released_ = true; }

 private:
  std::atomic<int> seen_{0};
  std::atomic<bool> sprung_{false};
  std::atomic<bool> released_{false};
};

std::vector<std::string> spool_files(Engine& engine) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(engine.spool_dir(), error)) {
    out.push_back(entry.path().filename().string());
  }
  return out;
}

// Kills the child and lets the held request go on every way out of the test, so the server can stop.
struct ChildGuard {
  Trap& trap;
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    trap.release();
  }
};

class MovesKill : public ::testing::TestWithParam<KillCase> {};

TEST_P(MovesKill, AMoveKilledAtThisStepResumesAndConverges) {
  const KillCase& c = GetParam();
  Trap trap;
  MoveWorld world;
  ASSERT_NO_FATAL_FAILURE(world.start());
  auto [top, expected] = world.queue_tree(world.root_folder(), "reis", 2, 4);
  MoveWorld::push_out(*world.phone, world.root_unit);
  const model::ItemId target_parent = c.fast ? world.private_folder() : world.shared_folder();
  const core::Id16 target = target_parent.folder_id;

  // What the parent does before the child takes over.
  if (c.step != KillStep::Fetching && c.step != KillStep::Written) {
    ASSERT_TRUE(world.move(top, target_parent).has_value());
  }
  if (c.step == KillStep::DeletesOffered) MoveWorld::push_out(*world.phone, target);
  const core::Id16 trapped_unit =
      c.step == KillStep::Fetching || c.step == KillStep::DeletesOffered ? world.root_unit : target;
  if (c.step != KillStep::Written) trap.arm(world.harness.server(), trapped_unit, c.method, c.tail, c.nth);
  world.phone.reset();  // the program stops; the child is the program now

  ChildGuard guard{trap};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto opened = world.harness.open(world.phone_device, {});
    if (!opened) ::_exit(2);
    Engine& engine = **opened;
    switch (c.step) {
      case KillStep::Fetching:
      case KillStep::Written: {
        core::CancelFlag never;
        auto moved = move_across(engine, top, target_parent, std::nullopt, never, MoveWorld::fetcher(engine));
        if (!moved) ::_exit(3);
        ::kill(::getpid(), SIGKILL);
        break;
      }
      case KillStep::Uploading:
      case KillStep::Adopting:
      case KillStep::CreatesOffered:
        (void)push_with(engine, target, false);
        break;
      case KillStep::DeletesOffered:
        (void)push_with(engine, world.root_unit, false);
        break;
    }
    ::_exit(4);  // the trap was never sprung
  }
  guard.pid = pid;
  if (c.step != KillStep::Written) {
    for (int i = 0; i < 60'000 && !trap.sprung(); ++i) {
      int early = 0;
      ASSERT_EQ(::waitpid(pid, &early, WNOHANG), 0) << "the child ended before it was killed: " << early;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(trap.sprung());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  guard.pid = -1;
  trap.release();
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  world.harness.server().on_request({});

  // The program starts again once the dead child's lease has run out. A preparation copy the child left is
  // swept when the engine opens once it is stale (by its time on disk): it was written a day before.
  world.harness.clock()->advance(store::tables::kUnitLeaseMs + 1);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(store::Store::spool_dir_for(world.phone_device.db_path()), ignored)) {
    // A preparation copy, or the temporary file the fetch was writing it through.
    const auto name = entry.path().filename().string();
    if (!name.starts_with(spool::kPrepPrefix) && !name.starts_with("." + std::string(spool::kPrepPrefix))) continue;
    const std::chrono::sys_time<std::chrono::milliseconds> now{std::chrono::milliseconds(world.harness.clock()->now_ms())};
    std::filesystem::last_write_time(entry.path(), std::chrono::file_clock::from_sys(now - std::chrono::hours(25)));
  }
  world.phone = world.open(world.phone_device, world.phone_log.sink());
  ASSERT_NE(world.phone, nullptr);
  if (c.step == KillStep::Fetching) {
    // Nothing was written: the move is made again from the start.
    EXPECT_TRUE(MoveWorld::pending(*world.phone, target).empty());
    ASSERT_TRUE(world.move(top, target_parent).has_value());
  }
  for (int i = 0; i < 3; ++i) {
    MoveWorld::push_out(*world.phone, target);
    MoveWorld::push_out(*world.phone, world.root_unit);
  }

  EXPECT_EQ(MoveWorld::move_row(*world.phone, top, target)->outcome, MoveOutcome::Done);
  EXPECT_TRUE(MoveWorld::pending(*world.phone, std::nullopt).empty());
  EXPECT_TRUE(spool_files(*world.phone).empty()) << spool_files(*world.phone).front();
  auto open_moves = world.phone->with_read([](store::Connection& connection) -> Result<std::int64_t> {
    auto statement = connection.prepare("SELECT COUNT(*) FROM moves WHERE outcome = 'pending'");
    if (!statement) return std::unexpected(SyncError::storage_kind("prepare"));
    auto row = statement->step();
    if (!row || !*row) return std::unexpected(SyncError::storage_kind("step"));
    auto count = statement->column_i64(0);
    if (!count) return std::unexpected(SyncError::storage_kind("column"));
    return *count;
  });
  ASSERT_TRUE(open_moves.has_value());
  EXPECT_EQ(*open_moves, 0);

  // The laptop sees the tree once, whole, in the target, and nothing of it in the root unit.
  MoveWorld::pull_everything(*world.laptop);
  const model::ItemId laptop_root{world.root_unit, MoveWorld::root_of(*world.laptop, world.root_unit)};
  EXPECT_FALSE(MoveWorld::child(*world.laptop, laptop_root, "reis").has_value());
  const model::ItemId laptop_target{target, MoveWorld::root_of(*world.laptop, target)};
  auto children = world.laptop->with_read(
      [&](store::Connection& connection) { return store::tables::live_children(connection, target, laptop_target.node_id); });
  ASSERT_TRUE(children.has_value());
  ASSERT_EQ(children->size(), 1u) << "the tree arrived more than once";
  EXPECT_EQ(MoveWorld::tree(*world.laptop, world.laptop_device, {target, children->front().node_id}), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MovesKill,
    ::testing::Values(KillCase{"Fetching", KillStep::Fetching, false, "GET", "/blocks/", 3},
                      KillCase{"Written", KillStep::Written, false, "", "", 0},
                      KillCase{"Uploading", KillStep::Uploading, false, "PUT", "/blocks/", 3},
                      KillCase{"Adopting", KillStep::Adopting, true, "POST", "/blocks/adopt", 1},
                      KillCase{"CreatesOffered", KillStep::CreatesOffered, false, "POST", "/changes", 2},
                      KillCase{"DeletesOffered", KillStep::DeletesOffered, false, "POST", "/changes", 1}),
    [](const ::testing::TestParamInfo<KillCase>& step) { return std::string(step.param.name); });

}  // namespace
}  // namespace kestrove::sync::engine::test
