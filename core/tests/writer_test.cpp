/*
 * Checks the certificates with which an account key vouches for a writer key, and the writer's own
 * signing secret. The fixture makes two accounts and one writer from a fixed random source, and
 * its `issue` names the same user whoever signs. The tests take a certificate through its field
 * layout, the combination rules at issue, decoding, and verification against an account's public
 * keys. Decoding answers for form alone; whether the fields may go together and who signed them is
 * settled by `verify`.
 */
#include "kestrove/core/writer.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::core {
namespace {

using test::drop_last;
using test::plus_byte;
using test::to_hex;
using test::with_byte;

std::string writer_hex_of(std::uint8_t fill, std::size_t count) { return to_hex(Bytes(count, fill)); }

class WriterTest : public ::testing::Test {
 protected:
  // The secrets draw from `random_`, which must stay declared above them: members are initialised
  // in the order of their declaration, and `generate` would otherwise get an object not yet
  // constructed.
  WriterTest()
      : account_(AccountSecret::generate(random_)),
        other_account_(AccountSecret::generate(random_)),
        writer_(WriterSecret::generate(random_)) {}

  // `user_` goes into the certificate whoever signs, so passing `other_account_` gives one that
  // names our user under a foreign signature. The time has eight different bytes, so a swapped
  // byte order would show in the expected hex.
  CryptoResult<WriterCert> issue(WriterKind kind, WriterScope scope, std::optional<Id16> folder,
                                 const AccountSecret& signer) const {
    return WriterCert::issue(signer, user_, test::filled_id(0x22), kind, scope, folder, writer_.public_key(),
                             0x0102030405060708);
  }
  CryptoResult<WriterCert> issue(WriterKind kind, WriterScope scope, std::optional<Id16> folder) const {
    return issue(kind, scope, folder, account_);
  }

  test::FixedRandom random_;
  const Id16 user_ = test::filled_id(0x11);
  const Id16 other_user_ = test::filled_id(0x12);
  AccountSecret account_;
  AccountSecret other_account_;
  WriterSecret writer_;
};

TEST_F(WriterTest, CertificateRecordsHaveTheirFieldsInOrder) {
  const auto device = issue(WriterKind::Device, WriterScope::Full, std::nullopt).value();
  const auto device_signing = device.signing_bytes();
  // The label's count is 0x17 = 23, and 4 + 23 + 16 + 16 = 59 bytes, so the kind stands at offset
  // 59.
  const std::string prefix =
      "00000017" + to_hex(as_bytes("kestrove/v1/writer-cert")) + writer_hex_of(0x11, 16) + writer_hex_of(0x22, 16);
  const std::string suffix = "00000020" + to_hex(writer_.public_key()) + "0102030405060708";
  EXPECT_EQ(device_signing.size(), WriterCert::kSigningSize);
  // Kind, scope and folder marker take one byte each; marker 00 means that no folder follows. With
  // the prefix of 59 and the suffix of 4 + 32 + 8 = 44 that makes 106 bytes. A folder adds its 16
  // bytes right after the marker, without a count: 122.
  EXPECT_EQ(to_hex(device_signing), prefix + "01" + "01" + "00" + suffix);
  const auto device_encoded = device.encode();
  EXPECT_EQ(device_encoded.size(), WriterCert::kEncodedSize);
  EXPECT_EQ(to_hex(device_encoded), to_hex(device_signing) + "00000040" + to_hex(device.signature));
  EXPECT_EQ(WriterCert::decode(device_encoded).value(), device);

  const auto app_key = issue(WriterKind::AppKey, WriterScope::AppendOnly, test::filled_id(0x33)).value();
  const auto app_signing = app_key.signing_bytes();
  EXPECT_EQ(app_signing.size(), WriterCert::kSigningSizeWithFolder);
  EXPECT_EQ(to_hex(app_signing), prefix + "02" + "03" + "01" + writer_hex_of(0x33, 16) + suffix);
  const auto app_encoded = app_key.encode();
  EXPECT_EQ(app_encoded.size(), WriterCert::kEncodedSizeWithFolder);
  EXPECT_EQ(WriterCert::decode(app_encoded).value(), app_key);
}

// The combination rules, applied alike when issuing and when verifying a decoded certificate.
TEST_F(WriterTest, CombinationRulesHoldForIssuingAndVerifying) {
  const auto public_keys = account_.public_keys(user_);
  const std::optional<Id16> folder = test::filled_id(0x33);
  struct Case {
    WriterKind kind;
    WriterScope scope;
    std::optional<Id16> folder;
    std::string_view refusal;  // empty: allowed
  };
  const Case cases[] = {
      {WriterKind::Device, WriterScope::Full, std::nullopt, ""},
      {WriterKind::Device, WriterScope::ContentAndAppend, std::nullopt, "device-scope"},
      {WriterKind::Device, WriterScope::AppendOnly, std::nullopt, "device-scope"},
      {WriterKind::Device, WriterScope::NoChanges, std::nullopt, ""},
      {WriterKind::Device, WriterScope::Full, folder, "device-scope"},
      {WriterKind::AppKey, WriterScope::Full, std::nullopt, "app-key-folder"},
      {WriterKind::AppKey, WriterScope::Full, folder, ""},
      {WriterKind::AppKey, WriterScope::ContentAndAppend, folder, ""},
      {WriterKind::AppKey, WriterScope::AppendOnly, folder, ""},
      {WriterKind::AppKey, WriterScope::NoChanges, folder, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << " scope " << int(c.scope) << " folder "
                                      << c.folder.has_value());
    const auto issued = issue(c.kind, c.scope, c.folder);
    // The same fields, signed as if the rules did not exist, as a forger would present them.
    WriterCert forged{.user = user_,
                      .writer = test::filled_id(0x22),
                      .kind = c.kind,
                      .scope = c.scope,
                      .app_key_folder = c.folder,
                      .public_key = writer_.public_key(),
                      .issued_at = 5};
    // Signed last, as the signature covers the fields set above; a later change to one of them
    // would make it a bad signature instead of a rule refusal.
    forged.signature = account_.sign(forged.signing_bytes());
    // Must decode even where the rules forbid the combination: `verify` is what has to stop it.
    const auto decoded = WriterCert::decode(forged.encode());
    ASSERT_TRUE(decoded.has_value());
    const auto verified = decoded->verify(public_keys);
    if (c.refusal.empty()) {
      ASSERT_TRUE(issued.has_value());
      EXPECT_TRUE(issued->verify(public_keys).has_value());
      EXPECT_TRUE(verified.has_value());
    } else {
      ASSERT_FALSE(issued.has_value());
      // `data()` passes no length, which works because each refusal is a whole string literal with
      // its NUL.
      EXPECT_EQ(issued.error(), CryptoError::not_allowed(c.refusal.data()));
      EXPECT_EQ(issued.error().message(), "niet toegestaan: " + std::string(c.refusal));
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), CryptoError::not_allowed(c.refusal.data()));
    }
  }
}

TEST_F(WriterTest, VerifyRefusesOtherIssuersAndAlteredFields) {
  const auto right_keys = account_.public_keys(user_);
  const auto good = issue(WriterKind::Device, WriterScope::Full, std::nullopt).value();
  // Names our user, but the other account signed it.
  const auto by_other = issue(WriterKind::Device, WriterScope::Full, std::nullopt, other_account_).value();

  // Edits a copy after signing, so the signature no longer fits. The scope edit picks NoChanges,
  // which a device may have; a forbidden scope could be met by a device-scope refusal instead of
  // the signature error.
  auto altered = [&](auto edit) {
    WriterCert copy = good;
    edit(copy);
    return copy.verify(right_keys);
  };
  struct Case {
    std::string_view name;
    CryptoResult<void> result;
    CryptoError error;
  };
  // The two user-id cases carry a signature that does fit the account keys offered. They fail
  // because those keys are presented under another user than the certificate names.
  const Case cases[] = {
      {"signed by another account", by_other.verify(right_keys), CryptoError::bad_signature()},
      {"presented with the other account's keys", by_other.verify(other_account_.public_keys(other_user_)),
       CryptoError::not_allowed("user-id")},
      {"right keys under another user id", good.verify(account_.public_keys(other_user_)),
       CryptoError::not_allowed("user-id")},
      {"writer", altered([](WriterCert& c) { c.writer.bytes[0] ^= 1; }), CryptoError::bad_signature()},
      {"scope", altered([](WriterCert& c) { c.scope = WriterScope::NoChanges; }), CryptoError::bad_signature()},
      {"public key", altered([](WriterCert& c) { c.public_key[5] ^= 1; }), CryptoError::bad_signature()},
      {"issued at", altered([](WriterCert& c) { c.issued_at += 1; }), CryptoError::bad_signature()},
      {"signature", altered([](WriterCert& c) { c.signature[0] ^= 1; }), CryptoError::bad_signature()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), c.error);
  }
}

// Device certificate offsets: kind 59, scope 60, folder marker 61, last byte of the key count 65, last byte of
// the signature count 109.
TEST_F(WriterTest, DecodeRefusesEveryDamagedForm) {
  const auto good = issue(WriterKind::Device, WriterScope::Full, std::nullopt).value().encode();
  // 106 signed bytes, 4 for the signature count and 64 for the signature. The offsets below hold
  // for a certificate without a folder; with one, what follows the marker moves up by 16.
  ASSERT_EQ(good.size(), 174u);
  struct Case {
    std::string_view name;
    Bytes bytes;
  };
  // The label starts at 4, after its count, and 12 further is the `w` of `writer-cert`. Offsets 3,
  // 65 and 109 are the low bytes of the big-endian counts 23, 32 and 64. A marker of 1 promises 16
  // folder bytes, a record of 190 in all, where this one has 174.
  const Case cases[] = {
      {"empty", {}},
      {"label text", with_byte(good, 4 + 12, 'W')},
      {"label length", with_byte(good, 3, 22)},
      {"kind 0", with_byte(good, 59, 0)},
      {"kind 3", with_byte(good, 59, 3)},
      {"scope 0", with_byte(good, 60, 0)},
      {"scope 5", with_byte(good, 60, 5)},
      {"folder marker 2", with_byte(good, 61, 2)},
      {"folder marker 1 without a folder", with_byte(good, 61, 1)},
      {"key count 31", with_byte(good, 65, 31)},
      {"key count 33", with_byte(good, 65, 33)},
      {"signature count 63", with_byte(good, 109, 63)},
      {"signature count 65", with_byte(good, 109, 65)},
      {"one trailing byte", plus_byte(good, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = WriterCert::decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), CryptoError::malformed());
  }
  // Cuts of 1 to 173 bytes leave 173 down to 1; the empty input is in the table above, and a cut
  // of 0 would be the good certificate.
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(WriterCert::decode(drop_last(good, cut)).error(), CryptoError::malformed());
  }
}

TEST(WriterSecret, GeneratesFromTheRandomSourceAndSignsWithItsSeed) {
  // The source is given 32 bytes of 07, and the seed must be these unchanged. The signature is
  // checked with the bare ed25519 function, so the result does not depend on the certificate code.
  test::FixedRandom random(Bytes(32, 0x07));
  const auto writer = WriterSecret::generate(random);
  EXPECT_EQ(to_hex(writer.seed().view()), writer_hex_of(0x07, 32));
  EXPECT_EQ(writer.public_key(), crypto::ed25519_public_key(writer.seed()));
  const Bytes message = {1, 2, 3};
  EXPECT_TRUE(crypto::ed25519_verify(writer.public_key(), message, writer.sign(message)).has_value());
}

}  // namespace
}  // namespace kestrove::core
