/*
 * Tests the path from a password to two keys: the text is normalised to NFKC, run through Argon2id
 * with given cost parameters, and the output is split by HKDF into `kek` and `auth`. The
 * parameters have a fixed 59-byte encoding; decoding checks its form, while the bounds on the
 * costs are enforced when a key is derived. Known-answer tests call an internal run that skips
 * those bounds, which allows much smaller costs.
 */
#include "kestrove/core/password.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/labels.h"

#include "fakes/fixed_random.h"
#include "password_internal.h"
#include "test_bytes.h"

namespace kestrove::core {
namespace {

using test::drop_last;
using test::from_hex;
using test::plus_byte;
using test::to_hex;
using test::with_byte;

// The cheapest parameters our bounds accept, so derivations in tests stay fast.
KdfParams cheapest_params() {
  // The version keeps its default, which has to be 1, or nothing built on these parameters could
  // derive a key.
  KdfParams params;
  params.memory = KdfParams::kMinMemoryKib;
  params.iterations = KdfParams::kMinIterations;
  params.lanes = KdfParams::kMinLanes;
  params.salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return params;
}

// `text` may have at most 16 characters, since the copy does not check the array's size. A shorter
// text leaves zeros at the end.
std::array<std::uint8_t, 16> salt_of(std::string_view text) {
  std::array<std::uint8_t, 16> salt{};
  std::copy(text.begin(), text.end(), salt.begin());
  return salt;
}

TEST(KdfParams, EncodesFiftyNineBytesInFieldOrderAndRoundTrips) {
  // Sixteen lanes is the upper bound for use, yet 0x0a0b0c0d must survive the round trip: encode
  // and decode do not judge the costs. Its four different bytes also reveal a wrong byte order.
  KdfParams params;
  params.version = 1;
  params.memory = 0x00010000;
  params.iterations = 3;
  params.lanes = 0x0a0b0c0d;
  params.salt = salt_of("somesaltsomesalt");
  const Bytes bytes = params.encode();
  ASSERT_EQ(bytes.size(), KdfParams::kEncodedSize);
  // 00000016 is 22, the label's length, and 00000010 is 16, the salt's. Together: 4 + 22 + 1 + 4 +
  // 4 + 4 + 4 + 16 = 59 bytes, with numbers big-endian.
  EXPECT_EQ(to_hex(bytes), "00000016" + to_hex(as_bytes("kestrove/v1/kdf-params")) +
                               "01"
                               "00010000"
                               "00000003"
                               "0a0b0c0d"
                               "00000010" +
                               to_hex(as_bytes("somesaltsomesalt")));
  auto decoded = KdfParams::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, params);
}

TEST(KdfParams, NewAccountDefaultsDrawTheSaltFromTheRandomSource) {
  // The source is loaded with exactly the 16 bytes a salt takes, so the salt must equal them in
  // the same order. The costs are fixed defaults: 65,536 KiB is 64 MiB.
  test::FixedRandom random(from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  const KdfParams params = KdfParams::for_new_account(random);
  EXPECT_EQ(params.version, 1);
  EXPECT_EQ(params.memory, 65'536u);
  EXPECT_EQ(params.iterations, 3u);
  EXPECT_EQ(params.lanes, 1u);
  EXPECT_EQ(to_hex(params.salt), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_TRUE(params.within_bounds());
}

TEST(KdfParams, DecodeRefusesEveryDamagedForm) {
  const Bytes good = cheapest_params().encode();
  // Salt byte string starts at 4 + 22 + 1 + 12 = 39.
  Bytes short_salt = drop_last(good, 1);
  // Byte 42 is the lowest byte of the salt's length, which spans 39 to 42. Changing it along with
  // the data keeps length and content in agreement, so these two cases test the rule of exactly 16
  // bytes and not an overrun or a leftover.
  short_salt[42] = 15;
  Bytes long_salt = plus_byte(good, 0);
  long_salt[42] = 17;
  struct Case {
    std::string name;
    Bytes bytes;
  };
  // Byte 4 is the label's first letter, so 'K' for 'k' shows that the label is compared with case.
  // Byte 3 is the lowest byte of the label's length, 21 where 22 belongs.
  std::vector<Case> cases = {
      {"empty", {}},
      {"other label of the same length", with_byte(good, 4, 'K')},
      {"label count one short", with_byte(good, 3, 21)},
      {"15-byte salt", short_salt},
      {"17-byte salt", long_salt},
      {"one trailing byte", plus_byte(good, 0)},
  };
  // Cuts of 1 to 58 bytes leave 58 down to 1, so truncation is tried at every length; the "empty"
  // case above covers 0.
  for (std::size_t cut = 1; cut < good.size(); ++cut)
    cases.push_back({"cut by " + std::to_string(cut), drop_last(good, cut)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = KdfParams::decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), CryptoError::malformed());
    // The message text is fixed as well as the error, so rewording it breaks this test.
    EXPECT_EQ(decoded.error().message(), "ongeldige vorm");
  }
}

TEST(KdfParams, VersionTwoDecodesButCannotBeUsed) {
  // The version byte follows the label, at 4 + 22 = 26. Decoding accepts an unknown version as
  // well formed, and the refusal comes only when a key is derived.
  const Bytes bytes = with_byte(cheapest_params().encode(), 26, 2);
  auto decoded = KdfParams::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->version, 2);
  const auto raw = password::argon2id_raw("geheim", *decoded);
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().message(), "sleutelafleiding mislukt");
}

TEST(PasswordBounds, RefusesEveryValueJustOutsideAndAcceptsTheLimits) {
  struct Case {
    std::string_view name;
    // A plain function pointer will do because the lambdas capture nothing. Each one changes a
    // single field of usable parameters, so a refusal can only be due to that field.
    void (*change)(KdfParams&);
    bool usable;
  };
  // The pairs mark both ends of each range: memory 19,456 to 1,048,576 KiB, iterations 2 to 64,
  // lanes 1 to 16. The version has one usable value, 1, with 0 and 2 refused.
  const Case cases[] = {
      {"memory 19,455 KiB", [](KdfParams& p) { p.memory = 19'455; }, false},
      {"memory 1,048,577 KiB", [](KdfParams& p) { p.memory = 1'048'577; }, false},
      {"iterations 1", [](KdfParams& p) { p.iterations = 1; }, false},
      {"iterations 65", [](KdfParams& p) { p.iterations = 65; }, false},
      {"lanes 0", [](KdfParams& p) { p.lanes = 0; }, false},
      {"lanes 17", [](KdfParams& p) { p.lanes = 17; }, false},
      {"version 0", [](KdfParams& p) { p.version = 0; }, false},
      {"version 2", [](KdfParams& p) { p.version = 2; }, false},
      {"memory 19,456 KiB", [](KdfParams& p) { p.memory = 19'456; }, true},
      {"memory 1,048,576 KiB", [](KdfParams& p) { p.memory = 1'048'576; }, true},
      {"iterations 2", [](KdfParams& p) { p.iterations = 2; }, true},
      {"iterations 64", [](KdfParams& p) { p.iterations = 64; }, true},
      {"lanes 1", [](KdfParams& p) { p.lanes = 1; }, true},
      {"lanes 16", [](KdfParams& p) { p.lanes = 16; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KdfParams params = cheapest_params();
    c.change(params);
    EXPECT_EQ(params.within_bounds(), c.usable);
    // Accepted limits stop at within_bounds and derive nothing here: 1,048,576 KiB would take a
    // full GiB. Refused ones go through both public derivations, which must each enforce the
    // bounds.
    if (!c.usable) {
      // Refused before any memory is allocated, so these are cheap even for huge costs.
      const auto raw = password::argon2id_raw("geheim", params);
      ASSERT_FALSE(raw.has_value());
      EXPECT_EQ(raw.error(), CryptoError::key_derivation_failed());
      const auto keys = password::derive_password_keys("geheim", params);
      ASSERT_FALSE(keys.has_value());
      EXPECT_EQ(keys.error(), CryptoError::key_derivation_failed());
    }
  }
}

TEST(PasswordBounds, DerivesAtTheLowerLimitsAndWithSixteenLanes) {
  KdfParams params = cheapest_params();
  auto one_lane = password::argon2id_raw("geheim", params);
  ASSERT_TRUE(one_lane.has_value());
  // Sixteen lanes share the minimum 19,456 KiB, 1,216 KiB each, so the lowest memory still serves
  // the highest lane count. The lane count is an input to Argon2, so the output must change with
  // it.
  params.lanes = KdfParams::kMaxLanes;
  auto sixteen_lanes = password::argon2id_raw("geheim", params);
  ASSERT_TRUE(sixteen_lanes.has_value());
  EXPECT_FALSE(equal(*one_lane, *sixteen_lanes));
}

// Known answers computed independently (the argon2 reference command-line tool, and libsodium's
// crypto_pwhash for the one-lane cases), at costs below our bounds, through the run that skips them.
TEST(Argon2id, MatchesIndependentlyComputedAnswers) {
  struct Case {
    std::string_view name;
    std::string password;
    std::uint32_t memory_kib;
    std::uint32_t iterations;
    std::uint32_t lanes;
    std::string_view expected;
  };
  // The two a-umlaut spellings share one expected value, and so do the plain and full-width
  // "password".
  const Case cases[] = {
      {"ascii, 64 KiB, t=2, p=1", "password", 64, 2, 1,
       "1a98fba8e6394425c9bdc333a9c750aaf811df070f5fb4a5788e1cf4db5793a1"},
      {"ascii, 256 KiB, t=3, p=4", "password", 256, 3, 4,
       "3ae75675fc1875866526c8f930cb40d6fe751ec0bea5ad3052bafca5369373b3"},
      {"composed a-umlaut", "p\u00e4ss", 64, 2, 1, "193b6fe392f6302ce8f38696437541e18d92dd9044fdd34d468e07f79ac72938"},
      // NFKC: the base letter with a combining diaeresis is the composed letter.
      {"a with combining diaeresis", "pa\u0308ss", 64, 2, 1,
       "193b6fe392f6302ce8f38696437541e18d92dd9044fdd34d468e07f79ac72938"},
      // NFKC: full-width letters are their ASCII forms.
      {"full-width letters", "\uff50\uff41\uff53\uff53\uff57\uff4f\uff52\uff44", 64, 2, 1,
       "1a98fba8e6394425c9bdc333a9c750aaf811df070f5fb4a5788e1cf4db5793a1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This internal run normalises the password itself, as the shared answers require; what it
    // leaves out is the check on the costs.
    auto raw = password::internal::argon2id_unbounded(c.password, c.memory_kib, c.iterations, c.lanes,
                                                      salt_of("somesaltsomesalt"));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(to_hex(raw->view()), c.expected);
  }
}

// Two lanes need at least 16 KiB and get 8. The library's own refusal must come back as the same
// error that our bounds give.
TEST(Argon2id, LibraryLimitsStillRefuseWithoutOurBounds) {
  // 8 KiB per lane is Argon2's own minimum.
  const auto raw = password::internal::argon2id_unbounded("password", 8, 2, 2, salt_of("somesaltsomesalt"));
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error(), CryptoError::key_derivation_failed());
}

TEST(Nfkc, NormalisesIntoOurBufferAndRefusesInvalidUtf8) {
  // NFKC turns these four code points into three: the accent joins its letter, the wide A becomes
  // ASCII, and the ohm sign becomes the Greek capital omega.
  auto composed = password::internal::normalize_nfkc("e\u0301\uff21\u2126");  // e + acute, full-width A, ohm
  ASSERT_TRUE(composed.has_value());
  EXPECT_EQ(composed->text(), "\u00e9A\u03a9");
  // The explicit length 3 keeps the NUL inside the text; without it the view would end after "a".
  // Normalising must not cut a password there either.
  auto with_nul = password::internal::normalize_nfkc(std::string_view("a\0b", 3));
  ASSERT_TRUE(with_nul.has_value());
  EXPECT_EQ(with_nul->text(), std::string_view("a\0b", 3));
  // Empty text is valid and gives an empty result, not an error.
  auto empty = password::internal::normalize_nfkc("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // In order: a byte that UTF-8 does not use, a two-byte sequence cut short, a surrogate, an
  // overlong '/', and U+110000, one past the last code point.
  const std::string_view invalid[] = {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"};
  for (const auto text : invalid) {
    // Traced as hex, because the raw bytes are not printable text.
    SCOPED_TRACE(to_hex(as_bytes(text)));
    const auto normalized = password::internal::normalize_nfkc(text);
    ASSERT_FALSE(normalized.has_value());
    EXPECT_EQ(normalized.error(), CryptoError::key_derivation_failed());
  }
  // The same refusal must reach callers of the public function, here with usable parameters, so
  // that the password is the only cause.
  const auto raw = password::argon2id_raw("geheim\xff", cheapest_params());
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error(), CryptoError::key_derivation_failed());
}

// HKDF-SHA256 computed independently (Python's hmac) over the input 00 01 … 1f.
TEST(PasswordKeys, SplitsInputKeyMaterialIntoKekAndAuth) {
  // A fixed input leaves Argon2id out of this test. If either expected value has to change,
  // existing passwords will yield different keys from then on.
  SecretKey32 ikm;
  for (std::size_t i = 0; i < 32; ++i) ikm.fill()[i] = static_cast<std::uint8_t>(i);
  const PasswordKeys keys = password::derive_keys_from_ikm(ikm);
  EXPECT_EQ(to_hex(keys.kek.view()), "a431899f11bb82499ea31f94a1b8c19c04097f840dd3e83f6931838d7a6c122c");
  EXPECT_EQ(to_hex(keys.auth.view()), "7a8ca3479e6e5bf862e6453d1d0c8a00aba5486668a6856ecdd4386a20604c6d");
}

TEST(PasswordKeys, KekAuthAndRawOutputAllDiffer) {
  const KdfParams params = cheapest_params();
  auto raw = password::argon2id_raw("correct horse", params);
  ASSERT_TRUE(raw.has_value());
  auto keys = password::derive_password_keys("correct horse", params);
  ASSERT_TRUE(keys.has_value());
  // The Argon2id output is only input to the split, so neither key may equal it, nor may the two
  // keys equal each other.
  EXPECT_FALSE(equal(keys->kek, keys->auth));
  EXPECT_FALSE(equal(keys->kek, *raw));
  EXPECT_FALSE(equal(keys->auth, *raw));
  // Argon2id gives the same output for the same input, so splitting the raw result by hand must
  // match derive_password_keys, which ran it separately.
  const PasswordKeys from_raw = password::derive_keys_from_ikm(*raw);
  EXPECT_TRUE(equal(keys->kek, from_raw.kek));
  EXPECT_TRUE(equal(keys->auth, from_raw.auth));

  // Only the last letter differs, and that must change both keys.
  auto other = password::derive_password_keys("correct horsf", params);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(equal(keys->kek, other->kek));
  EXPECT_FALSE(equal(keys->auth, other->auth));
  KdfParams other_salt = params;
  // Flips one bit, turning the first salt byte from 1 into 0.
  other_salt.salt[0] ^= 1;
  auto salted = password::derive_password_keys("correct horse", other_salt);
  ASSERT_TRUE(salted.has_value());
  EXPECT_FALSE(equal(keys->kek, salted->kek));
}

TEST(PasswordKeys, EquivalentUnicodeSpellingsDeriveTheSameKeys) {
  const KdfParams params = cheapest_params();
  // The same words three ways: composed accents, base letters with combining accents, and a
  // full-width C. A user may type any of them, depending on the keyboard or system, so both keys
  // must agree.
  auto composed = password::derive_password_keys("Cr\u00e8me br\u00fbl\u00e9e", params);
  auto combining = password::derive_password_keys("Cre\u0300me bru\u0302le\u0301e", params);
  auto full_width = password::derive_password_keys("\uff23r\u00e8me br\u00fbl\u00e9e", params);
  ASSERT_TRUE(composed.has_value());
  ASSERT_TRUE(combining.has_value());
  ASSERT_TRUE(full_width.has_value());
  EXPECT_TRUE(equal(composed->kek, combining->kek));
  EXPECT_TRUE(equal(composed->auth, combining->auth));
  EXPECT_TRUE(equal(composed->kek, full_width->kek));
  EXPECT_TRUE(equal(composed->auth, full_width->auth));
}

}  // namespace
}  // namespace kestrove::core
