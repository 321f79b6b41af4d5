// Handing a unit's ownership to one of its editors.
#include <string>
#include <utility>
#include <vector>

#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/share/share.h"
#include "kestrove/client/chain/trust.h"
#include "kestrove/client/contacts.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/link.h"

#include "chain/share/quiet_action.h"

namespace kestrove::client::chain {

// Gives the new owner a readable copy of each live link's keys: every copy is opened, sealed for
// the new keys and uploaded. The old copies are returned so the caller can put them back if the
// handover fails. When an entry fails here, the ones already replaced are restored first; a
// failure on the third live link restores the first two.
ClientResult<std::vector<OwnerCopyRestore>> Steps::reseal_for_new_owner(const core::Id16& unit,
                                                                        const core::AccountPublicKeys& new_owner) {
  auto listed = context_.api.links(unit);
  if (!listed) return std::unexpected(ClientError::from(listed.error()));
  std::vector<OwnerCopyRestore> replaced;
  const auto undo = [&](ClientError error) -> ClientResult<std::vector<OwnerCopyRestore>> {
    restore_owner_copies(unit, replaced);
    return std::unexpected(std::move(error));
  };
  for (const auto& entry : *listed) {
    if (entry.revoked) continue;
    auto opened = open_copy(unit, entry);
    if (!opened) return undo(opened.error());
    auto sealed = core::link::seal_link_owner_copy_with(new_owner, unit, entry.link_id, opened->link_key,
                                                        opened->wrap_key, context_.random);
    if (!sealed) return undo(ClientError::from(sealed.error()));
    api::LinkUpdate update;
    update.owner_copy = *std::move(sealed);
    if (auto sent = context_.api.update_link(unit, entry.link_id, update); !sent) {
      return undo(ClientError::from(sent.error()));
    }
    // Recorded only after the server took the update, so undo touches just the links whose copy
    // was replaced.
    replaced.push_back(OwnerCopyRestore{entry.link_id, entry.owner_copy});
  }
  return replaced;
}

namespace share {
namespace {

using Action = QuietAction;

// The keys of the member as the pinned address now gives them, and its devices; or why not.
struct NewOwner {
  // These come from the accepted pin. They carry their own user id, which transfer compares with
  // the member before using them.
  core::AccountPublicKeys keys;
  std::vector<contacts::DeviceCert> devices;
};

// Looks the member up again by the pinned address, so that the keys and devices are current. It
// changes nothing in the chain, but contacts::accept works on the caller's unlocked account.
ClientResult<NewOwner> confirmed_new_owner(Action& action, const core::Id16& member) {
  Unlocked& me = action.steps.unlocked();
  const auto pin = me.secrets.pins.find(member);
  // A confirmed pin without an address is not enough, because the lookup below goes by address.
  if (pin == me.secrets.pins.end() || !pin->second.confirmed || !pin->second.email) {
    // Nothing to ask the server: the user first compares the fingerprint of the keys this account trusts.
    const auto keys = membership::trusted_keys(me, member);
    if (!keys) return std::unexpected(ClientError::integrity(std::string(kNoTrustedKey)));
    return std::unexpected(ClientError::needs_confirmation(fingerprint_of(*keys), std::nullopt, member, false));
  }
  // Copied because accept below receives the same unlocked account that holds this pin.
  const std::string email = *pin->second.email;
  auto answer = action.context.api.contact(email);
  if (!answer) return std::unexpected(contacts::lookup_failure(answer.error(), email));
  // Checked before anything is accepted: an address that now names another account pins nothing.
  if (answer->user_id != member) return std::unexpected(ClientError::integrity(std::string(kAddressElsewhere)));
  // Confirmation is deferred, so no question is asked here; if accept does not take the keys, its
  // error goes back to the caller.
  auto accepted = contacts::accept(me, action.quiet, email, *answer, Confirm{Confirm::Defer{}});
  if (!accepted) return std::unexpected(accepted.error());
  auto keys = core::AccountPublicKeys::decode(accepted->pin.account_public_keys);
  if (!keys) return std::unexpected(ClientError::integrity(std::string(kUnreadablePin)));
  return NewOwner{*std::move(keys), std::move(accepted->devices)};
}

}  // namespace

// All refusals that need no signature come first, then the new owner's devices are added, then the
// link copies are resealed, and the ownership change comes last. A failure in the last step puts
// the link copies back, but writers added before it stay in the chain.
ClientResult<void> transfer(const ActionParts& parts, const core::Id16& unit, const core::Id16& member) {
  Action action(parts);
  Steps& steps = action.steps;
  if (auto owned = steps.require_shared_owner(unit); !owned) return owned;
  auto app_keys = parts.api.app_keys(unit);
  if (!app_keys) return std::unexpected(ClientError::from(app_keys.error()));
  for (const auto& key : *app_keys) {
    // One unrevoked app key is enough to refuse; revoked keys do not count.
    if (!key.revoked) return std::unexpected(ClientError::refused(Refusal::AppKeysFirst, std::string(kAppKeysFirst)));
  }
  // Asked before the editor check, which would answer EditorOnly for somebody who is not a member
  // at all. This way that case is reported as NotMember.
  if (auto listed = steps.chain_member(unit, member); !listed) return std::unexpected(listed.error());
  if (auto editor = steps.require_editor(unit, member); !editor) return editor;
  auto owner = confirmed_new_owner(action, member);
  if (!owner) return std::unexpected(owner.error());

  if (owner->keys.user != member) return std::unexpected(ClientError::integrity(std::string(kAddressElsewhere)));
  auto cached = steps.view(unit);
  if (!cached) return std::unexpected(cached.error());
  // The chain must already hold the hash of these keys. Otherwise the link copies would be sealed
  // for keys that differ from those the chain records for the member.
  if (!key_in_chain(cached->get(), member, owner->keys)) {
    return std::unexpected(ClientError::integrity(key_mismatch_message(member)));
  }
  // Each device of the new owner writes before the unit is handed over: the chain takes the change only then.
  for (const auto& device : owner->devices) {
    auto fresh = steps.is_new_writer(unit, device.cert);
    if (!fresh) return std::unexpected(fresh.error());
    // False for a current writer and for a revoked one, so a revoked device is passed over and not
    // added again.
    if (!*fresh) continue;
    if (auto added = steps.add_writer(unit, device.cert); !added) return std::unexpected(added.error());
  }
  auto replaced = steps.reseal_for_new_owner(unit, owner->keys);
  if (!replaced) return std::unexpected(replaced.error());
  if (auto handed = steps.transfer_owner(unit, member); !handed) {
    steps.restore_owner_copies(unit, *replaced);
    return std::unexpected(handed.error());
  }
  return {};
}

}  // namespace share
}  // namespace kestrove::client::chain
