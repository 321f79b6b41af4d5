/*
 * Settles which folder is the user's root and gets a folder ready for writing. The first time, the
 * folder listing supplies one candidate, which is loaded, checked to be the user's own and
 * unshared, and then remembered in the unlocked secrets. Later calls hold the listing against that
 * remembered id. The other functions work on a loaded view: one registers this device as a writer
 * when needed, the other refuses while a key rotation is due.
 */
#include "kestrove/client/chain/root.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/io.h"

namespace kestrove::client::chain {
namespace {

ClientResult<FolderView> load(WriteContext& context, Unlocked& keys, const core::Id16& unit) {
  FolderApiSource source(context.api);
  return load_folder(source, keys, context.io, unit, context.confirm);
}

}  // namespace

// Both facts come from the listing, so a match is no more than a candidate until
// check_root_candidate has looked at the loaded folder.
bool is_root_candidate(const api::FolderSummary& summary, const core::Id16& user) {
  return summary.is_root && summary.owner_id == user;
}

ClientResult<RootFound> root_folder(WriteContext& context, Unlocked& keys,
                                    const std::vector<api::FolderSummary>& folders) {
  std::vector<const api::FolderSummary*> candidates;
  for (const auto& summary : folders) {
    if (is_root_candidate(summary, keys.user_id)) candidates.push_back(&summary);
  }
  if (const auto remembered = keys.secrets.root_folder) {
    // This is also true when there are no candidates, which is why the id must be listed as well.
    // With R remembered, a listing that flags R and S as own roots fails here, and one that lacks
    // R fails on the next test.
    const bool all_remembered =
        std::ranges::all_of(candidates, [&](const auto* candidate) { return candidate->folder_id == *remembered; });
    const bool listed =
        std::ranges::any_of(folders, [&](const auto& summary) { return summary.folder_id == *remembered; });
    if (!all_remembered || !listed) return std::unexpected(ClientError::integrity(std::string(kOtherRoot)));
    // No folder was loaded on this path, so the result carries no view and a caller that needs one
    // loads it.
    return RootFound{*remembered, std::nullopt};
  }
  if (candidates.empty()) return std::unexpected(ClientError::user(std::string(kNoRootYet)));
  if (candidates.size() > 1) return std::unexpected(ClientError::integrity(std::string(kManyRoots)));
  const core::Id16 unit = candidates.front()->folder_id;
  auto view = load(context, keys, unit);
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto checked = check_root_candidate(*view, keys.user_id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Remembered only after the check passed; an earlier error leaves the field unset and the next
  // call starts from the listing again.
  keys.secrets.root_folder = unit;
  return RootFound{unit, std::move(*view)};
}

// The user must be the sole member and the owner. A folder that was shared once and has since lost
// its other members still fails, through ever_shared.
ClientResult<void> check_root_candidate(const FolderView& view, const core::Id16& user) {
  const auto& members = view.state.members;
  const bool alone = members.size() == 1 && members.begin()->first == user;
  const bool owned = view.state.owner == user;
  if (!alone || !owned || view.ever_shared) {
    return std::unexpected(ClientError::integrity(std::string(kRootNotOwn)));
  }
  return {};
}

// Replaces the caller's view when it has to register this device. A missing member and a viewer
// are turned away before anything is signed.
ClientResult<void> ensure_writer(WriteContext& context, FolderView& view, Unlocked& keys) {
  const std::string name = io::sanitize(view.name());
  const auto member = view.state.members.find(keys.user_id);
  if (member == view.state.members.end()) return std::unexpected(ClientError::lost_membership(std::string(kNotMember)));
  if (member->second == core::Role::Viewer) {
    return std::unexpected(ClientError::user("Je kunt in " + name + " alleen lezen."));
  }
  // Writers are pairs of user and device, so a member whose other device already writes still has
  // to register this one.
  if (view.state.writers.contains({keys.user_id, keys.writer_id})) return {};
  auto committed = membership::commit_membership(context, view, keys, membership::self_register_payload);
  if (!committed) return std::unexpected(std::move(committed.error()));
  auto reloaded = load(context, keys, view.folder_id);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  // The registration changed the chain, so the caller continues on a fresh view. If the reload
  // fails, the error is returned although the registration has been committed.
  view = std::move(*reloaded);
  context.io.out("Dit apparaat is nu schrijver in " + name + ".");
  return {};
}

ClientResult<void> check_rotation(const FolderView& view) {
  if (!view.info.rotation_required) return {};
  return std::unexpected(ClientError::user(
      "In " + io::sanitize(view.name()) +
      " is toegang ingetrokken; er kan pas weer geschreven worden als de eigenaar de sleutel vernieuwt (`kestrove "
      "share writers` of `kestrove share rotate <pad>`). Er is niets geüpload."));
}

}  // namespace kestrove::client::chain
