/*
 * Reads single text members from the profile's JSON and moves the contents of a home folder into a
 * new, time-stamped folder beside it. Reading has no error of its own: a value is there or it is
 * not. set_aside does report failure, as one general error, after io_failure has logged the cause.
 */
#include "kestrove/appshared/account/home_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "kestrove/core/json.h"
#include "kestrove/core/id16.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::appshared::account::home_files {
namespace {

// An unreadable file, text that does not parse, a root that is no object and a missing or non-text
// member all give none; callers cannot tell them apart.
std::optional<std::string> profile_text(const std::filesystem::path& home, std::string_view key) {
  auto text = platform::files::read_file(profile_path(home), kMaxProfileBytes);
  if (!text) return std::nullopt;
  auto document = core::parse_json(*text);
  if (!document || !document->root().is_object()) return std::nullopt;
  const auto found = document->root().find(key);
  if (found == document->root().end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Local time to the second: eight digits, a dash and six digits, which fit well within the 32
// bytes. Two calls in the same second give the same stamp, hence the numbering in set_aside.
std::string local_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32] = {};
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
  return stamp;
}

SharedError io_failure(std::string_view what) {
  platform::log::Log("app").error("profielmap opzij zetten mislukt: " + std::string(what));
  return SharedError::io();
}

}  // namespace

std::filesystem::path profile_path(const std::filesystem::path& home) { return home / kProfileName; }

bool profile_exists(const std::filesystem::path& home) { return platform::files::exists(profile_path(home)); }

std::optional<std::string> profile_email(const std::filesystem::path& home) { return profile_text(home, "email"); }

// The id must parse as a UUID but is returned as written, so comparisons have to ignore case
// themselves.
std::optional<std::string> profile_writer_id(const std::filesystem::path& home) {
  auto id = profile_text(home, "writer_id");
  if (!id || !core::Id16::parse_uuid_text(*id)) return std::nullopt;
  return id;
}

SharedResult<std::filesystem::path> set_aside(const std::filesystem::path& home,
                                              std::chrono::system_clock::time_point now) {
  auto trimmed = home;
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();  // "…/Kestrove/" names "…/Kestrove"
  // The new folder becomes a sibling of the home because rename cannot move entries across file
  // systems.
  const auto parent = trimmed.parent_path();
  const std::string base = trimmed.filename().string() + "-opzij-" + local_stamp(now);
  auto candidate = parent / base;
  // When the base name is taken, the suffixes -2, -3 and so on are tried until one is free.
  for (int n = 2; platform::files::exists(candidate); ++n) candidate = parent / (base + "-" + std::to_string(n));

  if (auto made = platform::files::ensure_private_directory(candidate); !made) {
    return std::unexpected(io_failure(made.error().describe()));
  }
  auto entries = platform::files::list_directory(trimmed);
  if (!entries) return std::unexpected(io_failure(entries.error().describe()));
  // The entries move one by one and the emptied home folder itself stays. The first failure ends
  // the loop, and entries already moved remain in the new folder.
  for (const auto& entry : *entries) {
    const auto from = trimmed / entry.name;
    const auto to = candidate / entry.name;
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(io_failure(from.string() + ": " + std::strerror(errno)));
    }
  }
  return candidate;
}

}  // namespace kestrove::appshared::account::home_files
