#include "lock/db_lock.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrove::coreapi::lock {
namespace {

std::expected<DbLock, DbLock::Failure> take(const std::filesystem::path& db_path, int operation,
                                            DbLock (*make)(int)) {
  const auto path = lock_path(db_path);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(DbLock::Failure::Io);
  int result = 0;
  do {
    result = ::flock(fd, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return std::unexpected(busy ? DbLock::Failure::Busy : DbLock::Failure::Io);
  }
  return make(fd);
}

}  // namespace

std::filesystem::path lock_path(const std::filesystem::path& db_path) {
  std::filesystem::path path = db_path;
  path += ".lock";
  return path;
}

std::expected<DbLock, DbLock::Failure> DbLock::shared(const std::filesystem::path& db_path) {
  return take(db_path, LOCK_SH, [](int fd) { return DbLock(fd); });
}

std::expected<DbLock, DbLock::Failure> DbLock::exclusive(const std::filesystem::path& db_path) {
  return take(db_path, LOCK_EX, [](int fd) { return DbLock(fd); });
}

DbLock::DbLock(DbLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DbLock& DbLock::operator=(DbLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock.
DbLock::~DbLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrove::coreapi::lock
