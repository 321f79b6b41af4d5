// The folder actions in the menus of the common Linux file managers: "Delen", "Altijd lokaal bewaren" and "Alleen
// online" on items of the synced folder, each running `kestrove-fileprovider actie NAAM PAD…` (the extension's
// command, which sets the action attribute on each path; elsewhere it fails and changes nothing). The app installs
// them for the user at every start, so they follow the program's place:
//   - Dolphin (KDE): the service menu "kio/servicemenus/kestrove.desktop" under the XDG data folder (executable, as
//     Plasma 6 requires), a submenu "Kestrove";
//   - Nautilus (GNOME Files): one script per action in "nautilus/scripts/" ("Kestrove - Delen", …), in its Scripts
//     submenu;
//   - Nemo (Cinnamon): "nemo/actions/kestrove-NAAM.nemo_action";
//   - Thunar (Xfce): our actions (unique ids "kestrove-NAAM") in "Thunar/uca.xml" under the XDG configuration
//     folder, merged into the user's own custom actions, which stay as they are.
// A file whose content is already right is not written again. Stateless; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/platform/files/files.h"

namespace kestrove::app::settings::file_manager_actions {

struct Action {
  std::string_view name;   // the command's NAAM
  std::string_view title;  // the menu entry
  std::string_view icon;   // a freedesktop icon name
};

// The actions in menu order.
[[nodiscard]] const std::vector<Action>& actions();

struct Places {
  std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
  // From the environment; none without an absolute HOME or XDG folder.
  [[nodiscard]] static std::optional<Places> from_environment();
};

struct File {
  std::filesystem::path path;
  std::string text;
  bool executable = false;
};

// The files of every file manager but Thunar's shared one, for `program` (the extension's path).
[[nodiscard]] std::vector<File> files_for(const Places& places, const std::filesystem::path& program);

// The user's uca.xml with our actions in place of any earlier ones of ours; none when `existing` is not a list of
// actions we can add to (left alone). `existing` empty: a new file.
[[nodiscard]] std::optional<std::string> merged_thunar_actions(std::string_view existing,
                                                              const std::filesystem::path& program);

// Writes all of them; the first failure (every file is still tried).
[[nodiscard]] platform::files::FileResult<void> install(const Places& places, const std::filesystem::path& program);

}  // namespace kestrove::app::settings::file_manager_actions
