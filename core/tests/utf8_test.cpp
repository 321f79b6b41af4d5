/*
 * Checks the UTF-8 decoder, encoder and white-space test against fixed tables and a sweep over the
 * whole code space. The table cases go in as hex, so ill-formed bytes can be written down plainly,
 * and are read by stepping `next` through the text. The expected characters, encoded with
 * `append`, also give the expected result of `decode_lossy`. The sweep takes the opposite road,
 * from a scalar value through `append` to `next`, and tries the cut-off forms and the surrogates
 * as well.
 */
#include "kestrove/core/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "test_bytes.h"

namespace kestrove::core::utf8 {
namespace {

// Built from a range, not a C string, so a 00 byte stays in the text instead of ending it.
std::string bytes_of(std::string_view hex) {
  const auto raw = test::from_hex(hex);
  return std::string(raw.begin(), raw.end());
}

// The characters `next` reads, U+FFFD for each maximal ill-formed subpart.
std::u32string read_all(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const Sequence s = next(text);
    EXPECT_GE(s.length, 1u);
    EXPECT_LE(s.length, text.size());
    // The EXPECTs above do not stop the test. A length of 0 would loop forever here, and one past
    // the end would break the precondition of remove_prefix.
    if (s.length == 0 || s.length > text.size()) break;
    out.push_back(s.value);
    text.remove_prefix(s.length);
  }
  return out;
}

std::string encoded(char32_t c) {
  std::string out;
  append(out, c);
  return out;
}

struct Case {
  const char* what;
  const char* hex;
  bool valid;
  std::u32string read;  // with U+FFFD for each ill-formed subpart
};

TEST(Utf8, ReadsWellFormedAndReplacesEachMaximalIllFormedSubpart) {
  // A subpart runs as long as its bytes could still begin a valid character. `e2 82` could, so it
  // gives one U+FFFD; in `e0 80 80` the second byte already rules that out, as E0 needs A0 to BF
  // there, so the three bytes give one each.
  const Case cases[] = {
      {"empty", "", true, U""},
      {"ASCII and NUL", "41 00 7f", true, std::u32string(U"A\0\x7f", 3)},
      {"two bytes, lowest and highest", "c2 80 df bf", true, U"\u0080\u07ff"},
      {"three bytes, lowest and highest", "e0 a0 80 ef bf bf", true, U"\u0800\uffff"},
      {"last before and first after the surrogates", "ed 9f bf ee 80 80", true, U"\ud7ff\ue000"},
      {"four bytes, lowest and highest", "f0 90 80 80 f4 8f bf bf", true, U"\U00010000\U0010ffff"},
      {"U+FFFD itself is a character", "ef bf bd", true, U"\ufffd"},
      {"overlong two bytes (C0, C1)", "c0 80 c1 bf", false, U"\ufffd\ufffd\ufffd\ufffd"},
      {"overlong three bytes", "e0 80 80", false, U"\ufffd\ufffd\ufffd"},
      {"overlong three bytes, highest", "e0 9f bf", false, U"\ufffd\ufffd\ufffd"},
      {"overlong four bytes", "f0 8f bf bf", false, U"\ufffd\ufffd\ufffd\ufffd"},
      {"high surrogate", "ed a0 80", false, U"\ufffd\ufffd\ufffd"},
      {"low surrogate", "ed bf bf", false, U"\ufffd\ufffd\ufffd"},
      {"surrogate pair in CESU form", "ed a0 bd ed b8 80", false, U"\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"},
      {"U+110000", "f4 90 80 80", false, U"\ufffd\ufffd\ufffd\ufffd"},
      {"lead F5 and past", "f5 80 80 80 f8 ff", false, U"\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"},
      {"lone continuation bytes", "80 bf", false, U"\ufffd\ufffd"},
      {"two-byte cut off at the end", "41 c3", false, U"A\ufffd"},
      {"three-byte cut off after two", "e2 82", false, U"\ufffd"},
      {"four-byte cut off after three", "f0 9f 98", false, U"\ufffd"},
      {"cut off, then ASCII", "e2 82 41", false, U"\ufffdA"},
      {"cut off, then a new sequence", "f0 9f c3 a9", false, U"\ufffd\u00e9"},
      {"cut off three times", "e2 82 e2 82 f0 9f 98", false, U"\ufffd\ufffd\ufffd"},
      {"valid after invalid", "ff c3 a9", false, U"\ufffd\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = bytes_of(c.hex);
    EXPECT_EQ(is_valid(text), c.valid);
    EXPECT_EQ(read_all(text), c.read);
    std::string lossy;
    for (char32_t ch : c.read) append(lossy, ch);
    EXPECT_EQ(decode_lossy(text), lossy);
    // Holds for ill-formed input too, as U+FFFD is itself written as the well-formed `ef bf bd`.
    EXPECT_TRUE(is_valid(decode_lossy(text)));
    if (c.valid) {
      EXPECT_EQ(decode_lossy(text), text);
    }
  }
}

TEST(Utf8, DecodeOneTakesOnlyAWellFormedSequence) {
  char32_t c = U'x';
  EXPECT_EQ(decode_one("", c), 0u);
  EXPECT_EQ(decode_one(bytes_of("e2 82"), c), 0u);
  EXPECT_EQ(decode_one(bytes_of("ed a0 80"), c), 0u);
  EXPECT_EQ(c, U'x');  // left alone on failure
  EXPECT_EQ(decode_one(bytes_of("e2 82 ac 41"), c), 3u);
  EXPECT_EQ(c, U'\u20ac');
}

// Every scalar value encodes to encoded_length bytes and reads back as itself; every surrogate's would-be form
// is refused.
TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      // The generic three-byte pattern, which append is not asked to write.
      const std::string form{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                             static_cast<char>(0x80 | (c & 0x3F))};
      // U+D800 comes out as `ed a0 80` here. ASSERT, unlike EXPECT, leaves the test at the first
      // failure, so a broken decoder does not report on a million values.
      ASSERT_FALSE(is_valid(form)) << std::hex << static_cast<std::uint32_t>(c);
      continue;
    }
    const std::string form = encoded(c);
    ASSERT_EQ(form.size(), encoded_length(c)) << std::hex << static_cast<std::uint32_t>(c);
    const Sequence s = next(form);
    ASSERT_TRUE(s.well_formed) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(s.value, c);
    ASSERT_EQ(s.length, form.size());
    // Every proper prefix is one cut-off sequence.
    for (std::size_t cut = 1; cut < form.size(); ++cut) {
      // U+20AC is `e2 82 ac`: cut to 1 or 2 bytes it must give a length of 1 or 2, so that a
      // reader steps over the whole stump with one U+FFFD.
      const Sequence part = next(std::string_view(form).substr(0, cut));
      ASSERT_FALSE(part.well_formed);
      ASSERT_EQ(part.length, cut);
    }
  }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Mostly near misses: U+0008 and U+000E flank the run from tab to carriage return, and U+200B
  // directly follows U+200A in the list above.
  for (char32_t c : {U'\0', U'\x08', U'\x0e', U'a', U'\u180e', U'\u200b', U'\u2060', U'\ufeff', U'\ufffd'}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace kestrove::core::utf8
