/*
 * Turns instants, counts and a name into finished Dutch sentences for the devices pane. A
 * timestamp in milliseconds is brought down to whole seconds, broken into calendar fields in the
 * system's time zone and spelled with the fixed month table; the other texts are joined from ready
 * pieces. Nothing is kept between calls.
 */
#include "settings/device_text.h"

#include <array>
#include <ctime>

namespace kestrove::app::settings::device_text {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"januari", "februari", "maart",     "april",   "mei",      "juni",
                                                      "juli",    "augustus", "september", "oktober", "november", "december"};

}  // namespace

std::string dutch_date(std::int64_t seconds) {
  const auto instant = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return {};
  // tm_mon counts from 0 and tm_year from 1900: 2 picks "maart" and 124 becomes 2024.
  return std::to_string(local.tm_mday) + " " + std::string(kMonths.at(static_cast<std::size_t>(local.tm_mon))) + " " +
         std::to_string(local.tm_year + 1900);
}

std::string added(std::int64_t created_at_ms) {
  // Whole seconds, rounded down also before 1970: the day an instant falls on is the day of its second.
  auto seconds = created_at_ms / 1000;
  // Division cuts toward zero, so -1 ms gives second 0 with remainder -1 and is lowered to -1;
  // -2000 ms has remainder 0 and stays -2.
  if (created_at_ms % 1000 < 0) --seconds;
  return "Toegevoegd op " + dutch_date(seconds);
}

std::optional<std::string> unfinished(std::size_t failed, std::size_t unconfirmed) {
  if (failed == 0 && unconfirmed == 0) return std::nullopt;
  std::string text;
  if (failed == 1) {
    text += "Het apparaat is afgemeld, maar bij 1 map is het afsluiten nog niet af. ";
  } else if (failed > 1) {
    text += "Het apparaat is afgemeld, maar bij " + std::to_string(failed) + " mappen is het afsluiten nog niet af. ";
  }
  // Starts with a space to follow "map" or "mappen", and ends with one so the closing sentence can
  // follow.
  constexpr std::string_view kWaits =
      " wacht Kestrove eerst tot je de eigenaar bevestigt; dat staat in het overzicht van het hoofdvenster. ";
  if (unconfirmed == 1) {
    text += "Bij 1 map" + std::string(kWaits);
  } else if (unconfirmed > 1) {
    text += "Bij " + std::to_string(unconfirmed) + " mappen" + std::string(kWaits);
  }
  return text + "Kies daarna Opnieuw, dan maakt Kestrove het af.";
}

std::string revoked(std::string_view name) {
  return std::string(name.empty() ? "Dat apparaat" : name) +
         " is afgemeld. Het kan niet meer bij je bestanden op Kestrove; wat er al op dat apparaat stond, blijft daar "
         "wel staan.";
}

}  // namespace kestrove::app::settings::device_text
