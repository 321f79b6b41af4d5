// The rules that read the core's folder status: building invitations, accepting one, and announcing arrivals.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/appshared/notices/arrivals.h"
#include "kestrove/appshared/notices/gate.h"
#include "kestrove/appshared/notices/invites.h"
#include "kestrove/appshared/status/sync_status.h"
#include "kestrove/kern/records/enums.h"

namespace kestrove::appshared::notices {
namespace {

using kern::records::CoreFolderStatus;
using kern::records::CorePauseReason;
using status::UnitSnapshot;

CoreFolderStatus awaiting_owner(std::optional<std::string> fingerprint) {
  return {CoreFolderStatus::Blocked{"needs_owner_confirmation", std::move(fingerprint)}};
}

// One test of "blank" everywhere: a fingerprint of nothing but Unicode white space (line breaks, no-break and
// other spaces included) is no fingerprint. The unit is then a blocked card, never an invitation that could not
// be accepted; anything else is an invitation and not a block.
TEST(BlankFingerprint, IsNoFingerprintForTheStatusTheInvitationsAndTheAcceptance) {
  struct Case {
    std::string_view name;
    std::optional<std::string> fingerprint;
    bool blank;
  };
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"empty", "", true},
      {"two spaces", "  ", true},
      {"a tab", "\t", true},
      {"a no-break space", "\u00a0", true},
      {"a lone line break", "\n", true},
      {"mixed white space", " \r\n\u2003\u3000\u0085 ", true},
      {"a fingerprint", "AB12 CD34", false},
      {"a fingerprint after a line break", "\nAB12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<UnitSnapshot> units = {{"f1", "Foto's", awaiting_owner(c.fingerprint), "Ans"}};
    const auto shown = status::status_uit_toestand(units, {}, std::nullopt);
    const bool shown_as_block = std::holds_alternative<status::SyncStatus::Blocked>(shown.value);
    EXPECT_EQ(shown_as_block, c.blank);
    const auto invites = pending_invites(units, {}, {});
    EXPECT_EQ(invites.empty(), c.blank);
    // Accepting: the shown invitation carried the same text the core still reports.
    const PendingInvite seen{"f1", "Foto's", c.fingerprint.value_or(""), "Ans", false};
    const auto confirmed = InviteAcceptance::fingerprint_to_confirm(seen, units[0].status);
    EXPECT_EQ(confirmed.has_value(), !c.blank);
  }
}

TEST(PendingInvites, OnePerUnitAwaitingItsOwner) {
  const std::vector<UnitSnapshot> units = {
      {"f1", "Foto's", awaiting_owner(" ab 12 "), "Bas"},
      {"f2", "", awaiting_owner("CD"), std::nullopt},
      {"f3", "Werk", awaiting_owner("EF"), "Cor"},
      {"f4", "Anders", {CoreFolderStatus::Blocked{"Needs_Owner_Confirmation", "GH"}}, "Dirk"},
      {"f5", "Stil", {CoreFolderStatus::Blocked{"tamper", "IJ"}}, "Eva"},
      {"f6", "Goed", {CoreFolderStatus::Ok{}}, "Fem"},
  };
  const FolderIds in_tree = {"f3"};
  const std::map<std::string, std::string, std::less<>> sharers = {{"f1", "Ans"}};
  const auto invites = pending_invites(units, in_tree, sharers);
  const std::vector<PendingInvite> expected = {
      {"f1", "Foto's", " ab 12 ", "Ans", false},
      {"f2", "", "CD", std::nullopt, false},
      {"f3", "Werk", "EF", "Cor", true},
  };
  EXPECT_EQ(invites, expected);
}

TEST(InviteAcceptance, ConfirmsOnlyTheFingerprintTheUserSaw) {
  const PendingInvite shown{"f1", "Foto's", "ab12 cd34", "Ans", false};
  struct Case {
    std::string_view name;
    std::optional<CoreFolderStatus> current;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the same, spaced and written otherwise", awaiting_owner("AB12\u00a0CD\n34"), "ab12 cd34"},
      {"the same", awaiting_owner("ab12 cd34"), "ab12 cd34"},
      {"another fingerprint", awaiting_owner("AB12 CD35"), std::nullopt},
      {"no fingerprint any more", awaiting_owner(std::nullopt), std::nullopt},
      {"no status", std::nullopt, std::nullopt},
      {"accepted meanwhile", CoreFolderStatus{CoreFolderStatus::Ok{}}, std::nullopt},
      {"blocked for another reason", CoreFolderStatus{CoreFolderStatus::Blocked{"key_changed", "ab12cd34"}},
       std::nullopt},
      {"the reason in other letter case",
       CoreFolderStatus{CoreFolderStatus::Blocked{"NEEDS_OWNER_CONFIRMATION", "ab12cd34"}}, std::nullopt},
      {"paused", CoreFolderStatus{CoreFolderStatus::Paused{CorePauseReason::Offline}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InviteAcceptance::fingerprint_to_confirm(shown, c.current), c.expected);
  }
  EXPECT_EQ(InviteAcceptance::fingerprint_to_confirm({"f1", "", " \t", std::nullopt, false}, awaiting_owner("\n")),
            std::nullopt)
      << "both blank";
}

TEST(ArrivalQueue, AnnouncesQueuedFoldersWhoseUnitIsThereAndOk) {
  const ArrivalQueue queue(std::vector<std::string>{"a", "b", "c", "d"});
  const std::vector<UnitSnapshot> units = {
      {"d", "Later", {CoreFolderStatus::Ok{}}, std::nullopt},
      {"b", "Gepauzeerd", {CoreFolderStatus::Paused{CorePauseReason::Unavailable}}, "Bas"},
      {"a", "Foto's", {CoreFolderStatus::Ok{}}, "Ans"},
      {"a", "Tweede", {CoreFolderStatus::Ok{}}, "Niet"},
  };
  const std::vector<ShareNotice> expected = {ShareNotice::arrived("a", "Foto's", "Ans"),
                                             ShareNotice::arrived("d", "Later", std::nullopt)};
  EXPECT_EQ(queue.notices(units), expected);
  EXPECT_EQ(queue.ids().size(), 4u) << "what is not announced stays queued";
}

}  // namespace
}  // namespace kestrove::appshared::notices
