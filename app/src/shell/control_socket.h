// The app's control socket: one UNIX stream socket, "app.sock" in the user's runtime directory
// ($XDG_RUNTIME_DIR/kestrove, owner-only), through which a second start of the app hands its invitation link to
// the running one and exits, and through which another program of the same user asks the app to stop. Holding the
// socket is what makes an instance the one instance: binding it fails while another app answers on it.
//
// A request is one line of at most kMaxRequest bytes: "open <link>", "show" or "quit"; the answer is one line,
// "ok" or "geweigerd". Every connection's peer credentials are read from the kernel (SO_PEERCRED): a peer of
// another uid is refused before its line is read. The directory's mode keeps other users out in the first place;
// the check holds when that is loosened.
//
// No peer can hold the main loop or keep the app's own requests out: every socket is non-blocking and a request is
// read in pieces as they come, each connection with its own second to finish its line (then dropped). A peer
// process holds at most kPerPeer connections still being read and all peers together kMaxPending; a new one past
// either bound pushes out the oldest (of that peer, or of all), so the newest request, the one a second start of
// the app has just sent, is always read.
//
// ControlServer: accept() on the main loop when fd() is readable; fd() becomes readable for a new connection, for a
// line arriving and for a deadline passing. Client functions: any thread; they block.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "kestrove/core/unique_fd.h"

namespace kestrove::app::shell {

inline constexpr std::size_t kMaxRequest = 8192;
inline constexpr std::size_t kPerPeer = 4;
inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::string_view kSocketName = "app.sock";

struct Request {
  enum class Kind : std::uint8_t { Open, Show, Quit };
  Kind kind = Kind::Show;
  std::string link;  // Open
  pid_t pid = 0;     // the asker's process
};

// Parses one request line (without its line end); none for anything else.
std::optional<Request> parse_request(std::string_view line);

// The name of the process `pid` as the system knows it ("/proc/<pid>/comm"); "onbekend" when unreadable.
std::string process_name(pid_t pid);

class ControlServer {
 public:
  enum class BindError : std::uint8_t { Taken, Failed };
  // Binds `dir`/app.sock, making `dir` owner-only. Taken when another app answers there (a socket file
  // nobody answers on is stale, and replaced).
  static std::expected<ControlServer, BindError> bind(const std::filesystem::path& dir);
  // The same in $XDG_RUNTIME_DIR/kestrove; Failed without a runtime directory.
  static std::expected<ControlServer, BindError> bind_in_runtime_directory();

  ControlServer(ControlServer&&) noexcept = default;
  ControlServer& operator=(ControlServer&&) = delete;
  ~ControlServer();

  // Readable when accept() has something to do.
  int fd() const { return events_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // The uid a peer must have; this process's own by default. Tests use it to see a refusal.
  void set_allowed_uid(uid_t uid) { allowed_uid_ = uid; }

  // Never blocks: takes the waiting connections, reads what their peers sent, answers every complete request
  // (`handle` decides; true: "ok") and drops the connections past their deadline. A peer of another uid, a
  // malformed or overlong line and a silent peer are refused without calling `handle`. Returns false when there
  // was nothing to do.
  bool accept(const std::function<bool(const Request&)>& handle);

 private:
  struct Pending {
    core::UniqueFd fd;
    pid_t pid = 0;
    std::chrono::steady_clock::time_point deadline;
    std::string line;
  };
  ControlServer(core::UniqueFd fd, core::UniqueFd events, core::UniqueFd timer, std::filesystem::path path)
      : fd_(std::move(fd)), events_(std::move(events)), timer_(std::move(timer)), path_(std::move(path)) {}
  bool take_new();
  void drop(std::size_t index, bool answer);
  void arm_timer();

  core::UniqueFd fd_;
  core::UniqueFd events_;  // epoll over the listening socket, the pending connections and timer_
  core::UniqueFd timer_;   // timerfd: the earliest deadline
  std::filesystem::path path_;
  uid_t allowed_uid_;
  std::vector<Pending> pending_;
};

// Sends `line` to the app at `socket` and returns its answer line; none when nobody answers.
std::optional<std::string> send_request(const std::filesystem::path& socket, std::string_view line,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The socket's place in this user's runtime directory; none without one.
std::optional<std::filesystem::path> runtime_socket_path();

}  // namespace kestrove::app::shell
