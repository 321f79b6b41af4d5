/*
 * Decides which members and writers that the server reports as retired may be taken out of a
 * folder, and drafts the payloads for it. The server's word is not enough: each reported entry
 * still present is tested against the chain state in the view. A contradiction stops the whole
 * plan, so no partial list is returned. Writers are handled before members, and links whose proof
 * cannot be given are reported separately instead of being planned for removal.
 */
#include "kestrove/client/chain/pseudo/pseudo.h"

#include <algorithm>
#include <set>
#include <utility>

#include "kestrove/core/account.h"
#include "kestrove/core/membership.h"
#include "kestrove/core/state.h"

namespace kestrove::client::chain::pseudo {
namespace {

// The server lists keys for the member that hash to what the chain recorded for it.
bool has_key_proof(const FolderView& view, const core::Id16& member, std::string_view kind) {
  const auto recorded = view.state.member_keys.find(member);
  if (recorded == view.state.member_keys.end()) return false;
  for (const auto& record : view.info.pseudo_members) {
    if (record.id != member || record.kind != kind) continue;
    auto keys = core::AccountPublicKeys::decode(record.account_public_keys);
    // A record that does not decode, or whose keys name another user, is skipped rather than
    // failing the search, as a later record may still match.
    if (!keys || keys->user != member) continue;
    if (core::state::account_keys_hash(*keys) == recorded->second) return true;
  }
  return false;
}

}  // namespace

// Key proof alone does not suffice: the member must also be a Viewer, not the owner and absent
// from the folder's authors. An empty is_person skips that last test.
bool is_pseudo_member(const FolderView& view, const IsPerson& is_person, const core::Id16& member,
                      std::string_view kind) {
  if (!has_key_proof(view, member, kind)) return false;
  const auto role = view.state.members.find(member);
  if (role == view.state.members.end() || role->second != core::Role::Viewer) return false;
  if (member == view.state.owner) return false;
  if (view.authors.contains(member)) return false;
  return !is_person || !is_person(member);
}

ClientResult<RetirePlan> retire_plan(const FolderView& view, const IsPerson& is_person, const ProveLink& prove_link,
                                     const std::vector<core::Id16>& revoked_app_keys,
                                     const std::vector<Retired>& retired) {
  const auto& state = view.state;
  RetirePlan out;
  std::vector<core::MembershipPayload>& plan = out.payloads;
  std::set<core::WriterId> removed_writers;
  std::set<core::Id16> removed_members;

  if (!revoked_app_keys.empty() && !state.writers.empty()) {
    // An id that matches no current writer adds nothing, so repeating an already completed
    // retirement gives an empty plan.
    for (const auto& writer : revoked_app_keys) {
      for (const auto& [id, entry] : state.writers) {
        // Writer ids are matched on the second half of the pair only, hence the scan over all
        // writers. The set keeps an id listed twice from yielding two revocations.
        if (id.second != writer || removed_writers.contains(id)) continue;
        // The chain entry must be bound to this very folder and its user must be among the view's
        // owners.
        const bool app_key_of_unit = entry.folder_id && *entry.folder_id == view.folder_id &&
                                     std::ranges::find(view.owners, id.first) != view.owners.end();
        if (!app_key_of_unit) {
          return std::unexpected(ClientError::integrity(
              "De server noemt een schrijver als ingetrokken app-sleutel die volgens de keten geen app-sleutel van "
              "deze map is (bijvoorbeeld een apparaat). Dit kan knoeien door de server zijn; er is niets "
              "ondertekend."));
        }
        removed_writers.insert(id);
        plan.push_back(core::MembershipPayload{core::MembershipPayload::RevokeWriter{id.first, id.second}});
      }
    }
  }

  if (!retired.empty() && !state.members.empty()) {
    for (const auto& [id, kind] : retired) {
      if (!state.members.contains(id) || removed_members.contains(id)) continue;
      // Failing the pseudo member test is Disproven whatever the kind. Past it, a kind other than
      // "link" counts as Proven, while a "link" depends on the callback: without one it is
      // Unprovable and ends up in unproven, with no payload.
      const LinkProof proof = !is_pseudo_member(view, is_person, id, kind) ? LinkProof::Disproven
                              : kind != "link"                              ? LinkProof::Proven
                              : prove_link                                  ? prove_link(id)
                                                                            : LinkProof::Unprovable;
      if (proof == LinkProof::Disproven) {
        return std::unexpected(ClientError::integrity(
            "De server noemt een lid als ingetrokken of verlopen deellink of app-sleutel dat volgens de keten geen "
            "deellink of app-sleutel is (bijvoorbeeld een persoon). Dit kan knoeien door de server zijn; er is niets "
            "ondertekend."));
      }
      // Recorded before the Unprovable branch, so a duplicate report cannot land in unproven twice
      // either.
      removed_members.insert(id);
      if (proof == LinkProof::Unprovable) {
        out.unproven.push_back(id);
        continue;
      }
      plan.push_back(core::MembershipPayload{core::MembershipPayload::RemoveMember{id}});
    }
  }
  return out;
}

}  // namespace kestrove::client::chain::pseudo
