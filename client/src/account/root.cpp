#include "kestrove/client/account/root.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kestrove/client/api/direct_api.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/profile_store.h"

namespace kestrove::client::account::login {
namespace {

ClientResult<chain::FolderView> load(api::FolderApi& folders, Unlocked& keys, Io& io, const core::Id16& unit,
                                     const Confirm& confirm) {
  chain::FolderApiSource source(folders);
  return chain::load_folder(source, keys, io, unit, confirm);
}

}  // namespace

bool is_root_candidate(const api::FolderSummary& summary, const core::Id16& user) {
  return summary.is_root && summary.owner_id == user;
}

ClientResult<RootFound> root_folder(api::Api& api, Unlocked& keys, const std::vector<api::FolderSummary>& folders,
                                    const Confirm& confirm, Io& io) {
  std::vector<const api::FolderSummary*> candidates;
  for (const auto& summary : folders) {
    if (is_root_candidate(summary, keys.user_id)) candidates.push_back(&summary);
  }
  if (const auto remembered = keys.secrets.root_folder) {
    const bool all_remembered =
        std::ranges::all_of(candidates, [&](const auto* candidate) { return candidate->folder_id == *remembered; });
    const bool listed =
        std::ranges::any_of(folders, [&](const auto& summary) { return summary.folder_id == *remembered; });
    if (!all_remembered || !listed) return std::unexpected(ClientError::integrity(std::string(kTextOtherRoot)));
    return RootFound{*remembered, std::nullopt};
  }
  if (candidates.empty()) return std::unexpected(ClientError::user(std::string(kTextNoRootYet)));
  if (candidates.size() > 1) return std::unexpected(ClientError::integrity(std::string(kTextManyRoots)));
  const core::Id16 unit = candidates.front()->folder_id;
  api::DirectApi direct(api);
  auto view = load(direct, keys, io, unit, confirm);
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto checked = check_root_candidate(*view, keys.user_id); !checked)
    return std::unexpected(std::move(checked.error()));
  keys.secrets.root_folder = unit;
  return RootFound{unit, std::move(*view)};
}

ClientResult<void> check_root_candidate(const chain::FolderView& view, const core::Id16& user) {
  const auto& members = view.state.members;
  const bool alone = members.size() == 1 && members.begin()->first == user;
  const bool owned = view.state.owner == user;
  if (!alone || !owned || view.ever_shared) {
    return std::unexpected(ClientError::integrity(std::string(kTextRootNotOwn)));
  }
  return {};
}

ClientResult<void> check_rotation(const chain::FolderView& view) {
  if (!view.info.rotation_required) return {};
  return std::unexpected(ClientError::user(
      "In " + io::sanitize(view.name()) +
      " is toegang ingetrokken; er kan pas weer geschreven worden als de eigenaar de sleutel vernieuwt (`kestrove "
      "share writers` of `kestrove share rotate <pad>`). Er is niets geüpload."));
}

Result<LoggedIn> root_and_save(api::Api& api, const std::filesystem::path& home, Profile profile, Unlocked keys,
                               const Confirm& /*confirm*/, Io& /*io*/, bool new_device, const Environment& env) {
  // A login never re-pins changed keys of other members on its own: the trust switch stays off.
  keys.trust_new_key = false;
  std::string email = profile.email;
  const auto* kek = keys.profile_kek();
  api = api::Api::with_store(std::move(api), ProfileStore(home, std::move(profile), kek->clone(), *env.random));
  auto saved = api.store()->save_merged(keys.secrets);
  if (!saved) return std::unexpected(Failure::storage(std::move(saved.error())));
  return LoggedIn{std::move(email), keys.user_id, keys.writer_id, kek->clone(), new_device};
}

}  // namespace kestrove::client::account::login
