// The app's texts that name a program, a settings path or a device of another desktop, reworded once for Linux:
// the file manager is "je bestandsbeheerder", a settings path becomes what the desktop or the app offers there.
// They keep the meaning and as many of the words as they can. Every other text is used exactly as written
// where it is used; these are the only ones kept here, so the whole list reads in one place.
#pragma once

#include <string_view>

#include "kestrove/appshared/texts/reworded.h"

namespace kestrove::app::model::reworded {

// The panel's headline while the file-manager link is switched off.
inline constexpr std::string_view kPanelHeadlineExtensionOff = "De koppeling met je bestandsbeheerder staat uit";
// The second line of a blocked status.
inline constexpr std::string_view kSublineBlocked = "Je bestandsbeheerder werkt deze map niet bij tot je kijkt";

// The attention items are worded by the shared layer (its reworded texts among them); these are the app's own
// rewordings where they differ from it: the detail of a switched-off link and the two notices of a phone.
inline constexpr std::string_view kStallsFileManager = appshared::texts::reworded::kStallsFileManager;
inline constexpr std::string_view kExtensionOffDetail =
    "Open de instellingen van Kestrove en zet de koppeling met je bestandsbeheerder aan. Daarna verschijnt je "
    "Kestrove-map in je bestandsbeheerder.";
inline constexpr std::string_view kPhoneNoFolders =
    "Mappen maken kan op de telefoon niet. Doe dit op de computer "
    "of de tablet.";
inline constexpr std::string_view kPhoneNotAllowed =
    "Op de telefoon kun je bestanden bekijken en toevoegen. Wijzigen doe je op de computer of de tablet.";

// The notifications-off note's explanation.
inline constexpr std::string_view kNotificationsOffDetail = appshared::texts::reworded::kNotificationsOffDetail;

// The panel's card while the file-manager link is switched off: the desktop has no settings pane for it, so the
// card's button switches the link on itself.
inline constexpr std::string_view kExtensionOffCardDetail =
    "Je Kestrove-map staat nu niet in je bestandsbeheerder. Zet de koppeling aan, dan verschijnt ze daar weer.";
inline constexpr std::string_view kSwitchOnFileManagerLink = "Koppeling aanzetten";
// The buttons that show files in the file manager.
inline constexpr std::string_view kRevealInFileManager = "Toon in bestandsbeheerder";

// The settings window. The general tab's folder line and the space tab's texts name the file manager; the about
// tab's update text says how the app is brought up to date here (by the system's packages, never by itself).
inline constexpr std::string_view kFolderInFileManager = "In je bestandsbeheerder: Kestrove";
inline constexpr std::string_view kSpaceIntroduction =
    "Je kiest per bestand of per map of het op dit systeem staat, of alleen online. Alleen online bestanden nemen "
    "geen ruimte in en openen zodra je ze opent. Kies het met de acties van Kestrove in je bestandsbeheerder.";
inline constexpr std::string_view kSpaceFootnote =
    "Goed om te weten: bestanden die alleen online staan komen niet in je reservekopie, en wat erin staat vindt "
    "de zoekfunctie van je bureaublad niet.";
inline constexpr std::string_view kSignOutExplanation =
    "Je Kestrove-map gaat dan uit je bestandsbeheerder. Staat er nog iets klaar om te versturen, dan vraagt Kestrove "
    "eerst wat je wilt.";
inline constexpr std::string_view kUpdatesBySystem =
    "Kestrove wordt bijgewerkt met de andere programma's van je systeem. Na een nieuwe versie start je Kestrove "
    "opnieuw; wat nog verstuurd moest worden gaat daarna gewoon verder.";

// Other copies of the app. No copy updates itself here, so the warning says why one copy is better: you know
// which one starts. The places are folders of a Linux system.
inline constexpr std::string_view kOwnPlaceWarning =
    "Kestrove draait nu vanaf een tijdelijke plek of een andere schijf. Installeer Kestrove op dit systeem en "
    "start het daar.";
inline constexpr std::string_view kOneOtherCopyEnd = ". Gooi die weg, dan weet je zeker welke Kestrove er start.";
inline constexpr std::string_view kOtherCopiesEnd = ". Gooi ze weg, dan weet je zeker welke Kestrove er start.";
inline constexpr std::string_view kPlaceSystemPrograms = "tussen de programma's van het systeem";
inline constexpr std::string_view kPlaceOwnPrograms = "in de map Programma's van je thuismap";
inline constexpr std::string_view kPlaceOtherDisk = "op een schijfkopie of andere schijf";

// The account window and the main window: the synced folder shows in the file manager's sidebar (a picture of
// our own shows where), and what is thrown away lands in the desktop's trash ("prullenbak").
inline constexpr std::string_view kFolderInSidebar = "Je Kestrove-map staat nu in je bestandsbeheerder, in de zijbalk.";
inline constexpr std::string_view kWelcomeOneFolder = "E\u00e9n Kestrove-map in je bestandsbeheerder, ook de gedeelde mappen";
inline constexpr std::string_view kLoginDoneExplanation =
    "Je Kestrove-map wordt nu bijgewerkt. Je vindt hem in je bestandsbeheerder, in de zijbalk.";
inline constexpr std::string_view kOverviewTrashNote =
    "Goed om te weten: wat je in je bestandsbeheerder naar de prullenbak verplaatst, haal je terug uit de "
    "prullenbak of hierboven bij Weggegooid. Wat je direct verwijdert, staat daar ook, 30 dagen lang.";

}  // namespace kestrove::app::model::reworded
