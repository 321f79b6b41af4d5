/*
 * Resolves the directories the program keeps its data in and chooses the server address. The free
 * ensure() resolves a PathLayout and lets that layout create its directories; a failure in either
 * step comes back as an io SharedError. url() takes an override from the environment only when
 * loopback_url() accepts it, and otherwise falls back to the production address.
 */
#include "kestrove/appshared/container/paths.h"

#include <cstdlib>

#include "kestrove/platform/log/log.h"

namespace kestrove::appshared::container {

SharedResult<void> PathLayout::ensure() const {
  // The root holds the app-running lock, the sign-out mark and the job files: owner-only like the rest.
  for (const auto& dir : {group(), home(), requests(), app_temp()}) {
    // Stops at the first directory that fails and leaves the earlier ones in place. The detail
    // goes to the log, since the returned error carries only io.
    if (auto made = platform::files::ensure_private_directory(dir); !made) {
      platform::log::Log("app").error("map niet te maken: " + made.error().describe());
      return std::unexpected(SharedError::io());
    }
  }
  return {};
}

namespace paths {

SharedResult<PathLayout> layout() {
  auto root = platform::files::container_root();
  if (!root) return std::unexpected(SharedError::io());
  return PathLayout(*root);
}

SharedResult<void> ensure() {
  auto resolved = layout();
  if (!resolved) return std::unexpected(resolved.error());
  return resolved->ensure();
}

}  // namespace paths

namespace server {

std::optional<std::string> loopback_url(std::string_view value) {
  std::string_view rest = value;
  std::string_view scheme;
  for (std::string_view candidate : {"http://", "https://"}) {
    if (rest.starts_with(candidate)) scheme = candidate;
  }
  if (scheme.empty()) return std::nullopt;
  rest.remove_prefix(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host;
  for (std::string_view candidate : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(candidate)) host = candidate;
  }
  if (host.empty()) return std::nullopt;
  rest.remove_prefix(host.size());
  if (!rest.empty()) {
    // Only ":port" may follow, 1 to 65535, digits only.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    // At most five digits reach this sum, so it cannot overflow; 99999 gets as far as the range
    // test below.
    unsigned port = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
  }
  return std::string(scheme) + std::string(host) + std::string(rest);
}

std::string url() {
  const char* value = std::getenv("KESTROVE_SERVER");
  if (value == nullptr || *value == '\0') return std::string(kProduction);
  if (auto loopback = loopback_url(value)) return *loopback;
  platform::log::Log("app").error("KESTROVE_SERVER genegeerd: geen adres op deze machine");
  return std::string(kProduction);
}

}  // namespace server

}  // namespace kestrove::appshared::container
