/*
 * Opens the account's core at start-up, after signing in and after a pause, keeps the windows and
 * settings in step with the result, and stops everything again at the end. launch() first connects
 * the parts through callbacks and then starts open_core(), which state_.opening limits to one
 * attempt at a time and which does nothing once state_.shutting_down is set. A link that arrives
 * before the first decision waits in state_.pending_invitation until settle_core() releases it.
 * Longer actions run as detached coroutines that hold a shared pointer to the coordinator, with
 * work that may block sent to the pool. A password change pairs suspend() with resume(), which
 * share state_.paused_preserved.
 */
#include "shell/coordinator.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "kestrove/appshared/account/home_files.h"
#include "kestrove/appshared/signout/sign_out_mark.h"
#include "kestrove/appshared/texts/user_text.h"
#include "kestrove/platform/log/log.h"
#include "model/texts.h"
#include "settings/always_local.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::shell {

namespace {

using kern::error::CoreError;
using Kind = CoreError::Kind;
namespace signout = appshared::signout;
namespace home_files = appshared::account::home_files;

const platform::log::Log kShellLog("app");
constexpr char kCleanStopNotStored[] = "netjesGestopt bewaren lukte niet";

// The error's case name: no payload text reaches the log.
std::string case_name(const kern::Error& error) {
  // A core error gives the name of its kind; another error gives its description up to the first
  // bracket, so "Io(x)" becomes "Io". Without a bracket find() returns npos and substr() keeps the
  // whole text.
  if (const auto* core = error.core()) return std::string(CoreError::kind_name(core->kind()));
  auto text = error.describe();
  return text.substr(0, text.find('('));
}

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower() is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The parts of an address that may_open_web_address() compares. The authority keeps the port, so
// it serves for the comparison of two addresses; the host is without it and serves only for the
// loopback test.
struct Address {
  std::string scheme;
  std::string authority;  // host and port as written, lower-cased
  std::string host;
};

// Splits "scheme://authority/…"; none for anything else, for a user part and for characters no address holds.
std::optional<Address> split_address(std::string_view text) {
  if (text.empty() || text.size() > 8192) return std::nullopt;
  for (const unsigned char c : text) {
    // Control characters, spaces and bytes outside ASCII end the parse, so a host name with
    // accented letters has to come in its ASCII form. The backslash is refused because browsers
    // read it as a slash, which would end the host at another place than the search below does.
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  }
  const auto colon = text.find("://");
  // Position 0 means an empty scheme. The scheme's own characters are not checked here; the caller
  // compares it with the names it accepts.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  Address address;
  address.scheme = lower(std::string(text.substr(0, colon)));
  const auto rest = text.substr(colon + 3);
  // Without a path, query or fragment this is npos, and the authority is then all that remains.
  const auto end = rest.find_first_of("/?#");
  address.authority = lower(std::string(rest.substr(0, end)));
  // Only the authority is searched for the user part, so an '@' later in the path or query does no
  // harm.
  if (address.authority.empty() || address.authority.find('@') != std::string::npos) return std::nullopt;
  // An IPv6 host holds colons itself, so it is cut at its closing bracket: "[::1]:8080" gives
  // "[::1]", where cutting at the first colon would leave "[". Any other host ends at its first
  // colon: "localhost:8080" gives "localhost".
  if (address.authority.front() == '[') {
    const auto close = address.authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    address.host = address.authority.substr(0, close + 1);
  } else {
    address.host = address.authority.substr(0, address.authority.find(':'));
  }
  if (address.host.empty()) return std::nullopt;
  return address;
}

// Expects the host as split_address() leaves it: lower-cased, without port and with the brackets
// of an IPv6 address. The match is exact, so other spellings of a loopback address do not count.
bool loopback(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

}  // namespace

namespace coordinator_text {
std::string unsent_message(std::uint64_t count) {
  // Verb and noun both change with the number: 1 gives "Er wacht nog 1 wijziging", 3 gives "Er
  // wachten nog 3 wijzigingen". quit() asks for this text only above zero.
  if (count == 1) return "Er wacht nog 1 wijziging";
  return "Er wachten nog " + std::to_string(count) + " wijzigingen";
}
}  // namespace coordinator_text

AppCoordinator::AppCoordinator(CoordinatorParts parts) : parts_(std::move(parts)) {}

// True when `address` has the same authority as `web_access` and uses https, or http on a loopback
// host. The port is compared as written, so an address that spells out its default port differs
// from one that omits it. Only the scheme of `address` is judged; passing the same address twice
// therefore tests whether it parses and has an acceptable scheme.
bool may_open_web_address(std::string_view address, std::string_view web_access) {
  const auto opened = split_address(address);
  const auto allowed = split_address(web_access);
  if (!opened || !allowed) return false;
  const bool scheme_ok = opened->scheme == "https" || (opened->scheme == "http" && loopback(opened->host));
  return scheme_ok && opened->authority == allowed->authority;
}

// Asks the container again at each call and keeps nothing, so callers must be ready for none
// whenever the layout cannot be had.
std::optional<std::filesystem::path> AppCoordinator::home() const {
  auto layout = parts_.container.layout();
  if (!layout) return std::nullopt;
  return layout->home();
}

std::optional<std::string> AppCoordinator::profile_email() const {
  const auto profile_home = home();
  if (!profile_home) return std::nullopt;
  return home_files::profile_email(*profile_home);
}

// -- Start-up.

void AppCoordinator::launch() {
  // A second call does nothing, so the callbacks are connected once. The coordinator must already
  // be owned by a shared_ptr here: shared_from_this() below throws without one, which also rules
  // out a call from the constructor.
  if (launched_) return;
  launched_ = true;
  // The callbacks capture this weak pointer, so the parts that store them do not keep the
  // coordinator alive, and a callback that comes after its end finds nothing to lock.
  const std::weak_ptr<AppCoordinator> weak = weak_from_this();
  auto& notifications = parts_.notifications;
  notifications.set_up();
  notifications.set_callbacks(
      [weak] {
        if (auto self = weak.lock()) self->open_kestrove_folder();
      },
      [weak](const std::string& folder_id, const std::string& name) {
        if (auto self = weak.lock()) {
          self->parts_.share.open(folder_id, name);
          self->parts_.windows.open_main();
        }
      },
      [weak] {
        if (auto self = weak.lock()) self->parts_.sync.notifications_changed();
      });
  parts_.share.set_on_job_event([weak](const appshared::sharing::ShareJobEvent& event) {
    if (auto self = weak.lock()) self->parts_.notifications.note_share_job(event);
  });
  if (parts_.version) notifications.note_launch(*parts_.version);
  parts_.model.set_actions(std::static_pointer_cast<model::AppActions>(shared_from_this()));
  parts_.settings.set_actions(std::static_pointer_cast<settings::SettingsActions>(shared_from_this()));
  // The core is looked up when it is asked for, not now: none is open yet at this point, and a
  // later sign-in brings another one.
  parts_.credentials.set_devices_core([weak]() -> CorePointer {
    if (auto self = weak.lock()) return self->parts_.sync.core();
    return nullptr;
  });
  // The lambda is no coroutine itself but calls a static one that takes the weak pointer by value.
  // The pointer then lives in the coroutine's frame; captures of a coroutine lambda would be gone
  // once the lambda object is.
  parts_.account.set_on_signed_in([weak]() { return AppCoordinator::signed_in_task_of(weak); });
  parts_.account.set_on_signed_up([weak] {
    if (auto self = weak.lock()) self->parts_.windows.signed_up(self->parts_.clock.wall_now());
  });
  parts_.sign_out.set_reopen([weak]() { return AppCoordinator::reopen_task_of(weak); });
  parts_.sign_out.set_on_progress([weak](const std::string& text) {
    if (auto self = weak.lock()) self->parts_.settings.set_sign_out_status(text);
  });
  // A restart for an update waits while a sign-up would be lost by quitting, while a sign-out runs
  // and while the credentials part is working. Without a coordinator there is nothing left to wait
  // for.
  parts_.updates.set_may_restart_now([weak] {
    auto self = weak.lock();
    if (!self) return true;
    if (self->parts_.account.quit_warning()) return false;
    if (self->parts_.settings.signing_out()) return false;
    return !self->parts_.credentials.working();
  });
  parts_.updates.start(nullptr);
  check_other_copies();
  parts_.login_item.apply_default_at_first_start();
  // The clean-stop mark: only a completed stop sets it back to true.
  const auto clean = parts_.defaults.boolean(kCleanStopKey);
  // The old mark is read before it is overwritten below; the other order would make each start
  // look like one after a crash. No mark, as on a first start, counts as no crash; false means the
  // previous run never reached the end of shutdown_task(), and true means it did.
  parts_.sync.set_after_crash(clean ? !*clean : false);
  if (auto stored = parts_.defaults.set(kCleanStopKey, false); !stored) {
    kShellLog.error(kCleanStopNotStored);
  }
  launch_task(shared_from_this()).detach();
}

Task<> AppCoordinator::signed_in_task_of(std::weak_ptr<AppCoordinator> weak) {
  // The mark of an earlier sign-out is cleared before the core opens. Left in place, it would make
  // open_core() finish that sign-out and empty the keychain the user has just signed in with.
  if (auto self = weak.lock()) {
    if (auto layout = self->parts_.container.layout()) signout::clear(layout->group());
  }
  auto self = weak.lock();
  if (!self) co_return;
  auto opening = self->open_core();
  co_await opening;
}

// Opens the core again for the sign-out part. Unlike signed_in_task_of() it leaves the sign-out
// mark alone, so open_core() still finishes a sign-out that was broken off.
Task<> AppCoordinator::reopen_task_of(std::weak_ptr<AppCoordinator> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  auto opening = self->open_core();
  co_await opening;
}

Task<> AppCoordinator::launch_task(std::shared_ptr<AppCoordinator> self) {
  auto opening = self->open_core();
  co_await opening;
}

Task<> AppCoordinator::retry_task(std::shared_ptr<AppCoordinator> self) {
  auto opening = self->open_core();
  co_await opening;
}

// Goes to the login form only from the welcome page, so a login or sign-up the user is already
// busy with is not replaced.
void AppCoordinator::show_account_flow() {
  if (parts_.account.mode() == AccountPort::Mode::Welcome) parts_.account.show_login(std::nullopt);
}

Task<> AppCoordinator::open_core() {
  // A call during another attempt returns at once and does not wait for that attempt, so a caller
  // cannot conclude from the return that a core is open.
  if (state_.opening || state_.shutting_down) co_return;
  // Each way out below has to set this back to false; a path that forgot it would make all later
  // attempts stop at the guard above.
  state_.opening = true;
  auto self = shared_from_this();  // the attempt keeps the coordinator

  // A sign-out that stopped half-way is finished first: the keychain is cleared, then the mark removed.
  if (auto layout = parts_.container.layout()) {
    const auto group = layout->group();
    auto clear = parts_.container.clear_keychain;
    // The worker gets its own copies of the group and the function, so it touches no member of the
    // coordinator from the pool's thread.
    auto finishing = platform::loop::on_worker(parts_.pool, parts_.loop, [group, clear] {
      return signout::finish_if_interrupted(group, clear);
    });
    const auto finish = co_await finishing;
    if (finish == signout::Finish::Finished) kShellLog.info("onaf uitloggen afgemaakt");
    // As long as the keychain could not be emptied, no profile is opened: the app shows itself as
    // signed out with a hint. settle_core() still runs, because this too is a decision and a
    // waiting invitation must not be held back by it.
    if (finish == signout::Finish::StillOpen) {
      kShellLog.error("onaf uitloggen: de sleutelhanger kon niet leeg");
      parts_.model.set_phase(model::AppModel::Phase::SignedOut);
      parts_.settings.set_signed_in(false);
      show_account_flow();
      parts_.account.set_hint(std::string(coordinator_text::kSignOutUnfinished));
      parts_.windows.open_main();
      settle_core();
      state_.opening = false;
      co_return;
    }
  }

  std::optional<kern::Error> failure;
  CorePointer core;
  auto layout = parts_.container.layout();
  if (!layout) {
    // A missing layout is treated as a storage error and so ends in the general branch at the
    // bottom, which tries again later.
    failure = kern::Error(CoreError::storage(layout.error().storage_kind()));
  } else {
    auto opening = parts_.container.open_core(*layout);
    auto opened = co_await opening;
    if (opened) {
      core = std::move(*opened);
    } else {
      failure = std::move(opened.error());
    }
  }

  if (core) {
    auto asking = parts_.domain.ensure_once();
    auto state = co_await asking;
    // `tries` counts the calls made, the one above included: with kDomainTries at 3 there are at
    // most three calls with two pauses between them. Any state but OlderExtension ends the loop at
    // once, and the last state is shown whatever it is.
    for (int tries = 1; state == model::DomainState::OlderExtension && tries < kDomainTries; ++tries) {
      auto pause = platform::loop::after(parts_.loop, kDomainPause);
      co_await pause;
      auto again = parts_.domain.ensure_once();
      state = co_await again;
    }
    parts_.model.set_domain(state);
    parts_.model.set_phase(model::AppModel::Phase::Ready);
    // The sync part gets the core before after_open() runs, because refresh_settings() asks it for
    // that core. An invitation that comes during this first wait is still stored, since
    // core_decided is set only afterwards.
    auto starting = parts_.sync.start(core);
    co_await starting;
    after_open();
    settle_core();
    state_.opening = false;
    co_return;
  }

  if (failure->is(Kind::NotLoggedIn)) {
    parts_.model.set_phase(model::AppModel::Phase::SignedOut);
    parts_.settings.set_signed_in(false);
    // Someone still on the welcome page goes straight to the login form when a profile of this
    // device exists. The ownership question is asked only after the profile is known to exist.
    if (parts_.account.mode() == AccountPort::Mode::Welcome && layout) {
      const auto profile_home = layout->home();
      auto ask = parts_.container.profile_is_this_device;
      auto checking = platform::loop::on_worker(parts_.pool, parts_.loop, [profile_home, ask] {
        return home_files::profile_exists(profile_home) && ask(profile_home);
      });
      const bool own_profile = co_await checking;
      // The mode is read again because the user may have left the welcome page while the worker
      // was looking.
      if (own_profile && parts_.account.mode() == AccountPort::Mode::Welcome) {
        parts_.account.show_login(std::nullopt);
      }
    }
    parts_.windows.open_main();
    settle_core();
    state_.opening = false;
    co_return;
  }
  if (failure->is(Kind::WrongKek)) {
    kShellLog.error("motor openen: WrongKek");
    parts_.model.set_phase(model::AppModel::Phase::SignedOut);
    // The profile on this system still names the account: its address fills the login form (with a key that
    // does not open the profile, the login flow finds no trace of a sign-out to take it from).
    if (parts_.account.mode() == AccountPort::Mode::Welcome) parts_.account.show_login(profile_email());
    parts_.windows.open_main();
    settle_core();
    state_.opening = false;
    co_return;
  }
  // Any other failure is taken as passing. Phase and windows stay as they are, settle_core() is
  // not called, so a stored invitation keeps waiting, and `opening` stays true through the pause
  // to keep other attempts out.
  kShellLog.error("motor openen: " + case_name(*failure));
  auto pause = platform::loop::after(parts_.loop, kOpenRetry);
  co_await pause;
  state_.opening = false;
  // The next attempt begins once this one has returned, so its guard lets it through; after the stop began
  // it does nothing.
  parts_.loop.post([self] { self->retry_task(self).detach(); });
}

void AppCoordinator::after_open() {
  if (auto profile_home = home()) {
    auto backfill = parts_.container.backfill_device_mark;
    const auto where = *profile_home;
    // Nobody waits for this work, so it holds copies of the function and the path and does not
    // depend on the coordinator's life.
    parts_.pool.submit([backfill, where] { backfill(where); });
  }
  parts_.notifications.ask_permission_if_needed();
  // The reminder is brought up to date before reminder_due() is read. It opens the main window
  // only on the welcome page, not in the middle of another account step.
  parts_.windows.refresh_reminder(parts_.clock.wall_now());
  if (parts_.windows.reminder_due() && parts_.account.mode() == AccountPort::Mode::Welcome) {
    parts_.windows.open_main();
  }
  parts_.settings.set_signed_in(true);
  parts_.settings.set_sign_out_status(std::nullopt);
  // Emptying the fingerprint is also what makes refresh_settings() read a new one, as it skips the
  // reading while one is present.
  parts_.settings.set_own_fingerprint(std::nullopt);
  parts_.settings.set_email(profile_email());
  // The settings window follows the account now open (another one after a sign-out, the same one after a password
  // change): nothing of the earlier one stays, and an account tab that shows reads the new one's list and code.
  parts_.credentials.clear_devices();
  if (parts_.settings.tab() == settings::SettingsModel::Tab::Account) {
    parts_.credentials.refresh_devices();
    refresh_settings();
  }
}

void AppCoordinator::settle_core() {
  // Set before the stored link is handed on; otherwise open_invitation() would store it again. The
  // exchange empties the field first, so a link is handled once. Later attempts leave core_decided
  // true.
  state_.core_decided = true;
  if (auto waiting = std::exchange(state_.pending_invitation, std::nullopt)) open_invitation(*waiting);
}

void AppCoordinator::open_invitation(const std::string& url) {
  // The link is parsed before anything is stored, so text that is no invitation neither opens a
  // window nor replaces a link already waiting.
  const auto link = parts_.links.from_url(url);
  if (!link) return;
  if (!state_.core_decided) {
    // There is room for one link: a second one before the decision replaces the first.
    state_.pending_invitation = url;
    return;
  }
  parts_.windows.open_main();
  // With an account open and no account step under way the invitation has no use, and the user is
  // told so. In all other cases the account flow takes the link.
  if (parts_.model.phase() == model::AppModel::Phase::Ready &&
      parts_.account.mode() == AccountPort::Mode::Welcome) {
    parts_.model.set_feedback(std::string(coordinator_text::kInvitationUnused));
    return;
  }
  parts_.account.receive_link(*link);
}

void AppCoordinator::check_other_copies() {
  namespace copies = settings::other_copies;
  const auto found = copies::find(parts_.own_program, parts_.copies);
  if (!found.empty()) kShellLog.info("andere kopie van Kestrove: " + std::to_string(found.size()));
  std::vector<std::filesystem::path> paths;
  for (const auto& copy : found) paths.push_back(copy.path);
  parts_.model.set_other_copies(std::move(paths));
  // A warning about the place this program itself runs from goes before the text about the copies
  // found; only one of the two is shown.
  auto warning = copies::own_place_warning(parts_.own_program, parts_.copies);
  parts_.model.set_copy_warning(warning ? std::move(warning) : copies::text(found));
}

void AppCoordinator::reveal_other_copies() {
  if (!parts_.model.other_copies().empty()) parts_.desktop.show_in_file_manager(parts_.model.other_copies());
}

// -- Stop and quit.

void AppCoordinator::shutdown(std::function<void()> completion) {
  // The completion is queued before the guard, so a second caller during the stop shares the one
  // that is already running.
  shutdown_waiters_.push_back(std::move(completion));
  if (state_.shutting_down) return;
  state_.shutting_down = true;
  shutdown_task(shared_from_this()).detach();
}

Task<> AppCoordinator::shutdown_task(std::shared_ptr<AppCoordinator> self) {
  auto stopping = self->parts_.sync.stop(kStopTimeout, true);
  co_await stopping;
  // Written only after the stop has returned. A process that ends earlier leaves the false from
  // launch() in place, and the next start reports a crash.
  if (auto stored = self->parts_.defaults.set(kCleanStopKey, true); !stored) {
    kShellLog.error(kCleanStopNotStored);
  }
  // The list is taken out before the loop, because a completion may call shutdown() again, and
  // adding to the vector being walked would invalidate its iterators.
  auto waiters = std::exchange(self->shutdown_waiters_, {});
  for (auto& waiter : waiters) {
    if (waiter) waiter();
  }
  // A call that arrived while the waiters ran is answered too.
  while (!self->shutdown_waiters_.empty()) {
    auto late = std::exchange(self->shutdown_waiters_, {});
    for (auto& waiter : late) {
      if (waiter) waiter();
    }
  }
}

void AppCoordinator::quit() {
  using namespace coordinator_text;
  // The two questions stand apart, so a user with an unfinished sign-up and unsent changes answers
  // both. Nothing has been stopped before terminate(), so choosing to keep running leaves
  // everything as it was.
  if (auto warning = parts_.account.quit_warning()) {
    if (!parts_.desktop.ask(std::string(kQuitSignUp), *warning, std::string(kKeepRunning), std::string(kQuitAnyway))) {
      return;
    }
  }
  if (const auto unsent = parts_.model.unsent(); unsent > 0) {
    if (!parts_.desktop.ask(unsent_message(unsent), std::string(kUnsentDetail), std::string(kKeepRunning),
                            std::string(kQuitAnyway))) {
      return;
    }
  }
  parts_.desktop.terminate();
}

// -- Sign-out.

void AppCoordinator::sign_out() {
  // Refused while another sign-out or the credentials part is busy, and without an open account.
  // signing_out is raised before the task starts, so a second click is caught here; the task
  // lowers it once the sign-out has returned.
  if (parts_.settings.signing_out() || parts_.credentials.working() ||
      parts_.model.phase() != model::AppModel::Phase::Ready) {
    return;
  }
  parts_.settings.set_signing_out(true);
  parts_.settings.set_sign_out_status(std::nullopt);
  sign_out_task(shared_from_this()).detach();
}

Task<> AppCoordinator::sign_out_task(std::shared_ptr<AppCoordinator> self) {
  auto running = self->parts_.sign_out.sign_out();
  auto outcome = co_await running;
  // No sign-out here runs without asking the user: there is no automatic answer, so the folders are shown.
  self->parts_.settings.set_signing_out(false);
  if (!outcome) co_return;
  const auto text = signout::sign_out_text::result(*outcome);
  self->parts_.settings.set_sign_out_status(text);
  // A broken-off sign-out shows only its text and the folder with the preserved files. The
  // account's data stays on screen, as the clearing below belongs to a completed sign-out.
  if (const auto* interrupted = std::get_if<signout::SignOutOutcome::Interrupted>(&outcome->value)) {
    self->parts_.desktop.show_in_file_manager({interrupted->preserved});
    co_return;
  }
  if (const auto* done = std::get_if<signout::SignOutOutcome::SignedOut>(&outcome->value)) {
    auto& p = self->parts_;
    // Everything that belonged to the account leaves the windows before the login form appears, so
    // the next account does not see the previous one's names, jobs or devices. The result goes to
    // the login form as well as to the settings.
    p.model.reset_after_sign_out();
    p.share.clear_jobs();
    p.settings.set_signed_in(false);
    p.settings.set_email(std::nullopt);
    p.settings.set_own_fingerprint(std::nullopt);
    p.settings.set_always_local({});
    p.credentials.clear_devices();
    p.windows.close_reminder();
    p.account.show_login(std::nullopt);
    p.account.set_hint(text);
    p.windows.open_main();
    // Both places are optional; they are gathered first so that the file manager is asked once,
    // and not at all when neither exists.
    std::vector<std::filesystem::path> shown;
    if (done->preserved) shown.push_back(*done->preserved);
    if (done->copies) shown.push_back(*done->copies);
    if (!shown.empty()) p.desktop.show_in_file_manager(shown);
  }
}

// -- Stopping one change.

void AppCoordinator::stop_sending(const model::StopChoice& choice) {
  stop_sending_task(shared_from_this(), choice).detach();
}

// `choice` is taken by value: the caller's object may be gone by the time the wait ends, while
// `name` and the visitor below still refer to it.
Task<> AppCoordinator::stop_sending_task(std::shared_ptr<AppCoordinator> self, model::StopChoice choice) {
  auto stopping = self->parts_.sync.stop_sending(choice);
  const auto outcome = co_await stopping;
  auto& model = self->parts_.model;
  const auto& name = choice.name;
  using Outcome = appshared::signout::StopOutcome;
  // Each outcome gets its own message, and files that were saved are also shown or offered for
  // moving. The last branch has no type test: a new alternative in StopOutcome would compile and
  // silently get its text, so add a branch for it here.
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Outcome::Saved>) {
          self->saved_copy(choice, value.copy);
        } else if constexpr (std::is_same_v<T, Outcome::SavedButStillSending>) {
          model.set_feedback("Een kopie van " + name +
                             " staat in de map Bewaard van Kestrove, maar stoppen lukte nog niet; het versturen loopt "
                             "nog. Probeer het zo nog eens.");
          self->parts_.desktop.show_in_file_manager({value.copy});
        } else if constexpr (std::is_same_v<T, Outcome::Failed>) {
          // Busy is expected to pass, so the user is asked to try again; other errors carry their
          // own explanation.
          if (value.error.kind() == Kind::Busy) {
            model.set_feedback("Kestrove is nog even bezig met dit bestand. Probeer het zo nog eens.");
          } else {
            model.set_feedback("Het bewaren lukte niet, dus het versturen loopt nog. " +
                               appshared::texts::user_text(value.error));
          }
        } else if constexpr (std::is_same_v<T, Outcome::Changed>) {
          model.set_feedback("Dit is intussen veranderd; er is niets gestopt. Kijk nog eens naar het overzicht.");
        } else if constexpr (std::is_same_v<T, Outcome::Stopped>) {
          model.set_feedback("Gestopt. Er ging geen bestand verloren.");
        } else if constexpr (std::is_same_v<T, Outcome::StoppedWithoutCopy>) {
          model.set_feedback("Gestopt. Kestrove had van " + name +
                             " al geen kopie meer, dus er is niets bewaard. Heb je het bestand nog ergens anders, zet "
                             "het dan opnieuw in je Kestrove-map.");
        } else {
          model.set_feedback("Gestopt. " + std::string(appshared::signout::stop_sending_text::kInSource));
        }
      },
      outcome.value);
}

void AppCoordinator::saved_copy(const model::StopChoice& choice, const std::filesystem::path& copy) {
  const auto& name = choice.name;
  // The copy already stands in the Bewaard folder when this question is asked, so cancelling loses
  // nothing: it stays there and the message says so.
  const auto chosen = parts_.desktop.choose_save_place(
      "Waar wil je " + name + " bewaren? Kies je niets, dan blijft het in de map Bewaard van Kestrove.",
      copy.filename().string());
  if (!chosen) {
    parts_.model.set_feedback(model::texts::kSendingStopped + name + model::texts::kKeptInSaved);
    return;
  }
  // rename() replaces a file already at the chosen place; across file systems the copy is copied, then removed.
  std::error_code error;
  std::filesystem::rename(copy, *chosen, error);
  if (error == std::errc::cross_device_link) {
    error.clear();
    std::filesystem::copy_file(copy, *chosen, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) std::filesystem::remove(copy, error);
    error.clear();
  }
  if (error) {
    parts_.model.set_feedback("Het versturen is gestopt. Verplaatsen lukte niet, dus " + name +
                              model::texts::kKeptInSaved);
    return;
  }
  parts_.model.set_feedback(model::texts::kSendingStopped + name + " staat op de plek die je koos.");
  parts_.desktop.show_in_file_manager({*chosen});
}

// -- The folder, the web and the website.

void AppCoordinator::open_kestrove_folder() { open_folder_task(shared_from_this()).detach(); }

Task<> AppCoordinator::open_folder_task(std::shared_ptr<AppCoordinator> self) {
  auto opening = self->parts_.domain.open_root();
  const bool opened = co_await opening;
  if (!opened) self->parts_.model.set_feedback(std::string(coordinator_text::kFolderNotThere));
}

void AppCoordinator::reveal(const std::string& item_id) { reveal_task(shared_from_this(), item_id).detach(); }

// The id is a value in the coroutine's frame, since the string behind reveal()'s reference need
// not outlive that call. What the look-up returns is not used.
Task<> AppCoordinator::reveal_task(std::shared_ptr<AppCoordinator> self, std::string item_id) {
  auto revealing = self->parts_.domain.reveal(std::move(item_id));
  co_await revealing;
}

void AppCoordinator::open_web_access() { web_access_task(shared_from_this()).detach(); }

Task<> AppCoordinator::web_access_task(std::shared_ptr<AppCoordinator> self) {
  auto& p = self->parts_;
  const auto profile_home = self->home();
  HandOver answer;
  // `answer` has three states: none, an address, or an error. Without a profile it stays none and
  // takes the same path as a hand-over that gave no answer.
  if (profile_home) {
    auto hand_over = p.container.hand_over;
    auto where = *profile_home;
    auto web = p.web_access;
    auto handing = platform::loop::on_worker(p.pool, p.loop, [hand_over, where, web] { return hand_over(where, web); });
    answer = co_await handing;
  }
  const auto unavailable = appshared::texts::user_text(CoreError::of(Kind::WebUnavailable));
  // Nothing on this desktop opened the address: the same line as when the hand-over could not be made.
  std::weak_ptr<AppCoordinator> weak = self;
  auto not_opened = [weak, unavailable] {
    if (auto coordinator = weak.lock()) coordinator->parts_.model.set_feedback(unavailable);
  };
  if (!answer) {
    // Without a hand-over the configured address is opened as it is. Compared with itself its
    // authority matches, so this tests its form and scheme.
    if (may_open_web_address(p.web_access, p.web_access)) {
      p.desktop.open_url(p.web_access, false, not_opened);
    } else {
      p.model.set_feedback(unavailable);
    }
    co_return;
  }
  if (*answer) {
    // The server's answer chooses what is opened: only an address of the web application itself.
    if (may_open_web_address((*answer)->text(), p.web_access)) {
      p.desktop.open_url((*answer)->text(), true, not_opened);
    } else {
      kShellLog.info("webtoegang doorgeven: adres geweigerd");
      p.model.set_feedback(unavailable);
    }
    co_return;
  }
  const auto& error = answer->error();
  // Web access that is switched off has a text of its own and is not logged. The remaining errors
  // show the general message, and only the name of their kind goes to the log.
  if (error.kind() == Kind::WebAccessOff) {
    p.model.set_feedback(appshared::texts::user_text(error));
    co_return;
  }
  kShellLog.info("webtoegang doorgeven: " + std::string(CoreError::kind_name(error.kind())));
  p.model.set_feedback(unavailable);
}

void AppCoordinator::open_website() { parts_.desktop.open_url(parts_.website, false, {}); }

// -- Settings.

void AppCoordinator::refresh_settings() {
  auto& s = parts_.settings;
  const bool ready = parts_.model.phase() == model::AppModel::Phase::Ready;
  s.set_signed_in(ready);
  s.set_email(profile_email());
  const auto core = parts_.sync.core();
  // Read only for the tab that shows it and only while it is missing, so repeated refreshes do not
  // repeat the work. The task receives the core as a shared pointer, which keeps it alive while
  // the worker uses it.
  if (core && s.tab() == settings::SettingsModel::Tab::Account && !s.own_fingerprint()) {
    fingerprint_task(shared_from_this(), core).detach();
  }
  if (!ready) s.set_own_fingerprint(std::nullopt);
  // Unlike the fingerprint, this list is collected anew at each refresh of the Space tab, because
  // nothing here checks for an earlier result.
  if (core && s.tab() == settings::SettingsModel::Tab::Space) always_local_task(shared_from_this(), core).detach();
}

Task<> AppCoordinator::fingerprint_task(std::shared_ptr<AppCoordinator> self, CorePointer core) {
  auto reading = platform::loop::on_worker(self->parts_.pool, self->parts_.loop,
                                           [core]() -> std::optional<std::string> {
                                             auto fingerprint = core->own_fingerprint();
                                             // A failed reading becomes none, which leaves the
                                             // field empty, so the next refresh of the account tab
                                             // tries again.
                                             if (!fingerprint) return std::nullopt;
                                             return *fingerprint;
                                           });
  auto fingerprint = co_await reading;
  self->parts_.settings.set_own_fingerprint(std::move(fingerprint));
}

Task<> AppCoordinator::always_local_task(std::shared_ptr<AppCoordinator> self, CorePointer core) {
  auto collecting = platform::loop::on_worker(self->parts_.pool, self->parts_.loop,
                                              [core] { return settings::collect_always_local(*core); });
  auto found = co_await collecting;
  self->parts_.settings.set_always_local(std::move(found.names));
  self->parts_.settings.set_always_local_more(found.more);
}

// -- Password change.

Task<appshared::flows::FlowResult<void>> AppCoordinator::suspend() {
  auto self = shared_from_this();
  // Sync is stopped before the domain is looked up or removed, so the removal does not start while
  // sync is still being asked to stop.
  auto stopping = parts_.sync.stop(kSuspendTimeout, true);
  co_await stopping;
  auto asking = parts_.domain.exists();
  const auto exists = co_await asking;
  // Only a certain "not there" skips the removal. The preserved path is emptied as well, so
  // resume() cannot pick up one from an earlier pause.
  if (exists && !*exists) {
    state_.paused_preserved = std::nullopt;
    co_return appshared::flows::FlowResult<void>{};
  }
  // The domain is there, or the look-up failed: remove it, keeping the files the desktop had downloaded.
  auto removing = parts_.domain.remove_preserving_downloaded();
  auto removed = co_await removing;
  if (!removed) {
    kShellLog.error("wachtwoord wijzigen: map weghalen lukte niet");
    co_return std::unexpected(appshared::flows::FlowError(CoreError::storage("domein")));
  }
  // Remembered for resume(), which tidies the files kept here once the core is open again.
  state_.paused_preserved = *removed;
  co_return appshared::flows::FlowResult<void>{};
}

Task<> AppCoordinator::resume() {
  auto self = shared_from_this();
  // Opening comes first, because tidying the preserved folder needs the new core.
  auto opening = open_core();
  co_await opening;
  // Taken out of the state at once, so a later resume() does not treat the same folder again.
  auto kept = std::exchange(state_.paused_preserved, std::nullopt);
  if (!kept) co_return;
  std::error_code error;
  if (!std::filesystem::exists(*kept, error)) co_return;
  // Starts as the whole folder and is replaced by what tidy() leaves over. Without a core or a
  // layout nothing is tidied, and the user is shown the entire folder.
  std::optional<std::filesystem::path> leftover = *kept;
  const auto core = parts_.sync.core();
  auto layout = parts_.container.layout();
  if (core && layout) {
    auto tidying = parts_.sign_out.tidy(*kept, core, layout->app_temp());
    leftover = co_await tidying;
  }
  // None means that tidying left nothing behind, and the user then gets no hint and no file
  // manager window.
  if (leftover) {
    kShellLog.info("wachtwoord wijzigen: bewaarde map blijft");
    parts_.credentials.set_hint(std::string(appshared::flows::password_change_text::kPreservedLeftover));
    parts_.desktop.show_in_file_manager({*leftover});
  }
}

// -- Forwarded actions.

void AppCoordinator::turn_on_notifications() { parts_.notifications.turn_on(); }
void AppCoordinator::hide_notifications_off_note() {
  // The note is hidden before sync is told, so whatever sync reads in response finds the new
  // state.
  parts_.notifications.hide_off_note();
  parts_.sync.notifications_changed();
}
void AppCoordinator::switch_on_file_manager_link() { parts_.domain.switch_on(); }
void AppCoordinator::bring_main_window_forward() { parts_.windows.open_main(); }
}  // namespace kestrove::app::shell

#pragma GCC diagnostic pop
