/*
 * Checks that numbers are written with one decimal and a point, whatever locale the process uses.
 * Fixed edge cases and random values are compared with printf's rounding, and a last test switches
 * the process to a comma locale and back.
 */
#include "texts/decimal.h"

#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::texts {
namespace {

TEST(OneDecimal, WritesAPointAndRoundsLikeTheCLocale) {
  struct Case {
    double value;
    const char* text;
  };
  // 3.45 is stored slightly above 3.45, so it rounds up. A small negative keeps its sign, and
  // values that are not finite become "0.0".
  for (const auto& c : {Case{3.44, "3.4"}, Case{3.45, "3.5"}, Case{2, "2.0"}, Case{0, "0.0"}, Case{-0.04, "-0.0"},
                        Case{999.96, "1000.0"}, Case{std::numeric_limits<double>::quiet_NaN(), "0.0"},
                        Case{std::numeric_limits<double>::infinity(), "0.0"}}) {
    EXPECT_EQ(one_decimal(c.value), c.text) << c.value;
  }
  // 301 digits plus ".0" make 303 characters.
  EXPECT_EQ(one_decimal(1e300).size(), 303u) << "the largest values still fit";

  // The seed is printed and repeated in the failure message, so a failing run can be reproduced.
  const auto seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> value(-1e6, 1e6);
  for (int i = 0; i < 2000; ++i) {
    const double x = value(random);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.1f", x);
    ASSERT_EQ(one_decimal(x), expected) << "seed " << seed << ", value " << x;
  }
}

TEST(SecondsText, NegativeAndUnknownDurationsAreZero) {
  EXPECT_EQ(seconds_text(3.44), "3.4 s");
  EXPECT_EQ(seconds_text(-2), "0.0 s");
  EXPECT_EQ(seconds_text(std::numeric_limits<double>::quiet_NaN()), "0.0 s");
}

// A desktop toolkit sets the user's locale for the whole process; the texts keep their decimal point. Without
// an installed Dutch locale, one is compiled from the system's locale sources into a temporary directory.
TEST(OneDecimal, IgnoresTheProcessLocale) {
  // Copied into a string, because a later setlocale call may overwrite the returned buffer.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  test::TempDir dir("locale");
  const char* comma = nullptr;
  for (const char* name : {"nl_NL.UTF-8", "nl_NL.utf8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) comma = name;
    if (comma != nullptr) break;
  }
  if (comma == nullptr) {
    const auto made = dir.path() / "nl_NL.UTF-8";
    const std::string command = "localedef -i nl_NL -f UTF-8 '" + made.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      ::setenv("LOCPATH", dir.path().c_str(), 1);
      if (std::setlocale(LC_NUMERIC, "nl_NL.UTF-8") != nullptr) comma = "nl_NL.UTF-8";
      ::unsetenv("LOCPATH");
    }
  }
  if (comma == nullptr) GTEST_SKIP() << "no locale with a decimal comma on this machine";
  char printed[16];
  // Proves the comma locale is really active; otherwise the check on seconds_text would show
  // nothing.
  std::snprintf(printed, sizeof printed, "%.1f", 3.5);
  const auto text = seconds_text(3.5);
  // Restored before the checks, as the random test's snprintf needs the point.
  std::setlocale(LC_NUMERIC, before.c_str());
  EXPECT_STREQ(printed, "3,5") << comma << " writes a comma";
  EXPECT_EQ(text, "3.5 s");
}

}  // namespace
}  // namespace kestrove::appshared::texts
