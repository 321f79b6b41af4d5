// CoreError: the core's refusal of a call, as the application side holds it. Every throwing operation of the
// bindings ends with one of these for a refusal by the core (and with a BindingError for a fault of the bindings
// themselves). 43 cases; six carry a small payload: a number of seconds or changes, a fingerprint, a short code
// text of the core. It holds no user text: the application words each case itself. describe() is for log lines.
//
// The value of each case is its wire tag (1 to 43), fixed by the core; never renumber. A plain value that owns
// its strings: copy it freely and send it between threads. Equal when the case and the payload are equal; hashable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrove::kern::error {

class CoreError {
 public:
  enum class Kind : std::int32_t {
    Offline = 1,            // no connection to the server
    Unavailable = 2,        // the server cannot serve the request now
    NotLoggedIn = 3,        // there is no valid login
    WrongPassword = 4,      // the password is wrong
    WrongCode = 5,          // a one-time, mail or recovery code is wrong
    RateLimited = 6,        // too many attempts (payload: seconds to wait)
    DeviceRevoked = 7,      // this device has been signed off
    OtherAccount = 8,       // the device is in use by another account
    OldPasswordNeeded = 9,  // the previous password is needed to open the data on this device
    PasswordTooShort = 10,  // the new password is too short
    InvalidInvitation = 11, // the invitation no longer works
    NeedsConfirmation = 12, // a contact's key must be confirmed (payload: fingerprint, changed)
    Blocked = 13,           // the folder or action is blocked (payload: the core's reason text)
    ReadOnly = 14,          // the folder may only be viewed
    QuotaFull = 15,         // the account's storage is full
    Busy = 16,              // the core is busy (payload: local changes still waiting to be sent)
    NotFound = 17,          // the item or folder does not exist
    InvalidName = 18,       // the name cannot be stored
    TooLarge = 19,          // the file is too large
    Corrupt = 20,           // the content is damaged
    AnchorExpired = 21,     // the change anchor is no longer valid
    Cancelled = 22,         // the work was stopped on request
    Storage = 23,           // local storage failed (payload: the core's short code text)
    Internal = 24,          // an unexpected failure (payload: the core's short code text)
    EnrollmentSpent = 25,   // the enrolment was already completed
    StepUpRequired = 26,    // the user must confirm their identity first
    WrongKek = 27,          // the key-encryption key is wrong
    NotShareable = 28,      // the folder cannot be shared before it is made shareable
    NotOwner = 29,          // only the owner may do this
    NotMember = 30,         // the person has no access to the folder
    AlreadyMember = 31,     // the person already has access
    UnknownContact = 32,    // no account has this address
    ShareWithSelf = 33,     // a folder cannot be shared with oneself
    OwnerCannotLeave = 34,  // the owner cannot leave their own folder
    NotEditor = 35,         // only a member who may edit can become owner
    AppKeysActive = 36,     // apps are still linked to the folder
    MemberDeleted = 37,     // a member's account has been deleted
    InvalidExpiry = 38,     // the chosen expiry is not allowed
    ThisDevice = 39,        // the action would apply to this device itself
    RepairNeeded = 40,      // the folder must be repaired first
    RecoveryRefused = 41,   // the recovery was refused
    WebAccessOff = 42,      // web access is off for the account
    WebUnavailable = 43,    // web access is not available
  };
  static constexpr std::int32_t kFirstTag = 1;
  static constexpr std::int32_t kLastTag = 43;

  // The payloads of the six cases that carry one, fields in wire order.
  struct RateLimited {
    std::uint64_t retry_after_s = 0;
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
  };
  struct NeedsConfirmation {
    std::string fingerprint;
    bool changed = false;  // the key differs from the one known before
    friend bool operator==(const NeedsConfirmation&, const NeedsConfirmation&) = default;
  };
  struct Blocked {
    std::string reason;
    friend bool operator==(const Blocked&, const Blocked&) = default;
  };
  struct Busy {
    std::uint64_t pending = 0;
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  struct Storage {
    std::string kind;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct Internal {
    std::string kind;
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

  Kind kind() const { return kind_; }
  std::int32_t tag() const { return static_cast<std::int32_t>(kind_); }
  // True for the six cases with a payload.
  static bool has_payload(Kind kind);
  // The case's name as the core's interface spells it ("RateLimited").
  static std::string_view kind_name(Kind kind);

  const Payload& payload() const { return payload_; }
  // The payload when it is of type T, else nullptr.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }

  // The full rendering for a log line: qualified type, case and labelled payload, e.g.
  // kestrove::kern::error::CoreError::RateLimited(retry_after_s: 900). Never a user text.
  std::string describe() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  // Invariant: payload_ holds the payload type of kind_ (monostate for the 37 cases without one).
  Kind kind_;
  Payload payload_;
};

}  // namespace kestrove::kern::error

template <>
struct std::hash<kestrove::kern::error::CoreError> {
  std::size_t operator()(const kestrove::kern::error::CoreError& error) const noexcept;
};
