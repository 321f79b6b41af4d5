// ShareController: the model of the share window. It decides what the opened item allows (a folder to share with
// people, a file that only a link can share, or nothing), shows the unit's members and live links, hands typed
// addresses to the persistent share-job queue, makes and revokes share links, stops sharing with one member, and
// follows the split watches stored under "afsplitsingen". One instance lives as long as the app. Its jobs are parts
// the views call directly: ShareJobs (the queue), ShareLinks, ShareMembers, SplitWatches and the runner ShareCalls.
//
// States: detached (no core: opening, running the queue and every core action do nothing; the queue has no
// backend) and attached (attach() until detach()). While attached the window is inactive or active (`active`);
// each opening starts with reset() and raises the opening's generation: a load, resolve or action of an earlier
// opening that finishes late drops its answer, so a slow call never shows another folder's members or message.
// The queue is bound only by an attach that can read the account's address: binding it with none would drop
// every stored job of a named account.
//
// Every core call runs on a worker (the core's calls block) and its answer is applied on the main loop; the
// window's calls go through ShareCalls::retrying_busy (Busy retried up to five runs, a second apart). Link
// addresses hold the link's key in their fragment: they stay in wiping storage, and the copy goes to the clipboard
// marked as a secret for password managers. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/recovery_output.h"
#include "kestrove/appshared/sharejobs/queue.h"
#include "kestrove/appshared/sharejobs/timers.h"
#include "kestrove/appshared/sharing/backends.h"
#include "kestrove/appshared/sharing/job_file.h"
#include "kestrove/appshared/sharing/members.h"
#include "kestrove/appshared/sharing/records.h"
#include "kestrove/core/random.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/secret.h"
#include "kestrove/kern/records/sharing.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/main_loop.h"
#include "kestrove/platform/loop/task.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/platform/settings/settings.h"
#include "model/app_actions.h"
#include "model/observable.h"
#include "model/texts.h"
#include "sharing/share_core.h"
#include "sharing/split_watches.h"

namespace kestrove::app::sharing {

using appshared::sharing::CoreResult;
using appshared::sharing::MemberLine;
using appshared::sharing::ShareJob;
using appshared::sharing::ShareJobEvent;
using appshared::sharing::ShareJobRole;
using appshared::sharing::SplitWatch;
using kern::records::CoreSplitState;

// The folder a folder screen shows.
struct FolderTarget {
  std::optional<std::string> item_id;    // the item the window was opened for; none when opened by unit id
  std::optional<std::string> parent_id;  // that item's parent
  std::optional<std::string> unit_id;    // the unit shown; none while the folder still has to become one
  bool owner = false;
  bool needs_split = false;  // the folder must first become a unit of its own
  std::uint64_t bytes = 0;   // the folder's size, only while it needs the split
  friend bool operator==(const FolderTarget&, const FolderTarget&) = default;
};

struct Screen {
  struct Folder {
    FolderTarget target;
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  struct FileLink {  // one file: only a link can share it
    std::string folder_id;
    std::string node_id;
    bool owner = false;
    friend bool operator==(const FileLink&, const FileLink&) = default;
  };
  struct NotPossible {
    std::string text;
    friend bool operator==(const NotPossible&, const NotPossible&) = default;
  };
  struct Loading {
    friend bool operator==(const Loading&, const Loading&) = default;
  };
  using Value = std::variant<Folder, FileLink, NotPossible, Loading>;
  Value value = Loading{};

  const FolderTarget* folder() const;
  friend bool operator==(const Screen&, const Screen&) = default;
};

// A watched split as one round found it.
struct SplitStatus {
  SplitWatch watch;
  std::optional<CoreSplitState> state;
};

struct ShareControllerTexts {
  static constexpr std::string_view kNotFound = "Kestrove kan dit onderdeel nu niet vinden. Probeer het zo nog eens.";
  static constexpr std::string_view kKeyChangedAgain = "De controlecode veranderde net. Kijk nog eens.";
  static constexpr std::string_view kNeedsConfirmation = "De controlecode veranderde net. Probeer het nog eens.";
  static constexpr std::string_view kBusy = model::texts::kBusy;
  static constexpr std::string_view kOffline = model::texts::kOffline;
  static constexpr std::string_view kLinkMade = "De link is gemaakt.";
  static constexpr std::string_view kLinkMadeWithPassword =
      "De link is gemaakt. Geef het wachtwoord apart door, niet in hetzelfde bericht.";
  static constexpr std::string_view kLinkRevoked =
      "De link is ingetrokken en werkt niet meer. Wat iemand er al mee ophaalde, kan gekopieerd zijn.";
  static constexpr std::string_view kStopped = "Gestopt met delen.";
  static constexpr std::string_view kStopFailedTail = " Kies zo nodig In orde maken in het overzicht.";
  // "Kies een wachtwoord van minstens 8 tekens."
  static std::string short_password();
};

// The Dutch text the window shows for a failed core call.
std::string failure_text(const kern::error::CoreError& error);
// The milliseconds since 1970 `days` after `now` (fraction dropped).
std::int64_t expiry_ms(int days, std::chrono::system_clock::time_point now);

// The program's job file, "deelopdrachten.json" in this user's container; none when no container can be named.
std::unique_ptr<appshared::sharing::ShareJobStore> job_file_of_this_user(const platform::clock::Clock& clock);
// The address in the profile of this user's core home; none when it cannot be read.
std::optional<std::string> profile_email_of_this_user();

// The model's phase of a share job's split.
model::ShareSplitPhase split_phase_of(const appshared::sharing::ShareSplitPhase& phase);
// The first watch of the unit; none when the unit is not watched.
std::optional<SplitWatch> watch_of_unit(const std::vector<SplitWatch>& watches, const std::string& unit_id);

// The cards reach the window and the job queue through a ShareCards over it (share_cards.h); the split watches
// are splits(), whose changes this controller's observers hear as well.
// The window's runner of core calls: each on a worker, its answer on the main loop.
class ShareCalls {
 public:
  static constexpr int kBusyRuns = 5;
  static constexpr std::chrono::milliseconds kBusyPause{1000};

  // Both outlive the runner.
  ShareCalls(platform::loop::MainLoop& loop, platform::loop::WorkerPool& pool) : loop_(loop), pool_(pool) {}

  // Runs `call` on a worker; its answer lands on the main loop.
  template <class Call>
  auto on_core(Call call) -> platform::loop::Task<std::invoke_result_t<Call&>>;
  // Runs `op` on a worker until it answers anything but Busy, at most kBusyRuns times with kBusyPause between;
  // a fault of the bindings becomes Internal "delen".
  template <class T>
  platform::loop::Task<CoreResult<T>> retrying_busy(std::function<kern::Result<T>()> op);
  // Core calls started and not yet answered (for tests that wait for the controller to settle).
  std::size_t calls_in_flight() const { return in_flight_; }

 private:
  platform::loop::MainLoop& loop_;
  platform::loop::WorkerPool& pool_;
  std::size_t in_flight_ = 0;
};

class ShareController;

// The share jobs of the window and the splits they wait for: the persistent queue, its wake timer, the typed
// addresses handed to it, the job rows' buttons, and the split cards' retry.
class ShareJobs {
 public:
  explicit ShareJobs(ShareController& controller) : c_(controller) {}

  // Published through the controller.
  const std::vector<ShareJob>& job_list() const;
  // The line shown after a submit that closes the window.
  const std::optional<std::string>& confirmation() const;
  appshared::sharejobs::ShareJobQueue& queue();
  const appshared::sharejobs::WakeTimer& wake_timer() const;

  void run_jobs();
  std::vector<ShareJob> jobs_for_screen() const;
  // True when the window is about to close itself.
  bool submit(const std::string& text, ShareJobRole role);
  void prepare_for_link();
  void confirm_key(const std::string& job_id, const std::string& email, const std::string& fingerprint);
  // "Opnieuw" and "Laat maar" of a job row.
  void retry_recipient(const std::string& job_id, const std::string& email);
  void dismiss_recipient(const std::string& job_id, const std::string& email);
  // Asks the core again to split the watched folder; a round's finished splits end the shown folder's wait for
  // its split.
  void retry_split(const SplitWatch& watch);
  void note_splits(const std::vector<SplitStatus>& statuses);

 private:
  friend class ShareController;
  void jobs_changed();
  void job_event(const ShareJobEvent& event);
  void reload_shown_unit(const std::string& unit_id);
  void adopt_watch(const FolderTarget& target);
  appshared::sharing::ShareJobTarget job_target(const FolderTarget& target) const;
  platform::loop::Task<void> run_queue();
  platform::loop::Task<void> do_retry_split(std::string item_id, std::uint64_t generation);

  ShareController& c_;
};

// The shown item's share links: made (with a password and an expiry), revoked and copied.
class ShareLinks {
 public:
  explicit ShareLinks(ShareController& controller) : c_(controller) {}

  // Published through the controller.
  const std::vector<kern::records::CoreLinkInfo>& links() const;
  // The address of the link made last; wiping storage.
  const std::optional<kern::records::SecretText>& link_text() const;
  bool link_copied() const;
  void set_link_copied(bool copied);

  void create_link(const std::string& folder_id, const std::optional<std::string>& node_id,
                   const std::optional<std::string>& password, std::optional<int> days);
  void revoke_link(const std::string& link_id, const std::string& folder_id,
                   const std::optional<std::string>& node_id);
  // Puts the link made last on the clipboard, marked as a secret; it stays there. Nothing without a link.
  void copy_link(account::Clipboard& clipboard);

 private:
  platform::loop::Task<void> do_create_link(std::string folder_id, std::optional<std::string> node_id,
                                            std::optional<std::string> password,
                                            std::optional<std::int64_t> expires_at_ms, std::uint64_t generation);
  platform::loop::Task<void> do_revoke_link(std::string link_id, std::string folder_id,
                                            std::optional<std::string> node_id, std::uint64_t generation);

  ShareController& c_;
};

// The shown unit's members and stopping sharing with one of them.
class ShareMembers {
 public:
  explicit ShareMembers(ShareController& controller) : c_(controller) {}

  // Published through the controller.
  const std::vector<MemberLine>& members() const;
  const std::optional<MemberLine>& pending_revoke() const;
  // Set by the views.
  void set_pending_revoke(std::optional<MemberLine> member);
  void confirm_revoke(const std::string& folder_id);

 private:
  platform::loop::Task<void> do_confirm_revoke(std::string folder_id, std::string user_id, std::uint64_t generation);

  ShareController& c_;
};

class ShareController : public model::Observable {
 public:
  // What the app shell wires in; each defaults to doing nothing.
  struct Actions {
    std::function<void()> request_round;       // a sync round soon
    std::function<void()> signal_working_set;  // the file system enumerates the working set again
    std::function<void()> on_jobs_changed;     // the panel's status follows the queue
    std::function<void(const ShareJobEvent&)> on_job_event;  // notifications
    std::function<void()> open_main;   // bring the main window forward
    std::function<void()> close_main;  // the main window closes itself
  };

  struct Environment {
    platform::loop::MainLoop& loop;
    platform::loop::WorkerPool& pool;
    const platform::clock::Clock& clock;  // the wall clock of expiries and the queue; the queue's durations
    core::RandomSource& random;
    // The job file; none when the container cannot be named: the queue then stays unbound.
    std::unique_ptr<appshared::sharing::ShareJobStore> store;
    // The settings file holding the split watches; none keeps them in memory only.
    platform::settings::SettingsFile* settings = nullptr;
    // The signed-in account's address as the profile holds it; none when it cannot be read.
    std::function<std::optional<std::string>()> account_email;
  };

  // Requires: the loop, pool, clock, random source and settings file outlive the controller.
  explicit ShareController(Environment environment);

  ~ShareController();

  // Each wirer sets its own: the coordinator on_job_event and the main window's two, the sync controller the rest.
  Actions& actions() { return actions_; }

  // Published.
  bool active() const { return read(active_); }
  const Screen& screen() const { return read(screen_); }
  const std::string& name() const { return read(name_); }
  const std::optional<std::string>& message() const { return read(message_); }
  bool working() const { return read(working_); }

  bool attached() const { return core_ != nullptr; }
  const std::string& account_email() const { return account_email_; }

  // Binds to an opened core: reads the account's address and, when there is one, binds the queue to the core;
  // then runs the queue. The second form takes the window's calls and the queue's backend as given.
  void attach(std::shared_ptr<const kern::synccore::SyncCoreProtocol> core);
  void attach(std::shared_ptr<const ShareCore> core, std::shared_ptr<appshared::sharing::ShareJobBackend> backend);
  void detach();

  void open_folder(const std::string& folder_id, const std::string& name);
  void open_item(const std::string& item_id);
  // The window's own close: inactive, then reset. Queued jobs go on.
  void close();
  void reset();

  // The window's parts by job; each publishes through this controller's observers.
  ShareJobs& jobs() { return jobs_; }
  const ShareJobs& jobs() const { return jobs_; }
  ShareLinks& links() { return links_part_; }
  const ShareLinks& links() const { return links_part_; }
  ShareMembers& members() { return members_part_; }
  const ShareMembers& members() const { return members_part_; }
  SplitWatches& splits() { return splits_; }
  ShareCalls& calls() { return calls_; }

 private:
  friend class ShareJobs;
  friend class ShareLinks;
  friend class ShareMembers;

  void install_queue_callbacks();
  void start(platform::loop::Task<void> task);

  platform::loop::Task<void> do_open_folder(std::string folder_id, std::uint64_t generation);
  platform::loop::Task<void> do_open_item(std::string item_id, std::uint64_t generation);
  platform::loop::Task<void> load_unit(std::string folder_id, bool owner);
  platform::loop::Task<void> load_links(std::string folder_id, std::optional<std::string> node_id);

  // Constant after construction.
  platform::loop::MainLoop& loop_;
  platform::loop::WorkerPool& pool_;
  const platform::clock::Clock& clock_;
  core::RandomSource& random_;
  std::unique_ptr<appshared::sharing::ShareJobStore> store_;
  const bool has_job_file_;
  std::function<std::optional<std::string>()> read_account_email_;

  Actions actions_;
  std::shared_ptr<const ShareCore> core_;
  std::string account_email_;
  std::uint64_t generation_ = 0;  // raised by every reset()
  ShareCalls calls_;

  bool active_ = false;
  Screen screen_;
  std::string name_;
  std::vector<MemberLine> members_;
  std::vector<kern::records::CoreLinkInfo> links_;
  std::optional<MemberLine> pending_revoke_;
  std::optional<kern::records::SecretText> link_text_;
  bool link_copied_ = false;
  std::optional<std::string> message_;
  std::optional<std::string> confirmation_;
  bool working_ = false;
  std::vector<ShareJob> job_list_;
  SplitWatches splits_;

  ShareJobs jobs_{*this};
  ShareLinks links_part_{*this};
  ShareMembers members_part_{*this};

  appshared::sharejobs::ShareWindowCloser closer_;
  appshared::sharejobs::WakeTimer wake_;
  std::unique_ptr<appshared::sharejobs::ShareJobQueue> queue_;
  // Running tasks; destroyed first, where they wait, so none resumes into a controller being destroyed.
  std::vector<platform::loop::Task<void>> tasks_;
};

inline const std::vector<ShareJob>& ShareJobs::job_list() const { return c_.read(c_.job_list_); }
inline const std::optional<std::string>& ShareJobs::confirmation() const { return c_.read(c_.confirmation_); }
inline appshared::sharejobs::ShareJobQueue& ShareJobs::queue() { return *c_.queue_; }
inline const appshared::sharejobs::WakeTimer& ShareJobs::wake_timer() const { return c_.wake_; }
inline const std::vector<kern::records::CoreLinkInfo>& ShareLinks::links() const { return c_.read(c_.links_); }
inline const std::optional<kern::records::SecretText>& ShareLinks::link_text() const {
  return c_.read(c_.link_text_);
}
inline bool ShareLinks::link_copied() const { return c_.read(c_.link_copied_); }
inline void ShareLinks::set_link_copied(bool copied) { c_.assign(c_.link_copied_, copied); }
inline const std::vector<MemberLine>& ShareMembers::members() const { return c_.read(c_.members_); }
inline const std::optional<MemberLine>& ShareMembers::pending_revoke() const { return c_.read(c_.pending_revoke_); }
inline void ShareMembers::set_pending_revoke(std::optional<MemberLine> member) {
  c_.assign(c_.pending_revoke_, std::move(member));
}

// The frame holds the call; given a lambda of a .cpp file, the frame is that file's own (GCC 12 names such a frame
// with external linkage and refuses it in a unity batch, where the file is not the main one).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
template <class Call>
auto ShareCalls::on_core(Call call) -> platform::loop::Task<std::invoke_result_t<Call&>> {
  ++in_flight_;
  auto waiting = platform::loop::on_worker(pool_, loop_, std::move(call));
  auto answer = co_await waiting;
  --in_flight_;
  co_return answer;
}
#pragma GCC diagnostic pop

template <class T>
platform::loop::Task<CoreResult<T>> ShareCalls::retrying_busy(std::function<kern::Result<T>()> op) {
  for (int run = 1;; ++run) {
    auto waiting = on_core([op] { return op(); });
    auto answer = co_await waiting;
    CoreResult<T> result = [&]() -> CoreResult<T> {
      if (answer) {
        if constexpr (std::is_void_v<T>) {
          return {};
        } else {
          return std::move(*answer);
        }
      }
      if (const auto* core = answer.error().core()) return std::unexpected(*core);
      return std::unexpected(kern::error::CoreError::internal("delen"));
    }();
    const bool busy = !result && result.error().kind() == kern::error::CoreError::Kind::Busy;
    if (!busy || run >= kBusyRuns) co_return result;
    auto pause = platform::loop::after(loop_, kBusyPause);
    co_await pause;
  }
}

}  // namespace kestrove::app::sharing
