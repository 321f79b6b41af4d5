// A small software passkey for the account-flow tests: an Ed25519 key bound to the relying party "localhost",
// answering a registration with a "none" attestation and an assertion with authenticator data, client data
// and a signature over both, rendered as the client renders what the operating system hands it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/client/account/webauthn.h"
#include "kestrove/core/crypto/hash.h"
#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::client::test {

class SoftAuthenticator {
 public:
  explicit SoftAuthenticator(core::RandomSource& random) : credential_id_(16) {
    random.fill(seed_.fill());
    random.fill(credential_id_);
  }

  const std::vector<std::uint8_t>& credential_id() const { return credential_id_; }
  core::crypto::Ed25519PublicKey public_key() const { return core::crypto::ed25519_public_key(seed_); }

  // The answer to registration options whose "challenge" is `challenge`.
  std::string attest(std::string_view challenge) {
    const auto client_data = client_data_json("webauthn.create", challenge);
    std::vector<std::uint8_t> auth_data = authenticator_data(0x41);  // user present, credential data attached
    auth_data.insert(auth_data.end(), 16, 0x00);                     // AAGUID: none
    auth_data.push_back(static_cast<std::uint8_t>(credential_id_.size() >> 8));
    auth_data.push_back(static_cast<std::uint8_t>(credential_id_.size()));
    auth_data.insert(auth_data.end(), credential_id_.begin(), credential_id_.end());
    // COSE key: {1: 1 (OKP), 3: -8 (EdDSA), -1: 6 (Ed25519), -2: x}
    const std::uint8_t cose_head[] = {0xa4, 0x01, 0x01, 0x03, 0x27, 0x20, 0x06, 0x21, 0x58, 0x20};
    auth_data.insert(auth_data.end(), std::begin(cose_head), std::end(cose_head));
    const auto key = public_key();
    auth_data.insert(auth_data.end(), key.begin(), key.end());
    // {"fmt": "none", "attStmt": {}, "authData": bytes}
    std::vector<std::uint8_t> object = {0xa3, 0x63, 'f', 'm', 't',  0x64, 'n', 'o', 'n', 'e', 0x67, 'a', 't', 't',
                                        'S',  't',  'm', 't', 0xa0, 0x68, 'a', 'u', 't', 'h', 'D',  'a', 't', 'a'};
    append_cbor_bytes(object, auth_data);
    return account::webauthn_attestation_json(credential_id_, bytes_of(client_data), object, {"internal"});
  }

  // The answer to assertion options whose "challenge" is `challenge`.
  std::string assert_for(std::string_view challenge) {
    const auto client_data = client_data_json("webauthn.get", challenge);
    const std::vector<std::uint8_t> auth_data = authenticator_data(0x01);
    std::vector<std::uint8_t> signed_bytes = auth_data;
    const auto client_hash = core::crypto::sha256(bytes_of(client_data));
    signed_bytes.insert(signed_bytes.end(), client_hash.begin(), client_hash.end());
    const auto signature = core::crypto::ed25519_sign(seed_, signed_bytes);
    return account::webauthn_assertion_json(credential_id_, bytes_of(client_data), auth_data, signature, std::nullopt);
  }

  // The challenge of server options (any JSON text, the members at the top or under "publicKey"); empty when
  // there is none.
  static std::string challenge_of(std::string_view options) {
    auto parsed = nlohmann::json::parse(options, nullptr, false);
    if (parsed.is_object() && parsed.contains("publicKey")) parsed = parsed["publicKey"];
    if (!parsed.is_object() || !parsed.contains("challenge") || !parsed["challenge"].is_string()) return {};
    return parsed["challenge"].get<std::string>();
  }

 private:
  static std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  static std::string client_data_json(std::string_view type, std::string_view challenge) {
    return nlohmann::json{{"type", type}, {"challenge", challenge}, {"origin", "https://localhost"}}.dump();
  }

  std::vector<std::uint8_t> authenticator_data(std::uint8_t flags) {
    const std::string rp = "localhost";
    const auto rp_hash = core::crypto::sha256(bytes_of(rp));
    std::vector<std::uint8_t> out(rp_hash.begin(), rp_hash.end());
    out.push_back(flags);
    ++counter_;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter_ >> shift));
    return out;
  }

  static void append_cbor_bytes(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 24) {
      out.push_back(static_cast<std::uint8_t>(0x40 + bytes.size()));
    } else if (bytes.size() < 256) {
      out.push_back(0x58);
      out.push_back(static_cast<std::uint8_t>(bytes.size()));
    } else {
      out.push_back(0x59);
      out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(bytes.size()));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
  }

  core::SecretKey32 seed_;
  std::vector<std::uint8_t> credential_id_;
  std::uint32_t counter_ = 0;
};

}  // namespace kestrove::client::test
