// A test whose engine object is opened through the bindings alone over the C fixture's profile and database.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <gtest/gtest.h>

#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove_ffi_core_fixture.h"

namespace kestrove::kern::test {

// The engine object over a profile and database, as the application opens it; none (and a failed expectation)
// when it does not open.
inline std::shared_ptr<synccore::SyncCore> open_over(const char* home, const char* db_path, const char* temp_dir,
                                                     const std::uint8_t* kek) {
  records::CoreConfig config{home,  db_path, temp_dir, records::Secret::from_bytes(std::span<const std::uint8_t>(kek, 32)),
                             "app", false,   ""};
  auto opened = synccore::SyncCore::open(config);
  EXPECT_TRUE(opened.has_value()) << opened.error().describe();
  return opened ? std::move(*opened) : nullptr;
}

class OpenCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_core_new();
    ASSERT_NE(fixture_, nullptr);
    core_ = open_over(kestrove_test_core_home(fixture_), kestrove_test_core_db_path(fixture_),
                      kestrove_test_core_temp_dir(fixture_), kestrove_test_core_kek(fixture_));
    ASSERT_NE(core_, nullptr);
  }
  void TearDown() override {
    core_.reset();
    if (fixture_ != nullptr) kestrove_test_core_free(fixture_);
  }

  KestroveTestCore* fixture_ = nullptr;
  std::shared_ptr<synccore::SyncCore> core_;
};

}  // namespace kestrove::kern::test
