// Whether a unit's chain, as the server hands it out, can be believed: not absurdly long, ending at the head
// the server names, starting with a readable genesis, and contradicted by no head that a device of the unit
// signed. The rollback and fork texts are recognised by their beginning in the sync engine, so they are fixed.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/api/folders.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/io.h"
#include "kestrove/core/account.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/state.h"

namespace kestrove::client::chain {

// The longest chain a load accepts: a head seq up to and including this passes.
inline constexpr std::uint64_t kChainBound = 10'000'000;
// The most links one changes request asks for.
inline constexpr std::uint32_t kPageLinks = 500;

// The beginnings by which a failed load is recognised as a rollback or a fork.
inline constexpr std::string_view kRollbackPrefix =
    "De server toont een andere geschiedenis van deze map dan je eerder zag";
inline constexpr std::string_view kForkPrefix = "Splitsing: de kop van ";

using LinkHashes = std::map<std::uint64_t, Hash32>;
using MemberKeys = std::map<core::Id16, core::AccountPublicKeys>;

std::string rollback_message(std::uint64_t seq);
std::string fork_message(const core::Id16& user);
// The integrity failures of those texts, carrying their kind (and the fork's user).
ClientError rollback_error(std::uint64_t seq);
ClientError fork_error(const core::Id16& user);

// Integrity "De server noemt een onwaarschijnlijk lange keten; er is niets gewijzigd." above kChainBound.
[[nodiscard]] ClientResult<void> check_chain_bound(std::uint64_t head_seq);
// The server's head hash is 32 bytes and is the last link's hash.
[[nodiscard]] ClientResult<void> check_unit_head(const api::FolderInfo& info, const Link* last);

// The genesis payload of the chain's first link.
[[nodiscard]] ClientResult<core::GenesisPayload> read_genesis(const Link* first);

// The state after `links`, each checked by the chain rules with the member keys; a refusal becomes Integrity
// "De keten van deze map klopt niet ({}); er is niets gewijzigd.".
[[nodiscard]] ClientResult<core::FolderState> replay_from(core::FolderState state, std::span<const Link> links,
                                                          const MemberKeys& member_keys);
// The state of the genesis link.
[[nodiscard]] ClientResult<core::FolderState> replay_genesis(const Link& genesis);

// Every head entry that decodes, belongs to the unit and its listed writer and verifies under a key the chain or
// a valid certificate gives must lie on the chain: a seq in `hashes` with an equal hash, or a seq missing there
// but at most `last_seq`. Otherwise fork_error of the entry's user. A head with a bad signature is
// reported through `io` and ignored.
[[nodiscard]] ClientResult<void> check_heads_with(std::span<const api::HeadEntry> heads, const LinkHashes& hashes,
                                                  std::uint64_t last_seq, const core::FolderState& state,
                                                  const api::FolderInfo& info, const MemberKeys& member_keys, Io& io);

// The owner history and authors of a run of links.
struct ChainFacts {
  std::vector<core::Id16> owners;
  std::set<core::Id16> authors;
};
// Adds the facts of `links` to `facts` (whose owners start with the first owner).
void add_chain_facts(ChainFacts& facts, std::span<const Link> links);

}  // namespace kestrove::client::chain
