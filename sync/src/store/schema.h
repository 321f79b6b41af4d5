// The state database's schema and its migration. The version lives in PRAGMA user_version; a new database is
// created at kSchemaVersion in one transaction, an older one is brought forward step by step in one
// transaction, and a newer or unreadable one is refused untouched.
#pragma once

#include <array>
#include <cstdint>

#include "kestrove/sync/error.h"

#include "store/connection.h"

namespace kestrove::sync::store {

inline constexpr std::int64_t kSchemaVersion = 11;

// Every CREATE TABLE, CREATE INDEX and CREATE TRIGGER of the current version, run as one batch on an empty
// database.
extern const char* const kSchemaSql;
// kMigrationSteps[v - 1] brings a database from version v to v + 1 (v = 1 … 10).
extern const std::array<const char*, 10> kMigrationSteps;

[[nodiscard]] Result<std::int64_t> user_version(Connection& connection);
// "De lokale toestand komt van een nieuwere versie van Kestrove; werk Kestrove bij."
SyncError newer_version();
// Brings the database to kSchemaVersion or refuses it. A current database is left without a transaction;
// any failure rolls back to the old version and contents.
[[nodiscard]] Result<void> migrate(Connection& connection);

}  // namespace kestrove::sync::store
