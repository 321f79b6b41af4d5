/*
 * Tests the folder process and its command line against real FUSE mounts. The first test launches
 * the program detached with its home in a temporary folder, asks it over its control socket
 * whether the folder is visible, and compares that with what the system says is mounted. The
 * second mounts the folder from a host inside the test itself, so that a recording extension can
 * show which actions the program, run as a child, set on which items. Where FUSE can't mount, the
 * first test still checks that no visible path is reported, while the second is skipped.
 */
#include "kestrove/fileprovider/control/mount.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kestrove/fileprovider/control/process.h"
#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::fileprovider::control {
namespace {

namespace provider = platform::provider;
using namespace std::chrono_literals;

std::optional<std::string> mount_refused() {
  // Probed once per test run and then kept, as the static is initialised on the first call. No
  // value means mounting works; otherwise it holds the reason.
  static const std::optional<std::string> why = [] {
    kestrove::test::TempDir scratch("fp-probe");
    return platform::fuse::why_no_mount(scratch.path());
  }();
  return why;
}

// mountpoint exits with 0 only for a mount point. The path goes through the shell in single
// quotes, so it must not hold one itself.
bool is_mounted(const std::filesystem::path& p) {
  return std::system(("mountpoint -q '" + p.string() + "'").c_str()) == 0;
}

// Runs the program with `args`; its exit status and what it wrote on standard error.
std::pair<int, std::string> run_program(const std::vector<std::string>& args, const std::filesystem::path& err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(KESTROVE_FILEPROVIDER_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::FILE* f = std::freopen(err.c_str(), "w", stderr);
    (void)f;
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Read after waitpid, when the program has written its last.
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  // -1 stands for an end by a signal, 127 for a program that could not be started.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

struct Process {
  int pid = -1;
  // Covers a failed ASSERT, which leaves the test early with the detached program still running.
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
    }
  }
};

TEST(ExtensionMountTest, TheProcessMountsTheFolderInItsHomeOrSaysItIsNotVisible) {
  kestrove::test::TempDir dir("fp-mount");
  const auto container = dir.path() / "container";
  const auto runtime = dir.path() / "run";
  ::setenv("KESTROVE_ROOT", container.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  ASSERT_TRUE(provider::save_registry(container, {{"kestrove", "Kestrove", true}}));
  // Twice: with the home's folder free, and with a file in its place, where mounting must fail.
  for (const bool blocked : {false, true}) {
    if (blocked) {
      // The process leaves the mount point read-only, so it is released before it is removed.
      release_mount_point(dir.path() / "Kestrove");
      std::filesystem::remove_all(dir.path() / "Kestrove");
      std::ofstream(dir.path() / "Kestrove") << "geen map";
    }
    auto pid = provider::launch_detached(KESTROVE_FILEPROVIDER_PROGRAM, {});
    ASSERT_TRUE(pid);
    Process process{*pid};
    provider::DomainClient app(runtime / "kestrove" / provider::kControlSocket, std::string(kExtensionVersion));
    for (int i = 0; i < 200 && !app.running_version(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(app.running_version());
    const bool expect_mount = !blocked && !mount_refused();
    if (!blocked && mount_refused()) std::printf("FUSE does not mount here (%s)\n", mount_refused()->c_str());
    EXPECT_EQ(is_mounted(dir.path() / "Kestrove"), expect_mount) << "blocked: " << blocked;
    auto visible = app.visible_path(std::string(provider::kRootContainer));
    EXPECT_EQ(visible.has_value(), expect_mount) << "blocked: " << blocked;
    if (expect_mount) {
      EXPECT_EQ(*visible, dir.path() / "Kestrove");
    }
    // The stop takes the mount away.
    ::kill(*pid, SIGTERM);
    // kill with signal 0 also succeeds for a zombie, so waitpid reaps the process if it is a child
    // of this one; if it isn't, the call just fails. Waits at most 100 × 50 ms = 5 s.
    for (int i = 0; i < 100 && ::kill(*pid, 0) == 0; ++i) {
      ::waitpid(*pid, nullptr, WNOHANG);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(is_mounted(dir.path() / "Kestrove"));
  }
}

// Records the actions the host hands over; "dansen" is no action of ours.
class RecordingExtension final : public provider::RetryLaterExtension {
 public:
  void perform_action(std::string action, std::vector<std::string> ids, provider::ErrorDone done) override {
    {
      // The lock ends before done runs, so the answer can't hold up a thread that asks for
      // actions(). A refused action is recorded too.
      std::scoped_lock l(mutex);
      for (const auto& id : ids) seen.push_back(action + " " + id);
    }
    if (action == "nl.kestrove.actie.dansen") return done(provider::Error{std::string(provider::kFileDomain), 3328, {}});
    done(std::nullopt);
  }
  std::vector<std::string> actions() {
    std::scoped_lock l(mutex);
    return seen;
  }
  void clear() {
    std::scoped_lock l(mutex);
    seen.clear();
  }

 private:
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST(ActionCommandTest, SetsTheActionOnEveryPathAndReportsWhatFailed) {
  if (mount_refused()) GTEST_SKIP() << "FUSE does not mount here: " << *mount_refused();
  kestrove::test::TempDir dir("fp-actie");
  auto ext = std::make_shared<RecordingExtension>();
  auto host = provider::Host::open({.replica_dir = dir.path() / "replica", .container = dir.path(),
                                    .visible_root = dir.path() / "Kestrove"},
                                   ext);
  ASSERT_TRUE(host);
  ASSERT_TRUE(mount_folder(**host, dir.path() / "Kestrove", dir.path()));
  const auto root = (dir.path() / "Kestrove").string();
  const auto trash = root + "/" + std::string(platform::fuse::kTrashFolder);
  const auto err = dir.path() / "stderr";

  // One run takes several paths and handles them in the order given; the extension sees the items
  // as "root" and "trash", not as paths.
  auto [status, text] = run_program({"actie", "lokaal", root, trash}, err);
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(ext->actions(), (std::vector<std::string>{"nl.kestrove.actie.lokaal root", "nl.kestrove.actie.lokaal trash"}));

  std::tie(status, text) = run_program({"actie", "dansen", root}, err);
  EXPECT_EQ(status, 1);
  EXPECT_NE(text.find("niet ondersteund"), std::string::npos) << text;
  std::tie(status, text) = run_program({"actie", "lokaal", root + "/bestaat-niet"}, err);
  EXPECT_EQ(status, 1);
  // A command without an action gets a status of its own, apart from the 1 of an action that
  // failed.
  std::tie(status, text) = run_program({"actie"}, err);
  EXPECT_EQ(status, 64);

  // Every action the help lists is one the folder takes.
  std::string help;
  if (std::FILE* out = ::popen((std::string(KESTROVE_FILEPROVIDER_PROGRAM) + " actie --help").c_str(), "r")) {
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) help.append(buffer, n);
    EXPECT_EQ(::pclose(out), 0);
  }
  std::vector<std::string> listed;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // The names are the first words of the lines indented by at least four spaces; other help text
    // is passed over.
    if (!line.starts_with("    ")) continue;
    std::istringstream words(line);
    std::string name;
    words >> name;
    listed.push_back(name);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"delen", "lokaal", "online", "terugzetten"})) << help;
  for (const auto& name : listed) {
    ext->clear();
    std::tie(status, text) = run_program({"actie", name, root}, err);
    EXPECT_EQ(status, 0) << name << ": " << text;
    EXPECT_EQ(ext->actions(), std::vector<std::string>{"nl.kestrove.actie." + name + " root"});
  }
  // Dropping the host ends the mount; only then is the mount point released, so that the temporary
  // folder can be removed.
  host->reset();
  EXPECT_FALSE(is_mounted(dir.path() / "Kestrove"));
  release_mount_point(dir.path() / "Kestrove");
}

}  // namespace
}  // namespace kestrove::fileprovider::control
