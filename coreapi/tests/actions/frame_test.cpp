// The unit action frame: ids read before any lease, another process's lease, two actions of one core on one
// unit, the mapping of a failed step with its refresh rule, and a refused session.
#include <chrono>
#include <future>
#include <thread>

#include "kestrove/client/chain/membership/membership.h"

#include "actions/actions_fixture.h"
#include "actions/frame.h"
#include "engine/status_listener.h"

namespace kestrove::coreapi::engine::test {
namespace {

using K = CoreError::Kind;
using client::ClientError;
using client::Refusal;

// The other program's side of LeaseChild.
TEST(LeaseChildSide, TakesAndGivesBackTheLeaseOnCommand) {
  const char* home = std::getenv(kLeaseHomeVar);
  if (home == nullptr) GTEST_SKIP() << "runs only as the child of the action tests";
  CoreConfig config;
  config.home = home;
  config.db_path = std::getenv(kLeaseDbVar);
  config.temp_dir = std::string(home) + "/tmp-ext";
  config.kek = kestrove::test::from_hex(std::getenv(kLeaseKeyVar));
  config.process_label = "ext";
  const auto unit = ids::parse_uuid(std::getenv(kLeaseUnitVar));
  const std::int64_t now = std::stoll(std::getenv(kLeaseNowVar));
  auto core = SyncCore::open(std::move(config));
  ASSERT_TRUE(core.has_value() && unit.has_value());
  auto& engine = *(*core)->state().engine_;
  const std::string holder = (*core)->identity_text();
  std::printf("\nkind: klaar\n");
  std::fflush(stdout);
  char command = 0;
  while (::read(STDIN_FILENO, &command, 1) == 1) {
    if (command == 'h') {
      auto taken = engine.with_tx([&](sync::store::WriteTx& tx) {
        return sync::store::tables::take_lease(tx, *unit, holder, now, sync::store::tables::kUnitLeaseMs);
      });
      std::printf("\nkind: %s\n", taken && *taken ? "ja" : "nee");
    } else if (command == 'r') {
      auto released = engine.with_tx(
          [&](sync::store::WriteTx& tx) { return sync::store::tables::release_lease(tx, *unit, holder); });
      std::printf("\nkind: %s\n", released ? "ok" : "fout");
    }
    std::fflush(stdout);
  }
}

TEST_F(ActionsTest, IdsThatAreNotCanonicalEndTheCallBeforeTheEngine) {
  const std::string upper = [&] {
    std::string t = text(unit_);
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  }();
  const auto uses = ana_core_->state().engine_use_count();
  const auto asked = requests();
  EXPECT_EQ(ana_core_->rotate(upper).error(), CoreError::of(K::NotFound));
  EXPECT_EQ(ana_core_->members("x").error(), CoreError::of(K::NotFound));
  EXPECT_EQ(ana_core_->share(upper, bo_.email, actions::Role::Edit, fingerprint_of(bo_)).error(),
            CoreError::of(K::NotFound));
  EXPECT_EQ(ana_core_->unshare(text(unit_), upper).error(), CoreError::of(K::NotFound));
  EXPECT_EQ(ana_core_->unshare(upper, "nee").error(), CoreError::of(K::NotFound));
  EXPECT_EQ(ana_core_->state().engine_use_count(), uses);
  EXPECT_EQ(requests(), asked);
}

TEST_F(ActionsTest, AnotherProcessesLiveLeaseGivesBusyWithNoStepAndNoRefreshAnExpiredOneLetsTheActionRun) {
  LeaseChild child(ana_phone_, unit_, harness_.clock()->now_ms());
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.take());
  const auto asked = requests();
  const auto pulled = pulls_of(unit_);
  EXPECT_EQ(ana_core_->rotate(text(unit_)).error(), CoreError::busy(0));
  EXPECT_EQ(ana_core_->members(text(unit_)).error(), CoreError::busy(0));
  EXPECT_EQ(requests(), asked);
  EXPECT_EQ(pulls_of(unit_), pulled);

  // The child's lease lapses: the action runs and the unit is refreshed after it.
  harness_.clock()->advance(sync::store::tables::kUnitLeaseMs);
  auto listed = ana_core_->members(text(unit_));
  ASSERT_TRUE(listed.has_value()) << listed.error().code_text();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_GT(pulls_of(unit_), pulled);
}

// Two actions of this core on one unit: the second waits for the first's step, and the other program finds the
// unit taken until both have ended, also in the moment between the first's end and the second's.
TEST_F(ActionsTest, TwoActionsOfOneCoreOnOneUnitKeepTheOtherProcessOutUntilBothHaveEnded) {
  LeaseChild child(ana_phone_, unit_, harness_.clock()->now_ms());
  ASSERT_TRUE(child.ready());
  std::promise<void> second_started;
  std::future<CoreResult<void>> second;
  std::atomic<int> seen{0};
  std::vector<bool> child_got;
  std::mutex child_mutex;
  const std::string unit_path = "/folders/" + text(unit_);
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (request.path.find(text(unit_)) == std::string::npos && request.path.find("/folders") == std::string::npos) return;
    const int n = ++seen;
    if (n == 1) {
      // The first action is in its step: the second begins and waits for the key mutex.
      second = std::async(std::launch::async, [&] { return ana_core_->rotate(text(unit_)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::scoped_lock lock(child_mutex);
    child_got.push_back(child.take());
  });
  auto first = ana_core_->members(text(unit_));
  ASSERT_TRUE(second.valid());
  auto rotated = second.get();
  harness_.server().on_request({});
  ASSERT_TRUE(first.has_value()) << first.error().code_text();
  ASSERT_TRUE(rotated.has_value()) << rotated.error().code_text();
  ASSERT_FALSE(child_got.empty());
  for (std::size_t i = 0; i < child_got.size(); ++i) EXPECT_FALSE(child_got[i]) << "request " << i;
  EXPECT_TRUE(child.take());
}

TEST_F(ActionsTest, AFailedStepMapsByItsKindAndIsRefreshedOnlyWhenItMayHaveChangedSomething) {
  auto& state = ana_core_->state();
  struct Case {
    const char* name;
    ClientError error;
    CoreError expected;
    bool refresh;
  };
  const Case cases[] = {
      {"share with self", ClientError::refused(Refusal::ShareWithSelf, "x"), CoreError::of(K::ShareWithSelf), false},
      {"not owner", ClientError::refused(Refusal::OwnerOnly, "x"), CoreError::of(K::NotOwner), false},
      {"deleted member", ClientError::refused(Refusal::DeletedMemberFirst, "x"), CoreError::of(K::MemberDeleted), true},
      {"text without a kind", ClientError::user("Iets."), CoreError::internal("refused"), true},
      {"fingerprint to compare", ClientError::needs_confirmation("1 2", std::nullopt, bo_.user, true),
       CoreError::needs_confirmation("1 2", true), false},
      {"offline", ClientError::offline("weg"), CoreError::of(K::Offline), true},
      {"server unavailable", ClientError::server("unavailable", "x"), CoreError::of(K::Offline), true},
      {"not found", ClientError::server("not_found", "x"), CoreError::of(K::NotFound), true},
      {"read only", ClientError::server("read_only", "x"), CoreError::of(K::ReadOnly), true},
      {"rotation required", ClientError::server("rotation_required", "x"), CoreError::blocked("rotation_required"),
       true},
      {"repair", ClientError::server("chain_rejected", "Geweigerd (reden: revoked-device-writer)"),
       CoreError::of(K::RepairNeeded), true},
      {"chain rejected otherwise", ClientError::server("chain_rejected", "Geweigerd (reden: role)"),
       CoreError::internal("server"), true},
      {"integrity", ClientError::integrity("knoeien"), CoreError::blocked("tamper"), true},
      {"key changed", ClientError::key_changed("bo@example.test", bo_.user), CoreError::blocked("key_changed"), true},
      {"profile damaged", ClientError::profile_damaged(), CoreError::of(K::WrongKek), true},
      {"wrong password", ClientError::wrong_password(), CoreError::internal("crypto"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(actions::action_failed(state, c.error, unit_), c.expected);
    EXPECT_EQ(actions::refresh_after(c.error), c.refresh);
    // Through the frame: the step fails with it, and the unit is pulled again or not.
    const auto pulled = pulls_of(unit_);
    const actions::Step<void> step = [&](client::api::FolderApi&, client::Unlocked&) -> client::ClientResult<void> {
      return std::unexpected(c.error);
    };
    EXPECT_EQ(actions::in_unit(state, unit_, step).error(), c.expected);
    // A successful step's refresh is the frame's own; a failed step is pulled once more only when it may have
    // changed something.
    EXPECT_EQ(pulls_of(unit_) > pulled, c.refresh);
  }
  EXPECT_FALSE(ana_core_->revoked());
}

TEST_F(ActionsTest, ARefusedSessionGivesDeviceRevokedAndTellsTheListenersOnce) {
  auto listener = std::make_shared<StatusListener>();
  ana_core_->register_listener(listener);
  const actions::Step<void> step = [&](client::api::FolderApi&, client::Unlocked&) -> client::ClientResult<void> {
    return std::unexpected(ClientError::server("unauthorized", "weg"));
  };
  EXPECT_EQ(actions::in_unit(ana_core_->state(), unit_, step).error(), CoreError::of(K::DeviceRevoked));
  EXPECT_EQ(actions::in_unit(ana_core_->state(), unit_, step).error(), CoreError::of(K::DeviceRevoked));
  EXPECT_TRUE(ana_core_->revoked());
  EXPECT_EQ(listener->told.load(), 1);
}

TEST_F(ActionsTest, AStepOnAUnitWithoutALocalRowRefreshesTheFolderListFirst) {
  // The unit is made through a core over another device of Ana's, so this core has no row of it yet.
  Device& laptop = harness_.add_device(ana_);
  auto laptop_core = open_core_of(laptop);
  ASSERT_NE(laptop_core, nullptr);
  const auto other = make_unit(*laptop_core, "nieuw", false);
  ASSERT_FALSE(row_of(*ana_core_, other).has_value());
  auto listed = ana_core_->members(text(other));
  ASSERT_TRUE(listed.has_value()) << listed.error().code_text();
  auto row = row_of(*ana_core_, other);
  ASSERT_TRUE(row.has_value());
  EXPECT_GT(row->pull_count, 0u);
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
