// The custom actions through the real program: `kestrove-fileprovider actie NAAM PAD…` sets the attribute
// on the folder the extension process mounted, and the process's extension object answers it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/lifted_guard.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestrove/fileprovider/control/process.h"
#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::fileprovider::control {
namespace {

namespace provider = platform::provider;
using namespace std::chrono_literals;

// The program's exit status and its standard error.
std::pair<int, std::string> run_command(const std::vector<std::string>& args, const std::filesystem::path& err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(KESTROVE_FILEPROVIDER_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (std::freopen(err.c_str(), "w", stderr) == nullptr) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

bool is_mount_point(const std::filesystem::path& p) {
  return std::system(("mountpoint -q '" + p.string() + "'").c_str()) == 0;
}

// Stops the process (SIGTERM, SIGKILL after 5 s; it is not our child) and waits until its mount is gone, so
// the temporary folder can be removed.
struct Running {
  pid_t pid = -1;
  std::filesystem::path folder;
  ~Running() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && is_mount_point(folder); ++i) std::this_thread::sleep_for(50ms);
  }
};

TEST(ProcessActionsTest, TheProcessRunsTheCommandsActionsAndSaysWhichMustWait) {
  kestrove::test::TempDir dir("fp-proces-actie");
  if (auto why = platform::fuse::why_no_mount(dir.path())) GTEST_SKIP() << "FUSE does not mount here: " << *why;
  const auto container = dir.path() / "container";
  const auto runtime = dir.path() / "run";
  const auto folder = dir.path() / "Kestrove";
  const fileprovider::testing::LiftedGuard lifted{folder};
  ::setenv("KESTROVE_ROOT", container.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  ASSERT_TRUE(provider::save_registry(container, {{"kestrove", "Kestrove", true}}));
  auto pid = provider::launch_detached(KESTROVE_FILEPROVIDER_PROGRAM, {});
  ASSERT_TRUE(pid);
  Running process{*pid, folder};
  for (int i = 0; i < 200 && !is_mount_point(folder); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(is_mount_point(folder));
  const auto err = dir.path() / "stderr";

  // An action that is not ours is "not supported", answered by the actions themselves.
  auto [status, text] = run_command({"actie", "dansen", folder.string()}, err);
  EXPECT_EQ(status, 1);
  EXPECT_NE(text.find("niet ondersteund"), std::string::npos) << text;

  // Restoring the trash folder itself restores nothing and succeeds, with or without a core.
  std::tie(status, text) =
      run_command({"actie", "terugzetten", (folder / std::string(platform::fuse::kTrashFolder)).string()}, err);
  EXPECT_EQ(status, 0) << text;

  // A known action that needs the core: nobody is signed in here, so it has to wait, and says so (not "not
  // supported", which is how the kernel would pass on a plain EAGAIN).
  std::tie(status, text) = run_command({"actie", "lokaal", folder.string()}, err);
  EXPECT_EQ(status, 1);
  EXPECT_NE(text.find("probeer het later opnieuw"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrove::fileprovider::control
