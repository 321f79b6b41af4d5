// The working set of one conflict resolution call: names handed out per folder, live nodes that no longer hold
// their name, folders gone or new, where the batch placed what it creates or moves, and per operation the node it
// finally acted on. It also answers the questions every decision asks (who holds a name, is it free, where may an
// item land, were the server's changes since a base all this device's own, how deep is a node).
//
// Lives for one call; reads the view and never changes it; changes only the caller's remap. One thread.
// Invariant: name_index_ lists, per (parent, name key), the live nodes with that parent and name, in ascending id
// order; it is built once from the view, so a name lookup costs a map search, not a walk over every node.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/conflict/conflict.h"

namespace kestrove::sync::engine::conflict {

using Hash32 = outbox::Hash32;

// A name held by a node: a live node's (Occupant) or one this batch handed out (Claim).
struct Claim {
  std::optional<core::Id16> node;
  bool is_folder = false;
  bool plain_folder = false;
  std::optional<Hash32> content_hash;
};
using Occupant = Claim;

struct Touched {
  core::Id16 node;
  std::optional<core::Id16> parent;
};

class Batch {
 public:
  // Requires: `ops` is in op_id order and outlives the Batch, as do `view` and `remap`.
  Batch(const FolderView& view, const std::vector<OutboxRow>& ops, Remap& remap, std::string_view device_label,
        std::string_view date_label, const std::optional<ResolveContext>& context);

  void claim(const core::Id16& parent, std::string_view name, const Claim& claim);
  void unclaim(const core::Id16& node);
  std::vector<Occupant> occupants(const core::Id16& parent, const std::string& key,
                                  const std::optional<core::Id16>& excepted) const;
  bool is_free(const core::Id16& parent, std::string_view name, const std::optional<core::Id16>& excepted) const;
  Resolution conflict_copy(const core::Id16& parent, std::string_view name, const core::Id16& node, bool folder,
                           const std::optional<Hash32>& content_hash);
  // Every version after the operation's base is this device's own (never so for an operation of a move).
  bool only_mine_since_base(const OutboxRow& op, const core::Id16& node, std::uint64_t server_version) const;
  std::uint32_t depth(const core::Id16& node) const;
  void touch(std::size_t index, const core::Id16& node, const std::optional<core::Id16>& parent);
  void drop_created(const std::set<core::Id16>& nodes);
  Resolution modify_at(const OutboxRow& op, std::size_t index, std::uint32_t depth);

  // placement() with created_folders as keep set and deleted_folders as root set.
  std::optional<core::Id16> place(const std::optional<core::Id16>& parent) const;
  const NodeView* live(const core::Id16& id) const;

  const FolderView& view;
  Remap& remap;
  std::string device_label;
  std::string date_label;
  const std::optional<ResolveContext>& context;

  std::vector<std::optional<Touched>> touched;
  std::vector<bool> successor;
  std::map<std::pair<core::Id16, std::string>, Claim> claims;
  std::set<core::Id16> vacated;
  std::set<core::Id16> deleted;
  std::set<core::Id16> deleted_folders;
  std::set<core::Id16> created_folders;
  std::map<core::Id16, std::size_t> created;
  std::map<core::Id16, core::Id16> placed_under;

  // The view's children of `parent` (none: nullptr). The first call indexes the view's tree once.
  const std::vector<core::Id16>* children_of(const core::Id16& parent) const;

 private:
  // The ids under `parent` with this name key; a parent's names are keyed the first time one of them is asked
  // for, so that a batch that touches a few folders does not key every name of the unit.
  const std::vector<core::Id16>* named(const core::Id16& parent, const std::string& key) const;

  mutable std::optional<std::map<core::Id16, std::vector<core::Id16>>> children_;
  mutable std::map<core::Id16, std::map<std::string, std::vector<core::Id16>>> name_index_;
  // Which claim keys name each node, so unclaim() does not walk every claim.
  std::map<core::Id16, std::set<std::pair<core::Id16, std::string>>> claim_keys_;
};

}  // namespace kestrove::sync::engine::conflict
