// Two writes of one device to one file in quick succession, through the real extension processes of two
// signed-in devices: `cp` of a file, then `echo extra >>` the same file a moment later, while the copy's
// creation may still be on its way. The second write is based on the first (the device's own): no conflict
// copy, and both devices end with the appended bytes under the file's own name. Fifty files at once, each
// appended to after its own pause (so the append meets the creation in each of its phases).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "mount/process_devices.h"

namespace kestrove::fileprovider::control {
namespace {

using fileprovider::testing::random_bytes;
using platform::fuse::testing::eventually;
using platform::fuse::testing::quoted;
using platform::fuse::testing::sh;
using namespace std::chrono_literals;

class ProcessWritesTest : public fileprovider::testing::TwoSignedInDevices {};

TEST_F(ProcessWritesTest, ACopyAndAnAppendOfOneDeviceNeverBecomeAConflictCopy) {
  start_both();
  constexpr int kFiles = 50;
  const std::string bytes = random_bytes(256U << 10, 91);
  test::TempDir source("fp-bron");
  std::ofstream(source / "bron.bin", std::ios::binary) << bytes;
  ASSERT_EQ(sh("mkdir " + quoted(a_.folder() / "Kopie")), 0);
  std::string script;
  for (int i = 0; i < kFiles; ++i) {
    const auto file = quoted(a_.folder() / ("Kopie/f" + std::to_string(i) + ".bin"));
    script += "(cp " + quoted(source / "bron.bin") + " " + file + " && sleep 0." + std::to_string(i % 10) +
              " && echo extra >> " + file + ") & ";
  }
  ASSERT_EQ(sh(script + "wait"), 0);

  const std::string expected = bytes + "extra\n";
  auto settled_on = [&](platform::fuse::testing::MountedFolder& folder) {
    auto names = folder.list("Kopie");
    if (!names || names->size() != static_cast<std::size_t>(kFiles)) return false;
    for (int i = 0; i < kFiles; ++i) {
      if (folder.read("Kopie/f" + std::to_string(i) + ".bin") != std::optional<std::string>(expected)) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually([&] { return settled_on(on_a_); }, 60s));
  EXPECT_TRUE(eventually([&] { return settled_on(on_b_); }, 90s));
  auto names = on_b_.list("Kopie").value_or(std::vector<std::string>{});
  for (const auto& n : names) EXPECT_EQ(n.find("conflict"), std::string::npos) << n;
  names = on_a_.list("Kopie").value_or(std::vector<std::string>{});
  for (const auto& n : names) EXPECT_EQ(n.find("conflict"), std::string::npos) << n;
}

}  // namespace
}  // namespace kestrove::fileprovider::control
