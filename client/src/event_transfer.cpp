// The event stream's transfer: libcurl's multi interface driven by the reading thread itself, so that the
// body is read as it arrives, a read returns as soon as bytes come in, and a raised CancelFlag ends a wait within
// one poll interval (and aborts the transfer through the progress callback). The limit between reads is the
// same last-data timer as the request client's: silence longer than the limit, before the headers or between
// chunks of the body, ends the transfer as timed out.
#include <algorithm>
#include <array>
#include <mutex>

#include <curl/curl.h>

#include "kestrove/client/api/api.h"
#include "kestrove/client/events.h"

#include "api/curl_internal.h"

namespace kestrove::client::api {
namespace {

constexpr int kPollMs = 100;

class CurlEventResponse final : public EventResponse {
 public:
  CurlEventResponse() = default;
  CurlEventResponse(const CurlEventResponse&) = delete;
  CurlEventResponse& operator=(const CurlEventResponse&) = delete;
  ~CurlEventResponse() override {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  // Sets the transfer up and starts it. False when libcurl cannot make its handles.
  bool start(const ClientSettings& settings, std::string url, const core::SecretBuffer* bearer) {
    init_curl_once();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) return false;
    url_ = std::move(url);
    trust_pem_ = settings.test_trust_pem;

    // The header list is built in place, so that the token's line lives in wiping memory only.
    static char kAccept[] = "accept: text/event-stream";
    static char kNoExpect[] = "Expect:";
    std::size_t count = 0;
    const auto add = [&](char* line) {
      headers_[count].data = line;
      if (count > 0) headers_[count - 1].next = &headers_[count];
      ++count;
    };
    add(kAccept);
    add(kNoExpect);
    if (bearer != nullptr) {
      constexpr std::string_view kPrefix = "Authorization: Bearer ";
      auto& line = authorization_.storage();
      line.reserve(kPrefix.size() + bearer->size() + 1);
      line.insert(line.end(), kPrefix.begin(), kPrefix.end());
      line.insert(line.end(), bearer->view().begin(), bearer->view().end());
      line.push_back('\0');
      add(reinterpret_cast<char*>(authorization_.data()));
    }

    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    if (settings.whole_request_limit) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.whole_request_limit->count()));
    }
    if (settings.connect_limit) {
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit->count()));
    }
    read_gap_ = ReadGap(settings.read_gap_limit);
    if (!trust_pem_.empty()) {
      curl_blob blob{trust_pem_.data(), trust_pem_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, &headers_[0]);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlEventResponse::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlEventResponse::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlEventResponse::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    send_at_most_once(easy_, send_once_);
    read_gap_.data_arrived();  // the silence is counted from here
    return curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }

  // Runs the transfer until the reply headers are in, the transfer ended, or `stop` was raised.
  void wait_for_headers(const core::CancelFlag* stop) {
    stop_ = stop;
    while (!headers_done_ && !finished_ && !stopped()) pump();
  }
  // Reads the rest of an error body (bounded), for the failure it names.
  void finish_error_body(const core::CancelFlag* stop) {
    stop_ = stop;
    while (!finished_ && !stopped()) pump();
  }

  bool headers_done() const { return headers_done_; }
  std::uint16_t status() const { return status_; }
  bool finished_ok() const { return finished_ && result_ == CURLE_OK; }
  TransportError transport_error() const {
    if (read_gap_.has_expired()) return TransportError::TimedOut;
    return finished_ && send_once_.attempts <= 1 ? classify(result_) : TransportError::Other;
  }
  core::SecretBuffer take_error_body() { return std::move(error_body_); }

  Read read(std::vector<std::uint8_t>& out, std::size_t limit, const core::CancelFlag& stop) override {
    stop_ = &stop;
    for (;;) {
      if (pending_.size() > pending_taken_) {
        const std::size_t count = std::min(limit, pending_.size() - pending_taken_);
        const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(pending_taken_);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(count));
        pending_taken_ += count;
        if (pending_taken_ == pending_.size()) {
          pending_.clear();
          pending_taken_ = 0;
        }
        return Read::Data;
      }
      if (finished_) return result_ == CURLE_OK ? Read::Ended : Read::Failed;
      if (stop.is_cancelled()) return Read::Stopped;
      pump();
    }
  }

 private:
  bool stopped() const { return stop_ != nullptr && stop_->is_cancelled(); }

  // One round of the transfer: whatever can be done now, then a wait of at most kPollMs for the socket.
  void pump() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
    if (finished_ || pending_.size() > pending_taken_) return;
    curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<CurlEventResponse*>(context);
    self.read_gap_.data_arrived();
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self.easy_, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status <= 999) {
        self.headers_done_ = true;
        self.status_ = static_cast<std::uint16_t>(status);
      }
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<CurlEventResponse*>(context);
    self.read_gap_.data_arrived();
    const std::size_t length = size * count;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (self.status_ >= 200 && self.status_ <= 299) {
      self.pending_.insert(self.pending_.end(), bytes, bytes + length);
      return length;
    }
    auto& body = self.error_body_.storage();
    if (length > kMaxErrorBody || body.size() > kMaxErrorBody - length) return 0;  // ends the transfer
    body.insert(body.end(), bytes, bytes + length);
    return length;
  }

  static int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Non-zero aborts the transfer: a raised stop ends it even while libcurl is waiting for the server, and so
    // does silence longer than the limit between reads.
    auto& self = *static_cast<CurlEventResponse*>(context);
    return self.stopped() || self.read_gap_.expired() ? 1 : 0;
  }

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  std::string url_;
  std::string trust_pem_;
  core::SecretBuffer authorization_;
  std::array<curl_slist, 3> headers_{};
  const core::CancelFlag* stop_ = nullptr;

  bool headers_done_ = false;
  std::uint16_t status_ = 0;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  ReadGap read_gap_{std::nullopt};
  SendOnce send_once_;
  // Body bytes received and not yet handed to read(): those from pending_taken_ on. libcurl hands over at most
  // what one curl_multi_perform reads, and pump() returns as soon as anything is pending.
  std::vector<std::uint8_t> pending_;
  std::size_t pending_taken_ = 0;
  core::SecretBuffer error_body_;
};

}  // namespace

ApiResult<std::unique_ptr<EventResponse>> open_event_stream(const ClientSettings& settings, std::string_view base_url,
                                                            const core::SecretBuffer* bearer,
                                                            const core::CancelFlag* stop) {
  // A header value with a line break would let a token write headers of its own.
  if (bearer != nullptr && has_control_characters(bearer->text())) {
    return std::unexpected(connection(TransportError::Other));
  }
  auto stream = std::make_unique<CurlEventResponse>();
  if (!stream->start(settings, std::string(base_url) + std::string(kEventsPath), bearer)) {
    return std::unexpected(ApiFailure::connection("kon geen HTTP-client maken"));
  }
  stream->wait_for_headers(stop);
  if (!stream->headers_done()) return std::unexpected(connection(stream->transport_error()));
  if (stream->status() >= 200 && stream->status() <= 299) return std::unique_ptr<EventResponse>(std::move(stream));
  stream->finish_error_body(stop);
  HttpReply reply;
  reply.status = stream->status();
  reply.body = stream->take_error_body();
  reply.body_complete = stream->finished_ok();
  auto checked = check(std::move(reply));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::unexpected(connection(TransportError::Other));  // not reached: the status was not 2xx
}

}  // namespace kestrove::client::api
