// The engine object's sync calls, splits and moves, mount retry and key decisions through the bindings alone, on
// a real profile: each waits for the core's future and answers the core's record or refusal as the C++ value.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/kern/cancel/cancel_token.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove_ffi_core_fixture.h"
#include "open_core_fixture.h"

namespace kestrove::kern {
namespace {

using error::CoreError;
using error::Error;
using synccore::SyncCore;

class SyncCalls : public test::OpenCoreTest {};

const Error kNotFound = Error(CoreError::of(CoreError::Kind::NotFound));

// An id that is not one of the core's: NotFound from every call of each future family, nothing queued.
TEST_F(SyncCalls, AnIdTheCoreDoesNotKnowIsRefusedByEveryWaitingCall) {
  const auto token = cancel::CancelToken::create();
  EXPECT_EQ(core_->pull_now("x").error(), kNotFound);
  EXPECT_EQ(core_->push_now("x").error(), kNotFound);
  EXPECT_EQ(core_->make_shareable("x").error(), kNotFound);
  EXPECT_EQ(core_->move_across("x", "y", std::nullopt, *token).error(), kNotFound);
  EXPECT_EQ(core_->retry_mount("x").error(), kNotFound);
  EXPECT_EQ(core_->sharer_owns_unit("x").error(), kNotFound);
  EXPECT_EQ(core_->changed_key("x").error(), kNotFound);
  EXPECT_EQ(core_->confirm_owner("x", "F").error(), kNotFound);
  EXPECT_EQ(core_->trust_changed_key("x", "F").error(), kNotFound);
  EXPECT_EQ(core_->unblock("x", true).error(), kNotFound);
  EXPECT_EQ(core_->unsent_count().value(), 0u);
}

// The fixture's unit: its reports and its row among the units as records, the decisions of a unit that waits for
// nothing, a mount never tried.
TEST_F(SyncCalls, TheUnitsReportsAndDecisionsArriveAsRecords) {
  const std::string unit = kestrove_test_core_unit_id(fixture_);
  const auto created = core_->create_file(kestrove_test_core_root_id(fixture_), "verstuur.txt",
                                          kestrove_test_core_content(fixture_, "s", "inhoud"));
  ASSERT_TRUE(created.has_value()) << created.error().describe();

  const auto push = core_->push_now(unit);
  ASSERT_TRUE(push.has_value()) << push.error().describe();
  EXPECT_EQ(push->folder_id, unit);
  // The queued creation is settled by this push, whatever the server made of it: its outcome names the operation.
  ASSERT_EQ(push->outcomes.size(), 1u);
  EXPECT_EQ(push->outcomes[0].op_id, *created);
  const auto pull = core_->pull_now(unit);
  ASSERT_TRUE(pull.has_value()) << pull.error().describe();
  EXPECT_EQ(pull->folder_id, unit);
  const auto folders = core_->folders();
  ASSERT_TRUE(folders.has_value()) << folders.error().describe();
  ASSERT_FALSE(folders->empty());
  EXPECT_EQ(folders->front().folder_id, unit);
  const auto report = core_->sync_all();
  ASSERT_TRUE(report.has_value()) << report.error().describe();
  EXPECT_TRUE(std::any_of(report->pulls.begin(), report->pulls.end(),
                          [&](const records::CorePullReport& p) { return p.folder_id == unit; }));

  EXPECT_EQ(core_->changed_key(unit).value(), std::nullopt);
  EXPECT_EQ(core_->sharer_owns_unit(unit).value(), false);
  EXPECT_EQ(core_->retry_mount(unit).value(), false);
  EXPECT_TRUE(core_->unblock(unit, false).has_value());
  const auto confirm = core_->confirm_owner(unit, "");
  ASSERT_FALSE(confirm.has_value());
  EXPECT_TRUE(confirm.error().is_core()) << confirm.error().describe();
}

// A move whose token is cancelled first answers Cancelled and queues nothing; the token is the caller's still.
TEST_F(SyncCalls, AMoveWithACancelledTokenIsCancelledAndQueuesNothing) {
  const auto token = cancel::CancelToken::create();
  token->cancel();
  const auto moved = core_->move_across(kestrove_test_core_file_id(fixture_), kestrove_test_core_folder_id(fixture_),
                                        std::string("elders.txt"), *token);
  EXPECT_EQ(moved.error(), Error(CoreError::of(CoreError::Kind::Cancelled)));
  EXPECT_EQ(core_->unsent_count().value(), 0u);
  EXPECT_TRUE(token->is_cancelled());
  // A name the file system allows but that is not UTF-8 is the core's InvalidName.
  const auto fresh = cancel::CancelToken::create();
  EXPECT_EQ(core_->move_across(kestrove_test_core_file_id(fixture_), kestrove_test_core_folder_id(fixture_),
                               std::string("\xFF"), *fresh)
                .error(),
            Error(CoreError::of(CoreError::Kind::InvalidName)));
}

// The sharing actions: an id that is not the core's is NotFound for each; this account's fingerprint is a text;
// the member list of a unit the server does not hold for this device arrives as the core's refusal.
TEST_F(SyncCalls, TheSharingActionsWaitForTheCoreAndAnswerItsRecordsOrRefusal) {
  EXPECT_EQ(core_->share("x", "b@example.org", records::Role::Edit, "F").error(), kNotFound);
  EXPECT_EQ(core_->unshare("x", "u").error(), kNotFound);
  EXPECT_EQ(core_->rotate("x").error(), kNotFound);
  EXPECT_EQ(core_->members("x").error(), kNotFound);
  const auto own = core_->own_fingerprint();
  ASSERT_TRUE(own.has_value()) << own.error().describe();
  EXPECT_FALSE(own->empty());
  const auto members = core_->members(kestrove_test_core_unit_id(fixture_));
  ASSERT_FALSE(members.has_value());
  EXPECT_TRUE(members.error().is_core()) << members.error().describe();
}

// The content fetch through the bindings: a token cancelled first answers Cancelled, with or without a progress
// object, which then hears nothing and is given back; nothing is written.
TEST_F(SyncCalls, AFetchWithACancelledTokenIsCancelledAndTellsTheProgressNothing) {
  struct Counting final : callback::FetchProgress {
    void progressed(std::uint64_t, std::uint64_t) override { ++reports; }
    int reports = 0;
  };
  const auto progress = std::make_shared<Counting>();
  const auto token = cancel::CancelToken::create();
  token->cancel();
  const std::string dest = std::string(kestrove_test_core_temp_dir(fixture_)) + "/opgehaald.bin";
  const Error cancelled(CoreError::of(CoreError::Kind::Cancelled));
  EXPECT_EQ(core_->fetch_content(kestrove_test_core_file_id(fixture_), std::nullopt, dest, *token, progress).error(),
            cancelled);
  EXPECT_EQ(core_->fetch_content(kestrove_test_core_file_id(fixture_), 0, dest, *token, nullptr).error(), cancelled);
  EXPECT_EQ(progress->reports, 0);
  EXPECT_EQ(progress.use_count(), 1) << "the core let go of the progress object";
  const auto fresh = cancel::CancelToken::create();
  EXPECT_EQ(core_->fetch_content("x", std::nullopt, dest, *fresh, progress).error(), kNotFound);
}

// The unit repair, the device list and revocation, re-authentication and push registration wait for the core
// too: this device's own entry, flagged; revoking it sends nothing (ThisDevice); a challenge of the account's one
// factor, spent by a wrong code; a refused push token and a passkey answer that is not JSON as the core's errors.
TEST_F(SyncCalls, TheRepairDeviceReauthenticationAndPushCallsWaitForTheCore) {
  EXPECT_EQ(core_->repair_unit("x").error(), kNotFound);
  EXPECT_EQ(core_->revoke_device("X").error(), kNotFound);
  const auto listed = core_->devices();
  ASSERT_TRUE(listed.has_value()) << listed.error().describe();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().this_device);
  EXPECT_FALSE(listed->front().last_seen_ms.has_value());
  EXPECT_GT(listed->front().created_at_ms, 0);
  EXPECT_EQ(core_->revoke_device(listed->front().writer_id).error(),
            Error(CoreError::of(CoreError::Kind::ThisDevice)));

  const auto challenge = core_->reauth_start();
  ASSERT_TRUE(challenge.has_value()) << challenge.error().describe();
  EXPECT_EQ(*challenge, (records::ReauthChallenge{{records::Factor::Totp}, std::nullopt}));
  EXPECT_EQ(core_->reauth_finish_webauthn(records::SecretText::from_text("{")).error(),
            Error(CoreError::internal("protocol")));
  EXPECT_EQ(core_->reauth_finish_totp(records::SecretText::from_text(" 000000\n")).error(),
            Error(CoreError::of(CoreError::Kind::WrongCode)));
  EXPECT_EQ(core_->reauth_finish_totp(records::SecretText::from_text("000000")).error(),
            Error(CoreError::of(CoreError::Kind::WrongCode)));

  EXPECT_EQ(core_->register_push("abc", "sandbox", "app", "mac").error(), Error(CoreError::internal("refused")));
  EXPECT_TRUE(core_->register_push(std::string(64, 'E'), "production", "fileprovider", "mobiel").has_value());
  EXPECT_TRUE(core_->unregister_push().has_value());
}

// Share links, ownership transfer and stopping sharing through the bindings: an id that is not the core's is
// NotFound for each; a password too short is the core's own refusal, decided before the unit is looked at; the
// unit the server does not hold for this device answers the core's refusal for the others.
TEST_F(SyncCalls, TheLinkTransferAndStopSharingActionsWaitForTheCore) {
  EXPECT_EQ(core_->link_create("x", std::nullopt, std::nullopt, std::nullopt).error(), kNotFound);
  EXPECT_EQ(core_->link_list("x").error(), kNotFound);
  EXPECT_EQ(core_->link_revoke("x").error(), kNotFound);
  EXPECT_EQ(core_->transfer("x", "u").error(), kNotFound);
  EXPECT_EQ(core_->stop_sharing("x").error(), kNotFound);
  const std::string unit = kestrove_test_core_unit_id(fixture_);
  EXPECT_EQ(core_->link_create(unit, std::string("y"), std::nullopt, std::nullopt).error(), kNotFound);
  const auto short_password =
      core_->link_create(unit, std::nullopt, records::SecretText::from_text("kort"), std::nullopt);
  ASSERT_FALSE(short_password.has_value());
  EXPECT_EQ(short_password.error(), Error(CoreError::of(CoreError::Kind::PasswordTooShort)));
  const auto too_far = core_->link_create(unit, std::nullopt, std::nullopt, std::int64_t{1} << 62);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error(), Error(CoreError::of(CoreError::Kind::InvalidExpiry)));
  for (const auto& refused : {core_->link_list(unit).error(), core_->stop_sharing(unit).error()}) {
    EXPECT_TRUE(refused.is_core()) << refused.describe();
  }
}

}  // namespace
}  // namespace kestrove::kern
