// The contact-key actions: this account's fingerprint, a contact's fingerprint with how it stands to the pins,
// and the confirmation of a contact's keys by the fingerprint the user compared. They run in the pin frame:
// no unit, no lease; a pin they change is written back.
#include <string>
#include <utility>

#include "kestrove/client/contacts.h"
#include "kestrove/client/pins.h"

#include "actions/frame.h"
#include "actions/steps.h"
#include "ids/ids.h"

namespace kestrove::coreapi::engine {

using client::ClientError;
using client::ClientResult;

CoreResult<std::string> SyncCore::own_fingerprint() {
  const actions::Step<std::string> step = [](client::api::FolderApi&, client::Unlocked& keys) -> ClientResult<std::string> {
    return client::fingerprint_of(keys.public_keys());
  };
  return actions::in_pins(*state_, step);
}

CoreResult<actions::CoreContactKey> SyncCore::contact_fingerprint(std::string_view email) {
  const std::string address = client::contacts::normalize_email(email);
  const actions::Step<actions::CoreContactKey> step =
      [&](client::api::FolderApi& api, client::Unlocked& keys) -> ClientResult<actions::CoreContactKey> {
    auto answer = api.contact(address);
    if (!answer) return std::unexpected(client::contacts::lookup_failure(answer.error(), address));
    auto looked_up = client::contacts::lookup_keys(*answer, address);
    if (!looked_up) return std::unexpected(looked_up.error());
    actions::CoreContactKey contact{ids::unit_id_text(answer->user_id), address, client::fingerprint_of(*looked_up),
                                    false, false};
    if (answer->user_id == keys.user_id) {
      // This account's own keys come from its secret, never from the server.
      if (*looked_up != keys.public_keys()) return std::unexpected(ClientError::key_changed(address, keys.user_id));
      return contact;
    }
    const auto status = client::contacts::contact_status(keys.secrets.pins, answer->user_id, *looked_up, address);
    contact.first_seen = status == client::contacts::ContactStatus::Unconfirmed;
    contact.changed = status == client::contacts::ContactStatus::Changed;
    return contact;
  };
  return actions::in_pins(*state_, step);
}

CoreResult<void> SyncCore::confirm_contact(std::string_view email, std::string_view confirmed_fingerprint) {
  const std::string address = client::contacts::normalize_email(email);
  const std::string fingerprint(confirmed_fingerprint);
  const actions::Step<void> step = [&](client::api::FolderApi& api, client::Unlocked& keys) -> ClientResult<void> {
    actions::Action action(api, keys);
    auto confirmed = actions::confirm_contact_key(action, address, fingerprint);
    if (!confirmed) return std::unexpected(confirmed.error());
    return {};
  };
  return actions::in_pins(*state_, step);
}

}  // namespace kestrove::coreapi::engine
