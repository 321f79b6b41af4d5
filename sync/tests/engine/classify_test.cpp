// What a failed load stands for, case by case.
#include "engine/pull/classify.h"

#include <gtest/gtest.h>

#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/verify.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"

namespace kestrove::sync::engine {
namespace {

using client::ClientError;
using kestrove::test::id;
using model::BlockReason;
using model::FolderStatus;
using model::PauseReason;
using model::Tamper;

// Runs a table of client errors through classify. Each becomes a folder status, an error to pass
// on, or a fork suspicion that names a user. Several cases come in pairs, with the same wording
// under another kind or other wording under the same kind, to show that the text has no influence.
TEST(Classify, EveryLoadFailureGetsItsStatusOrError) {
  const auto unit = id(1);
  // Compared with the user named in a key change: the same id means that the own key changed,
  // another id that a contact's did.
  const auto me = id(2);
  const auto bob = id(3);
  struct Case {
    std::string_view name;
    ClientError error;
    // Holds one of three alternatives: a FolderStatus, a SyncError or a ForkSuspect.
    Classified expected;
  };
  // The plain wording of a fork. Under the integrity kind it must end as general tampering with
  // this text, not as a suspicion against bob.
  const std::string fork_text = client::chain::fork_message(bob);
  // Server codes fall into groups: internal, unavailable and too_many_attempts pause as offline,
  // not_found and forbidden pause as unavailable, and an unauthorized answer stays an error. A key
  // store failure becomes a storage error that keeps the client's message.
  const Case cases[] = {
      {"not a member", ClientError::lost_membership(std::string(client::chain::kNotMember)),
       FolderStatus::paused(PauseReason::Unavailable)},
      // The kind decides, never the wording: other words with the kind pause, the same words without it do not.
      {"not a member, other wording", ClientError::lost_membership("Je bent geen lid meer."),
       FolderStatus::paused(PauseReason::Unavailable)},
      {"the same words without the kind", ClientError::user(std::string(client::chain::kNotMember)),
       SyncError::from_client(ClientError::user(std::string(client::chain::kNotMember)), unit)},
      {"wrong password", ClientError::wrong_password(), SyncError::from_client(ClientError::wrong_password(), unit)},
      {"untrusted", ClientError::needs_confirmation("ab cd", "Map", bob, false),
       FolderStatus::blocked({BlockReason::NeedsOwnerConfirmation{"ab cd", "Map", bob}})},
      {"own key changed", ClientError::key_changed(std::nullopt, me),
       FolderStatus::blocked({BlockReason::OwnKeyChanged{}})},
      {"contact key changed", ClientError::key_changed("bob@example.test", bob),
       FolderStatus::blocked({BlockReason::KeyChanged{bob}})},
      // The kind the chain's check gave the failure decides, never its wording.
      {"rollback", client::chain::rollback_error(3), FolderStatus::blocked({Tamper{Tamper::Rollback{unit, 7}}})},
      {"rollback, other wording", ClientError::rollback("De geschiedenis verschilt."),
       FolderStatus::blocked({Tamper{Tamper::Rollback{unit, 7}}})},
      {"rollback text without its kind", ClientError::integrity(client::chain::rollback_message(3)),
       FolderStatus::blocked({Tamper::other(client::chain::rollback_message(3))})},
      {"fork", client::chain::fork_error(bob), ForkSuspect{bob}},
      {"fork, other wording", ClientError::fork("Splitsing bij bob.", bob), ForkSuspect{bob}},
      {"fork text without its kind", ClientError::integrity(fork_text), FolderStatus::blocked({Tamper::other(fork_text)})},
      {"other integrity", ClientError::integrity("Een handtekening klopt niet."),
       FolderStatus::blocked({Tamper::other("Een handtekening klopt niet.")})},
      {"offline", ClientError::offline("kon geen verbinding maken"), FolderStatus::paused(PauseReason::Offline)},
      {"internal", ClientError::server("internal", "x"), FolderStatus::paused(PauseReason::Offline)},
      {"unavailable", ClientError::server("unavailable", "x"), FolderStatus::paused(PauseReason::Offline)},
      {"too many attempts", ClientError::server("too_many_attempts", "x"), FolderStatus::paused(PauseReason::Offline)},
      {"read only", ClientError::server("read_only", "x"), FolderStatus::paused(PauseReason::ReadOnly)},
      {"quota", ClientError::server("quota_exceeded", "x"), FolderStatus::paused(PauseReason::QuotaFull)},
      {"rotation", ClientError::server("rotation_required", "x"), FolderStatus::paused(PauseReason::RotationRequired)},
      {"not found", ClientError::server("not_found", "x"), FolderStatus::paused(PauseReason::Unavailable)},
      {"forbidden", ClientError::server("forbidden", "x"), FolderStatus::paused(PauseReason::Unavailable)},
      {"key store", ClientError::server("keystore", "De sleutelbron is dicht."),
       SyncError::storage(ClientError::server("keystore", "De sleutelbron is dicht.").message())},
      {"unauthorized", ClientError::server("unauthorized", "Log opnieuw in."),
       SyncError::from_client(ClientError::server("unauthorized", "Log opnieuw in."), unit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 7 comes back in the expected rollback status, although rollback_error was made with 3:
    // the status takes its number from the caller, not from the error.
    const auto got = classify(c.error, unit, 7, me);
    // Fatal on purpose: with different alternatives the std::get calls below would throw and end
    // the test without a useful message.
    ASSERT_EQ(got.index(), c.expected.index());
    if (const auto* error = std::get_if<SyncError>(&got)) {
      const auto& want = std::get<SyncError>(c.expected);
      // Errors are compared by kind and message, statuses and fork suspicions as whole values.
      EXPECT_EQ(error->kind(), want.kind());
      EXPECT_EQ(error->message(), want.message());
    } else if (const auto* status = std::get_if<FolderStatus>(&got)) {
      EXPECT_EQ(*status, std::get<FolderStatus>(c.expected));
    } else {
      EXPECT_EQ(std::get<ForkSuspect>(got), std::get<ForkSuspect>(c.expected));
    }
  }
}

}  // namespace
}  // namespace kestrove::sync::engine

namespace kestrove::sync::engine::test {
namespace {

using Withheld = std::expected<std::optional<std::uint64_t>, client::api::ApiFailure>;

// withheld_seq has three outcomes: a sequence number when one of the user's own heads lies beyond
// the chain that is served, nullopt when none does, and an error when a call fails.
TEST(WithheldCheck, ANewerOwnHeadIsFoundAndAFailedCallIsNoAnswer) {
  Harness harness;
  kestrove::test::TestChain chain(13);
  // With these two additions the chain ends at sequence 3, which is the number looked for below.
  chain.add_content(chain.owner_device(), {{.node = chain.new_node(), .name = "a.txt", .content = {1}}});
  chain.add_content(chain.owner_device(), {{.node = chain.new_node(), .name = "b.txt", .content = {2}}});
  harness.serve(chain);
  const auto& owner = harness.adopt(chain.owner());
  // The question is asked from a second device of the owner, while the head is signed by the
  // first.
  auto& laptop = harness.add_device(owner);
  auto opened = harness.open(laptop);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& engine = **opened;
  const auto& device = chain.owner_device();
  ASSERT_TRUE(
      harness.server().add_head(chain.folder(), device.user, device.writer, chain.signed_head(device, chain.anchor())));
  // The head at 3 is known, but the whole chain up to 3 is served too, so nothing is withheld.
  EXPECT_EQ(withheld_seq(engine.api(), chain.folder(), owner.user), Withheld(std::nullopt));

  // From here the server serves the chain only up to 2 and still shows all heads, which leaves the
  // owner's head at 3 without the link it refers to.
  ASSERT_TRUE(
      harness.server().serve_prefix(chain.folder(), std::nullopt, 2, testserver::BehavingServer::Heads::ShowAll));
  EXPECT_EQ(withheld_seq(engine.api(), chain.folder(), owner.user), Withheld(3));
  // Another user has no head here, and the owner's head must not be reported in that user's name.
  EXPECT_EQ(withheld_seq(engine.api(), chain.folder(), kestrove::test::id(0x42)), Withheld(std::nullopt));

  const std::string base = "/api/v1/folders/" + chain.folder().to_uuid_text();
  // The empty path is the folder itself. Both requests are needed for an answer, so each is made
  // to fail in turn.
  for (const auto* path : {"/heads", ""}) {
    SCOPED_TRACE(path);
    harness.server().fail_next("GET", base + path, 503, "unavailable");
    auto failed = withheld_seq(engine.api(), chain.folder(), owner.user);
    // A failed call must not look like nullopt, which would say that nothing is withheld.
    EXPECT_FALSE(failed.has_value());
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
