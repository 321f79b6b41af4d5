/*
 * Adds Kestrove's actions to the menus of Dolphin, Nautilus, Nemo and Thunar by writing files
 * under the user's data and configuration folders. install() takes the files for the first three
 * from files_for(), and merges the Thunar blocks into the one file that also holds the user's own
 * actions. Each entry carries the program's path and runs it with "actie", an action name and the
 * selected items, so a moved program needs another install(). The same input gives the same texts,
 * which lets write_if_changed() skip files that are already right.
 */
#include "settings/file_manager_actions.h"
#include "model/texts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace kestrove::app::settings::file_manager_actions {

namespace {

constexpr std::size_t kMaxThunarFile = 4 * 1024 * 1024;
// merged_thunar_actions() knows its own blocks by this prefix. With another one, the blocks
// written earlier would count as the user's and stay beside the new ones.
constexpr std::string_view kThunarIdPrefix = "kestrove-";

// The program as one argument of a desktop entry's Exec line: quoted, with ", `, $ and \ escaped and % doubled.
std::string exec_quoted(const std::filesystem::path& program) {
  std::string quoted = "\"";
  for (const char c : program.string()) {
    if (c == '\n' || c == '\r') continue;
    // For example /opt/a$b/50% becomes "/opt/a\$b/50%%".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + '"';
}

// The program as one word of a POSIX shell.
std::string shell_quoted(const std::filesystem::path& program) {
  std::string quoted = "'";
  for (const char c : program.string()) {
    if (c == '\'') {
      // Inside single quotes nothing can be escaped, so the quote closes, adds \' and opens again:
      // it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Relative and empty values are passed over, for the variable and for HOME. With XDG_DATA_HOME
// unset and HOME=/home/user the result is /home/user/.local/share; with neither usable it is
// empty, which from_environment() turns into none.
std::filesystem::path from_env_or(const char* variable, const char* home_relative) {
  if (const char* value = std::getenv(variable); value != nullptr && *value == '/') return value;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path(home) / home_relative;
  }
  return {};
}

std::string dolphin_menu(const std::filesystem::path& program) {
  std::string text =
      "[Desktop Entry]\nType=Service\nMimeType=all/all;\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
      "X-KDE-Submenu=Kestrove\nActions=";
  // Each name listed here needs a group of the same name below, hence the two loops over one list.
  // %F stays outside the quotes because it expands to the selected files as separate arguments.
  for (const auto& action : actions()) text += std::string(action.name) + ";";
  text += "\n";
  for (const auto& action : actions()) {
    text += "\n[Desktop Action " + std::string(action.name) + "]\nName=" + std::string(action.title) +
            "\nIcon=" + std::string(action.icon) + "\nExec=" + exec_quoted(program) + " actie " +
            std::string(action.name) + " %F\n";
  }
  return text;
}

std::string nautilus_script(const std::filesystem::path& program, const Action& action) {
  // Nautilus runs the script in the shown folder with the selected items as its arguments.
  return "#!/bin/sh\n# Kestrove: " + std::string(action.title) + " (written by the app at every start)\nexec " +
         shell_quoted(program) + " actie " + std::string(action.name) + " \"$@\"\n";
}

std::string nemo_action(const std::filesystem::path& program, const Action& action) {
  return "[Nemo Action]\nName=" + std::string(action.title) + " (Kestrove)\nComment=Kestrove: " +
         std::string(action.title) + "\nIcon-Name=" + std::string(action.icon) + "\nExec=" + exec_quoted(program) +
         " actie " + std::string(action.name) + " %F\nSelection=notnone\nExtensions=any;\n";
}

// The command is quoted for the command line first and escaped for XML second, since the XML
// reader undoes the outer layer first.
std::string thunar_block(const std::filesystem::path& program, const Action& action) {
  return "<action>\n\t<icon>" + std::string(action.icon) + "</icon>\n\t<name>" +
         xml_escaped(std::string(action.title) + " (Kestrove)") + "</name>\n\t<submenu>Kestrove</submenu>\n" +
         "\t<unique-id>" + std::string(kThunarIdPrefix) + std::string(action.name) + "</unique-id>\n\t<command>" +
         xml_escaped(exec_quoted(program) + " actie " + std::string(action.name) + " %F") +
         "</command>\n\t<description>Kestrove</description>\n\t<range>*</range>\n\t<patterns>*</patterns>\n"
         "\t<directories/>\n\t<audio-files/>\n\t<image-files/>\n\t<other-files/>\n\t<text-files/>\n"
         "\t<video-files/>\n</action>\n";
}

platform::files::FileResult<void> write_if_changed(const std::filesystem::path& path, const std::string& text,
                                                   mode_t mode) {
  // The mode counts too: a script with the right text but without its execute bit is written
  // again. A file that cannot be read counts as changed.
  if (const auto old = platform::files::read_file(path, kMaxThunarFile); old && *old == text) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 07777) == mode) return {};
  }
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(platform::files::FileError{error.value(), "menu: map maken"});
  return platform::files::write_atomic(path, text, mode);
}

}  // namespace

// The names end up in file names, Thunar ids and the command line; a renamed action leaves its
// earlier Nemo file in place, as nothing here deletes files.
const std::vector<Action>& actions() {
  static const std::vector<Action> list = {
      {"delen", model::texts::kShare, "folder-publicshare"},
      {"lokaal", model::texts::kAlwaysLocal, "folder-download"},
      {"online", model::texts::kOnlineOnly, "folder-cloud"},
  };
  return list;
}

std::optional<Places> Places::from_environment() {
  Places places{from_env_or("XDG_DATA_HOME", ".local/share"), from_env_or("XDG_CONFIG_HOME", ".config")};
  if (places.data_home.empty() || places.config_home.empty()) return std::nullopt;
  return places;
}

std::vector<File> files_for(const Places& places, const std::filesystem::path& program) {
  std::vector<File> files;
  files.push_back({places.data_home / "kio" / "servicemenus" / "kestrove.desktop", dolphin_menu(program), true});
  for (const auto& action : actions()) {
    // Nautilus shows a script under its file name, so the title is used here instead of the action
    // name.
    files.push_back({places.data_home / "nautilus" / "scripts" / ("Kestrove - " + std::string(action.title)),
                     nautilus_script(program, action), true});
    files.push_back({places.data_home / "nemo" / "actions" / ("kestrove-" + std::string(action.name) + ".nemo_action"),
                     nemo_action(program, action), false});
  }
  return files;
}

// Scans the text block by block up to the last closing actions tag, copies what is not ours and
// puts fresh blocks before that tag. Our blocks end in a newline that is dropped with them, so a
// second pass over its own result gives the same text.
std::optional<std::string> merged_thunar_actions(std::string_view existing, const std::filesystem::path& program) {
  std::string ours;
  for (const auto& action : actions()) ours += thunar_block(program, action);
  if (existing.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n" + ours + "</actions>\n";
  }
  const auto close = existing.rfind("</actions>");
  if (close == std::string_view::npos) return std::nullopt;
  // The user's actions as they are, ours (from an earlier start) dropped.
  std::string kept;
  std::size_t at = 0;
  while (at < close) {
    const auto open = existing.find("<action>", at);
    if (open == std::string_view::npos || open >= close) break;
    const auto end = existing.find("</action>", open);
    // An action that does not close in time gives none, so install() leaves the file as it is and
    // reports EINVAL.
    if (end == std::string_view::npos || end > close) return std::nullopt;
    auto after = end + std::string_view("</action>").size();
    const auto block = existing.substr(open, after - open);
    const bool is_ours = block.find("<unique-id>" + std::string(kThunarIdPrefix)) != std::string_view::npos;
    kept.append(existing.substr(at, open - at));
    if (is_ours) {
      if (after < existing.size() && existing[after] == '\n') ++after;
    } else {
      kept.append(block);
    }
    at = after;
  }
  kept.append(existing.substr(at, close - at));
  if (!kept.empty() && kept.back() != '\n') kept += '\n';
  return kept + ours + std::string(existing.substr(close));
}

platform::files::FileResult<void> install(const Places& places, const std::filesystem::path& program) {
  platform::files::FileResult<void> first;
  // Only the first failure is kept, and a failed menu file does not stop the ones after it.
  auto note = [&first](platform::files::FileResult<void> result) {
    if (!result && first) first = std::move(result);
  };
  for (const auto& file : files_for(places, program)) note(write_if_changed(file.path, file.text, file.executable ? 0755 : 0644));
  const auto uca = places.config_home / "Thunar" / "uca.xml";
  auto existing = platform::files::read_file(uca, kMaxThunarFile);
  // A missing file counts as empty and gets created. Any other read failure must stop here,
  // because merging into an empty text would replace the user's own actions.
  if (!existing && existing.error().code != ENOENT) {
    note(std::unexpected(existing.error()));
    return first;
  }
  const auto merged = merged_thunar_actions(existing ? *existing : std::string(), program);
  if (!merged) {
    note(std::unexpected(platform::files::FileError{EINVAL, "menu: Thunar/uca.xml niet te lezen"}));
    return first;
  }
  note(write_if_changed(uca, *merged, 0644));
  return first;
}

}  // namespace kestrove::app::settings::file_manager_actions
