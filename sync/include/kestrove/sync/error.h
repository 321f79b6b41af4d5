// SyncError: the one error of the sync layer. Every store, table, file, spool and engine operation returns it;
// the C boundary maps each case on its own, so the case numbers and the Dutch user texts are fixed.
// Lower errors become a SyncError in exactly one function per source type (below). The Storage and Io cases keep
// the kind of the failure beside their text (database code, I/O kind) through every conversion, so that code
// branches on the kind; the text is for people. A SyncError is a plain value: it owns its texts, copies deeply,
// and may be sent between threads.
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
#include "kestrove/core/local_failure.h"
#include "kestrove/sync/model/status.h"
#include "kestrove/sync/store/db_error.h"

namespace kestrove::sync {

// The kinds of local I/O failure live in core, beside the local-failure kind every layer's error carries.
using core::io_kind_name;
using core::io_kind_of_errno;
using core::IoKind;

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
  // `database_code`: the SQLite result code when the state database failed, else 0.
  static SyncError storage(std::string message, int database_code = 0);
  static SyncError io(std::string message, IoKind kind);
  static SyncError cancelled();

  // What a Storage error is about, for the code above that must tell them apart (the text is for people):
  // the local state (every Storage error not made below), a lost spool copy, content still in its source unit on
  // the server, or a damaged or altered profile.
  enum class StorageArea : std::uint8_t { LocalState = 0, SpoolMissing = 1, ContentAtSource = 2, ProfileDamaged = 3 };
  // Storage errors of the areas other than the local state, each with its fixed text.
  static SyncError spool_missing();
  static SyncError content_at_source();
  static SyncError profile_damaged();

  // Storage error "De lokale toestand is niet te lezen of te schrijven (<detail>)."
  static SyncError storage_kind(std::string_view detail, int database_code = 0);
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
  // A local failure that crossed another layer with its text: Storage or Io of its kind, the text unchanged.
  static SyncError from_local(std::string message, const core::LocalFailure& failure);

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
  // The kind of an Io error (Other in every other case).
  IoKind io_error_kind() const { return io_kind_; }
  // The SQLite result code of a Storage error from the state database (0 in every other case).
  int database_code() const { return database_code_; }
  // The area of a Storage error (LocalState in every other case).
  StorageArea storage_area() const { return storage_area_; }
  // The local failure a Storage or Io error stands for, to cross a layer that does not know SyncError; every
  // other case crosses as a plain Storage failure.
  core::LocalFailure local_failure() const;

  // True for a Storage error from an SQLite failure of kind NotADatabase or DatabaseCorrupt.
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
  IoKind io_kind_ = IoKind::Other;
  int database_code_ = 0;
  StorageArea storage_area_ = StorageArea::LocalState;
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
