// The user texts that our Linux desktop needs in other words than the rest of the product. Each says the same
// as its counterpart and keeps as many of its words as it can; only what names another system's places
// (its file manager, its settings app and paths in it, its program and volume folders) is changed. Every text
// not in this table is used exactly as written where it lives.
//
// Keep this the one table of this library's reworded texts: a reviewer checks them together.
#pragma once

#include <string_view>

namespace kestrove::appshared::texts::reworded {

// The notifications-off hint: where to switch notifications on is the desktop's own notification settings.
inline constexpr std::string_view kNotificationsOffDetail =
    "Zet ze aan, dan zie je het meteen als iemand een map met je deelt. Dat kan in de meldingeninstellingen van "
    "je bureaublad.";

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

}  // namespace kestrove::appshared::texts::reworded
