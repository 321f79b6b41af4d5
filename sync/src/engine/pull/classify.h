// What a failed chain load stands for: a unit status to store (a pause with its reason, a block with its
// reason), a suspected fork (which the withheld check settles: a newer head of that account makes it a withheld
// chain), or an error that fits no unit status. The kind each failure carries decides, never its text. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "kestrove/client/api/failure.h"
#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/status.h"

namespace kestrove::sync::engine {

// A load that stopped at a head of `user_id` that contradicts the chain; the all-zero id when the message named
// none that parses.
struct ForkSuspect {
  core::Id16 user_id;
  friend bool operator==(const ForkSuspect&, const ForkSuspect&) = default;
};

using Classified = std::variant<model::FolderStatus, ForkSuspect, SyncError>;

// `known_seq` is the unit's known seq when the pull began (for a rollback report); `own_user_id` tells this
// account's own changed key from a contact's.
Classified classify(const client::ClientError& error, const core::Id16& unit, std::uint64_t known_seq,
                    const core::Id16& own_user_id);

// The withheld check: the largest head seq that `user_id` signed (among the server's published heads of the unit)
// beyond the head of the server's record of the unit; none when there is none. A failure of either server call
// is returned as it is: it is no evidence of a fork, and the caller leaves the unit as it was. Blocks on the
// network.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, client::api::ApiFailure> withheld_seq(
    client::api::FolderApi& api, const core::Id16& unit, const core::Id16& user_id);

}  // namespace kestrove::sync::engine
