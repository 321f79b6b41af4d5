// Pseudo members: share links and app keys take part in a unit's chain as members or writers of their own. The
// server lists them, and reports which are revoked or expired; since that list is the server's word, nobody is
// taken for a pseudo member, or removed as one, unless the chain itself bears it out: the listed keys hash to
// what the chain recorded, the member only reads, never owned the unit and never wrote a link. A share link's
// member is removed only when the link itself proves it (its key, opened from the owner copy, yields the member's
// recorded keys): a person the chain added like any reader passes every test above. A retirement plan that the
// chain or the link contradicts anywhere is refused whole, so nothing of it is signed.
//
// Pure functions over a view; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/id16.h"

namespace kestrove::client::chain::pseudo {

// Holds for the users the caller knows as people (this account's pinned contacts): never pseudo members.
using IsPerson = std::function<bool(const core::Id16& user)>;

// A pseudo member the server reports as revoked or expired, with the kind it names.
struct Retired {
  core::Id16 id;
  std::string kind;
};

// Whether `member` is a pseudo member of `kind` by the chain's own record.
bool is_pseudo_member(const FolderView& view, const IsPerson& is_person, const core::Id16& member,
                      std::string_view kind);

// What this device can check of a share link's pseudo member against the link itself (its owner copy opened
// with this account's keys, and the keys its link key yields compared with what the chain recorded). The server's
// listing is no proof: a person the chain added like any reader looks the same there.
enum class LinkProof : std::uint8_t {
  Proven,      // the link's key yields exactly the member's recorded keys
  Unprovable,  // no such link, a link with a password (its keys need the password), or a copy that does not open
  Disproven,   // the link's key yields other keys than the chain recorded for the member
};
using ProveLink = std::function<LinkProof(const core::Id16& member)>;

struct RetirePlan {
  std::vector<core::MembershipPayload> payloads;
  // Members the server reports as retired links that this device cannot prove to be links: left in place.
  std::vector<core::Id16> unproven;
};

// The removals the server's report asks for: revoked app keys first (remove-writer), then retired pseudo
// members (remove-member), each once, in the order given. A link's pseudo member is removed only when
// `prove_link` proves it; an unprovable one is left and listed in `unproven`. Integrity, and no plan, when the
// server names a writer that is no app key of this unit, a member that is no pseudo member, or a link whose key
// yields other keys than the member's.
[[nodiscard]] ClientResult<RetirePlan> retire_plan(const FolderView& view, const IsPerson& is_person,
                                                   const ProveLink& prove_link,
                                                   const std::vector<core::Id16>& revoked_app_keys,
                                                   const std::vector<Retired>& retired);

}  // namespace kestrove::client::chain::pseudo
