// The sharing actions on one unit: share with a member, remove one, renew the unit's key, list the members.
// Each parses its ids before anything else, then runs its step in the unit frame (frame.h) over a fresh action
// context that asks nothing and drops every note.
#include <string>
#include <utility>
#include <vector>

#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/share/share.h"
#include "kestrove/client/chain/steps.h"
#include "kestrove/client/contacts.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/random.h"

#include "actions/frame.h"
#include "actions/steps.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {

using actions::Action;
using client::ClientError;
using client::ClientResult;
namespace chain = client::chain;

// Confirms the contact's key, adds the member and, for Edit only, certifies the contact's devices
// as writers. A fingerprint that does not match ends the step with NeedsConfirmation, which
// carries the real one, before the member is added.
CoreResult<void> SyncCore::share(std::string_view folder_id, std::string_view email, actions::Role role,
                                 std::string_view confirmed_fingerprint) {
  const auto unit = ids::parse_uuid(folder_id);
  if (!unit) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  // The step captures these texts by reference; they outlive it because in_unit returns only after
  // the step has run.
  const std::string address = client::contacts::normalize_email(email);
  const std::string fingerprint(confirmed_fingerprint);
  const actions::Step<void> step = [&](client::api::FolderApi& api, client::Unlocked& keys) -> ClientResult<void> {
    Action action(api, keys);
    auto& steps = action.steps;
    // Ownership comes before the contact lookup, so a caller who does not own the unit causes no
    // lookup and no change to the pins.
    if (auto owned = steps.require_shared_owner(*unit); !owned) return owned;
    auto contact = actions::confirm_contact_key(action, address, fingerprint);
    if (!contact) return std::unexpected(contact.error());
    // The address belongs to the user's own account. This is reached only with a matching
    // fingerprint; a wrong one for the own address gives NeedsConfirmation instead.
    if (!contact->accepted) {
      return std::unexpected(ClientError::refused(client::Refusal::ShareWithSelf, std::string(chain::kShareWithSelf)));
    }
    const auto& accepted = *contact->accepted;
    auto view = steps.view(*unit);
    if (!view) return std::unexpected(view.error());
    // Compared by user id, so another address of the same account is caught too. The role plays no
    // part: sharing with Edit to someone who is already a viewer is refused here, not turned into
    // a change of role.
    if (view->get().state.members.contains(contact->keys.user)) {
      return std::unexpected(
          ClientError::refused(client::Refusal::AlreadyMember, address + std::string(chain::kSuffixAlreadyMember)));
    }
    const auto chain_role = role == actions::Role::Edit ? core::Role::Editor : core::Role::Viewer;
    if (auto added = steps.add_member(*unit, contact->keys, chain_role); !added) {
      return std::unexpected(added.error());
    }
    if (role != actions::Role::Edit) return {};
    // Each device of an editor writes; a failure stops here, what was certified before it stays.
    for (const auto& device : accepted.devices) {
      auto fresh = steps.is_new_writer(*unit, device.cert);
      if (!fresh) return std::unexpected(fresh.error());
      // A device that already writes is skipped: of three devices with one known, two are
      // certified.
      if (!*fresh) continue;
      if (auto added = steps.add_writer(*unit, device.cert); !added) return std::unexpected(added.error());
    }
    return {};
  };
  return actions::in_unit(*state_, *unit, step);
}

// Checks ownership and membership, removes the member, then renews the key. If the renewal fails,
// its error is the result although the member is already gone, so a failure here does not mean
// that nothing changed.
CoreResult<void> SyncCore::unshare(std::string_view folder_id, std::string_view user_id) {
  const auto unit = ids::parse_uuid(folder_id);
  if (!unit) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  const auto user = ids::parse_uuid(user_id);
  if (!user) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  const actions::Step<void> step = [&](client::api::FolderApi& api, client::Unlocked& keys) -> ClientResult<void> {
    Action action(api, keys);
    auto& steps = action.steps;
    if (auto owned = steps.require_shared_owner(*unit); !owned) return owned;
    // Called for its error alone: an id the chain does not know ends the step before a removal is
    // tried.
    if (auto member = steps.chain_member(*unit, *user); !member) return std::unexpected(member.error());
    if (auto removed = steps.remove_member(*unit, *user); !removed) return removed;
    // The removal stands on its own; the new key keeps the removed account out of what comes after it.
    return steps.rotate_unit(*unit);
  };
  return actions::in_unit(*state_, *unit, step);
}

// The same renewal that ends unshare, without a removal before it.
CoreResult<void> SyncCore::rotate(std::string_view folder_id) {
  const auto unit = ids::parse_uuid(folder_id);
  if (!unit) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  const actions::Step<void> step = [&](client::api::FolderApi& api, client::Unlocked& keys) -> ClientResult<void> {
    Action action(api, keys);
    if (auto owned = action.steps.require_shared_owner(*unit); !owned) return owned;
    return action.steps.rotate_unit(*unit);
  };
  return actions::in_unit(*state_, *unit, step);
}

// Makes no ownership check of its own, unlike the actions that change the unit. Listing still goes
// through in_unit, so it takes the unit's lease like they do.
CoreResult<std::vector<actions::CoreMember>> SyncCore::members(std::string_view folder_id) {
  const auto unit = ids::parse_uuid(folder_id);
  if (!unit) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  const actions::Step<std::vector<chain::share::Member>> step =
      [&](client::api::FolderApi& api, client::Unlocked& keys) {
        // New for each run, so the list does not rest on views kept from an earlier action.
        chain::Views views;
        return chain::share::members(
            chain::share::ActionParts{api, keys, views, core::system_random(), actions::action_clock()}, *unit);
      };
  auto listed = actions::in_unit(*state_, *unit, step);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<actions::CoreMember> out;
  out.reserve(listed->size());
  for (auto& member : *listed) {
    // Any role but View becomes Edit, so the owner flag, not the role, tells an owner from an
    // editor.
    out.push_back(actions::CoreMember{
        ids::unit_id_text(member.user_id), std::move(member.email),
        member.role == chain::share::MemberRole::View ? actions::Role::View : actions::Role::Edit, member.owner,
        std::move(member.fingerprint), member.verified, member.pseudo, std::move(member.listed_email), member.me,
        member.deleted});
  }
  return out;
}

}  // namespace kestrove::coreapi::engine
