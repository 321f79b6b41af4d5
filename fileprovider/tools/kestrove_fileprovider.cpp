// kestrove-fileprovider: the extension process (see kestrove/fileprovider/control/process.h), and the command
// `kestrove-fileprovider actie NAAM PAD...` (kestrove/fileprovider/actions/command.h).
#include <cstdio>
#include <string>
#include <vector>

#include "kestrove/fileprovider/actions/command.h"
#include "kestrove/fileprovider/control/process.h"

int main(int argc, char** argv) {
  // "actie NAAM PAD...": a custom action on items of the mounted folder, then done.
  if (argc >= 2 && std::string(argv[1]) == "actie") {
    return kestrove::fileprovider::actions::run_action_command(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::puts("kestrove-fileprovider            de bestandsdienst van Kestrove (de app start hem zelf)");
    std::puts("kestrove-fileprovider actie ...  een actie op onderdelen van je Kestrove-map (actie --help)");
    return 0;
  }
  const auto options = kestrove::fileprovider::control::options_from(argc, argv);
  if (!options) return 64;
  return kestrove::fileprovider::control::run_process(*options);
}
