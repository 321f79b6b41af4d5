// The HTTPS client under every server call: libcurl, HTTP/1.1, the system's certificate store, no redirects,
// no cookies, no user-agent, "Accept: */*". One HttpClient pools its connections: a call takes an idle
// transfer handle (whose connection stays open between calls) or makes one, so sequential calls reuse one
// connection and concurrent calls each get their own. DNS answers and TLS sessions are shared between the
// handles. Safe to use from several threads at once; a transfer blocks the calling thread until it ends.
//
// Every request goes out at most once: when a reused connection turns out to be closed before the reply,
// libcurl would send the request again on a new one; that attempt is refused and the call fails as a broken
// connection. Whether to try again is the caller's decision.
//
// Every reply body is bounded: a body longer than the request's limit is not read to its end and counts as
// unreadable, so a server cannot make us hold more than the largest legitimate reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrove/client/api/failure.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {
class CancelFlag;
}  // namespace kestrove::core

namespace kestrove::client::api {

// Head asks for the status and headers only: no body is sent and none is read.
enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete, Head };
std::string_view method_name(Method method);

// The largest reply bodies we read: a JSON reply (a folder's whole chain page, its member lists) and an error
// body, which is a few short texts.
inline constexpr std::size_t kMaxJsonReply = std::size_t{256} << 20;
inline constexpr std::size_t kMaxErrorBody = std::size_t{1} << 20;

struct ClientSettings {
  // Connect, send, wait and read the whole reply.
  std::optional<std::chrono::milliseconds> whole_request_limit;
  // TCP connection and TLS handshake.
  std::optional<std::chrono::milliseconds> connect_limit;
  // Longest stretch without a byte of the reply, from sending the request on, headers included; the timer
  // restarts with every chunk received and while the request's body goes out. Checked about once a second.
  std::optional<std::chrono::milliseconds> read_gap_limit;
  // For tests only: a PEM certificate trusted in place of the system's store. Empty in production. There is no
  // setting that turns the certificate check off.
  std::string test_trust_pem;
};

// How long the request client waits for a server that neither takes the request's body nor answers: a server
// that hangs (stopped, frozen, its network gone) is called unreachable after this, not after the whole 120 s.
inline constexpr std::chrono::milliseconds kRequestSilenceLimit{10000};
// The request client: 120 s for a whole request, and at most kRequestSilenceLimit without a byte going out or
// coming in.
ClientSettings request_client_settings();
// The stream client: 30 s to connect, 90 s between reads, no limit on the whole request.
ClientSettings stream_client_settings();

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  // Sent as "Authorization: Bearer …" when set. Requires: outlives the call.
  const core::SecretBuffer* bearer = nullptr;
  // Sent with "Content-Type: application/json" when set; no body and no content type otherwise.
  // Requires: outlives the call.
  std::optional<std::span<const std::uint8_t>> json_body;
  // Sends the body (json_body) as "Content-Type: application/octet-stream" instead: raw block content.
  bool octet_stream_body = false;
  // The most body bytes kept of a 2xx reply and of any other reply.
  std::size_t success_body_limit = kMaxJsonReply;
  std::size_t error_body_limit = kMaxErrorBody;
  // A 2xx reply succeeds as soon as its headers are in: its body is not kept (the caller needs only the
  // status). A short body (an announced length of at most 64 KiB) that arrives within a second is read to its
  // end and dropped, so the connection serves the next call; any other body is not read, and the connection it
  // came over is closed.
  bool discard_success_body = false;
  // When set, the chunks of a 2xx body go here as they arrive instead of into the reply; returning false ends
  // the transfer. For the event stream.
  std::function<bool(std::span<const std::uint8_t>)> on_chunk;
  // When set, raising it ends the transfer within about 50 ms, as a connection failure. Requires: outlives
  // the call.
  const core::CancelFlag* stop = nullptr;
  // A 2xx body that announces its length within success_body_limit gets its room at once up to 64 MiB, not at
  // most 16 MiB and then growing as it arrives: for a large reply fetched on one thread and read on another. The
  // body is then one block, never copied while it grows, and a large block is handed back to the system when
  // the reply goes instead of staying in the fetching thread's heap. Past 64 MiB it grows as it arrives, so a
  // length announced but never sent costs at most that.
  bool reserve_whole_body = false;
};

struct HttpReply {
  // The final status, 0 when the reply headers never arrived completely.
  std::uint16_t status = 0;
  // The body as far as it was read; wiped when dropped, since replies carry tokens.
  core::SecretBuffer body;
  // True when the whole body arrived within its limit.
  bool body_complete = false;
  // What ended the transfer early, if anything did (before or after the headers).
  std::optional<TransportError> error;

  bool success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  // Fails with the text "kon geen HTTP-client maken" when libcurl cannot make its shared state.
  [[nodiscard]] static std::expected<HttpClient, std::string> create(ClientSettings settings);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One exchange; never throws. Transport failures are in the reply.
  HttpReply perform(const HttpRequest& request) const;

  const ClientSettings& settings() const;

 private:
  struct Pool;
  explicit HttpClient(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace kestrove::client::api
