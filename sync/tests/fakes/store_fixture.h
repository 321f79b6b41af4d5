// A store over a temporary file, with the shorthands its table tests use. `Dir` makes and removes the folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kestrove/test/temp_dir.h"

#include "fakes/store_helpers.h"
#include "store/store.h"
#include "store/test_access.h"

namespace kestrove::sync::test {

template <class Dir = kestrove::test::TempDir>
class StoreFixture : public ::testing::Test {
 protected:
  template <class Body>
  auto tx(Body&& body) {
    return store_->with_tx(std::forward<Body>(body));
  }
  template <class Body>
  auto read(Body&& body) {
    return store_->with_read(std::forward<Body>(body));
  }
  void sql(const std::string& text) {
    auto guard = store::StoreTestAccess::lock(*store_);
    test::exec(guard.connection(), text);
  }
  std::int64_t scalar(const std::string& text) {
    auto guard = store::StoreTestAccess::lock(*store_);
    return test::scalar(guard.connection(), text);
  }

  Dir dir_;
  std::shared_ptr<store::Store> store_ = open_store(dir_ / "toestand.sqlite");
};

}  // namespace kestrove::sync::test
