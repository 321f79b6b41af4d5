#include "kestrove/sync/fs/std_fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/support_internal.h"

namespace kestrove::sync::fs {
namespace {

namespace stdfs = std::filesystem;

// Directories below a root are only ever opened with these flags: O_NOFOLLOW | O_DIRECTORY refuses a link or
// a non-directory at that name even if it was swapped in after we looked.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kNewFileMode = 0666;
constexpr std::size_t kCopyBuffer = 256 * 1024;

SyncError errno_error(int error_number) { return SyncError::from_errno(error_number); }
SyncError denied() { return io_err(IoKind::PermissionDenied); }

// The non-empty components of a path ("/" included as the first of an absolute path).
std::vector<std::string> components(const stdfs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part.native());
  }
  return out;
}

bool starts_with(const std::vector<std::string>& full, const std::vector<std::string>& prefix) {
  return full.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), full.begin());
}

// The volume has no clone (or no clone between these two files): copy the bytes instead.
bool clone_unsupported(int error_number) {
  return error_number == EXDEV || error_number == EOPNOTSUPP || error_number == EINVAL || error_number == ENOTTY ||
         error_number == ENOSYS;
}

// The volume cannot rename exclusively; Linux answers EINVAL for a flag the file system does not know.
bool noreplace_unsupported(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

// Opens the directory `name` inside `dir` without following a link: a handle, nullopt when nothing is there,
// "NotADirectory" for anything but a real directory.
Result<std::optional<FileHandle>> descend(int dir, const std::string& name) {
  struct ::stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<FileHandle>{};
    return std::unexpected(errno_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_err(IoKind::NotADirectory));
  const int fd = ::openat(dir, name.c_str(), kDirFlags);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FileHandle>{};
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(io_err(IoKind::NotADirectory));
    return std::unexpected(errno_error(errno));
  }
  return std::optional<FileHandle>{FileHandle{fd}};
}

Result<std::optional<FsMeta>> meta_at(int dir, const std::string& name) {
  struct ::stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<FsMeta>{};
    return std::unexpected(errno_error(errno));
  }
  return std::optional<FsMeta>{std_meta(st)};
}

// Copies every byte of `source` to `target`: in the kernel where it can, through a buffer where it cannot.
Result<void> copy_bytes(int source, int target) {
  bool in_kernel = true;
  while (in_kernel) {
    const auto n = ::copy_file_range(source, nullptr, target, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return std::unexpected(errno_error(errno));
    }
    in_kernel = false;  // carry on from the current offsets of both files
  }
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  for (;;) {
    const auto n = ::read(source, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const auto written = ::write(target, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return std::unexpected(errno_error(errno));
      if (written == 0) return std::unexpected(io_err(IoKind::WriteZero));
      done += written;
    }
  }
}

// Floor division, so that -1500 ms is 2 s before the epoch plus 500 ms.
struct timespec timespec_of(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest * 1'000'000)};
}

std::string upper_ascii(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

int SysCalls::clone_fd(int target_fd, int source_fd) const {
  return ::ioctl(target_fd, FICLONE, source_fd) == 0 ? 0 : errno;
}

int SysCalls::rename_noreplace(int source_dir, const char* source_name, int target_dir, const char* target_name) const {
  return ::renameat2(source_dir, source_name, target_dir, target_name, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int SysCalls::fsync(int fd) const { return ::fsync(fd) == 0 ? 0 : errno; }

const SysCalls& system_calls() {
  static const SysCalls calls;
  return calls;
}

// The root a path lies under, and the plain names below it.
struct StdFs::Located {
  stdfs::path canonical_root;
  std::vector<std::string> names;
};

// The open directory that holds a path's last name. `missing` says a directory on the way does not exist; then
// `dir` is the deepest one that does and `leaf` means nothing. For a root itself, `dir` is the root and `leaf`
// is ".".
struct StdFs::Parent {
  FileHandle dir;
  std::string leaf;
  bool missing = false;

  // The kind at the last name; nullopt when nothing is there.
  Result<std::optional<FsKind>> kind() const {
    if (missing) return std::optional<FsKind>{};
    auto meta = meta_at(dir.get(), leaf);
    if (!meta) return std::unexpected(meta.error());
    if (!*meta) return std::optional<FsKind>{};
    return std::optional<FsKind>{(*meta)->kind};
  }
};

Result<std::shared_ptr<StdFs>> StdFs::create(const std::vector<stdfs::path>& roots, core::RandomSource& random,
                                             const SysCalls& calls) {
  std::vector<Root> kept;
  for (const auto& root : roots) {
    if (root.empty()) return std::unexpected(io_err(IoKind::InvalidInput));
    std::error_code error;
    auto absolute = stdfs::absolute(root, error);
    if (error) return std::unexpected(SyncError::from_error_code(error));
    auto canonical = stdfs::canonical(absolute, error);
    if (error) return std::unexpected(SyncError::from_error_code(error));
    struct ::stat st {};
    if (::stat(canonical.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_err(IoKind::NotADirectory));
    kept.push_back(Root{std::move(absolute), std::move(canonical)});
  }
  return std::make_shared<StdFs>(Key{}, std::move(kept), random, calls);
}

Result<StdFs::Located> StdFs::locate(const stdfs::path& path) const {
  if (path.empty()) return std::unexpected(denied());
  std::error_code error;
  const auto absolute = stdfs::absolute(path, error);
  if (error) return std::unexpected(denied());
  const auto parts = components(absolute);
  for (const auto& root : roots_) {
    for (const auto* form : {&root.absolute, &root.canonical}) {
      const auto prefix = components(*form);
      if (!starts_with(parts, prefix)) continue;
      Located located{root.canonical, {}};
      for (std::size_t i = prefix.size(); i < parts.size(); ++i) {
        const auto& part = parts[i];
        if (part == ".") continue;
        if (part == ".." || part == "/") return std::unexpected(denied());
        // A NUL byte cannot reach a system call intact: it would cut the name short.
        if (part.find('\0') != std::string::npos) return std::unexpected(io_err(IoKind::InvalidInput));
        located.names.push_back(part);
      }
      return located;
    }
  }
  return std::unexpected(denied());
}

Result<StdFs::Parent> StdFs::open_parent(const stdfs::path& path, bool refuse_root) const {
  auto located = locate(path);
  if (!located) return std::unexpected(located.error());
  if (refuse_root && located->names.empty()) return std::unexpected(denied());
  const int root_fd = ::open(located->canonical_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return std::unexpected(errno_error(errno));
  Parent parent{FileHandle{root_fd}, ".", false};
  if (located->names.empty()) return parent;
  for (std::size_t i = 0; i + 1 < located->names.size(); ++i) {
    auto next = descend(parent.dir.get(), located->names[i]);
    if (!next) return std::unexpected(next.error());
    if (!*next) {
      parent.missing = true;
      return parent;
    }
    parent.dir = std::move(**next);
  }
  parent.leaf = located->names.back();
  return parent;
}

Result<std::optional<FsMeta>> StdFs::metadata(const stdfs::path& path) {
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return std::optional<FsMeta>{};
  return meta_at(parent->dir.get(), parent->leaf);
}

Result<std::vector<DirEntry>> StdFs::read_dir(const stdfs::path& directory) {
  auto parent = open_parent(directory, false);
  if (!parent) return std::unexpected(parent.error());
  auto kind = parent->kind();
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return std::unexpected(io_err(IoKind::NotFound));
  if (**kind != FsKind::Dir) return std::unexpected(io_err(IoKind::NotADirectory));
  const int fd = ::openat(parent->dir.get(), parent->leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(io_err(IoKind::NotADirectory));
    return std::unexpected(errno_error(errno));
  }
  DIR* raw = ::fdopendir(fd);
  if (raw == nullptr) {
    const int error_number = errno;
    ::close(fd);
    return std::unexpected(errno_error(error_number));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, ::closedir);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno_error(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto meta = meta_at(::dirfd(listing.get()), name);
    if (!meta) return std::unexpected(meta.error());
    if (!*meta) continue;  // removed between the listing and this look
    entries.push_back(DirEntry{lossy_utf8(name), **meta});
  }
  // std::string orders by unsigned bytes, a prefix first.
  std::ranges::stable_sort(entries, {}, &DirEntry::name);
  return entries;
}

Result<ReadStream> StdFs::open_read(const stdfs::path& path) {
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return std::unexpected(io_err(IoKind::NotFound));
  // O_NONBLOCK so that a pipe at this name cannot hang the open; it is refused below anyway.
  FileHandle file{::openat(parent->dir.get(), parent->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!file.valid()) return std::unexpected(errno_error(errno));
  struct ::stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_err(IoKind::IsADirectory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_err(IoKind::InvalidInput));
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(errno_error(errno));
  }
  return ReadStream{std::move(file)};
}

Result<std::pair<stdfs::path, WriteStream>> StdFs::create_temp(const stdfs::path& directory,
                                                               std::string_view target_name) {
  const auto name = temp_name(target_name, random_);
  auto path = directory / name;
  // The walk to the new name's parent opens the directory itself as a real directory, or fails.
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return std::unexpected(io_err(IoKind::NotFound));
  FileHandle file{::openat(parent->dir.get(), name.c_str(), kNewFileFlags, kNewFileMode)};
  if (!file.valid()) return std::unexpected(errno_error(errno));
  return std::pair{std::move(path), WriteStream{std::move(file)}};
}

Result<void> StdFs::clone_file(const stdfs::path& source, const stdfs::path& target,
                               std::optional<std::int64_t> modified_ms) {
  auto from = open_parent(source, false);
  if (!from) return std::unexpected(from.error());
  auto to = open_parent(target, true);
  if (!to) return std::unexpected(to.error());
  auto source_kind = from->kind();
  if (!source_kind) return std::unexpected(source_kind.error());
  if (!*source_kind) return std::unexpected(io_err(IoKind::NotFound));
  if (**source_kind == FsKind::Dir) return std::unexpected(io_err(IoKind::IsADirectory));
  if (**source_kind != FsKind::File) return std::unexpected(io_err(IoKind::InvalidInput));
  auto target_kind = to->kind();
  if (!target_kind) return std::unexpected(target_kind.error());
  if (*target_kind) return std::unexpected(io_err(IoKind::AlreadyExists));
  if (to->missing) return std::unexpected(io_err(IoKind::NotFound));

  FileHandle in{::openat(from->dir.get(), from->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!in.valid()) return std::unexpected(errno_error(errno));
  struct ::stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_err(IoKind::InvalidInput));

  FileHandle out{::openat(to->dir.get(), to->leaf.c_str(), kNewFileFlags, kNewFileMode)};
  if (!out.valid()) return std::unexpected(errno_error(errno));

  auto filled = [&]() -> Result<void> {
    const int cloned = calls_.clone_fd(out.get(), in.get());
    if (cloned == 0) {
      // A clone is the same file under a second name: it keeps the source's times and permissions, unless the
      // caller gave a time. Then the source's time is never set: until the one futimens below, the new name
      // has the time of its creation, never an old one that someone could take for stale.
      if (::fchmod(out.get(), st.st_mode & 0777) != 0) return std::unexpected(errno_error(errno));
      if (!modified_ms) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out.get(), times) != 0) return std::unexpected(errno_error(errno));
      }
    } else if (clone_unsupported(cloned)) {
      if (auto copied = copy_bytes(in.get(), out.get()); !copied) return copied;
    } else {
      return std::unexpected(errno_error(cloned));
    }
    if (modified_ms) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, timespec_of(*modified_ms)};
      if (::futimens(out.get(), times) != 0) return std::unexpected(errno_error(errno));
    }
    // Whoever stores a row naming the copy relies on its content surviving a crash.
    if (const int synced = calls_.fsync(out.get()); synced != 0) return std::unexpected(errno_error(synced));
    return {};
  }();
  if (!filled) {
    out.reset();
    // The partial copy is ours; a failure to remove it cannot be reported better than the copy's own error.
    (void)::unlinkat(to->dir.get(), to->leaf.c_str(), 0);
    return filled;
  }
  return {};
}

Result<void> StdFs::rename(const stdfs::path& source, const stdfs::path& target) {
  auto from = open_parent(source, true);
  if (!from) return std::unexpected(from.error());
  auto to = open_parent(target, true);
  if (!to) return std::unexpected(to.error());
  if (from->missing || to->missing) return std::unexpected(io_err(IoKind::NotFound));
  if (::renameat(from->dir.get(), from->leaf.c_str(), to->dir.get(), to->leaf.c_str()) != 0) {
    return std::unexpected(errno_error(errno));
  }
  return {};
}

Result<void> StdFs::rename_no_clobber(const stdfs::path& source, const stdfs::path& target) {
  auto from = open_parent(source, true);
  if (!from) return std::unexpected(from.error());
  auto to = open_parent(target, true);
  if (!to) return std::unexpected(to.error());
  auto source_kind = from->kind();
  if (!source_kind) return std::unexpected(source_kind.error());
  if (!*source_kind) return std::unexpected(io_err(IoKind::NotFound));
  if (to->missing) return std::unexpected(io_err(IoKind::NotFound));

  const int renamed = calls_.rename_noreplace(from->dir.get(), from->leaf.c_str(), to->dir.get(), to->leaf.c_str());
  if (renamed == 0) return {};
  if (!noreplace_unsupported(renamed)) return std::unexpected(errno_error(renamed));

  auto target_kind = to->kind();
  if (!target_kind) return std::unexpected(target_kind.error());
  if (*target_kind) return std::unexpected(io_err(IoKind::AlreadyExists));
  source_kind = from->kind();
  if (!source_kind) return std::unexpected(source_kind.error());
  if (!*source_kind) return std::unexpected(io_err(IoKind::NotFound));
  if (**source_kind == FsKind::Dir) {
    // A directory cannot be hard-linked; only the check above keeps this rename from replacing an entry.
    if (::renameat(from->dir.get(), from->leaf.c_str(), to->dir.get(), to->leaf.c_str()) != 0) {
      return std::unexpected(errno_error(errno));
    }
    return {};
  }
  // linkat fails with EEXIST if the target appeared since the check: the exclusive step of the fallback.
  if (::linkat(from->dir.get(), from->leaf.c_str(), to->dir.get(), to->leaf.c_str(), 0) != 0) {
    return std::unexpected(errno_error(errno));
  }
  if (::unlinkat(from->dir.get(), from->leaf.c_str(), 0) != 0) return std::unexpected(errno_error(errno));
  return {};
}

Result<void> StdFs::remove_file(const stdfs::path& path) {
  auto parent = open_parent(path, true);
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return std::unexpected(io_err(IoKind::NotFound));
  if (::unlinkat(parent->dir.get(), parent->leaf.c_str(), 0) != 0) return std::unexpected(errno_error(errno));
  return {};
}

Result<void> StdFs::remove_dir(const stdfs::path& path) {
  auto parent = open_parent(path, true);
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return std::unexpected(io_err(IoKind::NotFound));
  if (::unlinkat(parent->dir.get(), parent->leaf.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(errno_error(errno));
  }
  return {};
}

Result<void> StdFs::create_dir_all(const stdfs::path& path) {
  auto located = locate(path);
  if (!located) return std::unexpected(located.error());
  FileHandle dir{::open(located->canonical_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!dir.valid()) return std::unexpected(errno_error(errno));
  for (const auto& name : located->names) {
    auto next = descend(dir.get(), name);
    if (!next) return std::unexpected(next.error());
    if (!*next) {
      // EEXIST: another thread or process made it first; it must be a real directory all the same.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(errno_error(errno));
      }
      next = descend(dir.get(), name);
      if (!next) return std::unexpected(next.error());
      if (!*next) return std::unexpected(io_err(IoKind::NotADirectory));
    }
    dir = std::move(**next);
  }
  return {};
}

Result<void> StdFs::set_modified(const stdfs::path& path, std::int64_t modified_ms) {
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return std::unexpected(io_err(IoKind::NotFound));
  FileHandle file{::openat(parent->dir.get(), parent->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!file.valid()) return std::unexpected(errno_error(errno));
  const struct timespec times[2] = {{0, UTIME_OMIT}, timespec_of(modified_ms)};
  if (::futimens(file.get(), times) != 0) return std::unexpected(errno_error(errno));
  return {};
}

Result<bool> StdFs::case_insensitive(const stdfs::path& directory) {
  std::scoped_lock lock(case_mutex_);
  if (const auto cached = case_cache_.find(directory); cached != case_cache_.end()) return cached->second;
  const auto probe = case_probe_name(random_);
  auto parent = open_parent(directory / probe, false);
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return std::unexpected(io_err(IoKind::NotFound));
  FileHandle created{::openat(parent->dir.get(), probe.c_str(), kNewFileFlags, kNewFileMode)};
  if (!created.valid()) return std::unexpected(errno_error(errno));
  created.reset();
  struct ::stat st {};
  const int looked =
      ::fstatat(parent->dir.get(), upper_ascii(probe).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  // The probe is ours and empty; one left behind by a failed removal harms nothing.
  (void)::unlinkat(parent->dir.get(), probe.c_str(), 0);
  if (looked != 0 && looked != ENOENT) return std::unexpected(errno_error(looked));
  const bool insensitive = looked == 0;
  case_cache_.emplace(directory, insensitive);
  return insensitive;
}

Result<void> StdFs::sync_dir(const stdfs::path& directory) {
  auto parent = open_parent(directory, false);
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return std::unexpected(io_err(IoKind::NotFound));
  FileHandle dir{::openat(parent->dir.get(), parent->leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!dir.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(io_err(IoKind::NotADirectory));
    return std::unexpected(errno_error(errno));
  }
  if (const int synced = calls_.fsync(dir.get()); synced != 0) return std::unexpected(errno_error(synced));
  return {};
}

}  // namespace kestrove::sync::fs
