#include "unicode/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "kestrove/appshared/texts/white_space.h"

namespace kestrove::appshared::unicode {
namespace {

// Typed and pasted text arrives in every shape, bytes that are not UTF-8 included.
TEST(UnicodeRules, TrimsAndDropsWhiteSpaceByTheUnicodeProperty) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
    std::string without;
  };
  const Case cases[] = {
      {"ascii", " \t a b \n", "a b", "ab"},
      {"no-break, ideographic and line separator", "\u00A0a\u3000b\u2028", "a\u3000b", "ab"},
      {"a zero-width space is no white space", "\u200Ba\u200B", "\u200Ba\u200B", "\u200Ba\u200B"},
      {"only white space", " \u2003\r\n", "", ""},
      {"ill-formed bytes at the ends stay", "\xFF a \xC3", "\xFF a \xC3", "\xFF" "a\xC3"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts::trim_white_space_view(c.text), c.trimmed);
    EXPECT_EQ(texts::trim_white_space(c.text), c.trimmed);
    EXPECT_EQ(without_white_space(c.text), c.without);
    EXPECT_EQ(without_white_space_secret(c.text).text(), c.without);
  }
}

TEST(UnicodeRules, CountsScalarsAndCharactersAsTheUserSeesThem) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t scalars;
    std::size_t characters;
  };
  const Case cases[] = {
      {"ascii", "abc", 3, 3},
      {"letter and combining accent", "e\u0301", 2, 1},
      {"family emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 5, 1},
      {"flag", "\U0001F1F3\U0001F1F1", 2, 1},
      {"carriage return and line feed", "\r\n", 2, 1},
      // Not UTF-8: one per maximal ill-formed subpart, and the characters counted the same way.
      {"a cut four-byte sequence", "a\xF0\x9F\x98", 2, 2},
      {"a lone continuation byte", "\x80\x80", 2, 2},
      {"empty", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scalar_count(c.text), c.scalars);
    EXPECT_EQ(grapheme_count(c.text), c.characters);
  }
}

TEST(UnicodeRules, UpperCasesFullyAndComparesCanonically) {
  EXPECT_EQ(to_upper_secret("straße").text(), "STRASSE");
  EXPECT_EQ(to_upper_secret("\u0390").text(), "\u0399\u0308\u0301");  // one letter becomes three
  EXPECT_EQ(to_upper_secret("").text(), "");

  EXPECT_TRUE(canonically_equal("caf\u00e9", "cafe\u0301"));
  EXPECT_TRUE(canonically_equal("\u212B", "\u00C5"));  // the angstrom sign and the letter
  EXPECT_FALSE(canonically_equal("cafe", "CAFE"));
  EXPECT_FALSE(canonically_equal("a b", "ab"));
  // Bytes that are not UTF-8 equal only themselves.
  EXPECT_TRUE(canonically_equal("\xFF" "a", "\xFF" "a"));
  EXPECT_FALSE(canonically_equal("\xFF" "a", "\xFE" "a"));
  // A text beyond what is normalised is equal only to the same bytes.
  const std::string long_nfc(70000, 'a');
  EXPECT_TRUE(canonically_equal(long_nfc, long_nfc));
  EXPECT_FALSE(canonically_equal(long_nfc + "\u00e9", long_nfc + "e\u0301"));
}

}  // namespace
}  // namespace kestrove::appshared::unicode
