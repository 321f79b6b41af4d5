// What the host of the synced folder reads back from its replica, a database on the disk that anything with
// the user's rights may have changed: an item's stored numbers (its kind and size) and its attributes column
// (capabilities, decorations, user info, the content's date, as JSON), and a change's stored numbers (kind,
// fields, options, the error it is parked on). And what the FUSE front takes from the kernel before anything
// reaches the host: a name (strict UTF-8) and the value a program sets on the action attribute, which names an
// action. The first byte picks the reader.
// Replica: the input is the item's kind and size, the change's kind, fields, options and parked code (eight
// bytes each, big-endian), a byte saying whether the attributes are stored (odd: yes) and the attributes' text.
// The row is written with a second connection of its own, as another program would, and read with the
// replica's every reader. Properties: what is read has its numbers in their range (or is an error), and reads
// the same through each reader.
// Names: the front's UTF-8 check agrees with the core's; an action's name becomes an identifier with a dot.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "fuzz_support.h"
#include "kestrove/core/utf8.h"
#include "kestrove/platform/fuse/front.h"
#include "provider/replica.h"

namespace {

using namespace kestrove;
using fuzz::check;
namespace provider = platform::provider;
namespace replica = provider::replica;

std::int64_t i64(fuzz::Cursor& in) {
  const std::uint64_t high = in.u32();
  return static_cast<std::int64_t>(high << 32 | in.u32());
}

// The replica of this process, with one item beside the root. The replica holds its database exclusively, so an
// input's stored row is written while the replica is closed, through a connection of its own, and read by the
// replica opened again, as after a restart.
struct Stored {
  std::filesystem::path dir;
  std::optional<replica::Replica> store;
  std::int64_t item = 0;

  static Stored& instance() {
    static Stored stored = [] {
      const auto dir = fuzz::scratch_folder("kestrove-fuzz-replica") / "replica";
      auto opened = replica::Replica::open(dir);
      check(opened.has_value(), "no replica");
      replica::Row row;
      row.name = "a.txt";
      row.id = "a";
      const auto local = opened->insert(row);
      check(local.has_value(), "no item in the replica");
      return Stored{dir, std::move(*opened), *local};
    }();
    return stored;
  }

  // Closes the replica and opens its database for the caller's writes.
  sqlite3* close_for_writing() {
    store.reset();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2((dir / "replica.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
          "the replica's database does not open");
    return db;
  }

  void open_again(sqlite3* db) {
    check(sqlite3_close(db) == SQLITE_OK, "the replica's database does not close");
    auto opened = replica::Replica::open(dir);
    check(opened.has_value(), "the replica does not open again");
    store.emplace(std::move(*opened));
  }
};

void stored_row(fuzz::Cursor& in) {
  auto& stored = Stored::instance();
  sqlite3* const db = stored.close_for_writing();
  const std::int64_t kind = i64(in);
  const std::int64_t size = i64(in);
  const std::int64_t change_kind = i64(in);
  const std::int64_t fields = i64(in);
  const std::int64_t options = i64(in);
  const std::int64_t parked = i64(in);
  const bool has_attrs = (in.u8() & 1) != 0;
  const auto attrs = fuzz::as_text(in.rest());

  sqlite3_stmt* put = nullptr;
  check(sqlite3_prepare_v2(db, "UPDATE items SET kind = ?1, size = ?2, attrs = ?3 WHERE local = ?4", -1, &put,
                           nullptr) == SQLITE_OK,
        "the item's update does not prepare");
  sqlite3_bind_int64(put, 1, kind);
  sqlite3_bind_int64(put, 2, size);
  if (has_attrs) {
    sqlite3_bind_text(put, 3, attrs.data(), static_cast<int>(attrs.size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(put, 3);
  }
  sqlite3_bind_int64(put, 4, stored.item);
  check(sqlite3_step(put) == SQLITE_DONE, "the item's update fails");
  sqlite3_finalize(put);
  sqlite3_stmt* change = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO changes(local, kind, fields, sent, parked_domain, parked_code, "
                           "options, edits) VALUES (?1, ?2, ?3, 1, 'bestand', ?4, ?5, 1)",
                           -1, &change, nullptr) == SQLITE_OK,
        "the change's update does not prepare");
  sqlite3_bind_int64(change, 1, stored.item);
  sqlite3_bind_int64(change, 2, change_kind);
  sqlite3_bind_int64(change, 3, fields);
  sqlite3_bind_int64(change, 4, parked);
  sqlite3_bind_int64(change, 5, options);
  check(sqlite3_step(change) == SQLITE_DONE, "the change's update fails");
  sqlite3_finalize(change);
  stored.open_again(db);

  const auto row = stored.store->get(stored.item);
  if (row && *row) {
    check(static_cast<int>((*row)->kind) <= static_cast<int>(provider::ItemKind::Symlink), "an item kind out of range was read");
    check(static_cast<std::int64_t>((*row)->kind) == kind, "an item's stored kind reads as another");
    check(size >= 0 && (*row)->size == static_cast<std::uint64_t>(size), "an item's stored size reads as another");
    const auto by_id = stored.store->by_id("a");
    check(by_id.has_value() && by_id->has_value() && (*by_id)->capabilities == (*row)->capabilities &&
              (*by_id)->decorations == (*row)->decorations && (*by_id)->user_info == (*row)->user_info &&
              (*by_id)->content_modification_date == (*row)->content_modification_date,
          "the same row reads as another by its id");
  }
  const auto all = stored.store->all();
  check(all.has_value() == row.has_value(), "a row reads in one reader and not in another");
  (void)stored.store->children(replica::kRootLocal, true);
  (void)stored.store->child(replica::kRootLocal, "a.txt");

  const auto read = stored.store->change(stored.item);
  if (read && *read) {
    check(static_cast<int>((*read)->kind) <= static_cast<int>(replica::ChangeKind::Delete), "a change kind out of range was read");
    check(static_cast<std::int64_t>((*read)->kind) == change_kind && static_cast<std::int64_t>((*read)->fields) == fields &&
              static_cast<std::int64_t>((*read)->options) == options,
          "a change's stored numbers read as others");
    check((*read)->parked.has_value() && (*read)->parked->code == parked, "a parked change reads as another");
  }
  const auto changes = stored.store->changes();
  check(changes.has_value() == read.has_value(), "a change reads in one reader and not in another");
}

void names(std::string_view text) {
  check(platform::fuse::valid_utf8(text) == core::utf8::is_valid(text), "the front's UTF-8 check and the core's differ");
  const auto action = platform::fuse::action_identifier(text);
  check(action.find('.') != std::string::npos, "an action identifier without a dot");
  if (text.find('.') == std::string_view::npos) {
    check(action == std::string(platform::fuse::kActionPrefix) + std::string(text), "a short action name is not prefixed");
  } else {
    check(action == text, "an action identifier is changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  if (in.u8() % 2 == 0) {
    stored_row(in);
  } else {
    names(fuzz::as_text(in.rest()));
  }
  return 0;
}
