/*
 * Runs a local control channel over a Unix stream socket: a client sends one line and gets "ok" or
 * "geweigerd" back. Binding claims the socket file and puts the listening socket and a timer in
 * one epoll set, which clients join as they connect. Each accept round takes new connections,
 * reads what the waiting ones have sent, hands parsed requests to the callback and sets the timer
 * for the nearest deadline. Server sockets are non-blocking, so a slow client cannot stall a
 * round. The sending side does wait for its answer, up to a timeout.
 */
#include "shell/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <utility>

#include "kestrove/platform/files/files.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::app::shell {

namespace {

const platform::log::Log kLog("app");
constexpr std::chrono::milliseconds kReadLimit{1000};

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto text = path.string();
  // The path must fit with its closing zero: with Linux's 108-byte sun_path, 107 bytes pass and
  // 108 are refused rather than cut short, which would name another file.
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

core::UniqueFd connect_to(const std::filesystem::path& path) {
  const auto address = address_of(path);
  if (!address) return {};
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) return {};
  return fd;
}

// Reads up to a line end within `limit`; none on a peer that is silent, too long or gone early.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  // One deadline for the whole line, so a peer that sends a byte at a time, or a signal that
  // interrupts the poll, cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const auto got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    if (line.size() > kMaxRequest) return std::nullopt;
  }
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a peer that has left into an error instead of a SIGPIPE that
    // would end the process. A full buffer on a non-blocking socket also ends the loop, so the
    // rest of the text is dropped.
    const auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

// Accepts exactly "show", "quit" or "open " with at least one character after it: "open abc"
// yields the argument "abc", while "open " alone is refused. One trailing carriage return is
// tolerated. The pid stays 0 here; the server fills it in from the connection.
std::optional<Request> parse_request(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxRequest) return std::nullopt;
  // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and be
  // refused as control characters.
  for (const unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (line == "show") return Request{Request::Kind::Show, {}, 0};
  if (line == "quit") return Request{Request::Kind::Quit, {}, 0};
  if (line.starts_with("open ") && line.size() > 5) return Request{Request::Kind::Open, std::string(line.substr(5)), 0};
  return std::nullopt;
}

std::string process_name(pid_t pid) {
  if (pid <= 0) return "onbekend";
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name) || name.empty()) return "onbekend";
  return name;
}

std::expected<ControlServer, ControlServer::BindError> ControlServer::bind(const std::filesystem::path& dir) {
  if (!platform::files::ensure_private_directory(dir)) return std::unexpected(BindError::Failed);
  const auto path = dir / kSocketName;
  const auto address = address_of(path);
  if (!address) return std::unexpected(BindError::Failed);
  // Two attempts: the first may find a leftover socket file and remove it, the second then binds
  // in its place.
  for (int attempt = 0; attempt < 2; ++attempt) {
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(BindError::Failed);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      if (::listen(fd.get(), 64) != 0) return std::unexpected(BindError::Failed);
      core::UniqueFd events(::epoll_create1(EPOLL_CLOEXEC));
      core::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
      epoll_event listening{EPOLLIN, {.fd = fd.get()}};
      epoll_event ticking{EPOLLIN, {.fd = timer.get()}};
      if (!events.valid() || !timer.valid() || ::epoll_ctl(events.get(), EPOLL_CTL_ADD, fd.get(), &listening) != 0 ||
          ::epoll_ctl(events.get(), EPOLL_CTL_ADD, timer.get(), &ticking) != 0) {
        ::unlink(path.c_str());
        return std::unexpected(BindError::Failed);
      }
      ControlServer server(std::move(fd), std::move(events), std::move(timer), path);
      // Connections are compared with this user id in take_new.
      server.allowed_uid_ = ::geteuid();
      return server;
    }
    // Saved first, because closing the descriptor may overwrite errno.
    const int error = errno;
    fd.reset();
    if (error != EADDRINUSE) return std::unexpected(BindError::Failed);
    // Someone answers there: another app runs. Nobody: a socket left by an app that ended; replace it.
    if (connect_to(path).valid()) return std::unexpected(BindError::Taken);
    ::unlink(path.c_str());
  }
  return std::unexpected(BindError::Failed);
}

std::expected<ControlServer, ControlServer::BindError> ControlServer::bind_in_runtime_directory() {
  const auto path = runtime_socket_path();
  if (!path) return std::unexpected(BindError::Failed);
  // bind adds the socket name itself, so it gets only the directory.
  return bind(path->parent_path());
}

// A moved-from server holds no socket and leaves the socket file alone.
ControlServer::~ControlServer() {
  if (!fd_.valid()) return;
  pending_.clear();
  events_.reset();
  timer_.reset();
  fd_.reset();
  ::unlink(path_.c_str());
}

// Erasing closes the client's descriptor, which also takes it out of the epoll set, and moves
// later entries down by one. A caller in a loop must look at the same index again.
void ControlServer::drop(std::size_t index, bool answer) {
  if (answer) write_all(pending_[index].fd.get(), "geweigerd\n");
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Takes every waiting connection; returns whether there was one.
bool ControlServer::take_new() {
  bool took = false;
  for (;;) {
    core::UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.valid()) {
      if (errno == EINTR) continue;
      return took;
    }
    took = true;
    ucred peer{};
    socklen_t size = sizeof(peer);
    // The kernel records these credentials when the peer connects, so the client cannot choose
    // them through what it sends.
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer) ||
        peer.uid != allowed_uid_) {
      kLog.error("verzoek van een andere gebruiker geweigerd");
      write_all(client.get(), "geweigerd\n");
      continue;
    }
    // Room for the newcomer: the oldest of its own peer's past kPerPeer, else the oldest of all past kMaxPending.
    const auto of_peer = static_cast<std::size_t>(
        std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.pid == peer.pid; }));
    // Newcomers are appended, so the first match is that peer's oldest and index 0 is the oldest
    // of all.
    if (of_peer >= kPerPeer) {
      const auto oldest = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.pid == peer.pid; });
      drop(static_cast<std::size_t>(oldest - pending_.begin()), true);
    } else if (pending_.size() >= kMaxPending) {
      drop(0, true);
    }
    epoll_event readable{EPOLLIN | EPOLLRDHUP, {.fd = client.get()}};
    if (::epoll_ctl(events_.get(), EPOLL_CTL_ADD, client.get(), &readable) != 0) continue;
    pending_.push_back(Pending{std::move(client), peer.pid, std::chrono::steady_clock::now() + kReadLimit, {}});
  }
}

void ControlServer::arm_timer() {
  // A zeroed value disarms the timer, which is what an empty list needs.
  itimerspec when{};
  if (!pending_.empty()) {
    const auto first = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
                         return a.deadline < b.deadline;
                       })->deadline;
    // At least 1 ms, because an overdue deadline would give zero or less, and zero would disarm
    // the timer instead of firing it. With 250 ms left, the fields become 0 s and 250,000,000 ns.
    const auto left = std::max(std::chrono::nanoseconds(1'000'000),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(first - std::chrono::steady_clock::now()));
    when.it_value.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
  }
  ::timerfd_settime(timer_.get(), 0, &when, nullptr);
}

bool ControlServer::accept(const std::function<bool(const Request&)>& handle) {
  std::uint64_t ticks = 0;
  // Empties the timer's expiry count; left unread, it would keep the epoll set readable.
  while (::read(timer_.get(), &ticks, sizeof(ticks)) > 0) {
  }
  bool did = take_new();
  const auto now = std::chrono::steady_clock::now();
  // The index advances only past a client that stays, since drop moves the next one into the
  // current place.
  for (std::size_t i = 0; i < pending_.size();) {
    auto& p = pending_[i];
    bool gone = false;
    char buffer[512];
    for (;;) {
      const auto got = ::recv(p.fd.get(), buffer, sizeof(buffer), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;  // nothing more for now
      if (got == 0) {
        gone = true;
        break;
      }
      p.line.append(buffer, static_cast<std::size_t>(got));
      if (p.line.find('\n') != std::string::npos || p.line.size() > kMaxRequest) break;
    }
    const auto end = p.line.find('\n');
    // The line end is checked before anything else, so a client that sent a full line and then
    // closed its side is still served. Without one, closing, excess length or a passed deadline
    // ends the connection.
    if (end == std::string::npos) {
      if (gone || p.line.size() > kMaxRequest || now >= p.deadline) {
        kLog.info("verzoek onleesbaar");
        drop(i, true);
        did = true;
        continue;
      }
      ++i;
      continue;
    }
    bool answered = false;
    // Only the first line counts; bytes after it are ignored. An overlong line that arrived with
    // its end is refused by the parser's own length check.
    if (auto request = parse_request(std::string_view(p.line).substr(0, end)); !request) {
      kLog.info("verzoek onbekend");
    } else {
      request->pid = p.pid;
      answered = handle(*request);
    }
    write_all(p.fd.get(), answered ? "ok\n" : "geweigerd\n");
    // The answer has already gone out, so drop must not send a second one.
    drop(i, false);
    did = true;
  }
  arm_timer();
  return did;
}

// The line end is added here, so the caller passes the line without it. No value means either that
// nobody listens or that no full answer came in time; the timeout covers only the reading.
std::optional<std::string> send_request(const std::filesystem::path& socket, std::string_view line,
                                        std::chrono::milliseconds timeout) {
  const auto fd = connect_to(socket);
  if (!fd.valid()) return std::nullopt;
  write_all(fd.get(), std::string(line) + "\n");
  return read_line(fd.get(), timeout);
}

std::optional<std::filesystem::path> runtime_socket_path() {
  auto runtime = platform::files::runtime_directory();
  if (!runtime) return std::nullopt;
  return *runtime / kSocketName;
}

}  // namespace kestrove::app::shell
