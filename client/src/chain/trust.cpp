/*
 * Decides which public keys to believe for the people in a shared folder, and opens the folder's
 * key ring with them. Keys listed by the server are decoded first, then compared with the user's
 * own keys, the owner's keys, stored pins and the hashes recorded in the chain. What survives is
 * merged into one lookup table, where local knowledge overrides the listing. Pins change in just
 * two places: after the sharer is confirmed, and when users named in the chain are accepted.
 * GrantSearch gathers the newest folder key addressed to this user from the chain links, and
 * open_ring turns that grant into a usable ring.
 */
#include "kestrove/client/chain/trust.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "kestrove/client/pins.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/membership.h"

namespace kestrove::client::chain {
namespace {

// Treats the pin of a user in the changed set as absent, so that an old pin cannot displace the
// replacement key the user chose to trust.
std::optional<core::AccountPublicKeys> usable_pin(const PinMap& pins, const UserSet& changed, const core::Id16& user) {
  if (changed.contains(user)) return std::nullopt;
  return pinned_keys(pins, user);
}

std::string_view trimmed(std::string_view text) {
  // The cast matters: std::isspace has undefined behaviour for negative values, which a plain char
  // can hold for bytes above 127.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Merges current members and the keys kept for the chain into one map through the same check. A
// user may occur in both lists, but then the keys must be identical; a differing duplicate is
// reported as a changed key instead of one entry silently winning.
ClientResult<MemberKeys> server_keys(const api::FolderInfo& info) {
  MemberKeys listed;
  const auto add = [&](const core::Id16& user, const core::Bytes& bytes) -> ClientResult<void> {
    auto keys = core::AccountPublicKeys::decode(bytes);
    if (!keys) return std::unexpected(ClientError::integrity("De server gaf onleesbare sleutels van een lid."));
    // The encoded keys carry their own user id. If it differs from the id of the entry, one
    // person's keys are being offered under another's name.
    if (keys->user != user) return std::unexpected(ClientError::key_changed(std::nullopt, user));
    const auto [found, added] = listed.try_emplace(user, *keys);
    if (!added && !(found->second == *keys)) return std::unexpected(ClientError::key_changed(std::nullopt, user));
    return {};
  };
  for (const auto& member : info.members) {
    if (auto done = add(member.user_id, member.account_public_keys); !done) return std::unexpected(done.error());
  }
  for (const auto& past : info.chain_keys) {
    if (auto done = add(past.user_id, past.account_public_keys); !done) return std::unexpected(done.error());
  }
  return listed;
}

// Follows the duplicate rule of server_keys, but each kind of failure ends in the same integrity
// error. The result stays separate from the member map, so later checks can tell where a key came
// from.
ClientResult<MemberKeys> pseudo_keys(const api::FolderInfo& info) {
  MemberKeys pseudo;
  for (const auto& member : info.pseudo_members) {
    auto keys = core::AccountPublicKeys::decode(member.account_public_keys);
    bool fits = keys && keys->user == member.id;
    if (fits) {
      const auto [found, added] = pseudo.try_emplace(member.id, *keys);
      fits = added || found->second == *keys;
    }
    if (!fits) {
      return std::unexpected(ClientError::integrity("De server gaf onleesbare sleutels van een deellink of app-sleutel."));
    }
  }
  return pseudo;
}

// Only a contradiction fails here: when the listing lacks this user or the owner, that comparison
// is skipped.
ClientResult<void> check_listed_keys(const MemberKeys& listed, const core::Id16& me, const core::AccountPublicKeys& mine,
                                     const core::AccountPublicKeys& owner_keys,
                                     const std::optional<std::string>& owner_email) {
  if (const auto found = listed.find(me); found != listed.end() && !(found->second == mine)) {
    return std::unexpected(ClientError::key_changed(std::nullopt, me));
  }
  const auto& owner = owner_keys.user;
  if (const auto found = listed.find(owner); found != listed.end() && !(found->second == owner_keys)) {
    return std::unexpected(ClientError::key_changed(owner_email, owner));
  }
  // Compares the two keys passed in with each other, so a mismatch is caught even when the listing
  // mentions neither.
  if (owner == me && !(mine == owner_keys)) return std::unexpected(ClientError::key_changed(std::nullopt, me));
  return {};
}

// Compares each listed user except this one with the pins, without writing any. The check runs
// with trust_new_key off, so a changed key surfaces as an error; if the user asked to trust new
// keys, that error becomes an entry in the returned set. Other errors stop the check regardless of
// that wish.
ClientResult<UserSet> check_pins(const Unlocked& unlocked, const MemberKeys& listed, const PinMap& pins) {
  UserSet changed;
  for (const auto& [user, keys] : listed) {
    if (user == unlocked.user_id) continue;
    auto checked = check_in(pins, user, keys, /*trust_new_key=*/false);
    if (checked) continue;
    if (checked.error().kind() == ClientError::Kind::KeyChanged && unlocked.trust_new_key) {
      changed.insert(user);
      continue;
    }
    return std::unexpected(checked.error());
  }
  return changed;
}

// Yields zero, one or two key sets: the account's own keys for this user, then the pin unless the
// user is in the changed set. An empty result means that nothing is known locally.
std::vector<core::AccountPublicKeys> known_keys(const Unlocked& unlocked, const PinMap& pins, const UserSet& changed,
                                                const core::Id16& user) {
  std::vector<core::AccountPublicKeys> out;
  if (user == unlocked.user_id) out.push_back(unlocked.account.public_keys(user));
  if (changed.contains(user)) return out;
  if (auto pinned = pinned_keys(pins, user)) out.push_back(std::move(*pinned));
  return out;
}

// Later layers overwrite earlier ones: the listing first, then usable pins, then the owner's keys,
// then this user's own. Reordering the steps changes who is believed; when owner and user are the
// same person, the own keys win.
MemberKeys lookup_from(const MemberKeys& listed, const PinMap& pins, const UserSet& changed,
                       const core::AccountPublicKeys& owner_keys, const core::Id16& me,
                       const core::AccountPublicKeys& mine) {
  MemberKeys out = listed;
  // Walks the pins and not the listing, so pinned users the server left out also end up in the
  // table.
  for (const auto& [user, pin] : pins) {
    if (auto keys = usable_pin(pins, changed, user)) out.insert_or_assign(user, std::move(*keys));
  }
  out.insert_or_assign(owner_keys.user, owner_keys);
  out.insert_or_assign(me, mine);
  return out;
}

std::string key_mismatch_message(const core::Id16& user) {
  return "De sleutel van lid " + user.to_uuid_text() +
         " past niet bij wat de keten van deze map vastlegt. Dit kan knoeien door de server zijn; er is niets "
         "gewijzigd.";
}

// Gathers the local, listed and pseudo keys for each user recorded in the state, and demands that
// every candidate hashes to the recorded value. One matching source does not excuse another that
// differs. A user without candidates passes, as there is nothing to compare.
ClientResult<void> check_member_keys(const core::FolderState& state, const MemberKeys& listed, const MemberKeys& pseudo,
                                     const KnownKeys& known) {
  for (const auto& [user, recorded] : state.member_keys) {
    auto candidates = known(user);
    if (const auto found = listed.find(user); found != listed.end()) candidates.push_back(found->second);
    if (const auto found = pseudo.find(user); found != pseudo.end()) candidates.push_back(found->second);
    for (const auto& keys : candidates) {
      if (core::state::account_keys_hash(keys) != recorded) {
        return std::unexpected(ClientError::integrity(key_mismatch_message(user)));
      }
    }
  }
  return {};
}

// Depending on the confirm mode, hands the fingerprint back in an error for a later decision,
// compares it with a given one without prompting, or asks on the terminal. Success is the empty
// result; nothing is stored here, which is left to confirm_sharer.
ClientResult<void> confirm_owner(Io& io, const core::Id16& user, const core::AccountPublicKeys& keys,
                                 const Confirm& confirm) {
  const std::string fingerprint = core::account::fingerprint(keys);
  if (std::holds_alternative<Confirm::Defer>(confirm.value)) {
    return std::unexpected(ClientError::needs_confirmation(fingerprint, std::nullopt, user, false));
  }
  if (const auto* given = std::get_if<Confirm::Fingerprint>(&confirm.value)) {
    if (fingerprints_match(given->text, fingerprint)) return {};
    return std::unexpected(ClientError::user(
        "De opgegeven vingerafdruk komt niet overeen met die van de eigenaar; er is niets gewijzigd."));
  }
  auto answer = io.read_line("Deze map is gedeeld door " + user.to_uuid_text() + ", vingerafdruk " + fingerprint +
                             ". Vergelijk die met de deler en typ 'ja' om te vertrouwen.");
  if (!answer) return std::unexpected(answer.error());
  const auto text = trimmed(*answer);
  // After trimming, just the two letters "ja" count, in either case: " Ja " passes, while "j",
  // "yes" and an empty answer are refusals.
  const bool yes = text.size() == 2 && (text[0] == 'j' || text[0] == 'J') && (text[1] == 'a' || text[1] == 'A');
  if (!yes) return std::unexpected(ClientError::user("Niet vertrouwd; er is niets gewijzigd."));
  return {};
}

// Asks for confirmation unless a confirmed pin already holds exactly these keys. The pin is
// written after confirm_owner succeeds, so a refusal or a deferred answer leaves the pins as they
// were.
ClientResult<void> confirm_sharer(Io& io, PinMap& pins, const core::Id16& sharer, const MemberKeys& member_keys,
                                  const Confirm& confirm) {
  const auto keys = member_keys.find(sharer);
  if (keys == member_keys.end()) return std::unexpected(ClientError::integrity("De deler van de mapsleutel is onbekend."));
  // An unconfirmed pin is not enough, even with equal keys: pin_chain_users stores keys that
  // nobody has compared by fingerprint.
  if (const auto pin = pins.find(sharer); pin != pins.end() && pin->second.confirmed) {
    const auto pinned = pinned_keys(pins, sharer);
    if (pinned && *pinned == keys->second) return {};
  }
  if (auto confirmed = confirm_owner(io, sharer, keys->second, confirm); !confirmed) return confirmed;
  Pins(pins).pin(sharer, keys->second, std::nullopt, /*confirmed=*/true);
  return {};
}

// Adds to sets that the caller keeps, so a chain can be fed in batches. "named" collects users the
// links mention, "persons" those whose role rules out a share link or app key, and "recorded" the
// key hash from the latest AddMember for a user.
void add_chain_users(ChainUsers& users, std::span<const Link> links) {
  for (const auto& link : links) {
    users.named.insert(link.change.change.user);
    users.persons.insert(link.change.change.user);
    const auto kind = link.change.change.kind;
    // The author has been noted by now, so a link with a missing or unreadable payload still
    // contributes that one user.
    if (kind < 2 || kind > 8 || !link.payload) continue;
    auto payload = core::MembershipPayload::decode(*link.payload);
    if (!payload) continue;
    std::visit(
        [&](const auto& action) {
          using Action = std::decay_t<decltype(action)>;
          if constexpr (std::is_same_v<Action, core::MembershipPayload::AddMember>) {
            users.named.insert(action.user);
            users.recorded.insert_or_assign(action.user, action.keys_hash);
            // A viewer is left out of persons, because pin_chain_users may still find that this id
            // belongs to a share link or app key. Any other role settles that it does not.
            if (action.role != core::Role::Viewer) users.persons.insert(action.user);
          } else if constexpr (std::is_same_v<Action, core::MembershipPayload::RemoveMember>) {
            users.named.insert(action.user);
          } else if constexpr (std::is_same_v<Action, core::MembershipPayload::RevokeWriter>) {
            users.named.insert(action.user);
            users.persons.insert(action.user);
          } else if constexpr (std::is_same_v<Action, core::MembershipPayload::Rotate>) {
            for (const auto& grant : action.grants) users.named.insert(grant.recipient);
          } else if constexpr (std::is_same_v<Action, core::MembershipPayload::TransferOwner>) {
            users.named.insert(action.new_owner);
            users.persons.insert(action.new_owner);
          } else if constexpr (std::is_same_v<Action, core::MembershipPayload::AddWriter>) {
            users.named.insert(action.cert.user);
            users.persons.insert(action.cert.user);
          }
        },
        payload->action);
  }
}

// Stores keys for users the chain names, in three passes: compare with recorded hashes, pin the
// ordinary users, then replace the pins of changed ones. Listed keys are the ones pinned; a user
// without them is passed over.
ClientResult<void> pin_chain_users(Io& io, PinMap& pins, const ChainUsers& chain_users, const core::FolderState& state,
                                   const MemberKeys& listed, const MemberKeys& pseudo, const core::Id16& owner,
                                   const core::Id16& me, const UserSet& changed) {
  const auto matches_record = [&](const core::Id16& user, const core::AccountPublicKeys& keys) {
    const auto recorded = chain_users.recorded.find(user);
    // A user for whom the links recorded no hash counts as matching, since the chain offers
    // nothing to compare with.
    return recorded == chain_users.recorded.end() || core::state::account_keys_hash(keys) == recorded->second;
  };
  // This pass finishes before the first pin is written, so a hash mismatch leaves the pins
  // untouched.
  for (const auto& user : chain_users.named) {
    const auto keys = listed.find(user);
    if (keys != listed.end() && !matches_record(user, keys->second)) {
      return std::unexpected(ClientError::integrity(key_mismatch_message(user)));
    }
  }
  // A share link or an app key as the chain bears it out; the server's listing alone makes nobody one.
  const auto pseudo_by_chain = [&](const core::Id16& user) {
    const auto keys = pseudo.find(user);
    return keys != pseudo.end() && !chain_users.persons.contains(user) && matches_record(user, keys->second);
  };
  Pins view(pins, /*trust_new_key=*/false);
  for (const auto& user : chain_users.named) {
    if (user == owner || user == me || changed.contains(user) || pseudo_by_chain(user)) continue;
    const auto keys = listed.find(user);
    if (keys == listed.end()) continue;
    auto pinned = view.check_or_pin(user, keys->second, std::nullopt);
    if (!pinned) return std::unexpected(pinned.error());
    // Notices below are for a true result only; with false the loop moves on silently.
    if (!*pinned) continue;
    const auto fingerprint = core::account::fingerprint(keys->second);
    if (state.members.contains(user)) {
      io.err("Nieuw lid " + user.to_uuid_text() + " met vingerafdruk " + fingerprint +
             " aanvaard; controleer dit bij de eigenaar.");
    } else {
      io.err("Sleutel van " + user.to_uuid_text() + " uit de geschiedenis van deze map (vingerafdruk " + fingerprint +
             ") aanvaard.");
    }
  }
  for (const auto& user : changed) {
    const auto keys = listed.find(user);
    if (keys == listed.end() || user == owner) continue;
    // Stored as unconfirmed: trusting a new key on request is not a fingerprint comparison, so
    // confirm_sharer will still ask about this user.
    view.pin(user, keys->second, std::nullopt, /*confirmed=*/false);
    io.err("Let op: de nieuwe sleutel van " + user.to_uuid_text() + " (vingerafdruk " +
           core::account::fingerprint(keys->second) + ") is op jouw verzoek vertrouwd.");
  }
  return {};
}

// Keeps the grant with the highest generation for this folder and recipient. On a tie the first
// one stays: offers of generations 1, 3, 3 and 2 leave the first 3 in place.
void GrantSearch::offer(core::ShareGrant grant) {
  if (grant.folder_id != folder_ || grant.recipient != me_) return;
  if (best_ && best_->generation >= grant.generation) return;
  best_ = std::move(grant);
}

// This grant comes from the folder info and not from a chain link, so it must prove its place:
// made by the owner, of generation 1, and anchored to the hash of the first link. A grant that
// fails is ignored, not reported.
void GrantSearch::offer_owner_grant(const api::FolderInfo& info, const core::Id16& owner, const Hash32& first_hash) {
  if (owner != me_ || !info.owner_grant) return;
  auto grant = core::ShareGrant::decode(*info.owner_grant);
  if (!grant || grant->sharer != owner || grant->generation != 1 || grant->anchor_hash != first_hash) return;
  offer(std::move(*grant));
}

// Grants are found in links that add a member or rotate the key. They can be moved out because the
// decoded payload is local to the loop; rotation grants for other people are dropped by offer.
void GrantSearch::add(std::span<const Link> links) {
  for (const auto& link : links) {
    const auto kind = link.change.change.kind;
    if ((kind != 2 && kind != 4) || !link.payload) continue;
    auto payload = core::MembershipPayload::decode(*link.payload);
    if (!payload) continue;
    if (auto* added = std::get_if<core::MembershipPayload::AddMember>(&payload->action)) {
      if (added->user == me_) offer(std::move(added->grant));
    } else if (auto* rotation = std::get_if<core::MembershipPayload::Rotate>(&payload->action)) {
      for (auto& grant : rotation->grants) offer(std::move(grant));
    }
  }
}

// The grant is accepted with the sharer's keys from the lookup table, then the generation and the
// ring blob are checked against the chain state, and only then is the ring opened. The sharer is
// returned along with the ring.
ClientResult<OpenedRing> open_ring(const GrantSearch& search, const core::FolderState& state,
                                   const api::FolderInfo& info, const core::Id16& me,
                                   const core::AccountSecret& secret, const MemberKeys& member_keys) {
  if (!search.best()) return std::unexpected(ClientError::integrity("Er is geen sleutel van deze map voor jou te vinden."));
  const auto& grant = *search.best();
  const auto sharer = member_keys.find(grant.sharer);
  if (sharer == member_keys.end()) return std::unexpected(ClientError::integrity("De deler van de mapsleutel is onbekend."));
  auto key = core::share::accept_grant(grant, secret, me, sharer->second);
  if (!key) return std::unexpected(ClientError::integrity("De mapsleutel opent niet (" + key.error().message() + ")."));
  // The best grant can still be stale: if the state is at generation 3 and the newest grant for
  // this user is of generation 2, opening stops here.
  if (key->generation != state.generation) {
    return std::unexpected(ClientError::integrity("Je hebt geen sleutel voor de huidige generatie van deze map."));
  }
  if (!core::state::verify_ring_blob(state, info.ring_blob)) {
    return std::unexpected(ClientError::integrity(
        "De server gaf een andere sleutelring dan de keten vastlegt; er is niets gewijzigd."));
  }
  auto ring = core::FolderKeyRing::open_ring(state.folder_id, std::move(*key), info.ring_blob);
  if (!ring) return std::unexpected(ClientError::integrity("De sleutelring opent niet (" + ring.error().message() + ")."));
  return OpenedRing{std::move(*ring), grant.sharer, grant};
}

}  // namespace kestrove::client::chain
