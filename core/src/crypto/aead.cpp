#include "kestrove/core/crypto/aead.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>

#include <openssl/evp.h>
#include <sodium.h>

#include "kestrove/core/fatal.h"

#include "crypto/sodium_internal.h"

namespace kestrove::core::crypto {

namespace {

// XChaCha20-Poly1305 is ChaCha20-Poly1305 (RFC 8439) under a subkey: HChaCha20 of the key and the nonce's first
// 16 bytes, with the 12-byte nonce of four zero bytes and the nonce's last 8. HChaCha20 is libsodium's; the
// bulk cipher and MAC are OpenSSL's, which is several times faster here, and the bytes are the same.
struct Derived {
  SecretKey32 subkey;
  std::array<std::uint8_t, kIetfNonceSize> nonce{};
};

Derived derive(const SecretKey32& key, std::span<const std::uint8_t, kXNonceSize> nonce) {
  Derived out;
  crypto_core_hchacha20(out.subkey.fill().data(), nonce.data(), key.data(), nullptr);
  std::copy(nonce.begin() + 16, nonce.end(), out.nonce.begin() + 4);
  return out;
}

const EVP_CIPHER* chacha20_poly1305() {
  // Fetched once: an implicit fetch on every context costs more than sealing a small chunk.
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (fetched == nullptr) fatal("OpenSSL: ChaCha20-Poly1305 niet beschikbaar");
    return fetched;
  }();
  return cipher;
}

// A context per call: keeping one per thread and re-keying it saved a few percent of a small record's cost (the
// allocations it spares are about what clearing the kept key after each call costs), too little to keep.
// EVP_CIPHER_CTX_free wipes and frees the expanded key.
struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

Context new_context(const Derived& derived, bool encrypt) {
  Context context(EVP_CIPHER_CTX_new());
  if (!context) fatal("OpenSSL: geen geheugen voor een cipher-context");
  if (EVP_CipherInit_ex2(context.get(), chacha20_poly1305(), derived.subkey.data(), derived.nonce.data(),
                         encrypt ? 1 : 0, nullptr) != 1) {
    fatal("OpenSSL: ChaCha20-Poly1305 start niet");
  }
  return context;
}

// OpenSSL counts in int, so long inputs go through in pieces; ChaCha20-Poly1305 is a stream, and pieces of a
// multiple of 64 bytes give the same bytes as one call.
constexpr std::size_t kPiece = std::size_t{1} << 30;

void feed_aad(EVP_CIPHER_CTX* context, ByteView aad) {
  for (std::size_t done = 0; done < aad.size();) {
    const std::size_t n = std::min(kPiece, aad.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(context, nullptr, &written, aad.data() + done, static_cast<int>(n)) != 1) {
      fatal("OpenSSL: ChaCha20-Poly1305 weigert de associated data");
    }
    done += n;
  }
}

void crypt(EVP_CIPHER_CTX* context, ByteView in, std::uint8_t* out) {
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t n = std::min(kPiece, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(context, out + done, &written, in.data() + done, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      fatal("OpenSSL: ChaCha20-Poly1305 faalt");
    }
    done += n;
  }
}

}  // namespace

void xchacha20poly1305_encrypt(const SecretKey32& key, std::span<const std::uint8_t, 24> nonce, ByteView aad,
                               ByteView plaintext, std::span<std::uint8_t> out) {
  ensure_sodium();
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    fatal("XChaCha20-Poly1305: klare tekst groter dan 256 GiB");
  }
  assert(out.size() == plaintext.size() + kAeadTagSize);
  const Derived derived = derive(key, nonce);
  const Context context = new_context(derived, true);
  feed_aad(context.get(), aad);
  crypt(context.get(), plaintext, out.data());
  int written = 0;
  if (EVP_CipherFinal_ex(context.get(), out.data() + plaintext.size(), &written) != 1 || written != 0 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + plaintext.size()) != 1) {
    fatal("OpenSSL: ChaCha20-Poly1305 geeft geen tag");
  }
}

CryptoResult<void> xchacha20poly1305_decrypt(const SecretKey32& key, std::span<const std::uint8_t, 24> nonce,
                                             ByteView aad, ByteView ciphertext, std::span<std::uint8_t> out) {
  ensure_sodium();
  assert(ciphertext.size() >= kAeadTagSize && out.size() == ciphertext.size() - kAeadTagSize);
  const std::size_t body = ciphertext.size() - kAeadTagSize;
  // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
  std::array<std::uint8_t, kAeadTagSize> tag;
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(), tag.begin());
  const Derived derived = derive(key, nonce);
  const Context context = new_context(derived, false);
  feed_aad(context.get(), aad);
  crypt(context.get(), ciphertext.first(body), out.data());
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag.data()) != 1) {
    fatal("OpenSSL: ChaCha20-Poly1305 neemt de tag niet");
  }
  int written = 0;
  if (EVP_CipherFinal_ex(context.get(), out.data() + body, &written) != 1) {
    // The plaintext was written before the tag could be checked; none of it leaves.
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
