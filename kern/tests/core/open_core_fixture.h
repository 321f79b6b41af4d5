// A test whose engine object is opened through the bindings alone over the C fixture's profile and database.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <gtest/gtest.h>

#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove_ffi_core_fixture.h"

namespace kestrove::kern::test {

class OpenCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_core_new();
    ASSERT_NE(fixture_, nullptr);
    records::CoreConfig config{kestrove_test_core_home(fixture_),
                               kestrove_test_core_db_path(fixture_),
                               kestrove_test_core_temp_dir(fixture_),
                               records::Secret::from_bytes(std::span<const std::uint8_t>(kestrove_test_core_kek(fixture_), 32)),
                               "app",
                               false,
                               ""};
    auto opened = synccore::SyncCore::open(config);
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    core_ = std::move(*opened);
  }
  void TearDown() override {
    core_.reset();
    if (fixture_ != nullptr) kestrove_test_core_free(fixture_);
  }

  KestroveTestCore* fixture_ = nullptr;
  std::shared_ptr<synccore::SyncCore> core_;
};

}  // namespace kestrove::kern::test
