// The folder process as the app watches it and as a local program can hurt it, with the real
// `kestrove-fileprovider` on a signed-in device: killed with SIGKILL it is started again by the supervisor and
// its folder comes back; while it is down, its mount point takes no writes, and what is found there at the
// next mount is kept, never hidden; a stop asked for is no crash; names the core refuses fail at the call that
// makes them; a FIFO in place of the app's lock neither hangs the folder nor the stop; a damaged registry is
// set aside and rebuilt; a size the disk cannot hold is refused at `truncate`.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/container/presence.h"
#include "kestrove/fileprovider/control/registry.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/provider/supervisor.h"
#include "mount/process_devices.h"

namespace kestrove::fileprovider::control {
namespace {

using platform::fuse::testing::eventually;
using platform::fuse::testing::quoted;
using platform::fuse::testing::read_all;
using platform::fuse::testing::sh;
using namespace std::chrono_literals;

class SupervisedFolderTest : public fileprovider::testing::TwoSignedInDevices {
 protected:
  void TearDown() override {
    if (supervisor_) supervisor_->stop();
    // The processes the supervisor started are no children of this one: killed by their id.
    for (const int pid : restarted_) ::kill(pid, SIGKILL);
    for (const int pid : restarted_) {
      (void)eventually([&] { return ::kill(pid, 0) != 0; }, 5s);
    }
  }

  platform::provider::Supervisor& supervise() {
    std::vector<std::string> environment;
    for (const auto& [k, v] : devices_.first.environment()) environment.push_back(k + "=" + v);
    auto command = a_.command();
    supervisor_ = std::make_unique<platform::provider::Supervisor>(platform::provider::SupervisorOptions{
        .client = a_.client(),
        .program = "/bin/sh",
        .args = std::vector<std::string>(command.begin() + 1, command.end()),
        .environment = environment,
        .runtime_dir = devices_.first.runtime_dir() / "kestrove",
        .mountpoint = a_.folder(),
        .clock = &platform::clock::system_clock()});
    supervisor_->start();
    return *supervisor_;
  }
  void note_restarted() {
    if (supervisor_ && supervisor_->last_started()) restarted_.push_back(*supervisor_->last_started());
  }

  std::string log_text() const { return read_all(a_.log()).value_or(""); }
  std::filesystem::path registry() const { return devices_.first.container() / platform::provider::kRegistryFile; }

  std::unique_ptr<platform::provider::Supervisor> supervisor_;
  std::vector<int> restarted_;
};

// The errno of `call` (0 when it succeeded).
template <class Call>
int errno_of(Call call) {
  errno = 0;
  return call() < 0 ? errno : 0;
}

TEST_F(SupervisedFolderTest, AKilledProcessIsStartedAgainAndAStopAskedForIsNot) {
  ASSERT_TRUE(a_.start());
  ASSERT_TRUE(fileprovider::testing::hands_changes_over(a_));
  auto& supervisor = supervise();
  ASSERT_TRUE(eventually([&] { return a_.client().running_version().has_value(); }, 5s));
  std::this_thread::sleep_for(500ms);  // the supervisor has seen it answer

  const auto killed = std::chrono::steady_clock::now();
  a_.kill();
  ASSERT_TRUE(eventually([&] { return supervisor.restarts() == 1 && a_.mounted(); }, 15s))
      << "the killed process was not started again";
  note_restarted();
  const auto back = std::chrono::steady_clock::now() - killed;
  std::printf("the folder was back %lld ms after the kill\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));
  EXPECT_TRUE(eventually([&] { return read_all(a_.folder() / "proef.txt") == "proef"; }, 10s));
  EXPECT_FALSE(supervisor.folder_down());

  // SIGTERM is a stop asked for: it leaves its mark, nothing starts it again, and the folder is judged down.
  ASSERT_TRUE(supervisor.last_started());
  ASSERT_EQ(::kill(*supervisor.last_started(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return !a_.mounted(); }, 10s));
  EXPECT_TRUE(eventually([&] { return supervisor.folder_down(); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(supervisor.restarts(), 1);
  EXPECT_FALSE(a_.mounted());
  EXPECT_TRUE(platform::files::exists(devices_.first.runtime_dir() / "kestrove" / platform::provider::kStopMark));
}

TEST_F(SupervisedFolderTest, TheMountPointOfADeadProcessTakesNoWritesAndWhatIsFoundThereIsKept) {
  ASSERT_TRUE(a_.start());
  ASSERT_TRUE(fileprovider::testing::hands_changes_over(a_));
  a_.kill();
  ASSERT_TRUE(eventually([&] { return !a_.mounted(); }, 5s));

  // Down: neither a file nor a folder can be made in it by the user's programs (run without the power to
  // override file permissions, which this test may have).
  const auto under = a_.folder() / "onder.txt";
  const std::string as_user = "setpriv --bounding-set -dac_override,-dac_read_search -- sh -c ";
  const auto as_user_sh = [&](const std::string& command) {
    return sh(as_user + quoted(std::filesystem::path(command)) + " 2>/dev/null");
  };
  EXPECT_NE(as_user_sh("echo x > " + quoted(under)), 0);
  EXPECT_NE(as_user_sh("mkdir " + quoted(a_.folder() / "map")), 0);
  EXPECT_NE(as_user_sh("cp /etc/hostname " + quoted(a_.folder())), 0);
  EXPECT_EQ(platform::files::list_directory(a_.folder()).value_or(std::vector<platform::files::Entry>{1}).size(), 0U);

  // Back: the synced file is there again.
  ASSERT_TRUE(a_.start());
  EXPECT_TRUE(eventually([&] { return read_all(a_.folder() / "proef.txt") == "proef"; }, 10s));

  // What another program put there while the guard was off is moved into "Bewaard" at the mount, and said.
  a_.kill();
  a_.release_folder();
  std::ofstream(under) << "onder";
  ASSERT_TRUE(a_.start());
  EXPECT_FALSE(platform::files::exists(under));
  const auto kept = devices_.first.container() / platform::provider::kPreservedFolder;
  auto folders = platform::files::list_directory(kept);
  ASSERT_TRUE(folders && folders->size() == 1) << "nothing kept in " << kept;
  EXPECT_TRUE((*folders)[0].name.ends_with(kFoundWhileUnmounted));
  EXPECT_EQ(read_all(kept / (*folders)[0].name / "onder.txt"), "onder");
  EXPECT_NE(log_text().find("niet aangekoppeld was; bewaard in"), std::string::npos) << log_text();
  EXPECT_TRUE(eventually([&] { return read_all(a_.folder() / "proef.txt") == "proef"; }, 10s));
}

TEST_F(SupervisedFolderTest, ANameTheCoreRefusesFailsAtTheCallThatMakesIt) {
  ASSERT_TRUE(a_.start());
  const auto folder = a_.folder();
  ASSERT_EQ(sh("printf goed > " + quoted(folder / "goed.txt")), 0);
  struct Case {
    const char* what;
    std::string name;
  };
  const std::vector<Case> refused = {
      {"a backslash", "a\\b.txt"},
      {"a line break", "regel\nbreuk.txt"},
      {"a tab", "tab\tje.txt"},
      {"a control character", std::string("bel\x07.txt")},
      {"DEL", std::string("weg\x7f.txt")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto at = folder / c.name;
    EXPECT_EQ(errno_of([&] { return ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }), EINVAL);
    EXPECT_EQ(errno_of([&] { return ::mkdir(at.c_str(), 0700); }), EINVAL);
    EXPECT_EQ(errno_of([&] { return ::rename((folder / "goed.txt").c_str(), at.c_str()); }), EINVAL);
    EXPECT_NE(errno_of([&] { return ::link((folder / "goed.txt").c_str(), at.c_str()); }), 0);
    EXPECT_FALSE(platform::files::exists(at));
  }
  EXPECT_EQ(read_all(folder / "goed.txt"), "goed");

  // Names the core takes, and the local names the device keeps without syncing them, are made as asked.
  for (const std::string name : {"één — ✓.txt", ".DS_Store", "~$rapport.docx"}) {
    SCOPED_TRACE(name);
    const auto at = folder / name;
    EXPECT_EQ(sh("printf x > " + quoted(at)), 0);
    EXPECT_EQ(read_all(at), "x");
  }
}

TEST_F(SupervisedFolderTest, AFifoInPlaceOfTheAppsLockHangsNeitherTheFolderNorTheStop) {
  ASSERT_TRUE(a_.start());
  ASSERT_TRUE(fileprovider::testing::hands_changes_over(a_));
  const auto lock = appshared::container::presence::lock_file(appshared::container::PathLayout(devices_.first.container()));
  (void)platform::files::remove_entry(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_FALSE(appshared::container::presence::is_app_running_at(lock));

  // The extension probes the lock before its own work: a new file, a listing, a read all answer.
  EXPECT_EQ(sh("timeout 20 sh -c 'printf twee > " + quoted(a_.folder() / "twee.txt") + "'"), 0);
  EXPECT_EQ(sh("timeout 20 ls " + quoted(a_.folder()) + " > /dev/null"), 0);
  EXPECT_EQ(sh("timeout 20 cat " + quoted(a_.folder() / "proef.txt") + " > /dev/null"), 0);
  auto stable = a_.client().wait_for_stabilization(15s);
  EXPECT_TRUE(stable && *stable);

  // SIGTERM ends it within 5 s.
  ASSERT_TRUE(a_.pid);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(*a_.pid, SIGTERM), 0);
  bool ended = false;
  while (std::chrono::steady_clock::now() - asked < 5s) {
    if (::waitpid(*a_.pid, nullptr, WNOHANG) == *a_.pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << "still running 5 s after SIGTERM";
  if (ended) a_.pid.reset();
}

TEST_F(SupervisedFolderTest, ADamagedRegistryIsSetAsideAndRebuiltAndTheFolderMounts) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> damage;
  };
  const auto outside = devices_.first.container().parent_path() / "elders.json";
  const std::vector<Case> cases = {
      {"not JSON", [](const auto& p) { std::ofstream(p) << "{ \"domeinen\": [ kapot"; }},
      {"a symlink", [&](const auto& p) {
         std::ofstream(outside) << R"({"domeinen":[]})";
         std::filesystem::create_symlink(outside, p);
       }},
      {"a FIFO", [](const auto& p) { ::mkfifo(p.c_str(), 0600); }},
      {"20 MB", [](const auto& p) { std::ofstream(p) << std::string(20U << 20, ' ') << R"({"domeinen":[]})"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::files::remove_entry(registry());
    (void)platform::files::remove_entry(registry().string() + std::string(kDamagedRegistrySuffix));
    c.damage(registry());
    ASSERT_TRUE(a_.start(false)) << "the process did not mount with the registry " << c.what;
    auto domains = platform::provider::load_registry(devices_.first.container());
    ASSERT_TRUE(domains) << domains.error().description;
    EXPECT_EQ(*domains, (std::vector<platform::provider::DomainRecord>{{"kestrove", "Kestrove", true}}));
    EXPECT_TRUE(platform::files::exists(registry().string() + std::string(kDamagedRegistrySuffix)));
    EXPECT_NE(log_text().find("register beschadigd"), std::string::npos);
    a_.kill();
    a_.release_folder();
  }
  // The link was moved aside, not followed: what it pointed to is as it was.
  EXPECT_EQ(read_all(outside), R"({"domeinen":[]})");
}

TEST_F(SupervisedFolderTest, ASizeTheDiskCannotHoldIsRefusedAtTruncate) {
  ASSERT_TRUE(a_.start());
  ASSERT_TRUE(fileprovider::testing::hands_changes_over(a_));
  const auto file = a_.folder() / "proef.txt";
  const auto free_here = std::filesystem::space(devices_.first.container()).available;
  ASSERT_LT(free_here, std::uintmax_t{1} << 40) << "this disk has a terabyte free";
  EXPECT_NE(sh("truncate -s 1T " + quoted(file) + " 2>/dev/null"), 0);
  EXPECT_EQ(errno_of([&] { return ::truncate(file.c_str(), off_t{1} << 40); }), ENOSPC);
  EXPECT_EQ(read_all(file), "proef");
  // A size that fits is taken, holes and all.
  EXPECT_EQ(sh("truncate -s 64M " + quoted(file)), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{64} << 20);
  auto stable = a_.client().wait_for_stabilization(30s);
  EXPECT_TRUE(stable && *stable);
}

}  // namespace
}  // namespace kestrove::fileprovider::control
