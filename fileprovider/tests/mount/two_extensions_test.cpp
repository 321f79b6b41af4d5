// Two devices of one account, each with its own extension process (container, mount, private session bus and
// throwaway keyring), the app not running: what a user does in A's folder with ordinary commands arrives in
// B's. Both devices are signed in to one account on the loopback server (which runs in this process) before
// their processes start; each process opens its device's core by itself. Where FUSE does not mount, the test
// says so and skips (the same script runs between two hosts in platform/fuse's tests).
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <random>

#include "mount/process_devices.h"

namespace kestrove::fileprovider::control {
namespace {

namespace provider = platform::provider;
using fileprovider::testing::attribute;
using fileprovider::testing::random_bytes;
using fileprovider::testing::sees;
using platform::fuse::testing::eventually;
using platform::fuse::testing::MountedFolder;
using platform::fuse::testing::quoted;
using platform::fuse::testing::sh;
using namespace std::chrono_literals;

class TwoExtensionsTest : public fileprovider::testing::TwoSignedInDevices {};

TEST_F(TwoExtensionsTest, OrdinaryCommandsInOneFolderArriveInTheOther) {
  // A folder of A's is a unit of its own (a shared folder), made before the processes start.
  {
    auto core = fileprovider::testing::open_app_core(devices_.first, *a_kek_);
    ASSERT_NE(core, nullptr);
    ASSERT_TRUE(fileprovider::testing::make_unit_folder(*core, "Gedeeld"));
  }
  start_both();
  kestrove::test::TempDir source("fp-bron");
  const std::string big = random_bytes(64U << 20, 76);
  std::filesystem::create_directories(source / "Boom/Sub");
  std::ofstream(source / "Boom/groot.bin", std::ios::binary) << big;
  std::ofstream(source / "Boom/Sub/diep.txt") << "diep";

  // `cp -r` of a tree with a 64 MiB file; `cat` on B gives A's bytes.
  ASSERT_TRUE(on_a_.copy_in(source / "Boom", ""));
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "Boom/Sub/diep.txt") && sees(on_b_, "Boom/groot.bin"); }));
  EXPECT_TRUE(on_b_.read("Boom/groot.bin") == big);
  // `mkdir`, and `mv` as a rename of the parent.
  ASSERT_TRUE(on_a_.make_folder("Map"));
  ASSERT_TRUE(on_a_.rename("Boom/Sub", "Map/Sub"));
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "Map/Sub/diep.txt"); }));
  // `mv` into the shared folder: another unit.
  ASSERT_TRUE(on_a_.rename("Boom/groot.bin", "Gedeeld/groot.bin"));
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "Gedeeld/groot.bin") && !sees(on_b_, "Boom/groot.bin"); }));
  EXPECT_TRUE(on_b_.read("Gedeeld/groot.bin") == big);
  // `rm`.
  ASSERT_TRUE(on_a_.remove("Map/Sub/diep.txt"));
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "Map/Sub") && !sees(on_b_, "Map/Sub/diep.txt"); }));
  // An editor's save (a temporary file renamed over the original) is new content of the same item on B.
  ASSERT_EQ(sh("printf brief > " + quoted(a_.folder() / "Map/brief.txt")), 0);
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "Map/brief.txt"); }));
  const auto id_before = attribute(b_.folder() / "Map/brief.txt", "user.kestrove.id");
  ASSERT_FALSE(id_before.empty());
  ASSERT_TRUE(on_a_.save_like_an_editor("Map/brief.txt", "nieuwe brief"));
  ASSERT_TRUE(eventually([&] {
    return sees(on_b_, "Map/brief.txt") && on_b_.read("Map/brief.txt") == std::optional<std::string>("nieuwe brief");
  }));
  EXPECT_EQ(attribute(b_.folder() / "Map/brief.txt", "user.kestrove.id"), id_before);
  EXPECT_FALSE(sees(on_b_, "Map/brief.txt.swp~"));
  // A name that is never synced stays on A: B has seen everything made after it, but not it.
  ASSERT_EQ(sh("printf rommel > " + quoted(a_.folder() / ".DS_Store")), 0);
  ASSERT_EQ(sh("printf na > " + quoted(a_.folder() / "na.txt")), 0);
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "na.txt"); }));
  EXPECT_FALSE(sees(on_b_, ".DS_Store"));
  EXPECT_EQ(on_a_.read(".DS_Store"), std::optional<std::string>("rommel"));

  // Killed during a `cp`, once the file has begun in A's folder (KESTROVE_SEED=<n> replays the moment): no half
  // file reaches B, and the copy done again completes. (`cp` closes the new file once, at its end; a program that
  // closes it earlier, as `dd` does right after opening it, hands over the empty file it had then.)
  const char* given = std::getenv("KESTROVE_SEED");
  const auto seed = given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  std::printf("seed %u (KESTROVE_SEED=%u replays it)\n", seed, seed);
  std::mt19937 moment(seed);
  const auto half = a_.folder() / "half.bin";
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::execlp("cp", "cp", (source / "Boom/groot.bin").c_str(), half.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(half, ec) > 0 && !ec;
  }, 10s));
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(moment)));
  a_.kill();
  int status = 0;
  ::waitpid(writer, &status, 0);
  std::printf(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "the copy ended before the kill\n" : "killed during the copy\n");
  ASSERT_TRUE(a_.start());
  // B has seen a later file of A's restarted process; a half.bin there is whole.
  ASSERT_EQ(sh("printf later > " + quoted(a_.folder() / "later.txt")), 0);
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "later.txt"); }));
  if (sees(on_b_, "half.bin")) {
    const auto got = on_b_.read("half.bin");
    const auto on_a_now = on_a_.read("half.bin");
    EXPECT_TRUE(got == big) << "half a file reached B: " << (got ? got->size() : 0) << " bytes of " << big.size()
                            << "; A holds " << (on_a_now ? std::to_string(on_a_now->size()) : "none");
  }
  ASSERT_EQ(sh("cp " + quoted(source / "Boom/groot.bin") + " " + quoted(half)), 0);
  EXPECT_TRUE(eventually([&] { return sees(on_b_, "half.bin") && on_b_.read("half.bin") == big; }));
}

// What a program saw closed survives a SIGKILL of the process right after: `cp -r` of 40 small files and a
// rename of one of them as soon as it returned, then A's process killed; after its restart every file reaches
// B as it was written, under its last name.
TEST_F(TwoExtensionsTest, FilesClosedRightBeforeAKillArriveAfterTheRestart) {
  start_both();
  kestrove::test::TempDir source("fp-gesloten");
  std::filesystem::create_directories(source / "Snel");
  std::map<std::string, std::string> written;
  for (int i = 0; i < 40; ++i) {
    const auto name = "f" + std::to_string(i) + ".txt";
    written[name] = random_bytes(4096, 100 + static_cast<unsigned>(i));
    std::ofstream(source / "Snel" / name, std::ios::binary) << written[name];
  }
  ASSERT_TRUE(on_a_.copy_in(source / "Snel", ""));
  ASSERT_TRUE(on_a_.rename("Snel/f0.txt", "Snel/eerste.txt"));
  a_.kill();
  written["eerste.txt"] = written["f0.txt"];
  written.erase("f0.txt");
  ASSERT_TRUE(a_.start());
  for (const auto& [name, bytes] : written) {
    ASSERT_TRUE(eventually([&] { return sees(on_b_, "Snel/" + name) && on_b_.read("Snel/" + name) == bytes; }))
        << name << " did not reach B as it was written";
  }
  EXPECT_FALSE(sees(on_b_, "Snel/f0.txt"));
}

// The actions through the attribute and through the command: "online" makes the content non-local and a later
// `cat` fetches it again; a removed file is in the trash folder and "terugzetten" there brings it back, on B too.
TEST_F(TwoExtensionsTest, ActionsThroughTheAttributeAndTheCommand) {
  start_both();
  const std::string bytes = random_bytes(1U << 20, 77);
  {
    std::ofstream out(a_.folder() / "los.bin", std::ios::binary);
    out << bytes;
  }
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "los.bin"); }));
  const std::string online = "online";
  if (::setxattr((a_.folder() / "los.bin").c_str(), std::string(platform::fuse::kActionAttribute).c_str(),
                 online.data(), online.size(), 0) != 0) {
    // Until the extension object runs its custom actions, the process answers them "try again later" or "not
    // supported".
    const int failed = errno;
    if (failed == EAGAIN || failed == ENOTSUP) {
      GTEST_SKIP() << "the extension process does not run its custom actions (errno " << failed << ")";
    }
    FAIL() << "the action failed: errno " << failed;
  }
  ASSERT_TRUE(eventually([&] { return attribute(a_.folder() / "los.bin", "user.kestrove.lokaal") == "0"; }, 30s));
  EXPECT_TRUE(on_a_.read("los.bin") == bytes);

  ASSERT_TRUE(on_a_.remove("los.bin"));
  ASSERT_TRUE(eventually([&] { return !sees(on_b_, "los.bin"); }));
  const std::string trash(platform::fuse::kTrashFolder);
  ASSERT_TRUE(eventually([&] {
    const auto names = on_a_.list(trash);
    return names && std::ranges::find(*names, "los.bin") != names->end();
  }, 10s))
      << "a file removed in the folder is not in " << trash;
  ASSERT_EQ(sh(std::string(KESTROVE_FILEPROVIDER_PROGRAM) + " actie terugzetten " +
               quoted(a_.folder() / trash / "los.bin")),
            0);
  ASSERT_TRUE(eventually([&] { return sees(on_a_, "los.bin") && sees(on_b_, "los.bin"); }));
  EXPECT_TRUE(on_b_.read("los.bin") == bytes);
}

// A file's time is when its content last changed, on every device: a plain write, a `cp -p` that keeps an old
// time, and the files of a folder shared since (its unit mounted in its place on A and on B).
TEST_F(TwoExtensionsTest, FilesKeepTheirTimesOnEveryDeviceAndInAFolderSharedSince) {
  start_both();
  const auto mtime_of = [](const std::filesystem::path& p) -> std::optional<std::time_t> {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim.tv_sec;
  };
  kestrove::test::TempDir source("fp-tijd");
  const auto old_file = source.path() / "oud.txt";
  std::ofstream(old_file) << "van lang geleden";
  const timespec old_time[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 1'200'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_file.c_str(), old_time, 0), 0);
  ASSERT_EQ(sh("cp -p " + quoted(old_file) + " " + quoted(a_.folder() / "oud.txt")), 0);
  ASSERT_EQ(sh("printf nu > " + quoted(a_.folder() / "nu.txt")), 0);
  EXPECT_EQ(mtime_of(a_.folder() / "oud.txt"), 1'200'000'000);
  const auto written = mtime_of(a_.folder() / "nu.txt");
  ASSERT_TRUE(written);

  // B fetches them some seconds later: they show A's times, not when they arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "oud.txt") && sees(on_b_, "nu.txt"); }));
  EXPECT_TRUE(on_b_.read("nu.txt") == std::optional<std::string>("nu"));
  EXPECT_EQ(mtime_of(b_.folder() / "oud.txt"), 1'200'000'000);
  EXPECT_EQ(mtime_of(b_.folder() / "nu.txt"), written);
  EXPECT_EQ(mtime_of(a_.folder() / "nu.txt"), written);

  // A folder shared since: its unit takes its place, on both devices, and its files keep their times.
  ASSERT_TRUE(on_a_.make_folder("Reis"));
  const auto photo = source.path() / "foto.jpg";
  std::ofstream(photo) << "pixels";
  const timespec photo_time[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 1'100'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), photo_time, 0), 0);
  ASSERT_EQ(sh("cp -p " + quoted(photo) + " " + quoted(a_.folder() / "Reis/foto.jpg")), 0);
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "Reis/foto.jpg"); }));
  const auto folder_id = attribute(a_.folder() / "Reis", "user.kestrove.id");
  ASSERT_FALSE(folder_id.empty());
  {
    auto core = fileprovider::testing::open_app_core(devices_.first, *a_kek_);
    ASSERT_NE(core, nullptr);
    ASSERT_TRUE(core->sync_all());
    auto unit = core->make_shareable(folder_id);
    ASSERT_TRUE(unit) << unit.error().describe();
    ASSERT_TRUE(core->sync_all());
  }
  EXPECT_TRUE(eventually([&] { return sees(on_a_, "Reis/foto.jpg") && mtime_of(a_.folder() / "Reis/foto.jpg") == 1'100'000'000; }, 30s))
      << mtime_of(a_.folder() / "Reis/foto.jpg").value_or(-1);
  EXPECT_TRUE(eventually([&] { return sees(on_b_, "Reis/foto.jpg") && mtime_of(b_.folder() / "Reis/foto.jpg") == 1'100'000'000; }, 30s))
      << mtime_of(b_.folder() / "Reis/foto.jpg").value_or(-1);
  EXPECT_EQ(mtime_of(a_.folder() / "oud.txt"), 1'200'000'000);
}

}  // namespace
}  // namespace kestrove::fileprovider::control
