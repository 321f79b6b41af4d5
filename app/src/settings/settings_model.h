// The settings window's state: which tab is chosen, who is signed in, what the space and account tabs show.
// One model per process, created by the coordinator when the app starts and kept between openings of the
// window, so the window reopens on the tab last chosen. Only the window's sidebar changes the tab; the
// coordinator writes the other fields and implements SettingsActions, the window's requests for work.
//
// Main thread only (see model::Observable).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/observable.h"
#include "model/symbols.h"

namespace kestrove::app::settings {

// What the window asks of the app. Each call returns at once and runs on the main thread; work that takes
// time runs in the implementer's own tasks and reaches the model later. The coordinator is the one
// implementer; the model holds it weakly, so the window never keeps it alive.
class SettingsActions {
 public:
  virtual ~SettingsActions() = default;
  // Reads who is signed in and, for the chosen tab, the own check code or the always-local list.
  virtual void refresh_settings() = 0;
  virtual void open_kestrove_folder() = 0;
  virtual void sign_out() = 0;
};

class SettingsModel : public model::Observable {
 public:
  enum class Tab : std::uint8_t { General = 0, Account = 1, Space = 2, About = 3 };
  static constexpr std::array<Tab, 4> kTabs = {Tab::General, Tab::Account, Tab::Space, Tab::About};
  // A raw value of 4 or more (or below 0) gives no tab.
  static std::optional<Tab> tab_from_raw(int raw);
  static std::string_view title(Tab tab);
  static model::Symbol symbol(Tab tab);

  SettingsModel() = default;

  Tab tab() const { return read(tab_); }
  void set_tab(Tab value) { assign(tab_, value); }
  bool signed_in() const { return read(signed_in_); }
  void set_signed_in(bool value) { assign(signed_in_, value); }
  const std::optional<std::string>& email() const { return read(email_); }
  void set_email(std::optional<std::string> value) { assign(email_, std::move(value)); }
  const std::vector<std::string>& always_local() const { return read(always_local_); }
  void set_always_local(std::vector<std::string> value) { assign(always_local_, std::move(value)); }
  bool always_local_more() const { return read(always_local_more_); }
  void set_always_local_more(bool value) { assign(always_local_more_, value); }
  bool signing_out() const { return read(signing_out_); }
  void set_signing_out(bool value) { assign(signing_out_, value); }
  const std::optional<std::string>& sign_out_status() const { return read(sign_out_status_); }
  void set_sign_out_status(std::optional<std::string> value) { assign(sign_out_status_, std::move(value)); }
  const std::optional<std::string>& own_fingerprint() const { return read(own_fingerprint_); }
  void set_own_fingerprint(std::optional<std::string> value) { assign(own_fingerprint_, std::move(value)); }

  // Not published: the receiver of the window's requests.
  std::shared_ptr<SettingsActions> actions() const { return read(actions_).lock(); }
  void set_actions(std::weak_ptr<SettingsActions> value) {
    check_thread();
    actions_ = std::move(value);
  }

  // The about tab's version line, from the version this program was built as.
  static std::string version();

 private:
  Tab tab_ = Tab::General;
  bool signed_in_ = false;
  std::optional<std::string> email_;
  std::vector<std::string> always_local_;
  bool always_local_more_ = false;
  bool signing_out_ = false;
  std::optional<std::string> sign_out_status_;
  std::optional<std::string> own_fingerprint_;
  std::weak_ptr<SettingsActions> actions_;
};

// "Versie " and the short version ("0.1.0" when there is none), followed by " (" build ")" when a build is
// known.
std::string version_text(const std::optional<std::string>& short_version, const std::optional<std::string>& build);

}  // namespace kestrove::app::settings
