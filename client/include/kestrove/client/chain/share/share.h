// The folder actions about the people and devices of a unit: the member list as the user sees it, the writer
// repair (new devices of trusted members certified, revoked and stale devices removed, the key rotated when
// writers went), and the marker of a server refusal that calls for a repair. The account's own devices are in
// devices/devices.h.
//
// Each runs as one action over Steps (steps.h) with Confirm::Defer and Quiet. Blocking calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/chain/steps.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/unlock.h"
#include "kestrove/client/utc_time.h"
#include "kestrove/core/account.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"

namespace kestrove::client::chain::share {

inline constexpr std::string_view kDeviceNotListed = "De server noemt dit apparaat niet bij de eigen apparaten.";

enum class MemberRole : std::uint8_t { Edit, View };

struct Member {
  core::Id16 user_id;
  std::string email;
  MemberRole role = MemberRole::View;
  bool owner = false;
  std::string fingerprint;
  bool verified = false;
  bool pseudo = false;
  // What the server lists, for a real other member; made safe for display.
  std::optional<std::string> listed_email;
  bool me = false;
  bool deleted = false;
};

struct RepairReport {
  std::size_t revoked_writers = 0;
  std::size_t added_writers = 0;
  bool rotated = false;
  bool needs_confirmation = false;
  // Writers of this account's devices that the server no longer lists among the account's devices but does not
  // show as revoked either: left in place (the server's word alone removes nobody) and counted here.
  std::size_t unlisted_writers = 0;
};

// What an action needs from its caller besides the view cache.
struct ActionParts {
  api::FolderApi& api;
  Unlocked& unlocked;
  Views& views;
  core::RandomSource& random;
  std::function<std::uint64_t()> clock;
};

// The unit's members in user id order, pseudo members included.
[[nodiscard]] ClientResult<std::vector<Member>> members(const ActionParts& parts, const core::Id16& unit);
[[nodiscard]] ClientResult<RepairReport> repair_unit(const ActionParts& parts, const core::Id16& unit);

// A "chain_rejected" refusal that names a revoked device still writing.
bool needs_repair(const ClientError& error);
// The chain records keys for the user and they hash to `keys`.
bool key_in_chain(const FolderView& view, const core::Id16& user, const core::AccountPublicKeys& keys);

// --- Ownership transfer and stopping sharing (transfer.cpp, stop_sharing.cpp) ---
inline constexpr std::string_view kNoTrustedKey =
    "Van dit lid is geen vertrouwde sleutel bekend; laad de map eerst opnieuw.";
inline constexpr std::string_view kUnreadablePin = "De gepinde sleutel van dit contact is onleesbaar.";
inline constexpr std::string_view kAddressElsewhere =
    "Het adres hoort volgens de server bij een ander account dan het lid.";

// Hands the unit to `member`, an editor whose keys this account confirmed for an address: no app key in force,
// the address still names that member and the chain records its keys; its devices made writers, every live
// link's owner copy sealed to it (put back when a later step fails), then the ownership change committed.
[[nodiscard]] ClientResult<void> transfer(const ActionParts& parts, const core::Id16& unit, const core::Id16& member);
// Ends the sharing of a unit this account owns: every member but the owner and the proven pseudo members
// removed one by one, revoked app keys retired, every live link retired with a new key generation (a repair
// when the server refuses that for writers of revoked devices). App keys in force stay.
[[nodiscard]] ClientResult<void> stop_sharing(const ActionParts& parts, const core::Id16& unit);

}  // namespace kestrove::client::chain::share
