// Rows of tables `nodes` and `versions`: per unit, one node row for every node of its tree (its current
// version, or for a node in the trash its last one, with the columns the device keeps beside it), and one
// version row for every version the unit's chain recorded.
//
// Whole rows are read and written through kNodeColumns and kVersionColumns, so column positions equal the
// records' field order. Invariants the writers keep:
// - upsert_node writes every column from the record (corrupt, policy, materialized and meta_version included):
//   a caller that keeps a local column reads the stored row first and copies it over.
// - name_key always equals names::name_key of the row's name; it is derived on every write, or taken from a
//   NameKey derived from the same name bytes before the write.
// - put_version never rewrites a stored version: only the marks of marks.h change its flags.
// Writes take the open WriteTx, reads a Connection; none opens a transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/store.h"
#include "store/model/codecs.h"

namespace kestrove::sync::store::tables {

inline constexpr const char* kNodeColumns =
    "folder_id, node_id, version, parent_id, name, kind, size, modified_ms, content_hash, flags, chunk_size, "
    "chunks, extra, mount, wrapped_node_key, wrap_generation, key_generation, appended, timestamp_ms, trashed, "
    "corrupt, policy, materialized, meta_version";

inline constexpr const char* kVersionColumns =
    "folder_id, node_id, seq, meta_blob, wrapped_node_key, wrap_generation, chunk_ids, appended, author, "
    "author_writer, timestamp_ms, purged, corrupt, content_corrupt";

// One block of a node's content: its id and its length in bytes.
struct Chunk {
  Hash32 id{};
  std::uint32_t length = 0;
  bool operator==(const Chunk&) const = default;
};

// Every column of `nodes` but name_key, in column order.
struct NodeRow {
  core::Id16 folder_id;
  core::Id16 node_id;
  std::uint64_t version = 0;
  std::optional<core::Id16> parent_id;
  std::vector<std::uint8_t> name;  // raw, as in the metadata; not necessarily UTF-8
  std::uint8_t kind = 1;           // 1 file, 2 folder
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  Hash32 content_hash{};
  std::uint32_t flags = 0;
  std::uint32_t chunk_size = 0;
  std::vector<Chunk> chunks;
  std::vector<std::uint8_t> extra;
  std::optional<core::Id16> mount;  // the unit this node mounts
  std::vector<std::uint8_t> wrapped_node_key;
  std::uint32_t wrap_generation = 0;
  std::uint32_t key_generation = 0;
  bool appended = false;
  std::int64_t timestamp_ms = 0;
  bool trashed = false;
  bool corrupt = false;
  std::optional<std::uint8_t> policy;  // 1 online only, 2 always local; none: inherited
  bool materialized = false;
  std::uint64_t meta_version = 0;

  bool operator==(const NodeRow&) const = default;
};

// Every column of `versions` but corrupt_unreported, in column order.
struct VersionRow {
  core::Id16 folder_id;
  core::Id16 node_id;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> meta_blob;
  std::vector<std::uint8_t> wrapped_node_key;
  std::uint32_t wrap_generation = 0;
  std::vector<Hash32> chunk_ids;
  bool appended = false;
  core::Id16 author;
  core::Id16 author_writer;
  std::int64_t timestamp_ms = 0;
  bool purged = false;
  bool corrupt = false;
  bool content_corrupt = false;

  bool operator==(const VersionRow&) const = default;
};

// A wrapped key of a node id held by another unit, with the node ids it may be wrapped under, to try in order.
struct KeyElsewhere {
  core::Id16 folder_id;
  std::vector<core::Id16> candidates;
  std::vector<std::uint8_t> wrapped_node_key;
  bool operator==(const KeyElsewhere&) const = default;
};

// Layout of nodes.chunks: per block, in order, the 32-byte id then the length as little-endian u32 (36 bytes).
// An empty list is an empty blob.
inline constexpr std::size_t kChunkEntrySize = 36;
std::vector<std::uint8_t> encode_chunks(std::span<const Chunk> chunks);
// Nothing when the length is not a multiple of 36; lengths are not checked against anything.
std::optional<std::vector<Chunk>> decode_chunks(std::span<const std::uint8_t> bytes);

[[nodiscard]] DbResult<NodeRow> node_from(const Statement& row);
[[nodiscard]] DbResult<VersionRow> version_from(const Statement& row);

[[nodiscard]] Result<std::optional<NodeRow>> get_node(Connection& connection, const core::Id16& unit,
                                                      const core::Id16& node);
// Refuses version, size or meta_version above 2^63 - 1 ("waarde buiten bereik") before anything runs.
[[nodiscard]] Result<void> upsert_node(WriteTx& tx, const NodeRow& row);
// One column of one node row: its own content policy code (none: inherited), or whether its content is on the
// disk. NotFound when no row changed.
[[nodiscard]] Result<void> set_node_policy(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                                           std::optional<std::int64_t> code);
[[nodiscard]] Result<void> set_node_materialized(WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                                                 bool present);
// Lists ascend by node id; one row that does not map fails the whole list.
[[nodiscard]] Result<std::vector<NodeRow>> nodes_in_folder(Connection& connection, const core::Id16& unit);
[[nodiscard]] Result<std::vector<NodeRow>> live_nodes_in_folder(Connection& connection, const core::Id16& unit);
// The unit's nodes that are mount points (trashed ones included), by node id: read through the mount index, not
// the unit's every row.
[[nodiscard]] Result<std::vector<NodeRow>> mount_nodes_in_folder(Connection& connection, const core::Id16& unit);
[[nodiscard]] Result<std::vector<NodeRow>> trashed_nodes_in_folder(Connection& connection, const core::Id16& unit);
// Untrashed children of `parent`, ordered by name_key, then node id. Nodes without a parent are nobody's child.
[[nodiscard]] Result<std::vector<NodeRow>> live_children(Connection& connection, const core::Id16& unit,
                                                         const core::Id16& parent);
// Removes every node of the unit not in `keep`, with its versions and its trash-removal row, and returns the
// removed ids in the order the database listed them. Outbox rows, remaps and the feed are left alone.
[[nodiscard]] Result<std::vector<core::Id16>> delete_nodes_except(WriteTx& tx, const core::Id16& unit,
                                                                  const std::set<core::Id16>& keep);
// The same with the nodes to keep named by `keep` (called once per stored node).
[[nodiscard]] Result<std::vector<core::Id16>> delete_nodes_not_kept(
    WriteTx& tx, const core::Id16& unit, const std::function<bool(const core::Id16&)>& keep);

// Refuses seq above 2^63 - 1 without touching the database.
[[nodiscard]] Result<std::optional<VersionRow>> get_version(Connection& connection, const core::Id16& unit,
                                                            const core::Id16& node, std::uint64_t seq);
// Inserts the row unless one with its key exists; a stored row stays exactly as it is, flags included.
[[nodiscard]] Result<void> put_version(WriteTx& tx, const VersionRow& row);
// Ascending seq.
[[nodiscard]] Result<std::vector<VersionRow>> versions_of(Connection& connection, const core::Id16& unit,
                                                          const core::Id16& node);

// True when the node id occurs in nodes, versions or outbox (any state, node_id only) of a unit other than
// `unit` and `second_unit`.
[[nodiscard]] Result<bool> id_in_other_unit(Connection& connection, const core::Id16& unit, const core::Id16& node,
                                            const std::optional<core::Id16>& second_unit);
// One entry per node row, version row and outbox row (with a wrapped key) of another unit naming the node id,
// in that order; candidates are the outbox row's effective_node_id when it is a 16-byte id, then the node id.
[[nodiscard]] Result<std::vector<KeyElsewhere>> keys_in_other_units(Connection& connection, const core::Id16& unit,
                                                                    const core::Id16& node);

// Whether the unit holds any node row, version row or trash-removal row at all: a write that finds it holds none
// of a kind (a unit's first pull) knows that every such row it would look up is absent without looking.
struct UnitRowsHeld {
  bool nodes = false;
  bool versions = false;
  bool trash_removals = false;
};
[[nodiscard]] Result<UnitRowsHeld> unit_rows_held(Connection& connection, const core::Id16& unit);

// A node name with its name_key, derived before a write transaction so that the write does not derive it while it
// holds the write lock. upsert_node takes the key only for a row whose name is these bytes; any other row's key
// is derived as always.
struct NameKey {
  std::string name;
  std::string key;
};
[[nodiscard]] NameKey name_key_of(std::span<const std::uint8_t> name);
// Writes `rows` as upsert_node one after the other would, several rows to a statement; `known` holds a NameKey
// (or none) per row, and a row past its end has its key derived.
[[nodiscard]] Result<void> upsert_nodes(WriteTx& tx, std::span<const NodeRow> rows,
                                        std::span<const NameKey* const> known);

}  // namespace kestrove::sync::store::tables
