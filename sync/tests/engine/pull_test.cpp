// Pulling units through the engine against the loopback server: what another device committed arrives, later
// pulls continue from the cached view or from the stored rows without replaying the chain, a load that outlives
// the lease is still written, the lease keeps two engines over one database apart, and the pull options.
#include "engine/pull/pull.h"

#include <algorithm>
#include <limits>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/items/feed.h"
#include "engine/pull/failures.h"
#include "engine/core/status.h"
#include "store/tables/feed.h"
#include "store/tables/leases.h"
#include "store/tables/pins.h"
#include "store/tables/rights.h"
#include "engine/core/facts.h"
#include "kestrove/test/ids.h"

#include "engine/pull_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using model::FolderStatus;

const PullReport& ok_report(const Result<PullReport>& result) {
  EXPECT_TRUE(result.has_value()) << result.error().message();
  static const PullReport none;
  return result ? *result : none;
}

TEST_F(PullTest, AnotherDevicesCommitArrivesAndLaterPullsContinueFromTheCacheAndFromTheRows) {
  // First pull: the unit list brings the unit, a full load writes it.
  auto first = pull_all(*laptop_);
  ASSERT_EQ(first.size(), 1u);
  const auto& report = ok_report(first[0]);
  EXPECT_EQ(report.status, FolderStatus::ok());
  EXPECT_EQ(report.new_links, 2u);
  EXPECT_TRUE(has_node_named(*laptop_, "a.txt"));
  EXPECT_TRUE(has_node_named(*laptop_, "b.txt"));
  EXPECT_EQ(log_.field_of("eenheid bijgewerkt", "incremental"), "false");
  EXPECT_EQ(log_.field_of("eenheid bijgewerkt", "real_full"), "false");
  auto cursor = laptop_->with_read([](store::Connection& c) { return tables::feed_cursor(c); });
  ASSERT_TRUE(cursor.has_value());
  EXPECT_GE(*cursor, report.touched.size());
  EXPECT_EQ(laptop_->known_seqs().value().at(unit()), 2u);
  EXPECT_EQ(lease_held(*laptop_, "app-1"), false);

  // Device A commits; B's next pull goes on from its cached view and fetches only what is new.
  const auto seq = commit_on_a("c.txt");
  ASSERT_EQ(seq, 3u);
  harness_.server().http().clear_requests();
  auto second = pull_all(*laptop_);
  ASSERT_EQ(second.size(), 1u);
  const auto& next = ok_report(second[0]);
  EXPECT_EQ(next.new_links, 1u);
  ASSERT_EQ(next.touched.size(), 1u);
  EXPECT_GT(next.touched[0].cursor, *cursor);
  // What the pull reports it wrote is what the change feed lists from before it, change for change.
  auto generation = anchor_generation(*laptop_);
  ASSERT_TRUE(generation.has_value()) << generation.error().message();
  auto listed = enumerate_changes_text(*laptop_, *generation + ":" + std::to_string(*cursor), kMaxBatch);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->items, next.touched);
  EXPECT_TRUE(has_node_named(*laptop_, "c.txt"));
  EXPECT_EQ(log_.field_of("eenheid bijgewerkt", "incremental"), "true");
  EXPECT_EQ(laptop_->known_seqs().value().at(unit()), 3u);
  for (const auto after : pages_after()) EXPECT_GE(after, 2u);

  // After a restart there is no cached view: the checkpoint comes from the rows, still no replay.
  ASSERT_EQ(commit_on_a("d.txt"), 4u);
  laptop_.reset();
  laptop_ = open_b();
  ASSERT_NE(laptop_, nullptr);
  const auto pages = pull_laptop_one_new_link();
  ASSERT_FALSE(pages.empty());
  for (const auto after : pages) EXPECT_GE(after, 3u);
  EXPECT_TRUE(has_node_named(*laptop_, "d.txt"));
  EXPECT_EQ(row(*laptop_).pull_count, 3u);
}

TEST_F(PullTest, ALoadThatOutlivesTheLeaseIsStillWritten) {
  for (const auto* name : {"c.txt", "d.txt", "e.txt", "f.txt"}) ASSERT_NE(commit_on_a(name), 0u);
  // One link per page, and every page takes 50 s of the engine's clock: the load takes far longer than the
  // lease's 120 s.
  harness_.server().set_serve_faults(unit(), {.page_max = 1});
  auto clock = harness_.clock();
  std::uint32_t pages = 0;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (!request.path.ends_with("/changes")) return;
    ++pages;
    clock->advance(50'000);
  });
  ASSERT_TRUE(folders(*laptop_).has_value());
  const auto began = clock->now_ms();
  auto pulled = pull_with(*laptop_, unit(), PullOptions{});
  harness_.server().on_request({});
  const auto& report = ok_report(pulled);
  EXPECT_EQ(report.status, FolderStatus::ok());
  EXPECT_EQ(report.new_links, 6u);
  EXPECT_GE(pages, 6u);
  EXPECT_GT(clock->now_ms() - began, tables::kUnitLeaseMs * 2);
  EXPECT_EQ(row(*laptop_).known_seq, 6u);
  EXPECT_EQ(lease_held(*laptop_, "app-1"), false);  // renewed while loading, released by the write
}

TEST_F(PullTest, TheLeaseKeepsASecondEngineOverTheSameDatabaseOut) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  // The first engine pulls and keeps the lease, as a push that pulled first does.
  auto kept = pull_with(*laptop_, unit(), {.keep_lease = true});
  EXPECT_EQ(ok_report(kept).status, FolderStatus::ok());
  EXPECT_EQ(lease_held(*laptop_, "app-1"), true);

  auto extension = open_b("extensie-2");
  ASSERT_NE(extension, nullptr);
  ASSERT_EQ(commit_on_a("c.txt"), 3u);
  const auto before = row(*extension);
  auto busy = pull_all(*extension);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(ok_report(busy[0]).status, FolderStatus::paused(model::PauseReason::Busy));
  EXPECT_EQ(row(*extension), before);
  EXPECT_FALSE(has_node_named(*extension, "c.txt"));

  ASSERT_TRUE(release_lease(*laptop_, unit()).has_value());
  auto after = pull_all(*extension);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(ok_report(after[0]).new_links, 1u);
  EXPECT_TRUE(has_node_named(*extension, "c.txt"));
  EXPECT_EQ(lease_held(*extension, "extensie-2"), false);
}

// The other program over the same database pulled since this engine's last pull: the stored head is past this
// engine's cached view. The pull goes on from the cached view (no rebuild from the rows, no full load), fetches
// the links from there on, and writes only the one the store does not hold yet.
TEST_F(PullTest, ACachedViewBehindTheHeadTheOtherProgramStoredIsGoneOnFrom) {
  ASSERT_EQ(ok_report(pull_all(*laptop_)[0]).status, FolderStatus::ok());
  auto extension = open_b("extensie-2");
  ASSERT_NE(extension, nullptr);
  ASSERT_EQ(commit_on_a("c.txt"), 3u);
  ASSERT_EQ(ok_report(pull_all(*extension)[0]).new_links, 1u);
  ASSERT_EQ(commit_on_a("d.txt"), 4u);

  // Fetched from the cached view's head (2) on: not the whole chain, and not from a checkpoint rebuilt from the
  // rows (that would start at the stored head, 3).
  const auto pages = pull_laptop_one_new_link();
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(*std::ranges::min_element(pages), 2u);
  EXPECT_TRUE(has_node_named(*laptop_, "c.txt"));
  EXPECT_TRUE(has_node_named(*laptop_, "d.txt"));
  EXPECT_EQ(laptop_->known_seqs().value().at(unit()), 4u);
  auto hashes = laptop_->with_read([&](store::Connection& c) { return tables::link_hashes(c, unit(), 4); });
  ASSERT_TRUE(hashes.has_value());
  EXPECT_TRUE(hashes->complete);
  EXPECT_EQ(hashes->hashes.size(), 4u);

  // And the next pull of either goes on as usual.
  ASSERT_EQ(commit_on_a("e.txt"), 5u);
  EXPECT_EQ(ok_report(pull_all(*extension)[0]).new_links, 1u);
  EXPECT_TRUE(has_node_named(*extension, "e.txt"));
  EXPECT_EQ(ok_report(pull_all(*laptop_)[0]).new_links, 0u);
}

// The other program loaded the unit and wrote every row; this engine never pulled it. Making its view ready
// builds it from those rows once (nothing before rows are stored), and the next pull with news goes on from it.
TEST_F(PullTest, AViewMadeReadyFromTheOtherProgramsRowsIsWhereTheNextPullGoesOn) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  const auto cached = [&] { return laptop_->look_in_cache(unit(), [](const auto* view) { return view != nullptr; }); };
  EXPECT_EQ(ready_view(*laptop_, unit()), false);  // nothing stored yet
  EXPECT_FALSE(cached());

  auto extension = open_b("extensie-2");
  ASSERT_NE(extension, nullptr);
  ASSERT_EQ(commit_on_a("c.txt"), 3u);
  ASSERT_EQ(ok_report(pull_all(*extension)[0]).status, FolderStatus::ok());
  EXPECT_EQ(ready_view(*laptop_, unit()), true);
  EXPECT_TRUE(cached());
  EXPECT_EQ(ready_view(*laptop_, unit()), true);  // held already: nothing built again

  ASSERT_EQ(commit_on_a("d.txt"), 4u);
  const auto pages = pull_laptop_one_new_link();
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(*std::ranges::min_element(pages), 3u);
  EXPECT_TRUE(has_node_named(*laptop_, "c.txt"));
  EXPECT_TRUE(has_node_named(*laptop_, "d.txt"));
  EXPECT_EQ(laptop_->known_seqs().value().at(unit()), 4u);
}

// A run of this program killed while it held a unit lease leaves the lease behind; the restart takes it over
// (the process is gone) instead of being kept out for the lease's remaining life. The other program's lease of
// a dead process is not this program's to take: it lapses.
TEST_F(PullTest, ARestartTakesOverTheLeasesOfItsKilledRunButNotTheOtherProgramsLeases) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  for (const bool same_program : {false, true}) {
    SCOPED_TRACE(same_program);
    const std::string killed = std::string(same_program ? "app-" : "extensie-") + std::to_string(child);
    auto taken = laptop_->with_tx([&](store::WriteTx& tx) {
      return tables::take_lease(tx, unit(), killed, laptop_->now_ms(), tables::kUnitLeaseMs);
    });
    ASSERT_TRUE(taken.has_value() && *taken);
    auto busy = pull_with(*laptop_, unit(), {.ignore_retry_wait = true});
    EXPECT_EQ(ok_report(busy).status, FolderStatus::paused(model::PauseReason::Busy));

    auto restarted = open_b();
    ASSERT_NE(restarted, nullptr);
    EXPECT_EQ(lease_held(*restarted, killed), !same_program);
    auto pulled = pull_with(*restarted, unit(), {.ignore_retry_wait = true});
    EXPECT_EQ(ok_report(pulled).status,
              same_program ? FolderStatus::ok() : FolderStatus::paused(model::PauseReason::Busy));
    ASSERT_TRUE(laptop_->with_tx([&](store::WriteTx& tx) { return tables::release_lease(tx, unit(), killed); })
                    .has_value());
  }
}

TEST_F(PullTest, TheRetryTimeAndBlocksDecideWhetherAUnitIsPulled) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  const auto own_key_changed = FolderStatus::blocked({model::BlockReason::OwnKeyChanged{}});
  struct Case {
    std::string_view name;
    std::int64_t retry_in_ms;  // relative to now; 0 with `retry` false: none
    bool retry;
    FolderStatus stored;
    PullOptions options;
    bool pulled;
  };
  const Case cases[] = {
      {"retry time now", 0, true, FolderStatus::paused(model::PauseReason::Offline), {}, true},
      {"retry time 1 ms ahead", 1, true, FolderStatus::paused(model::PauseReason::Offline), {}, false},
      {"retry time ahead, ignored", 1, true, FolderStatus::paused(model::PauseReason::Offline),
       {.ignore_retry_wait = true}, true},
      {"blocked", 0, false, own_key_changed, {.ignore_retry_wait = true}, false},
      {"blocked, forced", 0, false, own_key_changed, {.even_if_blocked = true}, true},
      {"blocked, forced, retry time ahead", 1, true, own_key_changed, {.even_if_blocked = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = harness_.clock()->now_ms();
    const auto encoded = model::encode_status(c.stored);
    ASSERT_TRUE(laptop_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto set = tables::set_folder_status(tx, unit(), encoded.code, encoded.detail,
                                           c.retry ? std::optional(now + c.retry_in_ms) : std::nullopt,
                                           read_only_rule());
      if (!set) return std::unexpected(set.error());
      return {};
    }));
    const auto count_before = row(*laptop_).pull_count;
    auto pulled = pull_with(*laptop_, unit(), c.options);
    const auto& report = ok_report(pulled);
    EXPECT_EQ(row(*laptop_).pull_count, count_before + (c.pulled ? 1 : 0));
    EXPECT_EQ(report.status, c.pulled ? FolderStatus::ok() : c.stored);
    EXPECT_EQ(lease_held(*laptop_, "app-1"), false);
  }
}

TEST_F(PullTest, AForcedPullLiftsATamperBlockAndAFullReloadDropsNodesTheChainNoLongerHas) {
  auto first = pull_with(*laptop_, unit(), {});
  EXPECT_FALSE(first.has_value());  // no folders row yet
  ASSERT_TRUE(folders(*laptop_).has_value());
  ASSERT_EQ(ok_report(pull_with(*laptop_, unit(), {})).status, FolderStatus::ok());

  // A node the chain does not have, and a tamper report.
  auto stray = nodes(*laptop_).front();
  stray.node_id = kestrove::test::id(0x77);
  stray.name = {'x'};
  const model::Tamper report{model::Tamper::Rollback{unit(), 1}};
  ASSERT_TRUE(laptop_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    if (auto put = tables::upsert_node(tx, stray); !put) return put;
    return record_tamper(tx, unit(), report, harness_.clock()->now_ms());
  }));
  auto skipped = pull_with(*laptop_, unit(), {.ignore_retry_wait = true});
  EXPECT_EQ(ok_report(skipped).status, FolderStatus::blocked({report}));
  EXPECT_EQ(ok_report(skipped).tamper, report);

  const auto cursor = laptop_->with_read([](store::Connection& c) { return tables::feed_cursor(c); }).value();
  harness_.server().http().clear_requests();
  auto forced = pull_with(*laptop_, unit(), {.ignore_retry_wait = true, .full_reload = true, .even_if_blocked = true});
  EXPECT_EQ(ok_report(forced).status, FolderStatus::ok());
  EXPECT_EQ(log_.field_of("eenheid bijgewerkt", "real_full"), "true");
  EXPECT_EQ(pages_after().front(), 0u);  // loaded from the genesis
  EXPECT_EQ(row(*laptop_).tamper, std::nullopt);
  EXPECT_EQ(laptop_->folder_status(unit()).value(), FolderStatus::ok());
  EXPECT_FALSE(has_node_named(*laptop_, "x"));
  auto feed = laptop_->with_read([&](store::Connection& c) { return tables::feed_after(c, cursor, 100); });
  ASSERT_TRUE(feed.has_value());
  bool deleted = false;
  for (const auto& entry : *feed) deleted |= entry.node_id == stray.node_id && entry.kind == tables::kFeedDeleted;
  EXPECT_TRUE(deleted);
}

TEST_F(PullTest, ThePullCountStopsAtItsLargestValue) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  ASSERT_TRUE(pull_with(*laptop_, unit(), {}).has_value());
  auto stored = row(*laptop_);
  stored.pull_count = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(laptop_->with_tx([&](store::WriteTx& tx) { return tables::upsert_folder(tx, stored); }));
  ASSERT_EQ(commit_on_a("c.txt"), 3u);
  EXPECT_EQ(ok_report(pull_with(*laptop_, unit(), {})).new_links, 1u);
  EXPECT_EQ(row(*laptop_).pull_count, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

TEST_F(PullTest, AWaitingUnitWithoutNameIsLoadedOnceForItsName) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  const auto waiting =
      FolderStatus::blocked({model::BlockReason::NeedsOwnerConfirmation{"AB-CD", std::nullopt, chain_.owner().user}});
  const auto encoded = model::encode_status(waiting);
  ASSERT_TRUE(laptop_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    auto set = tables::set_folder_status(tx, unit(), encoded.code, encoded.detail, std::nullopt, read_only_rule());
    if (!set) return std::unexpected(set.error());
    return {};
  }));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    harness_.server().http().clear_requests();
    auto pulled = pull_with(*laptop_, unit(), {});
    EXPECT_EQ(ok_report(pulled).status, waiting);
    EXPECT_EQ(pages_after().empty(), round == 1);  // loaded the first time only
    EXPECT_EQ(row(*laptop_).known_seq, 0u);        // nothing written
    EXPECT_EQ(laptop_->folder_status(unit()).value(), waiting);
    EXPECT_EQ(lease_held(*laptop_, "app-1"), false);
  }
}

TEST_F(PullTest, APinChangedByTheOtherProcessDuringTheLoadStopsTheWrite) {
  const auto bea = chain_.make_account("bea@example.test");
  chain_.add_member(bea, core::Role::Viewer);  // seq 3
  ASSERT_TRUE(kestrove::test::serve_new_links(harness_.server(), chain_, 2).has_value());
  ASSERT_TRUE(folders(*laptop_).has_value());
  ASSERT_EQ(ok_report(pull_with(*laptop_, unit(), {})).status, FolderStatus::ok());
  auto pinned = laptop_->with_read([&](store::Connection& c) { return tables::get_pin(c, bea.user); });
  ASSERT_TRUE(pinned.has_value() && pinned->has_value());

  ASSERT_EQ(commit_on_a("c.txt"), 4u);
  auto extension = open_b("extensie-2");
  ASSERT_NE(extension, nullptr);
  auto changed = **pinned;
  changed.account_public_keys.back() ^= 1;
  bool written = false;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (written || !request.path.ends_with("/changes")) return;
    written = true;
    ASSERT_TRUE(extension->with_tx([&](store::WriteTx& tx) { return tables::put_pin(tx, changed); }));
  });
  auto pulled = pull_with(*laptop_, unit(), {});
  harness_.server().on_request({});
  ASSERT_TRUE(written);
  EXPECT_EQ(ok_report(pulled).status, FolderStatus::paused(model::PauseReason::Busy));
  EXPECT_EQ(row(*laptop_).known_seq, 3u);
  EXPECT_FALSE(has_node_named(*laptop_, "c.txt"));
  EXPECT_EQ(lease_held(*laptop_, "app-1"), false);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
