// `kestrove-fileprovider actie NAAM PAD…`: runs a custom action on items of the mounted folder by setting
// the attribute "user.kestrove.actie" to NAAM on each path ("terugzetten", "lokaal", "online", "delen", or
// an action identifier). Exit status 0 when every path took it; 1 when one failed (a line on standard error
// per failure; an unknown action reads "niet ondersteund", one that must wait "nu niet mogelijk, probeer het
// later opnieuw"); 64 for a wrong call. `actie --help` prints every action and exits 0.
#pragma once

#include <string>
#include <vector>

namespace kestrove::fileprovider::actions {

int run_action_command(const std::vector<std::string>& args);

}  // namespace kestrove::fileprovider::actions
