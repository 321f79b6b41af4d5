/*
 * Holds a ready update back until may_restart_now_ permits a restart. ready_to_install stores the
 * release note first, so it is in the settings before the program can restart, and then keeps the
 * install step. install_when_possible runs that step or arms a timer that asks again. check_now
 * puts the same question before it starts a check.
 */
#include "settings/update_controller.h"

#include "kestrove/appshared/notices/update_notice.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::app::settings {
namespace {

const platform::log::Log kUpdateLog("bijwerken");
constexpr std::size_t kLineLimit = 160;

}  // namespace

UpdateController::~UpdateController() {
  *alive_ = false;
  if (retry_timer_) loop_.cancel_timer(*retry_timer_);
}

void UpdateController::start(Updater* updater) {
  updater_ = updater;
  if (updater_ == nullptr) return;
  if (const auto refused = updater_->start()) kUpdateLog.error("bijwerken start niet: " + *refused);
  // The weak pointer lets the callback outlive this controller: once the flag is gone, no member
  // is touched.
  updater_->observe_can_check([this, alive = std::weak_ptr<bool>(alive_)](bool can) {
    if (alive.lock()) assign(can_check_, can);
  });
}

void UpdateController::check_now() {
  if (!may_restart_now_()) {
    assign(notice_, std::string(kUpdateWaitsNotice));
    return;
  }
  assign(notice_, std::nullopt);
  // Before start, or after start with null, this only clears the notice.
  if (updater_ != nullptr) updater_->check();
}

void UpdateController::found(const UpdateItem& item) {
  kUpdateLog.info("nieuwe versie gevonden: " + item.version.value_or(""));
}

void UpdateController::none_found() { kUpdateLog.info("geen nieuwe versie"); }

void UpdateController::will_install(const UpdateItem& item) {
  remember_release_note(item);
  kUpdateLog.info("update wordt geïnstalleerd: " + item.version.value_or(""));
}

void UpdateController::ready_to_install(const UpdateItem& item, std::function<void()> install) {
  remember_release_note(item);
  // A later ready update replaces the one that waits; the running retry timer stays.
  pending_install_ = std::move(install);
  install_when_possible();
}

void UpdateController::aborted(const std::string& error) { kUpdateLog.info("bijwerken: " + error); }

void UpdateController::install_when_possible() {
  if (!pending_install_) return;
  if (may_restart_now_()) {
    // Taken out before it runs, so a later call finds nothing to install twice.
    auto install = std::exchange(pending_install_, nullptr);
    if (retry_timer_) loop_.cancel_timer(*std::exchange(retry_timer_, std::nullopt));
    kUpdateLog.info("update klaar: nu installeren en opnieuw starten");
    install();
    return;
  }
  if (retry_timer_) return;
  // One repeating timer: each tick asks again and, while it may not, arms the next.
  const auto tick = [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock()) return;
    // The fired timer's id has to go first; otherwise install_when_possible would think a timer is
    // still running and arm no next one.
    retry_timer_.reset();
    install_when_possible();
  };
  retry_timer_ = loop_.post_after(std::chrono::duration_cast<std::chrono::milliseconds>(kInstallRetry), tick);
}

void UpdateController::remember_release_note(const UpdateItem& item) {
  if (const auto stored = settings_.set(kUpdateVersionKey, item.version.value_or("")); !stored) {
    kUpdateLog.error("bijwerken: versie niet bewaard: " + stored.error().describe());
  }
  const auto line = appshared::notices::UpdateNotice::first_line(item.notes, kLineLimit);
  // Without a usable first line the stored one is removed, so an earlier update's note does not
  // stand beside the new version.
  const auto stored = line ? settings_.set(kUpdateLineKey, *line) : settings_.remove(kUpdateLineKey);
  if (!stored) kUpdateLog.error("bijwerken: regel niet bewaard: " + stored.error().describe());
}

}  // namespace kestrove::app::settings
