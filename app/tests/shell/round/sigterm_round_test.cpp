// The kestrove program, signed in against a behaving server in this process, stopped by SIGTERM while its sync
// controller's round waits on the server: the stop gives the round its ten seconds, lets it go, and the program
// ends with status 0 and "netjesGestopt" true. The file that round was sending is still in the core afterwards.
//
// The account is signed up here, through the account controller over the real flows and core, into the container
// and the Secret Service the program then uses; the file goes in through the core before the program starts, so
// the program's first round has something to send. The server holds every request from the program's start on
// until the program has ended, so the round is certainly in flight when the signal arrives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/account_controller.h"
#include "account/flow_adapters.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/container/core_opener.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/flows/kern_backend.h"
#include "kestrove/core/random.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/fido/fake_authenticator.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/platform/settings/settings.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/testserver/behaving_server.h"
#include "secret_service_fixture.h"
#include "webauthn/core_answers.h"
#include "webauthn/webauthn_controller.h"

extern "C" char** environ;

namespace kestrove::app::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::loop::Task;

class Prompts final : public webauthn::CeremonyPrompts {
 public:
  void show_key(webauthn::Purpose, webauthn::KeyStage, std::function<void()>) override {}
  void ask_pin(bool, std::function<void(std::optional<core::SecretBuffer>)> answer) override {
    answer(core::SecretBuffer::from_text("2468"));
  }
  void close() override {}
};
class NoClipboard final : public Clipboard {
 public:
  void put_secret(std::string_view) override {}
  std::uint64_t change_count() const override { return 0; }
  void clear() override {}
};
class NoPrinter final : public Printer {
 public:
  void print(std::span<const core::SecretBuffer>) override {}
};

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
    for (const char* sub : {"home", "config", "data", "run"}) fs::create_directories(temp_ / sub);
    ::chmod((temp_ / "run").c_str(), 0700);
    server_ = testserver::BehavingServer::start(core::system_random());
    ASSERT_NE(server_, nullptr);
    // The security key's relying party is "localhost" for the loopback address.
    url_ = server_->base_url();
    if (const auto at = url_.find("127.0.0.1"); at != std::string::npos) url_.replace(at, 9, "localhost");
    server_->on_request([this](const testserver::RecordedRequest&) { gate_.pass(); });
  }
  void TearDown() override {
    gate_.open();
    for (const auto pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  fs::path container() const { return temp_ / "data" / "kestrove"; }

  // Signs up through the account controller over the real flows, into the container and the Secret Service.
  void sign_up() {
    const appshared::container::PathLayout layout(container());
    ASSERT_TRUE(layout.ensure().has_value());
    auto secrets = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
    appshared::account::Keychain keychain(*secrets);
    auto store = std::make_shared<appshared::account::KeychainSessionStore>(keychain, std::nullopt);
    auto maker = std::make_shared<SharedFlowMaker>(SharedFlowMaker::Config{
        appshared::flows::FlowThreads{workers_, loop_}, clock_, std::make_shared<appshared::flows::KernBackend>(url_),
        store, "Proefcomputer", [layout] { return appshared::SharedResult<appshared::container::PathLayout>(layout); }});
    auto key = std::make_shared<platform::fido::FakeAuthenticator>();
    key->plug();
    auto ceremonies = std::make_shared<webauthn::WebAuthnController>(webauthn::WebAuthnController::Setup{
        loop_, workers_, key, std::make_shared<Prompts>(), std::make_shared<webauthn::CoreAnswers>(),
        webauthn::relying_party_for(url_).value_or(""), 50ms});
    NoClipboard clipboard;
    NoPrinter printer;
    auto output = std::make_shared<RecoveryCodeOutput>(loop_, clipboard, printer);
    AccountController account(AccountController::Setup{loop_, maker, ceremonies, output});

    account.receive_link("https://kestrove.nl/uitnodiging#" + server_->invite("gebruiker@example.test").token);
    ASSERT_TRUE(loop_.run_until(
        [&] { return account.state().invitation_email.has_value() || account.state().message.has_value(); }, 60s));
    ASSERT_EQ(account.state().message, std::nullopt);
    run(account.submit_invitation("", core::SecretBuffer::from_text("proef-wachtwoord-1"),
                                  core::SecretBuffer::from_text("proef-wachtwoord-1")));
    ASSERT_EQ(account.state().sign_up_step, SignUpStep::SecondFactor) << account.state().message.value_or("");
    account.choose(Choice::Key);
    run(account.start_passkey());
    ASSERT_EQ(account.state().sign_up_step, SignUpStep::Recovery) << account.state().message.value_or("");
    std::vector<std::string> groups;
    for (const auto& group : account.state().recovery_groups) groups.emplace_back(group.text());
    std::vector<std::string> answers;
    for (const auto index : account.state().challenge.groups()) answers.push_back(groups.at(index));
    account.check_recovery(answers);
    ASSERT_EQ(account.state().sign_up_step, SignUpStep::Done);
    loop_.run_ready();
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

  pid_t start_program() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("KESTROVE_") ||
          entry.starts_with("QT_QPA_PLATFORM=") || entry.starts_with("DISPLAY=") ||
          entry.starts_with("WAYLAND_DISPLAY=")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.push_back("HOME=" + (temp_ / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (temp_ / "config").string());
    env.push_back("XDG_DATA_HOME=" + (temp_ / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (temp_ / "run").string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("KESTROVE_SERVER=" + url_);
    std::vector<std::string> argv{KESTROVE_APP_PROGRAM};
    const auto log = (temp_ / "app.log").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, STDERR_FILENO);
      ::dup2(out, STDOUT_FILENO);
      std::vector<char*> c_argv, c_env;
      for (auto& a : argv) c_argv.push_back(a.data());
      for (auto& e : env) c_env.push_back(e.data());
      c_argv.push_back(nullptr);
      c_env.push_back(nullptr);
      ::execve(c_argv[0], c_argv.data(), c_env.data());
      ::_exit(127);
    }
    running_.push_back(pid);
    return pid;
  }

  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(running_, pid);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::string read_log() const {
    std::ifstream in(temp_ / "app.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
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
  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  platform::loop::WorkerPool workers_{2};
  std::vector<pid_t> running_;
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
  ASSERT_TRUE(core->sync_all().has_value());
  EXPECT_EQ(core->unsent_count().value_or(1), 0u);
}

}  // namespace
}  // namespace kestrove::app::account
