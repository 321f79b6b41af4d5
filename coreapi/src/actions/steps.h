// What the sharing actions' steps share: a fresh action context over the frame's folder API and unlocked keys
// (no loaded views, every question refused, every note dropped) and the key confirmation of a contact.
// One step's; not for sharing between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/chain/commit/commit.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/steps.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/contacts.h"
#include "kestrove/client/unlock.h"
#include "kestrove/core/account.h"

namespace kestrove::coreapi::actions {

// The clock of the actions' signed changes.
std::function<std::uint64_t()> action_clock();

struct Action {
  Action(client::api::FolderApi& api, client::Unlocked& unlocked);
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  client::api::FolderApi& api;
  client::Unlocked& unlocked;
  client::chain::Quiet quiet;
  client::chain::Views views;
  client::chain::WriteContext context;
  client::chain::Steps steps;
};

// A contact whose keys matched the fingerprint the user compared: its keys, and what accepting them pinned
// (absent when the address is this account's own: nothing to pin then).
struct ConfirmedContact {
  core::AccountPublicKeys keys;
  std::optional<client::contacts::Accepted> accepted;
};

// Looks the address up (no account: the NoAccount refusal), compares `fingerprint` with the keys the server
// gives (digits only; an empty one never matches: NeedsConfirmation with the real fingerprint and whether a pin
// holds other keys, nothing pinned) and, for another account, pins its keys as confirmed.
[[nodiscard]] client::ClientResult<ConfirmedContact> confirm_contact_key(Action& action, std::string_view address,
                                                                         std::string_view fingerprint);

}  // namespace kestrove::coreapi::actions
