#include "kestrove/core/b64.h"

#include <gtest/gtest.h>

#include "kestrove/core/encoding.h"

namespace kestrove::core::b64 {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  const auto view = core::as_bytes(text);
  return {view.begin(), view.end()};
}

TEST(B64, EncodesRfc4648VectorsWithoutPaddingAndDecodesThemBack) {
  struct Case {
    std::string_view plain;
    std::string_view text;
  };
  const Case cases[] = {{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(bytes_of(c.plain)), c.text);
    EXPECT_EQ(decode(c.text), bytes_of(c.plain));
  }
  // The URL-safe alphabet: 0xfb 0xff gives "-_8" where the standard alphabet has "+/8".
  EXPECT_EQ(encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(decode("-_8"), (std::vector<std::uint8_t>{0xfb, 0xff}));
}

TEST(B64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(decode(encode(bytes)), bytes);
    bytes.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  }
}

TEST(B64, RefusesEveryNonCanonicalText) {
  for (std::string_view text :
       {"Zg==", "Zm8=", "Zm9v=", "+/8", "Zm9v/w", "Z", "Zm9vY", "Zh", "Zm9", "Zm9vYmF=", "Zm 9v", "Zm9v\n", "é"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode(text).has_value());
  }
}

// decode reads a group of four characters at a time; decode_into, which fills wiping storage, one character at a
// time. Every text of up to five characters over alphabet edges, padding, bytes beside the alphabet and high
// bytes decodes alike through both, or is refused by both.
TEST(B64, BothDecodersAcceptAndRefuseAlike) {
  constexpr std::string_view kChars = {"AZaz09-_Q/+=.\0\x80\xff", 16};
  std::string text;
  std::size_t accepted = 0;
  const auto check = [&] {
    std::vector<std::uint8_t> slow;
    const bool slow_ok = decode_into(text, slow);
    const auto fast = decode(text);
    ASSERT_EQ(fast.has_value(), slow_ok) << testing::PrintToString(text);
    if (fast) {
      ASSERT_EQ(*fast, slow) << testing::PrintToString(text);
      ++accepted;
    }
  };
  std::vector<std::size_t> digits;
  for (std::size_t length = 0; length <= 5; ++length) {
    digits.assign(length, 0);
    while (true) {
      text.clear();
      for (const auto digit : digits) text.push_back(kChars[digit]);
      check();
      std::size_t at = 0;
      while (at < length && ++digits[at] == kChars.size()) digits[at++] = 0;
      if (at == length) break;
    }
  }
  EXPECT_GT(accepted, 1000u);  // the valid texts were among them, not only refusals
}

TEST(B64, JsonFormsReportTheirFailures) {
  EXPECT_EQ(serialize(bytes_of("fo")), nlohmann::json("Zm8"));
  EXPECT_EQ(deserialize(nlohmann::json("Zm8")), bytes_of("fo"));
  EXPECT_EQ(deserialize(nlohmann::json("Zm8=")).error(), "geen geldige base64url");
  EXPECT_NE(deserialize(nlohmann::json(5)).error(), "geen geldige base64url");
  EXPECT_FALSE(deserialize(nlohmann::json(nullptr)).has_value());

  EXPECT_EQ(option::serialize(std::nullopt), nlohmann::json(nullptr));
  EXPECT_EQ(option::serialize(bytes_of("f")), nlohmann::json("Zg"));
  EXPECT_EQ(option::deserialize(nlohmann::json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(option::deserialize(nlohmann::json("")).value(), std::optional(std::vector<std::uint8_t>{}));
  EXPECT_EQ(option::deserialize(nlohmann::json("Z")).error(), "geen geldige base64url");
}

}  // namespace
}  // namespace kestrove::core::b64
