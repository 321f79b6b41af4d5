/*
 * Builds the context that an action's steps run in and settles whether a contact's key may be
 * used. The fingerprint is computed from the keys the lookup returned and compared with the one
 * the user confirmed. Only a match reaches the acceptance, which works on the unlocked keys that
 * the action holds.
 */
#include "actions/steps.h"

#include <string>
#include <utility>

#include "kestrove/client/pins.h"
#include "kestrove/core/random.h"

namespace kestrove::coreapi::actions {

std::function<std::uint64_t()> action_clock() { return client::chain::now_ms; }

// Members initialise in the order the class declares them, not in this list's order, so context
// must stay declared before steps.
Action::Action(client::api::FolderApi& folder_api, client::Unlocked& keys)
    : api(folder_api),
      unlocked(keys),
      context{folder_api, quiet, client::Confirm{client::Confirm::Defer{}}, core::system_random(), action_clock()},
      steps(context, keys, views) {}

client::ClientResult<ConfirmedContact> confirm_contact_key(Action& action, std::string_view address,
                                                           std::string_view fingerprint) {
  auto answer = action.api.contact(address);
  if (!answer) return std::unexpected(client::contacts::lookup_failure(answer.error(), address));
  auto keys = client::contacts::lookup_keys(*answer, address);
  if (!keys) return std::unexpected(keys.error());
  const std::string real = client::fingerprint_of(*keys);
  if (!client::fingerprints_match(fingerprint, real)) {
    const auto status = client::contacts::contact_status(action.unlocked.secrets.pins, answer->user_id, *keys, address);
    return std::unexpected(client::ClientError::needs_confirmation(
        real, std::nullopt, answer->user_id, status == client::contacts::ContactStatus::Changed));
  }
  // Returned before the acceptance, so the user's own keys are not taken in as a contact's.
  if (answer->user_id == action.unlocked.user_id) return ConfirmedContact{*keys, std::nullopt};
  // The user compared this fingerprint: the keys are accepted, new or replacing a pin, as confirmed.
  const bool trusting = action.unlocked.trust_new_key;
  action.unlocked.trust_new_key = true;
  auto accepted = client::contacts::accept(action.unlocked, action.quiet, address, *answer,
                                           client::Confirm{client::Confirm::Fingerprint{real}});
  // Put back before the result is looked at, so a failed acceptance does not leave the flag on for
  // later steps.
  action.unlocked.trust_new_key = trusting;
  if (!accepted) return std::unexpected(accepted.error());
  return ConfirmedContact{*keys, std::move(*accepted)};
}

}  // namespace kestrove::coreapi::actions
