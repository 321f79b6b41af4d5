// A loopback server for streamed replies (the server's event stream): plain HTTP on 127.0.0.1, an ephemeral
// port, one scripted reply per connection, sent piece by piece with pauses, and optionally held open with
// nothing more to say, as a quiet stream is. The general TestServer answers whole bodies only; this one exists
// for bodies that arrive over time.
//
// Every thread ends when the server is destroyed (a hold or a pause ends then too). Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/testserver/test_server.h"

namespace kestrove::testserver {

struct StreamReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  // Sent in order; each piece after its pause.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  // Keep the connection open after the last piece until the server stops; otherwise close it.
  bool hold = false;

  static StreamReply error(int status, std::string body) {
    StreamReply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.pieces.emplace_back(std::chrono::milliseconds{0}, std::move(body));
    return reply;
  }
};

class EventServer {
 public:
  static std::unique_ptr<EventServer> start();
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  int port() const;
  std::string base_url() const;
  // Each new connection takes the next scripted reply; with none left it is held open without a byte of body.
  void script(StreamReply reply);
  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  explicit EventServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrove::testserver
