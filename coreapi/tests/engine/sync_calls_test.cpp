// The engine object's calls that reach the server, on the loopback server: ids and paths read before anything is
// sent, the unit list offline, the content fetch with its progress and its cancel token, the pass that a failing
// unit does not stop, and the refused session.
#include <algorithm>
#include <barrier>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/remote_fixture.h"
#include "engine/status_listener.h"

namespace kestrove::coreapi::engine::test {
namespace {

using Kind = CoreError::Kind;
namespace fs = std::filesystem;

// Records every report; runs `on_report` after recording it; fails when `fail` is set.
class Progress final : public callbacks::FetchProgress {
 public:
  // The pair is stored before the hook runs and before `fail` is looked at, so a report that is
  // answered with a failure still counts in `reports()`: the tests expect 1 there, not 0.
  std::expected<void, std::string> progressed(std::uint64_t done, std::uint64_t total) override {
    {
      std::scoped_lock lock(mutex_);
      reports_.emplace_back(done, total);
    }
    // Runs with the lock released. A hook may block for long, as the one on the barrier does, or
    // call `reports()`, which would deadlock on this non-recursive mutex if it were still held.
    if (on_report) on_report();
    if (fail) return std::unexpected(std::string("de voortgang kwam niet aan"));
    return {};
  }
  // Answers a copy taken under the lock, so the caller can walk it while a fetch may still be
  // adding reports.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports() {
    std::scoped_lock lock(mutex_);
    return reports_;
  }
  // Not guarded by the mutex, like `fail`: set both before the fetch starts.
  std::function<void()> on_report;
  bool fail = false;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports_;
};

class SyncCallsTest : public RemoteCoreTest {
 protected:
  // Folds the three ends of a fetch into one comparable error. Success becomes busy(0) and a
  // failed report becomes internal("progress"), so a test that expects Cancelled or NotFound fails
  // on either with a readable difference instead of reading an error that is not there.
  CoreError error_of(const std::expected<CoreItem, FetchFailure>& fetched) {
    if (fetched) return CoreError::busy(0);
    const auto* error = std::get_if<CoreError>(&fetched.error().value);
    return error != nullptr ? *error : CoreError::internal("progress");
  }
  // Only builds the path; the folder has to be created first. `dest("")` ends in a separator, so
  // its `parent_path()` is the folder "opgehaald" itself, which is what the tests create.
  fs::path dest(const std::string& name) { return phone_.home->path() / "opgehaald" / name; }
};

TEST_F(SyncCallsTest, IdsAndPathsAreReadBeforeAnythingIsSent) {
  const std::string unit = text(world_.root_unit());
  std::string upper = unit;
  // The same id in capitals: only the spelling is wrong, so NotFound must come from reading the
  // text and not from looking up an unknown unit.
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  const std::string item = text(root());
  // Only the unit half is misspelt; the node half is the valid text of the root node.
  const std::string bad_item = upper + "/" + text(world_.root_node);
  fs::create_directories(dest("").parent_path());
  const cancel::CancelToken token;
  struct Case {
    std::string_view name;
    std::function<CoreError()> call;
    CoreError expected;
  };
  // A call that wrongly succeeds yields busy(0), which no case expects. Generic because the calls
  // answer with different value types.
  const auto error = [](const auto& result) { return result ? CoreError::busy(0) : result.error(); };
  // The two relative-path cases fix the order of the checks: with a bad id as well the answer is
  // NotFound, so the id is judged first; with a good id the same path gives storage("path").
  const Case cases[] = {
      {"pull_now", [&] { return error(core_->pull_now(upper)); }, CoreError::of(Kind::NotFound)},
      {"push_now", [&] { return error(core_->push_now(upper)); }, CoreError::of(Kind::NotFound)},
      {"fetch: bad id and relative path",
       [&] { return error_of(core_->fetch_content(bad_item, std::nullopt, "opgehaald/x", token, nullptr)); },
       CoreError::of(Kind::NotFound)},
      {"fetch: relative path",
       [&] { return error_of(core_->fetch_content(item, std::nullopt, "opgehaald/x", token, nullptr)); },
       CoreError::storage("path")},
      {"make_shareable", [&] { return error(core_->make_shareable(bad_item)); }, CoreError::of(Kind::NotFound)},
      {"move_across: item", [&] { return error(core_->move_across(bad_item, item, std::nullopt, token)); },
       CoreError::of(Kind::NotFound)},
      {"move_across: new parent", [&] { return error(core_->move_across(item, bad_item, std::nullopt, token)); },
       CoreError::of(Kind::NotFound)},
      {"retry_mount", [&] { return error(core_->retry_mount(upper)); }, CoreError::of(Kind::NotFound)},
      {"sharer_owns_unit", [&] { return error(core_->sharer_owns_unit(upper)); }, CoreError::of(Kind::NotFound)},
      {"changed_key", [&] { return error(core_->changed_key(upper)); }, CoreError::of(Kind::NotFound)},
      {"confirm_owner", [&] { return error(core_->confirm_owner(upper, "")); }, CoreError::of(Kind::NotFound)},
      {"trust_changed_key", [&] { return error(core_->trust_changed_key(upper, "")); },
       CoreError::of(Kind::NotFound)},
      {"unblock", [&] { return error(core_->unblock(upper, true)); }, CoreError::of(Kind::NotFound)},
  };
  // Forgets what the set-up sent, so that the count after the loop covers these calls alone.
  world_.harness.server().http().clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case: a refused call must leave the engine's use count as it found it.
    const auto uses = core_->state().engine_use_count();
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(core_->state().engine_use_count(), uses);
  }
  EXPECT_EQ(requests(), 0u);
}

TEST_F(SyncCallsTest, TheUnitListOfflineIsTheLocalOne) {
  auto online = core_->folders();
  ASSERT_TRUE(online.has_value()) << online.error().code_text();
  // Keeps the later comparison from passing on two empty lists.
  ASSERT_EQ(online->size(), 2u);
  // No connection: the request is dropped before any answer.
  world_.harness.server().drop_next_request("GET", "/api/v1/folders");
  auto offline = core_->folders();
  ASSERT_TRUE(offline.has_value()) << offline.error().code_text();
  EXPECT_EQ(*offline, *online);
  // A pull without a connection answers with the unit paused offline.
  world_.harness.server().drop_next_request("GET", "/api/v1/folders/" + world_.root_unit().to_uuid_text());
  auto pulled = core_->pull_now(text(world_.root_unit()));
  // Being offline is no error of the call: it succeeds and the report's status carries the pause.
  ASSERT_TRUE(pulled.has_value()) << pulled.error().code_text();
  EXPECT_EQ(pulled->status, CoreFolderStatus{CoreFolderStatus::Paused{CorePauseReason::Offline}});
}

TEST_F(SyncCallsTest, AFetchReportsItsProgressUpToTheVersionsSizeAndVersionZeroIsTheCurrentOne) {
  const std::size_t size = 9 * 1024 * 1024 + 5;  // three pieces
  const auto file = pushed_file("groot.bin", size);
  fs::create_directories(dest("").parent_path());
  const cancel::CancelToken token;

  auto progress = std::make_shared<Progress>();
  auto fetched = core_->fetch_content(text(file), std::nullopt, dest("a.bin").string(), token, progress);
  ASSERT_TRUE(fetched.has_value()) << error_of(fetched).code_text();
  EXPECT_EQ(fetched->id, text(file));
  EXPECT_EQ(fs::file_size(dest("a.bin")), size);
  const auto reports = progress->reports();
  // Stops the test here on a wrong count, since `back()` below needs at least one report.
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, size);
    // The first report has nothing before it, and `i - 1` would wrap round at zero.
    if (i > 0) {
      EXPECT_GT(reports[i].first, reports[i - 1].first);
    }
  }
  // With the strict rise checked above, this also means that no earlier report went past the size.
  EXPECT_EQ(reports.back().first, size);

  // Version 0 and no progress at all: the same fetch.
  auto again = core_->fetch_content(text(file), 0, dest("b.bin").string(), token, nullptr);
  // The second fetch has its own destination, so the size check below cannot be met by the first
  // one's file.
  ASSERT_TRUE(again.has_value()) << error_of(again).code_text();
  EXPECT_EQ(*again, *fetched);
  EXPECT_EQ(fs::file_size(dest("b.bin")), size);
}

TEST_F(SyncCallsTest, ACancelledTokenStopsAFetchBeforeItsFirstPieceOrAtItsNextOne) {
  const auto file = pushed_file("groot.bin", 9 * 1024 * 1024);
  fs::create_directories(dest("").parent_path());
  {
    SCOPED_TRACE("cancelled before");
    cancel::CancelToken token;
    token.cancel();
    auto progress = std::make_shared<Progress>();
    world_.harness.server().http().clear_requests();
    auto fetched = core_->fetch_content(text(file), std::nullopt, dest("a.bin").string(), token, progress);
    EXPECT_EQ(error_of(fetched), CoreError::of(Kind::Cancelled));
    EXPECT_TRUE(progress->reports().empty());
    EXPECT_FALSE(fs::exists(dest("a.bin")));
  }
  {
    SCOPED_TRACE("cancelled after the first piece");
    cancel::CancelToken token;
    auto progress = std::make_shared<Progress>();
    // Cancels from inside the first report, while the fetch is under way. The file has further
    // pieces, so the fetch must look at the token again before reporting another: one report, not
    // two.
    progress->on_report = [&] { token.cancel(); };
    auto fetched = core_->fetch_content(text(file), std::nullopt, dest("b.bin").string(), token, progress);
    EXPECT_EQ(error_of(fetched), CoreError::of(Kind::Cancelled));
    EXPECT_EQ(progress->reports().size(), 1u);
    EXPECT_FALSE(fs::exists(dest("b.bin")));
  }
  {
    SCOPED_TRACE("a report that does not arrive");
    cancel::CancelToken token;
    auto progress = std::make_shared<Progress>();
    progress->fail = true;
    auto fetched = core_->fetch_content(text(file), std::nullopt, dest("c.bin").string(), token, progress);
    ASSERT_FALSE(fetched.has_value());
    // Compared whole and not through `error_of`, which would turn the listener's own text into
    // internal("progress").
    EXPECT_EQ(fetched.error(), FetchFailure{std::string("de voortgang kwam niet aan")});
    EXPECT_EQ(progress->reports().size(), 1u);
    EXPECT_FALSE(token.is_cancelled());  // the token is the caller's, and may be shared
    EXPECT_FALSE(fs::exists(dest("c.bin")));
  }
  {
    SCOPED_TRACE("two fetches sharing one token");
    cancel::CancelToken token;
    // Three parties: the two fetches and this thread. Each arrives twice, once on either side of
    // the cancel.
    std::barrier both_started(3);
    // Each thread writes only its own element, and they are read after the joins, so no lock is
    // needed.
    std::vector<CoreError> ends(2, CoreError::busy(0));
    std::vector<std::thread> fetches;
    for (int i = 0; i < 2; ++i) {
      fetches.emplace_back([&, i] {
        auto progress = std::make_shared<Progress>();
        bool first = true;
        progress->on_report = [&] {
          // `exchange` gives true on the first report and false afterwards, so later reports pass
          // by and each fetch arrives at the barrier exactly twice.
          if (!std::exchange(first, false)) return;
          both_started.arrive_and_wait();  // both have a piece written
          both_started.arrive_and_wait();  // the token is cancelled
        };
        ends[i] = error_of(core_->fetch_content(text(file), std::nullopt,
                                                dest("d" + std::to_string(i) + ".bin").string(), token, progress));
      });
    }
    both_started.arrive_and_wait();
    // Both fetches are held between the two waits here, so neither can run on to its end before
    // the token is cancelled.
    token.cancel();
    both_started.arrive_and_wait();
    for (auto& fetch : fetches) fetch.join();
    EXPECT_EQ(ends, std::vector<CoreError>(2, CoreError::of(Kind::Cancelled)));
  }
}

TEST_F(SyncCallsTest, AUnitWhosePullsAllFailDoesNotHideTheOtherUnitsReports) {
  const auto bad = world_.shared_unit();
  // Leaves one operation waiting in the root unit, which the pass has to push despite the other
  // unit's failures.
  auto op = core_->create_folder(text(root()), "nieuw");
  ASSERT_TRUE(op.has_value()) << op.error().code_text();
  const std::string bad_path = "/api/v1/folders/" + bad.to_uuid_text();
  // Queued in plenty, so that a repeated pull of this unit within the pass fails too.
  for (int i = 0; i < 50; ++i) world_.harness.server().fail_next("GET", bad_path, 400, "bad_request");

  auto pass = core_->sync_all();
  ASSERT_TRUE(pass.has_value()) << pass.error().code_text();
  // The pass keeps the pulls of all units in one list, and a unit can occur several times. The
  // order is kept, so `back()` is the unit's latest report.
  const auto reports_of = [&](const core::Id16& unit) {
    std::vector<CorePullReport> out;
    for (const auto& pull : pass->pulls) {
      if (pull.folder_id == text(unit)) out.push_back(pull);
    }
    return out;
  };
  // The root unit synced: pulled in both pull steps, its operation pushed.
  EXPECT_GE(reports_of(world_.root_unit()).size(), 2u);
  ASSERT_EQ(pass->pushes.size(), 1u);
  EXPECT_EQ(pass->pushes[0].folder_id, text(world_.root_unit()));
  ASSERT_EQ(pass->pushes[0].outcomes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CoreOpResult::Done>(pass->pushes[0].outcomes[0].result.value));
  // The failing unit's report says why: paused, offline, until its retry time.
  const auto bad_reports = reports_of(bad);
  ASSERT_FALSE(bad_reports.empty());
  EXPECT_EQ(bad_reports.back().status, CoreFolderStatus{CoreFolderStatus::Paused{CorePauseReason::Offline}});
  // A 400 pauses one unit; it does not count as a refused session, unlike the 401 of the next
  // test.
  EXPECT_FALSE(core_->revoked());
}

TEST_F(SyncCallsTest, ARefusedSessionEndsThePassAndTellsEachListenerOnce) {
  auto first = std::make_shared<StatusListener>();
  auto second = std::make_shared<StatusListener>();
  core_->register_listener(first);
  core_->register_listener(second);
  // Both units are set to refuse, so the pass meets the 401 whichever it pulls first.
  for (const auto& unit : {world_.root_unit(), world_.shared_unit()}) {
    world_.harness.server().fail_next("GET", "/api/v1/folders/" + unit.to_uuid_text(), 401, "unauthorized");
  }
  auto pass = core_->sync_all();
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(pass.error(), CoreError::of(Kind::DeviceRevoked));
  // A further call after the refusal must not tell the listeners again: the counts below stay at
  // 1.
  auto pull = core_->pull_now(text(world_.root_unit()));
  // Read without waiting, so the listeners must have been told before the calls above returned.
  EXPECT_EQ(first->told.load(), 1);
  EXPECT_EQ(second->told.load(), 1);
  EXPECT_TRUE(core_->revoked());
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
