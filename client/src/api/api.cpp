/*
 * Checks a server's base URL and sends the API's requests to it. Api::create accepts only a
 * checked URL, and each call appends its path to that text, adds the bearer token unless it is the
 * untokened call, and passes the reply through one check that splits success from failure. The
 * calls differ in what they do with a success: parse it, return its text, drop it or hand over the
 * whole reply. The token is the state that changes between calls; it sits behind a mutex and each
 * request works on its own clone.
 */
#include "kestrove/client/api/api.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sodium.h>

#include "kestrove/client/api/error_body.h"

namespace kestrove::client::api {
namespace {

// Frees the curl handle on each of the early returns in check_server_url.
struct FreeUrl {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Strings from curl_url_get belong to the caller and must go back through curl_free, not delete.
struct FreeText {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, FreeText>;

// None when curl reports no such part or fails to give it; a part that is present but empty comes
// back as an empty string.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlText text(raw);
  return std::string(text.get());
}

// Changes ASCII letters only, whatever the locale: 'A' (65) plus 32 is 'a' (97), other bytes stay.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// The scheme of an absolute URL: a letter, then letters, digits, "+", "-", ".", up to the first ":".
std::optional<std::string> scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = text.substr(0, colon);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return lower(scheme);
}

bool is_local_host(std::string_view host) {
  if (lower(host) == "localhost" || host == "127.0.0.1") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    // Compares the parsed 16 bytes, so "[::1]" and "[0:0:0:0:0:0:0:1]" both match.
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1 && std::memcmp(&address, &in6addr_loopback, 16) == 0;
  }
  return false;
}

// The authority of "scheme://authority/…": where user information would stand.
std::string_view authority_of(std::string_view text) {
  const auto start = text.find("://");
  if (start == std::string_view::npos) return {};
  const auto rest = text.substr(start + 3);
  return rest.substr(0, rest.find('/'));
}

}  // namespace

// Returns the text as given, without its trailing slashes, or a user error: kHttpsOnly for a wrong
// scheme or http to a host that is not local, kInvalidUrl for the rest.
ClientResult<std::string> check_server_url(std::string_view text) {
  const auto invalid = [] { return std::unexpected(ClientError::user(std::string(kInvalidUrl))); };
  const auto https_only = [] { return std::unexpected(ClientError::user(std::string(kHttpsOnly))); };

  const auto scheme = scheme_of(text);
  if (!scheme) return invalid();
  // "localhost:8080" ends here too: its first colon makes "localhost" the scheme.
  if (*scheme != "http" && *scheme != "https") return https_only();
  // curl reads the text only up to a NUL, so it would judge a shorter URL than the one returned
  // below.
  if (text.find('\0') != std::string_view::npos) return invalid();

  std::unique_ptr<CURLU, FreeUrl> url(curl_url());
  if (!url) return invalid();
  const std::string copy(text);
  // The flag lets curl parse schemes it was not built with; the scheme has already been limited to
  // two above.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return invalid();
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return invalid();
  // What follows the base URL is our path: a query or fragment would swallow it, user information would
  // travel with the token to wherever it points.
  if (text.find_first_of("?#") != std::string_view::npos || authority_of(text).find('@') != std::string_view::npos ||
      url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD) ||
      url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT)) {
    return invalid();
  }
  if (*scheme == "http" && !is_local_host(*host)) return https_only();

  std::string_view base = text;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// Status 0 stands for no HTTP reply and becomes a connection failure. A success is returned even
// when its body was cut off, so callers that need the body must test body_complete. An error reply
// with a cut body is judged as if the body were empty.
ApiResult<HttpReply> check(HttpReply reply) {
  if (reply.status == 0) return std::unexpected(connection(reply.error.value_or(TransportError::Other)));
  if (reply.success()) return reply;
  const std::string_view body = reply.body_complete ? reply.body.text() : std::string_view{};
  return std::unexpected(failure_from_reply(reply.status, body));
}

// The URL is checked first, so a bad one fails before a client is made. A client that cannot be
// created is reported as offline.
ClientResult<Api> Api::create(std::string_view server_url, std::optional<core::SecretBuffer> access_token,
                              Options options) {
  auto checked = check_server_url(server_url);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto client = HttpClient::create(std::move(options.client));
  if (!client) return std::unexpected(ClientError::offline(std::move(client.error())));
  // On the heap because the state holds a mutex, which cannot move, while the Api itself is
  // returned and moved by value.
  auto state = std::unique_ptr<State>(
      new State{std::move(*checked), std::move(*client), options.max_json_reply, {}, std::move(access_token)});
  return Api(std::move(state));
}

Api::~Api() = default;

// A max_text of 0 sets no limit of its own. Otherwise the smaller one wins: 4096 against a
// max_json_reply of 1000 gives 1000.
std::size_t Api::reply_limit(const core::JsonReadOptions& options) const {
  return options.max_text != 0 ? std::min(options.max_text, state_->max_json_reply) : state_->max_json_reply;
}

// Returns a clone, so a request keeps its token valid while another thread stores a new one.
std::optional<core::SecretBuffer> Api::token() const {
  std::scoped_lock lock(state_->token_mutex);
  if (!state_->token) return std::nullopt;
  return state_->token->clone();
}

// None clears the token. Requests already under way go on with the clone they took.
void Api::store_token(std::optional<core::SecretBuffer> token) {
  std::optional<core::SecretBuffer> old;
  {
    std::scoped_lock lock(state_->token_mutex);
    old = std::exchange(state_->token, std::move(token));
  }
  // `old` is wiped as it goes out of scope, outside the lock.
}

void Api::set_access_token(std::string_view token) { store_token(core::SecretBuffer::from_text(token)); }

ApiResult<core::SecretBuffer> Api::body_text(const nlohmann::json& body) {
  // nlohmann throws on a string that is not UTF-8; such a text is refused before anything is written.
  if (!core::is_utf8_throughout(body)) return std::unexpected(ApiFailure::invalid_text());
  // Request bodies can carry proofs and keys: the text is wiped once sent. nlohmann writes into a std::string
  // first; its final text is wiped here before it is freed. (Blocks the string left behind while it grew are
  // not ours to reach: bodies with secrets are written straight into wiping storage by their endpoints.)
  std::string dumped = body.dump();
  auto text = core::SecretBuffer::from_text(dumped);
  sodium_memzero(dumped.data(), dumped.size());
  return text;
}

namespace {

// A successful reply's text, refused when it arrived cut off (past its limit or broken off).
ApiResult<core::SecretBuffer> whole_reply_text(const HttpClient& client, const HttpRequest& request) {
  // Checked before completeness, so an error status keeps its own failure instead of becoming
  // "unreadable".
  auto reply = check(client.perform(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->body_complete) return std::unexpected(ApiFailure::unreadable());
  return std::move(reply->body);
}

// A successful reply read as one JSON document under `options`.
ApiResult<core::JsonDocument> reply_document(const HttpClient& client, const HttpRequest& request,
                                             const core::JsonReadOptions& options) {
  auto text = whole_reply_text(client, request);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = core::parse_json(text->text(), options);
  if (!document) return std::unexpected(ApiFailure::unreadable());
  return std::move(*document);
}

}  // namespace

ApiResult<core::JsonDocument> Api::call_document(Method method, std::string_view path, const core::SecretBuffer* body,
                                                 const core::JsonReadOptions& options) const {
  // The request holds only a pointer to this clone, so it must stay in scope until the reply is
  // in. The same goes for the other calls with a bearer.
  const auto token = this->token();
  HttpRequest request{.method = method,
                      .url = state_->server_url + std::string(path),
                      .bearer = token ? &*token : nullptr,
                      .json_body = body != nullptr ? std::optional(body->view()) : std::nullopt,
                      .success_body_limit = reply_limit(options)};
  return reply_document(state_->client, request, options);
}

// Like call_document, but sends no body and returns the text unparsed; `options` serves only to
// limit its size.
ApiResult<core::SecretBuffer> Api::fetch_text(Method method, std::string_view path,
                                              const core::JsonReadOptions& options) const {
  const auto token = this->token();
  HttpRequest request{.method = method,
                      .url = state_->server_url + std::string(path),
                      .bearer = token ? &*token : nullptr,
                      .success_body_limit = reply_limit(options),
                      .reserve_whole_body = true};
  return whole_reply_text(state_->client, request);
}

ApiResult<void> Api::call_empty(Method method, std::string_view path, const std::optional<nlohmann::json>& body) {
  // A call without a body still sends an empty JSON object.
  if (!body) return call_empty(method, path, core::SecretBuffer::from_text("{}"));
  auto text = body_text(*body);
  if (!text) return std::unexpected(std::move(text.error()));
  return call_empty(method, path, *text);
}

// Success rests on the status alone: the body of a successful reply is discarded and never
// checked.
ApiResult<void> Api::call_empty(Method method, std::string_view path, const core::SecretBuffer& body) {
  const auto token = this->token();
  HttpRequest request{.method = method,
                      .url = state_->server_url + std::string(path),
                      .bearer = token ? &*token : nullptr,
                      .json_body = body.view(),
                      .discard_success_body = true};
  auto reply = check(state_->client.perform(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// Leaves the reply to the caller, who must look at body_complete. The limit is used as given,
// without the cap of reply_limit.
ApiResult<HttpReply> Api::send(Method method, std::string_view path,
                               std::optional<std::span<const std::uint8_t>> json_body,
                               std::size_t success_body_limit) const {
  const auto token = this->token();
  HttpRequest request{.method = method,
                      .url = state_->server_url + std::string(path),
                      .bearer = token ? &*token : nullptr,
                      .json_body = json_body,
                      .success_body_limit = success_body_limit};
  return check(state_->client.perform(request));
}

// Sets no bearer, even when a token is stored. The only call here that passes a stop flag on to
// the request.
ApiResult<core::JsonDocument> Api::send_json_untokened(Method method, std::string_view path,
                                                       std::span<const std::uint8_t> json_body,
                                                       const core::JsonReadOptions& options,
                                                       const core::CancelFlag* stop) const {
  HttpRequest request{.method = method,
                      .url = state_->server_url + std::string(path),
                      .json_body = json_body,
                      .success_body_limit = reply_limit(options),
                      .stop = stop};
  return reply_document(state_->client, request, options);
}

}  // namespace kestrove::client::api
