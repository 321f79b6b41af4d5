// What a failed server call of a push stands for, in one place: whether the unit's work waits (and why), whether
// the error is transient, whether a refused link names a block the server lacks, the Step a failed upload call
// gives, the error of an operation without its spool copy, and writing the pause into the unit's status.
//
// Server codes are compared as whole texts, exactly; an error is never classified by its message except for the
// unknown-block mark the server puts into a chain refusal. All functions but write_pause are pure; write_pause
// runs inside the caller's write transaction, after the caller checked that it holds the unit lease. Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "kestrove/client/client_error.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/status.h"

#include "engine/push/jobs.h"
#include "store/store.h"

namespace kestrove::sync::engine::push {

inline constexpr std::string_view kNoSpoolDetail = "opdracht zonder spoolkopie";

// The pause class of an error: offline for no connection and "internal", "unavailable", "unauthorized",
// "too_many_attempts"; read_only, quota_full, rotation_required; unavailable for "not_found" and "forbidden";
// none for anything else. Never busy (that comes from a lost lease).
std::optional<model::PauseReason> deferral_of(const client::ClientError& error);
// Only the server codes "internal", "unavailable" and "too_many_attempts"; a lost connection is not.
bool is_transient(const client::ClientError& error);
// A "chain_rejected" refusal whose message names an unknown block.
bool is_unknown_block(const client::ClientError& error);
// The Step of a failed upload call: the "block_purging" marker, else a Defer by the pause class, else a Fail
// with the error's user text.
Step classify_upload(const client::ClientError& error);
// The Storage error of an operation that must read its spool copy but has none.
SyncError no_spool();
// Writes the unit status Paused(reason) in the caller's transaction: busy writes nothing; read_only also marks
// the unit read-only (a later settled commit clears it); offline backs off, doubling "wait_ms" from 2 s up to
// 300 s with the next retry time, and fails with NotFound when the unit has no folders row.
[[nodiscard]] Result<void> write_pause(const store::Store& store, store::WriteTx& tx, const core::Id16& unit,
                                       model::PauseReason reason);

}  // namespace kestrove::sync::engine::push
