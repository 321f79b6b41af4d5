// The kestrove program as a child process of a test, on a throwaway root with the folders "home", "config",
// "data" and "run" (0700): the test process's environment without its home, XDG folders, KESTROVE_ variables and
// display, then those folders, Qt's offscreen platform, the server's address and any extra variables. Its
// standard output and error go to a log file; `wait_exit` polls for its end.
//
// A signed-in app starts the extension process itself, detached (it outlives the app): `stop_extension` finds
// it by the peer of its control socket, stops it and unmounts its folder.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" char** environ;

namespace kestrove::app::testing {

// Makes the four folders under `root`.
inline void make_program_root(const std::filesystem::path& root) {
  for (const char* sub : {"home", "config", "data", "run"}) std::filesystem::create_directories(root / sub);
  ::chmod((root / "run").c_str(), 0700);
}

inline std::vector<std::string> program_environment(const std::filesystem::path& root, const std::string& server,
                                                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("KESTROVE_") ||
        entry.starts_with("QT_QPA_PLATFORM=") || entry.starts_with("DISPLAY=") ||
        entry.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("KESTROVE_SERVER=" + server);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `argv` with `env`, its output appended to `log`; the child's id.
inline pid_t start_program(std::vector<std::string> argv, std::vector<std::string> env,
                           const std::filesystem::path& log) {
  const auto log_path = log.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, STDERR_FILENO);
    ::dup2(out, STDOUT_FILENO);
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    for (auto& e : env) c_env.push_back(e.data());
    c_argv.push_back(nullptr);
    c_env.push_back(nullptr);
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status (128 + the signal for a killed child), or none when it did not end within `limit`.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process answering on a unix socket (its peer credentials); none when nobody answers.
inline std::optional<pid_t> pid_behind(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  std::optional<pid_t> pid;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0) pid = peer.pid;
  }
  ::close(fd);
  return pid;
}

// Stops the extension answering on `socket` (SIGTERM, SIGKILL after 20 s) and unmounts `folder`.
inline void stop_extension(const std::filesystem::path& socket, const std::filesystem::path& folder) {
  if (auto pid = pid_behind(socket); pid && *pid != ::getpid()) {
    ::kill(*pid, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::kill(*pid, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::kill(*pid, 0) == 0) ::kill(*pid, SIGKILL);
  }
  // Best effort: a folder that was never mounted (no FUSE here) has nothing to unmount.
  (void)std::system(("fusermount3 -uz '" + folder.string() + "' 2>/dev/null").c_str());
}

}  // namespace kestrove::app::testing
