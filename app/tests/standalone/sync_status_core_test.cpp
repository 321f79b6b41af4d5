// What the panel's status says while the server is slow, hangs or refuses, end to end: the app's sync controller
// and model over the real core, through the bindings, on the loopback server, with the server's own switches
// holding, refusing or limiting what the device sends. Every wait is bounded; nothing reads the wall clock to
// decide.
#include <QApplication>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "engine/shared_unit_world.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"
#include "model/app_model.h"
#include "shell/coordinator.h"
#include "shell/standins.h"
#include "sync/sync_controller.h"
#include "core_sync_steps.h"
#include "sync_stand_ins.h"
#include "ui/program_ports.h"
#include "ui/qt_main_loop.h"

namespace kestrove::app::sync {
namespace {

using namespace std::chrono_literals;
using testing::NoOpener;
using testing::NoShare;
using testing::NoWake;
using testing::open_core;
using testing::ReadyDomain;
using testing::until;
namespace engine = kestrove::sync::engine;
namespace status = model::sync_status;

// The server's hold: while closed, every request that `holds` picks waits before it is handled, as at a server
// that was frozen; opening lets them all through, letting through lets that many more of them pass one by one.
// The waits end when the hold goes.
class Hold {
 public:
  ~Hold() { open(); }
  void close(std::function<bool(const testserver::RecordedRequest&)> holds) {
    std::lock_guard lock(mutex_);
    holds_ = std::move(holds);
    closed_ = true;
    passes_ = 0;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  void let_through(std::size_t count) {
    {
      std::lock_guard lock(mutex_);
      passes_ += count;
    }
    changed_.notify_all();
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // How many requests it picked, held or let through.
  std::size_t picked() const {
    std::lock_guard lock(mutex_);
    return picked_;
  }
  void at(const testserver::RecordedRequest& request) {
    std::unique_lock lock(mutex_);
    if (!closed_ || !holds_ || !holds_(request)) return;
    ++picked_;
    ++waiting_;
    changed_.wait_for(lock, 90s, [this] { return !closed_ || passes_ > 0; });
    if (closed_ && passes_ > 0) --passes_;
    --waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::function<bool(const testserver::RecordedRequest&)> holds_;
  bool closed_ = false;
  std::size_t passes_ = 0;
  std::size_t waiting_ = 0;
  std::size_t picked_ = 0;
};

// No notification service: nothing is shown, and the controller goes on without.
struct QuietNotifier : Notifier {
  platform::loop::Task<bool> available() override { co_return false; }
  platform::loop::Task<bool> post(Notice) override { co_return false; }
  void remove(const std::string&) override {}
};

bool is_block_upload(const testserver::RecordedRequest& request) {
  return request.method == "PUT" && request.path.find("/blocks/") != std::string::npos;
}

// A file of this size takes two blocks, so it is sent on its own rather than in a group of small files.
constexpr std::size_t kTwoBlocks = std::size_t{4'194'304} + 1;

class SyncStatusCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.serve();
    testing::prepare_app_device(world_, device_, "app");
    if (HasFatalFailure()) return;
    core_ = open_core(device_);
    ASSERT_NE(core_, nullptr);
    world_.harness.server().on_request([this](const testserver::RecordedRequest& request) { hold_.at(request); });
    controller_ = std::make_unique<SyncController>(testing::parts_in(
        {model_, domain_, share_, notifications_, settings_, signals_, wake_, loop_, pool_}, container_.path()));
    auto starting = controller_->start(core_);
    ASSERT_TRUE(until([&] { return starting.done() && model_.last_checked().has_value(); }));
    ASSERT_TRUE(std::holds_alternative<status::UpToDate>(model_.status().value)) << panel_headline(model_);
  }
  void TearDown() override {
    hold_.open();
    if (controller_) {
      auto stopping = controller_->stop(10s, true);
      until([&] { return stopping.done(); });
    }
    controller_.reset();
    if (!stopped_) world_.harness.server().on_request({});
  }

  // The server goes away: its port refuses connections until it is started again on it.
  void stop_server() {
    world_.harness.server().on_request({});
    world_.harness.stop_server();
    stopped_ = true;
  }
  void start_server() {
    world_.harness.start_server();
    stopped_ = false;
    world_.harness.server().on_request([this](const testserver::RecordedRequest& request) { hold_.at(request); });
  }

  // After the server came back: the status leaves `state` at the latest when the first round that began after the
  // return ends, that is the second round to end from now (the first may have begun before); then what waited
  // goes and the status is up to date.
  template <class State>
  void expect_cleared_within_one_round() {
    int ended = 0;
    auto checked = model_.last_checked();
    const bool left = rounds_until([&] {
      if (model_.last_checked() != checked) {
        checked = model_.last_checked();
        ++ended;
        if (!std::holds_alternative<State>(model_.status().value)) return true;
      }
      return ended >= 2;
    }, 40s);
    EXPECT_TRUE(left && !std::holds_alternative<State>(model_.status().value))
        << "after " << ended << " rounds: " << shown();
    EXPECT_TRUE(rounds_until([&] { return std::holds_alternative<status::UpToDate>(model_.status().value); }, 40s))
        << shown();
    EXPECT_EQ(model_.unsent(), 0u);
  }

  // A file of `size` bytes made in the root folder through the core, as the extension makes one; a round is
  // asked for, as the extension's signal does.
  void make_file(const std::string& name, std::size_t size) {
    const auto root_item = world_.root_unit().to_uuid_text() + "/" + world_.root_node.to_uuid_text();
    const auto source = device_.home->path() / ("bron-" + name);
    // Files of one size differ by their names.
    const auto salt = static_cast<unsigned char>(std::hash<std::string>{}(name));
    {
      std::ofstream out(source, std::ios::binary);
      std::string block(1 << 16, '\0');
      for (std::size_t written = 0; written < size; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) {
          block[i] = static_cast<char>(((written + i) * 2654435761u >> 13) ^ salt);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
      }
    }
    auto made = core_->create_file_item(root_item, name, source.string(), false);
    ASSERT_TRUE(made.has_value()) << made.error().describe();
    controller_->request_round();
  }
  // Asks for rounds until `check` holds, within `limit`.
  template <class Check>
  bool rounds_until(Check check, std::chrono::milliseconds limit = 60s) {
    return until([&] {
      if (check()) return true;
      controller_->request_round();
      return false;
    }, limit);
  }
  std::string shown() const {
    return panel_headline(model_) + " / " + model::subline(model_.status(), model_.last_checked(), model_.unsent());
  }

  test::TempDir server_data_{"status-server"};
  engine::test::SharedUnitWorld world_{93, 94, server_data_.path()};
  bool stopped_ = false;
  engine::test::Device& device_ = world_.harness.add_device(world_.yara);
  std::shared_ptr<kern::synccore::SyncCore> core_;
  Hold hold_;

  test::TempDir container_{"status-container"};
  QObject context_;
  ui::QtMainLoop loop_{context_, platform::clock::system_clock()};
  platform::loop::WorkerPool pool_{4};
  ReadyDomain domain_service_;
  NoOpener opener_;
  DomainController domain_{domain_service_, opener_, loop_, pool_, platform::clock::system_clock()};
  NoShare share_;
  NoWake wake_;
  platform::signals::MemorySignals signals_{loop_};
  platform::settings::SettingsFile settings_{container_ / "instellingen.json"};
  QuietNotifier notifier_;
  NotificationController notifications_{notifier_, settings_};
  model::AppModel model_;
  std::unique_ptr<SyncController> controller_;
};

TEST_F(SyncStatusCoreTest, ASlowUploadShowsWhatIsSentWhileTheRoundRuns) {
  // The server takes the first block and then is slow to take the next: the round is busy sending.
  std::size_t uploads = 0;
  hold_.close([&uploads](const testserver::RecordedRequest& request) { return is_block_upload(request) && ++uploads > 1; });
  make_file("groot.bin", 3 * std::size_t{4'194'304});
  ASSERT_TRUE(until([&] { return hold_.waiting() > 0; }, 30s)) << "no second block was sent";
  const auto checked = model_.last_checked();
  // The first block's upload is recorded after its reply: the next read of the queue shows it.
  EXPECT_TRUE(until([&] {
    return std::holds_alternative<status::Syncing>(model_.status().value) && model_.progress() &&
           model_.progress()->fraction > 0.0;
  }, 10s)) << shown();
  EXPECT_EQ(model_.last_checked(), checked) << "the round ended; what was seen is not from during it";
  EXPECT_EQ(panel_headline(model_), "1 bestand wordt verstuurd");
  ASSERT_TRUE(model_.progress().has_value());
  EXPECT_EQ(model_.progress()->remaining, 1);
  EXPECT_GT(model_.progress()->fraction, 0.0) << "the first block went";
  EXPECT_LT(model_.progress()->fraction, 1.0);
  EXPECT_EQ(model_.current_name(), std::optional<std::string>("groot.bin"));
  EXPECT_EQ(model_.unsent(), 1u);

  hold_.open();
  EXPECT_TRUE(rounds_until([&] { return std::holds_alternative<status::UpToDate>(model_.status().value); })) << shown();
  EXPECT_EQ(model_.unsent(), 0u);
}

TEST_F(SyncStatusCoreTest, AFrozenServerIsOfflineWithinThirtySecondsWithAndWithoutWaitingChangesAndClearsOnItsReturn) {
  // Frozen: every request waits; nothing answers.
  hold_.close([](const testserver::RecordedRequest&) { return true; });
  controller_->request_round();
  ASSERT_TRUE(until([&] { return hold_.waiting() > 0; }, 10s));
  const auto frozen = std::chrono::steady_clock::now();
  EXPECT_TRUE(rounds_until([&] { return std::holds_alternative<status::Offline>(model_.status().value); }, 30s))
      << shown();
  const auto seen = std::chrono::steady_clock::now() - frozen;
  EXPECT_EQ(model_.unsent(), 0u);
  EXPECT_EQ(panel_headline(model_), "Geen verbinding");

  // A change made while it stays frozen waits, and the panel says so.
  make_file("notitie.txt", 200);
  EXPECT_TRUE(until([&] { return model_.unsent() == 1; }, 30s)) << "unsent " << model_.unsent();
  EXPECT_TRUE(std::holds_alternative<status::Offline>(model_.status().value)) << shown();
  EXPECT_EQ(model::subline(model_.status(), model_.last_checked(), model_.unsent()),
            "Je wijzigingen staan veilig op dit systeem en gaan mee zodra er weer verbinding is");

  // Back: the next round sends the change and the status clears.
  hold_.open();
  expect_cleared_within_one_round<status::Offline>();
  std::printf("offline shown %.1f s after the freeze\n", std::chrono::duration<double>(seen).count());
}

TEST_F(SyncStatusCoreTest, AStoppedServerIsOfflineWithAndWithoutWaitingChangesAndClearsWithinARoundOfItsReturn) {
  // Stopped: the port refuses every connection.
  stop_server();
  controller_->request_round();
  EXPECT_TRUE(rounds_until([&] { return std::holds_alternative<status::Offline>(model_.status().value); }, 30s))
      << shown();
  EXPECT_EQ(model_.unsent(), 0u);
  EXPECT_EQ(panel_headline(model_), "Geen verbinding");
  EXPECT_EQ(model::subline(model_.status(), model_.last_checked(), model_.unsent()),
            "Kestrove werkt verder zodra er weer verbinding is");

  // A change made while it is away waits, and the panel says so after the next round.
  make_file("notitie.txt", 200);
  const auto checked = model_.last_checked();
  EXPECT_TRUE(rounds_until([&] { return model_.last_checked() != checked && model_.unsent() == 1; }, 30s))
      << "unsent " << model_.unsent();
  EXPECT_TRUE(std::holds_alternative<status::Offline>(model_.status().value)) << shown();
  EXPECT_EQ(model::subline(model_.status(), model_.last_checked(), model_.unsent()),
            "Je wijzigingen staan veilig op dit systeem en gaan mee zodra er weer verbinding is");

  // Back on the same port: the change goes and the status clears.
  start_server();
  expect_cleared_within_one_round<status::Offline>();
}

// While a round sends several files, every reading of the panel counts the files and the blocks the server has
// taken so far.
TEST_F(SyncStatusCoreTest, TheNumbersOfSendingFollowWhatTheServerTookWithinTheRound) {
  // Every block waits until the test lets it through, one at a time.
  hold_.close(is_block_upload);
  for (const char* name : {"een.bin", "twee.bin", "drie.bin"}) make_file(name, kTwoBlocks);
  ASSERT_TRUE(until([&] { return hold_.waiting() > 0; }, 30s)) << "no block was sent";
  const auto checked = model_.last_checked();
  constexpr int kBlocks = 6;
  for (int taken = 0; taken < kBlocks; ++taken) {
    EXPECT_TRUE(until([&] {
      const auto* syncing = std::get_if<status::Syncing>(&model_.status().value);
      return syncing != nullptr && syncing->remaining == 3 && model_.progress() && model_.progress()->remaining == 3 &&
             std::lround(model_.progress()->fraction * kBlocks) == taken && model_.unsent() == 3;
    }, 10s)) << taken << " blocks taken: " << shown() << ", "
             << (model_.progress() ? model_.progress()->fraction : -1.0) << " sent, unsent " << model_.unsent();
    EXPECT_EQ(panel_headline(model_), "3 bestanden worden verstuurd");
    EXPECT_EQ(model_.last_checked(), checked) << "the round ended; what was seen is not from during it";
    const auto passed = hold_.picked() - hold_.waiting();
    hold_.let_through(1);
    ASSERT_TRUE(until([&] { return hold_.picked() - hold_.waiting() > passed; }, 10s));
  }

  hold_.open();
  EXPECT_TRUE(rounds_until([&] { return std::holds_alternative<status::UpToDate>(model_.status().value); })) << shown();
  EXPECT_EQ(model_.unsent(), 0u);
}

// What the server does to the device's content, and what the panel says about it once a round has met it.
struct Cause {
  const char* name;
  // Makes the server behave so; before the file is made when the case makes one.
  std::function<void(engine::test::SharedUnitWorld&)> cause;
  bool makes_a_file = true;
  std::function<bool(const model::SyncStatus&)> shows;
  std::string headline;
  // The line below it; not looked at when empty.
  std::string subline;
  // Makes the server behave again; none when what it did stays.
  std::function<void(engine::test::SharedUnitWorld&)> lift;
};

void PrintTo(const Cause& cause, std::ostream* out) { *out << cause.name; }

template <class State>
bool is(const model::SyncStatus& shown) {
  return std::holds_alternative<State>(shown.value);
}

// The coordinator's other parts, for a test of its quit question: nothing there is used, and the desktop records
// what it is asked and answers "Laat Kestrove draaien".
struct UnusedShare : shell::SharePort {
  void set_on_job_event(std::function<void(const appshared::sharing::ShareJobEvent&)>) override {}
  void open(const std::string&, const std::string&) override {}
  void clear_jobs() override {}
};
struct UnusedWindows : shell::WindowsPort {
  void open_main() override {}
  void refresh_reminder(shell::Date) override {}
  bool reminder_due() override { return false; }
  void close_reminder() override {}
  void signed_up(shell::Date) override {}
};
struct SignedInAccount : shell::AccountPort {
  Mode mode() override { return Mode::Welcome; }
  void show_login(std::optional<std::string>) override {}
  void set_hint(std::optional<std::string>) override {}
  void receive_link(const std::string&) override {}
  std::optional<std::string> quit_warning() override { return std::nullopt; }
  void set_on_signed_in(std::function<shell::Task<>()>) override {}
  void set_on_signed_up(std::function<void()>) override {}
};
struct UnusedCredentials : shell::CredentialsPort {
  bool working() override { return false; }
  void set_hint(std::optional<std::string>) override {}
  void set_devices_core(std::function<shell::CorePointer()>) override {}
  void clear_devices() override {}
  void refresh_devices() override {}
};
struct UnusedSignOut : shell::SignOutPort {
  void set_reopen(std::function<shell::Task<>()>) override {}
  void set_on_progress(std::function<void(const std::string&)>) override {}
  shell::Task<std::optional<appshared::signout::SignOutOutcome>> sign_out() override { co_return std::nullopt; }
  shell::Task<std::optional<std::filesystem::path>> tidy(std::filesystem::path, shell::CorePointer,
                                                         std::filesystem::path) override {
    co_return std::nullopt;
  }
};
struct UnusedDomain : shell::DomainPort {
  shell::Task<model::DomainState> ensure_once() override { co_return model::DomainState::Ready; }
  shell::Task<std::expected<bool, std::string>> exists() override { co_return true; }
  shell::Task<std::expected<std::optional<std::filesystem::path>, std::string>> remove_preserving_downloaded() override {
    co_return std::nullopt;
  }
  shell::Task<bool> open_root() override { co_return true; }
  shell::Task<bool> reveal(std::string) override { co_return true; }
  void switch_on() override {}
};
struct AskingDesktop : shell::DesktopPort {
  std::vector<std::string> asked;
  int terminated = 0;
  bool ask(const std::string& message, const std::string& detail, const std::string&, const std::string&) override {
    asked.push_back(message + " | " + detail);
    return false;
  }
  std::optional<std::filesystem::path> choose_save_place(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void open_url(std::string_view, bool, std::function<void()>) override {}
  void show_in_file_manager(const std::vector<std::filesystem::path>&) override {}
  void terminate() override { ++terminated; }
};
struct UnusedNotifications : shell::NotificationsPort {
  void set_up() override {}
  void set_callbacks(std::function<void()>, std::function<void(const std::string&, const std::string&)>,
                     std::function<void()>) override {}
  void note_share_job(const appshared::sharing::ShareJobEvent&) override {}
  void note_launch(const std::string&) override {}
  void ask_permission_if_needed() override {}
  void turn_on() override {}
  void hide_off_note() override {}
};
struct NoOtherCopies : settings::other_copies::CopySource {
  std::vector<std::filesystem::path> installed() const override { return {}; }
  std::vector<std::filesystem::path> running() const override { return {}; }
  std::filesystem::path resolved(const std::filesystem::path& path) const override { return path; }
  bool exists(const std::filesystem::path&) const override { return true; }
  std::optional<bool> read_only(const std::filesystem::path&) const override { return false; }
  std::string home() const override { return "/"; }
};

// Quitting asks about what still waits while the round that would send it hangs on a frozen server, and quits at
// once after it went: the coordinator reads the model the sync controller keeps from the real core.
TEST_F(SyncStatusCoreTest, QuittingAsksAboutTheChangeAFrozenServerKeepsWaitingAndNotOnceItWent) {
  CardActions cards(*controller_, testing::parts_in({model_, domain_, share_, notifications_, settings_, signals_,
                                                    wake_, loop_, pool_},
                                                   container_.path()));
  ui::SyncPortOver sync{*controller_, cards};
  UnusedShare share;
  UnusedWindows windows;
  SignedInAccount account;
  UnusedCredentials credentials;
  UnusedSignOut sign_out;
  UnusedDomain domain;
  AskingDesktop desktop;
  UnusedNotifications notifications;
  NoOtherCopies copies;
  settings::SettingsModel settings_model;
  shell::standins::NoStartAtLogin no_start;
  settings::LoginItem login_item{no_start, settings_};
  settings::UpdateController updates{loop_, settings_};
  const auto coordinator = std::make_shared<shell::AppCoordinator>(shell::CoordinatorParts{
      .loop = loop_, .pool = pool_, .clock = platform::clock::system_clock(), .model = model_,
      .settings = settings_model, .login_item = login_item, .updates = updates, .defaults = settings_, .sync = sync,
      .share = share, .windows = windows, .account = account, .credentials = credentials, .sign_out = sign_out,
      .domain = domain, .desktop = desktop, .notifications = notifications, .copies = copies,
      .own_program = "/usr/bin/kestrove", .version = std::nullopt,
      .links = appshared::links::InvitationLinks("kestrove.nl"), .website = "https://kestrove.nl",
      .web_access = "https://web.kestrove.nl",
      .container = {
      .layout = [this]() -> appshared::SharedResult<appshared::container::PathLayout> {
        return appshared::container::PathLayout(container_.path());
      },
      .clear_keychain = [] { return true; },
      .open_core = [](appshared::container::PathLayout) -> shell::Task<kern::Result<shell::CorePointer>> {
        co_return std::unexpected(kern::error::CoreError::of(kern::error::CoreError::Kind::NotLoggedIn));
      },
      .profile_is_this_device = [](const std::filesystem::path&) { return true; },
      .backfill_device_mark = [](const std::filesystem::path&) {},
      .hand_over = [](const std::filesystem::path&, const std::string&) -> shell::HandOver { return std::nullopt; },
      },
  });

  hold_.close([](const testserver::RecordedRequest&) { return true; });
  make_file("notitie.txt", 200);
  ASSERT_TRUE(until([&] { return hold_.waiting() > 0; }, 10s));
  EXPECT_TRUE(until([&] { return model_.unsent() == 1; }, 30s)) << "unsent " << model_.unsent();
  coordinator->quit();
  EXPECT_EQ(desktop.asked, std::vector<std::string>{
                               "Er wacht nog 1 wijziging | Ze staan veilig op dit systeem en worden verstuurd zodra "
                               "Kestrove weer draait."});
  EXPECT_EQ(desktop.terminated, 0) << "\"Laat Kestrove draaien\" keeps it running";

  // Back: once the change went (the model says so by the round's end) quitting asks nothing.
  hold_.open();
  ASSERT_TRUE(rounds_until([&] {
    return std::holds_alternative<status::UpToDate>(model_.status().value) && model_.unsent() == 0;
  }, 40s)) << shown() << ", unsent " << model_.unsent();
  coordinator->quit();
  EXPECT_EQ(desktop.asked.size(), 1u) << "nothing waits: no question";
  EXPECT_EQ(desktop.terminated, 1);
}

class SyncStatusCauseTest : public SyncStatusCoreTest, public ::testing::WithParamInterface<Cause> {};

TEST_P(SyncStatusCauseTest, ThePanelSaysWhatTheServerDid) {
  const Cause& cause = GetParam();
  cause.cause(world_);
  if (cause.makes_a_file) {
    make_file("groot.bin", 64 * std::size_t{1024});
  } else {
    controller_->request_round();
  }
  EXPECT_TRUE(rounds_until([&] { return cause.shows(model_.status()); }, 30s)) << shown();
  EXPECT_EQ(panel_headline(model_), cause.headline);
  if (!cause.subline.empty()) {
    EXPECT_EQ(model::subline(model_.status(), model_.last_checked(), model_.unsent()), cause.subline);
  }
  EXPECT_EQ(model_.unsent(), cause.makes_a_file ? 1u : 0u);
  if (!cause.lift) return;

  // Behaving again: the waiting file goes and the status clears.
  cause.lift(world_);
  EXPECT_TRUE(rounds_until([&] { return std::holds_alternative<status::UpToDate>(model_.status().value); }, 40s))
      << shown();
  EXPECT_EQ(model_.unsent(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SyncStatusCauseTest,
    ::testing::Values(
        // The account holds less than the new file: the server refuses its blocks as over the quota.
        Cause{.name = "AFullAccount",
              .cause = [](auto& world) { world.harness.server().set_quota(world.yara.user, 1024); },
              .shows = is<status::QuotaFull>,
              .headline = "Je ruimte is vol",
              .lift = [](auto& world) { world.harness.server().set_quota(world.yara.user, std::nullopt); }},
        // Every block upload refused as unavailable for now.
        Cause{.name = "UploadsRefusedForNow",
              .cause =
                  [](auto& world) {
                    world.harness.server().set_random_faults({.seed = 7, .server_error = 1.0, .paths = "/blocks/"});
                  },
              .shows = is<status::Offline>,
              .headline = "Geen verbinding",
              .lift = [](auto& world) { world.harness.server().set_random_faults({}); }},
        // The server refuses the file's block outright: the change cannot go and the panel says so.
        Cause{.name = "AnUploadRefused",
              .cause =
                  [](auto& world) {
                    world.harness.server().http().route(
                        "PUT", "/api/v1/folders/{id}/blocks/{block}",
                        [](const testserver::RecordedRequest&, const testserver::PathParams&) {
                          return testserver::Reply::error(400, "bad_request", "dit blok neemt de server niet aan");
                        });
                  },
              .shows = is<status::Problem>,
              .headline = "Er is iets niet gelukt",
              .subline = "Een wijziging kon niet worden verstuurd. Het bestand staat nog veilig op dit systeem."},
        // The server serves the account's folder as it was before its last change: the unit stops.
        Cause{.name = "AChainRolledBack",
              .cause =
                  [](auto& world) {
                    ASSERT_TRUE(world.harness.server().serve_prefix(world.root_unit(), std::nullopt, 1,
                                                                    testserver::BehavingServer::Heads::HideNewer));
                  },
              .makes_a_file = false,
              .shows = is<status::Blocked>,
              .headline = "Kestrove is stilgezet"}),
    [](const ::testing::TestParamInfo<Cause>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kestrove::app::sync

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
