// Offering links: the advance of a link's operations under the lease, and the rebases an accepted link makes.
#include "engine/push/offer.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "engine/pull/pull_report.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/round.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"
#include "fakes/store_fixture.h"
#include "fs/scratch_dir.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;
using model::FolderStatus;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;
namespace tables = store::tables;

const core::Id16 kOfferUnit = id(0xA1);
constexpr std::string_view kHolder = "app-1";
// A fixed time lets the tests compute the end of a lease exactly.
constexpr std::int64_t kNow = 50'000;

// The map leads from an old id to its newer one, and the function walks it backwards: which ids
// end up at this target?
TEST(SourcesOf, GivesTheTargetThenEveryKeyWhoseChainEndsThere) {
  // 3 → 2 → 1, 4 → 1, 5 → 6 (elsewhere), 7 → 7 (self), and a chain of 70 steps into 1.
  std::map<core::Id16, core::Id16> map{{id(3), id(2)}, {id(2), id(1)}, {id(4), id(1)}, {id(5), id(6)},
                                       {id(7), id(7)}};
  // The target comes first, then the keys in map order. Id 3 counts through 2, while 5 ends at 6
  // and 7 points at itself, so neither belongs here and the self-reference does not loop for ever.
  EXPECT_EQ(push::sources_of(map, id(1)), (std::vector<core::Id16>{id(1), id(2), id(3), id(4)}));
  EXPECT_EQ(push::sources_of(map, id(9)), std::vector<core::Id16>{id(9)});

  std::map<core::Id16, core::Id16> long_chain;
  // Key n needs n lookups to reach key 0, so the chain runs from 1 to 70. Keys 1 to 64 are within
  // the limit and make 65 with the target itself; 65 to 70 fall away.
  for (std::uint8_t step = 0; step < 70; ++step) long_chain[id(0x80, step + 1)] = id(0x80, step);
  const auto sources = push::sources_of(long_chain, id(0x80, 0));
  // Only keys within 64 lookups of the target reach it.
  EXPECT_EQ(sources.size(), 65u);
  EXPECT_EQ(sources.back(), id(0x80, 64));
}

// Operations may still know the node by an older id. Id 9 maps to 1 and so gets the same rebase
// under its own id, while the mapping from 5 to 6 has nothing to do with it.
TEST(ExpandRebase, CopiesTheRebaseForEveryOldIdOfItsNode) {
  const std::map<core::Id16, core::Id16> remap{{id(9), id(1)}, {id(5), id(6)}};
  outbox::Hash32 hash{};
  hash.fill(4);
  const Rebase rebase{id(1), 7, 12, hash};
  const auto expanded = push::expand_rebase(remap, rebase);
  EXPECT_EQ(expanded, (std::vector<Rebase>{rebase, Rebase{id(9), 7, 12, hash}}));
}

// Both node lists count, so nodes 1 and 2 give operations 30 and 10. A node without an owner, such
// as 4 or 5, is passed over without an error.
TEST(LinkOps, AreTheOwnersOfTheLinksNodes) {
  const std::map<core::Id16, std::int64_t> owners{{id(1), 30}, {id(2), 10}, {id(3), 20}};
  EXPECT_EQ(push::link_ops(owners, {id(1), id(4)}, {id(2)}), (std::set<std::int64_t>{10, 30}));
  EXPECT_TRUE(push::link_ops(owners, {}, {id(5)}).empty());
}

class AdvanceTest : public sync::test::StoreFixture<sync::test::ScratchDir> {
 protected:
  // The folder row has to exist: without it the advance ends in NotFound, as the last step of the
  // second test shows.
  void SetUp() override {
    ASSERT_TRUE(
        tx([&](store::WriteTx& t) { return tables::upsert_folder(t, tables::FolderRow::fresh(kOfferUnit, false)); }));
  }
  std::int64_t insert(OpState state) {
    auto row = OutboxRow::make(kOfferUnit, id(0x10, static_cast<std::uint8_t>(next_++)), OpKind::CreateFolder, 0);
    auto inserted = tx([&](store::WriteTx& t) { return outbox::insert_outbox(t, row); });
    EXPECT_TRUE(inserted.has_value());
    // The state is set directly in the table, so a test can start from any state without taking
    // the steps that lead to it.
    sql("UPDATE outbox SET state = " + std::to_string(outbox::code_of(state)) +
        " WHERE op_id = " + std::to_string(inserted.value_or(-1)));
    return inserted.value_or(-1);
  }
  OpState state(std::int64_t op_id) {
    auto got = read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    // A row that cannot be read is reported as Queued. The tests here expect other states, so such
    // a read makes them fail.
    return got && *got ? (*got)->state : OpState::Queued;
  }
  Result<Advance> advance(const std::vector<std::int64_t>& ops, std::string_view holder = kHolder) {
    return tx([&](store::WriteTx& t) { return advance_in(t, kOfferUnit, holder, kNow, ops); });
  }
  int next_ = 0;
};

// Only operations in Uploading may go into a link. The others come back to the caller, which must
// leave them out, and their rows stay as they are.
TEST_F(AdvanceTest, MovesUploadingToCommittingAndReportsTheRest) {
  const auto uploading = insert(OpState::Uploading);
  const auto cancelled = insert(OpState::Cancelled);
  const auto queued = insert(OpState::Queued);
  const auto second = insert(OpState::Uploading);
  auto answer = advance({second, queued, cancelled, uploading});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // The ids come back in the order of insertion, not in the order they were passed, where queued
  // stood before cancelled.
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(*answer), (std::vector<std::int64_t>{cancelled, queued}));
  EXPECT_EQ(state(uploading), OpState::Committing);
  EXPECT_EQ(state(second), OpState::Committing);
  EXPECT_EQ(state(cancelled), OpState::Cancelled);
  // The lease is this holder's now, for the full term.
  EXPECT_EQ(scalar("SELECT until_ms FROM leases"), kNow + tables::kUnitLeaseMs);
}

// Three obstacles in turn. A foreign lease and a block are normal answers that carry a folder
// status, while a missing folder is an error. The operation stays Uploading in the first two, so
// it can be offered later.
TEST_F(AdvanceTest, StopsWithoutTouchingRowsWhenAnotherHolderOrABlockStandsInTheWay) {
  const auto uploading = insert(OpState::Uploading);
  // The foreign lease runs for 1000 ms from kNow, and the advance happens at kNow itself, so it is
  // still in force.
  ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::take_lease(t, kOfferUnit, "extensie-2", kNow, 1000); }));
  auto busy = advance({uploading});
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(std::get<FolderStatus>(*busy), FolderStatus::paused(model::PauseReason::Busy));
  EXPECT_EQ(state(uploading), OpState::Uploading);

  // With the lease gone, the block is the only thing left that can stop the advance.
  sql("DELETE FROM leases");
  auto row = tables::FolderRow::fresh(kOfferUnit, false);
  row.tamper = model::encode_tamper(model::Tamper::other("kapot"));
  ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::upsert_folder(t, row); }));
  auto blocked = advance({uploading});
  ASSERT_TRUE(blocked.has_value());
  EXPECT_TRUE(std::holds_alternative<FolderStatus::Blocked>(std::get<FolderStatus>(*blocked).value));
  EXPECT_EQ(state(uploading), OpState::Uploading);

  sql("DELETE FROM folders");
  auto missing = advance({uploading});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::NotFound);
}

std::size_t count_of(const EventLog& log, std::string_view message) {
  std::size_t count = 0;
  for (const auto& event : log.events()) count += event.message == message ? 1 : 0;
  return count;
}

// Offering links to the loopback server: a unit whose owner device is this engine's device.
class OfferLinkTest : public ::testing::Test {
 protected:
  // The lease is taken here for app-1 at the harness clock's time. A test that wants another
  // holder must first let it expire by moving that clock on.
  void SetUp() override {
    harness_.serve(chain_);
    auto& device = harness_.add_chain_device(harness_.adopt(chain_.owner()), chain_.owner_device());
    auto opened = harness_.open(device, {.events = log_.sink()});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (auto put = tables::upsert_folder(tx, tables::FolderRow::fresh(unit(), false)); !put) return put;
      auto taken = tables::take_lease(tx, unit(), "app-1", now(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      return {};
    }));
  }
  const core::Id16& unit() const { return chain_.folder(); }
  std::int64_t now() const { return harness_.clock()->now_ms(); }

  // Loads the chain from the server on every call, so two calls give two independent views. One of
  // them can grow old while the other is used for an offer.
  client::chain::FolderView load() {
    auto keys = engine_->lock_keys();
    client::chain::FolderApiSource source(engine_->api());
    SilentIo io;
    auto loaded = client::chain::load_folder_from(std::nullopt, source, *keys, io, unit(),
                                                  client::Confirm{client::Confirm::Defer{}});
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message());
    // Without a loaded chain there is no view to return, and a gtest ASSERT cannot be used in a
    // function that returns a value, hence the abort.
    if (!loaded) std::abort();
    return std::move(loaded->view);
  }

  // A folder create in state uploading whose entry (with its empty block on the server) is ready to offer.
  Job folder_job(std::string name) {
    SilentIo io;
    client::chain::WriteContext context{engine_->api(), io, client::Confirm{client::Confirm::Defer{}},
                                        core::system_random()};
    auto entry = client::chain::genesis::new_folder_entry(context, {}, name, unit(), std::nullopt);
    EXPECT_TRUE(entry.has_value()) << (entry ? "" : entry.error().message());
    if (!entry) std::abort();
    auto row = OutboxRow::make(unit(), entry->node_id, OpKind::CreateFolder, now());
    row.name = std::vector<std::uint8_t>(name.begin(), name.end());
    // The row must be stored first, because the store gives out the op_id that the job carries.
    auto inserted = engine_->with_tx([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, row); });
    EXPECT_TRUE(inserted.has_value());
    row.op_id = inserted.value_or(-1);
    set_state(row.op_id, OpState::Uploading);
    // The job's copy has to follow the stored state. The test with the cancelled operation changes
    // only the store afterwards.
    row.state = OpState::Uploading;
    Job job;
    job.row = row;
    job.original = entry->node_id;
    job.landed = entry->node_id;
    // The entry is moved away last, because the row, original and landed are all filled from its
    // node_id.
    job.entries.push_back(JobEntry{std::move(*entry), Source::Folder});
    return job;
  }
  void set_state(std::int64_t op_id, OpState state) {
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) {
      return outbox::set_outbox_state(tx, op_id, state, std::nullopt);
    }));
  }
  OutboxRow row(std::int64_t op_id) {
    auto got = engine_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? **got : OutboxRow{};
  }
  Result<RoundEnd> offer(std::vector<Job> jobs, client::chain::FolderView& view, bool apart = false) {
    // The highest op_id among the jobs, or 0 without jobs. It is worked out before the jobs are
    // moved into the call.
    std::int64_t claimed_max = 0;
    for (const auto& job : jobs) claimed_max = std::max(claimed_max, job.row.op_id);
    return offer_jobs(*engine_, std::move(jobs), view, conflict::Remap{}, tally_, unit(), claimed_max, apart);
  }
  // Asks the server and not the view a test holds, which tells a link that really landed from one
  // that only changed the local view.
  std::uint64_t server_seq() { return load().state.anchor_seq; }
  // An operation without a recorded outcome makes at() throw, so a missing result fails the test
  // instead of passing as a default.
  model::OpResult outcome(std::int64_t op_id) { return tally_.outcomes.at(op_id).result; }

  Harness harness_;
  kestrove::test::TestChain chain_{11};
  EventLog log_;
  std::shared_ptr<Engine> engine_;
  Tally tally_;
};

// An empty offer must not sign an empty link, so not even the event that announces an offer
// appears.
TEST_F(OfferLinkTest, NoJobsIsDoneWithoutTouchingAnything) {
  auto view = load();
  auto end = offer({}, view);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, RoundEnd{RoundEnd::Done{}});
  EXPECT_EQ(count_of(log_, "schakel aanbieden"), 0u);
}

TEST_F(OfferLinkTest, AnAcceptedLinkIsPublishedAndSettled) {
  auto view = load();
  const std::uint64_t before = view.state.anchor_seq;
  auto a = folder_job("a");
  auto b = folder_job("b");
  // The ids are copied out first, because both jobs are moved into the offer.
  const auto a_id = a.row.op_id;
  const auto b_id = b.row.op_id;
  const auto a_node = a.landed;
  auto end = offer({std::move(a), std::move(b)}, view);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(*end, RoundEnd{RoundEnd::Done{}});
  // Two jobs share one link, so the sequence grows by one and not by two. The view passed in is
  // brought up to date in place and agrees with what the server reports.
  EXPECT_EQ(view.state.anchor_seq, before + 1);
  EXPECT_EQ(server_seq(), before + 1);
  for (auto op_id : {a_id, b_id}) EXPECT_EQ(row(op_id).state, OpState::Done);
  EXPECT_EQ(outcome(a_id), (model::OpResult{model::OpResult::Done{{unit(), a_node}, before + 1}}));
  EXPECT_EQ(log_.field_of("schakel vastgelegd", "seq"), std::to_string(before + 1));
  EXPECT_EQ(log_.field_of("schakel aanbieden", "entries"), "2");
}

// The server applies the link and the answer never arrives: the operations stay committing, the unit pauses
// offline, and the next view settles them without a second link.
TEST_F(OfferLinkTest, ALostAnswerIsDecidedByTheNextViewNeverByOfferingAgain) {
  auto view = load();
  const std::uint64_t before = view.state.anchor_seq;
  auto a = folder_job("a");
  auto b = folder_job("b");
  const std::vector<std::int64_t> ops{a.row.op_id, b.row.op_id};
  // The link itself is appended and only the reply gets lost, so the client cannot tell success
  // from failure. Going back to Uploading here could put the same change in the chain twice.
  harness_.server().drop_reply_after_next_append(unit());
  auto end = offer({std::move(a), std::move(b)}, view);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(*end, RoundEnd{RoundEnd::Stopped{model::FolderStatus::paused(model::PauseReason::Offline)}});
  for (auto op_id : ops) {
    EXPECT_EQ(row(op_id).state, OpState::Committing);
    EXPECT_EQ(outcome(op_id), (model::OpResult{model::OpResult::Deferred{model::PauseReason::Offline}}));
  }
  // The pause is also stored with the engine, so that whoever asks for the status later sees the
  // same reason as the round's own end.
  auto status = engine_->folder_status(unit());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, model::FolderStatus::paused(model::PauseReason::Offline));

  auto next = load();
  std::vector<Claimed> kept;
  // The rows are read again so that they carry Committing, the state whose doubt check_commits has
  // to resolve against the fresh view.
  for (auto op_id : ops) kept.push_back(Claimed{row(op_id), std::nullopt});
  auto check = check_commits(*engine_, next, conflict::Remap{}, kept, tally_);
  ASSERT_TRUE(check.has_value()) << check.error().message();
  // Nothing is left to offer: both nodes are found in the chain, and their operations go from
  // Committing to Done.
  EXPECT_TRUE(check->pending.empty());
  EXPECT_EQ(check->landed.size(), 2u);
  for (auto op_id : ops) {
    EXPECT_EQ(row(op_id).state, OpState::Done);
    EXPECT_TRUE(std::holds_alternative<model::OpResult::Done>(outcome(op_id).value));
  }
  EXPECT_EQ(count_of(log_, "al vastgelegd; geen nieuwe schakel"), 2u);
  EXPECT_EQ(server_seq(), before + 1);  // one link, not two
}

// The answer was lost and the link did not land: the operations go back to uploading to be offered again.
TEST_F(OfferLinkTest, ALostLinkThatDidNotLandIsOfferedAgain) {
  auto view = load();
  auto a = folder_job("a");
  const auto op_id = a.row.op_id;
  // Here the request itself is dropped and the server never sees the link. To the client this
  // looks the same as a lost reply, so the operation first stays Committing as well.
  harness_.server().drop_next_request("POST", "/api/v1/folders/" + unit().to_uuid_text() + "/changes");
  auto end = offer({std::move(a)}, view);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(row(op_id).state, OpState::Committing);

  auto check = check_commits(*engine_, load(), conflict::Remap{}, {Claimed{row(op_id), std::nullopt}}, tally_);
  ASSERT_TRUE(check.has_value());
  ASSERT_EQ(check->pending.size(), 1u);
  // The operation is returned as pending and also listed as one that had been in doubt, while its
  // row goes back to Uploading.
  EXPECT_EQ(check->doubt, std::vector<std::int64_t>{op_id});
  EXPECT_EQ(row(op_id).state, OpState::Uploading);
  EXPECT_EQ(count_of(log_, "twijfel opgeheven: niet geland, opnieuw aanbieden"), 1u);
}

TEST_F(OfferLinkTest, AChainConflictSendsEveryJobBackToUploading) {
  // Both views start at the same sequence. The offer through fresh moves the server one link on,
  // so the link built on stale refers to an end of the chain that is no longer the last.
  auto stale = load();
  auto fresh = load();
  ASSERT_TRUE(offer({folder_job("eerst")}, fresh).has_value());
  auto a = folder_job("a");
  const auto op_id = a.row.op_id;
  auto end = offer({std::move(a)}, stale);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  // Again asks the caller for a new round with a fresh view. The operation is known not to have
  // landed, so it can return to Uploading without the doubt of a lost answer.
  EXPECT_EQ(*end, RoundEnd{RoundEnd::Again{}});
  EXPECT_EQ(row(op_id).state, OpState::Uploading);
  EXPECT_EQ(count_of(log_, "chain_conflict: herbaseren"), 1u);
}

// Refusals that are not a pause fail the link's operations with the error's text; the offer goes on.
TEST_F(OfferLinkTest, ARefusedLinkFailsItsOperations) {
  auto view = load();
  auto a = folder_job("a");
  const auto op_id = a.row.op_id;
  // An answer with status 400 is a definite refusal: offering the same link again would not help,
  // so the operation ends as Failed instead of being deferred.
  harness_.server().fail_next("POST", "/api/v1/folders/" + unit().to_uuid_text() + "/changes", 400, "bad_request");
  auto end = offer({std::move(a)}, view);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  // The round still counts as done, because the failure belongs to the operation and not to the
  // unit.
  EXPECT_EQ(*end, RoundEnd{RoundEnd::Done{}});
  EXPECT_EQ(row(op_id).state, OpState::Failed);
  EXPECT_TRUE(std::holds_alternative<model::OpResult::Failed>(outcome(op_id).value));
}

TEST_F(OfferLinkTest, AnotherHoldersLeaseStopsTheOfferAndDefersTheJobs) {
  auto view = load();
  auto a = folder_job("a");
  const auto op_id = a.row.op_id;
  // The lease from SetUp has to run out first. After one full term the other holder can take it.
  harness_.clock()->advance(tables::kUnitLeaseMs);
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    auto taken = tables::take_lease(tx, unit(), "extensie-9", now(), tables::kUnitLeaseMs);
    if (!taken) return std::unexpected(taken.error());
    return {};
  }));
  auto end = offer({std::move(a)}, view);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  // The unit pauses as Busy and the job is deferred, not failed, so it can be taken up again once
  // the lease is free.
  EXPECT_EQ(*end, RoundEnd{RoundEnd::Stopped{model::FolderStatus::paused(model::PauseReason::Busy)}});
  EXPECT_EQ(row(op_id).state, OpState::Uploading);  // without the lease nothing is written
  EXPECT_EQ(outcome(op_id), (model::OpResult{model::OpResult::Deferred{model::PauseReason::Busy}}));
}

// An operation cancelled after it was prepared is not carried; a link left empty is not signed.
TEST_F(OfferLinkTest, ACancelledOperationIsFinishedAndItsLinkSkipped) {
  auto view = load();
  const std::uint64_t before = view.state.anchor_seq;
  auto a = folder_job("a");
  const auto op_id = a.row.op_id;
  // Only the stored row changes; the job still says Uploading. The offer therefore has to look at
  // the store, not at its own copy, before it builds the link.
  set_state(op_id, OpState::Cancelled);
  auto end = offer({std::move(a)}, view);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(*end, RoundEnd{RoundEnd::Done{}});
  // For the caller the operation ends as Failed with the text of a cancellation, so it does not
  // wait for an outcome that would never come.
  EXPECT_EQ(outcome(op_id), (model::OpResult{model::OpResult::Failed{SyncError::cancelled().message()}}));
  EXPECT_EQ(server_seq(), before);
  EXPECT_EQ(count_of(log_, "schakel aanbieden"), 0u);
}

// A job whose removals cannot fit any link fails with a text that names the cause; the others go on.
TEST_F(OfferLinkTest, OnlyTheJobThatCannotFitALinkFails) {
  auto view = load();
  const std::uint64_t before = view.state.anchor_seq;
  auto huge = folder_job("groot");
  huge.entries.clear();
  // The loop runs up to and including kMaxRemovedIds and so makes one id more than a link may
  // remove. The entries were cleared first, so the removals are the only cause.
  for (std::size_t i = 0; i <= push::kMaxRemovedIds; ++i) huge.removed.push_back(core::Id16::random(core::system_random()));
  const auto huge_id = huge.row.op_id;
  auto fine = folder_job("klein");
  const auto fine_id = fine.row.op_id;
  auto end = offer({std::move(huge), std::move(fine)}, view);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(*end, RoundEnd{RoundEnd::Done{}});
  EXPECT_EQ(row(huge_id).state, OpState::Failed);
  EXPECT_EQ(row(huge_id).error, std::string(kTooManyRemoved));
  EXPECT_EQ(row(fine_id).state, OpState::Done);
  // The small job still gets its own link, which accounts for the single step in the sequence.
  EXPECT_EQ(server_seq(), before + 1);
}

// A full account defers what adds content; with no deletions to offer apart the offer stops with the pause.
TEST_F(OfferLinkTest, AFullAccountDefersTheJobsThatAddContent) {
  auto view = load();
  auto a = folder_job("a");
  const auto op_id = a.row.op_id;
  // With a quota of 0, even a single new folder is too much.
  harness_.server().set_quota(chain_.owner().user, 0);
  auto end = offer({std::move(a)}, view);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  const auto full = model::FolderStatus::paused(model::PauseReason::QuotaFull);
  EXPECT_EQ(*end, RoundEnd{RoundEnd::Stopped{full}});
  // The operation goes back to Queued, not to Uploading as after a chain conflict, and its outcome
  // is a deferral, so it can start over once there is room.
  EXPECT_EQ(row(op_id).state, OpState::Queued);
  EXPECT_EQ(outcome(op_id), (model::OpResult{model::OpResult::Deferred{model::PauseReason::QuotaFull}}));
  // The event appears once even though this offer holds no deletions that could go on apart.
  EXPECT_EQ(count_of(log_, "ruimte vol; de verwijderingen gaan apart door"), 1u);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
