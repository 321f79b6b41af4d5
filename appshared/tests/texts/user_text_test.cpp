/*
 * Checks that user_text gives a CoreError the Dutch sentence meant for it. The first test walks
 * the kinds by number, builds a sample error for each with error_of, and collects the sentences in
 * a map to prove that no two kinds share one. The second keeps the kind fixed within a group of
 * cases and varies the payload, such as a wait time, a pending count or a block reason, against
 * the exact sentence.
 */
#include "kestrove/appshared/texts/user_text.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrove/kern/error/core_error.h"

namespace kestrove::appshared::texts {
namespace {

using kern::error::CoreError;
using Kind = CoreError::Kind;

// The fallback sentence. The first test allows it for Internal alone; with another kind it means
// that kind has no sentence of its own.
const std::string kUnexpected = "Er ging iets onverwachts mis. Probeer het later nog eens.";

// Makes a sample error of the given kind. Kinds whose sentence may depend on a payload, or that
// carry one, go through their own factory; the rest need no more than the kind. The 90 seconds
// round up to 2 minutes.
CoreError error_of(Kind kind) {
  switch (kind) {
    case Kind::RateLimited:
      return CoreError::rate_limited(90);
    case Kind::NeedsConfirmation:
      return CoreError::needs_confirmation("AB CD", false);
    case Kind::Blocked:
      return CoreError::blocked("tamper");
    case Kind::Busy:
      return CoreError::busy(0);
    case Kind::Storage:
      return CoreError::storage("io");
    case Kind::Internal:
      return CoreError::internal("x");
    default:
      return CoreError::of(kind);
  }
}

TEST(UserText, EveryErrorHasItsOwnSentence) {
  // Keyed by sentence, with the name of the kind that produced it first as the value, so a clash
  // can name both kinds: the trace gives the current one, the map the earlier one.
  std::map<std::string, std::string_view> first_with;
  // Both ends are included. Walking the numbers means that a kind added inside the range is tested
  // without a change here, as long as the tags have no gaps.
  for (auto tag = CoreError::kFirstTag; tag <= CoreError::kLastTag; ++tag) {
    const auto kind = static_cast<Kind>(tag);
    SCOPED_TRACE(CoreError::kind_name(kind));
    const auto text = user_text(error_of(kind));
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(text.ends_with(".")) << text;
    if (kind != Kind::Internal) {
      EXPECT_NE(text, kUnexpected) << "fell through to the fallback";
    }
    // A case mapped to another case's sentence shows up as a shared text.
    const auto [at, added] = first_with.emplace(text, CoreError::kind_name(kind));
    // When emplace finds the sentence already present it adds nothing, and the iterator points to
    // the earlier entry.
    EXPECT_TRUE(added) << "same sentence as " << at->second;
  }
  // The number of different sentences, not of loop rounds. A new kind with its own sentence raises
  // it, so this figure has to change along with the enum.
  EXPECT_EQ(first_with.size(), 43u);
  // Distinct sentences would still pass if two kinds had swapped theirs, so a few are compared
  // word for word.
  EXPECT_EQ(user_text(CoreError::of(Kind::Offline)),
            "Er is nu geen verbinding met internet. Kestrove gaat verder zodra die er weer is.");
  EXPECT_EQ(user_text(CoreError::of(Kind::WebUnavailable)),
            "De webtoegang is nu niet beschikbaar. Probeer het later nog eens.");
  EXPECT_EQ(user_text(CoreError::internal("x")), kUnexpected);
}

TEST(UserText, PayloadsChooseTheSentence) {
  // The expected text is an owned string because minutes() returns a temporary, which a view would
  // outlive.
  struct Case {
    std::string_view name;
    CoreError error;
    std::string text;
  };
  // The singular form covers 0 to 60 seconds: even a wait of 0 is told as 1 minute.
  const std::string wait_a_minute = "Er zijn te veel pogingen gedaan. Probeer het over ongeveer 1 minuut nog eens.";
  const auto minutes = [](std::string count) {
    return "Er zijn te veel pogingen gedaan. Probeer het over ongeveer " + count + " minuten nog eens.";
  };
  // The sentence for a block whose reason is empty or not recognised. Reasons are matched with
  // their letter case, so "Tamper" lands here while "tamper" has its own sentence.
  const std::string other_block =
      "Deze map staat stil tot je de melding hebt behandeld. Open Kestrove om te zien wat je nu kunt doen.";
  // Both storage reasons expect this same text: the reason does not reach the user.
  const std::string storage = "Kestrove kan nu niet bij de eigen gegevens op dit apparaat. Probeer het later nog eens.";
  // Waits round up to whole minutes: 600 s is 10, 601 s is 11. The longest wait guards the
  // arithmetic: adding 59 before dividing by 60 would wrap a 64-bit count round to 58 and give 0
  // minutes.
  const Case cases[] = {
      {"wait 0 s", CoreError::rate_limited(0), wait_a_minute},
      {"wait 1 s", CoreError::rate_limited(1), wait_a_minute},
      {"wait 60 s", CoreError::rate_limited(60), wait_a_minute},
      {"wait 61 s", CoreError::rate_limited(61), minutes("2")},
      {"wait 600 s", CoreError::rate_limited(600), minutes("10")},
      {"wait 601 s", CoreError::rate_limited(601), minutes("11")},
      // 18446744073709551615 s = 307445734561825860 min + 15 s.
      {"the longest wait", CoreError::rate_limited(std::numeric_limits<std::uint64_t>::max()),
       minutes("307445734561825861")},
      {"busy, nothing pending", CoreError::busy(0), "Kestrove is nog bezig. Probeer het zo nog eens."},
      {"busy, one pending", CoreError::busy(1),
       "Er staat nog 1 wijziging klaar om te versturen. Probeer het zo nog eens."},
      {"busy, two pending", CoreError::busy(2),
       "Er staan nog 2 wijzigingen klaar om te versturen. Probeer het zo nog eens."},
      {"a changed key", CoreError::needs_confirmation("AB", true),
       "De gegevens van deze persoon zijn veranderd. Vergelijk de vingerafdruk samen voordat je verdergaat."},
      {"a key not yet confirmed", CoreError::needs_confirmation("AB", false),
       "Deze persoon is nog niet bevestigd. Vergelijk de vingerafdruk samen voordat je verdergaat."},
      {"blocked: tamper", CoreError::blocked("tamper"),
       "Kestrove vertrouwt wat er voor deze map binnenkwam niet en heeft de map stilgezet. Open Kestrove om te zien "
       "wat je nu kunt doen."},
      {"blocked: key changed", CoreError::blocked("key_changed"),
       "De gegevens van iemand in deze map zijn veranderd. Open Kestrove en bevestig die persoon opnieuw."},
      {"blocked: own key changed", CoreError::blocked("own_key_changed"),
       "Er is iets veranderd aan je eigen account. Log opnieuw in om verder te gaan."},
      {"blocked: owner to confirm", CoreError::blocked("needs_owner_confirmation"),
       "De persoon die deze map deelde is nog niet bevestigd. Open Kestrove en vergelijk de vingerafdruk samen."},
      {"blocked: rotation required", CoreError::blocked("rotation_required"),
       "De eigenaar moet deze map eerst herstellen. Daarna werkt ze weer."},
      {"blocked: a known reason in other letter case", CoreError::blocked("Tamper"), other_block},
      {"blocked: another reason in other letter case", CoreError::blocked("KEY_CHANGED"), other_block},
      {"blocked: no reason", CoreError::blocked(""), other_block},
      {"storage: io", CoreError::storage("io"), storage},
      {"storage: spool missing", CoreError::storage("spool_missing"), storage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_text(c.error), c.text);
  }
}

}  // namespace
}  // namespace kestrove::appshared::texts
