/*
 * Carries named signals between processes as one-byte datagrams to Unix sockets, one socket file
 * per name. Posting sends straight to that file; observing binds it and leaves the receiving to a
 * reader thread. The reader polls the sockets, drops datagrams of other users and posts deliveries
 * to the main loop, where the handlers run. mutex_ guards the sockets, handlers and queued names
 * between these threads, and a byte in a pipe tells the reader that the set changed. An in-memory
 * variant works within one process through the loop alone.
 */
#include "kestrove/platform/signals/signals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kestrove/platform/log/log.h"

namespace kestrove::platform::signals {
namespace {

constexpr std::size_t kMaxNameLength = 64;

const log::Log& signals_log() {
  static const log::Log log("signalen");
  return log;
}

// None when the path and its closing NUL do not fit in sun_path: with Linux's 108 bytes, 107
// characters pass and 108 are refused rather than cut short, which would name another file.
std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::filesystem::path socket_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".sock");
}

// True when a process listens on the socket at `address`; false when the file is a leftover of one that
// ended (the connect is refused) or nothing is there.
bool someone_listens(const sockaddr_un& address) {
  const core::UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return true;  // cannot tell: leave the file alone
  // Connecting a datagram socket only sets its peer and sends nothing, so the probe does not reach
  // the listener as a signal.
  const int rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int code = errno;
  if (rc == 0) return true;
  // Only these two codes let observe() unlink the file; any other failure, such as EACCES, counts
  // as a listener.
  return code != ECONNREFUSED && code != ENOENT;
}

}  // namespace

bool is_signal_name(std::string_view name) {
  // With no slash in the allowed set and no leading dot, a name cannot lead out of the directory;
  // "a..b" is still a valid name.
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

struct SocketSignals::Socket {
  core::UniqueFd fd;
  std::filesystem::path path;
  bool closing = false;
};

SocketSignals::SocketSignals(loop::MainLoop& loop, std::filesystem::path dir) : loop_(loop), dir_(std::move(dir)) {
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(pipe_fds[0]);
    wake_write_.reset(pipe_fds[1]);
  }
  reader_ = core::Worker("signal-reader", [this] { read_loop(); });
}

SocketSignals::~SocketSignals() {
  // The order matters: clearing alive_ turns deliveries still queued on the loop into no-ops,
  // stopping_ is set before the wake so that the reader sees it, and only after the join is
  // sockets_ touched without the lock.
  alive_->store(false);
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  wake_reader();
  reader_.join();
  for (auto& [name, socket] : sockets_) {
    socket->fd.reset();
    ::unlink(socket->path.c_str());
  }
}

void SocketSignals::wake_reader() {
  if (!wake_write_.valid()) return;
  const char byte = 1;
  [[maybe_unused]] const auto ignored = ::write(wake_write_.get(), &byte, 1);  // a full pipe wakes the reader too
}

void SocketSignals::post(std::string_view name) {
  if (!is_signal_name(name)) return;
  const auto address = address_of(socket_path(dir_, name));
  if (!address) return;
  const core::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return;
  const char byte = 1;
  // Never waits: no listener (ENOENT, ECONNREFUSED) and a full queue (EAGAIN) all end the post quietly;
  // a full queue already holds a signal of this name, and signals coalesce.
  [[maybe_unused]] const auto ignored = ::sendto(fd.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                                                 reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
}

// The first handler for a name creates and binds its socket; later ones only join handlers_ and
// share it. When none is returned, no handler was kept.
std::optional<ObserverId> SocketSignals::observe(std::string_view name, Handler handler) {
  if (!is_signal_name(name) || !wake_read_.valid()) return std::nullopt;
  std::scoped_lock lock(mutex_);
  auto existing = sockets_.find(name);
  if (existing == sockets_.end() || existing->second->closing) {
    if (auto made = files::ensure_private_directory(dir_); !made) {
      signals_log().error("signaalmap niet te maken: " + made.error().describe());
      return std::nullopt;
    }
    const auto path = socket_path(dir_, name);
    const auto address = address_of(path);
    if (!address) return std::nullopt;
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::nullopt;
    // With SO_PASSCRED the kernel attaches the sender's real credentials to every datagram.
    const int on = 1;
    // Set before bind(), so that no datagram can be queued while credentials are still off;
    // receive_locked() drops what comes without them.
    bool bound = ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0;
    if (bound) {
      bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0;
      if (!bound && errno == EADDRINUSE && !someone_listens(*address)) {
        ::unlink(path.c_str());  // the leftover of an observer that ended without cleaning up
        bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0;
      }
    }
    if (!bound || ::chmod(path.c_str(), 0600) != 0) {
      signals_log().error("signaal " + std::string(name) + " niet te volgen: " + std::strerror(errno));
      return std::nullopt;
    }
    if (existing != sockets_.end()) {
      // The old socket of this name waits for the reader to close it; its path is the new socket's now.
      existing->second->path.clear();
      retiring_.push_back(std::move(existing->second));
      sockets_.erase(existing);
    }
    auto socket = std::make_unique<Socket>();
    socket->fd = std::move(fd);
    socket->path = path;
    sockets_.emplace(std::string(name), std::move(socket));
    // The reader may be polling a list made before this socket existed. Datagrams that arrive
    // before it rebuilds the list wait in the socket's queue.
    wake_reader();
  }
  const ObserverId id = next_id_++;
  handlers_.emplace(id, std::pair{std::string(name), std::move(handler)});
  return id;
}

// Does not wait for a handler that is already running, since deliver() calls a copy outside the
// lock. The socket goes only with the last handler of its name.
void SocketSignals::cancel(ObserverId id) {
  std::scoped_lock lock(mutex_);
  const auto found = handlers_.find(id);
  if (found == handlers_.end()) return;
  const std::string name = found->second.first;
  handlers_.erase(found);
  const bool still_observed = std::ranges::any_of(handlers_, [&](const auto& entry) { return entry.second.first == name; });
  if (still_observed) return;
  if (auto socket = sockets_.find(name); socket != sockets_.end()) {
    socket->second->closing = true;  // the reader closes it: it may be polling it right now
    wake_reader();
  }
}

// Each pass closes what cancel() marked and lists the rest under the lock, polls without it, then
// receives under it again. The raw pointers in owners survive the unlocked poll because sockets
// are destroyed only at the top of this loop, or after the reader has been joined.
void SocketSignals::read_loop() {
  std::vector<pollfd> polled;
  std::vector<Socket*> owners;
  for (;;) {
    {
      std::scoped_lock lock(mutex_);
      if (stopping_) return;
      retiring_.clear();
      for (auto it = sockets_.begin(); it != sockets_.end();) {
        if (it->second->closing) {
          it->second->fd.reset();
          if (!it->second->path.empty()) ::unlink(it->second->path.c_str());
          it = sockets_.erase(it);
        } else {
          ++it;
        }
      }
      polled.assign(1, pollfd{wake_read_.get(), POLLIN, 0});
      owners.assign(1, nullptr);
      for (auto& [name, socket] : sockets_) {
        polled.push_back(pollfd{socket->fd.get(), POLLIN, 0});
        owners.push_back(socket.get());
      }
    }
    // There is no timeout, so whoever changes the sockets or sets stopping_ has to call
    // wake_reader() afterwards.
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      signals_log().error(std::string("signalen: poll mislukt: ") + std::strerror(errno));
      return;
    }
    if (polled[0].revents != 0) {
      std::array<char, 64> drain{};
      // Read until empty, or the next poll() would return at once for the bytes left over; several
      // wakes become one pass.
      while (::read(wake_read_.get(), drain.data(), drain.size()) > 0) {
      }
    }
    std::scoped_lock lock(mutex_);
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents != 0) receive_locked(*owners[i]);
    }
  }
}

// Call with mutex_ held. Empties the whole queue and posts at most one delivery: five datagrams
// from this user and two from another add two to foreign_dropped_ and post one job.
void SocketSignals::receive_locked(Socket& socket) {
  bool accepted = false;
  for (;;) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got = ::recvmsg(socket.fd.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) break;  // EAGAIN: drained
    bool ours = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
        ours = credentials.uid == ::geteuid();
      }
    }
    if (ours) {
      accepted = true;
    } else {
      foreign_dropped_.fetch_add(1);
    }
  }
  // A socket marked closing while the reader polled is still emptied above, but delivers nothing.
  if (!accepted || socket.closing) return;
  std::string name;
  for (const auto& [key, value] : sockets_) {
    if (value.get() == &socket) name = key;
  }
  if (name.empty() || queued_.contains(name)) return;  // coalesced with the delivery already on its way
  queued_.insert(name);
  // Posted with mutex_ held, while deliver() locks it too: this relies on the loop queuing the job
  // and not running it here. The copy of alive_ lets the job test for the object's end without
  // touching the object.
  loop_.post([this, alive = alive_, name] {
    if (alive->load()) deliver(name);
  });
}

void SocketSignals::deliver(const std::string& name) {
  std::vector<ObserverId> ids;
  {
    std::scoped_lock lock(mutex_);
    // Cleared before the handlers run, so a signal arriving during them posts a new delivery.
    // Cleared afterwards, it would be merged into one whose handlers had already been called.
    queued_.erase(name);
    for (const auto& [id, entry] : handlers_) {
      if (entry.first == name) ids.push_back(id);
    }
  }
  // A handler may cancel itself or another: look each one up again right before calling it.
  for (const ObserverId id : ids) {
    Handler handler;
    {
      std::scoped_lock lock(mutex_);
      const auto found = handlers_.find(id);
      if (found == handlers_.end()) continue;
      // A copy, called without the lock, so the handler can call observe() or cancel(), even on
      // itself, without being destroyed while it runs.
      handler = found->second.second;
    }
    handler();
  }
}

namespace {
// Used when there is no runtime directory, so callers need no null check: posts vanish and
// observe() returns none.
class AbsentSignals : public Signals {
 public:
  explicit AbsentSignals(std::string why) { signals_log().error("geen signalen tussen de programma's: " + why); }
  void post(std::string_view) override {}
  std::optional<ObserverId> observe(std::string_view, Handler) override { return std::nullopt; }
  void cancel(ObserverId) override {}
};
}  // namespace

std::unique_ptr<Signals> make_socket_signals(loop::MainLoop& loop) {
  auto dir = files::runtime_directory();
  if (!dir) return std::make_unique<AbsentSignals>(dir.error().describe());
  return std::make_unique<SocketSignals>(loop, *dir);
}

// Unlike SocketSignals, nothing coalesces here: two posts with three handlers queue six jobs. The
// handlers are chosen now, so one added before the job runs misses this post, while one cancelled
// by then is skipped.
void MemorySignals::post(std::string_view name) {
  std::vector<ObserverId> ids;
  {
    std::scoped_lock lock(state_->mutex);
    for (const auto& [id, entry] : state_->handlers) {
      if (entry.first == name) ids.push_back(id);
    }
  }
  for (const ObserverId id : ids) {
    // The job holds the state, not this object, so it may run after the object is gone.
    loop_.post([state = state_, id] {
      Handler handler;
      {
        std::scoped_lock lock(state->mutex);
        const auto found = state->handlers.find(id);
        if (found == state->handlers.end()) return;
        handler = found->second.second;
      }
      handler();
    });
  }
}

std::optional<ObserverId> MemorySignals::observe(std::string_view name, Handler handler) {
  if (!is_signal_name(name)) return std::nullopt;
  std::scoped_lock lock(state_->mutex);
  const ObserverId id = state_->next_id++;
  state_->handlers.emplace(id, std::pair{std::string(name), std::move(handler)});
  return id;
}

void MemorySignals::cancel(ObserverId id) {
  std::scoped_lock lock(state_->mutex);
  state_->handlers.erase(id);
}

}  // namespace kestrove::platform::signals
