// The questions the engine asks per item, per push claim and per pull write must find their rows through an
// index: the outbox and the versions only grow, and a plan that walks them costs more with every day of use.
// These tests read SQLite's plan of every statement those table functions run, so a rewrite that falls back
// to a scan fails here; they time nothing (bench/store_bench measures the calls at size). They also check that
// unpulled_creates, which the schema's triggers keep, always equals the condition it stands for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "nodes_test_fixture.h"
#include "store/outbox/chunks.h"
#include "store/outbox/claim_many.h"
#include "store/outbox/settle_many.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/feed.h"
#include "store/tables/leases.h"
#include "store/tables/marks.h"
#include "store/tables/mounts.h"
#include "store/tables/remaps.h"
#include "store/test_access.h"

namespace kestrove::sync::store::tables::test {
namespace {

using namespace outbox;

const core::Id16 kUnit = id(0x11);
const core::Id16 kOtherUnit = id(0x12);
const core::Id16 kFolder = id(0x20);
const core::Id16 kFileA = id(0x21);
const core::Id16 kFileB = id(0x22);
// No node row is stored for this id in SetUp, only a Done create. That makes it a create the store
// still has to show by itself, until the "upsert_node of a new node" call further down gives it a
// row.
const core::Id16 kNewFile = id(0x23);

// Partial indexes hold only the few rows their question wants; walking one of them is the plan.
const std::set<std::string> kPartialIndexes = {"outbox_mounts", "outbox_unplaced", "outbox_successors",
                                               "versions_unreported", "outbox_by_effective", "nodes_trashed"};

// Every statement text the connection runs while `recording` is on, and the writes whose run (the programs
// of the triggers they fire included) stepped through a whole table or index or built an automatic index.
struct Recorder {
  // Off except around the call under test, so the rows a fixture adds and the EXPLAIN statements
  // the test runs itself never enter the sets.
  bool recording = false;
  // A set, so a statement that a call runs once per row is planned once.
  std::set<std::string> statements;
  std::set<std::string> scanned;

  // Called by SQLite for both events asked for in SetUp. What `detail` points to depends on the
  // event: text at the start of a statement, a run time at its end. It may therefore be read as a
  // string in the first branch only.
  static int on_trace(unsigned type, void* context, void* statement, void* detail) {
    auto* self = static_cast<Recorder*>(context);
    if (!self->recording) return 0;
    auto* handle = static_cast<sqlite3_stmt*>(statement);
    // The text with its parameters still as placeholders. Runs that differ only in bound values
    // share one entry, and the text can be prepared again behind EXPLAIN with nothing bound.
    const char* sql = sqlite3_sql(handle);
    if (sql == nullptr) return 0;
    if (type == SQLITE_TRACE_STMT) {
      const char* line = static_cast<const char*>(detail);
      if (line != nullptr && line[0] == '-' && line[1] == '-') return 0;  // a trigger's own program
      self->statements.insert(sql);
    } else if (type == SQLITE_TRACE_PROFILE) {
      // The last argument sets the counter back to zero after reading it. SQLite adds up these
      // counts over all runs of a prepared statement, so without the reset a reused statement
      // would report an earlier run's steps again.
      const int scans = sqlite3_stmt_status(handle, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
      const int automatic = sqlite3_stmt_status(handle, SQLITE_STMTSTATUS_AUTOINDEX, 1);
      const std::string text(sql);
      // Reads are left to the plan check. A write needs the counters as well, because EXPLAIN
      // QUERY PLAN of the outer statement does not list what its triggers do, while their steps
      // are counted on the statement that fired them.
      const bool write = text.starts_with("INSERT") || text.starts_with("UPDATE") || text.starts_with("DELETE");
      if (write && (scans > 0 || automatic > 0)) self->scanned.insert(text);
    }
    return 0;
  }
};

// The plan lines of one statement; those that walk a whole table or an index that is not partial go to `bad`.
std::vector<std::string> scans_in_plan(Connection& connection, const std::string& sql, std::string& plan) {
  // EXPLAIN QUERY PLAN only describes the statement and does not execute it, so writes can be
  // passed here without changing the rows that later calls depend on.
  auto statement = connection.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  if (!statement) return {};
  std::vector<std::string> bad;
  for (;;) {
    auto row = statement->step();
    if (!row || !*row) break;
    // The plan rows are id, parent, an unused column and the readable text, hence column 3.
    const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(statement->raw(), 3));
    plan += detail + "\n";
    // This comes before the SCAN filter because SQLite reports an automatic index as a SEARCH.
    // Such an index is built by reading the whole table for this one run, so it costs what a scan
    // costs.
    if (detail.find("AUTOMATIC") != std::string::npos) bad.push_back(detail);
    // SEARCH lines, sort steps and subquery headings pass here. "SCAN CONSTANT ROW" is a SELECT
    // without a table and touches no stored rows.
    if (detail.rfind("SCAN ", 0) != 0 || detail == "SCAN CONSTANT ROW") continue;
    const auto using_index = detail.find(" INDEX ");
    // The 7 skips " INDEX " itself, and the rest of the line must equal a listed name. "SCAN
    // outbox USING INDEX outbox_mounts" leaves "outbox_mounts" and is accepted. A scan that names
    // no index, or an index outside the list, is reported.
    if (using_index != std::string::npos && kPartialIndexes.contains(detail.substr(using_index + 7))) continue;
    bad.push_back(detail);
  }
  return bad;
}

// Fixture with a small store in which the questions have something to find, and with the recorder
// hooked to the connection that serves both reads and writes.
class QueryPlans : public StoreTest {
 protected:
  void SetUp() override {
    add_unit(kUnit);
    add_unit(kOtherUnit);
    for (const auto& n : {kFolder, kFileA, kFileB}) {
      auto row = node(kUnit, n);
      // The folder sits at the top and both files inside it, so questions about children of
      // kFolder have rows to return.
      row.parent_id = n == kFolder ? std::nullopt : std::optional{kFolder};
      put(row);
      for (std::uint64_t seq = 1; seq <= 3; ++seq) put(version(kUnit, n, seq));
    }
    // The same node id in a second unit gives id_in_other_unit and keys_in_other_units a match to
    // find.
    put(node(kOtherUnit, kFileA));
    // Rows in every state and kind the questions tell apart, several of each, so that a scan would step.
    add(OpKind::CreateFolder, OpState::Done, kFolder, std::nullopt);
    add(OpKind::CreateFile, OpState::Done, kFileA, kFolder);
    add(OpKind::CreateFile, OpState::Done, kFileB, kFolder);
    add(OpKind::CreateFile, OpState::Done, kNewFile, kFolder);
    // This row and the next are the fifth and sixth added, and the call list addresses them as ops
    // 5 and 6. Adding a row above them would point those calls at other ops.
    add(OpKind::Modify, OpState::Queued, kFileA, std::nullopt);
    // A successor other than 0 gives the row an effective node id that differs from its node id,
    // which the lookups by effective id and by successor need in order to be told apart from those
    // by node.
    add(OpKind::Modify, OpState::Uploading, kFileB, std::nullopt, /*successor=*/1);
    add(OpKind::Rename, OpState::Failed, kFileA, kFolder);
    add(OpKind::CreateFolder, OpState::Cancelled, id(0x30), kFolder);
    add(OpKind::CreateFile, OpState::Failed, id(0x31), kFolder);
    add(OpKind::CreateMount, OpState::Failed, id(0x32), kFolder);
    add(OpKind::Delete, OpState::Done, kFileB, std::nullopt);
    add(OpKind::Modify, OpState::Done, kFileA, std::nullopt, /*successor=*/2);
    // The two marks leave corrupt versions in the unit, so take_unreported_corrupt has rows to
    // work on.
    ASSERT_TRUE(tx([](WriteTx& t) { return mark_version_content_corrupt(t, kUnit, kFileA, 2); }).has_value());
    ASSERT_TRUE(tx([](WriteTx& t) { return mark_version_content_corrupt(t, kUnit, kFileB, 2); }).has_value());
    // A trace hook belongs to one connection. Reads served by another connection would go unseen
    // by the recorder, so they are brought onto this one before the hook is set.
    store::StoreTestAccess::read_on_one_connection(*store_);
    auto guard = store::StoreTestAccess::lock(*store_);
    sqlite3_trace_v2(guard.connection().raw(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &Recorder::on_trace,
                     &recorder_);
  }
  void TearDown() override {
    auto guard = store::StoreTestAccess::lock(*store_);
    // An empty mask and a null callback remove the hook. It holds the address of recorder_, which
    // is destroyed before the members of the base class, so it has to be gone before the fixture
    // is taken apart.
    sqlite3_trace_v2(guard.connection().raw(), 0, nullptr, nullptr);
  }

  // Inserts one op of kUnit in the given state, in a transaction of its own. A failed insert is
  // reported by the EXPECT and returned as -1, so SetUp can ignore the result.
  std::int64_t add(OpKind kind, OpState state, const core::Id16& node_id, std::optional<core::Id16> parent,
                   std::uint8_t successor = 0) {
    auto row = kind == OpKind::CreateMount ? OutboxRow::make_mount(kUnit, node_id, kOtherUnit, 0)
                                           : OutboxRow::make(kUnit, node_id, kind, 0);
    row.state = state;
    row.parent_id = parent;
    row.successor = successor;
    // With successor 0 the op acts on its own node. With successor 1, as for kFileB in SetUp, the
    // effective id is id(0x40, 1), which no node row has.
    row.effective_node_id = successor == 0 ? node_id : id(0x40, successor);
    auto op_id = tx([&](WriteTx& t) { return insert_outbox(t, row); });
    EXPECT_TRUE(op_id.has_value());
    return op_id ? *op_id : -1;
  }

  Recorder recorder_;
};

// Turns any Result into a bool, so calls with different return types fit one function signature.
// The message is built only when the check fails, which is what makes error() valid there.
template <class T>
bool succeeded(const Result<T>& result) {
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result.has_value();
}

TEST_F(QueryPlans, FrequentQuestionsReachTheirRowsThroughAnIndex) {
  // Both answers are fixed. The record_observed_remaps entry holds this view by reference, so it
  // must live until the loop over the calls is done.
  const RemapView view{[](const core::Id16&) { return false; }, [](const core::Id16&) { return true; }};
  // `uses`: indexes the plan must name, so that a rewrite cannot fall back to walking the unit's pending or
  // settled rows through outbox_by_folder (a SEARCH, not a SCAN, but through the whole history all the same).
  struct Call {
    const char* name;
    std::function<bool()> run;
    // Left empty, the call is only checked for scans. Named indexes are an extra demand on top of
    // that check.
    std::vector<std::string> uses = {};
  };
  // The body is copied into the returned function. It is a parameter of this lambda and would be
  // gone by the time the loop runs the call.
  auto reading = [&](auto body) { return [this, body] { return succeeded(read(body)); }; };
  // Each write goes through its own transaction and its changes stay, so a later entry runs on
  // what the earlier ones left. The order of the list is part of the test.
  auto writing = [&](auto body) { return [this, body] { return succeeded(tx(body)); }; };
  const Call calls[] = {
      // Per item: listings, item states, fetch and eviction, moves.
      {"get_node", reading([](Connection& c) { return get_node(c, kUnit, kFileA); })},
      {"live_children", reading([](Connection& c) { return live_children(c, kUnit, kFolder); })},
      {"trashed_nodes_in_folder", reading([](Connection& c) { return trashed_nodes_in_folder(c, kUnit); }),
       {"nodes_trashed"}},
      {"versions_of", reading([](Connection& c) { return versions_of(c, kUnit, kFileA); })},
      {"get_version", reading([](Connection& c) { return get_version(c, kUnit, kFileA, 2); })},
      {"unit_rows_held", reading([](Connection& c) { return unit_rows_held(c, kUnit); })},
      {"id_in_other_unit", reading([](Connection& c) { return id_in_other_unit(c, kUnit, kFileA, std::nullopt); })},
      {"keys_in_other_units", reading([](Connection& c) { return keys_in_other_units(c, kUnit, kFileA); })},
      {"pending_outbox of a unit",
       reading([](Connection& c) { return pending_outbox(c, kUnit); }),
       {"outbox_by_folder"}},
      {"pending_outbox of all",
       reading([](Connection& c) { return pending_outbox(c, std::nullopt); }),
       {"outbox_by_state"}},
      {"open_ops_of_node",
       reading([](Connection& c) { return open_ops_of_node(c, kUnit, kFileA); }),
       {"outbox_by_node", "outbox_by_effective"}},
      {"outbox_referencing",
       reading([](Connection& c) { return outbox_referencing(c, kUnit, kFolder); }),
       {"outbox_by_node", "outbox_by_effective", "outbox_by_parent"}},
      {"latest_op_of_kind",
       reading([](Connection& c) { return latest_op_of_kind(c, kUnit, kFileA, 4); }),
       {"outbox_by_node"}},
      {"open_creates_under",
       reading([](Connection& c) { return open_creates_under(c, kUnit, kFolder); }),
       {"outbox_by_parent"}},
      {"visible_creates_under",
       reading([](Connection& c) { return visible_creates_under(c, kUnit, kFolder); }),
       {"outbox_by_parent", "unpulled_creates_by_parent"}},
      {"visible_create_of",
       reading([](Connection& c) { return visible_create_of(c, kUnit, kNewFile); }),
       {"outbox_by_node"}},
      {"done_creates_without_row",
       reading([](Connection& c) { return done_creates_without_row(c); }),
       {"unpulled_creates"}},
      {"has_unsent_op",
       reading([](Connection& c) { return has_unsent_op(c, kUnit, kFileA); }),
       {"outbox_by_node", "outbox_by_effective"}},
      {"has_pending_op",
       reading([](Connection& c) { return has_pending_op(c, kUnit, kFileA); }),
       {"outbox_by_node", "outbox_by_effective"}},
      {"has_open_create_under",
       reading([](Connection& c) { return has_open_create_under(c, kUnit, kFolder); }),
       {"outbox_by_parent"}},
      {"last_done_delete",
       reading([](Connection& c) { return last_done_delete(c, kUnit, kFileB); }),
       {"outbox_by_node"}},
      {"count_unsent_outbox", reading([](Connection& c) { return count_unsent_outbox(c); }), {"outbox_by_state"}},
      {"count_failed_with_spool",
       reading([](Connection& c) { return count_failed_with_spool(c); }),
       {"outbox_by_state"}},
      {"latest_mount_op",
       reading([](Connection& c) { return latest_mount_op(c, kUnit, kOtherUnit); }),
       {"outbox_mounts"}},
      {"mount_attempts", reading([](Connection& c) { return mount_attempts(c); }), {"outbox_mounts"}},
      {"trash_removal", reading([](Connection& c) { return trash_removal(c, kUnit, kFileA); })},
      // Per push claim and upload.
      {"holds_lease", reading([](Connection& c) { return holds_lease(c, kUnit, "wie", 0); })},
      {"record_observed_remaps",
       writing([&](WriteTx& t) { return record_observed_remaps(t, kUnit, view); }),
       {"outbox_successors"}},
      {"persisted_remap", reading([](Connection& c) { return persisted_remap(c, kUnit); })},
      {"open_outbox", reading([](Connection& c) { return open_outbox(c, kUnit); }), {"outbox_by_folder"}},
      {"unplaced_create_nodes",
       reading([](Connection& c) { return unplaced_create_nodes(c, kUnit, {kFolder}); }),
       {"outbox_by_node", "outbox_by_effective"}},
      {"claim_outbox", writing([](WriteTx& t) { return claim_outbox(t, 5); })},
      {"claim_outbox_many", writing([](WriteTx& t) {
         // More than one id, so the batch form is run as a batch and not as a single claim.
         const std::int64_t ids[] = {5, 6};
         return claim_outbox_many(t, ids);
       })},
      {"requeue_outbox", writing([](WriteTx& t) { return requeue_outbox(t, 5); })},
      {"set_outbox_effective", writing([](WriteTx& t) { return set_outbox_effective(t, 5, kFileA, 0); })},
      {"upload_chunks", reading([](Connection& c) { return upload_chunks(c, 5); })},
      {"advance_outbox",
       writing([](WriteTx& t) { return advance_outbox(t, 6, OpState::Uploading, OpState::Committing); })},
      {"advance_outbox_many", writing([](WriteTx& t) {
         const std::int64_t ids[] = {5, 6};
         return advance_outbox_many(t, ids, OpState::Uploading, OpState::Committing);
       })},
      {"rebase_outbox",
       writing([](WriteTx& t) { return rebase_outbox(t, kUnit, kFileA, 1, 2, hash(3), 6); }),
       {"outbox_by_node", "op_deps_by_op"}},
      {"redirect_outbox_node",
       writing([](WriteTx& t) { return redirect_outbox_node(t, kUnit, kFileA, kFileA, 100, 0); }),
       {"outbox_by_node"}},
      {"settle_outbox", writing([](WriteTx& t) { return settle_outbox(t, 6, OpState::Done, "{}", std::nullopt); })},
      {"settle_outbox_many", writing([](WriteTx& t) {
         // One op settles as Done and one as Failed with an error text, so a single batch carries
         // both outcomes.
         const SettleRow rows[] = {{5, OpState::Done, "{}", std::nullopt}, {6, OpState::Failed, "{}", "fout"}};
         return settle_outbox_many(t, rows);
       })},
      {"ops_in_moves", reading([](Connection& c) {
         const std::int64_t ids[] = {5, 6};
         return ops_in_moves(c, ids);
       })},
      // Per pull write.
      {"max_tamper_id", reading([](Connection& c) { return max_tamper_id(c, kUnit); })},
      {"put_version", writing([](WriteTx& t) { return put_version(t, version(kUnit, kFileA, 4)); })},
      {"take_unreported_corrupt",
       writing([](WriteTx& t) { return take_unreported_corrupt(t, kUnit); }),
       {"versions_unreported"}},
      {"mark_version_purged", writing([](WriteTx& t) { return mark_version_purged(t, kUnit, kFileA, 1); })},
      {"set_trash_removal", writing([](WriteTx& t) { return set_trash_removal(t, kUnit, kFileA, std::nullopt); })},
      {"upsert_node of a new node", writing([](WriteTx& t) { return upsert_node(t, node(kUnit, kNewFile)); })},
      {"upsert_node of a stored node", writing([](WriteTx& t) { return upsert_node(t, node(kUnit, kFileA, 2)); })},
      {"append_feed", writing([](WriteTx& t) { return append_feed(t, kUnit, kFileA, kFeedUpdated, 2); })},
      {"mount_points_of", reading([](Connection& c) { return mount_points_of(c, kOtherUnit); })},
      {"delete_nodes_except", writing([](WriteTx& t) {
         // Of the nodes stored in kUnit by now, kFileB alone is outside this set. kNewFile is kept
         // because the upsert above has given it a row. One node left over is enough to run the
         // delete and the triggers it fires.
         return delete_nodes_except(t, kUnit, {kFolder, kFileA, kNewFile});
       })},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    // Both sets are emptied so that a finding is charged to the call named in the trace and not to
    // one before it.
    recorder_.statements.clear();
    recorder_.scanned.clear();
    recorder_.recording = true;
    const bool ran = call.run();
    // This must be off before the plans are read. The loop below walks `statements` while running
    // EXPLAIN on the same connection, and with recording on each EXPLAIN would add itself to the
    // set being walked.
    recorder_.recording = false;
    ASSERT_TRUE(ran);
    // With no statements the loop below would have nothing to check and the call would pass
    // unexamined. This catches a hook that did not see the call.
    EXPECT_FALSE(recorder_.statements.empty());
    std::string plan;
    for (const auto& sql : recorder_.statements) {
      // Transaction control reads no table, so it has no plan to judge.
      if (sql.starts_with("BEGIN") || sql == "COMMIT" || sql == "ROLLBACK") continue;
      auto guard = store::StoreTestAccess::lock(*store_);
      // Compared with an empty list instead of testing for emptiness, so a failure prints the
      // offending plan lines.
      EXPECT_EQ(scans_in_plan(guard.connection(), sql, plan), std::vector<std::string>{}) << sql;
    }
    // `plan` holds the lines of all statements of the call together. An index therefore has to
    // appear in at least one of them, not in each.
    for (const auto& index : call.uses) EXPECT_NE(plan.find(index), std::string::npos) << index << " in\n" << plan;
    // Also what the plan cannot show: the statements of the triggers a write fires.
    EXPECT_EQ(recorder_.scanned, std::set<std::string>{});
  }
}

// unpulled_creates against the condition it stands for, after every step of a random run of the writes that
// can change it. The seed is printed; KESTROVE_SEED replays a run.
class UnpulledCreates : public StoreTest {
 protected:
  // Renders the rows of a select as one string ordered by op_id, so two sources can be compared in
  // one step and a failure shows both. The select must yield op_id, folder_id, node_id and
  // parent_id. A missing parent is written as "-", because joining a NULL makes the whole line
  // NULL and group_concat would then drop the row from the comparison.
  std::string dump(const std::string& select) {
    auto guard = store::StoreTestAccess::lock(*store_);
    auto statement = guard.connection().prepare(
        "SELECT group_concat(line, ' ') FROM (SELECT op_id || ':' || hex(folder_id) || '/' || hex(node_id) || '/' "
        "|| ifnull(hex(parent_id), '-') AS line FROM (" +
        select + ") ORDER BY op_id)");
    EXPECT_TRUE(statement.has_value());
    if (!statement) return {};
    auto text = query_row(*statement, [](const Statement& row) { return row.column_opt_text(0); });
    EXPECT_TRUE(text.has_value());
    // group_concat over no rows gives NULL, which becomes the empty string, so two empty sources
    // compare equal.
    return text && *text ? **text : std::string{};
  }
};

TEST_F(UnpulledCreates, EqualsSettledCreatesWithoutTheirNodeAfterEveryWrite) {
  const char* replay = std::getenv("KESTROVE_SEED");
  const std::uint32_t seed =
      replay != nullptr ? static_cast<std::uint32_t>(std::stoul(replay)) : std::random_device{}();
  std::printf("UnpulledCreates seed %u (KESTROVE_SEED=%u replays it)\n", seed, seed);
  SCOPED_TRACE(seed);
  // Every choice below draws from this one engine. Adding, removing or reordering a draw changes
  // what a given seed replays.
  std::mt19937 random(seed);
  const core::Id16 units[] = {kUnit, kOtherUnit};
  for (const auto& unit : units) add_unit(unit);
  auto pick_unit = [&] { return units[random() % 2]; };
  // Only six node ids in two units, so twelve keys for 400 steps. Creates, nodes and redirects
  // meet on the same key again and again, which is where the triggers have work to do.
  auto pick_node = [&] { return id(0x60, static_cast<std::uint8_t>(random() % 6)); };
  std::vector<std::int64_t> ops;
  // The condition computed afresh from outbox and nodes, without reading the table the triggers
  // keep. Kind and state are compared as the numbers stored in the columns.
  const std::string reference =
      "SELECT op_id, folder_id, node_id, parent_id FROM outbox o WHERE o.kind IN (1, 2, 7) AND o.state = 4 "
      "AND NOT EXISTS (SELECT 1 FROM nodes n WHERE n.folder_id = o.folder_id AND n.node_id = o.node_id)";
  for (int step = 0; step < 400; ++step) {
    const auto action = random() % 6;
    Result<void> done;
    // With no op stored yet the step inserts one whatever was drawn. The state change below picks
    // an index modulo ops.size(), which must not be zero.
    if (action == 0 || ops.empty()) {
      // Modify and Rename are drawn too, so triggers that ignored the kind of an op would show up
      // as extra rows.
      const OpKind kinds[] = {OpKind::CreateFile, OpKind::CreateFolder, OpKind::CreateMount, OpKind::Modify,
                              OpKind::Rename};
      const auto kind = kinds[random() % 5];
      auto row = kind == OpKind::CreateMount ? OutboxRow::make_mount(pick_unit(), pick_node(), kOtherUnit, 0)
                                             : OutboxRow::make(pick_unit(), pick_node(), kind, 0);
      // Any state from 1 to 7, so a row can also arrive in state 4 at once. The table must then be
      // right after an insert, not only after a change of state.
      row.state = static_cast<OpState>(1 + random() % 7);
      if (random() % 2 == 0) row.parent_id = pick_node();
      auto op_id = tx([&](WriteTx& t) { return insert_outbox(t, row); });
      if (op_id) ops.push_back(*op_id);
      done = op_id ? Result<void>{} : std::unexpected(op_id.error());
    } else if (action == 1) {
      const auto op_id = ops[random() % ops.size()];
      // The draw ignores the current state, so ops move into state 4, out of it again, or stay
      // where they are.
      const auto state = static_cast<OpState>(1 + random() % 7);
      auto changed = tx([&](WriteTx& t) { return set_outbox_state(t, op_id, state, std::nullopt); });
      done = changed ? Result<void>{} : std::unexpected(changed.error());
    } else if (action == 2) {
      const auto unit = pick_unit();
      const auto from = pick_node();
      // Drawn independently of `from`, so now and then an op is redirected to the node it already
      // has.
      const auto to = pick_node();
      auto changed = tx([&](WriteTx& t) { return redirect_outbox_node(t, unit, from, to, 1'000'000, 0); });
      done = changed ? Result<void>{} : std::unexpected(changed.error());
    } else if (action == 3 || action == 4) {
      // The key may be new or already stored. A new row has to take the creates of that node out
      // of unpulled_creates, and writing a stored one again must leave the table as it is.
      const auto row = node(pick_unit(), pick_node(), 1 + random() % 3);
      done = tx([&](WriteTx& t) { return upsert_node(t, row); });
    } else {
      const auto unit = pick_unit();
      std::set<core::Id16> keep;
      // Repeated draws collapse in the set, so one to four of the six ids are kept and at least
      // two are not. Removing a node has to bring its settled creates back into the table.
      for (int k = 0; k < 4; ++k) keep.insert(pick_node());
      auto removed = tx([&](WriteTx& t) { return delete_nodes_except(t, unit, keep); });
      done = removed ? Result<void>{} : std::unexpected(removed.error());
    }
    ASSERT_TRUE(done.has_value()) << done.error().message();
    // Checked after each step and fatal, so the message names the first write after which the two
    // differ, not a later result of it.
    ASSERT_EQ(dump("SELECT op_id, folder_id, node_id, parent_id FROM unpulled_creates"), dump(reference))
        << "after step " << step << " (action " << action << ")";
  }
  // The question built on the table gives the same rows as the condition itself.
  std::vector<std::int64_t> expected;
  {
    // The inner block releases the lock and the statement before read() below goes to the store.
    auto guard = store::StoreTestAccess::lock(*store_);
    auto statement = guard.connection().prepare("SELECT op_id FROM (" + reference + ") ORDER BY op_id");
    ASSERT_TRUE(statement.has_value());
    while (auto row = statement->step()) {
      if (!*row) break;
      expected.push_back(*statement->column_i64(0));
    }
  }
  // No unit is passed, so the answer covers both units, as the reference does.
  auto rows = read([](Connection& c) { return done_creates_without_row(c); });
  ASSERT_TRUE(rows.has_value());
  std::vector<std::int64_t> got;
  for (const auto& row : *rows) got.push_back(row.op_id);
  // The vectors are compared in order, so the rows must also come back by ascending op_id.
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace kestrove::sync::store::tables::test
