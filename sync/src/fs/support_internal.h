// What the file layer's modules share beyond the LocalFs interface: the names it makes (temporary files, case
// probes, random suffixes) and the small conversions StdFs's operations share (stat to FsMeta, errno kinds to
// SyncError, file-name bytes to text). Pure functions apart from the random source and kind_of's lstat; safe
// from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "kestrove/core/random.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/fs/local_fs.h"

namespace kestrove::sync::fs {

// "." + names::safe_local_name(target) cut to at most 200 bytes at a character boundary + ".kestrove-" +
// random_hex16 + ".tmp". At most 247 bytes.
std::string temp_name(std::string_view target_name, core::RandomSource& random);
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
