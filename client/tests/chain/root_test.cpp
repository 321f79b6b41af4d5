/*
 * Tests three decisions about an account's root folder: whether a unit may serve as root, whether
 * a unit may be written to while a rotation is due, and whether the server's listing agrees with
 * the root remembered in the secrets. The first two replay a chain built in memory into a
 * FolderView and change single fields on it; the third works from folder summaries alone and
 * expects no view to be loaded. Refusals are compared with a complete ClientError, so a changed
 * text or kind shows up here.
 */
#include "kestrove/client/chain/root.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/api/direct_api.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/core/folder.h"

#include "../fakes/test_chains.h"

namespace kestrove::client::chain {
namespace {

using kestrove::test::TestChain;

// The chain has to replay, since value() is taken without a check. The FolderInfo starts empty, so
// a test sets the flags it needs on the returned view; the fixed seed keeps the key ring the same
// from run to run.
FolderView view_of(const TestChain& built) {
  kestrove::test::SeededRandom random(7);
  return FolderView(built.folder(), built.replay().value(), core::FolderKeyRing::create(built.folder(), random),
                           api::FolderInfo{});
}

TEST(RootCandidate, OnlyAUnitThatWasNeverAnyoneElsesPasses) {
  TestChain alone(1);
  EXPECT_TRUE(check_root_candidate(view_of(alone), alone.owner().user).has_value());

  struct Case {
    std::string_view name;
    FolderView view;
    core::Id16 user;
  };
  TestChain shared(2);
  const auto guest = shared.make_account("gast@example.test");
  shared.add_member(guest, core::Role::Editor);
  // Admission followed by removal brings the membership back to the owner alone, so this case
  // turns on the unit's history and not on its present members.
  TestChain left(3);
  const auto former = left.make_account("oud@example.test");
  left.add_member(former, core::Role::Editor);
  left.remove_member(former);
  auto left_view = view_of(left);
  left_view.ever_shared = true;  // as the loader marks a chain that held a member's admission
  // The second case uses the same chain that passed above with its own owner; the user asked about
  // is the one thing that differs.
  Case cases[] = {
      {"a second member", view_of(shared), shared.owner().user},
      {"another account's unit", view_of(alone), guest.user},
      {"alone again after sharing", std::move(left_view), left.owner().user},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = check_root_candidate(c.view, c.user);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ClientError::integrity(std::string(kRootNotOwn)));
  }
}

TEST(RootRotation, RefusesWritingUntilTheKeyIsRotated) {
  TestChain built(4);
  auto view = view_of(built);
  EXPECT_TRUE(check_rotation(view).has_value());
  // This flag is the sole difference from the call that passed just before, so the refusal can
  // come from nothing else.
  view.info.rotation_required = true;
  const auto refused = check_rotation(view);
  ASSERT_FALSE(refused.has_value());
  // view_of gives the unit no name, which is why the text reads "(naamloos)".
  EXPECT_EQ(refused.error(),
            ClientError::user("In (naamloos) is toegang ingetrokken; er kan pas weer geschreven worden als de eigenaar "
                              "de sleutel vernieuwt (`kestrove share writers` of `kestrove share rotate <pad>`). Er is "
                              "niets geüpload."));
}

// The refusals that need no unit loaded: what the listing says is judged against what the profile remembers.
TEST(RootFolder, JudgesTheListingAgainstTheRememberedRoot) {
  kestrove::test::SeededRandom random(9);
  const auto user = core::Id16::random(random);
  const auto other_user = core::Id16::random(random);
  const auto remembered = core::Id16::random(random);
  const auto other = core::Id16::random(random);
  const auto entry = [](const core::Id16& folder, bool is_root, const core::Id16& owner) {
    api::FolderSummary summary;
    summary.folder_id = folder;
    summary.is_root = is_root;
    summary.owner_id = owner;
    return summary;
  };
  struct Case {
    std::string_view name;
    std::optional<core::Id16> root;
    std::vector<api::FolderSummary> listing;
    std::optional<ClientError> expected;  // none: the remembered root is found
  };
  // A listed folder counts as a candidate when it is marked as root and owned by this user. The
  // same two candidates give kOtherRoot when one of them is remembered and kManyRoots when nothing
  // is. The second case shows that the remembered root is found by its id even after the server
  // drops the mark.
  const Case cases[] = {
      {"remembered and listed alone", remembered, {entry(remembered, true, user), entry(other, false, user)}, {}},
      {"remembered, listed but no longer as root", remembered, {entry(remembered, false, user)}, {}},
      {"another account's root is no candidate",
       remembered,
       {entry(remembered, true, user), entry(other, true, other_user)},
       {}},
      {"another candidate besides it",
       remembered,
       {entry(remembered, true, user), entry(other, true, user)},
       ClientError::integrity(std::string(kOtherRoot))},
      {"remembered root not listed",
       remembered,
       {entry(other, false, user)},
       ClientError::integrity(std::string(kOtherRoot))},
      {"nothing remembered, no candidate",
       std::nullopt,
       {entry(other, false, user)},
       ClientError::user(std::string(kNoRootYet))},
      {"nothing remembered, two candidates",
       std::nullopt,
       {entry(remembered, true, user), entry(other, true, user)},
       ClientError::integrity(std::string(kManyRoots))},
  };
  auto api = api::Api::create("http://127.0.0.1:9").value();  // never reached
  api::DirectApi folders(api);
  Quiet quiet;
  WriteContext context{folders, quiet, Confirm{Confirm::Defer{}}, random};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh in each round because the secrets are moved into the Unlocked below.
    Secrets secrets;
    secrets.root_folder = c.root;
    auto keys = Unlocked::create(core::AccountSecret::generate(random), core::WriterSecret::generate(random), user,
                                 core::Id16::random(random), std::move(secrets));
    const auto found = root_folder(context, keys, c.listing);
    if (c.expected) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), *c.expected);
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_EQ(found->id, remembered);
      // The answer comes from the listing alone, so the id is known while the view stays empty.
      EXPECT_FALSE(found->view.has_value());
    }
  }
}

}  // namespace
}  // namespace kestrove::client::chain
