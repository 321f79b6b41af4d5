/*
 * Supplies the fixed facts about the settings tabs, namely number, Dutch title and icon, and the
 * version line of the about tab. These functions depend only on their arguments and constants and
 * do not touch the model's published fields.
 */
#include "settings/settings_model.h"

#include "kestrove/kern/functions/functions.h"

namespace kestrove::app::settings {

std::optional<SettingsModel::Tab> SettingsModel::tab_from_raw(int raw) {
  // The cast relies on the Tab values running from 0 without gaps and on kTabs listing each of
  // them; a new tab must be added to both.
  if (raw < 0 || raw >= static_cast<int>(kTabs.size())) return std::nullopt;
  return static_cast<Tab>(raw);
}

std::string_view SettingsModel::title(Tab tab) {
  switch (tab) {
    case Tab::General: return "Algemeen";
    case Tab::Account: return "Account";
    case Tab::Space: return "Ruimte sparen";
    case Tab::About: return "Over";
  }
  // Reached only for a value outside the enumerators; the title is then empty.
  return {};
}

model::Symbol SettingsModel::symbol(Tab tab) {
  using namespace model::symbol_literals;
  switch (tab) {
    case Tab::General: return "gearshape"_sym;
    case Tab::Account: return "person.circle"_sym;
    case Tab::Space: return "cloud"_sym;
    case Tab::About: return "info.circle"_sym;
  }
  return "gearshape"_sym;
}

std::string SettingsModel::version() {
  // The program has one version, the one its bindings were built as; no separate build number.
  return version_text(std::string(kern::functions::kKernVersieVanBouw), std::nullopt);
}

std::string version_text(const std::optional<std::string>& short_version, const std::optional<std::string>& build) {
  // "0.2.0" with build "7" gives "Versie 0.2.0 (7)".
  std::string line = "Versie " + short_version.value_or("0.1.0");
  if (build) line += " (" + *build + ")";
  return line;
}

}  // namespace kestrove::app::settings
