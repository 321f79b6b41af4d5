// What kind of local failure an error stands for, as it crosses the layers beside its user text: a failing file
// or system call (its I/O kind) or a failing local store (its database code). Each layer's error keeps one of
// these so that code above branches on the kind and never reads the text. Plain values; copy and share freely.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrove::core {

// Kinds of local I/O failure; the name of each is part of a user text.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Interrupted,
  InputOutputError,
  ArgumentListTooLong,
  Deadlock,
  OutOfMemory,
  ResourceBusy,
  CrossesDevices,
  NotADirectory,
  IsADirectory,
  InvalidInput,
  TooManyOpenFiles,
  ExecutableFileBusy,
  FileTooLarge,
  StorageFull,
  NotSeekable,
  ReadOnlyFilesystem,
  TooManyLinks,
  BrokenPipe,
  WouldBlock,
  InProgress,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  NetworkUnreachable,
  ConnectionAborted,
  ConnectionReset,
  NotConnected,
  TimedOut,
  ConnectionRefused,
  FilesystemLoop,
  InvalidFilename,
  HostUnreachable,
  DirectoryNotEmpty,
  QuotaExceeded,
  StaleNetworkFileHandle,
  Unsupported,
  // Only from failures that are no operating-system error.
  InvalidData,
  WriteZero,
  UnexpectedEof,
  Other,
  Uncategorized,
};

std::string_view io_kind_name(IoKind kind);
// The kind of an operating-system error number; Uncategorized for a number without one.
IoKind io_kind_of_errno(int error_number);

// The kind of a local failure: the local state could not be read or written (Storage, with the SQLite result
// code when the state database failed), or a local file or system call failed (Io, with its kind).
struct LocalFailure {
  enum class Kind : std::uint8_t { Storage = 0, Io = 1 };

  Kind kind = Kind::Storage;
  // Io only; Other in the Storage case.
  IoKind io = IoKind::Other;
  // Storage only: the (extended) SQLite result code of a failing database call; 0 for any other storage failure.
  int database_code = 0;

  static constexpr LocalFailure storage(int database_code = 0) { return {Kind::Storage, IoKind::Other, database_code}; }
  static constexpr LocalFailure of_io(IoKind io_kind) { return {Kind::Io, io_kind, 0}; }

  friend bool operator==(const LocalFailure&, const LocalFailure&) = default;
};

}  // namespace kestrove::core
