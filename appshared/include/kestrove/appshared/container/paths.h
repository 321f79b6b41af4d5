// Where everything of the two programs lives in the container they share, and the server they talk to.
// The container's root is files::container_root() ($KESTROVE_ROOT, else $XDG_DATA_HOME/kestrove); every
// other location is computed from it on each access and none is created by computing it.
//
// Plain values and functions; safe on every thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/appshared/error.h"
#include "kestrove/platform/files/files.h"

namespace kestrove::appshared::container {

class PathLayout {
 public:
  explicit PathLayout(std::filesystem::path group) : group_(std::move(group)) {}

  // The root of the container: the lock file, the sign-out mark, the job and remembered-id files.
  const std::filesystem::path& group() const { return group_; }
  // The core's profile home: the profile, its lock and the state database.
  std::filesystem::path home() const { return group_ / "Library/Application Support/Kestrove"; }
  std::filesystem::path db() const { return home() / "toestand.sqlite"; }
  // The request files of the extension.
  std::filesystem::path requests() const { return group_ / "verzoeken"; }
  // The app's temporary directory for the core.
  std::filesystem::path app_temp() const { return group_ / "tmp"; }
  // Copies of unsent content kept at sign-out or when a send is stopped; made by whoever saves one.
  std::filesystem::path saved() const { return group_ / "Bewaard"; }
  // A reserved name; nothing reads or writes it.
  std::filesystem::path test_server_url() const { return group_ / "toets-server-url"; }

  // Makes the root, the home (with its parents), "verzoeken" and "tmp" owner-only, in that order; stops at
  // the first failure with Storage("io"). Directories made before a failure stay.
  [[nodiscard]] SharedResult<void> ensure() const;

  friend bool operator==(const PathLayout&, const PathLayout&) = default;

 private:
  std::filesystem::path group_;
};

namespace paths {
inline constexpr std::string_view kGroupIdentifier = "group.nl.kestrove";
// The layout of this user's container; Storage("io") when no root can be named.
[[nodiscard]] SharedResult<PathLayout> layout();
[[nodiscard]] SharedResult<void> ensure();
}  // namespace paths

// Makes `dir` (and missing parents) owner-only; see files::ensure_private_directory. The file system's
// error is passed on unchanged.
[[nodiscard]] inline platform::files::FileResult<void> ensure_private_directory(const std::filesystem::path& dir) {
  return platform::files::ensure_private_directory(dir);
}

namespace server {
inline constexpr std::string_view kProduction = "https://kestrove.nl";
inline constexpr std::string_view kWebAccess = "https://web.kestrove.nl";
// The server in use: kProduction, unless KESTROVE_SERVER names a loopback address ("http" or "https", host
// "127.0.0.1", "localhost" or "[::1]", an optional port, nothing after it but an optional "/"), which the
// tests and the try command use to reach the loopback test server. Any other value is logged and ignored.
std::string url();
// The rule above for one value of the variable; the normalised URL, or nothing.
std::optional<std::string> loopback_url(std::string_view value);
}  // namespace server

}  // namespace kestrove::appshared::container
