// The account root as the folder actions and the login see it: the one unit every account owns and never
// shares, with its top folder "Kestrove". Finding it among the listed units, checking a candidate, making sure
// this device writes in a unit, and refusing to write where the key must first be rotated.
//
// A root candidate is a listed unit marked as root and owned by this account. A remembered root that the server
// stops listing is never replaced, and a candidate is taken only when its chain shows it was never anyone
// else's.
//
// Plain functions over the caller's values; they block on the network.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/id16.h"

namespace kestrove::client::chain {

inline constexpr std::string_view kRootFolderName = "Kestrove";
inline constexpr std::string_view kRootGone = "De server toont je wortelmap niet meer; er is niets gewijzigd.";
inline constexpr std::string_view kOtherRoot =
    "De server toont een andere wortelmap dan je eerder zag; er is niets gewijzigd.";
inline constexpr std::string_view kNoRootYet = "Er is nog geen wortelmap; log opnieuw in met `kestrove login`.";
inline constexpr std::string_view kManyRoots = "De server toont meer dan een wortelmap.";
inline constexpr std::string_view kRootNotOwn =
    "De server biedt als wortelmap een map aan die niet alleen van jou is (geweest); er is niets gewijzigd.";

// The root's id, with its view when it was loaded to find it.
struct RootFound {
  core::Id16 id;
  std::optional<FolderView> view;
};

// Whether `summary` is a root candidate of account `user`.
bool is_root_candidate(const api::FolderSummary& summary, const core::Id16& user);

// Finds the root among `folders`: the remembered one (every candidate must be it, and it must be listed), or
// the only candidate, loaded and checked with check_root_candidate and then remembered in `keys`.
[[nodiscard]] ClientResult<RootFound> root_folder(WriteContext& context, Unlocked& keys,
                                                  const std::vector<api::FolderSummary>& folders);
// The unit has exactly one member, this account, which is also its owner, and its chain never held a membership
// change of kind 2.
[[nodiscard]] ClientResult<void> check_root_candidate(const FolderView& view, const core::Id16& user);
// Registers this device as a writer of the unit when it is not one yet (and reloads `view`); refuses a unit where
// this account is no member or only reads.
// The message "Dit apparaat is nu schrijver in …" goes to the context's Io::out.
[[nodiscard]] ClientResult<void> ensure_writer(WriteContext& context, FolderView& view, Unlocked& keys);
// Refuses writing to a unit whose key must first be rotated.
[[nodiscard]] ClientResult<void> check_rotation(const FolderView& view);

}  // namespace kestrove::client::chain
