#include "account/open_cores.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrove::coreapi::account {

namespace {

int open_lock_file(const std::filesystem::path& db_path) {
  int fd = -1;
  do {
    fd = ::open(open_cores_lock_file(db_path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int lock(int fd, int operation) {
  int result = -1;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

std::filesystem::path open_cores_lock_file(const std::filesystem::path& db_path) {
  std::filesystem::path file = db_path;
  file += ".lock";
  return file;
}

DbLock::~DbLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file releases its lock
}

std::expected<DbLock, CoreError> hold_open(const std::filesystem::path& db_path) {
  const int fd = open_lock_file(db_path);
  if (fd < 0) return std::unexpected(CoreError::storage("io"));
  DbLock held(fd);
  if (lock(fd, LOCK_SH) != 0) return std::unexpected(CoreError::storage("io"));
  return held;
}

std::expected<std::optional<DbLock>, CoreError> lock_out_open_cores(const std::filesystem::path& db_path) {
  const int fd = open_lock_file(db_path);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;  // no folder, so no database and no core on it
    return std::unexpected(CoreError::storage("io"));
  }
  DbLock held(fd);
  if (lock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(CoreError::busy(0));
    return std::unexpected(CoreError::storage("io"));
  }
  return std::optional<DbLock>(std::move(held));
}

}  // namespace kestrove::coreapi::account
