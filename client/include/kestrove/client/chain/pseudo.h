// Pseudo members: share links and app keys take part in a unit's chain as members or writers of their own. The
// server lists them, and reports which are revoked or expired; since that list is the server's word, nobody is
// taken for a pseudo member, or removed as one, unless the chain itself bears it out: the listed keys hash to
// what the chain recorded, the member only reads, never owned the unit and never wrote a link. A retirement
// plan that the chain contradicts anywhere is refused whole, so nothing of it is signed.
//
// Pure functions over a view; any thread.
#pragma once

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

// The removals the server's report asks for: revoked app keys first (remove-writer), then retired pseudo
// members (remove-member), each once, in the order given. Integrity, and no plan, when the server names a
// writer that is no app key of this unit or a member that is no pseudo member.
[[nodiscard]] ClientResult<std::vector<core::MembershipPayload>> retire_plan(
    const FolderView& view, const IsPerson& is_person, const std::vector<core::Id16>& revoked_app_keys,
    const std::vector<Retired>& retired);

}  // namespace kestrove::client::chain::pseudo
