/*
 * Hands the parts of each answer to the core's JSON builders and returns their string, keeping no
 * state. The binary parts go over as raw bytes, with no encoding done here, and the user handle
 * stays optional, so missing and empty remain distinct.
 */
#include "webauthn/core_answers.h"

#include "kestrove/kern/functions/functions.h"

namespace kestrove::app::webauthn {

std::string CoreAnswers::attestation(const Bytes& credential_id, const Bytes& client_data_json,
                                     const Bytes& attestation_object, const std::vector<std::string>& transports) {
  return kern::functions::webauthn_attestation_json(credential_id, client_data_json, attestation_object, transports);
}

std::string CoreAnswers::assertion(const Bytes& credential_id, const Bytes& client_data_json,
                                   const Bytes& authenticator_data, const Bytes& signature,
                                   const std::optional<Bytes>& user_handle) {
  return kern::functions::webauthn_assertion_json(credential_id, client_data_json, authenticator_data, signature,
                                                  user_handle);
}

}  // namespace kestrove::app::webauthn
