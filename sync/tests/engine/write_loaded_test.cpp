// The pieces of writing a loaded unit: the node entries of new links, and the node row made for a node of the
// loaded view over what the store holds.
#include "engine/core/test_access.h"
#include "engine/pull/write_loaded.h"

#include <functional>

#include <gtest/gtest.h>

#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/core/membership.h"
#include "engine/core/facts.h"
#include "engine/core/status.h"
#include "snapshot/rebuild.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/tables/marks.h"
#include "store/tables/nodes.h"
#include "kestrove/sync/names.h"
#include "store/tables/pins.h"
#include "store/tables/rights.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using kestrove::test::id;

std::vector<client::chain::Link> links_of(const kestrove::test::TestChain& chain) {
  std::vector<client::chain::Link> out;
  for (const auto& built : chain.links()) out.push_back({built.payload, built.change, built.seq, built.hash});
  return out;
}

TEST(WriteLoaded, EntriesComeFromContentAndAppendLinksALaterOneReplacingAnEarlier) {
  kestrove::test::TestChain chain(5);
  const auto& device = chain.owner_device();
  const auto a = chain.new_node();
  const auto b = chain.new_node();
  const auto c = chain.new_node();
  chain.add_content(device, {{.node = a, .name = "a"}, {.node = b, .name = "b"}});  // seq 2
  chain.add_content_without_payload(device, {{.node = c, .name = "c"}});            // seq 3
  chain.add_append(device, {{.node = c, .name = "c"}});                             // seq 4
  auto links = links_of(chain);
  auto garbage = links[1];
  garbage.seq = 5;
  garbage.payload = core::Bytes{1, 2, 3};
  links.push_back(garbage);  // does not decode: nothing
  auto again = links[1];     // the same key again: the later entry wins
  again.change.change.time = 777;
  links.push_back(again);

  const auto entries = entries_of(links);
  ASSERT_EQ(entries.size(), 3u);  // (a,2), (b,2), (c,4); the genesis and the payload-less link add nothing
  const auto& first = entries.at({a, 2});
  EXPECT_EQ(first.node_id, a);
  EXPECT_EQ(first.author, chain.owner().user);
  EXPECT_EQ(first.author_writer, device.writer);
  EXPECT_EQ(first.timestamp_ms, 777u);
  EXPECT_FALSE(first.appended);
  EXPECT_EQ(first.wrapped_node_key.size(), core::node::kWrappedNodeKeySize);
  EXPECT_FALSE(first.metadata.empty());
  EXPECT_TRUE(entries.at({c, 4}).appended);
  EXPECT_FALSE(entries.contains({c, 3}));
}

class NodeRowTest : public EngineTest {
 protected:
  void SetUp() override {
    auto opened = harness_.open(phone_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    ASSERT_TRUE(engine_->with_tx(
        [&](store::WriteTx& tx) { return tables::upsert_folder(tx, tables::FolderRow::fresh(unit_, false)); }));
  }
  client::chain::NodeView view(std::uint64_t version, std::string name, std::optional<core::Id16> parent) {
    client::chain::NodeView out;
    out.id = node_;
    out.version = version;
    out.meta.edit().kind = core::NodeMeta::kKindFile;
    out.meta.edit().name = std::move(name);
    out.meta.edit().parent_id = parent;
    out.meta.edit().size = 5;
    out.meta.edit().chunks = {{core::BlockId{}, 5}};
    out.timestamp_ms = 4242;
    out.key_generation = 2;
    return out;
  }
  Result<tables::NodeRow> make(const client::chain::NodeView& v, bool corrupt, const LinkEntries* entries) {
    return engine_->with_read(
        [&](store::Connection& c) { return node_row(c, unit_, v, false, corrupt, 3, entries); });
  }

  std::shared_ptr<Engine> engine_;
  const core::Id16 unit_ = id(1);
  const core::Id16 node_ = id(2);
};

TEST_F(NodeRowTest, WhatTheDeviceKeepsSurvivesAndTheMetaVersionMovesOnlyWithPlaceOrName) {
  // Nothing stored: the view's values, no wrapped key, meta version = version.
  auto fresh = make(view(1, "x.txt", id(9)), false, nullptr);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->meta_version, 1u);
  EXPECT_TRUE(fresh->wrapped_node_key.empty());
  EXPECT_EQ(fresh->policy, std::nullopt);
  EXPECT_EQ(fresh->wrap_generation, 3u);
  EXPECT_EQ(fresh->key_generation, 2u);
  EXPECT_EQ(fresh->chunks, (std::vector<tables::Chunk>{{tables::Hash32{}, 5}}));

  auto stored = *fresh;
  stored.wrapped_node_key = {7};
  stored.policy = 2;
  stored.materialized = true;
  stored.meta_version = 1;
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::upsert_node(tx, stored); }));
  tables::VersionRow version;
  version.folder_id = unit_;
  version.node_id = node_;
  version.seq = 4;
  version.wrapped_node_key = {8};
  version.corrupt = true;
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::put_version(tx, version); }));

  struct Case {
    std::string_view name;
    std::uint64_t version;
    std::string file_name;
    std::optional<core::Id16> parent;
    bool with_entry;
    std::uint64_t meta_version;
    std::vector<std::uint8_t> wrapped;
    bool corrupt;
  };
  const Case cases[] = {
      {"content only changed", 3, "x.txt", id(9), false, 1, {7}, false},
      {"renamed", 3, "y.txt", id(9), false, 3, {7}, false},
      {"moved", 3, "x.txt", id(8), false, 3, {7}, false},
      {"version row's key and mark", 4, "x.txt", id(9), false, 1, {8}, true},
      {"the link's key first", 4, "x.txt", id(9), true, 1, {6}, true},
  };
  LinkEntries entries;
  entries[{node_, 4}].wrapped_node_key = {6};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = make(view(c.version, c.file_name, c.parent), false, c.with_entry ? &entries : nullptr);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->meta_version, c.meta_version);
    EXPECT_EQ(row->wrapped_node_key, c.wrapped);
    EXPECT_EQ(row->corrupt, c.corrupt);
    EXPECT_EQ(row->policy, std::optional<std::uint8_t>(2));
    EXPECT_TRUE(row->materialized);
  }
  auto marked = make(view(3, "x.txt", id(9)), true, nullptr);
  ASSERT_TRUE(marked.has_value());
  EXPECT_TRUE(marked->corrupt);
}

}  // namespace
}  // namespace kestrove::sync::engine::test

namespace kestrove::sync::engine::test {
namespace {

// A unit of two files loaded in full from the loopback server by its owner's device, written under its lease.
class WriteLoadedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chain_.add_content(chain_.owner_device(), {{.node = a_, .name = "a.txt", .content = {1}},
                                               {.node = b_, .name = "b.txt", .content = {2, 2}}});
    grow();
    harness_.serve(chain_);
    auto& laptop = harness_.add_device(harness_.adopt(chain_.owner()));
    auto opened = harness_.open(laptop, {.events = log_.sink()});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (auto put = tables::upsert_folder(tx, tables::FolderRow::fresh(unit(), false)); !put) return put;
      auto taken = tables::take_lease(tx, unit(), "app-1", now(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      return {};
    }));
    auto keys = engine_->lock_keys();
    client::chain::FolderApiSource source(engine_->api());
    SilentIo io;
    client::chain::LoadOptions options;
    options.keep_links = true;
    auto loaded = client::chain::load_folder_from(std::nullopt, source, *keys, io, unit(),
                                                  client::Confirm{client::Confirm::Defer{}}, options);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    loaded_.emplace(std::move(*loaded));
    pins_ = keys->secrets.pins;
  }
  // More links after the first, before the unit is served and loaded.
  virtual void grow() {}
  const core::Id16& unit() const { return chain_.folder(); }
  std::int64_t now() const { return harness_.clock()->now_ms(); }
  WriteInput input() const {
    WriteInput in;
    in.unit = unit();
    in.holder = "app-1";
    in.full = true;
    return in;
  }
  // The next pull starts from what the last write stored: its known seq and its pins.
  void start_from_stored(WriteInput& in) {
    in.known_seq = row().known_seq;
    for (const auto& [user, _] : pins_) {
      auto pin = engine_->with_read([&](store::Connection& c) { return tables::get_pin(c, user); });
      ASSERT_TRUE(pin.has_value());
      if (*pin) in.pins_at_start.insert_or_assign(user, **pin);
    }
  }
  Result<WriteOutcome> write(const WriteInput& in) {
    return engine_->with_tx(
        [&](store::WriteTx& tx) { return write_loaded(tx, now(), in, pins_, *loaded_, log_.sink()); });
  }
  tables::FolderRow row() {
    auto got = engine_->with_read([&](store::Connection& c) { return tables::get_folder(c, unit()); });
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? **got : tables::FolderRow{};
  }

  Harness harness_;
  kestrove::test::TestChain chain_{9};
  const core::Id16 a_ = chain_.new_node();
  const core::Id16 b_ = chain_.new_node();
  EventLog log_;
  std::shared_ptr<Engine> engine_;
  std::optional<client::chain::Loaded> loaded_;
  client::PinMap pins_;
};

TEST_F(WriteLoadedTest, AFullLoadIsStoredAndItsRowsGiveTheCheckpointBack) {
  auto outcome = write(input());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  const auto* report = std::get_if<PullReport>(&*outcome);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->new_links, 2u);
  ASSERT_EQ(report->touched.size(), 2u);
  EXPECT_TRUE(report->corrupt.empty());
  const auto stored = row();
  EXPECT_EQ(stored.known_seq, 2u);
  EXPECT_EQ(stored.known_hash, chain_.head().hash);
  EXPECT_EQ(stored.published_seq, 2u);
  EXPECT_EQ(stored.pull_count, 1u);
  EXPECT_EQ(stored.last_pull_ms, now());
  auto held =
      engine_->with_read([&](store::Connection& c) { return tables::holds_lease(c, unit(), "app-1", now()); });
  EXPECT_EQ(held, Result<bool>(false));  // released
  auto node = engine_->with_read([&](store::Connection& c) { return tables::get_node(c, unit(), a_); });
  ASSERT_TRUE(node.has_value() && node->has_value());
  EXPECT_EQ(std::string((*node)->name.begin(), (*node)->name.end()), "a.txt");

  // The stored rows rebuild the same view: a later pull can go on from them.
  auto keys = engine_->lock_keys();
  auto checkpoint =
      snapshot::view_from_rows(store_of(*engine_), unit(), keys->account, keys->user_id, keys->secrets.pins, log_.sink());
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
  ASSERT_TRUE(checkpoint->has_value()) << (log_.events().empty() ? "" : log_.events().back().message);
  EXPECT_EQ((*checkpoint)->link_hashes.size(), 2u);
  EXPECT_EQ((*checkpoint)->view.state, loaded_->view.state);
  EXPECT_EQ((*checkpoint)->view.nodes.size(), loaded_->view.nodes.size());
  EXPECT_EQ((*checkpoint)->view.nodes.at(b_).name(), "b.txt");
}

// A full write over rows already stored, prepared before the transaction as a pull prepares it, writes the rows
// the write without preparation writes, and keeps what the device holds beside them (policy, materialized, the
// meta version) and the stored rows of nodes the load does not name.
TEST_F(WriteLoadedTest, APreparedFullRewriteKeepsWhatTheDeviceHolds) {
  auto in = input();
  in.keep_lease = true;
  ASSERT_TRUE(write(in).has_value());
  const auto read_node = [&](const core::Id16& node) {
    auto got = engine_->with_read([&](store::Connection& c) { return tables::get_node(c, unit(), node); });
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? **got : tables::NodeRow{};
  };
  const auto unprepared = read_node(a_);
  auto kept = unprepared;
  kept.policy = 2;
  kept.materialized = true;
  kept.meta_version = 1;
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::upsert_node(tx, kept); }));

  // The next pull starts from what the first wrote: its known seq and its pins.
  start_from_stored(in);
  auto prepared = prepare_write(*loaded_, unit(), true);
  EXPECT_EQ(prepared.nodes.size(), 2u);
  EXPECT_EQ(prepared.versions.size(), 2u);
  auto outcome = engine_->with_tx(
      [&](store::WriteTx& tx) { return write_loaded(tx, now(), in, pins_, *loaded_, prepared, log_.sink()); });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_NE(std::get_if<PullReport>(&*outcome), nullptr);
  EXPECT_EQ(read_node(a_), kept);
  auto b = read_node(b_);
  EXPECT_EQ(b.wrapped_node_key.empty(), false);
  EXPECT_EQ(b.meta_version, b.version);
  // The payloads went into the rows: the links keep their seqs and hashes only.
  for (const auto& link : loaded_->links) EXPECT_FALSE(link.payload.has_value());
  // The stored version rows let go of their sealed bytes; the wrapped keys the node rows took stay.
  for (const auto& version : prepared.versions) {
    EXPECT_TRUE(version.meta_blob.empty() && version.chunk_ids.empty());
    EXPECT_FALSE(version.wrapped_node_key.empty());
  }
  auto stored = engine_->with_read([&](store::Connection& c) { return tables::versions_of(c, unit(), b_); });
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE(stored->empty());
  EXPECT_FALSE(stored->back().meta_blob.empty());
  EXPECT_EQ(stored->back().chunk_ids.size(), 1u);
}

// A refusal marked the unit read-only; the pull lifts the mark only when the loaded chain lets this account write.
TEST_F(WriteLoadedTest, TheReadOnlyMarkGoesOnlyWhenTheLoadedRoleWrites) {
  const core::Id16 me = engine_->lock_keys()->user_id;
  const struct {
    const char* name;
    std::optional<core::Role> role;
    bool read_only_after;
  } cases[] = {{"owner", core::Role::Owner, false},
               {"editor", core::Role::Editor, false},
               {"viewer", core::Role::Viewer, true},
               {"no member", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto marked = tables::FolderRow::fresh(unit(), false);
    marked.read_only = true;
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (auto put = tables::upsert_folder(tx, marked); !put) return put;
      auto taken = tables::take_lease(tx, unit(), "app-1", now(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      return {};
    }));
    if (c.role) {
      loaded_->view.state.members[me] = *c.role;
    } else {
      loaded_->view.state.members.erase(me);
    }
    // The pins the previous case stored are where this write starts from.
    auto in = input();
    auto stored_pins = engine_->with_read([&](store::Connection& conn) { return tables::list_pins(conn); });
    ASSERT_TRUE(stored_pins.has_value());
    for (const auto& pin : *stored_pins) in.pins_at_start.emplace(pin.user_id, pin);
    auto outcome = write(in);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_TRUE(std::holds_alternative<PullReport>(*outcome));
    EXPECT_EQ(row().read_only, c.read_only_after);
  }
}

TEST_F(WriteLoadedTest, AChangeWhileLoadingWritesNothing) {
  const auto tamper = model::Tamper{model::Tamper::Rollback{chain_.folder(), 1}};
  struct Case {
    std::string_view name;
    std::function<Result<void>(store::WriteTx&, std::int64_t)> meanwhile;
    std::string_view warning;
    bool blocked_by_tamper = false;
  };
  const Case cases[] = {
      {"lease taken over",
       [&](store::WriteTx& tx, std::int64_t now_ms) -> Result<void> {
         if (auto gone = tables::release_lease(tx, unit(), "app-1"); !gone) return std::unexpected(gone.error());
         auto taken = tables::take_lease(tx, unit(), "extensie-2", now_ms, tables::kUnitLeaseMs);
         if (!taken) return std::unexpected(taken.error());
         return {};
       },
       "lease verloren tijdens het laden; niets geschreven"},
      {"head moved",
       [&](store::WriteTx& tx, std::int64_t) -> Result<void> {
         auto moved = tables::FolderRow::fresh(unit(), false);
         moved.known_seq = 1;
         return tables::upsert_folder(tx, moved);
       },
       "bekende kop intussen veranderd; niets geschreven"},
      {"blocked",
       [&](store::WriteTx& tx, std::int64_t) -> Result<void> {
         auto stored = model::encode_status(model::FolderStatus::blocked({model::BlockReason::OwnKeyChanged{}}));
         auto set = tables::set_folder_status(tx, unit(), stored.code, stored.detail, std::nullopt, read_only_rule());
         if (!set) return std::unexpected(set.error());
         return {};
       },
       "de eenheid is intussen geblokkeerd; niets geschreven"},
      {"tamper report",
       [&](store::WriteTx& tx, std::int64_t now_ms) { return record_tamper(tx, unit(), tamper, now_ms); },
       "knoeimelding tijdens het laden; niets geschreven", true},
  };
  const auto original = row();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the state after the first transaction: the fresh row and this engine's lease.
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (auto put = tables::upsert_folder(tx, original); !put) return put;
      if (auto gone = tables::release_lease(tx, unit(), "extensie-2"); !gone) return std::unexpected(gone.error());
      auto taken = tables::take_lease(tx, unit(), "app-1", now(), tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      return {};
    }));
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return c.meanwhile(tx, now()); }));
    const auto before = row();
    auto outcome = write(input());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    const auto* status = std::get_if<model::FolderStatus>(&*outcome);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(*status, c.blocked_by_tamper ? model::FolderStatus::blocked({tamper})
                                           : model::FolderStatus::paused(model::PauseReason::Busy));
    EXPECT_EQ(row(), before);
    auto nodes = engine_->with_read([&](store::Connection& c2) { return tables::nodes_in_folder(c2, unit()); });
    ASSERT_TRUE(nodes.has_value());
    EXPECT_TRUE(nodes->empty());
    EXPECT_EQ(log_.events().back().message, c.warning);
  }
}

// A unit whose rows are written by its first pull: folders, edits, a version that does not open, trashed files
// (one of them trashed before its last version arrived), appended files and a restored one.
class FirstWriteTest : public WriteLoadedTest {
 protected:
  void grow() override {
    const auto& device = chain_.owner_device();
    chain_.add_folder_node(device, folder_, "Map");
    chain_.add_content(device, {{.node = a_, .name = "a.txt", .parent = folder_, .content = {3}},
                                {.node = c_, .name = "c.txt", .content = {4}},
                                {.node = d_, .name = "d.txt", .content = {5}}});
    chain_.add_content(device, {{.node = b_, .name = "b.txt", .content = {6}, .unreadable = true}}, {c_});
    chain_.add_append(device, {{.node = e_, .name = "a.txt", .parent = folder_}, {.node = f_, .name = "f.txt"}});
    chain_.add_content(device, {}, {d_, f_});
    chain_.add_content(device, {{.node = d_, .name = "d.txt", .content = {7}}});
  }
  std::vector<core::Id16> nodes() const { return {a_, b_, c_, d_, e_, f_, folder_}; }

  // What the store holds of one node: its row, its versions and its trash removal.
  struct Held {
    std::optional<tables::NodeRow> row;
    std::vector<tables::VersionRow> versions;
    std::optional<std::int64_t> removal;
    bool operator==(const Held&) const = default;
  };
  std::map<core::Id16, Held> held() {
    std::map<core::Id16, Held> out;
    for (const auto& node : nodes()) {
      auto got = engine_->with_read([&](store::Connection& c) -> Result<Held> {
        Held one;
        auto row = tables::get_node(c, unit(), node);
        if (!row) return std::unexpected(row.error());
        auto versions = tables::versions_of(c, unit(), node);
        if (!versions) return std::unexpected(versions.error());
        auto removal = tables::trash_removal(c, unit(), node);
        if (!removal) return std::unexpected(removal.error());
        return Held{std::move(*row), std::move(*versions), *removal};
      });
      EXPECT_TRUE(got.has_value());
      if (got) out.emplace(node, std::move(*got));
    }
    return out;
  }

  const core::Id16 folder_ = chain_.new_node();
  const core::Id16 c_ = chain_.new_node();
  const core::Id16 d_ = chain_.new_node();
  const core::Id16 e_ = chain_.new_node();
  const core::Id16 f_ = chain_.new_node();
};

// A first write, which finds the unit without rows and so looks none up, stores the rows a write that looks up
// every row stores, and reports the same nodes; the unit's other rows are left alone.
TEST_F(FirstWriteTest, RowsWrittenIntoAnEmptyUnitAreThoseWrittenOverStoredRows) {
  auto in = input();
  in.full = false;  // as a first pull writes: the load's touched nodes
  in.keep_lease = true;
  auto first = write(in);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto* first_report = std::get_if<PullReport>(&*first);
  ASSERT_NE(first_report, nullptr);
  const auto fresh = held();
  ASSERT_EQ(fresh.size(), nodes().size());
  EXPECT_TRUE(fresh.at(c_).row->trashed);
  EXPECT_TRUE(fresh.at(c_).removal.has_value());
  EXPECT_FALSE(fresh.at(d_).removal.has_value());
  EXPECT_TRUE(fresh.at(b_).row->corrupt);
  EXPECT_TRUE(fresh.at(e_).row->appended);
  EXPECT_EQ(fresh.at(a_).versions.size(), 2u);

  // The same write again over rows of every kind of another node, so that every row is looked up.
  const auto other = chain_.new_node();
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    if (auto gone = tables::delete_nodes_except(tx, unit(), {}); !gone) return std::unexpected(gone.error());
    auto row = *fresh.at(a_).row;
    row.node_id = other;
    if (auto put = tables::upsert_node(tx, row); !put) return put;
    auto version = fresh.at(a_).versions.front();
    version.node_id = other;
    if (auto put = tables::put_version(tx, version); !put) return put;
    return tables::set_trash_removal(tx, unit(), other, 1);
  }));
  start_from_stored(in);
  auto second = write(in);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  const auto* second_report = std::get_if<PullReport>(&*second);
  ASSERT_NE(second_report, nullptr);
  EXPECT_EQ(held(), fresh);
  ASSERT_EQ(second_report->touched.size(), first_report->touched.size());
  for (std::size_t i = 0; i < first_report->touched.size(); ++i) {
    EXPECT_EQ(second_report->touched[i].id, first_report->touched[i].id);
    EXPECT_EQ(second_report->touched[i].kind, first_report->touched[i].kind);
    EXPECT_EQ(second_report->touched[i].version, first_report->touched[i].version);
  }
  EXPECT_EQ(second_report->corrupt, first_report->corrupt);
  auto kept = engine_->with_read([&](store::Connection& c) { return tables::trash_removal(c, unit(), other); });
  EXPECT_EQ(kept, Result<std::optional<std::int64_t>>(std::int64_t{1}));
}

// Every node row a full write stores carries the key of its name, whether that key is the name itself or not.
// Into a unit without node rows nothing is dropped; a full write over stored rows drops the node the load does
// not name, with its versions, and keeps the others.
TEST_F(FirstWriteTest, NodeRowsCarryTheirNamesKeysAndAFullRewriteDropsWhatTheLoadDoesNotName) {
  const auto stored_names = [&] {
    auto got = engine_->with_read([&](store::Connection& c) -> Result<std::map<core::Id16, std::pair<std::string, std::string>>> {
      auto statement = c.prepare("SELECT node_id, name, name_key FROM nodes WHERE folder_id = ?1");
      if (!statement) return std::unexpected(SyncError::from_db(statement.error()));
      std::map<core::Id16, std::pair<std::string, std::string>> out;
      if (!statement->bind_blob(1, unit().bytes)) return out;
      while (statement->step().value_or(false)) {
        const auto id = statement->column_blob(0).value_or(std::vector<std::uint8_t>(16));
        const auto name = statement->column_blob(1).value_or(std::vector<std::uint8_t>{});
        core::Id16 node;
        std::copy_n(id.begin(), std::min<std::size_t>(id.size(), 16), node.bytes.begin());
        out.emplace(node, std::pair{std::string(name.begin(), name.end()), statement->column_text(2).value_or("")});
      }
      return out;
    });
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::map<core::Id16, std::pair<std::string, std::string>>{});
  };
  auto in = input();
  in.keep_lease = true;
  auto first = write(in);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto names_after = stored_names();
  ASSERT_EQ(names_after.size(), nodes().size());
  std::size_t own_keys = 0;
  for (const auto& [node, stored] : names_after) {
    EXPECT_EQ(stored.second, names::name_key(stored.first)) << stored.first;
    if (stored.second != stored.first) ++own_keys;
  }
  EXPECT_GT(own_keys, 0u);                 // "Map"
  EXPECT_LT(own_keys, names_after.size());  // "a.txt"

  // A node the load does not name, stored beside the others.
  const auto other = chain_.new_node();
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    auto row = tables::get_node(tx.connection(), unit(), a_);
    if (!row) return std::unexpected(row.error());
    auto copy = **row;
    copy.node_id = other;
    return tables::upsert_node(tx, copy);
  }));
  start_from_stored(in);
  auto second = write(in);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_NE(std::get_if<PullReport>(&*second), nullptr);
  EXPECT_EQ(stored_names(), names_after);
  auto gone = engine_->with_read([&](store::Connection& c) { return tables::get_node(c, unit(), other); });
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace kestrove::sync::engine::test

namespace kestrove::sync::engine::test {
namespace {

// The version rows a pull prepares are the links' entries as entries_of reads them, one row per (node, seq) in
// key order, whatever order the links name their nodes in: with a payload that does not decode, a payload-less
// link and a link whose key comes again (the later entry's row is the one kept).
TEST_F(FirstWriteTest, PreparedVersionRowsAreTheLinksEntriesInKeyOrder) {
  auto& links = loaded_->links;
  ASSERT_GE(links.size(), 4u);
  auto garbage = links[2];
  garbage.payload = core::Bytes{1, 2, 3};
  links.push_back(garbage);
  auto no_payload = links[3];
  no_payload.payload.reset();
  links.push_back(no_payload);
  auto again = links[2];  // the same (node, seq) keys as links[2], later
  again.change.change.time = 987'654;
  links.push_back(again);
  const auto expected = entries_of(links);
  ASSERT_GT(expected.size(), 6u);

  const auto prepared = prepare_write(*loaded_, unit(), false);
  ASSERT_EQ(prepared.versions.size(), expected.size());
  auto want = expected.begin();
  for (const auto& row : prepared.versions) {
    const auto& [key, entry] = *want++;
    SCOPED_TRACE(testing::Message() << "seq " << key.second);
    EXPECT_EQ(row.folder_id, unit());
    EXPECT_EQ(std::pair(row.node_id, row.seq), key);
    EXPECT_EQ(row.meta_blob, entry.metadata);
    EXPECT_EQ(row.wrapped_node_key, entry.wrapped_node_key);
    EXPECT_EQ(row.chunk_ids, entry.chunk_ids);
    EXPECT_EQ(row.appended, entry.appended);
    EXPECT_EQ(row.author, entry.author);
    EXPECT_EQ(row.author_writer, entry.author_writer);
    EXPECT_EQ(row.timestamp_ms, static_cast<std::int64_t>(entry.timestamp_ms));
  }
  for (const auto& link : links) EXPECT_FALSE(link.payload.has_value());
}

// A write whose rows would fill the usual page cache runs with the small one and gives the usual size back when
// it ends; a smaller write leaves the cache alone.
TEST_F(WriteLoadedTest, OnlyAWriteThatWouldFillThePageCacheRunsWithASmallerOne) {
  const auto cache_kib = [](store::Connection& connection) -> std::int64_t {
    auto statement = connection.prepare("PRAGMA cache_size");
    EXPECT_TRUE(statement.has_value());
    if (!statement) return 0;
    auto stepped = statement->step();
    EXPECT_TRUE(stepped.has_value() && *stepped);
    auto value = statement->column_i64(0);
    return value ? -*value : 0;
  };
  PreparedWrite small;
  small.versions.emplace_back().meta_blob.resize(1 << 20);
  small.nodes.resize(1000);
  PreparedWrite large;
  large.versions.emplace_back().meta_blob.resize(std::size_t{WriteCache::kUsualKib} * 1024);
  PreparedWrite many_nodes;
  many_nodes.nodes.resize(std::size_t{WriteCache::kUsualKib} * 1024 / 256);
  const struct {
    const char* name;
    const PreparedWrite* prepared;
    std::int64_t during;
  } cases[] = {
      {"small", &small, WriteCache::kUsualKib},
      {"large", &large, WriteCache::kWriteCacheKib},
      {"many nodes", &many_nodes, WriteCache::kWriteCacheKib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      EXPECT_EQ(cache_kib(tx), WriteCache::kUsualKib);
      {
        const WriteCache cache(tx.connection(), *c.prepared);
        EXPECT_EQ(cache_kib(tx), c.during);
      }
      EXPECT_EQ(cache_kib(tx), WriteCache::kUsualKib);
      return {};
    }));
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
