// The server's event stream ("/api/v1/events", server-sent events "hello", "folder", "resync", "expired").
//
// Three layers:
//   - api::EventResponse: one open response whose body is read as it arrives (open_event_stream makes it over
//     libcurl); a read returns promptly when its CancelFlag is raised, even while the server sends nothing.
//   - events::EventParser: cuts event blocks ("\n\n"-terminated) off the bytes of one connection, in bounded
//     memory and linear time.
//   - events::EventStream: the reconnecting reader. It opens through an EventSource, yields typed events,
//     reconnects with back-off (1, 2, 4, 8, 16, 30, 30, … s; 1 s again after a connection succeeds), announces
//     every connection after the first with Resync, and renews the session once per refused connection.
//
// One thread owns an events::EventStream and drives it (EventWatch runs it on a thread of its own); it is not
// shared. A CancelFlag may be raised from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kestrove/client/api/failure.h"
#include "kestrove/client/api/http_client.h"
#include "kestrove/core/json.h"
#include "kestrove/core/cancel.h"
#include "kestrove/client/client_error.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"
#include "kestrove/core/worker.h"

namespace kestrove::client::api {

inline constexpr std::string_view kEventsPath = "/api/v1/events";

// An open event-stream response, its body not yet read.
class EventResponse {
 public:
  enum class Read : std::uint8_t { Data, Ended, Failed, Stopped };
  virtual ~EventResponse() = default;
  // Appends the next bytes of the body to `out`, at most `limit` of them (Data; bytes beyond the limit wait for
  // the next read), or says the body ended, the transfer failed, or `stop` was raised. Blocks until one of
  // these. Requires: limit > 0.
  [[nodiscard]] virtual Read read(std::vector<std::uint8_t>& out, std::size_t limit, const core::CancelFlag& stop) = 0;
};

// GET base_url + "/api/v1/events" with "accept: text/event-stream" and the bearer token when given, over a
// client with `settings` (the stream client's limits). Returns once the reply headers are in: a 2xx reply as the
// open stream; any other status with its error body read and mapped as every call maps it; a transfer that ends
// first as its connection failure. `stop` (may be null) ends the wait early with the connection failure.
[[nodiscard]] ApiResult<std::unique_ptr<EventResponse>> open_event_stream(const ClientSettings& settings,
                                                                          std::string_view base_url,
                                                                          const core::SecretBuffer* bearer,
                                                                          const core::CancelFlag* stop);

}  // namespace kestrove::client::api

namespace kestrove::client::events {

// The server's head of one folder, as in a "folder" event and in the list of "hello".
struct FolderData {
  core::Id16 folder_id;
  std::uint64_t seq = 0;
  friend bool operator==(const FolderData&, const FolderData&) = default;
};
struct HelloData {
  std::vector<FolderData> folders;
  friend bool operator==(const HelloData&, const HelloData&) = default;
};
[[nodiscard]] core::JsonResult<FolderData> read_folder_data(const core::JsonDocument& document,
                                                            const nlohmann::json& value);
[[nodiscard]] core::JsonResult<HelloData> read_hello_data(const core::JsonDocument& document,
                                                          const nlohmann::json& value);

struct RawEvent {
  std::string name;
  std::string data;
  friend bool operator==(const RawEvent&, const RawEvent&) = default;
};

inline constexpr std::size_t kMaxBuffer = std::size_t{1} << 20;

// Cuts event blocks off the bytes of one connection as they arrive. A block ends at the first two consecutive
// line feeds; CRs before a line's LF are dropped; "event:" names it (trimmed; the last one counts), "data:" lines
// are joined without separator (leading white space dropped), every other line is ignored; bytes that are not
// UTF-8 read as U+FFFD; a UTF-8 byte-order mark at the very start of the connection is skipped. Blocks without
// a name are consumed and skipped.
//
// Invariant: the bytes not yet consumed (from offset_ on) are at most kMaxBuffer; consumed bytes before offset_
// are dropped only once they are at least as many as the rest, so every byte is scanned and moved a bounded
// number of times whatever the blocks look like.
class EventParser {
 public:
  // How many more bytes the parser takes now: kMaxBuffer less what it holds unconsumed. Zero means it is full
  // without a complete block: the connection cannot go on.
  std::size_t room() const { return kMaxBuffer - (buffer_.size() - offset_); }
  // Appends received bytes. Requires: bytes.size() <= room().
  void append(std::span<const std::uint8_t> bytes);
  // The next complete named event; none when no complete named event is left (an incomplete block stays), or
  // when `stop` (may be null) is raised, which is checked between blocks.
  std::optional<RawEvent> next(const core::CancelFlag* stop = nullptr);
  // The bytes received and not yet consumed.
  std::span<const std::uint8_t> unconsumed() const;
  // Forgets everything, for a new connection.
  void clear();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
  // Where the search for the end of the current block goes on: the bytes before it hold no "\n\n".
  std::size_t searched_ = 0;
  bool at_start_ = true;
};

// What the stream yields.
struct Resync {
  friend bool operator==(const Resync&, const Resync&) = default;
};
struct Expired {
  friend bool operator==(const Expired&, const Expired&) = default;
};
using StreamEvent = std::variant<HelloData, FolderData, Resync, Expired>;

inline constexpr std::string_view kTooManyStreams =
    "Er staan al te veel open verbindingen voor dit account; sluit een andere `kestrove watch` of app.";
inline constexpr std::string_view kSessionEnded =
    "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in met `kestrove login`.";

// How the stream opens a connection and renews the session (an EventApi's two operations). Both are given the
// stream's stop signal and end their waits when it is raised.
struct EventSource {
  std::function<ApiResult<std::unique_ptr<api::EventResponse>>(const core::CancelFlag& stop)> open;
  std::function<ClientResult<void>(const core::CancelFlag& stop)> refresh;
};

class EventStream {
 public:
  struct Options {
    // Waits one back-off delay; returns early when the stop is raised. Default: a wait on the CancelFlag.
    std::function<void(std::chrono::seconds delay)> sleep;
  };

  // Requires: `stop` outlives the stream.
  EventStream(EventSource source, const core::CancelFlag& stop, Options options);
  EventStream(EventSource source, const core::CancelFlag& stop) : EventStream(std::move(source), stop, Options{}) {}

  // The next event; none once the stop was raised; an error ends the stream's use.
  [[nodiscard]] ClientResult<std::optional<StreamEvent>> next();

  std::chrono::seconds delay() const { return delay_; }

 private:
  void lost();
  void backoff();
  // Renews the session, backing off and trying again while the server is unreachable.
  [[nodiscard]] ClientResult<void> refresh();
  // One step of connecting: an event to return at once (Resync), an error, or nothing (go on reading).
  enum class Connect : std::uint8_t { Connected, Retry, Resync };
  [[nodiscard]] ClientResult<Connect> connect();
  // Turns a complete block into an event, or none when it is to be ignored.
  [[nodiscard]] ClientResult<std::optional<StreamEvent>> interpret(const RawEvent& event);

  // Constant after construction.
  EventSource source_;
  const core::CancelFlag& stop_;
  Options options_;

  std::unique_ptr<api::EventResponse> response_;
  EventParser parser_;
  // What one read brings, before it goes to the parser.
  std::vector<std::uint8_t> incoming_;
  std::chrono::seconds delay_{1};
  bool refreshed_ = false;
  bool connected_once_ = false;
};

// Runs one EventStream on a thread of its own and hands every event, and the error that ends it, to `on_event`
// (called on that thread). Destroying the watch raises the stop and joins the thread; a read in progress ends
// within about a tenth of a second.
class EventWatch {
 public:
  using Handler = std::function<void(const ClientResult<StreamEvent>& event)>;
  EventWatch(EventSource source, Handler on_event, EventStream::Options options = {});
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;
  ~EventWatch();
  void stop();
  // Waits until the thread has ended (after stop(), or after an error).
  void join();

 private:
  core::CancelFlag stop_;
  core::Worker thread_;
};

}  // namespace kestrove::client::events
