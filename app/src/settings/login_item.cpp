/*
 * Keeps the login switch in step with a desktop entry on disk. AutostartEntry writes, removes and
 * reads that entry, while LoginItem decides when to do so and stores that a choice was made. Both
 * ways of changing the switch end in refresh(), so the published flag comes from reading the entry
 * back and not from the value that was asked for.
 */
#include "settings/login_item.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "kestrove/platform/log/log.h"

namespace kestrove::app::settings {
namespace {

const platform::log::Log kLoginItemLog("app");

// The value of `key` in the [Desktop Entry] group, if the line is there.
std::optional<std::string> entry_value(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  bool in_group = false;
  while (std::getline(lines, line)) {
    // getline leaves the carriage return of a CRLF file in place, and "true\r" would not compare
    // equal to "true".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // A group header other than this one ends the search area, so a key of the same name in a
      // later action group is not taken for the entry's own.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Spaces around the equals sign belong to neither side: "Hidden = true" gives the name
    // "Hidden" and the value "true".
    auto name = std::string_view(line).substr(0, equals);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name != key) continue;
    auto value = std::string_view(line).substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

platform::files::FileResult<AutostartEntry> AutostartEntry::for_this_program() {
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored like an unset one, and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::unexpected(platform::files::FileError{ENOENT, "autostart: geen thuismap"});
  }
  std::error_code error;
  // The kernel's link names the running binary itself, however it was started, so the entry does
  // not depend on the working directory or on PATH.
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(platform::files::FileError{error.value(), "autostart: eigen programma"});
  return AutostartEntry(base / "autostart" / "kestrove.desktop", std::move(program));
}

bool AutostartEntry::enabled() const {
  const auto text = platform::files::read_file(entry_, 64 * 1024);
  if (!text) return false;
  const auto hidden = entry_value(*text, "Hidden");
  // Without a Hidden line the optional is empty, which differs from "true", so the entry counts as
  // on. The comparison is exact and case-sensitive.
  return hidden != "true";
}

std::string AutostartEntry::entry_text(const std::filesystem::path& program) {
  // A quoted argument escapes ", `, $ and \ with a backslash; a literal % is written %%.
  std::string quoted = "\"";
  // Escapes go in front of the character they belong to: /opt/50%/k becomes "/opt/50%%/k", quotes
  // included.
  for (const char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    if (c == '\n' || c == '\r') continue;  // a line break would end the Exec line
    quoted += c;
  }
  quoted += '"';
  return "[Desktop Entry]\nType=Application\nName=Kestrove\nExec=" + quoted +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

platform::files::FileResult<void> AutostartEntry::switch_on() {
  std::error_code error;
  // The autostart folder may not exist yet for this user; one that is already there is not an
  // error.
  std::filesystem::create_directories(entry_.parent_path(), error);
  if (error) return std::unexpected(platform::files::FileError{error.value(), "autostart: map maken"});
  return platform::files::write_atomic(entry_, entry_text(program_), 0644);
}

platform::files::FileResult<void> AutostartEntry::switch_off() { return platform::files::remove_entry(entry_); }

void LoginItem::apply_default_at_first_start() {
  const auto decided = settings_.boolean(kLoginItemDecidedKey);
  // A flag that is absent or gives no value counts as undecided.
  if (!decided.value_or(false)) {
    set(true);  // reads the desktop's answer itself
    return;
  }
  refresh();
}

void LoginItem::set(bool on) {
  const auto done = on ? desktop_.switch_on() : desktop_.switch_off();
  if (done) {
    // True is stored for switching off as well: it says that a choice was made, not which one. It
    // is stored only after the desktop change succeeded, so a refusal at the first start leaves
    // the choice open and the next start tries again.
    if (const auto stored = settings_.set(kLoginItemDecidedKey, true); !stored) {
      kLoginItemLog.error("inlogonderdeel: beslissing niet bewaard: " + stored.error().describe());
    }
  } else {
    kLoginItemLog.error("inlogonderdeel: " + done.error().what + "/" + std::to_string(done.error().code));
  }
  refresh();
}

void LoginItem::refresh() { assign(enabled_, desktop_.enabled()); }

}  // namespace kestrove::app::settings
