#include "provider/replica.h"

#include <gtest/gtest.h>

#include "kestrove/test/temp_dir.h"

namespace kestrove::platform::provider::replica {
namespace {

// A transaction inside another is a part of it: a failed inner body takes back only its own writes, a failed
// outer one everything, and nothing is committed before the outer body returns (a reopen shows what was).
TEST(ReplicaTest, ATransactionInsideAnotherIsAPartOfIt) {
  test::TempDir dir;
  const Error refused{std::string(kFileDomain), 1, "nee"};
  {
    auto opened = Replica::open(dir.path() / "replica");
    ASSERT_TRUE(opened) << opened.error().description;
    Replica& r = *opened;
    auto outer = r.transaction([&]() -> std::expected<void, Error> {
      if (auto s = r.set_state("voor", "1"); !s) return s;
      auto inner = r.transaction([&]() -> std::expected<void, Error> {
        if (auto s = r.set_state("binnen", "1"); !s) return s;
        return std::unexpected(refused);
      });
      EXPECT_FALSE(inner);
      EXPECT_EQ(r.state("binnen").value(), std::nullopt);
      if (auto s = r.transaction([&] { return r.set_state("ook", "1"); }); !s) return s;
      return r.set_state("na", "1");
    });
    ASSERT_TRUE(outer) << outer.error().description;
    auto failed = r.transaction([&]() -> std::expected<void, Error> {
      if (auto s = r.transaction([&] { return r.set_state("weg", "1"); }); !s) return s;
      return std::unexpected(refused);
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(r.state("weg").value(), std::nullopt);
  }
  auto again = Replica::open(dir.path() / "replica");
  ASSERT_TRUE(again) << again.error().description;
  for (const char* key : {"voor", "ook", "na"}) EXPECT_EQ(again->state(key).value(), "1") << key;
  for (const char* key : {"binnen", "weg"}) EXPECT_EQ(again->state(key).value(), std::nullopt) << key;
}

}  // namespace
}  // namespace kestrove::platform::provider::replica
