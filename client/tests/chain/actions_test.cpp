#include "kestrove/client/chain/steps.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/contacts.h"

#include "chain/actions_fixture.h"

namespace kestrove::client::chain {
namespace {

using kestrove::test::Acting;
using kestrove::test::Party;
using kestrove::test::WriteWorld;

std::string text_of(const ClientError& error) {
  const auto* user = error.get_if<ClientError::User>();
  return user != nullptr ? user->text : "(geen User-fout: " + error.message() + ")";
}

// The refusal kind the error carries, checked against the kind its text stands for.
Refusal carried(const ClientError& error) {
  const auto* user = error.get_if<ClientError::User>();
  if (user == nullptr) {
    ADD_FAILURE() << "geen User-fout: " << error.message();
    return Refusal::None;
  }
  EXPECT_EQ(user->refusal, refusal_of(user->text)) << user->text;
  return user->refusal;
}

TEST(RefusalOf, RecognisesEachKindByItsRuleAndNothingElse) {
  const std::string name = "a1b2c3d4-0000-4000-8000-000000000001";
  const struct {
    std::string text;
    Refusal kind;
  } cases[] = {
      {std::string(kNotShareable), Refusal::NotShareable},
      {std::string(kLinkNotShareable), Refusal::NotShareable},
      {std::string(kOnlyTheOwner), Refusal::OwnerOnly},
      {"Alleen de eigenaar van deze map kan dat", Refusal::None},
      // The chain rules' own refusal on this device of a change only the owner may make.
      {"Dat mag alleen de eigenaar van deze map.", Refusal::OwnerOnly},
      {name + " is geen lid van deze map.", Refusal::NotMember},
      {" is geen lid van deze map.", Refusal::NotMember},
      {"x@example.test is al lid van deze map.", Refusal::AlreadyMember},
      {"Die persoon is al lid van deze map.", Refusal::AlreadyMember},
      {"Er is geen Kestrove-account met het adres x@example.test.", Refusal::NoAccount},
      {std::string(kShareWithSelf), Refusal::ShareWithSelf},
      {std::string(kOwnerNotRemovable), Refusal::OwnerNotRemovable},
      {std::string(kEditorOnly), Refusal::EditorOnly},
      {std::string(kAppKeysFirst), Refusal::AppKeysFirst},
      {deleted_member_message(core::Id16{}), Refusal::DeletedMemberFirst},
      // A suffix rule goes before a prefix rule.
      {"Verwijder eerst het opgeheven lid x is al lid van deze map.", Refusal::AlreadyMember},
      {std::string(kBadExpiry), Refusal::BadExpiry},
      {password_text(8), Refusal::PasswordTooShort},
      {password_text(7), Refusal::None},
      {std::string(kNoSuchLink), Refusal::NoSuchItem},
      {std::string(kNoSuchLink) + " ", Refusal::None},
      {std::string(kItemNotFound), Refusal::NoSuchItem},
      {"Link " + name + " is onbekend, of je bent niet de eigenaar van de map waar hij bij hoort.",
       Refusal::NoSuchItem},
      {std::string(kLogOutInstead), Refusal::LogOutInstead},
      {"", Refusal::None},
      {"De map kon niet worden geladen.", Refusal::None},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.text), c.kind) << c.text;
}

// The refusals made outside the steps carry their kinds too; a rule refusal that is none carries none.
TEST(RefusalKinds, TheLookupAndTheChainRulesCarryTheirKinds) {
  const auto missing = contacts::lookup_failure(api::ApiFailure(api::ApiFailure::Server{"not_found", "weg", {}, 404}), "x@example.test");
  EXPECT_EQ(carried(missing), Refusal::NoAccount);
  EXPECT_EQ(text_of(missing), "Er is geen Kestrove-account met het adres x@example.test.");
  const struct {
    const char* code;
    Refusal kind;
  } rules[] = {{"role", Refusal::OwnerOnly},
               {"others-writer", Refusal::OwnerOnly},
               {"member-exists", Refusal::AlreadyMember},
               {"writer", Refusal::None},
               {"new-owner", Refusal::None}};
  for (const auto& rule : rules) {
    const auto refused = membership::local_rejection(core::CryptoError::not_allowed(rule.code));
    EXPECT_EQ(carried(refused), rule.kind) << rule.code;
  }
  EXPECT_EQ(ClientError::user(std::string(kOnlyTheOwner)).get_if<ClientError::User>()->refusal, Refusal::None);
}

TEST(Quiet, AsksNothingAndDropsMessages) {
  Quiet quiet;
  auto answer = quiet.read_line("Vertrouwen?");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(text_of(answer.error()), kNoQuestions);
  EXPECT_FALSE(quiet.read_secret_line("Wachtwoord").has_value());
  quiet.out("x");
  quiet.err("y");
}

struct Shared {
  Shared() : owner(world.account("eigenaar@example.test")), guest(world.account("gast@example.test")) {
    unit = kestrove::test::new_unit(owner);
    owner.pin(guest.account);
  }

  WriteWorld world;
  Party& owner;
  Party& guest;
  core::Id16 unit;
};

TEST(ViewCache, LoadsOnceAndReloadsOnlyAfterAChange) {
  Shared s;
  Acting act(s.owner);
  const int before = s.owner.api.loads;
  ASSERT_TRUE(act.steps.view(s.unit).has_value());
  ASSERT_TRUE(act.steps.view(s.unit).has_value());
  ASSERT_TRUE(act.steps.is_owner(s.unit).value());
  EXPECT_EQ(s.owner.api.loads - before, 1);

  ASSERT_TRUE(act.steps.add_member(s.unit, s.guest.account.keys, core::Role::Viewer).has_value());
  EXPECT_EQ(s.owner.api.loads - before, 2);  // the reload after the change, nothing more
  auto after = act.steps.view(s.unit);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->get().state.members.at(s.guest.account.user), core::Role::Viewer);
  EXPECT_EQ(s.owner.api.loads - before, 2);

  ASSERT_TRUE(act.steps.take_view(s.unit).has_value());
  auto gone = act.steps.loaded(s.unit);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(text_of(gone.error()), kNotLoaded);
}

TEST(Requirements, RefuseWithTheirTextsAndSendNothing) {
  Shared s;
  ASSERT_TRUE(Acting(s.owner).steps.add_member(s.unit, s.guest.account.keys, core::Role::Viewer).has_value());
  Acting act(s.owner);
  const int posts = s.owner.api.posts;

  auto owner_out = act.steps.remove_member(s.unit, s.owner.account.user);
  ASSERT_FALSE(owner_out.has_value());
  EXPECT_EQ(carried((owner_out.error())), Refusal::OwnerNotRemovable);

  const auto stranger = core::Id16::random(s.owner.random);
  auto no_member = act.steps.chain_member(s.unit, stranger);
  ASSERT_FALSE(no_member.has_value());
  EXPECT_EQ(text_of(no_member.error()), stranger.to_uuid_text() + " is geen lid van deze map.");
  EXPECT_EQ(carried(no_member.error()), Refusal::NotMember);
  EXPECT_EQ(act.steps.chain_member(s.unit, s.guest.account.user).value(), s.guest.account.user);

  auto viewer = act.steps.require_editor(s.unit, s.guest.account.user);
  ASSERT_FALSE(viewer.has_value());
  EXPECT_EQ(carried((viewer.error())), Refusal::EditorOnly);
  EXPECT_EQ(carried((act.steps.require_editor(s.unit, s.owner.account.user).error())),
            Refusal::EditorOnly);

  // The guest is no owner: its own steps refuse before anything is sent.
  s.guest.pin(s.owner.account);
  Acting guest(s.guest);
  auto not_owner = guest.steps.require_owner(s.unit);
  ASSERT_FALSE(not_owner.has_value());
  EXPECT_EQ(carried((not_owner.error())), Refusal::OwnerOnly);
  // A viewer may not write; the view it loaded stays cached.
  auto reader = guest.steps.ensure_writer(s.unit);
  ASSERT_FALSE(reader.has_value());
  EXPECT_TRUE(guest.steps.loaded(s.unit).has_value());
  // An empty retirement plan commits nothing.
  EXPECT_FALSE(act.steps.sign_plan(s.unit, {}, {}).value());
  EXPECT_EQ(s.owner.api.posts, posts);
  EXPECT_EQ(s.guest.api.posts, 0);
}

TEST(Requirements, TheRootIsNeverShared) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  const auto root = core::Id16::random(owner.random);
  auto ctx = owner.context();
  ASSERT_TRUE(genesis::create_unit_with_id(ctx, *owner.me, "Kestrove", root, /*root=*/true).has_value());
  const auto shared = kestrove::test::new_unit(owner);

  Acting act(owner);
  auto refused = act.steps.require_shared_owner(root);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(carried((refused.error())), Refusal::NotShareable);
  EXPECT_TRUE(act.steps.require_shared_owner(shared).has_value());
}

TEST(Requirements, AnEditorsRotationIsRefusedAsOwnerOnly) {
  Shared s;
  ASSERT_TRUE(Acting(s.owner).steps.add_member(s.unit, s.guest.account.keys, core::Role::Editor).has_value());
  s.guest.pin(s.owner.account);
  Acting editor(s.guest);
  auto rotated = editor.steps.rotate_unit(s.unit);
  ASSERT_FALSE(rotated.has_value());
  EXPECT_EQ(carried((rotated.error())), Refusal::OwnerOnly) << rotated.error().message();
}

TEST(Rotation, WithNothingToRetireStillRotatesOnce) {
  Shared s;
  Acting act(s.owner);
  ASSERT_TRUE(act.steps.add_member(s.unit, s.guest.account.keys, core::Role::Viewer).has_value());
  const auto generation = act.steps.view(s.unit)->get().state.generation;
  const int posts = s.owner.api.posts;
  ASSERT_TRUE(act.steps.rotate_unit(s.unit).has_value());
  EXPECT_EQ(s.owner.api.posts - posts, 1);
  EXPECT_EQ(act.steps.view(s.unit)->get().state.generation, generation + 1);
}

TEST(Rotation, AServerWithoutAppKeysStillRotatesAnotherFailureStops) {
  Shared s;
  Acting act(s.owner);
  act.api.app_keys_failure = api::ApiFailure::unsupported();
  const auto generation = act.steps.view(s.unit)->get().state.generation;
  ASSERT_TRUE(act.steps.rotate_unit(s.unit).has_value());
  EXPECT_EQ(act.steps.view(s.unit)->get().state.generation, generation + 1);

  act.api.app_keys_failure = api::ApiFailure::Server{"unavailable", "even niet", {}, 503};
  const int posts = s.owner.api.posts;
  auto stopped = act.steps.rotate_unit(s.unit);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().get_if<ClientError::Server>()->code, "unavailable");
  EXPECT_EQ(s.owner.api.posts, posts);
}

TEST(Ownership, TransferToAnEditorOnlyAndMemberWritersCounted) {
  Shared s;
  Acting act(s.owner);
  ASSERT_TRUE(act.steps.add_member(s.unit, s.guest.account.keys, core::Role::Editor).has_value());
  ASSERT_TRUE(act.steps.require_editor(s.unit, s.guest.account.user).has_value());
  const std::vector<contacts::DeviceCert> devices{{s.guest.device.writer, s.guest.device.cert}};
  auto counted = act.steps.add_member_writers(s.unit, devices);
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  EXPECT_EQ(counted->added, 1u);
  EXPECT_EQ(counted->revoked, 0u);
  // Already a writer: counted as neither.
  counted = act.steps.add_member_writers(s.unit, devices);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->added + counted->revoked, 0u);

  ASSERT_TRUE(act.steps.transfer_owner(s.unit, s.guest.account.user).has_value());
  EXPECT_FALSE(act.steps.is_owner(s.unit).value());
  EXPECT_EQ(act.steps.view(s.unit)->get().state.owner, s.guest.account.user);
}

TEST(Rotation, ADeletedMemberStillInTheChainIsNamedFirstInServerOrder) {
  Shared s;
  Party& third = s.world.account("derde@example.test");
  s.owner.pin(third.account);
  {
    Acting act(s.owner);
    ASSERT_TRUE(act.steps.add_member(s.unit, s.guest.account.keys, core::Role::Viewer).has_value());
    ASSERT_TRUE(act.steps.add_member(s.unit, third.account.keys, core::Role::Viewer).has_value());
  }
  // Deleted and never in the chain: no obstacle.
  const auto& gone_account = s.world.account("weg@example.test").account;
  const auto gone = gone_account.user;
  Acting act(s.owner);
  act.api.tweak_info = [&](api::FolderInfo& info) {
    std::vector<api::MemberInfo> listed;
    api::MemberInfo removed;
    removed.user_id = gone;
    removed.role = "viewer";
    removed.account_public_keys = gone_account.keys.encode();
    listed.push_back(removed);
    for (auto& member : info.members) {
      if (member.user_id == third.account.user) listed.insert(listed.begin() + 1, member);
    }
    for (auto& member : info.members) {
      if (member.user_id != third.account.user) listed.push_back(member);
    }
    for (auto& member : listed) {
      member.deleted = member.user_id == gone || member.user_id == third.account.user ||
                       member.user_id == s.guest.account.user;
    }
    info.members = std::move(listed);
  };
  const int posts = s.owner.api.posts;
  auto refused = act.steps.rotate_unit(s.unit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(text_of(refused.error()), deleted_member_message(third.account.user));
  EXPECT_EQ(carried(refused.error()), Refusal::DeletedMemberFirst);
  EXPECT_EQ(text_of(refused.error()),
            "Verwijder eerst het opgeheven lid " + third.account.user.to_uuid_text() +
                " met `kestrove share remove`.");
  EXPECT_EQ(s.owner.api.posts, posts);

  // Once both are removed, the rotation goes through although the server still marks them.
  act.next_action();
  ASSERT_TRUE(act.steps.remove_member(s.unit, third.account.user).has_value());
  ASSERT_TRUE(act.steps.remove_member(s.unit, s.guest.account.user).has_value());
  EXPECT_TRUE(act.steps.rotate_unit(s.unit).has_value());
}

}  // namespace
}  // namespace kestrove::client::chain
