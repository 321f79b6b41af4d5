// Two writes of one device to one file in quick succession, through the real extension process: `cp` of a new
// file, then `echo >>` to it a moment later (while its creation may still be on its way to the core, or to the
// server), fifty times with the moment moved each time. The device's own second write is never taken for
// another's: no conflict copy appears on either device, and the other device ends with every file's appended
// bytes under its own name.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kestrove/test/temp_dir.h"
#include "mount/process_devices.h"

namespace kestrove::fileprovider::control {
namespace {

using fileprovider::testing::random_bytes;
using platform::fuse::testing::eventually;
using platform::fuse::testing::quoted;
using platform::fuse::testing::sh;
using namespace std::chrono_literals;

class ProcessAppendsTest : public fileprovider::testing::TwoSignedInDevices {};

TEST_F(ProcessAppendsTest, ACopyAppendedToAMomentLaterIsOneFileWithBothWrites) {
  start_both();
  constexpr int kTimes = 50;
  const std::string bytes = random_bytes(1U << 20, 41);
  kestrove::test::TempDir source("fp-aanvul");
  std::ofstream(source / "bron.bin", std::ios::binary) << bytes;
  // The append follows the copy after 0 to 225 ms, in steps of 25.
  std::string script = "set -e";
  for (int i = 1; i <= kTimes; ++i) {
    char pause[16];
    std::snprintf(pause, sizeof pause, "0.%03d", (i % 10) * 25);
    const auto file = quoted(a_.folder() / ("k" + std::to_string(i) + ".bin"));
    script += "; cp " + quoted(source / "bron.bin") + " " + file + "; sleep " + pause + "; echo extra >> " + file;
  }
  ASSERT_EQ(sh(script), 0);
  const std::string expected = bytes + "extra\n";

  ASSERT_TRUE(eventually([&] { return a_.client().wait_for_stabilization(1s).value_or(false); }, 120s))
      << "A did not hand its writes over";
  const auto conflicts = [](platform::fuse::testing::MountedFolder& folder) {
    std::vector<std::string> found;
    for (const auto& name : folder.list("").value_or(std::vector<std::string>{})) {
      if (name.find("conflict") != std::string::npos || (name.starts_with("k") && name.find(' ') != std::string::npos)) {
        found.push_back(name);
      }
    }
    return found;
  };
  EXPECT_EQ(conflicts(on_a_), std::vector<std::string>{}) << "copies of A's own writes on A";
  const auto settled = [&] {
    for (int i = 1; i <= kTimes; ++i) {
      const auto file = quoted(b_.folder() / ("k" + std::to_string(i) + ".bin"));
      if (sh("test \"$(stat -c %s " + file + " 2>/dev/null)\" = " + std::to_string(expected.size())) != 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually([&] {
    (void)on_b_.list("");  // B's listing makes B pull
    return settled();
  }, 90s)) << "B did not end with every file's appended bytes";
  EXPECT_EQ(conflicts(on_b_), std::vector<std::string>{}) << "copies of A's own writes on B";
  for (int i = 1; i <= kTimes; ++i) {
    const auto name = "k" + std::to_string(i) + ".bin";
    EXPECT_TRUE(on_a_.read(name) == expected) << name << " on A";
    EXPECT_TRUE(on_b_.read(name) == expected) << name << " on B";
  }
}

}  // namespace
}  // namespace kestrove::fileprovider::control
