// The app's notifications on the desktop: invitations to shared folders waiting for acceptance, shared
// folders that arrived, share-job events and the first start of a newer version. Every invitation or arrival
// is announced once across restarts (the ledger "eenmaligeMeldingen"; arrived folders wait in
// "aangekomenGedeeldeMappen" until their unit is known), and a click on a notice or one of its buttons becomes
// an action of the app.
//
// Notifier is the desktop's notification service. There is no "ask" step on Linux: notifications count as
// allowed when a notification service answers and as denied when none does; turning them on probes again.
//
// Main thread only; the notifier's answers come back on the main loop.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/notices/arrivals.h"
#include "kestrove/appshared/notices/gate.h"
#include "kestrove/appshared/notices/ledger.h"
#include "kestrove/appshared/sharing/records.h"
#include "kestrove/appshared/status/sync_status.h"
#include "kestrove/platform/loop/task.h"
#include "kestrove/platform/settings/settings.h"

namespace kestrove::app::sync {

inline constexpr std::string_view kLedgerKey = "eenmaligeMeldingen";
inline constexpr std::string_view kArrivalsKey = "aangekomenGedeeldeMappen";
inline constexpr std::string_view kHiddenOffNoteKey = "meldingenUitVerborgen";
inline constexpr std::string_view kLastVersionKey = "laatstGestarteVersie";

inline constexpr std::string_view kInviteCategory = "nl.kestrove.uitnodiging";
inline constexpr std::string_view kArrivedCategory = "nl.kestrove.gedeeld";
inline constexpr std::string_view kShareJobCategory = "nl.kestrove.deelopdracht";
inline constexpr std::string_view kViewAction = "nl.kestrove.bekijken";
inline constexpr std::string_view kOpenAction = "nl.kestrove.openen";
// The action of a click on the notice itself.
inline constexpr std::string_view kDefaultAction = "default";

struct NoticeAction {
  std::string id;
  std::string title;
  friend bool operator==(const NoticeAction&, const NoticeAction&) = default;
};

struct Notice {
  std::string id;  // our identifier; a notice posted again under it replaces the earlier one
  std::string title;
  std::string body;
  std::string category;  // empty for the version notice
  std::vector<NoticeAction> actions;
  std::map<std::string, std::string> user_info;
  friend bool operator==(const Notice&, const Notice&) = default;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Whether a notification service answers now.
  virtual platform::loop::Task<bool> available() = 0;
  // Shows the notice; false when it was not shown.
  virtual platform::loop::Task<bool> post(Notice notice) = 0;
  // Takes a shown notice away again (our identifier).
  virtual void remove(const std::string& id) = 0;
};

enum class NoticePermission : std::uint8_t { Unknown, NotAsked, Allowed, Denied };

class NotificationController {
 public:
  // Both outlive the controller; `settings` is the app's settings file.
  NotificationController(Notifier& notifier, platform::settings::SettingsFile& settings);
  NotificationController(const NotificationController&) = delete;
  NotificationController& operator=(const NotificationController&) = delete;
  ~NotificationController();

  // Set by the coordinator.
  std::function<void()> on_change;
  std::function<void()> open_folder;
  std::function<void(const std::string& unit_id, const std::string& name)> open_share;
  std::function<void()> open_main;

  NoticePermission permission() const { return permission_; }

  void set_up();
  void ask_permission_if_needed();
  // The notifications-off note's button: probes the notification service again.
  void turn_on();
  void refresh_permission();
  void note_launch(std::string_view version);
  void note_share_job(const appshared::sharing::ShareJobEvent& event);
  void note_arrivals(const std::vector<std::string>& folder_ids);
  void note_shares(const std::vector<appshared::notices::PendingInvite>& invites,
                   const std::vector<appshared::status::UnitSnapshot>& units);
  bool wants_names(const std::vector<appshared::notices::PendingInvite>& invites,
                   const std::vector<appshared::status::UnitSnapshot>& units) const;
  // The round ended: the gate counts it.
  void round_finished() { gate_.round_finished(); }
  std::vector<std::string> unnotified_ids() const;
  void hide_off_note();
  const appshared::notices::FolderIds& hidden_off_note() const { return hidden_off_note_; }
  void withdraw_invite(const std::string& folder_id);
  // A click on a notice (`action` kDefaultAction) or on one of its buttons.
  void clicked(const Notice& notice, std::string_view action);

  // The notice of a share-job event.
  static Notice share_job_notice(const appshared::sharing::ShareJobEvent& event);

 private:
  void apply(bool available);
  void deliver(const std::vector<appshared::notices::ShareNotice>& notices);
  std::vector<appshared::notices::ShareNotice> notices_for(
      const std::vector<appshared::notices::PendingInvite>& invites,
      const std::vector<appshared::status::UnitSnapshot>& units) const;
  void store_ledger();
  void store_arrivals();
  void start(platform::loop::Task<void> task);
  platform::loop::Task<void> probe();
  platform::loop::Task<void> read_permission();
  platform::loop::Task<void> post_job(Notice notice);
  platform::loop::Task<void> post_version(Notice notice, std::string version);
  platform::loop::Task<void> post_share(appshared::notices::ShareNotice notice);

  Notifier& notifier_;
  platform::settings::SettingsFile& settings_;
  appshared::notices::NoticeLedger ledger_;
  appshared::notices::ArrivalQueue arrivals_;
  appshared::notices::InviteNoticeGate gate_;
  NoticePermission permission_ = NoticePermission::Unknown;
  std::vector<appshared::notices::ShareNotice> last_notices_;
  bool asking_ = false;
  appshared::notices::FolderIds hidden_off_note_;
  std::vector<platform::loop::Task<void>> tasks_;
};

}  // namespace kestrove::app::sync
