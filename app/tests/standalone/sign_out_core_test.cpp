// Signing out end to end on one device: the account signed up through the real flows into the device's container
// and keyring, the real extension process (kestrove-fileprovider) hosting its folder (mounted through FUSE where
// this machine can), the app's sync controller over the real core, the loopback server, and the sign-out
// controller over them, with only its two dialogs faked.
//
// With one change still queued (the server refuses its content: the account is full) the question comes, "Toch
// uitloggen" saves the change under "Bewaard", the folder goes away, the extension closes the state database and
// ends, and the keychain is empty; logging in again on the same device brings the folder back, the extension
// started again by the app. With nothing pending nobody is asked.
#include <QApplication>
#include <QObject>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/container/core_opener.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/container/presence.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/kern/functions/functions.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/platform/settings/settings.h"
#include "kestrove/platform/signals/signals.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/testserver/behaving_server.h"

#include "account_steps.h"
#include "program_child.h"
#include "provider/two_devices.h"
#include "settings/sign_out_controller.h"
#include "settings/sign_out_core_calls.h"
#include "sync/domain_controller.h"
#include "sync/notification_controller.h"
#include "sync/sign_out_sync.h"
#include "sync/sync_controller.h"
#include "sync_stand_ins.h"
#include "ui/qt_main_loop.h"

namespace kestrove::app::sync {
namespace {

namespace fs = std::filesystem;
namespace signout = appshared::signout;
namespace provider = platform::provider;
using namespace std::chrono_literals;
using testing::NoOpener;
using testing::NoShare;
using testing::NoWake;
using platform::loop::Task;

bool until(const std::function<bool()>& check, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (check()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool mounted(const fs::path& folder) { return std::system(("mountpoint -q '" + folder.string() + "'").c_str()) == 0; }

std::optional<fs::path> find_file(const fs::path& folder, const std::string& name) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() == name) return it->path();
  }
  return std::nullopt;
}

// The two dialogs, answered as the test says; the questions are recorded.
struct ScriptedDialogs : settings::SignOutDialogs {
  signout::SignOutChoice answer = signout::SignOutChoice::SignOutAnyway;
  // What happens while the question is open, before it is answered; nothing when empty.
  std::function<Task<void>()> while_asked;
  std::vector<signout::OpenWork> asked;
  std::vector<fs::path> offered;
  Task<signout::SignOutChoice> ask(const signout::OpenWork& work) override {
    asked.push_back(work);
    if (while_asked) co_await while_asked();
    co_return answer;
  }
  Task<std::optional<fs::path>> place_for_copies(const fs::path& folder) override {
    offered.push_back(folder);
    co_return std::nullopt;  // nothing chosen: the copies stay in "Bewaard"
  }
};

struct QuietNotifier : Notifier {
  Task<bool> available() override { co_return false; }
  Task<bool> post(Notice) override { co_return false; }
  void remove(const std::string&) override {}
};

class SignOutCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!device_.ready()) GTEST_SKIP() << device_.why();
    inside_.emplace(device_);  // this process is the device's app from here on
    server_ = testserver::BehavingServer::start(core::system_random());
    ASSERT_NE(server_, nullptr);
    url_ = account::testing::with_localhost(server_->base_url());
    ASSERT_TRUE(layout_.ensure().has_value());
    secrets_ = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
    keychain_.emplace(*secrets_);
    steps_ = std::make_unique<account::testing::AccountSteps>(account::testing::AccountSteps::Setup{
        .loop = loop_,
        .workers = pool_,
        .clock = platform::clock::system_clock(),
        .server = url_,
        .keychain = *keychain_,
        .layout = layout_,
        .run_until = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
          return until(done, limit);
        }});
    fuse_missing_ = [] {
      test::TempDir scratch("sign-out-fuse-probe");
      return platform::fuse::why_no_mount(scratch.path());
    }();
    if (fuse_missing_)
      std::printf("FUSE does not mount here (%s): the host's domain is checked instead\n", fuse_missing_->c_str());
  }
  void TearDown() override {
    if (controller_) {
      auto stopping = controller_->stop(10s, true);
      until([&] { return stopping.done(); });
    }
    sign_out_.reset();
    adapter_.reset();
    controller_.reset();
    if (extension_) {
      ::kill(*extension_, SIGKILL);
      ::waitpid(*extension_, nullptr, 0);
    }
    // An extension the app started itself runs detached: it is found by its socket.
    app::testing::stop_extension(socket(), folder());
    steps_.reset();
    server_.reset();
  }

  fs::path folder() const { return device_.home() / "Kestrove"; }
  fs::path socket() const { return device_.runtime_dir() / "kestrove" / provider::kControlSocket; }
  provider::DomainClient client() const { return {socket(), std::string(kern::functions::kKernVersieVanBouw)}; }
  bool domain_registered() const {
    auto listed = client().list();
    return listed && std::ranges::any_of(*listed, [](const auto& d) { return d.id == provider::kDomainId; });
  }
  // The folder is there for the user: mounted, or where FUSE cannot mount, the host's domain registered.
  bool folder_there() const { return fuse_missing_ ? domain_registered() : mounted(folder()); }

  // The extension as the session starts it: the domain registered, the process a child of this test.
  void start_extension() {
    ASSERT_TRUE(provider::save_registry(device_.container(), {{"kestrove", "Kestrove", true}}).has_value());
    extension_ = device_.spawn({KESTROVE_FILEPROVIDER_PROGRAM});
    ASSERT_TRUE(extension_.has_value());
    ASSERT_TRUE(test::wait_for([&] { return client().running_version().has_value(); }, 20s)) << "no answer";
    if (!fuse_missing_) {
      ASSERT_TRUE(test::wait_for([&] { return mounted(folder()); }, 20s)) << "not mounted";
    }
  }

  std::shared_ptr<kern::synccore::SyncCore> open_core() {
    auto opened = appshared::container::open_sync_core_now(
        layout_, "app", layout_.app_temp(), "", [this] { return secrets_->load(appshared::account::kKekAccount); });
    if (!opened) {
      ADD_FAILURE() << "the core did not open: " << opened.error().describe();
      return nullptr;
    }
    return *opened;
  }

  // The app's sync controller on the core, until its first round ended; the sign-out controller over it.
  void start_app(std::shared_ptr<kern::synccore::SyncCore> core) {
    if (!controller_) {
      notifications_.set_up();
      controller_ = std::make_unique<SyncController>(SyncParts{
          .model = model_,
          .domain = domain_,
          .share = share_,
          .notifications = notifications_,
          .settings = settings_,
          .signals = signals_,
          .wake = wake_,
          .loop = loop_,
          .pool = pool_,
          .clock = platform::clock::system_clock(),
          .hold_presence =
              [this] {
                return appshared::container::presence::hold_at(appshared::container::presence::lock_file(layout_), 1,
                                                               {});
              },
          .drain_requests = [] { return std::vector<appshared::requests::FinderRequest>{}; },
          .layout = [this]() -> appshared::SharedResult<appshared::container::PathLayout> { return layout_; },
          .retry_deferred = {},
          .open_main = {},
      });
      adapter_ = std::make_unique<SignOutSyncAdapter>(*controller_);
      sign_out_ = std::make_shared<settings::SignOutController>(settings::SignOutParts{
          .sync = *adapter_,
          .domain = domain_,
          .dialogs = dialogs_,
          .keychain = *keychain_,
          .loop = loop_,
          .pool = pool_,
          .clock = platform::clock::system_clock(),
          .places = [this]() -> signout::StepResult<settings::SignOutPlaces> {
            return settings::SignOutPlaces{layout_.group(), layout_.home(), layout_.db(), layout_.app_temp(),
                                           layout_.saved()};
          },
          .logout = settings::core_logout,
          .probe = settings::probe_device_list});
    }
    const auto checked = model_.last_checked();
    auto starting = controller_->start(std::move(core));
    ASSERT_TRUE(until([&] { return starting.done() && model_.last_checked() != checked; }, 90s));
  }

  std::optional<signout::SignOutOutcome> sign_out() {
    auto running = sign_out_->sign_out();
    if (!until([&] { return running.done(); }, 240s)) {
      ADD_FAILURE() << "the sign-out did not end";
      return std::nullopt;
    }
    return running.result();
  }

  bool keychain_empty() {
    auto kek = keychain_->load_kek();
    return kek.has_value() && !kek->has_value();
  }

  // Asks for rounds until `check` holds.
  bool rounds_until(const std::function<bool()>& check, std::chrono::milliseconds limit = 90s) {
    auto last_ask = std::chrono::steady_clock::now();
    return until(
        [&] {
          if (check()) return true;
          if (std::chrono::steady_clock::now() - last_ask > 2s) {
            controller_->request_round();
            last_ask = std::chrono::steady_clock::now();
          }
          return false;
        },
        limit);
  }

  // Signed up with the extension running, and one change the server will not take (the account is full): it
  // stays queued through the app's first round. The account's root unit.
  std::optional<core::Id16> queue_a_refused_change() {
    if (auto signed_up = steps_->sign_up(server_->invite(email_).token, password_)) {
      ADD_FAILURE() << *signed_up;
      return std::nullopt;
    }
    start_extension();
    if (HasFailure()) return std::nullopt;
    auto core = open_core();
    if (!core) return std::nullopt;
    // The first pull of the new account may still be the extension's: the app's own finds the root folder.
    std::optional<kern::records::CoreItem> found;
    if (!test::wait_for(
            [&] {
              auto synced = core->sync_all();
              auto listed = core->root_item();
              if (synced && listed && listed->has_value()) found = **listed;
              return found.has_value();
            },
            30s)) {
      ADD_FAILURE() << "no root folder";
      return std::nullopt;
    }
    const auto& root = *found;
    auto unit = core::Id16::parse_uuid_text(root.id.substr(0, root.id.find('/')));
    if (!unit) {
      ADD_FAILURE() << root.id;
      return std::nullopt;
    }
    server_->set_folder_faults(*unit, {.quota_exceeded = true});
    const auto content = layout_.app_temp() / "brief.txt";
    std::ofstream(content) << "Nog niet verstuurd.\n";
    if (auto made = core->create_file_item(root.id, "brief.txt", content.string(), false); !made) {
      ADD_FAILURE() << made.error().describe();
      return std::nullopt;
    }
    start_app(std::move(core));
    if (HasFailure()) return std::nullopt;
    EXPECT_EQ(controller_->core()->unsent_count().value_or(0), 1u) << "still queued after a round";
    return unit;
  }

  // The copy of the waiting change under "Bewaard" after a sign-out that kept copies.
  void expect_saved(const signout::SignOutOutcome::SignedOut& signed_out) {
    ASSERT_TRUE(signed_out.copies.has_value());
    EXPECT_EQ(signed_out.copies->parent_path(), layout_.saved());
    const auto saved = find_file(*signed_out.copies, "brief.txt");
    ASSERT_TRUE(saved.has_value()) << "not in " << *signed_out.copies;
    EXPECT_EQ(app::testing::read_text(*saved), "Nog niet verstuurd.\n");
  }

  const std::string email_ = "gebruiker@example.test";
  const std::string password_ = "proef-wachtwoord-1";

  provider::testing::TestDevice device_{"uitloggen"};
  std::optional<provider::testing::TestDevice::Inside> inside_;
  std::unique_ptr<testserver::BehavingServer> server_;
  std::string url_;
  appshared::container::PathLayout layout_{device_.container()};
  std::shared_ptr<platform::keychain::SecretStore> secrets_;
  std::optional<appshared::account::Keychain> keychain_;
  std::optional<std::string> fuse_missing_;
  std::optional<pid_t> extension_;

  QObject context_;
  ui::QtMainLoop loop_{context_, platform::clock::system_clock()};
  platform::loop::WorkerPool pool_{4};
  std::unique_ptr<account::testing::AccountSteps> steps_;
  ClientDomainService domain_service_{client(), fs::path(KESTROVE_FILEPROVIDER_PROGRAM)};
  NoOpener opener_;
  DomainController domain_{domain_service_, opener_, loop_, pool_, platform::clock::system_clock()};
  QuietNotifier notifier_;
  platform::settings::SettingsFile settings_{device_.container() / "instellingen.json"};
  NotificationController notifications_{notifier_, settings_};
  NoShare share_;
  NoWake wake_;
  platform::signals::MemorySignals signals_{loop_};
  model::AppModel model_;
  ScriptedDialogs dialogs_;
  std::unique_ptr<SyncController> controller_;
  std::unique_ptr<SignOutSyncAdapter> adapter_;
  std::shared_ptr<settings::SignOutController> sign_out_;
};

TEST_F(SignOutCoreTest, AQueuedChangeIsSavedTheFolderGoesAndANewLoginBringsItBack) {
  const auto unit = queue_a_refused_change();
  ASSERT_TRUE(unit.has_value());

  const auto outcome = sign_out();
  ASSERT_TRUE(outcome.has_value());
  const auto* signed_out = std::get_if<signout::SignOutOutcome::SignedOut>(&outcome->value);
  ASSERT_NE(signed_out, nullptr) << settings::outcome_kind(*outcome);
  ASSERT_EQ(dialogs_.asked.size(), 1u) << "asked once about the open work";
  EXPECT_EQ(dialogs_.asked.front().unsent, 1u);

  // The change is saved under "Bewaard".
  expect_saved(*signed_out);
  ASSERT_FALSE(HasFailure());

  // The folder is gone, the extension ended after closing the state database, which is gone; the keychain is
  // empty.
  EXPECT_FALSE(domain_registered());
  if (!fuse_missing_) {
    EXPECT_FALSE(mounted(folder()));
  }
  int status = 0;
  EXPECT_TRUE(test::wait_for([&] { return ::waitpid(*extension_, &status, WNOHANG) == *extension_; }, 30s))
      << "the extension is still running";
  extension_.reset();
  EXPECT_FALSE(fs::exists(layout_.db()));
  EXPECT_TRUE(keychain_empty());
  EXPECT_TRUE(signed_out->keychain_cleared);

  // A new login on the same device: the app's next round starts the extension again and the folder is back.
  server_->set_folder_faults(*unit, {});
  ASSERT_EQ(steps_->log_in(email_, password_), std::nullopt);
  EXPECT_FALSE(keychain_empty());
  auto core = open_core();
  ASSERT_NE(core, nullptr);
  start_app(std::move(core));
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(rounds_until([&] { return folder_there(); }))
      << "the folder did not come back: " << (domain_registered() ? "registered" : "no domain");
  if (!fuse_missing_) {
    std::error_code error;
    EXPECT_TRUE(fs::is_directory(folder(), error)) << error.message();
  }
}

// "Toch uitloggen" means the waiting change is not sent: while the question is open the server would take it again,
// and neither the app nor the extension may send it meanwhile.
TEST_F(SignOutCoreTest, WhileAskedNothingSendsTheWaitingChangeAndSigningOutAnywayKeepsItsCopy) {
  const auto unit = queue_a_refused_change();
  ASSERT_TRUE(unit.has_value());
  const std::string changes = "/api/v1/folders/" + unit->to_uuid_text() + "/changes";
  std::atomic<int> taken = 0;
  server_->on_reply([&](const testserver::RecordedRequest& request, int status) {
    if (request.method == "POST" && request.path == changes && status < 300) ++taken;
  });
  dialogs_.while_asked = [&]() -> Task<void> {
    server_->set_folder_faults(*unit, {});
    auto waiting = platform::loop::after(loop_, 5s);
    co_await waiting;
  };

  const auto outcome = sign_out();
  server_->on_reply({});
  ASSERT_TRUE(outcome.has_value());
  const auto* signed_out = std::get_if<signout::SignOutOutcome::SignedOut>(&outcome->value);
  ASSERT_NE(signed_out, nullptr) << settings::outcome_kind(*outcome);
  ASSERT_EQ(dialogs_.asked.size(), 1u);
  EXPECT_EQ(dialogs_.asked.front().unsent, 1u);
  EXPECT_EQ(taken.load(), 0) << "the change went to the server while the user was asked";
  expect_saved(*signed_out);
}

TEST_F(SignOutCoreTest, NothingPendingSignsOutWithoutAQuestion) {
  ASSERT_EQ(steps_->sign_up(server_->invite(email_).token, password_), std::nullopt);
  start_extension();
  ASSERT_FALSE(HasFailure());
  auto core = open_core();
  ASSERT_NE(core, nullptr);
  start_app(std::move(core));
  ASSERT_FALSE(HasFailure());

  const auto outcome = sign_out();
  ASSERT_TRUE(outcome.has_value());
  const auto* signed_out = std::get_if<signout::SignOutOutcome::SignedOut>(&outcome->value);
  ASSERT_NE(signed_out, nullptr) << settings::outcome_kind(*outcome);
  EXPECT_TRUE(dialogs_.asked.empty()) << "nothing was open, so nobody was asked";
  EXPECT_EQ(signed_out->copies, std::nullopt);
  EXPECT_FALSE(domain_registered());
  EXPECT_FALSE(fs::exists(layout_.db()));
  EXPECT_TRUE(keychain_empty());
}

}  // namespace
}  // namespace kestrove::app::sync

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
