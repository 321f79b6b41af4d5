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

#include "kestrove/sync/engine/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/fs/local_fs.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/outbox/row.h"

namespace kestrove::sync::engine {

inline constexpr std::string_view kContentAtSourceText = "De inhoud van deze opdracht staat nog in de bron op de server.";
inline constexpr std::string_view kSpoolCopyMissingText = "Het spoolbestand van deze opdracht ontbreekt op dit systeem.";

// New content for `item` read from `content`, derived from `base_version`. Returns the op that now carries it.
[[nodiscard]] Result<std::int64_t> modify_file(Engine& engine, const model::ItemId& item, std::uint64_t base_version,
                                               const std::filesystem::path& content);

struct OpContent {
  outbox::Hash32 content_hash{};
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  bool operator==(const OpContent&) const = default;
};
// The op's recorded content, when hash, size and time are all recorded; none otherwise or for an unknown op.
[[nodiscard]] Result<std::optional<OpContent>> op_content(Engine& engine, std::int64_t op_id);
// Copies the op's spool copy to `destination`; the copy's size.
[[nodiscard]] Result<std::uint64_t> copy_op_content(Engine& engine, std::int64_t op_id,
                                                    const std::filesystem::path& destination);
// Size and BLAKE3 hash of a local file, as the spool measures it.
[[nodiscard]] Result<fs::Measured> content_hash_of_file(Engine& engine, const std::filesystem::path& path);

}  // namespace kestrove::sync::engine
