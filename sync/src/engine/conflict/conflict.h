// Conflict resolution of one push round: before anything is uploaded, every claimed outbox operation of one unit
// is decided against the unit's tree as the last pull left it (its FolderView). The outcome per operation is a
// Resolution; the id remap the caller lends is extended with recreated, copied and merged ids.
//
// Pure computation over values in memory: no store, no network, no clock (the date label is passed in). One call
// owns its working set (conflict_batch.h) and runs on one thread. It never fails: every operation gets a decision.
//
// Names are looked up through an index by (parent, name key) built once per call from the live nodes, so a batch
// costs about operations + nodes rather than operations × nodes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrove/client/chain/view.h"
#include "kestrove/core/id16.h"

#include "store/model/outbox_row.h"

namespace kestrove::sync::engine::conflict {

using client::chain::FolderView;
using client::chain::NodeView;
using outbox::OutboxRow;

// Old node id to the id it continues as. apply() follows the chain for at most 64 steps; an entry mapping an id
// to itself ends the walk.
struct Remap {
  std::map<core::Id16, core::Id16> map;

  core::Id16 apply(const core::Id16& id) const;
  void set(const core::Id16& from, const core::Id16& to) { map[from] = to; }
};

// One decision. The variant names are the labels the logs use.
struct Apply {
  friend bool operator==(const Apply&, const Apply&) = default;
};
struct ApplyMerged {
  std::vector<std::uint8_t> name;
  core::Id16 parent;
  friend bool operator==(const ApplyMerged&, const ApplyMerged&) = default;
};
struct ConflictCopy {
  std::string name;
  friend bool operator==(const ConflictCopy&, const ConflictCopy&) = default;
};
struct RemoteWins {
  std::string reason;
  std::string op_name;
  std::string server_name;
  friend bool operator==(const RemoteWins&, const RemoteWins&) = default;
};
struct MergeInto {
  core::Id16 folder;
  friend bool operator==(const MergeInto&, const MergeInto&) = default;
};
struct Recreate {
  friend bool operator==(const Recreate&, const Recreate&) = default;
};
struct Drop {
  friend bool operator==(const Drop&, const Drop&) = default;
};
using Resolution = std::variant<Apply, ApplyMerged, ConflictCopy, RemoteWins, MergeInto, Recreate, Drop>;

// "apply", "apply_merged", "conflict_copy", "remote_wins", "merge_into", "recreate", "drop".
std::string_view label(const Resolution& resolution);

// This device's identity and the batch's operations that belong to a move between units.
struct ResolveContext {
  core::Id16 account;
  core::Id16 writer;
  std::set<std::int64_t> moved_ops;
};

struct Resolved {
  std::vector<std::pair<std::int64_t, Resolution>> resolutions;  // processing order
  std::set<std::int64_t> successors;
  std::map<std::int64_t, core::Id16> effective;
};

// Decides every operation of `ops` (any order) against `view`; extends `remap`.
Resolved resolve_batch(const FolderView& view, const std::vector<OutboxRow>& ops, Remap& remap,
                       std::string_view device_label, std::string_view date_label,
                       const std::optional<ResolveContext>& context);

// The text a dropped operation of `kind` settles with.
std::string_view drop_reason(outbox::OpKind kind);

// Node id of every create (and, for placers, restore) to its index in `ops`; the later operation wins.
std::map<core::Id16, std::size_t> creators(const std::vector<OutboxRow>& ops);
std::map<core::Id16, std::size_t> placers(const std::vector<OutboxRow>& ops);

// The folder an item lands in: none without parent; the remapped parent when kept; the root when it is in the
// root set; the parent when it is a live plain folder; else the root.
std::optional<core::Id16> placement(const FolderView& view, const Remap& remap, const std::set<core::Id16>& keep,
                                    const std::set<core::Id16>& root_set, const std::optional<core::Id16>& parent);

// The id a recreated or copied node gets: derived from the unit, the node and the operation, a version-4 UUID.
core::Id16 recreated_id(const core::Id16& unit, const core::Id16& node, std::int64_t op_id);

// The newest trash entry of `node` (greatest version, the later one on ties), or none.
const NodeView* newest_trash(const FolderView& view, const core::Id16& node);
bool restores_plain_folder(const FolderView& view, const core::Id16& node);
// Live, or with an entry in the trash list.
bool known(const FolderView& view, const core::Id16& node);
bool is_plain_folder(const NodeView& node);
// Bytes as UTF-8 text, each invalid sequence as U+FFFD.
std::string lossy(const std::vector<std::uint8_t>& bytes);

}  // namespace kestrove::sync::engine::conflict
