#include "kestrove/sync/fs/local_fs.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/core/crypto/blake3.h"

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

namespace {

// The process's umask without changing it (umask(2) can only be read by setting it, which races other threads'
// file creation).
mode_t current_umask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  mode_t mask = 022;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

}  // namespace

Result<void> WriteStream::widen_mode() {
  static const mode_t mask = current_umask();
  if (::fchmod(file_.get(), 0666 & ~mask) != 0) return std::unexpected(SyncError::from_errno(errno));
  return {};
}

Result<void> WriteStream::start_flush() { return start_flush(0, 0); }

Result<void> WriteStream::start_flush(std::uint64_t offset, std::uint64_t length) {
  if (::sync_file_range(file_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) ==
      0) {
    return {};
  }
  const int error = errno;
  // A volume that does not start write-back this way (or a call cut short) leaves it all to sync().
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EINTR) return {};
  return std::unexpected(SyncError::from_errno(error));
}

namespace {

// Renames a regular file within `directory` (NotFound when none is there), flushes it under its new name when
// asked, then flushes the directory.
Result<void> rename_file_and_sync(LocalFs& fs, const std::filesystem::path& directory, std::string_view from_name,
                                  std::string_view to_name, bool sync_the_file) {
  const auto from = directory / from_name;
  auto meta = fs.metadata(from);
  if (!meta) return std::unexpected(meta.error());
  if (!*meta || (*meta)->kind != FsKind::File) return std::unexpected(SyncError::io_kind(IoKind::NotFound));
  const auto to = directory / to_name;
  if (auto renamed = fs.rename(from, to); !renamed) return renamed;
  if (sync_the_file) {
    if (auto synced = fs.sync_file(to); !synced) return synced;
  }
  return fs.sync_dir(directory);
}

}  // namespace

Result<void> LocalFs::rename_and_sync_dir(const std::filesystem::path& directory, std::string_view from_name,
                                          std::string_view to_name) {
  return rename_file_and_sync(*this, directory, from_name, to_name, false);
}

Result<void> LocalFs::rename_sync_file_and_dir(const std::filesystem::path& directory, std::string_view from_name,
                                               std::string_view to_name) {
  return rename_file_and_sync(*this, directory, from_name, to_name, true);
}

Result<std::optional<MeasuredOriginal>> LocalFs::measure_to_link(const std::filesystem::path& /*source*/,
                                                                 const std::filesystem::path& /*directory*/,
                                                                 std::uint64_t /*max_bytes*/,
                                                                 std::uint64_t /*unflushed_up_to*/) {
  return std::optional<MeasuredOriginal>{};
}

Result<void> LocalFs::link_into(const std::filesystem::path& /*source*/, const std::filesystem::path& /*directory*/,
                                std::string_view /*name*/, const FileIdentity& /*expected*/) {
  return std::unexpected(SyncError::io_kind(IoKind::Unsupported));
}

Result<MeasuredCopy> LocalFs::copy_measured_deferred(const std::filesystem::path& source,
                                                     const std::filesystem::path& target,
                                                     std::optional<std::int64_t> modified_ms, std::uint64_t max_bytes,
                                                     std::uint64_t /*unflushed_up_to*/) {
  auto before = metadata(source);
  if (!before) return std::unexpected(before.error());
  if (!*before) return std::unexpected(SyncError::io_kind(IoKind::NotFound));
  auto measured = copy_measured(source, target, modified_ms, max_bytes);
  if (!measured) return std::unexpected(measured.error());
  MeasuredCopy copy{*measured, true, SourceStamp::of(**before), std::nullopt};
  auto after = metadata(source);
  if (after && *after) copy.source_at_end = SourceStamp::of(**after);
  return copy;
}

Result<Measured> LocalFs::copy_measured(const std::filesystem::path& source, const std::filesystem::path& target,
                                        std::optional<std::int64_t> modified_ms, std::uint64_t max_bytes) {
  // The bound by the source's size first, so that an oversized file is never copied at all.
  auto meta = metadata(source);
  if (!meta) return std::unexpected(meta.error());
  if (*meta && (*meta)->kind == FsKind::File && (*meta)->size > max_bytes) {
    return std::unexpected(SyncError::too_large());
  }
  if (auto cloned = clone_file(source, target, modified_ms); !cloned) return std::unexpected(cloned.error());
  auto measured = [&]() -> Result<Measured> {
    auto stream = open_read(target);
    if (!stream) return std::unexpected(stream.error());
    core::crypto::Blake3Hasher hasher;
    std::vector<std::uint8_t> buffer(kMeasureBufferBytes);
    Measured out;
    for (;;) {
      auto n = stream->read(buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      hasher.update(std::span<const std::uint8_t>(buffer.data(), *n));
      out.size += *n;
      if (out.size > max_bytes) return std::unexpected(SyncError::too_large());
    }
    out.content_hash = hasher.finalize();
    return out;
  }();
  // The copy is ours; a failed removal cannot be reported better than the measurement's own error.
  if (!measured) (void)remove_file(target);
  return measured;
}

}  // namespace kestrove::sync::fs
