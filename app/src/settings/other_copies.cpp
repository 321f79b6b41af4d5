/*
 * Finds other installed or running copies of the program and words the warnings about them. find()
 * joins the paths from desktop entries with those from /proc, resolves each one, drops the own
 * copy, duplicates and places that do not count, and describes the rest; text() turns that list
 * into one sentence. own_place_warning() stands apart and judges only the path of the running
 * copy. Sources that cannot be read are skipped without an error, so the result holds what could
 * be found.
 */
#include "settings/other_copies.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "kestrove/platform/files/files.h"
#include "model/reworded_texts.h"

namespace kestrove::app::settings::other_copies {
namespace {

namespace reworded = model::reworded;

// The closing slash keeps a root from matching a longer name: "/mnt/" does not match
// "/mntdata/kestrove".
constexpr std::array<std::string_view, 3> kRemovableRoots = {"/media/", "/run/media/", "/mnt/"};
constexpr std::array<std::string_view, 2> kEntryNames = {"kestrove.desktop", "nl.kestrove.app.desktop"};
constexpr std::string_view kProgramName = "kestrove";

bool on_removable_disk(std::string_view path) {
  return std::ranges::any_of(kRemovableRoots, [path](std::string_view root) { return path.starts_with(root); });
}

// The program an Exec line starts: its first word, unquoted.
std::optional<std::string> exec_program(const std::string& exec) {
  // For `"/opt/My App/kestrove" %u` this gives /opt/My App/kestrove; without the quotes the word
  // would end at the first space.
  std::string word;
  std::size_t i = 0;
  while (i < exec.size() && exec[i] == ' ') ++i;
  if (i < exec.size() && exec[i] == '"') {
    for (++i; i < exec.size() && exec[i] != '"'; ++i) {
      // A backslash inside quotes makes the next character literal, so an escaped quote is added
      // to the word and does not end it.
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      word += exec[i];
    }
  } else {
    for (; i < exec.size() && exec[i] != ' '; ++i) word += exec[i];
  }
  if (word.empty()) return std::nullopt;
  return word;
}

std::optional<std::filesystem::path> on_path(const std::string& name) {
  // A name with a slash is already a path and skips the PATH search; find() checks later whether
  // it exists.
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH part means the working directory. It is skipped along with relative parts, so
    // the answer does not depend on where the app was started.
    if (dir.empty() || dir.front() != '/') continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> application_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr && *data_home == '/') {
    dirs.emplace_back(std::filesystem::path(data_home) / "applications");
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    dirs.emplace_back(std::filesystem::path(home) / ".local/share/applications");
  }
  std::string data_dirs = "/usr/local/share:/usr/share";
  // A value that is set replaces the two default folders and does not add to them; an empty one
  // leaves the defaults in place.
  if (const char* set = std::getenv("XDG_DATA_DIRS"); set != nullptr && *set != '\0') data_dirs = set;
  std::istringstream parts(data_dirs);
  std::string part;
  while (std::getline(parts, part, ':')) {
    if (!part.empty() && part.front() == '/') dirs.emplace_back(std::filesystem::path(part) / "applications");
  }
  return dirs;
}

}  // namespace

std::vector<std::filesystem::path> SystemCopySource::installed() const {
  std::vector<std::filesystem::path> programs;
  for (const auto& dir : application_dirs()) {
    for (const auto name : kEntryNames) {
      const auto text = platform::files::read_file(dir / name, 64 * 1024, /*own_only=*/false);
      if (!text) continue;
      std::istringstream lines(*text);
      std::string line;
      while (std::getline(lines, line)) {
        // The match is at the start of the line, so "TryExec=" is not taken for it.
        if (!line.starts_with("Exec=")) continue;
        if (const auto program = exec_program(line.substr(5))) {
          if (auto found = on_path(*program)) programs.push_back(std::move(*found));
        }
        // Only the first Exec line is used, also when it led to no program. Desktop entries can
        // hold more of them in their action groups.
        break;
      }
    }
  }
  return programs;
}

std::vector<std::filesystem::path> SystemCopySource::running() const {
  std::vector<std::filesystem::path> programs;
  std::error_code error;
  const auto uid = ::getuid();
  // If /proc cannot be opened, the error overload gives an end iterator and the loop does not run.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    // Process folders have purely numeric names; the other entries of /proc are passed over.
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    struct stat info {};
    // A process can end between the listing and this call, so a failed stat just skips it. Other
    // users' processes are left out.
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid) continue;
    std::error_code link_error;
    auto program = std::filesystem::read_symlink(entry.path() / "exe", link_error);
    // For a running program whose file was removed, Linux adds " (deleted)" to the link's target,
    // so the name no longer matches and it is skipped.
    if (link_error || program.filename() != kProgramName) continue;
    programs.push_back(std::move(program));
  }
  return programs;
}

std::filesystem::path SystemCopySource::resolved(const std::filesystem::path& path) const {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  // canonical() fails for a path that does not exist. The fallback then tidies the text without
  // reading the disk: /opt/a/../k becomes /opt/k.
  return error ? path.lexically_normal() : canonical;
}

bool SystemCopySource::exists(const std::filesystem::path& path) const {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::optional<bool> SystemCopySource::read_only(const std::filesystem::path& path) const {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return (info.f_flag & ST_RDONLY) != 0;
}

std::string SystemCopySource::home() const {
  // getpwuid_r puts the strings of the entry in this buffer, so pw_dir is valid only as long as
  // the buffer is. The return copies it into a string in time.
  std::array<char, 4096> buffer{};
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir == '/') {
    return found->pw_dir;
  }
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

bool counts(const std::string& path, const CopySource& source) {
  // "/.Trash" has no closing slash so that it also covers the per-user trash folders of other
  // disks, such as "/.Trash-1000/".
  constexpr std::array<std::string_view, 3> kNotCopies = {"/.Trash", "/.local/share/Trash/", "/.cache/"};
  if (std::ranges::any_of(kNotCopies, [&path](std::string_view part) { return path.find(part) != std::string::npos; })) {
    return false;
  }
  if (on_removable_disk(path)) {
    // Being read-only matters only under the removable roots: a program in a read-only /usr still
    // counts. When the mount state cannot be read, the copy counts too.
    const auto read_only = source.read_only(path);
    return !read_only.value_or(false);
  }
  return true;
}

std::string place(const std::string& path, const std::string& home) {
  // `rest` stays the full path for a program outside the home folder; it then starts with a slash
  // and matches none of the folder names below. With home /home/u, /home/u/Downloads/kestrove
  // becomes "Downloads/kestrove" and gives "in Downloads".
  std::string_view rest = path;
  // The added slash keeps home /home/a from matching /home/ab/kestrove.
  if (!home.empty() && path.starts_with(home + "/")) rest = std::string_view(path).substr(home.size() + 1);
  if (rest.starts_with("Downloads/")) return "in Downloads";
  if (rest.starts_with("Desktop/") || rest.starts_with("Bureaublad/")) return "op het bureaublad";
  if (rest.starts_with("Documents/") || rest.starts_with("Documenten/")) return "in Documenten";
  if (rest.starts_with("Applications/")) return std::string(reworded::kPlaceOwnPrograms);
  if (path.starts_with("/usr/") || path.starts_with("/opt/")) return std::string(reworded::kPlaceSystemPrograms);
  if (on_removable_disk(path)) return std::string(reworded::kPlaceOtherDisk);
  // The last resort names the folder itself: /srv/k/kestrove gives "in de map /srv/k".
  return "in de map " + std::filesystem::path(path).parent_path().string();
}

std::vector<Copy> find(const std::filesystem::path& own, const CopySource& source) {
  // Both sides of the comparison below must be resolved the same way, or a copy started through a
  // link would be reported as another one. source.running() can include this very process.
  const auto own_path = source.resolved(own).string();
  auto candidates = source.installed();
  for (auto& running : source.running()) candidates.push_back(std::move(running));
  const auto home = source.home();
  std::set<std::string> seen;
  std::vector<Copy> copies;
  for (const auto& candidate : candidates) {
    const auto path = source.resolved(candidate).string();
    if (path == own_path) continue;
    // A copy that is both installed and running turns up twice; the set lets only its first
    // appearance through.
    if (!seen.insert(path).second) continue;
    // A desktop entry can outlive its program, so a path that is gone is dropped here.
    if (!counts(path, source) || !source.exists(path)) continue;
    copies.push_back({path, place(path, home)});
  }
  // The order also decides which copy text() mentions, since that takes the place of the first
  // one.
  std::ranges::sort(copies, {}, [](const Copy& copy) { return copy.path.string(); });
  return copies;
}

std::optional<std::string> own_place_warning(const std::filesystem::path& own, const CopySource& source) {
  // Unlike counts(), this does not ask whether the disk is read-only: running from a removable
  // root is enough for the warning.
  const auto path = source.resolved(own).string();
  // A self-mounting program image runs from a temporary mount ("/tmp/.mount_…").
  if (path.find("/.mount_") != std::string::npos || on_removable_disk(path)) {
    return std::string(reworded::kOwnPlaceWarning);
  }
  return std::nullopt;
}

std::optional<std::string> text(const std::vector<Copy>& copies) {
  if (copies.empty()) return std::nullopt;
  if (copies.size() == 1) return "Er staat nog een Kestrove " + copies.front().place + std::string(reworded::kOneOtherCopyEnd);
  // With several copies the sentence gives their number but only the first one's place: three
  // copies give "Er staan nog 3 andere kopieën", followed by that place.
  return "Er staan nog " + std::to_string(copies.size()) + " andere kopieën van Kestrove op dit systeem, onder andere " +
         copies.front().place + std::string(reworded::kOtherCopiesEnd);
}

}  // namespace kestrove::app::settings::other_copies
