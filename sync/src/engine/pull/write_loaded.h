// Writing a loaded unit: the pieces the pull's writing transaction builds its rows from. entries_of reads the
// node entries out of the new links' payloads (the wrapped keys, metadata and chunk ids a version row stores);
// node_row makes the node row to store for one node of the loaded view, keeping what the device holds beside
// it (its wrapped key when the links carry none, the corrupt mark, the content policy, the materialized flag,
// and the meta version while the node's place and name stay the same).
//
// Pure apart from node_row's reads in the caller's transaction; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/model/status.h"

#include "engine/core/unit_holds.h"
#include "engine/pull/pull_report.h"
#include "store/pin_row.h"
#include "store/store.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {

// One node entry of one link: the material of one version row.
struct LinkEntry {
  std::vector<std::uint8_t> wrapped_node_key;
  std::vector<std::uint8_t> metadata;
  std::vector<core::BlockId> chunk_ids;
  core::Id16 node_id;
  core::Id16 author;
  core::Id16 author_writer;
  std::uint64_t timestamp_ms = 0;
  bool appended = false;  // from an append payload
  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

// Keyed by (node id, link seq).
using LinkEntries = std::map<std::pair<core::Id16, std::uint64_t>, LinkEntry>;

// The entries of the content (kind 1) and append (kind 9) links, in link order, a later entry replacing an
// earlier one with the same key. Links without payload, of other kinds, or whose payload does not decode add
// nothing.
LinkEntries entries_of(std::span<const client::chain::Link> links);

// The node row to store for `view`. Reads the stored node row and the stored version row of the view's version;
// their read errors are returned.
[[nodiscard]] Result<store::tables::NodeRow> node_row(store::Connection& connection, const core::Id16& unit,
                                                      const client::chain::NodeView& view, bool trashed, bool corrupt,
                                                      std::uint32_t wrap_generation, const LinkEntries* entries);

// The unit's status as it stood when a pull allowed to run on a blocked unit began.
struct StatusAtStart {
  std::optional<std::string> detail;
  std::int64_t code = 0;
  std::int64_t highest_tamper_id = 0;
};

// What the writing transaction is given besides the load.
struct WriteInput {
  core::Id16 unit;
  std::string holder;           // this engine's lease holder label
  std::uint64_t known_seq = 0;  // the unit's known seq when the pull began
  std::map<core::Id16, store::PinRow> pins_at_start;
  bool full = false;  // the load replaces the unit as a whole
  std::optional<StatusAtStart> at_start;
  bool keep_lease = false;  // the caller goes on under the same lease
  // The pull's hold on the lease (unit_holds.h); without one the row is deleted as it stands.
  UnitHold* hold = nullptr;
};

// The written report, or the status that explains why nothing was written.
using WriteOutcome = std::variant<PullReport, model::FolderStatus>;

// What the writing transaction stores, made before it begins so that the write lock is held only to re-check
// and write: the link hashes, the version rows, the corrupt versions, the nodes to write (pointing into the
// load's view, which must stay where it is until the write), the encoded snapshot and folder record.
struct PreparedWrite {
  struct Node {
    const client::chain::NodeView* view = nullptr;
    bool trashed = false;
    std::uint32_t wrap_generation = 0;
    // The name key of the view's name; none when it is the name itself (most names), so it is not held twice.
    std::optional<std::string> name_key;
  };
  bool full = false;
  std::map<std::uint64_t, store::tables::Hash32> hashes;
  std::uint64_t new_links = 0;
  std::vector<store::tables::VersionRow> versions;  // ascending (node id, seq)
  std::vector<model::ItemId> corrupt;         // of the new versions, in entry order
  std::set<core::Id16> newest_unreadable;     // nodes whose newest version did not open
  std::vector<Node> nodes;                    // in writing order
  std::vector<std::uint8_t> snapshot;
  std::string info_json;
};

// The page cache of the connection while it writes `prepared`. A write whose rows alone would fill the
// connection's usual cache (32 MiB, sized for reading folders of tens of thousands of items) evicts everything
// cached before it anyway, and the pages it fills only serve its own inserts: such a write runs with a cache of
// kWriteCacheKib (what does not fit goes on to the log as usual, and every row is written as before), and the
// usual size comes back when the guard is dropped, so the reads after it fill the cache again as they go. A
// smaller write keeps the cache as it is. The cache's size is only tuning: a PRAGMA that fails leaves it as it
// was and the write goes on.
class WriteCache {
 public:
  static constexpr int kUsualKib = store::kPageCacheKib;
  static constexpr int kWriteCacheKib = 8192;

  WriteCache(store::Connection& connection, const PreparedWrite& prepared);
  ~WriteCache();
  WriteCache(const WriteCache&) = delete;
  WriteCache& operator=(const WriteCache&) = delete;

  // Whether the write of `prepared` is one to run with the smaller cache.
  static bool large(const PreparedWrite& prepared);

 private:
  store::Connection& connection_;
  bool shrunk_ = false;
};

// Prepares the write of `loaded` (with `full` as the write's input will have it). Each link's payload is decoded
// once and released, its bytes moved into the rows; the links keep their seqs and hashes.
[[nodiscard]] PreparedWrite prepare_write(client::chain::Loaded& loaded, const core::Id16& unit, bool full);

// The body of the pull's writing transaction (BEGIN IMMEDIATE; the caller commits on a value, a status too, and
// rolls back on an error). First it re-checks, in this order, that the lease is still held at `now_ms`, the row
// exists (else NotFound), the status and tamper log are as they were (with `at_start`) or no tamper report and
// no block arrived (without), the known seq is unchanged, and no pin of `pins` changed in the store; a failed
// re-check writes nothing and gives Paused(busy), or the row's status after a new tamper report. Of the row kinds
// the unit holds none of (node, version, trash-removal rows: a first pull), it looks up none. Then it stores
// the link hashes, versions, purge marks, node rows with their feed rows and trash removals, the folders row
// and the pins, and releases the lease unless `keep_lease`.
[[nodiscard]] Result<WriteOutcome> write_loaded(store::WriteTx& tx, std::int64_t now_ms, const WriteInput& input,
                                                const client::PinMap& pins, const client::chain::Loaded& loaded,
                                                const EventSink& events);
// The same over rows prepared before the transaction began. Once the version rows are stored, their sealed
// metadata and chunk ids are released (the node rows after them need only their wrapped keys), so the pages the
// rest of the write fills reuse that memory: `prepared` is spent, whatever the outcome, and is not written again.
// Requires: `prepared` was made from `loaded` with `input.full`.
[[nodiscard]] Result<WriteOutcome> write_loaded(store::WriteTx& tx, std::int64_t now_ms, const WriteInput& input,
                                                const client::PinMap& pins, const client::chain::Loaded& loaded,
                                                PreparedWrite& prepared, const EventSink& events);

}  // namespace kestrove::sync::engine
