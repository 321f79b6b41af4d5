// A store over a temporary file with helpers to make unit, node and version rows, shared by the tests of the
// node, feed, rights and mount tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"
#include "kestrove/test/temp_dir.h"

#include "fakes/store_fixture.h"
#include "fakes/store_helpers.h"
#include "store/store.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::store::tables::test {

// A failed result is recorded with its message and answered with a default-built T, so the test
// runs on and T must be default constructible. EXPECT is used because ASSERT returns without a
// value and cannot stand in a function that returns T.
template <class T, class E>
T ok(std::expected<T, E> result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result ? std::move(*result) : T{};
}

using kestrove::test::id;

inline Hash32 hash(std::uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The version also becomes the meta_version, so a test that needs the two to differ must set one
// of them afterwards. Fields not named here keep what NodeRow gives them.
inline NodeRow node(const core::Id16& unit, const core::Id16& node_id, std::uint64_t version = 1) {
  NodeRow row;
  row.folder_id = unit;
  row.node_id = node_id;
  row.version = version;
  row.name = bytes("naam");
  row.content_hash = hash(7);
  row.wrapped_node_key = bytes("sleutel");
  row.meta_version = version;
  return row;
}

inline VersionRow version(const core::Id16& unit, const core::Id16& node_id, std::uint64_t seq) {
  VersionRow row;
  row.folder_id = unit;
  row.node_id = node_id;
  row.seq = seq;
  row.meta_blob = bytes("meta");
  row.wrapped_node_key = bytes("sleutel");
  row.author = id(0xA0);
  row.author_writer = id(0xA1);
  return row;
}

class StoreTest : public sync::test::StoreFixture<> {
 protected:
  void add_unit(const core::Id16& unit) { put_folder(FolderRow::fresh(unit, false)); }
  void put_folder(const FolderRow& row) {
    ASSERT_TRUE(tx([&](WriteTx& t) { return upsert_folder(t, row); }).has_value());
  }
  // ASSERT leaves only this helper when the write fails: the test is marked as failed, but its
  // body goes on. The type of the row picks the overload, and each call has its own tx, so two
  // puts are not one atomic step.
  void put(const NodeRow& row) {
    auto done = tx([&](WriteTx& t) { return upsert_node(t, row); });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  void put(const VersionRow& row) {
    auto done = tx([&](WriteTx& t) { return put_version(t, row); });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
};

inline const std::string kColumnText =
    "De lokale toestand is niet te lezen of te schrijven (onverwachte waarde in een kolom).";
inline const std::string kRangeText = "De lokale toestand is niet te lezen of te schrijven (waarde buiten bereik).";

}  // namespace kestrove::sync::store::tables::test
