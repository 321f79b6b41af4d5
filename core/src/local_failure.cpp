/*
 * Maps errno values to the platform-neutral IoKind and gives each kind a fixed text name.
 * io_kind_of_errno searches a constant table, and io_kind_name indexes a second one by the enum's
 * numeric value. Both are plain lookups without shared mutable state, so they can be called in any
 * order and from any thread.
 */
#include "kestrove/core/local_failure.h"

#include <array>
#include <cerrno>
#include <cstddef>

namespace kestrove::core {
namespace {

struct ErrnoKind {
  int error_number;
  IoKind kind;
};

// Several errno values may share a kind, as EPERM and EACCES do, so the mapping cannot be
// reversed. On Linux EWOULDBLOCK equals EAGAIN and ENOTSUP equals EOPNOTSUPP, so those aliases are
// covered too.
constexpr ErrnoKind kErrnoKinds[] = {
    {ENOENT, IoKind::NotFound},
    {EPERM, IoKind::PermissionDenied},
    {EACCES, IoKind::PermissionDenied},
    {EEXIST, IoKind::AlreadyExists},
    {EINTR, IoKind::Interrupted},
    {EIO, IoKind::InputOutputError},
    {E2BIG, IoKind::ArgumentListTooLong},
    {EDEADLK, IoKind::Deadlock},
    {ENOMEM, IoKind::OutOfMemory},
    {EBUSY, IoKind::ResourceBusy},
    {EXDEV, IoKind::CrossesDevices},
    {ENOTDIR, IoKind::NotADirectory},
    {EISDIR, IoKind::IsADirectory},
    {EINVAL, IoKind::InvalidInput},
    {ENFILE, IoKind::TooManyOpenFiles},
    {EMFILE, IoKind::TooManyOpenFiles},
    {ETXTBSY, IoKind::ExecutableFileBusy},
    {EFBIG, IoKind::FileTooLarge},
    {ENOSPC, IoKind::StorageFull},
    {ESPIPE, IoKind::NotSeekable},
    {EROFS, IoKind::ReadOnlyFilesystem},
    {EMLINK, IoKind::TooManyLinks},
    {EPIPE, IoKind::BrokenPipe},
    {EAGAIN, IoKind::WouldBlock},
    {EINPROGRESS, IoKind::InProgress},
    {EADDRINUSE, IoKind::AddrInUse},
    {EADDRNOTAVAIL, IoKind::AddrNotAvailable},
    {ENETDOWN, IoKind::NetworkDown},
    {ENETUNREACH, IoKind::NetworkUnreachable},
    {ECONNABORTED, IoKind::ConnectionAborted},
    {ECONNRESET, IoKind::ConnectionReset},
    {ENOTCONN, IoKind::NotConnected},
    {ETIMEDOUT, IoKind::TimedOut},
    {ECONNREFUSED, IoKind::ConnectionRefused},
    {ELOOP, IoKind::FilesystemLoop},
    {ENAMETOOLONG, IoKind::InvalidFilename},
    {EHOSTUNREACH, IoKind::HostUnreachable},
    {ENOTEMPTY, IoKind::DirectoryNotEmpty},
    {EDQUOT, IoKind::QuotaExceeded},
    {ESTALE, IoKind::StaleNetworkFileHandle},
    {ENOSYS, IoKind::Unsupported},
    {EOPNOTSUPP, IoKind::Unsupported},
};

}  // namespace

std::string_view io_kind_name(IoKind kind) {
  // Names must stand in the order of the enumerators, because the position is the key. The size
  // comes from Uncategorized, which therefore has to stay the last enumerator. A name too many
  // fails to compile, but one too few leaves an empty string at the end.
  static constexpr std::array<std::string_view, static_cast<std::size_t>(IoKind::Uncategorized) + 1> kNames = {
      "NotFound",
      "PermissionDenied",
      "AlreadyExists",
      "Interrupted",
      "InputOutputError",
      "ArgumentListTooLong",
      "Deadlock",
      "OutOfMemory",
      "ResourceBusy",
      "CrossesDevices",
      "NotADirectory",
      "IsADirectory",
      "InvalidInput",
      "TooManyOpenFiles",
      "ExecutableFileBusy",
      "FileTooLarge",
      "StorageFull",
      "NotSeekable",
      "ReadOnlyFilesystem",
      "TooManyLinks",
      "BrokenPipe",
      "WouldBlock",
      "InProgress",
      "AddrInUse",
      "AddrNotAvailable",
      "NetworkDown",
      "NetworkUnreachable",
      "ConnectionAborted",
      "ConnectionReset",
      "NotConnected",
      "TimedOut",
      "ConnectionRefused",
      "FilesystemLoop",
      "InvalidFilename",
      "HostUnreachable",
      "DirectoryNotEmpty",
      "QuotaExceeded",
      "StaleNetworkFileHandle",
      "Unsupported",
      "InvalidData",
      "WriteZero",
      "UnexpectedEof",
      "Other",
      "Uncategorized",
  };
  // at() throws std::out_of_range for a value cast from outside the enum, where operator[] would
  // read past the table.
  return kNames.at(static_cast<std::size_t>(kind));
}

IoKind io_kind_of_errno(int error_number) {
  for (const auto& entry : kErrnoKinds) {
    if (entry.error_number == error_number) return entry.kind;
  }
  // An unlisted number, 0 included, ends here rather than as an error. Kinds without a table row,
  // such as InvalidData or UnexpectedEof, never come from this function.
  return IoKind::Uncategorized;
}

}  // namespace kestrove::core
