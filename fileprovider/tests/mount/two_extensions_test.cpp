// Two devices of one account, each with its own extension process (container, mount, private session bus and
// throwaway keyring), the app not running: what a user does in A's folder with ordinary commands arrives in
// B's. It needs extension processes that hand their changes to a core signed in on both devices; until they
// can, the test says so and skips (the same script runs between two hosts in platform/fuse's tests).
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <random>

#include "fuse/device.h"
#include "kestrove/fileprovider/control/process.h"
#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/provider/domain_service.h"
#include "provider/two_devices.h"

namespace kestrove::fileprovider::control {
namespace {

namespace provider = platform::provider;
using platform::fuse::testing::eventually;
using platform::fuse::testing::MountedFolder;
using platform::fuse::testing::quoted;
using platform::fuse::testing::sh;
using namespace std::chrono_literals;

struct Extension {
  const provider::testing::TestDevice& device;
  std::optional<pid_t> pid;

  std::filesystem::path folder() const { return device.home() / "Kestrove"; }
  provider::DomainClient client() const {
    return provider::DomainClient(device.runtime_dir() / "kestrove" / provider::kControlSocket,
                                  std::string(kExtensionVersion));
  }
  bool start() {
    if (!provider::save_registry(device.container(), {{"kestrove", "Kestrove", true}})) return false;
    pid = device.spawn({KESTROVE_FILEPROVIDER_PROGRAM});
    return pid && eventually([&] { return client().running_version().has_value(); }, 10s);
  }
  void kill() {
    if (pid) ::kill(*pid, SIGKILL);
    if (pid) ::waitpid(*pid, nullptr, 0);
    pid.reset();
  }
  ~Extension() { kill(); }
};

// Whether A's process hands a change over: after a file made in its folder, nothing waits any more.
bool hands_changes_over(Extension& a) {
  if (sh("printf proef > " + quoted(a.folder() / "proef.txt")) != 0) return false;
  auto stable = a.client().wait_for_stabilization(15s);
  return stable && *stable;
}

TEST(TwoExtensionsTest, OrdinaryCommandsInOneFolderArriveInTheOther) {
  {
    test::TempDir scratch("fp-probe");
    if (auto why = platform::fuse::why_no_mount(scratch.path())) GTEST_SKIP() << "FUSE does not mount here: " << *why;
  }
  provider::testing::TwoDevices devices;
  if (!devices.ready()) GTEST_SKIP() << devices.why();
  Extension a{devices.first, {}};
  Extension b{devices.second, {}};
  ASSERT_TRUE(a.start() && b.start());
  ASSERT_TRUE(eventually([&] { return sh("mountpoint -q " + quoted(a.folder())) == 0; }, 10s));
  if (!hands_changes_over(a)) {
    GTEST_SKIP() << "the extension process cannot hand changes to a core yet (it answers every request "
                    "\"try again later\", or no account is signed in on the devices)";
  }
  MountedFolder on_a(a.folder());
  MountedFolder on_b(b.folder());
  test::TempDir source("fp-bron");
  std::string big(64U << 20, '\0');
  std::mt19937 rng(76);
  for (auto& c : big) c = static_cast<char>(rng());
  std::filesystem::create_directories(source / "Boom/Sub");
  std::ofstream(source / "Boom/groot.bin", std::ios::binary) << big;
  std::ofstream(source / "Boom/Sub/diep.txt") << "diep";
  auto has = [](const std::optional<std::vector<std::string>>& names, const std::string& name) {
    return names && std::find(names->begin(), names->end(), name) != names->end();
  };

  ASSERT_TRUE(on_a.copy_in(source / "Boom", ""));
  ASSERT_TRUE(eventually([&] { return has(on_b.list("Boom/Sub"), "diep.txt") && has(on_b.list("Boom"), "groot.bin"); }));
  EXPECT_EQ(on_b.read("Boom/groot.bin"), big);
  ASSERT_TRUE(on_a.make_folder("Map"));
  ASSERT_TRUE(on_a.rename("Boom/Sub", "Map/Sub"));
  ASSERT_TRUE(eventually([&] { return has(on_b.list("Map/Sub"), "diep.txt"); }));
  ASSERT_TRUE(on_a.remove("Map/Sub/diep.txt"));
  ASSERT_TRUE(eventually([&] { return !has(on_b.list("Map/Sub"), "diep.txt"); }));
  ASSERT_TRUE(eventually([&] { return has(on_a.list(std::string(platform::fuse::kTrashFolder)), "diep.txt"); }, 10s));
  ASSERT_EQ(sh(std::string(KESTROVE_FILEPROVIDER_PROGRAM) + " actie terugzetten " +
               quoted(a.folder() / platform::fuse::kTrashFolder / "diep.txt")),
            0);
  ASSERT_TRUE(eventually([&] { return has(on_b.list("Map/Sub"), "diep.txt"); }));
  char id_before[128] = {};
  const auto before = ::getxattr((b.folder() / "Map/Sub/diep.txt").c_str(), "user.kestrove.id", id_before, sizeof id_before);
  ASSERT_TRUE(on_a.save_like_an_editor("Map/Sub/diep.txt", "dieper"));
  ASSERT_TRUE(eventually([&] { return on_b.read("Map/Sub/diep.txt") == std::optional<std::string>("dieper"); }));
  char id_after[128] = {};
  const auto after = ::getxattr((b.folder() / "Map/Sub/diep.txt").c_str(), "user.kestrove.id", id_after, sizeof id_after);
  EXPECT_EQ(std::string(id_before, before > 0 ? before : 0), std::string(id_after, after > 0 ? after : 0));
  ASSERT_TRUE(on_a.action("online", "Boom/groot.bin"));
  ASSERT_TRUE(eventually([&] {
    char v[4] = {};
    return ::getxattr((a.folder() / "Boom/groot.bin").c_str(), "user.kestrove.lokaal", v, sizeof v) == 1 && v[0] == '0';
  }, 30s));
  EXPECT_EQ(on_a.read("Boom/groot.bin"), big);

  // Killed during a copy: nothing half arrives, and the copy done again completes.
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::execlp("sh", "sh", "-c", ("dd if=" + quoted(source / "Boom/groot.bin") + " of=" + quoted(a.folder() / "half.bin") +
                                " bs=1M status=none oflag=sync").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(500ms);
  a.kill();
  ::waitpid(writer, nullptr, 0);
  ASSERT_TRUE(a.start());
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(has(on_b.list(""), "half.bin"));
  ASSERT_EQ(sh("cp " + quoted(source / "Boom/groot.bin") + " " + quoted(a.folder() / "half.bin")), 0);
  EXPECT_TRUE(eventually([&] { return on_b.read("half.bin") == std::optional<std::string>(big); }));
}

}  // namespace
}  // namespace kestrove::fileprovider::control
