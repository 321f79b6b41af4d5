// The desktop as the coordinator uses it (shell::DesktopPort) in the tray app: the two-button question and the save
// dialog as modal Qt windows, the browser through the desktop portal's OpenURI call (the default opener only when
// no portal answers), the file manager's "show items", and the app's orderly end. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/ports.h"
#include "ui/desktop_opener.h"

namespace kestrove::app::ui {

class TrayDesktop final : public shell::DesktopPort {
 public:
  // `terminate` runs the app's orderly stop.
  explicit TrayDesktop(std::function<void()> terminate) : terminate_(std::move(terminate)) {}

  bool ask(const std::string& message, const std::string& detail, const std::string& first,
           const std::string& second) override;
  std::optional<std::filesystem::path> choose_save_place(const std::string& message,
                                                          const std::string& proposed_name) override;
  void open_url(std::string_view url, bool secret) override;
  void show_in_file_manager(const std::vector<std::filesystem::path>& paths) override;
  void terminate() override {
    if (terminate_) terminate_();
  }

  // Asks the desktop portal to open `url`; false when no portal answered or it refused.
  static bool open_through_portal(std::string_view url);

 private:
  std::function<void()> terminate_;
  DesktopOpener opener_;
};

}  // namespace kestrove::app::ui
