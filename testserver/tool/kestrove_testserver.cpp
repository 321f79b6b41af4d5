// kestrove-testserver: the behaving loopback server on a chosen port, for trying the client by hand.
// Prints its address and one invitation token, then serves until stdin closes or a line "q" is read.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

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
  kestrove::testserver::BehavingOptions options;
  options.http.port = port;
  auto server = kestrove::testserver::BehavingServer::start(kestrove::core::system_random(), options);
  if (!server) {
    std::fprintf(stderr, "kon poort %d op 127.0.0.1 niet openen\n", port);
    return 1;
  }
  const auto invitation = server->invite("gebruiker@example.test");
  std::cout << "adres: " << server->base_url() << "\n"
            << "uitnodiging: " << invitation.token << "\n"
            << "stoppen: q of einde van de invoer" << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "q") {
    if (line == "i") std::cout << "uitnodiging: " << server->invite("gebruiker@example.test").token << std::endl;
  }
  return 0;
}
