// Security keys on USB, behind an interface of our own: which keys are plugged in, and on one key the two
// operations of a WebAuthn ceremony, making a credential and getting an assertion. The ceremony's rules (the
// client data, which relying party may be named, what each failure means to the user) belong to the caller;
// this layer only talks to the key. Only ES256 credentials are asked for.
//
// Fido2Authenticator (fido2.h) is the backend over libfido2; FakeAuthenticator (fake_authenticator.h) stands in
// for a key in tests.
//
// Every member may block (a key waits for its touch): call them on a worker. KeySession::cancel() may be called
// from any thread while another thread waits in one of the session's operations; that operation then ends with
// Cancelled. PINs are passed as views of the caller's wiping buffer and copied nowhere.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::platform::fido {

using Bytes = std::vector<std::uint8_t>;

enum class FidoError : std::uint8_t {
  Cancelled,      // cancel() ended the wait, or the user declined on the key
  PinRequired,    // the key wants its PIN and none was given
  PinInvalid,     // the PIN was wrong; the key allows more tries
  PinBlocked,     // too many wrong PINs: the key refuses until it is reset
  NoCredentials,  // none of the allowed credentials is on this key
  Excluded,       // the key already holds one of the excluded credentials
  Unsupported,    // the key cannot do what was asked (ES256, user verification)
  Timeout,        // nobody touched the key in time
  Device,         // the key could not be opened, or answered with nonsense
};

template <class T>
using FidoResult = std::expected<T, FidoError>;

// A key as the system lists it; `path` opens it.
struct KeyInfo {
  std::string path;
  std::string manufacturer;
  std::string product;
  friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
};

struct CredentialRequest {
  std::string rp_id;
  std::array<std::uint8_t, 32> client_data_hash{};  // SHA-256 of the client data JSON
  Bytes user_id;
  std::string user_name;
  std::string display_name;
  std::vector<Bytes> excluded;
  bool user_verification = true;  // the user must be verified (PIN or the key's own check)
};

// The key's answer to a registration, as it gave it: the attestation's format name, the raw authenticator data
// and the attestation statement as CBOR (an empty map for the format "none").
struct MadeCredential {
  Bytes credential_id;
  std::string format;
  Bytes authenticator_data;
  Bytes attestation_statement;
  std::vector<std::string> transports;  // how the key was reached: "usb"
};

struct AssertionRequest {
  std::string rp_id;
  std::array<std::uint8_t, 32> client_data_hash{};
  std::vector<Bytes> allowed;
  bool user_verification = true;
};

struct Assertion {
  Bytes credential_id;
  Bytes authenticator_data;  // raw
  Bytes signature;           // empty when the key gave none
  Bytes user_handle;         // empty when the key gave none
};

// One opened key. Destroying it closes the key.
class KeySession {
 public:
  virtual ~KeySession() = default;
  // A PIN is set on the key.
  virtual bool has_pin() const = 0;
  // The key verifies its user by itself (a fingerprint reader).
  virtual bool has_built_in_verification() const = 0;
  // `pin`: the key's PIN, when it has one and the user gave it.
  [[nodiscard]] virtual FidoResult<MadeCredential> make_credential(const CredentialRequest& request,
                                                                  std::optional<std::string_view> pin) = 0;
  [[nodiscard]] virtual FidoResult<Assertion> get_assertion(const AssertionRequest& request,
                                                            std::optional<std::string_view> pin) = 0;
  // Ends a wait in make_credential or get_assertion with Cancelled. Safe from any thread.
  virtual void cancel() = 0;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The keys plugged in now; an empty list when there are none.
  [[nodiscard]] virtual FidoResult<std::vector<KeyInfo>> keys() = 0;
  [[nodiscard]] virtual FidoResult<std::shared_ptr<KeySession>> open(const KeyInfo& key) = 0;
};

}  // namespace kestrove::platform::fido
