// The account side's texts that differ from their first wording, kept in one table so the whole list reads
// in one place. Every other text is used exactly as first written, where it is used.
#pragma once

#include <string_view>

namespace kestrove::appshared::flows::reworded {

// The recovery-code reminder when the paper is lost. Its second-last sentence first said a new code could not
// be made yet; it can, in the settings, so it says where.
inline constexpr std::string_view kRecoveryReminderLost =
    "Je kunt nu gewoon verder: met je wachtwoord en je tweede stap kom je overal bij. Maar ben je ook je "
    "wachtwoord kwijt, dan kan niemand je bestanden nog terughalen, ook Kestrove niet, want alleen jij kunt ze "
    "openen. Een nieuwe herstelcode maak je in de instellingen, bij Account. Bewaar je wachtwoord dus goed.";

// The unit of a rate limit's wait of exactly one minute (first worded "1 minuten"); other waits say " minuten".
inline constexpr std::string_view kOneMinute = " minuut";

// After a password change that kept local leftovers: the folder opens in the user's file manager, named as such.
inline constexpr std::string_view kPasswordChangePreservedLeftover =
    "Wat op dit systeem anders was dan op Kestrove staat in een bewaarde map die nu in je bestandsbeheerder "
    "openstaat. Zet het terug in je Kestrove-map als je het nog nodig hebt.";

}  // namespace kestrove::appshared::flows::reworded
