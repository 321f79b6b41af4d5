// The one error of the client layer: the profile, unlocking, pins and contacts, the event stream, the folder
// tree and chain loader and the folder actions all return a ClientError. A value holds either a finished Dutch
// text for the user (User, Integrity) or a small structured case that the layers above map to their own errors.
//
// A lower error becomes a ClientError in exactly one place per source type: ClientError::from(CryptoError) and
// ClientError::from(ApiFailure); the account flows above make theirs with AccountError::to_client_error.
// Every user text of this layer is fixed in client_error.cpp.
// A ClientError is plain owned data and holds nothing secret; copy it freely, share it between threads as a value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrove/client/api/failure.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/local_failure.h"

namespace kestrove::client {

// Which refusal of the folder actions a user text is (chain/refusal.h holds the texts). The numbers are stable:
// the core maps them one to one.
enum class Refusal : std::uint8_t {
  NotShareable = 0,
  OwnerOnly = 1,
  NotMember = 2,
  AlreadyMember = 3,
  NoAccount = 4,
  ShareWithSelf = 5,
  OwnerNotRemovable = 6,
  EditorOnly = 7,
  AppKeysFirst = 8,
  DeletedMemberFirst = 9,
  BadExpiry = 10,
  PasswordTooShort = 11,
  NoSuchItem = 12,
  LogOutInstead = 13,
  None = 255,
};

class ClientError {
 public:
  // The eight cases, in this order; Kind values follow the order of the alternatives of Case.
  enum class Kind : std::uint8_t {
    User = 0,
    WrongPassword = 1,
    ProfileDamaged = 2,
    NeedsConfirmation = 3,
    KeyChanged = 4,
    Integrity = 5,
    Offline = 6,
    Server = 7,
  };

  // A refusal or failure already worded for the user; shown exactly as built. `io` is set when it is the failure
  // of a local file or system call (the profile, its lock): its kind. `refusal` is set where a folder action
  // refuses: which refusal it is, so that no layer above has to read the text.
  struct User {
    std::string text;
    std::optional<core::IoKind> io;
    Refusal refusal = Refusal::None;
    // Set where this account turns out to be no member of the unit any more: the unit pauses as unavailable.
    bool lost_membership = false;
    friend bool operator==(const User&, const User&) = default;
  };
  // The key derived from the password does not unwrap the account secret.
  struct WrongPassword {
    friend bool operator==(const WrongPassword&, const WrongPassword&) = default;
  };
  // The profile file or its sealed part cannot be read back.
  struct ProfileDamaged {
    friend bool operator==(const ProfileDamaged&, const ProfileDamaged&) = default;
  };
  // A key must first be confirmed by the user comparing `fingerprint`. `changed`: it differs from an earlier pin.
  struct NeedsConfirmation {
    std::string fingerprint;
    std::optional<std::string> unit_name;
    core::Id16 user_id;
    bool changed = false;
    friend bool operator==(const NeedsConfirmation&, const NeedsConfirmation&) = default;
  };
  // A contact's pinned keys no longer match the server's; `email` as recorded with the pin.
  struct KeyChanged {
    std::optional<std::string> email;
    core::Id16 user_id;
    friend bool operator==(const KeyChanged&, const KeyChanged&) = default;
  };
  // What a failed check of a unit's chain stands for, as the check that found it knows it.
  enum class Breach : std::uint8_t {
    Other = 0,
    // The chain lacks or changes a head this account accepted before.
    Rollback = 1,
    // A head that `user_id` published (or this account's own checkpoint) does not lie on the chain.
    Fork = 2,
  };
  // A check on server data or a cryptographic check failed; the text says what, `breach` what kind of breach of a
  // unit's chain it is (Other for every failure that is neither a rollback nor a fork).
  struct Integrity {
    std::string text;
    Breach breach = Breach::Other;
    // Fork: the user whose head contradicts the chain.
    core::Id16 user_id{};
    friend bool operator==(const Integrity&, const Integrity&) = default;
  };
  // The server cannot be reached; `reason` is the server client's lower-case reason.
  struct Offline {
    std::string reason;
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  // The server refused with an error code; `message` is what to show (sanitised when displayed). `local`: the
  // failure is a local one that came the server-call path (see ApiFailure::Server), of that kind.
  struct Server {
    std::string code;
    std::string message;
    std::optional<core::LocalFailure> local;
    friend bool operator==(const Server&, const Server&) = default;
  };

  using Case =
      std::variant<User, WrongPassword, ProfileDamaged, NeedsConfirmation, KeyChanged, Integrity, Offline, Server>;

  static ClientError user(std::string text) { return ClientError{User{std::move(text)}}; }
  // A refusal of the folder actions: its text and its kind.
  static ClientError refused(Refusal kind, std::string text) {
    return ClientError{User{std::move(text), std::nullopt, kind}};
  }
  // This account is no member of the unit any more; `text` says so.
  static ClientError lost_membership(std::string text) {
    return ClientError{User{std::move(text), std::nullopt, Refusal::None, true}};
  }
  // A user text that reports a failing local file or system call of kind `kind`.
  static ClientError local_io(std::string text, core::IoKind kind) { return ClientError{User{std::move(text), kind}}; }
  static ClientError integrity(std::string text) { return ClientError{Integrity{std::move(text)}}; }
  // An integrity failure that is a rollback, or a fork at a head of `user_id`.
  static ClientError rollback(std::string text) { return ClientError{Integrity{std::move(text), Breach::Rollback}}; }
  static ClientError fork(std::string text, core::Id16 user_id) {
    return ClientError{Integrity{std::move(text), Breach::Fork, user_id}};
  }
  static ClientError wrong_password() { return ClientError{WrongPassword{}}; }
  static ClientError profile_damaged() { return ClientError{ProfileDamaged{}}; }
  static ClientError needs_confirmation(std::string fingerprint, std::optional<std::string> unit_name,
                                        core::Id16 user_id, bool changed);
  static ClientError key_changed(std::optional<std::string> email, core::Id16 user_id);
  static ClientError offline(std::string reason) { return ClientError{Offline{std::move(reason)}}; }
  static ClientError server(std::string code, std::string message) {
    return ClientError{Server{std::move(code), std::move(message)}};
  }

  // Integrity with "Cryptografische controle mislukt: {}." around the crypto error's own text.
  static ClientError from(const core::CryptoError& error);
  // A chain conflict is Server "chain_conflict" (the head is dropped); a refusal is Server with the same code and
  // the message, followed by " (reden: …)" when the server gave a reason; a connection failure is Offline.
  static ClientError from(const api::ApiFailure& failure);

  Kind kind() const { return static_cast<Kind>(case_.index()); }
  // The case itself, for std::visit.
  const Case& as_variant() const { return case_; }
  // The case's payload when the error is of case T, else nullptr.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&case_);
  }

  // A NeedsConfirmation without a unit name gets `name` (which may itself be none); one that already names a
  // unit keeps it; every other case is returned unchanged.
  [[nodiscard]] ClientError with_unit_name(std::optional<std::string> name) const&;
  [[nodiscard]] ClientError with_unit_name(std::optional<std::string> name) &&;

  // What the user reads.
  std::string message() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  explicit ClientError(Case value) : case_(std::move(value)) {}

  Case case_;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

namespace error {

// "De sleutel van {} is veranderd. …" for `name`; the sync layer words its own key-changed error with it.
std::string key_changed_message(std::string_view name);

}  // namespace error
}  // namespace kestrove::client
