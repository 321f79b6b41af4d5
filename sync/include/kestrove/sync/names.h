// The rules by which the sync side treats item names: which names an item may get (check_name), when two names
// count as the same name in one folder (name_key, stored with every node), and how any name becomes a usable
// local file name (safe_local_name) or a mount point's folder name (safe_mount_name).
// check_name refuses a name that is not valid UTF-8; the other functions take any bytes and decode them as UTF-8,
// each invalid sequence becoming U+FFFD.
// Pure functions, safe from any thread; they touch neither the disk nor the database.
#pragma once

#include <string>
#include <string_view>

#include "kestrove/sync/error.h"

namespace kestrove::sync::names {

inline constexpr std::size_t kMaxNameBytes = 255;

// Nothing, or SyncError::InvalidName with the text of the first rule the name breaks: empty, "." or "..", not
// valid UTF-8, a slash or backslash, a control character, more than kMaxNameBytes bytes. A name of more than
// 4 KiB is refused for its length unread; no memory beyond the error, whatever the size.
[[nodiscard]] Result<void> check_name(std::string_view name);
// NFC, then the default full lower-case mapping (final sigma included, no language rules), then NFC again.
std::string name_key(std::string_view name);
// 1 to 255 bytes: format characters dropped, "/", "\" and control characters as "_", cut at a character
// boundary; "_" for an empty, "." or ".." result.
std::string safe_local_name(std::string_view name);
// A shared unit's name as its mount point's folder name; "Gedeelde map" when nothing usable is left.
std::string safe_mount_name(std::string_view unit_name);

}  // namespace kestrove::sync::names
