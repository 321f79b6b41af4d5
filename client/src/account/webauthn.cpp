/*
 * Turns the raw bytes of a WebAuthn answer into the JSON text of a public-key credential, and
 * reads such a text back into JSON. The two builders differ only in their response object; both
 * wrap it in the same outer credential and write it compactly. Reading is strict where writing is
 * lenient: a text that is not UTF-8 is refused on the way in, but has its bad bytes replaced on
 * the way out.
 */
#include "kestrove/client/account/webauthn.h"

#include <nlohmann/json.hpp>

#include "kestrove/core/json.h"
#include "kestrove/core/b64.h"

namespace kestrove::client::account {
namespace {

using nlohmann::json;

// nlohmann's objects are ordered maps, so dump() writes the keys in ascending byte order; the replace handler
// keeps dump() from throwing on a text that is not UTF-8.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// "id" and "rawId" carry the same base64 text, since JSON has no raw bytes to tell them apart.
json credential(std::span<const std::uint8_t> credential_id, json response) {
  const std::string id = core::b64::encode(credential_id);
  return json{{"extensions", json::object()},
              {"id", id},
              {"rawId", id},
              {"response", std::move(response)},
              {"type", "public-key"}};
}

}  // namespace

std::string webauthn_assertion_json(std::span<const std::uint8_t> credential_id,
                                    std::span<const std::uint8_t> client_data_json,
                                    std::span<const std::uint8_t> authenticator_data,
                                    std::span<const std::uint8_t> signature,
                                    std::optional<std::span<const std::uint8_t>> user_handle) {
  // "userHandle" is present in either case: null without a handle, while an empty handle is still
  // encoded as a string.
  json response{{"authenticatorData", core::b64::encode(authenticator_data)},
                {"clientDataJSON", core::b64::encode(client_data_json)},
                {"signature", core::b64::encode(signature)},
                {"userHandle", user_handle ? json(core::b64::encode(*user_handle)) : json(nullptr)}};
  return compact(credential(credential_id, std::move(response)));
}

std::string webauthn_attestation_json(std::span<const std::uint8_t> credential_id,
                                      std::span<const std::uint8_t> client_data_json,
                                      std::span<const std::uint8_t> attestation_object,
                                      const std::vector<std::string>& transports) {
  // An empty list is written as null, not as [].
  json response{{"attestationObject", core::b64::encode(attestation_object)},
                {"clientDataJSON", core::b64::encode(client_data_json)},
                {"transports", transports.empty() ? json(nullptr) : json(transports)}};
  return compact(credential(credential_id, std::move(response)));
}

// Gives none for a text that does not parse, exceeds the budget or holds invalid UTF-8. The last
// matters because nlohmann's dump() throws on such a string by default.
std::optional<nlohmann::json> read_webauthn_answer(std::string_view answer) {
  auto document = core::parse_json(answer, core::JsonReadOptions{.budget = core::kSmallRecordBudget});
  if (!document || !core::is_utf8_throughout(document->root())) return std::nullopt;
  return document->root();
}

}  // namespace kestrove::client::account
