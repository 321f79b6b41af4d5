/*
 * Finds the program's directories from environment variables and does its file work through direct
 * system calls, with failures returned as an errno value plus a text of what was being done. The
 * directory lookups only compute a path; creating it and narrowing it to its owner is a separate
 * step. Writing goes through a temporary file beside the target, which is renamed over it only
 * once its bytes are flushed, so a reader opening the target finds the old content or the new.
 * Reading and opening refuse a link at the last path component and check the type on the open
 * descriptor, so the file checked is the file used.
 */
#include "kestrove/platform/files/files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/core/random.h"
#include "kestrove/core/unique_fd.h"

namespace kestrove::platform::files {
namespace {

FileError error_of(int code, std::string what) { return FileError{code, std::move(what)}; }

// Reads errno, so call it straight after the failed call, before anything else can overwrite the
// value.
FileError last_error(std::string_view doing, const std::filesystem::path& path) {
  return error_of(errno, std::string(doing) + " " + path.string());
}


// Unset, empty and relative values all give nothing, so callers can't tell them apart here;
// container_root() looks at the variable again for that reason.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// With HOME=/home/u and ".config" as the fallback, an unset or relative variable gives
// /home/u/.config/kestrove; a variable of /x gives /x/kestrove.
FileResult<std::filesystem::path> xdg_base(const char* variable, const char* fallback_below_home) {
  if (auto base = absolute_env(variable)) return *base / "kestrove";
  if (auto home = absolute_env("HOME")) return *home / fallback_below_home / "kestrove";
  return std::unexpected(error_of(ENOENT, std::string("neither ") + variable + " nor HOME is set"));
}

// The name keeps the target's file name and adds 16 hex digits from 8 random bytes, so two writers
// of one target practically never share a temporary file. The leading dot hides it from ordinary
// listings.
std::string temp_name_for(const std::filesystem::path& target) {
  std::array<std::uint8_t, 8> random{};
  core::system_random().fill(random);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "." + target.filename().string() + ".kestrove-";
  for (auto byte : random) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0xF];
  }
  return name + ".tmp";
}

// A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
// remaining 6. An interrupted call is repeated with the same bytes.
FileResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error("writing", path));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace

std::string FileError::describe() const { return what + ": " + std::strerror(code); }

FileResult<std::filesystem::path> container_root() {
  if (auto root = absolute_env("KESTROVE_ROOT")) return *root;
  // Set but not absolute is an error rather than a reason to fall back, since the data would
  // otherwise land in a place the user did not choose. An absolute value is used as it stands,
  // without "kestrove" added.
  if (const char* set = std::getenv("KESTROVE_ROOT"); set != nullptr && *set != '\0') {
    return std::unexpected(error_of(ENOENT, "KESTROVE_ROOT is not an absolute path"));
  }
  return xdg_base("XDG_DATA_HOME", ".local/share");
}

FileResult<std::filesystem::path> config_directory() { return xdg_base("XDG_CONFIG_HOME", ".config"); }

FileResult<std::filesystem::path> runtime_directory() {
  // There is no fallback to HOME here, so callers must be ready for this to fail.
  if (auto base = absolute_env("XDG_RUNTIME_DIR")) return *base / "kestrove";
  return std::unexpected(error_of(ENOENT, "XDG_RUNTIME_DIR is not set"));
}

FileResult<void> ensure_private_directory(const std::filesystem::path& dir) {
  if (dir.empty()) return std::unexpected(error_of(ENOENT, "an empty directory path"));
  // Create the missing levels from the top down, each owner-only from the start.
  std::vector<std::filesystem::path> missing;
  // With only /a present, /a/b/c collects c, then b, and stops at /a; walking the list backwards
  // then makes b before c. lstat counts a link as present even when its target is gone. A relative
  // path ends at an empty parent, the root at a parent equal to itself.
  for (auto level = dir; !level.empty(); level = level.parent_path()) {
    struct stat info {};
    if (::lstat(level.c_str(), &info) == 0) break;
    if (errno != ENOENT) return std::unexpected(last_error("looking at", level));
    missing.push_back(level);
    if (level == level.parent_path()) break;
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    // EEXIST is accepted because another process may have made the level since the lstat above;
    // the open below still fails if the last one is not a directory.
    if (::mkdir(level->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(last_error("creating", *level));
    }
  }
  // Narrow the directory itself through a descriptor of it, so a link put in its place is never followed.
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // A link in the directory's place is reported as "not a directory", whichever of the two codes
    // open gave.
    const int code = errno == ELOOP ? ENOTDIR : errno;
    return std::unexpected(error_of(code, "opening the directory " + dir.string()));
  }
  // Applies to a directory that existed before as well; parents that already existed keep their
  // permissions.
  if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(last_error("narrowing", dir));
  return {};
}

FileResult<void> write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes, mode_t mode) {
  auto directory = target.parent_path();
  if (directory.empty()) directory = ".";
  // It must be in the target's own directory, because rename cannot move a file across file
  // systems.
  const auto temp = directory / temp_name_for(target);
  // Created 0600 from the first byte on: the file is never readable by others, not even for a moment.
  core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(last_error("creating", temp));
  // The error is built before this runs, so unlink cannot disturb the errno it reports.
  auto fail = [&](FileError error) -> FileResult<void> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  // open's mode is reduced by the umask, fchmod's is not, so the file gets exactly `mode`.
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return fail(last_error("setting permissions of", temp));
  if (auto wrote = write_all(fd.get(), bytes, temp); !wrote) return fail(wrote.error());
  if (::fsync(fd.get()) != 0) return fail(last_error("flushing", temp));
  // Released first so that the destructor does not close the same number again; closing by hand
  // lets a late write error stop the rename.
  if (::close(fd.release()) != 0) return fail(last_error("closing", temp));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error("renaming onto", target));
  // The rename itself is on disk only once the directory is.
  core::UniqueFd dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

FileResult<void> write_atomic(const std::filesystem::path& target, std::string_view text, mode_t mode) {
  return write_atomic(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

FileResult<std::vector<Entry>> list_directory(const std::filesystem::path& dir) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error("opening the directory", dir));
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return std::unexpected(last_error("listing", dir));
  // Ownership passes only after fdopendir succeeded; until then the UniqueFd closes the
  // descriptor. The number stays valid for fstatat until closedir.
  const int dir_fd = fd.release();  // closedir closes it
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* raw = ::readdir(stream)) {
    const std::string_view name(raw->d_name);
    if (name == "." || name == "..") continue;
    struct stat info {};
    // A link is described itself, so its size and owner are not those of its target.
    if (::fstatat(dir_fd, raw->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    Entry entry;
    entry.name = std::string(name);
    entry.kind = S_ISREG(info.st_mode)   ? EntryKind::Regular
                 : S_ISDIR(info.st_mode) ? EntryKind::Directory
                 : S_ISLNK(info.st_mode) ? EntryKind::Symlink
                                         : EntryKind::Other;
    entry.size = static_cast<std::uint64_t>(info.st_size);
    entry.owner = info.st_uid;
    entries.push_back(std::move(entry));
    errno = 0;
  }
  const int code = errno;
  ::closedir(stream);
  if (code != 0) return std::unexpected(error_of(code, "listing " + dir.string()));
  return entries;
}

FileResult<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes, bool own_only) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, before the type check
  // can refuse it.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error("opening", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error("looking at", path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(error_of(EINVAL, path.string() + " is not a regular file"));
  if (own_only && info.st_uid != ::geteuid()) {
    return std::unexpected(error_of(EPERM, path.string() + " belongs to another user"));
  }
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return std::unexpected(error_of(EFBIG, path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"));
  }
  // Room for what fstat said and one byte more (sized to the file, not to the limit: a limit of a GiB must
  // not cost a GiB per small file), grown while the file turns out longer, never past max_bytes + 1: a file
  // that grew after fstat is refused too.
  std::string content;
  content.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), max_bytes) + 1);
  std::size_t have = 0;
  for (;;) {
    // With max_bytes 10 and a reported size of 4, the buffer starts at 5 and grows to 10, then 11.
    // Once 11 bytes are in, the loop ends and the check below refuses the file.
    if (have == content.size()) {
      if (content.size() > max_bytes) break;
      content.resize(std::min<std::size_t>(max_bytes + 1, content.size() * 2));
    }
    const ssize_t got = ::read(fd.get(), content.data() + have, content.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error("reading", path));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > max_bytes) {
    return std::unexpected(error_of(EFBIG, path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"));
  }
  content.resize(have);
  return content;
}

// The caller owns the returned descriptor and must close it; O_NONBLOCK stays set on it. `mode`
// matters only when `flags` ask for creation.
FileResult<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  core::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(last_error("opening", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error("looking at", path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(error_of(EINVAL, path.string() + " is not a regular file"));
  return fd.release();
}

FileResult<void> remove_entry(const std::filesystem::path& path) {
  std::error_code error;
  // A path that does not exist counts as removed, and a directory goes with its whole content.
  std::filesystem::remove_all(path, error);  // removes a link itself, never its target
  if (error) return std::unexpected(error_of(error.value(), "removing " + path.string()));
  return {};
}

// A link counts even when its target is missing. False also covers a failed look, such as a parent
// directory that may not be searched.
bool exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace kestrove::platform::files
