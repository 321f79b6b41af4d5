// The loopback server the client's tests talk to. It serves the server's JSON interface under "/api/v1/" on
// 127.0.0.1 (or ::1), on an ephemeral port, over plain HTTP or over TLS with a certificate the test made.
//
// What a test gets:
//   - routes: handlers keyed by method and a path pattern ("/api/v1/folders/{id}/changes"); a request that
//     matches no route gets 404 with an error body;
//   - a record of every request (method, path, query, headers, the body bytes, the client's port, which tells
//     connections apart) for contract assertions; the record keeps at most kRecordedBodyBytes of each body (and
//     the body's full size) unless a test asks for whole bodies, so that large uploads do not pile up in it;
//     route handlers always get the whole body;
//   - scripted replies: the next request (or the next one to a given method and path) gets a given Reply
//     instead of its route's;
//   - faults in a Reply: a stall before the headers or in the middle of the body, a connection dropped after
//     the headers, a body cut short; a redirect is a Reply with a 3xx status and a Location header.
// Every thread of the server ends when the server is destroyed; a stall ends at the latest when its time is
// up or the server stops, whichever comes first, so no test can leave a thread behind.
// Thread-safe: routes, scripts and the record may be used from the test while requests are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrove::testserver {

// How much of a request body the record keeps by default.
inline constexpr std::size_t kRecordedBodyBytes = 64 * 1024;

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?", empty when there is none
  // Header names in lower case; a name sent twice appears twice.
  std::multimap<std::string, std::string> headers;
  // Exactly the bytes received; in the server's record, only the first kRecordedBodyBytes of them unless the
  // test asked for whole bodies.
  std::string body;
  // How many bytes the body had.
  std::size_t body_size = 0;
  int remote_port = 0;

  // The value of the first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Fault : std::uint8_t {
  None,
  StallBeforeHeaders,  // answer nothing for `stall`, then drop the connection
  StallInBody,         // send the headers and half the body, wait `stall`, then drop the connection
  DropAfterHeaders,    // send the headers (with the full Content-Length), then drop the connection
  TruncateBody,        // send the headers and half the body, then drop the connection
  CloseWithoutReply,   // close the connection without sending a byte of a reply
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  Fault fault = Fault::None;
  std::chrono::milliseconds stall{2000};
  // A body sent in pieces as they come (chunked): called again for each next piece until it returns none.
  // Set, it takes the place of `body`; it must return none once the server stops.
  std::function<std::optional<std::string>()> stream;

  static Reply json(int status, const nlohmann::json& body);
  // {"error", "message"} plus "reason" and "head" when given.
  static Reply error(int status, std::string_view code, std::string_view message,
                     std::optional<std::string_view> reason = std::nullopt,
                     std::optional<nlohmann::json> head = std::nullopt);
  static Reply empty(int status);
  static Reply redirect(int status, std::string_view location);
  static Reply with_fault(Fault fault, std::chrono::milliseconds stall = std::chrono::milliseconds{2000});
};

// Values captured from "{name}" segments of the route's pattern, by name.
using PathParams = std::map<std::string, std::string, std::less<>>;
using Handler = std::function<Reply(const RecordedRequest& request, const PathParams& params)>;

// Matches a path against a pattern of literal segments and "{name}" segments (one segment each).
std::optional<PathParams> match_path(std::string_view pattern, std::string_view path);

struct ServerOptions {
  bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
  int port = 0;       // 0: an ephemeral port (tests); otherwise this one (the standalone server)
  // Serve TLS with this PEM certificate and key (see certificate.h) when both are set.
  std::string certificate_pem;
  std::string private_key_pem;
  // Keep the record of requests (requests()); off for a server that runs for hours, whose record would only grow.
  bool keep_record = true;
};

class TestServer {
 public:
  // Binds an ephemeral port and starts serving; nullptr when the socket cannot be bound.
  static std::unique_ptr<TestServer> start(ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}", "http://[::1]:{port}" or the https form; no trailing "/".
  std::string base_url() const;

  // A later route for the same method and pattern replaces the earlier one.
  void route(std::string method, std::string pattern, Handler handler);
  // The next request gets `reply`, whatever it asks for.
  void script_next(Reply reply);
  // The next request to this method and exact path gets `reply`.
  void script(std::string method, std::string path, Reply reply);

  std::vector<RecordedRequest> requests() const;
  // Whether the record keeps whole bodies from now on (off: each body's first kRecordedBodyBytes).
  void record_whole_bodies(bool whole);
  // How many TCP connections the recorded requests came over.
  std::size_t connection_count() const;
  void clear_requests();

 private:
  struct State;
  explicit TestServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrove::testserver
