/*
 * Tests two text helpers: one puts a question mark in place of hidden characters and malformed
 * bytes, the other cuts white space off both ends. Inputs are built from code points where a whole
 * range is walked, and from raw bytes where the encoding itself is wrong.
 */
#include "kestrove/client/io.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/core/utf8.h"

namespace kestrove::client::io {
namespace {

// The UTF-8 form of `c`.
std::string utf8(char32_t c) {
  std::string out;
  core::utf8::append(out, c);
  return out;
}

TEST(Sanitize, ReplacesExactlyTheListedRangesOneForOne) {
  const std::pair<char32_t, char32_t> hidden[] = {{0x00, 0x1F},     {0x7F, 0x9F},     {0x061C, 0x061C},
                                                  {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2069},
                                                  {0xFEFF, 0xFEFF}};
  for (const auto& [first, last] : hidden) {
    for (char32_t c = first; c <= last; ++c) {
      SCOPED_TRACE(static_cast<std::uint32_t>(c));
      EXPECT_EQ(sanitize("a" + utf8(c) + "b"), "a?b");
    }
    // The neighbours just outside each range pass unchanged.
    for (char32_t c : {first == 0 ? char32_t{0x20} : first - 1, last + 1}) {
      // Below zero there is no neighbour: 0 - 1 would wrap to 0xFFFFFFFF, so the first range tests
      // 0x20 on both sides.
      SCOPED_TRACE(static_cast<std::uint32_t>(c));
      EXPECT_EQ(sanitize(utf8(c)), utf8(c));
    }
  }
}

TEST(Sanitize, KeepsOrdinaryTextAndLength) {
  const std::string kept[] = {"", "Foto's van één café", utf8(0xA0), utf8(0x200A), utf8(0x2070), "€ ✓ 😀", "\x7E"};
  for (const auto& text : kept) EXPECT_EQ(sanitize(text), text);
  // Each hidden character takes three bytes but yields one mark, so the length is kept in
  // characters, not bytes: 10 bytes become 6.
  EXPECT_EQ(sanitize("ab" + utf8(0x202E) + "cd" + utf8(0xFEFF)), "ab?cd?");
}

TEST(Sanitize, TurnsEachStrayByteIntoOneMark) {
  // The literal is split because a hex escape takes every hex digit that follows, so "\xFFb" would
  // be read as one escape.
  EXPECT_EQ(sanitize("a\xFF"
                     "b"),
            "a?b");
  EXPECT_EQ(sanitize("\xC3"), "?");                 // cut short
  EXPECT_EQ(sanitize("\xC0\xAF"), "??");            // overlong "/"
  EXPECT_EQ(sanitize("\xED\xA0\x80"), "???");       // a surrogate
  EXPECT_EQ(sanitize("\xF4\x90\x80\x80"), "????");  // past U+10FFFF
}

TEST(Trim, DropsUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  123456\t\r\n", "123456"},
      {"\v\f123 456\f", "123 456"},
      {"\xc2\xa0" "ja" "\xe3\x80\x80", "ja"},  // no-break space, ideographic space
      {"\xe2\x80\x8b" "ja", "\xe2\x80\x8b" "ja"},  // a zero-width space is no white space
      {" \xff ", "\xff"},  // an ill-formed byte stays
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(trim(text), trimmed);
  }
}

}  // namespace
}  // namespace kestrove::client::io
