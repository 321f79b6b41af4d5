/*
 * Writes outbox rows and move records straight into the store's tables, so a test can start from a
 * chosen state without running a real move or push. Creates land in the target unit and deletes in
 * the source; the op ids they return are handed to move(), which ties them to one move row. The
 * readers then fetch the rows back by id.
 */
#include "engine/moves_fixture.h"

namespace kestrove::sync::engine::moves::test {

void MovesTest::SetUp() {
  add_unit(kSource);
  add_unit(kTarget);
}

std::int64_t MovesTest::create(const core::Id16& node, OpState state, std::optional<std::string> outcome) {
  return op(kTarget, node, OpKind::CreateFile, state, [&](OutboxRow& row) { row.outcome_json = outcome; });
}

std::int64_t MovesTest::del(const core::Id16& node, OpState state) {
  return op(kSource, node, OpKind::Delete, state, [](OutboxRow& row) {
    // The byte 0xFF never occurs in UTF-8, so this name is not valid text.
    row.name = std::vector<std::uint8_t>{'o', 'u', 'd', 0xFF};
  });
}

std::int64_t MovesTest::move(const core::Id16& item, const std::vector<std::int64_t>& creates,
                             const std::vector<std::int64_t>& deletes, std::int64_t at) {
  // The move row comes first because each tie needs its id; the first failing insert ends the
  // lambda with its error.
  return ok(tx([&](store::WriteTx& t) -> Result<std::int64_t> {
    auto move_id = tables::insert_move(t, {kSource, item}, kTarget, at);
    if (!move_id) return move_id;
    for (const auto op_id : creates) {
      if (auto done = tables::insert_op_dep(t, *move_id, op_id, tables::kRoleCreate); !done)
        return std::unexpected(done.error());
    }
    for (const auto op_id : deletes) {
      if (auto done = tables::insert_op_dep(t, *move_id, op_id, tables::kRoleDelete); !done)
        return std::unexpected(done.error());
    }
    return move_id;
  }));
}

MoveOutcome MovesTest::outcome_of(std::int64_t move_id) {
  auto row = ok(read([&](store::Connection& c) { return tables::get_move(c, move_id); }));
  EXPECT_TRUE(row.has_value());
  // EXPECT_TRUE does not stop the test, so a missing row still needs a value here; the failure is
  // already recorded, even where Pending was expected.
  return row ? row->outcome : MoveOutcome::Pending;
}

OutboxRow MovesTest::row_of(std::int64_t op_id) {
  auto row = ok(read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); }));
  EXPECT_TRUE(row.has_value());
  return row ? *row : OutboxRow{};
}

bool MovesTest::has_event(std::string_view message) const {
  for (const auto& event : events_seen) {
    if (event.message == message) return true;
  }
  return false;
}

std::string conflict_outcome(std::string_view kind, std::string_view reason) {
  // Kind "a" and reason "b" give {"kind":"a","reason":"b"}, without spaces.
  return nlohmann::json{{"kind", kind}, {"reason", reason}}.dump();
}

}  // namespace kestrove::sync::engine::moves::test
