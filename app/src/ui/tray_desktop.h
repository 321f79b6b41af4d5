// The desktop as the coordinator uses it (shell::DesktopPort) in the tray app: the two-button question and the save
// dialog as modal Qt windows, the browser through the desktop portal's OpenURI call without waiting for it (the
// default opener only when no portal answers or it refuses), the file manager's "show items", and the app's orderly
// end. An address with a secret never goes through Qt's own opener, whose warning ("Unable to detect a web browser
// to launch …") would write it into the log: it goes to "xdg-open" found on the PATH, and a missing or failing
// opener is reported through the caller's `failed`. Main thread only.
#pragma once

#include <QDBusConnection>
#include <functional>
#include <string>
#include <vector>

#include "shell/ports.h"
#include "ui/desktop_opener.h"

namespace kestrove::app::ui {

class TrayDesktop final : public shell::DesktopPort {
 public:
  // `terminate` runs the app's orderly stop; `bus` is where the portal is asked (the session bus unless a test
  // gives its own).
  explicit TrayDesktop(std::function<void()> terminate, QDBusConnection bus = QDBusConnection::sessionBus())
      : terminate_(std::move(terminate)), bus_(std::move(bus)) {}

  bool ask(const std::string& message, const std::string& detail, const std::string& first,
           const std::string& second) override;
  std::optional<std::filesystem::path> choose_save_place(const std::string& message,
                                                          const std::string& proposed_name) override;
  void open_url(std::string_view url, bool secret, std::function<void()> failed) override;
  void show_in_file_manager(const std::vector<std::filesystem::path>& paths) override;
  void terminate() override {
    if (terminate_) terminate_();
  }

  // Opens through the default opener (its command line holds the address); `failed` when none opened it.
  static void open_with_default_opener(const QString& url, bool secret, std::function<void()> failed);

 private:
  std::function<void()> terminate_;
  QDBusConnection bus_;
  DesktopOpener opener_;
};

}  // namespace kestrove::app::ui
