// The coordinator's ports over the app's existing controllers: the domain controller and the notification
// controller. Main thread only, like the controllers.
#pragma once

#include <string>

#include "kestrove/platform/provider/contract.h"
#include "shell/ports.h"
#include "sync/domain_controller.h"
#include "sync/notification_controller.h"

namespace kestrove::app::shell {

// Forwards the coordinator's domain calls to the domain controller, which it holds by reference
// and which must therefore outlive it. Most calls pass straight through; the two that can fail
// with a reason go through private coroutines that reshape the error.
class DomainPortOver final : public DomainPort {
 public:
  explicit DomainPortOver(sync::DomainController& domain) : domain_(domain) {}
  Task<model::DomainState> ensure_once() override { return domain_.ensure_domain_once(); }
  // An error becomes one text of domain, slash and code: domain "posix" with code 13 gives
  // "posix/13". A successful false means there is no domain, which is not an error.
  Task<std::expected<bool, std::string>> exists() override { return exists_task(); }
  Task<std::expected<std::optional<std::filesystem::path>, std::string>> remove_preserving_downloaded() override {
    return remove_task();
  }
  Task<bool> open_root() override { return domain_.open_item(std::string(platform::provider::kRootContainer)); }
  Task<bool> reveal(std::string item_id) override { return domain_.reveal_item(std::move(item_id)); }
  // The task is detached, so the caller neither waits for it nor learns how it ended.
  void switch_on() override { domain_.switch_on().detach(); }

 private:
  Task<std::expected<bool, std::string>> exists_task();
  Task<std::expected<std::optional<std::filesystem::path>, std::string>> remove_task();
  sync::DomainController& domain_;
};

// Passes the coordinator's notification calls to the notification controller, held by reference
// under the same lifetime rule.
class NotificationsPortOver final : public NotificationsPort {
 public:
  explicit NotificationsPortOver(sync::NotificationController& notifications) : notifications_(notifications) {}
  void set_up() override { notifications_.set_up(); }
  // Replaces all three callbacks together; an empty function passed here clears the one set
  // before.
  void set_callbacks(std::function<void()> open_folder,
                     std::function<void(const std::string&, const std::string&)> open_share,
                     std::function<void()> on_change) override {
    notifications_.open_folder = std::move(open_folder);
    notifications_.open_share = std::move(open_share);
    notifications_.on_change = std::move(on_change);
  }
  void note_share_job(const appshared::sharing::ShareJobEvent& event) override { notifications_.note_share_job(event); }
  void note_launch(const std::string& version) override { notifications_.note_launch(version); }
  void ask_permission_if_needed() override { notifications_.ask_permission_if_needed(); }
  void turn_on() override { notifications_.turn_on(); }
  void hide_off_note() override { notifications_.hide_off_note(); }

 private:
  sync::NotificationController& notifications_;
};

}  // namespace kestrove::app::shell
