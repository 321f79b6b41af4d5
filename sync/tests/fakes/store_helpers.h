// Small helpers for store tests: open a store over a fake clock, and run raw SQL on a connection of their own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "store/connection.h"
#include "store/store.h"

namespace kestrove::sync::test {

inline std::shared_ptr<store::Store> open_store(const std::filesystem::path& path,
                                                std::shared_ptr<const Clock> clock = std::make_shared<FakeClock>()) {
  auto store = store::Store::open_with_clock(path, std::move(clock));
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
  return store ? *store : nullptr;
}

// A second connection to the same file, as another process would have.
inline std::unique_ptr<store::Connection> raw_connection(const std::filesystem::path& path) {
  auto connection = store::Connection::open(path.native());
  EXPECT_TRUE(connection.has_value());
  return connection ? std::move(*connection) : nullptr;
}

inline void exec(store::Connection& connection, const std::string& sql) {
  auto done = connection.execute_batch(sql.c_str());
  ASSERT_TRUE(done.has_value()) << sql << " -> " << store::DbError{done.error()}.code;
}

inline std::int64_t scalar(store::Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  if (!statement) return -1;
  auto value = store::query_row(*statement, [](const store::Statement& row) { return row.column_i64(0); });
  EXPECT_TRUE(value.has_value()) << sql;
  return value ? *value : -1;
}

}  // namespace kestrove::sync::test
