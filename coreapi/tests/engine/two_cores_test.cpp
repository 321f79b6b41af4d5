// Three engine objects on one profile and one database: two in this process and one in a child process (this
// test program run again, holding a core open until its input closes). Each works under its own identity text,
// the unit leases keep the two of this process apart, and the database cannot be taken for deletion while any of
// them is open.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/coreapi/account/logout.h"
#include "kestrove/test/hex.h"

#include "child/self_child.h"
#include "engine/core_fixture.h"
#include "lock/db_lock.h"
#include "store/tables/leases.h"

namespace kestrove::coreapi::engine::test {
namespace {

constexpr const char* kHomeVar = "KESTROVE_CORE_CHILD_HOME";
constexpr const char* kDbVar = "KESTROVE_CORE_CHILD_DB";
constexpr const char* kKeyVar = "KESTROVE_CORE_CHILD_KEY";

// The child's side: opens a core from the environment, says so on its output and holds it until its input ends.
TEST(CoreChild, HoldsACoreOpenUntilItsInputCloses) {
  const char* home = std::getenv(kHomeVar);
  if (home == nullptr) GTEST_SKIP() << "runs only as the child of TwoCoresTest";
  CoreConfig config;
  config.home = home;
  config.db_path = std::getenv(kDbVar);
  config.temp_dir = std::string(home) + "/tmp";
  config.kek = kestrove::test::from_hex(std::getenv(kKeyVar));
  config.process_label = "ext";
  auto core = SyncCore::open(std::move(config));
  std::printf("\n%s %s\n", core ? "open" : "fout", core ? (*core)->identity_text().c_str() : "");
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

class TwoCoresTest : public CoreTest {
 protected:
  // Starts the child; its identity text once it has opened its core.
  std::string start_child() {
    child_.emplace("CoreChild.*", std::vector<std::string>{
                                      std::string(kHomeVar) + "=" + phone_.home->path().string(),
                                      std::string(kDbVar) + "=" + phone_.db_path().string(),
                                      std::string(kKeyVar) + "=" + kestrove::test::to_hex(phone_.kek.view())});
    // Read lines until the child says how its opening went.
    std::string line;
    while (auto next = child_->next_line()) {
      line = *next;
      if (line.rfind("open ", 0) == 0 || line.rfind("fout", 0) == 0) break;
      line.clear();
    }
    EXPECT_EQ(line.rfind("open ", 0), 0u) << line;
    return line.size() > 5 ? line.substr(5) : std::string{};
  }
  pid_t child_pid() const { return child_ ? child_->pid() : -1; }
  void stop_child() {
    if (child_) child_->wait();
    child_.reset();
  }
  void TearDown() override {
    stop_child();
    CoreTest::TearDown();
  }
  bool take_lease(SyncCore& core, const core::Id16& unit) {
    auto& engine = *core.state().engine_;
    auto taken = engine.with_tx([&](sync::store::WriteTx& tx) {
      return sync::store::tables::take_lease(tx, unit, core.identity_text(), harness_.clock()->now_ms(),
                                             sync::store::tables::kUnitLeaseMs);
    });
    EXPECT_TRUE(taken.has_value());
    return taken.value_or(false);
  }

  std::optional<coreapi::test::SelfChild> child_;
};

TEST_F(TwoCoresTest, EachHasItsIdentityTheLeasesKeepThemApartAndTheDatabaseCannotBeTaken) {
  auto first = open_phone();
  auto second = open_phone();
  ASSERT_TRUE(first && second);
  const std::string child = start_child();
  EXPECT_EQ(first->identity_text(), "app-812");
  EXPECT_EQ(second->identity_text(), "app-812-1");
  EXPECT_EQ(child, "ext-" + std::to_string(child_pid()));

  // Logout finds the database in use (before any lease is taken, so the open cores alone stand in its way).
  std::vector<std::uint8_t> kek = key_bytes(phone_.kek);
  EXPECT_EQ(account::logout(phone_.home->path().string(), phone_.db_path().string(), kek, {.discard_pending = true})
                .error(),
            CoreError::busy(0));

  // A unit's lease, held under one core's text, keeps the other out; its holder takes it again.
  EXPECT_TRUE(take_lease(*first, unit_));
  EXPECT_FALSE(take_lease(*second, unit_));
  EXPECT_TRUE(take_lease(*first, unit_));

  // What would delete the database finds it in use while any core has it open, the child's included.
  EXPECT_EQ(lock::DbLock::exclusive(phone_.db_path()).error(), lock::DbLock::Failure::Busy);
  first.reset();
  second.reset();
  EXPECT_EQ(lock::DbLock::exclusive(phone_.db_path()).error(), lock::DbLock::Failure::Busy);
  kek = key_bytes(phone_.kek);
  EXPECT_EQ(account::logout(phone_.home->path().string(), phone_.db_path().string(), kek, {.discard_pending = true})
                .error(),
            CoreError::busy(0));
  stop_child();
  EXPECT_TRUE(lock::DbLock::exclusive(phone_.db_path()).has_value());
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
