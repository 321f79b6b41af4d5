#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/appshared/notices/arrivals.h"
#include "kestrove/appshared/notices/gate.h"
#include "kestrove/appshared/notices/invites.h"
#include "kestrove/appshared/notices/ledger.h"

namespace kestrove::appshared::notices {
namespace {

std::vector<std::string> numbered(std::string_view prefix, int from, int count) {
  std::vector<std::string> ids;
  for (int i = from; i < from + count; ++i) ids.push_back(std::string(prefix) + std::to_string(i));
  return ids;
}

ShareNotice invite_notice(std::string id, std::string name) {
  return ShareNotice::invite(PendingInvite{std::move(id), std::move(name), "AB CD", "Ans", false});
}

TEST(NoticeLedger, KeepsTheNewest200) {
  const NoticeLedger loaded(numbered("map:", 0, 250));
  ASSERT_EQ(loaded.seen().size(), 200u);
  EXPECT_EQ(loaded.seen().front(), "map:50");
  EXPECT_EQ(loaded.seen().back(), "map:249");

  NoticeLedger ledger(numbered("map:", 0, 200));
  const auto before = ledger.seen();
  EXPECT_FALSE(ledger.first_time("map:7"));
  EXPECT_EQ(ledger.seen(), before) << "a known key moves nothing";
  EXPECT_TRUE(ledger.first_time("versie:2.0"));
  EXPECT_EQ(ledger.seen().size(), 200u);
  EXPECT_FALSE(ledger.contains("map:0")) << "the 201st key drops the oldest";
  EXPECT_TRUE(ledger.contains("map:1"));
  EXPECT_EQ(ledger.seen().back(), "versie:2.0");
}

TEST(InviteNoticeGate, HoldsANamelessNoticeThreeRoundsAndNotAfterANameArrives) {
  struct Case {
    std::string_view name;
    // The folder's name in each round from 5 on (empty: still nameless), and whether the desktop allows
    // notifications then.
    std::vector<std::pair<std::string, bool>> rounds;
    // The round (from 5) in which the notice is first returned; -1: never.
    int due_in;
  };
  const Case cases[] = {
      {"still nameless in round 8", {{"", true}, {"", true}, {"", true}, {"", true}}, 8},
      {"named in round 6", {{"", true}, {"Foto's", true}}, 6},
      {"a blank name is no name", {{" \u00a0", true}, {"\n", true}, {"\t", true}, {"", true}}, 8},
      {"not allowed still counts the rounds", {{"", false}, {"", false}, {"", false}, {"", true}}, 8},
      {"not allowed: nothing returned", {{"Foto's", false}, {"Foto's", false}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InviteNoticeGate gate;
    for (int i = 0; i < 5; ++i) gate.round_finished();
    const NoticeLedger ledger;
    int due_in = -1;
    for (std::size_t i = 0; i < c.rounds.size() && due_in < 0; ++i) {
      const auto& [name, allowed] = c.rounds[i];
      const auto due = gate.due({invite_notice("f1", name)}, ledger, allowed);
      if (!due.empty()) {
        ASSERT_EQ(due.size(), 1u);
        EXPECT_TRUE(gate.in_flight("f1"));
        due_in = static_cast<int>(gate.round());
      }
      gate.round_finished();
    }
    EXPECT_EQ(due_in, c.due_in);
  }
}

TEST(InviteNoticeGate, OffersEachFolderOnceAtATimeAndGivesUpAfterThreeFailures) {
  const NoticeLedger empty;
  InviteNoticeGate gate;
  const std::vector<ShareNotice> twice = {invite_notice("f1", "Eerste"), invite_notice("f1", "Tweede"),
                                          invite_notice("f2", "Andere")};
  const auto due = gate.due(twice, empty, true);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].name, "Eerste") << "the first of a folder id counts";
  EXPECT_EQ(due[1].folder_id, "f2");
  EXPECT_TRUE(gate.due(twice, empty, true).empty()) << "in flight";

  // Three failures: never again in this process.
  const std::vector<ShareNotice> one = {invite_notice("f1", "Eerste")};
  gate.failed("f1");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(gate.due(one, empty, true).size(), 1u);
    gate.failed("f1");
  }
  EXPECT_TRUE(gate.due(one, empty, true).empty());

  // delivered forgets the failures, settled does not: two failures, then the result, then one more failure.
  for (const bool delivered : {true, false}) {
    SCOPED_TRACE(delivered ? "delivered" : "settled");
    InviteNoticeGate fresh;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(fresh.due(one, empty, true).size(), 1u);
      fresh.failed("f1");
    }
    NoticeLedger scratch;
    ASSERT_EQ(fresh.due(one, empty, true).size(), 1u);
    if (delivered) {
      fresh.delivered("f1", scratch);
    } else {
      fresh.settled("f1", scratch);
    }
    EXPECT_TRUE(scratch.contains("map:f1"));
    EXPECT_FALSE(fresh.in_flight("f1"));
    EXPECT_TRUE(fresh.due(one, scratch, true).empty()) << "in the ledger";
    // With a ledger that has not heard of it, only the failure count decides.
    ASSERT_EQ(fresh.due(one, empty, true).size(), 1u);
    fresh.failed("f1");
    EXPECT_EQ(fresh.due(one, empty, true).size(), delivered ? 1u : 0u);
  }
}

TEST(InviteNoticeGate, WantsNamesWhileANamelessNoticeStillWaits) {
  InviteNoticeGate gate;
  NoticeLedger ledger;
  const std::vector<ShareNotice> nameless = {invite_notice("f1", "  ")};
  EXPECT_TRUE(gate.wants_names(nameless, ledger)) << "never seen: counts as seen now";
  EXPECT_FALSE(gate.wants_names({invite_notice("f1", "Foto's")}, ledger));
  ASSERT_TRUE(gate.due(nameless, ledger, false).empty());
  gate.round_finished();
  gate.round_finished();
  EXPECT_TRUE(gate.wants_names(nameless, ledger)) << "two rounds on";
  gate.round_finished();
  EXPECT_FALSE(gate.wants_names(nameless, ledger)) << "three rounds on: it goes out nameless";
  InviteNoticeGate other;
  ledger.first_time("map:f1");
  EXPECT_FALSE(other.wants_names(nameless, ledger)) << "announced already";
  EXPECT_TRUE(InviteNoticeGate::unnotified(nameless, ledger).empty());
}

TEST(ArrivalQueue, QueuesNewArrivalsAndDropsAnnouncedOrUnknownOnes) {
  NoticeLedger ledger;
  ledger.first_time("map:announced");

  ArrivalQueue queue;
  EXPECT_TRUE(queue.add(numbered("f", 0, 60), ledger));
  ASSERT_EQ(queue.ids().size(), 50u);
  EXPECT_EQ(queue.ids().front(), "f10");
  EXPECT_EQ(ArrivalQueue(numbered("f", 0, 60)).ids(), queue.ids()) << "loading keeps the last 50 too";
  EXPECT_FALSE(queue.add({"f20", "announced", "f20"}, ledger)) << "queued or announced";
  EXPECT_TRUE(queue.add({"new", "new"}, ledger));
  EXPECT_EQ(queue.ids().back(), "new");
  EXPECT_EQ(queue.ids().size(), 50u);

  ArrivalQueue small(std::vector<std::string>{"a", "b", "c"});
  const FolderIds known = {"a", "c"};
  ledger.first_time("map:c");
  EXPECT_TRUE(small.prune(nullptr, ledger));
  EXPECT_EQ(small.ids(), (std::vector<std::string>{"a", "b"})) << "without a known set only announced ids go";
  EXPECT_FALSE(small.prune(nullptr, ledger));
  EXPECT_TRUE(small.prune(&known, ledger));
  EXPECT_EQ(small.ids(), (std::vector<std::string>{"a"}));
}

TEST(NotificationsOffHint, ShowsForAnUnannouncedFolderNeitherPostponedNorHidden) {
  const FolderIds postponed = {"p"};
  const FolderIds hidden = {"h"};
  EXPECT_FALSE(NotificationsOffHint::shows(false, {"x"}, postponed, hidden));
  EXPECT_FALSE(NotificationsOffHint::shows(true, {}, postponed, hidden));
  EXPECT_FALSE(NotificationsOffHint::shows(true, {"p", "h"}, postponed, hidden));
  EXPECT_TRUE(NotificationsOffHint::shows(true, {"p", "x", "h"}, postponed, hidden));

  const auto kept = NotificationsOffHint::hide(numbered("f", 0, 300));
  EXPECT_EQ(kept.size(), 250u);
  EXPECT_FALSE(kept.contains("f49"));
  EXPECT_TRUE(kept.contains("f50"));
  EXPECT_TRUE(kept.contains("f299"));

  EXPECT_TRUE(is_off(NoticePermission::NotAsked));
  EXPECT_TRUE(is_off(NoticePermission::Denied));
  EXPECT_FALSE(is_off(NoticePermission::Unknown));
  EXPECT_FALSE(is_off(NoticePermission::Allowed));
}

TEST(InviteTexts, NameAndSharerTrimmedOrLeftOut) {
  struct Case {
    std::string_view name;
    PendingInvite invite;
    std::string headline;
    std::string postponed_title;
    std::string postponed_detail;
  };
  const Case cases[] = {
      {"named, with spaces around",
       {"f", "  Foto's \n", "fp", "  Ans  ", false},
       "Ans wil de map \"Foto's\" met je delen",
       "Foto's wacht op je",
       "Ans wil deze map met je delen. Accepteer haar als je de bestanden wilt zien."},
      {"blank name and sharer (no-break space, line break)",
       {"f", "\u00a0\u2003", "fp", "\n", false},
       "Iemand wil een map met je delen",
       "Een gedeelde map wacht op je",
       "Iemand wil deze map met je delen. Accepteer haar als je de bestanden wilt zien."},
      {"no sharer",
       {"f", "Werk", "fp", std::nullopt, false},
       "Iemand wil de map \"Werk\" met je delen",
       "Werk wacht op je",
       "Iemand wil deze map met je delen. Accepteer haar als je de bestanden wilt zien."},
      {"accepted elsewhere",
       {"f", "Werk", "fp", "Ans", true},
       "Accepteer de gedeelde map \"Werk\" ook op dit systeem",
       "Werk wacht op je",
       "Ans wil deze map met je delen. Accepteer haar als je de bestanden wilt zien."},
      {"accepted elsewhere, nameless",
       {"f", " ", "fp", "Ans", true},
       "Accepteer een gedeelde map ook op dit systeem",
       "Een gedeelde map wacht op je",
       "Ans wil deze map met je delen. Accepteer haar als je de bestanden wilt zien."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InviteTexts::headline(c.invite), c.headline);
    EXPECT_EQ(InviteTexts::postponed_title(c.invite), c.postponed_title);
    EXPECT_EQ(InviteTexts::postponed_detail(c.invite), c.postponed_detail);
    EXPECT_EQ(ShareNotice::invite(c.invite).title(), c.headline) << "the notification says what the card says";
  }
  EXPECT_EQ(InviteTexts::detail({"f", "n", "fp", std::nullopt, true}),
            "Je hebt deze map op een ander systeem al geaccepteerd. Accepteer haar hier ook, dan zie je de bestanden "
            "op dit systeem.");
  EXPECT_EQ(InviteTexts::detail({"f", "n", "fp", std::nullopt, false}),
            "Accepteer je, dan staat de map meteen in je Kestrove-map. Kies je Niet nu, dan blijft ze hier op je "
            "wachten.");

  const auto arrived = ShareNotice::arrived("f9", " Foto's ", "Ans");
  EXPECT_EQ(arrived.title(), "Ans heeft de map \"Foto's\" met je gedeeld");
  EXPECT_EQ(arrived.body(), "Je vindt haar in je Kestrove-map.");
  EXPECT_EQ(arrived.identifier(), "gedeeld-f9");
  EXPECT_EQ(ShareNotice::arrived("f9", "", std::nullopt).title(), "Iemand heeft een map met je gedeeld");
  const auto invited = invite_notice("f1", "Werk");
  EXPECT_EQ(invited.body(), "Accepteer de map met één klik in Kestrove.");
  EXPECT_EQ(invited.identifier(), "uitnodiging-f1");
  EXPECT_EQ(invited.category(), "nl.kestrove.uitnodiging");
}

TEST(InviteAcceptStart, ClearsThePostponedFolderOnlyWhenStarted) {
  FolderIds postponed = {"f1", "f2"};
  EXPECT_FALSE(InviteAcceptStart::clear(false, "f1", postponed));
  EXPECT_EQ(postponed.size(), 2u);
  EXPECT_TRUE(InviteAcceptStart::clear(true, "f1", postponed));
  EXPECT_EQ(postponed, (FolderIds{"f2"}));
}

}  // namespace
}  // namespace kestrove::appshared::notices
