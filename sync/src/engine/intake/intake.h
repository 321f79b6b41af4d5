// Intake: entering local changes into the outbox. Every new file or folder, new content, rename, delete,
// restore and cancellation the user or the extension makes becomes outbox rows here, before anything goes to
// the server; the push round uploads and commits them later.
//
// The frame every content-carrying or naming operation shares:
//   1. the new name is checked (names::check_name) before anything else;
//   2. one read transaction resolves the parent (outbox::locate_parent); nothing stays locked after it;
//   3. file content is copied into the spool as "prep-" + suffix and measured (spool::spool_in), outside any
//      transaction; the source's size and time are read before and after, and a source that changed meanwhile
//      is refused (kSourceChanged), its copy removed, nothing queued;
//   4. one write transaction (insert_with_spool) checks again what may have changed since step 2, promotes the
//      copy to "tmp-" + suffix and inserts the row; when it fails, both names of the suffix are removed.
// Invariant: no row names a spool copy that is not there, and no "tmp-" copy exists without its row, except
// when removing a copy after a failure itself fails (logged "spoolkopie na een fout niet te wissen"; the
// spool cleanup at the next opening removes it).
//
// Threads: every call runs on the caller's thread and blocks; it takes the store's connection mutex for one
// transaction at a time and never while content is copied, never the key mutex, never the network. Safe from
// any thread, also while the same engine pushes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/model/outcome.h"

#include "engine/core/engine.h"
#include "engine/items/items.h"
#include "spool.h"
#include "store/model/outbox_row.h"
#include "store/tables/folders.h"

namespace kestrove::sync::engine {

// The Io error of a content file whose size or modification time changed while it was copied.
inline constexpr std::string_view kSourceChanged =
    "Het bestand veranderde terwijl het gekopieerd werd en is niet in de wachtrij gezet; probeer het opnieuw.";
// The storage detail of a promoted copy whose name is not the one the row names.
inline constexpr std::string_view kSpoolNameMismatchDetail = "spoolnaam past niet bij de rij";

// A new node key wrapped under the unit's current folder key generation.
struct WrappedKey {
  std::vector<std::uint8_t> wrapped;
  std::uint32_t generation = 0;
};

// A fresh random node key for `node`, wrapped under the unit's current generation; the bare key is wiped
// before this returns. Crypto (kRingShut) when the unit's ring does not open from the stored state.
// Takes the unit's ring through ring_of (which may read the key store and open a read transaction): call it
// outside any transaction.
[[nodiscard]] Result<WrappedKey> fresh_wrapped_key(Engine& engine, const store::tables::FolderRow& unit,
                                                   const core::Id16& node);

// A queued CreateMount row under `parent` in `unit`, named `name` (already checked) and pointing at `target`,
// for a fresh random node with a fresh wrapped key (as fresh_wrapped_key: call it outside any transaction).
[[nodiscard]] Result<outbox::OutboxRow> new_mount_row(Engine& engine, const store::tables::FolderRow& unit,
                                                      const std::optional<core::Id16>& parent, const core::Id16& target,
                                                      std::string_view name);

// The shared write step: one write transaction that re-checks the row's item and parent, promotes the copy
// "prep-" + suffix (when a suffix is given; the row's spool_name must be "tmp-" + suffix) and inserts the row.
// On failure both copies of the suffix are removed. Returns the new op id.
[[nodiscard]] Result<std::int64_t> insert_with_spool(Engine& engine, const outbox::OutboxRow& row,
                                                     const std::optional<std::string>& suffix);

// A content file copied into the spool as "prep-" + suffix, with the source's modification time (0 when it
// had none). The source's size and time are read before and after the copy; when they moved, or the copy's
// length is not the size read before, the copy is removed and the source refused (Io, kSourceChanged).
struct SpooledContent {
  spool::SpooledCopy copy;
  std::int64_t modified_ms = 0;
};
// A given file may be kept as it is (spool::spool_in); the same checks hold for it.
[[nodiscard]] Result<SpooledContent> spool_checked(Engine& engine, const std::filesystem::path& content,
                                                   ContentFile contents = ContentFile::Shared);
// Removes both names of a suffix after a failure; a removal that fails is logged, never returned.
void remove_spool_after_failure(Engine& engine, std::string_view suffix);

}  // namespace kestrove::sync::engine
