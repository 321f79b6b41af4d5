/*
 * Builds membership changes for a folder's signed chain and gets them accepted by the server. The
 * payload functions turn a loaded folder view and the unlocked account into a Prepared: a payload,
 * plus a resealed key ring when the keys change. commit_membership calls such a builder, wraps the
 * payload in a change that follows the view's anchor, signs it, tests it locally against the chain
 * rules and then offers it. When the offer is not taken it reloads the view and builds again, so a
 * payload always belongs to the view it was built from. Rejections from the local check and from
 * the server are turned into user wording through two lookup tables.
 */
#include "kestrove/client/chain/membership/membership.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/client/chain/trust.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/append.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/share.h"
#include "kestrove/core/state.h"
#include "kestrove/core/writer.h"

namespace kestrove::client::chain::membership {
namespace {

ClientError integrity(std::string text) { return ClientError::integrity(std::move(text)); }

core::ChainAnchor anchor_of(const FolderView& view) { return {view.state.anchor_seq, view.state.anchor_hash}; }

struct Wording {
  std::string_view code;
  std::string_view text;
  // Entries that leave this out keep Refusal::None, so callers get the text without a specific
  // refusal to act on.
  Refusal refusal = Refusal::None;
};

// Keyed by the code of a core chain error. The array size is part of the type, so adding a rule
// means raising the 10 as well.
constexpr std::array<Wording, 10> kRuleTexts{{
    {"role", kRuleOwnerOnly, Refusal::OwnerOnly},
    {"others-writer", kRuleOwnerOnly, Refusal::OwnerOnly},
    {"writer", "Dit apparaat is nog geen schrijver in deze map."},
    {"account", "Van een van de betrokkenen is geen vertrouwde sleutel bekend; laad de map eerst opnieuw."},
    {"new-owner", "De nieuwe eigenaar moet een ander lid van deze map zijn."},
    {"member-exists", "Die persoon is al lid van deze map.", Refusal::AlreadyMember},
    {"viewer-writer", "Een kijker kan geen schrijver worden."},
    {"writer-revoked", "Dat apparaat is in deze map eerder ingetrokken en wordt er nooit meer schrijver."},
    {"new-owner-writer", "De nieuwe eigenaar heeft nog geen apparaat dat in deze map mag schrijven."},
    {"last-owner-writer", "Het laatste apparaat van de eigenaar kan niet worden ingetrokken."},
}};

// Keyed by the reason the server sends with a refusal, a separate set of codes from the rule table
// even where one string occurs in both.
constexpr std::array<Wording, 3> kReasonHints{{
    {"unknown-account",
     "Een van de genoemde leden is geblokkeerd of bestaat niet meer; verwijder dat lid eerst met `kestrove share "
     "remove <pad> <adres>`."},
    {"new-owner-writer", "De nieuwe eigenaar heeft nog geen apparaat dat in deze map mag schrijven."},
    {"revoked-device-writer",
     "Er staat nog een afgemeld apparaat als schrijver in deze map; voer eerst `kestrove share writers <pad>` uit."},
}};

}  // namespace

// Looks up keys for checking a change without consulting the folder info the server supplied: the
// user's own come from the unlocked account, anyone else's from the local pins. The result is
// empty when nothing is pinned for that user.
std::optional<core::AccountPublicKeys> trusted_keys(const Unlocked& unlocked, const core::Id16& user) {
  if (user == unlocked.user_id) return unlocked.public_keys();
  return pinned_keys(unlocked.secrets.pins, user);
}

// Only ChainBroken and NotAllowed errors are matched against the rule table; an error of another
// kind with the same code still gets the general text. For example, NotAllowed with code
// "member-exists" becomes a refusal carrying AlreadyMember, while an unlisted code ends in the
// last line with the core message in parentheses.
ClientError local_rejection(const core::CryptoError& error) {
  const bool rule =
      error.kind() == core::CryptoError::Kind::ChainBroken || error.kind() == core::CryptoError::Kind::NotAllowed;
  if (rule) {
    for (const auto& wording : kRuleTexts) {
      if (wording.code == error.code()) return ClientError::refused(wording.refusal, std::string(wording.text));
    }
  }
  return ClientError::user("De wijziging is niet geldig (" + error.message() + "); er is niets verstuurd.");
}

// Handed to commit::offer as its error translator. A hint is appended to the server's own message
// and the error code is kept; failures without a server answer, without a reason or with an
// unlisted reason pass through as converted.
ClientError explain(const api::ApiFailure& failure) {
  ClientError converted = ClientError::from(failure);
  const auto* refused = failure.server();
  const auto* server = converted.get_if<ClientError::Server>();
  if (refused == nullptr || !refused->reason || server == nullptr) return converted;
  for (const auto& hint : kReasonHints) {
    if (hint.code == *refused->reason) {
      return ClientError::server(server->code, server->message + " " + std::string(hint.text));
    }
  }
  return converted;
}

// Grants the folder's current key to the new member, tied to the view's present anchor. The ring
// itself does not change, so no blob goes along. The hash of the member's keys is put in the
// payload because rotate_payload later compares keys against the recorded hash.
ClientResult<Prepared> add_member_payload(const FolderView& view, const Unlocked& unlocked,
                                          const core::AccountPublicKeys& member, core::Role role, std::uint64_t time_ms,
                                          core::RandomSource& random) {
  auto grant = core::share::grant_folder_key(unlocked.account, unlocked.user_id, member, view.folder_id,
                                             view.ring.current(), anchor_of(view), time_ms, random);
  if (!grant) return std::unexpected(ClientError::from(grant.error()));
  return Prepared{std::nullopt, core::MembershipPayload{core::MembershipPayload::AddMember{
                                    member.user, role, std::move(*grant), core::state::account_keys_hash(member)}}};
}

ClientResult<Prepared> self_register_payload(const FolderView& view, const Unlocked& unlocked) {
  const auto& state = view.state;
  const auto role = state.members.find(unlocked.user_id);
  if (role == state.members.end()) return std::unexpected(ClientError::lost_membership(std::string(kNotMember)));
  if (role->second == core::Role::Viewer) {
    return std::unexpected(ClientError::user("Je kunt in " + view.name() + " alleen lezen."));
  }
  // Revocation is held per user and writer pair, so it blocks this device only; another device of
  // the same user has a different pair.
  if (state.revoked_writers.contains(core::WriterId{unlocked.user_id, unlocked.writer_id})) {
    return std::unexpected(ClientError::user(
        "Dit apparaat is in " + view.name() +
        " ingetrokken en kan daar niet meer schrijven. Alleen een nieuw apparaat kan daar weer schrijven: voer "
        "`kestrove logout --forget-device` uit en log daarna opnieuw in."));
  }
  auto cert = core::WriterCert::decode(unlocked.secrets.writer_cert);
  // The stored certificate must name this user, this writer and the very key that signs changes. A
  // mismatch in any of them is reported as a damaged profile before anything is built.
  if (!cert || cert->user != unlocked.user_id || cert->writer != unlocked.writer_id ||
      cert->public_key != unlocked.writer.public_key()) {
    return std::unexpected(ClientError::profile_damaged());
  }
  return Prepared{std::nullopt, core::MembershipPayload{core::MembershipPayload::AddWriter{std::move(*cert)}}};
}

// Makes a new folder key and grants it to every member in the view, all or nothing: one member
// without matching keys aborts the rotation. The work happens on a separately opened ring, so the
// view keeps its old one.
ClientResult<Prepared> rotate_payload(const FolderView& view, const Unlocked& unlocked, std::uint64_t time_ms,
                                      core::RandomSource& random) {
  const core::Id16& unit = view.folder_id;
  auto ring = core::FolderKeyRing::open_ring(unit, view.ring.current().clone(), view.info.ring_blob);
  if (!ring) return std::unexpected(integrity("De sleutelring opent niet (" + ring.error().message() + ")."));
  // Must come before the grants, the generation, the append key and the sealing below, since all
  // of them read the ring and have to describe the new key.
  if (auto rotated = ring->rotate(random); !rotated) return std::unexpected(ClientError::from(rotated.error()));
  auto pseudo = pseudo_keys(view.info);
  if (!pseudo) return std::unexpected(pseudo.error());

  core::MembershipPayload::Rotate rotation;
  rotation.generation = ring->generation();
  const core::ChainAnchor anchor = anchor_of(view);
  // The member map is ordered by the 16 id bytes: the grants come out in member-id order.
  for (const auto& [member, role] : view.state.members) {
    std::optional<core::AccountPublicKeys> keys;
    // Pseudo members are looked up first, in the keys listed in the folder info; then the user's
    // own keys, then the pins.
    if (const auto listed = pseudo->find(member); listed != pseudo->end()) {
      keys = listed->second;
    } else if (member == unlocked.user_id) {
      keys = unlocked.public_keys();
    } else {
      keys = pinned_keys(unlocked.secrets.pins, member);
    }
    if (!keys) {
      return std::unexpected(
          integrity("Van lid " + member.to_uuid_text() + " is geen gepinde sleutel bekend; er is niets gewijzigd."));
    }
    const auto recorded = view.state.member_keys.find(member);
    // Whatever source the keys came from, they must hash to what the chain recorded for this
    // member. Without this, substituted keys would receive a grant for the new folder key.
    if (recorded == view.state.member_keys.end() || recorded->second != core::state::account_keys_hash(*keys)) {
      return std::unexpected(integrity("De sleutel van lid " + member.to_uuid_text() +
                                       " past niet bij wat de keten van deze map vastlegt. Dit kan knoeien door de "
                                       "server zijn; er is niets gewijzigd."));
    }
    auto grant = core::share::grant_folder_key(unlocked.account, unlocked.user_id, *keys, unit, ring->current(), anchor,
                                               time_ms, random);
    if (!grant) return std::unexpected(ClientError::from(grant.error()));
    rotation.grants.push_back(std::move(*grant));
  }
  auto append_key = core::SignedAppendPublicKey::sign(*ring, unit, unlocked.user_id, unlocked.account);
  if (!append_key) return std::unexpected(ClientError::from(append_key.error()));
  rotation.append_key = std::move(*append_key);
  core::Bytes blob = ring->seal_ring(random);
  // The blob travels beside the payload, not in it; this hash puts it under the signature on the
  // change.
  rotation.ring_hash = core::state::payload_hash(blob);
  return Prepared{std::move(blob), core::MembershipPayload{std::move(rotation)}};
}

// The view is both input and output: a retry replaces it with a freshly loaded one, and on success
// it is passed on to be settled. References into the old view do not survive a retry.
ClientResult<core::ChainAnchor> commit_membership(WriteContext& context, FolderView& view, Unlocked& unlocked,
                                                  const PayloadBuilder& build) {
  const core::Id16 folder = view.folder_id;
  for (std::size_t attempt = 0; attempt < kMaxOffers; ++attempt) {
    // The first attempt uses the caller's view as it stands; only later ones pay for a reload.
    if (attempt > 0) {
      FolderApiSource source(context.api);
      auto reloaded = load_folder(source, unlocked, context.io, folder, context.confirm);
      if (!reloaded) return std::unexpected(reloaded.error());
      view = std::move(*reloaded);
    }
    auto prepared = build(view, unlocked);
    if (!prepared) return std::unexpected(prepared.error());
    const core::Bytes payload = prepared->payload.encode();
    core::Change change;
    change.folder = folder;
    // The change extends the chain by one link: with an anchor at seq 41 it gets seq 42 and
    // carries the hash of 41 as prev_hash.
    change.seq = view.state.anchor_seq + 1;
    change.prev_hash = view.state.anchor_hash;
    change.user = unlocked.user_id;
    change.writer = unlocked.writer_id;
    change.kind = prepared->payload.tag();
    // A rotation is also stamped with the generation from before it; the new number is inside its
    // payload.
    change.generation = view.state.generation;
    change.time = context.clock();
    change.payload_hash = core::state::payload_hash(payload);
    const auto signed_change = core::chain::sign_change(change, unlocked.writer);

    // The chain's own rules, on this device, before anything is sent.
    const core::KeysOf keys_of = [&unlocked](const core::Id16& user) { return trusted_keys(unlocked, user); };
    if (auto checked = core::state::apply(view.state, signed_change, core::ByteView(payload), keys_of); !checked) {
      return std::unexpected(local_rejection(checked.error()));
    }

    std::optional<core::ByteView> ring_blob;
    // This view points into prepared, which must therefore outlive the offer below.
    if (prepared->ring_blob) ring_blob = core::ByteView(*prepared->ring_blob);
    auto accepted = commit::offer(context.api, folder, signed_change, payload, ring_blob, explain);
    if (!accepted) return std::unexpected(accepted.error());
    // An empty result without an error means the change was not taken; the next round reloads and
    // rebuilds, because the old signature covers an outdated seq and prev_hash.
    if (!*accepted) continue;
    commit::settle_accepted(context, unlocked, view, **accepted);
    return **accepted;
  }
  return std::unexpected(ClientError::user(std::string(kTooBusy)));
}

}  // namespace kestrove::client::chain::membership
