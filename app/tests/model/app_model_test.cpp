/*
 * Checks the state that the app's windows read and the Dutch texts and lists derived from it.
 * Setters on the model store a value and notify the observers, while free functions such as
 * urgent_attention, panel_headline and subline work out from that state what is shown. Tests that
 * count notifications attach their observer after the preparation, so that only the call under
 * test is counted. Ids, dates and time zones are passed in where the outcome depends on them,
 * which keeps the results the same on any machine.
 */
#include "model/app_model.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_actions.h"

namespace kestrove::app::model {
namespace {

using namespace std::chrono_literals;

// Ids in the order they are made: 1, 2, 3, …
std::function<Uuid()> counting_ids() {
  // The counter lives inside the returned function, so each model gets its own series starting at
  // 1. It is a single byte and starts over after 255, far more than these tests use.
  return [next = std::uint8_t{0}]() mutable {
    Uuid id;
    id.bytes[15] = ++next;
    return id;
  };
}

std::vector<std::string> names_of(const AppModel& model) {
  std::vector<std::string> names;
  for (const auto& entry : model.recent_entries()) names.push_back(entry.name);
  return names;
}

Date at(std::chrono::sys_seconds seconds) { return Date(seconds); }

TEST(NoteRecent, AnEmptyListAssignsNothingAndNotifiesNobody) {
  AppModel model(counting_ids());
  model.note_recent({"a.txt"}, at(std::chrono::sys_days{2026y / 12 / 18}));
  int notified = 0;
  // Attached after the first note_recent, so the count can only come from the empty call.
  model.observe([&] { ++notified; });
  // A copy, because a reference into the model would compare the list with itself afterwards.
  const auto before = model.recent_entries();
  model.note_recent({}, at(std::chrono::sys_days{2026y / 12 / 19}));
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(model.recent_entries(), before);
}

TEST(NoteRecent, KeepsFiveNewestFirstWithOneDatePerCallAndNewIdsForMovedNames) {
  AppModel model(counting_ids());
  const auto first = at(std::chrono::sys_days{2026y / 12 / 18});
  int notified = 0;
  model.observe([&] { ++notified; });

  // Within one call the first name counts as the newest, so of these six it is "6" that falls off.
  model.note_recent({"1", "2", "3", "4", "5", "6"}, first);
  // One notification for the whole call, not one per name.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(names_of(model), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  for (const auto& entry : model.recent_entries()) EXPECT_EQ(entry.date, first);

  // A known name moves to the front with the new date and a new id; the oldest drops out.
  const auto old_id_of_3 = model.recent_entries()[2].id;
  const auto second = first + 1h;
  // "3" and "7" go in front of what remains, 1, 2, 4, 5. That makes six, and "5" at the end drops
  // out.
  model.note_recent({"3", "7"}, second);
  EXPECT_EQ(names_of(model), (std::vector<std::string>{"3", "7", "1", "2", "4"}));
  EXPECT_NE(model.recent_entries()[0].id, old_id_of_3);
  EXPECT_EQ(model.recent_entries()[0].date, second);
  // Index 2 is "1", which was not named again and keeps the date of its own call.
  EXPECT_EQ(model.recent_entries()[2].date, first);

  // One call's duplicate is listed once, at its first position.
  model.note_recent({"x", "y", "x"}, second + 1h);
  EXPECT_EQ(names_of(model), (std::vector<std::string>{"x", "y", "3", "7", "1"}));

  // Names compare exactly.
  model.note_recent({"X"}, second + 2h);
  EXPECT_EQ(names_of(model), (std::vector<std::string>{"X", "x", "y", "3", "7"}));
}

TEST(NoteRecent, DefaultIdsAreDistinctVersionFourUuids) {
  AppModel model;
  model.note_recent({"a", "b"}, Date{});
  const auto& entries = model.recent_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].id, entries[1].id);
  // The high four bits of byte 6 hold a UUID's version. This model is made without an id source,
  // so it is the built-in one that is tested.
  EXPECT_EQ(entries[0].id.bytes[6] >> 4, 4);
}

// A split that differs only in its state; nullopt is a split for which no state is known yet.
attention::Splitting split(std::optional<CoreSplitState> state) {
  return attention::Splitting{.watch = {"unit", "item", "Foto's"}, .state = std::move(state)};
}

TEST(UrgentAttention, DropsWhatNeedsNoOneNowAndKeepsOrder) {
  AppModel model;
  const ShareJobLine line{"job", "Foto's", "Foto's wordt gedeeld", "Met 2 mensen", 0.5};
  model.set_attention({
      attention::Sharing{line},
      attention::ShareNotInTree{"mount", "Werk"},
      attention::MountHeldBack{"f1", "Werk"},
      split(std::nullopt),
      split(CoreSplitState{CoreSplitState::Creating{}}),
      split(CoreSplitState{CoreSplitState::Moving{}}),
      split(CoreSplitState{CoreSplitState::Done{}}),
      attention::Invite{.invite = {.folder_id = "f2"}, .postponed = true, .stalls_file_manager = false},
  });
  EXPECT_TRUE(urgent_attention(model).empty());
  // The running share is not urgent but is not lost either: it comes back through sharing_lines.
  EXPECT_EQ(sharing_lines(model), std::vector<ShareJobLine>{line});

  const AttentionItem failed_split = split(CoreSplitState{CoreSplitState::Failed{}});
  // The same postponed invite as in the first list but for one flag: holding up the file manager
  // makes it urgent in spite of being postponed.
  const AttentionItem stalling_invite =
      attention::Invite{.invite = {.folder_id = "f3"}, .postponed = true, .stalls_file_manager = true};
  const AttentionItem fresh_invite = attention::Invite{.invite = {.folder_id = "f4"}};
  const AttentionItem notice = attention::Notice{ExtensionNotice::MoveRefused};
  auto items = model.attention();
  // The new items are put between the quiet ones on purpose. The failed split lands behind the
  // running share and the fresh invite then goes to the very front, so the expected order can only
  // come from filtering the list in place, not from sorting by kind.
  items.insert(items.begin() + 1, failed_split);
  items.push_back(stalling_invite);
  items.insert(items.begin(), fresh_invite);
  items.push_back(notice);
  items.push_back(attention::ContentLost{});
  model.set_attention(items);
  EXPECT_EQ(urgent_attention(model), (std::vector<AttentionItem>{fresh_invite, failed_split, stalling_invite, notice,
                                                                  attention::ContentLost{}}));
}

TEST(PanelHeadline, TheSwitchedOffLinkWinsOverAnyStatus) {
  AppModel model;
  EXPECT_EQ(panel_headline(model), "Alles bijgewerkt");
  model.set_status({sync_status::Syncing{3}});
  EXPECT_EQ(panel_headline(model), "3 bestanden worden verstuurd");
  model.set_domain(DomainState::ExtensionOff);
  EXPECT_EQ(panel_headline(model), "De koppeling met je bestandsbeheerder staat uit");
  model.set_status({sync_status::Offline{}});
  EXPECT_EQ(panel_headline(model), "De koppeling met je bestandsbeheerder staat uit");
  // Of the domain states tried here only ExtensionOff hides the status. With OlderExtension the
  // headline is that of the Offline status set in the meantime.
  model.set_domain(DomainState::OlderExtension);
  EXPECT_EQ(panel_headline(model), "Geen verbinding");
}

TEST(StatusTexts, HeadlineAndSublinePerCase) {
  // 14:15 in Amsterdam in winter is 13:15 UTC.
  const Date quarter_past_two = Date(std::chrono::sys_days{2026y / 12 / 18} + 13h + 15min);
  // The spaces and the line break around the name are deliberate: the headline must show it
  // trimmed, as "Foto's".
  const BlockInfo block{"f", "  Foto's\n", BlockInfo::Reason::KeyChanged, std::nullopt};
  struct Case {
    const char* name;
    SyncStatus status;
    std::optional<Date> last_checked;
    std::uint64_t unsent;
    std::string headline;
    std::string subline;
  };
  // The last check matters only when up to date: the offline case with a time does not mention it.
  // The unsent count changes only the offline subline, and the headline takes its number from the
  // status itself, with the singular for 1 alone, so 0 reads "0 bestanden".
  const Case cases[] = {
      {"one to send", sync_status::Syncing{1}, {}, 1, "1 bestand wordt verstuurd", "Je kunt gewoon doorwerken"},
      {"two to send", sync_status::Syncing{2}, {}, 2, "2 bestanden worden verstuurd", "Je kunt gewoon doorwerken"},
      {"none to send", sync_status::Syncing{0}, {}, 0, "0 bestanden worden verstuurd", "Je kunt gewoon doorwerken"},
      {"blocked",
       sync_status::Blocked{block},
       {},
       0,
       "Foto's wacht op je controle",
       "Je bestandsbeheerder werkt deze map niet bij tot je kijkt"},
      {"problem",
       sync_status::Problem{"De server antwoordt niet."},
       {},
       0,
       "Er is iets niet gelukt",
       "De server antwoordt niet."},
      {"up to date, never checked", sync_status::UpToDate{}, {}, 0, "Alles bijgewerkt", "Je bestanden staan veilig"},
      {"up to date, checked", sync_status::UpToDate{}, quarter_past_two, 0, "Alles bijgewerkt",
       "Laatst gecontroleerd om 14:15"},
      {"offline with changes waiting",
       sync_status::Offline{},
       {},
       3,
       "Geen verbinding",
       "Je wijzigingen staan veilig op dit systeem en gaan mee zodra er weer verbinding is"},
      {"offline, nothing waiting", sync_status::Offline{}, quarter_past_two, 0, "Geen verbinding",
       "Kestrove werkt verder zodra er weer verbinding is"},
      {"quota full",
       sync_status::QuotaFull{},
       {},
       0,
       "Je ruimte is vol",
       "Nieuwe wijzigingen wachten tot er weer ruimte is. Ruim op of breid uit op kestrove.nl."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headline(c.status), c.headline);
    EXPECT_EQ(subline(c.status, c.last_checked, c.unsent, "Europe/Amsterdam"), c.subline);
  }
  // The short time follows the zone: the same moment is 13:15 in UTC and 08:15 in New York.
  EXPECT_EQ(short_time(quarter_past_two, "UTC"), "13:15");
  // New York is five hours behind UTC in December, Amsterdam one hour ahead.
  EXPECT_EQ(short_time(quarter_past_two, "America/New_York"), "08:15");
}

TEST(ResetAfterSignOut, EmptiesEverythingButTheOtherCopiesWarning) {
  AppModel model;
  struct Coordinator : testing::RecordingActions {
    void turn_on_notifications() override {}
    void hide_notifications_off_note() override {}
  };
  auto coordinator = std::make_shared<Coordinator>();
  model.set_actions(coordinator);
  // From here on the fields get values other than those of a fresh model, so that a field the
  // reset forgets shows up in the checks below.
  model.set_phase(AppModel::Phase::Ready);
  model.set_status({sync_status::Offline{}});
  model.note_recent({"a"}, Date{});
  model.set_progress(UploadProgress{2, 0.5, "a"});
  model.set_current_name("a");
  model.set_attention({attention::ContentLost{}});
  model.set_last_checked(Date{});
  model.set_unsent(2);
  model.set_domain(DomainState::Ready);
  model.set_working("kopie-weg");
  model.set_feedback("Opnieuw geprobeerd.");
  model.set_failed_sends({FailedSend{"op", "item", "a", {}, false}});
  model.set_lost_sends({FailedSend{"op2", "item2", "b", {}, true}});
  model.set_trashed({TrashedEntry{"t", "b", false}});
  model.set_resumed_after_crash(4);
  model.set_changed_keys({{"f", ChangedKeyShown{"a@b.nl", "ABCD"}}});
  model.set_copy_warning("Er staat nog een Kestrove op dit systeem.");
  model.set_other_copies({"/opt/kestrove"});
  model.set_notifications_off(true);

  // The observer comes after all the setters above, so the count covers the reset alone.
  int notified = 0;
  model.observe([&] { ++notified; });
  model.reset_after_sign_out();

  EXPECT_EQ(model.phase(), AppModel::Phase::SignedOut);
  EXPECT_EQ(model.status(), SyncStatus{sync_status::UpToDate{}});
  EXPECT_TRUE(model.recent_entries().empty());
  EXPECT_FALSE(model.progress());
  EXPECT_FALSE(model.current_name());
  EXPECT_TRUE(model.attention().empty());
  EXPECT_FALSE(model.last_checked());
  EXPECT_EQ(model.unsent(), 0u);
  EXPECT_EQ(model.domain(), DomainState::Unknown);
  EXPECT_FALSE(model.working());
  EXPECT_FALSE(model.feedback());
  EXPECT_TRUE(model.failed_sends().empty());
  EXPECT_TRUE(model.lost_sends().empty());
  EXPECT_TRUE(model.trashed().empty());
  EXPECT_FALSE(model.resumed_after_crash());
  EXPECT_TRUE(model.changed_keys().empty());
  EXPECT_FALSE(model.notifications_off());
  // One for each of the 17 fields checked above. A field added to the reset, or assigned twice,
  // changes this number, so it must be adjusted together with the reset.
  EXPECT_EQ(notified, 17);  // one notification per field it assigns

  // These three survive signing out: the warning about another copy, the paths of the copies and
  // the actions object.
  EXPECT_EQ(model.copy_warning(), "Er staat nog een Kestrove op dit systeem.");
  EXPECT_EQ(model.other_copies(), std::vector<std::filesystem::path>{"/opt/kestrove"});
  EXPECT_EQ(model.actions(), coordinator);
}

TEST(AppModel, ObserversRunOnEveryAssignmentUntilRemoved) {
  AppModel model;
  std::vector<int> calls;
  // Only this observer's handle is kept, as it is the one removed later; the second stays attached
  // to the end.
  const auto first = model.observe([&] { calls.push_back(1); });
  model.observe([&] { calls.push_back(2); });
  model.set_unsent(1);
  model.set_unsent(1);  // every assignment notifies, equal or not
  model.stop_observing(first);
  model.set_unsent(2);
  // Two assignments reach both observers in the order they were attached, giving 1, 2, 1, 2; the
  // third, after the removal, reaches only the second.
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 2, 2}));
}

}  // namespace
}  // namespace kestrove::app::model
