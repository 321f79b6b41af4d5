// SyncCore through the bindings against the real core: a profile on the loopback server opened and read, and
// the core's refusal of a wrong key.
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove_ffi_core_fixture.h"

namespace kestrove::kern {
namespace {

using error::CoreError;
using error::Error;
using records::CoreConfig;
using records::Secret;
using synccore::SyncCore;

class SyncCoreOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_core_new();
    ASSERT_NE(fixture_, nullptr);
  }
  void TearDown() override {
    if (fixture_ != nullptr) kestrove_test_core_free(fixture_);
  }
  CoreConfig config(std::span<const std::uint8_t> kek) const {
    return CoreConfig{kestrove_test_core_home(fixture_), kestrove_test_core_db_path(fixture_),
                      kestrove_test_core_temp_dir(fixture_), Secret::from_bytes(kek), "app", false, ""};
  }
  std::span<const std::uint8_t> kek() const { return {kestrove_test_core_kek(fixture_), 32}; }
  std::set<std::string> names_under_root(const SyncCore& core) const {
    const auto children = core.children(kestrove_test_core_root_id(fixture_));
    EXPECT_TRUE(children.has_value()) << children.error().describe();
    std::set<std::string> names;
    if (children) {
      for (const auto& item : *children) names.insert(item.name);
    }
    return names;
  }

  KestroveTestCore* fixture_ = nullptr;
};

TEST_F(SyncCoreOpen, OpensTheProfileAndReadsItsTree) {
  auto opened = SyncCore::open(config(kek()));
  ASSERT_TRUE(opened.has_value()) << opened.error().describe();
  const auto names = names_under_root(**opened);
  EXPECT_TRUE(names.contains("map") && names.contains("los.txt")) << names.size();

  // A second holder keeps the core object; the last one gives it back, after which the profile opens again.
  std::shared_ptr<SyncCore> other = *opened;
  opened->reset();
  EXPECT_EQ(names_under_root(*other), names);
  other.reset();
  auto again = SyncCore::open(config(kek()));
  EXPECT_TRUE(again.has_value()) << again.error().describe();
}

TEST_F(SyncCoreOpen, AWrongKeyIsTheCoresRefusal) {
  std::uint8_t wrong[32];
  for (std::size_t i = 0; i < 32; ++i) wrong[i] = static_cast<std::uint8_t>(kek()[i] ^ 0x5A);
  auto opened = SyncCore::open(config(wrong));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), Error(CoreError::of(CoreError::Kind::WrongKek))) << opened.error().describe();
}

}  // namespace
}  // namespace kestrove::kern
