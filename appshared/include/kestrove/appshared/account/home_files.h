// The few facts the account side reads from the core's profile home ("profiel.json": the e-mail and this
// device's writer id; the core writes the file, we never do), and setting an unusable home aside: its
// contents move into a new owner-only sibling "<home>-opzij-<yyyyMMdd-HHmmss>" (local time), with "-2",
// "-3", … appended while the name is taken. The home itself stays, empty.
//
// The desktop has no common mark that keeps a directory out of backups, so a home is not marked as such; the
// key that opens its profile lives in the secret store, never in the home.
//
// Plain functions on the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/appshared/error.h"

namespace kestrove::appshared::account::home_files {

inline constexpr std::string_view kProfileName = "profiel.json";
// A profile is a few kilobytes; a larger file is not read.
inline constexpr std::size_t kMaxProfileBytes = std::size_t{1} << 20;

std::filesystem::path profile_path(const std::filesystem::path& home);
bool profile_exists(const std::filesystem::path& home);
// The "email" text of the profile; nothing for a missing or unreadable file, bad JSON, a missing key or
// another type.
std::optional<std::string> profile_email(const std::filesystem::path& home);
// The "writer_id" text as stored, when it is a UUID (either case); nothing otherwise.
std::optional<std::string> profile_writer_id(const std::filesystem::path& home);

// Moves the contents of `home` into a new set-aside directory and returns it. Storage("io") on any failure;
// what moved before a failure stays moved.
[[nodiscard]] SharedResult<std::filesystem::path> set_aside(const std::filesystem::path& home,
                                                            std::chrono::system_clock::time_point now);

}  // namespace kestrove::appshared::account::home_files
