// kestrove-fileprovider: the extension process (see kestrove/fileprovider/control/process.h).
#include "kestrove/fileprovider/control/process.h"

int main(int argc, char** argv) {
  const auto options = kestrove::fileprovider::control::options_from(argc, argv);
  if (!options) return 64;
  return kestrove::fileprovider::control::run_process(*options);
}
