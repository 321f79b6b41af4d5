/*
 * Checks how a snapshot of state becomes the list of matters that need the user's attention. Small
 * builders make units, operations, invites and share jobs. The first test runs many inputs through
 * aandacht_uit_toestand and compares ids, which is enough to pin selection and order. The second
 * compares complete items for one mixed input, including fallback names and stall flags. The last
 * builds items by hand and checks the id, title and detail they show, so wording is tested apart
 * from selection.
 */
#include "kestrove/appshared/attention/attention.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/appshared/extension/notices.h"

namespace kestrove::appshared::attention {
namespace {

using kern::records::CoreFolderStatus;
using kern::records::CoreOpKind;
using kern::records::CoreOpState;
using kern::records::CorePauseReason;
using kern::records::CorePendingOp;
using kern::records::CoreSplitState;
using requests::ExtensionNotice;
using I = AttentionItem;
using S = sharing::ShareRecipientState;
using P = sharing::ShareSplitPhase;

// Takes its arguments by value and moves them on, so rows can pass literals and temporaries.
// Leaving out the sharer gives a unit without one.
status::UnitSnapshot unit(std::string id, std::string name, CoreFolderStatus status, std::optional<std::string> sharer = std::nullopt) {
  return status::UnitSnapshot{std::move(id), std::move(name), std::move(status), std::move(sharer)};
}
CoreFolderStatus ok() { return CoreFolderStatus{CoreFolderStatus::Ok{}}; }
CoreFolderStatus paused(CorePauseReason reason) { return CoreFolderStatus{CoreFolderStatus::Paused{reason}}; }
CoreFolderStatus blocked(std::string reason, std::optional<std::string> fingerprint) {
  return CoreFolderStatus{CoreFolderStatus::Blocked{std::move(reason), std::move(fingerprint)}};
}
// An invitation has no status of its own: it is a blocked unit with this reason and a fingerprint
// that is not blank. The default "FP" is also what invite() fills in.
CoreFolderStatus invitation(std::string fingerprint = "FP") { return blocked("needs_owner_confirmation", std::move(fingerprint)); }

CorePendingOp op(std::string id, CoreOpKind::Value kind, CoreOpState state, std::uint32_t attempts = 0,
                 std::optional<std::string> error = std::nullopt) {
  CorePendingOp o;
  // The id is copied and not moved, because the item name below is built from it too: op "1"
  // concerns "item-1", which lets expected payloads be read off the op ids.
  o.op_id = id;
  o.kind = CoreOpKind{std::move(kind)};
  o.item = "item-" + id;
  o.state = state;
  o.attempts = attempts;
  o.error = std::move(error);
  return o;
}

notices::PendingInvite invite(std::string id, std::string name, bool in_tree = false) {
  return notices::PendingInvite{std::move(id), std::move(name), "FP", std::nullopt, in_tree};
}

// All jobs share the unit id "unit1", the key under which a test supplies the progress of the
// split.
sharing::ShareJob share_job(std::string id, P split, std::vector<sharing::ShareRecipient> people) {
  auto job = sharing::ShareJob::make(std::move(id), "ik@x.nl", "u/1", std::nullopt, "Foto's", "unit1", false,
                                     std::move(people), {});
  // Set after make(), which is not given a split phase here, so each test can choose the phase it
  // needs.
  job.split = std::move(split);
  return job;
}
sharing::ShareRecipient person(std::string email, S state) {
  return sharing::ShareRecipient::make(std::move(email), sharing::ShareJobRole::Edit, std::move(state));
}

// The ids of the items, which name case and subject in one text.
std::vector<std::string> ids(const std::vector<AttentionItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id());
  return out;
}

// Each row changes a default input and lists the ids it must give, in order. A row therefore shows
// just the fields that matter to it, and the defaults stand for "nothing to report".
TEST(AttentionList, OrderAndEdgeCases) {
  // This and the next operation are both failed modifies; the error text is what sets them apart.
  // "kopie is verdwenen" must lead to the lost-copy item, another error to the general send
  // failure.
  const auto lost = op("1", CoreOpKind::Modify{}, CoreOpState::Failed, 0, "kopie is verdwenen");
  const auto failed = op("2", CoreOpKind::Modify{}, CoreOpState::Failed, 0, "netwerk");
  struct Row {
    const char* what;
    std::function<void(AttentionInput&)> input;
    std::vector<std::string> ids;
  };
  const std::vector<Row> rows{
      {"nothing", [](AttentionInput&) {}, {}},
      {"domain unknown", [](AttentionInput& in) { in.domain = DomainState::Unknown; }, {}},
      {"extension off, then the invitation",
       [](AttentionInput& in) {
         // The state of the extension is reported ahead of the units, and does not hide them.
         in.domain = DomainState::ExtensionOff;
         in.units = {unit("a", "A", invitation())};
       },
       {"extensie-uit", "uitnodiging-a"}},
      {"older extension", [](AttentionInput& in) { in.domain = DomainState::OlderExtension; }, {"oude-extensie"}},
      {"postponed invitations after the others",
       [](AttentionInput& in) {
         // Both units are the same kind of invitation, and a comes first in the input. Postponing
         // a moves it behind b but does not remove it.
         in.units = {unit("a", "A", invitation()), unit("b", "B", invitation())};
         in.postponed_invites = {"a"};
       },
       {"uitnodiging-b", "uitnodiging-a"}},
      {"an invitation is never also a block; one without fingerprint is a block",
       [](AttentionInput& in) {
         // The fingerprint of b is just white space, which counts as none, so the unit falls back
         // to a block although its reason is the invitation one.
         in.units = {unit("a", "A", invitation()), unit("b", "B", invitation(" \n")), unit("c", "C", blocked("tamper", std::nullopt))};
       },
       {"uitnodiging-a", "blokkade-b", "blokkade-c"}},
      {"stalls only for what is not shown, and only while the scan may touch copies",
       [](AttentionInput& in) {
         // Both a and c already have an item of their own, so they get no separate stall item. The
         // unknown x does, and since it is listed twice it appears twice: stalls are not made
         // unique.
         in.units = {unit("a", "A", invitation()), unit("c", "C", blocked("tamper", std::nullopt))};
         in.stalling = {"a", "c", "x", "x"};
         in.scan_may_touch_copies = true;
       },
       {"uitnodiging-a", "blokkade-c", "stilstand-x", "stilstand-x"}},
      {"no stalls without the scan flag",
       [](AttentionInput& in) {
         // The scan flag keeps its default here, so even x, which has no other item, stays out of
         // the list.
         in.units = {unit("a", "A", ok())};
         in.stalling = {"a", "x"};
       },
       {}},
      {"lost copy first, then the other failures; the lost-copy notice is dropped, other notices once each",
       [&](AttentionInput& in) {
         // The lost copy is second in the input but first in the output. The failed delete is not
         // counted among the unsent files; it gets a stuck item of its own.
         in.ops = {failed, lost, op("3", CoreOpKind::Delete{}, CoreOpState::Failed)};
         // ContentLost is dropped because the lost-copy item already tells the same thing, and the
         // two equal MoveRefused notices become one.
         in.notices = {ExtensionNotice::ContentLost, ExtensionNotice::MoveRefused, ExtensionNotice::MoveRefused};
       },
       {"kopie-weg", "mislukt", "hangt-3", "melding-moveRefused"}},
      {"the lost-copy notice stands alone when no copy was lost",
       [](AttentionInput& in) { in.notices = {ExtensionNotice::ContentLost, ExtensionNotice::ContentLost}; },
       {"melding-contentLost"}},
      {"stuck deletes",
       [](AttentionInput& in) {
         // A queued delete is stuck from 10 attempts on, and just when it has an error: q9 is one
         // short and n10 has no error. A failed delete is stuck at once, here with 0 attempts. The
         // rename with 12 attempts is not a delete, and the failed CreateMount gives neither a
         // stuck item nor a send failure.
         in.ops = {op("q9", CoreOpKind::Delete{}, CoreOpState::Queued, 9, "x"), op("q10", CoreOpKind::Delete{}, CoreOpState::Queued, 10, "x"),
                   op("n10", CoreOpKind::Delete{}, CoreOpState::Queued, 10), op("f", CoreOpKind::Delete{}, CoreOpState::Failed),
                   op("m", CoreOpKind::Rename{}, CoreOpState::Queued, 12, "x"), op("cm", CoreOpKind::CreateMount{"u"}, CoreOpState::Failed)};
       },
       {"hangt-q10", "hangt-f"}},
      {"mounts: refused, out of the tree, held back (not when unavailable), repairs",
       [](AttentionInput& in) {
         // Being paused as unavailable gives no item by itself; gone is listed because its mount
         // was refused. The unit that needs rotation is the one that yields a repair.
         in.units = {unit("gone", "G", paused(CorePauseReason::Unavailable)), unit("r", "R", paused(CorePauseReason::RotationRequired))};
         in.mounts_refused = {"gone"};
         in.unmounted_shares = {{"m1", " "}};
         // gone is left out because its unit is unavailable, while later is reported although no
         // unit with that id is in the input.
         in.mounts_held_back = {"gone", "later"};
       },
       {"geweigerd-gone", "niet-in-boom-m1", "wacht-later", "herstel-r"}},
      {"splits, then all issues, then all lines",
       [](AttentionInput& in) {
         in.splits = {{{"s1", "u/9", "Map"}, std::nullopt}};
         // People who need action become issues: a must have a key confirmed, b is an unknown
         // contact and d failed. Those waiting or retrying, c and e, show up just through the line
         // of their job. The issues of both jobs come before the first line.
         in.share_jobs = {share_job("j1", P{P::Ready{}}, {person("a", S{S::ConfirmKey{"F"}}), person("b", S{S::UnknownContact{}}), person("c", S{S::Waiting{}})}),
                          share_job("j2", P{P::Ready{}}, {person("d", S{S::Failed{{sharing::ShareJobFailure::Gone{}}}}), person("e", S{S::Retrying{}})})};
       },
       {"afsplitsen-s1", "delen-j1-a", "delen-j1-b", "delen-j2-d", "delen-j1", "delen-j2"}},
  };
  for (const auto& row : rows) {
    // A new input for each row, so nothing set by an earlier row can leak into the next.
    AttentionInput input;
    row.input(input);
    EXPECT_EQ(ids(aandacht_uit_toestand(input)), row.ids) << row.what;
  }
}

TEST(AttentionList, PayloadsNamesAndStallFlags) {
  AttentionInput input;
  // The blank name and the padded " Bob " must reach the invite payload as they are; trimming or
  // replacing them is not the list's work.
  input.units = {unit("a", "  ", invitation(), " Bob "), unit("b", "B", blocked("key_changed", "K")),
                 unit("gone", "G", paused(CorePauseReason::Unavailable))};
  // a and b show their stall as a flag on their own item. nobody and gone get separate items, each
  // with its own fallback name: one for a unit that is not known, one for a unit that is no longer
  // available, whose name "G" is not shown.
  input.stalling = {"a", "b", "nobody", "gone"};
  input.scan_may_touch_copies = true;
  input.invites_in_tree = {"a"};
  input.mounts_refused = {"gone"};
  // Three failed operations of two kinds, with and without an error text, must end up in one item
  // that lists their subjects in input order.
  input.ops = {op("1", CoreOpKind::CreateFile{}, CoreOpState::Failed, 0, std::nullopt),
               op("2", CoreOpKind::Restore{}, CoreOpState::Failed, 0, "x"),
               op("3", CoreOpKind::CreateFile{}, CoreOpState::Failed, 0, std::nullopt)};
  auto job = share_job("j", P{P::Running{}}, {});
  input.share_jobs = {job};
  // Keyed by the unit id of the job, not by the job id "j". Without a matching entry the line
  // could not tell how many parts have moved.
  input.share_split_states = {{"unit1", CoreSplitState{CoreSplitState::Moving{1, 4}}}};

  const auto items = aandacht_uit_toestand(input);
  // Whole items are compared, so a change in a payload field fails here even where the id stays
  // the same.
  const std::vector<AttentionItem> expected{
      I{I::Invite{notices::PendingInvite{"a", "  ", "FP", " Bob ", true}, false, true}},
      I{I::Blocked{status::BlockInfo::from_code("b", "B", "key_changed", "K"), true}},
      I{I::Stalled{"nobody", "Een gedeelde map"}},
      I{I::Stalled{"gone", "Een map waar je geen toegang meer toe hebt"}},
      I{I::SendFailed{{"item-1", "item-2", "item-3"}}},
      I{I::MountRefused{"gone", "Een map waar je geen toegang meer toe hebt"}},
      I{I::Sharing{*sharing::share_job_line(job, CoreSplitState{CoreSplitState::Moving{1, 4}})}},
  };
  EXPECT_EQ(items, expected);
  // The sharing line is last in the order, and Moving{1, 4} must read as 1 of 4 parts.
  EXPECT_EQ(items.back().detail(), "Kestrove zet de map eerst klaar om te delen: 1 van de 4 onderdelen zijn over.");

  // Without the flag nothing stalls the file manager.
  input.scan_may_touch_copies = false;
  for (const auto& item : aandacht_uit_toestand(input)) {
    if (const auto* i = std::get_if<I::Invite>(&item.value)) {
      EXPECT_FALSE(i->stalls_file_manager);
    }
    if (const auto* b = std::get_if<I::Blocked>(&item.value)) {
      EXPECT_FALSE(b->stalls_file_manager);
    }
    EXPECT_FALSE(std::holds_alternative<I::Stalled>(item.value));
  }
}

TEST(AttentionItemTexts, IdTitleAndDetailOfEveryCase) {
  // Starts with a space because it is appended to the detail of an invite or a block whose stall
  // flag is set.
  const std::string stall = " Tot je dit afhandelt, werkt je bestandsbeheerder je Kestrove-map niet bij.";
  const auto block = status::BlockInfo::from_code("b", "B", "tamper", std::nullopt);
  const auto issue_job = share_job("j", P{P::Ready{}}, {person("a@x.nl", S{S::UnknownContact{}})});
  // at(0) throws when the job has no issue, which ends the test with a clear failure instead of
  // reading past the end.
  const auto issue = sharing::share_job_issues(issue_job).at(0);
  const auto line_job = share_job("j", P{P::Ready{}}, {person("a@x.nl", S{S::Waiting{}})});
  // The dereference relies on a job with a waiting recipient having a line.
  const auto line = *sharing::share_job_line(line_job, std::nullopt);
  // The blank folder name makes the titles below use the general wording "Een gedeelde map".
  const sharing::SplitWatch watch{"s1", "u/1", " "};
  struct Row {
    I item;
    std::string id;
    std::string title;
    std::string detail;
  };
  // Invites have three texts: new, already accepted on another system, and postponed. SendFailed
  // counts entries and not distinct ones, so i, j, i reads as 3 files, while a single entry gets a
  // singular title. A split without a state says its progress is unknown.
  const std::vector<Row> rows{
      {I{I::ExtensionOff{}}, "extensie-uit", "Zet Kestrove aan in je bestandsbeheerder",
       "Je Kestrove-map staat nu niet in je bestandsbeheerder. Kies Koppeling aanzetten, dan verschijnt ze daar weer."},
      {I{I::OlderExtension{}}, "oude-extensie", "Een oudere Kestrove draait nog",
       "Er draait nog een oudere versie van Kestrove. Kestrove probeert het zelf opnieuw; lukt dat over een paar minuten "
       "nog niet, start je systeem dan opnieuw op."},
      {I{I::Invite{invite("a", "A"), false, false}}, "uitnodiging-a", notices::InviteTexts::headline(invite("a", "A")),
       "Accepteer je, dan staat de map meteen in je Kestrove-map. Kies je Niet nu, dan blijft ze hier op je wachten."},
      {I{I::Invite{invite("a", "A", true), false, true}}, "uitnodiging-a", notices::InviteTexts::headline(invite("a", "A", true)),
       "Je hebt deze map op een ander systeem al geaccepteerd. Accepteer haar hier ook, dan zie je de bestanden op dit "
       "systeem." + stall},
      {I{I::Invite{invite("a", "A"), true, true}}, "uitnodiging-a", notices::InviteTexts::postponed_title(invite("a", "A")),
       "Iemand wil deze map met je delen. Accepteer haar als je de bestanden wilt zien." + stall},
      {I{I::Blocked{block, true}}, "blokkade-b", block.title(), std::string(block.detail()) + stall},
      {I{I::Stalled{"x", "X"}}, "stilstand-x", "X houdt je bestandsbeheerder op",
       "Tot deze map geladen is, werkt je bestandsbeheerder je Kestrove-map niet bij. Wacht even, of laat de map los als "
       "je haar niet meer nodig hebt."},
      {I{I::ContentLost{}}, "kopie-weg", "Bewaar een bestand nog eens",
       "Kestrove kon een wijziging niet versturen omdat de kopie ervan verdwenen is. Bewaar het bestand nog eens."},
      {I{I::SendFailed{{"i"}}}, "mislukt", "Een bestand is niet verstuurd",
       "Het staat nog veilig op dit systeem. Bewaar het nog eens of zet het ergens anders neer. Gooi je het weg, dan "
       "wacht dat tot het verstuurd is."},
      {I{I::SendFailed{{"i", "j", "i"}}}, "mislukt", "3 bestanden zijn niet verstuurd",
       "Het staat nog veilig op dit systeem. Bewaar het nog eens of zet het ergens anders neer. Gooi je het weg, dan "
       "wacht dat tot het verstuurd is."},
      {I{I::MountRefused{"m", "M"}}, "geweigerd-m", "M staat nog niet in je map",
       "Iemand deelt deze map met je, maar ze kon nog niet in je Kestrove-map worden gezet. Probeer het opnieuw."},
      {I{I::ShareNotInTree{"mi", "S"}}, "niet-in-boom-mi", "S staat niet meer in je map",
       "Je hebt deze gedeelde map uit je Kestrove-map gehaald. De anderen hebben haar nog. Zet haar terug als je haar "
       "weer wilt zien."},
      {I{I::MountHeldBack{"w", "W"}}, "wacht-w", "W komt zo",
       "Deze gedeelde map wacht op een andere map die nog geladen wordt. Dat lost zichzelf op."},
      {I{I::Notice{ExtensionNotice::MoveRefused}}, "melding-moveRefused", "Bericht van Kestrove",
       std::string(extension::notice_text(ExtensionNotice::MoveRefused))},
      {I{I::NeedsRepair{"r", "R"}}, "herstel-r", "R moet even in orde worden gemaakt",
       "Na een wijziging in wie erbij kan, moet deze map een nieuw slot krijgen. Tot dan kan er niets in veranderen. Het "
       "in orde maken gaat vanzelf als je op de knop drukt."},
      {I{I::StuckOp{"o", CoreOpKind{CoreOpKind::Delete{}}, "i"}}, "hangt-o", "Iets weggooien lukt niet",
       "Kestrove kan iets wat je weggooide niet bij de server weghalen. Stop je ermee, dan komt het weer in je map te "
       "staan. Er gaat niets verloren."},
      {I{I::Splitting{watch, std::nullopt}}, "afsplitsen-s1", "Een gedeelde map wordt klaargezet om te delen",
       "Kestrove weet niet meer hoe ver het klaarzetten is. Kies Delen opnieuw in je bestandsbeheerder."},
      {I{I::Splitting{watch, CoreSplitState{CoreSplitState::Failed{""}}}}, "afsplitsen-s1", "Een gedeelde map is niet klaargezet",
       "Het klaarzetten is gestopt; alles blijft staan. Je kunt het opnieuw proberen."},
      {I{I::Splitting{watch, CoreSplitState{CoreSplitState::Done{}}}}, "afsplitsen-s1", "Een gedeelde map is klaar om te delen",
       "De map is klaar om te delen."},
      {I{I::Splitting{watch, CoreSplitState{CoreSplitState::Finishing{}}}}, "afsplitsen-s1",
       "Een gedeelde map wordt klaargezet om te delen", "Bijna klaar met klaarzetten."},
      {I{I::Sharing{line}}, "delen-j", line.title, line.detail},
      {I{I::ShareIssue{issue}}, "delen-j-a@x.nl", "a@x.nl heeft nog geen Kestrove", issue.detail()},
  };
  for (const auto& row : rows) {
    // The id is checked without a label, because a mismatch prints both ids anyway; title and
    // detail need the id to show which row failed.
    EXPECT_EQ(row.item.id(), row.id);
    EXPECT_EQ(row.item.title(), row.title) << row.id;
    EXPECT_EQ(row.item.detail(), row.detail) << row.id;
  }
  // Both hold the same two strings, so the hash must take in the kind of item as well as its
  // contents.
  EXPECT_NE(std::hash<AttentionItem>{}(I{I::MountRefused{"m", "M"}}), std::hash<AttentionItem>{}(I{I::MountHeldBack{"m", "M"}}));
}

}  // namespace
}  // namespace kestrove::appshared::attention
