/*
 * Serves one-line JSON requests on a Unix stream socket to processes of a single user. start()
 * binds the socket and starts the accept thread, which checks a peer's uid and two connection
 * limits and gives each admitted connection a detached thread. That thread reads one line, calls
 * the handler, writes one line back and closes. The threads share active_ and per_peer_ under
 * mutex_, and stop() waits for active_ to reach 0. A reply's follow-up runs after its connection
 * has stopped counting, so it may itself call stop().
 */
#include "kestrove/fileprovider/control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kestrove/fileprovider/control/supervision.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/provider/control_protocol.h"
#include "kestrove/platform/provider/domain_service.h"

namespace kestrove::fileprovider::control {
namespace {

using platform::provider::Error;

// For the whole request, not per read: a peer that sends a byte now and then is still cut off
// after five seconds.
constexpr auto kReadLimit = std::chrono::seconds(5);
constexpr std::size_t kMaxConnections = 32;
// Connections one peer process may have being read or answered at once: the slots stay open to every other
// process (the app's requests among them) however many connections one peer holds.
constexpr std::size_t kPerPeer = 4;

Error posix(int e, std::string what) { return Error{std::string(platform::provider::kPosixDomain), e, std::move(what)}; }

bool fill(sockaddr_un& addr, const std::filesystem::path& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminating zero has to fit too: with the 108 bytes Linux gives sun_path, a path of 107
  // bytes passes and one of 108 is refused.
  if (p.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// True when a process answers on the socket file.
bool someone_listens(const sockaddr_un& addr) {
  const core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

// Continues after a partial send and after a signal; any other failure ends it silently, as the
// peer can no longer be told. Without MSG_NOSIGNAL, a peer that closed early would raise SIGPIPE
// and by default end the process.
void write_all(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::expected<std::unique_ptr<ControlServer>, Error> ControlServer::start(std::filesystem::path socket, Handler handler,
                                                                          uid_t allowed_uid) {
  sockaddr_un addr{};
  if (!fill(addr, socket)) return std::unexpected(posix(ENAMETOOLONG, "socket"));
  if (auto made = platform::files::ensure_private_directory(socket.parent_path()); !made) {
    return std::unexpected(posix(made.error().code, made.error().describe()));
  }
  // bind() fails on a path that exists, so a socket file on which nobody answers is removed first.
  // One that does answer belongs to a running server and is left alone.
  if (platform::files::exists(socket)) {
    if (someone_listens(addr)) return std::unexpected(posix(EADDRINUSE, kAlreadyRunning));
    (void)::unlink(socket.c_str());
  }
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(posix(errno, "socket"));
  // With this mask bind() creates the file as 0600 at most, so there is no moment in which other
  // users could open it. The mask belongs to the whole process and is put back at once; errno is
  // saved before that.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd.get(), 16) != 0) {
    const int e = bound != 0 ? bind_errno : errno;
    return std::unexpected(posix(e, "binden"));
  }
  ::chmod(socket.c_str(), 0600);
  // The accept thread polls without a timeout; a byte in this pipe is what wakes it for stop().
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int e = errno;
    fd.reset();
    ::unlink(socket.c_str());
    return std::unexpected(posix(e, "pipe"));
  }
  std::unique_ptr<ControlServer> server(new ControlServer(std::move(socket), std::move(handler), allowed_uid,
                                                          std::move(fd), core::UniqueFd(wake[0]),
                                                          core::UniqueFd(wake[1])));
  // Started only once the server is fully built, since the thread uses its members. The id is
  // stored first, so that stop() can tell when it runs on this very thread.
  server->acceptor_ = core::Worker("control-accept", [s = server.get()] {
    s->acceptor_id_ = std::this_thread::get_id();
    s->accept_loop();
  });
  return server;
}

ControlServer::ControlServer(std::filesystem::path socket, Handler handler, uid_t allowed, core::UniqueFd listen_fd,
                             core::UniqueFd wake_read, core::UniqueFd wake_write)
    : socket_(std::move(socket)),
      handler_(std::move(handler)),
      allowed_(allowed),
      listen_fd_(std::move(listen_fd)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  // Only the first call does the work; a later one returns at once, without waiting for the first
  // to finish.
  if (stopping_.exchange(true)) return;
  const char byte = 1;
  (void)!::write(wake_write_.get(), &byte, 1);
  // A thread cannot join itself.
  if (acceptor_id_.load() != std::this_thread::get_id()) acceptor_.join();
  {
    std::unique_lock lock(mutex_);
    // A handler must not call stop() directly: its own connection still counts here, so it would
    // wait for itself. Reply::after is the place for that.
    idle_.wait(lock, [&] { return active_ == 0; });
  }
  ::unlink(socket_.c_str());
}

void ControlServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at before the listening socket, so connections still queued are not
    // taken once stopping has begun.
    if ((fds[1].revents & POLLIN) != 0 || stopping_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    core::UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer) ||
        peer.uid != allowed_) {
      ++refused_;
      continue;
    }
    {
      std::scoped_lock lock(mutex_);
      auto& of_peer = per_peer_[peer.pid];
      if (active_ >= kMaxConnections || of_peer >= kPerPeer) {
        // The lookup above made an entry of 0 for a new pid; without this, refused processes would
        // pile up in the map. A peer already at its limit keeps its entry.
        if (of_peer == 0) per_peer_.erase(peer.pid);
        continue;
      }
      // Counted here and not in the new thread, so that stop(), after joining the acceptor, sees
      // every connection that was admitted.
      ++of_peer;
      ++active_;
    }
    // Detached on purpose: nothing owns a connection's thread; stop() waits for active_ to reach 0 instead.
    std::thread([this, fd = std::move(fd), pid = peer.pid]() mutable { serve(std::move(fd), pid); }).detach();
  }
}

void ControlServer::serve(core::UniqueFd fd, pid_t peer) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  bool complete = false;
  while (!complete && !stopping_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const auto n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A peer may close its sending side instead of sending a newline; what it sent so far is then
    // the request.
    if (n <= 0) {
      complete = !line.empty();
      break;
    }
    line.append(buf, static_cast<std::size_t>(n));
    if (line.size() > platform::provider::kMaxControlLine) break;
    complete = line.find('\n') != std::string::npos;
  }
  // Notifies while mutex_ is held, so stop() cannot return, and the server cannot go, before the
  // notify is done. After this call the thread must not touch the server.
  auto done = [this, peer] {
    std::scoped_lock lock(mutex_);
    if (const auto it = per_peer_.find(peer); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    --active_;
    idle_.notify_all();
  };
  if (!complete || line.size() > platform::provider::kMaxControlLine) {
    fd.reset();
    done();
    return;
  }
  const auto end = line.find('\n');
  // Bytes after the first newline are ignored; without a newline, end is npos and the whole text
  // is parsed.
  const auto request = platform::provider::parse_bounded(std::string_view(line).substr(0, end));
  Reply reply;
  if (!request.is_object()) {
    namespace control = platform::provider::control;
    reply.answer = {{control::kOk, false},
                    {control::kError,
                     {{control::kErrorDomain, platform::provider::kFileDomain},
                      {control::kErrorCode, platform::provider::file_code::kFileCorrupt},
                      {control::kErrorText, "onleesbaar verzoek"}}}};
  } else {
    reply = handler_(request);
  }
  // The replace handler puts a substitute character where a string is not valid UTF-8; the default
  // handler would throw.
  write_all(fd.get(), reply.answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  fd.reset();  // closed before the connection counts as done
  auto after = std::move(reply.after);
  done();
  if (after) after();
}

}  // namespace kestrove::fileprovider::control
