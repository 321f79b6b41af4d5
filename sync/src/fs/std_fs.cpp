#include "fs/std_fs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/worker.h"

#include "fs/support_internal.h"

namespace kestrove::sync::fs {
namespace {

namespace stdfs = std::filesystem;

// Directories below a root are only ever opened with these flags: O_NOFOLLOW | O_DIRECTORY refuses a link or
// a non-directory at that name even if it was swapped in after we looked.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kNewFileMode = 0666;
// A temporary file is its owner's alone while it is written: it may hold decrypted content that is not yet
// where the user put it (WriteStream::widen_mode gives it kNewFileMode's place once it is whole).
constexpr mode_t kTempFileMode = 0600;
constexpr int kNewReadWriteFileFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kCopyBuffer = 256 * 1024;
// What copy_measured hands the kernel to copy at once, and the window whose write-back it starts at once when
// it copies in user space.
constexpr std::size_t kCopyPiece = std::size_t{8} << 20;
// The smallest piece of a copy in user space whose write-back is started before it is hashed; below it the
// hash takes less time than the extra call.
constexpr std::size_t kWriteBackFrom = std::size_t{64} << 10;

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

// The volume has no clone at all, whichever two files: worth remembering for its later copies.
bool volume_cannot_clone(int error_number) {
  return error_number == EOPNOTSUPP || error_number == ENOTTY || error_number == ENOSYS;
}

// The volume cannot rename exclusively; Linux answers EINVAL for a flag the file system does not know.
bool noreplace_unsupported(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

// Opens the directory `name` inside `dir` without following a link: a handle, nullopt when nothing is there,
// "NotADirectory" for anything but a real directory. The open itself is the check: with O_DIRECTORY and
// O_NOFOLLOW the kernel refuses a link (also one to a directory) and every non-directory with ENOTDIR.
Result<std::optional<FileHandle>> descend(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), kDirFlags);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FileHandle>{};
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(io_err(IoKind::NotADirectory));
    return std::unexpected(errno_error(errno));
  }
  return std::optional<FileHandle>{FileHandle{fd}};
}

// Opens the directory that the names[0, count) lead to from `dir` in one lookup, as descend would one level
// at a time: the kernel refuses a link at any level (RESOLVE_NO_SYMLINKS), any step out of `dir`
// (RESOLVE_BENEATH), and, through O_DIRECTORY, any non-directory. A handle, "NotADirectory", or nullopt when
// the walk must go level by level instead: a level is missing (the walk says which), the lookup raced a
// rename, the kernel has no such call, or any other error, which the walk then reports as its own.
Result<std::optional<FileHandle>> descend_all(int dir, const std::vector<std::string>& names, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += '/';
    joined += names[i];
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(kDirFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, joined.c_str(), &how, sizeof how);
  if (fd >= 0) return std::optional<FileHandle>{FileHandle{static_cast<int>(fd)}};
  if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(io_err(IoKind::NotADirectory));
  return std::optional<FileHandle>{};
}

Result<std::optional<FsMeta>> meta_at(int dir, const std::string& name) {
  struct ::stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<FsMeta>{};
    return std::unexpected(errno_error(errno));
  }
  return std::optional<FsMeta>{std_meta(st)};
}

// Writes all `size` bytes, retrying short and interrupted writes.
Result<void> write_all(int target, const std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const auto written = ::write(target, data + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(errno_error(errno));
    if (written == 0) return std::unexpected(io_err(IoKind::WriteZero));
    done += static_cast<std::size_t>(written);
  }
  return {};
}

// Moves both offsets to where the next range of data of `source` begins (a hole is skipped and stays a hole in
// `target`); false when only a hole is left, with `target` made as long as `source`. Where the file system
// cannot say, nothing moves.
bool skip_hole(int source, int target, off_t& data, off_t& hole) {
  const off_t at = ::lseek(source, 0, SEEK_CUR);
  data = ::lseek(source, at, SEEK_DATA);
  if (data < 0 && errno == ENXIO) {
    struct stat st {};
    if (::fstat(source, &st) == 0 && st.st_size > ::lseek(target, 0, SEEK_CUR)) (void)::ftruncate(target, st.st_size);
    return false;
  }
  if (data < 0) data = at;
  hole = ::lseek(source, data, SEEK_HOLE);
  (void)::lseek(source, data, SEEK_SET);
  if (data != at) (void)::lseek(target, data, SEEK_SET);
  return true;
}

// Copies every byte of `source` to `target`: in the kernel where it can (the ranges that hold data: holes stay
// holes), through a buffer where it cannot.
Result<void> copy_bytes(int source, int target) {
  bool in_kernel = true;
  while (in_kernel) {
    off_t data = 0;
    off_t hole = 0;
    if (!skip_hole(source, target, data, hole)) return {};
    const std::size_t length = hole > data ? std::min<std::size_t>(static_cast<std::size_t>(hole - data), std::size_t{1} << 30)
                                           : std::size_t{1} << 30;
    const auto n = ::copy_file_range(source, nullptr, target, nullptr, length, 0);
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
    if (auto wrote = write_all(target, buffer.data(), static_cast<std::size_t>(n)); !wrote) return wrote;
  }
}

// The in-kernel copy is not available between these two files: copy through a buffer instead.
bool copy_range_unsupported(int error_number) {
  return error_number == EXDEV || error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

// Counts and hashes the bytes of a copy as they are made, and refuses more than the limit.
class CopyMeter {
 public:
  // The buffer is left unset: only the bytes read into it are ever looked at, and setting 1 MiB for a small
  // file would cost more than copying it.
  explicit CopyMeter(std::uint64_t max_bytes)
      : max_bytes_(max_bytes), storage_(std::make_unique_for_overwrite<std::uint8_t[]>(kMeasureBufferBytes)),
        buffer_(storage_.get(), kMeasureBufferBytes) {}

  // How many bytes the next step may take: one more than the limit allows, so that exceeding it shows.
  std::size_t room(std::size_t wanted) const { return room_after(size_, wanted); }
  // The same once `done` bytes are copied; reads only the limit, so the copying thread may ask while another
  // thread hashes.
  std::size_t room_after(std::uint64_t done, std::size_t wanted) const {
    const std::uint64_t left = max_bytes_ - std::min(done, max_bytes_);
    return left >= wanted ? wanted : static_cast<std::size_t>(left + 1);
  }
  bool over(std::uint64_t done) const { return done > max_bytes_; }
  std::span<std::uint8_t> buffer() { return buffer_; }
  std::uint64_t size() const { return size_; }

  Result<void> take(std::span<const std::uint8_t> bytes) {
    hasher_.update(bytes);
    size_ += bytes.size();
    if (size_ > max_bytes_) return std::unexpected(SyncError::too_large());
    return {};
  }
  // Reads `length` bytes of `fd` at `offset` (from the page cache, right after they were written) and takes
  // them; with `to_end`, reads on to the end of the file instead.
  Result<void> take_back(int fd, std::uint64_t offset, std::uint64_t length, bool to_end) {
    while (to_end || length > 0) {
      const std::size_t want = room(to_end ? buffer_.size() : static_cast<std::size_t>(
                                                                  std::min<std::uint64_t>(length, buffer_.size())));
      const auto n = ::pread(fd, buffer_.data(), want, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error(errno));
      }
      if (n == 0) {
        if (to_end) return {};
        return std::unexpected(io_err(IoKind::UnexpectedEof));  // the new file shrank under us
      }
      if (auto taken = take(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n))); !taken) {
        return taken;
      }
      offset += static_cast<std::uint64_t>(n);
      if (!to_end) length -= static_cast<std::uint64_t>(n);
    }
    return {};
  }
  Measured result() const { return Measured{size_, hasher_.finalize()}; }

 private:
  std::uint64_t max_bytes_;
  std::uint64_t size_ = 0;
  core::crypto::Blake3Hasher hasher_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::span<std::uint8_t> buffer_;
};

// Starts writing a piece of the copy to the disk without waiting for it, so the final flush finds little left.
// Only a hint: that flush reports any failure.
void start_write_back(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

// Hashes the pieces the kernel copied on a thread of its own, in order, each read back from the page cache,
// while the copying thread goes on with the next piece and then the flush: the hash is off the copy's critical
// path. Until finish() the meter is this thread's alone (its limit excepted). Without a thread to be had, each
// piece is hashed at once on the caller's thread.
class PieceHasher {
 public:
  PieceHasher(CopyMeter& meter, int fd) : meter_(meter), fd_(fd) {}
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;
  ~PieceHasher() { (void)finish(); }

  // Queues the piece at [offset, offset + length) of the file; an error of a piece hashed before stops the copy.
  Result<void> add(std::uint64_t offset, std::uint64_t length) {
    {
      std::scoped_lock lock(mutex_);
      if (!status_) return status_;
      queue_.push_back({offset, length});
    }
    if (!started_) {
      started_ = true;
      try {
        thread_ = core::Worker("piece-hasher", [this] { run(); });
      } catch (const std::system_error&) {
        inline_ = true;
      }
    }
    if (inline_) return drain();
    wake_.notify_one();
    return {};
  }
  bool pending() const { return started_ && !finished_; }
  // Waits for every queued piece; the first error among them, if any.
  Result<void> finish() {
    if (finished_) return status_;
    finished_ = true;
    {
      std::scoped_lock lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (inline_) (void)drain();
    return status_;
  }

 private:
  struct Piece {
    std::uint64_t offset;
    std::uint64_t length;
  };

  // Hashes what is queued, on the calling thread.
  Result<void> drain() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
      if (!status_) {
        queue_.clear();  // after a failure, what is left is never hashed
        break;
      }
      const Piece piece = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto taken = meter_.take_back(fd_, piece.offset, piece.length, false);
      lock.lock();
      if (!taken) status_ = std::move(taken);
    }
    return status_;
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing, and nothing left
      lock.unlock();
      (void)drain();
      lock.lock();
    }
  }

  CopyMeter& meter_;
  const int fd_;
  // Touched by the copying thread only.
  bool started_ = false;
  bool inline_ = false;
  bool finished_ = false;
  core::Worker thread_;
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Piece> queue_;
  bool closing_ = false;
  Result<void> status_;
};

// Copies the rest of `source` to `target` from their current offsets and measures the copy; the bytes copied.
// A source of at least `calls.kernel_copy_from()` bytes is copied in the kernel in large pieces, each piece's
// write-back started at once and the piece handed to `hasher`, which reads it back from the page cache and
// hashes it on its own thread while the next piece is copied and the disk writes; the last pieces may still be
// hashing when this returns, so that the caller's flush runs meanwhile. A smaller source, and whatever the kernel
// will not copy, takes one pass in user space once the hasher has finished: each piece is read into the
// buffer, written from it and hashed from it, so what is hashed is what was written, without reading it back;
// a piece of at least kWriteBackFrom bytes has its write-back started before it is hashed, so the disk writes
// while the hash runs, and what is left is for the flush that follows (the caller's, for a small copy).
// `expected_size` is the source's size when it was opened: once the copy has that many bytes, a read that
// fills less than it asked for is the end (a source that grew meanwhile goes on through the reads while they
// fill the buffer); before that, only a read of 0 bytes is.
Result<std::uint64_t> copy_and_measure(const SysCalls& calls, int source, int target, CopyMeter& meter,
                                       PieceHasher& hasher, std::uint64_t expected_size) {
  const bool in_kernel = expected_size >= calls.kernel_copy_from();
  std::uint64_t copied = meter.size();
  while (in_kernel && copied < expected_size) {
    const long n = calls.copy_range(source, target, meter.room_after(copied, kCopyPiece));
    if (n > 0) {
      const auto length = static_cast<std::uint64_t>(n);
      start_write_back(target, copied, length);
      if (auto queued = hasher.add(copied, length); !queued) return std::unexpected(queued.error());
      copied += length;
      if (meter.over(copied)) return std::unexpected(SyncError::too_large());
      continue;
    }
    if (n == -EINTR) continue;
    // 0 is the end of the source, but some volumes also answer 0 before it: the reads below confirm the end.
    if (n == 0 || copy_range_unsupported(static_cast<int>(-n))) break;
    return std::unexpected(errno_error(static_cast<int>(-n)));
  }
  if (hasher.pending()) {
    // The meter's buffer is the hasher's until it finishes: the read that most often only confirms the end
    // takes a small buffer of its own, so that the caller's flush need not wait for the hash.
    std::array<std::uint8_t, 4096> probe;
    long n = -1;
    while (n < 0) {
      n = ::read(source, probe.data(), meter.room_after(copied, probe.size()));
      if (n < 0 && errno != EINTR) return std::unexpected(errno_error(errno));
    }
    if (n == 0) return copied;
    if (auto hashed = hasher.finish(); !hashed) return std::unexpected(hashed.error());
    const auto length = static_cast<std::size_t>(n);
    if (auto wrote = write_all(target, probe.data(), length); !wrote) return std::unexpected(wrote.error());
    if (auto taken = meter.take(std::span<const std::uint8_t>(probe.data(), length)); !taken) {
      return std::unexpected(taken.error());
    }
  } else if (auto hashed = hasher.finish(); !hashed) {
    return std::unexpected(hashed.error());
  }
  for (;;) {
    const auto buffer = meter.buffer();
    const std::size_t asked = meter.room(buffer.size());
    const auto n = ::read(source, buffer.data(), asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (n == 0) return meter.size();
    const auto length = static_cast<std::size_t>(n);
    if (auto wrote = write_all(target, buffer.data(), length); !wrote) return std::unexpected(wrote.error());
    if (length >= kWriteBackFrom) start_write_back(target, meter.size(), length);
    if (auto taken = meter.take(buffer.first(length)); !taken) return std::unexpected(taken.error());
    if (length < asked && meter.size() >= expected_size) return meter.size();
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

// A directory a walk stands in: one it opened itself and closes, or an open root it borrows from its caller,
// which keeps that open for as long as the walk's result lives.
class StdFs::DirRef {
 public:
  DirRef() = default;
  explicit DirRef(FileHandle owned) : owned_(std::move(owned)), fd_(owned_.get()) {}
  static DirRef borrowed(int fd) {
    DirRef ref;
    ref.fd_ = fd;
    return ref;
  }
  int get() const { return fd_; }

 private:
  FileHandle owned_;
  int fd_ = -1;
};

int StdFs::clone_unless_known_unsupported(int out, int in, dev_t volume) {
  {
    std::scoped_lock lock(no_clone_mutex_);
    if (std::ranges::find(no_clone_volumes_, volume) != no_clone_volumes_.end()) return EOPNOTSUPP;
  }
  const int answer = calls_.clone_fd(out, in);
  if (volume_cannot_clone(answer)) {
    std::scoped_lock lock(no_clone_mutex_);
    if (std::ranges::find(no_clone_volumes_, volume) == no_clone_volumes_.end()) no_clone_volumes_.push_back(volume);
  }
  return answer;
}

int SysCalls::clone_fd(int target_fd, int source_fd) const {
  return ::ioctl(target_fd, FICLONE, source_fd) == 0 ? 0 : errno;
}

int SysCalls::rename_noreplace(int source_dir, const char* source_name, int target_dir, const char* target_name) const {
  return ::renameat2(source_dir, source_name, target_dir, target_name, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int SysCalls::fsync(int fd) const { return ::fsync(fd) == 0 ? 0 : errno; }

std::uint64_t SysCalls::kernel_copy_from() const { return kKernelCopyFrom; }

long SysCalls::copy_range(int source_fd, int target_fd, std::size_t length) const {
  const auto n = ::copy_file_range(source_fd, nullptr, target_fd, nullptr, length, 0);
  return n >= 0 ? static_cast<long>(n) : -errno;
}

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
  DirRef dir;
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
  FileHandle root{::open(located->canonical_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!root.valid()) return std::unexpected(errno_error(errno));
  return walk(DirRef{std::move(root)}, *located);
}

Result<StdFs::Parent> StdFs::walk(DirRef root, const Located& located) {
  Parent parent{std::move(root), ".", false};
  if (located.names.empty()) return parent;
  if (located.names.size() > 2) {
    auto all = descend_all(parent.dir.get(), located.names, located.names.size() - 1);
    if (!all) return std::unexpected(all.error());
    if (*all) {
      parent.dir = DirRef{std::move(**all)};
      parent.leaf = located.names.back();
      return parent;
    }
  }
  for (std::size_t i = 0; i + 1 < located.names.size(); ++i) {
    auto next = descend(parent.dir.get(), located.names[i]);
    if (!next) return std::unexpected(next.error());
    if (!*next) {
      parent.missing = true;
      return parent;
    }
    parent.dir = DirRef{std::move(**next)};
  }
  parent.leaf = located.names.back();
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
  FileHandle file{::openat(parent->dir.get(), name.c_str(), kNewFileFlags, kTempFileMode)};
  if (!file.valid()) return std::unexpected(errno_error(errno));
  return std::pair{std::move(path), WriteStream{std::move(file)}};
}

namespace {

// The regular file `leaf` in the open directory `dir` (none there when `missing`), opened for reading with its
// status in `st`. Looked at before it is opened, so that a device or socket at the name is never opened at all.
Result<FileHandle> open_source_at(int dir, const std::string& leaf, bool missing, struct ::stat& st) {
  if (missing) return std::unexpected(io_err(IoKind::NotFound));
  auto meta = meta_at(dir, leaf);
  if (!meta) return std::unexpected(meta.error());
  if (!*meta) return std::unexpected(io_err(IoKind::NotFound));
  if ((*meta)->kind == FsKind::Dir) return std::unexpected(io_err(IoKind::IsADirectory));
  if ((*meta)->kind != FsKind::File) return std::unexpected(io_err(IoKind::InvalidInput));
  FileHandle in{::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!in.valid()) return std::unexpected(errno_error(errno));
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_err(IoKind::InvalidInput));
  return in;
}

}  // namespace

// The open ends of a copy: the source for reading, the new target, and the directory that holds the target
// (to remove it again on failure).
struct StdFs::CopyEnds {
  // The source's root, which the walk to the target borrows when both lie under it; declared first, so it is
  // closed last.
  FileHandle root;
  Parent to;
  FileHandle in;
  FileHandle out;
  struct ::stat source_stat {};

  // The partial copy is ours; a failure to remove it cannot be reported better than the copy's own error.
  void remove_target() {
    out.reset();
    (void)::unlinkat(to.dir.get(), to.leaf.c_str(), 0);
  }
};

Result<StdFs::CopyEnds> StdFs::open_copy_ends(const stdfs::path& source, const stdfs::path& target,
                                              int target_flags, std::uint64_t max_bytes) const {
  auto from_at = locate(source);
  if (!from_at) return std::unexpected(from_at.error());
  CopyEnds ends;
  ends.root = FileHandle{::open(from_at->canonical_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!ends.root.valid()) return std::unexpected(errno_error(errno));
  auto from = walk(DirRef::borrowed(ends.root.get()), *from_at);
  if (!from) return std::unexpected(from.error());
  auto to_at = locate(target);
  if (!to_at) return std::unexpected(to_at.error());
  if (to_at->names.empty()) return std::unexpected(denied());
  // A copy within one root (a spool copy of a file beside it) walks both paths from the one open root.
  auto to = to_at->canonical_root == from_at->canonical_root ? walk(DirRef::borrowed(ends.root.get()), *to_at)
                                                             : open_parent(target, true);
  if (!to) return std::unexpected(to.error());
  auto in = open_source_at(from->dir.get(), from->leaf, from->missing, ends.source_stat);
  if (!in) return std::unexpected(in.error());
  ends.in = std::move(*in);
  // The bound on the open file's own size, before anything is made at the target.
  if (static_cast<std::uint64_t>(ends.source_stat.st_size) > max_bytes) return std::unexpected(SyncError::too_large());
  // Nothing may be at the target: O_EXCL refuses any entry there (also a link, dangling or not) with EEXIST.
  if (to->missing) return std::unexpected(io_err(IoKind::NotFound));

  ends.out = FileHandle{::openat(to->dir.get(), to->leaf.c_str(), target_flags, kNewFileMode)};
  if (!ends.out.valid()) return std::unexpected(errno_error(errno));
  ends.to = std::move(*to);
  return ends;
}

namespace {

// A clone is the same file under a second name: it keeps the source's times and permissions, unless the caller
// gave a time. Then the source's time is never set: until the caller's futimens, the new name has the time of
// its creation, never an old one that someone could take for stale.
Result<void> keep_clone_attributes(int out, const struct ::stat& st, std::optional<std::int64_t> modified_ms) {
  if (::fchmod(out, st.st_mode & 0777) != 0) return std::unexpected(errno_error(errno));
  if (!modified_ms) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return std::unexpected(errno_error(errno));
  }
  return {};
}

Result<void> stamp(int out, std::optional<std::int64_t> modified_ms) {
  if (!modified_ms) return {};
  const struct timespec times[2] = {{0, UTIME_OMIT}, timespec_of(*modified_ms)};
  if (::futimens(out, times) != 0) return std::unexpected(errno_error(errno));
  return {};
}

}  // namespace

Result<void> StdFs::clone_file(const stdfs::path& source, const stdfs::path& target,
                               std::optional<std::int64_t> modified_ms) {
  auto ends = open_copy_ends(source, target, kNewFileFlags, std::numeric_limits<std::uint64_t>::max());
  if (!ends) return std::unexpected(ends.error());
  const int in = ends->in.get();
  const int out = ends->out.get();

  auto filled = [&]() -> Result<void> {
    const int cloned = clone_unless_known_unsupported(out, in, ends->source_stat.st_dev);
    if (cloned == 0) {
      if (auto kept = keep_clone_attributes(out, ends->source_stat, modified_ms); !kept) return kept;
    } else if (clone_unsupported(cloned)) {
      if (auto copied = copy_bytes(in, out); !copied) return copied;
    } else {
      return std::unexpected(errno_error(cloned));
    }
    if (auto stamped = stamp(out, modified_ms); !stamped) return stamped;
    // Whoever stores a row naming the copy relies on its content surviving a crash.
    if (const int synced = calls_.fsync(out); synced != 0) return std::unexpected(errno_error(synced));
    return {};
  }();
  if (!filled) ends->remove_target();
  return filled;
}

Result<Measured> StdFs::copy_measured(const stdfs::path& source, const stdfs::path& target,
                                      std::optional<std::int64_t> modified_ms, std::uint64_t max_bytes) {
  auto copied = copy_and_measure_into(source, target, modified_ms, max_bytes, 0);
  if (!copied) return std::unexpected(copied.error());
  return copied->measured;
}

Result<MeasuredCopy> StdFs::copy_measured_deferred(const stdfs::path& source, const stdfs::path& target,
                                                   std::optional<std::int64_t> modified_ms, std::uint64_t max_bytes,
                                                   std::uint64_t unflushed_up_to) {
  return copy_and_measure_into(source, target, modified_ms, max_bytes, unflushed_up_to);
}

Result<MeasuredCopy> StdFs::copy_and_measure_into(const stdfs::path& source, const stdfs::path& target,
                                                  std::optional<std::int64_t> modified_ms, std::uint64_t max_bytes,
                                                  std::uint64_t unflushed_up_to) {
  auto ends = open_copy_ends(source, target, kNewReadWriteFileFlags, max_bytes);
  if (!ends) return std::unexpected(ends.error());
  const int in = ends->in.get();
  const int out = ends->out.get();

  CopyMeter meter(max_bytes);
  bool flushed = false;
  struct ::stat source_end {};
  auto filled = [&]() -> Result<void> {
    // Finished (or, on an early return, waited for) before the lambda returns: the copy is closed and removed
    // only after the hasher stopped reading it.
    PieceHasher hasher(meter, out);
    std::uint64_t size = 0;
    const int cloned = clone_unless_known_unsupported(out, in, ends->source_stat.st_dev);
    if (cloned == 0) {
      if (auto kept = keep_clone_attributes(out, ends->source_stat, modified_ms); !kept) return kept;
      // The clone shares the source's blocks; what it holds is known only by reading it.
      if (auto taken = meter.take_back(out, 0, 0, true); !taken) return taken;
      size = meter.size();
    } else if (clone_unsupported(cloned)) {
      const auto expected = static_cast<std::uint64_t>(ends->source_stat.st_size);
      auto copied = copy_and_measure(calls_, in, out, meter, hasher, expected);
      if (!copied) return std::unexpected(copied.error());
      size = *copied;
    } else {
      return std::unexpected(errno_error(cloned));
    }
    if (auto stamped = stamp(out, modified_ms); !stamped) return stamped;
    // The source as it is now that every byte was read: a write to it while it was copied shows here.
    struct ::stat end_stat {};
    if (::fstat(in, &end_stat) != 0) return std::unexpected(errno_error(errno));
    source_end = end_stat;
    // Whoever stores a row naming the copy relies on its content surviving a crash; a small copy may leave
    // that to the caller, who flushes it together with its new name. The hash of the last pieces runs meanwhile.
    if (size > unflushed_up_to) {
      if (const int synced = calls_.fsync(out); synced != 0) return std::unexpected(errno_error(synced));
      flushed = true;
    } else {
      // Under way while the caller writes its next copies, so that their flushes, later, share a commit.
      start_write_back(out, 0, 0);
    }
    return hasher.finish();
  }();
  if (!filled) {
    ends->remove_target();
    return std::unexpected(filled.error());
  }
  return MeasuredCopy{meter.result(), flushed, SourceStamp::of(std_meta(ends->source_stat)),
                      SourceStamp::of(std_meta(source_end))};
}

namespace {

FileIdentity identity_of(const struct ::stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), SourceStamp::of(std_meta(st))};
}

// A name that can stand alone in a directory: not empty, ".", "..", nor with a '/' or NUL in it.
Result<void> plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::unexpected(denied());
  if (name.find('/') != std::string_view::npos) return std::unexpected(denied());
  if (name.find('\0') != std::string_view::npos) return std::unexpected(io_err(IoKind::InvalidInput));
  return {};
}

// Whether a second name of the file `file` can be made in the directory `dir`: both on one mount (a link
// between two mounts of one file system fails as between two file systems). Where the kernel gives no mount
// id, one volume is taken for one mount.
bool one_mount(int file, int dir) {
  struct ::statx a {};
  struct ::statx b {};
  constexpr unsigned kWanted = STATX_INO | STATX_MNT_ID;
  if (::statx(file, "", AT_EMPTY_PATH, kWanted, &a) != 0 || ::statx(dir, "", AT_EMPTY_PATH, kWanted, &b) != 0) {
    return false;
  }
  if (a.stx_dev_major != b.stx_dev_major || a.stx_dev_minor != b.stx_dev_minor) return false;
  if ((a.stx_mask & STATX_MNT_ID) != 0 && (b.stx_mask & STATX_MNT_ID) != 0) return a.stx_mnt_id == b.stx_mnt_id;
  return true;
}

}  // namespace

Result<std::optional<MeasuredOriginal>> StdFs::measure_to_link(const stdfs::path& source, const stdfs::path& directory,
                                                                std::uint64_t max_bytes,
                                                                std::uint64_t unflushed_up_to) {
  auto from = open_parent(source, true);
  if (!from) return std::unexpected(from.error());
  struct ::stat start {};
  auto opened = open_source_at(from->dir.get(), from->leaf, from->missing, start);
  if (!opened) return std::unexpected(opened.error());
  FileHandle in = std::move(*opened);
  if (static_cast<std::uint64_t>(start.st_size) > max_bytes) return std::unexpected(SyncError::too_large());
  // The directory that would hold the second name; NotFound when it is not there yet.
  auto to = open_parent(directory / "x", true);
  if (!to) return std::unexpected(to.error());
  if (to->missing) return std::unexpected(io_err(IoKind::NotFound));
  if (!one_mount(in.get(), to->dir.get())) return std::optional<MeasuredOriginal>{};

  const bool flush = static_cast<std::uint64_t>(start.st_size) > unflushed_up_to;
  // Under way before the bytes are read: a large file's flush below, and a small one's by the caller with the
  // other files it takes in, find little left.
  start_write_back(in.get(), 0, 0);
  CopyMeter meter(max_bytes);
  if (auto taken = meter.take_back(in.get(), 0, 0, true); !taken) return std::unexpected(taken.error());
  if (flush) {
    if (const int synced = calls_.fsync(in.get()); synced != 0) return std::unexpected(errno_error(synced));
  }
  struct ::stat end {};
  if (::fstat(in.get(), &end) != 0) return std::unexpected(errno_error(errno));
  return std::optional<MeasuredOriginal>{MeasuredOriginal{meter.result(), flush, identity_of(start), identity_of(end)}};
}

Result<void> StdFs::link_into(const stdfs::path& source, const stdfs::path& directory, std::string_view name,
                              const FileIdentity& expected) {
  if (auto plain = plain_name(name); !plain) return plain;
  auto from = open_parent(source, true);
  if (!from) return std::unexpected(from.error());
  if (from->missing) return std::unexpected(io_err(IoKind::NotFound));
  auto to = open_parent(directory / name, true);
  if (!to) return std::unexpected(to.error());
  if (to->missing) return std::unexpected(io_err(IoKind::NotFound));
  // Without AT_SYMLINK_FOLLOW a link at the source's name is linked itself, and the check below refuses it.
  if (::linkat(from->dir.get(), from->leaf.c_str(), to->dir.get(), to->leaf.c_str(), 0) != 0) {
    if (errno == ENOENT) return std::unexpected(io_err(IoKind::NotFound));
    return std::unexpected(errno_error(errno));
  }
  struct ::stat st {};
  const bool same = ::fstatat(to->dir.get(), to->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                    identity_of(st) == expected;
  if (same) return {};
  // The name is ours, made just now; a failure to remove it leaves a name the spool's cleanup removes.
  (void)::unlinkat(to->dir.get(), to->leaf.c_str(), 0);
  return std::unexpected(io_err(IoKind::ResourceBusy));
}

Result<void> StdFs::sync_file(const stdfs::path& path) {
  auto parent = open_parent(path, true);
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return std::unexpected(io_err(IoKind::NotFound));
  FileHandle file{::openat(parent->dir.get(), parent->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!file.valid()) {
    if (errno == ENOENT) return std::unexpected(io_err(IoKind::NotFound));
    return std::unexpected(errno_error(errno));
  }
  struct ::stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_err(IoKind::InvalidInput));
  if (const int synced = calls_.fsync(file.get()); synced != 0) return std::unexpected(errno_error(synced));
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

Result<void> StdFs::rename_and_sync_dir(const stdfs::path& directory, std::string_view from_name,
                                        std::string_view to_name) {
  return rename_in_dir(directory, from_name, to_name, false);
}

Result<void> StdFs::rename_sync_file_and_dir(const stdfs::path& directory, std::string_view from_name,
                                             std::string_view to_name) {
  return rename_in_dir(directory, from_name, to_name, true);
}

Result<void> StdFs::rename_in_dir(const stdfs::path& directory, std::string_view from_name, std::string_view to_name,
                                  bool sync_file) {
  for (const auto name : {from_name, to_name}) {
    if (auto plain = plain_name(name); !plain) return plain;
  }
  auto parent = open_parent(directory / from_name, true);
  if (!parent) return std::unexpected(parent.error());
  if (parent->missing) return std::unexpected(io_err(IoKind::NotFound));
  auto meta = meta_at(parent->dir.get(), parent->leaf);
  if (!meta) return std::unexpected(meta.error());
  if (!*meta || (*meta)->kind != FsKind::File) return std::unexpected(io_err(IoKind::NotFound));
  const std::string to(to_name);
  if (::renameat(parent->dir.get(), parent->leaf.c_str(), parent->dir.get(), to.c_str()) != 0) {
    return std::unexpected(errno_error(errno));
  }
  if (sync_file) {
    // Opened by its new name in the directory the rename used, never through a link.
    FileHandle file{::openat(parent->dir.get(), to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file.valid()) return std::unexpected(errno_error(errno));
    if (const int synced = calls_.fsync(file.get()); synced != 0) return std::unexpected(errno_error(synced));
  }
  // The walk's handle only names the directory; flushing needs it opened for reading.
  FileHandle dir{::openat(parent->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dir.valid()) return std::unexpected(errno_error(errno));
  if (const int synced = calls_.fsync(dir.get()); synced != 0) return std::unexpected(errno_error(synced));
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
