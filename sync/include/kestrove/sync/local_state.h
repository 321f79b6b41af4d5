// The state database as signing out sees it, without an engine: the work that still stands in the way, the
// contact keys pinned in it, and removing its files. Each call that reads opens the database (bringing it to the
// current schema), reads in read transactions and closes it again. Blocking; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kestrove/client/profile.h"
#include "kestrove/sync/error.h"

namespace kestrove::sync {

struct OpenWork {
  // Operations queued, uploading or committing, plus failed ones that still keep a spool copy (saturating).
  std::uint64_t unsent = 0;
  // Unit leases not yet expired, plus the refresh lease while it has a holder and has not expired, by the system
  // clock: held by this process or another.
  std::uint64_t live_leases = 0;
};

[[nodiscard]] Result<OpenWork> count_open_work(const std::filesystem::path& db_path);
// Every pinned contact key, as the profile keeps them.
[[nodiscard]] Result<client::PinMap> stored_pins(const std::filesystem::path& db_path);
// Deletes the spool folder, the "-wal" and "-shm" files and the database; what is already gone counts as deleted.
[[nodiscard]] Result<void> remove_state_files(const std::filesystem::path& db_path);

}  // namespace kestrove::sync
