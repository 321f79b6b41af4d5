#include "kestrove/core/recovery.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fixed_random.h"
#include "test_bytes.h"

namespace kestrove::core {
namespace {

using test::from_hex;
using test::to_hex;

// Computed independently: BLAKE3 of the code by b3sum, the base32 and grouping in Python.
constexpr std::string_view kCodeHex = "030405060708090a0b0c0d0e0f101112";
constexpr std::string_view kDisplay = "0C20-A1G7-104G-M2RC-1M70-Y40H-2A1V-BNMH";
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

RecoveryCode known_code() {
  const auto bytes = from_hex(kCodeHex);
  return RecoveryCode::from_bytes(std::span<const std::uint8_t, 16>(bytes.data(), 16));
}

std::string replace_all(std::string text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(RecoveryDisplay, KnownCodeGivesTheKnownText) {
  EXPECT_EQ(known_code().to_display().text(), kDisplay);
  EXPECT_EQ(RecoveryCode::from_bytes(
                std::span<const std::uint8_t, 16>(from_hex("00112233445566778899aabbccddeeff").data(), 16))
                .to_display()
                .text(),
            "008J-4CT4-ANK7-F24S-NAXW-SQFE-ZWQZ-B3EZ");
}

TEST(RecoveryDisplay, IsAlwaysEightGroupsOfFourAndParsesBack) {
  test::FixedRandom random;
  for (int i = 0; i < 100; ++i) {
    const RecoveryCode code = RecoveryCode::generate(random);
    const SecretBuffer display = code.to_display();
    const std::string text(display.text());
    SCOPED_TRACE(text);
    EXPECT_EQ(text.size(), RecoveryCode::kDisplaySize);
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (at % 5 == 4) {
        EXPECT_EQ(text[at], '-') << at;
      } else {
        EXPECT_NE(kAlphabet.find(text[at]), std::string_view::npos) << at;
      }
    }
    auto parsed = RecoveryCode::parse(display.text());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(to_hex(parsed->view()), to_hex(code.view()));
  }
}

TEST(RecoveryParse, AcceptsWhatPeopleType) {
  const std::string display(kDisplay);
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"display form", display},
      {"lower case", lower(display)},
      {"without hyphens", replace_all(display, '-', "")},
      {"spaces instead of hyphens", replace_all(display, '-', " ")},
      {"line break in the middle", display.substr(0, 19) + "\r\n" + display.substr(19)},
      {"every 0 as O", replace_all(display, '0', "O")},
      {"every 0 as o", replace_all(display, '0', "o")},
      {"every 1 as I", replace_all(display, '1', "I")},
      {"every 1 as i", replace_all(display, '1', "i")},
      {"every 1 as L", replace_all(display, '1', "L")},
      {"every 1 as l", replace_all(display, '1', "l")},
      {"leading and trailing white space", "\t " + display + " \n"},
      {"hyphens and spaces in odd places", "-0 C2-0A1G7104GM2RC1M70Y40H2A1VBNM - H-"},
      {"Unicode white space",
       replace_all(display, '-', "\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000\u0085\v\f")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = RecoveryCode::parse(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(to_hex(parsed->view()), kCodeHex);
  }
}

TEST(RecoveryParse, RefusesEverythingElse) {
  const std::string display(kDisplay);
  const std::string bare = replace_all(display, '-', "");
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"only hyphens and spaces", "---- ----"},
      {"U in place of V", replace_all(display, 'V', "U")},
      {"u added", display + "u"},
      {"underscore instead of a hyphen", display.substr(0, 4) + "_" + display.substr(5)},
      {"full stop instead of a hyphen", display.substr(0, 4) + "." + display.substr(5)},
      {"31 symbols", bare.substr(0, 31)},
      {"33 symbols", bare + "0"},
      {"33 symbols, the valid 32 last", "0" + bare},
      {"full-width letter", "\uff10" + bare.substr(1)},
      {"zero-width space (not white space)", display.substr(0, 4) + "\u200b" + display.substr(5)},
      {"an invalid UTF-8 byte", display + "\xff"},
      {"a cut UTF-8 sequence", display + "\xe3\x80"},
      {"NUL", display + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = RecoveryCode::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), CryptoError::bad_recovery_code());
    EXPECT_EQ(parsed.error().message(), "ongeldige herstelcode");
  }
}

TEST(RecoveryParse, EveryChangedSymbolFailsTheCheckValue) {
  const std::string bare = replace_all(std::string(kDisplay), '-', "");
  for (std::size_t at = 0; at < bare.size(); ++at) {
    for (char symbol : kAlphabet) {
      if (symbol == bare[at]) continue;
      std::string changed = bare;
      changed[at] = symbol;
      const auto parsed = RecoveryCode::parse(changed);
      ASSERT_FALSE(parsed.has_value()) << changed;
      EXPECT_EQ(parsed.error(), CryptoError::bad_recovery_code());
    }
  }
}

// HKDF-SHA256 computed independently (Python's hmac) over the 16 code bytes, with no salt.
TEST(RecoveryKeys, AreTheKnownDerivationsOfTheCodeAlone) {
  const RecoveryCode code = known_code();
  EXPECT_EQ(to_hex(code.recovery_kek().view()), "80fe5d19e0c55c88600eb6fab1921766b167a035ee74b53369f5bbaa659f3dc2");
  EXPECT_EQ(to_hex(code.recovery_auth().view()), "347002bbaadf72bd81d21817ad6c04240c3cf955062d03d455acb421716426c3");
  EXPECT_FALSE(equal(code.recovery_kek(), code.recovery_auth()));
}

TEST(RecoveryCode, GenerateDrawsSixteenBytes) {
  test::FixedRandom random(from_hex(kCodeHex));
  EXPECT_EQ(to_hex(RecoveryCode::generate(random).view()), kCodeHex);
}

}  // namespace
}  // namespace kestrove::core
