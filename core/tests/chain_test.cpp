/*
 * Pins the byte layout, hashing and signatures of the two records of a folder's chain: the signed
 * change and the signed head, which names a position in the chain by sequence number and hash. The
 * fixture holds one change with recognisable field values and two writers, one to sign and one to
 * be refused. Layout tests compare against hex written out by hand, so a codec that is wrong in
 * both directions alike still fails. The other tests damage encodings, which decode must refuse,
 * or fields of decoded records, which must change the hash or break the signature.
 */
#include "kestrove/core/chain.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/test/ids.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::core {
namespace {

using test::drop_last;
using test::from_hex;
using test::plus_byte;
using test::to_hex;
using test::with_byte;

// The size cannot be deduced from the fill byte, so callers name it, as in array_of<32>(0xaa).
template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::uint8_t fill) {
  std::array<std::uint8_t, N> out;
  out.fill(fill);
  return out;
}

// The count is in bytes, not digits: hex_of(0xaa, 32) gives 64 characters.
std::string hex_of(std::uint8_t fill, std::size_t count) { return to_hex(Bytes(count, fill)); }

// Each test gets a fresh instance, so one may alter change_ without affecting another. The two
// writers draw from the same random source in turn; restarting it between them could give both the
// same key, and the tests with a wrong writer would lose their meaning.
class ChainTest : public ::testing::Test {
 protected:
  ChainTest() {
    test::FixedRandom random;
    writer_ = WriterSecret::generate(random);
    other_writer_ = WriterSecret::generate(random);
    // Each field has its own fill or a run of distinct bytes, so swapped fields, a wrong width or
    // little-endian order all show up in the hex comparison.
    change_ = Change{.folder = test::filled_id(0xf0),
                     .seq = 0x0102030405060708,
                     .prev_hash = array_of<32>(0xaa),
                     .user = test::filled_id(0x11),
                     .writer = test::filled_id(0x22),
                     .kind = kChangeContent,
                     .generation = 0x0a0b0c0d,
                     .time = 0x1112131415161718,
                     .payload_hash = array_of<32>(0xbb)};
  }

  // Only a starting value; the constructor body replaces it with a generated secret.
  WriterSecret writer_ = WriterSecret::from_seed({});
  WriterSecret other_writer_ = WriterSecret::from_seed({});
  Change change_;
};

TEST_F(ChainTest, ChangeRecordHasItsFieldsInOrder) {
  const auto signing = change_.signing_bytes();
  ASSERT_EQ(signing.size(), Change::kSigningSize);
  // The label, hashes and signature carry a 4-byte big-endian count; ids and integers have fixed
  // widths and none. That makes 163 signed bytes: 22 for the label with its count, 16 folder, 8
  // seq, 36 prev_hash, 32 for user and writer, 1 kind, 4 generation, 8 time and 36 payload_hash.
  const std::string expected = "00000012" + to_hex(as_bytes("kestrove/v1/change")) + hex_of(0xf0, 16) +
                               "0102030405060708" + "00000020" + hex_of(0xaa, 32) + hex_of(0x11, 16) +
                               hex_of(0x22, 16) + "01" + "0a0b0c0d" + "1112131415161718" + "00000020" +
                               hex_of(0xbb, 32);
  EXPECT_EQ(to_hex(signing), expected);

  const auto signed_change = chain::sign_change(change_, writer_);
  const auto encoded = signed_change.encode();
  ASSERT_EQ(encoded.size(), SignedChange::kEncodedSize);
  // The encoding is the signed bytes followed by the signature with its count, 0x40 for 64, so 163
  // + 4 + 64 = 231 bytes.
  EXPECT_EQ(to_hex(encoded), expected + "00000040" + to_hex(signed_change.signature));
  EXPECT_EQ(SignedChange::decode(encoded).value(), signed_change);
}

TEST_F(ChainTest, HeadRecordHasItsFieldsInOrder) {
  const ChainAnchor anchor{.seq = 0x0102030405060708, .hash = array_of<32>(0xcc)};
  const auto head = chain::sign_head(test::filled_id(0xf0), anchor, test::filled_id(0x11), test::filled_id(0x22),
                                     0x1112131415161718, writer_);
  EXPECT_EQ(head.anchor(), anchor);
  const auto signing = head.signing_bytes();
  ASSERT_EQ(signing.size(), SignedHead::kSigningSize);
  // Differs from a change in its label and in having no kind, generation or payload hash: 120
  // signed bytes, and 188 once the signature and its count follow.
  const std::string expected = "00000010" + to_hex(as_bytes("kestrove/v1/head")) + hex_of(0xf0, 16) +
                               "0102030405060708" + "00000020" + hex_of(0xcc, 32) + hex_of(0x11, 16) +
                               hex_of(0x22, 16) + "1112131415161718";
  EXPECT_EQ(to_hex(signing), expected);
  const auto encoded = head.encode();
  ASSERT_EQ(encoded.size(), SignedHead::kEncodedSize);
  EXPECT_EQ(to_hex(encoded), expected + "00000040" + to_hex(head.signature));
  EXPECT_EQ(SignedHead::decode(encoded).value(), head);
  EXPECT_TRUE(head.verify(writer_.public_key()).has_value());
}

// Signing accepts kind 10 and the signature is genuine, so the refusal comes from the decoder's
// range check alone. A new kind has to move this boundary.
TEST_F(ChainTest, ChangeKindsUpToNineDecodeAndTenDoesNot) {
  for (std::uint8_t kind = 0; kind <= 10; ++kind) {
    SCOPED_TRACE(kind);
    Change change = change_;
    change.kind = kind;
    const auto decoded = SignedChange::decode(chain::sign_change(change, writer_).encode());
    if (kind < 10) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->change.kind, kind);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), CryptoError::malformed());
    }
  }
}

// The last byte of each count field: change prev_hash 49, payload_hash 130, signature 166; head hash 47,
// signature 123.
TEST_F(ChainTest, DecodersRefuseEveryDamagedForm) {
  const auto change = chain::sign_change(change_, writer_).encode();
  const auto head = chain::sign_head(test::filled_id(1), ChainAnchor{7, array_of<32>(3)}, test::filled_id(2),
                                     test::filled_id(3), 1000, writer_)
                        .encode();
  // Lowers the label count from 0x12 to 0x10, leaving the text as it was, so the decoder must
  // reject the length itself.
  const auto head_label_for_change = with_byte(change, 3, 0x10);  // a head's label length
  struct Case {
    std::string_view name;
    bool is_head;
    Bytes bytes;
  };
  // Offset 4 + 12 skips the label's count and the shared "kestrove/v1/", landing on the first
  // letter of "change" or "head"; only its case changes, so labels must match exactly. Swapping
  // whole records checks that neither decoder takes the other's kind.
  const Case cases[] = {
      {"change: empty", false, {}},
      {"change: label text", false, with_byte(change, 4 + 12, 'C')},
      {"change: label length", false, head_label_for_change},
      {"change: a head", false, head},
      {"change: prev_hash count 31", false, with_byte(change, 49, 31)},
      {"change: prev_hash count 33", false, with_byte(change, 49, 33)},
      {"change: payload_hash count 31", false, with_byte(change, 130, 31)},
      {"change: signature count 63", false, with_byte(change, 166, 63)},
      {"change: signature count 65", false, with_byte(change, 166, 65)},
      {"change: one trailing byte", false, plus_byte(change, 0)},
      {"head: empty", true, {}},
      {"head: label text", true, with_byte(head, 4 + 12, 'H')},
      {"head: a change", true, change},
      {"head: hash count 31", true, with_byte(head, 47, 31)},
      {"head: hash count 33", true, with_byte(head, 47, 33)},
      {"head: signature count 63", true, with_byte(head, 123, 63)},
      {"head: one trailing byte", true, plus_byte(head, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.is_head ? SignedHead::decode(c.bytes).error() : SignedChange::decode(c.bytes).error();
    EXPECT_EQ(error, CryptoError::malformed());
  }
  // Tries each proper prefix from 230 bytes down to 1; the empty input is among the cases above. A
  // cut can fall inside a field, inside a count or between two fields, and each must give the same
  // error.
  for (std::size_t cut = 1; cut < change.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(SignedChange::decode(drop_last(change, cut)).error(), CryptoError::malformed());
  }
  for (std::size_t cut = 1; cut < head.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(SignedHead::decode(drop_last(head, cut)).error(), CryptoError::malformed());
  }
}

TEST_F(ChainTest, ChangeHashIsBlake3OfTheEncodingAndFollowsEveryByte) {
  const auto signed_change = chain::sign_change(change_, writer_);
  const auto encoded = signed_change.encode();
  const ChangeHash hash = chain::change_hash(signed_change);
  // The hash covers the whole encoding, signature included, so the same change with a different
  // signature has a different hash.
  EXPECT_EQ(hash, crypto::blake3(encoded));
  // Every byte that still decodes when changed (all but the label and count bytes) changes the hash.
  std::size_t decodable = 0;
  for (std::size_t at = 0; at < encoded.size(); ++at) {
    const auto altered = SignedChange::decode(test::flip_bit(encoded, at));
    // Decoding does not check the signature, so flips in the signed fields and in the signature
    // get past this line; those in the label and counts do not.
    if (!altered) continue;
    ++decodable;
    SCOPED_TRACE(at);
    EXPECT_NE(chain::change_hash(*altered), hash);
  }
  // 231 bytes less 22 for the label with its count and 12 for the other three counts leaves 197.
  // The exact number keeps the loop from passing by skipping too much. It includes the kind byte,
  // whose flipped value must therefore stay below 10.
  EXPECT_EQ(decodable, encoded.size() - 22 - 4 * 3);
}

TEST_F(ChainTest, SignaturesVerifyOnlyUnderTheSigningWriterAndUnchanged) {
  const auto good = chain::sign_change(change_, writer_);
  EXPECT_TRUE(chain::verify_signature(good, writer_.public_key()).has_value());
  // The head's seq of 5 does not match the change's own seq: verify looks at the signature and
  // does not relate a head to the change it points at.
  const auto head = chain::sign_head(change_.folder, ChainAnchor{5, chain::change_hash(good)}, change_.user,
                                     change_.writer, 2000, writer_);
  EXPECT_TRUE(head.verify(writer_.public_key()).has_value());

  // Edits a fresh copy and keeps the old signature, so each case differs from the good record in
  // one place and edits do not add up.
  auto altered_change = [&](auto edit) {
    SignedChange copy = good;
    edit(copy);
    return chain::verify_signature(copy, writer_.public_key());
  };
  auto altered_head = [&](auto edit) {
    SignedHead copy = head;
    edit(copy);
    return copy.verify(writer_.public_key());
  };
  struct Case {
    std::string_view name;
    CryptoResult<void> result;
  };
  const Case cases[] = {
      {"change under another writer", chain::verify_signature(good, other_writer_.public_key())},
      {"change seq", altered_change([](SignedChange& c) { c.change.seq += 1; })},
      {"change prev_hash", altered_change([](SignedChange& c) { c.change.prev_hash[31] ^= 1; })},
      {"change kind", altered_change([](SignedChange& c) { c.change.kind = kChangeAppend; })},
      {"change payload_hash", altered_change([](SignedChange& c) { c.change.payload_hash[0] ^= 1; })},
      {"change signature", altered_change([](SignedChange& c) { c.signature[10] ^= 1; })},
      {"head under another writer", head.verify(other_writer_.public_key())},
      {"head seq", altered_head([](SignedHead& h) { h.seq += 1; })},
      {"head hash", altered_head([](SignedHead& h) { h.hash[0] ^= 1; })},
      {"head time", altered_head([](SignedHead& h) { h.time -= 1; })},
      {"head signature", altered_head([](SignedHead& h) { h.signature[63] ^= 1; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops here on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), CryptoError::bad_signature());
  }
}

TEST_F(ChainTest, VerifyBytesRefusesKeysThatAreNoValidPoint) {
  const Bytes message = from_hex("00010203");
  const auto signature = writer_.sign(message);
  // The control: message and signature are good under the right key, so the refusals below are due
  // to the key alone.
  ASSERT_TRUE(chain::verify_bytes(message, signature, writer_.public_key()).has_value());
  // With the top bit set aside for the sign of x, y is 2^255 - 1, above the prime 2^255 - 19.
  const std::array<std::uint8_t, 32> not_canonical = array_of<32>(0xff);  // y beyond the field prime
  const std::array<std::uint8_t, 32> zero{};                              // small order
  for (const auto& key : {not_canonical, zero}) {
    SCOPED_TRACE(to_hex(key));
    // An unusable key gives the same error as a wrong signature, so callers have no separate key
    // error to handle.
    EXPECT_EQ(chain::verify_bytes(message, signature, key).error(), CryptoError::bad_signature());
  }
}

}  // namespace
}  // namespace kestrove::core
