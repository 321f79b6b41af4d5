#include "kestrove/sync/fs/local_fs.h"

#include <cerrno>

#include <unistd.h>

namespace kestrove::sync::fs {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileHandle::reset() {
  // A failed close of a descriptor we only read, or that was already synced, loses nothing; the streams that
  // must know a write reached the disk call sync() first.
  if (fd_ >= 0) (void)::close(std::exchange(fd_, -1));
}

Result<std::size_t> ReadStream::read(std::span<std::uint8_t> out) {
  const auto n = ::read(file_.get(), out.data(), out.size());
  if (n < 0) return std::unexpected(SyncError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

Result<void> WriteStream::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SyncError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(SyncError::io_kind(IoKind::WriteZero));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> WriteStream::sync() {
  if (::fsync(file_.get()) != 0) return std::unexpected(SyncError::from_errno(errno));
  return {};
}

}  // namespace kestrove::sync::fs
