#include "kestrove/core/crypto/aead.h"

#include <cassert>

#include <sodium.h>

#include "kestrove/core/fatal.h"

#include "crypto/sodium_internal.h"

namespace kestrove::core::crypto {

void xchacha20poly1305_encrypt(const SecretKey32& key, std::span<const std::uint8_t, 24> nonce, ByteView aad,
                               ByteView plaintext, std::span<std::uint8_t> out) {
  ensure_sodium();
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    fatal("XChaCha20-Poly1305: klare tekst groter dan 256 GiB");
  }
  assert(out.size() == plaintext.size() + kAeadTagSize);
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
}

CryptoResult<void> xchacha20poly1305_decrypt(const SecretKey32& key, std::span<const std::uint8_t, 24> nonce,
                                             ByteView aad, ByteView ciphertext, std::span<std::uint8_t> out) {
  ensure_sodium();
  assert(ciphertext.size() >= kAeadTagSize && out.size() == ciphertext.size() - kAeadTagSize);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(), ciphertext.size(),
                                                 aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    return std::unexpected(CryptoError::decrypt_failed());
  }
  return {};
}

void chacha20poly1305_encrypt(const SecretKey32& key, std::span<const std::uint8_t, 12> nonce, ByteView aad,
                              ByteView plaintext, std::span<std::uint8_t> out) {
  ensure_sodium();
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    fatal("ChaCha20-Poly1305: klare tekst groter dan 256 GiB");
  }
  assert(out.size() == plaintext.size() + kAeadTagSize);
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(), aad.data(),
                                            aad.size(), nullptr, nonce.data(), key.data());
}

CryptoResult<void> chacha20poly1305_decrypt(const SecretKey32& key, std::span<const std::uint8_t, 12> nonce,
                                            ByteView aad, ByteView ciphertext, std::span<std::uint8_t> out) {
  ensure_sodium();
  assert(ciphertext.size() >= kAeadTagSize && out.size() == ciphertext.size() - kAeadTagSize);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(), ciphertext.size(),
                                                aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    return std::unexpected(CryptoError::decrypt_failed());
  }
  return {};
}

}  // namespace kestrove::core::crypto
