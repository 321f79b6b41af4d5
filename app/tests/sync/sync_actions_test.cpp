// The card actions: every action's texts as one table, the one working slot (and its release after 120 s),
// the invitation's acceptance, the changed key, the trash and stopping a send.
#include <gtest/gtest.h>

#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/appshared/texts/user_text.h"
#include "sync_fakes.h"

namespace kestrove::app::sync {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

// Starts each test with an invitation "inv" known to the core and the first round behind it, so
// that journal counts and the model have settled before an action begins.
struct ActionFixture : SyncFixture {
  void SetUp() override {
    {
      // The core's calls run on workers, so whatever a test scripts in it is changed under its
      // mutex.
      std::scoped_lock lock(core->mutex);
      core->statuses["inv"] = invited("AB CD");
    }
    start_and_finish_first_round();
  }
  // The error stays in force for every later action until it is replaced; `fail_with({})` clears
  // it.
  void fail_with(std::optional<Kind> kind) {
    std::scoped_lock lock(core->mutex);
    core->action_error = kind ? std::optional(refusal(*kind)) : std::nullopt;
  }
  // Runs the loop until the working slot is empty. It does not advance the fake clock, so it
  // cannot pass by way of the 120 s release.
  bool finished() { return loop.run_until([this] { return !model.working(); }); }
  // The default fingerprint equals the one `SetUp` gave the core's status, so an unchanged card
  // can be accepted.
  model::PendingInvite card(std::string fingerprint = "AB CD") {
    return {"inv", "Foto's", std::move(fingerprint), std::string("Bea"), false};
  }
};

TEST_F(ActionFixture, EveryActionsTextsAndWhetherTheNextRoundRereadsTheFolders) {
  // One action with the core's answer and what must follow: `key` is the working slot's value
  // while it runs, `error` the failure to script (none for success) and `feedback` the exact line
  // shown afterwards.
  struct Row {
    std::string name;
    std::function<void(CardActions&)> act;
    std::string key;
    std::optional<Kind> error;
    std::string feedback;
    bool rereads;  // the next round reads the folder list again
  };
  const std::string wrong_code = "De code klopt niet. Vraag de deler om de code nog eens.";
  const std::string no_connection = "Er is geen verbinding. Probeer het straks nog eens.";
  const auto release = [](CardActions& c) { c.release_unit("u1"); };
  // In these rows a release asks for a reread even when it fails, while the failures of the other
  // actions do not. Blocked and WrongCode share one text for a release, and so do Offline and
  // Unavailable; the same kind can read differently for another action, as WrongCode does when
  // accepting.
  const std::vector<Row> rows = {
      {"release", release, "stilstand-u1", {}, "De map is losgelaten. Je bestandsbeheerder werkt weer bij.", true},
      {"release blocked", release, "stilstand-u1", Kind::Blocked, wrong_code, true},
      {"release wrong code", release, "stilstand-u1", Kind::WrongCode, wrong_code, true},
      {"release offline", release, "stilstand-u1", Kind::Offline, no_connection, true},
      {"release unavailable", release, "stilstand-u1", Kind::Unavailable, no_connection, true},
      {"release busy", release, "stilstand-u1", Kind::Busy, "Kestrove is nog even bezig. Probeer het zo nog eens.", true},
      {"release not found", release, "stilstand-u1", Kind::NotFound,
       appshared::texts::user_text(CoreError::of(Kind::NotFound)), true},
      {"retry mount", [](CardActions& c) { c.retry_mount("u2"); }, "geweigerd-u2", {}, "Opnieuw geprobeerd.", true},
      {"restore share", [](CardActions& c) { c.restore_share("m1"); }, "niet-in-boom-m1", {},
       "De map komt terug in je Kestrove-map.", true},
      {"reload", [](CardActions& c) { c.reload("b1"); }, "blokkade-b1", {},
       "Opnieuw geladen en gecontroleerd. De map werkt weer.", true},
      {"reload still blocked", [](CardActions& c) { c.reload("b1"); }, "blokkade-b1", Kind::Blocked,
       "Het klopt nog steeds niet. De map blijft stil, zodat er niets verandert wat je niet wilt.", false},
      {"trust", [](CardActions& c) { c.trust_changed_key("b1", "EF"); }, "blokkade-b1", {},
       "De nieuwe controlecode is vertrouwd. De map werkt weer.", true},
      {"trust refused", [](CardActions& c) { c.trust_changed_key("b1", "EF"); }, "blokkade-b1", Kind::Internal,
       "De code die de server nu noemt is niet de code die je zag. Er is niets vertrouwd; vraag de nieuwe code "
       "opnieuw op.",
       false},
      {"repair", [](CardActions& c) { c.repair_unit("r1"); }, "herstel-r1", {}, "De map is weer in orde.", true},
      {"repair not owner", [](CardActions& c) { c.repair_unit("r1"); }, "herstel-r1", Kind::NotOwner,
       "Dit kan alleen de eigenaar van de map. Vraag het haar of hem.", false},
      {"accept", [this](CardActions& c) { c.accept_invite(card()); }, "uitnodiging-inv", {},
       "Geaccepteerd. De map verschijnt zo in je Kestrove-map.", true},
      {"accept refused", [this](CardActions& c) { c.accept_invite(card()); }, "uitnodiging-inv", Kind::WrongCode,
       "Deze uitnodiging veranderde net. Er is niets geaccepteerd; kijk nog eens naar de kaart.", false},
      {"restore from trash", [](CardActions& c) { c.restore_from_trash({"weg", "oud.txt", false}); },
       "prullenbak-weg", {}, "Teruggehaald uit de prullenbak: oud.txt.", true},
  };
  // The rows share one fixture, so each sets its own error first, which also clears the error of
  // the row before.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fail_with(row.error);
    row.act(*cards);
    // Checked before the loop runs again: the slot is taken and the old feedback cleared within
    // the call itself, not when the core answers.
    EXPECT_EQ(model.working(), row.key);
    EXPECT_EQ(model.feedback(), std::nullopt);
    ASSERT_TRUE(finished());
    EXPECT_EQ(model.feedback(), row.feedback);
    EXPECT_EQ(model.feedback()->find("kestrove::"), std::string::npos) << "never the error's description";
    // Counted after the action has ended and before the round is asked for, so the difference
    // belongs to that round: with 3 calls so far, a rereading row must end at 4 and the others at
    // 3.
    const auto folders = journal.count("folders");
    next_round();
    EXPECT_EQ(journal.count("folders"), folders + (row.rereads ? 1 : 0));
  }
}

TEST_F(ActionFixture, OneActionAtATimeAndAHungCallFreesTheSlotAfter120Seconds) {
  Gate hung;
  // A gate must be open again before the test ends, or the worker held at it would keep the pool
  // from joining.
  hung.close();
  // The key is the full journal entry the fake core writes, argument included; a call for another
  // unit would pass.
  journal.gates["release_unit u1"] = &hung;
  cards->release_unit("u1");
  // The worker reaches the gate on its own thread, so the test polls for it. From here on the
  // release is certainly in the core.
  ASSERT_TRUE(settle([&] { return hung.waiting(); }));
  // A marker: a started action clears the feedback, so finding "vorige" later proves that the
  // second tap did not start.
  model.set_feedback(std::string("vorige"));
  cards->repair_unit("u2");  // a second tap: nothing at all
  EXPECT_EQ(model.working(), "stilstand-u1");
  EXPECT_EQ(model.feedback(), "vorige");
  EXPECT_EQ(journal.count("repair_unit u2"), 0u);
  {
    // Unlike a tap on a card, this call has a caller waiting for an outcome. It gets a busy
    // failure at once, without the loop having to run.
    auto refused = cards->stop_sending({"op", "item", {}, "a.txt", false});
    ASSERT_TRUE(refused.done());
    EXPECT_EQ(refused.result(), (appshared::signout::StopOutcome{
                                    appshared::signout::StopOutcome::Failed{CoreError::busy(0)}}));
  }

  // Both sides of the limit: at 119 s the slot is still held, and one second more makes 120 s and
  // frees it.
  clock.advance(119s);
  loop.run_ready();
  EXPECT_EQ(model.working(), "stilstand-u1");
  clock.advance(1s);
  loop.run_ready();
  EXPECT_EQ(model.working(), std::nullopt);
  EXPECT_TRUE(log.has("na 120 s"));

  // A second held action takes the freed slot, so the first one's late answer arrives while
  // another key is in it.
  Gate second;
  second.close();
  journal.gates["retry_mount u3"] = &second;
  cards->retry_mount("u3");
  ASSERT_TRUE(settle([&] { return second.waiting(); }));
  hung.open();  // the late answer still writes its line, and leaves the slot to the action that holds it
  // Starting `retry_mount` cleared the feedback, so the first text to appear is the late answer's.
  ASSERT_TRUE(loop.run_until([&] { return model.feedback().has_value(); }));
  EXPECT_EQ(model.feedback(), "De map is losgelaten. Je bestandsbeheerder werkt weer bij.");
  EXPECT_EQ(model.working(), "geweigerd-u3");
  second.open();
  ASSERT_TRUE(finished());
  EXPECT_EQ(model.feedback(), "Opnieuw geprobeerd.");
}

TEST_F(ActionFixture, AcceptingAnInvitation) {
  ASSERT_TRUE(settings.set(SyncController::kPostponedKey, platform::settings::Texts{"inv"}));
  // The old controller goes first; assigning a new one in `make()` would otherwise build it while
  // the old one still exists. The new one has to take the postponed set from the settings file
  // written above.
  controller.reset();
  make();
  start_and_finish_first_round();
  ASSERT_EQ(controller->postponed(), (appshared::notices::FolderIds{"inv"}));

  // While another action runs: nothing, the postponed set included.
  Gate gate;
  gate.close();
  journal.gates["release_unit u1"] = &gate;
  cards->release_unit("u1");
  cards->accept_invite(card());
  EXPECT_EQ(controller->postponed(), (appshared::notices::FolderIds{"inv"}));
  EXPECT_EQ(settings.texts(SyncController::kPostponedKey), (platform::settings::Texts{"inv"}));
  gate.open();
  ASSERT_TRUE(finished());

  // Started: the folder leaves the postponed set even though the acceptance fails.
  fail_with(Kind::WrongCode);
  cards->accept_invite(card());
  // Checked before the loop runs, so the folder leaves the set, in memory and in the file, when
  // the action starts and not when the core answers.
  EXPECT_TRUE(controller->postponed().empty());
  EXPECT_EQ(settings.texts(SyncController::kPostponedKey), (platform::settings::Texts{}));
  ASSERT_TRUE(finished());
  fail_with({});

  // A fingerprint that differs only in white space and letter case: confirmed as the card shows it.
  cards->accept_invite(card(" ab cd "));
  ASSERT_TRUE(finished());
  EXPECT_EQ(model.feedback(), "Geaccepteerd. De map verschijnt zo in je Kestrove-map.");
  // Two spaces after "inv": one separates the arguments, the other begins the card's own text " ab
  // cd ". The core is handed that text and not a normalised form.
  EXPECT_EQ(journal.count("confirm_owner inv  ab cd "), 1u);

  // Another fingerprint, or a status that cannot be read: nothing confirmed.
  const auto confirmed = journal.all().size();
  cards->accept_invite(card("EF 01"));
  ASSERT_TRUE(finished());
  EXPECT_EQ(model.feedback(), "Deze uitnodiging veranderde net. Er is niets geaccepteerd; kijk nog eens naar de kaart.");
  {
    std::scoped_lock lock(core->mutex);
    // Without a scripted status the fake refuses `folder_status`, which stands for a status that
    // cannot be read.
    core->statuses.erase("inv");
  }
  cards->accept_invite(card());
  ASSERT_TRUE(finished());
  EXPECT_EQ(model.feedback(), "Deze uitnodiging veranderde net. Er is niets geaccepteerd; kijk nog eens naar de kaart.");
  const auto all = journal.all();
  EXPECT_EQ(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(confirmed), all.end(),
                          [](const auto& entry) { return entry.starts_with("confirm_owner"); }),
            0);
}

TEST_F(ActionFixture, TheChangedKeyIsShownOrARoundIsAskedFor) {
  // The core has no changed key scripted yet, so the call succeeds with an empty answer. That
  // gives its own text, apart from the failure tried further on.
  cards->show_changed_key("b1");
  EXPECT_EQ(model.working(), "blokkade-b1");
  ASSERT_TRUE(finished());
  EXPECT_EQ(model.feedback(), "Kestrove kan de nieuwe code nu niet ophalen. Probeer het zo nog eens.");
  // The test itself requests no round here; `drive` waits for the one that follows from the
  // action.
  const auto rounds = journal.count("sync_all");
  EXPECT_TRUE(drive([&] { return journal.count("sync_all") > rounds; }));

  {
    std::scoped_lock lock(core->mutex);
    core->changed = records::CoreChangedKey{"user", std::string("bea@example.nl"), "EF 01"};
  }
  cards->show_changed_key("b1");
  ASSERT_TRUE(finished());
  // A key that is found goes to the model's `changed_keys` under the folder's id, and no feedback
  // line is written.
  EXPECT_EQ(model.feedback(), std::nullopt);
  EXPECT_EQ(model.changed_keys().at("b1"), (model::ChangedKeyShown{std::string("bea@example.nl"), "EF 01"}));

  fail_with(Kind::Offline);
  cards->show_changed_key("b1");
  ASSERT_TRUE(finished());
  EXPECT_EQ(model.feedback(), appshared::texts::user_text(CoreError::of(Kind::Offline)));
  fail_with({});

  // Trusting while another action runs still forgets the key shown.
  Gate gate;
  gate.close();
  journal.gates["release_unit u1"] = &gate;
  cards->release_unit("u1");
  // The slot is taken, so nothing reaches the core. The shown key is dropped all the same, and a
  // later attempt has to fetch it again.
  cards->trust_changed_key("b1", "EF 01");
  EXPECT_FALSE(model.changed_keys().contains("b1"));
  EXPECT_EQ(journal.count("trust_changed_key b1 EF 01"), 0u);
  gate.open();
  ASSERT_TRUE(finished());
}

TEST_F(ActionFixture, RestoringFromTheTrashBringsBackWhatWentWithAFolder) {
  // Makes a trashed item whose name is its id, so the feedback text below can be built from the id
  // alone.
  auto trashed = [](std::string id, std::optional<std::string> parent, bool folder) {
    auto made = item(id, id, folder);
    made.parent = std::move(parent);
    made.trashed = true;
    return made;
  };
  const auto hidden_file = group() / "prullenbak-weg.json";
  {
    std::scoped_lock lock(core->mutex);
    core->items["live"] = item("live", "hier.txt");
    core->items["file"] = trashed("file", "root", false);
    core->items["F"] = trashed("F", "root", true);
    auto mount = trashed("M", "root", true);
    // M is a mount of unit u9. Its row expects M alone to be restored, although the trash also
    // lists M/x below it.
    mount.mount = "u9";
    core->items["M"] = mount;
    core->items["away"] = trashed("away", "root", false);
    core->moved = {{"away", "u9/away"}};
    core->trash = std::vector{trashed("F", "root", true), trashed("F/a", "F", false), trashed("F/b", "F", false),
                              trashed("F/early", "F", false), trashed("M/x", "M", false)};
    // Entries that went in one removal share a number. F, F/a and F/b have 7 and F/early has 3;
    // F/b is also marked loose. Restoring F therefore brings F/a along and leaves the other two.
    core->removals = {{"F", 7}, {"F/a", 7}, {"F/b", 7}, {"F/early", 3}, {"M/x", 7}};
    core->loose = {"F/b"};
  }
  struct Row {
    std::string id;
    std::optional<std::string> restored;  // the restore call, none when there is none
  };
  const std::vector<Row> rows = {
      {"live", std::nullopt},
      {"file", "restore_tree file"},
      {"M", "restore_tree M"},
      {"F", "restore_tree F F/a"},  // not the loose one, not the one trashed earlier
      {"away", std::nullopt},        // moved to another unit: it lives on there, no second copy
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // Starts each row with an empty journal, so the restore calls counted are its own.
    journal.clear();
    cards->restore_from_trash({row.id, row.id, false});
    ASSERT_TRUE(finished());
    // The text is the same for "live" and "away", where no restore call is made: the file already
    // exists outside the trash.
    EXPECT_EQ(model.feedback(), "Teruggehaald uit de prullenbak: " + row.id + ".");
    const auto all = journal.all();
    const auto restores = std::ranges::count_if(all, [](const auto& e) { return e.starts_with("restore_tree"); });
    EXPECT_EQ(restores, row.restored ? 1 : 0);
    if (row.restored) {
      EXPECT_EQ(journal.count(*row.restored), 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(hidden_file)) << "nothing remembered: not written";
  }

  // From here the file of remembered ids exists, with one id below F and one that has nothing to
  // do with these restores.
  appshared::extension::RememberedIds remembered;
  remembered.insert("F/a", std::chrono::system_clock::now());
  remembered.insert("ander", std::chrono::system_clock::now());
  ASSERT_TRUE(remembered.save(hidden_file));
  cards->restore_from_trash({"F", "F", true});
  ASSERT_TRUE(finished());
  // A hidden descendant is not brought back with the folder, so nothing restored was remembered.
  EXPECT_EQ(appshared::extension::RememberedIds::load(hidden_file).ids(), (std::vector<std::string>{"F/a", "ander"}));
  cards->restore_from_trash({"file", "file", false});
  ASSERT_TRUE(finished());
  // This object still holds F/a and "ander", so saving it writes all three ids. Restoring "file"
  // must then take out its own id and keep the others.
  remembered.insert("file", std::chrono::system_clock::now());
  ASSERT_TRUE(remembered.save(hidden_file));
  cards->restore_from_trash({"file", "file", false});
  ASSERT_TRUE(finished());
  EXPECT_EQ(appshared::extension::RememberedIds::load(hidden_file).ids(), (std::vector<std::string>{"F/a", "ander"}));
}

TEST_F(ActionFixture, StoppingASendReturnsItsOutcomeToTheCaller) {
  {
    std::scoped_lock lock(core->mutex);
    // Empty but successful: the core answers that nothing is pending, which is different from
    // failing to answer.
    core->ops = std::vector<records::CorePendingOp>{};
  }
  model.set_feedback(std::string("vorige"));
  // The task is kept in a local because the outcome is read from it once the loop has finished it.
  auto stopping = cards->stop_sending({"op", "item", {}, "a.txt", false});
  // This key carries no id, unlike those of the cards.
  EXPECT_EQ(model.working(), "mislukt");
  ASSERT_TRUE(loop.run_until([&] { return stopping.done(); }));
  // The core no longer has the operation: nothing was done.
  EXPECT_EQ(stopping.result(), (appshared::signout::StopOutcome{appshared::signout::StopOutcome::Changed{}}));
  EXPECT_EQ(model.working(), std::nullopt);
  EXPECT_EQ(model.feedback(), std::nullopt);  // cleared as it started; the caller shows the outcome
}

}  // namespace
}  // namespace kestrove::app::sync
