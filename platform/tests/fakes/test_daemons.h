// What the test fixtures that start their own daemons share: starting a program with a given environment,
// waiting for a condition with a limit, stopping a child by its process id, and the configuration of a
// private session bus.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrove::test {

// Starts `argv` (searched on PATH) with `environment` set over this process's own and DISPLAY unset, its
// output on /dev/null; `input` goes to its standard input, then end of file.
inline std::optional<pid_t> spawn_with(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& environment,
                                       const std::optional<std::string>& input) {
  int in[2] = {-1, -1};
  if (::pipe(in) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::close(in[0]);
    ::close(in[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    for (const auto& [k, v] : environment) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("DISPLAY");
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (input) {
    [[maybe_unused]] const auto wrote = ::write(in[1], input->data(), input->size());
  }
  ::close(in[1]);
  return child;
}

// True as soon as `check` holds, checking every 20 ms; false when it still fails after `limit`.
template <class Check>
bool wait_for(Check check, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

// Stops the child (SIGTERM) and reaps it.
inline void stop_child(std::optional<pid_t>& pid) {
  if (!pid) return;
  ::kill(*pid, SIGTERM);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  pid.reset();
}

// Writes the configuration of a session bus that listens on `socket` and lets every client in; returns the
// bus's address.
inline std::string write_bus_config(const std::filesystem::path& config, const std::filesystem::path& socket) {
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
  return "unix:path=" + socket.string();
}

}  // namespace kestrove::test
