/*
 * Turns a unit's key and clears out what must no longer have access. The full rotation first looks
 * for deleted accounts still in the chain, then retires revoked app keys, and last lets
 * retire_links do the rotation even though it is given no links. The app key steps can also be
 * called on their own, and end in sign_plan.
 */
#include <string>
#include <utility>
#include <vector>

#include "kestrove/client/chain/steps.h"

namespace kestrove::client::chain {

ClientResult<core::ChainAnchor> Steps::rotate_now(const core::Id16& unit) {
  return commit_membership(unit, [this](const FolderView& current, const Unlocked& me) {
    return membership::rotate_payload(current, me, context_.clock(), context_.random);
  });
}

// Succeeds without doing anything when this account is not the owner, and also when the server
// answers not_supported, so that a server without app keys does not block a rotation.
ClientResult<void> Steps::retire_revoked_app_keys(const core::Id16& unit) {
  auto owner = is_owner(unit);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return {};
  auto keys = context_.api.app_keys(unit);
  if (!keys) {
    const auto* refused = keys.error().server();
    if (refused != nullptr && refused->code == "not_supported") return {};
    return std::unexpected(ClientError::from(keys.error()));
  }
  return retire_app_keys(unit, *keys);
}

ClientResult<void> Steps::retire_app_keys(const core::Id16& unit, const std::vector<api::AppKeyInfo>& keys) {
  std::vector<core::Id16> writers;
  std::vector<pseudo::Retired> members;
  for (const auto& key : keys) {
    if (!key.revoked) continue;
    // A revoked key may have no writer; its member is handed on for retirement either way.
    if (key.writer_id) writers.push_back(*key.writer_id);
    members.push_back(pseudo::Retired{key.app_key_id, "app"});
  }
  auto signed_plan = sign_plan(unit, writers, members);
  if (!signed_plan) return std::unexpected(signed_plan.error());
  return {};
}

ClientResult<void> Steps::rotate_unit(const core::Id16& unit) {
  auto cached = view(unit);
  if (!cached) return std::unexpected(cached.error());
  // Checked before any change is signed. The member must be both marked deleted in the server's
  // list and still present in the chain; once removed from the chain it no longer stops the
  // rotation.
  for (const auto& member : cached->get().info.members) {
    if (member.deleted && cached->get().state.members.contains(member.user_id)) {
      return std::unexpected(ClientError::refused(Refusal::DeletedMemberFirst, deleted_member_message(member.user_id)));
    }
  }
  if (auto retired = retire_revoked_app_keys(unit); !retired) return retired;
  return retire_links(unit, {}, /*always_rotate=*/true);
}

}  // namespace kestrove::client::chain
