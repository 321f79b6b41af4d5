// A store with two units and the shorthands the move record tests share: outbox rows put in a chosen state, a
// move with its creates and deletes tied to it, and a sink that keeps the events.
//
//   kSource: the unit items leave             kTarget: the unit they go to
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/sync/log.h"
#include "kestrove/sync/model/outcome.h"

#include "store/tables/moves.h"
#include "nodes_test_fixture.h"
#include "store/model/outbox_row.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::engine::moves::test {

namespace tables = store::tables;
using model::ItemId;
using model::MoveOutcome;

using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;
using store::tables::test::ok;
using kestrove::test::id;

struct Event {
  Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class MovesTest : public store::tables::test::StoreTest {
 protected:
  void SetUp() override;

  // Inserts a row of `kind` on `node` in `unit`, in `state`; `shape` may fill in the rest first.
  template <class Shape = void (*)(OutboxRow&)>
  std::int64_t op(const core::Id16& unit, const core::Id16& node, OpKind kind, OpState state,
                  Shape shape = [](OutboxRow&) {}) {
    OutboxRow row = OutboxRow::make(unit, node, kind, 0);
    row.state = state;
    shape(row);
    return ok(tx([&](store::WriteTx& t) { return outbox::insert_outbox(t, row); }));
  }
  std::int64_t create(const core::Id16& node, OpState state, std::optional<std::string> outcome = std::nullopt);
  std::int64_t del(const core::Id16& node, OpState state = OpState::Queued);
  // A pending move of `item` from kSource into kTarget written at `at`, with its operations tied to it.
  std::int64_t move(const core::Id16& item, const std::vector<std::int64_t>& creates,
                    const std::vector<std::int64_t>& deletes, std::int64_t at = 1000);
  MoveOutcome outcome_of(std::int64_t move_id);
  OutboxRow row_of(std::int64_t op_id);
  bool has_event(std::string_view message) const;

  std::vector<Event> events_seen;
  EventSink events = [this](Level level, std::string_view message, std::span<const Field> fields) {
    Event event{level, std::string(message), {}};
    for (const auto& field : fields) event.fields.emplace_back(std::string(field.name), field.value);
    events_seen.push_back(std::move(event));
  };

  const core::Id16 kSource = id(0x51);
  const core::Id16 kTarget = id(0x52);
};

// The stored outcome of a conflict with this kind and reason.
std::string conflict_outcome(std::string_view kind, std::string_view reason);

}  // namespace kestrove::sync::engine::moves::test
