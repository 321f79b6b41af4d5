#include "kestrove/fileprovider/writer/clone.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/unique_fd.h"

namespace kestrove::fileprovider::writer {

namespace {


FileFailure failed(std::string step, int error) { return {std::move(step), std::error_code(error, std::generic_category())}; }

std::string upper_uuid() {
  auto text = core::Id16::random(core::system_random()).to_uuid_text();
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Where the next range of data of `in` begins at or after its offset, with both offsets moved there (a hole
// is skipped, and stays one in `out`); none when only a hole is left, with `out` made as long as `in`.
// Where the file system cannot say, the data goes on where it is.
std::optional<off_t> skip_hole(int in, int out) {
  const off_t at = ::lseek(in, 0, SEEK_CUR);
  const off_t data = ::lseek(in, at, SEEK_DATA);
  if (data < 0 && errno == ENXIO) {
    struct stat st {};
    if (::fstat(in, &st) == 0 && st.st_size > ::lseek(out, 0, SEEK_CUR)) (void)::ftruncate(out, st.st_size);
    return std::nullopt;
  }
  if (data < 0 || data == at) {
    (void)::lseek(in, at, SEEK_SET);
    return at;
  }
  (void)::lseek(in, data, SEEK_SET);
  (void)::lseek(out, data, SEEK_SET);
  return data;
}

// Copies everything of `in` into `out`: copy_file_range over the ranges that hold data (holes stay holes), and
// plain reads and writes where the kernel refuses that between these two files.
int copy_all(int in, int out) {
  bool ranges = true;
  for (;;) {
    if (ranges) {
      const auto data = skip_hole(in, out);
      if (!data) return 0;
      const off_t hole = ::lseek(in, *data, SEEK_HOLE);
      (void)::lseek(in, *data, SEEK_SET);
      const std::size_t length =
          hole > *data ? std::min<std::size_t>(static_cast<std::size_t>(hole - *data), std::size_t{1} << 30)
                       : std::size_t{1} << 30;
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, length, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) return errno;
      ranges = false;
    }
    char buffer[1 << 16];
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
}

}  // namespace

Clone::Clone(std::filesystem::path directory, bool reflinked)
    : directory_(std::move(directory)), file_(directory_ / "inhoud"), reflinked_(reflinked), owned_(true) {}

Clone::Clone(Clone&& other) noexcept
    : directory_(std::move(other.directory_)),
      file_(std::move(other.file_)),
      reflinked_(other.reflinked_),
      owned_(std::exchange(other.owned_, false)) {}

Clone& Clone::operator=(Clone&& other) noexcept {
  if (this != &other) {
    remove();
    directory_ = std::move(other.directory_);
    file_ = std::move(other.file_);
    reflinked_ = other.reflinked_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Clone::~Clone() { remove(); }

void Clone::remove() {
  if (!owned_) return;
  owned_ = false;
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

namespace {

// Copies the regular file `in` (opened from `source`, whose status is `st`) into the new file `target`: a second
// name of it where asked and possible, a reflink where allowed and possible, else a copy; the copy keeps the
// source's modification time. Whether it shares the source's blocks.
std::expected<bool, FileFailure> copy_into(const std::filesystem::path& source, int in, const struct stat& st,
                                           const std::filesystem::path& target, Clone::Mode mode) {
  // A second name of the source where both are on one file system (checked against the descriptor opened
  // before: a source replaced meanwhile is copied instead).
  if (mode == Clone::Mode::LinkOrCopy && ::link(source.c_str(), target.c_str()) == 0) {
    struct stat linked {};
    if (::stat(target.c_str(), &linked) == 0 && linked.st_dev == st.st_dev && linked.st_ino == st.st_ino) {
      return true;
    }
    (void)::unlink(target.c_str());
  }
  core::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return std::unexpected(failed("make clone file", errno));
  bool reflinked = false;
  if (mode != Clone::Mode::CopyOnly && ::ioctl(out.get(), FICLONE, in) == 0) {
    reflinked = true;
  } else if (int copied = copy_all(in, out.get()); copied != 0) {
    return std::unexpected(failed("copy", copied));
  }
  // The copy keeps when its content was last changed: that, not the hand-over, is the item's time.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return std::unexpected(failed("keep modification time", errno));
  if (int closed = out.close(); closed != 0) return std::unexpected(failed("close clone file", closed));
  return reflinked;
}

std::expected<core::UniqueFd, FileFailure> open_source(const std::filesystem::path& source, struct stat& st) {
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return std::unexpected(failed("open source", errno));
  if (::fstat(in.get(), &st) != 0) return std::unexpected(failed("stat source", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(failed("source is no file", EINVAL));
  return in;
}

}  // namespace

std::expected<Clone, FileFailure> Clone::folder(const std::filesystem::path& temp_dir) {
  auto directory = temp_dir / ("kloon-" + upper_uuid());
  std::error_code made;
  std::filesystem::create_directories(temp_dir, made);
  if (made) return std::unexpected(FileFailure{"make temporary directory", made});
  if (::mkdir(directory.c_str(), 0700) != 0) return std::unexpected(failed("make clone directory", errno));
  return Clone(directory, false);
}

std::expected<Clone, FileFailure> Clone::make(const std::filesystem::path& source,
                                              const std::filesystem::path& temp_dir, Mode mode) {
  struct stat st {};
  auto in = open_source(source, st);
  if (!in) return std::unexpected(in.error());
  // From here on the directory goes again on every failure.
  auto clone = folder(temp_dir);
  if (!clone) return std::unexpected(clone.error());
  auto copied = copy_into(source, in->get(), st, clone->file_, mode);
  if (!copied) return std::unexpected(copied.error());
  clone->reflinked_ = *copied;
  return clone;
}

std::expected<std::filesystem::path, FileFailure> Clone::add(const std::filesystem::path& source,
                                                             const std::string& name, Mode mode) const {
  if (!owned_ || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(failed("clone name", EINVAL));
  }
  struct stat st {};
  auto in = open_source(source, st);
  if (!in) return std::unexpected(in.error());
  auto target = directory_ / name;
  if (auto copied = copy_into(source, in->get(), st, target, mode); !copied) {
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    return std::unexpected(copied.error());
  }
  return target;
}

}  // namespace kestrove::fileprovider::writer
