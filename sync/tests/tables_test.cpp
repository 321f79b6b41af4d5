/*
 * Checks the functions that read and write the meta, folders, link_hashes and pins tables, using a
 * store supplied by the fixture. Values go in through one transaction and come back through a
 * separate read, so the comparisons cover what was committed. Raw SQL goes around those functions
 * to plant damaged rows or to look at stored columns directly. Damage in a folder or pin row fails
 * the whole read, while a damaged link hash is left out and the set is marked incomplete. Link
 * hash cases create the folder row first, because the hashes refer to it.
 */
#include <limits>

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"
#include "kestrove/test/temp_dir.h"

#include "fakes/store_fixture.h"
#include "fakes/store_helpers.h"
#include "store/model/codecs.h"
#include "store/tables/folders.h"
#include "store/tables/pins.h"
#include "store/test_access.h"

namespace kestrove::sync::store::tables {
namespace {

// SQLite stores integers as signed 64-bit, so this value, 9223372036854775807, is the largest
// unsigned one that can be stored; one more would turn negative.
constexpr std::uint64_t kMaxBindable = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Unwraps a result, or records a failure and returns a default value so that the test can go on.
// For an optional that default equals "no row", but the recorded failure still makes the test
// fail.
template <class T, class E>
T ok(std::expected<T, E> result) {
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : T{};
}

using kestrove::test::id;
Hash32 hash(std::uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}

using Tables = sync::test::StoreFixture<>;

TEST_F(Tables, MetaValuesAreSetOverwrittenAndDeleted) {
  auto get = [&] { return read([](Connection& c) { return get_meta(c, "user_id"); }); };
  // A missing key is a successful read without a value, not an error.
  EXPECT_EQ(ok(get()), std::optional<std::string>{});
  ASSERT_TRUE(tx([](WriteTx& t) { return set_meta(t, "user_id", "een"); }).has_value());
  ASSERT_TRUE(tx([](WriteTx& t) { return set_meta(t, "user_id", "twee"); }).has_value());
  EXPECT_EQ(ok(get()), std::optional<std::string>{"twee"});
  ASSERT_TRUE(tx([](WriteTx& t) { return delete_meta(t, "user_id"); }).has_value());
  // Deleting a key that is already gone succeeds as well.
  ASSERT_TRUE(tx([](WriteTx& t) { return delete_meta(t, "user_id"); }).has_value());
  EXPECT_EQ(ok(get()), std::optional<std::string>{});
}

TEST_F(Tables, ColumnCodecsRefuseWhatDoesNotFit) {
  auto guard = store::StoreTestAccess::lock(*store_);
  // Columns count from 0: blobs of 15 and 17 bytes, an id as text, NULL, a 16-byte blob, -1, 0,
  // the largest integer, text and a fraction. There is no column 10, which the last check uses.
  auto statement = guard.connection().prepare(
      "SELECT zeroblob(15), zeroblob(17), '00000000-0000-0000-0000-000000000000', NULL, zeroblob(16), -1, 0, "
      "9223372036854775807, 'x', 1.5");
  ASSERT_TRUE(statement.has_value());
  ASSERT_EQ(statement->step(), true);
  const Statement& row = *statement;
  for (int column : {0, 1, 2, 3}) {
    SCOPED_TRACE(column);
    // A wrong length, a wrong type and NULL give the same error, which names the column that
    // failed.
    EXPECT_EQ(col_id(row, column), std::unexpected(DbError::conversion(column)));
  }
  // The optional form turns NULL into no value, while sixteen zero bytes are an id like any other
  // and do not mean "missing".
  EXPECT_EQ(ok(col_opt_id(row, 3)), std::optional<core::Id16>{});
  EXPECT_EQ(ok(col_opt_id(row, 4)), std::optional<core::Id16>{core::Id16{}});
  // An integer that does not fit is reported with its value, apart from a column of the wrong
  // type. Likewise 1.5 is refused below and not cut down to 1.
  EXPECT_EQ(col_u64(row, 5), std::unexpected(DbError::out_of_range(5, -1)));
  EXPECT_EQ(col_u64(row, 6), 0u);
  EXPECT_EQ(col_u64(row, 7), kMaxBindable);
  EXPECT_EQ(col_u64(row, 8), std::unexpected(DbError::conversion(8)));
  EXPECT_EQ(col_u64(row, 9), std::unexpected(DbError::conversion(9)));
  EXPECT_EQ(ok(col_opt_u64(row, 3)), std::optional<std::uint64_t>{});
  EXPECT_EQ(col_u64(row, 10), std::unexpected(DbError::of(DbError::Kind::UnknownColumn)));
}

TEST(DecodeIds, CutsWholeIdsOnly) {
  // Ids here take 32 bytes: 64 bytes give two, and no bytes give an empty list. With 33 bytes one
  // is left over, and the whole input is refused instead of returning the first id.
  EXPECT_EQ(decode_ids(std::vector<std::uint8_t>(64, 1))->size(), 2u);
  EXPECT_EQ(decode_ids({})->size(), 0u);
  EXPECT_EQ(decode_ids(std::vector<std::uint8_t>(33, 1)), std::nullopt);
}

TEST_F(Tables, FolderRowsAreWrittenWholeAndReadBack) {
  EXPECT_EQ(ok(read([](Connection& c) { return get_folder(c, id(1)); })), std::optional<FolderRow>{});

  FolderRow row = FolderRow::fresh(id(1), true);
  row.tamper = R"({"kind":"other","message":"m"})";
  ASSERT_TRUE(tx([&](WriteTx& t) { return upsert_folder(t, row); }).has_value());
  EXPECT_EQ(ok(read([](Connection& c) { return get_folder(c, id(1)); })), std::optional<FolderRow>{row});
  // Empty parts of a fresh row are stored as '{}' and a zero-length blob, not as NULL.
  EXPECT_EQ(scalar("SELECT count(*) FROM folders WHERE info_json = '{}' AND length(snapshot) = 0"), 1);

  // Written under the same id, so the upsert has to replace the row. Clearing tamper matters most:
  // a write that skipped missing values would leave the old JSON in place.
  FolderRow changed = row;
  changed.known_seq = kMaxBindable;
  changed.known_hash = hash(7);
  changed.snapshot = {1, 2, 3};
  changed.info_json = R"({"name":"x"})";
  changed.status = 13;
  changed.status_detail = "{}";
  changed.is_root = false;
  changed.read_only = true;
  changed.last_pull_ms = 5;
  // This field is signed, so a negative value must survive the round trip, unlike the unsigned
  // ones, which are limited to kMaxBindable.
  changed.next_retry_ms = -5;
  changed.published_seq = 4;
  changed.feed_floor = 9;
  changed.tamper = std::nullopt;  // goes back to NULL
  changed.pull_count = 2;
  changed.unlisted = true;
  changed.released = true;
  ASSERT_TRUE(tx([&](WriteTx& t) { return upsert_folder(t, changed); }).has_value());
  EXPECT_EQ(ok(read([](Connection& c) { return get_folder(c, id(1)); })), std::optional<FolderRow>{changed});
  EXPECT_EQ(scalar("SELECT count(*) FROM folders WHERE tamper IS NULL"), 1);
}

TEST_F(Tables, FolderWritesRefuseUnsignedValuesBeyondSignedRange) {
  ASSERT_TRUE(tx([](WriteTx& t) { return upsert_folder(t, FolderRow::fresh(id(1), false)); }).has_value());
  FolderRow row = FolderRow::fresh(id(1), false);
  // One past the signed limit. The snapshot is changed too, so the count below can show that no
  // part of the refused row replaced the old one.
  row.pull_count = kMaxBindable + 1;
  row.snapshot = {9};
  auto refused = tx([&](WriteTx& t) { return upsert_folder(t, row); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "De lokale toestand is niet te lezen of te schrijven (waarde buiten bereik).");
  EXPECT_EQ(scalar("SELECT count(*) FROM folders WHERE length(snapshot) = 0 AND pull_count = 0"), 1);
}

TEST_F(Tables, FolderListIsOrderedAndFailsWholeOnABadRow) {
  // Inserted as 3, 1, 2, so the ascending result cannot simply be insertion order.
  for (std::uint8_t first : {3, 1, 2}) {
    ASSERT_TRUE(tx([&](WriteTx& t) { return upsert_folder(t, FolderRow::fresh(id(first), false)); }).has_value());
  }
  auto rows = read([](Connection& c) { return list_folders(c); });
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].folder_id, id(1));
  EXPECT_EQ((*rows)[2].folder_id, id(3));

  // Planted with raw SQL because known_seq is unsigned in FolderRow and cannot carry -1. The list
  // then fails as a whole instead of leaving out folder 2, so callers never take a shortened list
  // for a full one.
  sql("UPDATE folders SET known_seq = -1 WHERE folder_id = x'02000000000000000000000000000000'");
  const std::string text = "De lokale toestand is niet te lezen of te schrijven (onverwachte waarde in een kolom).";
  auto list = read([](Connection& c) { return list_folders(c); });
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), text);
  auto one = read([](Connection& c) { return get_folder(c, id(2)); });
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), text);
}

TEST_F(Tables, ReleasedFlagNeedsARow) {
  // The result tells whether the folder has a row; without one it is false and not an error.
  EXPECT_EQ(tx([](WriteTx& t) { return set_folder_released(t, id(1), true); }), false);
  ASSERT_TRUE(tx([](WriteTx& t) { return upsert_folder(t, FolderRow::fresh(id(1), false)); }).has_value());
  EXPECT_EQ(tx([](WriteTx& t) { return set_folder_released(t, id(1), false); }), true);  // same value: still true
  EXPECT_EQ(tx([](WriteTx& t) { return set_folder_released(t, id(1), true); }), true);
  EXPECT_EQ(scalar("SELECT released FROM folders"), 1);
}

TEST_F(Tables, LinkHashSetsKnowWhetherTheyAreComplete) {
  ASSERT_TRUE(tx([](WriteTx& t) { return upsert_folder(t, FolderRow::fresh(id(1), false)); }).has_value());
  // The argument is the highest sequence number the caller knows of; the set is complete when it
  // holds exactly the hashes from 1 up to that number.
  auto hashes = [&](std::uint64_t known) { return read([&](Connection& c) { return link_hashes(c, id(1), known); }); };
  auto empty = hashes(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->hashes.empty());
  EXPECT_TRUE(empty->complete);

  ASSERT_TRUE(tx([](WriteTx& t) {
                return put_link_hashes(t, id(1), {{1, hash(1)}, {2, hash(2)}, {3, hash(3)}});
              }).has_value());
  // With 1, 2 and 3 stored, asking for 4 misses one. Asking for 2 returns two entries but is still
  // incomplete, because hash 3 lies beyond what is known.
  const struct {
    std::uint64_t known;
    std::size_t entries;
    bool complete;
  } cases[] = {{3, 3, true}, {4, 3, false}, {2, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.known);
    auto set = hashes(c.known);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->hashes.size(), c.entries);
    EXPECT_EQ(set->complete, c.complete);
  }

  // A 31-byte hash cannot be read. The read still succeeds, but entry 2 is missing and so the set
  // no longer counts as complete.
  sql("UPDATE link_hashes SET hash = zeroblob(31) WHERE seq = 2");
  auto damaged = hashes(3);
  ASSERT_TRUE(damaged.has_value());
  EXPECT_EQ(damaged->hashes.count(2), 0u);
  EXPECT_FALSE(damaged->complete);
}

TEST_F(Tables, AKnownLinkNeverGetsAnotherHash) {
  ASSERT_TRUE(tx([](WriteTx& t) { return upsert_folder(t, FolderRow::fresh(id(1), false)); }).has_value());
  ASSERT_TRUE(tx([](WriteTx& t) { return put_link_hashes(t, id(1), {{1, hash(1)}}); }).has_value());
  // Repeating a link with the same hash is allowed, so a batch may overlap what is already stored.
  EXPECT_TRUE(tx([](WriteTx& t) { return put_link_hashes(t, id(1), {{1, hash(1)}, {2, hash(2)}}); }).has_value());
  EXPECT_TRUE(tx([](WriteTx& t) { return put_link_hashes(t, id(1), {}); }).has_value());

  // Link 3 is new and link 2 contradicts the stored hash. The conflict has an error kind of its
  // own and undoes the whole batch.
  auto tampered = tx([](WriteTx& t) { return put_link_hashes(t, id(1), {{3, hash(3)}, {2, hash(9)}}); });
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().kind(), SyncError::Kind::Tamper);
  EXPECT_EQ(tampered.error().message(),
            "Een bekende schakel van deze map kreeg een andere hash; er is niets gewijzigd.");
  EXPECT_EQ(scalar("SELECT count(*) FROM link_hashes"), 2);  // seq 3 rolled back with the rest

  auto too_far = tx([](WriteTx& t) { return put_link_hashes(t, id(1), {{kMaxBindable + 1, hash(1)}}); });
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().message(), "De lokale toestand is niet te lezen of te schrijven (waarde buiten bereik).");

  ASSERT_TRUE(tx([](WriteTx& t) { return delete_link_hashes(t, id(1)); }).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM link_hashes"), 0);
}

TEST_F(Tables, PinsAreWrittenWholeAndCompareByEveryField) {
  EXPECT_EQ(ok(read([](Connection& c) { return get_pin(c, id(1)); })), std::optional<PinRow>{});
  const PinRow first{id(1), {1, 2, 3}, "AB-CD", std::nullopt, 100, false};
  PinRow second = first;
  second.email = "iemand@voorbeeld.nl";
  second.first_seen_ms = 200;
  second.confirmed = true;
  EXPECT_NE(first, second);
  ASSERT_TRUE(tx([&](WriteTx& t) { return put_pin(t, first); }).has_value());
  // The same user id again: the second write replaces the pin, with the email going from none to a
  // value, and leaves one row.
  ASSERT_TRUE(tx([&](WriteTx& t) { return put_pin(t, second); }).has_value());
  EXPECT_EQ(ok(read([](Connection& c) { return get_pin(c, id(1)); })), std::optional<PinRow>{second});
  EXPECT_EQ(scalar("SELECT count(*) FROM pins"), 1);

  // Goes around put_pin, which takes an id of the full length. The intact pin beside it does not
  // help: the list fails as a whole.
  sql("INSERT INTO pins VALUES (x'00', x'', 'f', NULL, 0, 0)");  // a 1-byte id
  auto list = read([](Connection& c) { return list_pins(c); });
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(),
            "De lokale toestand is niet te lezen of te schrijven (onverwachte waarde in een kolom).");
}

}  // namespace
}  // namespace kestrove::sync::store::tables
