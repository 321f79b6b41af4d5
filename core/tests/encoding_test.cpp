/*
 * Checks the byte format that records are written and read in, the text parsers of Id16, and the
 * wording of CryptoError messages. Encoder puts a label first, then big-endian numbers and counted
 * byte strings. sample builds such a record and decode_sample reads it back in the same order,
 * stopping at the first step that fails. Several damaged cases edit a copy of that record by byte
 * position, so a change to its layout moves those positions too.
 */
#include "kestrove/core/encoding.h"

#include <gtest/gtest.h>

#include "kestrove/core/labels.h"
#include "test_bytes.h"

namespace kestrove::core {
namespace {

using test::drop_last;
using test::from_hex;
using test::plus_byte;
using test::to_hex;

TEST(Encoder, WritesLabelFieldAndFieldsInOrder) {
  Encoder enc(labels::kHead);
  // The label is in the buffer as soon as the Encoder exists: a four-byte count of 0x10 for its 16
  // characters, then the text.
  EXPECT_EQ(to_hex(enc.view()), "00000010" + to_hex(as_bytes("kestrove/v1/head")));
  enc.put_bytes({}).put_u8(7).put_u32(0x01020304).put_u64(0x0102030405060708ULL);
  const auto bytes = std::move(enc).finish();
  // 20 skips the label field, 4 count bytes plus 16 of text. The empty byte string still leaves
  // its zero count behind.
  EXPECT_EQ(to_hex(std::span(bytes).subspan(20)), "00000000" "07" "01020304" "0102030405060708");
}

// A small record: label | id | key(32) | optional u64.
CryptoResult<std::uint64_t> decode_sample(ByteView bytes) {
  Reader in(bytes);
  if (auto ok = in.expect_label(labels::kHead); !ok) return std::unexpected(ok.error());
  if (auto id = in.take_id(); !id) return std::unexpected(id.error());
  if (auto key = in.take_array<32>(); !key) return std::unexpected(key.error());
  auto present = in.take_presence();
  if (!present) return std::unexpected(present.error());
  std::uint64_t value = 0;
  if (*present) {
    auto v = in.take_u64();
    if (!v) return std::unexpected(v.error());
    value = *v;
  }
  // Without this step a record with extra bytes after the last field would decode as if it were
  // whole.
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return value;
}

// The defaults give 81 bytes: 20 for the label, 16 id, 4 + 32 key, 1 marker, 8 value. The u64 is
// written for marker 1 alone, so with marker 2 the record ends at the marker, and a reader that
// took 2 for "absent" would accept it.
std::vector<std::uint8_t> sample(std::size_t key_size = 32, std::uint8_t marker = 1) {
  Encoder enc(labels::kHead);
  enc.put_id(Id16{}).put_bytes(std::vector<std::uint8_t>(key_size, 0xaa)).put_u8(marker);
  if (marker == 1) enc.put_u64(42);
  return std::move(enc).finish();
}

TEST(Reader, DecodesWellFormedRecord) {
  auto value = decode_sample(sample());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42u);
  Encoder absent(labels::kHead);
  absent.put_id(Id16{}).put_bytes(std::vector<std::uint8_t>(32)).put_u8(0);
  EXPECT_EQ(decode_sample(std::move(absent).finish()).value(), 0u);
}

TEST(Reader, RefusesEveryDamagedForm) {
  const auto good = sample();
  auto other_label = good;
  other_label[4 + 12] = 'H';  // "kestrove/v1/Head": same length, other kind
  auto long_count = good;
  // The count is big-endian, so changing its lowest byte turns 16 into 255, more than the 77 bytes
  // that follow it.
  long_count[3] = 0xff;  // label count larger than the input
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {0, 0, 0}},
      {"label count past end", long_count},
      {"other label same length", other_label},
      {"other label other length", [] {
         Encoder enc(labels::kChange);
         return std::move(enc).finish();
       }()},
      {"one byte short", drop_last(good, 1)},
      {"one trailing byte", plus_byte(good, 0)},
      {"31-byte key", sample(31)},
      {"33-byte key", sample(33)},
      {"optional marker 2", sample(32, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_sample(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), "ongeldige vorm");
  }
}

TEST(Id16, OrdersBytewiseAndRoundTripsUuidText) {
  Id16 a, b;
  b.bytes[15] = 1;
  EXPECT_LT(a, b);
  Id16 c;
  c.bytes[0] = 0;
  c.bytes[1] = 0xff;
  Id16 d;
  d.bytes[0] = 1;
  // The first byte decides: 00 ff sorts before 01 00. A comparison that started from the last byte
  // would reverse this pair.
  EXPECT_LT(c, d);

  auto id = Id16::parse_uuid_text("0F8E2B4C-1d2e-4f60-8a9b-0c1d2e3f4a5b");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_uuid_text(), "0f8e2b4c-1d2e-4f60-8a9b-0c1d2e3f4a5b");
  // In order: empty, no dashes, a last digit that is not hex, one character too many, and a plus
  // sign where the first dash belongs.
  for (const char* bad : {"", "0f8e2b4c1d2e4f608a9b0c1d2e3f4a5b", "0f8e2b4c-1d2e-4f60-8a9b-0c1d2e3f4a5g",
                          "0f8e2b4c-1d2e-4f60-8a9b-0c1d2e3f4a5b0", "0f8e2b4c+1d2e-4f60-8a9b-0c1d2e3f4a5b"}) {
    EXPECT_FALSE(Id16::parse_uuid_text(bad).has_value()) << bad;
  }
}

TEST(Id16, ReadsTheFourTextForms) {
  const auto expected = *Id16::parse_uuid_text("0f8e2b4c-1d2e-4f60-8a9b-0c1d2e3f4a5b");
  for (const char* form : {"0f8e2b4c1d2e4f608a9b0c1d2e3f4a5b", "0F8E2B4C-1D2E-4F60-8A9B-0C1D2E3F4A5B",
                           "{0f8e2b4c-1d2e-4f60-8a9b-0c1d2e3f4a5b}", "URN:uuid:0f8e2b4c-1d2e-4f60-8a9b-0c1d2e3f4a5b"}) {
    SCOPED_TRACE(form);
    const auto id = Id16::parse_any_form(form);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, expected);
  }
  // The urn form needs its dashes, and a brace must be closed. The last entry is 36 characters
  // long like the dashed form, but lacks the fourth dash and ends in x, so a length check alone
  // would let it through.
  for (const char* bad : {"0f8e2b4c1d2e4f608a9b0c1d2e3f4a5", "{0f8e2b4c-1d2e-4f60-8a9b-0c1d2e3f4a5b",
                          "urn:uuid:0f8e2b4c1d2e4f608a9b0c1d2e3f4a5b", "uri:uuid:0f8e2b4c-1d2e-4f60-8a9b-0c1d2e3f4a5b",
                          "0f8e2b4c-1d2e-4f60-8a9b0c1d2e3f4a5bx"}) {
    EXPECT_FALSE(Id16::parse_any_form(bad).has_value()) << bad;
  }
}

TEST(CryptoError, DisplaysPayloadAfterOneSpace) {
  EXPECT_EQ(CryptoError::no_key_for_generation(7).message(), "onbekende generatie 7");
  EXPECT_EQ(CryptoError::not_allowed("user-id").message(), "niet toegestaan: user-id");
  EXPECT_EQ(CryptoError::chain_broken("prev_hash").message(), "keten gebroken: prev_hash");
  EXPECT_EQ(CryptoError::unsupported_version(2).message(), "onbekende versie 2");
  EXPECT_EQ(CryptoError::unsupported_algorithm(4).message(), "onbekend algoritme 4");
  // An error without a payload must end at its own text, with no trailing space.
  EXPECT_EQ(CryptoError::hpke_failed().message(), "hpke mislukt");
}

}  // namespace
}  // namespace kestrove::core
