// The app's control socket: one UNIX stream socket, "app.sock" in the user's runtime directory
// ($XDG_RUNTIME_DIR/kestrove, owner-only), through which a second start of the app hands its invitation link to
// the running one and exits, and through which another program of the same user asks the app to stop. Holding the
// socket is what makes an instance the one instance: binding it fails while another app answers on it.
//
// A request is one line of at most kMaxRequest bytes: "open <link>", "show" or "quit"; the answer is one line,
// "ok" or "geweigerd". Every connection's peer credentials are read from the kernel (SO_PEERCRED): a peer of
// another uid is refused before its line is read. The directory's mode keeps other users out in the first place;
// the check holds when that is loosened. A client that does not send its line within a second is dropped, so a
// slow peer cannot hold the main loop.
//
// ControlServer: accept() on the main loop when fd() is readable. Client functions: any thread; they block.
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

namespace kestrove::app::shell {

inline constexpr std::size_t kMaxRequest = 8192;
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

  ControlServer(ControlServer&& other) noexcept;
  ControlServer& operator=(ControlServer&&) = delete;
  ~ControlServer();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // The uid a peer must have; this process's own by default. Tests use it to see a refusal.
  void set_allowed_uid(uid_t uid) { allowed_uid_ = uid; }

  // Takes one waiting connection, reads its request and answers it: `handle` decides (true: "ok"). A peer of
  // another uid, a malformed or overlong line and a silent peer are refused without calling `handle`.
  // Returns false when no connection was waiting.
  bool accept(const std::function<bool(const Request&)>& handle);

 private:
  ControlServer(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  uid_t allowed_uid_;
};

// Sends `line` to the app at `socket` and returns its answer line; none when nobody answers.
std::optional<std::string> send_request(const std::filesystem::path& socket, std::string_view line,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The socket's place in this user's runtime directory; none without one.
std::optional<std::filesystem::path> runtime_socket_path();

}  // namespace kestrove::app::shell
