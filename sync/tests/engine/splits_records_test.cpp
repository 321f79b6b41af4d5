#include "engine/splits/splits.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nodes_test_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using store::tables::test::bytes;
using store::tables::test::ok;
using kestrove::test::id;

const core::Id16 kRecordsUnit = id(0x10);
const SplitState kRecordCreating{SplitState::Creating{}};
const SplitState kRecordMoving{SplitState::Moving{}};
const SplitState kRecordFinishing{SplitState::Finishing{}};
const SplitState kRecordDone{SplitState::Done{}};
SplitState failed_state(std::string reason) { return SplitState{SplitState::Failed{std::move(reason)}}; }

class SplitRecords : public store::tables::test::StoreTest {
 protected:
  std::int64_t insert(const core::Id16& node, const core::Id16& unit, std::int64_t at = 100) {
    return ok(tx([&](store::WriteTx& t) {
      return store::tables::insert_split(t, SplitRow::make({kRecordsUnit, node}, unit, bytes("Foto's"), at));
    }));
  }
  SplitRow get(std::int64_t split_id) {
    auto row = ok(read([&](store::Connection& c) { return store::tables::get_split(c, split_id); }));
    EXPECT_TRUE(row.has_value());
    return row.value_or(SplitRow{});
  }
  bool set_state(std::int64_t split_id, const SplitState& state) {
    return ok(tx([&](store::WriteTx& t) { return store::tables::set_split_state(t, split_id, state); }));
  }
  bool resume(std::int64_t split_id, std::int64_t at) {
    return ok(tx([&](store::WriteTx& t) { return store::tables::resume_split(t, split_id, at); }));
  }
  std::vector<std::int64_t> open_ids() {
    std::vector<std::int64_t> ids;
    for (const auto& row : ok(read([&](store::Connection& c) { return store::tables::open_splits(c); }))) ids.push_back(row.id);
    return ids;
  }
};

TEST_F(SplitRecords, AnInsertedSplitReadsBackWholeInCreating) {
  const auto split_id = insert(id(1), id(0x20), 555);
  EXPECT_GT(split_id, 0);
  SplitRow expected = SplitRow::make({kRecordsUnit, id(1)}, id(0x20), bytes("Foto's"), 555);
  expected.id = split_id;
  EXPECT_EQ(get(split_id), expected);
  EXPECT_EQ(get(split_id).split_state(), kRecordCreating);
  EXPECT_FALSE(ok(read([&](store::Connection& c) { return store::tables::get_split(c, split_id + 1); })).has_value());
}

TEST_F(SplitRecords, StoredStateTextsReadExactly) {
  const auto split_id = insert(id(1), id(0x20));
  struct Case {
    const char* state;
    const char* error;  // nullptr: NULL
    std::optional<SplitState> read_as;
  };
  const Case cases[] = {
      {"creating", nullptr, kRecordCreating},
      {"moving", nullptr, SplitState{SplitState::Moving{0, 0}}},
      {"finishing", nullptr, kRecordFinishing},
      {"done", nullptr, kRecordDone},
      {"failed", "kapot", failed_state("kapot")},
      {"failed", nullptr, failed_state("")},
      {"Moving", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    sql("UPDATE splits SET state = '" + std::string(c.state) + "', error = " +
        (c.error ? "'" + std::string(c.error) + "'" : std::string("NULL")));
    EXPECT_EQ(get(split_id).split_state(), c.read_as) << c.state;
  }
}

TEST_F(SplitRecords, StateWritesStopAtTheFinalStatesAndOnlyAFailedSplitResumes) {
  const auto split_id = insert(id(1), id(0x20), 100);
  ASSERT_TRUE(tx([&](store::WriteTx& t) { return store::tables::set_split_mount(t, split_id, id(0x30)); }).has_value());
  EXPECT_EQ(ok(tx([&](store::WriteTx& t) { return store::tables::bump_split_rounds(t, split_id); })), 1u);
  EXPECT_FALSE(resume(split_id, 900));  // creating is not failed
  EXPECT_TRUE(set_state(split_id, kRecordMoving));
  EXPECT_FALSE(resume(split_id, 900));
  EXPECT_TRUE(set_state(split_id, failed_state("weg")));
  EXPECT_EQ(get(split_id).error, "weg");
  // Failed is final for state writes.
  EXPECT_FALSE(set_state(split_id, kRecordFinishing));
  EXPECT_EQ(get(split_id).split_state(), failed_state("weg"));

  EXPECT_TRUE(resume(split_id, 900));
  const auto resumed = get(split_id);
  EXPECT_EQ(resumed.split_state(), kRecordCreating);
  EXPECT_EQ(resumed.rounds, 0u);
  EXPECT_FALSE(resumed.error.has_value());
  EXPECT_EQ(resumed.created_ms, 900);
  EXPECT_EQ(resumed.unit, id(0x20));
  EXPECT_EQ(resumed.mount_node, id(0x30));
  EXPECT_EQ(resumed.original_name, bytes("Foto's"));

  EXPECT_TRUE(set_state(split_id, kRecordDone));
  for (const auto& state : {kRecordCreating, kRecordMoving, failed_state("laat")}) EXPECT_FALSE(set_state(split_id, state));
  EXPECT_FALSE(resume(split_id, 1000));
  EXPECT_EQ(get(split_id).split_state(), kRecordDone);
  EXPECT_FALSE(get(split_id).error.has_value());
}

TEST_F(SplitRecords, OpenSplitsAndTheNewestSplitOfAFolderOrUnit) {
  const auto first = insert(id(1), id(0x20));
  const auto second = insert(id(2), id(0x21));
  const auto third = insert(id(3), id(0x22));
  const auto fourth = insert(id(4), id(0x23));
  const auto fifth = insert(id(5), id(0x24));
  set_state(second, kRecordDone);
  set_state(third, kRecordMoving);
  set_state(fourth, failed_state("x"));
  set_state(fifth, kRecordFinishing);
  EXPECT_EQ(open_ids(), (std::vector<std::int64_t>{first, third, fifth}));

  // Two splits of one folder: the first done, the second open.
  const model::ItemId folder{kRecordsUnit, id(2)};
  const auto again = insert(id(2), id(0x21));
  auto latest = ok(read([&](store::Connection& c) { return store::tables::latest_split_of(c, folder); }));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id, again);
  auto open = [&] { return ok(read([&](store::Connection& c) { return store::tables::has_open_split_of(c, folder); })); };
  EXPECT_TRUE(open());
  set_state(again, kRecordDone);
  EXPECT_FALSE(open());
  auto by_unit = ok(read([&](store::Connection& c) { return store::tables::get_split_by_unit(c, id(0x21)); }));
  ASSERT_TRUE(by_unit.has_value());
  EXPECT_EQ(by_unit->id, again);
  EXPECT_FALSE(ok(read([&](store::Connection& c) { return store::tables::get_split_by_unit(c, id(0x7F)); })).has_value());
}

TEST_F(SplitRecords, RoundsCountUpAndAMissingRowIsAnError) {
  const auto split_id = insert(id(1), id(0x20));
  sql("UPDATE splits SET rounds = 3");
  EXPECT_EQ(ok(tx([&](store::WriteTx& t) { return store::tables::bump_split_rounds(t, split_id); })), 4u);
  EXPECT_FALSE(tx([&](store::WriteTx& t) { return store::tables::bump_split_rounds(t, split_id + 1); }).has_value());
  // A missing row takes a mount node without complaint.
  EXPECT_TRUE(tx([&](store::WriteTx& t) { return store::tables::set_split_mount(t, split_id + 1, id(9)); }).has_value());
}

TEST_F(SplitRecords, ABadRowFailsTheWholeOpenList) {
  insert(id(1), id(0x20));
  const auto bad = insert(id(2), id(0x21));
  for (const std::string& damage : {std::string("unit = x'0102'"), std::string("created_ms = NULL"),
                                    std::string("rounds = 4294967296"), std::string("rounds = -1")}) {
    sql("UPDATE splits SET " + damage + " WHERE id = " + std::to_string(bad));
    EXPECT_FALSE(read([&](store::Connection& c) { return store::tables::open_splits(c); }).has_value()) << damage;
    sql("UPDATE splits SET unit = x'" + std::string(32, '2') + "', created_ms = 1, rounds = 0 WHERE id = " +
        std::to_string(bad));
  }
  EXPECT_EQ(open_ids().size(), 2u);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
