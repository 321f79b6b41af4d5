// What the two libcurl users of the client (the request client and the event stream) share: the one-time
// global set-up, how a libcurl result becomes a TransportError, the check that keeps a token with a control
// character out of a header line, the limit between reads, and the guard that sends a request at most once.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <curl/curl.h>

#include "kestrove/client/api/http_client.h"

namespace kestrove::client::api {

// libcurl's global set-up is not thread-safe and must run before any handle exists; this runs it once.
void init_curl_once();
TransportError classify(CURLcode code);
// A CR or LF in a header value would start another header.
bool has_control_characters(std::string_view text);

// The limit between reads: how long the reply may stay silent, counted from sending the request (so the wait
// for the headers counts too) and restarted by every chunk of headers or body. libcurl's own low-speed limit
// measures an average rate over its period instead, which a trickle satisfies. One per transfer; not shared.
class ReadGap {
 public:
  explicit ReadGap(std::optional<std::chrono::milliseconds> limit) : limit_(limit) {}
  void data_arrived() { last_data_ = std::chrono::steady_clock::now(); }
  // True once the limit is set and has passed since the last data; stays true.
  bool expired() {
    if (limit_ && std::chrono::steady_clock::now() - last_data_ > *limit_) expired_ = true;
    return expired_;
  }
  bool has_expired() const { return expired_; }

 private:
  std::optional<std::chrono::milliseconds> limit_;
  std::chrono::steady_clock::time_point last_data_ = std::chrono::steady_clock::now();
  bool expired_ = false;
};

// libcurl sends a request again by itself when a reused connection closes before any byte of the reply came
// back, bodies included. We never repeat a request (the server may have acted on the first one): this guard
// lets the first attempt out and stops any later one before it is sent, so the transfer fails instead.
// Requires: `guard` outlives the transfer.
struct SendOnce {
  int attempts = 0;
};
void send_at_most_once(CURL* handle, SendOnce& guard);

}  // namespace kestrove::client::api
