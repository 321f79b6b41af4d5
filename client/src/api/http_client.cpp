#include "kestrove/client/api/http_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "kestrove/core/cancel.h"

#include "api/curl_internal.h"

namespace kestrove::client::api {
namespace {

constexpr std::string_view kClientFailure = "kon geen HTTP-client maken";
// How often a transfer that can be stopped looks at its stop.
constexpr std::chrono::milliseconds kStopPoll{50};

// A 2xx body the caller does not want is still read, and dropped, when its announced length is at most this
// and it arrives within kDrainTime of the headers: the connection then stays open for the next call. A longer
// body, one of unknown length, or a slow one closes the connection instead of holding the call.
constexpr curl_off_t kDrainLimit = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{1000};
// The most room a body gets before its bytes arrive.
constexpr std::size_t kReservedUpTo = std::size_t{16} << 20;
// The same for a request that asks for its whole body's room at once (a page of changes is a few MiB to a few
// tens): a larger announced length grows as it arrives, so a length announced but never sent costs at most this.
constexpr std::size_t kWholeReservedUpTo = std::size_t{64} << 20;

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const HttpRequest& request;
  CURL* handle;
  HttpReply& reply;
  ReadGap read_gap;
  SendOnce send_once;
  bool headers_done = false;
  bool over_limit = false;
  bool stopped_by_sink = false;
  // A 2xx reply whose body the caller does not want: the transfer was ended at its headers, or its body is
  // being read to its end without being kept (draining, until drain_deadline).
  bool body_dropped = false;
  bool draining = false;
  std::chrono::steady_clock::time_point drain_deadline;
  curl_off_t sent = 0;  // bytes of the request body sent so far
};

// libcurl calls this at least once a second while a transfer runs; returning non-zero ends the transfer.
int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto& transfer = *static_cast<Transfer*>(context);
  // A body still going out is no silence of the server: a large upload on a slow line keeps its request alive.
  if (sent > transfer.sent) {
    transfer.sent = sent;
    transfer.read_gap.data_arrived();
  }
  if (transfer.draining && std::chrono::steady_clock::now() > transfer.drain_deadline) return 1;
  return transfer.read_gap.expired() ? 1 : 0;
}

// curl_easy_perform looks at a waiting transfer's callbacks only about once a second; a stop must be seen
// sooner, so a transfer that can be stopped runs on a multi handle of its own, looked at every kStopPoll.
CURLcode perform_until_stopped(CURL* handle, const core::CancelFlag& stop) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (bool done = false; !done && !stop.is_cancelled();) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (!done) curl_multi_poll(multi, nullptr, 0, static_cast<int>(kStopPoll.count()), nullptr);
  }
  curl_multi_remove_handle(multi, handle);
  curl_multi_cleanup(multi);
  return result;
}

// The announced length of the body to come after the headers that just ended: 0 when there is none, -1 when
// it is not known beforehand (read to the connection's end, or in chunks).
curl_off_t body_length(const Transfer& transfer) {
  if (transfer.request.method == Method::Head) return 0;
  if (transfer.reply.status == 204 || transfer.reply.status == 205) return 0;
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  transfer.read_gap.data_arrived();
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx block is followed by the real one.
    if (status >= 200 && status <= 999) {
      transfer.headers_done = true;
      transfer.reply.status = static_cast<std::uint16_t>(status);
      if (transfer.reply.success() && transfer.request.discard_success_body) {
        const curl_off_t announced = body_length(transfer);
        // An empty body ends the reply by itself, and its connection stays open for the next call.
        if (announced == 0) return length;
        transfer.body_dropped = true;
        if (announced > 0 && announced <= kDrainLimit) {
          // A short body is read to its end and dropped, so the connection can carry the next call; the
          // progress callback ends the transfer if it takes longer than kDrainTime.
          transfer.draining = true;
          transfer.drain_deadline = std::chrono::steady_clock::now() + kDrainTime;
          return length;
        }
        // Returning less than given ends the transfer here: the body is never read, however slowly it comes.
        return 0;
      }
      if (transfer.reply.success() && !transfer.request.on_chunk) {
        // A body that says its length and fits the limit gets its room at once, up to kReservedUpTo: growing the
        // wiping buffer piece by piece would copy (and wipe) it again at every step. Past that, it grows as it
        // arrives, so a length the server announces but never sends costs at most kReservedUpTo of room (which is
        // wiped when the reply goes, like any other).
        const curl_off_t announced = body_length(transfer);
        if (announced > 0 && static_cast<std::uint64_t>(announced) <= transfer.request.success_body_limit) {
          const auto room = static_cast<std::size_t>(announced);
          transfer.reply.body.storage().reserve(
              std::min(room, transfer.request.reserve_whole_body ? kWholeReservedUpTo : kReservedUpTo));
        }
      }
    }
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  transfer.read_gap.data_arrived();
  const std::size_t length = size * count;
  const std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(data), length);
  // libcurl stops at the announced length, so no more than kDrainLimit is dropped here.
  if (transfer.draining) return length;
  const bool success = transfer.reply.success();
  if (success && transfer.request.on_chunk) {
    if (transfer.request.on_chunk(chunk)) return length;
    transfer.stopped_by_sink = true;
    return 0;
  }
  const std::size_t limit = success ? transfer.request.success_body_limit : transfer.request.error_body_limit;
  auto& body = transfer.reply.body.storage();
  if (length > limit || body.size() > limit - length) {
    // Returning less than given ends the transfer: the rest is never read.
    transfer.over_limit = true;
    return 0;
  }
  body.insert(body.end(), chunk.begin(), chunk.end());
  return length;
}

}  // namespace

void init_curl_once() {
  // libcurl's global set-up is not thread-safe and must run before any handle exists.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransportError classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportError::NotConnected;
    default:
      return TransportError::Other;
  }
}

void send_at_most_once(CURL* handle, SendOnce& guard) {
  // Called once a connection is ready, just before the request goes out: once for the first attempt, and again
  // for every attempt libcurl makes on its own.
  const auto before_sending = [](void* context, char*, char*, int, int) -> int {
    auto& once = *static_cast<SendOnce*>(context);
    ++once.attempts;
    return once.attempts == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  };
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, +before_sending);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &guard);
}

bool has_control_characters(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
    case Method::Head:
      return "HEAD";
  }
  return "GET";
}

ClientSettings request_client_settings() {
  return ClientSettings{.whole_request_limit = std::chrono::seconds{120}, .read_gap_limit = kRequestSilenceLimit};
}

ClientSettings stream_client_settings() {
  return ClientSettings{.connect_limit = std::chrono::seconds{30}, .read_gap_limit = std::chrono::seconds{90}};
}

struct HttpClient::Pool {
  ClientSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex idle_mutex;
  // Guarded by idle_mutex: handles not in a transfer, the most recently used last (its connection is the
  // likeliest still open).
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (share != nullptr) curl_share_cleanup(share);
  }

  CURL* take() {
    {
      std::scoped_lock lock(idle_mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* handle) {
    std::scoped_lock lock(idle_mutex);
    idle.push_back(handle);
  }
};

std::expected<HttpClient, std::string> HttpClient::create(ClientSettings settings) {
  init_curl_once();
  auto pool = std::make_unique<Pool>();
  pool->settings = std::move(settings);
  pool->share = curl_share_init();
  if (pool->share == nullptr) return std::unexpected(std::string(kClientFailure));
  const auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* context) {
    static_cast<Pool*>(context)->share_locks[data].lock();
  };
  const auto unlock = [](CURL*, curl_lock_data data, void* context) {
    static_cast<Pool*>(context)->share_locks[data].unlock();
  };
  // Connections are not shared this way: libcurl does not support a shared connection cache across threads.
  // Each handle keeps its own connection instead, and the pool hands handles out one caller at a time.
  const bool ok = curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, +lock) == CURLSHE_OK &&
                  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, +unlock) == CURLSHE_OK &&
                  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get()) == CURLSHE_OK &&
                  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return std::unexpected(std::string(kClientFailure));
  return HttpClient(std::move(pool));
}

HttpClient::HttpClient(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const ClientSettings& HttpClient::settings() const { return pool_->settings; }

HttpReply HttpClient::perform(const HttpRequest& request) const {
  HttpReply reply;
  // A header value with a line break would let a token write headers of its own.
  if (request.bearer != nullptr && has_control_characters(request.bearer->text())) {
    reply.error = TransportError::Other;
    return reply;
  }
  CURL* handle = pool_->take();
  if (handle == nullptr) {
    reply.error = TransportError::Other;
    return reply;
  }
  const auto& settings = pool_->settings;
  Transfer transfer{.request = request, .handle = handle, .reply = reply, .read_gap = ReadGap(settings.read_gap_limit)};

  // The header list is built in place, so the token's header line lives in wiping memory only.
  core::SecretBuffer authorization;
  std::array<curl_slist, 4> headers{};
  std::size_t header_count = 0;
  const auto add_header = [&](char* line) {
    headers[header_count].data = line;
    if (header_count > 0) headers[header_count - 1].next = &headers[header_count];
    ++header_count;
  };
  static char kAccept[] = "Accept: */*";
  static char kNoExpect[] = "Expect:";
  static char kJsonType[] = "Content-Type: application/json";
  add_header(kAccept);
  add_header(kNoExpect);
  static char kNoType[] = "Content-Type:";
  static char kOctetType[] = "Content-Type: application/octet-stream";
  add_header(!request.json_body ? kNoType : request.octet_stream_body ? kOctetType : kJsonType);
  if (request.bearer != nullptr) {
    constexpr std::string_view kPrefix = "Authorization: Bearer ";
    auto& line = authorization.storage();
    line.reserve(kPrefix.size() + request.bearer->size() + 1);
    line.insert(line.end(), kPrefix.begin(), kPrefix.end());
    line.insert(line.end(), request.bearer->view().begin(), request.bearer->view().end());
    line.push_back('\0');
    add_header(reinterpret_cast<char*>(authorization.data()));
  }

  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  if (settings.whole_request_limit) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.whole_request_limit->count()));
  }
  if (settings.connect_limit) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit->count()));
  }
  if (settings.read_gap_limit || request.discard_success_body) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  }
  if (!settings.test_trust_pem.empty()) {
    curl_blob blob{const_cast<char*>(settings.test_trust_pem.data()), settings.test_trust_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, &headers[0]);
  if (request.json_body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.json_body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    if (request.method != Method::Post) {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
    }
  } else if (request.method == Method::Get) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == Method::Head) {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method == Method::Delete) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
  } else {
    // A method that normally carries a body says it has none ("Content-Length: 0"); servers that read a body
    // until the connection closes would wait otherwise. No content type: there is no content.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    if (request.method != Method::Post) {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
    }
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  send_at_most_once(handle, transfer.send_once);

  const CURLcode result =
      request.stop != nullptr ? perform_until_stopped(handle, *request.stop) : curl_easy_perform(handle);
  // The handle keeps its connection open for the next call; its options are reset then.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  pool_->give_back(handle);

  const auto failure = [&] {
    if (transfer.read_gap.has_expired()) return TransportError::TimedOut;
    // A second attempt was refused: the connection broke before the reply.
    if (transfer.over_limit || transfer.stopped_by_sink || transfer.send_once.attempts > 1) {
      return TransportError::Other;
    }
    return classify(result);
  };
  if (!transfer.headers_done) {
    reply.status = 0;
    reply.error = result == CURLE_OK ? TransportError::Other : failure();
    return reply;
  }
  if (transfer.body_dropped) return reply;
  if (result == CURLE_OK) {
    reply.body_complete = true;
  } else {
    reply.error = failure();
  }
  return reply;
}

}  // namespace kestrove::client::api
