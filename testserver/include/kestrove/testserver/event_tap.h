// A test's view of the server's event stream: connects to "/api/v1/events" with a bearer token and keeps
// every event (name and data) as it arrives, so a test can wait, bounded, for the one it expects. It reads
// the wire itself, independent of the client's stream code, so it can check what the server sends.
// The reading thread ends when the tap is destroyed. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrove::testserver {

struct StreamEvent {
  std::string name;
  std::string data;
};

class EventTap {
 public:
  EventTap(std::string host, int port, std::string bearer);
  ~EventTap();
  EventTap(const EventTap&) = delete;
  EventTap& operator=(const EventTap&) = delete;

  std::vector<StreamEvent> events() const;
  // How many keep-alive comments arrived.
  std::size_t comments() const;
  // Waits until some event satisfies `match` or `limit` passes; true when one did.
  bool wait_for(const std::function<bool(const StreamEvent&)>& match, std::chrono::milliseconds limit);
  bool wait_for_comment(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrove::testserver
