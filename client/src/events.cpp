/*
 * Turns the server's event stream into typed events and keeps it going when connections drop.
 * EventStream::next() opens a response, feeds its bytes to the parser and interprets each named
 * block the parser cuts out. A lost connection leads to a wait and a new connection, which is
 * announced as a Resync. EventWatch runs that loop on its own thread and passes the results to a
 * handler. One cancel flag, shared by the waits, reads and parsing, ends it all.
 */
#include "kestrove/client/events.h"

#include <algorithm>
#include <cassert>

#include "io_internal.h"
#include "kestrove/client/io.h"
#include "kestrove/core/utf8.h"

namespace kestrove::client::events {
namespace {

// The readers below refer to a key by its position in these arrays, so the order here must match
// the indexes they pass.
constexpr std::string_view kFolderKeys[] = {"folder_id", "seq"};
constexpr std::string_view kHelloKeys[] = {"folders"};

}  // namespace

core::JsonResult<FolderData> read_folder_data(const core::JsonDocument& document, const nlohmann::json& value) {
  FolderData data;
  core::RecordReader in(document, value, "struct FolderData", kFolderKeys);
  in.required(0, data.folder_id, core::read_uuid);
  in.required(1, data.seq, core::read_u64);
  if (auto done = in.finish(); !done) return std::unexpected(std::move(done.error()));
  return data;
}

core::JsonResult<HelloData> read_hello_data(const core::JsonDocument& document, const nlohmann::json& value) {
  HelloData data;
  core::RecordReader in(document, value, "struct HelloData", kHelloKeys);
  in.absent_default(0, data.folders, core::list_of(read_folder_data));
  if (auto done = in.finish(); !done) return std::unexpected(std::move(done.error()));
  return data;
}

// The caller must stay within room(): the assert disappears in release builds, so
// EventStream::next() checks the size before it calls this.
void EventParser::append(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() <= room());
  // Consumed bytes go once they outnumber the rest, so each byte is moved at most about once.
  if (offset_ > 0 && offset_ >= buffer_.size() - offset_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    // Both positions are indexes into buffer_ and must shift with it. With 100 bytes, offset_ 60
    // and searched_ 80, they become 0 and 20; with offset_ 40 the erase would wait.
    searched_ -= offset_;
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> EventParser::unconsumed() const {
  return std::span<const std::uint8_t>(buffer_).subspan(offset_);
}

void EventParser::clear() {
  buffer_.clear();
  offset_ = 0;
  searched_ = 0;
  // Each new connection may begin with a byte order mark again.
  at_start_ = true;
}

// Returns the next block that has an event line, or nothing when more bytes are needed or the stop
// is raised. Blocks without an event line are consumed and skipped.
std::optional<RawEvent> EventParser::next(const core::CancelFlag* stop) {
  if (at_start_) {
    constexpr std::uint8_t kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
    const auto rest = unconsumed();
    // Compares only the bytes that are there. EF BB alone waits for more, while EF 41 can no
    // longer be a mark and is parsed as text.
    const std::size_t seen = std::min(rest.size(), std::size(kByteOrderMark));
    if (!std::equal(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(seen), std::begin(kByteOrderMark))) {
      at_start_ = false;
    } else if (seen < std::size(kByteOrderMark)) {
      return std::nullopt;  // it may still become a mark
    } else {
      offset_ += seen;
      at_start_ = false;
    }
  }
  for (;;) {
    if (stop != nullptr && stop->is_cancelled()) return std::nullopt;
    // Invariant: searched_ >= offset_ and buffer_[offset_, searched_) holds no "\n\n".
    searched_ = std::max(searched_, offset_);
    std::size_t end = searched_;
    while (end < buffer_.size() && !(buffer_[end] == '\n' && buffer_.size() - end >= 2 && buffer_[end + 1] == '\n')) {
      ++end;
    }
    if (end == buffer_.size()) {
      // A final line feed may be the first of a pair: the next search starts there.
      searched_ = !buffer_.empty() && buffer_.back() == '\n' ? buffer_.size() - 1 : buffer_.size();
      // After "a\n\n" is fully consumed, offset_ is 3 but the last byte, at index 2, is still a
      // line feed. The max keeps the search out of consumed bytes, where that feed could pair with
      // the next one.
      searched_ = std::max(searched_, offset_);
      return std::nullopt;
    }
    const std::size_t block_end = end + 2;
    const std::string text = core::utf8::decode_lossy(
        std::string_view(reinterpret_cast<const char*>(buffer_.data()) + offset_, block_end - offset_));
    // The text is a copy of its own, so the block can be marked as consumed before its lines are
    // read.
    offset_ = block_end;
    searched_ = block_end;

    std::optional<std::string> name;
    std::string data;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t feed = rest.find('\n');
      std::string_view line = rest.substr(0, feed);
      rest = feed == std::string_view::npos ? std::string_view{} : rest.substr(feed + 1);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with("event:")) {
        name = std::string(io::trim(line.substr(6)));
      } else if (line.starts_with("data:")) {
        data.append(io::trim_front(line.substr(5)));
      }
    }
    if (name) return RawEvent{std::move(*name), std::move(data)};
  }
}

EventStream::EventStream(EventSource source, const core::CancelFlag& stop, Options options)
    : source_(std::move(source)), stop_(stop), options_(std::move(options)) {}

void EventStream::backoff() {
  if (options_.sleep) {
    options_.sleep(delay_);
  } else {
    (void)stop_.wait_for(delay_);  // a raised stop is seen by the caller's next check
  }
  // After a successful connection the waits run 1, 2, 4, 8, 16, 30 and then stay at 30 seconds.
  delay_ = std::min(delay_ * 2, std::chrono::seconds{30});
}

// The parser is cleared along with the response, because half a block from the old connection must
// not be joined to the first bytes of the new one.
void EventStream::lost() {
  response_.reset();
  parser_.clear();
  backoff();
}

// Only an Offline failure is retried here, for as long as it lasts; other errors go to the caller.
// Success can also mean that the stop was raised.
ClientResult<void> EventStream::refresh() {
  for (;;) {
    auto renewed = source_.refresh(stop_);
    if (renewed) return {};
    if (renewed.error().kind() != ClientError::Kind::Offline) return renewed;
    if (stop_.is_cancelled()) return {};  // next() notices the stop before it connects again
    backoff();
  }
}

// Retry means that any waiting or refreshing has already been done, so next() can simply call
// again. The first success is Connected; later ones are Resync, because events may have been
// missed in between.
ClientResult<EventStream::Connect> EventStream::connect() {
  auto opened = source_.open(stop_);
  if (opened) {
    response_ = std::move(*opened);
    parser_.clear();
    delay_ = std::chrono::seconds{1};
    refreshed_ = false;
    if (connected_once_) return Connect::Resync;
    connected_once_ = true;
    return Connect::Connected;
  }
  const ApiFailure& failure = opened.error();
  if (failure.connection_failure() != nullptr) {
    backoff();
    return Connect::Retry;
  }
  const auto* server = failure.server();
  if (server == nullptr) return std::unexpected(ClientError::from(failure));
  if (server->code == "too_many_attempts") {
    // One code covers two situations that only the message text tells apart, so this phrase must
    // keep matching the server's wording. With the phrase the refusal is temporary and retried;
    // without it the stream ends.
    if (server->message.find("Te veel verzoeken in korte tijd") == std::string::npos) {
      return std::unexpected(ClientError::user(std::string(kTooManyStreams)));
    }
    backoff();
    return Connect::Retry;
  }
  if (server->code == "unavailable" || server->code == "internal") {
    backoff();
    return Connect::Retry;
  }
  if (server->code == "unauthorized") {
    // A second refusal without a successful connection in between ends the session. Without this
    // flag, refreshing and being refused could repeat with no pause.
    if (refreshed_) return std::unexpected(ClientError::user(std::string(kSessionEnded)));
    refreshed_ = true;
    if (auto renewed = refresh(); !renewed) return std::unexpected(std::move(renewed.error()));
    return Connect::Retry;
  }
  return std::unexpected(ClientError::from(failure));
}

// An empty result means the event is skipped. Unknown names and unreadable data end up there, so
// they do not end the stream.
ClientResult<std::optional<StreamEvent>> EventStream::interpret(const RawEvent& event) {
  if (event.name == "hello") {
    auto hello = core::read_json(event.data, read_hello_data);
    if (!hello) return std::optional<StreamEvent>{};
    return std::optional<StreamEvent>(std::move(*hello));
  }
  if (event.name == "folder") {
    auto folder = core::read_json(event.data, read_folder_data);
    if (!folder) return std::optional<StreamEvent>{};
    return std::optional<StreamEvent>(*folder);
  }
  if (event.name == "resync") return std::optional<StreamEvent>(Resync{});
  if (event.name == "expired") {
    // The response is dropped before the refresh, so after this Expired event the following next()
    // connects again and reports a Resync.
    response_.reset();
    parser_.clear();
    if (auto renewed = refresh(); !renewed) return std::unexpected(std::move(renewed.error()));
    return std::optional<StreamEvent>(Expired{});
  }
  return std::optional<StreamEvent>{};
}

// Blocks until there is an event or an error; an empty optional means the stream was stopped.
ClientResult<std::optional<StreamEvent>> EventStream::next() {
  for (;;) {
    if (stop_.is_cancelled()) return std::optional<StreamEvent>{};
    if (!response_) {
      auto connected = connect();
      if (!connected) return std::unexpected(std::move(connected.error()));
      if (*connected == Connect::Retry) continue;
      if (*connected == Connect::Resync) return std::optional<StreamEvent>(Resync{});
    }
    // Buffered blocks are used up before more is read. Those left over when an event is returned
    // stay in the parser for the following call.
    while (auto raw = parser_.next(&stop_)) {
      auto event = interpret(*raw);
      if (!event) return std::unexpected(std::move(event.error()));
      if (*event) return std::move(*event);
    }
    if (stop_.is_cancelled()) return std::optional<StreamEvent>{};
    // 1 MiB without a complete block: the bound holds before anything more is read or parsed.
    if (parser_.room() == 0) {
      lost();
      continue;
    }
    // The buffer is reused between reads, and the size check below must measure this read alone.
    incoming_.clear();
    switch (response_->read(incoming_, parser_.room(), stop_)) {
      case api::EventResponse::Read::Data:
        if (incoming_.size() > parser_.room()) {
          lost();  // a read that broke its limit: nothing it brought can be trusted to fit
          break;
        }
        parser_.append(incoming_);
        break;
      case api::EventResponse::Read::Ended:
      case api::EventResponse::Read::Failed:
        lost();
        break;
      case api::EventResponse::Read::Stopped:
        return std::optional<StreamEvent>{};
    }
  }
}

// The handler runs on the watch thread, not on the thread that created the watch. An error is the
// last thing it receives; a stop ends the thread without a call.
EventWatch::EventWatch(EventSource source, Handler on_event, EventStream::Options options) {
  thread_ = core::Worker(
      "event-watch",
      [this, source = std::move(source), on_event = std::move(on_event), options = std::move(options)]() mutable {
        EventStream stream(std::move(source), stop_, std::move(options));
        for (;;) {
          auto event = stream.next();
          if (!event) {
            on_event(std::unexpected(std::move(event.error())));
            return;
          }
          if (!event->has_value()) return;
          on_event(std::move(**event));
        }
      });
}

// The stop must come before the join, which would otherwise wait for a loop that may never end.
// The thread uses this object's stop_, so it has to finish before the members are destroyed.
EventWatch::~EventWatch() {
  stop();
  join();
}

void EventWatch::stop() { stop_.cancel(); }

void EventWatch::join() {
  // The check lets the destructor run after an owner has already joined.
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrove::client::events
