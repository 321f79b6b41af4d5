// A removal the folder answered at once is held for a moment before the extension hears of it (so that a
// folder removed entry by entry is one removal). The process killed (SIGKILL) within that moment still carries
// it out at its next start: what `rm` saw succeed stays removed, on both devices, and the folder removed with
// `rm -r` is still one entry of the trash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mount/process_devices.h"

namespace kestrove::fileprovider::control {
namespace {

using fileprovider::testing::sees;
using platform::fuse::testing::eventually;
using platform::fuse::testing::quoted;
using platform::fuse::testing::sh;
using namespace std::chrono_literals;

class ProcessHeldRemovalTest : public fileprovider::testing::TwoSignedInDevices {};

TEST_F(ProcessHeldRemovalTest, ARemovalHeldWhenTheProcessIsKilledIsCarriedOutAtItsNextStart) {
  start_both();
  ASSERT_EQ(sh("mkdir -p " + quoted(a_.folder() / "Map/Sub") + " && printf a > " + quoted(a_.folder() / "Map/a.txt") +
               " && printf b > " + quoted(a_.folder() / "Map/Sub/b.txt") + " && printf los > " +
               quoted(a_.folder() / "los.txt") + " && printf blijft > " + quoted(a_.folder() / "blijft.txt")),
            0);
  ASSERT_TRUE(eventually([&] {
    return sees(on_b_, "Map/Sub/b.txt") && sees(on_b_, "Map/a.txt") && sees(on_b_, "los.txt") &&
           sees(on_b_, "blijft.txt");
  }, 60s));
  ASSERT_TRUE(eventually([&] { return a_.client().wait_for_stabilization(1s).value_or(false); }, 30s));

  // Killed at once: nothing of the removals has reached the extension yet.
  ASSERT_EQ(sh("rm -r " + quoted(a_.folder() / "Map") + " && rm " + quoted(a_.folder() / "los.txt")), 0);
  a_.kill();
  a_.release_folder();
  ASSERT_TRUE(a_.start(false));

  EXPECT_FALSE(sees(on_a_, "Map")) << "a removal rm saw succeed came back";
  EXPECT_FALSE(sees(on_a_, "los.txt")) << "a removal rm saw succeed came back";
  EXPECT_TRUE(sees(on_a_, "blijft.txt"));
  std::vector<std::string> trashed;
  EXPECT_TRUE(eventually([&] {
    trashed = on_a_.list(std::string(platform::fuse::kTrashFolder)).value_or(std::vector<std::string>{});
    return trashed == std::vector<std::string>{"Map", "los.txt"};
  }, 30s)) << trashed.size() << " entries in the trash (the folder's files on their own, or nothing carried out)";
  EXPECT_TRUE(eventually([&] { return !sees(on_b_, "Map") && !sees(on_b_, "los.txt"); }, 60s))
      << "the removals never reached B";
  EXPECT_TRUE(sees(on_b_, "blijft.txt"));
}

}  // namespace
}  // namespace kestrove::fileprovider::control
