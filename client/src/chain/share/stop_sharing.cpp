// Ending the sharing of a unit: the people leave, the links are retired, the key turns.
#include <set>
#include <utility>
#include <vector>

#include "kestrove/client/chain/link/links.h"
#include "kestrove/client/chain/pseudo/pseudo.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/share/share.h"

#include "chain/share/quiet_action.h"

namespace kestrove::client::chain::share {
namespace {

using Action = QuietAction;

}  // namespace

ClientResult<void> stop_sharing(const ActionParts& parts, const core::Id16& unit) {
  Action action(parts);
  Steps& steps = action.steps;
  if (auto owned = steps.require_shared_owner(unit); !owned) return owned;

  auto listed = members(parts, unit);
  if (!listed) return std::unexpected(listed.error());
  auto proof = steps.link_proof(unit);
  if (!proof) return std::unexpected(proof.error());
  std::vector<core::Id16> people;
  {
    auto cached = steps.view(unit);
    if (!cached) return std::unexpected(cached.error());
    std::set<core::Id16> pinned;
    for (const auto& [user, pin] : parts.unlocked.secrets.pins) pinned.insert(user);
    const pseudo::IsPerson is_person = [&pinned](const core::Id16& user) { return pinned.contains(user); };
    for (const auto& member : *listed) {
      if (member.owner || member.me) continue;
      // A link's account stays for its retirement below only when this device proves it is that link; an app
      // key's stays with its key. Anybody else leaves as the person the chain shows.
      if (member.pseudo && (pseudo::is_pseudo_member(cached->get(), is_person, member.user_id, "app") ||
                            (*proof)(member.user_id) == pseudo::LinkProof::Proven)) {
        continue;
      }
      people.push_back(member.user_id);
    }
  }

  auto links = link::link_list(steps, unit);
  if (!links) return std::unexpected(links.error());
  std::vector<core::Id16> live;
  for (const auto& entry : *links) {
    if (!entry.revoked) live.push_back(entry.link_id);
  }
  if (auto retired = steps.retire_revoked_app_keys(unit); !retired) return retired;
  for (const auto& user : people) {
    if (auto removed = steps.remove_member(unit, user); !removed) return removed;
  }
  auto retired = steps.retire_links(unit, live, /*always_rotate=*/true);
  if (retired) return {};
  if (!needs_repair(retired.error())) return retired;
  auto repaired = repair_unit(parts, unit);
  if (!repaired) return std::unexpected(repaired.error());
  return {};
}

}  // namespace kestrove::client::chain::share
