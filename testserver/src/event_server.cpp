/*
 * Runs a small HTTP server on a loopback port that records the requests it can read and plays back
 * scripted replies piece by piece. One thread accepts, and each connection gets a thread of its
 * own that reads a request head, takes the next reply under the mutex and sends it. Stopping sets
 * a flag, wakes the waiting threads and joins the acceptor before the connections, since only the
 * acceptor adds to their list.
 */
#include "kestrove/testserver/event_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::testserver {
namespace {

// The lambda takes an unsigned char because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// A send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// closed peer into an error here instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

struct EventServer::State {
  int listen_fd = -1;
  int port = 0;
  // Atomic, so the poll loops can read it without the mutex. It is still set under the mutex, or a
  // waiter on `stopped` could miss the change between its test and its sleep.
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::condition_variable stopped;
  // Guarded by mutex.
  std::deque<StreamReply> scripted;
  std::vector<RecordedRequest> recorded;
  std::vector<std::thread> connections;
  std::thread acceptor;

  // Waits `duration`; false when the server stops first.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !stopped.wait_for(lock, duration, [&] { return stopping.load(); });
  }

  // Reads until the blank line that ends the head, then parses the request line and headers. Gives
  // nullopt when the server stops, the peer closes or fails, or the head passes 65536 bytes
  // without ending.
  std::optional<RecordedRequest> read_request(int fd) {
    std::string head;
    char chunk[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (stopping || head.size() > 65536) return std::nullopt;
      pollfd watch{fd, POLLIN, 0};
      // The timeout lets a silent connection look at `stopping` again every 50 ms.
      if (::poll(&watch, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      head.append(chunk, static_cast<std::size_t>(got));
    }
    RecordedRequest request;
    std::string_view rest(head);
    const auto line_end = rest.find("\r\n");
    const std::string_view first = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    // "GET /a?x=1 HTTP/1.1" gives the method "GET" and, between the first and last space, the
    // target "/a?x=1", which splits into path "/a" and query "x=1".
    const auto space = first.find(' ');
    request.method = std::string(first.substr(0, space));
    std::string target(first.substr(space + 1, first.rfind(' ') - space - 1));
    if (const auto query = target.find('?'); query != std::string::npos) {
      request.query = target.substr(query + 1);
      target.resize(query);
    }
    request.path = target;
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      // Names are stored in lower case, so a lookup does not depend on the client's spelling.
      request.headers.emplace(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    return request;
  }

  void serve(int fd) {
    auto request = read_request(fd);
    if (request) {
      StreamReply reply;
      // Stands when nothing is scripted: the header goes out and the connection then stays open
      // without data.
      reply.hold = true;
      {
        std::scoped_lock lock(mutex);
        recorded.push_back(*request);
        if (!scripted.empty()) {
          reply = std::move(scripted.front());
          scripted.pop_front();
        }
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                         "\r\nCache-Control: no-cache\r\nConnection: close\r\n";
      // Replies outside 2xx state their length, the sum of their pieces. A 2xx reply is a stream
      // that ends when the connection closes.
      if (reply.status < 200 || reply.status > 299) {
        std::size_t length = 0;
        for (const auto& piece : reply.pieces) length += piece.second.size();
        head += "Content-Length: " + std::to_string(length) + "\r\n";
      }
      head += "\r\n";
      bool open = send_all(fd, head);
      for (const auto& [wait, bytes] : reply.pieces) {
        if (!open || !pause(wait)) break;
        open = send_all(fd, bytes);
      }
      if (open && reply.hold) {
        std::unique_lock lock(mutex);
        // Keeps the stream open until the server stops; nothing else ends this wait.
        stopped.wait(lock, [&] { return stopping.load(); });
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void accept_loop() {
    while (!stopping) {
      pollfd watch{listen_fd, POLLIN, 0};
      if (::poll(&watch, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::scoped_lock lock(mutex);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }
};

std::unique_ptr<EventServer> EventServer::start() {
  auto state = std::make_unique<State>();
  state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then writes back into `address`.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listen_fd, 16) != 0 ||
      ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(state->listen_fd);
    return nullptr;
  }
  state->port = ntohs(address.sin_port);
  // The thread keeps this pointer: moving the unique_ptr into the EventServer leaves the State at
  // the same address.
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<EventServer>(new EventServer(std::move(state)));
}

EventServer::EventServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

EventServer::~EventServer() {
  {
    std::scoped_lock lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopped.notify_all();
  state_->acceptor.join();
  // The acceptor has ended, so the list no longer grows.
  for (auto& connection : state_->connections) connection.join();
  ::close(state_->listen_fd);
}

int EventServer::port() const { return state_->port; }
std::string EventServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// Replies are used up in the order they were scripted, one per request, across all connections.
void EventServer::script(StreamReply reply) {
  std::scoped_lock lock(state_->mutex);
  state_->scripted.push_back(std::move(reply));
}

// Returns a copy, so the caller can read it while connections go on recording.
std::vector<RecordedRequest> EventServer::requests() const {
  std::scoped_lock lock(state_->mutex);
  return state_->recorded;
}

}  // namespace kestrove::testserver
