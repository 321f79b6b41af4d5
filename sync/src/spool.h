// The spool: a private directory next to the state database (the database path with ".spool" appended) that
// holds a copy of every local file whose content is queued for upload, so that an operation keeps exactly the
// content it was queued with, whatever later happens to the local file.
//
// Names and states of its files (the suffix is 32 lower-case hexadecimal digits of a new random UUID):
//   "prep-" + X  preparation copy     spool_in (or a caller writing under prep_name, stamping the copy with
//                                     the store's clock) ──▶ promote │ remove │
//                                     clean_spool once older than 24 hours by its stamp
//   "tmp-"  + X  spool copy           promote, inside the write transaction whose row names it, or (a given
//                                     file kept as it is) keep_original there, a second name of that file
//                                     ──▶ removed by the caller once no row needs it │ clean_spool once no
//                                     row names it
//   ".prep-" + X + "…tmp"             the file layer's temporary file of a preparation copy whose writer died
//                                     before renaming it ──▶ clean_spool once older than 24 hours
//   anything else                     not the spool's; never touched
// Invariant after clean_spool: every "tmp-" file is named by an outbox row. A row never names a copy that is
// not on stable storage: promote renames the copy, then flushes the copy and the directory, all before the
// row commits. spool_in flushes a copy larger than kFlushedAtPromotionUpTo itself, outside any transaction, so
// that no long flush holds the database's write lock; a smaller one is flushed only by promote, after its
// rename, which is cheaper than flushing it before (see LocalFs::rename_sync_file_and_dir). A crash before the
// row commits leaves a "prep-" copy or an unnamed "tmp-" copy, possibly cut short, which clean_spool removes.
//
// All functions block on the caller's thread and reach the disk only through the LocalFs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/core/random.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/fs/local_fs.h"
#include "kestrove/sync/intake.h"

#include "store/store.h"

namespace kestrove::sync::spool {

// A file of exactly this size is accepted; one byte more is SyncError::TooLarge.
inline constexpr std::uint64_t kMaxSpoolBytes = std::uint64_t{1} << 34;  // 16 GiB
inline constexpr std::size_t kMeasureBufferBytes = fs::kMeasureBufferBytes;
// spool_in leaves a copy of at most this many bytes unflushed; promote flushes it (see the invariant above).
inline constexpr std::uint64_t kFlushedAtPromotionUpTo = fs::kMeasureBufferBytes;
// A preparation copy older than this (by its stamp) belongs to no running operation.
inline constexpr std::int64_t kStalePrepMs = 86'400'000;

inline constexpr std::string_view kPrepPrefix = "prep-";
inline constexpr std::string_view kFinalPrefix = "tmp-";
// The storage detail of promoting a preparation copy that is gone.
inline constexpr std::string_view kVanishedDetail = "een spoolkopie is verdwenen voordat haar rij geschreven was";

using Measured = fs::Measured;

// A given file the spool keeps as it is: its "tmp-" name is made as a second name of `source` in the row's
// transaction, in place of the rename of a preparation copy (none is made).
struct Original {
  std::filesystem::path source;
  fs::FileIdentity identity;  // as measured; a source that is another file by then is refused
  bool flushed = false;       // its content is on stable storage already
};

struct SpooledCopy {
  std::string suffix;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> content_hash{};
  // The source when copying began and when its last byte had been read (none: gone by then).
  fs::SourceStamp source_at_start;
  std::optional<fs::SourceStamp> source_at_end;
  // Set when the content is kept as the given file itself rather than copied.
  std::optional<Original> original;
};

// Where the spool's messages go; an empty function drops them. The engine wires these to its log.
struct Log {
  std::function<void(std::string_view message)> warning;
  std::function<void(std::string_view message, std::uint32_t removed)> info;
};

std::filesystem::path spool_path(const store::Store& store, std::string_view name);
std::string fresh_suffix(core::RandomSource& random);
std::string prep_name(std::string_view suffix);
std::string final_name(std::string_view suffix);

// Copies a regular file into the spool as "prep-" + a new suffix (LocalFs::copy_measured_deferred: a clone,
// else a copy hashed piece by piece as it is written, flushed once unless it is small enough for promote to
// flush it), stamped
// with the store clock's time as it is made (the name never shows the source's time, which the other
// process's cleanup could take for stale), and measures it. On failure nothing is left behind (a copy that cannot be
// removed is only logged, "spoolkopie na een fout niet te wissen"). The caller promotes the copy in its row's
// transaction or removes it.
// A given file (engine::ContentFile::Given) on the spool's mount is only measured (LocalFs::measure_to_link,
// a large one flushed), and `original` says where it is: the caller's transaction makes its name with
// keep_original. Elsewhere it is copied as any other.
[[nodiscard]] Result<SpooledCopy> spool_in(const store::Store& store, fs::LocalFs& fs,
                                           const std::filesystem::path& source, core::RandomSource& random,
                                           const Log& log = {},
                                           engine::ContentFile contents = engine::ContentFile::Shared);
// Makes the "tmp-" name of `suffix` a second name of the original (LocalFs::link_into) and flushes the file
// unless it is flushed already; the directory's flush is the caller's, as after the rename of a copy.
// Requires: inside the write transaction whose row names the final name, as promote.
[[nodiscard]] Result<void> keep_original(const store::Store& store, fs::LocalFs& fs, store::WriteTx& tx,
                                         std::string_view suffix, const Original& original);
// Byte count and BLAKE3 hash of a regular file, read in 1 MiB pieces; TooLarge beyond 16 GiB.
[[nodiscard]] Result<Measured> measure(fs::LocalFs& fs, const std::filesystem::path& path);
// Renames "prep-" + suffix to "tmp-" + suffix and flushes the copy, then the directory; returns the final name
// for the row.
// Requires: called inside the write transaction `tx` that stores the row naming the final name, so the
// cleanup (which runs in a write transaction of its own) never sees the copy without its row.
[[nodiscard]] Result<std::string> promote(const store::Store& store, fs::LocalFs& fs, store::WriteTx& tx,
                                          std::string_view suffix);
// Removes one spool file by its full name; a file that is not there counts as removed.
[[nodiscard]] Result<void> spool_remove(const store::Store& store, fs::LocalFs& fs, std::string_view name);
// Removes the preparation copy, then the spool copy of a suffix; stops at the first failure.
[[nodiscard]] Result<void> spool_remove_both(const store::Store& store, fs::LocalFs& fs, std::string_view suffix);
// Removes every spool copy no outbox row names (a cancelled row names its copy only while a lease on its unit
// is live) and every preparation copy stamped more than 24 hours ago, in one write transaction; a copy the other process removed first counts as gone. Called once when the engine
// opens; an error fails the opening.
[[nodiscard]] Result<void> clean_spool(store::Store& store, fs::LocalFs& fs, const Log& log = {});

}  // namespace kestrove::sync::spool
