// The content fetch against the behaving loopback server: a unit written row by row with a test chain's real
// ring and grant, files sealed block by block and put on the server, fetched to a folder of the device's home.
#include "engine/core/test_access.h"
#include "engine/fetch/fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/client/api/blocks.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto/blake3.h"
#include "store/model/outbox_row.h"
#include "store/outbox/tables.h"
#include "engine/core/ring.h"
#include "engine/core/status.h"
#include "snapshot/snapshot.h"
#include "spool.h"
#include "store/tables/feed.h"
#include "store/tables/folders.h"
#include "store/tables/marks.h"
#include "store/tables/nodes.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"
#include "engine/owned_unit.h"
#include "fs/forwarding_fs.h"
#include "fs/support_internal.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using kestrove::test::id;

// Forwards to the standard file system; `before_temp` runs just before a temporary file is made.
class HookFs final : public kestrove::sync::test::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  std::function<void()> before_temp;

  Result<std::pair<fs::path, sync::fs::WriteStream>> create_temp(const fs::path& directory,
                                                                 std::string_view target_name) override {
    if (before_temp) before_temp();
    return inner().create_temp(directory, target_name);
  }
};

// Forwards to the standard file system and kills its own process (SIGKILL) when it is about to make its n-th
// temporary file or its n-th rename, whichever the test names.
class FetchKillFs final : public kestrove::sync::test::ForwardingFs {
 public:
  enum class At { CreateTemp, Rename };
  FetchKillFs(std::shared_ptr<sync::fs::LocalFs> inner, At at, int nth)
      : ForwardingFs(std::move(inner)), at_(at), nth_(nth) {}

  Result<std::pair<fs::path, sync::fs::WriteStream>> create_temp(const fs::path& directory,
                                                                 std::string_view target_name) override {
    if (at_ == At::CreateTemp && ++seen_ == nth_) ::kill(::getpid(), SIGKILL);
    return inner().create_temp(directory, target_name);
  }
  Result<void> rename(const fs::path& source, const fs::path& target) override {
    if (at_ == At::Rename && ++seen_ == nth_) ::kill(::getpid(), SIGKILL);
    return inner().rename(source, target);
  }

 private:
  const At at_;
  const int nth_;
  std::atomic<int> seen_{0};
};

core::Bytes pattern(std::size_t size, std::uint8_t seed) {
  core::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8));
  return out;
}

core::Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return core::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// One file put in place: its rows and its sealed blocks, which are on the server.
struct StoredFile {
  core::Id16 node;
  std::uint64_t seq = 0;
  core::NodeMeta meta;
  std::vector<core::Bytes> sealed;
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.serve(chain_);
    owner_ = &harness_.adopt(chain_.owner());
    device_ = &harness_.add_device(*owner_);
    Harness::OpenOptions options;
    options.events = log_.sink();
    options.transfers = transfers_;
    options.fetch_group = fetch_group_;
    options.wrap_fs = [this](std::shared_ptr<sync::fs::LocalFs> inner) {
      hook_fs_ = std::make_shared<HookFs>(std::move(inner));
      return hook_fs_;
    };
    auto opened = harness_.open(*device_, std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    unit_ = chain_.folder();
    dest_dir_ = device_->home->path() / "Kestrove";
    fs::create_directories(dest_dir_);

    row_ = owned_unit(chain_, *owner_, root_).row;
    store_owned_unit(*engine_, row_, root_);
  }

  const core::NodeKey& key_of(const core::Id16& node) {
    auto [found, fresh] = keys_.try_emplace(node);
    if (fresh) found->second = core::NodeKey::generate(core::system_random());
    return found->second;
  }

  // Seals `content` in blocks of `block` bytes, puts the blocks on the server and the node and version rows
  // in the store (the node's current version is the highest seq stored). `tweak` changes the metadata after
  // the chunk list is made and before it is sealed; the version row lists the chunk list's block ids.
  StoredFile put_file(const core::Id16& node, std::uint64_t seq, const core::Bytes& content,
                      std::uint32_t block = 64 * 1024, const std::function<void(core::NodeMeta&)>& tweak = {}) {
    StoredFile file{node, seq, {}, {}};
    const auto& key = key_of(node);
    auto& meta = file.meta;
    meta.kind = core::NodeMeta::kKindFile;
    meta.name = "bestand.bin";
    meta.parent_id = root_;
    meta.size = content.size();
    meta.modified_ms = 1000;
    meta.content_hash = core::crypto::blake3(content);
    meta.chunk_size = block;
    std::size_t at = 0;
    do {
      const auto length = std::min<std::size_t>(block, content.size() - at);
      const core::ByteView piece(content.data() + at, length);
      auto sealed = core::chunk::encrypt_chunk(key.key, node, piece);
      EXPECT_TRUE(sealed.has_value());
      EXPECT_TRUE(engine_->api().put_block(unit_, sealed->block_id, sealed->sealed).has_value());
      meta.chunks.push_back({sealed->block_id, static_cast<std::uint32_t>(length)});
      file.sealed.push_back(std::move(sealed->sealed));
      at += length;
    } while (at < content.size());
    if (tweak) tweak(meta);

    tables::VersionRow version;
    version.folder_id = unit_;
    version.node_id = node;
    version.seq = seq;
    version.wrapped_node_key =
        core::node::wrap_node_key(key.key.view(), chain_.ring().current(), unit_, node, core::system_random());
    version.wrap_generation = chain_.generation();
    auto sealed_meta = core::node::seal_node_meta(meta, key, unit_, node, seq, core::system_random());
    EXPECT_TRUE(sealed_meta.has_value());
    version.meta_blob = sealed_meta.value_or(core::Bytes{});
    for (const auto& chunk : meta.chunks) version.chunk_ids.push_back(chunk.block_id);
    version.author = owner_->user;
    version.author_writer = chain_.owner_device().writer;

    EXPECT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto stored = tables::get_node(tx, unit_, node);
      if (!stored) return std::unexpected(stored.error());
      tables::NodeRow row = stored->value_or(tables::NodeRow{});
      if (!*stored || row.version < seq) {
        row.folder_id = unit_;
        row.node_id = node;
        row.version = seq;
        row.parent_id = root_;
        row.name.assign(meta.name.begin(), meta.name.end());
        row.kind = 1;
        row.size = meta.size;
        row.content_hash = meta.content_hash;
        if (auto put = tables::upsert_node(tx, row); !put) return put;
      }
      return tables::put_version(tx, version);
    }));
    return file;
  }

  Result<Fetched> fetch(const core::Id16& node, const fs::path& dest, std::optional<std::uint64_t> version = {}) {
    return fetch_content_with(*engine_, unit_, node, version, dest, cancel_);
  }

  tables::VersionRow version_row(const core::Id16& node, std::uint64_t seq) {
    auto row = engine_->with_read([&](store::Connection& c) { return tables::get_version(c, unit_, node, seq); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : tables::VersionRow{};
  }
  tables::NodeRow node_row(const core::Id16& node) {
    auto row = engine_->with_read([&](store::Connection& c) { return tables::get_node(c, unit_, node); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : tables::NodeRow{};
  }
  std::uint64_t tamper_count() {
    auto count = engine_->with_read([&](store::Connection& c) { return tables::max_tamper_id(c, unit_); });
    EXPECT_TRUE(count.has_value());
    return count.value_or(0);
  }
  std::size_t block_requests() const {
    std::size_t count = 0;
    for (const auto& request : harness_server().http().requests()) {
      if (request.method == "GET" && request.path.find("/blocks/") != std::string::npos) ++count;
    }
    return count;
  }
  testserver::BehavingServer& harness_server() const { return const_cast<Harness&>(harness_).server(); }

  Harness harness_;
  kestrove::test::TestChain chain_{7};
  const Account* owner_ = nullptr;
  Device* device_ = nullptr;
  EventLog log_;
  std::shared_ptr<HookFs> hook_fs_;
  std::shared_ptr<Engine> engine_;
  core::Id16 unit_;
  const core::Id16 root_ = id(0x40);
  tables::FolderRow row_;
  fs::path dest_dir_;
  std::map<core::Id16, core::NodeKey> keys_;
  core::CancelFlag cancel_;
  std::size_t transfers_ = 0;  // the engine's bound of transfers at once (0: its default)
  std::size_t fetch_group_ = 0;  // the most files of a batch flushed together (0: the engine's default)

  // A batch on one thread whose request `kFailing` fails, in the middle of its group, as each case arranges.
  // Whatever the grouping, each file before the failing one is in place whole (those of the failing one's group
  // too: they were whole and checked), the failing one and every later one are absent, and no temporary file is
  // left. `grouped` says whether a file of a group is still without its name while the next one is fetched.
  void a_failing_file_in_the_middle_of_a_group(bool grouped);
};

// The same with one transfer at a time: where a test counts the exact blocks a failure or a stop leaves fetched.
class FetchOneAtATimeTest : public FetchTest {
 protected:
  FetchOneAtATimeTest() { transfers_ = 1; }
};

// One transfer at a time, and every file of a batch flushed and put in place before the next is fetched.
class FetchUngroupedTest : public FetchTest {
 protected:
  FetchUngroupedTest() {
    transfers_ = 1;
    fetch_group_ = 1;
  }
};

TEST_F(FetchTest, ContentArrivesByteIdenticalWithProgressAndNoTemporaryFileLeft) {
  struct Case {
    const char* what;
    std::size_t size;
    std::uint32_t block;
    std::uint32_t chunks;
  };
  const Case cases[] = {
      {"empty file: one block of nothing", 0, 4096, 1},
      {"one short block", 1000, 4096, 1},
      {"exact blocks", 3 * 4096, 4096, 3},
      {"a short last block", 5 * 4096 + 17, 4096, 6},
  };
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto node = id(0x50, ++n);
    const auto content = pattern(c.size, n);
    put_file(node, 3, content, c.block);
    const auto dest = dest_dir_ / ("file-" + std::to_string(n));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto fetched = fetch_content_reporting(*engine_, unit_, node, std::nullopt, dest, cancel_,
                                           [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); });
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_EQ(read_all(dest), content);
    EXPECT_EQ(fetched->size, c.size);
    EXPECT_EQ(fetched->version, 3u);
    EXPECT_EQ(fetched->chunks, c.chunks);
    EXPECT_EQ(fetched->item.id, (model::ItemId{unit_, node}));
    EXPECT_FALSE(fetched->item.pending);
    ASSERT_EQ(calls.size(), c.chunks);
    EXPECT_EQ(calls.back().first, c.size);
    EXPECT_EQ(calls.back().second, c.size);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_LT(calls[i - 1].first, calls[i].first);
    EXPECT_EQ(log_.field_of("inhoud opgehaald", "chunks"), std::to_string(c.chunks));
  }
  std::vector<std::string> expected;
  for (std::uint8_t i = 1; i <= n; ++i) expected.push_back("file-" + std::to_string(i));
  EXPECT_EQ(names_in(dest_dir_), expected);
  EXPECT_EQ(tamper_count(), 0u);
}

// A spool copy carries the store clock's time, not the wall clock's: the cleanup after a process died judges its
// age by that clock, so a copy left by a cut-short push goes once it is stale by it, and not before.
TEST_F(FetchTest, ASpoolCopyCarriesTheStoreClocksTimeAndIsCleanedOnceStaleByIt) {
  const auto node = id(0x52);
  put_file(node, 3, pattern(5000, 3), 4096);
  store::Store& store = store_of(*engine_);
  ASSERT_TRUE(engine_->local_fs().create_dir_all(store.spool_dir()).has_value());
  const auto name = spool::prep_name(spool::fresh_suffix(core::system_random()));
  const auto copy = spool::spool_path(store, name);
  auto fetched = fetch_spool_copy(*engine_, unit_, node, std::nullopt, copy, cancel_);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  auto meta = engine_->local_fs().metadata(copy);
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  EXPECT_EQ((*meta)->modified_ms, harness_.clock()->now_ms());

  harness_.clock()->advance(spool::kStalePrepMs);
  ASSERT_TRUE(spool::clean_spool(store, engine_->local_fs()).has_value());
  EXPECT_TRUE(std::filesystem::exists(copy));
  harness_.clock()->advance(1);
  ASSERT_TRUE(spool::clean_spool(store, engine_->local_fs()).has_value());
  EXPECT_FALSE(std::filesystem::exists(copy));
}

// A program killed during a fetch leaves its temporary file, partly written with decrypted content, beside the
// destination. The first fetch into that folder, and the next opening for the file layer's roots, remove such
// leftovers of the file layer's own names once their writer's process is gone, or else once they are stale by
// the store's clock; a file whose name the engine did not make, or that a running writer may still be writing,
// stays.
TEST_F(FetchTest, LeftoverTemporaryFilesOfKilledWritersGoAtTheFirstFetchIntoTheirFolderAndAtOpening) {
  const auto node = id(0x53);
  const auto content = pattern(5000, 4);
  put_file(node, 3, content, 4096);
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const pid_t dead = ::fork();  // a writer that is gone
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string gone = "-" + std::to_string(dead);
  const std::string living = "-" + std::to_string(::getppid());
  const std::string own = "-" + std::to_string(::getpid());
  struct Left {
    std::string name;
    bool stale;
    bool goes;
  };
  const Left left[] = {
      {".bestand.bin.kestrove-" + hex + ".tmp", true, true},
      {".x.kestrove-" + std::string(32, 'f') + ".tmp", true, true},
      {".bezig.bin.kestrove-" + hex + ".tmp", false, false},  // changed an hour ago: a writer may be at it
      {".bestand.bin.kestrove-" + std::string(32, 'F') + ".tmp", true, false},
      {"bestand.bin.kestrove-" + hex + ".tmp", true, false},
      {".kestrove-" + hex + ".tmp", true, false},
      {".bestand.bin.kestrove-" + hex.substr(1) + ".tmp", true, false},
      {".bestand.bin.kestrove-" + hex + ".tmp.bak", true, false},
      {".kestrove-case-" + hex + ".tmp", true, false},
      {".vers.bin.kestrove-" + hex + gone + ".tmp", false, true},  // written a moment ago by a writer now gone
      {".vers2.bin.kestrove-" + hex + gone + ".tmp", true, true},
      {".leeft.bin.kestrove-" + hex + living + ".tmp", false, false},
      {".leeft2.bin.kestrove-" + hex + living + ".tmp", true, true},
      {".eigen.bin.kestrove-" + hex + own + ".tmp", false, false},
      {".nul.bin.kestrove-" + hex + "-0" + gone + ".tmp", true, false},
      {".groot.bin.kestrove-" + hex + "-4194305.tmp", true, false},
      {".lang.bin.kestrove-" + hex + "-12345678.tmp", true, false},
      {".leeg.bin.kestrove-" + hex + "-.tmp", true, false},
  };
  const std::int64_t now = harness_.clock()->now_ms();
  const auto leave = [&](const fs::path& folder) {
    for (const auto& one : left) {
      write_all(folder / one.name, "geheime inhoud");
      ASSERT_TRUE(engine_->local_fs()
                      .set_modified(folder / one.name, now - sync::fs::kStaleTempMs - (one.stale ? 1 : 0))
                      .has_value());
    }
  };
  std::vector<std::string> kept;
  for (const auto& one : left) {
    if (!one.goes) kept.push_back(one.name);
  }
  leave(dest_dir_);
  const auto dest = dest_dir_ / "bestand.bin";
  auto fetched = fetch(node, dest);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(read_all(dest), content);
  std::vector<std::string> expected = kept;
  expected.push_back("bestand.bin");
  std::ranges::sort(expected);
  EXPECT_EQ(names_in(dest_dir_), expected);
  EXPECT_EQ(log_.field_of("achtergebleven tijdelijke bestanden opgeruimd", "removed"), "5");

  // The database's folder is a root of the file layer: the next opening clears it.
  const auto db_folder = engine_->spool_dir().parent_path();
  leave(db_folder);
  ASSERT_FALSE(names_in(db_folder).empty());
  auto reopened = harness_.open(*device_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  for (const auto& one : left) EXPECT_EQ(fs::exists(db_folder / one.name), !one.goes) << one.name;
}

TEST_F(FetchTest, AnOlderVersionReplacesAnExistingFileAndTheItemStaysTheCurrentOne) {
  const auto node = id(0x51);
  const auto old_content = pattern(9000, 1);
  put_file(node, 3, old_content, 4096);
  put_file(node, 5, pattern(100, 2), 4096);
  const auto dest = dest_dir_ / "oud.bin";
  write_all(dest, "wat er al stond");

  auto fetched = fetch(node, dest, 3);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(read_all(dest), old_content);
  EXPECT_EQ(fetched->version, 3u);
  EXPECT_EQ(fetched->size, 9000u);
  EXPECT_EQ(fetched->item.version, 5u);
  EXPECT_EQ(fetched->item.size, 100u);
  EXPECT_EQ(names_in(dest_dir_), std::vector<std::string>{"oud.bin"});
}

TEST_F(FetchTest, TheCachedViewGivesTheKeyWhenTheRowsCannotOpenIt) {
  const auto node = id(0x52);
  const auto content = pattern(5000, 3);
  const auto file = put_file(node, 4, content, 4096);
  auto ring = ring_from_rows(store_of(*engine_), engine_->key_store(), owner_->user, row_);
  ASSERT_TRUE(ring.has_value() && ring->has_value());
  client::chain::FolderView view(unit_, core::FolderState{}, std::move(**ring), client::api::FolderInfo{});
  view.versions[node].push_back(client::chain::VersionView::make(
      4, 0, file.meta, std::make_shared<const core::NodeKey>(key_of(node).clone()), chain_.generation(),
      std::vector<core::BlockId>{}, false, owner_->user, chain_.owner_device().writer));
  engine_->put_cache(unit_, std::move(view));
  // The stored grant no longer opens the ring: only the cache can give the key now.
  row_.my_grant = {0x01};
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::upsert_folder(tx, row_); }));

  auto fetched = fetch(node, dest_dir_ / "uit-cache.bin");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(read_all(dest_dir_ / "uit-cache.bin"), content);

  engine_->drop_cache(unit_);
  auto without = fetch(node, dest_dir_ / "zonder-cache.bin");
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().kind(), SyncError::Kind::Crypto);
  EXPECT_EQ(without.error().text(), kRingShut);
}

TEST_F(FetchTest, RefusalsBeforeAnyDownloadLeaveNothingBehind) {
  const auto file = id(0x53);
  put_file(file, 3, pattern(100, 4), 4096);
  put_file(id(0x54), 3, pattern(100, 5), 4096);
  put_file(id(0x55), 3, pattern(100, 6), 4096);
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    if (auto purged = tables::mark_version_purged(tx, unit_, id(0x54), 3); !purged) {
      return std::unexpected(purged.error());
    }
    if (auto marked = tables::mark_version_content_corrupt(tx, unit_, id(0x55), 3); !marked) {
      return std::unexpected(marked.error());
    }
    return {};
  }));
  struct Case {
    const char* what;
    core::Id16 unit;
    core::Id16 node;
    std::optional<std::uint64_t> version;
    fs::path dest;
    SyncError::Kind kind;
  };
  const auto dest = dest_dir_ / "x.bin";
  const Case cases[] = {
      {"unknown unit", id(0x99), file, {}, dest, SyncError::Kind::NotFound},
      {"unknown node", unit_, id(0x98), {}, dest, SyncError::Kind::NotFound},
      {"a folder has no content", unit_, root_, {}, dest, SyncError::Kind::InvalidName},
      {"no such version", unit_, file, 4, dest, SyncError::Kind::NotFound},
      {"purged version", unit_, id(0x54), {}, dest, SyncError::Kind::NotFound},
      {"version known corrupt", unit_, id(0x55), {}, dest_dir_ / "missing" / "x.bin", SyncError::Kind::Corrupt},
      {"destination folder missing", unit_, file, {}, dest_dir_ / "missing" / "x.bin", SyncError::Kind::Io},
      {"destination without a name", unit_, file, {}, dest_dir_ / "..", SyncError::Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fetched = fetch_content_with(*engine_, c.unit, c.node, c.version, c.dest, cancel_);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind(), c.kind);
  }
  EXPECT_EQ(block_requests(), 0u);
  EXPECT_TRUE(names_in(dest_dir_).empty());
  EXPECT_EQ(tamper_count(), 0u);

  core::CancelFlag stopped;
  stopped.cancel();
  auto cancelled = fetch_content_with(*engine_, unit_, file, std::nullopt, dest, stopped);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), SyncError::Kind::Cancelled);
}

// Local operations not yet sent: a file created here has nothing to fetch yet; an edited one is fetched and
// comes back marked pending.
TEST_F(FetchTest, UnsentLocalOperationsBusyACreateAndMarkAnEditPending) {
  const auto edited = id(0x5a);
  const auto created = id(0x5b);
  put_file(edited, 3, pattern(100, 11), 4096);
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    auto create = outbox::OutboxRow::make(unit_, created, outbox::OpKind::CreateFile, 1);
    create.parent_id = root_;
    create.name = std::vector<std::uint8_t>{'n'};
    if (auto put = outbox::insert_outbox(tx, create); !put) return std::unexpected(put.error());
    auto rename = outbox::OutboxRow::make(unit_, edited, outbox::OpKind::Rename, 2);
    rename.parent_id = root_;
    rename.name = std::vector<std::uint8_t>{'m'};
    if (auto put = outbox::insert_outbox(tx, rename); !put) return std::unexpected(put.error());
    return {};
  }));
  auto busy = fetch(created, dest_dir_ / "nieuw.bin");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), SyncError::busy(unit_));

  auto fetched = fetch(edited, dest_dir_ / "bewerkt.bin");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_TRUE(fetched->item.pending);
}

TEST_F(FetchTest, ABlockedUnitIsNotFetchedFrom) {
  const auto node = id(0x56);
  put_file(node, 3, pattern(100, 7), 4096);
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) {
    return record_tamper(tx, unit_, model::Tamper::other("iets"), 5);
  }));
  auto fetched = fetch(node, dest_dir_ / "x.bin");
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().kind(), SyncError::Kind::Blocked);
  EXPECT_EQ(block_requests(), 0u);
}

TEST_F(FetchOneAtATimeTest, ABlockThatIsNotWhatItsIdSaysBlocksTheUnit) {
  const auto node = id(0x57);
  put_file(node, 3, pattern(20'000, 8), 4096);
  const auto dest = dest_dir_ / "doel.bin";
  write_all(dest, "blijft staan");
  harness_.server().corrupt_blocks(true);

  auto fetched = fetch(node, dest);
  ASSERT_FALSE(fetched.has_value());
  ASSERT_EQ(fetched.error().kind(), SyncError::Kind::Tamper);
  EXPECT_EQ(fetched.error().tamper_report(), model::Tamper{(model::Tamper::BlockMismatch{unit_, node})});
  EXPECT_EQ(block_requests(), 1u);
  EXPECT_EQ(names_in(dest_dir_), std::vector<std::string>{"doel.bin"});
  const auto left = read_all(dest);
  EXPECT_EQ(std::string(left.begin(), left.end()), "blijft staan");
  EXPECT_EQ(tamper_count(), 1u);
  auto status = engine_->folder_status(unit_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, model::FolderStatus::blocked({model::Tamper{model::Tamper::BlockMismatch{unit_, node}}}));
  EXPECT_FALSE(version_row(node, 3).corrupt);

  harness_.server().corrupt_blocks(false);
  auto again = fetch(node, dest);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), SyncError::Kind::Blocked);
}

// Content that is not what the version says is marked corrupt, the unit stays usable.
TEST_F(FetchOneAtATimeTest, ContentThatDoesNotFitMarksTheVersionCorrupt) {
  struct Case {
    const char* what;
    std::function<void(core::NodeMeta&)> tweak;
    std::size_t blocks_fetched;
  };
  // A block on the server whose id is right but that is no sealing of anything under the node key.
  core::Bytes garbage = pattern(4096 + core::chunk::kOverhead, 0x77);
  const auto garbage_id = core::chunk::chunk_id(garbage);
  ASSERT_TRUE(engine_->api().put_block(unit_, garbage_id, garbage).has_value());
  const Case cases[] = {
      {"whole-content digest differs", [](core::NodeMeta& m) { m.content_hash[0] ^= 1; }, 3},
      {"second block does not decrypt", [&](core::NodeMeta& m) { m.chunks[1].block_id = garbage_id; }, 2},
      {"metadata of a folder", [](core::NodeMeta& m) { m.kind = core::NodeMeta::kKindFolder; }, 0},
      {"chunk list does not sum to the size", [](core::NodeMeta& m) { m.size += 1; }, 0},
  };
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto node = id(0x60, ++n);
    put_file(node, 3, pattern(3 * 4096, n), 4096, c.tweak);
    const auto before = block_requests();
    auto fetched = fetch(node, dest_dir_ / "kapot.bin");
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind(), SyncError::Kind::Corrupt);
    EXPECT_EQ(block_requests() - before, c.blocks_fetched);
    EXPECT_TRUE(version_row(node, 3).corrupt);
    EXPECT_TRUE(version_row(node, 3).content_corrupt);
    EXPECT_TRUE(node_row(node).corrupt);
    EXPECT_TRUE(names_in(dest_dir_).empty());
    // Known corrupt now: the next fetch stops before the network.
    const auto requests = block_requests();
    auto again = fetch(node, dest_dir_ / "kapot.bin");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), SyncError::Kind::Corrupt);
    EXPECT_EQ(block_requests(), requests);
  }
  EXPECT_EQ(tamper_count(), 0u);
  auto status = engine_->folder_status(unit_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, model::FolderStatus::ok());
}

// A batch runs several fetches at once: every file arrives whole and the answers come in the order asked. A
// failure of one, or a stop, ends the batch: no destination is left half-written and no temporary file stays.
TEST_F(FetchTest, ABatchFetchesEveryFileWholeAndAFailureOrAStopEndsItCleanly) {
  std::vector<core::Bytes> contents;
  std::vector<core::Id16> nodes;
  for (std::uint8_t i = 0; i < 8; ++i) {
    nodes.push_back(id(0x70 + i));
    contents.push_back(pattern(3 * 4096 + 17 * i, static_cast<std::uint8_t>(20 + i)));
    put_file(nodes.back(), 3, contents.back(), 4096);
  }
  const auto batch_into = [&](const fs::path& folder) {
    fs::create_directories(folder);
    std::vector<FetchRequest> requests;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      requests.push_back({nodes[i], std::nullopt, folder / ("b" + std::to_string(i) + ".bin")});
    }
    return requests;
  };
  // Each destination of the batch is either absent or whole; nothing else is in the folder.
  const auto expect_whole_or_absent = [&](const std::vector<FetchRequest>& requests, const fs::path& folder) {
    std::set<std::string> allowed;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      allowed.insert(requests[i].destination.filename().string());
      if (fs::exists(requests[i].destination)) {
        EXPECT_EQ(read_all(requests[i].destination), contents[i]) << i;
      }
    }
    for (const auto& name : names_in(folder)) {
      EXPECT_TRUE(allowed.contains(name)) << name;
    }
  };

  const auto all = batch_into(dest_dir_ / "alles");
  auto fetched = fetch_many(*engine_, unit_, all, cancel_);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  ASSERT_EQ(fetched->size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ((*fetched)[i].size, contents[i].size());
    EXPECT_EQ(read_all(all[i].destination), contents[i]) << i;
  }
  EXPECT_EQ(names_in(dest_dir_ / "alles").size(), nodes.size());

  // One destination the file system refuses: that error ends the batch.
  auto refused = batch_into(dest_dir_ / "fout");
  refused[3].destination = dest_dir_ / "fout" / "nergens" / "b3.bin";
  auto failed = fetch_many(*engine_, unit_, refused, cancel_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Io);
  expect_whole_or_absent(refused, dest_dir_ / "fout");

  // A stop raised while blocks are under way.
  const auto stopped = batch_into(dest_dir_ / "stop");
  core::CancelFlag stop;
  std::atomic<int> gets{0};
  harness_server().on_request([&](const testserver::RecordedRequest& request) {
    if (request.method == "GET" && request.path.find("/blocks/") != std::string::npos && ++gets == 5) stop.cancel();
  });
  auto cancelled = fetch_many(*engine_, unit_, stopped, stop);
  harness_server().on_request({});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), SyncError::Kind::Cancelled);
  EXPECT_LT(gets.load(), static_cast<int>(3 * nodes.size()));
  expect_whole_or_absent(stopped, dest_dir_ / "stop");
}

// A batch large enough that its threads take the requests in groups (their targets read together): every
// answer is its own request's, and a request the store does not know, inside a group, still ends the batch.
TEST_F(FetchTest, ABatchTakenInGroupsAnswersEachRequestInItsPlace) {
  constexpr std::size_t kFiles = 120;
  std::vector<core::Bytes> contents;
  std::vector<FetchRequest> requests;
  const auto folder = dest_dir_ / "groepen";
  fs::create_directories(folder);
  for (std::size_t i = 0; i < kFiles; ++i) {
    const auto node = id(static_cast<std::uint8_t>(0x80 + i));
    contents.push_back(pattern(100 + 7 * i, static_cast<std::uint8_t>(i)));
    put_file(node, 3, contents.back(), 4096);
    requests.push_back({node, std::nullopt, folder / ("g" + std::to_string(i) + ".bin")});
  }
  auto fetched = fetch_many(*engine_, unit_, requests, cancel_);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  ASSERT_EQ(fetched->size(), kFiles);
  for (std::size_t i = 0; i < kFiles; ++i) {
    EXPECT_EQ((*fetched)[i].item.id.node_id, requests[i].node) << i;
    EXPECT_EQ((*fetched)[i].size, contents[i].size()) << i;
    EXPECT_EQ(read_all(requests[i].destination), contents[i]) << i;
  }

  auto unknown = requests;
  unknown[kFiles / 2 + 1].node = id(0x7f);
  for (auto& request : unknown) request.destination.replace_extension(".twee");
  auto failed = fetch_many(*engine_, unit_, unknown, cancel_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::NotFound);
  EXPECT_FALSE(fs::exists(unknown[kFiles / 2 + 1].destination));
  for (const auto& name : names_in(folder)) {
    EXPECT_TRUE(name.ends_with(".bin") || name.ends_with(".twee")) << name;
  }
}

void FetchTest::a_failing_file_in_the_middle_of_a_group(bool grouped) {
  // 96 requests on one thread: groups of twelve; the failing one is the sixth of the second group.
  constexpr std::size_t kFiles = 96;
  constexpr std::size_t kFailing = 17;
  struct Case {
    const char* what;
    std::function<void(const StoredFile&)> arrange;  // on the failing file
    std::function<void(core::NodeMeta&)> tweak;      // of the failing file's metadata
    SyncError::Kind kind;
  };
  const Case cases[] = {
      {"its block is refused", [&](const StoredFile& file) {
         harness_server().http().script("GET", client::api::block_path(unit_, file.meta.chunks[0].block_id),
                                        testserver::Reply::error(404, "not_found", "geen blok"));
       }, {}, SyncError::Kind::NotFound},
      {"its digest is wrong", {}, [](core::NodeMeta& meta) { meta.content_hash[0] ^= 1; }, SyncError::Kind::Corrupt},
  };
  std::uint8_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    const auto folder = dest_dir_ / ("groep" + std::to_string(round));
    fs::create_directories(folder);
    std::vector<core::Bytes> contents;
    std::vector<FetchRequest> requests;
    std::map<std::string, std::size_t> block_of;  // a block's path on the server: its file's request
    for (std::size_t i = 0; i < kFiles; ++i) {
      const auto node = id(static_cast<std::uint8_t>(0x80 + i), round);
      contents.push_back(pattern(200 + 13 * i, static_cast<std::uint8_t>(i + round)));
      const auto file = put_file(node, 3, contents.back(), 4096, i == kFailing ? c.tweak : nullptr);
      if (i == kFailing && c.arrange) c.arrange(file);
      block_of[client::api::block_path(unit_, file.meta.chunks[0].block_id)] = i;
      requests.push_back({node, std::nullopt, folder / ("f" + std::to_string(i) + ".bin")});
    }
    // Whether the file before each one fetched had its name already when this one's block was asked for.
    std::mutex mutex;
    std::map<std::size_t, bool> before_in_place;
    harness_server().on_request([&](const testserver::RecordedRequest& request) {
      if (request.method != "GET") return;
      const auto found = block_of.find(request.path);
      if (found == block_of.end() || found->second == 0) return;
      std::scoped_lock lock(mutex);
      before_in_place[found->second] = fs::exists(requests[found->second - 1].destination);
    });
    auto failed = fetch_many(*engine_, unit_, requests, cancel_);
    harness_server().on_request({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().message();

    std::set<std::string> expected;
    for (std::size_t i = 0; i < kFiles; ++i) {
      if (i < kFailing) {
        expected.insert(requests[i].destination.filename().string());
        EXPECT_EQ(read_all(requests[i].destination), contents[i]) << i;
      }
    }
    const auto names = names_in(folder);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // The fetches stopped at the failing one (whose refused block the server's script answers unseen).
    before_in_place.erase(kFailing);
    EXPECT_EQ(before_in_place.size(), kFailing - 1);
    for (const auto& [i, in_place] : before_in_place) {
      // Within a group the file before has no name yet; the first of a group finds the last group in place.
      EXPECT_EQ(in_place, !grouped || i % 12 == 0) << i;
    }
  }
  const auto failing = static_cast<std::uint8_t>(0x80 + kFailing);
  EXPECT_FALSE(version_row(id(failing, 1), 3).corrupt);
  EXPECT_TRUE(version_row(id(failing, 2), 3).corrupt);
}

TEST_F(FetchOneAtATimeTest, AFailingFileInTheMiddleOfAGroupLeavesTheWholeOnesInPlaceAndNothingElse) {
  a_failing_file_in_the_middle_of_a_group(true);
}

TEST_F(FetchUngroupedTest, AFailingFileInTheMiddleOfABatchLeavesTheWholeOnesInPlaceAndNothingElse) {
  a_failing_file_in_the_middle_of_a_group(false);
}

// A program killed while a batch's group is between its writes and its renames: no name shows a file that is not
// whole, what it left are temporary files of the file layer's own names, those not yet whole readable by their
// owner alone, and the
// program restarted a minute later fetches the batch whole and removes them at its first fetch into the folder,
// as their writer is gone (their age does not matter).
TEST_F(FetchOneAtATimeTest, AProgramKilledInAGroupLeavesWholeFilesOrNoneAndTheRestartedOneCleansUp) {
  constexpr std::size_t kFiles = 48;  // groups of six on one thread
  struct Case {
    const char* what;
    FetchKillFs::At at;
    int nth;
    std::size_t in_place;  // files renamed before the kill
    std::size_t left;      // temporary files left
  };
  const Case cases[] = {
      {"while the third group is written", FetchKillFs::At::CreateTemp, 16, 12, 3},
      {"while the third group is renamed", FetchKillFs::At::Rename, 15, 14, 4},
  };
  std::vector<core::Bytes> contents;
  std::vector<core::Id16> nodes;
  for (std::size_t i = 0; i < kFiles; ++i) {
    nodes.push_back(id(static_cast<std::uint8_t>(0x90 + i), 9));
    contents.push_back(pattern(300 + 11 * i, static_cast<std::uint8_t>(3 * i)));
    put_file(nodes.back(), 3, contents.back(), 4096);
  }
  const mode_t kUmask = ::umask(0);
  ::umask(kUmask);
  std::uint8_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = dest_dir_ / ("dood" + std::to_string(++round));
    fs::create_directories(folder);
    std::vector<FetchRequest> requests;
    std::set<std::string> destinations;
    for (std::size_t i = 0; i < kFiles; ++i) {
      requests.push_back({nodes[i], std::nullopt, folder / ("k" + std::to_string(i) + ".bin")});
      destinations.insert(requests.back().destination.filename().string());
    }
    engine_.reset();  // the program stops; the child is the program now

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Harness::OpenOptions options;
      options.transfers = 1;
      options.wrap_fs = [&](std::shared_ptr<sync::fs::LocalFs> inner) {
        return std::make_shared<FetchKillFs>(std::move(inner), c.at, c.nth);
      };
      auto opened = harness_.open(*device_, std::move(options));
      if (!opened) ::_exit(2);
      core::CancelFlag never;
      (void)fetch_many(**opened, unit_, requests, never);
      ::_exit(3);  // never killed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    std::size_t in_place = 0;
    std::vector<std::string> left;
    for (const auto& name : names_in(folder)) {
      if (destinations.contains(name)) {
        ++in_place;
        continue;
      }
      EXPECT_TRUE(name.starts_with(".k") && name.ends_with(".tmp")) << name;
      EXPECT_TRUE(name.ends_with("-" + std::to_string(pid) + ".tmp")) << name;
      struct ::stat st {};
      ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
      // Not yet whole: its owner's alone (a flushed one, killed at its rename, has the usual mode already).
      if (c.at == FetchKillFs::At::CreateTemp) {
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
      }
      left.push_back(name);
    }
    for (std::size_t i = 0; i < kFiles; ++i) {
      if (fs::exists(requests[i].destination)) {
        EXPECT_EQ(read_all(requests[i].destination), contents[i]) << i;
      }
    }
    EXPECT_EQ(in_place, c.in_place);
    EXPECT_EQ(left.size(), c.left);

    // The program starts again, a minute later by its clock.
    harness_.clock()->set(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() +
                          60'000);
    Harness::OpenOptions options;
    options.transfers = 1;
    auto reopened = harness_.open(*device_, std::move(options));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    engine_ = *reopened;
    auto fetched = fetch_many(*engine_, unit_, requests, cancel_);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    for (std::size_t i = 0; i < kFiles; ++i) {
      EXPECT_EQ(read_all(requests[i].destination), contents[i]) << i;
      struct ::stat st {};
      ASSERT_EQ(::stat(requests[i].destination.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666u & ~kUmask) << i;  // a fetched file reads as any other
    }
    const auto names = names_in(folder);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), destinations);
  }
}

TEST_F(FetchOneAtATimeTest, CancellingBetweenBlocksLeavesNoTemporaryFileAndNoRecord) {
  const auto node = id(0x58);
  put_file(node, 3, pattern(6 * 4096, 9), 4096);
  const auto dest = dest_dir_ / "half.bin";
  write_all(dest, "ervoor");
  int calls = 0;
  auto fetched = fetch_content_reporting(*engine_, unit_, node, std::nullopt, dest, cancel_,
                                         [&](std::uint64_t, std::uint64_t) {
                                           if (++calls == 2) cancel_.cancel();
                                         });
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().kind(), SyncError::Kind::Cancelled);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(block_requests(), 2u);
  EXPECT_EQ(names_in(dest_dir_), std::vector<std::string>{"half.bin"});
  const auto left = read_all(dest);
  EXPECT_EQ(std::string(left.begin(), left.end()), "ervoor");
  EXPECT_FALSE(version_row(node, 3).corrupt);
  EXPECT_EQ(tamper_count(), 0u);
  EXPECT_EQ(log_.field_of("inhoud niet opgehaald", "chunks"), "2");
}

// A file of many blocks is fetched several blocks at once, never more than the bound ahead of the block being
// written, and written in order; a stop and a block that is not what its id says each end the fetch with nothing
// written past them, the destination as it was and no temporary file.
TEST_F(FetchTest, SeveralBlocksOfOneFileAtOnceStayInOrderAndWithinTheBound) {
  constexpr std::size_t kBlocks = 12;
  const std::size_t bound = kDefaultTransfers;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t in_flight = 0;
  std::size_t most = 0;
  std::size_t gets = 0;
  // The first block requests each wait (a while at most) for a second one to arrive, until two were seen at
  // once: one block at a time would never show two.
  harness_server().on_request([&](const testserver::RecordedRequest& request) {
    if (request.method != "GET" || request.path.find("/blocks/") == std::string::npos) return;
    std::unique_lock lock(mutex);
    ++gets;
    most = std::max(most, ++in_flight);
    changed.notify_all();
    if (gets <= bound) changed.wait_for(lock, std::chrono::seconds(2), [&] { return most >= 2; });
    --in_flight;
  });
  const auto gets_now = [&] {
    std::scoped_lock lock(mutex);
    return gets;
  };

  // Whole: the bytes in order, each progress call no more than the bound of blocks behind the requests.
  const auto node = id(0x5a, 1);
  const auto content = pattern(kBlocks * 4096 - 100, 41);
  put_file(node, 3, content, 4096);
  const auto dest = dest_dir_ / "veel.bin";
  std::vector<std::uint64_t> done;
  auto fetched = fetch_content_reporting(*engine_, unit_, node, std::nullopt, dest, cancel_,
                                         [&](std::uint64_t written, std::uint64_t) {
                                           done.push_back(written);
                                           EXPECT_LE(gets_now(), done.size() + bound);
                                         });
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(read_all(dest), content);
  EXPECT_EQ(fetched->chunks, kBlocks);
  ASSERT_EQ(done.size(), kBlocks);
  for (std::size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i], std::min<std::uint64_t>((i + 1) * 4096, content.size()));
  }
  EXPECT_GE(most, 2u);
  EXPECT_LE(most, bound);
  EXPECT_EQ(gets_now(), kBlocks);

  struct Case {
    const char* what;
    std::function<void(const StoredFile&)> arrange;  // before the fetch
    bool stop_after_two;                               // the caller stops once two blocks are written
    SyncError::Kind kind;
  };
  const Case cases[] = {
      {"a stop", {}, true, SyncError::Kind::Cancelled},
      {"the fifth block is other bytes", [&](const StoredFile& file) {
         testserver::Reply r;
         r.content_type = "application/octet-stream";
         r.body.assign(file.sealed[4].begin(), file.sealed[4].end());
         r.body[10] ^= 1;
         harness_.server().http().script("GET", client::api::block_path(unit_, file.meta.chunks[4].block_id), r);
       }, false, SyncError::Kind::Tamper},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto other = id(0x5a, ++n);
    const auto file = put_file(other, 3, pattern(kBlocks * 4096, n), 4096);
    if (c.arrange) c.arrange(file);
    const auto target = dest_dir_ / "doel.bin";
    write_all(target, "blijft staan");
    core::CancelFlag stop;
    std::size_t calls = 0;
    const auto before = gets_now();
    auto failed = fetch_content_reporting(*engine_, unit_, other, std::nullopt, target, stop,
                                          [&](std::uint64_t, std::uint64_t) {
                                            if (++calls == 2 && c.stop_after_two) stop.cancel();
                                          });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().message();
    EXPECT_EQ(calls, c.stop_after_two ? 2u : 4u);  // nothing written past the stop or the bad block
    EXPECT_LE(gets_now() - before, calls + bound);
    EXPECT_EQ(names_in(dest_dir_), (std::vector<std::string>{"doel.bin", "veel.bin"}));
    const auto left = read_all(target);
    EXPECT_EQ(std::string(left.begin(), left.end()), "blijft staan");
    EXPECT_FALSE(version_row(other, 3).corrupt);
    // Lift a block a case caused, for the next case.
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::upsert_folder(tx, row_); }));
  }
  harness_server().on_request({});
}

// What a hostile or broken server sends in place of a block ends the fetch with a clear error and leaves no
// temporary file; only bytes that are not the block the id names count as tampering.
TEST_F(FetchTest, HostileBlockRepliesStayBoundedAndClear) {
  struct Case {
    const char* what;
    std::function<testserver::Reply(const core::Bytes& sealed)> reply;
    SyncError::Kind kind;
    std::string_view text;  // a part of the error's text
  };
  const Case cases[] = {
      {"other bytes", [](const core::Bytes& s) {
         testserver::Reply r;
         r.content_type = "application/octet-stream";
         r.body.assign(s.begin(), s.end());
         r.body[10] ^= 1;
         return r;
       }, SyncError::Kind::Tamper, ""},
      {"a short prefix", [](const core::Bytes& s) {
         testserver::Reply r;
         r.content_type = "application/octet-stream";
         r.body.assign(s.begin(), s.begin() + 100);
         return r;
       }, SyncError::Kind::Tamper, ""},
      {"the block and a long tail, sent as it comes", [](const core::Bytes& s) {
         testserver::Reply r;
         r.content_type = "application/octet-stream";
         // 64 MiB in all unless the reader stops first.
         r.stream = [sent = std::size_t{0}, first = std::string(s.begin(), s.end())]() mutable
             -> std::optional<std::string> {
           if (sent >= 1024) return std::nullopt;
           return ++sent == 1 ? first : std::string(64 * 1024, 'x');
         };
         return r;
       }, SyncError::Kind::Offline, "onleesbaar antwoord"},
      {"a body cut off", [](const core::Bytes& s) {
         testserver::Reply r = testserver::Reply::with_fault(testserver::Fault::TruncateBody);
         r.content_type = "application/octet-stream";
         r.body.assign(s.begin(), s.end());
         return r;
       }, SyncError::Kind::Offline, ""},
      {"a server error", [](const core::Bytes&) { return testserver::Reply::error(500, "internal", "kapot"); },
       SyncError::Kind::Offline, "kapot"},
  };
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto node = id(0x70, ++n);
    const auto file = put_file(node, 3, pattern(3 * 4096, n), 4096);
    harness_.server().http().script("GET", client::api::block_path(unit_, file.meta.chunks[1].block_id),
                                    c.reply(file.sealed[1]));
    auto fetched = fetch(node, dest_dir_ / "vijandig.bin");
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind(), c.kind) << fetched.error().message();
    EXPECT_NE(fetched.error().message().find(c.text), std::string::npos) << fetched.error().message();
    EXPECT_TRUE(names_in(dest_dir_).empty());
    EXPECT_FALSE(version_row(node, 3).corrupt);
    // Lift a block a case caused, for the next case.
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::upsert_folder(tx, row_); }));
  }
}

// The temporary file and the rename go through the file system's confinement, so a link put in place of the
// destination's folder after the check sends nothing outside the synced folders.
TEST_F(FetchTest, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  const auto node = id(0x59);
  put_file(node, 3, pattern(5000, 10), 4096);
  kestrove::test::TempDir outside("outside");
  const auto folder = dest_dir_ / "sub";
  fs::create_directories(folder);
  hook_fs_->before_temp = [&] {
    fs::remove(folder);
    fs::create_directory_symlink(outside.path(), folder);
  };
  auto fetched = fetch(node, folder / "doel.bin");
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().kind(), SyncError::Kind::Io);
  EXPECT_TRUE(names_in(outside.path()).empty());
  EXPECT_EQ(block_requests(), 0u);
}

TEST(CheckDest, RefusesWhatCannotReceiveAFileAndPassesOverWhatIsOutsideTheRoot) {
  kestrove::test::TempDir root("dest");
  const auto base = root.path();
  fs::create_directories(base / "map" / "diep");
  write_all(base / "bestand", "x");
  fs::create_directory_symlink(base / "map", base / "link");
  auto local = sync::fs::StdFs::create({base}, core::system_random());
  ASSERT_TRUE(local.has_value());
  struct Case {
    fs::path dest;
    std::optional<core::IoKind> refused;  // none: accepted
  };
  const Case cases[] = {
      {base / "map" / "a.txt", std::nullopt},
      {base / "map" / "diep" / "a.txt", std::nullopt},
      {base / "map//diep/./a.txt", std::nullopt},
      {"", core::IoKind::InvalidInput},
      {"/", core::IoKind::InvalidInput},
      {"./map/a.txt", core::IoKind::InvalidInput},
      {base / "map" / "..", core::IoKind::InvalidInput},
      {"a.txt", core::IoKind::InvalidInput},
      {base / "map" / ".." / "map" / "a.txt", core::IoKind::InvalidInput},
      {base / "ontbreekt" / "a.txt", core::IoKind::NotFound},
      {base / "bestand" / "a.txt", core::IoKind::NotADirectory},
      {base / "link" / "a.txt", core::IoKind::NotADirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest.string());
    auto checked = fetch::check_dest(**local, c.dest);
    if (!c.refused) {
      ASSERT_TRUE(checked.has_value()) << checked.error().message();
      EXPECT_EQ(*checked, c.dest.parent_path());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind(), SyncError::Kind::Io);
      EXPECT_EQ(checked.error().io_error_kind(), *c.refused);
    }
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
