/*
 * Puts a small tree straight into the store of a real engine and stands between that engine and
 * its file system, so that a test can choose which step fails. File calls of the engine arrive at
 * FaultFs, which refuses the step set in `fail` and otherwise forwards to the inner file system,
 * counting copies and flushes on the way. The engine has to be open before anything is put,
 * because the put functions write through engine_. put_unit also records the ring and its
 * generation, which put_keyed later needs for unit_.
 */
#include "engine/intake_fixture.h"

#include <algorithm>

namespace kestrove::sync::engine::test {

std::array<std::uint8_t, 32> hash_of(const std::string& text) {
  return core::crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Shares the Copy step with the measured copies, but does not raise `copies` and does not run
// after_copy.
Result<void> FaultFs::clone_file(const fs::path& source, const fs::path& target,
                                 std::optional<std::int64_t> modified_ms) {
  if (fail == Step::Copy) return refused();
  return inner().clone_file(source, target, modified_ms);
}

Result<sync::fs::Measured> FaultFs::copy_measured(const fs::path& source, const fs::path& target,
                                                  std::optional<std::int64_t> modified_ms, std::uint64_t max_bytes) {
  if (fail == Step::Copy) return refused();
  // The hook runs when the measuring is done, so the returned result describes the bytes from
  // before the hook's change.
  auto copied = inner().copy_measured(source, target, modified_ms, max_bytes);
  if (copied && after_copy) after_copy();
  return copied;
}

Result<sync::fs::MeasuredCopy> FaultFs::copy_measured_deferred(const fs::path& source, const fs::path& target,
                                                               std::optional<std::int64_t> modified_ms,
                                                               std::uint64_t max_bytes, std::uint64_t unflushed_up_to) {
  if (fail == Step::Copy) return refused();
  auto copied = inner().copy_measured_deferred(source, target, modified_ms, max_bytes, unflushed_up_to);
  // Raised on success alone and before the hook, so a refused or failed copy is not counted.
  if (copied) ++copies;
  if (copied && after_copy) {
    // What the hook changes counts as changed while the copy ran: the source is looked at again after it.
    after_copy();
    auto meta = inner().metadata(source);
    // Cleared first: if the hook removed the source, or its metadata can't be read, the result
    // carries no end stamp instead of the one from before the hook.
    copied->source_at_end.reset();
    if (meta && *meta) copied->source_at_end = sync::fs::SourceStamp::of(**meta);
  }
  return copied;
}

Result<std::optional<sync::fs::MeasuredOriginal>> FaultFs::measure_to_link(const fs::path& source,
                                                                           const fs::path& directory,
                                                                           std::uint64_t max_bytes,
                                                                           std::uint64_t unflushed_up_to) {
  // A success without a value, not an error. The batch test relies on this to see such files
  // copied instead of refused.
  if (no_link) return std::optional<sync::fs::MeasuredOriginal>{};
  auto measured = inner().measure_to_link(source, directory, max_bytes, unflushed_up_to);
  // Three things must hold: the call succeeded, it gave a measurement, and a hook is set. A file
  // that can't be linked therefore does not trigger the hook.
  if (measured && *measured && after_measure) after_measure();
  return measured;
}

Result<void> FaultFs::link_into(const fs::path& source, const fs::path& directory, std::string_view name,
                                const sync::fs::FileIdentity& expected) {
  if (fail == Step::Link) return refused();
  return inner().link_into(source, directory, name, expected);
}

Result<void> FaultFs::sync_file(const fs::path& path) {
  // A refused flush returns before the record is made, so flushes_seen holds only flushes that
  // were passed on.
  if (fail == Step::FlushCopy) return refused();
  {
    // The lock covers the record alone and ends before the real flush, so parallel flushes don't
    // wait for each other's disk work. The counters are atomic because copies and folder flushes
    // may move on meanwhile.
    std::scoped_lock lock(seen_mutex);
    flushes_seen.push_back({copies.load(), dir_flushes.load()});
  }
  return inner().sync_file(path);
}

Result<void> FaultFs::rename(const fs::path& source, const fs::path& target) {
  if (fail == Step::Rename) return refused();
  return inner().rename(source, target);
}

Result<void> FaultFs::rename_no_clobber(const fs::path& source, const fs::path& target) {
  if (fail == Step::Rename) return refused();
  return inner().rename_no_clobber(source, target);
}

Result<void> FaultFs::remove_file(const fs::path& path) {
  if (fail == Step::Remove) return refused();
  return inner().remove_file(path);
}

Result<void> FaultFs::sync_dir(const fs::path& directory) {
  if (fail == Step::Flush) return refused();
  // Comes after the refusal, so a flush refused by `fail` leaves the count as it was.
  ++dir_flushes;
  return inner().sync_dir(directory);
}

// Every injected failure carries the same I/O error, which tests recognise as SyncError::Kind::Io.
std::unexpected<SyncError> FaultFs::refused() { return std::unexpected(SyncError::io_kind(IoKind::InputOutputError)); }

void IntakeTest::SetUp() {
  open_engine();
  put_unit(unit_, root_, true);
  put_unit(other_, other_root_, true);
  put_unit(bare_, bare_root_, false);
  put_node(unit_, folder_, root_, "map", 2);
  put_node(unit_, file_, root_, "los.txt", 1);
  put_node(unit_, trashed_, root_, "weg", 2, std::nullopt, true);
  // mount_ points at other_, which was put above; lost_mount_ points at 0xAF, an id for which no
  // unit is put.
  put_node(unit_, mount_, root_, "gedeeld", 2, other_);
  put_node(unit_, lost_mount_, root_, "kwijt", 2, kestrove::test::id(0xAF));
}

void IntakeTest::open_engine() {
  // Gives up the fixture's own reference before the same database is opened again.
  engine_.reset();
  // The wrapper is kept in fs_ as well as handed to the engine, so tests steer the very object the
  // engine uses. Each wrapping makes a new FaultFs: after a reopen the counts are 0, `fail` is
  // None and the hooks are unset, and a pointer saved earlier is stale.
  auto opened = harness_.open(phone_, {.events = log_.sink(), .wrap_fs = [this](auto inner) {
                                         fs_ = std::make_shared<FaultFs>(std::move(inner));
                                         return fs_;
                                       }});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  engine_ = *opened;
}

void IntakeTest::put_unit(const core::Id16& unit, const core::Id16& root, bool with_ring) {
  auto& random = core::system_random();
  // A ring is made even for a unit that won't get one, since the state needs a generation. Without
  // with_ring the row simply receives no ring blob and no grant.
  auto ring = core::FolderKeyRing::create(unit, random);
  core::FolderState state;
  state.folder_id = unit;
  state.anchor_seq = 3;
  state.members = {{ana_.user, core::Role::Owner}};
  state.generation = ring.generation();
  auto row = store::tables::FolderRow::fresh(unit, false);
  row.snapshot = snapshot::encode(state, root, false, {}, {}, {});
  if (with_ring) {
    row.ring_blob = ring.seal_ring(random);
    auto grant = core::share::grant_folder_key(ana_.secret, ana_.user, ana_.keys, unit, ring.current(),
                                               core::ChainAnchor{1, {}}, 1000, random);
    ASSERT_TRUE(grant.has_value());
    row.my_grant = grant->encode();
    // Read before the move in the next line, which empties `ring`. Put a unit with a ring only
    // once: emplace keeps an entry that is already there, while this assignment would replace the
    // generation.
    generations_[unit] = ring.generation();
    rings_.emplace(unit, std::move(ring));
  }
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_folder(tx, row); }));
  put_node(unit, root, std::nullopt, "", 2);
}

void IntakeTest::put_node(const core::Id16& unit, const core::Id16& node, std::optional<core::Id16> parent,
                          std::string_view name, std::uint8_t kind, std::optional<core::Id16> mount, bool trashed,
                          std::optional<std::uint8_t> content) {
  store::tables::NodeRow row;
  row.folder_id = unit;
  row.node_id = node;
  // Version 1 throughout, so a test that edits such a node passes 1 as its base.
  row.version = 1;
  row.parent_id = parent;
  row.name.assign(name.begin(), name.end());
  row.kind = kind;
  row.mount = mount;
  row.trashed = trashed;
  if (content) row.content_hash.fill(*content);  // a content hash of that byte throughout
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_node(tx, row); }));
}

void IntakeTest::put_keyed(const core::Id16& node, const core::Id16& parent, std::string_view name, std::uint8_t kind,
                           std::string_view text) {
  store::tables::NodeRow row;
  row.folder_id = unit_;
  row.node_id = node;
  row.version = 4;
  row.parent_id = parent;
  row.name.assign(name.begin(), name.end());
  row.kind = kind;
  row.size = text.size();
  row.content_hash = core::crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // `at` throws when unit_ was not put with a ring. Key and wrap generation are both the ring's
  // current one.
  row.key_generation = generations_.at(unit_);
  core::SecretKey32 key;
  core::system_random().fill(key.fill());
  row.wrapped_node_key =
      core::node::wrap_node_key(key.view(), rings_.at(unit_).current(), unit_, node, core::system_random());
  row.wrap_generation = generations_.at(unit_);
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_node(tx, row); }));
}

std::int64_t IntakeTest::insert(const outbox::OutboxRow& row) {
  auto id = engine_->with_tx([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, row); });
  // EXPECT and not ASSERT, because a function that returns a value can't use ASSERT; the 0 lets
  // the test run on after the failure is noted.
  EXPECT_TRUE(id.has_value());
  return id.value_or(0);
}

outbox::OutboxRow IntakeTest::row_of(std::int64_t op_id) {
  auto row = engine_->with_read([&](store::Connection& connection) { return outbox::get_outbox(connection, op_id); });
  // Two layers: the outer one says whether the read worked, the inner one whether the row exists.
  // Either failing yields an empty row, so callers can dereference nothing and still compare
  // fields.
  EXPECT_TRUE(row.has_value() && row->has_value());
  return row && *row ? **row : outbox::OutboxRow{};
}

void IntakeTest::sql(const std::string& text) {
  auto guard = store::StoreTestAccess::lock(store_of(*engine_));
  ASSERT_TRUE(guard.connection().execute_batch(text.c_str()).has_value()) << text;
}

std::int64_t IntakeTest::outbox_count() {
  auto guard = store::StoreTestAccess::lock(store_of(*engine_));
  auto statement = guard.connection().prepare("SELECT COUNT(*) FROM outbox");
  EXPECT_TRUE(statement.has_value());
  // -1 can't be a real count, so comparing it with an expected number fails.
  if (!statement || !statement->step().value_or(false)) return -1;
  return statement->column_i64(0).value_or(-1);
}

std::vector<std::string> IntakeTest::spool_files() const {
  std::vector<std::string> names;
  const auto dir = engine_->spool_dir();
  // A spool folder that does not exist yet counts as empty.
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

fs::path IntakeTest::content(const std::string& name, const std::string& bytes) {
  const auto dir = phone_.home->path() / "bron";
  fs::create_directories(dir);
  const auto path = dir / name;
  // The temporary stream closes at the end of this statement, so the bytes are handed over before
  // the path is returned. An existing file of that name is overwritten.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

}  // namespace kestrove::sync::engine::test
