// XChaCha20-Poly1305 as we compute it (HChaCha20, then OpenSSL's ChaCha20-Poly1305) against libsodium's own
// construction, which stays the reference: the published test value, and random sizes, keys and associated data.
#include "kestrove/core/crypto/aead.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "test_bytes.h"

namespace kestrove::core::crypto {
namespace {

using test::from_hex;
using test::to_hex;

// libsodium's XChaCha20-Poly1305 (IETF), the reference.
std::vector<std::uint8_t> reference_seal(const SecretKey32& key, std::span<const std::uint8_t, 24> nonce,
                                         ByteView aad, ByteView plaintext) {
  // The combined form is the ciphertext, as long as the plaintext, followed by the tag, so the
  // buffer is sized for both before the call.
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  // The two null arguments are the output length, already known from the buffer, and the secret
  // nonce, which this construction does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
  return out;
}

// Same shape as reference_seal, so the two results compare directly, tag included. The buffer gets
// its full size first because the encrypt call writes into storage its caller provides.
std::vector<std::uint8_t> seal(const SecretKey32& key, std::span<const std::uint8_t, 24> nonce, ByteView aad,
                               ByteView plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  xchacha20poly1305_encrypt(key, nonce, aad, plaintext, out);
  return out;
}

// The seed of a randomised test: KESTROVE_TEST_SEED replays a run; otherwise a fresh one, printed.
std::uint64_t test_seed() {
  std::uint64_t seed = 0;
  if (const char* given = std::getenv("KESTROVE_TEST_SEED"); given != nullptr) {
    // strtoull gives 0 for text that does not start with a number, so such a seed runs as seed 0;
    // the printed line shows the value really used.
    seed = std::strtoull(given, nullptr, 10);
  } else {
    // Two 32-bit draws fill the high and low halves. The first is widened before the shift, since
    // shifting a 32-bit value by 32 is undefined.
    seed = (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  }
  std::cout << "seed " << seed << " (replay with KESTROVE_TEST_SEED=" << seed << ")\n";
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

// The test value of the XChaCha20-Poly1305 draft (draft-irtf-cfrg-xchacha, appendix A.3.1).
TEST(XChaCha20Poly1305, MatchesThePublishedTestValue) {
  const auto key_bytes = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const SecretKey32 key = SecretKey32::from(std::span<const std::uint8_t, 32>(key_bytes.data(), 32));
  const auto nonce = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const ByteView plaintext(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const std::string_view expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  // Only a view: the vector behind it must stay alive and unresized through the calls below. Its
  // 48 hex digits give exactly the 24 bytes the type requires.
  const std::span<const std::uint8_t, 24> n(nonce.data(), 24);

  // The reference is held to the constant first: if this line fails as well, suspect the constant
  // or the inputs before our own encryption.
  EXPECT_EQ(to_hex(reference_seal(key, n, aad, plaintext)), expected);
  const auto sealed = seal(key, n, aad, plaintext);
  EXPECT_EQ(to_hex(sealed), expected);
  // Sized without the tag: sealed has 130 bytes, of which 114 are text and 16 are tag.
  std::vector<std::uint8_t> opened(plaintext.size());
  ASSERT_TRUE(xchacha20poly1305_decrypt(key, n, aad, sealed, opened).has_value());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(opened.data()), opened.size()), text);
}

// Sizes around the cipher's 64-byte blocks and the MAC's 16-byte blocks, then random ones up to 1 MiB.
TEST(XChaCha20Poly1305, SealsByteForByteAsLibsodiumAndOpensWhatItSeals) {
  std::mt19937_64 random(test_seed());
  // All inputs come from one engine, so the order of the calls decides what a seed produces.
  // Reordering them changes what an old seed replays.
  auto bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  };
  std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 255, 256, 257, 4095, 4096, 4097};
  // The exponent runs from 4 to 20 and starts over: i = 0 draws a size below 16, i = 16 one below
  // 1,048,576, i = 17 one below 16 again. A single large range would hardly ever give small sizes.
  for (int i = 0; i < 40; ++i) sizes.push_back(static_cast<std::size_t>(random() % (1u << (4 + i % 17))));
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    const auto key_bytes = bytes(32);
    const SecretKey32 key = SecretKey32::from(std::span<const std::uint8_t, 32>(key_bytes.data(), 32));
    const auto nonce_bytes = bytes(24);
    const std::span<const std::uint8_t, 24> nonce(nonce_bytes.data(), 24);
    const auto aad = bytes(static_cast<std::size_t>(random() % 80));
    const auto plaintext = bytes(size);

    const auto sealed = seal(key, nonce, aad, plaintext);
    ASSERT_EQ(sealed, reference_seal(key, nonce, aad, plaintext));

    std::vector<std::uint8_t> opened(size);
    ASSERT_TRUE(xchacha20poly1305_decrypt(key, nonce, aad, sealed, opened).has_value());
    ASSERT_EQ(opened, plaintext);

    // One flipped bit anywhere, in the ciphertext, the tag or the associated data, and nothing opens.
    auto damaged = sealed;
    // Even for size 0 there is a tag to damage, so the modulo is never by zero. The mask has
    // exactly one bit set, so the byte surely changes.
    damaged[random() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    // Filled with 0xaa so that the zeros expected below can only come from the failed decrypt, not
    // from the vector's own initialisation.
    std::vector<std::uint8_t> refused(size, 0xaa);
    const auto result = xchacha20poly1305_decrypt(key, nonce, aad, damaged, refused);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CryptoError::decrypt_failed());
    EXPECT_EQ(refused, std::vector<std::uint8_t>(size, 0));  // nothing of the unverified plaintext is left
    // The length is drawn from 0 to 79, and empty associated data has no first byte to flip.
    if (!aad.empty()) {
      auto other_aad = aad;
      other_aad[0] ^= 1;
      EXPECT_FALSE(xchacha20poly1305_decrypt(key, nonce, other_aad, sealed, opened).has_value());
    }
  }
}

// Threads sealing and opening at once, each with failed opens between its calls, give libsodium's bytes on every
// call.
TEST(XChaCha20Poly1305, ThreadsAtOnceEachGiveTheReferenceBytes) {
  // Drawn once and offset by the thread's index, so the threads work on different inputs and a
  // replay repeats them; the interleaving is not replayed.
  const std::uint64_t seed = test_seed();
  constexpr int kThreads = 4;
  // One counter per thread: each writes only its own element, so no lock is needed. The threads
  // count mismatches and leave the assertion to the main thread.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::mt19937_64 random(seed + static_cast<std::uint64_t>(t));
      auto bytes = [&](std::size_t n) {
        std::vector<std::uint8_t> out(n);
        for (auto& b : out) b = static_cast<std::uint8_t>(random());
        return out;
      };
      for (int i = 0; i < 200; ++i) {
        const auto key_bytes = bytes(32);
        const SecretKey32 key = SecretKey32::from(std::span<const std::uint8_t, 32>(key_bytes.data(), 32));
        const auto nonce_bytes = bytes(24);
        const std::span<const std::uint8_t, 24> nonce(nonce_bytes.data(), 24);
        const auto aad = bytes(static_cast<std::size_t>(random() % 40));
        const auto plaintext = bytes(static_cast<std::size_t>(random() % 300));
        const auto sealed = seal(key, nonce, aad, plaintext);
        if (sealed != reference_seal(key, nonce, aad, plaintext)) ++mismatches[static_cast<std::size_t>(t)];
        auto damaged = sealed;
        // The last byte belongs to the tag, so the ciphertext itself is intact and only
        // authentication can refuse it.
        damaged.back() ^= 1;
        std::vector<std::uint8_t> opened(plaintext.size());
        if (xchacha20poly1305_decrypt(key, nonce, aad, damaged, opened)) ++mismatches[static_cast<std::size_t>(t)];
        // Reuses the buffer of the failed open, so this open must fill it again in full. Contents
        // are compared only when the open succeeded.
        if (!xchacha20poly1305_decrypt(key, nonce, aad, sealed, opened) || opened != plaintext) {
          ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  // Joining makes the threads' counts visible here, so it has to come before they are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace kestrove::core::crypto
