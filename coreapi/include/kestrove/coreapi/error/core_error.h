// CoreError: the one error of the core API. Every operation of the core API that can fail ends with one, and the
// C surface carries it across as an encoded value. It holds no user text: a case and, for six cases, a small
// machine-readable payload (short lower-case codes, a number of seconds, a fingerprint). The application side
// words each case itself.
//
// A lower error becomes a CoreError in exactly one function per source type: from_code (a server error code),
// from(AccountError), from(ClientError), from(SyncError). They decide by the kinds the lower errors carry, never by
// their texts, and cannot fail.
//
// The case numbers are the wire tags (1 to 43) and never change. A CoreError is a plain value that owns its
// strings; copy it freely and send it between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrove::sync {
class SyncError;
}  // namespace kestrove::sync
namespace kestrove::client {
class ClientError;
}  // namespace kestrove::client
namespace kestrove::client::account {
struct AccountError;
}  // namespace kestrove::client::account

namespace kestrove::coreapi::error {

class CoreError {
 public:
  // The value of each case is its wire tag.
  enum class Kind : std::int32_t {
    Offline = 1,
    Unavailable = 2,
    NotLoggedIn = 3,
    WrongPassword = 4,
    WrongCode = 5,
    RateLimited = 6,
    DeviceRevoked = 7,
    OtherAccount = 8,
    OldPasswordNeeded = 9,
    PasswordTooShort = 10,
    InvalidInvitation = 11,
    NeedsConfirmation = 12,
    Blocked = 13,
    ReadOnly = 14,
    QuotaFull = 15,
    Busy = 16,
    NotFound = 17,
    InvalidName = 18,
    TooLarge = 19,
    Corrupt = 20,
    AnchorExpired = 21,
    Cancelled = 22,
    Storage = 23,
    Internal = 24,
    EnrollmentSpent = 25,
    StepUpRequired = 26,
    WrongKek = 27,
    NotShareable = 28,
    NotOwner = 29,
    NotMember = 30,
    AlreadyMember = 31,
    UnknownContact = 32,
    ShareWithSelf = 33,
    OwnerCannotLeave = 34,
    NotEditor = 35,
    AppKeysActive = 36,
    MemberDeleted = 37,
    InvalidExpiry = 38,
    ThisDevice = 39,
    RepairNeeded = 40,
    RecoveryRefused = 41,
    WebAccessOff = 42,
    WebUnavailable = 43,
  };
  static constexpr std::int32_t kFirstTag = 1;
  static constexpr std::int32_t kLastTag = 43;

  // The payloads of the six cases that carry one, fields in their wire order.
  struct RateLimited {
    std::uint64_t retry_after_s = 0;  // the seconds to wait
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
  };
  struct NeedsConfirmation {
    std::string fingerprint;  // of the key to confirm
    bool changed = false;     // it differs from an earlier pin
    friend bool operator==(const NeedsConfirmation&, const NeedsConfirmation&) = default;
  };
  struct Blocked {
    std::string reason;  // "rotation_required", "tamper", "key_changed", …
    friend bool operator==(const Blocked&, const Blocked&) = default;
  };
  struct Busy {
    std::uint64_t pending = 0;  // operations still waiting to be sent; 0 when the obstacle is not counted
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  struct Storage {
    std::string kind;  // "local_state", "io", "spool_missing", "in_source", "profile", "path"
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct Internal {
    std::string kind;  // "server", "crypto", "protocol", "refused", "callback", …
    friend bool operator==(const Internal&, const Internal&) = default;
  };
  using Payload = std::variant<std::monostate, RateLimited, NeedsConfirmation, Blocked, Busy, Storage, Internal>;

  // A case without payload. Requires: `kind` is not one of the six cases with a payload.
  static CoreError of(Kind kind);
  static CoreError rate_limited(std::uint64_t retry_after_s);
  static CoreError needs_confirmation(std::string fingerprint, bool changed);
  static CoreError blocked(std::string reason);
  static CoreError busy(std::uint64_t pending);
  static CoreError storage(std::string kind);
  static CoreError internal(std::string kind);

  // The case for a server error code; the comparison is exact and case-sensitive.
  static CoreError from_code(std::string_view code);
  // The one conversion per lower error type.
  static CoreError from(const client::account::AccountError& error);
  static CoreError from(const client::ClientError& error);
  static CoreError from(const sync::SyncError& error);

  Kind kind() const { return kind_; }
  std::int32_t tag() const { return static_cast<std::int32_t>(kind_); }
  // The case's name in lower case with words joined by "_" ("rate_limited"); for diagnostic events only.
  std::string_view code_text() const { return code_text(kind_); }
  static std::string_view code_text(Kind kind);
  // True for the six cases with a payload.
  static bool has_payload(Kind kind);

  const Payload& payload() const { return payload_; }
  // The payload when it is of type T, else nullptr.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  // Invariant: payload_ holds the payload type of kind_ (monostate for the 37 cases without one).
  Kind kind_;
  Payload payload_;
};

}  // namespace kestrove::coreapi::error

namespace kestrove::coreapi {
using error::CoreError;
}  // namespace kestrove::coreapi
