// What stands behind a port of the program where the desktop offers nothing: a login item for a program that
// cannot name its own autostart entry. It reports the switch as impossible. Main thread only.
#pragma once

#include <cerrno>

#include "settings/login_item.h"

namespace kestrove::app::shell::standins {

class NoStartAtLogin final : public settings::StartAtLogin {
 public:
  bool enabled() const override { return false; }
  platform::files::FileResult<void> switch_on() override { return std::unexpected(platform::files::FileError{ENOTSUP, "geen autostartmap"}); }
  platform::files::FileResult<void> switch_off() override { return {}; }
};

}  // namespace kestrove::app::shell::standins
