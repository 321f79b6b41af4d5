// The desktop's side of opening the synced folder's items: the default opener (the desktop's URL handler for
// a local file) and the file manager's D-Bus interface for showing items (org.freedesktop.FileManager1,
// ShowItems), which a file manager of any desktop that follows it answers. Main thread only.
#pragma once

#include "sync/domain_controller.h"

namespace kestrove::app::ui {

class DesktopOpener final : public sync::Opener {
 public:
  bool open(const std::filesystem::path& path) override;
  bool show_items(const std::vector<std::filesystem::path>& paths) override;
};

}  // namespace kestrove::app::ui
