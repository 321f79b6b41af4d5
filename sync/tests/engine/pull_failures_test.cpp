// What a failed pull leaves behind: a server that rolls the chain back, forks it or withholds its end blocks the
// unit with the matching tamper report; a failure of the withheld check itself still reports the fork; a unit that
// stays offline waits twice as long each time up to five minutes; a gone session fails nothing.
#include "engine/pull/pull.h"

#include <gtest/gtest.h>

#include "engine/core/status.h"
#include "store/tables/feed.h"

#include "engine/pull_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using model::FolderStatus;
using model::Tamper;
using Heads = testserver::BehavingServer::Heads;

class PullFailureTest : public PullTest {
 protected:
  // B's first pull, after which B knows the unit up to `seq`.
  void pull_once(std::uint64_t seq) {
    ASSERT_TRUE(folders(*laptop_).has_value());
    auto pulled = pull_with(*laptop_, unit(), {});
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    ASSERT_EQ(pulled->status, FolderStatus::ok());
    ASSERT_EQ(row(*laptop_).known_seq, seq);
  }
  // Pulls and expects the unit blocked by `report`, recorded in the tamper log, and the lease given back.
  void expect_blocked(const Tamper& report) {
    auto pulled = pull_with(*laptop_, unit(), {.ignore_retry_wait = true});
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    EXPECT_EQ(pulled->status, FolderStatus::blocked({report}));
    EXPECT_EQ(pulled->tamper, report);
    EXPECT_EQ(laptop_->folder_status(unit()).value(), FolderStatus::blocked({report}));
    auto logged = laptop_->with_read([&](store::Connection& c) { return tables::max_tamper_id(c, unit()); });
    EXPECT_EQ(logged, Result<std::uint64_t>(1));
    EXPECT_TRUE(row(*laptop_).tamper.has_value());
    EXPECT_EQ(lease_held(*laptop_, "app-1"), false);
  }
  std::string base() const { return "/api/v1/folders/" + unit().to_uuid_text(); }
};

TEST_F(PullFailureTest, AServerThatRollsTheChainBackBlocksTheUnit) {
  ASSERT_EQ(commit_on_a("c.txt"), 3u);
  pull_once(3);
  ASSERT_TRUE(harness_.server().serve_prefix(unit(), std::nullopt, 2, Heads::HideNewer));
  expect_blocked(Tamper{Tamper::Rollback{unit(), 3}});
}

TEST_F(PullFailureTest, AHeadContraryToTheChainIsAFork) {
  pull_once(2);
  const auto& device = chain_.owner_device();
  const core::ChainAnchor contrary{2, core::crypto::blake3(core::Bytes{4})};
  ASSERT_TRUE(harness_.server().add_head(unit(), device.user, device.writer, chain_.signed_head(device, contrary)));
  expect_blocked(Tamper{Tamper::Fork{unit(), device.user}});
}

TEST_F(PullFailureTest, AHeadBeyondTheServedChainIsAWithheldChain) {
  ASSERT_EQ(commit_on_a("c.txt"), 3u);  // A publishes its head at 3
  ASSERT_TRUE(harness_.server().serve_prefix(unit(), std::nullopt, 2, Heads::ShowAll));
  ASSERT_TRUE(folders(*laptop_).has_value());
  expect_blocked(Tamper{Tamper::ChainWithheld{unit(), owner_.user, 3}});
}

// A server that answers the load's reading of the heads and fails the withheld check's must not hide the fork
// the load found behind an error on every pull: the check's failure is silent and the fork is reported.
TEST_F(PullFailureTest, AFailingWithheldCheckStillReportsTheFork) {
  pull_once(2);
  const auto& device = chain_.owner_device();
  const core::ChainAnchor contrary{2, core::crypto::blake3(core::Bytes{4})};
  ASSERT_TRUE(harness_.server().add_head(unit(), device.user, device.writer, chain_.signed_head(device, contrary)));
  // The load reads the heads once and stops at the contrary one; the check's own reading of them fails.
  int heads_read = 0;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (request.method == "GET" && request.path == base() + "/heads" && ++heads_read == 1) {
      harness_.server().fail_next("GET", base() + "/heads", 503, "unavailable");
    }
  });
  harness_.server().http().clear_requests();
  expect_blocked(Tamper{Tamper::Fork{unit(), device.user}});
  harness_.server().on_request({});
  std::size_t heads_asked = 0;  // the scripted failure never reaches the hook, but it is recorded
  for (const auto& request : harness_.server().http().requests()) heads_asked += request.path == base() + "/heads";
  EXPECT_EQ(heads_asked, 2u);
}

TEST_F(PullFailureTest, AUnitThatStaysOfflineWaitsTwiceAsLongEachTimeUpToFiveMinutes) {
  ASSERT_TRUE(folders(*laptop_).has_value());
  auto clock = harness_.clock();
  const std::int64_t waits[] = {2'000, 4'000, 8'000, 16'000, 32'000, 64'000, 128'000, 256'000, 300'000, 300'000};
  for (const auto wait : waits) {
    SCOPED_TRACE(wait);
    harness_.server().fail_next("GET", base(), 503, "unavailable");
    const auto now = clock->now_ms();
    auto pulled = pull_with(*laptop_, unit(), {});
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    EXPECT_EQ(pulled->status, FolderStatus::paused(model::PauseReason::Offline));
    const auto stored = row(*laptop_);
    EXPECT_EQ(stored.status_detail, "{\"wait_ms\":" + std::to_string(wait) + "}");
    EXPECT_EQ(stored.next_retry_ms, now + wait);
    EXPECT_EQ(lease_held(*laptop_, "app-1"), false);
    // Until the retry time the unit is skipped without a server call.
    clock->advance(wait - 1);
    harness_.server().http().clear_requests();
    EXPECT_EQ(pull_with(*laptop_, unit(), {}).value().status, FolderStatus::paused(model::PauseReason::Offline));
    EXPECT_TRUE(harness_.server().http().requests().empty());
    clock->advance(1);
  }
  // Back online: the next pull writes and clears the wait.
  auto pulled = pull_with(*laptop_, unit(), {});
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(pulled->status, FolderStatus::ok());
  EXPECT_EQ(row(*laptop_).next_retry_ms, std::nullopt);
}

TEST_F(PullFailureTest, AGoneSessionFailsNothingAndStopsThePass) {
  pull_once(2);
  ASSERT_EQ(commit_on_a("c.txt"), 3u);
  harness_.server().expire_access_tokens();
  const auto before = row(*laptop_);
  auto pulled = pull_with(*laptop_, unit(), {});
  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(login_needed(pulled.error())) << pulled.error().message();
  EXPECT_EQ(row(*laptop_), before);
  EXPECT_EQ(lease_held(*laptop_, "app-1"), false);

  auto pass = pull_all(*laptop_);
  ASSERT_EQ(pass.size(), 1u);
  ASSERT_FALSE(pass[0].has_value());
  EXPECT_TRUE(login_needed(pass[0].error())) << pass[0].error().message();
  EXPECT_EQ(laptop_->folder_status(unit()).value(), FolderStatus::ok());
}

TEST_F(PullFailureTest, APassStopsAtTheUnitWhosePullFindsTheSessionGone) {
  // A second unit, of another owner, that this account is a member of.
  kestrove::test::TestChain other(22, "olaf@example.test");
  other.add_member(chain_.owner(), core::Role::Editor);
  harness_.serve(other);
  auto listed = folders(*laptop_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  const auto first = listed->front().folder_id;
  const auto second = listed->back().folder_id;
  harness_.server().fail_next("GET", "/api/v1/folders/" + first.to_uuid_text(), 401, "unauthorized");
  harness_.server().http().clear_requests();
  auto pass = pull_all(*laptop_);
  ASSERT_EQ(pass.size(), 1u);  // the second unit is not pulled
  ASSERT_FALSE(pass[0].has_value());
  EXPECT_TRUE(login_needed(pass[0].error())) << pass[0].error().message();
  for (const auto& request : harness_.server().http().requests()) {
    EXPECT_EQ(request.path.find(second.to_uuid_text()), std::string::npos) << request.path;
  }
  for (const auto& unit : {first, second}) {
    EXPECT_EQ(laptop_->folder_status(unit).value(), FolderStatus::ok());
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
