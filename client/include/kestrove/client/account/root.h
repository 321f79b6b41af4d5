// The account root: the one unit every account owns and never shares, with its top folder "Kestrove". The last
// stage of every login and enrolment makes sure the server has it, this device writes in it and the profile
// remembers it, then saves the profile. The folder actions use the same checks when they need the root or are
// about to write to a unit.
//
// A root candidate is a listed unit marked as root and owned by this account. The root is created only when the
// server lists no candidate and the profile remembers none; a remembered root that the server stops listing is
// never replaced, and a candidate is taken only when its chain shows it was never anyone else's.
//
// Plain functions over the caller's values; they block on the network.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/account/failure.h"
#include "kestrove/client/account/login.h"
#include "kestrove/client/api/api.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/chain/commit.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/io.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/unlock.h"

namespace kestrove::client::account::login {

inline constexpr std::string_view kRootFolderName = "Kestrove";
inline constexpr std::string_view kTextRootGone = "De server toont je wortelmap niet meer; er is niets gewijzigd.";
inline constexpr std::string_view kTextOtherRoot =
    "De server toont een andere wortelmap dan je eerder zag; er is niets gewijzigd.";
inline constexpr std::string_view kTextNoRootYet = "Er is nog geen wortelmap; log opnieuw in met `kestrove login`.";
inline constexpr std::string_view kTextManyRoots = "De server toont meer dan een wortelmap.";
inline constexpr std::string_view kTextRootNotOwn =
    "De server biedt als wortelmap een map aan die niet alleen van jou is (geweest); er is niets gewijzigd.";
inline constexpr std::string_view kTextNotMember = "Je bent geen lid (meer) van deze map.";

// The root's id, with its view when it was loaded to find it.
struct RootFound {
  core::Id16 id;
  std::optional<chain::FolderView> view;
};

// Whether `summary` is a root candidate of account `user`.
bool is_root_candidate(const api::FolderSummary& summary, const core::Id16& user);

// Finds the root among `folders`: the remembered one (every candidate must be it, and it must be listed), or
// the only candidate, loaded and checked with check_root_candidate and then remembered in `keys`.
[[nodiscard]] ClientResult<RootFound> root_folder(chain::WriteContext& context, Unlocked& keys,
                                                  const std::vector<api::FolderSummary>& folders);
// The unit has exactly one member, this account, which is also its owner, and its chain never held a membership
// change of kind 2.
[[nodiscard]] ClientResult<void> check_root_candidate(const chain::FolderView& view, const core::Id16& user);
// Registers this device as a writer of the unit when it is not one yet (and reloads `view`); refuses a unit where
// this account is no member or only reads.
// The message "Dit apparaat is nu schrijver in …" goes to the context's Io::out.
[[nodiscard]] ClientResult<void> ensure_writer(chain::WriteContext& context, chain::FolderView& view, Unlocked& keys);
// Refuses writing to a unit whose key must first be rotated.
[[nodiscard]] ClientResult<void> check_rotation(const chain::FolderView& view);

// Gives `api` the profile store, makes sure of the root, saves the profile (whether or not that succeeded, so
// that tokens refreshed and a root learnt meanwhile are kept) and gives the login's result.
[[nodiscard]] Result<LoggedIn> root_and_save(api::Api& api, const std::filesystem::path& home, Profile profile,
                                             Unlocked keys, const Confirm& confirm, Io& io, bool new_device,
                                             const Environment& env);

}  // namespace kestrove::client::account::login
