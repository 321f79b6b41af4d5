/*
 * Checks the operations that edit the job list, from attaching an account to dismissing a person,
 * without ever running the queue. After an operation the tests compare the list with the store and
 * count saves and change notices, since a needless write matters as much as a missing one. States
 * that would normally come out of a run are written straight into the list through a const_cast,
 * which saves nothing by itself. The last test needs no queue and checks the retry delays as a
 * table.
 */
#include <gmock/gmock.h>

#include "sharejobs/queue_fixture.h"

namespace kestrove::appshared::sharejobs::testing {
namespace {

using namespace std::chrono_literals;
using sharing::ShareJobFailure;
using sharing::ShareSplitPhase;
using S = ShareRecipientState;

ShareJob stored_job(std::string id, std::string account, std::string item) {
  return ShareJob::make(std::move(id), std::move(account), std::move(item), std::nullopt, "Map", "unit-" + id, false,
                        {sharing::ShareRecipient::make("a@x.nl", ShareJobRole::View, S{S::Waiting{}})}, {});
}

TEST_F(QueueTest, AttachKeepsTheAccountsJobsAndRefusesABlankAccount) {
  // j1 belongs to the same account as j3 once case and surrounding whitespace are ignored; j2 is
  // another account's and must go.
  store_.file = {stored_job("j1", " IK@x.nl\n", "u/1"), stored_job("j2", "ander@x.nl", "u/2"),
                 stored_job("j3", "ik@x.nl", "u/3")};
  // The fixture's first queue loaded an empty store, so a new one is made to read these jobs.
  make_queue();
  ASSERT_EQ(queue_->jobs().size(), 3u);

  // A blank account is refused before anything happens. Were it treated as an ordinary one, all
  // three jobs would count as another account's and be dropped.
  EXPECT_FALSE(queue_->attach(backend_, " \n"));
  EXPECT_FALSE(queue_->is_attached());
  EXPECT_EQ(queue_->jobs().size(), 3u);
  EXPECT_EQ(store_.saves, 0);
  EXPECT_EQ(queue_->generation(), 0u);

  attach();
  EXPECT_EQ(queue_->jobs().size(), 2u);
  EXPECT_EQ(store_.file.size(), 2u);
  // Dropping j2 costs one save and one change notice, however the jobs that stay were spelled.
  EXPECT_EQ(store_.saves, 1);
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(queue_->generation(), 1u);

  // The same account in other case and spacing drops nothing and saves nothing.
  ASSERT_TRUE(queue_->attach(backend_, "Ik@X.nl "));
  EXPECT_EQ(store_.saves, 1);

  queue_->detach();
  // Detaching keeps the jobs in memory and in the store; it only withdraws the pending wake, seen
  // as an empty value.
  EXPECT_EQ(queue_->jobs().size(), 2u);
  EXPECT_EQ(store_.saves, 1);
  ASSERT_EQ(wakes_.size(), 1u);
  EXPECT_FALSE(wakes_[0].has_value());
  // Without an attached account, add() answers nothing.
  EXPECT_FALSE(queue_->add(ShareJobTarget{"u/9", std::nullopt, "n", std::nullopt, false}, {"b@x.nl"}, ShareJobRole::View));

  // Works while detached too. The list and the store are both emptied, with one more change notice
  // and one more wake call.
  queue_->clear();
  EXPECT_TRUE(queue_->jobs().empty());
  EXPECT_TRUE(store_.file.empty());
  EXPECT_EQ(changes_, 2);
  EXPECT_EQ(wakes_.size(), 2u);
}

TEST_F(QueueTest, AddMakesExtendsOrReopensAJob) {
  attach();
  const auto first = queue_->add(ShareJobTarget{"u/1", "u/0", "Foto's", std::nullopt, true}, {"B@x.nl ", "a@x.nl", "a@x.nl"},
                                 ShareJobRole::View);
  ASSERT_TRUE(first);
  const auto& added = std::get<ShareJobAdd::Added>(first->value);
  // The answer for a new job repeats the addresses as typed, spacing and duplicates included,
  // unlike the answer for an extended job further down.
  EXPECT_EQ(added.emails, (std::vector<std::string>{"B@x.nl ", "a@x.nl", "a@x.nl"}));
  // The form of a random (version 4) UUID in capitals; ids come from the system's random source,
  // so only the shape can be checked.
  EXPECT_THAT(added.job_id, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}"));
  const auto id = added.job_id;
  ASSERT_EQ(queue_->jobs().size(), 1u);
  EXPECT_EQ(queue_->jobs()[0].account, kAccount);
  EXPECT_EQ(queue_->jobs()[0].split, ShareSplitPhase{ShareSplitPhase::Needed{}});
  EXPECT_EQ(queue_->jobs()[0].created, clock_.wall_now());
  EXPECT_EQ(store_.saves, 1);

  // The same people again: already queued, nothing saved.
  const auto again = queue_->add(ShareJobTarget{"u/1", std::nullopt, "Foto's", std::nullopt, true}, {"b@x.nl"}, ShareJobRole::Edit);
  // Asking for Edit instead of View does not make it a new request: the address alone decides.
  EXPECT_EQ(again, (ShareJobAdd{ShareJobAdd::AlreadyQueued{id}}));
  EXPECT_EQ(store_.saves, 1);
  EXPECT_EQ(changes_, 1);

  // One new address and one whose recipient failed: the new one first, then the reopened one, which keeps its role.
  auto& job = const_cast<ShareJob&>(queue_->jobs()[0]);
  job.recipients[1].state = S{S::Failed{ShareJobFailure{ShareJobFailure::NotOwner{}}}};
  job.recipients[1].attempts = 4;
  job.recipients[0].state = S{S::Confirmed{"F"}};
  job.split = ShareSplitPhase{ShareSplitPhase::Failed{"r"}};
  job.split_attempts = 3;
  job.next_try = clock_.wall_now() + 60s;
  const auto more = queue_->add(ShareJobTarget{std::nullopt, std::nullopt, "x", std::nullopt, false}, {"c@x.nl"}, ShareJobRole::Edit);
  ASSERT_TRUE(more);  // neither item nor unit: always a new job
  EXPECT_EQ(queue_->jobs().size(), 2u);
  const auto reopen = queue_->add(ShareJobTarget{"u/1", std::nullopt, "Foto's", std::nullopt, true},
                                  {"A@X.NL", "d@x.nl", "b@x.nl"}, ShareJobRole::Edit);
  // d is new and a is reopened, both given in tidied form. b is confirmed, not failed, so it is
  // left alone and not listed.
  EXPECT_EQ(reopen, (ShareJobAdd{ShareJobAdd::Added{id, {"d@x.nl", "a@x.nl"}}}));
  // Taken afresh, because adding the second job may have moved the list's storage and left the
  // earlier reference dangling.
  const auto& now = queue_->jobs()[0];
  EXPECT_EQ(recipient(id, "a@x.nl").state, S{S::Waiting{}});
  EXPECT_EQ(recipient(id, "a@x.nl").attempts, 0);
  EXPECT_EQ(recipient(id, "a@x.nl").role, ShareJobRole::View);
  EXPECT_EQ(recipient(id, "b@x.nl").state, (S{S::Confirmed{"F"}}));
  EXPECT_EQ(recipient(id, "d@x.nl").role, ShareJobRole::Edit);
  // The failed phase stays as a record, but its count goes from 3 to 0 and the waiting time is
  // cleared, so no old delay holds the job back.
  EXPECT_EQ(now.split, (ShareSplitPhase{ShareSplitPhase::Failed{"r"}}));
  EXPECT_EQ(now.split_attempts, 0);
  EXPECT_FALSE(now.next_try.has_value());
  EXPECT_EQ(store_.file, queue_->jobs());
}

TEST_F(QueueTest, AddDropsAnImpossibleJobAndSavesThatEvenWhenNothingIsQueued) {
  attach();
  const auto old = add({"a@x.nl"});
  const_cast<ShareJob&>(queue_->jobs()[0]).split =
      ShareSplitPhase{ShareSplitPhase::Impossible{ShareJobFailure{ShareJobFailure::Gone{}}}};
  // The same item and person would normally be already queued; as the old job is impossible, it is
  // replaced by one with a new id.
  const auto fresh = add({"a@x.nl"});
  EXPECT_NE(fresh, old);
  ASSERT_EQ(queue_->jobs().size(), 1u);
  EXPECT_EQ(store_.file, queue_->jobs());

  // Another impossible job for the same unit beside the live one: the answer is alreadyQueued, yet the
  // list changed, so it is saved and the views hear of it.
  auto gone = stored_job("old", kAccount, "u/7");
  // The item differs, u/7 against u/1, so the shared unit is the only thing that ties this job to
  // the request.
  gone.unit_id = "unit1";
  gone.split = ShareSplitPhase{ShareSplitPhase::Impossible{ShareJobFailure{ShareJobFailure::NotOwner{}}}};
  // Placed in front, so a search from the start meets the impossible job before the live one.
  const_cast<std::vector<ShareJob>&>(queue_->jobs()).insert(queue_->jobs().begin(), gone);
  const int saves = store_.saves;
  const int changes = changes_;
  const auto answer = queue_->add(ShareJobTarget{"u/1", std::nullopt, "Foto's", "unit1", false}, {"a@x.nl"}, ShareJobRole::Edit);
  EXPECT_EQ(answer, (ShareJobAdd{ShareJobAdd::AlreadyQueued{fresh}}));
  EXPECT_EQ(queue_->jobs().size(), 1u);
  EXPECT_EQ(store_.saves, saves + 1);
  EXPECT_EQ(changes_, changes + 1);
  EXPECT_EQ(store_.file, queue_->jobs());
}

TEST_F(QueueTest, ConfirmRetryDismissAndSinceClick) {
  attach();
  const auto id = add({"a@x.nl", "b@x.nl", "c@x.nl"});
  auto& job = const_cast<ShareJob&>(queue_->jobs()[0]);
  job.recipients[0].state = S{S::ConfirmKey{"NIEUW"}};
  job.recipients[0].attempts = 2;
  job.recipients[0].next_try = clock_.wall_now();
  job.recipients[1].state = S{S::Done{}};
  job.recipients[2].state = S{S::Retrying{}};
  job.recipients[2].attempts = 5;

  // Only the fingerprint that is waiting for confirmation is accepted, so a user can't approve a
  // key other than the one found.
  EXPECT_FALSE(queue_->confirm_key(id, "a@x.nl", "OUD"));
  EXPECT_TRUE(queue_->confirm_key(id, " A@x.nl", "NIEUW"));
  EXPECT_EQ(recipient(id, "a@x.nl").state, (S{S::Confirmed{"NIEUW"}}));
  // Confirming clears the waiting time but keeps the count of 2, whereas retry() below sets the
  // count back to 0.
  EXPECT_EQ(recipient(id, "a@x.nl").attempts, 2);
  EXPECT_FALSE(recipient(id, "a@x.nl").next_try.has_value());
  // The person no longer waits for a confirmation, so a second one is refused.
  EXPECT_FALSE(queue_->confirm_key(id, "a@x.nl", "NIEUW"));
  EXPECT_FALSE(queue_->confirm_key("nope", "a@x.nl", "NIEUW"));

  const int saves = store_.saves;
  queue_->retry(id, std::string("b@x.nl"));  // done: unchanged, still saved
  EXPECT_EQ(recipient(id, "b@x.nl").state, S{S::Done{}});
  EXPECT_EQ(store_.saves, saves + 1);
  queue_->retry(id, std::string("c@x.nl"));
  EXPECT_EQ(recipient(id, "c@x.nl").state, S{S::Waiting{}});
  EXPECT_EQ(recipient(id, "c@x.nl").attempts, 0);
  queue_->retry("nope", std::nullopt);
  // Two saves in total: b and c each caused one, the unknown job none.
  EXPECT_EQ(store_.saves, saves + 2);

  clock_.advance(3440ms);
  // 3440 ms is 3.44 s, shown with one decimal.
  EXPECT_EQ(queue_->since_click(id), "3.4 s");
  EXPECT_EQ(queue_->since_click("nope"), "?");
  clock_.set_wall(clock_.wall_now() - 1h);
  // The wall clock now stands before the moment of the click; the negative span is shown as zero.
  EXPECT_EQ(queue_->since_click(id), "0.0 s");

  queue_->dismiss(id, std::string("C@x.nl"));
  ASSERT_EQ(queue_->jobs().size(), 1u);
  // c is already gone and b is done, so removing a leaves nobody to serve.
  queue_->dismiss(id, std::string("a@x.nl"));  // only done people left: the job goes
  EXPECT_TRUE(queue_->jobs().empty());
  const int before = store_.saves;
  queue_->dismiss("nope", std::nullopt);
  EXPECT_EQ(store_.saves, before);
}

TEST(RetryTiming, DelaysDoubleUpToTenMinutesWithoutOverflow) {
  struct Row {
    std::int64_t attempts;
    int normal;
    int quick;
  };
  // The delay is 15 s, or 2 s when quick, doubled for each attempt after the first and capped at
  // 600 s. Attempt 7 gives 15 × 64 = 960, so 600, and quick 2 × 64 = 128. Counts below 1 act as 1.
  // The rows 65, 129 and the two extremes catch a shift wider than the integer or an overflowing
  // subtraction.
  for (const auto& row : std::vector<Row>{{0, 15, 2}, {1, 15, 2}, {2, 30, 4}, {3, 60, 8}, {6, 480, 64}, {7, 600, 128},
                                          {9, 600, 512}, {10, 600, 600}, {65, 600, 600}, {129, 600, 600}, {1000, 600, 600},
                                          {std::numeric_limits<std::int64_t>::max(), 600, 600},
                                          {std::numeric_limits<std::int64_t>::min(), 15, 2}}) {
    EXPECT_EQ(ShareRetryRules::retry_delay(row.attempts, false).count(), row.normal) << row.attempts;
    EXPECT_EQ(ShareRetryRules::retry_delay(row.attempts, true).count(), row.quick) << row.attempts;
  }
  // Splitting follows the same steps as the normal column above, with the same floor and cap.
  for (const auto& [n, seconds] : std::vector<std::pair<std::int64_t, int>>{{0, 15}, {1, 15}, {2, 30}, {6, 480}, {7, 600}, {5000, 600}}) {
    EXPECT_EQ(ShareRetryRules::split_delay(n).count(), seconds) << n;
  }
}

}  // namespace
}  // namespace kestrove::appshared::sharejobs::testing
