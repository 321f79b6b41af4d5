// CoreAnswers: the AnswerBuilder of the programs, the core's two builders through the bindings. In a source file
// of its own, so that only a program that makes one links the core.
#pragma once

#include "webauthn/answers.h"

namespace kestrove::app::webauthn {

class CoreAnswers final : public AnswerBuilder {
 public:
  std::string attestation(const Bytes& credential_id, const Bytes& client_data_json, const Bytes& attestation_object,
                          const std::vector<std::string>& transports) override;
  std::string assertion(const Bytes& credential_id, const Bytes& client_data_json, const Bytes& authenticator_data,
                        const Bytes& signature, const std::optional<Bytes>& user_handle) override;
};

}  // namespace kestrove::app::webauthn
