#include "kestrove/sync/names.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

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
  const std::string utf8 = "Een naam moet geldige UTF-8-tekst zijn.";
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
      // Not UTF-8: refused before anything else is looked at, whatever it would have decoded to.
      {"a\xff b", utf8},
      {"\xc0\xaf", utf8},       // "/" in two bytes
      {"a\xe0\x80\xaf", utf8},  // "/" in three bytes
      {"a\xc0\x80"
       "b",
       utf8},                          // NUL in two bytes
      {"\xed\xa0\x80", utf8},          // a surrogate
      {"a\xed\xbf\xbf", utf8},         // the last surrogate
      {"\xf4\x90\x80\x80", utf8},      // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", utf8},  // a five-byte form
      {"caf\xc3", utf8},               // cut off at the end
      {"\xe2\x82", utf8},
      {"a\x80", utf8},                        // a lone continuation byte
      {"\xe2\x82/", utf8},                    // cut off before a slash: still the UTF-8 text
      {repeat("a", 300) + "\xff", utf8},      // before the length rule too
      {"\xf0\x9f\x98\x80 \xe2\x82\xac", ""},  // four- and three-byte characters
      {"\xef\xbf\xbd", ""},                   // U+FFFD itself is a character like any other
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

// A name from outside may be any size. Up to 4 KiB the rules are judged in order to its far end; beyond, it is
// refused for its length without being read.
TEST(CheckName, RefusesAHugeNameForItsLengthUnread) {
  const auto refusal = [](const std::string& name) {
    auto result = check_name(name);
    return result ? std::string() : result.error().message();
  };
  const std::string length = "Een naam mag hoogstens 255 bytes lang zijn.";
  for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}, std::size_t{50'000'000}}) {
    SCOPED_TRACE(size);
    const bool judged = size <= 4096;
    std::string name(size, 'a');
    EXPECT_EQ(refusal(name), length);
    name.back() = '\\';
    EXPECT_EQ(refusal(name), judged ? "Een naam mag geen schuine streep bevatten." : length);
    name.back() = '\xff';
    EXPECT_EQ(refusal(name), judged ? "Een naam moet geldige UTF-8-tekst zijn." : length);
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

// A name of 50 MB costs what the 255 bytes it becomes cost: the child's address space leaves room for the name
// itself and little more (decoding it whole took four times its size).
TEST(SafeLocalName, AHugeNameIsReadOnlyAsFarAsItsResult) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const std::string huge(std::size_t{50} << 20, 'a');
  long pages = 0;
  {
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
    const rlimit limit{room, room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    try {
      ::_exit(safe_local_name(huge) == std::string(255, 'a') ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
#endif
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
