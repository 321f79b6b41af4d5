/*
 * Opens the lock file beside the database and tries, without waiting, to take a `flock` on it; the
 * shared and exclusive entry points pass only a different operation to one helper.
 */
#include "lock/db_lock.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kestrove/core/unique_fd.h"

namespace kestrove::coreapi::lock {
namespace {

// `make` comes from the callers because DbLock's constructor is private, and their lambdas have
// access to it.
std::expected<DbLock, DbLock::Failure> take(const std::filesystem::path& db_path, int operation,
                                            DbLock (*make)(int)) {
  const auto path = lock_path(db_path);
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(DbLock::Failure::Io);
  int result = 0;
  do {
    result = ::flock(fd.get(), operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(errno == EWOULDBLOCK ? DbLock::Failure::Busy : DbLock::Failure::Io);
  // Ownership passes to the DbLock here; on the earlier returns `fd` closes the descriptor itself.
  return make(fd.release());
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

}  // namespace kestrove::coreapi::lock
