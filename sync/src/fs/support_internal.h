// What the file layer's modules share beyond the LocalFs interface: the names it makes (temporary files, case
// probes, random suffixes) and the small conversions StdFs's operations share (stat to FsMeta, errno kinds to
// SyncError, file-name bytes to text). Pure functions apart from the random source and kind_of's lstat; safe
// from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "kestrove/core/random.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/fs/local_fs.h"

namespace kestrove::sync::fs {

// The largest process id a temporary name carries (Linux's PID_MAX_LIMIT).
inline constexpr std::int64_t kMaxWriterPid = 4'194'304;
// "." + names::safe_local_name(target) cut to at most 189 bytes at a character boundary + ".kestrove-" +
// random_hex16 + "-" + the writing process's id in decimal + ".tmp". At most 247 bytes.
std::string temp_name(std::string_view target_name, core::RandomSource& random);
// A temporary name taken apart: the writer's process id, which names made by earlier versions do not carry.
struct TempName {
  std::optional<std::int32_t> writer;
};
// The parts of a name of the shape temp_name gives ("." + a stem of at least one byte + ".kestrove-" + 32
// lower-case hexadecimal digits, then "-" + 1 to kMaxWriterPid without a leading zero or nothing, + ".tmp");
// nullopt for any other name.
std::optional<TempName> parse_temp_name(std::string_view name);
bool is_temp_name(std::string_view name);
// Whether no process of that id lives (seen from this process's pid namespace); never true for this process.
bool writer_is_gone(std::int32_t pid);
// A temporary file of the file layer unchanged for this long belongs to no running writer: a writer changes its
// file with every piece it writes, and removes it on every failure it lives through.
inline constexpr std::int64_t kStaleTempMs = 3'600'000;
// Removes the regular files directly in `directory` whose names are temp names (is_temp_name) and that were last
// changed more than kStaleTempMs before `now_ms`, or whose writer's process is gone whatever their age: what a
// writer killed before its rename left, possibly decrypted content. Nothing else is touched. A file gone meanwhile counts as gone; a directory that is not
// there is empty. Answers how many this call removed; the first other failure is returned.
[[nodiscard]] Result<std::uint32_t> remove_stale_temps(LocalFs& fs, const std::filesystem::path& directory,
                                                       std::int64_t now_ms);
// ".kestrove-case-" + random_hex16 + ".tmp".
std::string case_probe_name(core::RandomSource& random);
// The 16 bytes of a new version-4 UUID as 32 lower-case hexadecimal digits, in byte order.
std::string random_hex16(core::RandomSource& random);
// The SyncError::Io of a kind, "Een lokaal bestand kon niet gelezen of geschreven worden (<kind>).".
SyncError io_err(IoKind kind);
// The metadata of a stat result.
FsMeta std_meta(const struct ::stat& st);
// The kind of the entry at `path` without following a link; nullopt for "not found". Not confined to any root.
[[nodiscard]] Result<std::optional<FsKind>> kind_of(const std::filesystem::path& path);
// Decodes a file name as UTF-8, each maximal invalid subpart becoming U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kestrove::sync::fs
