// The identifier texts: only the canonical spelling reads back, every refusal is NotFound, and the texts written
// are the ones read.
#include "ids/ids.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrove::coreapi::ids {
namespace {

// The two ids differ, so a parser that swapped the sides of an item id would be caught.
constexpr std::string_view kUnit = "0f8e2a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kNode = "a1b2c3d4-e5f6-4789-8abc-def012345678";

// Reading and writing back must give the identical text, which is what lets an id's text serve as
// a key: one id has one spelling.
TEST(ParseUuid, AcceptsOnlyTheCanonicalSpelling) {
  const auto parsed = parse_uuid(kUnit);
  // An assertion and not an expectation, because the next line dereferences the result.
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(unit_id_text(*parsed), kUnit);
  struct Case {
    std::string_view name;
    std::string text;
  };
  // Most entries are kUnit with a single change, so the spelling alone is the ground for refusal;
  // the digits themselves are known to parse.
  const Case refused[] = {
      {"upper case", "0F8E2A6C-1B3D-4E5F-8A9B-0C1D2E3F4A5B"},
      {"one upper-case letter", "0f8e2a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5B"},
      {"without hyphens", "0f8e2a6c1b3d4e5f8a9b0c1d2e3f4a5b"},
      {"in braces", "{" + std::string(kUnit) + "}"},
      {"with a prefix", "urn:uuid:" + std::string(kUnit)},
      {"followed by a space", std::string(kUnit) + " "},
      {"empty", ""},
      {"not hexadecimal", "0f8e2a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5g"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_uuid(c.text).has_value());
  }
}

TEST(ParseItemId, NeedsTwoCanonicalIdsAroundTheFirstSlash) {
  const std::string text = std::string(kUnit) + "/" + std::string(kNode);
  // Two ids of 36 characters and one slash: 36 + 1 + 36 = 73.
  ASSERT_EQ(text.size(), 73u);
  const auto parsed = parse_item_id(text);
  ASSERT_TRUE(parsed.has_value());
  // The left side is the folder and the right side the node; comparing each with its own constant
  // fixes that order.
  EXPECT_EQ(parsed->folder_id, *parse_uuid(kUnit));
  EXPECT_EQ(parsed->node_id, *parse_uuid(kNode));
  EXPECT_EQ(item_id_text(*parsed), text);

  // With the extra slash in the first entry, the split at the first one leaves 73 characters for
  // the node side, which is no canonical id. In the fifth, substr(1) leaves 35 of the 36
  // characters.
  const std::string refused[] = {
      text + "/" + std::string(kNode),                          // a second slash ends up in the node side
      std::string(kUnit) + std::string(kNode),                   // no slash
      "/" + std::string(kNode),                                  // empty unit side
      std::string(kUnit) + "/",                                  // empty node side
      std::string(kNode) + "/" + std::string(kUnit).substr(1),   // a short node side
      "0F8E2A6C-1B3D-4E5F-8A9B-0C1D2E3F4A5B/" + std::string(kNode),  // upper-case unit side
  };
  for (const auto& bad : refused) {
    SCOPED_TRACE(bad);
    const auto result = parse_item_id(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CoreError::of(CoreError::Kind::NotFound));
  }
}

// Reading is more lenient than for UUIDs: a plus sign, leading zeros and "-0" are accepted, so "5"
// and "+5" name the same operation.
TEST(ParseOpId, ReadsAStrictSigned64BitDecimal) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Good {
    std::string text;
    std::int64_t value;
  };
  const Good good[] = {
      {"5", 5},    {"+5", 5}, {"-7", -7}, {"007", 7}, {"0", 0}, {"-0", 0},
      {std::to_string(kMax), kMax},       {std::to_string(kMin), kMin},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_op_id(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.value);
  }
  // One sign at most, then ASCII digits to the end of the text. Values outside the range must be
  // refused, not wrapped or clamped: 9223372036854775808 would wrap to the smallest value and name
  // another operation.
  const std::string refused[] = {
      "",  "+", "-", " 5", "5 ", "+-5", "--5", "5.0", "0x10", "١",  // an Arabic-Indic digit is not ASCII
      "9223372036854775808",                                        // one above the largest
      "-9223372036854775809",                                       // one below the smallest
      "99999999999999999999",
  };
  for (const auto& bad : refused) {
    SCOPED_TRACE(bad);
    const auto parsed = parse_op_id(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), CoreError::of(CoreError::Kind::NotFound));
  }
}

TEST(IdTexts, OpIdsAndHashesAreWrittenAsTheyAreRead) {
  // The smallest value is included because its negation does not fit in 64 bits, which breaks a
  // writer that strips the sign first.
  for (const std::int64_t op : {std::int64_t{-3}, std::int64_t{0}, std::int64_t{42},
                                std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(op);
    const std::string text = op_id_text(op);
    EXPECT_EQ(parse_op_id(text).value(), op);
  }
  EXPECT_EQ(op_id_text(-3), "-3");
  // Item id texts are written without Id16's own writer: they must still be exactly what it writes.
  for (int i = 0; i < 200; ++i) {
    // Random pairs reach digit combinations, such as bytes with a leading zero, that a few fixed
    // ids could miss.
    const auto unit = core::Id16::random(core::system_random());
    const auto node = core::Id16::random(core::system_random());
    ASSERT_EQ(item_id_text({unit, node}), unit.to_uuid_text() + "/" + node.to_uuid_text());
  }
  // 0x00 and 0x0a show that each byte gives two digits, leading zeros kept; without them the text
  // would be shorter than six.
  const std::vector<std::uint8_t> bytes{0x00, 0xff, 0x0a};
  EXPECT_EQ(hex(bytes), "00ff0a");
  EXPECT_EQ(hex({}), "");
  const std::vector<std::uint8_t> hash(32, 0xab);
  const std::string hash_text = hex(hash);
  EXPECT_EQ(hash_text.size(), 64u);
  // The argument is a set of characters, so npos means that only a and b occur; together with the
  // length, 32 bytes gave 64 lower-case digits.
  EXPECT_EQ(hash_text.find_first_not_of("ab"), std::string::npos);
}

}  // namespace
}  // namespace kestrove::coreapi::ids
