// Intake of new content for an existing file: a modify operation with the version it was based on, the
// content hash at that version and the node key its blocks will be encrypted under; or, for a file that exists
// only as a create that was never sent, that create's content replaced in place (same op id, one upload).
// Also the small content questions the core asks of operations and local files.
//
// Node keys: a modify keeps the node's key unless the unit's key generation moved past it, the node is
// appended, or (in the account's root unit) the node id also occurs in another unit; then it gets a fresh one.
//
// Threads: as intake.h (caller's thread, one transaction at a time, the spool copy outside any, no network).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrove/sync/error.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/fs/local_fs.h"
#include "kestrove/sync/model/outcome.h"

#include "engine/core/engine.h"
#include "store/model/outbox_row.h"

namespace kestrove::sync::engine {

inline constexpr std::string_view kContentAtSource = "De inhoud van deze opdracht staat nog in de bron op de server.";
inline constexpr std::string_view kSpoolCopyMissing = "Het spoolbestand van deze opdracht ontbreekt op dit systeem.";

}  // namespace kestrove::sync::engine
