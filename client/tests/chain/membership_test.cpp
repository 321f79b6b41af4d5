/*
 * Exercises building, committing and refusing membership changes on a shared folder, against a
 * test world that stands in for the server. A payload builder turns a loaded view and an unlocked
 * profile into a prepared change or an error; commit_membership runs the builder, posts the result
 * and, after a conflict, reloads and runs it again. Tests therefore call a builder directly to
 * look at its output, or pass it to commit_membership to see what is sent. Server state lives in
 * the world, while views and profiles are local and can be altered to provoke a refusal. A view
 * shows the chain as it was when loaded, so later checks load again.
 */
#include "kestrove/client/chain/membership/membership.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/core/crypto/blake3.h"

#include "chain/write_fixture.h"

namespace kestrove::client::chain::membership {
namespace {

using kestrove::test::Party;
using kestrove::test::WriteWorld;

// Reads the unit with the party's own api, profile and confirm mode, so the outcome depends on
// what that party has pinned. A failure ends the run through core::fatal instead of failing an
// expectation, because callers use the returned view at once.
FolderView load(Party& party, const core::Id16& unit) {
  FolderApiSource source(party.api);
  auto loaded = load_folder(source, *party.me, party.io, unit, party.confirm);
  if (!loaded) core::fatal(("load failed: " + loaded.error().message()).c_str());
  return std::move(*loaded);
}

// Creates a unit named "Thuis" that is not a root, with a single account as its owner. The
// expected messages further down contain that name, so renaming the unit here breaks them.
struct SharedUnit {
  SharedUnit() : owner(world.account("eigenaar@example.test")), unit(core::Id16::random(owner.random)) {
    auto ctx = owner.context();
    auto created = genesis::create_unit_with_id(ctx, *owner.me, "Thuis", unit, /*root=*/false);
    if (!created) core::fatal("shared unit: creation failed");
  }
  // Adds the account of `party` with `role`, the owner having pinned it.
  void add(Party& party, core::Role role) {
    owner.pin(party.account);
    // Loaded anew on each call, so that several adds in a row each build on the chain as the
    // previous add left it.
    auto view = load(owner, unit);
    auto ctx = owner.context();
    // The builder works from the view and profile it is handed, not from the outer ones, because
    // commit_membership may call it again with a reloaded view after a conflict.
    auto added = commit_membership(ctx, view, *owner.me, [&](const FolderView& v, const Unlocked& me) {
      return add_member_payload(v, me, party.account.keys, role, 5, owner.random);
    });
    if (!added) core::fatal(("add member failed: " + added.error().message()).c_str());
  }

  // Members are initialised in declaration order: owner refers to an account inside world, and
  // unit draws on the owner's random source. Moving world below owner would use it before it
  // exists.
  WriteWorld world;
  Party& owner;
  core::Id16 unit;
};

TEST(SelfRegistration, ASecondDeviceOfTheOwnerBecomesAWriter) {
  SharedUnit u;
  Party& desk = u.world.device_of(u.owner.account);
  auto view = load(desk, u.unit);
  auto ctx = desk.context();
  // self_register_payload already has the builder's signature, so it is passed without a lambda.
  auto anchor = commit_membership(ctx, view, *desk.me, self_register_payload);
  ASSERT_TRUE(anchor.has_value()) << anchor.error().message();
  // A successful commit also records the new head in the local profile; the load that follows
  // checks the same change from the server's side.
  EXPECT_EQ(desk.me->secrets.known_heads.at(u.unit), *anchor);
  const auto after = load(desk, u.unit);
  EXPECT_TRUE(after.state.writers.contains(core::WriterId{desk.account.user, desk.device.writer}));
}

// Each case spoils one precondition locally, in the view or in the profile, and calls the builder
// directly. Nothing is posted, so the chain stays the same for the next case.
TEST(SelfRegistration, RefusesWhatTheChainOrTheProfileForbids) {
  SharedUnit u;
  Party& desk = u.world.device_of(u.owner.account);
  const core::Id16 me = desk.account.user;
  const core::WriterId mine{me, desk.device.writer};
  const std::string revoked_text =
      "Dit apparaat is in Thuis ingetrokken en kan daar niet meer schrijven. Alleen een nieuw apparaat kan daar weer "
      "schrijven: voer `kestrove logout --forget-device` uit en log daarna opnieuw in.";
  struct Case {
    const char* name;
    // Receives both the view and the profile, since some cases change what the chain says and
    // others what the device holds.
    std::function<void(FolderView&, Unlocked&)> damage;
    ClientError expected;
  };
  const Case cases[] = {
      {"no member", [&](FolderView& v, Unlocked&) { v.state.members.erase(me); },
       ClientError::lost_membership("Je bent geen lid (meer) van deze map.")},
      {"read only", [&](FolderView& v, Unlocked&) { v.state.members[me] = core::Role::Viewer; },
       ClientError::user("Je kunt in Thuis alleen lezen.")},
      {"revoked here", [&](FolderView& v, Unlocked&) { v.state.revoked_writers.insert(mine); },
       ClientError::user(revoked_text)},
      {"certificate of another device",
       [&](FolderView&, Unlocked& un) { un.secrets.writer_cert = u.owner.device.cert.encode(); },
       ClientError::profile_damaged()},
      {"certificate cut short", [&](FolderView&, Unlocked& un) { un.secrets.writer_cert.resize(10); },
       ClientError::profile_damaged()},
  };
  // A copy of the intact certificate. The view is replaced for each case but the profile is shared
  // by all of them, so a spoiled certificate would otherwise carry over into the next case.
  const auto cert = desk.me->secrets.writer_cert;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = load(desk, u.unit);
    c.damage(view, *desk.me);
    auto prepared = self_register_payload(view, *desk.me);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), c.expected);
    desk.me->secrets.writer_cert = cert;
  }
}

TEST(CommitMembership, ALocalRefusalSendsNothingAndSaysWhy) {
  SharedUnit u;
  Party& guest = u.world.account("gast@example.test");
  u.owner.pin(guest.account);
  struct Case {
    const char* name;
    // Points into accounts held by the world of u, which outlives the table.
    const core::AccountPublicKeys* keys;
    core::Role role;
    std::string text;
    Refusal refusal;
  };
  const Case cases[] = {
      {"the owner again", &u.owner.account.keys, core::Role::Editor, "Die persoon is al lid van deze map.",
       Refusal::AlreadyMember},
      {"a second owner", &guest.account.keys, core::Role::Owner,
       "De wijziging is niet geldig (niet toegestaan: owner-role); er is niets verstuurd.", Refusal::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = load(u.owner, u.unit);
    // Reset after loading, so the count covers this attempt alone and not the posts made while
    // setting up the unit or by an earlier case.
    u.owner.api.posts = 0;
    auto ctx = u.owner.context();
    auto refused = commit_membership(ctx, view, *u.owner.me, [&](const FolderView& v, const Unlocked& me) {
      return add_member_payload(v, me, *c.keys, c.role, 5, u.owner.random);
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ClientError::refused(c.refusal, c.text));
    EXPECT_EQ(u.owner.api.posts, 0);
  }

  // A device that is no writer of the unit may not sign for it.
  Party& desk = u.world.device_of(u.owner.account);
  // The desk belongs to the owner's account, so the role would permit adding a member; what is
  // lacking is the registration of this device as a writer.
  auto view = load(desk, u.unit);
  auto ctx = desk.context();
  auto refused = commit_membership(ctx, view, *desk.me, [&](const FolderView& v, const Unlocked& me) {
    return add_member_payload(v, me, guest.account.keys, core::Role::Viewer, 5, desk.random);
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ClientError::user("Dit apparaat is nog geen schrijver in deze map."));
  EXPECT_EQ(desk.api.posts, 0);
}

TEST(CommitMembership, ABuilderRefusingAfterAConflictEndsWithItsOwnError) {
  SharedUnit u;
  Party& guest = u.world.account("gast@example.test");
  u.owner.pin(guest.account);
  auto view = load(u.owner, u.unit);
  u.owner.api.posts = 0;
  // Makes the next post end in a conflict, which forces one reload and a second call of the
  // builder.
  u.owner.api.conflicts = 1;
  int calls = 0;
  auto ctx = u.owner.context();
  auto refused = commit_membership(ctx, view, *u.owner.me, [&](const FolderView& v, const Unlocked& me) {
    // The result type is spelled out because both returns of the lambda must deduce to the same
    // type; a bare std::unexpected would not compile here.
    if (++calls == 2) return ClientResult<Prepared>(std::unexpected(ClientError::user("nee")));
    return add_member_payload(v, me, guest.account.keys, core::Role::Viewer, 5, u.owner.random);
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ClientError::user("nee"));
  EXPECT_EQ(calls, 2);
  // Call 1 builds a payload and post 1 conflicts; call 2 refuses before anything is sent, so the
  // count stays at 1. The error is the builder's own, not one about the conflict.
  EXPECT_EQ(u.owner.api.posts, 1);
}

TEST(CommitMembership, ReloadsInTheCallersAnswerModeAfterAConflict) {
  SharedUnit u;
  Party& guest = u.world.account("gast@example.test");
  u.add(guest, core::Role::Editor);
  guest.pin(u.owner.account);
  // Must come before the pin is erased: this load has to succeed so that only the reload inside
  // commit_membership meets the missing pin.
  auto view = load(guest, u.unit);
  // The owner's pin is gone: the reload must confirm the owner again, and the caller said not to ask.
  guest.me->secrets.pins.erase(u.owner.account.user);
  guest.api.conflicts = 1;
  auto ctx = guest.context();
  auto refused = commit_membership(ctx, view, *guest.me, self_register_payload);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::NeedsConfirmation);
  // The kind alone would not show that nobody was asked; the empty prompt list does.
  EXPECT_TRUE(guest.io.prompts.empty());
}

TEST(LocalRejection, WordsTheRuleCodesAndQuotesEverythingElse) {
  struct Case {
    core::CryptoError error;
    std::string text;
    // Defaults to None, so rows whose error carries no specific refusal can leave it out.
    Refusal refusal = Refusal::None;
  };
  const Case cases[] = {
      {core::CryptoError::not_allowed("role"), "Dat mag alleen de eigenaar van deze map.", Refusal::OwnerOnly},
      {core::CryptoError::not_allowed("others-writer"), "Dat mag alleen de eigenaar van deze map.",
       Refusal::OwnerOnly},
      {core::CryptoError::chain_broken("writer-revoked"),
       "Dat apparaat is in deze map eerder ingetrokken en wordt er nooit meer schrijver."},
      {core::CryptoError::not_allowed("last-owner-writer"),
       "Het laatste apparaat van de eigenaar kan niet worden ingetrokken."},
      {core::CryptoError::not_allowed("writer-exists"),
       "De wijziging is niet geldig (niet toegestaan: writer-exists); er is niets verstuurd."},
      {core::CryptoError::bad_signature(),
       "De wijziging is niet geldig (" + core::CryptoError::bad_signature().message() + "); er is niets verstuurd."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(local_rejection(c.error), ClientError::refused(c.refusal, c.text));
  }
}

TEST(Explain, AppendsTheHintOfAKnownReasonAfterOneSpace) {
  const api::ApiFailure known = api::ApiFailure::Server{"chain_rejected", "geweigerd", "unknown-account", 422};
  const ClientError converted = ClientError::from(known);
  // The plain conversion serves as the baseline: the expected text is its message plus the hint,
  // so the test does not depend on how ClientError::from words the failure.
  const auto* plain = converted.get_if<ClientError::Server>();
  ASSERT_NE(plain, nullptr);
  const auto explained = explain(known);
  const auto* server = explained.get_if<ClientError::Server>();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->code, "chain_rejected");
  EXPECT_EQ(server->message, plain->message +
                                 " Een van de genoemde leden is geblokkeerd of bestaat niet meer; verwijder dat lid "
                                 "eerst met `kestrove share remove <pad> <adres>`.");

  // An unknown reason, no reason at all and a failure without a server answer must each come
  // through unchanged.
  const api::ApiFailure others[] = {
      api::ApiFailure::Server{"chain_rejected", "geweigerd", "iets-anders", 422},
      api::ApiFailure::Server{"forbidden", "nee", std::nullopt, 403},
      api::ApiFailure::connection(api::kTimedOut),
  };
  for (const auto& failure : others) EXPECT_EQ(explain(failure), ClientError::from(failure));
}

TEST(Rotation, GrantsEveryMemberInIdOrderWithTheNewRingAndRefusesUnknownKeys) {
  SharedUnit u;
  Party& editor = u.world.account("redacteur@example.test");
  Party& link = u.world.account("deellink@example.test");
  Party& viewer = u.world.account("kijker@example.test");
  u.add(editor, core::Role::Editor);
  u.add(link, core::Role::Viewer);
  u.add(viewer, core::Role::Viewer);
  auto view = load(u.owner, u.unit);
  // The link is known only from the server's pseudo-member list; nobody pinned it.
  u.owner.me->secrets.pins.erase(link.account.user);
  api::PseudoMemberInfo record{link.account.user, "link", link.account.keys.encode(), true, false};
  view.info.pseudo_members = {record};

  // A member with no key this device trusts: nothing is built.
  const auto viewer_pin = u.owner.me->secrets.pins.at(viewer.account.user);
  u.owner.me->secrets.pins.erase(viewer.account.user);
  auto unknown = rotate_payload(view, *u.owner.me, 5, u.owner.random);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), ClientError::integrity("Van lid " + viewer.account.user.to_uuid_text() +
                                                    " is geen gepinde sleutel bekend; er is niets gewijzigd."));
  u.owner.me->secrets.pins[viewer.account.user] = viewer_pin;

  // Listed keys that are not the ones the chain recorded.
  auto forged = editor.account.keys;
  forged.user = link.account.user;
  view.info.pseudo_members = {api::PseudoMemberInfo{link.account.user, "link", forged.encode(), true, false}};
  auto mismatch = rotate_payload(view, *u.owner.me, 5, u.owner.random);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), ClientError::Kind::Integrity);
  EXPECT_NE(mismatch.error().message().find(link.account.user.to_uuid_text()), std::string::npos);
  view.info.pseudo_members = {record};

  // Built directly to inspect the payload. It is not sent, so the chain stays at generation 1 and
  // the commit below can still move it to 2.
  auto prepared = rotate_payload(view, *u.owner.me, 5, u.owner.random);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  ASSERT_TRUE(prepared->ring_blob.has_value());
  const auto* rotation = std::get_if<core::MembershipPayload::Rotate>(&prepared->payload.action);
  ASSERT_NE(rotation, nullptr);
  EXPECT_EQ(rotation->generation, 2u);
  // Ties the grants to the exact bytes of the ring sent along with them; a blob encoded again with
  // any difference would no longer match.
  EXPECT_EQ(rotation->ring_hash, core::crypto::blake3(*prepared->ring_blob));
  std::vector<core::Id16> expected{u.owner.account.user, editor.account.user, link.account.user, viewer.account.user};
  // Only the expected list is sorted. The recipients are compared as they came, which checks the
  // order and also catches a missing or repeated member.
  std::ranges::sort(expected);
  std::vector<core::Id16> recipients;
  for (const auto& grant : rotation->grants) recipients.push_back(grant.recipient);
  EXPECT_EQ(recipients, expected);

  // Through the server: the rotation is accepted with its ring, and every member can open generation 2.
  auto ctx = u.owner.context();
  auto anchor = commit_membership(ctx, view, *u.owner.me, [&](const FolderView& v, const Unlocked& me) {
    auto built = rotate_payload(v, me, 5, u.owner.random);
    return built;
  });
  ASSERT_TRUE(anchor.has_value()) << anchor.error().message();
  EXPECT_EQ(load(u.owner, u.unit).state.generation, 2u);
  // The editor needs the owner's key pinned before loading, as the guest does in the conflict
  // test.
  editor.pin(u.owner.account);
  // The check above reads the generation recorded in the chain state; this one reads it from the
  // ring the editor obtained, so the grant itself must have worked.
  EXPECT_EQ(load(editor, u.unit).ring.generation(), 2u);
}

}  // namespace
}  // namespace kestrove::client::chain::membership
