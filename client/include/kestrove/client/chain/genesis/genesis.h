// Creating a unit: its first key ring, the genesis link of its chain and the owner's grant of the folder key,
// sent as one creation request under an id the caller chose; then the unit's root folder node with its name.
// Also the pending entry and the metadata of a new folder node, which other writers of folders use.
//
// Nothing reaches the server before the creation request. A unit whose naming failed exists without a root;
// name_unit_root adds it later and leaves a unit that has one as it is, so naming can simply be repeated.
//
// Blocking calls; the account is borrowed mutably (the loads and the commit record the unit's known head).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/node.h"
#include "kestrove/core/random.h"

namespace kestrove::client::chain::genesis {

inline constexpr std::string_view kUnitMismatch = "De server bevestigde een andere map dan aangemaakt.";

// Creates the unit `unit` (the account's own root unit when `root`), names its root folder `name` and returns
// its first view. The server must confirm exactly this unit at the genesis, else Integrity kUnitMismatch and
// nothing more is done.
[[nodiscard]] ClientResult<FolderView> create_unit_with_id(WriteContext& context, Unlocked& unlocked,
                                                           std::string_view name, const core::Id16& unit, bool root);

// Loads the unit and, when it has no root node yet, commits one named `name` and loads it again.
[[nodiscard]] ClientResult<FolderView> name_unit_root(WriteContext& context, Unlocked& unlocked, std::string_view name,
                                                      const core::Id16& unit);

// A new folder node under `parent` (none: the root) with a random id and key; its empty block is uploaded.
[[nodiscard]] ClientResult<PendingEntry> new_folder_entry(WriteContext& context, core::Bytes extra,
                                                          std::string_view name, const core::Id16& unit,
                                                          std::optional<core::Id16> parent);

// The metadata of a new folder node, modified at `modified_ms`.
core::NodeMeta folder_meta(std::string_view name, std::optional<core::Id16> parent, core::Bytes extra,
                           std::uint64_t modified_ms);

}  // namespace kestrove::client::chain::genesis
