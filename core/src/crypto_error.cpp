/*
 * Builds the Dutch message for an error from its kind: the kinds for a version, algorithm or
 * generation add `number_`, and those for a broken chain or a refused action add `code()`.
 */
#include "kestrove/core/crypto_error.h"

namespace kestrove::core {

std::string CryptoError::message() const {
  switch (kind_) {
    case Kind::Malformed:
      return "ongeldige vorm";
    case Kind::UnsupportedVersion:
      return "onbekende versie " + std::to_string(number_);
    case Kind::UnsupportedAlgorithm:
      return "onbekend algoritme " + std::to_string(number_);
    case Kind::DecryptFailed:
      return "ontcijferen mislukt";
    case Kind::BadSignature:
      return "ongeldige handtekening";
    case Kind::NoKeyForGeneration:
      return "onbekende generatie " + std::to_string(number_);
    case Kind::ChainBroken:
      return "keten gebroken: " + std::string(code());
    case Kind::NotAllowed:
      return "niet toegestaan: " + std::string(code());
    case Kind::ChainForked:
      return "keten vertakt";
    case Kind::BadRecoveryCode:
      return "ongeldige herstelcode";
    case Kind::KeyDerivationFailed:
      return "sleutelafleiding mislukt";
    case Kind::HpkeFailed:
      return "hpke mislukt";
  }
  // Reached only if `kind_` holds a value outside the cases above. The switch has no default, so a
  // compiler can warn when a new kind lacks its text.
  return "ongeldige vorm";
}

}  // namespace kestrove::core
