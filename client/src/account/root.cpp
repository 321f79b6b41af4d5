#include "kestrove/client/account/root.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kestrove/client/api/direct_api.h"
#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/profile_store.h"
#include "account/shared_internal.h"

namespace kestrove::client::account::login {
namespace {

ClientResult<chain::FolderView> load(chain::WriteContext& context, Unlocked& keys, const core::Id16& unit) {
  chain::FolderApiSource source(context.api);
  return chain::load_folder(source, keys, context.io, unit, context.confirm);
}

// Makes sure the account has its root and this device writes in it; remembers the root in `keys`.
ClientResult<void> ensure_root(chain::WriteContext& context, Unlocked& keys) {
  auto listed = context.api.list_folders();
  if (!listed) return std::unexpected(ClientError::from(listed.error()));
  const bool any_candidate = std::ranges::any_of(
      *listed, [&](const auto& summary) { return chain::is_root_candidate(summary, keys.user_id); });
  if (!any_candidate) {
    // A root the server stopped listing is never replaced: that would hide the old one's content.
    if (keys.secrets.root_folder) return std::unexpected(ClientError::integrity(std::string(chain::kRootGone)));
    const auto unit = core::Id16::random(context.random);
    auto created = chain::genesis::create_unit_with_id(context, keys, chain::kRootFolderName, unit, /*root=*/true);
    if (!created) return std::unexpected(std::move(created.error()));
    keys.secrets.root_folder = unit;
    return {};
  }
  auto found = chain::root_folder(context, keys, *listed);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->view) {
    auto loaded = load(context, keys, found->id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    found->view.emplace(std::move(*loaded));
  }
  chain::FolderView& view = *found->view;
  if (auto writer = chain::ensure_writer(context, view, keys); !writer) return writer;
  if (view.root_node) return {};
  auto entry = chain::genesis::new_folder_entry(context, {}, chain::kRootFolderName, found->id, std::nullopt);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto rotation = chain::check_rotation(view); !rotation) return rotation;
  std::vector<chain::PendingEntry> entries;
  entries.push_back(std::move(*entry));
  auto committed = chain::commit::commit(context, view, keys, std::move(entries), {});
  if (!committed) return std::unexpected(std::move(committed.error()));
  auto reloaded = load(context, keys, found->id);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  return {};
}

// The last save of a login: under the profile lock (waited for as every login wait), only over this login's own
// profile (one removed or replaced meanwhile stays as it is), merged with what the disk learnt meanwhile.
Result<void> save_settled(ProfileStore& store, Secrets& secrets, const Environment& env) {
  auto lock = lock_profile(store.home(), env);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto on_disk = Profile::load(store.home());
  if (!on_disk) return std::unexpected(Failure::storage(std::move(on_disk.error())));
  if (auto same = same_login(*on_disk, store.profile()); !same) return same;
  if (auto merged = store.merge_from_disk(secrets); !merged) {
    return std::unexpected(Failure::storage(std::move(merged.error())));
  }
  if (auto written = store.save_locked(secrets); !written) {
    return std::unexpected(Failure::storage(std::move(written.error())));
  }
  return {};
}

}  // namespace

Result<LoggedIn> root_and_save(api::Api& api, const std::filesystem::path& home, Profile profile, Unlocked keys,
                               const Confirm& confirm, Io& io, bool new_device, const Environment& env) {
  // A login never re-pins changed keys of other members on its own: the trust switch stays off.
  keys.trust_new_key = false;
  std::string email = profile.email;
  const auto* kek = keys.profile_kek();
  // Every login path opens its keys with the password's key; keys without one could not seal the profile.
  if (kek == nullptr) {
    return std::unexpected(
        Failure::storage(ClientError::local_io("Kon het profiel niet wegschrijven.", core::IoKind::Other)));
  }
  ProfileStore store(home, std::move(profile), kek->clone(), *env.random);

  api::DirectApi folders(api);
  chain::WriteContext context{folders, io, confirm, *env.random, [&env] { return env.now(); }};
  auto root = ensure_root(context, keys);
  // Saved whether or not the root is settled: tokens refreshed and a root learnt meanwhile must survive.
  auto saved = save_settled(store, keys.secrets, env);
  if (!root) return std::unexpected(Failure::from(std::move(root.error())));
  if (!saved) return std::unexpected(std::move(saved.error()));
  return LoggedIn{std::move(email), keys.user_id, keys.writer_id, kek->clone(), new_device};
}

}  // namespace kestrove::client::account::login
