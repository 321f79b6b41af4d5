// Two units in one account's folder, through the real extension processes of two signed-in devices: the folder
// "Gedeeld" of A's is a unit of its own (made shareable before the processes start). A move into it killed
// half-way (SIGKILL of A's process) ends, after the restart, with the file in one of the two units, once and
// whole, on both devices; removing the owned shared folder stops sharing it (the core's own call) and trashes it.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/requests/requests.h"
#include "mount/process_devices.h"

namespace kestrove::fileprovider::control {
namespace {

using fileprovider::testing::random_bytes;
using fileprovider::testing::sees;
using platform::fuse::testing::eventually;
using platform::fuse::testing::quoted;
using platform::fuse::testing::read_all;
using platform::fuse::testing::sh;
using namespace std::chrono_literals;

class ProcessUnitsTest : public fileprovider::testing::TwoSignedInDevicesWithAUnit {
 protected:
  // Where `name` is on a device: in the account's root folder, in "Gedeeld", or both.
  struct Places {
    bool in_root = false;
    bool in_unit = false;
    friend bool operator==(const Places&, const Places&) = default;
  };
  static Places places(platform::fuse::testing::MountedFolder& folder, const std::string& name) {
    return {sees(folder, name), sees(folder, "Gedeeld/" + name)};
  }
  // Names beside `name` that a second copy would get ("groot (1).bin", a conflict copy).
  static std::vector<std::string> copies(platform::fuse::testing::MountedFolder& folder, const std::string& stem) {
    std::vector<std::string> found;
    for (const std::string at : {"", "Gedeeld"}) {
      for (const auto& n : folder.list(at).value_or(std::vector<std::string>{})) {
        if (n.starts_with(stem)) found.push_back(at.empty() ? n : at + "/" + n);
      }
    }
    return found;
  }

};

TEST_F(ProcessUnitsTest, AMoveIntoAnotherUnitKilledHalfWayEndsInOneOfThemOnce) {
  start_both();
  const std::string big = random_bytes(64U << 20, 75);
  test::TempDir source("fp-bron");
  std::ofstream(source / "groot.bin", std::ios::binary) << big;
  ASSERT_EQ(sh("cp " + quoted(source / "groot.bin") + " " + quoted(a_.folder() / "groot.bin")), 0);
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "groot.bin") && sees(on_b_, "Gedeeld"); }));
  ASSERT_TRUE(on_b_.read("groot.bin") == big);

  // `mv` into the other unit; A's process is killed once the core has queued the move, while it pushes it or
  // settles it, or earlier, from the moment the writer begins the move: the seed picks which and the moment
  // (KESTROVE_SEED=<n> replays both; KESTROVE_KILL_IN_MOVE=1 always kills from the writer's start).
  const char* given = std::getenv("KESTROVE_SEED");
  const auto seed = given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  std::printf("seed %u (KESTROVE_SEED=%u replays it)\n", seed, seed);
  std::mt19937 moment(seed);
  const bool in_move = std::getenv("KESTROVE_KILL_IN_MOVE") != nullptr || moment() % 2 == 0;
  const pid_t mover = ::fork();
  if (mover == 0) {
    ::execlp("mv", "mv", (a_.folder() / "groot.bin").c_str(), (a_.folder() / "Gedeeld/groot.bin").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string mark = in_move ? "plek: moveAcross" : "moveAcross in de outbox";
  ASSERT_TRUE(eventually([&] { return read_all(a_.log()).value_or("").find(mark) != std::string::npos; }, 20s));
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, in_move ? 1500 : 3000)(moment)));
  a_.kill();
  int status = 0;
  ::waitpid(mover, &status, 0);
  const bool queued = read_all(a_.log()).value_or("").find("moveAcross in de outbox") != std::string::npos;
  std::printf("killed %s\n", queued ? "after the move was queued (while it was pushed, or later)" : "during the move");

  // Started again over the same replica and database: once nothing waits in A's host or core any more, A and B
  // show the file in the same one place, with A's bytes.
  ASSERT_TRUE(a_.start());
  auto a_core = fileprovider::testing::open_app_core(devices_.first, *a_kek_);
  ASSERT_NE(a_core, nullptr);
  auto nothing_open = [&] {
    auto ops = a_core->pending_ops(std::nullopt);
    return ops && std::ranges::none_of(*ops, [](const kern::records::CorePendingOp& op) {
             return op.state == kern::records::CoreOpState::Queued ||
                    op.state == kern::records::CoreOpState::Uploading ||
                    op.state == kern::records::CoreOpState::Committing;
           });
  };
  Places on_a;
  Places on_b;
  ASSERT_TRUE(eventually([&] {
    auto stable = a_.client().wait_for_stabilization(1s);
    if (!stable || !*stable || !nothing_open()) return false;
    on_a = places(on_a_, "groot.bin");
    on_b = places(on_b_, "groot.bin");
    return on_a == on_b && on_a.in_root != on_a.in_unit;
  }, 120s)) << "A: root " << on_a.in_root << ", unit " << on_a.in_unit << "; B: root " << on_b.in_root << ", unit "
            << on_b.in_unit;
  std::printf("the file ended in %s\n", on_a.in_unit ? "the other unit" : "its first unit");
  const std::string a_log = read_all(a_.log()).value_or("");
  if (a_log.find("plek: al verplaatst") != std::string::npos) std::printf("the move asked again got the moved item\n");
  if (a_log.find("hetzelfde bestand staat er al") != std::string::npos) {
    std::printf("the re-creation after the deletion got the moved item\n");
  }
  const std::string where = on_a.in_unit ? "Gedeeld/groot.bin" : "groot.bin";
  EXPECT_TRUE(on_a_.read(where) == big) << "A lost its content";
  EXPECT_TRUE(on_b_.read(where) == big) << "B does not hold A's bytes";
  EXPECT_EQ(copies(on_a_, "groot"), std::vector<std::string>{where});
  EXPECT_EQ(copies(on_b_, "groot"), std::vector<std::string>{where});

  // The move done again (or kept) lands in the other unit.
  if (!on_a.in_unit) {
    ASSERT_EQ(sh("mv " + quoted(a_.folder() / "groot.bin") + " " + quoted(a_.folder() / "Gedeeld/")), 0);
  }
  ASSERT_TRUE(eventually([&] { return places(on_b_, "groot.bin") == Places{false, true}; }));
  EXPECT_TRUE(on_b_.read("Gedeeld/groot.bin") == big);
}

TEST_F(ProcessUnitsTest, RemovingAnOwnedSharedFolderStopsSharingIt) {
  start_both();
  ASSERT_EQ(sh("printf binnen > " + quoted(a_.folder() / "Gedeeld/binnen.txt")), 0);
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "Gedeeld/binnen.txt"); }));
  (void)appshared::requests::drain(appshared::container::PathLayout(devices_.first.container()).requests(),
                                   std::chrono::system_clock::now());

  ASSERT_EQ(sh("rm -r " + quoted(a_.folder() / "Gedeeld")), 0) << "the owned shared folder was not removed";
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "proef.txt") && !sees(on_b_, "Gedeeld"); }));
  EXPECT_FALSE(sees(on_a_, "Gedeeld"));
  // The app hears that sharing was stopped, and nothing failed.
  const auto notices = appshared::requests::drain(
      appshared::container::PathLayout(devices_.first.container()).requests(), std::chrono::system_clock::now());
  using appshared::requests::ExtensionNotice;
  using appshared::requests::Notice;
  EXPECT_NE(std::ranges::find(notices, appshared::requests::FinderRequest{Notice{ExtensionNotice::OwnerStoppedSharing}}),
            notices.end());
  EXPECT_EQ(std::ranges::find(notices, appshared::requests::FinderRequest{Notice{ExtensionNotice::StopSharingFailed}}),
            notices.end());
}

}  // namespace
}  // namespace kestrove::fileprovider::control
