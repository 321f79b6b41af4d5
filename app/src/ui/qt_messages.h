// Qt's own warnings, routed into the app's log ("qt" category) without the secrets they may quote: Qt names the
// address it could not open, the file it could not read, the D-Bus call that failed, and an address of this app
// can carry a one-time secret or an invitation token in its fragment or query ("…/#doorgeven=…",
// "kestrove://uitnodiging#…"). `without_secrets` cuts every address's fragment and query down to a marker and
// drops any "doorgeven=" value outside an address, so such a line says what failed without what it carried.
#pragma once

#include <string>
#include <string_view>

namespace kestrove::app::ui {

[[nodiscard]] std::string without_secrets(std::string_view line);

// Installs the handler for the whole process; call once, before the QApplication is made.
void install_qt_message_handler();

}  // namespace kestrove::app::ui
