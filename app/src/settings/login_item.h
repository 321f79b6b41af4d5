// Starting the app when the user logs in. LoginItem publishes whether the desktop starts the app at login, as
// the desktop last reported it, and changes that on the settings switch; the first start for a user switches
// it on once ("inlogonderdeelBeslist" in the app's settings file, never reset), so a user who later switched
// it off is left alone.
//
// StartAtLogin is the desktop's side; AutostartEntry is ours on Linux: the desktop entry "kestrove.desktop"
// in the autostart directory of the XDG configuration, which counts as on when it is there and not hidden.
//
// LoginItem: main thread only (see model::Observable). AutostartEntry: stateless, safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kestrove/platform/files/files.h"
#include "kestrove/platform/settings/settings.h"
#include "model/observable.h"

namespace kestrove::app::settings {

inline constexpr std::string_view kLoginItemDecidedKey = "inlogonderdeelBeslist";

class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  // Whether the desktop starts the app at login now.
  virtual bool enabled() const = 0;
  [[nodiscard]] virtual platform::files::FileResult<void> switch_on() = 0;
  [[nodiscard]] virtual platform::files::FileResult<void> switch_off() = 0;
};

class AutostartEntry final : public StartAtLogin {
 public:
  // `entry` is the desktop entry's path, `program` the program it starts.
  AutostartEntry(std::filesystem::path entry, std::filesystem::path program)
      : entry_(std::move(entry)), program_(std::move(program)) {}
  // $XDG_CONFIG_HOME/autostart/kestrove.desktop (else ~/.config/…), starting the running program.
  [[nodiscard]] static platform::files::FileResult<AutostartEntry> for_this_program();

  bool enabled() const override;
  platform::files::FileResult<void> switch_on() override;
  platform::files::FileResult<void> switch_off() override;

  // The entry written for `program`: its Exec line quotes the path as desktop entries require.
  static std::string entry_text(const std::filesystem::path& program);

 private:
  const std::filesystem::path entry_;
  const std::filesystem::path program_;
};

class LoginItem : public model::Observable {
 public:
  // Both outlive the item.
  LoginItem(StartAtLogin& desktop, platform::settings::SettingsFile& settings)
      : desktop_(desktop), settings_(settings) {}

  // Published: the desktop starts the app at login. False until apply_default_at_first_start() ran.
  bool enabled() const { return read(enabled_); }

  // Once per start: switches it on when that was never decided, then reads the desktop's answer.
  void apply_default_at_first_start();
  // Switches it on or off; on success records that it was decided. A refusal is logged; either way the
  // switch then shows what the desktop reports.
  void set(bool on);
  // Reads the desktop's answer again (the window does this each time it is shown).
  void refresh();

 private:
  StartAtLogin& desktop_;
  platform::settings::SettingsFile& settings_;
  bool enabled_ = false;
};

}  // namespace kestrove::app::settings
