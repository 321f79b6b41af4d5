/*
 * Holds one event stream open from a background thread and splits what arrives into named events
 * and comments that a test can read or wait for. The receiver adds each piece to a buffer under
 * the mutex, takes off the finished blocks and wakes the waiters. Destruction sets the stop flag,
 * stops the client to end a blocking read, and then joins the thread.
 */
#include "kestrove/testserver/event_tap.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace kestrove::testserver {

struct EventTap::State {
  httplib::Client client;
  std::atomic<bool> stopping{false};
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  std::string buffer;
  std::vector<StreamEvent> events;
  std::size_t comments = 0;

  State(const std::string& host, int port) : client(host, port) {}

  // Takes every complete block ("\n\n"-terminated) off the buffer.
  void take_blocks_locked() {
    // A piece may end in the middle of a block; the rest waits for a later call. From "event:
    // a\ndata: 1\n\nda" one event is taken and "da" stays.
    for (std::size_t end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
      // Keeps the first of the two newlines, so the last line also ends in one and the search
      // below finds it.
      const std::string block = buffer.substr(0, end + 1);
      buffer.erase(0, end + 2);
      StreamEvent event;
      bool comment = false;
      std::size_t start = 0;
      while (start < block.size()) {
        const std::size_t line_end = block.find('\n', start);
        const std::string line = block.substr(start, line_end - start);
        start = line_end + 1;
        if (line.starts_with(":")) comment = true;
        if (line.starts_with("event:")) event.name = line.substr(line.find_first_not_of(' ', 6));
        if (line.starts_with("data:")) event.data += line.substr(std::min(line.size(), line.find_first_not_of(' ', 5)));
      }
      // A block without an event name counts as one comment if it had a comment line, and is
      // otherwise dropped.
      if (!event.name.empty()) {
        events.push_back(std::move(event));
      } else if (comment) {
        ++comments;
      }
    }
  }
};

EventTap::EventTap(std::string host, int port, std::string bearer) : state_(std::make_unique<State>(host, port)) {
  State* state = state_.get();
  state->client.set_read_timeout(std::chrono::seconds(30));
  state->thread = std::thread([state, bearer = std::move(bearer)] {
    const httplib::Headers headers = {{"Authorization", "Bearer " + bearer}, {"Accept", "text/event-stream"}};
    // The result is of no interest: the tap ends when the stream or the test does.
    (void)state->client.Get("/api/v1/events", headers, [state](const char* data, std::size_t length) {
      // Returning false makes the client give up the request.
      if (state->stopping) return false;
      {
        std::scoped_lock lock(state->mutex);
        state->buffer.append(data, length);
        state->take_blocks_locked();
      }
      state->changed.notify_all();
      return true;
    });
  });
}

EventTap::~EventTap() {
  state_->stopping = true;
  state_->client.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::vector<StreamEvent> EventTap::events() const {
  std::scoped_lock lock(state_->mutex);
  return state_->events;
}

std::size_t EventTap::comments() const {
  std::scoped_lock lock(state_->mutex);
  return state_->comments;
}

// Looks through the events from the start, so one that came before the call matches at once.
// `match` runs with the mutex held and must not call back into this tap.
bool EventTap::wait_for(const std::function<bool(const StreamEvent&)>& match, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    for (const auto& event : state_->events) {
      if (match(event)) return true;
    }
    return false;
  });
}

bool EventTap::wait_for_comment(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->comments > 0; });
}

}  // namespace kestrove::testserver
