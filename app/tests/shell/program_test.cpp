// The kestrove program itself, as child processes on Qt's offscreen platform, each with a throwaway home, runtime
// directory and Secret Service: SIGTERM ends it with status 0 and the clean-stop mark set; a second start hands its
// link (or its request to stop) to the running app and exits 0; a request from another user is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrove/platform/settings/settings.h"
#include "kestrove/test/temp_dir.h"
#include "program_child.h"
#include "secret_service_fixture.h"
#include "shell/control_socket.h"

namespace kestrove::app::shell {
namespace {

using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
 protected:
  test::TempDir temp{"program"};
  test::PrivateSecretService secrets;

  void SetUp() override {
    if (!secrets.ready()) GTEST_SKIP() << secrets.why();
    testing::make_program_root(temp.path());
  }
  void TearDown() override {
    for (const auto pid : running) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::filesystem::path socket() const { return temp / "run" / "kestrove" / kSocketName; }
  std::filesystem::path settings_file() const { return temp / "config" / "kestrove" / "instellingen.json"; }

  // Starts the program with `args`; its standard error goes to `log_name` in the temporary directory.
  pid_t start(const std::vector<std::string>& args, const std::string& log_name) {
    std::vector<std::string> argv{KESTROVE_APP_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // A loopback address nobody answers on: nothing leaves the machine, and a call to the server fails at once.
    const pid_t pid = testing::start_program(
        std::move(argv), testing::program_environment(temp.path(), "http://127.0.0.1:9"), temp / log_name);
    running.push_back(pid);
    return pid;
  }

  // The exit status, or none when it did not end within `limit`.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit = 20s) {
    auto status = testing::wait_exit(pid, limit);
    if (status) std::erase(running, pid);
    return status;
  }

  // Waits until the app answers on its socket (its main loop runs).
  bool answers(std::chrono::milliseconds limit = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      if (send_request(socket(), "show", 2s) == "ok") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string read_log(const std::string& name) const { return testing::read_text(temp / name); }
  bool log_shows(const std::string& name, const std::string& line, std::chrono::milliseconds limit = 10s) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      if (read_log(name).find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::optional<bool> clean_stop_mark() const {
    auto value = platform::settings::SettingsFile(settings_file()).boolean("netjesGestopt");
    if (!value) return std::nullopt;
    return *value;
  }

  std::vector<pid_t> running;
};

TEST_F(ProgramTest, SigtermStopsCleanlyWithStatusZero) {
  const pid_t app = start({}, "app.log");
  ASSERT_TRUE(answers()) << read_log("app.log");
  EXPECT_EQ(clean_stop_mark(), false);  // this start set it to false
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  EXPECT_EQ(wait_exit(app), 0) << read_log("app.log");
  EXPECT_EQ(clean_stop_mark(), true);
  EXPECT_FALSE(std::filesystem::exists(socket()));

  // The next start after a kill finds the mark false.
  const pid_t killed = start({}, "killed.log");
  ASSERT_TRUE(answers()) << read_log("killed.log");
  ::kill(killed, SIGKILL);
  wait_exit(killed);
  EXPECT_EQ(clean_stop_mark(), false);
}

TEST_F(ProgramTest, SecondStartHandsItsLinkOverAndExits) {
  const pid_t app = start({}, "app.log");
  ASSERT_TRUE(answers()) << read_log("app.log");
  const std::string token = "proefProefproefProefproefProefproefProefpro";  // 43 characters, as tokens are
  const pid_t second = start({"kestrove://uitnodiging#" + token}, "second.log");
  EXPECT_EQ(wait_exit(second), 0) << read_log("second.log");
  // The link reached the account flow, which looked the invitation up (the server does not answer here).
  EXPECT_TRUE(log_shows("app.log", "aanmelden: Offline")) << read_log("app.log");
  EXPECT_EQ(read_log("app.log").find(token), std::string::npos);  // the link's token is never logged

  // A start asking it to stop: the app names who asked and ends with status 0.
  const pid_t stopper = start({"--stop"}, "stopper.log");
  EXPECT_EQ(wait_exit(stopper), 0) << read_log("stopper.log");
  EXPECT_TRUE(log_shows("app.log", "stoppen gevraagd door kestrove")) << read_log("app.log");
  EXPECT_EQ(wait_exit(app), 0) << read_log("app.log");
  EXPECT_EQ(clean_stop_mark(), true);
}

TEST_F(ProgramTest, StopRequestOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  const pid_t app = start({}, "app.log");
  ASSERT_TRUE(answers()) << read_log("app.log");
  // Open the way to the socket for everybody, so only the app's own check stands between.
  for (const auto& dir : {temp.path(), temp / "run", temp / "run" / "kestrove"}) ::chmod(dir.c_str(), 0755);
  ::chmod(socket().c_str(), 0777);
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const auto answer = send_request(socket(), "quit");
    ::_exit(!answer ? 2 : *answer == "geweigerd" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted, 2: no answer, 3: no uid switch";
  EXPECT_TRUE(log_shows("app.log", "verzoek van een andere gebruiker geweigerd")) << read_log("app.log");
  EXPECT_TRUE(answers(5s));  // still running
  EXPECT_EQ(wait_exit(app, 300ms), std::nullopt);
  ::kill(app, SIGTERM);
  EXPECT_EQ(wait_exit(app), 0);
}

}  // namespace
}  // namespace kestrove::app::shell
