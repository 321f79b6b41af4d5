// The app's one observable state object. The coordinator creates it once, before any window, and keeps it for the
// life of the process; the sync controller and the coordinator write its fields after every round and every user
// action; the panel, the attention overview and its cards read it and redraw when it changes.
//
// Every field but actions() is published: each assignment through its setter notifies every observer, which then
// reads what it needs and redraws. Derived values (sharing_lines, urgent_attention, panel_headline) are computed
// afresh on every read. The model holds no logic of synchronisation: it stores what the last round and the last
// action reported, shaped for the views.
//
// Main thread only: the model belongs to the thread that created it, and every call checks that.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/app_actions.h"
#include "model/observable.h"
#include "model/status_records.h"

namespace kestrove::app::model {

using Date = std::chrono::system_clock::time_point;

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A recently changed item; its identity is `id`, new for every entry.
struct RecentEntry {
  Uuid id;
  std::string name;
  Date date;
  friend bool operator==(const RecentEntry&, const RecentEntry&) = default;
};

// A local operation whose sending failed, or whose content was lost.
struct FailedSend {
  std::string op_id;
  std::string item_id;
  std::string name;
  CoreOpKind kind;
  bool content_lost = false;
  friend bool operator==(const FailedSend&, const FailedSend&) = default;
};

// An item recently moved to the trash that can be brought back; its identity is `item_id`.
struct TrashedEntry {
  std::string item_id;
  std::string name;
  bool is_folder = false;
  friend bool operator==(const TrashedEntry&, const TrashedEntry&) = default;
};

// A contact's changed key that the user asked to see.
struct ChangedKeyShown {
  std::optional<std::string> email;
  std::string fingerprint;
  friend bool operator==(const ChangedKeyShown&, const ChangedKeyShown&) = default;
};

class AppModel : public Observable {
 public:
  enum class Phase : std::uint8_t { SignedOut, SigningIn, Ready };

  // `make_id` gives each RecentEntry its id; by default a random version-4 UUID.
  explicit AppModel(std::function<Uuid()> make_id = {});
  // Observers (model::Observable) run, in the order they were added, after every assignment of a published field.

  // Published fields.
  Phase phase() const { return read(phase_); }
  void set_phase(Phase value) { assign(phase_, value); }
  const SyncStatus& status() const { return read(status_); }
  void set_status(SyncStatus value) { assign(status_, std::move(value)); }
  const std::vector<RecentEntry>& recent_entries() const { return read(recent_entries_); }
  void set_recent_entries(std::vector<RecentEntry> value) { assign(recent_entries_, std::move(value)); }
  const std::optional<UploadProgress>& progress() const { return read(progress_); }
  void set_progress(std::optional<UploadProgress> value) { assign(progress_, std::move(value)); }
  const std::optional<std::string>& current_name() const { return read(current_name_); }
  void set_current_name(std::optional<std::string> value) { assign(current_name_, std::move(value)); }
  const std::vector<AttentionItem>& attention() const { return read(attention_); }
  void set_attention(std::vector<AttentionItem> value) { assign(attention_, std::move(value)); }
  const std::optional<Date>& last_checked() const { return read(last_checked_); }
  void set_last_checked(std::optional<Date> value) { assign(last_checked_, value); }
  std::uint64_t unsent() const { return read(unsent_); }
  void set_unsent(std::uint64_t value) { assign(unsent_, value); }
  DomainState domain() const { return read(domain_); }
  void set_domain(DomainState value) { assign(domain_, value); }
  const std::optional<std::string>& working() const { return read(working_); }
  void set_working(std::optional<std::string> value) { assign(working_, std::move(value)); }
  const std::optional<std::string>& feedback() const { return read(feedback_); }
  void set_feedback(std::optional<std::string> value) { assign(feedback_, std::move(value)); }
  const std::vector<FailedSend>& failed_sends() const { return read(failed_sends_); }
  void set_failed_sends(std::vector<FailedSend> value) { assign(failed_sends_, std::move(value)); }
  const std::vector<FailedSend>& lost_sends() const { return read(lost_sends_); }
  void set_lost_sends(std::vector<FailedSend> value) { assign(lost_sends_, std::move(value)); }
  const std::vector<TrashedEntry>& trashed() const { return read(trashed_); }
  void set_trashed(std::vector<TrashedEntry> value) { assign(trashed_, std::move(value)); }
  const std::optional<std::uint64_t>& resumed_after_crash() const { return read(resumed_after_crash_); }
  void set_resumed_after_crash(std::optional<std::uint64_t> value) { assign(resumed_after_crash_, value); }
  const std::map<std::string, ChangedKeyShown>& changed_keys() const { return read(changed_keys_); }
  void set_changed_keys(std::map<std::string, ChangedKeyShown> value) { assign(changed_keys_, std::move(value)); }
  const std::optional<std::string>& copy_warning() const { return read(copy_warning_); }
  void set_copy_warning(std::optional<std::string> value) { assign(copy_warning_, std::move(value)); }
  const std::vector<std::filesystem::path>& other_copies() const { return read(other_copies_); }
  void set_other_copies(std::vector<std::filesystem::path> value) { assign(other_copies_, std::move(value)); }
  bool notifications_off() const { return read(notifications_off_); }
  void set_notifications_off(bool value) { assign(notifications_off_, value); }

  // Not published: the coordinator and the two controllers, held weakly.
  std::shared_ptr<AppActions> actions() const { return read(actions_).lock(); }
  std::shared_ptr<SyncActions> sync_actions() const { return read(sync_actions_).lock(); }
  std::shared_ptr<ShareActions> share_actions() const { return read(share_actions_).lock(); }
  void set_actions(std::weak_ptr<AppActions> actions) {
    check_thread();
    actions_ = std::move(actions);
  }
  void set_sync_actions(std::weak_ptr<SyncActions> actions) {
    check_thread();
    sync_actions_ = std::move(actions);
  }
  void set_share_actions(std::weak_ptr<ShareActions> actions) {
    check_thread();
    share_actions_ = std::move(actions);
  }
  // One object that carries out all three (a test's recorder).
  template <class All>
    requires std::derived_from<All, AppActions> && std::derived_from<All, SyncActions> &&
             std::derived_from<All, ShareActions>
  void set_actions(const std::shared_ptr<All>& all) {
    set_actions(std::weak_ptr<AppActions>(all));
    set_sync_actions(std::weak_ptr<SyncActions>(all));
    set_share_actions(std::weak_ptr<ShareActions>(all));
  }

  // Records that the items with these names changed at `date`: they go to the front, in the order given, each
  // once and with a new id; the list keeps kRecentKept. An empty list assigns nothing and notifies nobody.
  void note_recent(const std::vector<std::string>& names, Date date);
  static constexpr std::size_t kRecentKept = 5;
  // Brings the model back to its state after sign-out. The other-copies warning and the actions stay.
  void reset_after_sign_out();

 private:
  // Constant after construction.
  const std::function<Uuid()> make_id_;

  Phase phase_ = Phase::SignedOut;
  SyncStatus status_{sync_status::UpToDate{}};
  std::vector<RecentEntry> recent_entries_;
  std::optional<UploadProgress> progress_;
  std::optional<std::string> current_name_;
  std::vector<AttentionItem> attention_;
  std::optional<Date> last_checked_;
  std::uint64_t unsent_ = 0;
  DomainState domain_ = DomainState::Unknown;
  std::optional<std::string> working_;
  std::optional<std::string> feedback_;
  std::vector<FailedSend> failed_sends_;
  std::vector<FailedSend> lost_sends_;
  std::vector<TrashedEntry> trashed_;
  std::optional<std::uint64_t> resumed_after_crash_;
  std::map<std::string, ChangedKeyShown> changed_keys_;
  std::optional<std::string> copy_warning_;
  std::vector<std::filesystem::path> other_copies_;
  bool notifications_off_ = false;
  std::weak_ptr<AppActions> actions_;
  std::weak_ptr<SyncActions> sync_actions_;
  std::weak_ptr<ShareActions> share_actions_;
};

// Derived values of the model.
// The lines of the running share jobs, in their order in attention().
std::vector<ShareJobLine> sharing_lines(const AppModel& model);
// The items the user must see now, in their order in attention(): all but shared folders out of the tree or held
// back, running share jobs, splits that have not failed, and postponed invitations that hold nothing up.
std::vector<AttentionItem> urgent_attention(const AppModel& model);
// The headline of the panel and of the overview.
std::string panel_headline(const AppModel& model);

// The first and second line of the status card. The time of `last_checked` is shown in the Dutch short time
// format, in the time zone `zone` (an ICU zone id such as "Europe/Amsterdam"; empty: the system's zone).
std::string headline(const SyncStatus& status);
std::string subline(const SyncStatus& status, const std::optional<Date>& last_checked, std::uint64_t unsent,
                    std::string_view zone = {});
// The Dutch short time of day ("14:15") of `date` in `zone` (empty: the system's zone).
std::string short_time(Date date, std::string_view zone = {});

}  // namespace kestrove::app::model
