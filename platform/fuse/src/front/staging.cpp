/*
 * Makes the files that new content is written to, and judges whether they have room to grow.
 * Staging::make creates a uniquely named file and can fill it through copy_data; in_place_of opens
 * an existing one. Either discard or the destructor unlinks the path, unless taken or in_place is
 * set, and the descriptor stays open until the destructor. The room checks compare sizes and
 * reserve nothing.
 */
#include "front/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace kestrove::platform::fuse {
namespace {

// Copies the ranges of `in` that hold data (SEEK_DATA, SEEK_HOLE) to the same offsets of `out`, then sets
// `out` to `in`'s size: holes stay holes, and nothing beyond what `in` holds is copied. 0 or the errno.
int copy_data(int in, int out) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return errno;
  off_t at = 0;
  while (at < st.st_size) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      return errno;
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return errno;
    hole = std::min(hole, st.st_size);
    // copy_file_range moves both offsets on by what it copied, so a short copy or an EINTR resumes
    // where it stopped.
    for (off_t from = data, to = data; from < hole;) {
      const ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<std::size_t>(hole - from), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;  // the file got shorter meanwhile
    }
    at = hole;
  }
  return ::ftruncate(out, st.st_size) == 0 ? 0 : errno;
}

}  // namespace

std::expected<std::shared_ptr<Staging>, int> Staging::make(const std::filesystem::path& dir, provider::NodeId node,
                                                          const std::optional<std::filesystem::path>& from) {
  auto staged = std::make_shared<Staging>();
  std::string pattern = (dir / ("fuse-" + std::to_string(node) + "-XXXXXX")).string();
  staged->fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (staged->fd < 0) return std::unexpected(errno);
  staged->path = pattern;
  if (from) {
    const int in = ::open(from->c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(errno);
    const int e = copy_data(in, staged->fd);
    ::close(in);
    // Returning drops the only reference, so the destructor closes and unlinks the partly filled
    // copy.
    if (e != 0) return std::unexpected(e);
  }
  return staged;
}

std::expected<std::shared_ptr<Staging>, int> Staging::in_place_of(const std::filesystem::path& content) {
  auto staged = std::make_shared<Staging>();
  staged->fd = ::open(content.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (staged->fd < 0) return std::unexpected(errno);
  staged->path = content;
  staged->in_place = true;
  return staged;
}

int room_for(int fd, off_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (size <= st.st_size) return 0;
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return 0;  // nothing known: the write itself says
  const auto free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  return static_cast<unsigned long long>(size - st.st_size) > free_bytes ? ENOSPC : 0;
}

int room_for_write(int fd, off_t offset, std::size_t length) {
  struct stat st {};
  // With a 10-byte file, a write at offset 10 passes here; 5 bytes at offset 50 ask room_for about
  // size 55, so the 40-byte hole counts too.
  if (::fstat(fd, &st) != 0 || offset <= st.st_size) return 0;
  return room_for(fd, offset + static_cast<off_t>(length));
}

void Staging::discard() {
  // The exchange lets only the first caller unlink, and leaves taken set so the destructor does
  // not unlink the path again.
  if (!taken.exchange(true) && !in_place) ::unlink(path.c_str());
}

Staging::~Staging() {
  if (!taken && !in_place) ::unlink(path.c_str());
  if (fd >= 0) ::close(fd);
}

}  // namespace kestrove::platform::fuse
