// The coordinator over fakes of every port, on a fake loop and clock: the launch order, the opening's branches and
// its retry, early invitation links, the stop, the quit questions, the web hand-over's address rules, sign-out
// outcomes and the password change's suspend and resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kestrove/appshared/signout/sign_out_mark.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/appshared/texts/user_text.h"
#include "shell/coordinator.h"
#include "unscripted_core.h"

namespace kestrove::app::shell {
namespace {

using kern::error::CoreError;
using Kind = CoreError::Kind;
namespace signout = appshared::signout;
using namespace std::chrono_literals;

// Every call of every fake, in order, as one line.
struct Journal {
  // Guards the lines, as the coordinator is given a pool of two workers besides the loop. The
  // fakes share one journal, which is what makes the order between different ports visible.
  std::mutex mutex;
  std::vector<std::string> lines;
  void note(std::string line) {
    std::scoped_lock lock(mutex);
    lines.push_back(std::move(line));
  }
  // Hands out the lines and leaves the journal empty, so a later count() or take() covers only
  // what was noted after this call.
  std::vector<std::string> take() {
    std::scoped_lock lock(mutex);
    return std::exchange(lines, {});
  }
  // Matches whole lines and leaves them in place: "sync.stop 10" would not count a noted
  // "sync.stop 10 release".
  int count(const std::string& line) {
    std::scoped_lock lock(mutex);
    return static_cast<int>(std::ranges::count(lines, line));
  }
};

// A task with nothing to wait for, for overrides that must return a Task but have no work to do.
Task<> done() { co_return; }
template <class T>
Task<T> ready(T value) {
  co_return value;
}

// Plays the part of sync that owns the open core: start() keeps the core it is given, stop() drops
// it, and core() answers with whatever is held at that moment. Tests may also set the core
// directly to skip a launch.
struct FakeSync : SyncPort {
  Journal& j;
  platform::loop::MainLoop& loop;
  CorePointer open;
  // Time on the fake clock that a stop lasts. With 4s a test can look at the state between the
  // start and the end of a stop, and decides itself when it ends by advancing the clock.
  std::chrono::milliseconds stop_takes{0};
  appshared::signout::StopOutcome stop_outcome{appshared::signout::StopOutcome::Stopped{}};
  explicit FakeSync(Journal& journal, platform::loop::MainLoop& l) : j(journal), loop(l) {}
  CorePointer core() override { return open; }
  Task<> start(CorePointer core) override {
    j.note("sync.start");
    open = core;
    return done();
  }
  Task<> stop(std::chrono::seconds timeout, bool release) override {
    // Noted before the wait, so the line marks the start of the stop. A timeout of 10 seconds with
    // release set reads "sync.stop 10 release"; without it the last word is left out.
    j.note("sync.stop " + std::to_string(timeout.count()) + (release ? " release" : ""));
    auto pause = platform::loop::after(loop, stop_takes);
    co_await pause;
    // The core goes only after the pause, so during a slow stop core() still answers the old one.
    open = nullptr;
  }
  void set_after_crash(bool after) override { j.note(std::string("sync.after_crash ") + (after ? "1" : "0")); }
  void notifications_changed() override { j.note("sync.notifications_changed"); }
  // Answers the scripted outcome whatever the choice holds, and leaves no line in the journal.
  Task<appshared::signout::StopOutcome> stop_sending(model::StopChoice) override { return ready(stop_outcome); }
};

struct FakeShare : SharePort {
  Journal& j;
  explicit FakeShare(Journal& journal) : j(journal) {}
  void set_on_job_event(std::function<void(const appshared::sharing::ShareJobEvent&)>) override {
    j.note("share.on_job_event");
  }
  void open(const std::string& id, const std::string& name) override { j.note("share.open " + id + " " + name); }
  void clear_jobs() override { j.note("share.clear_jobs"); }
};

struct FakeWindows : WindowsPort {
  Journal& j;
  bool due = false;
  explicit FakeWindows(Journal& journal) : j(journal) {}
  void open_main() override { j.note("open_main"); }
  void refresh_reminder(Date) override { j.note("reminder.refresh"); }
  bool reminder_due() override { return due; }
  void close_reminder() override { j.note("reminder.close"); }
  void signed_up(Date) override { j.note("reminder.signed_up"); }
};

// Keeps the mode as the real screen would: show_login() moves it to Login, so a later mode() sees
// the form. A test that launches again has to put it back to Welcome itself.
struct FakeAccount : AccountPort {
  Journal& j;
  Mode at = Mode::Welcome;
  std::optional<std::string> hint;
  std::optional<std::string> login_email;
  std::optional<std::string> warning;
  // Kept so that a test can play a finished sign-in by calling it.
  std::function<Task<>()> on_signed_in;
  explicit FakeAccount(Journal& journal) : j(journal) {}
  Mode mode() override { return at; }
  void show_login(std::optional<std::string> email) override {
    j.note("account.show_login");
    login_email = std::move(email);
    at = Mode::Login;
  }
  void set_hint(std::optional<std::string> h) override { hint = std::move(h); }
  void receive_link(const std::string& link) override { j.note("account.receive " + link); }
  std::optional<std::string> quit_warning() override { return warning; }
  void set_on_signed_in(std::function<Task<>()> f) override {
    j.note("account.on_signed_in");
    on_signed_in = std::move(f);
  }
  void set_on_signed_up(std::function<void()>) override { j.note("account.on_signed_up"); }
};

struct FakeCredentials : CredentialsPort {
  Journal& j;
  bool busy = false;
  std::optional<std::string> hint;
  explicit FakeCredentials(Journal& journal) : j(journal) {}
  bool working() override { return busy; }
  void set_hint(std::optional<std::string> h) override { hint = std::move(h); }
  void set_devices_core(std::function<CorePointer()>) override { j.note("devices.core"); }
  void clear_devices() override { j.note("devices.clear"); }
  void refresh_devices() override { j.note("devices.refresh"); }
};

struct FakeSignOut : SignOutPort {
  Journal& j;
  // Empty means the sign-out ended without an outcome; otherwise this is what the coordinator has
  // to act on.
  std::optional<signout::SignOutOutcome> outcome;
  // What tidy() reports as still left over; empty means that nothing remained.
  std::optional<std::filesystem::path> leftover;
  explicit FakeSignOut(Journal& journal) : j(journal) {}
  void set_reopen(std::function<Task<>()>) override { j.note("signout.reopen"); }
  void set_on_progress(std::function<void(const std::string&)>) override { j.note("signout.progress"); }
  Task<std::optional<signout::SignOutOutcome>> sign_out() override {
    j.note("signout.run");
    return ready(outcome);
  }
  Task<std::optional<std::filesystem::path>> tidy(std::filesystem::path folder, CorePointer,
                                                  std::filesystem::path) override {
    j.note("signout.tidy " + folder.filename().string());
    return ready(leftover);
  }
};

struct FakeDomain : DomainPort {
  Journal& j;
  // Answers for successive ensure_once() calls. Empty means Ready each time.
  std::deque<model::DomainState> states;
  // Three answers: true for there, false for gone, and an error text for a look-up that failed.
  std::expected<bool, std::string> present = true;
  std::optional<std::filesystem::path> kept;
  bool root_there = true;
  explicit FakeDomain(Journal& journal) : j(journal) {}
  Task<model::DomainState> ensure_once() override {
    j.note("domain.ensure");
    auto state = model::DomainState::Ready;
    if (!states.empty()) {
      state = states.front();
      // The last state is never taken out, so it repeats: a script of two states A and B answers
      // A, B, B and so on, and a single OlderExtension is answered without end.
      if (states.size() > 1) states.pop_front();
    }
    return ready(state);
  }
  Task<std::expected<bool, std::string>> exists() override { return ready(present); }
  Task<std::expected<std::optional<std::filesystem::path>, std::string>> remove_preserving_downloaded() override {
    j.note("domain.remove downloaded");
    return ready(std::expected<std::optional<std::filesystem::path>, std::string>(kept));
  }
  Task<bool> open_root() override { return ready(root_there); }
  Task<bool> reveal(std::string id) override {
    j.note("domain.reveal " + id);
    return ready(true);
  }
  void switch_on() override { j.note("domain.switch_on"); }
};

struct FakeDesktop : DesktopPort {
  Journal& j;
  std::deque<bool> answers;  // true: the second button
  std::optional<std::filesystem::path> save_place;
  explicit FakeDesktop(Journal& journal) : j(journal) {}
  bool ask(const std::string& message, const std::string& detail, const std::string& first,
           const std::string& second) override {
    j.note("ask " + message + " | " + detail + " | " + first + " | " + second);
    // With no answer scripted the first button is taken, which is "keep running" in the quit
    // questions. A script that is too short therefore shows up as a missing "terminate".
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::optional<std::filesystem::path> choose_save_place(const std::string&, const std::string& name) override {
    j.note("save " + name);
    return save_place;
  }
  bool browser = true;  // false: nothing on the desktop opens an address
  void open_url(std::string_view url, bool secret, std::function<void()> failed) override {
    // The suffix " portal" stands for the secret flag, so the expected lines also check which
    // addresses are opened as secret.
    j.note("open_url " + std::string(url) + (secret ? " portal" : ""));
    // The failure callback runs inside this call, before open_url() returns.
    if (!browser && failed) failed();
  }
  void show_in_file_manager(const std::vector<std::filesystem::path>& paths) override {
    std::string line = "show";
    // Only the last part of each path is noted, so the random place of the temporary folder stays
    // out of the expected lines.
    for (const auto& path : paths) line += " " + path.filename().string();
    j.note(line);
  }
  void terminate() override { j.note("terminate"); }
};

struct FakeNotifications : NotificationsPort {
  Journal& j;
  explicit FakeNotifications(Journal& journal) : j(journal) {}
  void set_up() override { j.note("notifications.set_up"); }
  void set_callbacks(std::function<void()>, std::function<void(const std::string&, const std::string&)>,
                     std::function<void()>) override {
    j.note("notifications.callbacks");
  }
  void note_share_job(const appshared::sharing::ShareJobEvent&) override { j.note("notifications.share_job"); }
  void note_launch(const std::string& version) override { j.note("notifications.launch " + version); }
  void ask_permission_if_needed() override { j.note("notifications.ask"); }
  void turn_on() override { j.note("notifications.turn_on"); }
  void hide_off_note() override { j.note("notifications.hide"); }
};

// Switching on is noted and succeeds, yet enabled() goes on answering false, so each launch finds
// the login item off.
struct NoStart : settings::StartAtLogin {
  Journal& j;
  explicit NoStart(Journal& journal) : j(journal) {}
  bool enabled() const override { return false; }
  platform::files::FileResult<void> switch_on() override {
    j.note("login_item.on");
    return {};
  }
  platform::files::FileResult<void> switch_off() override { return {}; }
};

// Answers fixed values instead of looking at the disk or at running programs, so the machine the
// tests run on has no influence on the outcome.
struct NoCopies : settings::other_copies::CopySource {
  std::vector<std::filesystem::path> installed() const override { return {}; }
  std::vector<std::filesystem::path> running() const override { return {}; }
  std::filesystem::path resolved(const std::filesystem::path& path) const override { return path; }
  bool exists(const std::filesystem::path&) const override { return true; }
  std::optional<bool> read_only(const std::filesystem::path&) const override { return false; }
  std::string home() const override { return "/home/ada"; }
};

using FakeCore = testing::UnscriptedCore;

// A core that answers the settings window's two reads and counts them.
struct SettingsCore final : testing::UnscriptedCore {
  // Mutable because the overrides that count are const, and atomic because a read may happen on a
  // worker while the test compares the number.
  mutable std::atomic<int> fingerprints{0};
  mutable std::atomic<int> roots{0};
  std::string code = "AB12 CD34";
  kern::Result<std::string> own_fingerprint() const override {
    ++fingerprints;
    return code;
  }
  kern::Result<std::optional<kern::records::CoreItem>> root_item() const override {
    ++roots;
    // An empty optional is a successful answer without an item. The test that uses it looks only
    // at how often it was asked.
    return std::optional<kern::records::CoreItem>();
  }
};

// Members are built in the order they stand here and destroyed in reverse, so the clock comes
// before the loop and the settings file before what uses it, and the coordinator comes last.
// Fakes, models and settings live for a whole test while make() replaces the coordinator, so a
// test can launch several times and see what an earlier run left behind.
class CoordinatorTest : public ::testing::Test {
 protected:
  test::TempDir temp{"coordinator"};
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  platform::loop::WorkerPool pool{2};
  Journal j;
  model::AppModel model;
  settings::SettingsModel settings_model;
  platform::settings::SettingsFile defaults{temp / "instellingen.json"};
  NoStart start_at_login{j};
  settings::LoginItem login_item{start_at_login, defaults};
  settings::UpdateController updates{loop, defaults};
  FakeSync sync{j, loop};
  FakeShare share{j};
  FakeWindows windows{j};
  FakeAccount account{j};
  FakeCredentials credentials{j};
  FakeSignOut sign_out{j};
  FakeDomain domain{j};
  FakeDesktop desktop{j};
  FakeNotifications notifications{j};
  NoCopies copies;
  // The fixture does not create this folder; a test that needs it or a profile in it does so
  // itself.
  std::filesystem::path group = temp / "container";
  // What each opening of the core answers, in turn (the last one repeats).
  std::deque<kern::Result<CorePointer>> openings;
  // Counted apart from the journal, because take() empties the journal while a test may need the
  // total over its whole run.
  std::atomic<int> attempts{0};
  bool keychain_clears = true;
  bool own_profile = false;
  // Two layers: empty outside means there is no hand-over, an error inside is a refusal with its
  // reason, and a value is the address to open.
  std::optional<std::expected<std::string, CoreError>> hand_over;
  std::shared_ptr<AppCoordinator> coordinator;

  // Takes the result by value so that it is copied into the coroutine's own frame; the caller
  // passes a local that is gone once the caller returns.
  static Task<kern::Result<CorePointer>> answer(kern::Result<CorePointer> result) { co_return result; }

  // Hands out references to the fixture's members and callbacks that capture this, so a
  // coordinator made from it must not outlive the fixture.
  CoordinatorParts parts() {
    return CoordinatorParts{
        .loop = loop, .pool = pool, .clock = clock, .model = model, .settings = settings_model,
        .login_item = login_item, .updates = updates, .defaults = defaults, .sync = sync, .share = share,
        .windows = windows, .account = account, .credentials = credentials, .sign_out = sign_out,
        .domain = domain, .desktop = desktop, .notifications = notifications, .copies = copies,
        .own_program = "/usr/bin/kestrove", .version = "1.2.0",
        .links = appshared::links::InvitationLinks("kestrove.nl"),
        .website = "https://kestrove.nl", .web_access = "https://web.kestrove.nl",
        .container = {
        .layout = [this]() -> appshared::SharedResult<appshared::container::PathLayout> {
          return appshared::container::PathLayout(group);
        },
        .clear_keychain = [this] { j.note("keychain.clear"); return keychain_clears; },
        .open_core = [this](appshared::container::PathLayout) {
          ++attempts;
          j.note("core.open");
          // Without a script each opening succeeds with a new core that has no answers of its own.
          auto next = openings.empty() ? kern::Result<CorePointer>(std::make_shared<FakeCore>()) : openings.front();
          // As with the domain's states, the last entry stays: Storage followed by Offline gives
          // Storage once and Offline from the second attempt on.
          if (openings.size() > 1) openings.pop_front();
          return answer(next);
        },
        .profile_is_this_device = [this](const std::filesystem::path&) { return own_profile; },
        .backfill_device_mark = [](const std::filesystem::path&) {},
        .hand_over = [this](const std::filesystem::path&, const std::string&) -> HandOver {
          // Turns the two layers of the script into the three answers the coordinator can get:
          // nothing, an error, or the address in a secret buffer.
          if (!hand_over) return std::nullopt;
          if (!*hand_over) return std::unexpected(hand_over->error());
          return core::SecretBuffer::from_text(**hand_over);
        },
        },
    };
  }

  // The new coordinator is built before the old one is let go, as the right-hand side is evaluated
  // first. Everything the old one changed in the models and the settings file is still there.
  void make() { coordinator = std::make_shared<AppCoordinator>(parts()); }
  void launch() {
    make();
    coordinator->launch();
  }
  // Turns the loop until the condition holds, with a limit of 10 seconds, and tells whether it
  // did. Where a caller ignores the answer, the expectations after it have to catch the failure.
  bool settle(const std::function<bool()>& until) { return loop.run_until(until, 10s); }
  // A fatal assertion returns only from this helper, not from the test that called it, so the
  // test's next lines still run after a failure.
  void decided() { ASSERT_TRUE(settle([this] { return coordinator->state().core_decided; })); }
  // Writes only the address, the one field these tests read back. The temporary stream closes at
  // the end of its statement, so the file is complete when this returns.
  void write_profile() {
    std::filesystem::create_directories(group / "Library/Application Support/Kestrove");
    std::ofstream(group / "Library/Application Support/Kestrove/profiel.json") << R"({"email":"ada@example.nl"})";
  }
  // An opening that fails with this kind, ready to be put in openings.
  static kern::Result<CorePointer> refused(Kind kind) { return std::unexpected(kern::Error(CoreError::of(kind))); }
};

TEST_F(CoordinatorTest, LaunchWiresEverythingInOrderThenOpensTheCore) {
  launch();
  decided();
  // The full list in its exact order. The callbacks are all set before "core.open", so nothing the
  // opening causes can find them missing; sync starts only after the domain was ensured. A step
  // added to the launch has to be given its place here.
  const std::vector<std::string> expected = {
      "notifications.set_up", "notifications.callbacks", "share.on_job_event", "notifications.launch 1.2.0",
      "devices.core", "account.on_signed_in", "account.on_signed_up", "signout.reopen", "signout.progress",
      "login_item.on", "sync.after_crash 0", "core.open", "domain.ensure", "sync.start", "notifications.ask",
      "reminder.refresh", "devices.clear"};
  EXPECT_EQ(j.take(), expected);
  EXPECT_EQ(model.phase(), model::AppModel::Phase::Ready);
  EXPECT_TRUE(settings_model.signed_in());
  // The cards reach the coordinator through the model, so launching must have put this same object
  // there.
  EXPECT_EQ(model.actions().get(), coordinator.get());
  EXPECT_FALSE(coordinator->state().opening);
  // False for as long as the app runs. Only a completed stop makes it true, so a process that is
  // killed leaves false for the next start to find.
  EXPECT_EQ(defaults.boolean(kCleanStopKey), false);
}

TEST_F(CoordinatorTest, CleanStopMarkIsReadAsTheLastStopLeftItAndSetFalse) {
  struct Case {
    std::optional<platform::settings::Value> stored;
    std::string after_crash;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "sync.after_crash 0"},      // first start: no unexpected-stop line
      {true, "sync.after_crash 0"},              // clean stop before
      {false, "sync.after_crash 1"},             // killed before
      {std::string("ja"), "sync.after_crash 0"},  // not a Boolean: as if absent
  };
  for (const auto& c : cases) {
    // The cases share one settings file, and the stop at the end of the previous case left true in
    // it.
    ASSERT_TRUE(defaults.remove(kCleanStopKey));
    if (c.stored) {
      ASSERT_TRUE(defaults.set(kCleanStopKey, *c.stored));
    }
    // Emptied so that the count below covers this case's launch only.
    j.take();
    launch();
    decided();
    EXPECT_EQ(j.count(c.after_crash), 1) << c.after_crash;
    EXPECT_EQ(defaults.boolean(kCleanStopKey), false);
    bool stopped = false;
    // Also needed between cases: each ends in a full stop before the next one builds a new
    // coordinator.
    coordinator->shutdown([&] { stopped = true; });
    ASSERT_TRUE(settle([&] { return stopped; }));
    // Read only after the callback has run, so the mark is already on file when the caller hears
    // that the stop is over.
    EXPECT_EQ(defaults.boolean(kCleanStopKey), true);
  }
}

TEST_F(CoordinatorTest, InterruptedSignOutIsFinishedOrKeepsTheAppSignedOut) {
  // The keychain clears: the mark goes and the core opens.
  std::filesystem::create_directories(group);
  ASSERT_TRUE(signout::set(group));
  launch();
  decided();
  EXPECT_FALSE(signout::is_set(group));
  EXPECT_EQ(j.count("core.open"), 1);
  EXPECT_EQ(model.phase(), model::AppModel::Phase::Ready);

  // It does not: no opening in this start, the login with the hint, the mark kept.
  ASSERT_TRUE(signout::set(group));
  // This second launch meets the same kind of mark, but now the clearing fails.
  keychain_clears = false;
  // Set to true so that the false expected below can only come from this launch.
  settings_model.set_signed_in(true);
  model.set_phase(model::AppModel::Phase::SignedOut);
  account.at = AccountPort::Mode::Welcome;
  // The first launch noted its own "core.open"; without this the zero below would fail.
  j.take();
  launch();
  decided();
  const auto lines = j.take();
  EXPECT_EQ(std::ranges::count(lines, "core.open"), 0);
  EXPECT_EQ(std::ranges::count(lines, "account.show_login"), 1);
  EXPECT_EQ(std::ranges::count(lines, "open_main"), 1);
  EXPECT_EQ(account.hint, std::string(coordinator_text::kSignOutUnfinished));
  EXPECT_FALSE(settings_model.signed_in());
  EXPECT_TRUE(signout::is_set(group));
  // Deciding against an opening must not leave the coordinator busy, although no attempt was made.
  EXPECT_FALSE(coordinator->state().opening);
}

TEST_F(CoordinatorTest, MissingLoginShowsTheLoginOnlyForThisDevicesProfile) {
  struct Case {
    bool profile;
    bool this_device;
    bool login_form;
  };
  // The form needs both a profile on disk and that profile being this device's. With only one of
  // the two the main window opens without it; the other results are the same in the three cases.
  for (const auto& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    // Takes away the profile that an earlier case wrote, since the folder is shared by the cases.
    std::filesystem::remove_all(group);
    if (c.profile) write_profile();
    own_profile = c.this_device;
    account.at = AccountPort::Mode::Welcome;
    settings_model.set_signed_in(true);
    // One refusal is enough, as the last entry repeats.
    openings = {refused(Kind::NotLoggedIn)};
    j.take();
    launch();
    decided();
    const auto lines = j.take();
    EXPECT_EQ(std::ranges::count(lines, "account.show_login"), c.login_form ? 1 : 0) << c.profile << c.this_device;
    EXPECT_EQ(std::ranges::count(lines, "open_main"), 1);
    EXPECT_EQ(model.phase(), model::AppModel::Phase::SignedOut);
    EXPECT_FALSE(settings_model.signed_in());
    // A missing login is a final answer: waiting would not bring it back, so no timer may be left
    // for another attempt.
    EXPECT_EQ(loop.pending_timers(), 0u);  // no retry
  }
}

TEST_F(CoordinatorTest, WrongKeyShowsTheLoginAndLeavesSignedInAlone) {
  std::vector<std::string> logged;
  // The sink is shared by the process and holds a reference to the local list, so it has to be
  // taken off again before this test ends.
  platform::log::set_sink([&](platform::log::Level, std::string_view, std::string_view line) {
    logged.emplace_back(line);
  });
  settings_model.set_signed_in(true);
  openings = {refused(Kind::WrongKek)};
  write_profile();
  launch();
  decided();
  platform::log::set_sink(nullptr);
  EXPECT_EQ(j.count("account.show_login"), 1);
  EXPECT_EQ(account.login_email, "ada@example.nl");  // the form's address, from the profile still here
  EXPECT_EQ(j.count("open_main"), 1);
  // Unlike a missing login, a wrong key leaves this as it was: it was true before the launch and
  // stays true, even though the phase is SignedOut.
  EXPECT_TRUE(settings_model.signed_in());
  EXPECT_EQ(model.phase(), model::AppModel::Phase::SignedOut);
  // The line carries the name of the error's kind, and a decided failure is logged once.
  EXPECT_EQ(std::ranges::count(logged, "motor openen: WrongKek"), 1);
}

TEST_F(CoordinatorTest, OtherFailuresAreRetriedEveryTenSecondsUntilTheStop) {
  std::vector<std::string> logged;
  platform::log::set_sink([&](platform::log::Level, std::string_view, std::string_view line) {
    logged.emplace_back(line);
  });
  // The first attempt fails with Storage and those after it with Offline, so both kinds are seen
  // to be retried.
  openings = {std::unexpected(kern::Error(CoreError::storage("keychain"))), refused(Kind::Offline)};
  launch();
  ASSERT_TRUE(settle([&] { return attempts == 1; }));
  // Each round covers one waiting time of ten seconds: after nine the count must not have moved,
  // after one more it goes up by one. Rounds 2 to 6 bring it to six attempts.
  for (int attempt = 2; attempt <= 6; ++attempt) {
    clock.advance(9s);
    // Lets a timer that is due too soon fire before the count is checked; advancing the clock
    // alone would not show it.
    loop.run_ready();
    EXPECT_EQ(attempts, attempt - 1) << "too early";
    clock.advance(1s);
    ASSERT_TRUE(settle([&] { return attempts == attempt; }));
  }
  // While attempts go on nothing has been decided, so neither the main window nor the login form
  // may appear yet.
  EXPECT_FALSE(coordinator->state().core_decided);
  EXPECT_EQ(model.phase(), model::AppModel::Phase::SignedOut);
  EXPECT_EQ(j.count("open_main"), 0);
  // A sign-in while an attempt waits does not start a second one.
  auto signed_in = account.on_signed_in();
  loop.run_ready();
  // The waiting attempt keeps its place, so the sign-in adds none and the count stays at six.
  EXPECT_EQ(attempts, 6);
  // After the stop began no attempt runs any more.
  bool stopped = false;
  coordinator->shutdown([&] { stopped = true; });
  ASSERT_TRUE(settle([&] { return stopped; }));
  // Six waiting times at once: an attempt still planned would certainly have become due.
  clock.advance(60s);
  loop.run_ready();
  EXPECT_EQ(loop.pending_timers(), 0u);
  EXPECT_FALSE(coordinator->state().opening) << "an attempt started after the stop";
  EXPECT_EQ(attempts, 6);
  platform::log::set_sink(nullptr);
  // Six attempts in all: one Storage and five Offline, each logged once.
  EXPECT_EQ(std::ranges::count(logged, "motor openen: Storage"), 1);
  EXPECT_EQ(std::ranges::count(logged, "motor openen: Offline"), 5);
  // The storage error was made with the text "keychain". The log may name the kind of an error but
  // not the details it carries.
  for (const auto& line : logged) EXPECT_EQ(line.find("keychain"), std::string::npos) << line;
}

TEST_F(CoordinatorTest, OlderExtensionIsAskedTenTimesThreeSecondsApartThenSyncStarts) {
  // A single entry repeats, so the extension stays too old however often it is asked.
  domain.states = {model::DomainState::OlderExtension};
  launch();
  const auto started = clock.continuous_now();
  // The bound of 20 is well above the ten questions expected, so a coordinator that keeps asking
  // fails the test instead of hanging it.
  for (int i = 0; i < 20 && !coordinator->state().core_decided; ++i) {
    // Waits for either a pending timer or the decision. Advancing the clock before the timer
    // exists would lose those three seconds and spoil the total below.
    settle([&] { return loop.pending_timers() > 0 || coordinator->state().core_decided; });
    if (loop.pending_timers() > 0) clock.advance(3s);
  }
  ASSERT_TRUE(coordinator->state().core_decided);
  EXPECT_EQ(j.count("domain.ensure"), 10);
  // The first question comes at once and a pause lies between questions, not after the last: ten
  // questions have nine pauses, and 9 times 3 is 27 seconds.
  EXPECT_EQ(clock.continuous_now() - started, std::chrono::nanoseconds(27s));
  EXPECT_EQ(model.domain(), model::DomainState::OlderExtension);
  // Giving up on the questions does not hold back sync: it starts once, and the model keeps the
  // state that was last answered.
  EXPECT_EQ(j.count("sync.start"), 1);
}

TEST_F(CoordinatorTest, EarlyInvitationLinksKeepTheLastAndOpenItOnce) {
  openings = {refused(Kind::NotLoggedIn)};
  // Built but not launched, so the links below arrive before there is anything to hand them to.
  make();
  coordinator->open_invitation("https://kestrove.nl/uitnodiging#eerste");
  coordinator->open_invitation("kestrove://uitnodiging#tweede");
  coordinator->open_invitation("https://example.org/uitnodiging#geen");  // not a link: ignored
  // Kept exactly as it came in. The second link replaced the first, and the third, on another
  // host, did not replace the second.
  EXPECT_EQ(coordinator->state().pending_invitation, "kestrove://uitnodiging#tweede");
  coordinator->launch();
  decided();
  // The account gets the https form although the link came with the app's own scheme; the part
  // after the # is carried over unchanged.
  EXPECT_EQ(j.count("account.receive https://kestrove.nl/uitnodiging#tweede"), 1);
  EXPECT_EQ(j.count("account.receive https://kestrove.nl/uitnodiging#eerste"), 0);
  // Cleared once handed over, so a later opening cannot deliver the same invitation again.
  EXPECT_FALSE(coordinator->state().pending_invitation);

  // Signed in and at the welcome screen: the link is not used.
  model.set_phase(model::AppModel::Phase::Ready);
  account.at = AccountPort::Mode::Welcome;
  coordinator->open_invitation("KESTROVE://uitnodiging#derde");
  // The feedback shows that the scheme in capitals was recognised: an address that is not an
  // invitation would have been ignored without a word.
  EXPECT_EQ(model.feedback(), std::string(coordinator_text::kInvitationUnused));
  EXPECT_EQ(j.count("account.receive https://kestrove.nl/uitnodiging#derde"), 0);
}

TEST_F(CoordinatorTest, ShutdownTwiceStopsOnceAndAnswersBothInOrder) {
  launch();
  decided();
  // Set after the launch, so that only the stop takes time.
  sync.stop_takes = 4s;
  std::vector<int> answered;
  coordinator->shutdown([&] { answered.push_back(1); });
  coordinator->shutdown([&] { answered.push_back(2); });
  EXPECT_TRUE(coordinator->state().shutting_down);
  // The clock stands still here, so the stop has begun but cannot finish: no caller has been
  // answered, and the mark below is still false.
  loop.run_ready();
  EXPECT_TRUE(answered.empty());
  EXPECT_EQ(defaults.boolean(kCleanStopKey), false);
  clock.advance(4s);
  ASSERT_TRUE(settle([&] { return answered.size() == 2; }));
  // The second call joins the running stop instead of starting one, and the callers are answered
  // in the order in which they asked.
  EXPECT_EQ(answered, (std::vector<int>{1, 2}));
  // One stop for two calls, with ten seconds and the release of the core.
  EXPECT_EQ(j.count("sync.stop 10 release"), 1);
  EXPECT_EQ(defaults.boolean(kCleanStopKey), true);
  // Opening does nothing after the stop.
  const int before = attempts;
  auto again = coordinator->open_core();
  // Done at once, without a turn of the loop: after a stop the opening returns before it starts
  // anything.
  EXPECT_TRUE(again.done());
  EXPECT_FALSE(coordinator->state().opening);
  loop.run_ready();
  EXPECT_EQ(attempts, before);
}

TEST_F(CoordinatorTest, QuitAsksAboutAnUnfinishedSignUpAndUnsentChanges) {
  const std::string keep(coordinator_text::kKeepRunning);
  const std::string anyway(coordinator_text::kQuitAnyway);
  // Built as the fake desktop notes it: message, detail, first button, second button. The warning
  // "niet af" is the detail of the sign-up question.
  const std::string sign_up = "ask Je aanmelding is nog niet klaar | niet af | " + keep + " | " + anyway;
  const std::string detail = std::string(" | ") + std::string(coordinator_text::kUnsentDetail) + " | " + keep + " | " + anyway;
  struct Case {
    std::optional<std::string> warning;
    std::uint64_t unsent;
    std::deque<bool> answers;
    std::vector<std::string> expected;
  };
  // The sign-up question comes first, and a refusal there ends it: the fourth case has a single
  // question. In the fifth the first answer is true and the second false, so both are asked and
  // nothing ends. One unsent change gets the singular text, more get the plural.
  const std::vector<Case> cases = {
      {std::nullopt, 0, {}, {"terminate"}},
      {std::nullopt, 1, {true}, {"ask Er wacht nog 1 wijziging" + detail, "terminate"}},
      {std::nullopt, 3, {false}, {"ask Er wachten nog 3 wijzigingen" + detail}},
      {"niet af", 0, {false}, {sign_up}},
      {"niet af", 2, {true, false}, {sign_up, "ask Er wachten nog 2 wijzigingen" + detail}},
      {"niet af", 2, {true, true}, {sign_up, "ask Er wachten nog 2 wijzigingen" + detail, "terminate"}},
  };
  // Never launched, as quit() needs only the account's warning and the number of unsent changes.
  make();
  for (const auto& c : cases) {
    account.warning = c.warning;
    model.set_unsent(c.unsent);
    desktop.answers = c.answers;
    j.take();
    coordinator->quit();
    // An exact comparison, so a question too many fails as surely as a missing "terminate".
    EXPECT_EQ(j.take(), c.expected);
  }
}

TEST_F(CoordinatorTest, WebAddressesOpenOnlyOnTheWebApplicationsHost) {
  struct Case {
    std::string address;
    std::string web;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"https://web.kestrove.nl/overdracht#geheim", "https://web.kestrove.nl", true},
      {"HTTPS://WEB.kestrove.nl/x", "https://web.kestrove.nl", true},
      {"http://web.kestrove.nl/x", "https://web.kestrove.nl", false},         // plain http off loopback
      {"https://kwaad.example/x", "https://web.kestrove.nl", false},           // another host
      {"https://web.kestrove.nl.kwaad.example/", "https://web.kestrove.nl", false},
      {"https://web.kestrove.nl@kwaad.example/", "https://web.kestrove.nl", false},  // a user part
      {"https://web.kestrove.nl:8443/x", "https://web.kestrove.nl", false},    // another port
      {"file:///etc/passwd", "https://web.kestrove.nl", false},
      {"javascript:alert(1)", "https://web.kestrove.nl", false},
      {"https://web.kestrove.nl/a b", "https://web.kestrove.nl", false},       // not an address
      {"geen adres", "https://web.kestrove.nl", false},
      {"http://127.0.0.1:8080/web#x", "http://127.0.0.1:8080", true},         // the loopback test server
      {"http://127.0.0.1:9090/web#x", "http://127.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_open_web_address(c.address, c.web), c.opens) << c.address;
  }
}

TEST_F(CoordinatorTest, WebAccessOpensTheHandOverThroughThePortalOrSaysWhyNot) {
  const auto unavailable = appshared::texts::user_text(CoreError::of(Kind::WebUnavailable));
  struct Case {
    std::optional<std::expected<std::string, CoreError>> answer;
    std::string opened;  // empty: nothing opened
    std::optional<std::string> feedback;
  };
  // Without a hand-over the plain site opens, and not as a secret; an address from a hand-over
  // does go out as one. An address that may not be opened gives the same text as being offline;
  // only WebAccessOff has its own.
  const std::vector<Case> cases = {
      {std::nullopt, "open_url https://web.kestrove.nl", std::nullopt},
      {std::expected<std::string, CoreError>("https://web.kestrove.nl/overdracht#s"),
       "open_url https://web.kestrove.nl/overdracht#s portal", std::nullopt},
      {std::expected<std::string, CoreError>("file:///home/ada/.ssh/id_ed25519"), "", unavailable},
      {std::expected<std::string, CoreError>("geen adres"), "", unavailable},
      {std::unexpected(CoreError::of(Kind::WebAccessOff)), "",
       appshared::texts::user_text(CoreError::of(Kind::WebAccessOff))},
      {std::unexpected(CoreError::of(Kind::Offline)), "", unavailable},
  };
  make();
  for (const auto& c : cases) {
    hand_over = c.answer;
    // Has to be cleared before the call: the wait below also ends on feedback, and a text from the
    // previous case would end it at once.
    model.set_feedback(std::nullopt);
    j.take();
    coordinator->open_web_access();
    // Where nothing should open, the line looked for is empty and never noted, so the wait can end
    // only on feedback.
    settle([&] { return j.count(c.opened) > 0 || model.feedback().has_value(); });
    const auto lines = j.take();
    if (c.opened.empty()) {
      // The streamed part is evaluated only if the check fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.opened});
    }
    EXPECT_EQ(model.feedback(), c.feedback);
  }
  // A desktop where nothing opens the address: the user is told, with or without a hand-over.
  desktop.browser = false;
  // Once without a hand-over and once with one, as both ways of opening have to pass on the
  // failure callback.
  for (const auto& answer : {std::optional<std::expected<std::string, CoreError>>{},
                             std::optional<std::expected<std::string, CoreError>>{
                                 std::expected<std::string, CoreError>("https://web.kestrove.nl/overdracht#s")}}) {
    hand_over = answer;
    model.set_feedback(std::nullopt);
    coordinator->open_web_access();
    settle([&] { return model.feedback().has_value(); });
    // Here the browser fails rather than the core, but the user gets the same text.
    EXPECT_EQ(model.feedback(), unavailable);
  }
}

TEST_F(CoordinatorTest, SignOutOutcomesResetTheAppAndShowTheKeptFolders) {
  launch();
  decided();
  // Guards: while a credential change runs, and while signed out, nothing starts.
  credentials.busy = true;
  coordinator->sign_out();
  // Put back first, so that the next call can be stopped only by the phase.
  credentials.busy = false;
  model.set_phase(model::AppModel::Phase::SignedOut);
  coordinator->sign_out();
  EXPECT_EQ(j.count("signout.run"), 0);

  struct Case {
    std::optional<signout::SignOutOutcome> outcome;
    bool reset;
    std::string shown;  // empty: no file-manager window
  };
  // Only a completed sign-out resets the app, with or without folders to show. An interrupted one
  // shows the folder it kept but leaves the user signed in, and ending without an outcome or while
  // sending goes on changes neither.
  const std::vector<Case> cases = {
      {std::nullopt, false, ""},
      {signout::SignOutOutcome::SignedOut{"/tmp/bewaard", "/tmp/kopieen", true, 0}, true, "show bewaard kopieen"},
      {signout::SignOutOutcome::SignedOut{std::nullopt, std::nullopt, true, 0}, true, ""},
      {signout::SignOutOutcome::interrupted(signout::SignOutOutcome::Offline{}, "/tmp/rest"), false, "show rest"},
      {signout::SignOutOutcome::KeptSending{}, false, ""},
  };
  for (const auto& c : cases) {
    // A completed sign-out in the previous case left the app signed out, and the guard above would
    // then refuse to start.
    model.set_phase(model::AppModel::Phase::Ready);
    settings_model.set_signed_in(true);
    sign_out.outcome = c.outcome;
    j.take();
    coordinator->sign_out();
    // This flag is the sign that the whole run is over, including the reset and the folder window
    // that are counted below.
    settle([&] { return !settings_model.signing_out(); });
    const auto lines = j.take();
    EXPECT_EQ(std::ranges::count(lines, "share.clear_jobs"), c.reset ? 1 : 0);
    EXPECT_EQ(std::ranges::count(lines, "account.show_login"), c.reset ? 1 : 0);
    EXPECT_EQ(settings_model.signed_in(), !c.reset);
    // Counts each line that begins with "show", so an unexpected folder window is found too.
    // "account.show_login" does not begin that way and is left out.
    const auto shows = std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("show"); });
    EXPECT_EQ(shows, c.shown.empty() ? 0 : 1);
    if (!c.shown.empty()) {
      EXPECT_EQ(std::ranges::count(lines, c.shown), 1);
    }
    // The status is set for any outcome, also an interrupted one, and stays empty when there was
    // none.
    EXPECT_EQ(settings_model.sign_out_status().has_value(), c.outcome.has_value());
  }
}

TEST_F(CoordinatorTest, SavedCopyGoesToTheChosenPlaceReplacingAFileThere) {
  make();
  std::filesystem::create_directories(temp / "Bewaard");
  std::ofstream(temp / "Bewaard/brief.txt") << "nieuw";
  // A file of the same name already stands at the chosen place, so the move has to replace it.
  std::ofstream(temp / "brief.txt") << "oud";
  sync.stop_outcome = {signout::StopOutcome::Saved{temp / "Bewaard/brief.txt"}};
  desktop.save_place = temp / "brief.txt";
  coordinator->stop_sending(model::StopChoice{"op", "item", {}, "brief.txt", false});
  // The feedback is set at the end of the action, so the files can be looked at once it is there.
  ASSERT_TRUE(settle([&] { return model.feedback().has_value(); }));
  EXPECT_EQ(model.feedback(), "Het versturen is gestopt. brief.txt staat op de plek die je koos.");
  std::string content;
  std::ifstream(temp / "brief.txt") >> content;
  // The new content took the place of "oud".
  EXPECT_EQ(content, "nieuw");
  // Moved, not copied: no second copy stays behind in "Bewaard".
  EXPECT_FALSE(std::filesystem::exists(temp / "Bewaard/brief.txt"));

  // Nothing chosen: the copy stays in "Bewaard".
  std::ofstream(temp / "Bewaard/b.txt") << "x";
  sync.stop_outcome = {signout::StopOutcome::Saved{temp / "Bewaard/b.txt"}};
  // As when the user closes the dialog without choosing.
  desktop.save_place = std::nullopt;
  model.set_feedback(std::nullopt);
  coordinator->stop_sending(model::StopChoice{"op", "item", {}, "b.txt", false});
  ASSERT_TRUE(settle([&] { return model.feedback().has_value(); }));
  EXPECT_EQ(model.feedback(), "Het versturen is gestopt. b.txt staat in de map Bewaard van Kestrove.");
  EXPECT_TRUE(std::filesystem::exists(temp / "Bewaard/b.txt"));
}

TEST_F(CoordinatorTest, SuspendRemovesTheDomainKeepingDownloadsAndResumeShowsWhatIsLeft) {
  launch();
  decided();
  // The domain is gone already: sync stopped, nothing removed.
  domain.present = false;
  auto first = coordinator->suspend();
  ASSERT_TRUE(settle([&] { return first.done(); }));
  EXPECT_TRUE(first.result());
  // A suspend gives sync 120 seconds, where the stop of the app gives it ten.
  EXPECT_EQ(j.count("sync.stop 120 release"), 1);
  EXPECT_EQ(j.count("domain.remove downloaded"), 0);
  // Nothing was removed, so there is no folder to remember, and the resume below has nothing to
  // tidy.
  EXPECT_FALSE(coordinator->state().paused_preserved);
  auto plain = coordinator->resume();
  ASSERT_TRUE(settle([&] { return plain.done(); }));
  EXPECT_EQ(j.count("signout.tidy bewaard"), 0);

  // The look-up fails: removed all the same; what is left after tidying is shown with the hint.
  std::filesystem::create_directories(temp / "bewaard");
  // An error, not false: the coordinator cannot know that the domain is gone, so it has to try the
  // removal.
  domain.present = std::unexpected(std::string("geen antwoord"));
  domain.kept = temp / "bewaard";
  // Tidying reports the same folder as left over, which is what leads to the window and the hint
  // below.
  sign_out.leftover = temp / "bewaard";
  j.take();
  auto second = coordinator->suspend();
  ASSERT_TRUE(settle([&] { return second.done(); }));
  EXPECT_EQ(j.count("domain.remove downloaded"), 1);
  // The folder is remembered from the suspend to the resume, because only then is there a core
  // again to tidy with.
  EXPECT_EQ(coordinator->state().paused_preserved, temp / "bewaard");
  auto resumed = coordinator->resume();
  ASSERT_TRUE(settle([&] { return resumed.done(); }));
  const auto lines = j.take();
  // Resuming opens the core anew; the journal was emptied before the suspend, so the launch's own
  // opening is not in this count.
  EXPECT_EQ(std::ranges::count(lines, "core.open"), 1);
  EXPECT_EQ(std::ranges::count(lines, "signout.tidy bewaard"), 1);
  EXPECT_EQ(std::ranges::count(lines, "show bewaard"), 1);
  EXPECT_EQ(credentials.hint, std::string(appshared::flows::password_change_text::kPreservedLeftover));
  // Forgotten after the tidying, so a later resume does not handle the same folder again.
  EXPECT_FALSE(coordinator->state().paused_preserved);
}

TEST_F(CoordinatorTest, RefreshingSettingsReadsTheCoreOnlyForTheTabThatShowsIt) {
  make();
  auto core = std::make_shared<SettingsCore>();
  // Put in place directly, without a launch, so the reads counted below can come only from
  // refresh_settings().
  sync.open = core;
  model.set_phase(model::AppModel::Phase::Ready);
  write_profile();
  settings_model.set_tab(settings::SettingsModel::Tab::General);
  coordinator->refresh_settings();
  loop.run_ready();
  EXPECT_EQ(core->fingerprints, 0);
  EXPECT_EQ(core->roots, 0);
  // The general tab still gets the signed-in state and the address, which comes from the profile
  // file and not from the core.
  EXPECT_TRUE(settings_model.signed_in());
  EXPECT_EQ(settings_model.email(), "ada@example.nl");

  settings_model.set_tab(settings::SettingsModel::Tab::Account);
  coordinator->refresh_settings();
  ASSERT_TRUE(settle([&] { return settings_model.own_fingerprint().has_value(); }));
  EXPECT_EQ(settings_model.own_fingerprint(), "AB12 CD34");
  coordinator->refresh_settings();  // known already: not read again
  settings_model.set_tab(settings::SettingsModel::Tab::Space);
  coordinator->refresh_settings();
  // The space tab is the one that reads the root item. Waiting for it also gives a second read of
  // the check code, had one been started, time to show.
  ASSERT_TRUE(settle([&] { return core->roots == 1; }));
  // Still one after two refreshes on the account tab and one on the space tab.
  EXPECT_EQ(core->fingerprints, 1);

  // Signed out: the check code is forgotten.
  model.set_phase(model::AppModel::Phase::SignedOut);
  sync.open = nullptr;
  coordinator->refresh_settings();
  // Checked without a turn of the loop: the signed-out state must be in place when the call
  // returns.
  EXPECT_FALSE(settings_model.signed_in());
  EXPECT_FALSE(settings_model.own_fingerprint().has_value());
}

// The settings window shows the account that is open: a sign-out forgets its check code and devices, the next
// opening (another account signed up, or the same one after a password change) reads the new ones while the account
// tab shows.
TEST_F(CoordinatorTest, TheSettingsWindowFollowsTheAccountThatIsOpen) {
  auto first = std::make_shared<SettingsCore>();
  auto second = std::make_shared<SettingsCore>();
  // A different code, so that the text itself tells which of the two cores was read.
  second->code = "EF56 GH78";
  // The launch takes the first core and the later openings get the second, which then repeats.
  openings = {kern::Result<CorePointer>(first), kern::Result<CorePointer>(second)};
  sync.open = first;
  write_profile();
  settings_model.set_tab(settings::SettingsModel::Tab::Account);
  launch();
  decided();
  // The code is read apart from the opening, so it may arrive after the core was decided and needs
  // a wait of its own.
  ASSERT_TRUE(settle([&] { return settings_model.own_fingerprint() == "AB12 CD34"; }));
  auto lines = j.take();
  // Cleared before it is read again, so the devices of an earlier account cannot stay on show. The
  // refresh happens because the account tab is chosen.
  EXPECT_EQ(std::ranges::count(lines, "devices.clear"), 1);
  EXPECT_EQ(std::ranges::count(lines, "devices.refresh"), 1);

  sign_out.outcome = signout::SignOutOutcome::SignedOut{std::nullopt, std::nullopt, true, 0};
  coordinator->sign_out();
  ASSERT_TRUE(settle([&] { return !settings_model.signing_out(); }));
  EXPECT_FALSE(settings_model.signed_in());
  EXPECT_EQ(settings_model.email(), std::nullopt);
  EXPECT_EQ(settings_model.own_fingerprint(), std::nullopt);
  // The journal was emptied after the launch, so this one belongs to the sign-out.
  EXPECT_EQ(j.count("devices.clear"), 1);

  // The next account opens while the window shows its account tab.
  j.take();
  sync.open = second;
  // Resuming stands in for the sign-in of the next account, as it opens the core in the same way.
  auto opening = coordinator->resume();
  ASSERT_TRUE(settle([&] { return opening.done(); }));
  ASSERT_TRUE(settle([&] { return settings_model.own_fingerprint() == "EF56 GH78"; }));
  lines = j.take();
  EXPECT_EQ(std::ranges::count(lines, "devices.clear"), 1);
  EXPECT_EQ(std::ranges::count(lines, "devices.refresh"), 1);
  EXPECT_TRUE(settings_model.signed_in());
  // The message about the previous sign-out goes away with the new opening.
  EXPECT_EQ(settings_model.sign_out_status(), std::nullopt);

  // On another tab the list waits until the account tab is chosen (the window reads it then).
  settings_model.set_tab(settings::SettingsModel::Tab::General);
  auto again = coordinator->resume();
  ASSERT_TRUE(settle([&] { return again.done(); }));
  lines = j.take();
  // The old list is dropped whatever the tab; only the reading of the new one depends on it.
  EXPECT_EQ(std::ranges::count(lines, "devices.clear"), 1);
  EXPECT_EQ(std::ranges::count(lines, "devices.refresh"), 0);
}

// The cards' sync and share actions reach the controllers without the coordinator (sharing's controller tests);
// what it still does itself goes to its parts.
TEST_F(CoordinatorTest, ItsOwnActionsReachTheirParts) {
  make();
  coordinator->hide_notifications_off_note();
  coordinator->reveal("i1");
  settle([&] { return j.count("domain.reveal i1") == 1; });
  // Hiding the note also tells sync, so that its view of the notifications follows.
  EXPECT_EQ(j.take(), (std::vector<std::string>{"notifications.hide", "sync.notifications_changed", "domain.reveal i1"}));
  // The folder cannot be opened, and the user has to hear so instead of seeing nothing happen.
  domain.root_there = false;
  coordinator->open_kestrove_folder();
  ASSERT_TRUE(settle([&] { return model.feedback().has_value(); }));
  EXPECT_EQ(model.feedback(), std::string(coordinator_text::kFolderNotThere));
}

}  // namespace
}  // namespace kestrove::app::shell
