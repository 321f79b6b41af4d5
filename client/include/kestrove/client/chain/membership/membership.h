// Membership changes: links that change who may read or write a unit (a member added or removed, a device or app
// key admitted as a writer or revoked, a new key generation). The driver builds the payload on the current view
// through the caller's builder, checks the signed link against the chain's own rules on this device before
// anything is sent (a refused change never reaches the server), offers it, checks the answered head and
// publishes this device's head. A chain conflict reloads the unit and runs the builder again, at most kMaxOffers
// offers in all.
//
// The payload builders fix what goes into each payload; the rules themselves and the payload format are the
// core's (core::state::apply, core::MembershipPayload). Refusals are worded for the user here: by the rule
// code of a local refusal, or by the reason the server gave.
//
// Blocking calls; the view and the account are borrowed mutably for the whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kestrove/client/api/failure.h"
#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/account.h"
#include "kestrove/core/chain_anchor.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/membership.h"
#include "kestrove/core/random.h"

namespace kestrove::client::chain::membership {

// What a payload builder returns: the payload, and the newly sealed key ring that travels with a rotation.
struct Prepared {
  std::optional<core::Bytes> ring_blob;
  core::MembershipPayload payload;
};

// Builds the payload on the view it is given; called again on the reloaded view after a conflict.
using PayloadBuilder = std::function<ClientResult<Prepared>(const FolderView& view, const Unlocked& unlocked)>;

// Builds, checks locally, signs, offers and publishes one membership link. The builder's error ends the run
// unchanged. The caller's view still shows the state before the change (callers going on reload).
[[nodiscard]] ClientResult<core::ChainAnchor> commit_membership(WriteContext& context, FolderView& view,
                                                                Unlocked& unlocked, const PayloadBuilder& build);

// Adds the account whose keys are `member`, with `role`, granting it the current folder key at the view's
// anchor, at `time_ms`.
[[nodiscard]] ClientResult<Prepared> add_member_payload(const FolderView& view, const Unlocked& unlocked,
                                                        const core::AccountPublicKeys& member, core::Role role,
                                                        std::uint64_t time_ms, core::RandomSource& random);

// Registers this device as a writer of the unit, after checking that it may be one.
[[nodiscard]] ClientResult<Prepared> self_register_payload(const FolderView& view, const Unlocked& unlocked);

// A new key generation granted to every member (pseudo members included), in member-id order, with the new
// sealed ring. Every member's keys must be known and hash to what the chain recorded; else nothing is built.
[[nodiscard]] ClientResult<Prepared> rotate_payload(const FolderView& view, const Unlocked& unlocked,
                                                    std::uint64_t time_ms, core::RandomSource& random);

// The keys the local check trusts for a user: this account's own, or a pin that decodes and names the user.
std::optional<core::AccountPublicKeys> trusted_keys(const Unlocked& unlocked, const core::Id16& user);

// What a local rejection says of a change only the owner may make (the rules' "role" and "others-writer").
inline constexpr std::string_view kRuleOwnerOnly = "Dat mag alleen de eigenaar van deze map.";

// The user's text for a change the chain rules refused on this device.
ClientError local_rejection(const core::CryptoError& error);

// A server refusal, with a hint appended for the reasons the user can act on.
ClientError explain(const api::ApiFailure& failure);

}  // namespace kestrove::client::chain::membership
