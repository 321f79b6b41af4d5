// kestrove-testserver: the behaving loopback server on a chosen port, for trying the client by hand.
//   kestrove-testserver [--data DIR] [--port N]
// With --data, accounts, sessions, folders, blocks and mails are kept in DIR and read back at the next start;
// without it they live in a temporary folder removed at exit. Prints its address, its admin routes and (on a
// fresh data folder) two invitation tokens, then serves until SIGINT or SIGTERM, so it can run in the background
// or under a service manager. On a terminal, a line "q" stops it too and "i" prints a new invitation.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "kestrove/core/random.h"
#include "kestrove/testserver/behaving_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "gebruik: kestrove-testserver [--data MAP] [--port N]\n";

// A temporary data folder, removed when the program ends.
struct TemporaryFolder {
  fs::path path;
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string data;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc{} || end != value.data() + value.size() || port < 0 || port > 65535) {
        std::fprintf(stderr, "ongeldige poort: %s (een getal van 0 tot en met 65535)\n", argv[i]);
        return 2;
      }
    } else if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
      if (data.empty()) {
        std::fprintf(stderr, "--data wil een map\n");
        return 2;
      }
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Blocked before any thread starts, so every thread inherits the mask and only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  TemporaryFolder temporary;
  if (data.empty()) {
    std::string pattern = (fs::temp_directory_path() / "kestrove-testserver-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "kon geen tijdelijke datamap maken in %s\n", fs::temp_directory_path().c_str());
      return 1;
    }
    temporary.path = pattern;
    data = pattern;
  }

  kestrove::testserver::BehavingOptions options;
  options.http.port = port;
  options.http.keep_record = false;
  options.data_dir = data;
  options.admin_routes = true;
  auto opened = kestrove::testserver::BehavingServer::open(kestrove::core::system_random(), options);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  auto& server = *opened;
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  const std::string base = server->base_url();
  std::cout << "adres: " << base << "\n"
            << "data: " << fs::absolute(data).string() << (temporary.path.empty() ? "" : " (tijdelijk)") << "\n"
            << (terminal ? "stoppen: q, Ctrl-C of SIGTERM" : "stoppen: SIGINT of SIGTERM") << "\n"
            << "beheer: curl -s " << base << "/admin/mails (en POST naar /admin/invitation, /admin/quota,\n"
            << "        /admin/refuse-uploads, /admin/step-up, /admin/latency, /admin/freeze; zie testserver/README.md)"
            << std::endl;
  // The first two accounts' invitations, while nobody used them; a data folder that holds them prints them
  // again (they stay valid until accepted).
  for (const char* email : {"gebruiker@example.test", "tweede@example.test"}) {
    auto token = server->pending_invitation(email);
    if (!token && !server->has_account(email)) token = server->invite(email).token;
    if (!token) continue;
    if (std::string_view(email) == "gebruiker@example.test") {
      std::cout << "uitnodiging: " << *token << std::endl;
    } else {
      std::cout << "uitnodiging " << email << ": " << *token << std::endl;
    }
  }
  // The codes the server would have e-mailed, as they are sent (the try command shows this output). Held while
  // the watcher reads the server; the server is reset under it. Never freed: the detached watcher may still wake
  // while the process exits.
  static auto* const watching = new std::mutex;
  static bool stopped = false;
  std::thread([&server] {
    std::map<std::string, std::string> shown;
    bool first = true;
    for (;;) {
      std::unique_lock lock(*watching);
      if (stopped) return;
      for (const auto& [email, code] : server->email_codes()) {
        // Codes sent before a restart were shown then.
        if (shown[email] != code && !first) std::cout << "e-mailcode voor " << email << ": " << code << std::endl;
        shown[email] = code;
      }
      first = false;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }).detach();
  if (terminal) {
    // The reader stops the server by signalling the process; it is left blocked in its read at exit.
    std::thread([&server] {
      std::string line;
      while (std::getline(std::cin, line) && line != "q") {
        if (line == "i") std::cout << "uitnodiging: " << server->invite("gebruiker@example.test").token << std::endl;
      }
      if (std::cin) ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int received = 0;
  sigwait(&stop_signals, &received);
  {
    std::scoped_lock lock(*watching);
    stopped = true;
  }
  server.reset();
  return 0;
}
