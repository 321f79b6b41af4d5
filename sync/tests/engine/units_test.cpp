// Unit facts, status layers and tamper records, unit flags, and the key ring from the rows, over one engine's
// database with units written directly.
#include <functional>

#include <gtest/gtest.h>

#include "kestrove/core/share.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/test/ids.h"

#include "engine/core/facts.h"
#include "engine/core/pins.h"
#include "engine/core/ring.h"
#include "engine/core/status.h"
#include "engine/core/test_access.h"
#include "engine/harness.h"
#include "snapshot/snapshot.h"
#include "store/model/outbox_row.h"
#include "store/outbox/tables.h"
#include "store/model/codecs.h"
#include "store/tables/feed.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "store/tables/pins.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using kestrove::test::id;

// The member map is what the role tests vary; `anchor_seq` stays 3 in every snapshot made here.
// The generation defaults to 1, and the ring test passes its own so that a snapshot can agree or
// disagree with the key ring stored beside it.
std::vector<std::uint8_t> snapshot_with(const core::Id16& unit, std::map<core::Id16, core::Role> members,
                                        std::optional<core::Id16> root_node = std::nullopt,
                                        std::uint32_t generation = 1) {
  core::FolderState state;
  state.folder_id = unit;
  state.anchor_seq = 3;
  state.members = std::move(members);
  state.generation = generation;
  return snapshot::encode(state, root_node, false, {}, {}, {});
}

// Rows go straight in through the table functions rather than by a pull, so a test chooses the
// exact columns, including snapshots that do not decode and statuses the engine does not know.
class UnitsTest : public EngineTest {
 protected:
  // The assertion ends set-up before `engine_` is filled from a failed open, and a fatal failure
  // here keeps the test body from running on a null engine.
  void SetUp() override {
    auto opened = harness_.open(phone_, {.events = log_.sink()});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
  }
  // An upsert, so a test may put the same unit again to change its columns, as the tamper test
  // does. A failed assertion leaves only this helper, not the calling test.
  void put(const tables::FolderRow& row) {
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::upsert_folder(tx, row); }));
  }
  // An empty snapshot stands for a unit that was never pulled. Nothing is stored yet: the caller
  // may change columns first, or hand the row directly to a function that takes one.
  tables::FolderRow unit_row(const core::Id16& unit, std::vector<std::uint8_t> snapshot) {
    auto row = tables::FolderRow::fresh(unit, false);
    row.snapshot = std::move(snapshot);
    return row;
  }
  // A live (or trashed) folder node of `holder` that mounts `mounted`.
  void mount(const core::Id16& holder, const core::Id16& node, const core::Id16& mounted, bool trashed = false) {
    // The holder's row is made only when it is missing. Without that check, a second mount in the
    // same holder, or one in a unit the test had already put, would replace the stored row with a
    // fresh one.
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto stored = tables::get_folder(tx, holder);
      if (!stored) return std::unexpected(stored.error());
      if (stored->has_value()) return {};
      return tables::upsert_folder(tx, tables::FolderRow::fresh(holder, false));
    }));
    tables::NodeRow row;
    row.folder_id = holder;
    row.node_id = node;
    row.version = 1;
    row.name = {'m'};
    row.kind = 2;
    row.mount = mounted;
    row.trashed = trashed;
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::upsert_node(tx, row); }));
  }
  // Takes text rather than an id, so that a test can also store a root that does not parse as one.
  void set_root(std::string_view text) {
    ASSERT_TRUE(
        engine_->with_tx([&](store::WriteTx& tx) { return tables::set_meta(tx, kMetaRootFolder, text); }));
  }

  EventLog log_;
  std::shared_ptr<Engine> engine_;
  const core::Id16 me_ = ana_.user;
};

// Read-only covers the viewer and also a user the snapshot does not list. A member unit is
// narrower than a readable one: the user must be listed and must not be the owner, so the first
// and the last case both give false, for different reasons.
TEST_F(UnitsTest, OwnershipReadOnlyAndMembershipFollowTheSnapshotsRoles) {
  const auto stranger = id(0x55);
  struct Case {
    std::string_view name;
    std::map<core::Id16, core::Role> members;
    bool owned;
    bool read_only;
    bool member_unit;
  };
  const Case cases[] = {
      {"owner", {{me_, core::Role::Owner}}, true, false, false},
      {"edit member", {{me_, core::Role::Editor}, {stranger, core::Role::Owner}}, false, false, true},
      {"view member", {{me_, core::Role::Viewer}, {stranger, core::Role::Owner}}, false, true, true},
      {"not a member", {{stranger, core::Role::Owner}}, false, true, false},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a unit of its own, 1 to 4, so no answer can come from a row that an earlier
    // case left behind.
    const auto unit = id(n++);
    const auto row = unit_row(unit, snapshot_with(unit, c.members));
    put(row);
    EXPECT_EQ(engine_->unit_owned(unit), Result<bool>(c.owned));
    EXPECT_EQ(engine_->unit_read_only(unit), Result<bool>(c.read_only));
    EXPECT_EQ(is_member_unit(row.snapshot, me_), c.member_unit);
    EXPECT_TRUE(snapshot_readable(row.snapshot));
  }
  // The flags make even the owner read-only, without a snapshot to decode.
  for (const auto flag : {&tables::FolderRow::read_only, &tables::FolderRow::unlisted}) {
    // A fresh row on each pass keeps the two flags apart: each has to make the unit read-only
    // without the other. The row is judged directly and never stored.
    auto row = unit_row(id(0x60), {'x'});
    row.*flag = true;
    EXPECT_TRUE(unit_read_only_in(row, me_));
  }
}

// The answers differ by what a caller can do with them. Ownership has no fallback and gives an
// error, read-only falls back to true so nothing is written on a guess, and the root node tells an
// empty snapshot (no root) from a damaged one (an error).
TEST_F(UnitsTest, AnUnreadableSnapshotGivesEachQuestionItsOwnAnswer) {
  const auto never_pulled = id(1);
  const auto damaged = id(2);
  put(unit_row(never_pulled, {}));
  put(unit_row(damaged, {'{', '}'}));
  for (const auto& unit : {never_pulled, damaged}) {
    SCOPED_TRACE(unit.to_uuid_text());
    auto owned = engine_->unit_owned(unit);
    ASSERT_FALSE(owned.has_value());
    EXPECT_EQ(owned.error().message(), "Een ander proces werkt deze map net bij; het lukt zo meteen.");
    EXPECT_EQ(engine_->unit_read_only(unit), Result<bool>(true));
  }
  EXPECT_FALSE(snapshot_readable({}));
  EXPECT_FALSE(is_member_unit(std::vector<std::uint8_t>{'{', '}'}, me_));
  const auto root_of = [&](const core::Id16& unit) {
    return engine_->with_read([&](store::Connection& c) { return root_node_of(c, unit); });
  };
  EXPECT_EQ(root_of(never_pulled), Result<std::optional<core::Id16>>(std::nullopt));
  EXPECT_EQ(root_of(id(9)), Result<std::optional<core::Id16>>(std::nullopt));  // no row
  auto bad = root_of(damaged);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), snapshot::kUnreadableSnapshot);

  const auto with_root = id(3);
  put(unit_row(with_root, snapshot_with(with_root, {{me_, core::Role::Owner}}, id(0x33))));
  EXPECT_EQ(root_of(with_root), Result<std::optional<core::Id16>>(id(0x33)));

  // A unit without a row is an error for these two questions, whereas the root question above
  // answers it with no root.
  for (auto result : {engine_->unit_owned(id(9)), engine_->unit_read_only(id(9))}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Dit onderdeel bestaat niet.");
  }
}

// The mounts form the chain 1, 2, 3 from the root, a trashed mount of 4 beside it, and a ring of 5
// and 6 that nothing in the chain mounts.
TEST_F(UnitsTest, TheTreeIsWhatLiveMountPointsReachFromTheRoot) {
  const auto root = id(1), child = id(2), grandchild = id(3), trashed_only = id(4), loop_a = id(5), loop_b = id(6);
  EXPECT_EQ(engine_->unit_in_tree(root), Result<bool>(false));  // no root known yet
  // A root text that is not an id counts the same as no root at all: the answer is false, not an
  // error.
  set_root("not a uuid");
  EXPECT_EQ(engine_->unit_in_tree(root), Result<bool>(false));
  set_root(root.to_uuid_text());
  // The root is in the tree by its own id; no folder row and no mount point has been written at
  // this moment.
  EXPECT_EQ(engine_->unit_in_tree(root), Result<bool>(true));

  mount(root, id(0x21), child);
  mount(child, id(0x31), grandchild);
  mount(root, id(0x41), trashed_only, /*trashed=*/true);
  mount(loop_a, id(0x51), loop_b);
  mount(loop_b, id(0x61), loop_a);
  EXPECT_EQ(engine_->unit_in_tree(grandchild), Result<bool>(true));
  EXPECT_EQ(engine_->unit_in_tree(trashed_only), Result<bool>(false));
  EXPECT_EQ(engine_->unit_in_tree(loop_a), Result<bool>(false));  // ends although the two mount each other

  // Shown at the first mount point inside the tree; a unit mounted only in the trash is not shown.
  mount(loop_a, id(0x22), grandchild);  // outside the tree, and first in (unit, node) order
  // Unit 3 is now mounted twice, at node 0x31 in unit 2 and at node 0x22 in unit 5. Only unit 2 is
  // reached from the root, so its node is the one given.
  EXPECT_EQ(engine_->mount_point(grandchild), Result<std::optional<model::ItemId>>(model::ItemId{child, id(0x31)}));
  EXPECT_EQ(engine_->mount_point(trashed_only), Result<std::optional<model::ItemId>>(std::nullopt));
}

// The two records go different ways: the unit's row keeps the first report as its block, while the
// log gains a line for both.
TEST_F(UnitsTest, TheTamperLayerOverridesTheColumnsAndKeepsTheFirstReport) {
  const auto unit = id(1);
  put(unit_row(unit, snapshot_with(unit, {{me_, core::Role::Owner}})));
  const auto first = model::Tamper{model::Tamper::Rollback{unit, 9}};
  const auto second = model::Tamper::other("Iets anders klopt niet.");
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    if (auto done = record_tamper(tx, unit, first, 111); !done) return done;
    return record_tamper(tx, unit, second, 222);
  }));
  const auto blocked_by = [](const model::Tamper& report) {
    return model::FolderStatus::blocked(model::BlockReason{report});
  };
  EXPECT_EQ(engine_->folder_status(unit), Result<model::FolderStatus>(blocked_by(first)));
  // The pair sets the status from the columns beside whether a tamper layer lies over it. The
  // columns still say ok here, although `folder_status` reports the unit as blocked.
  EXPECT_EQ(engine_->status_layers(unit),
            (Result<std::pair<model::FolderStatus, bool>>(std::pair(model::FolderStatus::ok(), true))));
  auto log = engine_->with_read([&](store::Connection& c) -> Result<std::vector<std::string>> {
    // Joining the columns into one text lets a single comparison cover kind, wording and time, and
    // the order by id shows which report was logged first.
    auto statement = c.prepare("SELECT kind || '|' || detail || '|' || at_ms FROM tamper_log ORDER BY id");
    // A failed prepare or step ends the loop like the last row does, so a query error shows up
    // below as a list that is too short.
    std::vector<std::string> out;
    while (statement && statement->step().value_or(false)) out.push_back(statement->column_text(0).value_or(""));
    return out;
  });
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(*log,
            (std::vector<std::string>{
                "rollback|De server toont een oudere stand van de map dan al bekend was; de map is geblokkeerd.|111",
                "other|Iets anders klopt niet.|222"}));

  // A layer that is not readable JSON still blocks; an unknown status code blocks too.
  const auto odd = id(2);
  auto row = unit_row(odd, {});
  row.tamper = "{kapot";
  put(row);
  EXPECT_EQ(engine_->folder_status(odd), Result<model::FolderStatus>(blocked_by(model::Tamper::other(
                                             "De server toont iets dat niet klopt; de map is geblokkeerd."))));
  // The layer must go before the status code is tried. While it is set it decides the answer, and
  // the unknown code 99 would not be seen.
  row.tamper.reset();
  row.status = 99;
  put(row);
  EXPECT_EQ(engine_->folder_status(odd),
            Result<model::FolderStatus>(blocked_by(
                model::Tamper::other("De lokale toestand noemt een onbekende blokkade; de map is geblokkeerd."))));
  auto missing = engine_->folder_status(id(9));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::NotFound);
}

// Unlisted and released are separate flags: the unit starts unlisted and not released, and taking
// it back clears only what the release set.
TEST_F(UnitsTest, ReleasedAndUnlistedFlagsAndTheKnownSeqs) {
  const auto unit = id(1);
  auto row = unit_row(unit, {});
  row.known_seq = 4;
  row.unlisted = true;
  put(row);
  put(unit_row(id(2), {}));
  EXPECT_EQ(engine_->folder_unlisted(unit), Result<bool>(true));
  EXPECT_EQ(engine_->folder_released(unit), Result<bool>(false));
  ASSERT_TRUE(engine_->release_unit(unit));
  ASSERT_TRUE(engine_->release_unit(unit));  // again: no change, no error
  EXPECT_EQ(engine_->folder_released(unit), Result<bool>(true));
  EXPECT_EQ(log_.field_of("eenheid losgelaten of teruggenomen", "released"), "true");
  ASSERT_TRUE(engine_->unrelease_unit(unit));
  EXPECT_EQ(engine_->folder_released(unit), Result<bool>(false));
  auto unknown = engine_->release_unit(id(9));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), SyncError::Kind::NotFound);
  // Neither an unlisted unit nor one whose seq was never set is left out; the latter appears with
  // 0. The refused release of unit 9 has added no entry.
  EXPECT_EQ(engine_->known_seqs(),
            (Result<std::map<core::Id16, std::uint64_t>>(std::map<core::Id16, std::uint64_t>{{unit, 4}, {id(2), 0}})));
}

// Work counts as unsent until the unit's own pulled state has caught up with it, so a finished
// create can still count. The unit stands at seq 5 throughout, and the done rows lie on either
// side of that.
TEST_F(UnitsTest, UnsentCountsInFlightFailedAndCreatesNotYetPulled) {
  const auto unit = id(1);
  auto folder = unit_row(unit, {});
  folder.known_seq = 5;
  put(folder);
  // `outcome` gives the stored outcome for the row's node.
  using Outcome = std::function<std::optional<std::string>(const core::Id16& node)>;
  // The outcome is a function because it has to name the row's node, and that id is only drawn
  // here, at random, so that no two operations share a node.
  const auto insert = [&](outbox::OpKind kind, outbox::OpState state, const Outcome& outcome) {
    outbox::OutboxRow row;
    row.folder_id = unit;
    row.node_id = core::Id16::random(core::system_random());
    row.kind = kind;
    row.state = state;
    row.created_ms = 1;
    if (outcome) row.outcome_json = outcome(row.node_id);
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, row); }));
  };
  // A done outcome on the row's own node at `version`, without settle stamps (as older rows have them).
  const auto unstamped = [&](int version) -> Outcome {
    // `version` is captured by value because it is a parameter of the outer lambda, which has
    // returned by the time `insert` calls this one. `unit` may be a reference, as it lives as long
    // as the test.
    return [&, version](const core::Id16& node) {
      return R"({"folder_id":")" + unit.to_uuid_text() + R"(","kind":"done","node_id":")" + node.to_uuid_text() +
             R"(","version":)" + std::to_string(version) + "}";
    };
  };
  // The same with the stamps of the moment it settled.
  const auto stamped = [&](std::uint64_t version, std::uint64_t settled_seq) -> Outcome {
    return [&, version, settled_seq](const core::Id16& node) {
      return model::encode_outcome_at(model::OpResult{model::OpResult::Done{{unit, node}, version}}, settled_seq, 0);
    };
  };
  using K = outbox::OpKind;
  using S = outbox::OpState;
  insert(K::Modify, S::Queued, {});
  insert(K::Modify, S::Uploading, {});
  insert(K::Modify, S::Failed, {});
  insert(K::Modify, S::Cancelled, {});
  insert(K::CreateFile, S::Done, unstamped(6));     // the unit knows seq 5: not caught up yet, counts
  insert(K::CreateFile, S::Done, unstamped(5));     // caught up: does not count
  insert(K::CreateFolder, S::Done, stamped(6, 5));  // settled at the seq the unit still stands at: counts
  insert(K::CreateFolder, S::Done, stamped(5, 4));  // the unit has moved past it: does not count
  // Five of the eight: the queued, uploading and failed changes, the create at version 6 while the
  // unit knows 5, and the folder settled at seq 5. The cancelled change and the two creates that
  // the unit has caught up with drop out.
  EXPECT_EQ(engine_->unsent_count(), Result<std::uint64_t>(5));
}

// A local key store failure travels in the same shape as a server's refusal, but with status 0 and
// a local failure attached. It must come out as a storage error with its own text, while a real
// 403 becomes the read-only kind.
TEST_F(UnitsTest, AKeyStoreFailureOnTheServerPathStaysAStorageError) {
  const auto local = client::ApiFailure(
      client::ApiFailure::Server{"keystore", "De lokale toestand is niet te lezen of te schrijven (profielslot bezet).",
                                 std::nullopt, 0, core::LocalFailure::storage()});
  const auto error = api_failure(local, id(1));
  EXPECT_EQ(error.kind(), SyncError::Kind::Storage);
  EXPECT_EQ(error.message(), "De lokale toestand is niet te lezen of te schrijven (profielslot bezet).");
  const auto refusal = api_failure(client::ApiFailure::Server{"read_only", "Alleen lezen.", std::nullopt, 403}, id(1));
  EXPECT_EQ(refusal.kind(), SyncError::Kind::ReadOnly);
}

TEST_F(UnitsTest, TheRingOpensFromTheRowsOnlyWithAUsableGrant) {
  auto& random = core::system_random();
  const auto unit = id(1);
  const auto ring = core::FolderKeyRing::create(unit, random);
  // Sealed once and put in every row below, so the cases differ only in the snapshot's generation,
  // the grant and whether a pin is stored.
  const auto ring_blob = ring.seal_ring(random);
  const auto& sharer = harness_.add_account("bo@example.test");
  // Grants the ring's current key to the test's own user, with `from` as the one who gives it; the
  // sender is the only thing that varies.
  const auto grant_from = [&](const Account& from) {
    auto grant = core::share::grant_folder_key(from.secret, from.user, ana_.keys, unit, ring.current(),
                                               core::ChainAnchor{1, {}}, 1000, random);
    EXPECT_TRUE(grant.has_value());
    return grant->encode();
  };
  const auto ring_of = [&](std::vector<std::uint8_t> snapshot, std::vector<std::uint8_t> grant) {
    auto row = unit_row(unit, std::move(snapshot));
    row.ring_blob = ring_blob;
    row.my_grant = std::move(grant);
    return ring_from_rows(store_of(*engine_), engine_->key_store(), me_, row);
  };
  const auto members = std::map<core::Id16, core::Role>{{me_, core::Role::Editor}};
  // A grant the user made to themselves opens the ring although this test has stored no pin for
  // them.
  const auto own = ring_of(snapshot_with(unit, members, std::nullopt, ring.generation()), grant_from(ana_));
  ASSERT_TRUE(own.has_value()) << own.error().message();
  ASSERT_TRUE(own->has_value());
  EXPECT_EQ((*own)->generation(), ring.generation());

  // A sharer without a pin, another generation, a never-pulled unit: none, not an error.
  auto unpinned = ring_of(snapshot_with(unit, members, std::nullopt, ring.generation()), grant_from(sharer));
  ASSERT_TRUE(unpinned.has_value());
  EXPECT_FALSE(unpinned->has_value());
  // The blob and the grant both belong to the ring's own generation, so a snapshot that names one
  // higher does not fit them, even with the user's own grant.
  auto other_generation = ring_of(snapshot_with(unit, members, std::nullopt, ring.generation() + 1), grant_from(ana_));
  ASSERT_TRUE(other_generation.has_value());
  EXPECT_FALSE(other_generation->has_value());

  // Once the sharer is pinned, the sharer's grant opens the ring.
  client::Pin pin;
  pin.account_public_keys = sharer.keys.encode();
  pin.fingerprint = "1";
  // The pin is stored under the sharer's user id. The call that follows repeats the unpinned one,
  // so this row is what turns none into a ring.
  ASSERT_TRUE(
      engine_->with_tx([&](store::WriteTx& tx) { return tables::put_pin(tx, pin_to_row(sharer.user, pin)); }));
  auto pinned = ring_of(snapshot_with(unit, members, std::nullopt, ring.generation()), grant_from(sharer));
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(pinned->has_value());
}

TEST_F(UnitsTest, ANeverPulledUnitHasNoRingWithoutTouchingTheKeyStore) {
  // Reads fail and are counted, which lets the test tell a store that was not asked from one that
  // was asked and failed; writes and removals simply succeed.
  class Refusing final : public client::KeyStore {
   public:
    client::StorageResult<std::optional<core::SecretBuffer>> get(std::string_view) override {
      ++reads;
      return std::unexpected(client::StorageError::of_detail("niet lezen"));
    }
    client::StorageResult<void> put(std::string_view, std::span<const std::uint8_t>) override { return {}; }
    client::StorageResult<void> remove(std::string_view) override { return {}; }
    int reads = 0;
  };
  Refusing keys;
  // An empty snapshot settles the answer before the keys are needed. Had the store been asked, its
  // failure would have come back in place of none.
  auto none = ring_from_rows(store_of(*engine_), keys, me_, unit_row(id(1), {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(keys.reads, 0);
  // A pulled unit does read it, and its failure is the error.
  auto failed =
      ring_from_rows(store_of(*engine_), keys, me_, unit_row(id(1), snapshot_with(id(1), {{me_, core::Role::Owner}})));
  ASSERT_FALSE(failed.has_value());
  // The counter was still 0 before this call, so the pulled unit made one read and the first
  // failure ended the attempt.
  EXPECT_EQ(keys.reads, 1);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
