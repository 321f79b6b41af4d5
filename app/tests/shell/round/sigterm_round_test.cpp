// The kestrove program, signed in against a behaving server in this process, stopped while it waits on the
// server:
// - by SIGTERM while its sync controller's round waits: the stop gives the round its ten seconds, lets it go,
//   and the program ends with status 0 and "netjesGestopt" true. The file that round was sending is still in the
//   core afterwards.
// - its extension killed as the sign-out begins: the sign-out's check waits for the one started again and ends.
// - by SIGKILL while its sign-out waits (the sign-out asked through KESTROVE_TEST_SIGN_OUT): held before the
//   server took the logout, the next start opens the account with the keychain untouched; after the server took
//   it and the sign-out mark was written, with the keychain not yet cleared (the Secret Service paused), the
//   next start finishes the sign-out: the keychain is cleared and the mark removed.
//
// The account is signed up here, through the account controller over the real flows and core, into the container
// and the Secret Service the program then uses. For the SIGTERM case the file goes in through the core before the
// program starts, so the program's first round has something to send, and the server holds every request from the
// program's start on until the program has ended, so the round is certainly in flight when the signal arrives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account_steps.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/container/core_opener.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/signout/sign_out_mark.h"
#include "kestrove/core/random.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/platform/settings/settings.h"
#include "kestrove/test/hex.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/testserver/behaving_server.h"
#include "program_child.h"
#include "secret_service_fixture.h"

namespace kestrove::app::account {
namespace {

namespace fs = std::filesystem;

std::string base64(const std::vector<std::uint8_t>& bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const auto byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += alphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  return out;  // unpadded: a padded form holds it
}
using namespace std::chrono_literals;
using platform::loop::Task;

// Holds every request the server takes while closed, until it is opened again (or a minute passed).
class Gate {
 public:
  void close() {
    std::scoped_lock lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::scoped_lock lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    if (!closed_) return;
    ++held_;
    changed_.wait_for(lock, 60s, [this] { return !closed_; });
  }
  int held() {
    std::scoped_lock lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int held_ = 0;
};

class SigtermRoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!secrets_.ready()) GTEST_SKIP() << secrets_.why();
    app::testing::make_program_root(temp_.path());
    server_ = testserver::BehavingServer::start(core::system_random());
    ASSERT_NE(server_, nullptr);
    // The security key's relying party is "localhost" for the loopback address.
    url_ = testing::with_localhost(server_->base_url());
    server_->on_request([this](const testserver::RecordedRequest& request) {
      note_credentials(request);
      if (is_logout(request)) logout_gate_.pass();
      gate_.pass();
    });
    server_->on_reply([this](const testserver::RecordedRequest& request, int status) {
      // Applied, not answered yet: the Secret Service stops before the program hears of it.
      if (is_logout(request) && status == 200 && pause_keyring_on_logout_ && keyring_) ::kill(*keyring_, SIGSTOP);
    });
  }
  void TearDown() override {
    if (keyring_) ::kill(*keyring_, SIGCONT);
    gate_.open();
    logout_gate_.open();
    for (const auto pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // The signed-in program starts the extension process detached.
    app::testing::stop_extension(temp_ / "run" / "kestrove" / platform::provider::kControlSocket,
                                 temp_ / "home" / "Kestrove");
  }

  fs::path container() const { return temp_ / "data" / "kestrove"; }
  // Every bearer token and refresh token a program showed the server.
  void note_credentials(const testserver::RecordedRequest& request) {
    std::scoped_lock lock(credentials_mutex_);
    for (auto [at, end] = request.headers.equal_range("authorization"); at != end; ++at) {
      const auto& value = at->second;
      credentials_.push_back(value.starts_with("Bearer ") ? value.substr(7) : value);
    }
    const std::string key = "\"refresh_token\":\"";
    if (const auto found = request.body.find(key); found != std::string::npos) {
      const auto from = found + key.size();
      const auto to = request.body.find('"', from);
      if (to != std::string::npos) credentials_.push_back(request.body.substr(from, to - from));
    }
  }
  std::vector<std::string> credentials() {
    std::scoped_lock lock(credentials_mutex_);
    return credentials_;
  }
  static bool is_logout(const testserver::RecordedRequest& request) {
    return request.method == "POST" && request.path.ends_with("/auth/logout");
  }
  bool key_in_keychain() {
    auto secrets = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
    auto kek = secrets->load(appshared::account::kKekAccount);
    return kek.has_value() && kek->has_value();
  }
  bool marked() const { return appshared::signout::is_set(container()); }
  // The private Secret Service's daemon: this test's child named so.
  static std::optional<pid_t> keyring_daemon() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const auto stat = app::testing::read_text(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      const auto command = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == ::getpid() && command.starts_with("gnome-keyring")) return std::stoi(name);
    }
    return std::nullopt;
  }

  // Signs up through the account controller over the real flows, into the container and the Secret Service.
  void sign_up() {
    const appshared::container::PathLayout layout(container());
    ASSERT_TRUE(layout.ensure().has_value());
    auto secrets = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
    appshared::account::Keychain keychain(*secrets);
    testing::AccountSteps steps({.loop = loop_, .workers = workers_, .clock = clock_, .server = url_,
                                 .keychain = keychain, .layout = layout,
                                 .run_until = [this](const std::function<bool()>& done, std::chrono::milliseconds limit) {
                                   const bool ended = loop_.run_until(done, limit);
                                   loop_.run_ready();
                                   return ended;
                                 }});
    ASSERT_EQ(steps.sign_up(server_->invite("gebruiker@example.test").token, "proef-wachtwoord-1"), std::nullopt);
  }

  // The core of the container, opened with the key in the Secret Service; null on failure (reported).
  std::shared_ptr<kern::synccore::SyncCore> open_core() {
    auto secrets = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
    const appshared::container::PathLayout layout(container());
    auto opened = appshared::container::open_sync_core_now(layout, "app", layout.app_temp(), "", [&] {
      return secrets->load(appshared::account::kKekAccount);
    });
    if (!opened) {
      ADD_FAILURE() << "the core did not open: " << opened.error().describe();
      return nullptr;
    }
    return *opened;
  }

  void run(Task<void> task) {
    ASSERT_TRUE(loop_.run_until([&] { return task.done(); }, 60s));
    loop_.run_ready();
  }

  pid_t start_program(const std::vector<std::string>& extra = {}) {
    const pid_t pid = app::testing::start_program({KESTROVE_APP_PROGRAM},
                                                  app::testing::program_environment(temp_.path(), url_, extra),
                                                  temp_ / "app.log");
    running_.push_back(pid);
    return pid;
  }

  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto status = app::testing::wait_exit(pid, limit);
    if (status) std::erase(running_, pid);
    return status;
  }

  std::string read_log() const { return app::testing::read_text(temp_ / "app.log"); }
  template <class Condition>
  static bool wait_for(Condition condition, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }

  std::optional<bool> clean_stop_mark() const {
    auto value =
        platform::settings::SettingsFile(temp_ / "config" / "kestrove" / "instellingen.json").boolean("netjesGestopt");
    if (!value) return std::nullopt;
    return *value;
  }

  test::TempDir temp_{"sigterm-round"};
  test::PrivateSecretService secrets_;
  std::unique_ptr<testserver::BehavingServer> server_;
  std::string url_;
  Gate gate_;
  Gate logout_gate_;
  std::atomic<bool> pause_keyring_on_logout_ = false;
  std::optional<pid_t> keyring_;
  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  platform::loop::WorkerPool workers_{2};
  std::vector<pid_t> running_;
  std::mutex credentials_mutex_;
  std::vector<std::string> credentials_;  // Guarded by credentials_mutex_.
};

TEST_F(SigtermRoundTest, SigtermWhileARoundWaitsOnTheServerStopsCleanly) {
  sign_up();
  ASSERT_FALSE(HasFailure());

  // A file put into the synced folder, not sent yet.
  std::string file_id;
  {
    auto core = open_core();
    ASSERT_NE(core, nullptr);
    ASSERT_TRUE(core->sync_all().has_value());
    const auto root = core->root_item();
    ASSERT_TRUE(root && root->has_value());
    const appshared::container::PathLayout layout(container());
    const auto content = layout.app_temp() / "brief.txt";
    std::ofstream(content) << "Nog niet verstuurd.\n";
    const auto file = core->create_file_item((*root)->id, "brief.txt", content.string(), false);
    ASSERT_TRUE(file.has_value()) << file.error().describe();
    file_id = file->item.id;
    ASSERT_EQ(core->unsent_count().value_or(0), 1u);
  }

  gate_.close();
  const pid_t app = start_program();
  // The round began and its first call to the server is held there.
  ASSERT_TRUE(wait_for([&] { return read_log().find("ronde begint") != std::string::npos && gate_.held() > 0; }, 30s))
      << read_log();
  EXPECT_EQ(clean_stop_mark(), false);

  ASSERT_EQ(::kill(app, SIGTERM), 0);
  // The stop waits ten seconds for the round, then lets it go: well within this limit.
  EXPECT_EQ(wait_exit(app, 30s), 0) << read_log();
  const auto log = read_log();
  EXPECT_NE(log.find("stoppen: een ronde loopt nog door"), std::string::npos) << log;
  EXPECT_EQ(log.find("ronde klaar"), std::string::npos) << log;  // the held round never finished
  EXPECT_EQ(clean_stop_mark(), true);
  gate_.open();

  // Nothing lost: the file is still there, sent or still waiting to be sent.
  auto core = open_core();
  ASSERT_NE(core, nullptr);
  const auto item = core->item(file_id);
  ASSERT_TRUE(item.has_value()) << item.error().describe();
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ((*item)->name, "brief.txt");
  EXPECT_FALSE((*item)->trashed);
  // The extension the program started may still be running its own engine on this database (and hold the unit's
  // lease for a moment): the file goes out at one of the rounds that follow.
  EXPECT_TRUE(wait_for([&] { return core->sync_all().has_value() && core->unsent_count().value_or(1) == 0; }, 60s))
      << "the file was never sent: " << core->unsent_count().value_or(1) << " unsent";
}

// Held at the server before it took the logout: the session is still there, so is the key.
TEST_F(SigtermRoundTest, SigkillBeforeTheServerTookTheLogoutKeepsTheAccount) {
  sign_up();
  ASSERT_FALSE(HasFailure());

  logout_gate_.close();
  const pid_t app = start_program({"KESTROVE_TEST_SIGN_OUT=1"});
  ASSERT_TRUE(wait_for([&] { return logout_gate_.held() > 0; }, 120s)) << read_log();
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  EXPECT_EQ(wait_exit(app, 10s), 128 + SIGKILL);
  EXPECT_TRUE(key_in_keychain());
  EXPECT_FALSE(marked());

  const auto before = read_log().size();
  const pid_t again = start_program();
  ASSERT_TRUE(wait_for([&] { return read_log().find("ronde klaar", before) != std::string::npos; }, 60s))
      << "the account did not open: " << read_log().substr(before);
  EXPECT_EQ(read_log().find("onaf uitloggen", before), std::string::npos);
  EXPECT_TRUE(key_in_keychain());
  ASSERT_EQ(::kill(again, SIGTERM), 0);
  EXPECT_EQ(wait_exit(again, 30s), 0) << read_log().substr(before);
}

// The server took the logout and the program wrote the mark, but died before the keychain was cleared (the
// Secret Service paused from the server's reply on): the next start clears it and removes the mark.
TEST_F(SigtermRoundTest, SigkillAfterTheLogoutBeforeTheKeychainWasClearedIsFinishedAtTheNextStart) {
  sign_up();
  ASSERT_FALSE(HasFailure());
  keyring_ = keyring_daemon();
  ASSERT_TRUE(keyring_.has_value()) << "no Secret Service daemon of this test";

  pause_keyring_on_logout_ = true;
  const pid_t app = start_program({"KESTROVE_TEST_SIGN_OUT=1"});
  ASSERT_TRUE(wait_for([&] { return marked(); }, 120s)) << read_log();
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  EXPECT_EQ(wait_exit(app, 10s), 128 + SIGKILL);
  ::kill(*keyring_, SIGCONT);
  EXPECT_TRUE(key_in_keychain()) << "the keychain was cleared before the program died";

  const auto before = read_log().size();
  const pid_t again = start_program();
  EXPECT_TRUE(wait_for([&] { return read_log().find("onaf uitloggen afgemaakt", before) != std::string::npos; }, 60s))
      << read_log().substr(before);
  EXPECT_FALSE(key_in_keychain());
  EXPECT_FALSE(marked());
  EXPECT_EQ(read_log().find("ronde begint", before), std::string::npos) << "no account was opened";
  ASSERT_EQ(::kill(again, SIGTERM), 0);
  EXPECT_EQ(wait_exit(again, 30s), 0) << read_log().substr(before);
}

// The extension killed (SIGKILL) as the sign-out begins, at once and a moment later, while the sign-out's check
// asks it whether the folder settled and what is pending: its supervisor starts it again, the check asks the new
// process, and the sign-out ends signed out without a question (nobody is there to answer one).
TEST_F(SigtermRoundTest, AnExtensionKilledAsTheSignOutBeginsIsStartedAgainAndTheSignOutEnds) {
  sign_up();
  ASSERT_FALSE(HasFailure());
  const auto socket = temp_ / "run" / "kestrove" / platform::provider::kControlSocket;
  const pid_t app = start_program({"KESTROVE_TEST_SIGN_OUT=1"});
  ASSERT_TRUE(wait_for([&] { return read_log().find("uitloggen gevraagd") != std::string::npos; }, 60s)) << read_log();
  // The extension may still be starting when the sign-out is asked for: wait until it listens.
  std::optional<pid_t> extension;
  ASSERT_TRUE(wait_for([&] { return (extension = app::testing::pid_behind(socket)).has_value(); }, 30s)) << read_log();
  ASSERT_EQ(::kill(*extension, SIGKILL), 0);
  EXPECT_TRUE(wait_for([&] { return read_log().find("uitloggen: ") != std::string::npos; }, 60s)) << read_log();
  const auto log = read_log();
  EXPECT_NE(log.find("de bestandsdienst stopte onverwacht en is opnieuw gestart"), std::string::npos) << log;
  EXPECT_NE(log.find("uitloggen: uitgelogd"), std::string::npos) << log;
  EXPECT_FALSE(key_in_keychain());
  EXPECT_FALSE(marked());
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  EXPECT_EQ(wait_exit(app, 30s), 0) << read_log();
}

// No log line of either program holds a secret. The extension and the app run signed in; the app gets an invitation
// link from a second start and hands the session over to the web application on a desktop where nothing opens a
// browser (no portal, no "xdg-open"), which makes Qt warn; then it stops. Both logs, Qt's warnings included, are read
// for the password, the invitation's token, the key-encryption key, every bearer and refresh token the server saw,
// and any hand-over address with its secret.
TEST_F(SigtermRoundTest, NoLogLineOfAFullRunHoldsASecret) {
  const std::string password = "proef-wachtwoord-1";
  sign_up();
  ASSERT_FALSE(HasFailure());
  const auto invitation = server_->invite("tweede@example.test").token;
  auto secrets = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
  auto kek = secrets->load(appshared::account::kKekAccount);
  ASSERT_TRUE(kek && *kek);
  const std::vector<std::uint8_t> key((*kek)->view().begin(), (*kek)->view().end());

  // A PATH without an opener: the hand-over finds nothing to open its address with.
  const auto bare = temp_ / "bin";
  fs::create_directories(bare);
  auto env = app::testing::program_environment(temp_.path(), url_, {"KESTROVE_TEST_WEB_ACCESS=1"});
  std::erase_if(env, [](const std::string& entry) {
    return entry.starts_with("PATH=") || entry.starts_with("BROWSER=") || entry.starts_with("DEFAULT_BROWSER=");
  });
  env.push_back("PATH=" + bare.string());
  const auto extension_log = temp_ / "extension.log";
  running_.push_back(app::testing::start_program({KESTROVE_FILEPROVIDER_PROGRAM}, env, extension_log));
  const pid_t app = app::testing::start_program({KESTROVE_APP_PROGRAM}, env, temp_ / "app.log");
  running_.push_back(app);
  ASSERT_TRUE(wait_for([&] { return read_log().find("ronde klaar") != std::string::npos; }, 60s)) << read_log();
  ASSERT_TRUE(wait_for([&] { return read_log().find("adres openen lukte niet") != std::string::npos; }, 30s))
      << read_log();
  // A second start hands its invitation link to the running app and ends.
  const pid_t second = app::testing::start_program(
      {KESTROVE_APP_PROGRAM, "kestrove://uitnodiging#" + invitation}, env, temp_ / "app.log");
  EXPECT_EQ(app::testing::wait_exit(second, 30s), 0) << read_log();
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  EXPECT_EQ(wait_exit(app, 30s), 0) << read_log();

  std::vector<std::pair<std::string, std::string>> secret_texts = {
      {"the password", password},
      {"the invitation's token", invitation},
      {"the key-encryption key in hex", test::to_hex(key)},
      {"the key-encryption key in base64", base64(key, false)},
      {"the key-encryption key in base64url", base64(key, true)},
  };
  const auto stored = std::string((*kek)->text());
  if (std::ranges::all_of(stored, [](char c) { return c > ' ' && c < 127; })) {
    secret_texts.emplace_back("the key-encryption key as stored", stored);
  }
  for (const auto& token : credentials()) {
    if (token.size() >= 16) secret_texts.emplace_back("a token the server saw", token);
  }
  ASSERT_GT(secret_texts.size(), 5u) << "the programs showed the server no token";
  for (const auto& [what, log] : {std::pair{"app", read_log()}, std::pair{"extension", app::testing::read_text(extension_log)}}) {
    for (const auto& [name, secret] : secret_texts) {
      EXPECT_EQ(log.find(secret), std::string::npos) << what << "'s log holds " << name;
    }
    // A hand-over address only with its secret cut.
    for (auto at = log.find("doorgeven="); at != std::string::npos; at = log.find("doorgeven=", at + 1)) {
      EXPECT_TRUE(log.compare(at + 10, std::string_view("…").size(), "…") == 0)
          << what << "'s log holds a hand-over secret: " << log.substr(at, 60);
    }
    EXPECT_EQ(log.find("uitnodiging#" + invitation.substr(0, 8)), std::string::npos) << what;
  }
  // Qt's warning about the address came through the app's log, with the secret cut.
  EXPECT_NE(read_log().find("kestrove[app] adres openen lukte niet"), std::string::npos) << read_log();
}

}  // namespace
}  // namespace kestrove::app::account
