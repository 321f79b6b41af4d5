// Where a push may put an item, and what must wait. A create that failed, or a folder create that was cancelled,
// leaves its node unplaced: everything queued under it (directly or through further unplaced creates) cannot be
// offered until the local state changes. The rest answers under which parent and name an item lands.
//
// Pure functions over the unit's view of the last pull, its remap and outbox rows; safe from any thread.
// Names are looked up through an index by (parent, name key) built once per call.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conflict/conflict.h"

namespace kestrove::sync::engine::push {

// The op ids of `rows` (in op id order) that wait on a node of `unplaced`, followed to any depth. Committing rows
// and rows without parent never wait.
std::set<std::int64_t> waiting_on_unplaced(const std::set<core::Id16>& unplaced,
                                           const std::vector<outbox::OutboxRow>& rows,
                                           const conflict::FolderView& view, const conflict::Remap& remap);

// The placement when it names a folder, else the view's root.
std::optional<core::Id16> parent_for(const conflict::FolderView& view, const conflict::Remap& remap,
                                     const std::set<core::Id16>& keep, const std::set<core::Id16>& root_set,
                                     const std::optional<core::Id16>& parent);

// The live node (lowest id first) holding `name` under `parent`, compared by name key; never `parent` itself.
std::optional<core::Id16> occupant(const conflict::FolderView& view, const core::Id16& parent,
                                   std::string_view name);

// `name` when free under `parent`, else the first free conflict name (n from 1 to 100 000), else `name`.
std::string free_name_under(const conflict::FolderView& view, const core::Id16& parent, std::string_view name,
                            std::string_view device_label, std::string_view date_label);

}  // namespace kestrove::sync::engine::push
