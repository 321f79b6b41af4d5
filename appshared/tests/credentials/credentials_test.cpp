#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/credentials/password_rule.h"
#include "kestrove/appshared/credentials/recovery_challenge.h"

namespace kestrove::appshared::credentials {
namespace {

// splitmix64 from a seed, as little-endian words.
class SeededRandom : public core::RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); i += 8) {
      std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      for (std::size_t b = 0; b < 8 && i + b < out.size(); ++b) out[i + b] = static_cast<std::uint8_t>(z >> (8 * b));
    }
  }

 private:
  std::uint64_t state_;
};

// Hands out the given words in order.
class ScriptedRandom : public core::RandomSource {
 public:
  explicit ScriptedRandom(std::deque<std::uint64_t> words) : words_(std::move(words)) {}
  void fill(std::span<std::uint8_t> out) override {
    ASSERT_EQ(out.size(), 8u);
    ASSERT_FALSE(words_.empty());
    const auto word = words_.front();
    words_.pop_front();
    for (std::size_t b = 0; b < 8; ++b) out[b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  std::size_t left() const { return words_.size(); }

 private:
  std::deque<std::uint64_t> words_;
};

TEST(RecoveryChallengeDraw, ReplaysTheShuffleOfASeededSource) {
  struct Case {
    std::size_t group_count;
    std::size_t count;
    std::uint64_t seed;
    std::vector<std::size_t> positions;
  };
  // Expected values computed apart from this code, by the same shuffle over the same splitmix64 stream.
  const Case cases[] = {
      {8, 2, 1, {4, 6}},  {8, 2, 42, {2, 5}}, {6, 3, 7, {1, 2, 5}}, {8, 8, 5, {0, 1, 2, 3, 4, 5, 6, 7}},
      {3, 5, 9, {0, 1, 2}}, {1, 2, 3, {0}},  {0, 2, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.group_count << " groups, " << c.count << " asked, seed " << c.seed);
    SeededRandom random(c.seed);
    EXPECT_EQ(RecoveryChallenge::draw(c.group_count, c.count, random).groups(), c.positions);
  }
}

TEST(RecoveryChallengeDraw, RedrawsAWordThatWouldBias) {
  // For a range of 3 the word 0 falls in the rejected zone ((2^64 - 3) mod 3 = 1); the next word, 2^63, gives 1.
  ScriptedRandom random({0, std::uint64_t{1} << 63, 0});
  EXPECT_EQ(RecoveryChallenge::draw(3, 1, random).groups(), std::vector<std::size_t>{1});
  EXPECT_EQ(random.left(), 0u);
}

TEST(RecoveryChallengeCheck, AcceptsAnswersInEveryTypedForm) {
  const std::string code = "AB1C-0DEF-GH1J-KL0M";
  const RecoveryChallenge challenge({1, 3});
  struct Case {
    const char* name;
    std::vector<std::string_view> answers;
    bool accepted;
  };
  const Case cases[] = {
      {"as printed", {"0DEF", "KL0M"}, true},
      {"lower case", {"0def", "kl0m"}, true},
      {"spaces and hyphens", {" 0D-EF ", "K L-0 M"}, true},
      {"O for zero, I and l for one", {"ODEF", "KLOM"}, true},
      {"wrong group", {"0DEF", "GH1J"}, false},
      {"answers swapped", {"KL0M", "0DEF"}, false},
      {"only hyphens", {"0DEF", "--"}, false},
      {"one answer short", {"0DEF"}, false},
      {"one answer too many", {"0DEF", "KL0M", "KL0M"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(challenge.check(code, c.answers), c.accepted);
  }
  const std::vector<std::string_view> ones = {"1111"};
  EXPECT_TRUE(RecoveryChallenge({0}).check("1Il1", ones));
  // An asked position past the code's last group fails, and so does a challenge that asks nothing.
  const std::vector<std::string_view> answer = {"0DEF"};
  EXPECT_FALSE(RecoveryChallenge({4}).check(code, answer));
  EXPECT_FALSE(RecoveryChallenge(std::vector<std::size_t>{}).check(code, {}));
}

TEST(RecoveryChallengeNormalize, UpperCasesFullyAndMapsLookAlikes) {
  EXPECT_EQ(RecoveryChallenge::normalize("straße-oil").text(), "STRASSE011");
  EXPECT_EQ(RecoveryChallenge::normalize("a\u00A0b\tc\nd").text(), "ABCD");
  const auto groups = RecoveryChallenge::groups_of(" AB-CD\u2003EF--G ");
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[2].text(), "EF");
  EXPECT_EQ(groups[3].text(), "G");
}

TEST(PasswordRule, CountsScalars) {
  struct Case {
    const char* name;
    std::string password;
    bool long_enough;
  };
  const Case cases[] = {
      {"nine letters", "abcdefghi", false},
      {"ten letters", "abcdefghij", true},
      {"ten spaces", "          ", true},
      // Five two-byte letters are ten bytes but five scalars.
      {"five accented letters", "\u00e9\u00e9\u00e9\u00e9\u00e9", false},
      // A family emoji is one character to the eye but seven scalars; with three letters that makes ten.
      {"emoji of seven scalars", "abc\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_long_enough(c.password), c.long_enough);
  }
}

}  // namespace
}  // namespace kestrove::appshared::credentials
