// The model run's independent check on its own: which records and holdings make a content count as kept,
// replaced or lost.
#include "engine/model_oracle.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrove::sync::engine::test {
namespace {

using Hash = ContentOracle::Hash;

Hash hash_of(std::uint8_t n) {
  Hash out{};
  out[0] = n;
  return out;
}
core::Id16 id_of(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  return core::Id16::from(bytes);
}
std::string hex_of(const Hash& hash) { return std::to_string(hash[0]) + std::string(15, '0'); }

// Two devices, A (0) and B (1); content 1 written by A on item 10, unless a case says otherwise.
struct OracleCase {
  const char* what;
  // Records after the write of content 1 (and, with `b_writes_after`, B's write of content 2 on the same item).
  bool a_writes_again = false;    // A writes content 3 on item 10 later
  bool b_writes_after = false;    // B writes content 2 on item 10 later
  bool a_deletes_item = false;    // A deletes item 10, its view showing an older content (0)
  bool b_deletes_seeing = false;  // B deletes item 10, its view showing content 1
  bool b_deletes_blind = false;   // B deletes item 10, its view showing an older content (0)
  bool b_deletes_first = false;   // B's delete (seeing content 1 on another item) comes before A's write
  bool live_on_a = false;
  bool live_on_b = false;
  bool trashed = false;
  bool in_history = false;
  bool lost;
};

class ContentOracleTest : public ::testing::TestWithParam<OracleCase> {};

TEST_P(ContentOracleTest, AContentIsKeptReplacedOrLost) {
  const auto& c = GetParam();
  ContentOracle oracle;
  if (c.b_deletes_first) oracle.removed(1, {{id_of(11), hash_of(1)}});
  oracle.wrote(0, "w1A", hash_of(1), id_of(10));
  if (c.a_writes_again) oracle.wrote(0, "w3A", hash_of(3), id_of(10));
  if (c.b_writes_after) oracle.wrote(1, "w2B", hash_of(2), id_of(10));
  if (c.a_deletes_item) oracle.removed(0, {{id_of(10), hash_of(0)}});
  if (c.b_deletes_seeing) oracle.removed(1, {{id_of(20), {}}, {id_of(10), hash_of(1)}});
  if (c.b_deletes_blind) oracle.removed(1, {{id_of(10), hash_of(0)}});

  ContentOracle::Holdings held;
  held.devices = {"A", "B"};
  held.live.resize(2);
  // Every later content is kept, so that only content 1 is in question.
  for (auto& live : held.live) live.insert({hash_of(2), hash_of(3)});
  if (c.live_on_a) held.live[0].insert(hash_of(1));
  if (c.live_on_b) held.live[1].insert(hash_of(1));
  if (c.trashed) held.trashed.insert(hash_of(1));
  int history_asked = 0;
  held.in_history = [&](const Hash& hash) {
    ++history_asked;
    return c.in_history && hash == hash_of(1) ? std::string() : std::string("looked at 4 versions");
  };

  const auto verdict = oracle.judge(held, hex_of);
  EXPECT_EQ(verdict.checked, oracle.writes()) << c.what;
  ASSERT_EQ(verdict.losses.size(), c.lost ? 1u : 0u) << c.what;
  if (c.lost) {
    EXPECT_NE(verdict.losses[0].find("w1A"), std::string::npos) << verdict.losses[0];
    EXPECT_NE(verdict.losses[0].find(id_of(10).to_uuid_text()), std::string::npos) << verdict.losses[0];
    EXPECT_NE(verdict.losses[0].find("looked at 4 versions"), std::string::npos) << verdict.losses[0];
  }
  // The history is read only for a content found nowhere else and not replaced.
  if (c.live_on_a && c.live_on_b) {
    EXPECT_EQ(history_asked, 0) << c.what;
  }
}

std::string oracle_case_name(const ::testing::TestParamInfo<OracleCase>& info) {
  std::string name;
  bool upper = true;
  for (const char* c = info.param.what; *c != '\0'; ++c) {
    if (*c == ' ' || *c == ',' || *c == '\'') {
      upper = *c == ' ';
      continue;
    }
    name.push_back(upper && *c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 'a' + 'A') : *c);
    upper = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    ModelOracle, ContentOracleTest,
    ::testing::Values(OracleCase{.what = "live on every device", .live_on_a = true, .live_on_b = true, .lost = false},
                      OracleCase{.what = "live on one device only", .live_on_a = true, .lost = true},
                      OracleCase{.what = "in the trash", .trashed = true, .lost = false},
                      OracleCase{.what = "a version in the history", .in_history = true, .lost = false},
                      OracleCase{.what = "nowhere", .lost = true},
                      OracleCase{.what = "replaced by its device's later write", .a_writes_again = true, .lost = false},
                      // Another device's later write does not excuse it: the server must keep it as a version.
                      OracleCase{.what = "another device wrote after it", .b_writes_after = true, .lost = true},
                      OracleCase{.what = "another device wrote after it, history kept it",
                                 .b_writes_after = true,
                                 .in_history = true,
                                 .lost = false},
                      // Its own device's delete of the item takes it along, whatever the view showed.
                      OracleCase{.what = "its device deleted the item", .a_deletes_item = true, .lost = false},
                      OracleCase{.what = "deleted by a device that saw it", .b_deletes_seeing = true, .lost = false},
                      OracleCase{
                          .what = "deleted by a device that did not see it", .b_deletes_blind = true, .lost = true},
                      OracleCase{.what = "a delete before it was written", .b_deletes_first = true, .lost = true}),
    oracle_case_name);

}  // namespace
}  // namespace kestrove::sync::engine::test
