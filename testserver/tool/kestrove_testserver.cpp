// kestrove-testserver: the behaving loopback server on a chosen port, for trying the client by hand.
// Prints its address and one invitation token, then serves until SIGINT or SIGTERM, so it can run in the
// background or under a service manager. On a terminal, a line "q" stops it too and "i" prints a new invitation.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "kestrove/core/random.h"
#include "kestrove/testserver/behaving_server.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc{} || end != value.data() + value.size() || port < 0 || port > 65535) {
        std::fprintf(stderr, "ongeldige poort: %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "gebruik: kestrove-testserver [--port N]\n");
      return 2;
    }
  }
  // Blocked before any thread starts, so every thread inherits the mask and only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kestrove::testserver::BehavingOptions options;
  options.http.port = port;
  auto server = kestrove::testserver::BehavingServer::start(kestrove::core::system_random(), options);
  if (!server) {
    std::fprintf(stderr, "kon poort %d op 127.0.0.1 niet openen\n", port);
    return 1;
  }
  const auto invitation = server->invite("gebruiker@example.test");
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  std::cout << "adres: " << server->base_url() << "\n"
            << "uitnodiging: " << invitation.token << "\n"
            << (terminal ? "stoppen: q, Ctrl-C of SIGTERM" : "stoppen: SIGINT of SIGTERM") << std::endl;
  // A second account to share with, and the codes the server would have e-mailed, as they are sent (the try
  // command shows this output).
  const auto second = server->invite("tweede@example.test");
  std::cout << "uitnodiging tweede@example.test: " << second.token << std::endl;
  // Held while the watcher reads the server; the server is reset under it. Never freed: the detached watcher may
  // still wake while the process exits.
  static auto* const watching = new std::mutex;
  static bool stopped = false;
  std::thread([&server] {
    std::map<std::string, std::string> shown;
    for (;;) {
      std::unique_lock lock(*watching);
      if (stopped) return;
      for (const char* email : {"gebruiker@example.test", "tweede@example.test"}) {
        const auto code = server->email_code(email);
        if (code && shown[email] != *code) {
          shown[email] = *code;
          std::cout << "e-mailcode voor " << email << ": " << *code << std::endl;
        }
      }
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
