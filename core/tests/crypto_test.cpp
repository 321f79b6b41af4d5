// Known answers for the primitives under every record: HKDF-SHA256 (RFC 5869), Ed25519 (RFC 8032) and its
// strict refusals, X25519 (RFC 7748) and BLAKE3 in its four modes (values from the reference b3sum), one-shot
// and incremental.
#include <array>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/crypto/hash.h"
#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/labels.h"

#include "test_bytes.h"

namespace kestrove::core::crypto {
namespace {

using test::from_hex;
using test::to_hex;

// A wrong length is recorded as a failure but does not stop the test, because the ASSERT macros
// cannot be used in a function that returns a value. Copying the smaller of the two sizes keeps
// the access in bounds: 31 bytes for N = 32 leave the last byte zero.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view hex) {
  const auto bytes = from_hex(hex);
  EXPECT_EQ(bytes.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

SecretKey32 key_from_hex(std::string_view hex) { return SecretKey32::from(array_of<32>(hex)); }

// --- SHA-256 and HKDF-SHA256 -----------------------------------------------------------------------------------

TEST(HkdfSha256, MatchesRfc5869Cases1And3) {
  // Both cases share this input of 22 bytes, so they differ just in salt and info.
  const auto ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");

  // Case 1: salt and info given.
  const SecretKey32 prk1 = hkdf_extract(from_hex("000102030405060708090a0b0c"), ikm);
  // The output length is taken from the vector's size. 42 bytes need one full 32-byte SHA-256
  // block and 10 bytes of a second, so the chaining between blocks is tested as well.
  std::vector<std::uint8_t> okm1(42);
  hkdf_expand(prk1, from_hex("f0f1f2f3f4f5f6f7f8f9"), okm1);
  EXPECT_EQ(to_hex(okm1), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  // Case 3: no salt (32 zero bytes) and no info.
  const SecretKey32 prk3 = hkdf_extract({}, ikm);
  // Checking the extracted key by itself tells a fault in the extract step from one in the
  // expansion.
  EXPECT_EQ(to_hex(prk3.view()), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  std::vector<std::uint8_t> okm3(42);
  hkdf_expand(prk3, {}, okm3);
  EXPECT_EQ(to_hex(okm3), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  // The system's derivation is the same extract without salt and the first 32 bytes of the expansion.
  const SecretKey32 derived = hkdf_derive32(ikm, "");
  // HKDF makes its output block by block and the requested length does not enter the hash, so a
  // 32-byte result equals the start of a 42-byte one.
  EXPECT_EQ(to_hex(derived.view()), to_hex(std::span(okm3).first(32)));
  // An explicit salt of 32 zeros is the same salt as none.
  const std::array<std::uint8_t, 32> zeros{};
  // HMAC pads a short key with zeros to its 64-byte block, so an empty salt and 32 zeros end up as
  // the same block.
  EXPECT_EQ(to_hex(hkdf_extract(zeros, ikm).view()), to_hex(prk3.view()));
}

TEST(HkdfSha256, Sha256MatchesTheStandardValue) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// --- Ed25519 -----------------------------------------------------------------------------------------------------

struct Ed25519Vector {
  // The fields below are hex text: a 32-byte seed, the public key made from it, the message, and a
  // signature of 64 bytes with R in the first half and S in the second.
  std::string_view name;
  std::string_view seed;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

// The messages are zero, one and two bytes long. Adjacent string literals join, so each signature
// is one string of 128 hex digits.
constexpr Ed25519Vector kRfc8032[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141"
     "438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d29"
     "1612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027be"
     "ceea1ec40a"},
};

TEST(Ed25519, MatchesRfc8032Tests1To3) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    const SecretKey32 seed = key_from_hex(v.seed);
    const auto message = from_hex(v.message);
    EXPECT_EQ(to_hex(ed25519_public_key(seed)), v.public_key);
    // Ed25519 derives its nonce from the seed and the message instead of drawing it at random, so
    // the signature can be compared byte for byte.
    const Ed25519Signature signature = ed25519_sign(seed, message);
    EXPECT_EQ(to_hex(signature), v.signature);
    EXPECT_TRUE(ed25519_verify(array_of<32>(v.public_key), message, signature).has_value());
  }
}

TEST(Ed25519, RefusesAChangedMessageKeyOrSignature) {
  // Test 3 is used because its message has bytes to flip; the message of test 1 is empty.
  const auto& v = kRfc8032[2];
  const auto public_key = array_of<32>(v.public_key);
  const auto message = from_hex(v.message);
  const auto signature = array_of<64>(v.signature);
  // A genuine key from another vector decodes well, so the refusal has to come from the signature
  // equation rather than from a bad encoding.
  const auto other_key = array_of<32>(kRfc8032[1].public_key);
  auto changed_signature = signature;
  // Byte 10 lies in the first 32 bytes, so this damages R and leaves S as it was.
  changed_signature[10] ^= 0x01;
  EXPECT_EQ(ed25519_verify(public_key, test::flip_bit(message, 0), signature).error(), CryptoError::bad_signature());
  EXPECT_EQ(ed25519_verify(other_key, message, signature).error(), CryptoError::bad_signature());
  EXPECT_EQ(ed25519_verify(public_key, message, changed_signature).error(), CryptoError::bad_signature());
}

// Little-endian scalar of the test's own choosing.
std::array<std::uint8_t, 32> scalar(std::uint8_t low) {
  std::array<std::uint8_t, 32> s{};
  // The low byte comes first, so the scalar is simply this number and is already far below the
  // group order L.
  s[0] = low;
  return s;
}

std::array<std::uint8_t, 32> base_times(const std::array<std::uint8_t, 32>& s) {
  std::array<std::uint8_t, 32> point{};
  // Clamping would replace the scalar: 5 has its low three bits cleared and bit 254 set, which
  // gives 2^254. The equations below need exactly [s]B, hence the variant without it.
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(point.data(), s.data()), 0);
  return point;
}

// k = SHA-512(R || A || M) mod L, the challenge of the verification equation [S]B = R + [k]A.
std::array<std::uint8_t, 32> challenge(const std::array<std::uint8_t, 32>& r, const std::array<std::uint8_t, 32>& a,
                                       const std::vector<std::uint8_t>& message) {
  // Feeding the three parts in turn hashes their concatenation without a joined buffer. The order
  // R, A, M is fixed by the scheme; any other order gives a different challenge and the forged
  // signatures below would no longer satisfy the equation.
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r.data(), r.size());
  crypto_hash_sha512_update(&state, a.data(), a.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  std::array<std::uint8_t, 64> wide{};
  crypto_hash_sha512_final(&state, wide.data());
  std::array<std::uint8_t, 32> k{};
  // The reduction takes the full 64-byte hash and writes 32 bytes below L, the form the scalar
  // functions work with.
  crypto_core_ed25519_scalar_reduce(k.data(), wide.data());
  return k;
}

Ed25519Signature signature_of(const std::array<std::uint8_t, 32>& r, const std::array<std::uint8_t, 32>& s) {
  Ed25519Signature signature{};
  // R goes into bytes 0 to 31 and S into bytes 32 to 63, the layout the verifier reads.
  std::copy(r.begin(), r.end(), signature.begin());
  std::copy(s.begin(), s.end(), signature.begin() + 32);
  return signature;
}

// Each forgery below satisfies the group equation [S]B = R + [k]A (or would after reducing S), so a lax
// verifier accepts it; only the strict checks refuse it.
TEST(Ed25519, StrictVerificationRefusesSmallOrderPointsAndLargeS) {
  const auto message = from_hex("6b657374726f7665");
  // The neutral point has x = 0 and y = 1; the encoding is y in little-endian order, so it is a 1
  // followed by zeros.
  const auto identity = array_of<32>("0100000000000000000000000000000000000000000000000000000000000000");

  // 1. Small-order public key (the identity): R = [r]B and S = r satisfy the equation for every message.
  const auto r = scalar(5);
  // [k]A is the neutral point for any k when A is, so the equation shrinks to [S]B = R. With r =
  // 5, R = [5]B and S = 5 fit without any private key.
  const auto small_key_sig = signature_of(base_times(r), r);

  // 2. Small-order R (the identity) with an honest key A = [a]B: S = k * a gives [S]B = [k]A = R + [k]A.
  const auto a = scalar(7);
  const auto honest_key = base_times(a);
  std::array<std::uint8_t, 32> s_for_identity_r{};
  // The challenge is hashed with the neutral point as R, the same R that goes into the signature;
  // hashed with another R, k would not match the one the verifier computes.
  crypto_core_ed25519_scalar_mul(s_for_identity_r.data(), challenge(identity, honest_key, message).data(), a.data());
  const auto small_r_sig = signature_of(identity, s_for_identity_r);
  std::array<std::uint8_t, 32> k_times_a{};
  // Computes [k]A directly to confirm that the forgery meets the equation. Without this step a
  // mistake in building S would also be refused, and the test would pass for the wrong reason.
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k_times_a.data(), challenge(identity, honest_key, message).data(),
                                              honest_key.data()),
            0);
  ASSERT_EQ(to_hex(base_times(s_for_identity_r)), to_hex(k_times_a));  // the equation holds

  // 3. S + L for a valid signature: the same S modulo L, so a verifier that reduces S accepts it.
  const auto& v = kRfc8032[0];
  // Starts from a published valid signature, so R, key and message stay right and S is the one
  // thing that changes.
  auto large_s_sig = array_of<64>(v.signature);
  // The group order L in little-endian bytes, matching the byte order of S so the two can be added
  // from index 0 upwards.
  const auto order = array_of<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds L to S byte by byte. The first step is 0x5f + 0xed = 0x14c, which stores 0x4c and carries
  // 1. A sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = large_s_sig[32 + i] + order[i] + carry;
    large_s_sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L and L is below 2^253, so the sum stays below 2^254 and fits. A carry left over
  // would mean that the value had been cut off and was no longer S + L.
  ASSERT_EQ(carry, 0u);

  struct Case {
    std::string_view name;
    std::array<std::uint8_t, 32> public_key;
    std::vector<std::uint8_t> message;
    Ed25519Signature signature;
  };
  // Each case carries its own key and message, since the third is built on a published vector and
  // has to be checked against that vector's key and message.
  const Case cases[] = {
      {"small-order public key", identity, message, small_key_sig},
      {"small-order R", honest_key, message, small_r_sig},
      {"S >= L", array_of<32>(v.public_key), from_hex(v.message), large_s_sig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = ed25519_verify(c.public_key, c.message, c.signature);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), CryptoError::bad_signature());
  }
}

// --- X25519 ------------------------------------------------------------------------------------------------------

TEST(X25519, MatchesRfc7748ScalarMultiplication) {
  struct Case {
    std::string_view scalar;
    std::string_view u;
    std::string_view out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The u-coordinate has its top bit set, which X25519 ignores.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    // The scalars are given unclamped, so the multiplication has to clamp them: the first byte of
    // the first one, 0xa5, counts as 0xa0 once its low three bits are cleared.
    const auto shared = x25519(key_from_hex(c.scalar), array_of<32>(c.u));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(to_hex(shared->view()), c.out);
  }
}

// Feeding each output back as the next scalar walks through many scalars and points; one wrong limb shows.
TEST(X25519, MatchesRfc7748IteratedValues) {
  // One initializer sets byte 0 and leaves the rest zero. 9 is the u-coordinate of the X25519 base
  // point, and the scalar starts from the same bytes.
  std::array<std::uint8_t, 32> k{9};
  std::array<std::uint8_t, 32> u{9};
  for (int i = 1; i <= 1000; ++i) {
    const auto next = x25519(SecretKey32::from(k), u);
    ASSERT_TRUE(next.has_value());
    // The old scalar becomes the next point before the result overwrites it. In the reverse order
    // both would hold the new value and the sequence would leave the published one.
    u = k;
    std::copy(next->view().begin(), next->view().end(), k.begin());
    // The value after one round tells a plain multiplication fault from one that appears only
    // later in the sequence.
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, MatchesRfc7748DiffieHellman) {
  // The two private keys are fixed, so the public keys and the shared secret can each be compared
  // with a published value.
  const SecretKey32 alice = key_from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const SecretKey32 bob = key_from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  const auto alice_public = x25519_public_key(alice);
  const auto bob_public = x25519_public_key(bob);
  EXPECT_EQ(to_hex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key. Comparing one result with
  // the published secret and the other with the first covers both directions.
  const auto from_alice = x25519(alice, bob_public);
  const auto from_bob = x25519(bob, alice_public);
  ASSERT_TRUE(from_alice.has_value());
  ASSERT_TRUE(from_bob.has_value());
  EXPECT_EQ(to_hex(from_alice->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(from_bob->view()), to_hex(from_alice->view()));
}

TEST(X25519, RefusesSmallOrderPeerKeys) {
  // An ordinary private key, so the refusal depends on the peer's point alone.
  const SecretKey32 alice = key_from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // Points whose multiples are all zero: the shared secret would be known to everyone.
  for (std::string_view peer : {"0000000000000000000000000000000000000000000000000000000000000000",
                                "0100000000000000000000000000000000000000000000000000000000000000",
                                "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    SCOPED_TRACE(peer);
    // Clamping makes the scalar a multiple of 8, which sends points whose order divides 8 to zero.
    // That result must come back as an error, not as a key of 32 zeros.
    const auto shared = x25519(alice, array_of<32>(peer));
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error(), CryptoError::hpke_failed());
  }
}

// --- BLAKE3 ------------------------------------------------------------------------------------------------------

// 1025 bytes of i mod 251: one byte past the first 1024-byte chunk, so the tree path runs.
std::vector<std::uint8_t> blake3_input() {
  std::vector<std::uint8_t> input(1025);
  // The period of 251 is prime and does not line up with blocks of 64 or 1024 bytes: the byte at
  // index 1024 is 20, not 0 as at the start. Blocks that were swapped or hashed twice would show.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

TEST(Blake3, MatchesReferenceValuesInEveryMode) {
  const auto input = blake3_input();
  std::array<std::uint8_t, 32> key{};
  // The key bytes count 0, 1, 2 up to 31, so a wrong byte order in loading the key changes the
  // result.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);

  EXPECT_EQ(to_hex(blake3(input)), "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444");
  EXPECT_EQ(to_hex(blake3_keyed(key, input)), "82223147a9b804a0c3f9a921b8d8aee250d1a51bb76be72152e6d5e8f27349b3");
  // The derive mode takes the label as its context string and the input as key material.
  EXPECT_EQ(to_hex(blake3_derive_key32(labels::kRecoveryCheck, input).view()),
            "d0927ee6ddc1d1b5deb4c45278d5d8b3ff905f7100756b35f374676c0c6897e1");

  // BLAKE3 output can be extended, and a longer output starts with the shorter one: the first 32
  // of these 64 bytes are the key checked just above.
  std::vector<std::uint8_t> derived(64);
  blake3_derive_key(labels::kRecoveryCheck, input, derived);
  EXPECT_EQ(
      to_hex(derived),
      "d0927ee6ddc1d1b5deb4c45278d5d8b3ff905f7100756b35f374676c0c6897e136d58709345510814e80d7be110059159f3f72a545db"
      "08f0882779ffdd5ddb4f");

  // Output is produced in blocks of 64 bytes, so 100 bytes need a second block and stop 36 bytes
  // into it. The first 32 bytes are again the plain hash.
  std::vector<std::uint8_t> xof(100);
  blake3_xof(input, xof);
  EXPECT_EQ(to_hex(xof),
            "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742e"
            "c71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955");
}

TEST(Blake3, HasherInPiecesEqualsTheOneShotModes) {
  const auto input = blake3_input();
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // Splits across the 64-byte block and the 1024-byte chunk boundaries.
  for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{1023},
                                  std::size_t{1024}, std::size_t{1025}, input.size()}) {
    // The ends of the list matter too: a split at 0 makes the first update empty, and one at 1025
    // makes the second empty. Neither may change the hash.
    SCOPED_TRACE(testing::Message() << "split at " << split);
    const ByteView whole(input);
    // The temporary hasher lives until the end of the full expression, so chaining updates and
    // finalize on it is valid.
    EXPECT_EQ(Blake3Hasher().update(whole.first(split)).update(whole.subspan(split)).finalize(), blake3(input));
    EXPECT_EQ(Blake3Hasher::keyed(key).update(whole.first(split)).update(whole.subspan(split)).finalize(),
              blake3_keyed(key, input));
    auto derive = Blake3Hasher::derive_key(labels::kRecoveryCheck);
    derive.update(whole.first(split)).update(whole.subspan(split));
    // The one-shot call fills a buffer of the caller's size; 32 bytes are asked for to match what
    // finalize() returns without an argument.
    std::array<std::uint8_t, 32> derived{};
    blake3_derive_key(labels::kRecoveryCheck, input, derived);
    EXPECT_EQ(derive.finalize(), derived);
  }
  // Output of any length, and a moved hasher carries its state.
  Blake3Hasher first;
  // The input is absorbed before the move, so the moved hasher gives the right output only if
  // chunk state and position come along with it.
  first.update(input);
  Blake3Hasher moved = std::move(first);
  // 131 = 2 * 64 + 3, so the output runs through two full blocks and ends inside a third.
  std::vector<std::uint8_t> long_out(131);
  moved.finalize(long_out);
  std::vector<std::uint8_t> xof(131);
  blake3_xof(input, xof);
  EXPECT_EQ(long_out, xof);
}

}  // namespace
}  // namespace kestrove::core::crypto
