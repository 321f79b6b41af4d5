/*
 * Shows who has access to a unit and brings its device writers back in line with the known
 * devices. Both operations build a QuietAction over the caller's parts, so they ask no questions
 * and print nothing; what needs the user's attention comes back in the result. The chain state
 * decides who is a member and who writes, while the server's member list adds details and
 * revocations. Pins in the unlocked secrets decide whose keys count as confirmed.
 */
#include "kestrove/client/chain/share/share.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/chain/pseudo/pseudo.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/io.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/membership.h"

#include "chain/share/quiet_action.h"

namespace kestrove::client::chain::share {
namespace {

bool confirmed_pin(const Unlocked& unlocked, const core::Id16& user) {
  const auto found = unlocked.secrets.pins.find(user);
  return found != unlocked.secrets.pins.end() && found->second.confirmed;
}

// Copies the ids, so the returned predicate does not depend on the pins staying unchanged. Every
// pinned user counts as a person here, confirmed or not.
pseudo::IsPerson pinned_people(const Unlocked& unlocked) {
  std::set<core::Id16> people;
  for (const auto& [user, pin] : unlocked.secrets.pins) people.insert(user);
  return [people = std::move(people)](const core::Id16& user) { return people.contains(user); };
}

}  // namespace

// The chain holds a hash of each member's account keys, so the given keys are hashed and compared.
// A user without an entry gives false.
bool key_in_chain(const FolderView& view, const core::Id16& user, const core::AccountPublicKeys& keys) {
  const auto found = view.state.member_keys.find(user);
  return found != view.state.member_keys.end() && found->second == core::state::account_keys_hash(keys);
}

// Matches a single server answer: the code must be chain_rejected and the message must name
// revoked-device-writer. stop_sharing uses it to decide whether to follow up with repair_unit.
bool needs_repair(const ClientError& error) {
  const auto* server = error.get_if<ClientError::Server>();
  return server != nullptr && server->code == "chain_rejected" &&
         server->message.find("revoked-device-writer") != std::string::npos;
}

ClientResult<std::vector<Member>> members(const ActionParts& parts, const core::Id16& unit) {
  QuietAction action(parts);
  auto cached = action.steps.view(unit);
  if (!cached) return std::unexpected(cached.error());
  const Unlocked& me = parts.unlocked;
  const FolderView& v = cached->get();
  const auto is_person = pinned_people(me);

  std::vector<Member> list;
  // The chain's members drive the list, so an account that only the server names does not appear.
  for (const auto& [user, role] : v.state.members) {
    Member member;
    member.user_id = user;
    member.me = user == me.user_id;
    member.owner = v.state.owner == user;
    member.role = role == core::Role::Viewer ? MemberRole::View : MemberRole::Edit;
    member.pseudo = !member.me && (pseudo::is_pseudo_member(v, is_person, user, "link") ||
                                   pseudo::is_pseudo_member(v, is_person, user, "app"));
    const auto keys = membership::trusted_keys(me, user);
    const auto pin = me.secrets.pins.find(user);
    if (pin != me.secrets.pins.end() && pin->second.email) member.email = *pin->second.email;
    if (keys) member.fingerprint = fingerprint_of(*keys);
    // Somebody else is verified when the pin is confirmed, trusted keys exist and the chain holds
    // the hash of those same keys. A confirmed pin whose keys differ from the chain's therefore
    // shows as unverified.
    member.verified =
        member.me || (pin != me.secrets.pins.end() && pin->second.confirmed && keys && key_in_chain(v, user, *keys));
    const auto listed = std::ranges::find(v.info.members, user, &api::MemberInfo::user_id);
    if (listed != v.info.members.end()) {
      member.deleted = listed->deleted;
      // The server's address goes in its own field, apart from the pinned one, and is sanitized.
      // It is left out for this account and for pseudo members.
      if (!member.me && !member.pseudo && listed->email && !listed->email->empty()) {
        member.listed_email = io::sanitize(*listed->email);
      }
    }
    list.push_back(std::move(member));
  }
  return list;
}

ClientResult<RepairReport> repair_unit(const ActionParts& parts, const core::Id16& unit) {
  QuietAction action(parts);
  Steps& steps = action.steps;
  const Unlocked& me = parts.unlocked;
  // Loads afresh instead of using a cached view, so the plan rests on the current chain.
  if (auto loaded = steps.load(unit); !loaded) return std::unexpected(loaded.error());
  auto planned = steps.writer_plan(unit, {});
  if (!planned) return std::unexpected(planned.error());
  // There is no plan when this account is a viewer or not a member; nothing can be repaired then,
  // and the report stays empty.
  if (!*planned) return RepairReport{};
  WriterPlan plan = std::move(**planned);

  auto own = parts.api.own_devices();
  if (!own) return std::unexpected(ClientError::from(own.error()));
  std::set<core::Id16> listed;
  std::set<core::Id16> revoked_on_server;
  for (const auto& device : *own) listed.insert(device.writer_id);
  // A list that lacks the very device asking cannot be used to judge the other devices, so the
  // repair stops before signing any part of the plan.
  if (!listed.contains(me.writer_id)) return std::unexpected(ClientError::integrity(std::string(kDeviceNotListed)));

  // Fetched after writer_plan, which may have registered this device and replaced the cached view;
  // an earlier reference would no longer be valid.
  auto cached = steps.loaded(unit);
  if (!cached) return std::unexpected(cached.error());
  const FolderView& v = cached->get();
  // The server's word alone removes nobody: an own device writer is taken out only when the unit's member list
  // shows that device revoked; one the server merely leaves out is reported.
  for (const auto& member : v.info.members) {
    if (member.user_id != me.user_id) continue;
    for (const auto& device : member.devices) {
      if (device.revoked) revoked_on_server.insert(device.writer_id);
    }
  }
  std::size_t unlisted = 0;
  for (const auto& [pair, entry] : v.state.writers) {
    // Looks only at this account's writers that carry no folder_id and are absent from the device
    // list.
    if (pair.first != me.user_id || entry.folder_id || listed.contains(pair.second)) continue;
    // writer_plan may already have put the pair in the plan; a second entry would revoke the same
    // writer twice.
    if (std::ranges::find(plan.remove, pair) != plan.remove.end()) continue;
    if (!revoked_on_server.contains(pair.second)) {
      ++unlisted;
      continue;
    }
    plan.remove.push_back(pair);
  }

  const std::size_t before = plan.add.size();
  // Certificates of users without a confirmed pin are dropped, and the smaller count is what
  // raises the flag. With three planned and one unconfirmed, two are added and needs_confirmation
  // becomes true.
  std::erase_if(plan.add, [&](const core::WriterCert& cert) { return !confirmed_pin(me, cert.user); });
  RepairReport report;
  report.unlisted_writers = unlisted;
  report.needs_confirmation = plan.add.size() != before;
  // writer_plan silently skips editors without trusted keys, so they never reach the count above.
  // This search finds such an editor when it has an unrevoked device that the chain knows neither
  // as writer nor as revoked writer. One is enough to set the flag.
  if (!report.needs_confirmation && plan.owner) {
    for (const auto& member : v.info.members) {
      if (member.user_id == me.user_id) continue;
      const auto role = v.state.members.find(member.user_id);
      if (role == v.state.members.end() || role->second != core::Role::Editor) continue;
      if (membership::trusted_keys(me, member.user_id)) continue;
      const bool waiting = std::ranges::any_of(member.devices, [&](const api::DeviceInfo& device) {
        const core::WriterId pair{member.user_id, device.writer_id};
        return !device.revoked && !v.state.writers.contains(pair) && !v.state.revoked_writers.contains(pair);
      });
      if (waiting) {
        report.needs_confirmation = true;
        break;
      }
    }
  }
  report.revoked_writers = plan.remove.size();
  report.added_writers = plan.add.size();
  auto rotated = steps.apply_writer_plan(unit, plan);
  if (!rotated) return std::unexpected(rotated.error());
  report.rotated = *rotated;
  return report;
}

}  // namespace kestrove::client::chain::share
