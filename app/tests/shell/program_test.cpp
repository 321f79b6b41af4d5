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
#include "secret_service_fixture.h"
#include "shell/control_socket.h"

namespace kestrove::app::shell {
namespace {

using namespace std::chrono_literals;

extern "C" char** environ;

class ProgramTest : public ::testing::Test {
 protected:
  test::TempDir temp{"program"};
  test::PrivateSecretService secrets;

  void SetUp() override {
    if (!secrets.ready()) GTEST_SKIP() << secrets.why();
    for (const char* sub : {"home", "config", "data", "run"}) std::filesystem::create_directories(temp / sub);
    ::chmod((temp / "run").c_str(), 0700);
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
    env.push_back("HOME=" + (temp / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (temp / "config").string());
    env.push_back("XDG_DATA_HOME=" + (temp / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (temp / "run").string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    // A loopback address nobody answers on: nothing leaves the machine, and a call to the server fails at once.
    env.push_back("KESTROVE_SERVER=http://127.0.0.1:9");
    std::vector<std::string> argv{KESTROVE_APP_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto log = (temp / log_name).string();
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
    running.push_back(pid);
    return pid;
  }

  // The exit status, or none when it did not end within `limit`.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(running, pid);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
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

  std::string read_log(const std::string& name) const {
    std::ifstream in(temp / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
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
