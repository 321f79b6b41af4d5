// The user texts that our Linux desktop needs in other words than the rest of the product. Each says the same
// as its counterpart and keeps as many of its words as it can; only what names another system's places
// (its file manager, its settings app and paths in it, its program and volume folders) is changed. Beside them,
// the few texts mended because their first wording was wrong. Every text not in this table is used exactly as
// written where it lives.
//
// Keep this the one table of this library's reworded texts: a reviewer checks them together.
#pragma once

#include <string_view>

namespace kestrove::appshared::texts::reworded {

// The notifications-off hint: where to switch notifications on is the desktop's own notification settings.
inline constexpr std::string_view kNotificationsOffDetail =
    "Zet ze aan, dan zie je het meteen als iemand een map met je deelt. Dat kan in de meldingeninstellingen van "
    "je bureaublad.";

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

// The attention cards: the file manager is "je bestandsbeheerder"; the card of a switched-off link points at
// the app's own button that switches it on ("Koppeling aanzetten").
inline constexpr std::string_view kStalledTitleSuffix = " houdt je bestandsbeheerder op";
inline constexpr std::string_view kStallsFileManager =
    " Tot je dit afhandelt, werkt je bestandsbeheerder je Kestrove-map niet bij.";
inline constexpr std::string_view kStalledDetail =
    "Tot deze map geladen is, werkt je bestandsbeheerder je Kestrove-map niet bij. Wacht even, of laat de map los "
    "als je haar niet meer nodig hebt.";
inline constexpr std::string_view kSplitUnknownDetail =
    "Kestrove weet niet meer hoe ver het klaarzetten is. Kies Delen opnieuw in je bestandsbeheerder.";
inline constexpr std::string_view kExtensionOffTitle = "Zet Kestrove aan in je bestandsbeheerder";
inline constexpr std::string_view kExtensionOffDetail =
    "Je Kestrove-map staat nu niet in je bestandsbeheerder. Kies Koppeling aanzetten, dan verschijnt ze daar weer.";

// Sign-out: the desktop's sync service, not a named file manager, hands the changes over; the preserved folder
// opens in the user's file manager.
inline constexpr std::string_view kSignOutStillHandingOver =
    "Het systeem is nog bezig wijzigingen door te geven, dus misschien is nog niet alles verstuurd. Eerst "
    "versturen, of toch uitloggen?";
inline constexpr std::string_view kSignOutInterruptedDetail =
    "Wat het systeem nog niet aan Kestrove had doorgegeven, staat in de bewaarde map die nu in je "
    "bestandsbeheerder openstaat. Zet het terug in je Kestrove-map, dan gaat het alsnog mee.";
inline constexpr std::string_view kSignedOutPreserved =
    "Wat op dit systeem anders was dan op Kestrove staat in de bewaarde map die nu in je bestandsbeheerder "
    "openstaat.";

}  // namespace kestrove::appshared::texts::reworded
