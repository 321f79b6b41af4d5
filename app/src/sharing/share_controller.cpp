/*
 * Drives the share window and the queue of share jobs behind it. `attach` supplies the core and
 * binds the queue to the account's address; opening a folder or item then starts a coroutine that
 * asks the core off the main loop and publishes screen, members and links. `ShareJobs`,
 * `ShareLinks` and `ShareMembers` work on the controller's state through `c_`. Every `reset`
 * raises `generation_`, and a coroutine compares its own number after each wait before it touches
 * what the window shows. `working_` admits one link or member change at a time.
 */
#include "sharing/share_controller.h"

#include <algorithm>
#include <ranges>
#include <type_traits>
#include <variant>

#include "kestrove/appshared/account/home_files.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/sharing/bindings_core.h"
#include "kestrove/appshared/sharing/submit.h"
#include "kestrove/appshared/texts/user_text.h"
#include "kestrove/platform/log/log.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::sharing {
namespace {

using appshared::sharing::ShareJobTarget;
using appshared::sharing::ShareSubmit;
using appshared::sharing::ShareSubmitOutcome;
using appshared::sharing::ShareTarget;
using appshared::sharejobs::ShareWindowAfterSubmit;
using kern::error::CoreError;

const platform::log::Log kLog("app");

// Keeps every job and saves nothing: the queue of a program without a job file, which it never binds.
class NoJobFile final : public appshared::sharing::ShareJobStore {
 public:
  std::vector<ShareJob> load() override { return {}; }
  void save(const std::vector<ShareJob>&) override {}
};

// Empty text counts as blank too, since `all_of` holds for an empty range. `attach` relies on
// this: a missing address becomes "" and leaves the queue unbound.
bool is_blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

// The pointer looks into `value`, so it is valid only until the screen is replaced. Callers that
// assign `screen_` or start work copy the target first. Null means another kind of screen is
// shown.
const FolderTarget* Screen::folder() const {
  const auto* shown = std::get_if<Folder>(&value);
  return shown == nullptr ? nullptr : &shown->target;
}

// The number comes from the same `LinkRules` whose `password_ok` decides in `create_link`, so the
// text and the check cannot drift apart.
std::string ShareControllerTexts::short_password() {
  return "Kies een wachtwoord van minstens " + std::to_string(appshared::sharing::LinkRules::kMinimumPassword) +
         " tekens.";
}

// A null store is replaced by `NoJobFile`, so the queue can rely on having one. `has_job_file_` is
// read from `store_` and therefore needs it initialised first. The queue is built in the body,
// once the members its callbacks and arguments use exist, and `job_list_` then takes its first
// copy of the jobs.
ShareController::ShareController(Environment environment)
    : loop_(environment.loop),
      pool_(environment.pool),
      clock_(environment.clock),
      random_(environment.random),
      store_(environment.store ? std::move(environment.store) : std::make_unique<NoJobFile>()),
      has_job_file_(dynamic_cast<NoJobFile*>(store_.get()) == nullptr),
      read_account_email_(std::move(environment.account_email)),
      calls_(loop_, pool_),
      splits_(environment.settings),
      closer_(loop_),
      wake_(loop_, [this] { return clock_.wall_now(); }, [this] {
        // A wake without a core has nothing to run with and is dropped; the next `attach` runs the
        // queue anyway.
        if (core_) jobs_.run_jobs();
      }) {
  splits_.observe([this] { notify(); });
  install_queue_callbacks();
  job_list_ = queue_->jobs();
}

// Null means there is no container; the controller then falls back to `NoJobFile` and never binds
// the queue. The store's time function holds `clock` by reference, so the clock must outlive the
// store.
std::unique_ptr<appshared::sharing::ShareJobStore> job_file_of_this_user(const platform::clock::Clock& clock) {
  auto store = appshared::sharing::FileShareJobStore::of_this_user([&clock] { return clock.wall_now(); });
  if (!store) {
    kLog.info("deelopdracht: geen container, de wachtrij blijft ontkoppeld");
    return nullptr;
  }
  return std::make_unique<appshared::sharing::FileShareJobStore>(std::move(*store));
}

std::optional<std::string> profile_email_of_this_user() {
  const auto layout = appshared::container::paths::layout();
  if (!layout) return std::nullopt;
  return appshared::account::home_files::profile_email(layout->home());
}

// The running coroutines use the controller's members, so their frames are destroyed first, while
// all of those members still exist. Disarming the wake then leaves no timer to call `run_jobs`.
ShareController::~ShareController() {
  tasks_.clear();
  wake_.set(std::nullopt);
}

// Ties the queue back to the controller: changes and events go to `jobs_`, and the moment at which
// the queue wants to run again goes to `wake_`. `request_round` looks up the action at call time,
// so it may be set after construction.
void ShareController::install_queue_callbacks() {
  appshared::sharejobs::ShareJobQueue::Callbacks callbacks;
  // The queue lives inside the controller and dies with it, so its callbacks may hold the controller.
  callbacks.on_change = [this] { jobs_.jobs_changed(); };
  callbacks.on_event = [this](const ShareJobEvent& event) { jobs_.job_event(event); };
  callbacks.request_round = [this] {
    if (actions_.request_round) actions_.request_round();
  };
  callbacks.on_wake = [this](std::optional<appshared::sharing::Moment> when) { wake_.set(when); };
  callbacks.now = [this] { return clock_.wall_now(); };
  callbacks.log = [](std::string_view line) { kLog.info(line); };
  queue_ = std::make_unique<appshared::sharejobs::ShareJobQueue>(*store_, std::move(callbacks), clock_, random_);
}

// Keeps a coroutine alive until it is done, as its frame belongs to the `Task`. Finished ones are
// cleared only at the next start, and a task that is already done on arrival is not kept.
void ShareController::start(platform::loop::Task<void> task) {
  std::erase_if(tasks_, [](const auto& running) { return running.done(); });
  if (!task.done()) tasks_.push_back(std::move(task));
}

// ---- attaching

void ShareController::attach(std::shared_ptr<const kern::synccore::SyncCoreProtocol> core) {
  if (!core) return;
  auto backend = std::make_shared<appshared::sharing::BindingsShareJobBackend>(
      std::make_shared<appshared::sharing::BindingsSharingCore>(core), pool_, loop_);
  attach(std::make_shared<KernShareCore>(std::move(core)), std::move(backend));
}

// Order matters: the core is set before `run_jobs`, which returns at once without one. The address
// is read again on each attach, so one that was missing at an earlier attach can still bind the
// queue at a later one.
void ShareController::attach(std::shared_ptr<const ShareCore> core,
                             std::shared_ptr<appshared::sharing::ShareJobBackend> backend) {
  if (!core) return;
  core_ = std::move(core);
  const auto email = read_account_email_ ? read_account_email_() : std::nullopt;
  account_email_ = email.value_or("");
  // Without an address (or without a job file) the queue stays unbound, so its stored jobs survive; a submit
  // then shows the not-ready text, and the next attach that can read the address binds it.
  if (has_job_file_ && !is_blank(account_email_)) {
    if (!queue_->attach(std::move(backend), account_email_)) kLog.info("deelopdracht: wachtrij niet gekoppeld");
  } else {
    kLog.info("deelopdracht: geen adres, wachtrij blijft ontkoppeld");
  }
  jobs_.run_jobs();
}

// Coroutines under way hold their own copy of the core and may still finish their call. The
// `reset` at the end raises the generation, so their results are not shown in the window. The wake
// is disarmed because the queue has no core to run with.
void ShareController::detach() {
  core_.reset();
  account_email_.clear();
  queue_->detach();
  wake_.set(std::nullopt);
  assign(active_, false);
  reset();
}

// ---- opening

void ShareController::reset() {
  // A coroutine started at generation 4 finds 5 after this line and leaves the window alone.
  // Callers must therefore read `generation_` after `reset`, as `open_folder` does; a number read
  // before it would make their own work stale at once.
  ++generation_;
  closer_.new_session();
  assign(confirmation_, std::nullopt);
  assign(members_, std::vector<MemberLine>{});
  assign(links_, std::vector<kern::records::CoreLinkInfo>{});
  assign(pending_revoke_, std::nullopt);
  assign(link_text_, std::nullopt);
  assign(link_copied_, false);
  assign(message_, std::nullopt);
  // The screen and the name are not cleared here, so a closed window still holds its last screen;
  // code that reacts to it later must test `active_` as well. `working_` is cleared so that a call
  // still running for the old session does not block the new one.
  assign(working_, false);
}

void ShareController::close() {
  assign(active_, false);
  reset();
}

void ShareController::open_folder(const std::string& folder_id, const std::string& name) {
  if (!core_) return;
  reset();
  assign(active_, true);
  assign(name_, name);
  assign(screen_, Screen{Screen::Loading{}});
  start(do_open_folder(folder_id, generation_));
}

// The parameters are taken by value because the frame outlives the caller's references. The local
// `core` keeps the core alive through a `detach` during the wait. Ownership is asked first, since
// it decides whether `load_unit` fetches links too.
platform::loop::Task<void> ShareController::do_open_folder(std::string folder_id, std::uint64_t generation) {
  auto core = core_;
  auto asking = calls_.on_core([core, folder_id] { return owned(*core, folder_id); });
  const bool owner = co_await asking;
  if (generation != generation_) co_return;
  assign(screen_, Screen{Screen::Folder{FolderTarget{std::nullopt, std::nullopt, folder_id, owner, false, 0}}});
  auto loading = load_unit(folder_id, owner);
  co_await loading;
}

// Shows the loading screen before the item is resolved, as the answer decides which kind of screen
// follows. Without a core nothing happens and the main window stays as it was.
void ShareController::open_item(const std::string& item_id) {
  if (!core_) return;
  reset();
  assign(active_, true);
  assign(screen_, Screen{Screen::Loading{}});
  if (actions_.open_main) actions_.open_main();
  kLog.info("deelvenster open");
  start(do_open_item(item_id, generation_));
}

// Resolves the item, then chooses the screen: a shared unit with its members, a single file with
// its links, a folder that must be split first, or a text saying why sharing is not possible. An
// item without a target gets the not-found text.
platform::loop::Task<void> ShareController::do_open_item(std::string item_id, std::uint64_t generation) {
  auto core = core_;
  auto resolving = calls_.on_core([core, item_id] { return resolve_item(*core, item_id); });
  auto resolved = co_await resolving;
  if (!active() || generation != generation_) co_return;
  assign(name_, resolved.name);
  if (!resolved.target) {
    assign(screen_, Screen{Screen::NotPossible{std::string(ShareControllerTexts::kNotFound)}});
    co_return;
  }
  const auto& target = resolved.target->value;
  if (const auto* unit = std::get_if<ShareTarget::Unit>(&target)) {
    assign(screen_, Screen{Screen::Folder{FolderTarget{item_id, resolved.parent_id, unit->folder_id, unit->owner,
                                                       false, 0}}});
    auto loading = load_unit(unit->folder_id, unit->owner);
    co_await loading;
    co_return;
  }
  if (const auto* file = std::get_if<ShareTarget::FileLink>(&target)) {
    assign(screen_, Screen{Screen::FileLink{file->folder_id, file->node_id, file->owner}});
    // Only the owner's links are listed; for someone else the file screen appears with the empty
    // list `reset` left.
    if (file->owner) {
      auto loading = load_links(file->folder_id, file->node_id);
      co_await loading;
    }
    co_return;
  }
  if (std::holds_alternative<ShareTarget::SplitFirst>(target)) {
    // The core may still answer that a split is needed while a job for this item already has its
    // unit. If that job is Ready and carries a unit id, the folder is shown as an ordinary unit,
    // without a further split.
    const auto& jobs = queue_->jobs();
    const auto job = std::ranges::find_if(jobs, [&](const ShareJob& j) { return j.item_id == item_id; });
    const auto watch = splits_.of_item(item_id);
    if (job != jobs.end() && std::holds_alternative<appshared::sharing::ShareSplitPhase::Ready>(job->split.value) &&
        job->unit_id) {
      const auto unit = *job->unit_id;
      assign(screen_, Screen{Screen::Folder{FolderTarget{item_id, resolved.parent_id, unit, true, false, 0}}});
      auto loading = load_unit(unit, true);
      co_await loading;
      co_return;
    }
    // A unit id known from the job, or otherwise from a split watch, is kept although the split is
    // not ready. `jobs_changed` and `note_splits` use it to recognise this screen when the split
    // completes. With neither, the item id is the only link to a later job.
    std::optional<std::string> unit;
    if (job != jobs.end() && job->unit_id) {
      unit = job->unit_id;
    } else if (watch) {
      unit = watch->unit_id;
    }
    assign(screen_, Screen{Screen::Folder{FolderTarget{item_id, resolved.parent_id, unit, true, true,
                                                       resolved.bytes}}});
    co_return;
  }
  const auto& impossible = std::get<ShareTarget::NotPossible>(target);
  assign(screen_, Screen{Screen::NotPossible{std::string(appshared::sharing::impossible_text(impossible.why))}});
}

// Fetches the members and, for an owner, the links. The generation is read here instead of passed
// in, so a caller that has waited must check its own number before calling. A failed member list
// leaves the shown members as they are and puts its text in `message_`; the links are still
// loaded.
platform::loop::Task<void> ShareController::load_unit(std::string folder_id, bool owner) {
  if (!core_) co_return;
  const auto generation = generation_;
  auto core = core_;
  auto asking = calls_.retrying_busy<std::vector<kern::records::CoreMember>>([core, folder_id] {
    return core->members(folder_id);
  });
  auto members = co_await asking;
  if (generation != generation_) co_return;
  if (members) {
    assign(members_, appshared::sharing::member_lines(*members, account_email_));
  } else {
    assign(message_, failure_text(members.error()));
  }
  if (owner) {
    auto loading = load_links(folder_id, std::nullopt);
    co_await loading;
  }
}

// Publishes the links that are neither revoked nor expired. With a `node_id` only that file's
// links remain; without one all live links the core lists for the folder do. A failure shows no
// message and leaves the present list.
platform::loop::Task<void> ShareController::load_links(std::string folder_id, std::optional<std::string> node_id) {
  if (!core_) co_return;
  const auto generation = generation_;
  auto core = core_;
  auto asking = calls_.retrying_busy<std::vector<kern::records::CoreLinkInfo>>([core, folder_id] {
    return core->link_list(folder_id);
  });
  auto listed = co_await asking;
  if (generation != generation_ || !listed) co_return;
  std::vector<kern::records::CoreLinkInfo> live;
  for (auto& link : *listed) {
    if (link.revoked || link.expired) continue;
    if (node_id && link.node_id != node_id) continue;
    live.push_back(std::move(link));
  }
  assign(links_, std::move(live));
}

// ---- share jobs

std::string failure_text(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::NeedsConfirmation: return std::string(ShareControllerTexts::kNeedsConfirmation);
    case CoreError::Kind::Busy: return std::string(ShareControllerTexts::kBusy);
    case CoreError::Kind::Offline:
    case CoreError::Kind::Unavailable: return std::string(ShareControllerTexts::kOffline);
    case CoreError::Kind::NotShareable: return std::string(appshared::sharing::ShareTexts::kFileNotShareable);
    default: return appshared::texts::user_text(error);
  }
}

// The common way to set the queue going, used after attaching, on a wake and after a submit, retry
// or confirmed key. Without a core it does nothing, and the jobs stay in the queue for the next
// attach.
void ShareJobs::run_jobs() {
  if (!c_.core_) return;
  c_.start(run_queue());
}

platform::loop::Task<void> ShareJobs::run_queue() {
  auto pass = c_.queue_->run();
  co_await pass;
}

// Takes a fresh copy of the jobs, then sees whether the shown folder was waiting for its split.
// Once the matching job is Ready with a unit id, the screen changes to that unit and its members
// and links are loaded.
void ShareJobs::jobs_changed() {
  c_.assign(c_.job_list_, c_.queue_->jobs());
  if (c_.actions_.on_jobs_changed) c_.actions_.on_jobs_changed();
  const auto* target = c_.screen_.folder();
  if (!c_.active_ || target == nullptr || !target->needs_split) return;
  const auto& jobs = c_.queue_->jobs();
  const auto job = std::ranges::find_if(jobs, [&](const ShareJob& j) {
    // The ids are optional, and two empty optionals compare equal. Without the test for a value, a
    // target lacking an item id would match a job that lacks one too.
    return (target->item_id && j.item_id == target->item_id) || (target->unit_id && j.unit_id == target->unit_id);
  });
  if (job == jobs.end()) return;
  if (!std::holds_alternative<appshared::sharing::ShareSplitPhase::Ready>(job->split.value) || !job->unit_id) return;
  // `target` points into `screen_`, which is replaced below, so the change is made on a copy.
  // Clearing `needs_split` also keeps the next queue change from loading the same unit again.
  auto next = *target;
  next.unit_id = job->unit_id;
  next.owner = true;
  next.needs_split = false;
  const auto unit = *job->unit_id;
  c_.assign(c_.screen_, Screen{Screen::Folder{std::move(next)}});
  c_.start(c_.load_unit(unit, true));
}

// Logs what happened without any address, only a count or a fixed text. Shared and Ready also
// refresh the unit if the window shows it. `on_job_event` runs last and for every event, whatever
// the window shows.
void ShareJobs::job_event(const ShareJobEvent& event) {
  std::visit(
      [this](const auto& happened) {
        using E = std::decay_t<decltype(happened)>;
        if constexpr (std::is_same_v<E, ShareJobEvent::Shared>) {
          kLog.info("deelopdracht: " + std::to_string(happened.emails.size()) + " gedeeld");
          if (c_.actions_.signal_working_set) c_.actions_.signal_working_set();
          reload_shown_unit(happened.unit_id);
        } else if constexpr (std::is_same_v<E, ShareJobEvent::UnknownContact>) {
          kLog.info("deelopdracht: adres zonder account");
        } else if constexpr (std::is_same_v<E, ShareJobEvent::NeedsConfirmation>) {
          kLog.info("deelopdracht: wacht op bevestiging van een veranderde code");
        } else if constexpr (std::is_same_v<E, ShareJobEvent::Failed>) {
          kLog.info("deelopdracht: gestopt");
        } else if constexpr (std::is_same_v<E, ShareJobEvent::Ready>) {
          kLog.info("deelopdracht: klaargezet");
          reload_shown_unit(happened.unit_id);
        } else {
          kLog.info("deelopdracht: de map bestaat niet meer, niets gedeeld");
        }
      },
      event.value);
  if (c_.actions_.on_job_event) c_.actions_.on_job_event(event);
}

// An event for a unit that is not on screen changes nothing here. The unit is loaded as an
// owner's, so its links are refreshed along with its members.
void ShareJobs::reload_shown_unit(const std::string& unit_id) {
  const auto* target = c_.screen_.folder();
  if (!c_.active_ || target == nullptr || target->unit_id != unit_id) return;
  c_.start(c_.load_unit(unit_id, true));
}

// Matches jobs as `jobs_changed` does, by item or by unit, but returns all of them, because one
// folder can have several jobs. Any other screen gives an empty list.
std::vector<ShareJob> ShareJobs::jobs_for_screen() const {
  const auto* target = c_.screen().folder();
  if (target == nullptr) return {};
  std::vector<ShareJob> shown;
  for (const auto& job : job_list()) {
    if ((target->item_id && job.item_id == target->item_id) || (target->unit_id && job.unit_id == target->unit_id)) {
      shown.push_back(job);
    }
  }
  return shown;
}

ShareJobTarget ShareJobs::job_target(const FolderTarget& target) const {
  return ShareJobTarget{target.item_id, target.parent_id, c_.name_, target.unit_id, target.needs_split};
}

// Returns true only when the request is accepted and the window is going to close. Addresses that
// are already members are handed along so the submit can take them into account. Someone who is
// not the owner is refused without a message.
bool ShareJobs::submit(const std::string& text, ShareJobRole role) {
  const auto* shown = c_.screen_.folder();
  if (shown == nullptr || !shown->owner) return false;
  // Copied because `target` is still needed after the submit, and a change in the queue can
  // replace the screen through `jobs_changed`.
  const auto target = *shown;
  const auto outcome = ShareSubmit::submit(text, role, job_target(target),
                                           appshared::sharing::already_member_emails(c_.members_), *c_.queue_);
  if (std::holds_alternative<ShareSubmitOutcome::Queued>(outcome.value)) {
    // The job now follows the split, so the item's older watch is dismissed before the queue
    // starts.
    adopt_watch(target);
    run_jobs();
  }
  // `closer_` decides from the outcome whether the window stays, and gets the closing steps as a
  // callback. The `reset` in it raises the generation, so loads still under way for this window
  // are dropped.
  const auto after = c_.closer_.after(outcome, [this] {
    if (c_.actions_.close_main) c_.actions_.close_main();
    c_.assign(c_.active_, false);
    c_.reset();
  });
  if (const auto* stay = std::get_if<ShareWindowAfterSubmit::StayOpen>(&after.value)) {
    c_.assign(c_.message_, stay->message);
    return false;
  }
  c_.assign(c_.message_, std::nullopt);
  c_.assign(c_.confirmation_, std::get<ShareWindowAfterSubmit::Close>(after.value).confirmation);
  kLog.info("deelvenster: vastgelegd, gaat vanzelf dicht");
  return true;
}

// Queues only the split, without recipients, for a folder that must be a unit before it can have a
// link. The window stays open with the queue's message; when the job becomes Ready, `jobs_changed`
// turns the screen into the unit. A folder that needs no split is left alone.
void ShareJobs::prepare_for_link() {
  const auto* shown = c_.screen_.folder();
  if (shown == nullptr || !shown->owner || !shown->needs_split) return;
  const auto target = *shown;
  const auto outcome = ShareSubmit::prepare_for_link(job_target(target), *c_.queue_);
  if (const auto* rejected = std::get_if<ShareSubmitOutcome::Rejected>(&outcome.value)) {
    c_.assign(c_.message_, rejected->message);
    return;
  }
  c_.assign(c_.message_, std::get<ShareSubmitOutcome::Queued>(outcome.value).message);
  adopt_watch(target);
  run_jobs();
}

// The queue compares by fingerprint, so the user confirms the code they saw and not whichever is
// current. If it refuses, nothing is run and the message asks for another look.
void ShareJobs::confirm_key(const std::string& job_id, const std::string& email,
                                  const std::string& fingerprint) {
  if (c_.queue_->confirm_key(job_id, email, fingerprint)) {
    run_jobs();
    return;
  }
  c_.assign(c_.message_, std::string(ShareControllerTexts::kKeyChangedAgain));
}

void ShareJobs::retry_recipient(const std::string& job_id, const std::string& email) {
  c_.queue_->retry(job_id, email);
  run_jobs();
}

void ShareJobs::dismiss_recipient(const std::string& job_id, const std::string& email) {
  c_.queue_->dismiss(job_id, email);
}

// ---- links and stopping sharing

std::int64_t expiry_ms(int days, std::chrono::system_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  return static_cast<std::int64_t>((seconds + static_cast<double>(days) * 86400.0) * 1000.0);
}

void ShareLinks::create_link(const std::string& folder_id, const std::optional<std::string>& node_id,
                                  const std::optional<std::string>& password, std::optional<int> days) {
  if (!c_.core_ || c_.working_) return;
  // Checked before `working_` is set, so a password that is too short leaves the window ready for
  // another try.
  if (password && !appshared::sharing::LinkRules::password_ok(*password)) {
    c_.assign(c_.message_, ShareControllerTexts::short_password());
    return;
  }
  c_.assign(c_.working_, true);
  c_.assign(c_.message_, std::nullopt);
  std::optional<std::int64_t> expires;
  // Without `days` the expiry stays empty and is passed to the core that way. It is computed once
  // here, so waiting on a busy core does not move it.
  if (days) expires = expiry_ms(*days, c_.clock_.wall_now());
  c_.start(do_create_link(folder_id, node_id, password, expires, c_.generation_));
}

platform::loop::Task<void> ShareLinks::do_create_link(std::string folder_id, std::optional<std::string> node_id,
                                                           std::optional<std::string> password,
                                                           std::optional<std::int64_t> expires_at_ms,
                                                           std::uint64_t generation) {
  auto core = c_.core_;
  const bool with_password = password.has_value();
  // The password travels to the core in wiping storage only.
  auto secret = std::make_shared<std::optional<kern::records::SecretText>>();
  if (password) {
    secret->emplace(kern::records::SecretText::from_text(*password));
    std::fill(password->begin(), password->end(), '\0');
  }
  auto making = c_.calls_.retrying_busy<kern::records::CoreLink>([core, folder_id, node_id, secret, expires_at_ms] {
    // The lambda can run more than once while the core is busy, so each attempt sends its own
    // clone and leaves the shared secret in place for the next.
    std::optional<kern::records::SecretText> sent;
    if (*secret) sent = (*secret)->clone();
    return core->link_create(folder_id, node_id, sent, expires_at_ms);
  });
  auto made = co_await making;
  // The link may well have been made, but the window has moved on and its text is not shown.
  // `working_` is left alone on purpose: `reset` already cleared it, and by now it may belong to
  // work of the new session.
  if (generation != c_.generation_) co_return;
  if (!made) {
    c_.assign(c_.message_, failure_text(made.error()));
    c_.assign(c_.working_, false);
    co_return;
  }
  c_.assign(c_.link_text_, std::move(made->url));
  c_.assign(c_.link_copied_, false);
  c_.assign(c_.message_, std::string(with_password ? ShareControllerTexts::kLinkMadeWithPassword
                                             : ShareControllerTexts::kLinkMade));
  // `working_` stays true during the reload, so no second link can be made or revoked until the
  // list includes this one. The generation is checked again afterwards because the window can be
  // closed during this wait as well.
  auto loading = c_.load_links(folder_id, node_id);
  co_await loading;
  if (generation != c_.generation_) co_return;
  c_.assign(c_.working_, false);
}

void ShareLinks::revoke_link(const std::string& link_id, const std::string& folder_id,
                                  const std::optional<std::string>& node_id) {
  if (!c_.core_ || c_.working_) return;
  c_.assign(c_.working_, true);
  c_.assign(c_.message_, std::nullopt);
  c_.start(do_revoke_link(link_id, folder_id, node_id, c_.generation_));
}

// Works like `do_create_link`: one call, the generation check, a message, then the links again.
// The list is reloaded after a failure too, so the window shows what the core holds now. A failed
// reload keeps the previous list.
platform::loop::Task<void> ShareLinks::do_revoke_link(std::string link_id, std::string folder_id,
                                                           std::optional<std::string> node_id,
                                                           std::uint64_t generation) {
  auto core = c_.core_;
  auto revoking = c_.calls_.retrying_busy<void>([core, link_id] { return core->link_revoke(link_id); });
  auto revoked = co_await revoking;
  if (generation != c_.generation_) co_return;
  if (revoked) {
    c_.assign(c_.link_text_, std::nullopt);
    c_.assign(c_.message_, std::string(ShareControllerTexts::kLinkRevoked));
  } else {
    c_.assign(c_.message_, failure_text(revoked.error()));
  }
  auto loading = c_.load_links(folder_id, node_id);
  co_await loading;
  if (generation != c_.generation_) co_return;
  c_.assign(c_.working_, false);
}

// Needs a member chosen earlier in `pending_revoke_`. The user id is copied into the coroutine,
// since a `reset` may clear that field while the call runs.
void ShareMembers::confirm_revoke(const std::string& folder_id) {
  if (!c_.core_ || !c_.pending_revoke_ || c_.working_) return;
  c_.assign(c_.working_, true);
  c_.assign(c_.message_, std::nullopt);
  c_.start(do_confirm_revoke(folder_id, c_.pending_revoke_->user_id, c_.generation_));
}

platform::loop::Task<void> ShareMembers::do_confirm_revoke(std::string folder_id, std::string user_id,
                                                              std::uint64_t generation) {
  auto core = c_.core_;
  auto stopping =
      c_.calls_.retrying_busy<void>([core, folder_id, user_id] { return core->unshare(folder_id, user_id); });
  auto stopped = co_await stopping;
  // The core's NotMember answer means the person had already left the unit; the user sees this as
  // stopped and not as a failure.
  const bool gone = !stopped && stopped.error().kind() == CoreError::Kind::NotMember;
  // The core is tested again because a `detach` may have come during the wait, and the repair uses
  // the core that is current now.
  if (gone && c_.core_) {
    // Already gone: a quiet repair of the unit's writers and key, whatever it answers. It is done even when the
    // window was reopened meanwhile; only what the window shows is dropped then.
    auto repair_core = c_.core_;
    auto repairing = c_.calls_.retrying_busy<kern::records::CoreRepairReport>([repair_core, folder_id] {
      return repair_core->repair_unit(folder_id);
    });
    auto repaired = co_await repairing;
    (void)repaired;
    if (c_.actions_.request_round) c_.actions_.request_round();
  }
  // Membership changed in the core even if nobody is looking any more, so a round is still
  // requested; only the window's fields are left untouched.
  if (generation != c_.generation_) {
    if (c_.actions_.request_round) c_.actions_.request_round();
    co_return;
  }
  // The choice is cleared whatever the outcome, so after a failure the member must be chosen again
  // before `confirm_revoke` does anything.
  c_.assign(c_.pending_revoke_, std::nullopt);
  if (stopped) {
    c_.assign(c_.message_, std::string(ShareControllerTexts::kStopped) + " " +
                         std::string(appshared::sharing::ShareTexts::kRevoke));
  } else if (gone) {
    c_.assign(c_.message_, std::string(ShareControllerTexts::kStopped));
  } else {
    c_.assign(c_.message_, failure_text(stopped.error()) + std::string(ShareControllerTexts::kStopFailedTail));
  }
  auto loading = c_.load_unit(folder_id, true);
  co_await loading;
  if (generation == c_.generation_) c_.assign(c_.working_, false);
  if (c_.actions_.request_round) c_.actions_.request_round();
}

// Does nothing until a link was made in this session, as `reset` clears the text. The address goes
// to the clipboard as a secret, since whoever holds it may be able to open the link.
void ShareLinks::copy_link(account::Clipboard& clipboard) {
  if (!c_.link_text_) return;
  clipboard.put_secret(c_.link_text_->text());
  c_.assign(c_.link_copied_, true);
}

// ---- split watches

void ShareJobs::adopt_watch(const FolderTarget& target) {
  if (!target.item_id) return;
  if (const auto watch = c_.splits_.of_item(*target.item_id)) c_.splits_.dismiss(*watch);
}

void ShareJobs::retry_split(const SplitWatch& watch) {
  if (!c_.core_) return;
  c_.start(do_retry_split(watch.item_id, c_.generation_));
}

// The generation guards only the failure text. The round is requested after success and failure
// alike, and also when the window has changed, because the cards outside the window depend on the
// outcome too.
platform::loop::Task<void> ShareJobs::do_retry_split(std::string item_id, std::uint64_t generation) {
  auto core = c_.core_;
  auto splitting = c_.calls_.retrying_busy<std::string>([core, item_id] { return core->make_shareable(item_id); });
  auto split = co_await splitting;
  if (!split && generation == c_.generation_) c_.assign(c_.message_, failure_text(split.error()));
  if (c_.actions_.request_round) c_.actions_.request_round();
}

// Moves the shown folder on when a split that was only watched, without a job, is Done. The target
// is fetched anew for each status, since an earlier one may have replaced `screen_`.
void ShareJobs::note_splits(const std::vector<SplitStatus>& statuses) {
  for (const auto& status : statuses) {
    if (!status.state || !std::holds_alternative<CoreSplitState::Done>(status.state->value)) continue;
    const auto* target = c_.screen_.folder();
    if (!c_.active_ || target == nullptr || target->unit_id != status.watch.unit_id) continue;
    if (!target->needs_split) continue;
    const auto& jobs = c_.queue_->jobs();
    // A unit that has a job is left to `jobs_changed`, which makes the same move when the job is
    // Ready; doing it here as well would load the unit twice.
    if (std::ranges::any_of(jobs, [&](const ShareJob& job) { return job.unit_id == status.watch.unit_id; })) continue;
    auto next = *target;
    next.needs_split = false;
    c_.assign(c_.screen_, Screen{Screen::Folder{std::move(next)}});
    c_.splits_.dismiss(status.watch);
    c_.start(c_.load_unit(status.watch.unit_id, true));
  }
}

// Translates the queue's phase, a variant, into the model's plain enum for the cards. Ready is the
// fallback, so a new alternative in the variant would show as Ready until it gets its own branch.
model::ShareSplitPhase split_phase_of(const appshared::sharing::ShareSplitPhase& phase) {
  using Phase = appshared::sharing::ShareSplitPhase;
  return std::visit(
      [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Phase::Needed>) return model::ShareSplitPhase::Needed;
        else if constexpr (std::is_same_v<T, Phase::Running>) return model::ShareSplitPhase::Running;
        else if constexpr (std::is_same_v<T, Phase::Failed>) return model::ShareSplitPhase::Failed;
        else if constexpr (std::is_same_v<T, Phase::Impossible>) return model::ShareSplitPhase::Impossible;
        else return model::ShareSplitPhase::Ready;
      },
      phase.value);
}

// Gives a copy of the first match, so the caller may dismiss it and change the list it came from.
std::optional<SplitWatch> watch_of_unit(const std::vector<SplitWatch>& watches, const std::string& unit_id) {
  for (const auto& watch : watches) {
    if (watch.unit_id == unit_id) return watch;
  }
  return std::nullopt;
}

}  // namespace kestrove::app::sharing

#pragma GCC diagnostic pop
