// The content fetch: one version of one file from the server to a path on the local disk.
//
// A fetch reads its target (unit row, node row, version row, the node as an item) in one read transaction,
// checks the destination, opens the version's node key and metadata (from the cached view of the unit when it
// holds the version, else from the stored rows), and checks the metadata before anything is downloaded. Then,
// block by block: download, compare the BLAKE3 digest of the sealed bytes with the listed block id, decrypt,
// hash the plaintext and write it to a temporary file in the destination's folder; a file of several blocks has
// up to the engine's transfer bound of them downloaded and decrypted at once, ahead of the one being written,
// while the writes and the hash stay in block order. After the last
// block the whole plaintext's digest and length must be the metadata's (a large file has its write-back started
// piece by piece as it is written, so that little is left for the flush); then the temporary file is flushed and
// renamed onto the destination, which is thus either left as it was or replaced whole, and never names bytes
// that are not on stable storage. A batch (fetch_many) does the same in two halves per file, so that a group of
// files is flushed together before the group's renames (fetch_written, finish_written).
//
// Every file-system step goes through the engine's LocalFs, whose confinement (descriptors relative to its
// roots, no link followed) is what keeps the write inside the synced folders; check_dest is an early, friendly
// refusal, not the guard.
//
// What goes wrong is recorded through corrupt.h: a block that is not what its id says blocks the unit as
// tampered with; a version whose metadata, blocks or digest do not fit is marked corrupt. Once the temporary
// file exists every failure removes it again. Cancellation is read at the start and before each block; a block
// under way, the final checks and the rename run to their end.
//
// Blocking on the calling thread: the store through the engine's gateway, the server through its session (and,
// for a file of several blocks, a few threads of the fetch's own), at most the transfer bound's blocks in memory
// at a time. Fetches share only the store, the session and the view cache; any thread, any
// number at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kestrove/core/chunk.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/node.h"
#include "kestrove/sync/cancel.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/fetch.h"
#include "kestrove/sync/fs/local_fs.h"

#include "engine/items/items.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {

class Engine;

// The user's texts of the fetch's own refusals.
inline constexpr std::string_view kVersionShut =
    "De metadata van deze versie opent niet uit de lokale toestand; haal de map opnieuw op.";

namespace fetch {

// What a fetch reads from the store, in one read transaction.
struct Target {
  store::tables::FolderRow folder;
  store::tables::NodeRow node;
  store::tables::VersionRow version;
  Item item;
};

// The version's node key (shared, never copied) and its opened metadata.
struct Opened {
  std::shared_ptr<const core::NodeKey> key;
  core::NodeMeta meta;
};

// Whether `destination` may receive a fetched file: it must end in a file name, have a non-empty parent, and
// each prefix of that parent must be a real folder (a link is not one), or be a place the file system refuses
// to look at (outside its roots). Gives the parent exactly as passed. Every refusal is the local-file Io error
// of its kind: InvalidInput, NotFound, NotADirectory, or the file system's own. Blocking.
[[nodiscard]] Result<std::filesystem::path> check_dest(fs::LocalFs& fs, const std::filesystem::path& destination);

// The target of a fetch of (unit, node) at `version` (none: the node's current one). NotFound for an unknown
// unit, node, or version (or a purged one); Busy for a node that exists locally but has no row yet; Blocked for
// a blocked unit; InvalidName with kFolderHasNoContent for a folder or a mount point.
[[nodiscard]] Result<Target> read_target(Engine& engine, const core::Id16& unit, const core::Id16& node,
                                         std::optional<std::uint64_t> version);

// The targets of a group of requests of one unit (their destinations unused), in one read transaction: each
// as read_target gives it, in the order of the requests. Fails whole only when the transaction does.
[[nodiscard]] Result<std::vector<Result<Target>>> read_targets(Engine& engine, const core::Id16& unit,
                                                               std::span<const FetchRequest> requests);

// The target version's key and metadata: from the unit's cached view when it holds that version, else from
// the stored rows (Crypto with the ring text or kVersionShut when they do not open it).
[[nodiscard]] Result<Opened> open_target(Engine& engine, const Target& target);

// How the assembly of a version's blocks ended when it did not end well: a block that is not what its id says,
// content that does not fit the version, or any other error (cancellation, the server, the disk).
struct BlockMismatch {};
struct CorruptContent {};
using Failure = std::variant<BlockMismatch, CorruptContent, SyncError>;

// Where the assembly gets each block (the sealed bytes the server hands out for the entry, at most the entry's
// length plus the sealing) and where it writes each opened plaintext, in order.
using GetBlock = std::function<Result<std::vector<std::uint8_t>>(const core::ChunkEntry&)>;
using PutPlaintext = std::function<Result<void>(core::ByteView)>;

// The blocks of `meta`'s chunk list: fetched, compared with the listed block id, opened under `key` for `node`
// and written in order; after the last block the whole plaintext's digest and length must be the metadata's.
// With `at_once` above one, a list of several blocks is fetched and opened on up to that many threads of its
// own, at most that many blocks ahead of the one being written (`get` is then called from those threads, at
// once); `put` is always called on the calling thread, in order, and the first failure in block order is the
// answer. Cancellation is read before each block is fetched. Nothing on success. Each plaintext is wiped after
// it is written (or dropped).
[[nodiscard]] std::optional<Failure> assemble(const core::NodeKey& key, const core::Id16& node,
                                              const core::NodeMeta& meta, const core::CancelFlag& cancel,
                                              const GetBlock& get, const PutPlaintext& put, std::size_t at_once = 1);

// A fetch's temporary file: removed when dropped (a failed removal is logged), unless it was put in place.
class TempFile {
 public:
  TempFile(Engine& engine, std::filesystem::path path);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // Renamed into place: nothing is left to remove.
  void placed() { path_.clear(); }
  void remove();

 private:
  Engine* engine_;
  std::filesystem::path path_;
};

// A fetch whose every block is written to its temporary file and checked (block ids, decryption, the whole
// content's digest and length), the file still open, neither flushed nor renamed. Dropped unfinished, the file
// is closed and then removed.
struct Written {
  TempFile temp;
  std::optional<fs::WriteStream> writer;  // none once flushed; declared after `temp`, so closed before it goes
  std::filesystem::path destination;
  std::optional<std::int64_t> modified_ms;  // stamped again before the rename
  core::Id16 unit;
  core::Id16 node;
  std::uint64_t seq = 0;
  Item item;
  std::uint64_t size = 0;
  std::uint32_t chunks = 0;

  // Starts the file's write-back (WriteStream::start_flush); nothing once flushed.
  [[nodiscard]] Result<void> start_flush();
};

}  // namespace fetch

// The same without progress.
[[nodiscard]] Result<Fetched> fetch_content_with(Engine& engine, const core::Id16& unit, const core::Id16& node,
                                                 std::optional<std::uint64_t> version,
                                                 const std::filesystem::path& destination,
                                                 const core::CancelFlag& cancel);
// A fetch in two halves, for a batch that flushes a group of files together. The first is fetch_content_with
// for a request whose target was read before (by read_targets, for a group of requests) up to the file whole and
// checked in its temporary file: what the store said then is what the fetch works from, and every check, record
// of a failure and answer on the way is the same. The second flushes the file (unless flush_written did) and
// renames it into place. A failure of either removes the temporary file and answers as fetch_content_with does.
[[nodiscard]] Result<fetch::Written> fetch_written(Engine& engine, const core::Id16& unit, const FetchRequest& request,
                                                   Result<fetch::Target> target, const core::CancelFlag& cancel);
[[nodiscard]] Result<void> flush_written(Engine& engine, fetch::Written& written);
[[nodiscard]] Result<Fetched> finish_written(Engine& engine, fetch::Written written);
// The same into the spool: the copy carries the store clock's time from its creation on, so that the spool's
// cleanup (in this process or the other) judges its age by the clock that stamps every other spool copy.
[[nodiscard]] Result<Fetched> fetch_spool_copy(Engine& engine, const core::Id16& unit, const core::Id16& node,
                                               std::optional<std::uint64_t> version,
                                               const std::filesystem::path& destination,
                                               const core::CancelFlag& cancel);

}  // namespace kestrove::sync::engine
