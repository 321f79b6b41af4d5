/*
 * Checks that sealing a chunk is a fixed function of key, identifier and plaintext, and that
 * opening refuses input that does not fit. A shared fixture supplies a node key, an identifier and
 * 1000 bytes of content; the tests pass them through encrypt_chunk and hand the sealed bytes, with
 * a ChunkEntry holding block id and length, to decrypt_chunk. One test rebuilds the envelope from
 * the primitives, so the format is pinned by more than round trips. The refusal tests depend on
 * the order of the checks: size limits and block hash come before decryption.
 */
#include "kestrove/core/chunk.h"

#include <string_view>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/crypto/hash.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/seal.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::core {
namespace {

using test::to_hex;
using test::with_byte;

// fill() hands out the key's writable bytes, so the key is built in place; key_of(0x42) holds 0x42
// in every byte.
SecretKey32 key_of(std::uint8_t fill) {
  SecretKey32 key;
  std::ranges::fill(key.fill(), fill);
  return key;
}

// Fifteen bytes stay 0x11 and the last is the argument, so id_of(1) and id_of(2) differ in one
// byte and a test sees whether even that much reaches the result.
Id16 id_of(std::uint8_t last) {
  Id16 id;
  id.bytes.fill(0x11);
  id.bytes[15] = last;
  return id;
}

// The bytes step by 7 modulo 256: 3, 10, 17, up to 255 at index 36, then 6. As 7 is odd, no value
// repeats within 256 positions, so shifted or swapped bytes show.
Bytes content(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

class ChunkTest : public ::testing::Test {
 protected:
  // GoogleTest builds a fresh fixture for each test and the members are const, so no test can hand
  // changed inputs to another.
  const SecretKey32 node_key_ = key_of(0x42);
  const Id16 id_ = id_of(1);
  const Bytes plaintext_ = content(1000);
};

// The sealed bytes are exactly the kind-1 envelope of the plaintext under the derived chunk key, with the
// derived nonce and the chunk's associated data: computed here from the primitives, not through chunk.cpp.
TEST_F(ChunkTest, SealsAsTheEnvelopeOfTheDerivedKeyAndNonce) {
  // Two labels split the node key into one key for encryption and one for deriving nonces;
  // swapping the labels would change the sealed bytes.
  const SecretKey32 chunk_key = crypto::hkdf_derive32(node_key_.view(), labels::kChunkKey);
  const SecretKey32 nonce_key = crypto::hkdf_derive32(node_key_.view(), labels::kChunkNonceKey);
  const ChunkKeys keys = ChunkKeys::derive(node_key_);
  EXPECT_TRUE(equal(keys.chunk_key, chunk_key));
  EXPECT_TRUE(equal(keys.nonce_key, nonce_key));

  // The nonce hash covers the 16 identifier bytes followed by the whole plaintext, in that order.
  // Both go in so that equal content under two identifiers, or two contents under one identifier,
  // do not share a nonce.
  Bytes nonce_input(id_.bytes.begin(), id_.bytes.end());
  nonce_input.insert(nonce_input.end(), plaintext_.begin(), plaintext_.end());
  const auto nonce_hash = crypto::blake3_keyed(nonce_key.view(), nonce_input);
  // The keyed hash gives 32 bytes and the nonce is the first 24. The span only views nonce_hash,
  // which therefore has to stay a named local until the envelope is built.
  const std::span<const std::uint8_t, 24> nonce(nonce_hash.data(), 24);

  const Bytes aad = chunk::aad(id_);
  // 37 = 4 + 17 + 16: a big-endian length, the 17 label characters (hex 11) and the identifier,
  // which has no length field of its own.
  EXPECT_EQ(aad.size(), 37u);
  EXPECT_EQ(to_hex(aad), "00000011" + to_hex(as_bytes("kestrove/v1/chunk")) + to_hex(id_.bytes));

  auto sealed = chunk::encrypt_chunk(node_key_, id_, plaintext_);
  ASSERT_TRUE(sealed.has_value());
  // The overhead of 42 bytes is one for the version, one for the kind, 24 for the nonce and 16 for
  // the tag, so 1000 bytes become 1042.
  EXPECT_EQ(sealed->sealed.size(), plaintext_.size() + 42);
  EXPECT_EQ(to_hex(sealed->sealed), to_hex(primitives::seal_with_nonce(chunk_key, aad, nonce, plaintext_)));
  // The block id is the unkeyed hash of the sealed bytes, so it can be checked without the node
  // key.
  EXPECT_EQ(sealed->block_id, crypto::blake3(sealed->sealed));
  EXPECT_EQ(chunk::chunk_id(sealed->sealed), sealed->block_id);
}

TEST_F(ChunkTest, SealingIsDeterministicAndOpensBack) {
  auto first = chunk::encrypt_chunk(node_key_, id_, plaintext_);
  auto second = chunk::encrypt_chunk(node_key_, id_, plaintext_);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->sealed, second->sealed);
  EXPECT_EQ(first->block_id, second->block_id);

  // Opening compares both the block id and the plaintext length with the entry, so the entry must
  // describe this very block.
  const ChunkEntry entry{first->block_id, static_cast<std::uint32_t>(plaintext_.size())};
  auto opened = chunk::decrypt_chunk(node_key_, id_, entry, first->sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext_);

  // Keys derived once for a whole file give the same blocks as the node key itself.
  const ChunkKeys keys = ChunkKeys::derive(node_key_);
  auto with_keys = chunk::encrypt_chunk(keys, id_, plaintext_);
  ASSERT_TRUE(with_keys.has_value());
  EXPECT_EQ(with_keys->sealed, first->sealed);
  EXPECT_EQ(with_keys->block_id, first->block_id);
  auto opened_with_keys = chunk::decrypt_chunk(keys, id_, entry, first->sealed);
  ASSERT_TRUE(opened_with_keys.has_value());
  EXPECT_EQ(*opened_with_keys, plaintext_);
}

TEST_F(ChunkTest, IdentifierAndEveryPlaintextByteChangeNonceAndBlock) {
  const auto base = chunk::encrypt_chunk(node_key_, id_, plaintext_).value();
  // Bytes 2 to 25 are the nonce, straight after the version and kind bytes.
  const Bytes nonce(base.sealed.begin() + 2, base.sealed.begin() + 26);
  struct Case {
    std::string_view name;
    Id16 id;
    Bytes plaintext;
  };
  // Each case differs from the base in one respect. The first byte goes from 3 to 2 and the last
  // from 0x54 to 0xd4, so a nonce that left out either end of the plaintext would show here.
  const Case cases[] = {
      {"other identifier", id_of(2), plaintext_},
      {"first byte changed", id_, with_byte(plaintext_, 0, plaintext_[0] ^ 1)},
      {"last byte changed", id_, with_byte(plaintext_, plaintext_.size() - 1, plaintext_.back() ^ 0x80)},
      {"one byte shorter", id_, Bytes(plaintext_.begin(), plaintext_.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto other = chunk::encrypt_chunk(node_key_, c.id, c.plaintext).value();
    EXPECT_NE(Bytes(other.sealed.begin() + 2, other.sealed.begin() + 26), nonce);
    EXPECT_NE(other.block_id, base.block_id);
  }
}

// With no plaintext just the overhead is left, and opening must still succeed with an empty
// result. The entry's length is 0 to match.
TEST_F(ChunkTest, EmptyPlaintextSealsToFortyTwoBytes) {
  auto sealed = chunk::encrypt_chunk(node_key_, id_, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->sealed.size(), 42u);
  auto opened = chunk::decrypt_chunk(node_key_, id_, ChunkEntry{sealed->block_id, 0}, sealed->sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

// Damage to the block, the entry or the inputs, each with the error it must give. A block whose id does not
// match is refused as Malformed even where decrypting it would also fail: the hash is checked first.
TEST_F(ChunkTest, OpeningRefusesEveryDamagedForm) {
  const auto good = chunk::encrypt_chunk(node_key_, id_, plaintext_).value();
  const auto length = static_cast<std::uint32_t>(plaintext_.size());
  const ChunkEntry entry{good.block_id, length};
  // Recomputes the block id over the damaged bytes, so the hash check passes and the case reaches
  // the later check it is meant for.
  auto entry_for = [&](const Bytes& sealed, std::uint32_t len) { return ChunkEntry{chunk::chunk_id(sealed), len}; };

  // Valid for the key, identifier and entry, but sealed with a nonce that is not the derived one.
  test::FixedRandom random;
  // clone() gives a key of its own, since the ChunkKeys temporary is gone at the end of this
  // statement.
  const SecretKey32 chunk_key = ChunkKeys::derive(node_key_).chunk_key.clone();
  // Key and associated data are right, so the tag verifies; what is left to refuse is a nonce that
  // differs from the one derived from the opened plaintext.
  const Bytes random_nonce = primitives::seal(chunk_key, chunk::aad(id_), plaintext_, random);
  const Bytes version_2 = with_byte(good.sealed, 0, 0x02);
  const Bytes kind_4 = with_byte(good.sealed, 1, 0x04);
  // The last index, 1041, is in the tag; index 30 in the next line is past the 26 bytes of header
  // and nonce, so it is in the ciphertext.
  const Bytes tag_flipped = test::flip_bit(good.sealed, good.sealed.size() - 1);
  const Bytes body_flipped = test::flip_bit(good.sealed, 30);
  // One byte below the 42 that even an empty plaintext needs.
  const Bytes short_41(good.sealed.begin(), good.sealed.begin() + 41);
  BlockId other_block = good.block_id;
  other_block[31] ^= 0x01;

  struct Case {
    std::string_view name;
    // Held by reference, so the keys must outlive the table: other_key is declared before it and
    // node_key_ belongs to the fixture.
    const SecretKey32& key;
    Id16 id;
    ChunkEntry entry;
    Bytes sealed;
    CryptoError error;
  };
  const SecretKey32 other_key = key_of(0x43);
  // Malformed covers a mismatch with the entry or the derived nonce, and too few bytes;
  // decrypt_failed covers a tag that does not verify, which is also what a wrong key or identifier
  // gives. Lengths 1001 and 999 are both refused for 1000 bytes. The version and kind errors carry
  // the byte that was found, 2 and 4.
  const Case cases[] = {
      {"entry names another block", node_key_, id_, ChunkEntry{other_block, length}, good.sealed,
       CryptoError::malformed()},
      {"byte changed, id not matching", other_key, id_, entry, body_flipped, CryptoError::malformed()},
      {"random instead of derived nonce", node_key_, id_, entry_for(random_nonce, length), random_nonce,
       CryptoError::malformed()},
      {"entry length one more", node_key_, id_, ChunkEntry{good.block_id, length + 1}, good.sealed,
       CryptoError::malformed()},
      {"entry length one less", node_key_, id_, ChunkEntry{good.block_id, length - 1}, good.sealed,
       CryptoError::malformed()},
      {"41 bytes", node_key_, id_, entry_for(short_41, 0), short_41, CryptoError::malformed()},
      {"other identifier", node_key_, id_of(2), entry, good.sealed, CryptoError::decrypt_failed()},
      {"other node key", other_key, id_, entry, good.sealed, CryptoError::decrypt_failed()},
      {"tag flipped", node_key_, id_, entry_for(tag_flipped, length), tag_flipped, CryptoError::decrypt_failed()},
      {"ciphertext flipped", node_key_, id_, entry_for(body_flipped, length), body_flipped,
       CryptoError::decrypt_failed()},
      {"version 2", node_key_, id_, entry_for(version_2, length), version_2, CryptoError::unsupported_version(2)},
      {"kind 4", node_key_, id_, entry_for(kind_4, length), kind_4, CryptoError::unsupported_algorithm(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = chunk::decrypt_chunk(c.key, c.id, c.entry, c.sealed);
    // error() may be read only when there is no value, so the test has to stop here if opening
    // succeeded.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error) << opened.error().message();
  }
}

// A range of address space larger than any chunk may be, never touched: the limits are checked first.
class Reservation {
 public:
  // Private anonymous pages without reserved swap take up address space rather than memory as long
  // as nothing reads them.
  explicit Reservation(std::size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null; turning it into nullptr lets the
    // destructor and the caller use a plain null test.
    data_ = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
  }
  ~Reservation() {
    if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  // A copy would unmap the same range twice.
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  const std::uint8_t* data() const { return data_; }

 private:
  std::size_t size_;
  const std::uint8_t* data_;
};

TEST_F(ChunkTest, RefusesSizesBeyondTheLimits) {
  const Reservation space(chunk::kMaxSealed + 1);
  // A machine that cannot provide the range skips the test, since that says nothing about the
  // limits.
  if (space.data() == nullptr) GTEST_SKIP() << "no address space for a 4 GiB range";
  // Each of the two calls gets one byte more than its limit, the smallest size that must be
  // refused.
  const auto sealed = chunk::encrypt_chunk(node_key_, id_, ByteView(space.data(), chunk::kMaxPlaintext + 1));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), CryptoError::malformed());
  const auto opened = chunk::decrypt_chunk(node_key_, id_, ChunkEntry{}, ByteView(space.data(), chunk::kMaxSealed + 1));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), CryptoError::malformed());
}

}  // namespace
}  // namespace kestrove::core
