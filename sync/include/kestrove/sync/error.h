// SyncError: the one error of the sync layer. Every store, table, file, spool and engine operation returns it;
// the C boundary maps each case on its own, so the case numbers and the Dutch user texts are fixed.
// Lower errors become a SyncError in exactly one function per source type (below). A SyncError is a plain
// value: it owns its texts, copies deeply, and may be sent between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrove/client/api/failure.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/model/status.h"
#include "kestrove/sync/store/db_error.h"

namespace kestrove::sync {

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
IoKind io_kind_of_errno(int error_number);

class SyncError {
 public:
  // The position of each case is fixed: the C boundary maps by it.
  enum class Kind : std::uint8_t {
    Offline = 0,
    Api = 1,
    Crypto = 2,
    Tamper = 3,
    Corrupt = 4,
    KeyChanged = 5,
    OwnKeyChanged = 6,
    NeedsOwnerConfirmation = 7,
    ReadOnly = 8,
    QuotaFull = 9,
    RotationRequired = 10,
    Unavailable = 11,
    Busy = 12,
    Blocked = 13,
    AnchorExpired = 14,
    NotFound = 15,
    TooLarge = 16,
    InvalidName = 17,
    Storage = 18,
    Io = 19,
    Cancelled = 20,
  };

  // One factory per case, with that case's payload.
  static SyncError offline(std::string message);
  static SyncError api(std::string code, std::string message);
  static SyncError crypto(std::string message);
  static SyncError tamper(model::Tamper report);
  static SyncError corrupt(const core::Id16& unit, const core::Id16& node, std::uint64_t version);
  static SyncError key_changed(const core::Id16& user_id);
  static SyncError own_key_changed();
  static SyncError needs_owner_confirmation(std::string fingerprint, const core::Id16& unit, const core::Id16& user_id);
  static SyncError read_only(const core::Id16& unit);
  static SyncError quota_full(const core::Id16& unit);
  static SyncError rotation_required(const core::Id16& unit);
  static SyncError unavailable(const core::Id16& unit);
  static SyncError busy(const core::Id16& unit);
  static SyncError blocked(const core::Id16& unit);
  static SyncError anchor_expired();
  static SyncError not_found();
  static SyncError too_large();
  static SyncError invalid_name(std::string message);
  static SyncError storage(std::string message);
  static SyncError io(std::string message);
  static SyncError cancelled();

  // Storage error "De lokale toestand is niet te lezen of te schrijven (<detail>)."
  static SyncError storage_kind(std::string_view detail);
  // Io error "Een lokaal bestand kon niet gelezen of geschreven worden (<kind name>)."
  static SyncError io_kind(IoKind kind);

  // The one conversion per lower error type.
  static SyncError from_errno(int error_number);
  static SyncError from_error_code(const std::error_code& error);
  static SyncError from_db(const store::DbError& error);
  static SyncError from_crypto(const core::CryptoError& error);
  // `unit` scopes the unit-bound refusals (read-only, quota, rotation); without it they stay Api errors.
  static SyncError from_api(const client::ApiFailure& failure, const std::optional<core::Id16>& unit = std::nullopt);
  static SyncError from_client(const client::ClientError& error, const std::optional<core::Id16>& unit = std::nullopt);

  Kind kind() const { return kind_; }
  // What the user reads.
  std::string message() const;

  // Payload fields; each is empty (or all zero) in the cases that do not carry it.
  const std::string& text() const { return text_; }  // the message of Offline, Api, Crypto, InvalidName, Storage, Io
  const std::string& code() const { return code_; }  // the server code of Api
  const std::string& fingerprint() const { return fingerprint_; }
  const core::Id16& unit() const { return unit_; }
  const core::Id16& node() const { return node_; }
  const core::Id16& user_id() const { return user_id_; }
  std::uint64_t version() const { return version_; }
  const std::optional<model::Tamper>& tamper_report() const { return tamper_; }

  // True for a Storage error wrapping an SQLite failure of kind NotADatabase or DatabaseCorrupt.
  bool is_damaged_database() const;

  bool operator==(const SyncError&) const = default;

 private:
  explicit SyncError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string code_;
  std::string fingerprint_;
  core::Id16 unit_;
  core::Id16 node_;
  core::Id16 user_id_;
  std::uint64_t version_ = 0;
  std::optional<model::Tamper> tamper_;
};

template <class T>
using Result = std::expected<T, SyncError>;

namespace error {
// The SyncError for a server error code; codes compare byte for byte. `unit` scopes the unit-bound refusals.
SyncError from_code(std::string_view code, std::string message, const std::optional<core::Id16>& unit);
// The detail text of a database failure, e.g. "sqlite DatabaseBusy, code 5".
std::string db_detail(const store::DbError& error);
}  // namespace error

}  // namespace kestrove::sync
