/*
 * Decides which share, share-job and update notices go to the desktop, and remembers what was
 * already told. Invites and arrived folders are merged into one list, which a gate filters against
 * the ledger; each share that is due gets its own coroutine, which marks it in the ledger once it
 * was shown. The notifier's availability counts as the permission: shares are offered again when
 * it becomes allowed, while job notices are dropped without it. The ledger, the arrivals and the
 * hidden hint's ids are loaded from the settings at construction and stored under the same keys.
 * Clicks come back as a notice with an action and are routed to callbacks.
 */
#include "sync/notification_controller.h"

#include <algorithm>
#include <set>

#include "kestrove/appshared/notices/update_notice.h"
#include "kestrove/appshared/sharing/lines.h"
#include "kestrove/platform/log/log.h"
#include "settings/update_controller.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::sync {
namespace {

namespace notices = appshared::notices;
using appshared::sharing::ShareIssueTexts;
using appshared::sharing::ShareJobEvent;
using appshared::sharing::ShareNoticeTexts;

const platform::log::Log kNoticeLog("meldingen");

// An absent value counts as an empty list, so a first start needs no preparation.
std::vector<std::string> stored_texts(const platform::settings::SettingsFile& settings, std::string_view key) {
  return settings.texts(key).value_or(std::vector<std::string>{});
}

// An invite gets the view action and any other kind the open action. clicked compares against
// these same action ids, so the two must change together.
Notice notice_of(const notices::ShareNotice& share) {
  Notice notice{share.identifier(), share.title(), std::string(share.body()), std::string(share.category()), {}, {}};
  if (share.kind == notices::ShareNotice::Kind::Invite) {
    notice.actions.push_back({std::string(kViewAction), std::string(notices::InviteTexts::kNotificationAction)});
  } else {
    notice.actions.push_back({std::string(kOpenAction), std::string(notices::InviteTexts::kArrivedAction)});
  }
  return notice;
}

}  // namespace

NotificationController::NotificationController(Notifier& notifier, platform::settings::SettingsFile& settings)
    : notifier_(notifier),
      settings_(settings),
      ledger_(stored_texts(settings, kLedgerKey)),
      arrivals_(stored_texts(settings, kArrivalsKey)) {
  for (auto& id : stored_texts(settings, kHiddenOffNoteKey)) hidden_off_note_.insert(std::move(id));
}

// Clearing in the destructor's body destroys the unfinished coroutines while the other members
// they refer to still exist; those are destroyed only after the body.
NotificationController::~NotificationController() { tasks_.clear(); }

// Finished tasks are swept when the next one comes, and a task that is already done is not kept.
// This can be called from inside a running task, as when probe reaches deliver through apply; that
// task is not done yet, so the sweep leaves it alone.
void NotificationController::start(platform::loop::Task<void> task) {
  std::erase_if(tasks_, [](const auto& running) { return running.done(); });
  if (!task.done()) tasks_.push_back(std::move(task));
}

void NotificationController::store_ledger() {
  if (auto stored = settings_.set(kLedgerKey, ledger_.seen()); !stored) {
    kNoticeLog.error("melding: lijst niet bewaard: " + stored.error().describe());
  }
}

void NotificationController::store_arrivals() {
  if (auto stored = settings_.set(kArrivalsKey, arrivals_.ids()); !stored) {
    kNoticeLog.error("melding: aangekomen mappen niet bewaard: " + stored.error().describe());
  }
}

void NotificationController::set_up() { refresh_permission(); }

platform::loop::Task<void> NotificationController::probe() {
  auto asking = notifier_.available();
  const bool available = co_await asking;
  // Cleared before apply, which runs on_change: a request for permission made from that callback
  // is then not ignored as one already under way.
  asking_ = false;
  apply(available);
}

// Asks the same question as probe but leaves asking_ alone, so a refresh neither blocks a request
// of the user nor ends the wait for one.
platform::loop::Task<void> NotificationController::read_permission() {
  auto asking = notifier_.available();
  const bool available = co_await asking;
  apply(available);
}

void NotificationController::refresh_permission() { start(read_permission()); }

void NotificationController::ask_permission_if_needed() {
  // Allows one probe at a time; further requests are ignored until its answer is in.
  if (asking_) return;
  asking_ = true;
  start(probe());
}

void NotificationController::turn_on() { ask_permission_if_needed(); }

void NotificationController::apply(bool available) {
  const auto now = available ? NoticePermission::Allowed : NoticePermission::Denied;
  // An unchanged answer stops here, so repeated refreshes neither call on_change nor deliver
  // again.
  if (now == permission_) return;
  permission_ = now;
  if (on_change) on_change();
  // Shares noted while notices were not allowed are still in last_notices_, so they go out now
  // instead of waiting for the next note_shares.
  if (now == NoticePermission::Allowed) deliver(last_notices_);
}

void NotificationController::deliver(const std::vector<notices::ShareNotice>& shares) {
  for (auto& due : gate_.due(shares, ledger_, permission_ == NoticePermission::Allowed)) start(post_share(std::move(due)));
}

// Takes the share by value, because its folder id is needed after the wait. Only a notice that was
// shown enters the ledger and is stored; a failed one is reported back to the gate and leaves the
// ledger as it was. on_change runs in both cases, after the gate has been told.
platform::loop::Task<void> NotificationController::post_share(notices::ShareNotice share) {
  auto posting = notifier_.post(notice_of(share));
  const bool shown = co_await posting;
  if (shown) {
    gate_.delivered(share.folder_id, ledger_);
    store_ledger();
    kNoticeLog.info("gedeelde map gemeld");
  } else {
    gate_.failed(share.folder_id);
  }
  if (on_change) on_change();
}

// Builds the list without posting or storing anything, so wants_names can put the same question to
// the gate while last_notices_ stays as it is.
std::vector<notices::ShareNotice> NotificationController::notices_for(
    const std::vector<notices::PendingInvite>& invites, const std::vector<appshared::status::UnitSnapshot>& units) const {
  std::vector<notices::ShareNotice> list;
  for (const auto& invite : invites) list.push_back(notices::ShareNotice::invite(invite));
  for (auto& arrived : arrivals_.notices(units)) list.push_back(std::move(arrived));
  return list;
}

void NotificationController::note_shares(const std::vector<notices::PendingInvite>& invites,
                                         const std::vector<appshared::status::UnitSnapshot>& units) {
  notices::FolderIds known;
  for (const auto& unit : units) known.insert(unit.folder_id);
  // Without units nothing is known to be gone: only the ledger prunes then.
  if (arrivals_.prune(units.empty() ? nullptr : &known, ledger_)) store_arrivals();
  // Built after the prune, so arrivals just dropped do not come back as notices. It is kept
  // because apply delivers from it later and unnotified_ids reads it.
  last_notices_ = notices_for(invites, units);
  deliver(last_notices_);
}

// Only records the folders. Their notices are made at the next note_shares, which has the units
// that arrivals_ needs to build them.
void NotificationController::note_arrivals(const std::vector<std::string>& folder_ids) {
  if (folder_ids.empty()) return;
  if (arrivals_.add(folder_ids, ledger_)) store_arrivals();
}

bool NotificationController::wants_names(const std::vector<notices::PendingInvite>& invites,
                                         const std::vector<appshared::status::UnitSnapshot>& units) const {
  return gate_.wants_names(notices_for(invites, units), ledger_);
}

std::vector<std::string> NotificationController::unnotified_ids() const {
  std::vector<std::string> ids;
  for (const auto& share : notices::InviteNoticeGate::unnotified(last_notices_, ledger_)) ids.push_back(share.folder_id);
  return ids;
}

// Replaces the hidden set instead of adding to it, since hide is given only the ids that are
// unnotified now. With A hidden before and only B waiting now, A is not passed on.
void NotificationController::hide_off_note() {
  hidden_off_note_ = notices::NotificationsOffHint::hide(unnotified_ids());
  if (auto stored = settings_.set(kHiddenOffNoteKey, std::vector<std::string>(hidden_off_note_.begin(),
                                                                                hidden_off_note_.end()));
      !stored) {
    kNoticeLog.error("melding: verborgen lijst niet bewaard: " + stored.error().describe());
  }
}

// The ledger is stored before the shown notice is taken away. Removal works by identifier, so the
// text built here must equal the one the invite was posted under, which notice_of takes from
// ShareNotice::identifier().
void NotificationController::withdraw_invite(const std::string& folder_id) {
  gate_.settled(folder_id, ledger_);
  store_ledger();
  notifier_.remove("uitnodiging-" + folder_id);
}

// Each identifier joins the job's id, a word for the case and, where the case concerns a person,
// the email. Notices about different people in one job thus have different identifiers, while the
// same event gives the same one again. Job "j7" that is ready gives "deelopdracht-j7-klaar".
Notice NotificationController::share_job_notice(const ShareJobEvent& event) {
  const std::string category(kShareJobCategory);
  return std::visit(
      [&category](const auto& e) -> Notice {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ShareJobEvent::Shared>) {
          // Calling front() on an empty vector is undefined, so an event without emails gets an
          // empty suffix. With several emails only the first enters the identifier.
          const std::string first = e.emails.empty() ? std::string() : e.emails.front();
          // The "map" and "naam" entries are what clicked reads to open the share; Ready fills
          // them too, and the other cases leave them out.
          return {"deelopdracht-" + e.job_id + "-gedeeld-" + first, ShareNoticeTexts::shared_title(e.name, e.emails),
                  std::string(ShareNoticeTexts::shared_body(e.emails)), category, {},
                  {{"map", e.unit_id}, {"naam", e.name}}};
        } else if constexpr (std::is_same_v<T, ShareJobEvent::UnknownContact>) {
          return {"deelopdracht-" + e.job_id + "-onbekend-" + e.email, ShareIssueTexts::unknown_title(e.email),
                  ShareIssueTexts::unknown_detail(e.name, e.email), category, {}, {}};
        } else if constexpr (std::is_same_v<T, ShareJobEvent::NeedsConfirmation>) {
          return {"deelopdracht-" + e.job_id + "-code-" + e.email, std::string(ShareNoticeTexts::kConfirmNoticeTitle),
                  ShareNoticeTexts::confirm_notice_body(e.name, e.email), category, {}, {}};
        } else if constexpr (std::is_same_v<T, ShareJobEvent::Failed>) {
          // A failure without an email ends in "gestopt-map" instead of an address.
          return {"deelopdracht-" + e.job_id + "-gestopt-" + e.email.value_or("map"),
                  ShareIssueTexts::failed_title(e.name, e.email), e.text, category, {}, {}};
        } else if constexpr (std::is_same_v<T, ShareJobEvent::Ready>) {
          return {"deelopdracht-" + e.job_id + "-klaar", ShareNoticeTexts::ready_title(e.name),
                  std::string(ShareNoticeTexts::kReadyBody), category, {}, {{"map", e.unit_id}, {"naam", e.name}}};
        } else {
          // Takes every alternative not named above, so a new one that has a job_id and a name
          // would compile and be reported as gone.
          return {"deelopdracht-" + e.job_id + "-weg", ShareIssueTexts::gone_title(e.name),
                  std::string(ShareIssueTexts::kGoneDetail), category, {}, {}};
        }
      },
      event.value);
}

void NotificationController::note_share_job(const ShareJobEvent& event) {
  if (permission_ != NoticePermission::Allowed) return;  // share-job notices are not kept for later
  start(post_job(share_job_notice(event)));
}

platform::loop::Task<void> NotificationController::post_job(Notice notice) {
  auto shown = notifier_.post(std::move(notice));
  if (co_await shown) kNoticeLog.info("deelopdracht gemeld");
}

// Asks the notifier itself instead of reading permission_, which may not have been answered yet at
// launch.
platform::loop::Task<void> NotificationController::post_version(Notice notice, std::string version) {
  auto asking = notifier_.available();
  if (co_await asking) {
    auto posted = notifier_.post(std::move(notice));
    co_await posted;
  }
  kNoticeLog.info("bijgewerkt gemeld: " + version);
}

void NotificationController::note_launch(std::string_view version) {
  // Read before the next statement overwrites it; in the other order each launch would compare the
  // running version with itself.
  const auto last = settings_.text(kLastVersionKey);
  (void)settings_.set(kLastVersionKey, std::string(version));
  const std::optional<std::string> previous = last ? std::optional<std::string>(*last) : std::nullopt;
  if (!notices::UpdateNotice::should_notify(version, previous, ledger_)) return;
  // Marked and stored before the notice is posted, unlike a share, so the outcome of the post does
  // not change the ledger.
  notices::UpdateNotice::mark_notified(version, ledger_);
  store_ledger();
  // Both values are read before they are removed, so they serve one notice. When no notice is due,
  // the return above leaves them in the settings.
  const auto stored_version = settings_.text(settings::kUpdateVersionKey);
  const auto stored_line = settings_.text(settings::kUpdateLineKey);
  (void)settings_.remove(settings::kUpdateVersionKey);
  (void)settings_.remove(settings::kUpdateLineKey);
  const auto body = notices::UpdateNotice::body(
      version, stored_version ? std::optional<std::string>(*stored_version) : std::nullopt,
      stored_line ? std::optional<std::string>(*stored_line) : std::nullopt);
  Notice notice{"bijgewerkt-" + std::string(version), notices::UpdateNotice::title(version), body.value_or(""), {}, {}, {}};
  start(post_version(std::move(notice), std::string(version)));
}

// The order of the checks matters. A share-job notice with a "map" is settled first, whatever the
// action. Then the open action, or a click on an arrived folder's notice itself, opens the folder.
// The view action and any other click on a notice itself open the main window, which includes a
// failed job's notice, as it has no "map". A callback that is not set makes its click do nothing.
void NotificationController::clicked(const Notice& notice, std::string_view action) {
  const bool clicked_itself = action == kDefaultAction;
  if (notice.category == kShareJobCategory && notice.user_info.contains("map")) {
    if (open_share) {
      const auto name = notice.user_info.find("naam");
      open_share(notice.user_info.at("map"), name == notice.user_info.end() ? std::string() : name->second);
    }
    return;
  }
  if (action == kOpenAction || (clicked_itself && notice.category == kArrivedCategory)) {
    if (open_folder) open_folder();
    return;
  }
  if (action == kViewAction || clicked_itself) {
    if (open_main) open_main();
  }
}

}  // namespace kestrove::app::sync

#pragma GCC diagnostic pop
