// The notification controller over a recording notifier and a settings file on disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrove/test/temp_dir.h"
#include "settings/update_controller.h"
#include "sync/notification_controller.h"

namespace kestrove::app::sync {
namespace {

namespace notices = appshared::notices;
using appshared::sharing::ShareJobEvent;

// Test notifier whose two switches decide an answer: `service` is what `available()` reports, and
// `post()` needs both `service` and `shows`. It belongs to the fixture, not to a controller, so
// `posted` and `removed` keep growing over a simulated restart.
struct RecordingNotifier : Notifier {
  bool service = true;
  bool shows = true;
  std::vector<Notice> posted;
  std::vector<std::string> removed;
  platform::loop::Task<bool> available() override { co_return service; }
  platform::loop::Task<bool> post(Notice notice) override {
    // A refused notice leaves no trace in `posted`, so `ids()` lists just the accepted ones, in
    // the order they were posted.
    if (!service || !shows) co_return false;
    posted.push_back(std::move(notice));
    co_return true;
  }
  void remove(const std::string& id) override { removed.push_back(id); }
  std::vector<std::string> ids() const {
    std::vector<std::string> all;
    for (const auto& notice : posted) all.push_back(notice.id);
    return all;
  }
};

// Builds an invitation from Bea. An empty `name` is allowed and stands for a folder whose name is
// not known yet.
notices::PendingInvite invite(std::string folder, std::string name) {
  notices::PendingInvite pending;
  pending.folder_id = std::move(folder);
  pending.name = std::move(name);
  pending.sharer = "Bea";
  return pending;
}

appshared::status::UnitSnapshot unit(std::string folder, std::string name) {
  appshared::status::UnitSnapshot snapshot;
  snapshot.folder_id = std::move(folder);
  snapshot.name = std::move(name);
  snapshot.sharer = "Bea";
  return snapshot;
}

// Declaration order matters: the controller is initialised last because `make()` uses the notifier
// and the settings, and it is destroyed before them.
struct NotificationFixture : ::testing::Test {
  test::TempDir dir{"meldingen"};
  platform::settings::SettingsFile settings{dir / "instellingen.json"};
  RecordingNotifier notifier;
  std::unique_ptr<NotificationController> controller = make();

  // Stands for an app start. With `controller = make()` the new controller is built and set up
  // before the old one is destroyed; what it knows of earlier notices has to come from the
  // settings file both were given.
  std::unique_ptr<NotificationController> make() {
    auto made = std::make_unique<NotificationController>(notifier, settings);
    made->set_up();
    return made;
  }
};

TEST_F(NotificationFixture, AnInvitationIsAnnouncedOnceAcrossRestartsAndWithdrawnWhenAccepted) {
  ASSERT_EQ(controller->permission(), NoticePermission::Allowed);
  // The same folder twice in one list has to give a single notice.
  controller->note_shares({invite("f1", "Foto's"), invite("f1", "Foto's")}, {});
  EXPECT_EQ(notifier.ids(), (std::vector<std::string>{"uitnodiging-f1"}));
  EXPECT_EQ(notifier.posted.front().category, kInviteCategory);
  controller->note_shares({invite("f1", "Foto's")}, {});
  controller = make();  // a restart
  // f1 was announced by the previous controller, so f2 alone is new. The list checked below still
  // holds f1's notice from before the restart.
  controller->note_shares({invite("f1", "Foto's"), invite("f2", "Werk")}, {});
  EXPECT_EQ(notifier.ids(), (std::vector<std::string>{"uitnodiging-f1", "uitnodiging-f2"}));
  // The caller passes the folder id; the notifier is asked to remove the notice id made from it,
  // so "f2" becomes "uitnodiging-f2".
  controller->withdraw_invite("f2");
  EXPECT_EQ(notifier.removed, (std::vector<std::string>{"uitnodiging-f2"}));
}

TEST_F(NotificationFixture, DeniedKeepsThemWaitingUntilAServiceAnswers) {
  // Switched off before the controller is remade, because the fixture's own controller was already
  // set up with a working service and found Allowed.
  notifier.service = false;
  controller = make();
  EXPECT_EQ(controller->permission(), NoticePermission::Denied);
  int changes = 0;
  controller->on_change = [&changes] { ++changes; };
  // An arrival is just an id. The unit with its name comes with `note_shares`, so both calls are
  // needed before there is something to announce.
  controller->note_arrivals({"u1"});
  controller->note_shares({invite("f1", "Foto's")}, {unit("u1", "Vereniging")});
  EXPECT_TRUE(notifier.posted.empty());
  // Waiting invitations come before waiting arrivals, whatever the order of the calls above; the
  // posted ids below keep that order.
  EXPECT_EQ(controller->unnotified_ids(), (std::vector<std::string>{"f1", "u1"}));
  notifier.service = true;
  // Turning on has to ask the service again and post what waited by itself: no further
  // `note_shares` follows.
  controller->turn_on();
  EXPECT_EQ(controller->permission(), NoticePermission::Allowed);
  EXPECT_EQ(notifier.ids(), (std::vector<std::string>{"uitnodiging-f1", "gedeeld-u1"}));
  EXPECT_TRUE(controller->unnotified_ids().empty());
  // A lower bound, so extra change calls do not break the test.
  EXPECT_GE(changes, 3);
}

TEST_F(NotificationFixture, ArrivedFoldersWaitForTheirUnitAndANamelessInvitationForThreeRounds) {
  controller->note_arrivals({"u1"});
  controller->note_shares({}, {});  // no units: nothing known to be gone, nothing to announce
  controller->note_shares({}, {unit("u2", "Ander")});  // units without u1: it is dropped
  EXPECT_TRUE(notifier.posted.empty());

  // An empty name is what makes the controller ask for names.
  EXPECT_TRUE(controller->wants_names({invite("f9", "")}, {}));
  // Rounds 0, 1 and 2 each offer the nameless invitation and then end. After the third
  // `round_finished` the next `note_shares`, the fourth, announces it without a name.
  for (int round = 0; round < 3; ++round) {
    controller->note_shares({invite("f9", "")}, {});
    EXPECT_TRUE(notifier.posted.empty()) << round;
    controller->round_finished();
  }
  controller->note_shares({invite("f9", "")}, {});
  ASSERT_EQ(notifier.ids(), (std::vector<std::string>{"uitnodiging-f9"}));
  // With no folder name the title is built from the sharer alone.
  EXPECT_EQ(notifier.posted.back().title, "Bea wil een map met je delen");
}

TEST_F(NotificationFixture, AnArrivedFolderWaitsForItsUnitAcrossARestartAndIsAnnouncedOnce) {
  controller->note_arrivals({"u1"});
  controller->note_shares({}, {});  // its unit not known yet
  EXPECT_TRUE(notifier.posted.empty());
  controller = make();  // a restart: the queue comes back from the settings file
  controller->note_shares({}, {unit("u1", "Vereniging")});
  EXPECT_EQ(notifier.ids(), (std::vector<std::string>{"gedeeld-u1"}));
  // A second restart, now with u1 announced instead of waiting, so the settings file has to
  // remember that too.
  controller = make();
  controller->note_arrivals({"u1"});  // reported again after the restart: the ledger knows it
  controller->note_shares({}, {unit("u1", "Vereniging")});
  EXPECT_EQ(notifier.ids(), (std::vector<std::string>{"gedeeld-u1"}));
}

TEST_F(NotificationFixture, TheVersionNoticeOncePerNewerVersion) {
  controller->note_launch("1.0.0");  // first installation
  EXPECT_TRUE(notifier.posted.empty());
  // The stored version says which version the stored line belongs to. Here it equals the launched
  // one, so the line becomes the notice's body.
  ASSERT_TRUE(settings.set(settings::kUpdateVersionKey, std::string("1.1.0")));
  // The surrounding white space is there to be trimmed: "  Sneller delen\n" is shown as "Sneller
  // delen".
  ASSERT_TRUE(settings.set(settings::kUpdateLineKey, std::string("  Sneller delen\n")));
  controller->note_launch("1.1.0");
  ASSERT_EQ(notifier.ids(), (std::vector<std::string>{"bijgewerkt-1.1.0"}));
  EXPECT_EQ(notifier.posted.back().body, "Sneller delen");
  // The line is used up by its notice, so it cannot turn up again with a later version.
  EXPECT_FALSE(settings.text(settings::kUpdateLineKey).has_value());
  controller->note_launch("1.1.0");
  EXPECT_EQ(notifier.posted.size(), 1u);
  // A line stored for another version is dropped.
  ASSERT_TRUE(settings.set(settings::kUpdateVersionKey, std::string("1.1.5")));
  ASSERT_TRUE(settings.set(settings::kUpdateLineKey, std::string("Iets anders")));
  // 1.1.5 was stored but 1.2.0 starts: the notice is still posted, with an empty body in place of
  // "Iets anders".
  controller->note_launch("1.2.0");
  EXPECT_EQ(notifier.posted.back().body, "");
}

TEST_F(NotificationFixture, ClicksAreRoutedByCategoryAndAction) {
  std::vector<std::string> routed;
  controller->open_folder = [&routed] { routed.push_back("map"); };
  controller->open_main = [&routed] { routed.push_back("hoofd"); };
  // Records both arguments, which shows that a finished job's notice carries the unit id and the
  // name through to the click.
  controller->open_share = [&routed](const std::string& unit_id, const std::string& name) {
    routed.push_back("delen " + unit_id + " " + name);
  };
  // The notices are made by a static function, so a click on one needs nothing the controller
  // remembered about the job.
  const auto ready = NotificationController::share_job_notice(ShareJobEvent{ShareJobEvent::Ready{"j1", "Werk", "u7"}});
  const auto gone = NotificationController::share_job_notice(ShareJobEvent{ShareJobEvent::Gone{"j1", "Werk"}});
  EXPECT_EQ(ready.id, "deelopdracht-j1-klaar");
  EXPECT_EQ(gone.id, "deelopdracht-j1-weg");
  // Built by hand with just an id, texts and a category: these two clicks are routed without any
  // further data.
  const Notice arrived{"gedeeld-u1", "t", "b", std::string(kArrivedCategory), {}, {}};
  const Notice invitation{"uitnodiging-f1", "t", "b", std::string(kInviteCategory), {}, {}};
  controller->clicked(ready, kDefaultAction);
  controller->clicked(gone, kDefaultAction);
  controller->clicked(arrived, kDefaultAction);
  controller->clicked(invitation, kViewAction);
  // An action the controller does not know leads nowhere, so five clicks give four entries.
  controller->clicked(invitation, "iets");
  EXPECT_EQ(routed, (std::vector<std::string>{"delen u7 Werk", "hoofd", "map", "hoofd"}));

  // A failed job's message is used unchanged as the body, and the outcome is part of the id, so
  // notices of one job with different outcomes do not share an id.
  const auto failed = NotificationController::share_job_notice(
      ShareJobEvent{ShareJobEvent::Failed{"j2", "Werk", std::nullopt, "Het lukte niet."}});
  EXPECT_EQ(failed.id, "deelopdracht-j2-gestopt-map");
  EXPECT_EQ(failed.body, "Het lukte niet.");
}

}  // namespace
}  // namespace kestrove::app::sync
