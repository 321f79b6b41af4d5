/*
 * Turns unsent work into a dated folder of copies, and clears out of a preserved folder what the
 * server already has. save_copies makes one new folder and sends each op through save_copy, which
 * writes the content via the backend and moves it into that folder. tidy_preserved walks a folder
 * left on disk, deletes files whose hash equals the sent hash, then removes directories that
 * became empty. Both report a folder only while there is something in it for the user to find, so
 * callers can pass the path straight on to the closing message.
 */
#include "kestrove/appshared/signout/copies.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <system_error>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/extension/core_rules.h"
#include "texts/repeated.h"

namespace kestrove::appshared::signout {

namespace fs = std::filesystem;

namespace {

// Our own table: the folder name must not depend on which locales the system happens to have installed.
constexpr std::array<std::string_view, 12> kMonths = {"januari", "februari", "maart",     "april",   "mei",      "juni",
                                                       "juli",    "augustus", "september", "oktober", "november", "december"};

// The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char,
// which a byte above 127 can be.
std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::size_t depth(const fs::path& path) { return static_cast<std::size_t>(std::distance(path.begin(), path.end())); }

// True when `dir` could be listed and holds nothing.
bool listed_empty(const fs::path& dir) {
  // A failed open also yields the end iterator, so ec is what tells an unreadable directory from
  // an empty one.
  std::error_code ec;
  const fs::directory_iterator it(dir, ec);
  return !ec && it == fs::directory_iterator();
}

}  // namespace

// Day 3, tm_mon 0, tm_year 125, 9:05 gives "Niet verstuurd bij uitloggen 3 januari 2025 09.05".
// The clamps keep the month inside the table and the time at five characters plus the terminator.
// The time has a dot because free_name would turn a colon into a dash.
std::string copies_folder_name(const std::tm& local) {
  const auto month = static_cast<std::size_t>(std::clamp(local.tm_mon, 0, 11));
  char time[8];
  std::snprintf(time, sizeof time, "%02d.%02d", std::clamp(local.tm_hour, 0, 23), std::clamp(local.tm_min, 0, 59));
  return "Niet verstuurd bij uitloggen " + std::to_string(local.tm_mday) + " " + std::string(kMonths[month]) + " " +
         std::to_string(local.tm_year + 1900) + " " + time;
}

std::string copies_folder_name(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return copies_folder_name(local);
}

StepResult<SavedCopies> save_copies(const std::vector<CorePendingOp>& ops, const std::map<std::string, std::string>& names,
                                    StopBackend& backend, const CopyDirs& dirs,
                                    std::chrono::system_clock::time_point now, core::RandomSource& random) {
  // A second sign-out within the same minute yields the same name; free_name then picks another,
  // so two runs do not share a folder.
  const fs::path folder = free_name(copies_folder_name(now), dirs.saved);
  if (auto made = container::ensure_private_directory(folder); !made) {
    return std::unexpected(StepFailure::file(made.error()));
  }
  SavedCopies saved;
  int copied = 0;
  for (const auto& op : ops) {
    const auto named = names.find(op.item);
    const std::string name = named != names.end() ? named->second : texts::kFileFallbackName;
    // The new folder replaces dirs.saved here, so save_copy resolves clashes inside it: two ops
    // named "a.txt" end up as "a.txt" and "a 2.txt".
    auto copy = save_copy(op, name, backend, CopyDirs{dirs.temp, folder}, random);
    if (copy) {
      ++copied;
      continue;
    }
    const CoreError* error = copy.error().core();
    // Content the core no longer has cannot be copied, so it is counted for the user and the run
    // goes on. The in-source case below is skipped without counting.
    if (error != nullptr && extension::is_spool_missing(*error)) {
      ++saved.without_copy;
      continue;
    }
    if (error != nullptr && extension::is_in_source(*error)) continue;
    // Any other error ends the run, so the caller can stay signed in rather than discard work that
    // has no copy. Copies made before it stay in the folder.
    return std::unexpected(copy.error());
  }
  if (copied == 0) {
    std::error_code ignored;
    // fs::remove takes a directory only when it is empty. saved.folder stays unset, so no folder
    // is announced when nothing was copied.
    fs::remove(folder, ignored);
  } else {
    saved.folder = folder;
  }
  return saved;
}

// Returns the folder while anything is left in it or its state is unclear, and nullopt once it is
// gone or was never there.
std::optional<fs::path> tidy_preserved(const fs::path& folder, const SentHash& sent_hash, const FileHash& file_hash) {
  std::error_code ec;
  // The link itself is examined: a symlink in place of the folder is not a directory here, so it
  // is returned untouched.
  const auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return folder;
    return std::nullopt;
  }
  if (!fs::is_directory(status)) return folder;

  const fs::path base = folder.lexically_normal();
  std::vector<fs::path> directories;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return folder;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code entry_ec;
    const auto entry = fs::symlink_status(path, entry_ec);
    if (entry_ec) continue;
    if (fs::is_symlink(entry)) continue;  // neither followed nor removed
    if (fs::is_directory(entry)) {
      directories.push_back(path);
      continue;
    }
    if (!fs::is_regular_file(entry)) continue;
    std::error_code ignored;
    if (path.filename() == ".DS_Store") {
      fs::remove(path, ignored);
      continue;
    }
    std::vector<std::string> components;
    // The lookup key is the path below the folder: for base /k, the file /k/a/b.txt gives {"a",
    // "b.txt"}.
    for (const auto& part : path.lexically_normal().lexically_relative(base)) components.push_back(part.string());
    const auto sent = sent_hash(components);
    if (!sent) continue;
    const auto current = file_hash(path);
    if (!current) continue;
    // A file goes only when both hashes are known and equal, ignoring letter case. An unknown or
    // differing hash keeps it, since it may hold unsent work.
    if (lowered(*sent) == lowered(*current)) fs::remove(path, ignored);
  }

  // Deepest first, so a directory emptied of emptied directories goes too.
  std::stable_sort(directories.begin(), directories.end(),
                   [](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
  for (const auto& dir : directories) {
    std::error_code ignored;
    if (listed_empty(dir)) fs::remove(dir, ignored);
  }
  if (!listed_empty(folder)) return folder;
  std::error_code removal;
  fs::remove(folder, removal);
  if (removal) return folder;
  return std::nullopt;
}

}  // namespace kestrove::appshared::signout
