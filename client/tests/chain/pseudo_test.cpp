#include "kestrove/client/chain/pseudo/pseudo.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/test_chains.h"

namespace kestrove::client::chain::pseudo {
namespace {

using kestrove::test::ChainAccount;
using kestrove::test::ChainDevice;
using kestrove::test::TestChain;

// A unit with a share link (read-only member whose keys the server lists), a person who reads, a reader who
// once wrote a link, an editor, and an app key of the owner admitted as a writer.
struct Unit {
  Unit()
      : link(chain.make_account("link@example.test")),
        person(chain.make_account("persoon@example.test")),
        author(chain.make_account("auteur@example.test")),
        editor(chain.make_account("redacteur@example.test")),
        app_key(chain.make_device(chain.owner(), core::WriterScope::ContentAndAppend, core::WriterKind::AppKey)) {
    chain.add_member(link, core::Role::Viewer);
    chain.add_member(person, core::Role::Viewer);
    chain.add_member(author, core::Role::Viewer);
    chain.add_member(editor, core::Role::Editor);
    chain.add_writer(app_key);
  }

  FolderView view() {
    auto state = chain.replay();
    if (!state) core::fatal("pseudo unit: replay refused");
    api::FolderInfo info;
    for (const ChainAccount* account :
         std::initializer_list<const ChainAccount*>{&link, &person, &author, &editor, &chain.owner()}) {
      info.pseudo_members.push_back(api::PseudoMemberInfo{account->user, "link", account->keys.encode(), true, false});
    }
    FolderView out(chain.folder(), std::move(*state), core::FolderKeyRing::create(chain.folder(), chain.random()),
                   std::move(info));
    out.owners = {chain.owner().user};
    out.authors = {chain.owner().user, author.user};
    return out;
  }

  TestChain chain{21};
  ChainAccount link;
  ChainAccount person;
  ChainAccount author;
  ChainAccount editor;
  ChainDevice app_key;
};

TEST(PseudoMember, OnlyAReaderTheChainBearsOutIsOne) {
  Unit u;
  const auto view = u.view();
  const IsPerson person = [&](const core::Id16& user) { return user == u.person.user; };
  EXPECT_TRUE(is_pseudo_member(view, person, u.link.user, "link"));
  EXPECT_FALSE(is_pseudo_member(view, person, u.link.user, "app"));     // another kind
  EXPECT_FALSE(is_pseudo_member(view, person, u.person.user, "link"));  // a pinned contact
  EXPECT_FALSE(is_pseudo_member(view, person, u.author.user, "link"));  // wrote a link
  EXPECT_FALSE(is_pseudo_member(view, person, u.editor.user, "link"));  // may write
  EXPECT_FALSE(is_pseudo_member(view, person, u.chain.owner().user, "link"));

  // Listed keys that name the link but hash otherwise than the chain's record.
  auto forged_view = u.view();
  auto forged = u.person.keys;
  forged.user = u.link.user;
  forged_view.info.pseudo_members = {api::PseudoMemberInfo{u.link.user, "link", forged.encode(), true, false}};
  EXPECT_FALSE(is_pseudo_member(forged_view, person, u.link.user, "link"));
  // A bad record first does not hide a good one after it.
  forged_view.info.pseudo_members.push_back(
      api::PseudoMemberInfo{u.link.user, "link", u.link.keys.encode(), true, false});
  EXPECT_TRUE(is_pseudo_member(forged_view, person, u.link.user, "link"));
  // Without recorded hashes there is no proof.
  forged_view.state.member_keys.clear();
  EXPECT_FALSE(is_pseudo_member(forged_view, person, u.link.user, "link"));
}

TEST(RetirePlan, RemovesWhatTheChainBearsOutOnceAndRefusesAContradictionWhole) {
  Unit u;
  const auto view = u.view();
  const IsPerson person = [&](const core::Id16& user) { return user == u.person.user; };
  const core::Id16 stranger = core::Id16::random(u.chain.random());

  const ProveLink proven = [&](const core::Id16& user) {
    return user == u.link.user ? LinkProof::Proven : LinkProof::Unprovable;
  };
  EXPECT_TRUE(retire_plan(view, person, proven, {}, {})->payloads.empty());

  auto retired = retire_plan(view, person, proven, {u.app_key.writer, u.app_key.writer},
                             {{u.link.user, "link"}, {stranger, "link"}, {u.link.user, "link"}});
  ASSERT_TRUE(retired.has_value()) << retired.error().message();
  EXPECT_TRUE(retired->unproven.empty());
  const auto* plan = &retired->payloads;
  ASSERT_EQ(plan->size(), 2u);
  const auto* revoke = std::get_if<core::MembershipPayload::RevokeWriter>(&(*plan)[0].action);
  ASSERT_NE(revoke, nullptr);
  EXPECT_EQ(revoke->user, u.chain.owner().user);
  EXPECT_EQ(revoke->writer, u.app_key.writer);
  const auto* remove = std::get_if<core::MembershipPayload::RemoveMember>(&(*plan)[1].action);
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->user, u.link.user);

  struct Case {
    const char* name;
    std::vector<core::Id16> app_keys;
    std::vector<Retired> retired;
    bool writer_text;
  };
  const Case cases[] = {
      {"a device named as an app key", {u.chain.owner_device().writer}, {}, true},
      {"a person named as a link", {}, {{u.link.user, "link"}, {u.person.user, "link"}}, false},
      {"an editor named as a link", {u.app_key.writer}, {{u.editor.user, "link"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = retire_plan(view, person, proven, c.app_keys, c.retired);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ClientError::Kind::Integrity);
    EXPECT_NE(refused.error().message().find(c.writer_text ? "app-sleutel van deze map" : "geen deellink"),
              std::string::npos);
  }

  // An app key of a user who never owned the unit.
  auto moved = u.view();
  moved.owners = {u.editor.user};
  EXPECT_FALSE(retire_plan(moved, person, proven, {u.app_key.writer}, {}).has_value());
}

// A reader the chain added like any other, whom this device never pinned and whom the server lists as a
// revoked link with her own keys, passes every test of the chain; only the link itself can tell. She is removed
// only when the link's key proves her its account, left (and reported) when nothing can prove it, and the plan is
// refused when the link's key yields other keys.
TEST(RetirePlan, ALinksAccountLeavesOnlyWhenTheLinkProvesIt) {
  Unit u;
  const auto view = u.view();
  const IsPerson nobody = [](const core::Id16&) { return false; };
  const struct {
    const char* name;
    std::optional<LinkProof> proof;  // none: no way to prove anything
    bool removed;
    bool refused;
  } cases[] = {
      {"proven", LinkProof::Proven, true, false},
      {"unprovable", LinkProof::Unprovable, false, false},
      {"no proof at hand", std::nullopt, false, false},
      {"disproven", LinkProof::Disproven, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProveLink prove;
    if (c.proof) prove = [&, proof = *c.proof](const core::Id16&) { return proof; };
    auto plan = retire_plan(view, nobody, prove, {}, {{u.person.user, "link"}});
    ASSERT_EQ(plan.has_value(), !c.refused);
    if (!plan) {
      EXPECT_EQ(plan.error().kind(), ClientError::Kind::Integrity);
      continue;
    }
    EXPECT_EQ(plan->payloads.size(), c.removed ? 1u : 0u);
    EXPECT_EQ(plan->unproven, c.removed ? std::vector<core::Id16>{} : std::vector<core::Id16>{u.person.user});
  }
  // An app key's account needs no link proof.
  auto app = u.view();
  app.info.pseudo_members = {api::PseudoMemberInfo{u.person.user, "app", u.person.keys.encode(), true, true}};
  auto plan = retire_plan(app, nobody, {}, {}, {{u.person.user, "app"}});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->payloads.size(), 1u);
}

}  // namespace
}  // namespace kestrove::client::chain::pseudo
