#include "engine/fetch/fetch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/secret.h"
#include "kestrove/core/utf8.h"
#include "kestrove/core/worker.h"
#include "kestrove/sync/log.h"

#include "engine/core/corrupt.h"
#include "engine/core/engine.h"
#include "engine/core/facts.h"
#include "engine/core/ring.h"
#include "engine/core/status.h"
#include "snapshot/rebuild.h"
#include "store/outbox/queries.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;
namespace stdfs = std::filesystem;

namespace {

// A plaintext buffer that is zeroed before it is released, on every path.
struct Plaintext {
  core::Bytes bytes;
  Plaintext() = default;
  explicit Plaintext(core::Bytes taken) : bytes(std::move(taken)) {}
  Plaintext(const Plaintext&) = delete;
  Plaintext& operator=(const Plaintext&) = delete;
  ~Plaintext() { core::secure_zero(bytes.data(), bytes.size()); }
};

}  // namespace

namespace fetch {

Result<stdfs::path> check_dest(fs::LocalFs& fs, const stdfs::path& destination) {
  const auto invalid = [] { return std::unexpected(SyncError::io_kind(core::IoKind::InvalidInput)); };
  const auto name = destination.filename();
  if (name.empty() || name == "." || name == "..") return invalid();
  const auto parent = destination.parent_path();
  if (parent.empty()) return invalid();
  stdfs::path prefix;
  bool first = true;
  for (const auto& component : parent) {
    // A repeated separator shows up as an empty component, and "." inside the path names the folder it is in:
    // neither adds anything. A relative path that starts with "." is refused like one with "..".
    const bool leading = std::exchange(first, false);
    if (component.empty() || (component == "." && !leading)) continue;
    if (component == "." || component == "..") return invalid();
    prefix /= component;
    auto meta = fs.metadata(prefix);
    if (!meta) {
      // Where the file system does not look (outside its roots) is passed over; it refuses the write too.
      if (meta.error().kind() == SyncError::Kind::Io &&
          meta.error().io_error_kind() == core::IoKind::PermissionDenied) {
        continue;
      }
      return std::unexpected(std::move(meta.error()));
    }
    if (!meta->has_value()) return std::unexpected(SyncError::io_kind(core::IoKind::NotFound));
    if ((*meta)->kind != fs::FsKind::Dir) return std::unexpected(SyncError::io_kind(core::IoKind::NotADirectory));
  }
  return parent;
}

namespace {

// The target of (unit, node) at `version` as read_target gives it, inside a read transaction that already holds
// the unit's row and its root node.
Result<Target> read_target_in(store::Connection& connection, const tables::FolderRow& folder,
                              const std::optional<core::Id16>& root, const core::Id16& node,
                              std::optional<std::uint64_t> version) {
  const auto& unit = folder.folder_id;
  auto row = tables::get_node(connection, unit, node);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    auto state = item_state_in(connection, unit, node);
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state == ItemState::Unknown) return std::unexpected(SyncError::not_found());
    return std::unexpected(SyncError::busy(unit));
  }
  if (std::holds_alternative<model::FolderStatus::Blocked>(status_of(folder).value)) {
    return std::unexpected(SyncError::blocked(unit));
  }
  if ((*row)->kind == 2 || (*row)->mount) {
    return std::unexpected(SyncError::invalid_name(std::string(kFolderHasNoContent)));
  }
  const auto seq = version.value_or((*row)->version);
  auto stored = tables::get_version(connection, unit, node, seq);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || (*stored)->purged) return std::unexpected(SyncError::not_found());
  auto unsent = outbox::has_unsent_op(connection, unit, node);
  if (!unsent) return std::unexpected(std::move(unsent.error()));
  auto item = item_from_row(connection, **row, root, *unsent);
  if (!item) return std::unexpected(std::move(item.error()));
  return Target{folder, std::move(**row), std::move(**stored), std::move(*item)};
}

}  // namespace

Result<Target> read_target(Engine& engine, const core::Id16& unit, const core::Id16& node,
                           std::optional<std::uint64_t> version) {
  const FetchRequest request{node, version, {}};
  auto targets = read_targets(engine, unit, std::span(&request, 1));
  if (!targets) return std::unexpected(std::move(targets.error()));
  return std::move(targets->front());
}

Result<std::vector<Result<Target>>> read_targets(Engine& engine, const core::Id16& unit,
                                                 std::span<const FetchRequest> requests) {
  return engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) -> Result<std::vector<Result<Target>>> {
      auto folder = tables::get_folder(connection, unit);
      if (!folder) return std::unexpected(std::move(folder.error()));
      if (!*folder) return std::vector<Result<Target>>(requests.size(), std::unexpected(SyncError::not_found()));
      auto root = root_node_of(connection, unit);
      if (!root) return std::unexpected(std::move(root.error()));
      std::vector<Result<Target>> out;
      out.reserve(requests.size());
      for (const auto& request : requests) {
        out.push_back(read_target_in(connection, **folder, *root, request.node, request.version));
      }
      return out;
    });
  });
}

Result<Opened> open_target(Engine& engine, const Target& target) {
  const auto& unit = target.folder.folder_id;
  const auto& node = target.node.node_id;
  const auto seq = target.version.seq;
  auto cached = engine.look_in_cache(unit, [&](const client::chain::FolderView* view) -> std::optional<Opened> {
    if (view == nullptr) return std::nullopt;
    const auto versions = view->versions.find(node);
    if (versions == view->versions.end()) return std::nullopt;
    for (const auto& version : versions->second) {
      if (version.seq == seq && version.key) return Opened{version.key, version.meta};
    }
    return std::nullopt;
  });
  if (cached) return std::move(*cached);

  auto ring = ring_of(engine, target.folder);
  if (!ring) return std::unexpected(std::move(ring.error()));
  if (!*ring) return std::unexpected(SyncError::crypto(std::string(kRingShut)));
  auto opened = snapshot::open_version(**ring, unit, target.version);
  if (!opened) return std::unexpected(SyncError::crypto(std::string(kVersionShut)));
  return Opened{std::make_shared<const core::NodeKey>(std::move(opened->key)), std::move(opened->meta)};
}

namespace {

// Whether the sealed bytes are the listed block and open for `node`: the plaintext, or how they do not fit.
std::variant<core::Bytes, Failure> open_block(const core::ChunkKeys& keys, const core::Id16& node,
                                              const core::ChunkEntry& entry, const std::vector<std::uint8_t>& sealed) {
  if (core::chunk::chunk_id(sealed) != entry.block_id) return Failure{BlockMismatch{}};
  auto opened = core::chunk::decrypt_chunk(keys, node, entry, sealed);
  if (!opened) return Failure{CorruptContent{}};
  return std::move(*opened);
}

// A plaintext that may be moved and is zeroed wherever it ends, on every path.
struct WipedBytes {
  core::Bytes bytes;
  WipedBytes() = default;
  explicit WipedBytes(core::Bytes taken) : bytes(std::move(taken)) {}
  WipedBytes(WipedBytes&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
  WipedBytes& operator=(WipedBytes&&) = delete;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { core::secure_zero(bytes.data(), bytes.size()); }
};

// Fetches and opens the blocks of one chunk list on a few threads, at most `window` blocks ahead of the one the
// caller takes: the caller takes them in order, so the bytes written and hashed are those of the one-at-a-time
// path. A worker reads the cancellation before each block it takes; the first failure (or cancellation) stops
// the taking, and the blocks under way finish. The destructor stops and joins the threads; whatever was fetched
// and not taken is wiped.
class Prefetch {
 public:
  using Slot = std::variant<WipedBytes, Failure>;

  Prefetch(const core::ChunkKeys& keys, const core::Id16& node, std::span<const core::ChunkEntry> chunks,
           const core::CancelFlag& cancel, const GetBlock& get, std::size_t window)
      : keys_(keys), node_(node), chunks_(chunks), cancel_(cancel), get_(get), window_(window), slots_(chunks.size()) {
    const std::size_t threads = std::min(window, chunks.size());
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        workers_.emplace_back("fetch-block", [this] { run(); });
      } catch (const std::system_error&) {
        break;  // the threads that did start do the work
      }
    }
  }
  ~Prefetch() {
    {
      std::scoped_lock lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    workers_.clear();  // joins them
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  bool started() const { return !workers_.empty(); }

  // Block `i`'s plaintext or failure, waiting for it; the blocks must be taken in order. A block nobody will
  // fetch any more (the cancellation stopped the taking) is the cancellation.
  Slot take(std::size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slots_[i].has_value() || (stopped_ && i >= next_); });
    if (!slots_[i]) return Failure{SyncError::cancelled()};
    Slot slot = std::move(*slots_[i]);
    slots_[i].reset();
    taken_ = i + 1;
    changed_.notify_all();  // room in the window
    return slot;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopped_ || next_ >= chunks_.size() || next_ < taken_ + window_; });
      if (stopped_ || next_ >= chunks_.size()) return;
      if (cancel_.is_cancelled()) {
        stopped_ = true;
        changed_.notify_all();
        return;
      }
      const std::size_t i = next_++;
      lock.unlock();
      Slot slot = fetch_one(chunks_[i]);
      lock.lock();
      if (std::holds_alternative<Failure>(slot)) stopped_ = true;
      slots_[i].emplace(std::move(slot));
      changed_.notify_all();
    }
  }
  Slot fetch_one(const core::ChunkEntry& entry) {
    auto sealed = get_(entry);
    if (!sealed) return Failure{std::move(sealed.error())};
    auto opened = open_block(keys_, node_, entry, *sealed);
    if (auto* failure = std::get_if<Failure>(&opened)) return std::move(*failure);
    return WipedBytes(std::move(std::get<core::Bytes>(opened)));
  }

  const core::ChunkKeys& keys_;
  const core::Id16& node_;
  const std::span<const core::ChunkEntry> chunks_;
  const core::CancelFlag& cancel_;
  const GetBlock& get_;
  const std::size_t window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::vector<std::optional<Slot>> slots_;
  std::size_t next_ = 0;   // the next block a worker takes
  std::size_t taken_ = 0;  // the blocks the caller has taken
  bool stopped_ = false;
  std::vector<core::Worker> workers_;  // last: the threads start once the members above exist
};

}  // namespace

std::optional<Failure> assemble(const core::NodeKey& key, const core::Id16& node, const core::NodeMeta& meta,
                                const core::CancelFlag& cancel, const GetBlock& get, const PutPlaintext& put,
                                std::size_t at_once) {
  const auto keys = core::ChunkKeys::derive(key.key);
  core::crypto::Blake3Hasher hasher;
  std::uint64_t written = 0;
  const auto write = [&](const core::Bytes& plain) -> std::optional<Failure> {
    hasher.update(plain);
    if (auto wrote = put(plain); !wrote) return Failure{std::move(wrote.error())};
    written += plain.size();
    return std::nullopt;
  };
  std::optional<Prefetch> prefetch;
  if (at_once > 1 && meta.chunks.size() > 1) {
    prefetch.emplace(keys, node, meta.chunks, cancel, get, at_once);
    if (!prefetch->started()) prefetch.reset();
  }
  for (std::size_t i = 0; i < meta.chunks.size(); ++i) {
    if (prefetch) {
      if (cancel.is_cancelled()) return Failure{SyncError::cancelled()};
      auto slot = prefetch->take(i);
      if (auto* failure = std::get_if<Failure>(&slot)) return std::move(*failure);
      if (auto failed = write(std::get<WipedBytes>(slot).bytes)) return failed;
      continue;
    }
    const auto& entry = meta.chunks[i];
    if (cancel.is_cancelled()) return Failure{SyncError::cancelled()};
    auto sealed = get(entry);
    if (!sealed) return Failure{std::move(sealed.error())};
    auto opened = open_block(keys, node, entry, *sealed);
    if (auto* failure = std::get_if<Failure>(&opened)) return std::move(*failure);
    const Plaintext plain(std::move(std::get<core::Bytes>(opened)));
    if (auto failed = write(plain.bytes)) return failed;
  }
  if (hasher.finalize() != meta.content_hash || written != meta.size) return Failure{CorruptContent{}};
  return std::nullopt;
}

}  // namespace fetch

namespace {

// The metadata describes a file whose chunk list is the stored version's and fits its size.
bool meta_fits(const core::NodeMeta& meta, const tables::VersionRow& version) {
  if (meta.kind != core::NodeMeta::kKindFile) return false;
  if (meta.chunks.size() != version.chunk_ids.size()) return false;
  for (std::size_t i = 0; i < meta.chunks.size(); ++i) {
    if (!std::ranges::equal(meta.chunks[i].block_id, version.chunk_ids[i])) return false;
  }
  return core::node::verify_chunks(meta).has_value();
}


using fetch::BlockMismatch;
using fetch::CorruptContent;
using fetch::Failure;

// A fetched file's write-back is started once this much more of it is written (a smaller file is flushed whole
// by its caller, with the files of its group).
constexpr std::uint64_t kWriteBackPiece = std::uint64_t{8} << 20;

struct Download {
  Engine& engine;
  const fetch::Target& target;
  const fetch::Opened& opened;
  const core::CancelFlag& cancel;
  const FetchProgress* progress;
  std::atomic<std::uint32_t> chunks{0};  // counted by whichever thread fetched the block

  // Every block in order into the writer, then the whole-content checks; the flush is the caller's.
  std::optional<Failure> run(fs::WriteStream& writer) {
    const auto& unit = target.folder.folder_id;
    std::uint64_t written = 0;
    const auto get = [&](const core::ChunkEntry& entry) -> Result<std::vector<std::uint8_t>> {
      // The block can be no longer than its sealing; a reply past that is refused while it arrives.
      auto sealed = engine.api().get_block_at_most(unit, entry.block_id, entry.length + core::chunk::kOverhead);
      if (!sealed) return std::unexpected(api_failure(sealed.error(), unit));
      ++chunks;
      return std::move(*sealed);
    };
    // A large file's write-back starts as its pieces are written: the flush after the last block then finds
    // little left, where it would otherwise write the whole file to the disk only once it is downloaded.
    std::uint64_t flushing_from = 0;
    const auto put = [&](core::ByteView plain) -> Result<void> {
      if (auto wrote = writer.write(plain); !wrote) return std::unexpected(std::move(wrote.error()));
      written += plain.size();
      if (written - flushing_from >= kWriteBackPiece) {
        if (auto started = writer.start_flush(flushing_from, written - flushing_from); !started) {
          return std::unexpected(std::move(started.error()));
        }
        flushing_from = written;
      }
      if (progress != nullptr && *progress) (*progress)(written, opened.meta.size);
      return {};
    };
    return fetch::assemble(*opened.key, target.node.node_id, opened.meta, cancel, get, put, engine.transfers());
  }
};

// What a fetch that did not end well answers, after its temporary file is removed: a block that is not what its
// id says blocks the unit, content that does not fit marks the version corrupt, any other error is passed on.
SyncError fetch_failed(Engine& engine, const core::Id16& unit, const core::Id16& node, std::uint64_t seq,
                       fetch::TempFile& temp, Failure failure, std::uint32_t chunks) {
  temp.remove();
  if (std::holds_alternative<BlockMismatch>(failure)) {
    return report_block_mismatch(engine, model::Tamper::BlockMismatch{unit, node});
  }
  if (std::holds_alternative<CorruptContent>(failure)) {
    return mark_corrupt(engine, unit, node, seq, SyncError::corrupt(unit, node, seq));
  }
  const Field fields[] = {{"chunks", std::to_string(chunks)}};
  emit(engine.events(), Level::Debug, "inhoud niet opgehaald", fields);
  return std::move(std::get<SyncError>(failure));
}

// A stamped file shows that time from its creation on; writing moves it, so it is set again before the rename.
std::optional<Failure> stamp(Engine& engine, const stdfs::path& temp, std::optional<std::int64_t> modified_ms) {
  if (!modified_ms) return std::nullopt;
  if (auto set = engine.local_fs().set_modified(temp, *modified_ms); !set) return Failure{std::move(set.error())};
  return std::nullopt;
}

// Everything up to the file whole and checked in its temporary file, which is still open.
Result<fetch::Written> write_content(Engine& engine, const core::Id16& unit, const core::Id16& node,
                                     const stdfs::path& destination, const core::CancelFlag& cancel,
                                     const FetchProgress* progress, std::optional<std::int64_t> modified_ms,
                                     Result<fetch::Target> target) {
  if (auto checked = check_cancelled(cancel); !checked) return std::unexpected(std::move(checked.error()));
  if (!target) return std::unexpected(std::move(target.error()));
  const auto seq = target->version.seq;
  if (target->version.corrupt) {
    emit(engine.events(), Level::Debug, "fetch: de versie is al als beschadigd bekend");
    return std::unexpected(SyncError::corrupt(unit, node, seq));
  }
  auto folder = fetch::check_dest(engine.local_fs(), destination);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto opened = fetch::open_target(engine, *target);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!meta_fits(opened->meta, target->version)) {
    return std::unexpected(mark_corrupt(engine, unit, node, seq, SyncError::corrupt(unit, node, seq)));
  }

  // A writer killed in this folder before (a fetch of an earlier run of this program, or of the other one) may
  // have left a temporary file with decrypted content in it: gone with the first fetch here.
  if (engine.mark_temps_cleared(*folder)) {
    remove_temp_leftovers(engine.local_fs(), *folder, engine.now_ms(), engine.events());
  }
  const auto name = core::utf8::decode_lossy(destination.filename().native());
  auto temp = engine.local_fs().create_temp(*folder, name);
  if (!temp) return std::unexpected(std::move(temp.error()));
  fetch::TempFile temp_file(engine, std::move(temp->first));

  Download download{engine, *target, *opened, cancel, progress};
  std::optional<Failure> failure = stamp(engine, temp_file.path(), modified_ms);
  if (!failure) {
    auto writer = std::move(temp->second);
    failure = download.run(writer);
    if (!failure) {
      return fetch::Written{std::move(temp_file), std::move(writer), destination, modified_ms, unit, node, seq,
                            std::move(target->item), opened->meta.size, download.chunks.load()};
    }
  }  // the writer closes the file here, before the removal
  return std::unexpected(fetch_failed(engine, unit, node, seq, temp_file, std::move(*failure), download.chunks.load()));
}

Result<Fetched> fetch_content(Engine& engine, const core::Id16& unit, const core::Id16& node,
                              const stdfs::path& destination, const core::CancelFlag& cancel,
                              const FetchProgress* progress, std::optional<std::int64_t> modified_ms,
                              Result<fetch::Target> target) {
  auto written = write_content(engine, unit, node, destination, cancel, progress, modified_ms, std::move(target));
  if (!written) return std::unexpected(std::move(written.error()));
  return finish_written(engine, std::move(*written));
}

}  // namespace

namespace fetch {

TempFile::TempFile(Engine& engine, stdfs::path path) : engine_(&engine), path_(std::move(path)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : engine_(other.engine_), path_(std::exchange(other.path_, stdfs::path())) {}

TempFile::~TempFile() { remove(); }

void TempFile::remove() {
  if (path_.empty()) return;
  if (auto removed = engine_->local_fs().remove_file(std::exchange(path_, stdfs::path())); !removed) {
    emit(engine_->events(), Level::Warning, "tijdelijk bestand niet te wissen");
  }
}

Result<void> Written::start_flush() {
  if (!writer) return {};
  return writer->start_flush();
}

}  // namespace fetch

Result<Fetched> fetch_content_reporting(Engine& engine, const core::Id16& unit, const core::Id16& node,
                                        std::optional<std::uint64_t> version, const stdfs::path& destination,
                                        const core::CancelFlag& cancel, const FetchProgress& progress) {
  return fetch_content(engine, unit, node, destination, cancel, &progress, std::nullopt,
                       fetch::read_target(engine, unit, node, version));
}

Result<Fetched> fetch_content_with(Engine& engine, const core::Id16& unit, const core::Id16& node,
                                   std::optional<std::uint64_t> version, const stdfs::path& destination,
                                   const core::CancelFlag& cancel) {
  return fetch_content(engine, unit, node, destination, cancel, nullptr, std::nullopt,
                       fetch::read_target(engine, unit, node, version));
}

Result<Fetched> fetch_spool_copy(Engine& engine, const core::Id16& unit, const core::Id16& node,
                                 std::optional<std::uint64_t> version, const stdfs::path& destination,
                                 const core::CancelFlag& cancel) {
  return fetch_content(engine, unit, node, destination, cancel, nullptr, engine.now_ms(),
                       fetch::read_target(engine, unit, node, version));
}

Result<fetch::Written> fetch_written(Engine& engine, const core::Id16& unit, const FetchRequest& request,
                                     Result<fetch::Target> target, const core::CancelFlag& cancel) {
  return write_content(engine, unit, request.node, request.destination, cancel, nullptr, std::nullopt,
                       std::move(target));
}

Result<void> flush_written(Engine& engine, fetch::Written& written) {
  if (!written.writer) return {};
  auto flushed = written.writer->widen_mode();
  if (flushed) flushed = written.writer->sync();
  written.writer.reset();  // closed before the rename or the removal
  if (flushed) return {};
  return std::unexpected(fetch_failed(engine, written.unit, written.node, written.seq, written.temp,
                                      Failure{std::move(flushed.error())}, written.chunks));
}

Result<Fetched> finish_written(Engine& engine, fetch::Written written) {
  if (auto flushed = flush_written(engine, written); !flushed) return std::unexpected(std::move(flushed.error()));
  std::optional<Failure> failure = stamp(engine, written.temp.path(), written.modified_ms);
  if (!failure) {
    if (auto renamed = engine.local_fs().rename(written.temp.path(), written.destination); !renamed) {
      failure = Failure{std::move(renamed.error())};
    }
  }
  if (failure) {
    return std::unexpected(fetch_failed(engine, written.unit, written.node, written.seq, written.temp,
                                        std::move(*failure), written.chunks));
  }
  written.temp.placed();
  const Field chunks[] = {{"chunks", std::to_string(written.chunks)}};
  emit(engine.events(), Level::Debug, "inhoud opgehaald", chunks);
  return Fetched{std::move(written.item), written.size, written.seq, written.chunks};
}

}  // namespace kestrove::sync::engine
