// Api: the client of the server's JSON interface, one object per server. It holds the checked base URL, one
// request client whose connections all its calls reuse, and the current access token. Every operation sends
// exactly one request; retrying is for the callers.
//
// Shared by reference between threads: calls run concurrently; the token cell's mutex is held only while the
// token is copied or replaced, never across a network wait, so a call uses the token it copied at its start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrove/client/api/failure.h"
#include "kestrove/client/api/http_client.h"
#include "kestrove/core/json.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {
class CancelFlag;
}  // namespace kestrove::core

namespace kestrove::client::api {

inline constexpr std::string_view kRefreshPath = "/api/v1/auth/refresh";

// The reply of the refresh request: both tokens, in wiping storage.
struct TokenPair {
  core::SecretBuffer access_token;
  core::SecretBuffer refresh_token;
};

// Where a refresh hands its new pair before the Api adopts the new access token: the caller keeps it (the account
// flows save it in the profile). `sent` is the refresh token the pair replaces, retired at the server by then.
// The sink's error is the refresh's.
using TokenSink = std::function<ClientResult<void>(const TokenPair& pair, const core::SecretBuffer& sent)>;

inline constexpr std::string_view kInvalidUrl = "Het serveradres is geen geldige URL.";
inline constexpr std::string_view kHttpsOnly =
    "Het serveradres moet met https:// beginnen (http:// alleen naar de eigen machine).";

// Checks a server base URL and returns the form every request URL starts with: the text as given, without
// its trailing "/" characters. Accepts https to any host and http only to localhost, 127.0.0.1 and [::1].
// Refuses, with kInvalidUrl, what is no absolute URL and a URL with a query, a fragment or user
// information: requests append their path to this text and carry the bearer token, so such a base would send
// the token to another resource than the one the user named.
[[nodiscard]] ClientResult<std::string> check_server_url(std::string_view text);

// A non-2xx reply becomes its ApiFailure (the error body read as far as it arrived; an unreadable one counts as
// none); a transfer that ended before the reply headers becomes the connection failure of its kind; a 2xx
// reply is passed on untouched.
[[nodiscard]] ApiResult<HttpReply> check(HttpReply reply);

struct ApiOptions {
  ClientSettings client = request_client_settings();
  std::size_t max_json_reply = kMaxJsonReply;
};

// Token handling as the layers above reach it, through an Api or through the profile wrapper that adds
// storing the pair. Operations in this order.
class TokenApi {
 public:
  virtual ~TokenApi() = default;
  // A raised `stop` (may be null) ends the request early, as a connection failure.
  [[nodiscard]] virtual ClientResult<std::optional<TokenPair>> refresh_with_token(
      const core::SecretBuffer& refresh_token, const core::CancelFlag* stop = nullptr) = 0;
  virtual void set_access_token(std::string_view token) = 0;
  virtual std::optional<core::SecretBuffer> access_token() const = 0;
};

class Api final : public TokenApi {
 public:
  using Options = ApiOptions;

  // Checks the URL and builds the request client. On failure the token is dropped (wiped) and the
  // ClientError returned: the URL's user text, or Offline with "kon geen HTTP-client maken".
  [[nodiscard]] static ClientResult<Api> create(std::string_view server_url,
                                                std::optional<core::SecretBuffer> access_token = std::nullopt,
                                                Options options = ApiOptions{});
  [[nodiscard]] static ClientResult<Api> create(std::string_view server_url, Options options) {
    return create(server_url, std::nullopt, std::move(options));
  }

  Api(Api&&) noexcept = default;
  Api& operator=(Api&&) noexcept = default;
  ~Api() override;

  const std::string& server_url() const { return state_->server_url; }

  // A copy of the current access token, taken under the cell's mutex.
  std::optional<core::SecretBuffer> token() const;
  std::optional<core::SecretBuffer> access_token() const override { return token(); }
  // Replaces the token (the old one is wiped) under the mutex.
  void store_token(std::optional<core::SecretBuffer> token);
  void set_access_token(std::string_view token) override;

  // One JSON exchange with this Api's token: the reply body read as a record by `read`
  // (JsonResult<T>(const JsonDocument&, const nlohmann::json&)) under `options` (its budget, and the keys whose
  // values are secrets); an unreadable body is ApiFailure::unreadable(). Without a body the request has none
  // and no content type. A body with a text that is not UTF-8 is not sent: ApiFailure::invalid_text().
  template <class Read>
  [[nodiscard]] auto call(Method method, std::string_view path, const std::optional<nlohmann::json>& body, Read read,
                          const core::JsonReadOptions& options = {})
      -> ApiResult<typename decltype(read(std::declval<const core::JsonDocument&>(),
                                          std::declval<const nlohmann::json&>()))::value_type> {
    std::optional<core::SecretBuffer> text;
    if (body) {
      auto written = body_text(*body);
      if (!written) return std::unexpected(std::move(written.error()));
      text = std::move(*written);
    }
    return read_reply(call_document(method, path, text ? &*text : nullptr, options), read);
  }
  // The same with a body already written as JSON text (one that carries secrets, built in wiping storage).
  template <class Read>
  [[nodiscard]] auto call(Method method, std::string_view path, const core::SecretBuffer& body, Read read,
                          const core::JsonReadOptions& options = {})
      -> ApiResult<typename decltype(read(std::declval<const core::JsonDocument&>(),
                                          std::declval<const nlohmann::json&>()))::value_type> {
    return read_reply(call_document(method, path, &body, options), read);
  }

  // The first half of `call` without a request body, for a caller that reads the reply elsewhere (on another
  // thread): the reply's JSON text as it arrived, complete and within the budget of `options`, not yet parsed;
  // read it with parse_json under the same options. An announced length gets its whole room at once
  // (HttpRequest::reserve_whole_body).
  [[nodiscard]] ApiResult<core::SecretBuffer> fetch_text(Method method, std::string_view path,
                                                         const core::JsonReadOptions& options = {}) const;

  // The exchange for endpoints whose reply carries nothing the caller needs: the body is always JSON ("{}" when
  // none is given) and a 2xx reply succeeds whatever its body.
  [[nodiscard]] ApiResult<void> call_empty(Method method, std::string_view path,
                                           const std::optional<nlohmann::json>& body = std::nullopt);
  [[nodiscard]] ApiResult<void> call_empty(Method method, std::string_view path, const core::SecretBuffer& body);

  // The raw exchange for endpoints that read their replies themselves: the request as built from this Api's URL
  // and token, after `check`.
  [[nodiscard]] ApiResult<HttpReply> send(Method method, std::string_view path,
                                          std::optional<std::span<const std::uint8_t>> json_body,
                                          std::size_t success_body_limit) const;

  // One JSON exchange without this Api's token (the refresh request sends its own secrets in the body).
  // A raised `stop` (may be null) ends the exchange early, as a connection failure.
  [[nodiscard]] ApiResult<core::JsonDocument> send_json_untokened(Method method, std::string_view path,
                                                                  std::span<const std::uint8_t> json_body,
                                                                  const core::JsonReadOptions& options = {},
                                                                  const core::CancelFlag* stop = nullptr) const;

  // The compact text of a request body, in wiping storage; ApiFailure::invalid_text() when a string or key
  // in it is not UTF-8 (such a body cannot be written as JSON).
  [[nodiscard]] static ApiResult<core::SecretBuffer> body_text(const nlohmann::json& body);

  const HttpClient& client() const { return state_->client; }

  // Sends the refresh request with `refresh_token` and, on success, adopts the new access token and returns
  // the pair (storing it is the caller's). None when the server no longer accepts the refresh token (code
  // "unauthorized"); any other failure converted with ClientError::from.
  [[nodiscard]] ClientResult<std::optional<TokenPair>> refresh_with_token(
      const core::SecretBuffer& refresh_token, const core::CancelFlag* stop = nullptr) override;

  // Sends the refresh request with `refresh_token`; on success hands the pair to `sink`, then adopts the new
  // access token, whatever the sink answered (the old pair is spent either way). True when refreshed and the
  // sink took the pair; false when the server no longer accepts the refresh token (code "unauthorized"); any
  // other failure converted with ClientError::from, or the sink's error. A raised `stop` ends the request.
  [[nodiscard]] ClientResult<bool> refresh_into(const core::SecretBuffer& refresh_token, const TokenSink& sink,
                                                const core::CancelFlag* stop = nullptr);

 private:
  struct State {
    std::string server_url;
    HttpClient client;
    std::size_t max_json_reply;
    mutable std::mutex token_mutex;
    // Guarded by token_mutex.
    std::optional<core::SecretBuffer> token;
  };
  explicit Api(std::unique_ptr<State> state) : state_(std::move(state)) {}

  // The most reply text read for a record read with `options`.
  std::size_t reply_limit(const core::JsonReadOptions& options) const;

  // The refresh exchange itself.
  [[nodiscard]] ApiResult<TokenPair> request_refresh(const core::SecretBuffer& refresh_token,
                                                     const core::CancelFlag* stop = nullptr) const;

  // Requires: `body`, when set, outlives the call.
  [[nodiscard]] ApiResult<core::JsonDocument> call_document(Method method, std::string_view path,
                                                            const core::SecretBuffer* body,
                                                            const core::JsonReadOptions& options) const;

  template <class Read>
  static auto read_reply(ApiResult<core::JsonDocument> document, Read read)
      -> ApiResult<typename decltype(read(std::declval<const core::JsonDocument&>(),
                                          std::declval<const nlohmann::json&>()))::value_type> {
    if (!document) return std::unexpected(std::move(document.error()));
    auto record = read(*document, document->root());
    if (!record) return std::unexpected(ApiFailure::unreadable());
    return std::move(*record);
  }

  // Invariant: never null except in a moved-from Api.
  std::unique_ptr<State> state_;
};

}  // namespace kestrove::client::api
