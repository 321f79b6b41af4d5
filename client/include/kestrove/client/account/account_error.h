// The kind of an account-flow failure (login, enrolment, password change, recovery, web hand-over): fifteen
// stable kinds that the layers above branch on and turn into their own errors, with their Dutch texts. Three
// kinds carry a text (the server's error code, or a fixed lower-case code word), one a number of seconds.
//
// The kind numbers are stable: the layers above store and compare them. The client error that explains a
// failure in detail is made from a kind by ClientError::from (client_error.h); classify goes the other way.
// Plain owned data; copy freely, share between threads as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kestrove::client {
class ClientError;
}  // namespace kestrove::client

namespace kestrove::client::account {

// The fewest characters (Unicode scalar values) a new password has.
inline constexpr std::size_t kMinPasswordChars = 10;
// What a refusal with "too_many_attempts" makes the user wait; the server's own hint is not read.
inline constexpr std::uint64_t kRateLimitSeconds = 900;

// The code words of Protocol and ProfileStorage that the login raises.
namespace code {
inline constexpr std::string_view kServerUrl = "server_url";
inline constexpr std::string_view kKdfUnreadable = "kdf_unreadable";
inline constexpr std::string_view kKdfUnusable = "kdf_unusable";
inline constexpr std::string_view kKdfChanged = "kdf_changed";
inline constexpr std::string_view kSecretUnopened = "secret_unopened";
inline constexpr std::string_view kKeysMismatch = "keys_mismatch";
inline constexpr std::string_view kSessionOtherAccount = "session_other_account";
inline constexpr std::string_view kWebauthnAnswer = "webauthn_answer";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kNeedsConfirmation = "needs_confirmation";
inline constexpr std::string_view kKeyChanged = "key_changed";
inline constexpr std::string_view kIntegrity = "integrity";
inline constexpr std::string_view kProfileDamaged = "profile_damaged";
inline constexpr std::string_view kProfileIo = "profile_io";
}  // namespace code

struct AccountError {
  enum class Kind : std::uint8_t {
    Offline = 0,
    ServerRefused = 1,  // code: the server's error code
    WrongPassword = 2,
    WrongCode = 3,
    RateLimited = 4,  // seconds: the wait
    DeviceRefused = 5,
    OtherAccount = 6,
    OldPasswordNeeded = 7,
    PasswordTooShort = 8,
    InvalidInvitation = 9,
    EnrollmentDone = 10,
    WrongRecoveryCode = 11,
    SessionExpired = 12,
    Protocol = 13,        // code: a code word such as "kdf_unusable"
    ProfileStorage = 14,  // code: "profile_damaged" or "profile_io"
  };

  // Invariant: `code` is empty unless the kind is ServerRefused, Protocol or ProfileStorage; `seconds` is 0
  // unless it is RateLimited.
  Kind kind = Kind::Offline;
  std::string code;
  std::uint64_t seconds = 0;

  static AccountError of(Kind kind) { return AccountError{kind, {}, 0}; }
  static AccountError server_refused(std::string code) { return AccountError{Kind::ServerRefused, std::move(code), 0}; }
  static AccountError rate_limited(std::uint64_t seconds) { return AccountError{Kind::RateLimited, {}, seconds}; }
  static AccountError protocol(std::string_view word) { return AccountError{Kind::Protocol, std::string(word), 0}; }
  static AccountError profile_storage(std::string_view word) {
    return AccountError{Kind::ProfileStorage, std::string(word), 0};
  }

  // The kind of a client error: user text is Protocol "refused"; wrong password is WrongPassword; a damaged
  // profile is ProfileStorage "profile_damaged"; an untrusted key Protocol "needs_confirmation"; a changed
  // contact key Protocol "key_changed"; integrity Protocol "integrity"; no connection Offline; a server error
  // with the code "too_many_attempts" (byte for byte) RateLimited with 900 seconds, with any other code
  // ServerRefused with that code.
  static AccountError classify(const ClientError& error);

  // The Dutch text of the kind, with its payload.
  std::string message() const;

  // The client error that explains this kind in detail (a Failure's cause), case by case; never fails.
  ClientError to_client_error() const;

  friend bool operator==(const AccountError&, const AccountError&) = default;
};

}  // namespace kestrove::client::account
