// How a server call fails. Every call of the server client ends in its reply record or in one ApiFailure:
// the server's chain moved on (ChainConflict), the server refused or answered with a non-2xx status (Server),
// or the request did not complete or its reply could not be read (Connection). The layers above convert it
// once into their own error (ClientError::from, SyncError::from_api).
// Plain values; copy and share freely.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrove/core/chain_anchor.h"
#include "kestrove/core/local_failure.h"

namespace kestrove::client::api {

// The texts of ApiFailure::Connection. Lower case: the user reads them after "Geen verbinding met de server: ".
inline constexpr std::string_view kTimedOut = "de server antwoordde niet op tijd";
inline constexpr std::string_view kConnectFailed = "kon geen verbinding maken";
inline constexpr std::string_view kRequestFailed = "het verzoek mislukte";
inline constexpr std::string_view kUnreadableReply = "onleesbaar antwoord van de server";
// The message of ApiFailure::invalid_text().
inline constexpr std::string_view kInvalidUtf8 = "Een opgegeven tekst bevat tekens die geen geldige UTF-8 zijn.";

class ApiFailure {
 public:
  // The server refused a chain change because the folder's chain has moved on; `head` is its current head.
  struct ChainConflict {
    core::ChainAnchor head;
    friend bool operator==(const ChainConflict&, const ChainConflict&) = default;
  };
  // The server refused the request, or answered with a non-2xx status. `code` is for code to branch on,
  // `message` is Dutch and for the user. `local` is set only on a local failure that travels the server-call
  // path in this case (the session layer's "keystore" failure): what failed, for the layers above to keep.
  struct Server {
    std::string code;
    std::string message;
    std::optional<std::string> reason;
    std::uint16_t status = 0;
    std::optional<core::LocalFailure> local;
    friend bool operator==(const Server&, const Server&) = default;
  };
  // The request did not complete, or its reply was unreadable. `text` is one of the kText… constants.
  struct Connection {
    std::string text;
    friend bool operator==(const Connection&, const Connection&) = default;
  };

  enum class Kind : std::uint8_t { ChainConflict, Server, Connection };

  ApiFailure(ChainConflict failure) : value_(std::move(failure)) {}  // NOLINT: a case is a failure
  ApiFailure(Server failure) : value_(std::move(failure)) {}         // NOLINT
  ApiFailure(Connection failure) : value_(std::move(failure)) {}     // NOLINT

  static ApiFailure connection(std::string_view text) { return Connection{std::string(text)}; }
  static ApiFailure unreadable() { return connection(kUnreadableReply); }
  // What an operation answers, without sending anything, when a text it was given to send is not UTF-8 (an
  // e-mail address, a name, a code): the request the server would have refused as malformed.
  static ApiFailure invalid_text() { return Server{"invalid_text", std::string(kInvalidUtf8), {}, 400}; }
  // What an operation answers that this client object, or an older server, cannot perform.
  static ApiFailure unsupported() { return Server{"not_supported", "Dit kan via deze verbinding niet.", {}, 501}; }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The case's fields, or nullptr when the failure is another case.
  const ChainConflict* chain_conflict() const { return std::get_if<ChainConflict>(&value_); }
  const Server* server() const { return std::get_if<Server>(&value_); }
  const Connection* connection_failure() const { return std::get_if<Connection>(&value_); }
  const std::variant<ChainConflict, Server, Connection>& value() const { return value_; }

  // For logs and test output; never holds a secret (failures carry no request data). The server's texts in it
  // pass through io::sanitize, as every server text shown to a person does.
  std::string describe() const;

  friend bool operator==(const ApiFailure&, const ApiFailure&) = default;

 private:
  // Invariant: the variant's index equals the Kind value.
  std::variant<ChainConflict, Server, Connection> value_;
};

template <class T>
using ApiResult = std::expected<T, ApiFailure>;

// The same as ApiFailure::unsupported().
inline ApiFailure not_supported() { return ApiFailure::unsupported(); }

// The failure for a non-2xx status whose reply carried no readable error body: a fixed code and Dutch text per
// status (401, 404, 500, 502 to 504, anything else), `reason` none, `status` the given status.
ApiFailure status_failure(std::uint16_t status);

// True exactly for the codes of refusals that are worth trying again later: "internal", "unavailable",
// "too_many_attempts" (whole text, case-sensitive).
bool is_transient_code(std::string_view code);

// The kinds of transport failure that the user is told apart.
enum class TransportError : std::uint8_t {
  TimedOut,      // the whole-request, connect or between-reads limit ran out
  NotConnected,  // no connection (TCP or TLS) was established
  Other,         // anything else: the connection broke, the URL was refused, …
};

// ApiFailure::Connection with the text of the transport error's kind; the error's own detail is not kept.
ApiFailure connection(TransportError error);

}  // namespace kestrove::client::api

namespace kestrove::client {
using api::ApiFailure;
using api::ApiResult;
}  // namespace kestrove::client
