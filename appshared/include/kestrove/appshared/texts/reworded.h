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

}  // namespace kestrove::appshared::texts::reworded
