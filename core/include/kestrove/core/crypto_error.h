// The one error of the core records and cryptography. Every decoder, opener, verifier and derivation returns
// it as a value; the layers above carry its Dutch text into their own messages.
// A CryptoError is a small plain value: a kind plus a number or a pointer to a constant code text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrove::core {

class CryptoError {
 public:
  // Order as documented; the values are not stored anywhere.
  enum class Kind : std::uint8_t {
    Malformed,
    UnsupportedVersion,
    UnsupportedAlgorithm,
    DecryptFailed,
    BadSignature,
    NoKeyForGeneration,
    ChainBroken,
    NotAllowed,
    ChainForked,
    BadRecoveryCode,
    KeyDerivationFailed,
    HpkeFailed,
  };

  static constexpr CryptoError malformed() { return CryptoError{Kind::Malformed}; }
  static constexpr CryptoError unsupported_version(std::uint8_t version) {
    return CryptoError{Kind::UnsupportedVersion, version};
  }
  static constexpr CryptoError unsupported_algorithm(std::uint8_t kind) {
    return CryptoError{Kind::UnsupportedAlgorithm, kind};
  }
  static constexpr CryptoError decrypt_failed() { return CryptoError{Kind::DecryptFailed}; }
  static constexpr CryptoError bad_signature() { return CryptoError{Kind::BadSignature}; }
  static constexpr CryptoError no_key_for_generation(std::uint32_t generation) {
    return CryptoError{Kind::NoKeyForGeneration, generation};
  }
  // Requires: `code` is a string literal (a constant hyphenated code such as "user-id"); it is never copied.
  static constexpr CryptoError chain_broken(const char* code) { return CryptoError{Kind::ChainBroken, code}; }
  static constexpr CryptoError not_allowed(const char* code) { return CryptoError{Kind::NotAllowed, code}; }
  static constexpr CryptoError chain_forked() { return CryptoError{Kind::ChainForked}; }
  static constexpr CryptoError bad_recovery_code() { return CryptoError{Kind::BadRecoveryCode}; }
  static constexpr CryptoError key_derivation_failed() { return CryptoError{Kind::KeyDerivationFailed}; }
  static constexpr CryptoError hpke_failed() { return CryptoError{Kind::HpkeFailed}; }

  constexpr Kind kind() const { return kind_; }
  // The version byte, kind byte or generation of the three numbered cases; 0 otherwise.
  constexpr std::uint32_t number() const { return number_; }
  // The rule code of ChainBroken and NotAllowed; empty otherwise.
  constexpr std::string_view code() const { return code_ == nullptr ? std::string_view{} : std::string_view{code_}; }

  // What the user reads, e.g. "onbekende generatie 7" or "niet toegestaan: user-id".
  std::string message() const;

  friend constexpr bool operator==(const CryptoError& a, const CryptoError& b) {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.code() == b.code();
  }

 private:
  constexpr explicit CryptoError(Kind kind, std::uint32_t number = 0) : kind_(kind), number_(number) {}
  constexpr CryptoError(Kind kind, const char* code) : kind_(kind), code_(code) {}

  Kind kind_;
  std::uint32_t number_ = 0;
  const char* code_ = nullptr;
};

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

}  // namespace kestrove::core
