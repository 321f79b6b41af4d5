/*
 * Checks how a share job becomes the Dutch text a user reads: names and sentences, the status of
 * one recipient, the single progress line of a job and the issues that wait for the user. Progress
 * lines and issues complement each other: a split that failed twice still has a line and no issue,
 * and after the third failure the line goes and the issue appears. Expected texts are mostly
 * written out in full, so a change of wording has to be made here too.
 */
#include "kestrove/appshared/sharing/lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrove::appshared::sharing {
namespace {

using kern::records::CoreSplitState;
using S = ShareRecipientState;
using P = ShareSplitPhase;
using F = ShareJobFailure;
using K = ShareJobIssue::Kind;

// The texts don't check addresses, so a short email such as "a" turns up unchanged in the expected
// sentences.
ShareRecipient person(std::string email, S state) {
  return ShareRecipient::make(std::move(email), ShareJobRole::View, std::move(state));
}

// The spaces around the name are there on purpose: lines and issues must carry the name as stored,
// while titles show it trimmed. The id, item and unit come back in the expected issues. The phase
// is set after make(), which would give Ready here.
ShareJob job(P split, std::vector<ShareRecipient> recipients, std::int64_t attempts = 0) {
  auto j = ShareJob::make("j7", "ik@x.nl", "u/5", std::nullopt, " Foto's ", "unit5", false, std::move(recipients), {});
  j.split = std::move(split);
  j.split_attempts = attempts;
  return j;
}

TEST(ShareTextsTest, NamesListsAndSentences) {
  // A name of only white space is replaced by a general one, so no sentence ends up with empty
  // quotes.
  EXPECT_EQ(ShareNameTexts::map(" \n "), "Map \u201CEen gedeelde map\u201D");
  EXPECT_EQ(ShareNameTexts::in_sentence(" Foto's\n"), "de map \u201CFoto's\u201D");
  using L = std::vector<std::string>;
  EXPECT_EQ(ShareNameTexts::list({}), "");
  EXPECT_EQ(ShareNameTexts::list(L{"a"}), "a");
  EXPECT_EQ(ShareNameTexts::list(L{"a", "b"}), "a en b");
  // Two names at most are written out and the rest is counted: three names leave "nog 1 ander",
  // four leave "nog 2 anderen", with the plural from two on.
  EXPECT_EQ(ShareNameTexts::list(L{"a", "b", "c"}), "a, b en nog 1 ander");
  EXPECT_EQ(ShareNameTexts::list(L{"a", "b", "c", "d"}), "a, b en nog 2 anderen");
  // Without recipients there is nobody to name, so the title speaks of getting the folder ready
  // instead of sharing it.
  EXPECT_EQ(ShareWindowTexts::sharing_title("F", {}), "Map \u201CF\u201D wordt klaargezet om te delen");
  EXPECT_EQ(ShareWindowTexts::queued("F", L{"a", "b"}),
            "Map \u201CF\u201D wordt gedeeld met a en b. Je krijgt een melding als het klaar is.");
  EXPECT_EQ(ShareWindowTexts::not_an_address(L{"jan"}), "Dit lijkt geen e-mailadres: jan. Kijk het even na.");
  EXPECT_EQ(ShareWindowTexts::not_an_address(L{"jan", "piet"}),
            "Dit lijken geen e-mailadressen: jan, piet. Kijk ze even na.");
  // The verb follows the number of addresses, not the number of names written out: one takes
  // "heeft", three take "hebben".
  EXPECT_EQ(ShareWindowTexts::already_member(L{"a"}), "a heeft al toegang.");
  EXPECT_EQ(ShareWindowTexts::already_member(L{"a", "b", "c"}), "a, b en nog 1 ander hebben al toegang.");
  EXPECT_EQ(ShareNoticeTexts::shared_body(L{"a"}), "Die krijgt een melding van Kestrove.");
  EXPECT_EQ(ShareNoticeTexts::shared_body(L{"a", "b"}), "Zij krijgen een melding van Kestrove.");
  EXPECT_EQ(ShareIssueTexts::unknown_detail("", "a@x.nl"),
            "De map \u201CEen gedeelde map\u201D is niet met a@x.nl gedeeld. Vraag of diegene een Kestrove-account "
            "aanmaakt en kies dan Opnieuw proberen, of maak een deellink.");
  EXPECT_EQ(ShareNoticeTexts::confirm_notice_body("F", "a@x.nl"),
            "De controlecode van a@x.nl is veranderd. Kestrove deelt de map \u201CF\u201D pas als jij dat bevestigt.");
  // Sizes use decimal units, so 2,000,000 bytes is a plain 2 MB.
  EXPECT_EQ(ShareWindowTexts::split_note(2'000'000),
            "Kestrove zet de map eerst klaar om te delen. Ze blijft op dezelfde plek staan, met dezelfde bestanden. "
            "Daarvoor is tijdelijk ongeveer 2 MB extra ruimte op dit systeem nodig.");
  constexpr const char* kTail = "Er gaat niets verloren; je kunt het opnieuw proberen.";
  const std::string head = "Het klaarzetten om te delen is gestopt. ";
  // The reason is trimmed and gets a full stop only if it has none, so " Schijf vol. " and "Schijf
  // vol" give the same sentence. A blank reason drops out entirely; head already ends in a space,
  // so the tail follows it directly.
  EXPECT_EQ(ShareIssueTexts::split_stopped(" Schijf vol. "), head + "Schijf vol. " + kTail);
  EXPECT_EQ(ShareIssueTexts::split_stopped("Schijf vol"), head + "Schijf vol. " + kTail);
  EXPECT_EQ(ShareIssueTexts::split_stopped(" \n"), head + kTail);
  // Text inside Other is shown as it is, while the other failure kinds have a fixed sentence of
  // their own.
  EXPECT_EQ(ShareIssueTexts::failure(F{F::Other{"Eigen tekst."}}), "Eigen tekst.");
  EXPECT_EQ(ShareIssueTexts::failure(F{F::Yourself{}}), "Met je eigen adres delen kan niet.");
}

TEST(ShareTextsTest, RecipientStatus) {
  struct Row {
    S state;
    bool split_done;
    const char* text;
  };
  // Waiting and Confirmed are both still to be added; the flag tells whether that happens now or
  // once the folder is ready. Done is paired with an unfinished split to show that someone already
  // added is still reported as such.
  for (const auto& row : std::vector<Row>{{S{S::ConfirmKey{"f"}}, true, "Controlecode veranderd, kijk even"},
                                          {S{S::Waiting{}}, true, "Wordt nu toegevoegd"},
                                          {S{S::Confirmed{"f"}}, false, "Wordt toegevoegd als de map klaar is"},
                                          {S{S::Retrying{}}, true, "Wacht op verbinding"},
                                          {S{S::UnknownContact{}}, true, "Heeft nog geen Kestrove"},
                                          {S{S::Failed{F{F::Gone{}}}}, true, "Niet gedeeld"},
                                          {S{S::Done{}}, false, "Toegevoegd"}}) {
    EXPECT_EQ(ShareWindowTexts::status(person("a", row.state), row.split_done), row.text) << row.text;
  }
}

// The line is chosen from the phase first, then from the split state or the recipients. An empty
// optional means that the job shows no line at all.
TEST(ShareJobLineTest, ByPhaseAndRecipients) {
  const auto moving = [](std::uint32_t done, std::uint32_t total) { return CoreSplitState{CoreSplitState::Moving{done, total}}; };
  const std::string klaar = "Map \u201CFoto's\u201D wordt klaargezet om te delen";
  const std::string met_a = "Map \u201CFoto's\u201D wordt gedeeld met a";
  struct Row {
    const char* what;
    ShareJob job;
    std::optional<CoreSplitState> state;
    std::optional<ShareJobLine> line;
  };
  // This moment is long past, yet the row expects the waiting text: what counts is that a retry
  // time is set, not whether it is due.
  auto waiting_retry = job(P{P::Needed{}}, {});
  waiting_retry.next_try = Moment{} + std::chrono::seconds(5);
  // Moving 3 of 12 gives the fraction 3 / 12 = 0.25. A total of 0 gives neither counts nor
  // fraction, which also avoids dividing by zero. Two failed splits still promise a retry, and the
  // third removes the line. When the folder is ready, recipients who are done or failed are left
  // out of the title, and a line remains only while someone is still to be added. The text about a
  // missing connection needs all of those to be retrying; one who is waiting is enough for
  // "Kestrove deelt haar nu."
  const std::vector<Row> rows{
      {"done and failed: no line", job(P{P::Ready{}}, {person("a", S{S::Done{}}), person("b", S{S::Failed{F{F::Gone{}}}})}), std::nullopt, std::nullopt},
      {"no one, ready", job(P{P::Ready{}}, {}), std::nullopt, std::nullopt},
      {"no one, impossible", job(P{P::Impossible{F{F::Gone{}}}}, {}), std::nullopt, std::nullopt},
      {"no one, moving 3 of 12", job(P{P::Running{}}, {}), moving(3, 12),
       ShareJobLine{"j7", " Foto's ", klaar, "Kestrove zet de map eerst klaar om te delen: 3 van de 12 onderdelen zijn over.", 0.25}},
      {"moving with no total", job(P{P::Running{}}, {person("a", S{S::Waiting{}})}), moving(3, 0),
       ShareJobLine{"j7", " Foto's ", met_a, "Kestrove zet de map eerst klaar om te delen.", std::nullopt}},
      {"finishing", job(P{P::Running{}}, {}), CoreSplitState{CoreSplitState::Finishing{}},
       ShareJobLine{"j7", " Foto's ", klaar, "Bijna klaar met klaarzetten.", std::nullopt}},
      {"running, state unknown", job(P{P::Running{}}, {}), std::nullopt,
       ShareJobLine{"j7", " Foto's ", klaar, "Kestrove zet de map eerst klaar om te delen.", std::nullopt}},
      {"needed", job(P{P::Needed{}}, {}), std::nullopt,
       ShareJobLine{"j7", " Foto's ", klaar, "Kestrove zet de map eerst klaar om te delen.", std::nullopt}},
      {"needed, waiting to retry", waiting_retry, std::nullopt,
       ShareJobLine{"j7", " Foto's ", klaar, "Kestrove wacht op verbinding en probeert het zo opnieuw.", std::nullopt}},
      {"split failed twice", job(P{P::Failed{"r"}}, {}, 2), std::nullopt,
       ShareJobLine{"j7", " Foto's ", klaar, "Het klaarzetten stopte even. Kestrove probeert het zo opnieuw.", std::nullopt}},
      {"split failed three times", job(P{P::Failed{"r"}}, {}, 3), std::nullopt, std::nullopt},
      {"ready, one retrying one waiting",
       job(P{P::Ready{}}, {person("a", S{S::Retrying{}}), person("b", S{S::Waiting{}}), person("c", S{S::Done{}})}), std::nullopt,
       ShareJobLine{"j7", " Foto's ", "Map \u201CFoto's\u201D wordt gedeeld met a en b", "De map is klaar. Kestrove deelt haar nu.", std::nullopt}},
      {"ready, all retrying", job(P{P::Ready{}}, {person("a", S{S::Retrying{}}), person("b", S{S::Retrying{}})}), std::nullopt,
       ShareJobLine{"j7", " Foto's ", "Map \u201CFoto's\u201D wordt gedeeld met a en b",
                    "Er is nu geen verbinding. Kestrove probeert het zo opnieuw.", std::nullopt}},
  };
  for (const auto& row : rows) EXPECT_EQ(share_job_line(row.job, row.state), row.line) << row.what;
}

TEST(ShareJobIssuesTest, WhatNeedsTheUserWithTitlesAndDetails) {
  // Repeats the id, name, item and unit that job() puts in. An issue without an email is about the
  // folder itself and not about one person.
  const auto issue = [](std::optional<std::string> email, K kind) {
    return ShareJobIssue{"j7", " Foto's ", std::move(email), "u/5", "unit5", std::move(kind)};
  };
  // Only a, c and d need the user; b is done and e is still in progress, so neither may show up
  // among the issues.
  const std::vector<ShareRecipient> people{person("a", S{S::ConfirmKey{"FP"}}), person("b", S{S::Done{}}),
                                           person("c", S{S::Failed{F{F::NotOwner{}}}}), person("d", S{S::UnknownContact{}}),
                                           person("e", S{S::Waiting{}})};
  const std::string not_owner = "Deze map is van iemand anders. Alleen de eigenaar kan haar delen.";
  struct Row {
    const char* what;
    ShareJob job;
    std::vector<ShareJobIssue> issues;
  };
  // An impossible split, or a folder that is gone, yields one issue and hides those of the
  // recipients, since nothing can be done for them. A failed split counts from the third attempt
  // on and hides nobody: its own issue comes first, then the people in the order of the job.
  const std::vector<Row> rows{
      {"impossible hides the recipients", job(P{P::Impossible{F{F::NotOwner{}}}}, people), {issue(std::nullopt, K{K::Impossible{not_owner}})}},
      {"gone", job(P{P::Impossible{F{F::Gone{}}}}, people), {issue(std::nullopt, K{K::Gone{}})}},
      {"split failed twice", job(P{P::Failed{"r"}}, {}, 2), {}},
      {"split failed three times, then people", job(P{P::Failed{"r"}}, people, 3),
       {issue(std::nullopt, K{K::SplitFailed{"r"}}), issue("a", K{K::ConfirmKey{"FP"}}), issue("c", K{K::Failed{not_owner}}),
        issue("d", K{K::UnknownContact{}})}},
      {"done and failed", job(P{P::Ready{}}, {person("a", S{S::Done{}}), person("b", S{S::Failed{F{F::Other{"x"}}}})}),
       {issue("b", K{K::Failed{"x"}})}},
  };
  for (const auto& row : rows) EXPECT_EQ(share_job_issues(row.job), row.issues) << row.what;

  struct Texts {
    ShareJobIssue issue;
    const char* id;
    bool retry;
    std::string title;
    std::string detail;
  };
  const std::string map = "Map \u201CFoto's\u201D";
  // A retry is offered for an unknown contact, a failed recipient and a failed split. A changed
  // code needs a confirmation instead, and an impossible or vanished folder would not be helped by
  // trying again. The reason "r" comes back as "r." because it passes through the same sentence
  // builder as split_stopped, while "t" is shown untouched.
  const std::vector<Texts> texts{
      {issue("a@x.nl", K{K::ConfirmKey{"FP"}}), "j7-a@x.nl", false, "Let op: de controlecode van a@x.nl is veranderd",
       "Dat gebeurt alleen als deze persoon een nieuw Kestrove-account heeft. Twijfel je, vraag het dan even na. "
       "Kestrove "
       "deelt de map \u201CFoto's\u201D pas als jij dat bevestigt."},
      {issue("a@x.nl", K{K::UnknownContact{}}), "j7-a@x.nl", true, "a@x.nl heeft nog geen Kestrove",
       ShareIssueTexts::unknown_detail(" Foto's ", "a@x.nl")},
      {issue("a@x.nl", K{K::Failed{"t"}}), "j7-a@x.nl", true, map + " is niet gedeeld met a@x.nl", "t"},
      {issue(std::nullopt, K{K::SplitFailed{"r"}}), "j7-map", true, map + " is niet gedeeld",
       "Het klaarzetten om te delen is gestopt. r. Er gaat niets verloren; je kunt het opnieuw proberen."},
      {issue(std::nullopt, K{K::Impossible{"t"}}), "j7-map", false, map + " is niet gedeeld", "t"},
      {issue(std::nullopt, K{K::Gone{}}), "j7-map", false, map + " bestaat niet meer",
       std::string(ShareIssueTexts::kGoneDetail)},
  };
  for (const auto& row : texts) {
    EXPECT_EQ(row.issue.id(), row.id) << row.title;
    EXPECT_EQ(row.issue.can_retry(), row.retry) << row.title;
    EXPECT_EQ(row.issue.title(), row.title);
    EXPECT_EQ(row.issue.detail(), row.detail);
  }
}

}  // namespace
}  // namespace kestrove::appshared::sharing
