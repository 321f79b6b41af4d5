#include "kestrove/sync/names.h"

#include <gtest/gtest.h>

namespace kestrove::sync::names {
namespace {

std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

TEST(CheckName, AppliesTheRulesInOrder) {
  const std::string empty = "Een naam mag niet leeg zijn.";
  const std::string dots = "Een naam van alleen een of twee punten is gereserveerd.";
  const std::string slash = "Een naam mag geen schuine streep bevatten.";
  const std::string control = "Een naam mag geen stuurtekens bevatten.";
  const std::string length = "Een naam mag hoogstens 255 bytes lang zijn.";
  const struct {
    std::string name;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"", empty},
      {".", dots},
      {"..", dots},
      {"...", ""},
      {".verborgen.", ""},
      {"  spaties  ", ""},
      {repeat("a", 150) + "/" + repeat("b", 149), slash},  // rule 3 before rule 5
      {"a\x01"
       "b\\c",
       slash},
      {"a\tb", control},
      {"a\u0085b", control},
      {"a\x7f", control},
      {"zero\u200bwidth", ""},
      {repeat("a", 255), ""},
      {repeat("\u00e9", 128), length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    const auto result = check_name(c.name);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), SyncError::Kind::InvalidName);
      EXPECT_EQ(result.error().message(), c.refusal);
    }
  }
}

TEST(NameKey, NormalisesAndLowerCases) {
  const struct {
    std::string name;
    std::string key;
  } cases[] = {
      {"Straße", "straße"},       {"E\u0301COLE", "\u00e9cole"},  // combining accent becomes precomposed
      {"ΟΔΟΣ", "οδος"},                                           // final sigma U+03C2
      {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"}, {"ΣΑ", "σα"},                   // not final
      {"\uFB01LE", "\uFB01le"},                                   // the ligature stays
      {"\xff", "\uFFFD"},         {"MiXeD.TXT", "mixed.txt"},
      {"\u0130", "i\u0307"},  // full mapping, no Turkish rule
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_key(c.name), c.key);
  }
}

TEST(SafeLocalName, MakesAUsableFileName) {
  const struct {
    std::string name;
    std::string local;
  } cases[] = {
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"a/b\\c", "a_b_c"},
      {"\u200b\u200b", "_"},
      {"a\u202eb\u00adc\U000E0041d", "abcd"},
      {"tab\there", "tab_here"},
      {repeat("a", 300), repeat("a", 255)},
      {repeat("a", 254) + "\u00e9" + "b", repeat("a", 254)},  // cut at the boundary; "b" is not tried
      {"\xff", "\uFFFD"},
      {"...", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(safe_local_name(c.name), c.local);
  }
}

TEST(SafeMountName, TrimsAndFallsBackToTheDefault) {
  const struct {
    std::string name;
    std::string mount;
  } cases[] = {
      {"Foto's / 2024", "Foto's ? 2024"},
      {"a:b", "a?b"},
      {"..Verborgen", "Verborgen"},
      {"...", "Gedeelde map"},
      {"  ", "Gedeelde map"},
      {"_", "Gedeelde map"},
      {"", "Gedeelde map"},
      {"\tMap", "_Map"},
      {" Map. ", "Map."},
      {"\u3000Map\u00a0", "Map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_mount_name(c.name), c.mount);
  }
}

}  // namespace
}  // namespace kestrove::sync::names
